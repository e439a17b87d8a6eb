#include "zip/inflate_pipeline.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

namespace km {

namespace {

constexpr uint64_t kAheadBudget = 8u << 20;

} // namespace

std::string InflateEntry(const InflateJob& job, const std::string& compressed,
                         const std::function<void(int32_t)>& onProgress) {
    std::string data;
    if (job.Method == 8) {
        data = Inflate(compressed, job.UncompressedSize, job.Name,
                       job.UncompressedSize > 0 ? onProgress : nullptr);
    } else {
        if (compressed.size() < job.UncompressedSize) {
            throw DamagedEntryError(job.Name, "data ends before its size");
        }
        data = compressed.substr(0, job.UncompressedSize);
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
    results_[index] = InflateEntry(jobs_[index], compressed, [this, index](int32_t point) {
        prefetcher_->Post(index, point);
    });
    prefetcher_->Finish(index);
}

std::string InflatePipeline::Take(size_t index, const std::function<void(int32_t)>& onProgress) {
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
