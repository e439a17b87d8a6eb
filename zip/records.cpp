#include "zip/records.h"

#include <cassert>

namespace km {

namespace {

// Reads little-endian fields in order from a range whose size the caller checked.
class FieldReader {
public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
    uint16_t U16() {
        uint16_t value = static_cast<uint8_t>(bytes_[pos_]) |
                         static_cast<uint16_t>(static_cast<uint8_t>(bytes_[pos_ + 1]) << 8);
        pos_ += 2;
        return value;
    }
    uint32_t U32() {
        uint32_t value = ReadUInt32(bytes_.data() + pos_);
        pos_ += 4;
        return value;
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

void Put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

} // namespace

uint32_t ReadUInt32(const void* bytes) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

TZipEndRecord ParseEndRecord(std::string_view bytes) {
    assert(bytes.size() >= kEndRecordSize);
    FieldReader in(bytes);
    TZipEndRecord r;
    r.Signature = in.U32();
    r.DiskNumber = in.U16();
    r.CentralDirectoryDisk = in.U16();
    r.EntriesOnDisk = in.U16();
    r.TotalEntries = in.U16();
    r.CentralDirectorySize = in.U32();
    r.CentralDirectoryOffset = in.U32();
    r.CommentLength = in.U16();
    return r;
}

TCentralDirectoryFile ParseCentralFixed(std::string_view bytes) {
    assert(bytes.size() >= kCentralFixedSize);
    FieldReader in(bytes);
    TCentralDirectoryFile r;
    r.Signature = in.U32();
    r.VersionMadeBy = in.U16();
    r.VersionNeeded = in.U16();
    r.Flag = in.U16();
    r.Method = in.U16();
    r.DateTime = in.U32();
    r.Crc32 = in.U32();
    r.CompressedSize = in.U32();
    r.UncompressedSize = in.U32();
    r.FileNameLength = in.U16();
    r.ExtraFieldLength = in.U16();
    r.FileCommentLength = in.U16();
    r.DiskNumberStart = in.U16();
    r.InternalAttributes = in.U16();
    r.ExternalAttributes = in.U32();
    r.LocalHeaderOffset = in.U32();
    return r;
}

TLocalFile ParseLocalFixed(std::string_view bytes) {
    assert(bytes.size() >= kLocalFixedSize);
    FieldReader in(bytes);
    TLocalFile r;
    r.Signature = in.U32();
    r.VersionNeeded = in.U16();
    r.Flag = in.U16();
    r.Method = in.U16();
    r.DateTime = in.U32();
    r.Crc32 = in.U32();
    r.CompressedSize = in.U32();
    r.UncompressedSize = in.U32();
    r.FileNameLength = in.U16();
    r.ExtraFieldLength = in.U16();
    return r;
}

void AppendEndRecord(std::string& out, const TZipEndRecord& r) {
    Put32(out, r.Signature);
    Put16(out, r.DiskNumber);
    Put16(out, r.CentralDirectoryDisk);
    Put16(out, r.EntriesOnDisk);
    Put16(out, r.TotalEntries);
    Put32(out, r.CentralDirectorySize);
    Put32(out, r.CentralDirectoryOffset);
    Put16(out, r.CommentLength);
}

void AppendCentralRecord(std::string& out, const TCentralDirectoryFile& r) {
    Put32(out, r.Signature);
    Put16(out, r.VersionMadeBy);
    Put16(out, r.VersionNeeded);
    Put16(out, r.Flag);
    Put16(out, r.Method);
    Put32(out, r.DateTime);
    Put32(out, r.Crc32);
    Put32(out, r.CompressedSize);
    Put32(out, r.UncompressedSize);
    Put16(out, r.FileNameLength);
    Put16(out, r.ExtraFieldLength);
    Put16(out, r.FileCommentLength);
    Put16(out, r.DiskNumberStart);
    Put16(out, r.InternalAttributes);
    Put32(out, r.ExternalAttributes);
    Put32(out, r.LocalHeaderOffset);
    out += r.FileName;
    out += r.ExtraField;
    out += r.FileComment;
}

void AppendLocalHeader(std::string& out, const TLocalFile& r) {
    Put32(out, r.Signature);
    Put16(out, r.VersionNeeded);
    Put16(out, r.Flag);
    Put16(out, r.Method);
    Put32(out, r.DateTime);
    Put32(out, r.Crc32);
    Put32(out, r.CompressedSize);
    Put32(out, r.UncompressedSize);
    Put16(out, r.FileNameLength);
    Put16(out, r.ExtraFieldLength);
    out += r.FileName;
    out += r.ExtraField;
}

} // namespace km
