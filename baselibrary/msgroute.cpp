/*
 * Keeps a list of machine hops and an XOR hash in step while routes are built, compared, stored as
 * a list and reversed. Construction starts from the invalid placeholder, one empty name, which
 * append() and prepend() discard when the first usable hop arrives. returnRoute() fills its result
 * directly, so it does its own checks of the source and the hop count.
 */
#include "baselibrary/msgroute.h"

#include "baselibrary/trace.h"

namespace Quarn {

namespace {

QString const OBJECT_NAME = QStringLiteral("MsgRoute");
QString const ITEM_MACHINE = QStringLiteral("Machine");

bool usableName(MachineName const& machine)
{
    return !machine.fullName().isEmpty() && !machine.fullName().contains(QLatin1Char('/'));
}

} // namespace

MsgRoute::MsgRoute() : muiHash(0)
{
    mtHops.append(MachineName());
}

MsgRoute::MsgRoute(MachineName const& machine) : MsgRoute()
{
    append(machine);
}

MsgRoute::MsgRoute(XmlList const& list) : MsgRoute()
{
    if (!list.isObject(OBJECT_NAME))
        return;
    // Hops are gathered in locals and installed only after the whole list has been read, so an
    // unusable or repeated machine leaves the route invalid instead of half filled. Items of
    // another name or type are skipped.
    QList<MachineName> hops;
    unsigned int hash = 0;
    for (XmlListIterator it = list.first(); !it.isNull();) {
        if (it.type() == XmlList::eTypeString && it.name() == ITEM_MACHINE) {
            MachineName const machine(it.getString());
            if (!usableName(machine) || hops.contains(machine))
                return;
            hops.append(machine);
            hash ^= machine.hash();
        }
        if (!it.next())
            break;
    }
    if (hops.isEmpty())
        return;
    mtHops = hops;
    muiHash = hash;
}

bool MsgRoute::acceptable(MachineName const& machine) const
{
    return length() < MAXIMUM_HOPS && usableName(machine) && !mtHops.contains(machine);
}

// Leaves no hop at all, a state in which isValid() and destination() must not be called because
// they read the last element. The caller has to add a hop straight away.
void MsgRoute::makeEmpty()
{
    mtHops.clear();
    muiHash = 0;
}

bool MsgRoute::append(MachineName const& machine)
{
    if (!acceptable(machine))
        return false;
    // The empty placeholder must go first, or it would remain as a hop of the valid route.
    if (!isValid())
        makeEmpty();
    mtHops.append(machine);
    muiHash ^= machine.hash();
    return true;
}

bool MsgRoute::prepend(MachineName const& machine)
{
    if (!acceptable(machine))
        return false;
    if (!isValid())
        makeEmpty();
    mtHops.prepend(machine);
    muiHash ^= machine.hash();
    return true;
}

bool MsgRoute::operator==(MsgRoute const& other) const
{
    // Unequal lengths or hashes settle the question cheaply. Equal ones do not, since XOR ignores
    // order: the routes A, B and B, A have the same hash.
    bool equal = length() == other.length() && muiHash == other.muiHash;
    for (unsigned int i = 0; equal && i < length(); ++i) {
        MachineName const& mine = mtHops.at(i);
        MachineName const& theirs = other.mtHops.at(i);
        equal = mine.hash() == theirs.hash() && mine == theirs;
    }
    QTRACE(eTraceMsg, TraceDebug, << "Route" << *this << (equal ? "equals" : "differs from") << other);
    return equal;
}

XmlList MsgRoute::toXml() const
{
    QTRACE_IN(eTraceMsg, << "toXml");
    XmlList list;
    list.setObjectName(OBJECT_NAME);
    for (MachineName const& hop : mtHops)
        list.set(ITEM_MACHINE, hop.fullName(), XmlList::eSetCreate);
    QTRACE_OUT(eTraceMsg, << "toXml");
    return list;
}

MsgRoute MsgRoute::returnRoute(MachineName const& source, unsigned int hops) const
{
    MsgRoute result;
    if (!isValid()) {
        QTRACE(eTraceMsg, TraceDebug, << "Source route is invalid");
        return result;
    }
    if (!usableName(source)) {
        QTRACE(eTraceMsg, TraceAlways, << "Invalid source machine name" << source.fullName());
        return result;
    }
    // For the route A, B, C and hops 0 or 3, count is 3: A and B are prepended in turn, giving B,
    // A, and the source follows. With hops 1 the loop adds nothing and the source is the sole hop.
    unsigned int const count = hops == 0 ? length() : hops;
    if (hops > length()) {
        QTRACE(eTraceMsg, TraceAlways, << "Hop" << hops << "too large, max" << length());
        return result;
    }
    result.makeEmpty();
    for (unsigned int i = 0; i + 1 < count; ++i) {
        result.mtHops.prepend(mtHops.at(i));
        result.muiHash ^= mtHops.at(i).hash();
    }
    if (result.mtHops.contains(source)) {
        // Assigning a fresh route restores the placeholder that makeEmpty() removed.
        result = MsgRoute();
    } else {
        result.mtHops.append(source);
        result.muiHash ^= source.hash();
    }
    QTRACE_OUT(eTraceMsg, << "returnRoute" << *this << "," << result);
    return result;
}

Trace& operator<<(Trace& trace, MsgRoute const& route)
{
    if (!route.isValid())
        return trace << "(invalid route)";
    return trace << "(" << pack << route.length() << "hop to" << route.destination().fullName() << hex << route.hash()
                 << pack << ")";
}

} // namespace Quarn
