/*
 * Keeps replication and restore flags for each node in a badge table and serves two kinds of
 * client. Monitor requests arrive in handleStatRequest: iconic ones are answered from the badges,
 * the other supported kinds go on to the distributor, and stat feed texts come in through
 * handleStatFeed and leave by the feed queue. Registered processes get a periodic summary instead,
 * made of the joined badges and four counters fed by internal distributor requests. run installs
 * the handlers, starts the comms thread and waits; checkState clears up after clients that exit.
 */
#include "monitor/nodemetrics/nodemetrics.h"

#include "monitor/common/sendercheck.h"
#include "monitor/common/statreply.h"
#include "monitor/nodemetrics/nodemetricscomms.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#define METRICS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const DISTRIBUTOR = QStringLiteral("Distributor");
QString const CONNECT_TO_LC = QStringLiteral("ConnectToLC");
QString const DISCONNECT_FROM_LC = QStringLiteral("DisconnectFromLC");
QString const PROCESS_QUEUE = QStringLiteral("ProcessQueue");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const ADDRESS = QStringLiteral("Address");
QString const NODE_ID = QStringLiteral("NodeID");
QString const FREQUENCY = QStringLiteral("Frequency");
QString const STATISTICS = QStringLiteral("Statistics");

// The internal requests kept open at the distributor while anybody is
// registered for the summary: id and kind.
struct InternalRequest {
    char const* id;
    char const* kind;
};
// recordStatFeedValue compares against these ids literally and picks the cache or network parser
// by them, so an id or kind changed here must be changed there too.
InternalRequest const INTERNAL_REQUESTS[] = {{"IR_1", StatReply::KIND_CACHE_LOCAL},
                                             {"IR_2", StatReply::KIND_CACHE_REMOTE},
                                             {"IR_3", StatReply::KIND_NET_IN},
                                             {"IR_4", StatReply::KIND_NET_OUT}};

// Wraps a member function as a message handler. The lambda holds the bare self pointer, so the
// object must outlive the handler.
template <typename T>
Quarn::MsgHandlerPointer memberHandler(T* self, Quarn::MsgResult (T::*member)(Quarn::Msg const&))
{
    return boost::make_shared<Quarn::MsgHandlerFunction>(
        [self, member](Quarn::Msg const& msg) { return (self->*member)(msg); });
}

QString item(char const* name)
{
    return QLatin1String(name);
}

// Text that is not a whole unsigned 64-bit number, be it empty or too large, gives 0 rather than
// an error: "1200" gives 1200, "12x" gives 0.
std::uint64_t numberOf(QString const& text)
{
    bool ok = false;
    qulonglong const value = text.toULongLong(&ok);
    return ok ? value : 0;
}

NodeMetrics::Hooks defaultHooks()
{
    NodeMetrics::Hooks hooks;
    hooks.send = [](Quarn::Msg const& msg) { return msg.send(); };
    hooks.setTimer = [](unsigned milliseconds) {
        Quarn::Timer::set(NodeMetrics::HEATBEAT, milliseconds, QString());
    };
    hooks.cancelTimer = [] { Quarn::Timer::cancel(NodeMetrics::HEATBEAT); };
    return hooks;
}

void stateLog(LogProcessStateE state)
{
    if (Quarn::Log* const log = Quarn::Context::logging())
        log->initialiseStateLogging(STATISTICS, NodeMetrics::TITLE, state).sendMessage();
}

}

QString const NodeMetrics::TITLE = QStringLiteral("Node Statistics");
QString const NodeMetrics::HEATBEAT = QStringLiteral("Heatbeat");
QString const NodeMetrics::INTERNAL_COMMS_UP = QStringLiteral("InternalCommsUp");
QString const NodeMetrics::NODE_METRICS_UPDATES = QStringLiteral("NodeMetricsUpdates");

NodeMetrics::Update::Update(Quarn::MsgAddress const& address)
    : Child(QStringLiteral("Update"), address, eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit)
{
}

NodeMetrics::Update::~Update() = default;

NodeMetrics::NodeMetrics(QString const& machine) : NodeMetrics(machine, defaultHooks()) {}

// The queue is shared because startComms hands it to the comms thread's body too, and either side
// may let go of it last.
NodeMetrics::NodeMetrics(QString const& machine, Hooks hooks)
    : mpoQueue(std::make_shared<FeedQueue>()), msMachine(machine), moHooks(std::move(hooks))
{
}

NodeMetrics::~NodeMetrics() = default;

// Handlers go in before the peer and the comms thread, so that messages these bring find one.
// contextReady waits until the comms thread is up; if startComms fails, the program does not
// report ready and goes straight to the shutdown log and release.
void NodeMetrics::run()
{
    initialize(CMStarting, eHonorHubShutdown);
    stateLog(eLogProcessStarting);
    registerHandlers();
    moDistributor = boost::make_shared<Child>(DISTRIBUTOR, Quarn::MsgAddress(DISTRIBUTOR, DISTRIBUTOR),
                                              Child::eDoNotWaitForExit, Child::eDoNotFreeze,
                                              Child::eDoNotShutdownOnExit);
    addPeer(moDistributor, false);
    if (startComms()) {
        METRICS_TRACE(TraceNormal, << "Comms thread up, ready to start");
        contextReady();
        stateLog(eLogProcessStarted);
        ConditionDone done(*this);
        Quarn::Msg::wait(done, -1);
    }
    stateLog(eLogProcessShutdown);
    release();
}

bool NodeMetrics::startComms()
{
    Quarn::ThreadComms const comms(NodeMetricsComms::THREAD_NAME);
    auto const body = boost::make_shared<NodeMetricsComms>(comms, mpoQueue);
    moComms = boost::make_shared<Child>(boost::shared_ptr<boost::thread>(), NodeMetricsComms::THREAD_NAME,
                                        Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
    // The lambda holds its own shared pointer to body, so the comms object lives as long as the
    // thread's function, though startComms returns long before.
    moComms->thread(boost::make_shared<boost::thread>([body] { body->run(); }));
    return addChild(moComms) && waitForReady(moComms);
}

void NodeMetrics::registerHandlers()
{
    struct Entry {
        char const* name;
        Quarn::MsgResult (NodeMetrics::*handler)(Quarn::Msg const&);
    };
    static Entry const ENTRIES[] = {
        {StatReply::LC_CONNECT_REQUEST, &NodeMetrics::handleConnectRequest},
        {StatReply::MONITOR_STAT_REQUEST, &NodeMetrics::handleStatRequest},
        {StatReply::MONITOR_STAT_CANCEL_REQUEST, &NodeMetrics::handleStatCancel},
        {"ResyncRequired", &NodeMetrics::handleResyncRequired},
        {"Resyncronizing", &NodeMetrics::handleResyncronizing},
        {"SyncGoneAsync", &NodeMetrics::handleSyncGoneAsync},
        {"ReplicationStopped", &NodeMetrics::handleReplicationStopped},
        {"ReplicationPaused", &NodeMetrics::handleReplicationPaused},
        {"RestoreInProgress", &NodeMetrics::handleRestoreInProgress},
        {StatReply::STAT_FEED, &NodeMetrics::handleStatFeed},
        {"RegisterUpdates", &NodeMetrics::handleRegisterUpdates},
        {"CancelUpdates", &NodeMetrics::handleCancelUpdates},
        {"Heatbeat", &NodeMetrics::handleHeatbeat},
        {"InternalCommsUp", &NodeMetrics::handleInternalCommsUp},
        {"HubMgrPersistentProcessListReply", &NodeMetrics::handleServiceList},
    };
    for (Entry const& entry : ENTRIES)
        addMsgHandler(QLatin1String(entry.name), memberHandler(this, entry.handler));
}

// The last argument of appendReplyValue is true for the closing value alone, so a new field has to
// go in before Id.
QString NodeMetrics::iconicRecord(QString const& requestId, QString const& machine, BadgeT const& badge,
                                  unsigned node)
{
    QString record = startReply(requestId, machine);
    appendReplyValue(record, QStringLiteral("Resync"), QString::number(badge.miResync), false);
    appendReplyValue(record, QStringLiteral("ResyncReq"), boolText(badge.mbResyncReq), false);
    appendReplyValue(record, QStringLiteral("Async"), boolText(badge.mbAsync), false);
    appendReplyValue(record, QStringLiteral("Stopped"), boolText(badge.mbStopped), false);
    appendReplyValue(record, QStringLiteral("Paused"), boolText(badge.mbPaused), false);
    appendReplyValue(record, QStringLiteral("Restore"), boolText(badge.mbRestore), false);
    appendReplyValue(record, QStringLiteral("Id"), QString::number(node), true);
    return record;
}

// ------------------------------------------------------------------ feed

void NodeMetrics::feed(QString const& text)
{
    // append returns the new length, so 1 marks the step from empty to waiting. Three texts added
    // before the comms thread takes any return 1, 2 and 3 and send one ProcessQueue, so the taker
    // has to go on until take returns false.
    if (mpoQueue->append(text) == 1)
        sendToComms(PROCESS_QUEUE, Quarn::XmlList());
}

void NodeMetrics::sendToComms(QString const& name, Quarn::XmlList const& body)
{
    if (moComms)
        moComms->send(name, body, QString());
}

void NodeMetrics::sendToDistributor(QString const& name, Quarn::XmlList const& body)
{
    Quarn::Msg message(Quarn::MsgAddress(DISTRIBUTOR, DISTRIBUTOR), name, body);
    if (!moHooks.send(message))
        METRICS_TRACE(TraceNormal, << "Failed to send" << name << "to the distributor");
}

Quarn::MsgResult NodeMetrics::handleConnectRequest(Quarn::Msg const& msg)
{
    METRICS_TRACE(TraceNormal, << "IN:handleConnectRequest" << msg.source());
    Quarn::XmlList body;
    body.set(ADDRESS, msg.source().toXml(), Quarn::XmlList::eSetModify);
    sendToComms(CONNECT_TO_LC, body);
    moLcPeer = boost::make_shared<Child>(QStringLiteral("Node Statistics Local Director"), msg.source(),
                                         Child::eDoNotWaitForExit, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
    addPeer(moLcPeer, false);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleStatRequest(Quarn::Msg const& msg)
{
    QString const node = msg.get(item(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    QString const kind = msg.get(item(StatReply::REQUEST_STRING_ITEM), QString());
    QString const id = msg.get(item(StatReply::REQUEST_ID_ITEM), QString());
    METRICS_TRACE(TraceNormal, << "IN:handleStatRequest" << node << kind << id);
    // Stored before the kind is looked at, so an unsupported kind is kept as well and can be
    // cancelled by its id. A second request under the same id replaces the first.
    mtRequestHash.insert(id, boost::make_shared<MonitorRequestT>(MonitorRequestT{id, kind}));
    if (kind == QLatin1String(StatReply::KIND_ICONIC)) {
        Quarn::XmlList const nodes = msg.get(item(StatReply::REQUEST_NODE_ID_LIST), Quarn::XmlList());
        METRICS_TRACE(TraceNormal, << "Node ids are:" << nodes);
        QList<unsigned> ids;
        for (Quarn::XmlListIterator it = nodes.first(); !it.isNull(); it.next())
            ids.append(it.getUint32());
        // sendIconicUpdate queues a record for each iconic request, not just the new one: with two
        // of them open, a request for nodes 1 and 2 queues four records.
        for (unsigned const nodeId : ids) {
            if (!mtBadgeHash.contains(nodeId))
                METRICS_TRACE(TraceNormal, << "Create a badge hash entry for node" << nodeId);
            badge(nodeId);
            sendIconicUpdate(nodeId);
        }
    } else if (kind == QLatin1String(StatReply::KIND_CACHE_LOCAL) ||
               kind == QLatin1String(StatReply::KIND_CACHE_REMOTE) || kind == QLatin1String(StatReply::KIND_NET_IN) ||
               kind == QLatin1String(StatReply::KIND_NET_OUT) ||
               kind == QLatin1String(StatReply::KIND_RESYNC_PROGRESS)) {
        sendToDistributor(msg.name(), msg.body());
    } else {
        METRICS_TRACE(TraceAlways, << "Unsupported monitor request" << kind);
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleStatCancel(Quarn::Msg const& msg)
{
    QString const id = msg.get(item(StatReply::REQUEST_ID_ITEM), QString());
    METRICS_TRACE(TraceNormal, << "IN:handleStatCancel" << id);
    if (mtRequestHash.remove(id) > 0)
        sendToDistributor(msg.name(), msg.body());
    else
        METRICS_TRACE(TraceAlways, << "Failed to find id to cancel" << id);
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------ badge table

NodeMetrics::BadgeT& NodeMetrics::badge(unsigned node)
{
    auto found = mtBadgeHash.find(node);
    if (found == mtBadgeHash.end()) {
        // A node seen for the first time starts from the node-wide flags and the last resync
        // value, so state reported before anybody asked about the node is not lost: after a
        // node-wide pause, a badge made now starts paused.
        BadgeT entry = moNodeWide;
        entry.miResync = miResyncState;
        found = mtBadgeHash.insert(node, entry);
        // Hash and order list grow together here; the loops over mtBadgeOrder count on finding
        // each of its nodes in the hash.
        mtBadgeOrder.append(node);
    }
    // The reference points into the hash, and adding another node may make it stale, so it must
    // not be kept across a call that can create a badge.
    return found.value();
}

// Queues one record for each iconic request, with the same badge under that request's own id;
// without such a request nothing is queued.
void NodeMetrics::sendIconicUpdate(unsigned node)
{
    METRICS_TRACE(TraceVerbose, << "IN::sendIconicUpdate" << node);
    BadgeT const entry = badge(node);
    for (auto it = mtRequestHash.cbegin(); it != mtRequestHash.cend(); ++it) {
        if (it.value()->msRequest == QLatin1String(StatReply::KIND_ICONIC))
            feed(iconicRecord(it.value()->msId, msMachine, entry, node));
    }
}

bool NodeMetrics::stateSender(Quarn::Msg const& msg) const
{
    return SenderCheck::fromThisMachine(msg, msMachine);
}

// Shared body of the five flag handlers: field points at the BadgeT member to change, valueItem
// names the item holding its value. A missing value counts as false and a missing node as 0, which
// stands for the whole table.
void NodeMetrics::setFlag(Quarn::Msg const& msg, char const* handler, QString const& valueItem, Field field,
                          bool withNode)
{
    if (!stateSender(msg))
        return;
    bool const value = msg.get(valueItem, false);
    unsigned const node = withNode ? msg.get(NODE_ID, 0u) : 0u;
    METRICS_TRACE(TraceNormal, << "IN:" << handler << value << node);
    if (node != 0) {
        BadgeT& entry = badge(node);
        if (entry.*field != value) {
            entry.*field = value;
            sendIconicUpdate(node);
        }
        return;
    }
    // Kept for badges made later, then applied to those that exist; records go out just for badges
    // that change. If nodes 1 and 2 have badges and 1 is already paused, a node-wide pause queues
    // records for node 2 alone.
    moNodeWide.*field = value;
    for (unsigned const each : QList<unsigned>(mtBadgeOrder)) {
        BadgeT& entry = mtBadgeHash[each];
        if (entry.*field != value) {
            entry.*field = value;
            sendIconicUpdate(each);
        }
    }
}

Quarn::MsgResult NodeMetrics::handleResyncRequired(Quarn::Msg const& msg)
{
    setFlag(msg, "handleResyncRequired", QStringLiteral("ResyncRequiredValue"), &BadgeT::mbResyncReq, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleResyncronizing(Quarn::Msg const& msg)
{
    if (!stateSender(msg))
        return Quarn::eMsgResultHandled;
    std::int32_t const value = msg.get(QStringLiteral("ResyncronizingValue"), 0);
    unsigned const node = msg.get(NODE_ID, 0u);
    METRICS_TRACE(TraceNormal, << "IN:handleResyncronizing" << value << node);
    // Set before the badges are touched, and also when the message names one node. badge copies it
    // into a new entry, so a node first seen here already has the value and queues no record.
    // aggregateBadges takes it too: 40 reported for node 2 makes the summary say 40, whatever the
    // other badges hold.
    miResyncState = value;
    QList<unsigned> const nodes = node != 0 ? QList<unsigned>{node} : mtBadgeOrder;
    for (unsigned const each : nodes) {
        BadgeT& entry = badge(each);
        if (entry.miResync != value) {
            entry.miResync = value;
            sendIconicUpdate(each);
        }
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleSyncGoneAsync(Quarn::Msg const& msg)
{
    setFlag(msg, "handleSyncGoneAsync", QStringLiteral("SyncGoneAsyncValue"), &BadgeT::mbAsync, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleReplicationStopped(Quarn::Msg const& msg)
{
    setFlag(msg, "handleReplicationStopped", QStringLiteral("ReplicationStoppedValue"), &BadgeT::mbStopped, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleReplicationPaused(Quarn::Msg const& msg)
{
    setFlag(msg, "handleReplicationPaused", QStringLiteral("ReplicationPausedValue"), &BadgeT::mbPaused, true);
    return Quarn::eMsgResultHandled;
}

// withNode is false here: a node id in the message is ignored and the flag goes to the whole
// table, unlike the other four flags.
Quarn::MsgResult NodeMetrics::handleRestoreInProgress(Quarn::Msg const& msg)
{
    setFlag(msg, "handleRestoreInProgress", QStringLiteral("RestoreInProgressValue"), &BadgeT::mbRestore, false);
    return Quarn::eMsgResultHandled;
}

// Folds the table into one badge for the summary: a flag is true when at least one node has it, so
// node 1 async and node 2 paused give both. The resync value is not joined from the entries but is
// the last one reported.
NodeMetrics::BadgeT NodeMetrics::aggregateBadges() const
{
    BadgeT all;
    all.miResync = miResyncState;
    for (BadgeT const& entry : mtBadgeHash) {
        all.mbResyncReq = all.mbResyncReq || entry.mbResyncReq;
        all.mbAsync = all.mbAsync || entry.mbAsync;
        all.mbStopped = all.mbStopped || entry.mbStopped;
        all.mbPaused = all.mbPaused || entry.mbPaused;
        all.mbRestore = all.mbRestore || entry.mbRestore;
    }
    return all;
}

Quarn::MsgResult NodeMetrics::handleInternalCommsUp(Quarn::Msg const& msg)
{
    // The message counts when it comes from the comms thread. The known badges are then queued
    // again in full, since sendIconicUpdate otherwise runs just on changes and new requests.
    if (!moComms || !SenderCheck::fromThread(msg, moComms->address()))
        return Quarn::eMsgResultHandled;
    for (unsigned const node : QList<unsigned>(mtBadgeOrder))
        sendIconicUpdate(node);
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------------ feeds

Quarn::MsgResult NodeMetrics::handleStatFeed(Quarn::Msg const& msg)
{
    METRICS_TRACE(TraceVerbose, << "IN:handleStatFeed");
    QString const text = msg.get(item(StatReply::STAT_FEED_VALUE), QString());
    if (text.isEmpty()) {
        METRICS_TRACE(TraceAlways, << "Invalid Stat Feed from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // Measured in UTF-8 bytes, not in QString's UTF-16 units, so an accented letter such as é
    // counts as two. A text of exactly RECORD_BUFFER_SIZE bytes still passes.
    if (text.toUtf8().size() > static_cast<qsizetype>(StatReply::RECORD_BUFFER_SIZE)) {
        // The channel carries one record per buffer and the record has no
        // continuation: a longer text is refused whole.
        METRICS_TRACE(TraceAlways, << "Stat feed of" << text.toUtf8().size() << "bytes from" << msg.source()
                                   << "is longer than a buffer, refused");
        return Quarn::eMsgResultHandled;
    }
    if (recordStatFeedValue(text))
        feed(text);
    return Quarn::eMsgResultHandled;
}

// Sorts a reply by its id: IR_1 to IR_4 are this program's own and replace the matching counter,
// other ids give true so that handleStatFeed passes the text on. An IR_3 reply whose value is 1200
// sets mullNetworkIn to 1200 and returns false, which keeps it off the feed.
bool NodeMetrics::recordStatFeedValue(QString const& text)
{
    QString id, node, values;
    splitReplyKey(text, id, node, values);
    if (id == QLatin1String("IR_1")) {
        mullCacheLocal = numberOf(parseCacheReply(values)->msVal);
        METRICS_TRACE(TraceVerbose, << "CacheLocal set to " << mullCacheLocal);
    } else if (id == QLatin1String("IR_2")) {
        mullCacheRemote = numberOf(parseCacheReply(values)->msVal);
        METRICS_TRACE(TraceVerbose, << "CacheRemote set to " << mullCacheRemote);
    } else if (id == QLatin1String("IR_3")) {
        mullNetworkIn = numberOf(parseNetworkReply(values)->msVal);
        METRICS_TRACE(TraceVerbose, << "NetworkIn set to " << mullNetworkIn);
    } else if (id == QLatin1String("IR_4")) {
        mullNetworkOut = numberOf(parseNetworkReply(values)->msVal);
        METRICS_TRACE(TraceVerbose, << "NetworkOut set to " << mullNetworkOut);
    } else {
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- updates

void NodeMetrics::registerInternalStatFeeds()
{
    // These requests are not entered in mtRequestHash, so localDirectorGone does not end them;
    // cancelInternalStatFeeds does.
    for (InternalRequest const& request : INTERNAL_REQUESTS) {
        Quarn::XmlList body;
        body.set(item(StatReply::REQUEST_STRING_ITEM), QLatin1String(request.kind), Quarn::XmlList::eSetModify);
        body.set(item(StatReply::REQUEST_ID_ITEM), QLatin1String(request.id), Quarn::XmlList::eSetModify);
        sendToDistributor(QLatin1String(StatReply::MONITOR_STAT_REQUEST), body);
    }
}

void NodeMetrics::cancelInternalStatFeeds()
{
    METRICS_TRACE(TraceNormal, << "IN:cancelInternalStatFeeds");
    for (InternalRequest const& request : INTERNAL_REQUESTS) {
        Quarn::XmlList body;
        body.set(item(StatReply::REQUEST_ID_ITEM), QLatin1String(request.id), Quarn::XmlList::eSetModify);
        sendToDistributor(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body);
    }
}

void NodeMetrics::armTimer()
{
    // muiFrequency is in seconds and the hook takes milliseconds: 5 becomes 5000.
    moHooks.setTimer(muiFrequency * 1000u);
}

Quarn::MsgResult NodeMetrics::handleRegisterUpdates(Quarn::Msg const& msg)
{
    // A period of 0 would arm a timer that fires at once, again and again.
    unsigned const frequency = msg.get(FREQUENCY, muiFrequency);
    // There is one period for all registered processes and the latest request sets it, even one
    // from a process already on the list. A running timer is not touched: a change from 10 to 2
    // counts from the next armTimer on. A message without Frequency keeps the present period.
    muiFrequency = frequency == 0 ? 1 : frequency;
    // One registration per process: one that asks again (it lost track of
    // the summaries) is not sent each of them twice.
    for (UpdatePointer const& registered : mtUpdateList) {
        if (registered->address() == msg.source())
            return Quarn::eMsgResultHandled;
    }
    auto const update = boost::make_shared<Update>(msg.source());
    mtUpdateList.append(update);
    addPeer(update, false);
    // The first registration opens the internal requests and starts the timer; later ones join the
    // beat already running.
    if (mtUpdateList.size() == 1) {
        registerInternalStatFeeds();
        armTimer();
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleCancelUpdates(Quarn::Msg const& msg)
{
    for (qsizetype i = 0; i < mtUpdateList.size(); ++i) {
        if (mtUpdateList[i]->address() == msg.source()) {
            // The peer goes first, while index i still names this entry; after removeAt it would
            // mean the next one or none.
            removePeer(mtUpdateList[i]);
            mtUpdateList.removeAt(i);
            break;
        }
    }
    if (mtUpdateList.isEmpty()) {
        cancelInternalStatFeeds();
        moHooks.cancelTimer();
    }
    return Quarn::eMsgResultHandled;
}

Quarn::XmlList NodeMetrics::updatesBody() const
{
    BadgeT const all = aggregateBadges();
    Quarn::XmlList body;
    body.set(QStringLiteral("NeedResync"), all.mbResyncReq, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Resyncronizing"), static_cast<int>(all.miResync), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("SyncGoneAsync"), all.mbAsync, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Stopped"), all.mbStopped, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Paused"), all.mbPaused, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Restore"), all.mbRestore, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("ServicesGivenUp"), muiServicesGivenUp, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("NetworkIn"), static_cast<unsigned long long>(mullNetworkIn), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("NetworkOut"), static_cast<unsigned long long>(mullNetworkOut),
             Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("CacheLocal"), static_cast<unsigned long long>(mullCacheLocal),
             Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("CacheRemote"), static_cast<unsigned long long>(mullCacheRemote),
             Quarn::XmlList::eSetCreate);
    return body;
}

Quarn::MsgResult NodeMetrics::handleServiceList(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Manager))
        return Quarn::eMsgResultHandled;
    // Counted afresh from each reply, so a service that recovers lowers the number. The prefix
    // match accepts longer statuses: "running", "given up" and "given up (3)" count as two.
    unsigned givenUp = 0;
    Quarn::XmlList const body = msg.body();
    for (Quarn::XmlListIterator it = body.first(QStringLiteral("Service")); !it.isNull();
         it.next(QStringLiteral("Service"))) {
        Quarn::XmlList service;
        QString status;
        if (body.get(service, it) && service.get(status, QStringLiteral("Status")) &&
            status.startsWith(QLatin1String("given up")))
            ++givenUp;
    }
    if (givenUp != muiServicesGivenUp)
        METRICS_TRACE(TraceAlways, << "The hub has given up" << givenUp << "services");
    muiServicesGivenUp = givenUp;
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetrics::handleHeatbeat(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    // A beat that arrives after the last process has gone ends here without arming the timer
    // again, so the chain stops.
    if (mtUpdateList.isEmpty())
        return Quarn::eMsgResultHandled;
    Quarn::XmlList const body = updatesBody();
    for (UpdatePointer const& update : mtUpdateList)
        moHooks.send(Quarn::Msg(update->address(), NODE_METRICS_UPDATES, body));
    // What the hub has given up goes into the next summary.
    moHooks.send(Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Manager),
                            QStringLiteral("HubMgrPersistentProcessListRequest"), Quarn::XmlList()));
    // Renews the chain for the next beat, with the period as it is by now; handleRegisterUpdates
    // arms the timer just for the first process.
    armTimer();
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------------ exits

void NodeMetrics::localDirectorGone()
{
    METRICS_TRACE(TraceNormal, << "The local director has gone away");
    // The distributor is told of each open request before the hash is cleared, since the ids to
    // cancel are its keys. The internal requests are not among them, so the summaries go on.
    for (auto it = mtRequestHash.cbegin(); it != mtRequestHash.cend(); ++it) {
        Quarn::XmlList body;
        body.set(item(StatReply::REQUEST_ID_ITEM), it.key(), Quarn::XmlList::eSetModify);
        sendToDistributor(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body);
    }
    sendToComms(DISCONNECT_FROM_LC, Quarn::XmlList());
    mtRequestHash.clear();
    moLcPeer.reset();
}

void NodeMetrics::checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    // The base class goes first, since the peer states read below are those it leaves behind.
    ChildManager::checkState(changed, result, msg);
    if (msg.name() != PROCESS_EXITED)
        return;
    if (moLcPeer && moLcPeer->state() == CMStopped) {
        localDirectorGone();
        return;
    }
    // Without this return, each process exit while nobody is registered would send four cancels to
    // the distributor.
    if (mtUpdateList.isEmpty())
        return;
    // Runs backwards so that removeAt shifts just entries already looked at: with entries 1 and 2
    // of three stopped, removing 2 leaves 1 where it was.
    for (qsizetype i = mtUpdateList.size() - 1; i >= 0; --i) {
        if (mtUpdateList[i]->state() == CMStopped) {
            METRICS_TRACE(TraceNormal, << "The local stat process has gone away");
            mtUpdateList.removeAt(i);
        }
    }
    // The same wind-down as in handleCancelUpdates, for processes that exited without cancelling.
    if (mtUpdateList.isEmpty()) {
        cancelInternalStatFeeds();
        moHooks.cancelTimer();
    }
}
