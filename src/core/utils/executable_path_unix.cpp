/*
 * Finds the running program's own file: on macOS through the loader's path call, made canonical
 * when possible, elsewhere by reading the /proc/self/exe link; an empty path means the system gave
 * no answer.
 */
#include "utils/executable_path.h"

#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tessivar {

std::filesystem::path executable_path()
{
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size); // asks for the size
    // The size reported by the first call counts the closing NUL, which c_str below stops at.
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return {};
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(buffer.c_str(), ec);
    return ec ? std::filesystem::path(buffer.c_str()) : resolved;
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#endif
}

} // namespace tessivar
