/*
 * Lets two processes wait for and signal a change in a shared block, using three semaphores and
 * the counters in that block. One side creates the semaphores and the other opens them by key. A
 * caller holds lock() around wait() and signal(); wait() drops it while it sleeps and takes it
 * back before it looks at the counters again. The gate links the two calls: a signal() that finds
 * someone to wake leaves it taken, and a waiter gives it back later.
 */
#include "baselibrary/datachannelcondition.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannelsemaphore.h"
#include "baselibrary/trace.h"

#include "platform/processapi.h"

namespace Quarn {

namespace {

unsigned const QUEUE_MAXIMUM = 2147483647u;
// How long a side waits for a semaphore before it looks whether the other
// process still runs.
long long const OTHER_LOOK_MS = 500;

} // namespace

DatachannelCondition::DatachannelCondition(ConditionCounters* counters)
    : mpoCounters(counters),
      mhMutex(nullptr),
      mhGate(nullptr),
      mhQueue(nullptr),
      muiMutexKey(0),
      muiGateKey(0),
      muiQueueKey(0),
      muiHeartbeat(0),
      muiStart(0),
      muiOwner(0),
      muiPeer(0),
      mbOtherEnded(false)
{
    unsigned error = 0;
    unsigned const pid = Context::OSPid();
    // Mutex and gate start free at 1; the queue starts at 0 so that a waiter sleeps until signal()
    // posts it. Each creation runs only if the one before it succeeded, so a failure is traced
    // with its own error code.
    mhMutex = Platform::createSemaphore(pid, 1, error);
    if (mhMutex != nullptr)
        mhGate = Platform::createSemaphore(pid, 1, error);
    if (mhGate != nullptr)
        mhQueue = Platform::createSemaphore(pid, 0, error);
    muiMutexKey = Platform::semaphoreKey(mhMutex);
    muiGateKey = Platform::semaphoreKey(mhGate);
    muiQueueKey = Platform::semaphoreKey(mhQueue);
    if (!isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialze" << TraceErrorCode(error));
        close();
        return;
    }
    // Reached only with all three semaphores in place, so a failed construction leaves the shared
    // block as it was.
    mpoCounters->muiGone = 0;
    mpoCounters->muiBlocked = 0;
    mpoCounters->muiWaiting = 0;
}

DatachannelCondition::DatachannelCondition(ConditionCounters* counters, std::uint64_t owner, std::uint64_t mutex,
                                           std::uint64_t gate, std::uint64_t queue)
    : mpoCounters(counters),
      mhMutex(nullptr),
      mhGate(nullptr),
      mhQueue(nullptr),
      muiMutexKey(mutex),
      muiGateKey(gate),
      muiQueueKey(queue),
      muiHeartbeat(0),
      muiStart(0),
      muiOwner(owner),
      muiPeer(0),
      mbOtherEnded(false)
{
    unsigned error = 0;
    mhMutex = Platform::openSemaphore(owner, mutex, error);
    if (mhMutex != nullptr)
        mhGate = Platform::openSemaphore(owner, gate, error);
    if (mhGate != nullptr)
        mhQueue = Platform::openSemaphore(owner, queue, error);
    if (!isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open condition" << TraceErrorCode(error));
        close();
    }
}

DatachannelCondition::~DatachannelCondition()
{
    close();
}

// Clearing the handles makes isValid() false: a later signal() returns at once and wait() gives
// eInternalError. The keys stay readable.
void DatachannelCondition::close()
{
    Platform::closeSemaphore(mhQueue);
    Platform::closeSemaphore(mhGate);
    Platform::closeSemaphore(mhMutex);
    mhQueue = nullptr;
    mhGate = nullptr;
    mhMutex = nullptr;
}

bool DatachannelCondition::lock()
{
    if (take(mhMutex))
        return true;
    // Once the other process has ended every lock() fails, so that case is left out here; take()
    // traced it when it was found.
    if (!mbOtherEnded)
        QTRACE(eTraceDatachannel, TraceAlways, << "Error locking mutex");
    return false;
}

bool DatachannelCondition::unlock()
{
    unsigned error = 0;
    if (!Platform::postSemaphore(mhMutex, 1, error)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Error unlocking mutex" << TraceErrorCode(error));
        return false;
    }
    return true;
}

void DatachannelCondition::setHeartbeat(unsigned milliseconds)
{
    // Both values come from one clock reading: a start of 10000 and 250 milliseconds give a
    // deadline of 10250. setStart() can change the start later without moving the deadline.
    muiStart = Context::systemTime();
    muiHeartbeat = muiStart + milliseconds;
}

bool DatachannelCondition::take(Platform::SemaphoreHandle handle)
{
    // The flag is never cleared, so after the other process has ended this fails at once, even if
    // the semaphore happens to be free.
    if (mbOtherEnded)
        return false;
    std::uint64_t const other = watched();
    for (;;) {
        unsigned error = 0;
        // A timeout is no failure here: the loop waits again as long as the watched process
        // exists, so a holder that takes 2 seconds costs about four looks.
        Platform::SemaphoreWaitE const outcome = Platform::waitSemaphore(handle, other != 0 ? OTHER_LOOK_MS : -1, error);
        if (outcome == Platform::eSemaphoreSignalled)
            return true;
        if (outcome != Platform::eSemaphoreTimeout) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Error waiting on semaphore" << TraceErrorCode(error));
            return false;
        }
        if (!Platform::processExists(static_cast<unsigned>(other))) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Process" << other << "ended holding the channel's lock");
            mbOtherEnded = true;
            return false;
        }
    }
}

void DatachannelCondition::give(Platform::SemaphoreHandle handle, unsigned maximum)
{
    unsigned error = 0;
    if (!Platform::postSemaphore(handle, maximum, error))
        QTRACE(eTraceDatachannel, TraceAlways, << "Error posting semaphore" << TraceErrorCode(error));
}

void DatachannelCondition::signal()
{
    if (!isValid())
        return;
    ConditionCounters& c = *mpoCounters;
    // A non-zero count means an earlier signal() still has the gate taken. Taking it again would
    // block with the lock held, while the waiter that gives it back needs that lock first. So this
    // branch only adds a signal, and adds none when no waiter is left without one.
    if (c.muiWaiting != 0) {
        if (c.muiBlocked == 0)
            return;
        ++c.muiWaiting;
    } else {
        if (!take(mhGate))
            return;
        // Waiters that left without a signal still count in muiBlocked, so once muiGone has caught
        // up there is nobody to wake and the gate goes straight back.
        if (c.muiGone >= c.muiBlocked) {
            give(mhGate, 1);
            return;
        }
        // With 3 blocked and 1 gone, blocked becomes 2, gone 0 and waiting 1, and the decrement
        // below leaves 1 blocked. The gate stays taken on this path.
        c.muiBlocked -= c.muiGone;
        c.muiGone = 0;
        c.muiWaiting = 1;
    }
    --c.muiBlocked;
    give(mhQueue, QUEUE_MAXIMUM);
}

Datachannel::Result DatachannelCondition::wait()
{
    if (!isValid())
        return Datachannel::eInternalError;
    ConditionCounters& c = *mpoCounters;
    if (!take(mhGate))
        return Datachannel::eInternalError;
    ++c.muiBlocked;
    give(mhGate, 1);

    Datachannel::Result result = Datachannel::eMessagePending;
    quint64 milliseconds = 0;
    // With no period to wait the lock is kept and the result stays eMessagePending, but the
    // bookkeeping below must still run because this waiter is already counted in muiBlocked.
    if (DatachannelSemaphore::waitPeriod(muiHeartbeat, muiStart, milliseconds)) {
        unlock();
        unsigned error = 0;
        Platform::SemaphoreWaitE const outcome =
            Platform::waitSemaphore(mhQueue, static_cast<long long>(milliseconds), error);
        // Without the lock the counters are not this side's to touch.
        if (!lock())
            return Datachannel::eInternalError;
        if (outcome == Platform::eSemaphoreSignalled) {
            result = Datachannel::eOk;
        } else if (outcome != Platform::eSemaphoreTimeout) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Error waiting on mutex" << TraceErrorCode(error));
            result = Datachannel::eInternalError;
        }
    }

    quint32 const wasWaiting = c.muiWaiting;
    quint32 const wasGone = c.muiGone;
    if (wasWaiting != 0) {
        if (result == Datachannel::eMessagePending) {
            if (c.muiBlocked != 0)
                --c.muiBlocked;
            else
                ++c.muiGone;
        }
        --c.muiWaiting;
        // With two signals outstanding the first waiter to leave keeps the gate shut; the one that
        // finds a count of 1 ends the pass.
        if (wasWaiting == 1) {
            if (c.muiBlocked != 0) {
                give(mhGate, 1);
                return result;
            }
            c.muiGone = 0;
            for (quint32 i = 0; i < wasGone; ++i)
                if (!take(mhQueue))
                    return Datachannel::eInternalError;
            give(mhGate, 1);
        }
    } else {
        // No signal is outstanding, so the departure is only noted and muiBlocked is corrected
        // later. With 2 blocked and 1 leaving, gone is 1; the next signal() brings blocked down to
        // 1 and wakes the other.
        ++c.muiGone;
        // A long run of timeouts with no signal() between them would let muiGone grow without
        // limit, so it is subtracted here too, with the gate held while muiBlocked changes.
        if (c.muiGone == QUEUE_MAXIMUM) {
            if (!take(mhGate))
                return Datachannel::eInternalError;
            c.muiBlocked -= c.muiGone;
            give(mhGate, 1);
            c.muiGone = 0;
        }
    }
    return result;
}

} // namespace Quarn
