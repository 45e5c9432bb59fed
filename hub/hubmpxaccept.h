#ifndef HUB_HUBMPXACCEPT_H
#define HUB_HUBMPXACCEPT_H

#include "hub/hubmpxconnection.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <QString>

// A connection another hub opened to this hub's multiplexer listener, held
// until its first messages say what it is for. Its first byte tells the two
// kinds apart: a TLS handshake opens an encrypted connection, which may carry
// a link request or a ping, each after both ends proved inside it that they
// hold the suite key; anything else is a plain connection, which may carry
// one install or probe post for the local node manager (it proves itself)
// and nothing else. A peer whose handshake fails (another key, or no TLS),
// one that asks for a link in the clear, and one whose proof does not match
// is traced, logged (a few records a minute per address at most) and dropped
// without a reply, and nothing it sent is delivered. The peer's claimed
// machine name is believed only once its proof matched. Of a packet nothing
// but the name and the destination is read before it is known to be what
// the exchange takes, and no packet here may inflate past the link's default
// packet size. The whole exchange, handshake included, ends within the limit
// given at construction. Runs on the multiplexer-select thread only.
class HubMpxAccept : public HubMpxConnection {
public:
    static quint64 const ACCEPT_MS = 10000;

    HubMpxAccept(quint64 acceptTime, boost::shared_ptr<Quarn::TCPSocketData> const& socket,
                 quint64 limitMs = ACCEPT_MS);

    long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) override;

    // True for a packet to ("NodeMgrUnnamedMaster", multiplexer) from a
    // multiplexer-select address: a ping to whoever is master.
    static bool isUnnamedMasterPing(Quarn::IpcPacket const& packet);

private:
    enum PhaseE {
        // Nothing received yet: the first byte tells what the connection is.
        ePhaseOpening = 0,
        // The encrypted connection's handshake goes on.
        ePhaseHandshake = 1,
        // No message received yet.
        ePhaseFirst = 2,
        // Our challenge and proof are sent; the opener's proof comes with
        // its request.
        ePhaseProof = 3,
        // Our answer is queued; nothing more is taken.
        ePhaseReplied = 4
    };

    // What a received message leads to in this pass.
    enum OutcomeE { eOutcomeWait = 0, eOutcomeClose = 1, eOutcomeAtOnce = 2 };

    // Reads nothing, but looks at the first byte: a TLS handshake starts
    // the encrypted connection's own, anything else is a plain connection.
    OutcomeE opening(Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    OutcomeE handshake(Quarn::TCPSocketSelect& master);
    // Whether a message of that name is what the exchange takes now (traced
    // when not).
    bool expected(QString const& name);
    OutcomeE first(Quarn::Msg const& message, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    OutcomeE proved(Quarn::Msg const& message, quint64 now, Quarn::TCPSocketSelect& master,
                    Quarn::TCPSocketSelect* result);
    OutcomeE connectRequest(Quarn::Msg const& message, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    OutcomeE pingRequest(Quarn::Msg const& message, quint64 now, Quarn::TCPSocketSelect& master,
                         Quarn::TCPSocketSelect* result);
    void deliverToNodeManager(Quarn::Msg const& message);
    // Whether the opener is in the table and may connect.
    bool authorized(Quarn::MachineName const& machine) const;
    // Queues a reply; false when the link had to close.
    bool reply(Quarn::MsgAddress const& source, Quarn::MsgAddress const& destination, QString const& name,
               Quarn::XmlList const& body, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void refuse(QString const& claimed, char const* why);
    // Traces and logs (within the limit) a peer that is dropped before it
    // could claim a name.
    void refusePeer(char const* trace, QString const& text, QString const& detail = QString());
    QString peerAddress() const;

    PhaseE mePhase;
    // A plain connection: only an install or probe post may come.
    bool mbPlain;
    // The queued reply is the last thing said: the sending direction shuts
    // once it is written.
    bool mbFinalReply;
    QString msOpenerChallenge;
    QString msAcceptorChallenge;
    QString msOpener;
    QByteArray mqKey;
};

#endif
