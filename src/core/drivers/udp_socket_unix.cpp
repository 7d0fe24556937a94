/*
 * Implements UdpSocket with POSIX sockets. The constructor resolves the host and connects a
 * descriptor, which the destructor closes. Because the socket is connected, send needs no address
 * and only datagrams from that peer are read. receive polls against a fixed deadline, so a wait
 * that a signal interrupts still ends on time.
 */
#include "drivers/udp_socket.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivar {
namespace {

// Lets unique_ptr free the getaddrinfo list on every exit from the constructor, including the
// throws after it.
struct AddrinfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The shared header stores the descriptor widened to uintptr_t, and this narrows it back.
int descriptor(std::uintptr_t handle)
{
    return static_cast<int>(handle);
}

} // namespace

UdpSocket::UdpSocket(const std::string& host, const std::string& port, bool ipv6)
{
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0)
        throw Unreachable("unknown host " + host + " (" + gai_strerror(status) + ")");
    const std::unique_ptr<addrinfo, AddrinfoDeleter> addresses(found);
    // Only the first resolved address is tried. SOCK_CLOEXEC keeps the descriptor out of programs
    // this process executes.
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Unreachable(std::string("cannot reach the agent: ") + std::strerror(errno));
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        throw Unreachable(std::string("cannot reach the agent: ") + std::strerror(error));
    }
    handle_ = static_cast<std::uintptr_t>(fd);
}

UdpSocket::~UdpSocket()
{
    ::close(descriptor(handle_));
}

void UdpSocket::send(std::string_view datagram) const
{
    (void)::send(descriptor(handle_), datagram.data(), datagram.size(), 0);
}

std::optional<std::string> UdpSocket::receive(std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The remaining time is recomputed on each pass. For example, a 1000 ms wait interrupted
        // at 400 ms polls again for about 600 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd wait{descriptor(handle_), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is the time-out. Any poll failure other than EINTR ends the wait the same way.
        if (ready <= 0)
            return std::nullopt;
        char buffer[2048];
        const ssize_t got = ::recv(descriptor(handle_), buffer, sizeof buffer, 0);
        // A failed recv gives an empty string rather than nullopt, so the caller can tell it apart
        // from a time-out.
        if (got < 0)
            return std::string();
        return std::string(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace tessivar
