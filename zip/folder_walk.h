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

// Appends the steps of folder's files whose whole path matches mask (and, with recurse, of its
// subfolders, depth first), in name order ignoring case; with folderEntries also a step for
// folder itself and for each subfolder before its contents. Entry names are relative to base.
// Linked folders and an interrupted extraction's temporary files are left out.
void WalkFolder(const std::string& folder, const std::string& base, bool recurse,
                const std::string& mask, bool folderEntries, std::vector<FileStep>& steps);

// The path without trailing '/' ("Dir/" walks as "Dir": a doubled separator would read as a
// server name).
std::string WithoutTrailingSlash(std::string path);

} // namespace km
