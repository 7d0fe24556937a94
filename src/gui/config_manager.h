#pragma once

// The desktop's small key/value store over app_config.json (PROJECT_ROOT/config).

#include <filesystem>
#include <string>

#include "utils/json_util.h"

namespace tessivar::gui {

class ConfigManager {
public:
    ConfigManager() = delete;

    // Reads the file, when it exists and holds a JSON object, into the store
    // (replacing it) and returns the store. An unreadable or malformed file
    // leaves the store empty, so every get answers its default.
    static Json load();

    // Writes the store as UTF-8 JSON, four-space indentation, non-ASCII as
    // itself. Throws std::system_error when the file cannot be written.
    static void save();

    static Json get(const std::string& key, const Json& default_value = nullptr);

    // Stores the value and saves the file at once (throws as save does).
    static void set(const std::string& key, const Json& value);

    static std::filesystem::path path();
    // Points the store at another file and empties it (tests).
    static void set_path(const std::filesystem::path& path);

    static std::string version(); // "version", default "1.1.0"

private:
    static Json& store();
    static std::filesystem::path& file_path();
};

} // namespace tessivar::gui
