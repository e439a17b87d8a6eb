#pragma once

#include "files/file_descriptor.h"
#include "files/process_umask.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace km {

void WriteAll(int fd, std::string_view data, const std::string& target);

// An open folder that the files written into it hold on to.
using SharedFolder = std::shared_ptr<const FileDescriptor>;

// A file being extracted, written under a temporary name ".kmzip-XXXXXX" in a folder and
// locked until it takes its target's name in Commit; destroyed without a commit it is removed,
// so a failure never leaves a partial file. Folders are held open, never walked again by path,
// so a link planted on the way meanwhile leads nothing out. Errors name the target.
class ExtractedFile {
public:
    // A new empty file in the open folder, for target.
    ExtractedFile(SharedFolder folder, const std::string& target);
    ExtractedFile() = default;
    ~ExtractedFile();
    ExtractedFile(ExtractedFile&& other) noexcept;
    ExtractedFile& operator=(ExtractedFile&& other) noexcept;

    int Fd() const { return fd_.Get(); }
    // Starts writing the data out: a file system may flush a file that replaces another in the
    // rename, holding both folders meanwhile, which takes the flush out of the rename.
    void StartWriteback() const;
    // Gives the complete file mode and renames it to leaf in the folder open as folderFd,
    // replacing a file (or a symbolic link) of that name; a folder on another file system gets
    // a copy written there.
    void Commit(int folderFd, const std::string& leaf, const std::string& target, mode_t mode);

private:
    void Discard() noexcept;

    SharedFolder folder_;
    FileDescriptor fd_;
    std::string name_;
};

// The folder that holds target, opened as the caller named it (links on the way followed:
// the caller's choice of path), and target's last component in leaf; invalid with errno.
SharedFolder OpenFolderOf(const std::string& target, std::string& leaf);

// Writes a new file through write(fd) in the open folder and renames it to leaf only when
// complete, as ExtractedFile does.
void WriteExtractedFile(const SharedFolder& folder, const std::string& leaf,
                        const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write);

// Removes the ".kmzip-XXXXXX" files an interrupted extraction left in folder (those that no
// running extraction holds locked).
void RemoveLeftoverTempFiles(const std::string& folder);
// Whether a file name is that of an extraction's temporary file.
bool IsExtractionTempName(std::string_view name);

} // namespace km
