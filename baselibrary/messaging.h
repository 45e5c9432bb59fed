#ifndef QUARN_MESSAGING_H
#define QUARN_MESSAGING_H

#include "baselibrary/authorization.h"
#include "baselibrary/binaryaddress.h"
#include "baselibrary/context.h"
#include "baselibrary/ipcresult.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgreceivequeue.h"
#include "baselibrary/tcpsocketselect.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>
#include <mutex>

namespace Quarn {

class IpcPacket;
class MsgHandler;
class MsgQueue;

// One registered wait handler: the function object and the authorization a
// message must carry to reach it (empty: any sender). Entries are the same
// when their function objects are.
class MsgHandlerListEntry {
public:
    MsgHandlerPointer mpoHandler;
    QByteArray mqAuthorization;
};

// The messaging endpoint of one context: its addresses, its receive queue,
// its wait-handler table, the table of other threads' queues it is linked to,
// and its transport (attached to the hub, standalone, or null).
//
// An endpoint belongs to the thread of its context: receiving, waiting,
// sending through the transport, the wait-handler table and the receive queue
// are used by that thread only. Other threads only link and unlink
// (connectQueue, disconnectQueue, disconnect, failed); the table mutex guards
// the connected-queue table and nothing else, and items are handed to a linked
// queue while it is held (then the queue's own mutex). The handler pointer is
// never null; the endpoint is valid while its transport's status is not -1.
//
// Time-outs are signed milliseconds: negative no limit, 0 poll, positive a
// limit on a monotonic clock.
class Messaging {
public:
    // How a link to another thread's endpoint carries this thread's log.
    enum LogProxyE : unsigned int { eLogProxyNone = 0, eLogProxy = 1, eLogProxyTimer = 2 };

    // The null endpoint: invalid, carries nothing.
    Messaging();
    // Attached to the local hub: connects and attaches; `machine` receives
    // the name the hub reports. Invalid when the attach failed.
    Messaging(MachineName& machine, unsigned int contextId, Context::Type type, unsigned int flags, QString const& title,
              QString const& name, QString const& group);
    // Standalone: no hub, only linked threads.
    explicit Messaging(unsigned int contextId);
    ~Messaging();

    bool valid() const;
    explicit operator bool() const { return valid(); }

    // Posts of these names may come from anyone who can reach the hub, as
    // often as they like: their arrival is traced at TraceDebug rather than
    // TraceVerbose (the level of every other arrival), and their handlers
    // trace what they make of them.
    static void traceArrivalsQuietly(QStringList const& names);

private:
    friend class Msg;
    friend class MsgPending;
    friend class ManageMsgHandlers;
    friend class Context;
    friend class Timer;
    friend class ThreadComms;
    friend class Log;
    friend class ChildManager;
    friend class Datachannel;
    friend struct MessagingTestPeer;

    Messaging(Messaging const&);
    Messaging& operator=(Messaging const&);

    MsgAddress const& address() const { return moAddress; }
    MsgAddress const& physicalAddress() const { return moPhysicalAddress; }
    MsgAddress const& parentAddress() const { return moParentAddress; }
    MsgAddress const& loggingAddress() const { return moLoggingAddress; }
    void setUI() { mbUI = true; }
    bool isUI() const { return mbUI; }
    unsigned int contextId() const { return muiContextId; }
    MsgHandler& handler() const { return *mpoHandler; }

    bool send(Msg const& msg);
    bool send(Msg const& msg, bool flush);
    bool sendOnce(Msg const& msg);
    bool sendPacket(boost::shared_ptr<IpcPacket> const& packet);
    bool flush(IpcResult& result);
    bool flushData(IpcResult& result);
    bool flushData(IpcResult& result, QString const& machine, unsigned int channel);
    Msg receive(IpcResult& result, long long ms);
    boost::shared_ptr<IpcPacket> receiveData(IpcResult& result, unsigned int channel, long long ms);
    IpcResult dataAvailable(unsigned int channel) const;
    IpcResult dataAvailable(QList<unsigned int> const& channels, long long ms);
    bool availableAcks(unsigned int& count, unsigned int channel);
    IpcResult nap(unsigned int ms);
    bool pending();
    unsigned int socket() const;
    bool select(TCPSocketSelect& set);
    bool pending(TCPSocketSelect const& set);
    bool haveStandaloneContexts();
    bool enableConnection();
    bool requeue(QList<Msg> const& messages);

    MsgAddress connect(boost::shared_ptr<Messaging> const& other, QString const& name, unsigned int proxy);
    bool connectQueue(Messaging* other);
    bool disconnectQueue(MsgAddress const& address);
    bool disconnect(MsgAddress const& address, QString const& name);
    void failed(QString const& name);

    void addWaitHandler(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler);
    void removeWaitHandler(QString const& name, MsgHandlerPointer const& handler);
    QList<MsgHandlerListEntry> waitHandlers(Msg const& msg) const;
    void addAuthorization(QString const& name, Authorization const& authorization);
    void removeAuthorization(QString const& name, Authorization const& authorization);
    void addAuthorization(QString const& name, QByteArray const& authorization);
    void removeAuthorization(QString const& name, QByteArray const& authorization);
    bool addDatachannel(unsigned int channel, DatachannelTransportE transport);
    void removeDatachannel(unsigned int channel);
    void dataTransportType(unsigned int& transport) const;
    void release();

    // An invalid message carrying `error` as its last error.
    static Msg failedMessage(MsgResult error);
    // Sends or enqueues `msg` into a linked queue; `found` tells whether the
    // destination is linked at all.
    bool sendLinked(Msg const& msg, bool once, bool& found);

    unsigned int muiContextId;
    bool mbReleased;
    // The last message received was one traced quietly on arrival.
    bool mbQuietWait = false;
    MsgAddress moAddress;
    MsgAddress moPhysicalAddress;
    MsgAddress moParentAddress;
    mutable std::mutex moTableMutex;
    QHash<BinaryAddress, boost::shared_ptr<MsgQueue>> mtConnectedQueues;
    QHash<QString, QList<MsgHandlerListEntry>> mtWaitHandlers;
    MsgReceiveQueue moReceiveQueue;
    bool mbUI;
    MsgAddress moLoggingAddress;
    boost::shared_ptr<MsgHandler> mpoHandler;
};

} // namespace Quarn

#endif
