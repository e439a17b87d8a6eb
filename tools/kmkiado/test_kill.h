#pragma once

#include "files/file_set.h"

namespace km::kmkiado {

// Builds made for the tests (KM_TEST_HOOKS) kill the process with SIGKILL at the step of a
// release folder's publication that the environment variable KM_KMKIADO_KILL_AT names
// ("step:count", for example "naming:3"), so that a test sees what a kill there leaves.
// Other builds, and a run without the variable, get no hook.
FileSet::StepHook KillHookForTests();

} // namespace km::kmkiado
