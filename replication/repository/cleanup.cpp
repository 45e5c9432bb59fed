/*
 * Turns the stream store's queued deletions into work and keeps a record queued until that work is
 * done. The static enqueuers encode a small record and send it; the thread loop receives one,
 * take() gathers more of the same kind behind it into a turn, and performUntilDone() runs the
 * parts of the turn, with retries, before the queue is released. perform() does a single record
 * and serves whatever take() could not group. A turn that is cut short is not released, so its
 * records are met again after the next start.
 */
#include "replication/repository/cleanup.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/retrypause.h"
#include "replication/repository/streams.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"

#include <QtEndian>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::PagedQueue;

namespace {

std::uint32_t readUint32(char const* bytes)
{
    return qFromLittleEndian<quint32>(bytes);
}

std::uint64_t readUint64(char const* bytes)
{
    return qFromLittleEndian<quint64>(bytes);
}

// A stream data record whose descriptor can be traced.
bool isStreamData(Quarn::Extent const& record)
{
    // The size is tested first, so the kind is read only from a record long enough to hold it. The
    // least is 8 + 12 = 20 bytes; a shorter record of this kind is not grouped and reaches
    // perform(), which discards it.
    return record.size() >= Cleanup::HEADER_SIZE + Cleanup::DESCRIPTOR_TRACED_SIZE &&
           readUint32(record.data()) == Cleanup::KIND_DELETE_INFO;
}

bool isStreamDeletion(Quarn::Extent const& record)
{
    // Exactly 16 bytes, unlike stream data, whose descriptor may have any length from 12 bytes up.
    return record.size() == Cleanup::DELETE_STREAM_SIZE && readUint32(record.data()) == Cleanup::KIND_DELETE_STREAM;
}

void logFailure(QString const& what)
{
    Quarn::Log* const log = Quarn::Context::logging();
    // Without a log only the message is lost; the retries go on.
    if (log == nullptr)
        return;
    log->initialiseMessage(Manager::NAME, eLogLevelFailure, Quarn::Log::Attributes())
        << QStringLiteral("The repository's clean-up failed to %1s; it will be retried") << what;
    log->sendMessage();
}

} // namespace

Cleanup::Cleanup(boost::shared_ptr<Manager> const& manager)
    : Manager::Thread(manager, NAME, Quarn::Context::eContextMonitored, Quarn::Context::eDoNotWaitAtStartOfDay,
                      QString(), QString())
{
}

Cleanup::~Cleanup() = default;

QByteArray Cleanup::deleteStreamRecord(std::uint64_t streamId)
{
    REPOSITORY_TRACE(TraceDebug, << ">>>> DeleteStream" << Quarn::hex << streamId);
    // Zero filled, so the unused second u32 goes out as 0. Stream 0x1234 gives 01 00 00 00, then
    // 00 00 00 00, then 34 12 00 00 00 00 00 00.
    QByteArray record(DELETE_STREAM_SIZE, '\0');
    qToLittleEndian<quint32>(KIND_DELETE_STREAM, record.data());
    qToLittleEndian<quint64>(streamId, record.data() + HEADER_SIZE);
    return record;
}

// Copies the descriptor behind the header as it is, without checking its length. It has to have at
// least 12 bytes: perform() discards a record with a shorter one instead of freeing the data.
QByteArray Cleanup::deleteInfoRecord(Quarn::Extent const& descriptor)
{
    QByteArray record(HEADER_SIZE, '\0');
    qToLittleEndian<quint32>(KIND_DELETE_INFO, record.data());
    record.append(static_cast<char const*>(descriptor.data()), static_cast<qsizetype>(descriptor.size()));
    REPOSITORY_TRACE(TraceDebug, << ">>>> DeleteInfo" << descriptor.size());
    return record;
}

PagedQueue::Result Cleanup::deleteStream(PagedQueue& queue, std::uint64_t streamId)
{
    QByteArray const record = deleteStreamRecord(streamId);
    return queue.send(record.constData(), static_cast<unsigned>(record.size()));
}

void Cleanup::deleteInfo(PagedQueue& queue, Quarn::Extent const& descriptor)
{
    QByteArray const record = deleteInfoRecord(descriptor);
    queue.send(record.constData(), static_cast<unsigned>(record.size()));
}

void Cleanup::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << msg.name());
    ChildManager::checkState(changed, result, msg);
    simpleFreezeCheckState(changed, result, msg);
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << msg.name());
}

// Fails only when the stream store reports that the work was not done. A malformed record or an
// unknown kind counts as done, because no retry could make it valid and it would hold up the queue
// behind it. The text in what is set just before the store is called, so a failure comes with its
// description and a discarded record leaves what untouched.
Cleanup::OutcomeE Cleanup::perform(Streams& streams, Quarn::Extent const& record, QString& what)
{
    char const* const bytes = record.data();
    unsigned const size = record.size();
    REPOSITORY_TRACE(TraceDebug, << "Got a" << size << "byte request");
    if (size < HEADER_SIZE) {
        REPOSITORY_TRACE(TraceAlways, << "Discard a clean-up record of" << size << "bytes");
        return eOutcomeDone;
    }
    std::uint32_t const kind = readUint32(bytes);
    if (kind == KIND_DELETE_STREAM) {
        if (size != DELETE_STREAM_SIZE) {
            REPOSITORY_TRACE(TraceAlways, << "Discard a stream deletion of" << size << "bytes");
            return eOutcomeDone;
        }
        std::uint64_t const streamId = readUint64(bytes + HEADER_SIZE);
        REPOSITORY_TRACE(TraceVerbose, << "Delete stream" << Quarn::hex << streamId);
        what = QStringLiteral("delete stream %1").arg(streamId, 0, 16);
        return streams.deleteStream(streamId) ? eOutcomeDone : eOutcomeFailed;
    }
    if (kind == KIND_DELETE_INFO) {
        if (size < HEADER_SIZE + DESCRIPTOR_TRACED_SIZE) {
            REPOSITORY_TRACE(TraceAlways, << "Discard a stream data release of" << size << "bytes");
            return eOutcomeDone;
        }
        Quarn::Extent const descriptor(bytes + HEADER_SIZE, size - HEADER_SIZE);
        std::uint64_t const first = readUint64(descriptor.data());
        std::uint32_t const second = readUint32(descriptor.data() + 8);
        REPOSITORY_TRACE(TraceVerbose, << "Delete stream data" << Quarn::hex << first << second);
        what = QStringLiteral("free the stream data at %1").arg(first, 0, 16);
        return streams.releaseStreamData(descriptor) ? eOutcomeDone : eOutcomeFailed;
    }
    REPOSITORY_TRACE(TraceNormal, << "Discard a clean-up record of kind" << kind);
    return eOutcomeDone;
}

// Groups by the kind of the first record and stops at the first record that differs. With data,
// data, deletion, data at the head, the turn gets two descriptors and the deletion in mqOther; the
// last data record waits for the next turn.
Cleanup::TurnS Cleanup::take(Quarn::PagedQueue& queue, Quarn::Extent const& first)
{
    TurnS turn;
    bool const data = isStreamData(first);
    if (!data && !isStreamDeletion(first)) {
        // A record of no bytes leaves mqOther empty, which reads as no record at all: nothing is
        // done for it and it leaves the queue with the turn.
        turn.mqOther = QByteArray(first.data(), first.size());
        return turn;
    }
    // The records of the first one's kind that follow; the bytes of a record
    // held are valid only until the next is taken.
    auto const add = [&turn, data](Quarn::Extent const& record) {
        if (data)
            turn.mtStreamData.append(QByteArray(record.data() + HEADER_SIZE, record.size() - HEADER_SIZE));
        else
            turn.mtDeletedStreams.append(readUint64(record.data() + HEADER_SIZE));
    };
    add(first);
    // mqOther is still empty here, so records() counts just the list being filled, the first
    // record included.
    while (turn.records() < Streams::CLEANUP_BATCH_RECORDS) {
        void* bytes = nullptr;
        unsigned size = 0;
        // Any result but eOk merely ends the gathering; the turn goes on with what it has.
        if (queue.receiveFurther(bytes, size) != PagedQueue::eOk)
            break;
        Quarn::Extent const further(static_cast<char const*>(bytes), size);
        if (data ? !isStreamData(further) : !isStreamDeletion(further)) {
            // This record has already been taken, so it cannot be left for the next turn and goes
            // along as the last piece of this one.
            turn.mqOther = QByteArray(further.data(), size);
            break;
        }
        add(further);
    }
    return turn;
}

bool Cleanup::performOnce(Streams& streams, TurnS const& turn)
{
    QString what;
    // The parts run in the same order as in threadMain(), and the first failure skips the rest. A
    // part that is absent counts as done, so an empty turn gives true.
    return (turn.mtStreamData.isEmpty() || streams.releaseStreamData(turn.mtStreamData)) &&
           (turn.mtDeletedStreams.isEmpty() || streams.deleteStreams(turn.mtDeletedStreams)) &&
           (turn.mqOther.isEmpty() ||
            perform(streams, Quarn::Extent(turn.mqOther.constData(), static_cast<unsigned>(turn.mqOther.size())),
                    what) == eOutcomeDone);
}

bool Cleanup::pause(unsigned milliseconds)
{
    return pauseForRetry(*this, RETRY_POST, milliseconds);
}

bool Cleanup::performUntilDone(Streams& streams, std::function<OutcomeE(QString&)> const& work)
{
    bool logged = false;
    unsigned wait = FIRST_RETRY_MS;
    for (;;) {
        QString what;
        if (work(what) == eOutcomeDone)
            return true;
        // Tested before the logging, so that a refusal during the shut-down is not reported as a
        // failure.
        if (streams.isShuttingDown()) {
            // Refused for the shut-down: done after the restart.
            return false;
        }
        REPOSITORY_TRACE(TraceAlways, << "Clean-up failed, retry in" << wait << "ms");
        if (!logged) {
            logFailure(what);
            logged = true;
        }
        if (!pause(wait))
            return false;
        // The waits run 250, 500, 1000 and so on up to 32000 ms; the next would be 64000 and is
        // cut to 60000, where it stays.
        wait = std::min(wait * 2, LAST_RETRY_MS);
    }
}

void Cleanup::threadMain()
{
    initialize(CMRunning, eDoNotHonorHubShutdown);
    boost::shared_ptr<Streams> const streams = manager()->streams();
    PagedQueue queue;
    if (streams)
        queue = streams->cleanupQueue();
    // Without a stream store the queue is a default-constructed one; testing streams first keeps
    // receiver() from being called on it.
    if (!streams || queue.receiver() != PagedQueue::eOk) {
        REPOSITORY_TRACE(TraceAlways, << "The clean-up queue cannot be received from");
        release();
        return;
    }
    // The records this thread waits for reach the queue with a checkpoint,
    // which an idle store runs only through its own look.
    streams->startIdleCheckpoints();
    for (;;) {
        Quarn::Extent record;
        PagedQueue::Result const received = queue.receivePolled(record);
        if (received != PagedQueue::eOk) {
            REPOSITORY_TRACE(TraceNormal, << "Clean-up queue wait ended" << received);
            break;
        }
        TurnS const turn = take(queue, record);
        bool done = true;
        if (!turn.mtStreamData.isEmpty()) {
            REPOSITORY_TRACE(TraceVerbose, << "Delete stream data of" << turn.mtStreamData.size() << "records");
            done = performUntilDone(*streams, [&](QString& what) {
                // The text names only the first record of the batch. Its descriptor has at least
                // 12 bytes, as isStreamData() required, so the u64 can be read.
                what = QStringLiteral("free the stream data at %1")
                           .arg(readUint64(turn.mtStreamData.front().constData()), 0, 16);
                return streams->releaseStreamData(turn.mtStreamData) ? eOutcomeDone : eOutcomeFailed;
            });
        }
        // Once a part is given up, the later ones are skipped and the whole turn stays queued, so
        // parts that had succeeded come round again after the restart.
        if (done && !turn.mtDeletedStreams.isEmpty()) {
            REPOSITORY_TRACE(TraceVerbose, << "Delete" << turn.mtDeletedStreams.size() << "streams");
            done = performUntilDone(*streams, [&](QString& what) {
                what = QStringLiteral("delete stream %1").arg(turn.mtDeletedStreams.front(), 0, 16);
                return streams->deleteStreams(turn.mtDeletedStreams) ? eOutcomeDone : eOutcomeFailed;
            });
        }
        if (done && !turn.mqOther.isEmpty())
            done = performUntilDone(*streams, [&](QString& what) {
                return perform(*streams,
                               Quarn::Extent(turn.mqOther.constData(), static_cast<unsigned>(turn.mqOther.size())),
                               what);
            });
        if (!done)
            break;
        // Reached only when the whole turn is done. Releasing any earlier would lose the work if
        // the process stopped in between.
        queue.release();
        // A turn that drained the head of the queue waits a moment before the
        // next: the records of a trickle of changes, each queued by its own
        // checkpoint, then go several to one checkpoint of the stream store
        // instead of one each with all its syncs.
        // A wait that cannot be had (no timer) only loses the gathering.
        qsizetype const taken = turn.mtStreamData.size() + turn.mtDeletedStreams.size();
        // A full batch, or a turn ended by a record of another kind, goes straight on without the
        // wait. A wait that fails ends the loop only if the thread is no longer running or the
        // store is shutting down.
        if (taken > 0 && taken < Streams::CLEANUP_BATCH_RECORDS && turn.mqOther.isEmpty() && !pause(GATHER_MS) &&
            (state() != CMRunning || streams->isShuttingDown()))
            break;
    }
    // Each break out of the loop arrives here, so the start before the loop is matched; the early
    // return above comes before that start.
    streams->stopIdleCheckpoints();
    release();
}
