#ifndef QUARN_PLATFORM_STOPSIGNAL_H
#define QUARN_PLATFORM_STOPSIGNAL_H

#include <functional>

namespace Quarn::Platform {

// Blocks the stop signals (SIGTERM, SIGINT) in the calling thread, and so in
// every thread it starts afterwards, and waits for them on a detached thread
// of its own, which calls `stop` once when the first arrives. Called once,
// early in main, before other threads exist.
bool watchStopSignals(std::function<void()> const& stop);

} // namespace Quarn::Platform

#endif
