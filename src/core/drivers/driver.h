#pragma once

#include <functional>
#include <memory>
#include <string>

#include "drivers/driver_interface.h"

namespace tessivar {

// The driver factory: the transport name (any letter case) picks the driver.
class Driver {
public:
    using Factory = std::function<std::unique_ptr<DriverInterface>(const Json& config, const Json& protocol,
                                                                   DeviceData& device_data)>;

    // Throws std::runtime_error "不支持的协议类型: {type}" for an unknown type, and
    // whatever the driver's constructor throws for unusable settings.
    static std::unique_ptr<DriverInterface> create_driver(const std::string& driver_type, const Json& config,
                                                          const Json& protocol, DeviceData& device_data);

    // Puts another factory in place of a transport's (tests drive the device
    // manager with a scripted driver); returns the one it replaced.
    static Factory replace_factory(const std::string& driver_type, Factory factory);
};

} // namespace tessivar
