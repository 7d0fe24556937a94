#include "drivers/modbus_driver.h"

#include <stdexcept>

namespace tessivar {

ModbusDriver::ModbusDriver(const Json&, const Json&, DeviceData&)
{
    throw std::runtime_error("ModbusDriver is not available in this build");
}

} // namespace tessivar
