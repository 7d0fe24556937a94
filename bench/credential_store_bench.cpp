// What a credential store call costs, per back end.
//
//   build/bench/credential_store_bench                 the file store, and how fast a
//                                                      missing Secret Service is noticed
//   tests/peers/keyring/keyring_session.sh build/bench/credential_store_bench
//                                                      the file store and a real Secret
//                                                      Service (a private gnome-keyring)
//
// Prints the median and the slowest of each operation, measured in this run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "utils/credential_store.h"

namespace {

using clock_type = std::chrono::steady_clock;

void measure(const char* what, int rounds, const std::function<void(int)>& operation)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = clock_type::now();
        operation(i);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.3f ms   slowest %8.3f ms   (%d rounds)\n", what, ms[ms.size() / 2], ms.back(), rounds);
}

void bench_store(const char* name, tessivar::CredentialStore& store, int rounds)
{
    const std::string prefix = std::string(name) + ": ";
    measure((prefix + "write").c_str(), rounds,
            [&](int i) { store.write("bench/" + std::to_string(i), "secret-" + std::to_string(i)); });
    measure((prefix + "read").c_str(), rounds, [&](int i) { (void)store.read("bench/" + std::to_string(i)); });
    measure((prefix + "read of an absent entry").c_str(), rounds,
            [&](int i) { (void)store.read("bench/absent/" + std::to_string(i)); });
    measure((prefix + "remove").c_str(), rounds, [&](int i) { store.remove("bench/" + std::to_string(i)); });
}

} // namespace

int main()
{
    const char* session = std::getenv("TESSIVAR_TEST_SECRET_SERVICE");
    const char* home = std::getenv("HOME");
    const bool private_keyring = session != nullptr && home != nullptr && std::string(session) == home;
    if (!private_keyring) {
        // Never the developer's own keyring: without the private session the
        // bench has no bus, which is also the headless server's case.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
    }

    const auto folder = std::filesystem::temp_directory_path() / "tessivar-credential-bench";
    std::filesystem::remove_all(folder);
    auto file_store = tessivar::make_file_credential_store(folder / "credentials.json");
    bench_store("file store", *file_store, 200);
    std::filesystem::remove_all(folder);

    if (private_keyring) {
        auto secret_service = tessivar::make_system_credential_store();
        if (secret_service == nullptr) {
            std::printf("the private keyring did not answer\n");
            return 1;
        }
        bench_store("Secret Service", *secret_service, 100);
    } else {
        // What start-up pays on a headless server before it falls back to the file.
        measure("no Secret Service reachable: probe", 20, [](int) {
            if (tessivar::make_system_credential_store() != nullptr)
                std::printf("unexpected: a Secret Service answered without a bus\n");
        });
    }
    return 0;
}
