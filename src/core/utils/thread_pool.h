#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar {

// A fixed set of worker threads with an unbounded task queue.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t workers, std::string name = "worker");
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; ignored once shutdown has begun. A task that throws ends
    // with a line on standard error (report_once): the pool's callers handle
    // their failures inside their tasks.
    void submit(std::function<void()> task);

    // Runs every task already queued, then ends the workers. Idempotent.
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::mutex join_mutex_;
    std::vector<std::thread> workers_;
};

} // namespace tessivar
