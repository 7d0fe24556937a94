#include "script/terminal_broadcast.h"

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/posix_handles.h"
#include "utils/report_once.h"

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
        const FileDescriptor fd(::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        // A terminal that refuses the note or would block is given up.
        if (fd.get() >= 0 && ::isatty(fd.get()))
            write_all(fd.get(), text);
    }
}

void broadcast_all(const std::string& message)
{
    try {
        broadcast_all(message, list_terminal_devices());
    } catch (...) {
        // Nothing the caller could do about it.
        report_once("terminal broadcast", current_exception_text());
    }
}

} // namespace tessivar
