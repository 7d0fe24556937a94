// The entry point of the Windows suite. Every run gets a user-data folder of
// its own (APPDATA) and a credential file in it, so no test writes into the
// real profile or the real Credential Manager.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "utils/credential_store.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    static tessivar::test::TempDir profile("profile");
    _wputenv_s(L"APPDATA", profile.path().wstring().c_str());
    tessivar::set_credential_store(tessivar::make_file_credential_store(profile.path() / "test-credentials.json"));
    return RUN_ALL_TESTS();
}
