// The connection against a scripted stand-in for the search server, from a
// context attached to a scripted hub.
#include "baselibrary/lucenecomm.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/fakeserver.h"
#include "baselibrary/tests/lucenetest.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>

using Quarn::LuceneComm;
using QuarnTest::FakeServer;
using QuarnTest::TestWait;
using QuarnTest::success;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;

namespace {

// Each test runs on a thread attached to a hub of its own.
class LuceneCommTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with a thread that
    // did not attach to its hub.
    void SetUp() override { ASSERT_TRUE(mAttached.isValid()); }

    // Built before SetUp runs and destroyed after the test body has ended, so the attachment
    // outlives every connection and handler a test declares. Tests that need the hub to send
    // messages or drop the link reach it through hub().
    QuarnTest::AttachedThread mAttached;
};

// A handler that counts its messages and runs `then` on each.
Quarn::MsgHandlerPointer countingHandler(std::atomic<int>& count, std::function<void()> then = {})
{
    // The counter is captured by reference and must outlive the handler, while `then` is copied
    // into it. The tests therefore declare the counter ahead of the ManageMsgHandlers that holds
    // the handler.
    return boost::make_shared<Quarn::MsgHandlerFunction>([&count, then](Quarn::Msg const&) {
        ++count;
        if (then)
            then();
        return Quarn::eMsgResultHandled;
    });
}

// Connecting with these options sends De("A3"),Fd("Path","A6") in the FO record: the constructor's
// argument becomes the De clause and each add() one Fd clause.
FieldOptions pathOptions()
{
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Path"), QStringLiteral("A6"));
    return options;
}

} // namespace

// Checks the exact records of a connection made with the fast argument false. The numbers run on
// without a gap from the handshake to the closing record, so a call that begins or stops sending
// something shifts every later record and shows here.
TEST_F(LuceneCommTest, SlowModeEnvelopes)
{
    FakeServer server;
    TestWait wait;
    LuceneComm comm;
    // The counter starts at 0 and is raised for each command, so the first record, the challenge,
    // carries 1.
    EXPECT_EQ(comm.sequence(), 0u);
    // Connecting takes three numbers: 1 for the challenge, 2 for the token and 3 for the field
    // options. The first command after it therefore has 4.
    ASSERT_TRUE(comm.connect(wait, pathOptions(), server.port(), false));
    EXPECT_FALSE(comm.isFast());

    Command select(pathOptions());
    select.addIndexList(LuceneComm::OPEN_CREATE, {QStringLiteral("/idx/")});
    Command add(pathOptions());
    // The value is C:\a.txt with one backslash. In the expected records the backslash is doubled,
    // because values are escaped inside their quotes.
    add.addField(QStringLiteral("Path"), "C:\\a.txt", QString());
    Command trace;
    trace.addField(QStringLiteral("TraceLevel"), QStringLiteral("6"), QString());

    EXPECT_TRUE(comm.indexSelect(wait, select, true));
    EXPECT_TRUE(comm.indexAdd(wait, add, true));
    // The same command object is sent again, now queued. Its record differs from the one before in
    // the number, 6 instead of 5, and in the ESO clause, which the queued delete further down
    // carries too.
    EXPECT_TRUE(comm.indexAddQueued(wait, add));
    // The commit and the close after it put one record between them on the wire, IC with 7. The
    // ten calls from indexSelect to indexTraceLevel so use nine numbers, 4 to 12, yet each of them
    // returns true.
    EXPECT_TRUE(comm.indexCommit(wait, true));
    EXPECT_TRUE(comm.indexClose(wait, true));
    EXPECT_TRUE(comm.indexOptimise(wait, true));
    EXPECT_TRUE(comm.indexDeleteQueryQueued(wait, add));
    EXPECT_TRUE(comm.indexDeleteQuery(wait, add, false));
    EXPECT_TRUE(comm.indexNoop(wait));
    EXPECT_TRUE(comm.indexTraceLevel(wait, trace));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    comm.disconnect(false);
    EXPECT_FALSE(comm.validConnection());

    QList<QByteArray> const expected = {
        QuarnTest::challengeRecord(1),
        QuarnTest::tokenCommand(2),
        "FO(Seq(\"3\"),De(\"A3\"),Fd(\"Path\",\"A6\"));",
        "IO(Seq(\"4\"),In(C,\"/idx/\"));",
        "IA(Seq(\"5\"),Fd(\"Path\",\"C:\\\\a.txt\"));",
        "IA(Seq(\"6\"),Fd(\"Path\",\"C:\\\\a.txt\"),ESO);",
        "IC(Seq(\"7\"));",
        "IZ(Seq(\"8\"));",
        "IDQ(Seq(\"9\"),Fd(\"Path\",\"C:\\\\a.txt\"),ESO);",
        "IDQ(Seq(\"10\"),Fd(\"Path\",\"C:\\\\a.txt\"));",
        "NP(Seq(\"11\"));",
        "TL(Seq(\"12\"),Fd(\"TraceLevel\",\"6\"));",
        "Close(Seq(\"13\"));",
    };
    EXPECT_EQ(server.waitFor(expected.size()), expected);
    // Disconnecting with false sends Close as a numbered command of its own, 13, and the counter
    // keeps that value after the connection is gone.
    EXPECT_EQ(comm.sequence(), 13u);
}

// Follows one object through three connections, two fast and one slow. The sequence is never set
// back: the reconnects start their challenges at 7 and 12, so a number is not used twice by the
// same object.
TEST_F(LuceneCommTest, FastModeAndReconnect)
{
    FakeServer server;
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), true));
    EXPECT_TRUE(comm.isFast());
    Command select;
    select.addIndexList(LuceneComm::OPEN_WRITE, {QStringLiteral("/idx/")});
    // In fast mode this call returns true but sends nothing. Of the select, the close and the
    // commit together the server sees only CM with 4, and the first IO record is that of
    // indexSelectOwn, with 5.
    EXPECT_TRUE(comm.indexSelect(wait, select, true));
    EXPECT_TRUE(comm.indexClose(wait, true));
    EXPECT_TRUE(comm.indexCommit(wait, true));
    // The connection's own selection goes in either mode.
    EXPECT_TRUE(comm.indexSelectOwn(wait, select));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    // The argument chooses the closing record: true sends Quit, here with 6, and false sends
    // Close, as after the no-op below with 11.
    comm.disconnect(true);
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), true));
    EXPECT_TRUE(comm.indexNoop(wait));
    comm.disconnect(false);
    // The same object may change its mode when it connects again. The handshake is the same in
    // both modes, here 12 to 14, and indexSelectOwn sends its IO record as before, with 15.
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_TRUE(comm.indexSelectOwn(wait, select));
    QList<QByteArray> const expected = {
        QuarnTest::challengeRecord(1), QuarnTest::tokenCommand(2), "FO(Seq(\"3\"),De(\"\"));",
        "CM(Seq(\"4\"));", "IO(Seq(\"5\"),In(W,\"/idx/\"));", "Quit(Seq(\"6\"));",
        QuarnTest::challengeRecord(7), QuarnTest::tokenCommand(8), "FO(Seq(\"9\"),De(\"\"));",
        "NP(Seq(\"10\"));", "Close(Seq(\"11\"));", QuarnTest::challengeRecord(12), QuarnTest::tokenCommand(13),
        "FO(Seq(\"14\"),De(\"\"));", "IO(Seq(\"15\"),In(W,\"/idx/\"));",
    };
    EXPECT_EQ(server.waitFor(expected.size()), expected);
}

// A call's return value tells whether the exchange with the server worked, and lastStatus() what
// the server answered. A refused command thus still returns true, and callers that care about the
// outcome have to look at the status.
TEST_F(LuceneCommTest, OlderRepliesAreDroppedAndFailuresKept)
{
    // Starts from the accepting reply, which repeats the command's own number, and changes only
    // the status clause. The refusals so still match the command they answer.
    FakeServer server([](QByteArray const& command) -> QByteArray {
        QByteArray reply = success(command);
        if (command.startsWith("IA("))
            reply.replace("St(\"T\")", "St(\"FM\",\"refused\")");
        if (command.startsWith("IO("))
            reply.replace("St(\"T\")", "St(\"FE\",\"no index\")");
        return reply;
    });
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    Command add;
    add.addField(QStringLiteral("Name"), QStringLiteral("x"), QString());
    EXPECT_TRUE(comm.indexAddQueued(wait, add));
    // The queued add has number 4 and the no-op 5. The wait for 5 meets the refusal of 4 first,
    // passes over it and goes on to its own reply, so the status below is that of the no-op.
    EXPECT_TRUE(comm.indexNoop(wait));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    EXPECT_TRUE(comm.indexAdd(wait, add, true));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusM);
    Command select;
    select.addIndexList(QStringLiteral("S"), {QStringLiteral("/none/")});
    EXPECT_TRUE(comm.indexSelect(wait, select, true));
    // A status of FE is reported as eStatusUnset, while FM above gives eStatusM.
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusUnset);

    // With false the call returns once the command is sent and leaves the reply unread, so that
    // commandReply() can fetch it whole.
    EXPECT_TRUE(comm.indexAdd(wait, add, false));
    LuceneComm::Reply reply;
    ASSERT_TRUE(comm.commandReply(wait, reply));
    EXPECT_EQ(reply.response(), LuceneComm::eResponseIndexAdd);
    EXPECT_EQ(reply.sequence(), comm.sequence());
    // Values in a clause are counted from 0. In St("FM","refused") the text that goes with the
    // status is therefore value 1.
    EXPECT_EQ(reply.clauseValue(LuceneComm::eClauseStatus, 1), QStringLiteral("refused"));
}

// Queued adds that the server refuses are known by their sequence numbers
// and the refusals' statuses (malformed, or not carried out) once a wait has
// passed over their replies; those it took are not named, and what was taken
// is forgotten.
TEST_F(LuceneCommTest, RefusedQueuedCommandsAreKnownByTheirSequence)
{
    // The name is matched with its quotes, so it has to be the whole field value. "bad" gets FM
    // and "unwritable" gets FE, and any other command, the handshake included, is accepted.
    FakeServer server([](QByteArray const& command) -> QByteArray {
        QByteArray reply = success(command);
        if (command.contains("\"bad\""))
            reply.replace("St(\"T\")", "St(\"FM\",\"refused\")");
        if (command.contains("\"unwritable\""))
            reply.replace("St(\"T\")", "St(\"FE\",\"no index of the selection is open for writing\")");
        return reply;
    });
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), true));
    // A command waited for is no refusal of one sent without a wait, though
    // its reply stays queued for a later wait to pass over.
    Command waited;
    waited.addField(QStringLiteral("Name"), QStringLiteral("bad"), QString());
    // This add has number 4 and is refused like the later ones, but the caller learns of it from
    // lastStatus(). It must not turn up in takeRefused() as well.
    ASSERT_TRUE(comm.indexAdd(wait, waited, true));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusM);
    QList<LuceneComm::Refusal> refused;
    // The six adds get the numbers 5 to 10, so the refusals expected are 6 with eStatusM, 8 with
    // eStatusUnset and 9 with eStatusM, in the order sent.
    for (char const* name : {"good", "bad", "good", "unwritable", "bad", "good"}) {
        Command add;
        add.addField(QStringLiteral("Name"), QString::fromLatin1(name), QString());
        ASSERT_TRUE(comm.indexAddQueued(wait, add));
        // sequence() is the number of the add just queued, and has to be read before the next
        // command raises it.
        if (std::strcmp(name, "bad") == 0)
            refused.append({comm.sequence(), LuceneComm::eStatusM});
        if (std::strcmp(name, "unwritable") == 0)
            refused.append({comm.sequence(), LuceneComm::eStatusUnset});
    }
    // Queued adds do not read their replies. This no-op, number 11, passes over all that are still
    // unread on the way to its own, and only then is the list of refusals complete.
    ASSERT_TRUE(comm.indexNoop(wait));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    QList<LuceneComm::Refusal> const taken = comm.takeRefused();
    EXPECT_EQ(taken, refused);
    // Taking the refusals empties the list, so a caller sees each one once and has to keep what it
    // took.
    EXPECT_TRUE(comm.takeRefused().isEmpty());
}

// Held queued adds stay in the connection until a command that is not
// queued, or a wait, sends them, or until enough of them wait; their
// refusals are known as before.
TEST_F(LuceneCommTest, HeldQueuedCommandsGoTogetherWithTheNextCommand)
{
    FakeServer server([](QByteArray const& command) -> QByteArray {
        QByteArray reply = success(command);
        if (command.contains("\"bad\""))
            reply.replace("St(\"T\")", "St(\"FM\",\"refused\")");
        return reply;
    });
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), true));
    // Set after connecting, so the handshake's three commands are not touched by it.
    comm.holdQueued(true);
    // Later counts are taken relative to this one, so the test does not depend on how many records
    // the handshake needs.
    qsizetype const before = server.commands().size();
    QList<LuceneComm::Refusal> refused;
    for (char const* name : {"good", "bad", "good"}) {
        Command add;
        add.addField(QStringLiteral("Name"), QString::fromLatin1(name), QString());
        ASSERT_TRUE(comm.indexAddQueued(wait, add));
        // A held add gets its number when it is queued, not when it is written. The refused one is
        // known as 5 here, although the server has not seen it yet.
        if (std::strcmp(name, "bad") == 0)
            refused.append({comm.sequence(), LuceneComm::eStatusM});
    }
    // Not yet written to the socket: the server cannot have them.
    EXPECT_EQ(server.commands().size(), before);
    ASSERT_TRUE(comm.indexNoop(wait));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    // No waitFor() is needed: the no-op returned after its reply, and the server read the three
    // adds ahead of it on the same connection. The four new records are thus the adds in order and
    // then the no-op.
    QList<QByteArray> const all = server.commands();
    ASSERT_EQ(all.size(), before + 4);
    EXPECT_TRUE(all.at(before).startsWith("IA(")) << all.at(before).constData();
    EXPECT_TRUE(all.last().startsWith("NP(")) << all.last().constData();
    EXPECT_EQ(comm.takeRefused(), refused);

    // Enough held bytes go at once, without a wait.
    Command large;
    // The value alone is as long as the limit, so the record with its envelope is over it whatever
    // the other clauses add.
    large.addField(QStringLiteral("Name"), QString(LuceneComm::QUEUED_BYTES_HELD, u'x'), QString());
    ASSERT_TRUE(comm.indexAddQueued(wait, large));
    // Nothing has waited for a reply to this add, so the server is given time to receive it. It is
    // the fifth record after the handshake, following three adds and the no-op.
    EXPECT_EQ(server.waitFor(before + 5).size(), before + 5);
}

// Replies with lower numbers are passed over, but one with a higher number than the command waited
// for cannot belong to anything sent so far. The two sides are out of step and the connection is
// given up.
TEST_F(LuceneCommTest, ReplyForALaterCommandClosesTheConnection)
{
    // The no-op has number 4 and is answered with 99.
    FakeServer server([](QByteArray const& command) -> QByteArray {
        if (command.startsWith("NP("))
            return "NP(Seq(\"99\"),St(\"T\"));";
        return success(command);
    });
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_FALSE(comm.indexNoop(wait));
    EXPECT_FALSE(comm.validConnection());
    Command add;
    EXPECT_FALSE(comm.indexAdd(wait, add, true));
    // The add after the failure was not sent: the server has the three handshake records and the
    // no-op.
    EXPECT_EQ(server.waitFor(4).size(), 4);
}

// The reply carries the right number, 4, so its length and not its sequence is what ends the
// connection. Without a limit the wait would go on for a closing quote that never comes.
TEST_F(LuceneCommTest, OverlongReplyClosesTheConnection)
{
    FakeServer server([](QByteArray const& command) -> QByteArray {
        if (!command.startsWith("NP("))
            return success(command);
        // A reply that never ends: one quoted value longer than any reply may be.
        return "NP(Seq(\"4\"),Fd(\"x\",\"" + QByteArray(1024 * 1024 + 16, 'a');
    });
    TestWait wait;
    LuceneComm comm;
    // The limit is 1048576 bytes, and the server's quoted value alone has 16 more than that.
    comm.maximumReplyBytes(1024 * 1024);
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_FALSE(comm.indexNoop(wait));
    EXPECT_FALSE(comm.validConnection());
}

// A condition that is already met stops a command before anything is written, so the connection
// stays in step with the server and can be used again after a reset.
TEST_F(LuceneCommTest, DoneConditionSendsNothing)
{
    FakeServer server;
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    wait.finish();
    Command add;
    add.addField(QStringLiteral("Name"), QStringLiteral("x"), QString());
    EXPECT_FALSE(comm.indexAdd(wait, add, true));
    EXPECT_FALSE(comm.indexNoop(wait));
    // The add and the no-op used up 4 and 5 although neither was sent. Gaps in the numbers are
    // therefore normal, and the next record the server sees has 6.
    EXPECT_EQ(comm.sequence(), 5u);
    EXPECT_TRUE(comm.validConnection());
    // With the condition met this gives 0 instead of waiting for results.
    EXPECT_EQ(comm.searchResultsLeft(wait, LuceneComm::Reply()), 0u);
    wait.reset();
    EXPECT_TRUE(comm.indexNoop(wait));
    QList<QByteArray> const commands = server.waitFor(4);
    ASSERT_EQ(commands.size(), 4);
    EXPECT_EQ(commands[3], QByteArray("NP(Seq(\"6\"));"));
}

// Runs a whole connection at debug level and then searches the trace file for the token and for a
// field name, neither of which may reach it.
TEST_F(LuceneCommTest, TokenComesFirstAndIsNeverTraced)
{
    FakeServer server;
    // Without the token file the connect would fail before sending anything, and the test would
    // say nothing about the trace.
    ASSERT_TRUE(server.tokenWritten());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("trace"));
    {
        Quarn::Trace trace;
        ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceLucene));
        TestWait wait;
        LuceneComm comm;
        FieldOptions options = pathOptions();
        options.add(QStringLiteral("PrivateFieldName"), QStringLiteral("A4"));
        ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
        EXPECT_TRUE(comm.indexNoop(wait));
        comm.disconnect(false);
        // The level is set through a static call and is not tied to the trace object, so it is put
        // back here for the tests that follow. The object itself ends with this block, before its
        // file is read.
        Quarn::Trace::setLevel(TraceAlways, unsigned(Quarn::eTraceLucene));
    }
    QList<QByteArray> const commands = server.waitFor(5);
    ASSERT_EQ(commands.size(), 5);
    EXPECT_EQ(commands[0], QuarnTest::challengeRecord(1));
    EXPECT_EQ(commands[1], QuarnTest::tokenCommand(2));
    EXPECT_TRUE(commands[2].startsWith("FO(Seq(\"3\")"));

    // The trace adds the suffix .tra to the base name it was given.
    QFile traced(base + QStringLiteral(".tra"));
    ASSERT_TRUE(traced.open(QIODevice::ReadOnly));
    QByteArray const text = traced.readAll();
    // Shows that sending was traced at all. Otherwise the two checks below would also pass on an
    // empty file.
    EXPECT_TRUE(text.contains("Send")) << text.toStdString();
    EXPECT_FALSE(text.contains(QuarnTest::TEST_TOKEN));
    EXPECT_FALSE(text.contains("PrivateFieldName")) << "command values are not traced";
}

TEST_F(LuceneCommTest, RefusedOrMissingTokenFailsTheConnect)
{
    // The server refuses the token: nothing else is sent, the connection is closed.
    FakeServer refusing(success, false);
    TestWait wait;
    LuceneComm comm;
    EXPECT_FALSE(comm.connect(wait, pathOptions(), refusing.port(), false));
    EXPECT_FALSE(comm.validConnection());
    // The field options, which would have been number 3, are not sent after the refusal.
    EXPECT_EQ(refusing.waitFor(2),
              (QList<QByteArray>{QuarnTest::challengeRecord(1), QuarnTest::tokenCommand(2)}));
    EXPECT_EQ(comm.lastConnect(), LuceneComm::eConnectRefused);
    EXPECT_FALSE(comm.indexNoop(wait));

    // No token file, an empty one, or one that holds no token: the server is not even asked.
    FakeServer server;
    // The token file belongs to a port, so the server's own file can be replaced here without
    // touching that of the refusing server above.
    QString const path = Quarn::SpawnLucene::tokenPath(server.port());
    // Each content fails for its own reason: nothing at all, only white space, more than one word,
    // and a single word of 2000 characters.
    for (QByteArray const& content : {QByteArray(), QByteArray("  \n"), QByteArray("two words"),
                                      QByteArray(2000, 'a')}) {
        SCOPED_TRACE(content.left(20).toStdString());
        ASSERT_TRUE(QuarnTest::writeTokenFile(path, content));
        LuceneComm other;
        EXPECT_FALSE(other.connect(wait, pathOptions(), server.port(), false));
    }
    ASSERT_TRUE(QFile::remove(path));
    LuceneComm missing;
    EXPECT_FALSE(missing.connect(wait, pathOptions(), server.port(), false));
    // A missing file has its own result, so a caller can tell it from a server that refused the
    // token, which gives eConnectRefused.
    EXPECT_EQ(missing.lastConnect(), LuceneComm::eConnectNoToken);
    // Not even the challenge went out in the five attempts: the token is read and checked before
    // the server hears anything.
    EXPECT_TRUE(server.commands().isEmpty());
}

TEST_F(LuceneCommTest, ListenerThatCannotProveTheTokenIsNeverSentIt)
{
    // Another program on the port: it proves another token, answers without
    // a proof, or never answers. The connection ends after the challenge.
    struct CaseS {
        char const* name;
        // What the listener bases its proof on, or one of the two FakeServer constants for a
        // listener that answers without a proof or not at all.
        QByteArray proofToken;
    };
    CaseS const cases[] = {
        {"another token", QByteArrayLiteral("not-the-token-of-this-port")},
        {"no proof", FakeServer::NO_PROOF},
        {"no answer", FakeServer::SILENT},
    };
    for (CaseS const& each : cases) {
        SCOPED_TRACE(each.name);
        FakeServer impostor(success, true, each.proofToken);
        // The client must have a usable token here. Otherwise the connect would end with
        // eConnectNoToken and never reach the proof.
        ASSERT_TRUE(impostor.tokenWritten());
        TestWait wait;
        LuceneComm comm;
        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(comm.connect(wait, pathOptions(), impostor.port(), false));
        // Matters for the listener that never answers: the connection's own limit ends that wait.
        // The 5000 ms on top are room for a slow machine.
        EXPECT_LT(QuarnTest::elapsedMs(start), LuceneComm::PROOF_LIMIT_MS + 5000);
        EXPECT_EQ(comm.lastConnect(), LuceneComm::eConnectUnproven);
        EXPECT_FALSE(comm.validConnection());
        EXPECT_EQ(impostor.waitFor(1), QList<QByteArray>{QuarnTest::challengeRecord(1)});
        // The caller's condition was not met, so the connect failed on the missing proof and not
        // because it was told to stop.
        EXPECT_FALSE(wait.done());
    }

    // The server's own proof lets the token go.
    FakeServer server;
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, pathOptions(), server.port(), false));
    EXPECT_EQ(comm.lastConnect(), LuceneComm::eConnectOk);
    EXPECT_EQ(server.waitFor(2)[1], QuarnTest::tokenCommand(2));
}

// The copy uses the same connection instead of opening one, and its end must not close what the
// original still uses.
TEST_F(LuceneCommTest, CopiesShareTheConnection)
{
    FakeServer server;
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    {
        LuceneComm copy(comm);
        EXPECT_TRUE(copy.validConnection());
    }
    EXPECT_TRUE(comm.validConnection());
    EXPECT_TRUE(comm.indexNoop(wait));
}

TEST_F(LuceneCommTest, ConnectRefusedOrNotAttached)
{
    TestWait wait;
    LuceneComm comm;
    auto const start = std::chrono::steady_clock::now();
    // Nobody listens on this port, so the connect has to fail by itself, well before the 10
    // seconds allowed.
    EXPECT_FALSE(comm.connect(wait, FieldOptions(), QuarnTest::freePort(), false));
    EXPECT_LT(QuarnTest::elapsedMs(start), 10000);
    EXPECT_FALSE(comm.validConnection());

    // Threads that are not attached to a hub do not connect: one without a
    // context and one with a standalone context.
    FakeServer server;
    for (bool const standalone : {false, true}) {
        // Joined at once, so the references to the server and the loop variable stay valid and the
        // two cases do not overlap. A failing ASSERT in here leaves only the lambda, not the test.
        std::thread([&server, standalone] {
            // Declared ahead of the connection so that the context is still there while it
            // connects. In the first case the pointer stays null and the thread has no context.
            std::unique_ptr<Quarn::Context> context;
            if (standalone) {
                context = std::make_unique<Quarn::Context>(Quarn::Context::eContextStandalone, 0,
                                                           QStringLiteral("Lucene Standalone"));
                ASSERT_TRUE(static_cast<bool>(*context));
            }
            TestWait outside;
            LuceneComm other;
            EXPECT_FALSE(other.connect(outside, FieldOptions(), server.port(), false)) << standalone;
        }).join();
    }
    EXPECT_TRUE(server.commands().isEmpty());

    LuceneComm unconnected;
    auto const before = std::chrono::steady_clock::now();
    // Disconnecting an object that never connected returns quickly and sends no closing command,
    // so the counter stays at 0.
    unconnected.disconnect(true);
    EXPECT_LT(QuarnTest::elapsedMs(before), 1000);
    EXPECT_EQ(unconnected.sequence(), 0u);
}

// A wait that watches for its reply watches the socket a while before it
// sleeps in the select: the reply is taken whether it comes at once, during
// the watch or after it, and a server that hangs up in either fails the wait
// and closes the connection. Without the watch it is the same.
TEST_F(LuceneCommTest, AWaitTakesTheReplyWhenItComesAndEndsWhenTheServerHangsUp)
{
    struct CaseS {
        char const* name;
        // How long the server sleeps before it answers or hangs up, in microseconds. The sleep may
        // last longer than asked, so a short delay can end after the watch. That does no harm,
        // since the expected result is the same on both sides of it.
        int delayUs;
        bool hangUp;
    };
    CaseS const cases[] = {
        {"at once", 0, false},
        {"during the watch", 50, false},
        {"after the watch", 5000, false},
        {"hang up during the watch", 50, true},
        {"hang up after the watch", 5000, true},
    };
    for (bool const watch : {true, false}) {
        for (CaseS const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (watch ? ", watched" : ", not watched"));
            FakeServer server([&c](QByteArray const& command) -> QByteArray {
                if (command.startsWith("NP(")) {
                    std::this_thread::sleep_for(std::chrono::microseconds(c.delayUs));
                    if (c.hangUp)
                        return FakeServer::HANG_UP;
                }
                return success(command);
            });
            TestWait wait;
            LuceneComm comm;
            comm.watchReplies(watch);
            ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
            // A hang-up gives false and an invalid connection, any reply true and a valid one.
            // Neither the delay nor the watch enters into what is expected.
            EXPECT_EQ(comm.indexNoop(wait), !c.hangUp);
            EXPECT_EQ(comm.validConnection(), !c.hangUp);
            if (!c.hangUp)
                EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
        }
    }
}

TEST_F(LuceneCommTest, MessagesAreHandledWhileWaitingForAReply)
{
    // The server holds its answer to the no-op until the thread has handled
    // a message the hub sends meanwhile.
    std::promise<void> handled;
    std::future<void> handledFuture = handled.get_future();
    std::atomic<bool> answeredInTime{false};
    QuarnTest::TestHub& hub = mAttached.hub();
    FakeServer server([&](QByteArray const& command) -> QByteArray {
        if (command.startsWith("NP(")) {
            hub.post(QStringLiteral("LuceneTestPing"), Quarn::XmlList(), QString());
            // If messages were handled only after the reply, each side would wait for the other.
            // The limit of 10 seconds breaks that, and the test then fails on answeredInTime
            // instead of hanging.
            answeredInTime = handledFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        }
        return success(command);
    });
    std::atomic<int> pings{0};
    Quarn::ManageMsgHandlers handlers;
    // Registered before the no-op is sent, because the message is posted as soon as the server
    // reads that command.
    handlers.add(QStringLiteral("LuceneTestPing"), countingHandler(pings, [&handled] { handled.set_value(); }));

    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_TRUE(comm.indexNoop(wait));
    EXPECT_EQ(pings, 1);
    EXPECT_TRUE(answeredInTime);
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    // Handling a message does not end a wait by itself. The caller's condition does, as the next
    // test shows.
    EXPECT_FALSE(wait.done());
}

TEST_F(LuceneCommTest, HandlerMeetingTheConditionEndsTheWait)
{
    // The first no-op is never answered; the message the hub sends while the
    // thread waits for it meets the caller's condition.
    QuarnTest::TestHub& hub = mAttached.hub();
    std::atomic<int> noops{0};
    FakeServer server([&](QByteArray const& command) -> QByteArray {
        // The count is raised for no-ops only, since the prefix is tested first. An empty return
        // sends no reply, so the first no-op stays open and the second is answered.
        if (command.startsWith("NP(") && ++noops == 1) {
            hub.post(QStringLiteral("LuceneTestStop"), Quarn::XmlList(), QString());
            return QByteArray();
        }
        return success(command);
    });
    TestWait wait;
    std::atomic<int> stops{0};
    Quarn::ManageMsgHandlers handlers;
    handlers.add(QStringLiteral("LuceneTestStop"), countingHandler(stops, [&wait] { wait.finish(); }));

    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_FALSE(comm.indexNoop(wait));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(wait.done());
    // Ending the wait by the condition leaves the connection open, although a command is still
    // without its reply.
    EXPECT_TRUE(comm.validConnection());

    // The connection goes on once the condition is reset.
    wait.reset();
    EXPECT_TRUE(comm.indexNoop(wait));
    // The unanswered no-op was 4 and this one is 5. Unlike a command stopped before it was sent,
    // the first did reach the server, which therefore has five records.
    EXPECT_EQ(comm.sequence(), 5u);
    EXPECT_EQ(server.waitFor(5).size(), 5);
}

// Losing the hub while waiting for the search server also ends the wait, but here the connection
// is closed with it, unlike when the caller's condition is met.
TEST_F(LuceneCommTest, LostHubLinkClosesTheConnection)
{
    QuarnTest::TestHub& hub = mAttached.hub();
    FakeServer server([&](QByteArray const& command) -> QByteArray {
        if (command.startsWith("NP(")) {
            hub.closeLink();
            return QByteArray();
        }
        return success(command);
    });
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, FieldOptions(), server.port(), false));
    EXPECT_FALSE(comm.indexNoop(wait));
    EXPECT_FALSE(comm.validConnection());
    // The condition was never met, so the failure above comes from the lost link alone.
    EXPECT_FALSE(wait.done());
}
