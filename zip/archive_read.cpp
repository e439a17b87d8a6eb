#include "zip/archive.h"

#include "zip/archive_stream.h"
#include "zip/compression_pool.h"
#include "zip/entry_names.h"
#include "zip/entry_reader.h"
#include "zip/names.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace km {

namespace {

constexpr uint32_t kUnixHost = 3;

TZipCompressionType CompressionTypeOf(const TCentralDirectoryFile& central) {
    if (central.Method != 8 && central.Method != 9) {
        return ctUnknown;
    }
    static constexpr TZipCompressionType kByFlags[] = {ctNormal, ctMaximum, ctFast, ctSuperFast};
    return kByFlags[(central.Flag >> 1) & 3];
}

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

} // namespace

TArchiveEntry::TArchiveEntry(const TCentralDirectoryFile& central, const TLocalFile& local,
                             const std::string& name)
    : local_(local) {
    SetCentralRecord(central, name);
}

void TArchiveEntry::SetCentralRecord(const TCentralDirectoryFile& central,
                                     const std::string& name) {
    central_ = central;
    name_ = name;
    key_ = ToArchiveName(name);
    encrypted_ = (central.Flag & 1) != 0;
    // Unix hosts often leave the MS-DOS bits empty; their mode tells a folder as well, and so
    // does a name ending in '/' (jar tools write folders without any attribute).
    folder_ = (central.ExternalAttributes & faDirectory) != 0 ||
              ((central.VersionMadeBy >> 8) == kUnixHost &&
               ((central.ExternalAttributes >> 16) & 0170000) == 0040000) ||
              (!name.empty() && name.back() == '/');
    date_ = FromDosDateTime(central.DateTime);
    compressionType_ = CompressionTypeOf(central);
}

uint32_t TArchiveEntry::UnixMode() const {
    return (central_.VersionMadeBy >> 8) == kUnixHost ? central_.ExternalAttributes >> 16 : 0;
}

uint64_t TArchiveEntry::LocalRecordSize() const {
    // The local strings may differ from the central ones (a ZIP64 extra field holds both sizes
    // there); once the local header has been read, its own lengths count.
    if (local_.Signature == kLocalFileSignature) {
        return kLocalFixedSize + local_.FileName.size() + local_.ExtraField.size() +
               central_.CompressedSize + ((central_.Flag & 8) ? kDataDescriptorSize : 0);
    }
    return kLocalFixedSize + central_.FileNameLength + central_.ExtraFieldLength +
           central_.CompressedSize + ((central_.Flag & 8) ? kDataDescriptorSize : 0);
}

uint64_t TArchiveEntry::CentralRecordSize() const {
    return kCentralFixedSize + central_.FileNameLength + central_.ExtraFieldLength +
           central_.FileCommentLength;
}

TArchive::TArchive() : entries_(*this) {}

TArchive::~TArchive() = default;

void TArchive::SetCompressionType(TZipCompressionType value) {
    compressionType_ = value == ctUnknown ? ctNormal : value;
}

void TArchive::SetActive(bool value) {
    if (fileName_.empty()) {
        return;
    }
    if (value) {
        OpenArchive(fileName_);
    } else {
        CloseArchive();
    }
}

void TArchive::NotifyChange(int changeType) {
    if (OnZipChange) {
        OnZipChange(*this, changeType);
    }
}

void TArchive::RaiseZipOpen(int32_t current, int32_t total) {
    if (OnZipOpen) {
        OnZipOpen(*this, current, total);
    }
}

void TArchive::SetLegacyCodePage(int codePage) {
    if (!IsSupportedCodePage(codePage)) {
        throw ZipError("Unsupported code page " + std::to_string(codePage) +
                       " (1250, 852 and 437 are known)");
    }
    legacyCodePage_ = codePage;
}

int TArchive::IndexOfName(const std::string& name) const {
    const std::string wanted = ToArchiveName(name);
    if (nameCounts_.find(wanted) == nameCounts_.end()) {
        return -1;
    }
    for (int i = 0; i < entries_.Count(); ++i) {
        if (entries_.Items(i).key_ == wanted) {
            return i;
        }
    }
    return -1;
}

bool TArchive::HasName(const std::string& name) const {
    return nameCounts_.find(ToArchiveName(name)) != nameCounts_.end();
}

TArchiveEntry& TArchive::AppendEntry(const TCentralDirectoryFile& central,
                                     const TLocalFile& local) {
    entries_.items_.push_back(
        std::make_unique<TArchiveEntry>(central, local, DecodeEntryName(central, legacyCodePage_)));
    ++nameCounts_[entries_.items_.back()->key_];
    return *entries_.items_.back();
}

void TArchive::OpenArchive(const std::string& fileName) {
    CloseArchive();
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) {
        throw FileNotFoundError(fileName);
    }
    // Without any write permission the file counts as read-only, as the attribute would; a
    // file this account may read but not write opens read-only as well.
    stream_ = std::make_shared<ArchiveStream>(fileName, (info.st_mode & 0222) == 0);
    const std::shared_ptr<ArchiveStream> held = stream_;
    readOnly_ = stream_->ReadOnly();
    try {
        isZipFile_ = LoadEntries();
        CheckStillOpen(held);
    } catch (...) {
        if (stream_ == held) {
            CloseArchive();
        }
        throw;
    }
    if (!isZipFile_) {
        CloseArchive();
    }
    dirty_ = true;
    NotifyChange(1);
    fileName_ = fileName;
}

void TArchive::CloseArchive() noexcept {
    // A handler that closes the archive in the middle of a run still leaves a directory.
    if (batch_.Active && stream_) {
        try {
            EndBatch(false);
        } catch (...) {
            // The directory was put back as it was before the run.
        }
    }
    entries_.items_.clear();
    nameCounts_.clear();
    centralDirectoryValid_ = false;
    batch_ = Batch{};
    stream_.reset();
    isZipFile_ = false;
    dirty_ = true;
    readOnly_ = false;
    try {
        NotifyChange(0);
    } catch (...) {
        // A failing change handler must not make closing fail.
    }
}

bool TArchive::LoadEntries() {
    entries_.isZipFile_ = false;
    entries_.items_.clear();
    nameCounts_.clear();
    centralDirectoryValid_ = false;
    if (FindEndRecord()) {
        if (ReadCentralDirectory()) {
            entries_.isZipFile_ = true;
            CheckLocalHeaders();
        }
    } else if (ScanLocalHeaders()) {
        entries_.isZipFile_ = entries_.Count() > 0;
        if (entries_.isZipFile_) {
            badEntriesFound_ = true;
        }
    }
    if (entries_.isZipFile_) {
        ReadComment();
    } else {
        entries_.items_.clear();
        nameCounts_.clear();
    }
    return entries_.isZipFile_;
}

bool TArchive::FindEndRecord() {
    const uint64_t size = stream_->Size();
    if (size < kEndRecordSize) {
        return false;
    }
    // The end record lies within the last 22 + 65,535 bytes (its comment is at most that
    // long), whatever the size of the file. Of several signatures the one nearest to the end
    // whose comment ends exactly at the end of the file wins, else the nearest whose comment
    // fits, so that a comment holding the signature bytes does not hide the record.
    const uint64_t tailLength = std::min<uint64_t>(size, kEndRecordSize + 0xFFFF);
    const uint64_t tailStart = size - tailLength;
    const std::string tail = stream_->ReadAt(tailStart, tailLength);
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
    endRecordPosition_ = tailStart + static_cast<uint64_t>(fitting);
    endRecord_ = ParseEndRecord(std::string_view(tail).substr(static_cast<size_t>(fitting)));
    commentPosition_ = endRecordPosition_ + kEndRecordSize;
    commentLines_.clear();
    ReadZip64EndRecord(endRecordPosition_);
    return true;
}

void TArchive::ReadZip64EndRecord(uint64_t endPosition) {
    uint64_t directoryEnd = endPosition;
    if (endPosition >= kZip64LocatorSize) {
        const std::string locator = stream_->ReadAt(endPosition - kZip64LocatorSize, 20);
        if (locator.size() == kZip64LocatorSize &&
            ReadUInt32(locator.data()) == kZip64LocatorSignature) {
            // The record lies where the locator says, or, with bytes in front of the
            // archive, right before the locator.
            uint64_t stated =
                ReadUInt32(locator.data() + 8) | (uint64_t{ReadUInt32(locator.data() + 12)} << 32);
            const uint64_t before = endPosition - kZip64LocatorSize;
            for (uint64_t position : {stated, before >= 56 ? before - 56 : stated}) {
                if (position < before &&
                    ApplyZip64EndRecord(endRecord_,
                                        stream_->ReadAt(position, kZip64EndRecordSize))) {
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

void TArchive::AdjustForLeadingBytes(uint64_t directoryEnd) {
    // Bytes in front of an archive (a self-extracting stub, padding) shift every offset; the
    // central directory then ends where the end record begins rather than where it says.
    const uint64_t statedEnd = endRecord_.CentralDirectoryOffset + endRecord_.CentralDirectorySize;
    leadingBytes_ = 0;
    if (endRecord_.EntriesOnDisk == 0 || statedEnd >= directoryEnd ||
        statedEnd < endRecord_.CentralDirectoryOffset) {
        return;
    }
    const std::string atStated = stream_->ReadAt(endRecord_.CentralDirectoryOffset, 4);
    if (atStated.size() == 4 && ReadUInt32(atStated.data()) == kCentralFileSignature) {
        return;
    }
    const uint64_t shift = directoryEnd - statedEnd;
    const std::string atShifted = stream_->ReadAt(endRecord_.CentralDirectoryOffset + shift, 4);
    if (atShifted.size() == 4 && ReadUInt32(atShifted.data()) == kCentralFileSignature) {
        leadingBytes_ = shift;
        endRecord_.CentralDirectoryOffset += shift;
    }
}

bool TArchive::ReadCentralDirectory() {
    const uint64_t size = stream_->Size();
    const uint64_t start = endRecord_.CentralDirectoryOffset;
    const uint64_t count = endRecord_.EntriesOnDisk;
    const std::shared_ptr<ArchiveStream> held = stream_;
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
    entries_.items_.reserve(static_cast<size_t>(count));
    SequentialReader reader(*stream_, start);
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
        central.LocalHeaderOffset += leadingBytes_;
        TArchiveEntry& entry = AppendEntry(central, TLocalFile{});
        if (HasControlCharacter(entry.FileName())) {
            entry.problem_ = kControlCharacterProblem;
        }
        RaiseZipOpen(static_cast<int32_t>(i), static_cast<int32_t>(count));
        CheckStillOpen(held);
    }
    return true;
}

TLocalFile TArchive::ReadLocalHeader(const TArchiveEntry& entry) const {
    return ReadLocalHeaderAt(*stream_, entry.CentralRecord());
}

void TArchive::CheckLocalHeaders() {
    badEntriesFound_ = false;
    const auto count = static_cast<int32_t>(endRecord_.EntriesOnDisk);
    const std::shared_ptr<ArchiveStream> held = stream_;
    for (int i = 0; i < entries_.Count(); ++i) {
        RaiseZipOpen(i, count);
        CheckStillOpen(held);
        TArchiveEntry& entry = entries_.Items(i);
        entry.local_ = ReadLocalHeader(entry);
        if (entry.local_.Signature != kLocalFileSignature) {
            entry.problem_ = "local header not found";
            badEntriesFound_ = true;
        }
    }
    FindOverlaps();
}

void TArchive::FindOverlaps() {
    // Every local record (header, name, extra field and data) must lie before the central
    // directory and apart from every other: records that share bytes would let a small archive
    // unpack into far more than it holds.
    struct Span {
        uint64_t Start;
        uint64_t End;
        TArchiveEntry* Entry;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(entries_.Count()));
    for (int i = 0; i < entries_.Count(); ++i) {
        TArchiveEntry& entry = entries_.Items(i);
        if (!entry.problem_.empty()) {
            continue;
        }
        const uint64_t start = entry.central_.LocalHeaderOffset;
        const uint64_t end = start + kLocalFixedSize + entry.local_.FileName.size() +
                             entry.local_.ExtraField.size() + entry.central_.CompressedSize;
        spans.push_back(Span{start, end < start ? UINT64_MAX : end, &entry});
    }
    // In file order (directory order among equal offsets) a record that starts inside an
    // earlier one is the one out of place.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.Start < b.Start; });
    const uint64_t directory = endRecord_.CentralDirectoryOffset;
    const uint64_t size = stream_->Size();
    const Span* reaching = nullptr;
    for (Span& span : spans) {
        if (reaching != nullptr && span.Start < reaching->End) {
            span.Entry->problem_ = "its record overlaps that of \"" +
                                   PrintableName(reaching->Entry->FileName()) + "\"";
        } else if (span.End > directory && span.End <= size) {
            // Data beyond the end of the file is reported as such when it is read.
            span.Entry->problem_ = "its data runs into the central directory";
        }
        if (reaching == nullptr || span.End > reaching->End) {
            reaching = &span;
        }
    }
}

bool TArchive::ScanLocalHeaders() {
    entries_.items_.clear();
    nameCounts_.clear();
    leadingBytes_ = 0;
    uint64_t offset = 0;
    uint64_t directorySize = 0;
    bool found = false;
    try {
        const uint64_t size = stream_->Size();
        for (;;) {
            const std::string fixed = stream_->ReadAt(offset, kLocalFixedSize);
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
            const std::string strings = stream_->ReadAt(
                offset + kLocalFixedSize, size_t{local.FileNameLength} + local.ExtraFieldLength);
            if (strings.size() < size_t{local.FileNameLength} + local.ExtraFieldLength) {
                break;
            }
            local.FileName = strings.substr(0, local.FileNameLength);
            local.ExtraField = strings.substr(local.FileNameLength);
            ApplyZip64Extra(local);
            TCentralDirectoryFile central;
            central.Signature = kCentralFileSignature;
            central.VersionMadeBy = 20;
            central.VersionNeeded = local.VersionNeeded;
            central.Flag = local.Flag;
            central.Method = local.Method;
            central.DateTime = local.DateTime;
            central.Crc32 = local.Crc32;
            central.CompressedSize = local.CompressedSize;
            central.UncompressedSize = local.UncompressedSize;
            central.FileNameLength = local.FileNameLength;
            central.ExtraFieldLength = local.ExtraFieldLength;
            central.ExternalAttributes =
                !local.FileName.empty() && local.FileName.back() == '/' ? faDirectory : faArchive;
            central.LocalHeaderOffset = offset;
            central.FileName = local.FileName;
            central.ExtraField = local.ExtraField;
            const uint64_t next = offset + kLocalFixedSize + strings.size() + local.CompressedSize;
            if (next > size || next < offset) {
                break;
            }
            TArchiveEntry& entry = AppendEntry(central, local);
            if (HasControlCharacter(entry.FileName())) {
                entry.problem_ = kControlCharacterProblem;
            }
            directorySize += entry.CentralRecordSize();
            offset = next;
        }
    } catch (const ZipError&) {
        // The entries found until the error stay listed.
    }
    endRecord_ = TZipEndRecord{};
    endRecord_.Signature = kEndRecordSignature;
    endRecord_.EntriesOnDisk = endRecord_.TotalEntries = static_cast<uint64_t>(entries_.Count());
    endRecord_.CentralDirectorySize = directorySize;
    endRecord_.CentralDirectoryOffset = offset;
    endRecordPosition_ = offset;
    commentPosition_ = offset;
    return found;
}

void TArchive::ReadComment() {
    commentBytes_.clear();
    if (endRecord_.CommentLength > 0) {
        commentBytes_ = stream_->ReadAt(commentPosition_, endRecord_.CommentLength);
    }
}

std::vector<std::string> TArchive::Comment() {
    commentLines_.clear();
    if (!isZipFile_ || endRecord_.CommentLength == 0) {
        return commentLines_;
    }
    std::string line;
    for (size_t i = 0; i < commentBytes_.size(); ++i) {
        char c = commentBytes_[i];
        if (c == '\r' || c == '\n') {
            commentLines_.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < commentBytes_.size() && commentBytes_[i + 1] == '\n') {
                ++i;
            }
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        commentLines_.push_back(line);
    }
    return commentLines_;
}

const std::vector<std::string>& TArchive::FileNames() {
    if (dirty_) {
        fileNames_.clear();
        for (int i = 0; i < entries_.Count(); ++i) {
            const std::string& name = entries_.Items(i).FileName();
            fileNames_.push_back(EntryFolder(name) + EntryFileName(name));
        }
        dirty_ = false;
    }
    return fileNames_;
}

} // namespace km
