#include "file_path_manager.h"
#include "build_paths.h"

#include <cstdlib>

#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "drivers/snmp_session.h"
#include "lang/language_manager.h"
#include "utils/credential_store.h"
#include "utils/executable_path.h"

namespace tessivar {
namespace paths {
namespace {

std::filesystem::path executable_dir()
{
    const auto exe = executable_path();
    if (exe.empty())
        return std::filesystem::current_path();
    return exe.parent_path();
}

// Only the Linux branch of get_project_root asks this.
[[maybe_unused]] bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    const auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

std::filesystem::path get_project_root()
{
#if defined(__APPLE__)
    return std::filesystem::path(executable_dir().string() + "/../Resources");
#elif defined(_WIN32)
    return executable_dir();
#else
    // A development run: the program was built inside the source tree (or in a
    // build folder beside its sources) and the tree holds the resources.
    const std::filesystem::path source_dir = TESSIVAR_SOURCE_DIR;
    const auto exe_dir = executable_dir();
    std::error_code ec;
    // An installed copy first looks beside itself (BINDIR/../share/tessivar), so
    // that a package unpacked or installed under another prefix finds its own
    // resources rather than those of another installation.
    const auto beside = (exe_dir / TESSIVAR_BIN_TO_DATADIR).lexically_normal();
    if (!is_within(exe_dir, source_dir) && std::filesystem::exists(beside / "config" / "langs.json", ec))
        return beside;
    const bool installed = std::filesystem::exists(TESSIVAR_INSTALL_DATADIR "/config/langs.json", ec)
        && !is_within(exe_dir, source_dir);
    if (!installed && std::filesystem::exists(source_dir / "config", ec))
        return source_dir;
    return TESSIVAR_INSTALL_DATADIR;
#endif
}

#if !defined(_WIN32)
// HOME, or when it is unset or empty (a service started without it) the
// user's home from the password database, so that user data never lands in
// whatever folder the program was started in.
std::filesystem::path home_dir()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir)
        return found->pw_dir;
    return {};
}
#endif

std::filesystem::path get_user_data_dir(const std::string& app_name)
{
    std::filesystem::path base;
#if defined(_WIN32)
    // The wide form: a user name outside the ANSI code page (Chinese on an
    // English system) would otherwise come back as question marks.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    base = appdata ? std::filesystem::path(appdata) : std::filesystem::path();
#elif defined(__APPLE__)
    base = home_dir() / "Library" / "Application Support";
#else
    base = home_dir() / ".local" / "share";
#endif
    const auto dir = base / app_name;
    std::filesystem::create_directories(dir);
    return dir;
}

const std::filesystem::path& project_root()
{
    static const std::filesystem::path root = get_project_root();
    return root;
}

const std::filesystem::path& user_data_dir()
{
    static const std::filesystem::path dir = get_user_data_dir();
    return dir;
}

std::filesystem::path project_config_dir()
{
    return project_root() / "config";
}

std::filesystem::path user_config_dir()
{
    return user_data_dir() / "config";
}

std::filesystem::path user_data_files_dir()
{
    return user_data_dir() / "data";
}

std::filesystem::path alarm_history_file()
{
    return user_data_files_dir() / "alarm_history.db";
}

std::filesystem::path shutdown_log_file()
{
    return user_data_files_dir() / "ups_shutdown.log";
}

void use_standard_locations()
{
    LanguageManager::use_files([] {
        return LanguageManager::Files{project_config_dir() / "langs.json", project_config_dir() / "config.json",
                                      user_config_dir() / "config.json"};
    });
    set_credential_fallback_file([] { return user_config_dir() / "credentials.json"; });
    snmp::set_state_directory([] { return user_data_files_dir() / "snmp"; });
}

} // namespace paths

} // namespace tessivar
