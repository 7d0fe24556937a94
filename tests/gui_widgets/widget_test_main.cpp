// The widget suites run offscreen with a fixed application font and the icon
// font fixture loaded, so every rendering is the same on every machine.
#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>

#include "gui/widgets/my_icon_font.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    QApplication::setFont(font);
    tessivar::gui::MyIconFont::loadFont(TESSIVAR_FIXTURE_ICON_FONT, 30);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
