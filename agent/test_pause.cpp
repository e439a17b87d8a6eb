/*
 * Reads test hooks from the environment in builds made with KM_TEST_HOOKS; other builds always get
 * no hook and the normal stale limit.
 */
#include "agent/test_pause.h"

#include "agent/agent_texts.h"
#include "platform/install_lock.h"

#include <QString>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace km {

InstallJournal::StepHook PauseHookForTests() {
#ifdef KM_TEST_HOOKS
    const char* wanted = std::getenv("KM_AGENT_PAUSE_AT");
    const char* delay = std::getenv("KM_AGENT_LOCK_DELAY_MS");
    const int lockDelayMs = delay == nullptr ? 0 : std::atoi(delay);
    // A non-numeric delay reads as 0 through atoi, so no hook is made unless a pause point or a
    // positive delay is set.
    if ((wanted == nullptr || *wanted == '\0') && lockDelayMs <= 0) {
        return {};
    }
    return [point = QString::fromLatin1(wanted == nullptr ? "" : wanted),
            lockDelayMs](const QString& step, int count) {
        if (step == agent_texts::kLockStep && lockDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lockDelayMs));
        }
        // The step and its count are joined as "step:count", so "swap:3" stops the process only
        // when the hook is called for "swap" with count 3.
        if (point == step + u':' + QString::number(count)) {
            std::raise(SIGSTOP);
        }
    };
#else
    return {};
#endif
}

std::chrono::milliseconds StaleLimitForTests() {
#ifdef KM_TEST_HOOKS
    const char* wanted = std::getenv("KM_AGENT_STALE_MS");
    const long long limit = wanted == nullptr ? 0 : std::atoll(wanted);
    if (limit > 0) {
        return std::chrono::milliseconds(limit);
    }
#endif
    // A missing, zero or negative value falls back to the lock's normal limit.
    return InstallLock::kStaleAfter;
}

} // namespace km
