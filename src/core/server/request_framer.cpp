/*
 * Buffers a connection's bytes and cuts JSON requests off the front. scan resumes at position_
 * with the saved string, escape and depth state, so each byte is looked at once across reads; next
 * cuts out a complete request and resets that state, or records the fault and frees the buffer.
 */
#include "server/request_framer.h"

namespace tessivar {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_capital(char c)
{
    return c >= 'A' && c <= 'Z';
}

} // namespace

bool looks_like_http_request(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_capital(text[i]))
        ++i;
    if (i == 0 || i >= text.size() || text[i] != ' ')
        return false;
    const auto end_of_target = text.find(' ', i + 1);
    if (end_of_target == std::string_view::npos || end_of_target == i + 1)
        return false;
    return text.substr(end_of_target + 1, 5) == "HTTP/";
}

void RequestFramer::append(std::string_view bytes)
{
    // Once faulted the framer takes no more bytes, so the buffer freed at the fault stays empty.
    if (fault_ != Status::incomplete)
        return;
    buffer_.append(bytes);
}

bool RequestFramer::has_partial() const
{
    return started_;
}

RequestFramer::Frame RequestFramer::next()
{
    if (fault_ != Status::incomplete)
        return {fault_, {}};
    const Status status = scan();
    if (status == Status::request) {
        Frame frame{Status::request, buffer_.substr(0, position_)};
        // Bytes after the request stay in the buffer and are scanned as the next request on the
        // following call.
        buffer_.erase(0, position_);
        position_ = 0;
        depth_ = 0;
        started_ = in_string_ = escaped_ = false;
        return frame;
    }
    if (status != Status::incomplete) {
        fault_ = status;
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
    return {status, {}};
}

RequestFramer::Status RequestFramer::scan()
{
    if (!started_) {
        std::size_t skip = 0;
        while (skip < buffer_.size() && is_blank(buffer_[skip]))
            ++skip;
        buffer_.erase(0, skip);
        if (buffer_.empty())
            return Status::incomplete;
        const char first = buffer_.front();
        if (static_cast<unsigned char>(first) >= 0x80)
            return Status::undecodable;
        if (is_capital(first))
            return Status::foreign; // no JSON text starts with a capital: HTTP, SSH, SMTP...
        if (first != '{' && first != '[')
            return Status::invalid;
        started_ = true;
    }
    for (; position_ < buffer_.size(); ++position_) {
        const char c = buffer_[position_];
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            // Brackets inside strings never reach here, so in {"a":"}"} only the last brace closes
            // the request; a 17th level of nesting is refused at once.
            if (++depth_ > MAX_NESTING)
                return Status::invalid;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
                ++position_;
                // A complete request longer than MAX_REQUEST_BYTES is refused too, not only one
                // still open.
                return position_ > MAX_REQUEST_BYTES ? Status::too_large : Status::request;
            }
        }
    }
    return buffer_.size() > MAX_REQUEST_BYTES ? Status::too_large : Status::incomplete;
}

} // namespace tessivar
