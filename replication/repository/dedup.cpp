/*
 * Queues requests to deduplicate or free store data as fixed-size records and carries them out one
 * at a time. The static senders encode a kind, a store id and one argument; threadMain() receives
 * a record, and perform() decodes it with read(), finds the store through moStores and calls the
 * matching operation. A failed request is repeated after growing pauses while its record stays at
 * the head of the queue, so later requests wait behind it. The record is released once perform()
 * reports it done, which includes requests that are dropped.
 */
#include "replication/repository/dedup.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/retrypause.h"
#include "replication/repository/streams.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::PagedQueue;

namespace {

// Little-endian layout: the kind in bytes 0 to 3, zeros in 4 to 7, the store id in 8 to 15 and the
// argument in 16 to 23. Requests can wait in the queue across a restart, so moving a field would
// make read() misread those already queued.
constexpr unsigned KIND_OFFSET = 0;
constexpr unsigned STORE_ID_OFFSET = 8;
constexpr unsigned ARGUMENT_OFFSET = 16;

QByteArray record(std::uint32_t kind, std::uint64_t storeId, std::uint64_t argument)
{
    QByteArray bytes(static_cast<qsizetype>(Dedup::RECORD_SIZE), '\0');
    qToLittleEndian<quint32>(kind, bytes.data() + KIND_OFFSET);
    qToLittleEndian<quint64>(storeId, bytes.data() + STORE_ID_OFFSET);
    qToLittleEndian<quint64>(argument, bytes.data() + ARGUMENT_OFFSET);
    return bytes;
}

PagedQueue::Result send(PagedQueue& queue, std::uint32_t kind, std::uint64_t storeId, std::uint64_t argument)
{
    QByteArray const bytes = record(kind, storeId, argument);
    return queue.send(bytes.constData(), Dedup::RECORD_SIZE);
}

void log(QString const& text, QString const& what)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(Manager::NAME, eLogLevelFailure, Quarn::Log::Attributes()) << text << what;
    log->sendMessage();
}

} // namespace

PagedQueue::Result Dedup::dedupSnapshot(PagedQueue& queue, std::uint64_t storeId, std::uint32_t instance)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DedupSnapshot" << Quarn::hex << storeId << instance);
    // The 32-bit instance is widened to the 64-bit argument, whose upper half is then zero.
    return send(queue, eKindDedupSnapshot, storeId, instance);
}

PagedQueue::Result Dedup::deleteSnapshot(PagedQueue& queue, std::uint64_t storeId, std::uint32_t instance)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DeleteSnapshot" << Quarn::hex << storeId << instance);
    return send(queue, eKindDeleteSnapshot, storeId, instance);
}

PagedQueue::Result Dedup::dedupVersion(PagedQueue& queue, std::uint64_t storeId, std::uint64_t version)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DedupVersion" << Quarn::hex << storeId << version);
    return send(queue, eKindDedupVersion, storeId, version);
}

PagedQueue::Result Dedup::dedupVersions(PagedQueue& queue, std::uint64_t storeId,
                                        QList<std::uint64_t> const& versions)
{
    QList<QByteArray> records;
    records.reserve(versions.size());
    for (std::uint64_t const version : versions) {
        REPOSITORY_TRACE(TraceDebug, << ">>>> DedupVersion" << Quarn::hex << storeId << version);
        records.append(record(eKindDedupVersion, storeId, version));
    }
    // The whole list goes to the queue in one send; an empty list gives eOk without touching the
    // queue.
    return records.isEmpty() ? PagedQueue::eOk : queue.send(records);
}

// Decodes the argument both ways, as a 64-bit version and as an instance from its low 32 bits; the
// kind tells which one counts. An argument of 0x100000005 reads as that version and as instance 5.
// The kind itself is not checked here, and a record of the wrong size leaves request at its
// defaults.
bool Dedup::read(Quarn::Extent const& record, DedupRecord& request)
{
    request = DedupRecord();
    if (record.size() != RECORD_SIZE || record.data() == nullptr)
        return false;
    char const* const bytes = record.data();
    request.muiKind = qFromLittleEndian<quint32>(bytes + KIND_OFFSET);
    request.muiStoreId = qFromLittleEndian<quint64>(bytes + STORE_ID_OFFSET);
    request.muiVersion = qFromLittleEndian<quint64>(bytes + ARGUMENT_OFFSET);
    request.muiInstance = qFromLittleEndian<quint32>(bytes + ARGUMENT_OFFSET);
    return true;
}

// ---- The thread

Dedup::Dedup(boost::shared_ptr<Manager> const& manager)
    : Manager::Thread(manager, NAME, Quarn::Context::eContextMonitored, Quarn::Context::eDoNotWaitAtStartOfDay,
                      QString(), QString()),
      moStores("Retired", "Retire")
{
}

Dedup::~Dedup() = default;

void Dedup::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << msg.name());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << msg.name());
}

// Works in two steps: the first switch builds the text for the log and sorts out unknown kinds,
// the second does the work once the store has been found. Only an operation that returns false
// gives eOutcomeFailed and so a retry.
Dedup::OutcomeE Dedup::perform(Quarn::Extent const& record, Quarn::Buffer& work, QString& what)
{
    REPOSITORY_TRACE(TraceDebug, << "Got a" << record.size() << "byte request");
    DedupRecord request;
    if (!read(record, request)) {
        REPOSITORY_TRACE(TraceAlways, << "Discard a dedup record of" << record.size() << "bytes");
        return eOutcomeDone;
    }
    bool done = true;
    switch (request.muiKind) {
    case eKindDedupSnapshot:
        REPOSITORY_TRACE(TraceNormal, << "Dedup snapshot" << request.muiInstance << "of store" << Quarn::hex
                                      << request.muiStoreId);
        what = QStringLiteral("deduplicate snapshot %1 of store %2")
                   .arg(request.muiInstance)
                   .arg(request.muiStoreId, 0, 16);
        break;
    case eKindDeleteSnapshot:
        REPOSITORY_TRACE(TraceNormal, << "Delete snapshot" << request.muiInstance << "of store" << Quarn::hex
                                      << request.muiStoreId);
        what = QStringLiteral("free deleted snapshot %1 of store %2")
                   .arg(request.muiInstance)
                   .arg(request.muiStoreId, 0, 16);
        break;
    case eKindDedupVersion:
        REPOSITORY_TRACE(TraceVerbose, << "Dedup version" << Quarn::hex << request.muiVersion << "in store"
                                      << request.muiStoreId);
        what = QStringLiteral("deduplicate version %1 of store %2")
                   .arg(request.muiVersion, 0, 16)
                   .arg(request.muiStoreId, 0, 16);
        break;
    default:
        // Leaving before the store lookup means that the default of the second switch can only be
        // eKindDedupVersion.
        REPOSITORY_TRACE(TraceNormal, << "Discard a dedup record of kind" << request.muiKind);
        return eOutcomeDone;
    }
    StoreAccess::Pointer const store = moStores.store(request.muiStoreId);
    // A missing store counts as done: the request is logged once and leaves the queue instead of
    // blocking those behind it.
    if (!store) {
        log(QStringLiteral("The repository dropped a request to %1s: the store is not available"), what);
        return eOutcomeDone;
    }
    switch (request.muiKind) {
    case eKindDedupSnapshot:
        done = store->dedupSnapshot(*this, request.muiInstance, work);
        break;
    case eKindDeleteSnapshot:
        done = store->freeSnapshot(request.muiInstance);
        break;
    default:
        done = store->dedupVersion(*this, request.muiVersion, work);
        break;
    }
    // Reported after the work and whether or not it succeeded, so a retried request reports its
    // store at each attempt.
    moStores.used(request.muiStoreId);
    return done ? eOutcomeDone : eOutcomeFailed;
}

bool Dedup::pause(unsigned milliseconds)
{
    return pauseForRetry(*this, RETRY_POST, milliseconds);
}

void Dedup::threadMain()
{
    initialize(CMRunning, eDoNotHonorHubShutdown);
    boost::shared_ptr<Streams> const streams = manager()->streams();
    PagedQueue queue;
    if (streams)
        queue = streams->dedupQueue();
    if (!streams || queue.receiver() != PagedQueue::eOk) {
        REPOSITORY_TRACE(TraceAlways, << "The dedup queue cannot be received from");
        release();
        return;
    }
    // One buffer serves all requests in turn, which works because they run one after another on
    // this thread.
    Quarn::Buffer work(WORK_BUFFER_SIZE);
    // Lets the store cache expire its entries from this thread. The message counts as handled even
    // when deferred() holds the expiry back.
    addMsgHandler(StoreCache::TIMER_POST,
                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                      if (!deferred(msg))
                          moStores.expire();
                      return Quarn::eMsgResultHandled;
                  })));
    for (;;) {
        Quarn::Extent record;
        // The record is used in place: no other is received until it is released, so each retry
        // decodes the same bytes.
        PagedQueue::Result const received = queue.receivePolled(record);
        if (received != PagedQueue::eOk) {
            REPOSITORY_TRACE(TraceNormal, << "Dedup queue wait ended" << received);
            break;
        }
        // The log flag and the wait start afresh for each record, so a new failing request is
        // logged again and first retried after the short pause.
        bool logged = false;
        unsigned wait = FIRST_RETRY_MS;
        bool keep = false;
        for (;;) {
            QString what;
            if (perform(record, work, what) == eOutcomeDone)
                break;
            // Looked at only after a failure: a request that completes while the store shuts down
            // is still released as done.
            if (streams->isShuttingDown() || state() != CMRunning) {
                // Refused for the shut-down: done after the restart.
                keep = true;
                break;
            }
            REPOSITORY_TRACE(TraceAlways, << "Dedup failed, retry in" << wait << "ms");
            if (!logged) {
                log(QStringLiteral("The repository failed to %1s; it will be retried"), what);
                logged = true;
            }
            // A pause that returns false ends the retries, and the record is kept just as for a
            // shut-down.
            if (!pause(wait)) {
                keep = true;
                break;
            }
            wait = std::min(wait * 2, LAST_RETRY_MS);
        }
        if (keep)
            break;
        // Skipped when the record is to be kept, so it is still at the head of the queue for the
        // next run.
        queue.release();
    }
    // Empties the store cache on the thread that used it, before the thread's own release(), which
    // is not the queue's.
    moStores.clear();
    release();
}
