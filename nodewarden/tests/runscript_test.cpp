// The run script starts a one-node suite: the hub, which starts the node
// manager at start of day, and says what runs once it is up.

#include "test/support/hubnode.h"

#include <QDeadlineTimer>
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
    QString const home = mDir.filePath(QStringLiteral("home"));
    QString const config = home + QStringLiteral("/db/config");
    ASSERT_TRUE(QDir().mkpath(config));
    // Ports of its own, so that the test meets no other hub; and a service
    // table left from an older suite, which the shipped one replaces.
    Quarn::XmlList hub = HubNode::emptyList();
    hub.set(QStringLiteral("Port Id"), HubNode::freePort(), Quarn::XmlList::eSetModify);
    {
        QFile file(config + QStringLiteral("/hub.cfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(hub.toBinary());
    }
    {
        QFile file(config + QStringLiteral("/programinformation.cfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<quarnxmllist>\n <item name=\"Old\" argtype=\"list\"/>\n</quarnxmllist>\n");
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), home);
    environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(HubNode::freePort()));
    environment.insert(QStringLiteral("QUARN_RUN_BUILD"), QStringLiteral(QUARN_BINARY_DIR));
    environment.insert(QStringLiteral("QUARN_RUN_PREBUILT"), QStringLiteral("1"));
    mScript.setProcessEnvironment(environment);
    mScript.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mScript.start(QStringLiteral("bash"), QStringList() << QStringLiteral(QUARN_SOURCE_DIR "/scripts/run"));
    ASSERT_TRUE(mScript.waitForStarted(30000));

    QString const up = waitForLine(QStringLiteral("Quarn is"));
    QRegularExpressionMatchIterator pids = QRegularExpression(QStringLiteral("pid (\\d+)")).globalMatch(up);
    while (pids.hasNext())
        mtPids.append(pids.next().captured(1).toLongLong());
    EXPECT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: the hub (pid "))) << mtOutput.join(u'|').toStdString();
    EXPECT_TRUE(up.contains(QRegularExpression(QStringLiteral("NodeWarden \\(pid \\d+\\)")))) << up.toStdString();
    EXPECT_EQ(readAll(config + QStringLiteral("/programinformation.cfg")),
              readAll(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg")));
    // The node manager has made its list; the one-node suite is its own master.
    EXPECT_TRUE(QFileInfo::exists(config + QStringLiteral("/nodewarden.cfg")));
    EXPECT_TRUE(readAll(config + QStringLiteral("/profile.cfg")).contains("name=\"Master\""));

    // Stopped as the system stops it, it stops the hub and ends cleanly.
    mScript.terminate();
    ASSERT_TRUE(mScript.waitForFinished(60000));
    EXPECT_EQ(mScript.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(mScript.exitCode(), 0);
    for (qint64 pid : mtPids)
        EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "process " << pid << " still runs";
}
