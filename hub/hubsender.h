#ifndef HUB_HUBSENDER_H
#define HUB_HUBSENDER_H

#include "baselibrary/msgaddress.h"

// Who sent a message, as the hub's handlers judge it before they act. The
// judgement rests on the links: a local link lets through only packets that
// carry the address of its own attached context (and, before the attach, only
// the attach request), and a machine link only packets that name its
// authenticated peer or come through it. So a source naming this machine was
// sent by one of the hub's threads or by the attached context it names, and a
// source naming another machine came over that machine's authenticated link.
// Stateless; the manager context is asked under its own lock.
class HubSender {
public:
    // The hub thread of this machine in `slot` (1..8).
    static bool isHubThread(Quarn::MsgAddress const& source, unsigned slot);
    // Any hub thread of this machine.
    static bool isAnyHubThread(Quarn::MsgAddress const& source);
    // A context attached to this hub: an address of this machine, other than
    // a hub thread's, whose process has a row in the manager's table.
    static bool isLocalContext(Quarn::MsgAddress const& source);
    // A context attached to this hub, or one of another machine (attached to
    // its own hub, whose link vouches for it).
    static bool isAttachedContext(Quarn::MsgAddress const& source);
    // The node manager of this machine.
    static bool isNodeWarden(Quarn::MsgAddress const& source);
    // An address of this machine (type attached, this machine's name).
    static bool isThisMachine(Quarn::MsgAddress const& source);
};

#endif
