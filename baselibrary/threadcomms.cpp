/*
 * Links the calling thread's own endpoint, looked up afresh from Context in each linking call,
 * with the creator's endpoint held since construction. Whether the two are the same pointer
 * decides between a real link and a thread talking to itself. connect or sameThread fills in the
 * address that send uses, and disconnect or failed lets go of the creator, after which the object
 * cannot connect again unless another is assigned to it.
 */
#include "baselibrary/threadcomms.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"

namespace Quarn {

// Must run on the creating thread, because the endpoint it keeps is that of whichever thread makes
// the call.
ThreadComms::ThreadComms(QString const& name) : msName(name), mpoCreator(Context::messaging())
{
    QTRACE(eTraceTimer, TraceDebug, << "IN:Constructor" << name);
    // Context::messaging gives a thread without a context a null endpoint,
    // which is no creator.
    if (mpoCreator && !mpoCreator->valid())
        mpoCreator.reset();
    if (mpoCreator)
        mpoCreator->haveStandaloneContexts();
    QTRACE(eTraceTimer, TraceDebug, << "OUT:Constructor" << name);
}

// Shares the creator's endpoint but leaves the address at its default, so the copy has to make its
// own link.
ThreadComms::ThreadComms(ThreadComms const& other) : msName(other.msName), mpoCreator(other.mpoCreator)
{
    QTRACE(eTraceTimer, TraceDebug, << "IN/OUT: Copy constructor" << msName);
}

ThreadComms& ThreadComms::operator=(ThreadComms const& other)
{
    QTRACE(eTraceTimer, TraceDebug, << "Assignment operator" << msName);
    // Assigning an object to itself must change nothing, since the reset below would otherwise
    // drop a live link address.
    if (this != &other) {
        mpoCreator = other.mpoCreator;
        moAddress = MsgAddress();
    }
    return *this;
}

ThreadComms::~ThreadComms()
{
    QTRACE(eTraceTimer, TraceDebug, << "IN/OUT: Destructor" << msName);
}

bool ThreadComms::connect(Log::Proxy proxy)
{
    QTRACE(eTraceTimer, TraceDebug, << "IN:connect" << msName << static_cast<unsigned int>(proxy));
    bool result = false;
    boost::shared_ptr<Messaging> const own = Context::messaging();
    if (!mpoCreator || !mpoCreator->valid()) {
        QTRACE(eTraceTimer, TraceDebug, << "Other thread data is invalid");
    } else if (!own || !own->valid()) {
        QTRACE(eTraceTimer, TraceDebug, << "No messaging");
    } else if (own == mpoCreator) {
        QTRACE(eTraceTimer, TraceDebug, << "Trying to connect to the local thread, be happy");
        // No link is made here: messages simply go to the thread's own address. This case is
        // tested before the one for an existing link, so repeating the call on the creating thread
        // still returns true.
        moAddress = Context::address();
        result = true;
    } else if (moAddress.isValid()) {
        // A second connect returns false but leaves the existing link in place.
        QTRACE(eTraceTimer, TraceDebug, << "Already connected");
    } else {
        moAddress = own->connect(mpoCreator, msName, proxy);
        result = moAddress.isValid();
        if (!result)
            QTRACE(eTraceTimer, TraceDebug, << "Failed to connect to other thread");
    }
    QTRACE(eTraceTimer, TraceDebug, << "OUT:connect" << msName << result);
    return result;
}

// Returns true only when both ends were unlinked. It is false when there was no link, on the
// creating thread, and also when just the creator could be told through failed.
bool ThreadComms::disconnect()
{
    QTRACE(eTraceTimer, TraceDebug, << "IN:disconnect");
    bool result = false;
    boost::shared_ptr<Messaging> const own = Context::messaging();
    if (!moAddress.isValid()) {
        QTRACE(eTraceTimer, TraceDebug, << "Not connected");
    } else if (!mpoCreator) {
        QTRACE(eTraceTimer, TraceDebug, << "Other thread data is invalid");
    } else if (!own || !own->valid()) {
        // This thread's messaging is gone, as when its hub link closed: the
        // creator still hears that it ended, through its own queue.
        QTRACE(eTraceTimer, TraceDebug, << "No messaging");
        failed();
        moAddress = MsgAddress();
    } else if (own == mpoCreator) {
        QTRACE(eTraceTimer, TraceDebug, << "Trying to disconnect from local thread");
    } else {
        // Both sides are undone, ours with the creator's address and the creator's with ours, so
        // the creator may be released only after the second call.
        own->disconnect(moAddress, msName);
        mpoCreator->disconnect(own->address(), QString());
        mpoCreator.reset();
        moAddress = MsgAddress();
        result = true;
    }
    QTRACE(eTraceTimer, TraceDebug, << "OUT:disconnect ," << result);
    return result;
}

void ThreadComms::failed()
{
    // The creator's queue takes the post even once the creator's own hub
    // link has closed, as it has when the hub died under both threads: a
    // stopping manager waits for this end. A released queue refuses it.
    if (!mpoCreator) {
        QTRACE(eTraceTimer, TraceDebug, << "Other thread data is invalid");
        return;
    }
    mpoCreator->failed(msName);
    // With the creator gone, a second call returns early, so one object reports its end this way
    // at most once.
    mpoCreator.reset();
}

// A false result leaves the address untouched.
bool ThreadComms::sameThread()
{
    boost::shared_ptr<Messaging> const own = Context::messaging();
    if (!own || !mpoCreator || own != mpoCreator)
        return false;
    QTRACE(eTraceTimer, TraceDebug, << "This is the same thread");
    moAddress = Context::address();
    return true;
}

// Relies on connect or sameThread having set the address. The cookie carries the name, by which
// the receiver can tell the sender apart, and the caller gets no result back.
void ThreadComms::send(QString const& name, XmlList const& body) const
{
    QTRACE(eTraceTimer, TraceDebug, << "IN:send" << name << body);
    Msg message(moAddress, name, body, eMsgDoNotCompress);
    message.setCookie(msName);
    message.send(false);
    QTRACE(eTraceTimer, TraceDebug, << "OUT:send" << name);
}

MsgAddress const& ThreadComms::address() const
{
    QTRACE(eTraceTimer, TraceDebug, << "IN/OUT:address" << moAddress);
    return moAddress;
}

QString const& ThreadComms::name() const
{
    QTRACE(eTraceTimer, TraceDebug, << "IN/OUT:name" << msName);
    return msName;
}

// The name is also the cookie and the link name, so a change after connect makes later messages
// and the disconnect use another name than the link was made with.
void ThreadComms::name(QString const& name)
{
    msName = name;
    QTRACE(eTraceTimer, TraceDebug, << "IN/OUT:name" << msName);
}

} // namespace Quarn
