/*
 * Handles a thread's messages without blocking, on an endpoint looked up at first use and then
 * kept. Calls that need the endpoint go through takeEndpoint() first, and both handle() forms
 * share run(), which records in meLastError why it stopped. select() and pending() leave that
 * value untouched.
 */
#include "baselibrary/msgpending.h"

#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

namespace Quarn {

MsgPending::MsgPending() : meLastError(eMsgResultOk) {}

MsgPending::MsgPending(MsgPending const&) : meLastError(eMsgResultOk) {}

MsgPending& MsgPending::operator=(MsgPending const&)
{
    mpoEndpoint.reset();
    meLastError = eMsgResultOk;
    return *this;
}

MsgPending::~MsgPending() = default;

void MsgPending::takeEndpoint() const
{
    // With a context id of 0 the pointer stays empty, so a later call tries again.
    if (!mpoEndpoint && ThreadEndpoint::contextId() != 0)
        mpoEndpoint = ThreadEndpoint::endpoint();
}

MsgPending::operator bool()
{
    takeEndpoint();
    if (!mpoEndpoint)
        return false;
    return mpoEndpoint->pending();
}

bool MsgPending::run(MsgCondition* condition)
{
    takeEndpoint();
    if (!mpoEndpoint || !mpoEndpoint->valid()) {
        meLastError = eMsgResultFailed;
        return false;
    }
    for (;;) {
        // Tested before each message, the first included: a condition that is already met ends the
        // run with nothing handled.
        if (condition != nullptr && condition->done()) {
            QTRACE(eTraceMsg, TraceDebug, << "MsgCondition.done() returned true");
            meLastError = condition->result();
            break;
        }
        // The timeout of 0 lets an empty queue end the loop with eMsgResultTimeout, the one result
        // for which run() returns true.
        if (!Msg::handle(meLastError, mpoEndpoint, 0))
            break;
    }
    return meLastError == eMsgResultTimeout;
}

bool MsgPending::handle()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:handle");
    bool const result = run(nullptr);
    QTRACE(eTraceMsg, TraceDebug, << "OUT:handle ," << result);
    return result;
}

bool MsgPending::handle(MsgCondition& condition)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:handle (Condition)");
    bool const result = run(&condition);
    QTRACE(eTraceMsg, TraceDebug, << "OUT:handle (Condition) ," << result);
    return result;
}

bool MsgPending::select(TCPSocketSelect& set) const
{
    takeEndpoint();
    return mpoEndpoint && mpoEndpoint->select(set);
}

bool MsgPending::pending(TCPSocketSelect const& set) const
{
    takeEndpoint();
    return mpoEndpoint && mpoEndpoint->pending(set);
}

} // namespace Quarn
