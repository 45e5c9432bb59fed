// The repository's manager in-process, on a thread of the test, against a
// real hub, the stand-in catalogue store and the test as node manager.

#include "replication/repository/cleanup.h"
#include "replication/repository/manager.h"
#include "replication/repository/streams.h"
#include "replication/repository/tests/repositorytest.h"

#include "baselibrary/context.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace RepositoryTest;
using Quarn::ChildManager;
using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::PagedQueue;
using Quarn::XmlList;

namespace {

// The tests hand these templates to the log keeper unexpanded, with the value for %1s as a
// separate argument. Given alone, as in the counts of CLEANUP_FAILED, a template is matched
// without naming a value.
QString const STARTED = QStringLiteral("%1s has started");
QString const SHUTTING_DOWN = QStringLiteral("%1s is shutting down");
QString const CLEANUP_FAILED = QStringLiteral("The repository's clean-up failed to %1s; it will be retried");

// A stream store that records the deletions the clean-up thread asks for and
// refuses those of the streams it is told to.
class RecordingStreams : public Streams {
public:
    // What the stores were asked to do, shared between the test's thread and the repository's
    // clean-up thread, so its containers are used under the mutex while a repository runs. A test
    // owns the Log and every store it makes writes to the same one, so entries pile up across a
    // restart until the test clears them.
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::uint64_t> deleted;
        std::set<std::uint64_t> failing;
        // Every call in order: "delete <id>" or "release <records>".
        std::vector<std::string> order;

        // Counts attempts, not successes: deleteStreams() records an id before it decides whether
        // to refuse it. The comparison is "at least", so a retry that slips in before this thread
        // wakes doesn't make the wait miss its mark. Returns false if WAIT_MS passes first.
        bool waitForCalls(std::uint64_t id, int times)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] {
                return std::count(deleted.begin(), deleted.end(), id) >= times;
            });
        }
        // Returns a copy made under the lock, so a caller can walk through it while the clean-up
        // thread goes on recording.
        std::vector<std::uint64_t> calls()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return deleted;
        }
        // Counts calls, not records: "release 1 2 3" is one entry.
        bool waitForOrder(std::size_t count)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return order.size() >= count; });
        }
    };

    explicit RecordingStreams(Log* log) : mpoLog(log) {}

    // Each deletion in turn; the first that fails fails the call.
    bool deleteStreams(QList<std::uint64_t> const& streamIds) override
    {
        // The lock is held for the whole call, so a waiting test sees the ids of a call and its
        // entry in `order` together.
        std::lock_guard<std::mutex> lock(mpoLog->mutex);
        std::string call = "delete";
        bool deleted = true;
        for (std::uint64_t const streamId : streamIds) {
            mpoLog->deleted.push_back(streamId);
            call += " " + std::to_string(streamId);
            // The id is already recorded at this point, so refused attempts show up too. With 0x10
            // in `failing` and a call for 0x10 and 0x20, `deleted` gains 0x10, `order` gains
            // "delete 16", 0x20 is not reached and the call returns false. A shutdown makes any
            // deletion fail in the same way.
            deleted = mpoLog->failing.count(streamId) == 0 && !isShuttingDown();
            if (!deleted)
                break;
        }
        mpoLog->order.push_back(call);
        mpoLog->changed.notify_all();
        return deleted;
    }

    // Records the call even during a shutdown, but then reports failure, so an entry in `order`
    // does not prove that the release was accepted.
    bool releaseStreamData(QList<QByteArray> const& records) override
    {
        std::lock_guard<std::mutex> lock(mpoLog->mutex);
        std::string call = "release";
        // Reads back the length that queueStreamData() wrote into the first eight bytes of the
        // descriptor; each record must hold at least that many.
        for (QByteArray const& record : records)
            call += " " + std::to_string(qFromLittleEndian<quint64>(record.constData()));
        mpoLog->order.push_back(call);
        mpoLog->changed.notify_all();
        return !isShuttingDown();
    }

private:
    // Not owned. The Log has to outlive the store, which is why the tests declare it before they
    // start the repository.
    Log* mpoLog;
};

// Set in the child that runs a test which needs the process's timers.
char const CHILD_MODE[] = "QUARN_MANAGER_CHILD";

// A base path, not a file: the queue keeps its data in files named after it with a further suffix,
// which queuedRecords() collects by pattern.
QString cleanupQueuePath()
{
    return QDir(Quarn::FixedPath::repositoryStreams()).filePath(Streams::CLEANUP_QUEUE);
}

// The records of the clean-up queue, in order, read from a copy of its files
// so that the queue keeps them.
QList<QByteArray> queuedRecords()
{
    // Reading takes records out of a queue, hence the copy. The directory is declared before the
    // queue that reads from it, so the queue is destroyed first and the directory is removed after
    // it.
    QTemporaryDir copy;
    QFileInfo const info(cleanupQueuePath());
    for (QString const& name : info.dir().entryList({info.fileName() + QStringLiteral(".*")}, QDir::Files))
        QFile::copy(info.dir().filePath(name), QDir(copy.path()).filePath(name));
    PagedQueue queue(QDir(copy.path()).filePath(info.fileName()), Streams::CLEANUP_PAGE_SIZE, 0);
    QList<QByteArray> records;
    Quarn::Extent record;
    // Ends at the first result other than eOk, be it an empty queue or an error, so an unreadable
    // queue looks the same as an empty one to the caller.
    while (queue.receive(record) == PagedQueue::eOk) {
        // The bytes are copied into the list before release() gives the record up.
        records.append(QByteArray(record.data(), static_cast<int>(record.size())));
        queue.release();
    }
    return records;
}

// Queues the release of a stream tree at depth 0, told apart from others by
// its length.
void queueStreamData(PagedQueue& queue, std::uint64_t length)
{
    // All bytes but the length stay zero, which gives the depth of 0. The length is the mark that
    // comes back in the log: 3 is written as 03 and seven zero bytes, and shows up as "release 3".
    QByteArray descriptor(StreamHandle::RECORD_SIZE, '\0');
    qToLittleEndian<quint64>(length, descriptor.data());
    Cleanup::deleteInfo(queue, Quarn::Extent(descriptor));
}

// Waits until the last record has left the clean-up queue (once its work
// has returned), or WAIT_MS.
void waitForAnEmptyQueue()
{
    // Gives no result, so a caller that must know whether the queue emptied or the time ran out
    // has to look at queuedRecords() afterwards. The steady clock keeps the limit unaffected by
    // changes to the system time.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!queuedRecords().isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Gives each test a hub, a log keeper and a catalogue store that is ready, but leaves the
// repository to the test, since some need it started late, with another stream store or not at
// all. The hub comes first because the others talk through it. A failed ASSERT in SetUp() skips
// the test body but not TearDown(), which therefore also meets parts that were never started.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHub.start(true));
        ASSERT_TRUE(mLogKeeper.start()) << mLogKeeper.failure();
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    void TearDown() override
    {
        // A test that broke off early may have left its repository running without a stop message.
        // The hub goes down before the joins, so that the threads lose their connection instead of
        // being waited for while they still serve.
        mHub.stop();
        mRepository.join();
        mLogKeeper.join();
        mCatalogStore.kill();
    }

    // Starts the repository in-process and waits until it runs.
    bool startRepository(Manager::StreamsFactory const& factory = Manager::StreamsFactory())
    {
        // The log keeper's count covers the whole test, so a second start must be told from the
        // first: on a restart `before` is 1 and the wait ends at 2. The wait pumps messages
        // because the test has to answer as node manager meanwhile; call this inside
        // asNodeManager().
        int const before = mLogKeeper.count(STARTED, REPOSITORY);
        mRepository.start(factory);
        return pumpUntil([&] { return mLogKeeper.count(STARTED, REPOSITORY) > before; });
    }

    // Asks the repository to stop, as the node manager may, and waits for
    // its end.
    void stopRepository()
    {
        Msg(repositoryAddress(), QStringLiteral("ChildMgrShutdownPost"), XmlList()).send(true);
        mRepository.join();
    }

    // Members are destroyed in reverse order, so the hub outlives everything that connects to it.
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    InProcess mRepository;
};

} // namespace

// Drives checkState() by hand on a manager in the test's own thread; no repository is started.
TEST_F(ManagerTest, ReportsStartedOnlyWhenTheCleanupThreadConnects)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        Manager manager;
        // The qualified call runs the base class's version whatever Manager declares itself, and
        // puts the manager in CMStarting without a real start.
        manager.ChildManager::initialize(ChildManager::CMStarting, ChildManager::eDoNotHonorHubShutdown);
        // Builds the message that a connecting thread would cause; the cookie tells which thread
        // it was. It is handed straight to checkState(), not sent.
        auto connected = [](QString const& cookie) {
            Msg msg(Context::address(), QStringLiteral("MsgConnectedPost"), XmlList());
            msg.setCookie(cookie);
            return msg;
        };
        // One manager goes through the cases in turn, so their order matters. The reader's
        // connection leaves it starting, the clean-up thread's makes it run, and a second one from
        // the clean-up thread finds it running and changes nothing.
        struct Case {
            char const* cookie;
            ChildManager::State after;
            bool changed;
        } const cases[] = {{"Repository Reader", ChildManager::CMStarting, false},
                           {"Repository Cleanup", ChildManager::CMRunning, true},
                           {"Repository Cleanup", ChildManager::CMRunning, false}};
        for (Case const& c : cases) {
            bool changed = false;
            Quarn::MsgResult result = Quarn::eMsgResultHandled;
            manager.checkState(changed, result, connected(QString::fromLatin1(c.cookie)));
            EXPECT_EQ(manager.state(), c.after) << c.cookie;
            EXPECT_EQ(changed, c.changed) << c.cookie;
        }
        Msg::flush();
        EXPECT_TRUE(mLogKeeper.waitFor(STARTED, REPOSITORY));
        manager.release();
    }));
    // Exactly one, although the clean-up thread's connection was reported twice: the message
    // belongs to the change of state, not to the connection.
    EXPECT_EQ(mLogKeeper.count(STARTED, REPOSITORY), 1);
}

TEST_F(ManagerTest, FrozenThroughTheNodeManagerAnswersAfterTheThaw)
{
    // An ASSERT that fails in here returns from the lambda only. The stop at its end is then
    // skipped, and the repository is left to TearDown().
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        ASSERT_TRUE(mLogKeeper.waitFor(STARTED, REPOSITORY));

        // Sent to the test's own address, where the node manager installed above takes it and
        // deals with the repository; the reply comes back the same way.
        Msg(Context::address(), QStringLiteral("NodeMgrRepositoryFreezeRequest"), XmlList()).send(true);
        Msg const frozen = Msg::wait(QStringLiteral("NodeMgrRepositoryFreezeReply"), WAIT_SECONDS);
        ASSERT_TRUE(frozen.isValid());
        EXPECT_TRUE(frozen.get(QStringLiteral("Success"), false));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Preparing to freeze repository")));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Repository is frozen")));

        // The statistics request is taken and held: a freeze request sent
        // after it is refused first.
        Msg(repositoryAddress(), QStringLiteral("RepositoryStatisticsRequest"), XmlList()).send(true);
        Msg(repositoryAddress(), QStringLiteral("ChildMgrFreezeRequest"), XmlList()).send(true);
        // Waits for either reply, because the order is what is tested. A frozen repository that
        // still answered statistics would be seen here, as that request was sent first.
        Msg const refused = Msg::wait(QStringList{QStringLiteral("ChildMgrFreezeReply"),
                                                  QStringLiteral("RepositoryStatisticsReply")},
                                      WAIT_SECONDS);
        ASSERT_EQ(refused.name(), QStringLiteral("ChildMgrFreezeReply"));
        EXPECT_EQ(refused.get(QStringLiteral("Reason"), QString()), QStringLiteral("Frozen"));

        Msg(Context::address(), QStringLiteral("NodeMgrRepositoryThawRequest"), XmlList()).send(true);
        Msg const first = Msg::wait(QStringList{QStringLiteral("ChildMgrThawReply"),
                                                QStringLiteral("RepositoryStatisticsReply")},
                                    WAIT_SECONDS);
        // The thaw is answered before the held request is. The statistics reply that follows
        // belongs to the request sent during the freeze; no other was sent.
        ASSERT_EQ(first.name(), QStringLiteral("ChildMgrThawReply"));
        EXPECT_TRUE(first.get(QStringLiteral("Success"), false));
        Msg const statistics = Msg::wait(QStringLiteral("RepositoryStatisticsReply"), WAIT_SECONDS);
        ASSERT_TRUE(statistics.isValid());
        // Without stores the reply holds only the stream store's page.
        EXPECT_EQ(statistics.get(QStringLiteral("Line"), QString()), QStringLiteral("<H2>Repository Streams</H2>"));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Preparing to thaw repository")));
        EXPECT_TRUE(mLogKeeper.waitFor(QStringLiteral("Repository is thawed")));
        stopRepository();
    }));
    EXPECT_TRUE(mLogKeeper.waitFor(SHUTTING_DOWN, REPOSITORY));
}

TEST_F(ManagerTest, LostCatalogStoreIsTracedAndLostHubStops)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        // The repository runs inside the test, so its trace carries the test's own process id.
        QString const trace = QStringLiteral("repository-%1").arg(QCoreApplication::applicationPid());

        // A returned message is believed only from the hub's router.
        XmlList forged;
        forged.set(QStringLiteral("Destination"), MsgAddress(MsgAddress::Manager).toXml(), XmlList::eSetModify);
        Msg(repositoryAddress(), QStringLiteral("HubRtrUndeliverableMessagePost"), forged).send(true);
        EXPECT_TRUE(mHub.waitForTrace(trace, QStringLiteral("Refused 'HubRtrUndeliverableMessagePost'")));
        // The catalogue store is spoken to only by the repository's own threads.
        Msg(repositoryAddress(), QStringLiteral("CatalogStoreChannelReq"), XmlList()).send(true);
        EXPECT_TRUE(mHub.waitForTrace(trace, QStringLiteral("Refused 'CatalogStoreChannelReq'")));

        mCatalogStore.kill();
        XmlList watched;
        watched.set(QStringLiteral("Address"), MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")).toXml(),
                    XmlList::eSetModify);
        Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watched).send(true);
        // Waits until the hub knows that the store is gone. A ping sent earlier might still count
        // as deliverable, and no loss would be noticed.
        ASSERT_TRUE(Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), WAIT_SECONDS).isValid());

        XmlList toCatalogStore;
        toCatalogStore.set(QStringLiteral("Name"), QStringLiteral("RepositoryTestPing"), XmlList::eSetModify);
        toCatalogStore.set(QStringLiteral("Destination"),
                           MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")).toXml(),
                           XmlList::eSetModify);
        // The repository is made to send the ping itself, so that the failed delivery comes back
        // to it and not to the test.
        Msg(repositoryAddress(), QStringLiteral("RepositoryTestSendPost"), toCatalogStore).send(true);
        EXPECT_TRUE(mHub.waitForTrace(trace, QStringLiteral("Lost connection to Metadata Store")));
        // An answer shows that the repository goes on serving after losing the store. The trace
        // checked next must not yet speak of a lost hub, or the last check of this test would
        // prove nothing.
        Msg const list = ask(QStringLiteral("RepositoryStoreListRequest"), XmlList(),
                             QStringLiteral("RepositoryStoreListReply"));
        EXPECT_TRUE(list.isValid());
        EXPECT_TRUE(mHub.traceLines(trace, QStringLiteral("Lost connection to hub")).isEmpty());

        XmlList toHub;
        toHub.set(QStringLiteral("Name"), QStringLiteral("RepositoryTestPing"), XmlList::eSetModify);
        toHub.set(QStringLiteral("Destination"), MsgAddress(Context::machineName(), 9u).toXml(), XmlList::eSetModify);
        Msg(repositoryAddress(), QStringLiteral("RepositoryTestSendPost"), toHub).send(true);
        // No stop message was sent: join() returns because the repository ends by itself when it
        // takes the hub for lost.
        mRepository.join();
        EXPECT_FALSE(mHub.traceLines(trace, QStringLiteral("Lost connection to hub")).isEmpty());
    }));
    EXPECT_TRUE(mLogKeeper.waitFor(SHUTTING_DOWN, REPOSITORY));
}

// A repository that comes up before the catalogue store says what it waits
// for, and starts once the store is ready.
TEST_F(ManagerTest, WaitsForALateCatalogStoreAndStartsWhenItIsReady)
{
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        XmlList watched;
        watched.set(QStringLiteral("Address"),
                    MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")).toXml(),
                    XmlList::eSetModify);
        // Registered before the store is killed, and the exit is awaited, so that the repository
        // cannot still find the old store when it comes up.
        Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watched).send(true);
        mCatalogStore.kill();
        ASSERT_TRUE(Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), WAIT_SECONDS).isValid());

        int const before = mLogKeeper.count(STARTED, REPOSITORY);
        // Started directly, since startRepository() would wait for a start that cannot come before
        // the store is back.
        mRepository.start();
        QString const trace = QStringLiteral("repository-%1").arg(QCoreApplication::applicationPid());
        // The test answers as the node manager meanwhile.
        ASSERT_TRUE(pumpUntil([&] {
            return !mHub.traceLines(trace, QStringLiteral("Wait for the metadata store to become ready")).isEmpty();
        }));
        // The trace has shown the repository waiting, so an unchanged count means that it has not
        // reported a start too early.
        EXPECT_EQ(mLogKeeper.count(STARTED, REPOSITORY), before);

        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
        EXPECT_TRUE(pumpUntil([&] { return mLogKeeper.count(STARTED, REPOSITORY) > before; }));
        stopRepository();
    }));
}

TEST_F(ManagerTest, CleanupRetriesAFailedDeletionAndKeepsItFirstAcrossARestart)
{
    QString const base = cleanupQueuePath();
    {
        // Records queued by an earlier run of this stream store: a store
        // created afresh discards the queues it finds.
        Streams const streams;
        ASSERT_TRUE(streams.isValid());
    }
    {
        // The scope closes this queue before the repository opens the same files.
        PagedQueue queue(base, Streams::CLEANUP_PAGE_SIZE, Streams::CLEANUP_POLL_INTERVAL);
        ASSERT_TRUE(static_cast<bool>(queue));
        // A kind of record the clean-up doesn't know, put first on purpose: it has to be dropped
        // and must not hold up the deletions behind it.
        QByteArray const unknown = QByteArray::fromHex("07000000" "00000000" "0102");
        ASSERT_EQ(queue.send(unknown.constData(), static_cast<unsigned>(unknown.size())), PagedQueue::eOk);
        ASSERT_EQ(Cleanup::deleteStream(queue, 0x10), PagedQueue::eOk);
        ASSERT_EQ(Cleanup::deleteStream(queue, 0x20), PagedQueue::eOk);
    }

    RecordingStreams::Log log;
    log.failing.insert(0x10);
    // Every start gets a new store, but all of them write to the one log, which is how the calls
    // of both runs can be compared.
    auto const factory = [&log] { return boost::shared_ptr<Streams>(new RecordingStreams(&log)); };
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository(factory));
        // Retried after a pause that grows, logged once.
        ASSERT_TRUE(log.waitForCalls(0x10, 3));
        EXPECT_TRUE(mLogKeeper.waitFor(CLEANUP_FAILED, QStringLiteral("delete stream 10")));
        stopRepository();
    }));
    EXPECT_EQ(mLogKeeper.count(CLEANUP_FAILED), 1);
    // Stream 0x20 must not have been tried: as long as the deletion before it fails, the clean-up
    // does not pass over it.
    for (std::uint64_t const id : log.calls())
        EXPECT_EQ(id, 0x10u);
    // The unknown kind is gone, the failed deletion is still first.
    QList<QByteArray> const left = queuedRecords();
    ASSERT_EQ(left.size(), 2);
    // Three records were queued and two remain. The first is still the deletion of 0x10, whose id
    // fills the last eight bytes, lowest byte first.
    EXPECT_EQ(left[0].toHex(), QByteArray("01000000" "00000000" "1000000000000000"));

    {
        // Lets the second run succeed and forget the attempts of the first, so that calls() then
        // shows the second run alone.
        std::lock_guard<std::mutex> lock(log.mutex);
        log.failing.clear();
        log.deleted.clear();
    }
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository(factory));
        // Waiting for 0x20 is enough, since 0x10 stands before it and would have held it up by
        // failing.
        ASSERT_TRUE(log.waitForCalls(0x20, 1));
        stopRepository();
    }));
    // Each id once and in the order queued; the failure of the first run led to no repeated
    // deletion in the second.
    EXPECT_EQ(log.calls(), (std::vector<std::uint64_t>{0x10, 0x20}));
    EXPECT_TRUE(queuedRecords().isEmpty());
    EXPECT_EQ(mLogKeeper.count(CLEANUP_FAILED), 1);
}

// Stream data records next to each other are released in one call, and
// stream deletions next to each other are done in one; a record of another
// kind after them is done next, and the queue is empty at the end.
TEST_F(ManagerTest, CleanupDoesRecordsOfOneKindThatFollowOneAnotherTogether)
{
    QString const base = cleanupQueuePath();
    {
        Streams const streams;
        ASSERT_TRUE(streams.isValid());
    }
    {
        PagedQueue queue(base, Streams::CLEANUP_PAGE_SIZE, Streams::CLEANUP_POLL_INTERVAL);
        ASSERT_TRUE(static_cast<bool>(queue));
        queueStreamData(queue, 1);
        queueStreamData(queue, 2);
        queueStreamData(queue, 3);
        ASSERT_EQ(Cleanup::deleteStream(queue, 0x30), PagedQueue::eOk);
        queueStreamData(queue, 4);
        for (std::uint64_t const id : {0x40, 0x50, 0x60})
            ASSERT_EQ(Cleanup::deleteStream(queue, id), PagedQueue::eOk);
    }
    RecordingStreams::Log log;
    auto const factory = [&log] { return boost::shared_ptr<Streams>(new RecordingStreams(&log)); };
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository(factory));
        ASSERT_TRUE(log.waitForOrder(5));
        // The last call is recorded before it returns, while its record is still queued. A stop at
        // that moment could turn its result into a failure, and the record would stay.
        waitForAnEmptyQueue();
        stopRepository();
    }));
    EXPECT_TRUE(queuedRecords().isEmpty());
    std::lock_guard<std::mutex> lock(log.mutex);
    // The ids are in decimal: 0x30 is 48, 0x40 is 64, 0x50 is 80 and 0x60 is 96. The record that
    // ends a batch is done by itself: 0x40 ends the batch that holds 4, so "delete 64" stands
    // alone, and 0x50 and 0x60 form the next call.
    EXPECT_EQ(log.order,
              (std::vector<std::string>{"release 1 2 3", "delete 48", "release 4", "delete 64", "delete 80 96"}));
}

// Records that come one at a time, as a trickle of changes queues them (one
// per checkpoint), are not released one call each: the first goes at once,
// and those queued while the clean-up waits after it go together. The wait
// needs the process's timers, so the test runs in a child of its own
// (ManagerIsolated below).
TEST_F(ManagerTest, DISABLED_CleanupTakesATrickleOfRecordsSeveralAtATime)
{
    RecordingStreams::Log log;
    RecordingStreams* made = nullptr;
    auto const factory = [&log, &made] {
        // A plain pointer kept beside the shared one, so that the test can reach the queue of the
        // running store. It does not own the store and is used only before the repository is
        // stopped.
        made = new RecordingStreams(&log);
        return boost::shared_ptr<Streams>(made);
    };
    int constexpr TRICKLE = 8;
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository(factory));
        ASSERT_NE(made, nullptr);
        PagedQueue queue = made->cleanupQueue();
        queueStreamData(queue, 1);
        // The first release must be over before more is queued, or record 1 could go out together
        // with the next ones.
        ASSERT_TRUE(log.waitForOrder(1));
        for (int i = 2; i <= TRICKLE + 1; ++i)
            queueStreamData(queue, static_cast<std::uint64_t>(i));
        waitForAnEmptyQueue();
        stopRepository();
    }));
    EXPECT_TRUE(queuedRecords().isEmpty());
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_FALSE(log.order.empty());
    EXPECT_EQ(log.order.front(), "release 1");
    // Joins what followed the word "release" in each later call. "release 2 3" and "release 4 5 6
    // 7 8 9" give " 2 3 4 5 6 7 8 9", so any grouping passes, but a lost, repeated or reordered
    // record does not.
    std::string released;
    for (std::size_t i = 1; i < log.order.size(); ++i)
        released += log.order[i].substr(std::string("release").size());
    EXPECT_EQ(released, " 2 3 4 5 6 7 8 9");
    // Eight records follow the first, so eight later calls would mean that nothing was grouped; at
    // least one call must have taken two.
    EXPECT_LT(log.order.size() - 1, std::size_t(TRICKLE)) << "one release for each record";
}

TEST(ManagerIsolated, CleanupTakesATrickleOfRecordsSeveralAtATime)
{
    // An ordinary run skips the disabled test above; this one carries it out in a child process,
    // with ten times the usual limit to leave room for the real pauses.
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "ManagerTest", "CleanupTakesATrickleOfRecordsSeveralAtATime", 10 * WAIT_MS));
}

TEST_F(ManagerTest, TakesASourceOnlyFromADispatcherOfThisMachine)
{
    ASSERT_TRUE(asNodeManager([&] {
        boost::shared_ptr<Manager> const manager = boost::make_shared<Manager>();
        // Running from the outset, so that the state gives no reason to turn the source away and
        // only the sender is left.
        manager->ChildManager::initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        XmlList body;
        body.set(QStringLiteral("Source"), QStringLiteral("alpha@0102"), XmlList::eSetModify);
        // Each sender fails in its own way: two come from another machine, one by number and one
        // under the name Distributor, and the third is on this machine but is the router.
        MsgAddress const senders[] = {MsgAddress(Quarn::MachineName(QStringLiteral("elsewhere@9")), 120u),
                                      MsgAddress(Quarn::MachineName(QStringLiteral("elsewhere@9")),
                                                 QStringLiteral("Distributor"), QStringLiteral("Distributor")),
                                      MsgAddress(Context::machineName(), MsgAddress::Router)};
        for (MsgAddress const& sender : senders) {
            Msg const msg(Quarn::Authorization(), sender, Context::address(), QStringLiteral("DispatcherSourceData"),
                          body);
            // A refused message still counts as handled, so only the number of children shows that
            // no source was taken on.
            EXPECT_EQ(manager->handleDispatcherSourceData(msg), Quarn::eMsgResultHandled);
            EXPECT_EQ(manager->childCount(), 0u) << qPrintable(sender.name());
        }
        manager->release();
    }));
}
