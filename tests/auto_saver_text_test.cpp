#include "script/autosave/auto_saver_text.h"

#include <gtest/gtest.h>

namespace tessivar {
namespace {

TEST(AutoSaverText, TrimRemovesAsciiAndUnicodeSpaceAtBothEndsOnly)
{
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n Save \n", "Save"},
        {"\u3000\u4fdd\u5b58(S)\u00a0", "\u4fdd\u5b58(S)"}, // ideographic and no-break space
        {"\u2003Don't  Save\u2009", "Don't  Save"},         // inner spaces stay
        {"\u3000", ""},
        {"\u4e2d", "\u4e2d"}, // a CJK character is not a space, although its bytes start like one
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_text(c.text), c.trimmed) << '"' << c.text << '"';
}

TEST(AutoSaverText, LowerCaseTouchesOnlyAsciiLetters)
{
    EXPECT_EQ(ascii_lower("C:\\Program Files\\Ünï\\APP.EXE"), "c:\\program files\\Ünï\\app.exe");
}

} // namespace
} // namespace tessivar
