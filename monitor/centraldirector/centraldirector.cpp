/*
 * Stands between the consoles and a local director process on the same machine: it numbers the
 * consoles' statistics requests, passes them on, and sends the records that return over a data
 * channel to the console that asked. Beside that it keeps a status for each node, fed by node
 * information, error counts and summaries, and tells watching consoles when it changes. run()
 * registers the handlers, starts the local director and stays in receiveStatFeeds(). Messages are
 * handled while that loop waits, so handlers steer it through shared state: mbExit ends it, and
 * meLocal says whether the channel may be read or a new start is to be awaited.
 */
#include "monitor/centraldirector/centraldirector.h"

#include "monitor/common/sendercheck.h"
#include "monitor/common/statreply.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"
#include "baselibrary/xmllist.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <functional>
#include <optional>

// `args` is a chain that begins with <<, as in CC_TRACE(TraceNormal, << "text").
#define CC_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const ADDRESS = QStringLiteral("Address");
QString const NOTIFY_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const STATISTICS = QStringLiteral("Statistics");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const NOTIFY_READY = QStringLiteral("HubRtrRegisterNotifyOnReadyPost");
QString const LOG_KEEPER = QStringLiteral("LogKeeper");
// The timer that asks again to be told when the log keeper is ready, after
// the hub answered that it is not there.
QString const LOG_KEEPER_RETRY = QStringLiteral("CentralDirectorLogKeeperRetry");
unsigned const LOG_KEEPER_RETRY_MILLISECONDS = 1000;
// The timer that wakes the director when a local director's start is due.
QString const LOCAL_DIRECTOR_RESTART = QStringLiteral("CentralDirectorLocalDirectorRestart");
// The timer of the nodes' watch, and the node statistics' summary.
QString const NODE_WATCH = QStringLiteral("CentralDirectorNodeWatch");
QString const NODE_SUMMARY = QStringLiteral("NodeMetricsUpdates");
QString const REGISTER_SUMMARY = QStringLiteral("RegisterUpdates");

QString item(char const* name)
{
    return QLatin1String(name);
}

void stateLog(LogProcessStateE state)
{
    // A process without logging has a null log here, and the state is then not recorded.
    if (Quarn::Log* const log = Quarn::Context::logging())
        log->initialiseStateLogging(STATISTICS, CentralDirector::TITLE, state).sendMessage();
}

// Met once a message that the handler accepted has come, or the director
// must end, or the local director being started has ended.
class ConditionFlag : public Quarn::MsgCondition {
public:
    // Holds a reference to the caller's flag, not a copy, so it sees the handler set it during the
    // wait. The flag has to outlive the condition.
    ConditionFlag(bool const& flag, CentralDirector const& director) : mbFlag(flag), moDirector(director) {}
    bool done() override
    {
        // The last part is needed because the wait has no time limit: if the process ends before
        // it has asked for a channel, localDirectorEnded() moves the state on and the wait can
        // finish.
        if (mbFlag || moDirector.exiting() || moDirector.localDirectorState() != CentralDirector::eLocalStarting)
            mbDone = true;
        return mbDone;
    }

private:
    bool const& mbFlag;
    CentralDirector const& moDirector;
};

// Met once the director must end or a local director start is due.
class ConditionRestartDue : public Quarn::MsgCondition {
public:
    // The question whether a start is due comes as a function, because the answer depends on the
    // clock and must be worked out anew whenever the condition is looked at.
    ConditionRestartDue(CentralDirector const& director, std::function<bool()> due)
        : moDirector(director), moDue(std::move(due))
    {
    }
    bool done() override
    {
        if (moDirector.exiting() || moDue())
            mbDone = true;
        return mbDone;
    }

private:
    CentralDirector const& moDirector;
    std::function<bool()> moDue;
};

}

QString const CentralDirector::TITLE = QStringLiteral("Central Director");
QString const CentralDirector::LOCAL_DIRECTOR_PROGRAM = QStringLiteral("localdirector");

// eLocalStarting does not count as an end: connectLocalDirector() makes the channel in that state,
// and only afterwards does startLocalDirector() set eLocalUp.
bool CentralDirector::ConditionDone::done()
{
    // The channel's waits end with the director, and with the local director
    // it came from: the receive loop then closes it.
    if (moDirector.mbExit || moDirector.meLocal == eLocalAway || moDirector.meLocal == eLocalGivenUp)
        mbDone = true;
    return mbDone;
}

// An empty sender means that messages are sent in the normal way, see send(). The clock is kept as
// a function too, so the node watch can run on another one.
CentralDirector::CentralDirector(Sender sender) : moSender(std::move(sender)), moNow([] { return Clock::now(); })
{
}

// The registered handlers hold a plain `this`, so none may stay registered once the object is
// gone.
CentralDirector::~CentralDirector()
{
    for (auto const& handler : mtHandlers)
        Quarn::Msg::removeHandler(handler.first, handler.second);
}

// Wraps a member function as a message handler and notes name and pointer, since removing a
// handler takes both.
void CentralDirector::addHandler(QString const& name,
                                 Quarn::MsgResult (CentralDirector::*handler)(Quarn::Msg const&))
{
    auto const pointer = boost::make_shared<Quarn::MsgHandlerFunction>(
        [this, handler](Quarn::Msg const& msg) { return (this->*handler)(msg); });
    Quarn::Msg::addHandler(name, pointer);
    mtHandlers.append({name, pointer});
}

bool CentralDirector::send(Quarn::Msg const& msg) const
{
    return moSender ? moSender(msg) : msg.send();
}

// The answer carries the cookie of the question, by which the asker can match the two.
void CentralDirector::replyTo(Quarn::Msg const& msg, QString const& name, Quarn::XmlList const& body) const
{
    Quarn::Msg reply(msg.source(), name, body);
    reply.setCookie(msg.getCookie());
    send(reply);
}

// The router is told which process is meant through the address in the body. The two uses are a
// notice when that process exits and one when it becomes ready.
void CentralDirector::postToRouter(QString const& name, Quarn::MsgAddress const& address) const
{
    Quarn::XmlList body;
    body.set(ADDRESS, address.toXml(), Quarn::XmlList::eSetModify);
    send(Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), name, body));
}

// The handlers for exits and shutdown come before the local director is started, because those
// messages can arrive while its start is still waiting. The ones for the consoles' requests are
// added only once both registrations have been sent.
void CentralDirector::run()
{
    stateLog(eLogProcessStarting);
    addHandler(QStringLiteral("NodeMgrNotifyNodeInfoPost"), &CentralDirector::handleNodeInfo);
    addHandler(QStringLiteral("LogKeeperErrorLogUpdateReply"), &CentralDirector::handleLogStatus);
    addHandler(QStringLiteral("LogKeeperRecountErrors"), &CentralDirector::handleLogReset);
    addHandler(QStringLiteral("HubRtrProcessExitedPost"), &CentralDirector::handleProcessExited);
    addHandler(QStringLiteral("HubRtrShutdownPost"), &CentralDirector::handleShutdown);
    addHandler(QStringLiteral("HubRtrProcessReadyPost"), &CentralDirector::handleProcessReady);
    addHandler(LOG_KEEPER_RETRY, &CentralDirector::handleLogKeeperRetry);
    addHandler(NODE_SUMMARY, &CentralDirector::handleNodeSummary);
    addHandler(NODE_WATCH, &CentralDirector::handleNodeWatch);
    addHandler(LOCAL_DIRECTOR_RESTART, &CentralDirector::handleLocalDirectorRestart);
    // The full address on this machine; the exit and ready handlers compare incoming addresses
    // with it.
    moLogKeeper = Quarn::MsgAddress(Quarn::Context::address().machine(), LOG_KEEPER, QString());
    moLocalSchedule.interval(Quarn::RestartSchedule::configuredInterval());
    // One that does not start is started again by the receive loop.
    if (!startLocalDirector())
        CC_TRACE(TraceAlways, << "Failed to start local directors");
    // A shutdown may have been handled inside startLocalDirector(), in which case nothing more is
    // registered.
    if (mbExit) {
        CC_TRACE(TraceNormal, << "Asked to end while the local director started");
    } else if (!send(Quarn::Msg(Quarn::MsgAddress(NODE_WARDEN, NODE_WARDEN),
                                QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), Quarn::XmlList()))) {
        CC_TRACE(TraceAlways, << "Failed to register with node manager");
    } else if (!registerWithLogKeeper()) {
        CC_TRACE(TraceAlways, << "Failed to register with logging daemon");
    } else {
        // The log keeper may attach later, or end and be started again:
        // each time it becomes ready the registration is made again.
        waitForLogKeeper();
        addHandler(item(StatReply::MONITOR_STAT_REQUEST), &CentralDirector::handleStatRequest);
        addHandler(item(StatReply::MONITOR_STAT_CANCEL_REQUEST), &CentralDirector::handleStatCancel);
        addHandler(item(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), &CentralDirector::handleIconicOneOff);
        stateLog(eLogProcessStarted);
        receiveStatFeeds();
    }
    stateLog(eLogProcessShutdown);
    CC_TRACE(TraceNormal, << "Time for cc to leave");
}

// Makes one attempt and records its outcome in meLocal. The state and the start time are set
// first, because the waits inside the attempt test the state and the schedule needs the time to
// judge how soon the process ended.
bool CentralDirector::startLocalDirector()
{
    CC_TRACE(TraceNormal, << "Create a local director process and connect to it");
    meLocal = eLocalStarting;
    moLocalSchedule.started(Quarn::RestartSchedule::Clock::now());
    bool const up = connectLocalDirector();
    // If the exit notice came during the attempt, localDirectorEnded() has already run and this
    // second call returns at its first test, so one failure is counted once.
    if (!up) {
        localDirectorEnded();
        return false;
    }
    meLocal = eLocalUp;
    return true;
}

bool CentralDirector::connectLocalDirector()
{
    // The local director may ask before the start has been answered: its
    // requests are kept and the one from the started process is taken.
    QList<Quarn::Msg> asked;
    bool accepted = false;
    Quarn::Msg channelRequest;
    // Relies on moLocalDirector being invalid when the attempt begins, as localDirectorEnded()
    // leaves it. While it is invalid the messages are kept; afterwards the first one from the
    // started process is taken and others are dropped.
    auto const keep = boost::make_shared<Quarn::MsgHandlerFunction>([&](Quarn::Msg const& msg) {
        if (moLocalDirector.isValid()) {
            if (!accepted && SenderCheck::fromContext(msg, moLocalDirector)) {
                channelRequest = msg;
                accepted = true;
            }
        } else {
            asked.append(msg);
        }
        return Quarn::eMsgResultHandled;
    });
    QString const name = item(StatReply::LC_DATACHANNEL_REQUEST);
    // Registered before the process is created, since its request can arrive while the creation is
    // still under way.
    Quarn::Msg::addHandler(name, keep);
    Quarn::ProcessCreate const started(Quarn::Context::address().machine(), LOCAL_DIRECTOR_PROGRAM);
    if (!started) {
        CC_TRACE(TraceAlways, << "Failed to create local director process" << static_cast<int>(started.error()));
        // `keep` refers to local variables of this function, so it has to be removed on the way
        // out, here as well as after the wait.
        Quarn::Msg::removeHandler(name, keep);
        return false;
    }
    CC_TRACE(TraceNormal, << "Created process localdirector");
    moLocalDirector = started.address();
    // Asked for before the wait, so that a process which ends without sending its request is
    // noticed.
    postToRouter(NOTIFY_EXIT, moLocalDirector);
    for (Quarn::Msg const& msg : asked) {
        if (!accepted && SenderCheck::fromContext(msg, moLocalDirector)) {
            channelRequest = msg;
            accepted = true;
        }
    }
    CC_TRACE(TraceNormal, << "Wait for LC_DATACHANNEL_REQUEST");
    ConditionFlag condition(accepted, *this);
    // The wait can also end for reasons other than the condition, so it is entered again until the
    // request is there, the director must end, or the result is one of the four below.
    while (!accepted && !mbExit) {
        Quarn::MsgResult const result = Quarn::Msg::wait(condition, -1);
        if (result == Quarn::eMsgResultIpcError || result == Quarn::eMsgResultFailed ||
            result == Quarn::eMsgResultInvalidArgs || result == Quarn::eMsgResultExit)
            break;
    }
    Quarn::Msg::removeHandler(name, keep);
    CC_TRACE(TraceNormal, << "Got message");
    if (!accepted) {
        CC_TRACE(TraceAlways, << "Failed to get data channel details from LC");
        return false;
    }
    // The channel is built from the details the local director sent. Its ConditionDone ends later
    // waits on the channel when the local director is gone or this process must end.
    moLcChannel = Quarn::Datachannel(boost::make_shared<ConditionDone>(*this),
                                     channelRequest.get(item(StatReply::LC_DETAILS), Quarn::XmlList()),
                                     Quarn::Authorization());
    if (!moLcChannel) {
        CC_TRACE(TraceAlways, << "Failed to create data channel");
        return false;
    }
    Quarn::Msg reply(moLocalDirector, item(StatReply::LC_DATACHANNEL_REPLY), Quarn::XmlList());
    // The other half of the exchange: the local director learns where this side receives. Only
    // when this message has been sent does the attempt count as a success.
    reply.set(item(StatReply::CC_DETAILS), moLcChannel.receiveDetails(), Quarn::XmlList::eSetModify);
    return send(reply);
}

// The one place where the end of a local director is taken in, whether it shows as an exit notice,
// a failed start or a broken channel. An end may show in more than one of these ways, so the first
// call changes the state and later ones do nothing.
void CentralDirector::localDirectorEnded()
{
    if (mbExit || (meLocal != eLocalStarting && meLocal != eLocalUp))
        return;
    // The channel may be in a wait of its own here: the receive loop closes
    // it once that wait has ended.
    moLocalDirector = Quarn::MsgAddress();
    auto const now = Quarn::RestartSchedule::Clock::now();
    switch (moLocalSchedule.ended(now)) {
    case Quarn::RestartSchedule::eGiveUp:
        // Final: in this state the receive loop never finds a start due. Requests are still
        // confirmed and the nodes' status is still kept up.
        meLocal = eLocalGivenUp;
        CC_TRACE(TraceAlways, << "The local director ended too often soon after its start: given up");
        watchLog(eLogLevelFailure,
                 QStringLiteral("The local director of %1m ended five times in a row soon after its start; it is "
                                "not started again, and consoles get no live statistics"),
                 Quarn::Context::address().machine().fullName());
        return;
    case Quarn::RestartSchedule::eStartNow:
    case Quarn::RestartSchedule::eStartLater:
    case Quarn::RestartSchedule::eAlreadyDue:
        break;
    }
    meLocal = eLocalAway;
    // The same `now` serves the decision and the remaining time, so the two cannot disagree. A
    // delay of 5 seconds sets the timer to 5000 ms.
    unsigned const seconds = moLocalSchedule.secondsUntilDue(now);
    CC_TRACE(TraceAlways, << "The local director has ended: started again in" << seconds << "seconds");
    // When a function is set here it takes the place of the real timer and gets the delay in
    // milliseconds.
    if (moArmLocalRestart)
        moArmLocalRestart(seconds * 1000u);
    else
        Quarn::Timer::set(LOCAL_DIRECTOR_RESTART, seconds * 1000u, QString());
}

// Brings a new local director up to date. If the start fails there is nothing to do, as
// startLocalDirector() has already arranged the next attempt or given up.
void CentralDirector::startDueLocalDirector()
{
    if (!startLocalDirector())
        return;
    // The new local director serves every request that still stands.
    QList<RequestPointer> live = mqIdToMonitorHash.values();
    std::sort(live.begin(), live.end(),
              [](RequestPointer const& a, RequestPointer const& b) { return a->msId.toUInt() < b->msId.toUInt(); });
    CC_TRACE(TraceNormal, << "The local director runs again; it is given" << live.size() << "requests");
    // The stored body already holds the request's id, so records from the new process find their
    // console under the same id as before. Requests that came while no local director ran are
    // among them.
    for (RequestPointer const& request : live)
        send(Quarn::Msg(moLocalDirector, item(StatReply::MONITOR_STAT_REQUEST), request->moBody));
}

// The sender is tested only when the real timer is in use.
Quarn::MsgResult CentralDirector::handleLocalDirectorRestart(Quarn::Msg const& msg)
{
    // Only wakes the receive loop, which starts the local director when due.
    if (!moArmLocalRestart && !SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    CC_TRACE(TraceVerbose, << "Local director restart timer");
    return Quarn::eMsgResultHandled;
}

// run() gives up when this fails, while handleProcessReady() only traces it, as a later ready
// notice brings another attempt.
bool CentralDirector::registerWithLogKeeper() const
{
    return send(Quarn::Msg(Quarn::MsgAddress(LOG_KEEPER, QString()), QStringLiteral("LogKeeperErrorLogUpdateRegister"),
                           Quarn::XmlList()));
}

// The answer comes to handleProcessReady(). If it says the log keeper is not there, a timer of
// 1000 ms leads through handleLogKeeperRetry() back to here, so the question is repeated until the
// log keeper is ready.
void CentralDirector::waitForLogKeeper()
{
    if (!moLogKeeper.isValid())
        return;
    CC_TRACE(TraceNormal, << "Wait for" << moLogKeeper << "to become ready");
    postToRouter(NOTIFY_READY, moLogKeeper);
}

// Switches between two ways of waiting. With a local director up it waits in the channel for
// records; without one it waits for messages until a start is due. Both allow handlers to run, so
// mbExit and meLocal are looked at again after each wait.
void CentralDirector::receiveStatFeeds()
{
    while (!mbExit) {
        if (meLocal != eLocalUp) {
            // Closed here and not where the end was noticed, because at this point the channel is
            // certainly in no wait of its own.
            moLcChannel.close();
            // No local director: messages are served until one is due.
            auto const due = [this] {
                // There may be no due time at all, and after giving up the state is not
                // eLocalAway; in both cases nothing is started.
                std::optional<Quarn::RestartSchedule::Clock::time_point> const at = moLocalSchedule.due();
                return meLocal == eLocalAway && at && *at <= Quarn::RestartSchedule::Clock::now();
            };
            ConditionRestartDue wait(*this, due);
            Quarn::MsgResult const result = Quarn::Msg::wait(wait, -1);
            if (result == Quarn::eMsgResultIpcError || result == Quarn::eMsgResultExit)
                break;
            // Tested again, because the wait can return without a start being due.
            if (!mbExit && due())
                startDueLocalDirector();
            continue;
        }
        void const* data = nullptr;
        unsigned size = 0;
        Quarn::Datachannel::Result const result = moLcChannel.getReceiveBufferPolled(data, size);
        if (result != Quarn::Datachannel::eOk) {
            // A result other than eOk is also what an ended wait looks like, so the causes are
            // told apart: the director must end, the exit notice has already been handled, or the
            // channel itself has failed.
            if (mbExit)
                break;
            if (meLocal != eLocalUp)
                continue;
            CC_TRACE(TraceAlways, << "Data channel failed" << result << "; the local director is started again");
            // The process may still be there, but without a channel it is of no use, so it is
            // treated like one that ended and a new one is started.
            localDirectorEnded();
            continue;
        }
        // The text is copied out of the buffer before the buffer is released, since the data may
        // not be touched afterwards.
        QString const record = QString::fromUtf8(static_cast<char const*>(data), static_cast<qsizetype>(size));
        moLcChannel.releaseBufferPolled();
        processStatUpdate(record);
    }
}

// ---------------------------------------------------------------- requests

Quarn::MsgResult CentralDirector::handleStatRequest(Quarn::Msg const& msg)
{
    QString const node = msg.get(item(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    QString const kind = msg.get(item(StatReply::REQUEST_STRING_ITEM), QString());
    CC_TRACE(TraceNormal, << "IN:Handle stat request" << node << kind);
    // Dropped without an answer, and before a number is used up.
    if (node.isEmpty() || kind.isEmpty()) {
        CC_TRACE(TraceAlways, << "Invalid stat request, ignore it");
        return Quarn::eMsgResultHandled;
    }
    // The id given to the request is the new count as text, so a higher number means a later
    // request.
    ++muiRequestCount;
    auto const request = boost::make_shared<MonitorRequestT>(
        MonitorRequestT{QString::number(muiRequestCount), msg.source(), node, kind, Quarn::XmlList()});
    // The hub is asked once for each console, however many requests it makes. The notice is what
    // lets handleProcessExited() drop them again.
    if (!mqUiAddressSet.contains(msg.source())) {
        postToRouter(NOTIFY_EXIT, msg.source());
        CC_TRACE(TraceNormal, << "add UI address" << msg.source() << "to set");
        mqUiAddressSet.insert(msg.source());
    }
    mqIdToMonitorHash.insert(request->msId, request);
    // The second index, by node, can hold several requests under one key. It serves the status
    // updates, whereas the one by id serves records and cancellations.
    mqNodeToMonitorHash.insert(node, request);
    // A copy, so that adding the id does not alter the body of the received message.
    Quarn::XmlList body = msg.body().clone();
    body.set(item(StatReply::REQUEST_ID_ITEM), request->msId, Quarn::XmlList::eSetModify);
    request->moBody = body;
    // The console gets its id before the first status record that is sent below.
    replyTo(msg, item(StatReply::MONITOR_STAT_REQUEST_CONFIRM), body);
    if (!moLocalDirector.isValid())
        CC_TRACE(TraceAlways, << "Local director address invalid, unable to send");
    else
        send(Quarn::Msg(moLocalDirector, item(StatReply::MONITOR_STAT_REQUEST), body));
    // A status request is answered from what is known already. The ids named in the request are
    // added first, because the empty text passed to sendIconUpdatesForNode() means a record for
    // every id the node has.
    if (kind == QLatin1String(StatReply::KIND_ICONIC)) {
        StatusPointer const status = findOrCreate(node);
        Quarn::XmlList const ids = msg.get(item(StatReply::REQUEST_NODE_ID_LIST), Quarn::XmlList());
        CC_TRACE(TraceNormal, << "Node ids are:" << ids);
        for (Quarn::XmlListIterator it = ids.first(); !it.isNull(); it.next())
            status->addId(it.getUint32());
        sendIconUpdatesForNode(node, QString());
    }
    return Quarn::eMsgResultHandled;
}

// Takes the request out of both indexes before passing the cancellation on, so it is not handed to
// a local director that starts later.
Quarn::MsgResult CentralDirector::handleStatCancel(Quarn::Msg const& msg)
{
    QString const id = msg.get(item(StatReply::REQUEST_ID_ITEM), QString());
    CC_TRACE(TraceNormal, << "IN:Handle stat cancel" << id);
    RequestPointer const request = mqIdToMonitorHash.value(id);
    // Only the console that asked may cancel.
    if (!request || request->moUi != msg.source())
        return Quarn::eMsgResultHandled;
    CC_TRACE(TraceNormal, << "found" << id << "in IdToMonitorHash, delete it");
    mqIdToMonitorHash.remove(id);
    // Equal keys lie next to each other in the hash, so the walk begins at the first entry of the
    // node and stops at the first other key. Only the entry with this id goes; other requests for
    // the node stay.
    for (auto it = mqNodeToMonitorHash.find(request->msNode); it != mqNodeToMonitorHash.end() &&
                                                                it.key() == request->msNode;) {
        if (it.value()->msId == id) {
            CC_TRACE(TraceNormal, << "found" << id << "in NodeToMonitorHash, delete it");
            it = mqNodeToMonitorHash.erase(it);
        } else {
            ++it;
        }
    }
    send(Quarn::Msg(moLocalDirector, msg.name(), msg.body()));
    return Quarn::eMsgResultHandled;
}

// Answers once from the stored status and keeps no request, so no further records follow. An empty
// name and an unknown node get the same "not found" reply. The record carries a fixed id where
// others carry a request's number.
Quarn::MsgResult CentralDirector::handleIconicOneOff(Quarn::Msg const& msg)
{
    QString const node = msg.get(item(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    StatusPointer const status = node.isEmpty() ? StatusPointer() : mqNodeStatusHash.value(node);
    if (!status) {
        replyTo(msg, item(StatReply::MONITOR_STAT_NODE_NOT_FOUND), Quarn::XmlList());
        return Quarn::eMsgResultHandled;
    }
    Quarn::XmlList body;
    body.set(item(StatReply::REQUEST_VALUE_FEED_ITEM),
             status->summaryRecord(QLatin1String(StatReply::ONE_OFF_REQUEST_ID), node), Quarn::XmlList::eSetModify);
    replyTo(msg, item(StatReply::MONITOR_STAT_VALUE_FEED), body);
    return Quarn::eMsgResultHandled;
}

// The record begins with the id and the node, which say where it belongs. One whose request has
// been cancelled meanwhile finds no entry and is dropped. A status record is not passed on but
// goes into the node's status; others go to the console unchanged.
void CentralDirector::processStatUpdate(QString const& record)
{
    QString id, node, values;
    splitReplyKey(record, id, node, values);
    CC_TRACE(TraceVerbose, << "IN:ProcessStatUpdate" << id << node);
    RequestPointer const request = mqIdToMonitorHash.value(id);
    if (!request) {
        CC_TRACE(TraceNormal, << "No id found for stat update");
        return;
    }
    if (request->msRequest == QLatin1String(StatReply::KIND_ICONIC)) {
        updateIconic(node, values);
        return;
    }
    Quarn::Msg feed(request->moUi, item(StatReply::MONITOR_STAT_VALUE_FEED), Quarn::XmlList());
    feed.set(item(StatReply::REQUEST_ID_ITEM), id, Quarn::XmlList::eSetModify);
    feed.set(item(StatReply::REQUEST_VALUE_FEED_ITEM), record, Quarn::XmlList::eSetModify);
    send(feed);
}

// ------------------------------------------------------------------ badges

CentralDirector::StatusPointer CentralDirector::findOrCreate(QString const& node)
{
    // Log counts, node information, summaries and requests can each be the first to name a node,
    // so whichever comes first creates its entry.
    StatusPointer status = mqNodeStatusHash.value(node);
    if (!status) {
        CC_TRACE(TraceNormal, << "Add machine" << node << "to status hash");
        status = boost::make_shared<NodeStatus>();
        mqNodeStatusHash.insert(node, status);
    }
    return status;
}

void CentralDirector::updateIconic(QString const& node, QString const& values)
{
    CC_TRACE(TraceVerbose, << "Update node state info and send iconic info to UI's if changed");
    // Only looked up: the request that led to this record has already created the status in
    // handleStatRequest().
    StatusPointer const status = mqNodeStatusHash.value(node);
    if (!status) {
        CC_TRACE(TraceNormal, << "Failed to find node status for node" << node);
        return;
    }
    auto const reply = parseIconicReply(values);
    if (reply->msId.isEmpty()) {
        CC_TRACE(TraceNormal, << "No ui node id specified in iconic update");
        return;
    }
    // Text that is not a number gives 0 here, and likewise for the resync value below.
    unsigned const id = reply->msId.toUInt();
    QLatin1String const set("1");
    bool changed = status->setResync(id, reply->msResync.toInt());
    // The setter stands to the left of || so that it is called in any case. The other way round,
    // the first change would keep the later values from being stored.
    changed = status->setResyncReq(id, reply->msResyncReq == set) || changed;
    changed = status->setAsync(id, reply->msAsync == set) || changed;
    changed = status->setStopped(id, reply->msStopped == set) || changed;
    changed = status->setPaused(id, reply->msPaused == set) || changed;
    changed = status->setRestore(id, reply->msRestore == set) || changed;
    if (changed)
        sendIconUpdatesForNode(node, QString::number(id));
    else
        CC_TRACE(TraceVerbose, << "Nothing changed");
}

// Sends to every console with a status request for the node, not just to one that has newly asked.
// An empty `idText` means all ids of the node, otherwise only the one it names.
void CentralDirector::sendIconUpdatesForNode(QString const& node, QString const& idText)
{
    CC_TRACE(TraceVerbose, << "IN:sendIconUpdatesForNode" << node << idText);
    StatusPointer const status = mqNodeStatusHash.value(node);
    if (!status) {
        CC_TRACE(TraceNormal, << "Failed to find node status");
        return;
    }
    // Oldest request first, so consoles see their records in a stable order.
    QList<RequestPointer> watching = mqNodeToMonitorHash.values(node);
    std::sort(watching.begin(), watching.end(), [](RequestPointer const& a, RequestPointer const& b) {
        return a->msId.toUInt() < b->msId.toUInt();
    });
    for (RequestPointer const& request : watching) {
        if (request->msRequest != QLatin1String(StatReply::KIND_ICONIC))
            continue;
        if (idText.isEmpty()) {
            for (unsigned const id : status->ids())
                sendIconicFeed(node, id, *request, *status);
        } else {
            sendIconicFeed(node, idText.toUInt(), *request, *status);
        }
    }
}

void CentralDirector::sendIconicFeed(QString const& node, unsigned id, MonitorRequestT const& request,
                                     NodeStatus const& status)
{
    // The record is made anew for each request, because it begins with that request's id.
    QString const record = status.record(request.msId, node, id);
    CC_TRACE(TraceVerbose, << "Send stat feed to UI");
    Quarn::Msg feed(request.moUi, item(StatReply::MONITOR_STAT_VALUE_FEED), Quarn::XmlList());
    feed.set(item(StatReply::REQUEST_VALUE_FEED_ITEM), record, Quarn::XmlList::eSetModify);
    send(feed);
}

// Takes in a list of nodes with the state of their hubs. Entries that are not lists or have no
// name are passed over, so one bad entry does not stop the rest.
Quarn::MsgResult CentralDirector::handleNodeInfo(Quarn::Msg const& msg)
{
    CC_TRACE(TraceNormal, << "IN:handleNodeInfo");
    for (Quarn::XmlListIterator it = msg.body().first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList const entry = it.getXmlList();
        QString name;
        entry.get(name, QStringLiteral("Name"));
        if (name.isEmpty())
            continue;
        Quarn::XmlList states;
        entry.get(states, QStringLiteral("States"));
        QString hubState;
        states.get(hubState, QStringLiteral("HubState"));
        // Stays false if the entry says nothing, and the node is then shown as not up to date.
        bool upToDate = false;
        states.get(upToDate, QStringLiteral("UpToDate"));
        StatusPointer const status = findOrCreate(name);
        // Everything but these three states counts as down, a missing state included.
        bool const down = hubState != QLatin1String("Authorized") && hubState != QLatin1String("Connecting") &&
                          hubState != QLatin1String("Connected");
        // Read before watch() below adds the node. A node new to the watch is asked for its
        // summaries there, and must not be asked a second time as one that came back.
        bool const watched = mqLastSummary.contains(name);
        // An agentless node has no node statistics of its own.
        if (entry.first(QStringLiteral("AgentlessDetails")).isNull())
            watch(name);
        // Compares the stored state with the new one, so this has to come before setDown()
        // overwrites it.
        if (watched && status->down() && !down) {
            // Its hub is linked again (the node restarted, or was away): it
            // counts as heard from now, and is asked at once, so that its
            // node statistics have their time to start and answer before
            // its silence says anything.
            CC_TRACE(TraceNormal, << "Node" << name << "is linked again, ask for its summaries");
            mqLastSummary.insert(name, moNow());
            askForSummaries(name);
        }
        bool changed = status->setDown(down);
        changed = status->setRules(!upToDate) || changed;
        if (changed) {
            CC_TRACE(TraceNormal, << "Node" << name << "has changed state");
            sendIconUpdatesForNode(name, QString());
        }
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult CentralDirector::handleLogStatus(Quarn::Msg const& msg)
{
    QString const node = msg.get(QStringLiteral("LogKeeperNodeName"), QString());
    unsigned const count = msg.get(QStringLiteral("LogKeeperUnclearedErrorCount"), 0u);
    CC_TRACE(TraceNormal, << "IN:handleLogStatus" << node << count);
    if (node.isEmpty())
        return Quarn::eMsgResultHandled;
    // Only the change between none and some is passed on: going from 2 errors to 3 sends nothing,
    // going from 3 to 0 does.
    if (findOrCreate(node)->setLog(count != 0))
        sendIconUpdatesForNode(node, QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult CentralDirector::handleLogReset(Quarn::Msg const&)
{
    CC_TRACE(TraceNormal, << "IN:handleLogReset");
    // Collected first and sorted, so the updates go out in the order of the node names and not in
    // the order of the hash. Nodes without errors are left out.
    QStringList changed;
    for (auto it = mqNodeStatusHash.cbegin(); it != mqNodeStatusHash.cend(); ++it) {
        if (it.value()->setLog(false))
            changed.append(it.key());
    }
    changed.sort();
    for (QString const& node : changed)
        sendIconUpdatesForNode(node, QString());
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------------ exits

Quarn::MsgResult CentralDirector::handleProcessExited(Quarn::Msg const& msg)
{
    // An exit notice can remove requests and restart the local director, so only the hub's router
    // is believed.
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Router))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const address(msg.get(ADDRESS, Quarn::XmlList()));
    CC_TRACE(TraceNormal, << "Process" << address << "has exited");
    if (address.isValid() && address == moLocalDirector) {
        CC_TRACE(TraceNormal, << "Local director has exited: it is started again");
        localDirectorEnded();
        return Quarn::eMsgResultHandled;
    }
    if (address.isValid() && address == moLogKeeper) {
        // Its registrations went with it: wait for the next one.
        CC_TRACE(TraceNormal, << "Log keeper has exited, wait for it to be ready again");
        if (!mbExit)
            waitForLogKeeper();
        return Quarn::eMsgResultHandled;
    }
    if (!address.isValid() || !mqUiAddressSet.contains(address)) {
        CC_TRACE(TraceNormal, << "Unextected process exit" << address);
        return Quarn::eMsgResultHandled;
    }
    CC_TRACE(TraceNormal, << "UI gone down, remove any of it's requests");
    // A later request from the same address then counts as a new console and asks the hub for a
    // notice again.
    mqUiAddressSet.remove(address);
    // The ids are collected before anything is removed, as removing from the hash would disturb
    // the loop that reads it.
    QStringList gone;
    for (auto it = mqIdToMonitorHash.cbegin(); it != mqIdToMonitorHash.cend(); ++it) {
        if (it.value()->moUi == address)
            gone.append(it.key());
    }
    std::sort(gone.begin(), gone.end(), [](QString const& a, QString const& b) { return a.toUInt() < b.toUInt(); });
    for (QString const& id : gone) {
        CC_TRACE(TraceNormal, << "Remove request" << id << "from mqIdToMonitorHash");
        Quarn::XmlList body;
        body.set(item(StatReply::REQUEST_ID_ITEM), id, Quarn::XmlList::eSetModify);
        // The local director has no other word from here that these requests are over, so each is
        // cancelled on the console's behalf.
        send(Quarn::Msg(moLocalDirector, item(StatReply::MONITOR_STAT_CANCEL_REQUEST), body));
        mqIdToMonitorHash.remove(id);
    }
    // The index by node has no key for a console, so the whole of it is gone through. erase()
    // returns the next entry, which is why only the other branch steps forward.
    for (auto it = mqNodeToMonitorHash.begin(); it != mqNodeToMonitorHash.end();) {
        if (it.value()->moUi == address)
            it = mqNodeToMonitorHash.erase(it);
        else
            ++it;
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult CentralDirector::handleProcessReady(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Router))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const address(msg.get(ADDRESS, Quarn::XmlList()));
    // The log keeper is the only process whose readiness was asked for; a notice about another is
    // ignored.
    if (!address.isValid() || address != moLogKeeper || mbExit)
        return Quarn::eMsgResultHandled;
    if (!msg.get(QStringLiteral("Success"), false)) {
        // Not there now (ended, or the hub going down): ask again shortly.
        CC_TRACE(TraceNormal, << "Log keeper is not ready");
        // The flag keeps a single timer running, however many refusals come before it fires.
        if (!mbLogRetryArmed) {
            mbLogRetryArmed = true;
            if (moArmRetry)
                moArmRetry();
            else
                Quarn::Timer::set(LOG_KEEPER_RETRY, LOG_KEEPER_RETRY_MILLISECONDS, QString());
        }
        return Quarn::eMsgResultHandled;
    }
    // Learn of its end, and register: the log keeper answers a registration
    // with the current counts of every node it knows.
    CC_TRACE(TraceNormal, << "Log keeper is ready, register for error counts");
    // Asked for again each time, because the registration for the exit notice ended with the
    // previous log keeper.
    postToRouter(NOTIFY_EXIT, moLogKeeper);
    if (!registerWithLogKeeper())
        CC_TRACE(TraceAlways, << "Failed to register with logging daemon");
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult CentralDirector::handleLogKeeperRetry(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    // Cleared before the hub is asked, so that another refusal can set the timer again.
    mbLogRetryArmed = false;
    if (!mbExit)
        waitForLogKeeper();
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------ node watch

void CentralDirector::watch(QString const& node)
{
    // A node is entered once; later node information about it leaves its time as it stands.
    if (mqLastSummary.contains(node))
        return;
    CC_TRACE(TraceNormal, << "Watch node" << node);
    // Silence is counted from now on, so a new node is not already overdue at the first tick. It
    // does not count as heard from until a summary arrives.
    mqLastSummary.insert(node, moNow());
    askForSummaries(node);
    armWatch();
}

// Asks the node's own statistics process for a summary at the interval of the watch. The answers
// arrive in handleNodeSummary(). Sending it again is how the watch reaches a process that has
// started anew and knows nothing of the earlier request.
void CentralDirector::askForSummaries(QString const& node) const
{
    Quarn::XmlList body;
    body.set(QStringLiteral("Frequency"), WATCH_SECONDS, Quarn::XmlList::eSetModify);
    send(Quarn::Msg(Quarn::MsgAddress(Quarn::MachineName(node), QLatin1String(StatReply::NODE_METRICS_NAME),
                                      QLatin1String(StatReply::STATS_GROUP)),
                    REGISTER_SUMMARY, body));
}

// At most one tick is outstanding: the flag is set here and cleared in handleNodeWatch(), which
// arms the next one at its end.
void CentralDirector::armWatch()
{
    if (mbWatchArmed || mbExit)
        return;
    mbWatchArmed = true;
    if (moArmWatch)
        moArmWatch();
    else
        Quarn::Timer::set(NODE_WATCH, WATCH_SECONDS * 1000u, QString());
}

// The text has a %1, and the node is passed after it as its argument. When a logger function is
// set it receives the three parts unchanged and the process's log is left alone.
void CentralDirector::watchLog(unsigned level, QString const& text, QString const& node) const
{
    if (moWatchLogger) {
        moWatchLogger(level, text, node);
        return;
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(STATISTICS, static_cast<LogLevelE>(level), Quarn::Log::Attributes())
        << text << Quarn::MachineName(node);
    log->sendMessage();
}

Quarn::MsgResult CentralDirector::handleNodeSummary(Quarn::Msg const& msg)
{
    Quarn::MsgAddress const& source = msg.source();
    if (!source.isValid() || source.name() != QLatin1String(StatReply::NODE_METRICS_NAME))
        return Quarn::eMsgResultHandled;
    // A source without a machine name is on this machine, so its own full name is used, which is
    // the form the hashes have as key.
    QString node = source.machine().fullName();
    if (node.isEmpty())
        node = Quarn::Context::machineName().fullName();
    // Summaries from nodes that are not watched are ignored and do not add them to the watch.
    if (!mqLastSummary.contains(node))
        return Quarn::eMsgResultHandled;
    mqLastSummary.insert(node, moNow());
    // From now on silence of this node may be taken as a loss; handleNodeWatch() tests for it.
    mqHeard.insert(node);
    StatusPointer const status = findOrCreate(node);
    NodeStatus::NodeIdStatusT summary;
    // An item missing from the message reads as false or 0, so a summary replaces the previous one
    // as a whole.
    summary.mbResyncReq = msg.get(QStringLiteral("NeedResync"), false);
    summary.miResync = msg.get(QStringLiteral("Resyncronizing"), 0);
    summary.mbAsync = msg.get(QStringLiteral("SyncGoneAsync"), false);
    summary.mbStopped = msg.get(QStringLiteral("Stopped"), false);
    summary.mbPaused = msg.get(QStringLiteral("Paused"), false);
    summary.mbRestore = msg.get(QStringLiteral("Restore"), false);
    status->setSummary(summary);
    // A service its hub gave up shows the node as not up.
    if (status->setServicesGivenUp(msg.get(QStringLiteral("ServicesGivenUp"), 0u) != 0)) {
        CC_TRACE(TraceAlways, << "Node" << node << (status->up() ? "runs every service again" : "has services given up"));
        sendIconUpdatesForNode(node, QString());
    }
    // True only if the node was marked as unreachable before, so ordinary summaries end here
    // without a message.
    if (status->setUnreachable(false)) {
        CC_TRACE(TraceAlways, << "Node" << node << "can be reached again");
        // The return is logged only when the loss was, so the two entries come in pairs. A short
        // absence changes what the consoles show but leaves no log entry.
        if (mqLoggedUnreachable.remove(node))
            watchLog(eLogLevelInformation, QStringLiteral("Node %1m can be reached again"), node);
        sendIconUpdatesForNode(node, QString());
    }
    return Quarn::eMsgResultHandled;
}

// Looks at how long each watched node has been silent and acts in three steps. Beyond
// WATCH_SECONDS it is asked again, beyond UNREACHABLE_SECONDS it is shown as unreachable, and one
// watch period after that it is logged. The timer fires once, so the handler arms it again at its
// end.
Quarn::MsgResult CentralDirector::handleNodeWatch(Quarn::Msg const& msg)
{
    if (!moArmWatch && !SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    mbWatchArmed = false;
    Clock::time_point const now = moNow();
    // A tick that comes late finds this process held up, not the nodes: the
    // summaries that came meanwhile wait behind it, and nothing is shown
    // down on it.
    bool const late = moLastWatch != Clock::time_point() &&
                      now - moLastWatch > std::chrono::seconds(2 * WATCH_SECONDS);
    // Stored on a late tick too, so the next one is measured from here. On the very first tick
    // there is no earlier time, and it does not count as late.
    moLastWatch = now;
    if (late)
        CC_TRACE(TraceAlways, << "The node watch comes late: no node is taken for unreachable this time");
    // The calls in this loop change the status and the logged set but not mqLastSummary, which
    // must stay so while its iterator is in use.
    for (auto it = mqLastSummary.cbegin(); it != mqLastSummary.cend(); ++it) {
        auto const silent = std::chrono::duration_cast<std::chrono::seconds>(now - it.value()).count();
        if (silent <= static_cast<long long>(WATCH_SECONDS))
            continue;
        // A node that restarted its node statistics, or was away, is asked
        // again.
        askForSummaries(it.key());
        // Only a node heard from goes silent: one whose node statistics
        // have not started yet is not taken for one that cannot be reached.
        if (late || silent <= static_cast<long long>(UNREACHABLE_SECONDS) || !mqHeard.contains(it.key()))
            continue;
        StatusPointer const status = findOrCreate(it.key());
        // True only on the change, so consoles are told once and not at every tick of a long
        // silence.
        if (status->setUnreachable(true)) {
            CC_TRACE(TraceAlways, << "Node" << it.key() << "has sent nothing for" << silent << "s");
            sendIconUpdatesForNode(it.key(), QString());
        }
        // A node that restarts is silent about that long: it is logged once
        // still silent a period later.
        if (silent > static_cast<long long>(UNREACHABLE_SECONDS + WATCH_SECONDS) &&
            !mqLoggedUnreachable.contains(it.key())) {
            // Remembered until a summary comes, which keeps the warning to one for each absence.
            mqLoggedUnreachable.insert(it.key());
            watchLog(eLogLevelWarning, QStringLiteral("Node %1m cannot be reached"), it.key());
        }
    }
    armWatch();
    return Quarn::eMsgResultHandled;
}

// Accepts the order only from the hub's router or manager; from another sender it is ignored. The
// flag is what the loops and wait conditions test, and the returned result tells the message loop
// to end.
Quarn::MsgResult CentralDirector::handleShutdown(Quarn::Msg const& msg)
{
    unsigned const thread = msg.source().isValid() ? msg.source().id() : 0;
    if ((thread != Quarn::MsgAddress::Router && thread != Quarn::MsgAddress::Manager) ||
        !SenderCheck::fromHub(msg, thread))
        return Quarn::eMsgResultHandled;
    CC_TRACE(TraceNormal, << "IN/OUT:handleShutdown");
    mbExit = true;
    return Quarn::eMsgResultExit;
}
