#pragma once

// The mains-failure drill: a rehearsal of the whole protective path. The UPS
// simulator's mains fails, and the real device manager and data monitor, in this
// process, raise the alarm, record it, mail it, count down and run the shutdown
// sequence, with a command runner that records the shutdown command instead of
// running it. Then the mains returns and the alarm clears. Every step is printed
// on a timeline as it happens, and a summary says which steps were seen.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace tessivar::drill {

struct DrillOptions {
    std::filesystem::path simulator;       // the tessivar-ups-simulator program
    std::filesystem::path protocol_dir;    // holds protocol_modbus.json
    std::filesystem::path work_dir;        // settings, history and marker file (created)
    std::optional<std::string> smtp_host;  // a plain SMTP server on this machine for the alarm mails
    int smtp_port = 0;
    std::string smtp_account = "drill";    // the notifier sends only with an account
    std::string smtp_password;
    double mains_wait_minutes = 0.2;       // "mains_dis_wait_time" of the rehearsal
};

// Runs the drill; 0 when every step happened, 1 otherwise. The process's HOME
// must already point into the work folder (the user-data folder lies under it).
int run_drill(const DrillOptions& options, std::ostream& out);

} // namespace tessivar::drill
