#ifndef REPLICATION_REPOSITORY_REFCOUNTEDBLOCKS_H
#define REPLICATION_REPOSITORY_REFCOUNTEDBLOCKS_H

#include "baselibrary/blocks.h"
#include "baselibrary/blocksjournal.h"
#include "baselibrary/referencecount.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// A journal shared by several files together with the lock that guards it:
// every call into a member file, and every commit, is made under the lock.
struct SharedJournal {
    std::mutex moLock;
    std::shared_ptr<Quarn::BlocksJournal> mpoJournal;
};

// The indirect blocks of every stream tree: a cached block file (".blocks",
// with its free list ".blocks.free") and a reference count for every block
// (".refs"), so that an indirect block can be shared by the trees of several
// streams and goes back to the free list with its last reference. Block
// numbers carry the free list's reuse count above the mask, as in the data
// file.
//
// Both files write through a journal. Given a shared one, they are two of its
// members and the owner of the journal decides when a batch is written out;
// without one, the object keeps its own journal (".journal") and every
// operation is a batch of its own. All operations take the journal's lock for
// the length of the call. A block pointer that newBlock or getBlock hands out
// is used outside the lock until it is returned or freed; a block with more
// than one reference is only read (copy on write, one level up).
class RefCountedBlocks {
public:
    static constexpr std::uint64_t COUNT_GROWTH = 5242880;

    enum DropE { eDropFailed = 0, eDropReferenced = 1, eDropFreed = 2 };

    RefCountedBlocks(unsigned blockCacheSize, unsigned referenceCountCacheSize,
                     std::shared_ptr<SharedJournal> journal = {});
    ~RefCountedBlocks();

    bool create(QString const& path, unsigned blockSize, unsigned bits);
    bool open(QString const& path);
    bool close();

    // A new zero-filled block with count 1, and its number.
    void* newBlock(std::uint64_t& number);
    // New blocks that could not be had (the file could not grow).
    std::uint64_t newFailures() const { return mulNewFailures.load(); }
    void* getBlock(std::uint64_t number);
    bool returnBlock(void* block, bool dirty);
    // Drops one reference of a held block and gives up the hold; true when it
    // was the last reference and the block is free.
    bool freeBlock(void* block);
    // Drops one reference of a block that is not held; at the last one, the
    // block's bytes are copied into contents (when given) before it is freed,
    // so that the caller can release what it pointed to.
    DropE dropBlock(std::uint64_t number, void* contents);
    bool unique(std::uint64_t number);
    bool increment(unsigned& count, std::uint64_t number);
    bool count(unsigned& count, std::uint64_t number);

    bool flush();
    std::uint64_t usage(std::uint64_t* total);
    unsigned blockSize() const { return muiBlockSize; }
    std::uint64_t blockMask() const { return mulMask; }

    std::uint64_t blockCacheHits();
    std::uint64_t blockCacheMisses();
    unsigned blockCacheSize();
    std::uint64_t countCacheHits();
    std::uint64_t countCacheMisses();
    unsigned countCacheSize();

    explicit operator bool() const { return static_cast<bool>(moBlocks) && static_cast<bool>(moRefs); }

private:
    RefCountedBlocks(RefCountedBlocks const&) = delete;
    RefCountedBlocks& operator=(RefCountedBlocks const&) = delete;

    bool openJournal(QString const& path);
    void closeFiles();

    std::shared_ptr<SharedJournal> mpoJournal;
    bool mbOwnJournal;
    Quarn::Blocks moBlocks;
    Quarn::ReferenceCount moRefs;
    unsigned muiBlockSize;
    std::uint64_t mulMask;
    std::atomic<std::uint64_t> mulNewFailures{0};
};

#endif
