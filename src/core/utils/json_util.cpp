/*
 * Turns ordered_json values into text with its own serializer, so layout, separators, escapes and
 * non-finite numbers follow the header's rules. append_value walks the tree recursively: Style
 * chooses the multi-line or one-line layout, depth sets the indentation, and append_string and
 * append_float write the leaves. The file and reply writers are thin wrappers over it. The
 * remaining functions read a file into Json and convert values for keys, truthiness and
 * arithmetic.
 */
#include "utils/json_util.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>


#include "utils/number_text.h"
#include "utils/utf8.h"

namespace tessivar {
namespace {

// Writes s as a quoted JSON string: valid UTF-8 sequences are copied unescaped, each byte that
// starts no valid sequence becomes one U+FFFD, and ASCII is escaped where JSON requires it.
void append_string(std::string& out, const std::string& s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8::sequence_length(s, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that is not UTF-8
                ++i;
            } else {
                out.append(s, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void append_float(std::string& out, double value)
{
    // Non-finite values have no JSON literal; they are written as the bare words NaN, Infinity and
    // -Infinity.
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "Infinity" : "-Infinity";
    else
        out += format_float(value);
}

struct Style {
    bool multiline;
};

// In multi-line style each element gets its own line, indented four spaces per level, and the
// closer returns to the parent's level: {"a": [1, 2]} becomes {, then "a": [ at 4 spaces, 1, and 2
// at 8 spaces, ] at 4 spaces, then }. One-line style puts ", " between elements.
void append_value(std::string& out, const Json& value, const Style& style, int depth)
{
    const auto newline_indent = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 4, ' ');
    };

    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += format_integer(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += format_unsigned(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_float(out, value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
        // Empty containers are written as [] or {} in both styles, with no line break inside.
        if (value.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += style.multiline ? "," : ", ";
            first = false;
            if (style.multiline)
                newline_indent(depth + 1);
            append_value(out, element, style, depth + 1);
        }
        if (style.multiline)
            newline_indent(depth);
        out += ']';
        break;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        // items() follows insertion order, because Json is ordered_json.
        for (const auto& [key, element] : value.items()) {
            if (!first)
                out += style.multiline ? "," : ", ";
            first = false;
            if (style.multiline)
                newline_indent(depth + 1);
            append_string(out, key);
            out += ": ";
            append_value(out, element, style, depth + 1);
        }
        if (style.multiline)
            newline_indent(depth);
        out += '}';
        break;
    }
    // Binary and discarded values have no text form here and are written as null.
    case Json::value_t::binary:
    case Json::value_t::discarded:
        out += "null";
        break;
    }
}

} // namespace

std::string to_file_json(const Json& value)
{
    std::string out;
    append_value(out, value, Style{true}, 0);
    return out;
}

std::string to_line_json(const Json& value)
{
    std::string out;
    append_value(out, value, Style{false}, 0);
    return out;
}

std::string to_reply_line(const Json& value)
{
    return to_line_json(value) + '\n';
}

Json read_json_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A failed open can leave errno at 0; ENOENT then stands in, so the exception still carries a
    // code and the path.
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path.string());
    return Json::parse(content.str());
}

void write_json_file(const std::filesystem::path& path, const Json& value)
{
    write_file_atomically(path, to_file_json(value));
}

// Strings come back without quotes; other scalars go through the number helpers, so 1004 gives
// "1004" and -3 gives "-3".
std::string key_text(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    // Unsigned first: nlohmann counts unsigned numbers as integers too, and the
    // signed read would turn those above its range negative.
    if (value.is_number_unsigned())
        return format_unsigned(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return format_integer(value.get<std::int64_t>());
    if (value.is_number_float())
        return format_float(value.get<double>());
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    if (value.is_null())
        return "None";
    // Arrays and objects use the one-line form, so [1,2] gives "[1, 2]".
    return to_line_json(value);
}

bool json_truthy(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    // Binary and discarded values count as true.
    default: return true;
    }
}

double json_number(const Json& value)
{
    // Signed, unsigned and float numbers all convert to double, and a boolean counts as 1.0 or
    // 0.0; strings, null, arrays and objects throw with their one-line text in the message.
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    throw std::invalid_argument("not a number: " + to_line_json(value));
}

} // namespace tessivar
