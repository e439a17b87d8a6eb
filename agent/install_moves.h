#pragma once

#include "files/beneath_folder.h"

#include <QString>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace km {

// The file steps of an install. Each path is resolved beneath its folder, the product folder
// or the journal folder (staged version in "uj/", replaced files set aside in "regi/"): no
// link is followed, whatever another account put there, so nothing outside either folder is
// read, written or removed. What is made or replaced in the product folder takes the folder's
// sharing (platform/folder_sharing.h). Every failure throws km::Error with what could not be
// done, the path and the system's reason.
class InstallMoves {
public:
    enum class Found { Nothing, File, Folder };

    // Both folders end with '/' and exist.
    InstallMoves(const QString& productFolder, const QString& journalFolder);

    // What stands at relative in the product folder. A link on the way or at the end is
    // refused, naming it.
    Found Look(const std::string& relative) const;

    // Forward steps.
    void MakeFolder(const std::string& relative, mode_t mode) const;
    // The staged file takes its place where none stands.
    void PlaceNew(const std::string& relative) const;
    // The file at relative goes aside and the staged one takes its place. oldModeReadOnly set:
    // the staged file takes the replaced file's mode, read-only when true, with the owner's
    // write bit otherwise. A file without write permission is not replaced.
    void Replace(const std::string& relative, std::optional<bool> oldModeReadOnly) const;
    // Flushes the placed files' data and their folders' names to the disk; a missing file is
    // skipped (a rerun after a flush that was cut short).
    void Flush(const std::vector<std::string>& files) const;

    // Undo steps, each safe to repeat.
    void RemoveNew(const std::string& relative) const;
    void PutBack(const std::string& relative) const;
    void RemoveFolder(const std::string& relative) const;

    // What a restore removes: a file of the product folder that the restored version lacks
    // goes aside (undone by PutBack, a link refused), a folder it lacks is removed once empty
    // (undone by MakeFolderBack, which leaves a folder that is still there alone).
    void SetAside(const std::string& relative) const;
    void RemoveEmptyFolder(const std::string& relative) const;
    void MakeFolderBack(const std::string& relative, mode_t mode) const;

    // Removes an entry of the journal folder ("uj", "regi") with everything below it.
    void RemoveFromJournal(const std::string& relative) const;

    static std::string Staged(const std::string& relative) { return "uj/" + relative; }
    static std::string Kept(const std::string& relative) { return "regi/" + relative; }

private:
    [[noreturn]] void Fail(const QString& what, const BeneathFolder& folder,
                           const std::string& relative, int error) const;
    // The folder holding relative, open; a link on the way is refused as Look refuses it.
    int Parent(const BeneathFolder& folder, const std::string& relative, std::string& leaf,
               const QString& what) const;
    // Makes the folders of relative's parent below the journal's kept files.
    void MakeKeptFolders(const std::string& relative) const;
    // The kept folder that relative goes aside into, open, made first where missing.
    int KeptParent(const std::string& relative, std::string& leaf) const;

    BeneathFolder product_;
    BeneathFolder journal_;
};

} // namespace km
