#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar {

// Shown and stored times are local wall-clock times.
using WallTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS.ffffff", the fraction left out when it is zero: the form
// stored in the history, sent over TCP and written to the terminals.
std::string format_timestamp(WallTime time);

// "YYYY-MM-DD HH:MM:SS": the form for people (mail lines, tables).
std::string format_datetime(WallTime time);

// "YYYY-MM-DD HH:MM:SS,mmm": the shutdown log's record time.
std::string format_log_time(WallTime time);

// Reads both forms of format_timestamp back; nullopt for anything else.
std::optional<WallTime> parse_timestamp(std::string_view text);

// Seconds on a clock that changes of the system time do not move (schedules
// and time-outs).
double monotonic_seconds();

// Seconds on a clock that changes of the system time do not move and that
// goes on while the computer sleeps (CLOCK_BOOTTIME on Linux): the online
// test, so that a device polled last before a suspend does not read online
// after waking. Where no such clock exists, the monotonic clock.
double awake_or_asleep_seconds();

} // namespace tessivar
