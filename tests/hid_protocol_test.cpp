// The shipped HID protocol file: its shape, and its decoding end to end from a
// recorded set of feature reports, through the driver and the device manager.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/device_data.h"
#include "device_manager.h"
#include "drivers/hid_driver.h"
#include "fakes/fake_hidapi.h"
#include "support/test_env.h"

namespace tessivar {
namespace {

using test::FakeHid;
using test::FakeHidUnit;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kModel = "HID-UPS-1K";

Json shipped_model()
{
    const Json file = read_json_file(test::source_config_dir() / "protocol_hid.json");
    for (const auto& entry : file.at("proto_list")) {
        if (entry.is_object() && entry.value("name", "") == kModel)
            return entry;
    }
    ADD_FAILURE() << kModel << " is not in the shipped protocol file";
    return Json::object();
}

bool is_alarm_id(const std::string& id)
{
    return !id.empty() && id.size() <= 4 && id.find_first_not_of("0123456789") == std::string::npos;
}

// A unit of the model on battery: mains failed, battery low and exhausted, a
// bypass fault, a cold battery.
FakeHidUnit recorded_unit()
{
    FakeHidUnit unit;
    unit.vendor_id = 0x1209;
    unit.product_id = 0x0001;
    unit.serial_number = L"TSV-0001";
    unit.reports = {
        {0x01, {0x01, 0x03, 0x80}}, // alarms: bits 0, 1, 15
        {0x02, {0x02, 0x0D, 0x01}}, // source 1, battery status 3, bit 8
        {0x10, {0x10, 0x64, 0x00}}, // 100
        {0x11, {0x11, 0x00, 0x00}}, // 0
        {0x12, {0x12, 0x0C, 0x00}}, // 12
        {0x20, {0x20, 0xFC, 0x08}}, // 2300
        {0x21, {0x21, 0xF4, 0x01}}, // 500
        {0x22, {0x22, 0x1B, 0x00}}, // 27
        {0x23, {0x23, 0x26, 0x00}}, // 38
        {0x24, {0x24, 0x3E, 0x00}}, // 62
        {0x30, {0x30, 0x21, 0x02}}, // 545
        {0x31, {0x31, 0xDD, 0xFF}}, // -35
        {0x32, {0x32, 0x57, 0x00}}, // 87
        {0x33, {0x33, 0xCC, 0xFF}}, // -52
        {0x34, {0x34, 0x2A, 0x00}}, // 42
    };
    return unit;
}

// What the recording decodes to; floats and whole numbers as the scale implies.
const std::map<std::string, Json>& recorded_values()
{
    static const std::map<std::string, Json> values = {
        {"input.voltage", 10.0},          {"input.frequency", 0.0},       {"input.current", 1.2},
        {"output.voltage", 230.0},        {"output.frequency", 50.0},     {"output.current", 2.7},
        {"output.load_percentage", 38},   {"output.kva_phase", 0.62},     {"battery.voltage", 54.5},
        {"battery.current", -3.5},        {"battery.capacity", 87},       {"battery.temperature", -5.2},
        {"battery.remaining_time", 42},   {"supply.source", 1},           {"battery.status", 3},
        {"1001", 0}, {"1002", 0}, {"1003", 1}, {"1004", 1}, {"1005", 0}, {"1006", 0},
        {"1007", 0}, {"1008", 0}, {"1009", 1}, {"1010", 0}, {"1011", 0}, {"1012", 0},
        {"1013", 0}, {"1014", 0}, {"1015", 0}, {"1016", 0}, {"1017", 1},
    };
    return values;
}

void expect_recorded_values(const std::function<std::optional<Json>(const std::string&)>& get)
{
    for (const auto& [id, expected] : recorded_values()) {
        SCOPED_TRACE(id);
        const auto value = get(id);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, expected);
        EXPECT_EQ(value->is_number_integer(), expected.is_number_integer()) << value->dump();
    }
}

TEST(HidShippedProtocol, EveryVariableFitsOneWordOfItsReport)
{
    const Json model = shipped_model();
    EXPECT_EQ(model.value("input_output", ""), "1-1");
    const Json& table = model.at("config");

    std::map<int, std::uint32_t> used_bits; // by report number
    for (const auto& [id, entry] : table.items()) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(entry.is_object());
        EXPECT_TRUE(entry.contains("strNameKey"));
        const int report = entry.at("rptId").get<int>();
        EXPECT_GE(report, 1);
        EXPECT_LE(report, 255);
        EXPECT_EQ(entry.at("bytes"), 2); // one whole word, or nothing is ever read
        const int sbit = entry.at("sbit").get<int>();
        const int ebit = entry.at("ebit").get<int>();
        ASSERT_LE(0, sbit);
        ASSERT_LE(sbit, ebit);
        ASSERT_LE(ebit, 15);
        const std::string type = entry.value("type", "uint16_b");
        EXPECT_TRUE(type == "uint16_b" || type == "int16_b") << type;

        const std::uint32_t bits = ((1u << (ebit - sbit + 1)) - 1u) << sbit;
        EXPECT_EQ(used_bits[report] & bits, 0u) << "overlaps another variable of report " << report;
        used_bits[report] |= bits;

        if (is_alarm_id(id)) {
            ASSERT_TRUE(entry.contains("alevel"));
            EXPECT_EQ(sbit, ebit); // an alarm is one state bit
            EXPECT_GE(entry.at("alevel").get<int>(), 0);
            EXPECT_LE(entry.at("alevel").get<int>(), 4);
        }
    }
    // The shutdown rules read these two.
    EXPECT_EQ(table.at("1004").at("alevel"), 4);
    EXPECT_EQ(table.at("1009").at("alevel"), 4);
    EXPECT_EQ(table.at("1004").at("strNameKey"), "strAlmMainsFailure");
    EXPECT_EQ(table.at("1009").at("strNameKey"), "strAlmBatteryVoltageLow");
    // Every variable is covered by the recording below.
    EXPECT_EQ(table.size(), recorded_values().size());
}

TEST(HidShippedProtocol, RecordedReportsDecodeThroughTheDriver)
{
    FakeHid::reset();
    FakeHid::add(recorded_unit());
    DeviceData data;
    HIDDriver driver({{"vendor_id", 4617}, {"product_id", 1}}, shipped_model().at("config"), data);
    ASSERT_TRUE(driver.connect());
    ASSERT_TRUE(driver.sync_data());

    expect_recorded_values([&](const std::string& id) { return data.get(id); });
    // One fetch per report, each for one word.
    const auto fetches = FakeHid::fetches();
    EXPECT_EQ(fetches.size(), recorded_unit().reports.size());
    std::set<int> numbers;
    for (const auto& fetch : fetches) {
        EXPECT_EQ(fetch.length, 3u);
        numbers.insert(fetch.report_number);
    }
    EXPECT_EQ(numbers.size(), fetches.size());
}

TEST(HidShippedProtocol, DeviceManagerPollsAndWritesAConfiguredUps)
{
    FakeHid::reset();
    const int unit = FakeHid::add(recorded_unit());
    test::TempDir dir("hid-manager");
    const auto list = dir / "devices_list.json";
    test::write_text(list, R"([
    {
        "device_id": "0",
        "driver_type": "hid",
        "protocol": "HID-UPS-1K",
        "name": "Rack UPS",
        "config": {"vendor_id": 4617, "product_id": 1, "serial_number": "TSV-0001"}
    }
])");
    DeviceManager manager(list, DeviceManager::Options{{}, test::source_config_dir()});
    ASSERT_EQ(manager.get_device_ids(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(manager.get_device("0")->value("input_output", ""), "1-1"); // filled in from the model
    manager.start();

    ASSERT_TRUE(test::eventually([&] { return manager.get_is_online("0"); }, std::chrono::seconds(10)));
    expect_recorded_values([&](const std::string& id) { return manager.get_data("0", id); });
    EXPECT_EQ(manager.get_vid_config("0", "1004", "strNameKey"), Json("strAlmMainsFailure"));

    // A write goes out as the command report to the variable's report number.
    EXPECT_TRUE(manager.set_data("0", "1004", 0));
    EXPECT_TRUE(test::eventually([&] { return !FakeHid::sent(unit).empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(FakeHid::sent(unit), (std::vector<Bytes>{{0x01, 0x42, 0x42}}));

    manager.stop();
    EXPECT_EQ(FakeHid::open_handles(), 0);
}

} // namespace
} // namespace tessivar
