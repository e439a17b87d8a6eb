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
inline constexpr size_t kDataDescriptorSize = 16;

// End of central directory record, the 22 bytes as they stand in the file.
struct TZipEndRecord {
    uint32_t Signature = 0;
    uint16_t DiskNumber = 0;
    uint16_t CentralDirectoryDisk = 0;
    uint16_t EntriesOnDisk = 0;
    uint16_t TotalEntries = 0;
    uint32_t CentralDirectorySize = 0;
    uint32_t CentralDirectoryOffset = 0;
    uint16_t CommentLength = 0;
};

// Central directory file header: 46 fixed bytes, then name, extra field and comment.
struct TCentralDirectoryFile {
    uint32_t Signature = 0;
    uint16_t VersionMadeBy = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flag = 0;
    uint16_t Method = 0;
    uint32_t DateTime = 0;
    uint32_t Crc32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    uint16_t FileCommentLength = 0;
    uint16_t DiskNumberStart = 0;
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint32_t LocalHeaderOffset = 0;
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
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    std::string FileName;
    std::string ExtraField;
};

// Fixed parts from exactly sized byte ranges (22, 46 and 30 bytes); the strings stay empty.
TZipEndRecord ParseEndRecord(std::string_view bytes);
TCentralDirectoryFile ParseCentralFixed(std::string_view bytes);
TLocalFile ParseLocalFixed(std::string_view bytes);

// Whole records, strings included, appended to out.
void AppendEndRecord(std::string& out, const TZipEndRecord& record);
void AppendCentralRecord(std::string& out, const TCentralDirectoryFile& record);
void AppendLocalHeader(std::string& out, const TLocalFile& record);

uint32_t ReadUInt32(const void* bytes);

} // namespace km
