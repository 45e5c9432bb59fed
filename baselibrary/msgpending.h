#ifndef QUARN_MSGPENDING_H
#define QUARN_MSGPENDING_H

#include "baselibrary/msg.h"
#include "baselibrary/tcpsocketselect.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Messaging;
class MsgCondition;

// Lets a component that waits on sockets of its own put the messaging
// endpoint's socket into its select set and, after the select, handle the
// pending messages without blocking. Bound to the endpoint of the thread that
// first uses it; a copy starts unbound. Used on that thread only.
class MsgPending {
public:
    MsgPending();
    MsgPending(MsgPending const& other);
    MsgPending& operator=(MsgPending const& other);
    ~MsgPending();

    MsgResult lastError() const { return meLastError; }
    // A message is queued, or the link has something to say (data or its
    // failure, which the next handle() reports).
    explicit operator bool();
    // Handles what is queued; true when nothing is left (last error
    // eMsgResultTimeout), false when a handler, the link, a missing endpoint
    // or the met condition ended the run.
    bool handle();
    bool handle(MsgCondition& condition);
    bool select(TCPSocketSelect& set) const;
    bool pending(TCPSocketSelect const& set) const;

private:
    void takeEndpoint() const;
    bool run(MsgCondition* condition);

    mutable boost::shared_ptr<Messaging> mpoEndpoint;
    MsgResult meLastError;
};

} // namespace Quarn

#endif
