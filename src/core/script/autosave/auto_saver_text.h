#pragma once

// Small text rules the application auto-savers share: window titles, button
// captions and osascript output are trimmed, program names are compared
// without regard to case.

#include <string>
#include <string_view>

namespace tessivar {

// The text without white space at either end: ASCII white space and the
// Unicode space characters (no-break space, ideographic space and the like),
// the text being UTF-8.
std::string trim_text(std::string_view text);

// ASCII letters in lower case; other bytes (UTF-8 sequences) are kept.
std::string ascii_lower(std::string_view text);

} // namespace tessivar
