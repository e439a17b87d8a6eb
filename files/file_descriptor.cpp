/*
 * Closes, flushes and swaps the owned descriptor; only a non-negative value is ever closed, so -1
 * means none is held.
 */
#include "files/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace km {

void FileDescriptor::Reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int FileDescriptor::Sync() const noexcept {
    return ::fsync(fd_) == 0 ? 0 : errno;
}

int FileDescriptor::Close() noexcept {
    if (fd_ < 0) {
        return 0;
    }
    // Release clears the held value before close runs, so a failed close is never tried again by
    // Reset or the destructor.
    return ::close(Release()) == 0 ? 0 : errno;
}

} // namespace km
