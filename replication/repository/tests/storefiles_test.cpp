/*
 * Tests the life of a store on disk: creating, closing, reopening and erasing it, its control
 * block, and the state file that carries its clock over a clean stop. Most tests create a store in
 * an inner scope, let the last reference go so that the store closes, and then read the bytes on
 * disk or open it again. A state file is saved, extended by the caller and committed, and later
 * loaded, read on and released. The stores work on the fixture's shared streams, which have to be
 * closed before another configuration or another process uses them. The last test starts this same
 * program as a child and kills it while it saves.
 */
#include "storefilestest.h"

#include "replication/repository/storestate.h"

#include "baselibrary/pagedlist.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtEndian>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Reads a little-endian number at a byte offset, which need not be aligned. The offsets used by
// the tests are those laid out in ControlBlockGoldenBytes.
std::uint32_t word32(QByteArray const& bytes, int offset)
{
    return qFromLittleEndian<std::uint32_t>(bytes.constData() + offset);
}

std::uint64_t word64(QByteArray const& bytes, int offset)
{
    return qFromLittleEndian<std::uint64_t>(bytes.constData() + offset);
}

using StoreFiles = StoreFilesTest;

TEST_F(StoreFiles, ANewStoreHasItsFilesAndReopensWithItsRoot)
{
    QString const directory = Store::directory(0x1234);
    // The folder is named by the id as 16 hexadecimal digits.
    EXPECT_TRUE(directory.endsWith(QStringLiteral("/stores/0000000000001234")));
    {
        Store::Pointer store = Store::create(0x1234, stream(), false);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->isOpen());
        EXPECT_TRUE(store->isActive());
        EXPECT_EQ(store->replayId(), 7u);
        EXPECT_EQ(store->filterName(), QStringLiteral("Filesystem"));
        EXPECT_EQ(store->currentInstance(), 1u);
        EXPECT_FALSE(store->caseSensitive());
        // Names in a store that ignores case are folded to lower case, and not only in ASCII.
        EXPECT_EQ(store->caseName(QStringLiteral("ÄbC")), QStringLiteral("äbc"));
        EXPECT_EQ(store->rootHandle().ulId, store->rootId());
        EXPECT_EQ(store->rootHandle().ulStore, 0x1234u);
        EXPECT_EQ(store->rootHandle().uiType, 4u);
        Store::ControlS const control = store->control();
        // A new store with an id starts at sequence 2, and the open further down raises it to 3.
        EXPECT_EQ(control.muiSequence, 2u);
        EXPECT_TRUE(control.mbInUse);
        EXPECT_TRUE(store->indexSnapshots());
        // On disk while open: in use.
        EXPECT_EQ(controlBytes(0x1234).at(167), 1);
        EXPECT_FALSE(Store::create(0x1234, stream(), false)) << "an id in the registry is not made twice";
    }
    for (QString const& name : {QStringLiteral("files"), QStringLiteral("files.tree"), QStringLiteral("snapshot"),
                               QStringLiteral("snapshot/snapshot0000000001"), QStringLiteral("snapshot/dedup")})
        EXPECT_TRUE(QFileInfo::exists(QDir(directory).filePath(name))) << qPrintable(name);
    EXPECT_TRUE(Store::storeList().isEmpty()) << "the registry's reference keeps no store";
    QByteArray const closed = controlBytes(0x1234);
    EXPECT_EQ(closed.at(167), 0);
    // Closing wrote the sequence in use, 2, as the last one; the flag at 167 went back to 0 with
    // it.
    EXPECT_EQ(word32(closed, 120), 2u) << "LastSequence";

    Store::Pointer store = Store::open(0x1234, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isOpen());
    EXPECT_FALSE(store->stoppedUncleanly());
    EXPECT_EQ(store->sourceMachine().fullName(), QStringLiteral("source@1"));
    EXPECT_EQ(store->name(), QStringLiteral("Source files"));
    EXPECT_EQ(store->control().muiSequence, 3u);
    // A second open gives the same object and no second copy, so the list still counts one store.
    Store::Pointer again = Store::open(0x1234, Store::NotForDeletion);
    EXPECT_EQ(again.get(), store.get());
    EXPECT_EQ(Store::storeList().size(), 1);
    EXPECT_FALSE(Store::open(0x9999, Store::NotForDeletion));
}

TEST_F(StoreFiles, TheStoreWithoutAnIdHasNoSnapshotsAndKeepsItsSequence)
{
    {
        Store::Pointer store = Store::create(0, stream(), true);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->caseSensitive());
        EXPECT_FALSE(store->indexSnapshots());
        EXPECT_FALSE(store->dedupSnapshots());
        EXPECT_FALSE(store->dedupVersions());
        // The options of stream() do not turn snapshots on for this store, neither at creation nor
        // when they are set again.
        store->setOptions(stream());
        EXPECT_FALSE(store->indexSnapshots());
        EXPECT_EQ(store->control().muiSequence, 1u);
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(Store::directory(0)).filePath(Store::SNAPSHOT)));
    Store::Pointer store = Store::open(0, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isOpen());
    // A store with an id would have gone up by one with this open.
    EXPECT_EQ(store->control().muiSequence, 1u);
    EXPECT_FALSE(store->dedupVersions());
}

TEST_F(StoreFiles, ObjectCountsAreKeptOnlyForCountedObjectsOfStoresWithAnId)
{
    Store::Pointer store = Store::create(0x55, stream(), false);
    ASSERT_TRUE(store);
    // The second argument picks the counter: 2 for the one at offset 48, 1 for the one at 56. An
    // object passed with true is not counted.
    store->addObjectCount(false, 2);
    store->addObjectCount(false, 1);
    store->addObjectCount(false, 1);
    store->addObjectCount(true, 1);
    // One was added with 2 and two are taken away, yet the counter must end at 0 and not wrap
    // round to a huge unsigned value.
    store->removeObjectCount(false, 2);
    store->removeObjectCount(false, 2);
    // The counts reach the control block with the next durable point.
    ASSERT_TRUE(store->flush());
    QByteArray const bytes = controlBytes(0x55);
    EXPECT_EQ(word64(bytes, 48), 0u) << "DirectoryCount never goes below 0";
    EXPECT_EQ(word64(bytes, 56), 2u) << "FileCount";
}

TEST_F(StoreFiles, ControlBlockGoldenBytes)
{
    Store::ControlS control;
    control.muiInstance = 5;
    control.muiValidateInstance = 4;
    control.muiDeleteValidateInstance = 1;
    control.muiLastInstance = 3;
    control.muiDeleteLastInstance = 1;
    control.mulStoreId = 0x0102030405060708ull;
    control.muiReplayId = 0x11;
    control.muiSequence = 9;
    control.mbCaseSensitive = true;
    control.matStatistics[0] = 2;
    control.matStatistics[1] = 3;
    control.matStatistics[2] = 1;
    control.muiFilterType = 2;
    control.muiLastSequence = 8;
    control.mbActive = true;
    control.mbMarkedForDeletion = false;
    control.mbDeletionSent = true;
    control.mbInUse = true;
    control.mbBatch = true;
    // Filled with 0x55 so that a gap encode() left alone would show. The zeros expected between
    // the fields must have been written.
    QByteArray bytes(Store::ControlS::SIZE, '\x55');
    control.encode(bytes.data());
    // Offsets that other tests use follow from this layout: sequence at 36, case flag at 40,
    // counters from 48, filter type at 112, last sequence at 120. From 164 on come the flags for
    // active, marked, deletion sent, in use (167) and batch (168). 169 bytes and 95 zeros make the
    // 264.
    QByteArray const expected = QByteArray::fromHex(
        "03000000" "05000000" "04000000" "01000000" "03000000" "01000000" "0807060504030201"
        "11000000" "09000000" "01" "00000000000000"
        "0200000000000000" "0300000000000000" "0100000000000000") +
        QByteArray(40, '\0') + QByteArray::fromHex("02000000" "00000000" "08000000") + QByteArray(40, '\0') +
        QByteArray::fromHex("0100010101") + QByteArray(95, '\0');
    ASSERT_EQ(expected.size(), 264);
    EXPECT_EQ(bytes.toHex(), expected.toHex());

    QByteArray block(Store::FILES_BLOCK_SIZE, '\0');
    block.replace(0, expected.size(), expected);
    Store::ControlS read;
    EXPECT_EQ(read.decode(block.constData()), Store::ControlS::eCurrent);
    QByteArray again(Store::ControlS::SIZE, '\0');
    // Encoding what was decoded compares every field at once: one that decode() skipped or read
    // from the wrong place would change the bytes.
    read.encode(again.data());
    EXPECT_EQ(again, expected);
}

TEST_F(StoreFiles, AnOldControlBlockIsUpgradedWhenOpened)
{
    {
        Store::Pointer store = Store::create(0x66, stream(), true);
        ASSERT_TRUE(store);
    }
    QByteArray const current = controlBytes(0x66);
    struct CaseS {
        std::uint32_t muiVersion;
        char mcCaseByte;
        std::uint32_t muiFilterType;
    };
    for (CaseS const& test : {CaseS{2, 1, 2}, CaseS{0, 0, 1}, CaseS{1, 1, 1}}) {
        // The old form: the first 112 bytes, the words after them as an old
        // store had them.
        QByteArray old = current;
        qToLittleEndian<std::uint32_t>(test.muiVersion, old.data());
        old[40] = test.mcCaseByte;
        // Filling everything after 112 with a value that means nothing shows that the upgrade does
        // not read it: none of it may be left in the result.
        for (int i = 112; i < old.size(); ++i)
            old[i] = '\x77';
        ASSERT_TRUE(writeControlBytes(0x66, old));
        {
            Store::Pointer store = Store::open(0x66, Store::NotForDeletion);
            ASSERT_TRUE(store);
            EXPECT_TRUE(store->upgraded());
            EXPECT_FALSE(store->isActive()) << "an upgraded store starts inactive";
        }
        EXPECT_TRUE(traceText().contains(QStringLiteral("Upgrade Control Block")));
        QByteArray const upgraded = controlBytes(0x66);
        QByteArray expected = old.left(112);
        qToLittleEndian<std::uint32_t>(3, expected.data());
        // Sequence raised by the open.
        qToLittleEndian<std::uint32_t>(word32(old, 36) + 1, expected.data() + 36);
        QByteArray tail(Store::FILES_BLOCK_SIZE - 112, '\0');
        qToLittleEndian<std::uint32_t>(test.muiFilterType, tail.data());
        qToLittleEndian<std::uint32_t>(word32(old, 36) + 1, tail.data() + 120 - 112) /* LastSequence at close */;
        // Byte 168 is expected to come out as the byte at 40 was. Every other byte of the tail is
        // 0, among them the active flag at 164 and, after the close, the flag at 167.
        tail[168 - 112] = test.mcCaseByte;
        expected += tail;
        EXPECT_EQ(upgraded.toHex(), expected.toHex()) << test.muiVersion;
        // Each case starts from the same block, so the sequence does not climb from one case to
        // the next.
        ASSERT_TRUE(writeControlBytes(0x66, current));
    }
}

TEST_F(StoreFiles, AControlBlockOfALaterVersionIsRefusedAndLeftAlone)
{
    {
        Store::Pointer store = Store::create(0x67, stream(), true);
        ASSERT_TRUE(store);
    }
    QByteArray block = controlBytes(0x67);
    // Version 3 is the current one, so 4 is the first that has to be turned down.
    qToLittleEndian<std::uint32_t>(4, block.data());
    ASSERT_TRUE(writeControlBytes(0x67, block));
    EXPECT_FALSE(Store::open(0x67, Store::NotForDeletion));
    EXPECT_FALSE(Store::open(0x67, Store::ForDeletion));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Invalid version 4")));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Invalid control block")));
    // Neither way of opening may write to a block it does not understand, not even the sequence or
    // the flag for in use.
    EXPECT_EQ(controlBytes(0x67), block);
}

TEST_F(StoreFiles, ConfigurationSizesAreRead)
{
    Store::ConfigurationS const defaults = Store::configuration();
    EXPECT_EQ(defaults.muiDirectoryCacheSize, 1024u);
    EXPECT_EQ(defaults.muiFileNodeCacheSize, 1024u);
    EXPECT_EQ(defaults.mulFileNodeGrowSize, 0u);
    EXPECT_FALSE(defaults.mbFileNodeRandomAccess);
    EXPECT_EQ(defaults.muiFilePointerCacheSize, 131072u);
    // The sizes are handed over when the streams are opened, so they must be closed and opened
    // again for new values to count.
    closeAll();
    Quarn::XmlList group;
    // None of the five values equals its default, so a setting that was not read would show.
    group.set(QStringLiteral("FileNodeCacheSize"), 16u, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("DirectoryCacheSize"), 8u, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("FilePointerCacheSize"), 256u, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("FileNodeGrowSize"), 65536ull, Quarn::XmlList::eSetCreate);
    group.set(QStringLiteral("FileNodeRandomAccess"), true, Quarn::XmlList::eSetCreate);
    Quarn::XmlList configuration;
    configuration.set(QStringLiteral("StoreConfiguration"), group, Quarn::XmlList::eSetCreate);
    openStreams(configuration);
    Store::ConfigurationS const read = Store::configuration();
    EXPECT_EQ(read.muiDirectoryCacheSize, 8u);
    EXPECT_EQ(read.muiFileNodeCacheSize, 16u);
    EXPECT_EQ(read.mulFileNodeGrowSize, 65536u);
    EXPECT_TRUE(read.mbFileNodeRandomAccess);
    EXPECT_EQ(read.muiFilePointerCacheSize, 256u);
    {
        // Small caches serve a store all the same.
        Store::Pointer store = Store::create(0x68, stream(), true);
        ASSERT_TRUE(store);
        ASSERT_NE(fileWith(*store, QByteArray(4096, 'z')), 0u);
    }
    EXPECT_TRUE(Store::open(0x68, Store::NotForDeletion));
    // Goes back to streams opened without this configuration before the fixture is torn down.
    closeAll();
    openStreams();
}

TEST_F(StoreFiles, AStoreThatWasNotClosedSaysSo)
{
    QString const directory = Store::directory(0x69);
    QString const aside = moDirectory.path() + QStringLiteral("/aside");
    {
        Store::Pointer store = Store::create(0x69, stream(), true);
        ASSERT_TRUE(store);
        // The files as a crash would leave them.
        ASSERT_TRUE(QDir().mkpath(aside + QStringLiteral("/snapshot")));
        // The copies are made while the store is open and its block on disk says in use. Closing
        // it at the end of the scope clears that flag in the store's own files only, not in the
        // copies.
        for (QString const& name : QDir(directory).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(QDir(directory).filePath(name), QDir(aside).filePath(name)));
        for (QString const& name : QDir(directory + QStringLiteral("/snapshot")).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(QDir(directory + QStringLiteral("/snapshot")).filePath(name),
                                    QDir(aside + QStringLiteral("/snapshot")).filePath(name)));
    }
    // The folder has to go first, because the rename would not replace one that holds files.
    ASSERT_TRUE(QDir(directory).removeRecursively());
    ASSERT_TRUE(QDir().rename(aside, directory));
    Store::Pointer store = Store::open(0x69, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isOpen());
    EXPECT_TRUE(store->stoppedUncleanly());
    EXPECT_TRUE(traceText().contains(QStringLiteral("Store was not shutdown correctly")));
}

TEST_F(StoreFiles, FreezeClearsTheInUseFlagAndThawSetsIt)
{
    Store::Pointer store = Store::create(0x6A, stream(), true);
    ASSERT_TRUE(store);
    EXPECT_EQ(controlBytes(0x6A).at(167), 1);
    store->freeze();
    EXPECT_EQ(controlBytes(0x6A).at(167), 0);
    // Byte 167 tells the next open whether the store was closed cleanly. A copy of the files taken
    // between freeze and thaw therefore looks like a store that was shut down properly.
    store->thaw();
    EXPECT_EQ(controlBytes(0x6A).at(167), 1);
}

// ---- Lifecycle --------------------------------------------------------------

TEST_F(StoreFiles, LifecycleFlags)
{
    Store::Pointer store = Store::create(0x70, stream(), true);
    ASSERT_TRUE(store);
    // An active store refuses the mark; it must be set inactive first.
    EXPECT_FALSE(store->markForDeletion());
    EXPECT_TRUE(traceText().contains(QStringLiteral("is active")));
    store->setActive(false);
    EXPECT_FALSE(store->isActive());
    ASSERT_TRUE(store->markForDeletion());
    EXPECT_TRUE(store->isMarkedForDeletion());
    // While a reference is held the mark can still be taken back. The deletion counts as sent only
    // when the last reference goes.
    EXPECT_FALSE(store->isDeletionSent());
    EXPECT_FALSE(store->erase()) << "open for use";
    // Activating again takes the mark back while nothing was sent.
    store->setActive(true);
    EXPECT_TRUE(store->isActive());
    EXPECT_FALSE(store->isMarkedForDeletion());
    store->setActive(false);
    ASSERT_TRUE(store->markForDeletion());
    store.reset();
    // The last reference went: deletion sent. Only a deletion may open it.
    EXPECT_FALSE(Store::open(0x70, Store::NotForDeletion));
    store = Store::open(0x70, Store::ForDeletion);
    ASSERT_TRUE(store);
    // Opened for deletion the store exists as an object but is not open for use, and that is what
    // erase() needs: it refused above while the store was open.
    EXPECT_FALSE(store->isOpen());
    EXPECT_TRUE(store->isDeletionSent());
    store->setActive(true);
    EXPECT_FALSE(store->isActive()) << "a store whose deletion was sent stays inactive";
    EXPECT_FALSE(Store::open(0x70, Store::NotForDeletion)) << "in the registry for deletion only";
}

TEST_F(StoreFiles, OpensRacingTheLastReleaseNeverGetADyingStore)
{
    // The reference returned here is dropped at once, so the threads start with a closed store.
    ASSERT_TRUE(Store::create(0x74, stream(), true));
    // The threads only count what went wrong, and the main thread checks the sum after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread announces itself to the shared streams before it uses a store and signs
            // off when it is done.
            mpoShared->beginThread();
            for (int i = 0; i < 50; ++i) {
                // The reference goes at the end of every round, so one thread may be closing the
                // store as the last holder just when another opens it. 4 threads with 50 rounds
                // make 200 opens, and each must give a store that is open and has its replay id.
                Store::Pointer store = Store::open(0x74, Store::NotForDeletion);
                if (!store || !store->isOpen() || store->replayId() != 7)
                    ++failures;
            }
            mpoShared->endThread();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(Store::storeList().isEmpty());
    EXPECT_EQ(controlBytes(0x74).at(167), 0) << "closed cleanly at the end";
}

TEST_F(StoreFiles, TheStoreWithoutAnIdIsSentAtOnce)
{
    Store::Pointer store = Store::create(0, stream(), true);
    ASSERT_TRUE(store);
    store->setActive(false);
    ASSERT_TRUE(store->markForDeletion());
    // Unlike a store with an id, it does not wait for the last reference, which is still held
    // here.
    EXPECT_TRUE(store->isDeletionSent());
}

TEST_F(StoreFiles, BatchStreamsAndTheStreamsReplayId)
{
    Store::StreamS batch = stream(9);
    batch.mbBatch = true;
    {
        Store::Pointer store = Store::create(0x71, batch, true);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->filterName(), QStringLiteral("BatchFilesystem"));
    }
    // The replay id of the stream must be the one the store was created with: 10 does not open a
    // store made with 9.
    EXPECT_FALSE(Store::open(0x71, stream(10))) << "another stream's store";
    Store::Pointer store = Store::open(0x71, stream(9));
    ASSERT_TRUE(store);
    // The batch flag follows the stream that opens the store, in the name of the filter as well as
    // at byte 168 on disk.
    EXPECT_EQ(store->filterName(), QStringLiteral("Filesystem"));
    EXPECT_EQ(controlBytes(0x71).at(168), 0);
}

TEST_F(StoreFiles, ErasingRemovesTheDirectoryAndReleasesTheData)
{
    // The number of used blocks is steady only once the streams have settled, so this is done
    // before each of the three readings.
    settle(*mpoShared);
    std::uint64_t const before = usedDataBlocks(*mpoShared);
    {
        Store::Pointer store = Store::create(0x72, stream(), true);
        ASSERT_TRUE(store);
        ASSERT_NE(fileWith(*store, QByteArray(5 * 4096, 'x')), 0u);
        ASSERT_NE(fileWith(*store, QByteArray(3 * 4096, 'y')), 0u);
        store->setActive(false);
        ASSERT_TRUE(store->markForDeletion());
    }
    settle(*mpoShared);
    // This makes sure that the files took up space. Without it the equality after the erase could
    // hold for a store that never stored anything.
    EXPECT_GT(usedDataBlocks(*mpoShared), before);
    Store::Pointer store = Store::open(0x72, Store::ForDeletion);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->erase());
    store.reset();
    EXPECT_FALSE(QFileInfo::exists(Store::directory(0x72)));
    settle(*mpoShared);
    EXPECT_EQ(usedDataBlocks(*mpoShared), before);
    // The block count alone could come out right by chance, so the streams are checked for
    // consistency too.
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << qPrintable(describe(report));
}

TEST_F(StoreFiles, ErasingAStoreWithoutSnapshotDirectory)
{
    {
        Store::Pointer store = Store::create(0x73, stream(), true);
        ASSERT_TRUE(store);
        store->setActive(false);
        ASSERT_TRUE(store->markForDeletion());
    }
    // Erasing must get past a folder that is already gone: it leaves a note in the trace and still
    // removes the rest.
    ASSERT_TRUE(QDir(QDir(Store::directory(0x73)).filePath(Store::SNAPSHOT)).removeRecursively());
    Store::Pointer store = Store::open(0x73, Store::ForDeletion);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->erase());
    EXPECT_TRUE(traceText().contains(QStringLiteral("No snapshot directory")));
    EXPECT_FALSE(QFileInfo::exists(Store::directory(0x73)));
}

// ---- State file ---------------------------------------------------------------

TEST_F(StoreFiles, TheClockComesBackAfterACleanStop)
{
    {
        Store::Pointer store = Store::create(0x80, stream(), true);
        ASSERT_TRUE(store);
        store->restoreTimeStamp(123456);
        EXPECT_FALSE(store->loadState()) << "no state file yet";
        // saveState writes the store's own records and hands over the open list, so the caller can
        // add its own before the commit.
        std::shared_ptr<Quarn::PagedList> state = store->saveState();
        ASSERT_TRUE(state);
        EXPECT_TRUE(store->stopping());
        // The caller's own record after the store's.
        ASSERT_TRUE(state->write(QByteArray("sink record")));
        EXPECT_FALSE(QFileInfo::exists(store->statePath())) << "nothing is in place before the commit";
        ASSERT_TRUE(store->commitState(state));
        EXPECT_TRUE(QFileInfo::exists(store->statePath()));
        EXPECT_FALSE(QFileInfo::exists(StoreState::temporaryPath(store->statePath())));
    }
    Store::Pointer store = Store::open(0x80, Store::NotForDeletion);
    ASSERT_TRUE(store);
    // Opening alone does not bring the clock back; loadState does.
    EXPECT_EQ(store->timeStamp(), 0u);
    std::shared_ptr<Quarn::PagedList> state = store->loadState();
    ASSERT_TRUE(state);
    EXPECT_EQ(store->timeStamp(), 123456u);
    QByteArray record;
    // The returned list stands just behind the store's records, so the caller's first read gives
    // its own first record.
    ASSERT_TRUE(state->read(record));
    EXPECT_EQ(record, QByteArray("sink record"));
    // The file stays until the caller has what it needs.
    EXPECT_TRUE(QFileInfo::exists(store->statePath()));
    // Releasing deletes the file, so a later crash cannot bring this clock back a second time.
    ASSERT_TRUE(store->releaseState(state));
    EXPECT_FALSE(QFileInfo::exists(store->statePath()));
    EXPECT_FALSE(store->loadState()) << "loaded at most once";
}

TEST_F(StoreFiles, StateRecordsGoldenBytes)
{
    Store::Pointer store = Store::create(0x81, stream(), true);
    ASSERT_TRUE(store);
    // Four different bytes show the byte order: the clock appears as 04030201 in the file.
    store->restoreTimeStamp(0x01020304);
    Store::StreamS options = stream();
    // With this option off the flag bytes are not all alike, and the first three read 01 00 01.
    options.mbDedupSnapshots = false;
    store->setOptions(options);
    std::shared_ptr<Quarn::PagedList> state = store->saveState();
    ASSERT_TRUE(state);
    ASSERT_TRUE(store->commitState(state));
    QFile file(store->statePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Each record: u32 length, u32 zero, the bytes, padding to 8.
    QByteArray const expected = QByteArray::fromHex(
        "10000000" "00000000" "03000000" "04030201" "01" "00" "01" "00" "00000000"
        "04000000" "00000000" "00000000" "00000000"
        "04000000" "00000000" "00000000" "00000000");
    // The header record takes 8 + 16 bytes and each of the two zero counts 8 + 4 with 4 of
    // padding: 24 + 16 + 16 = 56 bytes in all.
    EXPECT_EQ(file.readAll().toHex(), expected.toHex());
}

TEST_F(StoreFiles, StateFilesOfOtherVersions)
{
    Store::Pointer store = Store::create(0x82, stream(), true);
    ASSERT_TRUE(store);
    QString const path = store->statePath();
    // Writes a file the way a save does: header, a count of 0, the count of retired entries with
    // the entry itself if asked for, and one record of the caller.
    auto write = [&](StoreState::HeaderS const& header, bool withRetired) {
        std::shared_ptr<Quarn::PagedList> list = StoreState::create(path);
        ASSERT_TRUE(list);
        ASSERT_TRUE(StoreState::writeHeader(*list, header));
        ASSERT_TRUE(StoreState::writeCount(*list, 0));
        ASSERT_TRUE(StoreState::writeRawCount(*list, withRetired ? 1 : 0));
        if (withRetired) {
            Store::RetiredVersion entry;
            entry.msName = QStringLiteral("Without node");
            AlignedPackBuffer record(256);
            ASSERT_TRUE(entry.save(record));
            ASSERT_TRUE(list->write(record.extent()));
        }
        ASSERT_TRUE(list->write(QByteArray("after")));
        ASSERT_TRUE(StoreState::commit(list, path));
    };
    // Version 1: the clock only; the flags stay.
    StoreState::HeaderS first;
    first.muiVersion = 1;
    first.muiTimeStamp = 77;
    // A file of version 1 is not asked for its flags, so this false must not reach the store,
    // which still has snapshots on afterwards.
    first.mbIndexSnapshots = false;
    write(first, true);
    std::shared_ptr<Quarn::PagedList> state = store->loadState();
    ASSERT_TRUE(state) << "a retired entry without a node is skipped";
    EXPECT_EQ(store->timeStamp(), 77u);
    EXPECT_TRUE(store->indexSnapshots());
    QByteArray after;
    ASSERT_TRUE(state->read(after));
    // The skipped entry must still be read past, or the caller would get it here in place of its
    // own record.
    EXPECT_EQ(after, QByteArray("after"));
    ASSERT_TRUE(store->releaseState(state));

    for (std::uint32_t version : {0u, 4u}) {
        std::shared_ptr<Quarn::PagedList> list = StoreState::create(path);
        ASSERT_TRUE(list);
        AlignedPackBuffer header;
        // Put together by hand so that the file holds a version number outside the known ones,
        // just below and just above 1 to 3.
        ASSERT_TRUE(header.append(static_cast<unsigned>(version)) && header.append(5u));
        ASSERT_TRUE(list->write(header.extent()));
        ASSERT_TRUE(StoreState::commit(list, path));
        // A save clears the loaded flag; this one is not kept.
        std::shared_ptr<Quarn::PagedList> saved = store->saveState();
        ASSERT_TRUE(saved);
        // Discarding gives up only the unfinished save. The file with the odd version stays at
        // path, and the load below has to find and refuse it.
        StoreState::discard(saved, path);
        EXPECT_FALSE(store->loadState()) << version;
        EXPECT_TRUE(traceText().contains(QStringLiteral("Invalid state file version")));
    }
}

TEST_F(StoreFiles, AFailedSaveLeavesTheLastStateFile)
{
    Store::Pointer store = Store::create(0x83, stream(), true);
    ASSERT_TRUE(store);
    store->restoreTimeStamp(10);
    std::shared_ptr<Quarn::PagedList> state = store->saveState();
    ASSERT_TRUE(state);
    ASSERT_TRUE(store->commitState(state));
    QFile file(store->statePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const saved = file.readAll();
    file.close();
    // The temporary name is taken by a directory: the next save fails.
    ASSERT_TRUE(QDir().mkpath(StoreState::temporaryPath(store->statePath()) + QStringLiteral("/x")));
    store->restoreTimeStamp(20);
    // The save fails at its start, before anything at the real path is touched, so the file with
    // clock 10 stays whole.
    EXPECT_FALSE(store->saveState());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);
}

} // namespace

// ---- A save killed half way ------------------------------------------------

namespace {

// Each record takes 8 bytes of header and 100 padded to 104, so 400 of them make 44800 bytes. A
// save then takes long enough for the kill to land inside one.
constexpr int CALLER_RECORDS = 400;
// Set only for the child, with the base folder of the parent's streams as its value.
char const CHILD_VARIABLE[] = "QUARN_STORE_STATE_CHILD";
constexpr std::uint64_t CHILD_STORE = 0x90;

// Whether the state file at path is one whole save: the store's records and
// all the caller's records after them. The clock it holds in time.
bool wholeStateFile(QString const& path, std::uint32_t& time)
{
    std::shared_ptr<Quarn::PagedList> list = StoreState::open(path);
    if (!list)
        return false;
    StoreState::HeaderS header;
    char const* failure = nullptr;
    // Both start at 1, so a count that was never filled in does not pass for the 0 that is
    // expected.
    std::uint32_t handles = 1;
    std::uint32_t retired = 1;
    if (!StoreState::readHeader(*list, header, failure) || !StoreState::readCount(*list, handles) || handles != 0 ||
        !StoreState::readCount(*list, retired) || retired != 0)
        return false;
    for (int i = 0; i < CALLER_RECORDS; ++i) {
        QByteArray record;
        // The letter follows from the clock in the header: clock 27 gives 'b'. Records left over
        // from the save before would carry another letter, so a mixture of two saves is caught.
        if (!list->read(record) || record != QByteArray(100, char('a' + header.muiTimeStamp % 26)))
            return false;
    }
    QByteArray more;
    time = header.muiTimeStamp;
    // Nothing may follow the last record; a file with a tail is not one whole save.
    return !list->read(more);
}

} // namespace

// The child's part of the next test: saves the store's state again and again
// until it is killed, telling each clock it committed.
TEST(StoreStateChild, SaveLoop)
{
    if (!qEnvironmentVariableIsSet(CHILD_VARIABLE))
        GTEST_SKIP() << "runs as a child of KilledWhileSavingLeavesTheOldOrTheNewStateFile";
    QString const base = qEnvironmentVariable(CHILD_VARIABLE);
    Quarn::FixedPath::reset();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    // The child opens the folders the parent used, so the parent must have closed its own streams
    // first.
    auto streams = boost::make_shared<Streams>(base + QStringLiteral("/streams"), base + QStringLiteral("/data"));
    streams->beginThread();
    Store::initialize(Quarn::XmlList(), streams, {});
    Store::Pointer store = Store::open(CHILD_STORE, Store::NotForDeletion);
    ASSERT_TRUE(store);
    for (std::uint32_t time = 1; time < 1000000; ++time) {
        // The clock counts the saves from 1, so each file tells which save it came from.
        store->restoreTimeStamp(time);
        std::shared_ptr<Quarn::PagedList> state = store->saveState();
        ASSERT_TRUE(state);
        for (int i = 0; i < CALLER_RECORDS; ++i)
            ASSERT_TRUE(state->write(QByteArray(100, char('a' + time % 26))));
        ASSERT_TRUE(store->commitState(state));
        std::printf("saved %u\n", time);
        // Into a pipe stdout is buffered in blocks, so without the flush the parent would learn of
        // a save long after it. The line is printed only after the commit, so every clock the
        // parent reads is already in place on disk.
        std::fflush(stdout);
    }
}

TEST_F(StoreFiles, KilledWhileSavingLeavesTheOldOrTheNewStateFile)
{
    QString statePath;
    {
        Store::Pointer store = Store::create(CHILD_STORE, stream(), true);
        ASSERT_TRUE(store);
        statePath = store->statePath();
    }
    closeAll();
    // The link is resolved to the path of this test program, which is then started again with a
    // filter for the one child test.
    QString const self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // Killing after different numbers of saves varies the moment. Each child begins again at clock
    // 1 and replaces the file its predecessor left.
    for (int killAfter : {1, 4, 9}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(CHILD_VARIABLE), moDirectory.path());
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(self, {QStringLiteral("--gtest_filter=StoreStateChild.SaveLoop")});
        ASSERT_TRUE(child.waitForStarted(30000));
        int saved = 0;
        QByteArray output;
        QDeadlineTimer const deadline(60000);
        while (saved < killAfter && !deadline.hasExpired()) {
            // Lines already buffered are taken before waiting, since waitForReadyRead reports only
            // new data. A second without output is fine as long as the child still runs; one that
            // has ended fails the test with what it printed.
            if (!child.canReadLine() && !child.waitForReadyRead(1000)) {
                ASSERT_EQ(child.state(), QProcess::Running) << output.constData();
                continue;
            }
            QByteArray const line = child.readLine();
            output += line;
            if (line.startsWith("saved "))
                ++saved;
        }
        // Also catches the deadline: after 60 seconds the loop ends with too few saves.
        ASSERT_EQ(saved, killAfter) << output.constData();
        // SIGKILL, in the middle of whatever save comes next.
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        std::uint32_t time = 0;
        EXPECT_TRUE(wholeStateFile(statePath, time)) << killAfter;
        // The child goes on saving until the kill reaches it, so the clock may be later than the
        // last one read here, but never earlier.
        EXPECT_GE(time, std::uint32_t(killAfter));
    }
    // The fixture expects open streams when it is torn down, as the other tests leave them.
    openStreams();
}
