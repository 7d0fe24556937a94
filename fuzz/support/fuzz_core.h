#pragma once

// Stand-ins for everything outside the core that a fuzz target must never reach:
// a command runner that runs nothing, a driver that never touches a transport,
// and data-monitor options with every outside step injected.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/device_data.h"
#include "data_monitor.h"
#include "drivers/driver.h"
#include "utils/process_runner.h"

namespace tessivar::fuzz {

// Records every command and runs none: no fuzz input can start a program, let
// alone shut the machine down.
class RefusingRunner final : public CommandRunner {
public:
    ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override;
    bool start(const std::vector<std::string>& argv) override;
    std::vector<std::vector<std::string>> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

// A driver without transport: connect, poll and write all succeed and do
// nothing; the values are whatever the target puts into the store.
class IdleDriver final : public DriverInterface {
public:
    IdleDriver(DeviceData& data, bool writes) : data_(data), writes_(writes) {}
    bool connect() override { return true; }
    bool disconnect() override { return true; }
    bool sync_data() override;
    bool supports_writes() const override { return writes_; }

private:
    DeviceData& data_;
    bool writes_;
};

// Puts IdleDriver in place of the given transports while it lives, and keeps
// the store of each device it makes, by the "host" of the device's config.
class ScopedIdleDrivers {
public:
    explicit ScopedIdleDrivers(std::vector<std::string> driver_types);
    ~ScopedIdleDrivers();
    ScopedIdleDrivers(const ScopedIdleDrivers&) = delete;
    ScopedIdleDrivers& operator=(const ScopedIdleDrivers&) = delete;

    // The store of the latest device made for host; nullptr when none was.
    DeviceData* store(const std::string& host) const;

private:
    std::vector<std::pair<std::string, Driver::Factory>> previous_;
    mutable std::mutex mutex_;
    std::map<std::string, DeviceData*> stores_;
};

// Data-monitor options over files in dir, with the runner, the terminal note,
// the ESXi step, the auto-saver, the clocks and the waits all injected.
DataMonitor::Options monitor_options(const std::filesystem::path& dir, std::shared_ptr<CommandRunner> runner,
                                     std::function<double()> monotonic_clock);

} // namespace tessivar::fuzz
