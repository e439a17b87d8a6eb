#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace km {

// What a file or folder made or replaced in a shared folder takes from its model (the file it
// replaces, or for a new one the folder that holds it), so that the folder's group can go on
// using it: the group, read and write for the group, the set-group-ID bit of folders, and the
// folder's default ACL. A one-user folder (no group write, no default ACL) changes nothing.
class FolderSharing {
public:
    // The sharing of a new entry in the folder open as folderFd.
    static FolderSharing OfFolder(int folderFd);
    // The sharing of the file or folder that a new one replaces in the folder open as
    // folderFd: group and group rights of the replaced one, the folder's default ACL.
    static FolderSharing OfReplaced(const struct stat& replaced, int folderFd);

    // The mode to create an entry with whose own bits are ownMode (0666 for data the programs
    // write, an archive's 0644 or 0755): write for whoever may read, so that a default ACL
    // of the folder, which the kernel applies at creation, is not narrowed by the mode.
    static mode_t CreateMode(mode_t ownMode);

    // The mode an entry with the own bits ownMode ends with (the run bits kept).
    mode_t SharedMode(mode_t ownMode, bool isFolder) const;

    // Gives the open entry (its mode as made, an archive's or the umask's, is its own) the
    // group, the shared mode and, when its model has one, the folder's default ACL (access
    // ACL, and default ACL for a folder), as a new entry of the folder would have got it.
    // Changing the group may be refused (this account is no member): the entry then keeps
    // its own. Returns 0 or the errno of a mode or ACL that could not be set.
    int Apply(int fd) const;

    bool GroupWritable() const { return groupWrite_; }
    // False for a one-user folder, whose new entries need nothing of it.
    bool SharesAnything() const { return groupWrite_ || !defaultAcl_.empty(); }

private:
    gid_t group_ = gid_t(-1);
    bool groupWrite_ = false;
    bool setGroupId_ = false;
    // The folder's default ACL in the kernel's extended-attribute form; empty when none.
    std::string defaultAcl_;
};

// Gives the open entry its mode; 0 or the error. A file system without owners (FAT, exFAT,
// cifs without Unix extensions) shows every entry as the mount's owner and its modes as the
// mount's: there the mode of an entry this process made cannot be changed, and stays as the
// mount gives it.
int SetModeOf(int fd, mode_t mode);

// Makes the folder path (its parent exists) with the parent's sharing. Returns 0 or the errno
// (EEXIST when something has that name).
int MakeSharedFolder(const std::string& path);

// Makes the folder path and every folder missing above it, each with its parent's sharing
// (MakeSharedFolder), so that another member can empty what this process leaves half made.
// What exists on the way is taken as it stands. Returns 0 or the errno of the first folder
// that could not be made.
int MakeSharedFolders(const std::string& path);

// Opens path for appending or writing with O_CREAT, as flags say; a file it creates takes its
// folder's sharing. An existing entry is opened as OpenRegular does (files/regular_file.h): a
// link, a folder or a FIFO there is refused, never followed or waited on. Returns the
// descriptor, or -1 with errno.
int OpenShared(const std::string& path, int flags);

// Gives the open file that is to take the name target the sharing of the file it replaces
// there, else (none yet) of target's folder. Best effort: a file system without modes or ACLs
// (a FAT medium) keeps what it gives.
void ShareLikeTarget(const std::string& target, int fd);

} // namespace km
