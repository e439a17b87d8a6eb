/*
 * Writes extracted files through a temporary file in the target's folder. ExtractedFile creates
 * the .kmzip- file and holds an exclusive lock on it while it is open. On Commit it sets the mode,
 * closes the file and renames it over the target. If the rename crosses devices, the contents are
 * copied into a new temporary in the target folder. An uncommitted temporary is unlinked when
 * discarded, and RemoveLeftoverTempFiles deletes the ones whose lock nobody holds.
 */
#include "zip/extract_files.h"

#include "files/folder_entries.h"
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
    // Copies in 1 MiB blocks. A read of 0 means end of file, and a negative one is reported with
    // errno.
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

// Matches only the prefix followed by exactly six letters or digits, the length of the XXXXXX
// template used below.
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

ExtractedFile::ExtractedFile(SharedFolder folder, const std::string& target)
    : folder_(std::move(folder)) {
    std::string name = std::string(kTempPrefix) + "XXXXXX";
    // name is passed by reference and stored only once the file exists, so a failed create leaves
    // nothing to unlink.
    fd_.Reset(CreateUniqueFileAt(folder_->Get(), name));
    if (!fd_.Valid()) {
        throw CreateFileError(target, errno);
    }
    name_ = std::move(name);
    // The lock tells a later extraction that this file is still wanted.
    ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
}

ExtractedFile::~ExtractedFile() {
    Discard();
}

ExtractedFile::ExtractedFile(ExtractedFile&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::move(other.fd_)), name_(std::move(other.name_)) {
    // Clearing the source's name keeps its destructor from unlinking the file now owned here.
    other.name_.clear();
}

ExtractedFile& ExtractedFile::operator=(ExtractedFile&& other) noexcept {
    if (this != &other) {
        // The file this object held is removed before it takes over the other's.
        Discard();
        folder_ = std::move(other.folder_);
        fd_ = std::move(other.fd_);
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

void ExtractedFile::Discard() noexcept {
    // Closing first also drops the lock. The name is then cleared, so a second call unlinks
    // nothing.
    fd_.Reset();
    if (!name_.empty()) {
        ::unlinkat(folder_->Get(), name_.c_str(), 0);
        name_.clear();
    }
    folder_.reset();
}

void ExtractedFile::StartWriteback() const {
    // Only advice: a failed write shows at close.
    ::sync_file_range(fd_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void ExtractedFile::Commit(int folderFd, const std::string& leaf, const std::string& target,
                           mode_t mode) {
    // The mode is set while the descriptor is open. Close is checked because write errors may show
    // only there.
    if (::fchmod(fd_.Get(), mode) != 0) {
        throw CreateFileError(target, errno);
    }
    if (const int error = fd_.Close()) {
        throw CreateFileError(target, error);
    }
    // After a successful rename the temporary name no longer exists, so it is forgotten and
    // Discard will not unlink it.
    if (RenameAt(folder_->Get(), name_, folderFd, leaf) == 0) {
        name_.clear();
        return;
    }
    // Only a cross-device rename falls back to copying. The temporary is reopened by name because
    // its descriptor is already closed. The copy goes through a second temporary in the target
    // folder, and then the first temporary is removed.
    if (errno != EXDEV) {
        throw CreateFileError(target, errno);
    }
    const FileDescriptor source(OpenRegularAt(folder_->Get(), name_, O_RDONLY));
    const SharedFolder copyFolder =
        std::make_shared<const FileDescriptor>(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!source.Valid() || !copyFolder->Valid()) {
        throw CreateFileError(target, errno);
    }
    WriteExtractedFile(copyFolder, leaf, target, mode,
                       [&](int fd) { CopyAll(source.Get(), fd, target); });
    Discard();
}

SharedFolder OpenFolderOf(const std::string& target, std::string& leaf) {
    const size_t slash = target.find_last_of('/');
    leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    // Example: a/b gives folder a and leaf b, /b gives / and b, and b alone gives . and b.
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // errno from open is restored after the allocation, so a caller that gets an invalid
    // descriptor can still report the cause.
    const int error = errno;
    SharedFolder opened = std::make_shared<const FileDescriptor>(fd);
    errno = error;
    return opened;
}

void WriteExtractedFile(const SharedFolder& folder, const std::string& leaf,
                        const std::string& target, mode_t mode,
                        const std::function<void(int fd)>& write) {
    // If write or Commit throws, the file's destructor unlinks the temporary.
    ExtractedFile file(folder, target);
    write(file.Fd());
    file.Commit(folder->Get(), leaf, target, mode);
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
        // A held lock marks a temporary still open in an ExtractedFile; only temporaries whose
        // lock can be taken here are unlinked.
        if (fd.Valid() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(dir), item->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace km
