#pragma once

#include "files/durable_file.h"

#include <string>
#include <string_view>

namespace km {

// Replaces the file at path with bytes through a DurableFile, for the small files the programs
// rewrite whole (settings, descriptors, signed records, the release number): a reader sees the
// old or the new file, never a part. A replaced file keeps its mode (a private one stays
// private), a new one gets the umask's; either takes the folder's sharing, so every member
// can write it again. Whatever stood at path (a link, a FIFO) is replaced, never followed.
// Throws std::system_error with the errno.
void WriteFileAtomically(const std::string& path, std::string_view bytes, FolderSync sync);

} // namespace km
