#include "zip/archive.h"

#include "zip/archive_stream.h"
#include "zip/compression_pool.h"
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

TArchiveEntry::TArchiveEntry(const TCentralDirectoryFile& central, const TLocalFile& local)
    : local_(local) {
    SetCentralRecord(central);
}

void TArchiveEntry::SetCentralRecord(const TCentralDirectoryFile& central) {
    central_ = central;
    key_ = FoldCase(ToArchiveName(central.FileName));
    encrypted_ = (central.Flag & 1) != 0;
    // Unix hosts often leave the MS-DOS bits empty; their mode tells a folder as well.
    folder_ = (central.ExternalAttributes & faDirectory) != 0 ||
              ((central.VersionMadeBy >> 8) == kUnixHost &&
               ((central.ExternalAttributes >> 16) & 0170000) == 0040000);
    date_ = FromDosDateTime(central.DateTime);
    compressionType_ = CompressionTypeOf(central);
}

uint32_t TArchiveEntry::UnixMode() const {
    return (central_.VersionMadeBy >> 8) == kUnixHost ? central_.ExternalAttributes >> 16 : 0;
}

uint64_t TArchiveEntry::LocalRecordSize() const {
    return kLocalFixedSize + central_.FileNameLength + central_.ExtraFieldLength +
           uint64_t{central_.CompressedSize} + ((central_.Flag & 8) ? kDataDescriptorSize : 0);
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

int TArchive::IndexOfName(const std::string& name) const {
    const std::string wanted = FoldCase(ToArchiveName(name));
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
    return nameCounts_.find(FoldCase(ToArchiveName(name))) != nameCounts_.end();
}

TArchiveEntry& TArchive::AppendEntry(const TCentralDirectoryFile& central,
                                     const TLocalFile& local) {
    entries_.items_.push_back(std::make_unique<TArchiveEntry>(central, local));
    ++nameCounts_[entries_.items_.back()->key_];
    return *entries_.items_.back();
}

void TArchive::OpenArchive(const std::string& fileName) {
    CloseArchive();
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) {
        throw FileNotFoundError(fileName);
    }
    // Without any write permission the file counts as read-only, as the attribute would.
    bool readOnly = (info.st_mode & 0222) == 0;
    stream_ = std::make_shared<ArchiveStream>(fileName, readOnly);
    readOnly_ = readOnly;
    isZipFile_ = LoadEntries();
    if (!isZipFile_) {
        CloseArchive();
    }
    dirty_ = true;
    NotifyChange(1);
    fileName_ = fileName;
}

void TArchive::CloseArchive() noexcept {
    entries_.items_.clear();
    nameCounts_.clear();
    centralDirectoryValid_ = false;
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
    // The passes look at most this far back from the end; read that tail once.
    const uint64_t tailLength = std::min<uint64_t>(size, 22 + 1024 + 65536 + 4);
    const uint64_t tailStart = size - tailLength;
    const std::string tail = stream_->ReadAt(tailStart, tailLength);
    auto byteAt = [&](int64_t position, int k) -> uint8_t {
        return static_cast<uint8_t>(tail[static_cast<size_t>(position - tailStart) + k]);
    };
    const auto signed_size = static_cast<int64_t>(size);
    int64_t window = std::min<int64_t>(256, signed_size);
    int64_t position = signed_size - 22;
    int64_t counter = window;
    while (window <= signed_size && position >= 0 && static_cast<uint64_t>(position) >= tailStart) {
        if (byteAt(position, 0) != 'P') {
            position -= 1;
            counter -= 1;
        } else if (byteAt(position, 1) == 'K' && byteAt(position, 2) == 5 &&
                   byteAt(position, 3) == 6) {
            endRecordPosition_ = static_cast<uint64_t>(position);
            endRecord_ = ParseEndRecord(stream_->ReadAt(endRecordPosition_, kEndRecordSize));
            commentPosition_ = endRecordPosition_ + kEndRecordSize;
            commentLines_.clear();
            return true;
        } else {
            position -= 4;
            counter -= 4;
        }
        if (counter < 0) {
            if (window == 256 && window != signed_size) {
                position = signed_size - 278;
                window = counter = 1024;
            } else if (window == 1024) {
                position = signed_size - 1046;
                window = counter = 65536;
            } else {
                return false;
            }
        }
    }
    return false;
}

bool TArchive::ReadCentralDirectory() {
    try {
        const uint64_t size = stream_->Size();
        const uint64_t start = endRecord_.CentralDirectoryOffset;
        const size_t count = endRecord_.EntriesOnDisk;
        // A count the file cannot hold fails before anything is reserved for it.
        if (start > size || count * kCentralFixedSize > size - start) {
            return false;
        }
        entries_.items_.reserve(count);
        SequentialReader reader(*stream_, start);
        for (size_t i = 0; i < count; ++i) {
            TCentralDirectoryFile central = ParseCentralFixed(reader.Read(kCentralFixedSize));
            central.FileName = reader.Read(central.FileNameLength);
            central.ExtraField = reader.Read(central.ExtraFieldLength);
            central.FileComment = reader.Read(central.FileCommentLength);
            AppendEntry(central, TLocalFile{});
            RaiseZipOpen(static_cast<int32_t>(i), static_cast<int32_t>(count));
        }
        return static_cast<size_t>(entries_.Count()) == count;
    } catch (const ZipError&) {
        return false;
    }
}

TLocalFile TArchive::ReadLocalHeader(const TArchiveEntry& entry) const {
    return ReadLocalHeaderAt(*stream_, entry.CentralRecord());
}

void TArchive::CheckLocalHeaders() {
    badEntriesFound_ = false;
    const auto count = static_cast<int32_t>(endRecord_.EntriesOnDisk);
    for (int i = 0; i < entries_.Count(); ++i) {
        RaiseZipOpen(i, count);
        TArchiveEntry& entry = entries_.Items(i);
        entry.local_ = ReadLocalHeader(entry);
        if (entry.local_.Signature != kLocalFileSignature) {
            badEntriesFound_ = true;
        }
    }
}

bool TArchive::ScanLocalHeaders() {
    entries_.items_.clear();
    nameCounts_.clear();
    uint64_t offset = 0;
    uint64_t directorySize = 0;
    bool found = false;
    try {
        const uint64_t size = stream_->Size();
        while (entries_.Count() < 0xFFFF) {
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
            central.LocalHeaderOffset = static_cast<uint32_t>(offset);
            central.FileName = local.FileName;
            central.ExtraField = local.ExtraField;
            TArchiveEntry& entry = AppendEntry(central, local);
            directorySize += entry.CentralRecordSize();
            offset += kLocalFixedSize + strings.size() + local.CompressedSize;
            if (offset > size || offset > 0xFFFFFFFFu) {
                break;
            }
        }
    } catch (const ZipError&) {
        // The entries found until the error stay listed.
    }
    endRecord_ = TZipEndRecord{};
    endRecord_.Signature = kEndRecordSignature;
    endRecord_.EntriesOnDisk = endRecord_.TotalEntries = static_cast<uint16_t>(entries_.Count());
    endRecord_.CentralDirectorySize = static_cast<uint32_t>(directorySize);
    endRecord_.CentralDirectoryOffset =
        static_cast<uint32_t>(std::min<uint64_t>(offset, 0xFFFFFFFFu));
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
