/*
 * Builds the feature-report layout of a HID variable table and decodes fetched reports.
 * group_hid_reports gathers the variables into reports, each with its number and request length.
 * decode_hid_report then cuts each variable's bit field from the 16-bit word of one answer,
 * applies the sign, "coff" and "map", and collects the values. The helpers accept only JSON whole
 * numbers, so floats, booleans and strings never serve as report numbers, byte counts or bit
 * positions.
 */
#include "drivers/hid_report.h"

#include <algorithm>
#include <limits>

#include "utils/value_conversion.h"

namespace tessivar {
namespace {

// A larger "bytes" makes the whole report unreadable.
constexpr std::int64_t kMaxReportBytes = 65535;

// A JSON whole number (not a float, not a boolean) that fits 64 signed bits.
std::optional<std::int64_t> whole_number(const Json& value)
{
    // Unsigned values above the signed 64-bit maximum are refused rather than wrapped to
    // negatives.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// For example, 3 yields 3, while 256, -1, 2.5 or "3" yield none.
std::optional<std::uint8_t> report_number_of(const Json& key)
{
    const auto number = whole_number(key);
    if (!number || *number < 0 || *number > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(*number);
}

// Largest "bytes" (default 1) plus one; 0 when any "bytes" is unusable.
std::size_t request_length(const std::vector<HidVariable>& variables)
{
    std::int64_t largest = 0;
    for (const auto& variable : variables) {
        const auto it = variable.entry.find("bytes");
        std::int64_t bytes = 1;
        if (it != variable.entry.end()) {
            const auto number = whole_number(*it);
            // One unusable "bytes" voids the whole report, because a length of 0 makes readable()
            // false. Example: "bytes" 2 and 4 give 4 + 1 = 5, and variables with no "bytes" give
            // 2.
            if (!number || *number < 0 || *number > kMaxReportBytes)
                return 0;
            bytes = *number;
        }
        largest = std::max(largest, bytes);
    }
    return static_cast<std::size_t>(largest) + 1;
}

// The bit field sbit..ebit of the word: (word >> sbit) & (0xFFFF >> (15 - ebit + sbit)).
// A last bit below the first cuts an empty field (0). None for a range that
// cannot be cut: a negative first bit, or more than 16 bits.
std::optional<std::int64_t> cut_field(std::uint16_t word, std::int64_t sbit, std::int64_t ebit)
{
    // Example: word 0x1234 with sbit 4 and ebit 7 gives width 4, mask 0xF, and (0x1234 >> 4) & 0xF
    // = 3.
    if (sbit < 0)
        return std::nullopt;
    if (ebit < sbit)
        return 0;
    if (ebit - sbit > 15)
        return std::nullopt;
    // A field that starts past bit 15 holds none of the word's bits. Excluding it here also keeps
    // the shift below 16.
    if (sbit >= 16)
        return 0;
    const int width = static_cast<int>(ebit - sbit) + 1;
    const std::uint32_t mask = (1u << width) - 1u;
    return static_cast<std::int64_t>((static_cast<std::uint32_t>(word) >> sbit) & mask);
}

} // namespace

std::vector<HidReport> group_hid_reports(const Json& protocol)
{
    std::vector<HidReport> reports;
    if (!protocol.is_object())
        return reports;
    for (const auto& [id, entry] : protocol.items()) {
        if (!entry.is_object())
            continue;
        const auto rpt = entry.find("rptId");
        // A missing "rptId" becomes null, so all variables without one share a single report that
        // has no number.
        const Json key = rpt == entry.end() ? Json() : *rpt;
        // The linear search keeps reports in first-named order; a variable whose key is already
        // present joins that report.
        auto report = std::find_if(reports.begin(), reports.end(), [&](const HidReport& r) { return r.key == key; });
        if (report == reports.end()) {
            // The length stays 0 until every variable is grouped, and is then set by the loop
            // below.
            reports.push_back(HidReport{key, report_number_of(key), 0, {}});
            report = std::prev(reports.end());
        }
        report->variables.push_back(HidVariable{id, entry});
    }
    for (auto& report : reports)
        report.length = request_length(report.variables);
    return reports;
}

HidReportValues decode_hid_report(const HidReport& report, std::span<const std::uint8_t> answer)
{
    HidReportValues result;
    // The first byte must echo the report number. Otherwise, or for an empty answer, nothing is
    // decoded and decoded stays false.
    if (!report.number || answer.empty() || answer[0] != *report.number)
        return result;

    for (const auto& [id, entry] : report.variables) {
        const auto sbit_it = entry.find("sbit");
        const auto ebit_it = entry.find("ebit");
        if (sbit_it == entry.end() || ebit_it == entry.end())
            break;
        const auto sbit = whole_number(*sbit_it);
        const auto ebit = whole_number(*ebit_it);
        if (!sbit || !ebit || answer.size() < 3)
            break;

        std::string type = "uint16_b";
        if (const auto type_it = entry.find("type"); type_it != entry.end())
            type = type_it->is_string() ? type_it->get<std::string>() : std::string();
        if (type != "uint16_b" && type != "int16_b")
            continue;

        // Example: answer {5, 0x34, 0x12} gives word 0x1234. Every variable reads this same word;
        // "bytes" only sizes the request.
        const auto word = static_cast<std::uint16_t>(answer[2] * 256 + answer[1]);
        const auto cut = cut_field(word, *sbit, *ebit);
        if (!cut)
            break;
        std::int64_t field = *cut;
        // Example: a full 16-bit field of 0xFFFE becomes 65534 - 65536 = -2. A field narrower than
        // 16 bits never exceeds 32767, so it stays positive.
        if (type == "int16_b" && field > 32767)
            field -= 65536;

        const auto coff_it = entry.find("coff");
        // A boolean or non-numeric "coff" abandons the report; a missing one means a factor of
        // 1.0.
        if (coff_it != entry.end() && !(coff_it->is_number() && !coff_it->is_boolean()))
            break;
        const double coff = coff_it == entry.end() ? 1.0 : coff_it->get<double>();
        double value = static_cast<double>(field) * coff;
        // decoded is set before "map" is checked, so a report abandoned for a bad map still counts
        // as decoded, although that variable stores no value.
        result.decoded = true;

        const auto map_it = entry.find("map");
        // A "map" that json_truthy finds false means no mapping. A truthy value that is not a
        // string abandons the report.
        if (map_it != entry.end() && json_truthy(*map_it)) {
            if (!map_it->is_string())
                break;
            value = proto_map_analyze(map_it->get_ref<const std::string&>(), value);
        }
        result.values.emplace_back(id, get_real_value(value, coff));
    }
    return result;
}

std::vector<std::uint8_t> hid_command_report(std::uint8_t report_number)
{
    return {report_number, 0x42, 0x42};
}

} // namespace tessivar
