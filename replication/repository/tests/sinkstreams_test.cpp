/*
 * Checks how a store's sink handles read, replace, remove and rename the extra streams of a file.
 * Each test makes a fresh store, opens one file through a sink handle and changes it only through
 * store calls. It then compares the bytes read back and the names in the handle's live stream
 * list, so a stream left behind or made by accident shows up by name. Handles made directly in the
 * excluded or needs-resync state, and null, cover the calls that have no file behind them.
 */
#include "storepathstest.h"

#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

namespace {

class SinkStreams : public StorePathsTest {
protected:
    static QStringList streamNames(SinkHandle& sink)
    {
        QStringList names;
        for (NodeInfo::StreamListEntry const& entry : sink.activeHandle()->streamList())
            names.append(entry.msName);
        // Sorted so that comparisons don't depend on the order in which the node lists its
        // streams.
        names.sort();
        return names;
    }

    static QByteArray bytes(Quarn::Buffer const& buffer)
    {
        // The size is passed on because the buffer may hold zero bytes, at which a conversion from
        // a plain C string would stop.
        return QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
    }

    Store::SinkHandlePointer openFile(Store& store, QString const& name)
    {
        // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns
        // a value; callers assert the returned handle instead.
        EXPECT_TRUE(create(store, name));
        return store.openSinkHandle(0, path(name), NodeInfo::DATA, versioning(), Store::Dedup);
    }
};

TEST_F(SinkStreams, ReadEasGivesTheStreamAndMakesNoneWhereThereIsNone)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    Store::SinkHandlePointer sink = openFile(*store, QStringLiteral("f"));
    ASSERT_TRUE(sink);
    EXPECT_EQ(store->readEas(sink.get()).size(), 0u);
    EXPECT_EQ(streamNames(*sink), QStringList{QStringLiteral("Data")}) << "reading made no Ea stream";

    // The length is explicit because the chain starts with a zero byte: 14 written characters plus
    // the literal's terminating zero make 15.
    QByteArray const chain("\0\0\0\0\0\1\2\0ABC\0xy", 15);
    ASSERT_TRUE(store->setEa(sink.get(), chain.constData(), static_cast<unsigned>(chain.size())));
    EXPECT_EQ(bytes(store->readEas(sink.get())), chain);
    EXPECT_EQ(bytes(store->readEas(sink.get())), chain) << "a second read";

    SinkHandle excluded(SinkHandle::eExcluded);
    SinkHandle lost(SinkHandle::eNeedsResync);
    EXPECT_EQ(store->readEas(&excluded).size(), 0u);
    EXPECT_EQ(store->readEas(&lost).size(), 0u);
    EXPECT_EQ(store->readEas(nullptr).size(), 0u);
}

TEST_F(SinkStreams, AStreamReadThroughTheHandleCanStillBeRemoved)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    Store::SinkHandlePointer sink = openFile(*store, QStringLiteral("f"));
    ASSERT_TRUE(sink);
    ASSERT_TRUE(store->setEa(sink.get(), "abcd", 4));
    // Declared outside the block so that it outlives the opened stream, which is closed and
    // dropped at the closing brace.
    std::shared_ptr<StreamHandle> ea;
    {
        std::shared_ptr<ActiveStream> opened = sink->activeHandle()->openStream(QStringLiteral("Ea"),
                                                                                Store::DoNotDedup, sink->link());
        ASSERT_TRUE(opened);
        ea = opened->handle();
        sink->activeHandle()->closeStream(*opened);
    }
    std::uint64_t const eaId = ea->id();
    // A weak pointer doesn't keep the stream alive, so it expires only when the last shared owner
    // is gone. The test's own reference must go first, or the check after the read could not pass.
    std::weak_ptr<StreamHandle> watch = ea;
    ea.reset();
    EXPECT_EQ(bytes(store->readEas(sink.get())), QByteArray("abcd"));
    EXPECT_TRUE(watch.expired()) << "the read let go of the stream";

    // A null pointer with length 0 removes the stream rather than leaving an empty one.
    ASSERT_TRUE(store->setEa(sink.get(), nullptr, 0));
    EXPECT_EQ(streamNames(*sink), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(store->readEas(sink.get()).size(), 0u);
    EXPECT_FALSE(store->streams()->handle(eaId, false)) << "the stream lost its last user";
}

TEST_F(SinkStreams, AnEaStreamAnOlderSnapshotSharesIsReadAndRemovedFromTheLiveFileOnly)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    Store::SinkHandlePointer sink = openFile(*store, QStringLiteral("f"));
    ASSERT_TRUE(sink);
    ASSERT_TRUE(store->setEa(sink.get(), "abcd", 4));
    ASSERT_TRUE(store->userSnapshot(0, 1, QStringLiteral("before")));
    // Round 0 starts from the stream set before the snapshot, round 1 from the one set again at
    // the end of round 0. That last call also leaves a stream for the reopened handle to remove.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(bytes(store->readEas(sink.get())), QByteArray("abcd"));
        ASSERT_TRUE(store->setEa(sink.get(), "wxyz", 4));
        EXPECT_EQ(bytes(store->readEas(sink.get())), QByteArray("wxyz"));
        ASSERT_TRUE(store->setEa(sink.get(), nullptr, 0));
        EXPECT_EQ(streamNames(*sink), QStringList{QStringLiteral("Data")}) << round;
        EXPECT_EQ(store->readEas(sink.get()).size(), 0u);
        ASSERT_TRUE(store->setEa(sink.get(), "abcd", 4));
    }
    sink.reset();
    Store::SinkHandlePointer again = store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, versioning(),
                                                           Store::Dedup);
    ASSERT_TRUE(again);
    ASSERT_TRUE(store->setEa(again.get(), nullptr, 0));
    EXPECT_EQ(streamNames(*again), QStringList{QStringLiteral("Data")});
}

TEST_F(SinkStreams, RenameStreamGoesThroughOpenFilesOnly)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    Store::SinkHandlePointer named = store->createSinkStream(0, path(QStringLiteral("f")), QStringLiteral("old"),
                                                             versioning(), Store::Dedup);
    ASSERT_TRUE(named);
    ASSERT_TRUE(store->write(named.get(), 0, "named", 5, false));
    EXPECT_TRUE(store->renameStream(named.get(), QStringLiteral("new")));
    EXPECT_EQ(named->streamName(), QStringLiteral("new"));
    EXPECT_FALSE(named->isDataStream());
    EXPECT_EQ(streamNames(*named), (QStringList{QStringLiteral("Data"), QStringLiteral("new")}));
    EXPECT_EQ(contents(*store, QStringLiteral("f"), QStringLiteral("new")), QByteArray("named"));

    // An excluded handle reports success though nothing is renamed, while null reports failure.
    SinkHandle excluded(SinkHandle::eExcluded);
    EXPECT_TRUE(store->renameStream(&excluded, QStringLiteral("x")));
    EXPECT_FALSE(store->renameStream(nullptr, QStringLiteral("x")));
}

} // namespace
