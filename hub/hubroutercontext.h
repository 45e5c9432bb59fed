#ifndef HUB_HUBROUTERCONTEXT_H
#define HUB_HUBROUTERCONTEXT_H

#include "hub/hubwakeuppair.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <mutex>

class HubRouterConnection;

// The one object through which every hub thread hands a packet on: it decides
// whether a packet goes to a hub thread's queue, to the link of a local
// context or towards the multiplexer, returns what cannot be delivered to its
// sender, and keeps the tables of local links.
//
// moLock guards both tables and the shutting-down and setup-failed flags; the
// wake-up pair has its own lock. Lock order: the context lock before the
// wake-up lock, and either before a link's pending
// lock. dispatch itself takes no lock. A link is in mtConnections from its
// accept until removed, and in mtProcesses (under its physical id) only while
// enabled.
class HubRouterContext {
public:
    using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;
    using ConnectionPointer = boost::shared_ptr<HubRouterConnection>;

    static quint64 const SHUTDOWN_GRACE_MS = 10000;

    HubRouterContext();
    ~HubRouterContext();

    int initialize() const;
    bool add(ConnectionPointer const& connection);
    bool processAdd(ConnectionPointer const& connection);
    ConnectionPointer connection(unsigned connectionId) const;
    ConnectionPointer processConnection(unsigned processId) const;
    bool isShuttingDown() const;
    void remove(unsigned connectionId);
    std::size_t connectionCount() const;
    std::size_t processCount() const;

    // wait: the next-wait value of the router-select thread's current pass;
    // only that thread passes one.
    bool dispatch(PacketPointer const& packet, long long* wait = nullptr);
    bool dispatch(Quarn::Msg const& message, unsigned connectionId, long long* wait = nullptr);
    bool dispatchToProcess(PacketPointer const& packet, long long* wait = nullptr);
    void returnPacket(PacketPointer const& packet, long long* wait = nullptr);
    void broadcastMessage(Quarn::MsgAddress const& source, QString const& name, QString const& cookie,
                          Quarn::XmlList const& body);
    void shutdown();

    // The wake-up pair of the router-select thread.
    boost::shared_ptr<Quarn::TCPSocketData> wakupSetup(Quarn::TCPSocketListen& listener);
    bool wakeup();
    void closeWakeup();

private:
    HubRouterContext(HubRouterContext const&) = delete;
    HubRouterContext& operator=(HubRouterContext const&) = delete;

    void returnMessage(Quarn::Msg const& message, unsigned hop, long long* wait);
    // Context lock held.
    void wakeupLocked();

    mutable std::mutex moLock;
    QHash<unsigned, ConnectionPointer> mtConnections;
    QHash<unsigned, ConnectionPointer> mtProcesses;
    bool mbShuttingDown;
    bool mbSetupFailed;
    QSet<QString> mtNeverReturn;
    HubWakeupPair moWakeup;
};

#endif
