#pragma once

// A connection check for the ESXi settings: logs in with the given "esxi"
// values, reads the names of the host's virtual machines and logs out. Used to
// try settings before they are saved; writes nothing to the shutdown log.

#include <string>
#include <vector>

#include "script/esxi/esxi_shutdown_manager.h"
#include "utils/json_util.h"

namespace tessivar {

// The virtual machines' names in the order the host lists them. Throws
// vsphere::Fault or vsphere::Error (both std::exception) when the host cannot be
// reached or refuses the log-in. Only ca_file, port and the time-outs of options
// are used.
std::vector<std::string> list_virtual_machine_names(const Json& esxi_config, const ESXiOptions& options = {});

} // namespace tessivar
