#pragma once

// Translation of the string keys ("strAppName", alarm names, units) that the code
// and the protocol files use. The table (langs.json) is installed with the
// program and read once; the user's choice of language lives in config.json in
// the user-data folder.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/json_util.h"

namespace tessivar {

// langs.json (or the first-run template) cannot be used; the program cannot start.
class LanguageTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LanguageManager {
public:
    // The user's default locale name ("zh_CN.UTF-8"), or nullopt when none is set.
    using LocaleProvider = std::function<std::optional<std::string>()>;

    struct Files {
        std::filesystem::path langs;         // the table
        std::filesystem::path template_path; // the first-run config.json beside it
        std::filesystem::path config;        // the user's config.json
    };
    // Where instance() finds its files; asked on its first use. Set at start-up by
    // whoever knows the program's folders.
    static void use_files(std::function<Files()> locate);

    // The one instance, created on first use from the files use_files names.
    // Throws LanguageTableError (or a filesystem error) when it cannot be
    // created, also when no files were named; a later call tries again.
    static LanguageManager& instance();

    // langs_path: the table; template_path: the first-run config.json beside it;
    // config_path: the user's config.json.
    LanguageManager(std::filesystem::path langs_path, std::filesystem::path template_path,
                    std::filesystem::path config_path, LocaleProvider locale = system_locale_name);

    explicit LanguageManager(Files files);

    LanguageManager(const LanguageManager&) = delete;
    LanguageManager& operator=(const LanguageManager&) = delete;

    // The key in the current language; the key itself when the table lacks it.
    std::string tr(std::string_view key) const;

    // Makes a known code current and saves it; an unknown code changes nothing.
    void set_lang(const std::string& lang_code);

    std::vector<std::string> get_displays() const { return displays_; }
    std::string detect_system_language() const;
    std::optional<std::string> load_lang();
    void save_lang(const std::string& lang_code);

    const Json& data() const { return data_; }
    const Json& types() const { return data_.at("types"); }
    const Json& keys() const { return data_.at("keys"); }
    const Json& values() const { return data_.at("values"); }
    const std::map<std::string, std::size_t>& lang_index() const { return lang_index_; }
    const std::vector<std::string>& displays() const { return displays_; }
    const std::filesystem::path& config_path() const { return config_path_; }
    std::string current_lang() const;

    // From the environment the way the C library reads it (LC_ALL, LC_MESSAGES,
    // LANG); on Windows the user's default locale.
    static std::optional<std::string> system_locale_name();

private:
    std::size_t row_for(const std::string& code) const;

    Json data_;
    std::filesystem::path template_path_;
    std::filesystem::path config_path_;
    LocaleProvider locale_;

    std::map<std::string, std::size_t> lang_index_;
    std::vector<std::string> displays_;
    std::unordered_map<std::string, std::size_t> key_position_; // first occurrence of each key
    std::vector<std::vector<std::optional<std::string>>> rows_; // texts per language, by key position

    // set_lang swaps the language in one step; tr sees the old or the new one.
    mutable std::shared_mutex current_mutex_;
    std::string current_lang_;
    std::size_t current_row_ = 0;
};

// The current language's text for key, through the one LanguageManager.
std::string tr(std::string_view key);

} // namespace tessivar
