#pragma once

#include <utility>

namespace km {

// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds fd.
    void Reset(int fd = -1) noexcept;
    // Closes the descriptor: 0 or the errno of close, which on a network file system may be
    // the first report of a failed write.
    int Close() noexcept;
    // Flushes the file's bytes and status to the disk: 0 or the errno.
    int Sync() const noexcept;

private:
    int fd_ = -1;
};

} // namespace km
