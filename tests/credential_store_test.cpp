// The credential store back ends of Linux: the Secret Service, tested against
// a real gnome-keyring in a private D-Bus session (the ctest entries
// credential_store.secret_service*, which run this program inside
// tests/peers/keyring/keyring_session.sh), and the owner-only file used when
// no Secret Service answers (every ordinary test process: it has no bus).

#include "utils/credential_store.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "utils/process_runner.h"

namespace tessivar {
namespace {

using namespace std::chrono_literals;

bool has_session_bus()
{
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

#define REQUIRE_PRIVATE_KEYRING()                                                                     \
    if (!has_session_bus())                                                                          \
    GTEST_SKIP() << "runs inside the private keyring session (ctest -R credential_store.secret_service)"

// Puts the test's own file store back whatever a test did to the process-wide one.
struct ProcessWideStoreGuard {
    ~ProcessWideStoreGuard()
    {
        static const test::TempDir folder("creds");
        set_credential_store(make_file_credential_store(folder.path() / "test-credentials.json"));
    }
};

// ---- no Secret Service: the owner-only file --------------------------------------------

TEST(CredentialFallback, WithoutASessionBusTheFileStoreIsUsedOwnerOnly)
{
    if (has_session_bus())
        GTEST_SKIP() << "this process has a session bus";
    ProcessWideStoreGuard guard;

    EXPECT_EQ(make_system_credential_store(), nullptr);

    set_credential_store(nullptr); // choose again, as at start-up
    testing::internal::CaptureStdout();
    CredentialStore& store = credential_store();
    CredentialStore& again = credential_store();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(&store, &again);
    const auto file = paths::user_config_dir() / "credentials.json";
    EXPECT_NE(said.find(file.string()), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;

    store.write(credential_entry::kMailPassword, "mail-secret");
    store.write(credential_entry::snmp_key("3", "priv_key"), "p\u00e4ss \u5bc6\u7801");
    ASSERT_TRUE(std::filesystem::exists(file));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    EXPECT_EQ(store.read(credential_entry::kMailPassword), "mail-secret");
    EXPECT_EQ(store.read(credential_entry::snmp_key("3", "priv_key")), "p\u00e4ss \u5bc6\u7801");
    EXPECT_EQ(store.read(credential_entry::kEsxiPassword), std::nullopt);

    store.remove(credential_entry::kMailPassword);
    store.remove(credential_entry::kMailPassword); // absent: no error
    EXPECT_EQ(store.read(credential_entry::kMailPassword), std::nullopt);
    EXPECT_EQ(test::read_text(file).find("mail-secret"), std::string::npos);
    EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- the Secret Service ------------------------------------------------------------------

// The process that owns the Secret Service name on this (private) bus.
pid_t secret_service_pid()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return -1;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Stops a process for as long as it lives, and lets it go on afterwards.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

TEST(SecretServiceStore, RoundTripReplaceAndRemove)
{
    REQUIRE_PRIVATE_KEYRING();
    auto store = make_system_credential_store();
    ASSERT_NE(store, nullptr) << "the private keyring should answer";

    const std::string mail = "roundtrip/mail/password";
    const std::string auth = credential_entry::snmp_key("7", "auth_key");
    const std::string priv = credential_entry::snmp_key("7", "priv_key");
    EXPECT_EQ(store->read(mail), std::nullopt);

    store->write(mail, "first");
    store->write(auth, "auth \u5bc6\u94a5 \u00e4\u00f6\u00fc");
    store->write(priv, "priv-key");
    EXPECT_EQ(store->read(mail), "first");
    EXPECT_EQ(store->read(auth), "auth \u5bc6\u94a5 \u00e4\u00f6\u00fc");
    EXPECT_EQ(store->read(priv), "priv-key");

    store->write(mail, "second"); // replaces, never a second item
    EXPECT_EQ(store->read(mail), "second");

    store->remove(auth);
    store->remove(auth); // absent: no error
    EXPECT_EQ(store->read(auth), std::nullopt);
    EXPECT_EQ(store->read(priv), "priv-key") << "removing one entry leaves the others";

    // A fresh store (a later start of the program) finds what was stored.
    EXPECT_EQ(make_system_credential_store()->read(mail), "second");
}

TEST(SecretServiceStore, ItemsAreOrdinaryKeyringItemsUnderOurSchema)
{
    REQUIRE_PRIVATE_KEYRING();
    auto store = make_system_credential_store();
    ASSERT_NE(store, nullptr);
    store->write("schema/esxi/password", "visible-to-secret-tool");

    // Another Secret Service client finds it by the schema and entry attributes.
    ProcessOptions options;
    options.keep_output = true;
    options.timeout = 10s;
    const auto lookup = run_process(
        {"secret-tool", "lookup", "xdg:schema", "org.tessivar.Credential", "entry", "schema/esxi/password"}, options);
    ASSERT_TRUE(lookup.succeeded()) << lookup.output;
    EXPECT_EQ(lookup.output, "visible-to-secret-tool");
}

TEST(SecretServiceStore, ProcessWideStoreIsTheSecretServiceWhenItAnswers)
{
    REQUIRE_PRIVATE_KEYRING();
    ProcessWideStoreGuard guard;
    set_credential_store(nullptr);
    credential_store().write("process-wide/mail/password", "in-the-keyring");
    EXPECT_EQ(make_system_credential_store()->read("process-wide/mail/password"), "in-the-keyring");
    EXPECT_FALSE(std::filesystem::exists(paths::user_config_dir() / "credentials.json"))
        << "no file fallback while the keyring answers";
}

TEST(SecretServiceStore, HungServiceCostsAboutTwoSecondsPerCallNotFifty)
{
    REQUIRE_PRIVATE_KEYRING();
    auto store = make_system_credential_store();
    ASSERT_NE(store, nullptr);
    store->write("hung/mail/password", "before");
    const pid_t daemon = secret_service_pid();
    ASSERT_GT(daemon, 0);

    using clock = std::chrono::steady_clock;
    {
        const Stopped stopped(daemon);

        auto started = clock::now();
        EXPECT_EQ(store->read("hung/mail/password"), std::nullopt);
        EXPECT_LT(clock::now() - started, 10s);

        started = clock::now();
        EXPECT_THROW(store->write("hung/mail/password", "during"), std::runtime_error);
        EXPECT_LT(clock::now() - started, 10s);

        started = clock::now();
        EXPECT_EQ(make_system_credential_store(), nullptr) << "a hung service is not chosen";
        EXPECT_LT(clock::now() - started, 10s);
    }
    // Once it answers again, so does the store. The write we gave up on had
    // already been sent: the service may carry it out when it wakes, so the
    // old or the newer secret is there, never anything else.
    const auto woken = store->read("hung/mail/password");
    EXPECT_TRUE(woken == "before" || woken == "during") << woken.value_or("(none)");
    store->write("hung/mail/password", "after");
    EXPECT_EQ(store->read("hung/mail/password"), "after");
}

// Run in a session of its own (credential_store.secret_service_locked): the
// collection cannot be unlocked again without a prompt.
TEST(SecretServiceLocked, LockedCollectionReadsAsAbsentAndRefusesToStore)
{
    REQUIRE_PRIVATE_KEYRING();
    auto store = make_system_credential_store();
    ASSERT_NE(store, nullptr);
    store->write("locked/mail/password", "kept");

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");

    EXPECT_EQ(store->read("locked/mail/password"), std::nullopt);
    EXPECT_THROW(store->write("locked/other", "new"), std::runtime_error);
}

} // namespace
} // namespace tessivar
