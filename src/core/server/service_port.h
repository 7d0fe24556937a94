#pragma once

namespace tessivar {

// The TCP service's port when the command line names none.
inline constexpr int SOCKET_DEFAULT_PORT = 8888;

} // namespace tessivar
