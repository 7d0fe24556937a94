/*
 * Builds the SOAP envelopes for each vSphere call as plain strings and reads answers with pugixml,
 * matching elements by local name so any namespace prefix is accepted. Every request goes through
 * make_request, which wraps an already escaped argument string with the call element and the _this
 * reference; element and ref_element do the escaping of values. Every parse function first runs
 * load_answer to reach the Body, then response_of, which throws a fault found there or an Error
 * when the first body element is not the method's Response, before the result is read from its
 * returnval.
 */
#include "script/esxi/vsphere_soap.h"

#include <cstring>

#include <pugixml.hpp>

namespace tessivar::vsphere {
namespace {

constexpr std::string_view kEnvelopeStart =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/")"
    R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)";
constexpr std::string_view kEnvelopeEnd = "</soapenv:Body></soapenv:Envelope>";

// "soapenv:Body" -> "Body"
std::string_view local_name(const char* name)
{
    // strrchr takes the last colon, so "a:b:c" gives "c" and a name with no prefix is returned
    // whole.
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name)
{
    // Only direct children are searched and the first match wins; a null node comes back when none
    // matches, and pugixml lets calls chained on a null node read as empty text.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == name)
            return c;
    }
    return {};
}

pugi::xml_node first_element(pugi::xml_node node)
{
    // Skips comments, processing instructions and text, so whitespace before an element does not
    // count as the first child.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element)
            return c;
    }
    return {};
}

std::string element(std::string_view name, std::string_view text)
{
    std::string xml;
    // Only text is escaped; name is always a fixed literal from this file.
    xml.append("<").append(name).append(">").append(xml_escape(text)).append("</").append(name).append(">");
    return xml;
}

std::string ref_element(std::string_view name, const ManagedObjectRef& ref)
{
    std::string xml;
    // ref.type lands inside a double-quoted attribute, which xml_escape covers by turning " into
    // &quot;.
    xml.append("<").append(name).append(" type=\"").append(xml_escape(ref.type)).append("\">");
    xml.append(xml_escape(ref.value)).append("</").append(name).append(">");
    return xml;
}

// body points into document, so the two travel together and the node is only valid while this
// struct lives.
struct ParsedAnswer {
    pugi::xml_document document;
    pugi::xml_node body;
};

// Loads the answer and finds its SOAP body; throws Error when there is none.
void load_answer(std::string_view xml, ParsedAnswer& answer)
{
    // A text of blanks alone ("<val> </val>") is a value like any other; by
    // default pugixml would drop it and leave an empty text.
    const pugi::xml_parse_result parsed =
        answer.document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed)
        throw Error(std::string("malformed answer: ") + parsed.description());
    // Only the document's first element is checked, by local name, so "soapenv:Envelope" and
    // "soap:Envelope" both pass.
    const pugi::xml_node envelope = first_element(answer.document);
    if (!envelope || local_name(envelope.name()) != "Envelope")
        throw Error("answer is not a SOAP envelope");
    answer.body = child(envelope, "Body");
    if (!answer.body)
        throw Error("answer has no SOAP body");
}

std::optional<Fault> fault_in(pugi::xml_node body)
{
    const pugi::xml_node fault = child(body, "Fault");
    if (!fault)
        return std::nullopt;
    std::string fault_type;
    // The fault type is the local name of the first element inside detail, so <InvalidLoginFault>
    // gives "InvalidLoginFault"; with no detail both lookups hit null nodes and the type stays
    // empty.
    if (const pugi::xml_node detail = first_element(child(fault, "detail")))
        fault_type = local_name(detail.name());
    // A missing faultstring reads as an empty string, which the Fault constructor replaces.
    return Fault(std::move(fault_type), child(fault, "faultstring").text().get());
}

// The <methodResponse> element of a successful answer; throws the fault of a failed one.
pugi::xml_node response_of(const ParsedAnswer& answer, std::string_view method)
{
    // The fault is checked first, since a fault answer has no Response element and would otherwise
    // surface as a plain Error.
    if (auto fault = fault_in(answer.body))
        throw *fault;
    const pugi::xml_node response = first_element(answer.body);
    // For method "Login" the body's first element must be named LoginResponse after any prefix.
    const std::string expected = std::string(method) + "Response";
    if (!response || local_name(response.name()) != expected)
        throw Error("answer holds no " + expected);
    return response;
}

ManagedObjectRef ref_of(pugi::xml_node node)
{
    ManagedObjectRef ref{node.attribute("type").value(), node.text().get()};
    // Both the type attribute and the id text must be present; a <returnval> holding only the text
    // "task-12" is refused.
    if (ref.type.empty() || ref.value.empty())
        throw Error(std::string("incomplete object reference in ") + std::string(local_name(node.name())));
    return ref;
}

ManagedObjectRef required_ref(pugi::xml_node parent, std::string_view name)
{
    const pugi::xml_node node = child(parent, name);
    if (!node)
        throw Error("answer lacks " + std::string(name));
    return ref_of(node);
}

} // namespace

// The message falls back in order: fault string, then fault type, then "SOAP fault";
// Fault("InvalidLoginFault", "") reports "InvalidLoginFault".
Fault::Fault(std::string fault_type, std::string fault_string)
    : Error(!fault_string.empty() ? fault_string : !fault_type.empty() ? fault_type : "SOAP fault"),
      fault_type_(std::move(fault_type)),
      fault_string_(std::move(fault_string))
{
}

const std::string* ObjectContent::find(std::string_view path) const
{
    // Linear search in answer order; if a path appears twice, the first value is returned.
    for (const auto& [name, value] : properties) {
        if (name == path)
            return &value;
    }
    return nullptr;
}

std::string xml_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Characters not listed, including other control bytes and UTF-8 sequences, pass through
    // unchanged; reserve is only the minimum size.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Character references keep these from being normalised away by the parser.
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        case '\t': out += "&#9;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string make_request(std::string_view method, const ManagedObjectRef& self, std::string_view arguments_xml)
{
    // The call element sets urn:vim25 as the default namespace, so _this and every argument
    // element inherit it without a prefix.
    std::string xml(kEnvelopeStart);
    xml.append("<").append(method).append(R"( xmlns="urn:vim25">)");
    xml.append(ref_element("_this", self));
    // Inserted verbatim; callers build it only from element and ref_element.
    xml.append(arguments_xml);
    xml.append("</").append(method).append(">");
    xml.append(kEnvelopeEnd);
    return xml;
}

std::string retrieve_service_content_request()
{
    // ServiceInstance is the fixed entry object, the only reference available before the service
    // content is read.
    return make_request("RetrieveServiceContent", {"ServiceInstance", "ServiceInstance"}, "");
}

std::string login_request(const ManagedObjectRef& session_manager, std::string_view user_name,
                          std::string_view password)
{
    // Both values are escaped by element, so a password such as a<b&c is sent as a&lt;b&amp;c.
    return make_request("Login", session_manager, element("userName", user_name) + element("password", password));
}

std::string logout_request(const ManagedObjectRef& session_manager)
{
    return make_request("Logout", session_manager, "");
}

std::string create_container_view_request(const ManagedObjectRef& view_manager, const ManagedObjectRef& container,
                                          std::string_view type, bool recursive)
{
    return make_request("CreateContainerView", view_manager,
                        ref_element("container", container) + element("type", type)
                            + element("recursive", recursive ? "true" : "false"));
}

std::string retrieve_properties_ex_request(const ManagedObjectRef& property_collector, const ManagedObjectRef& view,
                                           std::string_view type, const std::vector<std::string>& paths)
{
    // One pathSet per requested path.
    std::string spec = "<specSet><propSet>" + element("type", type);
    for (const auto& path : paths)
        spec += element("pathSet", path);
    // skip true leaves the view object itself out of the result, and the traversal follows the
    // view's view property to the objects it holds, whose properties of type are then read.
    spec += "</propSet><objectSet>" + ref_element("obj", view)
        + "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><name>traverseView</name>"
          "<type>ContainerView</type><path>view</path><skip>false</skip></selectSet>"
          "</objectSet></specSet><options></options>";
    return make_request("RetrievePropertiesEx", property_collector, spec);
}

std::string continue_retrieve_properties_ex_request(const ManagedObjectRef& property_collector,
                                                    std::string_view token)
{
    // The token is the one the previous page returned, sent back unchanged apart from escaping.
    return make_request("ContinueRetrievePropertiesEx", property_collector, element("token", token));
}

std::string virtual_machine_request(std::string_view method, const ManagedObjectRef& vm)
{
    return make_request(method, vm, "");
}

std::string shutdown_host_request(const ManagedObjectRef& host, bool force)
{
    return make_request("ShutdownHost_Task", host, element("force", force ? "true" : "false"));
}

std::optional<Fault> parse_fault(std::string_view xml)
{
    ParsedAnswer answer;
    try {
        // Any failure to find an envelope body means there is no fault to report, not an error.
        load_answer(xml, answer);
    } catch (const Error&) {
        return std::nullopt;
    }
    return fault_in(answer.body);
}

ServiceContent parse_service_content(std::string_view xml)
{
    ParsedAnswer answer;
    load_answer(xml, answer);
    const pugi::xml_node returnval = child(response_of(answer, "RetrieveServiceContent"), "returnval");
    if (!returnval)
        throw Error("answer lacks the service content");
    ServiceContent content;
    content.root_folder = required_ref(returnval, "rootFolder");
    content.property_collector = required_ref(returnval, "propertyCollector");
    content.view_manager = required_ref(returnval, "viewManager");
    content.session_manager = required_ref(returnval, "sessionManager");
    // A missing about or apiVersion gives an empty version rather than an error, unlike the four
    // references above.
    content.api_version = child(child(returnval, "about"), "apiVersion").text().get();
    return content;
}

ManagedObjectRef parse_returned_ref(std::string_view xml, std::string_view method)
{
    ParsedAnswer answer;
    load_answer(xml, answer);
    return required_ref(response_of(answer, method), "returnval");
}

RetrieveResult parse_retrieve_result(std::string_view xml, std::string_view method)
{
    ParsedAnswer answer;
    load_answer(xml, answer);
    RetrieveResult result;
    const pugi::xml_node returnval = child(response_of(answer, method), "returnval");
    // No returnval means nothing matched: an empty page whose empty token ends the paging loop.
    if (!returnval)
        return result;
    for (pugi::xml_node node = returnval.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element)
            continue;
        const std::string_view name = local_name(node.name());
        // token and objects are direct children of returnval; other elements are ignored.
        if (name == "token") {
            result.token = node.text().get();
        } else if (name == "objects") {
            ObjectContent object;
            // Every object must carry obj; without it the whole answer throws Error.
            object.obj = required_ref(node, "obj");
            for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
                if (part.type() != pugi::node_element)
                    continue;
                const std::string_view part_name = local_name(part.name());
                // Each propSet adds its name and the text of val, and each missingSet adds its
                // path.
                if (part_name == "propSet")
                    object.properties.emplace_back(child(part, "name").text().get(), child(part, "val").text().get());
                else if (part_name == "missingSet")
                    object.missing.emplace_back(child(part, "path").text().get());
            }
            result.objects.push_back(std::move(object));
        }
    }
    return result;
}

void parse_empty_result(std::string_view xml, std::string_view method)
{
    ParsedAnswer answer;
    load_answer(xml, answer);
    // The result is discarded; only the checks and their throws matter here.
    response_of(answer, method);
}

} // namespace tessivar::vsphere
