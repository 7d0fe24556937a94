#pragma once

// A job run on its own thread whenever it is asked for. Requests made while the
// job runs are taken together into one further run, so a slow job (an SMTP server
// that answers slowly or not at all) never holds up whoever asks for it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessivar {

class CoalescingWorker {
public:
    // job must not throw; the worker starts at once.
    CoalescingWorker(std::string thread_name, std::function<void()> job);
    // Lets a run under way finish, then ends the thread.
    ~CoalescingWorker();

    CoalescingWorker(const CoalescingWorker&) = delete;
    CoalescingWorker& operator=(const CoalescingWorker&) = delete;

    // Asks for one more run of the job; returns at once.
    void request();

    // Waits until every run asked for so far has finished (tests, orderly ends).
    void wait_idle();

private:
    void loop();

    std::function<void()> job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tessivar
