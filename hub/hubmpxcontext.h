#ifndef HUB_HUBMPXCONTEXT_H
#define HUB_HUBMPXCONTEXT_H

#include "hub/hubmpxmachine.h"
#include "hub/hubwakeuppair.h"
#include "hub/utf8key.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"

#include <QHash>

#include <boost/shared_ptr.hpp>

#include <deque>
#include <mutex>

class HubMpxConnection;

// What the multiplexer thread, the multiplexer-select thread and the machine
// links share: the table of machines this hub links to (by name and by
// connection id), the outgoing links waiting for the select thread, the
// shutting-down flag and the select thread's wake-up pair. Its constructor
// settles the hub's machine name from "profile.cfg".
//
// moLock guards both machine tables, the machine counter, the shutting-down
// and setup-failed flags; moConnectionLock guards the connect requests; the
// wake-up pair has its own lock. Lock order: the context lock before a
// machine's lock, the connection lock before the wake-up lock. A machine is
// in both tables or in neither; connection ids are never reused.
class HubMpxContext {
public:
    using MachinePointer = boost::shared_ptr<HubMpxMachine>;
    using ConnectionPointer = boost::shared_ptr<HubMpxConnection>;
    using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;

    HubMpxContext();
    ~HubMpxContext();

    // 0, or -1 while the set-up has failed.
    int initialize() const;

    MachinePointer machine(Utf8Key const& key) const;
    MachinePointer machine(unsigned connectionId) const;
    // Empty when the name is known already.
    MachinePointer addMachine(Utf8Key const& key, HubMpxPendingMachineNotices& machineNotices,
                              HubMpxPendingRouteNotices& routeNotices);
    // False for an unknown name and for this hub's own.
    bool removeMachine(Utf8Key const& key, HubMpxPendingMachineNotices& machineNotices,
                       HubMpxPendingRouteNotices& routeNotices);
    void discardNotifyMachineState(Quarn::MachineName const& machine);
    std::size_t machineCount() const;

    // Queues the packet on the link of its current hop's machine, or returns
    // it to its sender (false).
    bool dispatch(PacketPointer const& packet);
    bool dispatch(Quarn::Msg const& message, unsigned connectionId);

    void addRequest(ConnectionPointer const& connection);
    ConnectionPointer takeConnectRequest();

    bool isShutdown() const;
    void shutdown();

    boost::shared_ptr<Quarn::TCPSocketData> wakeupSetup(Quarn::TCPSocketListen& listener);
    bool wakeup();
    void closeWakeup();

private:
    HubMpxContext(HubMpxContext const&) = delete;
    HubMpxContext& operator=(HubMpxContext const&) = delete;

    mutable std::mutex moLock;
    std::mutex moConnectionLock;
    QHash<Utf8Key, MachinePointer> mtMachinesByName;
    QHash<unsigned, MachinePointer> mtMachinesById;
    unsigned muiMachineCounter;
    std::deque<ConnectionPointer> mtConnectRequests;
    HubWakeupPair moWakeup;
    bool mbSetupFailed;
    bool mbShuttingDown;
};

#endif
