#ifndef HUB_HUBMPXINSTALL_H
#define HUB_HUBMPXINSTALL_H

#include "hub/hubmpxconnection.h"

#include "baselibrary/msg.h"

// A one-shot link that carries one post of the node manager to a machine this
// hub has no link with: it tries the addresses in order until one takes the
// post whole, shuts its sending direction and waits for the far hub to close.
// A refused or failed connection, a time-out before the post is written or
// any packet from the far side moves on to the next address; when none is left the post is dropped.
// Nothing is reported back. Runs on the multiplexer-select thread only.
class HubMpxDelivery : public HubMpxConnection {
public:
    long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) override;

    bool isSent() const { return mbSent; }

protected:
    HubMpxDelivery(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message, char const* checkText,
                   char const* timeoutText);

private:
    // Queues the post on the current socket; false when the link refused it.
    bool sendMessage(Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    // Sends on the current connection, moving on while that fails.
    void sendOrMoveOn(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void retry(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);

    Quarn::Msg const moMessage;
    char const* const mpcCheckText;
    char const* const mpcTimeoutText;
    bool mbFirstPass;
    bool mbSent;
};

// Carries the node manager's install post.
class HubMpxInstall : public HubMpxDelivery {
public:
    HubMpxInstall(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message);
};

// Carries the node manager's probe post.
class HubMpxProbe : public HubMpxDelivery {
public:
    HubMpxProbe(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message);
};

#endif
