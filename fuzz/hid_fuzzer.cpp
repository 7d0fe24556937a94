// HID feature-report decoding: the variable table (JSON text up to the first NUL
// byte) is grouped into reports, and the bytes after it are the answers the
// device gave to each readable report in turn.
//
// Input: <variable table JSON> NUL (<length byte> <answer bytes>)*

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "drivers/hid_report.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

void check_grouping(const Json& table, const std::vector<HidReport>& reports)
{
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& report = reports[i];
        check(!report.variables.empty(), "an empty report");
        for (std::size_t j = i + 1; j < reports.size(); ++j)
            check(reports[j].key != report.key, "two reports share one report key");
        for (const auto& variable : report.variables) {
            ++seen[variable.id];
            const auto rpt = variable.entry.find("rptId");
            check((rpt == variable.entry.end() ? Json() : *rpt) == report.key, "a variable sits in another's report");
        }
        if (report.number) {
            check(report.key.is_number_integer() && report.key.get<std::int64_t>() == *report.number,
                  "a report number differs from its key");
        }
        if (report.readable())
            check(report.length >= 1 && report.length <= 65536, "a readable report of impossible length");
    }
    for (const auto& [id, entry] : table.items())
        check(seen[id] == (entry.is_object() ? 1 : 0), "variable " + id + " is not grouped exactly once");
}

// A field cut from the 16-bit word, without scale factor or map, lies within
// what its type can hold.
void check_plain_value(const Json& entry, const Json& value, const std::string& id)
{
    if (entry.contains("coff") || entry.contains("map"))
        return;
    check(value.is_number_integer(), "plain variable " + id + " is not a whole number");
    const auto n = value.get<std::int64_t>();
    const bool signed_type = entry.value("type", Json("uint16_b")) == "int16_b";
    check(signed_type ? n >= -32768 && n <= 32767 : n >= 0 && n <= 65535,
          "plain variable " + id + " out of its type's range: " + std::to_string(n));
}

void check_decoding(const HidReport& report, std::span<const std::uint8_t> answer)
{
    const HidReportValues result = decode_hid_report(report, answer);
    if (answer.empty() || !report.number || answer[0] != *report.number) {
        check(result.values.empty() && !result.decoded, "an answer of another report was decoded");
        return;
    }
    check(result.decoded || result.values.empty(), "values without a decoded variable");
    std::size_t next = 0;
    for (const auto& [id, value] : result.values) {
        while (next < report.variables.size() && report.variables[next].id != id)
            ++next;
        check(next < report.variables.size(), "decoded " + id + " out of the report's order");
        check(value.is_number(), "variable " + id + " decoded to no number");
        check_plain_value(report.variables[next].entry, value, id);
        ++next;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto split = fuzz::split_at_nul(data, size);
    const Json table = Json::parse(split.text, nullptr, false);
    if (table.is_discarded())
        return 0;
    FuzzedDataProvider input(split.rest.data(), split.rest.size());

    const auto reports = group_hid_reports(table);
    check_grouping(table.is_object() ? table : Json::object(), reports);
    for (const auto& report : reports) {
        if (input.remaining_bytes() == 0)
            break;
        // Each answer lives in a buffer of its own size, so a read past it is seen.
        const auto answer = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>());
        std::vector<std::uint8_t> exact(answer);
        if (report.number && !exact.empty() && input.ConsumeBool())
            exact[0] = *report.number; // most answers are for the report asked
        check_decoding(report, exact);
    }
    return 0;
}
