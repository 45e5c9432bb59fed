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
class HubRouterSelect : public HubThread {
public:
    static unsigned const FIRST_ID_BEFORE = 9;
    static unsigned const LISTEN_BACKLOG = 20;
    static unsigned const SOCKET_BUFFER_SIZE = 131072;

    HubRouterSelect(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);

protected:
    void loop() override;

private:
    unsigned muiLastId;
    Quarn::TCPSocketSelect moMaster;
    // What each wait found ready; kept from pass to pass so that a pass
    // allocates nothing.
    Quarn::TCPSocketSelect moResult;
};

#endif
