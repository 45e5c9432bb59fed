// The distributor program while rule sets change and resynchronisations run,
// each against a real hub, the real node manager and the stand-in
// repository: a steady copy into the capture daemon's tree goes on while the
// node manager activates another rule set, and the destination both sets
// keep gets every record once (then a set that cannot be loaded leaves the
// rules in force routing, and rule set 0 ends replication); a synchronous policy's snapshot window, with
// the real capture daemon, leaves its records from marker to marker in the
// snapshot file less the data kinds (and, with no capture daemon at all, the
// distributor's own markers still open and close the window); a resync
// sender that is a process of its own dies by SIGKILL, its window is
// aborted and the request queued behind it is served.

#include "replication/distributor/tests/controllerprobe.h"
#include "replication/distributor/tests/distributortestnode.h"
#include "test/support/msgwait.h"

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"
#include "replication/common/logentry.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

QString const OTHER = QStringLiteral("hosta@0001");
QString const THIRD = QStringLiteral("hostc@0003");

template <typename T> T valueOf(XmlList const& list, QString const& key, T value)
{
    list.get(value, key);
    return value;
}


bool waitUntil(std::function<bool()> const& condition, int timeoutMs = DistributorTestNode::WAIT_MS)
{
    return pollUntil(condition, timeoutMs);
}

// Filter rules of rule set `id` that capture creates, writes and closes with
// the rule ids from `firstRule` in the capture mode given.
QByteArray filterRules(unsigned id, unsigned firstRule, char const* mode)
{
    QByteArray text = "$" + QByteArray::number(id) + "\n";
    unsigned rule = firstRule;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + QByteArray::number(rule++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=" + mode + "\n";
    return text;
}

// The sequences of this machine's entries of one policy in a stand-in
// repository file ("<source> <policy> <sequence>" lines), in file order.
std::vector<quint64> sequences(QString const& path, unsigned policy)
{
    std::vector<quint64> found;
    for (QString const& line : DistributorTestNode::readLines(path)) {
        QStringList const fields = line.split(QLatin1Char(' '));
        if (fields.size() == 3 && fields[0] == DistributorTestNode::MACHINE && fields[1].toUInt() == policy)
            found.push_back(fields[2].toULongLong());
    }
    return found;
}

bool strictlyIncreasing(std::vector<quint64> const& values)
{
    return std::adjacent_find(values.begin(), values.end(), [](quint64 a, quint64 b) { return a >= b; }) ==
           values.end();
}

bool writeSmallFile(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    return !file.fail();
}

QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Copies small files into a directory, one after the other, on a thread of
// its own, until stopped.
class Copier {
public:
    explicit Copier(std::string const& directory) : msDirectory(directory)
    {
        moThread = std::thread([this] {
            for (int i = 0; !mbStop.load(); ++i) {
                if (!writeSmallFile(msDirectory + "/copy" + std::to_string(i), "copied " + std::to_string(i)))
                    mbFailed = true;
                ++miCopied;
            }
        });
    }
    ~Copier() { stop(); }
    void stop()
    {
        mbStop = true;
        if (moThread.joinable())
            moThread.join();
    }
    int copied() const { return miCopied.load(); }
    bool failed() const { return mbFailed.load(); }

private:
    std::string msDirectory;
    std::atomic<int> miCopied{0};
    std::atomic<bool> mbFailed{false};
    std::atomic<bool> mbStop{false};
    std::thread moThread;
};

// One record of a snapshot file, as far as these tests look at it.
struct SnapshotRecord {
    unsigned muiKind = 0;
    unsigned muiCode = 0;
    unsigned muiMode = 0;
    quint64 muiSequence = 0;
    QString msText;
    QString msPath;
};

// The records of the snapshot file, read as the sender reads it.
QList<SnapshotRecord> snapshotRecords(QString const& path)
{
    QList<SnapshotRecord> out;
    QByteArray const bytes = fileBytes(path);
    Quarn::Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
    while (cursor.size() > 0) {
        LogEntry entry;
        if (!entry.receive(cursor) || entry.record() == nullptr)
            break;
        LogRecord const* const record = entry.record();
        SnapshotRecord made;
        made.muiKind = record->packetType;
        made.muiMode = record->flags & LOG_FLAG_COMMS_MODE_MASK;
        made.muiSequence = record->sequence;
        if (record->packetType == ePacketLogMsg) {
            made.muiCode = record->item.msg.type;
            made.msText = record->item.msg.text == nullptr ? QString() : QString::fromUtf8(record->item.msg.text);
        } else if (record->packetType == ePacketCreateWin) {
            made.msPath = record->item.createWin.path.path == nullptr
                              ? QString()
                              : QString::fromUtf8(record->item.createWin.path.path);
        }
        out.append(made);
    }
    return out;
}

bool holdsMarker(QList<SnapshotRecord> const& records, unsigned code, QString const& cookie)
{
    return std::any_of(records.cbegin(), records.cend(), [&](SnapshotRecord const& record) {
        return record.muiKind == ePacketLogMsg && record.muiCode == code && record.msText == cookie;
    });
}

QString snapshotPath() { return Quarn::FixedPath::tmp() + QStringLiteral("/resyncsnapshot"); }

XmlList beginBody(QString const& cookie, unsigned ruleSet, unsigned policy, QString const& type)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Cookie"), cookie, XmlList::eSetModify);
    body.set(QStringLiteral("RuleSet"), ruleSet, XmlList::eSetModify);
    body.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    body.set(QStringLiteral("Policy"), policy, XmlList::eSetModify);
    return body;
}

XmlList cookieBody(QString const& cookie)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Cookie"), cookie, XmlList::eSetModify);
    return body;
}

// A node whose distributor runs, with the capture daemon over the node's
// home when `withDaemon` (its rules those of the active set).
class SwitchingProcessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        moNode.stop();
        if (mpoDaemon)
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    // Prepares the node: `write` makes the rule sets (FixedPath points at the
    // node by then) and the active one is `active`.
    void startNode(unsigned active, QByteArray const& driverRules, std::function<bool()> const& write,
                   bool withDaemon)
    {
        if (withDaemon && !captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(write());
        moNode.setActiveRules(active);
        // The node manager takes activations once this node has been admitted.
        XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), QStringLiteral("hostm@0009"), XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        moNode.node().profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        // Consumed journal files stay, so that a test can compare its
        // destination with all the driver journaled.
        XmlList config = HubNode::emptyList();
        config.set(QStringLiteral("KeepFilterLogs"), true, XmlList::eSetModify);
        ASSERT_TRUE(DistributorTestNode::writeFile(Quarn::FixedPath::config() + QStringLiteral("/distributor.cfg"),
                                                   config.toBinary()));
        if (qEnvironmentVariableIsSet("DISTRIBUTOR_TEST_VERBOSE"))
            moNode.node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                        XmlList::eSetModify);
        ASSERT_TRUE(moNode.start());
        ASSERT_TRUE(moNode.startRepository());
        if (withDaemon) {
            mpoDaemon.reset(new CaptureDaemon(QFileInfo(moNode.home()).path().toStdString()));
            mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
            ASSERT_TRUE(DistributorTestNode::writeFile(rulesFile(), driverRules));
            std::string failure;
            ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        }
        ASSERT_TRUE(moNode.startDistributor() && moNode.waitDistributorReady());
    }

    QString applied() const { return moNode.home() + QStringLiteral("/Repository.applied"); }
    QString received() const { return moNode.home() + QStringLiteral("/Repository.received"); }
    QString rulesFile() const { return moNode.home() + QStringLiteral("/filter/rules"); }
    std::string tree() const { return mpoDaemon->tree(); }

    bool helperSaid(QString const& line)
    {
        return waitUntil([&] {
            return DistributorTestNode::readLines(moNode.home() + QStringLiteral("/repository_helper.log"))
                .contains(line);
        });
    }

    // The rule set the driver's journal gives the records of a path holding
    // `name`; 0 when none is found.
    unsigned journalledRuleSet(std::string const& name) const
    {
        std::string const directory = mpoDaemon->home() + "/filter/log";
        for (QString const& file : QDir(QString::fromStdString(directory))
                                       .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            for (JournalRecord const& record : readJournal(directory + "/" + file.toStdString()).mtRecords) {
                if (record.msPath.find(name) != std::string::npos)
                    return record.muiRuleSet;
            }
        }
        return 0;
    }

    // Every record of the driver's journal files, oldest file first.
    std::vector<JournalRecord> journalRecords() const
    {
        std::vector<JournalRecord> all;
        std::string const directory = mpoDaemon->home() + "/filter/log";
        for (QString const& file : QDir(QString::fromStdString(directory))
                                       .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            Journal const read = readJournal(directory + "/" + file.toStdString());
            all.insert(all.end(), read.mtRecords.begin(), read.mtRecords.end());
        }
        return all;
    }

    // Asks the node manager to activate the rule set; the Status of its
    // answer.
    bool activate(unsigned id)
    {
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
        Msg(MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
            QStringLiteral("ActivateRulesRequest"), body)
            .send(true);
        Msg const reply = Msg::wait(QStringLiteral("ActivateRulesReply"), 60);
        EXPECT_TRUE(reply.isValid()) << id;
        return reply.get(QStringLiteral("Status"), false);
    }

    unsigned ruleSet()
    {
        Msg const reply = moNode.ask(QStringLiteral("DistribGetRuleSetRequest"), HubNode::emptyList(),
                                     QStringLiteral("DistribGetRuleSetReply"));
        EXPECT_TRUE(reply.isValid());
        return reply.get(QStringLiteral("Value"), 999u);
    }

    DistributorTestNode moNode;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
};

unsigned const OLD_SET = 1;
unsigned const NEW_SET = 2;
unsigned const MISSING_SET = 8;
unsigned const DOCUMENTS_POLICY = 1;
// Files copied before the switch, and after the driver's reload.
int const COPY_BEFORE = 300;
int const COPY_AFTER = 300;

} // namespace

TEST_F(SwitchingProcessTest, ASteadyCopyGoesOnThroughASwitchAndTheKeptDestinationGetsEveryRecordOnce)
{
    QString const self = DistributorTestNode::MACHINE;
    using ControllerTesting::repository;
    // Both sets keep this node's Documents in the local repository; the old
    // one also feeds a store of another node, the new one a third node's.
    startNode(
        OLD_SET, filterRules(OLD_SET, 1, "journaled"),
        [&] {
            return ControllerTesting::writeRuleSet(OLD_SET, {},
                                                   {repository(41, self, self, true), repository(42, OTHER, self)},
                                                   filterRules(OLD_SET, 1, "journaled")) &&
                   ControllerTesting::writeRuleSet(NEW_SET, {},
                                                   {repository(41, self, self, true), repository(43, THIRD, self)},
                                                   filterRules(NEW_SET, 1, "journaled")) &&
                   QDir().mkpath(Quarn::FixedPath::rules(MISSING_SET));
        },
        true);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(helperSaid(QStringLiteral("source data ") + OTHER));
    ASSERT_TRUE(writeSmallFile(tree() + "/first.txt", "first"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied(), DOCUMENTS_POLICY).size() >= 3; }));
    // The old destination's cache, which goes when its dispatcher retires.
    QString const oldCache = moNode.home() + QStringLiteral("/db/dispatcher-cache/local/");
    QStringList const cachesBefore = QDir(oldCache).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    Copier copier(tree());
    ASSERT_TRUE(waitUntil([&] { return copier.copied() >= COPY_BEFORE; }));

    // The node manager activates the new set while the copy goes on; a
    // rule-set query sent while new dispatchers start is answered after the
    // switch, with the new id.
    XmlList activation = HubNode::emptyList();
    activation.set(QStringLiteral("RulesId"), NEW_SET, XmlList::eSetModify);
    Msg(MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), QStringLiteral("ActivateRulesRequest"),
        activation)
        .send(true);
    ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("Start additional local dispatcher")));
    // The switch may end, and the node manager answer, before the query is
    // sent: one wait takes both answers.
    moNode.post(QStringLiteral("DistribGetRuleSetRequest"), HubNode::emptyList());
    QHash<QString, Msg> const answers = DistributorTestNode::waitForEach(
        {QStringLiteral("DistribGetRuleSetReply"), QStringLiteral("ActivateRulesReply")});
    ASSERT_TRUE(answers.contains(QStringLiteral("DistribGetRuleSetReply")));
    ASSERT_TRUE(answers.contains(QStringLiteral("ActivateRulesReply")));
    EXPECT_EQ(answers.value(QStringLiteral("DistribGetRuleSetReply")).get(QStringLiteral("Value"), 999u), NEW_SET);
    EXPECT_TRUE(answers.value(QStringLiteral("ActivateRulesReply")).get(QStringLiteral("Status"), false));

    // The kept dispatcher was told, one started for the third node, the old
    // one retired and its cache went.
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Got a handle new rules message")));
    EXPECT_TRUE(helperSaid(QStringLiteral("source data ") + THIRD));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Retire dispatcher")));
    EXPECT_TRUE(helperSaid(QStringLiteral("retired")));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Clear any cache, we are being retired")));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Found retired dispatcher, remove from list")));
    QString retiredCache;
    for (QString const& name : cachesBefore) {
        if (name.contains(QStringLiteral("hosta")))
            retiredCache = oldCache + name;
    }
    ASSERT_FALSE(retiredCache.isEmpty()) << cachesBefore.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QDir(retiredCache).entryList(QDir::Files).isEmpty());

    // The driver's rules are the new set's, and reloaded: what is captured
    // now carries the new id.
    EXPECT_EQ(fileBytes(rulesFile()), filterRules(NEW_SET, 1, "journaled"));

    // The copy goes on for a while under the reloaded rules, then ends.
    int const copiedAtSwitch = copier.copied();
    ASSERT_TRUE(waitUntil([&] { return copier.copied() >= copiedAtSwitch + COPY_AFTER; }));
    copier.stop();
    ASSERT_FALSE(copier.failed());
    ASSERT_TRUE(writeSmallFile(tree() + "/after-switch.txt", "after"));
    EXPECT_TRUE(waitUntil([&] { return journalledRuleSet("after-switch.txt") == NEW_SET; }));

    // Every data record the driver journaled (the copy's creates, writes and
    // closes under either set, the files' before and after, and the
    // re-opens the reload journals) reached the kept destination once, in
    // the driver's order; the driver's notes without rules are not data.
    // A file's close is journaled when the kernel releases the file, which
    // may come after its writer's close returned: the journal is complete
    // once it holds as many closes as creates, and both sides are read until
    // then.
    std::vector<quint64> journaled;
    std::vector<quint64> all;
    std::set<unsigned> copyRuleSets;
    int copyCreates = 0;
    bool everyFileClosed = false;
    auto const readBoth = [&] {
        journaled.clear();
        copyRuleSets.clear();
        copyCreates = 0;
        int open = 0;
        for (JournalRecord const& record : journalRecords()) {
            if (record.muiType == ePacketCreateWin)
                ++open;
            else if (record.muiType == ePacketClose)
                --open;
            if (record.muiSequence == 0 || record.mtRules.empty())
                continue;
            journaled.push_back(record.muiSequence);
            if (record.msPath.find("/copy") != std::string::npos) {
                copyRuleSets.insert(record.muiRuleSet);
                copyCreates += record.muiType == ePacketCreateWin ? 1 : 0;
            }
        }
        everyFileClosed = open <= 0;
        all = sequences(applied(), DOCUMENTS_POLICY);
        return everyFileClosed && all == journaled;
    };
    waitUntil(readBoth, 4 * DistributorTestNode::WAIT_MS);
    EXPECT_EQ(copyCreates, copier.copied());
    // The copy went on across the switch.
    EXPECT_EQ(copyRuleSets, (std::set<unsigned>{OLD_SET, NEW_SET}));
    EXPECT_TRUE(everyFileClosed) << "the journal holds fewer closes than creates";
    ASSERT_EQ(all, journaled) << all.size() << " applied of " << journaled.size();
    // Nothing came twice, not even as a repeat the destination threw away.
    EXPECT_EQ(sequences(received(), DOCUMENTS_POLICY), all);

    // A set whose files are missing: false, and the rules in force go on
    // routing what is captured.
    EXPECT_FALSE(activate(MISSING_SET));
    EXPECT_EQ(ruleSet(), NEW_SET);
    ASSERT_TRUE(writeSmallFile(tree() + "/still.txt", "still"));
    EXPECT_TRUE(waitUntil([&] { return sequences(applied(), DOCUMENTS_POLICY).size() == all.size() + 3; }))
        << sequences(applied(), DOCUMENTS_POLICY).size() << " of " << all.size() + 3;

    // Rule set 0: replication ends, every dispatcher retires and the
    // driver's rules file goes.
    EXPECT_TRUE(activate(0));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Replication deactivated")));
    EXPECT_EQ(moNode.systemLogLevel(QStringLiteral("Replication deactivated")), 2u);
    EXPECT_EQ(ruleSet(), 0u);
    EXPECT_FALSE(QFile::exists(rulesFile()));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Clear any cache, we are being retired"), 3));
    EXPECT_TRUE(moNode.stop());
}

namespace {

unsigned const SYNC_SET = 3;
unsigned const PROJECTS_POLICY = 11;

bool writeSyncRuleSet()
{
    return DistributorTestNode::writeLocalRepositoryRuleSet(SYNC_SET, QStringLiteral("Projects"), 11, 4,
                                                            filterRules(SYNC_SET, 11, "sync"));
}

// Opens a window for the synchronous policy from the test console; the
// reply's body.
XmlList beginWindow(DistributorTestNode& node, QString const& cookie)
{
    Msg const reply = node.ask(QStringLiteral("ResyncSnapshotBeginRequest"),
                               beginBody(cookie, SYNC_SET, PROJECTS_POLICY, QStringLiteral("Resync")),
                               QStringLiteral("ResyncSnapshotBeginReply"));
    EXPECT_TRUE(reply.isValid());
    return reply.body();
}

void expectSnapshotFileReply(XmlList const& reply)
{
    EXPECT_TRUE(valueOf(reply, QStringLiteral("Result"), false));
    EXPECT_EQ(valueOf(reply, QStringLiteral("Location"), QString()), Quarn::FixedPath::tmp() + QLatin1Char('/'));
    EXPECT_EQ(valueOf(reply, QStringLiteral("File"), QString()), QStringLiteral("resyncsnapshot"));
    EXPECT_EQ(valueOf(reply, QStringLiteral("Offset"), 99ull), 0ull);
}

} // namespace

TEST_F(SwitchingProcessTest, ASynchronousWindowHoldsItsRecordsFromMarkerToMarkerLessTheDataKinds)
{
    startNode(SYNC_SET, filterRules(SYNC_SET, 11, "sync"), &writeSyncRuleSet, true);
    if (IsSkipped() || HasFatalFailure())
        return;
    // Writes may be held until the distributor acknowledges them: every
    // write below waits for that, and nothing here times one.
    ASSERT_TRUE(writeSmallFile(tree() + "/warm.txt", "warm"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied(), PROJECTS_POLICY).size() >= 3; }));
    ASSERT_TRUE(writeSmallFile(tree() + "/before.txt", "before"));
    // Its close too (a close carries no path) lands before the window.
    ASSERT_TRUE(waitUntil([&] { return sequences(applied(), PROJECTS_POLICY).size() >= 6; }));

    QString const cookie = QStringLiteral("sync-window");
    expectSnapshotFileReply(beginWindow(moNode, cookie));
    ASSERT_TRUE(waitUntil([&] { return holdsMarker(snapshotRecords(snapshotPath()), 10, cookie); }));
    int const inside = 4;
    for (int i = 0; i < inside; ++i)
        ASSERT_TRUE(writeSmallFile(tree() + "/inside" + std::to_string(i) + ".txt", "inside"));
    // The kernel hands a file's release to the daemon after close() has
    // returned: the window ends once every record of the files written inside
    // it, their closes too, has reached the destination.
    ASSERT_TRUE(waitUntil([&] { return sequences(applied(), PROJECTS_POLICY).size() >= 3u * (2 + inside) + 1u; }));
    moNode.post(QStringLiteral("ResyncSnapshotEndPost"), cookieBody(cookie));
    ASSERT_TRUE(waitUntil([&] { return holdsMarker(snapshotRecords(snapshotPath()), 11, cookie); }));
    ASSERT_TRUE(writeSmallFile(tree() + "/after.txt", "after"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied(), PROJECTS_POLICY).size() >= 3u * (3 + inside) + 2u; }));

    QList<SnapshotRecord> const records = snapshotRecords(snapshotPath());
    ASSERT_GE(records.size(), 2);
    // From the start marker to the end marker, both included, all of the
    // window's mode.
    EXPECT_EQ(records.first().muiKind, unsigned(ePacketLogMsg));
    EXPECT_EQ(records.first().muiCode, 10u);
    EXPECT_EQ(records.first().msText, cookie);
    EXPECT_EQ(records.last().muiKind, unsigned(ePacketLogMsg));
    EXPECT_EQ(records.last().muiCode, 11u);
    EXPECT_EQ(records.last().msText, cookie);
    std::vector<quint64> held;
    for (SnapshotRecord const& record : records) {
        EXPECT_EQ(record.muiMode, 1u) << record.muiKind;
        // No header and no data records.
        EXPECT_TRUE(record.muiKind != ePacketLogHeader && record.muiKind != ePacketWrite &&
                    record.muiKind != ePacketWritePathPosix && record.muiKind != ePacketWritePathWin)
            << record.muiKind;
        EXPECT_FALSE(record.msPath.contains(QStringLiteral("before")) || record.msPath.contains(QStringLiteral("after")) ||
                     record.msPath.contains(QStringLiteral("warm")))
            << record.msPath.toStdString();
        held.push_back(record.muiSequence);
    }
    EXPECT_TRUE(strictlyIncreasing(held));
    // Each file written inside: its create, and one close per file.
    for (int i = 0; i < inside; ++i) {
        QString const name = QStringLiteral("inside%1.txt").arg(i);
        EXPECT_EQ(std::count_if(records.cbegin(), records.cend(),
                                [&](SnapshotRecord const& record) {
                                    return record.muiKind == ePacketCreateWin && record.msPath.endsWith(name);
                                }),
                  1)
            << name.toStdString();
    }
    EXPECT_EQ(std::count_if(records.cbegin(), records.cend(),
                            [](SnapshotRecord const& record) { return record.muiKind == ePacketClose; }),
              inside);
    // The destination got every record of the window: what the file lacks
    // of them is one write per file.
    std::vector<quint64> const routed = sequences(received(), PROJECTS_POLICY);
    std::size_t const between = static_cast<std::size_t>(
        std::count_if(routed.begin(), routed.end(), [&](quint64 s) { return s >= held.front() && s <= held.back(); }));
    EXPECT_EQ(between, held.size() + inside);

    // Found: the file goes; completion ends the window.
    moNode.post(QStringLiteral("ResyncSnapshotEndFoundPost"), cookieBody(cookie));
    EXPECT_TRUE(waitUntil([] { return !QFile::exists(snapshotPath()); }));
    moNode.post(QStringLiteral("ResyncCompletePost"));
    EXPECT_TRUE(moNode.waitForMetrics(QStringLiteral("ResyncronizingValue=0")));
    EXPECT_TRUE(moNode.stop());
}

TEST_F(SwitchingProcessTest, WithoutACaptureDaemonTheWindowIsRefusedWithAnEmptyReply)
{
    startNode(SYNC_SET, QByteArray(), &writeSyncRuleSet, false);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The command port is there to ask, but nothing answers it.
    XmlList const reply = beginWindow(moNode, QStringLiteral("no-daemon"));
    bool result = false;
    EXPECT_FALSE(reply.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Failed to log snapshot request")));
    EXPECT_EQ(moNode.systemLogLevel(QStringLiteral("Failed to log snapshot request")), 4u);
    EXPECT_TRUE(moNode.waitForMetrics(QStringLiteral("ResyncronizingValue=0")));
    EXPECT_TRUE(moNode.stop());
}

namespace {

unsigned const SENDER_SET = 4;

bool writeJournaledRuleSet()
{
    return DistributorTestNode::writeLocalRepositoryRuleSet(SENDER_SET, QStringLiteral("Documents"), 1, 1,
                                                            filterRules(SENDER_SET, 1, "journaled"));
}

// The body a message helper line "got <name> <machine> <cookie> <hex>" holds.
XmlList helperBody(QString const& line)
{
    XmlList body;
    QStringList const words = line.split(QLatin1Char(' '));
    if (words.size() != 5 || !body.fromBinary(QByteArray::fromHex(words[4].toLatin1())))
        body.clear();
    return body;
}

} // namespace

TEST_F(SwitchingProcessTest, ASenderKilledByTheSignalAbortsItsWindowAndTheQueuedRequestIsServed)
{
    startNode(SENDER_SET, filterRules(SENDER_SET, 1, "journaled"), &writeJournaledRuleSet, true);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The sender: a process of its own on this node.
    HubLineProgram sender;
    ASSERT_TRUE(sender.start(QStringLiteral(QUARN_MSG_HELPER),
                             {QStringLiteral("--name"), QStringLiteral("ResyncSender"), QStringLiteral("--group"),
                              QStringLiteral("ResyncSender")},
                             moNode.node().environment(), DistributorTestNode::WAIT_MS));
    ASSERT_GE(sender.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }), 0);
    XmlList const first = beginBody(QStringLiteral("killed"), SENDER_SET, DOCUMENTS_POLICY, QStringLiteral("Validate"));
    sender.command(QStringLiteral("send - Distributor Distributor ResyncSnapshotBeginRequest - ") +
                   QString::fromLatin1(first.toBinary().toHex()));
    int const replied =
        sender.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("got ResyncSnapshotBeginReply ")); });
    ASSERT_GE(replied, 0);
    EXPECT_TRUE(valueOf(helperBody(sender.lines()[replied]), QStringLiteral("Result"), false));
    ASSERT_TRUE(moNode.waitForMetrics(QStringLiteral("ResyncronizingValue=2")));

    // A second request waits behind the open window.
    XmlList const second = beginBody(QStringLiteral("queued"), SENDER_SET, DOCUMENTS_POLICY, QStringLiteral("Resync"));
    Msg(moNode.distributorAddress(), QStringLiteral("ResyncSnapshotBeginRequest"), second).send(true);
    ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("already performing snapshot, queue it")));
    EXPECT_FALSE(Msg::wait(QStringLiteral("ResyncSnapshotBeginReply"), 1).isValid());

    // kill -9 (QProcess::kill sends SIGKILL): the hub reports the exit, the
    // window is aborted and the queued request is served.
    sender.kill();
    Msg const served = Msg::wait(QStringLiteral("ResyncSnapshotBeginReply"), 30);
    ASSERT_TRUE(served.isValid());
    EXPECT_TRUE(served.get(QStringLiteral("Result"), false));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Resynchronization / Validate aborted")));
    EXPECT_EQ(moNode.systemLogLevel(QStringLiteral("Resynchronization / Validate aborted")), 4u);
    EXPECT_TRUE(moNode.waitForMetrics(QStringLiteral("ResyncronizingValue=1")));

    moNode.post(QStringLiteral("ResyncCompletePost"));
    EXPECT_TRUE(moNode.stop());
}

namespace {

using ControllerTesting::Recorder;

unsigned const IN_PROCESS_SET = 51;

// The controller built but not run, with no connection to a driver: the
// snapshot handlers make the window's markers themselves.
class MadeUpMarkersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
        sSender = new Recorder(QStringLiteral("ResyncSender"), QStringLiteral("ResyncSender"));
        ASSERT_TRUE(sSender->start());
        sStatistics = new Recorder(QStringLiteral("NodeMetrics"), QStringLiteral("Stats"));
        ASSERT_TRUE(sStatistics->start());
        QString const self = Quarn::Context::machineName().fullName();
        // This node's synchronous Projects into the local repository.
        ASSERT_TRUE(ControllerTesting::writeRuleSet(IN_PROCESS_SET, {}, {ControllerTesting::repository(9, self, self)}));
    }

    static void TearDownTestSuite()
    {
        delete sStatistics;
        sStatistics = nullptr;
        delete sSender;
        sSender = nullptr;
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::tmp()));
        sSender->clear();
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
        ControllerProbe::syncCollector(*mController) = nullptr;
        RulesPtr const rules = boost::make_shared<Rules>(static_cast<int>(IN_PROCESS_SET));
        ASSERT_TRUE(rules->isValid());
        ASSERT_EQ(rules->policyCommsMode(ControllerTesting::PROJECTS), eCommsSync);
        ASSERT_TRUE(rules->createRoutes(ControllerProbe::dispatchers(*mController)));
        ControllerProbe::rules(*mController) = rules;
    }

    void TearDown() override { mController.reset(); }

    Msg fromSender(QString const& name, XmlList const& body) const
    {
        return Msg(Quarn::Authorization(), MsgAddress(QStringLiteral("ResyncSender"), QStringLiteral("ResyncSender")),
                   Quarn::Context::address(), name, body);
    }

    ControllerProbe::LogLines mLog;
    std::unique_ptr<Controller> mController;

    static DispatchTestHub* sHub;
    static Recorder* sSender;
    static Recorder* sStatistics;
};

DispatchTestHub* MadeUpMarkersTest::sHub = nullptr;
Recorder* MadeUpMarkersTest::sSender = nullptr;
Recorder* MadeUpMarkersTest::sStatistics = nullptr;

} // namespace

TEST_F(MadeUpMarkersTest, ASynchronousWindowIsOpenedAndClosedByTheControllersOwnMarkers)
{
    Controller& c = *mController;
    QString const cookie = QStringLiteral("made-up");
    ControllerProbe::handle(c, QStringLiteral("ResyncSnapshotBeginRequest"),
                            fromSender(QStringLiteral("ResyncSnapshotBeginRequest"),
                                       beginBody(cookie, IN_PROCESS_SET, ControllerTesting::PROJECTS,
                                                 QStringLiteral("Resync"))));
    ASSERT_TRUE(ControllerTesting::waitUntil(
        [] { return !sSender->received(QStringLiteral("ResyncSnapshotBeginReply")).empty(); }));
    expectSnapshotFileReply(sSender->received(QStringLiteral("ResyncSnapshotBeginReply")).front().moBody);
    // The start marker opened the window and is its first record.
    EXPECT_TRUE(ControllerProbe::writingSnapshotLog(c));

    ControllerProbe::handle(c, QStringLiteral("ResyncSnapshotEndPost"),
                            fromSender(QStringLiteral("ResyncSnapshotEndPost"), cookieBody(cookie)));
    EXPECT_FALSE(ControllerProbe::writingSnapshotLog(c));
    QList<SnapshotRecord> const records = snapshotRecords(snapshotPath());
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].muiCode, 10u);
    EXPECT_EQ(records[1].muiCode, 11u);
    for (SnapshotRecord const& record : records) {
        EXPECT_EQ(record.muiKind, unsigned(ePacketLogMsg));
        EXPECT_EQ(record.msText, cookie);
        EXPECT_EQ(record.muiMode, unsigned(eCommsSync));
    }
    ControllerProbe::handle(c, QStringLiteral("ResyncCompletePost"),
                            fromSender(QStringLiteral("ResyncCompletePost"), HubNode::emptyList()));
    EXPECT_FALSE(QFile::exists(snapshotPath()));
}
