#pragma once

#include "files/durable_file.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace km {

// A failure of a file set, naming the file (or folder) it met.
class FileSetError : public std::system_error {
public:
    FileSetError(int error, const std::string& path);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Files that one folder publishes together: a reader of the folder finds all of them new or
// all of them as they were, and a run that is killed half way is completed by the next set
// (or FileSet::Complete) in the same folder.
//
// How a set goes:
//   1. Every file is declared (Copy, Write, Remove); a source is opened and checked (a
//      regular file this process may read) when it is declared, so nothing is written while
//      an input is missing.
//   2. Stage: the folder is locked against other sets (other processes and accounts too; a
//      lock held for over ten seconds fails the set rather than hang it), a run killed
//      earlier is completed and its leftovers removed; then every file is written
//      under a hidden temporary name in the folder and flushed, taking its mode and the
//      folder's sharing (DurableFile's policy). A failure here removes what was written.
//   3. Publish: every file that is replaced keeps its old version under a hidden name (a hard
//      link), a plan naming the files is flushed, then the files take their names one by one
//      in the order they were declared, the folder is flushed, and the old versions and the
//      plan go. A failure at a name puts every old version back; a kill leaves the plan, and
//      the next set completes the publication. A kill before the plan is flushed leaves the
//      old files and hidden leftovers, which the next set removes.
//
// The order is the caller's to choose, and it decides what a reader sees between two names:
// files first, then the signed records that name them, and last the one record that makes
// the whole set current for a reader (a descriptor's signed record). A reader that meets the
// new files under the old record then refuses them for not matching it and tries again later;
// one that meets the new record finds everything it names already in place.
//
// Where no hard link can be made (FAT, exFAT, some network file systems; a file this account
// may not link: another account's under protected links, an immutable one) the old version is
// moved aside instead, just before the new file takes its name: a reader may find the name
// missing for that moment.
//
// Errors throw FileSetError naming the file (the target, or a source) or the folder.
class FileSet {
public:
    // Called at each point a kill may come: "staged" after each file written under its
    // temporary name, "naming" before each file takes its name; counts from 1.
    using StepHook = std::function<void(const std::string& step, int count)>;

    // Touches nothing yet. sync decides whether a folder that cannot be flushed fails the set.
    explicit FileSet(std::string folder, FolderSync sync = FolderSync::Required);
    // An unpublished set removes what it wrote.
    ~FileSet();
    FileSet(const FileSet&) = delete;
    FileSet& operator=(const FileSet&) = delete;

    void SetStepHook(StepHook hook) { hook_ = std::move(hook); }

    // name is a plain file name in the folder. Copy opens source now and refuses anything but
    // a readable regular file; the bytes copied are those of the file opened here.
    void Copy(const std::string& name, const std::string& source, mode_t mode);
    void Write(const std::string& name, std::string bytes, mode_t mode);
    // The file goes when the set is published (nothing when there is none).
    void Remove(const std::string& name);

    // Locks the folder against other sets now (Stage does otherwise) and completes a killed
    // run: what the caller reads of the folder from here on stays as read until the set is
    // published, so a decision made on it (a number that only grows) holds when it lands.
    void Lock();
    // Writes every file declared so far and not yet written, as described above.
    void Stage();
    // The temporary path of a staged file: exactly the bytes it will be published with.
    std::string StagedPath(const std::string& name) const;
    // Stages what is left, then gives every file its name.
    void Publish();

    // Completes the publication a killed run left in the folder (or, where a name cannot be
    // given, puts the old versions back) and removes every leftover of a set. Readers that
    // must find the folder whole call it before they read.
    static void Complete(const std::string& folder, FolderSync sync = FolderSync::Required);

private:
    struct Entry {
        std::string name;
        enum class Kind { Copy, Write, Remove } kind = Kind::Write;
        int source = -1;
        std::string bytes;
        mode_t mode = 0;
        bool staged = false;
        // Filled when published: whether a file had the name, and whether its old version
        // is moved aside (no hard link possible) instead of linked.
        bool replaces = false;
        bool movedAside = false;
    };

    void Declare(Entry entry);
    void StageEntry(Entry& entry);
    void KeepOldVersions();
    void RemoveOwnNames() noexcept;

    std::string folder_;
    FolderSync sync_;
    std::vector<Entry> entries_;
    StepHook hook_;
    int folderFd_ = -1;
    bool planned_ = false;
    bool published_ = false;
};

} // namespace km
