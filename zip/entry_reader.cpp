#include "zip/entry_reader.h"

#include "zip/zip_error.h"

#include <algorithm>

namespace km {

namespace {

// Deflate cannot expand one input byte to more than 1032 output bytes (258 per 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

// Reads a local header from bytes that start at it; more is read from the file only when the
// header's strings reach past them. A cleared record when there is no local header.
TLocalFile ParseLocalHeader(const ArchiveStream& stream, uint64_t offset,
                            const std::string& bytes) {
    if (bytes.size() < kLocalFixedSize || ReadUInt32(bytes.data()) != kLocalFileSignature) {
        return TLocalFile{};
    }
    TLocalFile local = ParseLocalFixed(bytes);
    const size_t stringsLength = size_t{local.FileNameLength} + local.ExtraFieldLength;
    std::string strings = bytes.size() >= kLocalFixedSize + stringsLength
                              ? bytes.substr(kLocalFixedSize, stringsLength)
                              : stream.ReadAt(offset + kLocalFixedSize, stringsLength);
    if (strings.size() < stringsLength) {
        return TLocalFile{};
    }
    local.FileName = strings.substr(0, local.FileNameLength);
    local.ExtraField = strings.substr(local.FileNameLength);
    return local;
}

// A header written anew must state the values the data is checked against: those of the
// central record, also for sizes the header defers to its ZIP64 field (which peers read there).
void TakeSizesFromCentral(TLocalFile& local, const TCentralDirectoryFile& central) {
    if (local.Flag & 8) {
        local.Crc32 = central.Crc32;
    }
    if ((local.Flag & 8) || local.CompressedSize == kZip64Escape ||
        local.UncompressedSize == kZip64Escape) {
        local.CompressedSize = central.CompressedSize;
        local.UncompressedSize = central.UncompressedSize;
    }
}

} // namespace

TLocalFile ReadLocalHeaderAt(const ArchiveStream& stream, const TCentralDirectoryFile& central) {
    // The local strings usually have the central lengths, so one read takes the whole header.
    const uint64_t offset = central.LocalHeaderOffset;
    TLocalFile local = ParseLocalHeader(
        stream, offset,
        stream.ReadAt(offset, kLocalFixedSize + central.FileNameLength + central.ExtraFieldLength));
    TakeSizesFromCentral(local, central);
    return local;
}

size_t DataDescriptorSizeAt(const ArchiveStream& stream, const TCentralDirectoryFile& central,
                            const TLocalFile& local) {
    if ((central.Flag & 8) == 0) {
        return 0;
    }
    const uint64_t dataEnd = central.LocalHeaderOffset + kLocalFixedSize + local.FileName.size() +
                             local.ExtraField.size() + central.CompressedSize;
    const std::string bytes = stream.ReadAt(dataEnd, kZip64DataDescriptorSize);
    auto repeats = [&](size_t at, bool wide) {
        const size_t sizes = wide ? 16 : 8;
        if (bytes.size() < at + 4 + sizes || ReadUInt32(bytes.data() + at) != central.Crc32) {
            return false;
        }
        const char* p = bytes.data() + at + 4;
        const uint64_t compressed =
            wide ? ReadUInt32(p) | uint64_t{ReadUInt32(p + 4)} << 32 : ReadUInt32(p);
        const uint64_t uncompressed =
            wide ? ReadUInt32(p + 8) | uint64_t{ReadUInt32(p + 12)} << 32 : ReadUInt32(p + 4);
        return compressed == central.CompressedSize && uncompressed == central.UncompressedSize;
    };
    const bool signature =
        bytes.size() >= 4 && ReadUInt32(bytes.data()) == kDataDescriptorSignature;
    if (signature && repeats(4, true)) {
        return kZip64DataDescriptorSize;
    }
    if (signature && repeats(4, false)) {
        return kDataDescriptorSize;
    }
    if (repeats(0, true)) {
        return kZip64DataDescriptorSize - 4;
    }
    if (repeats(0, false)) {
        return kDataDescriptorSize - 4;
    }
    return FindExtraBlock(local.ExtraField, kZip64ExtraId).empty() ? kDataDescriptorSize
                                                                   : kZip64DataDescriptorSize;
}

namespace {

// Checks the local header found in bytes (read at the entry's offset) and the entry's sizes;
// returns the length of the local header with its strings.
uint64_t CheckedHeaderLength(const ArchiveStream& stream, const TCentralDirectoryFile& central,
                             const std::string& name, const std::string& bytes) {
    const uint64_t offset = central.LocalHeaderOffset;
    const uint64_t compressed = central.CompressedSize;
    const uint64_t available = stream.Size();
    const TLocalFile local = ParseLocalHeader(stream, offset, bytes);
    if (local.Signature != kLocalFileSignature) {
        throw DamagedEntryError(name, "local header not found");
    }
    const uint64_t header = kLocalFixedSize + local.FileNameLength + local.ExtraFieldLength;
    const bool compressedFits =
        compressed <= available && offset + header <= available - compressed;
    const uint64_t expandable = central.Method == 8 && compressed < UINT64_MAX / kMaxDeflateRatio
                                    ? compressed * kMaxDeflateRatio + 1024
                                    : compressed;
    if (!compressedFits || central.UncompressedSize > expandable) {
        throw DamagedEntryError(name, "data ends before its size");
    }
    return header;
}

uint64_t GuessedHeaderLength(const TCentralDirectoryFile& central) {
    return kLocalFixedSize + central.FileNameLength + central.ExtraFieldLength;
}

} // namespace

uint64_t EntryDataOffset(const ArchiveStream& stream, const TCentralDirectoryFile& central,
                         const std::string& name) {
    const uint64_t offset = central.LocalHeaderOffset;
    if (offset >= stream.Size()) {
        throw DamagedEntryError(name, "local header not found");
    }
    const std::string bytes = stream.ReadAt(offset, GuessedHeaderLength(central));
    return offset + CheckedHeaderLength(stream, central, name, bytes);
}

} // namespace km
