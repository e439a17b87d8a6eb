#pragma once

#include "zip/archive_stream.h"
#include "zip/records.h"

#include <string>

namespace km {

// The local header of an entry at the offset its central record gives; a cleared record
// (signature 0) when there is none. With a data descriptor (flag bit 3) the CRC-32 and sizes
// are those of the central record.
TLocalFile ReadLocalHeaderAt(const ArchiveStream& stream, const TCentralDirectoryFile& central);

// The entry's stored data (compressed size bytes after its local header). Refuses, naming the
// entry, a missing local header, data beyond the end of the archive and an uncompressed size
// its data cannot produce, before anything is allocated for it.
std::string ReadEntryData(const ArchiveStream& stream, const TCentralDirectoryFile& central);

} // namespace km
