/*
 * Thin wrappers over the descriptor-relative system calls, so callers name entries through a
 * folder they hold open. The opens and the rename return -1 and leave errno set, while the status
 * and flush calls return the errno itself, or 0 on success.
 */
#include "files/folder_entries.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace km {

int OpenFolderAt(int folderFd, const std::string& path) {
    return ::openat(folderFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenEntryAt(int folderFd, const std::string& name, int flags) {
    return ::openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int StatusAt(int folderFd, const std::string& path, struct stat& info) {
    return ::fstatat(folderFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str());
}

int FlushToDisk(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int FlushFileSystem(int fd) {
    return ::syncfs(fd) == 0 ? 0 : errno;
}

std::string ThroughDescriptor(int folderFd, const std::string& leaf) {
    // Usable only while folderFd stays open, and only where /proc is mounted.
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + leaf;
}

} // namespace km
