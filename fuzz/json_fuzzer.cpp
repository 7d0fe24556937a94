// The JSON text writer: whatever the parser accepts must be written in both forms
// (file and one-line reply) so that it reads back as the very same value, with
// integers and floats kept apart; every double's number text must read back to
// the same double; and the UTF-8 cleaning of outside texts must leave valid UTF-8,
// unchanged when it already was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "support/fuzz_support.h"
#include "utils/json_util.h"
#include "utils/number_text.h"
#include "utils/utf8.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

void check_round_trip(const Json& value, const std::string& text, const char* form)
{
    Json again;
    try {
        again = Json::parse(text);
    } catch (const Json::exception& e) {
        fuzz::fail(std::string(form) + " form does not read back: " + e.what() + "\n" + text);
    }
    check(fuzz::same_json(value, again), std::string(form) + " form reads back as another value:\n" + text);
}

void check_number_text(double value)
{
    const std::string text = format_float(value);
    if (value != value) {
        check(text == "nan", "NaN is not written nan");
        return;
    }
    if (value == HUGE_VAL || value == -HUGE_VAL) {
        check(text == (value > 0 ? "inf" : "-inf"), "an infinity is not written inf");
        return;
    }
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    check(end == text.c_str() + text.size() && std::memcmp(&back, &value, sizeof back) == 0,
          "number text " + text + " does not read back to the same double");
    // A float never looks like a whole number: it keeps a point or an exponent.
    check(text.find_first_of(".e") != std::string::npos, "number text " + text + " reads as an integer");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Any 8 bytes are a double somewhere in the input.
    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        check_number_text(value);
        std::memcpy(&value, data + size - sizeof value, sizeof value);
        check_number_text(value);
    }

    // The UTF-8 cleaning of texts from outside (requests, mail headers).
    const std::string dropped = utf8::drop_invalid(text);
    const std::string replaced = utf8::replace_invalid(text);
    check(utf8::is_valid(dropped) && utf8::is_valid(replaced), "cleaned text is not UTF-8");
    if (utf8::is_valid(text))
        check(dropped == text && replaced == text, "cleaning changed valid UTF-8");
    else
        check(dropped.size() < text.size() && replaced.size() > dropped.size(), "cleaning kept an invalid byte");

    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        return 0;

    check_round_trip(value, to_file_json(value), "file");
    const std::string reply = to_reply_line(value);
    check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1,
          "a reply is not exactly one line");
    check_round_trip(value, reply, "reply");
    check(to_line_json(value) + "\n" == reply, "a reply is not its one-line form and a line feed");
    return 0;
}
