#pragma once

// The heart of the protective function. Every three seconds the monitoring
// thread applies the three shutdown rules, keeps the countdown, warns the
// terminals, turns the devices' alarm variables into current alarms, records and
// mails each change, and when the countdown has run out runs the shutdown
// sequence: preset programs, ESXi, the applications, the computer itself.
//
// Fail-safe: the rules and the countdown come first in every pass and depend only
// on the live values and the settings in force. Each device, the history, the
// mail (sent from its own worker thread), the terminal note and each step of the
// shutdown sequence are isolated: a failure is said once on standard error and
// never stops the others or the final system command.
//
// One mutex guards the current-alarm table, the countdown and the shutdown
// settings; it is never held during a call into another object.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarm_mail_notifier.h"
#include "data/alarm_history_database.h"
#include "monitor_vocabulary.h"
#include "script/autosave/app_auto_saver.h"
#include "script/system_shutdown.h"
#include "utils/json_util.h"
#include "utils/coalescing_worker.h"
#include "utils/process_runner.h"
#include "utils/time_text.h"

namespace tessivar {

class DeviceManager;

// A current alarm as handed out: the device's name is looked up when asked.
struct CurrentAlarm {
    std::string name;
    std::string device_id;
    std::string strNameKey;
    int level = 0;
    WallTime time;
    // False while the history refuses its record; the record is written on a later pass.
    bool recorded = true;
};

// A history record with the device's name added.
struct HistoryAlarm {
    AlarmRecord record;
    std::string name;
};

struct ShutdownInfo {
    WallTime target_time;
    std::string reason;
    long long remaining_seconds = 0;
};

class DataMonitor {
public:
    // Everything the monitor reaches outside itself, replaceable in tests. The
    // defaults are the real program's.
    struct Options {
        std::filesystem::path config_path;        // default: USER_DATA_DIR/config/shutdown_config.json
        std::filesystem::path history_path;       // default: USER_DATA_DIR/data/alarm_history.db
        std::filesystem::path mail_config_path;   // default: USER_DATA_DIR/config/mail_config.json
        AlarmEmailNotifier::Options mail_options;
        // Every command of the shutdown sequence goes through this runner.
        std::shared_ptr<CommandRunner> command_runner;
        std::function<void(const std::string&)> broadcast;             // the terminal note
        std::function<void(const Json& esxi)> esxi_shutdown;             // the ESXi step
        std::function<std::unique_ptr<AppAutoSaver>()> app_auto_saver;  // the system's auto-saver
        std::optional<OperatingSystem> operating_system;
        std::function<double()> monotonic_clock;                         // seconds
        std::function<WallTime()> wall_clock;                            // local time shown and stored
        std::function<void(std::chrono::milliseconds)> sleep;            // the sequence's waits
        // Runs first when the countdown has run out, before the local sequence:
        // the other machines on the same UPS are told to shut down (FSD) and
        // given their time. Isolated like every step; none by default.
        std::function<void()> before_shutdown_sequence;
        std::chrono::milliseconds pass_pause{3000};
        // How long a history insert waits for another program's write lock: kept
        // short, since the pass (and a countdown's end) waits with it.
        std::chrono::milliseconds history_write_wait{1000};
    };

    static std::filesystem::path default_config_path();

    explicit DataMonitor(DeviceManager& device_manager);
    DataMonitor(DeviceManager& device_manager, Options options);
    ~DataMonitor();

    DataMonitor(const DataMonitor&) = delete;
    DataMonitor& operator=(const DataMonitor&) = delete;

    void start();
    void stop();
    // Passes the monitoring thread has finished so far, failed ones included,
    // and whether it is running the shutdown sequence now (the service watchdog
    // reads both).
    std::uint64_t passes_finished() const { return passes_; }
    bool shutdown_sequence_running() const { return shutdown_sequence_running_; }

    // Shutdown settings.
    Json get_config() const;
    // Lays the top-level members over the settings, saves, reads back and ends
    // the countdown. Throws std::invalid_argument naming the first member that
    // check_shutdown_setting refuses, and the error of a file or credential store
    // that cannot be written; the settings, the file and the store then stay as
    // they were.
    void update_config(const Json& new_config);

    // Alarms and history.
    std::vector<CurrentAlarm> get_all_alarms_sorted_by_time(const std::optional<std::string>& device_id = {}) const;
    std::vector<HistoryAlarm> get_alarm_history(const std::optional<std::string>& device_id = {},
                                                long long offset = 0, long long limit = 100) const;
    std::int64_t get_alarm_history_count(const std::optional<std::string>& device_id = {}) const;
    void remove_device_current_alarm(const std::string& device_id);
    std::int64_t remove_device_alarms(const std::string& device_id);
    // Empty while the history file is used as it is; else why not, and where the
    // history is kept instead.
    std::string history_notice() const;
    // Devices whose part of the last pass failed, with the reason.
    std::vector<std::pair<std::string, std::string>> device_faults() const;

    // Countdown.
    std::optional<long long> get_remaining_seconds() const;
    std::optional<ShutdownInfo> get_shutdown_info() const;
    void cancel_shutdown();

    // One monitoring pass; the thread runs it every pause. Throws what the pass
    // met; the loop swallows it.
    void monitor_pass();

    // The shutdown steps, run when the countdown has expired.
    void run_preset_program();
    void shutdown();

    AlarmEmailNotifier& mail_notifier() { return *mail_notifier_; }
    // Waits until the mail handed to the mail worker so far has been dealt with.
    void wait_for_mail();

private:
    struct Alarm {
        std::string strNameKey;
        std::string vid;
        int level = 0;
        WallTime time;
        bool recorded = true;
    };
    // A history record the database refused, written again on later passes in order.
    struct PendingRecord {
        std::uint64_t serial = 0;
        std::string device_id;
        int sts = 0;
        int level = 0;
        std::string strNameKey;
        std::string vid;
        WallTime time;
    };
    struct Countdown {
        double target = 0;        // monotonic seconds
        WallTime target_wall;     // the same moment as local time, for people
        std::string reason;
    };
    struct PassDecision {
        std::optional<Countdown> earliest;
        bool incomplete = false; // a device's rules could not be applied
    };

    Json load_config() const;
    void save_config(const Json& config) const;
    Json setting(const char* member) const;

    // Runs one isolated part of the pass: a failure is reported once under place.
    template <typename Step>
    bool isolated(const std::string& place, Step&& step);
    void apply_shutdown_rules(const std::string& device_id, PassDecision& decision);
    void watch_alarms(const std::string& device_id);
    // Writes the record, or keeps it for later when the history refuses it (or
    // still holds earlier refused ones). True when it was written.
    bool record_alarm(const std::string& device_id, bool active, int level, const std::string& name_key,
                      const std::string& vid, WallTime time);
    void write_pending_records();
    double wait_minutes(const char* member) const;
    void run_step(const char* step, const std::function<void()>& action);
    // The device's current alarms, its list made on first use; mutex_ held.
    std::vector<Alarm>& alarms_of_locked(const std::string& device_id);
    void check_condition(bool condition, double wait_minutes, const std::string& reason,
                         PassDecision& decision) const;
    void update_countdown(const PassDecision& decision);
    void run_shutdown_sequence();
    void sleep_preparation();
    void monitor_loop();
    void wait(std::chrono::milliseconds duration) const;
    long long remaining_locked(double now) const;

    DeviceManager& device_manager_;
    Options options_;
    std::unique_ptr<AlarmHistoryDatabase> alarm_database_;
    std::unique_ptr<AlarmEmailNotifier> mail_notifier_;

    mutable std::mutex mutex_;
    Json settings_;
    // Devices keep the order in which they got their lists.
    std::vector<std::pair<std::string, std::vector<Alarm>>> current_alarms_;
    std::optional<Countdown> countdown_;
    std::deque<PendingRecord> pending_records_;
    std::uint64_t next_record_serial_ = 0;
    std::vector<std::pair<std::string, std::string>> device_faults_;

    std::mutex update_mutex_; // one settings update at a time

    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<bool> shutdown_sequence_running_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::thread thread_;
    // Last, so that it ends before the notifier it sends for.
    std::unique_ptr<CoalescingWorker> mail_worker_;
};

} // namespace tessivar
