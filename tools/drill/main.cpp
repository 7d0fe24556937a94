// tessivar-drill: rehearses the protective path on the UPS simulator, from the
// mains failure to the (recorded, never run) shutdown command and back.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "drill.h"
#include "file_path_manager.h"
#include "utils/credential_store.h"

using namespace tessivar;

namespace {

const char* const kUsage = R"(usage: tessivar-drill [options]

Rehearses the protective path: the UPS simulator's mains fails, Tessivar's device
manager and data monitor raise, record and mail the alarm, count down and run the
shutdown sequence with a recorder in place of the shutdown command; then the mains
returns and the alarm clears. Prints a timeline and a summary; exits 0 when every
step happened, 1 when one did not, 2 on a usage error.

  --simulator PROGRAM   the UPS simulator (default: tessivar-ups-simulator beside this
                        program, or in the build tree's tools/ups_simulator)
  --smtp HOST:PORT      send the alarm mails to this plain SMTP server on this machine
                        (default: no mail)
  --smtp-login USER:PASSWORD
                        the account on that server (default: user "drill", no password)
  --mains-wait MINUTES  "mains_dis_wait_time" of the rehearsal (default 0.2)
  --work DIR            keep settings, history and marker file in DIR (default: a
                        temporary folder, removed afterwards)
)";

std::filesystem::path default_simulator(const std::filesystem::path& self)
{
    const auto dir = self.parent_path();
    for (const auto& candidate : {dir / "tessivar-ups-simulator", dir / ".." / "ups_simulator" / "tessivar-ups-simulator"}) {
        if (std::filesystem::exists(candidate))
            return candidate.lexically_normal();
    }
    return dir / "tessivar-ups-simulator";
}

bool loopback(const std::string& host)
{
    return host == "localhost" || host.starts_with("127.");
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN); // a helper that went away must not end the drill
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    drill::DrillOptions options;
    options.simulator = default_simulator(ec ? std::filesystem::path(argv[0]) : self);
    bool keep_work = false;

    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            const auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size())
                    throw std::invalid_argument(arg + " needs a value");
                return args[++i];
            };
            if (arg == "-h" || arg == "--help") {
                std::cout << kUsage;
                return 0;
            } else if (arg == "--simulator") {
                options.simulator = value();
            } else if (arg == "--smtp") {
                const std::string& where = value();
                const auto colon = where.rfind(':');
                if (colon == std::string::npos)
                    throw std::invalid_argument("--smtp wants HOST:PORT");
                options.smtp_host = where.substr(0, colon);
                options.smtp_port = std::stoi(where.substr(colon + 1));
                // The drill's mail goes to a server on this machine only.
                if (!loopback(*options.smtp_host))
                    throw std::invalid_argument("--smtp takes a server on this machine (127.x.x.x or localhost)");
            } else if (arg == "--smtp-login") {
                const std::string& login = value();
                const auto colon = login.find(':');
                options.smtp_account = login.substr(0, colon);
                options.smtp_password = colon == std::string::npos ? "" : login.substr(colon + 1);
                if (options.smtp_account.empty())
                    throw std::invalid_argument("--smtp-login wants USER:PASSWORD");
            } else if (arg == "--mains-wait") {
                options.mains_wait_minutes = std::stod(value());
            } else if (arg == "--work") {
                options.work_dir = value();
                keep_work = true;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tessivar-drill: " << e.what() << "\n\n" << kUsage;
        return 2;
    }

    try {
        if (options.work_dir.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "tessivar-drill-XXXXXX").string();
            if (!::mkdtemp(pattern.data()))
                throw std::runtime_error("cannot make a temporary folder");
            options.work_dir = pattern;
        }
        std::filesystem::create_directories(options.work_dir);
        options.work_dir = std::filesystem::canonical(options.work_dir);

        // Everything the core writes (settings, history, secrets) stays in the work
        // folder; the user's own data and keyring are never touched.
        const auto home = options.work_dir / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        paths::use_standard_locations();
        set_credential_store(make_file_credential_store(paths::user_config_dir() / "credentials.json"));
        options.protocol_dir = paths::project_config_dir();

        const int status = drill::run_drill(options, std::cout);
        if (!keep_work)
            std::filesystem::remove_all(options.work_dir, ec);
        return status;
    } catch (const std::exception& e) {
        std::cerr << "tessivar-drill: " << e.what() << '\n';
        if (!keep_work && !options.work_dir.empty())
            std::filesystem::remove_all(options.work_dir, ec);
        return 1;
    }
}
