#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tessivar {

// Reports a failure that was caught and handled on standard error, once: the first
// time a place fails with a given reason one line is written ("tessivar: WHERE: WHAT"),
// and the same failure repeating on every pass stays quiet until the place reports
// something else or recover() is called for it. Safe to call from any thread.
void report_once(std::string_view where, std::string_view what);

// The text of the exception being handled (inside a catch block), for report_once.
std::string current_exception_text();

// Forgets the last failure of a place, so that its next failure is reported again
// (call it when the place works again).
void recover(std::string_view where);

} // namespace tessivar
