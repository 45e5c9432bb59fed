// The guard of a test program: what a test names is cleared once the
// program has ended, however it ended, and a sweep clears what a guard that
// was killed itself left undone.

#include "test/support/processtree.h"
#include "test/support/testguard.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

char const CHILD_FOLDER[] = "QUARN_TESTGUARD_FOLDER";

// Starts a program in a session of its own, as a suite's capture daemon
// runs, with environment entries added and a working directory; its pid.
pid_t startDetached(QByteArray const& directory, QList<QByteArray> const& added)
{
    QList<QByteArray> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.append(*entry);
    entries.append(added);
    std::vector<char*> environment;
    for (QByteArray& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char const* const program = "/bin/sleep";
    char* const arguments[] = {const_cast<char*>(program), const_cast<char*>("600"), nullptr};
    QByteArray const here = QDir::currentPath().toLocal8Bit();
    if (!directory.isEmpty() && ::chdir(directory.constData()) != 0)
        return 0;
    pid_t pid = 0;
    int const failed = posix_spawn(&pid, program, nullptr, &attributes, arguments, environment.data());
    posix_spawnattr_destroy(&attributes);
    if (::chdir(here.constData()) != 0)
        return 0;
    return failed == 0 ? pid : 0;
}

bool mountedAt(QString const& path)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(' ' + QFile::encodeName(path) + ' ');
}

// Waits until `done` holds, for up to 60 s.
template <typename Condition>
bool waitFor(Condition done)
{
    QDeadlineTimer const deadline(60000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

} // namespace

// The test program ended while its suite's processes and a mount live: the
// guard ends the processes (one in a session of its own, named by its
// environment; one only working in the folder) and detaches the mount. A
// program that was killed also has the folder removed; one that ended by
// exit() has done its own clean-up, and the folder stays. A folder the test
// keeps stays in either case.
TEST(TestGuard, AnEndedTestLeavesNoProcessOrMountAndAKilledOneNoFolderBehind)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    for (bool const killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended by exit()");
        QTemporaryDir top;
        ASSERT_TRUE(top.isValid());
        QString const folder = top.filePath(QStringLiteral("guarded"));
        QString const kept = top.filePath(QStringLiteral("kept"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(CHILD_FOLDER), folder);
        environment.insert(QStringLiteral("QUARN_TESTGUARD_KEPT"), kept);
        environment.insert(QStringLiteral("QUARN_TESTGUARD_EXIT"), killed ? QStringLiteral("0") : QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                    {QStringLiteral("--gtest_filter=TestGuardChild.DISABLED_Run"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(child.waitForStarted(30000));
        QList<qint64> pids;
        while (pids.size() < 2 && child.waitForReadyRead(60000)) {
            while (child.canReadLine()) {
                QByteArray const line = child.readLine().trimmed();
                if (line.startsWith("PID "))
                    pids.append(line.mid(4).toLongLong());
            }
        }
        ASSERT_EQ(pids.size(), 2) << "the child did not start its processes";
        if (killed) {
            ASSERT_TRUE(mountedAt(folder + QStringLiteral("/home/mnt")));
            child.kill();
        }
        ASSERT_TRUE(child.waitForFinished(30000));

        EXPECT_TRUE(waitFor([&] { return processtree::ended(pids[0]) && processtree::ended(pids[1]); }))
            << "a process of the ended test still runs";
        EXPECT_TRUE(waitFor([&] { return !mountedAt(folder + QStringLiteral("/home/mnt")); })) << "the mount stays";
        if (killed)
            EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(folder); })) << "the folder stays";
        else
            EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/home"))) << "the program's folder was removed";
        EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/file"))) << "the kept folder was cleared";
    }
}

// The child of the test above: it names its folders and starts what a suite
// would, then waits to be killed, or ends by exit().
TEST(TestGuardChild, DISABLED_Run)
{
    QString const folder = qEnvironmentVariable(CHILD_FOLDER);
    QString const kept = qEnvironmentVariable("QUARN_TESTGUARD_KEPT");
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/home/mnt")));
    ASSERT_TRUE(QDir().mkpath(kept));
    QFile file(kept + QStringLiteral("/file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(testguard::clearAtEnd(QFile::encodeName(folder).toStdString()));
    ASSERT_TRUE(testguard::clearAtEnd(QFile::encodeName(kept).toStdString()));
    testguard::keep(QFile::encodeName(kept).toStdString());
    QByteArray const mount = QFile::encodeName(folder + QStringLiteral("/home/mnt"));
    ASSERT_EQ(::mount("tmpfs", mount.constData(), "tmpfs", 0, "size=1m"), 0);
    pid_t const named = startDetached(QByteArray(), {"QUARN_HOME=" + QFile::encodeName(folder + QStringLiteral("/home"))});
    pid_t const working = startDetached(QFile::encodeName(folder), {});
    ASSERT_NE(named, 0);
    ASSERT_NE(working, 0);
    std::printf("PID %d\nPID %d\n", static_cast<int>(named), static_cast<int>(working));
    std::fflush(stdout);
    if (qEnvironmentVariable("QUARN_TESTGUARD_EXIT") == QLatin1String("1"))
        std::exit(0);
    ::pause();
}

// A guard killed with its test: the next sweep clears the folders its list
// still names once the test it names has ended, leaves a folder taken back
// and the list of a test that still runs, and removes the cleared list. A
// list whose guard still holds it, its test having ended, is waited for.
TEST(TestGuard, ASweepClearsWhatTheGuardOfAnEndedTestLeft)
{
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    QString const left = top.filePath(QStringLiteral("left"));
    QString const taken = top.filePath(QStringLiteral("taken"));
    QString const living = top.filePath(QStringLiteral("living"));
    QString const busy = top.filePath(QStringLiteral("busy"));
    for (QString const& folder : {left, taken, living, busy})
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/home")));
    pid_t const process = startDetached(QByteArray(), {"QUARN_HOME=" + QFile::encodeName(left + QStringLiteral("/home"))});
    ASSERT_NE(process, 0);

    // The test behind the first list has ended, and its process id went to
    // another process (this one, which started later); the second list's
    // test is this program.
    auto const startTime = [](qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return QByteArray("0");
        QByteArray const line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2).split(' ').value(19);
    };
    QByteArray const folder = "/tmp/quarn-test-guards";
    ::mkdir(folder.constData(), 0777);
    QByteArray const endedList = folder + "/guard-test-" + QByteArray::number(::getpid()) + "-ended";
    QByteArray const livingList = folder + "/guard-test-" + QByteArray::number(::getpid()) + "-living";
    auto const write = [](QByteArray const& path, QByteArray const& text) {
        QFile list(QString::fromLocal8Bit(path));
        return list.open(QIODevice::WriteOnly) && list.write(text) == text.size();
    };
    ASSERT_TRUE(write(endedList, "owner " + QByteArray::number(::getpid()) + " 1\n+" +
                                     QFile::encodeName(left) + "\n+" + QFile::encodeName(taken) + "\n-" +
                                     QFile::encodeName(taken) + '\n'));
    ASSERT_TRUE(write(livingList, "owner " + QByteArray::number(::getpid()) + ' ' + startTime(::getpid()) + "\n+" +
                                      QFile::encodeName(living) + '\n'));
    QByteArray const busyList = folder + "/guard-test-" + QByteArray::number(::getpid()) + "-busy";
    ASSERT_TRUE(write(busyList, "owner " + QByteArray::number(::getpid()) + " 1\n+" + QFile::encodeName(busy) + '\n'));
    int const held = ::open(busyList.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    QProcess sweep;
    sweep.start(QStringLiteral(QUARN_TESTGUARD_HELPER), {QStringLiteral("--sweep")});
    EXPECT_FALSE(sweep.waitForFinished(1000)) << "the sweep did not wait for the guard that holds its list";
    ::close(held);
    ASSERT_TRUE(sweep.waitForFinished(120000));
    EXPECT_EQ(sweep.exitCode(), 0);
    EXPECT_TRUE(processtree::ended(process)) << "the ended test's process still runs";
    EXPECT_FALSE(QFileInfo::exists(left)) << "the ended test's folder stays";
    EXPECT_FALSE(QFileInfo::exists(QString::fromLocal8Bit(endedList))) << "the cleared list stays";
    EXPECT_TRUE(QFileInfo::exists(taken)) << "a folder the test took back was cleared";
    EXPECT_TRUE(QFileInfo::exists(living)) << "the folder of a test that still runs was cleared";
    EXPECT_FALSE(QFileInfo::exists(busy)) << "the folder of a guard that was waited for stays";
    EXPECT_TRUE(QFile::remove(QString::fromLocal8Bit(livingList)));
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
}
