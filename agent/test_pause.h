#pragma once

#include "agent/install_journal.h"

namespace km {

// Builds made for the tests (KM_TEST_HOOKS) stop the process with SIGSTOP at the install
// step that the environment variable KM_AGENT_PAUSE_AT names ("step:count", for example
// "swap:3"), so that a test can kill the real program at that exact point. Other builds, and
// a run without the variable, get no hook.
InstallJournal::StepHook PauseHookForTests();

} // namespace km
