#pragma once

#include <filesystem>

#include "utils/json_util.h"

namespace tessivar {

// Settings files are read as their defaults with the file's top-level members laid
// over them (one level deep: an object member of the file replaces the default
// whole). A missing file is written with the defaults (a failure to write is
// ignored). A malformed file, or one whose top level is not an object, is kept
// aside (utils/kept_aside.h) and replaced by the defaults; an unreadable one gives
// the defaults and stays. Either is said once on standard error, naming the file.
Json load_settings(const std::filesystem::path& path, const Json& defaults);

// The top-level members of overlay put in place of base's, or added after them.
Json overlay_top_level(Json base, const Json& overlay);

// Writes the settings atomically, creating the folder when missing. Throws
// std::system_error when the file cannot be written.
void save_settings(const std::filesystem::path& path, const Json& settings);

} // namespace tessivar
