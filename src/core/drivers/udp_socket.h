#pragma once

// The system calls of the SNMPv3 engine probe: a UDP socket connected to one
// agent, sending datagrams and waiting for an answer with a time-out. One
// implementation per system (udp_socket_unix.cpp, udp_socket_win.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessivar {

class UdpSocket {
public:
    // Why a socket could not be made: the message is for the user.
    class Unreachable : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Looks host up (an IPv6 address when ipv6, IPv4 otherwise) and connects
    // a UDP socket to host:port. Throws Unreachable ("unknown host ...",
    // "cannot reach the agent: ...").
    UdpSocket(const std::string& host, const std::string& port, bool ipv6);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram. A refused send (the ICMP unreachable of an earlier
    // one) is not an error here: the caller counts it as unanswered.
    void send(std::string_view datagram) const;

    // Waits up to timeout for one datagram: its bytes, or nullopt when none came
    // in time. A receive the system refused (port unreachable) gives an empty
    // string, so that the caller can wait out the rest of its time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) const;

private:
    std::uintptr_t handle_; // a descriptor, or Winsock's SOCKET
};

} // namespace tessivar
