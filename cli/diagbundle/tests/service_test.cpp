// Service control, state reset and trace settings as root, with the hub and
// the capture daemon installed as pid-file services of a test home: the tool
// starts and stops them through the service manager and probes them as the
// machine shows them.

#include "cli/common/tests/toolrun.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "platform/processapi.h"
#include "test/support/freeport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

namespace {

QString const PROGRAM = QStringLiteral(QUARN_DIAGBUNDLE);

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

struct RunS {
    int miCode = -1;
    QByteArray mqOut;
    QByteArray mqError;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        ASSERT_TRUE(moRoot.isValid());
        mpoDaemon = std::make_unique<CaptureDaemon>(moRoot.path().toStdString());
        msHome = QString::fromStdString(mpoDaemon->home());
        mpoDaemon->writeControl("DebugLevel=VERBOSE\nDebugToFile=FALSE\n");
        unsigned const router = freeListenPort();
        unsigned link = freeListenPort();
        while (link == router)
            link = freeListenPort();
        ASSERT_TRUE(writeFile(msHome + QStringLiteral("/db/config/profile.cfg"),
                              "<quarnxmllist>\n <item name=\"Machine\" argtype=\"list\">\n"
                              "  <item name=\"Name\" argtype=\"single\"><value type=\"string\">svc@0001</value></item>\n"
                              " </item>\n</quarnxmllist>\n"));
        ASSERT_TRUE(writeFile(msHome + QStringLiteral("/db/config/hub.cfg"),
                              "<quarnxmllist>\n <item name=\"Port Id\" argtype=\"single\"><value type=\"uint32\">" +
                                  QByteArray::number(link) + "</value></item>\n</quarnxmllist>\n"));
        ASSERT_TRUE(QDir().mkpath(msHome + QStringLiteral("/bin")));
        // A copy of its own: the hub probe knows this hub by its program file,
        // apart from the hubs other tests run from the build.
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUARN_HUB_PROGRAM), msHome + QStringLiteral("/bin/hub")));
        ASSERT_TRUE(QFile::setPermissions(msHome + QStringLiteral("/bin/hub"),
                                          QFile::permissions(QStringLiteral(QUARN_HUB_PROGRAM))));
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_CAPTUREFILTER_PROGRAM), msHome + QStringLiteral("/bin/capturefilter")));

        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HOME"), msHome);
        moEnvironment.insert(QStringLiteral("QUARN_REGISTRY"), moRoot.filePath(QStringLiteral("registry.cfg")));
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(router));
        moEnvironment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
        moEnvironment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), moRoot.filePath(QStringLiteral("units")));
        moEnvironment.remove(QStringLiteral("NOTIFY_SOCKET"));
        ASSERT_EQ(runProgram(msHome + QStringLiteral("/bin/hub"), {QStringLiteral("install")}).miCode, 0);
        ASSERT_EQ(runProgram(QStringLiteral(QUARN_CAPTUREFILTER_PROGRAM), {QStringLiteral("install")}).miCode, 0);
        mbInstalled = true;
    }

    void TearDown() override
    {
        if (!mbInstalled)
            return;
        // Whatever a failed test left running goes, the hub first.
        for (char const* pid : {"quarnhub.pid", "quarncapture.pid"}) {
            if (!QFile::exists(msHome + QStringLiteral("/runtime/") + QLatin1String(pid)))
                continue;
            runProgram(QString::fromLatin1(pid).startsWith(QLatin1String("quarnhub")) ? msHome + QStringLiteral("/bin/hub")
                                                                                      : QStringLiteral(QUARN_CAPTUREFILTER_PROGRAM),
                       {QStringLiteral("stop")});
        }
        std::string const tree = mpoDaemon->tree();
        while (captureMountsAt(tree) > 0 && ::umount2(tree.c_str(), MNT_DETACH) == 0) {
        }
    }

    RunS runProgram(QString const& program, QStringList const& arguments, QByteArray const* input = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(moEnvironment);
        process.start(program, arguments);
        RunS out;
        if (!process.waitForStarted(30000))
            return out;
        if (input)
            process.write(*input);
        process.closeWriteChannel();
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished();
            return out;
        }
        out.miCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        out.mqOut = process.readAllStandardOutput();
        out.mqError = process.readAllStandardError();
        return out;
    }

    RunS tool(QStringList const& arguments, QByteArray const* input = nullptr)
    {
        return runProgram(PROGRAM, arguments, input);
    }

    // The running service's process id from its pid file; 0 when it does not run.
    unsigned pidOf(char const* name) const
    {
        unsigned const pid = readAll(msHome + QStringLiteral("/runtime/") + QLatin1String(name) + QStringLiteral(".pid"))
                                 .trimmed()
                                 .toUInt();
        return pid != 0 && Quarn::Platform::processExists(pid) ? pid : 0;
    }

    int mounts() const { return captureMountsAt(mpoDaemon->tree()); }

    QTemporaryDir moRoot;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    QString msHome;
    QProcessEnvironment moEnvironment;
    bool mbInstalled = false;
};

} // namespace

TEST_F(ServiceTest, StartStopAndResetKeepTheOrderAndRefuseWhatWouldBreakTheSuite)
{
    RunS const start = tool({QStringLiteral("--start"), QStringLiteral("all")});
    ASSERT_EQ(start.miCode, 0) << start.mqError.constData();
    EXPECT_NE(pidOf("quarnhub"), 0u);
    EXPECT_NE(pidOf("quarncapture"), 0u);
    EXPECT_EQ(mounts(), 1);

    RunS const again = tool({QStringLiteral("--start"), QStringLiteral("HUB")});
    EXPECT_EQ(again.miCode, 0);
    EXPECT_EQ(again.mqError, "Hub service already active\n");

    struct RefusalS {
        QStringList mtArguments;
        char const* mpcError;
    } const refusals[] = {
        {{QStringLiteral("--stop"), QStringLiteral("filter")}, "Filter should not be stopped while hub service is active\n"},
        {{QStringLiteral("--start"), QStringLiteral("filter")}, "Filter already active\n"},
        {{QStringLiteral("--reset")}, "Cannot clear state while services are active\n"},
    };
    for (RefusalS const& refusal : refusals) {
        RunS const result = tool(refusal.mtArguments);
        EXPECT_EQ(result.mqError, refusal.mpcError) << refusal.mtArguments.join(' ').toStdString();
    }
    EXPECT_EQ(tool({QStringLiteral("--stop"), QStringLiteral("filter")}).miCode, 1);
    EXPECT_EQ(tool({QStringLiteral("--reset")}).miCode, 1);
    EXPECT_NE(pidOf("quarnhub"), 0u);
    EXPECT_EQ(mounts(), 1);

    RunS const stop = tool({QStringLiteral("--stop"), QStringLiteral("all")});
    ASSERT_EQ(stop.miCode, 0) << stop.mqError.constData();
    EXPECT_EQ(pidOf("quarnhub"), 0u);
    EXPECT_EQ(pidOf("quarncapture"), 0u);
    EXPECT_EQ(mounts(), 0);
    RunS const stopped = tool({QStringLiteral("--stop"), QStringLiteral("hub")});
    EXPECT_EQ(stopped.miCode, 0);
    EXPECT_EQ(stopped.mqError, "Hub service already stopped\n");
    // Only the daemon asked for while the hub is stopped.
    RunS const filterOnly = tool({QStringLiteral("--start"), QStringLiteral("filter")});
    EXPECT_EQ(filterOnly.miCode, 0) << filterOnly.mqError.constData();
    EXPECT_EQ(mounts(), 1);
    EXPECT_EQ(tool({QStringLiteral("--reset")}).mqError, "Cannot clear state while filter is active\n");
    EXPECT_EQ(tool({QStringLiteral("--stop"), QStringLiteral("filter")}).miCode, 0);
    EXPECT_EQ(mounts(), 0);

    // The reset, with the suite stopped.
    QString const runtime = msHome + QStringLiteral("/runtime");
    QString const outside = moRoot.filePath(QStringLiteral("outside.txt"));
    ASSERT_TRUE(writeFile(outside, "kept"));
    for (char const* name : {"/dis-state", "/repository-1", "/mirror-2", "/state-notes", "/dump/core.1", "/trace/x.tra"})
        ASSERT_TRUE(writeFile(runtime + QLatin1String(name), "x"));
    for (char const* name : {"/db/rules/1/filterrules.cfg", "/filter/exchange/a", "/db/dispatcher-cache/c/d"})
        ASSERT_TRUE(writeFile(msHome + QLatin1String(name), "x"));
    ASSERT_TRUE(QFile::link(outside, runtime + QStringLiteral("/trace/outside.lnk")));
    RunS const reset = tool({QStringLiteral("--reset")});
    EXPECT_EQ(reset.miCode, 0) << reset.mqError.constData();
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/dis-state")));
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/repository-1")));
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/mirror-2")));
    EXPECT_TRUE(QFile::exists(runtime + QStringLiteral("/state-notes")));
    EXPECT_FALSE(QFileInfo(runtime + QStringLiteral("/trace/outside.lnk")).isSymLink());
    EXPECT_EQ(readAll(outside), "kept");
    for (char const* folder : {"/runtime/trace", "/runtime/dump", "/db/rules", "/filter/exchange", "/db/dispatcher-cache"}) {
        EXPECT_TRUE(QFileInfo(msHome + QLatin1String(folder)).isDir()) << folder;
        EXPECT_TRUE(QDir(msHome + QLatin1String(folder)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System |
                                                                 QDir::Hidden))
            << folder;
    }
    // The control file and profile stay.
    EXPECT_TRUE(QFile::exists(msHome + QStringLiteral("/db/config/profile.cfg")));
}

TEST_F(ServiceTest, TraceSettingsAreStoredTogetherAndARestartIsAskedFor)
{
    QString const profile = msHome + QStringLiteral("/db/config/profile.cfg");
    QString const control = QString::fromStdString(mpoDaemon->controlFile());

    // Nothing runs: nothing is asked.
    RunS const level = tool({QStringLiteral("--trace"), QStringLiteral("traceverbose")});
    ASSERT_EQ(level.miCode, 0) << level.mqError.constData();
    EXPECT_TRUE(level.mqOut.isEmpty()) << level.mqOut.constData();
    EXPECT_TRUE(readAll(profile).contains("<value type=\"string\">TraceVerbose</value>")) << readAll(profile).constData();
    EXPECT_TRUE(readAll(control).contains("DebugLevel=INFORM\n")) << readAll(control).constData();

    QByteArray const profileBefore = readAll(profile);
    QByteArray const controlBefore = readAll(control);
    RunS const maybe = tool({QStringLiteral("--trace_to_file"), QStringLiteral("maybe")});
    EXPECT_EQ(maybe.miCode, 1);
    EXPECT_EQ(maybe.mqError, "Unknown trace_to_file value: maybe\n");
    RunS const unknown = tool({QStringLiteral("-t"), QStringLiteral("loud"), QStringLiteral("-w"), QStringLiteral("yes")});
    EXPECT_EQ(unknown.miCode, 1);
    EXPECT_EQ(unknown.mqError, "Unknown trace level: loud\nValid trace levels: TraceAlways; TraceTesting; TraceNormal;\n"
                               "                    TraceVerbose; TraceDebug\n");
    EXPECT_EQ(readAll(profile), profileBefore);
    EXPECT_EQ(readAll(control), controlBefore);

    ASSERT_EQ(tool({QStringLiteral("--start"), QStringLiteral("all")}).miCode, 0);
    unsigned const hub = pidOf("quarnhub");
    unsigned const capture = pidOf("quarncapture");
    ASSERT_NE(hub, 0u);
    ASSERT_NE(capture, 0u);

    // End of input: no restart.
    QByteArray const none;
    RunS const ended = tool({QStringLiteral("-w"), QStringLiteral("N")}, &none);
    EXPECT_EQ(ended.miCode, 0) << ended.mqError.constData();
    EXPECT_EQ(ended.mqOut.count("Do you want to restart them? (Y|N) "), 1);
    EXPECT_EQ(pidOf("quarnhub"), hub);
    EXPECT_EQ(pidOf("quarncapture"), capture);
    EXPECT_TRUE(readAll(profile).contains("<item name=\"BoolTraceToFile\" argtype=\"single\">"));

    // An empty answer asks again; yes restarts both.
    QByteArray const answers = "\nyes\n";
    RunS const restarted = tool({QStringLiteral("--trace"), QStringLiteral("TRACENORMAL")}, &answers);
    EXPECT_EQ(restarted.miCode, 0) << restarted.mqError.constData();
    EXPECT_EQ(restarted.mqOut.count("Services are active. Do you want to restart them? (Y|N) "), 2)
        << restarted.mqOut.constData();
    unsigned const newHub = pidOf("quarnhub");
    unsigned const newCapture = pidOf("quarncapture");
    EXPECT_NE(newHub, 0u);
    EXPECT_NE(newCapture, 0u);
    EXPECT_NE(newHub, hub);
    EXPECT_NE(newCapture, capture);
    EXPECT_EQ(mounts(), 1);
    EXPECT_TRUE(readAll(profile).contains("<value type=\"string\">TraceNormal</value>"));

    // A trace folder: absolute, stored in the registry and the control file.
    QString const folder = moRoot.filePath(QStringLiteral("traces"));
    QByteArray const no = "n\n";
    RunS const directory = tool({QStringLiteral("--trace_dir"), folder}, &no);
    EXPECT_EQ(directory.miCode, 0) << directory.mqError.constData();
    EXPECT_TRUE(readAll(moRoot.filePath(QStringLiteral("registry.cfg"))).contains(folder.toUtf8()));
    EXPECT_TRUE(readAll(control).contains("DbgDirectory=" + folder.toUtf8() + "\n")) << readAll(control).constData();
    EXPECT_EQ(tool({QStringLiteral("--stop"), QStringLiteral("all")}).miCode, 0);
    EXPECT_EQ(mounts(), 0);
}

TEST_F(ServiceTest, ARestartWaitsForAHubThatDoesNotStopOnlyUpToItsLimit)
{
    // A hub of this home that the service manager did not start, so its stop
    // cannot end it.
    QProcess hub;
    hub.setProcessEnvironment(moEnvironment);
    hub.setProcessChannelMode(QProcess::ForwardedChannels);
    hub.start(msHome + QStringLiteral("/bin/hub"), QStringList());
    ASSERT_TRUE(hub.waitForStarted(30000));
    struct EndHub {
        QProcess& moHub;
        ~EndHub()
        {
            moHub.kill();
            moHub.waitForFinished(30000);
        }
    } const endHub{hub};

    moEnvironment.insert(QStringLiteral("QUARN_DIAG_STOP_WAIT"), QStringLiteral("2"));
    QByteArray const yes = "Y\n";
    RunS const result = tool({QStringLiteral("-t"), QStringLiteral("TraceDebug")}, &yes);
    EXPECT_EQ(result.miCode, 0) << result.mqError.constData();
    EXPECT_TRUE(result.mqOut.contains("Waiting for services to stop..")) << result.mqOut.constData();
    EXPECT_EQ(result.mqError, "The hub service did not stop within 2 seconds; nothing was started\n");
    EXPECT_EQ(mounts(), 0);
    EXPECT_EQ(hub.state(), QProcess::Running);
}

TEST_F(ServiceTest, AResetNeverEmptiesAFolderThatHoldsTheHome)
{
    // The registry's trace folder set to the folder above the home.
    {
        QByteArray const no = "n\n";
        RunS const set = tool({QStringLiteral("--trace_dir"), moRoot.path()}, &no);
        ASSERT_EQ(set.miCode, 0) << set.mqError.constData();
    }
    ASSERT_TRUE(writeFile(msHome + QStringLiteral("/runtime/dis-state"), "x"));
    RunS const reset = tool({QStringLiteral("--reset")});
    EXPECT_EQ(reset.miCode, 1);
    EXPECT_EQ(reset.mqError, "Not clearing " + QFile::encodeName(moRoot.path()) + ": it holds the home folder\n");
    EXPECT_TRUE(QFileInfo::exists(msHome + QStringLiteral("/bin/hub")));
    EXPECT_TRUE(QFileInfo::exists(moRoot.filePath(QStringLiteral("registry.cfg"))));
    // The rest of the reset was done.
    EXPECT_FALSE(QFileInfo::exists(msHome + QStringLiteral("/runtime/dis-state")));
}
