#include "script/esxi/shutdown_log.h"

#include <cerrno>
#include <system_error>

#include "utils/time_text.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

std::mutex process_log_mutex;
std::shared_ptr<ShutdownLog> process_log;

std::filesystem::path backup_path(const std::filesystem::path& path, int index)
{
    std::filesystem::path backup = path;
    backup += "." + std::to_string(index);
    return backup;
}

} // namespace

std::string_view log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

ShutdownLog::ShutdownLog(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count)
{
    if (path_.has_parent_path())
        std::filesystem::create_directories(path_.parent_path()); // throws filesystem_error (a system_error)
    file_ = open_for_append(path_);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

ShutdownLog::~ShutdownLog() = default;

ShutdownLog::File ShutdownLog::open_for_append(const std::filesystem::path& path)
{
#if defined(_WIN32)
    File file(::_wfopen(path.c_str(), L"ab"));
#else
    File file(std::fopen(path.c_str(), "ab"));
#endif
    if (!file)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    return file;
}

void ShutdownLog::rotate()
{
    // Close first: an open file cannot be renamed on every system.
    file_.reset();
    std::error_code ec;
    for (int index = backup_count_ - 1; index >= 1; --index) {
        const auto from = backup_path(path_, index);
        if (std::filesystem::exists(from, ec))
            std::filesystem::rename(from, backup_path(path_, index + 1), ec);
    }
    if (backup_count_ >= 1)
        std::filesystem::rename(path_, backup_path(path_, 1), ec);
    else
        std::filesystem::remove(path_, ec);
    // Whatever the renames did, records go on into ups_shutdown.log.
    try {
        file_ = open_for_append(path_);
    } catch (const std::system_error&) {
        return;
    }
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

void ShutdownLog::write(LogLevel level, std::string_view message)
{
    try {
        // Stamped under the lock, so the records of several threads stay in time order.
        std::lock_guard lock(mutex_);
        std::string record = format_log_time(std::chrono::system_clock::now());
        record.append(" [").append(log_level_name(level)).append("] ").append(message).append("\n");
        // A record never makes the file reach the limit, but an empty file is not
        // rotated: that would only push the older backups out for nothing.
        if (max_bytes_ > 0 && size_ > 0 && size_ + record.size() >= max_bytes_)
            rotate();
        if (!file_) {
            file_ = open_for_append(path_);
            std::error_code ec;
            const auto size = std::filesystem::file_size(path_, ec);
            size_ = ec ? 0 : size;
        }
        const std::size_t written = std::fwrite(record.data(), 1, record.size(), file_.get());
        std::fflush(file_.get());
        size_ += written;
        if (written != record.size())
            std::clearerr(file_.get());
    } catch (...) {
        // The log must never take the shutdown down with it.
        report_once("shutdown log", current_exception_text());
    }
}

void open_shutdown_log(const std::filesystem::path& path)
{
    auto log = std::make_shared<ShutdownLog>(path);
    std::lock_guard lock(process_log_mutex);
    process_log = std::move(log);
}

std::shared_ptr<ShutdownLog> process_shutdown_log()
{
    std::lock_guard lock(process_log_mutex);
    return process_log;
}

void write_shutdown_log(LogLevel level, std::string_view message)
{
    if (const auto log = process_shutdown_log())
        log->write(level, message);
}

} // namespace tessivar
