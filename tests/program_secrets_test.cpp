// The real program, driven over its TCP service: the passwords and keys it is
// given never show up in a file it writes (but the owner-only credential file),
// on its standard output or error, or in a reply.

#include <csignal>
#include "build_paths.h"
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child_process.h"
#include "support/tcp_client.h"
#include "support/test_env.h"
#include "utils/json_util.h"

using namespace tessivar;

namespace {

// One marker per secret field the test sets: the mail password, the ESXi password, and the SNMPv3
// auth and priv keys. Each is searched for as a plain substring.
const char* const kSecrets[] = {"mail-pass-5f2a", "esxi-pass-91c3", "auth-key-7d41", "priv-key-0b88"};

// Reads the whole file as raw bytes so a secret is found in any content, text or not.
std::string file_content(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

TEST(ProgramSecrets, NeverWrittenOutsideTheCredentialStore)
{
    test::TempDir home("secrets-home");
    const int port = test::free_tcp_port();
    // Nothing in the test listens on this port, so the mail server and the SNMP card set up below
    // point at an address with nothing behind it.
    const int closed_port = test::free_tcp_port();
    // HOME points at the temporary directory, so every file the program writes lands under it and
    // can be scanned. The test expects the file credential store to be in use, since it requires
    // credentials.json to exist.
    test::ChildProcess program({std::string(TESSIVAR_BINARY_DIR) + "/tessivar", "--no-gui", "-p", std::to_string(port)},
                               {{}, {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}}});
    // Waits for the no-GUI line before connecting, and prints the captured output if it never
    // appears.
    ASSERT_TRUE(program.wait_for_line("no-GUI mode")) << program.output();

    // Collects every reply, including the read-back replies, for the secret scan.
    std::string replies;
    {
        test::TcpClient client("127.0.0.1", port);
        // Each call sends one JSON line. The raw reply is recorded before it is parsed, so even a
        // reply that can't be parsed is scanned.
        const auto ask = [&](const Json& request) {
            const std::string reply = client.request(to_line_json(request));
            replies += reply;
            return Json::parse(reply);
        };
        EXPECT_EQ(ask(Json{{"command", "set_mail_config"},
                           {"param", {{"enabled", true}, {"server", "127.0.0.1"}, {"port", closed_port},
                                      {"account", "ups"}, {"password", kSecrets[0]},
                                      {"receiver", {{{"email", "ops@example.com"}, {"level", "0"}}}}}}})["status"],
                  "success");
        // Starts from the current shutdown config and changes only the ESXi password and host, so
        // the set request carries an otherwise complete config.
        Json shutdown = ask(Json{{"command", "get_shutdown_config"}})["config"];
        shutdown["esxi"]["password"] = kSecrets[1];
        shutdown["esxi"]["host"] = "127.0.0.1";
        EXPECT_EQ(ask(Json{{"command", "set_shutdown_config"}, {"param", shutdown}})["status"], "success");
        const Json device{{"driver_type", "snmp"}, {"protocol", "RFC1628-UPS-MIB"}, {"name", "card"},
                          {"config", {{"version", "V3"}, {"host", "127.0.0.1"}, {"port", closed_port},
                                      {"username", "ups"}, {"auth_proto", "SHA-256"}, {"auth_key", kSecrets[2]},
                                      {"priv_proto", "AES-128"}, {"priv_key", kSecrets[3]}}}};
        EXPECT_EQ(ask(Json{{"command", "add_device"}, {"param", device}})["result"], true);

        // Read everything back and send it back unchanged.
        const Json devices = ask(Json{{"command", "list_devices"}})["devices"];
        ASSERT_EQ(devices.size(), 1u);
        // The device is sent back exactly as list_devices returned it, so whatever the listing
        // shows in place of the keys goes through update_device and is then covered by the file
        // scan.
        EXPECT_EQ(ask(Json{{"command", "update_device"}, {"param", devices[0]}})["result"], true);
        const Json mail = ask(Json{{"command", "get_mail_config"}})["config"];
        EXPECT_EQ(ask(Json{{"command", "set_mail_config"}, {"param", mail}})["status"], "success");
        // The reply is unused but goes into replies and is scanned.
        ask(Json{{"command", "get_shutdown_config"}});
    }
    std::this_thread::sleep_for(std::chrono::seconds(4)); // a few polls of the v3 card and monitoring passes
    // A clean exit with code 0 within 20 s is required before the written files are checked.
    program.signal(SIGINT);
    ASSERT_EQ(program.wait(std::chrono::seconds(20)), 0);
    program.wait_for_reader();

    const std::string output = program.raw_output();
    for (const char* secret : kSecrets) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " on standard output or error";
        EXPECT_EQ(replies.find(secret), std::string::npos) << secret << " in a TCP reply";
    }

    const auto data_dir = home.path() / ".local" / "share" / "Tessivar";
    bool saw_credential_file = false;
    // Every regular file under the temporary home is scanned, not only the config folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file())
            continue;
        // Only the credential file may hold the secrets. Its group and other permission bits must
        // all be zero: 0600 passes, 0640 fails.
        if (entry.path().filename() == "credentials.json") {
            saw_credential_file = true;
            struct stat info {};
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0077, 0u) << "the credential file must be readable by its owner only";
            continue;
        }
        const std::string content = file_content(entry.path());
        for (const char* secret : kSecrets)
            EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
    EXPECT_TRUE(saw_credential_file);
    // Each config file must exist (a failed stat stops the test) and be owner-only, like the
    // credential file.
    for (const char* name : {"devices_list.json", "shutdown_config.json", "mail_config.json", "server_config.json"}) {
        struct stat info {};
        ASSERT_EQ(::stat((data_dir / "config" / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0077, 0u) << name << " must be readable by its owner only";
    }
}
