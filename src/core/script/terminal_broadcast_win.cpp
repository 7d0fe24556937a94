#include "script/terminal_broadcast.h"

namespace tessivar {

// Windows has no terminal devices to write to.
std::vector<std::filesystem::path> list_terminal_devices()
{
    return {};
}

void broadcast_all(const std::string&, const std::vector<std::filesystem::path>&) {}

void broadcast_all(const std::string&) {}

} // namespace tessivar
