#ifndef HUB_HUBNOTIFICATION_H
#define HUB_HUBNOTIFICATION_H

#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"

// One entry of the router's exit and ready lists: the watched context in its
// stored form (a route that starts at the next machine, see
// nextNotificationAddress), the requestor exactly as its registering message
// named it, and how many registrations of that pair the entry stands for.
// Entries of the remote lists have no requestor: they record that this router
// forwarded one registration for the watched address, and their count is the
// number of local-list entries that depend on it.
//
// The count is at least 1 while the entry is in a list. Entries are plain
// values owned by the router thread; nothing here locks.
class HubNotification {
public:
    HubNotification(Quarn::MsgAddress const& watched, Quarn::MsgAddress const& requestor);
    explicit HubNotification(Quarn::MsgAddress const& watched);

    Quarn::MsgAddress const& watched() const { return moWatched; }
    Quarn::MsgAddress const& requestor() const { return moRequestor; }
    unsigned count() const { return muiCount; }
    void increment() { ++muiCount; }
    // False when the count was 1: the caller removes the entry instead.
    bool decrement();

    // The entry of this requestor for a watched address matching `watched`.
    bool isFor(Quarn::MsgAddress const& requestor, Quarn::MsgAddress const& watched) const;

    // Equal as addresses and along equal routes.
    static bool addressMatches(Quarn::MsgAddress const& first, Quarn::MsgAddress const& second);
    // The form an address is kept in: an attached address unchanged; a routed
    // one rebuilt without its first machine when that machine is `here`.
    static Quarn::MsgAddress nextNotificationAddress(Quarn::MsgAddress const& watched,
                                                     Quarn::MachineName const& here);
    // The address a notice names for `requestor`: the stored form when
    // either end is on `here`, else the stored form with `here` put in front
    // of its route, which is the form the neighbouring router registered.
    static Quarn::MsgAddress reportedAddress(Quarn::MsgAddress const& stored, Quarn::MsgAddress const& requestor,
                                             Quarn::MachineName const& here);
    // The first machine of the address's route: the machine a registration
    // for it is forwarded to.
    static Quarn::MachineName const& firstMachine(Quarn::MsgAddress const& address);

private:
    Quarn::MsgAddress moWatched;
    Quarn::MsgAddress moRequestor;
    unsigned muiCount;
};

#endif
