/*
 * Exercises the directory tree of a store: resolving and building paths, hard links, renames,
 * unlinks, and the rules of a never-protect list applied to a moved tree. Each test starts from a
 * new store made by the fixture and acts on it by path, through a sink handle or with directory
 * keys. The outcome is then read back from several sides, such as path lookups, directory
 * listings, link counts, the store's counters and the events its channel recorded. Those records
 * pile up over a test, so tests that judge events first clear mtRecords.
 */
#include "storepathstest.h"

#include "baselibrary/nottobackup.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QThread>

namespace {

using Quarn::NotToBackup;
using Quarn::XmlList;

class StoreNamespace : public StorePathsTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because makeStore() belongs to it.
        StorePathsTest::SetUp();
        mpoStore = makeStore(true);
        ASSERT_TRUE(mpoStore);
    }

    void TearDown() override
    {
        // The store is let go before the base fixture takes down what the store was made from.
        mpoStore.reset();
        StorePathsTest::TearDown();
    }

    Store::KeyPointer keyOf(QString const& text)
    {
        // Looking up with DoNotBuildPath means that a check can never create the path it asks
        // about. The result is null when the path does not exist.
        return mpoStore->locate(nullptr, path(text), Store::DoNotBuildPath);
    }

    // Looks in the live tree (instance 0). A missing path gives 0, and an empty text gives the id
    // of the root.
    std::uint64_t idOf(QString const& text) { return mpoStore->pathFileId(path(text), 0); }

    std::uint32_t linkCount(std::uint64_t fileId)
    {
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(fileId, Store::MustExist);
        // A file that cannot be opened counts as 0 links, which differs from the 1 of a file with
        // a single name.
        return handle ? handle->node()->linkCount() : 0;
    }

    // The tests use index 0 for directories, without the root, and index 1 for file names. A file
    // with three links counts three times there, and a live-only entry not at all.
    std::uint64_t count(unsigned which) const { return mpoStore->control().matStatistics[which]; }

    // Makes the first entry of a directory's first page invalid, so that
    // nothing can be added to it.
    void damage(QString const& directory)
    {
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(idOf(directory), Store::MustExist);
        ASSERT_TRUE(handle);
        // The bytes go straight into the directory's own data stream, past the code that manages
        // entries. The directory itself can still be found through its parent, so a later failure
        // comes from adding the entry and not from resolving the path.
        std::shared_ptr<ActiveStream> data = handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
        ASSERT_TRUE(data);
        char const bad[4] = {3, 0, 0, 0};
        ASSERT_TRUE(handle->write(*data, 0, 0, bad, sizeof bad, false, 1));
        handle->closeStream(*data);
    }

    Store::SinkHandlePointer open(QString const& text)
    {
        // Opens the main data stream of a file or directory; an empty text opens the root.
        return mpoStore->openSinkHandle(0, path(text), NodeInfo::DATA, versioning(), Store::Dedup);
    }

    // Builds a never-protect list in the nested form that NotToBackup reads, from tuples of path,
    // recurse, directory and operation. An empty list gives an object without rules, which a test
    // uses to lift earlier ones.
    static NotToBackup linuxList(std::initializer_list<std::tuple<char const*, bool, bool, char const*>> entries)
    {
        XmlList list;
        for (auto const& [location, recurse, directory, operation] : entries) {
            XmlList entry;
            entry.set(QStringLiteral("Path"), QString::fromUtf8(location), XmlList::eSetModify);
            entry.set(QStringLiteral("Recurse"), recurse, XmlList::eSetModify);
            entry.set(QStringLiteral("Pattern"), false, XmlList::eSetModify);
            entry.set(QStringLiteral("Directory"), directory, XmlList::eSetModify);
            entry.set(QStringLiteral("Operation"), operation, XmlList::eSetModify);
            // The entries all have the same name, so each is added with eSetCreate, while the
            // single values around them use eSetModify.
            list.set(QStringLiteral("Entry"), entry, XmlList::eSetCreate);
        }
        XmlList details;
        details.set(QStringLiteral("OSType"), "Linux", XmlList::eSetModify);
        details.set(QStringLiteral("NotToBackup"), list, XmlList::eSetModify);
        return NotToBackup(details);
    }

    Store::Pointer mpoStore;
};

TEST_F(StoreNamespace, LocateResolvesBuildsAndStopsWhereThePathEnds)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("a/file")));
    Store::KeyPointer parent;
    // BuildPath makes missing directories but does not turn a file into one, so the walk ends at
    // "a/file" and hands back neither a key nor a parent.
    EXPECT_FALSE(mpoStore->locate(&parent, path(QStringLiteral("a/file/below")), Store::BuildPath));
    EXPECT_FALSE(parent) << "a file has nothing below it";

    // Only the last name is missing here, so the key is null but the parent is given: that is
    // where a caller would add the entry.
    EXPECT_FALSE(mpoStore->locate(&parent, path(QStringLiteral("a/missing")), Store::DoNotBuildPath));
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->fileId(), idOf(QStringLiteral("a")));

    // The parent still holds "a" from the call before, so finding it null proves that locate()
    // clears it when a directory in the middle is missing.
    EXPECT_FALSE(mpoStore->locate(&parent, path(QStringLiteral("a/b/c/d")), Store::DoNotBuildPath));
    EXPECT_FALSE(parent);
    EXPECT_EQ(idOf(QStringLiteral("a/b")), 0u) << "nothing was made";

    mpoChannel->mtRecords.clear();
    // The key is null even though the call succeeds in its work: "b" and "c" are made, while the
    // last name "d" is left for the caller to create.
    EXPECT_FALSE(mpoStore->locate(&parent, path(QStringLiteral("a/b/c/d")), Store::BuildPath));
    ASSERT_TRUE(parent) << "the directories above the last name were made";
    Store::KeyPointer const c = keyOf(QStringLiteral("a/b/c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(parent->fileId(), c->fileId());
    EXPECT_EQ(c->type(), DirKey::DIRECTORY);
    EXPECT_EQ(c->linkNumber(), 1u);
    EXPECT_EQ(keyOf(QStringLiteral("a/b"))->linkNumber(), 1u);
    EXPECT_FALSE(eventTypes().contains(Event::eNewFile)) << "place holders raise no New event";

    // An empty path is the root, which is reported as its own parent.
    Store::KeyPointer const root = mpoStore->locate(&parent, QStringList(), Store::DoNotBuildPath);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fileId(), mpoStore->rootId());
    EXPECT_EQ(parent->fileId(), mpoStore->rootId());
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("a/b")), 0), DirKey::DIRECTORY);
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("a/x")), 0), 0u);
    // No snapshot has been taken yet, so instance 2 does not exist and the lookup answers 0 rather
    // than falling back to the live tree.
    EXPECT_EQ(mpoStore->pathFileId(path(QStringLiteral("a/file")), 2), 0u) << "an instance yet to come";
    ASSERT_TRUE(mpoStore->snapshot(0, true, 1, 1, 1, {}, QString()));
    std::uint32_t const instance = mpoStore->currentInstance();
    // A file keeps its file id across a snapshot, so the live tree and the snapshot must give the
    // same number.
    EXPECT_EQ(mpoStore->pathFileId(path(QStringLiteral("a/file")), instance), idOf(QStringLiteral("a/file")))
        << "a snapshot through its pages";
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("a/b")), instance), DirKey::DIRECTORY);
    EXPECT_EQ(mpoStore->pathFileId(path(QStringLiteral("a/none")), instance), 0u);
}

TEST_F(StoreNamespace, MakeDirectoryFindsOrMakesAndRefusesAFile)
{
    EXPECT_TRUE(mpoStore->makeDirectory(QStringList()));
    EXPECT_TRUE(mpoStore->makeDirectory(path(QStringLiteral("x/y/z"))));
    EXPECT_EQ(mpoStore->pathType(path(QStringLiteral("x/y/z")), 0), DirKey::DIRECTORY);
    std::uint64_t const made = idOf(QStringLiteral("x/y/z"));
    // Asking again for a directory that exists succeeds and must find the same object, not replace
    // it with a new one.
    EXPECT_TRUE(mpoStore->makeDirectory(path(QStringLiteral("x/y/z"))));
    EXPECT_EQ(idOf(QStringLiteral("x/y/z")), made);
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("x/file")));
    std::uint64_t const directories = count(0);
    EXPECT_FALSE(mpoStore->makeDirectory(path(QStringLiteral("x/file"))));
    EXPECT_FALSE(mpoStore->makeDirectory(path(QStringLiteral("x/file/sub"))));
    EXPECT_EQ(count(0), directories);
    // The three are x, x/y and x/y/z; neither the root nor the file counts, and the two refusals
    // made nothing.
    EXPECT_EQ(count(0), 3u);
}

TEST_F(StoreNamespace, LinksShareTheFileAndTheSecondRaisesDeleteForTheFirst)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("f")));
    ASSERT_TRUE(write(*mpoStore, QStringLiteral("f"), "shared"));
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("g")));
    ASSERT_TRUE(mpoStore->makeDirectory(path(QStringLiteral("d"))));
    mpoChannel->mtRecords.clear();
    // Four refusals in turn: the destination exists, the source is a directory, the source is
    // missing, and the destination is the root. None of them may raise an event.
    EXPECT_FALSE(mpoStore->linkPath(0, path(QStringLiteral("f")), path(QStringLiteral("g"))));
    EXPECT_FALSE(mpoStore->linkPath(0, path(QStringLiteral("d")), path(QStringLiteral("e"))));
    EXPECT_FALSE(mpoStore->linkPath(0, path(QStringLiteral("nothing")), path(QStringLiteral("e"))));
    EXPECT_FALSE(mpoStore->linkPath(0, path(QStringLiteral("f")), QStringList()));
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());

    EXPECT_TRUE(mpoStore->linkPath(0, path(QStringLiteral("f")), path(QStringLiteral("d/second"))));
    Store::KeyPointer const second = keyOf(QStringLiteral("d/second"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fileId(), idOf(QStringLiteral("f")));
    EXPECT_EQ(second->linkNumber(), 2u);
    // With a second name the file is no longer indexed under its first one, so the link raises a
    // delete event although nothing was deleted.
    EXPECT_EQ(eventTypes(), QList<std::uint32_t>{Event::eDeleteFile});
    EXPECT_TRUE(traceText().contains(
        QStringLiteral("First link to the file, delete it from the catalogstore search index")));
    EXPECT_EQ(linkCount(second->fileId()), 2u);

    mpoChannel->mtRecords.clear();
    // The third link is made through an open handle instead of a path, and must number on from the
    // links made by path.
    Store::SinkHandlePointer handle = open(QStringLiteral("f"));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(mpoStore->link(0, handle.get(), path(QStringLiteral("third"))));
    EXPECT_EQ(keyOf(QStringLiteral("third"))->linkNumber(), 3u);
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty()) << "only the second link raises it";
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("third")), QByteArray("shared"));
    // A handle built from a status alone stands for no open object, so there is nothing to link.
    SinkHandle marker(SinkHandle::eExcluded);
    EXPECT_FALSE(mpoStore->link(0, &marker, path(QStringLiteral("fourth"))));
    // The names are f, g, d/second and third; the refused links added none.
    EXPECT_EQ(count(1), 4u) << "each name of a file is counted";
}

TEST_F(StoreNamespace, ALinkThatCannotBeEnteredLeavesTheLinkCount)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("f")));
    ASSERT_TRUE(mpoStore->makeDirectory(path(QStringLiteral("bad"))));
    damage(QStringLiteral("bad"));
    std::uint64_t const id = idOf(QStringLiteral("f"));
    // The directory "bad" is found, but the entry cannot be written into it. The file must end
    // with the single link it had, or its node would outlive its last name.
    EXPECT_FALSE(mpoStore->linkPath(0, path(QStringLiteral("f")), path(QStringLiteral("bad/link"))));
    EXPECT_EQ(linkCount(id), 1u);
    EXPECT_EQ(count(1), 1u);
}

TEST_F(StoreNamespace, RenameOntoAnExistingNameReplacesIt)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("old")));
    ASSERT_TRUE(write(*mpoStore, QStringLiteral("old"), "old contents"));
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("new")));
    ASSERT_TRUE(write(*mpoStore, QStringLiteral("new"), "new contents"));
    // Both ids are taken before the move, because afterwards "old" leads to the other file and the
    // replaced one can be reached only by its id.
    std::uint64_t const replaced = idOf(QStringLiteral("old"));
    std::uint64_t const moved = idOf(QStringLiteral("new"));
    mpoChannel->mtRecords.clear();
    EXPECT_TRUE(mpoStore->renamePath(path(QStringLiteral("new")), path(QStringLiteral("old")), versioning(),
                                     Store::Dedup));
    EXPECT_EQ(idOf(QStringLiteral("old")), moved);
    EXPECT_EQ(idOf(QStringLiteral("new")), 0u);
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("old")), QByteArray("new contents"));
    EXPECT_EQ(mpoStore->fileNode(replaced, 0), 0u) << "the replaced file lost its only link";
    // The two files were counted as 2; the replaced one left and the moved one is not counted
    // again.
    EXPECT_EQ(count(1), 1u);
    EXPECT_TRUE(eventTypes().contains(Event::eDeleteFile));
    EXPECT_TRUE(eventTypes().contains(Event::eRenameFile));
    QMap<QString, EntryS> const listed = listDirectory(*mpoStore, mpoStore->rootId());
    EXPECT_EQ(listed.keys(), QStringList{QStringLiteral("old")});
}

TEST_F(StoreNamespace, RenameToItsOwnNameChangesNothing)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("d/f")));
    std::uint64_t const id = idOf(QStringLiteral("d/f"));
    // The position of the entry shows whether it was touched: removing and adding it again could
    // keep the id and still move the entry.
    std::uint64_t const position = keyOf(QStringLiteral("d/f"))->position();
    EXPECT_TRUE(mpoStore->renamePath(path(QStringLiteral("d/f")), path(QStringLiteral("d/f")), versioning(),
                                     Store::Dedup));
    EXPECT_EQ(idOf(QStringLiteral("d/f")), id);
    EXPECT_EQ(keyOf(QStringLiteral("d/f"))->position(), position);
    EXPECT_EQ(count(1), 1u);
}

// The object keeps its entry when the new one cannot be made, and an
// existing destination is kept when the move would be refused.
TEST_F(StoreNamespace, AFailedRenameKeepsTheSourceAndTheDestination)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("f")));
    ASSERT_TRUE(write(*mpoStore, QStringLiteral("f"), "kept"));
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("g")));
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("full/inside")));
    ASSERT_TRUE(mpoStore->makeDirectory(path(QStringLiteral("bad"))));
    damage(QStringLiteral("bad"));
    std::uint64_t const f = idOf(QStringLiteral("f"));
    std::uint64_t const g = idOf(QStringLiteral("g"));
    // The counters are kept from before the failures, so that a half-done move, such as an entry
    // counted twice, shows at the end.
    std::uint64_t const directories = count(0);
    std::uint64_t const files = count(1);

    EXPECT_FALSE(mpoStore->renamePath(path(QStringLiteral("f")), path(QStringLiteral("bad/f")), versioning(),
                                      Store::Dedup))
        << "the new entry cannot be written";
    EXPECT_FALSE(mpoStore->renamePath(path(QStringLiteral("f")), path(QStringLiteral("full")), versioning(),
                                      Store::Dedup))
        << "a directory that holds entries is not replaced";

    // The key step itself, with a destination name no entry can hold.
    Store::SinkHandlePointer handle = open(QStringLiteral("f"));
    ASSERT_TRUE(handle);
    // The destination key names the existing "g", while the new name "g/" holds a separator and
    // can be no entry. The name must be refused before "g" is deleted to make room, which the
    // checks below confirm by its id.
    DirKey source(mpoStore->rootId(), QStringLiteral("f"), 0);
    DirKey destination(mpoStore->rootId(), QStringLiteral("g"), 0);
    EXPECT_FALSE(mpoStore->rename(0, *handle->activeHandle(), QStringLiteral("g/"), source, destination));
    handle.reset();

    EXPECT_EQ(idOf(QStringLiteral("f")), f);
    EXPECT_EQ(idOf(QStringLiteral("g")), g) << "the destination was not deleted";
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("f")), QByteArray("kept"));
    EXPECT_EQ(count(0), directories);
    EXPECT_EQ(count(1), files);
    EXPECT_EQ(listDirectory(*mpoStore, mpoStore->rootId()).keys(),
              (QStringList{QStringLiteral("bad"), QStringLiteral("f"), QStringLiteral("full"), QStringLiteral("g")}));
}

TEST_F(StoreNamespace, ADirectoryMovesWithItsSubtreeButNeverBelowItself)
{
    ASSERT_TRUE(create(*mpoStore, QStringLiteral("top/mid/leaf.txt")));
    ASSERT_TRUE(write(*mpoStore, QStringLiteral("top/mid/leaf.txt"), "leaf"));
    std::uint64_t const top = idOf(QStringLiteral("top"));
    // Moving a directory below itself would cut it off from the root and close a loop. Both a
    // deeper place and a direct child are tried.
    EXPECT_FALSE(mpoStore->renamePath(path(QStringLiteral("top")), path(QStringLiteral("top/mid/top")),
                                      versioning(), Store::Dedup));
    EXPECT_FALSE(mpoStore->renamePath(path(QStringLiteral("top")), path(QStringLiteral("top/top")), versioning(),
                                      Store::Dedup));
    EXPECT_EQ(idOf(QStringLiteral("top")), top);
    // The directory "other" does not exist yet, so the rename also has to make the parent of its
    // destination.
    EXPECT_TRUE(mpoStore->renamePath(path(QStringLiteral("top/mid")), path(QStringLiteral("other/mid")),
                                     versioning(), Store::Dedup));
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("other/mid/leaf.txt")), QByteArray("leaf"));
    std::shared_ptr<ActiveHandle> mid = mpoStore->activeHandle(idOf(QStringLiteral("other/mid")), Store::MustExist);
    ASSERT_TRUE(mid);
    // A directory records its parent in its own data as well, so a move has to change that besides
    // the two entries; otherwise walking upwards would still lead to "top".
    EXPECT_EQ(mpoStore->parentId(*mid), idOf(QStringLiteral("other"))) << "the parent entry follows";
    EXPECT_TRUE(listDirectory(*mpoStore, top).isEmpty());
}

TEST_F(StoreNamespace, UnlinkRemovesAnEntryOrAStreamAndLeavesTheRoot)
{
    Store::SinkHandlePointer root = open(QString());
    ASSERT_TRUE(root);
    // Unlinking the root reports success but removes nothing, as the unchanged root id shows.
    EXPECT_TRUE(mpoStore->unlink(root.get()));
    EXPECT_EQ(mpoStore->rootId(), idOf(QString()));
    root.reset();

    ASSERT_TRUE(create(*mpoStore, QStringLiteral("f")));
    Store::SinkHandlePointer side = mpoStore->createSinkStream(0, path(QStringLiteral("f")), QStringLiteral("Side"),
                                                               versioning(), Store::Dedup);
    ASSERT_TRUE(side);
    // What goes depends on the stream the handle has open: a named stream goes alone, while the
    // data stream takes the whole entry with it.
    EXPECT_TRUE(mpoStore->unlink(side.get()));
    side.reset();
    EXPECT_NE(idOf(QStringLiteral("f")), 0u) << "only the named stream went";
    Store::SinkHandlePointer data = open(QStringLiteral("f"));
    ASSERT_TRUE(data);
    QStringList streams;
    for (NodeInfo::StreamListEntry const& entry : data->activeHandle()->streamList())
        streams.append(entry.msName);
    EXPECT_EQ(streams, QStringList{QStringLiteral("Data")});
    EXPECT_TRUE(mpoStore->unlink(data.get()));
    EXPECT_EQ(idOf(QStringLiteral("f")), 0u);
    // The same handle is used a second time after its entry has gone, so repeating a delete does
    // no harm.
    EXPECT_TRUE(mpoStore->unlink(data.get())) << "a missing entry is taken as gone";
    data.reset();

    ASSERT_TRUE(create(*mpoStore, QStringLiteral("d/e/inside")));
    // Removing a directory's named stream leaves its entries alone.
    Store::SinkHandlePointer attributes =
        mpoStore->createSinkStream(0, path(QStringLiteral("d")), QStringLiteral("Ea"), versioning(), Store::Dedup);
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(mpoStore->unlinkPath(path(QStringLiteral("d")), QStringLiteral("Ea"), QString(), QString(),
                                     Store::DoNotDedup));
    attributes.reset();
    EXPECT_NE(idOf(QStringLiteral("d/e/inside")), 0u);
    // A directory goes with everything below it.
    Store::SinkHandlePointer directory = open(QStringLiteral("d"));
    ASSERT_TRUE(directory);
    EXPECT_TRUE(mpoStore->unlink(directory.get()));
    directory.reset();
    EXPECT_EQ(idOf(QStringLiteral("d")), 0u);
    EXPECT_TRUE(listDirectory(*mpoStore, mpoStore->rootId()).isEmpty());
    // Both counters return to 0, which they can do only if the removal counted down for the nested
    // directories and files too, and not just for "d".
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(count(1), 0u);
    SinkHandle marker(SinkHandle::eNeedsResync);
    // Unlike link(), unlink() accepts a handle that is only a status, since there is nothing to
    // remove; a null handle is still refused.
    EXPECT_TRUE(mpoStore->unlink(&marker));
    EXPECT_FALSE(mpoStore->unlink(nullptr));
}

TEST_F(StoreNamespace, AMovedTreeFollowsTheNeverProtectList)
{
    // The rules name /Moved, so they match nothing while the tree is called "tree" and begin to
    // apply through the rename alone. They cover both outcomes: entries kept as live-only and
    // entries removed.
    NotToBackup const list = linuxList({
        {"/Moved/*.tmp", true, false, "LiveOnly"},
        {"/Moved/*.o", true, false, "Exclude"},
        {"/Moved/cache", false, true, "Exclude"},
    });
    for (char const* name : {"tree/a.tmp", "tree/keep.txt", "tree/b.o", "tree/sub/c.tmp", "tree/sub/d.txt",
                             "tree/cache/junk.bin"})
        ASSERT_TRUE(create(*mpoStore, QString::fromUtf8(name)));
    std::uint64_t const excluded = idOf(QStringLiteral("tree/b.o"));
    std::uint64_t const junk = idOf(QStringLiteral("tree/cache/junk.bin"));
    // The directories are tree, tree/sub and tree/cache. The rename brings them to two and the six
    // files to two, as b.o and junk.bin are removed and the two .tmp files stay but are not
    // counted.
    EXPECT_EQ(count(0), 3u);
    EXPECT_EQ(count(1), 6u);
    mpoChannel->mtRecords.clear();

    Store::SinkHandlePointer handle = open(QStringLiteral("tree"));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(mpoStore->rename(0, handle.get(), path(QStringLiteral("Moved")), 0, {}, &list));
    handle.reset();

    QMap<QString, EntryS> const top = listDirectory(*mpoStore, idOf(QStringLiteral("Moved")));
    EXPECT_EQ(top.keys(), (QStringList{QStringLiteral("a.tmp"), QStringLiteral("keep.txt"), QStringLiteral("sub")}));
    EXPECT_TRUE(top.value(QStringLiteral("a.tmp")).mbLiveOnly);
    EXPECT_FALSE(top.value(QStringLiteral("keep.txt")).mbLiveOnly);
    EXPECT_TRUE(keyOf(QStringLiteral("Moved/a.tmp"))->liveOnly()) << "the key follows its entry";
    QMap<QString, EntryS> const sub = listDirectory(*mpoStore, idOf(QStringLiteral("Moved/sub")));
    EXPECT_TRUE(sub.value(QStringLiteral("c.tmp")).mbLiveOnly);
    EXPECT_FALSE(sub.value(QStringLiteral("d.txt")).mbLiveOnly);
    EXPECT_EQ(mpoStore->fileNode(excluded, 0), 0u) << "the excluded file is gone";
    EXPECT_EQ(mpoStore->fileNode(junk, 0), 0u) << "the excluded directory went with its contents";
    EXPECT_EQ(count(0), 2u) << "the excluded directory is gone";
    EXPECT_EQ(count(1), 2u) << "live-only entries are not counted";
    EXPECT_EQ(eventTypes().count(Event::eDeleteFile), 5)
        << "two live-only files, the excluded file, the excluded directory and its file";

    // Moved back out of the rules' reach, the entries are counted again.
    handle = open(QStringLiteral("Moved"));
    ASSERT_TRUE(handle);
    // A list without rules, unlike the one before, lets the walk clear the live-only marks. The
    // two .tmp files are counted again, from 2 to 4.
    NotToBackup const none = linuxList({});
    EXPECT_TRUE(mpoStore->rename(0, handle.get(), path(QStringLiteral("back")), 0, {}, &none));
    handle.reset();
    EXPECT_FALSE(keyOf(QStringLiteral("back/sub/c.tmp"))->liveOnly());
    EXPECT_EQ(count(1), 4u);
    // The records were last cleared before the first rename, so this count spans both moves: the
    // first raised no New event and the second one for each .tmp file.
    EXPECT_EQ(eventTypes().count(Event::eNewFile), 2);
}

// The walk of a moved tree runs on a thread with a small stack: a walk
// that went one frame deeper per level (each holding a directory page) would
// overrun it long before the bottom.
TEST_F(StoreNamespace, ADeepTreeIsWalkedWithoutDeepeningTheStack)
{
    constexpr int DEPTH = 300;
    std::uint64_t parent = mpoStore->rootId();
    QStringList chain{QStringLiteral("deep")};
    NodeInfo const info = nodeInfo(*mpoStore);
    for (int level = 0; level < DEPTH; ++level) {
        // Each level is made directly under the id of the one before, without resolving the
        // growing path from the root again. The names are collected in chain for the lookup at the
        // end.
        DirKey key(parent, level == 0 ? QStringLiteral("deep") : QStringLiteral("l"), DirKey::DIRECTORY);
        std::shared_ptr<ActiveHandle> made = mpoStore->activeHandle(0, key, QStringList{key.name()}, 0, info);
        ASSERT_TRUE(made) << level;
        parent = made->fileId();
        if (level != 0)
            chain.append(QStringLiteral("l"));
    }
    DirKey leaf(parent, QStringLiteral("x.tmp"), 1);
    ASSERT_TRUE(mpoStore->activeHandle(0, leaf, QStringList{QStringLiteral("x.tmp")}, 0, info));
    NotToBackup const list = linuxList({{"/Moved/*.tmp", true, false, "LiveOnly"}});
    Store::SinkHandlePointer handle = open(QStringLiteral("deep"));
    ASSERT_TRUE(handle);

    bool renamed = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // The thread that uses the store brackets its work with beginThread() and endThread(). The
        // handle is released inside that bracket, not later on the main thread.
        mpoShared->beginThread();
        renamed = mpoStore->rename(0, handle.get(), path(QStringLiteral("Moved")), 0, {}, &list);
        handle.reset();
        mpoShared->endThread();
    }));
    // Spread over 300 levels, 512 KiB leaves about 1747 bytes a level, so the depth and the stack
    // size belong together: with fewer levels or a larger stack, a recursive walk might pass.
    thread->setStackSize(512 * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait(QDeadlineTimer(60000)));
    EXPECT_TRUE(renamed);
    // Only the top name changed, so the old chain with its first name replaced and the file added
    // leads to the bottom of the moved tree.
    chain[0] = QStringLiteral("Moved");
    chain.append(QStringLiteral("x.tmp"));
    Store::KeyPointer const key = mpoStore->locate(nullptr, chain, Store::DoNotBuildPath);
    ASSERT_TRUE(key);
    // The mark on the deepest file proves that the walk reached the bottom and did not merely
    // survive.
    EXPECT_TRUE(key->liveOnly());
    EXPECT_EQ(count(1), 0u);
}

} // namespace
