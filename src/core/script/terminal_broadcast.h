#pragma once

// Writes a note to every terminal of this computer (users logged in on a console
// or in a terminal window): a blank line, the message and a blank line. Linux
// only; elsewhere nothing is written.

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar {

// /dev/pts/* followed by /dev/tty[1-9]*, each in directory order. Empty on
// systems other than Linux and when the folders cannot be read.
std::vector<std::filesystem::path> list_terminal_devices();

// To every terminal of list_terminal_devices(). Never fails.
void broadcast_all(const std::string& message = "");

// To the given terminal devices, in order. A device that cannot be opened or
// written is skipped. Never fails.
void broadcast_all(const std::string& message, const std::vector<std::filesystem::path>& terminals);

} // namespace tessivar
