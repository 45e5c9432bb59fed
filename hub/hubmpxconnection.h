#ifndef HUB_HUBMPXCONNECTION_H
#define HUB_HUBMPXCONNECTION_H

#include "hub/hubconnection.h"
#include "hub/utf8key.h"

#include "baselibrary/netaddress.h"

#include <QList>
#include <QString>

#include <limits>

// A TCP link from this hub to another machine's hub: the name of the machine
// at the other end, the addresses at which it may be reached, tried in order,
// and one deadline that bounds the connect and each exchange. The links to
// known machines, accepted links and the one-shot delivery links build on it.
// A secure link (machine links and their pings) opens its connections
// encrypted, keyed by the link key derived from the suite key, and counts as
// connected once the handshake is done as well; the handshake is bounded by
// the deadline of the exchange that follows the TCP connect. Everything here
// runs on the multiplexer-select thread, which alone touches the socket;
// miPosition is an index into mtConnectList, its size when no address is
// left.
class HubMpxConnection : public HubConnection {
public:
    static quint64 const CONNECTED_MS = 10000;
    static quint64 const CONNECTING_MS = 60000;
    static quint64 const SLACK_MS = 500;
    static quint64 const NEVER = std::numeric_limits<quint64>::max();
    // Hub-to-hub links listen and connect on this port unless told another.
    static unsigned const DEFAULT_PORT = 30304;

    HubMpxConnection();
    explicit HubMpxConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket);

    // Links between hubs are encrypted. Only the benchmark's own hub program
    // turns this off, to measure what encryption costs; no setting does.
    static void setEncrypted(bool encrypted);
    static bool encrypted();

    void setSecure(bool secure) { mbSecure = secure; }
    bool secure() const { return mbSecure; }

    void setMachine(QString const& name) { moMachine = Utf8Key(name); }
    Utf8Key const& getMachine() const { return moMachine; }

    void setConnectList(QList<Quarn::NetAddress> const& addresses);
    QList<Quarn::NetAddress> const& connectList() const { return mtConnectList; }
    // The index of the address being tried or last used; the list's size
    // when none is left.
    int position() const { return miPosition; }
    bool addressAvailable() const { return miPosition < mtConnectList.size(); }

    bool attemptConnect(Quarn::NetAddress const& address, quint64 now, Quarn::TCPSocketSelect& master);
    bool firstAddress(quint64 now, Quarn::TCPSocketSelect& master);
    bool nextAddress(quint64 now, Quarn::TCPSocketSelect& master);
    // On a pass while the socket is still connecting (or, for a secure link,
    // in its handshake): true once connected; false with failed set when the
    // attempt is lost.
    bool checkConnect(bool& failed, quint64 now, Quarn::TCPSocketSelect& master);
    void promoteAddress();

    quint64 deadline() const { return muiDeadline; }
    void setDeadline(quint64 deadline) { muiDeadline = deadline; }
    // Milliseconds to the deadline; 0 from SLACK_MS before it on.
    quint64 timeLeft(quint64 now) const;
    // timeLeft as the wait a check returns: -1 when it does not fit.
    long long waitLeft(quint64 now) const;

    // The settings of a socket that has become the link: the configured
    // buffer sizes, and data the other hub did not acknowledge is sent again
    // after no longer than RETRANSMIT_CEILING_MS, so that once a cut network
    // heals the link moves its data within seconds, not after TCP's pause,
    // which grows to two minutes. A link cut for longer than about 72 s is
    // then given up by TCP and made again, as after any loss.
    void setLinkSocketOptions();
    static unsigned const RETRANSMIT_CEILING_MS = 6000;

    // The address of a text "host" or "host port"; a missing port becomes
    // DEFAULT_PORT. Invalid for anything else.
    static Quarn::NetAddress addressOf(QString const& text);

private:
    bool tryFrom(int index, quint64 now, Quarn::TCPSocketSelect& master);
    // One step of the handshake of a connected secure socket: true once done.
    bool handshake(bool& failed, quint64 now, Quarn::TCPSocketSelect& master);

    bool mbSecure;
    quint64 muiDeadline;
    Utf8Key moMachine;
    QList<Quarn::NetAddress> mtConnectList;
    int miPosition;
};

#endif
