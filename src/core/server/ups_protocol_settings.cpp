/*
 * Parses the "ups_protocol" member of the server settings and the variable mapping file into the
 * structures declared beside them. from_json is lenient: each member is checked on its own, and a
 * bad one keeps the struct's default and adds one line to problems, so one mistake never throws
 * away the rest. load is strict: the mapping file must be readable and each variable and status
 * flag entry complete, or a runtime_error naming the file is thrown and no map is returned. The
 * password entry name links a configured user to its credential-store secret.
 */
#include "server/ups_protocol_settings.h"

#include "file_path_manager.h"
#include "server/socket.h"
#include "utils/ascii_text.h"

namespace tessivar {
namespace {

// Role texts are compared exactly, so case matters; an entry with no usable "role" is taken as
// secondary.
constexpr const char* kRoleSecondary = "secondary";
constexpr const char* kRolePrimary = "primary";

} // namespace

// --- settings ----------------------------------------------------------------------

Json UpsProtocolSettings::defaults()
{
    // Kept equal to the member initializers in the header: enabled, loopback only, port 3493, 15
    // seconds, no users.
    return Json{{"enabled", true},
                {"listen", Json::array({"127.0.0.1"})},
                {"port", DEFAULT_PORT},
                {"secondaries_wait_seconds", 15},
                {"users", Json::array()}};
}

UpsProtocolSettings UpsProtocolSettings::from_json(const Json& member, std::vector<std::string>* problems)
{
    // Starts from the struct's defaults, so any member that is missing or rejected below keeps
    // them.
    UpsProtocolSettings settings;
    // problems may be null; the faults are then dropped and only the defaults remain to show them.
    const auto problem = [problems](const std::string& text) {
        if (problems)
            problems->push_back(text);
    };
    // A missing member (null) quietly yields all defaults; any other non-object, such as an array,
    // is reported and also yields defaults.
    if (!member.is_object()) {
        if (!member.is_null())
            problem("\"ups_protocol\" must be an object");
        return settings;
    }
    if (const auto it = member.find("enabled"); it != member.end()) {
        if (it->is_boolean())
            settings.enabled = it->get<bool>();
        else
            problem("\"ups_protocol\".\"enabled\" must be true or false");
    }
    if (const auto it = member.find("listen"); it != member.end()) {
        std::vector<std::string> addresses;
        bool valid = it->is_array() && !it->empty();
        if (valid) {
            for (const auto& entry : *it) {
                std::uint32_t address = 0;
                if (!entry.is_string()) {
                    valid = false;
                    break;
                }
                std::string text = trim_space(entry.get<std::string>());
                if (text == "localhost")
                    text = "127.0.0.1";
                if (!parse_ipv4(text, address)) {
                    valid = false;
                    break;
                }
                addresses.push_back(text);
            }
        }
        if (valid)
            settings.listen = std::move(addresses);
        else
            problem("\"ups_protocol\".\"listen\" must be a list of IPv4 addresses");
    }
    if (const auto it = member.find("port"); it != member.end()) {
        // Only integers from 0 to 65535 pass; a float such as 3493.0 is not an integer and is
        // rejected.
        if (it->is_number_integer() && it->get<long long>() >= 0 && it->get<long long>() <= 65535)
            settings.port = static_cast<int>(it->get<long long>());
        else
            problem("\"ups_protocol\".\"port\" must be a port number");
    }
    if (const auto it = member.find("secondaries_wait_seconds"); it != member.end()) {
        // Fractions are kept to the millisecond and truncated: 2.5 gives 2500 ms, 0.0004 gives 0.
        if (it->is_number() && !it->is_boolean() && it->get<double>() >= 0 && it->get<double>() <= 3600)
            settings.secondaries_wait = std::chrono::milliseconds(static_cast<long long>(it->get<double>() * 1000));
        else
            problem("\"ups_protocol\".\"secondaries_wait_seconds\" must be a number of seconds from 0 to 3600");
    }
    if (const auto it = member.find("users"); it != member.end()) {
        if (!it->is_array()) {
            problem("\"ups_protocol\".\"users\" must be a list");
        } else {
            for (const auto& entry : *it) {
                // Entries are checked one by one: a non-object, a missing or empty "name", or an
                // unknown role skips only that entry. A "role" that is present but not a string
                // falls back to secondary, so {"name": "a", "role": 5} is kept as a secondary.
                const auto name = entry.is_object() ? entry.find("name") : entry.end();
                const auto role = entry.is_object() ? entry.find("role") : entry.end();
                const bool named = entry.is_object() && name != entry.end() && name->is_string()
                                   && !name->get_ref<const std::string&>().empty();
                const std::string role_text = entry.is_object() && role != entry.end() && role->is_string()
                                                  ? role->get<std::string>()
                                                  : kRoleSecondary;
                if (!named || (role_text != kRoleSecondary && role_text != kRolePrimary)) {
                    problem("\"ups_protocol\".\"users\": an entry needs a \"name\" and the role \"secondary\" or "
                            "\"primary\"; skipped");
                    continue;
                }
                // Names are not checked for duplicates; each entry is kept.
                settings.users.push_back(
                    {name->get<std::string>(), role_text == kRolePrimary ? Role::primary : Role::secondary});
            }
        }
    }
    return settings;
}

std::string ups_protocol_password_entry(const std::string& user_name)
{
    // For the user "nas" this gives "ups_protocol/user/nas".
    return "ups_protocol/user/" + user_name;
}

// --- the variable mapping ------------------------------------------------------------

std::filesystem::path UpsVariableMap::default_path()
{
    return paths::project_config_dir() / "ups_protocol_variables.json";
}

UpsVariableMap UpsVariableMap::load(const std::filesystem::path& path)
{
    // Each error below, including read and parse failures, is reported with the file's path in
    // front.
    const auto fail = [&path](const std::string& why) {
        return std::runtime_error("file " + path.string() + ": " + why);
    };
    Json file;
    try {
        file = read_json_file(path);
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    UpsVariableMap map;
    // A top level that is not an object has no "variables" either and fails here.
    const auto variables = file.find("variables");
    if (variables == file.end() || !variables->is_array())
        throw fail("\"variables\" must be a list");
    for (const auto& entry : *variables) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("vid")
            || !entry["vid"].is_string())
            throw fail("each variable needs a \"name\" and a \"vid\"");
        // Scale starts at 1 and the description empty; any entry that fails a check aborts the
        // whole load.
        UpsVariableMapping mapping{entry["name"].get<std::string>(), entry["vid"].get<std::string>(), 1, ""};
        if (const auto scale = entry.find("scale"); scale != entry.end()) {
            if (!scale->is_number())
                throw fail("\"scale\" of " + mapping.name + " must be a number");
            mapping.scale = scale->get<double>();
        }
        // A "desc" that is not a string is ignored, while a "scale" that is not a number is fatal.
        if (const auto desc = entry.find("desc"); desc != entry.end() && desc->is_string())
            mapping.description = desc->get<std::string>();
        map.variables.push_back(std::move(mapping));
    }
    const auto status = file.find("status");
    // "status" is optional: without it, or with a non-string "on_battery", on_battery_vid stays
    // empty and there are no flags.
    if (status != file.end() && status->is_object()) {
        if (const auto ob = status->find("on_battery"); ob != status->end() && ob->is_string())
            map.on_battery_vid = ob->get<std::string>();
        if (const auto flags = status->find("flags"); flags != status->end() && flags->is_array()) {
            for (const auto& entry : *flags) {
                if (!entry.is_object() || !entry.contains("flag") || !entry["flag"].is_string()
                    || !entry.contains("vid") || !entry["vid"].is_string())
                    throw fail("each status flag needs a \"flag\" and a \"vid\"");
                UpsStatusFlag flag{entry["flag"].get<std::string>(), entry["vid"].get<std::string>(), std::nullopt};
                // "equals" may be any JSON value and is kept as it is; without it the flag stays
                // nullopt.
                if (entry.contains("equals"))
                    flag.equals = entry["equals"];
                map.flags.push_back(std::move(flag));
            }
        }
    }
    return map;
}

} // namespace tessivar
