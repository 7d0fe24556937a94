/*
 * Gives each fuzz process an isolated environment and the shared checks. prepare_process makes a
 * temporary folder under TMPDIR (or /tmp when that is unset or empty) and registers its removal at
 * exit. It points HOME there, drops the config, data, session-bus and display variables, and
 * installs an in-memory credential store. A non-empty scratch path marks setup as done, so later
 * calls return at once. clear_credentials empties that store between inputs, the other helpers
 * keep no state, and every failed check ends in fail, which aborts.
 */
#include "support/fuzz_support.h"
#include "file_path_manager.h"
#include "build_paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "utils/credential_store.h"

namespace tessivar::fuzz {
namespace {

// One mutex guards the map, so the store can be used from several threads; read gives nullopt for
// an unknown entry. clear is not part of the CredentialStore interface and is reached through
// memory_store().
class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        const auto it = secrets_.find(entry);
        return it == secrets_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const std::string& entry, const std::string& secret) override
    {
        std::lock_guard lock(mutex_);
        secrets_[entry] = secret;
    }
    void remove(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        secrets_.erase(entry);
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        secrets_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

// State lives in function-local statics, so it is built on first use; an empty path means
// prepare_process has not run yet.
std::filesystem::path& scratch()
{
    static std::filesystem::path path;
    return path;
}

std::shared_ptr<MemoryCredentialStore>& memory_store()
{
    static std::shared_ptr<MemoryCredentialStore> store;
    return store;
}

// Runs at exit, so errors are collected in ec and ignored rather than thrown.
void remove_scratch()
{
    std::error_code ec;
    if (!scratch().empty())
        std::filesystem::remove_all(scratch(), ec);
}

} // namespace

void prepare_process()
{
    if (!scratch().empty())
        return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessivar-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is
    // passed.
    if (!::mkdtemp(pattern.data()))
        fail("cannot create the scratch folder");
    scratch() = pattern;
    // Registered once only, because the empty-check above stops any later call before this point.
    std::atexit(remove_scratch);
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    paths::use_standard_locations();
    memory_store() = std::make_shared<MemoryCredentialStore>();
    // memory_store() keeps a second owner of the store so that clear_credentials can call the
    // concrete clear.
    set_credential_store(memory_store());
}

const std::filesystem::path& scratch_dir()
{
    return scratch();
}

void clear_credentials()
{
    if (memory_store())
        memory_store()->clear();
}

std::filesystem::path source_dir()
{
    return TESSIVAR_SOURCE_DIR;
}

// Example: "ab\0cd" (size 5) gives text "ab", rest "cd", has_rest true; "abc" gives text "abc", an
// empty rest at offset 3, and has_rest false.
SplitInput split_at_nul(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);
    const auto nul = std::find(input.begin(), input.end(), std::uint8_t{0});
    const auto text_size = static_cast<std::size_t>(nul - input.begin());
    const bool has_rest = nul != input.end();
    // Without a NUL the rest still points into the input (at its end), never at null.
    return {std::string_view(reinterpret_cast<const char*>(data), text_size),
            input.subspan(has_rest ? text_size + 1 : size), has_rest};
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // Missing parent folders are created first; trunc replaces any old content, and the stream
    // check after the write covers both a failed open and a failed write.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        fail("cannot write " + path.string());
}

void fail(const std::string& what)
{
    // fflush comes before abort because abort does not flush stdio buffers.
    std::fprintf(stderr, "\n*** property broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool same_json(const Json& a, const Json& b)
{
    // Signed and unsigned storage of a whole number is the parser's choice ("0"
    // is unsigned, "-0" signed); both are the same integer.
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() == b.is_number_unsigned())
            return a == b;
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& s = a.is_number_unsigned() ? b : a;
        // Example: unsigned 5 and signed 5 are equal. Signed -1 and unsigned 2^64-1 are not: the
        // sign test rejects -1 before the cast could make the two match.
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // The byte comparison keeps 0.0 and -0.0 apart, and x != x holds only for NaN, so any two
        // NaNs count as equal.
        return std::memcmp(&x, &y, sizeof x) == 0 || (x != x && y != y);
    }
    case Json::value_t::array:
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i]))
                return false;
        }
        return true;
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // Both objects are walked in step; equal sizes keep j within b.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same_json(i.value(), j.value()))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

} // namespace tessivar::fuzz
