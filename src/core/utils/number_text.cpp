/*
 * Turns a double into Python repr text. It takes the shortest scientific text from std::to_chars,
 * splits it into sign, digit string and exponent, then places the decimal point according to
 * decpt. The integer forms are plain std::to_string.
 */
#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tessivar {

std::string format_float(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);

    std::string sign;
    std::size_t pos = 0;
    if (scientific[0] == '-') {
        sign = "-";
        pos = 1;
    }
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_pos; ++i) {
        if (scientific[i] != '.')
            digits += scientific[i];
    }
    const int exponent = std::atoi(scientific.c_str() + e_pos + 1);
    // Python's decimal point position: value = 0.DIGITS * 10^decpt.
    const int decpt = (digits == "0") ? 1 : exponent + 1;

    std::string text;
    // 1e-05 has digits "1" and decpt -4, so it is written "1e-05". 1.5e16 has decpt 17, so it is
    // written "1.5e+16".
    if (decpt <= -4 || decpt > 16) {
        text = digits.substr(0, 1);
        if (digits.size() > 1)
            text += "." + digits.substr(1);
        const int exp10 = decpt - 1;
        char exp_buffer[16];
        std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        text += exp_buffer;
    } else if (decpt <= 0) {
        // 0.001 has digits "1" and decpt -2, so it is written "0." + "00" + "1".
        text = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        // 100.0 has digits "1" and decpt 3, so two zeros and ".0" are appended: "100.0".
        text = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
        text = digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
    return sign + text;
}

std::string format_integer(std::int64_t value)
{
    return std::to_string(value);
}

std::string format_unsigned(std::uint64_t value)
{
    return std::to_string(value);
}

} // namespace tessivar
