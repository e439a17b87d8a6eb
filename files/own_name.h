#pragma once

#include <string>

namespace km {

// Makes room at path, a name that the program owns (its partial downloads, their validators,
// its temporary names, its journal): anything there that is not a regular file (a link, a
// FIFO, a socket, a folder with everything in it) is removed, never followed; another
// member's folder whose content cannot be removed is moved aside under a hidden name. True
// when something was removed, for the caller's log line. Throws std::system_error when
// neither can be done.
bool ClearForeignEntry(const std::string& path);
// The same for a name that belongs to a folder of the program's own: anything there that is
// not a folder (a link to one included) is removed.
bool ClearForeignFolderEntry(const std::string& path);

} // namespace km
