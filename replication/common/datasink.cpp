/*
 * Runs one replication destination on its own thread: log entries come from a shared list, go to
 * processLog, and move an acknowledged sequence number kept in a state file. run() loads the
 * rules, registers the message handlers and waits in the message loop; handleGotLogs then drains
 * the list through handleLog, and recordProcessed, commitProcessed and setAck settle when the
 * sequence may move. Resynchronisation is a state machine beside that: requestResync starts a
 * receiver child, whose messages, together with the snapshot marks in the log, step meState
 * through changeState until it is eRunning again. After construction, meState, meCommsMode and the
 * partial path tree are written under moLock, which is not recursive, so a method must let go of
 * it before calling another that takes it.
 */
#include "replication/common/datasink.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QDateTime>
#include <QtEndian>
#include <QRegularExpression>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <utility>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define SINK_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// These names tie the handlers registered in run() to what the senders post, so a changed text
// must change on both sides. GOT_LOGS is also what the sink posts to itself through moSelfPost to
// carry on with a batch.
QString const GOT_LOGS = QStringLiteral("CollectorGotLogsPost");
QString const SOURCE_UP = QStringLiteral("CollectorSourceUpPost");
QString const SOURCE_DOWN = QStringLiteral("CollectorSourceDownPost");
QString const VALIDATE = QStringLiteral("DistribValidate");
QString const RESYNC = QStringLiteral("DistribResync");
QString const RESYNC_REQUIRED_MSG = QStringLiteral("DistribResyncRequired");
QString const ACK_LOG = QStringLiteral("AckLog");
QString const RETIRE_NOW = QStringLiteral("CollectorRetireNowPost");
QString const RETIRED = QStringLiteral("CollectorRetiredPost");
QString const UNSTALLED = QStringLiteral("CollectorUnstalledPost");
QString const RESYNC_REPLY = QStringLiteral("ResyncReply");
QString const MIRROR_REPLY = QStringLiteral("ResyncSnapshotMirrorReply");
QString const SNAPSHOT_COMPLETE = QStringLiteral("ResyncSnapshotCompletePost");
QString const AT_SNAPSHOT = QStringLiteral("ResyncAtSnapshotPost");
QString const MIRROR_REQUEST = QStringLiteral("ResyncSnapshotMirrorRequest");
QString const SHUTDOWN_POST = QStringLiteral("ChildMgrShutdownPost");
QString const DISTRIBUTOR = QStringLiteral("Distributor");
QString const REPLICATION = QStringLiteral("Replication");
// The sink's timer for asking again for a resynchronisation that failed.
QString const RESYNC_RETRY = QStringLiteral("DataSinkResyncRetry");
// The sink's timer for the durable point of entries it holds.
QString const COMMIT_DUE = QStringLiteral("DataSinkCommitDue");
// A place of a log text that takes a machine name: "%2m".
QRegularExpression const MACHINE_PLACE(QStringLiteral("%(\\d+)m"));

// Entries handled in one go before handleGotLogs looks for other waiting messages. If none wait,
// the count starts at 1000 again without leaving the loop.
unsigned const BATCH_BUDGET = 1000;
// Added to the time stamp of a log record, not to the local clock, so the grace period passes with
// the log and not while the sink is idle.
std::uint32_t const GRACE_SECONDS = 2;

// Gives the text that fills the first place of the run messages. A type not known here still
// yields a readable text instead of an empty place.
QString operationName(QString const& type)
{
    if (type == DataSink::RESYNC_INITIAL)
        return QStringLiteral("Initial synchronization");
    if (type == DataSink::RESYNC_FULL)
        return QStringLiteral("Resynchronization");
    if (type == DataSink::RESYNC_PARTIAL)
        return QStringLiteral("Partial resynchronization");
    if (type == DataSink::RESYNC_VALIDATE)
        return QStringLiteral("Validation");
    return QStringLiteral("Invalid operation");
}

// The packet type is tested before item.msg is read, so a record of another kind is not looked at
// as a log message. A null record gives false.
bool isLogMessage(LogRecord const* record, std::uint32_t code)
{
    return record != nullptr && record->packetType == ePacketLogMsg && record->item.msg.type == code;
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// state added later. A value outside the enumeration falls through to "unknown".
char const* DataSink::stateName(StateE state)
{
    switch (state) {
    case eRunning:
        return "eRunning";
    case eRunningDuringSnapshot:
        return "eRunningDuringSnapshot";
    case eResyncNeedSnapshotCompleteMsg:
        return "eResyncNeedSnapshotCompleteMsg";
    case eResyncNeedCompletedMsg:
        return "eResyncNeedCompletedMsg";
    case eResyncNeedStartLog:
        return "eResyncNeedStartLog";
    case eResyncNeedEndLog:
        return "eResyncNeedEndLog";
    case eValidate:
        return "eValidate";
    }
    return "unknown";
}

// The name becomes the last part of the state file's path. A separator, "." or ".." would make
// that path point somewhere other than a file directly in the runtime directory, and a null
// character would end it early in system calls. "a..b" passes, "a/b" does not.
bool DataSink::validName(QString const& name)
{
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Reads the state file once, so that the resync mark and the acknowledged sequence are known
// before the thread runs, and closes it again; run() opens it anew. Failure is left in mbValid,
// which callers cannot get from a constructor's return, and makes run() skip its message loop.
DataSink::DataSink(QString const& name, QString const& logCategory, ReplayStreamPtr const& stream,
                   LogListPtr const& logList, ResyncTreePtr const& partialPaths)
    : msLogCategory(logCategory), moThreadLink(name), mbValid(true), mbPaused(false), mbRetiring(false),
      moStateFile(Quarn::FixedPath::runtime() + QLatin1Char('/') + name), meCommsMode(stream ? stream->commsMode() : static_cast<CommsModeE>(0)),
      meState(eRunning), mulStartSnapshotSequence(0), mulEndSnapshotSequence(0), muiTimeOverride(0),
      mpoStream(stream), muiErrorCount(0), mpoLogList(logList), mbProcessing(false),
      mbBatchResyncWasRequired(false), muiGraceDeadline(0), mpoPartialPaths(partialPaths)
{
    // The rest of the class uses mpoPartialPaths without testing it, so a caller that passes none
    // gets an empty tree here.
    if (!mpoPartialPaths)
        mpoPartialPaths = boost::make_shared<ResyncTree>(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive);
    SINK_TRACE(TraceDebug, << "In:DataSink constructor" << name);
    if (!validName(name)) {
        SINK_TRACE(TraceAlways, << "Data sink name is not a plain file name" << name);
        mbValid = false;
        // With mbRetiring false as well, run() ends without sending the retired message for a name
        // that was refused. No state file is opened or created for it.
        mbRetiring = false;
        return;
    }
    if (!moStateFile.open(Quarn::RawFile::eReadOnly)) {
        if (moStateFile.discarded()) {
            Quarn::Log::Attributes const none;
            logMessage(eLogLevelFailure, none, QStringLiteral("Unable to read existing state file"), {});
        }
        if (!moStateFile.create()) {
            logMessage(eLogLevelFailure, {}, QStringLiteral("Fatal error, unable to create state file"), {});
            // Unlike a refused name, a state file that cannot be created also sets mbRetiring, so
            // run() tells its parent with RETIRED that this sink has ended.
            mbRetiring = true;
            mbValid = false;
        }
    }
    if (mbValid) {
        SINK_TRACE(TraceNormal, << "DataSink constructor " << "Sequence Number" << Quarn::hex
                                << moStateFile.sequenceNumber() << "ResyncRequired"
                                << ((moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0) << "RuleSet"
                                << moStateFile.ruleSet() << "Target" << moStateFile.target());
        // Tells the distributor about a mark left by an earlier run of the sink, even when nothing
        // changes it this time. The sequence is published next, because ackSequence() reads the
        // atomic copy and not the file.
        announceResyncRequired((moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0);
        publishAckSequence();
        moStateFile.close();
    }
}

DataSink::~DataSink() = default;

// Place N of the text takes args[N-1], so callers pass an empty QString where the machine goes to
// keep the numbering. For "%1s of %2m to %3s failed" they give the operation name, an empty text
// and the target.
void DataSink::logMessage(LogLevelE level, Quarn::Log::Attributes const& tags, QString const& format,
                          QList<QString> const& args)
{
    SINK_TRACE(TraceAlways, << "Log" << format << args.size());
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(msLogCategory, level, tags) << format;
    // Every "%Nm" of the text is the stream's source machine, whatever the
    // caller put in that place; the other places take the caller's texts as
    // their letter asks: plain text for "%Np", a number for "%Ni" and "%Nl".
    int places = static_cast<int>(args.size());
    // Covers texts whose machine place lies beyond the arguments. "Store %1s for source machine
    // %2m retired" comes with one argument: places starts at 1, the match on "%2m" raises it to 2,
    // and the loop still feeds the machine.
    for (QRegularExpressionMatch const& match : MACHINE_PLACE.globalMatch(format))
        places = std::max(places, match.captured(1).toInt());
    for (int i = 0; i < places; ++i) {
        QString const place = QLatin1Char('%') + QString::number(i + 1);
        // The letter after the number picks the type that is fed. A place beyond the end of args
        // takes the default of QList::value, an empty text, which reads as 0 for a number.
        if (format.contains(place + QLatin1Char('m')))
            *log << (mpoStream ? mpoStream->sourceMachine() : Quarn::MachineName());
        else if (format.contains(place + QLatin1Char('p')))
            *log << Quarn::PlainText(args.value(i));
        else if (format.contains(place + QLatin1Char('i')))
            *log << args.value(i).toInt();
        else if (format.contains(place + QLatin1Char('l')))
            *log << args.value(i).toLongLong();
        else
            *log << args.value(i);
    }
    log->sendMessage();
}

// The message carries the resync mark and the running state together, so a change of either sends
// both. changeState must therefore store muiRunningAnnounced before it calls this, and
// setResyncRequired passes the new mark as value. Without a stream both ids are 0.
void DataSink::announceResyncRequired(bool value) const
{
    XmlList body;
    body.set(QStringLiteral("ResyncRequiredValue"), value, XmlList::eSetModify);
    body.set(QStringLiteral("ResyncRunning"), muiRunningAnnounced, XmlList::eSetModify);
    body.set(QStringLiteral("NodeID"), mpoStream ? mpoStream->nodeId() : 0u, XmlList::eSetModify);
    body.set(QStringLiteral("ReplayID"), mpoStream ? mpoStream->replayId() : 0u, XmlList::eSetModify);
    Msg(MsgAddress(DISTRIBUTOR, DISTRIBUTOR), QStringLiteral("ResyncRequired"), body).send(true);
}

// Returns true when the mark has the asked value afterwards, including when nothing had to change;
// in that case no message goes out. The distributor is told only after the state file took the
// flag, so it does not hear of a mark that was not stored.
bool DataSink::setResyncRequired(bool value)
{
    bool const current = (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0;
    if (current == value)
        return true;
    if (!moStateFile.flag(StateFile::RESYNC_REQUIRED, value)) {
        SINK_TRACE(TraceAlways, << "Failed to update flags");
        return false;
    }
    announceResyncRequired(value);
    if (value)
        armOwnResync();
    return true;
}

// Tells whether the sink may ask for a full run without being told to. mbAwaitsRequest blocks it
// after an initial synchronisation met a destination that was not empty, until someone asks; a
// batch stream waits for its policy event instead.
bool DataSink::startsOwnFullResync() const
{
    return mbValid && !mbRetiring && asksOnItsOwn() && resyncRequired() && !mbAwaitsRequest &&
           !(mpoStream && mpoStream->batchMode());
}

// The full run wins over waiting partial paths, as it covers them too. An empty text means that
// there is nothing to ask for. The first test runs before moLock is taken, so the lock covers the
// look at the tree alone.
QString DataSink::ownResyncType() const
{
    if (startsOwnFullResync())
        return RESYNC_FULL;
    boost::mutex::scoped_lock lock(moLock);
    return mpoPartialPaths->hasEntries() ? RESYNC_PARTIAL : QString();
}

void DataSink::armOwnResync()
{
    // Only a sink whose loop runs takes the timer's message; the loop's
    // start arms it for a mark it found.
    if (!moSelfPost || !startsOwnFullResync())
        return;
    // A retry is already waiting: its type is raised to a full run but its time stays. Marks that
    // come in quick succession thus cannot push the retry further and further away.
    if (!msRetryType.isEmpty()) {
        msRetryType = RESYNC_FULL;
        return;
    }
    SINK_TRACE(TraceNormal, << "The destination needs a resynchronisation: ask for one");
    retryResyncLater(RESYNC_FULL);
}

Quarn::Log::Attributes DataSink::resyncLogTags(bool required, QString const& reason) const
{
    Quarn::Log::Attributes tags;
    // logMessage sends nothing without a log either, so the tags are not gathered then.
    if (Quarn::Context::logging() == nullptr)
        return tags;
    Quarn::Log::addTagToList(tags, QStringLiteral("ResyncSource"),
                             mpoStream ? mpoStream->sourceMachine().fullName() : QString());
    Quarn::Log::addTagToList(tags, QStringLiteral("ResyncDestination"), Quarn::Context::machineName().fullName());
    Quarn::Log::addTagToList(tags, QStringLiteral("ResyncStoreName"), msTargetDisplay);
    Quarn::Log::addTagToList(tags, QStringLiteral("ResyncRequired"),
                             required ? QStringLiteral("Yes") : QStringLiteral("No"));
    Quarn::Log::addTagToList(tags, QStringLiteral("ResyncReason"), reason);
    return tags;
}

// Logs the first reason only: while the mark is set, further reasons are dropped silently. A
// destination with many failing entries so gives one message for each time it falls out of step,
// not one for each entry.
void DataSink::logResyncRequired(QString const& reason, bool withTags, LogLevelE level)
{
    if ((moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0)
        return;
    setResyncRequired(true);
    logMessage(level, withTags ? resyncLogTags(true, reason) : Quarn::Log::Attributes(),
               QStringLiteral("A resynchronization of %1m to %2s is required, %3s"),
               {QString(), msTargetDisplay, reason});
}

// The state file is written before the members change, so after a false return the sink still
// works with its old stream, paths and mode. Values that the file already holds are not written
// again.
bool DataSink::updateState(ReplayStreamPtr const& stream, QString const& description, QString const& sourcePath,
                           QString const& target, QString const& targetDisplay, CommsModeE commsMode)
{
    if (stream && stream->ruleSetId() != moStateFile.ruleSet() && !moStateFile.ruleSet(stream->ruleSetId())) {
        SINK_TRACE(TraceAlways, << "Failed to update ruleset data");
        return false;
    }
    if (target != moStateFile.target() && !moStateFile.target(target)) {
        SINK_TRACE(TraceAlways, << "Failed to update target data");
        return false;
    }
    mpoStream = stream;
    msStreamDescription = description;
    msSourcePath = sourcePath;
    msTargetDisplay = targetDisplay;
    // commsMode() reads the mode under this lock, so the mode is written under it as well. The
    // file writes above are done without it.
    boost::mutex::scoped_lock lock(moLock);
    meCommsMode = commsMode;
    return true;
}

// Keeps the details in the state file's owner block as a four-byte little-endian length followed
// by the bytes. For 300 bytes the length is stored as 2C 01 00 00 and the block is cut to 304.
// loadState reads the same layout, so both must change together.
void DataSink::saveState()
{
    SINK_TRACE(TraceDebug, << "IN:saveState");
    if (!moStateFile.open(Quarn::RawFile::eReadWrite) || !moStateFile.seekOwnerBlock(0))
        return;
    QByteArray const bytes = moNotToBackup.currentDetails().toBinary();
    unsigned char count[4];
    qToLittleEndian<quint32>(static_cast<quint32>(bytes.size()), count);
    Quarn::RawFile& file = moStateFile.file();
    // Each step runs only if the one before succeeded: length, body, cutting off what a longer
    // earlier save left behind, then the sync. A failure is traced and not reported to the caller.
    if (file.write(count, 4) != 4 ||
        file.write(bytes.constData(), static_cast<unsigned>(bytes.size())) != static_cast<unsigned>(bytes.size()) ||
        !moStateFile.truncateOwnerBlock(4 + static_cast<std::uint64_t>(bytes.size())) || !file.sync())
        SINK_TRACE(TraceAlways, << "Failed to save state to" << moStateFile.path());
}

// A missing, short or undecodable block leaves moNotToBackup as it was. The number of bytes is
// checked at each read, since a block never written has no length at all.
void DataSink::loadState()
{
    SINK_TRACE(TraceDebug, << "IN:loadState");
    if (!moStateFile.open(Quarn::RawFile::eReadWrite) || !moStateFile.seekOwnerBlock(0))
        return;
    Quarn::RawFile& file = moStateFile.file();
    unsigned char count[4];
    if (file.read(count, 4) != 4)
        return;
    quint32 const size = qFromLittleEndian<quint32>(count);
    // The block can be no longer than what is left of the file.
    std::uint64_t const left = file.size() - file.getPosition();
    // The length is checked before the buffer is made, so the allocation cannot exceed what the
    // file holds, whatever the four bytes say.
    if (size > left)
        return;
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    if (file.read(bytes.data(), size) != size)
        return;
    XmlList details;
    if (details.fromBinary(bytes))
        moNotToBackup.details(details);
}

// During a run the answer is false even if the tree has entries, since their fate depends on how
// the run ends.
bool DataSink::hasPartialPaths()
{
    boost::mutex::scoped_lock lock(moLock);
    return meState == eRunning && mpoPartialPaths->hasEntries();
}

// These are empty here and called at fixed points: sourceUp and sourceDown from their handlers,
// snapshotStartTime when the receiver reports, resyncSnapshot once the copied snapshot is in
// place.
bool DataSink::wantsPing() { return false; }
void DataSink::sourceUp(std::uint32_t) {}
void DataSink::snapshotStartTime(std::uint32_t) {}
void DataSink::sourceDown() {}
void DataSink::resyncSnapshot(QString const&) {}

// changeState calls this on entering eResyncNeedCompletedMsg, when the receiver may start to
// change the destination. The matching endResync follows on the way back to eRunning, directly or
// through eRunningDuringSnapshot, so the two come in pairs.
void DataSink::startResync()
{
    SINK_TRACE(TraceDebug, << "IN/OUT:startResync");
}

void DataSink::endResync()
{
    SINK_TRACE(TraceDebug, << "IN/OUT:endResync");
}

// Takes no lock: the acquire load pairs with the exchange in publishAckSequence, so other threads
// can ask while the sink is busy with an entry.
std::uint64_t DataSink::ackSequence() const { return mulAckSequence.load(std::memory_order_acquire); }

DataSink::StateE DataSink::sinkState() const
{
    boost::mutex::scoped_lock lock(moLock);
    return meState;
}

CommsModeE DataSink::commsMode() const
{
    boost::mutex::scoped_lock lock(moLock);
    return meCommsMode;
}

// Stays true during eRunningDuringSnapshot, when the receiver is done but the log has not yet
// passed the end of the snapshot. A validation goes through some of the same states and is told
// apart by its type.
bool DataSink::isResyncing() const
{
    boost::mutex::scoped_lock lock(moLock);
    return meState != eRunning && msResyncType != RESYNC_VALIDATE;
}

bool DataSink::isValidating() const
{
    boost::mutex::scoped_lock lock(moLock);
    return meState != eRunning && msResyncType == RESYNC_VALIDATE;
}

// Runs the sink inside a context attached under its own title. The name "mirror-x" gives the title
// "mirror-store-x", as just the leading "mirror" is replaced; the sink's name itself does not
// change.
void DataSink::threadMain()
{
    QString title = moThreadLink.name();
    if (title.startsWith(QStringLiteral("mirror-")))
        title.replace(QRegularExpression(QStringLiteral("^mirror")), QStringLiteral("mirror-store"));
    {
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eWaitForDisconnect, title,
                               QString(), QString());
        if (context) {
            run();
            return;
        }
    }
    // Reached only when no context could be made. Otherwise run() connects the link itself and
    // disconnects it at its end.
    moThreadLink.failed();
}

// Wraps a handler with the steps that come before it, in a fixed order: put the message off if it
// may wait, take the destination's lock, then commit what was applied so far. The handler thus
// meets a destination whose earlier entries have been offered for commit and acknowledgement.
void DataSink::registerHandler(QString const& name, MsgResult (DataSink::*handler)(Msg const&), bool deferrable,
                               bool holdsTarget)
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this, handler, deferrable,
                                                                                holdsTarget](Msg const& msg) {
                      if (deferrable && deferred(msg))
                          return Quarn::eMsgResultHandled;
                      // Declared outside the if so that the lock lasts until the handler has
                      // returned.
                      std::unique_lock<std::recursive_mutex> held;
                      if (holdsTarget) {
                          held = holdTarget();
                          // These two handlers decide about the commit themselves through
                          // commitWhenDue. Committing here would force one for every post of new
                          // logs and leave nothing for the pacer to spread out.
                          if (handler != &DataSink::handleGotLogs && handler != &DataSink::handleCommitDue)
                              commitProcessed();
                      }
                      return (this->*handler)(msg);
                  })));
}

// The new rules replace the old ones before load() is tried, so after false the old set is gone.
// Callers must load another set or let the sink end.
bool DataSink::makeRulesCurrent(unsigned ruleSetId)
{
    mpoRules = boost::make_shared<DisRules>(ruleSetId);
    return load();
}

// Order matters here: the link is connected, the handlers are registered, the rules are loaded,
// and only then does the loop start. An invalid sink skips the loop but still releases what it has
// and disconnects the link.
void DataSink::run()
{
    if (!moThreadLink.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMRunning, eDoNotHonorHubShutdown);
    SINK_TRACE(TraceNormal, << "datasink" << name() << "is up");
    // The third argument lets a message be put off through deferred(). Log posts,
    // acknowledgements, timers and the receiver's messages pass false; handleGotLogs looks for the
    // frozen state itself, and the mirror reply calls deferred() after it has checked sender and
    // state.
    registerHandler(GOT_LOGS, &DataSink::handleGotLogs, false);
    registerHandler(SOURCE_UP, &DataSink::handleSourceUp, true);
    registerHandler(SOURCE_DOWN, &DataSink::handleSourceDown, true);
    registerHandler(VALIDATE, &DataSink::handleValidate, true);
    registerHandler(RESYNC, &DataSink::handleResync, true);
    registerHandler(RESYNC_REQUIRED_MSG, &DataSink::handleResyncRequired, true);
    registerHandler(ACK_LOG, &DataSink::handleAckLog, false);
    registerHandler(RETIRE_NOW, &DataSink::handleRetire, true);
    registerHandler(RESYNC_RETRY, &DataSink::handleResyncRetry, false);
    registerHandler(COMMIT_DUE, &DataSink::handleCommitDue, false);
    // The receiver's reply is taken without the destination's lock: the
    // sink waits there for the receiver to end, and a receiver in this
    // process takes the lock once more to let go of what it holds.
    // Past that wait the destination is the sink's alone. The receiver's
    // handlers come before the first request, which may be made below: a
    // receiver that sends before the sink has seen it ready is heard.
    registerHandler(RESYNC_REPLY, &DataSink::handleResyncReply, false, false);
    registerHandler(MIRROR_REPLY, &DataSink::handleResyncSnapshotMirrorReply, false);
    registerHandler(SNAPSHOT_COMPLETE, &DataSink::handleResyncSnapshotComplete, false);
    // armOwnResync and retryResyncLater take a set moSelfPost as the sign that the sink's loop
    // gets timer messages. It is therefore filled after the handlers are registered and before the
    // first request below.
    moSelfPost = Msg(Quarn::Context::address(), GOT_LOGS, XmlList());
    mpoPending = boost::make_shared<Quarn::MsgPending>();

    bool const opened = mbValid && moStateFile.open(Quarn::RawFile::eReadOnly);
    if (opened)
        publishAckSequence();
    if (mbValid && !opened) {
        SINK_TRACE(TraceAlways, << "Failed to open state file for update");
        logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to open state file '%1s' for update"), {name()});
        mbValid = false;
    } else if (mbValid && moStateFile.sequenceNumber() != 0 && moStateFile.ruleSet() != 0) {
        // A stored sequence and a stored rule set, both not 0, mean that this destination has a
        // history to go on from. If either is 0 the last branch treats it as new and asks for an
        // initial synchronisation.
        unsigned const fileRuleSet = moStateFile.ruleSet();
        unsigned const streamRuleSet = mpoStream->ruleSetId();
        if (fileRuleSet == streamRuleSet) {
            SINK_TRACE(TraceNormal, << "Ruleset from the state file matches current ruleset");
            if (!makeRulesCurrent(streamRuleSet)) {
                SINK_TRACE(TraceAlways, << "Failed to load rule set");
                logMessage(eLogLevelFailure, resyncLogTags(true, QStringLiteral("Failed to load current rules")),
                           QStringLiteral("Failed to load current ruleset %1i"), {QString::number(streamRuleSet)});
                setResyncRequired(true);
                mbValid = false;
                mbRetiring = true;
            }
        } else {
            // The higher id wins. With 7 in the file and 5 in the stream, set 7 is loaded and the
            // stream's own need for a resynchronisation is looked at; with 5 and 7, the stream's
            // set 7 is loaded and that check is passed over.
            unsigned const chosen = qMax(fileRuleSet, streamRuleSet);
            if (chosen == fileRuleSet)
                SINK_TRACE(TraceNormal, << "load ruleset from state file" << fileRuleSet);
            if (!makeRulesCurrent(chosen)) {
                // The mark stays even if the stream's own set loads in the next attempt, and then
                // the sink goes on running. It retires only if both attempts fail.
                setResyncRequired(true);
                SINK_TRACE(TraceAlways, << "Failed to load rule set from state file");
                logMessage(eLogLevelFailure, resyncLogTags(true, QStringLiteral("Failed to load current rules")),
                           QStringLiteral("Failed to load ruleset %1i"), {QString::number(fileRuleSet)});
                if (!makeRulesCurrent(streamRuleSet)) {
                    SINK_TRACE(TraceAlways, << "Failed to load rule set");
                    logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to current ruleset %1i"),
                               {QString::number(streamRuleSet)});
                    mbValid = false;
                    mbRetiring = true;
                }
            } else if (chosen != streamRuleSet && streamResyncRequired()) {
                setResyncRequired(true);
                logMessage(eLogLevelInformation,
                           resyncLogTags(true, QStringLiteral("New rules require a resynchronization")),
                           QStringLiteral("New rules (%1i) require a resynchronization"),
                           {QString::number(streamRuleSet)});
            }
        }
        // Only a destination with a history reads its saved details. A new one gets them from a
        // startup or rules entry, or with the receiver's snapshot message.
        if (mbValid)
            loadState();
        moStateFile.close();
    } else if (mbValid) {
        SINK_TRACE(TraceNormal, << "Don't have valid state information, perform initial synchronization");
        if (!makeRulesCurrent(mpoStream->ruleSetId())) {
            SINK_TRACE(TraceAlways, << "Failed to load rule set");
            logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to load current ruleset %1i"),
                       {QString::number(mpoStream->ruleSetId())});
            mbRetiring = true;
            mbValid = false;
        } else if (mpoStream->batchMode()) {
            // A batch stream makes no initial run of its own: the mark is stored, and the policy
            // event that handleLog meets in the log asks for the run.
            setResyncRequired(true);
        } else if (requestResync(RESYNC_INITIAL, MsgAddress())) {
            // True means that the request was taken, not that a receiver runs. If the receiver
            // failed to start, performResync has already arranged the retry.
            SINK_TRACE(TraceNormal, << "Requested initial sync");
        } else {
            SINK_TRACE(TraceNormal, << "Failed to request initial sync");
        }
    }

    if (mbValid) {
        // Repeats the stored sequence to the source before any new entry is taken. Nothing is sent
        // for a destination that has acknowledged nothing yet.
        forceAck();
        // A child means that the initial synchronisation asked for above is already going, so no
        // further run is armed. Otherwise a mark found in the state file leads to a run now that
        // the loop is about to take the timer's message.
        if (childCount() == 0)
            armOwnResync();
        ConditionDone done(*this);
        Msg::wait(done, -1);
        // The timers go first, as no handler is left to take their messages. Entries still held
        // are then committed here under the destination's lock, which the handler wrapper did
        // while the loop ran.
        Quarn::Timer::cancel(RESYNC_RETRY);
        Quarn::Timer::cancel(COMMIT_DUE);
        auto const held = holdTarget();
        commitProcessed();
    }
    // Sent after the last commit, so the parent learns of the retirement when the sink has
    // finished with its entries. The log text uses the general replication category instead of the
    // sink's own, which is why logMessage is not used.
    if (mbRetiring) {
        Quarn::Log* const log = Quarn::Context::logging();
        if (log != nullptr && mpoStream) {
            log->initialiseMessage(REPLICATION, eLogLevelInformation, Quarn::Log::Attributes())
                << QStringLiteral("Replication from %1m to %2s is no longer required") << mpoStream->sourceMachine()
                << msTargetDisplay;
            log->sendMessage();
        }
        moThreadLink.send(RETIRED, XmlList());
    }
    SINK_TRACE(TraceNormal, << "Time for the reader thread to exit");
    release();
    moThreadLink.disconnect();
}

// Ends the sink in one of two ways. A retiring sink removes its state file, so a later sink of
// that name starts as new; any other keeps the file and saves its details for the next start.
bool DataSink::retire()
{
    SINK_TRACE(TraceNormal, << "shutdown datasink");
    if (mbRetiring) {
        SINK_TRACE(TraceNormal, << "Time to retire, delete state file" << moStateFile.path());
        if ((moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0) {
            // Clearing the mark tells the distributor that the retired store needs no
            // resynchronisation any more. This has to come before the file that holds the mark is
            // removed.
            setResyncRequired(false);
            logMessage(eLogLevelNotice, resyncLogTags(false, QStringLiteral("Store retired")),
                       QStringLiteral("Store %1s for source machine %2m retired"), {msTargetDisplay});
        }
        moStateFile.remove();
    } else {
        saveState();
        moStateFile.close();
    }
    closeAllFiles();
    mtOpenHandles.clear();
    mtClosedHandles.clear();
    muiGraceDeadline = 0;
    return shutdown();
}

// Takes effect between entries: handleLog returns the negated flag, which ends the loop in
// handleGotLogs after the entry in hand. Later entries stay in the list.
void DataSink::pause()
{
    SINK_TRACE(TraceDebug, << "IN:pause");
    mbPaused = true;
}

// The post is needed because entries may have gathered in the list during the pause. Without it
// they would wait until the next one arrives and someone posts GOT_LOGS.
void DataSink::resume()
{
    SINK_TRACE(TraceDebug, << "IN:resume");
    if (moSelfPost)
        moSelfPost.sendOnce();
    mbPaused = false;
}

// ---- Handlers

MsgResult DataSink::handleSourceUp(Msg const& msg)
{
    SINK_TRACE(TraceVerbose, << "Handle source up");
    sourceUp(msg.get(QStringLiteral("When"), 0u));
    return Quarn::eMsgResultHandled;
}

MsgResult DataSink::handleSourceDown(Msg const&)
{
    SINK_TRACE(TraceVerbose, << "Handle source down");
    sourceDown();
    return Quarn::eMsgResultHandled;
}

MsgResult DataSink::handleValidate(Msg const&)
{
    // Asked for without setting the resync mark, since requestResync demands that mark for a full
    // run only.
    requestResync(RESYNC_VALIDATE, MsgAddress());
    return Quarn::eMsgResultHandled;
}

// The mark has to be set before the request, because requestResync ignores a full run that is not
// required. Setting it may also arm the retry timer; handleResyncRetry lets that message pass
// while the run is under way.
MsgResult DataSink::handleResync(Msg const&)
{
    mbAwaitsRequest = false;
    logResyncRequired(QStringLiteral("User forced resynchronization"), true, eLogLevelWarning);
    requestResync(RESYNC_FULL, MsgAddress());
    return Quarn::eMsgResultHandled;
}

// Sets the mark and asks for nothing itself. Whether a run follows without further request is up
// to armOwnResync, which setResyncRequired calls.
MsgResult DataSink::handleResyncRequired(Msg const& msg)
{
    QString reason = msg.get(QStringLiteral("ResyncRequiredReason"), QString());
    if (reason.isEmpty())
        reason = QStringLiteral("Requested by user");
    logResyncRequired(reason, true, eLogLevelFailure);
    return Quarn::eMsgResultHandled;
}

MsgResult DataSink::handleAckLog(Msg const& msg)
{
    // Only the dispatcher this sink acknowledges to may move its sequence.
    if (!moDispatcher || msg.source() != moDispatcher) {
        SINK_TRACE(TraceAlways, << "Ignore AckLog not from the dispatcher" << msg.source().toXml());
        return Quarn::eMsgResultHandled;
    }
    // A message without a number gives 0, which has no effect: it is not above the stored
    // sequence, and setAck does not send it on.
    setAck(msg.get(QStringLiteral("SequenceNumber"), 0ull));
    return Quarn::eMsgResultHandled;
}

// The flag is set first because retire() decides by it between removing the state file and keeping
// it.
MsgResult DataSink::handleRetire(Msg const&)
{
    SINK_TRACE(TraceDebug, << "IN:handleRetire");
    setRetiring(true);
    retire();
    SINK_TRACE(TraceDebug, << "OUT:handleRetire");
    return Quarn::eMsgResultHandled;
}

// ---- Log processing

void DataSink::closeIntoGrace(std::uint32_t time, char const* label)
{
    // Moves the open handles to the closed table instead of dropping them, so an entry that still
    // names one of them can get it back through findHandle. A handle already waiting under the
    // same id is replaced.
    closeAllFiles();
    for (auto it = mtOpenHandles.cbegin(); it != mtOpenHandles.cend(); ++it)
        mtClosedHandles.insert(it.key(), it.value());
    mtOpenHandles.clear();
    if (!mtClosedHandles.isEmpty()) {
        SINK_TRACE(TraceDebug, << label << mtClosedHandles.size() << "Closed handle(s)");
        // One deadline serves the whole table, so handles that were waiting already get the later
        // time too. Closed at record time 100 the deadline is 102, and handleLog drops them at the
        // first entry stamped 103 or later.
        muiGraceDeadline = time + GRACE_SECONDS;
    }
}

// Drains the list until it is empty, handleLog asks to stop, or a batch is full and other messages
// wait. mbProcessing is true meanwhile, so a post handled from within the loop does not start a
// second one. A paused sink takes nothing and relies on the post made by resume().
MsgResult DataSink::handleGotLogs(Msg const&)
{
    if (!mbProcessing && !mbPaused && state() != CMFrozen) {
        // Waiting messages go first: the sink posts to itself again and returns, instead of
        // starting a batch in front of them.
        if (mpoPending && static_cast<bool>(*mpoPending)) {
            mbProcessing = false;
            moSelfPost.sendOnce();
        } else {
            unsigned budget = BATCH_BUDGET;
            mbProcessing = true;
            while (mbProcessing) {
                LogEntryPtr const entry = mpoLogList->takeFirst();
                // Asked after the take, as removing an entry is what can let a full list move
                // again. The parent is then told that it may go on.
                if (mpoLogList->checkUnstalled())
                    moThreadLink.send(UNSTALLED, XmlList());
                if (!entry) {
                    mbProcessing = false;
                    break;
                }
                LogRecord const* const record = entry->record();
                std::uint32_t const ruleSet = record ? record->ruleSet : 0;
                std::uint32_t const time = record ? record->time : 0;
                SINK_TRACE(TraceVerbose, << "Received a binary log message sequence number" << Quarn::hex
                                         << entry->sequence() << "using rule set" << ruleSet << "timestamp" << time);
                if (moStateFile.ruleSet() < ruleSet) {
                    // On failure the sink is already set to retire. The entry has left the list
                    // but is neither recorded nor acknowledged, and the end of this method leaves
                    // the message loop.
                    if (!changeRuleSet(ruleSet)) {
                        mbProcessing = false;
                        break;
                    }
                    // Handles opened under the old rules are closed, but can still be found again
                    // for the grace period counted from this entry's time. The entry itself is
                    // handled afterwards, under the new rules.
                    closeIntoGrace(time, "Changed Rules");
                    if (streamResyncRequired())
                        logResyncRequired(QStringLiteral("Rules change requires resynchronization"), true,
                                          eLogLevelWarning);
                    mbProcessing = handleLog(*entry);
                } else if (entry->sequence() <= ackSequence()) {
                    SINK_TRACE(meState == eRunningDuringSnapshot ? TraceTesting : TraceVerbose,
                               << "Already replicated sequence id" << Quarn::hex << entry->sequence());
                    // The sequence does not move here. For a synchronous stream this sends the
                    // acknowledgement once more, so a source that repeats an entry gets its
                    // answer; for other modes it does nothing.
                    setAck(entry->sequence());
                } else {
                    mbProcessing = handleLog(*entry);
                }
                if (mbProcessing && --budget == 0) {
                    // Other messages wait: what was applied is made durable
                    // before they are handled.
                    if (static_cast<bool>(*mpoPending)) {
                        commitProcessed();
                        mbProcessing = false;
                        moSelfPost.sendOnce();
                    } else {
                        budget = BATCH_BUDGET;
                    }
                }
            }
            // Whatever ended the batch, entries still held are either committed now or given a
            // timer. Otherwise they would stay unacknowledged until something else caused a
            // commit.
            commitWhenDue();
        }
        // Paths gathered while the batch ran are asked for here, outside the loop, and not before
        // the pause set by an earlier failure is over.
        if (sinkState() == eRunning && mpoPartialPaths->hasEntries() && resyncRetryDue())
            requestResync(RESYNC_PARTIAL, MsgAddress());
    }
    if (mbRetiring) {
        // A sink that has to retire mid-stream (rules it cannot load) ends
        // its loop; the collector learns it from "CollectorRetiredPost".
        if (ChildManager::state() != CMStopping)
            shutdown();
        return Quarn::eMsgResultExit;
    }
    return Quarn::eMsgResultHandled;
}

// The result says whether the caller should take the next entry, not whether this one was applied.
// The state step comes before processLog, so a snapshot mark changes the state before it is
// applied itself, and an entry that gets through is recorded last.
bool DataSink::handleLog(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    std::uint32_t const packetType = record ? record->packetType : 0;
    std::uint32_t const time = record ? record->time : 0;
    SINK_TRACE(TraceVerbose, << "IN:handleLog" << packetType);
    if (!mbValid)
        return false;
    // The entry is passed over without being recorded, so its sequence is not acknowledged on its
    // own account. The loop still goes on unless the sink is paused.
    if (!keepsChanges()) {
        SINK_TRACE(TraceVerbose, << "The destination keeps nothing more; sequence" << Quarn::hex << entry.sequence()
                                 << "is not taken");
        return !mbPaused;
    }
    if (!mtClosedHandles.isEmpty() && muiGraceDeadline < time) {
        SINK_TRACE(TraceTesting, << "ClosedGracePeriod expired with" << mtClosedHandles.size() << "closed handle(s)");
        mtClosedHandles.clear();
        muiGraceDeadline = 0;
    }
    if (packetType == ePacketLogMsg) {
        std::uint32_t const code = record->item.msg.type;
        if (code == BINARY_LOG_TYPE_PING_TEST) {
            SINK_TRACE(TraceAlways, << "Got BINARY_LOG_PING_TEST");
        } else if (code == BINARY_LOG_TYPE_STARTUP) {
            // After a startup entry the old handles get no grace period: both tables are emptied,
            // whereas a snapshot start only moves open handles to the closed table.
            closeAllFiles();
            mtClosedHandles.clear();
            mtOpenHandles.clear();
            muiGraceDeadline = 0;
        } else if (code == BINARY_LOG_TYPE_SNAPSHOT_START) {
            closeIntoGrace(time, "Start Snapshot");
        }
        // Details from the log are taken outside a resynchronisation only. During one they come
        // with the receiver's snapshot message, and an older entry must not replace them.
        StateE const current = sinkState();
        if ((code == BINARY_LOG_TYPE_STARTUP || code == BINARY_LOG_TYPE_RULES_LOADED) &&
            (current == eRunning || current == eValidate)) {
            // The entry is indexed again before its data is used, and its record is fetched anew
            // afterwards instead of relying on the pointer from the start of the method.
            entry.reindex(nullptr, nullptr);
            LogRecord const* const again = entry.record();
            if (again != nullptr && again->item.msg.data.length != 0 && again->item.msg.data.data != nullptr) {
                XmlList details;
                bool const ok = details.fromBinary(
                    QByteArray(again->item.msg.data.data, static_cast<qsizetype>(again->item.msg.data.length)));
                SINK_TRACE(TraceAlways, << "NotToBackup details" << ok);
                moNotToBackup.details(details);
                saveState();
            }
        }
    }
    // A batch stream's policy event is applied once the run it asks for has
    // succeeded (processDeferredLog), not while the run waits for it.
    bool deferredForRun = false;
    if (packetType == ePacketPolicyEvent && mpoStream && mpoStream->batchMode()) {
        SINK_TRACE(TraceDebug, << "process batch policy event");
        // Remembered before the next call sets the mark. handleResyncReply uses it to tell a mark
        // raised by this event from one that was there before.
        mbBatchResyncWasRequired = (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0;
        logResyncRequired(QStringLiteral("Required by a batch policy event"), false, eLogLevelInformation);
        requestResync(RESYNC_FULL, MsgAddress());
        Quarn::Extent const body = entry.body();
        // Copied after the request and not before, because requestResync empties mqDeferred when
        // it starts a run. The bytes are a copy of their own, so they outlast this entry.
        mqDeferred = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
        deferredForRun = true;
    }
    // The state is read here and not earlier, since the policy event above may just have started a
    // run. Such an event then finds eResyncNeedSnapshotCompleteMsg.
    switch (sinkState()) {
    case eRunning:
        if (packetType == ePacketPolicyEvent && mpoPartialPaths->hasEntries() && resyncRetryDue())
            requestResync(RESYNC_PARTIAL, MsgAddress());
        break;
    case eRunningDuringSnapshot:
        endOfSnapshotStep(entry);
        break;
    case eResyncNeedSnapshotCompleteMsg:
        logWhileAwaitingSnapshotComplete(entry);
        if (deferredForRun) {
            // The event counts as processed although its body still waits in mqDeferred.
            // processLog is skipped now, and processDeferredLog applies the copy when the run has
            // succeeded.
            recordProcessed(entry);
            return !mbPaused;
        }
        break;
    case eResyncNeedCompletedMsg:
        SINK_TRACE(TraceAlways, << "Should not get here");
        break;
    case eResyncNeedStartLog:
        logWhileAwaitingStartLog(entry);
        if (deferredForRun) {
            recordProcessed(entry);
            return !mbPaused;
        }
        break;
    case eResyncNeedEndLog:
        logWhileAwaitingEndLog(entry);
        break;
    case eValidate:
        break;
    }
    // There are three ways out of a failure. During the snapshot it is ignored and the entry is
    // recorded; if the destination cannot even keep earlier changes, nothing is acknowledged;
    // otherwise the entry is answered by nakOrAck and the mark asks for a resynchronisation.
    if (!processLog(entry)) {
        if (sinkState() == eRunningDuringSnapshot) {
            SINK_TRACE(TraceNormal, << "A file operation failed during a snapshot, ignore failure");
        } else if (acknowledgesDurableOnly() && !commitProcessed(true)) {
            // The destination cannot keep what it took: the entry stays
            // unacknowledged, so the source sends it again.
            SINK_TRACE(TraceAlways, << "The destination cannot keep its changes; sequence" << Quarn::hex
                                    << entry.sequence() << "is not acknowledged");
            logResyncRequired(QStringLiteral("File operation failed"), true, eLogLevelFailure);
            return !mbPaused;
        } else {
            // The single entry is not tried again here. Outside synchronous mode the sequence
            // moves past it, and the resynchronisation asked for next has to make up for what it
            // would have changed.
            nakOrAck(entry.sequence());
            SINK_TRACE(TraceNormal, << "A file operation failed, ask to perform a resync");
            logResyncRequired(QStringLiteral("File operation failed"), true, eLogLevelFailure);
            return !mbPaused;
        }
    }
    recordProcessed(entry);
    return !mbPaused;
}

// The acknowledged sequence is sent once more before the rules change. If the new set does not
// load the sink is set to retire, and handleGotLogs ends the message loop on seeing that.
bool DataSink::changeRuleSet(unsigned ruleSetId)
{
    SINK_TRACE(TraceNormal, << "Need to change from rule set" << moStateFile.ruleSet() << "to" << ruleSetId);
    forceAck();
    if (makeRulesCurrent(ruleSetId))
        return true;
    SINK_TRACE(TraceAlways, << "Failed to load rule set");
    setRetiring(true);
    return false;
}

// Copies the state file's sequence to the atomic and calls mfAckRaised if it went up. From 40 to
// 45 the callback runs, from 45 to 45 it does not. The callback is optional and is tested first.
void DataSink::publishAckSequence()
{
    std::uint64_t const sequence = moStateFile.sequenceNumber();
    // A synchronous sink sends its acknowledgements itself, so its collector
    // has nothing to hurry for.
    if (mulAckSequence.exchange(sequence, std::memory_order_acq_rel) < sequence && mfAckRaised &&
        meCommsMode != eCommsSync)
        mfAckRaised();
}

// The stored sequence only goes up. With 40 acknowledged, 50 held and 60 given, commitProcessed
// first tries to make 50 durable and record it, then 60 is written. A lower or equal number is not
// stored, but a synchronous stream still sends it.
void DataSink::setAck(std::uint64_t sequence)
{
    if (sequence > ackSequence()) {
        // What was applied before it goes first.
        commitProcessed();
        SINK_TRACE(TraceVerbose, << "Ack set to" << Quarn::hex << sequence);
        bool const ok = moStateFile.sequenceNumber(sequence);
        publishAckSequence();
        if (!ok)
            logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to write to state file"), {});
    }
    if (meCommsMode == eCommsSync && sequence != 0)
        sendAck(sequence);
}

// Entries take one of two ways. A destination that acknowledges only durable changes just notes
// the highest sequence and its size, and commitProcessed does the rest; otherwise the state file
// is written at once and the acknowledgement follows.
void DataSink::recordProcessed(LogEntry const& entry)
{
    std::uint64_t const sequence = entry.sequence();
    if (acknowledgesDurableOnly()) {
        if (sequence > mulHeldSequence) {
            mulHeldSequence = sequence;
            muiHeldSize = entry.bodySize();
        }
        // The pacer hears of each entry's size, even of one that does not raise the held sequence,
        // as its changes have to be made durable too.
        moDurablePacer.taken(DurablePacer::Clock::now(), entry.bodySize());
        return;
    }
    if (sequence > ackSequence()) {
        bool const ok = moStateFile.sequenceNumberAndSize(sequence, entry.bodySize());
        publishAckSequence();
        if (!ok)
            logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to write to state file"), {});
    }
    if (meCommsMode == eCommsSync)
        sendAck(sequence);
}

// Makes the changes behind the held sequence durable and then acknowledges it, so one call covers
// all entries taken since the last commit. On failure the held sequence stays, and the next call
// tries for the same entries again. evenEmpty asks for the attempt with nothing held, to learn
// whether the destination still keeps changes.
bool DataSink::commitProcessed(bool evenEmpty)
{
    if (mulHeldSequence == 0 && !evenEmpty)
        return true;
    auto const start = DurablePacer::Clock::now();
    // This must come before the state file is written. The other way round, a crash in between
    // would leave a sequence acknowledged whose changes are lost, and the source would not send
    // them again.
    bool const durable = makeDurable();
    moDurablePacer.made(start, DurablePacer::Clock::now());
    if (!durable) {
        SINK_TRACE(TraceAlways, << "Changes up to" << Quarn::hex << mulHeldSequence
                                << "could not be made durable; not acknowledged");
        return false;
    }
    std::uint64_t const sequence = mulHeldSequence;
    mulHeldSequence = 0;
    // Happens after an attempt with evenEmpty and nothing held: the changes are durable, but there
    // is no sequence to record or send.
    if (sequence == 0)
        return true;
    if (sequence > ackSequence()) {
        bool const ok = moStateFile.sequenceNumberAndSize(sequence, muiHeldSize);
        publishAckSequence();
        if (!ok)
            logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to write to state file"), {});
    }
    if (meCommsMode == eCommsSync)
        sendAck(sequence);
    return true;
}

// Called after each batch and by the timer. A synchronous stream is committed at once because its
// acknowledgements go out from the commit; others wait as long as the pacer asks, so that one
// commit can serve several batches.
void DataSink::commitWhenDue()
{
    if (mulHeldSequence == 0)
        return;
    DurablePacer::Clock::duration const wait = moDurablePacer.wait(DurablePacer::Clock::now());
    if (meCommsMode == eCommsSync || wait == DurablePacer::Clock::duration::zero()) {
        commitProcessed();
        return;
    }
    // One timer is enough. Entries that come while it runs do not set another, since
    // handleCommitDue works out the remaining wait again.
    if (mbCommitTimerSet)
        return;
    // Rounded up, so the timer does not fire before the point is due. A wait of 0.4 ms gives 1 ms,
    // where rounding down would give 0.
    auto const milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    mbCommitTimerSet = Quarn::Timer::set(COMMIT_DUE, static_cast<unsigned>(milliseconds), QString());
    // Without a timer nothing would be sure to bring the held entries to a commit, so it is made
    // now.
    if (!mbCommitTimerSet)
        commitProcessed();
}

MsgResult DataSink::handleCommitDue(Msg const&)
{
    // Cleared before the next call, which would otherwise take the timer for still running and
    // return without setting a new one.
    mbCommitTimerSet = false;
    // Entries taken since the timer was set may have moved the point on.
    commitWhenDue();
    return Quarn::eMsgResultHandled;
}

// Only a synchronous stream reports the failed entry. In the other modes the sequence moves on as
// if it had succeeded, which is why handleLog sets the resync mark after this call.
void DataSink::nakOrAck(std::uint64_t sequence)
{
    if (meCommsMode == eCommsSync)
        sendNak(sequence);
    else
        setAck(sequence);
}

// Sends the published sequence in any comms mode, even if it was sent before. Entries held for a
// commit are not included.
void DataSink::forceAck()
{
    std::uint64_t const sequence = ackSequence();
    if (sequence != 0) {
        SINK_TRACE(TraceVerbose, << "Force Ack" << Quarn::hex << sequence);
        sendAck(sequence);
    }
}

// Applies the batch policy event that handleLog put aside. It is rebuilt from the copied bytes and
// indexed before use, and the bytes are released only afterwards, as the cursor points into them.
// With nothing put aside, only the time override is reset.
void DataSink::processDeferredLog()
{
    if (!mqDeferred.isEmpty()) {
        LogEntry entry;
        Quarn::Extent cursor(mqDeferred.constData(), static_cast<unsigned>(mqDeferred.size()));
        if (entry.receive(cursor) && entry.reindex(nullptr, nullptr)) {
            // The event gets the time reported for the snapshot instead of the time it was logged,
            // because it is applied to what the run has just copied.
            if (muiTimeOverride != 0 && entry.record() != nullptr)
                const_cast<LogRecord*>(entry.record())->time = muiTimeOverride;
            processLog(entry);
        } else {
            SINK_TRACE(TraceDebug, << "Failed to receive log entry");
        }
    }
    mqDeferred.clear();
    muiTimeOverride = 0;
}

// The lookup changes the tables: a closed handle that is asked for leaves the closed table, and
// goes back among the open ones if it is still valid. The next lookup of that id then finds it
// there. An invalid one is dropped, and the result is empty, as for an unknown id.
DataSink::OpenHandlePtr DataSink::findHandle(unsigned id)
{
    auto const open = mtOpenHandles.constFind(id);
    if (open != mtOpenHandles.cend())
        return open.value();
    auto const closed = mtClosedHandles.find(id);
    if (closed == mtClosedHandles.end())
        return OpenHandlePtr();
    OpenHandlePtr const handle = closed.value();
    mtClosedHandles.erase(closed);
    if (mtClosedHandles.isEmpty()) {
        SINK_TRACE(TraceTesting, << "All Closed handled released");
        // A deadline without waiting handles means nothing, so it goes when the last one leaves
        // the table.
        muiGraceDeadline = 0;
    }
    if (handle && handle->isValid()) {
        SINK_TRACE(TraceTesting, << "used a reopened closed handle");
        mtOpenHandles.insert(id, handle);
        return handle;
    }
    return OpenHandlePtr();
}

// This and the next two tests go through findHandle, so merely asking can bring a closed handle
// back. An unknown id gives false in each of them, so false for one kind does not imply another.
bool DataSink::handleIsKind1(unsigned id)
{
    OpenHandlePtr const handle = findHandle(id);
    if (handle)
        SINK_TRACE(TraceTesting, << "handle" << id << handle->kind());
    return handle && handle->kind() == 1;
}

bool DataSink::handleIsKind2(unsigned id)
{
    OpenHandlePtr const handle = findHandle(id);
    return handle && handle->kind() == 2;
}

bool DataSink::handleIsKind3(unsigned id)
{
    OpenHandlePtr const handle = findHandle(id);
    return handle && handle->kind() == 3;
}

// ---- Resynchronisation and validation

bool DataSink::fromReceiver(Msg const& msg) const
{
    // Once moReceiver is cleared this is false for any sender, so a late message from a receiver
    // that has ended is ignored.
    return moReceiver && msg.source() == moReceiver;
}

void DataSink::receiverStarting(ChildPointer const& child)
{
    // Notes the child whose address is not yet in moReceiver. Until performResync puts it there,
    // keptFromReceiver collects that child's messages; leftovers of an earlier start are removed
    // here.
    mpoStartingReceiver = child;
    mqKeptFromReceiver.clear();
}

// A reply is what a receiver sends at the end of its work, so one in the queue shows that it did
// run. performResync then counts the start as successful even if it was reported as failed.
bool DataSink::keptReplyOfStartingReceiver() const
{
    return std::any_of(mqKeptFromReceiver.cbegin(), mqKeptFromReceiver.cend(),
                       [](Msg const& msg) { return msg.name() == RESYNC_REPLY; });
}

// True means that the message was put aside and the handler has to return at once. Messages are
// appended, so their order is kept for performResync. With a receiver already known, or from
// another sender, nothing is kept.
bool DataSink::keptFromReceiver(Msg const& msg)
{
    if (moReceiver || !mpoStartingReceiver || !mpoStartingReceiver->address() ||
        msg.source() != mpoStartingReceiver->address())
        return false;
    mqKeptFromReceiver.append(msg);
    return true;
}

// The single place where the state changes after construction. The hooks run first, then the paths
// are settled, then meState is stored, and the distributor is told last, so that it hears of a
// state already in force.
void DataSink::changeState(StateE state)
{
    StateE const old = sinkState();
    SINK_TRACE(TraceNormal, << "Change state from" << stateName(old) << "to" << stateName(state));
    if (state == eResyncNeedCompletedMsg)
        startResync();
    // The range test depends on the order of the enumerators in StateE. A state placed between
    // these two would count as part of a run and clear the partial paths on the way out.
    if (state == eRunning && old >= eRunningDuringSnapshot && old <= eResyncNeedEndLog) {
        if (old == eRunningDuringSnapshot || old == eResyncNeedCompletedMsg)
            endResync();
        // A run that brought the destination in step covered the paths;
        // after a failed one they are what the next run has to do.
        boost::mutex::scoped_lock lock(moLock);
        if (!mbRunFailed)
            mpoPartialPaths->clear();
    }
    if (state == eRunning || state == eRunningDuringSnapshot)
        mbHoldsEntries = false;
    {
        boost::mutex::scoped_lock lock(moLock);
        if (state == eRunning) {
            // Reset only now, because the step above needs it to decide whether the partial paths
            // are kept.
            mbRunFailed = false;
            mtPartialPathsSent.clear();
        }
        meState = state;
    }
    // The node statistics show a run from its request to its end.
    unsigned const running = state == eRunning ? 0u : msResyncType == RESYNC_VALIDATE ? 2u : 1u;
    // Steps within a run send nothing: from waiting for the snapshot to waiting for its start
    // entry the number stays 1. A message goes out when it changes, say from 0 to 2 when a
    // validation begins and back to 0 at its end.
    if (running != muiRunningAnnounced) {
        muiRunningAnnounced = running;
        announceResyncRequired(resyncRequired());
    }
}

// True means that the request was taken, either as a new run or by widening the one that waits. A
// new run needs eRunning and no child; a receiver still on its way out therefore makes the request
// fail as well.
bool DataSink::requestResync(QString const& asked, MsgAddress const& requester)
{
    SINK_TRACE(TraceDebug, << "IN:requestResync" << asked << requester.toXml());
    // A marked destination may have lost changes to any path: a partial run
    // would leave the others as they are.
    QString const type = asked == RESYNC_PARTIAL && startsOwnFullResync() ? RESYNC_FULL : asked;
    if (type != asked)
        SINK_TRACE(TraceNormal, << "The destination needs a whole resynchronisation, not a partial one");
    bool const required = (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0;
    if (!required && type == RESYNC_FULL) {
        SINK_TRACE(TraceVerbose, << "Ignore full resync request, we do not require it");
        return false;
    }
    if (childCount() != 0) {
        SINK_TRACE(TraceAlways, << "Already performing a resync");
        StateE const state = sinkState();
        // A waiting partial run can still become a full one, since the receiver is told the extent
        // only by sendResyncAtSnapshot. Once that message is out it is too late, and the request
        // is refused.
        if (type == RESYNC_FULL && msResyncType == RESYNC_PARTIAL &&
            (state == eResyncNeedSnapshotCompleteMsg || state == eResyncNeedStartLog)) {
            msResyncType = RESYNC_FULL;
            msOperationName = operationName(msResyncType);
            {
                boost::mutex::scoped_lock lock(moLock);
                mpoPartialPaths->clear();
            }
            // In this state handleResyncSnapshotComplete has already run, and it dropped no
            // handles for a partial run, so it is done here. In the earlier state that handler
            // will still do it, as it then sees the new type.
            if (state == eResyncNeedStartLog) {
                if (!mtClosedHandles.isEmpty()) {
                    SINK_TRACE(TraceTesting, << "Full resync discard ClosedHandlePtrHash");
                    mtClosedHandles.clear();
                    muiGraceDeadline = 0;
                }
            }
            return true;
        }
        return false;
    }
    if (sinkState() == eRunning) {
        msResyncType = type;
        moRequester = requester;
        // Values of the previous run must not reach this one. A sequence of 0 means not known yet,
        // and handleResyncReply fills in the end sequence only while it is 0.
        mulStartSnapshotSequence = 0;
        mulEndSnapshotSequence = 0;
        muiTimeOverride = 0;
        mqDeferred.clear();
        performResync();
        return true;
    }
    logMessage(eLogLevelWarning, {},
               QStringLiteral("Unable to resynchronize / validate, the destination is in the wrong state"), {});
    SINK_TRACE(TraceAlways, << "Been asked to sync in wrong state" << stateName(sinkState()));
    return false;
}

// Starts the receiver for the type in msResyncType. Entries are stopped first, because their
// effects would mix with a start that may take a while; at the end they go on, unless an initial
// run holds them back until it is over.
void DataSink::performResync()
{
    SINK_TRACE(TraceDebug, << "IN:performResync" << msResyncType << moRequester.toXml());
    SINK_TRACE(TraceVerbose, << "Stop any log processing");
    pause();
    msOperationName = operationName(msResyncType);
    if (msResyncType == RESYNC_INITIAL && !targetIsEmpty() && !keepDestinationFiles()) {
        // Set before the mark, as setting the mark calls armOwnResync. With this flag still false,
        // the sink would ask for a full run over the files it has just refused to overwrite.
        mbAwaitsRequest = true;
        logResyncRequired(QStringLiteral("Initial synchronization was not possible because destination is not empty"),
                          true, eLogLevelFailure);
    } else {
        // Marks this run. The source's snapshot start entry carries the text back, and
        // logWhileAwaitingSnapshotComplete compares the two to tell its own snapshot from one made
        // for somebody else.
        msCookie = Quarn::Context::machineName().fullName() + msSourcePath + name() +
                   QDateTime::currentDateTime().toString(Qt::ISODate);
        XmlList parameters;
        parameters.set(QStringLiteral("TargetPath"), moStateFile.target(), XmlList::eSetModify);
        parameters.set(QStringLiteral("TargetDisplay"), msTargetDisplay, XmlList::eSetModify);
        parameters.set(QStringLiteral("Type"), msResyncType, XmlList::eSetModify);
        parameters.set(QStringLiteral("Cookie"), msCookie, XmlList::eSetModify);
        parameters.set(QStringLiteral("SourcePath"), msSourcePath, XmlList::eSetModify);
        parameters.set(QStringLiteral("StoreName"), name(), XmlList::eSetModify);
        parameters.set(QStringLiteral("ReplayId"), mpoStream ? mpoStream->replayId() : 0u, XmlList::eSetModify);
        parameters.set(QStringLiteral("LastResync"), static_cast<unsigned>(moStateFile.lastResync()),
                       XmlList::eSetModify);
        // The way to the source (the stream's own route leads here): the
        // receiver starts the sender at its last hop.
        if (mpoStream)
            parameters.set(QStringLiteral("SourceRoute"), mpoStream->sourceDistributor().route().toXml(),
                           XmlList::eSetModify);
        parameters.set(QStringLiteral("Sender"), QStringLiteral("resyncemitter"), XmlList::eSetModify);
        if (msResyncType == RESYNC_VALIDATE)
            parameters.set(QStringLiteral("ValidatorAddress"), moRequester.toXml(), XmlList::eSetModify);
        MsgAddress receiver;
        bool started = startResyncAcceptor(receiver, parameters);
        // Has to be read before the next line, which empties the queue it looks into.
        bool const keptReply = keptReplyOfStartingReceiver();
        QList<Msg> const kept = std::exchange(mqKeptFromReceiver, {});
        if (!started && keptReply) {
            receiver = mpoStartingReceiver->address();
            SINK_TRACE(TraceNormal, << "The receiver" << receiver << "ran and replied before it was seen ready");
            started = true;
        }
        mpoStartingReceiver.reset();
        if (started) {
            // Known from here on, so that fromReceiver accepts the kept messages when they come
            // round again below.
            moReceiver = receiver;
            logMessage(eLogLevelInformation, {}, QStringLiteral("%1s of %2m to %3s requested"),
                       {msOperationName, QString(), msTargetDisplay});
            changeState(eResyncNeedSnapshotCompleteMsg);
            // The receiver of an initial synchronisation finds the
            // destination empty, and copies into it as it found it: what the
            // sink applied meanwhile would fail the run.
            mbHoldsEntries = msResyncType == RESYNC_INITIAL;
            // What the receiver sent meanwhile is handled next, in order, as
            // it would have been had its ready come first.
            if (!kept.isEmpty()) {
                QList<Msg> reversed;
                for (Msg const& msg : kept)
                    reversed.prepend(msg);
                Msg::requeue(reversed);
                // The child may already be gone when the requeued reply is handled. This keeps
                // checkState from taking that for a receiver that ended without a reply and
                // failing the run.
                mbReplyRequeued = keptReply;
            }
        } else {
            // Repeated start failures are logged only when admitRepeated lets one through, along
            // with the number held back before it. The retry below is set for each failure, logged
            // or not.
            unsigned heldBack = 0;
            if (admitRepeated(QStringLiteral("receiver"), heldBack)) {
                SINK_TRACE(TraceAlways, << "Failed to start the sync receiver process" << heldBack << "more times");
                logMessage(eLogLevelInformation, {}, QStringLiteral("%1s process of %2m to %3s failed to start"),
                           {msOperationName, QString(), msTargetDisplay});
                if (heldBack != 0)
                    logMessage(eLogLevelInformation, {},
                               QStringLiteral("The resynchronization process of %1m to %2s failed to start %3s more "
                                              "times"),
                               {QString(), msTargetDisplay, QString::number(heldBack)});
            }
            retryResyncLater(msResyncType);
        }
    }
    // The sink stays paused on purpose; handleResyncReply or checkState resumes it when the run is
    // over.
    if (mbHoldsEntries) {
        SINK_TRACE(TraceNormal, << "Take no entries until the run ends");
        return;
    }
    resume();
}

// Tells the receiver to go ahead once the sink stands at the snapshot's start, and what to copy:
// the paths of a partial run, or everything. The locks end with their blocks, since changeState
// takes moLock again.
void DataSink::sendResyncAtSnapshot()
{
    XmlList body;
    if (msResyncType == RESYNC_PARTIAL) {
        boost::mutex::scoped_lock lock(moLock);
        // A copy of the paths is kept so that resyncFailed can put them back. The tree itself is
        // emptied, so paths added from now on can be told from those already sent.
        mtPartialPathsSent = mpoPartialPaths->paths();
        for (QString const& path : mtPartialPathsSent)
            body.set(QStringLiteral("PartialPath"), path, XmlList::eSetCreate);
        mpoPartialPaths->clear();
    } else {
        body.set(QStringLiteral("Full"), true, XmlList::eSetModify);
        boost::mutex::scoped_lock lock(moLock);
        mpoPartialPaths->clear();
    }
    Msg(moReceiver, AT_SNAPSHOT, body).send();
    SINK_TRACE(TraceNormal, << "Wait for resync completed message");
    changeState(eResyncNeedCompletedMsg);
    // No entry is taken until the receiver has replied, which is why handleLog does not expect to
    // run in eResyncNeedCompletedMsg.
    pause();
}

// Marks the destination, keeps the paths and plans the retry, but leaves the state alone. Callers
// follow it with changeState(eRunning) and resume(), in that order: changeState has to see
// mbRunFailed, or it would clear the paths put back here.
void DataSink::resyncFailed()
{
    if ((moStateFile.flags() & StateFile::RESYNC_REQUIRED) == 0)
        setResyncRequired(true);
    {
        // The paths a failed partial run took wait for the next one.
        boost::mutex::scoped_lock lock(moLock);
        mbRunFailed = true;
        if (msResyncType == RESYNC_PARTIAL)
            for (QString const& path : mtPartialPathsSent)
                mpoPartialPaths->addPath(path);
        mtPartialPathsSent.clear();
    }
    logMessage(eLogLevelFailure, resyncLogTags(true, msOperationName + QStringLiteral(" failed")),
               QStringLiteral("%1s of %2m to %3s failed"), {msOperationName, QString(), msTargetDisplay});
    // What the failed one left of the partial paths waits for the pause
    // before it is asked for again; a whole one is left for its requester.
    retryResyncLater(RESYNC_PARTIAL);
}

// Sets the time of the next attempt, and the timer if the loop runs. The pause starts at
// RESYNC_RETRY_FIRST_MS and doubles with each failure, so it is two and then four times that,
// until RESYNC_RETRY_LAST_MS caps it.
void DataSink::retryResyncLater(QString const& type)
{
    // A validation is asked for by someone, who asks again.
    if (type == RESYNC_VALIDATE)
        return;
    unsigned long long const now = Quarn::LogLimiter::monotonicMs();
    // The pause goes back to its start only if the last success is at least the longest pause ago.
    // A destination that fails again soon after a success carries on with the pause it had
    // reached.
    if (mulResyncSucceededAt != 0 && now - mulResyncSucceededAt >= RESYNC_RETRY_LAST_MS)
        muiResyncRetryMs = 0;
    muiResyncRetryMs =
        muiResyncRetryMs == 0 ? RESYNC_RETRY_FIRST_MS : std::min(muiResyncRetryMs * 2, RESYNC_RETRY_LAST_MS);
    mulResyncRetryAt = now + muiResyncRetryMs;
    // A partial one is asked for only while partial paths wait; the others
    // once.
    if (msRetryType.isEmpty() || type == RESYNC_FULL || type == RESYNC_INITIAL)
        msRetryType = type;
    SINK_TRACE(TraceNormal, << "Ask for the resynchronisation again in" << muiResyncRetryMs << "ms");
    // Only a sink whose loop runs takes the timer's message.
    if (moSelfPost && !Quarn::Timer::set(RESYNC_RETRY, muiResyncRetryMs, QString()))
        SINK_TRACE(TraceAlways, << "Failed to set the resynchronisation retry timer");
}

// Holds back the partial runs that the log processing asks for while a failure's pause lasts. A
// pause of 0 means that none is in force; after a success mulResyncRetryAt is the time of that
// success, so the answer is true at once.
bool DataSink::resyncRetryDue() const
{
    return muiResyncRetryMs == 0 || Quarn::LogLimiter::monotonicMs() >= mulResyncRetryAt;
}

// Asks again for what failed, or for what is needed by now. The saved type is taken and cleared
// first, so each way out that wants another attempt has to store it again.
MsgResult DataSink::handleResyncRetry(Msg const&)
{
    QString const type = msRetryType;
    msRetryType.clear();
    // A run under way asks again itself if it fails.
    if (sinkState() != eRunning)
        return Quarn::eMsgResultHandled;
    if (childCount() != 0) {
        // The run has ended but its receiver is still going: asked for
        // again once the receiver has gone.
        SINK_TRACE(TraceNormal, << "Ask for the resynchronisation again once the receiver has gone");
        msRetryType = type;
        mbRetryAwaitsReceiver = true;
        return Quarn::eMsgResultHandled;
    }
    if (mbPaused || !keepsChanges()) {
        // Held (the replication paused, or a destination that cannot keep
        // what it takes): asked for again after the next pause.
        SINK_TRACE(TraceNormal, << "The destination cannot take a resynchronisation now");
        // This lengthens the pause like a failure would, so a destination that stays unable is
        // asked less and less often.
        retryResyncLater(type);
        return Quarn::eMsgResultHandled;
    }
    // The present need counts before the saved type. If a partial run was to be repeated but the
    // mark has been set since, own is the full type and that is asked for; a saved partial run
    // whose paths are gone leads to nothing.
    QString const own = ownResyncType();
    SINK_TRACE(TraceNormal, << "Ask again for the resynchronisation" << type << own);
    if (own == RESYNC_FULL)
        requestResync(RESYNC_FULL, MsgAddress());
    else if (type == RESYNC_FULL || type == RESYNC_INITIAL)
        requestResync(type, MsgAddress());
    else if (own == RESYNC_PARTIAL)
        requestResync(RESYNC_PARTIAL, MsgAddress());
    return Quarn::eMsgResultHandled;
}

// Both the end of a run and checkState come here, as either may be the first to see that the child
// is gone. The request is not made directly but by a timer of 1 ms, so that it passes through
// handleResyncRetry and its checks.
void DataSink::retryOnceReceiverGone()
{
    if (!mbRetryAwaitsReceiver || childCount() != 0 || sinkState() != eRunning)
        return;
    mbRetryAwaitsReceiver = false;
    if (moSelfPost && !Quarn::Timer::set(RESYNC_RETRY, 1, QString()))
        SINK_TRACE(TraceAlways, << "Failed to set the resynchronisation retry timer");
}

bool DataSink::admitRepeated(QString const& key, unsigned& heldBack)
{
    return moRepeats.admit(key, heldBack);
}

// The start entry can arrive in the log before the receiver has reported the snapshot's sequences,
// so it is known by its cookie. Pausing there keeps later entries in the list, and
// handleResyncSnapshotComplete takes the pause as the sign that the start has been reached.
void DataSink::logWhileAwaitingSnapshotComplete(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    SINK_TRACE(TraceNormal, << "Got a log" << Quarn::hex << entry.sequence() << "when performing a sync"
                            << stateName(sinkState()));
    if (record != nullptr && record->packetType == ePacketLogMsg) {
        SINK_TRACE(TraceDebug, << "Got a" << record->item.msg.type << "type log message");
        if (record->item.msg.type == BINARY_LOG_TYPE_SNAPSHOT_START) {
            QString const cookie = record->item.msg.text ? QString::fromUtf8(record->item.msg.text) : QString();
            SINK_TRACE(TraceDebug, << "Cookie" << cookie);
            if (cookie == msCookie) {
                SINK_TRACE(TraceNormal, << "Got the start snapshot log we are looking for");
                pause();
            }
        }
    }
}

// By now the start sequence is known, so entries are compared by number. With a start at 100,
// entry 99 passes, 100 sends the go-ahead if it is a snapshot start, and 101 means that the mark
// was missed and the run fails.
void DataSink::logWhileAwaitingStartLog(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    SINK_TRACE(TraceNormal, << "Got a log" << Quarn::hex << entry.sequence() << "when performing a sync"
                            << stateName(sinkState()));
    if (entry.sequence() > mulStartSnapshotSequence) {
        SINK_TRACE(TraceAlways, << "Missed start of snapshot log");
        mulStartSnapshotSequence = 0;
        mulEndSnapshotSequence = 0;
        if ((moStateFile.flags() & StateFile::RESYNC_REQUIRED) == 0)
            setResyncRequired(true);
        logMessage(eLogLevelFailure, resyncLogTags(true, msOperationName + QStringLiteral(" failed")),
                   QStringLiteral("%1s of %2m to %3s failed, missing snapshot log"),
                   {msOperationName, QString(), msTargetDisplay});
        // The receiver waits for the go-ahead at the snapshot, which will not
        // come now: it ends, and the next run can start.
        Msg(moReceiver, SHUTDOWN_POST, XmlList()).send();
        muiTimeOverride = record ? record->time : 0;
        {
            boost::mutex::scoped_lock lock(moLock);
            // Set by hand because resyncFailed is not used on this way out. The paths of a partial
            // run have not been sent yet, and with this flag changeState leaves them in the tree
            // for the next run.
            mbRunFailed = true;
        }
        changeState(eRunning);
        resume();
        retryResyncLater(msResyncType);
    } else if (record != nullptr && record->packetType == ePacketLogMsg) {
        SINK_TRACE(TraceDebug, << "Got a" << record->item.msg.type << "type log message");
        if (record->item.msg.type == BINARY_LOG_TYPE_SNAPSHOT_START) {
            SINK_TRACE(TraceDebug, << "Cookie" << (record->item.msg.text ? record->item.msg.text : ""));
            if (entry.sequence() == mulStartSnapshotSequence) {
                SINK_TRACE(TraceNormal, << "Got the start snapshot log we are looking for");
                sendResyncAtSnapshot();
            }
        }
    }
}

// Reached only in a validation, which does not wait for a start mark. handleLog does not use the
// result.
bool DataSink::logWhileAwaitingEndLog(LogEntry& entry)
{
    if (entry.sequence() > mulEndSnapshotSequence) {
        SINK_TRACE(TraceAlways, << "Missed end of snapshot log");
        mulStartSnapshotSequence = 0;
        mulEndSnapshotSequence = 0;
        // The state stays as it is. The receiver's reply, or its end without one as seen by
        // checkState, brings the sink back to eRunning.
        Msg(moReceiver, SHUTDOWN_POST, XmlList()).send();
    } else if (isLogMessage(entry.record(), BINARY_LOG_TYPE_SNAPSHOT_END) &&
               entry.sequence() == mulEndSnapshotSequence) {
        SINK_TRACE(TraceNormal, << "Got the end snapshot log we are looking for");
        // The destination must stand still at the end of the snapshot while it is compared. The
        // state changes before the request goes out, since the mirror reply counts in eValidate
        // only.
        pause();
        changeState(eValidate);
        Msg(moReceiver, MIRROR_REQUEST, XmlList()).send();
    }
    return true;
}

// Ends the stretch in which failures of processLog are ignored. With the end at 200, entry 199
// leaves the state alone, the end mark 200 reports the snapshot and returns to eRunning, and 201
// returns to eRunning without that report.
void DataSink::endOfSnapshotStep(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    if (entry.sequence() > mulEndSnapshotSequence) {
        SINK_TRACE(TraceAlways, << "Missed the end of snapshot log");
        mulEndSnapshotSequence = 0;
        muiTimeOverride = record ? record->time : 0;
        changeState(eRunning);
    } else if (isLogMessage(record, BINARY_LOG_TYPE_SNAPSHOT_END) && entry.sequence() == mulEndSnapshotSequence) {
        SINK_TRACE(TraceNormal, << "Got the end snapshot log we are looking for");
        muiTimeOverride = record->time;
        // For a batch stream handleResyncReply reports the snapshot, so it is not done here.
        if (!mpoStream || !mpoStream->batchMode())
            resyncSnapshot(msResyncType == RESYNC_FULL ? QStringLiteral("Resynchronization")
                                                        : QStringLiteral("Initial Synchronization"));
        changeState(eRunning);
    }
}

// Takes the bounds of the snapshot from the receiver and decides what to wait for next. A message
// that came before the receiver's address was known is put aside first; otherwise the sender check
// would throw it away.
MsgResult DataSink::handleResyncSnapshotComplete(Msg const& msg)
{
    if (keptFromReceiver(msg))
        return Quarn::eMsgResultHandled;
    if (!fromReceiver(msg) || sinkState() != eResyncNeedSnapshotCompleteMsg) {
        SINK_TRACE(TraceVerbose, << "Ignore snapshot complete");
        return Quarn::eMsgResultHandled;
    }
    snapshotStartTime(msg.get(QStringLiteral("StartSnapshotTimeStamp"), 0u));
    mulStartSnapshotSequence = msg.get(QStringLiteral("StartSnapshotSequence"), 0ull);
    mulEndSnapshotSequence = msg.get(QStringLiteral("EndSnapshotSequence"), 0ull);
    SINK_TRACE(TraceAlways, << "StartSnapshotSequence" << Quarn::hex << mulStartSnapshotSequence);
    SINK_TRACE(TraceAlways, << "EndSnapshotSequence" << Quarn::hex << mulEndSnapshotSequence);
    muiTimeOverride = msg.get(QStringLiteral("EndSnapshotTimeStamp"), 0u);
    bool found = false;
    // The details are optional. If they are there they replace the present ones and are saved at
    // once, so a restart during the run finds them.
    XmlList const details = msg.getXmlList(&found, QStringLiteral("NotToBackupDetails"));
    if (found) {
        SINK_TRACE(TraceDebug, << "Reset NotToBackup details");
        moNotToBackup.details(details);
        saveState();
    }
    // Both numbers must be there and in order: 100 and 200 pass, while 100 and 100 do not. A
    // missing value reads as 0 and fails as well.
    bool const good = mulStartSnapshotSequence != 0 && mulEndSnapshotSequence != 0 &&
                      mulStartSnapshotSequence < mulEndSnapshotSequence;
    auto abort = [this] {
        SINK_TRACE(TraceAlways, << "Invalid sequence number supplied");
        logMessage(eLogLevelFailure, {},
                   QStringLiteral("%1s process of %2m to %3s invalid snapshot data supplied, aborting"),
                   {msOperationName, QString(), msTargetDisplay});
        // Only asks the receiver to stop. Its reply, or its end as seen by checkState, then
        // finishes the run.
        ChildList const children = childList();
        if (!children.isEmpty())
            children.first()->shutdown();
    };
    if (msResyncType == RESYNC_VALIDATE) {
        if (good) {
            // A validation changes nothing in the destination and so waits for the end mark
            // straight away, with entries being applied until then.
            changeState(eResyncNeedEndLog);
        } else {
            abort();
            changeState(eValidate);
        }
        resume();
        return Quarn::eMsgResultHandled;
    }
    if (good) {
        // Paused: at the start mark, or holding every entry.
        if (mbPaused)
            sendResyncAtSnapshot();
        else
            changeState(eResyncNeedStartLog);
        // Closed handles date from before the snapshot, and a run over the whole destination
        // replaces what they stood for. A partial run keeps them, unless requestResync widens it
        // later.
        if (msResyncType == RESYNC_FULL || msResyncType == RESYNC_INITIAL) {
            if (!mtClosedHandles.isEmpty()) {
                SINK_TRACE(TraceTesting, << "Full resync discard ClosedHandlePtrHash");
                mtClosedHandles.clear();
                muiGraceDeadline = 0;
            }
        }
    } else {
        abort();
        changeState(eResyncNeedCompletedMsg);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult DataSink::handleResyncSnapshotMirrorReply(Msg const& msg)
{
    if (!fromReceiver(msg))
        return Quarn::eMsgResultHandled;
    if (sinkState() == eValidate) {
        // Put off only after sender and state have been checked, so a message that would be
        // ignored anyway is not kept for later. This is why the handler is registered as not
        // deferrable.
        if (deferred(msg))
            return Quarn::eMsgResultHandled;
        SINK_TRACE(TraceVerbose, << "Got validate snapshot reply");
        changeState(eRunning);
        resume();
    } else {
        SINK_TRACE(TraceVerbose, << "Ignore validate snapshot reply, in wrong state" << stateName(sinkState()));
    }
    return Quarn::eMsgResultHandled;
}

// Ends a run by the receiver's result: 0 is success, and 1 to 5 are failures. It is registered
// without the destination's lock and waits for the child to exit first, so everything after that
// wait has the destination to itself.
MsgResult DataSink::handleResyncReply(Msg const& msg)
{
    if (keptFromReceiver(msg) || !fromReceiver(msg))
        return Quarn::eMsgResultHandled;
    // Cleared before the wait. checkState takes a set address without a child for a receiver that
    // ended without a reply, and would fail a run whose reply is in hand.
    moReceiver.clear();
    mbReplyRequeued = false;
    if (childCount() != 0)
        waitForExit(childList().first());
    // A reply without a result counts as 3, the one failure that is acted on in any state.
    unsigned const result = msg.get(QStringLiteral("Result"), 3u);
    if (mulEndSnapshotSequence == 0)
        mulEndSnapshotSequence = msg.get(QStringLiteral("EndSnapshotSequence"), 0ull);
    snapshotStartTime(msg.get(QStringLiteral("StartSnapshotTimeStamp"), 0u));
    StateE const state = sinkState();
    if (result == 0 && (state == eResyncNeedSnapshotCompleteMsg || state == eResyncNeedStartLog)) {
        // A receiver that reports completion before the snapshot reached
        // this sink has not brought the destination in step.
        SINK_TRACE(TraceAlways, << "Should not get here in state" << stateName(state));
        resyncFailed();
        changeState(eRunning);
        resume();
    } else if (result == 0) {
        // The pause the failures before reached stays: a destination that
        // cannot keep what comes after this run (its writes fail again) is
        // asked for again no sooner than that.
        mulResyncSucceededAt = Quarn::LogLimiter::monotonicMs();
        mulResyncRetryAt = mulResyncSucceededAt;
        msRetryType.clear();
        mbRetryAwaitsReceiver = false;
        Quarn::Timer::cancel(RESYNC_RETRY);
        if (msResyncType != RESYNC_PARTIAL && msResyncType != RESYNC_VALIDATE)
            mbAwaitsRequest = false;
        bool const flagSet = (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0;
        Quarn::Log::Attributes tags;
        // A partial run leaves the mark alone, because it has covered only its own paths.
        if (msResyncType != RESYNC_PARTIAL && flagSet) {
            setResyncRequired(false);
            // In this case the batch policy event itself raised the mark, and that was logged
            // without tags. Its end is then logged without them too, so no tagged end appears
            // without a tagged beginning.
            bool const batchHeld = mpoStream && mpoStream->batchMode() && !mqDeferred.isEmpty() &&
                                   !mbBatchResyncWasRequired;
            if (!batchHeld)
                tags = resyncLogTags(false, msOperationName + QStringLiteral(" succeeded"));
        }
        logMessage(eLogLevelInformation, tags, QStringLiteral("%1s of %2m to %3s succeeded"),
                   {msOperationName, QString(), msTargetDisplay});
        if (msResyncType != RESYNC_PARTIAL)
            mbBatchResyncWasRequired = false;
        if (msResyncType == RESYNC_FULL) {
            SINK_TRACE(TraceVerbose, << "Successfull full resync, reset log error count");
            muiErrorCount = 0;
            // Stored before the switch below, since processDeferredLog resets muiTimeOverride to
            // 0. The value goes out as LastResync with the next request.
            moStateFile.lastResync(muiTimeOverride);
        }
        SINK_TRACE(TraceNormal, << "Resync succeeded state is" << stateName(state));
        switch (state) {
        // For held entries and a start mark of 500 the sequence becomes 499. After resume()
        // handleGotLogs passes over entries up to 499 as already replicated and goes on with the
        // mark itself.
        case eResyncNeedCompletedMsg:
            // What the run held back from before the snapshot's start is in
            // the destination now.
            if (mbHoldsEntries)
                setAck(mulStartSnapshotSequence - 1);
            // A batch stream goes straight back to eRunning, after the event that asked for the
            // run or, without one, the report of the snapshot. Other streams stay in
            // eRunningDuringSnapshot until the log has passed the end mark.
            if (mpoStream && mpoStream->batchMode()) {
                if (!mqDeferred.isEmpty())
                    processDeferredLog();
                else
                    resyncSnapshot(msResyncType == RESYNC_FULL ? QStringLiteral("Resynchronization")
                                                                : QStringLiteral("Initial Synchronization"));
                changeState(eRunning);
            } else {
                changeState(eRunningDuringSnapshot);
            }
            resume();
            break;
        case eResyncNeedEndLog:
        case eValidate:
            changeState(eRunning);
            resume();
            break;
        // A validation ends here if its mirror reply has already put the sink back into eRunning;
        // there is nothing left to change.
        default:
            break;
        }
    } else if (result >= 1 && result <= 5) {
        if (result == 5)
            SINK_TRACE(TraceAlways, << "The sending machine is shuting down");
        // During a run any of these results fails it. With the sink back in eRunning or
        // eRunningDuringSnapshot, only result 3 still counts as a failure, and the others are
        // passed over.
        if (state != eRunning && state != eRunningDuringSnapshot) {
            resyncFailed();
            changeState(eRunning);
            resume();
        } else if (result == 3) {
            resyncFailed();
            changeState(eRunning);
            resume();
        }
    }
    SINK_TRACE(TraceNormal, << "State is now" << stateName(sinkState()));
    // The wait above has seen the child off, so a retry that was held up by it can be set now. A
    // freeze that began during the run is completed after that.
    retryOnceReceiverGone();
    if (ChildManager::state() == CMFreezing)
        frozen();
    return Quarn::eMsgResultHandled;
}

// Catches the receiver that ends without a reply. The base class goes first so that the child
// count is up to date.
void DataSink::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    SINK_TRACE(TraceDebug, << "IN:checkState" << changed << result << msg.name() << state() << childCount());
    ChildManager::checkState(changed, result, msg);
    retryOnceReceiverGone();
    // An address without a child means that no reply was handled, as handleResyncReply clears the
    // address. The address is cleared here too, so the failure is dealt with once.
    if (childCount() == 0 && moReceiver && !mbReplyRequeued) {
        moReceiver.clear();
        StateE const current = sinkState();
        if (current != eRunning && current != eRunningDuringSnapshot) {
            // Whatever the state, a receiver gone without a reply leaves the
            // destination out of step: the request fails.
            resyncFailed();
            changeState(eRunning);
            resume();
        }
        SINK_TRACE(TraceNormal, << "State is now" << stateName(sinkState()));
    }
    simpleFreezeCheckState(changed, result, msg);
    SINK_TRACE(TraceDebug, << "OUT:checkState" << changed << result << msg.name() << state() << childCount());
}

// The state decides whether a path is noted; the result is what addPath reports, and false for a
// path not taken. The state is read before the lock is taken, because sinkState() takes the same
// one.
bool DataSink::addResyncPath(QString const& path, bool force)
{
    StateE const state = sinkState();
    bool taken = false;
    switch (state) {
    case eRunning:
    case eResyncNeedEndLog:
    case eValidate:
        taken = true;
        break;
    case eRunningDuringSnapshot:
        // While the log is still passing through the snapshot failures are ignored, so a path is
        // noted only if the caller insists.
        taken = force;
        break;
    case eResyncNeedSnapshotCompleteMsg:
    case eResyncNeedStartLog:
        // A full run that has not started copying will cover the path anyway. For a partial one it
        // joins the tree, from which sendResyncAtSnapshot takes the paths it sends.
        taken = msResyncType != RESYNC_FULL;
        break;
    case eResyncNeedCompletedMsg:
        taken = msResyncType == RESYNC_FULL || msResyncType == RESYNC_INITIAL;
        break;
    }
    bool first = false;
    if (taken) {
        boost::mutex::scoped_lock lock(moLock);
        first = mpoPartialPaths->addPath(path);
    }
    SINK_TRACE(TraceDebug, << "OUT:addResyncPath" << path << force << ", First" << first);
    return first;
}

void DataSink::traceResyncPaths(int level) const
{
    QStringList paths;
    {
        // The paths are copied under the lock and traced after it is released, so a long list does
        // not hold up others that need the state or the tree.
        boost::mutex::scoped_lock lock(moLock);
        paths = mpoPartialPaths->paths();
    }
    QTRACE(Quarn::eTraceApplication, static_cast<TraceLevelE>(level), << "Need to resync" << paths.size() << "paths");
    for (QString const& path : paths)
        QTRACE(Quarn::eTraceApplication, static_cast<TraceLevelE>(level), << path);
}
