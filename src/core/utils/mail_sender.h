#pragma once

// Sends one plain-text mail over SMTP (libcurl): TLS from the first byte ("SSL"),
// STARTTLS required ("TLS") or plain text (anything else), with log-in, a
// 5-second limit on the connection and on every exchange, and the server's
// certificate and host name verified.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

class MailSender {
public:
    struct Options {
        // Trust these certificate authorities instead of the system's (tests).
        std::optional<std::filesystem::path> ca_file;
        std::chrono::seconds timeout{5};
    };

    // smtp_port is a whole number or a text holding one; anything else throws
    // std::invalid_argument.
    MailSender(std::string smtp_server, const Json& smtp_port, std::string smtp_type, std::string account,
               std::string password, std::string from_addr, const std::string& sender_name);
    MailSender(std::string smtp_server, const Json& smtp_port, std::string smtp_type, std::string account,
               std::string password, std::string from_addr, const std::string& sender_name, Options options);

    // True when the server accepted the mail; false on any failure (the reason is
    // kept in last_error()). Never throws.
    bool send(const std::vector<std::string>& to_addr, const std::string& subject, const std::string& content);

    // Why the last send failed; empty after a success.
    const std::string& last_error() const { return last_error_; }

    // The complete message as it goes over the wire (CRLF line ends).
    std::string build_message(const std::vector<std::string>& to_addr, const std::string& subject,
                              const std::string& content) const;

    const std::string& sender_name() const { return sender_name_; }
    int port() const { return port_; }

    // Removes what could break the From header (CR, LF, < > ; \ ") and trims;
    // an empty result becomes the application name.
    static std::string sanitize_sender_name(std::string_view name);

    // A port value as a whole number; std::invalid_argument when it is not one.
    static int parse_port(const Json& value);

private:
    std::string server_;
    int port_;
    std::string type_;
    std::string account_;
    std::string password_;
    std::string from_addr_;
    std::string sender_name_;
    Options options_;
    std::string last_error_;
};

namespace mail_text {

// RFC 2047 encoded words in UTF-8 for a header value, the shorter of the Q and B
// encodings, each word at most 75 characters, words after the first on
// continuation lines (CRLF + space). first_line_room: the characters left on the
// first line after the header name. Empty text gives an empty result. Throws
// std::invalid_argument when text is not valid UTF-8.
std::string encode_header_words(std::string_view text, std::size_t first_line_room = 75);

// Base64 of the bytes, in lines of 76 characters ended by CRLF.
std::string base64_lines(std::string_view bytes);

} // namespace mail_text

} // namespace tessivar
