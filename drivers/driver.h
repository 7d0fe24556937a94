#pragma once

#include <memory>
#include <string>

#include "drivers/driver_interface.h"

namespace tessivar {

// The driver factory: the transport name (any letter case) picks the driver.
class Driver {
public:
    // Throws std::runtime_error "不支持的协议类型: {type}" for an unknown type, and
    // whatever the driver's constructor throws for unusable settings.
    static std::unique_ptr<DriverInterface> create_driver(const std::string& driver_type, const Json& config,
                                                          const Json& protocol, DeviceData& device_data);
};

} // namespace tessivar
