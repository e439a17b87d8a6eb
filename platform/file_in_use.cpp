#include "platform/file_in_use.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "files/whole_io.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace km {
namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    QByteArray path;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entries of a /proc folder that are numbers (process ids, descriptor numbers).
bool IsNumber(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

bool LockedByAnyone(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // An open file description lock conflicts with every other owner, this process included.
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // A file system that keeps no locks has no holder to report.
        if (::fcntl(fd, F_GETLK, &probe) != 0) {
            return false;
        }
    }
    return probe.l_type != F_UNLCK;
}

// Compares the identity only: with AT_STATX_DONT_SYNC no network file system is asked, so a
// descriptor on a hung mount cannot stop the scan.
bool OpensTheFile(int fdFolder, const char* name, const FileId& file) {
    struct statx info {};
    if (::statx(fdFolder, name, AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) {
        return false;
    }
    return makedev(info.stx_dev_major, info.stx_dev_minor) == file.dev && info.stx_ino == file.ino;
}

bool HoldsOpen(int process, const FileId& file) {
    FileDescriptor fdFolder(::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdFolder.Valid()) {
        return false;
    }
    const DirHandle dir(::fdopendir(fdFolder.Get()));
    if (!dir) {
        return false;
    }
    // The listing owns the descriptor now.
    const int folder = fdFolder.Release();
    while (const dirent* entry = ::readdir(dir.get())) {
        if (IsNumber(entry->d_name) && OpensTheFile(folder, entry->d_name, file)) {
            return true;
        }
    }
    return false;
}

// One line of a maps file: "start-end perms offset major:minor inode path", numbers of the
// device in hex. Some file systems (btrfs subvolumes, overlays) show another device than
// stat does, so the path names the file as well.
bool LineMapsTheFile(const char* line, const char* end, const FileId& file) {
    const char* field = line;
    for (int skip = 0; skip < 3; ++skip) {
        field = static_cast<const char*>(std::memchr(field, ' ', end - field));
        if (field == nullptr) {
            return false;
        }
        ++field;
    }
    char* after = nullptr;
    const unsigned long major = std::strtoul(field, &after, 16);
    if (after >= end || *after != ':') {
        return false;
    }
    const unsigned long minor = std::strtoul(after + 1, &after, 16);
    if (after >= end || *after != ' ') {
        return false;
    }
    const unsigned long long ino = std::strtoull(after + 1, &after, 10);
    if (ino == 0 || ino != file.ino) {
        return false;
    }
    if (makedev(major, minor) == file.dev) {
        return true;
    }
    while (after < end && *after == ' ') {
        ++after;
    }
    return QByteArray::fromRawData(after, end - after) == file.path;
}

bool MapsTheFile(int process, const FileId& file) {
    // Far above the maps of any process, even one with a sanitizer's thousands of mappings.
    constexpr size_t kMaxMaps = size_t(1) << 30;
    const FileDescriptor maps(OpenRegularAt(process, "maps", O_RDONLY));
    std::string text;
    if (!maps.Valid() || ReadAllBounded(maps.Get(), text, kMaxMaps) != 0) {
        return false;
    }
    const char* line = text.data();
    const char* const stop = line + text.size();
    while (line < stop) {
        const char* end = static_cast<const char*>(std::memchr(line, '\n', stop - line));
        if (end == nullptr) {
            end = stop;
        }
        if (LineMapsTheFile(line, end, file)) {
            return true;
        }
        line = end + 1;
    }
    return false;
}

// Every process whose /proc entries this account may read; the others are skipped.
bool SomeProcessUses(const FileId& file) {
    const DirHandle proc(::opendir("/proc"));
    if (!proc) {
        return false;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        const FileDescriptor process(
            ::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!process.Valid()) {
            continue;
        }
        if (HoldsOpen(process.Get(), file) || MapsTheFile(process.Get(), file)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool FileInUse(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    FileId file;
    {
        // Fails for a missing file, one this account may not write and a running executable.
        // Held only for two quick calls: while it is open for writing, nobody can start it.
        const FileDescriptor probe(
            ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat info {};
        if (!probe.Valid() || ::fstat(probe.Get(), &info) != 0 || LockedByAnyone(probe.Get())) {
            return true;
        }
        file.dev = info.st_dev;
        file.ino = info.st_ino;
    }
    char* resolved = ::realpath(native.constData(), nullptr);
    file.path = resolved != nullptr ? QByteArray(resolved) : native;
    std::free(resolved);
    return SomeProcessUses(file);
}

} // namespace km
