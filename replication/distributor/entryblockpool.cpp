#include "replication/distributor/entryblockpool.h"

#include <new>

namespace {

// The blocks a thread has taken from the pool and not yet used; freed when
// the thread ends.
struct OwnBlocks {
    std::vector<void*> mvBlocks;
    ~OwnBlocks()
    {
        for (void* block : mvBlocks)
            ::operator delete(block);
    }
};

thread_local OwnBlocks tOwnBlocks;

} // namespace

EntryBlockPool& EntryBlockPool::instance()
{
    // Never destroyed: entries may still go during the process's exit.
    static EntryBlockPool* const pool = new EntryBlockPool;
    return *pool;
}

void* EntryBlockPool::allocate(std::size_t bytes)
{
    if (bytes > BLOCK_BYTES)
        return ::operator new(bytes);
    std::vector<void*>& own = tOwnBlocks.mvBlocks;
    if (own.empty())
        take(own);
    if (own.empty())
        return ::operator new(BLOCK_BYTES);
    void* const block = own.back();
    own.pop_back();
    return block;
}

void EntryBlockPool::deallocate(void* block, std::size_t bytes)
{
    if (block == nullptr)
        return;
    if (bytes > BLOCK_BYTES) {
        ::operator delete(block);
        return;
    }
    give(block);
}

void EntryBlockPool::give(void* block)
{
    {
        std::lock_guard<std::mutex> lock(moLock);
        if (mvKept.size() < MAX_BLOCKS) {
            if (mvKept.capacity() == 0)
                mvKept.reserve(MAX_BLOCKS);
            mvKept.push_back(block);
            return;
        }
    }
    ::operator delete(block);
}

void EntryBlockPool::take(std::vector<void*>& into)
{
    std::lock_guard<std::mutex> lock(moLock);
    std::size_t const count = mvKept.size() < TAKEN_AT_ONCE ? mvKept.size() : TAKEN_AT_ONCE;
    into.insert(into.end(), mvKept.end() - static_cast<std::ptrdiff_t>(count), mvKept.end());
    mvKept.resize(mvKept.size() - count);
}

std::size_t EntryBlockPool::keptCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mvKept.size();
}
