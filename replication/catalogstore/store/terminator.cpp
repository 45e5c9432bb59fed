/*
 * Carries out store and snapshot deletes and timed retirement for the catalogue, and keeps files
 * being restored from being retired. One thread takes the hub's messages and only queues the
 * deletes or passes a retain request on. Its child thread, the worker, owns the five index
 * connections and does the retiring in passes driven by a timer. The two share the delete queue
 * and the mutex taken around a send to it. Objects retained for restore receivers are held in the
 * worker's table and written to disk at each change, so a restart still honours them. A freeze has
 * to wait for a pass or an index exchange to end, which is what the busy flags are for.
 */
#include "replication/catalogstore/store/terminator.h"

#include "replication/catalogstore/store/catalogstore.h"
#include "replication/catalogstore/store/eventmanager.h"
#include "replication/catalogstore/store/repositorymessages.h"

#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QSaveFile>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <set>

#define TERMINATOR_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

QString const Terminator::NAME = QStringLiteral("Metadata Store Retirement");
QString const Terminator::GROUP = QStringLiteral("CatalogStore");
QString const Terminator::WORKER = QStringLiteral("Metadata Store TerminatorThread");
// Both files live in the directory given by FixedPath::catalogStoreSaves(). The names must stay
// the same between runs, or what an earlier run left there is no longer found.
QString const Terminator::QUEUE_FILE = QStringLiteral("storesnapshotdeletes");
QString const Terminator::RETAINED_FILE = QStringLiteral("retainedfiles");

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
QString const TIMER = QStringLiteral("TerminatorTimerPost");
QString const DELETE_STORE = QStringLiteral("MdsDeleteStorePost");
QString const DELETE_SNAPSHOT = QStringLiteral("MdsDeleteSnapshotPost");
// The same name is used on both legs: to the Terminator, and from it to its worker thread.
QString const RETAIN_FILES = QStringLiteral("MdsRetainFilesPost");
// No handler is registered for this message; TerminatorThread::checkState picks it out by name
// after the base class has seen it.
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
// Shared by both handleRetainFiles methods, since the outcome for the restore is the same wherever
// the request is lost.
QString const NOT_PROTECTED =
    QStringLiteral("Unable to lock files for restore. Restore will continue but files are not protected from retirement");
std::uint32_t const DEFAULT_INTERVAL = 300;
std::uint64_t const QUEUE_PAGE = 5242880;
std::uint64_t const QUEUE_POLL_MS = 1000;

// Formats one log entry by streaming the text and then the values in order, so the first value
// belongs to %1, the second to %2. For "Snapshot deleted, replay id %1i, snapshot handle %2s" the
// replay id must be passed before the handle.
template <typename... Values>
void logEntry(LogLevelE level, QString const& text, Values const&... values)
{
    // A context may have no logging; the entry is then dropped without a word, which is why
    // important failures are traced as well.
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    // The entry is built up on the reference returned here and goes out only with sendMessage
    // below. The void cast covers calls without values, where the fold is just the entry itself.
    Quarn::Log& entry = log->initialiseMessage(LOG_SOURCE, level, Quarn::Log::Attributes()) << text;
    (void)(entry << ... << values);
    log->sendMessage();
}

Quarn::MsgHandlerPointer handler(std::function<Quarn::MsgResult(Quarn::Msg const&)> const& function)
{
    return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(function));
}

// A context of a machine: by name, or by a number that is none of the hub's
// own threads.
bool namesContext(Quarn::MsgAddress const& address)
{
    // An attached address with a name passes whatever its number. Without a name the number must
    // be greater than Logger; Logger itself is refused.
    return address.isValid() && address.type() == Quarn::eAddressAttached &&
           (!address.name().isEmpty() || address.id() > Quarn::MsgAddress::Logger);
}

Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

} // namespace

// ---- Terminator --------------------------------------------------------------

Terminator::Terminator(QString const& name) : moComms(name), mpoLock(boost::make_shared<boost::mutex>()) {}

Terminator::~Terminator() = default;

// Body of the boost thread that hosts the Terminator. Context::run calls run() inside a hub
// context; if that could not be done, moComms is told of the failure.
void Terminator::thread()
{
    // A crash inside writes the process's dump and ends it.
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                                             Quarn::Context::eWaitForDisconnect,
                                         moComms.name(), NAME, GROUP);
    if (!ran)
        moComms.failed();
}

// Sets up in a fixed order: queue, worker, handlers, then contextReady(). The handlers use the
// queue and look up the worker, so neither may be missing when the first message is served. The
// do-while runs once; a break from a failed step skips to the release and disconnect at the end.
void Terminator::run()
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::run");
    // Nothing has been initialised yet at this point, so a failed connection returns without
    // release() or disconnect().
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMStarting, eDoNotHonorHubShutdown);
    do {
        QString const saves = Quarn::FixedPath::catalogStoreSaves();
        if (saves.isEmpty()) {
            TERMINATOR_TRACE(TraceAlways, << "FixedPath returned empty string");
            break;
        }
        QString const path = saves + QLatin1Char('/') + QUEUE_FILE;
        TERMINATOR_TRACE(TraceDebug, << "snap deletes path" << path);
        mpoQueue = boost::make_shared<Quarn::PagedQueue>(path, QUEUE_PAGE, QUEUE_POLL_MS);
        if (!*mpoQueue) {
            TERMINATOR_TRACE(TraceAlways, << "Failed to create delete queue");
            logEntry(eLogLevelFailure, QStringLiteral("Failed to create retirement delete queue, retirement process failed"));
            break;
        }
        auto const worker = boost::make_shared<TerminatorThread>(WORKER, mpoQueue, mpoLock);
        // The lambda holds its own shared pointer to the worker, which keeps the object alive for
        // as long as the thread's function exists, even after run() has let go of its copy.
        auto const body = boost::make_shared<boost::thread>([worker] { worker->thread(); });
        addChild(boost::make_shared<Child>(body, WORKER, Child::eFreeze, Child::eDoNotShutdownOnExit));
        addMsgHandler(DELETE_STORE, handler([this](Quarn::Msg const& msg) { return handleDeleteStore(msg); }));
        addMsgHandler(DELETE_SNAPSHOT, handler([this](Quarn::Msg const& msg) { return handleDeleteSnapshot(msg); }));
        addMsgHandler(RETAIN_FILES, handler([this](Quarn::Msg const& msg) { return handleRetainFiles(msg); }));
        // Readiness is reported only once the three handlers are in place; thread() asked for this
        // notification with eNotifyReady.
        contextReady();
        TERMINATOR_TRACE(TraceDebug, << "Wait for messages");
        ConditionDone done(*this);
        Quarn::Msg::wait(done, -1);
        TERMINATOR_TRACE(TraceDebug, << "Exit Terminator wait loop");
    } while (false);
    release();
    moComms.disconnect();
}

// The Terminator has no index work to finish, so the simple freeze handling is enough here. The
// worker has its own version, which commits first.
void Terminator::checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::checkState" << changed << result << msg.name() << state()
                                 << childCount());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
}

// Builds the queue record: type, replay id, handle. unpackDelete reads the fields back in this
// order and with these types, so the two methods must change together, and records already queued
// in the old layout must be kept in mind.
QByteArray Terminator::packDelete(int type, unsigned replay, QString const& handle)
{
    AlignedPackBuffer buffer;
    buffer.append(type);
    buffer.append(replay);
    buffer.append(handle);
    Quarn::Extent const packed = buffer.extent();
    // The bytes are copied out, as the extent points into the local buffer, which is gone on
    // return.
    return QByteArray(static_cast<char const*>(packed.data()), static_cast<qsizetype>(packed.size()));
}

// Returns false as soon as one field cannot be taken. The outputs may then be partly filled and
// must not be used.
bool Terminator::unpackDelete(QByteArray const& record, int& type, unsigned& replay, QString& handle)
{
    AlignedPackBuffer buffer;
    buffer.fromRawData(record);
    return buffer.take(type) && buffer.take(replay) && buffer.take(handle);
}

// Called from both threads: by the Terminator for new deletes and by the worker for those it puts
// back. The mutex keeps their sends apart. A queue that is absent, not usable or refuses the
// record counts as a failed delete, which is logged and returned as false.
bool Terminator::queueDeleteEvent(int type, unsigned replay, QString const& handle,
                                  boost::shared_ptr<Quarn::PagedQueue>& queue, boost::shared_ptr<boost::mutex>& lock)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::queueDeleteEvent" << "Del type:" << type << "replay id:"
                                 << replay << "handle:" << handle);
    // Packed before the lock is taken, so the other thread does not wait for it.
    QByteArray const record = packDelete(type, replay, handle);
    boost::mutex::scoped_lock const held(*lock);
    bool const sent = queue && *queue &&
                      queue->send(record.constData(), static_cast<unsigned>(record.size())) == Quarn::PagedQueue::eOk;
    if (!sent) {
        QString const operation = type == eDeleteStore      ? QStringLiteral("Delete store")
                                  : type == eDeleteSnapshot ? QStringLiteral("Delete snapshot")
                                                            : QString();
        TERMINATOR_TRACE(TraceAlways, << "Failed to queue" << operation << "event" << "replay id:" << replay
                                      << "handle:" << handle);
        logEntry(eLogLevelFailure, QStringLiteral("%1s failed, internal error. Replay id '%2i', object handle %3s"),
                 operation, replay, handle);
    }
    return sent;
}

// Queues the delete and returns; the store's records are retired later, when the worker's next
// pass reads the queue. A refused message still counts as handled, so it is not offered further.
Quarn::MsgResult Terminator::handleDeleteStore(Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceAlways, << "IN:" << "Terminator::handleDeleteStore");
    // Only the store's own event managers know that a store is gone.
    if (!EventManager::isEventManager(msg.source())) {
        TERMINATOR_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    return handleDelete(msg, eDeleteStore);
}

// Accepts a wider circle than a store delete does: a sender on this machine is enough, and so is
// an event manager.
Quarn::MsgResult Terminator::handleDeleteSnapshot(Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::handleDeleteSnapshot");
    if (!RepositoryMessages::fromThisMachine(msg.source()) && !EventManager::isEventManager(msg.source())) {
        TERMINATOR_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    return handleDelete(msg, eDeleteSnapshot);
}

// Common part of both deletes. The body must hold "replay" and "handle"; if either is absent the
// request is logged and dropped, with nothing queued. The sender gets no reply in any case, so the
// log is where a failure shows.
Quarn::MsgResult Terminator::handleDelete(Quarn::Msg const& msg, int type)
{
    bool const store = type == eDeleteStore;
    unsigned replay = 0;
    if (!msg.body().get(replay, QStringLiteral("replay"))) {
        TERMINATOR_TRACE(TraceAlways, << (store ? "Failed to delete store, no replay id"
                                                : "Failed to delete snapshot, no replay id"));
        logEntry(eLogLevelFailure, store ? QStringLiteral("Delete store failed, replay id not provided")
                                         : QStringLiteral("Delete snapshot failed, replay id not provided"));
        return Quarn::eMsgResultHandled;
    }
    QString handle;
    if (!msg.body().get(handle, QStringLiteral("handle"))) {
        TERMINATOR_TRACE(TraceAlways, << (store ? "Failed to delete store, no store handle"
                                                : "Failed to delete snapshot, no snapshot handle"));
        logEntry(eLogLevelFailure, store ? QStringLiteral("Delete store failed, store handle not provided")
                                         : QStringLiteral("Delete snapshot failed, snapshot handle not provided"));
        return Quarn::eMsgResultHandled;
    }
    queueDeleteEvent(type, replay, handle, mpoQueue, mpoLock);
    return Quarn::eMsgResultHandled;
}

// Passes the request to the worker, which owns the table of retained objects, so that table is
// touched by one thread and needs no lock.
Quarn::MsgResult Terminator::handleRetainFiles(Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::handleRetainFiles");
    // The sender is checked here because only the body is passed on to the worker.
    if (!RepositoryMessages::fromThisMachine(msg.source())) {
        TERMINATOR_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    ChildPointer const worker = child(WORKER);
    // Covers both a worker that is no longer a child and a send that fails. The restore is not
    // stopped by this; the log warns that its files may be retired meanwhile.
    if (!worker || !worker->send(RETAIN_FILES, msg.body(), QString())) {
        TERMINATOR_TRACE(TraceAlways, << "No retirement worker, retain request dropped");
        logEntry(eLogLevelFailure, NOT_PROTECTED);
    }
    return Quarn::eMsgResultHandled;
}

// ---- Terminator::TerminatorThread ------------------------------------------

Terminator::TerminatorThread::ReceiverPeer::ReceiverPeer(int number, Quarn::MsgAddress const& address)
    : Child(QStringLiteral("Receiver") + QString::number(number), address, eDoNotWaitForExit, eDoNotFreeze,
            eDoNotShutdownOnExit),
      miNumber(number)
{
}

Terminator::TerminatorThread::TerminatorThread(QString const& name, boost::shared_ptr<Quarn::PagedQueue>& queue,
                                               boost::shared_ptr<boost::mutex>& lock)
    : moComms(name), moConfig(MdDbIndexConfig::CONFIG_FILE), mpoQueue(queue), mpoLock(lock), miReceiverCounter(0),
      mbBusy(false)
{
}

Terminator::TerminatorThread::~TerminatorThread() = default;

void Terminator::TerminatorThread::thread()
{
    bool const ran = Quarn::Context::run([this] { run(); }, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eWaitForDisconnect,
                                         moComms.name());
    if (!ran)
        moComms.failed();
}

// Connects the five indexes, loads what earlier receivers retained, then serves messages until
// told to stop. If one connection is missing no handler or timer is set, and control drops
// straight to the disconnects.
void Terminator::TerminatorThread::run()
{
    TERMINATOR_TRACE(TraceVerbose, << "IN:" << "Terminator::TerminatorThread::run");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMRunning, eDoNotHonorHubShutdown);
    mpoQueue->receiver();
    auto const condition = boost::make_shared<ConditionDone>(*this);
    // A freeze that comes while a connection is being made is completed
    // once all five are: a commit in the middle of a connection's exchange
    // would take the reply that exchange waits for.
    mbBusy = true;
    moVersion.indexAndPort(condition, moIndexConfig, eVersionDb);
    moSnapshot.indexAndPort(condition, moIndexConfig, eSnapshotDb);
    moMainSnapshot.indexAndPort(condition, moIndexConfig, eMultiSnapshotDb);
    moFastRetention.indexAndPort(condition, moIndexConfig, eFastRetentionDb);
    moSlowRetention.indexAndPort(condition, moIndexConfig, eSlowRetentionDb);
    mbBusy = false;
    // All five are required, because a timed pass works across the whole set.
    if (!moSnapshot.isValid() || !moVersion.isValid() || !moMainSnapshot.isValid() || !moFastRetention.isValid() ||
        !moSlowRetention.isValid()) {
        TERMINATOR_TRACE(TraceAlways, << "Failed to connect to database");
        logEntry(eLogLevelFailure, QStringLiteral("Retirement thread failed to connect to database"));
    } else {
        addMsgHandler(TIMER, handler([this](Quarn::Msg const& msg) { return handleTimer(msg); }));
        addMsgHandler(RETAIN_FILES, handler([this](Quarn::Msg const& msg) { return handleRetainFiles(msg); }));
        unsigned round = 0;
        // Without this setting the Retirement object keeps its own default round size.
        if (moConfig.get(round, QStringLiteral("RetirementRoundSize")))
            moRetirement.roundSize(round);
        // Must come before setTimer(), or the first pass could retire files that a receiver of an
        // earlier run still holds.
        loadRetained();
        // Completes a freeze that arrived while the connections were being made, when checkState
        // passed it over because mbBusy was set.
        checkFreeze();
        setTimer();
        ConditionDone done(*this);
        while (state() != CMStopping) {
            // The exit result comes from handleTimer when a pass ends in a stop or when every
            // queued delete failed.
            if (Quarn::Msg::wait(done, -1) == Quarn::eMsgResultExit)
                break;
        }
        TERMINATOR_TRACE(TraceDebug, << "Exit terminator thread wait loop");
        // The timer is cancelled before its handler goes, so that no further pass is started
        // during the shutdown.
        Quarn::Timer::cancel(TIMER);
        removeMsgHandler(TIMER);
    }
    // Reached on both paths, so after a partly failed start the connections that did succeed are
    // closed too.
    for (MdDb* index : {&moVersion, &moSnapshot, &moMainSnapshot, &moFastRetention, &moSlowRetention})
        index->disconnect();
    release();
    moComms.disconnect();
}

// Uses 300 when "RetirementInterval" is not configured. The setting is read again at each call,
// and handleTimer calls this after a pass, so the wait is counted from the end of that pass and
// passes do not overlap.
void Terminator::TerminatorThread::setTimer()
{
    std::uint32_t interval = DEFAULT_INTERVAL;
    unsigned value = 0;
    if (moConfig.get(value, QStringLiteral("RetirementInterval")))
        interval = value;
    TERMINATOR_TRACE(TraceDebug, << "RetirementInterval:" << interval);
    Quarn::Timer::set(TIMER, CatalogStore::timerDelay(interval), QString());
}

// Runs for messages that arrive during a pass too, as index exchanges wait for replies. The base
// class records the new state first; a freeze is then completed here only if the thread is idle,
// otherwise by the checkFreeze() call that follows the work.
void Terminator::TerminatorThread::checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::checkState" << changed << result
                                 << msg.name() << state() << childCount());
    ChildManager::checkState(changed, result, msg);
    // Inside a search-server exchange (a commit of the freeze itself, say)
    // the freeze waits for the exchange to end, as it does for a pass.
    if (!mbBusy && !processingLucene())
        checkFreeze();
    if (msg.name() == PROCESS_EXITED)
        receiverExited(msg);
}

// Does nothing unless a freeze is pending. The indexes are committed before frozen() reports the
// state, so what was retired so far is on record when the freeze takes hold; waitForThaw() then
// holds the thread.
void Terminator::TerminatorThread::checkFreeze()
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::checkFreeze");
    if (state() == CMFreezing) {
        commitAll();
        frozen();
        waitForThaw();
    }
    TERMINATOR_TRACE(TraceDebug, << "OUT:" << "Terminator::TerminatorThread::checkFreeze");
}

// Commits the version, snapshot and fast retention indexes, skipping those without a connection.
// An index that loses its connection during its commit ends the loop with false, and the ones
// after it are not committed.
bool Terminator::TerminatorThread::commitAll()
{
    TERMINATOR_TRACE(TraceDebug, << "IN:commitAll");
    bool result = true;
    for (MdDb* index : {&moVersion, &moSnapshot, &moFastRetention}) {
        if (!index->isValid())
            continue;
        // Tells checkState that an exchange is under way. Without it, a message arriving during
        // the commit could enter checkFreeze() and start a second commit inside the first.
        processingLucene(true);
        index->commit();
        processingLucene(false);
        if (!index->isValid()) {
            result = false;
            break;
        }
    }
    TERMINATOR_TRACE(TraceDebug, << "OUT:commitAll ," << result);
    return result;
}

// One retirement pass: first by time, then the queued deletes, then the timer is set again. An
// error in the timed part is logged but does not keep the deletes from running. An exit result
// ends the wait loop in run().
Quarn::MsgResult Terminator::TerminatorThread::handleTimer(Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceAlways, << "IN:handleTimer");
    // A message taken over by deferred() ends here, without a pass and without setting the timer.
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // From here a freeze is only noted by checkState. For example, one that arrives halfway
    // through retireTimes changes the state to CMFreezing, and the checkFreeze() after mbBusy is
    // cleared carries it out.
    mbBusy = true;
    TERMINATOR_TRACE(TraceDebug, << "Retire some records .....");
    if (!moRetirement.retireTimes(*this, moSnapshot, moMainSnapshot, moVersion, moFastRetention, moSlowRetention)) {
        // A stop makes retireTimes return early with false, which is expected and so is traced but
        // not logged as a failure.
        if (state() == CMStopping) {
            TERMINATOR_TRACE(TraceAlways, << "Catalogstore retirement by time terminated by shutdown");
        } else {
            TERMINATOR_TRACE(TraceAlways, << "Error in retirement");
            logEntry(eLogLevelFailure, QStringLiteral("Error encountered when retiring by timestamp"));
            TERMINATOR_TRACE(TraceAlways, << "Assertion failed:" << "retirement by time");
        }
    }
    mbBusy = false;
    checkFreeze();
    if (!processDeletes() || state() == CMStopping)
        return Quarn::eMsgResultExit;
    checkFreeze();
    TERMINATOR_TRACE(TraceAlways, << "Retirement pass complete");
    setTimer();
    return Quarn::eMsgResultHandled;
}

// Works through the deletes that were queued when the pass began. Returns false only if all of
// them were errors, which makes handleTimer end the thread.
bool Terminator::TerminatorThread::processDeletes()
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::processDeletes");
    std::uint64_t outstanding = 0;
    // The count is fixed before the loop because failed or retained deletes go back on the same
    // queue. With three outstanding and one put back, the loop still runs three times and the
    // fourth record waits for the next pass; reading until empty would spin on a retained
    // snapshot.
    mpoQueue->available(outstanding);
    TERMINATOR_TRACE(TraceDebug, << static_cast<unsigned long long>(outstanding) << "deletes outstanding");
    if (outstanding == 0)
        return true;
    std::uint64_t errors = 0;
    // A stop is looked at between records, and those not yet read stay on the queue.
    for (std::uint64_t i = 0; i < outstanding && state() != CMStopping; ++i) {
        mbBusy = true;
        Quarn::Extent data;
        if (mpoQueue->receivePolled(data) != Quarn::PagedQueue::eOk) {
            ++errors;
        } else {
            // A copy of the record, so unpacking does not depend on the queue's own memory.
            QByteArray const record(static_cast<char const*>(data.data()), static_cast<qsizetype>(data.size()));
            int type = 0;
            unsigned replay = 0;
            QString handle;
            // The handle is looked at only after unpacking has succeeded. The isHandle test
            // applies to store deletes alone.
            if (!unpackDelete(record, type, replay, handle) ||
                (type == eDeleteStore && !Retirement::isHandle(handle))) {
                // Malformed: dropped, as no pass could carry it out.
                ++errors;
            } else if (type == eDeleteStore) {
                // After a successful store delete the indexes are committed at once, before the
                // success is logged and before the record is released.
                if (moRetirement.retireStore(replay, handle, *this, moSnapshot, moVersion, moFastRetention, 0)) {
                    commitAll();
                    logEntry(eLogLevelNotice, QStringLiteral("Store deleted, replay id %1i"), replay);
                } else {
                    // The store's records stay; the next pass tries again.
                    TERMINATOR_TRACE(TraceAlways, << "Failed to delete store" << replay);
                    logEntry(eLogLevelFailure, QStringLiteral("Delete store failed, replay id %1i"), replay);
                    queueDeleteEvent(eDeleteStore, replay, handle, mpoQueue, mpoLock);
                }
            } else if (type == eDeleteSnapshot) {
                bool requeue = false;
                // A snapshot that a restore receiver retains is not touched. It goes round the
                // queue once a pass until the receiver exits or sends a list without it.
                if (mtRetained.count(handle) != 0) {
                    TERMINATOR_TRACE(TraceDebug, << "Refusing to delete snapshot," << "record" << handle
                                                 << "is currently locked," << "re-queueing");
                    requeue = true;
                } else {
                    deleteSnapshot(replay, handle, requeue);
                }
                if (requeue) {
                    TERMINATOR_TRACE(TraceVerbose, << "Snapshot delete put back, replay id:" << replay << handle);
                    queueDeleteEvent(eDeleteSnapshot, replay, handle, mpoQueue, mpoLock);
                }
            }
            // Released only after the delete was done or queued again, so a record being put back
            // is on the queue twice for a moment rather than not at all. Malformed records are
            // released as well, which is how they are dropped.
            mpoQueue->release();
        }
        mbBusy = false;
        // A freeze can take hold between two deletes, so it does not have to wait for a long queue
        // to be emptied.
        checkFreeze();
    }
    if (errors == 0)
        return true;
    TERMINATOR_TRACE(TraceAlways, << static_cast<unsigned long long>(errors) << "Errors getting delete items from delete queue");
    logEntry(eLogLevelFailure, QStringLiteral("Errors encountered when processing snapshot and store deletes. Some "
                                              "stores or snapshots may not have been deleted"));
    // One bad record in three gives 1 != 3, so true, and the thread goes on to the next pass.
    // Three in three gives false. Deletes that failed and were queued again are not counted in
    // errors.
    return errors != outstanding;
}

// Sets requeue when the delete has to be tried again, either because retireSnapshot failed, which
// is logged, or because it asked for the delete to be queued, which is not. The caller does the
// queueing and must have checked the retained table beforehand.
bool Terminator::TerminatorThread::deleteSnapshot(unsigned replay, QString const& handle, bool& requeue)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::deleteSnapshot" << "replay id:" << replay
                                 << "snapshot handle" << handle);
    requeue = false;
    // A separate object for this one delete, so it does not disturb the state of the timed
    // retirement; only the round size is taken over.
    Retirement retirement;
    retirement.roundSize(moRetirement.roundSize());
    bool queue = false;
    if (!retirement.retireSnapshot(queue, *this, replay, handle, moFastRetention, moSlowRetention, moSnapshot,
                                   moMainSnapshot)) {
        TERMINATOR_TRACE(TraceDebug, << "Snapshot delete event failed, replay id:" << replay << "snapshot handle"
                                     << handle);
        logEntry(eLogLevelFailure, QStringLiteral("Snapshot delete event failed, replay id %1i, snapshot handle %2s"),
                 replay, handle);
        // Tried again at the next pass.
        requeue = true;
        return false;
    }
    if (queue) {
        TERMINATOR_TRACE(TraceDebug, << "retireSnapshot returned 'queue' snapshot delete");
        requeue = true;
        return false;
    }
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::deleteSnapshot"
                                 << "Snapshot deleted, replay id:" << replay << "snapshot handle" << handle);
    logEntry(eLogLevelNotice, QStringLiteral("Snapshot deleted, replay id %1i, snapshot handle %2s"), replay, handle);
    return true;
}

// Records the objects a restore receiver needs, under that receiver's number. A request replaces
// what the same receiver retained before: if receiver 3 first names A and B and then B and C, A is
// released and B and C are held. Requests without a file list or a usable address change nothing.
Quarn::MsgResult Terminator::TerminatorThread::handleRetainFiles(Quarn::Msg const& msg)
{
    TERMINATOR_TRACE(TraceDebug, << "IN:" << "Terminator::TerminatorThread::handleRetainFiles"
                                 << msg.body().toBinary().toHex());
    Quarn::XmlList items;
    if (!msg.body().get(items, QStringLiteral("restore_file_list"))) {
        TERMINATOR_TRACE(TraceAlways, << "Failed to extract restore file list");
        logEntry(eLogLevelFailure, NOT_PROTECTED);
        return Quarn::eMsgResultHandled;
    }
    Quarn::XmlList where;
    Quarn::MsgAddress address;
    if (msg.body().get(where, QStringLiteral("rec_address")))
        address = Quarn::MsgAddress(where);
    // Only a context can exit and so release what it retains.
    if (!namesContext(address)) {
        TERMINATOR_TRACE(TraceAlways, << "Failed to extract restore receiver address");
        logEntry(eLogLevelFailure, NOT_PROTECTED);
        return Quarn::eMsgResultHandled;
    }
    // Zero means not found. Numbers are handed out by incrementing first, so the first receiver is
    // 1.
    int number = 0;
    for (ReceiverPointer const& receiver : mtReceivers) {
        if (receiver->address() == address) {
            TERMINATOR_TRACE(TraceDebug, << "Found existing receiver peer" << receiver->name());
            number = receiver->number();
            releaseReceiver(number);
            break;
        }
    }
    if (number == 0) {
        number = ++miReceiverCounter;
        auto const peer = boost::make_shared<ReceiverPeer>(number, address);
        // Registered as a peer so that its exit is reported, which is what releases its objects in
        // receiverExited.
        addPeer(peer, true);
        mtReceivers.append(peer);
        TERMINATOR_TRACE(TraceDebug, << "Added receiver peer" << peer->name() << "address" << address);
    }
    for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
        Quarn::XmlList const item = it.getXmlList();
        unsigned type = 0;
        item.get(type, QStringLiteral("ItemType"));
        QString id;
        // Type 2 is a snapshot and is identified by "snap_id"; other types, and an item without a
        // type, use "obj_id". A snapshot's id is what processDeletes compares with the handle of a
        // queued delete.
        item.get(id, type == 2 ? QStringLiteral("snap_id") : QStringLiteral("obj_id"));
        TERMINATOR_TRACE(TraceDebug, << "Inserting retained object" << (type == 2 ? "Snapshot" : "File") << id);
        mtRetained.emplace(id, number);
    }
    TERMINATOR_TRACE(TraceDebug, << "Ready to retain");
    retainedChanged();
    return Quarn::eMsgResultHandled;
}

// Changes only mtRetained. Callers must follow it with retainedChanged(), or the Retirement object
// and the file keep the old entries.
void Terminator::TerminatorThread::releaseReceiver(int number)
{
    for (auto it = mtRetained.begin(); it != mtRetained.end();) {
        if (it->second == number) {
            TERMINATOR_TRACE(TraceDebug, << "Removing retained object" << it->first);
            // erase() returns the next entry, so the iterator is advanced only in the other
            // branch.
            it = mtRetained.erase(it);
        } else {
            ++it;
        }
    }
}

// Finds the receiver by the address in the message, not by name, and drops the receiver together
// with its entries.
void Terminator::TerminatorThread::receiverExited(Quarn::Msg const& msg)
{
    Quarn::XmlList where;
    msg.body().get(where, QStringLiteral("Address"));
    Quarn::MsgAddress const address(where);
    TERMINATOR_TRACE(TraceAlways, << "Got process exited" << address);
    for (ReceiverPointer const& receiver : mtReceivers) {
        if (receiver->address() == address) {
            TERMINATOR_TRACE(TraceDebug, << "Restore receiver" << receiver->name() << "has exited");
            // A pointer of its own, because removeAll() changes the list that the loop variable
            // refers into. The return below is needed for the same reason: the loop must not go on
            // over a changed list.
            ReceiverPointer const gone = receiver;
            releaseReceiver(gone->number());
            mtReceivers.removeAll(gone);
            retainedChanged();
            return;
        }
    }
    TERMINATOR_TRACE(TraceAlways, << "Failed to find exited receiver process");
    logEntry(eLogLevelFailure, QStringLiteral("Failed to find exited restore receiver process. This may mean that "
                                              "some files cannot be retired until restart"));
}

// Brings the Retirement object and the saved file into line with mtRetained. The table is rebuilt
// whole, so released entries disappear without being removed one by one. If saving fails, the new
// table still holds for this run.
void Terminator::TerminatorThread::retainedChanged()
{
    Retirement::RetainedTable table;
    for (auto const& entry : mtRetained)
        table.insert(entry.first, entry.second);
    moRetirement.setRetainedObjects(table);
    TERMINATOR_TRACE(TraceVerbose, << "Retained objects:" << static_cast<unsigned>(table.size()) << "receivers:"
                                   << static_cast<unsigned>(mtReceivers.size()));
    if (!saveRetained())
        TERMINATOR_TRACE(TraceAlways, << "Failed to save the retained objects");
}

// Writes one "Receiver" entry for each receiver, with its number, address and the ids it retains.
// loadRetained reads the same names and skips an entry that lacks one of them.
bool Terminator::TerminatorThread::saveRetained() const
{
    Quarn::XmlList all = emptyList();
    for (ReceiverPointer const& receiver : mtReceivers) {
        Quarn::XmlList entry = emptyList();
        entry.set(QStringLiteral("Number"), static_cast<unsigned>(receiver->number()), Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("Address"), receiver->address().toXml(), Quarn::XmlList::eSetModify);
        Quarn::XmlList ids = emptyList();
        for (auto const& retained : mtRetained)
            if (retained.second == receiver->number())
                ids.set(QStringLiteral("Id"), retained.first, Quarn::XmlList::eSetCreate);
        entry.set(QStringLiteral("Objects"), ids, Quarn::XmlList::eSetModify);
        // Created rather than modified, since the key repeats: with two receivers, eSetModify
        // would be the wrong mode here, as it is for the repeated "Id" above.
        all.set(QStringLiteral("Receiver"), entry, Quarn::XmlList::eSetCreate);
    }
    // Written whole under a temporary name, then renamed over the old one.
    QSaveFile file(Quarn::FixedPath::catalogStoreSaves() + QLatin1Char('/') + RETAINED_FILE);
    QByteArray const bytes = all.toBinary();
    // A short write counts as a failure. Without commit() QSaveFile discards the temporary file,
    // and the previous one stays as it was.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// Restores receivers and their objects from the last saved file. No file means that nothing was
// retained, and an unreadable one is treated the same way apart from a trace. Called before the
// first pass.
void Terminator::TerminatorThread::loadRetained()
{
    QFile file(Quarn::FixedPath::catalogStoreSaves() + QLatin1Char('/') + RETAINED_FILE);
    if (!file.open(QIODevice::ReadOnly))
        return;
    Quarn::XmlList all;
    if (!all.fromBinary(file.readAll())) {
        TERMINATOR_TRACE(TraceAlways, << "Unreadable retained objects file");
        return;
    }
    for (Quarn::XmlListIterator it = all.first(QStringLiteral("Receiver")); !it.isNull();
         it.next(QStringLiteral("Receiver"))) {
        Quarn::XmlList const entry = it.getXmlList();
        unsigned number = 0;
        Quarn::XmlList where;
        Quarn::XmlList ids;
        // An incomplete entry is skipped alone; the others are still loaded. Number 0 is refused
        // because handleRetainFiles uses it for a receiver not found.
        if (!entry.get(number, QStringLiteral("Number")) || number == 0 ||
            !entry.get(where, QStringLiteral("Address")) || !entry.get(ids, QStringLiteral("Objects")))
            continue;
        Quarn::MsgAddress const address(where);
        if (!address.isValid())
            continue;
        int const receiver = static_cast<int>(number);
        // New numbers must not collide with restored ones. After loading receivers 2 and 5 the
        // counter is 5, and the next new receiver becomes 6.
        miReceiverCounter = std::max(miReceiverCounter, receiver);
        auto const peer = boost::make_shared<ReceiverPeer>(receiver, address);
        mtReceivers.append(peer);
        for (Quarn::XmlListIterator id = ids.first(QStringLiteral("Id")); !id.isNull(); id.next(QStringLiteral("Id")))
            mtRetained.emplace(id.getString(), receiver);
        TERMINATOR_TRACE(TraceDebug, << "Receiver of an earlier run" << peer->name() << "address" << address);
    }
    Retirement::RetainedTable table;
    for (auto const& entry : mtRetained)
        table.insert(entry.first, entry.second);
    moRetirement.setRetainedObjects(table);
    // A receiver the hub no longer knows is reported exited at once, which
    // releases its entries.
    for (ReceiverPointer const& peer : QList<ReceiverPointer>(mtReceivers))
        addPeer(peer, true);
}
