#pragma once

// The alarm history: one record per alarm that became active or cleared, kept in
// an SQLite file. Every operation opens its own connection and closes it before
// returning, so the monitoring thread, the desktop and the TCP service may call
// it at the same time; SQLite's file locking orders the writers.
//
// The history never stops the program: a damaged file, or one of a foreign
// layout, is kept aside (NAME.damaged-TIMESTAMP) and a new one begun; a file or
// folder that cannot be written gives a history kept in memory. Each such turn is
// said once on standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/time_text.h"

struct sqlite3;

namespace tessivar {

// A failure of the database itself (locked for too long, damaged, disk full),
// carrying SQLite's message.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    // SQLite's primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...), 0 when none applies.
    int code() const { return code_; }

private:
    int code_;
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

    // Creates the folder, the table and its indexes when they are missing; falls
    // back as the header says instead of failing. write_wait is how long an insert
    // waits for another connection's write lock before it is refused.
    explicit AlarmHistoryDatabase(std::filesystem::path path,
                                  std::chrono::milliseconds write_wait = std::chrono::milliseconds(5000));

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

    // True while the history is kept in memory because the file cannot be used.
    bool in_memory() const;
    // Empty while the file is used as it is; else why it is not and where the history is kept.
    std::string notice() const;

private:
    struct Target {
        std::string name;
        int flags = 0;
    };
    Target target() const;
    // Opens the file or falls back (mutex_ held).
    void open_store_locked();
    void use_memory_locked(const std::string& why);
    // Runs op; when the file turned out damaged or vanished, reopens it once and runs op again.
    template <typename Op>
    auto with_repair(Op op);

    std::filesystem::path path_;
    std::chrono::milliseconds write_wait_;
    mutable std::mutex mutex_; // guards the members below
    std::string memory_name_;  // the shared in-memory database while one is used
    std::shared_ptr<sqlite3> memory_keeper_; // keeps that database alive
    std::string notice_;
};

} // namespace tessivar
