/*
 * Runs queued tasks on a fixed set of threads that share one deque guarded by mutex_. submit
 * appends a task and wakes one worker, and each worker takes tasks from the front until stopping_
 * is set and the deque is empty. shutdown sets stopping_, wakes every worker and joins them under
 * join_mutex_, so the tasks already queued still run first.
 */
#include "utils/thread_pool.h"
#include "utils/report_once.h"

#include <pthread.h>

namespace tessivar {

ThreadPool::ThreadPool(std::size_t workers, [[maybe_unused]] std::string name)
{
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(); });
#if defined(__linux__)
        // Linux allows thread names of 15 characters plus the terminator, and pthread_setname_np
        // fails on longer ones.
        const std::string thread_name = (name + "-" + std::to_string(i)).substr(0, 15);
        pthread_setname_np(workers_.back().native_handle(), thread_name.c_str());
#endif
    }
}

ThreadPool::~ThreadPool()
{
    shutdown();
}

void ThreadPool::submit(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPool::shutdown()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    std::lock_guard join_lock(join_mutex_);
    for (auto& worker : workers_) {
        // A task that calls shutdown would otherwise try to join its own thread, which cannot
        // succeed.
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
    }
}

void ThreadPool::work()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty())
                return; // stopping and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            report_once("thread pool task", current_exception_text());
        }
    }
}

} // namespace tessivar
