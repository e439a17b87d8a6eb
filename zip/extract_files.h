#pragma once

#include "files/file_descriptor.h"
#include "files/process_umask.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace km {

void WriteAll(int fd, std::string_view data, const std::string& target);

// A file being extracted, written under a temporary name ".kmzip-XXXXXX" and locked until it
// takes its target's name in Commit; destroyed without a commit it is removed, so a failure
// never leaves a partial file. Errors name the target.
class ExtractedFile {
public:
    // A new empty file in folder, for target; in fallback when folder does not exist.
    ExtractedFile(const std::string& folder, const std::string& target,
                  const std::string& fallback = {});
    ExtractedFile() = default;
    ~ExtractedFile();
    ExtractedFile(ExtractedFile&& other) noexcept;
    ExtractedFile& operator=(ExtractedFile&& other) noexcept;

    int Fd() const { return fd_.Get(); }
    // Starts writing the data out: a file system may flush a file that replaces another in the
    // rename, holding both folders meanwhile, which takes the flush out of the rename.
    void StartWriteback() const;
    // Gives the complete file mode and renames it over target (or a symbolic link standing
    // there); a target on another file system gets a copy written beside it.
    void Commit(const std::string& target, mode_t mode);

private:
    void Discard() noexcept;

    FileDescriptor fd_;
    std::string path_;
};

// The folder part of a path ("." for none).
std::string FolderOf(const std::string& path);

// Writes a new file through write(fd) beside target and renames it over target only when
// complete, as ExtractedFile does.
void WriteExtractedFile(const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write);

// Removes the ".kmzip-XXXXXX" files an interrupted extraction left in folder (those that no
// running extraction holds locked).
void RemoveLeftoverTempFiles(const std::string& folder);
// Whether a file name is that of an extraction's temporary file.
bool IsExtractionTempName(std::string_view name);

} // namespace km
