#pragma once

// The program's map of files: the installed resources (PROJECT_ROOT: config/,
// res/) and the per-user data (USER_DATA_DIR: config/, data/).

#include <filesystem>
#include <string>

namespace tessivar {

namespace paths {

// The installed resource directory; the top of the source tree for a run from it.
std::filesystem::path get_project_root();

#if !defined(_WIN32)
// HOME; when it is unset or empty, the user's home from the password database.
std::filesystem::path home_dir();
#endif

// The per-user data directory for app_name, created with its parents when missing.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path get_user_data_dir(const std::string& app_name = "Tessivar");

// Resolved once, on first use.
const std::filesystem::path& project_root();
const std::filesystem::path& user_data_dir();

std::filesystem::path project_config_dir(); // PROJECT_ROOT/config
std::filesystem::path user_config_dir();    // USER_DATA_DIR/config
std::filesystem::path user_data_files_dir(); // USER_DATA_DIR/data

std::filesystem::path alarm_history_file(); // USER_DATA_DIR/data/alarm_history.db
std::filesystem::path shutdown_log_file();  // USER_DATA_DIR/data/ups_shutdown.log

// Tells the modules below the program's folders where their files are: the
// language table and the user's language choice, the credential fallback file,
// the SNMP library's state folder. Each is located on first use. Every program
// that uses them calls this once at start.
void use_standard_locations();

} // namespace paths

} // namespace tessivar
