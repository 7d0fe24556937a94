#pragma once

#include <filesystem>

namespace tessivar {

// The running program's own file; empty when the system cannot say.
std::filesystem::path executable_path();

} // namespace tessivar
