#include "script/autosave/auto_saver_text.h"

#include <array>

namespace tessivar {
namespace {

bool is_ascii_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The Unicode white space above ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Length of the white space that starts (at_end=false) or ends (at_end=true) text.
std::size_t space_length(std::string_view text, bool at_end)
{
    if (text.empty())
        return 0;
    const unsigned char edge = static_cast<unsigned char>(at_end ? text.back() : text.front());
    if (is_ascii_space(edge))
        return 1;
    auto matches = [&](std::string_view space) {
        return at_end ? text.ends_with(space) : text.starts_with(space);
    };
    for (const auto space : kUnicodeSpaces)
        if (matches(space))
            return space.size();
    return 0;
}

} // namespace

std::string trim_text(std::string_view text)
{
    while (const std::size_t n = space_length(text, false))
        text.remove_prefix(n);
    while (const std::size_t n = space_length(text, true))
        text.remove_suffix(n);
    return std::string(text);
}

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace tessivar
