/*
 * Converts system_clock times to local calendar text and back, and reads two clocks that changes
 * of the system time do not move. to_local splits a time into whole seconds, broken down with the
 * thread-safe localtime variant, and a microsecond remainder in the range 0–999999; the three
 * formatters build on the shared date-time text. parse_timestamp accepts only the exact 19- and
 * 26-character forms and rebuilds the time with mktime.
 */
#include "utils/time_text.h"

#include <cstdio>
#include <ctime>

namespace tessivar {
namespace {

struct LocalParts {
    std::tm tm{};
    long microseconds = 0;
};

LocalParts to_local(WallTime time)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = since_epoch - duration_cast<microseconds>(seconds);
    // Before 1970 the remainder comes out negative, and borrowing one second brings it back into
    // 0–999999: −1.25 s becomes −2 s plus 750000 µs.
    if (micros.count() < 0) {
        seconds -= std::chrono::seconds(1);
        micros += std::chrono::seconds(1);
    }
    LocalParts parts;
    const std::time_t t = static_cast<std::time_t>(seconds.count());
#if defined(_WIN32)
    localtime_s(&parts.tm, &t);
#else
    localtime_r(&t, &parts.tm);
#endif
    parts.microseconds = static_cast<long>(micros.count());
    return parts;
}

std::string format_date_time(const std::tm& tm)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

} // namespace

std::string format_timestamp(WallTime time)
{
    const LocalParts parts = to_local(time);
    std::string text = format_date_time(parts.tm);
    // A zero fraction is left out, so whole seconds print as 19 characters, which parse_timestamp
    // reads back.
    if (parts.microseconds != 0) {
        char fraction[24];
        std::snprintf(fraction, sizeof fraction, ".%06ld", parts.microseconds);
        text += fraction;
    }
    return text;
}

std::string format_datetime(WallTime time)
{
    return format_date_time(to_local(time).tm);
}

std::string format_log_time(WallTime time)
{
    const LocalParts parts = to_local(time);
    char millis[24];
    // Microseconds are cut, not rounded, to milliseconds: 999999 µs gives ",999".
    std::snprintf(millis, sizeof millis, ",%03ld", parts.microseconds / 1000);
    return format_date_time(parts.tm) + millis;
}

std::optional<WallTime> parse_timestamp(std::string_view text)
{
    std::tm tm{};
    int consumed = 0;
    const std::string copy(text);
    // %n records how many characters were consumed; requiring 19 refuses fields written with fewer
    // digits, which sscanf would still accept.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6
        || consumed != 19)
        return std::nullopt;
    long micros = 0;
    if (copy.size() > 19) {
        // Text beyond the 19 characters must be exactly a dot and six digits; a shorter fraction
        // is refused.
        if (copy.size() != 26 || copy[19] != '.')
            return std::nullopt;
        for (std::size_t i = 20; i < 26; ++i) {
            if (copy[i] < '0' || copy[i] > '9')
                return std::nullopt;
            micros = micros * 10 + (copy[i] - '0');
        }
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // With tm_isdst set to -1, mktime decides daylight saving for that local time itself; it also
    // normalises out-of-range fields rather than refusing them.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return WallTime(std::chrono::seconds(t)) + std::chrono::microseconds(micros);
}

double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double awake_or_asleep_seconds()
{
#if defined(CLOCK_BOOTTIME)
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#elif defined(__APPLE__)
    // CLOCK_MONOTONIC counts sleep on macOS (CLOCK_UPTIME_RAW is the one that does not).
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#endif
    // Reached when there is no such clock or clock_gettime fails, so a value always comes back,
    // though from the steady clock.
    return monotonic_seconds();
}

} // namespace tessivar
