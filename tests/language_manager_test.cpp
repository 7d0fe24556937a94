// The language manager: choice of language, the user's config.json, the
// first-run template, and a table that covers every key the program uses.

#include <atomic>
#include "build_paths.h"
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lang/language_manager.h"
#include "support/test_env.h"

using namespace tessivar;
using testing::HasSubstr;

namespace {

const char* const kSmallTable = R"({
    "types": [{"code": "en", "display": "English"}, {"code": "cn", "display": "中文"}],
    "keys": ["strHappen", "strAppName", "strHappen"],
    "values": [["occurred", "Tessivar", "second"], ["发生", "Tessivar", "第二"]]
})";

class LanguageManagerTest : public testing::Test {
protected:
    test::TempDir dir{"lang"};
    std::filesystem::path langs = dir / "install" / "langs.json";
    std::filesystem::path template_config = dir / "install" / "config.json";
    std::filesystem::path user_config = dir / "user" / "config" / "config.json";

    void SetUp() override { test::write_text(langs, kSmallTable); }

    std::unique_ptr<LanguageManager> make(std::optional<std::string> locale = "en_US.UTF-8")
    {
        return std::make_unique<LanguageManager>(langs, template_config, user_config,
                                                 [locale] { return locale; });
    }
};

} // namespace

TEST_F(LanguageManagerTest, TranslatesKnownKeysAndReturnsUnknownOnesUnchanged)
{
    auto manager = make();
    EXPECT_EQ(manager->tr("strHappen"), "occurred"); // the first occurrence of a key counts
    EXPECT_EQ(manager->tr("strAlmSomethingNew"), "strAlmSomethingNew");
    EXPECT_EQ(manager->tr(""), "");
    manager->set_lang("cn");
    EXPECT_EQ(manager->tr("strHappen"), "发生");
    EXPECT_EQ(manager->current_lang(), "cn");
    EXPECT_EQ(manager->get_displays(), (std::vector<std::string>{"English", "中文"}));
    EXPECT_EQ(manager->lang_index().at("cn"), 1u);
}

TEST_F(LanguageManagerTest, DetectsTheLanguageFromTheLocale)
{
    struct Case {
        std::optional<std::string> locale;
        const char* expected;
    };
    const Case cases[] = {
        {"zh_CN.UTF-8", "cn"}, // zh is not in the table but cn is
        {"zh_TW", "cn"},
        {"zh", "cn"},
        {"en_GB.UTF-8", "en"},
        {"cn_XX", "cn"},       // a language part that is a code of the table
        {"fr_FR.UTF-8", "en"}, // anything else is English
        {"C", "en"},
        {"", "en"},
        {std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(user_config);
        testing::internal::CaptureStdout();
        auto manager = make(c.locale);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(manager->detect_system_language(), c.expected) << c.locale.value_or("(none)");
        EXPECT_EQ(manager->current_lang(), c.expected) << c.locale.value_or("(none)");
    }
}

TEST_F(LanguageManagerTest, EnglishIsChosenEvenWhenTheTableLacksIt)
{
    test::write_text(langs, R"({"types": [{"code": "de", "display": "Deutsch"}, {"code": "cn", "display": "中文"}],
        "keys": ["strHappen"], "values": [["passiert"], ["发生"]]})");
    testing::internal::CaptureStdout();
    auto manager = make("fr_FR");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(manager->current_lang(), "en");
    EXPECT_EQ(manager->tr("strHappen"), "passiert"); // no "en" row: the first row
}

TEST_F(LanguageManagerTest, FirstRunWithoutTemplateCreatesAnEmptyChoiceAndSetLangWritesOnlyTheCode)
{
    testing::internal::CaptureStdout();
    auto manager = make("zh_CN.UTF-8");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Default config file not found\n");
    EXPECT_EQ(manager->current_lang(), "cn");
    ASSERT_TRUE(std::filesystem::exists(user_config));
    EXPECT_EQ(test::read_text(user_config), ""); // the detected language is not saved

    manager->set_lang("en");
    EXPECT_EQ(test::read_text(user_config), "{\n    \"language\": \"en\"\n}");

    // The saved choice wins over the locale at the next start.
    auto next = make("zh_CN.UTF-8");
    EXPECT_EQ(next->current_lang(), "en");
}

TEST_F(LanguageManagerTest, FirstRunCopiesTheTemplate)
{
    test::write_text(template_config, R"({"language": "cn", "note": "kept"})");
    testing::internal::CaptureStdout();
    auto manager = make("en_US");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "file " + template_config.string() + " found\n");
    EXPECT_EQ(manager->current_lang(), "cn");
    EXPECT_EQ(test::read_text(user_config), "{\n    \"language\": \"cn\",\n    \"note\": \"kept\"\n}");

    // Only the first run copies it.
    testing::internal::CaptureStdout();
    make("en_US");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LanguageManagerTest, UnusableChoiceFilesFallBackToTheLocaleAndStayAsTheyAre)
{
    for (const char* content : {"", "{broken", "[\"cn\"]", R"({"language": "xx"})", R"({"language": 1})"}) {
        test::write_text(user_config, content);
        auto manager = make("zh_CN");
        EXPECT_EQ(manager->current_lang(), "cn") << content;
        EXPECT_EQ(test::read_text(user_config), content);
    }
}

TEST_F(LanguageManagerTest, AnUnknownCodeChangesNothingAndWritesNothing)
{
    test::write_text(user_config, R"({"language": "cn"})");
    auto manager = make();
    manager->set_lang("xx");
    EXPECT_EQ(manager->current_lang(), "cn");
    EXPECT_EQ(manager->tr("strHappen"), "发生");
    EXPECT_EQ(test::read_text(user_config), R"({"language": "cn"})");
}

TEST_F(LanguageManagerTest, AFailedSaveIsReportedAndTheLanguageStillChanges)
{
    test::write_text(user_config, R"({"language": "en"})");
    auto manager = make();
    std::filesystem::remove(user_config);
    std::filesystem::create_directory(user_config); // cannot be replaced by a file, not even by root
    testing::internal::CaptureStdout();
    manager->set_lang("cn");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Save language failed: "));
    EXPECT_EQ(manager->tr("strHappen"), "发生");
}

TEST_F(LanguageManagerTest, AnUnusableTableOrTemplateStopsTheStart)
{
    const char* tables[] = {
        nullptr, // missing
        "{not json",
        R"({"types": [], "keys": []})",
        R"({"types": [{"code": "en"}], "keys": [], "values": [[]]})",
        R"({"types": {}, "keys": [], "values": []})",
    };
    for (const char* table : tables) {
        std::filesystem::remove(langs);
        if (table)
            test::write_text(langs, table);
        EXPECT_THROW(make(), LanguageTableError) << (table ? table : "(missing)");
    }

    test::write_text(langs, kSmallTable);
    test::write_text(template_config, "{broken");
    testing::internal::CaptureStdout();
    EXPECT_THROW(make(), LanguageTableError);
    testing::internal::GetCapturedStdout();
}

TEST_F(LanguageManagerTest, AShortRowGivesTheKeyInsteadOfFailing)
{
    test::write_text(langs, R"({"types": [{"code": "en", "display": "English"}, {"code": "cn", "display": "中文"}],
        "keys": ["strHappen", "strDisappear"], "values": [["occurred", "cleared"], ["发生"]]})");
    auto manager = make("zh_CN");
    EXPECT_EQ(manager->tr("strHappen"), "发生");
    EXPECT_EQ(manager->tr("strDisappear"), "strDisappear");
}

TEST_F(LanguageManagerTest, ConcurrentTranslationSeesTheOldOrTheNewLanguage)
{
    auto manager = make();
    std::atomic<bool> running{true};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (running) {
            const std::string text = manager->tr("strHappen");
            if (text != "occurred" && text != "发生")
                ++wrong;
        }
    });
    for (int i = 0; i < 200; ++i)
        manager->set_lang(i % 2 ? "en" : "cn");
    running = false;
    reader.join();
    EXPECT_EQ(wrong, 0);
}

TEST(LanguageTable, TheProcessWideInstanceUsesTheInstalledTable)
{
    EXPECT_EQ(tr("strAppName"), "Tessivar");
    EXPECT_EQ(tr("strNoSuchKeyAnywhere"), "strNoSuchKeyAnywhere");
    EXPECT_EQ(&LanguageManager::instance(), &LanguageManager::instance());
}

namespace {

// Every key the program's own code names: string literals "strXxx" in the
// sources outside the tests.
std::set<std::string> keys_in_code(const std::filesystem::path& root)
{
    static const std::regex literal("\"(str[A-Z][A-Za-z0-9]*)\"");
    std::set<std::string> keys;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        const auto name = it->path().filename().string();
        if (it->is_directory()) {
            const bool skipped = name.starts_with(".") || name.starts_with("build")
                || (it.depth() == 0 && name == "tests");
            if (skipped)
                it.disable_recursion_pending();
            continue;
        }
        const auto extension = it->path().extension();
        if (extension != ".cpp" && extension != ".h")
            continue;
        const std::string text = test::read_text(it->path());
        for (std::sregex_iterator match(text.begin(), text.end(), literal), end; match != end; ++match)
            keys.insert((*match)[1]);
    }
    keys.erase("strNameKey"); // member names of the protocol entries, not keys
    keys.erase("strUnitKey");
    return keys;
}

void collect_protocol_keys(const Json& node, std::set<std::string>& keys)
{
    if (node.is_object()) {
        for (const auto& [name, value] : node.items()) {
            if ((name == "strNameKey" || name == "strUnitKey") && value.is_string()
                && !value.get<std::string>().empty())
                keys.insert(value.get<std::string>());
            else
                collect_protocol_keys(value, keys);
        }
    } else if (node.is_array()) {
        for (const auto& element : node)
            collect_protocol_keys(element, keys);
    }
}

} // namespace

TEST(LanguageTable, EveryKeyInUseHasATextInEveryLanguage)
{
    const Json table = read_json_file(test::source_config_dir() / "langs.json");
    const Json& keys = table.at("keys");
    const Json& values = table.at("values");

    std::vector<std::string> codes;
    for (const auto& type : table.at("types"))
        codes.push_back(type.at("code").get<std::string>());
    EXPECT_EQ(codes, (std::vector<std::string>{"en", "cn"}));
    EXPECT_EQ(table.at("types")[1].at("display"), "中文");
    ASSERT_EQ(values.size(), codes.size());
    for (std::size_t row = 0; row < values.size(); ++row)
        EXPECT_EQ(values[row].size(), keys.size()) << "row " << codes[row] << " is not full length";

    std::set<std::string> used = keys_in_code(TESSIVAR_SOURCE_DIR);
    for (const auto& entry : std::filesystem::directory_iterator(test::source_config_dir())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("protocol_") && entry.path().extension() == ".json")
            collect_protocol_keys(read_json_file(entry.path()), used);
    }
    EXPECT_TRUE(used.contains("strHappen")) << "the scan of the sources found nothing";

    for (const auto& key : used) {
        const auto position = std::find(keys.begin(), keys.end(), key);
        if (position == keys.end()) {
            ADD_FAILURE() << key << " has no translation in langs.json";
            continue;
        }
        const auto k = static_cast<std::size_t>(position - keys.begin());
        for (std::size_t row = 0; row < values.size(); ++row) {
            const bool filled = k < values[row].size() && values[row][k].is_string()
                && !values[row][k].get<std::string>().empty();
            EXPECT_TRUE(filled) << key << " has no " << codes[row] << " text";
        }
    }
}
