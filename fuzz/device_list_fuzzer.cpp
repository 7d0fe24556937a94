// The device list file (devices_list.json) as the device manager loads it, with
// the shipped protocol files: validation, the creation of every device's real
// driver (constructed only: nothing is ever connected or polled), the lookups
// the monitor and the service make, a save that must load back as it was, and a
// device added to the loaded list.

#include <cstdint>
#include <string>

#include "device_manager.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

namespace fs = std::filesystem;

// The shipped protocol files with each table cut to its first variables: the
// manager reads a protocol file for every device it makes, and the lists, not
// the tables, are what this target varies.
fs::path protocols_dir()
{
    static const fs::path dir = [] {
        const fs::path made = fuzz::scratch_dir() / "protocols";
        for (const char* name : {"protocol_modbus.json", "protocol_hid.json", "protocol_snmp.json"}) {
            Json file = read_json_file(fuzz::source_dir() / "config" / name);
            for (auto& entry : file["proto_list"]) {
                Json cut = Json::object();
                for (const auto& [vid, variable] : entry["config"].items()) {
                    if (cut.size() < 8 || vid == "1004")
                        cut[vid] = variable;
                }
                entry["config"] = std::move(cut);
            }
            fuzz::write_file(made / name, to_file_json(file));
        }
        return made;
    }();
    return dir;
}

// The list without the SNMP keys. They live in the credential store by device
// identifier, and a load fills them into every SNMP entry of that identifier
// that has none (an entry may gain them), so they take no part in the compare.
Json without_keys(Json list)
{
    for (auto& entry : list) {
        if (!entry.is_object() || !entry.contains("config") || !entry["config"].is_object())
            continue;
        for (const char* key : {"auth_key", "priv_key"})
            entry["config"].erase(key);
    }
    return list;
}

std::unique_ptr<DeviceManager> load(const fs::path& path)
{
    try {
        return std::make_unique<DeviceManager>(path, DeviceManager::Options{[] { return 1000.0; }, protocols_dir()});
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        check(message.rfind("file ", 0) == 0 || message.rfind("Error occurred while loading the configuration file: ", 0) == 0,
              "a load failure without its message: " + message);
        return nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    protocols_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::clear_credentials();
    const fs::path path = fuzz::scratch_dir() / "config" / "devices_list.json";
    fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

    const auto manager = load(path);
    if (!manager)
        return 0;
    const Json list = manager->get_devices();
    check(list.is_array(), "a loaded device list that is not a list");

    for (const auto& id : manager->get_device_ids()) {
        bool listed = false;
        for (const auto& entry : list)
            listed = listed || (entry.is_object() && key_text(entry["device_id"]) == id);
        check(listed, "device " + id + " runs without an entry in the list");
        check(manager->get_data_keys(id).empty(), "a device has values before its first poll");
        check(!manager->get_is_online(id), "a device is online before its first poll");
        manager->get_device_name(id);
        try {
            const Json levels = manager->get_alarm_levels(id);
            check(levels.is_object(), "alarm levels that are not an object");
        } catch (const std::runtime_error&) {
        }
        for (const char* vid : {"1004", "input.voltage", "battery.capacity"}) {
            manager->get_vid_config(id, vid);
            manager->get_vid_config(id, vid, "strNameKey");
        }
    }

    // What is saved loads back as the same list and the same devices.
    manager->save_devices();
    const auto again = load(path);
    check(again != nullptr, "a saved device list does not load");
    check(fuzz::same_json(without_keys(again->get_devices()), without_keys(list)),
          "a saved device list loads back differently");
    check(again->get_device_ids() == manager->get_device_ids(), "a saved device list makes other devices");

    // A device added to the list gets an identifier no entry has.
    const Json entry = {{"name", "added"}, {"driver_type", "hid"}, {"protocol", "HID-UPS-1K"},
                        {"config", {{"vendor_id", 1}, {"product_id", 2}}}};
    try {
        if (again->add_device(entry)) {
            const Json added = again->get_devices().back();
            const std::string id = key_text(added["device_id"]);
            for (const auto& other : list)
                check(!other.is_object() || !other.contains("device_id") || key_text(other["device_id"]) != id,
                      "an added device took identifier " + id + ", which the list has");
        }
    } catch (const std::runtime_error&) {
        // An identifier that is not a number, or none left after the largest.
    }
    return 0;
}
