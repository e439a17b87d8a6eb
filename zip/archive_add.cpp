/*
 * Turns requests to add files, folders and path lists into a list of FileStep records and carries
 * the list out in order. AddPaths and AddFolder build the list with WalkFolder under rules from
 * RulesFor, which carry the archive's own stat so the archive is not added to itself; AddFile
 * makes a one-step list. RunSteps gives every file up to kStreamedFileSize to a CompressPipeline
 * that reads it through ReadWholeFile, and sends larger files to AddLargeFile, which compresses
 * them as they are read. A file that disappears between the walk and its reading is skipped and
 * does not fail the run.
 */
#include "zip/archive.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "zip/append_writer.h"
#include "zip/archive_state.h"
#include "zip/compress_pipeline.h"
#include "zip/folder_walk.h"
#include "zip/names.h"
#include "zip/rebuild_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

// Thrown by a reader when a file listed by the walk is gone; that file is skipped.
struct FileVanished {};

// Reads 64 KiB chunks until one comes back short, so a file of exactly 65536 bytes takes a second
// read that returns 0 bytes and ends the loop. A missing file throws FileVanished so the caller
// can skip it; any other open or read failure throws an error naming the path.
std::string ReadWholeFile(const std::string& path) {
    // The walk chose whether to follow a link; what stands there now is looked at before it
    // is read, so a FIFO put in a file's place never blocks the backup.
    struct stat info {};
    const FileDescriptor fd(OpenRegular(path, O_RDONLY, LastLink::Followed, info));
    if (!fd.Valid()) {
        if (errno == ENOENT) {
            throw FileVanished{};
        }
        throw OpenFileError(path, errno);
    }
    std::string data;
    // The stat size only sizes the reservation; the loop reads to the end whatever the size is by
    // then.
    if (info.st_size > 0) {
        data.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ReadFull(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            throw ReadError(path, errno);
        }
        data.append(buffer, static_cast<size_t>(n));
        if (size_t(n) < sizeof buffer) {
            return data;
        }
    }
}

// Returns the part after the last '/' once a trailing slash is dropped, or the whole trimmed path
// when it has no slash.
std::string LastComponent(const std::string& path) {
    const std::string trimmed = WithoutTrailingSlash(path);
    size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

std::string TArchive::RelativeName(const std::string& path, const std::string& base) {
    return km::RelativeName(path, base);
}

// Batch mode holds back the per-entry change notices of WriteEntry and RemoveEntry, so a single
// NotifyChange(2) follows the whole list, on failure as on success, before any exception is passed
// on.
bool TArchive::AddPaths(const std::vector<std::string>& list, const std::string& base,
                        bool recurse) {
    RequireWritable();
    const WalkRules rules = RulesFor(base, recurse, "*.*");
    batchMode_ = true;
    try {
        std::vector<FileStep> steps;
        for (const std::string& line : list) {
            struct stat info {};
            // stat follows links, so a link to a folder is walked; a path that cannot be stat'ed
            // is skipped without an error.
            if (::stat(line.c_str(), &info) != 0) {
                continue;
            }
            if (S_ISREG(info.st_mode) && !IsSameFile(info, rules.Archive)) {
                steps.push_back(StepOf(line, RelativeName(line, base), info));
            } else if (S_ISDIR(info.st_mode)) {
                const std::string name = LastComponent(line);
                // A listed "." or ".." is not walked.
                if (name != "." && name != "..") {
                    WalkFolder(WithoutTrailingSlash(line), rules, steps);
                }
            }
        }
        RunSteps(steps);
    } catch (...) {
        batchMode_ = false;
        NotifyChange(2);
        throw;
    }
    batchMode_ = false;
    NotifyChange(2);
    return true;
}

void TArchive::AddFolder(const std::string& folder, const std::string& base, bool recurse,
                         const std::string& mask) {
    RequireWritable();
    std::vector<FileStep> steps;
    WalkFolder(WithoutTrailingSlash(folder), RulesFor(base, recurse, mask), steps);
    RunSteps(steps);
}

// The fifth field starts empty and receives the archive stream's own stat, which the walk and
// AddPaths compare files against. Folder entries are requested only when folders and relative
// paths are both stored.
WalkRules TArchive::RulesFor(const std::string& base, bool recurse, const std::string& mask) const {
    WalkRules rules{base, recurse,          mask,           storeFolders_ && storeRelativePath_,
                    {},   followFileLinks_, skippedFolders_};
    state_->Stream->Stat(rules.Archive);
    return rules;
}

TArchiveEntry* TArchive::AddFile(const std::string& path, const std::string& name) {
    RequireWritable();
    struct stat info {};
    struct stat archive {};
    state_->Stream->Stat(archive);
    // Returns nullptr, adding nothing, when the path cannot be stat'ed or IsSameFile matches it
    // with the archive.
    if (::stat(path.c_str(), &info) != 0 || IsSameFile(info, archive)) {
        return nullptr;
    }
    // Folder is set to false so the single step is always handled as a file, whatever StepOf gave
    // it.
    std::vector<FileStep> steps{StepOf(path, name, info)};
    steps.front().Folder = false;
    return RunSteps(steps);
}

// Returns the entry of the last file step, or nullptr when that step's file vanished or there was
// no file step.
TArchiveEntry* TArchive::RunSteps(std::vector<FileStep>& steps) {
    RequireWritable();
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    std::vector<uint64_t> sizes;
    std::vector<std::string> paths;
    // The pipeline receives the small files in step order, so the counter next, which advances for
    // each such step even when its file vanished, stays that step's pipeline index. Example: steps
    // [small A, folder, large B, small C] give A index 0 and C index 1. The reader lambda holds
    // its own copy of the paths.
    for (const FileStep& step : steps) {
        if (!step.Folder && step.Size <= kStreamedFileSize) {
            sizes.push_back(step.Size);
            paths.push_back(step.Path);
        }
    }
    CompressPipeline pipeline(Pool(), CompressionLevel(compressionType_), sizes,
                              [paths](size_t index) { return ReadWholeFile(paths[index]); });
    TArchiveEntry* last = nullptr;
    size_t next = 0;
    if (saveMethod_ == FastSave) {
        appendWriter_->BeginRun();
    }
    try {
        for (const FileStep& step : steps) {
            // A handler may close or replace the archive during any step; the run stops unless the
            // archive held at its start is still open.
            state_->CheckStillOpen(held);
            if (step.Folder) {
                AddFolderEntries(step.Name, step.Attributes, step.Date);
                continue;
            }
            progressSize_ = step.Size;
            if (step.Size > kStreamedFileSize) {
                last = AddLargeFile(step);
                continue;
            }
            try {
                last = AddFromPipeline(step.Name, step.Attributes, pipeline, next++, step.Date);
            } catch (const FileVanished&) {
                last = nullptr;
            }
        }
    } catch (...) {
        // The append run is ended as failed only while the same archive is still open, then the
        // error is passed on.
        if (state_->StillOpen(held)) {
            appendWriter_->EndRun(false);
        }
        throw;
    }
    appendWriter_->EndRun(true);
    return last;
}

// The name is checked before the file is opened, so an unfit name fails without touching the file.
TArchiveEntry* TArchive::AddLargeFile(const FileStep& step) {
    // Compressed while it is read, in bounded memory, by either save method.
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    CheckNewName(EntryNameFor(step.Name));
    struct stat info {};
    const FileDescriptor file(OpenRegular(step.Path, O_RDONLY, LastLink::Followed, info));
    // A file gone since the walk adds nothing and returns nullptr, as a vanished small file does
    // in RunSteps.
    if (!file.Valid() && errno == ENOENT) {
        return nullptr;
    }
    if (!file.Valid()) {
        throw OpenFileError(step.Path, errno);
    }
    const int fd = file.Get();
    return Addition(step.Name, [&] {
        progressSize_ = step.Size;
        const auto onProgress = [this, &held](uint64_t consumed) {
            RaiseCompressProgress(consumed);
            state_->CheckStillOpen(held);
        };
        const std::string entryName = EntryNameFor(step.Name);
        const int level = CompressionLevel(compressionType_);
        TArchiveEntry* entry = nullptr;
        // An open append run takes the streamed data; otherwise the rebuild writer does, after
        // remove-items progress when no temporary files are used. The descriptor stays open until
        // Addition returns because this lambda reads through it.
        if (appendWriter_->InRun()) {
            entry = &appendWriter_->AddStreamed(entryName, step.Attributes, step.Path, fd,
                                                step.Date, Pool(), level, onProgress);
        } else {
            if (!useTempFiles_) {
                RaiseRemoveItems();
            }
            entry = &rebuildWriter_->AddStreamed(entryName, step.Attributes, step.Path, fd,
                                                 step.Date, Pool(), level, onProgress);
        }
        dirty_ = true;
        if (!batchMode_) {
            NotifyChange(2);
            state_->CheckStillOpen(held);
        }
        return entry;
    });
}

} // namespace km
