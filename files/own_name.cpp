/*
 * Frees a name the program owns of whatever stands there that is not of the wanted kind. The entry
 * is removed as a tree below its parent folder, and failing that it is renamed to a hidden name in
 * the same folder. Both public calls share one helper and differ only in the kind kept.
 */
#include "files/own_name.h"

#include "files/beneath_folder.h"
#include "files/durable_file.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace km {

namespace {

bool ClearUnless(const std::string& path, EntryKind wanted) {
    const EntryKind kind = EntryKindAt(AT_FDCWD, path);
    if (kind == EntryKind::Missing || kind == wanted) {
        return false;
    }
    const size_t slash = path.find_last_of('/');
    // With "a/b" the folder is "a/" and the leaf "b"; a bare "b" uses ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const FileDescriptor parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    std::string failedAt;
    const int error = RemoveTreeAt(parent.Get(), leaf, failedAt);
    if (error == 0) {
        return true;
    }
    // Another member's folder whose content this account may not remove: the folder itself
    // moves aside under a hidden name, so that the name is free all the same.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names carry the process ID and the attempt number, 0 to 99; only EEXIST moves on to the
        // next one.
        const std::string aside =
            '.' + leaf + ".idegen-" + std::to_string(::getpid()) + '-' + std::to_string(attempt);
        if (RenameNoReplace(parent.Get(), leaf, parent.Get(), aside) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    // The error thrown is the removal's, not the rename's.
    throw std::system_error(error, std::generic_category(), path);
}

} // namespace

bool ClearForeignEntry(const std::string& path) {
    return ClearUnless(path, EntryKind::RegularFile);
}

bool ClearForeignFolderEntry(const std::string& path) {
    return ClearUnless(path, EntryKind::Folder);
}

} // namespace km
