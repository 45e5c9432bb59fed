#include "baselibrary/indirectblock.h"

#include "baselibrary/trace.h"

#include <QtEndian>

namespace Quarn {

IndirectBlock::IndirectBlock(unsigned cacheSize) : moCache(cacheSize, true), mulIdMask(~std::uint64_t(0)) {}

bool IndirectBlock::create(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal)
{
    mulIdMask = idMask;
    return moCache.create(path, BLOCK_SIZE, idMask, RawFile::eReadWrite, journal);
}

bool IndirectBlock::open(QString const& path, std::uint64_t idMask, std::shared_ptr<BlocksJournal> const& journal)
{
    mulIdMask = idMask;
    return moCache.open(path, RawFile::eReadWrite, journal) && moCache.setBlockSize(BLOCK_SIZE, idMask);
}

bool IndirectBlock::close()
{
    return moCache.close();
}

bool IndirectBlock::set(std::uint64_t index, std::uint64_t value)
{
    std::uint64_t masked = index & mulIdMask;
    std::uint64_t number = masked / VALUES_PER_BLOCK;
    BlocksJournal::Batch batch(moCache.journal());
    char* block = static_cast<char*>(moCache.getBlock(number));
    if (block == nullptr && moCache && moCache.fileSize() / BLOCK_SIZE <= number)
        block = static_cast<char*>(moCache.newBlock(number));
    if (block == nullptr) {
        QTRACE(eTraceBlocks, TraceAlways, << "Failed to get indirect block" << number);
        return false;
    }
    qToLittleEndian<quint64>(value, block + 8 * (masked % VALUES_PER_BLOCK));
    bool const result = moCache.returnBlock(block, true);
    return batch.end() && result;
}

bool IndirectBlock::get(std::uint64_t& value, std::uint64_t index) const
{
    std::uint64_t masked = index & mulIdMask;
    char const* block = static_cast<char const*>(moCache.getBlock(masked / VALUES_PER_BLOCK));
    if (block == nullptr)
        return false;
    value = qFromLittleEndian<quint64>(block + 8 * (masked % VALUES_PER_BLOCK));
    moCache.returnBlock(block, false);
    return true;
}

bool IndirectBlock::snapshot(QString const& target)
{
    if (!moCache.flush())
        return false;
    return moCache.copy(target);
}

} // namespace Quarn
