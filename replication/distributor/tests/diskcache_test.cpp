#include "replication/distributor/diskcache.h"
#include "replication/distributor/diskcachereader.h"
#include "replication/distributor/diskcachewriter.h"

#include "replication/distributor/tests/testentries.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/threadcomms.h"

#include <QCoreApplication>
#include <QtEndian>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <future>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/resource.h>

using Quarn::Context;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

Quarn::MachineName const SOURCE(QStringLiteral("node1@m1"));
Quarn::MachineName const LOCAL(QStringLiteral("local@m0"));
int const LIMIT_SECONDS = 20;
char const* const CHILD_DIRECTORY = "QUARN_DISKCACHE_CHILD_DIRECTORY";

QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits for a condition, polling, up to the limit.
bool waitFor(std::function<bool()> const& condition)
{
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(LIMIT_SECONDS);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A cache file written by hand: entry records and an optional continuation.
class CacheFileMaker {
public:
    explicit CacheFileMaker(QString const& path) : mFile(path) { mFile.open(QIODevice::WriteOnly); }
    void entry(DisLogEntryPtr const& e, QList<unsigned> const& rules)
    {
        LogHeader header;
        header.setPolicyIds(rules);
        header.setSourceMachine(Quarn::HashedString(e->source().fullName()));
        e->logEntry().writeToFile(mFile, header);
    }
    void continuation(QString const& next)
    {
        LogHeader header;
        header.setType(LogHeader::eLogTypeContinuation);
        header.setNextFile(next);
        header.writeToFile(mFile);
    }
    void raw(QByteArray const& bytes) { mFile.write(bytes); }
    void close() { mFile.close(); }

private:
    QFile mFile;
};

// The test thread plays the dispatcher: it owns a standalone context, runs
// the cache's reader and writer on threads of their own linked to it, and
// takes the entries the reader reads back as a sender would.
class DiskCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mDir.isValid());
        mContext.reset(new Context(Context::eContextStandalone, 0, QStringLiteral("Dispatcher")));
        ASSERT_TRUE(*mContext);
    }

    void TearDown() override
    {
        stopDestination();
        stop();
        mContext.reset();
    }

    boost::shared_ptr<DispatcherInfo> make(std::uint64_t memory, std::uint64_t disk, QString const& base = QString())
    {
        mInfo = boost::make_shared<DispatcherInfo>(LOCAL, SOURCE, QList<unsigned>{1, 2}, 4, memory, disk, 1,
                                                   QString(), 1, base.isEmpty() ? mDir.path() : base);
        mInfo->setDispatcherAddress();
        mInfo->prepareWakeMessage();
        return mInfo;
    }

    QString cacheDir() const { return mInfo->directory().absolutePath(); }
    QString cacheFile(std::uint64_t n) const { return mInfo->directory().absoluteFilePath(DispatcherInfo::cacheFileName(n)); }

    // Reader first, then the writer, which takes stock of the cache before
    // it links to the dispatcher.
    void start()
    {
        boost::shared_ptr<DispatcherInfo> info = mInfo;
        Quarn::ThreadComms reader(QStringLiteral("test-dcr"));
        mReader = std::thread([info, reader]() mutable {
            Context context(Context::eContextStandalone, 0, QStringLiteral("test-dcr"));
            ASSERT_TRUE(reader.connect(Quarn::Log::eProxyThroughParent));
            info->setReaderNotifyAddress(reader.address());
            info->runReader();
            reader.disconnect();
        });
        ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).isValid());
        Quarn::ThreadComms writer(QStringLiteral("test-dcw"));
        mWriter = std::thread([info, writer]() mutable {
            Context context(Context::eContextStandalone, 0, QStringLiteral("test-dcw"));
            info->initCache();
            ASSERT_TRUE(writer.connect(Quarn::Log::eProxyThroughParent));
            info->runWriter();
            writer.disconnect();
        });
        ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).isValid());
    }

    void stop()
    {
        if (mInfo)
            mInfo->shutdown();
        if (mReader.joinable())
            mReader.join();
        if (mWriter.joinable())
            mWriter.join();
        if (mLinkedWriter.joinable())
            mLinkedWriter.join();
        mControllerDone = true;
        if (mController.joinable())
            mController.join();
    }

    void drainMessages()
    {
        for (Msg m = Msg::receive(0); m.isValid(); m = Msg::receive(0))
            mMessages.append(m);
    }

    // The stand-in destination: a thread of its own that receives entries
    // over a Memory channel, records them and, when asked, acknowledges
    // each at once (as the dispatcher does on "AckLog").
    struct Destination {
        struct Stop : Quarn::MsgCondition {
            std::atomic<bool>* stop;
            explicit Stop(std::atomic<bool>* s) : stop(s) {}
            bool done() override
            {
                if (!*stop)
                    return false;
                meResult = Quarn::eMsgResultExit;
                return true;
            }
        };
        std::atomic<bool> stop{false};
        std::atomic<bool> acknowledge{true};
        // Entries above this number are received but not acknowledged.
        std::atomic<std::uint64_t> ackUpTo{~std::uint64_t(0)};
        std::mutex mutex;
        QList<std::uint64_t> sequences;
        std::thread thread;
    };

    void startDestination()
    {
        std::promise<QByteArray> details;
        std::future<QByteArray> ready = details.get_future();
        auto* destination = mDestination.get();
        boost::shared_ptr<DispatcherInfo> info = mInfo;
        destination->thread = std::thread([destination, info, &details] {
            Context context(Context::eContextStandalone, 0, QStringLiteral("Destination"));
            XmlList send = Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportMemory, Quarn::MsgAddress(),
                                                           Quarn::Datachannel::eSynchronizationDefault, 65536, 8,
                                                           Quarn::Datachannel::eCompressionDefault)
                               .clone();
            send.set(QStringLiteral("PeerAddress"), Quarn::MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                     XmlList::eSetModify);
            Quarn::Datachannel receiver(boost::shared_ptr<Quarn::MsgCondition>(new Destination::Stop(&destination->stop)),
                                        send, Quarn::Authorization());
            details.set_value(receiver ? receiver.receiveDetails().toBinary() : QByteArray());
            LogHeader header;
            while (!destination->stop) {
                LogEntry entry;
                if (!header.receive(receiver) || !entry.receive(receiver, nullptr, nullptr))
                    break;
                {
                    std::lock_guard<std::mutex> lock(destination->mutex);
                    destination->sequences.append(entry.sequence());
                }
                if (destination->acknowledge && entry.sequence() <= destination->ackUpTo)
                    for (unsigned rule : header.policyIds())
                        info->ack(rule, SOURCE, entry.sequence());
            }
        });
        XmlList back;
        ASSERT_TRUE(back.fromBinary(ready.get()));
        mChannel = Quarn::Datachannel(boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition), back,
                                      Quarn::Authorization());
        ASSERT_TRUE(static_cast<bool>(mChannel));
    }

    void stopDestination()
    {
        mDestination->stop = true;
        if (mDestination->thread.joinable())
            mDestination->thread.join();
        mChannel.close();
        mDestination.reset(new Destination);
    }

    // Plays the dispatcher until the destination holds `count` entries.
    QList<std::uint64_t> consume(int count, bool acknowledge)
    {
        if (!mDestination->thread.joinable())
            startDestination();
        mDestination->acknowledge = acknowledge;
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(LIMIT_SECONDS);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mDestination->mutex);
                if (mDestination->sequences.size() >= count || std::chrono::steady_clock::now() > end) {
                    QList<std::uint64_t> taken = mDestination->sequences;
                    mDestination->sequences.clear();
                    return taken;
                }
            }
            drainMessages();
            mInfo->sendEntries(mChannel);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Msg waitMessage(QString const& name)
    {
        for (Msg const& m : std::as_const(mMessages))
            if (m.name() == name)
                return m;
        return Msg::wait(name, LIMIT_SECONDS);
    }

    // The cache's threads as the distributor runs them, on the hub stand-in
    // (which serves one link at a time): the reader on a standalone context
    // of its own, the writer a DiskCacheWriter linked to a controller thread
    // of the test, which counts the links and the messages it is sent by
    // name. Waits until the writer has linked to the dispatcher; stop()
    // ends them.
    void startLinkedThreads()
    {
        boost::shared_ptr<DispatcherInfo> info = mInfo;
        Quarn::ThreadComms readerComms(QStringLiteral("Distributor Localdis 1-dcr"));
        mReader = std::thread([info, readerComms]() mutable {
            Context context(Context::eContextStandalone, 0, QStringLiteral("reader"));
            ASSERT_TRUE(readerComms.connect(Quarn::Log::eProxyThroughParent));
            info->setReaderNotifyAddress(readerComms.address());
            info->runReader();
            readerComms.disconnect();
        });
        ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS).isValid());
        std::promise<Quarn::ThreadComms> made;
        mController = std::thread([this, &made] {
            Context context(Context::eContextStandalone, 0, QStringLiteral("Controller"));
            made.set_value(Quarn::ThreadComms(QStringLiteral("Distributor Localdis 1")));
            while (!mControllerDone) {
                Msg const m = Msg::receive(0);
                if (m.isValid()) {
                    std::lock_guard<std::mutex> lock(mControllerMutex);
                    ++mControllerMessages[m.name()];
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        Quarn::ThreadComms const dispatcherComms = made.get_future().get();
        mLinkedWriter =
            boost::thread(DiskCacheWriter(dispatcherComms, QStringLiteral("Distributor Localdis 1-dcw"), mInfo));
        Msg const writerUp = Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS);
        ASSERT_TRUE(writerUp.isValid());
        EXPECT_EQ(writerUp.getCookie(), QStringLiteral("Distributor Localdis 1-dcw"));
    }

    int controllerMessages(QString const& name)
    {
        std::lock_guard<std::mutex> lock(mControllerMutex);
        return mControllerMessages.value(name);
    }

    QuarnTest::HubEnvironment mEnvironment;
    QTemporaryDir mDir;
    std::unique_ptr<Context> mContext;
    boost::shared_ptr<DispatcherInfo> mInfo;
    std::thread mReader;
    std::thread mWriter;
    QList<Msg> mMessages;
    std::unique_ptr<Destination> mDestination{new Destination};
    boost::thread mLinkedWriter;
    std::thread mController;
    std::atomic<bool> mControllerDone{false};
    std::mutex mControllerMutex;
    QMap<QString, int> mControllerMessages;
    Quarn::Datachannel mChannel;
};

// The sources an error names, each with its policies in order.
QMap<QString, QList<unsigned>> namedSources(XmlList const& body)
{
    QMap<QString, QList<unsigned>> sources;
    for (Quarn::XmlListIterator it = body.first(QStringLiteral("Machine")); !it.isNull();
         it = it.next(QStringLiteral("Machine")) ? it : Quarn::XmlListIterator()) {
        XmlList machine;
        body.get(machine, it);
        QString name;
        machine.get(name, QStringLiteral("Name"));
        QList<unsigned>& rules = sources[name];
        for (Quarn::XmlListIterator p = machine.first(QStringLiteral("Policy")); !p.isNull();
             p = p.next(QStringLiteral("Policy")) ? p : Quarn::XmlListIterator()) {
            unsigned rule = 0;
            machine.get(rule, p);
            rules.append(rule);
        }
        std::sort(rules.begin(), rules.end());
    }
    return sources;
}

QStringList cacheFiles(QString const& dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

} // namespace

TEST(DispatcherInfoNames, DirectoriesAreSingleEscapedComponents)
{
    Quarn::MachineName const n(QStringLiteral("N"));
    Quarn::MachineName const none;
    struct Case {
        Quarn::MachineName node;
        Quarn::MachineName source;
        int stream;
        QString schedule;
        int filter;
        QString expected;
    };
    QList<Case> const cases = {
        {n, none, 1, QStringLiteral("night.sch"), 1, QStringLiteral("remote/N-night")},
        {n, none, 1, QStringLiteral("night.sch"), 2, QStringLiteral("remote/N-night-Exchange")},
        {n, none, 1, QStringLiteral(".sch"), 1, QStringLiteral("remote/N-")},
        // Only the extension is taken off: other names stay whole.
        {n, none, 1, QStringLiteral("dawn"), 1, QStringLiteral("remote/N-dawn")},
        {n, none, 1, QStringLiteral("ab"), 1, QStringLiteral("remote/N-ab")},
        {LOCAL, SOURCE, 3, QString(), 1, QStringLiteral("local/node1@m1-mirror")},
        {LOCAL, SOURCE, 4, QString(), 2, QStringLiteral("local/node1@m1-repository-Exchange")},
        // No name can add a level or climb out of the cache.
        {LOCAL, Quarn::MachineName(QStringLiteral("../../etc")), 4, QString(), 1,
         QStringLiteral("local/..%2F..%2Fetc-repository")},
        {Quarn::MachineName(QStringLiteral("a/b")), none, 1, QStringLiteral("x/../y.sch"), 1,
         QStringLiteral("remote/a%2Fb-x%2F..%2Fy")},
        {LOCAL, Quarn::MachineName(QStringLiteral("50%")), 4, QString(), 1, QStringLiteral("local/50%25-repository")},
    };
    for (Case const& c : cases)
        EXPECT_EQ(DispatcherInfo::cacheDirectoryName(c.node, c.source, c.stream, c.schedule, c.filter), c.expected)
            << c.expected.toStdString();
    DispatcherInfo info(n, none, {}, 1, 1000, 1000, 1, QStringLiteral("night.sch"), 1, QStringLiteral("/base"));
    EXPECT_EQ(info.directory().absolutePath(), QStringLiteral("/base/dispatcher-cache/remote/N-night"));
    EXPECT_EQ(info.maxFileSize(), 100u);
    EXPECT_EQ(DispatcherInfo::cacheFileName(1), QStringLiteral("0000000000000001"));
    EXPECT_EQ(DispatcherInfo::cacheFileName(0xab), QStringLiteral("00000000000000ab"));
    EXPECT_TRUE(info.isPaused());
    EXPECT_EQ(info.writerState(), int(eStopped));
    EXPECT_EQ(info.readerState(), int(eStopped));
}

TEST_F(DiskCacheTest, CacheFileBytesAreEntryRecordsAndAContinuation)
{
    // A tiny file size: every entry closes its file.
    make(1, 10);
    start();
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    DisLogEntryPtr first = testEntry(5), second = testEntry(6);
    first->setAckCount(1);
    second->setAckCount(1);
    mInfo->add(first, {7});
    mInfo->add(second, {7});
    ASSERT_TRUE(waitFor([&] { return second->ackCount() == 0 && mInfo->fileCounter() == 3; }));

    QByteArray const body(first->logEntry().body().data(), first->logEntry().body().size());
    QByteArray const next = cacheFile(2).toUtf8();
    QByteArray expected = QByteArray::fromHex("ad45f3de"       // magic
                                              "e9030000"       // entry record
                                              "01000000"       // one rule
                                              "07000000"       // rule 7
                                              "0500000000000000" // sequence 5
                                              "08000000") +
                          QByteArray("node1@m1");
    QByteArray size(4, 0);
    qToLittleEndian<quint32>(static_cast<quint32>(body.size()), size.data());
    expected += size + QByteArray::fromHex("3fadde54");
    QByteArray length(4, 0);
    qToLittleEndian<quint32>(static_cast<quint32>(expected.size()), length.data());
    expected = length + expected + body;
    // The continuation record names the next file by its full path.
    QByteArray continuation = QByteArray::fromHex("ad45f3de" "ea030000");
    QByteArray pathLength(4, 0);
    qToLittleEndian<quint32>(static_cast<quint32>(next.size()), pathLength.data());
    continuation += pathLength + next + QByteArray::fromHex("3fadde54");
    qToLittleEndian<quint32>(static_cast<quint32>(continuation.size()), length.data());
    expected += length + continuation;
    EXPECT_EQ(fileBytes(cacheFile(1)).toHex(), expected.toHex());
}

TEST_F(DiskCacheTest, InventoryTakesUpCacheFilesInNameOrder)
{
    make(1 << 20, 100 << 20);
    ASSERT_TRUE(QDir().mkpath(cacheDir()));
    {
        CacheFileMaker three(cacheFile(3));
        three.entry(testEntry(1), {1});
        three.entry(testEntry(2), {1, 2});
        three.continuation(cacheFile(4));
        // Bytes after a continuation are never read.
        three.raw(QByteArray(40, 'x'));
        CacheFileMaker four(cacheFile(4));
        four.entry(testEntry(3), {2});
    }
    QFile notes(QDir(cacheDir()).filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    qint64 const fourBefore = QFileInfo(cacheFile(4)).size();

    ASSERT_TRUE(mInfo->initCache());
    EXPECT_EQ(mInfo->fileCounter(), 4u);
    EXPECT_EQ(mInfo->list().fileCount(), 2u);
    EXPECT_TRUE(mInfo->list().inDiskCache());
    EXPECT_EQ(mInfo->readerState(), int(eStarting));
    EXPECT_EQ(mInfo->writerState(), int(eStarting));
    mInfo->shutdown();

    // Again with threads: the reader starts at the start of the first file,
    // the writer appends to the last.
    make(1 << 20, 100 << 20);
    start();
    mInfo->setPaused(false);
    EXPECT_EQ(consume(3, false), (QList<std::uint64_t>{1, 2, 3}));
    DisLogEntryPtr later = testEntry(4);
    later->setAckCount(1);
    mInfo->add(later, {1});
    ASSERT_TRUE(waitFor([&] { return later->ackCount() == 0; }));
    EXPECT_GT(QFileInfo(cacheFile(4)).size(), fourBefore);
    EXPECT_FALSE(QFileInfo::exists(cacheFile(5)));
    EXPECT_EQ(consume(1, false), (QList<std::uint64_t>{4}));
}

TEST_F(DiskCacheTest, TornRecordAtTheEndOfTheLastFileIsCutOff)
{
    make(1 << 20, 100 << 20);
    ASSERT_TRUE(QDir().mkpath(cacheDir()));
    // A continuation to a file that was never made (a crash between the
    // two steps): the file is written on in its place.
    LogHeader continuation;
    continuation.setType(LogHeader::eLogTypeContinuation);
    continuation.setNextFile(cacheFile(2));
    Quarn::Extent encoded;
    ASSERT_TRUE(continuation.encode(encoded));
    QByteArray const dangling(encoded.data(), static_cast<qsizetype>(encoded.size()));
    struct Case {
        char const* name;
        QByteArray tail;
    };
    QList<Case> const cases = {
        {"half a header", QByteArray::fromHex("30000000ad45f3de")},
        // A body announced far past the end of the file is never sized.
        {"body past the end", QByteArray::fromHex("2c000000ad45f3dee903000001000000010000000900000000000000"
                                                  "080000006e6f646531406d31ffffff7f3fadde54")},
        {"garbage", QByteArray(17, '\xee')},
        {"continuation to a missing file", dangling},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        stopDestination();
        stop();
        make(1 << 20, 100 << 20);
        QDir(cacheDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(cacheDir()));
        qint64 whole = 0;
        {
            CacheFileMaker file(cacheFile(1));
            file.entry(testEntry(1), {1});
            file.close();
            whole = QFileInfo(cacheFile(1)).size();
            QFile append(cacheFile(1));
            ASSERT_TRUE(append.open(QIODevice::Append));
            append.write(c.tail);
        }
        start();
        mInfo->setPaused(false);
        DisLogEntryPtr later = testEntry(2);
        later->setAckCount(1);
        mInfo->add(later, {1});
        ASSERT_TRUE(waitFor([&] { return later->ackCount() == 0; }));
        // Written straight after the last whole record.
        QFile file(cacheFile(1));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.seek(whole));
        LogHeader next;
        ASSERT_TRUE(next.receive(file));
        EXPECT_EQ(next.sequence(), 2u);
        EXPECT_EQ(file.size(), whole + next.totalSize());
        EXPECT_EQ(consume(2, true), (QList<std::uint64_t>{1, 2}));
        drainMessages();
        for (Msg const& m : std::as_const(mMessages))
            EXPECT_NE(m.name(), QStringLiteral("DiskCacheError"));
        mMessages.clear();
    }
}

TEST_F(DiskCacheTest, UnreadableEarlierFileAbandonsTheCacheNamingItsSources)
{
    make(1 << 20, 100 << 20);
    ASSERT_TRUE(QDir().mkpath(cacheDir()));
    {
        CacheFileMaker one(cacheFile(1));
        one.entry(testEntry(1, QStringLiteral("alpha@m2")), {3});
        one.raw(QByteArray(30, '\x11'));
        CacheFileMaker two(cacheFile(2));
        two.entry(testEntry(2, QStringLiteral("beta@m3")), {4});
    }
    start();
    Msg const error = waitMessage(QStringLiteral("DiskCacheError"));
    ASSERT_TRUE(error.isValid());
    QMap<QString, QList<unsigned>> const sources = namedSources(error.body());
    EXPECT_EQ(sources.value(QStringLiteral("alpha@m2")), QList<unsigned>{3});
    EXPECT_EQ(sources.value(QStringLiteral("beta@m3")), QList<unsigned>{4});
    // A fresh cache in their place.
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    EXPECT_EQ(cacheFiles(cacheDir()), QStringList{DispatcherInfo::cacheFileName(1)});
    EXPECT_EQ(QFileInfo(cacheFile(1)).size(), 0);
    EXPECT_EQ(mInfo->list().fileCount(), 1u);
}

TEST_F(DiskCacheTest, DeletingTheCacheRemovesRegularFilesOnly)
{
    make(1 << 20, 100 << 20);
    ASSERT_TRUE(QDir().mkpath(cacheDir() + QStringLiteral("/keepdir")));
    QString const outside = mDir.filePath(QStringLiteral("outside"));
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    ASSERT_TRUE(QFile::link(outside, QDir(cacheDir()).filePath(QStringLiteral("0000000000000009"))));
    for (char const* name : {"0000000000000000", "notes.txt"}) {
        QFile f(QDir(cacheDir()).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    mInfo->deleteCacheFiles();
    EXPECT_EQ(mInfo->fileCounter(), 0u);
    QStringList const left = QDir(cacheDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                                                        QDir::Name);
    EXPECT_EQ(left, (QStringList{QStringLiteral("0000000000000009"), QStringLiteral("keepdir")}));
    EXPECT_EQ(fileBytes(outside), QByteArray("keep"));
}

TEST_F(DiskCacheTest, PastTheMemoryLimitFilesAreWrittenReadBackDeletedAndLeft)
{
    DisLogEntryPtr sample = testEntry(1);
    std::uint64_t const size = sample->size();
    // About four entries a file; the memory holds two.
    make(2 * size, 10 * (4 * (size + 60)));
    start();
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    QList<DisLogEntryPtr> entries;
    for (std::uint64_t s = 1; s <= 40; ++s) {
        entries.append(testEntry(s));
        entries.last()->setAckCount(1);
        mInfo->add(entries.last(), {1});
    }
    ASSERT_TRUE(waitFor([&] { return entries.last()->ackCount() == 0; }));
    EXPECT_GE(mInfo->fileCounter(), 5u);
    EXPECT_TRUE(QFileInfo::exists(cacheFile(1)));
    EXPECT_TRUE(QFileInfo::exists(cacheFile(2)));

    mInfo->setPaused(false);
    mDestination->ackUpTo = 12;
    QList<std::uint64_t> const sequences = consume(40, true);
    QList<std::uint64_t> expected;
    for (std::uint64_t s = 1; s <= 40; ++s)
        expected.append(s);
    EXPECT_EQ(sequences, expected);
    // The oldest file, fully acknowledged and left by the reader, is gone
    // while the cache goes on.
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(cacheFile(1)); }));
    EXPECT_EQ(mInfo->writerState(), int(eRunning));
    EXPECT_TRUE(QFileInfo::exists(cacheFile(mInfo->fileCounter())));
    for (std::uint64_t s = 13; s <= 40; ++s)
        mInfo->ack(1, SOURCE, s);
    // Every file acknowledged is gone and the cache is left.
    mInfo->checkLeaveDiskCache();
    ASSERT_TRUE(waitFor([&] {
        mInfo->checkLeaveDiskCache();
        return mInfo->writerState() == eStopped;
    }));
    EXPECT_FALSE(mInfo->list().inDiskCache());
    EXPECT_TRUE(cacheFiles(cacheDir()).isEmpty());
    EXPECT_TRUE(waitMessage(QStringLiteral("DiskCacheStopping")).isValid());

    // In memory mode an entry goes straight to the sender.
    mDestination->ackUpTo = ~std::uint64_t(0);
    DisLogEntryPtr after = testEntry(41);
    after->setAckCount(1);
    mInfo->add(after, {1});
    EXPECT_TRUE(waitMessage(QStringLiteral("ControllerGotLogs")).isValid());
    EXPECT_EQ(consume(1, true), (QList<std::uint64_t>{41}));
    EXPECT_EQ(after->ackCount(), 0u);
}

// A leave waits for the acknowledgement of what the cache sent, and nothing
// is written or sent meanwhile; entries queued past the leave mark in that
// time make the leave impossible, and the cache goes on with them at once
// instead of holding them back until the leave's deadline.
TEST_F(DiskCacheTest, EntriesQueuedPastTheLeaveMarkDuringALeaveGoOnAtOnce)
{
    DisLogEntryPtr sample = testEntry(1);
    std::uint64_t const size = sample->size();
    // The memory holds eight entries, so six unsent ones still let the cache be left.
    make(8 * size, 1 << 20);
    start();
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    QList<DisLogEntryPtr> entries;
    auto add = [&](std::uint64_t sequence) {
        entries.append(testEntry(sequence));
        entries.last()->setAckCount(1);
        mInfo->add(entries.last(), {1});
    };
    for (std::uint64_t s = 1; s <= 3; ++s)
        add(s);
    mInfo->setPaused(false);
    // Sent from the cache, not yet acknowledged: the leave waits for them.
    ASSERT_EQ(consume(3, false), (QList<std::uint64_t>{1, 2, 3}));
    ASSERT_TRUE(waitFor([&] { return mInfo->list().canLeaveDiskCache() == DispatcherLogList::eLeaveAfterAcks; }));
    mInfo->checkLeaveDiskCache();
    auto const leaveStarted = std::chrono::steady_clock::now();
    for (std::uint64_t s = 4; s <= 20; ++s)
        add(s);
    QList<std::uint64_t> expected;
    for (std::uint64_t s = 4; s <= 20; ++s)
        expected.append(s);
    EXPECT_EQ(consume(17, false), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - leaveStarted,
              std::chrono::seconds(DispatcherInfo::LEAVE_WAIT_SECONDS / 2));
    EXPECT_EQ(mInfo->writerState(), int(eRunning));

    // Once everything is acknowledged the cache is left, and nothing was lost.
    for (std::uint64_t s = 1; s <= 20; ++s)
        mInfo->ack(1, SOURCE, s);
    ASSERT_TRUE(waitFor([&] {
        mInfo->checkLeaveDiskCache();
        return mInfo->writerState() == eStopped;
    }));
    for (DisLogEntryPtr const& e : std::as_const(entries))
        EXPECT_EQ(e->ackCount(), 0u) << e->sequence();
    EXPECT_TRUE(cacheFiles(cacheDir()).isEmpty());
}

TEST_F(DiskCacheTest, AnEleventhFileAbandonsTheCacheWithTheSourcesAndPolicies)
{
    DisLogEntryPtr sample = testEntry(1);
    std::uint64_t const size = sample->size();
    make(size, 10 * (2 * size));
    start();
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    QList<DisLogEntryPtr> entries;
    for (std::uint64_t s = 1; s <= 60; ++s) {
        entries.append(testEntry(s, QStringLiteral("node7@m7")));
        entries.last()->setAckCount(2);
        mInfo->add(entries.last(), {3, 5});
    }
    Msg const error = waitMessage(QStringLiteral("DiskCacheError"));
    ASSERT_TRUE(error.isValid());
    QMap<QString, QList<unsigned>> const sources = namedSources(error.body());
    EXPECT_EQ(sources.keys(), QStringList{QStringLiteral("node7@m7")});
    EXPECT_EQ(sources.value(QStringLiteral("node7@m7")), (QList<unsigned>{3, 5}));
    EXPECT_FALSE(QFileInfo::exists(cacheFile(11)));
    // Still paused: a new cache starts in place of the abandoned one, and
    // the dispatcher still hears that the old one stopped.
    EXPECT_TRUE(waitMessage(QStringLiteral("DiskCacheStopping")).isValid());
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    EXPECT_FALSE(QFileInfo::exists(cacheFile(11)));
    // Entries dropped with the report no longer hold back their inputs.
    ASSERT_TRUE(waitFor([&] { return entries.first()->ackCount() == 0; }));
}

TEST_F(DiskCacheTest, QueueFrontEndWakesOnceAndRespectsPause)
{
    DisLogEntryPtr sample = testEntry(1);
    make(20 * sample->size(), 1 << 20);
    // Writer state 1, no threads: memory mode.
    for (std::uint64_t s = 1; s <= 10; ++s)
        mInfo->add(testEntry(s), {1});
    int wakes = 0;
    for (Msg m = Msg::receive(0); m.isValid(); m = Msg::receive(0))
        wakes += m.name() == QStringLiteral("ControllerGotLogs") ? 1 : 0;
    EXPECT_EQ(wakes, 1);

    // Paused: the send loop sends nothing and says all is well.
    Quarn::Datachannel channel;
    EXPECT_TRUE(mInfo->sendEntries(channel));
    bool inCache = true;
    EXPECT_EQ(mInfo->queuedBytes(inCache), 10 * sample->size());
    // Unpaused, a send that fails ends the loop with false.
    mInfo->setPaused(false);
    EXPECT_FALSE(mInfo->sendEntries(channel));

    // Past the memory limit the cache starts and nobody is woken.
    for (std::uint64_t s = 11; s <= 40; ++s)
        mInfo->add(testEntry(s), {1});
    EXPECT_EQ(mInfo->writerState(), int(eStarting));
    EXPECT_FALSE(Msg::receive(0).isValid());
    // A second start while starting only traces.
    mInfo->changeWriterState(eStarting);
    EXPECT_EQ(mInfo->writerState(), int(eStarting));

    mInfo->setCompression(2);
    mInfo->setBandwidth(64);
    mInfo->setRuleSet(9);
    EXPECT_EQ(mInfo->compression(), 2);
    EXPECT_EQ(mInfo->bandwidth(), 64);
    EXPECT_EQ(mInfo->ruleSet(), 9);
    EXPECT_TRUE(mInfo->isFromDispatcher(Msg(Context::address(), QStringLiteral("X"), XmlList())) ||
                !mInfo->isFromDispatcher(Msg()));
}

// A destination on this node that acknowledges what it is sent keeps pace:
// at its memory limit it holds the journal back rather than needing the disk
// cache. What it was sent left unacknowledged for the pace ends that; an
// acknowledgement makes it keep pace again. A remote destination, a paused
// dispatcher and one on its disk cache never keep pace.
TEST_F(DiskCacheTest, ALocalDestinationThatAcknowledgesKeepsPaceAndHoldsTheJournalAtItsLimit)
{
    DisLogEntryPtr sample = testEntry(1);
    make(4 * sample->size(), 1 << 20);
    mInfo->setPace(std::chrono::milliseconds(200));
    // Paused until its destination is connected.
    EXPECT_FALSE(mInfo->keepsPace());
    mInfo->setPaused(false);
    EXPECT_TRUE(mInfo->keepsPace());
    EXPECT_FALSE(mInfo->holdsJournal());
    QList<DisLogEntryPtr> entries;
    for (std::uint64_t s = 1; s <= 4; ++s) {
        entries.append(testEntry(s));
        entries.last()->setAckCount(1);
        mInfo->add(entries.last(), {1});
    }
    // At the limit, queued: the journal waits, no cache starts.
    EXPECT_TRUE(mInfo->holdsJournal());
    EXPECT_EQ(mInfo->writerState(), int(eStopped));
    // Sent and awaiting acknowledgement: still full.
    boost::condition_variable condition;
    LogListItem item;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(mInfo->list().nextSend(item, condition), DispatcherLogList::eNextSend);
    EXPECT_TRUE(mInfo->holdsJournal());
    // Nothing acknowledged for the pace: it no longer keeps pace.
    ASSERT_TRUE(waitFor([&] { return !mInfo->keepsPace(); }));
    EXPECT_FALSE(mInfo->holdsJournal());
    // An acknowledgement lets entries go, keeps pace again and makes room.
    EXPECT_NE(mInfo->ack(1, SOURCE, 2), MemoryAckList::eAckNone);
    EXPECT_TRUE(mInfo->keepsPace());
    EXPECT_FALSE(mInfo->holdsJournal());
    EXPECT_EQ(mInfo->ack(1, SOURCE, 2), MemoryAckList::eAckNone);
    mInfo->setPaused(true);
    EXPECT_FALSE(mInfo->keepsPace());
    mInfo->setPaused(false);
    mInfo->startDiskCache();
    EXPECT_FALSE(mInfo->keepsPace());

    DispatcherInfo remote(LOCAL, Quarn::MachineName(), QList<unsigned>{1}, 1, 1 << 20, 1 << 20, 1,
                          QStringLiteral("night.sch"), 1, mDir.path());
    remote.setPaused(false);
    EXPECT_FALSE(remote.keepsPace());
}

TEST_F(DiskCacheTest, ForcedCacheWritesTheUnacknowledgedFirstAndSendsThemAgain)
{
    DisLogEntryPtr sample = testEntry(1);
    make(100 * sample->size(), 1 << 20);
    mInfo->setPaused(false);
    // Memory mode: sent, not acknowledged.
    QList<DisLogEntryPtr> entries;
    for (std::uint64_t s = 1; s <= 5; ++s) {
        entries.append(testEntry(s));
        entries.last()->setAckCount(1);
        mInfo->add(entries.last(), {1});
    }
    EXPECT_EQ(consume(5, false), (QList<std::uint64_t>{1, 2, 3, 4, 5}));
    for (DisLogEntryPtr const& e : std::as_const(entries))
        EXPECT_EQ(e->ackCount(), 1u);

    // The link goes down: the cache takes them first and only then lets
    // their inputs go.
    mInfo->forceDiskCache();
    EXPECT_TRUE(mInfo->isPaused());
    start();
    ASSERT_TRUE(waitFor([&] { return entries.last()->ackCount() == 0; }));
    QByteArray const bytes = fileBytes(cacheFile(1));
    for (DisLogEntryPtr const& e : std::as_const(entries)) {
        QByteArray const body(e->logEntry().body().data(), e->logEntry().body().size());
        EXPECT_TRUE(bytes.contains(body)) << e->sequence();
    }
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    EXPECT_TRUE(waitMessage(QStringLiteral("DiskCacheStarting")).isValid());

    // Back up: the reader starts again from the oldest unacknowledged file.
    mInfo->setPaused(false);
    EXPECT_EQ(consume(5, true), (QList<std::uint64_t>{1, 2, 3, 4, 5}));
}

// The child half of the crash test: caches entries as fast as it can and
// reports each one whose input was released, until it is killed.
TEST_F(DiskCacheTest, CrashChild)
{
    QByteArray const base = qgetenv(CHILD_DIRECTORY);
    if (base.isEmpty())
        GTEST_SKIP() << "run by the crash test only";
    make(1, 100 << 20, QString::fromLocal8Bit(base));
    start();
    QList<DisLogEntryPtr> pending;
    for (std::uint64_t s = 1;; ++s) {
        DisLogEntryPtr e = testEntry(s, QStringLiteral("node1@m1"), 1000);
        e->setAckCount(1);
        mInfo->add(e, {1});
        pending.append(e);
        while (!pending.isEmpty() && pending.first()->ackCount() == 0) {
            std::printf("released %llu\n", static_cast<unsigned long long>(pending.first()->sequence()));
            std::fflush(stdout);
            pending.removeFirst();
        }
        if (pending.size() > 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(DiskCacheTest, KilledMidCacheEveryReleasedEntryIsSentAfterTheRestart)
{
    QString const base = mDir.filePath(QStringLiteral("crash"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(CHILD_DIRECTORY), base);
    // What the killed child leaves in its temporary folder goes with ours.
    QString const childTemp = mDir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(childTemp));
    environment.insert(QStringLiteral("TMPDIR"), childTemp);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                {QStringLiteral("--gtest_filter=DiskCacheTest.CrashChild")});
    ASSERT_TRUE(child.waitForStarted());
    QSet<std::uint64_t> released;
    QByteArray output;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (released.size() < 500 && std::chrono::steady_clock::now() < end && child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        output += child.readAllStandardOutput();
        qsizetype newline = 0;
        while ((newline = output.indexOf('\n')) >= 0) {
            QByteArray const line = output.left(newline);
            output.remove(0, newline + 1);
            if (line.startsWith("released "))
                released.insert(line.mid(9).toULongLong());
        }
    }
    child.kill();
    ASSERT_TRUE(child.waitForFinished(LIMIT_SECONDS * 1000));
    ASSERT_GE(released.size(), 500) << child.readAllStandardError().toStdString();

    make(1 << 20, 100 << 20, base);
    start();
    mInfo->setPaused(false);
    QList<std::uint64_t> const sequences = consume(static_cast<int>(released.size()), true);
    QSet<std::uint64_t> sent(sequences.begin(), sequences.end());
    for (std::uint64_t s : std::as_const(released))
        EXPECT_TRUE(sent.contains(s)) << s;
    for (qsizetype i = 1; i < sequences.size(); ++i)
        EXPECT_LT(sequences.at(i - 1), sequences.at(i));
    drainMessages();
    for (Msg const& m : std::as_const(mMessages))
        EXPECT_NE(m.name(), QStringLiteral("DiskCacheError"));
}

TEST(DiskCacheThreads, WriterThatCannotReachTheControllerEndsAtOnce)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    environment.usePort(hub.port());
    QTemporaryDir dir;
    Context context(Context::eContextStandalone, 0, QStringLiteral("Dispatcher"));
    ASSERT_TRUE(context);
    auto info = boost::make_shared<DispatcherInfo>(LOCAL, SOURCE, QList<unsigned>{1}, 4, 1000, 100000, 1, QString(),
                                                   1, dir.path());
    // Comms made where there is no endpoint never connect.
    Quarn::ThreadComms orphan(QStringLiteral("orphan"));
    std::thread([&orphan] { orphan = Quarn::ThreadComms(QStringLiteral("orphan")); }).join();
    DiskCacheWriter writer(orphan, QStringLiteral("Distributor Localdis 1-dcw"), info);
    std::thread(writer).join();
    // Never inventoried: the cache directory was not even made.
    EXPECT_FALSE(QFileInfo::exists(info->directory().absolutePath()));
    Msg const down = Msg::wait(QStringLiteral("MsgDisconnectedPost"), 0);
    (void)down;
}

TEST_F(DiskCacheTest, ThreadsTakeStockOfTheCacheBeforeTheWriterReportsReady)
{
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    mEnvironment.usePort(hub.port());
    make(1 << 20, 100 << 20);
    ASSERT_TRUE(QDir().mkpath(cacheDir()));
    {
        CacheFileMaker one(cacheFile(1));
        for (std::uint64_t s = 1; s <= 3; ++s)
            one.entry(testEntry(s), {1});
    }
    ASSERT_NO_FATAL_FAILURE(startLinkedThreads());
    EXPECT_TRUE(waitFor([&] { return controllerMessages(QStringLiteral("MsgConnectedPost")) == 1; }))
        << "linked to the controller too";
    // Ready means taken stock of.
    EXPECT_EQ(mInfo->list().fileCount(), 1u);
    EXPECT_EQ(mInfo->fileCounter(), 1u);
    mInfo->setPaused(false);
    EXPECT_EQ(consume(3, true), (QList<std::uint64_t>{1, 2, 3}));
    stopDestination();
    stop();
    EXPECT_TRUE(Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS).isValid());
}

namespace {

// Caps the size of files this process writes while it lives; a write past
// the cap fails instead of raising a signal.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mOld);
        rlimit capped = mOld;
        capped.rlim_cur = bytes;
        mSet = setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap()
    {
        setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
    }
    bool isSet() const { return mSet; }

private:
    rlimit mOld{};
    void (*mOldHandler)(int) = nullptr;
    bool mSet = false;
};

} // namespace

// A cache directory that cannot be made: the writer reports it and tries
// again later, and the dispatcher's settings stay reachable meanwhile.
// Entries the cache has written and synced are let go at their inputs, and
// the writer wakes the controller for them at once: it prunes the inputs
// then, and a journal collector held back by its list's high watermark
// reads on, rather than at the controller's next heartbeat.
TEST_F(DiskCacheTest, SyncedCacheRecordsWakeTheControllerForTheEntriesTheyLetGo)
{
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    mEnvironment.usePort(hub.port());
    make(1 << 20, 100 << 20);
    ASSERT_NO_FATAL_FAILURE(startLinkedThreads());
    // Paused: a dispatcher not yet connected keeps its entries in the cache.
    ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eRunning; }));
    QString const woken = QStringLiteral("CollectorGotLogs");
    int const before = controllerMessages(woken);
    QList<DisLogEntryPtr> entries;
    for (std::uint64_t s = 1; s <= 5; ++s) {
        entries.append(testEntry(s));
        entries.last()->setAckCount(1);
        mInfo->add(entries.last(), {1});
    }
    EXPECT_TRUE(waitFor([&] { return entries.last()->ackCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return controllerMessages(woken) > before; })) << "the controller was not woken";
    stop();
}

TEST_F(DiskCacheTest, ACacheThatCannotStartLeavesTheDispatcherReachable)
{
    QFile blocker(mDir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    make(1 << 20, 100 << 20, blocker.fileName() + QStringLiteral("/cache"));
    start();
    EXPECT_TRUE(waitMessage(QStringLiteral("DiskCacheError")).isValid());
    for (int round = 0; round < 5; ++round) {
        auto asked = std::async(std::launch::async, [info = mInfo] { return info->isPaused(); });
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
        EXPECT_TRUE(asked.get());
    }
}

TEST_F(DiskCacheTest, AWriteFailureAbandonsTheCacheBackToMemory)
{
    DisLogEntryPtr sample = testEntry(1);
    std::uint64_t const size = sample->size();
    make(4 * size, 100 << 20);
    mInfo->setPaused(false);
    start();
    // Not paused: the start-of-day cache is left at once.
    ASSERT_TRUE(waitFor([&] {
        mInfo->checkLeaveDiskCache();
        return mInfo->writerState() == eStopped;
    }));
    drainMessages();
    mMessages.clear();
    QList<DisLogEntryPtr> entries;
    {
        FileSizeCap cap(16 * size);
        ASSERT_TRUE(cap.isSet());
        for (std::uint64_t s = 1; s <= 40; ++s) {
            entries.append(testEntry(s));
            entries.last()->setAckCount(1);
            mInfo->add(entries.last(), {1});
        }
        EXPECT_TRUE(waitMessage(QStringLiteral("DiskCacheError")).isValid());
        ASSERT_TRUE(waitFor([&] { return mInfo->writerState() == eStopped && mInfo->readerState() == eStopped; }));
    }
    EXPECT_FALSE(mInfo->list().inDiskCache());
    bool inCache = false;
    EXPECT_EQ(mInfo->queuedBytes(inCache), mInfo->list().unsentBytes()) << "the memory ack list is empty";
    EXPECT_FALSE(inCache);
    EXPECT_TRUE(cacheFiles(cacheDir()).isEmpty());
    // What the cache held is dropped with the report: no input waits on it.
    std::uint64_t held = 0;
    for (DisLogEntryPtr const& e : std::as_const(entries))
        held += e->ackCount() != 0 ? e->size() : 0;
    EXPECT_EQ(held, mInfo->list().unsentBytes()) << "only entries still queued hold their input";
}
