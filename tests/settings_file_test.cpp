/*
 * Tests how settings files are loaded, saved and recovered, how timestamps are turned into text
 * and back, and the file-backed credential store. Each test works in its own temporary directory,
 * so the tests share no state. The settings tests pass one defaults object to load_settings and
 * compare what is returned with what is left on disk.
 */
#include <gtest/gtest.h>

#include "support/test_env.h"
#include "utils/credential_store.h"
#include "utils/settings_file.h"
#include "utils/time_text.h"

using namespace tessivar;

namespace {
// The defaults hold a scalar, a nested object and an array, so the merge test can show that a
// nested object from the file replaces the default one whole instead of being merged into it.
const Json kDefaults = Json::parse(R"({"close_way": 1, "esxi": {"enabled": false, "host": ""}, "list": [""]})");
}

TEST(SettingsFile, MissingFileIsWrittenWithTheDefaults)
{
    test::TempDir dir;
    const auto path = dir / "config" / "settings.json";
    // Neither the file nor its config folder exists yet, so loading returns the defaults and also
    // creates both, writing the defaults in file form.
    EXPECT_EQ(load_settings(path, kDefaults), kDefaults);
    EXPECT_EQ(test::read_text(path), to_file_json(kDefaults));
}

TEST(SettingsFile, TopLevelMembersAreLaidOverTheDefaultsOneLevelDeep)
{
    test::TempDir dir;
    const auto path = dir / "settings.json";
    test::write_text(path, R"({"esxi": {"enabled": true}, "extra": "kept", "close_way": 0})");
    const Json loaded = load_settings(path, kDefaults);
    // Worked case: close_way 0 overrides 1, the file's esxi object replaces the default one whole
    // (so "host" disappears), list keeps its default, and "extra" is kept and placed after the
    // default keys.
    EXPECT_EQ(to_line_json(loaded), R"({"close_way": 0, "esxi": {"enabled": true}, "list": [""], "extra": "kept"})");
}

// An unparsable file is never overwritten: it is kept aside, byte for byte, under
// a time-stamped name, and the defaults take its place.
TEST(SettingsFile, UnparsableFilesAreKeptAsideAndGiveTheDefaults)
{
    // These are broken syntax, a valid array, a valid string and an empty file; only a JSON object
    // counts as parsable settings.
    for (const char* content : {"{broken", "[1, 2]", "\"text\"", ""}) {
        test::TempDir dir;
        const auto path = dir / "settings.json";
        test::write_text(path, content);
        EXPECT_EQ(load_settings(path, kDefaults), kDefaults) << content;
        EXPECT_EQ(test::read_text(path), to_file_json(kDefaults)) << content;
        std::vector<std::filesystem::path> kept;
        // Exactly one damaged copy must exist, so a single load must neither lose the original
        // bytes nor save them twice.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("settings.json.damaged-"))
                kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u) << content;
        EXPECT_EQ(test::read_text(kept[0]), content);
    }
}

TEST(SettingsFile, AFolderThatCannotBeWrittenStillGivesTheDefaults)
{
    test::TempDir dir;
    // A regular file stands where the folder must go, so the folder can't be created: loading
    // still returns the defaults, while saving reports the failure by throwing.
    test::write_text(dir / "blocked", "a file where the folder should be");
    const auto path = dir / "blocked" / "settings.json";
    EXPECT_EQ(load_settings(path, kDefaults), kDefaults);
    EXPECT_THROW(save_settings(path, kDefaults), std::system_error);
}

TEST(TimeText, StoredFormDropsAZeroFraction)
{
    const auto base = *parse_timestamp("2026-03-01 10:00:00");
    EXPECT_EQ(format_timestamp(base), "2026-03-01 10:00:00");
    EXPECT_EQ(format_timestamp(base + std::chrono::microseconds(500000)), "2026-03-01 10:00:00.500000");
    // format_datetime cuts off the fraction rather than rounding it: 999999 µs still shows :00,
    // not :01.
    EXPECT_EQ(format_datetime(base + std::chrono::microseconds(999999)), "2026-03-01 10:00:00");
    // Log time keeps milliseconds after a comma and also cuts off: 123999 µs gives ",123".
    EXPECT_EQ(format_log_time(base + std::chrono::microseconds(123999)), "2026-03-01 10:00:00,123");
    EXPECT_EQ(parse_timestamp("2026-03-01 10:00:00.000007"), base + std::chrono::microseconds(7));
    // A fraction is accepted only with exactly six digits (".5" fails), and a date with no time,
    // or trailing text, is rejected.
    for (const char* bad : {"", "2026-03-01", "2026-03-01 10:00:00.5", "2026-03-01 10:00:00x", "yesterday"})
        EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
}

TEST(CredentialStore, FileFallbackIsOwnerOnlyAndRoundTrips)
{
    test::TempDir dir;
    const auto path = dir / "config" / "credentials.json";
    auto store = make_file_credential_store(path);
    EXPECT_FALSE(store->read("mail/password").has_value());
    store->write("mail/password", "pässwörd");
    store->write("esxi/password", "other");
    EXPECT_EQ(store->read("mail/password"), "pässwörd");
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    store->remove("mail/password");
    // Removing a key that was never stored does not throw and leaves the other entries alone.
    store->remove("never/there");
    EXPECT_FALSE(store->read("mail/password").has_value());
    EXPECT_EQ(store->read("esxi/password"), "other");
}
