#pragma once

// What every desktop test program sets up before its application object: a
// home of its own, the offscreen platform, no display and no D-Bus session (so
// nothing reaches the real desktop), the standard file locations and the
// credential store in a throw-away file.

#include <cstdlib>

#include "file_path_manager.h"
#include "support/test_env.h"
#include "utils/credential_store.h"

namespace tessivar::test {

inline void prepare_offscreen_desktop(const char* home_prefix)
{
    static TempDir home(home_prefix);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    paths::use_standard_locations();
    set_credential_store(make_file_credential_store(home.path() / "test-credentials.json"));
}

} // namespace tessivar::test
