#include "filterdriver/fuse/qfdatablock.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

// Blocks are made in steps of this size, and the pool keeps at most this
// many bytes and no block larger than the largest write request.
constexpr std::size_t BLOCK_STEP = 64 * 1024;
constexpr std::size_t POOL_BYTES = 64u << 20;
constexpr std::size_t BLOCK_MAXIMUM = 4u << 20;

struct Free {
    std::unique_ptr<std::uint8_t[]> mpoBytes;
    std::size_t muiCapacity;
};

struct Pool {
    std::mutex moLock;
    std::vector<Free> mtBlocks;
    std::size_t muiBytes = 0;
};

thread_local QfDataBlock* tReceiveBlock = nullptr;

Pool& pool()
{
    static Pool* const instance = new Pool;  // outlives every block, even at exit
    return *instance;
}

} // namespace

QfDataBlock::QfDataBlock(QfDataBlock&& other) noexcept
    : mpoBytes(std::move(other.mpoBytes)), muiCapacity(other.muiCapacity), muiSize(other.muiSize)
{
    other.muiCapacity = 0;
    other.muiSize = 0;
}

QfDataBlock& QfDataBlock::operator=(QfDataBlock&& other) noexcept
{
    if (this != &other) {
        release();
        mpoBytes = std::move(other.mpoBytes);
        muiCapacity = other.muiCapacity;
        muiSize = other.muiSize;
        other.muiCapacity = 0;
        other.muiSize = 0;
    }
    return *this;
}

bool QfDataBlock::take(std::size_t length)
{
    if (mpoBytes != nullptr && muiCapacity >= length) {
        muiSize = length;
        return true;
    }
    release();
    {
        Pool& shared = pool();
        std::lock_guard<std::mutex> lock(shared.moLock);
        for (std::size_t i = shared.mtBlocks.size(); i-- > 0;) {
            if (shared.mtBlocks[i].muiCapacity < length)
                continue;
            mpoBytes = std::move(shared.mtBlocks[i].mpoBytes);
            muiCapacity = shared.mtBlocks[i].muiCapacity;
            shared.muiBytes -= muiCapacity;
            shared.mtBlocks[i] = std::move(shared.mtBlocks.back());
            shared.mtBlocks.pop_back();
            muiSize = length;
            return true;
        }
    }
    std::size_t const capacity = (length + BLOCK_STEP - 1) / BLOCK_STEP * BLOCK_STEP;
    mpoBytes.reset(new (std::nothrow) std::uint8_t[capacity == 0 ? 1 : capacity]);
    if (mpoBytes == nullptr)
        return false;
    muiCapacity = capacity;
    muiSize = length;
    return true;
}

void QfDataBlock::release()
{
    if (mpoBytes == nullptr)
        return;
    std::size_t const capacity = muiCapacity;
    std::unique_ptr<std::uint8_t[]> bytes = std::move(mpoBytes);
    muiCapacity = 0;
    muiSize = 0;
    if (capacity > BLOCK_MAXIMUM)
        return;
    Pool& shared = pool();
    std::lock_guard<std::mutex> lock(shared.moLock);
    if (shared.muiBytes + capacity > POOL_BYTES)
        return;
    try {
        shared.mtBlocks.push_back(Free{std::move(bytes), capacity});
    } catch (std::bad_alloc const&) {
        return;
    }
    shared.muiBytes += capacity;
}

QfDataBlock* QfReceiveBlock()
{
    return tReceiveBlock;
}

void QfSetReceiveBlock(QfDataBlock* block)
{
    tReceiveBlock = block;
}
