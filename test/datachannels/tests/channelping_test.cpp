/*
 * Runs channelping and channelpong as real processes against hub programs on loopback and judges
 * them by exit code, printed text and the partner's trace files. The fixture's nodes stay null
 * until startHubs has run, so it comes first in every fixture test; ping then runs the tool in
 * alpha's environment, and pongTraces shows what the partner saw. The expected strings repeat the
 * programs' messages word for word, so a changed message in either program must be changed here
 * too. The command line tests start no hub, and the last test only reads the shipped
 * configuration.
 */
#include "test/support/hubnode.h"

#include "cli/common/tests/toolrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'c');
// The limit holds for each single wait, not for a whole test, so a test with several waits may
// take a multiple of this minute.
int const WAIT_MS = 60000;
QString const PING = QStringLiteral(QUARN_CHANNELPING);

// Two hub programs on loopback, "alpha@0001" (where channelping runs) and
// "beta@0002", linked to each other; each lists channelpong unless told not
// to, so that its hub starts it when asked.
class ChannelPingTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no hub is started without a
    // usable directory.
    void SetUp() override { ASSERT_TRUE(moDir.isValid()); }

    // What beta's hub starts as "channelpong".
    enum PartnerE { ePong, eNone, eSilent };

    // Brings both hubs up in fixed steps: programs listed, ports reserved, processes started,
    // links added, hubs told to start, and one echo across the link. It is void because the ASSERT
    // macros return from the function they stand in.
    void startHubs(PartnerE partner)
    {
        mpoAlpha.reset(new HubNode(QStringLiteral("alpha@0001"), moDir.filePath(QStringLiteral("alpha")), SUITE_KEY));
        mpoBeta.reset(new HubNode(QStringLiteral("beta@0002"), moDir.filePath(QStringLiteral("beta")), SUITE_KEY));
        // Alpha lists the partner in every mode, so with eNone or eSilent the outcome depends on
        // beta's list alone.
        mpoAlpha->addService(QStringLiteral("channelpong"), QStringLiteral(QUARN_CHANNELPONG), 0);
        if (partner == ePong)
            mpoBeta->addService(QStringLiteral("channelpong"), QStringLiteral(QUARN_CHANNELPONG), 0);
        // A context that attaches and ends without a word.
        if (partner == eSilent)
            mpoBeta->addService(QStringLiteral("channelpong"), QStringLiteral(QUARN_MSG_HELPER), 0);
        // Both nodes get their ports, and the trace folder that pongTraces reads, before either
        // process is started.
        for (HubNode* node : {mpoAlpha.get(), mpoBeta.get()}) {
            node->reservePorts();
            ASSERT_TRUE(QDir().mkpath(node->home() + QStringLiteral("/runtime/trace")));
        }
        for (HubNode* node : {mpoAlpha.get(), mpoBeta.get()})
            ASSERT_TRUE(node->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
                << node->failure().toStdString();
        // Each side is told about the other, so the link is known in both directions.
        link(*mpoAlpha, *mpoBeta);
        link(*mpoBeta, *mpoAlpha);
        for (HubNode* node : {mpoAlpha.get(), mpoBeta.get()}) {
            node->command(QStringLiteral("start"));
            ASSERT_GE(node->waitFor(QStringLiteral("started"), WAIT_MS), 0);
            ASSERT_TRUE(node->waitForLinkListener());
        }
        // A reply from beta proves that messages cross the link, so a later failure of a ping is
        // not just a link that was still coming up. On a timeout the output of both hubs is
        // printed.
        mpoAlpha->command(QStringLiteral("echo beta@0002 1"));
        ASSERT_GE(mpoAlpha->waitFor(QStringLiteral("reply beta@0002 1"), WAIT_MS), 0)
            << mpoAlpha->lines().join('\n').toStdString() << "\n--\n" << mpoBeta->lines().join('\n').toStdString();
    }

    static void link(HubNode& node, HubNode const& other)
    {
        // The "added" line is awaited before the next command, so a link that the node did not
        // take shows up here.
        node.command(QStringLiteral("add %1 %2 1").arg(other.machine(), other.address()));
        ASSERT_GE(node.waitFor(QStringLiteral("added %1 1").arg(other.machine()), WAIT_MS), 0);
    }

    // The environment is alpha's, so channelping attaches to alpha's hub whatever target it is
    // given; beta is reached only over the link.
    ToolRunS ping(QStringList const& arguments)
    {
        return runTool(PING, arguments, mpoAlpha->environment());
    }

    // What the channelpong processes of a node traced, all files together.
    static QByteArray pongTraces(HubNode const& node)
    {
        // The pattern matches the context name "test-channelpong" that the partner gives to
        // Context::run. Files that cannot be opened are skipped, and a folder without matches
        // gives an empty array.
        QDir const folder(node.home() + QStringLiteral("/runtime/trace"));
        QByteArray all;
        for (QString const& name : folder.entryList({QStringLiteral("test-channelpong*")}, QDir::Files, QDir::Name)) {
            QFile file(folder.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all;
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoAlpha;
    std::unique_ptr<HubNode> mpoBeta;
};

// The process id of the program of that name that the hub started; 0 when
// none runs.
qint64 childOf(qint64 parent, QByteArray const& name)
{
    // Linux only: each process has a line in /proc/<pid>/stat that begins with its id, its name in
    // parentheses, its state and its parent's id. "812 (channelpong) S 700 ..." therefore answers
    // 812 for parent 700. The kernel keeps 15 characters of the name, which "channelpong" with 11
    // fits, and the split at spaces needs a name without any.
    QDir const processes(QStringLiteral("/proc"));
    for (QString const& entry : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(processes.filePath(entry) + QStringLiteral("/stat"));
        // A process may end between the listing and this open, and some folders in /proc belong to
        // no process.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QList<QByteArray> const fields = file.readAll().split(' ');
        if (fields.size() > 3 && fields[1] == "(" + name + ")" && fields[3].toLongLong() == parent)
            return fields[0].toLongLong();
    }
    return 0;
}

// How channelpong traces the sending details it was given.
QByteArray sendingEnd(char const* transport, char const* synchronization, char const* compression)
{
    // The quotes are part of how the trace prints a QString. A detail that the transport does not
    // have appears as '-'.
    return QByteArray("Sending end: transport '") + transport + "' synchronization '" + synchronization +
           "' compression '" + compression + "'";
}

QByteArray received(quint64 zeros)
{
    // 4096 is the size of the closing buffer of ones, which the partner counts apart from the
    // zeros.
    return "Received " + QByteArray::number(zeros) + " zero bytes and a last buffer of 4096 bytes";
}

} // namespace

TEST_F(ChannelPingTest, EveryTransportCarriesTheZerosAndTheLastBufferToThePartner)
{
    startHubs(ePong);

    // With three arguments the buffer size and count take their defaults, 32768 and 4, and flow
    // control stays off.
    ToolRunS const ipc = ping({QStringLiteral("beta@0002"), QStringLiteral("8"), QStringLiteral("IPC")});
    EXPECT_EQ(ipc.miCode, 0) << ipc.mqError.constData();
    EXPECT_TRUE(ipc.mqOut.startsWith("Send 8 MB to beta@0002\n"
                                     "Transport IPC\n"
                                     "Buffer size = 32768\n"
                                     "Number of buffers = 4\n"
                                     "Flow control = Off\n"
                                     "Compression = Off\n"
                                     "Ping: Sent at "))
        << ipc.mqOut.constData();
    // 8 MB are 8 * 1048576 = 8388608 bytes; the final buffer of ones is not in this figure.
    EXPECT_TRUE(ipc.mqOut.contains(" KB/Sec (8388608 bytes in ")) << ipc.mqOut.constData();
    EXPECT_TRUE(ipc.mqError.isEmpty()) << ipc.mqError.constData();
    EXPECT_TRUE(pongTraces(*mpoBeta).contains(received(8388608))) << pongTraces(*mpoBeta).constData();
    EXPECT_TRUE(pongTraces(*mpoBeta).contains(sendingEnd("IPC", "None", "None")));

    // One run of channelping: mtArguments leaves out the machine, which comes from mpoTarget, and
    // muiZeros is the number of zero bytes expected on both sides.
    struct CaseS {
        HubNode* mpoTarget;
        QStringList mtArguments;
        char const* mpcSettings;
        quint64 muiZeros;
        QByteArray mqSendingEnd;
    };
    // Giving a buffer count turns on flow control, seen as "Windowed", and "c" gives "OnSend". The
    // capital "C" leaves compression off because only a small c counts. File and Memory go to
    // alpha itself and trace '-' for both details. "0" and "none" both read as 0 megabytes, so
    // only the last buffer is sent.
    CaseS const cases[] = {
        {mpoBeta.get(),
         {QStringLiteral("2"), QStringLiteral("Best"), QStringLiteral("16384"), QStringLiteral("8"),
          QStringLiteral("c")},
         "Transport Best\nBuffer size = 16384\nNumber of buffers = 8\nFlow control = On\nCompression = On\n",
         2 * 1048576, sendingEnd("Best", "Windowed", "OnSend")},
        {mpoAlpha.get(),
         {QStringLiteral("3"), QStringLiteral("File"), QStringLiteral("65536"), QStringLiteral("4")},
         "Transport File\nBuffer size = 65536\nNumber of buffers = 4\nFlow control = On\nCompression = Off\n",
         3 * 1048576, sendingEnd("File", "-", "-")},
        {mpoAlpha.get(),
         {QStringLiteral("5"), QStringLiteral("Memory"), QStringLiteral("32768"), QStringLiteral("4"),
          QStringLiteral("C")},
         "Transport Memory\nBuffer size = 32768\nNumber of buffers = 4\nFlow control = On\nCompression = Off\n",
         5 * 1048576, sendingEnd("Memory", "-", "-")},
        {mpoBeta.get(), {QStringLiteral("0"), QStringLiteral("IPC")}, "Transport IPC\n", 0,
         sendingEnd("IPC", "None", "None")},
        {mpoBeta.get(), {QStringLiteral("none"), QStringLiteral("Best")},
         "Transport Best\nBuffer size = 32768\nNumber of buffers = 4\nFlow control = Off\nCompression = Off\n", 0,
         sendingEnd("Best", "None", "None")},
    };
    for (CaseS const& each : cases) {
        // Traces pile up over the runs, and the last two cases expect the same "Received 0" line,
        // so a plain search could be met by an earlier run. Counting before and after ties exactly
        // one new line to this run.
        QByteArray const before = pongTraces(*each.mpoTarget);
        ToolRunS const result = ping(QStringList{each.mpoTarget->machine()} + each.mtArguments);
        EXPECT_EQ(result.miCode, 0) << each.mtArguments.join(' ').toStdString() << result.mqError.constData();
        EXPECT_TRUE(result.mqOut.contains(each.mpcSettings)) << result.mqOut.constData();
        EXPECT_TRUE(result.mqOut.contains(" KB/Sec (" + QByteArray::number(each.muiZeros) + " bytes in "))
            << result.mqOut.constData();
        // No bytes give a rate of 0 however short the run was.
        if (each.muiZeros == 0)
            EXPECT_TRUE(result.mqOut.contains("Ping: Sent at 0 KB/Sec")) << result.mqOut.constData();
        QByteArray const after = pongTraces(*each.mpoTarget);
        EXPECT_EQ(after.count(received(each.muiZeros)), before.count(received(each.muiZeros)) + 1)
            << each.mtArguments.join(' ').toStdString() << after.mid(before.size()).constData();
        EXPECT_EQ(after.count(each.mqSendingEnd), before.count(each.mqSendingEnd) + 1)
            << each.mtArguments.join(' ').toStdString() << after.mid(before.size()).constData();
    }

    // Files carry data within one machine only: the partner on the other
    // hub cannot make the receiving end, and says so with empty details.
    ToolRunS const file = ping({QStringLiteral("beta@0002"), QStringLiteral("1"), QStringLiteral("File")});
    EXPECT_EQ(file.miCode, 1);
    EXPECT_EQ(file.mqError, "Failed to create data channel\n");
    EXPECT_FALSE(file.mqOut.contains("Ping: Sent at")) << file.mqOut.constData();
}

TEST_F(ChannelPingTest, AHubWithoutThePartnerGivesTheFailureLine)
{
    startHubs(eNone);
    ToolRunS const result = ping({QStringLiteral("beta@0002"), QStringLiteral("1"), QStringLiteral("IPC")});
    EXPECT_EQ(result.miCode, 1);
    // The settings are printed before the partner is asked for, so they appear on standard output
    // even though the run fails.
    EXPECT_TRUE(result.mqOut.startsWith("Send 1 MB to beta@0002\n")) << result.mqOut.constData();
    EXPECT_FALSE(result.mqOut.contains("Ping: Sent at"));
    EXPECT_EQ(result.mqError, "Failed to create pong process on beta@0002: the hub knows no such program\n");
}

TEST_F(ChannelPingTest, APartnerThatEndsWithoutAnsweringGivesTheFailureLine)
{
    startHubs(eSilent);
    ToolRunS const result = ping({QStringLiteral("beta@0002"), QStringLiteral("1"), QStringLiteral("IPC")});
    EXPECT_EQ(result.miCode, 1);
    // The program did start here, so the text differs from that of a hub that does not know it;
    // the partner's end is what stops the wait for "PongConnect".
    EXPECT_EQ(result.mqError, "Failed to get data channel details from pong\n");
    EXPECT_FALSE(result.mqOut.contains("Ping: Sent at"));
}

TEST_F(ChannelPingTest, APartnerThatDiesWhileDataFlowsEndsThePingWithAFailure)
{
    startHubs(ePong);
    QProcess process;
    process.setProcessEnvironment(mpoAlpha->environment());
    // 100000 MB are 104857600000 bytes, enough that the transfer should still be under way when
    // the partner is killed.
    process.start(PING, {QStringLiteral("beta@0002"), QStringLiteral("100000"), QStringLiteral("IPC"),
                         QStringLiteral("32768"), QStringLiteral("4")});
    ASSERT_TRUE(process.waitForStarted(WAIT_MS));
    // The partner is killed once it answered and data flows.
    qint64 pong = 0;
    QDeadlineTimer const deadline(WAIT_MS);
    // The wait of 10 ms serves as the pause between two looks at the traces, and the deadline
    // bounds the loop if the answer never appears.
    while (!pongTraces(*mpoBeta).contains("Answered with PongConnect") && !deadline.hasExpired())
        process.waitForFinished(10);
    pong = childOf(mpoBeta->hubPid(), "channelpong");
    // This check must stand before the kill: process id 0 would send SIGKILL to the test's own
    // process group.
    ASSERT_NE(pong, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pong), SIGKILL), 0);
    ASSERT_TRUE(process.waitForFinished(WAIT_MS));
    EXPECT_EQ(process.exitCode(), 1);
    QByteArray const error = process.readAllStandardError();
    // Which line appears depends on the step that channelping was in when the partner vanished, so
    // each of the three is accepted.
    EXPECT_TRUE(error.startsWith("Failed to send a buffer after ") || error.startsWith("Failed to send the last buffer") ||
                error == "Failed to get data channel details from pong\n")
        << error.constData();
}

// The environment has no hub, so a refusal with its own message shows that the arguments were
// judged before a context was tried.
TEST(ChannelPingProgramTest, ABadCommandLineSaysSoBeforeAnythingIsStarted)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment environment = HubNode::environmentWithoutHub(directory.path());

    QByteArray const invalid = "Invalid arguments, try ping <machinename> <number of megabytes> <Best|IPC|Memory|File>\n"
                               "Can also specify: <buffer size> <number of buffers> <c>\n"
                               "when <c> sets compression on\n";
    // No arguments and two arguments both fall short of the three required ones.
    for (QStringList const& arguments : {QStringList{}, QStringList{QStringLiteral("beta@0002"), QStringLiteral("8")}}) {
        ToolRunS const result = runTool(PING, arguments, environment);
        EXPECT_EQ(result.miCode, 1);
        EXPECT_EQ(result.mqError, invalid);
        EXPECT_TRUE(result.mqOut.isEmpty());
    }

    // Transport words are compared with case, so "ipc" is not "IPC".
    ToolRunS const transport =
        runTool(PING, {QStringLiteral("beta@0002"), QStringLiteral("8"), QStringLiteral("ipc")}, environment);
    EXPECT_EQ(transport.miCode, 2);
    EXPECT_TRUE(transport.mqError.startsWith("Unknown transport: ipc\nusage: channelping ")) << transport.mqError.constData();

    // Six arguments are the most it takes; the seventh, "x", is the one named in the refusal.
    ToolRunS const many = runTool(PING,
                                  {QStringLiteral("b"), QStringLiteral("8"), QStringLiteral("IPC"), QStringLiteral("1"),
                                   QStringLiteral("2"), QStringLiteral("c"), QStringLiteral("x")},
                                  environment);
    EXPECT_EQ(many.miCode, 2);
    EXPECT_TRUE(many.mqError.startsWith("error: unexpected argument 'x'\nusage: channelping ")) << many.mqError.constData();

    ToolRunS const help = runTool(PING, {QStringLiteral("--help")}, environment);
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: channelping <machinename> ")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqError.isEmpty());

    // No hub listens on the port.
    ToolRunS const noHub =
        runTool(PING, {QStringLiteral("beta@0002"), QStringLiteral("8"), QStringLiteral("IPC")}, environment);
    EXPECT_EQ(noHub.miCode, 1);
    // The second line is the cause that CliTool adds when Context::run fails.
    EXPECT_TRUE(noHub.mqError.startsWith("Unable to create context\nNothing is listening on the hub's port"))
        << noHub.mqError.constData();

    // Help works for the partner without a hub too, since its main answers before it makes a
    // context.
    ToolRunS const pongHelp = runTool(QStringLiteral(QUARN_CHANNELPONG), {QStringLiteral("--help")}, environment);
    EXPECT_EQ(pongHelp.miCode, 0);
    EXPECT_TRUE(pongHelp.mqOut.startsWith("usage: channelpong\n"));
}

// The shipped program list lets a hub start the partner by its name, on
// demand only.
TEST(ChannelPongProgramList, TheShippedProgramListNamesThePartner)
{
    QFile file(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Quarn::XmlList programs;
    ASSERT_TRUE(programs.fromBinary(file.readAll()));
    Quarn::XmlList entry;
    ASSERT_TRUE(programs.get(entry, QStringLiteral("channelpong")));
    QString executable;
    EXPECT_TRUE(entry.get(executable, QStringLiteral("WindowsProcessName")));
    EXPECT_EQ(executable, QStringLiteral("bin/channelpong"));
    // The lookup must answer false: an entry with a start order would not be the on-demand one
    // wanted here.
    unsigned order = 0;
    EXPECT_FALSE(entry.get(order, QStringLiteral("ServiceStartOrder")));
}
