/*
 * Validates and cleans UTF-8 text one sequence at a time. sequence_length reads the lead byte,
 * checks the continuation bytes and rejects overlong, surrogate and out-of-range code points.
 * is_valid walks the text with it and stops at the first 0. replace_invalid and drop_invalid share
 * rebuild, which copies each valid sequence whole and hands each bad byte to a callback.
 */
#include "utils/utf8.h"

#include <cstdint>

namespace tessivar::utf8 {

std::size_t sequence_length(std::string_view text, std::size_t i)
{
    // Bytes are read as unsigned so that the comparisons against 0x80 and the masks work where
    // char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before any byte past the end is read.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Each length has a smallest code point it may carry; E0 80 80, for example, decodes to 0,
    // which is below 0x800, so it is an overlong three-byte form.
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

namespace {

template <typename OnInvalid>
std::string rebuild(std::string_view text, OnInvalid on_invalid)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            on_invalid(out);
            // Only one byte is skipped, so the next byte is tried again as a lead byte; a cut
            // two-byte tail such as E2 82 at the end gives one callback per byte.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

} // namespace

bool is_valid(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string replace_invalid(std::string_view text)
{
    return rebuild(text, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string drop_invalid(std::string_view text)
{
    return rebuild(text, [](std::string&) {});
}

} // namespace tessivar::utf8
