#ifndef QUARN_MSGQUEUE_H
#define QUARN_MSGQUEUE_H

#include "baselibrary/ipcresult.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <QString>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Quarn {

class Msg;

// The inter-thread queue of a messaging endpoint: the only part of an endpoint
// that other threads of the process write into. Items are type-erased values
// holding either a Msg or a boost::shared_ptr<IpcPacket>; nothing is
// serialised. The list is unbounded.
//
// The mutex guards the invalid flag, the connection count and the items. An
// invalid queue refuses every item. The owner (the context that built the
// queue) alone may initialize, dequeue and release it. Lock order: a sender's
// endpoint table mutex, then this mutex; a queue never calls out while holding
// its mutex, except to write its own wake-up byte.
class MsgQueue {
public:
    MsgQueue();
    virtual ~MsgQueue();

    virtual bool enqueue(boost::any const& item) = 0;
    // As enqueue, but a message whose name and source equal those of a queued
    // message is not added (true all the same); packets are always added.
    virtual bool enqueueOnce(boost::any const& item) = 0;

    bool isValid() const;
    unsigned int size() const;
    void addConnection();
    void removeConnection();
    unsigned int connections() const;
    unsigned int owner() const { return muiOwner; }

    // The item's message, or null for a packet item.
    static Msg const* message(boost::any const& item);

protected:
    // True when a queued message has the same name and source as `item`'s.
    // Called with the mutex held.
    bool duplicate(boost::any const& item) const;

    unsigned int muiOwner;
    mutable std::mutex moMutex;
    bool mbInvalid;
    unsigned int muiConnections;
    std::deque<boost::any> mtItems;

private:
    MsgQueue(MsgQueue const&);
    MsgQueue& operator=(MsgQueue const&);
};

// The inter-thread queue of an attached handler, whose owner sleeps in a
// socket select on its hub link. A sender wakes it by writing one byte on a
// loopback TCP pair whose receiving end sits in the owner's select set; one
// byte per change from empty to non-empty. Created invalid; initialize()
// builds the pair; release() drops it, and a later initialize() builds a new
// one. The sockets are replaced only by the owner, under the mutex.
class MsgQueueAttached : public MsgQueue {
public:
    MsgQueueAttached();
    ~MsgQueueAttached() override;

    bool initialize(TCPSocketSelect& select);
    bool enqueue(boost::any const& item) override;
    bool enqueueOnce(boost::any const& item) override;
    // Drains the wake-up bytes when the receive socket is ready in `ready`
    // (or when there is no ready set), then takes the first item.
    bool dequeue(boost::any& item, TCPSocketSelect const* ready, TCPSocketSelect& select);
    void release(TCPSocketSelect& select);

    QString const& name() const { return msName; }
    // The receiving end of the wake-up pair, for readiness tests.
    boost::shared_ptr<TCPSocketData> const& receiveSocket() const { return mpoRecvSocket; }

private:
    bool add(boost::any const& item, bool once);
    bool wakeUp(char const* failureText);
    void releaseLocked(TCPSocketSelect& select);

    QString msName;
    boost::shared_ptr<TCPSocketData> mpoSendSocket;
    boost::shared_ptr<TCPSocketData> mpoRecvSocket;
};

// The inter-thread queue of a standalone handler, whose owner has no socket
// to sleep on: the condition variable, used with the base mutex, is notified
// when the list goes from empty to one item. Valid from construction until
// release(), then invalid for good.
class MsgQueueStandalone : public MsgQueue {
public:
    MsgQueueStandalone();
    ~MsgQueueStandalone() override;

    bool enqueue(boost::any const& item) override;
    bool enqueueOnce(boost::any const& item) override;
    // Owner only. Timeout in milliseconds: negative no limit, 0 poll, positive
    // a limit on a monotonic clock. False (eIpcResultClosed) only for an
    // invalid queue; eIpcResultTimeout when nothing came in time.
    bool wait(IpcResult& result, long long timeoutMs);
    bool dequeue(boost::any& item);
    void release();

private:
    bool add(boost::any const& item, bool once);

    std::condition_variable moCondition;
};

} // namespace Quarn

#endif
