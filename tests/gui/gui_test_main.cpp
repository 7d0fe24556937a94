// The desktop tests run offscreen in a home of their own, with one application
// object for the whole run.

#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    static tessivar::test::TempDir home("gui-home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    tessivar::paths::use_standard_locations();
    tessivar::set_credential_store(tessivar::make_file_credential_store(home.path() / "test-credentials.json"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
