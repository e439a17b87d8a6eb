#pragma once

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace km {

// The errno for an entry that is neither a regular file nor a folder (a FIFO, a socket, a
// device) where a regular file belongs.
inline constexpr int kNotRegularFile = ENXIO;

// Opens the regular file path (relative to folderFd, or absolute) with the open flags,
// without following a link at its last component and without ever blocking on what stands
// there: it is opened non-blocking and looked at before any byte is read or written. Returns
// the descriptor, or -1 with errno: ELOOP for a link, EISDIR for a folder, kNotRegularFile
// for anything else that is no regular file.
int OpenRegularAt(int folderFd, const std::string& path, int flags, mode_t mode = 0);
int OpenRegular(const std::string& path, int flags, mode_t mode = 0);

// Creates the regular file path with the open flags (O_CREAT | O_EXCL added): whatever stands
// at the name, a link or a FIFO included, refuses it with EEXIST, so there is nothing to look
// at. The descriptor, or -1 with errno.
int CreateRegular(const std::string& path, int flags, mode_t mode);

// Whether a link at the last component of a path is followed.
enum class LastLink { Refused, Followed };

// Opens the regular file path as OpenRegular does, a link at its name followed where the
// caller chose so (a walk that follows links, an archive named by the user), and fills info
// with its status. A file that O_CREAT makes gets mode (within the umask).
int OpenRegular(const std::string& path, int flags, LastLink link, struct stat& info,
                mode_t mode = 0);

// What stands at path, not followed.
enum class EntryKind { Missing, RegularFile, Folder, Link, Other };
EntryKind EntryKindAt(int folderFd, const std::string& path);

// True when the entry at path (a link not followed) is the file open as fd.
bool IsOpenFileAt(int fd, const std::string& path);

// Removes the file or link (never followed) at path. 0 once nothing is there, else the errno.
int RemoveFile(const std::string& path);

// True for the errno of OpenRegular that says something other than a regular file stands at
// the name.
bool IsForeignEntryError(int error);

} // namespace km
