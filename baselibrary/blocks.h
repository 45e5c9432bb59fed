#ifndef QUARN_BLOCKS_H
#define QUARN_BLOCKS_H

#include "baselibrary/blockcache.h"
#include "baselibrary/blocksjournal.h"
#include "baselibrary/freelist.h"

#include <QString>

#include <cstdint>

namespace Quarn {

// A file of numbered fixed-size blocks. Block 0 holds the control record
// (little-endian: total block count u64, block size u32, zero u32, id mask
// u64); callers get blocks from 1 on. Free block numbers are kept in a
// companion free list (path + ".free"); the file grows in steps of many
// blocks whose numbers go onto the free list at once. A freed block is zeroed
// and its number returns to the free list raised by the reuse step (id mask +
// 1), so the bits above the id mask count the position's lives.
//
// Invariants: every number below the total block count has been handed out or
// is on the free list; the control record and the free-list count on disk are
// rewritten after every change, and blocks are written through, so the file
// and its free list agree after every completed operation.
//
// Given a journal, the file and its free list are members of it: every
// operation is one batch of the journal (or part of the batch its caller
// holds), so a crash leaves the file and its free list as they were after some
// whole batch. Without one, each write goes straight to the file as above.
// No lock: one thread at a time; block pointers are valid until given back.
class Blocks {
public:
    static constexpr unsigned CONTROL_SIZE = 24;
    static constexpr std::uint64_t DEFAULT_CREATE_GROWTH = 10240;
    static constexpr std::uint64_t DEFAULT_OPEN_GROWTH = 1024;

    explicit Blocks(unsigned cacheSize = 1024);

    bool create(QString const& path, unsigned blockSize, unsigned idBits, std::uint64_t growBytes, RawFile::Mode mode,
                std::shared_ptr<BlocksJournal> const& journal = {});
    bool open(QString const& path, std::uint64_t growBytes, RawFile::Mode mode,
              std::shared_ptr<BlocksJournal> const& journal = {});
    bool close();
    bool flush();

    void* getBlock(std::uint64_t number);
    void const* getBlock(std::uint64_t number) const;
    // A zero-filled block with one reference, already written as zeros, or
    // left for its holder to write whole (BlockCache::NewBlockE); its number
    // in number (0 and null when none can be had).
    void* newBlock(std::uint64_t& number, BlockCache::NewBlockE form = BlockCache::eZerosWritten);
    bool returnBlock(void const* block, bool dirty);
    bool returnBlock(void const* block) const;
    bool updateBlock(void const* block);
    // The changed bytes of a block alone (BlockCache::updateRange).
    bool updateRange(void const* block, unsigned offset, unsigned length);
    bool freeBlock(void const* block);
    bool discardBlock(void const* block);

    std::uint64_t number(void const* block) const { return moCache.number(block); }
    unsigned blockSize() const { return muiBlockSize; }
    std::uint64_t firstBlock() const { return 1; }
    std::uint64_t idMask() const { return mulIdMask; }
    std::uint64_t totalBlockCount() const { return mulTotal; }
    std::uint64_t usedBlockCount() const { return mulTotal - moFreeList.entryCount(); }
    std::uint64_t cacheHits() const { return moCache.hits(); }
    std::uint64_t cacheMisses() const { return moCache.misses(); }
    unsigned cacheSize() const { return moCache.size(); }
    // The journal the file is a member of; null without one.
    std::shared_ptr<BlocksJournal> const& journal() const { return moCache.journal(); }

    explicit operator bool() const { return static_cast<bool>(moCache) && static_cast<bool>(moFreeList); }

private:
    Blocks(Blocks const&) = delete;
    Blocks& operator=(Blocks const&) = delete;

    bool writeControl();
    // Lengthens the file to total blocks (checked against 64-bit overflow).
    bool lengthen(std::uint64_t total);

    mutable BlockCache moCache;
    FreeList moFreeList;
    std::uint64_t mulTotal;
    unsigned muiBlockSize;
    std::uint64_t mulIdMask;
    QString msName;
    std::uint64_t mulGrowStep;
};

} // namespace Quarn

#endif
