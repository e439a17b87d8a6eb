#pragma once

#include "zip/archive_stream.h"
#include "zip/compression_pool.h"
#include "zip/extract_files.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace km {

class BeneathFolder;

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

// Memory a worker keeps from one entry to the next, so that it is not asked of the system again
// for every entry.
class EntryBuffer {
public:
    // At least size bytes, whose contents are undefined.
    char* Reserve(size_t size);
    // Gives the memory back unless it is at most keep bytes.
    void Trim(size_t keep);

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
};

// One extraction target: the entry's data, the path that errors of writing it name, and the
// target below the extraction's folder.
struct ExtractJob {
    InflateJob Entry;
    std::string Target;
    std::string Relative;
};

// Extracts entries ahead on the pool, each into a checked ExtractedFile beside its target (in
// the extraction's folder while the target's folder is not made yet, or is no folder that can
// be opened beneath it), while the calling thread takes them in order, gives them their names
// and relays their progress.
class InflatePipeline {
public:
    // locate(index, job) runs on a worker and returns where the entry's data begins.
    using Locator = std::function<uint64_t(size_t index, const InflateJob& job)>;

    InflatePipeline(CompressionPool& pool, const ArchiveStream& stream, const BeneathFolder& folder,
                    std::vector<ExtractJob> jobs, Locator locate);
    ~InflatePipeline();

    // Waits for entry index, relaying onProgress(uncompressed bytes so far) before each block
    // of compressed input; returns its complete file, whose size and CRC-32 have been checked.
    ExtractedFile Take(size_t index, const std::function<void(uint64_t)>& onProgress);
    // The entry is not wanted.
    void Skip(size_t index);

private:
    struct Buffers {
        EntryBuffer Input;
        EntryBuffer Output;
    };
    // Buffers lent to one worker for one entry with their share of the memory budget, given
    // back when it ends.
    class Lease {
    public:
        Lease(InflatePipeline& owner, std::unique_ptr<Buffers> buffers, uint64_t share)
            : owner_(owner), buffers_(std::move(buffers)), share_(share) {}
        ~Lease() { owner_.ReturnBuffers(std::move(buffers_), share_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Buffers& Get() { return *buffers_; }

    private:
        InflatePipeline& owner_;
        std::unique_ptr<Buffers> buffers_;
        uint64_t share_;
    };

    void Load(size_t index);
    // The folder relative beneath the extraction's folder, opened once for every worker; the
    // extraction's folder itself while it cannot be opened (not made yet).
    SharedFolder FolderFor(const std::string& relative);
    // Buffers for an entry that needs share bytes in memory, or null when the entries in
    // progress leave less than that of the budget.
    std::unique_ptr<Buffers> TakeBuffers(uint64_t share);
    void ReturnBuffers(std::unique_ptr<Buffers> buffers, uint64_t share);
    // The entry's data written to fd; each returns its CRC-32.
    static uint32_t CopyStored(const ArchiveStream& stream, uint64_t offset, const ExtractJob& job,
                               int fd, EntryBuffer& buffer);
    static uint32_t InflateInMemory(const ArchiveStream& stream, uint64_t offset,
                                    const ExtractJob& job, int fd, Buffers& buffers,
                                    const std::function<void(uint64_t)>& onProgress);

    const ArchiveStream& stream_;
    const BeneathFolder& folder_;
    SharedFolder root_;
    std::mutex foldersMutex_;
    std::unordered_map<std::string, SharedFolder> folders_;
    std::vector<ExtractJob> jobs_;
    Locator locate_;
    std::vector<ExtractedFile> results_;
    std::mutex buffersMutex_;
    std::vector<std::unique_ptr<Buffers>> spareBuffers_;
    uint64_t memoryInUse_ = 0;
    std::unique_ptr<Prefetcher> prefetcher_;
};

// Decompresses the entry whose data starts at dataOffset block by block, handing each piece of
// output to sink, in memory bounded whatever its size; checks size and CRC-32 at the end.
// onProgress(uncompressed bytes so far) comes before each block of at most 64 KiB of input.
void InflateEntryStreaming(const ArchiveStream& stream, uint64_t dataOffset, const InflateJob& job,
                           const std::function<void(std::string_view)>& sink,
                           const std::function<void(uint64_t)>& onProgress);

} // namespace km
