#ifndef HUB_HUBROUTERCONNECTION_H
#define HUB_HUBROUTERCONNECTION_H

#include "hub/hubconnection.h"
#include "hub/hubmanagerprocess.h"

#include "baselibrary/msgaddress.h"

#include <atomic>

// The hub's end of the loopback link to one local process. The router-select
// thread makes it at the accept and runs check once per pass; the router
// thread and the router context steer its end of life through the flags and
// hand it packets through the pending list. Every packet that arrives must
// carry the address the link is known by (the empty one until enable), and a
// link that is not enabled accepts only packets up to the default size.
// Until the manager has a row for the link's process, the link takes nothing
// but the attach request: any other packet closes it.
// Every message that arrives is stamped with the identity of the user who
// made the process's end of the link (taken once, at the accept, from the
// system's table of loopback connections), replacing any stamp the process
// put there itself: a receiver knows who sent it. A link whose user cannot
// be told stamps the empty identity, which grants nothing.
// A link whose process has not attached (no row in the manager's table, no
// address) within ATTACH_MS of the accept is closed: any local user may
// connect, and a link held open without attaching would hold hub memory and
// a descriptor for ever.
// Addresses and the reply are written by enable on the router thread before
// the link enters the process table; the flags are atomic.
class HubRouterConnection : public HubConnection {
public:
    // Most packets one pass reads from the link, so that one busy process
    // cannot hold the other links back.
    static unsigned const PACKETS_PER_PASS = 64;
    static quint64 const ATTACH_MS = 10000;

    HubRouterConnection();
    HubRouterConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket, unsigned id);

    long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) override;

    unsigned id() const { return muiId; }
    // The identity stamped on the link's messages ("S-1-22-1-<uid>").
    QByteArray const& identity() const { return mqIdentity; }
    Quarn::MsgAddress address() const;
    Quarn::MsgAddress physicalAddress() const;
    bool waitsForEndOfDay() const { return mbWaitForEndOfDay.load(); }
    // Whether the link's process has attached: the manager has its row, or
    // the link is enabled. Once true it stays true.
    bool attached() const;

    void disconnect() { mbClose.store(true); }
    void startShutdown(quint64 deadline);
    void enable(boost::shared_ptr<HubManagerProcess> const& process);
    void sendShutdown();

private:
    // Whether the packet may pass: anything once the process has a row (or
    // the link is enabled), else only the attach request.
    bool mayEnter(Quarn::IpcPacket const& packet) const;
    void receive(long long& timeout, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);

    unsigned const muiId;
    QByteArray const mqIdentity;
    mutable std::mutex moAddressLock;
    Quarn::MsgAddress moAddress;
    Quarn::MsgAddress moPhysicalAddress;
    std::atomic<bool> mbClose;
    HubConnection::PacketPointer mpoPendingReply;
    std::atomic<bool> mbShutdown;
    std::atomic<bool> mbWaitForDisconnect;
    std::atomic<bool> mbWaitForEndOfDay;
    std::atomic<quint64> muiShutdownTime;
    std::atomic<bool> mbEnabled;
    // The time (Context::systemTime) by which the process must have
    // attached.
    quint64 const muiAttachDeadline;
    mutable std::atomic<bool> mbAttached;
};

#endif
