#include "server/socket.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "utils/winsock_start_win.h"

namespace tessivar {
namespace {

// Winsock's error codes as the errno values the service above tests for (it
// goes on after EINTR and ECONNABORTED, and waits after the resource ones).
int errno_of(int wsa_error)
{
    switch (wsa_error) {
    case WSAEINTR: return EINTR;
    case WSAECONNABORTED:
    case WSAECONNRESET: return ECONNABORTED;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAENOTSOCK: return ENOTSOCK;
    default: return EIO;
    }
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno_of(WSAGetLastError()), std::generic_category(), what);
}

// A thread blocked in accept on a listening socket is not woken by shutdown on
// Windows (the call fails there), and closing the handle under it would let the
// value be reused. So waits run in short slices and look here: a socket shut
// down by another thread is in this set until it is closed.
class ShutDownSockets {
public:
    void add(NativeSocket socket)
    {
        std::lock_guard lock(lock_);
        sockets_.insert(socket);
    }
    void remove(NativeSocket socket)
    {
        std::lock_guard lock(lock_);
        sockets_.erase(socket);
    }
    bool contains(NativeSocket socket) const
    {
        std::lock_guard lock(lock_);
        return sockets_.count(socket) != 0;
    }

private:
    mutable std::mutex lock_;
    std::set<NativeSocket> sockets_;
};

ShutDownSockets& shut_down_sockets()
{
    static ShutDownSockets sockets;
    return sockets;
}

constexpr std::chrono::milliseconds wait_slice{100};

enum class Readiness { ready, timed_out, shut_down };

Readiness wait_for_input(NativeSocket socket, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (shut_down_sockets().contains(socket))
            return Readiness::shut_down;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        WSAPOLLFD entry{static_cast<SOCKET>(socket), POLLRDNORM, 0};
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), wait_slice);
        if (WSAPoll(&entry, 1, static_cast<INT>(slice.count())) != 0)
            return Readiness::ready; // an error too: the call that follows reports it
        // The poll may come back a little early: only the clock says the time is up.
        if (std::chrono::steady_clock::now() >= deadline)
            return Readiness::timed_out;
    }
}

struct HandleCloser {
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The account (SID) a process runs as; empty when it cannot be asked.
std::vector<unsigned char> process_user(HANDLE process)
{
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token))
        return {};
    const OwnedHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = GetLengthSid(sid);
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + length};
}

const std::vector<unsigned char>& own_sid()
{
    static const std::vector<unsigned char> sid = process_user(GetCurrentProcess());
    return sid;
}

// The process that owns the client end of a loopback connection, from the
// system's TCP table.
std::optional<DWORD> owning_process(const PeerAddress& peer, const PeerAddress& local)
{
    std::vector<unsigned char> buffer(16 * 1024);
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER)
            buffer.resize(size + 4096); // connections come and go between calls
    }
    if (result != NO_ERROR)
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // The client's socket: its local end is the peer, its remote end is us.
        if (row.dwLocalAddr == htonl(peer.address) && ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port
            && row.dwRemoteAddr == htonl(local.address)
            && ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port)
            return row.dwOwningPid;
    }
    return std::nullopt;
}

// The numbers own_user and loopback_peer_user give on Windows, where accounts
// are SIDs: 0 for the system account (what root is elsewhere), 1 for the
// account the program runs as, 2 for any other account.
constexpr std::uint32_t system_account = 0;
constexpr std::uint32_t own_account = 1;
constexpr std::uint32_t other_account = 2;

} // namespace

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
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, no_socket);
    }
    return *this;
}

void Socket::close()
{
    if (fd_ != no_socket) {
        ::closesocket(static_cast<SOCKET>(fd_));
        shut_down_sockets().remove(fd_);
    }
    fd_ = no_socket;
}

void Socket::shutdown() const
{
    if (fd_ == no_socket)
        return;
    shut_down_sockets().add(fd_);
    ::shutdown(static_cast<SOCKET>(fd_), SD_BOTH); // fails for a listener: the set wakes its waiter
}

void Socket::finish(std::chrono::milliseconds limit) const
{
    if (fd_ == no_socket)
        return;
    ::shutdown(static_cast<SOCKET>(fd_), SD_SEND);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A peer that has stopped sending for a moment has sent what it had.
        if (left.count() <= 0 || !wait_readable(std::min(left, std::chrono::milliseconds(100))))
            return;
        const long n = receive(sink, sizeof sink);
        if (n <= 0)
            return;
        drained += static_cast<std::size_t>(n);
    }
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const
{
    // A socket shut down by another thread counts as readable: the read that
    // follows fails and the reader ends.
    return wait_for_input(fd_, timeout) != Readiness::timed_out;
}

long Socket::receive(char* buffer, std::size_t size) const
{
    if (shut_down_sockets().contains(fd_))
        return -1;
    const int n = ::recv(static_cast<SOCKET>(fd_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

bool Socket::send_all(std::string_view bytes) const
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // With SO_SNDTIMEO a peer that does not read makes send fail once the
        // time-out has passed: the reply is given up. (No SIGPIPE on Windows.)
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 30));
        const int n = ::send(static_cast<SOCKET>(fd_), bytes.data() + sent, chunk, 0);
        if (n == SOCKET_ERROR || n == 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Socket::set_send_limits(std::chrono::seconds timeout, int buffer_bytes) const
{
    const DWORD limit = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    ::setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    ::setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer_bytes),
                 sizeof buffer_bytes);
}

Socket listen_tcp(const std::string& host, int& port, int backlog)
{
    ensure_winsock();
    std::uint32_t parsed = 0;
    if (!parse_ipv4(host, parsed))
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "port out of range");
    // Not inherited by the programs the monitor starts.
    Socket listener(static_cast<NativeSocket>(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!listener.is_open())
        fail("socket");
    const auto fd = static_cast<SOCKET>(listener.native_handle());
    // Windows' SO_REUSEADDR would let another program take the port from
    // under us; exclusive use is the safe equivalent of the POSIX default.
    const BOOL exclusive = TRUE;
    if (::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive)
        != 0)
        fail("setsockopt");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(parsed);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(fd, backlog) != 0)
        fail("listen");
    int length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    return listener;
}

AcceptedConnection accept_connection(const Socket& listener)
{
    const NativeSocket handle = listener.native_handle();
    while (wait_for_input(handle, std::chrono::hours(1)) == Readiness::timed_out) {
    }
    if (shut_down_sockets().contains(handle))
        throw std::system_error(EINTR, std::generic_category(), "accept");
    sockaddr_in remote{};
    int length = sizeof remote;
    Socket socket(static_cast<NativeSocket>(
        ::accept(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&remote), &length)));
    if (!socket.is_open())
        fail("accept");
    // The accepted socket takes the listener's overlapped mode; a child process
    // must not inherit it.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket.native_handle()), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(static_cast<SOCKET>(socket.native_handle()), reinterpret_cast<sockaddr*>(&local), &length);
    AcceptedConnection accepted;
    accepted.peer = {ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
    accepted.local = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
    accepted.socket = std::move(socket);
    return accepted;
}

std::uint32_t own_user()
{
    return own_account;
}

// The owner of the client's end, from the TCP table and the owning process's
// token. A process this account may not open (another user's) stays unknown,
// and an unknown peer only reads.
std::optional<std::uint32_t> loopback_peer_user(const PeerAddress& peer, const PeerAddress& local)
{
    const auto pid = owning_process(peer, local);
    if (!pid)
        return std::nullopt;
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process)
        return std::nullopt;
    const auto sid = process_user(process.get());
    if (sid.empty() || own_sid().empty())
        return std::nullopt;
    if (sid == own_sid())
        return own_account;
    auto* raw = const_cast<unsigned char*>(sid.data());
    if (IsWellKnownSid(reinterpret_cast<PSID>(raw), WinLocalSystemSid))
        return system_account;
    return other_account;
}

} // namespace tessivar
