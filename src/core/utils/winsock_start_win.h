#pragma once

// Winsock needs a WSAStartup in the process before its first call; every
// Winsock user asks here, and the first ask starts it once for the process.

#include <winsock2.h>

namespace tessivar {

inline void ensure_winsock()
{
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace tessivar
