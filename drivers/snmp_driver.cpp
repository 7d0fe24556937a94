#include "drivers/snmp_driver.h"

#include <stdexcept>

namespace tessivar {

SNMPDriver::SNMPDriver(const Json&, const Json&, DeviceData&)
{
    throw std::runtime_error("SNMPDriver is not available in this build");
}

} // namespace tessivar
