// Grouping of a variable table into feature reports, and the decoding of one
// fetched report, on plain bytes.

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/hid_report.h"

namespace tessivar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::pair<std::string, Json>>;

HidReport single_report(const Json& table)
{
    const auto reports = group_hid_reports(table);
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? HidReport{} : reports.front();
}

TEST(HidReportGrouping, GroupsByReportNumberInFirstNamedOrder)
{
    const Json table = Json::parse(R"({
        "a": {"rptId": 7, "sbit": 0, "ebit": 0},
        "max_regs": 125,
        "b": {"rptId": 3, "sbit": 0, "ebit": 15, "bytes": 2},
        "c": {"rptId": 7, "sbit": 1, "ebit": 1, "bytes": 4},
        "d": {"sbit": 0, "ebit": 15},
        "e": {"rptId": "3", "sbit": 0, "ebit": 15},
        "f": {"rptId": 300, "sbit": 0, "ebit": 15},
        "g": {"rptId": 9, "bytes": "2"}
    })");
    const auto reports = group_hid_reports(table);

    struct Expected {
        Json key;
        std::optional<int> number;
        std::size_t length;
        std::vector<std::string> ids;
    };
    const std::vector<Expected> expected = {
        {7, 7, 5, {"a", "c"}},     // largest "bytes" 4, plus the report number
        {3, 3, 3, {"b"}},
        {nullptr, std::nullopt, 2, {"d"}}, // no "rptId": never read
        {"3", std::nullopt, 2, {"e"}},     // a number as text is another report, not readable
        {300, std::nullopt, 2, {"f"}},     // beyond one byte
        {9, 9, 0, {"g"}},                  // "bytes" that is not a number: never read
    };
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(reports[i].key, expected[i].key);
        EXPECT_EQ(reports[i].number.has_value(), expected[i].number.has_value());
        if (reports[i].number && expected[i].number) {
            EXPECT_EQ(*reports[i].number, *expected[i].number);
        }
        EXPECT_EQ(reports[i].length, expected[i].length);
        std::vector<std::string> ids;
        for (const auto& variable : reports[i].variables)
            ids.push_back(variable.id);
        EXPECT_EQ(ids, expected[i].ids);
    }
    EXPECT_FALSE(reports[2].readable());
    EXPECT_FALSE(reports[5].readable());
}

// One variable over one answer: how the word is cut, signed, scaled and mapped.
struct FieldCase {
    const char* description;
    const char* entry; // the variable entry, "rptId" 5 is added
    Bytes answer;
    std::optional<Json> expected; // none: nothing decoded
};

void PrintTo(const FieldCase& c, std::ostream* out)
{
    *out << c.description;
}

// "int16 all ones is -1" -> "Int16AllOnesIs1"
std::string case_name(const testing::TestParamInfo<FieldCase>& info)
{
    std::string name;
    bool word_start = true;
    for (const char* p = info.param.description; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        word_start = false;
    }
    return name;
}

class HidFieldDecoding : public testing::TestWithParam<FieldCase> {};

TEST_P(HidFieldDecoding, DecodesTheField)
{
    const FieldCase& c = GetParam();
    Json entry = Json::parse(c.entry);
    entry["rptId"] = 5;
    const auto result = decode_hid_report(single_report(Json{{"v", entry}}), c.answer);
    if (!c.expected) {
        EXPECT_TRUE(result.values.empty());
        EXPECT_FALSE(result.decoded);
        return;
    }
    ASSERT_EQ(result.values.size(), 1u);
    EXPECT_TRUE(result.decoded);
    const Json& value = result.values.front().second;
    EXPECT_EQ(value, *c.expected);
    // 229 and 229.0 are different values for everything downstream.
    EXPECT_EQ(value.is_number_integer(), c.expected->is_number_integer()) << value.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HidFieldDecoding,
    testing::Values(
        FieldCase{"int16 all ones is -1", R"({"type": "int16_b", "sbit": 0, "ebit": 15, "bytes": 2})",
                  {5, 0xFF, 0xFF}, Json(-1)},
        FieldCase{"uint16 all ones scaled by 0.1", R"({"sbit": 0, "ebit": 15, "bytes": 2, "coff": 0.1})",
                  {5, 0xFF, 0xFF}, Json(6553.5)},
        FieldCase{"first data byte is the low byte", R"({"sbit": 0, "ebit": 15, "bytes": 2})",
                  {5, 0x34, 0x12}, Json(0x1234)},
        FieldCase{"int16 over a part of the word is not sign-extended", R"({"type": "int16_b", "sbit": 8, "ebit": 15})",
                  {5, 0x00, 0xFF}, Json(255)},
        FieldCase{"negative int16 scaled keeps one decimal", R"({"type": "int16_b", "sbit": 0, "ebit": 15, "coff": 0.1})",
                  {5, 0x85, 0xFF}, Json(-12.3)},
        FieldCase{"two decimals for coff 0.01", R"({"sbit": 0, "ebit": 15, "coff": 0.01})",
                  {5, 0xA0, 0x5B}, Json(234.56)},
        FieldCase{"mapped value", R"({"sbit": 2, "ebit": 3, "map": "0:0;1:1;2:1;3:2"})",
                  {5, 0x08, 0x00}, Json(1)},
        FieldCase{"no rule matches gives 0", R"({"sbit": 0, "ebit": 1, "map": "0:5"})",
                  {5, 0x03, 0x00}, Json(0)},
        FieldCase{"empty map is no map", R"({"sbit": 0, "ebit": 1, "map": ""})",
                  {5, 0x03, 0x00}, Json(3)},
        FieldCase{"bits beyond the word are zero", R"({"sbit": 16, "ebit": 31})",
                  {5, 0xFF, 0xFF}, Json(0)},
        FieldCase{"extra answer bytes are ignored", R"({"sbit": 0, "ebit": 15, "bytes": 4})",
                  {5, 0x01, 0x00, 0xFF, 0xFF}, Json(1)},
        FieldCase{"last bit below the first cuts an empty field", R"({"sbit": 4, "ebit": 2})",
                  {5, 0xFF, 0xFF}, Json(0)},
        FieldCase{"range wider than the word", R"({"sbit": 0, "ebit": 16})", {5, 0xFF, 0xFF}, std::nullopt},
        FieldCase{"negative first bit", R"({"sbit": -1, "ebit": 3})", {5, 0xFF, 0xFF}, std::nullopt},
        FieldCase{"huge last bit", R"({"sbit": 3, "ebit": 9223372036854775807})", {5, 0xFF, 0xFF}, std::nullopt},
        FieldCase{"huge bits far beyond the word", R"({"sbit": 9223372036854775800, "ebit": 9223372036854775807})",
                  {5, 0xFF, 0xFF}, Json(0)},
        FieldCase{"bit number beyond 64 bits", R"({"sbit": 0, "ebit": 18446744073709551615})", {5, 0xFF, 0xFF},
                  std::nullopt},
        FieldCase{"bit numbers as text", R"({"sbit": "0", "ebit": "15"})", {5, 0xFF, 0xFF}, std::nullopt},
        FieldCase{"coff as text", R"({"sbit": 0, "ebit": 15, "coff": "0.1"})", {5, 0x01, 0x00}, std::nullopt},
        FieldCase{"no bit range", R"({"bytes": 2})", {5, 0x01, 0x00}, std::nullopt},
        FieldCase{"Modbus-only type", R"({"type": "float_b", "sbit": 0, "ebit": 15})", {5, 0x01, 0x00}, std::nullopt},
        FieldCase{"answer for another report", R"({"sbit": 0, "ebit": 15})", {6, 0x01, 0x00}, std::nullopt},
        FieldCase{"answer without a whole word", R"({"sbit": 0, "ebit": 7})", {5, 0x01}, std::nullopt},
        FieldCase{"empty answer", R"({"sbit": 0, "ebit": 7})", {}, std::nullopt}),
    case_name);

TEST(HidReportDecoding, ThreeVariablesReadOneWord)
{
    const Json table = Json::parse(R"({
        "low": {"rptId": 5, "sbit": 0, "ebit": 0, "bytes": 2},
        "next": {"rptId": 5, "sbit": 1, "ebit": 1, "bytes": 2},
        "high": {"rptId": 5, "sbit": 8, "ebit": 15, "bytes": 2}
    })");
    const auto result = decode_hid_report(single_report(table), Bytes{5, 0x03, 0x12});
    EXPECT_TRUE(result.decoded);
    EXPECT_EQ(result.values, (Values{{"low", 1}, {"next", 1}, {"high", 18}}));
}

TEST(HidReportDecoding, FaultyVariableAbandonsTheRestButKeepsEarlierValues)
{
    const Json table = Json::parse(R"({
        "first": {"rptId": 5, "sbit": 0, "ebit": 3},
        "odd": {"rptId": 5, "type": "uint32_b", "sbit": 0, "ebit": 15},
        "second": {"rptId": 5, "sbit": 4, "ebit": 7},
        "broken": {"rptId": 5, "sbit": 8},
        "never": {"rptId": 5, "sbit": 12, "ebit": 15}
    })");
    const auto result = decode_hid_report(single_report(table), Bytes{5, 0x21, 0x43});
    // A variable of a foreign type is only skipped; one without its last bit
    // ends the report.
    EXPECT_EQ(result.values, (Values{{"first", 1}, {"second", 2}}));
    EXPECT_TRUE(result.decoded);
}

TEST(HidReportDecoding, UnreadableReportsYieldNothing)
{
    const Json no_number = Json::parse(R"({"v": {"sbit": 0, "ebit": 15}})");
    const auto result = decode_hid_report(single_report(no_number), Bytes{0, 0x01, 0x00});
    EXPECT_TRUE(result.values.empty());
    EXPECT_FALSE(result.decoded);
}

TEST(HidReportDecoding, CommandReportIsNumberAndTwoMarkers)
{
    EXPECT_EQ(hid_command_report(30), (Bytes{30, 66, 66}));
    EXPECT_EQ(hid_command_report(0), (Bytes{0, 0x42, 0x42}));
}

} // namespace
} // namespace tessivar
