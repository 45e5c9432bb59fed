/*
 * Opens Messaging's private operations to the tests and ties a thread's endpoint binding to a
 * scope. The peer's functions pass straight on to the endpoint, on the calling thread and without
 * checks of their own. BoundThread and StandaloneThread bind in the constructor and clear in the
 * destructor, so a test that returns early still leaves its thread unbound. BoundThread takes an
 * endpoint from its caller, while StandaloneThread makes and holds one.
 */
#ifndef QUARN_TESTS_MESSAGINGTESTPEER_H
#define QUARN_TESTS_MESSAGINGTESTPEER_H

// Test access to the endpoint's private operations, and a binding of the
// calling thread to an endpoint for the length of a scope.

#include "baselibrary/messaging.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/msgqueue.h"
#include "baselibrary/threadendpoint.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

// The rules of the called operation still apply: release() from a thread bound under another id,
// for example, leaves the endpoint valid.
struct MessagingTestPeer {
    static MsgAddress address(Messaging const& m) { return m.address(); }
    static MsgAddress physicalAddress(Messaging const& m) { return m.physicalAddress(); }
    static MsgAddress loggingAddress(Messaging const& m) { return m.loggingAddress(); }
    static bool send(Messaging& m, Msg const& msg) { return m.send(msg); }
    static bool sendOnce(Messaging& m, Msg const& msg) { return m.sendOnce(msg); }
    static bool sendPacket(Messaging& m, boost::shared_ptr<IpcPacket> const& p) { return m.sendPacket(p); }
    // The limit is in milliseconds, unlike Msg::receive(), which takes seconds. 0 polls, and
    // result is set along with the returned message.
    static Msg receive(Messaging& m, IpcResult& result, long long ms) { return m.receive(result, ms); }
    static bool enableConnection(Messaging& m) { return m.enableConnection(); }
    static bool requeue(Messaging& m, QList<Msg> const& list) { return m.requeue(list); }
    static MsgAddress connect(Messaging& m, boost::shared_ptr<Messaging> const& other, QString const& name,
                              unsigned int proxy)
    {
        return m.connect(other, name, proxy);
    }
    static bool disconnect(Messaging& m, MsgAddress const& address, QString const& name)
    {
        return m.disconnect(address, name);
    }
    static bool flush(Messaging& m, IpcResult& result) { return m.flush(result); }
    static unsigned int socket(Messaging const& m) { return m.socket(); }
    static MsgHandler& handler(Messaging const& m) { return m.handler(); }
    static void release(Messaging& m) { m.release(); }
    // The transport is fixed, so tests choose only the channel number.
    static void addDatachannel(Messaging& m, unsigned int channel) { m.addDatachannel(channel, eTransportIpc); }
    static boost::shared_ptr<IpcPacket> receiveData(Messaging& m, IpcResult& result, unsigned int channel,
                                                    long long ms)
    {
        return m.receiveData(result, channel, ms);
    }
    static bool availableAcks(Messaging& m, unsigned int& count, unsigned int channel)
    {
        return m.availableAcks(count, channel);
    }
    static QList<MsgHandlerListEntry> waitHandlers(Messaging const& m, Msg const& msg) { return m.waitHandlers(msg); }
};

} // namespace Quarn

namespace QuarnTest {

// Binds the calling thread to `endpoint` (context `id`) until the scope ends;
// the endpoint is dropped first, while its owner is still bound.
class BoundThread {
public:
    // The endpoint may be null. The thread then has a context id but nothing to send or receive
    // with.
    BoundThread(unsigned int id, boost::shared_ptr<Quarn::Messaging> const& endpoint)
    {
        Quarn::ThreadEndpoint::bind(id, endpoint);
    }
    ~BoundThread() { Quarn::ThreadEndpoint::clear(); }
    // A copy would clear the binding when it ends, while the original still relies on it.
    BoundThread(BoundThread const&) = delete;
    BoundThread& operator=(BoundThread const&) = delete;
};

// A thread bound to a new standalone endpoint of context `id`.
class StandaloneThread {
public:
    explicit StandaloneThread(unsigned int id)
    {
        // The id is bound before the endpoint exists, so that the constructor already runs on a
        // bound thread; the second bind then adds the finished endpoint.
        Quarn::ThreadEndpoint::bind(id, boost::shared_ptr<Quarn::Messaging>());
        mpoEndpoint.reset(new Quarn::Messaging(id));
        Quarn::ThreadEndpoint::bind(id, mpoEndpoint);
    }
    ~StandaloneThread()
    {
        // Drops this object's reference only. For the endpoint to end here, on its own thread,
        // anyone who copied pointer() must have let go before.
        mpoEndpoint.reset();
        Quarn::ThreadEndpoint::clear();
    }
    StandaloneThread(StandaloneThread const&) = delete;
    StandaloneThread& operator=(StandaloneThread const&) = delete;

    Quarn::Messaging& endpoint() { return *mpoEndpoint; }
    // Other threads need a copy of this pointer, not the reference, which is only good while this
    // object lives.
    boost::shared_ptr<Quarn::Messaging> const& pointer() { return mpoEndpoint; }

private:
    boost::shared_ptr<Quarn::Messaging> mpoEndpoint;
};

} // namespace QuarnTest

#endif
