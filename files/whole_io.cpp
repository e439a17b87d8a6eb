/*
 * Wraps read, write, pread, pwritev and fdatasync in loops that retry after EINTR and resume after
 * partial transfers. The bounded readers build on ReadFull, and ReadFileBounded opens through
 * OpenRegular first.
 */
#include "files/whole_io.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace km {

int WriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, next, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        next += n;
        size -= size_t(n);
    }
    return 0;
}

int WriteAllAt(int fd, std::vector<iovec> parts, off_t offset) {
    size_t first = 0;
    while (first < parts.size()) {
        // At most IOV_MAX parts go to one call; parts is a copy, so trimming it below leaves the
        // caller's vector alone.
        const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd, parts.data() + first, count, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        offset += n;
        auto left = static_cast<size_t>(n);
        // Skips the parts written whole and trims the first partly written one: for lengths 4, 4,
        // 4 and n = 6, the first part is dropped and the second starts 2 bytes in with length 2.
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 0;
}

int FlushData(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

namespace {

// Reads until size bytes, the end or an error; readSome(buffer, count, done) is one read or
// pread after done bytes.
template <typename ReadSome> ssize_t ReadUntilFull(void* data, size_t size, ReadSome readSome) {
    char* next = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        // done is passed so that a positional reader can continue where the previous read stopped.
        const ssize_t n = readSome(next + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An error after some bytes still returns -1, and the bytes read so far are not
            // reported.
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

} // namespace

ssize_t ReadFull(int fd, void* data, size_t size) {
    return ReadUntilFull(data, size,
                         [fd](char* to, size_t count, size_t) { return ::read(fd, to, count); });
}

ssize_t ReadFullAt(int fd, void* data, size_t size, off_t offset) {
    return ReadUntilFull(data, size, [fd, offset](char* to, size_t count, size_t done) {
        return ::pread(fd, to, count, offset + off_t(done));
    });
}

int ReadAllBounded(int fd, std::string& bytes, size_t limit) {
    constexpr size_t kBlock = 64 * 1024;
    bytes.clear();
    for (;;) {
        // One byte past the limit tells a file of exactly limit bytes from a longer one.
        const size_t want = std::min(kBlock, limit + 1 - bytes.size());
        const size_t old = bytes.size();
        // The string grows before reading to give ReadFull room, and is trimmed afterwards to the
        // count actually read.
        bytes.resize(old + want);
        const ssize_t n = ReadFull(fd, bytes.data() + old, want);
        if (n < 0) {
            const int error = errno;
            bytes.clear();
            return error;
        }
        bytes.resize(old + size_t(n));
        if (bytes.size() > limit) {
            bytes.clear();
            return EFBIG;
        }
        // A read shorter than asked means the end of the file.
        if (size_t(n) < want) {
            return 0;
        }
    }
}

int ReadFileBounded(const std::string& path, std::string& bytes, size_t limit) {
    const FileDescriptor fd(OpenRegular(path, O_RDONLY));
    if (!fd.Valid()) {
        return errno;
    }
    return ReadAllBounded(fd.Get(), bytes, limit);
}

} // namespace km
