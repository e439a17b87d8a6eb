#include "files/process_umask.h"

#include <cstdio>
#include <sys/stat.h>

namespace km {

mode_t ProcessUmask() {
    // The status file tells without the race of setting the mask and putting it back.
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    const mode_t current = ::umask(022);
    ::umask(current);
    return current;
}

} // namespace km
