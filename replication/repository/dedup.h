#ifndef REPLICATION_REPOSITORY_DEDUP_H
#define REPLICATION_REPOSITORY_DEDUP_H

#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"

#include <cstdint>

// The requests of the deduplication thread ("Repository Deduplication"):
// long jobs a store never does inline. A store appends one 24-byte record per
// job to the stream store's persistent dedup queue; the deduplication thread
// takes them in order and removes each once its job is done, so a record
// survives restarts until then.
//
// Record (integers little-endian; the padding words are written as zero and
// ignored when read):
//   0  u32 kind: 1 dedup snapshot, 2 delete snapshot, 3 dedup version
//   4  u32 padding
//   8  u64 store id
//  16  kinds 1 and 2: u32 snapshot instance, then u32 padding;
//      kind 3: u64 version
// The enqueuers may be called from any thread (the queue serialises them).
class Dedup {
public:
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

    // Reads a record taken from the queue; false when it is not 24 bytes long
    // (the record then carries no request). An unknown kind is read as it
    // stands and left to the caller.
    static bool read(Quarn::Extent const& record, DedupRecord& request);
};

#endif
