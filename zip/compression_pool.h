#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace km {

// Worker threads that run tasks lowest priority value first.
class CompressionPool {
public:
    explicit CompressionPool(unsigned threads);
    ~CompressionPool();
    CompressionPool(const CompressionPool&) = delete;
    CompressionPool& operator=(const CompressionPool&) = delete;

    void Submit(uint64_t priority, std::function<void()> task);

private:
    struct Task {
        uint64_t priority;
        uint64_t sequence;
        std::function<void()> run;
        bool operator>(const Task& other) const {
            return priority != other.priority ? priority > other.priority
                                              : sequence > other.sequence;
        }
    };
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks_;
    uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Prepares numbered jobs ahead on the pool, in order and within a memory budget, while the
// calling thread consumes them in order. Workers report progress points; the calling thread
// relays them, so events are raised on it while a long job is still being worked on.
class Prefetcher {
public:
    // load(index) runs on a worker for each job; it may Spawn further tasks for the same job
    // and must end the job with Finish or Fail (Fail also happens when load throws).
    Prefetcher(CompressionPool& pool, std::vector<uint64_t> costs, uint64_t budget,
               std::function<void(size_t)> load);
    // Starts the first loads; separate from construction so that loads may reach the owner.
    void Start();
    // Cancels jobs not yet started and waits for the running ones.
    void Stop();
    ~Prefetcher() { Stop(); }
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // Worker side.
    void Spawn(size_t index, uint32_t order, std::function<void()> task);
    void Post(size_t index, uint64_t point);
    void Finish(size_t index);
    void Fail(size_t index, std::exception_ptr error);

    // Calling side: relays the job's progress points until it is done, then rethrows its error.
    void Wait(size_t index, const std::function<void(uint64_t)>& relay);
    // Waits until the job is done and rethrows its error; its progress points stay for Wait.
    void WaitDone(size_t index);
    // The job's result has been used: its budget goes to the jobs behind it.
    void Release(size_t index);

private:
    struct Job {
        std::vector<uint64_t> points;
        size_t relayed = 0;
        bool done = false;
        bool released = false;
        std::exception_ptr error;
    };
    void ScheduleLoads(std::unique_lock<std::mutex>& lock);
    void Submit(uint64_t priority, std::function<void()> task);

    CompressionPool& pool_;
    std::vector<uint64_t> costs_;
    uint64_t budget_;
    std::function<void(size_t)> load_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    size_t nextLoad_ = 0;
    uint64_t inFlight_ = 0;
    size_t outstanding_ = 0;
    bool cancelled_ = false;
};

} // namespace km
