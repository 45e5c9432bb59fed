#ifndef RULESBUILDER_ROUTE_H
#define RULESBUILDER_ROUTE_H

#include "baselibrary/machinename.h"

#include <QList>
#include <QString>

class NetworkParams;

// One hop of a route: the node it reaches and the schedule its transfer
// follows (empty when none).
struct RouteHop {
    QString msSchedule;
    Quarn::MachineName moNode;
};

// The chain of mover hops over which a policy's data travels from its source
// to one receiving element of the data flow. A value: copies are deep.
//
// Invariant: a default route has mover id 0, no hop and is not valid; a route
// that was given a hop, and every copy made by the copy constructor, is valid
// (the receiving elements of the data flow start from a copy of their
// source's empty route). Assignment copies the flag as it stands.
class Route {
public:
    Route();
    Route(Route const& other);
    explicit Route(NetworkParams const& hop);
    Route& operator=(Route const& other) = default;

    void addHop(NetworkParams const& hop);
    void removeLastHop();

    int moverId() const { return miMoverId; }
    bool isValid() const { return mbValid; }
    int size() const { return static_cast<int>(mtHops.size()); }
    QList<RouteHop> const& hops() const { return mtHops; }
    // The node of hop index; an empty name when the route is not valid or
    // has no such hop.
    Quarn::MachineName node(int index) const;
    Quarn::MachineName lastNode() const;

    bool equals(Route const& other, bool ignoreMoverId) const;
    bool operator==(Route const& other) const { return equals(other, false); }
    bool operator!=(Route const& other) const { return !equals(other, false); }

private:
    int miMoverId;
    QList<RouteHop> mtHops;
    bool mbValid;
};

#endif
