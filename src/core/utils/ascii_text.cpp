/*
 * Works byte by byte. The cast to unsigned char keeps bytes above 127 from reaching tolower and
 * toupper as negative values, which those functions do not accept.
 */
#include "utils/ascii_text.h"

#include <algorithm>
#include <cctype>

namespace tessivar {

std::string to_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string to_upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trim_space(std::string_view text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    // An empty or all-blank text has no first non-blank byte and gives an empty result.
    if (first == std::string_view::npos)
        return {};
    // For "  a b \t" the result is "a b"; inner blanks are kept.
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

} // namespace tessivar
