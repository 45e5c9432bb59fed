#ifndef HUB_HUBMPXMACHINE_H
#define HUB_HUBMPXMACHINE_H

#include "hub/hubmpxconnection.h"
#include "hub/utf8key.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <mutex>

// One registration for a machine's state: where the state posts go, the
// cookie they carry and the last state text sent.
struct HubMpxMachineNotify {
    Quarn::MsgAddress moAddress;
    QString msCookie;
    QString msState;
};

// The registrations for one route through a first hop; the route is kept
// without that hop.
struct HubMpxRouteNotify {
    Quarn::MsgRoute moRoute;
    QList<HubMpxMachineNotify> mtRegistrations;
};

// Registrations kept by the multiplexer thread while the machine (or first
// hop) is not in the table.
using HubMpxPendingMachineNotices = QHash<Quarn::MachineName, QList<HubMpxMachineNotify>>;
using HubMpxPendingRouteNotices = QHash<Quarn::MsgRoute, HubMpxRouteNotify>;

// The hub's link to one other machine of the node network, kept in the
// multiplexer context's machine table from its add to its removal and
// serviced by the multiplexer-select thread. muiConnectionId and moName never
// change; moLock guards the flags.
class HubMpxMachine : public HubMpxConnection {
public:
    using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;

    HubMpxMachine(unsigned connectionId, Utf8Key const& key);
    ~HubMpxMachine() override;

    long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) override;
    bool closed() const override;

    unsigned connectionId() const { return muiConnectionId; }
    Quarn::MachineName const& name() const { return moName; }

    bool connectAllowed() const;
    // The machine's "Address" items and its "ConnectAllowed" flag.
    void setDetails(Quarn::XmlList const& details);
    // Queues a packet on the pending list and wakes the select thread when
    // the list was empty.
    virtual bool addMessage(PacketPointer const& packet);
    void zombie();
    bool isZombie() const;

    // Called by the accepting link on the select thread.
    bool shouldDefer(Quarn::MachineName const& other);
    bool completeAccept(Quarn::TCPSocketSelect& master, Quarn::Msg const& request,
                        boost::shared_ptr<Quarn::TCPSocketData> const& socket);
    void pingedBy(bool authorized, quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);

    // The registrations for this machine's state move in from the pending
    // tables when it is added, and back when it is removed.
    void adoptNotifications(HubMpxPendingMachineNotices& machineNotices, HubMpxPendingRouteNotices& routeNotices);
    void returnNotifications(HubMpxPendingMachineNotices& machineNotices, HubMpxPendingRouteNotices& routeNotices);
    void discardNotifications(Quarn::MachineName const& machine);

private:
    unsigned const muiConnectionId;
    Quarn::MachineName const moName;
    mutable std::mutex moLock;
    bool mbConnectAllowed;
    bool mbZombie;
};

#endif
