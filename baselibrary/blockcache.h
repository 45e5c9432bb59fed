#ifndef QUARN_BLOCKCACHE_H
#define QUARN_BLOCKCACHE_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Quarn {

class BlocksJournal;

// Fixed-size numbered blocks of one file, kept in memory. Block n lies at byte
// (n AND id mask) x block size; the bits above the id mask are the caller's
// (a reuse count) and take part in lookups. Owners keep their control data in
// the first bytes of the file through read() and write().
//
// A block is got (getBlock, newBlock), used through the returned pointer and
// given back exactly once (returnBlock, freeBlock, discardBlock). Each block in
// memory lives in one heap slot framed by BLOCK_MAGIC at both ends; every call
// that takes a block pointer checks both words first.
//
// Invariants: a slot is in the block table from its read or creation until it
// is evicted or the cache is emptied; while caching (cache size > 0) a slot is
// in the least-recently-used list exactly when nobody holds it; discarded slots
// sit at the head of that list so that they are reused first. A block stays
// dirty until a write of it succeeds: a failed write is reported and the slot
// is kept (never evicted or released) until a later write succeeds or the
// cache is emptied.
//
// A cache given a journal (a member of it) writes nothing in place: each
// block write and each write of the control data copies the bytes into the
// journal's open batch (a batch of its own when the caller holds none), and
// the journal writes them in place when the batch commits: of each image,
// only the stretches that differ from what the file holds there, and the
// whole image where the file held no whole block at its last sync. Until then reads of
// such a block come from the batch, and no slot is ever dirty after a write,
// so evictions write nothing. No lock: one thread at a time.
class BlockCache {
public:
    static constexpr std::uint32_t BLOCK_MAGIC = 0xABCDDCBA;

    // The header of a slot; the block's bytes follow it and the slot's last
    // four bytes hold BLOCK_MAGIC again.
    struct Block {
        std::uint32_t uiMagic;
        bool bDirty;
        bool bDiscard;
        std::uint32_t uiRefCount;
        Block* poNext; // towards the tail of the list
        Block* poPrev; // towards the head
        std::uint64_t ulNumber;
    };

    explicit BlockCache(unsigned cacheSize = 1024, bool writeThrough = true);
    ~BlockCache();

    bool create(QString const& path, unsigned blockSize, std::uint64_t idMask, RawFile::Mode mode,
                std::shared_ptr<BlocksJournal> const& journal = {});
    bool open(QString const& path, RawFile::Mode mode, std::shared_ptr<BlocksJournal> const& journal = {});
    bool setBlockSize(unsigned size, std::uint64_t idMask);

    // Exactly n bytes at file offset 0, bypassing the blocks.
    bool read(void* data, unsigned n);
    bool write(void const* data, unsigned n);

    // How a new block reaches its file: its zeros are written at once
    // (staged, for a journal member), or its holder writes it whole before
    // anything names it, and until then it is a dirty block like any other
    // (written by an eviction, a last reference without caching, or flush).
    enum NewBlockE { eZerosWritten = 0, eHolderWrites = 1 };

    void* getBlock(std::uint64_t number);
    void* newBlock(std::uint64_t number, NewBlockE form = eZerosWritten);
    // False for an invalid pointer and when a write the call made failed (the
    // block then stays dirty).
    bool returnBlock(void const* block, bool dirty);
    bool updateBlock(void const* block);
    // Writes bytes [offset, offset + length) of a block its holder changed
    // and nothing else of it: a block written through goes to its file as
    // that range alone; a journal member, a cache that writes back, a
    // discarded block and one whose earlier write failed take the whole
    // block as updateBlock does. A failed range write leaves the block dirty.
    bool updateRange(void const* block, unsigned offset, unsigned length);
    std::uint64_t freeBlock(void const* block);
    std::uint64_t discardBlock(void const* block);
    // Writes every dirty block; false when one of the writes failed.
    bool flush();

    std::uint64_t number(void const* block) const;
    bool close();
    bool truncate(std::uint64_t size);
    std::uint64_t fileSize() const;
    bool copy(QString const& target);

    std::shared_ptr<BlocksJournal> const& journal() const { return mpoJournal; }
    unsigned getBlockSize() const { return muiBlockSize; }
    unsigned getCacheSize() const { return muiCacheSize; }
    unsigned size() const { return static_cast<unsigned>(moHash.size()); }
    std::uint64_t hits() const { return mulHits; }
    std::uint64_t misses() const { return mulMisses; }

    explicit operator bool() const { return static_cast<bool>(moFile) && muiBlockSize != 0; }

private:
    friend class BlocksJournal;

    BlockCache(BlockCache const&) = delete;
    BlockCache& operator=(BlockCache const&) = delete;

    Block* slotOf(void const* block) const;
    static char* dataOf(Block* slot);
    Block* allocateSlot();
    void releaseSlot(Block* slot);
    void initialiseSlot(Block* slot, std::uint64_t number);
    // A slot for a block not yet in the table: a victim from the head of the
    // list or a new allocation. preferDiscarded: below the cache size, reuse a
    // discarded slot at the head rather than allocate.
    Block* obtainSlot(bool preferDiscarded);
    bool evict(Block* victim);
    void addToLRU(Block* slot);
    void removeFromLRU(Block* slot);
    // Gives the slot's last reference back: into the list when caching, else
    // written (when dirty) and released.
    bool place(Block* slot);
    bool positionAt(std::uint64_t number, char const* failure);
    bool writeSlot(Block* slot, char const* positionFailure);
    bool flushBlock(Block* slot);
    bool empty();
    void checkLists() const;

    bool attachJournal(std::shared_ptr<BlocksJournal> const& journal, QString const& path);
    void detachJournal();
    // Journal members: the block's bytes (null: zeros) become the image of its
    // position in the open batch.
    void stage(std::uint64_t number, char const* bytes);
    // A stretch of a pending image that the file does not hold yet: block,
    // byte offset in it, byte count and the bytes (inside the image).
    struct PieceS {
        std::uint64_t mulBlock;
        unsigned muiOffset;
        unsigned muiLength;
        char const* mpcBytes;
    };

    // Compares each pending image with the file's bytes at its place and
    // keeps the stretches that differ as the batch's pieces (the whole image
    // where the file cannot give a whole block).
    void preparePieces();
    // Writes the batch's control data and pieces in place and syncs the file.
    bool writePending();
    void clearPending();
    // Zeros at the block's position: in place, or into the batch.
    bool writeZeros(std::uint64_t number, char const* positionFailure, char const* writeFailure);

    bool mbWriteThrough;
    unsigned muiCacheSize;
    RawFile moFile;
    QString msName;
    std::unordered_map<std::uint64_t, Block*> moHash;
    Block* mpoHead;
    Block* mpoTail;
    unsigned muiLRULength;
    unsigned muiBlockSize;
    std::uint64_t mulHits;
    std::uint64_t mulMisses;
    std::uint64_t mulIdMask;
    unsigned muiSlotSize;
    QByteArray mqZeroBlock;
    // Some write failed, or a new block was left to its holder to write,
    // since the last complete flush: a write-through cache may hold dirty
    // slots.
    bool mbDirtySlots;
    // The journal this cache is a member of, its name there, the images of
    // the open batch by position and its control bytes for the file's start.
    std::shared_ptr<BlocksJournal> mpoJournal;
    QString msJournalName;
    std::map<std::uint64_t, std::vector<char>> moPending;
    std::vector<char> mtPendingHead;
    // What of moPending the committing batch writes, made by preparePieces.
    std::vector<PieceS> mtPieces;
    // The file's size when a batch last synced it (0 until one did since
    // the journal was attached), lowered by truncations: a block beyond it
    // may sit in a growth the disk does not hold yet.
    std::uint64_t mulSyncedSize;
    // The control bytes last read or written while a member, so that writing
    // them unchanged costs no batch.
    std::vector<char> mtHeadSeen;
    bool mbTouched;
};

} // namespace Quarn

#endif
