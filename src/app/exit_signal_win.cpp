#include "app/exit_signal.h"

#include <windows.h>

namespace tessivar {
namespace {

// Signalled by the console's control handler (which runs on a thread of its own);
// the main thread waits on it.
HANDLE exit_event()
{
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_control(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(exit_event());
    return TRUE;
}

} // namespace

void install_exit_handler()
{
    exit_event();
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

void wait_for_exit_request()
{
    WaitForSingleObject(exit_event(), INFINITE);
}

} // namespace tessivar
