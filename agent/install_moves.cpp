/*
 * Carries out each single change of an install, in the product folder and in the journal folder,
 * with every path given relative to one of the two and reached through a descriptor of its parent
 * folder. New files come from the journal's staging paths (Staged), replaced and leftover entries
 * go to its kept paths (Kept) under the same relative name, and RemoveNew, PutBack, RemoveFolder
 * and MakeFolderBack take those moves back. Each failing step throws an Error naming the action,
 * the full path and the system's message. What is made or placed takes the sharing of the folder
 * it lands in, or of the file it replaces.
 */
#include "agent/install_moves.h"

#include "agent/agent_texts.h"
#include "files/file_descriptor.h"
#include "files/folder_entries.h"
#include "files/folder_sharing.h"
#include "files/regular_file.h"
#include "shared/error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace km {

using namespace agent_texts;

namespace {

// True only for the four listed local file system types; every other type, network and FUSE ones
// included, sends Flush to its per-file path.
bool IsLocalDisk(__fsword_t type) {
    switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

// Both folders are kept in the file system's encoding of their names, the form the system calls
// take.
InstallMoves::InstallMoves(const QString& productFolder, const QString& journalFolder)
    : product_(QFile::encodeName(productFolder).toStdString()),
      journal_(QFile::encodeName(journalFolder).toStdString()) {}

// Throws in both branches, so callers never continue after it. For ELOOP the message names the
// link that LinkOnTheWay finds on the way to relative, or relative itself when it finds none, so
// the user sees where the link stands.
void InstallMoves::Fail(const QString& what, const BeneathFolder& folder,
                        const std::string& relative, int error) const {
    if (error == ELOOP) {
        const std::string link = folder.LinkOnTheWay(relative);
        throw Error(kJournalFailure.arg(kLinkRefused,
                                        QFile::decodeName(QByteArray::fromStdString(
                                            folder.Root() + (link.empty() ? relative : link))),
                                        QString::fromLocal8Bit(std::strerror(error))));
    }
    throw Error(kJournalFailure.arg(
        what, QFile::decodeName(QByteArray::fromStdString(folder.Root() + relative)),
        QString::fromLocal8Bit(std::strerror(error))));
}

// Returns the parent's descriptor, which the caller wraps and closes, with leaf set to the last
// name of relative; a failure throws with what as the action.
int InstallMoves::Parent(const BeneathFolder& folder, const std::string& relative,
                         std::string& leaf, const QString& what) const {
    const int fd = folder.OpenParent(relative, leaf);
    if (fd < 0) {
        Fail(what, folder, relative, errno);
    }
    return fd;
}

// A missing parent folder (ENOENT or ENOTDIR) or a missing entry counts as Nothing rather than an
// error, which MakeFolderBack relies on for paths whose folders were never made. A link at the
// path throws instead of being reported as found.
InstallMoves::Found InstallMoves::Look(const std::string& relative) const {
    std::string leaf;
    const int parent = product_.OpenParent(relative, leaf);
    if (parent < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Found::Nothing;
        }
        Fail(kFileNotReplaceable, product_, relative, errno);
    }
    FileDescriptor closer(parent);
    struct stat info {};
    if (const int error = StatusAt(parent, leaf, info)) {
        if (error == ENOENT) {
            return Found::Nothing;
        }
        Fail(kFileNotReplaceable, product_, relative, error);
    }
    if (S_ISLNK(info.st_mode)) {
        Fail(kLinkRefused, product_, relative, ELOOP);
    }
    return S_ISDIR(info.st_mode) ? Found::Folder : Found::File;
}

// fchmod sets the mode again after mkdirat because mkdirat's mode is cut by the process umask:
// with umask 022, a requested 0775 would otherwise stay 0755. The parent's sharing is applied
// last.
void InstallMoves::MakeFolder(const std::string& relative, mode_t mode) const {
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kFolderNotCreated));
    if (::mkdirat(parent.Get(), leaf.c_str(), mode) != 0) {
        Fail(kFolderNotCreated, product_, relative, errno);
    }
    const FileDescriptor folder(OpenFolderAt(parent.Get(), leaf));
    if (folder.Get() < 0 || ::fchmod(folder.Get(), mode) != 0) {
        Fail(kFolderNotCreated, product_, relative, errno);
    }
    if (const int error = FolderSharing::OfFolder(parent.Get()).Apply(folder.Get())) {
        Fail(kFolderNotCreated, product_, relative, error);
    }
}

// The staged file takes the target folder's sharing before the rename, so it never stands in the
// product folder without it.
void InstallMoves::PlaceNew(const std::string& relative) const {
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kNewFileNotPlaced));
    std::string stagedLeaf;
    const FileDescriptor stagedParent(
        Parent(journal_, Staged(relative), stagedLeaf, kNewFileNotPlaced));
    // The plan took only files from the staging folder; what replaced one since is opened
    // without waiting on it.
    const FileDescriptor staged(OpenEntryAt(stagedParent.Get(), stagedLeaf, O_RDONLY));
    if (staged.Get() < 0) {
        Fail(kNewFileNotPlaced, journal_, Staged(relative), errno);
    }
    if (const int error = FolderSharing::OfFolder(parent.Get()).Apply(staged.Get())) {
        Fail(kNewFileNotPlaced, product_, relative, error);
    }
    if (RenameNoReplace(stagedParent.Get(), stagedLeaf, parent.Get(), leaf) != 0) {
        Fail(kNewFileNotPlaced, product_, relative, errno);
    }
}

// Creates every folder prefix of the kept path in turn, stopping at the last slash: for a kept
// path x/y/f it makes x, then x/y, but never f. An existing folder (EEXIST) is skipped, so a
// repeated call does no harm.
void InstallMoves::MakeKeptFolders(const std::string& relative) const {
    std::string kept = Kept(relative);
    for (size_t slash = kept.find('/'); slash != std::string::npos;
         slash = kept.find('/', slash + 1)) {
        std::string leaf;
        const std::string folder = kept.substr(0, slash);
        const FileDescriptor parent(Parent(journal_, folder, leaf, kOldFileNotAside));
        if (::mkdirat(parent.Get(), leaf.c_str(), FolderSharing::CreateMode(0777)) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            Fail(kOldFileNotAside, journal_, folder, errno);
        }
        // Another member's agent may have to put the files back after this one died.
        const FileDescriptor made(OpenFolderAt(parent.Get(), leaf));
        const int error =
            made.Get() < 0 ? errno : FolderSharing::OfFolder(parent.Get()).Apply(made.Get());
        if (error != 0) {
            Fail(kOldFileNotAside, journal_, folder, error);
        }
    }
}

// The parent is opened first and the kept folders are built only when that fails; the second open
// then throws if it still fails.
int InstallMoves::KeptParent(const std::string& relative, std::string& leaf) const {
    // The files of one folder go aside one after another: its kept folder is made once.
    const int made = journal_.OpenParent(Kept(relative), leaf);
    if (made >= 0) {
        return made;
    }
    MakeKeptFolders(relative);
    return Parent(journal_, Kept(relative), leaf, kOldFileNotAside);
}

// Checks the old entry, prepares the staged file's mode and sharing, and only then renames: the
// old entry goes aside before the new file takes its name, so if the second rename fails the old
// one waits in its kept path for PutBack. A folder standing at the path passes the checks and goes
// aside whole; oldModeReadOnly empty leaves the staged file's own mode.
void InstallMoves::Replace(const std::string& relative, std::optional<bool> oldModeReadOnly) const {
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kFileNotReplaceable));
    struct stat existing {};
    if (const int error = StatusAt(parent.Get(), leaf, existing)) {
        Fail(kFileNotReplaceable, product_, relative, error);
    }
    if (S_ISLNK(existing.st_mode)) {
        Fail(kLinkRefused, product_, relative, ELOOP);
    }
    // Another account's FIFO, socket or device is no product file: neither replaced nor allowed
    // to hand its group and mode on to the new file.
    if (!S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        Fail(kFileNotReplaceable, product_, relative, kNotRegularFile);
    }
    // A target without write permission is refused, also for a user who could override it.
    if (S_ISREG(existing.st_mode) &&
        ((existing.st_mode & 0222) == 0 ||
         ::faccessat(parent.Get(), leaf.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)) {
        Fail(kFileNotReplaceable, product_, relative, EACCES);
    }
    std::string stagedLeaf;
    const FileDescriptor stagedParent(
        Parent(journal_, Staged(relative), stagedLeaf, kNewFileNotPlaced));
    // The plan took only files from the staging folder; what replaced one since is opened
    // without waiting on it.
    const FileDescriptor staged(OpenEntryAt(stagedParent.Get(), stagedLeaf, O_RDONLY));
    if (staged.Get() < 0) {
        Fail(kNewFileNotPlaced, journal_, Staged(relative), errno);
    }
    // Only the permission bits are kept. A replaced 0755 file gives 0555 when the value is true
    // and stays 0755 when false (owner write already set); a replaced 0640 gives 0440 when true. A
    // file with no write bit never reaches this point, as the check above refuses it.
    if (oldModeReadOnly && S_ISREG(existing.st_mode)) {
        const mode_t mode = *oldModeReadOnly ? (existing.st_mode & 0777 & ~0222)
                                             : ((existing.st_mode & 0777) | 0200);
        if (::fchmod(staged.Get(), mode) != 0) {
            Fail(kFileNotReplaceable, journal_, Staged(relative), errno);
        }
    }
    // The new file takes its sharing from the replaced file and its folder before either rename.
    if (const int error = FolderSharing::OfReplaced(existing, parent.Get()).Apply(staged.Get())) {
        Fail(kFileNotReplaceable, product_, relative, error);
    }
    std::string keptLeaf;
    const FileDescriptor keptParent(KeptParent(relative, keptLeaf));
    if (RenameAt(parent.Get(), leaf, keptParent.Get(), keptLeaf) != 0) {
        Fail(kOldFileNotAside, product_, relative, errno);
    }
    if (RenameNoReplace(stagedParent.Get(), stagedLeaf, parent.Get(), leaf) != 0) {
        Fail(kNewFileNotPlaced, product_, relative, errno);
    }
}

// Anything but a link goes aside, a folder with all its contents included; no write permission is
// checked here.
void InstallMoves::SetAside(const std::string& relative) const {
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kOldFileNotAside));
    struct stat existing {};
    if (::fstatat(parent.Get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail(kOldFileNotAside, product_, relative, errno);
    }
    if (S_ISLNK(existing.st_mode)) {
        Fail(kLinkRefused, product_, relative, ELOOP);
    }
    std::string keptLeaf;
    const FileDescriptor keptParent(KeptParent(relative, keptLeaf));
    if (::renameat(parent.Get(), leaf.c_str(), keptParent.Get(), keptLeaf.c_str()) != 0) {
        Fail(kOldFileNotAside, product_, relative, errno);
    }
}

// An already missing folder (ENOENT) counts as removed, so a repeated undo or clean-up passes.
void InstallMoves::RemoveEmptyFolder(const std::string& relative) const {
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kNotRemovable));
    // Never a tree: what another member put there after the plan is not lost.
    if (::unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        Fail(kNotRemovable, product_, relative, errno);
    }
}

// Only when no folder stands there; a file at the path makes MakeFolder's mkdirat fail and throw.
void InstallMoves::MakeFolderBack(const std::string& relative, mode_t mode) const {
    if (Look(relative) != Found::Folder) {
        MakeFolder(relative, mode);
    }
}

// files holds the placed files' paths relative to the product folder. Each parent folder is
// collected once, "." for a top-level file, and flushed after the files so that the new names
// reach the disk too: bin/app, bin/lib.so and readme give the folders bin and ".".
void InstallMoves::Flush(const std::vector<std::string>& files) const {
    // On a local disk one syncfs commits every file and folder at once; elsewhere (network
    // and FUSE file systems, whose syncfs may flush nothing) each file is flushed.
    const FileDescriptor root(OpenFolderAt(product_.RootFd(), "."));
    struct statfs disk {};
    if (root.Get() >= 0 && ::fstatfs(root.Get(), &disk) == 0 && IsLocalDisk(disk.f_type) &&
        FlushFileSystem(root.Get()) == 0) {
        return;
    }
    std::set<std::string> folders;
    for (const std::string& relative : files) {
        std::string leaf;
        const FileDescriptor parent(Parent(product_, relative, leaf, kNewFileNotFlushed));
        // What another account put at a placed file's name since is not this install's to
        // flush, and is never waited on.
        const FileDescriptor file(OpenRegularAt(parent.Get(), leaf, O_RDONLY));
        if (file.Get() < 0 && (errno == ENOENT || IsForeignEntryError(errno))) {
            continue;
        }
        // A descriptor that failed to open for another reason reports its errno here and throws.
        const int error = file.Valid() ? FlushToDisk(file.Get()) : errno;
        if (error != 0) {
            Fail(kNewFileNotFlushed, product_, relative, error);
        }
        const size_t slash = relative.rfind('/');
        folders.insert(slash == std::string::npos ? std::string(".") : relative.substr(0, slash));
    }
    for (const std::string& relative : folders) {
        // Through a descriptor of its own: an O_PATH one cannot be flushed.
        const FileDescriptor folder(relative == "."
                                        ? OpenFolderAt(product_.RootFd(), ".")
                                        : product_.Open(relative, O_RDONLY | O_DIRECTORY));
        const int error = folder.Valid() ? FlushToDisk(folder.Get()) : errno;
        if (error != 0) {
            Fail(kNewFileNotFlushed, product_, relative, error);
        }
    }
}

// A missing parent folder or file counts as already removed, so the undo can be run again after
// being cut short.
void InstallMoves::RemoveNew(const std::string& relative) const {
    std::string leaf;
    const int parent = product_.OpenParent(relative, leaf);
    if (parent < 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(kNewFileNotRemoved, product_, relative, errno);
    }
    const FileDescriptor closer(parent);
    if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) {
        Fail(kNewFileNotRemoved, product_, relative, errno);
    }
}

void InstallMoves::PutBack(const std::string& relative) const {
    std::string keptLeaf;
    const FileDescriptor keptParent(journal_.OpenParent(Kept(relative), keptLeaf));
    struct stat info {};
    const int error = keptParent.Valid() ? StatusAt(keptParent.Get(), keptLeaf, info) : errno;
    // Not set aside yet (the old file is still in its place), or another's link or file stands
    // where a kept folder belongs: no file was ever set aside through it, and the clean-up
    // removes it.
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
        return;
    }
    // Any other lookup error throws before anything moves; only then is the kept entry renamed
    // back to relative.
    if (error != 0) {
        Fail(kOldFileNotBack, journal_, Kept(relative), error);
    }
    std::string leaf;
    const FileDescriptor parent(Parent(product_, relative, leaf, kOldFileNotBack));
    if (RenameAt(keptParent.Get(), keptLeaf, parent.Get(), leaf) != 0) {
        Fail(kOldFileNotBack, product_, relative, errno);
    }
}

// Removes the whole tree at relative. failedAt is named from the parent folder, so the parent's
// prefix is put before it: for lib/plugins the error path begins with lib/.
void InstallMoves::RemoveFolder(const std::string& relative) const {
    std::string leaf;
    const int parent = product_.OpenParent(relative, leaf);
    if (parent < 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(kNotRemovable, product_, relative, errno);
    }
    const FileDescriptor closer(parent);
    std::string failedAt;
    if (const int error = RemoveTreeAt(parent, leaf, failedAt)) {
        const size_t slash = relative.rfind('/');
        Fail(kNotRemovable, product_,
             (slash == std::string::npos ? std::string() : relative.substr(0, slash + 1)) +
                 failedAt,
             error);
    }
}

// Removes a whole tree inside the journal folder; a missing parent folder counts as done, and a
// failure is reported with failedAt against the journal folder.
void InstallMoves::RemoveFromJournal(const std::string& relative) const {
    std::string leaf;
    const int parent = journal_.OpenParent(relative, leaf);
    if (parent < 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(kNotRemovable, journal_, relative, errno);
    }
    const FileDescriptor closer(parent);
    std::string failedAt;
    if (const int error = RemoveTreeAt(parent, leaf, failedAt)) {
        Fail(kNotRemovable, journal_, failedAt, error);
    }
}

} // namespace km
