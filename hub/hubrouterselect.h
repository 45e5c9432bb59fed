#ifndef HUB_HUBROUTERSELECT_H
#define HUB_HUBROUTERSELECT_H

#include "hub/hubthread.h"

#include "baselibrary/tcpsocketselect.h"

// The router-select thread: it listens on the loopback address for the links
// of local processes, runs every link's check once per pass of its poll loop
// and tells the router of each link that closed. It alone touches the
// listener, the sockets and the select sets; other threads reach it through
// the links' pending lists and the router context's wake-up pair. Connection
// ids start at 10 and never repeat while the hub runs.
// Any local user may connect: a user holds at most UNATTACHED_PER_USER links
// that have not attached (those of users who cannot be told count together
// as one user), and a connection beyond them is closed at its accept, so no
// user can spend the hub's descriptors or memory on links that prove
// nothing. A listener out of descriptors rests (it stays out of the wait's
// set meanwhile) instead of spinning on its ready queue.
class HubRouterSelect : public HubThread {
public:
    static unsigned const FIRST_ID_BEFORE = 9;
    static unsigned const LISTEN_BACKLOG = 20;
    static unsigned const SOCKET_BUFFER_SIZE = 131072;
    static unsigned const UNATTACHED_PER_USER = 128;

    HubRouterSelect(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

protected:
    void loop() override;

private:
    unsigned muiLastId;
    // Connections closed at the accept for their user's links that had not
    // attached; traced once per thousand.
    unsigned long long mulRefused = 0;
    Quarn::TCPSocketSelect moMaster;
    // What each wait found ready; kept from pass to pass so that a pass
    // allocates nothing.
    Quarn::TCPSocketSelect moResult;
};

#endif
