/*
 * Pairs a block file with a reference count file, so that an allocated block number has a count
 * beside it. create and open obtain the journal first, then the block file, then the count file,
 * which takes its id mask from the block file. After that, the calls that reach the files hold the
 * journal's lock, and those that change a count group their steps in one batch. A number starts in
 * newBlock, gains references through increment and loses them through freeBlock or dropBlock,
 * which release it in both files at zero.
 */
#include "replication/repository/refcountedblocks.h"

#include "replication/repository/streamstrace.h"

#include <QFileInfo>

#include <cstring>

using Quarn::BlocksJournal;

// mbOwnJournal tests the member, since the parameter of the same meaning has been moved from by
// then. This relies on mpoJournal being declared before mbOwnJournal in the class.
RefCountedBlocks::RefCountedBlocks(unsigned blockCacheSize, unsigned referenceCountCacheSize,
                                   std::shared_ptr<SharedJournal> journal)
    : mpoJournal(std::move(journal)), mbOwnJournal(!mpoJournal), moBlocks(blockCacheSize),
      moRefs(referenceCountCacheSize), muiBlockSize(0), mulMask(0)
{
    // A private SharedJournal supplies the lock as well, so the other methods can lock without
    // asking whose journal it is.
    if (!mpoJournal)
        mpoJournal = std::make_shared<SharedJournal>();
}

RefCountedBlocks::~RefCountedBlocks()
{
    if (*this)
        close();
}

// The caller holds the lock. A shared journal is only tested, so its owner must have opened it
// before; an own journal is made anew on each call and dropped again if it does not open.
bool RefCountedBlocks::openJournal(QString const& path)
{
    if (!mbOwnJournal)
        return mpoJournal->mpoJournal && *mpoJournal->mpoJournal;
    mpoJournal->mpoJournal = std::make_shared<BlocksJournal>();
    if (!mpoJournal->mpoJournal->open(path + QStringLiteral(".journal"))) {
        mpoJournal->mpoJournal.reset();
        return false;
    }
    return true;
}

// Clears up after a create or open that stopped halfway, with the lock already held by the caller.
// Each file is tested because the failure may have come before its turn. A shared journal is left
// open for its other members.
void RefCountedBlocks::closeFiles()
{
    if (moBlocks)
        moBlocks.close();
    if (moRefs)
        moRefs.close();
    if (mbOwnJournal && mpoJournal->mpoJournal) {
        mpoJournal->mpoJournal->close();
        mpoJournal->mpoJournal.reset();
    }
}

bool RefCountedBlocks::create(QString const& path, unsigned blockSize, unsigned bits)
{
    STREAMS_TRACE_IN(<< "RefCountedBlocks::create" << path << blockSize << bits);
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    bool result = false;
    // The order is fixed: both files are handed the journal, and idMask is known only once the
    // block file exists. The first step that fails ends the chain with result still false.
    if (!openJournal(path)) {
        STREAMS_TRACE(TraceAlways, << "No journal for" << path);
    } else if (!moBlocks.create(path + QStringLiteral(".blocks"), blockSize, bits, 0, Quarn::RawFile::eReadWrite,
                                mpoJournal->mpoJournal)) {
        STREAMS_TRACE(TraceAlways, << "Failed to create block file" << path);
    } else if (!moRefs.create(path + QStringLiteral(".refs"), moBlocks.idMask(), COUNT_GROWTH,
                              mpoJournal->mpoJournal)) {
        STREAMS_TRACE(TraceAlways, << "Failed to create reference count file for" << path);
    } else {
        // Copied here so that blockSize and blockMask can answer without taking the lock.
        muiBlockSize = moBlocks.blockSize();
        mulMask = moBlocks.idMask();
        result = true;
    }
    if (!result)
        closeFiles();
    STREAMS_TRACE_OUT(<< "RefCountedBlocks::create" << result);
    return result;
}

bool RefCountedBlocks::open(QString const& path)
{
    STREAMS_TRACE_IN(<< "RefCountedBlocks::open" << path);
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    bool result = false;
    QString const blocks = path + QStringLiteral(".blocks");
    QString const refs = path + QStringLiteral(".refs");
    // The isFile tests stand before each open, so a missing file fails here and the open call is
    // not reached.
    if (!openJournal(path)) {
        STREAMS_TRACE(TraceAlways, << "No journal for" << path);
    } else if (!QFileInfo(blocks).isFile() ||
               !moBlocks.open(blocks, 0, Quarn::RawFile::eReadWrite, mpoJournal->mpoJournal)) {
        STREAMS_TRACE(TraceAlways, << "Failed to open block file" << blocks);
    } else if (!QFileInfo(refs).isFile() ||
               !moRefs.open(refs, moBlocks.idMask(), COUNT_GROWTH, mpoJournal->mpoJournal)) {
        STREAMS_TRACE(TraceAlways, << "Failed to open reference count file for" << path);
    } else {
        muiBlockSize = moBlocks.blockSize();
        mulMask = moBlocks.idMask();
        result = true;
    }
    if (!result)
        closeFiles();
    STREAMS_TRACE_OUT(<< "RefCountedBlocks::open" << result);
    return result;
}

bool RefCountedBlocks::close()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    if (!moBlocks || !moRefs) {
        closeFiles();
        return false;
    }
    // Each close is a statement of its own, because joining the calls with && would skip the later
    // ones after a failure. The files are closed before the journal they write through.
    bool const blocksClosed = moBlocks.close();
    bool const refsClosed = moRefs.close();
    bool journalClosed = true;
    if (mbOwnJournal && mpoJournal->mpoJournal) {
        journalClosed = mpoJournal->mpoJournal->close();
        mpoJournal->mpoJournal.reset();
    }
    return blocksClosed && refsClosed && journalClosed;
}

void* RefCountedBlocks::newBlock(std::uint64_t& number)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    // Declared after the guard and so destroyed before it: the batch is still under the lock when
    // it goes out of scope, on the early returns too.
    BlocksJournal::Batch batch(mpoJournal->mpoJournal);
    number = 0;
    void* block = moBlocks.newBlock(number);
    if (block == nullptr) {
        // Counts only blocks the file could not supply, not the failures further down. The counter
        // is atomic because newFailures reads it without the lock.
        mulNewFailures.fetch_add(1);
        return nullptr;
    }
    // The block is given back when it cannot get a count, and the number goes back to 0, which
    // stands for no block.
    if (!moRefs.newId(number)) {
        STREAMS_ASSERT_FAILED("bValidRefCountedBlock");
        moBlocks.freeBlock(block);
        number = 0;
        return nullptr;
    }
    if (!batch.end()) {
        STREAMS_TRACE(TraceAlways, << "Failed to record new indirect block" << number);
        number = 0;
        return nullptr;
    }
    return block;
}

void* RefCountedBlocks::getBlock(std::uint64_t number)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moBlocks.getBlock(number);
}

bool RefCountedBlocks::returnBlock(void* block, bool dirty)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moBlocks.returnBlock(block, dirty);
}

bool RefCountedBlocks::freeBlock(void* block)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    // A null pointer is turned into number 0 and refused before any count is touched.
    std::uint64_t const number = block != nullptr ? moBlocks.number(block) : 0;
    if (number == 0)
        return false;
    BlocksJournal::Batch batch(mpoJournal->mpoJournal);
    unsigned count = 0;
    // With a count of 2, decrement leaves 1, the hold is given up and the answer is false although
    // the reference was dropped. False therefore does not by itself mean an error.
    if (!moRefs.decrement(count, number) || count != 0) {
        moBlocks.returnBlock(block, false);
        return false;
    }
    // The count is released first; if that fails, && keeps the block from going to the free list.
    // batch.end() stands first in the return so that it runs even when freeing failed.
    bool const freed = moRefs.releaseId(number) && moBlocks.freeBlock(block);
    return batch.end() && freed;
}

RefCountedBlocks::DropE RefCountedBlocks::dropBlock(std::uint64_t number, void* contents)
{
    if (number == 0)
        return eDropFailed;
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    BlocksJournal::Batch batch(mpoJournal->mpoJournal);
    unsigned count = 0;
    if (!moRefs.decrement(count, number)) {
        STREAMS_TRACE(TraceAlways, << "Failed to release indirect block" << number);
        return eDropFailed;
    }
    // A count of 3 becomes 2 and ends here: the block is not read, and contents stays as the
    // caller left it.
    if (count != 0)
        return batch.end() ? eDropReferenced : eDropFailed;
    void* block = moBlocks.getBlock(number);
    if (block == nullptr) {
        // The count is gone, so the number is not handed out again; what the
        // block pointed to is lost with it.
        STREAMS_TRACE(TraceAlways, << "Failed to read released indirect block" << number);
        moRefs.releaseId(number);
        batch.end();
        return eDropFailed;
    }
    // The copy has to come before freeBlock, which ends the use of the pointer. contents needs
    // room for muiBlockSize bytes.
    if (contents != nullptr)
        std::memcpy(contents, block, muiBlockSize);
    bool const freed = moRefs.releaseId(number) && moBlocks.freeBlock(block);
    if (!batch.end() || !freed)
        return eDropFailed;
    return eDropFreed;
}

// Must not be called with the journal's lock held, since count takes it and std::mutex is not
// recursive. False also covers a count that could not be read, and the answer can be out of date
// once the lock is released.
bool RefCountedBlocks::unique(std::uint64_t number)
{
    unsigned value = 0;
    return count(value, number) && value == 1;
}

bool RefCountedBlocks::increment(unsigned& count, std::uint64_t number)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    BlocksJournal::Batch batch(mpoJournal->mpoJournal);
    bool const result = moRefs.increment(count, number);
    // batch.end() is evaluated first, so the batch is ended even if the count could not be raised.
    return batch.end() && result;
}

bool RefCountedBlocks::count(unsigned& count, std::uint64_t number)
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moRefs.count(count, number);
}

bool RefCountedBlocks::flush()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    moBlocks.flush();
    return moRefs.flush();
}

std::uint64_t RefCountedBlocks::usage(std::uint64_t* total)
{
    // Both figures are read under one hold of the lock and so belong to the same moment.
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    if (total != nullptr)
        *total = moBlocks.totalBlockCount();
    return moBlocks.usedBlockCount();
}

// This and the other cache figures take the lock because the operations that use the caches run
// under it.
std::uint64_t RefCountedBlocks::blockCacheHits()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moBlocks.cacheHits();
}

std::uint64_t RefCountedBlocks::blockCacheMisses()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moBlocks.cacheMisses();
}

unsigned RefCountedBlocks::blockCacheSize()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moBlocks.cacheSize();
}

std::uint64_t RefCountedBlocks::countCacheHits()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moRefs.cacheHits();
}

std::uint64_t RefCountedBlocks::countCacheMisses()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moRefs.cacheMisses();
}

unsigned RefCountedBlocks::countCacheSize()
{
    std::lock_guard<std::mutex> guard(mpoJournal->moLock);
    return moRefs.cacheSize();
}
