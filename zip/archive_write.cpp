#include "zip/archive.h"

#include "zip/archive_stream.h"
#include "zip/compress_pipeline.h"
#include "zip/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace km {

namespace {

constexpr uint16_t kVersion = 20;
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion;
constexpr uint64_t kMaxArchiveSize = 0xFFFFFFFFu;
constexpr size_t kCopyBlock = 1u << 20;

// A unique file in the system's temporary folder, removed again on destruction.
class TempFile {
public:
    TempFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw CreateFileError(pattern, errno);
        }
        ::close(fd);
        path_ = pattern;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Where a rebuild puts the new archive: memory, or a temporary file.
class ArchiveImage {
public:
    explicit ArchiveImage(bool useTempFile) {
        if (useTempFile) {
            file_ = std::make_unique<TempFile>();
            stream_ = std::make_unique<std::fstream>(
                file_->Path(), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        } else {
            stream_ = std::make_unique<std::stringstream>(std::ios::in | std::ios::out |
                                                          std::ios::binary);
        }
        if (!*stream_) {
            throw CreateFileError(file_ ? file_->Path() : "", errno);
        }
    }
    std::iostream& Stream() { return *stream_; }
    bool InMemory() const { return !file_; }

private:
    std::unique_ptr<TempFile> file_;
    std::unique_ptr<std::iostream> stream_;
};

void Write(std::ostream& image, uint64_t& position, std::string_view bytes) {
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!image) {
        throw StreamError("Stream write error", errno);
    }
    position += bytes.size();
}

// Unix type and permission bits in the high half when the caller gave only MS-DOS bits.
uint32_t WithUnixMode(uint32_t attributes) {
    if ((attributes >> 16) != 0) {
        return attributes;
    }
    uint32_t mode = (attributes & faDirectory)  ? 040755u
                    : (attributes & faReadOnly) ? 0100444u
                                                : 0100644u;
    return (attributes & 0xFFFF) | (mode << 16);
}

} // namespace

int TArchive::CompressionLevel(TZipCompressionType type) {
    switch (type) {
    case ctMaximum:
        return 9;
    case ctFast:
    case ctSuperFast:
        return 1;
    case ctNone:
        return 0;
    default:
        return 6;
    }
}

void TArchive::CreateEmptyArchive(std::ostream& stream) {
    TZipEndRecord record;
    record.Signature = kEndRecordSignature;
    std::string bytes;
    AppendEndRecord(bytes, record);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.flush();
    if (!stream) {
        throw StreamError("Stream write error", errno);
    }
}

void TArchive::CreateEmptyArchive(const std::string& fileName) {
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw CreateFileError(fileName, errno);
    }
    CreateEmptyArchive(file);
}

void TArchive::RequireOpenArchive() const {
    if (!stream_) {
        throw ZipError("No archive is open");
    }
}

CompressionPool& TArchive::Pool() {
    if (!pool_) {
        pool_ =
            std::make_unique<CompressionPool>(std::max(1u, std::thread::hardware_concurrency()));
    }
    return *pool_;
}

void TArchive::RaiseCompressProgress(int32_t current) {
    if (OnCompressFile) {
        OnCompressFile(*this, current, static_cast<int32_t>(progressSize_));
    }
}

std::string TArchive::EntryNameFor(const std::string& name) const {
    std::string stored = name;
    if (!storeRelativePath_) {
        size_t split = stored.find_last_of("/\\:");
        stored = split == std::string::npos ? stored : stored.substr(split + 1);
    }
    return ToArchiveName(stored);
}

void TArchive::RemoveExisting(const std::string& entryName) {
    if (!HasName(entryName)) {
        return;
    }
    const int existing = IndexOfName(entryName);
    bool previous = batchMode_;
    batchMode_ = true;
    try {
        RemoveEntry(existing);
    } catch (...) {
        batchMode_ = previous;
        throw;
    }
    batchMode_ = previous;
}

TArchiveEntry* TArchive::AddStream(const std::string& name, uint32_t attributes,
                                   std::istream& stream, TDateTime date) {
    RequireOpenArchive();
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        throw StreamError("Stream read error", errno);
    }
    progressSize_ = static_cast<uint32_t>(bytes.size());
    CompressPipeline pipeline(Pool(), CompressionLevel(compressionType_), {bytes.size()},
                              [&bytes](size_t) { return std::move(bytes); });
    return AddFromPipeline(name, attributes, pipeline, 0, date);
}

TArchiveEntry* TArchive::AddFromPipeline(const std::string& name, uint32_t attributes,
                                         CompressPipeline& pipeline, size_t index, TDateTime date) {
    // The data comes first, so that a file that cannot be read adds no folder entries either.
    const std::shared_ptr<ArchiveStream> held = stream_;
    PreparedData data =
        pipeline.Take(index, [this](int32_t current) { RaiseCompressProgress(current); });
    CheckStillOpen(held);
    if (storeFolders_ && storeRelativePath_) {
        AddFolderEntries(name, faDirectory, std::chrono::system_clock::now());
    }
    TArchiveEntry* entry = WriteEntry(name, attributes, data, date);
    if (OnAddItem) {
        OnAddItem(*this, name);
    }
    return entry;
}

TArchiveEntry* TArchive::WriteEntry(const std::string& name, uint32_t attributes,
                                    const PreparedData& data, TDateTime date) {
    RequireOpenArchive();
    const std::string entryName = EntryNameFor(name);
    RemoveExisting(entryName);
    progressSize_ = data.UncompressedSize;
    TArchiveEntry* entry = saveMethod_ == RebuildAll
                               ? WriteEntryRebuilt(entryName, attributes, data, date)
                               : WriteEntryInPlace(entryName, attributes, data, date);
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(2);
    }
    return entry;
}

void TArchive::AddFolderEntries(const std::string& name, uint32_t attributes, TDateTime date) {
    const std::string path = ToArchivePath(name);
    size_t end = 0;
    while ((end = path.find('/', end)) != std::string::npos) {
        ++end;
        const std::string prefix = path.substr(0, end);
        if (!HasName(prefix)) {
            WriteEntry(prefix, attributes, PreparedData{}, date);
        }
    }
}

TArchiveEntry& TArchive::NewEntry(const std::string& entryName, uint32_t attributes,
                                  const PreparedData& data, TDateTime date, uint64_t offset) {
    if (entryName.size() > 0xFFFF) {
        throw ZipError("Name too long for a ZIP archive: " + entryName.substr(0, 64) + "...");
    }
    if (offset > kMaxArchiveSize) {
        throw ZipError("The archive would grow beyond 4 GB, which needs ZIP64");
    }
    TLocalFile local;
    local.Signature = kLocalFileSignature;
    local.VersionNeeded = kVersion;
    local.Method = data.Method;
    local.DateTime = ToDosDateTime(date);
    local.Crc32 = data.Crc32;
    local.CompressedSize = static_cast<uint32_t>(data.Compressed.size());
    local.UncompressedSize = data.UncompressedSize;
    local.FileNameLength = static_cast<uint16_t>(entryName.size());
    local.FileName = entryName;
    TCentralDirectoryFile central;
    central.Signature = kCentralFileSignature;
    central.VersionMadeBy = kMadeByUnix;
    central.VersionNeeded = kVersion;
    central.Method = local.Method;
    central.DateTime = local.DateTime;
    central.Crc32 = local.Crc32;
    central.CompressedSize = local.CompressedSize;
    central.UncompressedSize = local.UncompressedSize;
    central.FileNameLength = local.FileNameLength;
    central.ExternalAttributes = WithUnixMode(attributes);
    central.LocalHeaderOffset = static_cast<uint32_t>(offset);
    central.FileName = entryName;
    TArchiveEntry& entry = AppendEntry(central, local);
    entry.date_ = date;
    return entry;
}

void TArchive::DropLastEntry() {
    ForgetName(entries_.items_.back()->key_);
    entries_.items_.pop_back();
    centralDirectoryValid_ = false;
}

void TArchive::ForgetName(const std::string& key) {
    auto found = nameCounts_.find(key);
    if (found != nameCounts_.end() && --found->second == 0) {
        nameCounts_.erase(found);
    }
}

std::string TArchive::CentralDirectoryBytes() const {
    std::string bytes;
    for (int i = 0; i < entries_.Count(); ++i) {
        AppendCentralRecord(bytes, entries_.Items(i).CentralRecord());
    }
    return bytes;
}

void TArchive::WriteDirectoryAt(uint64_t offset, std::vector<iovec> before) {
    uint64_t directoryOffset = offset;
    for (const iovec& part : before) {
        directoryOffset += part.iov_len;
    }
    if (!centralDirectoryValid_) {
        centralDirectory_ = CentralDirectoryBytes();
        centralDirectoryValid_ = true;
    }
    const uint64_t end =
        directoryOffset + centralDirectory_.size() + kEndRecordSize + commentBytes_.size();
    if (end > kMaxArchiveSize) {
        throw ZipError("The archive would grow beyond 4 GB, which needs ZIP64");
    }
    TZipEndRecord record = endRecord_;
    record.Signature = kEndRecordSignature;
    record.EntriesOnDisk = record.TotalEntries = static_cast<uint16_t>(entries_.Count());
    record.CentralDirectorySize = static_cast<uint32_t>(centralDirectory_.size());
    record.CentralDirectoryOffset = static_cast<uint32_t>(directoryOffset);
    record.CommentLength = static_cast<uint16_t>(commentBytes_.size());
    std::string endBytes;
    AppendEndRecord(endBytes, record);
    before.push_back(iovec{centralDirectory_.data(), centralDirectory_.size()});
    before.push_back(iovec{endBytes.data(), endBytes.size()});
    before.push_back(iovec{commentBytes_.data(), commentBytes_.size()});
    stream_->WriteAt(offset, std::move(before));
    stream_->Resize(end);
    endRecord_ = record;
    endRecordPosition_ = directoryOffset + centralDirectory_.size();
    commentPosition_ = endRecordPosition_ + kEndRecordSize;
}

TArchiveEntry* TArchive::WriteEntryInPlace(const std::string& entryName, uint32_t attributes,
                                           const PreparedData& data, TDateTime date) {
    const uint64_t offset = endRecord_.CentralDirectoryOffset;
    const TZipEndRecord previousEnd = endRecord_;
    const bool directoryWasValid = centralDirectoryValid_;
    TArchiveEntry& entry = NewEntry(entryName, attributes, data, date, offset);
    if (directoryWasValid) {
        AppendCentralRecord(centralDirectory_, entry.central_);
    }
    std::string header;
    AppendLocalHeader(header, entry.local_);
    try {
        WriteDirectoryAt(
            offset, {iovec{header.data(), header.size()},
                     iovec{const_cast<char*>(data.Compressed.data()), data.Compressed.size()}});
    } catch (...) {
        // Put the previous directory back where it was, so the archive stays readable.
        DropLastEntry();
        endRecord_ = previousEnd;
        try {
            WriteDirectoryAt(offset, {});
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    return &entry;
}

void TArchive::RaiseRemoveItems() {
    // A string stream grows by itself: of measuring the entries only the progress remains.
    const int count = entries_.Count();
    for (int i = 0; i < count && OnRemoveItems; ++i) {
        OnRemoveItems(*this, i, count - 1);
    }
}

TArchiveEntry* TArchive::WriteEntryRebuilt(const std::string& entryName, uint32_t attributes,
                                           const PreparedData& data, TDateTime date) {
    ArchiveImage image(useTempFiles_);
    if (image.InMemory()) {
        RaiseRemoveItems();
    }
    uint64_t position = 0;
    WriteLocalRecords(image.Stream(), position);
    TArchiveEntry& entry = NewEntry(entryName, attributes, data, date, position);
    try {
        newLocalOffsets_.push_back(static_cast<uint32_t>(position));
        std::string header;
        AppendLocalHeader(header, entry.local_);
        Write(image.Stream(), position, header);
        Write(image.Stream(), position, data.Compressed);
        WriteCentralDirectory(image.Stream(), position);
        WriteEndRecord(image.Stream(), position);
        ReplaceContent(image.Stream(), position);
    } catch (...) {
        DropLastEntry();
        throw;
    }
    AdoptRebuild();
    return &entry;
}

void TArchive::AdoptRebuild() {
    endRecord_ = newEndRecord_;
    endRecordPosition_ = rebuildEndRecordPosition_;
    commentPosition_ = rebuildCommentPosition_;
    for (int i = 0; i < entries_.Count(); ++i) {
        entries_.Items(i).central_.LocalHeaderOffset = newLocalOffsets_[static_cast<size_t>(i)];
    }
    centralDirectoryValid_ = false;
}

void TArchive::WriteArchiveImage(std::ostream& image) {
    RequireOpenArchive();
    uint64_t position = 0;
    WriteLocalRecords(image, position);
    WriteCentralDirectory(image, position);
    WriteEndRecord(image, position);
}

void TArchive::WriteLocalRecords(std::ostream& image, uint64_t& position) {
    const int count = entries_.Count();
    newLocalOffsets_.assign(static_cast<size_t>(count), 0);
    std::string buffer;
    for (int i = 0; i < count; ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        if (position > kMaxArchiveSize) {
            throw ZipError("The archive would grow beyond 4 GB, which needs ZIP64");
        }
        newLocalOffsets_[static_cast<size_t>(i)] = static_cast<uint32_t>(position);
        const TLocalFile local = ReadLocalHeader(entry);
        if (local.Signature != kLocalFileSignature) {
            throw DamagedEntryError(entry.FileName(), "local header not found");
        }
        std::string header;
        AppendLocalHeader(header, local);
        Write(image, position, header);
        uint64_t dataOffset = uint64_t{entry.CentralRecord().LocalHeaderOffset} + header.size();
        uint64_t left = uint64_t{entry.CentralRecord().CompressedSize} +
                        ((entry.CentralRecord().Flag & 8) ? kDataDescriptorSize : 0);
        while (left > 0) {
            size_t block = static_cast<size_t>(std::min<uint64_t>(left, kCopyBlock));
            buffer.resize(block);
            stream_->ReadExactAt(dataOffset, block, buffer.data());
            Write(image, position, buffer);
            dataOffset += block;
            left -= block;
        }
        if (OnRebuildZip) {
            OnRebuildZip(*this, i, count - 1);
        }
    }
}

void TArchive::WriteCentralDirectory(std::ostream& image, uint64_t& position) {
    const int count = entries_.Count();
    newEndRecord_ = endRecord_;
    newEndRecord_.Signature = kEndRecordSignature;
    newEndRecord_.EntriesOnDisk = newEndRecord_.TotalEntries = static_cast<uint16_t>(count);
    newEndRecord_.CentralDirectoryOffset = static_cast<uint32_t>(position);
    const uint64_t start = position;
    for (int i = 0; i < count; ++i) {
        TCentralDirectoryFile central = entries_.Items(i).CentralRecord();
        central.LocalHeaderOffset = newLocalOffsets_[static_cast<size_t>(i)];
        std::string bytes;
        AppendCentralRecord(bytes, central);
        Write(image, position, bytes);
        if (OnRebuildZip) {
            OnRebuildZip(*this, i, count - 1);
        }
    }
    newEndRecord_.CentralDirectorySize = static_cast<uint32_t>(position - start);
}

void TArchive::WriteEndRecord(std::ostream& image, uint64_t& position) {
    if (position + kEndRecordSize + commentBytes_.size() > kMaxArchiveSize) {
        throw ZipError("The archive would grow beyond 4 GB, which needs ZIP64");
    }
    newEndRecord_.CommentLength = static_cast<uint16_t>(commentBytes_.size());
    rebuildEndRecordPosition_ = position;
    std::string bytes;
    AppendEndRecord(bytes, newEndRecord_);
    Write(image, position, bytes);
    rebuildCommentPosition_ = position;
    Write(image, position, commentBytes_);
    if (OnRebuildZip) {
        OnRebuildZip(*this, 100, 100);
    }
}

void TArchive::ReplaceContent(std::iostream& image, uint64_t size) {
    const uint64_t oldSize = stream_->Size();
    try {
        stream_->Resize(size);
    } catch (...) {
        try {
            stream_->Resize(oldSize);
        } catch (...) {
            // The resize error is the one to report.
        }
        throw;
    }
    image.flush();
    image.seekg(0);
    std::string buffer(kCopyBlock, '\0');
    uint64_t position = 0;
    while (position < size) {
        size_t block = static_cast<size_t>(std::min<uint64_t>(size - position, kCopyBlock));
        image.read(buffer.data(), static_cast<std::streamsize>(block));
        if (static_cast<size_t>(image.gcount()) != block) {
            throw StreamError("Stream read error", errno);
        }
        stream_->WriteAt(position, std::string_view(buffer.data(), block));
        position += block;
    }
}

void TArchive::RemoveEntry(int index) {
    RequireOpenArchive();
    if (index < 0 || index >= entries_.Count()) {
        throw ZipError("Entry index out of range: " + std::to_string(index));
    }
    const auto position = static_cast<size_t>(index);
    std::unique_ptr<TArchiveEntry> removed = std::move(entries_.items_[position]);
    entries_.items_.erase(entries_.items_.begin() + static_cast<std::ptrdiff_t>(position));
    ForgetName(removed->key_);
    centralDirectoryValid_ = false;
    if (saveMethod_ == FastSave && entries_.Count() > 0 && CanRemoveInPlace(*removed)) {
        RemoveInPlace(*removed);
    } else {
        RemoveByRebuild();
    }
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(3);
    }
}

bool TArchive::CanRemoveInPlace(const TArchiveEntry& removed) const {
    // Overlapping or out-of-range records cannot be moved as a block; a rebuild copies them
    // one by one and reports what is wrong.
    const uint64_t offset = removed.CentralRecord().LocalHeaderOffset;
    const uint64_t end = offset + removed.LocalRecordSize();
    uint64_t moved = 0;
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        const uint64_t start = entry.CentralRecord().LocalHeaderOffset;
        if (start > offset) {
            if (start < end) {
                return false;
            }
            moved += entry.LocalRecordSize();
        } else if (start + entry.LocalRecordSize() > offset) {
            return false;
        }
    }
    return end + moved <= stream_->Size();
}

void TArchive::RemoveInPlace(const TArchiveEntry& removed) {
    const uint64_t offset = removed.CentralRecord().LocalHeaderOffset;
    const uint64_t size = removed.LocalRecordSize();
    uint64_t moved = 0;
    for (int i = 0; i < entries_.Count(); ++i) {
        TCentralDirectoryFile& central = entries_.Items(i).central_;
        if (central.LocalHeaderOffset > offset) {
            moved += entries_.Items(i).LocalRecordSize();
            central.LocalHeaderOffset = static_cast<uint32_t>(central.LocalHeaderOffset - size);
        }
    }
    std::string buffer;
    for (uint64_t done = 0; done < moved;) {
        size_t block = static_cast<size_t>(std::min<uint64_t>(moved - done, kCopyBlock));
        buffer.resize(block);
        stream_->ReadExactAt(offset + size + done, block, buffer.data());
        stream_->WriteAt(offset + done, buffer);
        done += block;
    }
    WriteDirectoryAt(offset + moved, {});
}

void TArchive::RemoveByRebuild() {
    ArchiveImage image(useTempFiles_);
    if (image.InMemory()) {
        RaiseRemoveItems();
    }
    uint64_t position = 0;
    WriteLocalRecords(image.Stream(), position);
    WriteCentralDirectory(image.Stream(), position);
    WriteEndRecord(image.Stream(), position);
    ReplaceContent(image.Stream(), position);
    LoadEntries();
}

void TArchive::SetComment(const std::vector<std::string>& lines) {
    if (lines == Comment()) {
        return;
    }
    commentLines_.clear();
    if (!stream_) {
        return;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    if (text.size() > 0xFFFF) {
        throw ZipError("Archive comment too long");
    }
    commentLines_ = lines;
    commentBytes_ = text;
    endRecord_.CommentLength = static_cast<uint16_t>(text.size());
    std::string bytes;
    AppendEndRecord(bytes, endRecord_);
    bytes += text;
    stream_->WriteAt(endRecordPosition_, bytes);
    stream_->Resize(endRecordPosition_ + bytes.size());
    commentPosition_ = endRecordPosition_ + kEndRecordSize;
}

} // namespace km
