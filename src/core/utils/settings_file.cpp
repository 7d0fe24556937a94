#include "utils/settings_file.h"

#include <system_error>

namespace tessivar {

Json overlay_top_level(Json base, const Json& overlay)
{
    for (const auto& [key, value] : overlay.items())
        base[key] = value;
    return base;
}

Json load_settings(const std::filesystem::path& path, const Json& defaults)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        try {
            save_settings(path, defaults);
        } catch (const std::exception&) {
            // A folder we cannot write to still leaves the defaults usable.
        }
        return defaults;
    }
    try {
        const Json file = read_json_file(path);
        if (!file.is_object())
            return defaults;
        return overlay_top_level(defaults, file);
    } catch (const std::exception&) {
        return defaults;
    }
}

void save_settings(const std::filesystem::path& path, const Json& settings)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        throw std::system_error(ec, path.parent_path().string());
    write_json_file(path, settings);
}

} // namespace tessivar
