#include "files/durable_file.h"

#include "files/folder_sharing.h"
#include "files/whole_io.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km {
namespace {

constexpr std::string_view kUnique = "XXXXXX";

[[noreturn]] void Throw(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

// The folder of path with its trailing '/', and the name in it.
std::pair<std::string, std::string> Split(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {"./", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string TemporaryPrefix(const std::string& target, std::string_view marker) {
    const auto [folder, name] = Split(target);
    return folder + '.' + name + std::string(marker);
}

} // namespace

DurableFile::DurableFile(std::string target, std::string_view marker)
    : target_(std::move(target)),
      temporary_(TemporaryPrefix(target_, marker) + std::string(kUnique)) {
    fd_.Reset(::mkostemp(temporary_.data(), O_CLOEXEC));
    if (!fd_.Valid()) {
        const int error = errno;
        temporary_.clear();
        Throw(error, target_);
    }
}

DurableFile::DurableFile(std::string target, std::string temporary, FileDescriptor file)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(file)) {}

DurableFile::~DurableFile() {
    Discard();
}

void DurableFile::RemoveLeftovers(const std::string& target, std::string_view marker) {
    const auto [folder, name] = Split(target);
    const std::string prefix = '.' + name + std::string(marker);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view found = entry->d_name;
        if (found.size() == prefix.size() + kUnique.size() && found.starts_with(prefix)) {
            ::unlink((folder + std::string(found)).c_str());
        }
    }
}

void DurableFile::Keep() noexcept {
    fd_.Reset();
    temporary_.clear();
}

void DurableFile::Discard() noexcept {
    fd_.Reset();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void DurableFile::Write(std::string_view bytes) {
    if (!fd_.Valid()) {
        Throw(EBADF, target_);
    }
    if (const int error = WriteAll(fd_.Get(), bytes.data(), bytes.size())) {
        Throw(error, target_);
    }
}

void DurableFile::Finish(mode_t mode) {
    if (!fd_.Valid()) {
        Throw(EBADF, target_);
    }
    // The data reaches the disk before the name does, so a power cut never leaves an empty
    // file under the final name.
    int error = ::fsync(fd_.Get()) != 0 ? errno : SetModeOf(fd_.Get(), mode);
    if (error == 0) {
        ShareLikeTarget(target_, fd_.Get());
        error = fd_.Close();
    }
    if (error != 0) {
        Discard();
        Throw(error, target_);
    }
}

void DurableFile::Commit(mode_t mode, FolderSync sync) {
    Finish(mode);
    // rename(2) replaces the old file in one step, also while it is a running executable.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        Discard();
        Throw(error, target_);
    }
    temporary_.clear();
    SyncFolderOf(target_, sync);
}

bool DurableFile::PublishAs(const std::string& name, FolderSync sync) {
    if (temporary_.empty() || fd_.Valid()) {
        Throw(EBADF, target_);
    }
    const std::string path = Split(target_).first + name;
    if (RenameNoReplace(AT_FDCWD, temporary_, AT_FDCWD, path) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        Throw(errno, path);
    }
    temporary_.clear();
    SyncFolderOf(path, sync);
    return true;
}

void DurableFile::SyncFolderOf(const std::string& path, FolderSync sync) const {
    try {
        SyncFolder(Split(path).first);
    } catch (const std::system_error&) {
        // The file has its name by then; only its lasting through a power cut is in doubt.
        if (sync == FolderSync::Required) {
            throw;
        }
    }
}

int RenameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return -1;
    }
    // A hard link refuses an existing name too; the old name goes once the new one stands.
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
        ::unlinkat(fromFolder, from.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)) {
        return -1;
    }
    // No hard links either (FAT, exFAT, some FUSE and network file systems): a name found
    // free is taken; the caller's lock keeps its peers away from the same names.
    struct stat existing {};
    if (::fstatat(toFolder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str());
}

void SyncFolder(const std::string& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
        Throw(errno, folder);
    }
}

mode_t ModeKeptFrom(const std::string& target, mode_t newFileMode) {
    struct stat existing {};
    return ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
               ? existing.st_mode & 07777
               : newFileMode;
}

} // namespace km
