/*
 * Keeps a last-in, first-out list of numbers in a block file reached through a block cache. put()
 * and grow() write entries from the count upward, get() reads the one just below it, and each then
 * stores the new count, which is what makes the change take effect. create() or open() must
 * succeed first, since they also set the step that put() adds.
 */
#include "baselibrary/freelist.h"

#include "baselibrary/trace.h"

#include <QtEndian>

#include <limits>

namespace Quarn {

FreeList::FreeList(unsigned cacheSize) : moCache(cacheSize, true), mulCount(0), mulReuseStep(0) {}

bool FreeList::create(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlocks, << "FreeList::create" << path);
    mulReuseStep = idMask + 1;
    mulCount = 0;
    if (!moCache.create(path, BLOCK_SIZE, idMask, RawFile::eReadWrite, journal) || !writeCount()) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to create freelist file" << path);
        moCache.close();
        return false;
    }
    QTRACE_OUT(eTraceBlocks, << "FreeList::create" << true);
    return true;
}

bool FreeList::open(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlocks, << "FreeList::open" << path);
    mulReuseStep = idMask + 1;
    mulCount = 0;
    if (!moCache.open(path, RawFile::eReadWrite, journal)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to open freelist file" << path);
        return false;
    }
    unsigned char bytes[8];
    if (!moCache.read(bytes, sizeof bytes)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to read control data for freelist file" << path);
        moCache.close();
        return false;
    }
    std::uint64_t count = qFromLittleEndian<quint64>(bytes);
    // The entries a count covers must lie in the file.
    std::uint64_t blocks = moCache.fileSize() / BLOCK_SIZE;
    // Block 0 holds the count, so a file of 3 blocks has room for 2 * 512 = 1024 entries; a larger
    // count would send get() to blocks the file does not have.
    std::uint64_t capacity = blocks > 1 ? (blocks - 1) * ENTRIES_PER_BLOCK : 0;
    if (count > capacity) {
        QTRACE(eTraceBlocks, TraceAlways, << "Freelist count beyond the file" << path << count << capacity);
        moCache.close();
        return false;
    }
    mulCount = count;
    moCache.setBlockSize(BLOCK_SIZE, idMask);
    QTRACE_OUT(eTraceBlocks, << "FreeList::open" << mulCount);
    return true;
}

bool FreeList::close()
{
    if (!moCache)
        return false;
    bool written = writeCount();
    bool closed = moCache.close();
    return closed && written;
}

bool FreeList::flush()
{
    bool flushed = moCache.flush();
    bool written = writeCount();
    return flushed && written;
}

bool FreeList::writeCount()
{
    unsigned char bytes[8];
    qToLittleEndian<quint64>(mulCount, bytes);
    return moCache.write(bytes, sizeof bytes);
}

char* FreeList::entryBlock(std::uint64_t k)
{
    // Entries 0 to 511 lie in block 1 and entry 512 is the first of block 2.
    std::uint64_t number = k / ENTRIES_PER_BLOCK + 1;
    void* block = moCache.getBlock(number);
    // A new block is made only where the file ends before it. Failing to get a block that the file
    // already has stays a failure, so its entries are not replaced by an empty block.
    if (block == nullptr && moCache.fileSize() / BLOCK_SIZE <= number)
        block = moCache.newBlock(number);
    if (block == nullptr)
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to get freelist block" << number);
    return static_cast<char*>(block);
}

bool FreeList::put(std::uint64_t id)
{
    QTRACE_IN(eTraceBlocks, << "FreeList::put" << id);
    if (!moCache || mulCount == std::numeric_limits<std::uint64_t>::max())
        return false;
    std::uint64_t k = mulCount;
    char* block = entryBlock(k);
    if (block == nullptr)
        return false;
    // With an id mask of 255 the step is 256: id 5 is stored as 261, whose low eight bits are
    // still 5.
    qToLittleEndian<quint64>(id + mulReuseStep, block + 8 * (k % ENTRIES_PER_BLOCK));
    if (!moCache.returnBlock(block, true))
        return false;
    ++mulCount;
    if (!writeCount()) {
        --mulCount;
        return false;
    }
    QTRACE_OUT(eTraceBlocks, << "FreeList::put" << mulCount);
    return true;
}

bool FreeList::get(std::uint64_t& id)
{
    if (!moCache || mulCount == 0)
        return false;
    std::uint64_t k = mulCount - 1;
    void* block = moCache.getBlock(k / ENTRIES_PER_BLOCK + 1);
    if (block == nullptr) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to get freelist block" << k / ENTRIES_PER_BLOCK + 1);
        return false;
    }
    std::uint64_t value = qFromLittleEndian<quint64>(static_cast<char const*>(block) + 8 * (k % ENTRIES_PER_BLOCK));
    moCache.returnBlock(block, false);
    // The entry itself stays in its block; lowering the count is what removes it. id is set only
    // after the count is written, so a failed call leaves the caller's value alone.
    mulCount = k;
    if (!writeCount()) {
        mulCount = k + 1;
        return false;
    }
    id = value;
    QTRACE(eTraceBlocks, TraceDebug, << "FreeList::get" << id << mulCount);
    return true;
}

bool FreeList::grow(std::uint64_t first, std::uint64_t count)
{
    QTRACE_IN(eTraceBlocks, << "FreeList::grow" << first << count);
    if (count == 0)
        return true;
    if (!moCache || count > std::numeric_limits<std::uint64_t>::max() - mulCount)
        return false;
    std::uint64_t k = mulCount;
    std::uint64_t value = first + count; // one above the next value to append
    std::uint64_t end = mulCount + count;
    while (k < end) {
        char* block = entryBlock(k);
        if (block == nullptr)
            return false;
        // Fills one block per outer pass: from entry 510 with count 4, slots 510 and 511 of block
        // 1, then slots 0 and 1 of block 2. The test follows the write because k may start at a
        // multiple of 512, where testing first would never advance.
        do {
            qToLittleEndian<quint64>(--value, block + 8 * (k % ENTRIES_PER_BLOCK));
            ++k;
        } while (k < end && k % ENTRIES_PER_BLOCK != 0);
        if (!moCache.returnBlock(block, true))
            return false;
    }
    // Raised once, after the last block; an earlier failure leaves only entries above the old
    // count, which later additions overwrite.
    mulCount = end;
    if (!writeCount()) {
        mulCount = end - count;
        return false;
    }
    QTRACE_OUT(eTraceBlocks, << "FreeList::grow" << mulCount);
    return true;
}

} // namespace Quarn
