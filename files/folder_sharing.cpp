#include "files/folder_sharing.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"

#include "files/durable_file.h"
#include "files/process_umask.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace km {
namespace {

const char* const kAccessAcl = "system.posix_acl_access";
const char* const kDefaultAcl = "system.posix_acl_default";

// One entry of an ACL in its extended-attribute form (little-endian, after a 4-byte header).
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
constexpr ssize_t kAclHeader = 4;

std::string DefaultAclOf(int folderFd) {
    std::string acl(1024, '\0');
    const ssize_t size = ::fgetxattr(folderFd, kDefaultAcl, acl.data(), acl.size());
    if (size < kAclHeader || (size - kAclHeader) % ssize_t(sizeof(AclEntry)) != 0) {
        return {};
    }
    acl.resize(size_t(size));
    return acl;
}

// The access ACL and mode the kernel gives a new entry created with mode in a folder with
// the default ACL acl: the ACL's entries narrowed by the mode, and the mode by the ACL.
// Returns true when the ACL says more than the mode (named users or groups).
bool MaskedAcl(std::string& acl, mode_t& mode) {
    auto* entries = reinterpret_cast<AclEntry*>(acl.data() + kAclHeader);
    const size_t count = (acl.size() - size_t(kAclHeader)) / sizeof(AclEntry);
    AclEntry* groupObject = nullptr;
    AclEntry* mask = nullptr;
    bool extended = false;
    for (size_t i = 0; i < count; ++i) {
        AclEntry& entry = entries[i];
        switch (entry.tag) {
        case ACL_USER_OBJ:
            entry.perm &= (mode >> 6) & 7;
            mode = (mode & ~mode_t(S_IRWXU)) | (mode_t(entry.perm) << 6);
            break;
        case ACL_GROUP_OBJ:
            groupObject = &entry;
            break;
        case ACL_OTHER:
            entry.perm &= mode & 7;
            mode = (mode & ~mode_t(S_IRWXO)) | entry.perm;
            break;
        case ACL_MASK:
            mask = &entry;
            extended = true;
            break;
        default:
            extended = true;
            break;
        }
    }
    AclEntry* group = mask != nullptr ? mask : groupObject;
    if (group != nullptr) {
        group->perm &= (mode >> 3) & 7;
        mode = (mode & ~mode_t(S_IRWXG)) | (mode_t(group->perm) << 3);
    }
    return extended;
}

} // namespace

FolderSharing FolderSharing::OfFolder(int folderFd) {
    FolderSharing sharing;
    struct stat folder {};
    if (::fstat(folderFd, &folder) == 0) {
        sharing.group_ = folder.st_gid;
        sharing.groupWrite_ = (folder.st_mode & S_IWGRP) != 0;
        sharing.setGroupId_ = (folder.st_mode & S_ISGID) != 0;
    }
    sharing.defaultAcl_ = DefaultAclOf(folderFd);
    return sharing;
}

FolderSharing FolderSharing::OfReplaced(const struct stat& replaced, int folderFd) {
    FolderSharing sharing = OfFolder(folderFd);
    sharing.group_ = replaced.st_gid;
    sharing.groupWrite_ = (replaced.st_mode & S_IWGRP) != 0;
    return sharing;
}

mode_t FolderSharing::CreateMode(mode_t ownMode) {
    return (ownMode & 07777) | ((ownMode & 0444) >> 1);
}

mode_t FolderSharing::SharedMode(mode_t ownMode, bool isFolder) const {
    mode_t mode = ownMode & 0777;
    // Only a folder the group may write is shared: elsewhere the entry keeps its own mode, a
    // private file of the archive included.
    if (groupWrite_) {
        mode |= S_IRGRP | S_IWGRP;
        // The archive's run bits are kept for the group.
        if ((mode & S_IXUSR) != 0) {
            mode |= S_IXGRP;
        }
    }
    if (isFolder && setGroupId_) {
        mode |= S_ISGID;
    }
    return mode;
}

int FolderSharing::Apply(int fd) const {
    struct stat entry {};
    if (::fstat(fd, &entry) != 0) {
        return errno;
    }
    const mode_t ownMode = entry.st_mode & 0777;
    const bool isFolder = S_ISDIR(entry.st_mode);
    if (group_ != gid_t(-1) && entry.st_gid != group_) {
        // Refused when this account is no member of the group: the entry keeps its own.
        [[maybe_unused]] const int refused = ::fchown(fd, uid_t(-1), group_);
    }
    if (defaultAcl_.empty()) {
        const mode_t mode = SharedMode(ownMode, isFolder);
        return (entry.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0 ? 0 : errno;
    }
    // As the kernel does for an entry created in the folder: the default ACL narrowed by the
    // mode the entry was made with, and a folder passes the default ACL on.
    std::string access = defaultAcl_;
    mode_t mode = CreateMode(ownMode) & 0777;
    const bool extended = MaskedAcl(access, mode);
    if (isFolder && setGroupId_) {
        mode |= S_ISGID;
    }
    if (::fchmod(fd, mode) != 0) {
        return errno;
    }
    if (extended && ::fsetxattr(fd, kAccessAcl, access.data(), access.size(), 0) != 0) {
        return errno;
    }
    if (isFolder && ::fsetxattr(fd, kDefaultAcl, defaultAcl_.data(), defaultAcl_.size(), 0) != 0) {
        return errno;
    }
    return 0;
}

namespace {

std::string ParentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : trimmed.substr(0, slash);
}

// ".<name>.uj-XXXXXX" beside path, for mkdtemp and mkostemp.
std::string TemporaryBeside(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return trimmed.substr(0, start) + '.' + trimmed.substr(start) + ".uj-XXXXXX";
}

// True when the error refused changing an entry this process made because the file system
// keeps no owners and shows the mount's instead: there it keeps what the mount gives.
bool MadeWithoutOwner(int fd, int error) {
    struct stat info {};
    return error == EPERM && ::fstat(fd, &info) == 0 && info.st_uid != ::geteuid();
}

// Gives the entry open as fd the sharing of the folder that holds path.
int ShareLikeParent(const std::string& path, int fd) {
    const FileDescriptor parent(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) {
        return errno;
    }
    return FolderSharing::OfFolder(parent.Get()).Apply(fd);
}

} // namespace

int SetModeOf(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) {
        return 0;
    }
    const int error = errno;
    return MadeWithoutOwner(fd, error) ? 0 : error;
}

int MakeSharedFolder(const std::string& path) {
    // Made and shared under a temporary name, then given its name: no member ever sees the
    // folder without the group's sharing.
    std::string temporary = TemporaryBeside(path);
    if (::mkdtemp(temporary.data()) == nullptr) {
        return errno;
    }
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    struct stat made {};
    // The mode mkdir would have given it; the set-group-ID bit it took from its folder stays.
    if (error == 0) {
        error = ::fstat(fd, &made) != 0
                    ? errno
                    : SetModeOf(fd, (FolderSharing::CreateMode(0777) & ~ProcessUmask()) |
                                        (made.st_mode & S_ISGID));
    }
    if (error == 0) {
        error = ShareLikeParent(path, fd);
        if (MadeWithoutOwner(fd, error)) {
            error = 0;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (error == 0 && RenameNoReplace(AT_FDCWD, temporary, AT_FDCWD, path) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::rmdir(temporary.c_str());
    }
    return error;
}

void ShareLikeTarget(const std::string& target, int fd) {
    const FileDescriptor folder(
        ::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) {
        return;
    }
    struct stat replaced {};
    const FolderSharing sharing =
        ::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)
            ? FolderSharing::OfReplaced(replaced, folder.Get())
            : FolderSharing::OfFolder(folder.Get());
    sharing.Apply(fd);
}

int OpenShared(const std::string& path, int flags) {
    // Never blocks and never follows: a FIFO, a link or a folder at the name is refused.
    int fd = OpenRegular(path, flags & ~O_CREAT);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    // A new file is made and shared under a temporary name, then takes its name without
    // replacing one that another member made meanwhile: nobody opens it unshared.
    std::string temporary = TemporaryBeside(path);
    fd = ::mkostemp(temporary.data(), O_CLOEXEC | (flags & O_APPEND));
    if (fd < 0) {
        return -1;
    }
    const int refused = SetModeOf(fd, FolderSharing::CreateMode(0666) & ~ProcessUmask());
    if (refused == 0) {
        ShareLikeParent(path, fd);
        if (RenameNoReplace(AT_FDCWD, temporary, AT_FDCWD, path) == 0) {
            // Opened again at its name: where the name came by a hard link (sshfs), the
            // temporary one's descriptor is another file to the kernel's caches and locks.
            ::close(fd);
            return OpenRegular(path, flags & ~O_CREAT);
        }
    }
    const int error = refused != 0 ? refused : errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    if (error != EEXIST) {
        errno = error;
        return -1;
    }
    return OpenRegular(path, flags & ~O_CREAT);
}

int MakeSharedFolders(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat existing {};
    if (folder.empty() || ::stat(folder.c_str(), &existing) == 0) {
        return folder.empty() || S_ISDIR(existing.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT) {
        return errno;
    }
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (const int error = MakeSharedFolders(folder.substr(0, slash))) {
            return error;
        }
    }
    const int error = MakeSharedFolder(folder);
    // Another process may have made it meanwhile: a folder is all that is asked for.
    if (error == EEXIST && ::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return 0;
    }
    return error;
}

} // namespace km
