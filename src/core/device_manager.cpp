/*
 * Keeps the configured devices in two lists under devices_lock_: devices_config_, the JSON entries
 * as saved, and devices_, pairs of identifier and live SingleDevice, each wrapping a driver built
 * from its driver type, its protocol's variable map and its config. A scheduler thread started by
 * start() hands each due device to an executor, which polls or reconnects it; stop() ends that
 * loop, disconnects every device and shuts the executor down. Changes run under changes_lock_,
 * build the new device before touching either list, and save the file last, moving SNMP secret
 * keys into the credential store and blanking them in the file, while loading fills them back.
 * Live values, variable metadata and alarm levels are read from the device found by identifier,
 * and protocols come from one file per driver type holding a proto_list.
 */
#include "device_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "drivers/driver.h"
#include "file_path_manager.h"
#include "utils/ascii_text.h"
#include "utils/credential_store.h"
#include "utils/metrics_registry.h"
#include "utils/report_once.h"
#include "utils/time_text.h"

namespace tessivar {
namespace {

// The time of a sync that never happened: any clock reading minus negative infinity is infinite,
// so need_sync_data reports due and get_is_online reports offline until a first success.
constexpr double kNever = -std::numeric_limits<double>::infinity();
// SNMP config members kept in the credential store rather than in the devices file;
// write_devices_file blanks them in the file and fill_secrets_from_store puts back the ones left
// empty.
const char* const kSecretKeys[] = {"auth_key", "priv_key"};

// Maps a lower-cased driver type to its protocol file in protocol_dir_;
// validate_device_list_config and protocol_path refuse any type not listed here.
const std::map<std::string, std::string>& protocol_file_names()
{
    static const std::map<std::string, std::string> names = {
        {DRIVER_TYPE::MODBUS, "protocol_modbus.json"},
        {DRIVER_TYPE::HID, "protocol_hid.json"},
        {DRIVER_TYPE::SNMP, "protocol_snmp.json"},
    };
    return names;
}

// True only when the member exists, is a string and equals expected exactly, so a numeric
// device_id 3 never matches "3".
bool has_text(const Json& entry, const char* member, const std::string& expected)
{
    const auto it = entry.find(member);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The driver type is lower-cased before comparing, so "SNMP" and "snmp" both count.
bool is_snmp_entry(const Json& entry)
{
    const auto it = entry.find("driver_type");
    return it != entry.end() && it->is_string() && to_lower(it->get<std::string>()) == DRIVER_TYPE::SNMP;
}

// Python's int() of a device identifier: whole numbers, text holding one. One
// past the 64-bit range is refused, as no identifier could follow it; one far
// below it counts as its lowest (only the largest identifier matters).
long long identifier_number(const Json& id)
{
    // Builds the same error for every range branch, showing the identifier as one line of JSON.
    const auto out_of_range = [&] { return std::runtime_error("device identifier out of range: " + to_line_json(id)); };
    if (id.is_number_unsigned()) {
        // An unsigned value above the largest long long, such as 2^63, is refused rather than read
        // as a negative number.
        if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            throw out_of_range();
        return id.get<long long>();
    }
    if (id.is_number_integer())
        return id.get<long long>();
    if (id.is_number_float()) {
        // Truncation toward zero as Python does: 3.9 gives 3 and -3.9 gives -3.
        const double whole = std::trunc(id.get<double>());
        // Written negated so that NaN, which fails every comparison, is refused too; 9.2e18 lies
        // just below the long long limit (about 9.22e18), so the cast cannot overflow.
        if (!(whole <= 9.2e18))
            throw out_of_range();
        return whole < -9.2e18 ? std::numeric_limits<long long>::min() : static_cast<long long>(whole);
    }
    if (id.is_string()) {
        // Surrounding blanks are dropped as int(" 7 ") allows; an all-blank text becomes empty,
        // stoll throws and the error below follows.
        std::string text = id.get<std::string>();
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        std::size_t used = 0;
        try {
            // stoll stops at the first character it cannot use; used == size refuses "7x", while
            // no digits at all or a value out of range throws and reaches the same error.
            const long long value = std::stoll(text, &used, 10);
            if (used == text.size())
                return value;
        } catch (const std::exception&) {
        }
        throw std::runtime_error("invalid literal for int() with base 10: '" + id.get<std::string>() + "'");
    }
    // Booleans, null, arrays and objects end here.
    throw std::runtime_error("int() argument must be a string or a number, not '" + to_line_json(id) + "'");
}

// Strict whole-number read for the ends of a key range: optional surrounding whitespace, one
// optional sign, then only digits. "", "+", "1.5" and values stoll cannot hold give false, and out
// is left untouched since stoll throws before the assignment.
bool parse_whole(std::string_view text, long long& out)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.empty())
        return false;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size())
        return false;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (!std::isdigit(static_cast<unsigned char>(text[k])))
            return false;
    }
    try {
        out = std::stoll(std::string(text));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

// --- SingleDevice -------------------------------------------------------------

SingleDevice::SingleDevice(std::string device_id, const std::string& driver_type, Json protocol, const Json& config,
                           SecondsClock clock, SecondsClock online_clock)
    : device_id_(std::move(device_id)),
      protocol_(std::move(protocol)),
      clock_(std::move(clock)),
      online_clock_(online_clock ? std::move(online_clock) : clock_),
      last_sync_time_(kNever),
      last_sync_success_time_(kNever)
{
    // The driver is made from the type, the config, the protocol this device now holds and its
    // store_; a failure throws out of the constructor, which make_device turns into a report and
    // nullptr. online_clock_ falls back to clock_ when none is given.
    driver_ = Driver::create_driver(driver_type, config, protocol_, store_);
}

SingleDevice::~SingleDevice() = default;

// Takes lock_, so a connect asked during a poll waits for that poll to end.
bool SingleDevice::connect()
{
    std::lock_guard lock(lock_);
    return connect_locked();
}

void SingleDevice::disconnect()
{
    std::lock_guard lock(lock_);
    disconnect_locked();
}

void SingleDevice::retire()
{
    // Set before trying the lock so that a run_once holding lock_ sees it at its final check and
    // disconnects there.
    retired_ = true;
    // Never waits: a poll still running (a silent unit's lasts its whole
    // time-out) disconnects as it ends, and the driver closes its transport
    // when the last holder lets go of the device.
    std::unique_lock lock(lock_, std::try_to_lock);
    // Only when the lock is free right now; otherwise the running poll does the disconnecting.
    if (lock)
        disconnect_locked();
}

// A thrown connect is reported and counts as failure; connected_ follows the result either way,
// which decides whether run_once polls or reconnects next time.
bool SingleDevice::connect_locked()
{
    bool ok = false;
    try {
        ok = driver_->connect();
    } catch (...) {
        report_once("device " + device_id_ + " connect", current_exception_text());
    }
    if (ok)
        recover("device " + device_id_ + " connect");
    connected_ = ok;
    return ok;
}

void SingleDevice::disconnect_locked()
{
    // Only a connected driver is disconnected, so stop() followed by retire() calls the driver
    // once.
    if (!connected_)
        return;
    try {
        driver_->disconnect();
    } catch (...) {
        report_once("device " + device_id_ + " disconnect", current_exception_text());
    }
    connected_ = false;
}

bool SingleDevice::need_sync_data()
{
    // Due when sync_interval seconds have passed since the last attempt, successful or not, or
    // when the store holds a write still waiting, so a queued set_data is carried out at the next
    // scan.
    return clock_() - last_sync_time_.load() >= sync_interval || store_.is_need_write();
}

void SingleDevice::run_once()
{
    // One scheduling step under lock_: poll when connected, otherwise try to connect; a retired
    // device is only disconnected.
    std::lock_guard lock(lock_);
    if (retired_) {
        disconnect_locked();
        return;
    }
    try {
        if (connected_) {
            // Stamped before polling, so the interval counts from the start of each attempt,
            // failed ones included.
            last_sync_time_ = clock_();
            bool ok = false;
            // Timed on the steady clock for the metrics, apart from the injected clocks.
            const auto poll_start = std::chrono::steady_clock::now();
            try {
                ok = driver_->sync_data();
            } catch (...) {
                report_once("device " + device_id_ + " poll", current_exception_text());
            }
            metrics().observe_poll(device_id_,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - poll_start).count(),
                                   ok);
            // A failed poll keeps the connection until the device is also offline, that is until
            // no poll has succeeded for more than failed_timeout + 1 seconds; the next step then
            // reconnects.
            if (ok) {
                last_sync_success_time_ = online_clock_();
                recover("device " + device_id_ + " poll");
            } else if (!get_is_online()) {
                disconnect_locked();
            }
        } else if (connect_locked()) {
            // kNever makes need_sync_data true at once, so the first poll follows at the next
            // one-second scan instead of a full interval later.
            last_sync_time_ = kNever; // first poll at the next scan
        } else {
            // A failed connect is stamped as an attempt, so the next try waits the sync interval.
            last_sync_time_ = clock_();
            metrics().count_poll_failure(device_id_);
        }
    } catch (...) {
        // Catches what the clocks, metrics or reporting may throw, so nothing escapes into the
        // executor.
        report_once("device " + device_id_ + " poll", current_exception_text());
    }
    // Covers a retire() whose try_lock failed because this very poll held lock_.
    if (retired_) // retired while this poll ran
        disconnect_locked();
}

void SingleDevice::clear_data()
{
    store_.clear();
}

std::optional<Json> SingleDevice::get_data(const std::string& key) const
{
    return store_.get(key);
}

// Without a key the variable's whole protocol entry is returned, whatever its type; with a key
// only an object entry holding that member answers. No lock is taken since protocol_ is only set
// by the constructor.
std::optional<Json> SingleDevice::get_vid_config(const std::string& vid, const std::optional<std::string>& key) const
{
    if (!protocol_.is_object())
        return std::nullopt;
    const auto entry = protocol_.find(vid);
    if (entry == protocol_.end())
        return std::nullopt;
    if (!key)
        return *entry;
    if (!entry->is_object())
        return std::nullopt;
    const auto member = entry->find(*key);
    if (member == entry->end())
        return std::nullopt;
    return *member;
}

bool SingleDevice::set_data(const std::string& key, Json value)
{
    // Refused with false when the driver cannot write or the key is not a variable of the store; a
    // value check_write rejects throws to the caller, and an accepted one waits in the store until
    // need_sync_data schedules the write.
    if (!driver_->supports_writes() || !store_.get(key))
        return false;
    driver_->check_write(key, value); // a value the variable cannot take is refused, not queued
    return store_.write_data(key, std::move(value));
}

bool SingleDevice::get_is_online() const
{
    // Online while the last successful poll is at most failed_timeout + 1 seconds old on
    // online_clock_; if failed_timeout were 10, a success at 100 keeps the device online through
    // 111 and offline after it.
    return !(online_clock_() - last_sync_success_time_.load() > failed_timeout + 1);
}

std::vector<std::string> SingleDevice::get_data_keys() const
{
    return store_.get_keys();
}

// --- DeviceManager --------------------------------------------------------------

std::filesystem::path DeviceManager::default_config_path()
{
    return paths::user_config_dir() / "devices_list.json";
}

// An injected clock serves both clocks so tests control staleness and scheduling together; the
// devices are loaded here, so an unreadable or invalid list throws out of construction.
DeviceManager::DeviceManager(std::filesystem::path config_path, Options options)
    : config_path_(std::move(config_path)),
      protocol_dir_(options.protocol_dir.empty() ? paths::project_config_dir() : options.protocol_dir),
      clock_(options.clock ? options.clock : SecondsClock(&monotonic_seconds)),
      // Online means polled well lately, time asleep included: after a suspend
      // the monotonic clock would call a device polled hours ago fresh.
      online_clock_(options.clock ? clock_ : SecondsClock(&awake_or_asleep_seconds))
{
    load_devices();
}

DeviceManager::~DeviceManager()
{
    // Destructors must not throw, so a failing stop() is swallowed.
    try {
        stop();
    } catch (...) {
    }
}

void DeviceManager::load_devices()
{
    std::error_code ec;
    // A missing list is created as an empty array; if that fails, reading below either throws or
    // finds nothing.
    if (!std::filesystem::exists(config_path_, ec)) {
        try {
            std::filesystem::create_directories(config_path_.parent_path());
            write_file_atomically(config_path_, "[]");
        } catch (const std::exception&) {
            // The list then fails to read below, or stays empty.
        }
    }

    Json list;
    try {
        list = read_json_file(config_path_);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("file " + config_path_.string() + " JSON incorrect format: " + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error occurred while loading the configuration file: ") + e.what());
    }

    try {
        // Validation throws at the first bad entry, which clears devices_ and rethrows, so no
        // half-loaded list is kept; it also fills input_output into entries lacking it.
        validate_device_list_config(list);
        for (auto& entry : list)
            fill_secrets_from_store(entry);
        for (const auto& entry : list) {
            try {
                const auto protocol = load_protocol_by_name(entry["driver_type"].get<std::string>(), entry["protocol"]);
                // A protocol name absent from its file skips the device without a word, while its
                // entry stays in devices_config_.
                if (!protocol)
                    continue;
                add_device_instance(key_text(entry["device_id"]), entry["driver_type"].get<std::string>(), *protocol,
                                    entry["config"]);
            } catch (const std::exception&) {
                // One entry that cannot be created does not stop the others.
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard lock(devices_lock_);
        devices_.clear();
        throw std::runtime_error(std::string("Error occurred while loading the configuration file: ") + e.what());
    }

    std::lock_guard lock(devices_lock_);
    // The in-memory entries keep the secrets taken from the credential store; only the file has
    // them blanked.
    devices_config_ = std::move(list);
}

void DeviceManager::fill_secrets_from_store(Json& entry) const
{
    // Only SNMP entries with an object config are touched, and only members missing or empty are
    // filled, so a key written in the file wins over the stored one.
    if (!entry.is_object() || !is_snmp_entry(entry) || !entry.contains("config") || !entry["config"].is_object())
        return;
    const std::string device_id = key_text(entry["device_id"]);
    Json& config = entry["config"];
    for (const char* name : kSecretKeys) {
        const auto it = config.find(name);
        const bool empty = it == config.end() || (it->is_string() && it->get_ref<const std::string&>().empty());
        if (!empty)
            continue;
        if (const auto secret = credential_store().read(credential_entry::snmp_key(device_id, name)))
            config[name] = *secret;
    }
}

void DeviceManager::start()
{
    // A second start() while running does nothing; sync_done_ is reset under sleep_mutex_ before
    // the thread starts so stop() waits for this run of the loop.
    if (running_.exchange(true))
        return;
    {
        std::lock_guard lock(sleep_mutex_);
        sync_done_ = false;
    }
    thread_ = std::thread([this] { sync_loop(); });
#if defined(__linux__)
    pthread_setname_np(thread_.native_handle(), "DeviceManager");
#endif
}

void DeviceManager::stop()
{
    // Clearing running_ and notifying wakes the loop from its pause; stop() then waits at most two
    // seconds for sync_done_ before going on. A later call, from the destructor for instance,
    // finds sync_done_ still true and the thread already joined.
    running_ = false;
    {
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.notify_all();
        sleep_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return sync_done_; });
    }
    // Disconnecting waits for a running poll: not under the list lock.
    std::vector<DevicePtr> devices;
    {
        std::lock_guard lock(devices_lock_);
        for (const auto& [id, device] : devices_)
            devices.push_back(device);
    }
    for (const auto& device : devices)
        device->disconnect();
    // Shut down after the disconnects; a poll still queued then skips run_once because running_ is
    // false.
    executor_.shutdown();
    if (thread_.joinable())
        thread_.join();
}

void DeviceManager::suspend(double seconds)
{
    // The loop skips scheduling until now() passes this mark, checking every 500 ms; a later call
    // replaces the earlier mark.
    pause_until_ = now() + seconds;
}

void DeviceManager::sync_loop()
{
    // Waits up to duration but wakes at once when stop() clears running_ and notifies.
    const auto pause = [this](std::chrono::milliseconds duration) {
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.wait_for(lock, duration, [this] { return !running_; });
    };

    while (running_) {
        ++schedule_rounds_;
        if (now() < pause_until_) {
            pause(std::chrono::milliseconds(500));
            continue;
        }
        try {
            std::vector<DevicePtr> snapshot;
            {
                // Devices are copied out under the lock so due checks and submissions never hold
                // devices_lock_.
                std::lock_guard lock(devices_lock_);
                for (const auto& [id, device] : devices_)
                    snapshot.push_back(device);
            }
            std::vector<DevicePtr> due;
            for (const auto& device : snapshot) {
                // queued keeps a device from being submitted again while an earlier poll of it
                // still waits or runs.
                if (!device->queued && device->need_sync_data())
                    due.push_back(device);
            }
            for (const auto& device : due) {
                device->queued = true;
                // The job holds its own shared pointer, so a device taken out of the list
                // meanwhile lives until its poll ends.
                executor_.submit([this, device] {
                    struct Finished {
                        SingleDevice& device;
                        // Cleared on every way out of the job, a throwing run_once included, so
                        // the device is never left unschedulable.
                        ~Finished() { device.queued = false; }
                    } finished{*device};
                    // A poll still queued when stop() began must not reconnect
                    // a device that stop() has just disconnected.
                    if (running_)
                        device->run_once();
                });
            }
        } catch (...) {
        }
        pause(std::chrono::seconds(1));
    }
    std::lock_guard lock(sleep_mutex_);
    // Tells a waiting stop() that the loop has ended.
    sync_done_ = true;
    sleep_cv_.notify_all();
}

// --- device list --------------------------------------------------------------

Json DeviceManager::get_devices() const
{
    std::lock_guard lock(devices_lock_);
    // A copy, with the SNMP secrets filled back from the credential store.
    return devices_config_;
}

std::optional<Json> DeviceManager::get_device(const std::string& device_id) const
{
    std::lock_guard lock(devices_lock_);
    for (const auto& entry : devices_config_) {
        // Matched only by a string device_id equal to the asked one.
        if (entry.is_object() && has_text(entry, "device_id", device_id))
            return entry;
    }
    return std::nullopt;
}

std::string DeviceManager::get_device_name(const std::string& device_id) const
{
    // Empty text both when no entry matches and when its name is missing or not a string.
    const auto entry = get_device(device_id);
    if (!entry)
        return "";
    const auto it = entry->find("name");
    if (it == entry->end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

std::vector<std::string> DeviceManager::get_device_ids() const
{
    // In devices_ order: load order, with added and updated devices at the end.
    std::lock_guard lock(devices_lock_);
    std::vector<std::string> ids;
    for (const auto& [id, device] : devices_)
        ids.push_back(id);
    return ids;
}

std::size_t DeviceManager::get_device_count() const
{
    std::lock_guard lock(devices_lock_);
    return devices_.size();
}

DeviceManager::DevicePtr DeviceManager::make_device(const std::string& device_id, const std::string& driver_type,
                                                    const Json& protocol, const Json& config) const
{
    // A driver refusing the settings is reported under the device's settings place and gives
    // nullptr instead of throwing.
    try {
        return std::make_shared<SingleDevice>(device_id, driver_type, protocol, config, clock_, online_clock_);
    } catch (...) {
        report_once("device " + device_id + " settings", current_exception_text());
        return nullptr;
    }
}

bool DeviceManager::add_device_instance(const std::string& device_id, const std::string& driver_type,
                                        const Json& protocol, const Json& config)
{
    // The first check lets the driver be built with no lock held; the second, under the lock,
    // catches a device of the same identifier added meanwhile, and the new one is then dropped.
    if (find_device(device_id))
        return false;
    DevicePtr device = make_device(device_id, driver_type, protocol, config);
    if (!device)
        return false;
    std::lock_guard lock(devices_lock_);
    const bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& item) { return item.first == device_id; });
    if (taken)
        return false;
    devices_.emplace_back(device_id, std::move(device));
    return true;
}

DeviceManager::DevicePtr DeviceManager::find_device(const std::string& device_id) const
{
    std::lock_guard lock(devices_lock_);
    for (const auto& [id, device] : devices_) {
        if (id == device_id)
            return device;
    }
    return nullptr;
}

// Every change below follows one pattern, so that no reader waits on a device,
// a file or the credential store: everything that may fail or take time
// (validation, protocol files, making the driver) happens first with no list
// lock held, and a refusal changes nothing; the list is then changed under
// devices_lock_ in a few steps that cannot wait; the device taken out is retired
// (which waits for a poll of it still running) and the file saved afterwards.
// changes_lock_ keeps concurrent changes and their saves in order.

bool DeviceManager::add_device(Json device_info)
{
    std::lock_guard change(changes_lock_);
    // Next identifier is numeric, so "9" and "10" give "11"; entries without device_id are
    // skipped, and one identifier_number cannot read throws and stops the add.
    long long largest = -1;
    bool empty = true;
    {
        std::lock_guard lock(devices_lock_);
        empty = devices_config_.empty();
        for (const auto& entry : devices_config_) {
            if (entry.is_object() && entry.contains("device_id"))
                largest = std::max(largest, identifier_number(entry["device_id"]));
        }
    }
    // largest + 1 would overflow.
    if (largest == std::numeric_limits<long long>::max())
        throw std::runtime_error("no device identifier is left after " + std::to_string(largest));
    // An empty list starts at "0"; a list whose entries all lack device_id also gives "0", since
    // largest stays -1.
    const std::string new_id = empty ? "0" : std::to_string(largest + 1);
    if (!device_info.is_object())
        throw std::runtime_error("设备项 0 必须是字典格式");
    // The manager's identifier replaces any the caller gave.
    device_info["device_id"] = new_id;

    // Checked as a one-entry list so the same rules and the input_output filling apply; errors
    // then name entry 0.
    Json one = Json::array({device_info});
    validate_device_list_config(one);
    device_info = one[0];

    const std::string driver_type = device_info["driver_type"].get<std::string>();
    const auto protocol = load_protocol_by_name(driver_type, device_info["protocol"]);
    if (!protocol)
        return false;
    // A refused protocol or driver returns false with neither list nor file changed.
    if (!add_device_instance(new_id, driver_type, *protocol, device_info["config"]))
        return false;
    {
        std::lock_guard lock(devices_lock_);
        devices_config_.push_back(std::move(device_info));
    }
    // Saved only after both lists hold the device; a failing save throws with the device already
    // polling.
    write_devices_file();
    return true;
}

bool DeviceManager::update_device(const std::string& device_id, Json new_info)
{
    std::lock_guard change(changes_lock_);
    if (!new_info.is_object())
        throw std::runtime_error("设备项 0 必须是字典格式");
    // Without a device_id the identifier is kept; a given one renames the device.
    if (!new_info.contains("device_id"))
        new_info["device_id"] = device_id;

    Json one = Json::array({new_info});
    validate_device_list_config(one);
    new_info = one[0];

    // A refused update (no such device, a protocol its file lacks, settings the
    // driver refuses, an identifier taken by another device) leaves the device
    // polling and its entry as it was, rather than losing the device until the
    // next start.
    if (!find_device(device_id))
        return false;
    const std::string new_id = key_text(new_info["device_id"]);
    const std::string driver_type = new_info["driver_type"].get<std::string>();
    const auto protocol = load_protocol_by_name(driver_type, new_info["protocol"]);
    if (!protocol)
        return false;
    // The replacement is built before any list changes, so a refusal leaves the old device polling
    // and its entry as it was.
    DevicePtr replacement = make_device(new_id, driver_type, *protocol, new_info["config"]);
    if (!replacement)
        return false;

    DevicePtr old;
    {
        std::lock_guard lock(devices_lock_);
        const auto same_id = [](const std::string& id) { return [&id](const auto& item) { return item.first == id; }; };
        const auto it = std::find_if(devices_.begin(), devices_.end(), same_id(device_id));
        if (it == devices_.end())
            return false;
        // Renaming onto an identifier another device holds is refused here, after the earlier
        // checks, since the list may have changed meanwhile.
        if (new_id != device_id && std::any_of(devices_.begin(), devices_.end(), same_id(new_id)))
            return false;
        old = std::move(it->second);
        devices_.erase(it);
        // The replacement goes to the end of devices_, while its config entry keeps its place.
        devices_.emplace_back(new_id, std::move(replacement));

        for (auto& entry : devices_config_) {
            if (!entry.is_object() || !has_text(entry, "device_id", device_id))
                continue;
            const bool transport_changed = entry.value("driver_type", Json()) != new_info["driver_type"]
                || entry.value("protocol", Json()) != new_info["protocol"];
            // Stored alarm levels belonged to the old variable map, so they are dropped when the
            // driver type or protocol changes; get_alarm_levels then reads them from the protocol.
            if (transport_changed)
                entry.erase("alarm_levels");
            // Members are laid over the old entry, so members absent from new_info stay as they
            // were.
            for (const auto& [key, value] : new_info.items())
                entry[key] = value;
            break;
        }
    }
    // Retired after leaving the list; a poll of it still running disconnects as it ends.
    old->retire();
    write_devices_file();
    return true;
}

bool DeviceManager::remove_device(const std::string& device_id)
{
    std::lock_guard change(changes_lock_);
    Json remaining = Json::array();
    // Set when any removed entry is SNMP, deciding whether the credential store is cleaned below.
    bool had_keys = false; // only SNMP devices keep keys in the credential store
    {
        std::lock_guard lock(devices_lock_);
        for (const auto& entry : devices_config_) {
            if (!(entry.is_object() && has_text(entry, "device_id", device_id)))
                remaining.push_back(entry);
            else
                had_keys = had_keys || is_snmp_entry(entry);
        }
    }
    // The remaining list is checked first, so an invalid remaining entry throws and removes
    // nothing.
    validate_device_list_config(remaining);

    DevicePtr old;
    {
        std::lock_guard lock(devices_lock_);
        const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& item) { return item.first == device_id; });
        // With no live device the call returns false and the entry stays in devices_config_, even
        // when only the entry exists.
        if (it == devices_.end())
            return false;
        old = std::move(it->second);
        devices_.erase(it);
        devices_config_ = std::move(remaining);
    }
    old->retire();
    for (const char* name : kSecretKeys) {
        if (!had_keys)
            break;
        try {
            credential_store().remove(credential_entry::snmp_key(device_id, name));
        } catch (const std::exception&) {
            // A key left behind is overwritten when the identifier is used again.
        }
    }
    write_devices_file();
    return true;
}

void DeviceManager::save_devices()
{
    // Under changes_lock_ so a save never interleaves with a change and its own save.
    std::lock_guard change(changes_lock_);
    write_devices_file();
}

void DeviceManager::write_devices_file()
{
    Json to_write;
    {
        std::lock_guard lock(devices_lock_);
        // Works on a copy, so the in-memory entries keep their secrets while the file gets empty
        // strings.
        to_write = devices_config_;
    }
    for (auto& entry : to_write) {
        if (!entry.is_object() || !is_snmp_entry(entry) || !entry.contains("config") || !entry["config"].is_object())
            continue;
        const std::string device_id = key_text(entry.value("device_id", Json()));
        Json& config = entry["config"];
        for (const char* name : kSecretKeys) {
            const auto it = config.find(name);
            if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
                continue;
            // Each secret is stored before the file is written; a failing store write throws and
            // the file stays as it was.
            credential_store().write(credential_entry::snmp_key(device_id, name), it->get<std::string>());
            *it = "";
        }
    }
    std::filesystem::create_directories(config_path_.parent_path());
    write_json_file(config_path_, to_write);
}

// --- live data -----------------------------------------------------------------

std::optional<Json> DeviceManager::get_data(const std::string& device_id, const Json& key) const
{
    // Any failure reading the value, key conversion included, gives nullopt.
    try {
        const auto device = find_device(device_id);
        if (!device)
            return std::nullopt;
        return device->get_data(key_text(key));
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::optional<Json>> DeviceManager::get_data_multi(const std::string& device_id,
                                                               const std::vector<Json>& keys) const
{
    const auto device = find_device(device_id);
    if (!device)
        return std::vector<std::optional<Json>>(keys.size());
    std::vector<std::optional<Json>> values;
    // Ranges are expanded, so ["1-3"] gives three values and the result can be longer than keys.
    for (const auto& key : expand_range_keys(keys))
        values.push_back(device->get_data(key));
    return values;
}

std::vector<std::string> DeviceManager::get_data_keys(const std::string& device_id) const
{
    const auto device = find_device(device_id);
    return device ? device->get_data_keys() : std::vector<std::string>{};
}

bool DeviceManager::set_data(const std::string& device_id, const Json& key, Json value)
{
    const auto device = find_device(device_id);
    // False for an unknown device; a value the driver rejects throws from check_write.
    return device && device->set_data(key_text(key), std::move(value));
}

void DeviceManager::clear_all_device_data()
{
    // Clears under devices_lock_, so no device is added or removed during the clearing.
    std::lock_guard lock(devices_lock_);
    for (const auto& [id, device] : devices_)
        device->clear_data();
}

bool DeviceManager::get_is_online(const std::string& device_id) const
{
    const auto device = find_device(device_id);
    return device && device->get_is_online();
}

std::vector<std::string> DeviceManager::expand_range_keys(const std::vector<Json>& keys)
{
    std::vector<std::string> expanded;
    for (const auto& key : keys) {
        const std::string text = key_text(key);
        const auto dash = text.find('-');
        long long first = 0;
        long long last = 0;
        // "3-5" gives "3", "4", "5" and " 2 - 4 " counts too, since parse_whole trims; a leading
        // dash as in "-5", a second dash as in "1-2-3", ends that are not whole numbers, and first
        // > last as in "5-3" keep the text as one key.
        const bool is_range = dash != std::string::npos && dash != 0 && text.find('-', dash + 1) == std::string::npos
            && parse_whole(std::string_view(text).substr(0, dash), first)
            && parse_whole(std::string_view(text).substr(dash + 1), last) && first <= last;
        if (!is_range) {
            expanded.push_back(text);
            continue;
        }
        for (long long n = first; n <= last; ++n)
            expanded.push_back(std::to_string(n));
    }
    return expanded;
}

// --- metadata ----------------------------------------------------------------------

std::optional<Json> DeviceManager::get_vid_config(const std::string& device_id, const std::string& vid,
                                                  const std::optional<std::string>& key) const
{
    // Any failure gives nullopt rather than an error.
    try {
        const auto device = find_device(device_id);
        if (!device)
            return std::nullopt;
        return device->get_vid_config(vid, key);
    } catch (...) {
        return std::nullopt;
    }
}

Json DeviceManager::get_alarm_levels(const std::string& device_id) const
{
    const auto entry = get_device(device_id);
    // An unknown device has no levels; stored alarm_levels win over the protocol's.
    if (!entry)
        return Json::object();
    if (entry->contains("alarm_levels"))
        return (*entry)["alarm_levels"];
    // A running device answers from the protocol it was built with: the levels then
    // never depend on the protocol file staying readable (it is asked every pass).
    std::optional<Json> protocol;
    if (const auto device = find_device(device_id))
        protocol = device->protocol();
    else
        protocol = load_protocol_by_name(entry->value("driver_type", std::string()), entry->value("protocol", Json()));
    // Only a device with no live instance reaches the file, so only then can a missing protocol
    // throw here; errors reading the file throw as well.
    if (!protocol)
        throw std::runtime_error("协议 '" + key_text(entry->value("protocol", Json())) + "' 不存在");
    Json levels = Json::object();
    if (protocol->is_object()) {
        for (const auto& [vid, variable] : protocol->items()) {
            // Each variable's alevel becomes its level; variables without one are left out.
            if (variable.is_object() && variable.contains("alevel"))
                levels[vid] = variable["alevel"];
        }
    }
    return levels;
}

std::filesystem::path DeviceManager::protocol_path(const std::string& driver_type_lower) const
{
    const auto& names = protocol_file_names();
    const auto it = names.find(driver_type_lower);
    // Expects the type already lower-cased; a type with no protocol file throws.
    if (it == names.end())
        throw std::runtime_error("不支持的驱动类型: " + driver_type_lower);
    return protocol_dir_ / it->second;
}

Json DeviceManager::load_protocol_list(const std::string& driver_type) const
{
    // The file is read again on every call, so edits to it show without a restart.
    const auto path = protocol_path(to_lower(driver_type));
    const std::string shown = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw std::runtime_error("协议配置文件不存在: " + shown);
    Json data;
    try {
        data = read_json_file(path);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("协议文件 " + shown + " JSON 格式错误: " + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error("加载协议文件 " + shown + " 时出错: " + e.what());
    }
    // Refused unless the file holds an object whose proto_list is an array.
    if (!data.is_object() || !data.contains("proto_list"))
        throw std::runtime_error("加载协议文件 " + shown + " 时出错: 协议文件 " + shown + " 缺少 'proto_list' 字段");
    if (!data["proto_list"].is_array())
        throw std::runtime_error("加载协议文件 " + shown + " 时出错: 协议文件 " + shown + " 的 'proto_list' 必须是列表");
    return data;
}

std::vector<std::string> DeviceManager::load_protocol_name_list(const std::string& driver_type) const
{
    std::vector<std::string> names;
    const Json data = load_protocol_list(driver_type);
    for (const auto& entry : data["proto_list"]) {
        if (!entry.is_object())
            continue;
        const auto name = entry.find("name");
        // Entries without a name, or whose name json_truthy rejects, are left out; names are
        // returned as text.
        if (name != entry.end() && json_truthy(*name))
            names.push_back(key_text(*name));
    }
    return names;
}

std::optional<Json> DeviceManager::get_protocol_params(const std::string& driver_type, const Json& protocol_name,
                                                       const std::string& param) const
{
    const Json data = load_protocol_list(driver_type);
    for (const auto& entry : data["proto_list"]) {
        if (!entry.is_object())
            continue;
        const auto name = entry.find("name");
        // The first entry whose name equals protocol_name as JSON and holds param answers, so
        // protocol 1 and "1" differ.
        if (name != entry.end() && *name == protocol_name && entry.contains(param))
            return entry[param];
    }
    return std::nullopt;
}

std::optional<Json> DeviceManager::load_protocol_by_name(const std::string& driver_type, const Json& name) const
{
    const Json data = load_protocol_list(driver_type);
    for (const auto& entry : data["proto_list"]) {
        if (!entry.is_object())
            continue;
        const auto entry_name = entry.find("name");
        // Names compare as JSON values; nullopt means no entry bears this name.
        if (entry_name == entry.end() || *entry_name != name)
            continue;
        // A matching entry without config throws rather than being skipped.
        if (!entry.contains("config"))
            throw std::runtime_error("协议 '" + key_text(name) + "' 缺少 'config' 字段");
        return entry["config"];
    }
    return std::nullopt;
}

bool DeviceManager::validate_device_list_config(Json& devices_list) const
{
    // Entries are checked in order and the first fault throws with the entry's index; the list is
    // taken by reference because a missing input_output is filled in, from the protocol file or as
    // null, which may itself throw on an unreadable file.
    if (!devices_list.is_array())
        throw std::runtime_error("'devices_list' 必须是一个列表");
    for (std::size_t i = 0; i < devices_list.size(); ++i) {
        Json& entry = devices_list[i];
        const std::string index = std::to_string(i);
        if (!entry.is_object())
            throw std::runtime_error("设备项 " + index + " 必须是字典格式");
        for (const char* field : {"device_id", "driver_type", "protocol", "config"}) {
            if (!entry.contains(field))
                throw std::runtime_error("设备项 " + index + " 缺少必要字段: " + field);
        }
        const Json& type = entry["driver_type"];
        if (!type.is_string())
            throw std::runtime_error("不支持的驱动类型: " + key_text(type));
        const std::string type_lower = to_lower(type.get<std::string>());
        if (!protocol_file_names().contains(type_lower))
            throw std::runtime_error("不支持的驱动类型: " + type_lower);
        if (!entry.contains("input_output")) {
            const auto io = get_protocol_params(type_lower, entry["protocol"], "input_output");
            entry["input_output"] = io ? *io : Json(nullptr);
        }
        if (!entry["config"].is_object())
            throw std::runtime_error("设备项 " + index + " 的 config 必须是字典格式");
    }
    return true;
}

} // namespace tessivar
