#include "zip/folder_backup.h"

#include "files/process_umask.h"
#include "zip/folder_walk.h"

namespace km {

FolderBackup::FolderBackup(const std::string& target, std::string_view marker)
    : file_(target, marker), mode_(0666 & ~ProcessUmask()) {}

void FolderBackup::Pack(TArchive& archive, const std::string& folder) {
    TArchive::CreateEmptyArchive(file_.TemporaryPath());
    archive.OpenArchive(file_.TemporaryPath());
    const std::string root = WithoutTrailingSlash(folder);
    try {
        // The mask "*.*" of AddPaths takes only paths holding a '.', which would leave out the
        // product's executable and every other file without an extension on this platform.
        archive.AddFolder(root, root, true, "*");
    } catch (...) {
        archive.CloseArchive();
        throw;
    }
    archive.CloseArchive();
}

bool FolderBackup::PublishAs(const std::string& name) {
    if (!finished_) {
        file_.Finish(mode_);
        finished_ = true;
    }
    // The backup is whole and on the disk at its name; only the name lasting through a power
    // cut depends on a folder that can be flushed.
    return file_.PublishAs(name, FolderSync::BestEffort);
}

} // namespace km
