/*
 * Opens, creates and removes entries strictly inside a root folder without following symbolic
 * links. Every relative path is first checked by IsPlainRelative, then opened with openat2
 * confined beneath the root; where openat2 fails with ENOSYS or EPERM, OpenByWalk opens one
 * component at a time with O_NOFOLLOW. BeneathFolder keeps an O_PATH descriptor on the root for
 * its lifetime, and OpenRegular, OpenParent, MakeFolders and LinkOnTheWay all build on Open.
 * RemoveTree deletes a whole tree through descriptors and reports the path where it stopped. Only
 * the constructor throws; the rest return -1 with errno, or an errno value.
 */
#include "files/beneath_folder.h"

#include "files/file_descriptor.h"
#include "files/folder_entries.h"
#include "files/folder_sharing.h"
#include "files/regular_file.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace km {
namespace {

// -1 with ENOSYS where the kernel has no openat2 (before 5.6) or a filter refuses it.
int OpenBeneath(int root, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
    // The mode is set only with O_CREAT or O_TMPFILE because openat2 rejects a nonzero mode
    // otherwise; the resolve flags refuse any lookup that leaves the root, passes a link or uses a
    // /proc magic link.
    open_how how{};
    how.flags = std::uint64_t(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // openat2 gives EAGAIN when a rename elsewhere races the confined lookup, so the call is
    // retried until it settles.
    do {
        fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return int(fd);
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

namespace detail {

// The same walk by hand: each folder on the way opened without following a link.
int OpenByWalk(int root, const std::string& relative, int flags, mode_t mode) {
    // The root is duplicated so that every step can close the folder it came from without ever
    // closing root_ itself.
    int folder = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    while (folder >= 0) {
        const size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            // The last component is opened with the caller's flags; errno is saved around close so
            // the caller sees the open's error.
            const int fd = ::openat(folder, relative.c_str() + start, flags, mode);
            const int error = errno;
            ::close(folder);
            errno = error;
            return fd;
        }
        // For "a/b/c" the walk opens "a", then "b", each as an O_PATH folder refusing links, and
        // finally "c" with the given flags.
        const std::string part = relative.substr(start, slash - start);
        const int next =
            ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(folder);
        // A link to a folder opened without following gives ENOTDIR; say what it is.
        struct stat info {};
        errno = next < 0 && error == ENOTDIR &&
                        ::fstatat(root, relative.substr(0, slash).c_str(), &info,
                                  AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(info.st_mode)
                    ? ELOOP
                    : error;
        folder = next;
        start = slash + 1;
    }
    // Reached only when an intermediate folder failed to open; errno then holds that failure,
    // remapped to ELOOP for a link.
    return -1;
}

} // namespace detail

// Removes leaf and everything under it, children before their folder, and returns 0 or an errno.
// On failure failedAt names the entry relative to folderFd, for example "x/y/z" when z fails
// inside x/y.
int RemoveTreeAt(int folderFd, const std::string& leaf, std::string& failedAt) {
    struct stat info {};
    if (::fstatat(folderFd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        failedAt = leaf;
        // An entry that is already gone counts as removed and gives 0.
        return errno == ENOENT ? 0 : errno;
    }
    // Since fstatat does not follow links, a link to a folder is not a directory here: it is
    // unlinked itself and its target is left alone.
    if (S_ISDIR(info.st_mode)) {
        const int fd =
            ::openat(folderFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            failedAt = leaf;
            return error;
        }
        // Listed first: some network file systems skip entries when a folder changes while
        // it is read.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        int error = 0;
        for (const std::string& name : names) {
            error = RemoveTreeAt(::dirfd(listing), name, failedAt);
            if (error != 0) {
                failedAt = leaf + '/' + failedAt;
                break;
            }
        }
        ::closedir(listing);
        if (error != 0) {
            return error;
        }
    }
    // ENOENT is accepted here too, so an entry removed by someone else meanwhile does not fail the
    // removal.
    if (::unlinkat(folderFd, leaf.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
        failedAt = leaf;
        return errno;
    }
    return 0;
}

int RemoveTree(const std::string& path, std::string& failedAt) {
    const size_t slash = path.find_last_of('/');
    // A path without a slash is taken relative to "./"; for "/tmp/x/y" the parent is "/tmp/x/" and
    // the leaf "y", and a failure at "y/z" is reported as "/tmp/x/y/z".
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const FileDescriptor parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) {
        failedAt = path;
        return errno;
    }
    const int error = RemoveTreeAt(parent.Get(), leaf, failedAt);
    if (error != 0) {
        failedAt = (slash == std::string::npos ? std::string() : folder) + failedAt;
    }
    return error;
}

// Accepts only a non-empty path that does not start with a slash and has no empty, "." or ".."
// part: "a/b" passes, while "a//b", "a/./b", "../a" and "a/" fail.
bool IsPlainRelative(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') {
        return false;
    }
    size_t start = 0;
    // The loop runs while start <= size, so a trailing slash leaves one empty last part, which is
    // rejected.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

BeneathFolder::BeneathFolder(const std::string& root) : rootPath_(root) {
    // rootPath_ always ends in a slash, so relative paths can be appended to it directly.
    if (rootPath_.empty() || rootPath_.back() != '/') {
        rootPath_ += '/';
    }
    root_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) {
        throw std::system_error(errno, std::generic_category(), root);
    }
}

BeneathFolder::~BeneathFolder() {
    ::close(root_);
}

int BeneathFolder::Open(const std::string& relative, int flags, mode_t mode) const {
    if (!IsPlainRelative(relative)) {
        errno = EINVAL;
        return -1;
    }
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, which openat2 alone would not
    // refuse for the final part under these resolve flags when it is not in the path.
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const int fd = OpenBeneath(root_, relative, flags, mode);
    // Only ENOSYS and EPERM fall back to the walk; any other error from openat2 is the answer.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return fd;
    }
    return detail::OpenByWalk(root_, relative, flags, mode);
}

int BeneathFolder::OpenRegular(const std::string& relative, int flags, mode_t mode) const {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; ENXIO, which a FIFO
    // opened for writing without a reader gives, is reported as kNotRegularFile. The returned
    // descriptor keeps O_NONBLOCK.
    FileDescriptor fd(Open(relative, flags | O_NONBLOCK, mode));
    if (!fd.Valid()) {
        if (errno == ENXIO) {
            errno = kNotRegularFile;
        }
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
        return -1;
    }
    // The descriptor goes to the caller only for a regular file; a folder gives EISDIR and
    // anything else kNotRegularFile.
    return fd.Release();
}

int BeneathFolder::OpenParent(const std::string& relative, std::string& leaf) const {
    if (!IsPlainRelative(relative)) {
        errno = EINVAL;
        return -1;
    }
    // For "a/b/c" the parent "a/b" is opened as an O_PATH folder through Open, so a link anywhere
    // on the way fails, and leaf becomes "c"; without a slash the root itself is duplicated.
    const size_t slash = relative.rfind('/');
    if (slash == std::string::npos) {
        leaf = relative;
        return ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
    }
    leaf = relative.substr(slash + 1);
    return Open(relative.substr(0, slash), O_PATH | O_DIRECTORY);
}

int BeneathFolder::MakeFolders(const std::string& relative) const {
    // Visits every prefix in turn, "a", then "a/b", then "a/b/c"; an empty prefix or one ending in
    // a slash, as in "a//b", is skipped, and the whole path then fails in OpenParent with EINVAL.
    for (size_t end = 0; end != std::string::npos;) {
        end = relative.find('/', end + 1);
        const std::string part = relative.substr(0, end);
        if (part.empty() || part.back() == '/') {
            continue;
        }
        std::string leaf;
        const FileDescriptor parent(OpenParent(part, leaf));
        if (!parent.Valid()) {
            return errno;
        }
        struct stat info {};
        int error = StatusAt(parent.Get(), leaf, info);
        if (error == ENOENT) {
            // Made through the parent's descriptor, so no link planted meanwhile leads it out;
            // in a one-user folder a plain mkdir gives all that the sharing would.
            const FileDescriptor readable(
                OpenFolderAt(AT_FDCWD, ThroughDescriptor(parent.Get(), ".")));
            error = readable.Valid() && !FolderSharing::OfFolder(readable.Get()).SharesAnything()
                        ? (::mkdirat(parent.Get(), leaf.c_str(), 0777) == 0 ? 0 : errno)
                        : MakeSharedFolder(ThroughDescriptor(parent.Get(), leaf));
            // EEXIST means another process made it meanwhile; the status is read again so that
            // what now stands there is checked.
            if (error != 0 && error != EEXIST) {
                return error;
            }
            error = StatusAt(parent.Get(), leaf, info);
        }
        // An existing entry that is not a folder stops the walk, with ELOOP for a link and ENOTDIR
        // for anything else.
        if (error == 0 && !S_ISDIR(info.st_mode)) {
            error = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
        }
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

// Returns the first prefix of relative that is a symbolic link, so for "a/b/c" with b a link it
// gives "a/b"; an empty string means no link was found, including when a component is missing or
// cannot be opened for another reason.
std::string BeneathFolder::LinkOnTheWay(const std::string& relative) const {
    size_t end = 0;
    while (end != std::string::npos) {
        end = relative.find('/', end + 1);
        const std::string part = relative.substr(0, end);
        struct stat info {};
        std::string leaf;
        const int parent = OpenParent(part, leaf);
        if (parent < 0) {
            // ELOOP from opening the parent means a link lies within this prefix, so the prefix is
            // returned.
            return errno == ELOOP ? part : std::string();
        }
        const int found = ::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        ::close(parent);
        if (found != 0) {
            return {};
        }
        if (S_ISLNK(info.st_mode)) {
            return part;
        }
    }
    return {};
}

} // namespace km
