// The texts we write must be byte-for-byte what Python writes for the same data:
// users' files and peers' parsers were made against that.

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/python_runner.h"
#include "support/test_env.h"
#include "utils/json_util.h"
#include "utils/number_text.h"

using namespace tessivar;

namespace {

Json sample_document()
{
    Json doc = Json::object();
    doc["name"] = "机房 UPS \"A\"\n";
    doc["voltage"] = 230.0;
    doc["tiny"] = 1e-05;
    doc["huge"] = 1.5e16;
    doc["count"] = 229;
    doc["negative"] = -0.5;
    doc["flags"] = Json::array({true, false, nullptr});
    doc["nested"] = Json::array({Json::array({1, 2.5, Json::array()}), Json::object(), Json::object({{"k", "v"}})});
    doc["control"] = std::string("tab\there\x01");
    doc["zulu_order_kept"] = "last";
    doc["alpha"] = "after zulu";
    return doc;
}

} // namespace

TEST(JsonText, FileFormMatchesPythonIndentFour)
{
    const Json doc = sample_document();
    const std::string ours = to_file_json(doc);
    // Python reads our text back and writes it again: same object, same bytes.
    const std::string python = test::run_python(
        "import json, sys\n"
        "data = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "sys.stdout.write(json.dumps(data, indent=4, ensure_ascii=False))\n",
        ours);
    EXPECT_EQ(ours, python);
}

TEST(JsonText, ReplyLineIsOneLineWithPythonSeparators)
{
    const Json doc = sample_document();
    const std::string line = to_reply_line(doc);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const std::string python = test::run_python(
        "import json, sys\n"
        "data = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "sys.stdout.write(json.dumps(data, ensure_ascii=False) + '\\n')\n",
        line);
    EXPECT_EQ(line, python);
}

TEST(NumberText, KnownFloatsAsPythonReprWritesThem)
{
    const std::pair<double, const char*> cases[] = {
        {230.0, "230.0"},     {49.98, "49.98"},     {1e-05, "1e-05"},   {0.0001, "0.0001"},
        {1.5e16, "1.5e+16"},  {1e16, "1e+16"},      {9999999999999998.0, "9999999999999998.0"},
        {0.1 + 0.2, "0.30000000000000004"},        {-0.0, "-0.0"},     {0.0, "0.0"},
        {123456.789, "123456.789"}, {-2.5e-07, "-2.5e-07"}, {1e22, "1e+22"}, {6553.5, "6553.5"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(format_float(value), text) << text;
}

TEST(NumberText, RandomFloatsMatchPythonRepr)
{
    std::mt19937_64 random(42);
    std::vector<double> values;
    std::string hex_lines;
    for (int i = 0; i < 3000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
        const int exponent = std::uniform_int_distribution<int>(-30, 30)(random);
        const double value = (i % 3 == 0) ? std::round(mantissa * 1000) / 100 : mantissa * std::pow(10.0, exponent);
        values.push_back(value);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%a\n", value);
        hex_lines += buffer;
    }
    const std::string python = test::run_python(
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    print(repr(float.fromhex(line.strip())))\n",
        hex_lines);
    std::istringstream expected(python);
    std::string line;
    for (double value : values) {
        ASSERT_TRUE(std::getline(expected, line));
        ASSERT_EQ(format_float(value), line);
    }
}

TEST(JsonText, AtomicWriteLeavesNoTemporaryAndIsOwnerOnly)
{
    test::TempDir dir;
    const auto path = dir / "settings.json";
    write_json_file(path, Json::object({{"a", 1}}));
    write_json_file(path, Json::object({{"a", 2}}));
    EXPECT_EQ(read_json_file(path)["a"], 2);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u);
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST(JsonText, TemporariesOfKilledWritersAreCleanedUp)
{
    test::TempDir dir;
    const auto path = dir / "devices_list.json";
    // pid 2147483646 cannot be running; our own pid's temporaries stay alone.
    test::write_text(dir / "devices_list.json.tmp.2147483646.0", "[{\"half");
    const auto own = dir / ("devices_list.json.tmp." + std::to_string(::getpid()) + ".99");
    test::write_text(own, "mine");
    test::write_text(dir / "other.json.tmp.2147483646.0", "not ours");
    write_json_file(path, Json::array());
    EXPECT_FALSE(std::filesystem::exists(dir / "devices_list.json.tmp.2147483646.0"));
    EXPECT_TRUE(std::filesystem::exists(own));
    EXPECT_TRUE(std::filesystem::exists(dir / "other.json.tmp.2147483646.0"));
}

TEST(JsonText, FailedWriteKeepsTheOldFile)
{
    test::TempDir dir;
    const auto path = dir / "settings.json";
    write_json_file(path, Json::object({{"a", 1}}));
    // The target's folder is replaced by a file: the temporary cannot be made.
    const auto blocked = dir / "blocked" / "settings.json";
    test::write_text(dir / "blocked", "not a folder");
    EXPECT_THROW(write_json_file(blocked, Json::object()), std::system_error);
    EXPECT_EQ(read_json_file(path)["a"], 1);
}

TEST(JsonText, Truthiness)
{
    for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(json_truthy(falsy)) << falsy.dump();
    for (const Json& truthy : {Json(true), Json(1), Json(-1), Json(0.5), Json("0"), Json::array({0})})
        EXPECT_TRUE(json_truthy(truthy)) << truthy.dump();
}

TEST(JsonText, KeyTextIsWhatPythonsStrShows)
{
    const std::pair<Json, const char*> cases[] = {
        {Json("1004"), "1004"},
        {Json(1004), "1004"},
        {Json(-3), "-3"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(230.0), "230.0"},
        {Json(1e-05), "1e-05"},
        {Json(true), "True"},
        {Json(nullptr), "None"},
        {Json::array({1, "a"}), "[1, \"a\"]"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(key_text(value), text) << value.dump();
}
