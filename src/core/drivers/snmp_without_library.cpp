#include "drivers/snmp_session.h"

// The SNMP layer of a build made without net-snmp (a Windows build, where
// net-snmp with the SNMPv3 ciphers needs an OpenSSL of its own): every request
// is refused with a message that says so, and an SNMP device shows it as its
// configuration error instead of failing silently.

namespace tessivar::snmp {

namespace {
constexpr const char* not_built = "SNMP is not available in this build (made without net-snmp)";
}

void initialise_library() {}

void set_state_directory(std::function<std::filesystem::path()>) {}

void check_security(const Security&)
{
    throw UnusableSettings(not_built);
}

GetResult get(const std::string&, const Security& security, const std::vector<std::string>&)
{
    check_security(security);
    return {};
}

} // namespace tessivar::snmp
