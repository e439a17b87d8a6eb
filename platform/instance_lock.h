#pragma once

#include "files/file_descriptor.h"

#include <QString>

#include <memory>

namespace km {

// An exclusive lock that marks a running program. The kernel drops it when the process
// dies, so a crashed holder never blocks the next start.
class InstanceLock {
public:
    // The lock, or nullptr when another process holds it. Throws km::Error when the lock file
    // cannot be made at all.
    static std::unique_ptr<InstanceLock> TryAcquire(const QString& name);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

} // namespace km
