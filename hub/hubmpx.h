#ifndef HUB_HUBMPX_H
#define HUB_HUBMPX_H

#include "hub/hubmpxmachine.h"
#include "hub/hubthread.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/xmllist.h"

#include <QList>

#include <boost/thread/thread.hpp>

// The multiplexer thread (slot 3): the hub's side of the node network. It
// keeps no socket. Until the network starts (both the node manager and the
// hub manager asked for it) it only serves its own posts and requests and
// returns every packet bound for another machine; then it starts the
// multiplexer-select thread and hands those packets to the multiplexer
// context, which puts them on the machine links. Machines are added, changed
// and removed on the local node manager's requests; machine-state
// registrations for machines not in the table wait in the pending tables.
//
// Every handler checks its sender first (the local node manager, this hub's
// manager or multiplexer-select thread, another machine's multiplexer, as the
// message requires) and only traces a message from anyone else.
//
// The handler table, the pending tables and the two flags belong to this
// thread alone; machines are reached through the multiplexer context and
// each call into one takes its machine lock.
class HubMpx : public HubThread {
public:
    HubMpx(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

    // Hands one packet for the multiplexer to the handler of its message,
    // with every handler registered, start-up and network ones alike; for
    // tests of the handlers (the thread's loop registers them in two steps).
    HubResultE handle(HubMsgQueue::PacketPointer const& packet);

protected:
    void loop() override;

private:
    void registerStartupHandlers();
    void registerNetworkHandlers();
    void addHandler(char const* name, HubResultE (HubMpx::*handler)(Quarn::Msg const&, unsigned));
    // Starts the select thread in the group; false when its entry is missing.
    bool startSelect(boost::thread_group& threads);

    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE shutdownPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE startNetwork(Quarn::Msg const& message, unsigned connectionId);
    HubResultE addNode(Quarn::Msg const& message, unsigned connectionId);
    HubResultE updateNode(Quarn::Msg const& message, unsigned connectionId);
    HubResultE removeNode(Quarn::Msg const& message, unsigned connectionId);
    HubResultE registerNotifyMachineState(Quarn::Msg const& message, unsigned connectionId);
    HubResultE unregisterNotifyMachineState(Quarn::Msg const& message, unsigned connectionId);
    HubResultE machineState(Quarn::Msg const& message, unsigned connectionId);
    HubResultE keepAlive(Quarn::Msg const& message, unsigned connectionId);
    HubResultE install(Quarn::Msg const& message, unsigned connectionId);
    HubResultE probe(Quarn::Msg const& message, unsigned connectionId);
    HubResultE connectFailed(Quarn::Msg const& message, unsigned connectionId);
    HubResultE machineDown(Quarn::Msg const& message, unsigned connectionId);
    HubResultE stateChange(Quarn::Msg const& message, unsigned connectionId);
    HubResultE notifyUp(Quarn::Msg const& message, unsigned connectionId);
    HubResultE disconnecting(Quarn::Msg const& message, unsigned connectionId);

    void reply(Quarn::Msg const& request, char const* name, QString const& machine, bool success) const;
    // Drops the pending registrations made from that machine.
    void dropPending(Quarn::MachineName const& origin);

    HubHandlerTable mtHandlers;
    HubMpxPendingMachineNotices mtPendingMachines;
    HubMpxPendingRouteNotices mtPendingRoutes;
    bool mbStartRequested;
    bool mbNetworkStarted;
};

#endif
