/*
 * Numeric helpers that follow Python's rounding and float parsing. round_half_even lets printf
 * round the exact binary value and reads the text back. get_real_value picks truncation or 1 to 3
 * decimals from the scale factor. proto_map_analyze splits a rule text on semicolons and reads
 * each key and target through parse_decimal before comparing the key with the value.
 */
#include "utils/value_conversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessivar {

double round_half_even(double value, int decimals)
{
    if (!std::isfinite(value))
        return value;
    // glibc's printf rounds the exact binary value correctly, ties to even, which
    // is what Python's round() does through its own correctly rounded dtoa.
    char buffer[512];
    // The printed text is the rounded decimal, and strtod turns it back into the nearest double;
    // 2.675 is stored just below 2.675, so with 2 decimals it becomes 2.67.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::strtod(buffer, nullptr);
}

Json get_real_value(double value, double coff)
{
    // The thresholds are strict: a coff of exactly 0.1 falls through to one decimal, while a coff
    // of 1 turns 12.7 into the integer 12.
    if (coff > 0.1) {
        const double truncated = std::trunc(value);
        if (!std::isfinite(truncated))
            return truncated;
        // Only values inside about ±9.2e18 are cast, since int64 ends near 9.22e18; larger whole
        // numbers stay double.
        if (truncated >= -9.2e18 && truncated <= 9.2e18)
            return static_cast<std::int64_t>(truncated);
        return truncated;
    }
    if (coff > 0.01)
        return round_half_even(value, 1);
    if (coff > 0.001)
        return round_half_even(value, 2);
    return round_half_even(value, 3);
}

std::optional<double> parse_decimal(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P')
            return std::nullopt; // strtod reads hexadecimal floats; Python does not
        // An underscore counts only with a digit on each side: 1_000 reads as 1000, while _1, 1_
        // and 1__0 are rejected.
        if (c == '_') {
            // Python allows single underscores between digits.
            const bool between_digits = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1]))
                && std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!between_digits)
                return std::nullopt;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)))
            return std::nullopt;
        cleaned += c;
    }
    char* end = nullptr;
    const double value = std::strtod(cleaned.c_str(), &end);
    if (end != cleaned.c_str() + cleaned.size())
        return std::nullopt;
    return value;
}

double proto_map_analyze(std::string_view map_str, double val)
{
    std::string compact;
    for (const char c : map_str) {
        if (c != ' ')
            compact += c;
    }
    std::size_t start = 0;
    // Using <= lets the last rule, the one after the final semicolon, be read; an empty map gives
    // one empty rule, which is skipped.
    while (start <= compact.size()) {
        const std::size_t end = std::min(compact.find(';', start), compact.size());
        const std::string_view rule(compact.data() + start, end - start);
        start = end + 1;

        const std::size_t colon = rule.find(':');
        if (colon == std::string_view::npos || rule.find(':', colon + 1) != std::string_view::npos)
            continue;
        std::string_view key = rule.substr(0, colon);
        const std::string_view target_text = rule.substr(colon + 1);
        bool negated = false;
        if (!key.empty() && key.front() == '!') {
            negated = true;
            key.remove_prefix(1);
        }
        const auto key_value = parse_decimal(key);
        const auto target = parse_decimal(target_text);
        if (!key_value || !target)
            continue;
        // Rules are tried in order and the first match wins. With "0:1;!2:3" and val 5, key 0
        // fails, then 5 differs from 2, so the result is 3.
        const bool matches = negated ? (val != *key_value) : (val == *key_value);
        if (matches)
            return *target;
    }
    return 0.0;
}

} // namespace tessivar
