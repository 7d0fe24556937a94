// The entry point of the Windows suite. Every run gets a user-data folder of
// its own (APPDATA), so no test writes into the real profile; every test gets
// a fresh credential file in it instead of the real Credential Manager, as the
// Linux suite's one process per test does.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

namespace {

class FreshCredentials final : public testing::EmptyTestEventListener {
public:
    explicit FreshCredentials(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void OnTestStart(const testing::TestInfo&) override
    {
        tessivar::set_credential_store(
            tessivar::make_file_credential_store(dir_ / ("credentials-" + std::to_string(++count_) + ".json")));
    }

private:
    std::filesystem::path dir_;
    int count_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    static tessivar::test::TempDir profile("profile");
    _wputenv_s(L"APPDATA", profile.path().wstring().c_str());
    tessivar::paths::use_standard_locations(); // inside the throw-away profile
    testing::UnitTest::GetInstance()->listeners().Append(new FreshCredentials(profile.path()));
    return RUN_ALL_TESTS();
}
