#pragma once

#include "zip/archive_stream.h"
#include "zip/records.h"

#include <cstdint>
#include <string>

namespace km {

// The local header of an entry at the offset its central record gives; a cleared record
// (signature 0) when there is none. With a data descriptor (flag bit 3) the CRC-32 and sizes
// are those of the central record, and so are sizes the header defers to its ZIP64 field.
TLocalFile ReadLocalHeaderAt(const ArchiveStream& stream, const TCentralDirectoryFile& central);

// The size of the data descriptor that follows the entry's data when its flag bit 3 is set (0
// otherwise): 16 or 24 bytes with its signature, 12 or 20 without, told apart by the CRC-32 and
// sizes it repeats; when it repeats none, 24 for a local header with a ZIP64 field, else 16.
size_t DataDescriptorSizeAt(const ArchiveStream& stream, const TCentralDirectoryFile& central,
                            const TLocalFile& local);

// Where the entry's stored data (compressed size bytes after its local header) begins. Refuses,
// naming the entry, a missing local header, data beyond the end of the archive and an
// uncompressed size its data cannot produce, before anything is allocated for it.
uint64_t EntryDataOffset(const ArchiveStream& stream, const TCentralDirectoryFile& central,
                         const std::string& name);

} // namespace km
