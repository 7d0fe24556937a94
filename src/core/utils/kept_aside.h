#pragma once

// A file the program cannot use (damaged, unparsable, of a foreign layout) is never
// overwritten or deleted: it is renamed beside itself as NAME.damaged-YYYYMMDD-HHMMSS,
// so whoever looks after the machine can still recover what it held, and the program
// starts a new one in its place.

#include <filesystem>
#include <optional>

namespace tessivar {

// Renames file to its kept-aside name (a counter is added when that name is taken).
// Returns the new name, or nullopt when the file could not be renamed.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file);

} // namespace tessivar
