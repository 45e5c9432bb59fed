#ifndef HUB_HUBMSGHANDLER_H
#define HUB_HUBMSGHANDLER_H

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <QHash>
#include <QString>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

// What a hub handler, and the dispatch of one packet, come to.
enum HubResultE {
    eHubResultOk = 0,
    eHubResultExit = 1,
    eHubResultFailed = 2,
    eHubResultDeferred = 3,
    eHubResultReady = 4,
    eHubResultNotHandled = 5
};

char const* hubResultText(HubResultE result);

// A hub handler: the message and the id of the connection it came over.
using HubHandler = boost::function<HubResultE(Quarn::Msg const&, unsigned)>;
// One thread's handlers by message name; a second registration of a name
// replaces the first.
using HubHandlerTable = QHash<QString, HubHandler>;

// Hands one packet to the handler registered for its message's name. Data
// packets (and anything but a plain message packet) are traced and dropped.
HubResultE HubMsgHandler(HubHandlerTable const& table, boost::shared_ptr<Quarn::IpcPacket> const& packet);

#endif
