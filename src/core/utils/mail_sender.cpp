/*
 * Sends plain-text mail over SMTP through libcurl. MailSender parses the port and cleans the
 * sender name at construction; send checks addresses, host and port, has build_message assemble
 * the headers and a base64 body, runs one libcurl transfer and leaves any failure text in
 * last_error_. Header texts become RFC 2047 encoded words through mail_text::encode_header_words.
 * During the transfer watch_session records commands and replies, and close_session_socket uses
 * that record to send QUIT on a clear-text session libcurl closes without one.
 */
#include "utils/mail_sender.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

#include <curl/curl.h>

#if defined(_WIN32)
#include <process.h>
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "utils/ascii_text.h"
#include "utils/curl_handles.h"
#include "utils/utf8.h"

namespace tessivar {
namespace {

constexpr const char* APPLICATION_NAME = "Tessivar";
// The longest encoded word allowed, prefix and ?= included.
constexpr std::size_t MAX_ENCODED_WORD = 75;
// Header line length; build_message gives the first word 78 - 6 columns after "From: " and 78 - 9
// after "Subject: ".
constexpr std::size_t MAX_LINE = 78;

// Standard base64 with = padding: every 3 bytes give 4 characters, a last single byte gives 2
// characters and ==, a last pair gives 3 and =; "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// The length base64 returns for that many bytes, padding included: 4 bytes give (4 + 2) / 3 * 4 =
// 8.
std::size_t base64_size(std::size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

// One character of RFC 2047 "Q" text in a header.
std::string q_encode(std::string_view character)
{
    std::string out;
    // Space becomes _, ASCII letters, digits and ! * + - / stay, and every other byte becomes =XX
    // in uppercase hex: "é" (C3 A9) gives "=C3=A9", and =, ? and _ are escaped so they cannot end
    // or alter the word. The < 0x80 test keeps a locale that counts high bytes as letters from
    // letting them through.
    for (const char c : character) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == ' ') {
            out += '_';
        } else if (std::isalnum(u) && u < 0x80) {
            out += c;
        } else if (c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "=%02X", u);
            out += hex;
        }
    }
    return out;
}

// An address may not carry anything that would change the SMTP commands or the
// headers it is written into.
bool is_safe_address(const std::string& address)
{
    // Control characters (CR and LF among them), DEL and angle brackets are refused, because the
    // address is later wrapped in <...> for the SMTP envelope and written into the From and To
    // headers.
    for (const char c : address) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '<' || c == '>')
            return false;
    }
    return true;
}

// The host part of the URL; nullopt when the text could change what the URL means.
std::optional<std::string> url_host(const std::string& server)
{
    if (server.empty())
        return std::nullopt;
    // Whitespace, non-ASCII bytes and the characters that would start a path, query, fragment,
    // user part or percent escape are refused.
    for (const char c : server) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%')
            return std::nullopt;
    }
    // A bracketed literal is kept as given and brackets anywhere else are refused; a bare colon is
    // taken as an IPv6 address and bracketed, so ::1 becomes [::1].
    if (server.front() == '[' && server.back() == ']')
        return server;
    if (server.find_first_of("[]") != std::string::npos)
        return std::nullopt;
    if (server.find(':') != std::string::npos)
        return "[" + server + "]"; // an IPv6 address
    return server;
}

// Formats the time in UTC with fixed English day and month names, so the result does not depend on
// the process locale.
std::string rfc5322_date(std::time_t now)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::string local_host_name()
{
    // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates it.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    std::string name(buffer);
    // An empty name, or one with any character besides letters, digits, dot, hyphen and
    // underscore, falls back to localhost.
    for (const char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return "localhost";
    }
    return name;
}

std::string make_message_id()
{
    // One generator, seeded once, is shared by every call; the mutex serializes its use across
    // threads.
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t unique;
    {
        std::lock_guard lock(mutex);
        unique = random();
    }
    const auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()
        / 10;
#if defined(_WIN32)
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(::getpid());
#endif
    // The form is <hundredths.pid.random@host>, the time counted in hundredths of a second since
    // the epoch.
    return "<" + std::to_string(hundredths) + "." + std::to_string(pid) + "." + std::to_string(unique) + "@"
        + local_host_name() + ">";
}

struct UploadSource {
    const std::string* text;
    std::size_t offset = 0;
};

// libcurl's read callback: copies up to size * count bytes from the current offset and advances
// it; returning 0 once the text is used up ends the upload.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* source = static_cast<UploadSource*>(user);
    const std::size_t room = size * count;
    const std::size_t left = source->text->size() - source->offset;
    const std::size_t n = left < room ? left : room;
    source->text->copy(buffer, n, source->offset);
    source->offset += n;
    return n;
}

// What libcurl said on a session, so that a session it gives up on (after a
// refusal such as 535 it closes the connection without QUIT) still ends
// politely. Only command names are looked at; nothing is kept or logged.
struct SessionWatch {
    bool clear_text = false;     // no TLS at any point: we may write on the socket ourselves
    bool server_spoke = false;   // a greeting or reply came in
    bool awaiting_reply = false; // a command went out and its reply has not come yet
    bool quit_sent = false;
};

int watch_session(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto* watch = static_cast<SessionWatch*>(user);
    // Outgoing header data are the commands libcurl writes and incoming header data are the
    // server's reply lines, so a command sets awaiting_reply and a reply clears it.
    if (type == CURLINFO_HEADER_OUT) {
        watch->awaiting_reply = true;
        if (size >= 4 && std::string_view(data, 4) == "QUIT")
            watch->quit_sent = true;
    } else if (type == CURLINFO_HEADER_IN) {
        watch->server_spoke = true;
        watch->awaiting_reply = false;
    }
    return 0;
}

constexpr int kQuitReplyWaitMs = 1000;

int close_session_socket(void* user, curl_socket_t socket)
{
    // QUIT is written by hand only on a clear-text session: under TLS the raw bytes would land
    // inside the encrypted stream.
    const auto* watch = static_cast<const SessionWatch*>(user);
    // A server that stopped answering gets no QUIT: waiting for its reply would
    // only lengthen the failure.
    if (watch->clear_text && watch->server_spoke && !watch->awaiting_reply && !watch->quit_sent) {
        static constexpr char kQuit[] = "QUIT\r\n";
#if defined(_WIN32)
        const bool sent = ::send(socket, kQuit, 6, 0) == 6;
        WSAPOLLFD ready{socket, POLLRDNORM, 0};
        if (sent && WSAPoll(&ready, 1, kQuitReplyWaitMs) > 0) {
            char reply[512];
            (void)::recv(socket, reply, sizeof reply, 0);
        }
#else
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; a reply arriving
        // within kQuitReplyWaitMs is read once and dropped.
        const bool sent = ::send(socket, kQuit, 6, MSG_NOSIGNAL) == 6;
        pollfd ready{socket, POLLIN, 0};
        if (sent && ::poll(&ready, 1, kQuitReplyWaitMs) > 0) {
            char reply[512];
            (void)::recv(socket, reply, sizeof reply, 0);
        }
#endif
    }
#if defined(_WIN32)
    // The socket is closed whatever happened above, and the result is returned to libcurl.
    return ::closesocket(socket);
#else
    return ::close(socket);
#endif
}

} // namespace

namespace mail_text {

std::string encode_header_words(std::string_view text, std::size_t first_line_room)
{
    // Empty text gives no words; text that is not valid UTF-8 throws, so callers must clean it
    // first.
    if (text.empty())
        return {};
    if (!utf8::is_valid(text))
        throw std::invalid_argument("header text is not UTF-8");

    // The characters as UTF-8 sequences, each never split across two words.
    std::vector<std::string_view> characters;
    std::size_t q_size = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8::sequence_length(text, i);
        characters.push_back(text.substr(i, length));
        q_size += q_encode(text.substr(i, length)).size();
        i += length;
    }
    // The encoding that is shorter for the whole text is used for every word: "Hello" costs 5 in Q
    // and 8 in base64, so it becomes =?utf-8?q?Hello?=.
    const bool use_b = base64_size(text.size()) < q_size;
    const std::string prefix = use_b ? "=?utf-8?b?" : "=?utf-8?q?";
    const std::size_t overhead = prefix.size() + 2; // and "?="

    std::vector<std::string> words;
    // The first word gets the room left on the header's first line, capped at 75; each later word
    // starts its own folded line with the full 75.
    std::size_t room = first_line_room < MAX_ENCODED_WORD ? first_line_room : MAX_ENCODED_WORD;
    std::string pending_bytes; // B: the raw bytes of the word being filled
    std::string pending_q;     // Q: the encoded text of the word being filled
    const auto payload_size = [&] { return use_b ? base64_size(pending_bytes.size()) : pending_q.size(); };
    const auto close_word = [&] {
        words.push_back(prefix + (use_b ? base64(pending_bytes) : pending_q) + "?=");
        pending_bytes.clear();
        pending_q.clear();
        room = MAX_ENCODED_WORD;
    };
    for (const auto character : characters) {
        // In base64 the size is recomputed from all raw bytes, because padding keeps sizes from
        // simply adding up.
        const std::size_t grown = use_b ? base64_size(pending_bytes.size() + character.size())
                                        : pending_q.size() + q_encode(character).size();
        // A character that would push the word past its room closes the word first; an empty word
        // always takes the character, so one that is too large still goes out alone.
        if (payload_size() > 0 && overhead + grown > room)
            close_word();
        if (use_b)
            pending_bytes.append(character);
        else
            pending_q += q_encode(character);
    }
    close_word();

    std::string out;
    // Words are joined by CRLF and a space, folding the header so that each word after the first
    // begins a continuation line.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += "\r\n ";
        out += words[i];
    }
    return out;
}

// The body in base64 lines of 76 characters, each ending in CRLF, the last one too: 100 bytes give
// 136 characters, in lines of 76 and 60. Empty input gives empty output.
std::string base64_lines(std::string_view bytes)
{
    const std::string encoded = base64(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out.append(encoded, i, 76);
        out += "\r\n";
    }
    return out;
}

} // namespace mail_text

MailSender::MailSender(std::string smtp_server, const Json& smtp_port, std::string smtp_type, std::string account,
                       std::string password, std::string from_addr, const std::string& sender_name)
    : MailSender(std::move(smtp_server), smtp_port, std::move(smtp_type), std::move(account), std::move(password),
                 std::move(from_addr), sender_name, Options{})
{
}

// The port is parsed and the sender name cleaned here, so a port that is not a whole number throws
// std::invalid_argument from the constructor; its range is checked only by send.
MailSender::MailSender(std::string smtp_server, const Json& smtp_port, std::string smtp_type, std::string account,
                       std::string password, std::string from_addr, const std::string& sender_name,
                       Options options)
    : server_(std::move(smtp_server)),
      port_(parse_port(smtp_port)),
      type_(std::move(smtp_type)),
      account_(std::move(account)),
      password_(std::move(password)),
      from_addr_(std::move(from_addr)),
      sender_name_(sanitize_sender_name(sender_name)),
      options_(std::move(options))
{
}

int MailSender::parse_port(const Json& value)
{
    // Integers are taken when they fit in int; a float only when it is finite and has no fraction,
    // so 587.0 gives 587 and 587.5 throws.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= INT_MIN && n <= INT_MAX)
            return static_cast<int>(n);
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX)
            return static_cast<int>(d);
    } else if (value.is_string()) {
        std::string text = trim_space(value.get<std::string>());
        // A leading + is dropped because from_chars refuses it, but not before a minus, so "+-25"
        // stays unparsable instead of becoming -25; " 587 " gives 587 after trimming.
        if (text.size() > 1 && text.front() == '+' && text[1] != '-')
            text.erase(0, 1);
        int port = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size())
            return port;
    }
    throw std::invalid_argument("port is not a whole number: " + to_line_json(value));
}

std::string MailSender::sanitize_sender_name(std::string_view name)
{
    std::string kept;
    for (const char c : name) {
        if (c != '\r' && c != '\n' && c != '<' && c != '>' && c != ';' && c != '\\' && c != '"')
            kept += c;
    }
    kept = trim_space(kept);
    return kept.empty() ? std::string(APPLICATION_NAME) : kept;
}

std::string MailSender::build_message(const std::vector<std::string>& to_addr, const std::string& subject,
                                      const std::string& content) const
{
    std::string from;
    // A valid UTF-8 name, a plain ASCII one included, always goes out as encoded words, with 72
    // columns for the first.
    if (utf8::is_valid(sender_name_)) {
        from = mail_text::encode_header_words(sender_name_, MAX_LINE - 6) + " <" + from_addr_ + ">";
    } else {
        // A name that is not valid UTF-8 is written as one quoted base64 word of its raw bytes,
        // without folding.
        bool ascii = true;
        for (const char c : sender_name_)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        from = ascii ? "\"" + sender_name_ + "\" <" + from_addr_ + ">"
                     : "\"=?utf-8?B?" + base64(sender_name_) + "?=\" <" + from_addr_ + ">";
    }

    std::string to;
    // Receivers are listed as given, separated by ", "; send has already refused unsafe ones.
    for (std::size_t i = 0; i < to_addr.size(); ++i) {
        if (i > 0)
            to += ", ";
        to += to_addr[i];
    }

    std::string message;
    message += "From: " + from + "\r\n";
    message += "To: " + to + "\r\n";
    // Invalid bytes are replaced before encoding, so the subject cannot make encode_header_words
    // throw.
    message += "Subject: " + mail_text::encode_header_words(utf8::replace_invalid(subject), MAX_LINE - 9) + "\r\n";
    message += "Date: " + rfc5322_date(std::time(nullptr)) + "\r\n";
    message += "Message-ID: " + make_message_id() + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    message += "Content-Transfer-Encoding: base64\r\n";
    // The blank line ends the headers; the body follows in base64, so any bytes in content survive
    // 7-bit transports.
    message += "\r\n";
    message += mail_text::base64_lines(content);
    return message;
}

bool MailSender::send(const std::vector<std::string>& to_addr, const std::string& subject,
                      const std::string& content)
{
    last_error_.clear();
    try {
        if (to_addr.empty()) {
            last_error_ = "no receiver";
            return false;
        }
        if (!is_safe_address(from_addr_)) {
            last_error_ = "the sender address holds characters an address cannot have";
            return false;
        }
        for (const auto& address : to_addr) {
            if (!is_safe_address(address)) {
                last_error_ = "a receiver address holds characters an address cannot have";
                return false;
            }
        }
        const auto host = url_host(server_);
        if (!host) {
            last_error_ = "not a server name: " + server_;
            return false;
        }
        // The range is checked only here: 0 or 70000 parse in the constructor but stop the send.
        if (port_ < 1 || port_ > 65535) {
            last_error_ = "port out of range: " + std::to_string(port_);
            return false;
        }

        const std::string message = build_message(to_addr, subject, content);
        // "SSL" means TLS from the first byte (smtps), "TLS" means STARTTLS made mandatory below,
        // and any other type sends in clear text.
        const bool implicit_tls = type_ == "SSL";
        const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + *host + ":"
            + std::to_string(port_);
        const std::string envelope_from = "<" + from_addr_ + ">";

        ensure_curl_initialised();
        CurlSlistHandle recipients; // outlives the easy handle, which refers to it
        for (const auto& address : to_addr) {
            // The first append returns the new head, which is adopted; later appends return that
            // same head, so a failure partway leaves the list owned and freed.
            curl_slist* grown = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
            if (!grown) {
                last_error_ = "out of memory";
                return false;
            }
            if (!recipients)
                recipients.reset(grown); // later appends keep the same head
        }
        UploadSource source{&message};
        SessionWatch watch; // outlives the easy handle, which closes the socket on cleanup
        watch.clear_text = type_ != "SSL" && type_ != "TLS";
        char error_buffer[CURL_ERROR_SIZE] = {};

        // The error buffer, url, envelope sender, recipients, source and watch are all declared
        // above the handle, so they outlive its cleanup, which can still use them.
        CurlHandle curl(curl_easy_init());
        if (!curl) {
            last_error_ = "cannot create a mail transfer";
            return false;
        }
        CURL* handle = curl.get();
        const long timeout = static_cast<long>(options_.timeout.count());
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Only SMTP and SMTPS are allowed, so the URL cannot lead libcurl to another protocol.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // The connection limit covers connect, greeting, EHLO, STARTTLS and log-in;
        // the response limit covers every later answer (after DATA too).
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
        curl_easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
        if (type_ == "TLS") // never CURLUSESSL_TRY: that falls back to clear text in silence
            curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // The server certificate must chain to a trusted authority and match the host name;
        // ca_file, when set, replaces the default authorities.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file)
            curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->string().c_str());
        // Without an account no credentials are set and libcurl does not log in.
        if (!account_.empty()) {
            curl_easy_setopt(handle, CURLOPT_USERNAME, account_.c_str());
            curl_easy_setopt(handle, CURLOPT_PASSWORD, password_.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_MAIL_FROM, envelope_from.c_str());
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &source);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
        // watch_session sees every command and reply through the debug callback;
        // close_session_socket reads the same watch when libcurl closes the socket.
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, watch_session);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &watch);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L); // only to feed watch_session; nothing is printed
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_session_socket);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &watch);

        const CURLcode result = curl_easy_perform(handle);
        if (result == CURLE_OK)
            return true; // QUIT goes out when the handle is cleaned up

        if (result == CURLE_OPERATION_TIMEDOUT) {
            // The server stopped answering: cleanup would wait the whole limit
            // again for an answer to QUIT, so the connection is cut first.
            curl_socket_t socket = CURL_SOCKET_BAD;
            // Only a socket libcurl still reports as active is shut down, in both directions, so
            // the QUIT sent at cleanup fails at once.
            if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD)
#if defined(_WIN32)
                ::shutdown(socket, SD_BOTH);
#else
                ::shutdown(socket, SHUT_RDWR);
#endif
        }
        long response = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
        // libcurl's detailed message is preferred over the generic text for the code, and the last
        // SMTP reply code is added when there was one, giving e.g. "... (server answered 535)".
        last_error_ = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
        if (response != 0)
            last_error_ += " (server answered " + std::to_string(response) + ")";
        return false;
    } catch (const std::exception& e) {
        // Exceptions, allocation failures among them, become the error text instead of leaving
        // send.
        last_error_ = e.what();
        return false;
    }
}

} // namespace tessivar
