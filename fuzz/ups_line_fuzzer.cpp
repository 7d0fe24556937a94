// The UPS network protocol's line layer (server/ups_protocol_line.h): the line
// reader on streams split into reads at places the input chooses, the word
// splitter on every line it gives, and the UPS name rule.
//
// Input: the first byte seeds the read sizes; the rest is the stream.
// Checked: the lines and the final status do not depend on how the stream was
// split; no line is longer than the limit or holds a line feed; a fault is for
// good; words quoted back with quote_word split into the same words; a name made
// from any text is 1 to 32 safe characters, and names made unique are unique.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "server/ups_protocol_line.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    bool too_long = false;
};

Outcome read_lines(const std::string& stream, const std::vector<std::size_t>& sizes)
{
    Outcome outcome;
    UpsLineReader reader;
    std::size_t at = 0;
    std::size_t turn = 0;
    auto drain = [&] {
        for (;;) {
            auto next = reader.next();
            if (next.status == UpsLineReader::Status::too_long)
                outcome.too_long = true;
            if (next.status != UpsLineReader::Status::line)
                return;
            outcome.lines.push_back(std::move(next.line));
        }
    };
    while (at < stream.size() && !outcome.too_long) {
        const std::size_t n = std::min(sizes[turn++ % sizes.size()], stream.size() - at);
        reader.append(std::string_view(stream).substr(at, n));
        at += n;
        drain();
    }
    drain();
    return outcome;
}

bool safe_name(const std::string& name)
{
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '-' || c == '_' || c == '.');
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = read_lines(stream, {stream.size() + 1});
    const Outcome split = read_lines(stream, {1 + seed % 7, 1 + seed % 13, 4096});
    check(whole.lines == split.lines, "the lines depend on how the stream was split");
    check(whole.too_long == split.too_long, "the fault depends on how the stream was split");

    std::vector<std::string> names;
    for (const auto& line : whole.lines) {
        check(line.size() <= UpsLineReader::MAX_LINE_BYTES, "a line past the limit");
        check(line.find('\n') == std::string::npos, "a line feed inside a line");
        const auto words = split_request_line(line);
        if (words) {
            std::string again;
            for (const auto& word : *words)
                again += (again.empty() ? "" : " ") + quote_word(word);
            check(split_request_line(again) == words, "quoted words do not split back into themselves");
        }
        const std::string name = ups_name_from_device_name(line);
        check(safe_name(name), "an unsafe UPS name");
        names.push_back(line);
    }
    auto unique = unique_ups_names(names);
    for (auto& name : unique) {
        check(name.size() <= 48 && !name.empty(), "a unique name out of bounds");
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    std::sort(unique.begin(), unique.end());
    check(std::adjacent_find(unique.begin(), unique.end()) == unique.end(), "two UPS with one name");
    return 0;
}
