// The command service's request framer (RequestFramer), on byte streams split
// into reads at places the input chooses: HTTP-shaped openings, requests split
// anywhere, several in one read, deep nesting, strings with brackets.
//
// Input: the first byte seeds the read sizes; the rest is the stream.
// Checked: the requests and the final status do not depend on how the stream
// was split; every request is one JSON object or array within the limits; a
// fault is for good; a stream opening with an HTTP request line serves nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "server/request_framer.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

struct Outcome {
    std::vector<std::string> requests;
    RequestFramer::Status last = RequestFramer::Status::incomplete;
};

// Feeds the stream in reads of the given sizes (cycled), taking every request
// out after each read as the connection does.
Outcome frame(const std::string& stream, const std::vector<std::size_t>& sizes)
{
    Outcome outcome;
    RequestFramer framer;
    std::size_t at = 0;
    std::size_t turn = 0;
    auto drain = [&] {
        for (;;) {
            auto next = framer.next();
            if (next.status != RequestFramer::Status::request) {
                outcome.last = next.status;
                return;
            }
            outcome.requests.push_back(std::move(next.text));
        }
    };
    while (at < stream.size()) {
        const std::size_t n = std::min(sizes[turn++ % sizes.size()], stream.size() - at);
        framer.append(std::string_view(stream).substr(at, n));
        at += n;
        drain();
        if (outcome.last != RequestFramer::Status::incomplete)
            break;
    }
    drain();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = frame(stream, {stream.size() + 1});
    const Outcome split = frame(stream, {1 + seed % 7, 1 + seed % 13, 4096});
    check(whole.requests == split.requests, "the requests depend on how the stream was split");
    check(whole.last == split.last, "the final status depends on how the stream was split");

    for (const auto& request : whole.requests) {
        check(!request.empty() && (request.front() == '{' || request.front() == '['), "a request that is no object or array");
        check(request.size() <= RequestFramer::MAX_REQUEST_BYTES, "a request past the size limit");
        int depth = 0;
        int deepest = 0;
        bool in_string = false;
        bool escaped = false;
        for (char c : request) {
            if (in_string) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"')
                in_string = true;
            else if (c == '{' || c == '[')
                deepest = std::max(deepest, ++depth);
            else if (c == '}' || c == ']')
                --depth;
        }
        check(depth == 0 && deepest <= RequestFramer::MAX_NESTING, "a request that is not closed or too deep");
    }
    if (looks_like_http_request(stream))
        check(whole.requests.empty(), "a request served from behind an HTTP request line");
    return 0;
}
