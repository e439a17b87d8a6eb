/*
 * Converts ZIP records between their little-endian byte form and the structs of records.h. Parsing
 * fills only the fixed fields. ApplyZip64Extra and ApplyZip64EndRecord then replace escaped values
 * with the 64-bit ones from a ZIP64 extra block or end record. Writing goes the other way: values
 * too large for their field are written as escapes and carried in a freshly built ZIP64 block. Any
 * ZIP64 block the record held is stripped first, so a written record never holds two.
 */
#include "zip/records.h"

#include "zip/zip_error.h"

#include <algorithm>
#include <cassert>

namespace km {

namespace {

// Reads little-endian fields in order from a range whose size the caller checked.
class FieldReader {
public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
    // There is no bounds check. Callers guarantee the bytes, through the asserts in the Parse
    // functions and the Left() tests in Zip64Values.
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
    uint64_t U64() {
        // The low word is read in its own statement so the two reads keep their order. Bytes 01 00
        // 00 00 02 00 00 00 give 0x0000000200000001.
        uint64_t low = U32();
        return low | (uint64_t{U32()} << 32);
    }
    size_t Left() const { return bytes_.size() - pos_; }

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

void Put64(std::string& out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

uint16_t Get16(std::string_view bytes, size_t pos) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[pos]) |
                                 (static_cast<uint8_t>(bytes[pos + 1]) << 8));
}

// A 32-bit field: the value, or the escape when it needs 64 bits.
uint32_t Narrow(uint64_t value) {
    // The escape value itself is also written as the escape, because readers treat it as deferred.
    // For example, 0x100000000 and 0xFFFFFFFF both become 0xFFFFFFFF, while 0xFFFFFFFE stays as it
    // is.
    return value >= kZip64Escape ? kZip64Escape : static_cast<uint32_t>(value);
}

// The extra field without its ZIP64 block.
std::string WithoutZip64(std::string_view extra) {
    std::string kept;
    size_t pos = 0;
    // Blocks are a 2-byte id, a 2-byte length and the data. A block whose length runs past the end
    // is clipped to the end, and a tail shorter than 4 bytes is kept unchanged.
    while (pos + 4 <= extra.size()) {
        const size_t length = Get16(extra, pos + 2);
        const size_t end = std::min(extra.size(), pos + 4 + length);
        if (Get16(extra, pos) != kZip64ExtraId) {
            kept.append(extra.substr(pos, end - pos));
        }
        pos = end;
    }
    kept.append(extra.substr(std::min(pos, extra.size())));
    return kept;
}

// Reads the deferred values in their fixed order from the ZIP64 block.
class Zip64Values {
public:
    // A missing block gives an empty reader, so the first deferred value throws.
    explicit Zip64Values(std::string_view extra) : in_(FindExtraBlock(extra, kZip64ExtraId)) {}
    // A value is consumed only when deferred, so a block holding just the compressed size supplies
    // it even though the uncompressed size comes first in the order.
    void Take(uint64_t& value, bool deferred) {
        if (!deferred) {
            return;
        }
        if (in_.Left() < 8) {
            throw ZipError("ZIP64 extra field missing or too short");
        }
        value = in_.U64();
    }
    void Take(uint32_t& value, bool deferred) {
        if (!deferred) {
            return;
        }
        if (in_.Left() < 4) {
            throw ZipError("ZIP64 extra field missing or too short");
        }
        value = in_.U32();
    }

private:
    FieldReader in_;
};

} // namespace

std::string_view FindExtraBlock(std::string_view extra, uint16_t id) {
    size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const size_t length = Get16(extra, pos + 2);
        // A block whose declared length runs past the end stops the search, so a truncated block
        // is never returned.
        if (pos + 4 + length > extra.size()) {
            break;
        }
        if (Get16(extra, pos) == id) {
            return extra.substr(pos + 4, length);
        }
        pos += 4 + length;
    }
    return {};
}

void ApplyZip64Extra(TCentralDirectoryFile& r) {
    Zip64Values values(r.ExtraField);
    // The calls follow the format's order: uncompressed size, compressed size, offset, then a
    // 4-byte disk number deferred on 0xFFFF.
    values.Take(r.UncompressedSize, r.UncompressedSize == kZip64Escape);
    values.Take(r.CompressedSize, r.CompressedSize == kZip64Escape);
    values.Take(r.LocalHeaderOffset, r.LocalHeaderOffset == kZip64Escape);
    values.Take(r.DiskNumberStart, r.DiskNumberStart == kZip64CountEscape);
}

void ApplyZip64Extra(TLocalFile& r) {
    Zip64Values values(r.ExtraField);
    values.Take(r.UncompressedSize, r.UncompressedSize == kZip64Escape);
    values.Take(r.CompressedSize, r.CompressedSize == kZip64Escape);
}

bool ApplyZip64EndRecord(TZipEndRecord& r, std::string_view bytes) {
    // The 56 bytes cover the fixed part, and any data beyond it is ignored.
    if (bytes.size() < kZip64EndRecordSize ||
        ReadUInt32(bytes.data()) != kZip64EndRecordSignature) {
        return false;
    }
    FieldReader in(bytes.substr(4));
    // Skipped fields are still read to advance the reader to the counts.
    in.U64(); // size of the record
    in.U16(); // version made by
    in.U16(); // version needed
    r.DiskNumber = in.U32();
    r.CentralDirectoryDisk = in.U32();
    r.EntriesOnDisk = in.U64();
    r.TotalEntries = in.U64();
    r.CentralDirectorySize = in.U64();
    r.CentralDirectoryOffset = in.U64();
    return true;
}

bool NeedsZip64(const TZipEndRecord& r) {
    // Equality counts as well, because a count of exactly 0xFFFF or a size of 0xFFFFFFFF would
    // read back as an escape.
    return r.EntriesOnDisk >= kZip64CountEscape || r.TotalEntries >= kZip64CountEscape ||
           r.CentralDirectorySize >= kZip64Escape || r.CentralDirectoryOffset >= kZip64Escape;
}

uint32_t ReadUInt32(const void* bytes) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    // b[3] is widened to 32 bits before the shift, so its top bit does not land in an int's sign
    // bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

TZipEndRecord ParseEndRecord(std::string_view bytes) {
    // The caller must pass at least 22 bytes, and the assert checks this only in debug builds.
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

void AppendZip64EndRecords(std::string& out, const TZipEndRecord& r, uint64_t position) {
    if (NeedsZip64(r)) {
        Put32(out, kZip64EndRecordSignature);
        // The size excludes the 12 bytes of signature and size field, so it is 44.
        Put64(out, kZip64EndRecordSize - 12);
        Put16(out, (3 << 8) | kVersionZip64);
        Put16(out, kVersionZip64);
        Put32(out, r.DiskNumber);
        Put32(out, r.CentralDirectoryDisk);
        Put64(out, r.EntriesOnDisk);
        Put64(out, r.TotalEntries);
        Put64(out, r.CentralDirectorySize);
        Put64(out, r.CentralDirectoryOffset);
        Put32(out, kZip64LocatorSignature);
        Put32(out, r.CentralDirectoryDisk);
        // The locator points at position, where this ZIP64 end record starts. The final 1 is the
        // total disk count.
        Put64(out, position);
        Put32(out, 1);
    }
}

void AppendEndRecord(std::string& out, const TZipEndRecord& r) {
    // Counts are escaped on the same condition NeedsZip64 uses, so an escape here always comes
    // with a ZIP64 end record written before it.
    auto count = [](uint64_t value) {
        return value >= kZip64CountEscape ? kZip64CountEscape : static_cast<uint16_t>(value);
    };
    Put32(out, kEndRecordSignature);
    Put16(out, static_cast<uint16_t>(r.DiskNumber));
    Put16(out, static_cast<uint16_t>(r.CentralDirectoryDisk));
    Put16(out, count(r.EntriesOnDisk));
    Put16(out, count(r.TotalEntries));
    Put32(out, Narrow(r.CentralDirectorySize));
    Put32(out, Narrow(r.CentralDirectoryOffset));
    Put16(out, r.CommentLength);
}

void AppendCentralRecord(std::string& out, const TCentralDirectoryFile& r) {
    // The old ZIP64 block is dropped and a new one is built from the current values, so stale
    // sizes or offsets from the source archive never survive.
    std::string extra = WithoutZip64(r.ExtraField);
    std::string values;
    // Only values at or above the escape go in, which are exactly the fields Narrow escapes below.
    // Example: a 6 GiB uncompressed and 5 GiB compressed entry gives 16 bytes of values and a
    // 20-byte block.
    if (r.UncompressedSize >= kZip64Escape) {
        Put64(values, r.UncompressedSize);
    }
    if (r.CompressedSize >= kZip64Escape) {
        Put64(values, r.CompressedSize);
    }
    if (r.LocalHeaderOffset >= kZip64Escape) {
        Put64(values, r.LocalHeaderOffset);
    }
    uint16_t versionNeeded = r.VersionNeeded;
    if (!values.empty()) {
        std::string block;
        Put16(block, kZip64ExtraId);
        Put16(block, static_cast<uint16_t>(values.size()));
        extra = block + values + extra;
        versionNeeded = std::max(versionNeeded, kVersionZip64);
    }
    Put32(out, r.Signature);
    Put16(out, r.VersionMadeBy);
    Put16(out, versionNeeded);
    Put16(out, r.Flag);
    Put16(out, r.Method);
    Put32(out, r.DateTime);
    Put32(out, r.Crc32);
    Put32(out, Narrow(r.CompressedSize));
    Put32(out, Narrow(r.UncompressedSize));
    Put16(out, static_cast<uint16_t>(r.FileName.size()));
    Put16(out, static_cast<uint16_t>(extra.size()));
    Put16(out, static_cast<uint16_t>(r.FileComment.size()));
    // The value is clamped below 0xFFFF because the disk number is never put in the ZIP64 block,
    // so an escape would defer to a value that is missing.
    Put16(out, static_cast<uint16_t>(std::min<uint32_t>(r.DiskNumberStart, 0xFFFE)));
    Put16(out, r.InternalAttributes);
    Put32(out, r.ExternalAttributes);
    Put32(out, Narrow(r.LocalHeaderOffset));
    out += r.FileName;
    out += extra;
    out += r.FileComment;
}

void AppendLocalHeader(std::string& out, const TLocalFile& r, bool zip64) {
    // Sizes that do not fit force the ZIP64 form even when the caller did not ask for it.
    zip64 = zip64 || r.CompressedSize >= kZip64Escape || r.UncompressedSize >= kZip64Escape;
    std::string extra = WithoutZip64(r.ExtraField);
    if (zip64) {
        std::string block;
        Put16(block, kZip64ExtraId);
        // The block always holds both sizes, uncompressed first, so its 20 bytes do not depend on
        // the values.
        Put16(block, 16);
        Put64(block, r.UncompressedSize);
        Put64(block, r.CompressedSize);
        extra = block + extra;
    }
    Put32(out, r.Signature);
    Put16(out, zip64 ? std::max(r.VersionNeeded, kVersionZip64) : r.VersionNeeded);
    Put16(out, r.Flag);
    Put16(out, r.Method);
    Put32(out, r.DateTime);
    Put32(out, r.Crc32);
    // With zip64 both fixed fields are escapes, because the block always carries both sizes.
    Put32(out, zip64 ? kZip64Escape : static_cast<uint32_t>(r.CompressedSize));
    Put32(out, zip64 ? kZip64Escape : static_cast<uint32_t>(r.UncompressedSize));
    Put16(out, static_cast<uint16_t>(r.FileName.size()));
    Put16(out, static_cast<uint16_t>(extra.size()));
    out += r.FileName;
    out += extra;
}

// The extra field, the comment and the internal attributes stay empty or zero. AppendCentralRecord
// computes the lengths from the strings it writes.
TCentralDirectoryFile CentralRecordOf(const TLocalFile& local, uint16_t versionMadeBy,
                                      uint32_t externalAttributes, uint64_t localHeaderOffset) {
    TCentralDirectoryFile central;
    central.Signature = kCentralFileSignature;
    central.VersionMadeBy = versionMadeBy;
    central.VersionNeeded = local.VersionNeeded;
    central.Flag = local.Flag;
    central.Method = local.Method;
    central.DateTime = local.DateTime;
    central.Crc32 = local.Crc32;
    central.CompressedSize = local.CompressedSize;
    central.UncompressedSize = local.UncompressedSize;
    central.FileNameLength = local.FileNameLength;
    central.ExternalAttributes = externalAttributes;
    central.LocalHeaderOffset = localHeaderOffset;
    central.FileName = local.FileName;
    return central;
}

} // namespace km
