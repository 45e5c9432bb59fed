// The Exchange sink against a real store, fed with generated records (no
// source of this suite writes them).

#include "repositorysinktest.h"

#include "replication/repository/repositoryexchange.h"

#include <gtest/gtest.h>

namespace {

using R = CaptureRecord;

class RepositoryExchangeTest : public RepositorySinkTest {
protected:
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        mpoExchangeStore = makeStore(false);
        ASSERT_TRUE(mpoExchangeStore);
        mpoSink = makeSink<RepositoryExchange>(mpoExchangeStore, QStringLiteral("/MBX"), false);
    }

    void TearDown() override
    {
        mpoSink.reset();
        mpoExchangeStore.reset();
        RepositorySinkTest::TearDown();
    }

    QByteArray stored(QString const& path, QString const& stream)
    {
        return contents(*mpoExchangeStore, path, stream);
    }

    Store::Pointer mpoExchangeStore;
    std::unique_ptr<SinkProbe<RepositoryExchange>> mpoSink;
};

TEST_F(RepositoryExchangeTest, ObjectsAndTheirStreamsGiveTheExpectedStore)
{
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCreateObjectExch, "seq-1", "/mbx/User/Inbox/msg1")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCreateStreamExch, "seq-1", "Body")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCreateStreamExch, "seq-1", "Header")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "seq-1", "Body", 0, "Dear ")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "seq-1", "Body", 5, "all")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "seq-1", "Header", 0, "From: x")));
    // Keys 1 and 2 hold the two streams until the close.
    EXPECT_EQ(mpoSink->kind(1), unsigned(SinkHandle::eActive));
    EXPECT_EQ(mpoSink->kind(2), unsigned(SinkHandle::eActive));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCloseObjectExch, "seq-1", QByteArray())));
    EXPECT_EQ(mpoSink->kind(1), 0u);
    EXPECT_EQ(mpoSink->kind(2), 0u);
    EXPECT_EQ(stored(QStringLiteral("user/inbox/MSG1"), QStringLiteral("Body")), QByteArray("Dear all"));
    EXPECT_EQ(stored(QStringLiteral("User/Inbox/msg1"), QStringLiteral("Header")), QByteArray("From: x"));

    // After the close the sequence is unknown: writes fail, closes pass.
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "seq-1", "Body", 0, "x")));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to write to stream")));
    EXPECT_TRUE(mpoSink->apply(R::exchange(ePacketCloseObjectExch, "seq-1", QByteArray())));
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketCreateStreamExch, "seq-9", "Body")));

    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketDeleteObjectExch, QByteArray(), "/MBX/user/inbox/msg1")));
    EXPECT_EQ(mpoExchangeStore->pathFileId(path(QStringLiteral("User/Inbox/msg1")), 0), 0u);
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketDeleteObjectExch, QByteArray(), "/MBX/user/inbox/msg1")));
}

TEST_F(RepositoryExchangeTest, PathsOutsideTheFolderOrWithDotNamesFail)
{
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketCreateObjectExch, "s", "/MBXOTHER/a")));
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketCreateObjectExch, "s", "/MBX/a/../b")));
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketCreateObjectExch, "s", "/MBX//b")));
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketDeleteObjectExch, QByteArray(), "/elsewhere/a")));
    // A write to a stream whose object was never created fails.
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "s", "Body", 0, "x")));
}

TEST_F(RepositoryExchangeTest, DispatchAndTheFiltersResyncRequest)
{
    struct {
        std::uint32_t type;
        bool result;
    } const cases[] = {{3, true},    {4, true},    {999, true},  {2, false},   {200, false},
                       {100, false}, {101, false}, {102, false}, {300, false}, {321, false}};
    for (auto const& test : cases) {
        CaptureRecord record(test.type);
        EXPECT_EQ(mpoSink->apply(record.entry()), test.result) << test.type;
    }
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketResyncReqdExch, "/MBX/a", QByteArray())));
    EXPECT_EQ(lastLog(),
              QStringLiteral("Exchange Filter on source node '%1m' has requested a resynchronization for file %2s"));
    EXPECT_TRUE(mpoSink->resyncPaths().isEmpty());
}

TEST_F(RepositoryExchangeTest, ClosingAllFilesForgetsTheOpenObjects)
{
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCreateObjectExch, "s", "/MBX/a")));
    ASSERT_TRUE(mpoSink->apply(R::exchange(ePacketCreateStreamExch, "s", "Body")));
    mpoSink->closeAllFiles();
    EXPECT_FALSE(mpoSink->apply(R::exchange(ePacketWriteStreamExch, "s", "Body", 0, "x")));
}

} // namespace

namespace {

class KeyProbe : public SinkProbe<RepositoryExchange> {
public:
    using SinkProbe<RepositoryExchange>::SinkProbe;
    void setKey(std::uint32_t key) { muiStreamKey = key; }
};

TEST_F(RepositoryExchangeTest, TheStreamKeyCounterNeverHandsOutZero)
{
    auto sink = makeProbe<KeyProbe>(mpoExchangeStore, QStringLiteral("/MBX"), false);
    sink->setKey(0xFFFFFFFFu);
    ASSERT_TRUE(sink->apply(R::exchange(ePacketCreateObjectExch, "s", "/MBX/a")));
    ASSERT_TRUE(sink->apply(R::exchange(ePacketCreateStreamExch, "s", "Body")));
    EXPECT_EQ(sink->kind(0), 0u);
    EXPECT_EQ(sink->kind(1), unsigned(SinkHandle::eActive));
    ASSERT_TRUE(sink->apply(R::exchange(ePacketWriteStreamExch, "s", "Body", 0, "x")));
    ASSERT_TRUE(sink->apply(R::exchange(ePacketCloseObjectExch, "s", QByteArray())));
    EXPECT_EQ(contents(*mpoExchangeStore, QStringLiteral("a"), QStringLiteral("Body")), QByteArray("x"));
}

} // namespace
