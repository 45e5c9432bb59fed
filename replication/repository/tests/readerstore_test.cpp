// The reader of the repository in-process serving a real store: a
// RepBrowser client lists a three-level tree one entry per page and reads
// every file, live (changes after the last snapshot included) and in two
// snapshots, and the protocol's edge cases hold.

#include "replication/repository/tests/readerstoretree.h"
#include "replication/repository/tests/readertest.h"

#include <QCryptographicHash>

using namespace ReaderTest;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

// Builds a tree in a real store with two snapshots along the way and checks that a client gets the
// right state for each instance. StoreTree changes the store and keeps a matching model; copies of
// mtLive and mtSnapshot taken at the right moments are what the walks are compared with. The store
// is filled before the repository starts and changed once more, through a second StoreTree, while
// it runs. One Client then goes through the protocol checks on a single connection until the
// disconnect near the end. Their order matters, since several rely on the current handle or open
// object left by the step before.
std::uint64_t const STORE = 0x61;

// Keeps the compared maps small: 20 bytes per file instead of up to 1300000, so a failed
// comparison can still be printed.
QByteArray sha1(QByteArray const& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

// Content that can be rebuilt from size and seed alone. i * 31 by itself repeats every 256 bytes;
// the shifted term changes every 512, so neighbouring blocks differ. With seed 1, byte 0 is 17 and
// byte 512 is 16, and a block read from the wrong place changes the digest.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed * 17) ^ (i >> 9));
    return data;
}

class ReaderStore : public ReaderFixture {
protected:
    // Walks the tree from the root of the instance, one entry per page,
    // reading every file; path -> (type, sha1).
    void walk(Client& client, FileHandle const& snapshot, QMap<QString, QPair<std::uint32_t, QByteArray>>& seen)
    {
        // Breadth first: directories are taken from the front and their subdirectories added at
        // the end, each with its full path. The caller passes an empty map, since entries are only
        // added to it.
        QList<QPair<QString, FileHandle>> pending{{QString(), snapshot}};
        while (!pending.isEmpty()) {
            auto const [path, directory] = pending.takeFirst();
            QList<RepBrowser::EntryS> entries;
            int pages = 0;
            ASSERT_TRUE(client.listOnePerPage(entries, directory, snapshot, &pages)) << path.toStdString();
            // The end is reported on a page of its own: three entries take four pages and an empty
            // directory takes one.
            EXPECT_EQ(pages, entries.size() + 1);
            for (RepBrowser::EntryS const& entry : entries) {
                QString const full = path.isEmpty() ? entry.msName : path + QLatin1Char('/') + entry.msName;
                EXPECT_EQ(entry.moHandle.uiType, FileHandle::ePassive);
                // The entry's handle is used for the next level and for reading, so a wrong
                // instance here would lead the walk into another state of the tree.
                EXPECT_EQ(entry.moHandle.uiInstance, snapshot.uiInstance);
                if (entry.muiType == DirKey::DIRECTORY) {
                    seen.insert(full, qMakePair(entry.muiType, QByteArray()));
                    pending.append(qMakePair(full, entry.moHandle));
                } else {
                    QByteArray data;
                    ASSERT_TRUE(client.readAll(data, entry.moHandle, snapshot, 100000)) << full.toStdString();
                    // Ties the listed metadata to the content: the size must belong to the same
                    // version of the file as the bytes just read.
                    EXPECT_EQ(entry.moMetadata.dataSize(), static_cast<std::uint64_t>(data.size()));
                    seen.insert(full, qMakePair(entry.muiType, sha1(data)));
                }
            }
        }
    }

    // Brings a model into the form walk produces, so one map comparison covers missing and extra
    // paths, types and contents. Directories have an empty digest on both sides, while an empty
    // file has the digest of no data and cannot be taken for one.
    static QMap<QString, QPair<std::uint32_t, QByteArray>> expected(StoreTree::Model const& model)
    {
        QMap<QString, QPair<std::uint32_t, QByteArray>> result;
        for (auto it = model.constBegin(); it != model.constEnd(); ++it)
            result.insert(it.key(), qMakePair(it->muiType, it->muiType == DirKey::DIRECTORY ? QByteArray()
                                                                                            : sha1(it->mqData)));
        return result;
    }

};

} // namespace

TEST_F(ReaderStore, DISABLED_ATreeListsAndReadsLiveAndInASnapshot)
{
    StoreTree tree(STORE);
    ASSERT_TRUE(tree.begin());
    std::uint32_t const F = StoreTree::FILE_TYPE;
    ASSERT_TRUE(tree.make(QStringLiteral("alpha"), DirKey::DIRECTORY));
    ASSERT_TRUE(tree.make(QStringLiteral("alpha/beta"), DirKey::DIRECTORY));
    ASSERT_TRUE(tree.make(QStringLiteral("alpha/beta/one.txt"), F, pattern(3000, 1)));
    ASSERT_TRUE(tree.make(QStringLiteral("alpha/beta/big.bin"), F, pattern(1300000, 2)));
    ASSERT_TRUE(tree.make(QStringLiteral("alpha/Two.dat"), F, pattern(70000, 3)));
    ASSERT_TRUE(tree.make(QStringLiteral("alpha/empty.txt"), F, QByteArray()));
    ASSERT_TRUE(tree.make(QStringLiteral("Top.txt"), F, pattern(11, 4)));
    ASSERT_TRUE(tree.make(QStringLiteral("gamma"), DirKey::DIRECTORY));
    std::uint32_t const frozen = tree.snapshot();
    // In the handles below instance 0 means the live tree, so a snapshot numbered 0 could not be
    // told apart from it.
    ASSERT_NE(frozen, 0u);
    // A copy, because the second snapshot() replaces mtSnapshot with the later state.
    StoreTree::Model const halfway = tree.mtSnapshot;
    ASSERT_TRUE(tree.make(QStringLiteral("gamma/later.txt"), F, pattern(5000, 5)));
    // Gives the two snapshots different contents: alpha/Two.dat is only in the first,
    // gamma/later.txt only in the second.
    ASSERT_TRUE(tree.erase(QStringLiteral("alpha/Two.dat")));
    std::uint32_t const last = tree.snapshot();
    ASSERT_NE(last, 0u);
    StoreTree::Model const lastModel = tree.mtSnapshot;
    // Changes after the last snapshot: readers see them live only.
    ASSERT_TRUE(tree.make(QStringLiteral("gamma/deeper"), DirKey::DIRECTORY));
    ASSERT_TRUE(tree.make(QStringLiteral("gamma/deeper/new.bin"), F, pattern(90000, 6)));
    ASSERT_TRUE(tree.rewrite(QStringLiteral("alpha/beta/one.txt"), pattern(4500, 7)));
    ASSERT_TRUE(tree.rewrite(QStringLiteral("gamma/later.txt"), pattern(100, 8)));
    ASSERT_TRUE(tree.erase(QStringLiteral("Top.txt")));
    // The root id and the live model are copied before end(); everything below works from these
    // copies and not from the tree.
    std::uint64_t const root = tree.rootId();
    StoreTree::Model const liveModel = tree.mtLive;
    tree.end();

    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        Client client;
        ASSERT_TRUE(client.waitReady());
        ASSERT_TRUE(client.connect());
        // The three roots share one id and differ only in the instance: 0 for live, otherwise the
        // number snapshot() returned.
        FileHandle const liveRoot(root, STORE, FileHandle::eSnapshot, 0);
        FileHandle const lastRoot(root, STORE, FileHandle::eSnapshot, last);
        FileHandle const snapshotRoot(root, STORE, FileHandle::eSnapshot, frozen);

        QMap<QString, QPair<std::uint32_t, QByteArray>> seen;
        walk(client, liveRoot, seen);
        EXPECT_EQ(seen, expected(liveModel));
        // Without this, paths from the live walk that the snapshot lacks, such as gamma/deeper,
        // would stay in the map and fail the next comparison.
        seen.clear();
        walk(client, lastRoot, seen);
        EXPECT_EQ(seen, expected(lastModel));
        seen.clear();
        walk(client, snapshotRoot, seen);
        EXPECT_EQ(seen, expected(halfway));

        // By path, names and paths in the live tree; the last snapshot lacks
        // what came after it.
        auto id = [&](QString const& path) { return liveModel.value(path).mulId; };
        QList<RepBrowser::EntryS> listed;
        bool more = false;
        ASSERT_TRUE(client.moBrowser.readdir(
            more, listed,
            client.ask(client.moBrowser.readDirRequest({QStringLiteral("gamma"), QStringLiteral("deeper")},
                                                      liveRoot, true, true, 0))));
        // new.bin is alone here only because while.txt is made further down, so this check has to
        // stay ahead of that change.
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed[0].msName, QStringLiteral("new.bin"));
        EXPECT_EQ(listed[0].moMetadata.dataSize(), 90000u);
        EXPECT_EQ(listed[0].moHandle, FileHandle(id(QStringLiteral("gamma/deeper/new.bin")), STORE,
                                                 FileHandle::ePassive, 0));
        // 2 is ENOENT: gamma is in the last snapshot, but deeper was made after it.
        EXPECT_EQ(Client::replyError(client.ask(client.moBrowser.lookupRequest(
                      {QStringLiteral("gamma"), QStringLiteral("deeper")}, lastRoot))),
                  2);
        // These handles carry instance 0 throughout; the root handle passed beside them selects
        // the state in which the name or path is sought.
        FileHandle const deeperId(id(QStringLiteral("gamma/deeper")), STORE, FileHandle::eFileId, 0);
        FileHandle const newId(id(QStringLiteral("gamma/deeper/new.bin")), STORE, FileHandle::eFileId, 0);
        QString text;
        ASSERT_TRUE(client.moBrowser.directoryPath(text, client.ask(client.moBrowser.directoryPathRequest(liveRoot, deeperId))));
        EXPECT_EQ(text, QStringLiteral("gamma/deeper"));
        ASSERT_TRUE(client.moBrowser.objectName(text, client.ask(client.moBrowser.objectNameRequest(liveRoot, deeperId, newId))));
        EXPECT_EQ(text, QStringLiteral("new.bin"));
        // The same two ids that just gave a name, now asked of a snapshot taken before either
        // object existed.
        EXPECT_FALSE(client.moBrowser.objectName(text, client.ask(client.moBrowser.objectNameRequest(lastRoot, deeperId, newId))));
        EXPECT_EQ(client.moBrowser.lastError(), 70u);
        // A handle listed in the last snapshot moved onto the live tree reads
        // the file as it is now.
        FileHandle const oneInLast(id(QStringLiteral("alpha/beta/one.txt")), STORE, FileHandle::ePassive, last);
        QByteArray data;
        // One handle, two contents: through liveRoot it gives the 4500 bytes written last, through
        // lastRoot the 3000 of the snapshot. The instance of the root passed along decides, not
        // the one in the file's handle.
        ASSERT_TRUE(client.readAll(data, oneInLast, liveRoot));
        EXPECT_EQ(sha1(data), sha1(liveModel.value(QStringLiteral("alpha/beta/one.txt")).mqData));
        ASSERT_TRUE(client.readAll(data, oneInLast, lastRoot));
        EXPECT_EQ(sha1(data), sha1(pattern(3000, 1)));

        // A change made while the reader holds the store open shows live at
        // once; the last snapshot stays as it was.
        StoreTree running(STORE);
        // Starting from liveModel keeps mtLive a complete model of the tree, not just of the two
        // changes made here.
        running.adopt(Store::open(STORE, Store::NotForDeletion), liveModel);
        ASSERT_TRUE(running.mpoStore);
        // The outcome is kept and asserted only after release(), because a failing ASSERT would
        // leave the lambda with the store still held.
        bool const changed = running.make(QStringLiteral("gamma/deeper/while.txt"), F, pattern(20000, 9)) &&
                             running.rewrite(QStringLiteral("alpha/beta/big.bin"), pattern(700000, 10));
        StoreTree::Model const runningModel = running.mtLive;
        running.release();
        ASSERT_TRUE(changed);
        seen.clear();
        walk(client, liveRoot, seen);
        // big.bin shrank from 1300000 to 700000 bytes, so an old size or a leftover tail would
        // show up as a different digest.
        EXPECT_EQ(seen, expected(runningModel));
        seen.clear();
        walk(client, lastRoot, seen);
        EXPECT_EQ(seen, expected(lastModel));

        // The edge cases on the real store, in the last snapshot.
        FileHandle const beta(id(QStringLiteral("alpha/beta")), STORE, FileHandle::ePassive, last);
        Msg reply = client.ask(client.request({Client::putFh(lastRoot), Client::lookup(QStringLiteral("alpha")),
                                               Client::lookup(QStringLiteral("nothing")), Client::op(10)}));
        // Four operations went out and three results came back: the lookup that failed with 2
        // ended the request, and the last operation did not run.
        EXPECT_EQ(Client::results(reply), (QList<QPair<int, int>>{{22, 0}, {15, 0}, {15, 2}}));
        EXPECT_EQ(Client::replyError(reply), 2);
        // The failed lookup leaves the current handle where the last successful one put it, on
        // alpha.
        EXPECT_EQ(client.current().ulId, id(QStringLiteral("alpha")));
        // PUTFH with another store's snapshot: 18.
        reply = client.ask(client.request({Client::withHandle(Client::putFh(beta), QStringLiteral("Snapshot"),
                                                              FileHandle(root, STORE + 1, FileHandle::eSnapshot, 1))}));
        EXPECT_EQ(Client::replyError(reply), 18);
        // Still alpha from the request before: a refused PUTFH does not move the current handle.
        EXPECT_EQ(client.current().ulId, id(QStringLiteral("alpha")));
        // READDIR count 1 over beta's two entries.
        auto readDir = [&](std::uint64_t cookie) {
            XmlList item = Client::op(26);
            item.set(QStringLiteral("ReadDirCookie"), static_cast<unsigned long long>(cookie), XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirCount"), 1u, XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirMetadata"), false, XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirFh"), false, XmlList::eSetModify);
            return client.ask(client.request({Client::putFh(beta), item}));
        };
        QList<RepBrowser::EntryS> entries;
        reply = readDir(0);
        // This request is never sent and its result is dropped; the call is there for the state it
        // leaves in moBrowser, which readdir then uses on replies fetched by hand.
        client.moBrowser.readDirRequest(beta, false, false, 1);
        ASSERT_TRUE(client.moBrowser.readdir(more, entries, reply));
        EXPECT_TRUE(more);
        ASSERT_EQ(entries.size(), 1);
        reply = readDir(client.moBrowser.cookie());
        ASSERT_TRUE(client.moBrowser.readdir(more, entries, reply));
        // Both entries have arrived, yet the listing is not over: only the third page, which adds
        // nothing, ends it. Entries pile up over the pages as 1, 2, 2.
        EXPECT_TRUE(more);
        ASSERT_EQ(entries.size(), 2);
        reply = readDir(client.moBrowser.cookie());
        ASSERT_TRUE(client.moBrowser.readdir(more, entries, reply));
        EXPECT_FALSE(more);
        EXPECT_EQ(entries.size(), 2);
        // A cookie off an entry: 10003.
        EXPECT_EQ(Client::replyError(readDir(3)), 10003);
        // READDIR on a handle of a kind above 4: no error, no DirEOF, no entries.
        FileHandle odd = beta;
        odd.uiType = 7;
        XmlList list = Client::op(26);
        list.set(QStringLiteral("ReadDirCookie"), 0ull, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirCount"), 0u, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirMetadata"), false, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirFh"), false, XmlList::eSetModify);
        reply = client.ask(client.request({Client::putFh(odd), list}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // Starts as true so that the check below passes only if valueOf has really reported DirEOF
        // as absent.
        bool hasEnd = true;
        valueOf<bool>(Client::opOf(reply, 26), QStringLiteral("DirEOF"), &hasEnd);
        EXPECT_FALSE(hasEnd);
        EXPECT_EQ(Client::rawSize(reply), -1);
        // LOOKUPP answers the parent.
        reply = client.ask(client.request({Client::putFh(beta), Client::op(16), Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        EXPECT_EQ(client.current().ulId, id(QStringLiteral("alpha")));
        // read at the size: no bytes, EOF.
        FileHandle const one(id(QStringLiteral("alpha/beta/one.txt")), STORE, FileHandle::ePassive, last);
        // The stream request that follows names no object, so it depends on the file opened here.
        ASSERT_TRUE(client.moBrowser.open(client.ask(client.moBrowser.openRequest(one))));
        // one.txt has 3000 bytes in the last snapshot, so offset 3000 is exactly its end. The live
        // version has 4500 and would still have bytes to give.
        reply = client.ask(client.moBrowser.openStreamRequest(QStringLiteral("Data"), 3000, 100));
        EXPECT_EQ(Client::replyError(reply), 0);
        EXPECT_TRUE(flagOf(Client::opOf(reply, 41), QStringLiteral("EOF"), false));
        EXPECT_EQ(Client::rawSize(reply), -1);
        // Opcode 25; SAVEFH, PUTFH, RESTOREFH, GETFH.
        reply = client.ask(client.request({Client::op(25), Client::putFh(beta), Client::op(32),
                                           Client::putFh(one), Client::op(31), Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // Opcode 25 is answered with -1 in place of its number, and the operations after it run
        // all the same.
        EXPECT_EQ(Client::results(reply).first().first, -1);
        // SAVEFH stored beta before PUTFH moved on to one, so ending on beta shows that RESTOREFH
        // took effect.
        EXPECT_EQ(client.current(), beta);
        // Names and paths within the snapshot; another store's handle 10036.
        FileHandle const snapshotBeta(id(QStringLiteral("alpha/beta")), STORE, FileHandle::eFileId, 0);
        FileHandle const oneId(id(QStringLiteral("alpha/beta/one.txt")), STORE, FileHandle::eFileId, 0);
        ASSERT_TRUE(client.moBrowser.directoryPath(text, client.ask(client.moBrowser.directoryPathRequest(snapshotRoot, snapshotBeta))));
        EXPECT_EQ(text, QStringLiteral("alpha/beta"));
        ASSERT_TRUE(client.moBrowser.objectName(text, client.ask(client.moBrowser.objectNameRequest(snapshotRoot, snapshotBeta, oneId))));
        EXPECT_EQ(text, QStringLiteral("one.txt"));
        // Differs from oneId in the store alone, so the refusal can have no other cause.
        FileHandle foreign = oneId;
        foreign.ulStore = STORE + 1;
        EXPECT_FALSE(client.moBrowser.objectName(text, client.ask(client.moBrowser.objectNameRequest(snapshotRoot, snapshotBeta, foreign))));
        EXPECT_EQ(client.moBrowser.lastError(), 10036u);
        // A 31-byte handle: 10036.
        XmlList name = Client::op(44);
        name.set(QStringLiteral("Snapshot"), snapshotRoot.toBytes(), XmlList::eSetModify);
        name.set(QStringLiteral("DirectoryHandle"), snapshotBeta.toBytes(), XmlList::eSetModify);
        name.set(QStringLiteral("FileHandle"), oneId.toBytes().left(31), XmlList::eSetModify);
        EXPECT_EQ(Client::replyError(client.ask(client.request({name}))), 10036);
        // Handle lists: described in the snapshot; a file handle first: 70.
        QList<RepBrowser::DescribedS> described;
        FileHandle const oneInSnapshot(oneId.ulId, STORE, FileHandle::ePassive, frozen);
        ASSERT_TRUE(client.moBrowser.metadataList(
            described, client.ask(client.moBrowser.metadataListRequest({oneInSnapshot}, snapshotRoot))));
        ASSERT_EQ(described.size(), 1);
        // 3000 is the size in the snapshot; the live file has 4500 bytes by now, so the metadata
        // is shown to follow the snapshot root.
        EXPECT_EQ(described[0].moMetadata.dataSize(), 3000u);
        EXPECT_EQ(Client::replyError(client.ask(client.moBrowser.metadataListRequest({oneId}, one))), 70);
        // RESTOREFH on a new connection: 10030; before connecting: 72.
        Msg(client.moBrowser.address(), RepBrowser::DISCONNECT_POST, XmlList()).send(true);
        reply = client.ask(client.request({Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 72);
        EXPECT_TRUE(Client::results(reply).isEmpty());
        ASSERT_TRUE(client.connect());
        // A second connect is refused with 71 but leaves the first in force: the request after it
        // gets 10030, not the 72 of an unconnected client.
        EXPECT_FALSE(client.connect());
        EXPECT_EQ(client.moBrowser.lastError(), 71u);
        EXPECT_EQ(Client::replyError(client.ask(client.request({Client::op(31)}))), 10030);
        stopRepository();
    }));
}

// Starts the disabled test by its name without the prefix; a plain run reaches it only this way.
TEST(ReaderStoreIsolated, ATreeListsAndReadsLiveAndInASnapshot)
{
    runIsolated("ReaderStore", "ATreeListsAndReadsLiveAndInASnapshot");
}
