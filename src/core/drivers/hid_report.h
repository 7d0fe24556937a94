#pragma once

// The HID feature-report layout of a variable table, and the decoding of one
// fetched report into values. Pure functions without the USB library, so the
// decoding can be tested and fuzzed on plain bytes.
//
// A report carries one 16-bit word, low byte first, right after its report
// number; every variable of the report cuts its own bit range out of that word.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

// One variable of a report: its identifier and its entry of the variable table.
struct HidVariable {
    std::string id;
    Json entry;
};

// The variables that one feature report carries, in the order the table first
// names them.
struct HidReport {
    // "rptId" as the table writes it (null when a variable has none); variables
    // with equal keys share the report.
    Json key;
    // The report number to fetch: none when "rptId" is missing or is not a whole
    // number 0 to 255, and such a report is never read.
    std::optional<std::uint8_t> number;
    // Bytes to request: the largest "bytes" (default 1) of the variables plus one
    // for the report number. 0 when a "bytes" is unusable (not a whole number
    // 0 to 65535): the report is then never read.
    std::size_t length = 0;
    std::vector<HidVariable> variables;

    bool readable() const { return number.has_value() && length > 0; }
};

// Groups the variables of a table by report, reports in first-named order.
// Members that are not objects are settings, not variables, and are skipped.
// Never throws on the table's contents.
std::vector<HidReport> group_hid_reports(const Json& protocol);

// What one fetched report yields.
struct HidReportValues {
    // Decoded values, in the report's variable order, ready to store.
    std::vector<std::pair<std::string, Json>> values;
    // True once any variable was decoded; the poll then counts as a success.
    bool decoded = false;
};

// Decodes one answer of a feature report (the bytes read, report number first).
// An answer for another report number yields nothing. A fault in the answer or
// in a variable (fewer than three bytes, a missing or unusable "sbit"/"ebit",
// "coff" or "map") abandons the rest of the report; the values decoded before
// it are kept. Variables of a type other than "uint16_b"/"int16_b" are skipped.
HidReportValues decode_hid_report(const HidReport& report, std::span<const std::uint8_t> answer);

// The feature report that a write to a report's variable sends: the report
// number followed by two 0x42 bytes. The written value takes no part.
std::vector<std::uint8_t> hid_command_report(std::uint8_t report_number);

} // namespace tessivar
