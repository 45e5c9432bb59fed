#ifndef QUARN_DATACHANNELCONDITION_H
#define QUARN_DATACHANNELCONDITION_H

#include "baselibrary/datachannel.h"
#include "platform/semaphoreapi.h"

#include <cstdint>

namespace Quarn {

// The counters of a cross-process condition, at the start of the file
// channel's shared block: 12 bytes.
struct ConditionCounters {
    quint32 muiGone;
    quint32 muiBlocked;
    quint32 muiWaiting;
};
static_assert(sizeof(ConditionCounters) == 12, "the shared layout has 12 counter bytes");

// A condition variable between two processes: a mutex, a gate and a queue
// (named semaphores of the creating process, the mutex one of count 1) and
// the counters in the shared block, after Terekhov's algorithm 8a in its
// notify-one form. The counters are read and written only with the mutex
// held; the gate serialises a signalling pass against new waiters. Waits run
// against a deadline like DatachannelSemaphore's.
//
// The side that opened another process's semaphores never waits for good on
// its mutex or gate: a process killed while it held one never gives it back.
// Such a wait looks at the owner between slices, and once the owner has
// ended the lock or the signal gives up and ownerEnded() says so.
class DatachannelCondition {
public:
    // Creates the three semaphores of this process and zeroes the counters.
    explicit DatachannelCondition(ConditionCounters* counters);
    // Opens the semaphores that process `owner` created; the counters stay.
    DatachannelCondition(ConditionCounters* counters, std::uint64_t owner, std::uint64_t mutex,
                         std::uint64_t gate, std::uint64_t queue);
    ~DatachannelCondition();

    bool isValid() const { return mhMutex != nullptr && mhGate != nullptr && mhQueue != nullptr; }
    std::uint64_t mutexHandle() const { return muiMutexKey; }
    std::uint64_t gateHandle() const { return muiGateKey; }
    std::uint64_t queueHandle() const { return muiQueueKey; }
    ConditionCounters const* counters() const { return mpoCounters; }
    // Whether a lock or a signal gave up because the process that made the
    // semaphores has ended.
    bool ownerEnded() const { return mbOwnerEnded; }

    bool lock();
    bool unlock();
    void setHeartbeat(unsigned milliseconds);
    quint64 heartbeat() const { return muiHeartbeat; }
    void setStart(quint64 start) { muiStart = start; }
    void signal();
    Datachannel::Result wait();
    void close();

private:
    DatachannelCondition(DatachannelCondition const&) = delete;
    DatachannelCondition& operator=(DatachannelCondition const&) = delete;

    bool take(Platform::SemaphoreHandle handle);
    // take() for the side that opened the semaphores: false once the owner
    // has ended without giving the semaphore.
    bool takeWhileOwnerLives(Platform::SemaphoreHandle handle);
    void give(Platform::SemaphoreHandle handle, unsigned maximum);

    ConditionCounters* mpoCounters;
    Platform::SemaphoreHandle mhMutex;
    Platform::SemaphoreHandle mhGate;
    Platform::SemaphoreHandle mhQueue;
    std::uint64_t muiMutexKey;
    std::uint64_t muiGateKey;
    std::uint64_t muiQueueKey;
    quint64 muiHeartbeat;
    quint64 muiStart;
    // The process that made the semaphores; 0 when this one did.
    std::uint64_t muiOwner;
    bool mbOwnerEnded;
};

} // namespace Quarn

#endif
