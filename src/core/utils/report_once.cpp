/*
 * Keeps the last failure text of each place in one map under one mutex, and prints a line only
 * when a place's text differs from the one kept; recover erases the entry so that the next failure
 * prints again.
 */
#include "utils/report_once.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace tessivar {
namespace {

std::mutex reports_lock;
std::map<std::string, std::string, std::less<>>& last_reports()
{
    // A function-local static, so the map exists on first use whatever order other statics start
    // in.
    static std::map<std::string, std::string, std::less<>> reports;
    return reports;
}

} // namespace

void report_once(std::string_view where, std::string_view what)
{
    std::string line;
    {
        std::lock_guard lock(reports_lock);
        auto& reports = last_reports();
        const auto found = reports.find(where);
        if (found != reports.end() && found->second == what)
            return;
        reports.insert_or_assign(std::string(where), std::string(what));
        line.append("tessivar: ").append(where).append(": ").append(what).append("\n");
    }
    // Written after the lock is released, so a slow stderr never holds up other threads.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string current_exception_text()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void recover(std::string_view where)
{
    std::lock_guard lock(reports_lock);
    auto& reports = last_reports();
    if (const auto found = reports.find(where); found != reports.end())
        reports.erase(found);
}

} // namespace tessivar
