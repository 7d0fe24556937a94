#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessivar {

// The program's options, parsed the way Python's argparse parses them: -h/--help,
// -s/--socket, -p/--port PORT (a whole number), --no-gui; long options may be
// shortened to any unique prefix.
struct CommandLine {
    bool socket = false;
    std::optional<long long> port;
    bool no_gui = false;
};

struct CommandLineResult {
    enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
    CommandLine options;
    std::string output; // the help text (Help) or usage + error (Error)
};

CommandLineResult parse_command_line(const std::string& program, const std::vector<std::string>& args);

std::string command_line_usage(const std::string& program);

} // namespace tessivar
