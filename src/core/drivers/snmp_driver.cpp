/*
 * Turns a device's SNMP config and variable table into one GET per poll, and stores the decoded
 * answers in DeviceData. The constructor checks everything once: the security settings through
 * make_security, then every table entry's "oid", then host, port and security through
 * settings_problem. The distinct identifiers are collected in oid_list_, and the first unusable
 * setting is recorded in problem_. sync_data drops pending writes and runs execute_poll_tasks.
 * That call either reports problem_ or sends the GET through snmp::get and passes the bindings to
 * decode_snmp_varbinds. Any exception from these steps ends as last_error_ and a false result.
 */
#include "drivers/snmp_driver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "data/device_data.h"
#include "utils/ascii_text.h"
#include "utils/value_conversion.h"

namespace tessivar {
namespace {

// The named member's text, or nullopt when it is absent or not a string; a number such as 161 is
// therefore never read as text.
std::optional<std::string> text_member(const Json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

snmp::AuthProtocol auth_by_name(const std::string& name)
{
    static const std::map<std::string, snmp::AuthProtocol> table = {
        {"MD5", snmp::AuthProtocol::MD5},       {"SHA-1", snmp::AuthProtocol::SHA1},
        {"SHA-224", snmp::AuthProtocol::SHA224}, {"SHA-256", snmp::AuthProtocol::SHA256},
        {"SHA-384", snmp::AuthProtocol::SHA384}, {"SHA-512", snmp::AuthProtocol::SHA512},
    };
    // Names must match exactly, letter case included: "sha-1" or "SHA1" selects no protocol, as
    // does the "No Auth" default that make_security passes.
    const auto it = table.find(name);
    return it == table.end() ? snmp::AuthProtocol::None : it->second;
}

snmp::PrivProtocol priv_by_name(const std::string& name)
{
    static const std::map<std::string, snmp::PrivProtocol> table = {
        {"DES", snmp::PrivProtocol::DES},         {"3DES", snmp::PrivProtocol::TripleDES},
        {"AES-128", snmp::PrivProtocol::AES128}, {"AES-192", snmp::PrivProtocol::AES192},
        {"AES-256", snmp::PrivProtocol::AES256},
    };
    // Same rule as auth_by_name. "3DES" does map to TripleDES, so check_security can refuse it
    // with its own message instead of silently selecting no privacy.
    const auto it = table.find(name);
    return it == table.end() ? snmp::PrivProtocol::None : it->second;
}

// Identifiers are matched as dotted text; a leading point is tolerated.
std::string canonical_oid(std::string text)
{
    if (!text.empty() && text.front() == '.')
        text.erase(0, 1);
    return text;
}

} // namespace

std::optional<snmp::Security> SNMPDriver::make_security(const Json& config)
{
    // Only a missing or non-text "version" throws; every later problem becomes either nullopt or
    // work for settings_problem and check_security.
    if (!config.is_object() || !config.contains("version"))
        throw std::runtime_error("SNMP settings lack \"version\"");
    if (!config["version"].is_string())
        throw std::runtime_error("SNMP \"version\" must be text");
    // Lower-cased first, so "V2C" and "v2c" both select V2c.
    const std::string version = to_lower(config["version"].get<std::string>());

    snmp::Security security;
    if (version == "v1" || version == "v2c") {
        security.version = version == "v1" ? snmp::Version::V1 : snmp::Version::V2c;
        // A missing or non-text "community" falls back to "public".
        security.community = text_member(config, "community").value_or("public");
        return security;
    }
    // Any other version text, e.g. "v4", gives nullopt, which settings_problem turns into the
    // device's problem.
    if (version != "v3")
        return std::nullopt;
    security.version = snmp::Version::V3;
    security.user = text_member(config, "username").value_or("");
    security.auth = auth_by_name(text_member(config, "auth_proto").value_or("No Auth"));
    security.priv = priv_by_name(text_member(config, "priv_proto").value_or("No Priv"));
    // A selected protocol with no key keeps an empty key, which check_security later refuses as
    // shorter than USM_LENGTH_P_MIN.
    if (security.auth != snmp::AuthProtocol::None)
        security.auth_key = text_member(config, "auth_key").value_or("");
    if (security.priv != snmp::PrivProtocol::None)
        security.priv_key = text_member(config, "priv_key").value_or("");
    return security;
}

SNMPDriver::SNMPDriver(const Json& config, const Json& protocol, DeviceData& dev_data)
    : protocol_(protocol), dev_data_(dev_data)
{
    // Devices are usually created at start-up, before any poll runs: the
    // library is set up there rather than on a pool worker.
    snmp::initialise_library();
    // Kept even when nullopt; only settings_problem looks at it, so an unknown version does not
    // make the constructor throw.
    auth_data_ = make_security(config);

    host_ = text_member(config, "host").value_or("");
    const auto port = config.find("port");
    // A missing, non-integer or out-of-range port leaves port_ at 0, which settings_problem
    // reports; 70000 and 161.5 both end as 0.
    if (port != config.end() && port->is_number_integer() && port->get<long long>() >= 1
        && port->get<long long>() <= 65535)
        port_ = port->get<int>();

    if (protocol_.is_object()) {
        // Entries that are not objects are settings. Every object entry is a variable that must
        // carry a numeric "oid", and the first bad one stops the scan, so later variables go
        // unchecked.
        for (const auto& [vid, entry] : protocol_.items()) {
            if (!entry.is_object())
                continue; // a setting, not a variable
            const auto oid = entry.find("oid");
            if (oid == entry.end() || !oid->is_string()) {
                problem_ = "variable \"" + vid + "\" has no \"oid\"";
                break;
            }
            if (!snmp::parse_oid(oid->get<std::string>())) {
                problem_ = "variable \"" + vid + "\" has an \"oid\" that is not numeric: " + oid->get<std::string>();
                break;
            }
            const std::string text = canonical_oid(oid->get<std::string>());
            // Several variables may share one identifier; it is asked for once, and
            // decode_snmp_varbinds gives the one binding to each of them.
            if (std::find(oid_list_.begin(), oid_list_.end(), text) == oid_list_.end())
                oid_list_.push_back(text);
        }
    }

    // Settings are checked only when every variable passed, so problem_ holds the first problem
    // found.
    if (problem_.empty())
        problem_ = settings_problem(config);
    // peer_ stays empty whenever problem_ is set, and execute_poll_tasks never reaches snmp::get
    // in that case.
    if (problem_.empty())
        peer_ = snmp::peer_address(host_, port_);
}

std::string SNMPDriver::settings_problem(const Json& config) const
{
    // The "version" member is known to be text here, because make_security threw otherwise.
    if (!auth_data_)
        return "SNMP version \"" + config.at("version").get<std::string>() + "\" is not V1, V2c or V3";
    if (host_.empty())
        return "no host is set";
    if (port_ == 0)
        return "the port must be a whole number from 1 to 65535";
    try {
        // For v3 this throws UnusableSettings on 3DES, on privacy without authentication or on a
        // key that is too short; its message becomes the device's problem.
        snmp::check_security(*auth_data_);
    } catch (const snmp::UnusableSettings& e) {
        return e.what();
    }
    return {};
}

bool SNMPDriver::sync_data()
{
    try {
        check_set_data();
        // Throws from snmp::get (an identifier it cannot parse, unusable security) or from
        // decoding (a non-numeric "coff") are caught below, so a poll never lets an exception out.
        return execute_poll_tasks();
    } catch (const std::exception& e) {
        last_error_ = e.what();
    } catch (...) {
        last_error_ = "unknown failure";
    }
    return false;
}

void SNMPDriver::check_set_data()
{
    // The device manager refuses writes for this driver; anything that still
    // reached the queue cannot be carried over SNMP and is dropped.
    while (dev_data_.get_need_write_data()) {
    }
}

bool SNMPDriver::execute_poll_tasks()
{
    // A settings problem fails every poll, but it is written to standard error only the first
    // time.
    if (!problem_.empty()) {
        last_error_ = problem_;
        report_once(problem_);
        return false;
    }
    const snmp::GetResult answer = snmp::get(peer_, *auth_data_, oid_list_);
    if (!answer.ok) {
        last_error_ = answer.error;
        return false;
    }
    const SnmpDecoded decoded = decode_snmp_varbinds(answer.varbinds, protocol_);
    // Values decoded before a non-numeric binding are stored, even though the poll then fails.
    for (const auto& [vid, value] : decoded.values)
        dev_data_.set(vid, value);
    if (!decoded.complete) {
        last_error_ = "the agent returned a value that is not a number";
        return false;
    }
    // A complete answer that matched no known variable still fails, e.g. when every matching
    // variable has a skipped type.
    if (decoded.values.empty()) {
        last_error_ = "the answer held no value of a known variable";
        return false;
    }
    // Cleared only on full success, so last_error() is empty exactly after a good poll.
    last_error_.clear();
    return true;
}

void SNMPDriver::report_once(const std::string& reason)
{
    // reported_ is per driver and is never reset, so one device prints at most one line.
    if (reported_)
        return;
    reported_ = true;
    // An unset host prints as "(unset)", and an unusable port prints as 0.
    const std::string line = "SNMP device " + (host_.empty() ? std::string("(unset)") : host_) + ":"
                             + std::to_string(port_) + ": " + reason + "; the device stays offline\n";
    std::fputs(line.c_str(), stderr);
}

SnmpDecoded decode_snmp_varbinds(const std::vector<snmp::Varbind>& varbinds, const Json& protocol)
{
    SnmpDecoded decoded;
    // A table that is not an object decodes to no values, yet stays complete.
    if (!protocol.is_object())
        return decoded;
    // Every binding is tried against every table entry, so one binding can fill several variables,
    // in table order.
    for (const auto& varbind : varbinds) {
        for (const auto& [vid, entry] : protocol.items()) {
            if (!entry.is_object())
                continue;
            const auto oid = entry.find("oid");
            // Bindings carry dotted text with no leading point, so the table's "oid" is made
            // canonical before the comparison.
            if (oid == entry.end() || !oid->is_string() || canonical_oid(oid->get<std::string>()) != varbind.oid)
                continue;
            // A variable without "type" is read as "uint16_b"; any other type text skips the
            // variable without failing.
            const std::string type = text_member(entry, "type").value_or("uint16_b");
            if (type != "int16_b" && type != "uint16_b")
                continue;
            // A binding that does not read as a number ends decoding at once: complete turns
            // false, and later bindings are dropped.
            if (!varbind.number) {
                decoded.complete = false;
                return decoded;
            }
            const auto coff_member = entry.find("coff");
            // Without "coff" the factor is 1.0.
            const double coff = coff_member == entry.end() ? 1.0 : json_number(*coff_member);
            double raw = *varbind.number;
            // For int16_b, a raw value above 32767 is taken as 16-bit two's complement: 65535
            // becomes -1, and 32768 becomes -32768.
            if (type == "int16_b" && raw > 32767)
                raw -= 65536;
            // E.g. raw 2305 with coff 0.1 gives 230.5 before any map.
            double value = raw * coff;
            // An empty "map" counts as none.
            if (const auto map = text_member(entry, "map"); map && !map->empty())
                value = proto_map_analyze(*map, value);
            decoded.values.emplace_back(vid, get_real_value(value, coff));
        }
    }
    return decoded;
}

} // namespace tessivar
