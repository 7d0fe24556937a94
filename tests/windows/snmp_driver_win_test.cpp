// The SNMP driver of the Windows build (net-snmp and libcrypto built for
// Windows, the engine probe over Winsock) against a Linux snmpd on 127.0.0.1
// that tests/windows/windows_stage.sh starts from tests/peers/snmp and names in
// TESSIVAR_TEST_SNMP_PORT. Run alone on Windows, these tests fail: they need
// that agent (leave them out with --gtest_filter=-WindowsSnmp*).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "data/device_data.h"
#include "drivers/snmp_driver.h"
#include "drivers/snmp_engine_discovery.h"
#include "drivers/snmp_session.h"
#include "file_path_manager.h"
#include "utils/json_util.h"

namespace tessivar {
namespace {

const std::string kSource = "1.3.6.1.2.1.33.1.4.1.0";            // upsOutputSource
const std::string kCharge = "1.3.6.1.2.1.33.1.2.4.0";            // upsEstimatedChargeRemaining
const std::string kOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2.1"; // upsOutputVoltage, line 1

int agent_port()
{
    const char* port = std::getenv("TESSIVAR_TEST_SNMP_PORT");
    return port ? std::atoi(port) : 0;
}

class WindowsSnmpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(agent_port(), 0) << "TESSIVAR_TEST_SNMP_PORT names no agent (windows_stage.sh starts one)";
    }

    static Json community_config(const std::string& version, const std::string& community)
    {
        return {{"version", version}, {"host", "127.0.0.1"}, {"port", agent_port()}, {"community", community}};
    }

    static Json v3_config(const std::string& user, const std::string& auth, const std::string& auth_key,
                          const std::string& priv, const std::string& priv_key)
    {
        return {{"version", "V3"},    {"host", "127.0.0.1"}, {"port", agent_port()},
                {"username", user},   {"auth_proto", auth},  {"auth_key", auth_key},
                {"priv_proto", priv}, {"priv_key", priv_key}};
    }

    struct Poll {
        bool ok;
        std::string error;
        Json values;
    };
    static Poll poll(const Json& config)
    {
        static const Json protocol = {
            {"battery.capacity", {{"oid", kCharge}}},
            {"output.voltage", {{"oid", kOutputVoltage}}},
            {"supply.source", {{"oid", kSource}, {"map", "3:1;4:2;5:1"}}},
        };
        DeviceData data;
        SNMPDriver driver(config, protocol, data);
        const bool ok = driver.sync_data();
        Json values = Json::object();
        for (const auto& key : data.get_keys())
            values[key] = *data.get(key);
        return {ok, driver.last_error(), values};
    }
};

const Json kNormalValues = {{"battery.capacity", 100}, {"output.voltage", 229}, {"supply.source", 1}};

TEST_F(WindowsSnmpTest, CommunityAndV3UsersReadTheAgent)
{
    struct Case {
        const char* what;
        Json config;
    };
    const std::vector<Case> cases = {
        {"V1", community_config("V1", "public")},
        {"V2c", community_config("V2c", "public")},
        {"V2c, another community", community_config("V2c", "upsread")},
        {"noAuthNoPriv", v3_config("noauth", "No Auth", "", "No Priv", "")},
        {"MD5, no privacy", v3_config("md5", "MD5", "authpass-md5", "No Priv", "")},
        {"MD5/DES", v3_config("md5-des", "MD5", "authpass-md5", "DES", "privpass-des")},
        {"SHA-1/AES-128", v3_config("sha-aes", "SHA-1", "authpass-sha", "AES-128", "privpass-aes")},
        {"SHA-256/AES-192", v3_config("sha256-aes192", "SHA-256", "authpass-sha256", "AES-192", "privpass-aes192")},
        {"SHA-512/AES-256", v3_config("sha512-aes256", "SHA-512", "authpass-sha512", "AES-256", "privpass-aes256")},
    };
    for (const auto& c : cases) {
        const auto result = poll(c.config);
        EXPECT_TRUE(result.ok) << c.what << ": " << result.error;
        EXPECT_EQ(result.values, kNormalValues) << c.what;
    }
}

TEST_F(WindowsSnmpTest, WrongV3CredentialsFailWithTheirReasonEvenAfterAGoodSession)
{
    const auto good = v3_config("sha-aes", "SHA-1", "authpass-sha", "AES-128", "privpass-aes");
    ASSERT_TRUE(poll(good).ok);

    // The library caches users with their keys; a changed key must not ride on it.
    auto wrong_auth = good;
    wrong_auth["auth_key"] = "wrong-authpass";
    const auto auth_result = poll(wrong_auth);
    EXPECT_FALSE(auth_result.ok);
    EXPECT_NE(auth_result.error.find("Authentication failure"), std::string::npos) << auth_result.error;
    EXPECT_EQ(auth_result.values, Json::object());

    auto unknown_user = good;
    unknown_user["username"] = "nobody";
    const auto user_result = poll(unknown_user);
    EXPECT_FALSE(user_result.ok);
    EXPECT_NE(user_result.error.find("Unknown user name"), std::string::npos) << user_result.error;

    EXPECT_TRUE(poll(good).ok) << "the right key works again";
}

TEST_F(WindowsSnmpTest, EngineProbeGoesThroughWinsock)
{
    const auto found = snmp::discover_engine(snmp::peer_address("127.0.0.1", agent_port()));
    ASSERT_TRUE(found.engine) << found.error;
    // net-snmp's text engine ID: 0x80, its enterprise number, format 4, the text.
    EXPECT_EQ(found.engine->engine_id, std::string("\x80\x00\x1f\x88\x04", 5) + "tessivartest");

    // Nothing answers on the discard port: every attempt waits out its time,
    // whether the port is closed (a refused receive) or silent.
    const auto silent = snmp::discover_engine(snmp::peer_address("127.0.0.1", 9), 2, 200);
    EXPECT_FALSE(silent.engine);
    EXPECT_EQ(silent.error, "no answer (time-out)");
    EXPECT_NE(snmp::discover_engine("udp:no-such-host.invalid:161", 1, 100).error.find("unknown host"),
              std::string::npos);
}

TEST_F(WindowsSnmpTest, TheLibraryKeepsItsStateInTheUsersFolder)
{
    ASSERT_TRUE(poll(community_config("V2c", "public")).ok);
    // The suite's main set up the standard locations inside a throw-away APPDATA.
    const std::filesystem::path expected = paths::user_data_files_dir() / "snmp";
    EXPECT_EQ(std::filesystem::path(get_persistent_directory()), expected);
    // ...and the library's built-in folder is never made.
    EXPECT_FALSE(std::filesystem::exists("C:/ProgramData/Tessivar/net-snmp"));
}

} // namespace
} // namespace tessivar
