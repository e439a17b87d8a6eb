/*
 * Writes changes to an open ZIP archive in one of two ways: in place, where a new local record
 * goes where the central directory stood and the directory and end record are written again after
 * it, or by a rebuild, where every record is copied into a temporary file beside the archive that
 * then replaces it by rename. A batch of in-place additions truncates the archive at the old
 * directory once and writes the directory when the batch is flushed or ends, going back to the old
 * directory on failure. The entry list, the cached directory bytes (centralDirectory_ with
 * centralDirectoryValid_), endRecord_ and the end record and comment positions are updated only
 * after the file write succeeds, and failed writes take the new entry back out of the list.
 * Handlers may close or reopen the archive, so operations hold the stream they began with and
 * check it after each callback.
 */
#include "zip/archive.h"

#include "zip/archive_stream.h"
#include "zip/compress_pipeline.h"
#include "zip/deflate.h"
#include "zip/entry_names.h"
#include "zip/names.h"
#include "zip/stream_compressor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace km {

namespace {

constexpr uint16_t kVersion = 20;
// The version made by has the host system in the high byte, 3 for Unix, and version 2.0 as 20 in
// the low byte, which gives 0x0314.
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion;
// Record data is copied in blocks of 1 MiB, so no record is held in memory whole.
constexpr size_t kCopyBlock = 1u << 20;
// Files from this size on get a ZIP64 local header before their compressed size is known:
// incompressible data grows a little when deflated.
constexpr uint64_t kZip64FileSize = 0xF0000000u;

// The new archive of a rebuild: a file beside the archive that replaces it by a rename only
// when complete, so that no failure (a full disk, a kill) damages the archive.
class RebuildImage {
public:
    explicit RebuildImage(const std::string& archive) {
        // realpath resolves links, so the rename replaces the file a link points to rather than
        // the link itself; when it fails, the name is used as given. The temporary file goes in
        // the same folder because rename does not work across file systems.
        char* resolved = ::realpath(archive.c_str(), nullptr);
        target_ = resolved != nullptr ? resolved : archive;
        std::free(resolved);
        const size_t slash = target_.find_last_of('/');
        path_ = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) +
                ".kmzip-rebuild-XXXXXX";
        // mkostemp fills in the XXXXXX of path_ in place and creates the file exclusively. Its
        // descriptor serves fchmod, fsync and Commit, while the ofstream opens the same name a
        // second time for buffered writes.
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw CreateFileError(path_, errno);
        }
        stream_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!stream_) {
            throw CreateFileError(path_, errno);
        }
    }
    ~RebuildImage() {
        // Until Commit hands the descriptor over, destruction (also during an exception) deletes
        // the unfinished image and leaves the archive as it was.
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    RebuildImage(const RebuildImage&) = delete;
    RebuildImage& operator=(const RebuildImage&) = delete;
    std::ostream& Stream() { return stream_; }
    // Puts the image in place of the archive, with the archive's permissions, and returns the
    // descriptor of the new archive.
    int Commit() {
        // Closing flushes the stream's buffer, and only then does fsync on the other descriptor
        // cover all the written bytes.
        stream_.close();
        if (stream_.fail()) {
            throw StreamError("Stream write error", errno);
        }
        struct stat info {};
        // mkostemp creates the file readable and writable by the owner only, so the archive's mode
        // bits are copied over. Failures of stat or fchmod are ignored.
        if (::stat(target_.c_str(), &info) == 0) {
            ::fchmod(fd_, info.st_mode & 07777);
        }
        // The fsync comes before the rename, so that after a crash the archive's name does not
        // point to a file whose data never reached the disk.
        if (::fsync(fd_) != 0 || ::rename(path_.c_str(), target_.c_str()) != 0) {
            throw StreamError("Stream write error", errno);
        }
        const int fd = fd_;
        // Setting fd_ to -1 keeps the destructor from closing and unlinking what is now the
        // archive; the returned descriptor belongs to the caller.
        fd_ = -1;
        return fd;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    std::ofstream stream_;
};

// Every byte of an image goes through here, and position grows by the bytes written, so position
// tracks the image's length and gives the offset of whatever is written next.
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
    // For example, faReadOnly alone gives 0100444, a regular file readable by all, which is 0x8124
    // in the high half. A directory gets 040755, which is 0x41ED.
    uint32_t mode = (attributes & faDirectory)  ? 040755u
                    : (attributes & faReadOnly) ? 0100444u
                                                : 0100644u;
    return (attributes & 0xFFFF) | (mode << 16);
}

} // namespace

int TArchive::CompressionLevel(TZipCompressionType type) {
    // Compression types map to deflate levels from 0 to 9, and any type not listed gets 6.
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
    // Flushing before the check makes a write error that was still in the buffer show in the
    // stream state.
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

void TArchive::RequireWritable() const {
    RequireOpenArchive();
    if (readOnly_) {
        throw ZipError("The archive \"" + fileName_ + "\" is read-only; nothing was changed");
    }
}

CompressionPool& TArchive::Pool() {
    // The pool is created on first use with one worker per hardware thread. hardware_concurrency
    // may return 0, hence the minimum of one.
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
        // Without storeRelativePath_, only what follows the last '/', '\' or ':' is kept, so
        // "docs\a.txt" becomes "a.txt".
        size_t split = stored.find_last_of("/\\:");
        stored = split == std::string::npos ? stored : stored.substr(split + 1);
    }
    return ToArchiveName(stored);
}

void TArchive::RemoveExisting(const std::string& entryName) {
    if (!HasName(entryName)) {
        return;
    }
    // Records move when an entry is removed: what the run wrote so far is made whole first.
    const bool inBatch = batch_.Active;
    if (inBatch) {
        FlushBatch();
    }
    const int existing = IndexOfName(entryName);
    // batchMode_ is set during the removal so that RemoveEntry raises no change notification of
    // its own, and the previous value is restored on success and on error.
    bool previous = batchMode_;
    batchMode_ = true;
    try {
        RemoveEntry(existing);
    } catch (...) {
        batchMode_ = previous;
        throw;
    }
    batchMode_ = previous;
    // A second BeginBatch picks up the directory offset and entry count that the removal left,
    // because the one inside FlushBatch ran before the records moved.
    if (inBatch) {
        BeginBatch();
    }
}

TArchiveEntry* TArchive::AddStream(const std::string& name, uint32_t attributes,
                                   std::istream& stream, TDateTime date) {
    RequireWritable();
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        throw StreamError("Stream read error", errno);
    }
    progressSize_ = bytes.size();
    // The pipeline holds a single item of the data's size, and its loader hands over the bytes by
    // move instead of copying them.
    CompressPipeline pipeline(Pool(), CompressionLevel(compressionType_), {bytes.size()},
                              [&bytes](size_t) { return std::move(bytes); });
    return AddFromPipeline(name, attributes, pipeline, 0, date);
}

void TArchive::PrepareAddition(const std::string& name) {
    // The order of an addition: the folder entries of its folder levels, the removal of an
    // entry of the same name, then the compression with its progress.
    const std::shared_ptr<ArchiveStream> held = stream_;
    // Folder entries are written only when full paths are stored, because bare names have no
    // folder levels.
    if (storeFolders_ && storeRelativePath_) {
        AddFolderEntries(name, faDirectory, std::chrono::system_clock::now());
    }
    RemoveExisting(EntryNameFor(name));
    // The folder additions and the removal may raise handlers that close or reopen the archive,
    // and in that case this check stops the addition.
    CheckStillOpen(held);
}

TArchiveEntry* TArchive::FinishAddition(const std::string& name, TArchiveEntry* entry) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    if (OnAddItem) {
        OnAddItem(*this, name);
        CheckStillOpen(held);
    }
    return entry;
}

TArchiveEntry* TArchive::AddFromPipeline(const std::string& name, uint32_t attributes,
                                         CompressPipeline& pipeline, size_t index, TDateTime date) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    RequireWritable();
    // The name is checked before waiting on the pipeline, so a bad name fails before any folder
    // entry is written or any entry removed.
    CheckNewName(EntryNameFor(name));
    // A file that cannot be read adds no folder entries either; its progress is relayed after
    // them, in the order of an addition.
    pipeline.WaitReady(index);
    PrepareAddition(name);
    // Each progress event also checks that the archive is still open, so a handler that closes it
    // stops the transfer at the next event.
    PreparedData data = pipeline.Take(index, [this, &held](int32_t current) {
        RaiseCompressProgress(current);
        CheckStillOpen(held);
    });
    CheckStillOpen(held);
    return FinishAddition(name, WriteEntry(name, attributes, data, date));
}

void TArchive::CheckNewName(const std::string& entryName) const {
    // A header stores the name length in 16 bits, so 65,535 bytes is the limit. The message shows
    // only the first 64 bytes of the name.
    if (entryName.size() > 0xFFFF) {
        throw ZipError(
            "Name too long for a ZIP archive: " + PrintableName(entryName.substr(0, 64)) + "...");
    }
    if (HasControlCharacter(entryName)) {
        throw ZipError("Cannot add \"" + PrintableName(entryName) +
                       "\": " + kControlCharacterProblem);
    }
}

TArchiveEntry* TArchive::WriteEntry(const std::string& name, uint32_t attributes,
                                    const PreparedData& data, TDateTime date) {
    RequireWritable();
    const std::shared_ptr<ArchiveStream> held = stream_;
    const std::string entryName = EntryNameFor(name);
    CheckNewName(entryName);
    RemoveExisting(entryName);
    progressSize_ = data.UncompressedSize;
    // RebuildAll writes a whole new archive file; any other save method appends in place, inside
    // the batch when one is active.
    TArchiveEntry* entry = saveMethod_ == RebuildAll
                               ? WriteEntryRebuilt(entryName, attributes, data, date)
                               : WriteEntryInPlace(entryName, attributes, data, date);
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(2);
        CheckStillOpen(held);
    }
    return entry;
}

void TArchive::AddFolderEntries(const std::string& name, uint32_t attributes, TDateTime date) {
    RequireWritable();
    const std::string path = ToArchivePath(name);
    size_t end = 0;
    // Every folder level of the path that is not yet in the archive gets an entry. For "a/b/c.txt"
    // the prefixes "a/" and "a/b/" are checked, and the last component never is.
    while ((end = path.find('/', end)) != std::string::npos) {
        ++end;
        const std::string prefix = path.substr(0, end);
        if (!HasName(prefix)) {
            WriteEntry(prefix, attributes, PreparedData{}, date);
        }
    }
}

TArchiveEntry& TArchive::NewEntry(const std::string& entryName, uint32_t attributes,
                                  const PreparedData& data, TDateTime date, uint64_t offset,
                                  bool zip64Header) {
    CheckNewName(entryName);
    TLocalFile local;
    local.Signature = kLocalFileSignature;
    local.VersionNeeded = kVersion;
    // The UTF-8 flag is set only for names that need it and are valid UTF-8, and is clear for all
    // other names.
    local.Flag = NeedsUtf8Flag(entryName) && IsValidUtf8(entryName) ? kUtf8Flag : 0;
    local.Method = data.Method;
    local.DateTime = ToDosDateTime(date);
    local.Crc32 = data.Crc32;
    local.CompressedSize = data.Compressed.size();
    local.UncompressedSize = data.UncompressedSize;
    // CheckNewName above keeps the name within 0xFFFF bytes, so its length fits the 16-bit field.
    local.FileNameLength = static_cast<uint16_t>(entryName.size());
    local.FileName = entryName;
    // The record keeps the extra field its header is written with, so that its size is known.
    std::string header;
    AppendLocalHeader(header, local, zip64Header);
    local.ExtraField = header.substr(kLocalFixedSize + entryName.size());
    local.ExtraFieldLength = static_cast<uint16_t>(local.ExtraField.size());
    TCentralDirectoryFile central;
    central.Signature = kCentralFileSignature;
    central.VersionMadeBy = kMadeByUnix;
    central.VersionNeeded = kVersion;
    central.Flag = local.Flag;
    central.Method = local.Method;
    central.DateTime = local.DateTime;
    central.Crc32 = local.Crc32;
    central.CompressedSize = local.CompressedSize;
    central.UncompressedSize = local.UncompressedSize;
    central.FileNameLength = local.FileNameLength;
    central.ExternalAttributes = WithUnixMode(attributes);
    central.LocalHeaderOffset = offset;
    central.FileName = entryName;
    TArchiveEntry& entry = AppendEntry(central, local);
    // date_ keeps the full date, because the DOS form stored in the records counts seconds in
    // steps of two.
    entry.date_ = date;
    return entry;
}

void TArchive::DropLastEntry() {
    // Undoes the last NewEntry. The entry leaves the name counts and the list, and the cached
    // directory is marked stale because it may already hold the entry's record.
    ForgetName(entries_.items_.back()->key_);
    entries_.items_.pop_back();
    centralDirectoryValid_ = false;
}

void TArchive::ForgetName(const std::string& key) {
    // nameCounts_ counts entries per key, so duplicate names are tracked. A key is erased when its
    // count reaches zero, and an unknown key is ignored.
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
    // The parts in before are written first, then the directory, the ZIP64 end records, the end
    // record and the comment, all in one positioned write. For a 30-byte header and 100 bytes of
    // data at offset 1000, the directory starts at 1130.
    uint64_t directoryOffset = offset;
    for (const iovec& part : before) {
        directoryOffset += part.iov_len;
    }
    // The cached bytes are rebuilt only after a change invalidated them; appends keep the cache
    // valid by adding their one record.
    if (!centralDirectoryValid_) {
        centralDirectory_ = CentralDirectoryBytes();
        centralDirectoryValid_ = true;
    }
    TZipEndRecord record = endRecord_;
    record.Signature = kEndRecordSignature;
    record.EntriesOnDisk = record.TotalEntries = static_cast<uint64_t>(entries_.Count());
    record.CentralDirectorySize = centralDirectory_.size();
    record.CentralDirectoryOffset = directoryOffset;
    record.CommentLength = static_cast<uint16_t>(commentBytes_.size());
    const uint64_t directoryEnd = directoryOffset + centralDirectory_.size();
    std::string endBytes;
    AppendZip64EndRecords(endBytes, record, directoryEnd);
    const uint64_t endPosition = directoryEnd + endBytes.size();
    AppendEndRecord(endBytes, record);
    const uint64_t end = endPosition + kEndRecordSize + commentBytes_.size();
    before.push_back(iovec{centralDirectory_.data(), centralDirectory_.size()});
    before.push_back(iovec{endBytes.data(), endBytes.size()});
    before.push_back(iovec{commentBytes_.data(), commentBytes_.size()});
    stream_->WriteAt(offset, std::move(before));
    // Resizing to the new end drops any older bytes beyond it, such as the tail of a longer
    // directory.
    stream_->Resize(end);
    // The end record and positions in memory change only after the write and the resize succeeded,
    // so a failure leaves them describing the file as it was.
    endRecord_ = record;
    endRecordPosition_ = endPosition;
    commentPosition_ = endRecordPosition_ + kEndRecordSize;
}

void TArchive::BeginBatch() {
    // Batches run only under FastSave. The directory offset, entry count and end record are saved
    // here: the run's first entry is written at that offset, and RollBackBatch restores all three.
    batch_.Active = saveMethod_ == FastSave;
    batch_.Truncated = false;
    batch_.StartOffset = batch_.NextOffset = endRecord_.CentralDirectoryOffset;
    batch_.EntriesBefore = static_cast<size_t>(entries_.Count());
    batch_.EndBefore = endRecord_;
}

void TArchive::FlushBatch() {
    // When the run has truncated the archive, the directory is written after the last entry
    // written so far, and BeginBatch then starts a new run from the updated end record.
    if (batch_.Truncated) {
        WriteDirectoryAt(batch_.NextOffset, {});
    }
    BeginBatch();
}

void TArchive::EndBatch(bool success) {
    if (!batch_.Active) {
        return;
    }
    const Batch batch = batch_;
    // batch_ is cleared before any write, so the archive leaves batch mode even when the write
    // below throws.
    batch_ = Batch{};
    // A run that wrote nothing left the file as it was.
    if (!batch.Truncated) {
        return;
    }
    try {
        // Whatever was written completely stays, as it would after single additions.
        WriteDirectoryAt(batch.NextOffset, {});
        return;
    } catch (...) {
        // When the run succeeded, the write error is rethrown after the rollback; when the run had
        // failed, the write error is swallowed and only the rollback is done.
        if (success) {
            RollBackBatch(batch);
            throw;
        }
    }
    // Reached only when the run had failed and the directory write failed as well.
    RollBackBatch(batch);
}

void TArchive::RollBackBatch(const Batch& batch) {
    // The directory as it was goes back where it was: that needs no more room than before.
    while (static_cast<size_t>(entries_.Count()) > batch.EntriesBefore) {
        DropLastEntry();
    }
    endRecord_ = batch.EndBefore;
    try {
        WriteDirectoryAt(batch.StartOffset, {});
    } catch (...) {
        // The error that ended the run is the one to report.
    }
}

TArchiveEntry* TArchive::WriteEntryInPlace(const std::string& entryName, uint32_t attributes,
                                           const PreparedData& data, TDateTime date) {
    if (batch_.Active) {
        return WriteEntryInBatch(entryName, attributes, data, date);
    }
    // The new record goes where the directory began, over it, and the directory follows in the
    // same write.
    const uint64_t offset = endRecord_.CentralDirectoryOffset;
    const TZipEndRecord previousEnd = endRecord_;
    const bool directoryWasValid = centralDirectoryValid_;
    TArchiveEntry& entry = NewEntry(entryName, attributes, data, date, offset, false);
    // A valid cache is extended by the new record, so the directory need not be rebuilt from the
    // list.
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
            // Writing the old directory at offset again, with the resize after it, removes
            // whatever part of the new record reached the file.
            WriteDirectoryAt(offset, {});
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    return &entry;
}

void TArchive::StartBatchWrite() {
    // Until the run ends the archive has no directory; a kill then leaves local records that
    // a reader finds by scanning, rather than a directory that no longer matches them.
    if (!batch_.Truncated) {
        // Truncation happens once per run, at its first entry, and cuts the file at the old
        // directory's offset.
        stream_->Resize(batch_.StartOffset);
        batch_.Truncated = true;
    }
}

TArchiveEntry* TArchive::WriteEntryInBatch(const std::string& entryName, uint32_t attributes,
                                           const PreparedData& data, TDateTime date) {
    StartBatchWrite();
    const uint64_t offset = batch_.NextOffset;
    const bool directoryWasValid = centralDirectoryValid_;
    TArchiveEntry& entry = NewEntry(entryName, attributes, data, date, offset, false);
    std::string header;
    AppendLocalHeader(header, entry.local_);
    try {
        // Only the header and the data are written; the directory waits until the run is flushed
        // or ends.
        stream_->WriteAt(
            offset, {iovec{header.data(), header.size()},
                     iovec{const_cast<char*>(data.Compressed.data()), data.Compressed.size()}});
    } catch (...) {
        DropLastEntry();
        throw;
    }
    // The cached directory gets the record only after the data is in the file.
    if (directoryWasValid) {
        AppendCentralRecord(centralDirectory_, entry.central_);
    }
    batch_.NextOffset = offset + header.size() + data.Compressed.size();
    return &entry;
}

TArchiveEntry* TArchive::WriteLargeFile(const std::string& name, uint32_t attributes,
                                        const std::string& path, int fd, TDateTime date) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    const std::string entryName = EntryNameFor(name);
    struct stat info {};
    // When fstat fails, info stays zeroed, so the file counts as small and progress reports a size
    // of 0. The header form is chosen before compression because the header is written first.
    const bool zip64 =
        ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kZip64FileSize;
    progressSize_ = static_cast<uint64_t>(info.st_size);
    StartBatchWrite();
    const uint64_t offset = batch_.NextOffset;
    // The entry is recorded with a placeholder of method 8, which is deflate. The CRC and sizes
    // are filled in once streaming ends, and the header is then written again at offset.
    PreparedData placeholder;
    placeholder.Method = 8;
    TArchiveEntry& entry = NewEntry(entryName, attributes, placeholder, date, offset, zip64);
    try {
        std::string header;
        AppendLocalHeader(header, entry.local_, zip64);
        // Compressed pieces are written right after the first header as they arrive, so the file
        // is never held in memory whole.
        uint64_t position = offset + header.size();
        uint64_t nextEvent = kProgressBlock;
        const StreamedData result =
            CompressFileStreaming(Pool(), fd, path, CompressionLevel(compressionType_),
                                  [&](std::string_view piece, uint64_t consumed) {
                                      stream_->WriteAt(position, piece);
                                      position += piece.size();
                                      // One event for each full 64 KiB of output, as the whole-file
                                      // path raises them.
                                      for (; nextEvent <= position - offset - header.size();
                                           nextEvent += kProgressBlock) {
                                          RaiseCompressProgress(static_cast<int32_t>(consumed));
                                          CheckStillOpen(held);
                                      }
                                  });
        // Without ZIP64 fields, a size at or above the escape value cannot be stored. This happens
        // when the file grew past its fstat size while it was being read.
        if (!zip64 &&
            (result.CompressedSize >= kZip64Escape || result.UncompressedSize >= kZip64Escape)) {
            throw ZipError("\"" + path + "\" grew while it was being added");
        }
        entry.local_.Crc32 = entry.central_.Crc32 = result.Crc32;
        entry.local_.CompressedSize = entry.central_.CompressedSize = result.CompressedSize;
        entry.local_.UncompressedSize = entry.central_.UncompressedSize = result.UncompressedSize;
        std::string finalHeader;
        AppendLocalHeader(finalHeader, entry.local_, zip64);
        stream_->WriteAt(offset, finalHeader);
        batch_.NextOffset = position;
    } catch (...) {
        // The entry is dropped only while the same archive is open; once a handler has reopened
        // it, the list describes the new file.
        if (stream_ == held) {
            DropLastEntry();
        }
        throw;
    }
    // The cached directory lacks this entry's record, so it is rebuilt on the next directory
    // write.
    centralDirectoryValid_ = false;
    dirty_ = true;
    return &entry;
}

void TArchive::RaiseRemoveItems() {
    // The image goes to a file: of measuring the entries only the progress remains.
    const std::shared_ptr<ArchiveStream> held = stream_;
    const int count = entries_.Count();
    // There is one event per entry, from 0 to count - 1. OnRemoveItems is tested in the loop
    // condition, so a handler that clears it ends the events.
    for (int i = 0; i < count && OnRemoveItems; ++i) {
        OnRemoveItems(*this, i, count - 1);
        CheckStillOpen(held);
    }
}

TArchiveEntry* TArchive::WriteEntryRebuilt(const std::string& entryName, uint32_t attributes,
                                           const PreparedData& data, TDateTime date) {
    if (!useTempFiles_) {
        RaiseRemoveItems();
    }
    TArchiveEntry* added = nullptr;
    const std::shared_ptr<ArchiveStream> held = stream_;
    try {
        // The image gets the existing records, then the new record at the image's current end,
        // then a directory holding every entry, then the end record. The new offset is appended to
        // newLocalOffsets_ so that the list keeps one offset per entry.
        RebuildInto([&](std::ostream& image, uint64_t& position) {
            WriteLocalRecords(image, position);
            TArchiveEntry& entry = NewEntry(entryName, attributes, data, date, position, false);
            added = &entry;
            newLocalOffsets_.push_back(position);
            std::string header;
            AppendLocalHeader(header, entry.local_);
            Write(image, position, header);
            Write(image, position, data.Compressed);
            WriteCentralDirectory(image, position);
            WriteEndRecord(image, position);
        });
    } catch (...) {
        // The entry is dropped only if NewEntry ran and no handler replaced the archive.
        if (added != nullptr && stream_ == held) {
            DropLastEntry();
        }
        throw;
    }
    // The offsets and end record in memory switch to the new file only after the rename succeeded.
    AdoptRebuild();
    return added;
}

void TArchive::AdoptRebuild() {
    // newLocalOffsets_ must hold one offset per entry in entry order, as WriteLocalRecords and
    // WriteEntryRebuilt leave it.
    endRecord_ = newEndRecord_;
    endRecordPosition_ = rebuildEndRecordPosition_;
    commentPosition_ = rebuildCommentPosition_;
    for (int i = 0; i < entries_.Count(); ++i) {
        entries_.Items(i).central_.LocalHeaderOffset = newLocalOffsets_[static_cast<size_t>(i)];
    }
    centralDirectoryValid_ = false;
}

void TArchive::WriteArchiveImage(std::ostream& image) {
    // A complete archive is written to any stream, with offsets counted from 0. The open archive's
    // file is not changed, but newEndRecord_, newLocalOffsets_ and the rebuild positions are
    // overwritten.
    RequireOpenArchive();
    uint64_t position = 0;
    WriteLocalRecords(image, position);
    WriteCentralDirectory(image, position);
    WriteEndRecord(image, position);
}

void TArchive::WriteLocalRecords(std::ostream& image, uint64_t& position) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    const int count = entries_.Count();
    newLocalOffsets_.assign(static_cast<size_t>(count), 0);
    std::string buffer;
    for (int i = 0; i < count; ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        newLocalOffsets_[static_cast<size_t>(i)] = position;
        // Each local header is read from the file again, so a header that is not there stops the
        // rebuild with the entry's name.
        const TLocalFile local = ReadLocalHeader(entry);
        if (local.Signature != kLocalFileSignature) {
            throw DamagedEntryError(PrintableName(entry.FileName()), "local header not found");
        }
        std::string header;
        AppendLocalHeader(header, local);
        Write(image, position, header);
        // The data follows the header as stored in the file: a header at 100 with a 5-byte name
        // and no extra field has its data at 100 + kLocalFixedSize + 5. Sizes come from the
        // central record, and a data descriptor is copied along when flag bit 3 is set.
        uint64_t dataOffset = entry.CentralRecord().LocalHeaderOffset + kLocalFixedSize +
                              local.FileName.size() + local.ExtraField.size();
        uint64_t left = entry.CentralRecord().CompressedSize +
                        ((entry.CentralRecord().Flag & 8) ? kDataDescriptorSize : 0);
        while (left > 0) {
            size_t block = static_cast<size_t>(std::min<uint64_t>(left, kCopyBlock));
            buffer.resize(block);
            // Reads go through held, the stream taken at the start of the copy, and the check
            // after each handler stops the copy once stream_ no longer matches it.
            held->ReadExactAt(dataOffset, block, buffer.data());
            Write(image, position, buffer);
            dataOffset += block;
            left -= block;
        }
        if (OnRebuildZip) {
            OnRebuildZip(*this, i, count - 1);
            CheckStillOpen(held);
        }
    }
}

void TArchive::WriteCentralDirectory(std::ostream& image, uint64_t& position) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    const int count = entries_.Count();
    // The image's end record starts as a copy of the current one, with its counts and offset set
    // for the image; its size is set once all records are written.
    newEndRecord_ = endRecord_;
    newEndRecord_.Signature = kEndRecordSignature;
    newEndRecord_.EntriesOnDisk = newEndRecord_.TotalEntries = static_cast<uint64_t>(count);
    newEndRecord_.CentralDirectoryOffset = position;
    const uint64_t start = position;
    for (int i = 0; i < count; ++i) {
        TCentralDirectoryFile central = entries_.Items(i).CentralRecord();
        // Each record points to its local header's position in the image, not to its position in
        // the old file.
        central.LocalHeaderOffset = newLocalOffsets_[static_cast<size_t>(i)];
        std::string bytes;
        AppendCentralRecord(bytes, central);
        Write(image, position, bytes);
        if (OnRebuildZip) {
            OnRebuildZip(*this, i, count - 1);
            CheckStillOpen(held);
        }
    }
    newEndRecord_.CentralDirectorySize = position - start;
}

void TArchive::WriteEndRecord(std::ostream& image, uint64_t& position) {
    const std::shared_ptr<ArchiveStream> held = stream_;
    newEndRecord_.CommentLength = static_cast<uint16_t>(commentBytes_.size());
    std::string zip64;
    // Any ZIP64 end records go between the directory and the end record. The positions recorded
    // here become the archive's only when AdoptRebuild runs.
    AppendZip64EndRecords(zip64, newEndRecord_, position);
    Write(image, position, zip64);
    rebuildEndRecordPosition_ = position;
    std::string bytes;
    AppendEndRecord(bytes, newEndRecord_);
    Write(image, position, bytes);
    rebuildCommentPosition_ = position;
    Write(image, position, commentBytes_);
    if (OnRebuildZip) {
        OnRebuildZip(*this, 100, 100);
        CheckStillOpen(held);
    }
}

void TArchive::RebuildInto(
    const std::function<void(std::ostream& image, uint64_t& position)>& write) {
    // The callback writes the image, which is then renamed over the archive, and stream_ takes its
    // descriptor. If the callback or Commit throws, the image's destructor deletes the temporary
    // file.
    RebuildImage image(fileName_);
    uint64_t position = 0;
    write(image.Stream(), position);
    stream_->Replace(image.Commit());
}

void TArchive::RemoveEntry(int index) {
    RequireWritable();
    if (index < 0 || index >= entries_.Count()) {
        throw ZipError("Entry index out of range: " + std::to_string(index));
    }
    const std::shared_ptr<ArchiveStream> held = stream_;
    const auto position = static_cast<size_t>(index);
    // The entry leaves the list before the file changes, because both paths below write the
    // directory from the list.
    std::unique_ptr<TArchiveEntry> removed = std::move(entries_.items_[position]);
    entries_.items_.erase(entries_.items_.begin() + static_cast<std::ptrdiff_t>(position));
    ForgetName(removed->key_);
    centralDirectoryValid_ = false;
    try {
        // Removal in place needs FastSave, at least one remaining entry and records that can move
        // as one block; in every other case the archive is rebuilt.
        if (saveMethod_ == FastSave && entries_.Count() > 0 && CanRemoveInPlace(*removed)) {
            RemoveInPlace(*removed);
        } else {
            RemoveByRebuild();
        }
    } catch (...) {
        // A failed removal leaves the archive as it was; so does the list.
        if (stream_ == held && static_cast<size_t>(entries_.Count()) >= position) {
            ++nameCounts_[removed->key_];
            entries_.items_.insert(entries_.items_.begin() + static_cast<std::ptrdiff_t>(position),
                                   std::move(removed));
            centralDirectoryValid_ = false;
        }
        throw;
    }
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(3);
        CheckStillOpen(held);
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
        // Records after the removed one move down as one block, so none may start inside the
        // removed record, and every record before it must end by the removed record's start. moved
        // adds up the records after it.
        if (start > offset) {
            if (start < end) {
                return false;
            }
            moved += entry.LocalRecordSize();
        } else if (start + entry.LocalRecordSize() > offset) {
            return false;
        }
    }
    // The block to move ends at end + moved, which must lie within the file. A 50-byte record at
    // 100 with 200 bytes of records after it needs a file of at least 350 bytes.
    return end + moved <= stream_->Size();
}

void TArchive::RemoveInPlace(const TArchiveEntry& removed) {
    const uint64_t offset = removed.CentralRecord().LocalHeaderOffset;
    const uint64_t size = removed.LocalRecordSize();
    uint64_t moved = 0;
    for (int i = 0; i < entries_.Count(); ++i) {
        TCentralDirectoryFile& central = entries_.Items(i).central_;
        // Every record after the removed one moves down by its size, so with a 50-byte record at
        // 100, a record at 150 moves to 100.
        if (central.LocalHeaderOffset > offset) {
            moved += entries_.Items(i).LocalRecordSize();
            central.LocalHeaderOffset -= size;
        }
    }
    std::string buffer;
    // Blocks are copied front to back; since the target lies below the source, each block is read
    // before any write reaches its bytes.
    for (uint64_t done = 0; done < moved;) {
        size_t block = static_cast<size_t>(std::min<uint64_t>(moved - done, kCopyBlock));
        buffer.resize(block);
        stream_->ReadExactAt(offset + size + done, block, buffer.data());
        stream_->WriteAt(offset + done, buffer);
        done += block;
    }
    // The directory goes right after the moved block, and the resize in WriteDirectoryAt drops the
    // old tail.
    WriteDirectoryAt(offset + moved, {});
}

void TArchive::RemoveByRebuild() {
    if (!useTempFiles_) {
        RaiseRemoveItems();
    }
    RebuildInto([this](std::ostream& image, uint64_t& position) {
        WriteLocalRecords(image, position);
        WriteCentralDirectory(image, position);
        WriteEndRecord(image, position);
    });
    LoadEntries();
}

void TArchive::SetComment(const std::vector<std::string>& lines) {
    if (lines == Comment()) {
        return;
    }
    // Without an open archive, the stored lines are cleared whatever lines were given.
    if (!stream_) {
        commentLines_.clear();
        return;
    }
    RequireWritable();
    std::string text;
    for (const std::string& line : lines) {
        // Every line ends in CR LF, the last one included, so the lines "a" and "bc" give 7 bytes.
        text += line + "\r\n";
    }
    // The end record stores the comment length in 16 bits.
    if (text.size() > 0xFFFF) {
        throw ZipError("Archive comment too long");
    }
    TZipEndRecord record = endRecord_;
    record.CommentLength = static_cast<uint16_t>(text.size());
    std::string bytes;
    AppendEndRecord(bytes, record);
    bytes += text;
    // The end record is written again in place with the new length and the comment after it. The
    // resize cuts off a longer old comment, and nothing before the end record moves.
    stream_->WriteAt(endRecordPosition_, bytes);
    stream_->Resize(endRecordPosition_ + bytes.size());
    endRecord_ = record;
    commentLines_ = lines;
    commentBytes_ = text;
    commentPosition_ = endRecordPosition_ + kEndRecordSize;
}

} // namespace km
