// The SNMP driver: the pure pieces (security settings, decoding) on their own,
// and the whole driver against a private snmpd started by the fixture.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "data/device_data.h"
#include "device_manager.h"
#include "drivers/driver.h"
#include "drivers/snmp_driver.h"
#include "drivers/snmp_engine_discovery.h"
#include "drivers/snmp_session.h"
#include "support/snmp_agent.h"
#include "support/test_env.h"
#include "utils/json_util.h"
#include "utils/posix_handles.h"

namespace tessivar {
namespace {

using test::SnmpAgent;

// The instance OIDs are written as dotted text, the form the driver parses; the trailing .0 marks
// a scalar instance, while kOutputVoltage ends in .1 to pick the first row of a table.
const std::string kSource = "1.3.6.1.2.1.33.1.4.1.0";         // upsOutputSource
const std::string kCharge = "1.3.6.1.2.1.33.1.2.4.0";         // upsEstimatedChargeRemaining
const std::string kOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2.1"; // upsOutputVoltage, line 1
const std::string kModel = "1.3.6.1.2.1.33.1.1.2.0";          // upsIdentModel (text)
// A protocol naming this OID lets a poll against the agent meet an object the agent lacks.
const std::string kBatteryCurrent = "1.3.6.1.2.1.33.1.2.6.0"; // not served by the test agent

// The stored values of a store, as one JSON object (integers stay integers).
Json stored(const DeviceData& data)
{
    // The keys from get_keys are read back through get and dereferenced, so the result is a plain
    // object that compares directly with the expected values in the agent tests.
    Json values = Json::object();
    for (const auto& key : data.get_keys())
        values[key] = *data.get(key);
    return values;
}

// Turns the decoder's list of (variable, value) pairs into an object so tests compare contents
// regardless of order; a variable listed twice would keep its last value.
Json decoded_object(const SnmpDecoded& decoded)
{
    Json values = Json::object();
    for (const auto& [vid, value] : decoded.values)
        values[vid] = value;
    return values;
}

// --- decoding ------------------------------------------------------------------

TEST(SnmpDecodeTest, AppliesTypeScaleMapAndRounding)
{
    struct Case {
        const char* what;
        Json entry;
        double raw;
        const char* expected; // JSON text, so that 229 and 229.0 differ
    };
    // Worked cases: int16_b reads the raw value as two's complement, so 65535 − 65536 = −1, and
    // coff 0.1 then gives −0.1; 32768 − 65536 = −32768, while 32767 stays. With no type and coff
    // 0.1, 2297 becomes 229.7, which shows uint16_b is the default. With map "3:1;4:2;5:1", raw 4
    // gives 2, and raw 2 matches no rule and gives 0.
    const std::vector<Case> cases = {
        {"int16_b wraps above 32767", {{"type", "int16_b"}}, 65535, "-1"},
        {"int16_b wraps, then scales", {{"type", "int16_b"}, {"coff", 0.1}}, 65535, "-0.1"},
        {"int16_b keeps 32767", {{"type", "int16_b"}}, 32767, "32767"},
        {"int16_b 32768 is the lowest", {{"type", "int16_b"}}, 32768, "-32768"},
        {"uint16_b keeps 65535", {{"type", "uint16_b"}}, 65535, "65535"},
        {"uint16_b scales", {{"type", "uint16_b"}, {"coff", 0.1}}, 65535, "6553.5"},
        {"the default type is uint16_b", {{"coff", 0.1}}, 2297, "229.7"},
        {"a negative INTEGER stays negative", Json::object(), -5, "-5"},
        {"32-bit counters are not cut to 16 bits", Json::object(), 4000000000.0, "4000000000"},
        {"coff 1 stores whole numbers", {{"coff", 1}}, 230, "230"},
        {"coff 0.01 gives two decimals", {{"coff", 0.01}}, 12345, "123.45"},
        {"a map picks its target", {{"map", "3:1;4:2;5:1"}}, 4, "2"},
        {"a map without a matching rule gives 0", {{"map", "3:1;4:2;5:1"}}, 2, "0"},
        {"an empty map is no map", {{"map", ""}}, 7, "7"},
    };
    // Each case adds the same OID to its entry so that it becomes a full variable named v, and the
    // single varbind passed in matches it.
    for (const auto& c : cases) {
        Json entry = c.entry;
        entry["oid"] = "1.3.6.1.4.1.99.1.0";
        const Json protocol = {{"v", entry}};
        // The decoder takes (OID, optional number) pairs plus the protocol table and returns the
        // decoded values with a completeness flag.
        const auto decoded = decode_snmp_varbinds({{"1.3.6.1.4.1.99.1.0", c.raw}}, protocol);
        EXPECT_TRUE(decoded.complete) << c.what;
        ASSERT_EQ(decoded.values.size(), 1u) << c.what;
        // Comparing dump() text keeps integer and floating results apart, because 229 and 229.0
        // compare equal as Json but print differently.
        EXPECT_EQ(decoded.values[0].second.dump(), c.expected) << c.what;
    }
}

TEST(SnmpDecodeTest, EveryVariableNamingAnIdentifierGetsItsValue)
{
    // Only keys whose value is an object with an oid count as variables. Two of them can share
    // kSource, each applying its own map: raw 5 gives 1 through "3:1;4:2;5:1" and 1 through "5:1".
    // The OID with a leading dot still matches the varbind, and the result shows that the
    // string-typed and unreturned variables are left out.
    const Json protocol = {
        {"supply.source", {{"oid", kSource}, {"map", "3:1;4:2;5:1"}}},
        {"max_regs", 125}, // a setting, not a variable
        {"1004", {{"oid", kSource}, {"map", "5:1"}}},
        {"output.voltage", {{"oid", kOutputVoltage}}}, // not returned: keeps its old value
        {"model", {{"oid", kSource}, {"type", "string"}}}, // not decoded for SNMP
        {"with.point", {{"oid", "." + kSource}}},
    };
    // The first varbind carries an OID that no variable asks for; it is ignored and does not make
    // the result incomplete.
    const auto decoded = decode_snmp_varbinds({{"1.3.6.1.4.1.99.9.0", 9}, {kSource, 5}}, protocol);
    EXPECT_TRUE(decoded.complete);
    EXPECT_EQ(decoded_object(decoded), Json({{"supply.source", 1}, {"1004", 1}, {"with.point", 5}}));
}

TEST(SnmpDecodeTest, ANonNumberEndsDecodingWithEarlierValuesKept)
{
    const Json protocol = {
        {"charge", {{"oid", kCharge}}},
        {"model", {{"oid", kModel}}},
        {"voltage", {{"oid", kOutputVoltage}}},
    };
    // std::nullopt stands for a value that is not a number. Decoding stops there, so charge 80 is
    // kept, but voltage 230, although it comes after, is never decoded.
    const auto decoded = decode_snmp_varbinds({{kCharge, 80}, {kModel, std::nullopt}, {kOutputVoltage, 230}}, protocol);
    EXPECT_FALSE(decoded.complete);
    EXPECT_EQ(decoded_object(decoded), Json({{"charge", 80}}));

    // A value no decoded variable needs cannot fail the poll.
    const Json text_only = {{"charge", {{"oid", kCharge}}}, {"model", {{"oid", kModel}, {"type", "string"}}}};
    // The non-number here belongs to a string-typed variable, which SNMP decoding skips, so the
    // result stays complete.
    EXPECT_TRUE(decode_snmp_varbinds({{kCharge, 80}, {kModel, std::nullopt}}, text_only).complete);
}

TEST(SnmpValueTest, OnlyIntegerTypesReadAsNumbers)
{
    oid name[] = {1, 3, 6, 1, 4, 1, 99, 1, 0};
    struct Case {
        const char* what;
        u_char type;
        std::vector<u_char> bytes;
        std::optional<double> expected;
    };
    // Copies the object representation of a host value, which is the byte form handed to net-snmp
    // below for each ASN type: long for INTEGER and unsigned long for the 32-bit unsigned types.
    const auto bytes_of = [](const auto& value) {
        const auto* p = reinterpret_cast<const u_char*>(&value);
        return std::vector<u_char>(p, p + sizeof value);
    };
    // counter64 holds high then low words, so {1, 2} is 1 × 4294967296 + 2 = 4294967298, the
    // expected number.
    const counter64 big{0x1, 0x2};
    // Only the integer ASN types read as numbers; an octet string of digits, an OID, the two
    // exception markers and NULL all give nullopt.
    const std::vector<Case> cases = {
        {"INTEGER", ASN_INTEGER, bytes_of(long{-7}), -7.0},
        {"Gauge32 at its top", ASN_GAUGE, bytes_of(static_cast<unsigned long>(4294967295UL)), 4294967295.0},
        {"Counter32", ASN_COUNTER, bytes_of(static_cast<unsigned long>(12)), 12.0},
        {"TimeTicks", ASN_TIMETICKS, bytes_of(static_cast<unsigned long>(12345)), 12345.0},
        {"Counter64", ASN_COUNTER64, bytes_of(big), 4294967298.0},
        {"a text holding digits", ASN_OCTET_STR, {'1', '2', '3'}, std::nullopt},
        {"an object identifier", ASN_OBJECT_ID, bytes_of(oid{1}), std::nullopt},
        {"noSuchObject", SNMP_NOSUCHOBJECT, {}, std::nullopt},
        {"noSuchInstance", SNMP_NOSUCHINSTANCE, {}, std::nullopt},
        {"NULL", ASN_NULL, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        netsnmp_variable_list* list = nullptr;
        // The exception and NULL cases pass no bytes, so a null pointer with length 0 is handed
        // over instead of an empty vector's data().
        ASSERT_NE(snmp_varlist_add_variable(&list, name, OID_LENGTH(name), c.type,
                                            c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size()),
                  nullptr)
            << c.what;
        EXPECT_EQ(snmp::varbind_number(*list), c.expected) << c.what;
        // Each case builds its own one-entry list, and it is freed before the next one is built.
        snmp_free_varbind(list);
    }
}

TEST(SnmpValueTest, ObjectIdentifiersMustBeDottedNumbers)
{
    using Arcs = std::vector<std::uint32_t>;
    // A leading dot is accepted, and arcs reach the full 32-bit range, up to 4294967295. A list of
    // 4294967296 overflows and is refused, as are empty input, a lone dot, a single arc, empty
    // arcs, a trailing dot, letters, spaces and signs.
    EXPECT_EQ(snmp::parse_oid("1.3.6.1.2.1.33.1.4.1.0"), Arcs({1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0}));
    EXPECT_EQ(snmp::parse_oid(".1.3.6"), Arcs({1, 3, 6}));
    EXPECT_EQ(snmp::parse_oid("1.3.4294967295"), Arcs({1, 3, 4294967295u}));
    for (const char* bad : {"", ".", "1", "1..3", "1.3.", "1.3.x", "iso.3.6", "1.3.4294967296", " 1.3.6", "1.-3"})
        EXPECT_FALSE(snmp::parse_oid(bad)) << bad;
}

TEST(SnmpValueTest, PeerAddressesNameTheUdpTransport)
{
    // Host names and IPv4 addresses get the udp: prefix, while an IPv6 literal gets udp6: and
    // brackets so that its colons stay apart from the port.
    EXPECT_EQ(snmp::peer_address("127.0.0.1", 161), "udp:127.0.0.1:161");
    EXPECT_EQ(snmp::peer_address("ups-card.local", 1161), "udp:ups-card.local:1161");
    EXPECT_EQ(snmp::peer_address("::1", 161), "udp6:[::1]:161");
}

// --- settings ------------------------------------------------------------------

TEST(SnmpSecurityTest, ConfigSelectsVersionProtocolsAndKeys)
{
    {
        // Version names match regardless of case (V1, v2C, v3 all work), and without a community
        // the driver uses "public".
        const auto s = SNMPDriver::make_security({{"version", "V1"}});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->version, snmp::Version::V1);
        EXPECT_EQ(s->community, "public");
    }
    {
        const auto s = SNMPDriver::make_security({{"version", "v2C"}, {"community", "upsread"}});
        ASSERT_TRUE(s);
        EXPECT_EQ(s->version, snmp::Version::V2c);
        EXPECT_EQ(s->community, "upsread");
    }
    {
        // Authenticated, unencrypted: the configured privacy key stays behind.
        const auto s = SNMPDriver::make_security({{"version", "V3"}, {"username", "ups"}, {"auth_proto", "SHA-256"},
                                                  {"auth_key", "authpass-1"}, {"priv_proto", "No Priv"},
                                                  {"priv_key", "privpass-1"}});
        // With priv_proto "No Priv", priv_key is left unset even though the config holds one, so
        // no privacy key can reach a request.
        ASSERT_TRUE(s);
        EXPECT_EQ(s->user, "ups");
        EXPECT_EQ(s->auth, snmp::AuthProtocol::SHA256);
        EXPECT_EQ(s->auth_key, "authpass-1");
        EXPECT_EQ(s->priv, snmp::PrivProtocol::None);
        EXPECT_FALSE(s->priv_key);
    }
    {
        // Names outside the tables select nothing, and their keys stay behind.
        const auto s = SNMPDriver::make_security({{"version", "v3"}, {"auth_proto", "sha256"}, {"auth_key", "k-123456"},
                                                  {"priv_proto", "Blowfish"}, {"priv_key", "k-123456"}});
        // Protocol names match exactly, so "sha256" selects no authentication and its key is
        // dropped. With no username, user becomes the empty string.
        ASSERT_TRUE(s);
        EXPECT_EQ(s->auth, snmp::AuthProtocol::None);
        EXPECT_FALSE(s->auth_key);
        EXPECT_EQ(s->priv, snmp::PrivProtocol::None);
        EXPECT_FALSE(s->priv_key);
        EXPECT_EQ(s->user, "");
    }
    // These are the full name tables that the two loops below check entry by entry.
    const std::vector<std::pair<std::string, snmp::AuthProtocol>> auths = {
        {"MD5", snmp::AuthProtocol::MD5},       {"SHA-1", snmp::AuthProtocol::SHA1},
        {"SHA-224", snmp::AuthProtocol::SHA224}, {"SHA-256", snmp::AuthProtocol::SHA256},
        {"SHA-384", snmp::AuthProtocol::SHA384}, {"SHA-512", snmp::AuthProtocol::SHA512},
        {"No Auth", snmp::AuthProtocol::None},
    };
    for (const auto& [name, protocol] : auths)
        EXPECT_EQ(SNMPDriver::make_security({{"version", "V3"}, {"auth_proto", name}})->auth, protocol) << name;
    const std::vector<std::pair<std::string, snmp::PrivProtocol>> privs = {
        {"DES", snmp::PrivProtocol::DES},         {"3DES", snmp::PrivProtocol::TripleDES},
        {"AES-128", snmp::PrivProtocol::AES128}, {"AES-192", snmp::PrivProtocol::AES192},
        {"AES-256", snmp::PrivProtocol::AES256}, {"No Priv", snmp::PrivProtocol::None},
    };
    for (const auto& [name, protocol] : privs)
        EXPECT_EQ(SNMPDriver::make_security({{"version", "V3"}, {"priv_proto", name}})->priv, protocol) << name;

    // An unknown version gives an empty result instead of settings.
    EXPECT_FALSE(SNMPDriver::make_security({{"version", "v4"}}));
}

TEST(SnmpDriverTest, AConfigWithoutVersionCreatesNoDevice)
{
    DeviceData data;
    const Json protocol = {{"charge", {{"oid", kCharge}}}};
    // The driver type name matches regardless of case. A config with no version, or with a numeric
    // one, throws on creation, but a V2c config without a host is accepted here, so the remaining
    // checks wait until polling.
    EXPECT_THROW(Driver::create_driver("SNMP", {{"host", "127.0.0.1"}, {"port", 161}}, protocol, data),
                 std::runtime_error);
    EXPECT_THROW(Driver::create_driver("snmp", {{"version", 3}}, protocol, data), std::runtime_error);
    EXPECT_NO_THROW(Driver::create_driver("Snmp", {{"version", "V2c"}}, protocol, data));
}

TEST(SnmpDriverTest, UnusableSettingsAreReportedOnceAndKeepTheDeviceOffline)
{
    // Each case below changes this working v3 config in one place, so that each message can be
    // traced to exactly one setting.
    const Json good_v3 = {{"version", "V3"}, {"username", "u"}, {"host", "127.0.0.1"}, {"port", 9},
                          {"auth_proto", "SHA-1"}, {"auth_key", "authpass-1"}};
    const Json protocol = {{"charge", {{"oid", kCharge}}}};
    struct Case {
        Json config_changes;
        Json protocol;
        const char* expected;
    };
    // 3DES is accepted by make_security but refused by the driver. DES without a key fails the
    // same length check as a short key. Port 0 is refused. The last two cases break the protocol
    // table instead of the config: a variable with no oid, and a symbolic OID.
    const std::vector<Case> cases = {
        {{{"priv_proto", "3DES"}, {"priv_key", "privpass-1"}}, protocol, "3DES"},
        {{{"auth_proto", "No Auth"}, {"priv_proto", "AES-128"}, {"priv_key", "privpass-1"}}, protocol,
         "privacy needs an authentication protocol"},
        {{{"auth_key", "short"}}, protocol, "authentication key must be at least 8 characters"},
        {{{"priv_proto", "DES"}}, protocol, "privacy key must be at least 8 characters"},
        {{{"version", "V4"}}, protocol, "is not V1, V2c or V3"},
        {{{"port", 0}}, protocol, "port must be a whole number"},
        {{{"host", nullptr}}, protocol, "no host"},
        {Json::object(), {{"charge", {{"oid", kCharge}}}, {"lost", {{"coff", 1}}}}, "\"lost\" has no \"oid\""},
        {Json::object(), {{"charge", {{"oid", "upsCharge.0"}}}}, "not numeric"},
    };
    for (const auto& c : cases) {
        Json config = good_v3;
        config.update(c.config_changes);
        DeviceData data;
        SNMPDriver driver(config, c.protocol, data);
        // connect() succeeds even with unusable settings; the problem comes out only when
        // sync_data runs.
        EXPECT_TRUE(driver.connect());
        // Stderr is captured across two failing polls: find equal to rfind proves the message was
        // printed once, while last_error() still holds it after the second poll.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(driver.sync_data()) << c.expected;
        EXPECT_FALSE(driver.sync_data()) << c.expected;
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_EQ(output.find(c.expected), output.rfind(c.expected)) << "reported more than once: " << output;
        EXPECT_NE(driver.last_error().find(c.expected), std::string::npos) << driver.last_error();
        EXPECT_TRUE(driver.disconnect());
    }
}

TEST(SnmpDriverTest, WritesAreRefusedAndQueuedOnesDropped)
{
    DeviceData data;
    data.set("charge", 80);
    // The store accepts the write and marks it pending, which the driver must then throw away.
    ASSERT_TRUE(data.write_data("charge", 50)); // the store itself would queue it
    SNMPDriver driver({{"version", "V2c"}, {"host", "127.0.0.1"}, {"port", 0}}, {{"charge", {{"oid", kCharge}}}},
                      data);
    EXPECT_FALSE(driver.supports_writes());
    testing::internal::CaptureStderr();
    // The sync fails on port 0, and its result and stderr are ignored; the point is that the
    // queued write is cleared and charge keeps 80, not 50.
    driver.sync_data();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(data.is_need_write());
    EXPECT_EQ(data.get("charge"), Json(80));
}

// --- against a real agent -------------------------------------------------------

class SnmpAgentTest : public ::testing::Test {
protected:
    // One agent serves the whole suite. A test that calls set_values restores the defaults before
    // it ends, so later tests see the same values.
    static void SetUpTestSuite() { agent_ = std::make_unique<SnmpAgent>(); }
    static void TearDownTestSuite() { agent_.reset(); }

    static Json community_config(const std::string& version, const std::string& community)
    {
        return {{"version", version}, {"host", "127.0.0.1"}, {"port", agent_->port()}, {"community", community}};
    }

    // All four key fields are passed even when empty; make_security decides which ones reach the
    // request.
    static Json v3_config(const std::string& user, const std::string& auth, const std::string& auth_key,
                          const std::string& priv, const std::string& priv_key)
    {
        return {{"version", "V3"},      {"host", "127.0.0.1"}, {"port", agent_->port()},
                {"username", user},     {"auth_proto", auth},  {"auth_key", auth_key},
                {"priv_proto", priv},   {"priv_key", priv_key}};
    }

    static const Json& protocol()
    {
        // The function-local static is built once; its initialisation is thread-safe, which
        // matters for the threaded test. supply.source and 1004 read the same OID through
        // different maps.
        static const Json table = {
            {"battery.capacity", {{"oid", kCharge}}},
            {"output.voltage", {{"oid", kOutputVoltage}}},
            {"supply.source", {{"oid", kSource}, {"map", "3:1;4:2;5:1"}}},
            {"1004", {{"oid", kSource}, {"map", "5:1"}}},
        };
        return table;
    }

    // Polls once with a fresh driver; the store is returned for inspection.
    struct Poll {
        bool ok;
        std::string error;
        Json values;
    };
    // Each call builds a fresh store and driver, so only state kept by the library can link one
    // poll to the next. It calls sync_data without calling connect first.
    static Poll poll(const Json& config, const Json& table = protocol())
    {
        DeviceData data;
        SNMPDriver driver(config, table, data);
        const bool ok = driver.sync_data();
        return {ok, driver.last_error(), stored(data)};
    }

    static std::unique_ptr<SnmpAgent> agent_;
};

std::unique_ptr<SnmpAgent> SnmpAgentTest::agent_;

// supply.source 1 with 1004 at 0 means the agent's default source is raw 3: raw 5 would make 1004
// equal 1, and raw 4 would give supply.source 2.
const Json kNormalValues = {{"battery.capacity", 100}, {"output.voltage", 229}, {"supply.source", 1}, {"1004", 0}};

TEST_F(SnmpAgentTest, CommunityVersionsReadTheAgent)
{
    // Version names are given in different cases, and both communities are accepted by the agent.
    for (const auto& [version, community] :
         std::vector<std::pair<std::string, std::string>>{{"V1", "public"}, {"v2c", "public"}, {"V2c", "upsread"}}) {
        const auto result = poll(community_config(version, community));
        EXPECT_TRUE(result.ok) << version << " " << community << ": " << result.error;
        EXPECT_EQ(result.values, kNormalValues) << version;
    }

    // Mains fails: the next poll sees it.
    agent_->set_values(SnmpAgent::default_values() + ".1.3.6.1.2.1.33.1.4.1.0 integer 5\n"
                       + ".1.3.6.1.2.1.33.1.2.4.0 integer 80\n");
    const auto failure = poll(community_config("V2c", "public"));
    // The defaults are restored before any check runs, so later tests see them whatever the checks
    // find.
    agent_->set_values(SnmpAgent::default_values());
    EXPECT_TRUE(failure.ok) << failure.error;
    EXPECT_EQ(failure.values,
              Json({{"battery.capacity", 80}, {"output.voltage", 229}, {"supply.source", 1}, {"1004", 1}}));
}

TEST_F(SnmpAgentTest, EveryV3SecurityLevelAndProtocolReadsTheAgent)
{
    struct Case {
        const char* user;
        const char* auth;
        const char* auth_key;
        const char* priv;
        const char* priv_key;
    };
    // Each user name must exist on the agent with exactly these protocols and keys; the last two
    // cases check that unused keys are not sent.
    const std::vector<Case> cases = {
        {"noauth", "No Auth", "", "No Priv", ""},
        {"md5", "MD5", "authpass-md5", "No Priv", ""},
        {"sha", "SHA-1", "authpass-sha", "No Priv", ""},
        {"sha224", "SHA-224", "authpass-sha224", "No Priv", ""},
        {"sha256", "SHA-256", "authpass-sha256", "No Priv", ""},
        {"sha384", "SHA-384", "authpass-sha384", "No Priv", ""},
        {"sha512", "SHA-512", "authpass-sha512", "No Priv", ""},
        {"md5-des", "MD5", "authpass-md5", "DES", "privpass-des"},
        {"sha-aes", "SHA-1", "authpass-sha", "AES-128", "privpass-aes"},
        {"sha256-aes192", "SHA-256", "authpass-sha256", "AES-192", "privpass-aes192"},
        {"sha512-aes256", "SHA-512", "authpass-sha512", "AES-256", "privpass-aes256"},
        // A user made without privacy answers only if the configured privacy
        // key is really left out of the request.
        {"sha256", "SHA-256", "authpass-sha256", "No Priv", "privpass-unused"},
        // Likewise a key configured for "No Auth".
        {"noauth", "No Auth", "authpass-unused", "No Priv", ""},
    };
    for (const auto& c : cases) {
        const auto result = poll(v3_config(c.user, c.auth, c.auth_key, c.priv, c.priv_key));
        EXPECT_TRUE(result.ok) << c.user << " " << c.auth << "/" << c.priv << ": " << result.error;
        EXPECT_EQ(result.values, kNormalValues) << c.user;
    }
}

TEST_F(SnmpAgentTest, WrongV3CredentialsFailEvenAfterAGoodSession)
{
    const auto good = v3_config("sha256-aes192", "SHA-256", "authpass-sha256", "AES-192", "privpass-aes192");
    // A first good poll puts the user and its keys into the library's per-process state, which the
    // following wrong polls could otherwise reuse.
    ASSERT_TRUE(poll(good).ok);

    // The library caches the user and its keys per process; a changed key must
    // not ride on the cached one.
    auto wrong_auth = good;
    wrong_auth["auth_key"] = "wrong-authpass";
    const auto auth_result = poll(wrong_auth);
    EXPECT_FALSE(auth_result.ok);
    // A failed authentication stores nothing at all.
    EXPECT_EQ(auth_result.values, Json::object());

    auto unknown_user = good;
    unknown_user["username"] = "nobody";
    EXPECT_FALSE(poll(unknown_user).ok);

    // A good poll after the failures shows that the wrong attempts did not spoil the cached state
    // of the good user.
    EXPECT_TRUE(poll(good).ok);

    // A wrong privacy key: the agent cannot decrypt and stays silent.
    auto wrong_priv = good;
    wrong_priv["priv_key"] = "wrong-privpass";
    const auto priv_result = poll(wrong_priv);
    EXPECT_FALSE(priv_result.ok);
    EXPECT_EQ(priv_result.values, Json::object());
}

TEST_F(SnmpAgentTest, DevicesPollAtTheSameTimeOnDifferentThreads)
{
    // The pool polls several cards at once; the library's process-wide state
    // (USM users, engine times) must survive that.
    const std::vector<Json> configs = {
        v3_config("sha-aes", "SHA-1", "authpass-sha", "AES-128", "privpass-aes"),
        v3_config("sha512-aes256", "SHA-512", "authpass-sha512", "AES-256", "privpass-aes256"),
        v3_config("md5", "MD5", "authpass-md5", "No Priv", ""),
        community_config("V2c", "public"),
        community_config("V1", "public"),
    };
    // Each thread owns its own store and driver and writes only its own slot in good, so the
    // library's process-wide state is the only thing the threads share.
    std::vector<int> good(configs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        threads.emplace_back([&, i] {
            DeviceData data;
            SNMPDriver driver(configs[i], protocol(), data);
            // Five polls per thread; every one of them must succeed, so a single lost or mixed-up
            // reply shows up as a count below 5.
            for (int round = 0; round < 5; ++round)
                good[i] += driver.sync_data() ? 1 : 0;
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < configs.size(); ++i)
        EXPECT_EQ(good[i], 5) << configs[i].dump();
}

// A UDP socket on 127.0.0.1 that receives and never answers: a card that
// stopped talking.
class SilentCard {
public:
    // The address is value-initialised, so its port is 0 and the kernel picks a free one;
    // getsockname then reads that port back for the driver config.
    SilentCard() : socket_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The 10 s receive time-out limits how long received() can block.
        const timeval wait{10, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    int port() const { return port_; }
    // Waits (up to 10 s) for a datagram; true when one came.
    bool received()
    {
        char buffer[2048];
        // recv returns −1 when the time-out expires, so only a real datagram counts.
        return ::recv(socket_.get(), buffer, sizeof buffer, 0) > 0;
    }

private:
    FileDescriptor socket_;
    int port_ = 0;
};

// Sends the engine probe to the agent and returns its raw answer.
std::string probe_answer(int port, std::int32_t message_id)
{
    // Sends one discovery request with the given message id and waits up to 5 s; an empty string
    // means no answer came.
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const timeval wait{5, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = snmp::discovery_request(message_id);
    ::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    char buffer[2048];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

TEST_F(SnmpAgentTest, EngineDiscoveryReadsTheAgentsEngineAndRefusesAnythingElse)
{
    const std::string answer = probe_answer(agent_->port(), 4242);
    ASSERT_FALSE(answer.empty()) << "the agent answers the probe";
    // The reply parses only when its message id matches the one sent in the probe.
    const auto engine = snmp::parse_discovery_reply(answer, 4242);
    ASSERT_TRUE(engine);
    // net-snmp's text engine ID: 0x80, its enterprise number, format 4, the text.
    EXPECT_EQ(engine->engine_id, std::string("\x80\x00\x1f\x88\x04", 5) + "tessivartest");
    // Time and boots are unsigned, so a positive sum means the agent reported at least one of them
    // as non-zero.
    EXPECT_GT(engine->time + engine->boots, 0u);

    EXPECT_FALSE(snmp::parse_discovery_reply(answer, 4243)) << "an answer to another probe";
    // Every proper prefix of a valid reply, down to length 0, must be refused rather than partly
    // read.
    for (std::size_t length = 0; length < answer.size(); ++length)
        EXPECT_FALSE(snmp::parse_discovery_reply(answer.substr(0, length), 4242)) << "cut at " << length;

    // The library-side discovery, given only the peer address, must find the same engine ID as the
    // hand-parsed probe.
    const auto found = snmp::discover_engine(snmp::peer_address("127.0.0.1", agent_->port()));
    ASSERT_TRUE(found.engine) << found.error;
    EXPECT_EQ(found.engine->engine_id, engine->engine_id);
}

TEST_F(SnmpAgentTest, SilentV3CardsDoNotHoldAHealthyOne)
{
    // Three v3 cards that stopped answering are being polled (each waits its
    // full time-out, about 6 s) when a healthy v3 card is polled: its poll
    // must not wait for theirs.
    std::vector<std::unique_ptr<SilentCard>> cards;
    // Each SilentCard binds its own port, so each silent poll times out on its own socket.
    for (int i = 0; i < 3; ++i)
        cards.push_back(std::make_unique<SilentCard>());
    std::atomic<int> silent_done{0};
    std::vector<std::thread> silent_polls;
    for (const auto& card : cards) {
        Json config = v3_config("sha-aes", "SHA-1", "authpass-sha", "AES-128", "privpass-aes");
        config["port"] = card->port();
        // Each thread copies its config and bumps the shared atomic counter only after its poll
        // has failed.
        silent_polls.emplace_back([config, &silent_done] {
            const auto result = poll(config);
            EXPECT_FALSE(result.ok);
            ++silent_done;
        });
    }
    // Waiting for a datagram on each card ensures all three silent polls are in flight before the
    // healthy poll starts.
    for (const auto& card : cards)
        ASSERT_TRUE(card->received()) << "every silent poll is under way";

    const auto healthy = poll(v3_config("sha256-aes192", "SHA-256", "authpass-sha256", "AES-192", "privpass-aes192"));
    // The counter is read before the joins. A value of 0 means that no silent poll finished while
    // the healthy one ran, so the healthy poll did not queue behind them.
    const int finished_meanwhile = silent_done.load();
    for (auto& thread : silent_polls)
        thread.join();
    EXPECT_TRUE(healthy.ok) << healthy.error;
    EXPECT_EQ(healthy.values, kNormalValues);
    EXPECT_EQ(finished_meanwhile, 0) << "the healthy poll waited for a silent card";
}

TEST_F(SnmpAgentTest, AWrongCommunityGetsNoAnswer)
{
    // The agent ignores an unknown community, so the only failure the driver can report is a
    // time-out, and nothing is stored.
    const auto result = poll(community_config("V2c", "wrong"));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("time-out"), std::string::npos) << result.error;
    EXPECT_EQ(result.values, Json::object());
}

TEST_F(SnmpAgentTest, MissingObjectsAndTextValuesFailThePoll)
{
    const Json with_missing = {
        {"battery.capacity", {{"oid", kCharge}}},
        {"battery.current", {{"oid", kBatteryCurrent}}},
        {"output.voltage", {{"oid", kOutputVoltage}}},
    };
    // v1: the agent answers noSuchName for the whole request.
    const auto v1 = poll(community_config("V1", "public"), with_missing);
    // Under v1, one missing object makes the agent return an error status for the whole request,
    // so no value is stored.
    EXPECT_FALSE(v1.ok);
    EXPECT_NE(v1.error.find("error status"), std::string::npos) << v1.error;
    EXPECT_EQ(v1.values, Json::object());

    // v2c: the missing object comes back as a marker; what came before it is kept.
    const auto v2c = poll(community_config("V2c", "public"), with_missing);
    // Under v2c, the noSuchObject marker for battery.current stops decoding: capacity, which comes
    // before it, is kept, and voltage, which comes after, is not.
    EXPECT_FALSE(v2c.ok);
    EXPECT_EQ(v2c.values, Json({{"battery.capacity", 100}}));

    const Json with_text = {
        {"battery.capacity", {{"oid", kCharge}}},
        {"model", {{"oid", kModel}}},
        {"output.voltage", {{"oid", kOutputVoltage}}},
    };
    // The model is an octet string, and without type "string" it counts as a non-number, so the
    // poll fails at the same place.
    const auto text = poll(community_config("V2c", "public"), with_text);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.values, Json({{"battery.capacity", 100}}));
}

TEST_F(SnmpAgentTest, ASilentAgentTakesTheDeviceOfflineAndBackOnline)
{
    double now = 1000;
    // The lambda stands in for the clock, so online time is driven by now, while the real wait is
    // measured separately with steady_clock.
    SingleDevice device("0", "snmp", protocol(), community_config("V2c", "public"), [&now] { return now; });
    device.run_once(); // connects
    device.run_once(); // polls
    ASSERT_TRUE(device.get_is_online());
    ASSERT_EQ(device.get_data("battery.capacity"), Json(100));

    agent_->pause();
    // The last good poll was at now = 1000: the device is still online at 1031 and offline at
    // 1032.
    now += 31;
    EXPECT_TRUE(device.get_is_online()) << "online for 31 s after the last good poll";
    now += 1;
    EXPECT_FALSE(device.get_is_online());
    const auto started = std::chrono::steady_clock::now();
    device.run_once(); // fails after the library's time-out and retries, and disconnects
    const auto waited = std::chrono::steady_clock::now() - started;
    // The pause makes the poll run through the library's time-out and retries; the 10 s bound
    // checks that this stays short.
    EXPECT_LT(waited, std::chrono::seconds(10)) << "a silent agent holds a worker only a few seconds";
    EXPECT_FALSE(device.get_is_online());
    EXPECT_EQ(device.get_data("battery.capacity"), Json(100)) << "going offline clears nothing";

    agent_->resume();
    agent_->set_values(SnmpAgent::default_values() + ".1.3.6.1.2.1.33.1.2.4.0 integer 97\n");
    // At now = 1035, the first run_once only reconnects and the device stays offline; the
    // following good poll brings it back online with charge 97.
    now += 3;
    device.run_once(); // reconnects
    EXPECT_FALSE(device.get_is_online());
    device.run_once(); // the first good poll
    agent_->set_values(SnmpAgent::default_values());
    EXPECT_TRUE(device.get_is_online());
    EXPECT_EQ(device.get_data("battery.capacity"), Json(97));
}

TEST_F(SnmpAgentTest, TheDeviceManagerRefusesWritesToSnmpDevices)
{
    test::TempDir dir;
    // The protocol file holds one entry named "test" that wraps the suite's table, and the device
    // list points at it through its protocol field.
    test::write_text(dir / "protocols" / "protocol_snmp.json",
                     to_file_json({{"proto_list", Json::array({{{"name", "test"}, {"config", protocol()}}})}}));
    const Json devices = Json::array({{{"device_id", "0"},
                                        {"driver_type", "snmp"},
                                        {"protocol", "test"},
                                        {"name", "card"},
                                        {"config", community_config("V2c", "public")}}});
    test::write_text(dir / "devices_list.json", to_file_json(devices));

    DeviceManager::Options options;
    options.protocol_dir = dir / "protocols";
    DeviceManager manager(dir / "devices_list.json", options);
    ASSERT_EQ(manager.get_device_ids(), std::vector<std::string>{"0"});
    manager.start();
    // Polling runs in the manager's workers, so the test waits up to 15 s for the first value to
    // appear.
    test::eventually([&] { return manager.get_data("0", "battery.capacity").has_value(); }, std::chrono::seconds(15));
    ASSERT_EQ(manager.get_data("0", "battery.capacity"), Json(100));
    EXPECT_TRUE(manager.get_is_online("0"));

    // A write is refused both for a variable the device reads and for a name it never reads.
    EXPECT_FALSE(manager.set_data("0", "battery.capacity", 50)) << "a write SNMP cannot carry is refused";
    EXPECT_FALSE(manager.set_data("0", "never.read", 50));
    manager.stop();
}

TEST_F(SnmpAgentTest, TheShippedUpsMibEntriesDecodeTheAgent)
{
    const Json file = read_json_file(test::source_config_dir() / "protocol_snmp.json");
    // Returns the config of the named protocol. If none is found, the lambda records a failure and
    // returns an empty object, so the test goes on and fails on its checks.
    const auto entry = [&file](const std::string& name) {
        for (const auto& item : file["proto_list"]) {
            if (item["name"] == name)
                return item["config"];
        }
        ADD_FAILURE() << "no protocol " << name;
        return Json::object();
    };
    // Rows 2 and 3 of the input and output tables are added for the three-phase entry; row 1 comes
    // from the agent's defaults.
    const std::string rows = ".1.3.6.1.2.1.33.1.3.3.1.2.2 integer 499\n"
                             ".1.3.6.1.2.1.33.1.3.3.1.3.2 integer 231\n"
                             ".1.3.6.1.2.1.33.1.3.3.1.2.3 integer 501\n"
                             ".1.3.6.1.2.1.33.1.3.3.1.3.3 integer 232\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.2.2 integer 228\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.3.2 integer 41\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.5.2 integer 33\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.2.3 integer 227\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.3.3 integer 40\n"
                             ".1.3.6.1.2.1.33.1.4.4.1.5.3 integer 31\n";
    agent_->set_values(SnmpAgent::default_values() + rows);

    const auto single = poll(community_config("V2c", "public"), entry("RFC1628-UPS-MIB"));
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_EQ(single.values, Json::parse(R"({
        "input.voltage": 230, "input.frequency": 50.0, "output.voltage": 229, "output.current": 4.3,
        "output.load_percentage": 35, "output.frequency": 50.0, "battery.capacity": 100,
        "battery.remaining_time": 45, "supply.source": 1, "battery.status": 1,
        "1004": 0, "1010": 0, "1016": 0, "1009": 0, "1017": 0})"));

    // Worked values: input.voltage.C is raw 232 from row 3. input.frequency.B is raw 499 from row
    // 2, which comes out as 49.9. output.current.B is raw 41, which gives 4.1, and
    // output.load_percentage.C is raw 31. Those results show that this entry scales frequency and
    // current by 0.1.
    const auto three = poll(community_config("V2c", "public"), entry("RFC1628-UPS-MIB-3-3"));
    ASSERT_TRUE(three.ok) << three.error;
    EXPECT_EQ(three.values["input.voltage.C"], Json(232));
    EXPECT_EQ(three.values["input.frequency.B"].dump(), "49.9");
    EXPECT_EQ(three.values["output.current.B"].dump(), "4.1");
    EXPECT_EQ(three.values["output.load_percentage.C"], Json(31));
    EXPECT_EQ(three.values.size(), 25u);

    // On battery, running low: the shutdown alarms come up.
    const std::string on_battery = ".1.3.6.1.2.1.33.1.4.1.0 integer 5\n"
                                   ".1.3.6.1.2.1.33.1.2.1.0 integer 3\n"
                                   ".1.3.6.1.2.1.33.1.3.3.1.3.1 integer 0\n";
    agent_->set_values(SnmpAgent::default_values() + on_battery);
    const auto failing = poll(community_config("V2c", "public"), entry("RFC1628-UPS-MIB"));
    ASSERT_TRUE(failing.ok) << failing.error;
    EXPECT_EQ(failing.values["1004"], Json(1));
    EXPECT_EQ(failing.values["1009"], Json(1));
    EXPECT_EQ(failing.values["1017"], Json(0));
    EXPECT_EQ(failing.values["battery.status"], Json(3));
    EXPECT_EQ(failing.values["supply.source"], Json(1));
    EXPECT_EQ(failing.values["input.voltage"], Json(0));

    // On bypass, then with the output switched off.
    agent_->set_values(SnmpAgent::default_values() + ".1.3.6.1.2.1.33.1.4.1.0 integer 4\n");
    const auto bypass = poll(community_config("V2c", "public"), entry("RFC1628-UPS-MIB"));
    ASSERT_TRUE(bypass.ok) << bypass.error;
    EXPECT_EQ(bypass.values["supply.source"], Json(2));
    EXPECT_EQ(bypass.values["1010"], Json(1));
    EXPECT_EQ(bypass.values["1004"], Json(0));
    agent_->set_values(SnmpAgent::default_values() + ".1.3.6.1.2.1.33.1.4.1.0 integer 2\n"
                       + ".1.3.6.1.2.1.33.1.2.1.0 integer 4\n");
    const auto off = poll(community_config("V2c", "public"), entry("RFC1628-UPS-MIB"));
    ASSERT_TRUE(off.ok) << off.error;
    // Raw source 2 matches no rule for supply.source and gives 0, and together with battery status
    // 4 it raises 1016, 1017 and 1009.
    EXPECT_EQ(off.values["supply.source"], Json(0));
    EXPECT_EQ(off.values["1016"], Json(1));
    EXPECT_EQ(off.values["1017"], Json(1));
    EXPECT_EQ(off.values["1009"], Json(1));
    // The defaults are restored so that later tests in the suite see the agent's normal values.
    agent_->set_values(SnmpAgent::default_values());
}

} // namespace
} // namespace tessivar
