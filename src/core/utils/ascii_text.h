#pragma once

// Case changes and white-space trimming for the texts that are compared without
// regard to case or surrounding blanks: driver types, protocol and mode names,
// settings texts. Only ASCII letters change case; other bytes are kept.

#include <string>
#include <string_view>

namespace tessivar {

std::string to_lower(std::string text);
std::string to_upper(std::string text);

// The text without leading and trailing " \t\n\r\f\v", as Python's strip()
// leaves an ASCII text.
std::string trim_space(std::string_view text);

} // namespace tessivar
