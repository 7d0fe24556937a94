#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/driver_interface.h"
#include "drivers/hid_report.h"

// hidapi's device handle; the driver's users need not see the library's header.
struct hid_device_;

namespace tessivar {

class DeviceData;

// A UPS on USB that presents itself as a HID device. Values are read from
// feature reports, one fetch per report number and poll; a write sends the fixed
// command report (report number, 0x42, 0x42) to the variable's report number.
//
// The settings ("vendor_id", "product_id", optional "serial_number") are not
// validated: unusable ones make connect() false, so the device stays offline.
class HIDDriver final : public DriverInterface {
public:
    HIDDriver(const Json& config, const Json& protocol, DeviceData& dev_data);
    ~HIDDriver() override;

    HIDDriver(const HIDDriver&) = delete;
    HIDDriver& operator=(const HIDDriver&) = delete;

    bool connect() override;
    bool disconnect() override;
    bool sync_data() override;

    const std::vector<HidReport>& report_group() const { return report_group_; }

private:
    struct DeviceCloser {
        void operator()(hid_device_* device) const noexcept;
    };
    using DeviceHandle = std::unique_ptr<hid_device_, DeviceCloser>;

    // Sends the queued writes, oldest first. False when a send failed; the pass
    // then ends and the writes behind it stay queued.
    bool check_set_data();
    // Fetches every report once; true when any variable was decoded.
    bool execute_poll_tasks();

    std::optional<std::uint16_t> vendor_id_;
    std::optional<std::uint16_t> product_id_;
    Json serial_number_; // as configured: null when absent
    DeviceData& dev_data_;
    std::vector<HidReport> report_group_;
    // Every variable of the table and the report number its writes go to (none
    // when it has no usable "rptId").
    std::map<std::string, std::optional<std::uint8_t>> command_targets_;
    DeviceHandle device_;
};

} // namespace tessivar
