/*
 * Implements the socket interface with POSIX calls: IPv4 TCP listening and accepting with
 * close-on-exec set, poll-based waiting against a fixed deadline, recv and send retried after
 * EINTR, and per-socket send limits. Socket owns one descriptor, which close releases and resets
 * to -1; shutdown and finish act on it without giving it up. On Linux, loopback_peer_user sends
 * one NETLINK_SOCK_DIAG request for the client's end of a connection and reads the owner's uid
 * from the answer; on other systems it reports no owner. PeerAddress holds host byte order, and
 * htonl/ntohl convert at every system call.
 */
#include "server/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include "utils/posix_handles.h"

namespace tessivar {

std::string PeerAddress::text() const
{
    in_addr raw{};
    raw.s_addr = htonl(address);
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, buffer, sizeof buffer);
    return std::string("('") + buffer + "', " + std::to_string(port) + ")";
}

bool parse_ipv4(const std::string& text, std::uint32_t& address)
{
    in_addr parsed{};
    // Anything but 1 (malformed text) returns false and leaves address unchanged.
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // Guards self-move: without it, close() would release the descriptor that is about to be kept.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close()
{
    // A negative descriptor means none, so a second close, or the destructor after close, does
    // nothing.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Socket::shutdown() const
{
    // SHUT_RDWR, unlike close, keeps the descriptor number owned, so the number cannot be handed
    // to another open while a waiter still uses it.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void Socket::finish(std::chrono::milliseconds limit) const
{
    if (fd_ < 0)
        return;
    ::shutdown(fd_, SHUT_WR);
    // The deadline is fixed once; each wait gets the time still left, capped at 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    std::size_t drained = 0;
    // At most 1 MiB is read away (into a reused buffer, nothing kept), so a peer that keeps
    // sending holds the thread no longer than that volume or limit. Example: a steady sender stops
    // the loop after 256 full 4096-byte reads.
    while (drained < 1024 * 1024) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A peer that has stopped sending for a moment has sent what it had.
        if (left.count() <= 0 || !wait_readable(std::min(left, std::chrono::milliseconds(100))))
            return;
        // 0 is the peer's orderly end and -1 a reset; both end the drain.
        const long n = receive(sink, sizeof sink);
        if (n <= 0)
            return;
        drained += static_cast<std::size_t>(n);
    }
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const
{
    pollfd entry{fd_, POLLIN, 0};
    // The deadline is computed once, so a retry after EINTR waits only for what is left, not for
    // the whole timeout again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A remaining time below zero is clamped to 0, so poll only checks; a negative argument
        // would make poll wait without limit.
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (result > 0)
            return true;
        if (result == 0)
            return false;
        if (errno != EINTR)
            return true; // the read that follows reports the failure
    }
}

long Socket::receive(char* buffer, std::size_t size) const
{
    for (;;) {
        // Only EINTR is retried; any other failure returns -1 with errno set for the caller.
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

bool Socket::send_all(std::string_view bytes) const
{
    std::size_t sent = 0;
    // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE in the process.
    while (sent < bytes.size()) {
        // With SO_SNDTIMEO a peer that does not read makes send fail with
        // EAGAIN once the time-out has passed: the reply is given up.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes also counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        // A partial send advances the offset and the loop sends the rest.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Socket::set_send_limits(std::chrono::seconds timeout, int buffer_bytes) const
{
    timeval limit{};
    // Only whole seconds are set (tv_usec stays 0); a timeout of 0 means sends never time out.
    limit.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
}

Socket listen_tcp(const std::string& host, int& port, int backlog)
{
    // SOCK_CLOEXEC keeps the listener out of programs this process executes.
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.is_open())
        throw std::system_error(errno, std::generic_category(), "socket");
    const int fd = listener.native_handle();
    // fail reads errno when it throws, so it must be called right after the failing call.
    const auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
    const int reuse = 1;
    // SO_REUSEADDR lets a restarted server bind the port while old connections on it are still in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        fail("setsockopt");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::uint32_t parsed = 0;
    // Throwing here, after the socket was made, still closes it through the listener's destructor.
    if (!parse_ipv4(host, parsed))
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
    // The range check comes before the cast to 16 bits, which would otherwise wrap; 0 lets the
    // system pick.
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "port out of range");
    address.sin_addr.s_addr = htonl(parsed);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(fd, backlog) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    // Reports the port the system chose for 0; if getsockname fails, port keeps the requested
    // value.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    return listener;
}

AcceptedConnection accept_connection(const Socket& listener)
{
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    // accept4 sets close-on-exec in the same call, so no exec can slip in between.
    Socket socket(::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC));
    if (!socket.is_open())
        throw std::system_error(errno, std::generic_category(), "accept");
    // The local end is needed for the netlink look-up, where it is the client socket's
    // destination; if getsockname fails it stays zero.
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &length);
    AcceptedConnection accepted;
    accepted.peer = {ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
    accepted.local = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
    accepted.socket = std::move(socket);
    return accepted;
}

std::uint32_t own_user()
{
    // The effective uid, compared in access_of with the uid the kernel reports for the client
    // socket.
    return static_cast<std::uint32_t>(::geteuid());
}

#ifdef __linux__
// One exact look-up of the client's socket through NETLINK_SOCK_DIAG (what
// "ss -e" uses): the kernel answers with the socket's owner, which the client
// cannot forge. No privilege is needed for TCP sockets.
std::optional<std::uint32_t> loopback_peer_user(const PeerAddress& peer, const PeerAddress& local)
{
    // FileDescriptor closes the netlink socket on every return below.
    FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return std::nullopt;
    // A one-second receive timeout keeps a kernel that never answers from blocking the connection
    // thread.
    timeval limit{1, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // The length covers the header and the request, which follows it directly.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_REQUEST without NLM_F_DUMP asks for the one socket the id names, not a list.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state bit is set, so the client socket is found whatever state it is in.
    message.request.idiag_states = ~0u;
    // The client's socket: its source is the peer, its destination is us.
    message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
    message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(local.port));
    // An IPv4 address uses only the first word of the four-word address fields.
    message.request.id.idiag_src[0] = htonl(peer.address);
    message.request.id.idiag_dst[0] = htonl(local.address);
    // No cookie: the kernel matches by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    // Aligned for nlmsghdr so the buffer can be read through the header casts below.
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(netlink.get(), answer, sizeof answer, 0);
    if (n <= 0)
        return std::nullopt;
    // NLMSG_OK checks that a whole header fits in what is left; NLMSG_NEXT steps past it and
    // lowers left.
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        // Messages of another type (such as NLMSG_ERROR when no socket matches) or too short for
        // inet_diag_msg are skipped, which ends in nullopt.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The ports are checked again, so only an answer for the client's own socket gives its
        // uid.
        if (ntohs(socket->id.idiag_sport) == peer.port && ntohs(socket->id.idiag_dport) == local.port)
            return socket->idiag_uid;
    }
    return std::nullopt;
}
#else
std::optional<std::uint32_t> loopback_peer_user(const PeerAddress&, const PeerAddress&)
{
    return std::nullopt; // no kernel interface known here: local peers only read
}
#endif

} // namespace tessivar
