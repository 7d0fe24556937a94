// The desktop tests run offscreen in a home of their own, with one application
// object for the whole run.

#include <QApplication>
#include <gtest/gtest.h>

#include "support/offscreen_desktop.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tessivar::test::prepare_offscreen_desktop("gui-home");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
