/*
 * Builds the kill hook for test builds: the hook compares "step:count" with the variable's value
 * and raises SIGKILL on a match.
 */
#include "tools/kmkiado/test_kill.h"

#include <csignal>
#include <cstdlib>

namespace km::kmkiado {

FileSet::StepHook KillHookForTests() {
#ifdef KM_TEST_HOOKS
    const char* wanted = std::getenv("KM_KMKIADO_KILL_AT");
    if (wanted == nullptr || *wanted == '\0') {
        return {};
    }
    return [point = std::string(wanted)](const std::string& step, int count) {
        if (point == step + ':' + std::to_string(count)) {
            std::raise(SIGKILL);
        }
    };
#else
    return {};
#endif
}

} // namespace km::kmkiado
