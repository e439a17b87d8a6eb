#pragma once

#include "zip/archive_directory.h"
#include "zip/archive_stream.h"
#include "zip/zip_error.h"

#include <functional>
#include <memory>
#include <string>

namespace km {

// What the reader and the writers of one TArchive share: the open file and its directory.
struct ArchiveState {
    explicit ArchiveState(TArchiveEntries& entries) : Directory(entries) {}

    // Null while no archive is open. A handler may close or reopen the archive while an
    // operation runs; the operation holds the stream it began with and compares.
    std::shared_ptr<ArchiveStream> Stream;
    ArchiveDirectory Directory;
    std::string FileName;

    bool StillOpen(const std::shared_ptr<ArchiveStream>& held) const {
        return held && Stream == held;
    }
    // Throws when a handler closed or reopened the archive since held was taken.
    void CheckStillOpen(const std::shared_ptr<ArchiveStream>& held) const {
        if (!StillOpen(held)) {
            throw ZipError("The archive was closed while it was being worked on");
        }
    }
};

// Progress of one step of a long operation: current of total, raised on the calling thread.
using StepProgress = std::function<void(int32_t current, int32_t total)>;

} // namespace km
