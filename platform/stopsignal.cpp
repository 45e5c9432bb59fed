/*
 * Turns a blocked, pending signal into an ordinary call made in normal thread context.
 */
#include "platform/stopsignal.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace Quarn::Platform {

bool watchStopSignals(std::function<void()> const& stop)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Must precede the thread's start: the new thread inherits this mask, and sigwait needs the
    // signals blocked.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return false;
    std::thread([signals, stop] {
        int received = 0;
        if (sigwait(&signals, &received) == 0)
            stop();
    }).detach();
    return true;
}

} // namespace Quarn::Platform
