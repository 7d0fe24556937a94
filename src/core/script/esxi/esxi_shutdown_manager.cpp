#include "script/esxi/esxi_shutdown_manager.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "script/esxi/vsphere_client.h"
#include "utils/report_once.h"

namespace tessivar {
namespace {

constexpr const char* kPoweredOn = "poweredOn";

// Machine names come from the host: control characters are written as escapes,
// so that a name can never break a record into two lines or forge one.
void append_escaped(std::string& out, std::string_view text, char quote)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char hex[8];
        if (c == '\\' && quote) {
            out += "\\\\";
        } else if (quote && c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
                   && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) in UTF-8.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80'
                   && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            // The Unicode line and paragraph separators.
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string loggable(std::string_view name)
{
    std::string out;
    append_escaped(out, name, '\0');
    return out;
}

// A name quoted as a Python text literal: in single quotes unless it holds a
// single quote and no double one.
std::string quoted_name(std::string_view name)
{
    const char quote = name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos
        ? '"'
        : '\'';
    std::string out(1, quote);
    append_escaped(out, name, quote);
    out += quote;
    return out;
}

const std::string& text_setting(const Json& config, const char* name)
{
    const Json& value = config.at(name);
    if (!value.is_string())
        throw std::invalid_argument(std::string("\"") + name + "\" is not a text");
    return value.get_ref<const std::string&>();
}

double seconds_setting(const Json& config, const char* name)
{
    return json_number(config.at(name));
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

std::string format_name_list(const std::vector<VirtualMachine>& machines)
{
    std::string out = "[";
    for (std::size_t i = 0; i < machines.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += quoted_name(machines[i].name);
    }
    out += "]";
    return out;
}

std::vector<VirtualMachine> select_shutdown_targets(const std::vector<VirtualMachine>& all, const Json& config)
{
    const Json& order = config.at("vm_shutdown_order");
    if (!order.is_array())
        throw std::invalid_argument("\"vm_shutdown_order\" is not a list");

    std::vector<VirtualMachine> picked;
    if (!order.empty()) {
        // Of several machines sharing a name, the one listed last wins.
        std::unordered_map<std::string, const VirtualMachine*> by_name;
        for (const auto& machine : all)
            by_name[machine.name] = &machine;
        for (const Json& name : order) {
            if (!name.is_string())
                continue; // names no machine
            const auto found = by_name.find(name.get<std::string>());
            if (found != by_name.end())
                picked.push_back(*found->second);
        }
    }
    if (picked.empty())
        picked = all;

    // Anything but "vm" (a number included) is the external mode, and an agent
    // name that is not a text names no machine: a mistyped setting must not
    // cost the whole shutdown.
    const Json& run_mode = config.at("run_mode");
    const bool vm_mode = run_mode.is_string() && run_mode.get_ref<const std::string&>() == "vm";
    const Json& agent = vm_mode ? config.at("agent_vm_name") : run_mode;
    std::vector<VirtualMachine> targets;
    for (auto& machine : picked) {
        if (machine.power_state != kPoweredOn)
            continue; // off, suspended, or a state that could not be read
        if (vm_mode && agent.is_string() && machine.name == agent.get_ref<const std::string&>())
            continue; // the agent runs this program; it goes down with the host
        targets.push_back(std::move(machine));
    }
    return targets;
}

ESXiShutdownManager::ESXiShutdownManager(Json config, ESXiOptions options)
    : config_(std::move(config)), options_(std::move(options))
{
}

ESXiShutdownManager::~ESXiShutdownManager() = default;

void ESXiShutdownManager::log(LogLevel level, std::string_view message)
{
    if (options_.log)
        options_.log->write(level, message);
    else
        write_shutdown_log(level, message);
}

void ESXiShutdownManager::execute_shutdown()
{
    if (!config_.is_object())
        return;
    const auto enabled = config_.find("enabled");
    if (enabled == config_.end() || !json_truthy(*enabled))
        return;

    // Any failure ends the procedure where it happened; what was done is in the log.
    try {
        connect();
        const auto targets = build_shutdown_list();
        const auto remaining = graceful_shutdown(targets);
        force_shutdown(remaining);
        log(LogLevel::Info, "Shutdown ESXi host");
        shutdown_host();
    } catch (...) {
        report_once("ESXi shutdown", current_exception_text());
    }
    disconnect();
}

void ESXiShutdownManager::connect()
{
    log(LogLevel::Info, "Connecting ESXi");
    vsphere::ClientOptions client_options;
    client_options.host = text_setting(config_, "host");
    client_options.port = options_.port;
    client_options.ca_file = options_.ca_file;
    client_options.connect_timeout = options_.connect_timeout;
    client_options.request_timeout = options_.request_timeout;
    auto client = std::make_unique<vsphere::Client>(std::move(client_options));
    client->retrieve_service_content();
    client->login(text_setting(config_, "username"), text_setting(config_, "password"));
    connection_ = std::move(client);
    log(LogLevel::Info, "Connected to ESXi");
}

void ESXiShutdownManager::disconnect()
{
    if (!connection_)
        return;
    try {
        connection_->logout();
    } catch (...) {
        // A host that is already going down may not answer; the connection is closed all the same.
        report_once("ESXi logout", current_exception_text());
    }
    connection_.reset();
    log(LogLevel::Info, "Disconnected ESXi");
}

std::vector<VirtualMachine> ESXiShutdownManager::get_all_vms()
{
    if (vm_view_.value.empty())
        vm_view_ = connection_->create_container_view(connection_->content().root_folder, "VirtualMachine", true);
    auto objects = connection_->retrieve_view_properties(vm_view_, "VirtualMachine", {"name", "runtime.powerState"});
    std::vector<VirtualMachine> machines;
    for (auto& object : objects) {
        const std::string* name = object.find("name");
        const std::string* power_state = object.find("runtime.powerState");
        // A machine whose state cannot be read is kept with an empty state:
        // it is no target, and a target that turns unreadable is waited for
        // as a running one. One such machine must not end the whole run.
        machines.push_back({std::move(object.obj), name ? *name : std::string(),
                            power_state ? *power_state : std::string()});
    }
    return machines;
}

std::vector<VirtualMachine> ESXiShutdownManager::build_shutdown_list()
{
    auto targets = select_shutdown_targets(get_all_vms(), config_);
    log(LogLevel::Info, "Target VM list: " + format_name_list(targets));
    return targets;
}

std::vector<VirtualMachine> ESXiShutdownManager::still_powered_on(const std::vector<VirtualMachine>& machines)
{
    std::unordered_map<std::string, std::string> states;
    for (auto& machine : get_all_vms())
        states[machine.ref.value] = std::move(machine.power_state);
    std::vector<VirtualMachine> on;
    for (const auto& machine : machines) {
        // A machine gone from the inventory is no longer running either.
        const auto found = states.find(machine.ref.value);
        if (found != states.end() && (found->second == kPoweredOn || found->second.empty()))
            on.push_back(machine);
    }
    return on;
}

std::vector<VirtualMachine> ESXiShutdownManager::graceful_shutdown(const std::vector<VirtualMachine>& machines)
{
    const double timeout = seconds_setting(config_, "graceful_timeout");
    const auto close_way = config_.find("close_way");
    const bool suspend = close_way != config_.end() && *close_way == "suspend";

    log(LogLevel::Info, "Graceful shutdown start");
    // All requests go out first; the guests then shut down side by side.
    for (const auto& machine : machines) {
        log(LogLevel::Info, "Shutdown VM: " + loggable(machine.name));
        try {
            if (suspend)
                connection_->suspend_vm(machine.ref);
            else
                connection_->shutdown_guest(machine.ref);
        } catch (const std::exception&) {
            log(LogLevel::Warning, "VM tools not available: " + loggable(machine.name));
        }
    }

    const auto start = Clock::now();
    for (;;) {
        auto on = still_powered_on(machines);
        if (on.empty()) {
            log(LogLevel::Info, "All VM graceful shutdown completed");
            return {};
        }
        if (seconds_since(start) > timeout) {
            log(LogLevel::Warning, "Graceful shutdown timeout");
            return on;
        }
        log(LogLevel::Info, "Waiting VM shutdown: " + format_name_list(on));
        std::this_thread::sleep_for(options_.poll_wait);
    }
}

void ESXiShutdownManager::force_shutdown(const std::vector<VirtualMachine>& machines)
{
    if (machines.empty())
        return;
    const double timeout = seconds_setting(config_, "force_timeout");

    log(LogLevel::Warning, "Force power off remaining VM");
    for (const auto& machine : machines) {
        log(LogLevel::Warning, "Force power off VM: " + loggable(machine.name));
        try {
            connection_->power_off_vm(machine.ref);
        } catch (const std::exception& e) {
            log(LogLevel::Error, "Force power off failed " + loggable(machine.name) + ": " + loggable(e.what()));
        }
    }

    const auto start = Clock::now();
    for (;;) {
        if (still_powered_on(machines).empty()) {
            log(LogLevel::Info, "All VM forced shutdown completed");
            return;
        }
        if (seconds_since(start) > timeout) {
            log(LogLevel::Error, "Force shutdown timeout");
            return;
        }
        std::this_thread::sleep_for(options_.poll_wait);
    }
}

vsphere::ManagedObjectRef ESXiShutdownManager::get_host()
{
    const auto view = connection_->create_container_view(connection_->content().root_folder, "HostSystem", true);
    const auto hosts = connection_->retrieve_view_properties(view, "HostSystem", {"name"});
    if (hosts.empty())
        throw vsphere::Error("the host lists no HostSystem");
    return hosts.front().obj;
}

void ESXiShutdownManager::shutdown_host()
{
    const auto host = get_host();
    log(LogLevel::Info, "Shutdown ESXi host");
    try {
        connection_->shutdown_host(host, true);
    } catch (const std::exception& e) {
        log(LogLevel::Error, "Host shutdown failed: " + loggable(e.what()));
    }
}

} // namespace tessivar
