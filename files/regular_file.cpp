/*
 * Opens files so that anything other than a regular file at the name fails with a distinct errno
 * instead of being used. Each open goes through OpenChecked: a non-blocking open, a blocking retry
 * only after fstatat finds a regular file, then fstat on the descriptor. The other helpers
 * inspect, compare or remove entries without following a link.
 */
#include "files/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

// Closes before setting errno, since close may itself overwrite errno.
int Refuse(int fd, int error) {
    ::close(fd);
    errno = error;
    return -1;
}

// OpenRegularAt with the link rule and the status wanted.
int OpenChecked(int folderFd, const std::string& path, int flags, mode_t mode, struct stat& info) {
    // Non-blocking, so that a FIFO opens (or refuses) at once; on a regular file the flag
    // changes nothing for reads and writes.
    const int checkedFlags = flags | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(folderFd, path.c_str(), checkedFlags, mode);
    if (fd < 0 && errno == EWOULDBLOCK) {
        // A lease another process holds is broken only by a blocking open: look first.
        struct stat found {};
        if (::fstatat(folderFd, path.c_str(), &found,
                      (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
            !S_ISREG(found.st_mode)) {
            errno = kNotRegularFile;
            return -1;
        }
        // The retry happens only after fstatat, following a link or not as the caller's O_NOFOLLOW
        // says, has shown a regular file. It drops O_CREAT so it cannot create anything, and its
        // result is checked below like the first open's.
        fd = ::openat(folderFd, path.c_str(), (flags | O_CLOEXEC) & ~O_CREAT);
    }
    if (fd < 0) {
        // ENXIO and ENODEV, as a non-blocking open of a FIFO or a device can give, both become
        // kNotRegularFile.
        if (errno == ENXIO || errno == ENODEV) {
            errno = kNotRegularFile;
        }
        return -1;
    }
    // The type is checked on the open descriptor itself, so it describes what was actually opened.
    if (::fstat(fd, &info) != 0) {
        return Refuse(fd, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return Refuse(fd, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return Refuse(fd, kNotRegularFile);
    }
    return fd;
}

} // namespace

int OpenRegularAt(int folderFd, const std::string& path, int flags, mode_t mode) {
    struct stat info {};
    return OpenChecked(folderFd, path, flags | O_NOFOLLOW, mode, info);
}

int OpenRegular(const std::string& path, int flags, mode_t mode) {
    return OpenRegularAt(AT_FDCWD, path, flags, mode);
}

int OpenRegular(const std::string& path, int flags, LastLink link, struct stat& info, mode_t mode) {
    return OpenChecked(AT_FDCWD, path, flags | (link == LastLink::Refused ? O_NOFOLLOW : 0), mode,
                       info);
}

int CreateRegular(const std::string& path, int flags, mode_t mode) {
    return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

EntryKind EntryKindAt(int folderFd, const std::string& path) {
    struct stat info {};
    // Any failure of fstatat, not only ENOENT, reads as Missing.
    if (::fstatat(folderFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::Missing;
    }
    if (S_ISREG(info.st_mode)) {
        return EntryKind::RegularFile;
    }
    if (S_ISDIR(info.st_mode)) {
        return EntryKind::Folder;
    }
    return S_ISLNK(info.st_mode) ? EntryKind::Link : EntryKind::Other;
}

bool IsOpenFileAt(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    // lstat is used, so a link at path is compared as the link, not as its target.
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int RemoveFile(const std::string& path) {
    // A name already gone counts as removed, and errno is read only after a failed unlink.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

bool IsForeignEntryError(int error) {
    return error == ELOOP || error == EISDIR || error == kNotRegularFile;
}

} // namespace km
