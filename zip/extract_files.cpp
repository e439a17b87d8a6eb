#include "zip/extract_files.h"

#include "files/regular_file.h"
#include "files/temporary_name.h"
#include "files/whole_io.h"
#include "zip/zip_error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace km {

namespace {

constexpr std::string_view kTempPrefix = ".kmzip-";

void CopyAll(int from, int to, const std::string& target) {
    std::string block(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ReadFull(from, block.data(), block.size());
        if (n < 0) {
            throw CreateFileError(target, errno);
        }
        if (n == 0) {
            return;
        }
        WriteAll(to, std::string_view(block.data(), static_cast<size_t>(n)), target);
    }
}

} // namespace

void WriteAll(int fd, std::string_view data, const std::string& target) {
    if (const int error = WriteAll(fd, data.data(), data.size())) {
        throw CreateFileError(target, error);
    }
}

bool IsExtractionTempName(std::string_view name) {
    if (name.size() != kTempPrefix.size() + 6 ||
        name.substr(0, kTempPrefix.size()) != kTempPrefix) {
        return false;
    }
    for (char c : name.substr(kTempPrefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

ExtractedFile::ExtractedFile(const std::string& folder, const std::string& target,
                             const std::string& fallback)
    : path_(folder + "/" + std::string(kTempPrefix) + "XXXXXX") {
    fd_.Reset(CreateUniqueFile(path_));
    if (!fd_.Valid() && (errno == ENOENT || errno == ENOTDIR) && !fallback.empty()) {
        path_ = fallback + "/" + std::string(kTempPrefix) + "XXXXXX";
        fd_.Reset(CreateUniqueFile(path_));
    }
    if (!fd_.Valid()) {
        const int error = errno;
        path_.clear();
        throw CreateFileError(target, error);
    }
    // The lock tells a later extraction that this file is still wanted.
    ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
}

ExtractedFile::~ExtractedFile() {
    Discard();
}

ExtractedFile::ExtractedFile(ExtractedFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

ExtractedFile& ExtractedFile::operator=(ExtractedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void ExtractedFile::Discard() noexcept {
    fd_.Reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

void ExtractedFile::StartWriteback() const {
    // Only advice: a failed write shows at close.
    ::sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void ExtractedFile::Commit(const std::string& target, mode_t mode) {
    if (::fchmod(fd_.Get(), mode) != 0) {
        throw CreateFileError(target, errno);
    }
    if (const int error = fd_.Close()) {
        throw CreateFileError(target, error);
    }
    const int error = RenameOver(path_, target);
    if (error == 0) {
        path_.clear();
        return;
    }
    if (error != EXDEV) {
        throw CreateFileError(target, error);
    }
    const FileDescriptor source(OpenRegular(path_, O_RDONLY));
    if (!source.Valid()) {
        throw CreateFileError(target, errno);
    }
    WriteExtractedFile(target, mode, [&](int fd) { CopyAll(source.Get(), fd, target); });
    Discard();
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void WriteExtractedFile(const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write) {
    ExtractedFile file(FolderOf(target), target);
    write(file.Fd());
    file.Commit(target, mode);
}

void RemoveLeftoverTempFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* item = ::readdir(dir)) {
        if (!IsExtractionTempName(item->d_name)) {
            continue;
        }
        // Only a regular file: a FIFO another member put at such a name must not block here.
        const FileDescriptor fd(OpenRegularAt(::dirfd(dir), item->d_name, O_RDONLY));
        if (fd.Valid() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(dir), item->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace km
