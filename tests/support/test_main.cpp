// Every test process gets a home of its own, so the user-data folder, the
// credential fallback file and anything else a test writes stays in a throw-away
// folder, never in the developer's real home.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "utils/credential_store.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    static tessivar::test::TempDir home("home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // never reach the developer's keyring
    ::unsetenv("DISPLAY");
    tessivar::set_credential_store(
        tessivar::make_file_credential_store(home.path() / "test-credentials.json"));
    return RUN_ALL_TESTS();
}
