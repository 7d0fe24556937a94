// Systems without systemd: nobody to tell. Linux builds use service_notifier_linux.cpp.
#if !defined(__linux__)

#include "app/service_notifier.h"

namespace tessivar {

namespace {

class NullNotifier final : public ServiceNotifier {
public:
    void ready() override {}
    void stopping() override {}
    void watchdog() override {}
    std::optional<std::chrono::microseconds> watchdog_timeout() const override { return std::nullopt; }
};

} // namespace

std::unique_ptr<ServiceNotifier> make_service_notifier()
{
    return std::make_unique<NullNotifier>();
}

} // namespace tessivar

#endif
