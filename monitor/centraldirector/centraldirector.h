#ifndef MONITOR_CENTRALDIRECTOR_CENTRALDIRECTOR_H
#define MONITOR_CENTRALDIRECTOR_CENTRALDIRECTOR_H

#include "monitor/centraldirector/nodestatus.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/restartschedule.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>

// The central director: the one place consoles ask for live statistics. It
// numbers and confirms each request, passes it to the local director it
// started on its own machine, and sends every record that comes back over
// the local director's channel to the console that asked. For "Iconic"
// requests it keeps each watched node's badges (node manager, log keeper and
// the node's own records) and sends complete badge records on every change.
//
// A local director that ends (or whose channel fails, or that cannot be
// started) is started again within the suite's restart rules
// (Quarn::RestartSchedule), and given every live request again; meanwhile
// the director goes on serving badges. One given up (it kept ending soon
// after its start) leaves the director without live records, logged at
// level 4; the director itself never ends with it.
//
// One thread: handlers run only inside the waits of run(), so no table is
// locked. A request lives until its console cancels it or ends; node
// statuses live as long as the process. Hub posts are taken only from the
// hub, "LCDatachannelRequest" only from the local director it started.
//
// Each node the node manager lists (but agentless ones) is watched through
// its node statistics' summary, asked for every WATCH_SECONDS: the summary
// gives the node's badges as a whole (what `adminnode -q` prints), and a
// node that sent summaries and stops for longer than UNREACHABLE_SECONDS is
// shown down; one still silent a watch period later is logged once, and
// logged again when they come back, so that a node silent no longer than a
// restart takes raises no alarm. A node whose hub is linked again counts as
// heard from then. A watch
// that runs late (this process held up) takes no node for unreachable. The watch
// timer asks a silent node again each period (the node statistics keep one
// registration per address).
//
// The log keeper's error counts come to those registered with the running
// log keeper, which forgets them when it ends: the director follows the
// log keeper's readiness through the hub and registers again (getting the
// current counts) each time a log keeper becomes ready. At most one ready
// registration, one exit registration or one retry timer stands at a time.
class CentralDirector {
public:
    struct MonitorRequestT {
        QString msId;
        Quarn::MsgAddress moUi;
        QString msNode;
        QString msRequest;
        // What the local director was given for it, given again to a new one.
        Quarn::XmlList moBody;
    };
    using RequestPointer = boost::shared_ptr<MonitorRequestT>;
    using StatusPointer = boost::shared_ptr<NodeStatus>;

    class ConditionDone : public Quarn::MsgCondition {
    public:
        explicit ConditionDone(CentralDirector const& director) : moDirector(director) {}
        bool done() override;

    private:
        CentralDirector const& moDirector;
    };

    using Sender = std::function<bool(Quarn::Msg const&)>;

    static QString const TITLE;
    static QString const LOCAL_DIRECTOR_PROGRAM;

    explicit CentralDirector(Sender sender = Sender());
    ~CentralDirector();

    void run();

    Quarn::MsgResult handleNodeInfo(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogStatus(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogReset(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& msg);
    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleStatCancel(Quarn::Msg const& msg);
    Quarn::MsgResult handleIconicOneOff(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessReady(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogKeeperRetry(Quarn::Msg const& msg);
    Quarn::MsgResult handleNodeSummary(Quarn::Msg const& msg);
    Quarn::MsgResult handleNodeWatch(Quarn::Msg const& msg);
    Quarn::MsgResult handleLocalDirectorRestart(Quarn::Msg const& msg);

    // Where the local director stands: being started, up (its channel
    // open), away until its start is due, or given up.
    enum LocalDirectorE { eLocalStarting = 0, eLocalUp = 1, eLocalAway = 2, eLocalGivenUp = 3 };
    LocalDirectorE localDirectorState() const { return meLocal; }

    static constexpr unsigned WATCH_SECONDS = 5;
    static constexpr unsigned UNREACHABLE_SECONDS = 3 * WATCH_SECONDS;
    using Clock = std::chrono::steady_clock;
    // For tests: the clock the watch reads, and how its timer is armed.
    void watchClock(std::function<Clock::time_point()> clock) { moNow = std::move(clock); }
    void armWatchWith(std::function<void()> arm) { moArmWatch = std::move(arm); }
    // For tests: where the watch's system-log lines go (else the log).
    using WatchLogger = std::function<void(unsigned level, QString const& text, QString const& node)>;
    void logWatchWith(WatchLogger logger) { moWatchLogger = std::move(logger); }
    void processStatUpdate(QString const& record);

    // For tests: the local director's address and state, as a start would
    // set them, and how a deferred start is armed (else by the process's
    // timer, with the delay in milliseconds).
    void localDirector(Quarn::MsgAddress const& address)
    {
        moLocalDirector = address;
        meLocal = eLocalUp;
    }
    void armLocalRestartWith(std::function<void(unsigned)> arm) { moArmLocalRestart = std::move(arm); }
    Quarn::RestartSchedule& localSchedule() { return moLocalSchedule; }
    // For tests: the log keeper's address, as a start would set it, and how
    // a retry is armed (else by the process's timer).
    void logKeeper(Quarn::MsgAddress const& address) { moLogKeeper = address; }
    void armRetryWith(std::function<void()> arm) { moArmRetry = std::move(arm); }
    bool exiting() const { return mbExit; }
    QHash<QString, RequestPointer> const& requests() const { return mqIdToMonitorHash; }
    QMultiHash<QString, RequestPointer> const& requestsByNode() const { return mqNodeToMonitorHash; }
    StatusPointer status(QString const& node) const { return mqNodeStatusHash.value(node); }

private:
    void addHandler(QString const& name, Quarn::MsgResult (CentralDirector::*handler)(Quarn::Msg const&));
    bool send(Quarn::Msg const& msg) const;
    void postToRouter(QString const& name, Quarn::MsgAddress const& address) const;
    void replyTo(Quarn::Msg const& msg, QString const& name, Quarn::XmlList const& body) const;
    // Starts the local director and opens its channel; false (and a new
    // start due) when it did not come up.
    bool startLocalDirector();
    bool connectLocalDirector();
    // The local director ended, its channel failed or its start failed: a
    // new one is due within the restart rules.
    void localDirectorEnded();
    // Starts the local director that is due and gives it the live requests.
    void startDueLocalDirector();
    void receiveStatFeeds();
    void waitForLogKeeper();
    bool registerWithLogKeeper() const;
    StatusPointer findOrCreate(QString const& node);
    void updateIconic(QString const& node, QString const& values);
    void sendIconUpdatesForNode(QString const& node, QString const& idText);
    void sendIconicFeed(QString const& node, unsigned id, MonitorRequestT const& request, NodeStatus const& status);
    // Starts watching a node the node manager lists.
    void watch(QString const& node);
    void askForSummaries(QString const& node) const;
    void armWatch();
    void watchLog(unsigned level, QString const& text, QString const& node) const;

    QHash<QString, RequestPointer> mqIdToMonitorHash;
    QMultiHash<QString, RequestPointer> mqNodeToMonitorHash;
    QHash<QString, StatusPointer> mqNodeStatusHash;
    Quarn::MsgAddress moLocalDirector;
    Quarn::Datachannel moLcChannel;
    LocalDirectorE meLocal = eLocalAway;
    Quarn::RestartSchedule moLocalSchedule;
    std::function<void(unsigned)> moArmLocalRestart;
    unsigned muiRequestCount = 0;
    QSet<Quarn::MsgAddress> mqUiAddressSet;
    bool mbExit = false;
    // The log keeper of this machine as the hub reports it, and whether a
    // retry of the ready registration is armed.
    Quarn::MsgAddress moLogKeeper;
    bool mbLogRetryArmed = false;
    std::function<void()> moArmRetry;
    Sender moSender;
    // The nodes watched and when each last sent its summary.
    QHash<QString, Clock::time_point> mqLastSummary;
    // The nodes that sent a summary since they were watched.
    QSet<QString> mqHeard;
    // The nodes logged as ones that cannot be reached, and not yet as back.
    QSet<QString> mqLoggedUnreachable;
    bool mbWatchArmed = false;
    // When the watch last ran.
    Clock::time_point moLastWatch;
    std::function<Clock::time_point()> moNow;
    std::function<void()> moArmWatch;
    WatchLogger moWatchLogger;
    QList<std::pair<QString, Quarn::MsgHandlerPointer>> mtHandlers;
};

#endif
