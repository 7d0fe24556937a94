#pragma once

// The shutdown log, ups_shutdown.log under USER_DATA_DIR/data: the one log file
// the program keeps. The ESXi shutdown writes every step into it, so that after a
// power failure an administrator can see what was taken down and what failed.
//
// One record per line: "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message" in local time.
// Before a record that would bring the file to the size limit, the file is
// rotated: ups_shutdown.log -> .1 -> .2, the oldest beyond .2 deleted.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessivar {

enum class LogLevel { Info, Warning, Error };

// "INFO", "WARNING", "ERROR".
std::string_view log_level_name(LogLevel level);

inline constexpr std::uintmax_t SHUTDOWN_LOG_MAX_BYTES = 10485760;
inline constexpr int SHUTDOWN_LOG_BACKUP_COUNT = 2;

// A size-rotated, append-only log file. Safe to use from any thread.
class ShutdownLog {
public:
    // Creates the folder when missing and opens the file for appending.
    // Throws std::system_error when either fails.
    explicit ShutdownLog(std::filesystem::path path, std::uintmax_t max_bytes = SHUTDOWN_LOG_MAX_BYTES,
                         int backup_count = SHUTDOWN_LOG_BACKUP_COUNT);
    ~ShutdownLog();

    ShutdownLog(const ShutdownLog&) = delete;
    ShutdownLog& operator=(const ShutdownLog&) = delete;

    // Writes one record and flushes it, so it is on disk before the power goes.
    // Never throws: a record that cannot be written is lost, the next one tries again.
    void write(LogLevel level, std::string_view message);

    const std::filesystem::path& path() const { return path_; }

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    static File open_for_append(const std::filesystem::path& path);
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    File file_;
    std::uintmax_t size_ = 0;
};

// Opens the process-wide shutdown log; called once at start-up, before the command
// line is read. Throws std::system_error when the folder or the file cannot be
// made, which ends the program at start.
void open_shutdown_log(const std::filesystem::path& path);

// The process-wide log, or nullptr when it was never opened (unit tests of other areas).
std::shared_ptr<ShutdownLog> process_shutdown_log();

// Writes to the process-wide log; does nothing when it was never opened.
void write_shutdown_log(LogLevel level, std::string_view message);

} // namespace tessivar
