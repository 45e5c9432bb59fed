#ifndef QUARN_REFERENCECOUNT_H
#define QUARN_REFERENCECOUNT_H

#include "baselibrary/blockcache.h"
#include "baselibrary/blocksjournal.h"

#include <QString>

#include <cstdint>

namespace Quarn {

// A persistent table of 32-bit counts indexed by 64-bit identifiers, in a file
// of 4096-byte blocks of 256 entries (little-endian: identifier u64, count u32,
// zero u32). The entry of id lies at position id AND id mask; it stores the
// full identifier, so two identifiers that differ only above the mask (two
// lives of one reused block number) cannot both be live.
//
// Invariants: an entry is free exactly when its identifier is 0; a count of
// 0xFFFFFFFF is saturated and never changes; a refused operation leaves the
// entry unchanged. No lock: one thread at a time.
class ReferenceCount {
public:
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned ENTRY_SIZE = 16;
    static constexpr unsigned ENTRIES_PER_BLOCK = BLOCK_SIZE / ENTRY_SIZE;
    static constexpr unsigned SATURATED = 0xFFFFFFFFu;
    static constexpr std::uint64_t DEFAULT_GROWTH = 5242880;

    explicit ReferenceCount(unsigned cacheSize = 1024);

    // With a journal, the table's file is one of its members and every change
    // one batch of it (or part of the caller's).
    bool create(QString const& path, std::uint64_t idMask, std::uint64_t growEntries,
                std::shared_ptr<BlocksJournal> const& journal = {});
    bool open(QString const& path, std::uint64_t idMask, std::uint64_t growEntries,
              std::shared_ptr<BlocksJournal> const& journal = {});
    bool close();
    bool flush() { return moCache.flush(); }

    // Registers id with count 1.
    bool newId(std::uint64_t id);
    // Frees the entry of id once its count is 0.
    bool releaseId(std::uint64_t id);
    bool increment(unsigned& count, std::uint64_t id);
    bool decrement(unsigned& count, std::uint64_t id);
    bool count(unsigned& count, std::uint64_t id) const;

    std::uint64_t cacheHits() const { return moCache.hits(); }
    std::uint64_t cacheMisses() const { return moCache.misses(); }
    unsigned cacheSize() const { return moCache.size(); }

    explicit operator bool() const { return static_cast<bool>(moCache); }

private:
    ReferenceCount(ReferenceCount const&) = delete;
    ReferenceCount& operator=(ReferenceCount const&) = delete;

    void setup(std::uint64_t idMask, std::uint64_t growEntries);
    std::uint64_t blockOf(std::uint64_t id) const { return (id & mulIdMask) / ENTRIES_PER_BLOCK; }
    static unsigned offsetOf(std::uint64_t masked) { return (masked % ENTRIES_PER_BLOCK) * ENTRY_SIZE; }

    mutable BlockCache moCache;
    std::uint64_t mulIdMask;
    std::uint64_t mulGrowEntries;
};

} // namespace Quarn

#endif
