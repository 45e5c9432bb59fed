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
// Neither side waits for good on a semaphore the other side may hold: a
// process killed while it held one never gives it back. The side that opened
// another process's semaphores watches their owner; the owner watches the
// process it was told uses them (watchPeer). Such a wait looks at the other
// process between slices, and once that one has ended the lock, the signal or
// the wait gives up and otherEnded() says so; the condition is of no further
// use then.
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
    // For the side that made the semaphores: the process that opened them,
    // watched so that waits give up once it has ended.
    void watchPeer(std::uint64_t peer) { muiPeer = peer; }
    // Whether a lock, a signal or a wait gave up because the other process
    // has ended.
    bool otherEnded() const { return mbOtherEnded; }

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

    // Takes the semaphore; with another process watched, false once that one
    // has ended without giving it.
    bool take(Platform::SemaphoreHandle handle);
    // The other process the waits watch; 0 for none.
    std::uint64_t watched() const { return muiOwner != 0 ? muiOwner : muiPeer; }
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
    // The process that opened them, when this one made them; 0 when unknown.
    std::uint64_t muiPeer;
    bool mbOtherEnded;
};

} // namespace Quarn

#endif
