#pragma once

#include "utils/json_util.h"

namespace tessivar {

class DeviceData;

// The transport names used in the device list and the protocol-file map.
namespace DRIVER_TYPE {
inline constexpr const char* MODBUS = "modbus";
inline constexpr const char* HID = "hid";
inline constexpr const char* SNMP = "snmp";
} // namespace DRIVER_TYPE

// What every transport driver provides to its SingleDevice.
//
// Construction validates the device's "config" and prepares whatever the driver
// needs from its variable table; it throws std::runtime_error with the user-facing
// message when the settings are unusable, and never touches the device.
// A driver is only ever called under its device's lock, one thread at a time.
class DriverInterface {
public:
    virtual ~DriverInterface() = default;

    // Opens the transport; true when the driver is ready to talk to the device.
    // May throw; the caller counts that as false.
    virtual bool connect() = 0;

    // Releases the transport; callers ignore the result.
    virtual bool disconnect() = 0;

    // Carries out the pending writes, then one poll; true when the poll obtained
    // at least one value. Never throws: failures become false.
    virtual bool sync_data() = 0;

    // False for a transport that cannot carry writes at all (SNMP): the device
    // manager then refuses writes instead of queueing ones that would be dropped.
    virtual bool supports_writes() const { return true; }

    // Refuses, with std::invalid_argument naming the fault, a value that cannot
    // be written to the variable key, before it is queued. Reads only what
    // construction fixed, so it needs no lock of the device.
    virtual void check_write(const std::string& /*key*/, const Json& /*value*/) const {}
};

} // namespace tessivar
