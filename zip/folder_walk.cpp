/*
 * Walks a folder tree into FileSteps for an archive. Each folder's items are sorted by case-folded
 * name, then looked at with both lstat and stat and filtered by WalkRules before their steps are
 * appended. A folder's own step comes before its contents, and recursion goes depth first.
 * Attributes hold DOS flags in the low half and the Unix mode in the high half.
 */
#include "zip/folder_walk.h"

#include "zip/archive_entry.h"
#include "zip/extract_files.h"
#include "zip/names.h"
#include "zip/zip_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace km {

namespace {

// For example, a regular file with mode 0100644 gives faArchive | 0x81A40000; folders take
// faDirectory instead of faArchive.
uint32_t AttributesOf(const struct stat& info) {
    uint32_t dos = S_ISDIR(info.st_mode) ? faDirectory : faArchive;
    // A missing owner write bit marks the entry read-only.
    if ((info.st_mode & 0200) == 0) {
        dos |= faReadOnly;
    }
    return dos | ((info.st_mode & 0xFFFFu) << 16);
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
    // Names equal once case is folded fall back to plain byte order, so "A" always comes before
    // "a" and the order never depends on readdir.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string fa = FoldCase(a);
        const std::string fb = FoldCase(b);
        return fa != fb ? fa < fb : a < b;
    });
    return names;
}

} // namespace

// Folders take size 0; the date keeps only whole seconds of the modification time.
FileStep StepOf(const std::string& path, const std::string& name, const struct stat& info) {
    const bool folder = S_ISDIR(info.st_mode);
    return FileStep{folder,
                    path,
                    name,
                    AttributesOf(info),
                    std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec),
                    folder ? 0 : static_cast<uint64_t>(info.st_size)};
}

std::string WithoutTrailingSlash(std::string path) {
    // A lone "/" is kept, since removing its only character would leave an empty path.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool IsSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void WalkFolder(const std::string& folder, const WalkRules& rules, std::vector<FileStep>& steps) {
    const std::vector<std::string> names = ListFolder(folder);
    struct stat self {};
    // The folder's own step is left out silently when stat on it fails.
    if (rules.FolderEntries && ::stat(folder.c_str(), &self) == 0) {
        steps.push_back(StepOf(folder, RelativeName(folder + "/", rules.Base), self));
    }
    for (const std::string& name : names) {
        const std::string full = folder + "/" + name;
        struct stat link {};
        struct stat info {};
        // An item that vanished, or a link whose target is missing (stat fails), is skipped
        // without an error.
        if (::lstat(full.c_str(), &link) != 0 || ::stat(full.c_str(), &info) != 0) {
            continue;
        }
        if ((S_ISLNK(link.st_mode) && !rules.FollowFileLinks) ||
            std::find(rules.SkippedFolders.begin(), rules.SkippedFolders.end(), full) !=
                rules.SkippedFolders.end()) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // Linked folders are not followed: they may lead outside the tree or in a circle.
            if (S_ISLNK(link.st_mode)) {
                continue;
            }
            if (rules.FolderEntries) {
                steps.push_back(StepOf(full, RelativeName(full + "/", rules.Base), info));
            }
            if (rules.Recurse) {
                // The same rules are passed down, so Base stays the top folder and every name
                // stays relative to it.
                WalkFolder(full, rules, steps);
            }
        } else if (S_ISREG(info.st_mode) && MatchesMask(full, rules.Mask) &&
                   !IsExtractionTempName(name) && !IsSameFile(info, rules.Archive)) {
            // An interrupted extraction's temporary file is no part of the product.
            steps.push_back(StepOf(full, RelativeName(full, rules.Base), info));
        }
    }
}

} // namespace km
