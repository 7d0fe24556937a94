#pragma once

// SNMPv3 engine discovery (the probe of RFC 3414, 4): an unauthenticated,
// empty GET that the agent answers with a Report carrying its engine ID, boots
// and time. Done here rather than inside net-snmp because the library's own
// probe runs while its process-wide USM state has to stay locked, so one silent
// card would hold every other v3 poll for its whole time-out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::snmp {

struct EngineInfo {
    std::string engine_id; // raw octets
    std::uint32_t boots = 0;
    std::uint32_t time = 0;
};

// The probe message; message_id doubles as the request ID.
std::string discovery_request(std::int32_t message_id);

// The engine a reply to the probe with message_id names; nullopt for anything
// else (another message, a malformed or truncated packet, no engine ID).
// Pure, so that a fuzzer can drive it.
std::optional<EngineInfo> parse_discovery_reply(std::string_view packet, std::int32_t message_id);

struct DiscoveryResult {
    std::optional<EngineInfo> engine;
    std::string error; // why engine is empty
};

// Sends the probe to peer ("udp:host:port" or "udp6:[host]:port", as
// peer_address makes them) and waits for the answer: attempts sends, each
// waiting attempt_timeout_ms. Uses no net-snmp state, so it needs no lock.
DiscoveryResult discover_engine(const std::string& peer, int attempts = 6, int attempt_timeout_ms = 1000);

} // namespace tessivar::snmp
