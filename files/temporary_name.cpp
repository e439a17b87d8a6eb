/*
 * Creates files under names that no entry has yet, and renames one entry over another, reporting
 * failure as -1 with errno or as the errno itself.
 */
#include "files/temporary_name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string_view>

namespace km {

int CreateUniqueFile(std::string& pathTemplate) {
    return ::mkostemp(pathTemplate.data(), O_CLOEXEC);
}

int CreateUniqueFileAt(int folderFd, std::string& nameTemplate) {
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kUnique = 6;
    constexpr int kTries = 100;
    if (nameTemplate.size() < kUnique) {
        errno = EINVAL;
        return -1;
    }
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Only the last six characters are overwritten, whatever they hold: for "tmpXXXXXX",
        // positions 3 to 8 get letters drawn from the 62 listed.
        for (size_t i = nameTemplate.size() - kUnique; i < nameTemplate.size(); ++i) {
            nameTemplate[i] = kLetters[random() % kLetters.size()];
        }
        const int fd = ::openat(folderFd, nameTemplate.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name clash tries again; any other error returns at once, and 100 clashes in a row
        // end with EEXIST.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int RenameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace km
