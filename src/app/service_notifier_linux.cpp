#include "app/service_notifier.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace tessivar {

namespace {

// sd_notify does nothing (and returns 0) when NOTIFY_SOCKET is not set, so a run
// outside systemd needs no test of its own.
class SystemdNotifier final : public ServiceNotifier {
public:
    void ready() override { sd_notify(0, "READY=1"); }
    void stopping() override { sd_notify(0, "STOPPING=1"); }
    void watchdog() override { sd_notify(0, "WATCHDOG=1"); }

    std::optional<std::chrono::microseconds> watchdog_timeout() const override
    {
        std::uint64_t usec = 0;
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
            return std::chrono::microseconds(usec);
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<ServiceNotifier> make_service_notifier()
{
    return std::make_unique<SystemdNotifier>();
}

} // namespace tessivar
