#include "replication/repository/info.h"

#include "replication/repository/streamstrace.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

std::uint64_t getEntry(char const* table, unsigned index)
{
    return qFromLittleEndian<quint64>(table + 8u * index);
}

void setEntry(char* table, unsigned index, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, table + 8u * index);
}

bool allZero(char const* bytes, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

} // namespace

void StreamInfo::PendingS::append(PendingS&& other)
{
    mtBlocks.insert(mtBlocks.end(), other.mtBlocks.begin(), other.mtBlocks.end());
    for (QByteArray& record : other.mtRecords)
        mtRecords.push_back(std::move(record));
    other.clear();
}

unsigned StreamInfo::rootEntriesFor(unsigned recordSize)
{
    if (recordSize < RECORD_HEADER_SIZE + 8)
        return 0;
    return (recordSize - 24) / 8 + 1;
}

bool StreamInfo::initialise(Context& context, std::shared_ptr<Quarn::PagedQueue> const& cleanupQueue,
                            std::shared_ptr<RawRefCountedBlocks> const& data,
                            std::shared_ptr<RefCountedBlocks> const& indirect, unsigned recordSize)
{
    unsigned const rootEntries = rootEntriesFor(recordSize);
    if (rootEntries == 0 || rootEntries > ENTRIES_PER_BLOCK) {
        STREAMS_TRACE(TraceAlways, << "Invalid stream record size" << recordSize);
        return false;
    }
    context.mpoCleanupQueue = cleanupQueue;
    context.mpoData = data;
    context.mpoIndirect = indirect;
    context.muiRootEntries = rootEntries;
    context.muiRecordSize = rootEntries * 8 + RECORD_HEADER_SIZE;
    std::uint64_t cover = BLOCK_SIZE;
    for (unsigned n = 0; n <= MAXIMUM_DEPTH; ++n) {
        context.matOffsetMask[n] = cover - 1;
        cover *= ENTRIES_PER_BLOCK;
    }
    context.matMaxSize[0] = std::uint64_t(rootEntries) * 8;
    for (unsigned d = 1; d <= MAXIMUM_DEPTH; ++d)
        context.matMaxSize[d] = std::uint64_t(rootEntries) * (context.matOffsetMask[d - 1] + 1);
    STREAMS_TRACE(TraceNormal, << "Stream record size" << context.muiRecordSize << "root entries" << rootEntries
                               << "Maximum file size" << context.matMaxSize[MAXIMUM_DEPTH]);
    return true;
}

StreamInfo::StreamInfo(Context const* context, char* record)
    : mpoContext(context), mpcRecord(record), mbChanged(false), mpcWork(new char[BLOCK_SIZE])
{
}

void StreamInfo::attach(char* record)
{
    mpcRecord = record;
    mbChanged = false;
}

std::uint64_t StreamInfo::length(char const* record)
{
    return qFromLittleEndian<quint64>(record);
}

unsigned StreamInfo::depth(char const* record)
{
    return qFromLittleEndian<quint32>(record + 8);
}

std::uint64_t StreamInfo::rootEntry(char const* record, unsigned index)
{
    return getEntry(record + RECORD_HEADER_SIZE, index);
}

void StreamInfo::setLength(std::uint64_t length)
{
    qToLittleEndian<quint64>(length, mpcRecord);
    mbChanged = true;
}

void StreamInfo::setDepth(unsigned depth)
{
    qToLittleEndian<quint32>(depth, mpcRecord + 8);
    mbChanged = true;
}

void StreamInfo::clearRoot()
{
    std::memset(root(), 0, mpoContext->muiRootEntries * 8u);
    mbChanged = true;
}

bool StreamInfo::countEntries(Context const& context, char const* entries, unsigned count, bool data)
{
    for (unsigned i = 0; i < count; ++i) {
        std::uint64_t const entry = getEntry(entries, i);
        if (entry == 0)
            continue;
        unsigned value = 0;
        bool const counted = data ? context.mpoData->increment(value, entry)
                                  : context.mpoIndirect->increment(value, entry);
        if (!counted) {
            STREAMS_TRACE(TraceAlways, << "Failed to add a reference to block" << entry);
            // The entries counted so far are named by nothing yet.
            for (unsigned j = 0; j < i; ++j) {
                std::uint64_t const done = getEntry(entries, j);
                if (done == 0)
                    continue;
                if (data)
                    context.mpoData->freeBlock(done);
                else
                    context.mpoIndirect->dropBlock(done, nullptr);
            }
            return false;
        }
    }
    return true;
}

bool StreamInfo::increaseDepth()
{
    unsigned const depth = this->depth();
    unsigned const rootEntries = mpoContext->muiRootEntries;
    bool const empty = allZero(root(), rootEntries * 8u);
    if (!empty && depth == 0) {
        std::uint64_t const block = mpoContext->mpoData->newBlock();
        if (block == 0)
            return false;
        std::memset(mpcWork.get(), 0, BLOCK_SIZE);
        std::memcpy(mpcWork.get(), root(), mpoContext->matMaxSize[0]);
        if (!mpoContext->mpoData->write(block, mpcWork.get(), 0, BLOCK_SIZE)) {
            mpoContext->mpoData->freeBlock(block);
            return false;
        }
        STREAMS_TRACE(TraceDebug, << "Move inline data into block" << block);
        clearRoot();
        setEntry(root(), 0, block);
    } else if (!empty) {
        std::uint64_t number = 0;
        char* block = static_cast<char*>(mpoContext->mpoIndirect->newBlock(number));
        if (block == nullptr)
            return false;
        std::memcpy(block, root(), rootEntries * 8u);
        mpoContext->mpoIndirect->returnBlock(block, true);
        STREAMS_TRACE(TraceDebug, << "Move root entries into indirect block" << number);
        clearRoot();
        setEntry(root(), 0, number);
    } else {
        clearRoot();
    }
    setDepth(depth + 1);
    return true;
}

bool StreamInfo::grow(std::uint64_t end)
{
    while (depth() < MAXIMUM_DEPTH && mpoContext->matMaxSize[depth()] < end) {
        if (!increaseDepth())
            return false;
    }
    return mpoContext->matMaxSize[depth()] >= end;
}

bool StreamInfo::decreaseDepth()
{
    unsigned const depth = this->depth();
    unsigned const rootEntries = mpoContext->muiRootEntries;
    std::uint64_t const first = getEntry(root(), 0);
    std::vector<char> replacement(rootEntries * 8u, 0);
    if (depth == 1) {
        if (first != 0 && !mpoContext->mpoData->read(first, replacement.data(), 0, mpoContext->matMaxSize[0]))
            return false;
    } else if (first != 0) {
        char* block = static_cast<char*>(mpoContext->mpoIndirect->getBlock(first));
        if (block == nullptr) {
            STREAMS_TRACE(TraceAlways, << "Failed to get block" << first);
            return false;
        }
        std::memcpy(replacement.data(), block, rootEntries * 8u);
        mpoContext->mpoIndirect->returnBlock(block, false);
        // The entries the root takes over gain the root's reference before
        // the block that held them loses its own.
        if (!countEntries(*mpoContext, replacement.data(), rootEntries, depth == 2))
            return false;
    }
    for (unsigned i = 1; i < rootEntries; ++i) {
        std::uint64_t const entry = getEntry(root(), i);
        if (entry != 0)
            mtPending.mtBlocks.push_back(ReleaseS{entry, depth - 1});
    }
    if (first != 0)
        mtPending.mtBlocks.push_back(ReleaseS{first, depth - 1});
    std::memcpy(root(), replacement.data(), replacement.size());
    setDepth(depth - 1);
    return true;
}

char* StreamInfo::makeWritable(std::uint64_t& entry, unsigned height, bool& fresh)
{
    RefCountedBlocks& indirect = *mpoContext->mpoIndirect;
    fresh = false;
    if (entry != 0 && indirect.unique(entry))
        return static_cast<char*>(indirect.getBlock(entry));
    std::uint64_t number = 0;
    char* block = static_cast<char*>(indirect.newBlock(number));
    if (block == nullptr)
        return nullptr;
    if (entry != 0) {
        STREAMS_TRACE(TraceDebug, << "Take a copy of indirect block" << entry << number);
        char const* old = static_cast<char const*>(indirect.getBlock(entry));
        if (old == nullptr) {
            STREAMS_TRACE(TraceAlways, << "Failed to get block" << entry);
            indirect.freeBlock(block);
            return nullptr;
        }
        std::memcpy(block, old, BLOCK_SIZE);
        indirect.returnBlock(const_cast<char*>(old), false);
        if (!countEntries(*mpoContext, block, ENTRIES_PER_BLOCK, height == 1)) {
            std::memset(block, 0, BLOCK_SIZE);
            indirect.freeBlock(block);
            return nullptr;
        }
        mtPending.mtBlocks.push_back(ReleaseS{entry, height});
    } else {
        STREAMS_TRACE(TraceDebug, << "Replace sparse block with block" << number);
    }
    entry = number;
    fresh = true;
    return block;
}

bool StreamInfo::write(std::uint64_t offset, void const* buffer, unsigned length, bool withinLength)
{
    std::uint64_t const current = this->length();
    if (offset == ~std::uint64_t(0))
        offset = current;
    std::uint64_t count = length;
    std::uint64_t end = offset + count;
    if (end < offset) {
        count = ~std::uint64_t(0) - offset;
        end = ~std::uint64_t(0);
    }
    if (withinLength && end > current) {
        if (offset >= current)
            return true;
        end = current;
        count = end - offset;
    }
    if (count == 0)
        return true;
    if (end > mpoContext->matMaxSize[MAXIMUM_DEPTH]) {
        STREAMS_TRACE(TraceAlways, << "Write beyond the largest stream" << offset << count);
        return false;
    }
    if (!grow(end))
        return false;
    bool result = true;
    if (depth() == 0) {
        std::memcpy(root() + offset, buffer, count);
        mbChanged = true;
    } else {
        bool changed = false;
        result = writeSlots(root(), depth() - 1, 0, offset, end, static_cast<char const*>(buffer), changed);
        if (changed)
            mbChanged = true;
    }
    // After a failure the range holds what could be written; its length
    // covers it so that nothing past the length is left non-zero.
    if (end > current)
        setLength(end);
    return result;
}

bool StreamInfo::writeSlots(char* table, unsigned height, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                            char const* source, bool& changed)
{
    if (height == 0)
        return writeLeaves(table, base, from, to, source, changed);
    std::uint64_t const cover = span(height);
    unsigned const first = static_cast<unsigned>((from - base) / cover);
    unsigned const last = static_cast<unsigned>((to - 1 - base) / cover);
    for (unsigned slot = first; slot <= last; ++slot) {
        std::uint64_t const slotBase = base + slot * cover;
        std::uint64_t const a = std::max(from, slotBase);
        std::uint64_t const b = std::min(to, slotBase + cover);
        std::uint64_t entry = getEntry(table, slot);
        bool fresh = false;
        char* block = makeWritable(entry, height, fresh);
        if (block == nullptr)
            return false;
        if (fresh) {
            setEntry(table, slot, entry);
            changed = true;
        }
        bool below = false;
        bool const result = writeSlots(block, height - 1, slotBase, a, b, source + (a - from), below);
        mpoContext->mpoIndirect->returnBlock(block, fresh || below);
        if (!result)
            return false;
    }
    return true;
}

bool StreamInfo::writeLeaves(char* table, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                             char const* source, bool& changed)
{
    RawRefCountedBlocks& data = *mpoContext->mpoData;
    unsigned const first = static_cast<unsigned>((from - base) / BLOCK_SIZE);
    unsigned const last = static_cast<unsigned>((to - 1 - base) / BLOCK_SIZE);
    // Whole blocks go out together at the end, in as few transfers as their
    // numbers allow; only the first and the last block can be partial. A
    // whole block that takes a new one (copy on write, or a hole filled)
    // names it in the table only once its data is written: until then the
    // table keeps the block it had, which stays in use.
    std::vector<std::uint64_t> run;
    struct ReplaceS {
        unsigned muiSlot;
        std::uint64_t mulOld;
        std::uint64_t mulNew;
    };
    std::vector<ReplaceS> replaced;
    char const* runSource = nullptr;
    bool result = true;
    for (unsigned slot = first; slot <= last && result; ++slot) {
        std::uint64_t const blockBase = base + std::uint64_t(slot) * BLOCK_SIZE;
        std::uint64_t const a = std::max(from, blockBase);
        std::uint64_t const b = std::min(to, blockBase + BLOCK_SIZE);
        unsigned const n = static_cast<unsigned>(b - a);
        unsigned const offset = static_cast<unsigned>(a - blockBase);
        char const* chunk = source + (a - from);
        bool const whole = n == BLOCK_SIZE;
        std::uint64_t const entry = getEntry(table, slot);
        std::uint64_t block = entry;
        if (entry == 0 || !data.changeableInPlace(entry)) {
            block = data.newBlock();
            if (block == 0) {
                result = false;
                break;
            }
            if (entry == 0)
                STREAMS_TRACE(TraceDebug, << "Replace sparse block with block" << block);
            if (!whole) {
                bool written = false;
                if (entry == 0) {
                    STREAMS_TRACE(TraceDebug, << "New block, that need zeros" << block);
                    std::memset(mpcWork.get(), 0, BLOCK_SIZE);
                    written = true;
                } else {
                    STREAMS_TRACE(TraceDebug, << "Take a copy of block" << entry << block);
                    written = data.read(entry, mpcWork.get(), 0, BLOCK_SIZE);
                    if (written)
                        STREAMS_TRACE(TraceDebug, << "Add data into a copied block" << block);
                }
                if (written) {
                    std::memcpy(mpcWork.get() + offset, chunk, n);
                    written = data.write(block, mpcWork.get(), 0, BLOCK_SIZE);
                }
                if (!written) {
                    data.freeBlock(block);
                    result = false;
                    break;
                }
            }
            if (whole) {
                replaced.push_back(ReplaceS{slot, entry, block});
            } else {
                if (entry != 0)
                    mtPending.mtBlocks.push_back(ReleaseS{entry, 0});
                setEntry(table, slot, block);
                changed = true;
            }
        } else if (!whole) {
            result = data.write(entry, chunk, offset, n);
        }
        if (whole) {
            if (run.empty())
                runSource = chunk;
            run.push_back(block);
        }
    }
    // What came before a block that could not be had is written and kept.
    bool const runWritten = run.empty() || data.write(run.data(), static_cast<unsigned>(run.size()), runSource, 0,
                                                      static_cast<unsigned>(run.size()) * BLOCK_SIZE);
    if (!runWritten)
        result = false;
    for (ReplaceS const& replace : replaced) {
        if (!runWritten) {
            data.freeBlock(replace.mulNew);
            continue;
        }
        if (replace.mulOld != 0)
            mtPending.mtBlocks.push_back(ReleaseS{replace.mulOld, 0});
        setEntry(table, replace.muiSlot, replace.mulNew);
        changed = true;
    }
    return result;
}

unsigned StreamInfo::read(std::uint64_t offset, void* buffer, unsigned length)
{
    std::uint64_t const current = this->length();
    if (offset >= current || length == 0)
        return 0;
    std::uint64_t const count = std::min<std::uint64_t>(length, current - offset);
    if (depth() == 0) {
        std::memcpy(buffer, root() + offset, count);
        return static_cast<unsigned>(count);
    }
    return static_cast<unsigned>(
        readSlots(root(), depth() - 1, 0, offset, offset + count, static_cast<char*>(buffer)));
}

std::uint64_t StreamInfo::readSlots(char const* table, unsigned height, std::uint64_t base, std::uint64_t from,
                                    std::uint64_t to, char* target)
{
    std::uint64_t const cover = span(height);
    unsigned const first = static_cast<unsigned>((from - base) / cover);
    unsigned const last = static_cast<unsigned>((to - 1 - base) / cover);
    if (height == 0) {
        unsigned const count = last - first + 1;
        std::uint64_t entries[ENTRIES_PER_BLOCK];
        for (unsigned i = 0; i < count; ++i)
            entries[i] = getEntry(table, first + i);
        unsigned const offset = static_cast<unsigned>(from - base - std::uint64_t(first) * BLOCK_SIZE);
        unsigned const n = static_cast<unsigned>(to - from);
        bool const result = count == 1 ? (entries[0] == 0 ? (std::memset(target, 0, n), true)
                                                          : mpoContext->mpoData->read(entries[0], target, offset, n))
                                       : mpoContext->mpoData->read(entries, count, target, offset, n);
        return result ? n : 0;
    }
    std::uint64_t delivered = 0;
    for (unsigned slot = first; slot <= last; ++slot) {
        std::uint64_t const slotBase = base + slot * cover;
        std::uint64_t const a = std::max(from, slotBase);
        std::uint64_t const b = std::min(to, slotBase + cover);
        std::uint64_t const entry = getEntry(table, slot);
        if (entry == 0) {
            STREAMS_TRACE(TraceDebug, << "Sparse block zero" << a << b);
            std::memset(target + (a - from), 0, b - a);
            delivered += b - a;
            continue;
        }
        char const* block = static_cast<char const*>(mpoContext->mpoIndirect->getBlock(entry));
        if (block == nullptr) {
            STREAMS_TRACE(TraceAlways, << "Failed to get block" << entry << "Sparse Blocks");
            return delivered;
        }
        std::uint64_t const done = readSlots(block, height - 1, slotBase, a, b, target + (a - from));
        mpoContext->mpoIndirect->returnBlock(const_cast<char*>(block), false);
        delivered += done;
        if (done != b - a)
            return delivered;
    }
    return delivered;
}

bool StreamInfo::zeroData(std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return true;
    if (to > mpoContext->matMaxSize[MAXIMUM_DEPTH]) {
        STREAMS_TRACE(TraceAlways, << "Zeroing beyond the largest stream" << from << to);
        return false;
    }
    std::uint64_t const current = length();
    if (to > current) {
        if (!grow(to))
            return false;
        setLength(to);
    }
    // Past the old length everything reads as zeros already.
    std::uint64_t const end = std::min(to, current);
    if (from >= end)
        return true;
    if (depth() == 0) {
        std::memset(root() + from, 0, end - from);
        mbChanged = true;
        return true;
    }
    bool changed = false;
    bool const result = zeroSlots(root(), depth() - 1, 0, from, end, changed);
    if (changed)
        mbChanged = true;
    return result;
}

bool StreamInfo::zeroPartOfBlock(char* table, unsigned slot, unsigned offset, unsigned length, bool& changed)
{
    RawRefCountedBlocks& data = *mpoContext->mpoData;
    std::uint64_t const entry = getEntry(table, slot);
    if (data.changeableInPlace(entry)) {
        std::memset(mpcWork.get(), 0, length);
        return data.write(entry, mpcWork.get(), offset, length);
    }
    std::uint64_t const block = data.newBlock();
    if (block == 0)
        return false;
    STREAMS_TRACE(TraceDebug, << "Take a copy of block" << entry << block);
    if (!data.read(entry, mpcWork.get(), 0, BLOCK_SIZE)) {
        data.freeBlock(block);
        return false;
    }
    std::memset(mpcWork.get() + offset, 0, length);
    if (!data.write(block, mpcWork.get(), 0, BLOCK_SIZE)) {
        data.freeBlock(block);
        return false;
    }
    mtPending.mtBlocks.push_back(ReleaseS{entry, 0});
    setEntry(table, slot, block);
    changed = true;
    return true;
}

bool StreamInfo::zeroSlots(char* table, unsigned height, std::uint64_t base, std::uint64_t from, std::uint64_t to,
                           bool& changed)
{
    std::uint64_t const cover = span(height);
    unsigned const first = static_cast<unsigned>((from - base) / cover);
    unsigned const last = static_cast<unsigned>((to - 1 - base) / cover);
    for (unsigned slot = first; slot <= last; ++slot) {
        std::uint64_t const slotBase = base + slot * cover;
        std::uint64_t const a = std::max(from, slotBase);
        std::uint64_t const b = std::min(to, slotBase + cover);
        std::uint64_t entry = getEntry(table, slot);
        if (entry == 0)
            continue;
        if (a == slotBase && b == slotBase + cover) {
            // The whole range below the entry goes: the entry becomes sparse.
            setEntry(table, slot, 0);
            mtPending.mtBlocks.push_back(ReleaseS{entry, height});
            changed = true;
            continue;
        }
        if (height == 0) {
            if (!zeroPartOfBlock(table, slot, static_cast<unsigned>(a - slotBase), static_cast<unsigned>(b - a),
                                 changed))
                return false;
            continue;
        }
        bool fresh = false;
        char* block = makeWritable(entry, height, fresh);
        if (block == nullptr)
            return false;
        if (fresh) {
            setEntry(table, slot, entry);
            changed = true;
        }
        bool below = false;
        bool const result = zeroSlots(block, height - 1, slotBase, a, b, below);
        bool const empty = allZero(block, BLOCK_SIZE);
        mpoContext->mpoIndirect->returnBlock(block, fresh || below);
        if (empty) {
            setEntry(table, slot, 0);
            mtPending.mtBlocks.push_back(ReleaseS{entry, height});
            changed = true;
        }
        if (!result)
            return false;
    }
    return true;
}

bool StreamInfo::truncate(std::uint64_t newLength)
{
    if (newLength > mpoContext->matMaxSize[MAXIMUM_DEPTH]) {
        STREAMS_TRACE(TraceAlways, << "Truncation beyond the largest stream" << newLength);
        return false;
    }
    std::uint64_t const current = length();
    if (newLength == 0) {
        if (depth() > 0) {
            mtPending.mtRecords.push_back(streamDataRecord(mpcRecord, mpoContext->muiRecordSize));
            clearRoot();
            setDepth(0);
            setLength(0);
        } else if (current != 0) {
            clearRoot();
            setLength(0);
        }
        return true;
    }
    if (newLength > current)
        return zeroData(current, newLength);
    if (newLength == current)
        return true;
    bool result = zeroData(newLength, current);
    setLength(newLength);
    while (result && depth() > 0 && newLength <= mpoContext->matMaxSize[depth() - 1])
        result = decreaseDepth();
    return result;
}

bool StreamInfo::takeCopy(Context const& context, char* target, char const* source)
{
    unsigned const depth = StreamInfo::depth(source);
    std::memset(target, 0, context.muiRecordSize);
    std::memcpy(target, source, RECORD_HEADER_SIZE);
    qToLittleEndian<quint32>(0, target + 12);
    std::memcpy(target + RECORD_HEADER_SIZE, source + RECORD_HEADER_SIZE, context.muiRootEntries * 8u);
    if (depth == 0)
        return true;
    if (!countEntries(context, source + RECORD_HEADER_SIZE, context.muiRootEntries, depth == 1)) {
        std::memset(target, 0, context.muiRecordSize);
        return false;
    }
    return true;
}

bool StreamInfo::incrementEntry(Context const& context, char const* record)
{
    unsigned const depth = StreamInfo::depth(record);
    if (depth == 0)
        return true;
    return countEntries(context, record + RECORD_HEADER_SIZE, context.muiRootEntries, depth == 1);
}

QByteArray StreamInfo::streamDataRecord(char const* record, unsigned size)
{
    QByteArray bytes(CLEANUP_HEADER_SIZE, '\0');
    qToLittleEndian<quint32>(CLEANUP_STREAM_DATA, bytes.data());
    bytes.append(record, static_cast<qsizetype>(size));
    return bytes;
}

bool StreamInfo::decrementEntry(Context const& context, char const* record)
{
    if (!context.mpoCleanupQueue)
        return false;
    QByteArray const bytes = streamDataRecord(record, context.muiRecordSize);
    STREAMS_TRACE(TraceDebug, << ">>>> DeleteInfo" << length(record) << depth(record));
    Quarn::PagedQueue::Result const result =
        context.mpoCleanupQueue->send(bytes.constData(), static_cast<unsigned>(bytes.size()));
    if (result != Quarn::PagedQueue::eOk) {
        STREAMS_TRACE(TraceAlways, << "Failed to queue stream data" << result);
        return false;
    }
    return true;
}

void StreamInfo::release(Context const& context, std::uint64_t entry, unsigned height)
{
    if (entry == 0)
        return;
    if (height == 0) {
        context.mpoData->freeBlock(entry);
        return;
    }
    std::unique_ptr<char[]> children(new char[BLOCK_SIZE]);
    RefCountedBlocks::DropE const dropped = context.mpoIndirect->dropBlock(entry, children.get());
    if (dropped == RefCountedBlocks::eDropFailed) {
        STREAMS_TRACE(TraceAlways, << "Failed to get child block" << entry);
        STREAMS_ASSERT_FAILED("ptChildEntries");
        return;
    }
    if (dropped != RefCountedBlocks::eDropFreed)
        return;
    for (unsigned i = 0; i < ENTRIES_PER_BLOCK; ++i)
        release(context, getEntry(children.get(), i), height - 1);
}

bool StreamInfo::releaseTree()
{
    unsigned const depth = this->depth();
    if (depth == 0)
        return true;
    for (unsigned i = 0; i < mpoContext->muiRootEntries; ++i)
        release(*mpoContext, getEntry(root(), i), depth - 1);
    return true;
}
