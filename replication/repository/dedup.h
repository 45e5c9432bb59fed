#ifndef REPLICATION_REPOSITORY_DEDUP_H
#define REPLICATION_REPOSITORY_DEDUP_H

#include "replication/repository/managerthread.h"
#include "replication/repository/storecache.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"

#include <QList>

#include <cstdint>

// The deduplication thread ("Repository Deduplication") and its requests:
// long jobs a store never does inline. A store appends one 24-byte record per
// job to the stream store's persistent dedup queue; the thread takes them in
// order and removes each once its job is done, so a record survives restarts
// until then. The stores it works on stay open in its StoreCache between
// records.
//
// A job that fails while the repository shuts down stays first in the queue
// for the next start; any other failure is logged once and retried, with a
// growing pause, the record staying first. A record for a store that does not
// open or is marked for deletion is dropped with a log entry. The thread
// takes part in freeze and thaw while it waits. The enqueuers may be called
// from any thread (the queue serialises them); everything else belongs to
// the thread.
//
// Record (integers little-endian; the padding words are written as zero and
// ignored when read):
//   0  u32 kind: 1 dedup snapshot, 2 delete snapshot, 3 dedup version
//   4  u32 padding
//   8  u64 store id
//  16  kinds 1 and 2: u32 snapshot instance, then u32 padding;
//      kind 3: u64 version
class Dedup : public Manager::Thread, public Quarn::ChildManager {
public:
    static inline QString const NAME = QStringLiteral("Repository Deduplication");
    static inline QString const RETRY_POST = QStringLiteral("DedupRetryPost");
    static constexpr unsigned WORK_BUFFER_SIZE = 2 * 1024 * 1024;
    static constexpr unsigned FIRST_RETRY_MS = 250;
    static constexpr unsigned LAST_RETRY_MS = 60000;

    enum KindE : std::uint32_t { eKindDedupSnapshot = 1, eKindDeleteSnapshot = 2, eKindDedupVersion = 3 };

    static constexpr unsigned RECORD_SIZE = 24;

    // One dedup-queue record as read back. `muiInstance` is the low half of
    // `muiVersion` (the snapshot instance of kinds 1 and 2).
    struct DedupRecord {
        std::uint32_t muiKind = 0;
        std::uint64_t muiStoreId = 0;
        std::uint32_t muiInstance = 0;
        std::uint64_t muiVersion = 0;
    };

    // Queue the deduplication of a sealed snapshot; the queue's result.
    static Quarn::PagedQueue::Result dedupSnapshot(Quarn::PagedQueue& queue, std::uint64_t storeId,
                                                   std::uint32_t instance);
    // Queue the freeing of what a deleted snapshot held; the queue's result.
    static Quarn::PagedQueue::Result deleteSnapshot(Quarn::PagedQueue& queue, std::uint64_t storeId,
                                                    std::uint32_t instance);
    // Queue the deduplication of the streams of one version; the queue's
    // result.
    static Quarn::PagedQueue::Result dedupVersion(Quarn::PagedQueue& queue, std::uint64_t storeId,
                                                  std::uint64_t version);
    // The same for several versions, queued in their order with one sync.
    static Quarn::PagedQueue::Result dedupVersions(Quarn::PagedQueue& queue, std::uint64_t storeId,
                                                   QList<std::uint64_t> const& versions);

    // Reads a record taken from the queue; false when it is not 24 bytes long
    // (the record then carries no request). An unknown kind is read as it
    // stands and left to the caller.
    static bool read(Quarn::Extent const& record, DedupRecord& request);

    explicit Dedup(boost::shared_ptr<Manager> const& manager);
    ~Dedup() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    enum OutcomeE { eOutcomeDone, eOutcomeFailed };

    // The job of one record; what names it for the log.
    OutcomeE perform(Quarn::Extent const& record, Quarn::Buffer& work, QString& what);
    // Waits the pause before a retry; false when the thread is to end.
    bool pause(unsigned milliseconds);

    StoreCache moStores;
};

#endif
