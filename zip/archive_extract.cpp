#include "zip/archive.h"

#include "zip/archive_stream.h"
#include "zip/entry_reader.h"
#include "zip/inflate_pipeline.h"
#include "zip/names.h"

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace km {

namespace {

mode_t ProcessUmask() {
    static const mode_t mask = [] {
        mode_t current = ::umask(022);
        ::umask(current);
        return current;
    }();
    return mask;
}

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
    return InflateJob{central.FileName, central.Method, central.Crc32, central.UncompressedSize};
}

void WriteAll(int fd, const std::string& data, const std::string& target) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw CreateFileError(target, errno);
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

void TArchive::CheckStillOpen(const std::shared_ptr<ArchiveStream>& held) const {
    if (stream_ != held) {
        throw ZipError("The archive was closed while it was being worked on");
    }
}

void TArchive::ExtractAllTo(const std::string& folder) {
    if (!stream_) {
        return;
    }
    const std::shared_ptr<ArchiveStream> held = stream_;
    TOverwriteAction action = overwriteAction_;
    std::unordered_set<std::string> madeFolders;
    std::vector<InflateJob> jobs;
    std::vector<TCentralDirectoryFile> sources;
    std::vector<int> jobOf(static_cast<size_t>(entries_.Count()), -1);
    for (int i = 0; i < entries_.Count(); ++i) {
        const TArchiveEntry& entry = entries_.Items(i);
        if (!entry.IsFolder() && IsSupported(entry)) {
            jobOf[static_cast<size_t>(i)] = static_cast<int>(jobs.size());
            jobs.push_back(InflateJobOf(entry));
            sources.push_back(entry.CentralRecord());
        }
    }
    InflatePipeline pipeline(Pool(), std::move(jobs), [held, sources](size_t index) {
        return ReadEntryData(*held, sources[index]);
    });
    for (size_t i = 0; i < jobOf.size(); ++i) {
        CheckStillOpen(held);
        const TArchiveEntry& entry = entries_.Items(static_cast<int>(i));
        const std::string name = EntryFileName(entry.FileName());
        const std::string sub = EntryFolder(entry.FileName());
        if (HasParentComponent(sub + name)) {
            throw CannotProcessError(entry.FileName());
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
                CheckStillOpen(held);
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
        ExtractOne(entry, target, state, [&]() {
            progressSize_ = entry.CentralRecord().UncompressedSize;
            std::string data =
                pipeline.Take(static_cast<size_t>(jobOf[i]),
                              [this](int32_t current) { RaiseDecompressProgress(current); });
            CheckStillOpen(held);
            return data;
        });
    }
}

void TArchive::ExtractEntryTo(TArchiveEntry& entry, const std::string& target) {
    RequireOpenArchive();
    TargetState state;
    state.Exists = ::lstat(target.c_str(), &state.Info) == 0;
    ExtractOne(entry, target, state, [&]() { return DecompressToMemory(entry); });
}

void TArchive::DecompressEntry(TArchiveEntry& entry, std::ostream& output) {
    RequireOpenArchive();
    const std::string data = DecompressToMemory(entry);
    output.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!output) {
        throw StreamError("Stream write error", errno);
    }
}

void TArchive::RaiseDecompressProgress(int32_t current) {
    if (OnDecompressFile) {
        OnDecompressFile(*this, current, static_cast<int32_t>(progressSize_));
    }
}

std::string TArchive::DecompressToMemory(const TArchiveEntry& entry) {
    if (!IsSupported(entry)) {
        throw CannotProcessError(entry.FileName());
    }
    const std::string compressed = ReadEntryData(*stream_, entry.CentralRecord());
    progressSize_ = entry.CentralRecord().UncompressedSize;
    return InflateEntry(InflateJobOf(entry), compressed,
                        [this](int32_t current) { RaiseDecompressProgress(current); });
}

void TArchive::ExtractOne(const TArchiveEntry& entry, const std::string& target,
                          const TargetState& state, const std::function<std::string()>& data) {
    if (entry.IsFolder()) {
        std::error_code ignored;
        std::filesystem::create_directories(target, ignored);
        return;
    }
    if (!IsSupported(entry)) {
        throw CannotProcessError(entry.FileName());
    }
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
    mode_t mode = existingFile ? existing.st_mode & 0777 : 0666 & ~ProcessUmask();
    if (applyAtributes_) {
        const uint32_t unixPermissions = entry.UnixMode() & 0777;
        if (unixPermissions != 0) {
            mode = unixPermissions;
        } else if (entry.Attributes() & faReadOnly) {
            mode &= ~0222;
        } else {
            mode |= 0200;
        }
    }
    const std::string contents = data();
    WriteExtractedFile(target, contents, mode);
}

void TArchive::WriteExtractedFile(const std::string& target, const std::string& contents,
                                  mode_t mode) {
    // The data goes to a new file beside the target, which then replaces the target (or a
    // symbolic link standing there) in one step; a failure leaves the target as it was.
    const size_t slash = target.find_last_of('/');
    std::string temp = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) +
                       "/.kmzip-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw CreateFileError(target, errno);
    }
    try {
        WriteAll(fd, contents, target);
        if (::fchmod(fd, mode) != 0) {
            throw CreateFileError(target, errno);
        }
        if (::close(fd) != 0) {
            fd = -1;
            throw CreateFileError(target, errno);
        }
        fd = -1;
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throw CreateFileError(target, errno);
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        throw;
    }
}

} // namespace km
