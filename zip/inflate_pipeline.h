#pragma once

#include "zip/archive_stream.h"
#include "zip/compression_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace km {

// What a worker needs to know to decompress and check one entry.
struct InflateJob {
    std::string Name;
    uint16_t Method = 0;
    uint32_t Crc32 = 0;
    uint64_t UncompressedSize = 0;
    uint64_t CompressedSize = 0;
};

// Entries that would take more memory than this whole are streamed block by block instead.
inline constexpr uint64_t kStreamedEntrySize = 32u << 20;
bool IsStreamed(const InflateJob& job);

// Reads, decompresses and checks entries ahead on the pool while the calling thread writes
// them in order and relays their progress.
class InflatePipeline {
public:
    // read(index) runs on a worker and returns the entry's compressed data.
    using Reader = std::function<std::string(size_t index)>;

    InflatePipeline(CompressionPool& pool, std::vector<InflateJob> jobs, Reader read);
    ~InflatePipeline();

    // Waits for entry index, relaying onProgress(uncompressed bytes so far) before each block
    // of compressed input; returns the data, whose size and CRC-32 have been checked.
    std::string Take(size_t index, const std::function<void(uint64_t)>& onProgress);
    // The entry is not wanted.
    void Skip(size_t index);

private:
    void Load(size_t index);

    std::vector<InflateJob> jobs_;
    Reader read_;
    std::vector<std::string> results_;
    std::unique_ptr<Prefetcher> prefetcher_;
};

// The decompressed, size- and CRC-checked data of an entry on this thread.
std::string InflateEntry(const InflateJob& job, const std::string& compressed,
                         const std::function<void(uint64_t)>& onProgress);

// Decompresses the entry whose data starts at dataOffset block by block, handing each piece of
// output to sink, in memory bounded whatever its size; checks size and CRC-32 at the end.
// onProgress(uncompressed bytes so far) comes before each block of at most 64 KiB of input.
void InflateEntryStreaming(const ArchiveStream& stream, uint64_t dataOffset, const InflateJob& job,
                           const std::function<void(std::string_view)>& sink,
                           const std::function<void(uint64_t)>& onProgress);

} // namespace km
