#pragma once

#include "zip/dos_time.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace km {

// One addition of an AddPaths run: the folder entries of a folder, or a file.
struct FileStep {
    bool Folder = false;
    std::string Path;
    std::string Name;
    uint32_t Attributes = 0;
    TDateTime Date;
    uint64_t Size = 0;
};

// The step of a file or folder that stat described, named name.
FileStep StepOf(const std::string& path, const std::string& name, const struct stat& info);

// How a folder is walked.
struct WalkRules {
    // Entry names are relative to Base.
    std::string Base;
    bool Recurse = true;
    // Files are taken when their whole path matches Mask.
    std::string Mask = "*";
    // A step for each folder before its contents.
    bool FolderEntries = true;
    // The archive being written, which is never packed into itself (a backup written inside
    // the tree it backs up).
    struct stat Archive {};
    // Whether a file link is packed as the file it names (false: links are left out, so that
    // nothing outside the folder is read).
    bool FollowFileLinks = true;
    // Folders (full paths, no trailing '/') left out with all they hold.
    std::vector<std::string> SkippedFolders;
};

// Appends the steps of folder's files (and, with Recurse, of its subfolders, depth first), in
// name order ignoring case. Linked folders, skipped folders, the archive and an interrupted
// extraction's temporary files are left out.
void WalkFolder(const std::string& folder, const WalkRules& rules, std::vector<FileStep>& steps);

// Whether two stat results describe the same file.
bool IsSameFile(const struct stat& a, const struct stat& b);

// The path without trailing '/' ("Dir/" walks as "Dir": a doubled separator would read as a
// server name).
std::string WithoutTrailingSlash(std::string path);

} // namespace km
