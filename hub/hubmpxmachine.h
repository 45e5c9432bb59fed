#ifndef HUB_HUBMPXMACHINE_H
#define HUB_HUBMPXMACHINE_H

#include "hub/hubmpxconnection.h"
#include "hub/hubmpxmachinenotify.h"
#include "hub/utf8key.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/xmllist.h"

#include <QList>

#include <mutex>
#include <vector>

// The registrations that the multiplexer thread keeps while their machine,
// or the first hop of their route, is not in the machine table.
using HubMpxPendingMachineNotices = HubMpxMachineNotices;
using HubMpxPendingRouteNotices = HubMpxRouteNotices;

// The hub's link to one other machine of the node network. It pings the
// machine while somebody watches its state, opens the link when packets wait
// for it (over an encrypted connection, inside which it proves the suite key
// and checks the other hub's proof first),
// adopts the link the other machine opens instead when the tie-break says so,
// keeps an idle link alive, carries the packets both ways and closes it on
// demand or on failure. Every change of link state goes to the multiplexer
// thread as a post, and from there to the registrants of the machine.
//
// The select thread drives the socket through check, completeAccept,
// shouldDefer and pingedBy; the multiplexer thread calls the rest. The
// machine lock guards the state, phase, deadline, flags, the address list
// and the registrations; the pending list has its own lock, so addMessage
// needs no machine lock. Lock order: the multiplexer context's lock before
// the machine lock, the machine lock before the wake-up lock.
class HubMpxMachine : public HubMpxConnection {
public:
    enum StateE : unsigned {
        eStateInvalid = 0,
        eStateUnavailable = 1,
        eStateConnecting = 2,
        eStateConnected = 3,
        eStateDisconnecting = 4
    };
    enum PhaseE : unsigned {
        ePhaseIdle = 1,
        ePhaseTcpConnect = 2,
        ePhasePingSend = 3,
        ePhasePingWait = 4,
        ePhaseConnectSend = 5,
        ePhaseConnectWait = 6,
        ePhaseDeferred = 7,
        ePhaseLinked = 8,
        ePhaseClosing = 9
    };

    static constexpr quint64 RETRY_MS = 10000;
    static constexpr quint64 DEFER_MS = 60000;
    static constexpr quint64 KEEP_ALIVE_MS = 120000;
    static constexpr quint64 CLEANUP_MS = 2000;
    static constexpr quint64 CLOSE_MS = 10000;

    HubMpxMachine(unsigned connectionId, Utf8Key const& key);
    ~HubMpxMachine() override;

    // Select thread.
    long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) override;
    bool closed() const override;
    bool completeAccept(Quarn::TCPSocketSelect& master, Quarn::Msg const& request,
                        boost::shared_ptr<Quarn::TCPSocketData> const& socket);
    bool shouldDefer(Quarn::MachineName const& other);
    void pingedBy(bool authorized, quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);

    // Any thread: queues a packet for the machine and wakes the select thread.
    virtual bool addMessage(PacketPointer const& packet);
    bool connectAllowed() const;

    // Multiplexer thread.
    void setDetails(Quarn::XmlList const& details);
    void machineDown(bool notifyPeer);
    void connectFailed();
    bool sendInstall(Quarn::Msg const& message);
    void zombie();
    bool isZombie() const;

    void addNotify(HubMpxMachineNotify const& registration);
    void addRouteNotify(HubMpxMachineNotify const& registration, Quarn::MsgRoute const& route);
    void removeNotify(HubMpxMachineNotify const& registration);
    void removeRouteNotify(HubMpxMachineNotify const& registration, Quarn::MsgRoute const& route);
    void discardNotifications(Quarn::MachineName const& origin);
    // The registrations waiting for this machine move in when it is added,
    // and back to the pending tables when it is removed.
    void adoptNotifications(HubMpxPendingMachineNotices& pendingMachines, HubMpxPendingRouteNotices& pendingRoutes);
    void returnNotifications(HubMpxPendingMachineNotices& pendingMachines, HubMpxPendingRouteNotices& pendingRoutes);
    void sendMachineState();
    void notifyUp();
    void forwardRouteState(Quarn::Msg const& message);

    Quarn::MachineName const& name() const { return moName; }
    unsigned connectionId() const { return muiConnectionId; }
    StateE state() const;
    PhaseE phase() const;
    bool peerAuthorized() const;

    static QString stateName(unsigned state);
    // When the next ping is due after one at `now`: 90 to 99 seconds later.
    static quint64 nextPingTime(quint64 now);
    // The addresses of a details list: every string item of that name,
    // blanks simplified, on port 30304 when it names none, without repeats
    // and without texts that are no address.
    static QList<Quarn::NetAddress> detailsAddresses(Quarn::XmlList const& details, QString const& item);

protected:
    // While the pending packets are being taken out, they are collected
    // instead of being sent.
    bool add(Quarn::TCPSocketSelect& master, PacketPointer const& packet) override;

private:
    // Machine lock held in all of these.
    void setState(StateE state);
    void checkUnavailable(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void checkConnecting(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void checkConnected(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void checkDisconnecting(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void startConnection(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void failConnect(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void connectFailure(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void startPing(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result, bool first);
    void pingFailure(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void schedulePing(quint64 now, Quarn::Msg const& notice);
    // Opens the addresses from the first (or the next) on until the opening
    // request is queued on one; false when none is left.
    bool openAndQueue(bool first, quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    unsigned queuedPhase(unsigned sending, unsigned waiting) const;
    // One pass over a socket that sends the opening request and waits for
    // its answer; a packet that arrived in time is handed back.
    enum ExchangeE { eExchangeFailed, eExchangeWaiting, eExchangeSent, eExchangePacket };
    ExchangeE exchange(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result, bool sending,
                       PacketPointer& packet);
    // Checks the other hub's proof in its auth reply and queues the real
    // first message with this hub's proof; false on any failure.
    bool answerChallenge(Quarn::Msg const& reply, Quarn::Msg const& request, Quarn::TCPSocketSelect& master);
    // The reply has the expected name and comes from this machine.
    bool fromThisMachine(Quarn::IpcPacket const& reply, QString const& expected) const;
    void downMachine(char const* reason, quint64 now, Quarn::TCPSocketSelect& master,
                     Quarn::TCPSocketSelect* result);
    void startDisconnect(bool notifyPeer, std::unique_lock<std::mutex>& lock);
    void forcePing(char const* why);
    void stopPingsIfIdle();
    std::vector<PacketPointer> takePending();
    void queueRegistration(Quarn::MsgRoute const& route);
    Quarn::Msg post(Quarn::MsgAddress const& source, Quarn::MsgAddress const& destination, QString const& name) const;
    void setDeadlineIn(quint64 now, quint64 ms);

    static void returnPackets(std::vector<PacketPointer> const& packets);

    Quarn::MachineName const moName;
    unsigned const muiConnectionId;
    Quarn::MsgAddress const moPeerMultiplexer;
    Quarn::Msg moConnectFailed;
    Quarn::Msg moNotifyUpNotice;
    Quarn::Msg moStateChangeNotice;

    mutable std::mutex moMachineLock;
    StateE meState;
    unsigned muiPhase;
    HubMpxNotices moNotices;
    QList<Quarn::NetAddress> mtAddresses;
    bool mbConnectAllowed;
    bool mbPeerAuthorized;
    bool mbDisconnectNotified;
    bool mbZombie;
    bool mbSendShut;
    // The challenge of the exchange on the current socket, and whether the
    // other hub has proved the suite key on it.
    QString msChallenge;
    bool mbAuthenticated;
    bool mbCollecting;
    std::vector<PacketPointer> mtCollected;
};

#endif
