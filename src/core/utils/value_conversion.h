#pragma once

#include <optional>
#include <string_view>

#include "utils/json_util.h"

namespace tessivar {

// Rounds a scaled value to the precision its scale factor implies:
//   coff > 0.1  -> cut toward zero to a whole number (an integer Json)
//   coff > 0.01 -> 1 decimal; coff > 0.001 -> 2 decimals; otherwise 3 decimals
// Rounding is to nearest on the exact binary value, ties to the even digit.
Json get_real_value(double value, double coff);

// Rounds to the given number of decimals exactly as Python's round(x, n) does.
double round_half_even(double value, int decimals);

// Applies a value map such as "0:1;1:2;!2:3" (spaces ignored; "!" negates the key;
// faulty rules are skipped); 0 when no rule matches.
double proto_map_analyze(std::string_view map_str, double val);

// Reads a decimal floating-point number the way Python's float() reads a text
// without surrounding blanks; nullopt when it is not one.
std::optional<double> parse_decimal(std::string_view text);

} // namespace tessivar
