#ifndef MONITOR_LOCALDIRECTOR_LOCALDIRECTOR_H
#define MONITOR_LOCALDIRECTOR_LOCALDIRECTOR_H

#include "baselibrary/datachannel.h"
#include "baselibrary/datachannelgroup.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <functional>

// The local director: started by the central director on its own machine, it
// follows every node that a statistics request names, asks that node's
// "NodeMetrics" to connect, passes it the node's requests, and copies every
// record arriving on any node channel, unchanged, into its one channel to the
// central director.
//
// One thread: handlers run only inside the waits of run(), so no table is
// locked. A connection is never removed; its requests stay until cancelled,
// so a node that comes back is served again. "LCDatachannelReply" is taken
// only from the parent, node replies only from the node they concern.
class LocalDirector {
public:
    enum ConnectionStateE { eNodeDown = 0, eNodeUp = 1, eNodeMetricsUp = 2, eConnected = 3 };

    struct MonitorRequestT {
        QString msId;
        Quarn::MachineName moNode;
        QString msRequest;
        Quarn::XmlList mtNodeIdList;
    };
    using RequestPointer = boost::shared_ptr<MonitorRequestT>;

    struct ConnectionT {
        Quarn::MsgAddress moAddress;
        Quarn::Datachannel moChannel;
        Quarn::DatachannelRequest moRequest;
        QList<RequestPointer> mtRequests;
        ConnectionStateE meState = eNodeDown;
        // Whether the node's hub link was last reported up: a node metrics
        // that exits while it stays up is waited for again.
        bool mbLinkUp = false;
    };
    using ConnectionPointer = boost::shared_ptr<ConnectionT>;

    class ConditionDone : public Quarn::MsgCondition {
    public:
        explicit ConditionDone(LocalDirector const& director) : moDirector(director) {}
        bool done() override;

    private:
        LocalDirector const& moDirector;
    };

    // Met once a node channel waits in the group, or the director must end.
    class ConditionChannels : public Quarn::MsgCondition {
    public:
        explicit ConditionChannels(LocalDirector const& director) : moDirector(director) {}
        bool done() override;

    private:
        LocalDirector const& moDirector;
    };

    // Sends a message; Quarn::Msg::send unless a test says otherwise.
    using Sender = std::function<bool(Quarn::Msg const&)>;

    explicit LocalDirector(Quarn::MsgAddress const& parent, Sender sender = Sender());
    ~LocalDirector();

    void run();

    // Copies one node record into a send buffer of the central director's
    // channel; false (nothing copied) when it does not fit.
    static bool copyRecord(Quarn::Extent const& record, void* buffer, unsigned bufferSize);

    static char const* stateName(ConnectionStateE state);

    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessReady(Quarn::Msg const& msg);
    Quarn::MsgResult handleMachineState(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatCancel(Quarn::Msg const& msg);
    Quarn::MsgResult handleConnectRequest(Quarn::Msg const& msg);
    // The retry timer's tick: asks again for every node whose link is up and
    // whose node metrics was not there.
    Quarn::MsgResult handleRetry(Quarn::Msg const& msg);

    // For tests: what arms the retry timer.
    void retryArmer(std::function<void()> armer) { moArmRetry = std::move(armer); }

    bool exiting() const { return mbExit; }
    ConnectionPointer connection(Quarn::MachineName const& node) const { return mqNodeToConnectionHash.value(node); }
    QHash<QString, RequestPointer> const& requests() const { return mqIdToRequestHash; }

private:
    void addHandler(char const* name, Quarn::MsgResult (LocalDirector::*handler)(Quarn::Msg const&));
    bool send(Quarn::Msg const& msg) const;
    void postToRouter(QString const& name, Quarn::MsgAddress const& address) const;
    void waitForNodeMetrics(Quarn::MachineName const& node);
    void armRetry();
    void forward();
    static Quarn::MsgAddress nodeMetrics(Quarn::MachineName const& node);

    Quarn::MsgAddress moParent;
    QHash<QString, RequestPointer> mqIdToRequestHash;
    QHash<Quarn::MachineName, ConnectionPointer> mqNodeToConnectionHash;
    QHash<Quarn::DatachannelRequest, ConnectionPointer> mqRequestToConnectionHash;
    Quarn::Datachannel moCcChannel;
    Quarn::DatachannelGroup moGroup;
    boost::shared_ptr<ConditionDone> mpoDone;
    bool mbExit = false;
    bool mbRetryArmed = false;
    std::function<void()> moArmRetry;
    Sender moSender;
    QList<std::pair<QString, Quarn::MsgHandlerPointer>> mtHandlers;
};

#endif
