#ifndef REPLICATION_REPOSITORY_CLEANUP_H
#define REPLICATION_REPOSITORY_CLEANUP_H

#include "replication/repository/managerthread.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"

#include <QByteArray>
#include <QList>

#include <functional>

#include <cstdint>

class Streams;

// The clean-up thread ("Repository Cleanup"): drains the stream store's
// persistent clean-up queue in order, deleting the
// streams and freeing the stream data that the stream store queued instead
// of deleting them inline. A record leaves the queue only once its work is
// done, so work queued before a stop is done after the next start.
//
// A deletion the stream store refuses while it shuts down stays queued for
// the next run; any other failed deletion is logged once and retried, with a
// growing pause, while the record stays at the head of the queue. The thread
// takes part in freeze and thaw while it waits.
//
// The records it waits for reach the queue only with a checkpoint of the
// stream store, which operations run as they end; a store that goes idle
// would keep its last ones in memory. While the thread runs, the stream
// store's idle look therefore runs the checkpoint that has become due, so
// what the last operations released is freed without a later one.
//
// Stream data records that follow one another at the head of the queue are
// taken together, up to Streams::CLEANUP_BATCH_RECORDS within one queue page,
// and released after one checkpoint of the stream store instead of one each;
// so are stream deletions. A record of another kind taken with them is done
// after them, before they all leave the queue together. A turn that took
// fewer than a batch waits GATHER_MS before the next, so that a trickle of
// records (one per checkpoint) is taken several at a time.
//
// The enqueuers are called from any thread (the queue serialises them);
// everything else belongs to this thread.
//
// Record: u32 kind (1 delete a stream, 2 free stream data), u32 unused, then
// for kind 1 the u64 stream id (16 bytes in all), for kind 2 the stream
// store's descriptor of the data (its first u64 and u32 traced). Integers are
// little-endian.
class Cleanup : public Manager::Thread, public Quarn::ChildManager {
public:
    static inline QString const NAME = QStringLiteral("Repository Cleanup");
    static inline QString const RETRY_POST = QStringLiteral("CleanupRetryPost");
    static constexpr std::uint32_t KIND_DELETE_STREAM = 1;
    static constexpr std::uint32_t KIND_DELETE_INFO = 2;
    static constexpr unsigned HEADER_SIZE = 8;
    static constexpr unsigned DELETE_STREAM_SIZE = 16;
    // Bytes of a descriptor that are traced: a u64 and a u32.
    static constexpr unsigned DESCRIPTOR_TRACED_SIZE = 12;
    static constexpr unsigned FIRST_RETRY_MS = 250;
    static constexpr unsigned LAST_RETRY_MS = 60000;
    // The wait after a turn that took fewer records than a batch.
    static constexpr unsigned GATHER_MS = 250;

    explicit Cleanup(boost::shared_ptr<Manager> const& manager);
    ~Cleanup() override;

    // Queue a stream that is no longer referenced; the queue's result.
    static Quarn::PagedQueue::Result deleteStream(Quarn::PagedQueue& queue, std::uint64_t streamId);
    // Queue the freeing of stream data named by its descriptor.
    static void deleteInfo(Quarn::PagedQueue& queue, Quarn::Extent const& descriptor);
    // The records those two queue, for a caller that queues several with
    // one sync (PagedQueue::send of a list).
    static QByteArray deleteStreamRecord(std::uint64_t streamId);
    static QByteArray deleteInfoRecord(Quarn::Extent const& descriptor);

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    enum OutcomeE { eOutcomeDone, eOutcomeFailed };

    // What one turn of the thread takes from the queue, the first record
    // received and held: the records of one kind at the head that are done
    // together (stream data to release, or streams to delete), then (in
    // mqOther) a record of another kind that was taken after them or, when
    // the first is of neither kind, that one alone.
    struct TurnS {
        QList<QByteArray> mtStreamData;
        QList<std::uint64_t> mtDeletedStreams;
        QByteArray mqOther;

        unsigned records() const
        {
            return static_cast<unsigned>(mtStreamData.size() + mtDeletedStreams.size()) + (mqOther.isEmpty() ? 0 : 1);
        }
    };
    static TurnS take(Quarn::PagedQueue& queue, Quarn::Extent const& first);
    // The turn's work, once and without the thread's retries; true when all
    // of it was done.
    static bool performOnce(Streams& streams, TurnS const& turn);
    // The work of one record; malformed records and unknown kinds are done.
    static OutcomeE perform(Streams& streams, Quarn::Extent const& record, QString& what);

protected:
    void threadMain() override;

private:
    // Runs the work until it is done, retrying failures after growing pauses
    // (logged once); false when the record is to stay queued (the stream
    // store shuts down or the thread is to end).
    bool performUntilDone(Streams& streams, std::function<OutcomeE(QString&)> const& work);
    // Waits the pause before a retry; false when the thread is to end.
    bool pause(unsigned milliseconds);
};

#endif
