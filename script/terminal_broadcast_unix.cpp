#include "script/terminal_broadcast.h"

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar {
namespace {

// Entries of folder whose names are wanted, in the order the folder lists them.
[[maybe_unused]] void append_matching(const std::filesystem::path& folder,
                                      const std::function<bool(const std::string&)>& wanted,
                                      std::vector<std::filesystem::path>& out)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (wanted(it->path().filename().string()))
            out.push_back(it->path());
    }
}

void write_all(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // refused, or would block: give up on this terminal
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

std::vector<std::filesystem::path> list_terminal_devices()
{
    std::vector<std::filesystem::path> terminals;
#if defined(__linux__)
    // ptmx is the multiplexer that creates pseudo-terminals, not anybody's terminal.
    append_matching("/dev/pts", [](const std::string& name) { return name != "ptmx"; }, terminals);
    append_matching(
        "/dev", [](const std::string& name) { return name.size() > 3 && name.starts_with("tty") && name[3] >= '1' && name[3] <= '9'; },
        terminals);
#endif
    return terminals;
}

void broadcast_all(const std::string& message, const std::vector<std::filesystem::path>& terminals)
{
    const std::string text = "\n\n" + message + "\n\n";
    for (const auto& terminal : terminals) {
        // O_NOCTTY: a terminal opened here must never become the process's
        // controlling terminal. O_NONBLOCK: a terminal whose output is stopped
        // (Ctrl+S) must not hold up the caller, which is the monitoring thread.
        const int fd = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::isatty(fd))
            write_all(fd, text);
        ::close(fd);
    }
}

void broadcast_all(const std::string& message)
{
    try {
        broadcast_all(message, list_terminal_devices());
    } catch (...) {
        // Nothing the caller could do about it.
    }
}

} // namespace tessivar
