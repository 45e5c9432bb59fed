#ifndef REPLICATION_REPOSITORY_RAWREFCOUNTEDBLOCKS_H
#define REPLICATION_REPOSITORY_RAWREFCOUNTEDBLOCKS_H

#include "baselibrary/blocksjournal.h"
#include "baselibrary/freelist.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/referencecount.h"

#include <QString>

#include <atomic>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

// The data blocks of every stream: a file of fixed-size blocks, each with a
// reference count, so that one block can belong to many streams and goes back
// to the free list with its last reference. Three files share a base path:
// ".blocks" (a 32-byte control block at offset 0, then block b at b x block
// size), ".refs" (the counts) and ".free" (released and pre-allocated numbers);
// a redo journal ".journal" beside them keeps the counts and the free list
// consistent with each other across a crash.
//
// Control block (little-endian): blocks u64 (the next never-used number),
// zero u64, mask u64 (the largest block number), block size u32, zero u32.
// A block number may carry the free list's reuse count above the mask; every
// transfer masks it off, while the counts are kept by the whole number.
//
// Block contents never pass through a cache: each thread moves them with
// positioned transfers through a handle of its own (beginThread), so any
// number of threads transfer at once without a lock. The lock guards the
// control block, the free list, the counts and their journal.
//
// Count changes collect in one journal batch that commit() (flush, close, and
// every few thousand changes) writes out after syncing the block file, so the
// control block and the data written so far reach the disk before any count
// that depends on them. Committing early is always safe for callers that
// raise counts before they record a block's use and release a block only once
// the record that stopped using it is on disk.
//
// The disk space of freed blocks goes back to the file system (the file's
// length and numbering stay): once the frees are on disk and their blocks
// come to GIVE_BACK_BYTES, a commit releases the blocks still free, and a
// close releases whatever is left. A block handed out again meanwhile keeps
// its space; one handed out after its release gets new space when written.
// The lock guards the set of blocks waiting for it.
//
// A block whose bytes a tree on disk may name never changes in place: only a
// block handed out since the owner's last checkpoint (which writes out every
// tree) and used once may, so that a crash between two checkpoints leaves
// the trees of the last one reading what they read then. The lock guards
// that set too.
class RawRefCountedBlocks {
public:
    static constexpr unsigned CONTROL_SIZE = 32;
    static constexpr unsigned MINIMUM_BLOCK_SIZE = 32;
    static constexpr std::uint64_t DEFAULT_GROW_BLOCKS = 0x5000;
    // Allocation attempts before newBlock gives up.
    static constexpr unsigned NEW_BLOCK_ATTEMPTS = 4;
    // Count changes after which the journal batch is written out.
    static constexpr unsigned COMMIT_CHANGES = 16384;
    // Bytes of freed blocks whose space a commit gives back at once.
    static constexpr std::uint64_t GIVE_BACK_BYTES = 4 * 1024 * 1024;

    explicit RawRefCountedBlocks(unsigned referenceCountCacheSize);
    ~RawRefCountedBlocks();

    bool create(QString const& path, unsigned blockSize, unsigned bits, std::uint64_t growBytes, bool randomAccess);
    bool open(QString const& path, std::uint64_t growBytes, bool randomAccess);
    bool close();

    // The calling thread's own handle of the block file, replacing any it had.
    void beginThread(Quarn::RawFile::Mode mode);
    void endThread();

    // A fresh block with count 1; 0 when none can be had (the file cannot
    // grow, the counts cannot be written, or every number up to the mask is
    // in use).
    std::uint64_t newBlock();
    // Drops one reference; true when it was the last and the block is free.
    bool freeBlock(std::uint64_t block);
    // Lists as free a position that has no count and is not on the free
    // list (one a check found so after an unclean stop).
    bool giveBack(std::uint64_t position);
    bool increment(unsigned& count, std::uint64_t block);
    bool count(unsigned& count, std::uint64_t block);
    bool unique(std::uint64_t block);
    // Used once and handed out since the last checkpointed(): no tree on
    // disk names it, so its bytes may change in place.
    bool changeableInPlace(std::uint64_t block);
    // Every tree, with every block handed out so far, is on disk.
    void checkpointed();

    // Bytes [offset, offset + length) of one block.
    bool read(std::uint64_t entry, void* buffer, unsigned offset, unsigned length);
    bool write(std::uint64_t entry, void const* buffer, unsigned offset, unsigned length);
    // A range that starts offset bytes into the first of count consecutive
    // tree entries; runs of consecutive numbers move in one transfer, and a
    // zero entry reads as zeros (and cannot be written).
    bool read(std::uint64_t const* entries, unsigned count, void* buffer, unsigned offset, unsigned length);
    bool write(std::uint64_t const* entries, unsigned count, void const* buffer, unsigned offset, unsigned length);

    // Block writes and growths of the file that failed since it was opened.
    std::uint64_t writeFailures() const { return mulWriteFailures.load(); }

    // Syncs the block file and writes out the counts and the free list.
    bool flush();
    bool commit();

    unsigned blockSize() const { return muiBlockSize; }
    std::uint64_t blockMask() const { return mulMask; }
    // Blocks in use (block 0 included); the file's block count in total.
    std::uint64_t usage(std::uint64_t* total);
    std::uint64_t cacheHits();
    std::uint64_t cacheMisses();
    unsigned cacheSize();

    explicit operator bool() const { return static_cast<bool>(moFile); }

private:
    RawRefCountedBlocks(RawRefCountedBlocks const&) = delete;
    RawRefCountedBlocks& operator=(RawRefCountedBlocks const&) = delete;

    static std::uint64_t growBlocksFor(std::uint64_t growBytes, unsigned blockSize);
    bool flushControl();
    bool getControl();
    bool extendTo(std::uint64_t blocks);
    bool commitLocked();
    // Gives back the space of the blocks freed and not handed out since.
    void releaseFreedLocked();
    void changed();
    void closeAll();
    // The calling thread's handle for this file, or null.
    Quarn::RawFile* threadFile() const;
    bool transfer(bool write, std::uint64_t entry, void* buffer, unsigned offset, unsigned length);
    bool transferRange(bool write, std::uint64_t const* entries, unsigned count, char* buffer, unsigned offset,
                       unsigned length);

    std::mutex moLock;
    Quarn::ReferenceCount moRefs;
    Quarn::FreeList moFreeList;
    Quarn::RawFile moFile;
    std::shared_ptr<Quarn::BlocksJournal> mpoJournal;
    std::uint64_t mulBlocks;
    std::uint64_t mulMask;
    unsigned muiBlockSize;
    QString msName;
    std::uint64_t mulGrowBlocks;
    unsigned muiChanges;
    std::uint64_t mulSerial;
    std::unordered_set<std::uint64_t> mtSinceCheckpoint;
    // Positions (numbers without their reuse count) freed since their space
    // was last given back, and not handed out again.
    std::unordered_set<std::uint64_t> mtFreed;
    bool mbReleaseSupported = true;
    std::atomic<std::uint64_t> mulWriteFailures{0};
};

#endif
