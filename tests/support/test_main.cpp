// Every test process gets a home of its own, so the user-data folder, the
// credential fallback file and anything else a test writes stays in a throw-away
// folder, never in the developer's real home.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

namespace {

// The Secret Service tests run inside tests/peers/keyring/keyring_session.sh,
// which starts a private bus and keyring and names its home in
// TESSIVAR_TEST_SECRET_SERVICE. Only there is the bus kept; anywhere else the
// developer's own keyring could answer.
bool in_private_keyring_session()
{
    const char* session = std::getenv("TESSIVAR_TEST_SECRET_SERVICE");
    const char* home = std::getenv("HOME");
    return session != nullptr && home != nullptr && *session != '\0' && std::string(session) == home;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const bool keep_keyring_session = in_private_keyring_session();
    static tessivar::test::TempDir home("home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    tessivar::paths::use_standard_locations(); // inside the throw-away home
    if (!keep_keyring_session) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // never reach the developer's keyring
        ::unsetenv("TESSIVAR_TEST_SECRET_SERVICE");
        tessivar::set_credential_store(
            tessivar::make_file_credential_store(home.path() / "test-credentials.json"));
    }
    return RUN_ALL_TESTS();
}
