/*
 * Stores fixed-size data blocks in one file, with a reference count for each block and a list of
 * free ones, both kept in files of their own and written through a shared journal. An entry's low
 * bits, selected by mulMask, give the block's position in the file. Allocation, counting and
 * commits run under moLock, while data is read and written without it through a handle each thread
 * gets from beginThread. Changes gather until commitLocked syncs the data file and then flushes
 * the journal. Two sets steer reuse: mtFreed lists blocks whose disk space may be given back, and
 * mtSinceCheckpoint those allocated since the last checkpointed call.
 */
#include "replication/repository/rawrefcountedblocks.h"

#include "replication/repository/streamstrace.h"

#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

using Quarn::RawFile;

namespace {

// Control blocks with a larger block size are taken for damage.
constexpr unsigned MAXIMUM_BLOCK_SIZE = 1u << 24;

// The calling thread's handle of the block file. One slot per thread for the
// class (a process has one stream data file); the serial names the object the
// handle belongs to, so a handle is never used for another object's file. The
// slot's destruction at thread exit closes the handle.
struct ThreadFileS {
    // Serial 0 means no owner: the counter is raised before it is used, so the first object gets
    // 1. An address would not do, since a later object can be placed where an earlier one was.
    std::uint64_t mulSerial = 0;
    std::unique_ptr<RawFile> mpoFile;
};

thread_local ThreadFileS gThreadFile;

std::atomic<std::uint64_t> gSerials{0};

// The part after the last slash, used as the name in traces: "a/b/store" gives "store", and a path
// without a slash is kept whole.
QString baseName(QString const& path)
{
    qsizetype const slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

RawFile::Mode modeFor(bool randomAccess)
{
    return randomAccess ? RawFile::eReadWriteRandom : RawFile::eReadWrite;
}

} // namespace

RawRefCountedBlocks::RawRefCountedBlocks(unsigned referenceCountCacheSize)
    : moRefs(referenceCountCacheSize), moFreeList(2), mulBlocks(0), mulMask(0), muiBlockSize(0), mulGrowBlocks(0),
      muiChanges(0), mulSerial(++gSerials)
{
}

RawRefCountedBlocks::~RawRefCountedBlocks()
{
    if (moFile)
        close();
    // Closes only the calling thread's handle. Other threads keep theirs until they call endThread
    // or beginThread, or exit.
    endThread();
}

// Turns a growth in bytes into whole blocks, where 0 means no growth in steps. With 4096-byte
// blocks, 1048576 bytes give 256; 4096 bytes give 1, which becomes 0, and 1000 bytes give 0 as
// well. A growth of 0 bytes selects the default instead.
std::uint64_t RawRefCountedBlocks::growBlocksFor(std::uint64_t growBytes, unsigned blockSize)
{
    if (growBytes == 0)
        return DEFAULT_GROW_BLOCKS;
    std::uint64_t const blocks = growBytes / blockSize;
    return blocks == 1 ? 0 : blocks;
}

// Writes the block count at 0, the mask at 16 and the block size at 24. The bytes between and
// after stay zero, and getControl refuses a file where the reserved ones are not. Syncing is left
// to commitLocked.
bool RawRefCountedBlocks::flushControl()
{
    unsigned char control[CONTROL_SIZE] = {};
    qToLittleEndian<quint64>(mulBlocks, control);
    qToLittleEndian<quint64>(mulMask, control + 16);
    qToLittleEndian<quint32>(muiBlockSize, control + 24);
    if (!moFile.writeAt(control, CONTROL_SIZE, 0)) {
        STREAMS_TRACE(TraceAlways, << "Failed to write control block" << msName
                                   << Quarn::TraceErrorCode(moFile.lastError()));
        return false;
    }
    return true;
}

bool RawRefCountedBlocks::getControl()
{
    unsigned char control[CONTROL_SIZE];
    std::int64_t const done = moFile.readAt(control, CONTROL_SIZE, 0);
    if (done != CONTROL_SIZE) {
        STREAMS_TRACE(TraceAlways, << "Failed to read enough data at begining of file" << msName << done);
        return false;
    }
    std::uint64_t const blocks = qFromLittleEndian<quint64>(control);
    std::uint64_t const reserved = qFromLittleEndian<quint64>(control + 8);
    std::uint64_t const mask = qFromLittleEndian<quint64>(control + 16);
    unsigned const blockSize = qFromLittleEndian<quint32>(control + 24);
    unsigned const reserved2 = qFromLittleEndian<quint32>(control + 28);
    // The mask must be a run of low bits, and a block must hold the control
    // block; anything else would put blocks on top of each other.
    if (blockSize < MINIMUM_BLOCK_SIZE || blockSize > MAXIMUM_BLOCK_SIZE || mask == 0 || (mask & (mask + 1)) != 0 ||
        blocks == 0 || reserved != 0 || reserved2 != 0 ||
        mask > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / blockSize) {
        STREAMS_TRACE(TraceAlways, << "Invalid control block" << msName << blocks << Quarn::hex << mask << blockSize);
        return false;
    }
    // The members change only after all checks have passed. The mask limit lets a masked position
    // be multiplied by the block size without overflow.
    mulBlocks = blocks;
    mulMask = mask;
    muiBlockSize = blockSize;
    return true;
}

// blocks is the new total, not the number to add. The division checks the size before the
// multiplication, so the product cannot wrap.
bool RawRefCountedBlocks::extendTo(std::uint64_t blocks)
{
    if (blocks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize ||
        !moFile.truncate(blocks * muiBlockSize, true)) {
        mulWriteFailures.fetch_add(1);
        STREAMS_TRACE(TraceAlways, << "Failed to extend file" << msName << blocks
                                   << Quarn::TraceErrorCode(moFile.lastError()));
        return false;
    }
    return true;
}

// Drops all state without calling commitLocked; close is the way to end normal use. It serves
// failed create and open calls and clears the object before a new attempt. The caller holds
// moLock.
void RawRefCountedBlocks::closeAll()
{
    if (moRefs)
        moRefs.close();
    if (moFreeList)
        moFreeList.close();
    // The counts and the free list share this journal, so they are closed while it is still open.
    // Open batches are ended before it is closed.
    if (mpoJournal) {
        while (mpoJournal->inBatch())
            mpoJournal->end();
        mpoJournal->close();
        mpoJournal.reset();
    }
    moFile.close();
    muiChanges = 0;
    mtFreed.clear();
}

bool RawRefCountedBlocks::create(QString const& path, unsigned blockSize, unsigned bits, std::uint64_t growBytes,
                                 bool randomAccess)
{
    STREAMS_TRACE_IN(<< "RawRefCountedBlocks::create" << path << blockSize << bits << growBytes << randomAccess);
    std::lock_guard<std::mutex> guard(moLock);
    closeAll();
    // A break from any step leaves result false, and closeAll below then undoes whatever was
    // opened so far.
    bool result = false;
    do {
        if (blockSize < MINIMUM_BLOCK_SIZE || blockSize > MAXIMUM_BLOCK_SIZE) {
            STREAMS_TRACE(TraceAlways, << "Invalid block size must be greater that" << MINIMUM_BLOCK_SIZE << blockSize);
            break;
        }
        // A shift by 64 would be undefined, and 0 would leave no bits above the position.
        if (bits == 0 || bits >= 64) {
            STREAMS_TRACE(TraceAlways, << "Invalid number of bits" << bits);
            break;
        }
        msName = baseName(path);
        // The top bits are kept out of the position: 16 bits give the mask 0xFFFFFFFFFFFF. With a
        // block size of 4096, 13 bits just pass the size check below, while 12 would allow
        // positions beyond a signed 64-bit file offset.
        mulMask = ~std::uint64_t(0) >> bits;
        muiBlockSize = blockSize;
        if (mulMask > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / blockSize) {
            STREAMS_TRACE(TraceAlways, << "Invalid number of bits" << bits << "for block size" << blockSize);
            break;
        }
        QString const blocksPath = path + QStringLiteral(".blocks");
        // The truncation empties a file that is already there, so its earlier blocks are gone.
        if (!moFile.create(blocksPath, modeFor(randomAccess)) || !moFile.truncate(0, false)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create file" << blocksPath
                                       << Quarn::TraceErrorCode(moFile.lastError()));
            break;
        }
        mulGrowBlocks = growBlocksFor(growBytes, blockSize);
        mpoJournal = std::make_shared<Quarn::BlocksJournal>();
        if (!mpoJournal->open(path + QStringLiteral(".journal"))) {
            STREAMS_TRACE(TraceAlways, << "Failed to create journal for" << path);
            break;
        }
        if (!moFreeList.create(path + QStringLiteral(".free"), mulMask, mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create freelist file for" << path);
            break;
        }
        if (!moRefs.create(path + QStringLiteral(".refs"), mulMask, mulGrowBlocks, mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create reference count file for" << path);
            break;
        }
        // Position 0 is the control block, so counting starts at 1 and this position is never
        // listed as free.
        mulBlocks = 1;
        mpoJournal->begin();
        if (mulGrowBlocks != 0) {
            // With a growth of 256 the file is extended to 256 blocks and positions 1 to 255 go
            // onto the free list. mulBlocks is set only after both steps worked.
            std::uint64_t const blocks = std::min(mulGrowBlocks, mulMask);
            if (!extendTo(blocks) || !moFreeList.grow(1, blocks - 1))
                break;
            mulBlocks = blocks;
        }
        if (!moFile.setPosition(0, RawFile::eStart)) {
            STREAMS_TRACE(TraceAlways, << "Failed to position to begining of file" << msName);
            break;
        }
        if (!flushControl()) {
            STREAMS_TRACE(TraceAlways, << "Failed to write control block" << msName);
            break;
        }
        // The new files are whole on disk before anything uses them.
        unsigned error = 0;
        if (!commitLocked() || !Quarn::Platform::syncDirectoryOf(blocksPath, error))
            break;
        result = true;
    } while (false);
    if (!result)
        closeAll();
    STREAMS_TRACE_OUT(<< "RawRefCountedBlocks::create" << result << mulBlocks);
    return result;
}

bool RawRefCountedBlocks::open(QString const& path, std::uint64_t growBytes, bool randomAccess)
{
    STREAMS_TRACE_IN(<< "RawRefCountedBlocks::open" << path << growBytes << randomAccess);
    std::lock_guard<std::mutex> guard(moLock);
    closeAll();
    bool result = false;
    do {
        msName = baseName(path);
        QString const blocksPath = path + QStringLiteral(".blocks");
        if (!QFileInfo(blocksPath).isFile() || !moFile.open(blocksPath, modeFor(randomAccess))) {
            STREAMS_TRACE(TraceAlways, << "Failed to open file" << blocksPath
                                       << Quarn::TraceErrorCode(moFile.lastError()));
            break;
        }
        // Must come before the other files are opened: the mask and the block size read here are
        // passed on to them. The growth is not stored in the control block, so it is worked out
        // anew at each open.
        if (!getControl()) {
            STREAMS_TRACE(TraceAlways, << "Failed to get control block" << blocksPath);
            break;
        }
        mulGrowBlocks = growBlocksFor(growBytes, muiBlockSize);
        // The journal goes first: a batch it still holds is written into the
        // counts and the free list before they are read.
        mpoJournal = std::make_shared<Quarn::BlocksJournal>();
        if (!mpoJournal->open(path + QStringLiteral(".journal"))) {
            STREAMS_TRACE(TraceAlways, << "Failed to open journal for" << path);
            break;
        }
        // The free list and the counts must exist as regular files. They are not rebuilt from the
        // data file, so a missing one makes the open fail.
        if (!QFileInfo(path + QStringLiteral(".free")).isFile() ||
            !moFreeList.open(path + QStringLiteral(".free"), mulMask, mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open freelist file for" << path);
            break;
        }
        if (!QFileInfo(path + QStringLiteral(".refs")).isFile() ||
            !moRefs.open(path + QStringLiteral(".refs"), mulMask, mulGrowBlocks, mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open reference count file for" << path);
            break;
        }
        mpoJournal->begin();
        result = true;
    } while (false);
    if (!result)
        closeAll();
    STREAMS_TRACE_OUT(<< "RawRefCountedBlocks::open" << result << mulBlocks);
    return result;
}

bool RawRefCountedBlocks::close()
{
    std::lock_guard<std::mutex> guard(moLock);
    if (!moFile) {
        closeAll();
        return false;
    }
    bool const committed = commitLocked();
    // Space is given back only after a successful commit. Otherwise the counts on disk could still
    // name a freed block whose data would be lost.
    if (committed)
        releaseFreedLocked();
    mtFreed.clear();
    // Each part is closed in its own statement, so a failure in one does not keep the others open;
    // the results are joined at the end.
    bool const listClosed = moFreeList.close();
    bool const refsClosed = moRefs.close();
    if (mpoJournal) {
        while (mpoJournal->inBatch())
            mpoJournal->end();
        mpoJournal->close();
        mpoJournal.reset();
    }
    bool const fileClosed = moFile.close();
    muiChanges = 0;
    return committed && listClosed && refsClosed && fileClosed;
}

// Must be called by each thread before it reads or writes blocks. A thread has one slot, so
// calling this on another object replaces the handle held for the first.
void RawRefCountedBlocks::beginThread(RawFile::Mode mode)
{
    endThread();
    RawFile* file = nullptr;
    {
        // The lock covers the cloning, so close cannot take moFile away in the middle of it.
        std::lock_guard<std::mutex> guard(moLock);
        if (moFile)
            file = moFile.clone(mode);
    }
    if (file == nullptr || !*file) {
        STREAMS_TRACE(TraceAlways, << "Failed to open a thread's handle of" << msName);
        delete file;
        return;
    }
    // The serial is set only with a usable handle, so after a failure threadFile returns null for
    // this thread.
    gThreadFile.mulSerial = mulSerial;
    gThreadFile.mpoFile.reset(file);
}

void RawRefCountedBlocks::endThread()
{
    // The check leaves a handle alone that this thread holds for another object.
    if (gThreadFile.mulSerial == mulSerial) {
        gThreadFile.mpoFile.reset();
        gThreadFile.mulSerial = 0;
    }
}

// There is no fallback to moFile: a thread without its own handle gets null and its transfer
// fails.
RawFile* RawRefCountedBlocks::threadFile() const
{
    if (gThreadFile.mulSerial != mulSerial || !gThreadFile.mpoFile || !*gThreadFile.mpoFile) {
        STREAMS_TRACE(TraceAlways, << "No handle of" << msName << "for this thread");
        return nullptr;
    }
    return gThreadFile.mpoFile.get();
}

// Call with moLock held after each change to the counts or the free list. It limits how many
// changes can wait for a commit.
void RawRefCountedBlocks::changed()
{
    if (++muiChanges >= COMMIT_CHANGES)
        commitLocked();
}

bool RawRefCountedBlocks::commitLocked()
{
    if (!moFile || !mpoJournal)
        return false;
    // Reset before the outcome is known, so after a failure the next automatic attempt comes only
    // after COMMIT_CHANGES further changes; commit and close can try sooner.
    muiChanges = 0;
    // The data and the control block reach the disk before the counts that
    // name them.
    if (!moFile.sync()) {
        STREAMS_TRACE(TraceAlways, << "Failed to sync" << msName << Quarn::TraceErrorCode(moFile.lastError()));
        return false;
    }
    if (!mpoJournal->flush()) {
        STREAMS_TRACE(TraceAlways, << "Failed to write the counts of" << msName);
        return false;
    }
    // The frees are on disk: no count names these blocks after a crash.
    if (mtFreed.size() * muiBlockSize >= GIVE_BACK_BYTES)
        releaseFreedLocked();
    return true;
}

// Gives the disk space of freed blocks back to the file system; the blocks stay on the free list
// and can be reused. Call it only when the frees are committed.
void RawRefCountedBlocks::releaseFreedLocked()
{
    if (mtFreed.empty())
        return;
    std::vector<std::uint64_t> positions(mtFreed.begin(), mtFreed.end());
    // Emptied whatever happens next. If releasing fails or is not supported, the blocks merely
    // keep their space, and the set does not grow without end.
    mtFreed.clear();
    if (!mbReleaseSupported)
        return;
    std::sort(positions.begin(), positions.end());
    std::uint64_t released = 0;
    // Neighbouring positions are joined into one call. Positions 5, 6, 7 and 12 with 4096-byte
    // blocks give 12288 bytes at 20480 and 4096 bytes at 49152. The sort above makes the runs
    // visible.
    for (std::size_t first = 0; first < positions.size();) {
        std::size_t last = first;
        while (last + 1 < positions.size() && positions[last + 1] == positions[last] + 1)
            ++last;
        std::uint64_t const count = last - first + 1;
        if (!moFile.releaseSpace(positions[first] * muiBlockSize, count * muiBlockSize)) {
            if (moFile.lastError() == Quarn::Platform::errorNotSupported())
                mbReleaseSupported = false;
            STREAMS_TRACE(TraceAlways, << "Failed to give back the space of" << count << "blocks at" << positions[first]
                                       << "of" << msName << Quarn::TraceErrorCode(moFile.lastError()));
            break;
        }
        released += count;
        first = last + 1;
    }
    STREAMS_TRACE(TraceDebug, << "Gave back the space of" << released << "blocks of" << msName);
}

bool RawRefCountedBlocks::commit()
{
    std::lock_guard<std::mutex> guard(moLock);
    return commitLocked();
}

bool RawRefCountedBlocks::flush()
{
    return commit();
}

// Returns a new entry, or 0 when none can be had; 0 is free for this as it is the control block's
// position. Each attempt takes the lock afresh, so other threads can get in between.
std::uint64_t RawRefCountedBlocks::newBlock()
{
    STREAMS_TRACE_IN(<< "RawRefCountedBlocks::newBlock");
    std::uint64_t result = 0;
    for (unsigned attempt = 0; attempt < NEW_BLOCK_ATTEMPTS && result == 0; ++attempt) {
        std::lock_guard<std::mutex> guard(moLock);
        // After a journal failure no more blocks are handed out, since their counts could not be
        // recorded.
        if (!moFile || !mpoJournal || mpoJournal->failed())
            break;
        std::uint64_t number = 0;
        // Free positions are used up before the file grows.
        if (!moFreeList.get(number)) {
            number = 0;
            // The next position no longer fits under the mask: with mask 0xFF this happens once
            // mulBlocks is 256.
            if ((mulBlocks & ~mulMask) != 0) {
                STREAMS_TRACE(TraceAlways, << "No block left in" << msName << mulBlocks);
                break;
            }
            // The step is cut to the positions left. With mask 0xFF, 200 blocks and a growth of
            // 64, it is 56: position 200 is used now, 201 to 255 are listed as free, and mulBlocks
            // becomes 256.
            std::uint64_t const step = std::min(mulGrowBlocks, mulMask - mulBlocks + 1);
            std::uint64_t const previous = mulBlocks;
            if (step > 1) {
                if (!extendTo(previous + step))
                    continue;
                mulBlocks = previous + step;
            } else {
                // The file itself is not extended here. A block past its end reads as zeros until
                // it is written.
                mulBlocks = previous + 1;
            }
            // The control block is written before the free list names the
            // new numbers (commit syncs it before the list is written out).
            if (!flushControl()) {
                // The count goes back so that memory agrees with the control block; the next
                // attempt starts from the same position.
                mulBlocks = previous;
                continue;
            }
            if (step > 1 && !moFreeList.grow(previous + 1, step - 1))
                STREAMS_TRACE(TraceAlways, << "Failed to list new blocks of" << msName << previous + 1 << step - 1);
            number = previous;
        }
        if (!moRefs.newId(number)) {
            STREAMS_ASSERT_FAILED("bValidRefCountedBlock");
            if (!moFreeList.put(number))
                STREAMS_TRACE(TraceAlways, << "Lost block" << number << "of" << msName);
            // The free list was changed even though no block came of it, so this counts toward the
            // next commit too.
            changed();
            continue;
        }
        changed();
        mtSinceCheckpoint.insert(number);
        // A reused block must leave this set, or the next release would give back the space under
        // its new data. The set holds bare positions, hence the mask, while mtSinceCheckpoint
        // holds entries as returned.
        mtFreed.erase(number & mulMask);
        result = number;
    }
    STREAMS_TRACE_OUT(<< "RawRefCountedBlocks::newBlock" << result);
    return result;
}

// Drops one user and returns true only when that was the last and the block went onto the free
// list. Going from 2 users to 1 also returns false, so false alone does not mean an error.
bool RawRefCountedBlocks::freeBlock(std::uint64_t block)
{
    if (block == 0)
        return false;
    std::lock_guard<std::mutex> guard(moLock);
    unsigned count = 0;
    if (!moRefs.decrement(count, block)) {
        STREAMS_TRACE(TraceAlways, << "Failed to release block" << block << "of" << msName);
        return false;
    }
    bool last = false;
    if (count == 0) {
        mtSinceCheckpoint.erase(block);
        // The block is listed only after its count has been released, so a block whose release
        // failed is not handed out again.
        last = moRefs.releaseId(block) && moFreeList.put(block);
        if (last)
            mtFreed.insert(block & mulMask);
        else
            STREAMS_TRACE(TraceAlways, << "Failed to free block" << block << "of" << msName);
    }
    changed();
    STREAMS_TRACE(TraceDebug, << "OUT:RawRefCountedBlocks::freeBlock" << block << count << (last ? "Last" : ""));
    return last;
}

// Lists a position as free without looking at its count, so the caller must know that nothing uses
// the block. The control block and positions beyond the file are refused.
bool RawRefCountedBlocks::giveBack(std::uint64_t position)
{
    std::lock_guard<std::mutex> guard(moLock);
    if (position == 0 || position >= mulBlocks || !moFreeList.put(position))
        return false;
    mtFreed.insert(position);
    changed();
    return true;
}

bool RawRefCountedBlocks::increment(unsigned& count, std::uint64_t block)
{
    std::lock_guard<std::mutex> guard(moLock);
    bool const result = moRefs.increment(count, block);
    if (result)
        changed();
    return result;
}

bool RawRefCountedBlocks::count(unsigned& count, std::uint64_t block)
{
    std::lock_guard<std::mutex> guard(moLock);
    return moRefs.count(count, block);
}

// Goes through count, which takes the lock, so it must not be called with moLock held. The answer
// can be out of date as soon as it returns; a count that cannot be read gives false.
bool RawRefCountedBlocks::unique(std::uint64_t block)
{
    unsigned value = 0;
    return count(value, block) && value == 1;
}

// True only for a block handed out since the last checkpointed call that has a single user. A new
// block qualifies, stops doing so when increment raises its count to 2, and qualifies again after
// one freeBlock. After checkpointed it no longer does, even with one user.
bool RawRefCountedBlocks::changeableInPlace(std::uint64_t block)
{
    std::lock_guard<std::mutex> guard(moLock);
    unsigned value = 0;
    return mtSinceCheckpoint.count(block) != 0 && moRefs.count(value, block) && value == 1;
}

// Separate from commit, which leaves this set alone; the caller decides when a checkpoint is
// complete.
void RawRefCountedBlocks::checkpointed()
{
    std::lock_guard<std::mutex> guard(moLock);
    mtSinceCheckpoint.clear();
}

// Runs without moLock, so threads can transfer in parallel. It reads mulMask and muiBlockSize,
// which create and open set, so those must not run at the same time. A length of 0 succeeds even
// without a thread handle.
bool RawRefCountedBlocks::transfer(bool write, std::uint64_t entry, void* buffer, unsigned offset, unsigned length)
{
    if (length == 0)
        return true;
    RawFile* file = threadFile();
    if (file == nullptr)
        return false;
    // The offset is tested first so that the subtraction cannot wrap. With 4096-byte blocks and
    // offset 4000, 96 bytes pass and 97 do not.
    if (offset > muiBlockSize || length > muiBlockSize - offset) {
        STREAMS_TRACE(TraceAlways, << "Transfer beyond the block" << msName << offset << length);
        return false;
    }
    std::uint64_t const at = (entry & mulMask) * muiBlockSize + offset;
    if (write) {
        if (!file->writeAt(buffer, length, at)) {
            // Counted without moLock, so the counter has to be atomic.
            mulWriteFailures.fetch_add(1);
            STREAMS_TRACE(TraceAlways, << "Failed to write data" << msName << entry
                                       << Quarn::TraceErrorCode(file->lastError()));
            return false;
        }
        return true;
    }
    std::int64_t const done = file->readAt(buffer, length, at);
    if (done < 0) {
        STREAMS_TRACE(TraceAlways, << "Failed to read data" << msName << entry
                                   << Quarn::TraceErrorCode(file->lastError()));
        return false;
    }
    // A block that lies past the end of the file was never written: zeros.
    std::memset(static_cast<char*>(buffer) + done, 0, length - static_cast<unsigned>(done));
    return true;
}

bool RawRefCountedBlocks::read(std::uint64_t entry, void* buffer, unsigned offset, unsigned length)
{
    return transfer(false, entry, buffer, offset, length);
}

bool RawRefCountedBlocks::write(std::uint64_t entry, void const* buffer, unsigned offset, unsigned length)
{
    // The cast only fits the shared signature: with write set, the buffer is handed to writeAt and
    // nothing is stored in it.
    return transfer(true, entry, const_cast<void*>(buffer), offset, length);
}

// Transfers one byte range that spans the blocks named by entries, in their order; offset counts
// from the start of the first. A failure can come after earlier parts were already transferred.
bool RawRefCountedBlocks::transferRange(bool write, std::uint64_t const* entries, unsigned count, char* buffer,
                                        unsigned offset, unsigned length)
{
    if (length == 0)
        return true;
    // Computed in 64 bits so that count times block size cannot wrap. Since the range fits its
    // entries, index stays below count in the loop.
    if (count == 0 || offset >= muiBlockSize ||
        length > static_cast<std::uint64_t>(count) * muiBlockSize - offset) {
        STREAMS_TRACE(TraceAlways, << "Range beyond its entries" << msName << count << offset << length);
        return false;
    }
    RawFile* file = threadFile();
    if (file == nullptr)
        return false;
    unsigned index = 0;
    while (length != 0) {
        std::uint64_t const block = entries[index] & mulMask;
        // Position 0 stands for a block with no storage. It reads as zeros, while a write is
        // refused, since the position belongs to the control block; the caller must allocate
        // first.
        if (block == 0) {
            unsigned const n = std::min(muiBlockSize - offset, length);
            if (write) {
                STREAMS_TRACE(TraceAlways, << "Attempt to write to sparse block" << msName);
                return false;
            }
            STREAMS_TRACE(TraceDebug, << "Sparse block");
            std::memset(buffer, 0, n);
            buffer += n;
            length -= n;
            offset = 0;
            ++index;
            continue;
        }
        // Adjacent positions share one file call. Positions 10, 11, 12, 0, 20 with 4096-byte
        // blocks, offset 100 and length 20380 give 12188 bytes at 41060, then 4096 zeros, then
        // 4096 bytes at 81920.
        unsigned run = 1;
        while (index + run < count && (entries[index + run] & mulMask) == block + run)
            ++run;
        std::uint64_t const span = static_cast<std::uint64_t>(run) * muiBlockSize - offset;
        // A run can reach past the end of the range, so it is cut to the length left. A run that
        // ends the list takes all that is left, which the check at the top has shown to fit.
        unsigned const n = index + run < count ? static_cast<unsigned>(std::min<std::uint64_t>(span, length)) : length;
        std::uint64_t const at = block * muiBlockSize + offset;
        if (write) {
            if (!file->writeAt(buffer, n, at)) {
                mulWriteFailures.fetch_add(1);
                STREAMS_TRACE(TraceAlways, << "Failed to write data" << msName << block
                                           << Quarn::TraceErrorCode(file->lastError()));
                return false;
            }
        } else {
            std::int64_t const done = file->readAt(buffer, n, at);
            if (done < 0) {
                STREAMS_TRACE(TraceAlways, << "Failed to read data" << msName << block
                                           << Quarn::TraceErrorCode(file->lastError()));
                return false;
            }
            // A short read means the file ends inside the run; the rest counts as never written
            // and is filled with zeros.
            std::memset(buffer + done, 0, n - static_cast<unsigned>(done));
        }
        buffer += n;
        length -= n;
        // Only the first block starts at an offset; later ones are used from their beginning.
        offset = 0;
        index += run;
    }
    return true;
}

bool RawRefCountedBlocks::read(std::uint64_t const* entries, unsigned count, void* buffer, unsigned offset,
                               unsigned length)
{
    return transferRange(false, entries, count, static_cast<char*>(buffer), offset, length);
}

bool RawRefCountedBlocks::write(std::uint64_t const* entries, unsigned count, void const* buffer, unsigned offset,
                                unsigned length)
{
    return transferRange(true, entries, count, static_cast<char*>(const_cast<void*>(buffer)), offset, length);
}

// The result includes the control block: a new file of 256 blocks with 255 listed as free gives 1.
std::uint64_t RawRefCountedBlocks::usage(std::uint64_t* total)
{
    std::lock_guard<std::mutex> guard(moLock);
    if (total != nullptr)
        *total = mulBlocks;
    return mulBlocks - moFreeList.entryCount();
}

// These figures cover the cache of the reference counts only; data blocks are not cached by this
// class.
std::uint64_t RawRefCountedBlocks::cacheHits()
{
    std::lock_guard<std::mutex> guard(moLock);
    return moRefs.cacheHits();
}

std::uint64_t RawRefCountedBlocks::cacheMisses()
{
    std::lock_guard<std::mutex> guard(moLock);
    return moRefs.cacheMisses();
}

unsigned RawRefCountedBlocks::cacheSize()
{
    std::lock_guard<std::mutex> guard(moLock);
    return moRefs.cacheSize();
}
