// Two nodes whose hubs the multiplexer links, a distributor program on each:
// what node A captures reaches node B's repository through A's remote
// dispatcher, B's net collector and B's local dispatcher, with account names;
// B's acknowledgements advance A's journal; A holds its entries while B is
// away and B applies each once when it is back. B's net collector refuses
// nodes its rules do not name and ends a link that sends an oversized entry.

#include "replication/distributor/filelogstate.h"
#include "replication/distributor/tests/distributortwonodes.h"

#include "filterdriver/fuse/tests/qfjournal.h"
#include "filtertools/tests/logrecordsamples.h"
#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/extent.h"
#include "baselibrary/msgcondition.h"

#include <QHostInfo>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <set>

namespace {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

int const WAIT_MS = DistributorTwoNodes::WAIT_MS;
QString const ALPHA = DistributorTwoNodes::ALPHA;
QString const BETA = DistributorTwoNodes::BETA;

bool waitFor(std::function<bool()> const& condition, int timeoutMs = WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The records of A's journals about the files: their creates (which carry
// the path) and what followed on the same file ids.
std::vector<JournalRecord> journalled(DistributorTestNode& node, QStringList const& files)
{
    std::vector<JournalRecord> all;
    QDir const directory(node.home() + QStringLiteral("/filter/log"));
    for (QString const& name : directory.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        for (JournalRecord const& record : readJournal(directory.filePath(name).toStdString()).mtRecords)
            all.push_back(record);
    }
    std::sort(all.begin(), all.end(),
              [](JournalRecord const& x, JournalRecord const& y) { return x.muiSequence < y.muiSequence; });
    std::set<std::uint32_t> ids;
    std::vector<JournalRecord> found;
    for (JournalRecord const& record : all) {
        QString const path = QString::fromStdString(record.msPath);
        bool named = false;
        for (QString const& file : files)
            named = named || path.endsWith(QLatin1Char('/') + file);
        if (named && record.muiType == ePacketCreateWin)
            ids.insert(record.muiFileId);
        else if (!path.isEmpty() && record.muiType == ePacketCreateWin)
            ids.erase(record.muiFileId);
        if (ids.count(record.muiFileId) != 0 &&
            (named || record.muiType == ePacketWrite || record.muiType == ePacketClose ||
             record.muiType == ePacketWritePathWin))
            found.push_back(record);
    }
    return found;
}

int closes(std::vector<JournalRecord> const& records)
{
    return static_cast<int>(std::count_if(records.cbegin(), records.cend(),
                                          [](JournalRecord const& record) { return record.muiType == ePacketClose; }));
}

std::uint64_t lastSequence(std::vector<JournalRecord> const& records)
{
    std::uint64_t last = 0;
    for (JournalRecord const& record : records)
        last = std::max(last, record.muiSequence);
    return last;
}

// The acknowledged journal position A's state file holds.
std::uint64_t acknowledgedAt(DistributorTestNode& node)
{
    QFile file(node.runtime() + QStringLiteral("/dis-state"));
    FileLogState state;
    if (file.open(QIODevice::ReadOnly))
        state.decode(file.readAll(), QString());
    return state.mulCurrentAck;
}

QString appliedLine(std::uint64_t sequence)
{
    return QStringLiteral("%1 1 %2").arg(ALPHA).arg(sequence);
}

// The sending end of a link to B's net collector, driven by the test
// console.
class LinkToB {
public:
    bool connect()
    {
        XmlList const details = Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, MsgAddress(),
                                                                 Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                                 Quarn::Datachannel::eCompressionDefault);
        MsgAddress const collector(Quarn::MachineName(BETA), QStringLiteral("NetCollector"),
                                   QStringLiteral("Distributor"));
        if (!Msg(collector, QStringLiteral("DispatcherConnect"), details).send(true))
            return false;
        Msg const reply = Msg::wait(QStringLiteral("NetCollectorConnect"), WAIT_MS / 1000);
        if (!reply.isValid())
            return false;
        moChannel =
            Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), reply.body(), Quarn::Authorization());
        return moChannel.isValid();
    }

    // An entry of A's Documents (rule 1 of the rule set both nodes run).
    bool sendEntry(std::uint64_t sequence)
    {
        LogRecordSamples::Sample sample(ePacketWritePathWin, sequence, 1, 16);
        LogRecord* const view = sample.record();
        view->flags = 0;
        view->ruleSet = DistributorTwoNodes::RULE_SET;
        std::uint32_t rule = 1;
        view->rules.length = 4;
        view->rules.data = reinterpret_cast<char*>(&rule);
        std::vector<unsigned char> const bytes = LogRecordSamples::pack(view);
        LogEntry entry;
        Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
        if (bytes.empty() || !entry.receive(cursor))
            return false;
        LogHeader header;
        header.setType(LogHeader::eLogTypeEntry);
        header.setPolicyIds({1});
        header.setSourceMachine(Quarn::HashedString(ALPHA));
        return entry.send(moChannel, header) && moChannel.flushPolled() == Quarn::Datachannel::eOk;
    }

    // A well-formed header announcing a body larger than any record: the
    // image of an ordinary header with its body size, the word before the
    // end mark, raised past the cap.
    bool sendOversizedHeader()
    {
        LogHeader header;
        header.setType(LogHeader::eLogTypeEntry);
        header.setPolicyIds({1});
        header.setSequence(1);
        header.setSourceMachine(Quarn::HashedString(ALPHA));
        header.setBodySize(0x1234);
        Quarn::Extent image;
        if (!header.encode(image) || image.size() < 8)
            return false;
        QByteArray bytes(image.data(), static_cast<qsizetype>(image.size()));
        qsizetype const at = bytes.size() - 8;
        auto word = [&bytes](qsizetype offset) {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value |= std::uint32_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
            return value;
        };
        if (word(at) != 0x1234 || word(at + 4) != LOG_HEADER_END_MAGIC)
            return false;
        std::uint32_t const oversized = LOG_RECORD_BUFFER_MAX + 1;
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(oversized >> (8 * i));
        return moChannel.send(Quarn::Extent(bytes.data(), static_cast<unsigned>(bytes.size())), false) ==
                   Quarn::Datachannel::eOk &&
               moChannel.flushPolled() == Quarn::Datachannel::eOk;
    }

private:
    Quarn::Datachannel moChannel;
};

// A bandwidth schedule that stops every transfer, all day every day.
bool writeStopSchedule(QString const& path)
{
    XmlList defaults = HubNode::emptyList();
    defaults.set(QStringLiteral("BandwidthValue"), 0, XmlList::eSetModify);
    defaults.set(QStringLiteral("BandwidthUnitIndex"), 3, XmlList::eSetModify);
    XmlList bandwidth = defaults.clone();
    XmlList days = HubNode::emptyList();
    for (char const* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})
        days.set(QStringLiteral("Day"), QString::fromLatin1(day), XmlList::eSetCreate);
    XmlList item = HubNode::emptyList();
    item.set(QStringLiteral("StartTime"), QStringLiteral("00:00:00"), XmlList::eSetModify);
    item.set(QStringLiteral("DurationHour"), 23u, XmlList::eSetModify);
    item.set(QStringLiteral("DurationMinute"), 59u, XmlList::eSetModify);
    item.set(QStringLiteral("Bandwidth"), bandwidth, XmlList::eSetModify);
    item.set(QStringLiteral("DayList"), days, XmlList::eSetModify);
    XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("ScheduleItem"), item, XmlList::eSetCreate);
    XmlList file = HubNode::emptyList();
    file.set(QStringLiteral("DefaultBandwidth"), defaults, XmlList::eSetModify);
    file.set(QStringLiteral("ScheduleList"), list, XmlList::eSetModify);
    return DistributorTestNode::writeFile(path, file.toBinary());
}

// The sequences of A's Documents entries B's repository applied, in order.
std::vector<std::uint64_t> appliedSequences(DistributorTwoNodes const& nodes)
{
    std::vector<std::uint64_t> found;
    for (QString const& line : nodes.appliedAtB()) {
        QStringList const fields = line.split(QLatin1Char(' '));
        if (fields.size() == 3 && fields[0] == ALPHA && fields[1] == QLatin1String("1"))
            found.push_back(fields[2].toULongLong());
    }
    return found;
}

} // namespace

// A's replication to B is stopped by its bandwidth schedule while A captures:
// the entries wait in A's disk cache (the journal counts them delivered).
// New rule sets that keep the destination under another schedule keep its
// dispatcher and what it holds; so does a distributor killed and started
// again, whose cache lies under the old schedule's name (the journal no
// longer holds those entries). Once a rule set lifts the limit, B has
// applied every entry once, in the order captured, and nothing said the
// destination was dropped.
TEST(DistributorTwoNodesTest, ABacklogHeldUnderAScheduleGoesOnAcrossRuleSetsThatKeepItsNode)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    DistributorTwoNodes nodes;
    DistributorTestNode& a = nodes.a();
    ASSERT_TRUE(nodes.prepare(QStringLiteral("stop.sch")));
    unsigned const halted = DistributorTwoNodes::RULE_SET + 1;
    unsigned const open = DistributorTwoNodes::RULE_SET + 2;
    ASSERT_TRUE(writeStopSchedule(DistributorTwoNodes::rulesDirectory(a) + QStringLiteral("/stop.sch")));
    // The later sets give the driver the same capture rules, so that what
    // is captured still carries the set B runs.
    ASSERT_TRUE(DistributorTwoNodes::writeSenderRuleSet(DistributorTwoNodes::rulesDirectory(a, halted),
                                                        QStringLiteral("halt.sch")));
    ASSERT_TRUE(writeStopSchedule(DistributorTwoNodes::rulesDirectory(a, halted) + QStringLiteral("/halt.sch")));
    ASSERT_TRUE(DistributorTwoNodes::writeSenderRuleSet(DistributorTwoNodes::rulesDirectory(a, open)));
    // A memory queue this small sends every entry to the disk cache.
    XmlList config = HubNode::emptyList();
    config.set(QStringLiteral("MaxMemoryCache"), 4096ull, XmlList::eSetModify);
    ASSERT_TRUE(DistributorTestNode::writeFile(a.home() + QStringLiteral("/db/config/distributor.cfg"),
                                               config.toBinary()));
    ASSERT_TRUE(nodes.startB());
    std::string failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(a.logKeeper().waitFor(QStringLiteral("Stop data transfer for connection to %1m"), WAIT_MS));

    QStringList files;
    for (int i = 0; i < 12; ++i)
        files << QStringLiteral("held%1.txt").arg(i);
    for (QString const& name : files)
        ASSERT_TRUE(nodes.writeInTree(name, QByteArray("held back ") + name.toUtf8()));
    std::vector<JournalRecord> records;
    ASSERT_TRUE(waitFor([&] {
        records = journalled(a, files);
        return closes(records) == static_cast<int>(files.size());
    }));
    std::uint64_t const last = lastSequence(records);
    ASSERT_TRUE(waitFor([&] { return acknowledgedAt(a) >= last; })) << "the disk cache did not take the backlog";
    EXPECT_TRUE(appliedSequences(nodes).empty()) << "the schedule let entries through";

    // Another schedule that stops transfers: the dispatcher and its cache
    // stay.
    ASSERT_TRUE(DistributorTestNode::activateRules(halted, WAIT_MS / 1000));
    EXPECT_TRUE(a.waitForTrace(QStringLiteral("Keep dispatcher")));
    // A distributor killed and started again finds the cache under the old
    // schedule's name and takes it over.
    a.killDistributor();
    ASSERT_TRUE(a.startDistributor() && a.waitDistributorReady(WAIT_MS));
    EXPECT_TRUE(a.logKeeper().waitFor(QStringLiteral("under another bandwidth schedule is sent"), WAIT_MS));

    // The limit goes: everything held reaches B once, in order, and what is
    // captured afterwards comes behind it.
    ASSERT_TRUE(DistributorTestNode::activateRules(open, WAIT_MS / 1000));
    ASSERT_TRUE(a.logKeeper().waitFor(QStringLiteral("Set bandwidth throttle to unlimited"), WAIT_MS));
    ASSERT_TRUE(nodes.writeInTree(QStringLiteral("after.txt")));
    std::vector<JournalRecord> afterwards;
    ASSERT_TRUE(waitFor([&] {
        afterwards = journalled(a, {QStringLiteral("after.txt")});
        return closes(afterwards) == 1;
    }));
    std::uint64_t const end = lastSequence(afterwards);
    ASSERT_TRUE(waitFor([&] {
        std::vector<std::uint64_t> const applied = appliedSequences(nodes);
        return std::find(applied.cbegin(), applied.cend(), end) != applied.cend();
    })) << nodes.appliedAtB().join(QLatin1Char('|')).toStdString();
    std::vector<std::uint64_t> const applied = appliedSequences(nodes);
    EXPECT_TRUE(std::is_sorted(applied.cbegin(), applied.cend()));
    EXPECT_EQ(std::set<std::uint64_t>(applied.cbegin(), applied.cend()).size(), applied.size()) << "applied twice";
    for (JournalRecord const& record : records)
        EXPECT_EQ(std::count(applied.cbegin(), applied.cend(), record.muiSequence), 1) << record.muiSequence;
    EXPECT_TRUE(a.logKeeper().matching(QStringLiteral("is no longer required")).empty());
    nodes.stop();
}

TEST(DistributorTwoNodesTest, CapturedFilesReachTheOtherNodeOnceAcrossItsRestart)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    DistributorTwoNodes nodes;
    DistributorTestNode& a = nodes.a();
    ASSERT_TRUE(nodes.prepare());
    ASSERT_TRUE(nodes.startB());
    std::string failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    ASSERT_TRUE(a.logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));
    EXPECT_EQ(a.logKeeper().matching(QStringLiteral("Connected to node %1m")).front().msFirstValue,
              QStringLiteral("hostb"));

    // A file written under A's protected tree: every record of it is
    // applied at B, the create carries the account names, and B's
    // acknowledgements move A's journal position past it.
    ASSERT_TRUE(nodes.writeInTree(QStringLiteral("first.txt")));
    std::vector<JournalRecord> records;
    ASSERT_TRUE(waitFor([&] {
        records = journalled(a, {QStringLiteral("first.txt")});
        return closes(records) == 1;
    }));
    std::uint64_t const first = lastSequence(records);
    ASSERT_TRUE(waitFor([&] { return nodes.appliedAtB().contains(appliedLine(first)); }))
        << nodes.appliedAtB().join(QLatin1Char('|')).toStdString();
    for (JournalRecord const& record : records)
        EXPECT_TRUE(nodes.appliedAtB().contains(appliedLine(record.muiSequence))) << record.muiSequence;
    auto create = std::find_if(records.cbegin(), records.cend(),
                               [](JournalRecord const& record) { return record.muiType == ePacketCreateWin; });
    ASSERT_NE(create, records.cend());
    QString const root = QStringLiteral("\\\\%1\\root").arg(QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0));
    QString const named = QStringLiteral("%1 %2 %3|%3").arg(ALPHA).arg(create->muiSequence).arg(root);
    EXPECT_TRUE(nodes.namesAtB().contains(named)) << nodes.namesAtB().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(waitFor([&] { return acknowledgedAt(a) >= first; })) << acknowledgedAt(a) << " " << first;

    // B's hub goes: A's dispatcher turns to its disk cache and says so, and
    // holds what A captures meanwhile.
    QString const caching = QStringLiteral("Using disk cache for connection to node %1m");
    auto count = [&a](QString const& text) { return a.logKeeper().matching(text).size(); };
    std::size_t const cachedBefore = count(caching);
    ASSERT_TRUE(nodes.stopB());
    ASSERT_TRUE(waitFor([&] { return count(caching) > cachedBefore; }));
    EXPECT_EQ(a.logKeeper().matching(caching).back().msFirstValue, QStringLiteral("hostb"));
    QStringList const later{QStringLiteral("second.txt"), QStringLiteral("third.txt"), QStringLiteral("fourth.txt")};
    for (QString const& name : later)
        ASSERT_TRUE(nodes.writeInTree(name));
    ASSERT_TRUE(waitFor([&] {
        records = journalled(a, later);
        return closes(records) == 3;
    }));
    // (What the disk cache holds counts as acknowledged at A's input.)
    std::uint64_t const last = lastSequence(records);

    // B comes back: every record applied exactly once, and A's journal
    // position moves on.
    int const connects = static_cast<int>(a.logKeeper().matching(QStringLiteral("Connected to node %1m")).size());
    ASSERT_TRUE(nodes.startB());
    EXPECT_TRUE(waitFor([&] {
        return static_cast<int>(a.logKeeper().matching(QStringLiteral("Connected to node %1m")).size()) > connects;
    }));
    ASSERT_TRUE(waitFor([&] { return nodes.appliedAtB().contains(appliedLine(last)); }))
        << nodes.appliedAtB().join(QLatin1Char('|')).toStdString();
    QStringList const applied = nodes.appliedAtB();
    for (JournalRecord const& record : journalled(a, QStringList(later) << QStringLiteral("first.txt")))
        EXPECT_EQ(applied.count(appliedLine(record.muiSequence)), 1) << record.muiSequence;
    EXPECT_EQ(static_cast<int>(std::set<QString>(applied.cbegin(), applied.cend()).size()), applied.size());
    EXPECT_TRUE(waitFor([&] { return acknowledgedAt(a) >= last; })) << acknowledgedAt(a) << " " << last;
    nodes.stop();
}

TEST(DistributorTwoNodesTest, UnnamedNodesAreRefusedAndAnOversizedEntryEndsOnlyItsLink)
{
    DistributorTwoNodes nodes;
    DistributorTestNode& a = nodes.a();
    DistributorTestNode& b = nodes.b();
    ASSERT_TRUE(nodes.prepare());
    ASSERT_TRUE(nodes.startB());
    std::string failure;
    ASSERT_TRUE(nodes.startA(failure, false)) << failure;

    // B's own machine is no sender of B's rules: its connect is refused.
    HubLineProgram helper;
    ASSERT_TRUE(b.node().attach(helper, QStringLiteral(QUARN_MSG_HELPER)));
    ASSERT_GE(helper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }), 0);
    XmlList const details = Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, MsgAddress(),
                                                             Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                             Quarn::Datachannel::eCompressionDefault);
    helper.command(QStringLiteral("send - NetCollector Distributor DispatcherConnect - ") +
                   QString::fromLatin1(details.toBinary().toHex()));
    // B's hub sends its system-log entries to the master's log keeper.
    DistributorTestLogKeeper& log = a.logKeeper();
    QString const refused = QStringLiteral("Refused a replication connection from node %1m");
    ASSERT_TRUE(log.waitFor(refused, WAIT_MS));
    ASSERT_EQ(log.matching(refused).size(), 1u);
    EXPECT_EQ(log.matching(refused).front().muiLevel, 4u);
    EXPECT_EQ(log.matching(refused).front().msFirstValue, QStringLiteral("hostb"));

    // A is: an oversized entry ends the link with one log entry and one
    // resynchronisation request.
    LinkToB link;
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(link.sendOversizedHeader());
    QString const invalid = QStringLiteral("Invalid replication data from node %1m");
    ASSERT_TRUE(log.waitFor(invalid, WAIT_MS));
    EXPECT_EQ(log.matching(invalid).front().muiLevel, 4u);
    EXPECT_EQ(log.matching(invalid).front().msFirstValue, QStringLiteral("hosta"));
    ASSERT_TRUE(b.waitForTrace(QStringLiteral("network log decode error"), 1, WAIT_MS, QStringLiteral("distributor-")));

    // The next connect works and its entry reaches B's repository.
    LinkToB again;
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.sendEntry(900001));
    EXPECT_TRUE(waitFor([&] { return nodes.appliedAtB().contains(appliedLine(900001)); }))
        << nodes.appliedAtB().join(QLatin1Char('|')).toStdString();
    helper.drain();
    for (QString const& line : helper.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("got NetCollectorConnect"))) << line.toStdString();
    EXPECT_EQ(log.matching(invalid).size(), 1u);
    EXPECT_EQ(b.traceLines(QStringLiteral("distributor-"), QStringLiteral("Internal resync needed")).size(), 1);
    nodes.stop();
}
