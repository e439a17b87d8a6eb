#include "zip/archive_stream.h"

#include "zip/zip_error.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

ArchiveStream::ArchiveStream(const std::string& fileName, bool readOnly)
    : fileName_(fileName), readOnly_(readOnly) {
    fd_ = ::open(fileName.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd_ < 0 && !readOnly && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        readOnly_ = true;
        fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
        throw OpenFileError(fileName, errno);
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd_);
        throw OpenFileError(fileName, EISDIR);
    }
}

ArchiveStream::~ArchiveStream() {
    ::close(fd_);
}

uint64_t ArchiveStream::Size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        throw ReadError(fileName_, errno);
    }
    return static_cast<uint64_t>(info.st_size);
}

void ArchiveStream::Stat(struct stat& info) const {
    if (::fstat(fd_, &info) != 0) {
        throw ReadError(fileName_, errno);
    }
}

std::string ArchiveStream::ReadAt(uint64_t offset, size_t length) const {
    std::string result(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            ::pread(fd_, result.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw ReadError(fileName_, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    result.resize(done);
    return result;
}

void ArchiveStream::ReadExactAt(uint64_t offset, size_t length, char* out) const {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw ReadError(fileName_, n < 0 ? errno : 0);
        }
        done += static_cast<size_t>(n);
    }
}

void ArchiveStream::WriteAt(uint64_t offset, std::string_view data) {
    WriteAt(offset, {iovec{const_cast<char*>(data.data()), data.size()}});
}

void ArchiveStream::WriteAt(uint64_t offset, std::vector<iovec> parts) {
    size_t first = 0;
    while (first < parts.size()) {
        int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
        ssize_t n = ::pwritev(fd_, parts.data() + first, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw WriteError(fileName_, errno);
        }
        offset += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

void ArchiveStream::Sync() {
    if (::fsync(fd_) != 0) {
        throw WriteError(fileName_, errno);
    }
}

void ArchiveStream::Replace(int fd) {
    ::close(fd_);
    fd_ = fd;
}

void ArchiveStream::Resize(uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        throw WriteError(fileName_, errno);
    }
}

} // namespace km
