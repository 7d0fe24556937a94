#pragma once

#include <cstdint>
#include <string>

namespace tessivar {

// Number texts as Python's repr() writes them: whole numbers plain; floats as the
// shortest text that reads back to the same value, with at least one digit after
// the point, in exponent form below 1e-4 and from 1e16 on ("1e-05", "1.5e+16").
// NaN and infinities are written "nan", "inf", "-inf".
std::string format_float(double value);
std::string format_integer(std::int64_t value);
std::string format_unsigned(std::uint64_t value);

} // namespace tessivar
