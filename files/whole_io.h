#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace km {

// Writes all size bytes, resuming after a signal or a short write. 0 or the errno.
int WriteAll(int fd, const void* data, size_t size);

// Writes all the parts, in order, at offset, leaving the file position alone. 0 or the errno.
int WriteAllAt(int fd, std::vector<iovec> parts, off_t offset);

// Flushes the bytes of the open file (not its times) to the disk, resuming after a signal. 0 or
// the errno.
int FlushData(int fd);

// Reads size bytes, fewer only at the end of the file, resuming after a signal. The count, or
// -1 with errno.
ssize_t ReadFull(int fd, void* data, size_t size);
// The same at offset, leaving the file position alone.
ssize_t ReadFullAt(int fd, void* data, size_t size, off_t offset);

// Reads the rest of the open file into bytes, never more than limit: 0, the errno, or EFBIG
// when the file holds more.
int ReadAllBounded(int fd, std::string& bytes, size_t limit);

// Reads the regular file at path whole (OpenRegular: a link at its name, a folder or a FIFO
// refused), never more than limit bytes. 0 or the errno as ReadAllBounded and OpenRegular.
int ReadFileBounded(const std::string& path, std::string& bytes, size_t limit);

} // namespace km
