// The reader in the repository in-process against a real hub, with scripted
// stores: a ReaderAccess hook answers for the stores, and a RepBrowser
// client on the test's context speaks the protocol.

#include "replication/repository/readeraccess.h"
#include "replication/repository/storeaccess.h"
#include "replication/repository/tests/readertest.h"

#include "replication/common/repmetadata.h"

#include "baselibrary/ipcpacket.h"

#include <map>
#include <mutex>

using namespace ReaderTest;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// The three ids that Opener::open answers with a store; any other id gets a null pointer.
std::uint64_t const STORE = 0x51;
std::uint64_t const OTHER = 0x52;
std::uint64_t const MARKED = 0x53;
// Parent of the top nodes. No node has this id itself, so methods that look in mtNodes have to
// treat the root apart or report it as missing.
std::uint64_t const ROOT = 1;

// A scripted store: a tree of nodes by id under ROOT, the same in every
// instance; "Data" is each file's stream.
class ScriptedStore : public ReaderAccess {
public:
    // One file or directory. Type 2 is a directory, the one kind readDir will list, and mqData is
    // what the "Data" stream returns.
    struct NodeS {
        std::uint64_t mulParent = 0;
        QString msName;
        std::uint32_t muiType = 1;
        QByteArray mqData;
    };

    std::uint64_t mulId;
    bool mbMarked = false;
    // Ordered by id, which gives the listing its order and so keeps a cookie pointing at the same
    // entry from one request to the next.
    std::map<std::uint64_t, NodeS> mtNodes;
    // Run by the destructor, so a close is counted when the last shared pointer to the store goes,
    // on whichever thread that happens.
    std::function<void()> mtClosed;

    explicit ScriptedStore(std::uint64_t id) : mulId(id) {}
    ~ScriptedStore() override
    {
        if (mtClosed)
            mtClosed();
    }

    class DataStream : public Stream {
    public:
        explicit DataStream(QByteArray data) : mqData(std::move(data)) {}
        std::uint32_t read(XmlList& reply, Quarn::Extent& buffer, std::uint64_t offset) override
        {
            std::uint64_t const size = static_cast<std::uint64_t>(mqData.size());
            // The test for offset >= size comes first because size - offset is unsigned and would
            // wrap. For "alpha" with offset 5 the count is 0.
            std::uint64_t count = offset >= size ? 0 : std::min<std::uint64_t>(buffer.available(), size - offset);
            buffer.put(mqData.constData() + (offset >= size ? 0 : offset), static_cast<unsigned>(count));
            // True as soon as the stream's end is reached, including in the read that returns the
            // last bytes, so no extra empty read is needed to learn of it.
            reply.set(QStringLiteral("EOF"), offset + count >= size, XmlList::eSetModify);
            return 0;
        }
        QByteArray mqData;
    };
    class Node : public Object {
    public:
        explicit Node(QByteArray data) : mqData(std::move(data)) {}
        std::shared_ptr<Stream> findStream(QString const& name) override
        {
            // Any other stream name gives a null pointer, which the client sees as error 22.
            if (name != QLatin1String("Data"))
                return {};
            return std::make_shared<DataStream>(mqData);
        }
        QByteArray mqData;
    };

    // A snapshot handle stands for the root of the tree whatever id it carries; other handles mean
    // the node with their own id.
    std::uint64_t idOf(FileHandle const& handle) const
    {
        return handle.uiType == FileHandle::eSnapshot ? ROOT : handle.ulId;
    }
    bool isMarkedForDeletion() override { return mbMarked; }
    bool lookup(FileHandle& out, FileHandle const& directory, QString const& name) override
    {
        if (directory.uiType != FileHandle::ePassive && directory.uiType != FileHandle::eSnapshot)
            return false;
        for (auto const& [id, node] : mtNodes) {
            if (node.mulParent == idOf(directory) && node.msName == name) {
                // The entry takes the directory's instance, so a lookup that starts from snapshot
                // 2 stays in snapshot 2: "dir" comes out as passive(2, 2).
                out = FileHandle(id, mulId, FileHandle::ePassive, directory.uiInstance);
                return true;
            }
        }
        return false;
    }
    // The root has no node, so asking for its parent ends in 10006, as does an unknown id. For a
    // passive handle just the id changes, from 4 to 2 for b.txt; handles of other types come back
    // as they were.
    std::uint32_t lookupParent(FileHandle& out, FileHandle const& handle) override
    {
        auto const found = mtNodes.find(idOf(handle));
        if (found == mtNodes.end())
            return 10006;
        out = handle;
        if (handle.uiType == FileHandle::ePassive)
            out.ulId = found->second.mulParent;
        return 0;
    }
    std::shared_ptr<Object> openObject(FileHandle const& handle) override
    {
        auto const found = mtNodes.find(idOf(handle));
        // The root has no record but may be opened, as an object with empty data. Any other id
        // that is missing gives a null pointer.
        if (found == mtNodes.end() && idOf(handle) != ROOT)
            return {};
        return std::make_shared<Node>(found == mtNodes.end() ? QByteArray() : found->second.mqData);
    }
    // Entries in id order; an entry's cookie is its place + 1.
    std::uint32_t readDir(XmlList& reply, Quarn::Buffer& buffer, FileHandle const& directory, std::uint64_t cookie,
                          std::uint32_t count, bool withMetadata, bool withHandles) override
    {
        if (directory.uiType != FileHandle::ePassive && directory.uiType != FileHandle::eSnapshot) {
            // An error page carries no bytes: each early return here sets the buffer's size to 0
            // first, so nothing is taken for entries.
            buffer.size(0);
            return directory.uiType > 4 ? 0 : 10001;
        }
        std::uint64_t const id = idOf(directory);
        // The count() test stands before mtNodes[id] because operator[] would add an empty node
        // for an unknown id. An unknown id and a file both give 20.
        if (id != ROOT && (mtNodes.count(id) == 0 || mtNodes[id].muiType != 2)) {
            buffer.size(0);
            return 20;
        }
        QList<std::uint64_t> children;
        for (auto const& [child, node] : mtNodes)
            if (node.mulParent == id)
                children.append(child);
        // A cookie equal to the number of children is valid: it yields an empty page with DirEOF
        // true. For "sub" with two children, 2 is the end and 9 gives 10003.
        if (cookie > static_cast<std::uint64_t>(children.size())) {
            buffer.size(0);
            return 10003;
        }
        // Stays true only if the loop runs out of children. Stopping at the count limit clears it
        // even after the last entry, so a listing of n entries, one per page, takes n + 1 pages.
        bool end = true;
        std::uint32_t listed = 0;
        // As a cookie is the entry's place + 1, it is also the index of the entry that follows,
        // and a page can resume there directly.
        for (int i = static_cast<int>(cookie); i < children.size(); ++i) {
            AlignedPackBuffer record;
            NodeS const& node = mtNodes[children[i]];
            record.append(static_cast<unsigned long long>(i + 1));
            record.append(node.muiType);
            record.append(node.msName);
            if (withHandles)
                record.append(FileHandle(children[i], mulId, FileHandle::ePassive, directory.uiInstance).toBytes());
            if (withMetadata)
                describe(record, children[i]);
            Quarn::Extent const bytes = record.paddedExtent();
            // The record is packed completely before its size is compared with the room left, so
            // an entry goes in whole or waits for the next page.
            if (bytes.size() > buffer.available()) {
                end = false;
                break;
            }
            buffer.put(bytes.data(), bytes.size());
            // A count of 0 means no limit; the buffer's room is then the one thing that ends a
            // page early.
            if (count != 0 && ++listed >= count) {
                end = false;
                break;
            }
        }
        // Cuts the size to the bytes put so far, so the reply carries no unused tail.
        buffer.size(buffer.offset());
        reply.set(QStringLiteral("DirEOF"), end, XmlList::eSetModify);
        return 0;
    }
    // Metadata for an entry in a listing: the data size, the type and an owner that differs by id.
    // metadata() below builds its own record for a handle that is asked for directly.
    void describe(AlignedPackBuffer& packer, std::uint64_t id)
    {
        RepMetadata record;
        RepMetadata::Stream data;
        data.msName = QStringLiteral("Data");
        data.mulSize = static_cast<std::uint64_t>(mtNodes[id].mqData.size());
        record.setFromStream(data);
        record.setObjectType(mtNodes[id].muiType);
        record.setOwner(QStringLiteral("S-1-22-1-%1").arg(id));
        record.serialize(packer);
    }
    std::uint32_t metadata(AlignedPackBuffer& packer, FileHandle const& handle, std::uint32_t type,
                           bool addSource) override
    {
        // Looks the id up as it stands, without idOf, so the root has no metadata. The check also
        // keeps mtNodes[handle.ulId] below from adding a node.
        if (mtNodes.count(handle.ulId) == 0)
            return 70;
        RepMetadata record;
        RepMetadata::Stream data;
        data.msName = QStringLiteral("Data");
        data.mulSize = static_cast<std::uint64_t>(mtNodes[handle.ulId].mqData.size());
        // Type 2 asks for the list of streams; other types get the single "Data" stream as the
        // record's own. The data size is the same either way.
        if (type == 2)
            record.setStreams({data});
        else
            record.setFromStream(data);
        record.setStreamCount(1);
        // A long owner, so that handle lists grow quickly.
        record.setOwner(QString(200, QLatin1Char('o')));
        if (addSource)
            record.setSourceMachine(QStringLiteral("source@1"));
        record.serialize(packer);
        return 0;
    }
    // Takes a snapshot and an object named by file id; a passive handle is refused with 10036. The
    // directory between them is ignored, so a wrong parent goes unnoticed here.
    std::uint32_t objectName(QString& name, FileHandle const& snapshot, FileHandle const&,
                             FileHandle const& object) override
    {
        if (snapshot.uiType != FileHandle::eSnapshot || object.uiType != FileHandle::eFileId)
            return 10036;
        auto const found = mtNodes.find(object.ulId);
        if (found == mtNodes.end())
            return 70;
        name = found->second.msName;
        return 0;
    }
    std::uint32_t directoryPath(QString& path, FileHandle const& snapshot, FileHandle const& directory) override
    {
        if (snapshot.uiType != FileHandle::eSnapshot || directory.uiType != FileHandle::eFileId)
            return 10036;
        QStringList names;
        // Climbs from the directory to the root and puts each name in front: for id 5 first "sub",
        // then "dir", giving "dir/sub". The root gives an empty path, and a gap in the chain gives
        // 70.
        for (std::uint64_t id = directory.ulId; id != ROOT;) {
            auto const found = mtNodes.find(id);
            if (found == mtNodes.end())
                return 70;
            names.prepend(found->second.msName);
            id = found->second.mulParent;
        }
        path = names.join(QLatin1Char('/'));
        return 0;
    }
};

// The statistics service's view: one store with two snapshots.
class StatisticsStores : public StoreAccess::Hook {
public:
    // These answers are fixed and keep no state. The test needs this hook for the ids and
    // snapshots listed below, not for any work on the store.
    bool open(std::uint64_t, Store::PurposeE) override { return true; }
    bool isMarkedForDeletion(std::uint64_t) override { return false; }
    std::uint32_t replayId(std::uint64_t) override { return 1; }
    bool dedupSnapshot(std::uint64_t, std::uint32_t) override { return true; }
    bool freeSnapshot(std::uint64_t, std::uint32_t) override { return true; }
    bool dedupVersion(std::uint64_t, std::uint64_t) override { return true; }
    bool releaseFileNode(std::uint64_t, std::uint64_t, unsigned) override { return true; }
    bool deleteSnapshot(std::uint64_t, std::uint32_t) override { return true; }
    bool updateSnapshot(std::uint64_t, std::uint32_t, StoreAccess::SnapshotDetailsS const&) override { return true; }
    bool erase(std::uint64_t) override { return true; }
    void statistics(std::uint64_t storeId, std::uint32_t, std::uint32_t, StoreAccess::ItemList& items) override
    {
        // The order matters to the test, which takes the second handle received and expects
        // instance 2 in it.
        for (std::uint32_t instance : {1u, 2u}) {
            XmlList snapshot = emptyList();
            snapshot.set(QStringLiteral("Id"), FileHandle(ROOT, storeId, FileHandle::eSnapshot, instance).toBytes(),
                         XmlList::eSetModify);
            items.append(qMakePair(QStringLiteral("Snapshot"), snapshot));
        }
    }
    bool storeIds(QList<std::uint64_t>& ids) override
    {
        // Just STORE is announced, so the handles for the other ids are built by the tests
        // themselves.
        ids = {STORE};
        return true;
    }
    bool isSnapshotAnalyzed(std::uint64_t, std::uint32_t, StoreAccess::FiguresS&) override { return true; }
    void snapshotAnalyzed(std::uint64_t, std::uint32_t, StoreAccess::FiguresS const&) override {}
    bool snapshotGone(std::uint64_t, std::uint32_t) override { return false; }
    bool node(std::uint64_t, std::uint64_t, std::uint32_t, StoreAccess::NodeS&) override { return false; }
    QByteArray readData(std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t, unsigned) override
    {
        return QByteArray();
    }
};

// The stores the hook opens, with counts of opens and closes.
struct Opener {
    // Guards opens and closed. A store may be opened or destroyed on a thread other than the one
    // on which the test reads the counts.
    std::mutex mMutex;
    // Counts attempts by id, including those for ids that have no store.
    std::map<std::uint64_t, int> opens;
    int closed = 0;
    QByteArray bigData;

    std::shared_ptr<ReaderAccess> open(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counted before the id is checked, so a refused open shows in the count too.
        ++opens[id];
        if (id != STORE && id != OTHER && id != MARKED)
            return {};
        auto store = std::make_shared<ScriptedStore>(id);
        store->mbMarked = id == MARKED;
        // Captures this, so the Opener has to outlive its stores. The lock is taken when the store
        // is destroyed, after open() has returned and let go of the mutex, which is not recursive.
        store->mtClosed = [this] {
            std::lock_guard<std::mutex> inner(mMutex);
            ++closed;
        };
        // dir (2) holds a.txt (3), b.txt (4) and sub (5), which holds big (6)
        // and small (7).
        store->mtNodes[2] = {ROOT, QStringLiteral("dir"), 2, QByteArray()};
        // The lengths matter: the tests expect sizes 5 and 6 for these two files and read at
        // offset 5 to meet the end of the stream.
        store->mtNodes[3] = {2, QStringLiteral("a.txt"), 1, QByteArray("alpha")};
        store->mtNodes[4] = {2, QStringLiteral("b.txt"), 1, QByteArray("bravo!")};
        store->mtNodes[5] = {2, QStringLiteral("sub"), 2, QByteArray()};
        store->mtNodes[6] = {5, QStringLiteral("big"), 1, bigData};
        store->mtNodes[7] = {5, QStringLiteral("small"), 1, QByteArray("x")};
        return store;
    }
    int opensOf(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // operator[] adds a zero for an id that was never opened, so the answer is 0 and not an
        // error.
        return opens[id];
    }
    int closes()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return closed;
    }
};

MsgAddress stats()
{
    return MsgAddress(QStringLiteral("RepStats"), QStringLiteral("Stats"));
}

// Supplies the two hooks that put scripted stores behind the real reader and the statistics
// service, and keeps the Opener so that tests can compare data and count opens.
class ReaderScripted : public ReaderFixture {
protected:
    void installHooks() override
    {
        mOpener = std::make_shared<Opener>();
        // 6 MiB is more than the 4 MiB that one reply may hold, so reading the file whole takes
        // several reads.
        mOpener->bigData = QByteArray(6 * 1024 * 1024, '\0');
        for (int i = 0; i < mOpener->bigData.size(); ++i)
            mOpener->bigData[i] = static_cast<char>(i * 7);
        // The hook captures a shared pointer and not the fixture, so the Opener stays alive as
        // long as the hook does.
        std::shared_ptr<Opener> const opener = mOpener;
        ReaderAccess::setHook([opener](std::uint64_t id) { return opener->open(id); });
        StoreAccess::setHook(boost::make_shared<StatisticsStores>());
    }

    void removeHooks() override
    {
        // An empty function and a null pointer take the hooks out again, which also drops the
        // hook's hold on the Opener.
        ReaderAccess::setHook(ReaderAccess::Opener());
        StoreAccess::setHook(boost::shared_ptr<StoreAccess::Hook>());
    }

    // Two snapshot handles of the store, from the statistics service.
    QList<FileHandle> snapshotHandles()
    {
        QList<FileHandle> handles;
        // Asks again in each round, since a request may go unanswered for its one second of
        // waiting. If no round brings a snapshot the list stays empty, and the caller's check of
        // its size fails.
        for (int round = 0; round < WAIT_SECONDS && handles.isEmpty(); ++round) {
            Msg(stats(), QStringLiteral("RepStatsRequest"), XmlList()).send(true);
            Msg const reply = Msg::wait(QStringLiteral("RepStatsReply"), 1);
            for (Quarn::XmlListIterator it = reply.body().first(QStringLiteral("Snapshot")); !it.isNull();
                 it.next(QStringLiteral("Snapshot")))
                handles.append(FileHandle::fromBytes(valueOf<QByteArray>(it.getXmlList(), QStringLiteral("Id"))));
        }
        return handles;
    }

    std::shared_ptr<Opener> mOpener;
};

// A handle to a node within one snapshot. Instance 0 is used where a snapshot is passed along as
// well and the reader is expected to fill in the instance.
FileHandle passive(std::uint64_t id, std::uint32_t instance, std::uint64_t store = STORE)
{
    return FileHandle(id, store, FileHandle::ePassive, instance);
}

} // namespace

// The DISABLED_ prefix keeps GoogleTest from running this directly; ReaderIsolated at the end
// starts it by name. The steps share one connection, and many rely on the current handle left by
// the step before, so they can't be moved about freely.
TEST_F(ReaderScripted, DISABLED_ProtocolAgainstScriptedStores)
{
    // A fatal assertion leaves just the function it stands in, here the lambda, so asNodeManager's
    // own result is asserted too.
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        Client client;
        ASSERT_TRUE(client.waitReady());

        // Before connecting: 72 and no "Op" items.
        Msg reply = client.ask(client.request({Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 72);
        EXPECT_TRUE(Client::results(reply).isEmpty());

        ASSERT_TRUE(client.connect());
        QList<FileHandle> const snapshots = snapshotHandles();
        ASSERT_EQ(snapshots.size(), 2);
        // The second snapshot, so that instance 2 in later handles must come from this handle and
        // not from a default of 0 or 1.
        FileHandle const snapshot = snapshots[1];
        EXPECT_EQ(snapshot.uiType, FileHandle::eSnapshot);
        EXPECT_EQ(snapshot.uiInstance, 2u);

        // A listing one entry per page; then a file read whole.
        QList<RepBrowser::EntryS> entries;
        int pages = 0;
        // The directory goes in with instance 0 and is read in snapshot 2: the entries and the
        // browser's directory come back with instance 2.
        ASSERT_TRUE(client.listOnePerPage(entries, passive(2, 0), snapshot, &pages));
        ASSERT_EQ(entries.size(), 3);
        // Three pages hold one entry each and report DirEOF false; the fourth is empty and reports
        // it true.
        EXPECT_EQ(pages, 4);
        EXPECT_EQ(entries[0].msName, QStringLiteral("a.txt"));
        EXPECT_EQ(entries[1].msName, QStringLiteral("b.txt"));
        EXPECT_EQ(entries[2].msName, QStringLiteral("sub"));
        EXPECT_EQ(entries[1].moHandle, passive(4, 2));
        EXPECT_EQ(entries[1].moMetadata.dataSize(), 6u);
        EXPECT_EQ(client.moBrowser.directory(), passive(2, 2));
        QByteArray data;
        ASSERT_TRUE(client.readAll(data, entries[1].moHandle, snapshot));
        EXPECT_EQ(data, QByteArray("bravo!"));

        // A second connect: 71, the record as it was.
        ASSERT_TRUE(client.moBrowser.open(client.ask(client.moBrowser.lookupRequest(QStringList{QStringLiteral("dir")}, snapshot))))
            << client.moBrowser.lastError();
        EXPECT_FALSE(client.connect());
        EXPECT_EQ(client.moBrowser.lastError(), 71u);
        // The lookup before the refused connect had made "dir" current. Finding it still so shows
        // that the refusal left the connection alone.
        EXPECT_EQ(client.current(), passive(2, 2));

        // PUTFH, LOOKUP found, LOOKUP missing, GETFH: three items, the last 2.
        reply = client.ask(client.request({Client::putFh(snapshot), Client::lookup(QStringLiteral("dir")),
                                           Client::lookup(QStringLiteral("nothing")), Client::op(10)}));
        // Each pair is an opcode and its error. The failed LOOKUP has its item, GETFH after it has
        // none: the first error ends the request and becomes the error of the reply.
        EXPECT_EQ(Client::results(reply), (QList<QPair<int, int>>{{22, 0}, {15, 0}, {15, 2}}));
        EXPECT_EQ(Client::replyError(reply), 2);
        // The steps before the failure keep their effect, so current is "dir" and not the
        // snapshot's root.
        EXPECT_EQ(client.current(), passive(2, 2));
        // LOOKUP with an empty name: 22.
        reply = client.ask(client.request({Client::lookup(QString())}));
        EXPECT_EQ(Client::replyError(reply), 22);

        // PUTFH with another store's snapshot: 18, current unchanged; with a
        // handle that is not a snapshot: 22.
        reply = client.ask(client.request(
            {Client::withHandle(Client::putFh(passive(3, 0)), QStringLiteral("Snapshot"),
                                FileHandle(ROOT, OTHER, FileHandle::eSnapshot, 1))}));
        EXPECT_EQ(Client::replyError(reply), 18);
        EXPECT_EQ(client.current(), passive(2, 2));
        reply = client.ask(client.request(
            {Client::withHandle(Client::putFh(passive(3, 0)), QStringLiteral("Snapshot"), passive(3, 1))}));
        EXPECT_EQ(Client::replyError(reply), 22);
        // A file-id handle moved onto a snapshot becomes passive.
        reply = client.ask(client.request({Client::withHandle(Client::putFh(FileHandle(3, STORE, FileHandle::eFileId, 0)),
                                                              QStringLiteral("Snapshot"), snapshot),
                                           Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // The node id 3 stays, while the type and the instance are taken over from the move onto
        // snapshot 2.
        EXPECT_EQ(client.current(), passive(3, 2));

        // A handle item that is not 32 bytes: 10036.
        XmlList shortHandle = Client::op(22);
        shortHandle.set(QStringLiteral("FileHandle"), passive(3, 2).toBytes().left(31), XmlList::eSetModify);
        reply = client.ask(client.request({shortHandle}));
        EXPECT_EQ(Client::replyError(reply), 10036);
        // The malformed handle still yields an item for its opcode, unlike an "Op" that has no
        // opcode at all.
        EXPECT_EQ(Client::results(reply), (QList<QPair<int, int>>{{22, 10036}}));
        // An "Op" without "Opcode": 10036, no item for it.
        XmlList noOpcode = emptyList();
        noOpcode.set(QStringLiteral("Name"), QStringLiteral("x"), XmlList::eSetModify);
        reply = client.ask(client.request({Client::op(10), noOpcode, Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 10036);
        // Just the first GETFH has run; the entry without an opcode stops the request before the
        // third.
        EXPECT_EQ(Client::results(reply).size(), 1);
        // Opcode 25: an empty item, execution goes on.
        reply = client.ask(client.request({Client::op(25), Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // The empty item reads as -1 for both opcode and error. An unknown opcode is thus passed
        // over, where a missing one ends the request.
        EXPECT_EQ(Client::results(reply), (QList<QPair<int, int>>{{-1, -1}, {10, 0}}));

        // SAVEFH, PUTFH (other), RESTOREFH, GETFH: the handle saved first.
        reply = client.ask(client.request({Client::putFh(passive(4, 2)), Client::op(32), Client::putFh(passive(3, 2)),
                                           Client::op(31), Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // Handle 4 is saved, 3 replaces it as current, and the restore brings 4 back.
        EXPECT_EQ(client.current(), passive(4, 2));

        // READDIR with count 1 on two entries: one, DirEOF false; again
        // from its cookie: the second, still false; then none and true.
        auto readDir = [&](std::uint64_t cookie) {
            XmlList item = Client::op(26);
            item.set(QStringLiteral("ReadDirCookie"), static_cast<unsigned long long>(cookie), XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirCount"), 1u, XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirMetadata"), false, XmlList::eSetModify);
            item.set(QStringLiteral("ReadDirFh"), false, XmlList::eSetModify);
            // PUTFH goes first in each request, so every page is read from directory 5, "sub",
            // whatever was current before.
            return client.ask(client.request({Client::putFh(passive(5, 2)), item}));
        };
        reply = readDir(0);
        EXPECT_FALSE(flagOf(Client::opOf(reply, 26), QStringLiteral("DirEOF"), true));
        EXPECT_GT(Client::rawSize(reply), 0);
        reply = readDir(1);
        // The second entry is the last, yet the page stopped at its count of 1 and can't tell that
        // nothing follows.
        EXPECT_FALSE(flagOf(Client::opOf(reply, 26), QStringLiteral("DirEOF"), true));
        EXPECT_GT(Client::rawSize(reply), 0);
        reply = readDir(2);
        EXPECT_TRUE(flagOf(Client::opOf(reply, 26), QStringLiteral("DirEOF"), false));
        // -1 is what the helper gives for a reply without raw data, so an empty page attaches
        // none.
        EXPECT_EQ(Client::rawSize(reply), -1);
        // READDIR on a file: 20 and no raw data; a bad cookie: 10003.
        XmlList onFile = Client::op(26);
        onFile.set(QStringLiteral("ReadDirCookie"), 0ull, XmlList::eSetModify);
        // A count of 0 sets no limit, so the error comes from the handle being a file and not from
        // the paging.
        onFile.set(QStringLiteral("ReadDirCount"), 0u, XmlList::eSetModify);
        onFile.set(QStringLiteral("ReadDirMetadata"), false, XmlList::eSetModify);
        onFile.set(QStringLiteral("ReadDirFh"), false, XmlList::eSetModify);
        reply = client.ask(client.request({Client::putFh(passive(3, 2)), onFile}));
        EXPECT_EQ(Client::replyError(reply), 20);
        EXPECT_EQ(Client::rawSize(reply), -1);
        reply = readDir(9);
        EXPECT_EQ(Client::replyError(reply), 10003);
        // READDIR without its arguments: 10036.
        reply = client.ask(client.request({Client::op(26)}));
        EXPECT_EQ(Client::replyError(reply), 10036);

        // read at the stream's size: no bytes, EOF true; ReadSize 0: no EOF.
        ASSERT_TRUE(client.moBrowser.open(client.ask(client.moBrowser.openRequest(passive(3, 2)))));
        // Offset 5 is the length of "alpha": no byte is left for the 10 asked for, and 5 + 0 >= 5
        // sets EOF.
        reply = client.ask(client.moBrowser.openStreamRequest(QStringLiteral("Data"), 5, 10));
        EXPECT_EQ(Client::replyError(reply), 0);
        EXPECT_TRUE(flagOf(Client::opOf(reply, 41), QStringLiteral("EOF"), false));
        EXPECT_EQ(Client::rawSize(reply), -1);
        reply = client.ask(client.moBrowser.readRequest(0, 0));
        EXPECT_EQ(Client::replyError(reply), 0);
        // Starts as true so that the check below passes only if valueOf cleared it, which tells a
        // missing "EOF" from one that is false.
        bool found = true;
        valueOf<bool>(Client::opOf(reply, 41), QStringLiteral("EOF"), &found);
        EXPECT_FALSE(found);
        // An unknown stream: 22; an empty stream name: 10036.
        EXPECT_EQ(Client::replyError(client.ask(client.moBrowser.openStreamRequest(QStringLiteral("Nope")))), 22);
        // An empty name is a malformed request, 10036, while a name the object doesn't have is 22.
        EXPECT_EQ(Client::replyError(client.ask(client.moBrowser.openStreamRequest(QString()))), 10036);
        // After CLOSE there is no open stream: 70.
        client.ask(client.moBrowser.closeRequest());
        EXPECT_EQ(Client::replyError(client.ask(client.moBrowser.readRequest(0, 5))), 70);

        // A 1 GiB "ReadSize" returns at most the clamp.
        ASSERT_TRUE(client.moBrowser.open(client.ask(client.moBrowser.openRequest(passive(6, 2)))));
        // Asks for 1073741824 bytes of a file of 6291456. The reply must stay within 4 MiB, so it
        // can't reach the end and EOF has to be false.
        reply = client.ask(client.moBrowser.openStreamRequest(QStringLiteral("Data"), 0, 1u << 30));
        // Starts as the opposite of what is expected, so the read has to set it.
        bool end = true;
        boost::shared_ptr<Quarn::Buffer> bytes;
        ASSERT_TRUE(client.moBrowser.read(end, bytes, reply));
        EXPECT_FALSE(end);
        EXPECT_GT(bytes->size(), 0u);
        EXPECT_LE(bytes->size(), 4u * 1024 * 1024);
        EXPECT_EQ(QByteArray(bytes->data(), static_cast<int>(bytes->size())),
                  mOpener->bigData.left(static_cast<int>(bytes->size())));
        QByteArray big;
        // Asks for 1 GiB each time but gets less, so the whole file arrives only if the reading
        // goes on by the bytes received and not by the bytes requested.
        ASSERT_TRUE(client.readAll(big, passive(6, 2), snapshot, 1u << 30));
        EXPECT_EQ(big, mOpener->bigData);

        // Metadata: through the browser, with the source machine.
        RepMetadata record;
        ASSERT_TRUE(client.moBrowser.openWithMetadata(record, client.ask(client.moBrowser.openWithMetadataRequest(passive(3, 2)))));
        EXPECT_EQ(record.type(), RepMetadata::eBackup);
        EXPECT_EQ(record.dataSize(), 5u);
        // The scripted store adds the source machine just when asked to, so its presence shows
        // that the request's flag reached the store.
        EXPECT_EQ(record.sourceMachine(), QStringLiteral("source@1"));
        // An object the store cannot describe: error 0, a record of no kind.
        ASSERT_TRUE(client.moBrowser.metadata(record, client.ask(client.moBrowser.metadataRequest(passive(99, 2), false))));
        // Node 99 doesn't exist and the store answers 70. The client sees success all the same and
        // has to look at the record's type.
        EXPECT_EQ(record.type(), RepMetadata::eInvalid);

        // Names and paths.
        QString text;
        // File ids carry instance 0, as the snapshot travels beside them in the request.
        FileHandle const dirId(2, STORE, FileHandle::eFileId, 0);
        FileHandle const subId(5, STORE, FileHandle::eFileId, 0);
        ASSERT_TRUE(client.moBrowser.directoryPath(text, client.ask(client.moBrowser.directoryPathRequest(snapshot, subId))));
        // Built by the store from the parents of node 5, without the name of the snapshot or a
        // leading slash.
        EXPECT_EQ(text, QStringLiteral("dir/sub"));
        ASSERT_TRUE(client.moBrowser.objectName(
            text, client.ask(client.moBrowser.objectNameRequest(snapshot, dirId, FileHandle(4, STORE, FileHandle::eFileId, 0)))));
        EXPECT_EQ(text, QStringLiteral("b.txt"));
        // A 31-byte handle: 10036.
        XmlList path = Client::op(43);
        path.set(QStringLiteral("Snapshot"), snapshot.toBytes(), XmlList::eSetModify);
        // Built by hand to cut the handle to 31 bytes, while the snapshot beside it stays whole.
        path.set(QStringLiteral("FileHandle"), subId.toBytes().left(31), XmlList::eSetModify);
        EXPECT_EQ(Client::replyError(client.ask(client.request({path}))), 10036);
        // The store's own refusal comes through.
        EXPECT_FALSE(client.moBrowser.directoryPath(text, client.ask(client.moBrowser.directoryPathRequest(snapshot, passive(5, 2)))));
        // The 10036 here comes from directoryPath in the scripted store, which wants a file id and
        // got a passive handle.
        EXPECT_EQ(client.moBrowser.lastError(), 10036u);

        // Handle lists: one record per handle; a file handle first: 70.
        QList<RepBrowser::DescribedS> described;
        QList<FileHandle> const ids{FileHandle(3, STORE, FileHandle::eFileId, 0), FileHandle(4, STORE, FileHandle::eFileId, 0)};
        ASSERT_TRUE(client.moBrowser.metadataList(described, client.ask(client.moBrowser.metadataListRequest(ids, snapshot))));
        ASSERT_EQ(described.size(), 2);
        // Records come in the order of the handles asked for, and each names its handle.
        EXPECT_EQ(described[1].moHandle, ids[1]);
        EXPECT_EQ(described[1].moMetadata.dataSize(), 6u);
        reply = client.ask(client.moBrowser.metadataListRequest(ids, passive(3, 2)));
        EXPECT_EQ(Client::replyError(reply), 70);
        EXPECT_EQ(Client::rawSize(reply), -1);
        // A list whose answer would pass the packet cap: 10036, no raw data.
        QList<FileHandle> many;
        unsigned const perHandle = 32 + 64 + 400;
        // The division rounds down, so two more handles take the total past the cap at 32 + 64 +
        // 400 = 496 bytes each. The long owner set in metadata() is there to make the records
        // large.
        for (unsigned i = 0; i < Quarn::IpcPacket::sizeCap() / perHandle + 2; ++i)
            many.append(ids[i % 2]);
        reply = client.ask(client.moBrowser.metadataListRequest(many, snapshot));
        EXPECT_EQ(Client::replyError(reply), 10036);
        EXPECT_EQ(Client::rawSize(reply), -1);

        // A store marked for deletion: PUTFH sets current without a store;
        // LOOKUP then reports 70, GETFH still gives the handle.
        reply = client.ask(client.request({Client::putFh(passive(2, 1, MARKED)), Client::op(10)}));
        EXPECT_EQ(Client::replyError(reply), 0);
        // The handle becomes current although its store is marked, so an error shows up only when
        // a step needs the store.
        EXPECT_EQ(client.current(), passive(2, 1, MARKED));
        EXPECT_EQ(Client::replyError(client.ask(client.request({Client::lookup(QStringLiteral("a.txt"))}))), 70);
        // OPEN without a store: 10004. A store that does not open: 70.
        EXPECT_EQ(Client::replyError(client.ask(client.request({Client::op(18)}))), 10004);
        // 0x99 is none of the ids the Opener knows, so its open() returns null and the LOOKUP has
        // no store to search.
        reply = client.ask(client.request({Client::putFh(passive(2, 1, 0x99)), Client::lookup(QStringLiteral("x"))}));
        EXPECT_EQ(Client::replyError(reply), 70);

        // A second client shares the store entry: one open per store.
        Msg(client.moBrowser.address(), RepBrowser::DISCONNECT_POST, XmlList()).send(true);
        // The client is back to the state before its first connect, with the same error 72.
        EXPECT_EQ(Client::replyError(client.ask(client.request({Client::op(10)}))), 72);
        // RESTOREFH on a new connection: 10030.
        ASSERT_TRUE(client.connect());
        // A handle was saved with SAVEFH on the earlier connection. It ended with that connection,
        // so there is nothing to restore.
        EXPECT_EQ(Client::replyError(client.ask(client.request({Client::op(31)}))), 10030);
        // Many requests and a reconnect later, the store has been opened once; the disconnect did
        // not close it.
        EXPECT_EQ(mOpener->opensOf(STORE), 1);
        EXPECT_EQ(mOpener->opensOf(MARKED), 1);

        // Stopping the reader closes every store at once.
        EXPECT_EQ(mOpener->closes(), 0);
        stopRepository();
        // Stores may close a little after stopRepository returns, so the count is polled until the
        // deadline and compared afterwards.
        QDeadlineTimer const deadline(WAIT_MS);
        while (mOpener->closes() < 2 && !deadline.hasExpired())
            QThread::msleep(10);
        // These are STORE and MARKED. OTHER appeared just in a request refused with 18, and 0x99
        // never gave a store to close.
        EXPECT_EQ(mOpener->closes(), 2);
    }));
}

// Runs through ReaderIsolated like the test above. It first reads during a freeze, then uses two
// threads in turn to show what becomes of a client that leaves without a word.
TEST_F(ReaderScripted, DISABLED_ServesWhileFrozenAndForgetsAClientThatEnds)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        Client client;
        ASSERT_TRUE(client.waitReady());
        ASSERT_TRUE(client.connect());
        // Built by hand, so this test doesn't have to ask the statistics service for a snapshot.
        FileHandle const snapshot(ROOT, STORE, FileHandle::eSnapshot, 1);

        // Frozen, the repository still serves readers.
        Msg(repositoryAddress(), QStringLiteral("ChildMgrFreezeRequest"), XmlList()).send(true);
        // Waits for the reply before reading, so the listing and the read below take place while
        // the repository is frozen.
        Msg const frozen = Msg::wait(QStringLiteral("ChildMgrFreezeReply"), repositoryAddress(), WAIT_SECONDS);
        ASSERT_TRUE(frozen.isValid());
        EXPECT_TRUE(frozen.get(QStringLiteral("Success"), false));
        QList<RepBrowser::EntryS> entries;
        ASSERT_TRUE(client.listOnePerPage(entries, passive(ROOT, 0), snapshot));
        // "dir" is the only node directly under the root.
        EXPECT_EQ(entries.size(), 1);
        QByteArray data;
        ASSERT_TRUE(client.readAll(data, passive(3, 1), snapshot));
        EXPECT_EQ(data, QByteArray("alpha"));
        Msg(repositoryAddress(), QStringLiteral("ChildMgrThawRequest"), XmlList()).send(true);
        ASSERT_TRUE(Msg::wait(QStringLiteral("ChildMgrThawReply"), repositoryAddress(), WAIT_SECONDS).isValid());

        // A client context that ends without disconnecting loses its record:
        // its address connects afresh.
        std::thread other([] {
            Quarn::Context::run(
                [] {
                    Client second;
                    ASSERT_TRUE(second.connect());
                    // The refused second connect proves that the record exists. The context then
                    // ends without a disconnect, which leaves the record to be cleaned up by the
                    // reader.
                    ASSERT_FALSE(second.connect());
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Reader Client"), QStringLiteral("ReaderClient"), QStringLiteral("ReaderClient"));
        });
        // The first context has to be gone before the next starts, as both run under the same
        // names.
        other.join();
        std::thread again([] {
            Quarn::Context::run(
                [] {
                    Client second;
                    QDeadlineTimer const deadline(WAIT_MS);
                    bool connected = false;
                    // The reader may learn of the ended context a little later, and until then a
                    // connect can still be refused, so it is tried again every 20 ms.
                    while (!connected && !deadline.hasExpired()) {
                        connected = second.connect();
                        if (!connected)
                            QThread::msleep(20);
                    }
                    EXPECT_TRUE(connected);
                    // A second client reads the same store through the same
                    // entry.
                    QByteArray data;
                    EXPECT_TRUE(second.readAll(data, passive(4, 1), FileHandle(ROOT, STORE, FileHandle::eSnapshot, 1)));
                    EXPECT_EQ(data, QByteArray("bravo!"));
                    // This client takes its leave properly, unlike the one before.
                    Msg(second.moBrowser.address(), RepBrowser::DISCONNECT_POST, XmlList()).send(true);
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Reader Client"), QStringLiteral("ReaderClient"), QStringLiteral("ReaderClient"));
        });
        again.join();
        // Three clients have connected in turn, and their reads of STORE went through a single
        // open.
        EXPECT_EQ(mOpener->opensOf(STORE), 1);
        stopRepository();
    }));
}

TEST(ReaderIsolated, ProtocolAgainstScriptedStores)
{
    // The name is given without the DISABLED_ prefix that the test carries above.
    runIsolated("ReaderScripted", "ProtocolAgainstScriptedStores");
}

TEST(ReaderIsolated, ServesWhileFrozenAndForgetsAClientThatEnds)
{
    runIsolated("ReaderScripted", "ServesWhileFrozenAndForgetsAClientThatEnds");
}
