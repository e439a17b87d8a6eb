#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace km {

// Opens the folder path (relative to folderFd, or absolute) for reading, never following a
// link at its last component. The descriptor, or -1 with errno (ENOTDIR for anything that is
// no folder, ELOOP for a link).
int OpenFolderAt(int folderFd, const std::string& path);

// Opens the entry name of the folder open as folderFd as it is, never following a link at it
// and never blocking on a FIFO: for callers that look at what they opened themselves (one
// fstat they need anyway) or that checked the name's kind before. The descriptor, or -1 with
// errno.
int OpenEntryAt(int folderFd, const std::string& name, int flags);

// The status of what stands at path, not followed. 0 or the errno.
int StatusAt(int folderFd, const std::string& path, struct stat& info);

// "/proc/self/fd/<folderFd>/<leaf>": a path to the entry leaf of the folder open as folderFd
// that walks no folder path again, for calls that take only paths.
std::string ThroughDescriptor(int folderFd, const std::string& leaf);

// renameat: replaces an entry of the new name in one step. 0, or -1 with errno.
int RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to);

// Flushes the open file's or folder's bytes and names to the disk. 0 or the errno.
int FlushToDisk(int fd);
// Flushes everything of the file system that holds the open fd. 0 or the errno.
int FlushFileSystem(int fd);

} // namespace km
