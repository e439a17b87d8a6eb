#include "zip/inflate_pipeline.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

#include <algorithm>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

namespace km {

namespace {

constexpr uint64_t kAheadBudget = 8u << 20;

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
    auto emit = [&](size_t length) {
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
            emit(block);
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
            emit(length);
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

std::string InflateEntry(const InflateJob& job, const std::string& compressed,
                         const std::function<void(uint64_t)>& onProgress) {
    std::string data;
    // Some writers store an empty file as deflated with no data at all.
    const bool emptyDeflated = job.Method == 8 && job.UncompressedSize == 0 && compressed.empty();
    if (emptyDeflated) {
        data.clear();
    } else if (job.Method == 8) {
        data = Inflate(compressed, static_cast<uint32_t>(job.UncompressedSize), job.Name,
                       job.UncompressedSize > 0 ? onProgress : nullptr);
    } else {
        if (compressed.size() < job.UncompressedSize) {
            throw DamagedEntryError(job.Name, "data ends before its size");
        }
        data = compressed.substr(0, static_cast<size_t>(job.UncompressedSize));
    }
    if (Crc32(data) != job.Crc32) {
        throw DamagedEntryError(job.Name, "CRC-32 mismatch");
    }
    return data;
}

InflatePipeline::InflatePipeline(CompressionPool& pool, std::vector<InflateJob> jobs, Reader read)
    : jobs_(std::move(jobs)), read_(std::move(read)), results_(jobs_.size()) {
    std::vector<uint64_t> costs;
    for (const InflateJob& job : jobs_) {
        costs.push_back(job.UncompressedSize);
    }
    prefetcher_ = std::make_unique<Prefetcher>(pool, std::move(costs), kAheadBudget,
                                               [this](size_t index) { Load(index); });
    prefetcher_->Start();
}

InflatePipeline::~InflatePipeline() {
    prefetcher_->Stop();
}

void InflatePipeline::Load(size_t index) {
    std::string compressed = read_(index);
    results_[index] = InflateEntry(jobs_[index], compressed, [this, index](uint64_t point) {
        prefetcher_->Post(index, point);
    });
    prefetcher_->Finish(index);
}

std::string InflatePipeline::Take(size_t index, const std::function<void(uint64_t)>& onProgress) {
    prefetcher_->Wait(index, onProgress);
    std::string data = std::move(results_[index]);
    prefetcher_->Release(index);
    return data;
}

void InflatePipeline::Skip(size_t index) {
    try {
        prefetcher_->Wait(index, nullptr);
    } catch (const ZipError&) {
        // A skipped entry's damage does not concern this run.
    }
    std::string().swap(results_[index]);
    prefetcher_->Release(index);
}

} // namespace km
