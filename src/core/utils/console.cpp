#include "utils/console.h"

#include <iostream>
#include <mutex>
#include <string>

namespace tessivar {

void print_line(std::string_view line)
{
    static std::mutex mutex;
    // The line and its newline are built before locking, so the lock covers only one write and its
    // flush.
    std::string text(line);
    text += '\n';
    std::lock_guard lock(mutex);
    std::cout << text << std::flush;
}

} // namespace tessivar
