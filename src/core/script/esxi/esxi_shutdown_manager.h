#pragma once

// Takes a VMware ESXi host down at the end of the shutdown sequence: logs in to
// its vSphere API, asks the running virtual machines to shut down (or suspends
// them), powers off what is still running after a time limit, and orders the
// host to shut down. Every step goes to the shutdown log.
//
// Usage, once per run of the shutdown sequence:
//     ESXiShutdownManager(settings["esxi"]).execute_shutdown();

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/esxi/shutdown_log.h"
#include "script/esxi/vsphere_soap.h"
#include "utils/json_util.h"

namespace tessivar {

namespace vsphere {
class Client;
}

// Seams for tests; the defaults are the real behaviour. Never read from the settings file.
struct ESXiOptions {
    std::filesystem::path ca_file;              // trust anchors used instead of the system's (a test CA)
    int port = 443;                             // the API's port on the host
    std::chrono::milliseconds poll_wait{5000};  // between two looks at the power states
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{30000}; // per API call, so a hung host cannot stop the local shutdown
    std::shared_ptr<ShutdownLog> log;           // nullptr: the process-wide shutdown log
};

struct VirtualMachine {
    vsphere::ManagedObjectRef ref;
    std::string name;
    std::string power_state; // "poweredOn", "poweredOff", "suspended"
};

// The machines to take down, from all machines in the order the host lists them
// and the "esxi" settings: the names of "vm_shutdown_order" in that order when
// it picks any (a repeated machine name means the last machine of that name; a
// name given twice is taken twice), else all machines; then only those powered
// on, and in "vm" run mode without the agent machine. Throws for a missing or
// mistyped setting.
std::vector<VirtualMachine> select_shutdown_targets(const std::vector<VirtualMachine>& all, const Json& config);

// A list of names as the log writes it: ['A', 'B'], [] when empty.
std::string format_name_list(const std::vector<VirtualMachine>& machines);

class ESXiShutdownManager {
public:
    explicit ESXiShutdownManager(Json config, ESXiOptions options = {});
    ~ESXiShutdownManager();

    ESXiShutdownManager(const ESXiShutdownManager&) = delete;
    ESXiShutdownManager& operator=(const ESXiShutdownManager&) = delete;

    // The whole procedure; does nothing unless "enabled" is true. Never throws.
    void execute_shutdown();

private:
    void connect();
    void disconnect();
    std::vector<VirtualMachine> get_all_vms();
    std::vector<VirtualMachine> build_shutdown_list();
    std::vector<VirtualMachine> graceful_shutdown(const std::vector<VirtualMachine>& machines);
    void force_shutdown(const std::vector<VirtualMachine>& machines);
    vsphere::ManagedObjectRef get_host();
    void shutdown_host();

    // The machines of the list whose power state is "poweredOn" now, in list order.
    std::vector<VirtualMachine> still_powered_on(const std::vector<VirtualMachine>& machines);
    void log(LogLevel level, std::string_view message);

    Json config_;
    ESXiOptions options_;
    std::unique_ptr<vsphere::Client> connection_; // present from log-in to log-out
    vsphere::ManagedObjectRef vm_view_;
};

} // namespace tessivar
