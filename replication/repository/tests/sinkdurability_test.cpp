// The repository's sink acknowledges what its store has written out, and
// nothing else: an entry taken counts once the batch it came in has been
// written out; a store that cannot write (a full disk) fails the entry,
// acknowledges nothing more, logs, asks for a resynchronisation and stays
// marked as not stopped cleanly, so that its next open asks for one too.

#include "repositorysinktest.h"

#include "replication/repository/repositorywindows.h"

#include "replication/common/statefile.h"

#include "baselibrary/blocksjournal.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Probe = SinkProbe<RepositoryWindows>;
using R = CaptureRecord;

constexpr std::uint32_t CREATE = 2;
constexpr std::uint64_t STORE = 0x51;

// Every journal write fails while the disk is "full".
std::atomic<bool> gDiskFull{false};

unsigned fullDisk(Quarn::BlocksJournal::WriteE, unsigned bytes, bool) { return gDiskFull.load() ? 0 : bytes; }

class SinkDurabilityTest : public RepositorySinkTest {
protected:
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        mpoLinuxStore = makeStore(true, STORE);
        ASSERT_TRUE(mpoLinuxStore);
        mpoSink = makeSink<RepositoryWindows>(mpoLinuxStore, QStringLiteral("/data"), true,
                                              RepositoryWindows::eLinuxSource);
        Quarn::BlocksJournal::setWriteHook(fullDisk);
    }

    void TearDown() override
    {
        gDiskFull.store(false);
        Quarn::BlocksJournal::setWriteHook(nullptr);
        mpoSink.reset();
        mpoLinuxStore.reset();
        RepositorySinkTest::TearDown();
    }

    // A file's open, data and close, through the sink's handling; true when
    // each entry was taken.
    bool copy(QByteArray const& path, QByteArray const& data, std::uint32_t handle)
    {
        bool taken = mpoSink->take(mNumber(R::createWin(handle, path, false, CREATE)));
        taken = mpoSink->take(mNumber(R::write(handle, 0, data))) && taken;
        return mpoSink->take(mNumber(R::close(handle))) && taken;
    }

    std::uint32_t stateFlags() const { return mpoSink->stateFile().flags(); }

    NumberedRecords mNumber{0x10};
    Store::Pointer mpoLinuxStore;
    std::unique_ptr<Probe> mpoSink;
};

TEST_F(SinkDurabilityTest, EntriesAreAcknowledgedOnceTheirBatchIsWrittenOut)
{
    ASSERT_TRUE(copy("/data/one", "first file", 1));
    EXPECT_EQ(mpoSink->ackSequence(), 0u) << "nothing is acknowledged before it is written out";
    ASSERT_TRUE(mpoSink->settle());
    EXPECT_EQ(mpoSink->ackSequence(), mNumber.last());
    EXPECT_EQ(mpoSink->stateSequence(), mNumber.last());
    EXPECT_EQ(contents(*mpoLinuxStore, QStringLiteral("one")), QByteArray("first file"));
    EXPECT_FALSE(mpoLinuxStore->stoppedUncleanly());
}

TEST_F(SinkDurabilityTest, EntriesRightAfterADurablePointWaitForTheNextUnlessTheSenderWaitsForEach)
{
    ASSERT_TRUE(copy("/data/one", "first file", 1));
    mpoSink->endRun();
    std::uint64_t const durable = mNumber.last();
    ASSERT_EQ(mpoSink->ackSequence(), durable) << "the first run after a quiet spell is made durable at once";

    mpoSink->justMadeASlowDurablePoint();
    ASSERT_TRUE(copy("/data/two", "second file", 2));
    mpoSink->endRun();
    EXPECT_EQ(mpoSink->ackSequence(), durable) << "held for the next durable point";
    EXPECT_EQ(mpoSink->stateSequence(), durable);
    // The commit timer's message, or any other the sink handles.
    ASSERT_TRUE(mpoSink->settle());
    EXPECT_EQ(mpoSink->ackSequence(), mNumber.last());

    // A synchronous sender waits for each acknowledgement.
    mpoSink->setSource(QStringLiteral("/data"), QString(), eCommsSync);
    mpoSink->justMadeASlowDurablePoint();
    ASSERT_TRUE(copy("/data/three", "third file", 3));
    mpoSink->endRun();
    EXPECT_EQ(mpoSink->ackSequence(), mNumber.last());
    EXPECT_EQ(contents(*mpoLinuxStore, QStringLiteral("three")), QByteArray("third file"));
}

TEST_F(SinkDurabilityTest, AStoreThatCannotWriteAcknowledgesNothingMoreAndIsKeptUnclean)
{
    ASSERT_TRUE(copy("/data/one", "first file", 1));
    ASSERT_TRUE(mpoSink->settle());
    std::uint64_t const durable = mNumber.last();
    ASSERT_EQ(mpoSink->ackSequence(), durable);
    ASSERT_EQ(stateFlags() & StateFile::RESYNC_REQUIRED, 0u);

    gDiskFull.store(true);
    copy("/data/two", "second file", 2);
    mpoSink->settle();
    EXPECT_EQ(mpoSink->ackSequence(), durable);
    EXPECT_NE(stateFlags() & StateFile::RESYNC_REQUIRED, 0u);
    EXPECT_TRUE(mpoLinuxStore->stoppedUncleanly());
    EXPECT_TRUE(traceText().contains(QStringLiteral("could not write out its changes")));

    // Space comes back: still nothing is acknowledged in this run, as what
    // the store lost is not in it.
    gDiskFull.store(false);
    copy("/data/three", "third file", 3);
    mpoSink->settle();
    EXPECT_EQ(mpoSink->ackSequence(), durable);
    EXPECT_EQ(mpoSink->stateSequence(), durable);

    // The store reopens as one not stopped cleanly, with what was
    // acknowledged whole.
    mpoSink.reset();
    mpoLinuxStore.reset();
    closeAll();
    openStreams();
    Store::Pointer const again = Store::open(STORE, Store::NotForDeletion);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->stoppedUncleanly());
    EXPECT_EQ(contents(*again, QStringLiteral("one")), QByteArray("first file"));
}

// A resynchronisation's changes are not acknowledged one by one, so no
// durable acknowledgement writes out the records they left waiting for the
// stream store's next checkpoint: the end of the run does.
TEST_F(SinkDurabilityTest, TheEndOfAResynchronisationWritesTheRecordsItsChangesLeftWaiting)
{
    // No checkpoint but those asked for.
    mpoLinuxStore->streams()->freeze(true);
    mpoSink->startResync();
    ASSERT_TRUE(mpoSink->apply(mNumber(R::createWin(5, "/data/resynced", false, CREATE))));
    ASSERT_TRUE(mpoSink->apply(mNumber(R::write(5, 0, QByteArray(3 * 4096, 'r')))));
    ASSERT_TRUE(mpoSink->apply(mNumber(R::close(5))));
    EXPECT_GT(mpoLinuxStore->heldRecords(), 0u);
    mpoSink->endResync();
    EXPECT_EQ(mpoLinuxStore->heldRecords(), 0u);
    mpoLinuxStore->streams()->freeze(false);
}

} // namespace
