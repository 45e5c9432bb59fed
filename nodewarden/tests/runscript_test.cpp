// The run script starts a one-node suite: the hub, which starts the node
// manager at start of day, and says what runs once it is up.

#include "test/support/hubnode.h"

#include "baselibrary/tcpsocketlisten.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

int const WAIT_MS = 120000;

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RunScriptTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (mScript.state() != QProcess::NotRunning) {
            mScript.terminate();
            if (!mScript.waitForFinished(30000)) {
                mScript.kill();
                mScript.waitForFinished(30000);
            }
        }
        // Whatever the script left behind when it could not stop it.
        for (qint64 pid : mtPids) {
            if (::kill(static_cast<pid_t>(pid), 0) == 0)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        stopCaptureDaemon();
    }

    // The capture daemon outlives the hub by design; the test stops it the
    // way the script tells the user to, and no protected tree stays mounted.
    void stopCaptureDaemon()
    {
        QString const home = mDir.filePath(QStringLiteral("home"));
        QString const program = home + QStringLiteral("/bin/capturefilter");
        if (!QFileInfo::exists(home + QStringLiteral("/runtime/quarncapture.pid")))
            return;
        QProcess stop;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home);
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        environment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
        environment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), home + QStringLiteral("/runtime"));
        stop.setProcessEnvironment(environment);
        stop.start(program, QStringList() << QStringLiteral("stop"));
        EXPECT_TRUE(stop.waitForFinished(60000));
        EXPECT_FALSE(readAll(QStringLiteral("/proc/self/mountinfo")).contains(home.toUtf8() + "/demo "))
            << "the demo tree is still mounted";
    }

    // A file of the home's configuration directory.
    void writeConfig(QString const& name, QByteArray const& content)
    {
        QString const config = mDir.filePath(QStringLiteral("home/db/config"));
        ASSERT_TRUE(QDir().mkpath(config));
        QFile file(config + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // A hub.cfg in the home whose "Port Id" is port.
    void writeLinkPort(unsigned port)
    {
        Quarn::XmlList hub = HubNode::emptyList();
        hub.set(QStringLiteral("Port Id"), port, Quarn::XmlList::eSetModify);
        writeConfig(QStringLiteral("hub.cfg"), hub.toBinary());
    }

    // Starts the script on the home under the test's directory, the local
    // port free; extra names environment values of the case.
    void startScript(QMap<QString, QString> const& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), mDir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(HubNode::freePort()));
        environment.insert(QStringLiteral("QUARN_RUN_BUILD"), QStringLiteral(QUARN_BINARY_DIR));
        environment.insert(QStringLiteral("QUARN_RUN_PREBUILT"), QStringLiteral("1"));
        for (auto it = extra.begin(); it != extra.end(); ++it)
            environment.insert(it.key(), it.value());
        mScript.setProcessEnvironment(environment);
        mScript.setProcessChannelMode(QProcess::MergedChannels);
        mScript.start(QStringLiteral("bash"), QStringList() << QStringLiteral(QUARN_SOURCE_DIR "/scripts/run"));
        ASSERT_TRUE(mScript.waitForStarted(30000));
    }

    // Waits for the suite to be up and keeps the process ids it names.
    QString waitForUp()
    {
        QString const up = waitForLine(QStringLiteral("Quarn is"));
        QRegularExpressionMatchIterator pids = QRegularExpression(QStringLiteral("pid (\\d+)")).globalMatch(up);
        while (pids.hasNext())
            mtPids.append(pids.next().captured(1).toLongLong());
        return up;
    }

    // Everything the script wrote until it ended (within the wait).
    bool waitForEnd()
    {
        bool const ended = mScript.waitForFinished(WAIT_MS);
        while (mScript.canReadLine())
            mtOutput.append(QString::fromUtf8(mScript.readLine()).trimmed());
        QString const rest = QString::fromUtf8(mScript.readAll()).trimmed();
        if (!rest.isEmpty())
            mtOutput.append(rest);
        return ended;
    }

    // Stopped as the system stops it, the script stops the hub and ends
    // cleanly, and nothing it named still runs.
    void expectCleanStop(int signal)
    {
        ::kill(static_cast<pid_t>(mScript.processId()), signal);
        ASSERT_TRUE(mScript.waitForFinished(60000));
        EXPECT_EQ(mScript.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'|').toStdString();
        for (qint64 pid : mtPids)
            EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "process " << pid << " still runs";
    }

    // The first line of the script's output that starts with prefix; empty
    // when none came in time.
    QString waitForLine(QString const& prefix)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            while (mScript.canReadLine()) {
                QString const line = QString::fromUtf8(mScript.readLine()).trimmed();
                mtOutput.append(line);
                if (line.startsWith(prefix))
                    return line;
            }
            if (mScript.state() == QProcess::NotRunning)
                return QString();
            mScript.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
        return QString();
    }

    QTemporaryDir mDir;
    QProcess mScript;
    QStringList mtOutput;
    QList<qint64> mtPids;
};

} // namespace

TEST_F(RunScriptTest, FreshHomeRunsTheHubWithItsNodeManager)
{
    QString const config = mDir.filePath(QStringLiteral("home/db/config"));
    // Ports of its own, so that the test meets no other hub; and a service
    // table left from an older suite, which the shipped one replaces.
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("programinformation.cfg"),
                                        "<quarnxmllist>\n <item name=\"Old\" argtype=\"list\"/>\n</quarnxmllist>\n"));
    ASSERT_NO_FATAL_FAILURE(startScript());

    QString const up = waitForUp();
    EXPECT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: the hub (pid "))) << mtOutput.join(u'|').toStdString();
    EXPECT_TRUE(up.contains(QRegularExpression(QStringLiteral("NodeWarden \\(pid \\d+\\)")))) << up.toStdString();
    // The node statistics, then the distributor, which waits for them, and
    // the central director of live statistics.
    for (char const* service : {"NodeMetrics", "Distributor", "CentralDirector"})
        EXPECT_TRUE(up.contains(QRegularExpression(QLatin1String(service) + QStringLiteral(" \\(pid \\d+\\)"))))
            << up.toStdString();
    EXPECT_EQ(readAll(config + QStringLiteral("/programinformation.cfg")),
              readAll(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg")));
    // The node manager has made its list; the one-node suite is its own master.
    EXPECT_TRUE(QFileInfo::exists(config + QStringLiteral("/nodewarden.cfg")));
    EXPECT_TRUE(readAll(config + QStringLiteral("/profile.cfg")).contains("name=\"Master\""));

    expectCleanStop(SIGTERM);
}

// A home that does not exist yet, as a new user's: every value the script
// reads from a configuration file has its default. The link port is then the
// default one, which another suite on this machine may hold.
TEST_F(RunScriptTest, EmptyHomeComesUpAndAnInterruptStopsIt)
{
    {
        Quarn::TCPSocketListen probe(QStringLiteral("DefaultLinkPort"), Quarn::NetAddress(QHostAddress::Any, 30304), 1);
        if (!probe.isValid())
            GTEST_SKIP() << "port 30304 is held by another program on this machine";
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
