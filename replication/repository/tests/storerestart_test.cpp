// Stores made and opened through the registry, changed through active
// handles, stopped cleanly and started again.

#include "storefilestest.h"
#include "versionstest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/directorycheck.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/storestate.h"

#include "baselibrary/blocksjournal.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/pagedlist.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <functional>

namespace {

constexpr std::uint32_t FILE_TYPE = 1;
constexpr std::uint32_t RULE_SET = 3;
constexpr std::uint32_t T0 = 5000;

class StoreRestart : public StoreFilesTest {
protected:
    void SetUp() override
    {
        StoreFilesTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    }

    static std::shared_ptr<ActiveHandle> create(Store& store, std::uint64_t parent, QString const& name,
                                                std::uint32_t type)
    {
        DirKey key(parent, DirKey::fold(name, store.caseSensitive()), type);
        NodeInfo const info(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
        return store.activeHandle(0, key, QStringList{name}, T0, info);
    }

    static bool write(ActiveHandle& handle, QByteArray const& data, std::uint32_t time, std::uint32_t link = 1)
    {
        std::shared_ptr<ActiveStream> stream = handle.openStream(NodeInfo::DATA, Store::Dedup, link);
        if (!stream)
            stream = handle.createStream(NodeInfo::DATA, Store::Dedup, link);
        return stream && handle.write(*stream, time, 0, data.constData(), static_cast<unsigned>(data.size()), false,
                                      link);
    }

    static QByteArray contents(ActiveHandle& handle, QString const& name = NodeInfo::DATA)
    {
        std::shared_ptr<ActiveStream> stream = handle.openStream(name, Store::Dedup, 1);
        if (!stream)
            return "<no stream>";
        QByteArray bytes(static_cast<qsizetype>(handle.size(*stream)), '\0');
        unsigned length = static_cast<unsigned>(bytes.size());
        if (length != 0 && !handle.read(*stream, 0, bytes.data(), length))
            return "<no read>";
        return bytes.left(length);
    }

    static DirKey keyOf(Store& store, std::uint64_t parent, QString const& name)
    {
        DirKey key(parent, DirKey::fold(name, store.caseSensitive()), 0);
        EXPECT_TRUE(store.findKey(key)) << name.toStdString();
        return key;
    }

    // The sink's versioned save: opens the file, starts its version, writes.
    // The handle is handed back still open.
    static std::shared_ptr<ActiveHandle> versionedSave(Store& store, QString const& name, QByteArray const& data,
                                                       std::uint32_t time)
    {
        store.timeStamp(time);
        DirKey key = keyOf(store, store.rootId(), name);
        std::shared_ptr<ActiveHandle> handle = store.openActiveHandle(key, Store::MustExist);
        EXPECT_TRUE(handle);
        if (!handle)
            return handle;
        handle->version(key, QStringList{name}, QStringLiteral("user"), QStringLiteral("process"), RULE_SET, {9});
        EXPECT_TRUE(write(*handle, data, time, key.linkNumber()));
        return handle;
    }

    // The object of every version event sent so far.
    QList<std::uint64_t> versionObjects() const
    {
        QList<std::uint64_t> objects;
        for (QByteArray const& record : mpoChannel->mtRecords) {
            std::uint32_t const type = qFromLittleEndian<quint32>(record.constData());
            if (type == Event::eVersion || type == Event::eVersionResync || type == Event::eVersionWeak)
                objects.append(qFromLittleEndian<quint64>(record.constData() + 16));
        }
        return objects;
    }

    boost::shared_ptr<RecordingChannel> mpoChannel;
};

TEST_F(StoreRestart, ANewStoreHasARootDirectoryMadeThroughActiveHandles)
{
    Store::Pointer store = Store::create(0xA0, stream(), true);
    ASSERT_TRUE(store);
    std::shared_ptr<ActiveHandle> root = store->activeHandle(store->rootId(), Store::MustExist);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type() & FileNode::TYPE_MASK, FileNode::DIRECTORY);
    EXPECT_EQ(root->rootMachine(), QStringLiteral("source@1"));
    EXPECT_EQ(root->rootName(), QStringLiteral("Source files"));
    // Its own page names it as its parent; the root is not counted.
    EXPECT_EQ(store->parentId(*root), store->rootId());
    EXPECT_EQ(store->control().matStatistics[0], 0u);
    std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), QStringLiteral("a.txt"), FILE_TYPE);
    ASSERT_TRUE(file);
    EXPECT_EQ(store->control().matStatistics[1], 1u);
}

TEST_F(StoreRestart, ATreeMadeThroughActiveHandlesIsFoundAfterReopening)
{
    // One entry of the tree as it was made.
    struct EntryS {
        std::uint64_t mulParent;
        QString msName;
        std::uint64_t mulFileId;
        std::uint32_t muiType;
        QByteArray mqData;
    };
    for (bool caseSensitive : {true, false}) {
        SCOPED_TRACE(caseSensitive);
        std::uint64_t const storeId = caseSensitive ? 0xB0 : 0xB1;
        QList<EntryS> entries;
        {
            Store::Pointer store = Store::create(storeId, stream(), caseSensitive);
            ASSERT_TRUE(store);
            auto add = [&](std::uint64_t parent, QString const& name, std::uint32_t type) -> std::uint64_t {
                std::shared_ptr<ActiveHandle> handle = create(*store, parent, name, type);
                EXPECT_TRUE(handle) << name.toStdString();
                if (!handle)
                    return 0;
                QByteArray data;
                if (type == FILE_TYPE) {
                    data = name.toUtf8().repeated(1 + static_cast<int>(entries.size()) * 40);
                    EXPECT_TRUE(write(*handle, data, T0));
                }
                entries.append({parent, name, handle->fileId(), type, data});
                return handle->fileId();
            };
            std::function<void(std::uint64_t, QString const&, int)> fill = [&](std::uint64_t parent,
                                                                                QString const& prefix, int level) {
                for (int i = 0; i < 2; ++i)
                    add(parent, QStringLiteral("%1File%2.txt").arg(prefix).arg(i), FILE_TYPE);
                if (level == 3)
                    return;
                for (int i = 0; i < 2; ++i) {
                    QString const name = QStringLiteral("%1Dir%2").arg(prefix).arg(i);
                    if (std::uint64_t const directory = add(parent, name, DirKey::DIRECTORY))
                        fill(directory, name, level + 1);
                }
            };
            fill(store->rootId(), QStringLiteral("L"), 0);
            ASSERT_FALSE(HasFailure());
        }
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        int directories = 0;
        int files = 0;
        for (EntryS const& entry : entries) {
            SCOPED_TRACE(entry.msName.toStdString());
            // An insensitive store finds the name in any case.
            QString const asked = caseSensitive ? entry.msName : entry.msName.toUpper();
            DirKey key = keyOf(*store, entry.mulParent, asked);
            EXPECT_EQ(key.fileId(), entry.mulFileId);
            EXPECT_EQ(key.type(), entry.muiType);
            std::shared_ptr<ActiveHandle> handle = store->openActiveHandle(key, Store::MustExist);
            ASSERT_TRUE(handle);
            if (entry.muiType == DirKey::DIRECTORY) {
                ++directories;
                EXPECT_EQ(store->parentId(*handle), entry.mulParent);
            } else {
                ++files;
                EXPECT_EQ(contents(*handle), entry.mqData);
            }
        }
        if (caseSensitive) {
            DirKey other(store->rootId(), QStringLiteral("lfile0.txt"), 0);
            EXPECT_FALSE(store->findKey(other));
        }
        EXPECT_EQ(directories, 14);
        EXPECT_EQ(files, 30);
        Store::ControlS const control = store->control();
        EXPECT_EQ(control.matStatistics[0], std::uint64_t(directories));
        EXPECT_EQ(control.matStatistics[1], std::uint64_t(files));
        EXPECT_TRUE(QFileInfo(store->snapshotDirectory()).isDir());
    }
}

// A kill can lose the last writes of the control block's counts while the
// entries they counted stay in the tree: a store opened after an unclean stop
// counts its tree again.
TEST_F(StoreRestart, CountsLeftBehindByAnUncleanStopAreRecountedFromTheTree)
{
    std::uint64_t const storeId = 0xC0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        std::shared_ptr<ActiveHandle> directory =
            create(*store, store->rootId(), QStringLiteral("D"), DirKey::DIRECTORY);
        ASSERT_TRUE(directory);
        ASSERT_TRUE(create(*store, store->rootId(), QStringLiteral("a"), FILE_TYPE));
        ASSERT_TRUE(create(*store, store->rootId(), QStringLiteral("b"), FILE_TYPE));
        ASSERT_TRUE(create(*store, directory->fileId(), QStringLiteral("c"), FILE_TYPE));
        EXPECT_EQ(store->control().matStatistics[0], 1u);
        EXPECT_EQ(store->control().matStatistics[1], 3u);
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    // The control block as a kill would leave it: still in use, its counts
    // short of the tree.
    {
        QFile files(QDir(storeDirectory).filePath(Store::FILES));
        ASSERT_TRUE(files.open(QIODevice::ReadWrite));
        ASSERT_TRUE(files.seek(Store::FILES_BLOCK_SIZE));
        QByteArray block = files.read(Store::FILES_BLOCK_SIZE);
        ASSERT_EQ(block.size(), qsizetype(Store::FILES_BLOCK_SIZE));
        Store::ControlS control;
        ASSERT_EQ(control.decode(block.constData()), Store::ControlS::eCurrent);
        control.matStatistics[0] = 0;
        control.matStatistics[1] = 2;
        control.mbInUse = true;
        control.encode(block.data());
        ASSERT_TRUE(files.seek(Store::FILES_BLOCK_SIZE));
        ASSERT_EQ(files.write(block), block.size());
    }
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        EXPECT_EQ(store->control().matStatistics[0], 1u);
        EXPECT_EQ(store->control().matStatistics[1], 3u);
        // As its sink does once it has asked for a resynchronisation.
        store->uncleanStopTaken();
    }
    closeAll();
    DirectoryCheck::ReportS report;
    DirectoryCheck(msStreams, msData, {storeDirectory}).run(report);
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.mulStores, 1u);
}

namespace {

// What a kill between a page write and its index change leaves: the entry in
// the directory's pages, its key gone from the index. The test takes the keys
// out of the closed index itself.
void dropKeys(QString const& storeDirectory, QList<QPair<std::uint64_t, QString>> const& names)
{
    Quarn::BPlusTree index;
    ASSERT_TRUE(index.open(QDir(storeDirectory).filePath(Store::TREE)));
    for (auto const& [directory, name] : names) {
        DirKey key(directory, name, 0);
        ASSERT_TRUE(index.find(key)) << name.toStdString();
        ASSERT_TRUE(index.remove(key)) << name.toStdString();
    }
    ASSERT_TRUE(index.close());
}

// Points the key of a name at another entry position and file id, as the
// key of a create whose page never reached the disk is left.
void moveKey(QString const& storeDirectory, std::uint64_t directory, QString const& name, std::uint64_t position,
             std::uint64_t fileId)
{
    Quarn::BPlusTree index;
    ASSERT_TRUE(index.open(QDir(storeDirectory).filePath(Store::TREE)));
    DirKey key(directory, name, 0);
    ASSERT_TRUE(index.find(key)) << name.toStdString();
    key.setPosition(position);
    key.setFileId(fileId);
    ASSERT_TRUE(index.update(key)) << name.toStdString();
    ASSERT_TRUE(index.close());
}

// The control block's in-use mark, as a process that never closed the store
// leaves it.
void markInUse(QString const& storeDirectory)
{
    QFile files(QDir(storeDirectory).filePath(Store::FILES));
    ASSERT_TRUE(files.open(QIODevice::ReadWrite));
    ASSERT_TRUE(files.seek(Store::FILES_BLOCK_SIZE));
    QByteArray block = files.read(Store::FILES_BLOCK_SIZE);
    ASSERT_EQ(block.size(), qsizetype(Store::FILES_BLOCK_SIZE));
    Store::ControlS control;
    ASSERT_EQ(control.decode(block.constData()), Store::ControlS::eCurrent);
    control.mbInUse = true;
    control.encode(block.data());
    ASSERT_TRUE(files.seek(Store::FILES_BLOCK_SIZE));
    ASSERT_EQ(files.write(block), block.size());
}

// The checker's problems with a store; the tests' stores have had their
// unclean stop taken, as their sinks would, before they are checked.
QStringList directoryProblems(QString const& streams, QString const& data, QString const& storeDirectory)
{
    DirectoryCheck::ReportS report;
    DirectoryCheck(streams, data, {storeDirectory}).run(report);
    return report.mtProblems;
}

// The by-path create a sink replays after the restart.
Store::SinkHandlePointer createByPath(Store& store, QStringList const& path)
{
    NodeInfo const info(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
    return store.createStream(0, path, NodeInfo::DATA, info, FILE_TYPE, Quarn::Extent(), Store::VersioningS(),
                              Store::DoNotDedup);
}

} // namespace

// Entries a kill left without their keys are keyed again when the store
// opens, so that a replayed create finds them instead of adding a second
// entry of the name; one whose file id names no node any more is dropped.
TEST_F(StoreRestart, EntriesAKillLeftWithoutTheirKeysAreKeyedAgainOnTheNextOpen)
{
    std::uint64_t const storeId = 0xC1;
    std::uint64_t root = 0;
    std::uint64_t directoryId = 0;
    std::uint64_t a = 0;
    std::uint64_t d = 0;
    DirKey before;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        std::shared_ptr<ActiveHandle> directory = create(*store, root, QStringLiteral("D"), DirKey::DIRECTORY);
        ASSERT_TRUE(directory);
        directoryId = directory->fileId();
        for (QString const& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("gone")})
            ASSERT_TRUE(create(*store, root, name, FILE_TYPE));
        std::shared_ptr<ActiveHandle> inner = create(*store, directoryId, QStringLiteral("d"), FILE_TYPE);
        ASSERT_TRUE(inner);
        d = inner->fileId();
        before = keyOf(*store, root, QStringLiteral("a"));
        a = before.fileId();
        // A create cut short before its node pointer reached the disk.
        ASSERT_TRUE(store->nodePointer().freeId(keyOf(*store, root, QStringLiteral("gone")).fileId()));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    dropKeys(storeDirectory, {{root, QStringLiteral("a")}, {directoryId, QStringLiteral("d")},
                              {root, QStringLiteral("gone")}});
    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        DirKey const after = keyOf(*store, root, QStringLiteral("a"));
        EXPECT_EQ(after.fileId(), a);
        EXPECT_EQ(after.position(), before.position());
        EXPECT_EQ(after.typeWord(), before.typeWord());
        EXPECT_EQ(keyOf(*store, directoryId, QStringLiteral("d")).fileId(), d);
        DirKey gone(root, QStringLiteral("gone"), 0);
        EXPECT_FALSE(store->findKey(gone));
        EXPECT_EQ(store->control().matStatistics[0], 1u);
        EXPECT_EQ(store->control().matStatistics[1], 3u);
        // The replayed create takes the entry that is there, and gives the
        // file the Data stream its cut-short create never made.
        Store::SinkHandlePointer const replayed = createByPath(*store, {QStringLiteral("a")});
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->fileId(), a);
        EXPECT_EQ(keyOf(*store, root, QStringLiteral("a")).fileId(), a);
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// A file deleted and made again in a batch the kill cut short leaves, on the
// page, the old entry naming a node no longer there and, in the index, the
// new key pointing where its entry never got: both go when the store opens,
// so that the name is not listed with nothing behind it.
TEST_F(StoreRestart, AKeyLeftPointingWhereNoEntryIsGoesWithTheDeadEntryOfItsName)
{
    std::uint64_t const storeId = 0xC5;
    std::uint64_t root = 0;
    std::uint64_t kept = 0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        std::shared_ptr<ActiveHandle> other = create(*store, root, QStringLiteral("kept"), FILE_TYPE);
        ASSERT_TRUE(other);
        kept = other->fileId();
        ASSERT_TRUE(create(*store, root, QStringLiteral("again"), FILE_TYPE));
        ASSERT_TRUE(store->nodePointer().freeId(keyOf(*store, root, QStringLiteral("again")).fileId()));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    moveKey(storeDirectory, root, QStringLiteral("again"), 64 * DirectoryPages::PAGE_SIZE, 0x7777);
    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        DirKey again(root, QStringLiteral("again"), 0);
        EXPECT_FALSE(store->findKey(again));
        EXPECT_EQ(keyOf(*store, root, QStringLiteral("kept")).fileId(), kept);
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// A create cut short by a kill before the file's Data stream reached the disk
// leaves its entry and a node without streams: the open after the unclean stop
// gives the file the empty Data stream a new file has, so that no entry is
// left that cannot be opened, whether or not its create is ever replayed.
TEST_F(StoreRestart, AFileAKillLeftWithoutItsDataStreamGetsAnEmptyOneOnTheNextOpen)
{
    std::uint64_t const storeId = 0xC4;
    std::uint64_t cut = 0;
    std::uint64_t whole = 0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        std::shared_ptr<ActiveHandle> directory =
            create(*store, store->rootId(), QStringLiteral("D"), DirKey::DIRECTORY);
        ASSERT_TRUE(directory);
        std::shared_ptr<ActiveHandle> file = create(*store, directory->fileId(), QStringLiteral("cut"), FILE_TYPE);
        ASSERT_TRUE(file);
        cut = file->fileId();
        std::shared_ptr<ActiveHandle> other = create(*store, store->rootId(), QStringLiteral("whole"), FILE_TYPE);
        ASSERT_TRUE(other);
        ASSERT_TRUE(write(*other, "kept", T0));
        whole = other->fileId();
        EXPECT_EQ(contents(*file), QByteArray("<no stream>"));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        std::shared_ptr<ActiveHandle> file = store->activeHandle(cut, Store::MustExist);
        ASSERT_TRUE(file);
        EXPECT_EQ(contents(*file), QByteArray(""));
        std::shared_ptr<ActiveHandle> other = store->activeHandle(whole, Store::MustExist);
        ASSERT_TRUE(other);
        EXPECT_EQ(contents(*other), QByteArray("kept"));
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// A create cut short by a kill before the file's security reached the disk
// leaves a file without its Security stream (read back with the default
// mode); the create replayed after the unclean stop finds the file and gives
// it the create's security, and a replay over a file that has one replaces it.
TEST_F(StoreRestart, AReplayedCreateGivesTheFileItFindsTheCreatesSecurity)
{
    std::uint64_t const storeId = 0xC5;
    std::uint64_t cut = 0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), QStringLiteral("cut"), FILE_TYPE);
        ASSERT_TRUE(file);
        ASSERT_TRUE(write(*file, "copied 118\n", T0));
        cut = file->fileId();
        for (NodeInfo::StreamListEntry const& entry : file->streamList())
            EXPECT_NE(entry.msName, QStringLiteral("Security"));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        NodeInfo const info(store->caseSensitivity(), NodeInfo::eNodeInfoNode);
        for (QByteArray const& security : {QByteArray("descriptor of mode 0644"), QByteArray("0600")}) {
            Store::SinkHandlePointer const replayed =
                store->createStream(0, {QStringLiteral("cut")}, NodeInfo::DATA, info, FILE_TYPE,
                                    Quarn::Extent(security.constData(), unsigned(security.size())),
                                    Store::VersioningS(), Store::DoNotDedup);
            ASSERT_TRUE(replayed);
            EXPECT_EQ(replayed->fileId(), cut);
            std::shared_ptr<ActiveHandle> file = store->activeHandle(cut, Store::MustExist);
            ASSERT_TRUE(file);
            EXPECT_EQ(contents(*file, QStringLiteral("Security")), security);
            EXPECT_EQ(contents(*file), QByteArray("copied 118\n"));
        }
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// A store damaged before the repair existed: a create replayed over a lost key
// added a second entry of the name. The entry the index names stays; the
// other goes.
TEST_F(StoreRestart, ASecondEntryOfANameIsDroppedOnTheOpenAfterAnUncleanStop)
{
    std::uint64_t const storeId = 0xC2;
    std::uint64_t root = 0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        ASSERT_TRUE(create(*store, root, QStringLiteral("a"), FILE_TYPE));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    dropKeys(storeDirectory, {{root, QStringLiteral("a")}});
    std::uint64_t second = 0;
    openStreams();
    {
        // Opened as after a clean stop: nothing is repaired.
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->stoppedUncleanly());
        Store::SinkHandlePointer const replayed = createByPath(*store, {QStringLiteral("a")});
        ASSERT_TRUE(replayed);
        second = replayed->fileId();
    }
    closeAll();
    QStringList const damage = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_EQ(damage.filter(QStringLiteral("shares its key with another entry")).size(), 1)
        << damage.join(QLatin1Char('\n')).toStdString();

    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_EQ(keyOf(*store, root, QStringLiteral("a")).fileId(), second);
        EXPECT_EQ(store->control().matStatistics[1], 1u);
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// The other way round: a kill lost the page that held an entry (the stream
// store had not written it out yet) while the index kept its key. The key
// names nothing and goes; a replayed create then makes the file again.
TEST_F(StoreRestart, AKeyWhoseEntryAKillLostIsDroppedOnTheNextOpen)
{
    std::uint64_t const storeId = 0xC3;
    std::uint64_t root = 0;
    std::uint64_t b = 0;
    DirKey lost;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        ASSERT_TRUE(create(*store, root, QStringLiteral("a"), FILE_TYPE));
        std::shared_ptr<ActiveHandle> second = create(*store, root, QStringLiteral("b"), FILE_TYPE);
        ASSERT_TRUE(second);
        b = second->fileId();
        lost = keyOf(*store, root, QStringLiteral("a"));
        DirKey removed = lost;
        ASSERT_TRUE(store->remove(removed, Store::ForceRemove));
    }
    closeAll();
    QString const storeDirectory = Store::directory(storeId);
    {
        Quarn::BPlusTree index;
        ASSERT_TRUE(index.open(QDir(storeDirectory).filePath(Store::TREE)));
        ASSERT_TRUE(index.insert(lost));
        ASSERT_TRUE(index.close());
    }
    markInUse(storeDirectory);
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        DirKey key(root, QStringLiteral("a"), 0);
        EXPECT_FALSE(store->findKey(key));
        EXPECT_EQ(keyOf(*store, root, QStringLiteral("b")).fileId(), b);
        EXPECT_EQ(store->control().matStatistics[1], 1u);
        ASSERT_TRUE(createByPath(*store, {QStringLiteral("a")}));
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// The keys of a run of creates wait in one batch of the index's journal and
// reach the disk together: with the sink's durable point (the store's flush)
// or a freeze, which marks the store clean. Meanwhile the index finds them.
TEST_F(StoreRestart, TheKeysOfARunOfCreatesShareOneCommitOfTheIndex)
{
    Store::Pointer store = Store::create(0xC6, stream(), true);
    ASSERT_TRUE(store);
    std::shared_ptr<Quarn::BlocksJournal> const journal = store->directoryIndex()->journal();
    ASSERT_TRUE(journal);
    std::uint64_t const before = journal->commits();
    std::shared_ptr<ActiveHandle> directory = create(*store, store->rootId(), QStringLiteral("D"), DirKey::DIRECTORY);
    ASSERT_TRUE(directory);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(create(*store, i % 2 != 0 ? directory->fileId() : store->rootId(), QStringLiteral("f%1").arg(i),
                           FILE_TYPE));
    EXPECT_EQ(journal->commits(), before);
    keyOf(*store, directory->fileId(), QStringLiteral("f39"));
    ASSERT_TRUE(mpoShared->checkpoint());
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(journal->commits(), before + 1);
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(journal->commits(), before + 1) << "a flush with nothing held wrote the index";

    ASSERT_TRUE(create(*store, store->rootId(), QStringLiteral("late"), FILE_TYPE));
    EXPECT_EQ(journal->commits(), before + 1);
    store->freeze();
    EXPECT_EQ(journal->commits(), before + 2);
    store->thaw();
}

// A kill after the stream store's checkpoint and before the store's flush
// leaves the pages ahead of the index on disk. The open after the unclean
// stop keys every entry of the pages again: the tree checks clean, and a
// replayed create finds its name.
TEST_F(StoreRestart, KeysThatAKillKeptFromTheDiskAreMadeAgainFromThePages)
{
    std::uint64_t const storeId = 0xC7;
    QString const storeDirectory = Store::directory(storeId);
    std::uint64_t root = 0;
    std::uint64_t directoryId = 0;
    QString directoryName;
    QList<QPair<std::uint64_t, QString>> names;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        std::shared_ptr<ActiveHandle> directory = create(*store, root, QStringLiteral("D"), DirKey::DIRECTORY);
        ASSERT_TRUE(directory);
        directoryId = directory->fileId();
        directoryName = DirKey::fold(QStringLiteral("D"), store->caseSensitive());
        ASSERT_TRUE(mpoShared->checkpoint());
        ASSERT_TRUE(store->flush());
        for (int i = 0; i < 20; ++i) {
            std::uint64_t const parent = i % 2 != 0 ? directoryId : root;
            QString const name = QStringLiteral("f%1").arg(i);
            ASSERT_TRUE(create(*store, parent, name, FILE_TYPE));
            names.append({parent, name});
        }
        ASSERT_TRUE(mpoShared->checkpoint());
        ASSERT_NO_FATAL_FAILURE(copyAsKilled({msStreams, msData, storeDirectory}));
    }
    closeAll();
    ASSERT_NO_FATAL_FAILURE(keptFromKill({msStreams, msData, storeDirectory}));
    {
        Quarn::BPlusTree index;
        ASSERT_TRUE(index.open(QDir(storeDirectory).filePath(Store::TREE)));
        DirKey held(directoryId, QStringLiteral("f19"), 0);
        EXPECT_FALSE(index.find(held)) << "the key did not wait for the flush";
        DirKey flushed(root, directoryName, 0);
        EXPECT_TRUE(index.find(flushed));
        ASSERT_TRUE(index.close());
    }
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        std::uint64_t keyed = 0;
        for (auto const& [parent, name] : names) {
            DirKey key(parent, name, 0);
            if (store->findKey(key))
                ++keyed;
        }
        EXPECT_EQ(keyed, static_cast<std::uint64_t>(names.size()));
        EXPECT_EQ(store->control().matStatistics[1], keyed);
        Store::SinkHandlePointer const replayed = createByPath(*store, {QStringLiteral("D"), QStringLiteral("f19")});
        ASSERT_TRUE(replayed);
        EXPECT_EQ(keyOf(*store, directoryId, QStringLiteral("f19")).fileId(), replayed->fileId());
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, storeDirectory);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

// Keys that cannot be written (a full disk) leave the store marked as not
// stopped cleanly, a freeze included, so that its next open keys the pages'
// entries again.
TEST_F(StoreRestart, KeysThatCouldNotBeWrittenLeaveTheStoreToBeRepairedOnItsNextOpen)
{
    std::uint64_t const storeId = 0xC8;
    QStringList const names{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    std::uint64_t root = 0;
    {
        Store::Pointer store = Store::create(storeId, stream(), true);
        ASSERT_TRUE(store);
        root = store->rootId();
        for (QString const& name : names)
            ASSERT_TRUE(create(*store, root, name, FILE_TYPE));
        ASSERT_TRUE(mpoShared->checkpoint());
        Quarn::BlocksJournal::setWriteHook([](Quarn::BlocksJournal::WriteE, unsigned, bool) { return 0u; });
        store->freeze();
        Quarn::BlocksJournal::setWriteHook(nullptr);
        EXPECT_TRUE(store->stoppedUncleanly());
        EXPECT_TRUE(traceText().contains(QStringLiteral("could not write its changes")));
    }
    closeAll();
    openStreams();
    {
        Store::Pointer store = Store::open(storeId, Store::NotForDeletion);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->stoppedUncleanly());
        for (QString const& name : names) {
            DirKey key(root, DirKey::fold(name, store->caseSensitive()), 0);
            EXPECT_TRUE(store->findKey(key)) << name.toStdString();
        }
        store->uncleanStopTaken();
    }
    closeAll();
    QStringList const problems = directoryProblems(msStreams, msData, Store::directory(storeId));
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

TEST_F(StoreRestart, OpenHandlesAndWaitingVersionsComeBackAfterACleanStop)
{
    std::uint64_t retiredNode = 0;
    std::uint64_t pendingId = 0;
    std::uint64_t pendingNode = 0;
    Event::Version pending;
    {
        Store::Pointer store = Store::create(0xA1, stream(), true);
        ASSERT_TRUE(store);
        for (QString const& name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), name, FILE_TYPE);
            ASSERT_TRUE(file);
            ASSERT_TRUE(write(*file, "first", T0));
        }
        // "a.txt": a version waiting on the retire list.
        {
            std::shared_ptr<ActiveHandle> a = versionedSave(*store, QStringLiteral("a.txt"), "second", T0 + 1);
            ASSERT_TRUE(a);
        }
        ASSERT_EQ(store->retireList().size(), 1u);
        ASSERT_TRUE(store->retireList().front()->mpoNode);
        retiredNode = store->retireList().front()->mpoNode->nodeNumber();
        // "b.txt": still open with its version pending.
        std::shared_ptr<ActiveHandle> b = versionedSave(*store, QStringLiteral("b.txt"), "second", T0 + 2);
        ASSERT_TRUE(b);
        pendingId = b->fileId();
        pendingNode = b->nodeNumber();
        pending = b->pendingVersion();
        ASSERT_EQ(pending.muiRuleSet, RULE_SET);

        std::shared_ptr<Quarn::PagedList> state = store->saveState();
        ASSERT_TRUE(state);
        EXPECT_TRUE(store->retireList().empty()) << "the state file holds it";
        ASSERT_TRUE(store->commitState(state));
        {
            // After the header: the handle's record, then the retired one.
            std::shared_ptr<Quarn::PagedList> list = StoreState::open(store->statePath());
            ASSERT_TRUE(list);
            StoreState::HeaderS header;
            char const* failure = nullptr;
            ASSERT_TRUE(StoreState::readHeader(*list, header, failure));
            EXPECT_EQ(header.muiTimeStamp, T0 + 2);
            std::uint32_t count = 0;
            ASSERT_TRUE(StoreState::readCount(*list, count));
            EXPECT_EQ(count, 1u);
            AlignedUnpackBuffer record;
            unsigned long long fileId = 0;
            Event::Version version;
            ASSERT_TRUE(StoreState::readRecord(*list, record));
            ASSERT_TRUE(record.take(fileId) && version.restore(StoreState::VERSION, record));
            EXPECT_EQ(fileId, pendingId);
            EXPECT_EQ(version.mtPath, pending.mtPath);
            ASSERT_TRUE(StoreState::readRecord(*list, record));
            ASSERT_EQ(record.available(), 4u) << "the retired count is four raw bytes";
            ASSERT_TRUE(record.take(count));
            EXPECT_EQ(count, 1u);
            QString name;
            unsigned long long node = 0;
            unsigned expiry = 0;
            ASSERT_TRUE(StoreState::readRecord(*list, record));
            ASSERT_TRUE(record.take(name) && record.take(node) && record.take(expiry) &&
                        version.restore(StoreState::VERSION, record));
            EXPECT_EQ(name, QStringLiteral("a.txt"));
            EXPECT_EQ(node, retiredNode);
            EXPECT_EQ(expiry, T0 + 1 + Store::RETIRE_DELAY);
            EXPECT_FALSE(StoreState::readRecord(*list, record));
        }
        // The sink lets its handles go without their versions, which the
        // state file holds.
        b->clearEvent();
        b.reset();
        EXPECT_TRUE(versionObjects().isEmpty());
    }
    EXPECT_EQ(controlBytes(0xA1).at(167), 0) << "a clean close";

    Store::Pointer store = Store::open(0xA1, Store::NotForDeletion);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->stoppedUncleanly());
    std::shared_ptr<Quarn::PagedList> state = store->loadState();
    ASSERT_TRUE(state);
    EXPECT_EQ(store->timeStamp(), T0 + 2);
    // The waiting version, with its node.
    ASSERT_EQ(store->retireList().size(), 1u);
    ASSERT_TRUE(store->retireList().front()->mpoNode);
    EXPECT_EQ(store->retireList().front()->mpoNode->nodeNumber(), retiredNode);
    EXPECT_EQ(store->retireList().front()->msName, QStringLiteral("a.txt"));
    EXPECT_EQ(store->retireList().front()->muiExpire, T0 + 1 + Store::RETIRE_DELAY);
    // The open handle's pending version, given back as the sink reopens it.
    std::shared_ptr<ActiveHandle> b = store->activeHandle(pendingId, pendingNode);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pendingVersion().muiRuleSet, RULE_SET);
    EXPECT_EQ(b->pendingVersion().mulPrevFileNode, pending.mulPrevFileNode);
    EXPECT_EQ(b->pendingVersion().mtPath, pending.mtPath);
    EXPECT_EQ(contents(*b), QByteArray("second"));
    ASSERT_TRUE(store->releaseState(state));
    EXPECT_FALSE(QFileInfo::exists(store->statePath()));

    // Both kinds retire on the source's clock as before the stop.
    b.reset();
    store->timeStamp(T0 + 1 + Store::RETIRE_DELAY);
    EXPECT_EQ(versionObjects(), QList<std::uint64_t>{retiredNode});
    store->timeStamp(T0 + 2 + Store::RETIRE_DELAY);
    EXPECT_EQ(versionObjects().size(), 2);
}

TEST_F(StoreRestart, RetiredVersionsOfAFailedSaveAreAnnouncedAtOnce)
{
    Store::Pointer store = Store::create(0xA2, stream(), true);
    ASSERT_TRUE(store);
    std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), QStringLiteral("a.txt"), FILE_TYPE);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write(*file, "first", T0));
    file.reset();
    versionedSave(*store, QStringLiteral("a.txt"), "second", T0 + 1);
    ASSERT_EQ(store->retireList().size(), 1u);
    std::uint64_t const node = store->retireList().front()->mpoNode->nodeNumber();
    // The temporary name is taken by a directory: the save cannot be made.
    ASSERT_TRUE(QDir().mkpath(StoreState::temporaryPath(store->statePath()) + QStringLiteral("/x")));
    EXPECT_FALSE(store->saveState());
    EXPECT_TRUE(store->retireList().empty());
    EXPECT_EQ(versionObjects(), QList<std::uint64_t>{node});
}

TEST_F(StoreRestart, RetiredVersionsOfAFailedCommitAreAnnouncedAtOnce)
{
    Store::Pointer store = Store::create(0xA3, stream(), true);
    ASSERT_TRUE(store);
    std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), QStringLiteral("a.txt"), FILE_TYPE);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write(*file, "first", T0));
    file.reset();
    versionedSave(*store, QStringLiteral("a.txt"), "second", T0 + 1);
    std::uint64_t const node = store->retireList().front()->mpoNode->nodeNumber();
    std::shared_ptr<Quarn::PagedList> state = store->saveState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(versionObjects().isEmpty());
    // The state file's place is taken by a directory: the rename fails.
    ASSERT_TRUE(QDir().mkpath(store->statePath() + QStringLiteral("/x")));
    EXPECT_FALSE(store->commitState(state));
    EXPECT_EQ(versionObjects(), QList<std::uint64_t>{node});
}

TEST_F(StoreRestart, RetiredVersionsOfASaveNeverCommittedAreAnnouncedAsTheStoreCloses)
{
    std::uint64_t node = 0;
    {
        Store::Pointer store = Store::create(0xA4, stream(), true);
        ASSERT_TRUE(store);
        std::shared_ptr<ActiveHandle> file = create(*store, store->rootId(), QStringLiteral("a.txt"), FILE_TYPE);
        ASSERT_TRUE(file);
        ASSERT_TRUE(write(*file, "first", T0));
        file.reset();
        versionedSave(*store, QStringLiteral("a.txt"), "second", T0 + 1);
        node = store->retireList().front()->mpoNode->nodeNumber();
        std::shared_ptr<Quarn::PagedList> state = store->saveState();
        ASSERT_TRUE(state);
        state.reset();
        EXPECT_TRUE(versionObjects().isEmpty());
    }
    EXPECT_EQ(versionObjects(), QList<std::uint64_t>{node});
}

} // namespace
