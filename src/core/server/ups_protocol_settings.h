#pragma once

// What the UPS protocol service is told: the "ups_protocol" member of
// server_config.json (addresses, port, users and how long the shutdown waits
// for secondaries), the credential-store entry of a user's password, and the
// mapping of Tessivar's values to the standard variable names
// (config/ups_protocol_variables.json).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

// The "ups_protocol" member of server_config.json.
struct UpsProtocolSettings {
    enum class Role { secondary, primary };
    struct User {
        std::string name;
        Role role = Role::secondary;
    };

    static constexpr int DEFAULT_PORT = 3493;

    bool enabled = true;
    std::vector<std::string> listen{"127.0.0.1"};
    int port = DEFAULT_PORT;
    // How long the local sequence waits for logged-in secondaries to go.
    std::chrono::milliseconds secondaries_wait{std::chrono::seconds(15)};
    std::vector<User> users;

    static Json defaults();
    // Each member that is missing or not valid keeps its default; problems are
    // added to problems (one line each) so the caller can say them.
    static UpsProtocolSettings from_json(const Json& member, std::vector<std::string>* problems = nullptr);
};

// The credential-store entry holding a protocol user's password.
std::string ups_protocol_password_entry(const std::string& user_name);

// One standard variable name and where its value comes from.
struct UpsVariableMapping {
    std::string name;
    std::string vid;
    double scale = 1;
    std::string description;
};

// An ups.status flag raised by a live value: truthy, or equal to equals.
struct UpsStatusFlag {
    std::string flag;
    std::string vid;
    std::optional<Json> equals;
};

struct UpsVariableMap {
    std::vector<UpsVariableMapping> variables;
    std::string on_battery_vid; // truthy: OB, else OL
    std::vector<UpsStatusFlag> flags;

    // Reads the mapping file; throws std::runtime_error naming the file and the fault.
    static UpsVariableMap load(const std::filesystem::path& path);
    static std::filesystem::path default_path(); // PROJECT_ROOT/config/ups_protocol_variables.json
};

} // namespace tessivar
