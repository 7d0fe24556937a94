// The page tests run offscreen in a home of their own, in English.

#include <QApplication>
#include <gtest/gtest.h>

#include "lang/language_manager.h"
#include "support/offscreen_desktop.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tessivar::test::prepare_offscreen_desktop("page-home");
    QApplication app(argc, argv);
    tessivar::LanguageManager::instance().set_lang("en");
    return RUN_ALL_TESTS();
}
