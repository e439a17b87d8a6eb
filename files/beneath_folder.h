#pragma once

#include "files/durable_file.h"

#include <string>
#include <sys/types.h>

namespace km {

// A folder whose paths are resolved strictly beneath it: no symbolic link on the way is
// followed and no ".." leads out, so what is done through it stays inside the folder whatever
// links another account has planted there. openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS does the walk where the kernel has it, else a walk of our own, one
// component at a time without following links. Relative paths use '/' and name no "." or
// "..". The last component itself is never followed either: the *At calls act on a link
// itself, not on what it names.
class BeneathFolder {
public:
    // Opens root, a path in the file system's own bytes (a link to the folder itself is
    // followed: that is the user's choice of folder). Throws std::system_error when it is no
    // folder that can be opened.
    explicit BeneathFolder(const std::string& root);
    ~BeneathFolder();
    BeneathFolder(const BeneathFolder&) = delete;
    BeneathFolder& operator=(const BeneathFolder&) = delete;

    int RootFd() const { return root_; }
    // The root's path, ending in '/'.
    const std::string& Root() const { return rootPath_; }

    // Opens relative beneath the root with the open flags (O_NOFOLLOW is added). Returns the
    // descriptor, or -1 with errno: ELOOP when a link stands on the way or at the end, EXDEV
    // when the path would leave the folder, EINVAL for a path that is not plainly relative.
    int Open(const std::string& relative, int flags, mode_t mode = 0) const;
    // Opens the regular file relative beneath the root as Open does, never blocking on what
    // stands there (files/regular_file.h): -1 with errno as Open, or EISDIR for a folder and
    // kNotRegularFile for a FIFO, a socket or a device.
    int OpenRegular(const std::string& relative, int flags, mode_t mode = 0) const;

    // Opens the folder that holds the last component of relative (the root for a single
    // name) and sets leaf to that component. -1 with errno as Open.
    int OpenParent(const std::string& relative, std::string& leaf) const;

    // Makes the folder relative and every folder missing on the way, each with its parent's
    // sharing (files/folder_sharing.h). A link on the way or at the end is refused (ELOOP),
    // anything else that is no folder too (ENOTDIR). Returns 0 or the errno.
    int MakeFolders(const std::string& relative) const;

    // The first component of relative that exists and is no folder but a link (relative path
    // up to it), or empty when none is: what a new file or folder there would be put through.
    std::string LinkOnTheWay(const std::string& relative) const;

private:
    int root_ = -1;
    std::string rootPath_;
};

// Removes the entry leaf of the folder open as folderFd, a folder with everything below it,
// never following a link (a link is removed itself). A missing entry is no error. Returns 0
// or the errno of the first entry that could not be removed, whose path below folderFd it
// sets in failedAt.
int RemoveTreeAt(int folderFd, const std::string& leaf, std::string& failedAt);
// The same for the entry at path, named by its folder; failedAt is then the path of the
// entry that could not be removed.
int RemoveTree(const std::string& path, std::string& failedAt);

namespace detail {
// The walk of BeneathFolder::Open without openat2, for kernels that lack it.
int OpenByWalk(int root, const std::string& relative, int flags, mode_t mode);
} // namespace detail

// True when relative is a path below a folder: not empty, no leading '/', no empty, "." or
// ".." component.
bool IsPlainRelative(const std::string& relative);

} // namespace km
