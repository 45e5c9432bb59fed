#include "hub/hubnotification.h"

#include "baselibrary/msgroute.h"
#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::MsgRoute;

namespace {

// The address along `route`, keeping the id, or the name and group when the
// id is 0.
MsgAddress alongRoute(MsgRoute const& route, MsgAddress const& address)
{
    if (address.id() != 0)
        return MsgAddress(route, address.id());
    return MsgAddress(route, address.name(), address.group());
}

} // namespace

HubNotification::HubNotification(MsgAddress const& watched, MsgAddress const& requestor)
    : moWatched(watched), moRequestor(requestor), muiCount(1)
{
}

HubNotification::HubNotification(MsgAddress const& watched) : moWatched(watched), muiCount(1) {}

bool HubNotification::decrement()
{
    if (muiCount <= 1)
        return false;
    --muiCount;
    return true;
}

bool HubNotification::isFor(MsgAddress const& requestor, MsgAddress const& watched) const
{
    return addressMatches(moRequestor, requestor) && addressMatches(moWatched, watched);
}

bool HubNotification::addressMatches(MsgAddress const& first, MsgAddress const& second)
{
    return first == second && first.route() == second.route();
}

MsgAddress HubNotification::nextNotificationAddress(MsgAddress const& watched, MachineName const& here)
{
    if (watched.type() != Quarn::eAddressAttachedRouted)
        return watched;
    MsgRoute const& route = watched.route();
    unsigned const first = route.hopName(1) == here ? 2 : 1;
    MsgRoute next(route.hopName(first));
    for (unsigned hop = first + 1; hop <= route.length(); ++hop)
        next.append(route.hopName(hop));
    return alongRoute(next, watched);
}

MsgAddress HubNotification::reportedAddress(MsgAddress const& stored, MsgAddress const& requestor,
                                            MachineName const& here)
{
    if (requestor.machine() == here || stored.machine() == here)
        return stored;
    MsgRoute route = stored.route();
    if (!route.prepend(here)) {
        // A route that already passes this machine, or one at the hop limit:
        // the stored form is the nearest the requestor can still match.
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Cannot route" << stored << "back through" << here.fullName());
        return stored;
    }
    return alongRoute(route, stored);
}

MachineName const& HubNotification::firstMachine(MsgAddress const& address)
{
    return address.route().hopName(1);
}
