#pragma once

// A small vSphere Web Services client over libcurl: one HTTPS connection to
// https://HOST:PORT/sdk with standard certificate verification, the session
// cookie kept by libcurl's cookie engine and sent back exactly as received.
// Only the calls the ESXi shutdown needs. Not thread-safe: one client per run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/esxi/vsphere_soap.h"

namespace tessivar::vsphere {

struct ClientOptions {
    std::string host;                  // host name or address, without scheme or port
    int port = 443;
    std::filesystem::path ca_file;     // trust anchors used instead of the system's; empty: the system's
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{30000}; // a whole call, so a hung host cannot hold the shutdown
};

class Client {
public:
    // Checks the host and prepares the connection; nothing is sent yet.
    // Throws Error for a host that cannot be part of a URL.
    explicit Client(ClientOptions options);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Each call throws Fault for a SOAP fault and Error for any other failure.
    const ServiceContent& retrieve_service_content();
    void login(std::string_view user_name, std::string_view password);
    void logout();

    ManagedObjectRef create_container_view(const ManagedObjectRef& container, std::string_view type, bool recursive);

    // Every object of type in the view with the given properties, all pages read.
    std::vector<ObjectContent> retrieve_view_properties(const ManagedObjectRef& view, std::string_view type,
                                                        const std::vector<std::string>& paths);

    void shutdown_guest(const ManagedObjectRef& vm);
    ManagedObjectRef suspend_vm(const ManagedObjectRef& vm);
    ManagedObjectRef power_off_vm(const ManagedObjectRef& vm);
    ManagedObjectRef shutdown_host(const ManagedObjectRef& host, bool force);

    // The service content; retrieve_service_content must have run.
    const ServiceContent& content() const;

private:
    // Posts one request; returns the answer text of a 200 or 500 answer (500 carries faults).
    std::string call(const std::string& body);

    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::optional<ServiceContent> content_;
};

} // namespace tessivar::vsphere
