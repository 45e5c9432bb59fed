/*
 * Keeps fixed-size blocks of one file in memory, counts who holds them and writes changes back
 * directly or through a journal. A block comes from getBlock() or newBlock() with one reference
 * and goes back through returnBlock(), freeBlock() or discardBlock(); with the last reference its
 * slot joins the LRU list, from which obtainSlot() takes memory for other blocks. With a journal,
 * writes are staged in moPending and mtPendingHead, preparePieces() reduces them to changed
 * stretches, and writePending() puts those in the file. Reads look at the staged data first. The
 * block size must be set before blocks are used.
 */
#include "baselibrary/blockcache.h"

#include "baselibrary/blocksjournal.h"
#include "baselibrary/trace.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

// A failed internal check: traced, and the operation goes on.
#define BLOCKCACHE_CHECK(condition, text)                                                                  \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            QTRACE(::Quarn::eTraceBlockCache, TraceAlways,                                                 \
                   << "Error: `" << ::Quarn::pack << (text) << ::Quarn::pack << "' failed.");              \
    } while (0)

namespace Quarn {

namespace {

// Rounded up to a multiple of 8, so that block data keeps 8-byte alignment behind the header: 41
// bytes would become 48.
constexpr unsigned HEADER_SIZE = (sizeof(BlockCache::Block) + 7u) & ~7u;
constexpr unsigned TRAILER_SIZE = 4;
constexpr unsigned COPY_CHUNK = 1u << 20;
// Unchanged bytes inside one piece of a batch at most (see preparePieces).
constexpr unsigned PIECE_GAP = 32;

QString baseName(QString const& path)
{
    qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

// Block size 0 means "not ready": getBlock() and newBlock() return null until setBlockSize()
// succeeds. A cache size of 0 turns caching off, and slots are then released with their last
// reference.
BlockCache::BlockCache(unsigned cacheSize, bool writeThrough)
    : mbWriteThrough(writeThrough), muiCacheSize(cacheSize), mpoHead(nullptr), mpoTail(nullptr), muiLRULength(0),
      muiBlockSize(0), mulHits(0), mulMisses(0), mulIdMask(~std::uint64_t(0)), muiSlotSize(0), mbDirtySlots(false),
      mulSyncedSize(0), mbTouched(false)
{
}

BlockCache::~BlockCache()
{
    QTRACE(eTraceBlockCache, TraceNormal, << msName << "Cache Hits " << mulHits << "Cache Misses" << mulMisses);
    // The order matters: empty() writes dirty blocks, which may stage them in the journal;
    // detachJournal() then commits what is staged; both need the file still open.
    empty();
    detachJournal();
    moFile.close();
}

bool BlockCache::create(QString const& path, unsigned blockSize, std::uint64_t idMask, RawFile::Mode mode,
                        std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlockCache, << "create" << path << blockSize << mode);
    if (muiBlockSize != 0 || moFile)
        close();
    msName = baseName(path);
    if (!moFile.create(path, mode)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to create file" << path << TraceErrorCode(moFile.lastError()));
        return false;
    }
    // Attached once the file is open, because attaching also sets the file's access advice. On
    // failure the file is closed again, leaving the cache unopened.
    if (!attachJournal(journal, path)) {
        moFile.close();
        return false;
    }
    bool result = setBlockSize(blockSize, idMask);
    QTRACE_OUT(eTraceBlockCache, << "create" << result);
    return result;
}

// Leaves the block size at 0. read() works before it is set, so a caller can look at the start of
// the file first and then call setBlockSize().
bool BlockCache::open(QString const& path, RawFile::Mode mode, std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlockCache, << "open" << path << mode);
    if (muiBlockSize != 0 || moFile)
        close();
    msName = baseName(path);
    if (!moFile.open(path, mode)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to open file" << path << TraceErrorCode(moFile.lastError()));
        return false;
    }
    if (!attachJournal(journal, path)) {
        moFile.close();
        return false;
    }
    QTRACE_OUT(eTraceBlockCache, << "open" << true);
    return true;
}

bool BlockCache::setBlockSize(unsigned size, std::uint64_t idMask)
{
    // The size can be set once per opened file; close() puts it back to 0. Slots already handed
    // out depend on it for the place of their trailing magic.
    if (muiBlockSize != 0 || size == 0)
        return false;
    // The slot (header, block, trailing magic, rounded to 4) must fit 32 bits.
    if (size > std::numeric_limits<unsigned>::max() - HEADER_SIZE - TRAILER_SIZE - 3) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Block size too large" << size);
        return false;
    }
    muiBlockSize = size;
    mulIdMask = idMask;
    // With a 48-byte header and 10-byte blocks, 48 + 10 + 4 = 62 is rounded to 64 and the trailing
    // magic sits at offset 60.
    muiSlotSize = (HEADER_SIZE + size + TRAILER_SIZE + 3u) & ~3u;
    mqZeroBlock = QByteArray(static_cast<qsizetype>(size), '\0');
    QTRACE(eTraceBlockCache, TraceDebug, << "Cache size" << muiCacheSize << "Block size" << muiBlockSize << "End offset"
                                         << muiSlotSize << "IdMask" << hex << mulIdMask);
    return true;
}

bool BlockCache::read(void* data, unsigned n)
{
    if (!moFile.setPosition(0, RawFile::eStart)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to position to begining of file" << msName
                                              << TraceErrorCode(moFile.lastError()));
        return false;
    }
    Extent extent(data, n);
    // A short read counts as a failure: the caller gets all n bytes or false.
    if (!moFile.read(extent) || extent.available() != 0) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to read enough data at begining of file" << msName
                                              << TraceErrorCode(moFile.lastError()));
        return false;
    }
    // What the open batch holds for the start of the file is newer.
    auto block = moPending.find(0);
    if (block != moPending.end())
        std::memcpy(data, block->second.data(), std::min<std::size_t>(n, block->second.size()));
    else if (!mtPendingHead.empty())
        std::memcpy(data, mtPendingHead.data(), std::min<std::size_t>(n, mtPendingHead.size()));
    // Remembered so that a later write() of the same bytes can be skipped.
    if (mpoJournal)
        mtHeadSeen.assign(static_cast<char const*>(data), static_cast<char const*>(data) + n);
    return true;
}

// Writes the control bytes at the start of the file, outside the block table. Without a journal
// they go straight to the file; with one they are merged into the open batch, so that they are
// committed together with the blocks.
bool BlockCache::write(void const* data, unsigned n)
{
    if (mpoJournal) {
        if (!moFile || n == 0)
            return n == 0 && static_cast<bool>(moFile);
        char const* bytes = static_cast<char const*>(data);
        // Unchanged control bytes cost no batch. The journal's state is still reported, so a
        // caller does not take an earlier failure for success.
        if (mtHeadSeen.size() >= n && std::memcmp(mtHeadSeen.data(), bytes, n) == 0)
            return !mpoJournal->failed();
        BlocksJournal::Batch batch(mpoJournal);
        auto block = moPending.find(0);
        if (block != moPending.end() && n <= block->second.size()) {
            // Written after the image of block 0: it goes over that image.
            std::memcpy(block->second.data(), bytes, n);
        } else {
            // An image found here is shorter than n, so the new bytes cover it completely and it
            // can go.
            if (block != moPending.end())
                moPending.erase(block);
            // Grows but does not shrink: after 64 bytes and then 16, bytes 16 to 63 of the first
            // write are still pending.
            if (mtPendingHead.size() < n)
                mtPendingHead.resize(n);
            std::memcpy(mtPendingHead.data(), bytes, n);
        }
        if (mtHeadSeen.size() < n)
            mtHeadSeen.resize(n);
        std::memcpy(mtHeadSeen.data(), bytes, n);
        mpoJournal->touch(*this);
        return batch.end();
    }
    if (!moFile.setPosition(0, RawFile::eStart)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to position to begining of file" << msName
                                              << TraceErrorCode(moFile.lastError()));
        return false;
    }
    Extent extent(data, n);
    if (!moFile.write(extent) || extent.available() != 0) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to write enough data at begining of file" << msName
                                              << TraceErrorCode(moFile.lastError()));
        return false;
    }
    return true;
}

char* BlockCache::dataOf(Block* slot)
{
    return reinterpret_cast<char*>(slot) + HEADER_SIZE;
}

// Goes from the pointer a caller holds back to its slot, the reverse of dataOf(). The leading
// magic rejects pointers that are not blocks, the trailing one a block whose user wrote past its
// end. It reads memory in front of the pointer, so the argument must be null or come from
// getBlock() or newBlock() and still be held.
BlockCache::Block* BlockCache::slotOf(void const* block) const
{
    if (block == nullptr || muiSlotSize == 0)
        return nullptr;
    char const* bytes = static_cast<char const*>(block);
    Block* slot = reinterpret_cast<Block*>(const_cast<char*>(bytes) - HEADER_SIZE);
    std::uint32_t trailer = 0;
    std::memcpy(&trailer, reinterpret_cast<char const*>(slot) + muiSlotSize - TRAILER_SIZE, TRAILER_SIZE);
    if (slot->uiMagic != BLOCK_MAGIC || trailer != BLOCK_MAGIC) {
        QTRACE(eTraceBlockCache, TraceDebug, << "Invalid block at" << block);
        return nullptr;
    }
    return slot;
}

// Returns raw memory: initialiseSlot() has to run before the header is read, and the caller still
// has to fill the data.
BlockCache::Block* BlockCache::allocateSlot()
{
    return static_cast<Block*>(::operator new(muiSlotSize));
}

void BlockCache::releaseSlot(Block* slot)
{
    // Spoil the magic so that a stale pointer is not taken for a block.
    slot->uiMagic = 0;
    ::operator delete(slot);
}

// Starts with one reference, owned by the caller about to receive the block, so the slot is not
// put on the LRU list. It also overwrites the header of a recycled slot, whose data bytes stay as
// they were.
void BlockCache::initialiseSlot(Block* slot, std::uint64_t number)
{
    new (slot) Block{BLOCK_MAGIC, false, false, 1, nullptr, nullptr, number};
    std::uint32_t magic = BLOCK_MAGIC;
    std::memcpy(reinterpret_cast<char*>(slot) + muiSlotSize - TRAILER_SIZE, &magic, TRAILER_SIZE);
}

// The head is reused first. Discarded slots go there because their content is worthless; others
// join the tail, so the least recently returned block comes up first. Slots on the list have no
// holders.
void BlockCache::addToLRU(Block* slot)
{
    slot->poNext = nullptr;
    slot->poPrev = nullptr;
    if (mpoHead == nullptr) {
        mpoHead = mpoTail = slot;
    } else if (slot->bDiscard) {
        slot->poNext = mpoHead;
        mpoHead->poPrev = slot;
        mpoHead = slot;
    } else {
        slot->poPrev = mpoTail;
        mpoTail->poNext = slot;
        mpoTail = slot;
    }
    ++muiLRULength;
}

void BlockCache::removeFromLRU(Block* slot)
{
    BLOCKCACHE_CHECK(muiLRULength, "muiLRULength");
    if (slot->poPrev != nullptr)
        slot->poPrev->poNext = slot->poNext;
    else
        mpoHead = slot->poNext;
    if (slot->poNext != nullptr)
        slot->poNext->poPrev = slot->poPrev;
    else
        mpoTail = slot->poPrev;
    slot->poNext = nullptr;
    slot->poPrev = nullptr;
    // The test keeps the length from wrapping to a huge value if the check above has already
    // failed.
    if (muiLRULength != 0)
        --muiLRULength;
}

// Listed slots are also in the table, so the list cannot be the longer of the two. Without caching
// the list is unused and there is nothing to compare.
void BlockCache::checkLists() const
{
    if (muiCacheSize != 0)
        BLOCKCACHE_CHECK(moHash.size() >= muiLRULength, "moHash.size() >= static_cast<int>(muiLRULength)");
}

bool BlockCache::positionAt(std::uint64_t number, char const* failure)
{
    // The mask removes number bits that do not belong to the position in the file. With a mask of
    // 0xFFFF, block 0x20003 lies at index 3, which is offset 12288 for 4096-byte blocks.
    std::uint64_t index = number & mulIdMask;
    // Dividing the limit avoids the overflow that multiplying first could cause. The block size
    // must not be 0 here.
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize) {
        QTRACE(eTraceBlockCache, TraceAlways, << failure << number << msName);
        return false;
    }
    if (!moFile.setPosition(static_cast<std::int64_t>(index * muiBlockSize), RawFile::eStart)) {
        QTRACE(eTraceBlockCache, TraceAlways, << failure << number << msName << TraceErrorCode(moFile.lastError()));
        return false;
    }
    return true;
}

// With a journal the content is copied into the batch and the slot counts as clean, although the
// file has not changed yet; getBlock() finds the staged copy if the slot is evicted meanwhile.
bool BlockCache::writeSlot(Block* slot, char const* positionFailure)
{
    if (mpoJournal) {
        stage(slot->ulNumber, dataOf(slot));
        slot->bDirty = false;
        return true;
    }
    if (!positionAt(slot->ulNumber, positionFailure)) {
        // Without this flag flush() would return early in write-through mode and the block would
        // not be tried again.
        mbDirtySlots = true;
        return false;
    }
    Extent extent(dataOf(slot), muiBlockSize);
    if (!moFile.write(extent) || extent.available() != 0) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to write whole block" << slot->ulNumber << msName
                                              << TraceErrorCode(moFile.lastError()));
        mbDirtySlots = true;
        return false;
    }
    slot->bDirty = false;
    return true;
}

bool BlockCache::flushBlock(Block* slot)
{
    // Discarded content must not reach the file, where it would overwrite the zeros that
    // freeBlock() wrote.
    if (slot->bDiscard || !slot->bDirty)
        return true;
    return writeSlot(slot, "Failed to position to write block");
}

bool BlockCache::evict(Block* victim)
{
    if (victim->bDirty && !flushBlock(victim)) {
        // Keep the unwritten block; try the next one first next time.
        removeFromLRU(victim);
        addToLRU(victim);
        return false;
    }
    removeFromLRU(victim);
    // Erased under its old number before the caller reuses the memory; otherwise the table would
    // lead from that number to another block's data.
    moHash.erase(victim->ulNumber);
    return true;
}

// Returns memory that is in neither the table nor the list, with old or undefined content, for
// initialiseSlot(). Below the cache size it allocates, or takes a discarded slot when asked to; at
// the size it evicts the list's head. If nothing can be evicted it allocates beyond the size
// rather than fail.
BlockCache::Block* BlockCache::obtainSlot(bool preferDiscarded)
{
    if (muiCacheSize == 0)
        return allocateSlot();
    if (moHash.size() < muiCacheSize) {
        if (preferDiscarded && mpoHead != nullptr && mpoHead->bDiscard) {
            Block* slot = mpoHead;
            removeFromLRU(slot);
            moHash.erase(slot->ulNumber);
            return slot;
        }
        return allocateSlot();
    }
    if (mpoHead == nullptr) {
        // Every block is held: the cache grows past its size, and says so
        // each time it has grown by its size again.
        TraceLevelE const level = moHash.size() % muiCacheSize == 0 ? TraceNormal : TraceVerbose;
        QTRACE(eTraceBlockCache, level, << "All cache is busy, increase size" << msName << "Cache size"
                                        << muiCacheSize << "Hash size" << moHash.size());
        return allocateSlot();
    }
    Block* victim = mpoHead;
    if (!evict(victim))
        return allocateSlot();
    return victim;
}

// Each successful call adds a reference that the caller has to give back. Null means no block
// size, a discarded block, or a block that cannot be read.
void* BlockCache::getBlock(std::uint64_t number)
{
    if (muiBlockSize == 0)
        return nullptr;
    checkLists();
    auto found = moHash.find(number);
    if (found != moHash.end()) {
        Block* slot = found->second;
        if (muiCacheSize != 0)
            ++mulHits;
        // A discarded slot stays in the table until its memory is reused, so its number can still
        // be found; newBlock() is the way to bring it back.
        if (slot->bDiscard) {
            QTRACE(eTraceBlockCache, TraceAlways, << "Attempt to get a discarded block" << number << msName);
            return nullptr;
        }
        // The first holder takes the slot off the list, which is what protects it from eviction
        // while in use.
        if (slot->uiRefCount == 0 && muiCacheSize != 0)
            removeFromLRU(slot);
        ++slot->uiRefCount;
        checkLists();
        return dataOf(slot);
    }
    if (muiCacheSize != 0)
        ++mulMisses;
    Block* slot = obtainSlot(false);
    initialiseSlot(slot, number);
    // A staged image is newer than the file, so reading the disk here would bring back old
    // content. The key is masked, as in stage().
    auto pending = moPending.find(number & mulIdMask);
    if (pending != moPending.end()) {
        std::memcpy(dataOf(slot), pending->second.data(), muiBlockSize);
        moHash.emplace(number, slot);
        checkLists();
        return dataOf(slot);
    }
    if (!positionAt(number, "Unable to position to block")) {
        releaseSlot(slot);
        checkLists();
        return nullptr;
    }
    Extent extent(dataOf(slot), muiBlockSize);
    // A block beyond the end of the file ends here too, which is why the trace is at debug level.
    if (!moFile.read(extent) || extent.available() != 0) {
        QTRACE(eTraceBlockCache, TraceDebug, << "Block" << number << "not in file" << msName);
        releaseSlot(slot);
        checkLists();
        return nullptr;
    }
    // Entered after the read succeeded, so a failed read leaves no entry with undefined data
    // behind.
    moHash.emplace(number, slot);
    checkLists();
    return dataOf(slot);
}

// Gives out a zeroed block with one reference for a number that is not in use. In write-through
// mode, eZerosWritten puts the zeros in the file at once; other forms leave the slot dirty for a
// later write. A number already in the table is refused unless its slot is discarded and has no
// holders.
void* BlockCache::newBlock(std::uint64_t number, NewBlockE form)
{
    if (muiBlockSize == 0)
        return nullptr;
    BlocksJournal::Batch batch(mpoJournal);
    checkLists();
    auto found = moHash.find(number);
    if (found != moHash.end()) {
        Block* slot = found->second;
        if (muiCacheSize != 0)
            ++mulHits;
        if (slot->bDiscard && !slot->uiRefCount) {
            // Back in use, so it must leave the list before anyone could evict it.
            if (muiCacheSize != 0)
                removeFromLRU(slot);
            slot->uiRefCount = 1;
            slot->bDiscard = false;
            slot->bDirty = true;
            std::memset(dataOf(slot), 0, muiBlockSize);
            if (mbWriteThrough && form == eZerosWritten)
                flushBlock(slot);
            else if (mbWriteThrough)
                mbDirtySlots = true;
            checkLists();
            return dataOf(slot);
        }
        QTRACE(eTraceBlockCache, TraceAlways, << "Block" << number << "is already in hash and inuse" << msName);
        if (muiCacheSize != 0)
            BLOCKCACHE_CHECK(slot->bDiscard && !slot->uiRefCount, "poBlock->bDiscard && !poBlock->uiRefCount");
        else
            BLOCKCACHE_CHECK(muiCacheSize, "muiCacheSize");
        return nullptr;
    }
    Block* slot = obtainSlot(true);
    initialiseSlot(slot, number);
    std::memset(dataOf(slot), 0, muiBlockSize);
    moHash.emplace(number, slot);
    if (mbWriteThrough && form == eZerosWritten) {
        // The slot is still marked clean, since file or batch now holds the same zeros as memory.
        bool written = writeZeros(number, "Failed to position to new block", "Failed to write new block");
        if (!written) {
            // Undone completely, so that the number can be tried again.
            moHash.erase(number);
            releaseSlot(slot);
            checkLists();
            return nullptr;
        }
    } else {
        // The zeros exist in memory alone, so the slot has to be dirty or eviction would lose the
        // block.
        slot->bDirty = true;
        mbDirtySlots = mbDirtySlots || mbWriteThrough;
    }
    checkLists();
    return dataOf(slot);
}

// Takes a slot whose last reference has gone. With caching it waits on the list; without, it is
// written if dirty and released, so callers must not use the slot afterwards.
bool BlockCache::place(Block* slot)
{
    if (muiCacheSize != 0) {
        addToLRU(slot);
        return true;
    }
    if (!flushBlock(slot))
        return false; // kept in the table, unwritten, until a later flush
    moHash.erase(slot->ulNumber);
    releaseSlot(slot);
    return true;
}

bool BlockCache::returnBlock(void const* block, bool dirty)
{
    Block* slot = slotOf(block);
    if (slot == nullptr)
        return false;
    // A clean return writes nothing new, so it opens no batch of its own.
    BlocksJournal::Batch batch(dirty ? mpoJournal.get() : nullptr);
    checkLists();
    bool result = true;
    if (dirty && !slot->bDiscard) {
        slot->bDirty = true;
        if (mbWriteThrough)
            result = flushBlock(slot);
    }
    // The test stops a surplus return from wrapping the count below zero.
    if (slot->uiRefCount > 0 && --slot->uiRefCount == 0) {
        if (!place(slot))
            result = false;
    }
    checkLists();
    // end() stands first so that it runs even when the write failed; swapped, the short-circuit
    // would skip it.
    return batch.end() && result;
}

// Reports a change while the caller keeps its reference. In write-through mode the block is
// written now; otherwise it is marked dirty and written on flush or eviction.
bool BlockCache::updateBlock(void const* block)
{
    Block* slot = slotOf(block);
    if (slot == nullptr)
        return false;
    if (slot->bDiscard || !mbWriteThrough) {
        slot->bDirty = true;
        return true;
    }
    BlocksJournal::Batch batch(mpoJournal);
    slot->bDirty = true;
    bool const written = writeSlot(slot, "Failed to position for write");
    return batch.end() && written;
}

bool BlockCache::updateRange(void const* block, unsigned offset, unsigned length)
{
    Block* slot = slotOf(block);
    // Testing the offset first keeps the subtraction from wrapping. In a 4096-byte block, offset
    // 4000 allows a length of 96, and 97 is refused.
    if (slot == nullptr || offset > muiBlockSize || length > muiBlockSize - offset)
        return false;
    // A part can be written alone when the rest of the block already matches the file. A dirty
    // slot has other unwritten bytes, and a journal takes whole images, so those go through
    // updateBlock().
    if (mpoJournal || slot->bDiscard || !mbWriteThrough || slot->bDirty)
        return updateBlock(block);
    if (length == 0)
        return true;
    std::uint64_t const index = slot->ulNumber & mulIdMask;
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to position for write" << slot->ulNumber << msName);
        slot->bDirty = true;
        mbDirtySlots = true;
        return false;
    }
    if (!moFile.writeAt(dataOf(slot) + offset, length, index * muiBlockSize + offset)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to write part of block" << slot->ulNumber << msName
                                              << TraceErrorCode(moFile.lastError()));
        // The range may be missing from the file or half written, so the whole block is left for
        // flush() to write.
        slot->bDirty = true;
        mbDirtySlots = true;
        return false;
    }
    return true;
}

std::uint64_t BlockCache::freeBlock(void const* block)
{
    Block* slot = slotOf(block);
    if (slot == nullptr)
        return 0;
    BlocksJournal::Batch batch(mpoJournal);
    checkLists();
    // Set even while others hold the block: from here on getBlock() refuses it and their changes
    // are not written. The flag must precede place(), which sorts discarded slots to the head of
    // the list.
    slot->bDiscard = true;
    slot->bDirty = false;
    writeZeros(slot->ulNumber, "Failed to position for zero freed block", "Failed to zero freed block");
    // Read before place(), which may release the slot.
    std::uint64_t number = slot->ulNumber;
    if (slot->uiRefCount > 0 && --slot->uiRefCount == 0)
        place(slot);
    checkLists();
    return number;
}

std::uint64_t BlockCache::discardBlock(void const* block)
{
    Block* slot = slotOf(block);
    if (slot == nullptr)
        return 0;
    checkLists();
    std::uint64_t number = slot->ulNumber;
    // Unlike freeBlock(), this writes nothing to the file and discards with the last reference
    // alone; while others hold the block, the call just drops one reference and the content stays
    // valid.
    if (slot->uiRefCount > 0 && --slot->uiRefCount == 0) {
        slot->bDiscard = true;
        slot->bDirty = false;
        place(slot);
    }
    checkLists();
    return number;
}

bool BlockCache::flush()
{
    // Write-through blocks are written as they change. mbDirtySlots records the exceptions: failed
    // writes and new blocks whose zeros were put off.
    if (mbWriteThrough && !mbDirtySlots)
        return true;
    BlocksJournal::Batch batch(mpoJournal);
    bool result = true;
    // Goes over the whole table, held blocks included, and carries on after a failure so that one
    // bad block does not keep the others from being written.
    for (auto& entry : moHash) {
        if (!flushBlock(entry.second))
            result = false;
    }
    // Cleared after complete success alone, so a failed flush is repeated by the next call.
    if (result)
        mbDirtySlots = false;
    else
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to flush" << msName);
    return batch.end() && result;
}

std::uint64_t BlockCache::number(void const* block) const
{
    if (block == nullptr)
        return 0;
    // Looks at the leading magic alone, so it still answers for a block whose trailing magic is
    // damaged. A result of 0 can also be the number of block 0.
    Block const* slot = reinterpret_cast<Block const*>(static_cast<char const*>(block) - HEADER_SIZE);
    return slot->uiMagic == BLOCK_MAGIC ? slot->ulNumber : 0;
}

bool BlockCache::empty()
{
    bool result = moFile ? flush() : true;
    // Held slots are released as well, and also after a failed flush: pointers handed out earlier
    // are invalid from here on.
    for (auto& entry : moHash)
        releaseSlot(entry.second);
    moHash.clear();
    mpoHead = mpoTail = nullptr;
    muiLRULength = 0;
    mbDirtySlots = false;
    return result;
}

bool BlockCache::close()
{
    if (!moFile)
        return false;
    if (muiBlockSize == 0) {
        detachJournal();
        moFile.close();
        return false;
    }
    // Must come before the sizes are reset, since flushing and staging compute positions and
    // lengths from them. The journal is detached next, while the file is still open to receive the
    // commit.
    bool flushed = empty();
    detachJournal();
    muiBlockSize = 0;
    muiSlotSize = 0;
    mqZeroBlock.clear();
    bool closed = moFile.close();
    return closed && flushed;
}

bool BlockCache::truncate(std::uint64_t size)
{
    // Blocks beyond the cut no longer count as synced, so preparePieces() writes them whole if the
    // file grows again.
    mulSyncedSize = std::min(mulSyncedSize, size);
    return moFile.truncate(size, false);
}

std::uint64_t BlockCache::fileSize() const
{
    return moFile.size();
}

// Copies what the file itself holds, through handles of its own that leave the position of moFile
// alone. Dirty slots are not included unless flushed before, and staged data is not in the file
// yet, hence the refusal inside a batch.
bool BlockCache::copy(QString const& target)
{
    if (!moFile)
        return false;
    if (!moPending.empty() || !mtPendingHead.empty()) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Cannot copy" << msName << "inside an open batch");
        return false;
    }
    RawFile source;
    RawFile destination;
    if (!source.open(moFile.path(), RawFile::eReadOnlySequential) ||
        !destination.create(target, RawFile::eReadWriteSequential) || !destination.truncate(0, false)) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to copy" << msName << "to" << target);
        return false;
    }
    QByteArray chunk(COPY_CHUNK, '\0');
    for (;;) {
        unsigned got = source.read(chunk.data(), COPY_CHUNK);
        if (got == 0)
            break;
        Extent extent(chunk.constData(), got);
        if (!destination.write(extent) || extent.available() != 0) {
            QTRACE(eTraceBlockCache, TraceAlways, << "Failed to copy" << msName << "to" << target
                                                  << TraceErrorCode(destination.lastError()));
            return false;
        }
    }
    // A read of 0 bytes ends the loop at the end of the file and on an error alike; the error code
    // tells them apart.
    if (source.lastError() != 0) {
        QTRACE(eTraceBlockCache, TraceAlways, << "Failed to copy" << msName << "to" << target
                                              << TraceErrorCode(source.lastError()));
        return false;
    }
    return destination.close();
}

bool BlockCache::writeZeros(std::uint64_t number, char const* positionFailure, char const* writeFailure)
{
    if (mpoJournal) {
        // A null pointer asks stage() for an image of zeros.
        stage(number, nullptr);
        return true;
    }
    if (!positionAt(number, positionFailure))
        return false;
    Extent extent(mqZeroBlock.constData(), muiBlockSize);
    if (!moFile.write(extent) || extent.available() != 0) {
        QTRACE(eTraceBlockCache, TraceAlways,
               << writeFailure << number << msName << TraceErrorCode(moFile.lastError()));
        return false;
    }
    return true;
}

// Without a journal this succeeds, and writes then go directly to the file. mpoJournal is set
// after the journal has accepted the file, so a refusal leaves the cache without one.
bool BlockCache::attachJournal(std::shared_ptr<BlocksJournal> const& journal, QString const& path)
{
    detachJournal();
    if (!journal)
        return true;
    if (!journal->attach(path, msJournalName))
        return false;
    mpoJournal = journal;
    // Nothing is known to be synced yet, so the first commit writes whole blocks instead of
    // comparing them with the file.
    mulSyncedSize = 0;
    // A commit reads the blocks it writes, in order, to find what changed:
    // read ahead, they would join large folios of the system's cache, and a
    // few bytes changed would then dirty (and send to the disk) a whole one.
    moFile.adviseRandomAccess();
    return true;
}

void BlockCache::detachJournal()
{
    if (!mpoJournal)
        return;
    // What this file wrote in the open batch is committed before it goes.
    if ((!moPending.empty() || !mtPendingHead.empty()) && !mpoJournal->failed())
        mpoJournal->flush();
    clearPending();
    mpoJournal->detach(*this);
    mpoJournal.reset();
    msJournalName.clear();
    // Comparing with these bytes is useful just while a journal is attached, and direct writes
    // would leave them out of date.
    mtHeadSeen.clear();
}

// Keeps a copy, so the slot may be changed, evicted or released afterwards. Staging the same block
// again overwrites its image: three updates in one batch leave one image, the latest.
void BlockCache::stage(std::uint64_t number, char const* bytes)
{
    std::uint64_t const position = number & mulIdMask;
    std::vector<char>& image = moPending[position];
    image.resize(muiBlockSize);
    if (bytes != nullptr)
        std::memcpy(image.data(), bytes, muiBlockSize);
    else
        std::memset(image.data(), 0, muiBlockSize);
    if (position == 0) {
        mtPendingHead.clear(); // the whole block is newer than the control bytes
        mtHeadSeen.clear();
    }
    mpoJournal->touch(*this);
}

// Compares each staged image with the file and lists the stretches to write. An image equal to the
// file yields none. The pieces point into the images, so they must be built again after further
// staging and dropped with them.
void BlockCache::preparePieces()
{
    mtPieces.clear();
    std::vector<char> disk(muiBlockSize);
    for (auto const& image : moPending) {
        char const* const bytes = image.second.data();
        // Tested first, so that the multiplications in the next condition cannot overflow. A block
        // that fails still becomes a piece, which makes writePending() return false.
        bool const placed =
            image.first <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize;
        if (!placed || (image.first + 1) * muiBlockSize > mulSyncedSize ||
            moFile.readAt(disk.data(), muiBlockSize, image.first * muiBlockSize) != muiBlockSize) {
            // Past what the file held at its last sync (or unreadable): the
            // whole block, so that the file holds all of it, even when the
            // growth that made room for it is lost.
            mtPieces.push_back(PieceS{image.first, 0, muiBlockSize, bytes});
            continue;
        }
        unsigned at = 0;
        while (at < muiBlockSize) {
            // Skips equal data eight bytes at a time; the loop after it finds the exact first
            // difference and handles the tail.
            while (at + 8 <= muiBlockSize && std::memcmp(bytes + at, disk.data() + at, 8) == 0)
                at += 8;
            while (at < muiBlockSize && bytes[at] == disk[at])
                ++at;
            if (at == muiBlockSize)
                break;
            // A stretch ends where PIECE_GAP bytes in a row are unchanged: a
            // shorter gap costs less than the head of another piece.
            unsigned last = at;
            // With changes at 10 and 42, 31 equal bytes lie between and one piece of 33 bytes
            // results. With changes at 10 and 43 the gap is 32 bytes, so two pieces of one byte
            // each are made.
            for (unsigned i = at + 1; i < muiBlockSize && i - last <= PIECE_GAP; ++i) {
                if (bytes[i] != disk[i])
                    last = i;
            }
            mtPieces.push_back(PieceS{image.first, at, last + 1 - at, bytes + at});
            at = last + 1;
        }
    }
}

// Writes the head and then the pieces, so preparePieces() must have run since the last stage(). It
// stops at the first failure and leaves the staged data in place for clearPending() to remove.
bool BlockCache::writePending()
{
    if (!mtPendingHead.empty() &&
        !BlocksJournal::writeAt(moFile, 0, mtPendingHead.data(), static_cast<unsigned>(mtPendingHead.size()),
                                BlocksJournal::eWriteInPlace))
        return false;
    for (PieceS const& piece : mtPieces) {
        if (piece.mulBlock > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize)
            return false;
        if (!BlocksJournal::writeAt(moFile, piece.mulBlock * muiBlockSize + piece.muiOffset, piece.mpcBytes,
                                    piece.muiLength, BlocksJournal::eWriteInPlace))
            return false;
    }
    if (!moFile.sync())
        return false;
    // Recorded after a successful sync alone: preparePieces() relies on this size to decide which
    // blocks may be written in part.
    mulSyncedSize = moFile.size();
    return true;
}

// Pieces and images go together, because the pieces hold pointers into the images.
void BlockCache::clearPending()
{
    mtPieces.clear();
    moPending.clear();
    mtPendingHead.clear();
    mtPendingHead.shrink_to_fit();
}

} // namespace Quarn
