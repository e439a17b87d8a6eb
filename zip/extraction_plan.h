#pragma once

#include "zip/archive_entry.h"
#include "zip/inflate_pipeline.h"
#include "zip/records.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace km {

// What lstat found at an extraction target.
struct TargetState {
    bool Exists = false;
    struct stat Info {};
    // The errno of lstat when nothing was found.
    int Error = 0;
};

// The state of target, not followed.
TargetState LookAt(const std::string& target);

// Whether the entry's data can be inflated (stored or deflated, not encrypted).
bool IsSupported(const TArchiveEntry& entry);
InflateJob InflateJobOf(const TArchiveEntry& entry);

// An extraction decided before anything of it is written: every name checked, the folders to
// make and the files to write listed in the archive's order, each target looked at once, and
// the conflicts among the entries and with what stands on the disk found.
struct ExtractionPlan {
    struct Step {
        int Entry = -1;
        // The entry's folder below the extraction's folder ("" for none), made at its turn.
        std::string Folder;
        std::string Target;
        // The target below the extraction's folder, without empty or "." components ("" for
        // the folder itself): what its turn opens beneath the folder.
        std::string Relative;
        TargetState State;
        // The file's index in Jobs; -1 for what is written at its turn (folders, and entries
        // that cannot be inflated, whose turn reports why).
        int Job = -1;
        // An earlier step writes the same name: its target is looked at again at its turn.
        bool LookAgain = false;
    };
    std::vector<Step> Steps;
    // Files inflated ahead on the pool, and their central records.
    std::vector<ExtractJob> Jobs;
    std::vector<TCentralDirectoryFile> Sources;
    // Folders whose temporary files an interrupted extraction left, cleared before the first
    // file is written.
    std::vector<std::string> LeftoverFolders;
};

// Plans the extraction of entries into folder. Throws the error of the first entry that is
// damaged or hostile (a ".." or a control character in its name), and CreateFileError for a
// file whose name the archive or the disk also holds as a folder, or that lies below a file.
ExtractionPlan PlanExtraction(const TArchiveEntries& entries, const std::string& folder);

} // namespace km
