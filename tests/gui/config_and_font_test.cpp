// The desktop's settings store and the icon font.

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include "file_path_manager.h"
#include "gui/config_manager.h"
#include "gui/widgets/my_icon_font.h"
#include "support/test_env.h"

using namespace tessivar;
using tessivar::gui::ConfigManager;
using tessivar::gui::IconFontError;
using tessivar::gui::MyIconFont;

namespace {

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ConfigManager::set_path(dir / "app_config.json"); }
    void TearDown() override { ConfigManager::set_path(paths::project_config_dir() / "app_config.json"); }

    test::TempDir dir{"gui-config"};
};

TEST_F(ConfigManagerTest, RoundTripKeepsNonAsciiTextAsItself)
{
    ConfigManager::set("version", "2.0.1");
    ConfigManager::set("title", "机房 UPS — Ünïcödé");
    EXPECT_EQ(test::read_text(dir / "app_config.json"),
              "{\n    \"version\": \"2.0.1\",\n    \"title\": \"机房 UPS — Ünïcödé\"\n}");

    ConfigManager::set_path(dir / "app_config.json"); // a fresh, empty store
    EXPECT_EQ(ConfigManager::get("title", "none"), "none");
    const Json loaded = ConfigManager::load();
    EXPECT_EQ(loaded["title"], "机房 UPS — Ünïcödé");
    EXPECT_EQ(ConfigManager::version(), "2.0.1");
}

TEST_F(ConfigManagerTest, MissingOrUnreadableFileGivesTheDefaults)
{
    const char* contents[] = {nullptr, "{not json", "[1, 2]", ""};
    for (const char* content : contents) {
        SCOPED_TRACE(content ? content : "(no file)");
        ConfigManager::set_path(dir / "app_config.json");
        std::filesystem::remove(dir / "app_config.json");
        if (content)
            test::write_text(dir / "app_config.json", content);
        EXPECT_TRUE(ConfigManager::load().empty());
        EXPECT_EQ(ConfigManager::version(), "1.1.0");
        EXPECT_EQ(ConfigManager::get("missing", 7), 7);
    }
}

TEST_F(ConfigManagerTest, SaveThatCannotWriteReportsToItsCaller)
{
    ConfigManager::set_path(dir / "no-such-folder" / "app_config.json");
    EXPECT_THROW(ConfigManager::set("version", "3"), std::system_error);
}

TEST(IconFont, EveryGlyphOfTheTableIsInTheBuiltFont)
{
    // Before loading, the shared font does not exist.
    EXPECT_THROW(
        {
            try {
                MyIconFont::getFont();
            } catch (const IconFontError& e) {
                EXPECT_STREQ(e.what(), "请先调用 MyIconFont.loadFont() 加载字体");
                throw;
            }
        },
        IconFontError);

    const QString path = QString::fromStdString((paths::project_root() / "res/fonts/iconfont.ttf").string());
    const QFont loaded = MyIconFont::loadFont(path, 30);
    EXPECT_EQ(MyIconFont::getFont(), loaded);
    EXPECT_EQ(MyIconFont::getFont().pointSize(), 30);
    EXPECT_EQ(MyIconFont::getFont(16).pointSize(), 16);
    EXPECT_EQ(MyIconFont::getFont(16).family(), loaded.family());
    EXPECT_EQ(MyIconFont::getFont().pointSize(), 30); // the shared font keeps its size

    ASSERT_EQ(MyIconFont::icons().size(), 14);
    QFont strict = MyIconFont::getFont(20);
    strict.setStyleStrategy(QFont::NoFontMerging); // no fallback font may stand in
    const QFontMetrics metrics(strict);
    for (auto it = MyIconFont::icons().begin(); it != MyIconFont::icons().end(); ++it) {
        ASSERT_EQ(it.value().size(), 1) << it.key().toStdString();
        EXPECT_TRUE(metrics.inFont(it.value().at(0))) << it.key().toStdString();
    }
    EXPECT_EQ(MyIconFont::icons().value("flow_bat"), QString(QChar(0xE691)));
    EXPECT_EQ(MyIconFont::icons().value("Power"), QString(QChar(0xE682)));

    const QImage image = MyIconFont::icon(MyIconFont::icons().value("Battery"), 20).pixmap(20, 20).toImage();
    EXPECT_EQ(image.size(), QSize(20, 20));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    int drawn = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            drawn += qAlpha(image.pixel(x, y)) > 0;
    EXPECT_GT(drawn, 20);
}

TEST(IconFont, RefusedFileNamesThePathAndKeepsTheSharedFont)
{
    for (const char* bad : {"/no/such/iconfont.ttf", TESSIVAR_PROGRAM}) {
        try {
            MyIconFont::loadFont(QString::fromUtf8(bad), 12);
            ADD_FAILURE() << bad;
        } catch (const IconFontError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("加载 IconFont 失败: ") + bad);
        }
    }
}

} // namespace
