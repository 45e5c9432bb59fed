#ifndef HUB_HUBMPXSELECT_H
#define HUB_HUBMPXSELECT_H

#include "hub/hubmpxconnection.h"
#include "hub/hubthread.h"

#include "baselibrary/tcpsocketselect.h"

#include <boost/shared_ptr.hpp>

#include <list>

// The multiplexer-select thread: it listens for other hubs on the port that
// hub.cfg names under "Port Id" on every local address, takes the outgoing
// links other threads queue on the multiplexer context, and services every
// hub-to-hub link once per pass of its wait. It alone touches mtConnections,
// moSelect, moResult, the listener and the links' sockets; other threads reach it
// through the context's connect requests and wake-up pair. Started by the
// multiplexer thread when the network starts.
class HubMpxSelect : public HubThread {
public:
    static unsigned const LISTEN_BACKLOG = 20;
    static long long const LONGEST_WAIT_MS = 120000;

    HubMpxSelect(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

    // The port the listener is bound to while the thread listens, 0 before
    // and after.
    static unsigned listeningPort();

    // How long an accepted connection may take to say what it is for; set
    // before the thread starts.
    void setAcceptLimit(quint64 limitMs) { muiAcceptLimitMs = limitMs; }

protected:
    void loop() override;

private:
    void getConnectionRequests();
    // One pass over the links; returns the next wait.
    long long checkConnections(quint64 now, Quarn::TCPSocketSelect* result);

    quint64 muiAcceptLimitMs;
    std::list<boost::shared_ptr<HubMpxConnection>> mtConnections;
    Quarn::TCPSocketSelect moSelect;
    // What each wait found ready; kept from pass to pass so that a pass
    // allocates nothing.
    Quarn::TCPSocketSelect moResult;
};

#endif
