/*
 * Reads each entry on a pool worker, records its CRC-32 and size, and compresses non-empty data as
 * slices. Each slice runs as a separate pool task, and the results are handed to a joiner strictly
 * in slice order. The prefetcher decides which entries may load within the memory budget. Take and
 * WaitReady block the calling thread until an entry is done, then free its job and release its
 * budget, also when it failed.
 */
#include "zip/compress_pipeline.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

#include <mutex>

namespace km {

namespace {

// Entries behind the one being written may hold this much input at once.
constexpr uint64_t kAheadBudget = 8u << 20;

} // namespace

struct CompressPipeline::Job {
    std::mutex mutex;
    std::string input;
    PreparedData data;
    std::vector<std::string> slices;
    std::vector<bool> ready;
    size_t joined = 0;
    std::unique_ptr<SliceJoiner> joiner;
};

CompressPipeline::CompressPipeline(CompressionPool& pool, int level,
                                   const std::vector<uint64_t>& sizes, Reader read)
    : level_(level), read_(std::move(read)) {
    for (size_t i = 0; i < sizes.size(); ++i) {
        jobs_.push_back(std::make_unique<Job>());
    }
    // Start comes only after jobs_ is filled, because a load indexes into it.
    prefetcher_ = std::make_unique<Prefetcher>(pool, sizes, kAheadBudget,
                                               [this](size_t index) { Load(index); });
    prefetcher_->Start();
}

CompressPipeline::~CompressPipeline() {
    // Queued and running tasks capture this, so the destructor must wait for them before jobs_ is
    // destroyed.
    prefetcher_->Stop();
}

void CompressPipeline::Load(size_t index) {
    Job& job = *jobs_[index];
    job.input = read_(index);
    job.data.UncompressedSize = job.input.size();
    job.data.Crc32 = Crc32(job.input);
    // Empty data is stored with no slices and finishes at once, since no slice task exists to call
    // Finish.
    if (job.input.empty()) {
        job.data.Method = 0;
        prefetcher_->Finish(index);
        return;
    }
    job.data.Method = 8;
    size_t count = SliceCount(job.input.size());
    job.slices.resize(count);
    job.ready.assign(count, false);
    job.joiner = std::make_unique<SliceJoiner>(
        job.input.size(), [this, index](uint64_t point) { prefetcher_->Post(index, point); });
    for (size_t slice = 0; slice < count; ++slice) {
        // Order slice + 1 keeps slice tasks behind the load's order 0 for the same entry and runs
        // them lowest slice first.
        prefetcher_->Spawn(index, static_cast<uint32_t>(slice + 1),
                           [this, index, slice] { CompressSliceOf(index, slice); });
    }
}

void CompressPipeline::CompressSliceOf(size_t index, size_t slice) {
    Job& job = *jobs_[index];
    std::string output = CompressSlice(job.input, slice, level_);
    {
        std::lock_guard lock(job.mutex);
        job.slices[slice] = std::move(output);
        job.ready[slice] = true;
        // Appends the longest run of ready slices starting at joined, so a slice that finishes
        // early waits until every earlier one is in; each appended slice's buffer is freed at
        // once.
        while (job.joined < job.slices.size() && job.ready[job.joined]) {
            job.joiner->Append(job.joined, job.slices[job.joined]);
            std::string().swap(job.slices[job.joined]);
            ++job.joined;
        }
        if (job.joined < job.slices.size()) {
            return;
        }
        job.data.Compressed = std::move(job.joiner->Output());
        job.joiner.reset();
        std::string().swap(job.input);
    }
    // Outside the job's lock: once finished, the calling thread may free the job.
    prefetcher_->Finish(index);
}

void CompressPipeline::WaitReady(size_t index) {
    try {
        prefetcher_->WaitDone(index);
    } catch (...) {
        Drop(index);
        throw;
    }
}

void CompressPipeline::Drop(size_t index) {
    // A failed entry gives its share of the memory budget to the entries behind it.
    jobs_[index].reset();
    prefetcher_->Release(index);
}

PreparedData CompressPipeline::Take(size_t index, const std::function<void(uint64_t)>& onProgress) {
    try {
        prefetcher_->Wait(index, onProgress);
    } catch (...) {
        Drop(index);
        throw;
    }
    PreparedData data = std::move(jobs_[index]->data);
    jobs_[index].reset();
    prefetcher_->Release(index);
    return data;
}

} // namespace km
