// HIDDriver against the fake hidapi: opening, polling feature reports, writes,
// failures, and the device schedule around an unplugged UPS.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/device_data.h"
#include "device_manager.h"
#include "drivers/driver.h"
#include "drivers/hid_driver.h"
#include "fakes/fake_hidapi.h"

namespace tessivar {
namespace {

using test::FakeHid;
using test::FakeHidUnit;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kProduct = 0x0001;

Json usb_config(std::optional<Json> serial = std::nullopt)
{
    Json config = {{"vendor_id", kVendor}, {"product_id", kProduct}};
    if (serial)
        config["serial_number"] = *serial;
    return config;
}

FakeHidUnit unit_with(std::map<int, Bytes> reports, std::wstring serial = L"")
{
    FakeHidUnit unit;
    unit.vendor_id = kVendor;
    unit.product_id = kProduct;
    unit.serial_number = std::move(serial);
    unit.reports = std::move(reports);
    return unit;
}

// One 16-bit variable per report, numbers 1 to 4.
const Json kFourReports = Json::parse(R"({
    "r1": {"rptId": 1, "bytes": 2, "sbit": 0, "ebit": 15},
    "r2": {"rptId": 2, "bytes": 2, "sbit": 0, "ebit": 15},
    "r3": {"rptId": 3, "bytes": 2, "sbit": 0, "ebit": 15},
    "r4": {"rptId": 4, "bytes": 2, "sbit": 0, "ebit": 15}
})");

class HidDriverTest : public testing::Test {
protected:
    void SetUp() override { FakeHid::reset(); }

    std::unique_ptr<HIDDriver> make_driver(const Json& protocol, const Json& config = usb_config())
    {
        return std::make_unique<HIDDriver>(config, protocol, data_);
    }

    std::vector<int> fetched_numbers() const
    {
        std::vector<int> numbers;
        for (const auto& fetch : FakeHid::fetches())
            numbers.push_back(fetch.report_number);
        return numbers;
    }

    DeviceData data_;
};

TEST_F(HidDriverTest, FactoryCreatesTheHidDriver)
{
    auto driver = Driver::create_driver("HID", usb_config(), kFourReports, data_);
    EXPECT_NE(dynamic_cast<HIDDriver*>(driver.get()), nullptr);
}

TEST_F(HidDriverTest, ThreeVariablesOfOneReportAreFetchedOnce)
{
    const Json protocol = Json::parse(R"({
        "low": {"rptId": 9, "bytes": 2, "sbit": 0, "ebit": 0},
        "next": {"rptId": 9, "bytes": 2, "sbit": 1, "ebit": 1},
        "high": {"rptId": 9, "bytes": 2, "sbit": 8, "ebit": 15}
    })");
    const int unit = FakeHid::add(unit_with({{9, {9, 0x03, 0x12}}}));
    auto driver = make_driver(protocol);
    ASSERT_TRUE(driver->connect());
    EXPECT_TRUE(FakeHid::nonblocking(unit));

    EXPECT_TRUE(driver->sync_data());

    const auto fetches = FakeHid::fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].report_number, 9);
    EXPECT_EQ(fetches[0].length, 3u);
    EXPECT_EQ(data_.get("low"), Json(1));
    EXPECT_EQ(data_.get("next"), Json(1));
    EXPECT_EQ(data_.get("high"), Json(18));
    EXPECT_EQ(data_.get_keys(), (std::vector<std::string>{"low", "next", "high"}));
}

TEST_F(HidDriverTest, ReportWithoutBytesIsAskedForOneByteAndNeverYields)
{
    const Json protocol = Json::parse(R"({"state": {"rptId": 7, "sbit": 0, "ebit": 7}})");
    FakeHid::add(unit_with({{7, {7, 0x05, 0x00}}}));
    auto driver = make_driver(protocol);
    ASSERT_TRUE(driver->connect());

    EXPECT_FALSE(driver->sync_data());

    const auto fetches = FakeHid::fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].length, 2u);
    EXPECT_FALSE(data_.get("state"));
}

TEST_F(HidDriverTest, AFailedOrForeignReportKeepsItsValuesWhileTheOthersAreRead)
{
    const int unit = FakeHid::add(unit_with({{1, {1, 10, 0}}, {2, {2, 20, 0}}, {3, {3, 30, 0}}, {4, {4, 40, 0}}}));
    auto driver = make_driver(kFourReports);
    ASSERT_TRUE(driver->connect());
    ASSERT_TRUE(driver->sync_data());

    // Next poll: report 2 fails, report 3 answers for another number.
    FakeHid::update(unit, [](FakeHidUnit& u) {
        u.reports = {{1, {1, 11, 0}}, {2, {2, 21, 0}}, {3, {8, 31, 0}}, {4, {4, 41, 0}}};
        u.failing_fetches = {2};
    });
    EXPECT_TRUE(driver->sync_data());
    EXPECT_EQ(data_.get("r1"), Json(11));
    EXPECT_EQ(data_.get("r2"), Json(20));
    EXPECT_EQ(data_.get("r3"), Json(30));
    EXPECT_EQ(data_.get("r4"), Json(41));
    EXPECT_EQ(fetched_numbers(), (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));

    // A poll that decodes nothing is a failed poll.
    FakeHid::update(unit, [](FakeHidUnit& u) { u.failing_fetches = {1, 2, 3, 4}; });
    EXPECT_FALSE(driver->sync_data());
    EXPECT_EQ(data_.get("r4"), Json(41));
}

TEST_F(HidDriverTest, WritesSendTheCommandReportBeforeThePoll)
{
    const Json protocol = Json::parse(R"({
        "beeper": {"rptId": 30, "bytes": 2, "sbit": 0, "ebit": 0},
        "load": {"rptId": 31, "bytes": 2, "sbit": 0, "ebit": 15}
    })");
    const int unit = FakeHid::add(unit_with({{30, {30, 1, 0}}, {31, {31, 50, 0}}}));
    auto driver = make_driver(protocol);
    ASSERT_TRUE(driver->connect());
    ASSERT_TRUE(driver->sync_data());
    const auto fetches_before = FakeHid::fetches().size();

    data_.set("foreign", 1); // a value the table does not describe
    ASSERT_TRUE(data_.write_data("beeper", 0));
    ASSERT_TRUE(data_.write_data("foreign", 5));
    ASSERT_TRUE(data_.write_data("load", 12.5));
    ASSERT_TRUE(data_.write_data("beeper", "anything"));
    EXPECT_TRUE(driver->sync_data());

    // The written value takes no part; the foreign identifier is dropped.
    EXPECT_EQ(FakeHid::sent(unit), (std::vector<Bytes>{{30, 66, 66}, {31, 66, 66}, {30, 66, 66}}));
    EXPECT_FALSE(data_.is_need_write());
    EXPECT_EQ(FakeHid::fetches().size(), fetches_before + 2); // the poll followed
}

TEST_F(HidDriverTest, AFailedSendEndsThePassAndLeavesLaterWritesQueued)
{
    const int unit = FakeHid::add(unit_with({{1, {1, 10, 0}}, {2, {2, 20, 0}}, {3, {3, 30, 0}}, {4, {4, 40, 0}}}));
    auto driver = make_driver(kFourReports);
    ASSERT_TRUE(driver->connect());
    ASSERT_TRUE(driver->sync_data());
    const auto fetches_before = FakeHid::fetches().size();

    ASSERT_TRUE(data_.write_data("r1", 1));
    ASSERT_TRUE(data_.write_data("r2", 2));
    FakeHid::update(unit, [](FakeHidUnit& u) { u.send_fails = true; });
    EXPECT_FALSE(driver->sync_data());
    EXPECT_EQ(FakeHid::fetches().size(), fetches_before); // no poll in this pass
    EXPECT_TRUE(data_.is_need_write());

    FakeHid::update(unit, [](FakeHidUnit& u) { u.send_fails = false; });
    EXPECT_TRUE(driver->sync_data());
    // The write that failed is gone; the one behind it goes out now.
    EXPECT_EQ(FakeHid::sent(unit), (std::vector<Bytes>{{2, 66, 66}}));
    EXPECT_FALSE(data_.is_need_write());
}

TEST_F(HidDriverTest, SerialNumberChoosesTheUnit)
{
    const Json protocol = Json::parse(R"({"id": {"rptId": 1, "bytes": 2, "sbit": 0, "ebit": 15}})");
    FakeHid::add(unit_with({{1, {1, 1, 0}}}, L"SN-0001"));
    FakeHid::add(unit_with({{1, {1, 2, 0}}}, L"UPS-\u03A9-2"));

    struct Case {
        std::optional<Json> serial;
        std::optional<int> expected_id; // none: the open fails
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1},              // no serial: the first unit
        {Json(""), 1},                  // an empty one counts as none
        {Json(nullptr), 1},
        {Json("SN-0001"), 1},
        {Json("UPS-\xCE\xA9-2"), 2},    // UTF-8 in the settings, wide in the library
        {Json("SN-0003"), std::nullopt},
        {Json(3), std::nullopt},        // not a text: unusable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial ? c.serial->dump() : "absent");
        DeviceData data;
        HIDDriver driver(usb_config(c.serial), protocol, data);
        ASSERT_EQ(driver.connect(), c.expected_id.has_value());
        if (!c.expected_id)
            continue;
        ASSERT_TRUE(driver.sync_data());
        EXPECT_EQ(data.get("id"), Json(*c.expected_id));
    }
}

TEST_F(HidDriverTest, UnusableSettingsOrAnUnopenableDeviceLeaveItDisconnected)
{
    FakeHidUnit denied = unit_with({{1, {1, 1, 0}}});
    denied.open_denied = true; // as without access rights to the device node
    FakeHid::add(denied);

    struct Case {
        const char* description;
        Json config;
        bool reaches_library;
    };
    const std::vector<Case> cases = {
        {"no access rights", usb_config(), true},
        {"no such product", {{"vendor_id", kVendor}, {"product_id", 0x0002}}, true},
        {"vendor as text", {{"vendor_id", "4617"}, {"product_id", kProduct}}, false},
        {"product beyond 16 bits", {{"vendor_id", kVendor}, {"product_id", 65536}}, false},
        {"negative vendor", {{"vendor_id", -1}, {"product_id", kProduct}}, false},
        {"no product", {{"vendor_id", kVendor}}, false},
        {"settings not an object", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const int attempts_before = FakeHid::open_attempts();
        HIDDriver driver(c.config, kFourReports, data_); // construction never fails on the settings
        EXPECT_FALSE(driver.connect());
        EXPECT_EQ(FakeHid::open_attempts() - attempts_before, c.reaches_library ? 1 : 0);
        EXPECT_FALSE(driver.sync_data());
    }
    EXPECT_EQ(FakeHid::open_handles(), 0);
    EXPECT_TRUE(FakeHid::fetches().empty());
}

TEST_F(HidDriverTest, EveryConnectOpensAFreshHandleAndEveryHandleIsClosedOnce)
{
    const int unit = FakeHid::add(unit_with({{1, {1, 1, 0}}}));
    {
        auto driver = make_driver(kFourReports);
        ASSERT_TRUE(driver->connect());
        ASSERT_TRUE(driver->connect());
        EXPECT_EQ(FakeHid::opens(unit), 2);
        EXPECT_EQ(FakeHid::open_handles(), 1);

        driver->disconnect();
        EXPECT_EQ(FakeHid::open_handles(), 0);
        driver->disconnect();
        EXPECT_FALSE(driver->sync_data()); // nothing open, nothing fetched
        EXPECT_TRUE(FakeHid::fetches().empty());

        ASSERT_TRUE(driver->connect());
        EXPECT_EQ(FakeHid::open_handles(), 1);
    } // discarded while connected
    EXPECT_EQ(FakeHid::open_handles(), 0);
    EXPECT_EQ(FakeHid::stray_closes(), 0);
}

TEST_F(HidDriverTest, LibraryIsInitialisedOnceAndOpensNeverOverlap)
{
    FakeHid::add(unit_with({{1, {1, 1, 0}}}));
    constexpr int kDevices = 6;
    std::vector<DeviceData> stores(kDevices);
    std::vector<std::unique_ptr<HIDDriver>> drivers;
    for (auto& store : stores)
        drivers.push_back(std::make_unique<HIDDriver>(usb_config(), kFourReports, store));

    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (auto& driver : drivers)
            threads.emplace_back([&driver] { EXPECT_TRUE(driver->connect()); });
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(FakeHid::init_calls(), 1);
    EXPECT_EQ(FakeHid::opens_before_init(), 0);
    EXPECT_EQ(FakeHid::overlapping_opens(), 0);
    drivers.clear();
    EXPECT_EQ(FakeHid::open_handles(), 0);
}

// --- The device schedule around the driver ------------------------------------

// Runs one scan of the sync loop for one device at the clock's current time.
void scan(SingleDevice& device)
{
    if (device.need_sync_data())
        device.run_once();
}

class HidScheduleTest : public testing::Test {
protected:
    void SetUp() override { FakeHid::reset(); }

    std::unique_ptr<SingleDevice> make_device()
    {
        return std::make_unique<SingleDevice>("0", "hid", kFourReports, usb_config(), [this] { return now_; });
    }

    double now_ = 0;
};

TEST_F(HidScheduleTest, UnpluggedUpsGoesOfflineAfter31SecondsAndIsReopenedWhenBack)
{
    const int unit = FakeHid::add(unit_with({{1, {1, 10, 0}}, {2, {2, 20, 0}}, {3, {3, 30, 0}}, {4, {4, 40, 0}}}));
    auto device = make_device();

    std::optional<int> offline_at;
    std::optional<int> disconnected_at;
    std::vector<int> open_attempt_times;
    std::optional<int> online_again_at;
    for (int t = 0; t <= 60; ++t) {
        now_ = t;
        if (t == 5)
            FakeHid::set_unplugged(unit, true);
        if (t == 44) {
            FakeHid::set_report(unit, 1, {1, 11, 0});
            FakeHid::set_unplugged(unit, false);
        }
        const int attempts_before = FakeHid::open_attempts();
        scan(*device);
        if (FakeHid::open_attempts() != attempts_before)
            open_attempt_times.push_back(t);
        if (t > 5 && !device->get_is_online() && !offline_at)
            offline_at = t;
        if (offline_at && FakeHid::open_handles() == 0 && !disconnected_at)
            disconnected_at = t;
        if (t > 44 && device->get_is_online() && !online_again_at)
            online_again_at = t;
    }

    // Last good poll at 4: online up to 31 s after it, offline from 36 on.
    EXPECT_EQ(offline_at, 36);
    // The next failed poll (polls run every 3 s from 1 on) disconnects ...
    EXPECT_EQ(disconnected_at, 37);
    // ... and the open is tried once per interval until the UPS is back; the
    // handle from before the unplug is never used again.
    EXPECT_EQ(open_attempt_times, (std::vector<int>{0, 40, 43, 46}));
    EXPECT_EQ(FakeHid::opens(unit), 2);
    // The first good poll after the reopen brings it online with fresh values.
    EXPECT_EQ(online_again_at, 47);
    EXPECT_EQ(device->get_data("r1"), Json(11));
}

TEST_F(HidScheduleTest, DeviceWithoutAccessRightsStaysOfflineAndRetriesOncePerInterval)
{
    FakeHidUnit unit = unit_with({{1, {1, 10, 0}}, {2, {2, 20, 0}}, {3, {3, 30, 0}}, {4, {4, 40, 0}}});
    unit.open_denied = true;
    const int index = FakeHid::add(unit);
    auto device = make_device();

    // The sync loop scans about once a second; scanning twice as often shows
    // that a refused open does not turn into a busy retry.
    for (now_ = 0; now_ < 10; now_ += 0.5) {
        scan(*device);
        EXPECT_FALSE(device->get_is_online());
    }
    EXPECT_EQ(FakeHid::open_attempts(), 4); // at 0, 3, 6 and 9 s
    EXPECT_EQ(FakeHid::open_handles(), 0);

    // Once the rights are granted (the rule installed, the UPS replugged) the
    // next attempt connects and the poll after it brings the device online.
    FakeHid::update(index, [](FakeHidUnit& u) { u.open_denied = false; });
    for (; now_ <= 13; now_ += 0.5)
        scan(*device);
    EXPECT_TRUE(device->get_is_online());
    EXPECT_EQ(device->get_data("r4"), Json(40));
}

} // namespace
} // namespace tessivar
