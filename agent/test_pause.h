#pragma once

#include "agent/install_journal.h"

#include <chrono>

namespace km {

// Builds made for the tests (KM_TEST_HOOKS) stop the process with SIGSTOP at the install
// step that the environment variable KM_AGENT_PAUSE_AT names ("step:count", for example
// "swap:3"), so that a test can kill the real program at that exact point, and wait
// KM_AGENT_LOCK_DELAY_MS milliseconds in each take of the install lock ("lock"), so that two
// takers race. Other builds, and a run without the variables, get no hook.
InstallJournal::StepHook PauseHookForTests();

// In the same builds, the stale limit of the install lock in milliseconds from the
// environment variable KM_AGENT_STALE_MS, so that a test of a stopped owner takes seconds;
// the normal limit elsewhere.
std::chrono::milliseconds StaleLimitForTests();

} // namespace km
