#pragma once

#include "zip/compression_pool.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace km {

struct StreamedData {
    uint32_t Crc32 = 0;
    uint64_t UncompressedSize = 0;
    uint64_t CompressedSize = 0;
};

// Compresses what fd holds piece by piece on the pool while it is being read, handing the raw
// deflate output to sink in order together with the number of input bytes consumed by then.
// Memory stays within a few pieces whatever the size of the file. Read errors name path.
StreamedData CompressFileStreaming(CompressionPool& pool, int fd, const std::string& path,
                                   int level,
                                   const std::function<void(std::string_view, uint64_t)>& sink);

// Whether the file fd is large enough to get a ZIP64 local header before its compressed size
// is known (incompressible data grows a little when deflated).
bool StartsAsZip64(int fd);

// CompressFileStreaming for an entry being written: write(piece) stores each piece of output,
// onProgress(consumed) is raised for each full 64 KiB of it, as for an entry compressed whole.
// Without zip64 a file that grew to 4 GiB while it was read is refused.
StreamedData CompressFileEntry(CompressionPool& pool, int fd, const std::string& path, int level,
                               bool zip64, const std::function<void(std::string_view)>& write,
                               const std::function<void(uint64_t consumed)>& onProgress);

} // namespace km
