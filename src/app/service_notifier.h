#pragma once

// What a service manager is told: ready, still alive, stopping. On Linux this is
// systemd's notification socket (Type=notify, WatchdogSec=); elsewhere, and when
// no service manager started us, every call does nothing.

#include <chrono>
#include <memory>
#include <optional>

namespace tessivar {

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    virtual void ready() = 0;
    virtual void stopping() = 0;
    // Tells the manager that the program is still alive.
    virtual void watchdog() = 0;
    // The manager's watchdog time-out, when it asked for keep-alive messages.
    virtual std::optional<std::chrono::microseconds> watchdog_timeout() const = 0;
};

// The system's notifier.
std::unique_ptr<ServiceNotifier> make_service_notifier();

} // namespace tessivar
