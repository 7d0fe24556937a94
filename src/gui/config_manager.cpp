/*
 * A process-wide JSON key/value store, kept in two function-local statics (the values and the file
 * path), so both exist from first use. load replaces the values from the file, get reads one key
 * with a fallback, and set writes one key and saves the whole store at once. set_path points at
 * another file and clears the values.
 */
#include "gui/config_manager.h"

#include "file_path_manager.h"

namespace tessivar::gui {

Json& ConfigManager::store()
{
    static Json values = Json::object();
    return values;
}

std::filesystem::path& ConfigManager::file_path()
{
    static std::filesystem::path file = paths::project_config_dir() / "app_config.json";
    return file;
}

std::filesystem::path ConfigManager::path()
{
    return file_path();
}

void ConfigManager::set_path(const std::filesystem::path& path)
{
    file_path() = path;
    store() = Json::object();
}

Json ConfigManager::load()
{
    std::error_code ec;
    if (std::filesystem::exists(file_path(), ec)) {
        Json read;
        try {
            read = read_json_file(file_path());
        } catch (const std::exception&) {
            read = Json::object(); // unreadable or malformed: the defaults
        }
        // A missing file leaves the store as it was. A file holding valid JSON that is not an
        // object empties it.
        store() = read.is_object() ? std::move(read) : Json::object();
    }
    return store();
}

void ConfigManager::save()
{
    write_json_file(file_path(), store());
}

Json ConfigManager::get(const std::string& key, const Json& default_value)
{
    const auto found = store().find(key);
    return found == store().end() ? default_value : *found;
}

void ConfigManager::set(const std::string& key, const Json& value)
{
    store()[key] = value;
    save();
}

std::string ConfigManager::version()
{
    const Json value = get("version", "1.1.0");
    return value.is_string() ? value.get<std::string>() : key_text(value);
}

} // namespace tessivar::gui
