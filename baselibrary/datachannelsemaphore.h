#ifndef QUARN_DATACHANNELSEMAPHORE_H
#define QUARN_DATACHANNELSEMAPHORE_H

#include "baselibrary/datachannel.h"
#include "platform/semaphoreapi.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Quarn {

// A counting semaphore shared by the two processes of a memory or file
// channel. The receiving process creates it under its process id and a
// random key, and the sending process opens it from those two numbers, which
// travel in the receive details as the process id and the handle value. Waits run
// against a deadline (the heartbeat) so that a waiting thread gets back to its
// messages at least once per period. Used by one thread of each process, but
// for wake, which any thread may call.
class DatachannelSemaphore {
public:
    // Creates a semaphore of this process.
    DatachannelSemaphore(unsigned initial, unsigned maximum);
    // Opens the semaphore that process `owner` created under key.
    enum OpenE { eOpen };
    DatachannelSemaphore(OpenE, std::uint64_t owner, std::uint64_t key, unsigned maximum);
    ~DatachannelSemaphore();

    bool isValid() const { return mhSemaphore != nullptr; }
    std::uint64_t handle() const { return muiKey; }
    bool post();
    // Ends a wait of this process's receiving thread as its deadline would,
    // from any thread of the process. The wake is a count of its own, which
    // the maximum must leave room for above the data's, taken back by the
    // wait that consumes it; one wake is outstanding at most.
    bool wake();
    void setHeartbeat(unsigned milliseconds);
    quint64 heartbeat() const { return muiHeartbeat; }
    // For tests: moves the start of the period, as a clock change would.
    void setStart(quint64 start) { muiStart = start; }
    void close();
    // Takes a count, waiting for one up to the end of the period.
    // beforeSleeping, when given, runs once the semaphore has been found
    // empty, before the thread waits.
    Datachannel::Result wait(std::function<void()> const& beforeSleeping = nullptr);

    // How long a wait with the deadline and start may last: false ends the
    // period at once.
    static bool waitPeriod(quint64 heartbeat, quint64 start, quint64& milliseconds);

private:
    DatachannelSemaphore(DatachannelSemaphore const&) = delete;
    DatachannelSemaphore& operator=(DatachannelSemaphore const&) = delete;

    Platform::SemaphoreHandle mhSemaphore;
    std::uint64_t muiKey;
    unsigned muiMaximum;
    quint64 muiHeartbeat;
    quint64 muiStart;
    std::atomic<unsigned> muiWakes;
};

} // namespace Quarn

#endif
