/*
 * Blocks the calling thread on its message stream until something it wants has happened, while
 * other messages keep going to their handlers. handle() receives one message and offers it to the
 * matching handlers in turn; its bool tells the wait loops whether to go on, its result why they
 * stopped. The named waits build on the condition wait: they register a temporary handler, which
 * handle() runs and which marks the condition as met. Handlers therefore run on the waiting
 * thread, inside the wait.
 */
#include "baselibrary/msgcondition.h"

#include "baselibrary/messaging.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

#include <boost/bind/bind.hpp>

namespace Quarn {

// ---- Conditions ---------------------------------------------------------

MsgCondition::MsgCondition() : mbDone(false), meResult(eMsgResultOk) {}

MsgCondition::~MsgCondition() = default;

bool MsgCondition::done()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:done ," << mbDone);
    return mbDone;
}

void MsgCondition::reset()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:reset");
    mbDone = false;
    meResult = eMsgResultOk;
}

MsgResult MsgCondition::result() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:result ," << meResult);
    return meResult;
}

Condition::Condition(MsgAddress const& from) : moFrom(from) {}

MsgResult Condition::handler(Msg const& msg)
{
    QTRACE_IN(eTraceMsg, << "handler" << msg.name());
    MsgResult answer = eMsgResultNotHandled;
    // Once mbDone is set a further message is declined, so handle() goes on to offer it to the
    // next handler in the list. The message taken here is answered as handled and goes no further.
    if (!mbDone && (!moFrom.isValid() || moFrom == msg.source())) {
        moMessage = msg;
        meResult = eMsgResultOk;
        mbDone = true;
        QTRACE(eTraceMsg, TraceDebug, << "Got desired message" << mbDone);
        answer = eMsgResultHandled;
    }
    QTRACE_OUT(eTraceMsg, << "handler, " << answer);
    return answer;
}

// The shared pointer is taken once, so the condition goes on watching this endpoint, and keeps it
// alive, even if the thread is later given another.
Msg::HubDisconnected::HubDisconnected() : mpoEndpoint(ThreadEndpoint::endpoint()) {}

Msg::HubDisconnected::~HubDisconnected() = default;

bool Msg::HubDisconnected::done()
{
    // A reset() does not hide a link that is still down: the next call finds it again.
    if (!mbDone && Msg::hubDisconnected(mpoEndpoint)) {
        mbDone = true;
        meResult = eMsgResultExit;
    }
    return mbDone;
}

// ---- Dispatch and waits -------------------------------------------------

bool Msg::hubDisconnected(boost::shared_ptr<Messaging> const& endpoint)
{
    return !endpoint || endpoint->socket() == ~0u;
}

// Returns true when the caller's loop may go on, even if nobody wanted the message, and false when
// it must end, with the reason in result. The endpoint must not be null.
bool Msg::handle(MsgResult& result, boost::shared_ptr<Messaging> const& endpoint, long long timeoutMs)
{
    IpcResult ipc = eIpcResultOk;
    Msg const msg = endpoint->receive(ipc, timeoutMs);
    if (!msg.isValid()) {
        result = msg.lastError();
        QTRACE(eTraceMsg, TraceDebug, << "lastError" << result);
        if (result != eMsgResultTimeout) {
            QTRACE(eTraceMsg, TraceDebug, << "Invaild message");
            return false;
        }
        // A poll that finds nothing ends the loop, because going on would spin. A timed wait
        // returns true instead and leaves it to the caller to compare the clock with its deadline.
        if (timeoutMs == 0) {
            QTRACE(eTraceMsg, TraceDebug, << "Timeout");
            return false;
        }
        return true;
    }
    // The list is a local copy, so a handler that adds or removes handlers does not disturb the
    // loop below.
    QList<MsgHandlerListEntry> const entries = endpoint->waitHandlers(msg);
    if (entries.isEmpty()) {
        QTRACE(eTraceMsg, TraceAlways, << "Message" << msg.name() << "from" << msg.source() << "has no handlers");
        return true;
    }
    for (MsgHandlerListEntry const& entry : entries) {
        if (!entry.mqAuthorization.isEmpty() && !Authorization::equal(entry.mqAuthorization, msg.authorization()))
            continue;
        result = (*entry.mpoHandler)(msg);
        if (result == eMsgResultHandled) {
            QTRACE(eTraceMsg, TraceDebug, << "Handled message");
            return true;
        }
        if (result != eMsgResultNotHandled) {
            QTRACE(eTraceMsg, TraceDebug, << "Handler error");
            return false;
        }
    }
    QTRACE(eTraceMsg, TraceDebug, << "Message" << msg.name() << "from" << msg.source() << "not handled");
    return true;
}

MsgResult Msg::wait(MsgCondition& condition, int seconds)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:wait (MsgCondition)" << seconds);
    boost::shared_ptr<Messaging> const endpoint = messaging();
    MsgResult result = eMsgResultUnknown;
    long long const waitMs = static_cast<long long>(seconds) * 1000;
    // Each receive gets only what is left of the whole wait: with 5 seconds, a message handled
    // after 2000 ms leaves 3000 ms for the next. A negative timeout sets no limit and 0 only
    // drains what is queued.
    long long const deadline = waitMs > 0 ? ThreadEndpoint::now() + waitMs : 0;
    long long timeout = waitMs;
    for (;;) {
        if (condition.done()) {
            QTRACE(eTraceMsg, TraceDebug, << "MsgCondition returned true");
            result = condition.result();
            break;
        }
        if (!handle(result, endpoint, timeout))
            break;
        if (seconds <= 0)
            continue;
        timeout = deadline - ThreadEndpoint::now();
        if (timeout <= 0) {
            QTRACE(eTraceMsg, TraceDebug, << "Timeout");
            result = eMsgResultTimeout;
            break;
        }
    }
    QTRACE(eTraceMsg, TraceDebug, << "OUT:wait (MsgCondition)" << seconds << "," << result);
    return result;
}

MsgResult Msg::wait(int seconds)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:wait" << seconds);
    boost::shared_ptr<Messaging> const endpoint = messaging();
    MsgResult result = eMsgResultUnknown;
    long long const waitMs = static_cast<long long>(seconds) * 1000;
    long long const deadline = waitMs > 0 ? ThreadEndpoint::now() + waitMs : 0;
    long long timeout = waitMs;
    while (handle(result, endpoint, timeout)) {
        if (seconds > 0) {
            timeout = deadline - ThreadEndpoint::now();
            // A negative value would mean no limit. At 0 the loop goes on to handle what is
            // already queued, then stops at the first empty poll.
            if (timeout < 0)
                timeout = 0;
        }
    }
    // Running out of time is the normal end of this wait, so it counts as success.
    if (result == eMsgResultTimeout)
        result = eMsgResultOk;
    QTRACE(eTraceMsg, TraceDebug, << "OUT:wait" << seconds << "," << result);
    return result;
}

void Msg::wait(Msg& out, QStringList const& names, MsgAddress const& from, int seconds)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:wait" << names.size() << from << seconds);
    boost::shared_ptr<Condition> const condition(new Condition(from));
    MsgHandlerPointer const handler(
        new MsgHandlerFunction(boost::bind(&Condition::handler, condition.get(), boost::placeholders::_1)));
    QTRACE(eTraceMsg, TraceDebug, << "Create handler function pointer");
    // Takes the handler back however the wait is left.
    struct Registration {
        // The bound handler holds a plain pointer to the condition, so it must be unregistered
        // before the condition dies. Declaring the registration last makes it the first to be
        // destroyed. It also precedes the adding loop, so names already added are taken back if
        // that loop throws.
        QStringList const& mtNames;
        MsgHandlerPointer const& mpoHandler;
        ~Registration()
        {
            for (QString const& name : mtNames)
                Msg::removeHandler(name, mpoHandler);
        }
    } registration{names, handler};
    for (QString const& name : names)
        addHandler(name, handler);
    QTRACE(eTraceMsg, TraceDebug, << "Wait for the condition to be met or an IPC error");
    MsgResult const result = wait(*condition, seconds);
    // The condition is asked, not the result: a message taken just as the time ran out gives a
    // timeout result but is still handed over.
    if (condition->done()) {
        out = condition->message();
        out.meLastError = condition->message().lastError();
    } else {
        out.meLastError = result;
    }
    QTRACE(eTraceMsg, TraceDebug, << "OUT:wait" << names.size() << from << seconds << "," << out.lastError());
}

Msg Msg::wait(QString const& name, int seconds)
{
    return wait(QStringList{name}, MsgAddress(), seconds);
}

Msg Msg::wait(QString const& name, MsgAddress const& from, int seconds)
{
    return wait(QStringList{name}, from, seconds);
}

Msg Msg::wait(QStringList const& names, int seconds)
{
    return wait(names, MsgAddress(), seconds);
}

Msg Msg::wait(QStringList const& names, MsgAddress const& from, int seconds)
{
    Msg out;
    wait(out, names, from, seconds);
    return out;
}

} // namespace Quarn
