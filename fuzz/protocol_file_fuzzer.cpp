// A protocol file (protocol_<transport>.json) as the device manager reads it: the
// name list, the parameter and table lookups, and devices of every transport
// created on its tables (their real drivers constructed, never connected).
// The same content serves as the Modbus, HID and SNMP file at once.

#include <cstdint>
#include <string>

#include "device_manager.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using tessivar::fuzz::check;

namespace {

namespace fs = std::filesystem;

struct Transport {
    const char* type;
    const char* file;
    Json config; // settings a driver of this transport accepts
};

const std::vector<Transport>& transports()
{
    static const std::vector<Transport> list = {
        {"modbus", "protocol_modbus.json", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"port", 502}}},
        {"hid", "protocol_hid.json", {{"vendor_id", 1}, {"product_id", 2}}},
        {"snmp", "protocol_snmp.json", {{"version", "v2c"}, {"host", "127.0.0.1"}, {"port", 161}}},
    };
    return list;
}

// The first entry of the list named name, as the lookups must find it.
const Json* first_named(const Json& file, const Json& name)
{
    for (const auto& entry : file["proto_list"]) {
        if (entry.is_object() && entry.contains("name") && entry["name"] == name)
            return &entry;
    }
    return nullptr;
}

void check_transport(DeviceManager& manager, const Transport& transport, const Json& file)
{
    std::vector<std::string> names;
    try {
        names = manager.load_protocol_name_list(transport.type);
    } catch (const std::runtime_error&) {
        check(file.is_discarded() || !file.is_object() || !file.contains("proto_list") || !file["proto_list"].is_array(),
              "a protocol file with a list was refused");
        return;
    }
    check(file.is_object() && file.contains("proto_list") && file["proto_list"].is_array(),
          "a protocol file without a list was read");

    for (const auto& entry : file["proto_list"]) {
        if (!entry.is_object() || !entry.contains("name"))
            continue;
        const Json& name = entry["name"];
        const Json* first = first_named(file, name);
        check(first != nullptr, "a named entry was not found");

        const auto io = manager.get_protocol_params(transport.type, name, "input_output");
        check(io.has_value() == first->contains("input_output"), "input_output found where there is none, or lost");
        if (io)
            check(fuzz::same_json(*io, (*first)["input_output"]), "input_output of another entry");

        std::optional<Json> table;
        try {
            table = manager.load_protocol_by_name(transport.type, name);
        } catch (const std::runtime_error&) {
            check(!first->contains("config"), "an entry with a table was refused");
            continue;
        }
        check(table && fuzz::same_json(*table, (*first)["config"]), "the table of another entry");

        // A device on this table: its driver is built from the table.
        Json device = {{"name", "fuzz"}, {"driver_type", transport.type}, {"protocol", name},
                       {"config", transport.config}};
        bool added = false;
        try {
            added = manager.add_device(device);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (!added)
            continue;
        const std::string id = manager.get_device_ids().back();
        const auto stored = manager.get_device(id);
        check(stored.has_value(), "an added device has no entry");
        check(fuzz::same_json(stored->value("input_output", Json()), io.value_or(Json())),
              "an added device did not take the table's input_output");
        try {
            manager.get_alarm_levels(id);
        } catch (const std::runtime_error&) {
        }
        if (table->is_object()) {
            for (const auto& [vid, variable] : table->items()) {
                const auto got = manager.get_vid_config(id, vid);
                check(got && fuzz::same_json(*got, variable), "variable " + vid + " is not the table's");
                manager.get_vid_config(id, vid, "strNameKey");
            }
        }
        manager.remove_device(id);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::clear_credentials();
    const fs::path dir = fuzz::scratch_dir() / "protocol";
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    for (const auto& transport : transports())
        fuzz::write_file(dir / "protocols" / transport.file, content);
    fuzz::write_file(dir / "config" / "devices_list.json", "[]");
    DeviceManager manager(dir / "config" / "devices_list.json", DeviceManager::Options{[] { return 1000.0; }, dir / "protocols"});

    Json file;
    try {
        file = Json::parse(content);
    } catch (const Json::exception&) {
        file = Json(Json::value_t::discarded);
    }
    for (const auto& transport : transports())
        check_transport(manager, transport, file);
    return 0;
}
