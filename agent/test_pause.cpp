#include "agent/test_pause.h"

#include <QString>

#include <csignal>
#include <cstdlib>

namespace km {

InstallJournal::StepHook PauseHookForTests() {
#ifdef KM_TEST_HOOKS
    const char* wanted = std::getenv("KM_AGENT_PAUSE_AT");
    if (wanted == nullptr || *wanted == '\0') {
        return {};
    }
    return [point = QString::fromLatin1(wanted)](const QString& step, int count) {
        if (point == step + u':' + QString::number(count)) {
            std::raise(SIGSTOP);
        }
    };
#else
    return {};
#endif
}

} // namespace km
