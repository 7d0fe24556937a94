/*
 * Splits UPS-protocol request lines into words, turns device names into unique UPS names, and
 * frames a byte stream into lines. split_request_line accepts only valid UTF-8 without control
 * characters, and handles double quotes and backslash escapes. quote_word is its reverse for reply
 * words. unique_ups_names builds on ups_name_from_device_name, adding numeric suffixes.
 * UpsLineReader collects bytes with append, and next hands out one line per call, stopping for
 * good once a line exceeds MAX_LINE_BYTES.
 */
#include "server/ups_protocol_line.h"

#include <algorithm>
#include <cctype>

#include "utils/utf8.h"

namespace tessivar {
namespace {

// The longest request has five words (SET VAR ups var "value"); a few more are
// tolerated so that the reply can name the real fault (an unknown command or
// a wrong argument) rather than a framing one.
constexpr std::size_t kMaxWords = 16;
// Names made by ups_name_from_device_name are cut to this many characters.
constexpr std::size_t kMaxNameLength = 32;

bool is_name_character(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are refused before isalnum sees them, so the locale cannot admit
    // them; the cast keeps isalnum off negative chars.
    return u < 0x80 && (std::isalnum(u) || c == '-' || c == '_' || c == '.');
}

// Control characters have no place in a request, escaped or not (a tab
// separates words like a blank).
bool is_control(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string lower_ascii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::optional<std::vector<std::string>> split_request_line(std::string_view line)
{
    if (!utf8::is_valid(line))
        return std::nullopt;
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (is_control(c))
            return std::nullopt;
        if (quoted) {
            if (c == '\\') {
                // The escaped byte is taken as is; a backslash at the end of the line or before a
                // control character fails the line.
                if (++i == line.size() || is_control(line[i]))
                    return std::nullopt;
                word += line[i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        // A quote can open in the middle of a word and joins with it: ab"c d" gives the single
        // word `abc d`, and "" gives an empty word.
        if (c == '"') {
            quoted = true;
        } else if (c == '\\') {
            if (++i == line.size() || is_control(line[i]))
                return std::nullopt;
            word += line[i];
        } else {
            word += c;
        }
        // Fails as soon as a seventeenth word starts, so an overlong line is not split to its end.
        if (words.size() >= kMaxWords)
            return std::nullopt;
    }
    // An unclosed quote fails the line.
    if (quoted)
        return std::nullopt;
    if (in_word)
        words.push_back(std::move(word));
    if (words.size() > kMaxWords)
        return std::nullopt;
    return words;
}

// Only the quote and the backslash are escaped.
std::string quote_word(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string ups_name_from_device_name(std::string_view device_name)
{
    std::string name;
    bool pending_gap = false;
    for (const char c : device_name) {
        if (is_name_character(c)) {
            // A run of non-name characters becomes one underscore, and none is put at the start:
            // "Rack 1 / UPS" gives "Rack_1_UPS".
            if (pending_gap && !name.empty())
                name += '_';
            pending_gap = false;
            name += c;
        } else {
            pending_gap = true;
        }
    }
    while (!name.empty() && name.front() == '_')
        name.erase(name.begin());
    if (name.size() > kMaxNameLength)
        name.resize(kMaxNameLength);
    // Trailing underscores are removed after the cut, so truncation cannot leave one.
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "ups" : name;
}

std::vector<std::string> unique_ups_names(const std::vector<std::string>& device_names)
{
    std::vector<std::string> names;
    std::vector<std::string> taken; // lower case
    names.reserve(device_names.size());
    for (const auto& device_name : device_names) {
        const std::string base = ups_name_from_device_name(device_name);
        std::string name = base;
        // Case is ignored and suffixes start at 2: "UPS", "ups", "UPS" give "UPS", "ups-2",
        // "UPS-3".
        for (int n = 2; std::find(taken.begin(), taken.end(), lower_ascii(name)) != taken.end(); ++n)
            name = base + "-" + std::to_string(n);
        taken.push_back(lower_ascii(name));
        names.push_back(std::move(name));
    }
    return names;
}

void UpsLineReader::append(std::string_view bytes)
{
    // Once too long, input is dropped and every later next reports too_long.
    if (!too_long_)
        buffer_.append(bytes);
}

UpsLineReader::Next UpsLineReader::next()
{
    if (too_long_)
        return {Status::too_long, {}};
    // scanned_ keeps bytes already searched from being searched again.
    const auto end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        if (buffer_.size() > MAX_LINE_BYTES) {
            too_long_ = true;
            buffer_.clear();
            return {Status::too_long, {}};
        }
        return {};
    }
    // A line of exactly MAX_LINE_BYTES, not counting the line feed, is still accepted.
    if (end > MAX_LINE_BYTES) {
        too_long_ = true;
        buffer_.clear();
        return {Status::too_long, {}};
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    // A trailing carriage return is removed, so CRLF endings work; it still counts toward the
    // limit.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return {Status::line, std::move(line)};
}

} // namespace tessivar
