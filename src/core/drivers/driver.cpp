/*
 * Maps lower-case transport names to factories that build the matching driver, and creates drivers
 * through that map. The map is a function-local static that is filled with the three built-in
 * drivers on first use. One global mutex guards both lookup and replacement, so a factory can be
 * swapped while other threads create drivers.
 */
#include "drivers/driver.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <stdexcept>

#include "drivers/hid_driver.h"
#include "drivers/modbus_driver.h"
#include "drivers/snmp_driver.h"
#include "utils/ascii_text.h"

namespace tessivar {
namespace {

using Factory = Driver::Factory;

// Wraps a driver type's constructor as a Factory whose result is returned through a
// DriverInterface pointer.
template <typename DriverType>
Factory factory_of()
{
    return [](const Json& config, const Json& protocol, DeviceData& data) {
        return std::make_unique<DriverType>(config, protocol, data);
    };
}

std::mutex g_table_mutex;

std::map<std::string, Factory>& driver_table()
{
    static std::map<std::string, Factory> table = {
        {DRIVER_TYPE::MODBUS, factory_of<ModbusDriver>()},
        {DRIVER_TYPE::HID, factory_of<HIDDriver>()},
        {DRIVER_TYPE::SNMP, factory_of<SNMPDriver>()},
    };
    return table;
}

} // namespace

std::unique_ptr<DriverInterface> Driver::create_driver(const std::string& driver_type, const Json& config,
                                                       const Json& protocol, DeviceData& device_data)
{
    const std::string lower = to_lower(driver_type);
    Factory factory;
    {
        std::lock_guard lock(g_table_mutex);
        const auto& table = driver_table();
        const auto it = table.find(lower);
        if (it == table.end())
            throw std::runtime_error("不支持的协议类型: " + lower);
        // The factory is copied out, not referenced, so it can run after the lock is released. A
        // driver's constructor therefore never holds the table lock, and a later replace_factory
        // cannot change a factory that was already taken.
        factory = it->second;
    }
    return factory(config, protocol, device_data);
}

Factory Driver::replace_factory(const std::string& driver_type, Factory factory)
{
    std::lock_guard lock(g_table_mutex);
    // operator[] adds an empty slot for a name not yet present, so the Factory returned in that
    // case is empty.
    auto& slot = driver_table()[driver_type];
    return std::exchange(slot, std::move(factory));
}

} // namespace tessivar
