/*
 * Builds, reads and compares chains of mover hops. A hop takes its node and schedule from a
 * mover's parameters, and the route's mover id comes from the first hop alone. Lookups outside the
 * chain give an empty name, and comparison goes by validity, length, hop order and, unless told to
 * ignore it, the mover id.
 */
#include "rulesbuilder/route.h"

#include "rulesbuilder/networkparams.h"

namespace {

RouteHop hopOf(NetworkParams const& hop)
{
    return RouteHop{hop.hasSchedule() ? hop.scheduleFile() : QString(), hop.destination()};
}

} // namespace

Route::Route() : miMoverId(0), mbValid(false)
{
}

Route::Route(Route const& other) : miMoverId(other.miMoverId), mtHops(other.mtHops), mbValid(true)
{
}

Route::Route(NetworkParams const& hop) : miMoverId(hop.id()), mbValid(true)
{
    mtHops.append(hopOf(hop));
}

void Route::addHop(NetworkParams const& hop)
{
    // Hops by movers 2, 4 and 6 leave the id at 2.
    if (mtHops.isEmpty())
        miMoverId = hop.id();
    mtHops.append(hopOf(hop));
    mbValid = true;
}

void Route::removeLastHop()
{
    // Id and valid flag stay, even when no hop is left.
    if (!mtHops.isEmpty())
        mtHops.removeLast();
}

Quarn::MachineName Route::node(int index) const
{
    if (!mbValid || index < 0 || index >= size())
        return Quarn::MachineName();
    return mtHops.at(index).moNode;
}

Quarn::MachineName Route::lastNode() const
{
    if (!mbValid || mtHops.isEmpty())
        return Quarn::MachineName();
    return mtHops.last().moNode;
}

bool Route::equals(Route const& other, bool ignoreMoverId) const
{
    bool result = mbValid == other.mbValid;
    if (mtHops.size() != other.mtHops.size())
        return false;
    if (!ignoreMoverId && miMoverId != other.miMoverId)
        return false;
    for (qsizetype i = 0; result && i < mtHops.size(); ++i) {
        RouteHop const& mine = mtHops.at(i);
        RouteHop const& theirs = other.mtHops.at(i);
        if (mine.msSchedule != theirs.msSchedule || mine.moNode != theirs.moNode)
            result = false;
    }
    return result;
}
