// The journal-file collector over journal files written here, with the test
// playing the controller: files joined by their rollover records, the
// resynchronisations asked for wherever data may be missing, the resume
// point, and the ends of collection.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/logcollector.h"
#include "replication/distributor/tests/testjournal.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using namespace Quarn;

namespace {

using Clock = std::chrono::steady_clock;
int const LIMIT_SECONDS = 20;

// What the collector sends its controller, and the end of its thread (a
// wait for some messages drops the others).
QStringList const CONTROLLER_MESSAGES = {QStringLiteral("CollectorGotLogs"), QStringLiteral("InternalResyncNeeded"),
                                         QStringLiteral("CollectorGotStartSync"),
                                         QStringLiteral("CollectorGotStartAsync"),
                                         QStringLiteral("MsgDisconnectedPost")};

// One journal file's records, by the shorthand of the cases below: "h"
// header, "wN" write with sequence N, "mC:text" LOGMSG with code C, "t" the
// first bytes of a record the daemon did not finish.
std::string journalBytes(std::vector<std::string> const& records)
{
    std::string bytes;
    for (std::string const& record : records) {
        if (record == "h") {
            bytes += TestJournal::header();
        } else if (record[0] == 'w') {
            bytes += TestJournal::write(std::stoull(record.substr(1)), 16);
        } else if (record[0] == 'm') {
            std::size_t const colon = record.find(':');
            bytes += TestJournal::message(static_cast<std::uint32_t>(std::stoul(record.substr(1, colon - 1))),
                                          colon == std::string::npos ? std::string() : record.substr(colon + 1));
        } else if (record == "t") {
            bytes += TestJournal::write(999, 16).substr(0, 40);
        }
    }
    return bytes;
}

class LogCollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moEnvironment.isValid());
        mpoContext = std::make_unique<Context>(Context::eContextStandalone, 0, QStringLiteral("Controller"));
        ASSERT_TRUE(*mpoContext);
        msDirectory = moDirectory.path() + QStringLiteral("/log");
        ASSERT_TRUE(QDir().mkpath(msDirectory));
        collectorsStopping = false;
    }

    void TearDown() override
    {
        stop();
        collectorsStopping = false;
        mpoCollector.reset();
        mpoContext.reset();
    }

    QString path(QString const& name) const { return msDirectory + QLatin1Char('/') + name; }

    void writeJournal(QString const& name, std::vector<std::string> const& records)
    {
        TestJournal::append(path(name).toStdString(), journalBytes(records));
    }

    void start(FileLogState const& state = FileLogState(), bool keep = false)
    {
        mbEnded = false;
        mpoList = std::make_shared<FileLogList>(state, 0, 0, keep);
        // Built on a thread without a context, as the distributor builds it;
        // its link to this context is made here.
        ThreadComms const comms(QStringLiteral("Distributor Collector Log"));
        std::thread([this, &comms] { mpoCollector = std::make_unique<LogCollector>(comms, msDirectory, mpoList); })
            .join();
        mpoCollector->setNewJournalRequest([this] {
            ++miNewJournalRequests;
            return true;
        });
        LogCollector* const collector = mpoCollector.get();
        moThread = std::thread([collector] { collector->threadMain(); });
        ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).isValid());
    }

    void stop()
    {
        if (!moThread.joinable())
            return;
        collectorsStopping = true;
        if (!mbEnded)
            EXPECT_TRUE(waitForEnd());
        moThread.join();
    }

    void take(Msg const& message)
    {
        if (!message.isValid())
            return;
        if (message.name() == QStringLiteral("MsgDisconnectedPost")) {
            mbEnded = true;
        } else if (message.name() == QStringLiteral("InternalResyncNeeded")) {
            EXPECT_TRUE(message.get(QStringLiteral("InternalResyncNeededLocal"), false));
            mtReasons.append(message.get(QStringLiteral("InternalResyncNeededReason"), QString()));
        } else if (message.name() != QStringLiteral("CollectorGotLogs")) {
            mtOthers.append(message.name());
        }
    }

    // The controller's part: reads what is new, acknowledges it and prunes.
    void drain()
    {
        LogListEntry entry;
        while (mpoList->next(entry)) {
            mtSequences.push_back(entry.mpoDisLogEntry->sequence());
            EXPECT_EQ(entry.mpoDisLogEntry->source(), Quarn::Context::machineName());
            EXPECT_TRUE(entry.mpoDisLogEntry->ack());
        }
        bool stalled = false;
        mpoList->prune(stalled, false);
    }

    bool collect(std::size_t count)
    {
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (mtSequences.size() < count && !mbEnded && Clock::now() < deadline) {
            take(Msg::wait(CONTROLLER_MESSAGES, 1));
            drain();
        }
        // Messages sent before the last entry came are queued by now.
        for (Msg message = Msg::wait(CONTROLLER_MESSAGES, 0); message.isValid();
             message = Msg::wait(CONTROLLER_MESSAGES, 0))
            take(message);
        return mtSequences.size() >= count;
    }

    // Takes the controller's messages until the collector's thread ends.
    bool waitForEnd()
    {
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (!mbEnded && Clock::now() < deadline)
            take(Msg::wait(CONTROLLER_MESSAGES, 1));
        return mbEnded;
    }

    bool logged(QString const& piece) const
    {
        for (QString const& text : mpoCollector->systemLogEntries()) {
            if (text.contains(piece))
                return true;
        }
        return false;
    }

    QuarnTest::HubEnvironment moEnvironment;
    std::unique_ptr<Context> mpoContext;
    QTemporaryDir moDirectory;
    QString msDirectory;
    std::shared_ptr<FileLogList> mpoList;
    std::unique_ptr<LogCollector> mpoCollector;
    std::thread moThread;
    std::atomic<int> miNewJournalRequests{0};
    std::vector<std::uint64_t> mtSequences;
    QStringList mtReasons;
    QStringList mtOthers;
    bool mbEnded = false;
};

struct FilesCase {
    char const* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    QStringList reasons;
    std::uint64_t losses;
};

} // namespace

TEST_F(LogCollectorTest, FilesThatJoinUpOrNot)
{
    QString const discontinuity = QStringLiteral("Filter log discontinuity");
    std::vector<FilesCase> const cases = {
        {"matching rollover", {"h", "w1", "w2", "m5:1001"}, {"h", "m6:1001", "w3"}, {}, 0},
        {"mismatched rollover", {"h", "w1", "w2", "m5:1001"}, {"h", "m6:1002", "w3"}, {discontinuity}, 0},
        {"continuation after a stop", {"h", "w1", "m2:stop"}, {"h", "m6:1001", "w2", "w3"}, {discontinuity}, 0},
        {"continuation at the start", {"h", "m6:1000", "w1", "m5:1001"}, {"h", "m6:1001", "w2", "w3"},
         {discontinuity}, 0},
        {"torn file followed by another", {"h", "w1", "w2", "t"}, {"h", "w3"}, {discontinuity}, 0},
        {"full journal", {"h", "w1", "m15:LogFileFull", "m5:1001"}, {"h", "m6:1001", "w2", "w3"},
         {QStringLiteral("Filter log full")}, 1},
        {"memory failure", {"h", "w1", "m99:MemFailure", "w2", "m5:1001"}, {"h", "m6:1001", "w3"},
         {QStringLiteral("Filter memory failure")}, 1},
        {"markers and pings", {"h", "m3:note", "w1", "m16:PING TEST", "m5:1001"}, {"h", "m6:1001", "w2", "w3"}, {}, 0},
    };
    for (FilesCase const& c : cases) {
        SCOPED_TRACE(c.name);
        for (QString const& name : QDir(msDirectory).entryList(QDir::Files))
            QFile::remove(path(name));
        writeJournal(QStringLiteral("1000.log"), c.first);
        writeJournal(QStringLiteral("1001.log"), c.second);
        mtSequences.clear();
        mtReasons.clear();
        collectorsStopping = false;
        start();
        bool const markers = std::string(c.name) == "markers and pings";
        ASSERT_TRUE(collect(markers ? 5 : 3));
        std::vector<std::uint64_t> const expected =
            markers ? std::vector<std::uint64_t>{0, 1, 0, 2, 3} : std::vector<std::uint64_t>{1, 2, 3};
        EXPECT_EQ(mtSequences, expected);
        EXPECT_EQ(mtReasons, c.reasons);
        EXPECT_EQ(mpoCollector->lossCount(), c.losses);
        // Only the newest file asks the daemon for another.
        EXPECT_EQ(miNewJournalRequests.load(), 0);
        // The first file is finished and fully acknowledged: deleted.
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("1000.log"))));
        EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("1001.log"))));
        stop();
    }
}

TEST_F(LogCollectorTest, StartsOfCaptureGoToTheControllerAndKeptFilesStay)
{
    writeJournal(QStringLiteral("1000.log"), {"h", "m7:sync", "w1", "m13:async", "w2", "m8:stop", "m14:stop",
                                              "m5:1001"});
    writeJournal(QStringLiteral("1001.log"), {"h", "m6:1001", "w3"});
    start(FileLogState(), true);
    ASSERT_TRUE(collect(3));
    EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(mtReasons.isEmpty()) << mtReasons.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(mtOthers, (QStringList{QStringLiteral("CollectorGotStartSync"), QStringLiteral("CollectorGotStartAsync")}));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("1000.log"))));
}

TEST_F(LogCollectorTest, AFullNewestJournalAsksForAnotherAndReadingGoesOn)
{
    writeJournal(QStringLiteral("1000.log"), {"h", "w1", "m15:LogFileFull"});
    start();
    ASSERT_TRUE(collect(1));
    auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (miNewJournalRequests.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(miNewJournalRequests.load(), 1);
    // The daemon switches: the full file ends, the new one continues it.
    writeJournal(QStringLiteral("1000.log"), {"m5:1001"});
    writeJournal(QStringLiteral("1001.log"), {"h", "m6:1001", "w2"});
    ASSERT_TRUE(collect(2));
    EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(mtReasons, QStringList{QStringLiteral("Filter log full")});
    EXPECT_EQ(mpoCollector->lossCount(), 1u);
    EXPECT_EQ(miNewJournalRequests.load(), 1);
    EXPECT_TRUE(logged(QStringLiteral("3 Filter log file"))) << mpoCollector->systemLogEntries().join('\n').toStdString();
}

TEST_F(LogCollectorTest, ResumesInTheSecondOfThreeFiles)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "deleted");
        for (QString const& name : QDir(msDirectory).entryList(QDir::Files))
            QFile::remove(path(name));
        writeJournal(QStringLiteral("1000.log"), {"h", "w1", "m5:1001"});
        writeJournal(QStringLiteral("1001.log"), {"h", "m6:1001", "w2", "w3", "m5:1002"});
        writeJournal(QStringLiteral("1002.log"), {"h", "m6:1002", "w4"});
        FileLogState state;
        state.mulCurrentAck = 2;
        state.mulCurrentPosition = journalBytes({"h", "m6:1001", "w2"}).size();
        state.msCurrentFile = path(QStringLiteral("1001.log"));
        mtSequences.clear();
        mtReasons.clear();
        collectorsStopping = false;
        start(state, keep);
        ASSERT_TRUE(collect(2));
        EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{3, 4}));
        EXPECT_TRUE(mtReasons.isEmpty()) << mtReasons.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(QFileInfo::exists(path(QStringLiteral("1000.log"))), keep);
        stop();
    }
}

TEST_F(LogCollectorTest, AResumePointThatNoLongerFitsReadsEveryFileFromItsStart)
{
    struct Case {
        char const* name;
        QString file;
        QString reason;
        QString logged;
    };
    std::vector<Case> const cases = {
        {"journal directory changed", moDirectory.path() + QStringLiteral("/old/1000.log"),
         QStringLiteral("Filter log directory changed"), QStringLiteral("3 Filter log directory changed to '")},
        {"resume file gone", path(QStringLiteral("0999.log")), QStringLiteral("Filter log discontinuity"),
         QStringLiteral("3 Replication data may be missing, filter log discontinuity")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (QString const& name : QDir(msDirectory).entryList(QDir::Files))
            QFile::remove(path(name));
        writeJournal(QStringLiteral("1000.log"), {"h", "w1", "m5:1001"});
        writeJournal(QStringLiteral("1001.log"), {"h", "m6:1001", "w2"});
        FileLogState state;
        state.mulCurrentAck = 40;
        state.mulCurrentPosition = 500;
        state.msCurrentFile = c.file;
        mtSequences.clear();
        mtReasons.clear();
        collectorsStopping = false;
        start(state);
        ASSERT_TRUE(collect(2));
        EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(mtReasons, QStringList{c.reason});
        EXPECT_TRUE(logged(c.logged)) << mpoCollector->systemLogEntries().join('\n').toStdString();
        stop();
    }
}

TEST_F(LogCollectorTest, AnUnknownMessageEndsCollectionLoudly)
{
    writeJournal(QStringLiteral("1000.log"), {"h", "w1", "m4:odd", "w2"});
    start();
    ASSERT_TRUE(collect(1));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(mtSequences, std::vector<std::uint64_t>{1});
    EXPECT_EQ(mtReasons, QStringList{QStringLiteral("Filter log collection stopped")});
    EXPECT_TRUE(logged(QStringLiteral("4 Filter log collection stopped at ")));
}

TEST_F(LogCollectorTest, StoppingInsideARecordAsksForNothing)
{
    writeJournal(QStringLiteral("1000.log"), {"h", "w1", "t"});
    start();
    ASSERT_TRUE(collect(1));
    // The collector waits for the rest of the record.
    take(Msg::wait(CONTROLLER_MESSAGES, 1));
    EXPECT_TRUE(mtReasons.isEmpty());
    stop();
    EXPECT_TRUE(mtReasons.isEmpty()) << mtReasons.join(QLatin1Char(',')).toStdString();
}

TEST_F(LogCollectorTest, ARecordWrittenInPiecesIsWaitedFor)
{
    std::string const record = TestJournal::write(2, 16);
    writeJournal(QStringLiteral("1000.log"), {"h", "w1"});
    TestJournal::append(path(QStringLiteral("1000.log")).toStdString(), record.substr(0, 30));
    start();
    ASSERT_TRUE(collect(1));
    TestJournal::append(path(QStringLiteral("1000.log")).toStdString(), record.substr(30));
    ASSERT_TRUE(collect(2));
    EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(mtReasons.isEmpty());
}

TEST_F(LogCollectorTest, AnEmptyDirectoryIsWatchedAndANewerFileEndsAnAbandonedOne)
{
    start();
    // Nothing to read yet: the collector polls the directory.
    EXPECT_FALSE(Msg::wait(CONTROLLER_MESSAGES, 1).isValid());
    writeJournal(QStringLiteral("1000.log"), {"h", "w1"});
    ASSERT_TRUE(collect(1));
    // The daemon died over its file and a new run writes another: the old
    // one has ended without its end record.
    writeJournal(QStringLiteral("1001.log"), {"h", "w2"});
    ASSERT_TRUE(collect(2));
    EXPECT_EQ(mtSequences, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(mtReasons, QStringList{QStringLiteral("Filter log discontinuity")});
}

TEST_F(LogCollectorTest, ManyRecordsOfMixedSizesArriveInOrderAndTheResumePointFollows)
{
    // More records than one hand-over takes, of sizes that alternate, so
    // that the buffers of acknowledged entries come back for later records.
    std::uint64_t const count = 3 * LogCollector::RUN_ENTRIES + 7;
    std::string bytes = TestJournal::header();
    for (std::uint64_t sequence = 1; sequence <= count; ++sequence)
        bytes += TestJournal::write(sequence, sequence % 3 == 0 ? 3000 : 16);
    TestJournal::append(path(QStringLiteral("1000.log")).toStdString(), bytes);
    start();
    ASSERT_TRUE(collect(count));
    std::vector<std::uint64_t> expected(count);
    for (std::uint64_t i = 0; i < count; ++i)
        expected[i] = i + 1;
    EXPECT_EQ(mtSequences, expected);
    EXPECT_EQ(mpoList->state().mulCurrentPosition, bytes.size());
    EXPECT_EQ(mpoList->state().mulCurrentAck, count);
    EXPECT_TRUE(mtReasons.isEmpty()) << mtReasons.join(QLatin1Char(',')).toStdString();
}
