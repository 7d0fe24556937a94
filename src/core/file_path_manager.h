#pragma once

// The program's map of files: the installed resources (PROJECT_ROOT: config/,
// res/) and the per-user data (USER_DATA_DIR: config/, data/).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessivar {

inline constexpr int SOCKET_DEFAULT_PORT = 8888;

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

} // namespace paths

// What desktop detection looks at; every probe can be replaced in tests.
struct GuiProbes {
    bool is_macos = false;
    bool is_windows = false;
    std::function<bool(const std::filesystem::path&)> path_exists;
    std::function<std::optional<std::string>(const char*)> getenv;
    // Desktop window handle != 0; nullopt when user32 cannot be called.
    std::function<std::optional<bool>()> windows_desktop_window;
    // Opens and closes a trial top-level window; true on success.
    std::function<bool()> trial_window;
    // Output of "ps ax"; nullopt when it cannot be run.
    std::function<std::optional<std::string>()> process_list;

    static GuiProbes system();
};

bool has_gui(const GuiProbes& probes = GuiProbes::system());

} // namespace tessivar
