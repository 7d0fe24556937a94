#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drivers/driver_interface.h"
#include "drivers/snmp_session.h"

namespace tessivar {

class DeviceData;

// The driver for UPS network cards that answer SNMP v1, v2c or v3 (USM).
//
// Every poll sends one GET for the "oid" of every variable in its own session
// and decodes the answer by the variable table. SNMP has no connection to hold:
// connect and disconnect always succeed, and whether the device is online
// follows from the polls alone. SNMP cannot carry writes, so the device manager
// refuses them for this driver.
class SNMPDriver final : public DriverInterface {
public:
    // Throws std::runtime_error when the config has no text "version". Other
    // unusable settings (3DES, a missing "oid", a bad port...) leave the device
    // offline and are reported once on standard error at its first poll.
    SNMPDriver(const Json& config, const Json& protocol, DeviceData& dev_data);

    bool connect() override { return true; }
    bool disconnect() override { return true; }
    bool sync_data() override;
    bool supports_writes() const override { return false; }

    // Why the last poll failed (empty after a good one).
    const std::string& last_error() const { return last_error_; }

    // The security settings of a device's "config"; nullopt for a "version"
    // other than V1, V2c or V3 (any letter case). Names outside the tables select
    // no protocol, and a key is kept only when its protocol is selected. Throws
    // std::runtime_error when "version" is missing or not text.
    static std::optional<snmp::Security> make_security(const Json& config);

private:
    std::string settings_problem(const Json& config) const;
    void check_set_data();
    bool execute_poll_tasks();
    void report_once(const std::string& reason);

    std::string host_;
    int port_ = 0;
    std::string peer_;
    const Json protocol_;
    DeviceData& dev_data_;
    std::optional<snmp::Security> auth_data_;
    std::vector<std::string> oid_list_; // each identifier once, in table order
    std::string problem_;               // why no request can be sent at all
    bool reported_ = false;
    std::string last_error_;
};

// What one answer decodes to: the values to store, in order, and whether
// decoding reached the end. A value that does not read as a number stops it;
// the values before it are still stored.
struct SnmpDecoded {
    std::vector<std::pair<std::string, Json>> values;
    bool complete = true;
};

// Decodes returned variable bindings by the variable table: each binding goes
// to every variable (in table order) whose "oid" names it; "int16_b" and
// "uint16_b" are decoded, other types skipped; then "coff", "map" and the
// rounding of get_real_value. Pure: no I/O, no state. Throws
// std::invalid_argument for a non-numeric "coff".
SnmpDecoded decode_snmp_varbinds(const std::vector<snmp::Varbind>& varbinds, const Json& protocol);

} // namespace tessivar
