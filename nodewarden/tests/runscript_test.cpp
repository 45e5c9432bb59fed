// The run script starts a one-node suite: the hub, which starts the node
// manager at start of day, and says what runs once it is up.

#include "runscript.h"

#include "baselibrary/spawnlucene.h"
#include "platform/localsocketapi.h"

#include <memory>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

TEST_F(RunScriptTest, FreshHomeRunsTheHubWithItsNodeManager)
{
    QString const config = mDir.filePath(QStringLiteral("home/db/config"));
    // Ports of its own, so that the test meets no other hub; and a service
    // table left from an older suite, which the shipped one replaces.
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("programinformation.cfg"),
                                        "<quarnxmllist>\n <item name=\"Old\" argtype=\"list\"/>\n</quarnxmllist>\n"));
    // The log keeper's server on a port of its own, with the settings the
    // script writes when the file is absent.
    unsigned int const logPort = HubNode::freePort();
    Quarn::XmlList log = HubNode::emptyList();
    log.set(QStringLiteral("Port"), logPort, Quarn::XmlList::eSetModify);
    log.set(QStringLiteral("JavaExecutable"), QStringLiteral(QUARN_JAVA_EXECUTABLE), Quarn::XmlList::eSetModify);
    log.set(QStringLiteral("Classpath"), QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH), Quarn::XmlList::eSetModify);
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("log.cfg"), log.toBinary()));
    ASSERT_NO_FATAL_FAILURE(startScript());

    QString const up = waitForUp();
    EXPECT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: the hub (pid "))) << mtOutput.join(u'|').toStdString();
    EXPECT_TRUE(up.contains(QRegularExpression(QStringLiteral("NodeWarden \\(pid \\d+\\)")))) << up.toStdString();
    // The node statistics, then the distributor, which waits for them, the
    // central director of live statistics, and the catalogue proxy that
    // routes searches and restores.
    for (char const* service : {"LogKeeper", "NodeMetrics", "Distributor", "CentralDirector", "CatalogProxy"})
        EXPECT_TRUE(up.contains(QRegularExpression(QLatin1String(service) + QStringLiteral(" \\(pid \\d+\\)"))))
            << up.toStdString();
    EXPECT_EQ(readAll(config + QStringLiteral("/programinformation.cfg")),
              readAll(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg")));
    // The node manager has made its list; the one-node suite is its own master.
    EXPECT_TRUE(QFileInfo::exists(config + QStringLiteral("/nodewarden.cfg")));
    EXPECT_TRUE(readAll(config + QStringLiteral("/profile.cfg")).contains("name=\"Master\""));
    // The suite's traces turn over: each is written as the first of a series.
    QDir const traces(mDir.filePath(QStringLiteral("home/runtime/trace")));
    EXPECT_FALSE(traces.entryList({QStringLiteral("hubmanager*-000001.tra")}, QDir::Files).isEmpty())
        << traces.entryList(QDir::Files).join(u' ').toStdString();
    // The records of the suite's start, kept by the hub until the log keeper
    // was ready, are in its index.
    QDeadlineTimer const logged(WAIT_MS);
    QList<IndexRecord> records;
    do {
        records = LogKeeperNode::holding(logRecords(logPort), QStringLiteral("Node Manager has started"));
        if (records.isEmpty())
            QThread::msleep(200);
    } while (records.isEmpty() && !logged.hasExpired());
    EXPECT_FALSE(records.isEmpty());
    // The default cloud endpoint runs beside the hub and stops with it; it
    // speaks TLS with a certificate made at this first start, which the
    // configuration's authorities hold.
    QString const cloud = waitForLine(QStringLiteral("Cloud storage service (the default"));
    QRegularExpressionMatch const cloudPid =
        QRegularExpression(QStringLiteral("quarncloud \\(pid (\\d+)\\) at https://127\\.0\\.0\\.1:\\d+")).match(cloud);
    ASSERT_TRUE(cloudPid.hasMatch()) << mtOutput.join(u'|').toStdString();
    mtPids.append(cloudPid.captured(1).toLongLong());
    QByteArray const certificate = readAll(home() + QStringLiteral("/cloud/tls.pem"));
    EXPECT_TRUE(certificate.startsWith("-----BEGIN CERTIFICATE-----")) << certificate.toStdString();
    EXPECT_TRUE(readAll(config + QStringLiteral("/cloudca.pem")).contains(certificate));
    EXPECT_EQ(QFile::permissions(home() + QStringLiteral("/cloud/tls.key")) & 0x0077, 0);

    expectCleanStop(SIGTERM);
}

// A home that does not exist yet, as a new user's: every value the script
// reads from a configuration file has its default. The link port and the
// ports of the search servers (the log keeper's, the catalogue store's
// indexes) are then the default ones, which another suite on this machine
// may hold: its servers must not be taken for this suite's.
TEST_F(RunScriptTest, EmptyHomeComesUpAndAnInterruptStopsIt)
{
    DefaultPortsTurn const turn;
    ASSERT_TRUE(turn.held());
    for (unsigned const port : {30304u, 30305u, 30306u, 30308u, 30309u, 30310u, 30311u}) {
        Quarn::TCPSocketListen probe(QStringLiteral("DefaultPort"),
                                     Quarn::NetAddress(QHostAddress::Any, static_cast<quint16>(port)), 1);
        if (!probe.isValid())
            GTEST_SKIP() << "port " << port << " is held by another program on this machine";
    }
    ASSERT_NO_FATAL_FAILURE(startScript());
    QString const up = waitForUp();
    EXPECT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: the hub (pid "))) << mtOutput.join(u'|').toStdString();
    EXPECT_TRUE(up.contains(QRegularExpression(QStringLiteral("NodeWarden \\(pid \\d+\\)")))) << up.toStdString();

    // Ctrl-C at the terminal.
    expectCleanStop(SIGINT);
}

// A link port another program holds is named before the hub starts, with its
// holder and how to choose another, and the script fails at once.
TEST_F(RunScriptTest, TakenLinkPortIsNamedWithItsHolder)
{
    Quarn::TCPSocketListen taken(QStringLiteral("TakenLinkPort"), Quarn::NetAddress(QHostAddress::Any, 0), 1);
    ASSERT_TRUE(taken.isValid());
    unsigned const port = taken.localAddress().getPort();
    QString const config = mDir.filePath(QStringLiteral("home/db/config"));
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(port));
    ASSERT_NO_FATAL_FAILURE(startScript());
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();
    EXPECT_EQ(mScript.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(mScript.exitCode(), 0);
    QString const output = mtOutput.join(u'\n');
    QString const expected = QStringLiteral("Port %1, the hub's link port, is taken by ").arg(port);
    EXPECT_TRUE(output.contains(expected)) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid())) ||
                output.contains(QStringLiteral("ss -ltnp")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\"Port Id\" in ") + config + QStringLiteral("/hub.cfg")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Quarn home:"))) << "the hub was started: " << output.toStdString();
}

// A cloud port another program holds is named with its holder and how to
// choose another, and the script fails before the hub starts: nothing is
// sent to whoever listens there.
TEST_F(RunScriptTest, TakenCloudPortIsNamedWithItsHolder)
{
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    Quarn::TCPSocketListen taken(QStringLiteral("TakenCloudPort"),
                                 Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    ASSERT_TRUE(taken.isValid());
    unsigned const port = taken.localAddress().getPort();
    ASSERT_NO_FATAL_FAILURE(startScript({{QStringLiteral("QUARN_CLOUD_PORT"), QString::number(port)}}));
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();
    EXPECT_EQ(mScript.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(mScript.exitCode(), 0);
    QString const output = mtOutput.join(u'\n');
    EXPECT_TRUE(output.contains(QStringLiteral("Port %1, the cloud storage service's port, is taken by ").arg(port)))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid())) ||
                output.contains(QStringLiteral("ss -ltnp")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("QUARN_CLOUD_PORT=<port> scripts/run"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Quarn home:"))) << "the hub was started: " << output.toStdString();
}

// A search-server port another program holds is named with its holder and
// how to choose another, and the script fails before the hub starts: the log
// keeper's server is not started for the holder to be given the system log.
TEST_F(RunScriptTest, TakenSearchServerPortIsNamedWithItsHolder)
{
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    Quarn::TCPSocketListen taken(QStringLiteral("TakenSearchPort"),
                                 Quarn::NetAddress(QHostAddress::LocalHost, static_cast<quint16>(muiLogPort)), 1);
    ASSERT_TRUE(taken.isValid());
    ASSERT_NO_FATAL_FAILURE(startScript());
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();
    EXPECT_NE(mScript.exitCode(), 0);
    QString const output = mtOutput.join(u'\n');
    EXPECT_TRUE(
        output.contains(QStringLiteral("Port %1, the log keeper's search server's port, is taken by ").arg(muiLogPort)))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid())) ||
                output.contains(QStringLiteral("ss -ltnp")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Quarn home:"))) << "the hub was started: " << output.toStdString();
}

// A local user's program that names itself like a search server of this
// home (its command line is the user's to write) and listens on the log
// keeper's port is still another program: the script names it and does not
// start the suite.
TEST_F(RunScriptTest, ASearchServersCommandLineForgedByAUserIsAnotherProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the holder must run as another user";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    QString const token =
        mDir.filePath(QStringLiteral("home")) + QStringLiteral("/runtime/searchserver-%1.token").arg(muiLogPort);
    QProcess forger;
    forger.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(127);
    });
    forger.setWorkingDirectory(QStringLiteral("/"));
    forger.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', int(sys.argv[3])))\n"
                                 "s.listen(1)\nprint('up', flush=True)\nsys.stdin.read()\n"),
                  QStringLiteral("indexsock.SocketServer"), QStringLiteral("-p"), QString::number(muiLogPort),
                  QStringLiteral("-k"), token, QStringLiteral("-r"), QStringLiteral("/")});
    ASSERT_TRUE(forger.waitForReadyRead(WAIT_MS));
    ASSERT_NO_FATAL_FAILURE(startScript());
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();
    forger.closeWriteChannel();
    forger.waitForFinished(WAIT_MS);
    EXPECT_NE(mScript.exitCode(), 0);
    QString const output = mtOutput.join(u'\n');
    EXPECT_TRUE(
        output.contains(QStringLiteral("Port %1, the log keeper's search server's port, is taken by ").arg(muiLogPort)))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Quarn home:"))) << "the hub was started: " << output.toStdString();
}

// The log keeper's search server of an earlier run of this home, whose
// starter has just let it go, is still listening or ending when the script
// starts again: the script does not take it for another program, and the
// suite comes up with its log keeper.
TEST_F(RunScriptTest, AnEndingSearchServerOfThisHomeHoldsNoStartBack)
{
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    QString const home = mDir.filePath(QStringLiteral("home"));
    QString const saves = home + QStringLiteral("/db/saves/logkeeper");
    ASSERT_TRUE(QDir().mkpath(saves));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/runtime")));
    auto server = std::make_unique<Quarn::SpawnLucene>();
    bool spawned = false;
    asSuiteProgram([&]() {
        spawned = server->spawn(QStringLiteral("log.cfg"), muiLogPort, TraceNormal,
                                saves + QStringLiteral("/AliveMonitor"), {}, {});
    });
    ASSERT_TRUE(spawned);
    auto const listens = [this]() {
        Quarn::Platform::LoopbackListenerS listener;
        return Quarn::Platform::loopbackListener(muiLogPort, listener);
    };
    QDeadlineTimer const listening(WAIT_MS);
    while (!listens() && server->alive() && !listening.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(listens());
    // Its starter goes: the server ends by itself within a moment, while
    // the script looks at its port.
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startScript());
    QString const up = waitForUp();
    EXPECT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: the hub (pid "))) << mtOutput.join(u'|').toStdString();
    EXPECT_TRUE(up.contains(QRegularExpression(QStringLiteral("LogKeeper \\(pid \\d+\\)")))) << up.toStdString();
    expectCleanStop(SIGTERM);
}

// A hub that cannot start says why on standard error, and the script adds its
// exit status and the end of its trace.
TEST_F(RunScriptTest, HubThatCannotStartSaysWhy)
{
    QString const config = mDir.filePath(QStringLiteral("home/db/config"));
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("profile.cfg"),
                                        "<quarnxmllist>\n <item name=\"Quarn\" argtype=\"list\"/>\n</quarnxmllist>\n"));
    ASSERT_NO_FATAL_FAILURE(startScript());
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();
    QString const output = mtOutput.join(u'\n');
    EXPECT_NE(mScript.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("hub: the machine profile ") + config +
                                QStringLiteral("/profile.cfg names no \"Machine\"")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("The hub ended with status 1 before the suite was up")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("The last lines of its trace "))) << output.toStdString();
}

// Every program the script links into the home, and nothing made for tests,
// answers --help on standard output with exit 0, and refuses an option it
// does not know on standard error, naming it, with a failing exit, before it
// does anything else: without a display, a hub or a parent, none waits or
// aborts. The hub here cannot start, so the script links the programs and
// ends.
TEST_F(RunScriptTest, EveryInstalledProgramAnswersHelpAndRefusesABadOption)
{
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("profile.cfg"),
                                        "<quarnxmllist>\n <item name=\"Quarn\" argtype=\"list\"/>\n</quarnxmllist>\n"));
    ASSERT_NO_FATAL_FAILURE(startScript());
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'|').toStdString();

    QString const build = QFileInfo(QStringLiteral(QUARN_BINARY_DIR)).canonicalFilePath() + QLatin1Char('/');
    QProcessEnvironment environment = toolEnvironment();
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));

    struct RunS {
        QString msProgram;
        bool mbHelp;
        std::unique_ptr<QProcess> mpoProcess;
    };
    std::vector<RunS> runs;
    QFileInfoList const programs = QDir(home() + QStringLiteral("/bin")).entryInfoList(QDir::Files, QDir::Name);
    for (QFileInfo const& program : programs) {
        // Links to programs of the system (msmtp) are not the suite's.
        if (!program.canonicalFilePath().startsWith(build))
            continue;
        for (bool help : {true, false}) {
            RunS run{program.fileName(), help, std::make_unique<QProcess>()};
            run.mpoProcess->setProcessEnvironment(environment);
            run.mpoProcess->setWorkingDirectory(mDir.path());
            run.mpoProcess->start(program.filePath(), {help ? QStringLiteral("--help") : QStringLiteral("--no-such-option")});
            runs.push_back(std::move(run));
        }
    }
    EXPECT_GT(runs.size(), 60u) << "programs in " << home().toStdString() << "/bin";
    for (RunS& run : runs) {
        QProcess& process = *run.mpoProcess;
        std::string const what = run.msProgram.toStdString() + (run.mbHelp ? " --help" : " --no-such-option");
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << what << " did not end";
            continue;
        }
        QString const out = QString::fromUtf8(process.readAllStandardOutput());
        QString const err = QString::fromUtf8(process.readAllStandardError());
        std::string const said = what + "\nstdout: " + out.toStdString() + "\nstderr: " + err.toStdString();
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << said;
        if (run.mbHelp) {
            EXPECT_EQ(process.exitCode(), 0) << said;
            EXPECT_FALSE(out.trimmed().isEmpty()) << said;
        } else {
            EXPECT_NE(process.exitCode(), 0) << said;
            EXPECT_TRUE(err.contains(QStringLiteral("no-such-option"))) << said;
            EXPECT_TRUE(out.trimmed().isEmpty()) << said;
        }
    }
}
