/*
 * Checks ServiceManager in its systemd and pid-file modes without installing anything among the
 * machine's own services. Environment variables choose the mode, the unit directory and the
 * systemctl program, so a test sets them before it makes the manager that should follow them. In
 * the systemd test, small scripts act as systemctl and log their arguments, which lets the order
 * of the commands be compared as text. The pid-file tests install /bin/true as the daemon, a
 * program that ends at once.
 */
#include "platform/serviceapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// The open file limit and the restart flag keep their defaults, for which unitText writes no
// lines.
ServiceDefinitionS definition(QString const& program)
{
    ServiceDefinitionS service;
    service.msName = QStringLiteral("QuarnHub");
    service.msDisplayName = QStringLiteral("Quarn Hub");
    service.msDescription = QStringLiteral("Provides support for Quarn data protection applications");
    service.msProgram = program;
    return service;
}

// Sets environment variables for one test and puts the old values back.
class Environment {
public:
    // Each call saves the value it is about to replace, so a name set twice is saved twice. The
    // name is kept as a bare pointer and must outlive this object, as string literals do.
    void set(char const* name, QByteArray const& value)
    {
        mtSaved.append({name, qgetenv(name)});
        qputenv(name, value);
    }
    ~Environment()
    {
        // Goes backwards so that the oldest value is put back last. With QUARN_SYSTEMCTL set to
        // systemctl, failing and missing in turn, this restores failing, then systemctl, then the
        // original; going forwards would end with failing.
        for (auto it = mtSaved.crbegin(); it != mtSaved.crend(); ++it) {
            // A null value means the variable was not set before, so it is removed and not set to
            // empty text.
            if (it->second.isNull())
                qunsetenv(it->first);
            else
                qputenv(it->first, it->second);
        }
    }

private:
    QList<QPair<char const*, QByteArray>> mtSaved;
};

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ServiceApi, UnitNamesTheProgramSoThatItReadsBack)
{
    QByteArray const text = ServiceManager::unitText(definition(QStringLiteral("/opt/quarn/bin/hub")));
    EXPECT_EQ(text, QByteArray("# Quarn Hub\n"
                               "[Unit]\n"
                               "Description=Provides support for Quarn data protection applications\n"
                               "After=network-online.target\n"
                               "Wants=network-online.target\n\n"
                               "[Service]\n"
                               "Type=notify\n"
                               "ExecStart=\"/opt/quarn/bin/hub\"\n"
                               "KillMode=mixed\n"
                               "TimeoutStopSec=90\n\n"
                               "[Install]\n"
                               "WantedBy=multi-user.target\n"));
    // The paths hold characters with a meaning of their own in a unit file: space, percent,
    // dollar, backslash and quote. What unitText escapes, unitProgram must undo exactly. In the
    // last path the characters are already doubled and must come back doubled, not merged into
    // one.
    char const* const programs[] = {"/opt/quarn/bin/hub", "/opt/my quarn/bin/hub", "/opt/100%/$HOME/bin/hub",
                                    "/opt/back\\slash/\"quoted\"/hub", "/opt/%%/$$/\\\\/hub"};
    for (char const* program : programs) {
        QByteArray const unit = ServiceManager::unitText(definition(QString::fromUtf8(program)));
        EXPECT_EQ(ServiceManager::unitProgram(unit), QString::fromUtf8(program)) << program;
    }
    ServiceDefinitionS limited = definition(QStringLiteral("/opt/quarn/bin/capturefilter"));
    limited.muiOpenFileLimit = 1048576;
    // The text runs up to the next section, so it also fixes the order: the limit follows the stop
    // timeout, and the restart lines follow the limit.
    EXPECT_TRUE(ServiceManager::unitText(limited).contains("TimeoutStopSec=90\nLimitNOFILE=1048576\n\n[Install]\n"));
    limited.mbRestartOnFailure = true;
    EXPECT_TRUE(ServiceManager::unitText(limited).contains(
        "TimeoutStopSec=90\nLimitNOFILE=1048576\nRestart=on-failure\nRestartSec=1\n\n[Install]\n"));
    // A line break in the path would start a new directive in the unit, so unitText returns no
    // text at all.
    EXPECT_TRUE(ServiceManager::unitText(definition(QStringLiteral("/opt/a\nExecStartPre=/bin/evil"))).isEmpty());
    // unitProgram accepts only the form unitText writes, one quoted path with nothing behind it,
    // and answers anything else with an empty string.
    EXPECT_TRUE(ServiceManager::unitProgram("ExecStart=/bin/unquoted\n").isEmpty());
    EXPECT_TRUE(ServiceManager::unitProgram("ExecStart=\"/bin/unterminated\n").isEmpty());
    EXPECT_TRUE(ServiceManager::unitProgram("ExecStart=\"/bin/a\" trailing\n").isEmpty());
    // systemd would replace a single percent sequence, so this is no literal path; a literal
    // percent sign is written doubled.
    EXPECT_TRUE(ServiceManager::unitProgram("ExecStart=\"/bin/%h\"\n").isEmpty());
}

TEST(ServiceApi, SystemdModeGoesThroughSystemctl)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const log = directory.filePath("systemctl.log");
    QString const systemctl = directory.filePath("systemctl");
    QString const failing = directory.filePath("failing");
    {
        QFile script(systemctl);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Adds one line of arguments to the log for each call and ends with the status of echo,
        // which counts as success.
        script.write("#!/bin/sh\necho \"$@\" >> \"" + QFile::encodeName(log) + "\"\n");
        // Closing flushes the text, which must be in the file before the manager runs it.
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile refusing(failing);
        ASSERT_TRUE(refusing.open(QIODevice::WriteOnly));
        // The last command sets the exit status: it fails only if the first argument is enable, so
        // daemon-reload still succeeds.
        refusing.write("#!/bin/sh\necho \"$@\" >> \"" + QFile::encodeName(log) + "\"\n[ \"$1\" != enable ]\n");
        refusing.close();
        ASSERT_TRUE(refusing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // This directory does not exist yet, so createService has to make it.
    QString const units = directory.filePath("units");
    Environment environment;
    environment.set("QUARN_SERVICE_MODE", "systemd");
    environment.set("QUARN_SERVICE_UNIT_DIR", QFile::encodeName(units));
    environment.set("QUARN_SYSTEMCTL", QFile::encodeName(systemctl));

    ServiceManager manager(directory.filePath("runtime"));
    ASSERT_TRUE(manager.isValid());
    EXPECT_EQ(manager.mode(), ServiceManager::eModeSystemd);
    unsigned error = 0;
    // Nothing is installed yet, hence ENOENT. The log compared below has no line for openService,
    // so the answer comes without running systemctl.
    EXPECT_FALSE(manager.openService(QStringLiteral("QuarnHub"), error));
    EXPECT_EQ(error, static_cast<unsigned>(ENOENT));
    ASSERT_TRUE(manager.createService(definition(QStringLiteral("/opt/quarn/bin/hub")), error)) << error;
    // The file name is the service name in lower case with .service added.
    QString const unit = units + QStringLiteral("/quarnhub.service");
    EXPECT_EQ(manager.unitPath(QStringLiteral("QuarnHub")), unit);
    EXPECT_EQ(readAll(unit), ServiceManager::unitText(definition(QStringLiteral("/opt/quarn/bin/hub"))));
    EXPECT_EQ(QFileInfo(unit).permissions() & (QFile::WriteGroup | QFile::WriteOther), 0);
    // An installed unit is not overwritten, even for another program; the call fails with EEXIST.
    EXPECT_FALSE(manager.createService(definition(QStringLiteral("/opt/other/bin/hub")), error));
    EXPECT_EQ(error, static_cast<unsigned>(EEXIST));
    EXPECT_TRUE(manager.openService(QStringLiteral("QuarnHub"), error));
    EXPECT_TRUE(manager.startService(QStringLiteral("QuarnHub"), error));
    EXPECT_TRUE(manager.stopService(QStringLiteral("QuarnHub"), error));
    EXPECT_TRUE(manager.deleteService(QStringLiteral("QuarnHub"), error));
    EXPECT_FALSE(QFile::exists(unit));
    EXPECT_FALSE(manager.deleteService(QStringLiteral("QuarnHub"), error));
    EXPECT_EQ(error, static_cast<unsigned>(ENOENT));
    // Creating reloads before enabling, so that systemd knows the new unit; deleting disables
    // first and reloads at the end. The failed create and delete calls left no line.
    EXPECT_EQ(readAll(log), QByteArray("daemon-reload\nenable quarnhub.service\nstart quarnhub.service\n"
                                       "stop quarnhub.service\ndisable quarnhub.service\ndaemon-reload\n"));

    // A unit that cannot be enabled is taken away again.
    QFile::remove(log);
    environment.set("QUARN_SYSTEMCTL", QFile::encodeName(failing));
    ServiceManager refusing(directory.filePath("runtime"));
    EXPECT_FALSE(refusing.createService(definition(QStringLiteral("/opt/quarn/bin/hub")), error));
    // A command that systemctl itself refuses is reported as EIO.
    EXPECT_EQ(error, static_cast<unsigned>(EIO));
    EXPECT_FALSE(QFile::exists(unit));
    // The second reload belongs to the removal of the unit, so that systemd does not keep a unit
    // whose file is gone.
    EXPECT_EQ(readAll(log), QByteArray("daemon-reload\nenable quarnhub.service\ndaemon-reload\n"));

    environment.set("QUARN_SYSTEMCTL", QFile::encodeName(directory.filePath("missing")));
    // The systemd mode needs a systemctl program that exists; without one the manager is not
    // valid.
    EXPECT_FALSE(ServiceManager(directory.filePath("runtime")).isValid());
}

// A daemon installed with the run-time directory as its unit directory (as
// the one-node suite installs the capture daemon) is found in the pid-file
// mode from that directory alone, whatever the machine runs; the
// environment, when it chooses, still wins.
TEST(ServiceApi, AnInstallationInTheRuntimeDirectoryIsFoundThere)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const runtime = directory.filePath("runtime");
    ASSERT_TRUE(QDir().mkpath(runtime));
    Environment environment;
    environment.set("QUARN_SERVICE_MODE", "pidfile");
    environment.set("QUARN_SERVICE_UNIT_DIR", QFile::encodeName(runtime));
    unsigned error = 0;
    ASSERT_TRUE(ServiceManager(runtime).createService(definition(QStringLiteral("/bin/true")), error)) << error;
    // The installation is in place, so the choice is withdrawn: an empty value counts as no
    // choice.
    environment.set("QUARN_SERVICE_MODE", QByteArray());
    environment.set("QUARN_SERVICE_UNIT_DIR", QByteArray());
    // With no usable systemctl, a valid manager below can come only from the unit found in the
    // run-time directory.
    environment.set("QUARN_SYSTEMCTL", QFile::encodeName(directory.filePath("missing")));

    // Given a service name, the constructor looks for that service's unit in the run-time
    // directory and, if it is there, takes that directory and the pid-file mode.
    ServiceManager const found(runtime, QStringLiteral("QuarnHub"));
    EXPECT_TRUE(found.isValid());
    EXPECT_EQ(found.mode(), ServiceManager::eModePidFile);
    EXPECT_EQ(found.unitDirectory(), runtime);
    EXPECT_TRUE(found.openService(QStringLiteral("QuarnHub"), error)) << error;
    // Another daemon, or none installed there: the machine's own choice.
    ServiceManager const other(runtime, QStringLiteral("QuarnCapture"));
    // Made without a service name, this one shows what the machine chooses by itself. The test
    // compares with it and assumes no particular mode.
    ServiceManager const plain(runtime);
    EXPECT_EQ(other.mode(), plain.mode());
    EXPECT_EQ(other.unitDirectory(), plain.unitDirectory());
    EXPECT_NE(other.unitDirectory(), runtime);
    // The unit is still in the run-time directory, yet the mode set in the environment is the one
    // used.
    environment.set("QUARN_SERVICE_MODE", "systemd");
    EXPECT_EQ(ServiceManager(runtime, QStringLiteral("QuarnHub")).mode(), ServiceManager::eModeSystemd);
}

TEST(ServiceApi, PidFileModeReportsADaemonThatEndsBeforeItIsReady)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    Environment environment;
    environment.set("QUARN_SERVICE_MODE", "pidfile");
    environment.set("QUARN_SERVICE_UNIT_DIR", QFile::encodeName(directory.filePath("units")));
    QString const runtime = directory.filePath("runtime");
    ServiceManager manager(runtime);
    ASSERT_TRUE(manager.isValid());
    EXPECT_EQ(manager.mode(), ServiceManager::eModePidFile);
    unsigned error = 0;
    ASSERT_TRUE(manager.createService(definition(QStringLiteral("/bin/true")), error)) << error;
    // /bin/true ends at once without ever reporting that it is ready. Its exit code 0 does not
    // count as a start: the result is ESRCH.
    EXPECT_FALSE(manager.startService(QStringLiteral("QuarnHub"), error));
    EXPECT_EQ(error, static_cast<unsigned>(ESRCH));
    // A failed start leaves no pid file behind, so runningPid() answers 0 and there is nothing to
    // stop.
    EXPECT_FALSE(QFile::exists(manager.pidFilePath(QStringLiteral("QuarnHub"))));
    EXPECT_EQ(manager.runningPid(QStringLiteral("QuarnHub")), 0u);
    EXPECT_FALSE(manager.stopService(QStringLiteral("QuarnHub"), error));
    EXPECT_EQ(error, static_cast<unsigned>(ESRCH));

    // A pid file naming a process of another program is stale.
    QDir().mkpath(runtime);
    QFile pidFile(manager.pidFilePath(QStringLiteral("QuarnHub")));
    ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
    // The id is that of this test, a living process whose program is not the installed /bin/true.
    // Being alive is therefore not enough for runningPid().
    pidFile.write(QByteArray::number(static_cast<int>(::getpid())) + "\n");
    pidFile.close();
    EXPECT_EQ(manager.runningPid(QStringLiteral("QuarnHub")), 0u);
    EXPECT_FALSE(manager.stopService(QStringLiteral("QuarnHub"), error));
    EXPECT_EQ(error, static_cast<unsigned>(ESRCH));
    // The stale file is gone, while the process it named, this test, was not stopped.
    EXPECT_FALSE(pidFile.exists());
}
