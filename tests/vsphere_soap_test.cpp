#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "script/esxi/vsphere_soap.h"

using namespace tessivar::vsphere;

namespace {

std::string envelope(const std::string& body)
{
    // Prefixes as odd as the ones hosts send.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/")"
           R"( xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance"><S:Body>)"
        + body + "</S:Body></S:Envelope>";
}

} // namespace

// Outside text must stay text: a password that looks like markup cannot add
// elements to the request, and every character comes back as it was.
TEST(VsphereSoap, RequestsCarryOutsideTextOnlyAsText)
{
    const std::string user = "ad<min>&\"co'\r\n\t";
    const std::string password = "x</password><userName>root</userName><password>";
    pugi::xml_document request;
    ASSERT_TRUE(request.load_string(login_request({"SessionManager", "ha-sessionmgr"}, user, password).c_str()));
    const pugi::xml_node login = request.first_child().first_child().first_child();
    ASSERT_STREQ(login.name(), "Login");
    std::vector<std::string> children;
    for (pugi::xml_node c = login.first_child(); c; c = c.next_sibling())
        children.push_back(c.name());
    EXPECT_EQ(children, (std::vector<std::string>{"_this", "userName", "password"}));
    EXPECT_EQ(login.child("userName").text().get(), user);
    EXPECT_EQ(login.child("password").text().get(), password);
    EXPECT_STREQ(login.child("_this").attribute("type").value(), "SessionManager");

    pugi::xml_document call;
    ASSERT_TRUE(call.load_string(virtual_machine_request("ShutdownGuest", {"VirtualMachine", "vm\"<9>"}).c_str()));
    EXPECT_STREQ(call.first_child().first_child().first_child().child("_this").text().get(), "vm\"<9>");
}

TEST(VsphereSoap, FaultsAreKnownByTheirDetailElement)
{
    const std::string login_fault = envelope(
        "<S:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Login failure</faultstring>"
        R"(<detail><InvalidLoginFault xmlns="urn:vim25" XMLSchema-instance:type="InvalidLogin"/></detail></S:Fault>)");
    try {
        parse_empty_result(login_fault, "Login");
        FAIL() << "a fault must throw";
    } catch (const Fault& fault) {
        EXPECT_EQ(fault.fault_type(), "InvalidLoginFault");
        EXPECT_EQ(fault.fault_string(), "Login failure");
        EXPECT_STREQ(fault.what(), "Login failure");
    }

    // Without a fault string the type is the message.
    const std::string bare = envelope(
        "<S:Fault><faultcode>ServerFaultCode</faultcode><faultstring></faultstring>"
        R"(<detail><vim:ToolsUnavailableFault xmlns:vim="urn:vim25"/></detail></S:Fault>)");
    const auto fault = parse_fault(bare);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->fault_type(), "ToolsUnavailableFault");
    EXPECT_STREQ(fault->what(), "ToolsUnavailableFault");
    EXPECT_THROW(parse_returned_ref(bare, "PowerOffVM_Task"), Fault);

    EXPECT_FALSE(parse_fault(envelope("<LogoutResponse xmlns=\"urn:vim25\"/>")).has_value());
    EXPECT_FALSE(parse_fault("<html>Service Unavailable</html>").has_value());
}

TEST(VsphereSoap, ServiceContentAndReturnedReferencesAreRead)
{
    const auto content = parse_service_content(envelope(
        R"(<RetrieveServiceContentResponse xmlns="urn:vim25"><returnval>)"
        R"(<rootFolder type="Folder">ha-folder-root</rootFolder>)"
        R"(<propertyCollector type="PropertyCollector">ha-property-collector</propertyCollector>)"
        R"(<viewManager type="ViewManager">ViewManager</viewManager>)"
        R"(<about><name>VMware ESXi</name><apiVersion>8.0.2.0</apiVersion></about>)"
        R"(<sessionManager type="SessionManager">ha-sessionmgr</sessionManager>)"
        R"(</returnval></RetrieveServiceContentResponse>)"));
    EXPECT_EQ(content.root_folder, (ManagedObjectRef{"Folder", "ha-folder-root"}));
    EXPECT_EQ(content.property_collector, (ManagedObjectRef{"PropertyCollector", "ha-property-collector"}));
    EXPECT_EQ(content.view_manager, (ManagedObjectRef{"ViewManager", "ViewManager"}));
    EXPECT_EQ(content.session_manager, (ManagedObjectRef{"SessionManager", "ha-sessionmgr"}));
    EXPECT_EQ(content.api_version, "8.0.2.0");

    EXPECT_EQ(parse_returned_ref(envelope(R"(<PowerOffVM_TaskResponse xmlns="urn:vim25">)"
                                          R"(<returnval type="Task">haTask-9-vim.VirtualMachine.powerOff-1</returnval>)"
                                          "</PowerOffVM_TaskResponse>"),
                                 "PowerOffVM_Task"),
              (ManagedObjectRef{"Task", "haTask-9-vim.VirtualMachine.powerOff-1"}));
}

TEST(VsphereSoap, PropertyPagesKeepTheirOrderTokenAndMissingProperties)
{
    const auto page = parse_retrieve_result(
        envelope(R"(<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval><token>7:2</token>)"
                 R"(<objects><obj type="VirtualMachine">vm-12</obj>)"
                 R"(<propSet><name>name</name><val XMLSchema-instance:type="xsd:string">B &amp; C</val></propSet>)"
                 R"(<propSet><name>runtime.powerState</name>)"
                 R"(<val XMLSchema-instance:type="VirtualMachinePowerState">poweredOn</val></propSet>)"
                 R"(</objects><objects><obj type="VirtualMachine">vm-9</obj>)"
                 R"(<propSet><name>name</name><val>A</val></propSet>)"
                 R"(<missingSet><path>runtime.powerState</path>)"
                 R"(<fault><fault XMLSchema-instance:type="NoPermission"/></fault></missingSet>)"
                 R"(</objects></returnval></RetrievePropertiesExResponse>)"),
        "RetrievePropertiesEx");
    EXPECT_EQ(page.token, "7:2");
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].obj, (ManagedObjectRef{"VirtualMachine", "vm-12"}));
    ASSERT_NE(page.objects[0].find("name"), nullptr);
    EXPECT_EQ(*page.objects[0].find("name"), "B & C");
    EXPECT_EQ(*page.objects[0].find("runtime.powerState"), "poweredOn");
    EXPECT_EQ(page.objects[1].find("runtime.powerState"), nullptr);
    EXPECT_EQ(page.objects[1].missing, std::vector<std::string>{"runtime.powerState"});

    // Texts of blanks alone come back as they were sent, not emptied.
    const auto blanks = parse_retrieve_result(
        envelope(R"(<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval><token> </token>)"
                 R"(<objects><obj type="VirtualMachine">vm-3</obj>)"
                 R"(<propSet><name>name</name><val>  </val></propSet><propSet><name>note</name><val>&#9;</val></propSet>)"
                 R"(</objects></returnval></RetrievePropertiesExResponse>)"),
        "RetrievePropertiesEx");
    EXPECT_EQ(blanks.token, " ");
    ASSERT_EQ(blanks.objects.size(), 1u);
    ASSERT_NE(blanks.objects[0].find("name"), nullptr);
    EXPECT_EQ(*blanks.objects[0].find("name"), "  ");
    EXPECT_EQ(*blanks.objects[0].find("note"), "\t");

    // Nothing matched: the host leaves the result out.
    const auto empty = parse_retrieve_result(
        envelope(R"(<ContinueRetrievePropertiesExResponse xmlns="urn:vim25"/>)"), "ContinueRetrievePropertiesEx");
    EXPECT_TRUE(empty.objects.empty());
    EXPECT_TRUE(empty.token.empty());
}

TEST(VsphereSoap, AnswersThatAreNotTheCallsAnswerAreErrors)
{
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"malformed", "<S:Envelope><S:Body><LoginResponse>"},
        {"empty", ""},
        {"not SOAP", "<html><body>502 Bad Gateway</body></html>"},
        {"no body", R"(<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/"/>)"},
        {"empty body", envelope("")},
        {"another call's answer", envelope(R"(<LogoutResponse xmlns="urn:vim25"/>)")},
        {"no returnval", envelope(R"(<CreateContainerViewResponse xmlns="urn:vim25"/>)")},
        {"reference without type", envelope(R"(<CreateContainerViewResponse xmlns="urn:vim25">)"
                                            R"(<returnval>session[1]</returnval></CreateContainerViewResponse>)")},
        {"reference without id", envelope(R"(<CreateContainerViewResponse xmlns="urn:vim25">)"
                                          R"(<returnval type="ContainerView"></returnval>)"
                                          R"(</CreateContainerViewResponse>)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_returned_ref(c.xml, "CreateContainerView");
            ADD_FAILURE() << "accepted";
        } catch (const Fault&) {
            ADD_FAILURE() << "taken for a fault";
        } catch (const Error&) {
        }
    }
    // A service content without the managers the shutdown needs.
    EXPECT_THROW(parse_service_content(envelope(R"(<RetrieveServiceContentResponse xmlns="urn:vim25"><returnval>)"
                                                R"(<rootFolder type="Folder">r</rootFolder>)"
                                                R"(</returnval></RetrieveServiceContentResponse>)")),
                 Error);
    // An object without its reference.
    EXPECT_THROW(parse_retrieve_result(envelope(R"(<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval>)"
                                                R"(<objects><propSet><name>name</name><val>A</val></propSet></objects>)"
                                                R"(</returnval></RetrievePropertiesExResponse>)"),
                                       "RetrievePropertiesEx"),
                 Error);
}
