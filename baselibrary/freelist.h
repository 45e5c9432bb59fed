#ifndef QUARN_FREELIST_H
#define QUARN_FREELIST_H

#include "baselibrary/blockcache.h"

#include <QString>

#include <cstdint>

namespace Quarn {

// A persistent stack of 64-bit numbers in a file of 4096-byte blocks: the
// entry count in the first 8 bytes of block 0, entry k at slot k mod 512 of
// block k / 512 + 1 (little-endian). put() stores a number raised by the reuse
// step (id mask + 1), so that a block number handed out again differs from its
// earlier life; grow() appends fresh numbers without it.
//
// Invariants: entries at and above the count are stale and never read; the
// count on disk is rewritten after every change, after the entries it covers
// have been written. A failed operation leaves the count unchanged. No lock.
class FreeList {
public:
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned ENTRIES_PER_BLOCK = BLOCK_SIZE / 8;

    explicit FreeList(unsigned cacheSize = 2);

    // With a journal, the list's file is one of its members.
    bool create(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal = {});
    bool open(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal = {});
    bool close();
    bool flush();

    bool put(std::uint64_t id);
    bool get(std::uint64_t& id);
    // Appends first + count - 1 down to first, so that first comes out next.
    bool grow(std::uint64_t first, std::uint64_t count);

    std::uint64_t entryCount() const { return mulCount; }
    explicit operator bool() const { return static_cast<bool>(moCache); }

private:
    FreeList(FreeList const&) = delete;
    FreeList& operator=(FreeList const&) = delete;

    // The block that holds entry k, created zero-filled when the file does
    // not reach it yet.
    char* entryBlock(std::uint64_t k);
    bool writeCount();

    BlockCache moCache;
    std::uint64_t mulCount;
    std::uint64_t mulReuseStep;
};

} // namespace Quarn

#endif
