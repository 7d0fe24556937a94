/*
 * Loads a language table made of a list of languages, a list of keys and one row of texts per
 * language. It picks the current language and translates keys through that language's row.
 * instance() builds the singleton from the files a locator registered through use_files, so
 * use_files must run before the first tr. The constructor indexes codes, keys and rows, then takes
 * the saved choice from the user config, creating that file from the template when it is absent.
 * Without a saved choice it falls back to the system locale. Only current_lang_ and current_row_
 * are guarded by the shared mutex.
 */
#include "lang/language_manager.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#endif


namespace tessivar {
namespace {

// Checking the structure up front lets the constructor read each "code" with get_ref without
// meeting a type error. The entries of "values" are not checked here but when they are copied.
Json read_table(const std::filesystem::path& path)
{
    Json data;
    try {
        data = read_json_file(path);
    } catch (const std::exception& e) {
        throw LanguageTableError("cannot read the language table " + path.string() + ": " + e.what());
    }
    if (!data.is_object())
        throw LanguageTableError("the language table " + path.string() + " is not an object");
    for (const char* member : {"types", "keys", "values"}) {
        if (!data.contains(member) || !data[member].is_array())
            throw LanguageTableError(std::string("the language table ") + path.string() + " has no list \""
                                     + member + "\"");
    }
    for (const auto& type : data["types"]) {
        if (!type.is_object() || !type.contains("code") || !type["code"].is_string() || !type.contains("display")
            || !type["display"].is_string())
            throw LanguageTableError("the language table " + path.string()
                                     + " has a language without \"code\" or \"display\"");
    }
    return data;
}

} // namespace

namespace {

// files_mutex guards only the locator. located_files copies the locator under the lock and calls
// the copy outside it.
std::mutex files_mutex;
std::function<LanguageManager::Files()> files_locator;

LanguageManager::Files located_files()
{
    std::function<LanguageManager::Files()> locate;
    {
        std::lock_guard lock(files_mutex);
        locate = files_locator;
    }
    // This throws from inside instance(), so the static stays unbuilt and a later call made after
    // use_files can succeed.
    if (!locate)
        throw LanguageTableError("the language files were not named (paths::use_standard_locations)");
    return locate();
}

} // namespace

void LanguageManager::use_files(std::function<Files()> locate)
{
    std::lock_guard lock(files_mutex);
    files_locator = std::move(locate);
}

LanguageManager& LanguageManager::instance()
{
    // Created once; when the constructor throws, the next call tries again.
    static LanguageManager manager{located_files()};
    return manager;
}

LanguageManager::LanguageManager(Files files)
    : LanguageManager(std::move(files.langs), std::move(files.template_path), std::move(files.config))
{
}

LanguageManager::LanguageManager(std::filesystem::path langs_path, std::filesystem::path template_path,
                                 std::filesystem::path config_path, LocaleProvider locale)
    : data_(read_table(langs_path)),
      template_path_(std::move(template_path)),
      config_path_(std::move(config_path)),
      locale_(std::move(locale))
{
    const Json& types = data_["types"];
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::string& code = types[i]["code"].get_ref<const std::string&>();
        lang_index_[code] = i; // a code listed twice names its last row, as a mapping built in order would
        // displays_ follows the order of "types", so it lines up with the row index.
        displays_.push_back(types[i]["display"].get<std::string>());
    }

    const Json& keys = data_["keys"];
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].is_string())
            key_position_.try_emplace(keys[k].get<std::string>(), k); // the first occurrence wins
    }
    for (const auto& row : data_["values"]) {
        std::vector<std::optional<std::string>> texts;
        // A row that is not a list becomes empty, and a non-string entry becomes nullopt. tr
        // returns the key itself for either.
        if (row.is_array()) {
            for (const auto& text : row)
                texts.push_back(text.is_string() ? std::optional<std::string>(text.get<std::string>())
                                                 : std::nullopt);
        }
        // rows_ keeps the position of each entry in "values". Row i therefore holds the texts of
        // types[i] only when the table lists both in the same order.
        rows_.push_back(std::move(texts));
    }

    // This must follow the indexing, because both load_lang and detect_system_language check codes
    // against lang_index_.
    const auto saved = load_lang();
    current_lang_ = saved ? *saved : detect_system_language();
    current_row_ = row_for(current_lang_);
}

std::size_t LanguageManager::row_for(const std::string& code) const
{
    if (const auto it = lang_index_.find(code); it != lang_index_.end())
        return it->second;
    // Falls back to "en", and then to row 0 when "en" is not listed either. For example, a table
    // listing only "de" and "fr" uses "de" for an unknown code.
    if (const auto it = lang_index_.find("en"); it != lang_index_.end())
        return it->second;
    return 0;
}

std::string LanguageManager::tr(std::string_view key) const
{
    const auto position = key_position_.find(std::string(key));
    // An unknown key comes back unchanged, so untranslated text shows the key itself.
    if (position == key_position_.end())
        return std::string(key);
    std::size_t row;
    {
        // Only the row index is read under the lock, so a concurrent set_lang yields all old or
        // all new text for this call.
        std::shared_lock lock(current_mutex_);
        row = current_row_;
    }
    // A row shorter than the keys is a fault of the table; the key stands in for
    // the missing text rather than failing the caller.
    if (row >= rows_.size() || position->second >= rows_[row].size() || !rows_[row][position->second])
        return std::string(key);
    return *rows_[row][position->second];
}

std::string LanguageManager::current_lang() const
{
    std::shared_lock lock(current_mutex_);
    return current_lang_;
}

void LanguageManager::set_lang(const std::string& lang_code)
{
    // An unknown code changes neither the current language nor the saved file.
    if (!lang_index_.contains(lang_code))
        return;
    {
        std::unique_lock lock(current_mutex_);
        current_lang_ = lang_code;
        current_row_ = row_for(lang_code);
    }
    save_lang(lang_code);
}

std::string LanguageManager::detect_system_language() const
{
    const std::optional<std::string> name = locale_ ? locale_() : std::nullopt;
    if (!name || name->empty())
        return "en";
    // "zh_CN.UTF-8" -> "zh"; Windows writes "zh-CN".
    const std::string language = name->substr(0, name->find_first_of("_-.@"));
    if (lang_index_.contains(language))
        return language;
    // Handles a table that lists Chinese as "cn". For example, "zh_TW" yields "zh" and then "cn"
    // when only "cn" is listed.
    if (language == "zh" && lang_index_.contains("cn"))
        return "cn";
    return "en";
}

std::optional<std::string> LanguageManager::load_lang()
{
    // A failure to create the folder throws filesystem_error, which escapes the constructor.
    std::filesystem::create_directories(config_path_.parent_path());

    std::error_code ec;
    if (!std::filesystem::exists(config_path_, ec)) {
        if (std::filesystem::exists(template_path_, ec)) {
            std::cout << "file " << template_path_.string() << " found" << std::endl;
            Json content;
            try {
                // A template that cannot be read stops construction, whereas a failed copy is
                // tolerated below.
                content = read_json_file(template_path_);
            } catch (const std::exception& e) {
                throw LanguageTableError("cannot read the language template " + template_path_.string() + ": "
                                         + e.what());
            }
            try {
                write_json_file(config_path_, content);
            } catch (const std::exception&) {
                // The detected language is used; the copy is tried again next start.
            }
        } else {
            std::cout << "Default config file not found" << std::endl;
            // The empty file fails to parse below, which is caught, so the system language is used
            // until a choice is saved.
            std::ofstream created(config_path_, std::ios::binary); // an empty file: no choice made yet
        }
    }

    try {
        const Json config = read_json_file(config_path_);
        if (config.is_object() && config.contains("language") && config["language"].is_string()) {
            const std::string code = config["language"].get<std::string>();
            // A saved code that the table no longer lists is ignored, just like a missing one.
            if (lang_index_.contains(code))
                return code;
        }
    } catch (const std::exception&) {
        // Empty, unreadable or broken: the system's language is used instead.
    }
    return std::nullopt;
}

void LanguageManager::save_lang(const std::string& lang_code)
{
    try {
        // The file is rewritten with "language" as its only member, so any other members copied
        // from the template are dropped.
        Json config = Json::object();
        config["language"] = lang_code;
        write_json_file(config_path_, config);
    } catch (const std::exception& e) {
        // A failed save keeps the choice for this run only.
        std::cout << "Save language failed: " << e.what() << std::endl;
    }
}

std::optional<std::string> LanguageManager::system_locale_name()
{
#if defined(_WIN32)
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
    const int length = GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH);
    // The returned length counts the terminating null and is zero on failure, so 1 means an empty
    // name.
    if (length <= 1)
        return std::nullopt;
    std::string name;
    // Stopping one short of length skips the terminating null.
    for (int i = 0; i + 1 < length; ++i)
        name += static_cast<char>(buffer[i] < 0x80 ? buffer[i] : '?'); // locale names are ASCII
    return name;
#else
    // The variables the C library consults for the language of messages, in its order.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable passes over to the next one, so LANG applies when LC_ALL is set but
        // empty.
        if (value && *value)
            return std::string(value);
    }
    return std::nullopt;
#endif
}

std::string tr(std::string_view key)
{
    // The first call builds the singleton, so it can throw LanguageTableError when the locator or
    // the table is missing.
    return LanguageManager::instance().tr(key);
}

} // namespace tessivar
