// The receiver against the real sender on a real hub: the test process
// attaches to the hub as the data sink (the hub's node-manager stand-in
// announces the rule set), has the hub start resyncacceptor as its child,
// sends ResyncRequest and answers the snapshot messages; the receiver has
// the hub start resyncemitter, with distributor_helper in the distributor's
// place, and brings a target directory in line with a source tree.

#include "replication/resync/receiver/resyncacceptor.h"

#include "replication/resync/receiver/tests/acceptorscene.h"
#include "replication/resync/receiver/tests/acceptortree.h"

#include "test/support/hubnode.h"
#include "test/support/sparsefiles.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <csignal>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace {

using Quarn::Msg;
using Quarn::XmlList;
using namespace AcceptorScene;
using namespace AcceptorTree;

QByteArray const SUITE_KEY = QByteArray(64, 'a');
// Upper bound, in milliseconds, for the node's start, a session's reply and the wait for quiet.
// The loops below leave as soon as their condition holds, so it costs time only when something
// fails; a loop that runs into it simply ends, and the assertion after it reports the failure.
int const WAIT_MS = 90000;
// The same string goes into the journal that SetUp writes and into the default request, so the two
// agree unless a test sets another cookie.
QString const COOKIE = QStringLiteral("acceptor-cookie-3");

// What the parent sends and does.
struct ParentScriptS {
    // Decides how session answers the receiver's snapshot message: "Validate" asks for a snapshot
    // of the target, any other type gets the post that lets the copy go on.
    QString msType = QStringLiteral("Full");
    // The name in the request stays the same for the scripted sender. startNode changes which
    // program is given to addServices, not what the parent asks for.
    QString msSender = QStringLiteral("resyncemitter");
    QString msCookie = COOKIE;
    // Paths on the source side, sent with the parent's answer to the source snapshot and not with
    // the request. A validation takes the other branch there, so these are not sent for it.
    QStringList mtPartialPaths;
    // Independent of msType: a session of type "Full" still posts false here unless a test sets
    // it.
    bool mbFullPost = false;
    // The request comes first from another context of this process.
    bool mbForgedRequest = false;
    // The parent exits before it sends the request.
    bool mbExitBeforeRequest = false;
    // The hops to the source, when not the test's own machine.
    QStringList mtSourceHops;
    // Runs once, while the session waits for its reply, when the scripted
    // sender has written its pid file (the pid given).
    std::function<void(Quarn::MsgAddress const&, qint64)> moDuring;
    // Runs when the receiver says its source snapshot is complete, before
    // the parent answers (the receiver waits for that answer); when it says
    // it has the target's snapshot; and when its reply comes.
    std::function<void()> moAtSnapshotComplete;
    std::function<void()> moAtMirrorReply;
    std::function<void()> moAtReply;
};

// What the parent saw.
struct ParentSeenS {
    // Stays invalid until the receiver's own ResyncReply arrives. It is also what ends session's
    // loop, so each session needs a fresh ParentSeenS: with a reply left from an earlier one the
    // wait would be over before it began.
    Msg moReply;
    // Still invalid after a session that ended before its source snapshot was complete.
    Msg moSnapshotComplete;
    // Can become true in a validation only, since session sends the request this reply belongs to
    // for no other type.
    bool mbMirrorReply = false;
    Quarn::MsgAddress moAcceptor;
};

// One node, one source and one target for each test. SetUp makes the folders, the journal and the
// node object; the test then fills its trees and changes msTarget, msTargetSnapshot,
// mbScriptedSender or the node's profile as it needs, and only then calls startNode, which writes
// those choices into the node's configuration. After that it runs one or more sessions and reads
// the reply, the target, the traces and the distributor helper's log. A change to those members
// after startNode does not reach the running node.
class ResyncAcceptorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The node is created but not started,
    // and the target directory is not made: some tests need it empty, some filled and some absent.
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        // Source and target are siblings in the temporary folder, so a path beside the target is
        // still inside the folder that goes with the test.
        msSource = moDir.filePath(QStringLiteral("source"));
        msTarget = moDir.filePath(QStringLiteral("target"));
        // The source root exists from here on, also for tests that never call fillSource. For
        // those that do, making the same directories again succeeds.
        ASSERT_TRUE(QDir().mkpath(msSource + QStringLiteral("/sub/deeper")));
        // The source root's mode, whatever the umask: the volume root
        // carries none of its own on the wire.
        ASSERT_EQ(::chmod(QFile::encodeName(msSource).constData(), 0755), 0);
        // The machine name reappears in the distributor helper's log, where a test looks for "got
        // TotalReceive node@0001", so the two have to change together.
        mpoNode.reset(new HubNode(QStringLiteral("node@0001"), moDir.filePath(QStringLiteral("node")), SUITE_KEY));
        msJournal = moDir.filePath(QStringLiteral("journal/capture1.log"));
        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("journal"))));
        writeJournal(msJournal, COOKIE);
    }

    void TearDown() override
    {
        // The test framework calls TearDown even when SetUp failed, and a failure before the node
        // was created leaves this pointer null.
        if (mpoNode)
            mpoNode->stop();
        // Environment variables belong to the process, not to the fixture, and would otherwise
        // carry over into the next test run by the same process.
        for (char const* name : {"DISTRIBUTOR_HELPER_RULESET", "DISTRIBUTOR_HELPER_JOURNAL"})
            qunsetenv(name);
    }

    // Rule set 1: the fixture's four distribution files with one mirror
    // stream (replay id 30) from this machine into the target, and a filter
    // rule 1 over the source tree.
    void writeRules(bool keepDestFiles = false)
    {
        // The shared helpers return a reason instead of asserting, an empty string meaning
        // success, so the fixture turns the text into a test failure. The class qualification is
        // needed because the plain name would find this member.
        QString const failed = AcceptorScene::writeRules(
            *mpoNode, msSource, "# written by the test",
            mirrorStanza(mpoNode->machine(), msSource, msTarget, keepDestFiles));
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }

    // Services, rules and volumes are written before the node is started. keepDestFiles ends up in
    // the mirror stanza of the rules, and mbScriptedSender picks the program given to addServices;
    // both program paths are macros set by the build.
    void startNode(bool keepDestFiles = false)
    {
        ASSERT_TRUE(addServices(*mpoNode, msJournal,
                                mbScriptedSender ? QStringLiteral(QUARN_SCRIPTED_SENDER)
                                                 : QStringLiteral(QUARN_RESYNCEMITTER)));
        writeRules(keepDestFiles);
        // The target lies on a volume of its own, validated live.
        ASSERT_TRUE(writeVolumes(*mpoNode, {{QStringLiteral("D"), msSource, QStringLiteral("none")},
                                            {QStringLiteral("E"), msTarget, msTargetSnapshot}}));
        QString const failed = AcceptorScene::startNode(*mpoNode, WAIT_MS);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }

    // Empties the node's trace folder, so that what follows reads only the
    // next session's traces.
    void clearTraces()
    {
        // Call it when the processes of the previous session have gone, as after waitForQuiet. On
        // a POSIX system a process that still has its file open goes on writing to the removed
        // file, and those lines would be lost to the test. The distributor helper's log lies
        // outside this folder and is not reset.
        QDir(mpoNode->home() + QStringLiteral("/runtime/trace")).removeRecursively();
        QDir().mkpath(mpoNode->home() + QStringLiteral("/runtime/trace"));
    }

    // What the receiver processes traced, all files together.
    QByteArray acceptorTraces() const
    {
        // Reads the files anew at each call, so a polling loop sees lines as they are added. The
        // files are joined in name order, which keeps the result the same from call to call; a
        // missing folder gives an empty result.
        QDir const folder(mpoNode->home() + QStringLiteral("/runtime/trace"));
        QByteArray all;
        for (QString const& name : folder.entryList(QDir::Files, QDir::Name)) {
            QByteArray const text = readFile(folder.filePath(name));
            // Chosen by content, not by file name: a file that mentions the receiver anywhere is
            // taken whole, including one written by another process that names it.
            if (text.contains("resyncacceptor"))
                all += text;
        }
        return all;
    }

    // The "Value" of each TotalReceive the distributor's stand-in got.
    QList<quint64> totalReceived() const { return AcceptorScene::totalReceived(*mpoNode); }

    // The system-log lines of the receivers (each is traced as "Log").
    int logCount(QByteArray const& text) const { return acceptorTraces().count(text); }

    // The trace line of a system-log entry's values; empty when there is
    // none.
    QByteArray logValues(QByteArray const& text) const { return AcceptorTree::logValues(acceptorTraces(), text); }

    // Joins the node, then runs body in a context attached to its hub. Callers read what body
    // filled in right after this returns, and their lambdas capture locals by reference, so both
    // rely on body having finished by then.
    void attached(std::function<void()> const& body)
    {
        joinNode(*mpoNode);
        bool const ran = Quarn::Context::run(body, Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                             QStringLiteral("Data sink"));
        EXPECT_TRUE(ran);
    }

    // Without hops the route is this node's own machine. With hops the first one starts the route
    // and the rest are appended: {"nowhere@0009", "farther@0010"} begins at nowhere@0009 and goes
    // on to farther@0010, and a single hop leaves nothing to append.
    XmlList request(ParentScriptS const& script) const
    {
        Quarn::MsgRoute route(Quarn::MachineName(mpoNode->machine()));
        if (!script.mtSourceHops.isEmpty()) {
            route = Quarn::MsgRoute(Quarn::MachineName(script.mtSourceHops.first()));
            for (QString const& hop : script.mtSourceHops.mid(1))
                route.append(Quarn::MachineName(hop));
        }
        // The fields are given by position and several are plain strings, so swapping two, such as
        // source and target, would still compile. The last, optional one is left unset.
        return requestBody({msSource, msTarget, QStringLiteral("target of the test"), script.msType, script.msCookie,
                            route.toXml(), script.msSender, std::nullopt});
    }

    // One session as the data sink; fills seen.
    void session(ParentScriptS const& script, ParentSeenS& seen)
    {
        // An ASSERT in this lambda returns from the lambda only and does not stop the test. That
        // is why the tests check moReply.isValid() after session before they read anything from
        // the reply.
        attached([&] {
            Quarn::ProcessCreate const create(Quarn::MachineName(mpoNode->machine()),
                                              QStringLiteral("resyncacceptor"));
            ASSERT_TRUE(static_cast<bool>(create)) << create.error();
            Quarn::MsgAddress const acceptor = create.address();
            // Recorded before the early return below, so it is known even when no request is sent.
            seen.moAcceptor = acceptor;
            // The receiver is already running at this point. Returning ends the parent's context,
            // so what the receiver was waiting for never comes.
            if (script.mbExitBeforeRequest)
                return;
            // The handlers are in place before the request goes out, so that an early answer is
            // not missed. They refer to locals of this lambda, which is why they are removed
            // before it returns.
            HandlerSet handlers;
            handlers.on(QStringLiteral("ResyncSnapshotCompletePost"), [&](Msg const& msg) {
                seen.moSnapshotComplete = msg;
                if (script.moAtSnapshotComplete)
                    script.moAtSnapshotComplete();
                // A validation needs the target's snapshot before it can compare, so the parent
                // asks for it here instead of posting its own position.
                if (script.msType == QStringLiteral("Validate")) {
                    Msg(acceptor, QStringLiteral("ResyncSnapshotMirrorRequest"), HubNode::emptyList()).send(true);
                    return;
                }
                XmlList at = HubNode::emptyList();
                at.set(QStringLiteral("Full"), script.mbFullPost, XmlList::eSetModify);
                // The paths share one name. They are set with eSetCreate, unlike the single value
                // above, so that two paths reach the receiver as two entries and the second does
                // not replace the first.
                for (QString const& path : script.mtPartialPaths)
                    at.set(QStringLiteral("PartialPath"), path, XmlList::eSetCreate);
                Msg(acceptor, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
            });
            handlers.on(QStringLiteral("ResyncSnapshotMirrorReply"), [&](Msg const&) {
                seen.mbMirrorReply = true;
                if (script.moAtMirrorReply)
                    script.moAtMirrorReply();
            });
            handlers.on(QStringLiteral("ResyncReply"), [&](Msg const& msg) {
                // A reply from any other address must not count as this session's, since the first
                // reply accepted ends the loop below.
                if (msg.source() != acceptor)
                    return;
                seen.moReply = msg;
                // Runs inside the handler, before the loop notices the reply and before the
                // handlers are removed, so a test can look at things as they stand at the moment
                // of the reply.
                if (script.moAtReply)
                    script.moAtReply();
            });
            if (script.mbForgedRequest) {
                // Another context of this process sends a request first.
                std::thread([&] {
                    // A context of its own gives this request a source address that differs from
                    // the parent's. The thread is joined before the parent sends, so the forged
                    // request is always the earlier of the two.
                    Quarn::Context::run(
                        [&] {
                            ParentScriptS forged = script;
                            // A name the receiver refuses. Had the forged request been accepted,
                            // the session would end with result 2 and an "Invalid sender" line,
                            // which makes the mistake visible.
                            forged.msSender = QStringLiteral("distributor");
                            Msg(acceptor, QStringLiteral("ResyncRequest"), request(forged)).send(true);
                        },
                        Quarn::Context::eContextAttached,
                        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                        QStringLiteral("Intruder"));
                }).join();
            }
            ASSERT_TRUE(Msg(acceptor, QStringLiteral("ResyncRequest"), request(script)).send(true));
            QDeadlineTimer const deadline(WAIT_MS);
            QString const pidFile = mpoNode->home() + QStringLiteral("/scripted-sender.pid");
            // True when nothing is left to do: either the callback has run or the script has none.
            // It therefore starts as true for a script without moDuring.
            bool during = !script.moDuring;
            while (!seen.moReply.isValid() && !deadline.hasExpired()) {
                // While the callback is still due, the loop polls: messages are handled without a
                // longer wait and the pid file is looked at about every 10 ms. Once that is done
                // there is no file to watch, and the loop can wait for messages.
                Msg::wait(during ? 1 : 0);
                // The file can exist a moment before the pid is written into it. Reading it empty
                // would give pid 0, so the loop waits for content as well.
                if (!during && QFile::exists(pidFile) && !readFile(pidFile).isEmpty()) {
                    // Set before the call, so that the callback runs once.
                    during = true;
                    script.moDuring(acceptor, readFile(pidFile).toLongLong());
                }
                if (!during)
                    QThread::msleep(10);
            }
            handlers.removeAll();
        });
    }

    // Waits until no receiver or sender process of this node runs.
    void waitForQuiet() { AcceptorScene::waitForQuiet(*mpoNode, WAIT_MS); }

    // Inside the class the plain name finds this member, which takes no arguments, so the shared
    // function has to be called with its namespace.
    QString differences() const { return AcceptorTree::differences(msSource, msTarget); }

    // The namespace matters here: this member has the same parameter list as the shared function,
    // so an unqualified call would call itself without end.
    QString sums(QString const& root) const { return AcceptorTree::sums(root); }

    // Declared first and therefore destroyed last: the node object is gone before the folder that
    // holds its home is removed.
    QTemporaryDir moDir;
    QString msSource;
    QString msTarget;
    // The snapshot backend of the target's volume.
    QString msTargetSnapshot = QStringLiteral("none");
    QString msJournal;
    std::unique_ptr<HubNode> mpoNode;
    // Read by startNode alone. The tests that set it also write scripted-sender.cfg in the node's
    // home, which holds a kind and the source path.
    bool mbScriptedSender = false;
};

// The same, in suites of their own so that a sharded run spreads them.
class ResyncAcceptorSetUpTest : public ResyncAcceptorTest {};
class ResyncAcceptorDataTest : public ResyncAcceptorTest {};
class ResyncAcceptorFrameTest : public ResyncAcceptorTest {};
class ResyncAcceptorControlTest : public ResyncAcceptorTest {};

} // namespace

TEST_F(ResyncAcceptorTest, FullIntoAnEmptyTargetMakesItEqualAndASecondWritesNothing)
{
    fillSource(msSource);
    // An empty target directory (the volume root itself carries no
    // security of its own on the wire, so its mode is the test's).
    ASSERT_TRUE(QDir().mkpath(msTarget));
    ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
    startNode();

    ParentSeenS seen;
    session(ParentScriptS(), seen);
    ASSERT_TRUE(seen.moReply.isValid()) << acceptorTraces().right(4000).constData();
    // The default of 99 is none of the results these tests expect, which run from 0 to 5. A reply
    // without the field therefore fails the check and is not taken for success. The traces are put
    // in the message because the number alone does not tell what went wrong.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(6000).constData();
    EXPECT_EQ(seen.moReply.get(QStringLiteral("StartSnapshotSequence"), 0ull), 41ull);
    EXPECT_EQ(seen.moReply.get(QStringLiteral("EndSnapshotSequence"), 0ull), 57ull);
    // The expected time is MARK_TIME plus the start sequence, 41, so the reply has to give the
    // time belonging to the very mark whose sequence it names.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("StartSnapshotTimeStamp"), 0u), MARK_TIME + 41);
    EXPECT_TRUE(seen.moSnapshotComplete.isValid());
    EXPECT_EQ(differences(), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
    // Two empty listings are equal too, for example when the command could not run, so the
    // comparison above counts only together with this check.
    EXPECT_FALSE(sums(msTarget).isEmpty());
    QByteArray const traces = acceptorTraces();
    EXPECT_TRUE(traces.contains("Completed %1s of %2m to '%3s' on %4m"));
    EXPECT_TRUE(traces.contains("Transferred %1c of file/directory data"));
    EXPECT_TRUE(traces.contains("Created/modified %1l files"));
    // The total is read from the distributor helper once the session's processes have gone, so
    // that it is not looked at while one of them could still report.
    waitForQuiet();
    ASSERT_EQ(totalReceived().size(), 1);
    // A lower bound from the three largest files: 3145745 for big, 131072 for c131072 and 2097152
    // for unchanged, together 5373969 bytes. The small files and the security of each entry come
    // on top, so the exact number is left open.
    EXPECT_GE(totalReceived().first(), quint64(3 * 1048576 + 17 + 131072 + 2 * 1048576));
    // Counted under the first rule of the stream's range.
    EXPECT_TRUE(readFile(mpoNode->home() + QStringLiteral("/distributor_helper.log"))
                    .contains("got TotalReceive node@0001 Policy=1 "));

    // The second session finds nothing to move.
    clearTraces();
    ParentSeenS again;
    session(ParentScriptS(), again);
    ASSERT_TRUE(again.moReply.isValid());
    EXPECT_EQ(again.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(6000).constData();
    QByteArray const second = acceptorTraces();
    // Shows that the second session ran to its end. Without it the missing lines checked next
    // could also mean that nothing ran or nothing was traced.
    EXPECT_TRUE(second.contains("Completed %1s of %2m to '%3s' on %4m"));
    EXPECT_FALSE(second.contains("Transferred %1c of file/directory data")) << second.right(6000).constData();
    // Nor does it touch a directory, the target's root included.
    for (char const* line : {"Modified one directory", "Modified %1l directories", "Created one directory",
                             "Created %1l directories"})
        EXPECT_FALSE(second.contains(line)) << line;
    waitForQuiet();
    // The helper's record covers the whole life of the node and is not emptied by clearTraces, so
    // one entry here is the one from the first session.
    EXPECT_EQ(totalReceived().size(), 1) << "no TotalReceive for a session that moved nothing";
    EXPECT_EQ(differences(), QString());
}

TEST_F(ResyncAcceptorTest, SourceEditsAreBroughtAcrossByTheNextFull)
{
    fillSource(msSource);
    // A fatal failure inside a helper returns from the helper only; this wrapper makes it end the
    // test as well, before sessions run over a half-made tree.
    ASSERT_NO_FATAL_FAILURE(fillEditable(msSource));
    ASSERT_TRUE(QDir().mkpath(msTarget));
    ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
    startNode();
    ParentSeenS first;
    session(ParentScriptS(), first);
    ASSERT_TRUE(first.moReply.isValid());
    ASSERT_EQ(first.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    ASSERT_EQ(differences(), QString()) << run(QStringLiteral("stat"), {msSource, msTarget}).toStdString();
    waitForQuiet();

    ASSERT_NO_FATAL_FAILURE(editSource(msSource));
    // The edits have to be visible to the comparison first. Otherwise an empty result after the
    // second session would prove nothing.
    ASSERT_FALSE(differences().isEmpty());
    clearTraces();

    ParentSeenS second;
    session(ParentScriptS(), second);
    ASSERT_TRUE(second.moReply.isValid());
    EXPECT_EQ(second.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    quint64 expected = 0;
    // Besides comparing the trees, this adds up the streams of the source entries that had to
    // move, which gives the number the next checks are held against.
    ASSERT_NO_FATAL_FAILURE(expectEditsBroughtAcross(msSource, msTarget, expected));
    waitForQuiet();
    ASSERT_EQ(totalReceived().size(), 2);
    // Equality, not a bound: one unchanged file sent again, or one changed file sent in part,
    // would alter the sum.
    EXPECT_EQ(totalReceived().last(), expected);
    // The quotes are part of the search. The log line carries its text in quotes and the line with
    // its values does not, so each entry is counted once.
    EXPECT_EQ(logCount("'Transferred %1c of file/directory data'"), 1);
    // The leading space and the match at the end of the line make the whole number count: an
    // expected 123 matches neither 1123 nor 1234.
    EXPECT_TRUE(logValues("Transferred %1c of file/directory data").endsWith(" bytes " + QByteArray::number(expected)))
        << logValues("Transferred %1c of file/directory data").constData();
}

TEST_F(ResyncAcceptorSetUpTest, InitialIntoANonEmptyTargetIsRefused)
{
    fillSource(msSource);
    // Makes the target directory too, as the parent of the files it writes.
    ASSERT_NO_FATAL_FAILURE(fillDestinationOnly(msTarget));
    startNode();
    ParentScriptS script;
    script.msType = QStringLiteral("Initial");
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 2u);
    expectInitialRefused(acceptorTraces(), msTarget);
}

TEST_F(ResyncAcceptorSetUpTest, InitialWithKeepDestFilesRunsAsFullAndKeepsTheirs)
{
    fillSource(msSource);
    ASSERT_NO_FATAL_FAILURE(fillDestinationOnly(msTarget));
    // The only difference in setup from the refused case above: the same files lie in the target,
    // but the stream's rule now keeps them.
    startNode(true);
    ParentScriptS script;
    script.msType = QStringLiteral("Initial");
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    expectDestinationOnlyKept(msTarget);
    // pattern gives the same bytes for the same size and seed, so the expected content is made
    // again from the values fillSource used for this file. It shows that data was copied and not
    // merely that the old files were left alone.
    EXPECT_EQ(readFile(msTarget + QStringLiteral("/sub/deeper/big")), pattern(3 * 1048576 + 17, 4));
}

TEST_F(ResyncAcceptorSetUpTest, OnlyTheSendersOfThisSystemAreStarted)
{
    fillSource(msSource);
    startNode();
    ParentScriptS script;
    script.msSender = QStringLiteral("distributor");
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 2u);
    QByteArray const traces = acceptorTraces();
    EXPECT_TRUE(traces.contains("Log 4 'Resynchronization' 'Invalid sender '%1s' for %2s of %3m to '%4s''"))
        << traces.right(3000).constData();
    EXPECT_FALSE(QFile::exists(msTarget + QStringLiteral("/a.txt")));
}

TEST_F(ResyncAcceptorSetUpTest, ASourceTheHubDoesNotKnowFailsAtOnce)
{
    // Far below the two minutes a sender's start would wait for an answer.
    qint64 const FAST_MS = 60000;
    fillSource(msSource);
    startNode();
    struct CaseS {
        char const* name;
        QStringList hops;
    };
    for (CaseS const& row : {CaseS{"one hop", {QStringLiteral("nowhere@0009")}},
                             CaseS{"two hops", {QStringLiteral("nowhere@0009"), QStringLiteral("farther@0010")}}}) {
        SCOPED_TRACE(row.name);
        // Both rows run on one node and the traces are not cleared between them, so the line is
        // counted before the session and has to appear exactly once more after it.
        int const before = logCount("Error waiting for peer machine %1m to come up");
        ParentScriptS script;
        script.mtSourceHops = row.hops;
        ParentSeenS seen;
        QElapsedTimer clock;
        clock.start();
        session(script, seen);
        ASSERT_TRUE(seen.moReply.isValid());
        // The measured time includes starting the receiver, so the limit leaves room for that
        // while staying clearly below the sender's own timeout.
        EXPECT_LT(clock.elapsed(), FAST_MS);
        EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 2u);
        EXPECT_EQ(logCount("Error waiting for peer machine %1m to come up"), before + 1)
            << acceptorTraces().right(3000).constData();
        EXPECT_FALSE(QFile::exists(msTarget + QStringLiteral("/a.txt")));
    }
}

TEST_F(ResyncAcceptorSetUpTest, ARequestFromAnotherContextIsIgnored)
{
    fillSource(msSource);
    startNode();
    ParentScriptS script;
    script.mbForgedRequest = true;
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    // The forged request named "distributor"; the parent's own ran.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    // The refusal would be traced if the forged request had been read as the session's. The result
    // alone shows only that the parent's request succeeded.
    EXPECT_FALSE(acceptorTraces().contains("Invalid sender"));
    EXPECT_EQ(sums(msSource), sums(msTarget));
}

TEST_F(ResyncAcceptorSetUpTest, AParentThatExitsFirstGetsNoReply)
{
    startNode();
    ParentScriptS script;
    script.mbExitBeforeRequest = true;
    ParentSeenS seen;
    session(script, seen);
    QDeadlineTimer const deadline(WAIT_MS);
    // session returns as soon as the receiver has been started, and no reply will ever come, so
    // the trace is the only sign that the receiver gave up.
    while (!acceptorTraces().contains("Failed to get Resync message") && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(acceptorTraces().contains("Failed to get Resync message"));
    // Checked after the receiver has reported the failure, so the missing line means that no
    // session was begun and not that it was still to come.
    EXPECT_FALSE(acceptorTraces().contains("Performing %1s of %2m"));
}

TEST_F(ResyncAcceptorDataTest, AValidationCountsAndListsDifferencesAndChangesNothing)
{
    fillSource(msSource);
    ASSERT_TRUE(QDir().mkpath(msTarget));
    ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
    // The file I/O's own entries are only seen in the trace of the log's
    // arguments.
    mpoNode->profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceDebug"), XmlList::eSetModify);
    startNode();
    ParentSeenS full;
    session(ParentScriptS(), full);
    ASSERT_TRUE(full.moReply.isValid());
    ASSERT_EQ(full.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    waitForQuiet();
    clearTraces();

    ParentScriptS validate;
    validate.msType = QStringLiteral("Validate");
    ParentSeenS equal;
    session(validate, equal);
    ASSERT_TRUE(equal.moReply.isValid());
    EXPECT_EQ(equal.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    // The receiver answers the request for a target snapshot even where the volume offers none;
    // the parent sees the same exchange in both cases.
    EXPECT_TRUE(equal.mbMirrorReply);
    // The target's volume has no snapshot backend: it is validated live,
    // and the log says so, naming the target.
    QByteArray const liveTraces = acceptorTraces();
    // An equal tree lists no difference, its root included.
    expectDifferences(liveTraces, {});
    expectValidatedLive(liveTraces, msTarget);
    waitForQuiet();

    // A changed file, a file and a directory with one inside it only on
    // the source, a file only on the target.
    ASSERT_TRUE(writeFile(msSource + QStringLiteral("/sub/deeper/small"), pattern(4000, 6)));
    ASSERT_TRUE(writeFile(msSource + QStringLiteral("/new-file"), "new\n"));
    ASSERT_TRUE(QDir().mkpath(msSource + QStringLiteral("/new-directory/nested")));
    ASSERT_TRUE(writeFile(msTarget + QStringLiteral("/sub/target-only"), "target only\n"));
    // Taken after the test's own file was added to the target and before the session, so any
    // difference later is the validation's doing.
    QString const before = sums(msTarget);
    clearTraces();
    ParentSeenS seen;
    session(validate, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    // Validations use the result to tell the trees apart: 0 for the equal pair above, 3 once
    // differences were found.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 3u) << acceptorTraces().right(6000).constData();
    EXPECT_TRUE(seen.mbMirrorReply);
    EXPECT_EQ(sums(msTarget), before);
    QByteArray const traces = acceptorTraces();
    for (char const* line :
         {"Completed %1s of %2m to '%3s' on %4m", "Validation found differences between %1m to '%2s' on %3m"})
        EXPECT_TRUE(traces.contains(line)) << line << "\n" << traces.right(6000).constData();
    QString const source = msSource + QLatin1Char('/');
    // The whole list in its order, not a selection. new-directory and the empty directory in it
    // count as 2 directories and add no file; names of directories end in a slash. The file small
    // was rewritten with another seed at the same 4000 bytes, so its size does not give the change
    // away.
    expectDifferences(traces, {
                                  {"%1l directories not on destination %2p", 3, 2,
                                   {source + QStringLiteral("new-directory/"),
                                    source + QStringLiteral("new-directory/nested/")}},
                                  {"One files not on source %1p", 2, 1, {source + QStringLiteral("sub/target-only")}},
                                  {"One file not on destination %1p", 3, 1, {source + QStringLiteral("new-file")}},
                                  {"One file changed %1p", 3, 1, {source + QStringLiteral("sub/deeper/small")}},
                              });
    EXPECT_FALSE(traces.contains("Transferred %1c"));
}

#if defined(QUARN_VOLSNAPSHOT)

// The target is a btrfs subvolume on a loop device: the receiver takes its
// snapshot when the parent asks, compares the source with the snapshot
// (what changes in the live target after it is not seen), and releases it
// at the end of the session.
TEST_F(ResyncAcceptorDataTest, AValidationOfABtrfsTargetReadsItsSnapshotAndReleasesIt)
{
    BtrfsTarget btrfs(moDir.filePath(QStringLiteral("btrfs")));
    QString why;
    // A machine that cannot provide such a file system skips the test. From here on a failure
    // counts as one.
    if (!btrfs.make(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    // Has to happen before startNode, because the rules and the volume list are written from
    // msTarget there.
    msTarget = btrfs.target();
    ASSERT_NO_FATAL_FAILURE(btrfs.prepare(mpoNode->home()));

    fillSource(msSource);
    ASSERT_NO_FATAL_FAILURE(fillEditable(msSource));
    msTargetSnapshot = QStringLiteral("btrfs");
    startNode();
    ParentSeenS full;
    session(ParentScriptS(), full);
    ASSERT_TRUE(full.moReply.isValid());
    ASSERT_EQ(full.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    ASSERT_EQ(differences(), QString());
    waitForQuiet();

    ASSERT_NO_FATAL_FAILURE(editSource(msSource));
    QString const before = sums(msTarget);
    clearTraces();
    ParentScriptS validate;
    validate.msType = QStringLiteral("Validate");
    // This and the other locals captured below are filled in by callbacks during session, so they
    // are declared outside them and read after it returns.
    QStringList duringSnapshot;
    pid_t receiver = 0;
    // Found while the receiver waits for the parent. Once it has the target's
    // snapshot nothing holds it but the test, which stops it while it looks:
    // else it may have read and released the snapshot, or be gone, first.
    validate.moAtSnapshotComplete = [&] {
        // The pattern holds this node's home, so receivers of other nodes on the machine do not
        // match. The conversion accepts one number only: if no process or several were found it
        // yields 0, and the check on receiver further down fails.
        receiver = static_cast<pid_t>(
            run(QStringLiteral("pgrep"), {QStringLiteral("-f"), mpoNode->home() + "/bin/resyncacceptor"}).toLongLong());
    };
    validate.moAtMirrorReply = [&] {
        // The guard is not only for tidiness: kill with pid 0 signals the caller's whole process
        // group, which would stop the test itself.
        if (receiver > 0)
            ::kill(receiver, SIGSTOP);
        duringSnapshot = btrfs.subvolumes();
        // Written to the live target only: the snapshot never holds it.
        writeFile(msTarget + QStringLiteral("/late"), "after the snapshot\n");
        if (receiver > 0)
            ::kill(receiver, SIGCONT);
    };
    // The session releases the snapshot before it replies: the receiver is
    // held while the volume is looked at, so that what goes when its
    // process ends is not taken for the release.
    QStringList atReply;
    validate.moAtReply = [&] {
        if (receiver > 0)
            ::kill(receiver, SIGSTOP);
        atReply = btrfs.subvolumes();
        if (receiver > 0)
            ::kill(receiver, SIGCONT);
    };
    ParentSeenS seen;
    session(validate, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 3u) << acceptorTraces().right(6000).constData();
    EXPECT_TRUE(seen.mbMirrorReply);
    // Two subvolumes are the target and its snapshot. prepare made sure that there was just the
    // one before the session.
    EXPECT_EQ(duringSnapshot.size(), 2) << "the snapshot stood while the parent was told of it";
    EXPECT_GT(receiver, 0);
    EXPECT_EQ(atReply.size(), 1) << atReply.join(QLatin1Char('\n')).toStdString();

    QByteArray const traces = acceptorTraces();
    expectSnapshotValidation(traces, msSource);

    // Nothing of the target changed, the late file was never seen, and the
    // snapshot is gone.
    EXPECT_TRUE(QFile::remove(msTarget + QStringLiteral("/late")));
    // The listing to compare with was taken before the late file existed, so that file has to be
    // removed first.
    EXPECT_EQ(sums(msTarget), before);
    EXPECT_FALSE(traces.contains("'late'") || traces.contains("/late'")) << traces.right(6000).constData();
    waitForQuiet();
    EXPECT_EQ(btrfs.subvolumes().size(), 1) << btrfs.subvolumes().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(snapshotSetsLeft(mpoNode->home()));
}

#endif

TEST_F(ResyncAcceptorDataTest, APartialResynchronisationChangesOnlyWhatLiesUnderItsPaths)
{
    fillSource(msSource);
    // The second directory is there before the first Full, so both partial paths already have a
    // copy on the target and the later session has to update it rather than create it.
    ASSERT_NO_FATAL_FAILURE(fillPartial(msSource));
    ASSERT_TRUE(QDir().mkpath(msTarget));
    ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
    startNode();
    ParentSeenS full;
    session(ParentScriptS(), full);
    ASSERT_TRUE(full.moReply.isValid());
    ASSERT_EQ(full.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    waitForQuiet();

    ASSERT_NO_FATAL_FAILURE(editForPartial(msSource, msTarget));

    ParentScriptS partial;
    partial.msType = QStringLiteral("Partial");
    // Two paths, one nested and one directly below the root, so the receiver has to honour more
    // than a single entry.
    partial.mtPartialPaths = partialPaths(msSource);
    ParentSeenS seen;
    session(partial, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(6000).constData();
    // Checks both directions. Under the paths, changed files arrive and the extra file is removed;
    // outside them a.txt keeps its old text "alpha" although the source has changed, and the extra
    // file stays.
    expectPartialOnly(msTarget);
}

TEST_F(ResyncAcceptorFrameTest, WhatASenderMayNotSendEndsTheSession)
{
    mbScriptedSender = true;
    ASSERT_TRUE(QDir().mkpath(msTarget));
    // Lies beside the target, where a name leading out of the target could have put something.
    QString const outside = moDir.filePath(QStringLiteral("outside"));
    startNode();
    struct CaseS {
        char const* mpcKind;
        char const* mpcAbort;
    } const cases[] = {
        {"marker", "Failed to read record marker from input"},
        {"number", "Incorrect record number"},
        {"short", "Received invalid record length"},
        {"oversized", "Received invalid record length"},
        {"type", "Unexpected record type"},
        {"hashpath", "Invalid name from sender"},
        {"dotdot", "Invalid name from sender"},
        {"slash", "Invalid name from sender"},
        {"bufshort", "Invalid data buffer from sender"},
        {"buflong", "Invalid data buffer from sender"},
    };
    for (CaseS const& c : cases) {
        // Written anew for each case while the node keeps running: the kind, a space and the
        // source path.
        ASSERT_TRUE(writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.cfg"),
                              QByteArray(c.mpcKind) + " " + msSource.toUtf8()));
        clearTraces();
        ParentSeenS seen;
        session(ParentScriptS(), seen);
        ASSERT_TRUE(seen.moReply.isValid()) << c.mpcKind;
        EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 3u) << c.mpcKind;
        QByteArray const traces = acceptorTraces();
        // The closing quote is part of the match, so the whole reason has to agree and not just
        // its beginning.
        EXPECT_TRUE(traces.contains(QByteArray("Got ResyncAbort '") + c.mpcAbort + "'"))
            << c.mpcKind << "\n" << traces.right(3000).constData();
        EXPECT_TRUE(traces.contains("Error performing %1s of %2m to '%3s' on %4m")) << c.mpcKind;
        // Nothing was written, inside the target or beside it.
        EXPECT_EQ(QDir(msTarget).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList())
            << c.mpcKind;
        EXPECT_FALSE(QFile::exists(outside)) << c.mpcKind;
        EXPECT_FALSE(QFile::exists(moDir.filePath(QStringLiteral("x")))) << c.mpcKind;
        // The next round replaces the script and empties the traces, so this round's processes
        // have to be gone first.
        waitForQuiet();
    }
}

TEST_F(ResyncAcceptorFrameTest, AnEntryInFluxOrALinkNotMadeIsNotACompletedSession)
{
    mbScriptedSender = true;
    ASSERT_TRUE(QDir().mkpath(msTarget));
    startNode();
    struct CaseS {
        char const* mpcKind;
        unsigned muiResult;
        char const* mpcLine;
    } const cases[] = {
        {"influx", 1, "Files/directories in flux performing %1s of %2m to '%3s' on %4m"},
        {"linkfail", 3, "Failed to link '%1s' on %2m in '%3s'"},
    };
    // One row per outcome that is neither a success nor a broken stream: an entry in flux gives
    // result 1, a link that could not be made gives 3. Both sessions run to their end record,
    // which the check on the end sequence confirms.
    for (CaseS const& c : cases) {
        ASSERT_TRUE(writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.cfg"),
                              QByteArray(c.mpcKind) + " " + msSource.toUtf8()));
        clearTraces();
        ParentSeenS seen;
        session(ParentScriptS(), seen);
        ASSERT_TRUE(seen.moReply.isValid()) << c.mpcKind;
        EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), c.muiResult)
            << c.mpcKind << acceptorTraces().right(3000).constData();
        // The end record came: its bounds are in the reply.
        EXPECT_EQ(seen.moReply.get(QStringLiteral("EndSnapshotSequence"), 0ull), 9ull) << c.mpcKind;
        EXPECT_TRUE(acceptorTraces().contains(c.mpcLine)) << c.mpcKind;
        waitForQuiet();
    }
    // The target was empty at the start, so one of these sessions wrote the file. It stays in
    // place although neither of them completed.
    EXPECT_EQ(readFile(msTarget + QStringLiteral("/f")), QByteArray("zeros"));
}

TEST_F(ResyncAcceptorControlTest, ASenderKilledOrAParentsAbortWhileDataFlowsEndsTheSession)
{
    mbScriptedSender = true;
    ASSERT_TRUE(QDir().mkpath(msTarget));
    // Gives the interrupted transfer something to lose: a receiver that wrote straight into the
    // existing file would damage this text.
    ASSERT_TRUE(writeFile(msTarget + QStringLiteral("/f"), "earlier copy\n"));
    startNode();
    ASSERT_TRUE(writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.cfg"), "stall " + msSource.toUtf8()));
    struct CaseS {
        bool mbKill;
        unsigned muiResult;
        char const* mpcLine;
    } const cases[] = {
        {true, 3, "Error performing %1s of %2m to '%3s' on %4m"},
        {false, 4, "Aborted %1s of %2m to '%3s' on %4m"},
    };
    for (CaseS const& c : cases) {
        // The pid file of the previous round would make session run the callback at once, with the
        // pid of a process that has ended, instead of waiting for the new sender.
        QFile::remove(mpoNode->home() + QStringLiteral("/scripted-sender.pid"));
        clearTraces();
        ParentScriptS script;
        // Holding the row by reference is fine because the callback is called within session,
        // inside the same turn of the loop. Killing the sender has to give result 3, and the
        // parent's shutdown message result 4.
        script.moDuring = [&c](Quarn::MsgAddress const& acceptor, qint64 pid) {
            if (c.mbKill)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            else
                Msg(acceptor, QStringLiteral("ChildMgrShutdownPost"), HubNode::emptyList()).send(true);
        };
        ParentSeenS seen;
        session(script, seen);
        ASSERT_TRUE(seen.moReply.isValid()) << c.mbKill;
        EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), c.muiResult)
            << c.mbKill << acceptorTraces().right(3000).constData();
        EXPECT_TRUE(acceptorTraces().contains(c.mpcLine)) << c.mbKill;
        // The earlier copy stands and no temporary file is left.
        EXPECT_EQ(readFile(msTarget + QStringLiteral("/f")), QByteArray("earlier copy\n"));
        // Hidden entries are listed as well, since a temporary file whose name begins with a dot
        // would otherwise go unnoticed.
        EXPECT_EQ(QDir(msTarget).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList{QStringLiteral("f")});
        waitForQuiet();
    }
}

TEST_F(ResyncAcceptorControlTest, AChannelReplyFromAnotherContextIsIgnored)
{
    mbScriptedSender = true;
    ASSERT_TRUE(QDir().mkpath(msTarget));
    startNode();
    ASSERT_TRUE(writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.cfg"), "slowreply " + msSource.toUtf8()));
    ParentScriptS script;
    script.moDuring = [this](Quarn::MsgAddress const& acceptor, qint64) {
        // Channel details of another process: taken, they would connect
        // the receiver elsewhere (here: nowhere, which ends the session).
        XmlList forged = HubNode::emptyList();
        forged.set(QStringLiteral("SendChannelDetails"), HubNode::emptyList(), XmlList::eSetModify);
        forged.set(QStringLiteral("ReceiveChannelDetails"), HubNode::emptyList(), XmlList::eSetModify);
        // Sent from the parent's context, not from the sender's, and before the go file is
        // written, so it is already under way when the scripted sender is told to go on.
        Msg(acceptor, QStringLiteral("ResyncPrivateReply"), forged).send(true);
        Msg::wait(0);
        writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.go"), "go");
    };
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    // The scripted session ran to its end record: an entry in flux.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 1u) << acceptorTraces().right(3000).constData();
    EXPECT_TRUE(acceptorTraces().contains("Ignored 'ResyncPrivateReply' from"));
    // What would be traced if the empty channel details had been used. Together with the "Ignored"
    // line it shows that the reply was dropped and not tried first.
    EXPECT_FALSE(acceptorTraces().contains("Failed to create receive datachannel"));
}

TEST_F(ResyncAcceptorSetUpTest, AReceiverKilledIsSeenByItsParentAndItsSenderEnds)
{
    fillSource(msSource);
    startNode();
    bool exited = false;
    // Does not use session, which waits for a reply: here the receiver is killed, and the parent
    // waits for the hub's notice of its exit.
    attached([&] {
        Quarn::ProcessCreate const create(Quarn::MachineName(mpoNode->machine()), QStringLiteral("resyncacceptor"));
        ASSERT_TRUE(static_cast<bool>(create));
        Quarn::MsgAddress const acceptor = create.address();
        XmlList watch = HubNode::emptyList();
        watch.set(QStringLiteral("Address"), acceptor.toXml(), XmlList::eSetModify);
        // Registered before the request is sent, and so before the handler that does the killing
        // can run; otherwise the exit could happen with nobody to be told.
        Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watch)
            .send(true);
        Quarn::MsgHandlerPointer const complete(new Quarn::MsgHandlerFunction([&](Msg const&) {
            // The sender has its snapshot and the channels are up.
            QString const pid = run(QStringLiteral("pgrep"), {QStringLiteral("-f"), mpoNode->home() + "/bin/resyncacceptor"});
            // pgrep prints one pid on each line, so every match is killed; with no match the loop
            // does nothing and the wait below runs to its deadline.
            for (QString const& line : pid.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                ::kill(static_cast<pid_t>(line.toLongLong()), SIGKILL);
            return Quarn::eMsgResultHandled;
        }));
        Quarn::MsgHandlerPointer const gone(new Quarn::MsgHandlerFunction([&](Msg const& msg) {
            // The message carries the address of the process that ended. It is compared so that a
            // notice about any other process does not end the wait.
            if (Quarn::MsgAddress(msg.get(QStringLiteral("Address"), XmlList())) == acceptor)
                exited = true;
            return Quarn::eMsgResultHandled;
        }));
        Msg::addHandler(QStringLiteral("ResyncSnapshotCompletePost"), complete);
        Msg::addHandler(QStringLiteral("HubRtrProcessExitedPost"), gone);
        ASSERT_TRUE(Msg(acceptor, QStringLiteral("ResyncRequest"), request(ParentScriptS())).send(true));
        QDeadlineTimer const deadline(WAIT_MS);
        while (!exited && !deadline.hasExpired())
            Msg::wait(1);
        // The handlers hold references to locals of this lambda, so they are taken off before it
        // returns.
        Msg::removeHandler(QStringLiteral("ResyncSnapshotCompletePost"), complete);
        Msg::removeHandler(QStringLiteral("HubRtrProcessExitedPost"), gone);
    });
    EXPECT_TRUE(exited);
    // The sender ends and closes the distributor's window.
    waitForQuiet();
    // The shortened path matches both resyncacceptor and resyncemitter, so one call covers the
    // receiver and its sender.
    EXPECT_TRUE(run(QStringLiteral("pgrep"), {QStringLiteral("-f"), mpoNode->home() + "/bin/resync"}).trimmed().isEmpty());
    QDeadlineTimer const deadline(WAIT_MS);
    // The log is written by another process, and the sender's end does not guarantee that the line
    // is already there, so it is polled for.
    while (!readFile(mpoNode->home() + QStringLiteral("/distributor_helper.log")).contains("got ResyncCompletePost") &&
           !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(readFile(mpoNode->home() + QStringLiteral("/distributor_helper.log")).contains("got ResyncCompletePost"));
}

TEST_F(ResyncAcceptorControlTest, TheSendersStatusEndsTheSessionAndNoOneElsesDoes)
{
    mbScriptedSender = true;
    ASSERT_TRUE(QDir().mkpath(msTarget));
    startNode();
    ASSERT_TRUE(writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.cfg"), "status " + msSource.toUtf8()));
    ParentScriptS script;
    script.moDuring = [this](Quarn::MsgAddress const& acceptor, qint64) {
        XmlList status = HubNode::emptyList();
        status.set(QStringLiteral("Status"), 7u, XmlList::eSetModify);
        // This status comes from the parent, not from the sender. It is posted before the go file
        // is written, so the receiver has a foreign status to deal with before the sender is told
        // to go on.
        Msg(acceptor, QStringLiteral("ResyncStatusPost"), status).send(true);
        Msg::wait(0);
        writeFile(mpoNode->home() + QStringLiteral("/scripted-sender.go"), "go");
    };
    ParentSeenS seen;
    session(script, seen);
    ASSERT_TRUE(seen.moReply.isValid());
    // The reply comes from the session's end, and 5 is the result for a source that shut down,
    // matched by the trace line checked next.
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 5u) << acceptorTraces().right(3000).constData();
    EXPECT_TRUE(acceptorTraces().contains("Source shutdown performing %1s of %2m to '%3s' on %4m"));
}

TEST_F(ResyncAcceptorDataTest, AFileWithHolesArrivesWithItsHoles)
{
    // 8 MiB on paper, two small pieces of data.
    {
        // The file is built by seeking past the end before each write: 5000 bytes at 1 MiB and
        // 3000 bytes at 6 MiB. The resize then lengthens it to 8 MiB without writing, which leaves
        // a hole at the end as well as at the start and between the pieces.
        QFile holes(msSource + QStringLiteral("/holes"));
        ASSERT_TRUE(holes.open(QIODevice::WriteOnly));
        ASSERT_TRUE(holes.seek(1048576));
        ASSERT_EQ(holes.write(pattern(5000, 9)), 5000);
        ASSERT_TRUE(holes.seek(6 * 1048576));
        ASSERT_EQ(holes.write(pattern(3000, 10)), 3000);
        ASSERT_TRUE(holes.resize(8 * 1048576));
    }
    ASSERT_TRUE(QDir().mkpath(msTarget));
    ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
    startNode();
    ParentSeenS seen;
    session(ParentScriptS(), seen);
    ASSERT_TRUE(seen.moReply.isValid());
    EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    EXPECT_EQ(differences(), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
    QString const target = msTarget + QStringLiteral("/holes");
    struct stat data {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &data), 0);
    EXPECT_EQ(data.st_size, 8 * 1048576);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. The 8000 bytes
    // of data take up little, while a file written out in full would occupy 8 MiB, so the limit of
    // 1 MiB leaves room for rounding and still tells the two apart.
    EXPECT_LT(data.st_blocks * 512, 1048576) << "the holes stay holes";
    // Kept for the second session, after which the target has to show the same ranges again.
    QList<QPair<qint64, qint64>> const ranges = fileDataRanges(target);
    EXPECT_EQ(ranges, fileDataRanges(msSource + QStringLiteral("/holes")));
    waitForQuiet();
    ASSERT_EQ(totalReceived().size(), 1);

    // Judged equal block by block, it is not sent again.
    clearTraces();
    ParentSeenS again;
    session(ParentScriptS(), again);
    ASSERT_TRUE(again.moReply.isValid());
    EXPECT_EQ(again.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    QByteArray const second = acceptorTraces();
    EXPECT_TRUE(second.contains("Completed %1s of %2m to '%3s' on %4m"));
    EXPECT_FALSE(second.contains("Transferred %1c of file/directory data")) << second.right(6000).constData();
    waitForQuiet();
    // One entry means that the comparison took the holes as equal; a second would mean that the
    // file had been sent again.
    EXPECT_EQ(totalReceived().size(), 1) << "the unchanged file with holes moved again";
    EXPECT_EQ(sums(msSource), sums(msTarget));
    EXPECT_EQ(fileDataRanges(target), ranges);

    // One byte changed inside a data range: the next Full sends the file.
    {
        QFile holes(msSource + QStringLiteral("/holes"));
        ASSERT_TRUE(holes.open(QIODevice::ReadWrite));
        // 100 bytes into the second piece of data, which is 3000 bytes long, so the change touches
        // existing data and leaves the holes where they were.
        ASSERT_TRUE(holes.seek(6 * 1048576 + 100));
        ASSERT_EQ(holes.write("Z", 1), 1);
    }
    // Makes sure the byte written really differs from the one it replaced; otherwise the next
    // session would rightly have nothing to send.
    ASSERT_NE(sums(msSource), sums(msTarget));
    clearTraces();
    ParentSeenS changed;
    session(ParentScriptS(), changed);
    ASSERT_TRUE(changed.moReply.isValid());
    EXPECT_EQ(changed.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(4000).constData();
    EXPECT_TRUE(acceptorTraces().contains("Transferred %1c of file/directory data"));
    waitForQuiet();
    EXPECT_EQ(totalReceived().size(), 2);
    EXPECT_EQ(differences(), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
    EXPECT_EQ(readFile(target), readFile(msSource + QStringLiteral("/holes")));
    // Compared with the source as it is now. The file was sent again, so its layout on the target
    // has to be confirmed once more.
    EXPECT_EQ(fileDataRanges(target), fileDataRanges(msSource + QStringLiteral("/holes")));
}
