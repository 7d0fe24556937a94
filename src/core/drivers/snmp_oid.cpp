/*
 * Builds the transport address that discovery and the session use, and checks dotted identifiers
 * against the limits of net-snmp's oid arrays.
 */
#include "drivers/snmp_session.h"

#include <string_view>

// The parts of the SNMP layer that need no SNMP library: the transport address
// and the parsing of numeric object identifiers.

namespace tessivar::snmp {

std::string peer_address(const std::string& host, int port)
{
    if (host.find(':') != std::string::npos)
        return "udp6:[" + host + "]:" + std::to_string(port);
    return "udp:" + host + ":" + std::to_string(port);
}

std::optional<std::vector<std::uint32_t>> parse_oid(const std::string& text)
{
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '.')
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    std::vector<std::uint32_t> arcs;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view arc = rest.substr(0, dot);
        // Empty arcs ("1..3", a trailing point) and arcs over ten digits are refused; ten digits
        // always fit uint64_t, so the UINT32_MAX check below cannot overflow.
        if (arc.empty() || arc.size() > 10)
            return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : arc) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > UINT32_MAX)
            return std::nullopt;
        arcs.push_back(static_cast<std::uint32_t>(value));
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    // At least two arcs and at most max_oid_arcs, which the session asserts equals MAX_OID_LEN.
    if (arcs.size() < 2 || arcs.size() > max_oid_arcs)
        return std::nullopt;
    return arcs;
}

} // namespace tessivar::snmp
