#include "zip/archive.h"

#include "zip/archive_state.h"
#include "zip/archive_stream.h"
#include "zip/entry_names.h"
#include "zip/entry_reader.h"
#include "zip/extract_files.h"
#include "zip/inflate_pipeline.h"
#include "zip/names.h"
#include "zip/progress_point.h"

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace km {

namespace {

bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/:", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool IsSupported(const TArchiveEntry& entry) {
    const uint16_t method = entry.CentralRecord().Method;
    return (method == 0 || method == 8) && !entry.Encrypted();
}

InflateJob InflateJobOf(const TArchiveEntry& entry) {
    const TCentralDirectoryFile& central = entry.CentralRecord();
    return InflateJob{PrintableName(entry.FileName()), central.Method, central.Crc32,
                      central.UncompressedSize, central.CompressedSize};
}

void CheckExtractable(const TArchiveEntry& entry) {
    if (!entry.Problem().empty()) {
        throw DamagedEntryError(PrintableName(entry.FileName()), entry.Problem());
    }
    if (!IsSupported(entry)) {
        throw CannotProcessError(PrintableName(entry.FileName()));
    }
}

} // namespace

void TArchive::ExtractAllTo(const std::string& folder) {
    if (!state_->Stream) {
        return;
    }
    const std::shared_ptr<ArchiveStream> held = state_->Stream;
    // A hostile archive is refused before anything of it is written.
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        if (!entry.Problem().empty() && entry.LocalRecord().Signature == kLocalFileSignature) {
            throw DamagedEntryError(PrintableName(entry.FileName()), entry.Problem());
        }
    }
    TOverwriteAction action = overwriteAction_;
    const mode_t umask = ProcessUmask();
    std::unordered_set<std::string> madeFolders;
    // The files are written ahead on the pool; each takes its name when its turn comes.
    std::vector<ExtractJob> jobs;
    std::vector<int> jobOf(static_cast<size_t>(entries_.Count()), -1);
    std::vector<TCentralDirectoryFile> sources;
    // Files left over by an interrupted extraction go before the workers put theirs beside.
    RemoveLeftoverTempFiles(folder);
    std::unordered_set<std::string> cleaned;
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        const std::string sub = EntryFolder(entry.FileName());
        const std::string path = sub + EntryFileName(entry.FileName());
        if (!entry.IsFolder() && IsSupported(entry) && entry.Problem().empty() &&
            !HasParentComponent(path) && !HasControlCharacter(entry.FileName())) {
            if (!sub.empty() && cleaned.insert(sub).second) {
                RemoveLeftoverTempFiles(folder + "/" + sub);
            }
            jobOf[static_cast<size_t>(i)] = static_cast<int>(jobs.size());
            jobs.push_back(ExtractJob{InflateJobOf(entry), folder + "/" + path});
            sources.push_back(entry.CentralRecord());
        }
    }
    if (!jobs.empty()) {
        // The files wait in it: a folder that is missing is made, as an entry's folder is.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    InflatePipeline pipeline(Pool(), *held, folder, std::move(jobs),
                             [&held, &sources](size_t index, const InflateJob& job) {
                                 return EntryDataOffset(*held, sources[index], job.Name);
                             });
    for (size_t i = 0; i < jobOf.size(); ++i) {
        state_->CheckStillOpen(held);
        const TArchiveEntry& entry = entries_.Items(static_cast<int>(i));
        const std::string name = EntryFileName(entry.FileName());
        const std::string sub = EntryFolder(entry.FileName());
        if (HasParentComponent(sub + name)) {
            throw CannotProcessError(PrintableName(entry.FileName()));
        }
        if (HasControlCharacter(entry.FileName())) {
            throw DamagedEntryError(PrintableName(entry.FileName()), kControlCharacterProblem);
        }
        if (!sub.empty() && madeFolders.insert(sub).second) {
            std::error_code ignored;
            std::filesystem::create_directories(folder + "/" + sub, ignored);
        }
        std::string target = folder + "/" + sub + name;
        TargetState state;
        state.Exists = ::lstat(target.c_str(), &state.Info) == 0;
        if (state.Exists && !S_ISDIR(state.Info.st_mode)) {
            if (action != oaOverwriteAll && action != oaSkipAll && OnOverwriteFile) {
                const std::string asked = target;
                OnOverwriteFile(*this, target, action);
                state_->CheckStillOpen(held);
                if (target != asked) {
                    state.Exists = ::lstat(target.c_str(), &state.Info) == 0;
                }
            }
            if (action != oaOverwrite && action != oaOverwriteAll) {
                if (jobOf[i] >= 0) {
                    pipeline.Skip(static_cast<size_t>(jobOf[i]));
                }
                continue;
            }
        }
        if (jobOf[i] < 0) {
            ExtractOne(entry, target, state, umask,
                       [&](int fd) { StreamEntry(entry, fd, target); });
            continue;
        }
        const mode_t mode = TargetMode(entry, target, state, umask);
        progressSize_ = entry.CentralRecord().UncompressedSize;
        ExtractedFile file = pipeline.Take(static_cast<size_t>(jobOf[i]), [this](uint64_t current) {
            RaiseDecompressProgress(current);
        });
        state_->CheckStillOpen(held);
        file.Commit(target, mode);
    }
}

void TArchive::ExtractEntryTo(TArchiveEntry& entry, const std::string& target) {
    RequireOpenArchive();
    TargetState state;
    state.Exists = ::lstat(target.c_str(), &state.Info) == 0;
    ExtractOne(entry, target, state, ProcessUmask(),
               [&](int fd) { StreamEntry(entry, fd, target); });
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
            if (!output) {
                throw StreamError("Stream write error", errno);
            }
        },
        [&](uint64_t current) {
            RaiseDecompressProgress(current);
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

void TArchive::ExtractOne(const TArchiveEntry& entry, const std::string& target,
                          const TargetState& state, mode_t umask,
                          const std::function<void(int fd)>& write) {
    if (entry.IsFolder()) {
        if (HasControlCharacter(entry.FileName())) {
            throw DamagedEntryError(PrintableName(entry.FileName()), kControlCharacterProblem);
        }
        std::error_code ignored;
        std::filesystem::create_directories(target, ignored);
        return;
    }
    WriteExtractedFile(target, TargetMode(entry, target, state, umask), write);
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
    mode_t mode = existingFile ? existing.st_mode & 0777 : 0666 & ~umask;
    if (applyAtributes_) {
        const uint32_t unixPermissions = entry.UnixMode() & 0777;
        if (unixPermissions != 0) {
            // The stored mode as a new file would get it: never more open than the umask allows.
            mode = unixPermissions & ~umask;
        } else if (entry.Attributes() & faReadOnly) {
            mode &= ~0222;
        } else {
            mode |= 0200;
        }
    }
    return mode;
}

} // namespace km
