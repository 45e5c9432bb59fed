// The Posix-form sink against a real case-sensitive store, fed with
// generated records (no source of this suite writes them).

#include "repositorysinktest.h"

#include "replication/repository/repositoryposix.h"

#include <gtest/gtest.h>

namespace {

using R = CaptureRecord;

class RepositoryPosixTest : public RepositorySinkTest {
protected:
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        mpoPosixStore = makeStore(true);
        ASSERT_TRUE(mpoPosixStore);
        mpoSink = makeSink<RepositoryPosix>(mpoPosixStore, QStringLiteral("/src"), true);
    }

    void TearDown() override
    {
        mpoSink.reset();
        mpoPosixStore.reset();
        RepositorySinkTest::TearDown();
    }

    QByteArray stored(QString const& path, QString const& stream = NodeInfo::DATA)
    {
        return contents(*mpoPosixStore, path, stream);
    }
    bool exists(QString const& path) { return mpoPosixStore->pathFileId(StorePathsTest::path(path), 0) != 0; }

    Store::Pointer mpoPosixStore;
    std::unique_ptr<SinkProbe<RepositoryPosix>> mpoSink;
};

TEST_F(RepositoryPosixTest, ASequenceOfRecordsGivesTheExpectedStore)
{
    ASSERT_TRUE(mpoSink->apply(R::mkdirPosix(ePacketMkdirPosix, "/src/dir", 040755, 1000)));
    ASSERT_TRUE(mpoSink->apply(R::createPosix(5, "/src/dir/a.txt", 0100644, 1000)));
    // The create does not open: a write needs a POSIX OPEN first.
    ASSERT_TRUE(mpoSink->apply(R::write(5, 0, "lost")));
    EXPECT_EQ(mpoSink->kind(5), unsigned(SinkHandle::eNeedsResync));
    EXPECT_EQ(stored(QStringLiteral("dir/a.txt")), QByteArray(""));
    ASSERT_TRUE(mpoSink->apply(R::close(5)));

    ASSERT_TRUE(mpoSink->apply(R::openPosix(6, "/src/dir/a.txt")));
    EXPECT_EQ(mpoSink->kind(6), unsigned(SinkHandle::eActive));
    ASSERT_TRUE(mpoSink->apply(R::write(6, 0, "hello")));
    ASSERT_TRUE(mpoSink->apply(R::close(6)));
    EXPECT_FALSE(mpoSink->apply(R::close(6)));
    EXPECT_EQ(stored(QStringLiteral("dir/a.txt")), QByteArray("hello"));

    ASSERT_TRUE(mpoSink->apply(R::writePathPosix("/src/dir/a.txt", 5, " world")));
    ASSERT_TRUE(mpoSink->apply(R::truncatePosix("/src/dir/a.txt", 8)));
    EXPECT_EQ(stored(QStringLiteral("dir/a.txt")), QByteArray("hello wo"));

    ASSERT_TRUE(mpoSink->apply(R::fromTo(ePacketLinkPosix, "/src/dir/a.txt", "/src/b.txt")));
    EXPECT_EQ(mpoPosixStore->pathFileId(path(QStringLiteral("b.txt")), 0),
              mpoPosixStore->pathFileId(path(QStringLiteral("dir/a.txt")), 0));
    ASSERT_TRUE(mpoSink->apply(R::fromTo(ePacketRenamePosix, "/src/dir/a.txt", "/src/dir/c.txt")));
    EXPECT_FALSE(exists(QStringLiteral("dir/a.txt")));
    EXPECT_EQ(stored(QStringLiteral("dir/c.txt")), QByteArray("hello wo"));
    ASSERT_TRUE(mpoSink->apply(R::posixFile(ePacketUnlinkPosix, "/src/b.txt")));
    EXPECT_FALSE(exists(QStringLiteral("b.txt")));

    // A symbolic link is an empty file; a device node a file too.
    ASSERT_TRUE(mpoSink->apply(R::symlinkPosix("/src/link", "dir/c.txt", 1001)));
    EXPECT_EQ(stored(QStringLiteral("link")), QByteArray(""));
    ASSERT_TRUE(mpoSink->apply(R::mkdirPosix(ePacketMknodPosix, "/src/node", 020644, 0)));
    EXPECT_EQ(mpoPosixStore->pathType(path(QStringLiteral("node")), 0), 1u);

    // Renames across the folder's edge.
    ASSERT_TRUE(mpoSink->apply(R::fromTo(ePacketRenamePosix, "/src/dir/c.txt", "/elsewhere/c.txt")));
    EXPECT_FALSE(exists(QStringLiteral("dir/c.txt")));
    EXPECT_TRUE(mpoSink->apply(R::fromTo(ePacketRenamePosix, "/elsewhere/d", "/src/d")));
    EXPECT_FALSE(exists(QStringLiteral("d")));
    EXPECT_FALSE(mpoSink->apply(R::fromTo(ePacketRenamePosix, "/elsewhere/d", "/elsewhere/e")));

    ASSERT_TRUE(mpoSink->apply(R::posixFile(ePacketRmdirPosix, "/src/dir")));
    EXPECT_FALSE(exists(QStringLiteral("dir")));
    EXPECT_TRUE(mpoSink->resyncPaths().isEmpty());
}

TEST_F(RepositoryPosixTest, ExtendedAttributesAreNamedStreams)
{
    ASSERT_TRUE(mpoSink->apply(R::createPosix(1, "/src/f", 0100600, 7)));
    ASSERT_TRUE(mpoSink->apply(R::setEaPosix("/src/f", "user.Tag", QByteArray("v\0w", 3), 3)));
    EXPECT_EQ(streamNames(*mpoPosixStore, QStringLiteral("f")),
              (QStringList{QStringLiteral("Data"), QStringLiteral("EA:user.Tag")}));
    QByteArray const stream = stored(QStringLiteral("f"), QStringLiteral("EA:user.Tag"));
    Quarn::XmlList content;
    ASSERT_TRUE(content.fromBinary(stream));
    QByteArray value;
    ASSERT_TRUE(content.get(value, QStringLiteral("Data")));
    EXPECT_EQ(value, QByteArray("v\0w", 3));
    unsigned flags = 0;
    ASSERT_TRUE(content.get(flags, QStringLiteral("Flags")));
    EXPECT_EQ(flags, 3u);
    ASSERT_TRUE(mpoSink->apply(R::removeEaPosix("/src/f", "user.Tag")));
    EXPECT_EQ(streamNames(*mpoPosixStore, QStringLiteral("f")), QStringList{QStringLiteral("Data")});
}

TEST_F(RepositoryPosixTest, WritesWhoseLengthsDisagreeAreRefusedAndLogged)
{
    ASSERT_TRUE(mpoSink->apply(R::createPosix(1, "/src/f", 0100600, 7)));
    ASSERT_TRUE(mpoSink->apply(R::openPosix(2, "/src/f")));
    EXPECT_FALSE(mpoSink->apply(R::write(2, 0, "abc", 100)));
    EXPECT_EQ(lastLog(), QStringLiteral("Filter on source node '%1m' logged an invalid write operation"));
    Quarn::Context::logging()->initialiseMessage(QStringLiteral("x"), eLogLevelNotice, {}) << "marker";
    EXPECT_FALSE(mpoSink->apply(R::writePathPosix("/src/f", 0, "abc", (std::uint64_t(1) << 32) | 3)));
    EXPECT_EQ(lastLog(), QStringLiteral("Filter on source node '%1m' logged an invalid write operation"));
    EXPECT_EQ(stored(QStringLiteral("f")), QByteArray(""));
    ASSERT_TRUE(mpoSink->apply(R::close(2)));
}

TEST_F(RepositoryPosixTest, SetAttrFailsUnlessItAsksForNothing)
{
    ASSERT_TRUE(mpoSink->apply(R::createPosix(1, "/src/f", 0100600, 7)));
    EXPECT_TRUE(mpoSink->apply(R::setAttrPosix("/src/f", 0100644, 8, 0x100)));
    EXPECT_FALSE(mpoSink->apply(R::setAttrPosix("/src/f", 0100644, 8, 0x1)));
    EXPECT_FALSE(mpoSink->apply(R::setAttrPosix("/src/f", 0100644, 8, 0x2)));
    EXPECT_FALSE(mpoSink->apply(R::setAttrPosix("/elsewhere/f", 0, 0, 0)));
}

TEST_F(RepositoryPosixTest, PathsMatchTheFolderByWholeNamesUnderTheTarget)
{
    EXPECT_FALSE(mpoSink->apply(R::createPosix(1, "/srcx/f", 0100600, 7)));
    EXPECT_FALSE(mpoSink->apply(R::createPosix(1, "/src//f", 0100600, 7)));
    EXPECT_FALSE(mpoSink->apply(R::createPosix(1, "/src/../f", 0100600, 7)));
    EXPECT_FALSE(mpoSink->apply(R::posixFile(ePacketUnlinkPosix, "/src/./f")));
    EXPECT_FALSE(mpoSink->apply(R::writePathPosix("/src/a//b", 0, "x")));
    EXPECT_TRUE(listDirectory(*mpoPosixStore, mpoPosixStore->pathFileId({}, 0)).isEmpty());

    // The stream's target is the store folder the source folder stands for.
    mpoSink->setSource(QStringLiteral("/src"), QStringLiteral("mirror/top"));
    ASSERT_TRUE(mpoSink->apply(R::createPosix(1, "/src/f", 0100600, 7)));
    EXPECT_TRUE(exists(QStringLiteral("mirror/top/f")));
}

TEST_F(RepositoryPosixTest, DispatchRefusesOtherKindsAndTheResyncRequest)
{
    struct {
        std::uint32_t type;
        bool result;
    } const cases[] = {{3, true},    {4, true},    {101, true},  {208, true},  {211, true},  {217, true},
                       {999, true},  {2, false},   {216, false}, {300, false}, {305, false}, {400, false}};
    for (auto const& test : cases) {
        CaptureRecord record(test.type);
        EXPECT_EQ(mpoSink->apply(record.entry()), test.result) << test.type;
    }
}

} // namespace
