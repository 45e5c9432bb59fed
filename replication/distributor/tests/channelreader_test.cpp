// The channel reader against the real capture daemon over a mount of its
// own: records of a real write queued one per reply behind one
// "ReaderGotData", acknowledgements sent while the reader waits in a read,
// a record larger than the buffer, and a daemon that dies under a read.

#include "replication/distributor/channelreader.h"
#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/tests/watchedports.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn;

namespace {

using Clock = std::chrono::steady_clock;
int const LIMIT_SECONDS = 20;
constexpr std::uint32_t LOGMSG = 3;
constexpr std::uint32_t START_SYNC = 7;

using WatchedReader = Watched<ChannelReader>;

std::string const& SYNC_RULES = syncRules();

bool waitForCount(FilterDataQueue const& queue, qsizetype count)
{
    auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (queue.count() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return queue.count() >= count;
}

JournalRecord take(FilterDataQueue& queue)
{
    std::shared_ptr<FilterData> buffer;
    EXPECT_TRUE(queue.takeFirst(buffer));
    if (buffer == nullptr)
        return JournalRecord{};
    EXPECT_EQ(buffer->muiLength, static_cast<std::uint32_t>(buffer->mqData.size()));
    EXPECT_EQ(buffer->muiPosition, 0u);
    Journal const decoded = readJournalBytes(buffer->mqData.toStdString());
    EXPECT_TRUE(decoded.mbWhole);
    EXPECT_EQ(decoded.mtRecords.size(), 1u);
    return decoded.mtRecords.empty() ? JournalRecord{} : decoded.mtRecords.front();
}

class ChannelReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        ASSERT_TRUE(moEnvironment.isValid());
        mpoContext = std::make_unique<Context>(Context::eContextStandalone, 0, QStringLiteral("Collector"));
        ASSERT_TRUE(*mpoContext);
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString());
        collectorsStopping = false;
    }

    void TearDown() override
    {
        if (moThread.joinable()) {
            collectorsStopping = true;
            moThread.join();
        }
        collectorsStopping = false;
        mpoDaemon.reset();
        mpoContext.reset();
    }

    void startDaemon(std::string const& control)
    {
        std::ofstream(mpoDaemon->home() + "/filter/rules") << SYNC_RULES;
        mpoDaemon->setControl(control);
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    }

    // Starts the reader's thread and waits until it is linked.
    void startReader()
    {
        mpoReader = std::make_unique<WatchedReader>(false, mpoQueue);
        mpoReader->setPortDirectory(QString::fromStdString(mpoDaemon->home() + "/runtime/capturefilter"));
        ASSERT_TRUE(mpoReader->comms().name() == QStringLiteral("Distributor Reader Sync"));
        moThread = std::thread([this] { mpoReader->threadMain(); });
        Msg const connected = Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS);
        ASSERT_TRUE(connected.isValid());
        // Logging to the port has started once the reader says so.
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (!mpoReader->saw(QStringLiteral("log channel initialized")) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(mpoReader->saw(QStringLiteral("log channel initialized"))) << mpoReader->all().toStdString();
        // The start goes without a reply: the journal tells when the daemon
        // has taken it.
        ASSERT_TRUE(waitForSyncStart()) << mpoDaemon->log();
    }

    bool waitForSyncStart() const
    {
        std::string const logs = mpoDaemon->home() + "/filter/log";
        auto const deadline = Clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        while (Clock::now() < deadline) {
            if (DIR* listing = opendir(logs.c_str())) {
                std::vector<std::string> names;
                while (dirent* entry = readdir(listing))
                    names.emplace_back(entry->d_name);
                closedir(listing);
                for (std::string const& name : names) {
                    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0)
                        continue;
                    for (JournalRecord const& record : readJournal(logs + "/" + name).mtRecords) {
                        if (record.muiType == LOGMSG && record.muiMessageType == START_SYNC)
                            return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string tree(std::string const& name) const { return mpoDaemon->tree() + "/" + name; }

    QuarnTest::HubEnvironment moEnvironment;
    std::unique_ptr<Context> mpoContext;
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::shared_ptr<FilterDataQueue> mpoQueue = std::make_shared<FilterDataQueue>();
    std::unique_ptr<WatchedReader> mpoReader;
    std::thread moThread;
};

} // namespace

TEST_F(ChannelReaderTest, QueuesAWritesRecordsAndAcknowledgesWhileAReadWaits)
{
    // Writes refer to their data in place: the writer waits for the
    // acknowledgement of its record.
    startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\nForcedDataCopy=FALSE\n");
    startReader();
    auto writer = std::async(std::launch::async, [path = tree("file")] {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        ssize_t const written = ::write(fd, "payload", 7);
        ::close(fd);
        return static_cast<int>(written);
    });

    Msg const got = Msg::wait(QStringLiteral("ReaderGotData"), LIMIT_SECONDS);
    ASSERT_TRUE(got.isValid());
    ASSERT_TRUE(waitForCount(*mpoQueue, 2));
    // The writer waits for its record's acknowledgement.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    JournalRecord const create = take(*mpoQueue);
    JournalRecord const write = take(*mpoQueue);
    EXPECT_EQ(create.muiType, 300u);
    EXPECT_EQ(write.muiType, 102u);
    EXPECT_EQ(write.msData, "payload");
    // The reader waits in a read on the same port meanwhile.
    EXPECT_TRUE(mpoReader->sendAck(create.muiSequence));
    EXPECT_TRUE(mpoReader->sendAck(write.muiSequence));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(LIMIT_SECONDS)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 7);

    // The close follows: the queue went from empty to one again.
    ASSERT_TRUE(Msg::wait(QStringLiteral("ReaderGotData"), LIMIT_SECONDS).isValid());
    ASSERT_TRUE(waitForCount(*mpoQueue, 1));
    JournalRecord const close = take(*mpoQueue);
    EXPECT_EQ(close.muiType, 100u);
    EXPECT_EQ(close.muiSequence, write.muiSequence + 1);
    EXPECT_TRUE(mpoReader->sendAck(close.muiSequence));
    EXPECT_FALSE(Msg::wait(QStringLiteral("ReaderGotData"), 0).isValid());

    // A daemon killed under a read ends the reader, not in a hang.
    ASSERT_EQ(mpoDaemon->stop(SIGKILL), 128 + SIGKILL);
    Msg const ended = Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS);
    ASSERT_TRUE(ended.isValid());
    moThread.join();
    EXPECT_TRUE(mpoReader->saw(QStringLiteral("'qfilter' has been unloaded during sync logging!")))
        << mpoReader->all().toStdString();
    EXPECT_FALSE(mpoReader->sendAck(close.muiSequence));
}

TEST_F(ChannelReaderTest, RecordsBehindOneNotificationAndABufferThatGrows)
{
    startDaemon("DebugLevel=NONE\nDebugToFile=FALSE\n");
    startReader();
    std::string const big(50000, 'b');
    // A write waits for its record's acknowledgement: the file is written
    // beside the test.
    auto writer = std::async(std::launch::async, [this, &big] { std::ofstream(tree("big"), std::ios::binary) << big; });

    // The creation and the write behind one notification.
    ASSERT_TRUE(Msg::wait(QStringLiteral("ReaderGotData"), LIMIT_SECONDS).isValid());
    ASSERT_TRUE(waitForCount(*mpoQueue, 2));
    EXPECT_FALSE(Msg::wait(QStringLiteral("ReaderGotData"), 0).isValid());
    JournalRecord const create = take(*mpoQueue);
    JournalRecord const write = take(*mpoQueue);
    EXPECT_EQ(create.muiType, 300u);
    EXPECT_EQ(write.muiType, 102u);
    EXPECT_EQ(write.msData, big);
    EXPECT_TRUE(mpoReader->saw(QStringLiteral("allocate larger buffer. From 10240 to "))) << mpoReader->all().toStdString();
    for (JournalRecord const& record : {create, write})
        EXPECT_TRUE(mpoReader->sendAck(record.muiSequence));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(LIMIT_SECONDS)), std::future_status::ready);
    // The close comes into an empty queue: a notification of its own.
    ASSERT_TRUE(Msg::wait(QStringLiteral("ReaderGotData"), LIMIT_SECONDS).isValid());
    ASSERT_TRUE(waitForCount(*mpoQueue, 1));
    JournalRecord const close = take(*mpoQueue);
    EXPECT_EQ(close.muiType, 100u);
    EXPECT_TRUE(mpoReader->sendAck(close.muiSequence));

    // A small record later does not shrink the buffer. Its write waits
    // unacknowledged until the reader leaves.
    auto small = std::async(std::launch::async, [this] { std::ofstream(tree("small"), std::ios::binary) << "s"; });
    ASSERT_TRUE(Msg::wait(QStringLiteral("ReaderGotData"), LIMIT_SECONDS).isValid())
        << mpoReader->all().toStdString() << mpoQueue->count() << mpoDaemon->log();
    ASSERT_TRUE(waitForCount(*mpoQueue, 2)) << mpoReader->all().toStdString() << mpoQueue->count();

    // Stopping: the reader leaves within about one read's wait and stops
    // logging to its port.
    collectorsStopping = true;
    ASSERT_TRUE(Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS).isValid());
    moThread.join();
    ASSERT_EQ(small.wait_for(std::chrono::seconds(LIMIT_SECONDS)), std::future_status::ready);
    EXPECT_GT(mpoReader->bufferSize(), 50000u);
    EXPECT_FALSE(mpoReader->saw(QStringLiteral("Error stopping"))) << mpoReader->all().toStdString();
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}
