/*
 * Drives single stream handles through reads, writes, zeroing, truncation, sealing, private copies
 * and user counts. The stream helper makes and fills a stream, and the tests compare results and
 * the bytes read back. The tests about users then let the handle go, run the clean-up and ask the
 * store by id whether the stream is still there. Where the store is closed and opened again, the
 * handles live in an inner block so that none outlasts it.
 */
#include "streamstest.h"

namespace {

class StreamHandleTest : public StreamsTest {
protected:
    std::shared_ptr<StreamHandle> stream(Streams& streams, QByteArray const& content)
    {
        // A new stream starts with one user, so a single dropReference makes it idle.
        auto handle = streams.handle(streams.newStream(), false);
        EXPECT_TRUE(writeAll(*handle, content));
        return handle;
    }
};

TEST_F(StreamHandleTest, ReadsStopAtTheLengthAndLeaveTheRestOfTheBuffer)
{
    Streams& streams = open();
    auto handle = stream(streams, QByteArray(1000, 'r'));
    QByteArray buffer(100, 'b');
    // Only 1000 - 990 = 10 bytes are left to read, so 90 of the 100 buffer bytes must stay as they
    // were.
    EXPECT_EQ(10u, handle->read(990, buffer.data(), 100));
    EXPECT_EQ(QByteArray(10, 'r') + QByteArray(90, 'b'), buffer);
    QByteArray untouched(100, 'u');
    // Reading at the end, past it or for no bytes gives 0 and writes nothing to the buffer.
    EXPECT_EQ(0u, handle->read(1000, untouched.data(), 100));
    EXPECT_EQ(0u, handle->read(5000, untouched.data(), 100));
    EXPECT_EQ(0u, handle->read(0, untouched.data(), 0));
    EXPECT_EQ(QByteArray(100, 'u'), untouched);
}

TEST_F(StreamHandleTest, ZeroDataTakesAnEndNotALength)
{
    Streams& streams = open();
    QByteArray const content(10000, 'z');
    auto handle = stream(streams, content);
    // Taken as a length, 8192 would zero up to 12288 and make the stream grow past its 10000
    // bytes.
    ASSERT_TRUE(handle->zeroData(4096, 8192));
    QByteArray expected = content;
    expected.replace(4096, 4096, QByteArray(4096, '\0'));
    EXPECT_EQ(expected, readAll(*handle));
    EXPECT_EQ(10000u, handle->size());
    // A range that ends past the length extends the stream to that end.
    ASSERT_TRUE(handle->zeroData(9000, 12000));
    EXPECT_EQ(12000u, handle->size());
    expected = expected.left(9000) + QByteArray(3000, '\0');
    EXPECT_EQ(expected, readAll(*handle));
    EXPECT_TRUE(handle->zeroData(500, 500));
}

TEST_F(StreamHandleTest, TruncateCanBeToldOnlyToExtend)
{
    Streams& streams = open();
    auto handle = stream(streams, QByteArray(5000, 't'));
    // With the extend-only flag a shorter length succeeds and changes nothing.
    EXPECT_TRUE(handle->truncate(100, StreamHandle::TRUNCATE_EXTEND_ONLY));
    EXPECT_EQ(5000u, handle->size());
    EXPECT_TRUE(handle->truncate(6000, StreamHandle::TRUNCATE_EXTEND_ONLY));
    EXPECT_EQ(6000u, handle->size());
    EXPECT_EQ(QByteArray(5000, 't') + QByteArray(1000, '\0'), readAll(*handle));
    EXPECT_TRUE(handle->truncate(100, 0));
    EXPECT_EQ(QByteArray(100, 't'), readAll(*handle));
}

TEST_F(StreamHandleTest, ASealedStreamKeepsItsContent)
{
    Streams& streams = open();
    auto handle = stream(streams, QByteArray(3000, 's'));
    DedupStatisticsS statistics;
    EXPECT_TRUE(handle->dedup(statistics));
    // Once dedup has sealed the stream, write still returns true although the bytes stay, while
    // truncate and zeroData return false.
    EXPECT_TRUE(handle->write(0, "changed", 7, false));
    EXPECT_FALSE(handle->truncate(10, 0));
    EXPECT_FALSE(handle->zeroData(0, 10));
    EXPECT_EQ(QByteArray(3000, 's'), readAll(*handle));
}

TEST_F(StreamHandleTest, MakePrivateCopiesOnlyWhatOthersMayShare)
{
    Streams& streams = open();
    QByteArray const content(70000, 'p');
    auto handle = stream(streams, content);
    std::uint64_t const id = handle->id();
    std::shared_ptr<StreamHandle> copy;
    // With one user and no seal the stream is private already: the copy stays empty and the caller
    // keeps using this handle.
    handle->makePrivate(copy);
    EXPECT_FALSE(copy);

    // Two users: the copy has one and the stream keeps one.
    ASSERT_TRUE(handle->addReference());
    handle->makePrivate(copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(id, copy->id());
    EXPECT_EQ(content, readAll(*copy));
    ASSERT_TRUE(copy->write(0, "mine", 4, false));
    EXPECT_EQ(content, readAll(*handle));
    std::shared_ptr<StreamHandle> again;
    // The first copy took over one of the two users, so the stream has a single user again and
    // needs no copy.
    handle->makePrivate(again);
    EXPECT_FALSE(again);
    copy.reset();

    // Sealed with one user: the copy takes the user, the stream has none.
    DedupStatisticsS statistics;
    EXPECT_TRUE(handle->dedup(statistics));
    handle->makePrivate(copy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(content, readAll(*copy));
    std::uint64_t const copyId = copy->id();
    // Both handles must go before settling, because an open stream is not deleted.
    handle.reset();
    copy.reset();
    settle(streams);
    // The sealed stream had no user left and went; the copy stays.
    EXPECT_FALSE(streams.handle(id, true));
    EXPECT_TRUE(streams.handle(copyId, true));
}

TEST_F(StreamHandleTest, UsersCountHoldersAndNeverGoBelowZero)
{
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        auto handle = stream(streams, QByteArray(200, 'c'));
        id = handle->id();
        // The count runs 1, 0, 0, 1, 2, 1. If the second drop went to -1, the last one would end
        // at 0 and the stream would be lost.
        ASSERT_TRUE(handle->dropReference());
        ASSERT_TRUE(handle->dropReference());
        ASSERT_TRUE(handle->addReference());
        ASSERT_TRUE(handle->addReference());
        ASSERT_TRUE(handle->dropReference());
    }
    close();
    Streams& streams = open();
    // One user is left: the stream survives its handle's close and the
    // restart, and goes with its last user.
    auto handle = streams.handle(id, false);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->dropReference());
    handle.reset();
    settle(streams);
    EXPECT_FALSE(streams.handle(id, true));
}

TEST_F(StreamHandleTest, KeepIfIdleOnlyForStreamsWithoutUsers)
{
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;
    {
        Streams& streams = open();
        auto first = stream(streams, QByteArray(9000, '1'));
        auto second = stream(streams, QByteArray(9000, '2'));
        busy = first->id();
        idle = second->id();
        ASSERT_TRUE(second->dropReference());
        streams.shutdown();
        // The request counts only for a stream that has no user at this moment: second has none,
        // first still has one.
        first->keepIfIdle();
        second->keepIfIdle();
        ASSERT_TRUE(first->dropReference());
    }
    close();
    Streams& streams = open();
    // The busy stream lost its user after the keep was asked for: it goes.
    EXPECT_EQ(1u, drain(streams));
    EXPECT_FALSE(streams.handle(busy, true));
    EXPECT_TRUE(streams.handle(idle, true));
}

TEST_F(StreamHandleTest, AttributesAndTrace)
{
    Streams& streams = open();
    auto handle = stream(streams, QByteArray(4321, 'a'));
    StreamHandle::AttributesS attributes;
    handle->attributes(attributes);
    EXPECT_EQ(4321u, attributes.mulLength);
    EXPECT_FALSE(attributes.mbIndexed);
    EXPECT_EQ(StreamHandle::eRepDigestInvalid, attributes.muiDigestKind);
    handle->trace(TraceAlways);
}

TEST_F(StreamHandleTest, AFullDataFileMakesWritesFail)
{
    Streams& streams = open();
    auto handle = stream(streams, QByteArray(10, 'f'));
    // A write beyond the largest stream cannot be done.
    EXPECT_FALSE(handle->write(StreamInfo::BLOCK_SIZE * (1ull << 40), "x", 1, false));
    // A refused call must leave both the length and the bytes alone, which the read below
    // confirms.
    EXPECT_FALSE(handle->zeroData(0, ~std::uint64_t(0)));
    EXPECT_EQ(QByteArray(10, 'f'), readAll(*handle));
}

} // namespace
