// The snapshot window of a resynchronisation or validation: the sender of
// this node asks for it, the controller marks its start and end in the
// capture stream and tells the sender where the window's changes can be read
// (the driver's journal for journaled policies, the "resyncsnapshot" file
// for the others), keeps what the sender reads until it has found the end,
// and clears the state when the sender completes, exits or is aborted. One
// window at a time; further begin requests wait in their queue.

#include "replication/distributor/controller.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QFile>

#define SNAPSHOT_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const BEGIN_REPLY = QStringLiteral("ResyncSnapshotBeginReply");
QString const COOKIE = QStringLiteral("Cookie");
QString const SNAPSHOT_FILE = QStringLiteral("resyncsnapshot");
QString const SHUTDOWN = QStringLiteral("ChildMgrShutdownPost");
int const SNAPSHOT_START = 10;
int const SNAPSHOT_END = 11;

Quarn::XmlList emptyBody()
{
    Quarn::XmlList body;
    body.clear();
    return body;
}

void notifyOnExit(QString const& name, Quarn::MsgAddress const& address)
{
    Quarn::XmlList body = emptyBody();
    body.set(QStringLiteral("Address"), address.toXml(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), name, body).send(true);
}

} // namespace

Quarn::MsgResult Controller::handleSnapshotBegin(Quarn::Msg const& message)
{
    QString const cookie = message.get(COOKIE, QString());
    unsigned const ruleSet = message.get(QStringLiteral("RuleSet"), 0u);
    unsigned const current = currentRuleSetId();
    if (mbSwitchingRules) {
        SNAPSHOT_TRACE(TraceNormal, << "switching rules at the mo, queue it");
        mqQueuedSnapshotRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    if (mbLogFileSwitchPending) {
        SNAPSHOT_TRACE(TraceNormal, << "switching filter log file at the mo, queue it");
        mqQueuedSnapshotRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    if (current < ruleSet) {
        SNAPSHOT_TRACE(TraceNormal, << "wait for new rules, queue it");
        mqQueuedSnapshotRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    if (ruleSet < current) {
        controlLog(eLogLevelWarning, QStringLiteral("Ruleset mismatch, unable to log snapshot request"));
        Quarn::XmlList body = emptyBody();
        body.set(QStringLiteral("Ruleset"), current, Quarn::XmlList::eSetModify);
        message.reply(BEGIN_REPLY, body);
        return Quarn::eMsgResultHandled;
    }
    if (mbPerformingSnapshot) {
        SNAPSHOT_TRACE(TraceNormal, << "already performing snapshot, queue it");
        mqQueuedSnapshotRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }

    QString const type = message.get(QStringLiteral("Type"), QString());
    unsigned const policy = message.get(QStringLiteral("Policy"), 0u);
    mbPerformingSnapshot = true;
    msCurrentSnapShotCookie = cookie;
    muiSnapshotRuleSetId = current;
    muiSnapshotPolicyId = policy;
    meCurrentSnapshotPolicyCommsMode = mpRules ? static_cast<int>(mpRules->policyCommsMode(policy)) : 0;
    if (meCurrentSnapshotPolicyCommsMode < 0)
        meCurrentSnapshotPolicyCommsMode = 0;
    mbSnapshotLogWanted = false;
    mbWritingSnapshotLog = false;
    moResyncProcessAddress = message.source();

    QString location;
    QString file;
    std::uint64_t offset = 0;
    if (meCurrentSnapshotPolicyCommsMode != 0 || mpSyncCollector == nullptr) {
        location = Quarn::FixedPath::tmp() + QLatin1Char('/');
        file = SNAPSHOT_FILE;
        QString const path = location + file;
        moSnapshotLogFile.close();
        QFile::remove(path);
        if (moSnapshotLogFile.create(path, Quarn::RawFile::eReadWrite)) {
            mbSnapshotLogWanted = true;
        } else {
            SNAPSHOT_TRACE(TraceAlways, << "Failed to open tmp sync snap shot file" << path);
            mbPerformingSnapshot = false;
        }
    } else if (mpLogList) {
        location = msLogDirectory;
        QString const reading = mpLogList->readFileName();
        file = reading.startsWith(location) ? reading.mid(location.size()) : reading.section(QLatin1Char('/'), -1);
        offset = mpLogList->readFilePosition();
        mpLogList->setKeepFilterLogs(true);
    } else {
        SNAPSHOT_TRACE(TraceAlways, << "No log list, cannot snapshot");
        mbPerformingSnapshot = false;
    }

    if (mbPerformingSnapshot) {
        if (mpSyncCollector == nullptr) {
            spoofLogMsg(SNAPSHOT_START, static_cast<int>(policy), cookie);
        } else if (!mpSyncCollector->sendStartSnapshot(policy, cookie)) {
            controlLog(eLogLevelFailure, QStringLiteral("Failed to log snapshot request"));
            mbPerformingSnapshot = false;
        }
    }

    if (!mbPerformingSnapshot) {
        Quarn::Msg(moResyncProcessAddress, BEGIN_REPLY, emptyBody()).send();
        endResync();
        return Quarn::eMsgResultHandled;
    }
    controlLog(eLogLevelInformation, QStringLiteral("Snapshot request logged"));
    Quarn::XmlList body = emptyBody();
    body.set(QStringLiteral("Result"), true, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Location"), location, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("File"), file, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Offset"), static_cast<unsigned long long>(offset), Quarn::XmlList::eSetModify);
    Quarn::Msg(moResyncProcessAddress, BEGIN_REPLY, body).send();
    notifyOnExit(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), moResyncProcessAddress);
    mbResyncExitWatched = true;
    selectResyncDispatcher(Quarn::MsgAddress(message.get(QStringLiteral("Destination"), Quarn::XmlList())), policy);
    sendResyncronizing(type == QStringLiteral("Validate") ? 2 : 1);
    return Quarn::eMsgResultHandled;
}

void Controller::selectResyncDispatcher(Quarn::MsgAddress const& destination, unsigned policyId)
{
    if (!moResyncProcessAddress.isValid())
        return;
    if (!destination.isValid()) {
        SNAPSHOT_TRACE(TraceNormal, << "invalid address for bandwidth destination");
    } else {
        Quarn::MachineName machine = destination.machine();
        if (destination.type() == Quarn::eAddressAttachedRouted && destination.route().length() >= 1)
            machine = destination.route().hopName(1);
        for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
            DispatcherInfoPtr const& info = it.value();
            if (!info || !(info->node() == machine) || !info->policies().contains(policyId))
                continue;
            mpResyncDispatcher = info;
            miLastResyncBandwidth = info->bandwidth();
            mbLastResyncPaused = info->isPaused();
            break;
        }
    }
    Quarn::XmlList body = emptyBody();
    if (!mbLastResyncPaused)
        body.set(QStringLiteral("ResyncBandwidthValue"), static_cast<unsigned>(miLastResyncBandwidth),
                 Quarn::XmlList::eSetModify);
    Quarn::Msg(moResyncProcessAddress, QStringLiteral("ResyncBandwidthPost"), body).send();
}

Quarn::MsgResult Controller::handleSnapshotEnd(Quarn::Msg const& message)
{
    if (!mbPerformingSnapshot) {
        controlLog(eLogLevelFailure, QStringLiteral("Ignore end snapshot request when not performing snapshot"));
        return Quarn::eMsgResultHandled;
    }
    QString const cookie = message.get(COOKIE, QString());
    if (cookie != msCurrentSnapShotCookie) {
        SNAPSHOT_TRACE(TraceNormal, << "Got a end snapshot but incorrect cookie");
        return Quarn::eMsgResultHandled;
    }
    if (mpSyncCollector == nullptr) {
        spoofLogMsg(SNAPSHOT_END, static_cast<int>(muiSnapshotPolicyId), cookie);
        return Quarn::eMsgResultHandled;
    }
    if (!mpSyncCollector->sendEndSnapshot(muiSnapshotPolicyId, cookie)) {
        SNAPSHOT_TRACE(TraceAlways, << "failed to insert end snapshot, abort resync");
        Quarn::Msg(moResyncProcessAddress, SHUTDOWN, emptyBody()).send();
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleEndSnapshotFound(Quarn::Msg const& message)
{
    if (!mbPerformingSnapshot) {
        controlLog(eLogLevelFailure, QStringLiteral("Ignore end snapshot found post when not performing snapshot"));
        return Quarn::eMsgResultHandled;
    }
    if (message.get(COOKIE, QString()) != msCurrentSnapShotCookie) {
        SNAPSHOT_TRACE(TraceNormal, << "Got a end snapshot but incorrect cookie");
        return Quarn::eMsgResultHandled;
    }
    if (mbSnapshotLogWanted) {
        QString const path = moSnapshotLogFile.path();
        moSnapshotLogFile.close();
        if (!path.isEmpty())
            QFile::remove(path);
    } else if (mpLogList) {
        mpLogList->setKeepFilterLogs(mbKeepFilterLogs);
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleAbortResync(Quarn::Msg const&)
{
    if (!moResyncProcessAddress.isValid()) {
        controlLog(eLogLevelWarning, QStringLiteral("Unable to abort, there is no active resynchronization or validate"));
        return Quarn::eMsgResultHandled;
    }
    Quarn::Msg(moResyncProcessAddress, SHUTDOWN, emptyBody()).send();
    return Quarn::eMsgResultHandled;
}

void Controller::endResync()
{
    if (mbResyncExitWatched) {
        notifyOnExit(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), moResyncProcessAddress);
        mbResyncExitWatched = false;
    }
    mbPerformingSnapshot = false;
    moResyncProcessAddress.clear();
    miLastResyncBandwidth = 0;
    mbLastResyncPaused = false;
    mpResyncDispatcher.reset();
    msCurrentSnapShotCookie.clear();
    muiSnapshotPolicyId = 0;
    muiSnapshotRuleSetId = 0;
    if (mbSnapshotLogWanted) {
        QString const path = moSnapshotLogFile.path();
        moSnapshotLogFile.close();
        if (!path.isEmpty())
            QFile::remove(path);
        mbSnapshotLogWanted = false;
        mbWritingSnapshotLog = false;
    } else if (mpLogList) {
        mpLogList->setKeepFilterLogs(mbKeepFilterLogs);
    }
    sendResyncronizing(0);
}

void Controller::sendResyncronizing(int value)
{
    Quarn::XmlList body = emptyBody();
    body.set(QStringLiteral("ResyncronizingValue"), value, Quarn::XmlList::eSetModify);
    sendToNodeMetrics(QStringLiteral("Resyncronizing"), body);
}
