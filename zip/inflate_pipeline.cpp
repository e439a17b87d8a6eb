#include "zip/inflate_pipeline.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

namespace km {

namespace {

constexpr uint64_t kAheadBudget = 8u << 20;

} // namespace

std::string InflateEntry(const InflateJobSpec& spec, const std::string& compressed,
                         const std::function<void(int32_t)>& onProgress) {
    std::string data;
    if (spec.Method == 8) {
        data = Inflate(compressed, spec.UncompressedSize, spec.Name,
                       spec.UncompressedSize > 0 ? onProgress : nullptr);
    } else {
        if (compressed.size() < spec.UncompressedSize) {
            throw DamagedEntryError(spec.Name, "data ends before its size");
        }
        data = compressed.substr(0, spec.UncompressedSize);
    }
    if (Crc32(data) != spec.Crc32) {
        throw DamagedEntryError(spec.Name, "CRC-32 mismatch");
    }
    return data;
}

InflatePipeline::InflatePipeline(CompressionPool& pool, std::vector<InflateJobSpec> specs,
                                 Reader read)
    : specs_(std::move(specs)), read_(std::move(read)), results_(specs_.size()) {
    std::vector<uint64_t> costs;
    for (const InflateJobSpec& spec : specs_) {
        costs.push_back(spec.UncompressedSize);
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
    results_[index] = InflateEntry(specs_[index], compressed, [this, index](int32_t point) {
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
