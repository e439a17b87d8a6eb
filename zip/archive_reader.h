#pragma once

#include "zip/archive_directory.h"
#include "zip/archive_state.h"
#include "zip/archive_stream.h"

#include <cstdint>

namespace km {

// Reads an archive's directory into the directory model: the end record (its ZIP64 records and
// bytes in front of the archive included), the central directory, and each entry's local
// header; an archive without an end record is read from its local headers.
class ArchiveReader {
public:
    // onOpen is raised for each entry read; it may throw to stop the reading.
    ArchiveReader(const ArchiveStream& stream, ArchiveDirectory& directory, StepProgress onOpen)
        : stream_(stream), directory_(directory), onOpen_(std::move(onOpen)) {}

    // Whether the file is a ZIP archive. Throws, naming what cannot be read, when its
    // directory holds fewer entries than it claims or a ZIP64 value is missing.
    bool Load();

private:
    bool FindEndRecord();
    void ReadZip64EndRecord(uint64_t endPosition);
    void AdjustForLeadingBytes(uint64_t directoryEnd);
    // False when the directory lies beyond the end of the file.
    bool ReadCentralDirectory();
    void CheckLocalHeaders();
    bool ScanLocalHeaders();
    void ReadComment();

    const ArchiveStream& stream_;
    ArchiveDirectory& directory_;
    StepProgress onOpen_;
};

} // namespace km
