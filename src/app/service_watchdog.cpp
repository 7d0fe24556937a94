/*
 * Samples both loops' counters on a background thread each period and feeds the notifier's
 * watchdog only when WatchdogFeedRule sees both advanced; the destructor sets stopping_ under the
 * mutex and wakes the thread before joining.
 */
#include "app/service_watchdog.h"

#include <algorithm>

namespace tessivar {

bool WatchdogFeedRule::should_feed(const Liveness& now)
{
    const bool schedule_advanced = now.schedule_rounds != last_fed_.schedule_rounds;
    const bool monitor_advanced = now.monitor_passes != last_fed_.monitor_passes || now.shutdown_sequence_running;
    if (!schedule_advanced || !monitor_advanced)
        return false;
    // Only a feed moves the reference, so progress spread over several checks still counts.
    last_fed_ = now;
    return true;
}

ServiceWatchdog::ServiceWatchdog(ServiceNotifier& notifier, std::function<Liveness()> liveness,
                                 std::chrono::milliseconds period)
    : notifier_(notifier), liveness_(std::move(liveness)), period_(period)
{
    thread_ = std::thread([this] { run(); });
}

ServiceWatchdog::~ServiceWatchdog()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::chrono::milliseconds ServiceWatchdog::period_for(std::chrono::microseconds timeout)
{
    // For example, a 2 s timeout gives 500 ms, and a 200 ms timeout gives 50 ms, raised to 100 ms.
    return std::max(std::chrono::milliseconds(100), std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 4));
}

void ServiceWatchdog::run()
{
    WatchdogFeedRule rule(liveness_());
    std::unique_lock lock(mutex_);
    // Returns true once stopping_ is set; a timeout returns false and runs one check.
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
        if (rule.should_feed(liveness_()))
            notifier_.watchdog();
    }
}

} // namespace tessivar
