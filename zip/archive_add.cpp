#include "zip/archive.h"

#include "zip/compress_pipeline.h"
#include "zip/extract_files.h"
#include "zip/names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

// One addition of an AddPaths run: the folder entries of a folder, or a file.
struct TArchive::FileStep {
    bool Folder = false;
    std::string Path;
    std::string Name;
    uint32_t Attributes = 0;
    TDateTime Date;
    uint64_t Size = 0;
};

namespace {

// Thrown by a reader when a file listed by the walk is gone; that file is skipped.
struct FileVanished {};

uint32_t AttributesOf(const struct stat& info) {
    uint32_t dos = S_ISDIR(info.st_mode) ? faDirectory : faArchive;
    if ((info.st_mode & 0200) == 0) {
        dos |= faReadOnly;
    }
    return dos | ((info.st_mode & 0xFFFFu) << 16);
}

TDateTime DateOf(const struct stat& info) {
    return std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
}

std::string ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            throw FileVanished{};
        }
        throw OpenFileError(path, errno);
    }
    std::string data;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        data.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw StreamError("Stream read error", error);
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Folder items by name ignoring case, the order in which NTFS lists a folder, so that an
// archive holds the same order whatever file system the tree lies on.
std::vector<std::string> ListFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        throw ZipError("Cannot open folder \"" + folder + "\". " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            names.emplace_back(item->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string fa = FoldCase(a);
        const std::string fb = FoldCase(b);
        return fa != fb ? fa < fb : a < b;
    });
    return names;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string LastComponent(const std::string& path) {
    const std::string trimmed = WithoutTrailingSlash(path);
    size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

std::string TArchive::RelativeName(const std::string& path, const std::string& base) {
    return km::RelativeName(path, base);
}

bool TArchive::AddPaths(const std::vector<std::string>& list, const std::string& base,
                        bool recurse) {
    RequireWritable();
    batchMode_ = true;
    try {
        std::vector<FileStep> steps;
        for (const std::string& line : list) {
            struct stat info {};
            if (::stat(line.c_str(), &info) != 0) {
                continue;
            }
            if (S_ISREG(info.st_mode)) {
                steps.push_back(FileStep{false, line, RelativeName(line, base), AttributesOf(info),
                                         DateOf(info), static_cast<uint64_t>(info.st_size)});
            } else if (S_ISDIR(info.st_mode)) {
                const std::string name = LastComponent(line);
                if (name != "." && name != "..") {
                    // "Dir/" walks as "Dir": a doubled separator would read as a server name.
                    WalkFolder(WithoutTrailingSlash(line), base, recurse, "*.*", steps);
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
    WalkFolder(WithoutTrailingSlash(folder), base, recurse, mask, steps);
    RunSteps(steps);
}

TArchiveEntry* TArchive::AddFile(const std::string& path, const std::string& name) {
    RequireWritable();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return nullptr;
    }
    std::vector<FileStep> steps{FileStep{false, path, name, AttributesOf(info), DateOf(info),
                                         static_cast<uint64_t>(info.st_size)}};
    return RunSteps(steps);
}

void TArchive::WalkFolder(const std::string& folder, const std::string& base, bool recurse,
                          const std::string& mask, std::vector<FileStep>& steps) {
    const bool folderEntries = storeFolders_ && storeRelativePath_;
    const std::vector<std::string> names = ListFolder(folder);
    struct stat self {};
    if (folderEntries && ::stat(folder.c_str(), &self) == 0) {
        steps.push_back(FileStep{true, folder, RelativeName(folder + "/", base), AttributesOf(self),
                                 DateOf(self), 0});
    }
    for (const std::string& name : names) {
        const std::string full = folder + "/" + name;
        struct stat link {};
        struct stat info {};
        if (::lstat(full.c_str(), &link) != 0 || ::stat(full.c_str(), &info) != 0) {
            continue;
        }
        if ((S_ISLNK(link.st_mode) && !followFileLinks_) ||
            std::find(skippedFolders_.begin(), skippedFolders_.end(), full) !=
                skippedFolders_.end()) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Linked folders are not followed: they may lead outside the tree or in a circle.
            if (S_ISLNK(link.st_mode)) {
                continue;
            }
            if (folderEntries) {
                steps.push_back(FileStep{true, full, RelativeName(full + "/", base),
                                         AttributesOf(info), DateOf(info), 0});
            }
            if (recurse) {
                WalkFolder(full, base, recurse, mask, steps);
            }
        } else if (S_ISREG(info.st_mode) && MatchesMask(full, mask) &&
                   !IsExtractionTempName(name)) {
            // An interrupted extraction's temporary file is no part of the product.
            steps.push_back(FileStep{false, full, RelativeName(full, base), AttributesOf(info),
                                     DateOf(info), static_cast<uint64_t>(info.st_size)});
        }
    }
}

TArchiveEntry* TArchive::RunSteps(std::vector<FileStep>& steps) {
    RequireWritable();
    const std::shared_ptr<ArchiveStream> held = stream_;
    std::vector<uint64_t> sizes;
    std::vector<std::string> paths;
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
    BeginBatch();
    try {
        for (const FileStep& step : steps) {
            CheckStillOpen(held);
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
        if (stream_ == held) {
            EndBatch(false);
        }
        throw;
    }
    EndBatch(true);
    return last;
}

TArchiveEntry* TArchive::AddLargeFile(const FileStep& step) {
    if (!batch_.Active) {
        // A rebuild copies the archive for every entry anyway; the file is taken whole.
        CompressPipeline single(Pool(), CompressionLevel(compressionType_), {step.Size},
                                [&step](size_t) { return ReadWholeFile(step.Path); });
        return AddFromPipeline(step.Name, step.Attributes, single, 0, step.Date);
    }
    const std::shared_ptr<ArchiveStream> held = stream_;
    CheckNewName(EntryNameFor(step.Name));
    const int fd = ::open(step.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return nullptr;
    }
    if (fd < 0) {
        throw OpenFileError(step.Path, errno);
    }
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* open) {
        ::close(*open);
        delete open;
    });
    PrepareAddition(step.Name);
    TArchiveEntry* entry = WriteLargeFile(step.Name, step.Attributes, step.Path, fd, step.Date);
    if (!batchMode_) {
        NotifyChange(2);
        CheckStillOpen(held);
    }
    return FinishAddition(step.Name, entry);
}

} // namespace km
