// mirrorverify against the real mirror: B of the mirror's two-node fixture
// mirrors A's tree, and the tool runs on B, attached to B's hub; replay
// contexts of the test's own join the mirror's on B.

#include "replication/mirror/tests/mirrortwonodes.h"

#include "cli/common/tests/toolrun.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

ToolRunS mirrorverify(QStringList const& arguments, QProcessEnvironment const& environment)
{
    return runTool(QStringLiteral(QUARN_MIRRORVERIFY), arguments, environment);
}

// The listing once the mirror's sink runs (the mirror starts with A's first
// entries); the last run when that does not happen in time.
ToolRunS listWhenServed(QProcessEnvironment const& environment, QByteArray const& expected)
{
    QDeadlineTimer const deadline(MirrorTwoNodes::WAIT_MS);
    ToolRunS run;
    do {
        run = mirrorverify({QStringLiteral("-l")}, environment);
        if (run.miCode == 0 && run.mqOut == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (!deadline.hasExpired());
    return run;
}

} // namespace

TEST(MirrorVerifyTest, ListsTheMirrorsPointsRefusesWhatItCannotValidateAndValidatesAPoint)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    MirrorTwoNodes nodes;
    ASSERT_TRUE(nodes.prepare());
    std::string failure;
    ASSERT_TRUE(nodes.startB(failure)) << failure;
    ASSERT_TRUE(nodes.startA(failure)) << failure;
    QProcessEnvironment const atB = nodes.b().node().environment();
    QProcessEnvironment const atA = nodes.a().node().environment();

    // No mirror runs on A; help does not need one.
    ToolRunS const none = mirrorverify({QStringLiteral("-l")}, atA);
    EXPECT_EQ(none.miCode, 1);
    EXPECT_EQ(none.mqError, QByteArray("No mirrors or repositories with active mirror points\n"));
    EXPECT_TRUE(none.mqOut.isEmpty()) << none.mqOut.constData();
    ToolRunS const help = mirrorverify({QStringLiteral("--help"), QStringLiteral("-l")}, atA);
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: mirrorverify [options]\n")) << help.mqOut.constData();

    // The mirror starts with A's first entry.
    QString const tree = nodes.tree();
    ASSERT_TRUE(QFile(tree + QStringLiteral("/first.txt")).open(QIODevice::WriteOnly));
    QByteArray const source = MirrorTwoNodes::ALPHA.toUtf8();
    QByteArray const listing = "Machine: " + source + "\n\tPath: " + tree.toUtf8() + "\n";
    ToolRunS const listed = listWhenServed(atB, listing);
    EXPECT_EQ(listed.miCode, 0) << listed.mqError.constData();
    EXPECT_EQ(listed.mqOut, listing);
    EXPECT_TRUE(listed.mqError.isEmpty()) << listed.mqError.constData();

    struct CaseS {
        char const* mpcName;
        QStringList mtArguments;
        char const* mpcError;
    } const cases[] = {
        {"path only", {QStringLiteral("-v"), QStringLiteral("-p"), tree}, "Invalid arguments for validate\n"},
        {"source only", {QStringLiteral("-v"), QStringLiteral("-s"), MirrorTwoNodes::ALPHA},
         "Invalid arguments for validate\n"},
        {"path in other letter case",
         {QStringLiteral("-v"), QStringLiteral("-s"), MirrorTwoNodes::ALPHA, QStringLiteral("-p"), tree.toUpper()},
         "Failed to find requested mirror point\n"},
        {"unknown source",
         {QStringLiteral("-v"), QStringLiteral("-s"), MirrorTwoNodes::BETA, QStringLiteral("-p"), tree},
         "Failed to find requested mirror point\n"},
    };
    for (CaseS const& c : cases) {
        ToolRunS const run = mirrorverify(c.mtArguments, atB);
        EXPECT_EQ(run.miCode, 1) << c.mpcName;
        EXPECT_EQ(run.mqError, QByteArray(c.mpcError)) << c.mpcName;
        EXPECT_TRUE(run.mqOut.isEmpty()) << c.mpcName << ": " << run.mqOut.constData();
    }

    // B runs the resynchronisation receiver: the validation runs, and the
    // tool returns once the validating process has ended.
    ToolRunS const validated =
        mirrorverify({QStringLiteral("-v"), QStringLiteral("-s"), MirrorTwoNodes::ALPHA, QStringLiteral("-p"), tree}, atB);
    EXPECT_EQ(validated.miCode, 0) << validated.mqError.constData();
    EXPECT_TRUE(validated.mqError.isEmpty()) << validated.mqError.constData();
    EXPECT_TRUE(validated.mqOut.isEmpty()) << validated.mqOut.constData();

    // The source by the name the screens show, the path with a final "/":
    // the same point, still equal.
    QString const shortSource = MirrorTwoNodes::ALPHA.section(QLatin1Char('@'), 0, 0);
    ToolRunS const byShortName = mirrorverify(
        {QStringLiteral("-v"), QStringLiteral("-s"), shortSource.toUpper(), QStringLiteral("-p"), tree + QLatin1Char('/')},
        atB);
    EXPECT_EQ(byShortName.miCode, 0) << byShortName.mqError.constData();
    EXPECT_TRUE(byShortName.mqOut.isEmpty()) << byShortName.mqOut.constData();

    // A copy changed by hand on B differs from its source: the validation
    // names the file, counts it and fails.
    QString const copied = nodes.mirrorPoint() + QStringLiteral("/first.txt");
    ASSERT_TRUE(QFileInfo::exists(copied));
    {
        QFile file(copied);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(file.write("made by hand"), 12);
    }
    ToolRunS const differing = mirrorverify(
        {QStringLiteral("-v"), QStringLiteral("-s"), shortSource, QStringLiteral("-p"), tree}, atB);
    EXPECT_EQ(differing.miCode, 1) << differing.mqOut.constData() << differing.mqError.constData();
    EXPECT_TRUE(differing.mqOut.contains("File changed: ")) << differing.mqOut.constData();
    EXPECT_TRUE(differing.mqOut.contains("first.txt")) << differing.mqOut.constData();
    EXPECT_TRUE(differing.mqOut.endsWith("1 difference(s) between " + tree.toUtf8() + " on " + shortSource.toUtf8() +
                                         " and its mirror point\n"))
        << differing.mqOut.constData();

    // A second replay context naming A: its point goes under A's one
    // "Machine: " line, beside the mirror's, in the order the hub lists the
    // contexts.
    QByteArray const treeLine = "\tPath: " + tree.toUtf8() + "\n";
    QByteArray const secondLine = "\tPath: /elsewhere/second\n";
    QList<QByteArray> const merged{"Machine: " + source + "\n" + treeLine + secondLine,
                                   "Machine: " + source + "\n" + secondLine + treeLine};
    HubLineProgram second;
    ASSERT_TRUE(nodes.b().node().attach(second, QStringLiteral(QUARN_REPLAY_HELPER),
                                        {QStringLiteral("mirror-second"), MirrorTwoNodes::ALPHA,
                                         QStringLiteral("/elsewhere/second")}));
    ASSERT_GE(second.waitFor(QStringLiteral("attached"), MirrorTwoNodes::WAIT_MS), 0);
    ToolRunS const both = mirrorverify({QStringLiteral("-l")}, atB);
    EXPECT_EQ(both.miCode, 0) << both.mqError.constData();
    EXPECT_TRUE(merged.contains(both.mqOut)) << both.mqOut.constData();
    EXPECT_TRUE(both.mqError.isEmpty()) << both.mqError.constData();
    EXPECT_GE(second.waitFor(QStringLiteral("asked"), MirrorTwoNodes::WAIT_MS), 0);

    // A replay context that never answers is given its thirty seconds; the
    // others' points are listed all the same.
    HubLineProgram silent;
    ASSERT_TRUE(
        nodes.b().node().attach(silent, QStringLiteral(QUARN_REPLAY_HELPER), {QStringLiteral("mirror-silent")}));
    ASSERT_GE(silent.waitFor(QStringLiteral("attached"), MirrorTwoNodes::WAIT_MS), 0);
    QElapsedTimer timer;
    timer.start();
    ToolRunS const partly = mirrorverify({QStringLiteral("-l")}, atB);
    EXPECT_GE(timer.elapsed(), 29500);
    EXPECT_EQ(partly.miCode, 0) << partly.mqError.constData();
    EXPECT_TRUE(merged.contains(partly.mqOut)) << partly.mqOut.constData();
    EXPECT_EQ(partly.mqError, QByteArray("Failed to get list for mirror points from mirror-silent\n"));
    EXPECT_GE(silent.waitFor(QStringLiteral("asked"), MirrorTwoNodes::WAIT_MS), 0);
    EXPECT_TRUE(second.finish(MirrorTwoNodes::WAIT_MS));
    EXPECT_TRUE(silent.finish(MirrorTwoNodes::WAIT_MS));
}
