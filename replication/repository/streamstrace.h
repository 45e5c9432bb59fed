#ifndef REPLICATION_REPOSITORY_STREAMSTRACE_H
#define REPLICATION_REPOSITORY_STREAMSTRACE_H

#include "baselibrary/trace.h"

#include <mutex>

// The stream store traces under the application module: entry and exit lines
// and lock banners at TraceDebug, events at TraceNormal, failures and damage
// at TraceAlways.
#define STREAMS_TRACE(level, operands) QTRACE(::Quarn::eTraceApplication, level, operands)
#define STREAMS_TRACE_IN(operands) QTRACE_IN(::Quarn::eTraceApplication, operands)
#define STREAMS_TRACE_OUT(operands) QTRACE_OUT(::Quarn::eTraceApplication, operands)

// A failed internal check: one line, and the operation goes on.
#define STREAMS_ASSERT_FAILED(text)                                                                             \
    QTRACE(::Quarn::eTraceApplication, TraceAlways, << "Error: `" << ::Quarn::pack << (text) << ::Quarn::pack    \
                                                    << "' failed.")

// A mutex held for a scope, with the banner lines that the stream store's
// locks trace when they are taken and released.
class TracedLock {
public:
    TracedLock(std::mutex& mutex, char const* lockBanner, char const* unlockBanner)
        : moLock(mutex, std::defer_lock), mpcUnlockBanner(unlockBanner)
    {
        STREAMS_TRACE(TraceDebug, << lockBanner);
        moLock.lock();
    }
    ~TracedLock()
    {
        if (moLock.owns_lock())
            unlock();
    }
    void unlock()
    {
        moLock.unlock();
        STREAMS_TRACE(TraceDebug, << mpcUnlockBanner);
    }

    TracedLock(TracedLock const&) = delete;
    TracedLock& operator=(TracedLock const&) = delete;

private:
    std::unique_lock<std::mutex> moLock;
    char const* mpcUnlockBanner;
};

#endif
