/*
 * Extracts entries to disk or to a stream. ExtractAllTo plans the whole run, and CommitExtraction
 * then walks the plan's steps in order: it makes folders beneath the target root without following
 * links, asks OnOverwriteFile about existing files, and commits the files that the InflatePipeline
 * has inflated ahead on the pool. Single entries are streamed straight to a file or an ostream
 * instead. TargetMode checks the entry and works out the permission bits. progressSize_ is shared
 * state: each path sets it before inflating so that RaiseDecompressProgress reports against that
 * entry's size. CheckStillOpen follows every handler call, since a handler may close the archive.
 */
#include "zip/archive.h"

#include "files/beneath_folder.h"
#include "files/folder_sharing.h"
#include "zip/archive_state.h"
#include "zip/archive_stream.h"
#include "zip/entry_names.h"
#include "zip/entry_reader.h"
#include "zip/extract_files.h"
#include "zip/extraction_plan.h"
#include "zip/inflate_pipeline.h"
#include "zip/names.h"
#include "zip/progress_point.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace km {

namespace {

// Runs before any output is made, so a damaged or unsupported entry fails without leaving a file
// behind.
void CheckExtractable(const TArchiveEntry& entry) {
    if (!entry.Problem().empty()) {
        throw DamagedEntryError(PrintableName(entry.FileName()), entry.Problem());
    }
    if (!IsSupported(entry)) {
        throw CannotProcessError(PrintableName(entry.FileName()));
    }
}

// The folder relative beneath root ("" for root itself), opened without following a link;
// invalid with errno.
SharedFolder OpenBeneath(const BeneathFolder& root, const std::string& relative) {
    // For the root itself the descriptor is duplicated with close-on-exec, so the result holds a
    // descriptor of its own rather than root's.
    const int fd = relative.empty() ? ::fcntl(root.RootFd(), F_DUPFD_CLOEXEC, 0)
                                    : root.Open(relative, O_PATH | O_DIRECTORY);
    // errno is saved across the allocation because callers read it when the result is not Valid().
    const int error = errno;
    SharedFolder folder = std::make_shared<const FileDescriptor>(fd);
    errno = error;
    return folder;
}

} // namespace

void TArchive::ExtractAllTo(const std::string& folder) {
    // With no open archive there is nothing to extract, and the call returns quietly.
    if (!state_->Stream) {
        return;
    }
    ExtractionPlan plan = PlanExtraction(entries_, folder);
    CommitExtraction(plan, folder);
}

void TArchive::CommitExtraction(ExtractionPlan& plan, const std::string& folder) {
    // Holding the stream keeps it alive through the run even if a handler closes the archive; each
    // CheckStillOpen is given this pointer.
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    // Files left over by an interrupted extraction go before the workers put theirs beside.
    for (const std::string& leftovers : plan.LeftoverFolders) {
        RemoveLeftoverTempFiles(leftovers);
    }
    // Leftovers are removed even when the plan has no steps.
    if (plan.Steps.empty()) {
        return;
    }
    // Everything goes below the folder, made when missing as an entry's folder is, and is
    // reached from it without following a link: another account may plant one there.
    MakeSharedFolders(folder);
    std::optional<BeneathFolder> root;
    try {
        root.emplace(folder);
    } catch (const std::system_error& e) {
        // The failure is reported under the first step's target.
        throw CreateFileError(plan.Steps.front().Target, e.code().value());
    }
    // The files are written ahead on the pool; each takes its name when its turn comes.
    const std::vector<TCentralDirectoryFile>& sources = plan.Sources;
    // Only Jobs is moved out of the plan; the offset callback reads plan.Sources by reference, so
    // the plan must outlive the pipeline.
    InflatePipeline pipeline(Pool(), *held, *root, std::move(plan.Jobs),
                             [&held, &sources](size_t index, const InflateJob& job) {
                                 return EntryDataOffset(*held, sources[index], job.Name);
                             });
    // A local copy, so a handler that answers with an "all" value governs the rest of this run
    // without changing overwriteAction_.
    TOverwriteAction action = overwriteAction_;
    const mode_t umask = ProcessUmask();
    std::unordered_set<std::string> madeFolders;
    // The folder of the last file written, kept open for the files after it in that folder.
    std::string entryParentKey;
    SharedFolder entryParent;
    for (ExtractionPlan::Step& step : plan.Steps) {
        state_->CheckStillOpen(held);
        const TArchiveEntry& entry = entries_.Items(step.Entry);
        std::string entryFolder = step.Relative;
        // For a file the last component is dropped: "a/b/c.txt" gives "a/b" and "c.txt" gives "".
        // A folder entry keeps its whole path.
        if (!entry.IsFolder()) {
            const size_t slash = entryFolder.rfind('/');
            entryFolder.resize(slash == std::string::npos ? 0 : slash);
        }
        // A folder that cannot be made fails the entry's own write, which names the file.
        if (!entryFolder.empty() && madeFolders.insert(entryFolder).second) {
            root->MakeFolders(entryFolder);
        }
        std::string target = step.Target;
        TargetState& state = step.State;
        if (step.LookAgain) {
            state = LookAt(target);
        }
        if (state.Exists && !S_ISDIR(state.Info.st_mode)) {
            // The handler is asked only while no blanket answer is set; it may change both the
            // action and the target name.
            if (action != oaOverwriteAll && action != oaSkipAll && OnOverwriteFile) {
                const std::string asked = target;
                OnOverwriteFile(*this, target, action);
                state_->CheckStillOpen(held);
                if (target != asked) {
                    state = LookAt(target);
                }
            }
            if (action != oaOverwrite && action != oaOverwriteAll) {
                // Skipping tells the pipeline that this job's output will not be taken.
                if (step.Job >= 0) {
                    pipeline.Skip(static_cast<size_t>(step.Job));
                }
                continue;
            }
        }
        if (entry.IsFolder()) {
            continue;
        }
        const mode_t mode = TargetMode(entry, target, state, umask);
        // A name the handler chose instead is the caller's own path.
        std::string leaf;
        SharedFolder parent;
        // With the planned name, "a/b/c.txt" gives key "a/b" and leaf "c.txt"; without a slash,
        // npos + 1 wraps to 0, so the leaf is the whole path and the key "" opens a duplicate of
        // the root.
        if (target == step.Target) {
            const size_t slash = step.Relative.rfind('/');
            const std::string key =
                slash == std::string::npos ? std::string() : step.Relative.substr(0, slash);
            leaf = step.Relative.substr(slash + 1);
            // The cached folder is reused for consecutive files in the same folder, and reopened
            // when the key changes or the descriptor is invalid.
            if (!entryParent || !entryParent->Valid() || key != entryParentKey) {
                entryParent = OpenBeneath(*root, key);
                entryParentKey = key;
            }
            parent = entryParent;
        } else {
            parent = OpenFolderOf(target, leaf);
        }
        if (!parent->Valid()) {
            throw CreateFileError(target, errno);
        }
        // A step without a pipeline job is inflated inline into the file.
        if (step.Job < 0) {
            WriteExtractedFile(parent, leaf, target, mode,
                               [&](int fd) { StreamEntry(entry, fd, target); });
            continue;
        }
        progressSize_ = entry.CentralRecord().UncompressedSize;
        // Take reports progress for this entry, which is why progressSize_ was set just before.
        ExtractedFile file = pipeline.Take(static_cast<size_t>(step.Job), [this](uint64_t current) {
            RaiseDecompressProgress(current);
        });
        // Checked again because the progress handler may have closed the archive during Take.
        state_->CheckStillOpen(held);
        file.Commit(parent->Get(), leaf, target, mode);
    }
}

void TArchive::ExtractEntryTo(TArchiveEntry& entry, const std::string& target) {
    RequireOpenArchive();
    // A folder entry is only checked for control characters and made; no overwrite question is
    // asked.
    if (entry.IsFolder()) {
        if (HasControlCharacter(entry.FileName())) {
            throw DamagedEntryError(PrintableName(entry.FileName()), kControlCharacterProblem);
        }
        MakeSharedFolders(target);
        return;
    }
    // TargetMode also refuses damaged or unsupported entries before the parent is opened.
    const mode_t mode = TargetMode(entry, target, LookAt(target), ProcessUmask());
    std::string leaf;
    const SharedFolder parent = OpenFolderOf(target, leaf);
    if (!parent->Valid()) {
        throw CreateFileError(target, errno);
    }
    WriteExtractedFile(parent, leaf, target, mode, [&](int fd) { StreamEntry(entry, fd, target); });
}

void TArchive::DecompressEntry(TArchiveEntry& entry, std::ostream& output) {
    RequireOpenArchive();
    CheckExtractable(entry);
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    progressSize_ = entry.CentralRecord().UncompressedSize;
    InflateEntryStreaming(
        *held, EntryDataOffset(*held, entry.CentralRecord(), PrintableName(entry.FileName())),
        InflateJobOf(entry),
        [&](std::string_view piece) {
            output.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            // A failed write on the caller's stream becomes a StreamError carrying errno.
            if (!output) {
                throw StreamError("Stream write error", errno);
            }
        },
        [&](uint64_t current) {
            RaiseDecompressProgress(current);
            // Checked after each progress report because the handler may close the archive
            // mid-entry.
            state_->CheckStillOpen(held);
        });
}

void TArchive::RaiseDecompressProgress(uint64_t current) {
    if (OnDecompressFile) {
        const ProgressPoint point(current, progressSize_);
        OnDecompressFile(*this, point.Current, point.Total);
    }
}

void TArchive::StreamEntry(const TArchiveEntry& entry, int fd, const std::string& target) {
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    progressSize_ = entry.CentralRecord().UncompressedSize;
    InflateEntryStreaming(
        *held, EntryDataOffset(*held, entry.CentralRecord(), PrintableName(entry.FileName())),
        InflateJobOf(entry), [&](std::string_view piece) { WriteAll(fd, piece, target); },
        [&](uint64_t current) {
            RaiseDecompressProgress(current);
            state_->CheckStillOpen(held);
        });
}

mode_t TArchive::TargetMode(const TArchiveEntry& entry, const std::string& target,
                            const TargetState& state, mode_t umask) const {
    CheckExtractable(entry);
    const struct stat& existing = state.Info;
    const bool exists = state.Exists;
    if (exists && S_ISDIR(existing.st_mode)) {
        throw CreateFileError(target, EISDIR);
    }
    const bool existingFile = exists && S_ISREG(existing.st_mode);
    // A target without write permission is refused, also for a user who could override it.
    if (existingFile && ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        throw CreateFileError(target, EACCES);
    }
    // An existing file keeps its permission bits; a new one gets 0666 less the umask, e.g. umask
    // 022 gives 0644.
    mode_t mode = existingFile ? existing.st_mode & 0777 : 0666 & ~umask;
    if (applyAtributes_) {
        // A stored mode of 0777 with umask 022 gives 0755; an entry without a Unix mode yields 0
        // here and falls back to the MS-DOS attribute.
        const uint32_t unixPermissions = entry.UnixMode() & 0777;
        if (unixPermissions != 0) {
            // The stored mode as a new file would get it: never more open than the umask allows.
            mode = unixPermissions & ~umask;
        } else if (entry.Attributes() & faReadOnly) {
            // Read-only entries lose every write bit (0644 becomes 0444); other entries are made
            // writable by their owner (0444 becomes 0644).
            mode &= ~0222;
        } else {
            mode |= 0200;
        }
    }
    return mode;
}

} // namespace km
