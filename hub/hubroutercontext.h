#ifndef HUB_HUBROUTERCONTEXT_H
#define HUB_HUBROUTERCONTEXT_H

#include "hub/hubnotification.h"
#include "hub/hubwakeuppair.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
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
//
// The exit and ready lists (requestors waiting to learn that a context ended
// or became ready, and the registrations forwarded for contexts of other
// machines) belong to the router thread: only it calls the notification
// operations and shutdown, so the lists take no lock. A remote entry's count
// is the number of local entries for its address, and exactly one forwarded
// registration stands for it upstream.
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

    // Exit and ready notifications (router thread only). The message is the
    // registering or cancelling post; watched is of type 1 or 4.
    void registerNotifyOnExit(Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    void unregisterNotifyOnExit(Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    void registerNotifyOnReady(Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    void unregisterNotifyOnReady(Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    // A context ended (a local link went, or a neighbour reported it): tells
    // its exit and ready requestors and, for a local context, drops the
    // registrations it made itself.
    void processExited(Quarn::MsgAddress const& address);
    // The link of a local context went: processExited under its logical
    // address and, for a named context, under its id as well, since a
    // requestor may have registered under either.
    void connectionExited(ConnectionPointer const& link);
    void exitNotification(Quarn::MsgAddress const& address);
    void readyNotification(Quarn::MsgAddress const& address, bool success);
    // The link to the neighbouring machine has gone down.
    void machineDown(Quarn::MachineName const& name);

    // The number of entries in each list.
    std::size_t exitRegistrationCount() const { return static_cast<std::size_t>(mtExitList.size()); }
    std::size_t remoteExitCount() const { return static_cast<std::size_t>(mtRemoteExitList.size()); }
    std::size_t readyRegistrationCount() const { return static_cast<std::size_t>(mtReadyList.size()); }
    std::size_t remoteReadyCount() const { return static_cast<std::size_t>(mtRemoteReadyList.size()); }

    // The wake-up pair of the router-select thread.
    boost::shared_ptr<Quarn::TCPSocketData> wakupSetup(Quarn::TCPSocketListen& listener);
    bool wakeup();
    void closeWakeup();

private:
    HubRouterContext(HubRouterContext const&) = delete;
    HubRouterContext& operator=(HubRouterContext const&) = delete;

    enum NotificationE { eNotifyExit, eNotifyReady };
    using NotificationList = QList<HubNotification>;

    void returnMessage(Quarn::Msg const& message, unsigned hop, long long* wait);

    NotificationList& notifications(NotificationE kind);
    NotificationList& remoteNotifications(NotificationE kind);
    void registerNotification(NotificationE kind, Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    void unregisterNotification(NotificationE kind, Quarn::Msg const& message, Quarn::MsgAddress const& watched);
    // Drops entry `index` of the kind's list, cancelling upstream the
    // forwarded registration that only it still needed.
    void removeRegistration(NotificationE kind, int index);
    // Sends the notice of the kind to the entry's requestor; a cookie only
    // for an answer given at once.
    void notify(NotificationE kind, Quarn::MsgAddress const& requestor, Quarn::MsgAddress const& address,
                bool success, QString const& cookie = QString());
    // Asks the router of the address's first machine to register or cancel.
    void forward(QString const& name, Quarn::MsgAddress const& stored);
    // Drops the remote entries of the kind matching `address`, or those whose
    // route starts at `machine`; the number dropped.
    int dropRemote(NotificationE kind, Quarn::MsgAddress const& address);
    int dropRemoteBehind(NotificationE kind, Quarn::MachineName const& machine);
    // Context lock held.
    void wakeupLocked();
    // While shutting down, with the lock held: once every process left waits
    // for the end of day, each is told to shut down.
    void endOfDayLocked();

    mutable std::mutex moLock;
    QHash<unsigned, ConnectionPointer> mtConnections;
    QHash<unsigned, ConnectionPointer> mtProcesses;
    bool mbShuttingDown;
    bool mbSetupFailed;
    QSet<QString> mtNeverReturn;
    HubWakeupPair moWakeup;
    NotificationList mtExitList;
    NotificationList mtRemoteExitList;
    NotificationList mtReadyList;
    NotificationList mtRemoteReadyList;
};

#endif
