/*
 * Follows the storage of a record buffer into the pool, out again and into an entry that receives
 * a record. The data pointer identifies the storage along the way. The pool is a single shared
 * instance that keeps buffers only while a taker is registered, so the cases that need it to keep
 * something use the fixture.
 */
#include "replication/distributor/recordbufferpool.h"

#include "replication/distributor/tests/testentries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Registers a taker for the test's length; the pool is empty after it.
struct RecordBufferPoolTest : ::testing::Test {
    RecordBufferPool& moPool = RecordBufferPool::instance();
    void SetUp() override { moPool.addTaker(); }
    void TearDown() override { moPool.removeTaker(); }
};

} // namespace

// Runs without the fixture on purpose, as that would register a taker.
TEST(RecordBufferPool, KeepsNothingWithoutATaker)
{
    Quarn::Buffer buffer(4096);
    RecordBufferPool::instance().give(buffer);
    EXPECT_EQ(buffer.reserved(), 4096u) << "left to the caller";
    EXPECT_EQ(RecordBufferPool::instance().keptCount(), 0u);
}

TEST_F(RecordBufferPoolTest, KeepsWhatFitsAndHandsItOutAgain)
{
    // The pool is shared, so counts are compared with what it held at the start.
    unsigned const before = moPool.keptCount();
    Quarn::Buffer kept(4096);
    char const* const storage = kept.data();
    moPool.give(kept);
    EXPECT_EQ(kept.reserved(), 0u) << "the pool took the storage";
    // One byte over the limit is refused, so of the two buffers given only the first raises the
    // count.
    Quarn::Buffer large(RecordBufferPool::MAX_BUFFER_BYTES + 1);
    moPool.give(large);
    EXPECT_EQ(large.reserved(), RecordBufferPool::MAX_BUFFER_BYTES + 1) << "too large to keep";
    EXPECT_EQ(moPool.keptCount(), before + 1);
    std::vector<Quarn::Buffer> taken;
    taken.reserve(before + 1);
    // Asking for all that is kept empties the pool and shows the order of handing out.
    moPool.take(taken, before + 1);
    ASSERT_EQ(taken.size(), before + 1u);
    EXPECT_EQ(taken.front().data(), storage) << "the newest first";
    EXPECT_EQ(moPool.keptCount(), 0u);
}

TEST_F(RecordBufferPoolTest, AGoneEntrysBufferIsReusedByARecordItHolds)
{
    // An entry that goes gives its record buffer back.
    DisLogEntryPtr gone = testEntry(1, QStringLiteral("node1@m1"), 4096);
    ASSERT_TRUE(gone);
    // Read while the entry still exists; later the pointer is only compared, not followed.
    char const* const storage = reinterpret_cast<char const*>(gone->logEntry().record());
    ASSERT_NE(storage, nullptr);
    unsigned const before = moPool.keptCount();
    gone.reset();
    ASSERT_EQ(moPool.keptCount(), before + 1);
    std::vector<Quarn::Buffer> taken;
    taken.reserve(1);
    moPool.take(taken, 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().data(), storage);

    // Lent to a new entry, it holds a record of the same size in place; a
    // larger record gets a buffer of its own.
    struct Case {
        char const* name;
        unsigned dataLength;
        bool inPlace;
    } const cases[] = {{"the same size", 4096, true}, {"larger", 8192, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        DisLogEntryPtr const model = testEntry(2, QStringLiteral("node1@m1"), c.dataLength);
        ASSERT_TRUE(model);
        Quarn::Extent const body = model->logEntry().body();
        Quarn::Buffer lent(taken.front());
        // Noted before the swap, after which the storage belongs to the entry.
        char const* const lentStorage = lent.data();
        LogEntry entry;
        entry.swapStorage(lent);
        // receive() gets a cursor of its own, so `body` still spans the whole record for the
        // comparisons below.
        Quarn::Extent cursor(body.data(), body.size());
        ASSERT_TRUE(entry.receive(cursor));
        EXPECT_EQ(entry.sequence(), 2u);
        ASSERT_EQ(entry.bodySize(), body.size());
        EXPECT_EQ(0, std::memcmp(entry.body().data(), body.data(), body.size()));
        // The content must be right in both cases; only the 4096 byte record may sit at the lent
        // address.
        EXPECT_EQ(reinterpret_cast<char const*>(entry.record()) == lentStorage, c.inPlace);
    }
}
