// The Windows build of the test helpers of support/test_env.h.

#include "support/test_env.h"
#include "build_paths.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <winsock2.h>
#include <windows.h>

namespace tessivar::test {

// Tries up to 100 random suffixes under the system temporary folder; create_directory returns
// false when the name already exists, so a clash just moves on to the next attempt, and after 100
// clashes it throws.
TempDir::TempDir(const std::string& prefix)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder or something in
    // it cannot be removed.
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the text byte for byte, with no newline translation, and trunc replaces
    // any earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened contributes no characters, so it reads back as an empty string.
    content << in.rdbuf();
    return content.str();
}

namespace {

int free_port(int type)
{
    // Winsock is started once, on the first call, by the static initialiser; if that fails, socket
    // below fails and throws.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    const SOCKET fd = ::socket(AF_INET, type, 0);
    if (fd == INVALID_SOCKET)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Binding to port 0 on loopback lets the system pick an unused port, which getsockname then
    // reports.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(fd);
        throw std::runtime_error("cannot find a free port");
    }
    // ntohs turns the port from network byte order into a host number before the socket is closed
    // and the port handed out.
    const int port = ntohs(address.sin_port);
    ::closesocket(fd);
    return port;
}

} // namespace

int free_tcp_port()
{
    return free_port(SOCK_STREAM);
}

int free_udp_port()
{
    return free_port(SOCK_DGRAM);
}

// Under wine the source tree's Linux path means nothing to a Windows program:
// the runner names the folder in TESSIVAR_TEST_CONFIG_DIR.
std::filesystem::path source_config_dir()
{
    // An empty value counts as unset and falls back to the config folder of the source tree.
    if (const wchar_t* dir = _wgetenv(L"TESSIVAR_TEST_CONFIG_DIR"); dir && *dir)
        return std::filesystem::path(dir);
    return std::filesystem::path(TESSIVAR_SOURCE_DIR) / "config";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so even a zero timeout gives it one try; after
    // that it is checked again every 20 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tessivar::test
