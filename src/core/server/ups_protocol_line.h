#pragma once

// The text layer of the UPS network protocol (RFC 9271, TCP port 3493): one
// request per line, words separated by blanks, a word in double quotes may
// hold blanks, and inside quotes a backslash makes the next character plain.
// Replies quote values the same way. Nothing here knows what the words mean.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar {

// The words of one request line (without its line end), or nullopt when the
// line is malformed: an unclosed quote, a backslash at the end, a control
// character, bytes that are not UTF-8, or more words than any request has.
std::optional<std::vector<std::string>> split_request_line(std::string_view line);

// text in double quotes, with '"' and '\' escaped by a backslash.
std::string quote_word(std::string_view text);

// The name a UPS is served under, made from a device's name: ASCII letters,
// digits, '-', '_' and '.' are kept, every run of other characters (blanks,
// punctuation, any non-ASCII text) becomes one '_', leading and trailing '_'
// are dropped, the result is cut to 32 characters, and a name with nothing
// left is "ups". Uniqueness is the caller's part (unique_ups_names).
std::string ups_name_from_device_name(std::string_view device_name);

// One name per device name, in order: the safe names, where one repeats an
// earlier one it gets "-2", "-3", ... (compared without regard to case, since
// clients and configuration files often differ in case).
std::vector<std::string> unique_ups_names(const std::vector<std::string>& device_names);

// Cuts a connection's bytes into lines ended by "\n" (a "\r" before it is
// dropped). A line longer than MAX_LINE_BYTES is a fault of the stream that
// ends it for good: the bytes behind it are never taken for requests.
class UpsLineReader {
public:
    static constexpr std::size_t MAX_LINE_BYTES = 1024;

    enum class Status { incomplete, line, too_long };
    struct Next {
        Status status = Status::incomplete;
        std::string line;
    };

    void append(std::string_view bytes);
    Next next();

private:
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool too_long_ = false;
};

} // namespace tessivar
