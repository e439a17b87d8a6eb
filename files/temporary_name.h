#pragma once

#include <string>

namespace km {

// Creates a new file (mode 0600, closed on exec) at pathTemplate, whose last six characters
// "XXXXXX" become those of a name no entry has. Returns the descriptor, or -1 with errno.
int CreateUniqueFile(std::string& pathTemplate);

// The same in the folder open as folderFd, nameTemplate a name of that folder: no path is
// walked again, so no link planted on the way is followed. -1 with errno.
int CreateUniqueFileAt(int folderFd, std::string& nameTemplate);

// Gives the entry at from the name to, replacing a file of that name in one step. 0 or the
// errno (EXDEV when to lies on another file system).
int RenameOver(const std::string& from, const std::string& to);

} // namespace km
