// The receiver between two nodes on this machine, their hubs linked by the
// multiplexer, each with the real node manager, the stand-in node
// statistics and the real distributor: A, the source, captures its tree
// through the capture daemon mounted over it and runs, on the receiver's
// request, the real sender; B runs the real receiver, started by a context
// of the test process attached to B's hub, which plays the data sink in the
// mirror's place (it sends ResyncRequest, answers the snapshot message and
// takes the reply). Both nodes run the fixture's rule set with the mirror
// stream of A's tree into a directory of B (a test rewrites B's stream to
// keep what only the target holds). A validation's targets lie on volumes
// of B's volume table: the mirror point on one without snapshots, a btrfs
// subvolume on a loop device with them. What B's distributor takes from
// the receiver is read from its traces.

#include "replication/mirror/tests/mirrortwonodes.h"
#include "replication/resync/receiver/tests/acceptorscene.h"
#include "replication/resync/receiver/tests/acceptortree.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

using Quarn::Msg;
using Quarn::XmlList;
using namespace AcceptorScene;
using namespace AcceptorTree;

int const WAIT_MS = MirrorTwoNodes::WAIT_MS;
// The replay id of B's mirror stream.
unsigned const STREAM_REPLAY_ID = 42;
// The large file that the edits change one byte of.
qsizetype const LARGE_SIZE = 8 * 1048576;

// What the sink asks for and does in one session.
struct ScriptS {
    QString msType = QStringLiteral("Full");
    // The mirror point unless given.
    QString msTarget;
    QStringList mtPartialPaths;
    // Runs instead of the answer to the receiver's snapshot message.
    std::function<void(Quarn::MsgAddress const&)> moAtComplete;
    // Runs when the receiver says it has the target's snapshot.
    std::function<void()> moAtMirrorReply;
    // The wait ends with the receiver's exit instead of its reply.
    bool mbWatchExit = false;
};

// What the sink saw of one session.
struct SeenS {
    Msg moReply;
    bool mbSnapshotComplete = false;
    bool mbMirrorReply = false;
    Quarn::MsgAddress moAcceptor;
    bool mbExited = false;
};

class ResyncAcceptorTwoNodesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        ASSERT_TRUE(moNodes.prepare());
        // B's distributor traces each message it takes at TraceVerbose,
        // which is how a test sees the receiver's TotalReceive.
        moNodes.b().node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                         XmlList::eSetModify);
        std::string failure;
        ASSERT_TRUE(moNodes.startSinkB(failure)) << failure;
        ASSERT_TRUE(moNodes.startA(failure)) << failure;
        // Until A's stream reaches B's distributor, A's distributor holds a
        // resynchronisation's data back.
        ASSERT_TRUE(moNodes.a().logKeeper().waitFor(QStringLiteral("Connected to node %1m"), WAIT_MS));
        msSource = moNodes.tree();
        msTarget = moNodes.mirrorPoint();
        // The roots of source and target carry no security of their own on
        // the wire: both have the test's mode.
        ASSERT_EQ(::chmod(QFile::encodeName(msSource).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(msTarget).constData(), 0755), 0);
        mlStarted = QDateTime::currentSecsSinceEpoch();
    }

    // The tree of every kind, written through the protected mount: the
    // sessions' files with an 8 MiB one, what the edits change, and an
    // extended attribute.
    void fillTree()
    {
        ASSERT_NO_FATAL_FAILURE(fillSource(msSource, LARGE_SIZE));
        ASSERT_NO_FATAL_FAILURE(fillEditable(msSource));
        QByteArray const path = QFile::encodeName(msSource + QStringLiteral("/sub/c131072"));
        ASSERT_EQ(::setxattr(path.constData(), "user.colour", "blue", 4, 0), 0);
    }

    // One session as B's data sink, on a thread of its own attached to B's
    // hub. A Validate asks for the target's snapshot; any other answers the
    // receiver's snapshot message with the script's partial paths.
    SeenS session(ScriptS const& script = ScriptS())
    {
        SeenS seen;
        QString const cookie = QStringLiteral("two-nodes-%1").arg(++miSessions);
        joinNode(moNodes.b().node());
        std::thread([&] {
            bool const ran = Quarn::Context::run([&] { sink(cookie, script, seen); }, Quarn::Context::eContextAttached,
                                                 Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                                 QStringLiteral("Data sink"));
            EXPECT_TRUE(ran);
        }).join();
        joinNode(moNodes.a().node());
        return seen;
    }

    // The sink's side of a session, inside its context on B's hub.
    void sink(QString const& cookie, ScriptS const& script, SeenS& seen)
    {
        Quarn::ProcessCreate const create(Quarn::MachineName(MirrorTwoNodes::BETA), QStringLiteral("resyncacceptor"));
        ASSERT_TRUE(static_cast<bool>(create)) << create.error();
        Quarn::MsgAddress const acceptor = create.address();
        seen.moAcceptor = acceptor;
        if (script.mbWatchExit) {
            XmlList watch = HubNode::emptyList();
            watch.set(QStringLiteral("Address"), acceptor.toXml(), XmlList::eSetModify);
            Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watch)
                .send(true);
        }
        HandlerSet handlers;
        handlers.on(QStringLiteral("ResyncSnapshotCompletePost"), [&](Msg const& msg) {
            if (msg.source() != acceptor)
                return;
            seen.mbSnapshotComplete = true;
            if (script.moAtComplete) {
                script.moAtComplete(acceptor);
                return;
            }
            if (script.msType == QStringLiteral("Validate")) {
                Msg(acceptor, QStringLiteral("ResyncSnapshotMirrorRequest"), HubNode::emptyList()).send(true);
                return;
            }
            XmlList at = HubNode::emptyList();
            at.set(QStringLiteral("Full"), false, XmlList::eSetModify);
            for (QString const& path : script.mtPartialPaths)
                at.set(QStringLiteral("PartialPath"), path, XmlList::eSetCreate);
            Msg(acceptor, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
        });
        handlers.on(QStringLiteral("ResyncSnapshotMirrorReply"), [&](Msg const& msg) {
            if (msg.source() != acceptor)
                return;
            seen.mbMirrorReply = true;
            if (script.moAtMirrorReply)
                script.moAtMirrorReply();
        });
        handlers.on(QStringLiteral("ResyncReply"), [&](Msg const& msg) {
            if (msg.source() == acceptor)
                seen.moReply = msg;
        });
        handlers.on(QStringLiteral("HubRtrProcessExitedPost"), [&](Msg const& msg) {
            if (Quarn::MsgAddress(msg.get(QStringLiteral("Address"), XmlList())) == acceptor)
                seen.mbExited = true;
        });
        RequestS request{msSource,
                         script.msTarget.isEmpty() ? msTarget : script.msTarget,
                         QStringLiteral("B's copy"),
                         script.msType,
                         cookie,
                         Quarn::MsgRoute(Quarn::MachineName(MirrorTwoNodes::ALPHA)).toXml(),
                         QStringLiteral("resyncemitter"),
                         std::nullopt};
        request.muiReplayId = STREAM_REPLAY_ID;
        request.msStoreName = MirrorTwoNodes::STORE_NAME;
        ASSERT_TRUE(Msg(acceptor, QStringLiteral("ResyncRequest"), requestBody(request)).send(true));
        QDeadlineTimer const deadline(WAIT_MS);
        while (!(script.mbWatchExit ? seen.mbExited : seen.moReply.isValid()) && !deadline.hasExpired())
            Msg::wait(1);
        handlers.removeAll();
    }

    // The programs B starts from now on trace at debug level, where the
    // arguments of the file I/O's own log entries are seen (each program
    // reads the level from B's profile when it starts).
    void traceAtDebugFromNow()
    {
        HubNode& node = moNodes.b().node();
        node.profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceDebug"), XmlList::eSetModify);
        ASSERT_TRUE(writeFile(node.home() + QStringLiteral("/db/config/profile.cfg"), node.profile().toBinary()));
    }

    // The result of a session's reply; 99 when there was none.
    static unsigned result(SeenS const& seen) { return seen.moReply.get(QStringLiteral("Result"), 99u); }

    // What B's receivers traced, all their files together.
    QByteArray acceptorTraces()
    {
        QDir const folder(moNodes.b().runtime() + QStringLiteral("/trace"));
        QByteArray all;
        for (QString const& name : folder.entryList({QStringLiteral("resyncacceptor*")}, QDir::Files, QDir::Name))
            all += readFile(folder.filePath(name));
        return all;
    }

    // Removes the receivers' traces, so that what follows reads only the
    // next session's.
    void clearAcceptorTraces()
    {
        QDir folder(moNodes.b().runtime() + QStringLiteral("/trace"));
        for (QString const& name : folder.entryList({QStringLiteral("resyncacceptor*")}, QDir::Files))
            folder.remove(name);
    }

    // The trace line of the values of a system-log entry of the receiver.
    QByteArray logValues(QByteArray const& text) { return AcceptorTree::logValues(acceptorTraces(), text); }

    // Waits until neither node runs a receiver or a sender.
    void waitForQuiet()
    {
        AcceptorScene::waitForQuiet(moNodes.b().node(), WAIT_MS);
        AcceptorScene::waitForQuiet(moNodes.a().node(), WAIT_MS);
    }

    // The processes of one of the node's programs.
    static QList<pid_t> pids(HubNode const& node, QString const& program)
    {
        QList<pid_t> found;
        QString const out =
            run(QStringLiteral("pgrep"), {QStringLiteral("-f"), node.home() + QStringLiteral("/bin/") + program});
        for (QString const& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            found.append(static_cast<pid_t>(line.toLongLong()));
        return found;
    }

    static bool running(HubNode const& node, QString const& program) { return !pids(node, program).isEmpty(); }

    static void signal(QList<pid_t> const& processes, int number)
    {
        for (pid_t const pid : processes)
            ::kill(pid, number);
    }

    // How many TotalReceive B's distributor has taken (it traces each
    // message it takes, in the order they come), once there are at least
    // atLeast of them or the time is up.
    qsizetype totalReceives(qsizetype atLeast)
    {
        auto const count = [this] {
            return moNodes.b()
                .traceLines(QStringLiteral("distributor-"), QStringLiteral("message 'TotalReceive'"))
                .size();
        };
        QDeadlineTimer const deadline(WAIT_MS);
        while (count() < atLeast && !deadline.hasExpired())
            QThread::msleep(20);
        return count();
    }

    // The byte count of the session's "Transferred" line; 0 when there is
    // none.
    quint64 transferred()
    {
        QByteArray const line = logValues("Transferred %1c of file/directory data");
        qsizetype const at = line.lastIndexOf(" bytes ");
        return at < 0 ? 0 : line.mid(at + 7).trimmed().toULongLong();
    }

    // A reply of result 0 whose snapshot bounds are the marks of the
    // session's window in A's journal: sequences in order, times of this
    // test's run.
    void expectCompleted(SeenS const& seen)
    {
        ASSERT_TRUE(seen.moReply.isValid()) << acceptorTraces().right(4000).constData();
        EXPECT_EQ(seen.moReply.get(QStringLiteral("Result"), 99u), 0u) << acceptorTraces().right(6000).constData();
        EXPECT_TRUE(seen.mbSnapshotComplete);
        unsigned long long const start = seen.moReply.get(QStringLiteral("StartSnapshotSequence"), 0ull);
        unsigned long long const end = seen.moReply.get(QStringLiteral("EndSnapshotSequence"), 0ull);
        EXPECT_GT(start, 0ull);
        EXPECT_GT(end, start);
        EXPECT_GT(start, mullLastEnd) << "each window lies after the last one";
        mullLastEnd = end;
        unsigned const startTime = seen.moReply.get(QStringLiteral("StartSnapshotTimeStamp"), 0u);
        unsigned const endTime = seen.moReply.get(QStringLiteral("EndSnapshotTimeStamp"), 0u);
        EXPECT_GE(static_cast<qint64>(startTime), mlStarted - 5);
        EXPECT_GE(endTime, startTime);
        EXPECT_LE(static_cast<qint64>(endTime), QDateTime::currentSecsSinceEpoch() + 5);
    }

    MirrorTwoNodes moNodes;
    QString msSource;
    QString msTarget;
    qint64 mlStarted = 0;
    unsigned long long mullLastEnd = 0;
    int miSessions = 0;
};

} // namespace

// A Full into the empty directory makes it equal to A's tree; a second
// writes nothing; after edits of each kind through the protected mount a
// third makes it equal again, moving the changed entries only.
TEST_F(ResyncAcceptorTwoNodesTest, FullCopiesTheTreeASecondWritesNothingAndEditsAreBroughtAcross)
{
    ASSERT_NO_FATAL_FAILURE(fillTree());
    SeenS const first = session();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(first));
    EXPECT_EQ(differences(msSource, msTarget), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
    EXPECT_TRUE(sums(msTarget).contains(QStringLiteral("./sub/deeper/big")));
    QByteArray const traces = acceptorTraces();
    for (char const* line : {"Completed %1s of %2m to '%3s' on %4m", "Transferred %1c of file/directory data",
                             "Created/modified %1l files"})
        EXPECT_TRUE(traces.contains(line)) << line;
    EXPECT_GE(transferred(), quint64(LARGE_SIZE + 131072 + 2 * 1048576));
    waitForQuiet();
    EXPECT_EQ(totalReceives(1), 1);

    clearAcceptorTraces();
    SeenS const second = session();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(second));
    QByteArray const again = acceptorTraces();
    EXPECT_TRUE(again.contains("Completed %1s of %2m to '%3s' on %4m"));
    EXPECT_FALSE(again.contains("Transferred %1c of file/directory data")) << again.right(6000).constData();
    waitForQuiet();
    EXPECT_EQ(differences(msSource, msTarget), QString());

    ASSERT_NO_FATAL_FAILURE(editSource(msSource));
    ASSERT_FALSE(differences(msSource, msTarget).isEmpty());
    clearAcceptorTraces();
    SeenS const third = session();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(third));
    // The streams of the changed entries moved, each whole (as on one hub).
    quint64 expected = 0;
    ASSERT_NO_FATAL_FAILURE(expectEditsBroughtAcross(msSource, msTarget, expected));
    EXPECT_EQ(transferred(), expected) << logValues("Transferred %1c of file/directory data").constData();
    waitForQuiet();
    // B's distributor takes them in order: had the second session sent one,
    // the third's would be the third.
    EXPECT_EQ(totalReceives(2), 2) << "no TotalReceive for the session that moved nothing";
}

// kill -9 of the receiver once the sender has its snapshot: the sink sees
// the exit, the sender on A ends, and the next Full makes the target equal.
// Then kill -9 of A's sender while a changed file's data flows: the session
// ends in error, the target keeps its earlier copies and no temporary file,
// and the next Full makes it equal.
TEST_F(ResyncAcceptorTwoNodesTest, AReceiverOrASenderKilledEndsTheSessionAndTheNextFullMendsTheTarget)
{
    ASSERT_NO_FATAL_FAILURE(fillTree());
    // A's distributor tells the node statistics when its window closes.
    auto const windowsClosed = [this] {
        return moNodes.a().metricsLines().filter(QStringLiteral("ResyncronizingValue=0")).size();
    };
    qsizetype const closedBefore = windowsClosed();
    bool senderSeen = false;
    ScriptS script;
    script.moAtComplete = [&](Quarn::MsgAddress const&) {
        senderSeen = running(moNodes.a().node(), QStringLiteral("resyncemitter"));
        signal(pids(moNodes.b().node(), QStringLiteral("resyncacceptor")), SIGKILL);
    };
    script.mbWatchExit = true;
    SeenS const killed = session(script);
    EXPECT_TRUE(killed.mbSnapshotComplete);
    EXPECT_TRUE(senderSeen) << "the sender ran on A while the receiver waited";
    EXPECT_TRUE(killed.mbExited);
    EXPECT_FALSE(killed.moReply.isValid());
    waitForQuiet();
    EXPECT_FALSE(running(moNodes.a().node(), QStringLiteral("resyncemitter")));
    QDeadlineTimer const deadline(WAIT_MS);
    while (windowsClosed() == closedBefore && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_GT(windowsClosed(), closedBefore) << moNodes.a().metricsLines().join(QLatin1Char('\n')).toStdString();

    SeenS const next = session();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(next));
    EXPECT_EQ(differences(msSource, msTarget), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
    waitForQuiet();

    {
        QFile big(msSource + QStringLiteral("/sub/deeper/big"));
        ASSERT_TRUE(big.open(QIODevice::ReadWrite));
        ASSERT_TRUE(big.seek(LARGE_SIZE / 2));
        ASSERT_EQ(big.write("Z", 1), 1);
    }
    QString const earlier = sums(msTarget);
    clearAcceptorTraces();

    // The changed file is the only one sent: once its temporary copy shows
    // in the target, the receiver is held, the sender killed, and the
    // receiver let go (both found beforehand, so that little more arrives).
    bool flowing = false;
    ScriptS whileFlowing;
    whileFlowing.moAtComplete = [&](Quarn::MsgAddress const& acceptor) {
        QList<pid_t> const receivers = pids(moNodes.b().node(), QStringLiteral("resyncacceptor"));
        QList<pid_t> const senders = pids(moNodes.a().node(), QStringLiteral("resyncemitter"));
        XmlList at = HubNode::emptyList();
        at.set(QStringLiteral("Full"), false, XmlList::eSetModify);
        Msg(acceptor, QStringLiteral("ResyncAtSnapshotPost"), at).send(true);
        QDir const folder(msTarget + QStringLiteral("/sub/deeper"));
        QDeadlineTimer const deadline(WAIT_MS);
        while (!flowing && !deadline.hasExpired()) {
            flowing = !folder.entryList({QStringLiteral(".quarn-*")}, QDir::Files | QDir::Hidden).isEmpty();
            if (!flowing)
                QThread::usleep(200);
        }
        signal(receivers, SIGSTOP);
        signal(senders, SIGKILL);
        signal(receivers, SIGCONT);
    };
    SeenS const cut = session(whileFlowing);
    EXPECT_TRUE(flowing) << "the changed file's data did not reach the target";
    EXPECT_FALSE(running(moNodes.a().node(), QStringLiteral("resyncemitter")));
    ASSERT_TRUE(cut.moReply.isValid()) << acceptorTraces().right(4000).constData();
    EXPECT_EQ(result(cut), 3u) << acceptorTraces().right(4000).constData();
    EXPECT_TRUE(acceptorTraces().contains("Error performing %1s of %2m to '%3s' on %4m"))
        << acceptorTraces().right(4000).constData();
    waitForQuiet();
    EXPECT_EQ(sums(msTarget), earlier);
    EXPECT_EQ(temporaryFiles(msTarget), QStringList());

    SeenS const mended = session();
    ASSERT_NO_FATAL_FAILURE(expectCompleted(mended));
    EXPECT_EQ(differences(msSource, msTarget), QString());
    EXPECT_EQ(sums(msSource), sums(msTarget));
}

// An Initial session into a target that holds a file of its own is refused;
// with the stream's SyncKeepDestFiles it runs as a Full that keeps what
// only the target holds; a Partial session over two paths changes only what
// lies under them.
TEST_F(ResyncAcceptorTwoNodesTest, InitialIsRefusedOrKeepsTheirsAndPartialChangesOnlyItsPaths)
{
    ASSERT_NO_FATAL_FAILURE(fillTree());
    ASSERT_NO_FATAL_FAILURE(fillPartial(msSource));
    ASSERT_NO_FATAL_FAILURE(fillDestinationOnly(msTarget));
    ScriptS initial;
    initial.msType = QStringLiteral("Initial");
    SeenS const refused = session(initial);
    ASSERT_TRUE(refused.moReply.isValid());
    EXPECT_EQ(result(refused), 2u);
    expectInitialRefused(acceptorTraces(), msTarget);
    waitForQuiet();

    ASSERT_TRUE(moNodes.setKeepDestFiles(true));
    clearAcceptorTraces();
    SeenS const kept = session(initial);
    ASSERT_NO_FATAL_FAILURE(expectCompleted(kept));
    EXPECT_TRUE(acceptorTraces().contains("Completed %1s of %2m to '%3s' on %4m"));
    expectDestinationOnlyKept(msTarget);
    EXPECT_EQ(differences(msSource, msTarget), QString());
    EXPECT_EQ(readFile(msTarget + QStringLiteral("/sub/deeper/big")), pattern(LARGE_SIZE, 4));
    waitForQuiet();

    ASSERT_TRUE(moNodes.setKeepDestFiles(false));
    ASSERT_NO_FATAL_FAILURE(editForPartial(msSource, msTarget));
    ScriptS partial;
    partial.msType = QStringLiteral("Partial");
    partial.mtPartialPaths = partialPaths(msSource);
    SeenS const seen = session(partial);
    ASSERT_NO_FATAL_FAILURE(expectCompleted(seen));
    expectPartialOnly(msTarget);
    expectDestinationOnlyKept(msTarget);
}

#if defined(QUARN_VOLSNAPSHOT)

// After edits of each kind on A, a validation of a copy on a btrfs
// subvolume of B reads the snapshot it takes when the sink asks and
// releases it; one of a copy on a volume without snapshots reads it live
// and says so. Both count and list the differences and change nothing.
TEST_F(ResyncAcceptorTwoNodesTest, AValidationReadsTheTargetsSnapshotOrTheLiveTargetAndChangesNothing)
{
    BtrfsTarget btrfs(QFileInfo(moNodes.b().home()).path() + QStringLiteral("/btrfs"));
    QString why;
    if (!btrfs.make(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    ASSERT_NO_FATAL_FAILURE(btrfs.prepare(moNodes.b().home()));
    ASSERT_TRUE(writeVolumes(moNodes.b().node(), {{QStringLiteral("E"), msTarget, QStringLiteral("none")},
                                                  {QStringLiteral("F"), btrfs.target(), QStringLiteral("btrfs")}}));
    ASSERT_NO_FATAL_FAILURE(fillTree());
    ScriptS full;
    SeenS const live = session(full);
    ASSERT_NO_FATAL_FAILURE(expectCompleted(live));
    waitForQuiet();
    full.msTarget = btrfs.target();
    SeenS const snapshotted = session(full);
    ASSERT_NO_FATAL_FAILURE(expectCompleted(snapshotted));
    EXPECT_EQ(differences(msSource, btrfs.target()), QString());
    waitForQuiet();

    ASSERT_NO_FATAL_FAILURE(editSource(msSource));
    QString const before = sums(btrfs.target());
    clearAcceptorTraces();
    ScriptS validate;
    validate.msType = QStringLiteral("Validate");
    validate.msTarget = btrfs.target();
    QStringList duringSnapshot;
    validate.moAtMirrorReply = [&] { duringSnapshot = btrfs.subvolumes(); };
    SeenS const inSnapshot = session(validate);
    ASSERT_TRUE(inSnapshot.moReply.isValid()) << acceptorTraces().right(4000).constData();
    EXPECT_EQ(result(inSnapshot), 3u) << acceptorTraces().right(6000).constData();
    EXPECT_TRUE(inSnapshot.mbMirrorReply);
    EXPECT_EQ(duringSnapshot.size(), 2) << "the snapshot stood while the sink was told of it";
    expectSnapshotValidation(acceptorTraces(), msSource);
    EXPECT_EQ(sums(btrfs.target()), before);
    waitForQuiet();
    EXPECT_EQ(btrfs.subvolumes().size(), 1) << btrfs.subvolumes().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(snapshotSetsLeft(moNodes.b().home()));

    QString const liveBefore = sums(msTarget);
    ASSERT_NO_FATAL_FAILURE(traceAtDebugFromNow());
    clearAcceptorTraces();
    validate.msTarget.clear();
    SeenS const asItChanges = session(validate);
    ASSERT_TRUE(asItChanges.moReply.isValid()) << acceptorTraces().right(4000).constData();
    EXPECT_EQ(result(asItChanges), 3u) << acceptorTraces().right(6000).constData();
    EXPECT_TRUE(asItChanges.mbMirrorReply);
    QByteArray const traces = acceptorTraces();
    expectValidatedLive(traces, msTarget);
    expectDifferences(traces, editedDifferences(msSource));
    EXPECT_EQ(sums(msTarget), liveBefore);
}

#endif
