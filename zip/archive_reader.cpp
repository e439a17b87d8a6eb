#include "zip/archive_reader.h"

#include "zip/entry_names.h"
#include "zip/entry_reader.h"

#include <algorithm>

namespace km {

namespace {

// Reads a file front to back through a buffer, for the central directory.
class SequentialReader {
public:
    SequentialReader(const ArchiveStream& stream, uint64_t offset)
        : stream_(stream), offset_(offset) {}
    // Exactly length bytes, or throws when the file ends first.
    std::string Read(size_t length) {
        std::string result;
        while (result.size() < length) {
            if (pos_ == buffer_.size()) {
                buffer_ = stream_.ReadAt(offset_, 65536);
                offset_ += buffer_.size();
                pos_ = 0;
                if (buffer_.empty()) {
                    throw StreamError("Stream read error", 0);
                }
            }
            size_t take = std::min(length - result.size(), buffer_.size() - pos_);
            result.append(buffer_, pos_, take);
            pos_ += take;
        }
        return result;
    }

private:
    const ArchiveStream& stream_;
    uint64_t offset_;
    std::string buffer_;
    size_t pos_ = 0;
};

// The central record a local header stands for when the archive has no directory.
TCentralDirectoryFile CentralFromLocal(const TLocalFile& local, uint64_t offset) {
    TCentralDirectoryFile central = CentralRecordOf(
        local, 20,
        !local.FileName.empty() && local.FileName.back() == '/' ? faDirectory : faArchive, offset);
    central.ExtraFieldLength = local.ExtraFieldLength;
    central.ExtraField = local.ExtraField;
    return central;
}

} // namespace

bool ArchiveReader::Load() {
    directory_.SetIsZipFile(false);
    directory_.Clear();
    if (FindEndRecord()) {
        if (ReadCentralDirectory()) {
            directory_.SetIsZipFile(true);
            CheckLocalHeaders();
        }
    } else if (ScanLocalHeaders()) {
        directory_.SetIsZipFile(directory_.Count() > 0);
        if (directory_.IsZipFile()) {
            directory_.SetBadEntriesFound(true);
        }
    }
    if (directory_.IsZipFile()) {
        ReadComment();
    } else {
        directory_.Clear();
    }
    return directory_.IsZipFile();
}

bool ArchiveReader::FindEndRecord() {
    const uint64_t size = stream_.Size();
    if (size < kEndRecordSize) {
        return false;
    }
    // The end record lies within the last 22 + 65,535 bytes (its comment is at most that
    // long), whatever the size of the file. Of several signatures the one nearest to the end
    // whose comment ends exactly at the end of the file wins, else the nearest whose comment
    // fits, so that a comment holding the signature bytes does not hide the record.
    const uint64_t tailLength = std::min<uint64_t>(size, kEndRecordSize + 0xFFFF);
    const uint64_t tailStart = size - tailLength;
    const std::string tail = stream_.ReadAt(tailStart, tailLength);
    int64_t fitting = -1;
    for (int64_t i = static_cast<int64_t>(tail.size() - kEndRecordSize); i >= 0; --i) {
        const auto at = static_cast<size_t>(i);
        if (tail[at] != 'P' || ReadUInt32(tail.data() + at) != kEndRecordSignature) {
            continue;
        }
        const TZipEndRecord record = ParseEndRecord(std::string_view(tail).substr(at));
        const uint64_t end = tailStart + at + kEndRecordSize + record.CommentLength;
        if (end == size) {
            fitting = i;
            break;
        }
        if (end < size && fitting < 0) {
            fitting = i;
        }
    }
    if (fitting < 0) {
        return false;
    }
    directory_.EndRecordPosition = tailStart + static_cast<uint64_t>(fitting);
    directory_.EndRecord =
        ParseEndRecord(std::string_view(tail).substr(static_cast<size_t>(fitting)));
    directory_.CommentPosition = directory_.EndRecordPosition + kEndRecordSize;
    ReadZip64EndRecord(directory_.EndRecordPosition);
    return true;
}

void ArchiveReader::ReadZip64EndRecord(uint64_t endPosition) {
    uint64_t directoryEnd = endPosition;
    if (endPosition >= kZip64LocatorSize) {
        const std::string locator = stream_.ReadAt(endPosition - kZip64LocatorSize, 20);
        if (locator.size() == kZip64LocatorSize &&
            ReadUInt32(locator.data()) == kZip64LocatorSignature) {
            // The record lies where the locator says, or, with bytes in front of the
            // archive, right before the locator.
            uint64_t stated =
                ReadUInt32(locator.data() + 8) | (uint64_t{ReadUInt32(locator.data() + 12)} << 32);
            const uint64_t before = endPosition - kZip64LocatorSize;
            for (uint64_t position : {stated, before >= 56 ? before - 56 : stated}) {
                if (position < before &&
                    ApplyZip64EndRecord(directory_.EndRecord,
                                        stream_.ReadAt(position, kZip64EndRecordSize))) {
                    directoryEnd = position;
                    break;
                }
            }
        }
    }
    // Without a ZIP64 end record the escape values are taken as they stand: a count that is
    // not what the directory holds is then reported when the directory is read.
    AdjustForLeadingBytes(directoryEnd);
}

void ArchiveReader::AdjustForLeadingBytes(uint64_t directoryEnd) {
    // Bytes in front of an archive (a self-extracting stub, padding) shift every offset; the
    // central directory then ends where the end record begins rather than where it says.
    TZipEndRecord& end = directory_.EndRecord;
    const uint64_t statedEnd = end.CentralDirectoryOffset + end.CentralDirectorySize;
    directory_.LeadingBytes = 0;
    if (end.EntriesOnDisk == 0 || statedEnd >= directoryEnd ||
        statedEnd < end.CentralDirectoryOffset) {
        return;
    }
    const std::string atStated = stream_.ReadAt(end.CentralDirectoryOffset, 4);
    if (atStated.size() == 4 && ReadUInt32(atStated.data()) == kCentralFileSignature) {
        return;
    }
    const uint64_t shift = directoryEnd - statedEnd;
    const std::string atShifted = stream_.ReadAt(end.CentralDirectoryOffset + shift, 4);
    if (atShifted.size() == 4 && ReadUInt32(atShifted.data()) == kCentralFileSignature) {
        directory_.LeadingBytes = shift;
        end.CentralDirectoryOffset += shift;
    }
}

bool ArchiveReader::ReadCentralDirectory() {
    const uint64_t size = stream_.Size();
    const uint64_t start = directory_.EndRecord.CentralDirectoryOffset;
    const uint64_t count = directory_.EndRecord.EntriesOnDisk;
    auto claimsTooMany = [&](uint64_t holds) {
        return ZipError("The central directory holds " + std::to_string(holds) +
                        " entries, its end record claims " + std::to_string(count));
    };
    if (start > size) {
        return false;
    }
    // A count the file cannot hold fails before anything is reserved for it.
    if (count > (size - start) / kCentralFixedSize) {
        throw claimsTooMany((size - start) / kCentralFixedSize);
    }
    directory_.Reserve(static_cast<size_t>(count));
    SequentialReader reader(stream_, start);
    for (uint64_t i = 0; i < count; ++i) {
        TCentralDirectoryFile central;
        try {
            central = ParseCentralFixed(reader.Read(kCentralFixedSize));
            if (central.Signature == kCentralFileSignature) {
                central.FileName = reader.Read(central.FileNameLength);
                central.ExtraField = reader.Read(central.ExtraFieldLength);
                central.FileComment = reader.Read(central.FileCommentLength);
            }
        } catch (const ZipError&) {
            throw claimsTooMany(i);
        }
        if (central.Signature != kCentralFileSignature) {
            throw claimsTooMany(i);
        }
        try {
            ApplyZip64Extra(central);
        } catch (const ZipError& error) {
            throw DamagedEntryError(PrintableName(central.FileName), error.what());
        }
        central.LocalHeaderOffset += directory_.LeadingBytes;
        TArchiveEntry& entry = directory_.Append(central, TLocalFile{});
        if (HasControlCharacter(entry.FileName())) {
            directory_.SetProblem(entry, kControlCharacterProblem);
        }
        onOpen_(static_cast<int32_t>(i), static_cast<int32_t>(count));
    }
    return true;
}

void ArchiveReader::CheckLocalHeaders() {
    directory_.SetBadEntriesFound(false);
    const auto count = static_cast<int32_t>(directory_.EndRecord.EntriesOnDisk);
    for (int i = 0; i < directory_.Count(); ++i) {
        onOpen_(i, count);
        TArchiveEntry& entry = directory_.At(i);
        directory_.SetLocalRecord(entry, ReadLocalHeaderAt(stream_, entry.CentralRecord()));
        if (entry.LocalRecord().Signature != kLocalFileSignature) {
            directory_.SetProblem(entry, "local header not found");
            directory_.SetBadEntriesFound(true);
        } else if (entry.CentralRecord().Flag & 8) {
            directory_.SetDataDescriptorSize(
                entry, DataDescriptorSizeAt(stream_, entry.CentralRecord(), entry.LocalRecord()));
        }
    }
    directory_.MarkOverlaps(directory_.EndRecord.CentralDirectoryOffset, stream_.Size());
}

bool ArchiveReader::ScanLocalHeaders() {
    directory_.Clear();
    directory_.LeadingBytes = 0;
    uint64_t offset = 0;
    uint64_t directorySize = 0;
    bool found = false;
    try {
        const uint64_t size = stream_.Size();
        for (;;) {
            const std::string fixed = stream_.ReadAt(offset, kLocalFixedSize);
            if (fixed.size() < 4 || ReadUInt32(fixed.data()) != kLocalFileSignature) {
                break;
            }
            found = true;
            if (fixed.size() < kLocalFixedSize) {
                break;
            }
            TLocalFile local = ParseLocalFixed(fixed);
            // Sizes of an entry followed by a data descriptor are not known from its header.
            if ((local.Flag & 8) && local.CompressedSize == 0) {
                break;
            }
            const std::string strings = stream_.ReadAt(
                offset + kLocalFixedSize, size_t{local.FileNameLength} + local.ExtraFieldLength);
            if (strings.size() < size_t{local.FileNameLength} + local.ExtraFieldLength) {
                break;
            }
            local.FileName = strings.substr(0, local.FileNameLength);
            local.ExtraField = strings.substr(local.FileNameLength);
            ApplyZip64Extra(local);
            const uint64_t next = offset + kLocalFixedSize + strings.size() + local.CompressedSize;
            if (next > size || next < offset) {
                break;
            }
            TArchiveEntry& entry = directory_.Append(CentralFromLocal(local, offset), local);
            if (HasControlCharacter(entry.FileName())) {
                directory_.SetProblem(entry, kControlCharacterProblem);
            }
            directorySize += entry.CentralRecordSize();
            offset = next;
        }
    } catch (const ZipError&) {
        // The entries found until the error stay listed.
    }
    TZipEndRecord& end = directory_.EndRecord;
    end = TZipEndRecord{};
    end.Signature = kEndRecordSignature;
    end.EntriesOnDisk = end.TotalEntries = static_cast<uint64_t>(directory_.Count());
    end.CentralDirectorySize = directorySize;
    end.CentralDirectoryOffset = offset;
    directory_.EndRecordPosition = offset;
    directory_.CommentPosition = offset;
    return found;
}

void ArchiveReader::ReadComment() {
    directory_.CommentBytes.clear();
    if (directory_.EndRecord.CommentLength > 0) {
        directory_.CommentBytes =
            stream_.ReadAt(directory_.CommentPosition, directory_.EndRecord.CommentLength);
    }
}

} // namespace km
