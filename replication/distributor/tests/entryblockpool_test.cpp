#include "replication/distributor/entryblockpool.h"

#include "replication/distributor/dislogentry.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vector>

TEST(EntryBlockPool, AGoneEntrysBlockIsKeptAndMadeAgain)
{
    EntryBlockPool& pool = EntryBlockPool::instance();
    std::size_t const before = pool.keptCount();
    Quarn::MachineName const source(QStringLiteral("node1@m1"));
    DisLogEntryPtr entry = boost::allocate_shared<DisLogEntry>(EntryBlockAllocator<DisLogEntry>(), source);
    EXPECT_EQ(entry->source().fullName(), QStringLiteral("node1@m1"));
    entry.reset();
    EXPECT_EQ(pool.keptCount(), before + 1) << "an entry with its shared count fits one block";

    // Larger than a block: straight from and back to the allocator.
    void* const large = pool.allocate(EntryBlockPool::BLOCK_BYTES + 1);
    pool.deallocate(large, EntryBlockPool::BLOCK_BYTES + 1);
    EXPECT_EQ(pool.keptCount(), before + 1);

    // A block given back comes out again once the thread's own are used.
    void* const block = pool.allocate(EntryBlockPool::BLOCK_BYTES);
    pool.deallocate(block, EntryBlockPool::BLOCK_BYTES);
    std::vector<void*> made;
    bool again = false;
    while (!again && made.size() <= EntryBlockPool::MAX_BLOCKS) {
        made.push_back(pool.allocate(EntryBlockPool::BLOCK_BYTES));
        again = made.back() == block;
    }
    EXPECT_TRUE(again);
    for (void* one : made)
        pool.deallocate(one, EntryBlockPool::BLOCK_BYTES);
}
