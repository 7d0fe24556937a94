#pragma once

// The vSphere Web Services (SOAP) messages the ESXi shutdown needs: request bodies
// and the parsing of their answers, as pure functions over text, apart from the
// transport (vsphere_client.h).
//
// Requests follow the bodies that real hosts accept: SOAP 1.1, the call element
// in the urn:vim25 namespace, "_this" first. Every text put into a request is
// XML-escaped (user names, passwords and machine names come from outside).
// Answers are matched by local element names: hosts and simulators use varying
// namespace prefixes.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::vsphere {

// A reference to a managed object: its type ("VirtualMachine") and id ("vm-9").
struct ManagedObjectRef {
    std::string type;
    std::string value;
    bool operator==(const ManagedObjectRef&) const = default;
};

// What the log-in and the inventory calls need from the service content.
struct ServiceContent {
    ManagedObjectRef root_folder;
    ManagedObjectRef property_collector;
    ManagedObjectRef view_manager;
    ManagedObjectRef session_manager;
    std::string api_version;
};

// One object of a property retrieval with the text of each simple property read.
struct ObjectContent {
    ManagedObjectRef obj;
    std::vector<std::pair<std::string, std::string>> properties; // path, value text
    std::vector<std::string> missing;                            // paths the host could not read

    // The value of path, or nullptr when it was not returned.
    const std::string* find(std::string_view path) const;
};

// One page of a property retrieval; a non-empty token asks for the next page.
struct RetrieveResult {
    std::vector<ObjectContent> objects;
    std::string token;
};

// A failed call: the host could not be reached, the answer was not what the call
// returns, or the host answered with a SOAP fault (Fault below).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A SOAP fault. Decisions are made on the fault type, the local name of the
// detail element ("InvalidLoginFault", "ToolsUnavailableFault"); the message
// (what()) is the host's fault string, or the fault type when that is empty.
class Fault : public Error {
public:
    Fault(std::string fault_type, std::string fault_string);
    const std::string& fault_type() const { return fault_type_; }
    const std::string& fault_string() const { return fault_string_; }

private:
    std::string fault_type_;
    std::string fault_string_;
};

// --- requests -------------------------------------------------------------------

// Escapes text for element content and attribute values.
std::string xml_escape(std::string_view text);

// A whole envelope for method on the object self; arguments_xml is already escaped.
std::string make_request(std::string_view method, const ManagedObjectRef& self, std::string_view arguments_xml);

std::string retrieve_service_content_request();
std::string login_request(const ManagedObjectRef& session_manager, std::string_view user_name,
                          std::string_view password);
std::string logout_request(const ManagedObjectRef& session_manager);
std::string create_container_view_request(const ManagedObjectRef& view_manager, const ManagedObjectRef& container,
                                          std::string_view type, bool recursive);
// Reads paths of every object of type that the container view holds.
std::string retrieve_properties_ex_request(const ManagedObjectRef& property_collector, const ManagedObjectRef& view,
                                           std::string_view type, const std::vector<std::string>& paths);
std::string continue_retrieve_properties_ex_request(const ManagedObjectRef& property_collector,
                                                    std::string_view token);
// A call on a virtual machine without arguments: ShutdownGuest, SuspendVM_Task, PowerOffVM_Task.
std::string virtual_machine_request(std::string_view method, const ManagedObjectRef& vm);
std::string shutdown_host_request(const ManagedObjectRef& host, bool force);

// --- answers --------------------------------------------------------------------
// Each throws Fault when the answer is a SOAP fault and Error when it is not the
// answer to method (malformed XML, another element, a missing member).

// The fault in an answer, or nullopt when it holds none (or is no SOAP at all).
std::optional<Fault> parse_fault(std::string_view xml);

ServiceContent parse_service_content(std::string_view xml);

// The returned object of CreateContainerView and the *_Task calls.
ManagedObjectRef parse_returned_ref(std::string_view xml, std::string_view method);

// RetrievePropertiesEx and ContinueRetrievePropertiesEx; an answer without a
// result (nothing matched) is an empty last page.
RetrieveResult parse_retrieve_result(std::string_view xml, std::string_view method);

// Calls whose result is not needed (Login, Logout, ShutdownGuest): checks that
// the answer is method's answer.
void parse_empty_result(std::string_view xml, std::string_view method);

} // namespace tessivar::vsphere
