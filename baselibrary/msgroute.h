#ifndef QUARN_MSGROUTE_H
#define QUARN_MSGROUTE_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QList>

namespace Quarn {

class Trace;

// The machines a message crosses on its way: hop 1 first, the machine of the
// target last. The hop list is implicitly shared between copies.
//
// Invariants: a route always holds at least one hop; the invalid route holds
// one empty name and hash 0, and a route is valid exactly when its last hop is
// non-empty. Every hop of a valid route is non-empty, holds no "/" and stands
// once. append() and prepend() never make a route longer than MAXIMUM_HOPS (the
// binary address writes the hop count as one letter). The hash is the XOR of
// the hops' hashes, so equal routes hash alike. Not locked: one object is used
// by one thread at a time, copies are independent.
class MsgRoute {
public:
    static constexpr unsigned int MAXIMUM_HOPS = 26;

    MsgRoute();
    // A route of one hop; invalid for an empty name or one holding "/".
    explicit MsgRoute(MachineName const& machine);
    // The route that the list form describes; invalid when it breaks a rule.
    explicit MsgRoute(XmlList const& list);
    MsgRoute(MsgRoute const& other) = default;
    MsgRoute& operator=(MsgRoute const& other) = default;
    ~MsgRoute() = default;

    bool append(MachineName const& machine);
    bool prepend(MachineName const& machine);

    unsigned int length() const { return static_cast<unsigned int>(mtHops.size()); }
    MachineName const& destination() const { return mtHops.last(); }
    // Hop n counted from 1; 0 gives the destination. n must not exceed length().
    MachineName const& hopName(unsigned int n) const { return n == 0 ? mtHops.last() : mtHops.at(n - 1); }
    unsigned int hash() const { return muiHash; }

    bool isValid() const { return !mtHops.last().fullName().isEmpty(); }
    explicit operator bool() const { return isValid(); }

    bool operator==(MsgRoute const& other) const;
    bool operator!=(MsgRoute const& other) const { return !(*this == other); }

    XmlList toXml() const;

    // The way back from the machine the message now stands on (hop `hops`, or
    // the destination for 0) to `source`: the hops before it, reversed, then
    // `source`. Invalid when this route is, when `source` is unusable or
    // already among those hops, or when `hops` exceeds the length.
    MsgRoute returnRoute(MachineName const& source, unsigned int hops) const;

private:
    // Whether the hop may join this route (the limit is checked by the callers).
    bool acceptable(MachineName const& machine) const;
    void makeEmpty();

    QList<MachineName> mtHops;
    unsigned int muiHash;
};

inline unsigned int qHash(MsgRoute const& route) { return route.hash(); }

Trace& operator<<(Trace& trace, MsgRoute const& route);

} // namespace Quarn

#endif
