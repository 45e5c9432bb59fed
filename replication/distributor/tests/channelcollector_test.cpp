// The port collectors: the bytes of their command data, and against the real
// capture daemon over a mount of its own the entries of a real write behind
// one "CollectorGotLogs", acknowledgements that release a waiting writer, the
// path queries and the refusal of data that does not fit a request.

#include "replication/distributor/channelcollector.h"
#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/tests/watchedports.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/xmllist.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn;

namespace {

using Clock = std::chrono::steady_clock;
int const LIMIT_SECONDS = 20;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(static_cast<char>(value));
    return out;
}

using WatchedCollector = Watched<ChannelCollector>;

std::string const& SYNC_RULES = syncRules();

bool waitForCount(MemoryLogList const& list, int count)
{
    auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (list.count() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return list.count() >= count;
}

// The collectors' threads run beside the test's own context, which plays
// the controller.
class ChannelCollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moEnvironment.isValid());
        mpoContext = std::make_unique<Context>(Context::eContextStandalone, 0, QStringLiteral("Controller"));
        ASSERT_TRUE(*mpoContext);
        collectorsStopping = false;
    }

    void TearDown() override
    {
        stopCollector();
        collectorsStopping = false;
        mpoCollector.reset();
        mpoDaemon.reset();
        mpoContext.reset();
    }

    bool startDaemon(std::string const& control)
    {
        if (!captureDaemonPossible())
            return false;
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString());
        std::ofstream(mpoDaemon->home() + "/filter/rules") << SYNC_RULES;
        mpoDaemon->setControl(control);
        std::string failure;
        EXPECT_TRUE(mpoDaemon->start(failure)) << failure;
        return mpoDaemon->running();
    }

    QString portDirectory() const
    {
        return mpoDaemon != nullptr ? QString::fromStdString(mpoDaemon->home() + "/runtime/capturefilter")
                                    : moDirectory.path() + QStringLiteral("/no-daemon");
    }

    // Starts the collector's thread and waits until it is linked.
    void startCollector(bool async)
    {
        mpoCollector = std::make_unique<WatchedCollector>(
            async ? QStringLiteral("Distributor Collector Async") : QStringLiteral("Distributor Collector Sync"), async,
            mpoList);
        mpoCollector->setPortDirectory(portDirectory());
        WatchedCollector* const collector = mpoCollector.get();
        moThread = std::thread([collector] { collector->threadMain(); });
        Msg const connected = Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS);
        ASSERT_TRUE(connected.isValid());
        moCollectorAddress = connected.source();
    }

    void stopCollector()
    {
        if (!moThread.joinable())
            return;
        collectorsStopping = true;
        Msg(moCollectorAddress, QStringLiteral("ControllerShutdown"), XmlList()).send();
        EXPECT_TRUE(Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS).isValid());
        moThread.join();
    }

    std::string tree(std::string const& name) const { return mpoDaemon->tree() + "/" + name; }

    // The daemon opens its first journal file shortly after it is ready;
    // until then it has no path to give.
    QString journalPath()
    {
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        QString path = mpoCollector->currentLogPath();
        while (path.isEmpty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            path = mpoCollector->currentLogPath();
        }
        return path;
    }

    // Logging to the port has started once the daemon's sync-start record is
    // in its journal.
    bool waitForSyncStart(QString const& journal) const
    {
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (Clock::now() < deadline) {
            for (JournalRecord const& record : readJournal(journal.toStdString()).mtRecords) {
                if (record.muiType == ePacketLogMsg && record.muiMessageType == BINARY_LOG_TYPE_START_SYNC)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    QuarnTest::HubEnvironment moEnvironment;
    std::unique_ptr<Context> mpoContext;
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::shared_ptr<MemoryLogList> mpoList = std::make_shared<MemoryLogList>();
    std::unique_ptr<WatchedCollector> mpoCollector;
    MsgAddress moCollectorAddress;
    std::thread moThread;
};

} // namespace

TEST(ChannelCollectorData, SnapshotEventIsPolicyLengthCookieAndFourZeroBytes)
{
    EXPECT_EQ(ChannelCollector::snapshotEvent(7, QStringLiteral("abc")),
              bytes({7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}));
    // The cookie travels as UTF-8: its length counts bytes.
    QByteArray const accented = ChannelCollector::snapshotEvent(1, QString::fromUtf8("\xC3\xA9"));
    EXPECT_EQ(accented, bytes({1, 0, 0, 0, 2, 0, 0, 0, 0xC3, 0xA9, 0, 0, 0, 0}));
}

TEST(ChannelCollectorData, PolicyEventHeadOffsetsAndTexts)
{
    QByteArray const full = ChannelCollector::policyEvent(QStringLiteral("Pol"), QStringLiteral("Backup"), 11, 22, 2,
                                                          QStringLiteral("go"), QStringLiteral("tag1"));
    QByteArray const expected = bytes({11, 0, 0, 0, 22, 0, 0, 0, 2, 0, 0, 0,  // rule, operation, mode
                                       3,  0, 0, 0,                            // policy name length
                                       3,  0, 0, 0, 6, 0, 0, 0,                // operation name
                                       9,  0, 0, 0, 2, 0, 0, 0,                // manual trigger
                                       11, 0, 0, 0, 4, 0, 0, 0}) +             // user tag
                                QByteArray("PolBackupgotag1");
    EXPECT_EQ(full, expected);

    // Empty trigger and tag: lengths 0, offsets at the end of the operation.
    QByteArray const bare = ChannelCollector::policyEvent(QStringLiteral("P"), QStringLiteral("Op"), 1, 2, 0,
                                                          QString(), QString());
    ASSERT_EQ(bare.size(), 43);
    EXPECT_EQ(bare.mid(24, 16), bytes({3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bare.mid(40), QByteArray("POp"));
}

TEST(ChannelCollectorData, CaptureModesByExactText)
{
    struct Case {
        char const* text;
        std::uint32_t mode;
        bool known;
    };
    for (Case const& c : {Case{"journaled", 0, true}, Case{"sync", 1, true}, Case{"async", 2, true},
                          Case{"Sync", 0, false}, Case{"", 0, false}, Case{"asynchronous", 0, false}}) {
        bool known = !c.known;
        EXPECT_EQ(ChannelCollector::captureMode(QString::fromLatin1(c.text), known), c.mode) << c.text;
        EXPECT_EQ(known, c.known) << c.text;
    }
}

TEST_F(ChannelCollectorTest, WithoutTheDaemonTheControllerHearsNotConnectedAndCommandsFail)
{
    startCollector(false);
    Msg const state = Msg::wait(QStringLiteral("DistribFilterStatePost"), LIMIT_SECONDS);
    ASSERT_TRUE(state.isValid());
    EXPECT_FALSE(state.get(QStringLiteral("FilterConnected"), true));
    EXPECT_TRUE(mpoCollector->saw(QStringLiteral("Failed to open command port QFilterUserCommand: 0x80070006")))
        << mpoCollector->all().toStdString();
    EXPECT_TRUE(mpoCollector->waitSaw(QStringLiteral("Failed to initialize the command channel"), LIMIT_SECONDS))
        << mpoCollector->all().toStdString();
    EXPECT_EQ(mpoCollector->rulesPath(), QString());
    EXPECT_TRUE(mpoCollector->waitSaw(QStringLiteral("The Quarn filter has been unloaded"), LIMIT_SECONDS));
    EXPECT_FALSE(mpoCollector->sendReloadRules());
    // Too much data is refused before anything is sent.
    EXPECT_FALSE(mpoCollector->logShipEntry(QString(233, QLatin1Char('x'))));
    EXPECT_TRUE(mpoCollector->saw(QStringLiteral("233 data bytes do not fit a request of 256 bytes")));
    // The collector waits for data until it is told to stop.
    stopCollector();
    EXPECT_EQ(mpoList->count(), 0);
}

TEST_F(ChannelCollectorTest, SyncCollectorTurnsAWriteIntoEntriesBehindOneNotification)
{
    if (!startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\n"))
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startCollector(false);
    Msg const state = Msg::wait(QStringLiteral("DistribFilterStatePost"), LIMIT_SECONDS);
    ASSERT_TRUE(state.isValid());
    EXPECT_TRUE(state.get(QStringLiteral("FilterConnected"), false)) << mpoCollector->all().toStdString();
    EXPECT_TRUE(mpoCollector->commandPortOpen());

    // The daemon's paths.
    QString const rules = mpoCollector->rulesPath();
    EXPECT_EQ(rules, QString::fromStdString(mpoDaemon->home() + "/filter/rules"));
    QString const journal = journalPath();
    EXPECT_EQ(QFileInfo(journal).absolutePath(), QString::fromStdString(mpoDaemon->home() + "/filter/log"));
    EXPECT_TRUE(journal.endsWith(QStringLiteral(".log"))) << journal.toStdString();
    EXPECT_TRUE(QFileInfo::exists(journal));

    ASSERT_TRUE(waitForSyncStart(journal)) << mpoDaemon->log();

    // A write waits for its record's acknowledgement: the file is written
    // beside the test.
    auto writer =
        std::async(std::launch::async, [this] { std::ofstream(tree("file"), std::ios::binary) << "payload"; });
    ASSERT_TRUE(Msg::wait(QStringLiteral("CollectorGotLogs"), LIMIT_SECONDS).isValid());
    ASSERT_TRUE(waitForCount(*mpoList, 2));
    // The controller had read nothing: the later entry woke it no more.
    EXPECT_FALSE(Msg::wait(QStringLiteral("CollectorGotLogs"), 0).isValid());
    unsigned const expectedTypes[] = {ePacketCreateWin, ePacketWrite, ePacketClose};
    std::uint64_t first = 0;
    for (int i = 0; i < 3; ++i) {
        LogListEntry entry;
        // The close comes once the write is acknowledged.
        if (i == 2) {
            ASSERT_EQ(writer.wait_for(std::chrono::seconds(LIMIT_SECONDS)), std::future_status::ready);
            ASSERT_TRUE(waitForCount(*mpoList, 3));
        }
        ASSERT_TRUE(mpoList->next(entry));
        EXPECT_EQ(entry.mpoDisLogEntry->packetType(), expectedTypes[i]);
        if (i == 0)
            first = entry.mpoDisLogEntry->sequence();
        EXPECT_EQ(entry.mpoDisLogEntry->sequence(), first + static_cast<std::uint64_t>(i));
        EXPECT_EQ(entry.mpoDisLogEntry->source(), Context::address().machine());
        EXPECT_TRUE(mpoCollector->sendAck(entry.mpoDisLogEntry->sequence()));
    }

    // Log entries: 232 data bytes fit a request, 233 do not.
    EXPECT_TRUE(mpoCollector->logShipEntry(QString(232, QLatin1Char('a'))));
    EXPECT_FALSE(mpoCollector->logShipEntry(QString(233, QLatin1Char('b'))));
    EXPECT_TRUE(mpoCollector->saw(QStringLiteral("233 data bytes do not fit"))) << mpoCollector->all().toStdString();
    EXPECT_TRUE(mpoCollector->sendStartSnapshot(7, QStringLiteral("abc")));
    EXPECT_TRUE(mpoCollector->sendEndSnapshot(7, QStringLiteral("abc")));
    bool shipped = false;
    auto const shippedBy = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (!shipped && Clock::now() < shippedBy) {
        for (JournalRecord const& record : readJournal(journal.toStdString()).mtRecords)
            shipped = shipped || (record.muiType == ePacketLogMsg && record.muiMessageType == 3 &&
                                  record.msText == std::string(232, 'a'));
        if (!shipped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(shipped);
    // A command the daemon refuses.
    EXPECT_FALSE(mpoCollector->sendCommand(99, nullptr, 0));
    EXPECT_TRUE(mpoCollector->saw(QStringLiteral("Command failed: Failure returned by filter")));

    stopCollector();
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

// The daemon killed and started again over the same home: the next command
// finds the port gone, connects to the new daemon's and is answered there,
// so that a snapshot can be logged after the restart.
TEST_F(ChannelCollectorTest, ACommandAfterTheDaemonWasStartedAgainReachesTheNewDaemon)
{
    if (!startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\n"))
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startCollector(false);
    ASSERT_TRUE(Msg::wait(QStringLiteral("DistribFilterStatePost"), LIMIT_SECONDS).isValid());
    ASSERT_TRUE(mpoCollector->sendReloadRules()) << mpoCollector->all().toStdString();
    unsigned const first = mpoDaemon->pid();
    EXPECT_EQ(mpoDaemon->stop(SIGKILL), 128 + SIGKILL);
    std::string failure;
    ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    ASSERT_NE(mpoDaemon->pid(), first);
    EXPECT_TRUE(mpoCollector->sendStartSnapshot(7, QStringLiteral("after"))) << mpoCollector->all().toStdString();
    EXPECT_TRUE(mpoCollector->sendReloadRules());
    EXPECT_TRUE(mpoCollector->commandPortOpen());
    stopCollector();
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

TEST_F(ChannelCollectorTest, AcknowledgementReleasesAWriterThatWaits)
{
    // Writes refer to their data in place: the writer waits for the
    // acknowledgement of its record.
    if (!startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\nForcedDataCopy=FALSE\n"))
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startCollector(false);
    ASSERT_TRUE(Msg::wait(QStringLiteral("DistribFilterStatePost"), LIMIT_SECONDS).isValid());
    QString const journal = journalPath();
    ASSERT_FALSE(journal.isEmpty()) << mpoCollector->all().toStdString();
    ASSERT_TRUE(waitForSyncStart(journal)) << mpoDaemon->log();

    auto writer = std::async(std::launch::async, [path = tree("file")] {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        ssize_t const written = ::write(fd, "payload", 7);
        ::close(fd);
        return static_cast<int>(written);
    });
    ASSERT_TRUE(waitForCount(*mpoList, 2));
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Nothing more comes while the writer waits: exactly these are
    // acknowledged here. The close that follows the last of them may come
    // in at once, and is read below.
    int const waiting = mpoList->count();
    LogListEntry entry;
    for (int i = 0; i < waiting; ++i) {
        ASSERT_TRUE(mpoList->next(entry));
        EXPECT_TRUE(mpoCollector->sendAck(entry.mpoDisLogEntry->sequence()));
    }
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(LIMIT_SECONDS)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 7);
    ASSERT_TRUE(waitForCount(*mpoList, waiting + 1));
    ASSERT_TRUE(mpoList->next(entry));
    EXPECT_EQ(entry.mpoDisLogEntry->packetType(), static_cast<unsigned>(ePacketClose));
    EXPECT_TRUE(mpoCollector->sendAck(entry.mpoDisLogEntry->sequence()));

    stopCollector();
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

TEST_F(ChannelCollectorTest, AsyncCollectorLeavesTheCommandPortAlone)
{
    if (!startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\n"))
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startCollector(true);
    EXPECT_EQ(mpoCollector->comms().name(), QStringLiteral("Distributor Collector Async"));
    EXPECT_FALSE(mpoCollector->commandPortOpen());
    EXPECT_FALSE(mpoCollector->sendAck(1));
    // The sync collector posts its state as soon as it is linked.
    EXPECT_FALSE(Msg::wait(QStringLiteral("DistribFilterStatePost"), 1).isValid());
    stopCollector();
    EXPECT_FALSE(mpoCollector->saw(QStringLiteral("command"))) << mpoCollector->all().toStdString();
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}
