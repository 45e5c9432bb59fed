// Replication control: stopping and starting capture through the driver's
// rules file, pausing and resuming the dispatchers, the disk-space stop, the
// driver's connection state, and the resynchronisation every destination
// needs after capture was stopped.

#include "replication/distributor/controller.h"

#include "replication/common/resyncrequiredbody.h"

#include "platform/atomicfile.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QFile>
#include <QFileInfo>

// Capture is controlled through one file: removing it and asking for a reload stops capture,
// putting it back and asking again starts it. mbReplicationStopped records which of the two holds
// and makes repeated requests harmless. Pausing is separate: it leaves capture running and only
// passes the request to the dispatchers. State changes are also reported to the node statistics,
// and a start after a stop makes every dispatcher ask for a resynchronisation.
#define CONTROL_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const LOG_CATEGORY = QStringLiteral("Replication");
QString const FILTER_RULES = QStringLiteral("/filterrules.cfg");
QString const REPLICATION_STOPPED = QStringLiteral("ReplicationStopped");
QString const REPLICATION_STOPPED_VALUE = QStringLiteral("ReplicationStoppedValue");
QString const REPLICATION_PAUSED = QStringLiteral("ReplicationPaused");
QString const REPLICATION_PAUSED_VALUE = QStringLiteral("ReplicationPausedValue");
QString const FILTER_STATE = QStringLiteral("DistribFilterStatePost");
QString const FILTER_CONNECTED = QStringLiteral("FilterConnected");
QString const NODE_MANAGER = QStringLiteral("NodeWarden");
// This is the request sent through the dispatchers, not the ResyncRequired message of the node
// statistics, for which another file uses the same constant name.
QString const RESYNC_REQUIRED = QStringLiteral("DistribResyncRequired");
QString const STOP_FAILED = QStringLiteral("Failed to stop the data change agent");
QString const START_FAILED = QStringLiteral("Failed to start the data change agent");
// A rules file larger than this is not a rules file.
qint64 const FILTER_RULES_MAX = 16ll << 20;
// The rules name every protected path and every process they leave alone:
// root's and the administrators' group's to read.
unsigned const FILTER_RULES_MODE = 0640;

Quarn::XmlList boolBody(QString const& key, bool value)
{
    Quarn::XmlList body;
    body.clear();
    body.set(key, value, Quarn::XmlList::eSetCreate);
    return body;
}

} // namespace

// A set mtControlLogHook takes the text instead of the system log, not in addition to it. With
// neither a hook nor a log, the text appears in the trace only.
void Controller::controlLog(unsigned level, QString const& text)
{
    CONTROL_TRACE(TraceNormal, << "System log" << level << text);
    if (mtControlLogHook) {
        mtControlLogHook(level, text);
        return;
    }
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(LOG_CATEGORY, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
        log->sendMessage();
    }
}

// Uses a default address until moNodeMetricsAddress is valid, so states can be reported early. A
// failed send is only traced: the statistics must not hold up replication control.
void Controller::sendToNodeMetrics(QString const& name, Quarn::XmlList const& body)
{
    Quarn::MsgAddress const address =
        moNodeMetricsAddress.isValid() ? moNodeMetricsAddress
                                       : Quarn::MsgAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats"));
    if (!Quarn::Msg(address, name, body).send())
        CONTROL_TRACE(TraceNormal, << "Failed to send" << name << "to the node statistics");
}

// The file is removed first and the reload sent second, because the driver has to find no rules
// when it looks. mbReplicationStopped is set only after both, so a stop that failed at the file
// can be asked for again.
bool Controller::stopFilter()
{
    if (mpSyncCollector == nullptr) {
        controlLog(eLogLevelFailure, STOP_FAILED);
        return false;
    }
    if (mbReplicationStopped) {
        CONTROL_TRACE(TraceNormal, << "filter is already stopped");
        return true;
    }
    QString const path = mpSyncCollector->rulesPath();
    if (path.isEmpty()) {
        CONTROL_TRACE(TraceNormal, << "Failed to get name of filter rules file from filter");
        return true;
    }
    // An absent file needs no removal and the stop goes on, so that the flag and the statistics
    // still come to show the stopped state.
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        CONTROL_TRACE(TraceAlways, << "failed to remove filter rules file" << path);
        controlLog(eLogLevelFailure, STOP_FAILED);
        return true;
    }
    mpSyncCollector->sendReloadRules();
    mbReplicationStopped = true;
    sendToNodeMetrics(REPLICATION_STOPPED, boolBody(REPLICATION_STOPPED_VALUE, true));
    controlLog(eLogLevelInformation, QStringLiteral("Data change agent stopped"));
    return true;
}

bool Controller::installFilterRules(int ruleSetId)
{
    if (mpSyncCollector == nullptr)
        return true;
    return installFilterRulesFrom(Quarn::FixedPath::rules(static_cast<unsigned>(ruleSetId)) + FILTER_RULES);
}

// Takes the source as an argument so that handleNewRules can also use it to put the last good
// rules back. It changes the file only; callers send the reload themselves.
bool Controller::installFilterRulesFrom(QString const& source)
{
    // Without a collector there is no driver to serve, which counts as success, so callers need no
    // case of their own for it.
    if (mpSyncCollector == nullptr)
        return true;
    QString const path = mpSyncCollector->rulesPath();
    if (path.isEmpty()) {
        CONTROL_TRACE(TraceAlways, << "Failed to get name of filter rules file from filter");
        return false;
    }
    QByteArray rules;
    unsigned error = 0;
    Quarn::Platform::ReadFileResultE const read = Quarn::Platform::readFile(source, FILTER_RULES_MAX, rules, error);
    // Only an absent source means that nothing is to be captured. Any other read problem is
    // treated as a failure below, because removing the driver's file on a read error would
    // silently end capture.
    if (read == Quarn::Platform::eReadFileMissing) {
        // The rule set captures nothing: the driver runs without a file.
        CONTROL_TRACE(TraceNormal, << "No new filter file to install" << source);
        QFile::remove(path);
        return true;
    }
    // The driver's file is replaced whole (written beside it, synced and
    // renamed over it): a failure or a crash leaves the previous rules in
    // place, never a missing or half-written file.
    unsigned group = 0;
    // The group lookup may fail, and -1 then stands for no group found. The value is widened to
    // long long so that -1 cannot collide with a real unsigned group id.
    long long const gid = Quarn::PrivilegeChecker::adminGroupId(group) ? static_cast<long long>(group) : -1;
    // The order of the two tests matters: replaceFile runs only after a good read, so an empty or
    // partial buffer never replaces the rules in use. Both calls report through the same error
    // variable, which the trace prints.
    if (read != Quarn::Platform::eReadFileOk ||
        !Quarn::Platform::replaceFile(path, rules, FILTER_RULES_MODE, gid, error)) {
        CONTROL_TRACE(TraceAlways, << "Failed to copy filter rules to" << path << "error" << error);
        return false;
    }
    return true;
}

Quarn::MsgResult Controller::handleStopReplication(Quarn::Msg const&)
{
    controlLog(eLogLevelInformation, QStringLiteral("User has requested to stop the data change agent"));
    stopFilter();
    return Quarn::eMsgResultHandled;
}

// The checks go from impossible (no collector or no rules) to needless (already running), and only
// then is anything changed. Starting twice therefore does not cause a second resynchronisation.
Quarn::MsgResult Controller::handleStartReplication(Quarn::Msg const&)
{
    controlLog(eLogLevelInformation, QStringLiteral("User has requested to start the data change agent"));
    // The file is installed from the rule set in force now, which need not be the one that was in
    // force when capture was stopped.
    unsigned const ruleSetId = currentRuleSetId();
    if (mpSyncCollector == nullptr || ruleSetId == 0) {
        CONTROL_TRACE(TraceNormal, << "unable to start replication");
        controlLog(eLogLevelFailure, START_FAILED);
        return Quarn::eMsgResultHandled;
    }
    if (!mbReplicationStopped) {
        CONTROL_TRACE(TraceNormal, << "replication is already running");
        return Quarn::eMsgResultHandled;
    }
    if (!installFilterRules(static_cast<int>(ruleSetId))) {
        // Capture stays stopped; the administrator learns why it did not
        // start.
        controlLog(eLogLevelFailure, START_FAILED);
        return Quarn::eMsgResultHandled;
    }
    mpSyncCollector->sendReloadRules();
    // Set only once the file is in place. On a failed install the flag stays true, so the
    // administrator can simply ask for the start again.
    mbReplicationStopped = false;
    sendToNodeMetrics(REPLICATION_STOPPED, boolBody(REPLICATION_STOPPED_VALUE, false));
    // Changes made while capture was stopped were not recorded, so the destinations can no longer
    // be brought up to date from the log alone.
    causeResync(true, QStringLiteral("replication stopped"));
    controlLog(eLogLevelInformation, QStringLiteral("Data change agent started"));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handlePauseReplication(Quarn::Msg const& message)
{
    controlLog(eLogLevelInformation, QStringLiteral("User has requested to stop distributing replication data"));
    forwardToDispatchers(message, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResumeReplication(Quarn::Msg const& message)
{
    controlLog(eLogLevelInformation, QStringLiteral("User has requested to start distributing replication data"));
    forwardToDispatchers(message, false);
    return Quarn::eMsgResultHandled;
}

// The message itself tells the dispatchers what to do and is passed on unchanged. The pause
// argument only chooses the state and the text that are reported, so it must agree with the
// message.
void Controller::forwardToDispatchers(Quarn::Msg const& message, bool pause)
{
    int forwarded = 0;
    for (DispatcherInfoPtr const& dispatcher : qAsConst(mqDispatchers)) {
        if (!dispatcher)
            continue;
        dispatcher->forward(message);
        ++forwarded;
    }
    // Null entries are not counted: a list of three with one null forwards to two. If nobody took
    // the request, no state is reported, as nothing was paused or resumed.
    if (forwarded == 0) {
        if (pause)
            CONTROL_TRACE(TraceNormal, << "no dispatchers to pass on pause request");
        return;
    }
    sendToNodeMetrics(REPLICATION_PAUSED, boolBody(REPLICATION_PAUSED_VALUE, pause));
    controlLog(eLogLevelInformation,
               pause ? QStringLiteral("Distribution stopped") : QStringLiteral("Distribution started"));
}

Quarn::MsgResult Controller::handleDiskSpaceCritical(Quarn::Msg const&)
{
    CONTROL_TRACE(TraceAlways, << "Got disk space critical, shutdown");
    // Capture is stopped before anything is logged, so the driver is told to stop adding data as
    // early as possible.
    stopFilter();
    controlLog(eLogLevelFailure,
               QStringLiteral("Disk space critical: Please free disk space and restart the QuarnHub service"));
    controlLog(eLogLevelWarning,
               QStringLiteral("Replication from and to this machine has stopped, a resynchronization will be required"));
    // The handler's result ends the process, so messages still queued, among them the two log
    // texts, are flushed first.
    Quarn::Msg::flush();
    return Quarn::eMsgResultExit;
}

Quarn::MsgResult Controller::handleFilterState(Quarn::Msg const& message)
{
    // A message without the field reads as not connected. It is logged as a failure only if the
    // current rules have file system streams, since otherwise no filter is needed.
    if (!message.get(FILTER_CONNECTED, false)) {
        CONTROL_TRACE(TraceNormal, << "The filter is not running");
        if (mpRules && mpRules->hasFilesystemStreams())
            controlLog(eLogLevelFailure, QStringLiteral("Failed to connect to file system filter"));
    }
    // Passed on in both cases, connected or not, and with the original body, so that the node
    // manager sees the same fields.
    if (!Quarn::Msg(Quarn::MsgAddress(NODE_MANAGER, NODE_MANAGER), FILTER_STATE, message.body()).send())
        CONTROL_TRACE(TraceNormal, << "Failed to pass the filter state on to the node manager");
    return Quarn::eMsgResultHandled;
}

// Each dispatcher gets a body of its own, built from its own policies, while source and reason are
// the same for all. With local set, the source is this machine's full name.
void Controller::causeResync(bool local, QString const& reason)
{
    CONTROL_TRACE(TraceNormal, << "Controller needs to cause a resync" << local << reason);
    QString const source = local ? moMachineName.fullName() : QString();
    for (DispatcherInfoPtr const& dispatcher : qAsConst(mqDispatchers)) {
        if (!dispatcher)
            continue;
        ResyncRequiredBody const body(dispatcher->policies(), source, reason);
        dispatcher->send(RESYNC_REQUIRED, body.body());
    }
}
