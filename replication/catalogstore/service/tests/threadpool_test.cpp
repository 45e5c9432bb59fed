// The pool thread and writer threads of a queued service, in one process
// linked to a stand-in hub: items of one key in order and never two at once,
// the writer limit, failures held back for a growing pause, the error limit,
// an answer out of step, answers from strangers, a notice that arrives
// while a pass waits for a new writer, and the texts of the writer limit and
// the error limit (the pool's trace, the log keeper's entries); and the queued
// test service (test/support/queuedservice_helper) started through the hub by
// a stand-in store: a kill and a restart, a failed item given back.
#include "replication/catalogstore/service/queuedservice.h"
#include "replication/catalogstore/service/threadpool.h"

#include "replication/common/alignedpackbuffer.h"

#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <csignal>

#include <signal.h>

using Clock = std::chrono::steady_clock;

namespace {

int const LIMIT_SECONDS = 20;

QString gDir;

// What the writers did, and what the test lets them answer. One lock for
// all of it: the writers run on their own threads.
struct Script {
    struct Start {
        QString writer;
        unsigned key;
        unsigned index;
        Clock::time_point at;
    };
    struct Finish {
        QString writer;
        unsigned key;
        Clock::time_point at;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Start> starts;
    std::vector<Finish> finishes;
    std::map<unsigned, int> active;
    bool overlap = false;
    // Answers given without waiting when negative; else how many may go.
    int permits = -1;
    // Results per key, in turn; true once a key's list is used up.
    std::map<unsigned, std::deque<bool>> results;
    // Added to the "seq" of every answer.
    std::uint64_t seqShift = 0;
    // While false, a new writer thread waits before it starts its context;
    // writersWaiting counts the writers that reached that point.
    bool writersMayStart = true;
    int writersWaiting = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.clear();
        finishes.clear();
        active.clear();
        overlap = false;
        permits = -1;
        results.clear();
        seqShift = 0;
        writersMayStart = true;
        writersWaiting = 0;
    }
    template <typename Predicate>
    bool waitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(LIMIT_SECONDS), [&] { return predicate(); });
    }
    void allow(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        permits = permits < 0 ? n : permits + n;
        changed.notify_all();
    }
};

Script gScript;

// Polls a condition that no one signals (a queue emptied by the pool thread).
template <typename Predicate>
bool eventually(Predicate predicate)
{
    Clock::time_point const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

QByteArray eventHeader(std::uint64_t sequence)
{
    QByteArray header(96, '\0');
    qToLittleEndian<qint32>(2, header.data());
    qToLittleEndian<quint64>(sequence, header.data() + 8);
    return header;
}

// A queue item: the event block, then the key and the item's number.
QByteArray item(unsigned key, unsigned index, std::uint64_t seq)
{
    AlignedPackBuffer pack;
    pack.append(eventHeader(seq));
    pack.append(key);
    pack.append(index);
    return QByteArray(pack.extent().data(), static_cast<qsizetype>(pack.extent().size()));
}

class QueueRec : public ServiceRec<unsigned int> {
public:
    explicit QueueRec(unsigned int key)
        : ServiceRec<unsigned int>(gDir + QStringLiteral("/queued_pool_") + QString::number(key), key)
    {
    }
    QString keyString() const override { return QString::number(mKey); }
};

class TestWriter : public Writer {
public:
    explicit TestWriter(QString const& name) : Writer(name) {}
    bool commitAll() override { return true; }

    // The pool starts its writers through this entry: held here, a writer
    // keeps the pool waiting for it to become ready.
    void thread()
    {
        {
            std::unique_lock<std::mutex> lock(gScript.mutex);
            ++gScript.writersWaiting;
            gScript.changed.notify_all();
            gScript.changed.wait_for(lock, std::chrono::seconds(LIMIT_SECONDS),
                                     [] { return gScript.writersMayStart; });
        }
        Writer::thread();
    }

protected:
    Quarn::MsgResult handleDataPost(Quarn::Msg const& msg) override
    {
        mbProcessing = true;
        AlignedPackBuffer unpack;
        unpack.fromRawData(Quarn::Extent(msg.rawData()->data(), msg.rawData()->size()));
        QByteArray const event = unpack.takeQByteArray();
        unsigned const key = unpack.takeUint32();
        unsigned const index = unpack.takeUint32();
        std::uint64_t const seq = qFromLittleEndian<quint64>(event.constData() + 8);
        bool result = true;
        std::uint64_t shift = 0;
        {
            std::unique_lock<std::mutex> lock(gScript.mutex);
            if (++gScript.active[key] > 1)
                gScript.overlap = true;
            gScript.starts.push_back({moComms.name(), key, index, Clock::now()});
            gScript.changed.notify_all();
            gScript.changed.wait_for(lock, std::chrono::seconds(LIMIT_SECONDS), [] { return gScript.permits != 0; });
            if (gScript.permits > 0)
                --gScript.permits;
            std::deque<bool>& results = gScript.results[key];
            if (!results.empty()) {
                result = results.front();
                results.pop_front();
            }
            shift = gScript.seqShift;
            --gScript.active[key];
            gScript.finishes.push_back({moComms.name(), key, Clock::now()});
            gScript.changed.notify_all();
        }
        Quarn::XmlList extra;
        extra.clear();
        extra.set(QStringLiteral("Id"), key, Quarn::XmlList::eSetModify);
        finished(seq + shift, result, extra);
        mbProcessing = false;
        return Quarn::eMsgResultHandled;
    }
};

class TestPool : public ThreadPool<unsigned int, QueueRec, TestWriter> {
public:
    using ThreadPool::ThreadPool;

protected:
    unsigned int key(Quarn::XmlList const& body) override
    {
        unsigned int id = 0;
        return body.get(id, QStringLiteral("Id")) ? id : 0;
    }
    QString keyString(unsigned int const& k) override { return QString::number(k); }
    bool eventRunnable(RecPtr&, bool inProgress) override { return !inProgress; }
    QString threadName() override { return QStringLiteral("test-writer-"); }
};

// The service side: a component that starts the pool as its child and ends
// when the pool ends.
class StandInService : public Quarn::ChildManager {
public:
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        ChildManager::checkState(changed, result, msg);
        simpleFreezeCheckState(changed, result, msg);
    }
};

typedef boost::shared_ptr<ServiceRecHash<unsigned int, QueueRec>> HashPtr;

// A queued service whose key is the event's store and whose item is the
// event block with the key and a running number; store 0 has no key.
class TestQueuedService : public QueuedService<unsigned int, QueueRec, TestPool> {
public:
    explicit TestQueuedService(QString const& directory) : QueuedService(1, directory, 0) {}
    bool commitAll() override { return true; }
    void checkFreeze() override {}
    bool eventKey(QList<unsigned int>& keys, MdEvent const& event) override
    {
        if (event.storeId() == 0)
            return false;
        keys.append(event.storeId());
        return true;
    }
    bool processEvent(MdEvent& event, boost::shared_ptr<QueueRec>& rec, Quarn::Buffer&) override
    {
        QByteArray const bytes = item(rec->key(), muiNext++, event.sequence());
        bool wasEmpty = false;
        if (!rec->addEvent(wasEmpty, Quarn::Extent(bytes.constData(), bytes.size())))
            return false;
        notifyPool();
        return true;
    }
    using QueuedService::processEvent;
    bool loadEventFiles() override
    {
        for (QString const& name : QDir(msQueueDirectory).entryList({QStringLiteral("queued_pool_*.state")}))
            mpoServiceRecs->add(name.mid(12).section(QLatin1Char('.'), 0, 0).toUInt());
        return true;
    }
    unsigned int maxThreads() override { return 2; }
    QString poolName() override { return QStringLiteral("test-queued-pool-"); }

private:
    unsigned muiNext = 0;
};

QByteArray storeEvent(unsigned store, std::uint64_t seq)
{
    QByteArray header = eventHeader(seq);
    qToLittleEndian<quint32>(store, header.data() + 4);
    return header;
}

// One system-log entry as the log keeper got it.
struct LogEntry {
    QString category;
    QString text;
    QString string;
};

// The trace lines, of the contexts whose names begin with `context`, that
// contain `text`.
QStringList traceLines(QString const& context, QString const& text)
{
    QStringList found;
    QDir const directory(Quarn::FixedPath::trace());
    QString const prefix = Quarn::Context::crunchName(context) + QLatin1Char('-');
    for (QString const& name : directory.entryList(QDir::Files)) {
        if (!name.startsWith(prefix))
            continue;
        QFile file(directory.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (QString const& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
            if (line.contains(text))
                found.append(line);
    }
    return found;
}

// A real hub, this process attached to it as the service.
class ThreadPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new QTemporaryDir();
        sNode = new HubNode(QStringLiteral("hostq@0001"), sDir->path(), QByteArray(64, 'q'));
        // A network of its own, the node its master: the node's log keeper
        // (a msg_helper) takes the entries once the node warden tells the hub.
        Quarn::XmlList network = HubNode::emptyList();
        network.set(QStringLiteral("Master"), sNode->machine(), Quarn::XmlList::eSetModify);
        network.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        sNode->profile().set(QStringLiteral("Quarn"), network, Quarn::XmlList::eSetModify);
        sNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        // Started on request only, as the catalogue store starts its services.
        sNode->addService(QStringLiteral("QueuedServiceHelper"), QStringLiteral(QUARN_QUEUEDSERVICE_HELPER), 0);
        ASSERT_TRUE(sNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        QProcessEnvironment const environment = sNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        Quarn::MsgHandlerAttached::setHubPort(sNode->routerPort());
        for (int attempt = 0; attempt < 100 && !sContext; ++attempt) {
            sContext = new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Queued Service Test"),
                                          QStringLiteral("QueuedServiceTest"), QStringLiteral("QueuedServiceTest"));
            if (!*sContext) {
                delete sContext;
                sContext = nullptr;
                QThread::msleep(100);
            }
        }
        ASSERT_TRUE(sContext);
        sLogKeeper = new HubLineProgram();
        ASSERT_TRUE(sNode->attach(*sLogKeeper, QStringLiteral(QUARN_MSG_HELPER),
                                  {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}));
        ASSERT_GE(sLogKeeper->waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                      LIMIT_SECONDS * 1000),
                  0);
    }

    static void TearDownTestSuite()
    {
        delete sLogKeeper;
        sLogKeeper = nullptr;
        delete sContext;
        sContext = nullptr;
        delete sNode;
        sNode = nullptr;
        delete sDir;
        sDir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sContext);
        ASSERT_TRUE(moDir.isValid());
        gDir = moDir.path();
        gScript.reset();
    }

    // Runs the script on the service thread with a pool of the given limits
    // started; the pool's address is handed to the script.
    template <typename Body>
    void withPool(unsigned maxThreads, unsigned maxErrors, unsigned firstPauseMs, HashPtr const& recs, Body body)
    {
        {
                StandInService service;
                service.initialize(Quarn::ChildManager::CMStarting, Quarn::ChildManager::eDoNotHonorHubShutdown);
                QString const name = QStringLiteral("test-pool-") + Quarn::ChildManager::nextId();
                msPoolName = name;
                auto const pool = boost::make_shared<TestPool>(name, recs, maxThreads, maxErrors);
                pool->setPauses(firstPauseMs, firstPauseMs * 8);
                auto const thread = boost::make_shared<boost::thread>([pool] { pool->thread(); });
                auto const child = boost::make_shared<Quarn::ChildManager::Child>(
                    thread, name, Quarn::ChildManager::Child::eFreeze, Quarn::ChildManager::Child::eShutdownOnExit);
                ASSERT_TRUE(service.addChild(child));
                service.contextReady();
                ASSERT_TRUE(service.waitForReady(child));
                body(service, child->address());
                if (service.state() != Quarn::ChildManager::CMStopping) {
                    gScript.allow(1000);
                    service.shutdown();
                }
                Quarn::ChildManager::ConditionDone done(service);
                Quarn::Msg::wait(done, LIMIT_SECONDS);
                service.release();
        }
    }

    static void feed(HashPtr const& recs, Quarn::MsgAddress const& pool, unsigned key, unsigned index,
                     std::uint64_t seq)
    {
        QByteArray const bytes = item(key, index, seq);
        bool wasEmpty = false;
        ASSERT_TRUE(recs->record(key, true)->addEvent(wasEmpty, Quarn::Extent(bytes.constData(), bytes.size())));
        EXPECT_TRUE(Quarn::Msg(pool, QStringLiteral("EventArrivedPost"), Quarn::XmlList(), Quarn::eMsgDoNotCompress)
                        .send(false));
    }

    // Waits on the service thread (handling its messages) for the pool to end.
    static bool waitForEnd(StandInService& service)
    {
        Quarn::ChildManager::ConditionDone done(service);
        Quarn::Msg::wait(done, LIMIT_SECONDS);
        return service.state() == Quarn::ChildManager::CMStopping;
    }

    // The log keeper's entries that reached it so far.
    static std::vector<LogEntry> logEntries()
    {
        sLogKeeper->drain();
        std::vector<LogEntry> found;
        for (QString const& line : sLogKeeper->lines()) {
            QStringList const words = line.split(QLatin1Char(' '));
            if (words.size() != 5 || words[0] != QStringLiteral("got"))
                continue;
            Quarn::XmlList body;
            body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
            QList<Quarn::XmlList> records{body};
            for (Quarn::XmlListIterator it = body.first(QStringLiteral("buffer")); !it.isNull();
                 it.next(QStringLiteral("buffer")))
                records.append(it.getXmlList());
            for (Quarn::XmlList const& record : records) {
                LogEntry entry;
                record.get(entry.category, QStringLiteral("Category"));
                record.get(entry.text, QStringLiteral("Arg"));
                record.get(entry.string, QStringLiteral("%1s"));
                if (!entry.text.isEmpty())
                    found.push_back(entry);
            }
        }
        return found;
    }

    // Waits for an entry of the pool's category with that text and string.
    static bool waitForLog(QString const& text, QString const& string)
    {
        auto const seen = [&] {
            for (LogEntry const& entry : logEntries())
                if (entry.category == QStringLiteral("Catalogstore") && entry.text == text && entry.string == string)
                    return true;
            return false;
        };
        Clock::time_point const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (!seen()) {
            if (Clock::now() > deadline)
                return false;
            sLogKeeper->waitFor([](QString const&) { return true; }, 200,
                                static_cast<int>(sLogKeeper->lines().size()));
        }
        return true;
    }

    QTemporaryDir moDir;
    QString msPoolName;
    static inline HubLineProgram* sLogKeeper = nullptr;
    static inline QTemporaryDir* sDir = nullptr;
    static inline HubNode* sNode = nullptr;
    static inline Quarn::Context* sContext = nullptr;
};

} // namespace

TEST_F(ThreadPoolTest, OneKeysItemsReachTheWritersInQueueOrderNeverTwoAtOnce)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    withPool(3, 3, 20, recs, [&](StandInService&, Quarn::MsgAddress const& pool) {
        for (unsigned i = 0; i < 5; ++i)
            feed(recs, pool, 1, i, 100 + i);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 5; }));
        EXPECT_TRUE(eventually([&] { return !recs->record(1, false)->hasItems(); }));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_EQ(gScript.starts[i].index, i);
        EXPECT_FALSE(gScript.overlap);
    });
    EXPECT_FALSE(recs->record(1, false)->hasItems());
}

TEST_F(ThreadPoolTest, AtTheWriterLimitTheThirdKeyGoesToTheFirstWriterThatFinishes)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.permits = 0;
    withPool(2, 3, 20, recs, [&](StandInService&, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 1, 0, 1);
        feed(recs, pool, 2, 0, 1);
        feed(recs, pool, 3, 0, 1);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 2; }));
        gScript.allow(1);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 3; }));
        {
            std::lock_guard<std::mutex> lock(gScript.mutex);
            ASSERT_EQ(gScript.finishes.size(), 1u);
            EXPECT_EQ(gScript.starts[2].writer, gScript.finishes[0].writer);
            EXPECT_NE(gScript.starts[0].writer, gScript.starts[1].writer);
            EXPECT_NE(gScript.starts[2].key, gScript.starts[0].key == gScript.finishes[0].key
                                                 ? gScript.starts[1].key
                                                 : gScript.starts[0].key);
        }
        gScript.allow(2);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 3; }));
        for (unsigned key : {1u, 2u, 3u})
            EXPECT_TRUE(eventually([&] { return !recs->record(key, false)->hasItems(); }));
    });
    for (unsigned key : {1u, 2u, 3u})
        EXPECT_FALSE(recs->record(key, false)->hasItems());
    // The pool's context has ended: its trace file is complete.
    EXPECT_TRUE(eventually([&] {
        return !traceLines(msPoolName, QStringLiteral("Reached maximum writer thread capacity, wait")).isEmpty();
    }));
}

TEST_F(ThreadPoolTest, AFailedItemComesBackAfterAGrowingPauseAndASuccessResetsTheCount)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    // With an error limit of 2 the key would be disabled by the fourth
    // failure unless the success in between resets the count.
    gScript.results[4] = {false, false, true, false, false, true};
    withPool(2, 2, 100, recs, [&](StandInService& service, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 4, 0, 40);
        feed(recs, pool, 4, 1, 41);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 6; }));
        EXPECT_TRUE(eventually([&] { return !recs->record(4, false)->hasItems(); }));
        EXPECT_NE(service.state(), Quarn::ChildManager::CMStopping);
        std::lock_guard<std::mutex> lock(gScript.mutex);
        unsigned const indexes[] = {0, 0, 0, 1, 1, 1};
        for (unsigned i = 0; i < 6; ++i)
            EXPECT_EQ(gScript.starts[i].index, indexes[i]) << i;
        auto const gap = [](unsigned i) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(gScript.starts[i + 1].at -
                                                                         gScript.finishes[i].at)
                .count();
        };
        // 100 ms after the first failure, 200 after the second; the count
        // and the pause start again after the success.
        EXPECT_GE(gap(0), 100);
        EXPECT_GE(gap(1), 200);
        EXPECT_GE(gap(3), 100);
        EXPECT_LT(gap(3), 200 + 1000);
        EXPECT_GE(gap(4), 200);
    });
    EXPECT_FALSE(recs->record(4, false)->hasItems());
}

TEST_F(ThreadPoolTest, AKeyThatFailsAgainAndAgainWithShortPausesIsAlwaysTriedAgain)
{
    // Each retry timer ends about when its pause does, a little before or
    // after: a pass that still finds the key paused must arm the timer
    // again, or the key waits for an event that may never come.
    std::size_t const FAILURES = 200;
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.results[6] = std::deque<bool>(FAILURES, false);
    gScript.results[6].push_back(true);
    unsigned const limit = static_cast<unsigned>(FAILURES) + 1;
    withPool(1, limit, 1, recs, [&](StandInService& service, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 6, 0, 60);
        std::size_t attempts = 0;
        EXPECT_TRUE(gScript.waitFor([&] { return (attempts = gScript.finishes.size()) == FAILURES + 1; }))
            << attempts << " attempts";
        EXPECT_TRUE(eventually([&] { return !recs->record(6, false)->hasItems(); }));
        EXPECT_NE(service.state(), Quarn::ChildManager::CMStopping);
    });
}

TEST_F(ThreadPoolTest, TheFourthFailureInARowDisablesTheOnlyKeyAndEndsTheService)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.results[5] = {false, false, false, false, true};
    withPool(2, 3, 10, recs, [&](StandInService& service, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 5, 0, 50);
        EXPECT_TRUE(waitForEnd(service));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        EXPECT_EQ(gScript.finishes.size(), 4u);
    });
    // The entry goes through the service's context to the log keeper.
    EXPECT_TRUE(waitForLog(QStringLiteral("All current service queues have excessive errors in threadpool %1s"),
                           msPoolName));
    EXPECT_TRUE(recs->record(5, false)->hasItems());
}

TEST_F(ThreadPoolTest, AnEventArrivedWhileAPassWaitsForANewWriterRunsThePassOnceMoreNotNested)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.permits = 0;
    gScript.writersMayStart = false;
    withPool(3, 3, 10, recs, [&](StandInService&, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 1, 0, 10);
        // The pass that took key 1 now waits for its first writer to be ready.
        ASSERT_TRUE(gScript.waitFor([] { return gScript.writersWaiting == 1; }));
        // Arriving during that wait: a key the pass has not seen, and a second
        // item of the key it is placing. A nested walk would hand key 1 out a
        // second time to the writer not yet ready.
        feed(recs, pool, 2, 0, 20);
        feed(recs, pool, 1, 1, 11);
        {
            std::lock_guard<std::mutex> lock(gScript.mutex);
            gScript.writersMayStart = true;
            gScript.changed.notify_all();
        }
        // The pass runs once more and places key 2 with no further notice.
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 2; }));
        {
            std::lock_guard<std::mutex> lock(gScript.mutex);
            EXPECT_EQ(gScript.writersWaiting, 2);
            std::set<unsigned> const keys{gScript.starts[0].key, gScript.starts[1].key};
            EXPECT_EQ(keys, (std::set<unsigned>{1, 2}));
            EXPECT_NE(gScript.starts[0].writer, gScript.starts[1].writer);
        }
        gScript.allow(1000);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 3; }));
        for (unsigned key : {1u, 2u})
            EXPECT_TRUE(eventually([&] { return !recs->record(key, false)->hasItems(); }));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        EXPECT_FALSE(gScript.overlap);
        std::vector<unsigned> order;
        for (Script::Start const& start : gScript.starts)
            if (start.key == 1)
                order.push_back(start.index);
        EXPECT_EQ(order, (std::vector<unsigned>{0, 1}));
        EXPECT_EQ(gScript.starts.size(), 3u);
    });
}

TEST_F(ThreadPoolTest, ASuccessWithAnotherSequenceEndsTheServiceAndKeepsTheItem)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.seqShift = 1;
    withPool(2, 3, 10, recs, [&](StandInService& service, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 6, 0, 60);
        EXPECT_TRUE(waitForEnd(service));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        EXPECT_EQ(gScript.finishes.size(), 1u);
    });
    EXPECT_TRUE(recs->record(6, false)->hasItems());
}

TEST_F(ThreadPoolTest, AFinishedPostFromAStrangerIsIgnored)
{
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    gScript.permits = 0;
    withPool(2, 3, 10, recs, [&](StandInService&, Quarn::MsgAddress const& pool) {
        feed(recs, pool, 7, 0, 70);
        feed(recs, pool, 7, 1, 71);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 1; }));
        // The service is no writer of the pool: its answer must not free the
        // key, or the second item would go out while the first still runs.
        Quarn::XmlList body;
        body.clear();
        body.set(QStringLiteral("Id"), 7u, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("seq"), 70ull, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("result"), true, Quarn::XmlList::eSetModify);
        EXPECT_TRUE(Quarn::Msg(pool, QStringLiteral("ThreadFinishedPost"), body, Quarn::eMsgDoNotCompress).send(false));
        EXPECT_TRUE(Quarn::Msg(pool, QStringLiteral("EventArrivedPost"), Quarn::XmlList(), Quarn::eMsgDoNotCompress)
                        .send(false));
        gScript.allow(1);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 2; }));
        gScript.allow(1);
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 2; }));
        EXPECT_TRUE(eventually([&] { return !recs->record(7, false)->hasItems(); }));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        EXPECT_FALSE(gScript.overlap);
        EXPECT_EQ(gScript.starts[1].index, 1u);
    });
    EXPECT_FALSE(recs->record(7, false)->hasItems());
}

TEST_F(ThreadPoolTest, AnItemInProgressWhenTheServiceStopsIsHandedOutFirstAfterARestart)
{
    {
        HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
        gScript.permits = 0;
        withPool(2, 3, 10, recs, [&](StandInService&, Quarn::MsgAddress const& pool) {
            for (unsigned i = 0; i < 3; ++i)
                feed(recs, pool, 8, i, 80 + i);
            ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 1; }));
            // The writer's answer is dropped: the seq no longer matches once
            // the pool has begun to stop, and the item stays taken.
            gScript.seqShift = 1000;
        });
    }
    gScript.reset();
    HashPtr const recs = boost::make_shared<ServiceRecHash<unsigned int, QueueRec>>();
    recs->add(8);
    withPool(2, 3, 10, recs, [&](StandInService&, Quarn::MsgAddress const&) {
        ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 3; }));
        EXPECT_TRUE(eventually([&] { return !recs->record(8, false)->hasItems(); }));
        std::lock_guard<std::mutex> lock(gScript.mutex);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(gScript.starts[i].index, i);
    });
    EXPECT_FALSE(recs->record(8, false)->hasItems());
}

TEST_F(ThreadPoolTest, TheQueuedServiceFilesEventsUnderTheirKeysAndItsPoolHandsThemOut)
{
    QString const directory = gDir + QStringLiteral("/queue/events");
    // The records keep their files in the service's queue directory.
    gDir = directory;
    {
        TestQueuedService service(directory);
        service.initialize(Quarn::ChildManager::CMStarting, Quarn::ChildManager::eDoNotHonorHubShutdown);
        service.contextReady();
        gScript.permits = 0;
        ASSERT_TRUE(service.setup());
        EXPECT_TRUE(QDir(directory).exists());
        Quarn::Buffer extra;
        for (unsigned i = 0; i < 4; ++i) {
            QByteArray const bytes = storeEvent(1 + i % 2, 10 + i);
            MdEvent event(bytes.constData(), bytes.size());
            ASSERT_TRUE(event.isValid());
            EXPECT_TRUE(service.processEvent(event, extra));
        }
        // No key: dropped, not failed.
        QByteArray const keyless = storeEvent(0, 99);
        MdEvent event(keyless.constData(), keyless.size());
        EXPECT_TRUE(service.processEvent(event, extra));
        ASSERT_TRUE(gScript.waitFor([] { return gScript.starts.size() == 2; }));
        // The second item of each key waits for the first: the service stops
        // with both taken, and a restart hands them out again first.
        gScript.seqShift = 1000;
        gScript.allow(1000);
        service.shutdown();
        Quarn::ChildManager::ConditionDone done(service);
        Quarn::Msg::wait(done, LIMIT_SECONDS);
        service.release();
    }
    gScript.reset();
    TestQueuedService service(directory);
    service.initialize(Quarn::ChildManager::CMStarting, Quarn::ChildManager::eDoNotHonorHubShutdown);
    service.contextReady();
    ASSERT_TRUE(service.setup());
    ASSERT_EQ(service.serviceRecs()->records().size(), 2);
    ASSERT_TRUE(gScript.waitFor([] { return gScript.finishes.size() == 4; }));
    for (unsigned key : {1u, 2u})
        EXPECT_TRUE(eventually([&] { return !service.serviceRecs()->record(key, false)->hasItems(); }));
    {
        std::lock_guard<std::mutex> lock(gScript.mutex);
        std::map<unsigned, std::vector<unsigned>> order;
        for (Script::Start const& start : gScript.starts)
            order[start.key].push_back(start.index);
        EXPECT_EQ(order[1], (std::vector<unsigned>{0, 2}));
        EXPECT_EQ(order[2], (std::vector<unsigned>{1, 3}));
        EXPECT_FALSE(gScript.overlap);
    }
    service.shutdown();
    Quarn::ChildManager::ConditionDone done(service);
    Quarn::Msg::wait(done, LIMIT_SECONDS);
    service.release();
}

namespace {

QString const ARGS_REQUEST = QStringLiteral("MetaDataArgsRequest");
QString const ARGS_REPLY = QStringLiteral("MetaDataArgsReply");
QString const READY_POST = QStringLiteral("MdsServiceReadyPost");
QString const CHANNEL_REQUEST = QStringLiteral("CatalogStoreChannelReq");
QString const CHANNEL_REPLY = QStringLiteral("CatalogStoreServiceChannelReply");

QStringList recordLines(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A store's event record with no body: a snapshot deletion of one store.
QByteArray channelEvent(unsigned store, std::uint64_t seq)
{
    QByteArray header(96, '\0');
    qToLittleEndian<qint32>(MdEvent::eDeleteSnapshot, header.data());
    qToLittleEndian<quint32>(store, header.data() + 4);
    qToLittleEndian<quint64>(seq, header.data() + 8);
    return header;
}

// The queued test service's configuration file, in the node's configuration
// directory.
bool writeServiceConfig(QString const& configName, QString const& record, QString const& queues)
{
    Quarn::XmlList config = HubNode::emptyList();
    config.set(QStringLiteral("Version"), 1u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceType"), 2u, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceName"), QStringLiteral("QueuedTest"), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ServiceExe"), QStringLiteral("QueuedServiceHelper"), Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("ReposConnection"), false, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("RawData"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList types = HubNode::emptyList();
    types.set(QStringLiteral("type"), QStringLiteral("dataopsnapshot"), Quarn::XmlList::eSetCreate);
    config.set(QStringLiteral("EventTypes"), types, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("RecordFile"), record, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("QueueDirectory"), queues, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("MaxThreads"), 2u, Quarn::XmlList::eSetModify);
    QFile file(Quarn::FixedPath::config() + QLatin1Char('/') + configName);
    return file.open(QIODevice::WriteOnly) && file.write(config.toBinary()) > 0;
}

// The catalogue store's side of one service, as its service manager plays
// it: starts the service through the hub, answers its arguments request
// with the configuration file's name, offers the event channel on the
// service's ready post and connects it with the service's answer.
class StandInStore {
public:
    StandInStore(QString const& configName, QString const& channelBase)
        : msConfigName(configName),
          moSendDetails(Quarn::Datachannel::sendDetails(channelBase, 10485760, 65536)), mbConnected(false)
    {
        moManager.initialize(Quarn::ChildManager::CMStarting, Quarn::ChildManager::eDoNotHonorHubShutdown);
        moManager.addMsgHandler(ARGS_REQUEST, handler([this](Quarn::Msg const& msg) {
                                    Quarn::XmlList body = HubNode::emptyList();
                                    body.set(QStringLiteral("configname"), msConfigName, Quarn::XmlList::eSetModify);
                                    Quarn::Msg(msg.source(), ARGS_REPLY, body).send(true);
                                    return Quarn::eMsgResultHandled;
                                }));
        moManager.addMsgHandler(READY_POST, handler([this](Quarn::Msg const& msg) {
                                    moChannel.close();
                                    moChannel = Quarn::Datachannel(
                                        boost::make_shared<Quarn::ChildManager::ConditionDone>(moManager),
                                        moSendDetails, Quarn::Authorization());
                                    Quarn::XmlList body = HubNode::emptyList();
                                    body.set(QStringLiteral("Details"), moSendDetails, Quarn::XmlList::eSetModify);
                                    Quarn::Msg(msg.source(), CHANNEL_REQUEST, body).send(true);
                                    return Quarn::eMsgResultHandled;
                                }));
        moManager.addMsgHandler(CHANNEL_REPLY, handler([this](Quarn::Msg const& msg) {
                                    mbConnected = moChannel.isValid() &&
                                                  moChannel.connect(msg.getXmlList(nullptr, QStringLiteral("Details"))) ==
                                                      Quarn::Datachannel::eOk;
                                    return Quarn::eMsgResultHandled;
                                }));
        moManager.contextReady();
    }
    ~StandInStore()
    {
        moChannel.close();
        moManager.release();
    }

    // Starts the service and waits until its event channel is connected.
    bool start(QString const& program)
    {
        mbConnected = false;
        Quarn::ProcessCreate const create(Quarn::Context::machineName(), program);
        if (!create) {
            ADD_FAILURE() << "the hub did not start " << program.toStdString() << ": "
                          << static_cast<int>(create.error());
            return false;
        }
        return serveUntil([this] { return mbConnected; }, LIMIT_SECONDS);
    }

    // Sends one event down the channel, framed as the store frames it.
    bool send(QByteArray const& record)
    {
        AlignedPackBuffer entry;
        entry.append(record);
        Quarn::Extent const packed = entry.extent();
        void* data = nullptr;
        unsigned size = 0;
        if (moChannel.getSendBuffer(data, size) != Quarn::Datachannel::eOk || packed.size() > size)
            return false;
        std::memcpy(data, packed.data(), packed.size());
        return moChannel.sendBuffer(static_cast<unsigned>(packed.size())) == Quarn::Datachannel::eOk;
    }

private:
    template <typename F>
    static Quarn::MsgHandlerPointer handler(F f)
    {
        return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(f));
    }

    StandInService moManager;
    QString msConfigName;
    Quarn::XmlList moSendDetails;
    Quarn::Datachannel moChannel;
    bool mbConnected;
};

} // namespace

TEST_F(ThreadPoolTest, AKilledQueuedServiceHandsOutItsItemInProgressFirstAndKeepsItsEventFiles)
{
    QString const record = gDir + QStringLiteral("/record");
    QString const queues = gDir + QStringLiteral("/queues");
    QString const configName = QStringLiteral("queuedservice_%1.cfg").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(writeServiceConfig(configName, record, queues));
    auto const has = [&](QString const& line) { return recordLines(record).contains(line); };
    auto const pidOf = [&] {
        for (QString const& line : recordLines(record))
            if (line.startsWith(QStringLiteral("pid ")))
                return line.mid(4).toInt();
        return 0;
    };
    auto const killAndWait = [&](int pid) {
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(eventually([&] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        }));
    };

    // Whatever happens, the service does not outlive the test.
    std::shared_ptr<void> const reaper(nullptr, [&](void*) {
        int const pid = pidOf();
        if (pid > 0)
            ::kill(pid, SIGKILL);
    });
    StandInStore store(configName, gDir + QStringLiteral("/channel"));
    // The writers hold their items: one of each key is in progress at the kill.
    { QFile hold(record + QStringLiteral(".hold")); ASSERT_TRUE(hold.open(QIODevice::WriteOnly)); }
    ASSERT_TRUE(store.start(QStringLiteral("QueuedServiceHelper")));
    for (std::uint64_t seq : {1, 2, 3})
        ASSERT_TRUE(store.send(channelEvent(1, seq)));
    for (std::uint64_t seq : {11, 12})
        ASSERT_TRUE(store.send(channelEvent(2, seq)));
    // The last event only tells that the ones before it left the channel.
    ASSERT_TRUE(store.send(channelEvent(3, 21)));
    auto const startedByKey = [&] {
        std::map<unsigned, QStringList> started;
        for (QString const& line : recordLines(record))
            if (line.startsWith(QStringLiteral("start ")))
                started[line.section(QLatin1Char(' '), 1, 1).toUInt()].append(line.section(QLatin1Char(' '), 2, 2));
        return started;
    };
    // Two writers: two keys have an item in progress, the first of each.
    ASSERT_TRUE(pollUntil([&] { return has(QStringLiteral("filed 3 21 1")) && startedByKey().size() == 2; },
                          LIMIT_SECONDS * 1000))
        << recordLines(record).join(QLatin1Char('|')).toStdString();
    std::map<unsigned, QStringList> const inProgress = startedByKey();
    EXPECT_TRUE(has(QStringLiteral("filed 1 3 3")));
    killAndWait(pidOf());
    QFile::remove(record + QStringLiteral(".hold"));
    ASSERT_TRUE(QFile::rename(record, record + QStringLiteral(".first")));

    ASSERT_TRUE(store.start(QStringLiteral("QueuedServiceHelper")));
    ASSERT_TRUE(pollUntil([&] { return has(QStringLiteral("loaded 1 3")) && has(QStringLiteral("loaded 2 2")); },
                          LIMIT_SECONDS * 1000));
    // The next record goes in behind the ones the killed service wrote.
    ASSERT_TRUE(store.send(channelEvent(1, 4)));
    ASSERT_TRUE(pollUntil([&] { return has(QStringLiteral("done 1 4 1")) && has(QStringLiteral("done 2 12 1")) &&
                                       has(QStringLiteral("done 3 21 1")); },
                          LIMIT_SECONDS * 1000));
    EXPECT_TRUE(has(QStringLiteral("filed 1 4 4")));
    // After the restart each key's items go out in queue order, each once:
    // for a key that had one in progress, that one first.
    std::map<unsigned, QStringList> started = startedByKey();
    EXPECT_EQ(started[1], QStringList({"1", "2", "3", "4"}));
    EXPECT_EQ(started[2], QStringList({"11", "12"}));
    // The last event may come again: the kill can fall between its filing
    // and its release from the channel.
    EXPECT_EQ(started[3].value(0), QStringLiteral("21"));
    for (auto const& [key, items] : inProgress)
        EXPECT_EQ(items, QStringList{started[key].value(0)}) << key;
    QByteArray events;
    for (std::uint64_t seq : {1, 2, 3, 4})
        events += QByteArray::fromHex("6000000000000000") + channelEvent(1, seq);
    QFile file(queues + QStringLiteral("/events_1"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), events);
    killAndWait(pidOf());
}

TEST_F(ThreadPoolTest, TheQueuedTestServiceGivesAFailedItemBackAfterThePause)
{
    QString const record = gDir + QStringLiteral("/record");
    QString const queues = gDir + QStringLiteral("/queues");
    QString const configName = QStringLiteral("queuedservice_fail_%1.cfg").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(writeServiceConfig(configName, record, queues));
    auto const has = [&](QString const& line) { return recordLines(record).contains(line); };
    std::shared_ptr<void> const reaper(nullptr, [&](void*) {
        for (QString const& line : recordLines(record))
            if (line.startsWith(QStringLiteral("pid ")))
                ::kill(line.mid(4).toInt(), SIGKILL);
    });
    StandInStore store(configName, gDir + QStringLiteral("/channel"));
    { QFile fail(record + QStringLiteral(".fail")); ASSERT_TRUE(fail.open(QIODevice::WriteOnly)); }
    ASSERT_TRUE(store.start(QStringLiteral("QueuedServiceHelper")));
    ASSERT_TRUE(store.send(channelEvent(5, 51)));
    ASSERT_TRUE(pollUntil([&] { return has(QStringLiteral("done 5 51 0")); }, LIMIT_SECONDS * 1000));
    Clock::time_point const failed = Clock::now();
    ASSERT_TRUE(QFile::remove(record + QStringLiteral(".fail")));
    ASSERT_TRUE(pollUntil([&] { return has(QStringLiteral("done 5 51 1")); }, LIMIT_SECONDS * 1000));
    // The service's first pause is a second (less the time this test took
    // to see the failure).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed).count(), 500);
    QStringList const lines = recordLines(record);
    EXPECT_EQ(lines.filter(QStringLiteral("start 5 51")).size(), 2);
}
