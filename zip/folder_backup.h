#pragma once

#include "files/durable_file.h"
#include "zip/archive.h"

#include <string>
#include <string_view>

namespace km {

// A backup of a folder being made: a new archive under a hidden temporary name in the
// backup's folder, that takes a name only once it is whole and on the disk, and never replaces
// a file. Destroyed unpublished, it removes its temporary file. Errors throw ZipError (of the
// archive) or std::system_error.
class FolderBackup {
public:
    // The temporary archive is "<folder of target>/.<name of target><marker>XXXXXX", readable
    // like any other file this process makes, not only by its owner.
    FolderBackup(const std::string& target, std::string_view marker);

    // Packs every file below folder with archive (configured by the caller), under names
    // relative to folder; the archive is closed afterwards.
    void Pack(TArchive& archive, const std::string& folder);
    // Gives the backup the name name in the target's folder unless a file has that name;
    // false then, and the backup waits for another name.
    bool PublishAs(const std::string& name);

private:
    DurableFile file_;
    mode_t mode_;
    bool finished_ = false;
};

} // namespace km
