// A store built by a real sink from generated capture records, with the
// repository's housekeeping threads running for real on it: the repository
// runs in-process against a real hub and the stand-in catalogue store, and
// the test is both the node manager and the dispatcher that feeds the
// repository's collector over a Memory data channel. A user snapshot taken
// through the sink is deduplicated, also when the repository stops while
// its job is under way or still queued; the analyser walks it, and
// whole-file copies leave no second copy of their data once the clean-up
// thread has run.

#include "capturerecords.h"

#include "replication/repository/manager.h"
#include "replication/repository/streams.h"
#include "replication/repository/tests/repositorytest.h"

#include "replication/common/filehandle.h"
#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/hashedstring.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

using namespace RepositoryTest;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

char const CHILD_MODE[] = "QUARN_SINKHOUSEKEEPING_CHILD";
QString const SOURCE = QStringLiteral("alpha@0102");
unsigned const RULE_SET = 1;
unsigned const REPLAY_ID = 41;
// The "Documents" policy, whose first rule is 1: the rule the generated
// records name.
unsigned const POLICY = 1;
std::uint32_t const CREATE = 2;

// Rule set RULE_SET with one repository stream of a Linux source replicated
// to this machine, serving the "Documents" policy.
bool writeRuleSet()
{
    QString const directory = Quarn::FixedPath::rules(RULE_SET);
    if (!QDir().mkpath(directory))
        return false;
    QString const fixtures = QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/");
    for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("dispatcherrules.cfg"),
                                QStringLiteral("forwardrules.cfg")}) {
        if (!QFile::copy(fixtures + name, directory + QLatin1Char('/') + name))
            return false;
    }
    return writeFile(
        directory + QStringLiteral("/replayrules.cfg"),
        QStringLiteral("<quarnxmllist><item name=\"ReplayStream\" argtype=\"list\">"
                       "<item name=\"ReplayId\" argtype=\"single\"><value type=\"uint32\">%3</value></item>"
                       "<item name=\"NodeId\" argtype=\"single\"><value type=\"uint32\">2</value></item>"
                       "<item name=\"SourceMachine\" argtype=\"list\">"
                       "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%1</value></item>"
                       "<item name=\"OsType\" argtype=\"single\"><value type=\"uint32\">3</value></item></item>"
                       "<item name=\"Route\" argtype=\"list\">"
                       "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%2</value></item></item>"
                       "<item name=\"Policies\" argtype=\"list\"><item name=\"Documents\" argtype=\"list\">"
                       "</item></item>"
                       "<item name=\"Repository\" argtype=\"list\">"
                       "<item name=\"StoreName\" argtype=\"single\"><value type=\"string\">Alpha</value></item>"
                       "<item name=\"Target\" argtype=\"single\"><value type=\"string\">/repo/alpha</value></item>"
                       "</item></item></quarnxmllist>\n")
            .arg(SOURCE, Quarn::Context::machineName().fullName())
            .arg(REPLAY_ID)
            .toUtf8());
}

// Bytes that differ from one seed to the next.
QByteArray content(unsigned seed, int size)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct FileS {
    QByteArray mqPath;
    QByteArray mqData;
};

// A source tree as the capture daemon reports it: directories first, then
// files, each created, written in 64 KiB pieces and closed.
struct TreeS {
    QList<QByteArray> mtDirectories;
    QList<FileS> mtFiles;

    std::uint64_t bytes() const
    {
        std::uint64_t total = 0;
        for (FileS const& file : mtFiles)
            total += static_cast<std::uint64_t>(file.mqData.size());
        return total;
    }
};

// Three levels below `top`, with sizes around a node's inline limit and a
// block, and files that repeat others' contents.
TreeS tree(QByteArray const& top, unsigned seed)
{
    TreeS out;
    out.mtDirectories = {top, top + "/docs", top + "/docs/2024", top + "/media", top + "/media/raw"};
    int const sizes[] = {0, 1, 184, 185, 4096, 5000, 70000, 150000};
    int n = 0;
    for (QByteArray const& directory : out.mtDirectories) {
        int const parity = n++ % 2;
        for (int i = 0; i < 8; ++i) {
            int const size = sizes[i];
            if (i % 2 == parity)
                out.mtFiles.append(
                    FileS{directory + "/f" + QByteArray::number(size), content(seed + static_cast<unsigned>(n * 8 + i), size)});
        }
    }
    // Duplicates of other files' contents, in other directories.
    QList<FileS> const firsts = out.mtFiles;
    for (int i = 0; i < firsts.size(); i += 3) {
        QByteArray const directory = out.mtDirectories[(i / 3) % out.mtDirectories.size()];
        out.mtFiles.append(FileS{directory + "/same" + QByteArray::number(i), firsts[i].mqData});
    }
    return out;
}

// The same files with `from` replaced by `to` at the start of their paths.
TreeS copied(TreeS const& source, QByteArray const& from, QByteArray const& to)
{
    TreeS out;
    for (QByteArray const& directory : source.mtDirectories)
        out.mtDirectories.append(to + directory.mid(from.size()));
    for (FileS const& file : source.mtFiles)
        out.mtFiles.append(FileS{to + file.mqPath.mid(from.size()), file.mqData});
    return out;
}

// The entry with its sequence number set, stamped with the rule set in
// force as the dispatcher stamps every entry it sends.
LogEntryPtr numbered(LogEntryPtr const& entry, std::uint64_t sequence)
{
    if (!entry || entry->record() == nullptr)
        return LogEntryPtr();
    LogRecord copy = *entry->record();
    copy.sequence = sequence;
    copy.ruleSet = RULE_SET;
    LogEntryPtr const out = boost::make_shared<LogEntry>();
    return out->repack(copy) ? out : LogEntryPtr();
}

QList<LogEntryPtr> records(TreeS const& source)
{
    QList<LogEntryPtr> out;
    std::uint32_t handle = 100;
    for (QByteArray const& directory : source.mtDirectories) {
        out.append(CaptureRecord::createWin(handle, directory, false, CREATE, true));
        out.append(CaptureRecord::close(handle++));
    }
    for (FileS const& file : source.mtFiles) {
        out.append(CaptureRecord::createWin(handle, file.mqPath, false, CREATE));
        for (int offset = 0; offset < file.mqData.size(); offset += 65536)
            out.append(CaptureRecord::write(handle, static_cast<std::uint64_t>(offset), file.mqData.mid(offset, 65536)));
        out.append(CaptureRecord::close(handle++));
    }
    return out;
}

// The test as the source's dispatcher: it offers the repository a Memory
// channel, sends numbered entries of the "Documents" policy and hears the
// collector's acknowledgements.
class Dispatcher {
public:
    Dispatcher()
        : mHandler(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
              if (msg.get(QStringLiteral("Policy"), 0u) == POLICY)
                  mulAcked = std::max<std::uint64_t>(mulAcked, msg.get(QStringLiteral("SequenceNumber"), 0ull));
              return Quarn::eMsgResultHandled;
          }))
    {
        Msg::addHandler(QStringLiteral("AckLog"), mHandler);
    }
    ~Dispatcher() { Msg::removeHandler(QStringLiteral("AckLog"), mHandler); }

    bool connect()
    {
        XmlList const details =
            Datachannel::sendDetails(Datachannel::eTransportMemory, repositoryAddress(),
                                     Datachannel::eSynchronizationDefault, 0, 0, Datachannel::eCompressionDefault);
        Msg request(repositoryAddress(), QStringLiteral("DispatcherSourceData"), XmlList());
        request.set(QStringLiteral("Source"), SOURCE, XmlList::eSetModify);
        request.set(QStringLiteral("RuleSet"), RULE_SET, XmlList::eSetModify);
        request.set(QStringLiteral("DatachannelDetails"), details, XmlList::eSetModify);
        if (!request.send(true))
            return false;
        Msg const reply = Msg::wait(QStringLiteral("DispatcherMirrorData"), WAIT_SECONDS);
        if (!reply.isValid()) {
            Datachannel::discard(details);
            return false;
        }
        moCollector = reply.source();
        mpoChannel = std::make_unique<Datachannel>(boost::make_shared<Quarn::MsgCondition>(),
                                                   reply.get(QStringLiteral("DatachannelDetails"), XmlList()),
                                                   Quarn::Authorization());
        return static_cast<bool>(*mpoChannel);
    }

    // Sends the entries numbered on from the last one sent.
    bool send(QList<LogEntryPtr> const& entries)
    {
        for (LogEntryPtr const& entry : entries) {
            LogEntryPtr const next = numbered(entry, ++mulSent);
            if (!next)
                return false;
            LogHeader header;
            header.setSourceMachine(Quarn::HashedString(SOURCE));
            header.setPolicyIds({POLICY});
            if (!next->send(*mpoChannel, header))
                return false;
        }
        return mpoChannel->flushPolled() == Datachannel::eOk;
    }

    // Handles messages until every entry sent is acknowledged; the collector
    // is asked for its stores now and then, which makes it check its acks.
    bool waitAcknowledged()
    {
        for (int round = 0; round < WAIT_SECONDS; ++round) {
            if (pumpUntil([this] { return mulAcked >= mulSent; }, 1))
                return true;
            Msg(moCollector, QStringLiteral("DistribListStores"), XmlList()).send(true);
        }
        return mulAcked >= mulSent;
    }

    std::uint64_t sent() const { return mulSent; }

private:
    Quarn::MsgHandlerPointer mHandler;
    MsgAddress moCollector;
    std::unique_ptr<Datachannel> mpoChannel;
    std::uint64_t mulSent = 0;
    std::uint64_t mulAcked = 0;
};

// A stream store that can hold the deduplication thread inside a job. Once
// armed with n, it deduplicates n more streams and holds the thread at the
// next one: the thread waits there, serving its messages, until it is told
// to stop, and leaves that stream undone, as a stop in the middle of a
// stream does. The job stays queued for the next start.
class HoldingStreams : public Streams {
public:
    class Hold {
    public:
        void arm(int streams)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            miBefore = streams;
        }

        // Waits until the thread is held.
        bool waitHeld()
        {
            std::unique_lock<std::mutex> lock(mMutex);
            return mChanged.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [this] { return mbHeld; });
        }

        // Whether the next stream is the one to hold at.
        bool next()
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (miBefore < 0)
                return false;
            if (miBefore-- > 0)
                return false;
            mbHeld = true;
            mChanged.notify_all();
            return true;
        }

    private:
        std::mutex mMutex;
        std::condition_variable mChanged;
        int miBefore = -1;
        bool mbHeld = false;
    };

    explicit HoldingStreams(std::shared_ptr<Hold> hold) : mpoHold(std::move(hold)) {}

    bool dedupStream(Quarn::ChildManager& thread, std::uint64_t streamId, DedupStatisticsS& statistics,
                     Quarn::Buffer& buffer) override
    {
        if (!mpoHold->next())
            return Streams::dedupStream(thread, streamId, statistics, buffer);
        Quarn::ChildManager::ConditionDone stopping(thread);
        Msg::wait(stopping, 10 * WAIT_SECONDS);
        return false;
    }

private:
    std::shared_ptr<Hold> mpoHold;
};

// An item of a list, or the default when the list does not hold it.
template <class T>
T value(XmlList const& list, char const* name, T fallback)
{
    T out = fallback;
    return list.get(out, QString::fromLatin1(name)) ? out : fallback;
}

QString text(XmlList const& list, char const* name)
{
    return value(list, name, QString());
}

MsgAddress stats()
{
    return MsgAddress(QStringLiteral("RepStats"), QStringLiteral("Stats"));
}

// Every item of every page of the statistics thread's answer.
QList<QPair<QString, XmlList>> statistics()
{
    QList<QPair<QString, XmlList>> items;
    Msg page;
    for (int round = 0; round < WAIT_SECONDS && !page.isValid(); ++round) {
        Msg(stats(), QStringLiteral("RepStatsRequest"), XmlList()).send(true);
        page = Msg::wait(QStringLiteral("RepStatsReply"), 1);
    }
    while (page.isValid()) {
        for (Quarn::XmlListIterator item = page.body().first(); !item.isNull(); item.next()) {
            if (item.name() != QStringLiteral("More"))
                items.append(qMakePair(item.name(), item.getXmlList()));
        }
        bool const more = page.get(QStringLiteral("More"), false);
        XmlList body;
        body.set(QStringLiteral("Continue"), more, XmlList::eSetModify);
        Msg(stats(), QStringLiteral("RepStatsAckPost"), body).send(true);
        page = more ? Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS) : Msg();
    }
    return items;
}

// The user snapshot items of the statistics, by label.
std::map<QString, XmlList> userSnapshots()
{
    std::map<QString, XmlList> out;
    for (auto const& item : statistics()) {
        if (item.first == QStringLiteral("Snapshot") &&
            text(item.second, "Type") == QStringLiteral("User"))
            out[text(item.second, "Label")] = item.second;
    }
    return out;
}

XmlList streamFigures()
{
    for (auto const& item : statistics()) {
        if (item.first == QStringLiteral("Streams"))
            return item.second;
    }
    return XmlList();
}

// Waits until the user snapshot of that label is deduplicated; its item.
// A job resumed after a restart walks every stream again, which under a
// loaded machine takes longer than one ordinary wait.
XmlList waitDeduplicated(QString const& label)
{
    XmlList found;
    pumpUntil([&] {
        auto const snapshots = userSnapshots();
        auto const item = snapshots.find(label);
        if (item == snapshots.end())
            return false;
        found = item->second;
        return text(found, "DedupState") == QStringLiteral("Deduplicated");
    }, 3 * WAIT_SECONDS);
    return found;
}

// Takes a user snapshot through the repository, its collector and the sink.
bool userSnapshot(QString const& label)
{
    XmlList body;
    body.set(QStringLiteral("ReplayId"), REPLAY_ID, XmlList::eSetModify);
    body.set(QStringLiteral("Label"), label, XmlList::eSetModify);
    Msg const reply =
        ask(QStringLiteral("RepositoryUserSnapshotRequest"), body, QStringLiteral("RepositoryUserSnapshotReply"));
    EXPECT_EQ(reply.get(QStringLiteral("Reason"), QString()), QString());
    return reply.get(QStringLiteral("Success"), false);
}

// The analyser's notification about the snapshot handle `id`.
Msg analyze(QByteArray const& id)
{
    Msg got;
    Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([&](Msg const& msg) {
        QByteArray about;
        msg.body().get(about, QStringLiteral("Id"));
        if (about == id)
            got = msg;
        return Quarn::eMsgResultHandled;
    }));
    Msg::addHandler(QStringLiteral("RepStatsNotificationPost"), handler);
    Msg(stats(), QStringLiteral("RepStatsRegisterNotificationPost"), XmlList()).send(true);
    XmlList body;
    body.set(QStringLiteral("Id"), id, XmlList::eSetModify);
    Msg(stats(), QStringLiteral("RepStatsAnalyzeSnapshotPost"), body).send(true);
    pumpUntil([&] { return got.isValid(); });
    Msg::removeHandler(QStringLiteral("RepStatsNotificationPost"), handler);
    return got;
}

// The sealed dedup files of every store: what snapshots wait to be
// deduplicated.
QStringList dedupFiles(QString const& repository)
{
    QStringList out;
    QRegularExpression const sealed(QStringLiteral("^dedup\\d{10}$"));
    QDirIterator files(repository, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        if (sealed.match(files.fileName()).hasMatch())
            out.append(files.fileName());
    }
    return out;
}

void runIsolated(char const* test)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkHousekeepingTest", test, 20 * WAIT_MS));
}

class SinkHousekeepingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        mbChild = true;
        ASSERT_TRUE(mHub.start(true));
        // The process's timers end with its first context: that one is made
        // and ended before any timer.
        static bool const firstContextEnded = [] {
            Quarn::Context first(Quarn::Context::eContextStandalone, 0, QStringLiteral("Sink Housekeeping Test"));
            return true;
        }();
        ASSERT_TRUE(firstContextEnded);
        ASSERT_TRUE(mLogKeeper.start()) << mLogKeeper.failure();
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    void TearDown() override
    {
        if (!mbChild)
            return;
        mHub.stop();
        mRepository.join();
        mLogKeeper.join();
        mCatalogStore.kill();
    }

    bool startRepository(Manager::StreamsFactory const& factory = Manager::StreamsFactory())
    {
        int const before = mLogKeeper.count(QStringLiteral("%1s has started"), REPOSITORY);
        mRepository.start(factory);
        // A loaded machine brings the repository's threads up slowly.
        return pumpUntil([&] { return mLogKeeper.count(QStringLiteral("%1s has started"), REPOSITORY) > before; },
                         2 * WAIT_SECONDS);
    }
    void stopRepository() { mRepository.shutdown(); }
    QString repositoryPath() const { return mHub.home() + QStringLiteral("/repository"); }

    bool mbChild = false;
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    InProcess mRepository;
};

} // namespace

TEST_F(SinkHousekeepingTest, DISABLED_UserSnapshotIsDeduplicatedAnalysedAndCopiesShareTheirData)
{
    TreeS const original = tree("/src/tree", 1);
    TreeS const copy = copied(original, "/src/tree", "/src/copy");
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node(RULE_SET);
        node.install();
        // The route names this machine, known once attached.
        ASSERT_TRUE(writeRuleSet());
        ASSERT_TRUE(startRepository());
        Dispatcher dispatcher;
        ASSERT_TRUE(dispatcher.connect());
        ASSERT_TRUE(waitResyncFailed(mLogKeeper));
        QList<LogEntryPtr> entries = {CaptureRecord::createWin(90, "/src", false, CREATE, true),
                                      CaptureRecord::close(90)};
        entries += records(original);
        entries += records(copy);
        ASSERT_TRUE(dispatcher.send(entries));
        ASSERT_TRUE(dispatcher.waitAcknowledged());

        ASSERT_TRUE(userSnapshot(QStringLiteral("first")));
        XmlList const snapshot = waitDeduplicated(QStringLiteral("first"));
        ASSERT_EQ(text(snapshot, "DedupState"), QStringLiteral("Deduplicated"));
        EXPECT_EQ(value(snapshot, "ReplayId", 0u), REPLAY_ID);

        // Once the clean-up thread has freed what the deduplication
        // released, the copies hold no data of their own: at most half of
        // what was written, plus a block per file. Nothing else works on the
        // store meanwhile: what the deduplication left for after its last
        // checkpoint reaches the clean-up thread without a later operation.
        // The figures are asked for again each second, as nothing is sent to
        // the test meanwhile.
        std::uint64_t const written = original.bytes() + copy.bytes();
        std::uint64_t const bound = written / 2 + Streams::BLOCK_SIZE * (original.mtFiles.size() + copy.mtFiles.size());
        std::uint64_t used = 0;
        std::uint64_t cleanupQueue = 0;
        std::uint64_t dedupQueue = 0;
        bool settled = false;
        for (int round = 0; round < 2 * WAIT_SECONDS && !settled; ++round) {
            if (round > 0)
                pumpUntil([] { return false; }, 1);
            XmlList const streams = streamFigures();
            used = value(streams, "StreamsUsedStreamData", ~0ull);
            cleanupQueue = value(streams, "StreamsCleanupQueueLength", 1ull);
            dedupQueue = value(streams, "StreamsDedupQueueLength", 1ull);
            settled = cleanupQueue == 0 && dedupQueue == 0 && used <= bound;
        }
        std::printf("written %llu bytes in %lld files; used stream data %llu bytes; bound %llu bytes\n",
                    static_cast<unsigned long long>(written),
                    static_cast<long long>(original.mtFiles.size() + copy.mtFiles.size()),
                    static_cast<unsigned long long>(used), static_cast<unsigned long long>(bound));
        EXPECT_TRUE(settled) << "clean-up queue " << cleanupQueue << ", dedup queue " << dedupQueue;
        EXPECT_LE(used, bound);

        // The analyser walks the snapshot: every directory below the root,
        // every file and their bytes.
        QByteArray id;
        snapshot.get(id, QStringLiteral("Id"));
        Msg const figures = analyze(id);
        ASSERT_TRUE(figures.isValid());
        EXPECT_TRUE(figures.get(QStringLiteral("Successful"), false));
        EXPECT_EQ(figures.get(QStringLiteral("DirectoryCount"), 0ull),
                  1u + original.mtDirectories.size() + copy.mtDirectories.size());
        EXPECT_EQ(figures.get(QStringLiteral("FileCount"), 0ull), original.mtFiles.size() + copy.mtFiles.size());
        EXPECT_EQ(figures.get(QStringLiteral("LogicalSize"), 0ull), original.bytes() + copy.bytes());
        stopRepository();
    }));
}

TEST_F(SinkHousekeepingTest, DISABLED_DeduplicationCarriesOnAcrossARestart)
{
    TreeS const first = tree("/src/one", 5);
    TreeS const second = tree("/src/two", 9);
    TreeS const again = copied(second, "/src/two", "/src/again");
    TreeS const third = tree("/src/three", 13);
    auto const hold = std::make_shared<HoldingStreams::Hold>();
    std::map<QString, XmlList> atStop;
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node(RULE_SET);
        node.install();
        // The route names this machine, known once attached.
        ASSERT_TRUE(writeRuleSet());
        ASSERT_TRUE(startRepository([hold] { return boost::make_shared<HoldingStreams>(hold); }));
        Dispatcher dispatcher;
        ASSERT_TRUE(dispatcher.connect());
        ASSERT_TRUE(waitResyncFailed(mLogKeeper));
        QList<LogEntryPtr> entries = {CaptureRecord::createWin(90, "/src", false, CREATE, true),
                                      CaptureRecord::close(90)};
        entries += records(first);
        ASSERT_TRUE(dispatcher.send(entries));
        ASSERT_TRUE(dispatcher.waitAcknowledged());
        ASSERT_TRUE(userSnapshot(QStringLiteral("before")));
        ASSERT_EQ(text(waitDeduplicated(QStringLiteral("before")), "DedupState"),
                  QStringLiteral("Deduplicated"));

        // More files and a snapshot, whose job is held after two streams;
        // behind it a snapshot whose job has not begun.
        hold->arm(2);
        ASSERT_TRUE(dispatcher.send(records(second) + records(again)));
        ASSERT_TRUE(dispatcher.waitAcknowledged());
        ASSERT_TRUE(userSnapshot(QStringLiteral("across")));
        ASSERT_TRUE(hold->waitHeld());
        ASSERT_TRUE(dispatcher.send(records(third)));
        ASSERT_TRUE(dispatcher.waitAcknowledged());
        ASSERT_TRUE(userSnapshot(QStringLiteral("queued")));
        atStop = userSnapshots();
        stopRepository();
    }));
    ASSERT_EQ(atStop.count(QStringLiteral("across")), 1u);
    ASSERT_EQ(atStop.count(QStringLiteral("queued")), 1u);
    EXPECT_EQ(text(atStop.at(QStringLiteral("across")), "DedupState"), QStringLiteral("Deduplication Processing"));
    EXPECT_EQ(text(atStop.at(QStringLiteral("queued")), "DedupState"), QStringLiteral("Deduplication Pending"));
    // Both jobs wait for the next start.
    EXPECT_EQ(dedupFiles(repositoryPath()).size(), 2);

    std::map<QString, XmlList> all;
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node(RULE_SET);
        node.install();
        ASSERT_TRUE(startRepository());
        for (QString const label : {QStringLiteral("across"), QStringLiteral("queued")}) {
            EXPECT_EQ(text(waitDeduplicated(label), "DedupState"), QStringLiteral("Deduplicated"))
                << label.toStdString();
        }
        all = userSnapshots();
        stopRepository();
    }));
    ASSERT_EQ(all.size(), 3u);
    for (auto const& [label, snapshot] : all) {
        EXPECT_EQ(text(snapshot, "DedupState"), QStringLiteral("Deduplicated")) << label.toStdString();
        std::printf("%s: %llu streams deduplicated, %llu unique, %llu bytes deduplicated, %llu unique\n",
                    label.toUtf8().constData(), value(snapshot, "DedupStreamCount", 0ull),
                    value(snapshot, "UniqueStreamCount", 0ull), value(snapshot, "DedupSize", 0ull),
                    value(snapshot, "UniqueSize", 0ull));
    }
    EXPECT_TRUE(dedupFiles(repositoryPath()).isEmpty());
    // The held job counted every stream once: its two trees of one shape
    // as much as the two others' trees of that shape together (each later
    // snapshot also holds the new pages of /src), the copies nothing unique.
    auto const figure = [&all](char const* label, char const* name) {
        return value(all.at(QString::fromLatin1(label)), name, 0ull);
    };
    for (char const* name : {"DedupStreamCount", "DedupSize"}) {
        EXPECT_EQ(figure("across", name), figure("before", name) + figure("queued", name)) << name;
    }
    for (char const* name : {"UniqueStreamCount", "UniqueSize"}) {
        EXPECT_EQ(figure("across", name), figure("queued", name)) << name;
    }
}

TEST(SinkHousekeepingIsolated, UserSnapshotIsDeduplicatedAnalysedAndCopiesShareTheirData)
{
    runIsolated("UserSnapshotIsDeduplicatedAnalysedAndCopiesShareTheirData");
}

TEST(SinkHousekeepingIsolated, DeduplicationCarriesOnAcrossARestart)
{
    runIsolated("DeduplicationCarriesOnAcrossARestart");
}
