/*
 * One thread sleeps on changed_ until requested_ or stopping_ is set. requested_ is a flag, not a
 * count, so any number of request() calls before the thread wakes lead to a single run. The flag
 * is cleared before the job starts, so requests made during a run give exactly one more run.
 */
#include "utils/coalescing_worker.h"

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tessivar {

CoalescingWorker::CoalescingWorker(std::string thread_name, std::function<void()> job) : job_(std::move(job))
{
    thread_ = std::thread([this] { loop(); });
#if defined(__linux__)
    thread_name.resize(std::min<std::size_t>(thread_name.size(), 15)); // the kernel's limit
    pthread_setname_np(thread_.native_handle(), thread_name.c_str());
#else
    (void)thread_name;
#endif
}

CoalescingWorker::~CoalescingWorker()
{
    {
        std::lock_guard lock(mutex_);
        // stopping_ is checked before requested_ in the loop, so a request whose run has not begun
        // yet is dropped.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CoalescingWorker::request()
{
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    changed_.notify_all();
}

void CoalescingWorker::wait_idle()
{
    std::unique_lock lock(mutex_);
    // It also returns once stopping_ is set, so a waiter is not left blocked by a worker being
    // destroyed.
    changed_.wait(lock, [this] { return (!requested_ && !busy_) || stopping_; });
}

void CoalescingWorker::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_)
            return;
        requested_ = false;
        busy_ = true;
        lock.unlock();
        job_();
        lock.lock();
        busy_ = false;
        // Wakes wait_idle callers now that busy_ is false.
        changed_.notify_all();
    }
}

} // namespace tessivar
