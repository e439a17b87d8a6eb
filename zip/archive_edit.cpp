/*
 * Holds TArchive's single-entry operations: choosing a compression level, creating an empty
 * archive, adding from a stream or a pipeline, writing an entry with its folder entries, removing
 * entries and setting the comment. Each addition goes through Addition, which adds missing folder
 * entries, removes an entry of the same name and then calls the writing step; WriteEntry gives the
 * data to the rebuild writer under RebuildAll and to the append writer otherwise. A removal either
 * cuts the entry out through the append writer or rebuilds the whole archive and reloads it.
 * batchMode_ holds back change notices while one operation makes several changes, and steps that
 * call out to handlers check afterwards that the same archive is still open.
 */
#include "zip/archive.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "zip/append_writer.h"
#include "zip/archive_state.h"
#include "zip/compress_pipeline.h"
#include "zip/entry_names.h"
#include "zip/names.h"
#include "zip/progress_point.h"
#include "zip/rebuild_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <istream>
#include <iterator>
#include <ostream>
#include <sys/stat.h>

namespace km {

int TArchive::CompressionLevel(TZipCompressionType type) {
    switch (type) {
    case ctMaximum:
        return 9;
    case ctFast:
    case ctSuperFast:
        return 1;
    case ctNone:
        return 0;
    // Any compression type not listed here falls back to level 6.
    default:
        return 6;
    }
}

namespace {

// An end record with only its signature set and its other fields as TZipEndRecord
// default-constructs them.
std::string EmptyArchiveBytes() {
    TZipEndRecord record;
    record.Signature = kEndRecordSignature;
    std::string bytes;
    AppendEndRecord(bytes, record);
    return bytes;
}

} // namespace

void TArchive::CreateEmptyArchive(std::ostream& stream) {
    const std::string bytes = EmptyArchiveBytes();
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.flush();
    // The stream state is tested once, after the flush, so a failure of either the write or the
    // flush is reported.
    if (!stream) {
        throw StreamError("Stream write error", errno);
    }
}

void TArchive::CreateEmptyArchive(const std::string& fileName) {
    // Written in place: a caller may hold the file open (a backup's temporary file). The name
    // is the user's, a link at it is followed as when an archive is opened.
    struct stat info {};
    // O_TRUNC empties an existing file, so only the empty archive's bytes remain.
    FileDescriptor file(
        OpenRegular(fileName, O_WRONLY | O_CREAT | O_TRUNC, LastLink::Followed, info, 0666));
    if (!file.Valid()) {
        throw CreateFileError(fileName, errno);
    }
    const std::string bytes = EmptyArchiveBytes();
    int error = WriteAll(file.Get(), bytes.data(), bytes.size());
    // The close result counts only if the write succeeded, so a write error is reported ahead of a
    // close error.
    if (const int closed = file.Close(); error == 0) {
        error = closed;
    }
    if (error != 0) {
        throw WriteError(fileName, error);
    }
}

void TArchive::RaiseCompressProgress(uint64_t current) {
    if (OnCompressFile) {
        const ProgressPoint point(current, progressSize_);
        OnCompressFile(*this, point.Current, point.Total);
    }
}

void TArchive::RaiseRemoveItems() {
    // The image goes to a file: of measuring the entries only the progress remains.
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    const int count = entries_.Count();
    // OnRemoveItems is tested every turn, so a handler that clears itself ends the loop. With 3
    // entries the calls get (0,2), (1,2) and (2,2).
    for (int i = 0; i < count && OnRemoveItems; ++i) {
        OnRemoveItems(*this, i, count - 1);
        state_->CheckStillOpen(held);
    }
}

std::string TArchive::EntryNameFor(const std::string& name) const {
    std::string stored = name;
    // Without relative paths only the text after the last '/', '\' or ':' is kept: "C:\docs\a.txt"
    // gives "a.txt".
    if (!storeRelativePath_) {
        size_t split = stored.find_last_of("/\\:");
        stored = split == std::string::npos ? stored : stored.substr(split + 1);
    }
    return ToArchiveName(stored);
}

void TArchive::CheckNewName(const std::string& entryName) const {
    // A ZIP name length is a 16-bit field, so names over 65535 bytes are refused; the message
    // shows only the first 64 characters.
    if (entryName.size() > 0xFFFF) {
        throw ZipError(
            "Name too long for a ZIP archive: " + PrintableName(entryName.substr(0, 64)) + "...");
    }
    if (HasControlCharacter(entryName)) {
        throw ZipError("Cannot add \"" + PrintableName(entryName) +
                       "\": " + kControlCharacterProblem);
    }
}

void TArchive::RemoveExisting(const std::string& entryName) {
    if (!state_->Directory.HasName(entryName)) {
        return;
    }
    // Records move when an entry is removed: what the run wrote so far is made whole first.
    const bool inRun = appendWriter_->InRun();
    // A run cut short for the removal is begun again afterwards only under FastSave.
    if (inRun) {
        appendWriter_->FlushRun();
    }
    const int existing = state_->Directory.IndexOfName(entryName);
    bool previous = batchMode_;
    // Batch mode keeps RemoveEntry from sending its own change notice; the caller's setting is
    // restored on both paths.
    batchMode_ = true;
    try {
        RemoveEntry(existing);
    } catch (...) {
        batchMode_ = previous;
        throw;
    }
    batchMode_ = previous;
    if (inRun && saveMethod_ == FastSave) {
        appendWriter_->BeginRun();
    }
}

TArchiveEntry* TArchive::AddStream(const std::string& name, uint32_t attributes,
                                   std::istream& stream, TDateTime date) {
    RequireWritable();
    // The whole stream is read into memory before compression starts.
    std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        throw StreamError("Stream read error", errno);
    }
    progressSize_ = bytes.size();
    // One item at index 0; its reader moves the bytes out, so it can only be asked for once.
    CompressPipeline pipeline(Pool(), CompressionLevel(compressionType_), {bytes.size()},
                              [&bytes](size_t) { return std::move(bytes); });
    return AddFromPipeline(name, attributes, pipeline, 0, date);
}

TArchiveEntry* TArchive::Addition(const std::string& name,
                                  const std::function<TArchiveEntry*()>& write) {
    // The order of an addition: the folder entries of its folder levels, the removal of an
    // entry of the same name, then the compression with its progress and the writing. A
    // failure takes the folder entries added for it out again.
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    const int before = entries_.Count();
    int folders = 0;
    TArchiveEntry* entry = nullptr;
    try {
        if (storeFolders_ && storeRelativePath_) {
            AddFolderEntries(name, faDirectory, std::chrono::system_clock::now());
        }
        folders = entries_.Count() - before;
        RemoveExisting(EntryNameFor(name));
        state_->CheckStillOpen(held);
        entry = write();
    } catch (...) {
        if (state_->StillOpen(held)) {
            // folders is set only after AddFolderEntries returns, so a failure midway falls back
            // to the count difference, which covers the folder entries added before it. A
            // difference of zero or less, as after removing an existing entry, drops nothing.
            DropLastEntries(folders > 0 ? folders : entries_.Count() - before);
        }
        throw;
    }
    // OnAddItem runs only after a successful write; its handler may close the archive, hence the
    // check after it.
    if (OnAddItem) {
        OnAddItem(*this, name);
        state_->CheckStillOpen(held);
    }
    return entry;
}

void TArchive::DropLastEntries(int count) {
    // The append writer first tries to take the entries out of its unflushed run; only if it
    // cannot is the run flushed and each entry removed from the end.
    if (count <= 0 || appendWriter_->DropFromRun(count)) {
        return;
    }
    const bool inRun = appendWriter_->InRun();
    const bool previous = batchMode_;
    batchMode_ = true;
    try {
        if (inRun) {
            appendWriter_->FlushRun();
        }
        for (int i = 0; i < count; ++i) {
            RemoveEntry(entries_.Count() - 1);
        }
        if (inRun && saveMethod_ == FastSave) {
            appendWriter_->BeginRun();
        }
    } catch (...) {
        // The error that ended the addition is the one to report.
    }
    batchMode_ = previous;
}

TArchiveEntry* TArchive::AddFromPipeline(const std::string& name, uint32_t attributes,
                                         CompressPipeline& pipeline, size_t index, TDateTime date) {
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    RequireWritable();
    // The name is checked before waiting, so an unfit name fails without waiting for compression.
    CheckNewName(EntryNameFor(name));
    // A file that cannot be read adds no folder entries either; its progress is relayed after
    // them, in the order of an addition.
    pipeline.WaitReady(index);
    return Addition(name, [&] {
        // Take hands over this index's compressed data, relaying its progress and stopping if a
        // progress handler closed the archive.
        PreparedData data = pipeline.Take(index, [this, &held](uint64_t current) {
            RaiseCompressProgress(current);
            state_->CheckStillOpen(held);
        });
        state_->CheckStillOpen(held);
        return WriteEntry(name, attributes, data, date);
    });
}

TArchiveEntry* TArchive::WriteEntry(const std::string& name, uint32_t attributes,
                                    const PreparedData& data, TDateTime date) {
    RequireWritable();
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    const std::string entryName = EntryNameFor(name);
    CheckNewName(entryName);
    RemoveExisting(entryName);
    // The uncompressed size becomes the total for the progress reported while the entry is
    // written.
    progressSize_ = data.UncompressedSize;
    TArchiveEntry* entry = nullptr;
    if (saveMethod_ == RebuildAll) {
        if (!useTempFiles_) {
            RaiseRemoveItems();
        }
        entry = &rebuildWriter_->Add(entryName, attributes, data, date);
    } else {
        entry = &appendWriter_->Add(entryName, attributes, data, date);
    }
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(2);
        state_->CheckStillOpen(held);
    }
    return entry;
}

// Creates an empty entry for each folder level of the name that the directory lacks: "a/b/c.txt"
// adds "a/" and then "a/b/". A name without '/' adds nothing, and for "a/b/" the name itself is
// one of the levels.
void TArchive::AddFolderEntries(const std::string& name, uint32_t attributes, TDateTime date) {
    RequireWritable();
    const std::string path = ToArchivePath(name);
    size_t end = 0;
    while ((end = path.find('/', end)) != std::string::npos) {
        ++end;
        const std::string prefix = path.substr(0, end);
        if (!state_->Directory.HasName(prefix)) {
            WriteEntry(prefix, attributes, PreparedData{}, date);
        }
    }
}

void TArchive::RemoveEntry(int index) {
    RequireWritable();
    ArchiveDirectory& directory = state_->Directory;
    if (index < 0 || index >= directory.Count()) {
        throw ZipError("Entry index out of range: " + std::to_string(index));
    }
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    // The entry is taken out of the list before either writer runs, so it is gone from the list
    // the writer works with.
    std::unique_ptr<TArchiveEntry> removed = directory.Take(index);
    try {
        // In-place removal by the append writer is used only under FastSave, while other entries
        // remain and CanRemove agrees; otherwise the whole archive is rebuilt and reread with
        // Load.
        if (saveMethod_ == FastSave && directory.Count() > 0 &&
            appendWriter_->CanRemove(*removed)) {
            appendWriter_->Remove(*removed);
        } else {
            if (!useTempFiles_) {
                RaiseRemoveItems();
            }
            rebuildWriter_->Rebuild();
            Load(held);
        }
    } catch (...) {
        // A failed removal leaves the archive as it was; so does the list.
        if (state_->StillOpen(held) && directory.Count() >= index) {
            directory.Insert(index, std::move(removed));
        }
        throw;
    }
    dirty_ = true;
    if (!batchMode_) {
        NotifyChange(3);
        state_->CheckStillOpen(held);
    }
}

void TArchive::WriteArchiveImage(std::ostream& image) {
    // Only an open archive is needed, not a writable one.
    RequireOpenArchive();
    rebuildWriter_->WriteImage(image);
}

void TArchive::SetComment(const std::vector<std::string>& lines) {
    // An unchanged comment writes nothing; with no open stream only the stored lines are cleared.
    if (lines == Comment()) {
        return;
    }
    if (!state_->Stream) {
        commentLines_.clear();
        return;
    }
    RequireWritable();
    std::string text;
    for (const std::string& line : lines) {
        // Every line, the last too, ends in CRLF: {"a","b"} gives "a\r\nb\r\n", 6 bytes.
        text += line + "\r\n";
    }
    // The ZIP comment length is a 16-bit field, so over 65535 bytes is refused.
    if (text.size() > 0xFFFF) {
        throw ZipError("Archive comment too long");
    }
    appendWriter_->WriteComment(text);
    // The stored lines change only after the comment was written without error.
    commentLines_ = lines;
}

} // namespace km
