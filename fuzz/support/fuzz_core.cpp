/*
 * Records commands instead of running them, swaps listed transport drivers for IdleDriver while a
 * ScopedIdleDrivers lives, and fills DataMonitor options with paths under one directory and
 * callbacks that do nothing. RefusingRunner's calls and ScopedIdleDrivers' stores are each guarded
 * by their own mutex. Factories replaced in the constructor are put back in the destructor.
 */
#include "support/fuzz_core.h"

#include <chrono>

namespace tessivar::fuzz {

ProcessResult RefusingRunner::run(const std::vector<std::string>& argv, const ProcessOptions&)
{
    // The lock pairs with calls(). Reporting started with exit code 0 makes each command look
    // successful to its caller.
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    ProcessResult result;
    result.started = true;
    result.exit_code = 0;
    return result;
}

bool RefusingRunner::start(const std::vector<std::string>& argv)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    return true;
}

std::vector<std::vector<std::string>> RefusingRunner::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

bool IdleDriver::sync_data()
{
    while (data_.get_need_write_data()) {
    }
    return true;
}

ScopedIdleDrivers::ScopedIdleDrivers(std::vector<std::string> driver_types)
{
    for (const auto& type : driver_types) {
        // Every type except SNMP gets an IdleDriver that reports write support.
        const bool writes = type != DRIVER_TYPE::SNMP;
        auto previous = Driver::replace_factory(type, [this, writes](const Json& config, const Json&, DeviceData& data) {
            // A config that is not an object, or has no host, files the store under the empty
            // string. A later device with the same host replaces the earlier entry.
            const std::string host = config.is_object() ? config.value("host", std::string()) : std::string();
            {
                std::lock_guard lock(mutex_);
                stores_[host] = &data;
            }
            return std::make_unique<IdleDriver>(data, writes);
        });
        // Each type's previous factory is kept so the destructor can put it back.
        previous_.emplace_back(type, std::move(previous));
    }
}

ScopedIdleDrivers::~ScopedIdleDrivers()
{
    for (auto& [type, factory] : previous_)
        Driver::replace_factory(type, std::move(factory));
}

DeviceData* ScopedIdleDrivers::store(const std::string& host) const
{
    std::lock_guard lock(mutex_);
    const auto it = stores_.find(host);
    return it == stores_.end() ? nullptr : it->second;
}

DataMonitor::Options monitor_options(const std::filesystem::path& dir, std::shared_ptr<CommandRunner> runner,
                                     std::function<double()> monotonic_clock)
{
    DataMonitor::Options options;
    options.config_path = dir / "config" / "shutdown_config.json";
    options.history_path = dir / "data" / "alarm_history.db";
    options.mail_config_path = dir / "config" / "mail_config.json";
    // The mail sender reports success for every message without sending anything.
    options.mail_options.sender_factory = [](const Json&) -> AlarmEmailNotifier::SendFunction {
        return [](const std::vector<std::string>&, const std::string&, const std::string&) { return true; };
    };
    options.command_runner = std::move(runner);
    options.broadcast = [](const std::string&) {};
    options.esxi_shutdown = [](const Json&) {};
    options.app_auto_saver = [] { return std::unique_ptr<AppAutoSaver>(); };
    options.operating_system = OperatingSystem::Linux;
    options.monotonic_clock = std::move(monotonic_clock);
    options.wall_clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); // 2026-01-01 UTC
    };
    // Sleeping does nothing and the pause between passes is zero, so passes run back to back.
    options.sleep = [](std::chrono::milliseconds) {};
    options.pass_pause = std::chrono::milliseconds(0);
    return options;
}

} // namespace tessivar::fuzz
