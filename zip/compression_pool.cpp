/*
 * Runs tasks on a fixed set of threads, taking the lowest priority value first and, between equal
 * priorities, the one submitted first. Prefetcher builds on it: it submits loads in index order
 * while their combined cost fits the budget and lets loads spawn further tasks for the same job.
 * It records each job's progress points and completion under one mutex, and the calling thread
 * waits on and relays them. Release returns a job's cost and schedules more loads; Stop cancels
 * queued tasks and waits until none is outstanding.
 */
#include "zip/compression_pool.h"

namespace km {

CompressionPool::CompressionPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

CompressionPool::~CompressionPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void CompressionPool::Submit(uint64_t priority, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push(Task{priority, sequence_++, std::move(task)});
    }
    wake_.notify_one();
}

void CompressionPool::Work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Only an empty queue ends a worker, so tasks queued before stopping still run before
            // the destructor's joins return.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(const_cast<Task&>(tasks_.top()).run);
            tasks_.pop();
        }
        task();
    }
}

Prefetcher::Prefetcher(CompressionPool& pool, std::vector<uint64_t> costs, uint64_t budget,
                       std::function<void(size_t)> load)
    : pool_(pool), costs_(std::move(costs)), budget_(budget), load_(std::move(load)),
      jobs_(costs_.size()) {}

void Prefetcher::Start() {
    std::unique_lock lock(mutex_);
    ScheduleLoads(lock);
}

void Prefetcher::Stop() {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    changed_.wait(lock, [this] { return outstanding_ == 0; });
}

void Prefetcher::Submit(uint64_t priority, std::function<void()> task) {
    // Callers hold mutex_, so this count is guarded; a cancelled task still decrements it, or Stop
    // would wait forever.
    ++outstanding_;
    pool_.Submit(priority, [this, task = std::move(task)] {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                --outstanding_;
                changed_.notify_all();
                return;
            }
        }
        task();
        std::lock_guard lock(mutex_);
        --outstanding_;
        changed_.notify_all();
    });
}

void Prefetcher::ScheduleLoads(std::unique_lock<std::mutex>&) {
    // The job at the head always starts; the ones behind it only within the budget.
    while (nextLoad_ < jobs_.size() &&
           (inFlight_ == 0 || inFlight_ + costs_[nextLoad_] <= budget_)) {
        size_t index = nextLoad_++;
        inFlight_ += costs_[index];
        // Priority holds index in the high 32 bits and order in the low ones, so lower indices run
        // first and the load's order 0 precedes that job's spawned tasks; index 2 with order 1
        // gives 2·2^32 + 1.
        Submit(uint64_t{index} << 32, [this, index] {
            try {
                load_(index);
            } catch (...) {
                Fail(index, std::current_exception());
            }
        });
    }
}

void Prefetcher::Spawn(size_t index, uint32_t order, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    Submit((uint64_t{index} << 32) | order, [this, index, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            Fail(index, std::current_exception());
        }
    });
}

void Prefetcher::Post(size_t index, uint64_t point) {
    std::lock_guard lock(mutex_);
    jobs_[index].points.push_back(point);
    changed_.notify_all();
}

void Prefetcher::Finish(size_t index) {
    std::lock_guard lock(mutex_);
    jobs_[index].done = true;
    changed_.notify_all();
}

void Prefetcher::Fail(size_t index, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // The first outcome is kept: a later failure from another task of an already finished job is
    // ignored.
    if (!jobs_[index].done) {
        jobs_[index].error = error;
        jobs_[index].done = true;
    }
    changed_.notify_all();
}

void Prefetcher::Wait(size_t index, const std::function<void(uint64_t)>& relay) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_[index];
    for (;;) {
        while (job.relayed < job.points.size()) {
            uint64_t point = job.points[job.relayed++];
            if (relay) {
                // The lock is dropped during the callback so workers can keep posting points and
                // finishing jobs meanwhile.
                lock.unlock();
                relay(point);
                lock.lock();
            }
        }
        if (job.done) {
            break;
        }
        changed_.wait(lock);
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void Prefetcher::WaitDone(size_t index) {
    std::unique_lock lock(mutex_);
    Job& job = jobs_[index];
    changed_.wait(lock, [&job] { return job.done; });
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

void Prefetcher::Release(size_t index) {
    std::unique_lock lock(mutex_);
    if (!jobs_[index].released) {
        jobs_[index].released = true;
        inFlight_ -= costs_[index];
        ScheduleLoads(lock);
    }
}

} // namespace km
