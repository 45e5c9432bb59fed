#include "hub/hubos.h"
#include "hub/hubservice.h"

#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "platform/notifyapi.h"
#include "platform/processapi.h"
#include "platform/registry.h"
#include "platform/semaphoreapi.h"
#include "test/support/freeport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

using Quarn::XmlList;
using Quarn::Platform::NotifyListener;

namespace {

QString const REGISTRY_KEY = QStringLiteral("SOFTWARE\\Quarn Software");
int const WAIT_MS = 30000;

// The next notification the listener hears from process pid; empty when none
// came in time.
QByteArray nextNotification(NotifyListener& listener, unsigned pid, int waitMs = WAIT_MS)
{
    QByteArray text;
    unsigned sender = 0;
    while (listener.receive(waitMs, text, sender) == NotifyListener::eReceived) {
        if (sender == pid)
            return text;
    }
    return QByteArray();
}

// Waits for a notification that holds line.
bool hears(NotifyListener& listener, unsigned pid, QByteArray const& line)
{
    for (;;) {
        QByteArray const text = nextNotification(listener, pid);
        if (text.isEmpty())
            return false;
        if (text.split('\n').contains(line))
            return true;
    }
}

class HubServiceStatusTest : public ::testing::Test {
protected:
    void TearDown() override { resetServiceStatus(QString()); }
};

// The hub program in a home of its own, as the daemon and with its command
// words; the service manager keeps its files in the test's directory.
class HubServiceProgramTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), QStringLiteral("gamma@0003"), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        // The link port is one the system picks: a hub on the default one
        // exits when another hub of the machine holds it.
        XmlList hubConfig = emptyList();
        hubConfig.set(QStringLiteral("Port Id"), 0u, XmlList::eSetModify);
        writeConfig(QStringLiteral("hub.cfg"), hubConfig);
        unsigned const port = freeListenPort();
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(QDir().mkpath(mHome + QStringLiteral("/bin")));
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_HUB_PROGRAM), mHome + QStringLiteral("/bin/hub")));
        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(port));
        moEnvironment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
        moEnvironment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), mDir.filePath("units"));
        moEnvironment.remove(QStringLiteral("NOTIFY_SOCKET"));
    }

    void TearDown() override
    {
        // A hub that a failed test left running is stopped.
        if (QFile::exists(pidFile()))
            run({QStringLiteral("stop")});
        HubHomeTest::TearDown();
    }

    QString pidFile() const { return Quarn::FixedPath::runtime() + QStringLiteral("/quarnhub.pid"); }
    QString unitFile() const { return mDir.filePath("units") + QStringLiteral("/quarnhub.service"); }

    // Runs the program with these arguments to its end; its exit code, or -1.
    int run(QStringList const& arguments, QByteArray* output = nullptr, QByteArray* errors = nullptr)
    {
        QProcess program;
        program.setProcessEnvironment(moEnvironment);
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QStringLiteral(QUARN_HUB_PROGRAM), arguments);
        if (!program.waitForStarted(WAIT_MS) || !program.waitForFinished(120000))
            return -1;
        if (output != nullptr)
            *output = program.readAllStandardOutput();
        if (errors != nullptr)
            *errors = program.readAllStandardError();
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    QString registryHome() const
    {
        Quarn::Platform::Registry registry;
        QString home;
        registry.readString(REGISTRY_KEY, QStringLiteral("Home"), home);
        return home;
    }

    QProcessEnvironment moEnvironment;
};

} // namespace

TEST_F(HubServiceStatusTest, ProgressReportsAtMostOncePerPeriodWhilePending)
{
    NotifyListener listener;
    ASSERT_TRUE(listener.isValid());
    unsigned const self = Quarn::Context::OSPid();
    resetServiceStatus(listener.address());
    HubServiceStatusS status = serviceStatus();
    EXPECT_EQ(status.muiState, static_cast<unsigned>(eServiceStartPending));
    EXPECT_EQ(status.muiCheckpoint, 1u);
    EXPECT_EQ(status.muiWaitHint, 60000u);
    EXPECT_EQ(status.muiControlsAccepted, 0u);

    reportProgress();
    EXPECT_EQ(nextNotification(listener, self), QByteArray("EXTEND_TIMEOUT_USEC=60000000\nSTATUS=Starting"));
    EXPECT_EQ(serviceStatus().muiCheckpoint, 2u);
    reportProgress();
    EXPECT_EQ(serviceStatus().muiCheckpoint, 2u);
    EXPECT_TRUE(nextNotification(listener, self, 0).isEmpty());

    setServiceState(eServiceRunning);
    reportServiceStatus();
    EXPECT_EQ(nextNotification(listener, self), QByteArray("READY=1\nSTATUS=Running"));
    status = serviceStatus();
    EXPECT_EQ(status.muiCheckpoint, 0u);
    EXPECT_EQ(status.muiWaitHint, 0u);
    EXPECT_EQ(status.muiControlsAccepted, HubServiceStatusS::ACCEPT_STOP | HubServiceStatusS::ACCEPT_SHUTDOWN);
    reportProgress();
    EXPECT_TRUE(nextNotification(listener, self, 0).isEmpty());

    // Going running clears the period: the stop reports at once.
    setServiceState(eServiceStopPending);
    reportProgress();
    EXPECT_EQ(nextNotification(listener, self),
              QByteArray("STOPPING=1\nEXTEND_TIMEOUT_USEC=60000000\nSTATUS=Stopping"));
    EXPECT_EQ(serviceStatus().muiCheckpoint, 3u);
    EXPECT_EQ(serviceStatus().muiWaitHint, 60000u);
    setServiceState(eServiceStopped);
    reportServiceStatus();
    EXPECT_EQ(nextNotification(listener, self), QByteArray("STATUS=Stopped"));

    // Without a supervisor the record still changes.
    resetServiceStatus(QString());
    reportProgress();
    EXPECT_EQ(serviceStatus().muiCheckpoint, 2u);
    EXPECT_TRUE(nextNotification(listener, self, 0).isEmpty());
}

TEST_F(HubServiceProgramTest, DaemonTellsItsSupervisorAndStopsCleanlyOnSigterm)
{
    NotifyListener listener;
    ASSERT_TRUE(listener.isValid());
    QProcessEnvironment environment = moEnvironment;
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), listener.address());
    QProcess hub;
    hub.setProcessEnvironment(environment);
    hub.setProcessChannelMode(QProcess::ForwardedChannels);
    hub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
    ASSERT_TRUE(hub.waitForStarted(WAIT_MS));
    unsigned const pid = static_cast<unsigned>(hub.processId());
    ASSERT_TRUE(hears(listener, pid, "READY=1"));
    EXPECT_FALSE(Quarn::Platform::sharedObjectsOfProcess(pid).isEmpty());

    hub.terminate();
    EXPECT_TRUE(hears(listener, pid, "STOPPING=1"));
    ASSERT_TRUE(hub.waitForFinished(WAIT_MS));
    EXPECT_EQ(hub.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(hub.exitCode(), 0);
    EXPECT_FALSE(Quarn::Platform::processExists(pid));
    EXPECT_EQ(Quarn::Platform::sharedObjectsOfProcess(pid), QStringList());
}

TEST_F(HubServiceProgramTest, DaemonWithoutAHomeSaysSo)
{
    moEnvironment.insert(QStringLiteral("QUARN_HOME"), mDir.filePath("missing"));
    QByteArray output;
    EXPECT_EQ(run({}, &output), 1);
    EXPECT_EQ(output, QByteArray("Home is missing\n"));
}

// What the program says, where, and with which exit code, for each way of
// calling it; the command words run in the pid-file mode, in an order in
// which each succeeds.
TEST_F(HubServiceProgramTest, CommandLineAnswersOnTheRightStreamWithTheRightCode)
{
    QByteArray const usage = "usage: hub [install | uninstall | start | stop]\n";
    struct Case {
        char const* what;
        QStringList arguments;
        int exitCode;
        QByteArray output;
        QByteArray errors;
    };
    std::vector<Case> const cases = {
        {"help", {QStringLiteral("--help")}, 0, usage, QByteArray()},
        {"unknown word", {QStringLiteral("instal")}, 1, QByteArray(), "error: unexpected argument 'instal'\n" + usage},
        {"word in other letters", {QStringLiteral("Install")}, 1, QByteArray(), "error: unexpected argument 'Install'\n" + usage},
        {"status", {QStringLiteral("status")}, 1, QByteArray(), "error: unexpected argument 'status'\n" + usage},
        {"two words", {QStringLiteral("install"), QStringLiteral("start")}, 1, "Invalid argument count\n", usage},
        {"help and a word", {QStringLiteral("--help"), QStringLiteral("stop")}, 1, "Invalid argument count\n", usage},
        {"install", {QStringLiteral("install")}, 0, QByteArray(), QByteArray()},
        {"start", {QStringLiteral("start")}, 0, QByteArray(), QByteArray()},
        {"stop", {QStringLiteral("stop")}, 0, QByteArray(), QByteArray()},
        {"uninstall", {QStringLiteral("uninstall")}, 0, QByteArray(), QByteArray()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray output;
        QByteArray errors;
        EXPECT_EQ(run(c.arguments, &output, &errors), c.exitCode);
        EXPECT_EQ(output.left(c.output.size()).toStdString(), c.output.toStdString());
        EXPECT_EQ(output.isEmpty(), c.output.isEmpty());
        EXPECT_EQ(errors.left(c.errors.size()).toStdString(), c.errors.toStdString());
        EXPECT_EQ(errors.isEmpty(), c.errors.isEmpty()) << errors.toStdString();
        if (c.arguments.size() == 1 && !c.output.isEmpty())
            EXPECT_TRUE(output.contains("QUARN_HOME")) << "the help tells what QUARN_HOME means";
        if (QByteArray(c.what) == "install")
            EXPECT_TRUE(QFile::exists(unitFile()));
        if (QByteArray(c.what) != "install" && QByteArray(c.what) != "start" && QByteArray(c.what) != "stop")
            EXPECT_FALSE(QFile::exists(unitFile()));
    }
    EXPECT_TRUE(registryHome().isEmpty());
}

// A command word for a home that does not exist says so.
TEST_F(HubServiceProgramTest, CommandWordWithoutAHomeSaysSo)
{
    moEnvironment.insert(QStringLiteral("QUARN_HOME"), mDir.filePath("missing"));
    QByteArray output;
    QByteArray errors;
    EXPECT_EQ(run({QStringLiteral("start")}, &output, &errors), 1);
    EXPECT_TRUE(output.isEmpty());
    EXPECT_TRUE(errors.startsWith("hub: no home directory")) << errors.toStdString();
}

TEST_F(HubServiceProgramTest, CommandWordsInstallStartStopAndUninstall)
{
    QString const home = QFileInfo(mHome).absoluteFilePath();
    // A file where the temporary directory belongs gives way to it.
    QString const tmp = Quarn::FixedPath::tmp();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(tmp).absolutePath()));
    {
        QFile blocker(tmp);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    EXPECT_EQ(run({QStringLiteral("install")}), 0);
    EXPECT_EQ(registryHome(), home);
    EXPECT_TRUE(QFileInfo(tmp).isDir());
    QFile unit(unitFile());
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    QByteArray const text = unit.readAll();
    unit.close();
    EXPECT_TRUE(text.contains("Description=Provides support for Quarn data protection applications\n"));
    EXPECT_TRUE(text.contains("Type=notify\n"));
    EXPECT_TRUE(text.contains("ExecStart=\"" + QFile::encodeName(home) + "/bin/hub\"\n"));

    // A second install fails but writes the home again.
    {
        Quarn::Platform::Registry registry;
        ASSERT_EQ(registry.deleteValue(REGISTRY_KEY, QStringLiteral("Home")), Quarn::Platform::Registry::eRegistryOk);
    }
    EXPECT_EQ(run({QStringLiteral("install")}), 1);
    EXPECT_EQ(registryHome(), home);

    EXPECT_EQ(run({QStringLiteral("start")}), 0);
    QFile pid(pidFile());
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    unsigned const hubPid = pid.readAll().trimmed().toUInt();
    pid.close();
    ASSERT_NE(hubPid, 0u);
    EXPECT_TRUE(processRunning(hubPid));
    EXPECT_EQ(Quarn::Platform::processProgram(hubPid), QFileInfo(QStringLiteral(QUARN_HUB_PROGRAM)).canonicalFilePath());
    EXPECT_EQ(run({QStringLiteral("start")}), 1);

    EXPECT_EQ(run({QStringLiteral("stop")}), 0);
    EXPECT_FALSE(processRunning(hubPid));
    EXPECT_FALSE(QFile::exists(pidFile()));
    EXPECT_EQ(Quarn::Platform::sharedObjectsOfProcess(hubPid), QStringList());
    EXPECT_EQ(run({QStringLiteral("stop")}), 1);

    EXPECT_EQ(run({QStringLiteral("uninstall")}), 0);
    EXPECT_TRUE(registryHome().isEmpty());
    EXPECT_FALSE(QFile::exists(unitFile()));
    EXPECT_EQ(run({QStringLiteral("uninstall")}), 1);
    EXPECT_EQ(run({QStringLiteral("start")}), 1);
}
