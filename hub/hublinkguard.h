#ifndef HUB_HUBLINKGUARD_H
#define HUB_HUBLINKGUARD_H

#include "hub/utf8key.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/machinename.h"

#include <QString>
#include <QStringList>

// What a packet that arrives over the link to another machine may be, once
// both ends have proved they hold the suite key. It is believed to come from
// the machine at the other end, or from farther away through it, and from
// nothing else: its source must name the peer, or be a routed address whose
// way back leads through the peer; it may not name this machine or one of
// this hub's threads; and it may not be one of the posts for this hub's
// manager or this machine's node manager that only local senders send.
// Refusals are traced, and logged at most as often as the log limiter lets
// for the peer's network address. Stateless; safe from any thread.
class HubLinkGuard {
public:
    enum VerdictE {
        eAdmit = 0,
        // The source names this machine or one of its hub threads.
        eFromThisMachine = 1,
        // The source neither names the peer nor comes through it.
        eNotFromPeer = 2,
        // A post for the hub manager or the node manager that only a local
        // sender may send.
        eLocalOnly = 3
    };

    static VerdictE check(Quarn::IpcPacket const& packet, Quarn::MachineName const& peer);
    // As above, with the peer's name as UTF-8 bytes, as a link keeps it.
    static VerdictE check(Quarn::IpcPacket const& packet, Utf8Key const& peer);
    static char const* verdictText(VerdictE verdict);

    // Whether a message of that name, for the hub manager or for the node
    // manager, may come from another machine.
    static bool managerMayTakeFromLink(QString const& name);
    static bool nodeWardenMayTakeFromLink(QString const& name);

    // Traces the refused packet and writes a log record about it.
    static void refuse(Quarn::IpcPacket const& packet, VerdictE verdict, Quarn::MachineName const& peer,
                       QString const& peerAddress);

    // Writes a system-log record of the hub (level 4) whose text is `text`
    // with "%1s", "%2s", ... filled by `strings`, unless the log limiter holds
    // records about `peerAddress` back; false when it did. A record let
    // through after others were held back is followed by one that counts them.
    static bool logAboutPeer(QString const& peerAddress, QString const& text, QStringList const& strings);
};

#endif
