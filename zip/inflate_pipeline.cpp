#include "zip/inflate_pipeline.h"

#include "files/beneath_folder.h"
#include "zip/deflate.h"
#include "zip/zip_error.h"

#include <algorithm>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <sys/stat.h>
#include <zlib.h>

namespace km {

namespace {

// Entries are extracted at most this far ahead of the one the calling thread waits for, each
// counting at least kEntryWeight, so that a failure wastes little and few files are open.
constexpr uint64_t kAheadBudget = 64u << 20;
constexpr uint64_t kEntryWeight = 1u << 20;
// Entries inflated whole in memory take at most this much together, compressed and
// uncompressed; an entry that does not fit beside those in progress is inflated block by block.
constexpr uint64_t kMemoryBudget = 48u << 20;
// Buffers up to this size are kept from one entry to the next.
constexpr size_t kKeptBuffer = 1u << 20;
// Data is checked and written in pieces that stay in the processor's cache between the two.
constexpr size_t kWriteBlock = 256 * 1024;

// Writes data to fd; returns the CRC-32 of the data before it (crc) continued over it.
uint32_t WriteChecked(int fd, uint32_t crc, std::string_view data, const std::string& target) {
    crc = libdeflate_crc32(crc, data.data(), data.size());
    WriteAll(fd, data, target);
    return crc;
}

} // namespace

bool IsStreamed(const InflateJob& job) {
    return job.UncompressedSize > kStreamedEntrySize || job.CompressedSize > kStreamedEntrySize;
}

void InflateEntryStreaming(const ArchiveStream& stream, uint64_t dataOffset, const InflateJob& job,
                           const std::function<void(std::string_view)>& sink,
                           const std::function<void(uint64_t)>& onProgress) {
    constexpr size_t kOutputBlock = 256 * 1024;
    std::string input(kProgressBlock, '\0');
    std::string output(kOutputBlock, '\0');
    uint64_t taken = 0;
    uint64_t produced = 0;
    uint32_t crc = 0;
    auto emitBytes = [&](size_t length) {
        if (produced + length > job.UncompressedSize) {
            length = static_cast<size_t>(job.UncompressedSize - produced);
        }
        crc = libdeflate_crc32(crc, output.data(), length);
        produced += length;
        sink(std::string_view(output.data(), length));
    };
    auto nextBlock = [&]() {
        if (onProgress && job.UncompressedSize > 0) {
            onProgress(produced);
        }
        const size_t block =
            static_cast<size_t>(std::min<uint64_t>(kProgressBlock, job.CompressedSize - taken));
        stream.ReadExactAt(dataOffset + taken, block, input.data());
        taken += block;
        return block;
    };
    if (job.Method == 0) {
        while (produced < job.UncompressedSize) {
            if (taken == job.CompressedSize) {
                throw DamagedEntryError(job.Name, "data ends before its size");
            }
            const size_t block = nextBlock();
            std::copy_n(input.data(), block, output.data());
            emitBytes(block);
        }
    } else if (job.CompressedSize > 0) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) {
            throw ZipError("Decompression error: out of memory");
        }
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
        int result = Z_OK;
        // The data is whole when its deflate stream ends having produced exactly the entry's
        // size, as entries decompressed in one piece must (an entry without any data, as some
        // writers store an empty file, has only its size checked). zlib may hold output back
        // once it has taken the last input byte: the stream is cut short only when a call with
        // room to spare and no input left has not ended it.
        bool outputFull = false;
        while (result != Z_STREAM_END) {
            if (z.avail_in == 0 && taken < job.CompressedSize) {
                z.avail_in = static_cast<uInt>(nextBlock());
                z.next_in = reinterpret_cast<Bytef*>(input.data());
            } else if (z.avail_in == 0 && !outputFull) {
                break;
            }
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            result = inflate(&z, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                throw DamagedEntryError(job.Name, "invalid compressed data");
            }
            outputFull = z.avail_out == 0;
            const size_t length = output.size() - z.avail_out;
            if (length > job.UncompressedSize - produced) {
                throw DamagedEntryError(job.Name, "invalid compressed data");
            }
            emitBytes(length);
        }
        if (result != Z_STREAM_END && produced == job.UncompressedSize) {
            throw DamagedEntryError(job.Name, "invalid compressed data");
        }
    }
    if (produced < job.UncompressedSize) {
        throw DamagedEntryError(job.Name, "data ends before its size");
    }
    if (crc != job.Crc32) {
        throw DamagedEntryError(job.Name, "CRC-32 mismatch");
    }
}

char* EntryBuffer::Reserve(size_t size) {
    if (size > capacity_ || !data_) {
        data_.reset();
        capacity_ = std::max<size_t>(size, 1);
        data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    return data_.get();
}

void EntryBuffer::Trim(size_t keep) {
    if (capacity_ > keep) {
        data_.reset();
        capacity_ = 0;
    }
}

InflatePipeline::InflatePipeline(CompressionPool& pool, const ArchiveStream& stream,
                                 const BeneathFolder& folder, std::vector<ExtractJob> jobs,
                                 Locator locate)
    : stream_(stream), folder_(folder),
      root_(std::make_shared<const FileDescriptor>(::fcntl(folder.RootFd(), F_DUPFD_CLOEXEC, 0))),
      jobs_(std::move(jobs)), locate_(std::move(locate)), results_(jobs_.size()) {
    std::vector<uint64_t> costs;
    for (const ExtractJob& job : jobs_) {
        costs.push_back(std::max(job.Entry.UncompressedSize, kEntryWeight));
    }
    prefetcher_ = std::make_unique<Prefetcher>(pool, std::move(costs), kAheadBudget,
                                               [this](size_t index) { Load(index); });
    prefetcher_->Start();
}

InflatePipeline::~InflatePipeline() {
    prefetcher_->Stop();
}

std::unique_ptr<InflatePipeline::Buffers> InflatePipeline::TakeBuffers(uint64_t share) {
    std::lock_guard lock(buffersMutex_);
    if (memoryInUse_ + share > kMemoryBudget) {
        return nullptr;
    }
    memoryInUse_ += share;
    if (spareBuffers_.empty()) {
        return std::make_unique<Buffers>();
    }
    std::unique_ptr<Buffers> buffers = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return buffers;
}

void InflatePipeline::ReturnBuffers(std::unique_ptr<Buffers> buffers, uint64_t share) {
    buffers->Input.Trim(kKeptBuffer);
    buffers->Output.Trim(kKeptBuffer);
    std::lock_guard lock(buffersMutex_);
    memoryInUse_ -= share;
    spareBuffers_.push_back(std::move(buffers));
}

void InflatePipeline::Load(size_t index) {
    const ExtractJob& job = jobs_[index];
    const InflateJob& entry = job.Entry;
    const uint64_t offset = locate_(index, entry);
    // Beside its target once the target's folder is there, so that its rename changes one
    // folder only and does not wait for the files being made in another.
    const size_t slash = job.Relative.rfind('/');
    ExtractedFile file(
        slash == std::string::npos ? root_ : FolderFor(job.Relative.substr(0, slash)), job.Target);
    auto onProgress = [this, index](uint64_t point) { prefetcher_->Post(index, point); };
    const uint64_t share =
        entry.Method == 0 ? kWriteBlock : entry.CompressedSize + entry.UncompressedSize;
    std::unique_ptr<Buffers> buffers = IsStreamed(entry) ? nullptr : TakeBuffers(share);
    if (buffers) {
        Lease lease(*this, std::move(buffers), share);
        const uint32_t crc =
            entry.Method == 0
                ? CopyStored(stream_, offset, job, file.Fd(), lease.Get().Input)
                : InflateInMemory(stream_, offset, job, file.Fd(), lease.Get(), onProgress);
        if (crc != entry.Crc32) {
            throw DamagedEntryError(entry.Name, "CRC-32 mismatch");
        }
    } else {
        InflateEntryStreaming(
            stream_, offset, entry,
            [&](std::string_view piece) { WriteAll(file.Fd(), piece, job.Target); }, onProgress);
    }
    struct stat existing {};
    if (::lstat(job.Target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        file.StartWriteback();
    }
    results_[index] = std::move(file);
    prefetcher_->Finish(index);
}

SharedFolder InflatePipeline::FolderFor(const std::string& relative) {
    {
        const std::lock_guard lock(foldersMutex_);
        if (const auto found = folders_.find(relative); found != folders_.end()) {
            return found->second;
        }
    }
    auto folder =
        std::make_shared<const FileDescriptor>(folder_.Open(relative, O_PATH | O_DIRECTORY));
    if (!folder->Valid()) {
        return root_;
    }
    const std::lock_guard lock(foldersMutex_);
    return folders_.try_emplace(relative, std::move(folder)).first->second;
}

uint32_t InflatePipeline::CopyStored(const ArchiveStream& stream, uint64_t offset,
                                     const ExtractJob& job, int fd, EntryBuffer& buffer) {
    char* block = buffer.Reserve(kWriteBlock);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < job.Entry.UncompressedSize;) {
        const auto piece =
            static_cast<size_t>(std::min<uint64_t>(kWriteBlock, job.Entry.UncompressedSize - done));
        stream.ReadExactAt(offset + done, piece, block);
        crc = WriteChecked(fd, crc, std::string_view(block, piece), job.Target);
        done += piece;
    }
    return crc;
}

uint32_t InflatePipeline::InflateInMemory(const ArchiveStream& stream, uint64_t offset,
                                          const ExtractJob& job, int fd, Buffers& buffers,
                                          const std::function<void(uint64_t)>& onProgress) {
    const auto size = static_cast<size_t>(job.Entry.UncompressedSize);
    const auto compressed = static_cast<size_t>(job.Entry.CompressedSize);
    char* output = buffers.Output.Reserve(size);
    // Some writers store an empty file as deflated with no data at all.
    if (size > 0 || compressed > 0) {
        char* input = buffers.Input.Reserve(compressed);
        stream.ReadExactAt(offset, compressed, input);
        Inflate(std::string_view(input, compressed), output, static_cast<uint32_t>(size),
                job.Entry.Name, size > 0 ? onProgress : nullptr);
    }
    uint32_t crc = 0;
    for (size_t done = 0; done < size; done += kWriteBlock) {
        crc = WriteChecked(fd, crc,
                           std::string_view(output + done, std::min(kWriteBlock, size - done)),
                           job.Target);
    }
    return crc;
}

ExtractedFile InflatePipeline::Take(size_t index, const std::function<void(uint64_t)>& onProgress) {
    prefetcher_->Wait(index, onProgress);
    ExtractedFile file = std::move(results_[index]);
    prefetcher_->Release(index);
    return file;
}

void InflatePipeline::Skip(size_t index) {
    try {
        prefetcher_->Wait(index, nullptr);
    } catch (const ZipError&) {
        // A skipped entry's damage does not concern this run.
    }
    results_[index] = ExtractedFile();
    prefetcher_->Release(index);
}

} // namespace km
