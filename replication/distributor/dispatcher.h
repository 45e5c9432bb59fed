#ifndef REPLICATION_DISTRIBUTOR_DISPATCHER_H
#define REPLICATION_DISTRIBUTOR_DISPATCHER_H

#include "replication/distributor/dispatcherinfo.h"

#include "replication/common/resyncrequiredbody.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/threadcomms.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>

// The worker thread that delivers the entries queued for one destination: a
// local mirror process it starts through the hub, the running repository, or
// the net collector of another node. It keeps one data channel to the
// destination, streams what its DispatcherInfo gives it, passes the
// destination's acknowledgements back, and after every loss of the link
// forces the disk cache (nothing unacknowledged is lost) and connects again.
//
// Everything but the constructor runs on the dispatcher's own thread: its
// handlers and both connect procedures run inside its message waits, so it
// holds no lock of its own; the DispatcherInfo guards itself. Only the
// current peer (the destination context, or the collector that answered for
// it) may acknowledge, and only for the policies routed to this dispatcher.
// A connect that fails is tried again after a pause that doubles with every
// failure (CONNECT_RETRY_FIRST_MS up to CONNECT_RETRY_LAST_MS) and starts
// afresh once a connect succeeds. A net collector that refuses a node says
// nothing, so its answer to a connect is awaited for a bounded time only
// (CONNECT_REPLY_SECONDS unless set before the thread starts): a node refused
// while the destination was still taking the rules that name it connects
// again by itself.
class Dispatcher : public Quarn::ChildManager {
public:
    // The state of the current link. Done once the link is lost or the
    // dispatcher stops; pause and bandwidth stop are flags that only stop
    // sending.
    class Connection : public Quarn::ChildManager::ConditionDone {
    public:
        Connection(Dispatcher& dispatcher, DispatcherInfoPtr const& info);
        bool done() override;
        void reset() override;
        // Marks the link lost (forcing the disk cache) unless stopping.
        void lose();
        bool canSend();

        bool mbStoppedByBandwidth = false;
        bool mbPaused = false;

    private:
        DispatcherInfoPtr mpoInfo;
        bool mbLost = false;
    };

    // Waits for one named message from the destination; the wait also ends
    // when the link is lost or the dispatcher stops.
    class ConnectionMsg : public Quarn::ChildManager::ConditionMsg {
    public:
        ConnectionMsg(Dispatcher& dispatcher, QString const& name);
        bool done() override;

    private:
        Dispatcher& moDispatcher;
    };

    enum KindE { eKindRemote = 1, eKindMirror = 3, eKindRepository = 4 };

    static constexpr unsigned CONNECT_RETRY_FIRST_MS = 500;
    static constexpr unsigned CONNECT_RETRY_LAST_MS = 16000;
    static constexpr int CONNECT_REPLY_SECONDS = 30;

    Dispatcher(QString const& name, DispatcherInfoPtr const& info);
    ~Dispatcher() override;

    // Starts the dispatcher's thread; the caller adds it as a child under
    // name().
    static boost::shared_ptr<boost::thread> start(boost::shared_ptr<Dispatcher> const& dispatcher);
    void setConnectReplySeconds(int seconds) { miConnectReplySeconds = seconds; }

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    QString const& name() const { return moComms.name(); }
    // The channel throttle in bytes per second for a scheduled bandwidth in
    // units of 10^index bits per second (0: no limit).
    static std::uint32_t bandwidthThrottle(int bandwidth, int index);
    DispatcherInfoPtr const& info() const { return mpoInfo; }

private:
    void threadMain();
    void body();
    void registerHandler(QString const& name, Quarn::MsgResult (Dispatcher::*handler)(Quarn::Msg const&));
    bool startCacheThreads();
    bool connect();
    bool connectRemote();
    bool connectLocal();
    // Waits `milliseconds` before the next connect, serving messages; ends
    // early once the dispatcher is stopping.
    void pauseBeforeConnect(unsigned milliseconds);
    void connected(Quarn::Msg const& reply);
    void dropPeer();
    // Sends the destination what was kept for it while it was not connected.
    void sendPendingResync();
    bool ackAllowed(Quarn::MsgAddress const& source) const;
    void systemLog(unsigned level, QString const& text, QString const& parameter = QString()) const;
    void postGotLogs() const;
    // Bandwidth schedule and compression (a remote dispatcher's channel).
    void startScheduler();
    void applyCompression();
    void applyChannelSettings();

    Quarn::MsgResult handleUndeliverableMessage(Quarn::Msg const& msg);
    Quarn::MsgResult handleUndeliverableData(Quarn::Msg const& msg);
    Quarn::MsgResult handleGotLogs(Quarn::Msg const& msg);
    Quarn::MsgResult handleDiskCacheError(Quarn::Msg const& msg);
    Quarn::MsgResult handleDiskCacheStarting(Quarn::Msg const& msg);
    Quarn::MsgResult handleDiskCacheStopping(Quarn::Msg const& msg);
    Quarn::MsgResult handleAckLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleNakLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleNewRules(Quarn::Msg const& msg);
    Quarn::MsgResult handleChangeBandwidth(Quarn::Msg const& msg);
    Quarn::MsgResult handleRetire(Quarn::Msg const& msg);
    Quarn::MsgResult handleListStores(Quarn::Msg const& msg);
    Quarn::MsgResult handleListStoresReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& msg);
    Quarn::MsgResult handlePauseReplication(Quarn::Msg const& msg);
    Quarn::MsgResult handleResumeReplication(Quarn::Msg const& msg);
    Quarn::MsgResult handleMachineState(Quarn::Msg const& msg);

    Quarn::ThreadComms moComms;
    DispatcherInfoPtr mpoInfo;
    Quarn::Datachannel moChannel;
    ChildPointer mpoScheduler;
    ChildPointer mpoPeer;
    // Where the destination's answer to the connect came from.
    Quarn::MsgAddress moAckSource;
    bool mbRetired;
    ResyncRequiredBody moPendingResync;
    // Bytes per second, 0 for no limit; kept across reconnects.
    std::uint32_t muiThrottle;
    int miConnectReplySeconds = CONNECT_REPLY_SECONDS;
    boost::shared_ptr<Connection> mpoConnection;
    Quarn::Msg moGotLogsMsg;
    // Wakes the controller once acknowledgements have let entries go; sent
    // once, so that a busy controller is not handed a queue of them.
    Quarn::Msg moAckedMsg;
    Quarn::Msg moRegisterMsg;
    Quarn::Msg moUnregisterMsg;
};

using DispatcherPtr = boost::shared_ptr<Dispatcher>;

#endif
