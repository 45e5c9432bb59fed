/*
 * Drives a log keeper on a test node from outside and checks what it leaves behind: records in the
 * index, files in its saves directory, trace lines and messages to an Inbox. Records go in through
 * log() or as hand-built messages and are handled asynchronously, so a test waits for a record, a
 * message or a trace line before it checks, and often sends one last record as the marker that the
 * earlier ones are done. Kills of the keeper or of its search server in between test the numbering
 * and the queue. Some tests call filter, queue and name functions directly, without a node.
 */
#include "logkeeper/tests/logkeepernode.h"

#include "baselibrary/results.h"
#include "logkeeper/logcomposer.h"
#include "logkeeper/logkeepermessages.h"
#include "logkeeper/readhandler.h"
#include "logkeeper/recordqueue.h"
#include "logkeeper/writehandler.h"
#include "monitor/mailnotifier/tests/smtpsink.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <thread>

namespace {

// A MsgCondition that overrides nothing, for the index calls below that need one passed in.
class LogKeeperNodeNever : public Quarn::MsgCondition {
};

// Inbox::take() is given seconds while the node's waits count in milliseconds; deriving one from
// the other keeps both bounds alike. The division drops fractions, so a WAIT_MS below 1000 would
// give 0.
int const WAIT_SECONDS = LogKeeperNode::WAIT_MS / 1000;

// The records holding `text` are `count` in all.
std::function<bool(QList<IndexRecord> const&)> holdingCount(QString const& text, qsizetype count)
{
    // At least `count` records satisfy the wait, so a surplus does not make it run out; tests that
    // need an exact number check it afterwards. The text is captured by value because the returned
    // function outlives the argument it was made from.
    return [text, count](QList<IndexRecord> const& all) { return LogKeeperNode::holding(all, text).size() >= count; };
}

// The sequence numbers of the index are 1 to the highest, each once.
::testing::AssertionResult numberedOnce(QList<IndexRecord> const& all)
{
    // Distinct numbers above 0 whose count equals the highest of them can only be 1 to that
    // highest. For 1, 2, 4 there are 3 records up to 4, which fails as a gap; 1, 2, 2 fails at the
    // repeat. An empty list passes, with 0 records up to 0.
    QSet<unsigned long long> seen;
    unsigned long long highest = 0;
    for (IndexRecord const& record : all) {
        unsigned long long const number = record.value(LogFields::SEQUENCE_NUMBER).toULongLong();
        if (seen.contains(number))
            return ::testing::AssertionFailure() << "number " << number << " twice";
        seen.insert(number);
        highest = std::max(highest, number);
    }
    if (static_cast<unsigned long long>(seen.size()) != highest)
        return ::testing::AssertionFailure() << seen.size() << " records up to " << highest;
    return ::testing::AssertionSuccess();
}

// Each test gets a node and a log keeper of its own, so no test sees another's records or trace
// lines. When the start fails, SetUp returns before the inbox is made; TearDown still runs then,
// and its reset() of an empty pointer does nothing.
class LogKeeperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moNode.start());
        // The message names that the tests take from the inbox are all listed here. A test that
        // waits for another message has to add its name, and the inbox is made after the node
        // because it needs a running hub to hear from.
        mpoInbox = std::make_unique<Inbox>(QStringList{
            LogKeeperMessages::ERROR_LOG_UPDATE_REPLY, LogKeeperMessages::RECOUNT_ERRORS,
            LogKeeperMessages::PURGED_LOGS, LogKeeperMessages::START_READER_REPLY, LogKeeperMessages::LOG_POST,
            LogKeeperMessages::LIVE_LOG, LogKeeperMessages::FINISHED_SENDING_MESSAGES,
            LogKeeperMessages::FINISHED_UPDATE});
    }
    void TearDown() override { mpoInbox.reset(); }

    LogKeeperNode moNode;
    std::unique_ptr<Inbox> mpoInbox;
};

TEST_F(LogKeeperTest, NumbersRecordsInOrderAndGoesOnAfterARestart)
{
    for (int i = 1; i <= 41; ++i)
        moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("numbered %1s"),
                   {QString::number(i)});
    // Everything from here on reads the index, which the records reach some time after log() has
    // returned.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("numbered"), 41)));
    QList<IndexRecord> const first = LogKeeperNode::holding(moNode.records(), QStringLiteral("numbered"));
    for (int i = 1; i < first.size(); ++i) {
        // Received in order, numbered in order.
        EXPECT_LT(first[i - 1].value(LogFields::SEQUENCE_NUMBER).toULongLong(),
                  first[i].value(LogFields::SEQUENCE_NUMBER).toULongLong());
        // The list index lags the text by one: first[1] holds "numbered 2". Starting at 1 also
        // gives the comparison above a left neighbour in every round.
        EXPECT_EQ(first[i].value(LogFields::LOG), QStringLiteral("numbered %1").arg(i + 1));
    }
    // Relies on records() giving the records by rising number, so that the last one carries the
    // highest number given out before the kill.
    unsigned long long const highest = moNode.records().last().value(LogFields::SEQUENCE_NUMBER).toULongLong();

    moNode.killKeeper();
    // Sent while no log keeper runs: the hub keeps them and hands them on later.
    for (int i = 1; i <= 3; ++i)
        moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("while stopped %1s"),
                   {QString::number(i)});
    ASSERT_TRUE(moNode.startKeeper());
    moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("after the restart"));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("after the restart"), 1)));
    // Waited for separately, because the new record being in the index does not by itself say that
    // the three held ones are.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("while stopped"), 3)));
    QList<IndexRecord> const all = moNode.records();
    EXPECT_TRUE(numberedOnce(all));
    QList<IndexRecord> const stopped = LogKeeperNode::holding(all, QStringLiteral("while stopped"));
    for (int i = 0; i < stopped.size(); ++i) {
        // The new process has to go on above the highest number of the old one. Starting again at
        // 1, or at a number remembered from before the last records, would fail here or in
        // numberedOnce().
        EXPECT_GT(stopped[i].value(LogFields::SEQUENCE_NUMBER).toULongLong(), highest);
        EXPECT_EQ(stopped[i].value(LogFields::LOG), QStringLiteral("while stopped %1").arg(i + 1));
        // Records that were sent while no log keeper ran are marked as historical.
        EXPECT_EQ(stopped[i].value(LogFields::HISTORICAL), QStringLiteral("1"));
    }
    // Nothing numbered before the restart is given out again.
    EXPECT_EQ(LogKeeperNode::holding(all, QStringLiteral("numbered")).size(), 41);
}

// Two clients write `count` records each, tagged with `phase`, as fast as they
// can, each from a context of its own. Each phase names its contexts anew:
// the hub refuses a name still attached, and the last phase's contexts may
// not have been detached yet when the next one starts.
void flood(QString const& phase, int count)
{
    auto const client = [phase, count](QString const& name) {
        Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, name, name,
                               name);
        // A failed attach ends this client's thread alone and marks the test as failed. The other
        // client goes on, and both joins below still return.
        ASSERT_TRUE(static_cast<bool>(context));
        for (int i = 0; i < count; ++i) {
            Quarn::Log entry;
            entry.initialiseMessage(QStringLiteral("Flood"), eLogLevelInformation, Quarn::Log::Attributes());
            // Phase, client and counter make each text unique, for example "during ClientA during
            // record 0". Tests count a phase by its name followed by a space, and find
            // written-twice records by comparing texts.
            entry << QStringLiteral("%1s %2s record %3s") << phase << name << QString::number(i);
            entry.sendMessage();
        }
        // Stays attached until its records have left for the hub.
        Quarn::Msg::flush();
        Quarn::Msg::wait(1);
    };
    // Returns once both clients are done, with 2 * `count` records sent in all: a count of 500
    // makes 1000 records.
    std::thread first(client, QStringLiteral("ClientA ") + phase);
    std::thread second(client, QStringLiteral("ClientB ") + phase);
    first.join();
    second.join();
}

TEST_F(LogKeeperTest, RecordsSurviveKillsOfTheKeeperAndOfItsServer)
{
    // A kill -9 in the middle of a flood: every number given out is in the
    // index once, whatever was still on its way to the dead process.
    std::thread during([] { flood(QStringLiteral("during"), 500); });
    // The result is kept and asserted only after the join. An ASSERT here would return from the
    // test with the thread still joinable, and destroying such a thread ends the whole program.
    // Waiting for 200 of the 1000 records aims the kill at the middle of the flood, with records
    // written, queued and still on their way.
    bool const some = moNode.waitForRecords(holdingCount(QStringLiteral("during "), 200));
    moNode.killKeeper();
    during.join();
    ASSERT_TRUE(some);

    // Sent while no log keeper runs: all of them come after the restart.
    flood(QStringLiteral("meanwhile"), 500);
    ASSERT_TRUE(moNode.startKeeper());
    // Both clients' 500 records, so nothing that the hub held for the stopped keeper is lost.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("meanwhile "), 1000)));

    // The server killed: records the log keeper took wait in its queue and
    // are written once it has started its server again; a kill of the log
    // keeper after that neither numbers nor writes any of them again.
    qint64 const server = moNode.serverPid();
    // Needed before the kill: a process id of 0 would make kill() signal the test's own process
    // group.
    ASSERT_NE(server, 0);
    ::kill(static_cast<pid_t>(server), SIGKILL);
    flood(QStringLiteral("serverless"), 100);
    // Shows that the path under test was really taken, a write that failed and stayed in the
    // queue. The counts alone would also come out right if the records had been written by a
    // server that was never missed.
    EXPECT_TRUE(moNode.waitForTraceLine(QStringLiteral("kept and tried again")));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("serverless "), 200)));
    moNode.killKeeper();
    ASSERT_TRUE(moNode.startKeeper());
    // The 200 records were in the index before this kill, so the wait shows that they are still
    // there after the restart. A second copy of one would not disturb it, which is why the checks
    // below look for repeats.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("serverless "), 200)));

    QList<IndexRecord> const all = moNode.records();
    EXPECT_TRUE(numberedOnce(all));
    // A record written again under a new number would leave numberedOnce() content. It shows here
    // instead: the texts are unique, so a set smaller than the list means that some record is
    // there twice.
    QSet<QString> texts;
    for (IndexRecord const& record : LogKeeperNode::holding(all, QStringLiteral(" record ")))
        texts.insert(record.value(LogFields::LOG));
    // No record is written twice.
    EXPECT_EQ(texts.size(), LogKeeperNode::holding(all, QStringLiteral(" record ")).size());
    // Records the server refuses are set aside in this file. A server that is gone is not a
    // refusal, so its records must wait in the queue and not end up here.
    EXPECT_FALSE(QFileInfo::exists(moNode.saves() + QStringLiteral("/RejectedRecords")));
}

TEST_F(LogKeeperTest, AKilledServerIsStartedAgainAndTheRecordsFollowWithinAMinute)
{
    flood(QStringLiteral("before"), 50);
    // The two clients send 100 records in all. Half of them in the index is enough to show that
    // the server works before it is killed.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("before "), 50)));
    qint64 const keeper = moNode.keeperPid();
    qint64 const server = moNode.serverPid();
    ASSERT_NE(server, 0);
    // The clock starts before the kill, so the minute covers noticing the loss, starting a new
    // server, connecting to it and writing what has queued up.
    QElapsedTimer since;
    since.start();
    ::kill(static_cast<pid_t>(server), SIGKILL);
    // Records sent while the server is down wait in the queue; the log
    // keeper starts a new server and they are searchable within a minute.
    flood(QStringLiteral("afterkill"), 50);
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("afterkill "), 50)));
    EXPECT_LT(since.elapsed(), 60000);
    // The same keeper process with another server process: the recovery happened inside the keeper
    // and not through a restart of the keeper itself.
    EXPECT_EQ(moNode.keeperPid(), keeper);
    EXPECT_NE(moNode.serverPid(), server);
    // The writer reconnects by itself, and may write the records before
    // the log keeper's own connection to the new server says it runs.
    EXPECT_TRUE(moNode.waitForTraceLine(QStringLiteral("the search server runs again")));
    EXPECT_TRUE(numberedOnce(moNode.records()));
}

TEST_F(LogKeeperTest, QueuedRecordsTheIndexHoldsAreNotWrittenAgain)
{
    for (int i = 1; i <= 3; ++i)
        moNode.log(QStringLiteral("Batch"), eLogLevelInformation, QStringLiteral("committed %1s"),
                   {QString::number(i)});
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("committed"), 3)));
    QList<IndexRecord> const committed = LogKeeperNode::holding(moNode.records(), QStringLiteral("committed"));
    // Taken over all records, not just the committed ones, because the node's own records are
    // numbered in the same sequence and may lie above them.
    unsigned long long const highest = moNode.records().last().value(LogFields::SEQUENCE_NUMBER).toULongLong();
    moNode.killKeeper();

    // The queue as a kill leaves it between a batch's commit and its
    // release: the committed records still queued, then two that are not.
    {
        // The block ends the queue object before the log keeper starts and opens the queue in the
        // same directory. The keeper was killed above, so at no time do both work on it.
        RecordQueue queue(moNode.saves());
        ASSERT_TRUE(queue.open());
        LogComposer composer(moNode.saves());
        auto const put = [&](unsigned long long sequence, QString const& text) {
            Quarn::XmlList body;
            body.set(QStringLiteral("Category"), QStringLiteral("Batch"), Quarn::XmlList::eSetCreate);
            body.set(QStringLiteral("Arg"), text, Quarn::XmlList::eSetCreate);
            // The composer numbers a record one above what it is set to: for record 42 it is set
            // to 41. The check below confirms the number before the request is queued under it,
            // since a request and its queue entry have to agree.
            composer.sequence(sequence - 1);
            LogComposer::Record const record = composer.writeLog(body, Quarn::Context::address());
            ASSERT_EQ(record.row.value(nullptr, LogFields::SEQUENCE_NUMBER).toULongLong(), sequence);
            ASSERT_TRUE(queue.put(sequence, record.request));
        };
        // The copies carry the numbers that the index already holds. If the keeper wrote them
        // again, numberedOnce() would meet the same number twice and the count of 3 would not
        // hold.
        for (IndexRecord const& record : committed)
            put(record.value(LogFields::SEQUENCE_NUMBER).toULongLong(), record.value(LogFields::LOG));
        put(highest + 1, QStringLiteral("queued 1"));
        put(highest + 2, QStringLiteral("queued 2"));
    }
    ASSERT_TRUE(moNode.startKeeper());
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("queued"), 2)));
    QList<IndexRecord> const all = moNode.records();
    EXPECT_TRUE(numberedOnce(all));
    EXPECT_EQ(LogKeeperNode::holding(all, QStringLiteral("committed")).size(), 3);
    EXPECT_EQ(LogKeeperNode::holding(all, QStringLiteral("queued")).size(), 2);
    // The counts show the outcome; this line shows how it came about, namely that the keeper met
    // the queued copies and found them in the index.
    EXPECT_FALSE(moNode.traceLines(QStringLiteral("records already in the index")).isEmpty());

    // Numbering goes on after them.
    moNode.log(QStringLiteral("Batch"), eLogLevelInformation, QStringLiteral("after them"));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("after them"), 1)));
    IndexRecord const after = LogKeeperNode::holding(moNode.records(), QStringLiteral("after them")).first();
    // The two queued records were never in the index when the keeper stopped, yet their numbers
    // are used up. A start that looked at the index alone would give out highest + 1 a second
    // time.
    EXPECT_GT(after.value(LogFields::SEQUENCE_NUMBER).toULongLong(), highest + 2);
}

TEST_F(LogKeeperTest, BadPartsAreLeftOutAndRefusedRecordsSetAside)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("Category"), QStringLiteral("Bad"), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Level"), 2u, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Source"), QStringLiteral("../x"), Quarn::XmlList::eSetCreate);
    // A number chosen by the sender, which the keeper must replace with its own, and below it a
    // file list that would lead out of the attachment directory.
    body.set(QStringLiteral("SequenceNumber"), QStringLiteral("999999"), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("ContextFileList"), QStringLiteral("../../victim.txt"), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("Arg"), QStringLiteral("bad parts [%1g] [%2u]"), Quarn::XmlList::eSetCreate);
    // The item names repeat the placeholders in Arg, so a part and its place in the text belong
    // together. The contents of both are not of the kind that their placeholders ask for.
    body.set(QStringLiteral("%1g"), QByteArray("not a picture"), Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("%2u"), QStringLiteral("<not a screen"), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::WRITE_LOG, body).send(true));

    Quarn::XmlList good;
    good.set(QStringLiteral("Category"), QStringLiteral("Bad"), Quarn::XmlList::eSetCreate);
    good.set(QStringLiteral("Arg"), QStringLiteral("buffered good one"), Quarn::XmlList::eSetCreate);
    Quarn::XmlList buffered;
    // Both entries have the name "buffer". The first is plain text where a record is expected and
    // must not keep the second, proper one from being written.
    buffered.set(QStringLiteral("buffer"), QStringLiteral("not a list"), Quarn::XmlList::eSetCreate);
    buffered.set(QStringLiteral("buffer"), good, Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::BUFFERED_WRITE_LOG, buffered).send(true));

    // A field name the server keeps for itself.
    Quarn::XmlList refused;
    refused.set(QStringLiteral("Category"), QStringLiteral("Bad"), Quarn::XmlList::eSetCreate);
    refused.set(QStringLiteral("$own"), QStringLiteral("value"), Quarn::XmlList::eSetCreate);
    refused.set(QStringLiteral("Arg"), QStringLiteral("refused by the server"), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::WRITE_LOG, refused).send(true));
    moNode.log(QStringLiteral("Bad"), eLogLevelInformation, QStringLiteral("after the bad ones"));

    // This record was sent last. Once it is in the index the ones before it have been handled, so
    // the missing refused record below is not just one that is late.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("after the bad ones"), 1)));
    QList<IndexRecord> const all = moNode.records();
    QList<IndexRecord> const bad = LogKeeperNode::holding(all, QStringLiteral("bad parts"));
    ASSERT_EQ(bad.size(), 1);
    // The record itself is kept. A placeholder whose part was dropped leaves nothing behind, so
    // "[%1g]" becomes "[]".
    EXPECT_EQ(bad[0].value(LogFields::LOG), QStringLiteral("bad parts [] []"));
    EXPECT_NE(bad[0].value(LogFields::SEQUENCE_NUMBER), QStringLiteral("999999"));
    EXPECT_FALSE(bad[0].contains(LogFields::CONTEXT_FILE_LIST));
    EXPECT_EQ(LogKeeperNode::holding(all, QStringLiteral("buffered good one")).size(), 1);
    EXPECT_TRUE(LogKeeperNode::holding(all, QStringLiteral("refused by the server")).isEmpty());
    // Each dropped part has to leave a trace line that names its item, so that a gap in a record
    // can be explained later.
    for (QString const& item : {QStringLiteral("ContextFileList"), QStringLiteral("SequenceNumber"),
                                QStringLiteral("%1g"), QStringLiteral("%2u")})
        EXPECT_FALSE(moNode.traceLines(QStringLiteral("item '%1'").arg(item)).isEmpty()) << item.toStdString();

    QFile rejected(moNode.saves() + QStringLiteral("/RejectedRecords"));
    ASSERT_TRUE(rejected.open(QIODevice::ReadOnly));
    // The file is readable text that gives the record's number first, then the reason for the
    // refusal and the record's own content, so nothing is lost silently.
    QString const text = QString::fromUtf8(rejected.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("SequenceNumber: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("Reason: ")));
    EXPECT_TRUE(text.contains(QStringLiteral("refused by the server")));
    // Users outside the owner and group get no access to the set-aside texts. The mask leaves the
    // group's rights out of the comparison.
    EXPECT_EQ(rejected.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), QFileDevice::Permissions());
}

TEST_F(LogKeeperTest, PurgeDeletesOnlyGeneratedAttachmentsInsideTheSourcesDirectory)
{
    // An attachment the log keeper made itself.
    Quarn::XmlList text;
    text.set(QStringLiteral("Category"), QStringLiteral("Purge"), Quarn::XmlList::eSetCreate);
    text.set(QStringLiteral("Source"), moNode.machine(), Quarn::XmlList::eSetCreate);
    text.set(QStringLiteral("Arg"), QStringLiteral("with a text %1p"), Quarn::XmlList::eSetCreate);
    // The keeper turns this text part into a file under blob/ and the machine's name, which is the
    // kind of attachment a purge has to remove.
    text.set(QStringLiteral("%1p"), QStringLiteral("attached text"), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::WRITE_LOG, text).send(true));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("with a text"), 1)));
    IndexRecord const attached = LogKeeperNode::holding(moNode.records(), QStringLiteral("with a text")).first();
    QString const machineDirectory = moNode.saves() + QStringLiteral("/blob/") + moNode.machine();
    // The file's name is made up by the keeper, so it is read from the directory. Exactly one file
    // must be there for made.first() to be the attachment of this record.
    QStringList const made = QDir(machineDirectory).entryList(QDir::Files);
    ASSERT_EQ(made.size(), 1);

    // Files a record of an older index, or a forged one, could name.
    QString const victim = moNode.saves() + QStringLiteral("/victim.txt");
    // The three files differ in what protects them. victim.txt lies outside blob/, 12345.txt has
    // the form of a generated name but belongs to another source, and notes.txt lies in the right
    // directory under a name the keeper would not generate.
    QString const sibling = moNode.saves() + QStringLiteral("/blob/other/12345.txt");
    QString const oddName = machineDirectory + QStringLiteral("/notes.txt");
    QDir().mkpath(QFileInfo(sibling).path());
    for (QString const& path : {victim, sibling, oddName}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Forged {
        QString source;
        QString files;
    };
    // Different ways to reach a foreign file. A source of ".." makes blob/../victim.txt, which is
    // victim.txt in the saves directory; "../other/12345.txt" climbs out of the machine's
    // directory into a sibling; and "../blob/other" as the source arrives there by a detour. The
    // file names of one record are separated by semicolons.
    QList<Forged> const forged{{QStringLiteral(".."), QStringLiteral("victim.txt;12345.txt")},
                               {moNode.machine(), QStringLiteral("../victim.txt;../other/12345.txt;notes.txt")},
                               {QStringLiteral("../blob/other"), QStringLiteral("12345.txt")}};
    {
        // Written straight to the search server, because the log keeper leaves out a
        // ContextFileList that a sender supplies.
        Quarn::LuceneComm index;
        LogKeeperNodeNever never;
        ASSERT_TRUE(index.connect(never, LogFields::options(), moNode.lucenePort(), false));
        Quarn::LuceneComm::Command select(LogFields::options());
        select.addIndexList(Quarn::LuceneComm::OPEN_CREATE,
                            QStringList{moNode.saves() + QStringLiteral("/LogMessageIndex/")});
        ASSERT_TRUE(index.indexSelect(never, select, true));
        // Counted up before use, so the forged records get 900001 to 900003, well away from the
        // few numbers that the keeper has given out.
        unsigned long long number = 900000;
        for (Forged const& record : forged) {
            Quarn::LuceneComm::Command add(LogFields::options());
            add.addField(LogFields::SEQUENCE_NUMBER, ++number, QString());
            // A date this old lies before the purge date, and the record is not immutable, so the
            // purge takes it and has to decide about the files it names.
            add.addField(LogFields::MASTER_DATE, 1u, QString());
            add.addField(LogFields::SOURCE, record.source, QString());
            add.addField(LogFields::IMMUTABLE, false, QString());
            add.addField(LogFields::ATTACHMENTS, true, QString());
            add.addField(LogFields::CONTEXT_FILE_LIST, record.files, QString());
            add.addField(LogFields::LOG, QStringLiteral("forged"), QString());
            ASSERT_TRUE(index.indexAdd(never, add, true));
        }
        // The test lets go of the index before it asks for the purge, so the keeper does not work
        // on it while this connection still has it open.
        ASSERT_TRUE(index.indexClose(never, true));
        index.disconnect(false);
    }

    Quarn::XmlList purge;
    // One hour ahead, so that records written a moment ago already count as older than the purge
    // date.
    purge.set(QStringLiteral("PurgeBeforeDate"),
              QString::number(QDateTime::currentSecsSinceEpoch() + 3600), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::PURGE, purge).send(true));
    // The message marks the end of the purge. Looking at the files before it came would pass for
    // the ones to be spared simply because nothing had been deleted yet.
    Quarn::Msg const purged = mpoInbox->take(LogKeeperMessages::PURGED_LOGS, WAIT_SECONDS);
    ASSERT_TRUE(purged.isValid());
    EXPECT_TRUE(QDir(machineDirectory).entryList(QDir::Files).contains(QStringLiteral("notes.txt")));
    EXPECT_FALSE(QFileInfo::exists(machineDirectory + QLatin1Char('/') + made.first()));
    EXPECT_TRUE(QFileInfo::exists(victim));
    EXPECT_TRUE(QFileInfo::exists(sibling));
    // The forged records themselves do go. Only the files they name are spared.
    EXPECT_TRUE(LogKeeperNode::holding(moNode.records(), QStringLiteral("forged")).isEmpty());
    EXPECT_TRUE(LogKeeperNode::holding(moNode.records(), QStringLiteral("with a text")).isEmpty());
    (void)attached;
}

TEST_F(LogKeeperTest, ErrorCountsFollowRecordsClearsAndPurges)
{
    Quarn::XmlList none;
    // Registered before there is an error, so the counts expected below arrive as news of a change
    // and not as an answer.
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::ERROR_LOG_UPDATE_REGISTER, none).send(true));
    moNode.log(QStringLiteral("Counts"), eLogLevelFailure, QStringLiteral("an error to count"));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("an error to count"), 1)));
    IndexRecord const error = LogKeeperNode::holding(moNode.records(), QStringLiteral("an error to count")).first();
    QString const source = error.value(LogFields::SOURCE);

    // Waits for the counts of the source.
    auto const counts = [this, &source](unsigned int errors, unsigned int uncleared) {
        // Replies for another source or with other counts are skipped, since intermediate counts
        // may arrive first. Taking one second at a time lets the loop look at its deadline between
        // messages; when it runs out the result is false and the caller's EXPECT fails.
        QDeadlineTimer const deadline(LogKeeperNode::WAIT_MS);
        while (!deadline.hasExpired()) {
            Quarn::Msg const reply = mpoInbox->take(LogKeeperMessages::ERROR_LOG_UPDATE_REPLY, 1);
            if (reply.isValid() && reply.get(LogKeeperMessages::ITEM_NODE_NAME, QString()) == source &&
                reply.get(LogKeeperMessages::ITEM_ERROR_COUNT, 0u) == errors &&
                reply.get(LogKeeperMessages::ITEM_UNCLEARED_ERROR_COUNT, 0u) == uncleared)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(counts(1, 1));
    // A second registration (a registrant that lost track of the log keeper)
    // is answered with the counts again.
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::ERROR_LOG_UPDATE_REGISTER, none).send(true));
    // The earlier reply was already taken out of the inbox, so this one can only be a further
    // reply, sent after the second registration.
    EXPECT_TRUE(counts(1, 1));

    Quarn::XmlList change;
    // An update names its record by the sequence number and carries the fields to change; each
    // record to change is an "Item" of its own in the message.
    change.set(LogFields::SEQUENCE_NUMBER, error.value(LogFields::SEQUENCE_NUMBER), Quarn::XmlList::eSetCreate);
    change.set(LogFields::ERROR_CLEAR, QStringLiteral("fixed it"), Quarn::XmlList::eSetCreate);
    Quarn::XmlList update;
    update.set(QStringLiteral("Item"), change, Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::UPDATE, update).send(true));
    // Clearing lowers the uncleared count alone, from 1/1 to 1/0. The error itself still counts.
    EXPECT_TRUE(counts(1, 0));
    IndexRecord const cleared = LogKeeperNode::holding(moNode.records(), QStringLiteral("an error to count")).first();
    // Giving a clearing text also sets Acked, although the update did not mention it. The record
    // keeps its number.
    EXPECT_EQ(cleared.value(LogFields::ACKED), QStringLiteral("1"));
    EXPECT_EQ(cleared.value(LogFields::ERROR_CLEAR), QStringLiteral("fixed it"));
    EXPECT_EQ(cleared.value(LogFields::SEQUENCE_NUMBER), error.value(LogFields::SEQUENCE_NUMBER));
    // Registered twice, told once: the next reply for the source is the one
    // of a new error, not the clear's again.
    moNode.log(QStringLiteral("Counts"), eLogLevelFailure, QStringLiteral("a second error to count"));
    Quarn::Msg next;
    // Stops at the first reply for the source, whatever its counts. Had the registrant been
    // entered twice, a second 1/0 reply for the clear would still be waiting, would be taken here,
    // and would fail against the 2/1 expected below.
    for (QDeadlineTimer const deadline(LogKeeperNode::WAIT_MS); !deadline.hasExpired() && !next.isValid();) {
        Quarn::Msg const reply = mpoInbox->take(LogKeeperMessages::ERROR_LOG_UPDATE_REPLY, 1);
        if (reply.isValid() && reply.get(LogKeeperMessages::ITEM_NODE_NAME, QString()) == source)
            next = reply;
    }
    ASSERT_TRUE(next.isValid());
    // Two errors in all, the cleared one and the new one, of which only the new one is uncleared.
    EXPECT_EQ(next.get(LogKeeperMessages::ITEM_ERROR_COUNT, 0u), 2u);
    EXPECT_EQ(next.get(LogKeeperMessages::ITEM_UNCLEARED_ERROR_COUNT, 0u), 1u);

    Quarn::XmlList purge;
    purge.set(QStringLiteral("PurgeBeforeDate"), QString::number(QDateTime::currentSecsSinceEpoch() + 3600),
              Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), LogKeeperMessages::PURGE, purge).send(true));
    EXPECT_TRUE(mpoInbox->take(LogKeeperMessages::PURGED_LOGS, WAIT_SECONDS).isValid());
    // The purge has removed errors that were counted, so the 2/1 given out before no longer fits
    // the index and registrants are told to count anew.
    EXPECT_TRUE(mpoInbox->take(LogKeeperMessages::RECOUNT_ERRORS, WAIT_SECONDS).isValid());
    EXPECT_TRUE(LogKeeperNode::holding(moNode.records(), QStringLiteral("an error to count")).isEmpty());
}

// The records of a post.
Quarn::Results posted(Quarn::Msg const& post)
{
    Quarn::Results results;
    // A message without raw data gives empty results, so that callers see zero records and nothing
    // is unpacked from nowhere.
    if (post.rawData())
        results.unpack(post.rawData());
    return results;
}

Quarn::XmlList searchItem(QString const& field, unsigned int comparator, unsigned int dataType, QString const& value)
{
    // One condition of a filter. Comparator and data type go as plain numbers with the meaning
    // that ReadHandler::passes() gives them: type 1 with comparator 5 is "starts with", type 7
    // with comparator 3 is "at least". The value is passed as text for numbers too.
    Quarn::XmlList item;
    item.set(QStringLiteral("FieldName"), field, Quarn::XmlList::eSetCreate);
    item.set(QStringLiteral("Comparator"), comparator, Quarn::XmlList::eSetCreate);
    item.set(QStringLiteral("DataType"), dataType, Quarn::XmlList::eSetCreate);
    item.set(QStringLiteral("FieldValue"), value, Quarn::XmlList::eSetCreate);
    return item;
}

Quarn::Msg filterPost(Quarn::MsgAddress const& reader, QList<Quarn::XmlList> const& items, QString const& toDate)
{
    Quarn::XmlList filter;
    // All items share one name and are added one after the other; a record has to meet every one
    // of them.
    for (Quarn::XmlList const& item : items)
        filter.set(QStringLiteral("SearchItem"), item, Quarn::XmlList::eSetCreate);
    // Above the 250 records of the paging test, so this limit does not cut its result short. The
    // message is only built here, and the caller sends it.
    filter.set(QStringLiteral("MaxResults"), 1000u, Quarn::XmlList::eSetCreate);
    Quarn::XmlList body;
    body.set(QStringLiteral("ToDate"), toDate, Quarn::XmlList::eSetCreate);
    body.set(QStringLiteral("LogFilter"), filter, Quarn::XmlList::eSetCreate);
    return Quarn::Msg(reader, LogKeeperMessages::CHANGE_FILTER_POST, body);
}

QString reason(Quarn::Msg const& finished)
{
    return finished.get(QStringLiteral("Reason"), QString());
}

TEST_F(LogKeeperTest, ReaderPagesWithAcknowledgementsAndForwardsLiveRecords)
{
    for (int i = 0; i < 250; ++i)
        moNode.log(QStringLiteral("Paging"), eLogLevelInformation, QStringLiteral("page record %1s"),
                   {QString::number(i)});
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("page record"), 250)));

    Quarn::Msg start(moNode.keeperAddress(), LogKeeperMessages::START_READER_REQUEST, Quarn::XmlList());
    // The cookie comes back in the reply, which lets a viewer match the reply to its request.
    start.setCookie(QStringLiteral("viewer-1"));
    ASSERT_TRUE(start.send(true));
    Quarn::Msg const started = mpoInbox->take(LogKeeperMessages::START_READER_REPLY, WAIT_SECONDS);
    ASSERT_TRUE(started.isValid());
    EXPECT_EQ(started.getCookie(), QStringLiteral("viewer-1"));
    // The reply comes from the reader itself and not from the address that was asked. Filters,
    // acknowledgements and cancels go to this address from now on.
    Quarn::MsgAddress const reader = started.source();
    // A day back, so the records stay within range even when midnight passes between writing and
    // searching.
    QString const yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
    QList<Quarn::XmlList> const paging{searchItem(LogFields::CATEGORY, 1, 1, QStringLiteral("Paging"))};

    ASSERT_TRUE(filterPost(reader, paging, yesterday).send(true));
    QList<unsigned int> pages;
    // Starts at the highest 64-bit value so that the first record passes the comparison. It is
    // kept outside the page loop, so the falling order is checked across page borders too.
    unsigned long long previous = ~0ull;
    for (int page = 0; page < 3; ++page) {
        Quarn::Msg const post = mpoInbox->take(LogKeeperMessages::LOG_POST, WAIT_SECONDS);
        ASSERT_TRUE(post.isValid());
        Quarn::Results const results = posted(post);
        pages.append(results.resultCount());
        for (Quarn::Results::Result const& result : results) {
            unsigned long long const number = result.value(nullptr, LogFields::SEQUENCE_NUMBER).toULongLong();
            EXPECT_LT(number, previous); // newest first
            previous = number;
        }
        // Nothing more comes before the acknowledgement.
        EXPECT_FALSE(mpoInbox->take(LogKeeperMessages::LOG_POST, 1).isValid());
        ASSERT_TRUE(Quarn::Msg(reader, LogKeeperMessages::ACKED, Quarn::XmlList()).send(true));
    }
    // 250 records at 100 to a page make two full pages and one of 50.
    EXPECT_EQ(pages, (QList<unsigned int>{100, 100, 50}));
    Quarn::Msg const finished = mpoInbox->take(LogKeeperMessages::FINISHED_SENDING_MESSAGES, WAIT_SECONDS);
    EXPECT_EQ(reason(finished), QStringLiteral("LogKeeperSuccess"));

    // A cancel after the first page ends the search.
    ASSERT_TRUE(filterPost(reader, paging, yesterday).send(true));
    ASSERT_TRUE(mpoInbox->take(LogKeeperMessages::LOG_POST, WAIT_SECONDS).isValid());
    ASSERT_TRUE(Quarn::Msg(reader, LogKeeperMessages::CANCEL_GET_LOG, Quarn::XmlList()).send(true));
    // Both names are waited for at once: a second page sent in spite of the cancel would be taken
    // here and fail the name check, where waiting for the end alone would pass over it.
    Quarn::Msg const cancelled = mpoInbox->take(
        QStringList{LogKeeperMessages::LOG_POST, LogKeeperMessages::FINISHED_SENDING_MESSAGES}, WAIT_SECONDS);
    EXPECT_EQ(cancelled.name(), LogKeeperMessages::FINISHED_SENDING_MESSAGES);
    EXPECT_EQ(reason(cancelled), QStringLiteral("LogKeeperSuccess"));

    // A live filter: level at least 3 and a category that starts with "disk".
    QList<Quarn::XmlList> const live{searchItem(LogFields::LEVEL, 3, 7, QStringLiteral("3")),
                                     searchItem(LogFields::CATEGORY, 5, 1, QStringLiteral("disk"))};
    ASSERT_TRUE(filterPost(reader, live, QString()).send(true));
    // No record meets both conditions yet, so the search of the index ends without a match. The
    // filter stays with the reader and from here on applies to new records.
    Quarn::Msg const history = mpoInbox->take(LogKeeperMessages::FINISHED_SENDING_MESSAGES, WAIT_SECONDS);
    EXPECT_EQ(reason(history), QStringLiteral("LogKeeperNoMatchFound"));
    moNode.log(QStringLiteral("Disk full"), eLogLevelFailure, QStringLiteral("live one"));
    Quarn::Msg const firstLive = mpoInbox->take(LogKeeperMessages::LIVE_LOG, WAIT_SECONDS);
    ASSERT_TRUE(firstLive.isValid());
    ASSERT_EQ(posted(firstLive).resultCount(), 1u);
    EXPECT_EQ(posted(firstLive).resultList().first().value(nullptr, LogFields::LOG), QStringLiteral("live one"));

    // Until the acknowledgement, matching records wait and then go together.
    moNode.log(QStringLiteral("disk slow"), eLogLevelWarning, QStringLiteral("live two"));
    // Of the four records two pass. "too low" misses the level, "Full disk" holds the word but
    // does not start with it, and "DISK failing" passes because letter case does not count.
    moNode.log(QStringLiteral("disk slow"), eLogLevelInformation, QStringLiteral("too low"));
    moNode.log(QStringLiteral("Full disk"), eLogLevelFailure, QStringLiteral("wrong category"));
    moNode.log(QStringLiteral("DISK failing"), eLogLevelFailure, QStringLiteral("live three"));
    // With the last record in the index, the empty inbox on the next line means held back, not
    // merely late.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("live three"), 1)));
    EXPECT_FALSE(mpoInbox->take(LogKeeperMessages::LIVE_LOG, 1).isValid());
    ASSERT_TRUE(Quarn::Msg(reader, LogKeeperMessages::ACKED, Quarn::XmlList()).send(true));
    Quarn::Msg const together = mpoInbox->take(LogKeeperMessages::LIVE_LOG, WAIT_SECONDS);
    ASSERT_TRUE(together.isValid());
    QStringList texts;
    for (Quarn::Results::Result const& result : posted(together))
        texts.append(result.value(nullptr, LogFields::LOG));
    // Both come in one message and in the order they were logged.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("live two"), QStringLiteral("live three")}));
}

// Live records that reach a reader while its filter change waits on the
// index server are matched against that filter, also on the reader's first
// change, before which it had no filter at all. The first viewer takes one
// category; the second takes every record, and its live posts show when the
// keeper has handed a record on.
TEST_F(LogKeeperTest, LiveRecordsDuringAFilterChangeMeetTheNewFilter)
{
    moNode.log(QStringLiteral("Wanted"), eLogLevelInformation, QStringLiteral("an index to read"));
    // There has to be a record first: on an empty index a reader answers with
    // FINISHED_SENDING_MESSAGES, and the wait for START_READER_REPLY in the lambda below would
    // come to nothing.
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("an index to read"), 1)));
    auto startReader = [this](QString const& cookie) {
        Quarn::Msg start(moNode.keeperAddress(), LogKeeperMessages::START_READER_REQUEST, Quarn::XmlList());
        start.setCookie(cookie);
        // EXPECT is used because ASSERT cannot return from a function with a result. A start that
        // failed shows in the isValid() checks on the address that is returned.
        EXPECT_TRUE(start.send(true));
        return mpoInbox->take(LogKeeperMessages::START_READER_REPLY, WAIT_SECONDS).source();
    };
    Quarn::MsgAddress const viewer = startReader(QStringLiteral("viewer"));
    Quarn::MsgAddress const watcher = startReader(QStringLiteral("watcher"));
    ASSERT_TRUE(viewer.isValid());
    ASSERT_TRUE(watcher.isValid());
    // The pages of a reader's search, acknowledged until its end; the end's
    // reason, empty when it did not come.
    auto finish = [this](Quarn::MsgAddress const& reader) {
        for (;;) {
            // Limited to one reader, because two readers send messages of the same names in this
            // test. A wait that runs out gives an empty reason, which does not match the one the
            // callers expect, so the loop cannot go on for ever without messages.
            Quarn::Msg const got = mpoInbox->take(
                QStringList{LogKeeperMessages::LOG_POST, LogKeeperMessages::FINISHED_SENDING_MESSAGES}, WAIT_SECONDS,
                reader);
            if (!got.isValid() || got.name() == LogKeeperMessages::FINISHED_SENDING_MESSAGES)
                return got.isValid() ? reason(got) : QString();
            EXPECT_TRUE(Quarn::Msg(reader, LogKeeperMessages::ACKED, Quarn::XmlList()).send(true));
        }
    };
    ASSERT_TRUE(filterPost(watcher, {searchItem(LogFields::LEVEL, 3, 7, QStringLiteral("1"))}, QString()).send(true));
    // The watcher's search has to end before the server is stopped, or it would hang on the server
    // just as the viewer's does.
    ASSERT_EQ(finish(watcher), QStringLiteral("LogKeeperSuccess"));

    qint64 const server = moNode.serverPid();
    ASSERT_GT(server, 0);
    // SIGSTOP freezes the server but leaves its connections open, so a call to it waits. A killed
    // server would make the call fail and end the filter change that the test needs to keep
    // pending.
    ASSERT_EQ(::kill(static_cast<pid_t>(server), SIGSTOP), 0);
    // Resumes the server on every way out: a failed ASSERT returns from the test, and the node
    // would otherwise be taken down with a frozen server. On the normal way the server runs again
    // already, and a second SIGCONT changes nothing for it.
    struct Resume {
        pid_t miPid;
        ~Resume() { ::kill(miPid, SIGCONT); }
    } const resume{static_cast<pid_t>(server)};
    QList<Quarn::XmlList> const wanted{searchItem(LogFields::CATEGORY, 1, 1, QStringLiteral("Wanted"))};
    // A change refused as running shows the first one waiting on the server.
    auto changeRefused = [&] {
        // Sends a second change while the first is pending. It is answered at once with a refusal,
        // without the server, which makes it a probe for how far the reader has got.
        EXPECT_TRUE(filterPost(viewer, wanted, QString()).send(true));
        return reason(mpoInbox->take(LogKeeperMessages::FINISHED_SENDING_MESSAGES, viewer, WAIT_SECONDS));
    };
    ASSERT_TRUE(filterPost(viewer, wanted, QString()).send(true));
    ASSERT_EQ(changeRefused(), QStringLiteral("LogKeeperChanging filter"));
    moNode.log(QStringLiteral("Unwanted"), eLogLevelWarning, QStringLiteral("not for the viewer"));
    moNode.log(QStringLiteral("Wanted"), eLogLevelWarning, QStringLiteral("for the viewer"));
    QStringList handedOn;
    // The unwanted record was logged first. Once the watcher has the wanted one, the keeper has
    // handed both on, so the viewer's reader has been given both as well.
    while (!handedOn.contains(QStringLiteral("for the viewer"))) {
        Quarn::Msg const live = mpoInbox->take(LogKeeperMessages::LIVE_LOG, watcher, WAIT_SECONDS);
        ASSERT_TRUE(live.isValid()) << handedOn.join(u'|').toStdString();
        for (Quarn::Results::Result const& result : posted(live))
            handedOn.append(result.value(nullptr, LogFields::LOG));
        // Without the acknowledgement the reader would hold back further live records, and the
        // loop would wait in vain for the second one.
        ASSERT_TRUE(Quarn::Msg(watcher, LogKeeperMessages::ACKED, Quarn::XmlList()).send(true));
    }
    ASSERT_TRUE(handedOn.contains(QStringLiteral("not for the viewer")));
    // The viewer's reader took in what the keeper handed it before this.
    ASSERT_EQ(changeRefused(), QStringLiteral("LogKeeperChanging filter"));
    ::kill(static_cast<pid_t>(server), SIGCONT);

    // Both refusals were taken by changeRefused(), so the end that arrives here is that of the
    // first change, which finishes now that the server answers again.
    ASSERT_EQ(finish(viewer), QStringLiteral("LogKeeperSuccess"));
    Quarn::Msg const live = mpoInbox->take(LogKeeperMessages::LIVE_LOG, viewer, WAIT_SECONDS);
    ASSERT_TRUE(live.isValid());
    QStringList texts;
    for (Quarn::Results::Result const& result : posted(live))
        texts.append(result.value(nullptr, LogFields::LOG));
    // A reader that let records through while it had no filter would give "not for the viewer|for
    // the viewer" here. Joining the texts shows such a leak in the failure message.
    EXPECT_EQ(texts.join(u'|').toStdString(), "for the viewer");
}

TEST_F(LogKeeperTest, InternalMessagesFromOtherContextsAreRefused)
{
    // The live filter takes this test's category only: the node manager's
    // records of its start, and the record that makes the index, reach the
    // log keeper whenever the hub hands them on, under load after the filter
    // went live, and a filter on the level alone would forward them.
    moNode.log(QStringLiteral("Internal index"), eLogLevelInformation, QStringLiteral("an index to read"));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("an index to read"), 1)));
    Quarn::Msg start(moNode.keeperAddress(), LogKeeperMessages::START_READER_REQUEST, Quarn::XmlList());
    ASSERT_TRUE(start.send(true));
    Quarn::Msg started = mpoInbox->take(LogKeeperMessages::START_READER_REPLY, WAIT_SECONDS);
    if (!started.isValid()) {
        // The index was still empty: the reader said so and serves anyway.
        Quarn::Msg const empty = mpoInbox->take(LogKeeperMessages::FINISHED_SENDING_MESSAGES, WAIT_SECONDS);
        ASSERT_TRUE(empty.isValid());
        started = empty;
    }
    Quarn::MsgAddress const reader = started.source();
    QList<Quarn::XmlList> const internal{searchItem(LogFields::LEVEL, 3, 7, QStringLiteral("1")),
                                         searchItem(LogFields::CATEGORY, 1, 1, QStringLiteral("Internal"))};
    ASSERT_TRUE(filterPost(reader, internal, QString()).send(true));
    ASSERT_TRUE(mpoInbox->take(LogKeeperMessages::FINISHED_SENDING_MESSAGES, WAIT_SECONDS).isValid());

    // A live record forged by another context of the machine, one the filter
    // would pass.
    Quarn::Results forged;
    Quarn::Results::Result row;
    // The row has level 4 and the filter's category, so if the reader accepted it, it would be
    // forwarded and show up in the loop below.
    row.add(LogFields::SEQUENCE_NUMBER, QStringLiteral("77777"));
    row.add(LogFields::LEVEL, QStringLiteral("4"));
    row.add(LogFields::CATEGORY, QStringLiteral("Internal"));
    forged.add(row);
    Quarn::Msg live(reader, LogKeeperMessages::INTERNAL_LIVE_LOG, Quarn::XmlList());
    live.rawData(forged.pack());
    ASSERT_TRUE(live.send(true));
    // These two go to the log keeper, while the forged live record went to the reader. Together
    // they make the three refusals that the trace is checked for.
    for (QString const& name : {LogKeeperMessages::INTERNAL_FINISHED_UPDATE, LogKeeperMessages::TRACE_TIMER})
        ASSERT_TRUE(Quarn::Msg(moNode.keeperAddress(), name, Quarn::XmlList()).send(true));
    // Records of the node's own programs may go live meanwhile; the forged
    // row never does.
    for (Quarn::Msg got = mpoInbox->take(LogKeeperMessages::LIVE_LOG, 2); got.isValid();
         got = mpoInbox->take(LogKeeperMessages::LIVE_LOG, 2)) {
        // Kept in a variable of its own, because before C++23 a range-for does not prolong the
        // life of a temporary on which a further function such as resultList() is called.
        Quarn::Results const results = posted(got);
        for (Quarn::Results::Result const& result : results.resultList())
            EXPECT_NE(result.value(nullptr, LogFields::SEQUENCE_NUMBER), QStringLiteral("77777"));
    }
    QDeadlineTimer const deadline(LogKeeperNode::WAIT_MS);
    // The trace is written by another process and has no message to wait for, so it is polled
    // until all three refusals are there or the time is up.
    while (moNode.traceLines(QStringLiteral("internal message refused")).size() < 3 && !deadline.hasExpired())
        QThread::msleep(50);
    QStringList const refused = moNode.traceLines(QStringLiteral("internal message refused"));
    // One line for each name: counting three lines in all would also be satisfied by one message
    // refused three times.
    EXPECT_EQ(refused.filter(LogKeeperMessages::INTERNAL_LIVE_LOG).size(), 1);
    EXPECT_EQ(refused.filter(LogKeeperMessages::INTERNAL_FINISHED_UPDATE).size(), 1);
    EXPECT_EQ(refused.filter(LogKeeperMessages::TRACE_TIMER).size(), 1);
    // A real record still goes live.
    moNode.log(QStringLiteral("Internal"), eLogLevelWarning, QStringLiteral("a real one"));
    // Other records may go live first, so posts are read until the expected one turns up or a full
    // wait brings nothing.
    bool wentLive = false;
    while (!wentLive) {
        Quarn::Msg const got = mpoInbox->take(LogKeeperMessages::LIVE_LOG, WAIT_SECONDS);
        if (!got.isValid())
            break;
        Quarn::Results const results = posted(got);
        for (Quarn::Results::Result const& result : results.resultList())
            wentLive = wentLive || result.value(nullptr, LogFields::LOG) == QStringLiteral("a real one");
    }
    EXPECT_TRUE(wentLive);
}

TEST(LogKeeperPortTest, AProgramHoldingTheServersPortKeepsTheKeeperFromStarting)
{
    // Another program listens on the search server's port before the log
    // keeper starts, and keeps every byte it is sent.
    LogKeeperNode node;
    // The node comes up without a log keeper here, which leaves time to occupy the port before
    // launchKeeper() is called.
    ASSERT_TRUE(node.start(false, false));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const received = dir.filePath(QStringLiteral("received"));
    // The script listens on the port in its first argument, prints "up", and appends whatever it
    // receives to the file in its second. It ends as soon as its standard input becomes readable,
    // which closing that input brings about.
    QProcess holder;
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import socket,sys,select\n"
                                 "s=socket.socket();s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(8)\n"
                                 "print('up',flush=True);out=open(sys.argv[2],'ab')\n"
                                 "while True:\n"
                                 " r,_,_=select.select([s,sys.stdin],[],[])\n"
                                 " if sys.stdin in r: break\n"
                                 " c,_=s.accept();c.settimeout(5)\n"
                                 " try:\n"
                                 "  while True:\n"
                                 "   d=c.recv(65536)\n"
                                 "   if not d: break\n"
                                 "   out.write(d);out.flush()\n"
                                 " except OSError: pass\n"),
                  QString::number(node.lucenePort()), received});
    ASSERT_TRUE(holder.waitForStarted(LogKeeperNode::WAIT_MS));
    // "up" is printed after listen(), so the first output means that the port is taken. Without
    // this wait the keeper could get there before the script.
    ASSERT_TRUE(holder.waitForReadyRead(LogKeeperNode::WAIT_MS));

    // launchKeeper() in place of startKeeper(), because this keeper is not expected to become
    // ready. It has to end by itself with exit code 1.
    ASSERT_TRUE(node.launchKeeper());
    EXPECT_EQ(node.keeperEnd(LogKeeperNode::WAIT_MS), 1);
    QStringList const said = node.traceLines(QStringLiteral("is held by"));
    ASSERT_FALSE(said.isEmpty());
    // The trace line has to name the process that holds the port, so that whoever reads it can
    // find the culprit.
    EXPECT_TRUE(said.first().contains(QStringLiteral("(pid %1, uid").arg(holder.processId())))
        << said.first().toStdString();
    // The holder was sent nothing, the token least of all.
    QFile bytes(received);
    // The script creates the file only after it has printed "up", so a missing file and an empty
    // one both mean that nothing arrived. The keeper has already ended at this point and can send
    // nothing more.
    EXPECT_TRUE(!bytes.exists() || bytes.size() == 0);

    // With the port free again the log keeper starts.
    holder.closeWriteChannel();
    // The port is free once the script's process has ended, so the keeper is started only after
    // that.
    ASSERT_TRUE(holder.waitForFinished(LogKeeperNode::WAIT_MS));
    ASSERT_TRUE(node.startKeeper());
}

TEST(LogKeeperServiceTest, StartsWithTheHubAndKeepsTheRecordsOfTheStart)
{
    LogKeeperNode node;
    ASSERT_TRUE(node.start(true));
    // The node manager's records of its own start, kept by the hub until the
    // log keeper was ready.
    EXPECT_TRUE(node.waitForRecords(holdingCount(QStringLiteral("Node Manager has started"), 1)));
    node.log(QStringLiteral("Service"), eLogLevelInformation, QStringLiteral("written to the service"));
    EXPECT_TRUE(node.waitForRecords(holdingCount(QStringLiteral("written to the service"), 1)));
    // The records that the hub held and the one written later belong to a single run of numbers
    // from 1.
    EXPECT_TRUE(numberedOnce(node.records()));
}

TEST(ReadHandlerLiveTest, ValuesPassAsTheirKindAndComparatorSay)
{
    // Letter case does not count for text: "abc" equals "ABC" under type 1, and under type 3
    // comparator 2 rejects the pair as equal. Type 1 compares the whole value or, with comparator
    // 5, its start, while type 9 looks for the value anywhere, so "a full disk" passes for "DISK".
    struct Case {
        char const* field;
        char const* value;
        unsigned int type;
        unsigned int comparator;
        bool passes;
    };
    // Types 7, 8 and 10 compare numbers, and text that is no number counts as 0, so "x" equals
    // "0". Under type 2 a value stands for a whole day: 86399 still equals 0, and 86400 is the
    // next day. Rows with an unsupported type or comparator, such as type 0, or type 7 with
    // comparator 5, do not pass even when both sides are the same.
    Case const cases[] = {
        {"Disk full", "disk", 1, 5, true},      {"Full disk", "disk", 1, 5, false},
        {"abc", "ABC", 1, 1, true},             {"abc", "ABC", 3, 2, false},
        {"a full disk", "DISK", 9, 1, true},    {"a full disk", "disk", 9, 2, false},
        {"4", "3", 7, 3, true},                 {"2", "3", 7, 3, false},
        {"3", "3", 10, 4, true},                {"x", "0", 8, 1, true},
        {"86399", "0", 2, 1, true},             {"86400", "0", 2, 1, false},
        {"86400", "0", 2, 2, true},             {"5", "5", 0, 1, false},
        {"5", "5", 11, 1, false},               {"5", "5", 7, 5, false},
        {"5", "5", 5, 1, false},                {"disk", "disk", 1, 3, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ReadHandler::passes(QString::fromLatin1(c.field), QString::fromLatin1(c.value), c.type,
                                      c.comparator),
                  c.passes)
            << c.field << " " << c.value << " " << c.type << " " << c.comparator;
}

TEST(RecordQueueTest, ARecordComesBackWithItsNumberAndFieldsOnly)
{
    Writer::Request request;
    request.level(4);
    // Quotes, backslashes, semicolons and brackets in the values could be mistaken for the syntax
    // around them, so they must come through encoding and decoding unchanged.
    request.source(QStringLiteral("host \"a\" \\b"));
    request.command().addField(LogFields::SEQUENCE_NUMBER, 42ull, QString());
    request.command().addField(LogFields::LOG, QStringLiteral("quote \" and \\ and ; and )"), QString());
    request.command().addField(LogFields::ACKED, false, QString());
    request.command().copyField(QStringLiteral("Empty"), QString(), QString());
    RecordQueue::Entry entry;
    ASSERT_TRUE(RecordQueue::decode(RecordQueue::encode(42, request), entry));
    EXPECT_EQ(entry.sequence, 42ull);
    EXPECT_EQ(entry.request.level(), 4u);
    EXPECT_EQ(entry.request.source(), request.source());
    EXPECT_EQ(entry.request.command().clauseList(), request.command().clauseList());
    // What a request asks to have returned is not kept. The number, level, source and field
    // clauses come back, and the decoded request is marked durable although nothing here set that
    // on the original.
    EXPECT_TRUE(entry.request.command().returnClause().isEmpty());
    EXPECT_TRUE(entry.request.durable());
    // Bytes that are not an encoded record are reported by the result, so a damaged entry can be
    // told from a record.
    EXPECT_FALSE(RecordQueue::decode(QByteArray("not a record"), entry));
}

// Records put as a group are taken one by one; the group stays on disk until
// its last record is released, so a part written before a stop comes back
// with the rest (the index then says which it holds).
TEST(RecordQueueTest, AGroupLeavesTheQueueOnlyWhole)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The same number gives the same fields each time, so the loop below can build the expected
    // request anew from the number it has just taken.
    auto request = [](unsigned long long sequence) {
        Writer::RequestPointer const made = boost::make_shared<Writer::Request>();
        made->command().addField(LogFields::SEQUENCE_NUMBER, sequence, QString());
        made->command().addField(LogFields::LOG, QStringLiteral("record %1").arg(sequence), QString());
        made->sequence(sequence);
        return made;
    };
    // What one look at the queue takes: take, then takeFurther until the
    // count, then release or relinquish.
    enum EndE { eRelease, eRelinquish, eKeep };
    // miCount limits how many records one look takes. eKeep ends a look with neither release() nor
    // relinquish(), as a stop in mid-work would, so the look after it has to reopen the queue.
    struct LookS {
        char const* mpcName;
        bool mbReopen;
        int miCount;
        EndE meEnd;
        QList<unsigned long long> mtSequences;
    } const looks[] = {
        {"the group's first two, given back", false, 2, eRelinquish, {1, 2}},
        {"the first two again, released", false, 2, eRelease, {1, 2}},
        {"after a stop the group is there whole, and the single after it", true, 4, eKeep, {1, 2, 3, 4}},
        {"after another stop: the first two released", true, 2, eRelease, {1, 2}},
        {"the rest of the group and the single, released", false, 2, eRelease, {3, 4}},
        {"after a stop only the second group", true, 3, eRelease, {5, 6, 7}},
        {"then nothing", true, 1, eRelease, {}},
    };
    // The disk holds three entries: the group 1 to 3, the single 4 and the group 5 to 7. The
    // second look releases 1 and 2, yet after a reopen 1, 2, 3 and 4 are back, because the group's
    // entry stays until 3 is released too. Once 3 and 4 have been released, a reopen brings only
    // 5, 6 and 7.
    auto queue = std::make_unique<RecordQueue>(dir.path());
    ASSERT_TRUE(queue->open());
    ASSERT_EQ(queue->put({request(1), request(2), request(3)}), 3);
    ASSERT_TRUE(queue->put(4, *request(4)));
    ASSERT_EQ(queue->put({request(5), request(6), request(7)}), 3);
    for (LookS const& look : looks) {
        if (look.mbReopen) {
            // open() is called after the assignment, when the former queue object is already
            // destroyed, so the new one reads only what had reached the disk.
            queue = std::make_unique<RecordQueue>(dir.path());
            ASSERT_TRUE(queue->open()) << look.mpcName;
        }
        QList<unsigned long long> taken;
        RecordQueue::Entry entry;
        RecordQueue::TakeE result = queue->take(entry);
        while (result == RecordQueue::eTaken) {
            taken.append(entry.sequence);
            EXPECT_EQ(entry.request.command().clauseList(), request(entry.sequence)->command().clauseList())
                << look.mpcName;
            EXPECT_TRUE(entry.request.durable()) << look.mpcName;
            // Checked before takeFurther(): a record taken beyond the count would belong to the
            // batch too and be released or given back with it.
            if (taken.size() == look.miCount)
                break;
            result = queue->takeFurther(entry);
        }
        EXPECT_EQ(taken, look.mtSequences) << look.mpcName;
        // In the last look nothing is taken, and release() still has to report success.
        if (look.meEnd == eRelease)
            EXPECT_TRUE(queue->release()) << look.mpcName;
        else if (look.meEnd == eRelinquish)
            EXPECT_TRUE(queue->relinquish()) << look.mpcName;
    }
}

TEST(WriteHandlerTest, PurgeTakesOnlyGeneratedNames)
{
    // A generated name is a number, optionally an underscore and a second number, and one of a
    // fixed set of extensions.
    for (char const* name : {"1797580798.txt", "1797580798_2.png", "12.html", "3.ui", "3.att"})
        EXPECT_TRUE(WriteHandler::attachmentName(QString::fromLatin1(name))) << name;
    // The whole name has to match, so path parts, a second extension and upper-case letters all
    // fail. The name with a line break at the end is there because $ in a regular expression also
    // matches just before a final line break.
    for (char const* name : {"../1.txt", "1.txt/..", ".txt", "a1.txt", "1_.txt", "1.exe", "1.txt.png.sh", "",
                             "1.TXT", "1_2_3.txt", "1.txt\n"})
        EXPECT_FALSE(WriteHandler::attachmentName(QString::fromLatin1(name))) << name;
}

} // namespace

namespace {

Quarn::XmlList listOf(std::initializer_list<QPair<QString, QVariant>> items)
{
    Quarn::XmlList list = HubNode::emptyList();
    for (auto const& item : items) {
        // The stored kind follows the C++ type handed to set(), so the variant is unpacked first:
        // 7u stays an unsigned number and true a truth value. Everything else becomes text, so a
        // plain 7 without the u would be stored as "7".
        if (item.second.typeId() == QMetaType::UInt)
            list.set(item.first, item.second.toUInt(), Quarn::XmlList::eSetCreate);
        else if (item.second.typeId() == QMetaType::Bool)
            list.set(item.first, item.second.toBool(), Quarn::XmlList::eSetCreate);
        else
            list.set(item.first, item.second.toString(), Quarn::XmlList::eSetCreate);
    }
    return list;
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    // The steps stop at the first failure. Comparing the count catches a short write, and the file
    // is closed on return, so a program started afterwards finds the whole content.
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The event files the recorder was run with, one a line.
QStringList recorded(QString const& path)
{
    QFile file(path);
    // The recorder makes the file on its first run, so a missing file means that it has not run
    // yet. Callers poll on the empty list.
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// A definition on level 4 whose handler file names a recorder program in the
// node's bin directory: a level-4 record written through the hub's logger
// runs it once with its event file, a record of category "Notification" never.
TEST(LogKeeperNotificationTest, LevelFourRecordRunsTheHandlerAndNotificationRecordsNone)
{
    // Only constructed at first. Handler, definition and program have to be in the node's home
    // before start(), so that the log keeper finds them when it comes up.
    LogKeeperNode node;
    QString const home = node.node().home();
    QString const runs = home + QStringLiteral("/bin/recorder.runs");
    // Each run appends its first argument as one line to a file named after the script itself,
    // bin/recorder.runs, so the number of lines is the number of runs.
    ASSERT_TRUE(writeFile(home + QStringLiteral("/bin/recorder"),
                          QByteArray("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.runs\"\n")));
    // writeFile() makes a plain file; without the execute right the handler could not be started.
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/bin/recorder"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    Quarn::XmlList handler = HubNode::emptyList();
    handler.set(QStringLiteral("HandlerExecutable"),
                listOf({{QStringLiteral("WinExecutable"), QStringLiteral("recorder.exe")},
                        {QStringLiteral("UnixExecutable"), QStringLiteral("recorder")}}),
                Quarn::XmlList::eSetCreate);
    handler.set(QStringLiteral("UnixHandlerArgs"), HubNode::emptyList(), Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(writeFile(home + QStringLiteral("/db/config/notification/record.cfg"), handler.toBinary()));

    Quarn::XmlList criteria = HubNode::emptyList();
    // Type 7 with comparator 1 takes level 4 exactly, so the warning logged below must not run the
    // handler.
    criteria.set(QStringLiteral("Criteria"),
                 listOf({{QStringLiteral("CriteriaName"), QStringLiteral("Level")},
                         {QStringLiteral("CriteriaValue"), QStringLiteral("4")},
                         {QStringLiteral("CriteriaDataType"), 7u},
                         {QStringLiteral("CriteriaComparator"), 1u}}),
                 Quarn::XmlList::eSetCreate);
    Quarn::XmlList handlers = HubNode::emptyList();
    handlers.set(QStringLiteral("Handler"),
                 listOf({{QStringLiteral("HandlerName"), QStringLiteral("Record")},
                         {QStringLiteral("HandlerFileName"), QStringLiteral("record.cfg")}}),
                 Quarn::XmlList::eSetCreate);
    Quarn::XmlList definition = HubNode::emptyList();
    definition.set(QStringLiteral("CriteriaList"), criteria, Quarn::XmlList::eSetCreate);
    definition.set(QStringLiteral("Action"),
                   listOf({{QStringLiteral("Notigy"), true}, {QStringLiteral("IgnoreFurther"), false}}),
                   Quarn::XmlList::eSetCreate);
    definition.set(QStringLiteral("HandlerList"), handlers, Quarn::XmlList::eSetCreate);
    Quarn::XmlList definitions = HubNode::emptyList();
    definitions.set(QStringLiteral("Definition"), definition, Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(
        writeFile(home + QStringLiteral("/db/saves/notification/notification.cfg"), definitions.toBinary()));

    ASSERT_TRUE(node.start());
    // Sent first on purpose. It has level 4 and would meet the definition, and since records are
    // handled in order, a run for it would stand in the recorder's file ahead of the one for "disk
    // full".
    node.log(QStringLiteral("Notification"), eLogLevelFailure, QStringLiteral("notifier itself failed"));
    node.log(QStringLiteral("Disk"), eLogLevelWarning, QStringLiteral("disk nearly full"));
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("disk full"));
    ASSERT_TRUE(node.waitForRecords(holdingCount(QStringLiteral("disk full"), 1)));
    QList<IndexRecord> const all = node.records();
    ASSERT_EQ(LogKeeperNode::holding(all, QStringLiteral("notifier itself failed")).size(), 1);
    QString const number =
        LogKeeperNode::holding(all, QStringLiteral("disk full")).first().value(LogFields::SEQUENCE_NUMBER);

    // The handler runs independently of the write to the index, so its output may come later than
    // the record and is polled for.
    QDeadlineTimer const deadline(LogKeeperNode::WAIT_MS);
    while (recorded(runs).isEmpty() && !deadline.hasExpired())
        QThread::msleep(50);
    // The records are handled in order: the one run is the level-4 disk
    // record's, after which nothing else comes.
    QStringList const events = recorded(runs);
    ASSERT_EQ(events.size(), 1) << events.join(QLatin1Char(' ')).toStdString();
    // The event file's name carries the record's number, which ties the single run to "disk full"
    // and not to one of the other two records.
    EXPECT_EQ(events[0],
              home + QStringLiteral("/runtime/tmp/notifier/record/event") + number + QStringLiteral(".cfg"));
}

namespace {

// A handler file naming a program of the node's bin directory, with the
// program's arguments.
bool handlerFile(QString const& home, QString const& file, QString const& program, QStringList const& arguments = {})
{
    Quarn::XmlList handler = HubNode::emptyList();
    handler.set(QStringLiteral("HandlerExecutable"),
                listOf({{QStringLiteral("WinExecutable"), program + QStringLiteral(".exe")},
                        {QStringLiteral("UnixExecutable"), program}}),
                Quarn::XmlList::eSetCreate);
    Quarn::XmlList args = HubNode::emptyList();
    // Each argument becomes an entry of its own under the same name, in the order given; with none
    // the list is still there, but empty.
    for (QString const& argument : arguments)
        args.set(QStringLiteral("HandlerArg"), argument, Quarn::XmlList::eSetCreate);
    handler.set(QStringLiteral("UnixHandlerArgs"), args, Quarn::XmlList::eSetCreate);
    return writeFile(home + QStringLiteral("/db/config/notification/") + file, handler.toBinary());
}

// A notification definition: one condition (name, value, data type,
// comparator), notifying through one handler file.
Quarn::XmlList definitionOf(QString const& name, QString const& value, unsigned int type, unsigned int comparator,
                            QString const& handler, QString const& file)
{
    Quarn::XmlList criteria = HubNode::emptyList();
    criteria.set(QStringLiteral("Criteria"),
                 listOf({{QStringLiteral("CriteriaName"), name},
                         {QStringLiteral("CriteriaValue"), value},
                         {QStringLiteral("CriteriaDataType"), type},
                         {QStringLiteral("CriteriaComparator"), comparator}}),
                 Quarn::XmlList::eSetCreate);
    Quarn::XmlList handlers = HubNode::emptyList();
    // The handler's name appears again in the text of its failure records: "Hang" leads to "Hang
    // notifier failed.". The file name is the one given to handlerFile().
    handlers.set(QStringLiteral("Handler"),
                 listOf({{QStringLiteral("HandlerName"), handler}, {QStringLiteral("HandlerFileName"), file}}),
                 Quarn::XmlList::eSetCreate);
    Quarn::XmlList definition = HubNode::emptyList();
    definition.set(QStringLiteral("CriteriaList"), criteria, Quarn::XmlList::eSetCreate);
    definition.set(QStringLiteral("Action"),
                   listOf({{QStringLiteral("Notigy"), true}, {QStringLiteral("IgnoreFurther"), false}}),
                   Quarn::XmlList::eSetCreate);
    definition.set(QStringLiteral("HandlerList"), handlers, Quarn::XmlList::eSetCreate);
    return definition;
}

// The records of category "Notification" whose text starts with `start`.
QList<IndexRecord> notifierFailures(QList<IndexRecord> const& all, QString const& start)
{
    QList<IndexRecord> found;
    for (IndexRecord const& record : all) {
        // Both conditions are needed: the category alone would mix the failures of different
        // handlers, and the text alone could match a record of another category.
        if (record.value(LogFields::CATEGORY) == QStringLiteral("Notification") &&
            record.value(LogFields::LOG).startsWith(start))
            found.append(record);
    }
    return found;
}

} // namespace

// The real log keeper with the e-mail notifier: a level-4 record is mailed
// through msmtp to a local SMTP sink; with the sink stopped the failure comes
// back as a level-4 record of category "Notification", which notifies
// nobody; a handler that hangs is killed after the bound and reported, and
// the records behind it are still handled.
TEST(LogKeeperNotificationTest, MailThroughMsmtpFailuresAndAHungHandler)
{
    LogKeeperNode node;
    QString const home = node.node().home();
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/bin")));
    // Handlers are named without a path and found in the node's bin directory, so the built
    // notifier and the installed msmtp are linked there. The test needs msmtp at /usr/bin.
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_MAILNOTIFIER), home + QStringLiteral("/bin/mailnotifier")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/msmtp"), home + QStringLiteral("/bin/msmtp")));
    // exec replaces the shell by sleep, so there is a single process to kill and no child is left
    // running. Its 120 seconds lie far beyond the bound of 2 set below.
    ASSERT_TRUE(writeFile(home + QStringLiteral("/bin/hanger"), QByteArray("#!/bin/sh\nexec sleep 120\n")));
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/bin/hanger"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    SmtpSink sink;
    ASSERT_TRUE(sink.start());
    QString const clientConfig = home + QStringLiteral("/db/config/notification/msmtp.cfg");
    // Written after the sink has started, because only then is its port known.
    ASSERT_TRUE(writeFile(clientConfig, QStringLiteral("account default\nhost 127.0.0.1\nport %1\n"
                                                       "from keldram@localhost\nauth off\ntls off\n")
                                            .arg(sink.port())
                                            .toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(clientConfig, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(handlerFile(home, QStringLiteral("mail.cfg"), QStringLiteral("mailnotifier"),
                            {QStringLiteral("ops@example.com")}));
    ASSERT_TRUE(handlerFile(home, QStringLiteral("hang.cfg"), QStringLiteral("hanger")));
    Quarn::XmlList definitions = HubNode::emptyList();
    definitions.set(QStringLiteral("Definition"),
                    definitionOf(QStringLiteral("Level"), QStringLiteral("4"), 7u, 1u, QStringLiteral("Mail"),
                                 QStringLiteral("mail.cfg")),
                    Quarn::XmlList::eSetCreate);
    // A record of category "Stuck" at warning level meets this definition but not the one on level
    // 4, so it runs the hanging program without a mail.
    definitions.set(QStringLiteral("Definition"),
                    definitionOf(QStringLiteral("Category"), QStringLiteral("Stuck"), 1u, 1u, QStringLiteral("Hang"),
                                 QStringLiteral("hang.cfg")),
                    Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(
        writeFile(home + QStringLiteral("/db/saves/notification/notification.cfg"), definitions.toBinary()));
    // Has to be set before start(). The "2 seconds" in the expected failure text further down come
    // from this value.
    node.logSetting(QStringLiteral("NotifierTimeout"), 2u);
    ASSERT_TRUE(node.start());

    // Mailed, and parsed by Python's email module on the sink's side.
    // (The test's thread sends its records while it waits on the index.)
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("Disk full"));
    ASSERT_TRUE(node.waitForRecords(holdingCount(QStringLiteral("Disk full"), 1)));
    QString const number =
        LogKeeperNode::holding(node.records(), QStringLiteral("Disk full")).first().value(LogFields::SEQUENCE_NUMBER);
    QJsonObject const mail = sink.nextMail();
    EXPECT_EQ(mail.value(QStringLiteral("subject")).toString(), QStringLiteral("Keldram Notification ") + number);
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("rcpt"))), QStringList{QStringLiteral("ops@example.com")});
    // The body: the text, the level's word, then each field of the record
    // as it went live, in order; dates and the build's number vary.
    QStringList lines = SmtpSink::strings(mail.value(QStringLiteral("lines")));
    QRegularExpression const date(QStringLiteral("^(MasterDate|LocalDate): \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
    // Only well-formed values are replaced, so a date in another form stays as it is and fails the
    // comparison. section() keeps the text before the first colon, which turns a date line into
    // "MasterDate: <date>". "BuildNumber: " has 13 characters, so a line with nothing after it is
    // not replaced either.
    for (QString& line : lines) {
        if (date.match(line).hasMatch())
            line = line.section(QLatin1Char(':'), 0, 0) + QStringLiteral(": <date>");
        else if (line.startsWith(QStringLiteral("BuildNumber: ")) && line.size() > 13)
            line = QStringLiteral("BuildNumber: <build>");
    }
    // Comparing the whole list at once checks the order as well, and that no further field has
    // slipped into the mail.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("Message: Disk full"), QStringLiteral("Level: Error"),
                                  QStringLiteral("SequenceNumber: ") + number, QStringLiteral("MasterDate: <date>"),
                                  QStringLiteral("Category: Disk"), QStringLiteral("BuildNumber: <build>"),
                                  QStringLiteral("Source: ") + node.machine(), QStringLiteral("LocalDate: <date>"),
                                  QStringLiteral("Immutable: false"), QStringLiteral("Acked: false")}))
        << QJsonDocument(mail).toJson().toStdString();

    // The sink stopped: msmtp's complaint comes back as a record.
    sink.stop();
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("Disk gone"));
    // Only the start of the text, since what follows the bracket is the mail program's own
    // complaint.
    QString const mailFailed = QStringLiteral("Mail notifier failed. (");
    ASSERT_TRUE(node.waitForRecords(
        [&](QList<IndexRecord> const& all) { return !notifierFailures(all, mailFailed).isEmpty(); }));

    // A hung handler: killed after the bound, and reported. The handler
    // takes records in order, so by now the "Notification" record before
    // it would have been mailed (and failed again) had it notified anyone.
    QElapsedTimer stuck;
    // Started before the record is sent, so the measured time includes the handler's full run and
    // the lower bound below holds.
    stuck.start();
    node.log(QStringLiteral("Stuck"), eLogLevelWarning, QStringLiteral("stuck once"));
    QString const hangFailed = QStringLiteral("Hang notifier failed. (no end within 2 seconds, stopped)");
    ASSERT_TRUE(node.waitForRecords(
        [&](QList<IndexRecord> const& all) { return !notifierFailures(all, hangFailed).isEmpty(); }));
    // At least the 2 seconds of the bound, so the program was not stopped early, and well below
    // the 120 it would sleep, so it was stopped and not waited for.
    EXPECT_GE(stuck.elapsed(), 2000);
    EXPECT_LT(stuck.elapsed(), 60000);

    // Behind it, records are handled again: the next one fails to mail.
    node.log(QStringLiteral("Disk"), eLogLevelFailure, QStringLiteral("Disk still gone"));
    ASSERT_TRUE(node.waitForRecords(
        [&](QList<IndexRecord> const& all) { return notifierFailures(all, mailFailed).size() >= 2; }));

    QList<IndexRecord> const all = node.records();
    QList<IndexRecord> const failures = notifierFailures(all, mailFailed);
    // Exactly two, one for "Disk gone" and one for "Disk still gone". A failure record that itself
    // notified someone would fail to be mailed as well and add a third.
    ASSERT_EQ(failures.size(), 2);
    for (IndexRecord const& failure : failures) {
        EXPECT_EQ(failure.value(LogFields::LEVEL), QStringLiteral("04"));
        EXPECT_TRUE(failure.value(LogFields::LOG).endsWith(QStringLiteral(" ended with exit code 75.)")))
            << failure.value(LogFields::LOG).toStdString();
    }
    EXPECT_EQ(notifierFailures(all, QStringLiteral("Hang notifier failed.")).size(), 1);
    // The killed program's event file is removed for it.
    EXPECT_TRUE(QDir(home + QStringLiteral("/runtime/tmp/notifier/hang")).isEmpty());
}
