#pragma once

#include <filesystem>
#include <string>

namespace tessivar {

// Writes the file atomically: a temporary file in the same folder, readable by
// its owner only, flushed to the disk, then renamed over the target. Throws
// std::system_error on failure; the old file is then left as it was.
void write_file_atomically(const std::filesystem::path& path, const std::string& content);

} // namespace tessivar
