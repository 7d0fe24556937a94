#include "app/exit_signal.h"

#include <csignal>

#include <pthread.h>

namespace tessivar {
namespace {

// SIGINT is blocked in every thread and taken by the main thread with sigwait.
sigset_t exit_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void install_exit_handler()
{
    const sigset_t set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // inherited by every thread started later
}

void wait_for_exit_request()
{
    const sigset_t set = exit_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
}

} // namespace tessivar
