/*
 * Wraps one open descriptor of the archive file and turns each positioned read, write, size query,
 * truncation and flush into a call that throws an error naming the file. ReadAt suits callers for
 * whom a short result means the end of the file; ReadExactAt suits callers for whom it does not.
 * Replace swaps the descriptor inside the same object, so holders of the object keep working after
 * the file at the name is substituted.
 */
#include "zip/archive_stream.h"

#include "files/regular_file.h"
#include "files/whole_io.h"
#include "zip/zip_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace km {

ArchiveStream::ArchiveStream(const std::string& fileName, bool readOnly)
    : fileName_(fileName), readOnly_(readOnly) {
    // The archive may be named through a link; a FIFO or a folder there is refused at once.
    struct stat info {};
    fd_.Reset(OpenRegular(fileName, readOnly ? O_RDONLY : O_RDWR, LastLink::Followed, info));
    // When writing is refused for lack of permission or a read-only file system, the file is
    // opened again for reading only and readOnly_ records it, so callers learn this from
    // ReadOnly() rather than from an error.
    if (!fd_.Valid() && !readOnly && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        readOnly_ = true;
        fd_.Reset(OpenRegular(fileName, O_RDONLY, LastLink::Followed, info));
    }
    if (!fd_.Valid()) {
        throw OpenFileError(fileName, errno);
    }
}

uint64_t ArchiveStream::Size() const {
    struct stat info {};
    if (::fstat(fd_.Get(), &info) != 0) {
        throw ReadError(fileName_, errno);
    }
    return static_cast<uint64_t>(info.st_size);
}

void ArchiveStream::Stat(struct stat& info) const {
    if (::fstat(fd_.Get(), &info) != 0) {
        throw ReadError(fileName_, errno);
    }
}

std::string ArchiveStream::ReadAt(uint64_t offset, size_t length) const {
    std::string result(length, '\0');
    const ssize_t done = ReadFullAt(fd_.Get(), result.data(), length, static_cast<off_t>(offset));
    if (done < 0) {
        throw ReadError(fileName_, errno);
    }
    // The string was filled to length, and cutting it to the count read lets a shorter result show
    // that the file ended.
    result.resize(size_t(done));
    return result;
}

void ArchiveStream::ReadExactAt(uint64_t offset, size_t length, char* out) const {
    const ssize_t done = ReadFullAt(fd_.Get(), out, length, static_cast<off_t>(offset));
    // A short count is thrown with code 0, since errno holds nothing for a read that only ended
    // early.
    if (done < 0 || size_t(done) < length) {
        throw ReadError(fileName_, done < 0 ? errno : 0);
    }
}

void ArchiveStream::WriteAt(uint64_t offset, std::string_view data) {
    WriteAt(offset, {iovec{const_cast<char*>(data.data()), data.size()}});
}

void ArchiveStream::WriteAt(uint64_t offset, std::vector<iovec> parts) {
    if (const int error = WriteAllAt(fd_.Get(), std::move(parts), static_cast<off_t>(offset))) {
        throw WriteError(fileName_, error);
    }
}

void ArchiveStream::Sync() {
    if (const int error = fd_.Sync()) {
        throw WriteError(fileName_, error);
    }
}

void ArchiveStream::Replace(FileDescriptor fd) {
    fd_ = std::move(fd);
}

void ArchiveStream::Resize(uint64_t size) {
    if (::ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0) {
        throw WriteError(fileName_, errno);
    }
}

} // namespace km
