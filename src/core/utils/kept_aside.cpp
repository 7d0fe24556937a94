/*
 * Moves an unusable file out of the way under a name built from its own name and the local time of
 * the call, trying numbered names when that one is taken, so the file itself is never lost.
 */
#include "utils/kept_aside.h"

#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

namespace tessivar {

std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = file.filename().string() + ".damaged-" + stamp;

    // At most 100 names are tried: base, then base-1 up to base-99; a failed rename ends the
    // search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto target = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        std::error_code ec;
        if (std::filesystem::exists(target, ec))
            continue;
        std::filesystem::rename(file, target, ec);
        if (ec)
            return std::nullopt;
        return target;
    }
    return std::nullopt;
}

} // namespace tessivar
