#pragma once

// What every fuzz target shares: a throw-away home for the process (so nothing
// reaches the user's files, keyring or terminals), an in-memory credential
// store, and the checks that turn a broken property into a crash libFuzzer keeps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "utils/json_util.h"

namespace tessivar::fuzz {

// Points HOME at a fresh folder removed at exit, forgets the session bus and the
// display, and installs an empty in-memory credential store. Call it from
// LLVMFuzzerInitialize; later calls do nothing.
void prepare_process();

// The process's scratch folder (the throw-away home).
const std::filesystem::path& scratch_dir();

// Empties the in-memory credential store, so that one input cannot leave
// secrets behind for the next.
void clear_credentials();

// The source tree (shipped protocol files, language table).
std::filesystem::path source_dir();

void write_file(const std::filesystem::path& path, std::string_view content);

// Several targets take a text (a variable table, an answer) up to the first NUL
// byte and the data to work on after it.
struct SplitInput {
    std::string_view text;
    std::span<const std::uint8_t> rest; // empty when the input holds no NUL
    bool has_rest = false;
};
SplitInput split_at_nul(const std::uint8_t* data, std::size_t size);

// Prints what broke and aborts: libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const std::string& what);

inline void check(bool ok, const std::string& what)
{
    if (!ok)
        fail(what);
}

// Equality that keeps integers and floats apart and compares floats bit for bit
// (NaN equals NaN, 0.0 differs from -0.0); member order counts.
bool same_json(const Json& a, const Json& b);

} // namespace tessivar::fuzz
