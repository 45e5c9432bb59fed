/*
 * Exercises a store's live file handles through creation, lookup, writing, versioning, renaming,
 * linking and removal, then checks what was left in directory pages, node records, events,
 * counters and trace text. The tests work on the fixture's open store, apart from one that opens a
 * store of its own. Where snapshots matter, a test opens a snapshot file for append, hands it to
 * the store, raises the current instance and makes its changes. It then closes the file, opens it
 * for delete to read the expired entries back, and detaches it from the store before the local
 * object goes.
 */
#include "versionstest.h"

#include "replication/repository/directorypages.h"
#include "replication/repository/snapshotfile.h"

namespace {

// The helpers look at the stored form instead of trusting the key that a lookup filled in: one
// decodes the entry from the raw directory page, the other reads the flag and type from the live
// node.
class ActiveHandleTest : public VersionsTest {
protected:
    // The entry that a key's position names, read from its directory's
    // pages: its file id and name.
    std::pair<std::uint64_t, QString> entryAt(DirKey const& key)
    {
        // The key's own id is the directory that holds the entry, while key.fileId() is the file
        // the entry names, so it is the directory that is opened here.
        std::shared_ptr<ActiveHandle> directory = mpoStore->activeHandle(key.id(), Store::MustExist);
        if (!directory)
            return {};
        std::shared_ptr<ActiveStream> data = directory->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
        if (!data)
            return {};
        char page[DirectoryPages::PAGE_SIZE];
        unsigned length = sizeof page;
        // The position is split into a page start and an offset in the page: 4196 gives the page
        // at 4096 and offset 100. The length is compared again after the call, because a short
        // read would leave part of the uninitialised page to be decoded as an entry.
        if (!directory->read(*data, key.position() & ~std::uint64_t(4095), page, length) || length != sizeof page)
            return {};
        unsigned const offset = static_cast<unsigned>(key.position() & 4095);
        // The stored length counts UTF-16 units, not bytes, which is what fromUtf16 expects as its
        // size. The numbers in the entry are little-endian whatever the host is.
        unsigned const units = qFromLittleEndian<quint32>(page + offset + DirectoryPages::ENTRY_NAME_LENGTH);
        QString const name =
            QString::fromUtf16(reinterpret_cast<char16_t const*>(page + offset + DirectoryPages::ENTRY_NAME), units);
        return {qFromLittleEndian<quint64>(page + offset + DirectoryPages::ENTRY_FILE_ID), name};
    }

    std::uint32_t typeWord(std::uint64_t fileId)
    {
        // Rebuilds the combined word from the node's separate flag and type, so that it can be
        // compared with a directory key's type word. A file id without a live node gives 0.
        FileNode::Pointer node = live(fileId);
        return node ? (node->liveOnly() ? FileNode::LIVE_ONLY : 0u) | node->type() : 0u;
    }
};

// Builds the tree, reopens the store and looks everything up again, so the answers must come from
// what was written to disk and not from handles of the first session.
TEST_F(ActiveHandleTest, AThreeLevelTreeFindsEveryEntryAfterReopening)
{
    // What a lookup must return later. The type also selects the check: files have their data
    // compared, directories their parent and their being non-empty.
    struct MadeS {
        std::uint64_t mulParent;
        QString msName;
        std::uint64_t mulId;
        std::uint32_t muiType;
        QByteArray mqData;
    };
    QList<MadeS> made;
    std::uint64_t const root = mpoStore->rootId();
    // Returns nothing because ASSERT_NE leaves with a plain return, which compiles only in a void
    // function. The directory helper below returns an id, so it has to use EXPECT_TRUE and an
    // explicit return.
    auto makeFile = [&](std::uint64_t parent, QString const& name) {
        // The data holds both name and parent id, so a mix-up between files of the same name, such
        // as the three called Notes.txt, shows up as wrong contents.
        QByteArray const data = (name + QStringLiteral(" in ") + QString::number(parent, 16)).toUtf8().repeated(300);
        std::uint64_t const id = fileWith(parent, name, data);
        ASSERT_NE(id, 0u);
        made.append({parent, name, id, FILE_TYPE, data});
    };
    auto makeDirectory = [&](std::uint64_t parent, QString const& name) -> std::uint64_t {
        std::shared_ptr<ActiveHandle> handle = create(parent, name, DirKey::DIRECTORY);
        EXPECT_TRUE(handle);
        if (!handle)
            return 0;
        made.append({parent, name, handle->fileId(), DirKey::DIRECTORY, {}});
        return handle->fileId();
    };
    makeFile(root, QStringLiteral("Top.txt"));
    for (int i = 0; i < 3; ++i) {
        std::uint64_t const level1 = makeDirectory(root, QStringLiteral("Dir%1").arg(i));
        makeFile(level1, QStringLiteral("Notes.txt"));
        for (int j = 0; j < 2; ++j) {
            std::uint64_t const level2 = makeDirectory(level1, QStringLiteral("Sub%1").arg(j));
            for (int k = 0; k < 3; ++k)
                makeFile(level2, QStringLiteral("File %1.DOC").arg(k));
        }
    }
    // Long names fill the root's first page and spill into a second.
    for (int n = 0; n < 40; ++n)
        makeFile(root, QStringLiteral("A rather long file name to fill the page number %1.bin").arg(n));
    // Three directories at the first level and two in each of them make 3 + 6 = 9. The files are
    // Top.txt, 3 Notes.txt, 6 * 3 = 18 DOC files and the 40 long names, 62 together.
    EXPECT_EQ(miDirectories, 9);
    EXPECT_EQ(miFiles, 1 + 3 + 18 + 40);

    reopen(1);
    for (MadeS const& entry : made) {
        SCOPED_TRACE(entry.msName.toStdString());
        // The search uses the upper-case form while the entry must still hold the name as created:
        // TOP.TXT has to find Top.txt and entryAt has to give back the mixed case.
        DirKey const key = keyOf(entry.mulParent, entry.msName.toUpper());
        EXPECT_EQ(key.fileId(), entry.mulId);
        EXPECT_EQ(key.type(), entry.muiType);
        EXPECT_FALSE(key.liveOnly());
        auto const [id, name] = entryAt(key);
        EXPECT_EQ(id, entry.mulId);
        EXPECT_EQ(name, entry.msName);
        if (entry.muiType == FILE_TYPE) {
            EXPECT_EQ(contents(entry.mulId), entry.mqData);
        } else {
            std::shared_ptr<ActiveHandle> directory = mpoStore->activeHandle(entry.mulId, Store::MustExist);
            ASSERT_TRUE(directory);
            EXPECT_EQ(mpoStore->parentId(*directory), entry.mulParent);
            // Holds for every directory made above, since the first level has Notes.txt and the
            // second has its DOC files.
            EXPECT_FALSE(mpoStore->emptyDirectory(key));
        }
    }
    std::shared_ptr<ActiveHandle> rootHandle = mpoStore->activeHandle(root, Store::MustExist);
    ASSERT_TRUE(rootHandle);
    // The root has 44 entries: Top.txt, three directories and 40 long names. The size grows by
    // whole pages, so two pages mean that lookups in the root had to work across a page boundary.
    EXPECT_EQ(rootHandle->dataSize(), 2u * DirectoryPages::PAGE_SIZE);
    // The root is its own parent, so a walk upwards must stop at the root id and cannot wait for a
    // parent of 0.
    EXPECT_EQ(mpoStore->parentId(*rootHandle), root);
    // Files and directories both report a new-file event, 62 + 9 = 71, and neither the reopening
    // nor the lookups add one.
    EXPECT_EQ(events({Event::eNewFile}).size(), made.size());
}

// Covers two kinds of refusal: names that are invalid in themselves, and a name that is only too
// long for a directory entry, where creation has to be undone.
TEST_F(ActiveHandleTest, NamesThatCannotStandInADirectoryAreRefused)
{
    QString const cases[] = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                             QStringLiteral("a") + QChar(0) + QStringLiteral("b")};
    for (QString const& name : cases) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(create(mpoStore->rootId(), name, FILE_TYPE));
        EXPECT_FALSE(create(mpoStore->rootId(), name, DirKey::DIRECTORY));
    }
    // A name the directory cannot hold gives back what was made for it.
    EXPECT_FALSE(create(mpoStore->rootId(), QString(2033, QLatin1Char('n')), FILE_TYPE));
    // The trace shows that the long name got as far as the directory entry. Counters at 0 and an
    // empty channel then prove that the refused creation left no file counted and announced
    // nothing.
    EXPECT_TRUE(traceText().contains(QStringLiteral("No entry for")));
    EXPECT_EQ(miFiles, 0);
    EXPECT_EQ(miDirectories, 0);
    EXPECT_TRUE(mpoChannel->mtRecords.isEmpty());
    EXPECT_FALSE(traceText().contains(QStringLiteral("#### Not New")));
}

TEST_F(ActiveHandleTest, OneHandlePerFileIdAndNoneWithoutANode)
{
    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("one"), "x");
    std::shared_ptr<ActiveHandle> a = mpoStore->activeHandle(id, Store::MustExist);
    std::shared_ptr<ActiveHandle> b = mpoStore->openActiveHandle(keyOf(mpoStore->rootId(), QStringLiteral("one")),
                                                                 Store::MustExist);
    // Lookup by id and lookup by directory key must meet in one object, because the pending
    // version lives in the handle and two handles for one file could disagree about it.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->parentOf(1), mpoStore->rootId());
    std::shared_ptr<DirKey> key = a->dirKey(1);
    EXPECT_EQ(key->name(), QStringLiteral("one"));
    EXPECT_EQ(key->fileId(), id);
    EXPECT_EQ(key->type(), FILE_TYPE);
    // A link number the file does not have gives parent 0 and a key with an empty name. The key
    // pointer itself is not null, so callers test the name.
    EXPECT_EQ(a->parentOf(2), 0u);
    EXPECT_TRUE(a->dirKey(2)->name().isEmpty());
    // Both references have to go before the list can be empty, which also shows that the store's
    // list does not keep a handle alive by itself.
    a.reset();
    b.reset();
    // A fresh handle once the old one is gone.
    EXPECT_TRUE(mpoStore->activeHandles().isEmpty());
    EXPECT_TRUE(mpoStore->activeHandle(id, Store::MustExist));

    EXPECT_FALSE(mpoStore->activeHandle(0, Store::MustExist));
    // The quiet lookup has to come first: the trace text accumulates, so after the MustExist
    // failure below its line could no longer be shown to be absent.
    EXPECT_FALSE(mpoStore->activeHandle(id + 77, Store::NeedNotExist));
    EXPECT_FALSE(traceText().contains(QStringLiteral("Error: `NeedNotExist == eExistance' failed.")));
    EXPECT_FALSE(mpoStore->activeHandle(id + 77, Store::MustExist));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Error: `NeedNotExist == eExistance' failed.")));
}

TEST_F(ActiveHandleTest, ChangesCopyOnlyWhenASnapshotOrAnotherHolderNeedsTheNode)
{
    // Declared before the snapshot file so that it is destroyed after it, and the directory is
    // still there while the file object exists.
    QTemporaryDir snapshots;
    SnapshotFile snapshot(snapshots.path(), 2);
    ASSERT_TRUE(snapshot.openForAppend());
    mpoStore->setSnapshotFiles(&snapshot, nullptr);

    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("doc"), "first");
    std::uint64_t const first = nodeOf(id);
    DirKey const key = keyOf(mpoStore->rootId(), QStringLiteral("doc"));
    std::shared_ptr<ActiveHandle> handle = mpoStore->openActiveHandle(key, Store::MustExist);
    std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::Dedup, 1);
    ASSERT_TRUE(stream);
    // Nothing written, nothing changed.
    EXPECT_TRUE(handle->write(*stream, 200, 0, "", 0, false, 1));
    // The node belongs to the current instance and has no other holder, so the change is made in
    // place and the node number stays. The data goes from "first" to "First".
    EXPECT_TRUE(handle->write(*stream, 200, 0, "F", 1, false, 1));
    EXPECT_EQ(nodeOf(id), first);
    EXPECT_EQ(handle->nodeNumber(), first);

    // The first change after a snapshot copies; the version follows the copy.
    mpoStore->setCurrentInstance(2);
    // Started before the write on purpose: the version names the node of instance 1, and the copy
    // made by the write has to move it to the new node.
    handle->version(key, QStringList{QStringLiteral("doc")}, QStringLiteral("u"), QStringLiteral("p"), RULE_SET,
                    {1});
    EXPECT_EQ(handle->pendingVersion().mulFileNode, first);
    EXPECT_TRUE(handle->write(*stream, 300, 0, "S", 1, false, 1));
    std::uint64_t const second = nodeOf(id);
    EXPECT_NE(second, first);
    EXPECT_EQ(handle->nodeNumber(), second);
    EXPECT_EQ(handle->pendingVersion().mulFileNode, second);
    ASSERT_EQ(events({Event::eCopyFile}).size(), 1);
    EXPECT_EQ(events({Event::eCopyFile})[0].mulObject, second);
    // The event pairs the new node number with the file id; the number of the node copied from is
    // not what mulPrevious carries.
    EXPECT_EQ(events({Event::eCopyFile})[0].mulPrevious, id);
    // The old node stays for the snapshot before instance 2, and the
    // snapshot file says that the entry of instance 1 expired.
    FileNode::Pointer old = mpoStore->passiveHandle(id, 2, Store::MustExist);
    // Asking for the file as of instance 2 leads to the node that was live before that instance
    // began, with the data it had then: "First", without the later "S".
    ASSERT_TRUE(old);
    EXPECT_EQ(old->nodeNumber(), first);
    EXPECT_EQ(old->referenceCount(), 1u);
    EXPECT_EQ(readStream(*old, NodeInfo::DATA), QByteArray("First"));

    // A second copy in the same instance releases the node in between.
    FileNode::Pointer between = live(id);
    // Stands for another holder of the live node. With two references the write may not change it
    // in place, although it already belongs to instance 2; the copy gives back one reference, so 1
    // remains.
    between->addReference();
    EXPECT_TRUE(handle->write(*stream, 400, 0, "T", 1, false, 1));
    std::uint64_t const third = nodeOf(id);
    EXPECT_NE(third, second);
    EXPECT_EQ(between->referenceCount(), 1u);
    EXPECT_EQ(readStream(*between, NodeInfo::DATA), QByteArray("Sirst"));
    EXPECT_EQ(contents(id), QByteArray("Tirst"));
    handle->clearEvent();

    ASSERT_TRUE(snapshot.close());
    ASSERT_TRUE(snapshot.openForDelete());
    // Only the first copy leaves an entry. The second replaced a node that was made in instance 2
    // itself, which no snapshot had taken in, so nothing expired.
    ASSERT_TRUE(snapshot.readEntry());
    EXPECT_EQ(snapshot.entryFileId(), id);
    EXPECT_EQ(snapshot.entryInstance(), 1u);
    EXPECT_FALSE(snapshot.readEntry());
    mpoStore->setSnapshotFiles(nullptr, nullptr);
}

// A version needs a file, at least one rule and a rule set other than 0. The first three calls
// each lack one of these and must leave the rule set at 0, which stands for no pending version.
TEST_F(ActiveHandleTest, VersionStartsOnlyForAVersionedFileWithoutOne)
{
    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("f"), "x");
    std::shared_ptr<ActiveHandle> directory = create(mpoStore->rootId(), QStringLiteral("d"), DirKey::DIRECTORY);
    ASSERT_TRUE(directory);
    DirKey const fileKey = keyOf(mpoStore->rootId(), QStringLiteral("f"));
    std::shared_ptr<ActiveHandle> file = mpoStore->activeHandle(id, Store::MustExist);
    QStringList const path{QStringLiteral("f")};

    directory->version(keyOf(mpoStore->rootId(), QStringLiteral("d")), path, {}, {}, RULE_SET, {1});
    EXPECT_EQ(directory->pendingVersion().muiRuleSet, 0u);
    file->version(fileKey, path, {}, {}, RULE_SET, {});
    EXPECT_EQ(file->pendingVersion().muiRuleSet, 0u);
    file->version(fileKey, path, {}, {}, 0, {1});
    EXPECT_EQ(file->pendingVersion().muiRuleSet, 0u);

    file->version(fileKey, path, QStringLiteral("me"), QStringLiteral("editor"), RULE_SET, {1, 2});
    Event::Version const pending = file->pendingVersion();
    EXPECT_EQ(pending.muiRuleSet, RULE_SET);
    EXPECT_EQ(pending.mulDirectory, mpoStore->rootId());
    EXPECT_EQ(pending.mulFileNode, nodeOf(id));
    EXPECT_EQ(pending.mulPrevFileNode, 0u);
    EXPECT_EQ(pending.muiLink, 1u);
    // With a version already pending the call changes nothing: path and rule set stay those of the
    // first call, so the oldest state since versioning began is the one kept.
    file->version(fileKey, QStringList{QStringLiteral("other")}, {}, {}, RULE_SET + 1, {5});
    EXPECT_EQ(file->pendingVersion().mtPath, path);
    EXPECT_EQ(file->pendingVersion().muiRuleSet, RULE_SET);
    file->clearEvent();
}

TEST_F(ActiveHandleTest, RenameRetiresTheVersionAsWeakOrStopsVersioning)
{
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const id = fileWith(root, QStringLiteral("old"), "x");
    std::shared_ptr<ActiveHandle> file = mpoStore->activeHandle(id, Store::MustExist);
    file->version(keyOf(root, QStringLiteral("old")), QStringList{QStringLiteral("old")}, {}, {}, RULE_SET, {1});
    // Retires the version pending under the old name and starts another under the new one. The
    // retired one is marked weak and holds no node, while the new one is not weak.
    file->rename(root, QStringList{QStringLiteral("new")}, QStringLiteral("u"), QStringLiteral("p"), RULE_SET, {1});
    ASSERT_EQ(mpoStore->retireList().size(), 1u);
    Store::RetiredVersion const& weak = *mpoStore->retireList().front();
    EXPECT_EQ(weak.msName, QStringLiteral("old"));
    EXPECT_FALSE(weak.mpoNode);
    EXPECT_TRUE(weak.moEvent.mbWeak);
    EXPECT_EQ(file->pendingVersion().mtPath, QStringList{QStringLiteral("new")});
    EXPECT_EQ(file->pendingVersion().muiRuleSet, RULE_SET);
    EXPECT_FALSE(file->pendingVersion().mbWeak);

    // Rule set 0 and no rules mean that the new place is not versioned: the version pending as
    // "new" is retired, and none follows it.
    file->rename(root, QStringList{QStringLiteral("elsewhere")}, {}, {}, 0, {});
    EXPECT_EQ(file->pendingVersion().muiRuleSet, 0u);
    ASSERT_EQ(mpoStore->retireList().size(), 2u);
    EXPECT_FALSE(mpoStore->retireList().back()->mpoNode);
    EXPECT_EQ(mpoStore->retireList().back()->msName, QStringLiteral("new"));
    file.reset();
    // Both retired versions are weak and without a node, so moving the clock on after the handle
    // is gone must not turn either of them into a version event.
    mpoStore->timeStamp(1000);
    EXPECT_TRUE(versionEvents().isEmpty());
}

TEST_F(ActiveHandleTest, RemovingTheLastLinkOfAnOlderFileKeepsItsNodeForThatInstance)
{
    QTemporaryDir snapshots;
    SnapshotFile snapshot(snapshots.path(), 2);
    ASSERT_TRUE(snapshot.openForAppend());
    mpoStore->setSnapshotFiles(&snapshot, nullptr);
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const old = fileWith(root, QStringLiteral("old"), "kept");
    std::uint64_t const oldNode = nodeOf(old);
    // Separates the two files: "old" belongs to instance 1 and may be needed by a snapshot,
    // "fresh" begins in instance 2 and has no earlier instance to be kept for.
    mpoStore->setCurrentInstance(2);
    std::uint64_t const fresh = fileWith(root, QStringLiteral("fresh"), "gone");
    std::uint64_t const freshNode = nodeOf(fresh);
    EXPECT_EQ(miFiles, 2);

    DirKey oldKey = keyOf(root, QStringLiteral("old"));
    DirKey freshKey = keyOf(root, QStringLiteral("fresh"));
    EXPECT_TRUE(mpoStore->removeEntry(oldKey));
    EXPECT_TRUE(mpoStore->removeEntry(freshKey));
    EXPECT_EQ(miFiles, 0);
    DirKey probe(root, QStringLiteral("old"), 0);
    EXPECT_FALSE(mpoStore->findKey(probe));
    // The root's key is put together by hand, with the root as both the directory and the file,
    // since the root is its own parent.
    DirKey rootKey(root, QString(), DirKey::DIRECTORY);
    rootKey.setFileId(root);
    EXPECT_TRUE(mpoStore->emptyDirectory(rootKey));
    ASSERT_EQ(events({Event::eDeleteFile}).size(), 2);

    // The file of instance 1 is still there for the snapshot that ended it.
    FileNode::Pointer kept = mpoStore->passiveHandle(old, 2, Store::MustExist);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->nodeNumber(), oldNode);
    EXPECT_EQ(readStream(*kept, NodeInfo::DATA), QByteArray("kept"));
    // The pointer of the removed file still leads to its node, whereas the one for "fresh" gives
    // 0. A node number alone therefore does not show that a file still has a directory entry.
    EXPECT_EQ(nodeOf(old), oldNode);
    // The file of instance 2 is gone with its node.
    EXPECT_EQ(nodeOf(fresh), 0u);
    EXPECT_FALSE(mpoStore->passiveHandle(freshNode, Store::NeedNotExist));

    // The root directory's first change in instance 2 copied it too.
    ASSERT_TRUE(snapshot.close());
    ASSERT_TRUE(snapshot.openForDelete());
    QList<std::pair<std::uint64_t, std::uint32_t>> expired;
    while (snapshot.readEntry())
        expired.append({snapshot.entryFileId(), snapshot.entryInstance()});
    // The order follows the changes: creating "fresh" in instance 2 altered the root directory
    // first, and removing "old" came later. "fresh" has no entry because it did not exist in
    // instance 1.
    EXPECT_EQ(expired, (QList<std::pair<std::uint64_t, std::uint32_t>>{{root, 1}, {old, 1}}));
    mpoStore->setSnapshotFiles(nullptr, nullptr);
}

TEST_F(ActiveHandleTest, ANonEmptyDirectoryIsNotRemoved)
{
    std::uint64_t const root = mpoStore->rootId();
    std::shared_ptr<ActiveHandle> directory = create(root, QStringLiteral("d"), DirKey::DIRECTORY);
    ASSERT_TRUE(directory);
    std::uint64_t const inner = fileWith(directory->fileId(), QStringLiteral("f"), "x");
    DirKey directoryKey = keyOf(root, QStringLiteral("d"));
    EXPECT_FALSE(mpoStore->emptyDirectory(directoryKey));
    // The refusal must come before anything is taken away, so the directory count stays at 1 and
    // the same key can be used again once the inner file is gone.
    EXPECT_FALSE(mpoStore->removeEntry(directoryKey));
    EXPECT_EQ(miDirectories, 1);
    DirKey innerKey = keyOf(directory->fileId(), QStringLiteral("f"));
    EXPECT_EQ(innerKey.fileId(), inner);
    EXPECT_TRUE(mpoStore->removeEntry(innerKey));
    EXPECT_TRUE(mpoStore->emptyDirectory(directoryKey));
    EXPECT_TRUE(mpoStore->removeEntry(directoryKey));
    EXPECT_EQ(miDirectories, 0);
    EXPECT_EQ(miFiles, 0);
}

TEST_F(ActiveHandleTest, LiveOnlyEntriesFollowTheModeTheyAreOpenedWith)
{
    std::uint64_t const root = mpoStore->rootId();
    std::shared_ptr<ActiveHandle> hidden = create(root, QStringLiteral("cache"), FILE_TYPE, 100, 2);
    ASSERT_TRUE(hidden);
    std::uint64_t const hiddenId = hidden->fileId();
    hidden.reset();
    // The flag is kept twice, in the node and in the directory entry, and both must agree. A
    // live-only file is neither counted nor announced as new.
    EXPECT_EQ(typeWord(hiddenId), FileNode::LIVE_ONLY | FILE_TYPE);
    EXPECT_TRUE(keyOf(root, QStringLiteral("cache")).liveOnly());
    EXPECT_TRUE(events({Event::eNewFile}).isEmpty());
    EXPECT_TRUE(traceText().contains(QStringLiteral("#### Not New")));
    EXPECT_EQ(miFiles, 0);

    std::uint64_t const plainId = fileWith(root, QStringLiteral("plain"), "x");
    // The rows build on each other, so their order matters. Mode 2 sets the flag, 0 and 1 clear it
    // and -1 leaves it: "plain" goes from clear to set, stays set under -1 and is cleared by the
    // last row.
    struct CaseS {
        QString msName;
        int miMode;
        bool mbLiveOnly;
    } const cases[] = {
        {QStringLiteral("cache"), -1, true},  {QStringLiteral("cache"), 2, true},
        {QStringLiteral("cache"), 0, false},  {QStringLiteral("plain"), 1, false},
        {QStringLiteral("plain"), 2, true},   {QStringLiteral("plain"), -1, true},
        {QStringLiteral("plain"), 1, false},
    };
    for (CaseS const& test : cases) {
        SCOPED_TRACE(test.msName.toStdString() + " mode " + std::to_string(test.miMode));
        DirKey key = keyOf(root, test.msName);
        // Opening with a mode must bring three places into line: the key passed in, the entry in
        // the directory and the node. The checks below read each of them, and the last one shows
        // that the type bits are untouched.
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(test.miMode, key, Store::MustExist);
        ASSERT_TRUE(handle);
        EXPECT_EQ(key.liveOnly(), test.mbLiveOnly);
        EXPECT_EQ(keyOf(root, test.msName).liveOnly(), test.mbLiveOnly);
        EXPECT_EQ((typeWord(handle->fileId()) & FileNode::LIVE_ONLY) != 0, test.mbLiveOnly);
        EXPECT_EQ(key.typeWord() & ~FileNode::LIVE_ONLY, FILE_TYPE);
    }
    EXPECT_NE(hiddenId, plainId);
}

TEST_F(ActiveHandleTest, TheFirstExtraLinkIsLinkTwo)
{
    std::uint64_t const id = fileWith(mpoStore->rootId(), QStringLiteral("f"), "x");
    std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(id, Store::MustExist);
    // The name a file is created with is link 1 and does not count as linked, so numbering of
    // added links goes on with 2.
    EXPECT_TRUE(handle->notLinked());
    EXPECT_EQ(handle->addLink(0, 1), 2u);
    EXPECT_FALSE(handle->notLinked());
    EXPECT_EQ(handle->addLink(0, 1), 3u);
    std::uint64_t node = 0;
    // Links 1 and 3 are left after this, so the file stays in use and no node number is handed
    // back.
    EXPECT_EQ(handle->removeLink(2, node), 2u);
    EXPECT_EQ(node, 0u);
}

TEST_F(ActiveHandleTest, HandlesWithoutANodeAnswerEmpty)
{
    // Built directly with a null node, since the store hands out no handle for an id without one.
    // The calls below must answer with false, 0 or empty and must not touch the node.
    ActiveHandle handle(mpoStore.get(), nullptr, 99);
    ActiveStream none(nullptr);
    std::uint64_t node = 0;
    unsigned length = 4;
    char buffer[4];
    std::uint32_t times[5] = {};
    EXPECT_FALSE(handle.write(none, 1, 0, "abcd", 4, false, 1));
    EXPECT_FALSE(handle.truncate(none, 1, 0, 0, true, 1));
    EXPECT_FALSE(handle.attributes(1, 1));
    EXPECT_FALSE(handle.createStream(NodeInfo::DATA, Store::Dedup, 1));
    EXPECT_FALSE(handle.openStream(NodeInfo::DATA, Store::Dedup, 1));
    EXPECT_FALSE(handle.removeStream(QStringLiteral("Ea"), 1));
    EXPECT_FALSE(handle.renameStream(QStringLiteral("a"), QStringLiteral("b"), 1));
    EXPECT_EQ(handle.addLink(0, 1), 0u);
    EXPECT_EQ(handle.removeLink(1, node), 0u);
    EXPECT_FALSE(handle.read(none, 0, buffer, length));
    EXPECT_EQ(handle.size(none), 0u);
    EXPECT_EQ(handle.size(NodeInfo::DATA), 0u);
    EXPECT_EQ(handle.dataSize(), 0u);
    // Has no result to compare; the call only has to return without a node to read from.
    handle.times(times);
    EXPECT_EQ(handle.type(), 0u);
    EXPECT_TRUE(handle.notLinked());
    EXPECT_FALSE(handle.placeHolder());
    EXPECT_TRUE(handle.streamList().isEmpty());
    EXPECT_EQ(handle.nodeNumber(), 0u);
    EXPECT_FALSE(handle.versionMark());
    EXPECT_TRUE(handle.rootMachine().isEmpty());
}

TEST_F(ActiveHandleTest, PendingVersionsComeBackThroughTheRestoredVersionTable)
{
    std::uint64_t const root = mpoStore->rootId();
    std::uint64_t const id = fileWith(root, QStringLiteral("open.txt"), "x");
    std::uint64_t const node = nodeOf(id);
    AlignedPackBuffer saved(4096);
    {
        // The scope ends the handle before the store is reopened, so the version found later can
        // only come from the saved bytes.
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(id, Store::MustExist);
        handle->version(keyOf(root, QStringLiteral("open.txt")), QStringList{QStringLiteral("open.txt")},
                        QStringLiteral("u"), QStringLiteral("p"), RULE_SET, {4, 5});
        ASSERT_TRUE(handle->save(saved));
        // What the state file keeps waits there; this handle lets go of it.
        handle->clearEvent();
    }
    // A copy of the packed bytes that does not depend on the pack buffer; it stays in scope for as
    // long as the unpack buffer reads.
    QByteArray const bytes(saved.extent().data(), static_cast<qsizetype>(saved.extent().size()));
    reopen(1);
    AlignedUnpackBuffer unpack;
    unpack.fromRawData(bytes);
    // A format number of 4 is refused without using up the data, because the next call restores
    // from the same buffer with 3.
    EXPECT_FALSE(mpoStore->restoreVersion(4, unpack));
    ASSERT_TRUE(mpoStore->restoreVersion(3, unpack));
    EXPECT_TRUE(mpoStore->restoreVersion(3, unpack)); // no more data
    // The restored version is claimed by file id and node number together. The plain lookup below
    // must then return this same handle, so the version is not tied to a second object.
    std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(id, node);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->pendingVersion().muiRuleSet, RULE_SET);
    EXPECT_EQ(handle->pendingVersion().mtRules, (QList<std::uint32_t>{4, 5}));
    EXPECT_EQ(handle->pendingVersion().mulFileNode, node);
    EXPECT_EQ(mpoStore->activeHandle(id, Store::MustExist).get(), handle.get());
    mpoStore->clearRestoredVersions();
    handle->clearEvent();
}

TEST_F(ActiveHandleTest, AStoreWithoutIdLetsTheOldNodeGoAtOnce)
{
    QTemporaryDir directory;
    // Store number 0 differs from the fixture's store in what it does with a replaced node: it
    // keeps none for an earlier instance.
    Store::Pointer zero = Store::openNodes(0, directory.path(), NodeInfo::eCaseInsensitive, 1, true);
    ASSERT_TRUE(zero);
    // The file is made by hand from a raw record. Counts, type and node information are filled in
    // before the record is released and before an id points to it.
    char* record = zero->newNode();
    ASSERT_NE(record, nullptr);
    FileNode::setWord(record, FileNode::LINK_COUNT, 1);
    FileNode::setWord(record, FileNode::REFERENCE_COUNT, 1);
    FileNode::setWord(record, FileNode::TYPE_WORD, FILE_TYPE);
    ASSERT_TRUE(zero->updateNodeInfo(record, NodeInfo(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode)));
    // Read while the record is still held, because the pointer is not to be used after
    // releaseFileNode.
    std::uint64_t const first = FileNode::nodeNumber(record);
    zero->releaseFileNode(record, false);
    std::uint64_t const id = zero->nodePointer().newId(first, 1);
    // The node was entered under instance 1, so the next change has to copy it. Creating a stream
    // below is that change, and the node number differs afterwards.
    zero->setCurrentInstance(2);
    {
        std::shared_ptr<ActiveHandle> handle = zero->activeHandle(id, Store::MustExist);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->createStream(NodeInfo::DATA, Store::Dedup, 1));
        EXPECT_NE(handle->nodeNumber(), first);
    }
    // In a store with a number the old node would still be found for instance 1, as in the removal
    // test above; here it is gone as soon as the copy has replaced it.
    EXPECT_FALSE(zero->passiveHandle(first, Store::NeedNotExist));
    EXPECT_NE(zero->fileNode(id, 0), first);
    zero.reset();
}

} // namespace
