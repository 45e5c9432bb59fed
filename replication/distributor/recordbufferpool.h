#ifndef REPLICATION_DISTRIBUTOR_RECORDBUFFERPOOL_H
#define REPLICATION_DISTRIBUTOR_RECORDBUFFERPOOL_H

#include "baselibrary/buffer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The record buffers of entries that have gone, kept for the records read
// next. The journal collector makes an entry for every record while the
// controller and the dispatchers drop them on their own threads; a fresh
// allocation for every record, freed on another thread, costs both threads
// more in the allocator's locks than copying the record does. Buffers are
// kept only while a taker is registered, and never more than MAX_BUFFERS of
// them or MAX_BYTES in all; larger ones than MAX_BUFFER_BYTES are freed.
//
// One process-wide pool; moLock guards the kept buffers and their byte
// count.
// Givers hand back one buffer at a time, takers move many out at once.
class RecordBufferPool {
public:
    static constexpr unsigned MAX_BUFFERS = 4096;
    static constexpr std::uint64_t MAX_BYTES = 32ull << 20;
    static constexpr unsigned MAX_BUFFER_BYTES = 1u << 20;

    static RecordBufferPool& instance();

    // A taker (a journal collector) comes and goes; the last to go empties
    // the pool.
    void addTaker();
    void removeTaker();

    // Keeps the storage of `buffer` (which is left empty) when the pool has
    // a taker and room for it; otherwise leaves it to the caller.
    void give(Quarn::Buffer& buffer);
    // Appends up to `count` kept buffers to `into`.
    void take(std::vector<Quarn::Buffer>& into, unsigned count);

    unsigned keptCount() const;

private:
    RecordBufferPool() = default;

    mutable std::mutex moLock;
    std::vector<Quarn::Buffer> mvKept;
    std::uint64_t mulKeptBytes = 0;
    // Changed under moLock; read without it first by givers.
    std::atomic<int> miTakers{0};
};

#endif
