#pragma once

// The thin layer over net-snmp that the SNMP driver stands on: a lean one-time
// initialisation of the library, the security settings of one request, and one
// GET in a session of its own. net-snmp's headers stay out of this file so that
// their macros do not leak into the rest of the program.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct variable_list; // net-snmp's netsnmp_variable_list

namespace tessivar::snmp {

enum class Version { V1, V2c, V3 };
enum class AuthProtocol { None, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class PrivProtocol { None, DES, TripleDES, AES128, AES192, AES256 };

// How one request authenticates. A key is present only when its protocol is
// selected; a key configured for "No Auth"/"No Priv" never reaches the library.
struct Security {
    Version version = Version::V2c;
    std::string community = "public";      // v1 and v2c
    std::string user;                      // v3
    AuthProtocol auth = AuthProtocol::None;
    std::optional<std::string> auth_key;
    PrivProtocol priv = PrivProtocol::None;
    std::optional<std::string> priv_key;
};

// Settings the library cannot use. The message says why, for the user.
class UnusableSettings : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws UnusableSettings when a request with these settings could never be
// sent: a protocol this build of net-snmp lacks (3DES), privacy without
// authentication, a key too short to derive a USM key from.
void check_security(const Security& security);

// One returned variable binding, as far as decoding needs it.
struct Varbind {
    std::string oid;                     // dotted numeric text, no leading point
    std::optional<double> number;        // nullopt: not a number (text, a missing-object marker...)
};

struct GetResult {
    // False when the request failed (no answer, a transport or security
    // failure) or the agent answered with an error status; varbinds are then empty.
    bool ok = false;
    std::string error;
    std::vector<Varbind> varbinds;
};

// Sends one GET for oids to peer (a net-snmp transport address such as
// "udp:127.0.0.1:161") and waits for the answer with the library's default
// time-out and retries (1 s, 5 retries). Never throws for network or agent
// failures; throws UnusableSettings for settings check_security refuses and
// std::invalid_argument for an object identifier that is not dotted numeric text.
GetResult get(const std::string& peer, const Security& security, const std::vector<std::string>& oids);

// The transport address for host and port: "udp:host:port", or
// "udp6:[host]:port" for an IPv6 literal.
std::string peer_address(const std::string& host, int port);

// The most arcs an object identifier may have (net-snmp's MAX_OID_LEN).
inline constexpr std::size_t max_oid_arcs = 128;

// Parses dotted numeric text ("1.3.6.1", a leading point allowed) into its
// arcs; nullopt when it is not one.
std::optional<std::vector<std::uint32_t>> parse_oid(const std::string& text);

// The number a variable binding carries: the integer types (INTEGER, Counter32,
// Gauge32/Unsigned32, TimeTicks, Counter64) as a double, which holds every
// value the conversions downstream can use; nullopt for anything else, and for a
// binding whose value buffer is too short for its type. Pure, so that a fuzzer
// can drive it with parsed packets.
std::optional<double> varbind_number(const variable_list& variable);

// Initialises net-snmp once per process: no configuration files, no MIB
// modules, no persistent state, library messages to standard error. Safe to call
// from any thread; every other function here calls it.
void initialise_library();

// The folder the library may keep state in (never /var/lib/snmp); asked once, when
// the library is first set up. Nothing set: the library keeps no state folder.
void set_state_directory(std::function<std::filesystem::path()> locate);

} // namespace tessivar::snmp
