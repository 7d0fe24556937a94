#pragma once

// Owns every configured UPS: the device list file, one SingleDevice (driver and
// data store) per entry, the polling schedule with its worker pool, the online
// test, and the protocol-file lookups. Every public operation is safe to call
// from any thread.
//
// Locks, in this order: changes_lock_ (one list change and its save at a time)
// -> devices_lock_ (the list in memory) -> a store lock. devices_lock_ is held
// only for steps that cannot wait, never while waiting on a device, a file or
// the credential store, so no reader waits for a silent unit. A device's own
// lock (held for a whole poll) is never taken under devices_lock_, and no
// caller of the manager waits for it except stop().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/device_data.h"
#include "drivers/driver_interface.h"
#include "utils/json_util.h"
#include "utils/thread_pool.h"

namespace tessivar {

// Seconds on a monotonic clock; injectable so the schedule can be tested.
using SecondsClock = std::function<double()>;

inline constexpr double POLL_INTERVAL_S = 3;
inline constexpr double COMMUNICATION_FAILED_TIMEOUT_S = 30;
inline constexpr std::size_t MAX_WORKERS = 5;

class SingleDevice {
public:
    // online_clock measures the time since the last good poll; by default the
    // schedule's clock.
    SingleDevice(std::string device_id, const std::string& driver_type, Json protocol, const Json& config,
                 SecondsClock clock, SecondsClock online_clock = {});
    ~SingleDevice();

    SingleDevice(const SingleDevice&) = delete;
    SingleDevice& operator=(const SingleDevice&) = delete;

    const std::string& device_id() const { return device_id_; }

    bool connect();
    void disconnect();
    // Disconnects for good without waiting for a poll still running; a poll still
    // queued for this device does nothing.
    void retire();

    bool need_sync_data();
    void run_once();

    void clear_data();
    std::optional<Json> get_data(const std::string& key) const;
    std::optional<Json> get_vid_config(const std::string& vid, const std::optional<std::string>& key = {}) const;
    // The protocol definition the device was built with.
    const Json& protocol() const { return protocol_; }
    bool set_data(const std::string& key, Json value);
    bool get_is_online() const;
    std::vector<std::string> get_data_keys() const;

    // Set from the moment a poll of this device is queued until it has finished,
    // so later scans pass over a slow device instead of piling up further polls
    // behind it, each of which would take a worker of the pool.
    std::atomic<bool> queued{false};

    const double sync_interval = POLL_INTERVAL_S;
    const double failed_timeout = COMMUNICATION_FAILED_TIMEOUT_S;

private:
    bool connect_locked();
    void disconnect_locked();

    const std::string device_id_;
    const Json protocol_;
    SecondsClock clock_;
    SecondsClock online_clock_;

    std::mutex lock_; // held for the whole of a poll
    // "Never" is -infinity: a new device is due at once and offline until its
    // first good poll, however recently the machine booted. Atomic, so that the
    // due test never waits for a poll that holds the lock.
    std::atomic<double> last_sync_time_;
    std::atomic<double> last_sync_success_time_;
    bool connected_ = false;
    std::atomic<bool> retired_{false};

    DeviceData store_; // declared before the driver, which keeps a reference to it
    std::unique_ptr<DriverInterface> driver_;
};

class DeviceManager {
public:
    struct Options {
        // Default: the monotonic clock for the schedule and, for the time since
        // a device's last good poll, one that also counts the time asleep.
        SecondsClock clock;
        std::filesystem::path protocol_dir;       // default: PROJECT_ROOT/config
    };

    static std::filesystem::path default_config_path();

    // Loads the device list and creates the devices. Throws std::runtime_error
    // with "file … JSON incorrect format: …" or "Error occurred while loading the
    // configuration file: …".
    explicit DeviceManager(std::filesystem::path config_path = default_config_path(), Options options = {});
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void start();
    void stop();
    void suspend(double seconds);
    // Rounds the schedule has begun so far: it advances about once a second
    // while the sync thread is alive, paused or not (the service watchdog reads it).
    std::uint64_t schedule_rounds() const { return schedule_rounds_; }

    // Device list
    Json get_devices() const;
    std::optional<Json> get_device(const std::string& device_id) const;
    std::string get_device_name(const std::string& device_id) const;
    std::vector<std::string> get_device_ids() const;
    std::size_t get_device_count() const;
    bool add_device(Json device_info);
    bool update_device(const std::string& device_id, Json new_info);
    bool remove_device(const std::string& device_id);
    void save_devices();

    // Live data
    std::optional<Json> get_data(const std::string& device_id, const Json& key) const;
    std::vector<std::optional<Json>> get_data_multi(const std::string& device_id, const std::vector<Json>& keys) const;
    std::vector<std::string> get_data_keys(const std::string& device_id) const;
    bool set_data(const std::string& device_id, const Json& key, Json value);
    void clear_all_device_data();
    bool get_is_online(const std::string& device_id) const;

    // Metadata
    std::optional<Json> get_vid_config(const std::string& device_id, const std::string& vid,
                                       const std::optional<std::string>& key = {}) const;
    Json get_alarm_levels(const std::string& device_id) const;
    std::vector<std::string> load_protocol_name_list(const std::string& driver_type) const;
    std::optional<Json> get_protocol_params(const std::string& driver_type, const Json& protocol_name,
                                            const std::string& param) const;
    std::optional<Json> load_protocol_by_name(const std::string& driver_type, const Json& name) const;
    Json load_protocol_list(const std::string& driver_type) const;

    // Validates a device list in place (fills a missing "input_output" from the
    // protocol). Throws std::runtime_error with the user-facing message.
    bool validate_device_list_config(Json& devices_list) const;

    static std::vector<std::string> expand_range_keys(const std::vector<Json>& keys);

private:
    using DevicePtr = std::shared_ptr<SingleDevice>;

    void load_devices();
    bool add_device_instance(const std::string& device_id, const std::string& driver_type, const Json& protocol,
                             const Json& config);
    // A new device for an entry, or null when its driver refuses the settings;
    // takes no lock (making a driver may be slow).
    DevicePtr make_device(const std::string& device_id, const std::string& driver_type, const Json& protocol,
                          const Json& config) const;
    DevicePtr find_device(const std::string& device_id) const;
    void write_devices_file(); // changes_lock_ held
    void sync_loop();
    std::filesystem::path protocol_path(const std::string& driver_type_lower) const;
    void fill_secrets_from_store(Json& entry) const;
    double now() const { return clock_(); }

    const std::filesystem::path config_path_;
    const std::filesystem::path protocol_dir_;
    SecondsClock clock_;
    SecondsClock online_clock_;

    std::mutex changes_lock_; // one change of the list (and its save) at a time
    mutable std::mutex devices_lock_;
    std::vector<std::pair<std::string, DevicePtr>> devices_; // in the order added
    Json devices_config_ = Json::array();

    std::atomic<double> pause_until_{0.0};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> schedule_rounds_{0};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    bool sync_done_ = true; // guarded by sleep_mutex_
    std::thread thread_;
    ThreadPool executor_{MAX_WORKERS, "DeviceWorker"};
};

} // namespace tessivar
