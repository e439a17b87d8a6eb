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
    TOverwriteAction action = overwriteAction_;
    const mode_t umask = ProcessUmask();
    std::unordered_set<std::string> madeFolders;
    std::vector<InflateJob> jobs;
    std::vector<TCentralDirectoryFile> sources;
    std::vector<std::string> names;
    std::vector<int> jobOf(static_cast<size_t>(entries_.Count()), -1);
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        const InflateJob job = InflateJobOf(entry);
        if (!entry.IsFolder() && IsSupported(entry) && entry.Problem().empty() &&
            !IsStreamed(job)) {
            jobOf[static_cast<size_t>(i)] = static_cast<int>(jobs.size());
            jobs.push_back(job);
            sources.push_back(entry.CentralRecord());
            names.push_back(job.Name);
        }
    }
    InflatePipeline pipeline(Pool(), std::move(jobs), [held, sources, names](size_t index) {
        return ReadEntryData(*held, sources[index], names[index]);
    });
    // A hostile archive is refused before anything of it is written.
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        if (!entry.Problem().empty() && entry.LocalRecord().Signature == kLocalFileSignature) {
            throw DamagedEntryError(PrintableName(entry.FileName()), entry.Problem());
        }
    }
    RemoveLeftoverTempFiles(folder);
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
            RemoveLeftoverTempFiles(folder + "/" + sub);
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
        const int job = jobOf[i];
        ExtractOne(entry, target, state, umask, [&](int fd) {
            if (job < 0) {
                StreamEntry(entry, fd, target);
                return;
            }
            progressSize_ = entry.CentralRecord().UncompressedSize;
            const std::string data =
                pipeline.Take(static_cast<size_t>(job),
                              [this](uint64_t current) { RaiseDecompressProgress(current); });
            state_->CheckStillOpen(held);
            WriteAll(fd, data, target);
        });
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
    WriteExtractedFile(target, mode, write);
}

} // namespace km
