#include "utils/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "utils/posix_handles.h"

namespace tessivar {
namespace {

// Temporaries left by a writer that was killed before its rename
// ("<name>.tmp.<pid>.<n>" of a process that no longer runs) are removed, so
// crashes do not pile them up in the user's folders.
void remove_stale_temporaries(const std::filesystem::path& path)
{
    const std::string prefix = path.filename().string() + ".tmp.";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove(entry.path(), ec);
    }
}

} // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& content)
{
    remove_stale_temporaries(path);
    // A name of its own per call, so two writers of one file never share a temporary.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temp =
        path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const auto fail = [&](int error) {
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), path.string());
    };

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    if (::close(fd) != 0)
        fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        fail(errno);
}

} // namespace tessivar
