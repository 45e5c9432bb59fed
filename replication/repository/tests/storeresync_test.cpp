// A store brought in step with its source by the repository program's own
// receiver: the real sender (resyncemitter) runs on the hub over a source
// tree, with the distributor's stand-in handing it a journal; the test plays
// the source's dispatcher and the node manager, feeds the snapshot markers
// the sender found through the collector's channel as a distributor does,
// and reads the store back with the export tool.

#include "capturerecords.h"
#include "sinkfeed.h"

#include "replication/repository/snapshotfile.h"

#include "test/support/msgwait.h"
#include "test/support/processtree.h"

#include "replication/distributor/tests/testjournal.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace SinkFeed;

char const CHILD_MODE[] = "QUARN_STORERESYNC_CHILD";
std::int64_t const MIB = 1024 * 1024;
std::uint32_t const OPEN = 1;

QByteArray pattern(qint64 size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2166136261u ^ static_cast<quint32>(seed);
    for (qint64 i = 0; i < size; ++i) {
        x = x * 16777619u + 7u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string journalMessage(std::uint32_t code, std::string const& text, std::uint64_t sequence)
{
    LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
    LogRecord* const record = sample.record();
    record->sequence = sequence;
    record->ruleSet = RULE_SET;
    record->time = 1800000000u + static_cast<unsigned>(sequence);
    record->rules.length = 0;
    record->rules.data = nullptr;
    record->item.msg.type = code;
    record->item.msg.level = 1;
    record->item.msg.text = const_cast<char*>(text.c_str());
    record->item.msg.data = LogBuffer{0, 0, nullptr};
    return TestJournal::packed(record);
}

std::string journalHeader()
{
    LogRecordSamples::Sample sample(ePacketLogHeader, 0, 1);
    LogRecord* const record = sample.record();
    record->ruleSet = RULE_SET;
    record->rules.length = 0;
    record->rules.data = nullptr;
    return TestJournal::packed(record);
}

// The same marker as the collector hands it to the sink.
LogEntryPtr markerEntry(std::uint32_t code, QByteArray const& cookie, std::uint64_t sequence)
{
    CaptureRecord record(ePacketLogMsg);
    record.rules({1});
    LogItemMsg& fields = record.item().msg;
    fields.type = code;
    fields.level = 1;
    fields.text = record.text(cookie);
    fields.data = LogBuffer{0, 0, nullptr};
    LogEntryPtr const entry = record.entry();
    if (!entry || entry->record() == nullptr)
        return LogEntryPtr();
    LogRecord copy = *entry->record();
    copy.sequence = sequence;
    copy.ruleSet = RULE_SET;
    copy.time = 1800000000u + static_cast<unsigned>(sequence);
    LogEntryPtr const numbered = boost::make_shared<LogEntry>();
    return numbered->repack(copy) ? numbered : LogEntryPtr();
}

// A captured record numbered as the dispatcher numbers what it sends.
LogEntryPtr numbered(LogEntryPtr const& entry, std::uint64_t sequence)
{
    if (!entry || entry->record() == nullptr)
        return LogEntryPtr();
    LogRecord copy = *entry->record();
    copy.sequence = sequence;
    copy.ruleSet = RULE_SET;
    copy.time = 1800000000u + static_cast<unsigned>(sequence);
    LogEntryPtr const out = boost::make_shared<LogEntry>();
    return out->repack(copy) ? out : LogEntryPtr();
}

// Changes one byte of a file in place.
bool flipByte(QString const& path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset))
        return false;
    char byte = 0;
    if (!file.getChar(&byte) || !file.seek(offset))
        return false;
    return file.putChar(static_cast<char>(byte ^ 0x5A)) && file.flush();
}

class StoreResyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(moDir.isValid());
        msSource = moDir.filePath(QStringLiteral("source"));
        ASSERT_TRUE(QDir().mkpath(msSource + QStringLiteral("/sub/deeper")));
        ASSERT_EQ(::chmod(QFile::encodeName(msSource).constData(), 0755), 0);
        msJournal = moDir.filePath(QStringLiteral("journal/capture1.log"));
        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("journal"))));
        TestJournal::append(msJournal.toStdString(), journalHeader());
        qputenv("DISTRIBUTOR_HELPER_RULESET", QByteArray::number(RULE_SET));
        qputenv("DISTRIBUTOR_HELPER_JOURNAL", QFile::encodeName(msJournal));
        ASSERT_TRUE(mFeed.startHub({{QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER), 0},
                                    {QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 1},
                                    {QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 1}}));
    }

    void TearDown() override
    {
        mFeed.stop();
        for (char const* name : {"DISTRIBUTOR_HELPER_RULESET", "DISTRIBUTOR_HELPER_JOURNAL"})
            qunsetenv(name);
    }

    // The source rules of the feed, a filter rule over the source tree and
    // the volume that holds it (on a context: the rules folder is the hub's),
    // mounted at the test's folder unless another mount point is given.
    void writeSourceRules(QString const& mountPoint = QString())
    {
        // The source is this machine: its sender runs on the test's hub,
        // where the receiver reaches it by the route to the source.
        mFeed.setSource(Quarn::Context::machineName().fullName());
        ASSERT_TRUE(writeRules(Quarn::Context::machineName().fullName()));
        // The store's target has a folder after the store's name ("/repo/r"):
        // the receiver writes where the sink applies captured paths, from
        // the store's root.
        QFile replay(Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/replayrules.cfg"));
        ASSERT_TRUE(replay.open(QIODevice::ReadOnly));
        ASSERT_TRUE(replay.readAll().contains(">/repo/r<"));
        ASSERT_TRUE(writeFile(Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/filterrules.cfg"),
                              "# written by the test\n[1]\noperation=write\naction=log_changed_and_data\npath=" +
                                  msSource.toUtf8() + "/\n"));
        QByteArray volume = "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n";
        auto const field = [&volume](char const* name, QString const& value) {
            volume += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                      value.toUtf8() + "</value></item>\n";
        };
        // The volume holds the source tree, so that the tree's own folder
        // travels as a folder below the volume's root.
        QString const root = mountPoint.isEmpty() ? moDir.path() : mountPoint;
        field("Letter", QStringLiteral("D"));
        field("MountPoint", root);
        field("BackingDirectory", root);
        field("Snapshot", QStringLiteral("none"));
        volume += " </item>\n</quarnxmllist>\n";
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
        ASSERT_TRUE(writeFile(Quarn::FixedPath::config() + QStringLiteral("/volumes.cfg"), volume));
    }

    // The files of the sinks' end-to-end test: empty, small, large, a hard
    // link, a symbolic link and a file with holes.
    void fillSource()
    {
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/a.txt"), "alpha\n"));
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/empty"), QByteArray()));
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/c131072"), pattern(131072, 2)));
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/deeper/big"), pattern(10 * MIB, 4)));
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/deeper/small"), pattern(4000, 5)));
        ASSERT_EQ(::link(QFile::encodeName(msSource + QStringLiteral("/a.txt")).constData(),
                         QFile::encodeName(msSource + QStringLiteral("/sub/a-link")).constData()),
                  0);
        ASSERT_EQ(::symlink("a.txt", QFile::encodeName(msSource + QStringLiteral("/symlink")).constData()), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(msSource + QStringLiteral("/sub/deeper/small")).constData(), 0640), 0);
        int const fd = ::open(QFile::encodeName(msSource + QStringLiteral("/sub/sparse")).constData(),
                              O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        QByteArray const head = pattern(5000, 6);
        ASSERT_EQ(::pwrite(fd, head.constData(), head.size(), 0), head.size());
        ASSERT_EQ(::pwrite(fd, head.constData(), head.size(), 3 * MIB), head.size());
        ASSERT_EQ(::ftruncate(fd, 5 * MIB), 0);
        ::close(fd);
        // The folders' times, which the creates inside them set, are set
        // apart from now, so that a store that keeps its own is seen.
        std::int64_t stamp = 1500000000;
        for (QString const& folder :
             {msSource + QStringLiteral("/sub/deeper"), msSource + QStringLiteral("/sub"), msSource}) {
            struct timespec const times[2] = {{stamp, 0}, {stamp, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, 0), 0);
            stamp += 1000;
        }
    }

    // The cookie of the resynchronisation the sender asked the
    // distributor's stand-in to begin, once `count` were asked for.
    QByteArray cookie(int count)
    {
        QByteArray found;
        EXPECT_TRUE(pumpUntil(
            [&] {
                QList<QByteArray> const all = cookies();
                if (all.size() >= count)
                    found = all.at(count - 1);
                return !found.isEmpty();
            },
            120));
        if (found.isEmpty()) {
            // Why no sender asked, for the failure report.
            QStringList lines;
            for (QString const& line : mFeed.hub().traceLines(QStringLiteral("repository"), QString()))
                if (line.section(QLatin1Char(' '), 1, 1) == QLatin1String("0"))
                    lines << line;
            QStringList const receiver = mFeed.hub().traceLines(QStringLiteral("resyncacceptor-"), QString());
            ADD_FAILURE() << lines.mid(std::max<qsizetype>(0, lines.size() - 30)).join(QLatin1Char('\n')).toStdString()
                          << "\nreceiver:\n"
                          << receiver.mid(std::max<qsizetype>(0, receiver.size() - 40)).join(QLatin1Char('\n')).toStdString();
        }
        return found;
    }

    // The cookies of the resynchronisations the sender asked the
    // distributor's stand-in to begin, in order.
    QList<QByteArray> cookies()
    {
        QList<QByteArray> found;
        QFile file(mFeed.hub().home() + QStringLiteral("/distributor_helper.log"));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (QByteArray const& line : file.readAll().split('\n')) {
            if (!line.startsWith("got ResyncSnapshotBeginRequest "))
                continue;
            int const at = line.indexOf(" Cookie=");
            if (at < 0)
                continue;
            int const end = line.indexOf(' ', at + 8);
            found.append(line.mid(at + 8, end < 0 ? -1 : end - at - 8));
        }
        return found;
    }

    // A user's request that starts the run-th resynchronisation: the sink
    // refuses one while the last run's receiver is still ending, and a
    // repository that has just started may not list its store yet, so it is
    // asked again until the sender begins that run.
    bool askForRun(QString const& request, int run)
    {
        for (int attempt = 0; attempt < 24; ++attempt) {
            if (cookies().size() >= run)
                return true;
            askStore(request);
            if (pumpUntil([&] { return cookies().size() >= run; }, 5))
                return true;
        }
        return false;
    }

    // The start of the run-th resynchronisation the sink asked for: the
    // sender's snapshot markers go into the journal, and the start marker,
    // numbered the same, to the sink. The end marker, for the sink later;
    // none when the run was not asked for or the sink did not take the start.
    LogEntryPtr startRun(int run)
    {
        QByteArray const text = cookie(run);
        if (text.isEmpty())
            return LogEntryPtr();
        std::uint64_t const start = mulSequence + 1;
        std::uint64_t const end = mulSequence + 2;
        mulSequence = end;
        TestJournal::append(msJournal.toStdString(), journalMessage(10, text.toStdString(), start));
        TestJournal::append(msJournal.toStdString(), journalMessage(11, text.toStdString(), end));
        LogEntryPtr const first = markerEntry(10, text, start);
        LogEntryPtr const last = markerEntry(11, text, end);
        if (!first || !last || !mFeed.send(*first))
            return LogEntryPtr();
        return last;
    }

    // One resynchronisation the sink asked for, started as above; true once
    // the receiver reported the run completed (the store's `succeeded`-th
    // success, the run-th when 0) and the sink took the end marker.
    bool serveRun(int run, int succeeded = 0)
    {
        LogEntryPtr const last = startRun(run);
        if (!last)
            return false;
        if (!pumpUntil(
                [&] {
                    return mFeed.hub().traceLines(QStringLiteral("repository-store"), QStringLiteral("Resync succeeded"))
                               .size() >= (succeeded == 0 ? run : succeeded);
                },
                300))
            return false;
        return mFeed.send(*last) && mFeed.waitAcknowledged(last->sequence());
    }

    // The bytes of the repository's files on disk.
    qint64 storeBytes()
    {
        qint64 bytes = 0;
        QDirIterator it(mFeed.hub().home() + QStringLiteral("/repository"), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
        }
        return bytes;
    }

    // The sender this test's hub runs (a process of the hub's, not one of a
    // test running beside); 0 when there is none.
    qint64 senderPid()
    {
        qint64 const hub = mFeed.hub().pid();
        QDir const proc(QStringLiteral("/proc"));
        for (QString const& entry : proc.entryList(QDir::Dirs)) {
            bool number = false;
            qint64 const pid = entry.toLongLong(&number);
            if (!number || QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() !=
                               QLatin1String("resyncemitter"))
                continue;
            qint64 parent = pid;
            while (parent > 1 && parent != hub)
                if (processtree::stateOf(parent, &parent) == '\0')
                    parent = 0;
            if (hub != 0 && parent == hub)
                return pid;
        }
        return 0;
    }

    // Asks the store's sink for a full resynchronisation as the distributor
    // does for a user: "DistribResync" to the address the collector lists.
    bool requestFull() { return askStore(QStringLiteral("DistribResync")); }

    // A user's request to the store's sink, sent to the address the
    // collector lists for the store.
    bool askStore(QString const& request)
    {
        if (!mFeed.collector().isValid() ||
            !Quarn::Msg(mFeed.collector(), QStringLiteral("DistribListStores"), Quarn::XmlList()).send(true))
            return false;
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("DistribListStoresReply"), mFeed.collector(), 60);
        Quarn::XmlList const details = reply.getXmlList(nullptr, QStringLiteral("StoreDetails"));
        Quarn::XmlList where;
        details.get(where, QStringLiteral("StoreAddress"));
        Quarn::MsgAddress const store(where);
        return store.isValid() && Quarn::Msg(store, request, Quarn::XmlList()).send(true);
    }

    // The store's stream described with network transfer optimised: a file
    // the store lacks is described with its digests before its data is
    // asked for (before the repository starts).
    void optimiseTransfer()
    {
        QString const path = Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/replayrules.cfg");
        QFile replay(path);
        ASSERT_TRUE(replay.open(QIODevice::ReadOnly));
        QByteArray rules = replay.readAll();
        replay.close();
        QByteArray const repository = "<item name=\"Repository\" argtype=\"list\">";
        ASSERT_TRUE(rules.contains(repository));
        rules.replace(repository, repository + "<item name=\"OptimizeNetXfer\" argtype=\"single\"><value "
                                               "type=\"bool\">1</value></item>");
        ASSERT_TRUE(writeFile(path, rules));
    }

    // The bytes of file data each run reported to the distributor, in order
    // (a run that moved none reports nothing).
    QList<quint64> received()
    {
        QList<quint64> values;
        QFile file(mFeed.hub().home() + QStringLiteral("/distributor_helper.log"));
        if (!file.open(QIODevice::ReadOnly))
            return values;
        for (QByteArray const& line : file.readAll().split('\n')) {
            if (!line.startsWith("got TotalReceive "))
                continue;
            for (QByteArray const& item : line.split(' '))
                if (item.startsWith("Value="))
                    values.append(item.mid(6).toULongLong());
        }
        return values;
    }

    // Sends captured records numbered on from the last entry; true once the
    // collector acknowledged the last of them.
    bool sendCaptured(QList<LogEntryPtr> const& entries)
    {
        std::uint64_t last = 0;
        for (LogEntryPtr const& entry : entries) {
            LogEntryPtr const next = numbered(entry, ++mulSequence);
            if (!next || !mFeed.send(*next))
                return false;
            last = next->sequence();
        }
        return mFeed.waitAcknowledged(last);
    }

    // The system-log entries of a category that list paths, each as its
    // text and its list, sorted.
    QStringList listed(QString const& category)
    {
        QStringList out;
        for (EntryS const& entry : mFeed.logKeeper().entries())
            if (entry.msCategory == category && !entry.msPathList.isEmpty())
                out.append(entry.msText + QStringLiteral(": ") + entry.msPathList);
        out.sort();
        return out;
    }

    // The system-log entries of that text, of any category.
    int timesLogged(QString const& text)
    {
        int times = 0;
        for (EntryS const& entry : mFeed.logKeeper().entries())
            times += entry.msText == text ? 1 : 0;
        return times;
    }

    // What the export of the live tree holds at the source's place, as
    // rsync and sha1sum compare it with the source; with folderTimes also
    // the folders' times, which rsync leaves out.
    void expectStoreEqualsSource(bool folderTimes = false)
    {
        QString const target = moDir.filePath(QStringLiteral("export%1").arg(++miExports));
        QString output;
        ASSERT_EQ(exportStore(REPLAY_ID, 0, target, output), 0) << output.toStdString();
        QString const exported = target + msSource;
        EXPECT_EQ(differences(msSource, exported).toStdString(), "");
        EXPECT_EQ(sums(exported).toStdString(), sums(msSource).toStdString());
        if (folderTimes) {
            EXPECT_EQ(directoryTimes(exported).toStdString(), directoryTimes(msSource).toStdString());
        }
    }

    // What a shell command prints when run in root.
    static QString inTree(QString const& root, QString const& command)
    {
        QString output;
        runProgram(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("cd '%1' && ").arg(root) + command},
                   output);
        return output;
    }

    static QString sums(QString const& root)
    {
        return inTree(root, QStringLiteral("find . -type f -print0 | sort -z | xargs -0 -r sha1sum"));
    }

    // Each folder's modification time, to the second, by its path below
    // root.
    static QString directoryTimes(QString const& root)
    {
        return inTree(root, QStringLiteral("find . -type d -printf '%p %Ts\\n' | sort"));
    }

    QTemporaryDir moDir;
    QString msSource;
    QString msJournal;
    Feed mFeed;
    std::uint64_t mulSequence = 0;
    int miExports = 0;
};

} // namespace

TEST_F(StoreResyncTest, DISABLED_AFirstSynchronisationBringsTheSourceTreeIntoAnEmptyStore)
{
    fillSource();
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules();
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        // A new store asks for its first synchronisation at once.
        ASSERT_TRUE(serveRun(1));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    expectStoreEqualsSource(true);
}

TEST(StoreResync, AFirstSynchronisationBringsTheSourceTreeIntoAnEmptyStore)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest", "AFirstSynchronisationBringsTheSourceTreeIntoAnEmptyStore",
                               600000));
}

TEST_F(StoreResyncTest, DISABLED_ASecondFullOverAStoreThatHoldsTheTreeSucceeds)
{
    fillSource();
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules();
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(serveRun(1));
        // The store holds the tree now; a full run over it scans every
        // folder the store has, the volume's root first.
        ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/added"), "added after the first run\n"));
        ASSERT_TRUE(requestFull());
        ASSERT_TRUE(serveRun(2));
        EXPECT_EQ(mFeed.hub().traceLines(QStringLiteral("resyncacceptor-"), QStringLiteral("Got ResyncAbort"))
                      .join(u'\n')
                      .toStdString(),
                  "");
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    // The file added changed its folder's time, which the second run took.
    expectStoreEqualsSource(true);
}

TEST(StoreResync, ASecondFullOverAStoreThatHoldsTheTreeSucceeds)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest", "ASecondFullOverAStoreThatHoldsTheTreeSucceeds", 600000));
}

// The source tree is a volume's root: its owner, group, mode and times come
// into an empty store with the first synchronisation, and a full run over a
// store that holds others takes the source's, as for any folder.
TEST_F(StoreResyncTest, DISABLED_TheVolumesRootKeepsTheSourcesOwnerModeAndTimes)
{
    fillSource();
    QByteArray const root = QFile::encodeName(msSource);
    struct timespec const first[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(::chmod(root.constData(), 0751), 0);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(root.constData(), 1234, 2345), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, root.constData(), first, 0), 0);
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules(msSource);
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(serveRun(1));
        ASSERT_TRUE(mFeed.stopRepository());
        expectStoreEqualsSource(true);

        // Changed on the source where nothing captures it.
        struct timespec const second[2] = {{1450000000, 0}, {1450000000, 0}};
        ASSERT_EQ(::chmod(root.constData(), 0705), 0);
        if (::geteuid() == 0)
            ASSERT_EQ(::chown(root.constData(), 4321, 5432), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, root.constData(), second, 0), 0);
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(askForRun(QStringLiteral("DistribResync"), 2));
        ASSERT_TRUE(serveRun(2));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    expectStoreEqualsSource(true);
}

TEST(StoreResync, TheVolumesRootKeepsTheSourcesOwnerModeAndTimes)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest", "TheVolumesRootKeepsTheSourcesOwnerModeAndTimes", 600000));
}

TEST_F(StoreResyncTest, DISABLED_ARunWhoseSenderDiesInTheMiddleOfAFileLetsTheStoreGoOnAndIsAskedForAgain)
{
    // A file far larger than what the channels between the two ends hold:
    // the sender dies while the store's receiver has the file open. The
    // receiver then lets go of that file under the store's lock after it has
    // told the sink the run failed, while the sink waits for it to end.
    ASSERT_TRUE(writeFile(msSource + QStringLiteral("/a.txt"), "alpha\n"));
    ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/large"), pattern(64 * MIB, 7)));
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules();
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        qint64 const before = storeBytes();
        LogEntryPtr const last = startRun(1);
        ASSERT_TRUE(last);
        // Once the file's data reaches the store the sender is killed: the
        // receiver has the file open and waits for the rest. The test's own
        // messages are not needed meanwhile, so the store is looked at far
        // more often than a message wait would.
        ASSERT_TRUE(pollUntil([&] { return storeBytes() > before + 2 * MIB; }, 300000)) << storeBytes() - before;
        qint64 const sender = senderPid();
        ASSERT_GT(sender, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(sender), SIGKILL), 0);
        ASSERT_TRUE(pumpUntil([&] { return mFeed.logKeeper().count(QStringLiteral("%1s of %2m to %3s failed")) >= 1; },
                              120));
        EXPECT_EQ(mFeed.hub().traceLines(QStringLiteral("repository-store"), QStringLiteral("Resync succeeded")).size(),
                  0);
        // The sink still takes entries.
        ASSERT_TRUE(mFeed.send(*last));
        ASSERT_TRUE(mFeed.waitAcknowledged(last->sequence()));

        // What the failed run left is no entry that stops an export: the
        // file it had begun comes out with the data it has, without the
        // security descriptor that never came.
        ASSERT_TRUE(mFeed.stopRepository());
        QString const target = moDir.filePath(QStringLiteral("failed"));
        QString output;
        ASSERT_EQ(exportStore(REPLAY_ID, 0, target, output), 0) << output.toStdString();
        QFile alpha(target + msSource + QStringLiteral("/a.txt"));
        ASSERT_TRUE(alpha.open(QIODevice::ReadOnly));
        EXPECT_EQ(alpha.readAll(), QByteArray("alpha\n"));
        EXPECT_TRUE(QFileInfo::exists(target + msSource + QStringLiteral("/sub/large")));

        // The run asked for again, as the source's distributor does, brings
        // the store in step.
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(askForRun(QStringLiteral("DistribResync"), 2));
        ASSERT_TRUE(serveRun(2, 1));
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    expectStoreEqualsSource();
}

TEST(StoreResync, ARunWhoseSenderDiesInTheMiddleOfAFileLetsTheStoreGoOnAndIsAskedForAgain)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest",
                               "ARunWhoseSenderDiesInTheMiddleOfAFileLetsTheStoreGoOnAndIsAskedForAgain", 600000));
}

TEST_F(StoreResyncTest, DISABLED_ASecondFullAsksForOneChunkOfAChangedByteAndNothingOfAStoredTwin)
{
    fillSource();
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules();
        optimiseTransfer();
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(serveRun(1));
        ASSERT_TRUE(pumpUntil([&] { return received().size() == 1; }, 60));
        EXPECT_GE(received().first(), quint64(10 * MIB + 131072 + 4000));
        // The store's first snapshot is deduplicated, so that its streams
        // can stand in for a twin's.
        ASSERT_TRUE(pumpUntil(
            [&] { return !mFeed.hub().traceLines(QStringLiteral("repository"), QStringLiteral("Deduped")).isEmpty(); },
            300));

        // One byte changed in the 10 MiB file, whose chunks are 16 KiB (at
        // most 1024 of them, a power of two from 4 KiB): one chunk is asked
        // for.
        ASSERT_TRUE(flipByte(msSource + QStringLiteral("/sub/deeper/big"), 5 * MIB + 3));
        ASSERT_TRUE(requestFull());
        ASSERT_TRUE(serveRun(2));
        ASSERT_TRUE(pumpUntil([&] { return received().size() == 2; }, 60)) << received().size();
        EXPECT_EQ(received().last(), 16384u);

        // A new file with the data of one the store holds: its data comes
        // from the store's own copy, and only the file's metadata (its
        // security descriptor) travels.
        ASSERT_TRUE(QFile::copy(msSource + QStringLiteral("/sub/c131072"), msSource + QStringLiteral("/sub/twin")));
        ASSERT_TRUE(requestFull());
        ASSERT_TRUE(serveRun(3));
        ASSERT_TRUE(pumpUntil([&] { return received().size() == 3; }, 60)) << received().size();
        EXPECT_LE(received().last(), 1024u);
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    expectStoreEqualsSource();
}

TEST(StoreResync, ASecondFullAsksForOneChunkOfAChangedByteAndNothingOfAStoredTwin)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest",
                               "ASecondFullAsksForOneChunkOfAChangedByteAndNothingOfAStoredTwin", 600000));
}

TEST_F(StoreResyncTest, DISABLED_AValidationReportsNothingOfAnEqualTreeAndJustTheChangesOfAnEditedOne)
{
    fillSource();
    QString const edited = msSource + QStringLiteral("/sub/deeper/small");
    QString const dirty = msSource + QStringLiteral("/sub/c131072");
    QString const added = msSource + QStringLiteral("/sub/added");
    QString const removed = msSource + QStringLiteral("/empty");
    QString const differences = QStringLiteral("Validation found differences between %1m to '%2s' on %3m");
    ASSERT_TRUE(asNodeManager([&] {
        writeSourceRules();
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(serveRun(1));

        // The store holds the source as it is: the validation finds nothing
        // and succeeds.
        ASSERT_TRUE(askForRun(QStringLiteral("DistribValidate"), 2));
        LogEntryPtr const equal = startRun(2);
        ASSERT_TRUE(equal);
        ASSERT_TRUE(mFeed.send(*equal));
        ASSERT_TRUE(mFeed.waitAcknowledged(equal->sequence()));
        ASSERT_TRUE(pumpUntil(
            [&] {
                return mFeed.hub().traceLines(QStringLiteral("repository-store"), QStringLiteral("Resync succeeded"))
                           .size() >= 2;
            },
            300));
        EXPECT_EQ(timesLogged(differences), 0);
        EXPECT_EQ(listed(QStringLiteral("Validate")).join(QLatin1Char('|')).toStdString(), "");

        // The store's copy of one file is written over by a captured write
        // whose blocks are not yet valid (a valid length set after it), so
        // that it differs from the source with dirty blocks.
        ASSERT_TRUE(sendCaptured({CaptureRecord::createWin(70, dirty.toUtf8(), true, OPEN),
                                  CaptureRecord::write(70, 0, "not yet valid"), CaptureRecord::setValidLengthWin(70),
                                  CaptureRecord::close(70)}));
        // On the source one byte changes, one file comes and one goes.
        ASSERT_TRUE(flipByte(edited, 100));
        ASSERT_TRUE(writeFile(added, "added after the first run\n"));
        ASSERT_TRUE(QFile::remove(removed));

        ASSERT_TRUE(askForRun(QStringLiteral("DistribValidate"), 3));
        LogEntryPtr const last = startRun(3);
        ASSERT_TRUE(last);
        ASSERT_TRUE(mFeed.send(*last));
        ASSERT_TRUE(pumpUntil([&] { return timesLogged(differences) > 0; }, 300));
        ASSERT_TRUE(mFeed.waitAcknowledged(last->sequence()));
        QStringList expected = {
            QStringLiteral("One file changed %1p: ") + edited + QStringLiteral("\n    Stream Data checksum mismatch\n"),
            QStringLiteral("One file not on destination %1p: ") + added + QLatin1Char('\n'),
            QStringLiteral("One files not on source %1p: ") + removed + QLatin1Char('\n'),
            QStringLiteral("One file with dirty blocks %1p: ") + dirty + QLatin1Char('\n'),
        };
        expected.sort();
        ASSERT_TRUE(pumpUntil([&] { return listed(QStringLiteral("Validate")).size() >= expected.size(); }, 60));
        // What either run listed: the equal tree's run added nothing.
        EXPECT_EQ(listed(QStringLiteral("Validate")).join(QLatin1Char('|')).toStdString(),
                  expected.join(QLatin1Char('|')).toStdString());
        EXPECT_EQ(timesLogged(differences), 1);
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    // Neither validation instance is kept: each is retired, or gone.
    int validations = 0;
    for (std::uint32_t const instance : snapshotFiles(REPLAY_ID)) {
        SnapshotFile const file(storeDirectory(REPLAY_ID) + QStringLiteral("/snapshot"), instance);
        ASSERT_TRUE(file.isValid());
        if (file.type() != SnapshotFile::eValidate)
            continue;
        ++validations;
        EXPECT_TRUE(file.isRetire() || file.isRetired()) << instance;
    }
    EXPECT_LE(validations, 2);
}

TEST(StoreResync, AValidationReportsNothingOfAnEqualTreeAndJustTheChangesOfAnEditedOne)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "StoreResyncTest",
                               "AValidationReportsNothingOfAnEqualTreeAndJustTheChangesOfAnEditedOne", 600000));
}
