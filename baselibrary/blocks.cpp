/*
 * Hands out numbered fixed-size blocks of one file by joining a block cache, which does the
 * reading and writing, with a free list of numbers ready for use. Creating or opening sets the
 * block size and id mask that the other operations rely on. A new block takes its number from the
 * free list first and from the end of the file when the list gives none; freeing sends the number
 * back to the list. The total block count is kept in a control record at the start of the file and
 * written again whenever the end moves. With a journal, changes to the file and its list are
 * grouped into batches.
 */
#include "baselibrary/blocks.h"

#include "baselibrary/trace.h"

#include <QtEndian>

#include <limits>

// Entry and exit of the block file's public operations.
#define BLOCKS_IN(operands) QTRACE_INDENT(::Quarn::eTraceBlocks, TraceVerbose, 1, << "IN:" operands)
#define BLOCKS_OUT(operands) QTRACE_INDENT(::Quarn::eTraceBlocks, TraceVerbose, -1, << "OUT:" operands)

namespace Quarn {

namespace {

// Block sizes above this are taken for a damaged control record.
constexpr unsigned MAXIMUM_BLOCK_SIZE = 1u << 26;

QString baseName(QString const& path)
{
    qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

// The block size stays 0 until create or open sets it. lengthen divides by it, so it must not run
// earlier.
Blocks::Blocks(unsigned cacheSize)
    : moCache(cacheSize, true), moFreeList(2), mulTotal(0), muiBlockSize(0), mulIdMask(0), mulGrowStep(0)
{
}

bool Blocks::writeControl()
{
    // Bytes 12 to 15 are never filled in and stay zero from the initialiser; open refuses a record
    // where they are not.
    unsigned char record[CONTROL_SIZE] = {};
    qToLittleEndian<quint64>(mulTotal, record);
    qToLittleEndian<quint32>(muiBlockSize, record + 8);
    qToLittleEndian<quint64>(mulIdMask, record + 16);
    if (!moCache.write(record, CONTROL_SIZE)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to write control record" << msName);
        return false;
    }
    return true;
}

bool Blocks::lengthen(std::uint64_t total)
{
    // Dividing the limit avoids the overflow that multiplying first could cause. With blocks of
    // 4096 bytes the largest total accepted is 2^51 - 1.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / muiBlockSize) {
        QTRACE(eTraceBlocks, TraceAlways, << "File too large" << msName << total);
        return false;
    }
    if (!moCache.truncate(total * muiBlockSize)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to lengthen file" << msName << total);
        return false;
    }
    return true;
}

bool Blocks::create(QString const& path, unsigned blockSize, unsigned idBits, std::uint64_t growBytes,
                    RawFile::Mode mode, std::shared_ptr<BlocksJournal> const& journal)
{
    BLOCKS_IN(<< "Blocks::create" << path << blockSize << idBits << growBytes << mode);
    QTRACE(eTraceBlocks, TraceVerbose, << "Initialize file" << path);
    // Block 0 has to hold the whole control record, hence the lower bound.
    if (blockSize < CONTROL_SIZE || blockSize > MAXIMUM_BLOCK_SIZE) {
        QTRACE(eTraceBlocks, TraceAlways, << "Invalid block size must be greater that" << CONTROL_SIZE << blockSize);
        return false;
    }
    // Shifting a 64-bit value by 64 or more is undefined, and the mask below is made by such a
    // shift: 16 id bits give 0x0000FFFFFFFFFFFF.
    if (idBits >= 64) {
        QTRACE(eTraceBlocks, TraceAlways, << "Invalid number of id bits" << idBits);
        return false;
    }
    if (moCache || moFreeList)
        close();
    if (journal && !*journal) {
        QTRACE(eTraceBlocks, TraceAlways, << "Journal not usable for" << path);
        return false;
    }
    msName = baseName(path);
    muiBlockSize = blockSize;
    mulIdMask = ~std::uint64_t(0) >> idBits;
    // The new file, its free list and control record are one batch.
    BlocksJournal::Batch batch(journal);
    if (!moCache.create(path, blockSize, mulIdMask, mode, journal) || !moCache.truncate(0)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to create file" << path);
        moCache.close();
        return false;
    }
    if (!moFreeList.create(path + QStringLiteral(".free"), mulIdMask, journal)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to create freelist file for" << path);
        moCache.close();
        return false;
    }
    // The step counts blocks, not bytes: 1048576 bytes with blocks of 4096 give 256. A non-zero
    // growBytes smaller than two blocks turns growth in steps off.
    mulGrowStep = growBytes != 0 ? growBytes / blockSize : DEFAULT_CREATE_GROWTH;
    mulTotal = 1;
    if (mulGrowStep > 1) {
        // With idBits, the step never reaches past the id space.
        mulGrowStep = std::min(mulGrowStep, mulIdMask);
        // Block 0 is the control record, so a step of 256 puts the 255 numbers from 1 to 255 on
        // the free list and the total becomes 256.
        if (!lengthen(mulGrowStep) || !moFreeList.grow(1, mulGrowStep - 1)) {
            close();
            return false;
        }
        mulTotal = mulGrowStep;
    } else {
        mulGrowStep = 0;
    }
    bool result = writeControl() && batch.end();
    unsigned error = 0;
    // A member's directory entry must outlast a crash as its blocks do.
    if (result && journal && !Platform::syncDirectoryOf(path, error)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to sync the directory of" << path << TraceErrorCode(error));
        result = false;
    }
    if (!result)
        close();
    BLOCKS_OUT(<< "Blocks::create" << result << mulTotal);
    return result;
}

bool Blocks::open(QString const& path, std::uint64_t growBytes, RawFile::Mode mode,
                  std::shared_ptr<BlocksJournal> const& journal)
{
    BLOCKS_IN(<< "Blocks::open" << path << growBytes << mode);
    if (moCache || moFreeList)
        close();
    if (journal && !*journal) {
        QTRACE(eTraceBlocks, TraceAlways, << "Journal not usable for" << path);
        return false;
    }
    msName = baseName(path);
    if (!moCache.open(path, RawFile::eReadWrite, journal)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to open file" << path);
        return false;
    }
    unsigned char record[CONTROL_SIZE];
    if (!moCache.read(record, CONTROL_SIZE)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to get control block" << path << "Failed to read control record");
        moCache.close();
        return false;
    }
    // The mask test below adds one to the mask: 0xFF & 0x100 is 0 and passes, while 0xF0 & 0xF1 is
    // 0xF0 and is refused.
    std::uint64_t total = qFromLittleEndian<quint64>(record);
    unsigned blockSize = qFromLittleEndian<quint32>(record + 8);
    unsigned reserved = qFromLittleEndian<quint32>(record + 12);
    std::uint64_t idMask = qFromLittleEndian<quint64>(record + 16);
    // The id mask must be a run of low bits: anything else would map blocks
    // onto the control record or onto each other.
    if (blockSize < CONTROL_SIZE || blockSize > MAXIMUM_BLOCK_SIZE || reserved != 0 || total == 0 || idMask == 0 ||
        (idMask & (idMask + 1)) != 0) {
        QTRACE(eTraceBlocks, TraceAlways, << "Invalid control record" << path << total << blockSize << hex << idMask);
        moCache.close();
        return false;
    }
    mulTotal = total;
    muiBlockSize = blockSize;
    mulIdMask = idMask;
    // The cache counts as usable only once it has a block size, which is known only after the
    // record has been read.
    moCache.setBlockSize(blockSize, idMask);
    if (!moFreeList.open(path + QStringLiteral(".free"), idMask, journal)) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to open freelist file for" << path);
        moCache.close();
        return false;
    }
    if (growBytes != 0) {
        // Unlike in create, the step is not capped by the id mask here, since newBlock caps it at
        // each growth.
        mulGrowStep = growBytes / blockSize;
        if (mulGrowStep == 1)
            mulGrowStep = 0;
    } else {
        mulGrowStep = DEFAULT_OPEN_GROWTH;
    }
    BLOCKS_OUT(<< "Blocks::open" << true << mulTotal << moFreeList.entryCount());
    return true;
}

bool Blocks::close()
{
    BLOCKS_IN(<< "Blocks::close" << msName);
    // With only one half open, or neither, no control record is written; both are closed all the
    // same and the result is false.
    if (!moCache || !moFreeList) {
        moCache.close();
        moFreeList.close();
        return false;
    }
    bool written = writeControl();
    // The journal is flushed while both members are still open, and even when the control record
    // could not be written.
    if (journal())
        written = journal()->flush() && written;
    // Each result is taken on its own so that a failure in the cache does not leave the free list
    // open.
    bool cacheClosed = moCache.close();
    bool listClosed = moFreeList.close();
    bool result = written && cacheClosed && listClosed;
    BLOCKS_OUT(<< "Blocks::close" << result);
    return result;
}

bool Blocks::flush()
{
    // Both flushes run even if the first fails.
    bool cacheFlushed = moCache.flush();
    bool listFlushed = moFreeList.flush();
    return cacheFlushed && listFlushed;
}

void* Blocks::getBlock(std::uint64_t number)
{
    // Number 0 is the control record's block and is never given to callers.
    return number == 0 ? nullptr : moCache.getBlock(number);
}

void const* Blocks::getBlock(std::uint64_t number) const
{
    return number == 0 ? nullptr : moCache.getBlock(number);
}

void* Blocks::newBlock(std::uint64_t& number, BlockCache::NewBlockE form)
{
    BLOCKS_IN(<< "Blocks::newBlock");
    BlocksJournal::Batch batch(journal());
    std::uint64_t id = 0;
    if (!moFreeList.get(id)) {
        id = 0;
        // Once the total has passed the id mask, no new position can be numbered and only freed
        // blocks can be had.
        if (moCache && (mulTotal & ~mulIdMask) == 0) {
            id = mulTotal;
            // The step stops at the last number the mask allows. With mask 255 and total 250, at
            // most 6 blocks are added, 250 to 255, and the total becomes 256.
            std::uint64_t step = std::min(mulGrowStep, mulIdMask - mulTotal + 1);
            // The first block of the step goes to the caller and the rest to the free list. If the
            // file or the list cannot grow, the total rises by one only, so no number is counted
            // that is neither handed out nor listed.
            if (step > 1 && lengthen(mulTotal + step) && moFreeList.grow(id + 1, step - 1))
                mulTotal += step;
            else
                mulTotal += 1;
            if (!writeControl())
                id = 0;
        }
    }
    void* block = id != 0 ? moCache.newBlock(id, form) : nullptr;
    if (block != nullptr && !batch.end()) {
        // The journal could not take the block: it is not handed out.
        moCache.discardBlock(block);
        block = nullptr;
    }
    number = block != nullptr ? id : 0;
    if (block == nullptr)
        QTRACE(eTraceBlocks, TraceAlways, << "No new block" << msName << id);
    BLOCKS_OUT(<< "Blocks::newBlock" << number);
    return block;
}

bool Blocks::returnBlock(void const* block, bool dirty)
{
    return block != nullptr && moCache.returnBlock(block, dirty);
}

bool Blocks::returnBlock(void const* block) const
{
    return block != nullptr && moCache.returnBlock(block, false);
}

bool Blocks::updateBlock(void const* block)
{
    return block != nullptr && moCache.updateBlock(block);
}

bool Blocks::updateRange(void const* block, unsigned offset, unsigned length)
{
    return block != nullptr && moCache.updateRange(block, offset, length);
}

bool Blocks::freeBlock(void const* block)
{
    BlocksJournal::Batch batch(journal());
    std::uint64_t number = moCache.freeBlock(block);
    // A number of 0 means the cache did not free the block, so nothing goes onto the list.
    bool const result = number != 0 && moFreeList.put(number);
    // The batch is ended first so that this happens even when freeing failed.
    return batch.end() && result;
}

bool Blocks::discardBlock(void const* block)
{
    // The number is not put on the free list, so it still counts as used.
    return moCache.discardBlock(block) != 0;
}

} // namespace Quarn
