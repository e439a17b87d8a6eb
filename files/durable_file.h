#pragma once

#include "files/file_descriptor.h"

#include <string>
#include <string_view>

#include <sys/types.h>

namespace km {

// Whether a failed flush of the folder, after the rename, fails the commit. A file that only
// has to be whole (not to survive a power cut) at its name may take BestEffort, for the
// network drives whose folders cannot be flushed.
enum class FolderSync { Required, BestEffort };

// A file written under a temporary name beside its final one, that takes the final name only
// once its bytes are on the disk, the folder flushed after the rename. Until then a file of
// the final name stays as it is, so a crash leaves the old or the whole new file. Destroyed
// without a commit, it removes its temporary file. Errors throw std::system_error with the
// errno.
class DurableFile {
public:
    // Creates "<folder of target>/.<name of target><marker>XXXXXX" (mode 0600).
    DurableFile(std::string target, std::string_view marker);
    // Takes over the open file at temporary, a name of the caller's own beside target whose
    // bytes a later run may continue (see Keep).
    DurableFile(std::string target, std::string temporary, FileDescriptor file);
    // Removes the temporary files a killed run of target with this marker left.
    static void RemoveLeftovers(const std::string& target, std::string_view marker);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    const std::string& Target() const { return target_; }
    const std::string& TemporaryPath() const { return temporary_; }
    // The open file, for writers of their own; -1 once committed or closed.
    int Descriptor() const { return fd_.Get(); }

    // Writes all of bytes.
    void Write(std::string_view bytes);
    // Flushes the bytes, sets the mode and closes the file, which then waits for its name.
    // The file takes the sharing of the file it replaces, else of its folder (group, group
    // write, default ACL: platform/folder_sharing.h).
    void Finish(mode_t mode);
    // Finishes and gives the file its final name, replacing a file of that name in one step.
    void Commit(mode_t mode, FolderSync sync = FolderSync::Required);
    // Gives a finished file the name name in the target's folder unless a file has that name;
    // false then, and the file waits for another name.
    bool PublishAs(const std::string& name, FolderSync sync = FolderSync::Required);
    // Closes the file and leaves its bytes at the temporary name for a later run.
    void Keep() noexcept;
    // Closes and removes the temporary file.
    void Discard() noexcept;

private:
    void SyncFolderOf(const std::string& path, FolderSync sync) const;

    std::string target_;
    std::string temporary_;
    FileDescriptor fd_;
};

// The mode for a file that replaces target: that of the regular file it replaces (a private
// one stays private), else newFileMode.
mode_t ModeKeptFrom(const std::string& target, mode_t newFileMode);

// renameat that never replaces an entry of the new name (-1 with EEXIST then): an exclusive
// rename where the file system has one, else a hard link, else (no hard links) a rename to a
// name found free, for callers that hold a lock against their peers.
int RenameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to);

// Makes the names in folder (created, renamed, removed) durable. Throws std::system_error.
void SyncFolder(const std::string& folder);

} // namespace km
