#ifndef QUARN_INDIRECTBLOCK_H
#define QUARN_INDIRECTBLOCK_H

#include "baselibrary/blockcache.h"
#include "baselibrary/blocksjournal.h"

#include <QString>

#include <cstdint>

namespace Quarn {

// A sparse persistent array of 64-bit values: the value of index i lies at
// slot (i AND id mask) mod 512 of block (i AND id mask) / 512 of a file of
// 4096-byte blocks (little-endian). Values never set read as 0 where their
// block exists; a block is created zero-filled on the first set() into it.
// snapshot() copies the whole file. No lock: one thread at a time.
class IndirectBlock {
public:
    static constexpr unsigned BLOCK_SIZE = 4096;
    static constexpr unsigned VALUES_PER_BLOCK = BLOCK_SIZE / 8;

    explicit IndirectBlock(unsigned cacheSize = 1024);

    // With a journal, the table's file is one of its members and every change
    // one batch of it (or part of the caller's).
    bool create(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal = {});
    bool open(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal = {});
    bool close();

    bool set(std::uint64_t index, std::uint64_t value);
    bool get(std::uint64_t& value, std::uint64_t index) const;
    bool snapshot(QString const& target);

    explicit operator bool() const { return static_cast<bool>(moCache); }

private:
    IndirectBlock(IndirectBlock const&) = delete;
    IndirectBlock& operator=(IndirectBlock const&) = delete;

    mutable BlockCache moCache;
    std::uint64_t mulIdMask;
};

} // namespace Quarn

#endif
