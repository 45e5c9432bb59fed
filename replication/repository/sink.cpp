/*
 * Applies a source's replicated changes to a repository store and decides whether they may be
 * acknowledged. threadMain attaches a context and calls run, which reopens the store with its
 * handles, registers message handlers, hands over to DataSink::run and saves the handles at the
 * end. load chooses the stream and the versioning rules; writes and truncations then reach the
 * store through writePath and truncatePath. Acknowledgement hangs on makeDurable: once it fails,
 * mbCannotKeep stays set and the sink looks for disk space until it can ask its owner to restart.
 * Changes that cannot be applied lead to a partial or whole resynchronisation.
 */
#include "replication/repository/sink.h"

#include "replication/repository/dirkey.h"
#include "replication/repository/fileiorepository.h"
#include "replication/repository/manager.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/resyncthread.h"
#include "replication/repository/storestate.h"
#include "replication/repository/streams.h"

#include "replication/common/resynctree.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/timer.h"

#include "platform/fileapi.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const REPOSITORY = QStringLiteral("Repository");
QString const ACK_LOG = QStringLiteral("AckLog");
QString const NAK_LOG = QStringLiteral("NakLog");
QString const PRIVATE_INSTANCE = QStringLiteral("PrivateInstanceNumber");

// The numbers passed here order as the calls in this code use them: 1 for a plain success or
// notice, 2 for a failed backup, 3 for a backup that still needs a resynchronisation.
LogLevelE level(unsigned value) { return static_cast<LogLevelE>(value); }

// The owner's streams come first; the store's own serve when there is no owner or it has none. The
// result is a plain pointer that may be null, so callers test it and must not keep it beyond its
// holder.
Streams* streamStore(boost::shared_ptr<Manager> const& owner, Store::Pointer const& store)
{
    if (owner && owner->streams())
        return owner->streams().get();
    return store ? store->streams() : nullptr;
}

} // namespace

// The owner and the store may both be null. Without a store the sink still runs, but the methods
// that need one return early. The tree's root is "/" when the separator is a slash and an empty
// string otherwise.
Sink::Sink(boost::shared_ptr<Manager> const& owner, MsgAddress const& acknowledge, QString const& name,
           ReplayStreamPtr const& stream, LogListPtr const& logList, Store::Pointer const& store,
           Qt::CaseSensitivity caseSensitivity, QChar separator)
    : DataSink(name, REPOSITORY, stream, logList,
               boost::make_shared<ResyncTree>(separator == QLatin1Char('/') ? QStringLiteral("/") : QString(),
                                              separator, caseSensitivity)),
      meCaseSensitivity(caseSensitivity),
      mcSeparator(separator),
      mpoOwner(owner),
      mpoStore(store),
      moOwnAddress(Quarn::Context::address()),
      moAcknowledge(acknowledge),
      mpoVersioning(std::make_shared<VersioningRules>(caseSensitivity)),
      mbUncleanStop(store && store->stoppedUncleanly())
{
    // The failure counters belong to the streams and the store and may already be above zero.
    // Their present values become the baseline, so that keepsChanges reacts to failures from here
    // on and not to earlier ones.
    if (Streams* const streams = streamStore(owner, store))
        mulWriteFailures = streams->dataWriteFailures();
    mulAllocationFailures = allocationFailures();
    if (store) {
        // The store's clock at the last durable point. makeDurable moves it forward on success and
        // winds the store back to it on failure.
        muiDurableClock = store->timeStamp();
        mpoDurableHandles = std::make_unique<DurableHandles>(store->storeDirectory());
    }
}

Sink::~Sink()
{
    // A handle's last reference ends its version in the store, and nothing
    // but this sink may hold the store now: the handles go while it is here.
    auto const held = holdStore();
    mtOpenHandles.clear();
    mtClosedHandles.clear();
}

// ---- Thread and run sequence --------------------------------------------------

void Sink::threadMain()
{
    // The context's title comes from the sink's name: repository-42 becomes "Repository Store 42".
    // A name without that prefix is used as it is.
    QString title = name();
    title.replace(QRegularExpression(QStringLiteral("^repository-")), QStringLiteral("Repository Store "));
    {
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eWaitForDisconnect, title, QString(),
                               QString());
        // A context that did not attach skips the run. The inner block then closes, so the context
        // is gone before the thread link is told of the failure.
        if (context) {
            run();
            return;
        }
    }
    moThreadLink.failed();
}

void Sink::run()
{
    Manager::lowerTrace();
    Streams* const streams = streamStore(mpoOwner, mpoStore);
    // Paired with endThread at the bottom of run. The same pointer serves both calls, so the two
    // go to the same streams object.
    if (streams != nullptr)
        streams->beginThread();
    if (mpoStore) {
        // Comes before the handlers and DataSink::run, so that the handle table and the flags in
        // the state file are settled before a request or an entry can use them.
        reopenStore();
        addMsgHandler(USER_SNAPSHOT_REQUEST,
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Msg const& msg) {
                              // The store is held for the whole request, and what has been
                              // processed is committed first, so the snapshot is taken after those
                              // changes. The two resynchronisation handlers below keep the same
                              // order.
                              auto const held = holdStore();
                              commitProcessed();
                              return handleUserSnapshotRequest(msg);
                          })));
        addMsgHandler(SPACE_LOOK, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                      [this](Msg const& msg) { return handleSpaceLook(msg); })));
        addMsgHandler(RESYNC_RULE_SET, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                           [this](Msg const& msg) {
                              auto const held = holdStore();
                              commitProcessed();
                              return handleResyncRuleSet(msg);
                          })));
        addMsgHandler(RESYNC_PATH, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                       [this](Msg const& msg) {
                              auto const held = holdStore();
                              commitProcessed();
                              return handleResyncPath(msg);
                          })));
        {
            // From here until DataSink::run returns, requestRuleSet and requestResyncPath post
            // their work to this thread instead of doing it in the caller's. The lock is needed
            // because they may read the address from other threads.
            std::lock_guard<std::mutex> lock(moThreadLock);
            moThreadAddress = Quarn::Context::address();
        }
        DataSink::run();
        {
            // With the address cleared, later requests are carried out directly by their caller,
            // as no loop is left here to take a message.
            std::lock_guard<std::mutex> lock(moThreadLock);
            moThreadAddress = Quarn::MsgAddress();
        }
        // Runs before the closed handles are dropped and takes its own hold on the store, which is
        // given up again when it returns.
        saveHandles();
        // The handles a gap closed end their versions on the sink's own
        // thread, as the end of their grace would have.
        auto const held = holdStore();
        mtClosedHandles.clear();
    }
    if (streams != nullptr)
        streams->endThread();
}

// Brings the sink's memory in line with what the last run left on disk. The order matters: handles
// are loaded first, the clock is read after them, a restored store then throws the handles away,
// and only the table that remains is given to the durable handles as their starting point.
void Sink::reopenStore()
{
    QString const resume = QDir(mpoStore->storeDirectory()).filePath(RESUME_FILE);
    if (QFile::exists(resume)) {
        // The last run ended so that this one takes the store up again.
        QFile::remove(resume);
        REPOSITORY_TRACE(TraceAlways, << "The store resumes after its disk filled up");
        // Said once the first load has given the sink its stream, and so the
        // store's name.
        mbResumedAfterFull = true;
    }
    loadHandles();
    // Read again after the handles are loaded, because the constructor took its value before them.
    // This is the time makeDurable would wind back to if the first durable point failed.
    muiDurableClock = mpoStore->timeStamp();
    // The reopened handles took up their versions.
    mpoStore->clearRestoredVersions();
    if ((moStateFile.flags() & StateFile::RESTORED) != 0) {
        // The store's files came back from a backup: what the source had
        // open then means nothing now, and the store must be brought in step.
        REPOSITORY_TRACE(TraceAlways, << "Restored store");
        closeAllFiles();
        mtOpenHandles.clear();
        mtClosedHandles.clear();
        moStateFile.flag(StateFile::RESTORED, false);
        moStateFile.flag(StateFile::RESYNC_REQUIRED, true);
        moStateFile.close();
    }
    SinkHandleTable table(mtOpenHandles);
    // The table is recorded against the state file's sequence number. When this fails, keepHandles
    // returns false from then on, so the next makeDurable that gets that far fails too and
    // acknowledgement stops.
    mbHandlesKept = mpoDurableHandles->begin(table, moStateFile.sequenceNumber());
    if (!mbHandlesKept)
        REPOSITORY_TRACE(TraceAlways, << "The open handles of an earlier run may stay; nothing is acknowledged");
}

// Leaves either a complete state or none. When the state cannot be saved in full, it is discarded
// and an empty pointer is committed in its place. If saveState gives no state at all, nothing is
// committed.
void Sink::saveHandles()
{
    if (!mpoStore)
        return;
    auto const held = holdStore();
    std::shared_ptr<Quarn::PagedList> state = mpoStore->saveState();
    SinkHandleTable table(mtOpenHandles);
    // Once the store could not keep its changes, the table in memory holds
    // the opens and closes of entries that were never acknowledged and come
    // again: the next start goes on from the table of the last durable
    // point, as after a kill (the store is marked unclean).
    if (state && !mbCannotKeep && table.save(*state)) {
        mpoStore->commitState(state);
    } else if (state) {
        // No partial state survives: the next start finds no open handles.
        StoreState::discard(state, mpoStore->statePath());
        std::shared_ptr<Quarn::PagedList> none;
        mpoStore->commitState(none);
    }
    // The state file alone speaks for a clean stop.
    if (!mbCannotKeep)
        mpoDurableHandles->discard();
}

// A saved state wins over the durable handles. Without one, the durable table is read only after
// an unclean stop; after a clean stop with no state the table starts empty.
void Sink::loadHandles()
{
    if (!mpoStore)
        return;
    std::shared_ptr<Quarn::PagedList> state = mpoStore->loadState();
    SinkHandleTable table(mtOpenHandles);
    if (state) {
        table.load(*mpoStore, *state);
        mpoStore->releaseState(state);
    } else if (mbUncleanStop) {
        // The opens of the entries acknowledged before the stop.
        mpoDurableHandles->load(*mpoStore, table, moStateFile.sequenceNumber());
    }
}

// ---- Rules ------------------------------------------------------------------------

bool Sink::load()
{
    // Returns false when the rules are not valid or hold no repository stream for this sink. In
    // both cases the state, the store's options and the versioning rules stay as they were.
    ReplayStreamPtr const current = stream();
    if (current)
        REPOSITORY_TRACE(TraceNormal, << "IN:load rules. Source Machine" << current->sourceMachine().fullName()
                                      << "Source" << current->source() << "Target" << current->target() << "RuleSet"
                                      << current->ruleSetId());
    if (!mpoRules || !mpoRules->isValid()) {
        REPOSITORY_TRACE(TraceAlways, << "Rules file not valid");
        return false;
    }
    // A stream of these rules stays; one of other rules is translated.
    ReplayStreamPtr next = current;
    // The rule set ids decide. With a current stream of rule set 7 and rules of id 7 the stream is
    // kept; with rules of id 8 its counterpart is looked up in the new rules. With no current
    // stream there is nothing to translate and the load fails below.
    if (!current || current->ruleSetId() != mpoRules->ruleSetId())
        next = current ? mpoRules->findReplayStream(*current) : ReplayStreamPtr();
    auto const repository = boost::dynamic_pointer_cast<RepositoryStream>(next);
    if (!repository) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to find translation");
        return false;
    }
    updateState(next, next->name(), next->source(), next->target(), next->storeName(), next->commsMode());
    if (mpoStore)
        mpoStore->setOptions(Store::streamOf(*next));
    Quarn::ConfigLocal const suppressions(VersioningRules::SUPPRESSION_FILE);
    // Two case rules are passed to the build: patterns follow the store's own setting, while the
    // last argument is the sensitivity this sink was made with. Without a store, patterns ignore
    // case.
    Qt::CaseSensitivity const patternCase =
        mpoStore && mpoStore->caseSensitive() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    setVersioning(VersioningRules::build(*mpoRules, *repository, suppressions, patternCase, meCaseSensitivity));
    // The flag is cleared before logging, so a later load, as after a rules change, does not
    // repeat the message.
    if (mbResumedAfterFull) {
        mbResumedAfterFull = false;
        logMessage(eLogLevelInformation, {},
                   QStringLiteral("The store %1s resumed after its disk filled up: it goes on from what it had "
                                  "acknowledged, and a resynchronization brings it in step"),
                   {msTargetDisplay});
    }
    if (mbUncleanStop) {
        // What the store took since its last clean stop may be incomplete.
        mbUncleanStop = false;
        REPOSITORY_TRACE(TraceAlways, << "The store was not stopped cleanly");
        logResyncRequired(QStringLiteral("The store was not stopped cleanly"), true, eLogLevelWarning);
        // The store hears that its unclean stop has been dealt with only when the state file
        // carries the resynchronisation mark. Otherwise the need for one could be forgotten at the
        // next start.
        if (mpoStore && (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0)
            mpoStore->uncleanStopTaken();
    }
    return true;
}

bool Sink::partialPathsWaiting() const
{
    // The partial paths are shared with other users of moLock, so the answer holds for the moment
    // of the call; a path may be added right after it.
    boost::mutex::scoped_lock lock(moLock);
    return mpoPartialPaths->hasEntries();
}

// Replaces the whole rule object and never edits the one in use. A reader that got its pointer
// from versioning keeps a consistent set until it lets go, even if a load swaps the rules
// meanwhile.
void Sink::setVersioning(VersioningRules::Pointer const& rules)
{
    std::lock_guard<std::mutex> lock(moRulesLock);
    mpoVersioning = rules;
}

VersioningRules::Pointer Sink::versioning() const
{
    std::lock_guard<std::mutex> lock(moRulesLock);
    return mpoVersioning;
}

bool Sink::versionedRules(QList<std::uint32_t>& rules, QStringList const& path) const
{
    return versioning()->versionedRules(rules, path);
}

bool Sink::dedupAllowed(QStringList const& path) const { return versioning()->dedupAllowed(path); }

// The return value says whether the versioning rules know this rule and operation; isBackup is a
// separate answer. For an entry that is not a policy event the result is false and isBackup is
// left alone, so callers set it beforehand.
bool Sink::backup(bool& isBackup, LogEntry const& entry)
{
    LogRecord const* const record = entry.record();
    unsigned const kind = record != nullptr ? record->packetType : 0;
    REPOSITORY_TRACE(TraceDebug, << "IN:backup" << kind);
    bool result = false;
    if (kind == ePacketPolicyEvent) {
        std::uint32_t const rule = record->item.policyEvent.rule;
        std::uint32_t const operation = record->item.policyEvent.operationId;
        REPOSITORY_TRACE(TraceDebug, << "RuleId" << rule << "DataOp" << operation);
        result = versioning()->policy(isBackup, rule, operation);
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:backup" << kind << result << isBackup);
    return result;
}

// Takes the store's snapshot for a policy event and logs the outcome. It returns true on each
// path, also when the entry does not apply or the snapshot fails, so a failure shows in the log
// and not in the result.
bool Sink::policyEvent(LogEntry const& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr)
        return true;
    REPOSITORY_TRACE(TraceDebug, << "IN:policyEvent" << record->item.policyEvent.rule << "OpId"
                                 << record->item.policyEvent.operationId);
    bool isBackup = false;
    if (!backup(isBackup, entry) || !mpoStore)
        return true;
    QString const policy =
        record->item.policyEvent.policy != nullptr ? QString::fromUtf8(record->item.policyEvent.policy) : QString();
    REPOSITORY_TRACE(TraceNormal, << "Policy" << policy);
    // Read before the snapshot, since the same value marks the snapshot (1 when a
    // resynchronisation is required, else 0) and picks the message afterwards.
    bool const resyncRequired = (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0;
    QList<std::uint32_t> rules;
    for (unsigned rule : entry.rules())
        rules.append(rule);
    bool const taken = mpoStore->snapshot(resyncRequired ? 1 : 0, isBackup, record->item.policyEvent.rule,
                                          record->item.policyEvent.operationId, record->ruleSet, rules, policy);
    QString format;
    // The chain below tests the worst outcome first: a failed snapshot, then a required
    // resynchronisation, then waiting partial paths. If the last two hold together, the whole
    // resynchronisation is the one reported.
    LogLevelE logLevel = level(1);
    bool withTarget = true;
    if (!taken) {
        format = QStringLiteral("Failed to perform a backup of %1m for policy %2s");
        logLevel = level(2);
        withTarget = false;
    } else if (resyncRequired) {
        format = QStringLiteral(
            "Successfully performed a backup of %1m for policy %2s to %3s, but a resynchronization is required");
        logLevel = level(3);
    } else if (partialPathsWaiting()) {
        format = QStringLiteral(
            "Successfully performed a backup of %1m for policy %2s to %3s, but a partial resynchronization is required");
        logLevel = level(3);
    } else {
        format = QStringLiteral("Successfully performed a backup of %1m for policy %2s to %3s");
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log != nullptr && stream()) {
        log->initialiseMessage(REPOSITORY, logLevel, Quarn::Log::Attributes())
            << format << stream()->sourceMachine() << policy;
        // The failure text has no %3s, so the target is added for the other three texts only.
        // Arguments and placeholders must stay in step.
        if (withTarget)
            *log << stream()->target();
        log->sendMessage();
    }
    return true;
}

// ---- Acknowledgements ---------------------------------------------------------------

bool Sink::acknowledge(QString const& name, std::uint64_t sequence)
{
    Msg message = acknowledgement(name, sequence);
    return message.send(true);
}

// Builds the message without sending it. The policies and the original source come from the
// current stream; before a stream is known the message carries the sequence number alone.
Msg Sink::acknowledgement(QString const& name, std::uint64_t sequence) const
{
    Msg message(moAcknowledge, name, XmlList());
    ReplayStreamPtr const current = stream();
    if (current) {
        for (unsigned policy : current->policyIds())
            message.set(QStringLiteral("Policy"), policy, XmlList::eSetCreate);
        message.set(QStringLiteral("OrigSource"), current->sourceMachine(), XmlList::eSetModify);
    }
    message.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
    return message;
}

// Decides whether changes may be acknowledged. Without a store there is nothing to write and the
// answer is true. After one failure it is false for the rest of this sink's life, since nothing
// here clears mbCannotKeep; a new start has to take the store up again.
bool Sink::makeDurable()
{
    if (!mpoStore)
        return true;
    if (mbCannotKeep)
        return false;
    Streams* const streams = streamStore(mpoOwner, mpoStore);
    // The steps stop at the first that fails. The handles come last, so their table is not moved
    // on to a new sequence unless the streams' checkpoint and the store's flush have both
    // succeeded.
    if (keepsChanges() && streams != nullptr && streams->checkpoint() && mpoStore->flush() && keepHandles()) {
        muiDurableClock = mpoStore->timeStamp();
        return true;
    }
    // Set before the rest, so that keepsChanges and later calls already refuse. The store is then
    // marked unclean and its clock goes back: if the last durable point was at 100 and the store
    // had reached 130, it returns to 100.
    mbCannotKeep = true;
    mpoStore->markUnclean();
    mpoStore->rewindClock(muiDurableClock);
    REPOSITORY_TRACE(TraceAlways, << "The store could not write out its changes; nothing more is acknowledged");
    logMessage(eLogLevelFailure, {}, QStringLiteral("The store %1s could not write its changes to disk"),
               {msTargetDisplay});
    logResyncRequired(QStringLiteral("The store could not write its changes to disk"), true, eLogLevelFailure);
    // Starts the one-second pause between looks, so the entries that arrive right after the
    // failure do not query the disk at once. The timer covers a store that gets no more entries.
    mtSpaceLook = std::chrono::steady_clock::now();
    setSpaceTimer();
    return false;
}

// Each directory the store writes to must have room, as they may lie on different volumes. A
// failed query counts as no room, and an empty list gives false rather than true.
bool Sink::spaceIsBack() const
{
    QStringList directories;
    if (mpoStore)
        directories.append(mpoStore->storeDirectory());
    if (Streams* const streams = streamStore(mpoOwner, mpoStore)) {
        directories.append(streams->streamsDirectory());
        directories.append(streams->dataDirectory());
    }
    for (QString const& directory : directories) {
        std::uint64_t available = 0;
        std::uint64_t total = 0;
        unsigned error = 0;
        // The smaller of the two limits applies, so a small volume is not held to a figure it
        // could never reach. With 1000 MB in total the tenth is 100 MB; if SPACE_BACK_BYTES is
        // larger, 100 MB free is enough and 99 MB is not.
        if (!Quarn::Platform::fileSystemSpace(directory, available, total, error) ||
            available < std::min(SPACE_BACK_BYTES, total / 10))
            return false;
    }
    return !directories.isEmpty();
}

// Does nothing unless the store has failed to keep its changes and no restart has been asked for
// yet. Calls made for entries look at most once a second; the timer passes force and looks each
// time.
void Sink::lookForSpace(bool force)
{
    if (!mbCannotKeep || mbRestartAsked)
        return;
    auto const now = std::chrono::steady_clock::now();
    if (!force && now - mtSpaceLook < std::chrono::seconds(1))
        return;
    mtSpaceLook = now;
    if (!spaceIsBack())
        return;
    // mbRestartAsked stays false here, so the looks go on; without an owner there is nobody to
    // carry out the restart.
    if (!mpoOwner) {
        REPOSITORY_TRACE(TraceAlways, << "Space is back, but no repository is there to take the store up again");
        return;
    }
    // Set before the file is written and the restart asked for, so that further entries or a timer
    // message cannot ask twice.
    mbRestartAsked = true;
    QFile resume(QDir(mpoStore->storeDirectory()).filePath(RESUME_FILE));
    // A resume file that cannot be written does not hold up the restart. reopenStore uses it for
    // its trace and for the message that load logs, so the next run would merely lack those.
    if (!resume.open(QIODevice::WriteOnly) || !resume.flush())
        REPOSITORY_TRACE(TraceAlways, << "Failed to write" << resume.fileName());
    resume.close();
    REPOSITORY_TRACE(TraceAlways, << "Space is back: ask the repository to start again");
    logMessage(eLogLevelInformation, {},
               QStringLiteral("The store %1s has disk space again: the repository starts again to take it up from "
                              "what it had acknowledged"),
               {msTargetDisplay});
    // The process ends soon after: what this thread sends goes first.
    Msg::flush();
    mpoOwner->restart();
}

void Sink::setSpaceTimer()
{
    if (!Quarn::Timer::set(SPACE_LOOK, SPACE_LOOK_MS, QString()))
        REPOSITORY_TRACE(TraceAlways, << "No timer to look for disk space; the entries look");
}

MsgResult Sink::handleSpaceLook(Msg const&)
{
    lookForSpace(true);
    // The timer is set anew after each look that did not lead to a restart. Once the restart has
    // been asked for, the looking ends.
    if (mbCannotKeep && !mbRestartAsked)
        setSpaceTimer();
    return Quarn::eMsgResultHandled;
}

// Records the open handles for the sequence held at present. A failure is remembered in
// mbHandlesKept, so later calls return false at once instead of writing over a table that is in
// doubt.
bool Sink::keepHandles()
{
    if (!mbHandlesKept)
        return false;
    // Nothing held: what changed the table since the last durable point is
    // an entry that is not acknowledged, and comes again after a restart.
    if (mulHeldSequence == 0)
        return true;
    SinkHandleTable table(mtOpenHandles);
    mbHandlesKept = mpoDurableHandles->keep(table, mulHeldSequence);
    return mbHandlesKept;
}

// Tells whether the changes made since this sink was constructed have gone through. A store
// without streams counts as not keeping them.
bool Sink::keepsChanges() const
{
    if (!mpoStore)
        return true;
    if (mbCannotKeep) {
        // The data sink asks this of every entry it is handed, which is the
        // entries' chance to find the space back.
        const_cast<Sink*>(this)->lookForSpace(false);
        return false;
    }
    Streams* const streams = streamStore(mpoOwner, mpoStore);
    // Compared for equality with the constructor's baselines, which this code does not move again.
    // If the baseline was 3 and the count is now 4, the answer stays false, even when later writes
    // succeed.
    return streams != nullptr && streams->dataWriteFailures() == mulWriteFailures &&
           allocationFailures() == mulAllocationFailures;
}

std::uint64_t Sink::allocationFailures() const
{
    if (!mpoStore)
        return 0;
    Streams* const streams = streamStore(mpoOwner, mpoStore);
    // One sum for both sources: 2 node failures in the store and 1 in the streams give 3.
    // Constructor and keepsChanges both use this method, so the baseline and the later value are
    // formed alike.
    return mpoStore->nodeFailures() + (streams != nullptr ? streams->allocationFailures() : 0);
}

void Sink::sendAck(std::uint64_t sequence) { acknowledge(ACK_LOG, sequence); }

void Sink::sendNak(std::uint64_t sequence) { acknowledge(NAK_LOG, sequence); }

void Sink::closeAllFiles() { REPOSITORY_TRACE(TraceDebug, << "IN/OUT:closeAllFiles ##################################"); }

// ---- Resynchronisation ----------------------------------------------------------------

bool Sink::requestResync(QString const& type, MsgAddress const& requester)
{
    QString chosen = type;
    if (type == RESYNC_INITIAL) {
        setResyncRequired(true);
        if (!targetIsEmpty())
            chosen = RESYNC_FULL;
    }
    return DataSink::requestResync(chosen, requester);
}

// Starts the receiver on a thread of its own as a child of this sink and waits until it is ready.
// The receiver argument is set on success only; on false it keeps what the caller put there.
bool Sink::startResyncAcceptor(MsgAddress& receiver, XmlList const& parameters)
{
    if (!ResyncThread::hasReceiver() || !mpoStore) {
        // Without the receiving side the request fails and the store stays
        // marked.
        unsigned heldBack = 0;
        if (admitRepeated(QStringLiteral("no receiver"), heldBack))
            REPOSITORY_TRACE(TraceAlways, << "No resynchronisation receiver for" << name() << "," << heldBack
                                          << "more requests since the last record");
        return false;
    }
    bool const exchange = mpoStore->type() == Store::eFilterExchange;
    Msg const request = ResyncThread::request(parameters, exchange);
    boost::shared_ptr<FileIO> const fileIO = boost::make_shared<FileIORepository>(this);
    ReplayStreamPtr const current = stream();
    QString const threadName = ResyncThread::threadName(current ? current->name() : name(), exchange);
    boost::shared_ptr<Manager::Thread> const thread(new ResyncThread(mpoOwner, threadName, request, fileIO));
    ChildPointer const child = boost::make_shared<Child>(Manager::Thread::start(thread), threadName, Child::eFreeze,
                                                         Child::eDoNotShutdownOnExit);
    // The child is registered before the wait, because waitForReady and receiverStarting work on
    // it.
    addChild(child);
    // The thread has its request from the start: its whole run may end
    // before its ready reaches this sink.
    receiverStarting(child);
    if (!waitForReady(child)) {
        REPOSITORY_TRACE(TraceAlways, << "The resynchronisation receiver" << threadName << "did not get ready");
        return false;
    }
    receiver = child->address();
    return true;
}

void Sink::requestRuleSet(unsigned ruleSetId)
{
    Quarn::MsgAddress address;
    {
        // The address is copied under the lock and the message sent after it is released, so
        // sending never holds up the thread that publishes or clears the address.
        std::lock_guard<std::mutex> lock(moThreadLock);
        address = moThreadAddress;
    }
    if (address.isValid()) {
        Msg message(address, RESYNC_RULE_SET, XmlList());
        message.set(QStringLiteral("RuleSet"), ruleSetId, XmlList::eSetCreate);
        message.send(true);
        return;
    }
    // No sink thread is in its loop, so the change is made here. The id is compared first, as in
    // handleResyncRuleSet, to avoid loading again the rules that are already in force.
    if (!mpoRules || mpoRules->ruleSetId() != ruleSetId)
        changeRuleSet(ruleSetId);
}

void Sink::requestResyncPath(QString const& path)
{
    Quarn::MsgAddress address;
    {
        std::lock_guard<std::mutex> lock(moThreadLock);
        address = moThreadAddress;
    }
    if (address.isValid()) {
        Msg message(address, RESYNC_PATH, XmlList());
        message.set(QStringLiteral("Path"), path, XmlList::eSetCreate);
        message.send(true);
        return;
    }
    addResyncPath(path, false);
}

Quarn::MsgResult Sink::handleResyncRuleSet(Msg const& msg)
{
    unsigned ruleSetId = 0;
    // Several requests for the same rule set may be queued; after the first has taken effect the
    // others match the current id and do nothing.
    if (msg.body().get(ruleSetId, QStringLiteral("RuleSet")) && (!mpoRules || mpoRules->ruleSetId() != ruleSetId))
        changeRuleSet(ruleSetId);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Sink::handleResyncPath(Msg const& msg)
{
    QString path;
    if (msg.body().get(path, QStringLiteral("Path")))
        addResyncPath(path, false);
    return Quarn::eMsgResultHandled;
}

// A missing store or a missing root counts as empty, so requestResync leaves an initial
// resynchronisation as it is in those cases.
bool Sink::targetIsEmpty()
{
    if (!mpoStore)
        return true;
    Store::KeyPointer const root = mpoStore->rootKey();
    return !root || mpoStore->emptyDirectory(*root);
}

void Sink::startResync()
{
    REPOSITORY_TRACE(TraceDebug, << "IN:startResync");
    if (mpoStore)
        mpoStore->setResync(true);
    REPOSITORY_TRACE(TraceDebug, << "OUT:startResync");
}

void Sink::endResync()
{
    REPOSITORY_TRACE(TraceDebug, << "IN:endResync");
    if (mpoStore) {
        mpoStore->setResync(false);
        // No durable acknowledgement follows the run's changes: the records
        // they left waiting for a checkpoint go to disk now that it is over.
        if (!mpoStore->writeHeldRecords())
            REPOSITORY_TRACE(TraceAlways, << "The records the resynchronisation changed could not be written");
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:endResync");
}

// Labels a snapshot for the resynchronisation when the versioning rules have policies. The rules
// pointer is taken once, so a swap during the call does not matter.
void Sink::resyncSnapshot(QString const& label)
{
    VersioningRules::Pointer const rules = versioning();
    if (!rules->hasPolicies() || !mpoStore || !mpoRules)
        return;
    mpoStore->resyncSnapshot(mpoRules->ruleSetId(), label);
}

void Sink::setRetiring(bool retiring)
{
    // Retiring makes the store inactive before the base class acts on it. Going back to false does
    // not make it active here.
    if (retiring && mpoStore)
        mpoStore->setActive(false);
    DataSink::setRetiring(retiring);
}

// ---- Source liveness -------------------------------------------------------------------

bool Sink::wantsPing()
{
    if (sinkState() != eRunning || !mpoStore)
        return false;
    return mpoStore->retirePingDue();
}

void Sink::sourceUp(std::uint32_t time)
{
    if (!mpoStore)
        return;
    // An answer that comes while the sink does not run moves no clock; the
    // ping is asked again, as after a failed one.
    if (sinkState() != eRunning)
        mpoStore->retirePingFailed();
    else
        mpoStore->retirePing(time);
}

void Sink::sourceDown()
{
    if (mpoStore)
        mpoStore->retirePingFailed();
}

// The time moves the store's clock only while the sink waits for the completion message of a
// resynchronisation; in other states it is ignored.
void Sink::snapshotStartTime(std::uint32_t time)
{
    if (sinkState() != eResyncNeedCompletedMsg || !mpoStore)
        return;
    mpoStore->timeStamp(time);
}

// ---- What the appliers use -----------------------------------------------------------------

Quarn::NotToBackup::OpType Sink::operation(bool isDirectory)
{
    Quarn::NotToBackup::OpType const type =
        isDirectory ? moNotToBackup.directoryOpType(msCurrentPath) : moNotToBackup.fileOpType(msCurrentPath);
    REPOSITORY_TRACE(TraceDebug, << "OUT:operation ," << msCurrentPath << static_cast<int>(type));
    return type;
}

void Sink::insert(std::uint32_t sequence, SinkHandle::Pointer const& handle)
{
    SinkHandleTable(mtOpenHandles).insert(sequence, handle);
}

void Sink::insertMarker(std::uint32_t sequence, unsigned kind)
{
    SinkHandleTable(mtOpenHandles).insertMarker(sequence, kind);
}

SinkHandle::Pointer Sink::handle(std::uint32_t sequence, QString const& path)
{
    // A handle closed into the grace period of a snapshot or a rules change
    // comes back first.
    SinkHandle::Pointer found = boost::dynamic_pointer_cast<SinkHandle>(findHandle(sequence));
    if (found) {
        REPOSITORY_TRACE(TraceDebug, << "OUT::handle" << sequence << true);
        return found;
    }
    found = SinkHandleTable(mtOpenHandles).handle(sequence);
    if (sequence != NO_HANDLE) {
        REPOSITORY_TRACE(TraceAlways, << "Operation on OpenSeqNo" << sequence << "that was never opened");
        lostChanges(path, QStringLiteral("Changes to a file that was never opened were lost"));
    }
    return found;
}

SinkHandle::Pointer Sink::removeHandle(std::uint32_t sequence)
{
    // The open table is searched first and the closed handles after it. Taking a closed handle out
    // of its table means the returned pointer may be its last reference, and its version ends when
    // the caller lets go.
    SinkHandle::Pointer removed = SinkHandleTable(mtOpenHandles).removeHandle(sequence);
    if (!removed && mtClosedHandles.contains(sequence))
        removed = boost::dynamic_pointer_cast<SinkHandle>(mtClosedHandles.take(sequence));
    return removed;
}

bool Sink::hasActiveHandle(std::uint32_t sequence) { return handleIsKind1(sequence); }

void Sink::logPartialResync(QString const& path)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr || !stream())
        return;
    log->initialiseMessage(REPOSITORY, level(1), Quarn::Log::Attributes())
        << QStringLiteral("Partial resynchronization of %1m to %2s required %3p") << stream()->sourceMachine()
        << msTargetDisplay << Quarn::PlainText(path);
    log->sendMessage();
}

// The marker is put under the sequence even when addResyncPath returns false and nothing is
// logged, so later operations on the same open find an entry instead of an unknown number.
void Sink::askPartialResync(std::uint32_t sequence)
{
    if (addResyncPath(msCurrentPath, false))
        logPartialResync(msCurrentPath);
    insertMarker(sequence, SinkHandle::eNeedsResync);
}

// A known path costs a partial resynchronisation of that path. Without one there is no telling
// what is missing, so the whole store is marked and the reason is logged.
void Sink::lostChanges(QString const& path, QString const& reason)
{
    if (!path.isEmpty()) {
        REPOSITORY_TRACE(TraceAlways, << "Changes lost for" << path << ", ask for a partial resync");
        if (addResyncPath(path, false))
            logPartialResync(path);
        return;
    }
    logResyncRequired(reason, true, eLogLevelWarning);
}

bool Sink::writePath(int operationType, QStringList const& path, QString const& stream, std::uint64_t offset,
                     void const* data, unsigned length, bool withinLength, Store::VersioningS const& versioning,
                     Store::DedupE dedup)
{
    if (!mpoStore)
        return false;
    // Kept apart from the result: the store sets it when it does not hold the file. The loss is
    // then reported against msCurrentPath, and the store's own result still goes back to the
    // caller. truncatePath works the same way.
    bool missing = false;
    bool const result = mpoStore->writePath(operationType, path, stream, offset, data, length, withinLength,
                                            versioning, dedup, &missing);
    if (missing)
        lostChanges(msCurrentPath, QStringLiteral("A write to a file the store does not hold was lost"));
    return result;
}

bool Sink::truncatePath(int operationType, std::uint32_t time, QStringList const& path, QString const& stream,
                        std::uint64_t size, std::uint32_t options, bool flag, Store::VersioningS const& versioning,
                        Store::DedupE dedup)
{
    if (!mpoStore)
        return false;
    bool missing = false;
    bool const result = mpoStore->truncatePath(operationType, time, path, stream, size, options, flag, versioning,
                                               dedup, &missing);
    if (missing)
        lostChanges(msCurrentPath, QStringLiteral("A truncation of a file the store does not hold was lost"));
    return result;
}

// ---- User snapshots -----------------------------------------------------------------------

MsgResult Sink::handleUserSnapshotRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // Only the collector that runs this sink relays users' requests.
    if (!collectorAddress().isValid() || msg.source() != collectorAddress()) {
        REPOSITORY_TRACE(TraceAlways, << "Ignore a user snapshot request not from the collector"
                                      << msg.source());
        return Quarn::eMsgResultHandled;
    }
    XmlList body;
    // The requester's instance number goes back in the reply, or 0 if the request had none, so
    // that the answer can be matched to its request.
    body.set(PRIVATE_INSTANCE, msg.get(PRIVATE_INSTANCE, 0u), XmlList::eSetModify);
    if (!mpoStore) {
        body.set(QStringLiteral("Reason"), QStringLiteral("The store is unavailable"), XmlList::eSetModify);
    } else if (sinkState() != eRunning) {
        body.set(QStringLiteral("Reason"), QStringLiteral("The store is in the wrong state to create a user snapshot"),
                 XmlList::eSetModify);
    } else {
        QString const label = msg.get(QStringLiteral("Label"), QString());
        // A snapshot of a store that needs a resynchronisation may lack
        // changes: it is marked so, and the requester is told.
        bool const marked = resyncRequired();
        mpoStore->userSnapshot(marked ? 1 : 0, moStateFile.ruleSet(), label);
        body.set(QStringLiteral("Success"), true, XmlList::eSetModify);
        body.set(NEED_RESYNC, marked, XmlList::eSetModify);
    }
    msg.reply(USER_SNAPSHOT_REPLY, body);
    return Quarn::eMsgResultHandled;
}
