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

void TakeSizesFromCentral(TLocalFile& local, const TCentralDirectoryFile& central) {
    if (local.Flag & 8) {
        local.Crc32 = central.Crc32;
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

std::string ReadEntryData(const ArchiveStream& stream, const TCentralDirectoryFile& central) {
    const uint64_t offset = central.LocalHeaderOffset;
    const uint64_t compressed = central.CompressedSize;
    const uint64_t available = stream.Size();
    if (offset >= available) {
        throw DamagedEntryError(central.FileName, "local header not found");
    }
    // Header and data in one read when the local lengths match the central ones; never more
    // than the file holds, whatever the sizes claim.
    const uint64_t guessedHeader =
        kLocalFixedSize + central.FileNameLength + central.ExtraFieldLength;
    std::string bytes = stream.ReadAt(
        offset, static_cast<size_t>(std::min(guessedHeader + compressed, available - offset)));
    TLocalFile local = ParseLocalHeader(stream, offset, bytes);
    if (local.Signature != kLocalFileSignature) {
        throw DamagedEntryError(central.FileName, "local header not found");
    }
    const uint64_t header = kLocalFixedSize + local.FileNameLength + local.ExtraFieldLength;
    const uint64_t expandable =
        central.Method == 8 ? compressed * kMaxDeflateRatio + 1024 : compressed;
    if (offset + header + compressed > available || central.UncompressedSize > expandable) {
        throw DamagedEntryError(central.FileName, "data ends before its size");
    }
    if (header == guessedHeader) {
        bytes.erase(0, static_cast<size_t>(header));
        return bytes;
    }
    std::string data(static_cast<size_t>(compressed), '\0');
    stream.ReadExactAt(offset + header, data.size(), data.data());
    return data;
}

} // namespace km
