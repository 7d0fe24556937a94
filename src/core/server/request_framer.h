#pragma once

// Cuts the byte stream of one connection into requests. A request is one
// complete JSON object or array, however the bytes were split into reads or
// joined in one; white space between requests is skipped. Anything else ends
// the connection: a request that is not JSON must never let the bytes behind it
// be taken for a request (an HTTP POST whose body holds a JSON request would
// otherwise be served), so the framer stops at the first fault for good.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessivar {

class RequestFramer {
public:
    static constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
    // Deeper nesting is no request of this service and only costs memory.
    static constexpr int MAX_NESTING = 16;

    enum class Status {
        incomplete,  // more bytes are needed
        request,     // text holds one request
        invalid,     // not a JSON object or array, or nested too deeply
        too_large,   // no complete request within MAX_REQUEST_BYTES
        foreign,     // another protocol (an HTTP request line, a greeting...)
        undecodable, // bytes that are no text at all
    };

    struct Frame {
        Status status = Status::incomplete;
        std::string text;
    };

    void append(std::string_view bytes);
    // The next request, or why there is none. After a fault every call
    // returns that fault again.
    Frame next();

    // True when the buffer holds bytes of a request not yet complete.
    bool has_partial() const;

private:
    Status scan();

    std::string buffer_;
    // Scan state of the request at the front of buffer_, so bytes are looked
    // at once however the request arrives.
    std::size_t position_ = 0;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool started_ = false;
    Status fault_ = Status::incomplete;
};

// True for text that opens like an HTTP request: a method in capitals, a blank,
// a target, a blank and "HTTP/".
bool looks_like_http_request(std::string_view text);

} // namespace tessivar
