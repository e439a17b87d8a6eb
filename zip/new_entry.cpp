/*
 * Builds the local and central records of an entry about to be added. The local header is filled
 * from the caller's data and serialized once to learn its extra field, and the central record is
 * then derived from it with Unix made-by and mode bits.
 */
#include "zip/new_entry.h"

#include "zip/archive_entry.h"
#include "zip/entry_names.h"

namespace km {

namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion;

// Unix type and permission bits in the high half when the caller gave only MS-DOS bits.
uint32_t WithUnixMode(uint32_t attributes) {
    // A non-zero high half means the caller already supplied Unix type and mode bits, so they are
    // kept as given.
    if ((attributes >> 16) != 0) {
        return attributes;
    }
    uint32_t mode = (attributes & faDirectory)  ? 040755u
                    : (attributes & faReadOnly) ? 0100444u
                                                : 0100644u;
    return (attributes & 0xFFFF) | (mode << 16);
}

} // namespace

NewEntryRecords MakeEntryRecords(const std::string& entryName, uint32_t attributes,
                                 const NewEntryData& data, TDateTime date, uint64_t offset,
                                 bool zip64) {
    NewEntryRecords records;
    TLocalFile& local = records.Local;
    local.Signature = kLocalFileSignature;
    local.VersionNeeded = kVersion;
    local.Flag = NeedsUtf8Flag(entryName) && IsValidUtf8(entryName) ? kUtf8Flag : 0;
    local.Method = data.Method;
    local.DateTime = ToDosDateTime(date);
    local.Crc32 = data.Crc32;
    local.CompressedSize = data.CompressedSize;
    local.UncompressedSize = data.UncompressedSize;
    local.FileNameLength = static_cast<uint16_t>(entryName.size());
    local.FileName = entryName;
    const std::string header = LocalHeaderBytes(local, zip64);
    // The extra field is whatever the header holds past its 30 fixed bytes and the name. With
    // zip64 this is the 20-byte ZIP64 block, so the record's length stays known.
    local.ExtraField = header.substr(kLocalFixedSize + entryName.size());
    local.ExtraFieldLength = static_cast<uint16_t>(local.ExtraField.size());
    records.Central = CentralRecordOf(local, kMadeByUnix, WithUnixMode(attributes), offset);
    return records;
}

std::string LocalHeaderBytes(const TLocalFile& local, bool zip64) {
    std::string header;
    AppendLocalHeader(header, local, zip64);
    return header;
}

} // namespace km
