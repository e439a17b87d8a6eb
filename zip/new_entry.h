#pragma once

#include "zip/dos_time.h"
#include "zip/records.h"

#include <cstdint>
#include <string>

namespace km {

// The data of a new entry as its records state it.
struct NewEntryData {
    uint16_t Method = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
};

// The records of a new entry whose local header is written at offset. The local record keeps
// the extra field its header is written with (with zip64 a ZIP64 field holding both sizes), so
// that its size is known. Attributes as TArchiveEntry::Attributes; the Unix mode is derived
// from the MS-DOS bits when the high half is 0.
struct NewEntryRecords {
    TCentralDirectoryFile Central;
    TLocalFile Local;
};
NewEntryRecords MakeEntryRecords(const std::string& entryName, uint32_t attributes,
                                 const NewEntryData& data, TDateTime date, uint64_t offset,
                                 bool zip64);

// The local header bytes of an entry whose records MakeEntryRecords made.
std::string LocalHeaderBytes(const TLocalFile& local, bool zip64 = false);

} // namespace km
