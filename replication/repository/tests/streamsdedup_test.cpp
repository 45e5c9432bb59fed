/*
 * Checks that streams of equal content end up sharing one block tree through a key of length,
 * digest kind and digest, and that the key goes with its last stream. The tests write streams, run
 * deduplication on them by id, and call settle() so that queued clean-up work is done before data
 * blocks are counted, relative to those in use at the start. A stream is sealed before its digest
 * is entered, and a sealed one changes only through a private copy. Where a test runs the checker,
 * it closes the store first.
 */
#include "streamstest.h"

#include "baselibrary/childmanager.h"

namespace {

class DedupTest : public StreamsTest {
protected:
    // Deduplicates one stream as the deduplication thread does.
    bool dedup(Streams& streams, std::uint64_t id, DedupStatisticsS& statistics)
    {
        // Fails once the store is shut down and succeeds for a stream already deleted; tests below
        // rely on both. Statistics add up over calls that pass the same object.
        Quarn::Buffer buffer(65536);
        return streams.dedupStream(moThread, id, statistics, buffer);
    }

    std::uint64_t streamWith(Streams& streams, QByteArray const& content)
    {
        // The new stream comes with one reference, so a single dropReference() is enough to delete
        // it.
        std::uint64_t const id = streams.newStream();
        auto handle = streams.handle(id, false);
        EXPECT_TRUE(writeAll(*handle, content));
        return id;
    }

    Quarn::ChildManager moThread;
};

// A and B hold the same MiB; C is a copy of A with ten bytes changed at
// offset 100000.
TEST_F(DedupTest, TwoEqualStreamsShareOneTreeAndACopyKeepsItsOwnChange)
{
    std::mt19937_64 random(48);
    QByteArray const content = randomBytes(random, 1 << 20);
    QByteArray changed = content;
    // Bytes 100000 to 100009 lie within block 24 (98304 to 102399), so the change costs one block
    // of 4096 bytes.
    changed.replace(100000, 10, "0123456789");
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::uint64_t base = 0;
    {
        Streams& streams = open();
        base = usedDataBlocks(streams);
        a = streamWith(streams, content);
        b = streamWith(streams, content);
        auto handleA = streams.handle(a, false);
        // makePrivate() is expected to hand out a copy here because the stream has a second user.
        ASSERT_TRUE(handleA->addReference());
        std::shared_ptr<StreamHandle> copy;
        handleA->makePrivate(copy);
        ASSERT_TRUE(copy);
        c = copy->id();
        ASSERT_TRUE(copy->write(100000, "0123456789", 10, false));
        // 1 MiB is 256 blocks: 256 for A, 256 for B and one for C, whose other 255 are A's.
        EXPECT_EQ(base + 256 + 256 + 1, usedDataBlocks(streams));
    }
    close();
    {
        // After a restart: deduplication, then the clean-up thread's work.
        Streams& streams = open();
        DedupStatisticsS statistics;
        for (std::uint64_t const id : {a, b, c})
            EXPECT_TRUE(dedup(streams, id, statistics));
        // A enters the content, B finds it, and C enters a second key. Unique data counts whole
        // stream lengths, so C adds a full MiB although it shares 255 of its 256 blocks with A.
        EXPECT_EQ(3u, statistics.mulIndexedStreams);
        EXPECT_EQ(2u, statistics.mulUniqueStreams);
        EXPECT_EQ(3ull << 20, statistics.mulIndexedData);
        EXPECT_EQ(2ull << 20, statistics.mulUniqueData);
        settle(streams);
        QByteArray const digest = sha1(content);
        EXPECT_TRUE(streams.dedupKeyExists(content.size(), StreamHandle::eRepDigestSha1,
                                           reinterpret_cast<unsigned char const*>(digest.constData())));
        // A's blocks (shared with C where C did not change them) and C's
        // one changed block; B's blocks went.
        EXPECT_EQ(base + 256 + 1, usedDataBlocks(streams));
        QByteArray const expected[] = {content, content, changed};
        std::uint64_t const ids[] = {a, b, c};
        for (unsigned i = 0; i < 3; ++i) {
            auto handle = streams.handle(ids[i], false);
            StreamHandle::AttributesS attributes;
            handle->attributes(attributes);
            EXPECT_TRUE(attributes.mbIndexed);
            EXPECT_EQ(sha1(expected[i]), QByteArray(reinterpret_cast<char const*>(attributes.macDigest), 20));
            EXPECT_EQ(sha1(expected[i]), sha1(readAll(*handle))) << i;
        }
    }
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
    EXPECT_EQ(2u, report.mulKeys);
    // One key is shared by two streams.
    Streams& streams = open();
    // The store has just been opened again, so these figures cannot come from the DedupStatisticsS
    // above; they have to follow from what the store kept on disk.
    Quarn::XmlList body;
    streams.statistics(body);
    Quarn::XmlList figures;
    body.get(figures, QStringLiteral("Streams"));
    unsigned long long indexed = 0;
    unsigned long long unique = 0;
    figures.get(indexed, QStringLiteral("StreamsIndexedStreams"));
    figures.get(unique, QStringLiteral("StreamsUniqueStreams"));
    EXPECT_EQ(3u, indexed);
    EXPECT_EQ(2u, unique);
}

TEST_F(DedupTest, DeletingSharingStreamsLowersTheKeyThenRemovesIt)
{
    Streams& streams = open();
    std::uint64_t const base = usedDataBlocks(streams);
    QByteArray const content(20000, 'd');
    std::uint64_t const first = streamWith(streams, content);
    std::uint64_t const second = streamWith(streams, content);
    DedupStatisticsS statistics;
    EXPECT_TRUE(dedup(streams, first, statistics));
    EXPECT_TRUE(dedup(streams, second, statistics));
    settle(streams);
    // 20000 bytes take five blocks, as four hold only 16384. The two streams had ten between them
    // until the clean-up freed five.
    EXPECT_EQ(base + 5, usedDataBlocks(streams));
    QByteArray const digest = sha1(content);
    auto const digestBytes = reinterpret_cast<unsigned char const*>(digest.constData());
    streams.handle(first, false)->dropReference();
    settle(streams);
    // One stream still uses the key, so neither the key nor the blocks may go yet.
    EXPECT_TRUE(streams.dedupKeyExists(content.size(), StreamHandle::eRepDigestSha1, digestBytes));
    EXPECT_EQ(base + 5, usedDataBlocks(streams));
    EXPECT_EQ(content, readAll(*streams.handle(second, false)));
    streams.handle(second, false)->dropReference();
    settle(streams);
    EXPECT_FALSE(streams.dedupKeyExists(content.size(), StreamHandle::eRepDigestSha1, digestBytes));
    EXPECT_EQ(base, usedDataBlocks(streams));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

TEST_F(DedupTest, ShortStreamsAreSealedButNeverEntered)
{
    Streams& streams = open();
    // 184 bytes is what a node's 200-byte record holds beside its 16-byte head, so there are no
    // blocks to share. The stream still gets a digest kind and refuses truncate(), which is how
    // the sealing shows.
    std::uint64_t const id = streamWith(streams, QByteArray(184, 's'));
    DedupStatisticsS statistics;
    EXPECT_TRUE(dedup(streams, id, statistics));
    EXPECT_EQ(0u, statistics.mulIndexedStreams);
    auto handle = streams.handle(id, false);
    StreamHandle::AttributesS attributes;
    handle->attributes(attributes);
    EXPECT_FALSE(attributes.mbIndexed);
    EXPECT_EQ(StreamHandle::eRepDigestSha1, attributes.muiDigestKind);
    EXPECT_FALSE(handle->truncate(10, 0));
}

TEST_F(DedupTest, CollidingKeyHashesAreTwoKeys)
{
    // Two digests whose folded hash is the same: 0x01 0x00 and 0x00 0x10.
    unsigned char one[32] = {0x01, 0x00};
    unsigned char two[32] = {0x00, 0x10};
    // Checks the premise of the test: should the hash function change, the digests must be picked
    // anew, or the keys would no longer collide and the rest would prove nothing about collisions.
    ASSERT_EQ(Streams::DedupKey::hashOf(8192, one), Streams::DedupKey::hashOf(8192, two));
    Streams& streams = open();
    std::uint64_t const first = streamWith(streams, QByteArray(8192, '1'));
    std::uint64_t const second = streamWith(streams, QByteArray(8192, '2'));
    DedupStatisticsS statistics;
    for (auto const& [id, digest] : {std::pair{first, one}, std::pair{second, two}}) {
        auto handle = streams.handle(id, false);
        // Calls the two steps directly to pass a made-up digest: dedup() seals the stream, and
        // setDigest() then enters its key. In the other order setDigest() would be ignored.
        EXPECT_TRUE(handle->dedup(statistics));
        handle->setDigest(StreamHandle::eRepDigestSha1, digest, statistics);
    }
    EXPECT_EQ(2u, statistics.mulUniqueStreams);
    settle(streams);
    // Had the hash alone decided, the second stream would now read like the first.
    EXPECT_EQ(QByteArray(8192, '1'), readAll(*streams.handle(first, false)));
    EXPECT_EQ(QByteArray(8192, '2'), readAll(*streams.handle(second, false)));
    EXPECT_TRUE(streams.dedupKeyExists(8192, StreamHandle::eRepDigestSha1, one));
    EXPECT_TRUE(streams.dedupKeyExists(8192, StreamHandle::eRepDigestSha1, two));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_EQ(2u, report.mulKeys);
}

TEST_F(DedupTest, ADeletedStreamIsNoWork)
{
    Streams& streams = open();
    std::uint64_t const id = streamWith(streams, QByteArray(10, 'g'));
    streams.handle(id, false)->dropReference();
    DedupStatisticsS statistics;
    // True with nothing counted: there is no work left, unlike the false that a store gives after
    // shutdown().
    EXPECT_TRUE(dedup(streams, id, statistics));
    EXPECT_EQ(0u, statistics.mulIndexedStreams);
}

TEST_F(DedupTest, ShutDownStopsDedupAndDeletionUntilTheRestart)
{
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        id = streamWith(streams, QByteArray(30000, 'h'));
        streams.handle(id, false)->dropReference();
        streams.flush();
        streams.shutdown();
        DedupStatisticsS statistics;
        // Creating and writing streams still works after shutdown(); deduplication, draining and
        // the release of stream data are what it refuses.
        std::uint64_t const other = streamWith(streams, QByteArray(30000, 'i'));
        EXPECT_FALSE(dedup(streams, other, statistics));
        EXPECT_EQ(0u, drain(streams));
        QByteArray const record = StreamInfo::streamDataRecord(QByteArray(200, '\0').constData(), 200);
        // Skips the 8 bytes of kind and reserved space in front of the 200-byte record.
        EXPECT_FALSE(streams.releaseStreamData(Quarn::Extent(record.constData() + 8, 200)));
    }
    close();
    Streams& streams = open();
    // Only the dropped stream was waiting; the other one still has its reference.
    EXPECT_EQ(1u, drain(streams));
    EXPECT_FALSE(streams.handle(id, true));
}

TEST_F(DedupTest, ReplaceByDedupSharesAnIndexedContentAndSealsTheStream)
{
    Streams& streams = open();
    std::uint64_t const base = usedDataBlocks(streams);
    QByteArray const content(40000, 'r');
    std::uint64_t const indexed = streamWith(streams, content);
    DedupStatisticsS statistics;
    EXPECT_TRUE(dedup(streams, indexed, statistics));
    std::uint64_t const other = streamWith(streams, QByteArray(5000, 'o'));
    auto handle = streams.handle(other, false);
    DigestInfoS information;
    information.muiKind = StreamHandle::eRepDigestSha1;
    QByteArray const digest = sha1(content);
    std::memcpy(information.macDigest, digest.constData(), 20);
    DigestInfoS unknown = information;
    // One flipped bit makes a digest that no key has. The refusals are tried first, since the
    // replacement that succeeds seals the stream.
    unknown.macDigest[0] ^= 1;
    EXPECT_FALSE(handle->replaceByDedup(content.size(), unknown));
    ASSERT_TRUE(handle->addReference());
    // Refused while the stream has a second user, for whom the content would change as well.
    EXPECT_FALSE(handle->replaceByDedup(content.size(), information));
    ASSERT_TRUE(handle->dropReference());
    EXPECT_TRUE(handle->replaceByDedup(content.size(), information));
    EXPECT_EQ(content, readAll(*handle));
    // Changing it now needs a private copy first.
    ASSERT_TRUE(handle->write(0, "x", 1, false));
    // write() returns true on the sealed stream and leaves its content alone; the copy made below
    // is what takes the change.
    EXPECT_EQ(content, readAll(*handle));
    std::shared_ptr<StreamHandle> copy;
    handle->makePrivate(copy);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->write(0, "x", 1, false));
    EXPECT_EQ(QByteArray("x") + content.mid(1), readAll(*copy));
    copy.reset();
    handle.reset();
    settle(streams);
    // The indexed content, the copy's changed block and the copy's shared
    // rest; the replaced stream's own block went.
    EXPECT_EQ(base + 10 + 1, usedDataBlocks(streams));
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

TEST_F(DedupTest, TheDigestFollowsTheContent)
{
    Streams& streams = open();
    std::uint64_t const id = streamWith(streams, QByteArray(1000, 'q'));
    auto handle = streams.handle(id, false);
    DigestInfoS information;
    information.muiKind = StreamHandle::eRepDigestSha1;
    information.macDigest[0] = 7;
    handle->setDigestInfo(information);
    StreamHandle::AttributesS attributes;
    handle->attributes(attributes);
    EXPECT_EQ(StreamHandle::eRepDigestSha1, attributes.muiDigestKind);
    EXPECT_EQ(7, attributes.macDigest[0]);
    // The same kind again changes nothing, whatever the bytes.
    information.macDigest[0] = 9;
    handle->setDigestInfo(information);
    handle->attributes(attributes);
    EXPECT_EQ(7, attributes.macDigest[0]);
    // A write clears the digest; an unsealed stream takes no new digest.
    ASSERT_TRUE(handle->write(0, "w", 1, false));
    handle->attributes(attributes);
    EXPECT_EQ(StreamHandle::eRepDigestInvalid, attributes.muiDigestKind);
    EXPECT_EQ(0, attributes.macDigest[0]);
    DedupStatisticsS statistics;
    // dedup() has not sealed the stream yet, so this call leaves the digest kind invalid.
    handle->setDigest(StreamHandle::eRepDigestSha1, information.macDigest, statistics);
    handle->attributes(attributes);
    EXPECT_EQ(StreamHandle::eRepDigestInvalid, attributes.muiDigestKind);
    // Deduplication seals once; asked again it has nothing to do.
    EXPECT_TRUE(handle->dedup(statistics));
    // Still true, for the stream is sealed but has no digest yet; setDigest() completes the work,
    // after which dedup() answers false.
    EXPECT_TRUE(handle->dedup(statistics));
    handle->setDigest(StreamHandle::eRepDigestSha1, information.macDigest, statistics);
    EXPECT_FALSE(handle->dedup(statistics));
}

} // namespace
