#ifndef MONITOR_NODEMETRICS_NODEMETRICS_H
#define MONITOR_NODEMETRICS_NODEMETRICS_H

#include "monitor/nodemetrics/feedqueue.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>

// The node statistics service: the node's one point of contact for
// monitoring. It answers "Iconic" requests from its badge table (one entry
// per node identifier a console asked about, set by the distributor's and the
// restore receiver's state posts), passes the other kinds to the node's
// distributor and relays its feeds, and sends a periodic summary to every
// process registered for it. Everything leaves for the local director that
// connected last through the feed queue and the comms thread. The summary
// also says how many of the node's start-of-day services its hub has given
// up, as the hub last said when asked at a heartbeat.
//
// All members belong to the service thread (handlers and checkState run
// there one message at a time); the feed queue alone is shared, and guards
// itself. State posts are believed only from contexts of this machine, the
// timer's "Heatbeat" only from this process, "InternalCommsUp" only from the
// comms thread.
class NodeMetrics : public Quarn::ChildManager {
public:
    struct MonitorRequestT {
        QString msId;
        QString msRequest;
    };
    using MonitorRequestPointer = boost::shared_ptr<MonitorRequestT>;

    struct BadgeT {
        bool mbResyncReq = false;
        std::int32_t miResync = 0;
        bool mbAsync = false;
        bool mbStopped = false;
        bool mbPaused = false;
        bool mbRestore = false;
    };

    // A process registered for the summary, watched for its exit.
    class Update : public Quarn::ChildManager::Child {
    public:
        explicit Update(Quarn::MsgAddress const& address);
        ~Update() override;
    };
    using UpdatePointer = boost::shared_ptr<Update>;

    // What the service does outside itself; tests replace them.
    struct Hooks {
        std::function<bool(Quarn::Msg const&)> send;
        std::function<void(unsigned milliseconds)> setTimer;
        std::function<void()> cancelTimer;
    };

    static QString const TITLE;
    static QString const HEATBEAT;
    static QString const INTERNAL_COMMS_UP;
    static QString const NODE_METRICS_UPDATES;

    // The machine is the full name the records carry.
    explicit NodeMetrics(QString const& machine);
    NodeMetrics(QString const& machine, Hooks hooks);
    ~NodeMetrics() override;

    // The service's life: comms thread, ready, message loop.
    void run();

    // The iconic record of one node for one request.
    static QString iconicRecord(QString const& requestId, QString const& machine, BadgeT const& badge,
                                unsigned node);

    BadgeT aggregateBadges() const;
    Quarn::XmlList updatesBody() const;
    std::shared_ptr<FeedQueue> const& queue() const { return mpoQueue; }
    QHash<unsigned, BadgeT> const& badges() const { return mtBadgeHash; }
    QHash<QString, MonitorRequestPointer> const& requests() const { return mtRequestHash; }
    unsigned frequency() const { return muiFrequency; }
    std::uint64_t networkIn() const { return mullNetworkIn; }
    std::uint64_t networkOut() const { return mullNetworkOut; }
    std::uint64_t cacheLocal() const { return mullCacheLocal; }
    std::uint64_t cacheRemote() const { return mullCacheRemote; }
    QList<UpdatePointer> const& updates() const { return mtUpdateList; }

    Quarn::MsgResult handleConnectRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatCancel(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncronizing(Quarn::Msg const& msg);
    Quarn::MsgResult handleSyncGoneAsync(Quarn::Msg const& msg);
    Quarn::MsgResult handleReplicationStopped(Quarn::Msg const& msg);
    Quarn::MsgResult handleReplicationPaused(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreInProgress(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatFeed(Quarn::Msg const& msg);
    Quarn::MsgResult handleRegisterUpdates(Quarn::Msg const& msg);
    Quarn::MsgResult handleCancelUpdates(Quarn::Msg const& msg);
    Quarn::MsgResult handleHeatbeat(Quarn::Msg const& msg);
    Quarn::MsgResult handleInternalCommsUp(Quarn::Msg const& msg);
    // The hub's account of its start-of-day services: how many it has given
    // up, for the next summaries.
    Quarn::MsgResult handleServiceList(Quarn::Msg const& msg);
    unsigned servicesGivenUp() const { return muiServicesGivenUp; }

    // The local director's and the registrants' exits.
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

private:
    using Field = bool BadgeT::*;

    void registerHandlers();
    bool startComms();
    void feed(QString const& text);
    void sendIconicUpdate(unsigned node);
    BadgeT& badge(unsigned node);
    void setFlag(Quarn::Msg const& msg, char const* handler, QString const& valueItem, Field field, bool withNode);
    bool recordStatFeedValue(QString const& text);
    void registerInternalStatFeeds();
    void cancelInternalStatFeeds();
    void sendToDistributor(QString const& name, Quarn::XmlList const& body);
    void sendToComms(QString const& name, Quarn::XmlList const& body);
    void armTimer();
    void localDirectorGone();
    bool stateSender(Quarn::Msg const& msg) const;

    QHash<QString, MonitorRequestPointer> mtRequestHash;
    QHash<unsigned, BadgeT> mtBadgeHash;
    // Nodes in the order their entries were made, so updates for "every node"
    // go out in a stable order.
    QList<unsigned> mtBadgeOrder;
    std::shared_ptr<FeedQueue> mpoQueue;
    ChildPointer moComms;
    ChildPointer moLcPeer;
    ChildPointer moDistributor;
    QList<UpdatePointer> mtUpdateList;
    unsigned muiServicesGivenUp = 0;
    std::uint64_t mullNetworkIn = 0;
    std::uint64_t mullNetworkOut = 0;
    std::uint64_t mullCacheLocal = 0;
    std::uint64_t mullCacheRemote = 0;
    unsigned muiFrequency = 1;
    std::int32_t miResyncState = 0;
    // The flags the last state posts for the whole node set: an entry made
    // after them starts from them, as it does from the resynchronisation
    // state.
    BadgeT moNodeWide;
    QString const msMachine;
    Hooks moHooks;
};

#endif
