/*
 * Runs one restore job from start to end around the receiver: event log entries, a repeating
 * progress message and a second listener beside the director, the disasterrecovery peer. The run
 * operator registers the handlers and then sits in a single wait. The settings message arrives
 * inside that wait and starts the first batch, while timer messages keep the progress going. Once
 * the wait ends, the job is reset and its result is logged and sent to both listeners before the
 * peer and the handlers are removed. Snap mode and total size are read from the settings and
 * handed to the peer when it starts running.
 */
#include "restoreclient/restoreacceptor/restoreacceptor.h"

#include "restoreclient/restoreacceptor/restoretrace.h"

#include "monitor/common/sendercheck.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/convertabledatasize.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/timer.h"

#include "platform/volumetable.h"

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const RestoreAcceptor::TITLE = QStringLiteral("restoreacceptor");
QString const RestoreAcceptor::CATEGORY = QStringLiteral("Restore");

namespace {

// One name serves for both the timer and the message it posts, so the handler must be registered
// under the same string that the timer is set with.
QString const TIMER = QStringLiteral("InternalTimerPost");
QString const PROGRESS = QStringLiteral("rrProgress");
QString const STOPPED = QStringLiteral("rrStopped");
QString const IN_PROGRESS = QStringLiteral("RestoreInProgress");
QString const IN_PROGRESS_VALUE = QStringLiteral("RestoreInProgressValue");
unsigned const PROGRESS_MS = 900;
unsigned const DEFAULT_TIMEOUT = 30;

// Whether a restore into destination may write into a protected tree of
// this machine: the destination lies in one, or one lies below it. A volume
// table that cannot be read counts as one that may.
bool reachesProtectedTree(QString const& destination)
{
    Quarn::Platform::VolumeTable table;
    table.load();
    // Answering true here makes the closing log entry mention a resynchronization rather than
    // leave it out.
    if (!table.isValid())
        return true;
    if (table.volumeForPath(destination) != nullptr)
        return true;
    // The lookup above finds a volume that holds the destination; this loop covers the reverse.
    // With a volume mounted at /srv/data and a destination of /srv, only the loop finds the match.
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : table.volumes()) {
        if (Quarn::Platform::VolumeTable::pathIsInside(volume.msMountPoint, destination))
            return true;
    }
    return false;
}

} // namespace

// ------------------------------------------------------------------ front end

RestoreAcceptor::Disaster::Disaster(RestoreAcceptor& acceptor)
    : Child(QStringLiteral("disasterrecovery"), MsgAddress(QStringLiteral("disasterrecovery"), QString()),
            eDoNotWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit),
      moAcceptor(acceptor)
{
}

// The peer gets the values the acceptor holds at the moment it starts running, so before the
// settings have been read these are not yet the job's own. Any state other than running clears the
// flag, and sendProgressUpdate then passes the peer over.
void RestoreAcceptor::Disaster::state(State state)
{
    if (state == CMRunning) {
        mbRunning = true;
        XmlList body;
        body.set(QStringLiteral("rrSnapMode"), moAcceptor.mbSnapMode, XmlList::eSetModify);
        body.set(QStringLiteral("rrProgressTotalSize"), static_cast<unsigned long long>(moAcceptor.mulTotalSize),
                 XmlList::eSetModify);
        sendFlushed(PROGRESS, body, QString());
    } else {
        mbRunning = false;
    }
    Child::state(state);
}

// ------------------------------------------------------------------ acceptor

RestoreAcceptor::RestoreAcceptor(MsgAddress const& director, boost::shared_ptr<FileIO> const& fileIO)
    : Receiver(director, fileIO),
      moStatisticsAddress(Quarn::Context::machineName(), QStringLiteral("NodeMetrics"), QStringLiteral("Stats"))
{
    // The handler captures this object, so it is kept in a member: the destructor needs the same
    // pointer to unregister it before the object is gone.
    mpoTimerHandler =
        boost::make_shared<Quarn::MsgHandlerFunction>([this](Msg const& msg) { return handleTimer(msg); });
    Msg::addHandler(TIMER, mpoTimerHandler);
    // The longest silence of a store's agent, as the director waits for us.
    Quarn::ConfigLocal const config(QStringLiteral("restore.cfg"));
    unsigned timeout = DEFAULT_TIMEOUT;
    // A missing entry and a zero both fall back to the default: 0 becomes 30, while 45 stays 45.
    if (!config.get(timeout, QStringLiteral("RestoreTimeout")) || timeout == 0)
        timeout = DEFAULT_TIMEOUT;
    setAgentTimeout(timeout);
}

RestoreAcceptor::~RestoreAcceptor() { Msg::removeHandler(TIMER, mpoTimerHandler); }

// Returns null when the process has no log, so callers test the pointer first. The entry is only
// begun here; the caller streams the text into it and must then call sendMessage.
Quarn::Log* RestoreAcceptor::beginLog(LogLevelE level)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging != nullptr)
        logging->initialiseMessage(CATEGORY, level, mtLogProperties);
    return logging;
}

void RestoreAcceptor::operator()()
{
    initialize(CMRunning, eDoNotHonorHubShutdown);
    addHandlers();
    sendNodeStatus(IN_PROGRESS, IN_PROGRESS_VALUE, true);
    mpoDisaster = boost::make_shared<Disaster>(*this);
    addPeer(mpoDisaster, false);
    Quarn::Timer::set(TIMER, PROGRESS_MS, QString());
    {
        ConditionDone done(*this);
        Msg::wait(done, -1);
    }
    Quarn::Timer::cancel(TIMER);
    // Resetting comes before the issues are counted, so that anything it still adds to the lists
    // is part of the totals.
    reset(true);
    // Skipped, collided and failed-link items count as warnings, failed items as errors. With 2
    // skipped, 1 collided and 4 failed items, the log call gets 3 warnings and 4 errors.
    int warnings = 0;
    for (int kind = eIssueSkipped; kind <= eIssueFailedLink; ++kind)
        warnings += static_cast<int>(issues(static_cast<IssueKindE>(kind)).size());
    logCompletedMessage(totalDone(), (stopFlags() & STOP_SUCCESS) != 0,
                        static_cast<int>(issues(eIssueFailed).size()), warnings, QString());
    // The last count of failed items reaches the director before the end.
    sendProgressUpdate();
    sendStopped();
    XmlList stopped;
    stopped.set(QStringLiteral("rrStoppedSuccess"), (stopFlags() & STOP_SUCCESS) != 0, XmlList::eSetModify);
    mpoDisaster->sendFlushed(STOPPED, stopped, QString());
    sendNodeStatus(IN_PROGRESS, IN_PROGRESS_VALUE, false);
    // Queued messages, the cleared node status among them, are pushed out before the peer is
    // removed and the process lets go.
    Msg::flush();
    removePeer(mpoDisaster);
    removeHandlers();
    release();
}

void RestoreAcceptor::sendNodeStatus(QString const& name, QString const& item, bool value)
{
    XmlList body;
    body.set(item, value, XmlList::eSetModify);
    Msg(moStatisticsAddress, name, body).send(true);
}

// Only the base class can refuse the settings. A missing mode or total size is traced and replaced
// with a default.
bool RestoreAcceptor::extractSettings(XmlList const& settings)
{
    if (!Receiver::extractSettings(settings))
        return false;
    if (!settings.get(mbSnapMode, QStringLiteral("rrSnapMode"))) {
        RESTORE_TRACE(TraceNormal, << "No restore mode included in message");
        mbSnapMode = true;
    }
    unsigned long long total = 0;
    if (settings.get(total, QStringLiteral("rrTotalSize"))) {
        mulTotalSize = total;
    } else {
        RESTORE_TRACE(TraceNormal, << "No total restore size included in message");
        // Without a total the mode is forced, even if the settings gave another: rrSnapMode false
        // with no rrTotalSize ends as true with a total of 0.
        mbSnapMode = true;
        mulTotalSize = 0;
    }
    return true;
}

// Accepts settings only while no job has begun; a repeat is answered as handled and leaves the
// running job untouched. On failure a stop flag is added, the phase becomes finished and the wait
// is ended through shutdown. The flags start at 1, so a bad destination gives 69 and bad settings
// give 77; neither contains the success bit 0x80, so the job is reported as unsuccessful.
MsgResult RestoreAcceptor::processSettings(Msg const& msg)
{
    if (meRestoreStatus != eTalkingToController || moCurrentStore != mtStores.end() || !mtStores.empty()) {
        RESTORE_TRACE(TraceAlways, << "Settings received twice; ignored");
        return Quarn::eMsgResultHandled;
    }
    mtLogProperties.clear();
    // A director address without a machine name is logged under this machine's own name.
    Quarn::Log::addTagToList(mtLogProperties, QStringLiteral("RestoreInstigator"),
                             directorAddress().machine().fullName().isEmpty()
                                 ? Quarn::Context::machineName().fullName()
                                 : directorAddress().machine().fullName());
    if (extractSettings(msg.body())) {
        if (prepareDestination()) {
            if (Quarn::Log* const logging = beginLog(eLogLevelInformation)) {
                if (storeCount() == 1)
                    *logging << "Performing restore to %1m of %2i item(s) from repository on %3m."
                             << Quarn::Context::machineName() << static_cast<int>(itemCount())
                             << Quarn::MachineName(firstStoreMachine());
                else
                    *logging << "Performing restore to %1m of %2i item(s) on %3i repositories."
                             << Quarn::Context::machineName() << static_cast<int>(itemCount())
                             << static_cast<int>(storeCount());
                logging->sendMessage();
            }
            sendProgressUpdate();
            requestNextBatch();
            return Quarn::eMsgResultHandled;
        }
        if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
            *logging << "The destination path does not exist: %1s" << destination();
            logging->sendMessage();
        }
        miStopFlags |= STOP_DESTINATION;
    } else {
        if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
            *logging << "Invalid settings received from UI. Could not start restore.";
            logging->sendMessage();
        }
        miStopFlags |= STOP_SETTINGS;
    }
    meRestoreStatus = eFinished;
    shutdown();
    return Quarn::eMsgResultExit;
}

// Only the presence of the status is checked here, for the log. The base class gets the message
// either way and decides what becomes of the store.
MsgResult RestoreAcceptor::processRestoreReply(Msg const& msg)
{
    bool found = true;
    msg.getInt32(&found, QStringLiteral("status"));
    if (!found) {
        if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
            *logging << "Invalid message received from repository on %1m." << msg.source().machine();
            logging->sendMessage();
        }
    }
    return Receiver::processRestoreReply(msg);
}

MsgResult RestoreAcceptor::handleTimer(Msg const& msg)
{
    // A message from another process is dropped before the timer is set, so it cannot start a
    // second chain of ticks.
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    sendProgressUpdate();
    // Each tick sets the next one; without this line progress would be sent by the timer only
    // once.
    Quarn::Timer::set(TIMER, PROGRESS_MS, QString());
    return Quarn::eMsgResultHandled;
}

void RestoreAcceptor::sendProgressUpdate()
{
    Receiver::sendProgressUpdate();
    if (mpoDisaster && mpoDisaster->running())
        mpoDisaster->sendFlushed(PROGRESS, progressBody(), QString());
}

// The returned address is valid only when the store failed because of its agent, so a store that
// ended normally logs nothing here.
void RestoreAcceptor::reportFailedAgent()
{
    MsgAddress const failed = finishWithCurrentAgent(false);
    if (failed.isValid()) {
        if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
            *logging << "The agent on %1m failed while restoring" << failed.machine();
            logging->sendMessage();
        }
    }
}

void RestoreAcceptor::nextBatch()
{
    // This must run before the base class moves on, while the agent being closed is still that of
    // the store just left.
    reportFailedAgent();
    Receiver::nextBatch();
}

void RestoreAcceptor::logError(QString const& text, Quarn::MachineName const& machine)
{
    if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
        *logging << "%1s%2m" << text << machine;
        logging->sendMessage();
    }
}

// Writes the outcome first and then at most one entry about issues. An empty store name means the
// whole job. Success here comes from the stop flags, not from the error count, so a completed job
// can still be followed by an entry about errors.
void RestoreAcceptor::logCompletedMessage(std::uint64_t bytes, bool success, int errors, int warnings,
                                          QString const& store)
{
    QString const size = Quarn::ConvertableDataSize::normalised(bytes);
    // What is written outside every protected tree is captured by nothing,
    // so no store can need a resynchronisation for it.
    bool const protectedTarget = reachesProtectedTree(destination());
    if (Quarn::Log* const logging = beginLog(success ? eLogLevelInformation : eLogLevelWarning)) {
        if (success && store.isEmpty() && protectedTarget)
            *logging << "Restore of %1s completed. A resynchronization may be required." << size;
        else if (success && store.isEmpty())
            *logging << "Restore of %1s completed." << size;
        else if (success)
            *logging << "Restore of %1s from repository on %2m completed." << size << Quarn::MachineName(store);
        else if (protectedTarget)
            *logging << "Restore finished prematurely with %1s restored.  A resynchronization may be required."
                     << size;
        else
            *logging << "Restore finished prematurely with %1s restored." << size;
        logging->sendMessage();
    }
    // Errors take precedence: 2 errors and 3 warnings give a single failure entry, 0 and 3 a
    // single warning entry, 0 and 0 none.
    if (errors >= 1) {
        if (Quarn::Log* const logging = beginLog(eLogLevelFailure)) {
            *logging << "The restore finished with errors. %1p" << Quarn::PlainText(issueReport());
            logging->sendMessage();
        }
    } else if (warnings >= 1) {
        if (Quarn::Log* const logging = beginLog(eLogLevelWarning)) {
            *logging << "The restore finished with minor issues. %1p" << Quarn::PlainText(issueReport());
            logging->sendMessage();
        }
    }
}
