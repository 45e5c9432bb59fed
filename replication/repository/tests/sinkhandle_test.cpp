/*
 * Tests that a table of open handles, keyed by sequence number, outlives the store it was filled
 * from. Two ways of saving are driven: a planned restart, where the table's records follow the
 * store's own in its state list, and durable files in the store directory, from which a load picks
 * the table belonging to an acknowledged sequence number. A typical test creates files in a store,
 * opens handles into the fixture's table, saves, loads into an emptied or separate table, and then
 * compares kinds, shared streams and written contents. Loading needs an open store, because active
 * handles are opened again against it.
 */
#include "storepathstest.h"

#include "replication/repository/durablehandles.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streamhandle.h"

#include "baselibrary/pagedlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// Gives each test an empty table and the hash behind it. Tests look at the hash directly for
// counts, because asking the table for an unknown number adds an entry.
class SinkHandles : public StorePathsTest {
protected:
    // Stores that are reopened are made with this ID, since restart() finds the store again by it
    // alone.
    static constexpr std::uint64_t ID = 0x77;

    // Writes records after the store's own state, closes the store and opens
    // it again; the state list positioned after the store's records.
    std::shared_ptr<Quarn::PagedList> restart(Store::Pointer& store,
                                              std::function<void(Quarn::PagedList&)> const& write)
    {
        // The list comes back already holding the store's records, so whatever the callback writes
        // lands behind them. loadState() later leaves the list at that same point.
        std::shared_ptr<Quarn::PagedList> state = store->saveState();
        EXPECT_TRUE(state);
        if (!state)
            return state;
        write(*state);
        EXPECT_TRUE(store->commitState(state));
        // The caller's own pointer is cleared and then refilled, so a raw pointer or reference to
        // the old store is of no use after this call. If opening fails, the caller is left with a
        // null store and gets a null list, which is why callers assert on the result.
        store.reset();
        store = Store::open(ID, Store::NotForDeletion);
        EXPECT_TRUE(store);
        return store ? store->loadState() : nullptr;
    }

    // Packs one record with the given callback. The QByteArray constructor used here copies the
    // bytes, so the result stays valid once the local buffer is gone.
    static QByteArray packed(std::function<void(AlignedPackBuffer&)> const& fill)
    {
        AlignedPackBuffer buffer(256);
        fill(buffer);
        Quarn::Extent const bytes = buffer.extent();
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }

    // Must stay declared before moTable, which is constructed with it: members are initialised in
    // declaration order and destroyed in reverse. Clearing this hash empties the table.
    SinkHandleTable::Hash mtHash;
    SinkHandleTable moTable{mtHash};
};

TEST_F(SinkHandles, TheTableKeepsHandlesAndMarkersBySequenceNumber)
{
    // None of these four calls may leave an entry: the first two use the reserved number, the
    // third asks for a marker of the active kind, which would have no stream behind it, and the
    // last passes a null handle.
    moTable.insert(SinkHandleTable::NO_HANDLE, boost::make_shared<SinkHandle>(SinkHandle::eExcluded));
    moTable.insertMarker(SinkHandleTable::NO_HANDLE, SinkHandle::eExcluded);
    moTable.insertMarker(5, SinkHandle::eActive);
    moTable.insert(6, nullptr);
    EXPECT_TRUE(mtHash.isEmpty());

    // Looking up 9, which was never inserted, makes a NeedsResync marker and stores it, so the
    // second lookup returns the same object. Removing does not create anything, so the second
    // removal of 9 yields null. Entry 7 is the one left, hence the size of 1.
    moTable.insertMarker(7, SinkHandle::eExcluded);
    EXPECT_EQ(moTable.handle(7)->kind(), unsigned(SinkHandle::eExcluded));
    SinkHandle::Pointer const unknown = moTable.handle(9);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind(), unsigned(SinkHandle::eNeedsResync));
    EXPECT_EQ(moTable.handle(9), unknown) << "the same marker the next time";
    EXPECT_EQ(moTable.removeHandle(9), unknown);
    EXPECT_FALSE(moTable.removeHandle(9));
    EXPECT_EQ(mtHash.size(), 1);
}

TEST_F(SinkHandles, OpenFilesAndMarkersComeBackAfterARestart)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("dir/f")));
    ASSERT_TRUE(write(*store, QStringLiteral("dir/f"), "abc"));
    ASSERT_TRUE(create(*store, QStringLiteral("g")));
    {
        // The inner scope ends the local references to the handles before the restart. From then
        // on the table alone holds them for this test, and saving empties it, so they are not kept
        // across the closing of the store.
        Store::SinkHandlePointer first =
            store->openSinkHandle(0, path(QStringLiteral("dir/f")), NodeInfo::DATA, versioning(), Store::Dedup);
        ASSERT_TRUE(first);
        // A second open of the same stream shares its active stream.
        auto second = boost::make_shared<SinkHandle>(SinkHandle::eActive, first->activeHandle(), first->stream(),
                                                     first->directoryKey(), path(QStringLiteral("dir/f")),
                                                     NodeInfo::DATA, QStringLiteral("other"),
                                                     QStringLiteral("tool"), 0, QList<std::uint32_t>());
        // A named stream next to the data stream, on another file, so that the reload has to
        // restore the stream name as well as the path.
        Store::SinkHandlePointer side = store->createSinkStream(0, path(QStringLiteral("g")), QStringLiteral("Side"),
                                                                versioning(), Store::Dedup);
        ASSERT_TRUE(side);
        moTable.insert(1, first);
        moTable.insert(2, second);
        moTable.insert(3, side);
        moTable.insertMarker(7, SinkHandle::eExcluded);
        moTable.insertMarker(8, SinkHandle::eNeedsResync);
    }
    // The save runs inside restart(), between the store writing its state and committing it, so
    // the handles' records become part of the same committed state.
    std::shared_ptr<Quarn::PagedList> state =
        restart(store, [&](Quarn::PagedList& list) { EXPECT_TRUE(moTable.save(list)); });
    ASSERT_TRUE(state);
    EXPECT_TRUE(mtHash.isEmpty()) << "saving empties the table";
    // Reads on from where loadState() left the list, so nothing may move the position in between.
    // The list is handed back to the store only after the table has been read.
    moTable.load(*store, *state);
    ASSERT_TRUE(store->releaseState(state));

    // The count has to be checked before the lookups: 1, 2, 3, 7 and 8 make five. A missing 8
    // would otherwise go unnoticed, because handle(8) would make a NeedsResync marker of its own
    // and the kind would match.
    ASSERT_EQ(mtHash.size(), 5);
    EXPECT_EQ(moTable.handle(7)->kind(), unsigned(SinkHandle::eExcluded));
    EXPECT_EQ(moTable.handle(8)->kind(), unsigned(SinkHandle::eNeedsResync));
    SinkHandle::Pointer const first = moTable.handle(1);
    SinkHandle::Pointer const second = moTable.handle(2);
    SinkHandle::Pointer const side = moTable.handle(3);
    ASSERT_EQ(first->kind(), unsigned(SinkHandle::eActive));
    ASSERT_EQ(second->kind(), unsigned(SinkHandle::eActive));
    ASSERT_EQ(side->kind(), unsigned(SinkHandle::eActive));
    EXPECT_EQ(first->stream(), second->stream()) << "the shared stream is shared again";
    EXPECT_EQ(first->activeHandle(), second->activeHandle());
    EXPECT_EQ(first->user(), QStringLiteral("user"));
    EXPECT_EQ(second->user(), QStringLiteral("other"));
    EXPECT_EQ(second->process(), QStringLiteral("tool"));
    EXPECT_EQ(first->link(), 1u);
    // The expected id is asked of the reopened store by path, so the handle must point at the file
    // as that store knows it.
    EXPECT_EQ(first->fileId(), store->pathFileId(path(QStringLiteral("dir/f")), 0));
    EXPECT_EQ(side->streamName(), QStringLiteral("Side"));
    EXPECT_FALSE(side->isDataStream());
    EXPECT_EQ(first->directoryKey().name(), QStringLiteral("f"));

    // The reloaded handle takes the write that follows the open.
    EXPECT_TRUE(store->write(first.get(), 3, "def", 3, false));
    EXPECT_TRUE(store->write(side.get(), 0, "side", 4, false));
    mtHash.clear();
    // "abc" was written before the restart and fills offsets 0 to 2. The reloaded handle wrote
    // "def" at offset 3, so the two parts join without a gap.
    EXPECT_EQ(contents(*store, QStringLiteral("dir/f")), QByteArray("abcdef"));
    EXPECT_EQ(contents(*store, QStringLiteral("g"), QStringLiteral("Side")), QByteArray("side"));
}

TEST_F(SinkHandles, ShortRecordsAndAShortListLoadWhatTheyHold)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    // Packs a handle record field by field. Order and literal types matter, since they decide the
    // bytes that load() has to take apart again. The kind and the number after it come last, so
    // leaving them out gives a record that is merely shorter.
    auto marker = [](unsigned sequence, bool withKind, unsigned kind) {
        return packed([=](AlignedPackBuffer& buffer) {
            buffer.append(sequence);
            buffer.append(0ULL);
            buffer.append(0ULL);
            buffer.append(0u);
            buffer.append(0ULL);
            buffer.append(QString());
            buffer.append(0ULL);
            buffer.append(QString());
            buffer.append(QStringLiteral("user"));
            buffer.append(QStringLiteral("process"));
            if (withKind) {
                buffer.append(kind);
                buffer.append(1u);
            }
        });
    };
    // The leading record holds just the number 5, and three records follow it: 11 complete, 12
    // with nothing but its sequence number, and 13 up to but not including its kind.
    std::shared_ptr<Quarn::PagedList> state = restart(store, [&](Quarn::PagedList& list) {
        EXPECT_TRUE(list.write(packed([](AlignedPackBuffer& buffer) { buffer.append(5u); })));
        EXPECT_TRUE(list.write(marker(11, true, SinkHandle::eNeedsResync)));
        EXPECT_TRUE(list.write(packed([](AlignedPackBuffer& buffer) { buffer.append(12u); })))
            << "ends before the kind: skipped";
        EXPECT_TRUE(list.write(marker(13, false, 0)));
    });
    ASSERT_TRUE(state);
    moTable.load(*store, *state);
    ASSERT_TRUE(store->releaseState(state));
    // 11 and 13 are kept and 12 is dropped. The bad record in the middle does not stop the one
    // behind it from loading.
    EXPECT_EQ(mtHash.size(), 2);
    EXPECT_EQ(moTable.handle(11)->kind(), unsigned(SinkHandle::eNeedsResync));
    // Excluded shows that the record itself was loaded: a number missing from the table would have
    // been answered with NeedsResync.
    EXPECT_EQ(moTable.handle(13)->kind(), unsigned(SinkHandle::eExcluded)) << "a record without kind";
    // Coming up short is reported in the trace, while the entries that could be read stay in the
    // table.
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to load all open handles")));
}

// A table that cannot be written is no durable point: keep says so, so that
// nothing it covers is acknowledged, and a restart takes the table of the
// last durable point, whose opens its entries made.
TEST_F(SinkHandles, ATableThatCannotBeWrittenIsNoDurablePointAndTheLastOneStays)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    ASSERT_TRUE(create(*store, QStringLiteral("g")));
    // Works on the files in the store's directory. Further objects made on the same directory, as
    // at the end of this test, know only what those files hold, much like a new process.
    DurableHandles durable(store->storeDirectory());
    ASSERT_TRUE(durable.begin(moTable, 5));
    moTable.insert(1, store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, versioning(), Store::Dedup));
    ASSERT_TRUE(durable.keep(moTable, 10));
    // Every write of a table or a change refused, as a full disk refuses
    // them.
    DurableHandles::setWriteHook([](QString const&) { return false; });
    // Handle 2 enters the live table, but its change cannot reach the disk, so keep() for 20 has
    // to report failure.
    moTable.insert(2, store->openSinkHandle(0, path(QStringLiteral("g")), NodeInfo::DATA, versioning(), Store::Dedup));
    EXPECT_FALSE(durable.keep(moTable, 20));
    // The hook is static and so applies to every DurableHandles object. It must be taken out again
    // here, or the tests that run later would have their writes refused too. Only non-fatal checks
    // stand between setting and clearing it, so a failed check does not skip this line.
    DurableHandles::setWriteHook(nullptr);
    mtHash.clear();
    SinkHandleTable::Hash hash;
    SinkHandleTable table(hash);
    // Loads into a separate table for acknowledgement 10, the last successful keep(). Handle 1 was
    // in the table then, and handle 2 came later.
    ASSERT_TRUE(DurableHandles(store->storeDirectory()).load(*store, table, 10));
    EXPECT_EQ(hash.keys(), QList<std::uint32_t>{1});
}

TEST_F(SinkHandles, AfterAKillTheTableOfTheLastAcknowledgedEntryComesBack)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    ASSERT_TRUE(create(*store, QStringLiteral("g")));
    DurableHandles durable(store->storeDirectory());
    // What a restart after a kill at `acknowledged` finds: the sequence
    // numbers of the handles it reopens, ascending; -1 for no table.
    auto after = [&](std::uint64_t acknowledged) {
        // A hash and table of its own for each probe, so that looking at the files leaves moTable
        // unchanged. The handles reopened here are released when the lambda returns.
        SinkHandleTable::Hash hash;
        SinkHandleTable table(hash);
        if (!DurableHandles(store->storeDirectory()).load(*store, table, acknowledged))
            return QList<int>{-1};
        QList<int> sequences;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
            EXPECT_EQ(it.value()->kind(), unsigned(SinkHandle::eActive)) << it.key();
            sequences.append(int(it.key()));
        }
        // The hash iterates in no defined order, so the numbers are sorted before lists are
        // compared.
        std::sort(sequences.begin(), sequences.end());
        return sequences;
    };
    {
        // Starting with an empty table and no earlier file writes nothing, so a load finds no
        // table at all. That result, -1, differs from an empty list, which means that a table was
        // found with no handles in it.
        ASSERT_TRUE(durable.begin(moTable, 5));
        EXPECT_EQ(after(5), QList<int>{-1}) << "no file for an empty table";
        moTable.insert(1, store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, versioning(),
                                                Store::Dedup));
        ASSERT_TRUE(durable.keep(moTable, 10));
        moTable.insert(2, store->openSinkHandle(0, path(QStringLiteral("g")), NodeInfo::DATA, versioning(),
                                                Store::Dedup));
        ASSERT_TRUE(durable.keep(moTable, 20));
        // No change: the tables of 10 and 20 stay.
        ASSERT_TRUE(durable.keep(moTable, 30));
        // A load takes the newest table whose number is not above the acknowledged one. With
        // tables at 10 and 20, 9 finds none, 10 to 19 find handle 1, and 30 finds handles 1 and 2.
        EXPECT_EQ(after(9), QList<int>{-1});
        EXPECT_EQ(after(10), QList<int>{1});
        EXPECT_EQ(after(19), QList<int>{1}) << "the table of 20 is not the one of an acknowledgement before it";
        EXPECT_EQ(after(30), (QList<int>{1, 2}));
        // The close of 1 replaces the older table.
        moTable.removeHandle(1);
        ASSERT_TRUE(durable.keep(moTable, 40));
        // 39 is still before the close, so handle 1 is open again there. From 40 on only handle 2
        // remains.
        EXPECT_EQ(after(39), (QList<int>{1, 2}));
        EXPECT_EQ(after(45), QList<int>{2});
    }

    // The reopened handle takes the writes that follow, as the live tree
    // has the file.
    {
        SinkHandleTable::Hash hash;
        SinkHandleTable table(hash);
        // This load goes through the object that did the writing, and it still reads the table
        // kept at 40.
        ASSERT_TRUE(durable.load(*store, table, 40));
        SinkHandle::Pointer const reopened = table.handle(2);
        ASSERT_EQ(reopened->kind(), unsigned(SinkHandle::eActive));
        EXPECT_EQ(reopened->fileId(), store->pathFileId(path(QStringLiteral("g")), 0));
        EXPECT_TRUE(store->write(reopened.get(), 0, "after", 5, false));
    }
    // Lets go of the live handle on g. The reopened one ended with the block above, so this test
    // holds no handle while the contents are read.
    mtHash.clear();
    EXPECT_EQ(contents(*store, QStringLiteral("g")), QByteArray("after"));

    // A clean stop leaves no table; the next run's first one replaces any.
    ASSERT_TRUE(durable.discard());
    // The same question gave handle 2 before the files were discarded.
    EXPECT_EQ(after(45), QList<int>{-1});
    moTable.insert(2, store->openSinkHandle(0, path(QStringLiteral("g")), NodeInfo::DATA, versioning(),
                                            Store::Dedup));
    ASSERT_TRUE(durable.keep(moTable, 50));
    mtHash.clear();
    // Unlike the first begin(), this one finds a table on disk, that of 50, and has to supersede
    // it. An empty table is therefore really written: 60 gives an empty list, and 55 no longer
    // finds the table of 50.
    ASSERT_TRUE(durable.begin(moTable, 60));
    EXPECT_EQ(after(60), QList<int>{}) << "the empty table of the start";
    EXPECT_EQ(after(55), QList<int>{-1});
}

// The table is written whole once and then as its changes: a change is a
// record appended to the file, the two handles that share a stream keep one
// stream number across the changes, a change cut off by a kill ends the
// file, and once the changes pass REWRITE_BYTES the whole table goes to the
// other file, the older one staying for the acknowledgements before it.
TEST_F(SinkHandles, TheDurableTableIsWrittenAsItsChanges)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    for (QString const& name : {QStringLiteral("f"), QStringLiteral("g"), QStringLiteral("h")})
        ASSERT_TRUE(create(*store, name));
    DurableHandles durable(store->storeDirectory());
    // The two files that the table alternates between. Sizes and existence are checked on them
    // directly to tell an appended change from a full rewrite.
    QString const first = QDir(store->storeDirectory()).filePath(DurableHandles::FILE_NAME + QStringLiteral(".0"));
    QString const second = QDir(store->storeDirectory()).filePath(DurableHandles::FILE_NAME + QStringLiteral(".1"));
    auto after = [&](std::uint64_t acknowledged) {
        SinkHandleTable::Hash hash;
        SinkHandleTable table(hash);
        if (!DurableHandles(store->storeDirectory()).load(*store, table, acknowledged))
            return QList<int>{-1};
        QList<int> sequences;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            sequences.append(int(it.key()));
        std::sort(sequences.begin(), sequences.end());
        // Handles that shared a stream share it again.
        if (hash.contains(1) && hash.contains(2)) {
            EXPECT_EQ(boost::dynamic_pointer_cast<SinkHandle>(hash.value(1))->stream(),
                      boost::dynamic_pointer_cast<SinkHandle>(hash.value(2))->stream());
        }
        return sequences;
    };
    ASSERT_TRUE(durable.begin(moTable, 5));
    Store::SinkHandlePointer const f =
        store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, versioning(), Store::Dedup);
    ASSERT_TRUE(f);
    moTable.insert(1, f);
    ASSERT_TRUE(durable.keep(moTable, 10));
    // The size with the whole table of 10 in it, as the base for showing that later changes make
    // this file grow.
    qint64 const firstSize = QFileInfo(first).size();
    // The second open of f shares its stream; g comes and goes.
    moTable.insert(2, boost::make_shared<SinkHandle>(SinkHandle::eActive, f->activeHandle(), f->stream(),
                                                     f->directoryKey(), path(QStringLiteral("f")), NodeInfo::DATA,
                                                     QStringLiteral("other"), QStringLiteral("tool"), 0,
                                                     QList<std::uint32_t>()));
    moTable.insert(3, store->openSinkHandle(0, path(QStringLiteral("g")), NodeInfo::DATA, versioning(), Store::Dedup));
    ASSERT_TRUE(durable.keep(moTable, 20));
    // One removal and one new marker between two keeps, so the change for 30 has to carry both
    // kinds of difference.
    moTable.removeHandle(3);
    moTable.insertMarker(4, SinkHandle::eExcluded);
    ASSERT_TRUE(durable.keep(moTable, 30));
    EXPECT_GT(QFileInfo(first).size(), firstSize) << "the changes are appended";
    EXPECT_FALSE(QFileInfo::exists(second));
    // Changes are applied up to the acknowledged number and no further. 25 includes the change of
    // 20 but not that of 30, so handle 3 is still there and marker 4 is not.
    EXPECT_EQ(after(10), QList<int>{1});
    EXPECT_EQ(after(25), (QList<int>{1, 2, 3}));
    EXPECT_EQ(after(30), (QList<int>{1, 2, 4}));

    // A change whose bytes are not those written, or that was cut off by a
    // kill, ends the file.
    qint64 const changed = QFileInfo(first).size();
    moTable.insert(5, store->openSinkHandle(0, path(QStringLiteral("h")), NodeInfo::DATA, versioning(), Store::Dedup));
    ASSERT_TRUE(durable.keep(moTable, 40));
    EXPECT_EQ(after(40), (QList<int>{1, 2, 4, 5}));
    // Keeps the intact file, so that it can be damaged in two ways and then put back.
    QByteArray bytes;
    {
        QFile file(first);
        // ReadWrite leaves the existing bytes in place, so only the eight bytes written below
        // change. The file keeps its length, which means only the record's check can reveal the
        // damage. Leaving the block closes the file and flushes it before the next load.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        bytes = file.readAll();
        // The record's sequence number, after its length, marker and check.
        ASSERT_TRUE(file.seek(changed + 24));
        ASSERT_EQ(file.write("garbage!"), 8);
    }
    EXPECT_EQ(after(40), (QList<int>{1, 2, 4})) << "a change that fails its check";
    {
        QFile file(first);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Cuts in the middle of the last change. If the file were 100 bytes before that change and
        // 180 after it, the cut would be at 140, leaving everything up to 30 whole.
        qint64 const cut = changed + (bytes.size() - changed) / 2;
        ASSERT_EQ(file.write(bytes.left(cut)), cut);
    }
    EXPECT_EQ(after(40), (QList<int>{1, 2, 4})) << "a change cut off";
    {
        // The undamaged bytes go back, so the part that follows starts from a valid file.
        QFile file(first);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Changes past the limit: the whole table into the other file.
    DurableHandles again(store->storeDirectory());
    // A new object takes over the same directory with the live table, which now holds 1, 2, 4 and
    // 5.
    ASSERT_TRUE(again.begin(moTable, 100));
    std::uint64_t sequence = 100;
    while (!QFileInfo::exists(second)) {
        // Ends the loop with a failure should the second file never appear.
        ASSERT_LT(sequence, 1000000u);
        // The marker's kind flips on each pass, so every keep() has a change to append: 100 gives
        // 10, even, Excluded; 110 gives 11, odd, NeedsResync.
        moTable.insertMarker(6, (sequence / 10) % 2 == 0 ? SinkHandle::eExcluded : SinkHandle::eNeedsResync);
        ASSERT_TRUE(again.keep(moTable, sequence += 10));
    }
    // The new file holds five entries once, while the older one also carries the long run of
    // changes, so it must be the smaller.
    EXPECT_LT(QFileInfo(second).size(), QFileInfo(first).size());
    EXPECT_EQ(after(sequence), (QList<int>{1, 2, 4, 5, 6}));
    // One below the last number lies before the rewrite, so the load has to fall back to the older
    // file. Marker 6 differs there in kind only, which is why both lists are equal.
    EXPECT_EQ(after(sequence - 1), (QList<int>{1, 2, 4, 5, 6})) << "the older file with its changes";
    moTable.removeHandle(6);
    ASSERT_TRUE(again.keep(moTable, sequence + 10));
    EXPECT_EQ(after(sequence + 10), (QList<int>{1, 2, 4, 5}));
    mtHash.clear();
    ASSERT_TRUE(again.discard());
}

// A table of the earlier form, written whole into each file, is taken as it
// was written.
TEST_F(SinkHandles, ADurableTableOfTheFirstFormIsTaken)
{
    Store::Pointer store = makeStore(false, ID);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    moTable.insert(1, store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, versioning(), Store::Dedup));
    moTable.insertMarker(2, SinkHandle::eNeedsResync);
    // Taken while the handles are still open, as the records describe them. The table is emptied
    // afterwards, so the load below starts without them.
    QList<QByteArray> const records = moTable.records();
    mtHash.clear();
    // Only the file ending in .1 is written, so the load must find a table there with no .0 beside
    // it.
    QString const file = QDir(store->storeDirectory()).filePath(DurableHandles::FILE_NAME + QStringLiteral(".1"));
    {
        Quarn::PagedList list(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), 32768, 0, file,
                              false);
        // The leading record carries the table's sequence number, 20, in its second field. The
        // loads below depend on it: 19 is refused and 20 is accepted.
        ASSERT_TRUE(list.write(packed([](AlignedPackBuffer& buffer) {
            buffer.append(1u);
            buffer.append(20ull);
        })));
        for (QByteArray const& record : records)
            ASSERT_TRUE(list.write(record));
        // Going back to the start makes the list write out its pages. The list itself ends with
        // this block, before the file is read.
        ASSERT_TRUE(list.setPositionStart()) << "written out";
    }
    SinkHandleTable::Hash hash;
    SinkHandleTable table(hash);
    EXPECT_FALSE(DurableHandles(store->storeDirectory()).load(*store, table, 19));
    ASSERT_TRUE(DurableHandles(store->storeDirectory()).load(*store, table, 20));
    // As the unknown-number lookup would also answer NeedsResync for 2, the count is what proves
    // that both records were loaded.
    ASSERT_EQ(hash.size(), 2);
    EXPECT_EQ(table.handle(1)->kind(), unsigned(SinkHandle::eActive));
    EXPECT_EQ(table.handle(2)->kind(), unsigned(SinkHandle::eNeedsResync));
}

TEST_F(SinkHandles, AHandleOnADirectoryIgnoresDataWritesAndTracesItsKind)
{
    Store::Pointer store = makeStore(true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->makeDirectory(path(QStringLiteral("d"))));
    // Opened with NodeInfo::DATA on purpose, although the path is a directory. The handle has to
    // find out the real node type by itself.
    Store::SinkHandlePointer directory =
        store->openSinkHandle(0, path(QStringLiteral("d")), NodeInfo::DATA, versioning(), Store::Dedup);
    ASSERT_TRUE(directory);
    std::uint64_t const size = directory->size();
    // Raised before the write, so that the message about the ignored data gets into the trace read
    // below.
    Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceApplication));
    // The write reports success even though it stores nothing, so a caller cannot tell from the
    // result. The unchanged size and the trace message are the evidence.
    EXPECT_TRUE(directory->write(5, 0, "garbage", 7, false));
    EXPECT_EQ(directory->size(), size);
    EXPECT_EQ(directory->nodeType(), DirKey::DIRECTORY);
    directory->display(41, TraceNormal);
    REPOSITORY_TRACE(TraceAlways, << "Tracing goes on after a handle's trace form");
    // Markers have no stream or path behind them, so displaying them must work from the kind
    // alone.
    SinkHandle(SinkHandle::eExcluded).display(42, TraceNormal);
    SinkHandle(SinkHandle::eNeedsResync).display(43, TraceNormal);
    // Fetched once after all the displays, so the checks below search the same text.
    QString const text = traceText();
    EXPECT_TRUE(text.contains(QStringLiteral("Attempt to write to data stream of a directory ignored")));
    EXPECT_TRUE(text.contains(QStringLiteral("SinkHandle Start")));
    EXPECT_TRUE(text.contains(QStringLiteral("Excluded")));
    EXPECT_TRUE(text.contains(QStringLiteral("NeedsResync")));
    EXPECT_TRUE(text.contains(QStringLiteral("SinkHandle End")));
    EXPECT_TRUE(text.contains(QStringLiteral("ActiveHandle Start")));
    EXPECT_TRUE(text.contains(QStringLiteral("Tracing goes on after a handle's trace form")));
}

} // namespace
