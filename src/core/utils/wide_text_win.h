#pragma once

// Windows speaks UTF-16; the rest of the program speaks UTF-8.

#include <string>
#include <string_view>

namespace tessivar {

// Invalid input is replaced, never thrown over: these carry window titles and
// captions that other programs made.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

} // namespace tessivar
