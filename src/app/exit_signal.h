#pragma once

namespace tessivar {

// The headless run ends on Ctrl+C (SIGINT, or the console's Ctrl+C event on
// Windows), with status 0, its stop sequence on the main thread and never
// inside a signal handler.

// Call first in main, before any thread is started: every later thread inherits
// the arrangement.
void install_exit_handler();

// Returns once the exit request came; costs no processor time while waiting.
void wait_for_exit_request();

} // namespace tessivar
