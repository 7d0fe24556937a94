#pragma once

// One place for every JSON text the program writes.
//
// Settings and list files are written exactly as Python's
// json.dumps(obj, indent=4, ensure_ascii=False) writes them, and TCP replies as
// json.dumps(obj, ensure_ascii=False) plus one line feed, so that files and
// replies stay byte-compatible with what users and peers already have.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h" // write_file_atomically, which write_json_file uses

namespace tessivar {

// Member order is visible in every file and reply we write, so it is kept.
using Json = nlohmann::ordered_json;

// Multi-line form with four-space indentation (settings and list files).
std::string to_file_json(const Json& value);

// One-line form with ", " and ": " separators, without the line feed.
std::string to_line_json(const Json& value);

// A TCP reply: the one-line form followed by exactly one line feed.
std::string to_reply_line(const Json& value);

// Parses a whole file as JSON. Throws std::system_error when it cannot be read
// and nlohmann::json::parse_error when it is not valid JSON.
Json read_json_file(const std::filesystem::path& path);

// Writes the file atomically (temporary file in the same folder, flushed, then
// renamed over the target), readable by its owner only. Throws std::system_error
// on failure; the old file is then left as it was.
void write_json_file(const std::filesystem::path& path, const Json& value);


// A value as Python's str() shows it where keys, identifiers and settings are
// compared or named in messages: texts as they are, numbers as written ("1004"
// for 1004), True, False and None; lists and objects in the one-line form.
std::string key_text(const Json& value);

// Truthiness as the settings and alarm values use it: null, false, 0, 0.0, "",
// [] and {} are false; everything else is true.
bool json_truthy(const Json& value);

// A number read as double; throws std::invalid_argument for anything else.
double json_number(const Json& value);

} // namespace tessivar
