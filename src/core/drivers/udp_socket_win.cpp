/*
 * Implements UdpSocket with Winsock. The constructor starts Winsock through ensure_winsock before
 * any socket call, resolves the host and connects a non-inheritable socket, which the destructor
 * closes. receive waits once with select for the whole time-out and then reads one datagram. A
 * failed send is ignored, and a failed recv gives an empty string.
 */
#include "drivers/udp_socket.h"

#include <algorithm>
#include <memory>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "utils/winsock_start_win.h"

namespace tessivar {
namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// SOCKET is a pointer-sized unsigned integer, so it passes through the uintptr_t handle unchanged.
SOCKET native(std::uintptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

// Winsock failures are reported by number only.
std::string winsock_error(int code)
{
    return "Winsock error " + std::to_string(code);
}

} // namespace

UdpSocket::UdpSocket(const std::string& host, const std::string& port, bool ipv6)
{
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // gai_strerrorA is the narrow-character form, so its text can be appended to a std::string.
    if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0)
        throw Unreachable("unknown host " + host + " (" + gai_strerrorA(status) + ")");
    const std::unique_ptr<addrinfo, AddrinfoDeleter> addresses(found);
    // Winsock's sockets are not inherited by programs started later unless
    // asked for; WSA_FLAG_NO_HANDLE_INHERIT says so explicitly.
    const SOCKET socket = WSASocketW(found->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        throw Unreachable("cannot reach the agent: " + winsock_error(WSAGetLastError()));
    // connect takes an int length, while ai_addrlen is a size_t. The error code is read before
    // closesocket can replace it.
    if (::connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(socket);
        throw Unreachable("cannot reach the agent: " + winsock_error(error));
    }
    handle_ = static_cast<std::uintptr_t>(socket);
}

UdpSocket::~UdpSocket()
{
    ::closesocket(native(handle_));
}

void UdpSocket::send(std::string_view datagram) const
{
    (void)::send(native(handle_), datagram.data(), static_cast<int>(datagram.size()), 0);
}

std::optional<std::string> UdpSocket::receive(std::chrono::milliseconds timeout) const
{
    // A negative time-out becomes zero, so select only checks for data already waiting and returns
    // at once.
    const auto milliseconds = std::max<long long>(0, timeout.count());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(handle_), &readable);
    // Splits the milliseconds into seconds and microseconds. For example, 1500 ms becomes 1 s and
    // 500000 µs.
    timeval wait{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
    // Winsock's select is not interrupted by signals: no retry is needed.
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready <= 0)
        return std::nullopt;
    char buffer[2048];
    const int got = ::recv(native(handle_), buffer, sizeof buffer, 0);
    if (got < 0) // WSAECONNRESET: the agent's port was unreachable
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(got));
}

} // namespace tessivar
