#include "baselibrary/datachannelsemaphore.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <chrono>

namespace Quarn {

namespace {

// How long a wait keeps trying the count before it sleeps in the kernel.
// While a stream flows the peer hands over a block every few microseconds;
// without the spin, every time one side got ahead it paid a trace line, a
// sleep and a wake-up (tens of microseconds, several blocks' worth). The spin
// is no longer than one such sleep, so an idle peer costs little CPU.
std::chrono::microseconds const SPIN_PERIOD(100);

bool spinFor(Platform::SemaphoreHandle semaphore, unsigned& error)
{
    auto const end = std::chrono::steady_clock::now() + SPIN_PERIOD;
    do {
        for (unsigned i = 0; i < 64; ++i) {
            if (Platform::waitSemaphore(semaphore, 0, error) == Platform::eSemaphoreSignalled)
                return true;
        }
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace

DatachannelSemaphore::DatachannelSemaphore(unsigned initial, unsigned maximum)
    : mhSemaphore(nullptr), muiKey(0), muiMaximum(maximum), muiHeartbeat(0), muiStart(0), muiWakes(0)
{
    unsigned error = 0;
    mhSemaphore = Platform::createSemaphore(Context::OSPid(), initial, error);
    muiKey = Platform::semaphoreKey(mhSemaphore);
    if (mhSemaphore == nullptr)
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialze semaphore" << TraceErrorCode(error));
}

DatachannelSemaphore::DatachannelSemaphore(OpenE, std::uint64_t owner, std::uint64_t key, unsigned maximum)
    : mhSemaphore(nullptr), muiKey(key), muiMaximum(maximum), muiHeartbeat(0), muiStart(0), muiWakes(0)
{
    unsigned error = 0;
    mhSemaphore = Platform::openSemaphore(owner, key, error);
    if (mhSemaphore == nullptr)
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open semaphore" << owner << key
                                               << TraceErrorCode(error));
}

DatachannelSemaphore::~DatachannelSemaphore()
{
    close();
}

bool DatachannelSemaphore::post()
{
    unsigned error = 0;
    if (!Platform::postSemaphore(mhSemaphore, muiMaximum, error)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Error posting semaphore" << TraceErrorCode(error));
        return false;
    }
    return true;
}

bool DatachannelSemaphore::wake()
{
    // Counted before its post, so that the wait that takes the post (or a
    // data count, which is the same) knows it for a wake.
    if (muiWakes.exchange(1) != 0)
        return true;
    unsigned error = 0;
    if (Platform::postSemaphore(mhSemaphore, muiMaximum, error))
        return true;
    QTRACE(eTraceDatachannel, TraceAlways, << "Error posting a wake" << TraceErrorCode(error));
    // A wait that took a data count for the wake meanwhile gets it back.
    if (muiWakes.exchange(0) == 0)
        Platform::postSemaphore(mhSemaphore, muiMaximum, error);
    return false;
}

void DatachannelSemaphore::setHeartbeat(unsigned milliseconds)
{
    muiStart = Context::systemTime();
    muiHeartbeat = muiStart + milliseconds;
}

void DatachannelSemaphore::close()
{
    Platform::closeSemaphore(mhSemaphore);
    mhSemaphore = nullptr;
}

bool DatachannelSemaphore::waitPeriod(quint64 heartbeat, quint64 start, quint64& milliseconds)
{
    quint64 const now = Context::systemTime();
    QTRACE(eTraceDatachannel, TraceDebug, << "Heartbeat" << heartbeat << "Now" << now);
    if (heartbeat <= now)
        return false;
    // A clock set back by more than a minute ends the period too.
    if (start > now && start - now > 60000)
        return false;
    milliseconds = heartbeat - now;
    return true;
}

Datachannel::Result DatachannelSemaphore::wait(std::function<void()> const& beforeSleeping)
{
    quint64 milliseconds = 0;
    if (!waitPeriod(muiHeartbeat, muiStart, milliseconds))
        return Datachannel::eMessagePending;
    unsigned error = 0;
    Platform::SemaphoreWaitE outcome = Platform::waitSemaphore(mhSemaphore, 0, error);
    if (outcome == Platform::eSemaphoreTimeout && beforeSleeping)
        beforeSleeping();
    if (outcome == Platform::eSemaphoreTimeout && spinFor(mhSemaphore, error))
        outcome = Platform::eSemaphoreSignalled;
    if (outcome == Platform::eSemaphoreTimeout) {
        QTRACE(eTraceDatachannel, TraceDebug, << "Wait" << milliseconds << "msecs");
        outcome = Platform::waitSemaphore(mhSemaphore, static_cast<long long>(milliseconds), error);
    }
    switch (outcome) {
    case Platform::eSemaphoreSignalled: {
        unsigned wakes = 1;
        if (muiWakes.compare_exchange_strong(wakes, 0))
            return Datachannel::eMessagePending;
        return Datachannel::eOk;
    }
    case Platform::eSemaphoreTimeout:
        return Datachannel::eMessagePending;
    default:
        QTRACE(eTraceDatachannel, TraceAlways, << "Error waiting on semaphore" << TraceErrorCode(error));
        return Datachannel::eInternalError;
    }
}

} // namespace Quarn
