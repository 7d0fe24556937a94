#pragma once

// Closing the user's applications, with their work saved, before the computer
// is shut down. Each system that has a way to do it gets one implementation;
// the shutdown sequence makes a fresh one and calls close_and_save_app once.

#include <memory>

namespace tessivar {

class AppAutoSaver {
public:
    virtual ~AppAutoSaver() = default;

    // Closes the open applications, answering their save prompts; returns when
    // done. Failures inside are absorbed; one that stops the whole procedure
    // (the applications could not even be listed) is thrown.
    virtual void close_and_save_app() = 0;
};

// The auto-saver of the system being built: Windows or macOS; nullptr on Linux
// (which has none).
std::unique_ptr<AppAutoSaver> make_platform_app_auto_saver();

} // namespace tessivar
