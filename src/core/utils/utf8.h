#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar::utf8 {

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when
// the bytes there are not one (a stray byte, a cut sequence, an overlong form,
// a surrogate or a code point above U+10FFFF).
std::size_t sequence_length(std::string_view text, std::size_t i);

bool is_valid(std::string_view text);

// Every byte that is not part of a valid sequence becomes U+FFFD.
std::string replace_invalid(std::string_view text);

// Every byte that is not part of a valid sequence is dropped.
std::string drop_invalid(std::string_view text);

} // namespace tessivar::utf8
