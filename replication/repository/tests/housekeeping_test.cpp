// The repository's housekeeping threads in-process against a real hub, the
// stand-in catalogue store and the test as node manager, with fixture stores:
// a StoreAccess hook records every store call the threads make and answers
// as the test scripts it.

#include "replication/repository/dedup.h"
#include "replication/repository/metadatarequests.h"
#include "replication/repository/storeaccess.h"
#include "replication/repository/streams.h"
#include "replication/repository/tests/repositorytest.h"

#include "replication/common/filehandle.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>
#include <QtEndian>

#include <cstdio>
#include <map>
#include <set>

#include <unistd.h>

using namespace RepositoryTest;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::PagedQueue;
using Quarn::XmlList;

namespace {

// The tests look up log entries by these exact formats and pass the text that fills the
// placeholder separately, for example "free deleted snapshot 6 of store a1".
QString const DEDUP_RETRIED = QStringLiteral("The repository failed to %1s; it will be retried");
QString const DEDUP_DROPPED = QStringLiteral("The repository dropped a request to %1s: the store is not available");
QString const REQUEST_SKIPPED = QStringLiteral("The repository skipped a catalogue request of %1s bytes");

// Fixture stores: every call is recorded as one line; stores not in
// `present` do not open, those in `marked` are marked for deletion, and a
// call whose line is in `failing` fails that many more times.
class ScriptedStores : public StoreAccess::Hook {
public:
    // The tests change these fields through script(), which holds mMutex while the repository's
    // threads may be calling in.
    std::set<std::uint64_t> present;
    std::set<std::uint64_t> marked;
    std::map<std::uint64_t, std::uint32_t> replayIds;
    // The key is the complete call line, arguments included: {"freeSnapshot a1 6", 2} fails the
    // first two such calls and lets the third through, while snapshot 7 of the same store is not
    // affected.
    std::map<QString, int> failing;
    std::map<std::uint64_t, QString> labels;

    // Returns a copy made under the lock, so that a test can walk through it while the threads go
    // on adding calls.
    QStringList calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // Counts lines equal to `call` as a whole; a prefix such as "erase" matches nothing.
    int count(QString const& call)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<int>(mCalls.count(call));
    }
    // `times` is a total since the stores were made, not a number of new calls. Calls recorded
    // before the wait count too, so a test that waits for one more must take the count first and
    // ask for that plus one.
    bool waitFor(QString const& call, int times = 1)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(WAIT_MS),
                                 [&] { return mCalls.count(call) >= times; });
    }
    // `change` runs with mMutex held. It may touch the fields directly but must not call methods
    // such as count() or calls(), which would lock the same mutex again. It wakes no waiting
    // thread.
    void script(std::function<void(ScriptedStores&)> const& change)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        change(*this);
    }

    // Recorded whether or not the store opens. The store id is written in hexadecimal and the
    // purpose as its number, so store 0xA1 with purpose 0 gives "open a1 0".
    bool open(std::uint64_t storeId, Store::PurposeE purpose) override
    {
        return record(QStringLiteral("open %1 %2").arg(storeId, 0, 16).arg(int(purpose)), present.count(storeId) != 0);
    }
    // Leaves no line among the calls, so tests see its effect only through what the repository
    // does next.
    bool isMarkedForDeletion(std::uint64_t storeId) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return marked.count(storeId) != 0;
    }
    // A store without a scripted id gives 0; the count is checked first because operator[] would
    // add an entry.
    std::uint32_t replayId(std::uint64_t storeId) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return replayIds.count(storeId) != 0 ? replayIds[storeId] : 0;
    }
    // Like the calls below, it goes through outcome(), so it can be scripted to fail. The instance
    // is written in decimal, the store id in hexadecimal.
    bool dedupSnapshot(std::uint64_t storeId, std::uint32_t instance) override
    {
        return outcome(QStringLiteral("dedupSnapshot %1 %2").arg(storeId, 0, 16).arg(instance));
    }
    bool freeSnapshot(std::uint64_t storeId, std::uint32_t instance) override
    {
        return outcome(QStringLiteral("freeSnapshot %1 %2").arg(storeId, 0, 16).arg(instance));
    }
    // The version is written in hexadecimal: 0x7700000001 of store 0xA1 gives "dedupVersion a1
    // 7700000001".
    bool dedupVersion(std::uint64_t storeId, std::uint64_t version) override
    {
        return outcome(QStringLiteral("dedupVersion %1 %2").arg(storeId, 0, 16).arg(version, 0, 16));
    }
    // The file id is in hexadecimal but the count in decimal, so file 0x66 released once gives
    // "releaseFileNode a1 66 1".
    bool releaseFileNode(std::uint64_t storeId, std::uint64_t fileId, unsigned count) override
    {
        return outcome(QStringLiteral("releaseFileNode %1 %2 %3").arg(storeId, 0, 16).arg(fileId, 0, 16).arg(count));
    }
    bool deleteSnapshot(std::uint64_t storeId, std::uint32_t instance) override
    {
        return outcome(QStringLiteral("deleteSnapshot %1 %2").arg(storeId, 0, 16).arg(instance));
    }
    bool updateSnapshot(std::uint64_t storeId, std::uint32_t instance,
                        StoreAccess::SnapshotDetailsS const& details) override
    {
        {
            // The lock has a scope of its own because outcome() below takes mMutex again. The
            // label is kept even when the call is scripted to fail.
            std::lock_guard<std::mutex> lock(mMutex);
            // The store keeps the first 1023 characters of a label.
            labels[storeId] = details.msLabel.left(1023);
        }
        // The line ends with the length of the label as it was passed, before the cut: a label of
        // 2000 characters shows as 2000 here while 1023 are kept in `labels`.
        return outcome(QStringLiteral("updateSnapshot %1 %2 %3 %4 %5 %6 %7")
                           .arg(storeId, 0, 16)
                           .arg(instance)
                           .arg(details.muiPolicy)
                           .arg(details.muiOperationId)
                           .arg(details.muiRuleSet)
                           .arg(details.mbIndexed)
                           .arg(details.msLabel.size()));
    }
    bool erase(std::uint64_t storeId) override { return outcome(QStringLiteral("erase %1").arg(storeId, 0, 16)); }

    // Statistics and analysis fixtures.
    QList<std::uint64_t> reported;
    std::map<std::uint64_t, StoreAccess::ItemList> items;
    // Keyed by store and snapshot instance. A test can fill it beforehand, and snapshotAnalyzed()
    // adds to it.
    std::map<std::pair<std::uint64_t, std::uint32_t>, StoreAccess::FiguresS> figures;
    // Nodes and data are keyed by the file id alone, so fixture files of different stores need
    // different ids.
    std::map<std::uint64_t, StoreAccess::NodeS> nodes;
    std::map<std::uint64_t, QByteArray> data;
    // Open by default, so that only a test that shuts it has its reads held.
    bool gateOpen = true;

    // Has to notify, since a reader asleep at the gate looks at gateOpen again only when it is
    // woken. Setting the field through script() would leave the reader waiting until some other
    // call is recorded.
    void openGate()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        gateOpen = true;
        mChanged.notify_all();
    }

    // Adds to what the caller's list already holds; a store without fixtures adds nothing. The two
    // numbers passed along are ignored.
    void statistics(std::uint64_t storeId, std::uint32_t, std::uint32_t, StoreAccess::ItemList& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        out.append(items[storeId]);
    }
    // An empty fixture list counts as failure, though `ids` is overwritten in either case.
    bool storeIds(QList<std::uint64_t>& ids) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ids = reported;
        return !reported.isEmpty();
    }
    // True with the figures when they are known. A snapshot that has none must be walked through
    // node() and readData().
    bool isSnapshotAnalyzed(std::uint64_t storeId, std::uint32_t instance, StoreAccess::FiguresS& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto const found = figures.find({storeId, instance});
        if (found == figures.end())
            return false;
        out = found->second;
        return true;
    }
    // The figures are stored before the line is recorded, so a test that has seen "analyzed a1 8"
    // can rely on their being there. The inner scope frees mMutex for record().
    void snapshotAnalyzed(std::uint64_t storeId, std::uint32_t instance, StoreAccess::FiguresS const& in) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            figures[{storeId, instance}] = in;
        }
        record(QStringLiteral("analyzed %1 %2").arg(storeId, 0, 16).arg(instance), true);
    }
    // No fixture snapshot is ever reported as gone, so a walk is not cut short by this answer.
    bool snapshotGone(std::uint64_t, std::uint32_t) override { return false; }
    // Only the file id decides; the store and the instance are ignored. An unknown file gives
    // false and leaves `out` as it was.
    bool node(std::uint64_t, std::uint64_t fileId, std::uint32_t, StoreAccess::NodeS& out) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto const found = nodes.find(fileId);
        if (found == nodes.end())
            return false;
        out = found->second;
        return true;
    }
    // Waits while the gate is shut, so that a walk can be held mid-way.
    QByteArray readData(std::uint64_t, std::uint64_t fileId, std::uint32_t, std::uint64_t offset,
                        unsigned length) override
    {
        // Recorded before the gate, so that a test can wait for "read 10 0" and then know that the
        // walk has come this far.
        record(QStringLiteral("read %1 %2").arg(fileId, 0, 16).arg(offset), true);
        std::unique_lock<std::mutex> lock(mMutex);
        // The wait gives up mMutex while it sleeps, so other calls, and openGate() itself, can
        // still go ahead.
        mChanged.wait(lock, [&] { return gateOpen; });
        // mid() gives fewer bytes, or none, where the data ends: a 4096-byte page read from offset
        // 4096 is empty. A file without data is empty as well.
        return data[fileId].mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length));
    }

private:
    // Adds the line and wakes the waiters under one lock, then hands `result` back so that callers
    // can return it directly. It must be called without mMutex held.
    bool record(QString const& call, bool result)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.append(call);
        mChanged.notify_all();
        return result;
    }
    // Takes one scripted failure off the count, if any is left, and records the call either way,
    // so failed attempts show among the calls. With "erase d4" set to 1 the first call returns
    // false, the second true, and count() gives 2.
    bool outcome(QString const& call)
    {
        bool fails = false;
        {
            // Released at the end of this scope, before record() locks the same mutex.
            std::lock_guard<std::mutex> lock(mMutex);
            auto const found = failing.find(call);
            if (found != failing.end() && found->second > 0) {
                --found->second;
                fails = true;
            }
        }
        return record(call, !fails);
    }

    std::mutex mMutex;
    // Signals both new calls and the opened gate. The waiters have different conditions, which is
    // why notify_all is used.
    std::condition_variable mChanged;
    QStringList mCalls;
};

QByteArray handleBytes(std::uint64_t id, std::uint64_t store, std::uint32_t type, std::uint32_t instance)
{
    return FileHandle(id, store, type, instance).toBytes();
}

// The kind takes four little-endian bytes and the handle follows at once. A body of 16 bytes
// therefore makes a record of 20, the length that the test of short records expects in the log.
QByteArray requestRecord(std::uint32_t kind, QByteArray const& handle)
{
    QByteArray record(4, '\0');
    qToLittleEndian<quint32>(kind, record.data());
    return record + handle;
}

// After the kind and the handle come 13 bytes: policy at 0, operation id at 4, rule set at 8 and
// the indexed flag at 12, the numbers little-endian. The label follows, ended by two zero bytes.
QByteArray updateRecord(QByteArray const& handle, std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet,
                        bool indexed, QByteArray const& label)
{
    QByteArray record = requestRecord(MetadataRequests::KIND_UPDATE_SNAPSHOT, handle);
    QByteArray fields(13, '\0');
    qToLittleEndian<quint32>(policy, fields.data());
    qToLittleEndian<quint32>(opId, fields.data() + 4);
    qToLittleEndian<quint32>(ruleSet, fields.data() + 8);
    fields[12] = indexed ? 1 : 0;
    return record + fields + label + QByteArray(2, '\0');
}

// Names the environment variable that marks the child process. SetUp() skips a test when it is
// empty, so the tests do their work only when started through runIsolated().
char const CHILD_MODE[] = "QUARN_HOUSEKEEPING_CHILD";

// Each test runs in a process of its own (this program again): the
// process's timer thread and the log proxy it carries outlive the hub of a
// test, so a test that sets timers would leave later tests of the same
// process without them.
void runIsolated(char const* test)
{
    // The child gets ten times the usual wait, as one test contains several waits that may each
    // take up to WAIT_MS.
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "HousekeepingTest", test, 10 * WAIT_MS));
}

class HousekeepingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp() before anything is made, so mStores stays null; TearDown() goes
        // by that.
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        mStores = boost::make_shared<ScriptedStores>();
        // Set before the hub and the repository start, so that the repository's first store call
        // already reaches the fixtures.
        StoreAccess::setHook(mStores);
        ASSERT_TRUE(mHub.start(true));
        // The process's timers end with its first context. That context is
        // made and ended here, before any timer, so that the threads' retry
        // and cache timers work in every test of this program.
        static bool const firstContextEnded = [] {
            Quarn::Context first(Quarn::Context::eContextStandalone, 0, QStringLiteral("Housekeeping Test"));
            return true;
        }();
        ASSERT_TRUE(firstContextEnded);
        ASSERT_TRUE(mLogKeeper.start()) << mLogKeeper.failure();
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    void TearDown() override
    {
        // Null after a skip, when nothing was started and there is nothing to stop.
        if (!mStores)
            return;
        mHub.stop();
        mRepository.join();
        mLogKeeper.join();
        mCatalogStore.kill();
        // Taken away last, after the repository has been joined, so its threads do not lose the
        // fixtures while they still run.
        StoreAccess::setHook(boost::shared_ptr<StoreAccess::Hook>());
    }

    // Needs the log keeper to be running already, which SetUp() sees to.
    bool startRepository() { return mRepository.startAndWait(mLogKeeper); }

    void stopRepository() { mRepository.shutdown(); }

    // Has the stand-in catalogue store write one request record.
    static bool sendRequest(QByteArray const& record)
    {
        XmlList body;
        body.set(QStringLiteral("msg_data"), record, XmlList::eSetModify);
        MsgAddress const catalog(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore"));
        // Without a successful send there is no reply to wait for, so the helper fails at once and
        // not after WAIT_SECONDS.
        if (!Msg(catalog, QStringLiteral("MdsReposMsgMsg"), body).send(true))
            return false;
        Msg const reply = Msg::wait(QStringLiteral("MdsReposMsgReply"), catalog, WAIT_SECONDS);
        return reply.isValid() && reply.get(QStringLiteral("msg_success"), false);
    }

    // Doubles as the sign that SetUp() went past the skip. Members are destroyed in reverse order,
    // so mRepository goes before the log keeper and the hub.
    boost::shared_ptr<ScriptedStores> mStores;
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    InProcess mRepository;
};

} // namespace

// The DISABLED_ prefix keeps a plain run from starting this test here; the HousekeepingIsolated
// test of the same name starts it in a child process. The queue is filled before the repository
// exists, and the repository is then run twice over it.
TEST_F(HousekeepingTest, DISABLED_DedupRecordsRunInOrderRetriedFirstAndAcrossARestart)
{
    QString const base = QDir(Quarn::FixedPath::repositoryStreams()).filePath(Streams::DEDUP_QUEUE);
    {
        // A stream store made afresh discards the queues it finds.
        Streams const streams;
        ASSERT_TRUE(streams.isValid());
    }
    {
        // The scope closes this queue before the repository opens the same files.
        PagedQueue queue(base, Streams::DEDUP_PAGE_SIZE, Streams::DEDUP_POLL_INTERVAL);
        ASSERT_TRUE(static_cast<bool>(queue));
        ASSERT_EQ(Dedup::dedupSnapshot(queue, 0xA1, 5), PagedQueue::eOk);
        ASSERT_EQ(Dedup::dedupVersion(queue, 0xA1, 0x7700000001ull), PagedQueue::eOk);
        ASSERT_EQ(Dedup::deleteSnapshot(queue, 0xB2, 3), PagedQueue::eOk);
        ASSERT_EQ(Dedup::dedupSnapshot(queue, 0xC3, 4), PagedQueue::eOk);
        // A record made by Dedup::deleteSnapshot arrives at the stores as a freeSnapshot call,
        // hence "freeSnapshot a1 6" in the expected list.
        ASSERT_EQ(Dedup::deleteSnapshot(queue, 0xA1, 6), PagedQueue::eOk);
        ASSERT_EQ(Dedup::dedupSnapshot(queue, 0xA1, 7), PagedQueue::eOk);
    }
    // Store b2 is gone, c3 is marked for deletion; freeing snapshot 6 fails
    // twice, then works; snapshot 7 fails until the restart.
    mStores->script([](ScriptedStores& stores) {
        stores.present = {0xA1, 0xC3};
        stores.marked = {0xC3};
        stores.failing[QStringLiteral("freeSnapshot a1 6")] = 2;
        // Far more failures than the first run can use up, so the record is still in the queue
        // when the repository stops.
        stores.failing[QStringLiteral("dedupSnapshot a1 7")] = 1000000;
    });
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        // The second attempt shows that the record is retried. As records run in order, the
        // earlier ones have been dealt with by then.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("dedupSnapshot a1 7"), 2));
        stopRepository();
    }));
    // The open calls are left out of the ordered list and are checked by their counts further
    // down.
    QStringList work;
    for (QString const& call : mStores->calls()) {
        if (!call.startsWith(QLatin1String("open ")))
            work.append(call);
    }
    // Five records' worth of calls cannot be fixed exactly, but the least is known: one for
    // snapshot 5, one for the version, three for snapshot 6 and two for snapshot 7 make seven.
    ASSERT_GE(work.size(), 7);
    // Only the first six are compared, since the number of attempts at snapshot 7 depends on when
    // the run stops. The three calls for snapshot 6 stand together because a failed record is
    // tried again before the next one is taken.
    EXPECT_EQ(work.mid(0, 6), (QStringList{QStringLiteral("dedupSnapshot a1 5"), QStringLiteral("dedupVersion a1 7700000001"),
                                           QStringLiteral("freeSnapshot a1 6"), QStringLiteral("freeSnapshot a1 6"),
                                           QStringLiteral("freeSnapshot a1 6"), QStringLiteral("dedupSnapshot a1 7")}));
    // The store is opened once for all its records; the missing and the
    // marked stores are asked once and their records dropped.
    EXPECT_EQ(mStores->count(QStringLiteral("open a1 0")), 1);
    EXPECT_EQ(mStores->count(QStringLiteral("open b2 0")), 1);
    EXPECT_EQ(mStores->count(QStringLiteral("open c3 0")), 1);
    // One for snapshot 3 of the missing store b2 and one for snapshot 4 of the marked store c3.
    EXPECT_EQ(mLogKeeper.count(DEDUP_DROPPED), 2);
    // Snapshot 6 failed twice, yet one entry is expected: the retry is logged for the record, not
    // for each attempt.
    EXPECT_EQ(mLogKeeper.count(DEDUP_RETRIED, QStringLiteral("free deleted snapshot 6 of store a1")), 1);
    EXPECT_EQ(mLogKeeper.count(DEDUP_RETRIED, QStringLiteral("deduplicate snapshot 7 of store a1")), 1);

    // After the restart the record left first is carried out first.
    mStores->script([](ScriptedStores& stores) { stores.failing.clear(); });
    // The calls of the first run are still in the list, so the wait below must ask for one more
    // than there are now.
    int const before = mStores->count(QStringLiteral("dedupSnapshot a1 7"));
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("dedupSnapshot a1 7"), before + 1));
        stopRepository();
    }));
    // Totals over both runs: finished records must not be carried out again after the restart.
    EXPECT_EQ(mStores->count(QStringLiteral("dedupSnapshot a1 5")), 1);
    EXPECT_EQ(mStores->count(QStringLiteral("freeSnapshot a1 6")), 3);
    // Nothing is left in the queue (read from a copy of its files).
    QTemporaryDir copy;
    QFileInfo const info(base);
    // The queue is kept in several files that share the base name, so all files matching the base
    // name and a dot are copied.
    for (QString const& name : info.dir().entryList({info.fileName() + QStringLiteral(".*")}, QDir::Files))
        ASSERT_TRUE(QFile::copy(info.dir().filePath(name), QDir(copy.path()).filePath(name)));
    PagedQueue queue(QDir(copy.path()).filePath(info.fileName()), Streams::DEDUP_PAGE_SIZE, 0);
    Quarn::Extent record;
    EXPECT_NE(queue.receive(record), PagedQueue::eOk);
}

TEST_F(HousekeepingTest, DISABLED_CatalogueRequestsReachTheStoresAndShortRecordsAreSkipped)
{
    mStores->script([](ScriptedStores& stores) {
        // Store a1 is an ordinary one, d4 is present and marked for deletion, e5 is present but
        // not marked. DeleteStore is tried on the last two.
        stores.present = {0xA1, 0xD4, 0xE5};
        stores.marked = {0xD4};
        stores.replayIds[0xD4] = 44;
        stores.replayIds[0xE5] = 55;
    });
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        // Requests are sent only once the repository is connected to the request channel.
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("request channel connected")));

        // An UpdateSnapshot with a 2,000-character label: passed whole, the
        // store keeps 1,023.
        QByteArray const label(2000, 'L');
        ASSERT_TRUE(sendRequest(updateRecord(handleBytes(0x100, 0xA1, FileHandle::eSnapshot, 9), 3, 4, 5, true, label)));
        // The numbers after the instance 9 are policy 3, operation id 4, rule set 5, the indexed
        // flag as 1 and the label's length.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("updateSnapshot a1 9 3 4 5 1 2000")));
        // script() is used here to read the label under the lock, not to change anything.
        mStores->script([](ScriptedStores& stores) { EXPECT_EQ(stores.labels[0xA1].size(), 1023); });

        // A 20-byte record is skipped and logged; the next is served.
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE, QByteArray(16, '\1'))));
        // An UpdateSnapshot whose label has no end is skipped as well.
        QByteArray open = updateRecord(handleBytes(0x100, 0xA1, FileHandle::eSnapshot, 9), 1, 1, 1, false, "x");
        // Takes off the two zero bytes that updateRecord() puts after the label, so the record
        // ends with the "x".
        open.chop(2);
        ASSERT_TRUE(sendRequest(open));
        // Release of a snapshot handle deletes the snapshot.
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE,
                                              handleBytes(0x100, 0xA1, FileHandle::eSnapshot, 12))));
        // This request was sent after the two bad records, so its call shows that they did not
        // hold up the channel.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("deleteSnapshot a1 12")));
        // 20 is the 4 bytes of the kind and the 16 of the body.
        EXPECT_TRUE(mLogKeeper.waitFor(REQUEST_SKIPPED, QStringLiteral("20")));
        EXPECT_TRUE(mLogKeeper.waitFor(REQUEST_SKIPPED, QString::number(open.size())));

        // Release of a raw handle with id 0 does nothing; a passive handle
        // cannot be released; a raw one releases its file node.
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE,
                                              handleBytes(0, 0xA1, FileHandle::eRaw, 0))));
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE,
                                              handleBytes(0x55, 0xA1, FileHandle::ePassive, 0))));
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE,
                                              handleBytes(0x66, 0xA1, FileHandle::eRaw, 0))));
        // Requests are taken in order, so once file 66 is released the two before it have been
        // handled. That they caused no call is checked after the repository has stopped.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("releaseFileNode a1 66 1")));

        // DeleteStore of an unmarked store changes nothing; of a marked one
        // erases it. A failing erase is retried, the record first.
        mStores->script([](ScriptedStores& stores) { stores.failing[QStringLiteral("erase d4")] = 1; });
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_DELETE_STORE,
                                              handleBytes(0, 0xE5, FileHandle::eRaw, 0))));
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_DELETE_STORE,
                                              handleBytes(0, 0xD4, FileHandle::eRaw, 0))));
        // Two lines are expected: the attempt that was scripted to fail and the one that works.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("erase d4"), 2)) << qPrintable(mStores->calls().join(QLatin1Char(',')));
        EXPECT_TRUE(mLogKeeper.waitFor(DEDUP_RETRIED, QStringLiteral("erase store d4")));
        // A kind the repository does not know is skipped.
        ASSERT_TRUE(sendRequest(requestRecord(2, handleBytes(0x1, 0xA1, FileHandle::eSnapshot, 1))));
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE,
                                              handleBytes(0x77, 0xA1, FileHandle::eRaw, 0))));
        // The release of file 77 stands behind the request of unknown kind and shows that this was
        // passed over.
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("releaseFileNode a1 77 1")));
        stopRepository();
    }));
    // Checked after the stop, when no late call can come in any more.
    EXPECT_EQ(mStores->count(QStringLiteral("erase e5")), 0);
    EXPECT_EQ(mStores->count(QStringLiteral("releaseFileNode a1 0 1")), 0);
    EXPECT_EQ(mStores->count(QStringLiteral("releaseFileNode a1 55 1")), 0);
    // DeleteStore opens a store with purpose 1, unlike the 0 used for other requests. The unmarked
    // e5 is opened once and then left alone.
    EXPECT_EQ(mStores->count(QStringLiteral("open e5 1")), 1);
    // Once for each attempt at the erase: the store is opened anew after the failure.
    EXPECT_EQ(mStores->count(QStringLiteral("open d4 1")), 2);
    // The cached store a1 was opened once for every request.
    EXPECT_EQ(mStores->count(QStringLiteral("open a1 0")), 1);
}

namespace {

// Made once the machine is known.
MsgAddress stats()
{
    return MsgAddress(QStringLiteral("RepStats"), QStringLiteral("Stats"));
}

// The notifications reaching the test's context while it lives.
class Notifications {
public:
    // The handler keeps a pointer to this object, so the object must not outlive its context or be
    // moved. Messages arrive only while the context handles them, that is while a test waits or
    // pumps.
    Notifications()
        : mHandler(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
              mtGot.append(msg);
              return Quarn::eMsgResultHandled;
          }))
    {
        Msg::addHandler(QStringLiteral("RepStatsNotificationPost"), mHandler);
    }
    // Removed under the same name and pointer as it was added, so that no message reaches a
    // destroyed object.
    ~Notifications() { Msg::removeHandler(QStringLiteral("RepStatsNotificationPost"), mHandler); }

    // Refers to the live list, which grows with later waits; a test reads the size again after
    // each pump.
    QList<Msg> const& got() const { return mtGot; }
    // The notifications about the snapshot handle `id`.
    QList<Msg> about(QByteArray const& id) const
    {
        // Keeps the order of arrival. A message without an "Id" compares as an empty array and so
        // matches no real handle.
        QList<Msg> out;
        for (Msg const& msg : mtGot) {
            QByteArray got;
            msg.body().get(got, QStringLiteral("Id"));
            if (got == id)
                out.append(msg);
        }
        return out;
    }

private:
    Quarn::MsgHandlerPointer mHandler;
    QList<Msg> mtGot;
};

// Asks the statistics thread, once it answers, for its first page.
Msg askStatistics()
{
    // A request sent before the statistics thread listens may get no answer, so it is sent again
    // after each second without one, up to WAIT_SECONDS times.
    for (int round = 0; round < WAIT_SECONDS; ++round) {
        Msg(stats(), QStringLiteral("RepStatsRequest"), XmlList()).send(true);
        Msg const reply = Msg::wait(QStringLiteral("RepStatsReply"), 1);
        if (reply.isValid())
            return reply;
    }
    // An invalid message tells the caller that no answer came; tests check isValid() on it.
    return Msg();
}

// With true it waits for the next page. With false the rest is dropped and no answer follows, so
// it returns an invalid message at once instead of waiting for the time to run out.
Msg continuePages(bool more)
{
    XmlList body;
    body.set(QStringLiteral("Continue"), more, XmlList::eSetModify);
    Msg(stats(), QStringLiteral("RepStatsAckPost"), body).send(true);
    return more ? Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS) : Msg();
}

// Counts the entries of this name at the top level of the reply's body; a missing name gives 0.
int itemCount(Msg const& reply, QString const& name)
{
    int count = 0;
    for (Quarn::XmlListIterator item = reply.body().first(name); !item.isNull(); item.next(name))
        ++count;
    return count;
}

// "size avail" of the file system of `path` as df reports them in bytes.
QList<unsigned long long> df(QString const& path)
{
    QProcess process;
    process.start(QStringLiteral("df"), {QStringLiteral("-B1"), QStringLiteral("--output=size,avail"), path});
    process.waitForFinished(WAIT_MS);
    // The first line is df's heading and the second holds the figures, padded with spaces, which
    // is why empty parts are skipped. If df fails the list stays empty, and the caller's check for
    // two figures catches it.
    QStringList const lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    QList<unsigned long long> out;
    if (lines.size() >= 2) {
        for (QString const& field : lines[1].split(QLatin1Char(' '), Qt::SkipEmptyParts))
            out.append(field.toULongLong());
    }
    return out;
}

// Makes one 4096-byte page with a single entry at its start, the file id at byte 8 and the type at
// byte 20, both little-endian. What is not set stays zero. The analyser test uses it as the
// content of a snapshot's root.
QByteArray directoryPage(std::uint64_t fileId, std::uint32_t type)
{
    QByteArray page(4096, '\0');
    char* entry = page.data();
    qToLittleEndian<quint32>(32, entry);
    qToLittleEndian<quint32>(4, entry + 4);
    qToLittleEndian<quint64>(fileId, entry + 8);
    qToLittleEndian<quint32>(type, entry + 20);
    return page;
}

} // namespace

TEST_F(HousekeepingTest, DISABLED_StatisticsComeInPagesAndNotificationsReachRegisteredClients)
{
    mStores->script([](ScriptedStores& stores) {
        stores.present = {0xA1, 0xD4};
        stores.marked = {0xD4};
        stores.reported = {0xA1};
        // The instances run from 1 to 99. With the two other items this makes 101, so the first
        // page takes 1 + 1 + 98 and one snapshot is left for the second.
        for (int i = 0; i < 99; ++i) {
            XmlList snapshot;
            snapshot.set(QStringLiteral("Id"), handleBytes(0x10, 0xA1, FileHandle::eSnapshot, i + 1),
                         XmlList::eSetModify);
            stores.items[0xA1].append(qMakePair(QStringLiteral("Snapshot"), snapshot));
        }
    });
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        // Made inside the context that receives the messages, and before the repository starts, so
        // that no notification is missed.
        Notifications notifications;
        ASSERT_TRUE(startRepository());

        // 101 items: the volumes, the stream store, 99 snapshots.
        Msg const first = askStatistics();
        ASSERT_TRUE(first.isValid());
        // The default is the opposite of what is expected, here and for the second page, so a
        // reply without "More" fails the check.
        EXPECT_TRUE(first.get(QStringLiteral("More"), false));
        EXPECT_EQ(itemCount(first, QStringLiteral("VolumeList")), 1);
        EXPECT_EQ(itemCount(first, QStringLiteral("Streams")), 1);
        EXPECT_EQ(itemCount(first, QStringLiteral("Snapshot")), 98);
        Msg const second = continuePages(true);
        ASSERT_TRUE(second.isValid());
        EXPECT_FALSE(second.get(QStringLiteral("More"), true));
        EXPECT_EQ(itemCount(second, QStringLiteral("Snapshot")), 1);

        // The volume figures are those of the directories' file systems.
        XmlList const volumes = first.getXmlList(nullptr, QStringLiteral("VolumeList"));
        int checked = 0;
        for (Quarn::XmlListIterator item = volumes.first(QStringLiteral("Volume")); !item.isNull();
             item.next(QStringLiteral("Volume"))) {
            XmlList const volume = item.getXmlList();
            QString name;
            unsigned long long capacity = 0;
            unsigned long long available = 0;
            volume.get(name, QStringLiteral("Name"));
            volume.get(capacity, QStringLiteral("Capacity"));
            volume.get(available, QStringLiteral("Available"));
            // The volume's name is a path, so df can be asked about it directly. Capacity must
            // agree exactly, while the free space may move between the two readings.
            QList<unsigned long long> const figures = df(name);
            ASSERT_EQ(figures.size(), 2) << qPrintable(name);
            EXPECT_EQ(capacity, figures[0]) << qPrintable(name);
            // Other programs write meanwhile.
            EXPECT_LT(qAbs(static_cast<long long>(available - figures[1])), 256ll * 1024 * 1024) << qPrintable(name);
            ++checked;
        }
        // Without this an empty volume list would pass, as the loop would check nothing.
        EXPECT_GE(checked, 1);

        // "Continue" false drops the rest: a later "Continue" true gets
        // nothing, so the next reply is the first page of a new request.
        ASSERT_TRUE(askStatistics().get(QStringLiteral("More"), false));
        continuePages(false);
        XmlList more;
        more.set(QStringLiteral("Continue"), true, XmlList::eSetModify);
        Msg(stats(), QStringLiteral("RepStatsAckPost"), more).send(true);
        Msg const next = askStatistics();
        EXPECT_TRUE(next.get(QStringLiteral("More"), false));
        // A kept remainder would have answered with its single snapshot; 98 shows that this is a
        // first page.
        EXPECT_EQ(itemCount(next, QStringLiteral("Snapshot")), 98);
        // The stream store's item names the repository's machine, as the
        // store and snapshot items name it their destination.
        XmlList const streams = next.getXmlList(nullptr, QStringLiteral("Streams"));
        QString streamsMachine;
        EXPECT_TRUE(streams.get(streamsMachine, QStringLiteral("Machine")));
        EXPECT_EQ(streamsMachine, Quarn::Context::machineName().fullName());
        // Starts at 1 only to have a value; the check is that the figure is present, not what it
        // is.
        unsigned long long totalData = 1;
        EXPECT_TRUE(streams.get(totalData, QStringLiteral("TotalData")));
        // The stream store's own figures stay in the item, once each.
        unsigned long long usedStreamData = 1;
        EXPECT_TRUE(streams.get(usedStreamData, QStringLiteral("StreamsUsedStreamData")));
        int usedNodeData = 0;
        // Counted by walking through the entries, since get() would not show that a name stands
        // there twice.
        for (Quarn::XmlListIterator item = streams.first(QStringLiteral("UsedNodeData")); !item.isNull();
             item.next(QStringLiteral("UsedNodeData")))
            ++usedNodeData;
        EXPECT_EQ(usedNodeData, 1);
        continuePages(false);

        // A new request replaces the client's answer; an acknowledgement of
        // the replaced answer (its cookie) leaves the new one alone.
        auto const cookieRequest = [](QString const& cookie) {
            // The cookie set on the request comes back on its reply, which is how the test tells
            // the two answers apart.
            Msg request(stats(), QStringLiteral("RepStatsRequest"), XmlList());
            request.setCookie(cookie);
            request.send(true);
            return Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS);
        };
        Msg const older = cookieRequest(QStringLiteral("older"));
        ASSERT_EQ(older.getCookie(), QStringLiteral("older"));
        // Sent while the older answer still has a page to give, so it replaces an answer that is
        // not finished.
        Msg const newer = cookieRequest(QStringLiteral("newer"));
        ASSERT_EQ(newer.getCookie(), QStringLiteral("newer"));
        ASSERT_TRUE(newer.get(QStringLiteral("More"), false));
        XmlList stop;
        stop.set(QStringLiteral("Continue"), false, XmlList::eSetModify);
        // Sent as a reply to the older page, so it carries that page's cookie. It goes before the
        // acknowledgement of the newer page: if it stopped the newer answer, the wait below would
        // get nothing.
        older.reply(QStringLiteral("RepStatsAckPost"), stop, Quarn::eMsgDoNotCompress, true);
        XmlList go;
        go.set(QStringLiteral("Continue"), true, XmlList::eSetModify);
        newer.reply(QStringLiteral("RepStatsAckPost"), go, Quarn::eMsgDoNotCompress, true);
        Msg const rest = Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS);
        ASSERT_TRUE(rest.isValid());
        EXPECT_EQ(rest.getCookie(), QStringLiteral("newer"));
        EXPECT_FALSE(rest.get(QStringLiteral("More"), true));
        EXPECT_EQ(itemCount(rest, QStringLiteral("Snapshot")), 1);

        // Registered, the test hears of deleted snapshots and stores, with
        // this machine's name. The registration has no answer: the answer to
        // a request sent after it shows that it has been taken, before the
        // deletes that the notifications come from.
        Msg(stats(), QStringLiteral("RepStatsRegisterNotificationPost"), XmlList()).send(true);
        ASSERT_TRUE(askStatistics().isValid());
        // The request served only to show that the registration was taken; its remaining page is
        // dropped.
        continuePages(false);
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("request channel connected")));
        QByteArray const snapshot = handleBytes(0x10, 0xA1, FileHandle::eSnapshot, 4);
        QByteArray const store = handleBytes(0, 0xD4, FileHandle::eRaw, 0);
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE, snapshot)));
        // Store d4 is marked, so this request erases it and leads to the "StoreDeleted"
        // notification.
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_DELETE_STORE, store)));
        // The store's request was sent second, so once its notification is here the snapshot's
        // must have come too, and the next line can check it without waiting.
        ASSERT_TRUE(pumpUntil([&] { return notifications.about(store).size() == 1; }));
        ASSERT_EQ(notifications.about(snapshot).size(), 1);
        Msg const deleted = notifications.about(snapshot).first();
        EXPECT_EQ(deleted.get(QStringLiteral("Type"), QString()), QStringLiteral("SnapshotDeleted"));
        EXPECT_TRUE(deleted.get(QStringLiteral("Successful"), false));
        EXPECT_EQ(deleted.get(QStringLiteral("Machine"), QString()), Quarn::Context::machineName().fullName());
        EXPECT_EQ(notifications.about(store).first().get(QStringLiteral("Type"), QString()),
                  QStringLiteral("StoreDeleted"));
        stopRepository();
    }));
}

// The gate holds one analysis in the middle so that the order of the answers can be seen, and a
// freeze later holds a request that could be answered at once.
TEST_F(HousekeepingTest, DISABLED_AnalyserAnswersInOrderFromStoredFiguresAndHoldsThroughAFreeze)
{
    QByteArray const stored = handleBytes(0x10, 0xA1, FileHandle::eSnapshot, 7);
    QByteArray const walked = handleBytes(0x10, 0xA1, FileHandle::eSnapshot, 8);
    QByteArray const passive = handleBytes(0x10, 0xA1, FileHandle::ePassive, 7);
    QByteArray const absent = handleBytes(0x10, 0xEE, FileHandle::eSnapshot, 7);
    mStores->script([&](ScriptedStores& stores) {
        stores.present = {0xA1};
        // In the order in which they are checked below: logical size 5000, 3 directories and 4
        // files.
        stores.figures[{0xA1, 7}] = StoreAccess::FiguresS{5000, 3, 4};
        // Snapshot 8: a root holding one file of 1000 bytes.
        stores.nodes[0x10] = StoreAccess::NodeS{2, 0, 4096};
        stores.nodes[0x20] = StoreAccess::NodeS{1, 1000, -1};
        // The root's only entry points at file 0x20 with type 1, which is the node defined just
        // above.
        stores.data[0x10] = directoryPage(0x20, 1);
        // Shut from the start, so that the first page read of the walk stops there.
        stores.gateOpen = false;
    });
    // The result says only that the message was sent. What became of the analysis comes later as a
    // notification.
    auto analyze = [](QByteArray const& id) {
        XmlList body;
        body.set(QStringLiteral("Id"), id, XmlList::eSetModify);
        return Msg(stats(), QStringLiteral("RepStatsAnalyzeSnapshotPost"), body).send(true);
    };
    // A figure that is not in the message reads as 0, which is also how the answers with "Id"
    // alone are checked.
    auto figure = [](Msg const& msg, char const* key) { return msg.get(QString::fromLatin1(key), 0ull); };
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        Notifications notifications;
        ASSERT_TRUE(startRepository());
        ASSERT_TRUE(askStatistics().isValid());
        continuePages(false);
        Msg(stats(), QStringLiteral("RepStatsRegisterNotificationPost"), XmlList()).send(true);

        // Snapshot 8 is walked, held on its first page; snapshot 7 waits
        // behind it and is answered from the store's figures.
        ASSERT_TRUE(analyze(walked));
        // From here the walk is known to be held in readData().
        ASSERT_TRUE(mStores->waitFor(QStringLiteral("read 10 0")));
        ASSERT_TRUE(analyze(stored));
        // The pump must run out without any message: snapshot 7 has its figures ready but must not
        // overtake snapshot 8.
        EXPECT_FALSE(pumpUntil([&] { return !notifications.got().isEmpty(); }, 1));
        mStores->openGate();
        ASSERT_TRUE(pumpUntil([&] { return notifications.got().size() == 2; }));
        EXPECT_EQ(notifications.about(walked).size(), 1);
        Msg const first = notifications.got()[0];
        Msg const second = notifications.got()[1];
        QByteArray firstId;
        first.body().get(firstId, QStringLiteral("Id"));
        EXPECT_EQ(firstId, walked);
        EXPECT_TRUE(first.get(QStringLiteral("Successful"), false));
        // The root itself is not counted, so the result is one file, no directory and the file's
        // 1000 bytes.
        EXPECT_EQ(figure(first, "FileCount"), 1u);
        EXPECT_EQ(figure(first, "DirectoryCount"), 0u);
        EXPECT_EQ(figure(first, "LogicalSize"), 1000u);
        // The walked figures are handed to the store as well. Waiting allows the call to come
        // before or after the notification.
        EXPECT_TRUE(mStores->waitFor(QStringLiteral("analyzed a1 8")));
        EXPECT_TRUE(second.get(QStringLiteral("Successful"), false));
        EXPECT_EQ(figure(second, "LogicalSize"), 5000u);
        EXPECT_EQ(figure(second, "DirectoryCount"), 3u);
        EXPECT_EQ(figure(second, "FileCount"), 4u);
        // The stored figures are given without a page read.
        EXPECT_EQ(mStores->count(QStringLiteral("read 10 0")), 1);

        // A kind-2 handle, and a snapshot of a store that does not open,
        // get "Id" alone.
        ASSERT_TRUE(analyze(passive));
        ASSERT_TRUE(analyze(absent));
        // A total: two answers from before and one each for the passive handle and the absent
        // store.
        ASSERT_TRUE(pumpUntil([&] { return notifications.got().size() == 4; }));
        for (QByteArray const& id : {passive, absent}) {
            ASSERT_EQ(notifications.about(id).size(), 1);
            EXPECT_FALSE(notifications.about(id).first().get(QStringLiteral("Successful"), false));
            EXPECT_EQ(figure(notifications.about(id).first(), "FileCount"), 0u);
        }

        // Frozen, the request waits until the thaw.
        Msg(Quarn::Context::address(), QStringLiteral("NodeMgrRepositoryFreezeRequest"), XmlList()).send(true);
        Msg const frozen = Msg::wait(QStringLiteral("NodeMgrRepositoryFreezeReply"), WAIT_SECONDS);
        ASSERT_TRUE(frozen.isValid());
        // The freeze must be in force before the next request is sent, or that request could be
        // answered straight away.
        ASSERT_TRUE(frozen.get(QStringLiteral("Success"), false));
        ASSERT_TRUE(analyze(stored));
        // Expected to run out. Snapshot 7 needs no walk, so only the freeze can be holding its
        // answer back.
        EXPECT_FALSE(pumpUntil([&] { return notifications.got().size() == 5; }, 2));
        Msg(Quarn::Context::address(), QStringLiteral("NodeMgrRepositoryThawRequest"), XmlList()).send(true);
        ASSERT_TRUE(pumpUntil([&] { return notifications.got().size() == 5; }));
        EXPECT_TRUE(notifications.got().last().get(QStringLiteral("Successful"), false));
        stopRepository();
    }));
}

// A second process registers as a client and ends. The deletion that follows must reach the test
// and must not be sent to the client.
TEST_F(HousekeepingTest, DISABLED_AClientThatEndsIsToldNothingMore)
{
    mStores->script([](ScriptedStores& stores) { stores.present = {0xA1}; });
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        Notifications notifications;
        ASSERT_TRUE(startRepository());
        ASSERT_TRUE(askStatistics().isValid());
        continuePages(false);
        Msg(stats(), QStringLiteral("RepStatsRegisterNotificationPost"), XmlList()).send(true);

        // A client process registers, takes a first page and ends without
        // acknowledging it.
        QProcess other;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Marks the child as the client; HousekeepingClient.DISABLED_Run skips itself without it.
        environment.insert(QStringLiteral("QUARN_HOUSEKEEPING_CLIENT"), QStringLiteral("1"));
        other.setProcessEnvironment(environment);
        other.setProcessChannelMode(QProcess::ForwardedChannels);
        dieWithTest(other);
        // The link is resolved here, in the parent, to get this program's own path. The client
        // test is disabled by its name, so the second option is needed as well as the filter.
        other.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("--gtest_filter=HousekeepingClient.DISABLED_Run"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(other.waitForStarted(WAIT_MS));
        ASSERT_TRUE(other.waitForFinished(WAIT_MS));
        // 0 means that the client received its first page; its other codes tell where it stopped.
        EXPECT_EQ(other.exitCode(), 0);
        // The repository must have noticed the client's end before the deletion below, otherwise
        // it could still send to it.
        ASSERT_TRUE(mHub.waitForTrace(QStringLiteral("repository-statistics"), QStringLiteral("it is told nothing more")));

        // A deletion is told to the test alone: nothing goes to the client
        // that has ended.
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("request channel connected")));
        QByteArray const snapshot = handleBytes(0x10, 0xA1, FileHandle::eSnapshot, 4);
        ASSERT_TRUE(sendRequest(requestRecord(MetadataRequests::KIND_RELEASE, snapshot)));
        ASSERT_TRUE(pumpUntil([&] { return notifications.about(snapshot).size() == 1; }));
        stopRepository();
    }));
    // The hub traces a message that it has to return for want of a receiver. No such line may name
    // the client, whose "StatsClient" and "StatsTest" are given to Context::run below. Looked at
    // after the stop, when nothing more is sent.
    EXPECT_TRUE(mHub.traceLines(QStringLiteral("hubrouter"), QStringLiteral("/StatsClient/StatsTest' return it")).isEmpty());
}

// The statistics client of the test above; runs only when started by it.
TEST(HousekeepingClient, DISABLED_Run)
{
    // Keeps the test from acting as a client when someone runs the disabled tests by hand.
    if (qgetenv("QUARN_HOUSEKEEPING_CLIENT").isEmpty())
        GTEST_SKIP();
    // Stays 9 when the paths cannot be initialised. 10 means that no page came, 11 that the
    // context did not run, and 0 that the page was received.
    int code = 9;
    if (Quarn::FixedPath::initialize()) {
        bool const ran = Quarn::Context::run(
            [&code] {
                Msg(stats(), QStringLiteral("RepStatsRegisterNotificationPost"), XmlList()).send(true);
                Msg(stats(), QStringLiteral("RepStatsRequest"), XmlList()).send(true);
                code = Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS).isValid() ? 0 : 10;
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("StatsClient"),
            QStringLiteral("StatsClient"), QStringLiteral("StatsTest"));
        if (!ran)
            code = 11;
    }
    // _exit() neither flushes the standard streams nor runs static destructors, so the output is
    // flushed by hand. The process ends with its page still not acknowledged.
    std::fflush(stdout);
    ::_exit(code);
}

// Starts the fixture test of the same name in a child process. The name is passed as text and
// without DISABLED_, so it has to be changed together with the fixture test.
TEST(HousekeepingIsolated, DedupRecordsRunInOrderRetriedFirstAndAcrossARestart)
{
    runIsolated("DedupRecordsRunInOrderRetriedFirstAndAcrossARestart");
}

TEST(HousekeepingIsolated, CatalogueRequestsReachTheStoresAndShortRecordsAreSkipped)
{
    runIsolated("CatalogueRequestsReachTheStoresAndShortRecordsAreSkipped");
}

TEST(HousekeepingIsolated, StatisticsComeInPagesAndNotificationsReachRegisteredClients)
{
    runIsolated("StatisticsComeInPagesAndNotificationsReachRegisteredClients");
}

TEST(HousekeepingIsolated, AnalyserAnswersInOrderFromStoredFiguresAndHoldsThroughAFreeze)
{
    runIsolated("AnalyserAnswersInOrderFromStoredFiguresAndHoldsThroughAFreeze");
}

// Three processes take part here: this one, the child that runs the fixture test, and the client
// which that child starts.
TEST(HousekeepingIsolated, AClientThatEndsIsToldNothingMore)
{
    runIsolated("AClientThatEndsIsToldNothingMore");
}
