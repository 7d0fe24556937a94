#include "drivers/hid_driver.h"

#include <stdexcept>

namespace tessivar {

HIDDriver::HIDDriver(const Json&, const Json&, DeviceData&)
{
    throw std::runtime_error("HIDDriver is not available in this build");
}

} // namespace tessivar
