#pragma once

// Keeps the service manager's watchdog fed only while the protection is alive:
// the device manager's schedule goes round and the data monitor finishes passes.
// A hung monitor means no protection, so the manager must restart the program
// rather than hear "alive" from a thread that merely still exists.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/service_notifier.h"

namespace tessivar {

// Where each loop stands at one moment.
struct Liveness {
    std::uint64_t schedule_rounds = 0;  // DeviceManager::schedule_rounds
    std::uint64_t monitor_passes = 0;   // DataMonitor::passes_finished
    // The monitor's thread is running the shutdown sequence, which may take many
    // minutes without a pass; killing the program then would restart the countdown.
    bool shutdown_sequence_running = false;
};

// The feeding rule: feed when both loops have advanced since the last feed (the
// monitor counts as advancing while it runs the shutdown sequence).
class WatchdogFeedRule {
public:
    explicit WatchdogFeedRule(Liveness start) : last_fed_(start) {}

    // True when now shows both loops advanced; the new state then becomes the reference.
    bool should_feed(const Liveness& now);

private:
    Liveness last_fed_;
};

class ServiceWatchdog {
public:
    // Checks liveness every period and feeds notifier by the rule.
    ServiceWatchdog(ServiceNotifier& notifier, std::function<Liveness()> liveness, std::chrono::milliseconds period);
    ~ServiceWatchdog();

    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

    // How often to check for a manager time-out: a quarter of it, so that the
    // monitor's pass (3 s plus its own time) fits in each check several times.
    static std::chrono::milliseconds period_for(std::chrono::microseconds timeout);

private:
    void run();

    ServiceNotifier& notifier_;
    std::function<Liveness()> liveness_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // guarded by mutex_
    std::thread thread_;
};

} // namespace tessivar
