/*
 * Recycles buffers between code that is done with them and registered takers. Buffers are kept
 * only while a taker is registered, within a count and a byte limit, and change hands by swap, so
 * their contents are not copied.
 */
#include "replication/distributor/recordbufferpool.h"

#include <algorithm>
#include <utility>

RecordBufferPool& RecordBufferPool::instance()
{
    // Never destroyed: entries may still go during the process's exit.
    static RecordBufferPool* const pool = new RecordBufferPool;
    return *pool;
}

void RecordBufferPool::addTaker()
{
    std::lock_guard<std::mutex> lock(moLock);
    // Room for every buffer kept from the start: a Buffer is copied, not
    // moved, when a vector grows.
    mvKept.reserve(MAX_BUFFERS);
    miTakers.fetch_add(1);
}

void RecordBufferPool::removeTaker()
{
    // Declared outside the locked block so that the buffers are freed after the mutex is released.
    std::vector<Quarn::Buffer> dropped;
    {
        std::lock_guard<std::mutex> lock(moLock);
        // fetch_sub returns the count before the subtraction, so 1 means the last taker has just
        // left.
        if (miTakers.fetch_sub(1) != 1)
            return;
        dropped.swap(mvKept);
        mulKeptBytes = 0;
    }
}

void RecordBufferPool::give(Quarn::Buffer& buffer)
{
    unsigned const bytes = buffer.reserved();
    if (bytes == 0 || bytes > MAX_BUFFER_BYTES || miTakers.load(std::memory_order_relaxed) <= 0)
        return;
    std::lock_guard<std::mutex> lock(moLock);
    // The takers are checked again under the lock, since the last may have left after the first
    // look. A buffer turned away stays with the caller.
    if (miTakers.load() <= 0 || mvKept.size() >= MAX_BUFFERS || mulKeptBytes + bytes > MAX_BYTES)
        return;
    mvKept.emplace_back();
    mvKept.back().swap(buffer);
    mulKeptBytes += bytes;
}

void RecordBufferPool::take(std::vector<Quarn::Buffer>& into, unsigned count)
{
    std::lock_guard<std::mutex> lock(moLock);
    for (unsigned moved = 0; moved < count && !mvKept.empty(); ++moved) {
        mulKeptBytes -= mvKept.back().reserved();
        into.emplace_back();
        into.back().swap(mvKept.back());
        mvKept.pop_back();
    }
}

unsigned RecordBufferPool::keptCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<unsigned>(mvKept.size());
}
