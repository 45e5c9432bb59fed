/*
 * Keeps a persistent table of counts through a block cache. Each operation masks the identifier,
 * fetches the block that holds its slot, reads or edits the 16 bytes in place and hands the block
 * back with a flag saying whether it was changed. A block once obtained is returned on every path,
 * refusals included. An entry starts in newId(), moves up and down through increment() and
 * decrement(), and becomes free again only through releaseId(). The mask decides where an entry
 * lies, so a file has to be opened with the mask it was filled with.
 */
#include "baselibrary/referencecount.h"

#include "baselibrary/trace.h"

#include <QtEndian>

// A failed internal check: traced, and the operation goes on.
#define REFERENCECOUNT_CHECK(condition, text)                                                              \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            QTRACE(::Quarn::eTraceBlocks, TraceAlways,                                                     \
                   << "Error: `" << ::Quarn::pack << (text) << ::Quarn::pack << "' failed.");              \
    } while (0)

namespace Quarn {

namespace {

// One 16-byte entry of a block in memory.
struct EntryView {
    // Points into the cached block itself, so a view may be used only until that block is
    // returned.
    char* mpcBytes;

    std::uint64_t id() const { return qFromLittleEndian<quint64>(mpcBytes); }
    unsigned count() const { return qFromLittleEndian<quint32>(mpcBytes + 8); }
    // Writes all 16 bytes, the trailing zero word included, so set(0, 0) leaves an entry of zeros
    // only.
    void set(std::uint64_t id, unsigned count)
    {
        qToLittleEndian<quint64>(id, mpcBytes);
        qToLittleEndian<quint32>(count, mpcBytes + 8);
        qToLittleEndian<quint32>(0, mpcBytes + 12);
    }
};

} // namespace

ReferenceCount::ReferenceCount(unsigned cacheSize)
    : moCache(cacheSize, true), mulIdMask(~std::uint64_t(0)), mulGrowEntries(DEFAULT_GROWTH)
{
}

void ReferenceCount::setup(std::uint64_t idMask, std::uint64_t growEntries)
{
    mulIdMask = idMask;
    // The growth step can only be raised: a request for 1000 entries leaves the default of 5242880
    // in force.
    if (growEntries > mulGrowEntries)
        mulGrowEntries = growEntries;
}

bool ReferenceCount::create(QString const& path, std::uint64_t idMask, std::uint64_t growEntries,
                            std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlocks, << "ReferenceCount::create" << path);
    setup(idMask, growEntries);
    bool result = moCache.create(path, BLOCK_SIZE, ~std::uint64_t(0), RawFile::eReadWrite, journal);
    QTRACE_OUT(eTraceBlocks, << "ReferenceCount::create" << result);
    return result;
}

bool ReferenceCount::open(QString const& path, std::uint64_t idMask, std::uint64_t growEntries,
                          std::shared_ptr<BlocksJournal> const& journal)
{
    QTRACE_IN(eTraceBlocks, << "ReferenceCount::open" << path);
    setup(idMask, growEntries);
    // The block size is set only after the file has opened; if either step fails, open() answers
    // false.
    bool result =
        moCache.open(path, RawFile::eReadWrite, journal) && moCache.setBlockSize(BLOCK_SIZE, ~std::uint64_t(0));
    QTRACE_OUT(eTraceBlocks, << "ReferenceCount::open" << result);
    return result;
}

bool ReferenceCount::close()
{
    return moCache.close();
}

bool ReferenceCount::newId(std::uint64_t id)
{
    QTRACE_IN(eTraceBlocks, << "newId" << id);
    if (id == 0) // 0 marks a free entry
        return false;
    std::uint64_t masked = id & mulIdMask;
    // With a mask of 0xFFFF, id 0x20305 gives masked 0x0305, which is 773: block 773 / 256 = 3,
    // and entry 5 in it, at byte offset 80.
    std::uint64_t number = blockOf(id);
    // The batch begins before the first block access, so that growing the file and writing the
    // entry belong together.
    BlocksJournal::Batch batch(moCache.journal());
    char* block = static_cast<char*>(moCache.getBlock(number));
    // Only a block past the end of the file is created. With 8192 bytes, blocks 0 and 1 exist and
    // number 2 leads here; a null answer for block 1 is a failed read and goes on to the error
    // below.
    if (block == nullptr && moCache && moCache.fileSize() / BLOCK_SIZE <= number) {
        // One step at the default growth adds 5242880 * 16 bytes, which is 80 MiB or 20480 blocks,
        // so most new identifiers find their block already there.
        if (mulGrowEntries != 0)
            moCache.truncate(moCache.fileSize() + mulGrowEntries * ENTRY_SIZE);
        block = static_cast<char*>(moCache.newBlock(number));
    }
    if (block == nullptr) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to get count block" << number);
        return false;
    }
    EntryView entry{block + offsetOf(masked)};
    // Any identifier in the slot refuses the new one, even the same id: registering twice is an
    // error and does not raise the count.
    if (entry.id() != 0) {
        REFERENCECOUNT_CHECK(false, "!ptEntry->ulId");
        QTRACE(eTraceBlocks, TraceTesting, << masked << "inuse" << entry.id() << id);
        moCache.returnBlock(block, false);
        return false;
    }
    entry.set(id, 1);
    // The block goes back before the batch ends, so the change is part of it. In the next line
    // end() stands first in the condition and therefore runs even when returning the block failed.
    bool result = moCache.returnBlock(block, true);
    result = batch.end() && result;
    QTRACE_OUT(eTraceBlocks, << "newId" << result);
    return result;
}

bool ReferenceCount::releaseId(std::uint64_t id)
{
    std::uint64_t masked = id & mulIdMask;
    char* block = static_cast<char*>(moCache.getBlock(blockOf(id)));
    if (block == nullptr)
        return false;
    EntryView entry{block + offsetOf(masked)};
    if (entry.id() != id) {
        REFERENCECOUNT_CHECK(false, "ptEntry->ulId == ulId");
        QTRACE(eTraceBlocks, TraceDebug, << "mismatch" << entry.id() << id);
        moCache.returnBlock(block, false);
        return false;
    }
    // The caller has to bring the count down with decrement() first. A saturated count never gets
    // to 0, so such an entry stays in use for good.
    if (entry.count() != 0) {
        QTRACE(eTraceBlocks, TraceDebug, << "Count is" << entry.count() << id);
        moCache.returnBlock(block, false);
        return false;
    }
    entry.set(0, 0);
    return moCache.returnBlock(block, true);
}

bool ReferenceCount::increment(unsigned& count, std::uint64_t id)
{
    std::uint64_t masked = id & mulIdMask;
    char* block = static_cast<char*>(moCache.getBlock(blockOf(id)));
    if (block == nullptr)
        return false;
    EntryView entry{block + offsetOf(masked)};
    if (entry.id() != id) {
        REFERENCECOUNT_CHECK(false, "ptEntry->ulId == ulId");
        moCache.returnBlock(block, false);
        return false;
    }
    unsigned value = entry.count();
    QTRACE(eTraceBlocks, TraceDebug, << "Current value" << value << id);
    // A saturated count is reported as success with the block unchanged. It is reached by counting
    // up from 0xFFFFFFFE; one more step would wrap to 0 and make an entry in use look releasable.
    if (value == SATURATED) {
        moCache.returnBlock(block, false);
        count = value;
        return true;
    }
    entry.set(id, value + 1);
    if (!moCache.returnBlock(block, true))
        return false;
    // The caller's variable is assigned only after the block was returned successfully, so a
    // failed call leaves it as it was.
    count = value + 1;
    return true;
}

bool ReferenceCount::decrement(unsigned& count, std::uint64_t id)
{
    std::uint64_t masked = id & mulIdMask;
    char* block = static_cast<char*>(moCache.getBlock(blockOf(id)));
    if (block == nullptr)
        return false;
    EntryView entry{block + offsetOf(masked)};
    // Unlike in increment(), an identifier that does not match is refused here without a trace.
    if (entry.id() != id) {
        moCache.returnBlock(block, false);
        return false;
    }
    unsigned value = entry.count();
    if (value == SATURATED) {
        moCache.returnBlock(block, false);
        count = value;
        return true;
    }
    // Without this test 0 - 1 would wrap to 0xFFFFFFFF, the saturated value, and the entry could
    // never be released.
    if (value == 0) {
        REFERENCECOUNT_CHECK(false, "ptEntry->uiCount");
        moCache.returnBlock(block, false);
        return false;
    }
    // Reaching 0 keeps the identifier in the entry: the slot stays taken, and increment() can
    // still raise it again, until releaseId() clears it.
    entry.set(id, value - 1);
    if (!moCache.returnBlock(block, true))
        return false;
    count = value - 1;
    return true;
}

// A mismatch is not traced, so this can serve to ask whether id is registered. The result tells
// that, not the count: a registered id with count 0 gives true, and an unknown one leaves the
// caller's variable alone.
bool ReferenceCount::count(unsigned& count, std::uint64_t id) const
{
    std::uint64_t masked = id & mulIdMask;
    char* block = static_cast<char*>(moCache.getBlock(blockOf(id)));
    if (block == nullptr)
        return false;
    EntryView entry{block + offsetOf(masked)};
    bool found = entry.id() == id;
    if (found)
        count = entry.count();
    moCache.returnBlock(block, false);
    return found;
}

} // namespace Quarn
