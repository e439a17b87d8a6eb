#include "zip/entry_reader.h"

#include "zip/zip_error.h"

namespace km {

namespace {

// Deflate cannot expand one input byte to more than 1032 output bytes (258 per 2 bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

} // namespace

TLocalFile ReadLocalHeaderAt(const ArchiveStream& stream, const TCentralDirectoryFile& central) {
    const uint64_t offset = central.LocalHeaderOffset;
    const std::string fixed = stream.ReadAt(offset, kLocalFixedSize);
    if (fixed.size() < kLocalFixedSize || ReadUInt32(fixed.data()) != kLocalFileSignature) {
        return TLocalFile{};
    }
    TLocalFile local = ParseLocalFixed(fixed);
    const size_t stringsLength = size_t{local.FileNameLength} + local.ExtraFieldLength;
    const std::string strings = stream.ReadAt(offset + kLocalFixedSize, stringsLength);
    if (strings.size() < stringsLength) {
        return TLocalFile{};
    }
    local.FileName = strings.substr(0, local.FileNameLength);
    local.ExtraField = strings.substr(local.FileNameLength);
    if (local.Flag & 8) {
        local.Crc32 = central.Crc32;
        local.CompressedSize = central.CompressedSize;
        local.UncompressedSize = central.UncompressedSize;
    }
    return local;
}

std::string ReadEntryData(const ArchiveStream& stream, const TCentralDirectoryFile& central) {
    const TLocalFile local = ReadLocalHeaderAt(stream, central);
    if (local.Signature != kLocalFileSignature) {
        throw DamagedEntryError(central.FileName, "local header not found");
    }
    const uint64_t dataOffset = uint64_t{central.LocalHeaderOffset} + kLocalFixedSize +
                                local.FileNameLength + local.ExtraFieldLength;
    const uint64_t compressed = central.CompressedSize;
    if (dataOffset + compressed > stream.Size()) {
        throw DamagedEntryError(central.FileName, "data ends before its size");
    }
    const uint64_t expandable =
        central.Method == 8 ? compressed * kMaxDeflateRatio + 1024 : compressed;
    if (central.UncompressedSize > expandable) {
        throw DamagedEntryError(central.FileName, "data ends before its size");
    }
    std::string data(compressed, '\0');
    stream.ReadExactAt(dataOffset, data.size(), data.data());
    return data;
}

} // namespace km
