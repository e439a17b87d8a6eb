#pragma once

#include "zip/compression_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace km {

// An entry's data ready to be written: method 8 (raw deflate) or 0 (empty data, stored).
struct PreparedData {
    uint16_t Method = 0;
    uint32_t Crc32 = 0;
    uint64_t UncompressedSize = 0;
    std::string Compressed;
};

// Reads and compresses entries ahead on the pool (slices of one entry in parallel), while the
// calling thread takes them in order and relays their progress.
class CompressPipeline {
public:
    // read(index) runs on a worker and returns the entry's whole data.
    using Reader = std::function<std::string(size_t index)>;

    CompressPipeline(CompressionPool& pool, int level, const std::vector<uint64_t>& sizes,
                     Reader read);
    ~CompressPipeline();

    // Waits for entry index; onProgress(consumed bytes) is called each time 64 KiB of its
    // compressed output are done. Rethrows the entry's read or compression error.
    PreparedData Take(size_t index, const std::function<void(uint64_t)>& onProgress);
    // Waits until entry index has been read and compressed; rethrows its error.
    void WaitReady(size_t index);

private:
    struct Job;
    void Load(size_t index);
    void CompressSliceOf(size_t index, size_t slice);
    void Drop(size_t index);

    int level_;
    Reader read_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::unique_ptr<Prefetcher> prefetcher_;
};

// Files larger than this are compressed piece by piece as they are read rather than whole.
inline constexpr uint64_t kStreamedFileSize = 32u << 20;

} // namespace km
