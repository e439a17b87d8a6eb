// A stand-in for the product executable "Kormalva" in the demo and the end-to-end tests. It
// keeps the product's in-use convention: while it runs it holds a shared record lock on its
// own executable, so an update agent on any machine sharing the drive sees it in use.
//
//   kormalva-standin [SECONDS]    run for that long (default: until ended by a signal)

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // An open file description lock stays until the process ends, whatever else it closes.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        std::perror("kormalva-standin: cannot lock its executable");
        return 1;
    }
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;
    if (seconds < 0) {
        for (;;) {
            ::pause();
        }
    }
    for (long left = seconds; left > 0;) {
        left = ::sleep(static_cast<unsigned>(left));
    }
    return 0;
}
