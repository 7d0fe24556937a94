#pragma once

#include "drivers/driver_interface.h"

namespace tessivar {

class DeviceData;

// Placeholder until the transport lands: refuses every configuration.
class ModbusDriver final : public DriverInterface {
public:
    ModbusDriver(const Json& config, const Json& protocol, DeviceData& dev_data);

    bool connect() override { return false; }
    bool disconnect() override { return true; }
    bool sync_data() override { return false; }
};

} // namespace tessivar
