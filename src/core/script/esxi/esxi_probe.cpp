/*
 * Logs in to a vSphere host using the "host", "username" and "password" values plus the connection
 * options. Collects the "name" of every VirtualMachine under the root folder, then logs out
 * whether or not the read succeeded.
 */
#include "script/esxi/esxi_probe.h"

#include "script/esxi/vsphere_client.h"

namespace tessivar {

namespace {

// A missing or non-text member yields an empty string instead of throwing.
std::string text_of(const Json& config, const char* member)
{
    const auto it = config.find(member);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::vector<std::string> list_virtual_machine_names(const Json& esxi_config, const ESXiOptions& options)
{
    vsphere::ClientOptions client_options;
    client_options.host = text_of(esxi_config, "host");
    client_options.port = options.port;
    client_options.ca_file = options.ca_file;
    client_options.connect_timeout = options.connect_timeout;
    client_options.request_timeout = options.request_timeout;
    vsphere::Client client(std::move(client_options));
    client.retrieve_service_content();
    // A failure here throws before the try below, so no log-out is attempted.
    client.login(text_of(esxi_config, "username"), text_of(esxi_config, "password"));

    std::vector<std::string> names;
    try {
        const auto view = client.create_container_view(client.content().root_folder, "VirtualMachine", true);
        for (const auto& object : client.retrieve_view_properties(view, "VirtualMachine", {"name"})) {
            // Objects without a readable name are skipped.
            if (const std::string* name = object.find("name"))
                names.push_back(*name);
        }
    } catch (...) {
        // The log-out's own failure is swallowed so that the read's exception is the one rethrown.
        try {
            client.logout();
        } catch (...) {
        }
        throw;
    }
    try {
        client.logout();
    } catch (...) {
        // The names were read; a failed log-out only leaves the session to expire.
    }
    return names;
}

} // namespace tessivar
