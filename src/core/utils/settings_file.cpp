#include "utils/settings_file.h"

#include <system_error>

#include "utils/kept_aside.h"
#include "utils/report_once.h"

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
    Json file;
    std::string why = "its top level is not an object";
    try {
        file = read_json_file(path);
    } catch (const Json::exception& error) {
        why = error.what(); // unparsable: handled with a top level that is not an object below
    } catch (const std::exception& error) {
        // Unreadable for now (no permission): the file may be fine, so it stays.
        report_once(path.string(), std::string("cannot be read (") + error.what() + "); the defaults are used");
        return defaults;
    }
    if (file.is_object())
        return overlay_top_level(defaults, file);
    // Never overwritten: the file is kept aside for whoever wants what it held, and
    // the defaults take its place.
    if (const auto kept = keep_aside(path)) {
        report_once(path.string(), "cannot be used (" + why + "); it is kept as " + kept->string()
                                       + " and the defaults are used");
        try {
            save_settings(path, defaults);
        } catch (const std::exception&) {
        }
    } else {
        report_once(path.string(), "cannot be used (" + why + "); the defaults are used");
    }
    return defaults;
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
