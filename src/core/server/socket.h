#pragma once

// The system's socket calls the command service needs, behind one small
// interface: listening, accepting, waiting with a time-out, sending whole
// replies with a send time-out, and asking the kernel which local user owns the
// other end of a loopback connection. One implementation per system
// (socket_unix.cpp, socket_win.cpp); the service above it holds no system
// handle itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar {

// An IPv4 end point: the address in host byte order and the port.
struct PeerAddress {
    std::uint32_t address = 0;
    int port = 0;

    bool is_loopback() const { return (address >> 24) == 127; }
    // ('a.b.c.d', port), as the log lines write a peer.
    std::string text() const;
};

// Parses a dotted IPv4 address into host byte order.
bool parse_ipv4(const std::string& text, std::uint32_t& address);

// The system's handle of a socket: a descriptor, or Winsock's SOCKET (an
// unsigned pointer-sized value whose "none" is all bits set).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket no_socket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket no_socket = -1;
#endif

// An owned stream socket; closed exactly once.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, no_socket)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const { return fd_ != no_socket; }
    NativeSocket native_handle() const { return fd_; }
    void close();
    // Ends both directions; a thread waiting on the socket wakes up. The
    // socket stays owned (and open) until close.
    void shutdown() const;

    // Ends our side and reads away what the peer still sends, for at most
    // limit, so that the peer sees an orderly end (and the last reply) rather
    // than a reset that can discard the reply.
    void finish(std::chrono::milliseconds limit) const;

    // Waits until bytes (or the end) can be read. False when the time ran out.
    bool wait_readable(std::chrono::milliseconds timeout) const;
    // Reads what is there: the byte count, 0 at the end of the stream, -1 on
    // a failure (reset, shut down).
    long receive(char* buffer, std::size_t size) const;
    // Sends all of bytes; false when the peer has gone or did not take them
    // within the send time-out.
    bool send_all(std::string_view bytes) const;
    // Limits how long one send waits for a peer that does not read, and how
    // much the kernel holds for it.
    void set_send_limits(std::chrono::seconds timeout, int buffer_bytes) const;

private:
    NativeSocket fd_ = no_socket;
};

// A listening IPv4 socket bound to host:port (port 0: the system picks one;
// port is then set to it). Throws std::system_error when it cannot be made.
Socket listen_tcp(const std::string& host, int& port, int backlog);

struct AcceptedConnection {
    Socket socket;
    PeerAddress peer;
    PeerAddress local;
};

// Waits for the next connection. Throws std::system_error with the failure's
// code (the caller decides which are worth going on after).
AcceptedConnection accept_connection(const Socket& listener);

// The user id that owns the client socket of a loopback TCP connection (peer is
// its address, local ours), asked of the kernel; nullopt when the kernel cannot
// tell (no such socket, no netlink).
std::optional<std::uint32_t> loopback_peer_user(const PeerAddress& peer, const PeerAddress& local);

// The user the program runs as.
std::uint32_t own_user();

} // namespace tessivar
