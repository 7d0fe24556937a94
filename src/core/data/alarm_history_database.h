#pragma once

// The alarm history: one record per alarm that became active or cleared, kept in
// an SQLite file. Every operation opens its own connection and closes it before
// returning, so the monitoring thread, the desktop and the TCP service may call
// it at the same time; SQLite's file locking orders the writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/time_text.h"

namespace tessivar {

// A failure of the database itself (locked for too long, damaged, disk full),
// carrying SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AlarmRecord {
    std::int64_t id = 0;
    std::string device_id;
    int sts = 0; // 1 the alarm became active, 0 it cleared
    int almLevel = 0;
    std::string strNameKey;
    WallTime time;
};

class AlarmHistoryDatabase {
public:
    static constexpr const char* TABLE_NAME = "alarm_history";

    // USER_DATA_DIR/data/alarm_history.db
    static std::filesystem::path default_path();

    // Creates the folder, the table and its indexes when they are missing.
    explicit AlarmHistoryDatabase(std::filesystem::path path = default_path());

    // Inserts one record and returns its id.
    std::int64_t add_alarm_record(const std::string& device_id, int sts, int almLevel,
                                  const std::string& strNameKey, WallTime time);

    // Newest first. An absent or empty device_id reads every device. A negative
    // limit means no limit; a negative offset counts as 0.
    std::vector<AlarmRecord> get_alarm_history(const std::optional<std::string>& device_id = {},
                                               long long offset = 0, long long limit = 100) const;

    // Records of one device (non-empty device_id) or of all.
    std::int64_t get_alarm_count(const std::optional<std::string>& device_id = {}) const;

    // With a device_id (even an empty one) deletes that device's records; without
    // one deletes every record and restarts the numbering at 1. Returns the number
    // of records deleted.
    std::int64_t remove_alarm_history(const std::optional<std::string>& device_id = {});

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tessivar
