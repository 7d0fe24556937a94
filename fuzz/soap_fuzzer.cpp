// The vSphere SOAP answers: every answer parser on the XML text up to the first
// NUL byte (faults must be seen alike by all of them), and answers built from
// the input's texts with our own escaping, which must parse back to the same
// texts.
//
// Input: <answer XML> NUL <data for the built answers>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "script/esxi/vsphere_soap.h"
#include "support/fuzz_support.h"

using namespace tessivar;
using namespace tessivar::vsphere;
using tessivar::fuzz::check;

namespace {

// Runs one parser: it either succeeds or throws Error; a Fault it throws must
// be the one parse_fault sees.
template <typename Parse>
void run_parser(const char* name, const std::optional<Fault>& fault, Parse parse)
{
    // A normal return requires that parse_fault found no fault. A thrown Fault must match
    // parse_fault's in type and string, and another Error also requires no fault. Fault is caught
    // first, so it takes its own branch even if it derives from Error.
    try {
        parse();
        check(!fault, std::string(name) + " ignored the answer's fault");
    } catch (const Fault& thrown) {
        check(fault.has_value(), std::string(name) + " saw a fault that parse_fault did not");
        check(thrown.fault_type() == fault->fault_type() && thrown.fault_string() == fault->fault_string(),
              std::string(name) + " saw another fault than parse_fault");
    } catch (const Error&) {
        check(!fault, std::string(name) + " did not report the answer's fault");
    }
}

void check_ref(const ManagedObjectRef& ref)
{
    // A reference passes only when both type and value are non-empty.
    check(!ref.type.empty() && !ref.value.empty(), "an incomplete object reference was accepted");
}

void parse_all(std::string_view xml)
{
    // parse_fault runs once, and its result is the reference that every parser below is compared
    // with.
    const std::optional<Fault> fault = parse_fault(xml);
    run_parser("parse_service_content", fault, [&] {
        const ServiceContent content = parse_service_content(xml);
        // All four references in the service content must be complete.
        for (const auto* ref : {&content.root_folder, &content.property_collector, &content.view_manager,
                                &content.session_manager})
            check_ref(*ref);
    });
    // The same XML is read as the answer to each method name in turn.
    for (const char* method : {"CreateContainerView", "PowerOffVM_Task", "SuspendVM_Task", "ShutdownHost_Task"})
        run_parser("parse_returned_ref", fault, [&] { check_ref(parse_returned_ref(xml, method)); });
    for (const char* method : {"RetrievePropertiesEx", "ContinueRetrievePropertiesEx"}) {
        run_parser("parse_retrieve_result", fault, [&] {
            for (const auto& object : parse_retrieve_result(xml, method).objects)
                check_ref(object.obj);
        });
    }
    // These methods' answers carry no result, only a possible fault.
    for (const char* method : {"Login", "Logout", "ShutdownGuest"})
        run_parser("parse_empty_result", fault, [&] { parse_empty_result(xml, method); });
}

// Texts as a host may send them: anything but NUL, which XML cannot carry.
std::string take_text(FuzzedDataProvider& input, std::size_t max)
{
    std::string text = input.ConsumeRandomLengthString(max);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

void check_built_answer(FuzzedDataProvider& input)
{
    static const char* const kPrefixes[] = {"soapenv", "S", "env"};
    // The envelope prefix varies, and a refusal under any of the three fails the input.
    const std::string p = kPrefixes[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
    const std::string token = take_text(input, 16);
    RetrieveResult sent;
    sent.token = token;
    const int count = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        ObjectContent object;
        // The "vm-" prefix keeps the value non-empty, so the reference always passes check_ref's
        // completeness test.
        object.obj = {"VirtualMachine", "vm-" + take_text(input, 8)};
        const int properties = input.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < properties; ++k)
            object.properties.emplace_back(take_text(input, 24), take_text(input, 32));
        if (input.ConsumeBool())
            object.missing.push_back(take_text(input, 24));
        sent.objects.push_back(std::move(object));
    }

    // The answer is built by hand, with each input text passed through xml_escape, so after
    // parsing each text must come back exactly as it was sent.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><)" + p + R"(:Envelope xmlns:)" + p
        + R"(="http://schemas.xmlsoap.org/soap/envelope/"><)" + p
        + R"(:Body><RetrievePropertiesExResponse xmlns="urn:vim25"><returnval>)";
    // An empty token leaves the element out, so the parser must give an empty token when the
    // element is absent.
    if (!token.empty())
        xml += "<token>" + xml_escape(token) + "</token>";
    for (const auto& object : sent.objects) {
        xml += "<objects><obj type=\"" + xml_escape(object.obj.type) + "\">" + xml_escape(object.obj.value) + "</obj>";
        for (const auto& [name, value] : object.properties)
            xml += "<propSet><name>" + xml_escape(name) + "</name><val>" + xml_escape(value) + "</val></propSet>";
        for (const auto& path : object.missing)
            xml += "<missingSet><path>" + xml_escape(path) + "</path></missingSet>";
        xml += "</objects>";
    }
    xml += "</returnval></RetrievePropertiesExResponse></" + p + ":Body></" + p + ":Envelope>";

    RetrieveResult got;
    try {
        // Any Error fails the input and prints the XML that was built.
        got = parse_retrieve_result(xml, "RetrievePropertiesEx");
    } catch (const Error& e) {
        fuzz::fail(std::string("a well-formed answer was refused: ") + e.what() + "\n" + xml);
    }
    check(got.token == sent.token, "the token came back as another text");
    check(got.objects.size() == sent.objects.size(), "objects were lost or added");
    // Objects, properties and missing paths are compared position by position, so their order must
    // survive parsing.
    for (std::size_t i = 0; i < got.objects.size(); ++i) {
        check(got.objects[i].obj == sent.objects[i].obj, "an object reference came back as another");
        check(got.objects[i].properties == sent.objects[i].properties, "a property came back as another text:\n" + xml);
        check(got.objects[i].missing == sent.objects[i].missing, "a missing path came back as another text");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto split = fuzz::split_at_nul(data, size);
    // The XML text is parsed even when no NUL is present; the built answer runs only when data
    // follows the NUL.
    parse_all(split.text);
    if (split.has_rest) {
        FuzzedDataProvider input(split.rest.data(), split.rest.size());
        check_built_answer(input);
    }
    return 0;
}
