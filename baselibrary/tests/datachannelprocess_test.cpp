#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/datachannelcondition.h"
#include "baselibrary/datachanneldetails.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "platform/semaphoreapi.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Extent;
using Quarn::MsgAddress;
using Quarn::XmlList;

// Streams between two processes: this test program runs again as the other
// process, with the disabled child test selected and its task in the
// environment.

namespace {

char const CHILD_MODE[] = "QUARN_DATACHANNEL_CHILD";
char const CHILD_DETAILS[] = "QUARN_DATACHANNEL_DETAILS";
char const CHILD_REPLY[] = "QUARN_DATACHANNEL_REPLY";
char const CHILD_COUNT[] = "QUARN_DATACHANNEL_COUNT";
char const CHILD_FIRST[] = "QUARN_DATACHANNEL_FIRST";
char const CHILD_STOP[] = "QUARN_DATACHANNEL_STOP";

// Stream bytes: position i holds table[i % PERIOD], a period that no buffer
// size divides.
unsigned const PERIOD = 1048573;

QByteArray const& table()
{
    static QByteArray const bytes = [] {
        QByteArray made(static_cast<qsizetype>(PERIOD + 262144), Qt::Uninitialized);
        quint32 state = 2463534242u;
        for (qsizetype i = 0; i < made.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            made[i] = static_cast<char>(state);
        }
        // The tail repeats the start so that a run never wraps.
        std::memcpy(made.data() + PERIOD, made.constData(), 262144);
        return made;
    }();
    return bytes;
}

char const* streamAt(quint64 position)
{
    return table().constData() + position % PERIOD;
}

// Met after a time limit, so that a lost peer cannot hang the test.
class Deadline : public Quarn::MsgCondition {
public:
    explicit Deadline(qint64 milliseconds) : muiLimit(milliseconds) { moTimer.start(); }
    bool done() override
    {
        if (moTimer.elapsed() > muiLimit) {
            mbDone = true;
            meResult = Quarn::eMsgResultExit;
        }
        return mbDone;
    }

private:
    qint64 muiLimit;
    QElapsedTimer moTimer;
};

boost::shared_ptr<Quarn::MsgCondition> deadline()
{
    return boost::shared_ptr<Quarn::MsgCondition>(new Deadline(120000));
}

// Whether this process maps each of the objects of /dev/shm named.
bool mappedHere(QStringList const& objects)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    QByteArray const mapped = maps.readAll();
    for (QString const& object : objects) {
        if (!mapped.contains("/dev/shm/" + QFile::encodeName(object) + '\n'))
            return false;
    }
    return true;
}

bool writeDetails(QString const& path, XmlList const& details)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(details.toBinary()) >= 0;
}

XmlList readDetails(QString const& path)
{
    QFile file(path);
    XmlList details;
    if (file.open(QIODevice::ReadOnly))
        details.fromBinary(file.readAll());
    return details;
}

XmlList fromPeer(XmlList const& sendDetails)
{
    XmlList details = sendDetails.clone();
    details.set(QStringLiteral("PeerAddress"), MsgAddress(Quarn::eAddressLocal, 4343).toXml(), XmlList::eSetModify);
    return details;
}

// Receives bytes from `channel` until `total` came, comparing them with the
// stream; false on a difference or a failure.
bool receiveStream(Datachannel& channel, quint64 total)
{
    quint64 position = 0;
    while (position < total) {
        void const* data = nullptr;
        unsigned size = 0;
        if (channel.getReceiveBufferPolled(data, size) != Datachannel::eOk)
            return false;
        if (size > total - position || std::memcmp(data, streamAt(position), size) != 0)
            return false;
        position += size;
        if (channel.releaseBufferPolled() != Datachannel::eOk)
            return false;
    }
    return true;
}

// Sends `total` stream bytes, filling transport buffers in place.
bool sendStream(Datachannel& channel, quint64 total)
{
    quint64 position = 0;
    while (position < total) {
        void* data = nullptr;
        unsigned size = 0;
        if (channel.getSendBufferPolled(data, size) != Datachannel::eOk)
            return false;
        unsigned const length = static_cast<unsigned>(std::min<quint64>({size, total - position, 262144}));
        std::memcpy(data, streamAt(position), length);
        if (channel.sendBufferPolled(length) != Datachannel::eOk)
            return false;
        position += length;
    }
    return true;
}

// One numbered record: its sequence number, then filler that depends on it.
QByteArray record(quint64 sequence)
{
    unsigned const length = 8 + static_cast<unsigned>(sequence % 97) * 13;
    QByteArray bytes(static_cast<qsizetype>(length), static_cast<char>(sequence));
    std::memcpy(bytes.data(), &sequence, 8);
    return bytes;
}

class DatachannelProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        QString const home = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mContext.reset(new Context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Parent")));
        ASSERT_TRUE(static_cast<bool>(*mContext));
    }

    void TearDown() override
    {
        mContext.reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        Quarn::FixedPath::reset();
    }

    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Starts this program as the child with the given task.
    void start(QProcess& child, QProcessEnvironment const& task)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(task);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("--gtest_filter=DatachannelChild.DISABLED_Run"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(child.waitForStarted(30000));
    }

    static QProcessEnvironment task(char const* mode, QString const& details, QString const& reply = QString())
    {
        QProcessEnvironment environment;
        environment.insert(QLatin1String(CHILD_MODE), QLatin1String(mode));
        environment.insert(QLatin1String(CHILD_DETAILS), details);
        environment.insert(QLatin1String(CHILD_REPLY), reply);
        return environment;
    }

    // Reads the child's output up to its ready line (or another one).
    static bool ready(QProcess& child, QByteArray const& line = "READY")
    {
        for (;;) {
            while (child.canReadLine()) {
                if (child.readLine().trimmed() == line)
                    return true;
            }
            if (!child.waitForReadyRead(60000))
                return false;
        }
    }

    static void finished(QProcess& child, int code)
    {
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), code);
    }

    QTemporaryDir mDir;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    std::unique_ptr<Context> mContext;
};

quint64 const STREAM = 100ull * 1024 * 1024;

} // namespace

TEST_F(DatachannelProcessTest, MemoryChannelStreamsBetweenProcesses)
{
    XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                                     Datachannel::eSynchronizationDefault, 0, 0,
                                                     Datachannel::eCompressionDefault);
    Datachannel receiver(deadline(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    QString const path = mDir.filePath(QStringLiteral("memory.details"));
    ASSERT_TRUE(writeDetails(path, receiver.receiveDetails()));
    QProcessEnvironment environment = task("memory-send", path);
    environment.insert(QLatin1String(CHILD_COUNT), QString::number(STREAM));
    QProcess child;
    start(child, environment);
    EXPECT_TRUE(receiveStream(receiver, STREAM));
    finished(child, 0);
}

TEST_F(DatachannelProcessTest, FileChannelStreamsBetweenProcesses)
{
    QString const base = mDir.filePath(QStringLiteral("stream"));
    XmlList const details = Datachannel::sendDetails(base, 8u * 1024 * 1024, 65536);
    Datachannel receiver(deadline(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    QString const path = mDir.filePath(QStringLiteral("file.details"));
    ASSERT_TRUE(writeDetails(path, receiver.receiveDetails()));
    QProcessEnvironment environment = task("file-send", path);
    environment.insert(QLatin1String(CHILD_COUNT), QString::number(STREAM));
    QProcess child;
    start(child, environment);
    EXPECT_TRUE(receiveStream(receiver, STREAM));
    finished(child, 0);
    // Every data file the reader passed is gone.
    EXPECT_LE(QDir(mDir.path()).entryList({QStringLiteral("stream.0*")}, QDir::Files).size(), 2);
}

TEST_F(DatachannelProcessTest, RestartedFileReceiverGetsEveryRecordOnce)
{
    quint64 const total = 3000;
    quint64 const early = 1000;
    quint64 const killedAfter = 1700;
    QString const base = mDir.filePath(QStringLiteral("records"));
    XmlList const details = Datachannel::sendDetails(base, 64 * 1024, 4096);
    QString const sendPath = mDir.filePath(QStringLiteral("send.details"));
    ASSERT_TRUE(writeDetails(sendPath, fromPeer(details)));

    // The sender writes before any receiver runs.
    Datachannel sender(deadline(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    for (quint64 i = 0; i < early; ++i)
        ASSERT_EQ(sender.send(Extent(record(i)), true), Datachannel::eOk);

    // The first receiver dies after it released `killedAfter` records.
    QString const replyPath = mDir.filePath(QStringLiteral("receive1.details"));
    QProcessEnvironment first = task("file-receive", sendPath, replyPath);
    first.insert(QLatin1String(CHILD_FIRST), QStringLiteral("0"));
    first.insert(QLatin1String(CHILD_STOP), QString::number(killedAfter));
    first.insert(QLatin1String(CHILD_COUNT), QString::number(total));
    QProcess one;
    start(one, first);
    ASSERT_TRUE(ready(one));
    ASSERT_EQ(sender.connect(readDetails(replyPath)), Datachannel::eOk);
    for (quint64 i = early; i < 2000; ++i)
        ASSERT_EQ(sender.send(Extent(record(i)), true), Datachannel::eOk);
    ASSERT_TRUE(one.waitForFinished(120000));
    EXPECT_EQ(one.exitStatus(), QProcess::CrashExit);
    sender.close();

    // The second receiver starts where the first one left off.
    QString const replyPath2 = mDir.filePath(QStringLiteral("receive2.details"));
    QProcessEnvironment second = task("file-receive", sendPath, replyPath2);
    second.insert(QLatin1String(CHILD_FIRST), QString::number(killedAfter));
    second.insert(QLatin1String(CHILD_STOP), QString::number(total));
    second.insert(QLatin1String(CHILD_COUNT), QString::number(total));
    QProcess two;
    start(two, second);
    ASSERT_TRUE(ready(two));
    Datachannel again(deadline(), readDetails(replyPath2), Authorization());
    ASSERT_TRUE(static_cast<bool>(again));
    EXPECT_TRUE(again.connected());
    for (quint64 i = 2000; i < total; ++i)
        ASSERT_EQ(again.send(Extent(record(i)), true), Datachannel::eOk);
    finished(two, 0);
}

// A receiver killed while it held its channel's lock leaves the lock taken
// for good. The sender does not wait for it for ever: it writes on into the
// files, and the receiver's next start reads every record once.
TEST_F(DatachannelProcessTest, SenderGoesOnWhenTheReceiverDiedHoldingTheLock)
{
    QString const base = mDir.filePath(QStringLiteral("held"));
    XmlList const details = Datachannel::sendDetails(base, 64 * 1024, 4096);
    QString const sendPath = mDir.filePath(QStringLiteral("send.details"));
    ASSERT_TRUE(writeDetails(sendPath, fromPeer(details)));
    auto* const sender = new Datachannel(deadline(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(*sender));
    ASSERT_EQ(sender->send(Extent(record(0)), true), Datachannel::eOk);

    QString const replyPath = mDir.filePath(QStringLiteral("held.details"));
    QProcess holder;
    start(holder, task("file-hold", sendPath, replyPath));
    ASSERT_TRUE(ready(holder));
    XmlList const received = readDetails(replyPath);
    unsigned long long receiverPid = 0;
    ASSERT_TRUE(received.get(receiverPid, QStringLiteral("ProcessId")));

    // Connected to the receiver, as the catalogue store's channel to a
    // service is, the sender waits for the lock; the receiver is killed
    // once the sender holds its channel's semaphores and block (the names
    // of a dead process's objects go with the next sweep of any process),
    // and the sender sends two more records.
    std::promise<bool> sentPromise;
    std::future<bool> sent = sentPromise.get_future();
    std::thread([sender, received, promise = std::move(sentPromise)]() mutable {
        bool const ok = sender->connect(received) == Datachannel::eOk &&
                        sender->send(Extent(record(1)), true) == Datachannel::eOk &&
                        sender->send(Extent(record(2)), true) == Datachannel::eOk;
        promise.set_value(ok);
    }).detach();
    QStringList const objects = Quarn::Platform::sharedObjectsOfProcess(static_cast<unsigned>(receiverPid));
    ASSERT_FALSE(objects.isEmpty());
    QDeadlineTimer const opened(60000);
    while (!mappedHere(objects) && !opened.hasExpired())
        QThread::msleep(10);
    ASSERT_TRUE(mappedHere(objects)) << "the sender did not open the receiver's channel";
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_EQ(holder.exitStatus(), QProcess::CrashExit);
    if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The sender is stuck on the lock; it is left to the process's end.
        FAIL() << "the sender waits for the lock of a receiver that was killed";
    }
    EXPECT_TRUE(sent.get());
    delete sender;

    // The receiver's next start, with the sender that comes with it, finds
    // the three records.
    Datachannel receiver(deadline(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(receiver));
    Datachannel again(deadline(), receiver.receiveDetails(), Authorization());
    ASSERT_TRUE(static_cast<bool>(again));
    for (quint64 expected = 0; expected < 3; ++expected) {
        void const* data = nullptr;
        unsigned size = 0;
        ASSERT_EQ(receiver.getReceiveBufferPolled(data, size), Datachannel::eOk) << expected;
        QByteArray const wanted = record(expected);
        ASSERT_EQ(QByteArray(static_cast<char const*>(data), static_cast<qsizetype>(size)), wanted) << expected;
        ASSERT_EQ(receiver.releaseBufferPolled(), Datachannel::eOk);
    }
}

// The reverse: the sender, as the catalogue store is to its services, killed
// while it holds the channel's lock. The receiver does not wait for the lock
// for good: its read fails soon after, and the receiver's next start, with
// the sender that comes with it, finds what the dead sender had written.
TEST_F(DatachannelProcessTest, ReceiverGivesUpWhenTheSenderDiedHoldingTheLock)
{
    QString const base = mDir.filePath(QStringLiteral("sent-held"));
    XmlList const details = Datachannel::sendDetails(base, 64 * 1024, 4096);
    QString const sendPath = mDir.filePath(QStringLiteral("send.details"));
    ASSERT_TRUE(writeDetails(sendPath, details));
    QString const replyPath = mDir.filePath(QStringLiteral("sender.details"));
    QProcess holder;
    start(holder, task("file-send-hold", sendPath, replyPath));
    ASSERT_TRUE(ready(holder, "DETAILS"));
    XmlList const senderDetails = readDetails(replyPath);
    ASSERT_TRUE(senderDetails.isValid());

    auto* const receiver = new Datachannel(deadline(), senderDetails, Authorization());
    ASSERT_TRUE(static_cast<bool>(*receiver));
    ASSERT_TRUE(writeDetails(replyPath + QStringLiteral(".receive"), receiver->receiveDetails()));
    holder.write("go\n");
    ASSERT_TRUE(ready(holder));
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30000));
    EXPECT_EQ(holder.exitStatus(), QProcess::CrashExit);

    std::promise<Datachannel::Result> readPromise;
    std::future<Datachannel::Result> read = readPromise.get_future();
    std::thread([receiver, promise = std::move(readPromise)]() mutable {
        void const* data = nullptr;
        unsigned size = 0;
        promise.set_value(receiver->getReceiveBufferPolled(data, size));
    }).detach();
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The receiver is stuck on the lock; it is left to the process's end.
        FAIL() << "the receiver waits for the lock of a sender that was killed";
    }
    EXPECT_NE(read.get(), Datachannel::eOk);
    delete receiver;

    Datachannel again(deadline(), fromPeer(details), Authorization());
    ASSERT_TRUE(static_cast<bool>(again));
    Datachannel sender(deadline(), again.receiveDetails(), Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    void const* data = nullptr;
    unsigned size = 0;
    ASSERT_EQ(again.getReceiveBufferPolled(data, size), Datachannel::eOk);
    EXPECT_EQ(QByteArray(static_cast<char const*>(data), static_cast<qsizetype>(size)), record(0));
    ASSERT_EQ(again.releaseBufferPolled(), Datachannel::eOk);
}

namespace {

// Asks the child's receiver to release `records` more records and answers
// the count it then finds waiting; -1 when the child does not answer.
long long countAfterReading(QProcess& child, quint64 records)
{
    child.write(QByteArray::number(records) + '\n');
    if (!child.waitForBytesWritten(30000))
        return -1;
    for (;;) {
        while (child.canReadLine()) {
            QByteArray const line = child.readLine().trimmed();
            if (line.startsWith("COUNT "))
                return line.mid(6).toLongLong();
            if (line == "FAILED")
                return -1;
        }
        if (!child.waitForReadyRead(60000))
            return -1;
    }
}

// What `channel` counts as waiting; -1 when it does not answer.
long long waitingAt(Datachannel& channel)
{
    quint64 count = 0;
    return channel.availableBufferCount(count) == Datachannel::eOk ? static_cast<long long>(count) : -1;
}

// The record counts of the write and the read state in a state file.
QPair<unsigned long long, unsigned long long> stateCounts(QString const& base)
{
    QFile file(base + QStringLiteral(".state"));
    QByteArray const bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (bytes.size() != 48)
        return {};
    quint64 write = 0;
    quint64 read = 0;
    std::memcpy(&write, bytes.constData() + 16, 8);
    std::memcpy(&read, bytes.constData() + 40, 8);
    return {write, read};
}

} // namespace

TEST_F(DatachannelProcessTest, FileReceiverCountsWhatWaits)
{
    // A page large enough that no next-file record is written: each record
    // sent is one record waiting.
    QString const base = mDir.filePath(QStringLiteral("counted"));
    XmlList const details = Datachannel::sendDetails(base, 16u * 1024 * 1024, 4096);
    QString const sendPath = mDir.filePath(QStringLiteral("send.details"));
    ASSERT_TRUE(writeDetails(sendPath, fromPeer(details)));

    // Records written before the receiver exists wait for it.
    Datachannel sender(deadline(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(sender));
    quint64 sent = 0;
    for (; sent < 40; ++sent)
        ASSERT_EQ(sender.send(Extent(record(sent)), true), Datachannel::eOk);
    EXPECT_EQ(waitingAt(sender), 40);

    QString const replyPath = mDir.filePath(QStringLiteral("receive.details"));
    QProcess child;
    start(child, task("file-count", sendPath, replyPath));
    ASSERT_TRUE(ready(child));
    EXPECT_EQ(countAfterReading(child, 0), 40);
    ASSERT_EQ(sender.connect(readDetails(replyPath)), Datachannel::eOk);
    EXPECT_EQ(waitingAt(sender), 40);
    EXPECT_EQ(countAfterReading(child, 3), 37);
    EXPECT_EQ(waitingAt(sender), 37);

    // Records written once both run.
    for (; sent < 65; ++sent)
        ASSERT_EQ(sender.send(Extent(record(sent)), true), Datachannel::eOk);
    EXPECT_EQ(waitingAt(sender), 62);
    EXPECT_EQ(countAfterReading(child, 0), 62);
    EXPECT_EQ(countAfterReading(child, 12), 50);
    EXPECT_EQ(waitingAt(sender), 50);
    EXPECT_EQ(countAfterReading(child, 50), 0);
    EXPECT_EQ(waitingAt(sender), 0);

    // A sending end opened again on the files (its writer started again)
    // writes without being connected: the files hold the records, but the
    // receiver learns of them only from a sender connected to it.
    sender.close();
    Datachannel again(deadline(), details, Authorization());
    ASSERT_TRUE(static_cast<bool>(again));
    ASSERT_FALSE(again.connected());
    for (; sent < 90; ++sent)
        ASSERT_EQ(again.send(Extent(record(sent)), true), Datachannel::eOk);
    EXPECT_EQ(waitingAt(again), 25);
    EXPECT_EQ(stateCounts(base), qMakePair(90ull, 65ull));
    EXPECT_EQ(countAfterReading(child, 0), 0);
    ASSERT_EQ(again.connect(readDetails(replyPath)), Datachannel::eOk);
    EXPECT_EQ(countAfterReading(child, 0), 25);
    EXPECT_EQ(countAfterReading(child, 25), 0);
    EXPECT_EQ(waitingAt(again), 0);
    child.closeWriteChannel();
    finished(child, 0);
}

// The child's receiver of numbered records; dies when told to stop early.
int receiveRecords(XmlList const& details, quint64 count)
{
    quint64 const first = qgetenv(CHILD_FIRST).toULongLong();
    quint64 const stop = qgetenv(CHILD_STOP).toULongLong();
    Datachannel receiver(deadline(), details, Authorization());
    if (!receiver || !writeDetails(QString::fromLocal8Bit(qgetenv(CHILD_REPLY)), receiver.receiveDetails()))
        return 3;
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    for (quint64 expected = first; expected < stop; ++expected) {
        void const* data = nullptr;
        unsigned size = 0;
        if (receiver.getReceiveBufferPolled(data, size) != Datachannel::eOk)
            return 4;
        QByteArray const wanted = record(expected);
        if (size != static_cast<unsigned>(wanted.size()) || std::memcmp(data, wanted.constData(), size) != 0)
            return 5;
        if (receiver.releaseBufferPolled() != Datachannel::eOk)
            return 6;
    }
    if (stop < count)
        std::raise(SIGKILL);
    return 0;
}

namespace {

// The child's receiver that counts: for each number read from its input it
// releases that many records, checking them, then writes the count it finds
// waiting; it ends at the end of its input.
int countRecords(XmlList const& details)
{
    Datachannel receiver(deadline(), details, Authorization());
    if (!receiver || !writeDetails(QString::fromLocal8Bit(qgetenv(CHILD_REPLY)), receiver.receiveDetails()))
        return 3;
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    quint64 expected = 0;
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        quint64 const records = QByteArray(line).trimmed().toULongLong();
        for (quint64 i = 0; i < records; ++i, ++expected) {
            void const* data = nullptr;
            unsigned size = 0;
            QByteArray const wanted = record(expected);
            if (receiver.getReceiveBufferPolled(data, size) != Datachannel::eOk ||
                size != static_cast<unsigned>(wanted.size()) || std::memcmp(data, wanted.constData(), size) != 0 ||
                receiver.releaseBufferPolled() != Datachannel::eOk) {
                std::fputs("FAILED\n", stdout);
                std::fflush(stdout);
                return 4;
            }
        }
        quint64 count = 0;
        if (receiver.availableBufferCount(count) != Datachannel::eOk)
            return 5;
        std::printf("COUNT %llu\n", static_cast<unsigned long long>(count));
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

namespace {

// Takes the lock of the channel whose receive details are `received`
// through the receiver's semaphores, as a sender does, says so and waits for
// the end of the process; the exit code when it cannot.
int takeLockAndWait(XmlList const& received)
{
    std::shared_ptr<Quarn::SharedMemory> const memory =
        Quarn::datachannelAttach(Quarn::SharedMemoryId(received, QStringLiteral("MemoryId")));
    if (!memory)
        return 4;
    unsigned long long keys[4] = {};
    char const* const names[4] = {"ProcessId", "MutexHandle", "GateHandle", "QueueHandle"};
    for (int i = 0; i < 4; ++i)
        if (!received.get(keys[i], QLatin1String(names[i])))
            return 4;
    Quarn::DatachannelCondition held(reinterpret_cast<Quarn::ConditionCounters*>(memory->base()), keys[0], keys[1],
                                     keys[2], keys[3]);
    if (!held.isValid() || !held.lock())
        return 5;
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// The child's receiver killed while it holds its channel's lock: it takes
// the lock through the semaphores it made, as a sender does.
int holdLock(XmlList const& details)
{
    Datachannel receiver(deadline(), details, Authorization());
    XmlList const received = receiver ? receiver.receiveDetails() : XmlList();
    if (!receiver || !writeDetails(QString::fromLocal8Bit(qgetenv(CHILD_REPLY)), received))
        return 3;
    return takeLockAndWait(received);
}

// The child's sender killed while it holds its channel's lock: it names
// itself in its own send details, connects to the receiver those details
// found, sends one record and takes the lock through the receiver's
// semaphores.
int sendAndHoldLock(XmlList const& wanted)
{
    QString base;
    unsigned long long pageSize = 0;
    unsigned bufferSize = 0;
    if (!wanted.get(base, QStringLiteral("FileBasePath")) || !wanted.get(pageSize, QStringLiteral("FilePageSize")) ||
        !wanted.get(bufferSize, QStringLiteral("FileBufferSize")))
        return 3;
    XmlList const details = Datachannel::sendDetails(base, pageSize, bufferSize);
    Datachannel sender(deadline(), details, Authorization());
    QString const reply = QString::fromLocal8Bit(qgetenv(CHILD_REPLY));
    if (!sender || !writeDetails(reply, fromPeer(details)))
        return 3;
    std::fputs("DETAILS\n", stdout);
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 4;
    XmlList const received = readDetails(reply + QStringLiteral(".receive"));
    if (sender.connect(received) != Datachannel::eOk || sender.send(Extent(record(0)), true) != Datachannel::eOk)
        return 4;
    return takeLockAndWait(received);
}

} // namespace

// The other process of the tests above; runs only when started by them.
TEST(DatachannelChild, DISABLED_Run)
{
    QByteArray const mode = qgetenv(CHILD_MODE);
    if (mode.isEmpty())
        GTEST_SKIP();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    Context context(Context::eContextStandalone, 0, QStringLiteral("Datachannel Child"));
    ASSERT_TRUE(static_cast<bool>(context));
    XmlList const details = readDetails(QString::fromLocal8Bit(qgetenv(CHILD_DETAILS)));
    quint64 const count = qgetenv(CHILD_COUNT).toULongLong();
    // Channels end before the process does, so that they remove what they
    // made; only the receiver told to die leaves its semaphores behind.
    int code = 7;
    if (mode == "memory-send" || mode == "file-send") {
        Datachannel sender(deadline(), details, Authorization());
        code = sender && sendStream(sender, count) && sender.flushPolled() == Datachannel::eOk ? 0 : 2;
    } else if (mode == "file-receive") {
        code = receiveRecords(details, count);
    } else if (mode == "file-count") {
        code = countRecords(details);
    } else if (mode == "file-hold") {
        code = holdLock(details);
    } else if (mode == "file-send-hold") {
        code = sendAndHoldLock(details);
    }
    ::_exit(code);
}
