#pragma once

#include <string_view>

namespace tessivar {

// Writes one whole line to standard output and flushes it, so lines printed by
// different threads never interleave and show up at once when piped.
void print_line(std::string_view line);

} // namespace tessivar
