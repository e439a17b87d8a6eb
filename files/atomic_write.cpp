/*
 * Keeps an existing file's mode, else 0666 less the umask, and commits the bytes through a
 * DurableFile.
 */
#include "files/atomic_write.h"

#include "files/process_umask.h"

namespace km {

void WriteFileAtomically(const std::string& path, std::string_view bytes, FolderSync sync) {
    const mode_t mode = ModeKeptFrom(path, 0666 & ~ProcessUmask());
    DurableFile file(path, ".uj-");
    file.Write(bytes);
    file.Commit(mode, sync);
}

} // namespace km
