#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace km {

inline constexpr uint32_t kLocalFileSignature = 0x04034B50;
inline constexpr uint32_t kCentralFileSignature = 0x02014B50;
inline constexpr uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kCentralFixedSize = 46;
inline constexpr size_t kLocalFixedSize = 30;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074B50;
// Data descriptors with their signature; ZIP64 ones hold 8-byte sizes.
inline constexpr size_t kDataDescriptorSize = 16;
inline constexpr size_t kZip64DataDescriptorSize = 24;
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr size_t kZip64EndRecordSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kUnicodePathExtraId = 0x7075;
// A 32-bit size or offset field holding this value is found in the ZIP64 extra field.
inline constexpr uint32_t kZip64Escape = 0xFFFFFFFF;
inline constexpr uint16_t kZip64CountEscape = 0xFFFF;
inline constexpr uint16_t kVersionZip64 = 45;

// End of central directory record. Counts, size and offset hold the values of the ZIP64 end
// record where the 22-byte record defers to it.
struct TZipEndRecord {
    uint32_t Signature = 0;
    uint32_t DiskNumber = 0;
    uint32_t CentralDirectoryDisk = 0;
    uint64_t EntriesOnDisk = 0;
    uint64_t TotalEntries = 0;
    uint64_t CentralDirectorySize = 0;
    uint64_t CentralDirectoryOffset = 0;
    uint16_t CommentLength = 0;
};

// Central directory file header: 46 fixed bytes, then name, extra field and comment. Sizes,
// offset and disk hold the values of the ZIP64 extra field where the fixed fields defer to it.
struct TCentralDirectoryFile {
    uint32_t Signature = 0;
    uint16_t VersionMadeBy = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flag = 0;
    uint16_t Method = 0;
    uint32_t DateTime = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    uint16_t FileCommentLength = 0;
    uint32_t DiskNumberStart = 0;
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint64_t LocalHeaderOffset = 0;
    std::string FileName;
    std::string ExtraField;
    std::string FileComment;
};

// Local file header: 30 fixed bytes, then name and extra field; the data follows in the file.
struct TLocalFile {
    uint32_t Signature = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flag = 0;
    uint16_t Method = 0;
    uint32_t DateTime = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    std::string FileName;
    std::string ExtraField;
};

// Fixed parts from exactly sized byte ranges (22, 46 and 30 bytes); the strings stay empty.
TZipEndRecord ParseEndRecord(std::string_view bytes);
TCentralDirectoryFile ParseCentralFixed(std::string_view bytes);
TLocalFile ParseLocalFixed(std::string_view bytes);

// Reads the ZIP64 extra field of a record whose fixed fields defer to it; throws ZipError when
// a deferred value is missing from it.
void ApplyZip64Extra(TCentralDirectoryFile& record);
void ApplyZip64Extra(TLocalFile& record);
// Copies the ZIP64 end record (56 bytes or more) over the deferred values of record; false
// when the bytes are not a ZIP64 end record.
bool ApplyZip64EndRecord(TZipEndRecord& record, std::string_view bytes);
// The data of the first extra block with this id, or empty when there is none.
std::string_view FindExtraBlock(std::string_view extra, uint16_t id);

// Whether counts, size or offset need the ZIP64 end record.
bool NeedsZip64(const TZipEndRecord& record);
// The ZIP64 end record and its locator for a record that needs them (else nothing), to be
// written at position, right before the end record.
void AppendZip64EndRecords(std::string& out, const TZipEndRecord& record, uint64_t position);
// Whole records, strings included, appended to out. Values beyond 32 bits go into a ZIP64 extra
// field (replacing any the record held) or, for the end record, are written as the escape
// values that defer to the ZIP64 end record; the length fields follow the strings written.
void AppendEndRecord(std::string& out, const TZipEndRecord& record);
void AppendCentralRecord(std::string& out, const TCentralDirectoryFile& record);
// With zip64 the local header carries both sizes in a ZIP64 extra field whatever their values,
// so that a header written before its data is known keeps its length.
void AppendLocalHeader(std::string& out, const TLocalFile& record, bool zip64 = false);

// The central record that repeats a local header's fields (its extra field not included).
TCentralDirectoryFile CentralRecordOf(const TLocalFile& local, uint16_t versionMadeBy,
                                      uint32_t externalAttributes, uint64_t localHeaderOffset);

uint32_t ReadUInt32(const void* bytes);

} // namespace km
