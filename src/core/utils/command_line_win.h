#pragma once

// Windows passes a program one command line, which the program splits into
// its arguments itself (CommandLineToArgvW, the C runtime).

#include <string>
#include <vector>

namespace tessivar {

// The command line that a program splitting by those rules reads back as
// exactly argv, whatever spaces, quotes and backslashes the arguments hold.
std::wstring windows_command_line(const std::vector<std::string>& argv);

} // namespace tessivar
