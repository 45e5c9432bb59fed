#ifndef REPLICATION_DISTRIBUTOR_ENTRYBLOCKPOOL_H
#define REPLICATION_DISTRIBUTOR_ENTRYBLOCKPOOL_H

#include <cstddef>
#include <mutex>
#include <vector>

// Memory for the entries the journal collector makes (each entry and its
// shared count in one block), reused once an entry has gone. The collector
// makes an entry for every record and the controller and the dispatchers
// drop them on their own threads; with the allocator every make and every
// drop would take the same allocator lock from two threads. Blocks are of one
// size; a thread that makes entries keeps a few of its own and takes the
// pool's in one step when it has none, while a thread that drops one hands
// it to the pool. The pool keeps at most MAX_BLOCKS; beyond that, and for
// anything larger than a block, the allocator's memory is used as is.
//
// One process-wide pool; moLock guards the kept blocks. A thread's own
// blocks are its alone.
class EntryBlockPool {
public:
    static constexpr std::size_t BLOCK_BYTES = 256;
    static constexpr std::size_t MAX_BLOCKS = 8192;
    static constexpr std::size_t TAKEN_AT_ONCE = 256;

    static EntryBlockPool& instance();

    void* allocate(std::size_t bytes);
    void deallocate(void* block, std::size_t bytes);

    std::size_t keptCount() const;

private:
    EntryBlockPool() = default;
    void give(void* block);
    void take(std::vector<void*>& into);

    mutable std::mutex moLock;
    std::vector<void*> mvKept;
};

// A standard allocator over the pool, for boost::allocate_shared.
template <typename T>
class EntryBlockAllocator {
public:
    using value_type = T;

    EntryBlockAllocator() = default;
    template <typename U>
    EntryBlockAllocator(EntryBlockAllocator<U> const&)
    {
    }

    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the allocator's alignment");

    T* allocate(std::size_t n) { return static_cast<T*>(EntryBlockPool::instance().allocate(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) { EntryBlockPool::instance().deallocate(block, n * sizeof(T)); }

    template <typename U>
    bool operator==(EntryBlockAllocator<U> const&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(EntryBlockAllocator<U> const&) const
    {
        return false;
    }
};

#endif
