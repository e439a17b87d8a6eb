#include "zip/extract_files.h"

#include "zip/zip_error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

constexpr std::string_view kTempPrefix = ".kmzip-";

} // namespace

void WriteAll(int fd, std::string_view data, const std::string& target) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw CreateFileError(target, errno);
        }
        done += static_cast<size_t>(n);
    }
}

bool IsExtractionTempName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + 6 ||
        name.substr(0, kTempPrefix.size()) != kTempPrefix) {
        return false;
    }
    for (char c : name.substr(kTempPrefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void WriteExtractedFile(const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write) {
    const size_t slash = target.find_last_of('/');
    std::string temp = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) +
                       "/" + std::string(kTempPrefix) + "XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw CreateFileError(target, errno);
    }
    try {
        // The lock tells a later extraction that this file is still being written.
        ::flock(fd, LOCK_EX | LOCK_NB);
        write(fd);
        if (::fchmod(fd, mode) != 0) {
            throw CreateFileError(target, errno);
        }
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) {
            throw CreateFileError(target, errno);
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throw CreateFileError(target, errno);
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        throw;
    }
}

void RemoveLeftoverTempFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* item = ::readdir(dir)) {
        if (!IsExtractionTempName(item->d_name)) {
            continue;
        }
        const int fd = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(dir), item->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace km
