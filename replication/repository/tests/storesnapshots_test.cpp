// Snapshots of stores made through the registry: numbering, the snapshot
// list across a reopen, the two-step deletion and the freeing of what only a
// deleted snapshot kept.

#include "storefilestest.h"
#include "versionstest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dedup.h"
#include "replication/repository/dedupfile.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/storeaccess.h"
#include "replication/repository/streamscheck.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QtEndian>

namespace {

// Goes into the key and so into the directory entry when create() makes a file. Lookup keys are
// built with 0 in the same place.
constexpr std::uint32_t FILE_TYPE = 1;
// The time given to the stores and to each write. The first test reads it back as a snapshot's
// source time, so the two uses must stay the same value.
constexpr std::uint32_t T0 = 5000;
// Contents are sized in multiples of this so that the check's block counts can be worked out by
// hand: 3 * BLOCK bytes are counted as three data blocks.
constexpr unsigned BLOCK = 4096;

// Fixture that lets a test drive a store and then look at its effects from three sides: the events
// caught by the recording channel, the jobs waiting in the shared deduplication queue, and the
// snapshot files on disk. A typical test creates a store, writes through write() and erase(),
// takes snapshots, drains the queue with takeJobs() and lets check() count the blocks left. The
// channel and the queue outlive a single store pointer, so a test that counts from some point on
// must first clear mtRecords or call takeJobs().
class StoreSnapshots : public StoreFilesTest {
protected:
    void SetUp() override
    {
        // The base goes first because mpoShared, passed to the stores below, is not made in this
        // class.
        StoreFilesTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    }

    // Makes a file directly under the root directory. The key holds the name folded by the store's
    // own case rule, while the list passed beside it holds the name as written.
    static std::shared_ptr<ActiveHandle> create(Store& store, QString const& name)
    {
        DirKey key(store.rootId(), DirKey::fold(name, store.caseSensitive()), FILE_TYPE);
        NodeInfo const info(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
        return store.activeHandle(0, key, QStringList{name}, T0, info);
    }

    // Finds an existing entry of the root directory. Being a function with a result it can't use
    // ASSERT, so a missing name is recorded as a failure and the key is still returned. Some tests
    // call it just for that check and drop the result.
    static DirKey keyOf(Store& store, QString const& name)
    {
        DirKey key(store.rootId(), DirKey::fold(name, store.caseSensitive()), 0);
        EXPECT_TRUE(store.findKey(key)) << name.toStdString();
        return key;
    }

    // Writes the file's whole contents through an active handle that is
    // closed again at once.
    static void write(Store& store, QString const& name, QByteArray const& data, bool make,
                      Store::DedupE dedup = Store::DoNotDedup)
    {
        // With make set the file is created; otherwise it must be there already, since both
        // keyOf() and MustExist are used to reach it.
        std::shared_ptr<ActiveHandle> handle;
        if (make) {
            handle = create(store, name);
        } else {
            DirKey key = keyOf(store, name);
            handle = store.openActiveHandle(key, Store::MustExist);
        }
        // A failing ASSERT leaves only this helper and not the test that called it. That is why
        // callers follow their writes with ASSERT_FALSE(HasFailure()) before they build on the
        // contents.
        ASSERT_TRUE(handle) << name.toStdString();
        // Opening is tried before creating, so one path serves a new file without a data stream
        // and an old one whose stream is to be overwritten.
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, dedup, 1);
        if (!stream)
            stream = handle->createStream(NodeInfo::DATA, dedup, 1);
        ASSERT_TRUE(stream);
        // The write starts at offset 0 and covers data.size() bytes. A rewrite as long as the old
        // contents, such as 3 * BLOCK over 3 * BLOCK, therefore touches each of the old blocks,
        // which the block counts rely on.
        ASSERT_TRUE(
            handle->write(*stream, T0, 0, data.constData(), static_cast<unsigned>(data.size()), false, 1));
    }

    // Looks the entry up before removing it, so a wrong name shows as a failed lookup as well as a
    // failed removal.
    static void erase(Store& store, QString const& name)
    {
        DirKey key = keyOf(store, name);
        ASSERT_TRUE(store.removeEntry(key)) << name.toStdString();
    }

    // The event types sent so far, in order.
    QList<std::uint32_t> eventTypes() const
    {
        QList<std::uint32_t> types;
        // A record begins with its type as four little-endian bytes; the rest is ignored here.
        // Nothing is removed from the channel, so repeated calls return the earlier types again
        // until a test clears mtRecords.
        for (QByteArray const& record : mpoChannel->mtRecords)
            types.append(qFromLittleEndian<quint32>(record.constData()));
        return types;
    }

    // The deduplication thread's jobs queued so far, as (kind, instance).
    QList<QPair<std::uint32_t, std::uint32_t>> takeJobs(std::uint64_t storeId)
    {
        // Empties the whole shared queue, not just this store's part. Jobs of other stores and
        // those of kind eKindDedupVersion are taken out too and dropped, so a second call returns
        // only what was queued since the first.
        QList<QPair<std::uint32_t, std::uint32_t>> jobs;
        Quarn::PagedQueue queue = mpoShared->dedupQueue();
        std::uint64_t count = 0;
        while (queue.available(count) == Quarn::PagedQueue::eOk && count != 0) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                break;
            Dedup::DedupRecord request;
            // The record is decoded into a separate request before the filter looks at it. A
            // record that can't be decoded fails the test, but the loop goes on to drain the rest.
            EXPECT_TRUE(Dedup::read(record, request));
            if (request.muiStoreId == storeId && request.muiKind != Dedup::eKindDedupVersion)
                jobs.append({request.muiKind, request.muiInstance});
            // Done for each record received, also for those the filter left out, and only after
            // the fields needed have been copied into jobs.
            queue.release();
        }
        return jobs;
    }

    // Does the clean-up thread's work, closes every store and the stream
    // store, checks them and opens the stream store again.
    StreamsCheck::ReportS check(std::uint64_t storeId)
    {
        // The clean-up has to come before the closing, as it works on what the stores have left to
        // do. Callers let their store pointers go out of scope before they call check(), which is
        // why the tests wrap their stores in blocks.
        settle(*mpoShared);
        closeAll();
        StreamsCheck::ReportS report;
        // The result of run() and report.ok() are separate things: run() can succeed on a store
        // with problems, as the damaged stores further down show. Both are needed here, and leaks
        // are a third list of their own.
        EXPECT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(storeId)}).run(report));
        EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(report.mtLeaks.isEmpty()) << report.mtLeaks.join(QLatin1Char('\n')).toStdString();
        openStreams();
        // Repeats the set-up's call after the streams are open again, so that the test can go on
        // with Store::open().
        Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
        return report;
    }

    // Shared with the stores through Store::initialize(), so the tests can read what a store has
    // sent without asking the store.
    boost::shared_ptr<RecordingChannel> mpoChannel;
};

TEST_F(StoreSnapshots, SnapshotsAreNumberedListedAndAnnounced)
{
    {
        // The block drops this pointer before the stray file is made and the store opened again.
        Store::Pointer store = Store::create(0x51, stream(), true);
        ASSERT_TRUE(store);
        // A new store already has instance 1. A snapshot does not add a number for the past but
        // starts the next instance, so two snapshots lead from 1 to 3.
        EXPECT_EQ(store->snapshotInstances(), QList<std::uint32_t>{1});
        store->timeStamp(T0);
        ASSERT_TRUE(store->snapshot(1, true, 11, 12, 13, {21, 22}, QStringLiteral("Nightly")));
        ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("Mine")));
        EXPECT_EQ(store->currentInstance(), 3u);
        Store::ControlS const control = store->control();
        EXPECT_EQ(control.muiInstance, 3u);
        // Names the instance before the current one: with 3 current it is 2. The delete mark
        // beside it is 0 while no deletion waits for the next snapshot.
        EXPECT_EQ(control.muiLastInstance, 2u);
        EXPECT_EQ(control.muiDeleteLastInstance, 0u);
        EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 3}));
        EXPECT_EQ(eventTypes(), (QList<std::uint32_t>{Event::eSnapshot, Event::eSnapshotUser}));
        // With snapshot deduplication the current dedup file is sealed and
        // its job queued at each snapshot.
        EXPECT_EQ(takeJobs(0x51), (QList<QPair<std::uint32_t, std::uint32_t>>{{Dedup::eKindDedupSnapshot, 2},
                                                                              {Dedup::eKindDedupSnapshot, 3}}));
        // The sealed file carries the number of the snapshot just made, the same number the queued
        // job names: the first snapshot gives file 2 and job 2.
        EXPECT_TRUE(QFile::exists(QDir(store->snapshotDirectory()).filePath(DedupFile::fileName(2))));
    }
    // A stray file in the snapshot directory goes at the next open.
    QString const directory = QDir(Store::directory(0x51)).filePath(Store::SNAPSHOT);
    // No instance 12 was made in this store, so this name belongs to nothing the store knows.
    QFile stray(QDir(directory).filePath(QStringLiteral("snapshot12")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    Store::Pointer store = Store::open(0x51, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_FALSE(stray.exists());
    EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 3}));
    // The values given to snapshot() are now read back through the reopened store, which shows
    // that they were kept on disk: 11, 12 and 13 return as policy, operation id and rule set.
    std::shared_ptr<SnapshotFile> policy = store->snapshotFile(2);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->type(), SnapshotFile::ePolicy);
    EXPECT_EQ(policy->previousInstance(), 1u);
    EXPECT_EQ(policy->sourceTime(), T0);
    EXPECT_EQ(policy->policy(), 11u);
    EXPECT_EQ(policy->opId(), 12u);
    EXPECT_EQ(policy->ruleSet(), 13u);
    EXPECT_TRUE(policy->needResync());
    EXPECT_TRUE(policy->isIndexed());
    EXPECT_EQ(policy->label(), QStringLiteral("Nightly"));
    // Still pending although takeJobs() took the job out of the queue: the state belongs to the
    // snapshot file and changes when the work is done, not when the job is fetched.
    EXPECT_EQ(policy->dedupState(), SnapshotFile::eDedupPending);
    std::shared_ptr<SnapshotFile> user = store->snapshotFile(3);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->type(), SnapshotFile::eUser);
    EXPECT_FALSE(user->isIndexed());
    EXPECT_EQ(user->label(), QStringLiteral("Mine"));
    // The reopened store goes on numbering, appending to the current file.
    ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("Next")));
    EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(store->control().muiLastInstance, 3u);
}

// The counterpart of the sealing above: when the source has snapshot deduplication switched off, a
// snapshot queues no job, leaves no sealed file and marks itself eNoDedup.
TEST_F(StoreSnapshots, WithoutSnapshotDeduplicationTheDedupFileIsEmptied)
{
    Store::StreamS source = stream();
    source.mbDedupSnapshots = false;
    Store::Pointer store = Store::create(0x52, source, true);
    ASSERT_TRUE(store);
    // Puts an id into the current deduplication file first, so that the size of 0 found after the
    // snapshot shows that its contents were dropped.
    store->askDedupLater(0x1234);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    EXPECT_TRUE(takeJobs(0x52).isEmpty());
    QDir const directory(store->snapshotDirectory());
    EXPECT_FALSE(QFile::exists(directory.filePath(DedupFile::fileName(2))));
    EXPECT_EQ(QFileInfo(directory.filePath(QStringLiteral("dedup"))).size(), 0);
    EXPECT_EQ(store->snapshotFile(2)->dedupState(), SnapshotFile::eNoDedup);
}

// Id 0 is a special case in the whole snapshot interface. Taking a snapshot or requesting a
// deletion answers no, while deleting and freeing answer yes because there is nothing to do, and
// the instance stays at 1 with no directory and no event.
TEST_F(StoreSnapshots, AStoreOfIdZeroHasNoSnapshots)
{
    Store::Pointer store = Store::create(0, stream(), true);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    EXPECT_FALSE(store->userSnapshot(0, 1, QString()));
    // Returns the unchanged current instance here, where a store with snapshots would return the
    // number of a new one.
    EXPECT_EQ(store->validateSnapshot(), 1u);
    QString reason;
    EXPECT_FALSE(store->requestDeleteSnapshot(reason, 1));
    EXPECT_EQ(reason, QStringLiteral("Invalid Id"));
    EXPECT_TRUE(store->deleteSnapshot(1));
    EXPECT_TRUE(store->freeSnapshot(1));
    EXPECT_EQ(store->currentInstance(), 1u);
    EXPECT_TRUE(store->snapshotInstances().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(store->snapshotDirectory()));
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());
}

// The three refusals differ in cause but two share a text: 3 is the current snapshot, 9 does not
// exist, and 2 is the only indexed one. The case of 2 changes once a later indexed snapshot is
// there.
TEST_F(StoreSnapshots, UserDeletesAreRefusedWithTheirReasons)
{
    Store::Pointer store = Store::create(0x53, stream(), true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));    // 2, indexed
    ASSERT_TRUE(store->userSnapshot(0, 1, QString()));                // 3, not indexed
    // Drops the events of the two snapshots above, so the empty list after the loop speaks for the
    // refused requests alone.
    mpoChannel->mtRecords.clear();
    struct CaseS {
        std::uint32_t muiInstance;
        char const* mpcReason;
    } const cases[] = {
        {3, "The snapshot is in use.\n Note, it is not possible to delete the latest snapshot"},
        {9, "The snapshot is unavailable, it may have already been retied"},
        // The only indexed snapshot stays while no later one is indexed.
        {2, "The snapshot is in use.\n Note, it is not possible to delete the latest snapshot"},
    };
    for (CaseS const& entry : cases) {
        SCOPED_TRACE(entry.muiInstance);
        QString reason;
        EXPECT_FALSE(store->requestDeleteSnapshot(reason, entry.muiInstance));
        EXPECT_EQ(reason, QString::fromLatin1(entry.mpcReason));
    }
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());
    // A later indexed policy snapshot lets it go; a second request only
    // answers yes.
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    QString reason;
    // The first of the steps that remove a snapshot: the request only marks it and announces that.
    // deleteSnapshot() then retires it and queues a job, and freeSnapshot() gives back what it
    // kept.
    EXPECT_TRUE(store->requestDeleteSnapshot(reason, 2));
    EXPECT_TRUE(store->snapshotFile(2)->isMarkedForDeletion());
    EXPECT_TRUE(store->requestDeleteSnapshot(reason, 2));
    // Two requests were granted but one deletion event was sent, so the second request found the
    // mark and changed nothing.
    EXPECT_EQ(eventTypes(), (QList<std::uint32_t>{Event::eSnapshot, Event::eDeleteSnapshot}));
    // The mark alone does not count as retiring; that starts with deleteSnapshot().
    EXPECT_FALSE(store->isSnapshotRetiring(2));
}

TEST_F(StoreSnapshots, DeletingTheCurrentSnapshotWaitsForTheNextSnapshot)
{
    Store::Pointer store = Store::create(0x54, stream(), true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    // Takes away the deduplication job of snapshot 2, so the empty queue checked below shows that
    // the deletion queued nothing yet.
    takeJobs(0x54);
    // Snapshot 2 is current and still takes changes, so it can't be retired now. The call succeeds
    // all the same and leaves its wish in the control block, where muiDeleteLastInstance becomes
    // 1. An unknown number such as 77 also succeeds, as there is nothing to delete.
    EXPECT_TRUE(store->deleteSnapshot(2));
    EXPECT_TRUE(store->deleteSnapshot(77));
    // Retiring is true as soon as the deletion is waiting, while isRetired() on the file turns
    // true only when it has been carried out. Code that asks whether a snapshot is going away
    // needs the first of the two.
    EXPECT_TRUE(store->isSnapshotRetiring(2));
    EXPECT_FALSE(store->snapshotFile(2)->isRetired());
    EXPECT_EQ(store->control().muiDeleteLastInstance, 1u);
    EXPECT_TRUE(takeJobs(0x54).isEmpty());
    // Instance 3 begins, so 2 is no longer current and the waiting deletion is carried out: the
    // mark goes back to 0, and the queue gets the new snapshot's deduplication job before the
    // deletion job for 2.
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    EXPECT_EQ(store->control().muiDeleteLastInstance, 0u);
    EXPECT_TRUE(store->snapshotFile(2)->isRetired());
    EXPECT_EQ(takeJobs(0x54), (QList<QPair<std::uint32_t, std::uint32_t>>{{Dedup::eKindDedupSnapshot, 3},
                                                                          {Dedup::eKindDeleteSnapshot, 2}}));
    // An earlier snapshot is retired at once.
    EXPECT_TRUE(store->deleteSnapshot(1));
    EXPECT_TRUE(store->snapshotFile(1)->isRetired());
    EXPECT_EQ(takeJobs(0x54),
              (QList<QPair<std::uint32_t, std::uint32_t>>{{Dedup::eKindDeleteSnapshot, 1}}));
}

// Follows a deletion through to the blocks. The old contents are born in instance 1 and seen by
// snapshot 2; the changes made after it must leave them in place until 2 is freed, and freeing
// must leave alone what is still in use.
TEST_F(StoreSnapshots, DeletingASnapshotFreesExactlyWhatOnlyItKept)
{
    std::uint64_t const id = 0x55;
    std::uint64_t before = 0;
    {
        Store::Pointer store = Store::create(id, stream(), true);
        ASSERT_TRUE(store);
        write(*store, QStringLiteral("kept"), QByteArray(2 * BLOCK, 'k'), true);
        write(*store, QStringLiteral("changed"), QByteArray(3 * BLOCK, 'c'), true);
        write(*store, QStringLiteral("deleted"), QByteArray(2 * BLOCK, 'd'), true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("first")));
        // Writes new blocks beside the old ones, which snapshot 2 still sees. The files therefore
        // take 2 + 3 + 2 blocks before this line and 10 after it.
        write(*store, QStringLiteral("changed"), QByteArray(3 * BLOCK, 'C'), false);
        erase(*store, QStringLiteral("deleted"));
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("second")));
    }
    StreamsCheck::ReportS const taken = check(id);
    before = taken.mulDataBlocks;
    // Ten blocks of files and one for each of the root directory's two
    // versions (the erase made the second).
    EXPECT_EQ(before, 12u);
    {
        Store::Pointer store = Store::open(id, Store::NotForDeletion);
        ASSERT_TRUE(store);
        QString reason;
        ASSERT_TRUE(store->requestDeleteSnapshot(reason, 2)) << reason.toStdString();
        ASSERT_TRUE(store->deleteSnapshot(2));
        EXPECT_TRUE(store->isSnapshotRetiring(2));
        // Called directly in place of the queued job. It removes the snapshot's number from the
        // list and its file from the directory.
        ASSERT_TRUE(store->freeSnapshot(2));
        EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 3}));
        EXPECT_FALSE(QFile::exists(QDir(store->snapshotDirectory()).filePath(SnapshotFile::fileName(2))));
        // A job for a snapshot that is gone is dropped.
        EXPECT_TRUE(store->freeSnapshot(2));
    }
    StreamsCheck::ReportS const freed = check(id);
    // The old contents of the changed file, the deleted file and the root
    // directory as they were before the second snapshot.
    EXPECT_EQ(freed.mulDataBlocks, before - 3 - 2 - 1);
    Store::Pointer store = Store::open(id, Store::NotForDeletion);
    ASSERT_TRUE(store);
    DirKey gone(store->rootId(), QStringLiteral("deleted"), 0);
    EXPECT_FALSE(store->findKey(gone));
    keyOf(*store, QStringLiteral("changed"));
    keyOf(*store, QStringLiteral("kept"));
}

// An entry in a freed snapshot may describe something that an earlier snapshot also sees. Such
// entries are handed to that snapshot, and the blocks go only when it is freed in turn.
TEST_F(StoreSnapshots, FreeingMovesWhatAnEarlierSnapshotStillSees)
{
    std::uint64_t const id = 0x56;
    {
        Store::Pointer store = Store::create(id, stream(), true);
        ASSERT_TRUE(store);
        write(*store, QStringLiteral("old"), QByteArray(2 * BLOCK, 'o'), true);
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));   // 2 sees "old"
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));   // 3 sees "old"
        erase(*store, QStringLiteral("old"));
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));   // 4
        ASSERT_FALSE(HasFailure());
        // Snapshot 2 still sees the file and the root directory before the
        // erase: their entries move there.
        ASSERT_TRUE(store->deleteSnapshot(3));
        ASSERT_TRUE(store->freeSnapshot(3));
        EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 4}));
        // The entries lie from deleteOffset() to the end of the snapshot file, so the difference
        // divided by ENTRY_SIZE is their number. Two are due here, one for the file and one for
        // the old root directory.
        EXPECT_EQ(QFileInfo(store->snapshotFile(2)->path()).size() - qint64(store->snapshotFile(2)->deleteOffset()),
                  qint64(2 * SnapshotFile::ENTRY_SIZE));
    }
    // The file, and a block for each version of the root directory.
    EXPECT_EQ(check(id).mulDataBlocks, 2u + 2u);
    {
        Store::Pointer store = Store::open(id, Store::NotForDeletion);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->deleteSnapshot(2));
        ASSERT_TRUE(store->freeSnapshot(2));
        EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 4}));
    }
    // With snapshot 2 gone nothing sees the file or the old root directory any more, so 4 blocks
    // shrink to the one of the present, empty root directory.
    EXPECT_EQ(check(id).mulDataBlocks, 1u);
}

// Walks one sealed file from the snapshot to its removal, and shows that the job may come too
// early or twice without harm to the totals or the events.
TEST_F(StoreSnapshots, ASealedSnapshotIsDeduplicatedOnce)
{
    Store::Pointer store = Store::create(0x57, stream(), true);
    ASSERT_TRUE(store);
    QByteArray const same(2 * BLOCK, 's');
    write(*store, QStringLiteral("one"), same, true, Store::Dedup);
    write(*store, QStringLiteral("two"), same, true, Store::Dedup);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    QString const sealed = QDir(store->snapshotDirectory()).filePath(DedupFile::fileName(2));
    // The sealed file is a plain row of entries of equal size, so its length gives the number of
    // ids. There may be more than the two files, hence the lower bound.
    qint64 const ids = QFileInfo(sealed).size() / DedupFile::ENTRY_SIZE;
    ASSERT_GE(ids, 2);
    // Drops the snapshot's own event, so that the single record left at the end is the one sent by
    // the finished deduplication.
    mpoChannel->mtRecords.clear();
    Quarn::ChildManager thread;
    Quarn::Buffer buffer(65536);
    // Nothing to do for an instance still to come.
    EXPECT_TRUE(store->dedupSnapshot(thread, 9, buffer));
    EXPECT_TRUE(store->dedupSnapshot(thread, 2, buffer));
    std::shared_ptr<SnapshotFile> const file = store->snapshotFile(2);
    EXPECT_EQ(file->dedupState(), SnapshotFile::eDeduplicated);
    DedupStatisticsS const totals = file->dedupTotals();
    // Every id queued was handed on; the two copies of the contents are one
    // unique stream.
    EXPECT_EQ(totals.mulIndexedStreams, std::uint64_t(ids));
    EXPECT_EQ(totals.mulUniqueStreams, 1u);
    EXPECT_FALSE(QFile::exists(sealed));
    EXPECT_EQ(eventTypes(), QList<std::uint32_t>{Event::eSnapshotDeduped});
    // A job repeated after its file went does nothing.
    EXPECT_TRUE(store->dedupSnapshot(thread, 2, buffer));
    EXPECT_EQ(mpoChannel->mtRecords.size(), 1);
}

// Progress is kept in the snapshot file's header as a state and an offset into the sealed file.
// Opening compares that state with the files present and leaves a run that can still go on as it
// was.
TEST_F(StoreSnapshots, AnInterruptedDeduplicationResumesAfterAReopen)
{
    QString sealed;
    {
        Store::Pointer store = Store::create(0x5A, stream(), true);
        ASSERT_TRUE(store);
        write(*store, QStringLiteral("one"), QByteArray(BLOCK, '1'), true, Store::Dedup);
        write(*store, QStringLiteral("two"), QByteArray(BLOCK, '2'), true, Store::Dedup);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
        sealed = QDir(store->snapshotDirectory()).filePath(DedupFile::fileName(2));
        // Exactly two ids are needed: with the offset set to one ENTRY_SIZE below, one id is
        // behind it and one is left to do.
        ASSERT_EQ(QFileInfo(sealed).size(), qint64(2 * DedupFile::ENTRY_SIZE));
        // As a run stopped after the first id leaves it.
        std::shared_ptr<SnapshotFile> const file = store->snapshotFile(2);
        file->setDedupState(SnapshotFile::eDedupProcessing);
        file->setDedupOffset(DedupFile::ENTRY_SIZE);
        // Setting the state and offset changes only the object in memory; the header must be
        // written for the next opening to find them.
        ASSERT_TRUE(file->writeHeader());
        // A snapshot whose sealed file went, and one that never had any.
        QFile::remove(QDir(store->snapshotDirectory()).filePath(DedupFile::fileName(3)));
        // Instance 1 began with the store and no snapshot sealed a file for it, so a pending state
        // there has nothing to work on. Opening turns both this case and the removed file of
        // snapshot 3 into eNoDedup.
        store->snapshotFile(1)->setDedupState(SnapshotFile::eDedupPending);
        ASSERT_TRUE(store->snapshotFile(1)->writeHeader());
    }
    Store::Pointer store = Store::open(0x5A, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->snapshotFile(1)->dedupState(), SnapshotFile::eNoDedup);
    EXPECT_EQ(store->snapshotFile(2)->dedupState(), SnapshotFile::eDedupProcessing);
    EXPECT_EQ(store->snapshotFile(3)->dedupState(), SnapshotFile::eNoDedup);
    Quarn::ChildManager thread;
    Quarn::Buffer buffer(65536);
    EXPECT_TRUE(store->dedupSnapshot(thread, 2, buffer));
    // Only the id after the offset was handed on.
    EXPECT_EQ(store->snapshotFile(2)->dedupTotals().mulIndexedStreams, 1u);
    EXPECT_EQ(store->snapshotFile(2)->dedupState(), SnapshotFile::eDeduplicated);
    EXPECT_FALSE(QFile::exists(sealed));
}

// Shows the two ways a validation can end, with the snapshot still current or already followed by
// another, and that both clear the two validation fields of the control block at the end.
TEST_F(StoreSnapshots, AValidationSnapshotIsRetiredWhenTheValidationEnds)
{
    Store::Pointer store = Store::create(0x58, stream(), true);
    // validateSnapshot() returns the number of the snapshot it makes. Unlike the policy and user
    // kinds it sends no event.
    ASSERT_TRUE(store);
    // Ended while still current: retired by the next snapshot.
    EXPECT_EQ(store->validateSnapshot(), 2u);
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());
    EXPECT_EQ(store->snapshotFile(2)->type(), SnapshotFile::eValidate);
    EXPECT_EQ(store->snapshotFile(2)->label(), QStringLiteral("Validate"));
    EXPECT_EQ(store->control().muiValidateInstance, 2u);
    // Snapshot 2 is current, so only the mark muiDeleteValidateInstance is set. It works like the
    // waiting deletion of an ordinary current snapshot, but in a field of its own.
    store->deleteValidateSnapshot();
    EXPECT_EQ(store->control().muiDeleteValidateInstance, 1u);
    EXPECT_TRUE(store->isSnapshotRetiring(2));
    takeJobs(0x58);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    EXPECT_TRUE(store->snapshotFile(2)->isRetired());
    // Only membership is checked, because the snapshot just taken also queued its own
    // deduplication job.
    EXPECT_TRUE(takeJobs(0x58).contains(qMakePair(std::uint32_t(Dedup::eKindDeleteSnapshot), std::uint32_t(2))));
    // Ended after a later snapshot: retired at once.
    EXPECT_EQ(store->validateSnapshot(), 4u);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    takeJobs(0x58);
    // Here 5 is current and 4 lies behind it, so there is nothing to wait for: the file is retired
    // in this call and the deletion job is the only one queued.
    store->deleteValidateSnapshot();
    EXPECT_TRUE(store->snapshotFile(4)->isRetired());
    EXPECT_EQ(takeJobs(0x58),
              (QList<QPair<std::uint32_t, std::uint32_t>>{{Dedup::eKindDeleteSnapshot, 4}}));
    EXPECT_EQ(store->control().muiValidateInstance, 0u);
    EXPECT_EQ(store->control().muiDeleteValidateInstance, 0u);
}

// Saving and committing the state has the effect of deleteValidateSnapshot() on an open
// validation. Snapshot 2 is still current, so its number stays in the control block with the
// delete mark beside it until a later snapshot.
TEST_F(StoreSnapshots, SavingTheStateEndsAValidation)
{
    Store::Pointer store = Store::create(0x58, stream(), true);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->validateSnapshot(), 2u);
    std::shared_ptr<Quarn::PagedList> state = store->saveState();
    ASSERT_TRUE(state);
    ASSERT_TRUE(store->commitState(state));
    EXPECT_TRUE(store->isSnapshotRetiring(2));
    EXPECT_EQ(store->control().muiValidateInstance, 2u);
    EXPECT_EQ(store->control().muiDeleteValidateInstance, 1u);
}

TEST_F(StoreSnapshots, ResyncSnapshotsBecomePolicySnapshotsAndAnalysesAreKept)
{
    Store::Pointer store = Store::create(0x59, stream(), true);
    ASSERT_TRUE(store);
    store->resyncSnapshot(5, QStringLiteral("resync"));
    ASSERT_TRUE(store->userSnapshot(0, 5, QStringLiteral("user")));
    EXPECT_EQ(eventTypes(), (QList<std::uint32_t>{Event::eSnapshotResync, Event::eSnapshotUser}));
    EXPECT_EQ(store->snapshotFile(2)->type(), SnapshotFile::eSynchronization);
    EXPECT_TRUE(store->snapshotFile(2)->isIndexed());
    // Only the resync snapshot takes the new values. The call answers yes for the user snapshot as
    // well, which stays as it was, and for the unknown number 9, so the result does not tell
    // whether something changed.
    EXPECT_TRUE(store->updateSnapshot(2, 31, 32, 33, 1, QStringLiteral("policy")));
    EXPECT_TRUE(store->updateSnapshot(3, 31, 32, 33, 1, QStringLiteral("policy")));
    EXPECT_TRUE(store->updateSnapshot(9, 31, 32, 33, 1, QStringLiteral("policy")));
    EXPECT_EQ(store->snapshotFile(2)->type(), SnapshotFile::ePolicy);
    EXPECT_EQ(store->snapshotFile(2)->policy(), 31u);
    EXPECT_EQ(store->snapshotFile(2)->label(), QStringLiteral("policy"));
    EXPECT_EQ(store->snapshotFile(3)->type(), SnapshotFile::eUser);
    EXPECT_EQ(store->snapshotFile(3)->label(), QStringLiteral("user"));

    std::uint64_t size = 0;
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
    // Gives no figures until snapshotAnalyzed() has stored some. The figures travel in the order
    // size, directories, files in both calls, but the instance comes last here and first there.
    EXPECT_FALSE(store->isSnapshotAnalyzed(size, directories, files, 2));
    store->snapshotAnalyzed(2, 1000, 3, 4);
    // Figures for a snapshot that doesn't exist are dropped, which the query for 9 below confirms.
    store->snapshotAnalyzed(9, 1, 1, 1);
    ASSERT_TRUE(store->isSnapshotAnalyzed(size, directories, files, 2));
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(directories, 3u);
    EXPECT_EQ(files, 4u);
    EXPECT_FALSE(store->isSnapshotAnalyzed(size, directories, files, 9));
    // A number without a snapshot counts as retiring, so a caller asking whether to leave a
    // snapshot alone gets the same answer for one that is already gone.
    EXPECT_TRUE(store->isSnapshotRetiring(9));
}

// The housekeeping threads' access reaches the store itself when no hook
// answers in its place.
TEST_F(StoreSnapshots, HousekeepingReachesTheStoreThroughItsAccess)
{
    Store::Pointer store = Store::create(0x5B, stream(), true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->userSnapshot(0, 5, QStringLiteral("user")));
    // The store is still held under the same id, so what is changed through the access can be read
    // back from the store pointer.
    StoreAccess::Pointer const access = StoreAccess::open(0x5B, Store::NotForDeletion);
    ASSERT_TRUE(access);
    StoreAccess::SnapshotDetailsS details;
    details.muiPolicy = 41;
    details.muiRuleSet = 5;
    details.mbIndexed = true;
    details.msLabel = QStringLiteral("renamed");
    // Answers yes although the snapshot is a user's and keeps its label, just as the store's own
    // updateSnapshot() does.
    EXPECT_TRUE(access->updateSnapshot(2, details));
    EXPECT_EQ(store->snapshotFile(2)->label(), QStringLiteral("user"));  // a user snapshot keeps its label

    StoreAccess::FiguresS figures;
    EXPECT_FALSE(access->isSnapshotAnalyzed(2, figures));
    access->snapshotAnalyzed(2, StoreAccess::FiguresS{500, 2, 7});
    ASSERT_TRUE(access->isSnapshotAnalyzed(2, figures));
    EXPECT_EQ(figures.mulLogicalSize, 500u);
    EXPECT_EQ(figures.mulFileCount, 7u);
    // Tells whether work on a snapshot is pointless: false for 2, which is there, and true for 9,
    // which never was.
    EXPECT_FALSE(access->snapshotGone(2));
    EXPECT_TRUE(access->snapshotGone(9));

    Quarn::ChildManager thread;
    Quarn::Buffer work(65536);
    // The test wrote no file, yet the run still ends in eDeduplicated and does not stay pending.
    EXPECT_TRUE(access->dedupSnapshot(thread, 2, work));
    EXPECT_EQ(store->snapshotFile(2)->dedupState(), SnapshotFile::eDeduplicated);
    EXPECT_TRUE(access->freeSnapshot(9));
}

// A store with two snapshots that changed and deleted files: its snapshot
// entries, as the check program reads them.
class SnapshotEntryCheck : public StoreSnapshots {
protected:
    // The store's number, fixed here because snapshotPath(), runCheck() and checkStore() find the
    // store by its directory after the pointer is gone.
    static constexpr std::uint64_t ID = 0x58;

    // Leaves the store closed on disk with three entries at the end of snapshot file 2. The
    // pointer is released, then the clean-up is done, then all is closed, so the tests can read
    // and alter the files directly. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        StoreSnapshots::SetUp();
        Store::Pointer store = Store::create(ID, stream(), true);
        ASSERT_TRUE(store);
        write(*store, QStringLiteral("changed"), QByteArray(3 * BLOCK, 'c'), true);
        write(*store, QStringLiteral("deleted"), QByteArray(2 * BLOCK, 'd'), true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("first")));
        write(*store, QStringLiteral("changed"), QByteArray(3 * BLOCK, 'C'), false);
        erase(*store, QStringLiteral("deleted"));
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("second")));
        store.reset();
        settle(*mpoShared);
        closeAll();
    }

    static QString snapshotPath(std::uint32_t instance)
    {
        return QDir(Store::directory(ID)).filePath(Store::SNAPSHOT + QLatin1Char('/') + SnapshotFile::fileName(instance));
    }

    int runCheck(QString& output) const
    {
        QProcess program;
        // The program gets the directory that holds the store's own directory, not the store
        // itself, and finds the stores in it.
        program.start(QStringLiteral(QUARN_REPOSITORYCHECK),
                      {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData,
                       QStringLiteral("--stores"), QFileInfo(Store::directory(ID)).path()});
        // -1 stands for a program that didn't start, ran longer than two minutes or crashed, which
        // keeps these apart from its own exit codes: 0 for no problems and 1 when it found some.
        // Output is filled only when the program has finished.
        if (!program.waitForFinished(120000))
            return -1;
        output = QString::fromLocal8Bit(program.readAllStandardOutput());
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    // Unlike check(), it does not demand a report without problems and opens nothing again, so it
    // can be used on a store that a test has damaged.
    StreamsCheck::ReportS checkStore() const
    {
        StreamsCheck::ReportS report;
        EXPECT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(ID)}).run(report));
        return report;
    }
};

TEST_F(SnapshotEntryCheck, EveryEntryOfACleanStoreLeadsToALiveRecord)
{
    StreamsCheck::ReportS const report = checkStore();
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << report.mtLeaks.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.mulSnapshots, 3u);
    // The old contents of the changed file, the deleted file and the root
    // directory before its entry went.
    EXPECT_EQ(report.mulSnapshotEntries, 3u);
    QString output;
    EXPECT_EQ(runCheck(output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("1 stores, 3 snapshots, 3 snapshot entries,"))) << output.toStdString();
}

// Alters the entries in place and checks that one bad entry does not hide the next: the reader
// goes on to the torn end and still counts the three whole entries.
TEST_F(SnapshotEntryCheck, BadEntriesAreReportedOneByOne)
{
    QFile file(snapshotPath(2));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The entries are the last thing in the file, so the first of three starts three entry sizes
    // before its end.
    qint64 const first = file.size() - 3 * SnapshotFile::ENTRY_SIZE;
    ASSERT_TRUE(file.seek(first));
    QByteArray entries = file.read(3 * SnapshotFile::ENTRY_SIZE);
    ASSERT_EQ(entries.size(), 3 * qsizetype(SnapshotFile::ENTRY_SIZE));
    // The first names a file id with no node, the second an instance the
    // snapshot cannot list, the third stays; a torn fourth follows.
    qToLittleEndian<quint64>(0x100000000ull | (7 * NodePointer::ENTRIES_PER_BLOCK + 5), entries.data() + 8);
    // Snapshot 2 can list only what was born before it, so the range is 1 to 1 and an instance of
    // 2 falls just outside it.
    qToLittleEndian<quint32>(2, entries.data() + SnapshotFile::ENTRY_SIZE + 4);
    // Five bytes are less than an entry, so they are reported as torn and not counted.
    entries.append(QByteArray(5, '\0'));
    // The read moved the position to the end; without going back the altered entries would be
    // appended and the old ones left in place.
    ASSERT_TRUE(file.seek(first));
    ASSERT_EQ(file.write(entries), entries.size());
    file.close();

    StreamsCheck::ReportS const report = checkStore();
    EXPECT_EQ(report.mulSnapshotEntries, 3u);
    QStringList const expected{QStringLiteral("snapshot 2: entry at 0x%1 (instance 1, file id 0x100000385) leads to no node")
                                   .arg(first, 0, 16),
                               QStringLiteral("snapshot 2: entry at 0x%1 (instance 2, file id")
                                   .arg(first + SnapshotFile::ENTRY_SIZE, 0, 16),
                               QStringLiteral("names an instance outside 1 to 1"),
                               QStringLiteral("snapshot 2 ends in a torn entry at 0x%1")
                                   .arg(first + 3 * SnapshotFile::ENTRY_SIZE, 0, 16)};
    QString const problems = report.mtProblems.join(QLatin1Char('\n'));
    // Three problems for four expected texts, because the second and third texts are parts of the
    // same message. The second stops before the file id, whose value the test does not fix.
    EXPECT_EQ(report.mtProblems.size(), 3) << problems.toStdString();
    for (QString const& text : expected)
        EXPECT_TRUE(problems.contains(text)) << text.toStdString() << "\n" << problems.toStdString();
    QString output;
    EXPECT_EQ(runCheck(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("leads to no node"))) << output.toStdString();
}

// Damages the step after the one above: the entry's file id still leads to a pointer entry, but
// that names a node that isn't there. The test follows the chain itself to find which pointer
// entry to change.
TEST_F(SnapshotEntryCheck, AnEntryWhoseNodeIsGoneIsReported)
{
    // The pointer entry that the first snapshot entry leads to names a
    // record past every live one.
    QFile file(snapshotPath(2));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(file.size() - 3 * SnapshotFile::ENTRY_SIZE));
    QByteArray const entry = file.read(SnapshotFile::ENTRY_SIZE);
    file.close();
    std::uint64_t const id = qFromLittleEndian<quint64>(entry.constData() + 8);
    std::uint32_t const birth = qFromLittleEndian<quint32>(entry.constData() + 4);
    QFile pointers(QDir(Store::directory(ID)).filePath(QStringLiteral("files.ptrs.blocks")));
    ASSERT_TRUE(pointers.open(QIODevice::ReadWrite));
    // Walk the chain to the entry of that instance.
    std::uint64_t at = id;
    qint64 offset = -1;
    // Starts at the newest entry and goes back through mulPrevious, where 0 ends the chain. The
    // limit of eight steps keeps a looping chain from hanging the test; if no entry matches,
    // offset stays -1 and the assertion below fails.
    for (int step = 0; step < 8 && at != 0; ++step) {
        ASSERT_TRUE(pointers.seek(qint64(static_cast<std::uint32_t>(at)) * NodePointer::ENTRY_SIZE));
        QByteArray const bytes = pointers.read(NodePointer::ENTRY_SIZE);
        NodePointer::EntryS const decoded = NodePointer::decode(bytes.constData());
        if (decoded.muiInstance == birth) {
            offset = qint64(static_cast<std::uint32_t>(at)) * NodePointer::ENTRY_SIZE;
            break;
        }
        at = decoded.mulPrevious;
    }
    ASSERT_GE(offset, 0);
    QByteArray node(8, '\0');
    qToLittleEndian<quint64>(0x7F0, node.data());
    // The node number takes the eight bytes from byte 8 of the pointer entry. The rest of the
    // entry, with its instance and its link, stays as it was, so the check still reaches it.
    ASSERT_TRUE(pointers.seek(offset + 8));
    ASSERT_EQ(pointers.write(node), 8);
    pointers.close();
    StreamsCheck::ReportS const report = checkStore();
    QString const problems = report.mtProblems.join(QLatin1Char('\n'));
    EXPECT_TRUE(problems.contains(QStringLiteral("snapshot 2: entry at"))) << problems.toStdString();
    EXPECT_TRUE(problems.contains(QStringLiteral("leads to node 0x7f0, which is not a live record")))
        << problems.toStdString();
}

} // namespace

namespace {

// A snapshot that fails must not move the instance forward, or the control block would name a
// snapshot without a file. Both kinds of snapshot are tried, and the store must stay usable before
// and after a reopen.
TEST_F(StoreSnapshots, ARefusedSnapshotLeavesTheStoreAtItsInstance)
{
    Store::Pointer store = Store::create(0x52, stream(), true);
    ASSERT_TRUE(store);
    store->timeStamp(T0);
    ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("First")));
    ASSERT_EQ(store->currentInstance(), 2u);
    // The next snapshot file cannot be made (as on a full disk): something
    // else is in its place.
    QString const blocker = QDir(store->snapshotDirectory()).filePath(SnapshotFile::fileName(3));
    // A directory with the file's name blocks its creation on any system, without having to fill a
    // disk or change rights.
    ASSERT_TRUE(QDir().mkpath(blocker));
    EXPECT_FALSE(store->userSnapshot(0, 13, QStringLiteral("Refused")));
    EXPECT_FALSE(store->snapshot(0, true, 11, 12, 13, {21}, QStringLiteral("Refused too")));
    EXPECT_EQ(store->currentInstance(), 2u);
    EXPECT_EQ(store->control().muiInstance, 2u);
    EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2}));
    // Changes go on into the current snapshot, and the store opens again.
    write(*store, QStringLiteral("after"), "kept", true);
    // The pointer goes before closeAll(), then the streams and the registry are set up again in
    // the order check() uses.
    store.reset();
    closeAll();
    openStreams();
    Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    store = Store::open(0x52, Store::NotForDeletion);
    ASSERT_TRUE(store);
    // Opened with the obstacle still in place, so the store must not take the directory for
    // snapshot 3.
    EXPECT_EQ(store->currentInstance(), 2u);
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("Room again")));
    // The refused attempts used up no number: the first snapshot that succeeds is 3.
    EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 3}));
}

TEST_F(StoreSnapshots, AControlBlockAheadOfTheSnapshotFilesFallsBackToTheLastFile)
{
    {
        Store::Pointer store = Store::create(0x53, stream(), true);
        ASSERT_TRUE(store);
        store->timeStamp(T0);
        ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("First")));
        // Written into instance 2, the last one with a file, so the lookup after the opening can
        // show that falling back loses nothing of it.
        write(*store, QStringLiteral("file"), "contents", true);
    }
    closeAll();
    // As a store left by refused snapshots before they kept the control
    // block alone: it names instance 16, the last file is 2.
    QByteArray block = controlBytes(0x53);
    Store::ControlS control;
    // The block must decode as the current format before it is changed, since encode() writes all
    // of it back. Only the two instance fields differ afterwards.
    ASSERT_EQ(control.decode(block.constData()), Store::ControlS::eCurrent);
    control.muiInstance = 16;
    control.muiLastInstance = 15;
    control.encode(block.data());
    ASSERT_TRUE(writeControlBytes(0x53, block));
    {
        // What the check finds before the opening goes on from the last file.
        StreamsCheck::ReportS report;
        // The check runs while the streams are still closed. It succeeds as a run and puts the
        // mismatch into its list of problems.
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(0x53)}).run(report));
        QString const problems = report.mtProblems.join(QLatin1Char('\n'));
        EXPECT_TRUE(problems.contains(
            QStringLiteral("the control block names snapshot 16, but the last snapshot file is 2")))
            << problems.toStdString();
    }
    openStreams();
    Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    Store::Pointer store = Store::open(0x53, Store::NotForDeletion);
    ASSERT_TRUE(store) << "the store opens";
    // The opening trusts the snapshot files over the control block and corrects both fields: 16
    // and 15 become 2 and 1.
    EXPECT_EQ(store->currentInstance(), 2u);
    EXPECT_EQ(store->control().muiInstance, 2u);
    EXPECT_EQ(store->control().muiLastInstance, 1u);
    EXPECT_NE(store->pathFileId({QStringLiteral("file")}, 0), 0u);
    // Numbering goes on from the last file, so the next snapshot is 3 and not 17.
    ASSERT_TRUE(store->userSnapshot(0, 13, QStringLiteral("Next")));
    EXPECT_EQ(store->snapshotInstances(), (QList<std::uint32_t>{1, 2, 3}));
}

} // namespace
