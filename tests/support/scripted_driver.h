#pragma once

// A driver whose answers a test decides, put in place of a real transport's in
// the driver factory for the life of a ScopedScriptedDriver.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/device_data.h"
#include "drivers/driver.h"

namespace tessivar::test {

// What the scripted devices do; shared by every device the factory makes, keyed
// by the "host" member of each device's config.
struct ScriptedDeviceState {
    std::atomic<bool> connect_ok{true};
    std::atomic<bool> sync_ok{true};
    std::atomic<bool> writes_supported{true};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> polls{0};
    std::atomic<bool> reject_config{false};

    void set_value(const std::string& key, Json value)
    {
        std::lock_guard lock(mutex);
        values[key] = std::move(value);
    }
    std::vector<DeviceData::Write> drained_writes()
    {
        std::lock_guard lock(mutex);
        return writes;
    }

    // While held, a poll does not return, as one that waits out the time-outs of a
    // unit that stopped answering.
    void hold_polls()
    {
        std::lock_guard lock(hold_mutex);
        held = true;
    }
    void release_polls()
    {
        {
            std::lock_guard lock(hold_mutex);
            held = false;
        }
        hold_released.notify_all();
    }
    void wait_while_held()
    {
        std::unique_lock lock(hold_mutex);
        hold_released.wait(lock, [this] { return !held; });
    }

    std::mutex mutex;
    Json values = Json::object(); // stored on every good poll
    // The store of the device the driver serves, so a test can put values in
    // place as if a poll had read them.
    std::atomic<DeviceData*> store{nullptr};
    std::vector<DeviceData::Write> writes;

    std::mutex hold_mutex;
    std::condition_variable hold_released;
    bool held = false;
};

class ScriptedDriver final : public DriverInterface {
public:
    ScriptedDriver(std::shared_ptr<ScriptedDeviceState> state, DeviceData& data) : state_(std::move(state)), data_(data)
    {
        state_->store = &data_;
    }

    bool connect() override
    {
        ++state_->connects;
        return state_->connect_ok;
    }
    bool disconnect() override
    {
        ++state_->disconnects;
        return true;
    }
    bool sync_data() override
    {
        ++state_->polls;
        state_->wait_while_held();
        while (auto write = data_.get_need_write_data()) {
            std::lock_guard lock(state_->mutex);
            state_->writes.push_back(*write);
        }
        if (!state_->sync_ok)
            return false;
        std::lock_guard lock(state_->mutex);
        for (const auto& [key, value] : state_->values.items())
            data_.set(key, value);
        return true;
    }
    bool supports_writes() const override { return state_->writes_supported; }

private:
    std::shared_ptr<ScriptedDeviceState> state_;
    DeviceData& data_;
};

// Replaces the factory of one transport ("modbus" by default) while it lives.
class ScopedScriptedDriver {
public:
    explicit ScopedScriptedDriver(std::string driver_type = "modbus") : type_(std::move(driver_type))
    {
        previous_ = Driver::replace_factory(type_, [this](const Json& config, const Json&, DeviceData& data) {
            auto device_state = state(config.value("host", std::string()));
            if (device_state->reject_config)
                throw std::runtime_error("scripted driver refuses this config");
            return std::make_unique<ScriptedDriver>(device_state, data);
        });
    }
    ~ScopedScriptedDriver() { Driver::replace_factory(type_, previous_); }

    // The state of the scripted device(s) whose config "host" is host.
    std::shared_ptr<ScriptedDeviceState> state(const std::string& host)
    {
        std::lock_guard lock(mutex_);
        auto& slot = states_[host];
        if (!slot)
            slot = std::make_shared<ScriptedDeviceState>();
        return slot;
    }

private:
    std::string type_;
    Driver::Factory previous_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ScriptedDeviceState>> states_;
};

// A clock the test moves by hand.
class ManualClock {
public:
    double now() const { return seconds_.load(); }
    void advance(double seconds) { seconds_ = seconds_.load() + seconds; }
    std::function<double()> function() const
    {
        return [this] { return now(); };
    }

private:
    std::atomic<double> seconds_{1000.0};
};

} // namespace tessivar::test
