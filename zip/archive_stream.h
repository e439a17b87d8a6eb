#pragma once

#include "files/file_descriptor.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

namespace km {

// The open archive file: positioned reads and writes, size changes. Other programs may go on
// reading and writing the file while it is open. Errors name the file.
class ArchiveStream {
public:
    // Without readOnly the file is opened for writing when this account may write it, else for
    // reading only (ReadOnly() tells).
    ArchiveStream(const std::string& fileName, bool readOnly);
    ~ArchiveStream() = default;
    ArchiveStream(const ArchiveStream&) = delete;
    ArchiveStream& operator=(const ArchiveStream&) = delete;

    uint64_t Size() const;
    // What fstat says of the file.
    void Stat(struct stat& info) const;
    // Reads up to length bytes at offset; fewer only at the end of the file.
    std::string ReadAt(uint64_t offset, size_t length) const;
    // Reads exactly length bytes at offset into out, or throws a read error.
    void ReadExactAt(uint64_t offset, size_t length, char* out) const;
    void WriteAt(uint64_t offset, std::string_view data);
    void WriteAt(uint64_t offset, std::vector<iovec> parts);
    void Resize(uint64_t size);
    bool ReadOnly() const { return readOnly_; }
    // Flushes the file's data to the disk.
    void Sync();
    // Takes over the descriptor of the file that now stands at the archive's name.
    void Replace(FileDescriptor fd);

private:
    std::string fileName_;
    FileDescriptor fd_;
    bool readOnly_ = false;
};

} // namespace km
