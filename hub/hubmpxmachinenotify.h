#ifndef HUB_HUBMPXMACHINENOTIFY_H
#define HUB_HUBMPXMACHINENOTIFY_H

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"

#include <QHash>
#include <QList>
#include <QString>

// The state texts that registrants of a machine's state receive.
namespace HubMpxStateText {
inline QString const INVALID = QStringLiteral("Invalid");
inline QString const UNAVAILABLE = QStringLiteral("Unavailable");
inline QString const CONNECTING = QStringLiteral("Connecting");
inline QString const CONNECTED = QStringLiteral("Connected");
inline QString const DISCONNECTING = QStringLiteral("Disconnecting");
inline QString const AUTHORIZED = QStringLiteral("Authorized");
inline QString const UNAUTHORIZED = QStringLiteral("Unauthorized");
inline QString const UNKNOWN = QStringLiteral("Unknown");
} // namespace HubMpxStateText

// One registration for the state of a machine or of a route: where the state
// posts go, the cookie they carry and the last state text sent. Two
// registrations are equal when their addresses and cookies are. A plain
// value, used under the lock of whoever holds it.
class HubMpxMachineNotify {
public:
    HubMpxMachineNotify();
    HubMpxMachineNotify(Quarn::MsgAddress const& address, QString const& cookie);
    // The registration a register or unregister post makes: its source and cookie.
    explicit HubMpxMachineNotify(Quarn::Msg const& message);

    Quarn::MsgAddress const& address() const { return moAddress; }
    QString const& cookie() const { return msCookie; }
    QString const& state() const { return msState; }

    // The registrant is another hub's multiplexer: kept once, and told every
    // report rather than only the changes.
    bool isMultiplexer() const;

    // Sends the state post when the registrant is a multiplexer or the text
    // differs from the last one it was sent, and remembers the text.
    void post(QString const& text, Quarn::MsgRoute const& route);

    bool operator==(HubMpxMachineNotify const& other) const
    {
        return msCookie == other.msCookie && moAddress == other.moAddress;
    }

private:
    Quarn::MsgAddress moAddress;
    QString msCookie;
    QString msState;
};

// The registrations for one route through a first hop; the route kept is the
// registered route without that first hop, as the first hop's hub sees it.
struct HubMpxRouteNotify {
    Quarn::MsgRoute moRoute;
    QList<HubMpxMachineNotify> mtRegistrations;
};

// Registrations by the machine they watch, and route registrations by the
// full registered route.
using HubMpxMachineNotices = QHash<Quarn::MachineName, QList<HubMpxMachineNotify>>;
using HubMpxRouteNotices = QHash<Quarn::MsgRoute, HubMpxRouteNotify>;

// The route without its first hop; invalid for a route of one hop.
Quarn::MsgRoute hubMpxRouteTail(Quarn::MsgRoute const& route);

// The registrations of one machine entry: its direct notices, in
// registration order, and its route notices. Every operation that tells a
// registrant something sends the post through the hub's delivery. Not
// locked: the machine that holds it guards it with its machine lock.
class HubMpxNotices {
public:
    // Appends the registration (a multiplexer's only when no equal one is
    // there) and sends it the state text at once.
    void addNotify(HubMpxMachineNotify const& registration, QString const& text, Quarn::MachineName const& machine);
    // Files a registration for a full route that starts at this machine;
    // gives the route kept (the full route without its first hop).
    Quarn::MsgRoute addRouteNotify(HubMpxMachineNotify const& registration, Quarn::MsgRoute const& route);
    // Remove the first equal registration; false when none matched.
    bool removeNotify(HubMpxMachineNotify const& registration);
    bool removeRouteNotify(HubMpxMachineNotify const& registration, Quarn::MsgRoute const& route);
    // Drops every registration made from that machine.
    void discard(Quarn::MachineName const& origin);
    // Sends every registration "Unknown" and moves it to the pending tables;
    // afterwards this holds none.
    void returnTo(HubMpxMachineNotices& pendingMachines, HubMpxRouteNotices& pendingRoutes,
                  Quarn::MachineName const& machine);

    // The state text to every direct notice, for the one-hop route of the machine.
    void sendState(QString const& text, Quarn::MachineName const& machine);
    // "Unavailable" to every route registration.
    void sendRoutesUnavailable();
    // A state report for a full route; false when nobody here watches it.
    bool forwardRouteState(Quarn::MsgRoute const& fullRoute, QString const& text);

    // The routes to register with the machine's hub (each without its first hop).
    QList<Quarn::MsgRoute> remoteRoutes() const;

    bool hasNotices() const { return !mtNotices.isEmpty(); }
    bool isEmpty() const { return mtNotices.isEmpty() && mtRoutes.isEmpty(); }
    QList<HubMpxMachineNotify> const& notices() const { return mtNotices; }
    HubMpxRouteNotices const& routeNotices() const { return mtRoutes; }

private:
    QList<HubMpxMachineNotify> mtNotices;
    HubMpxRouteNotices mtRoutes;
};

// Sends a HubMpxMachineStatePost from this hub's multiplexer.
void hubMpxPostMachineState(Quarn::MsgAddress const& destination, QString const& cookie,
                            Quarn::MsgRoute const& route, QString const& text);

#endif
