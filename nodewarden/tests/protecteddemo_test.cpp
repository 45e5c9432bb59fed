// A fresh home protects its demo tree out of the box: the run script writes
// the default policy, has it compiled, distributed and activated, and what is
// then written into the demo tree reaches the local repository's store, equal
// to the source; a second start on the same home keeps the store, the rules
// and the work files, and goes on protecting.

#include "protecteddemo.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <iostream>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

TEST_F(ProtectedDemoTest, FreshHomeProtectsItsDemoTreeAndASecondStartKeepsDoingSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    // Files in the tree before the first start reach the store too.
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/early")));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/before.txt"), "here before the first start\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/early/nested.bin"), QByteArray(70000, 'e')));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    EXPECT_TRUE(applied.contains(QStringLiteral("adminsystem -d"))) << applied.toStdString();
    EXPECT_TRUE(mtOutput.join(u'\n').contains(QStringLiteral("Default policy written to ") + saves()));
    // The node's profile lets it be the source and the repository.
    QByteArray const profile = readAll(home() + QStringLiteral("/db/config/profile.cfg"));
    EXPECT_TRUE(profile.contains("name=\"Filter\"") && profile.contains("name=\"Repository\""));

    // The capture daemon reloads its rules on its own time: a first file
    // that reaches the store says the policy is in force.
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());
    ASSERT_NO_FATAL_FAILURE(writeFirstTree());
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));

    // A second start on the same home: nothing of the first is written again.
    QMap<QString, QByteArray> const kept = keptFiles();
    ASSERT_FALSE(kept.isEmpty());
    mtOutput.clear();
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QMap<QString, QByteArray> const now = keptFiles();
    EXPECT_EQ(now.keys(), kept.keys());
    EXPECT_TRUE(now == kept) << "the work files or the rules changed";

    // More changes: a file grows, one is rewritten, new ones come.
    {
        earlyInSecond();
        QFile grown(tree() + QStringLiteral("/small.txt"));
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write("and a second line\n");
    }
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/final.txt"), "rewritten after the restart\n"));
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/later")));
    for (int i = 0; i < 20; ++i)
        ASSERT_NO_FATAL_FAILURE(
            writeFile(tree() + QStringLiteral("/later/f%1").arg(i), QByteArray(i * 100, static_cast<char>('a' + i))));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/later/last"), "written last again\n"));
    EXPECT_EQ(waitForStore(namesInDemo()), store);
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    EXPECT_FALSE(mtOutput.join(u'\n').contains(QStringLiteral("Default policy written")));
    EXPECT_FALSE(mtOutput.join(u'\n').contains(QStringLiteral("Policy applied")));
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
}

namespace {

// How the journal is lost while the suite is stopped: its files removed, the
// current one cut short in the middle of what the changes since the stop
// wrote, or 4 KiB of those records overwritten.
enum JournalLossE { eJournalRemoved, eJournalCut, eJournalDamaged };

class LostJournalTest : public ProtectedDemoTest, public ::testing::WithParamInterface<JournalLossE> {
protected:
    LostJournalTest() { mbCatalogue = false; }
};

std::string journalLossName(::testing::TestParamInfo<JournalLossE> const& info)
{
    switch (info.param) {
    case eJournalRemoved:
        return "Removed";
    case eJournalCut:
        return "Cut";
    case eJournalDamaged:
        return "Damaged";
    }
    return "Unknown";
}

} // namespace

// The distributor stops with the suite while the capture daemon goes on; the
// tree is changed meanwhile and what the journal holds of it is lost. At the
// next start the store is told that it needs a resynchronisation, and runs a
// whole one on its own (never a partial one: which paths changed is not
// known): the store equals the tree again, the node's badges show nothing
// more to do, and the repository check finds no fault.
TEST_P(LostJournalTest, ALostJournalIsMadeGoodByTheResynchronisationTheStoreAsksFor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/sub")));
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/sub/kept%1.txt").arg(i),
                                          QByteArray("kept ") + QByteArray::number(i) + '\n'));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/changed.txt"), "before the loss\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/deleted.txt"), "deleted while nothing reads\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/renamed.txt"), "renamed while nothing reads\n"));
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());

    // The new store's initial synchronisation may still be ending when the
    // store holds every name. Stopped before its end, the store would start
    // again with a resynchronisation required already, and the loss below
    // would have nothing new to ask for.
    QStringList const initialSucceeded{QStringLiteral("Initial synchronization of "), QStringLiteral(" succeeded")};
    QDeadlineTimer synchronised(STORE_WAIT_MS);
    int initialRuns = 0;
    while ((initialRuns = loggedRecords({initialSucceeded})) <= 0 && !synchronised.hasExpired())
        QThread::msleep(500);
    ASSERT_GT(initialRuns, 0) << "the store's initial synchronisation did not succeed";
    ASSERT_NO_FATAL_FAILURE(stopSuite());

    // Every journal file goes, and the capture daemon goes on writing what
    // the tree's changes make into the one it holds open, which no reader
    // finds; or the current file loses the middle or the end of what the
    // changes write into it.
    QDir const journals(home() + QStringLiteral("/filter/log"));
    QStringList const files = journals.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << "no journal file in " << journals.path().toStdString();
    QString const current = journals.filePath(files.last());
    qint64 const before = QFileInfo(current).size();
    if (GetParam() == eJournalRemoved) {
        for (QString const& name : files)
            ASSERT_TRUE(QFile::remove(journals.filePath(name))) << name.toStdString();
    }
    ASSERT_TRUE(QFile::remove(tree() + QStringLiteral("/deleted.txt")));
    ASSERT_EQ(::rename(QFile::encodeName(tree() + QStringLiteral("/renamed.txt")).constData(),
                       QFile::encodeName(tree() + QStringLiteral("/sub/moved.txt")).constData()),
              0);
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/changed.txt"), "changed while nothing reads\n"));
    ASSERT_EQ(::setxattr(QFile::encodeName(tree() + QStringLiteral("/sub/kept3.txt")).constData(),
                         "user.quarn.lost", "found", 5, 0),
              0);
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/new")));
    for (int i = 0; i < 25; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/new/n%1").arg(i),
                                          QByteArray(i * 300 + 1, static_cast<char>('A' + i))));
    if (GetParam() != eJournalRemoved) {
        // The daemon's records of the changes reach the file once their
        // files are closed: the file stops growing.
        qint64 after = QFileInfo(current).size();
        for (int still = 0; still < 3; QThread::msleep(500)) {
            qint64 const now = QFileInfo(current).size();
            still = now == after ? still + 1 : 0;
            after = now;
        }
        ASSERT_GT(after - before, 8192) << "the changes wrote too little to lose part of it";
        if (GetParam() == eJournalCut) {
            ASSERT_EQ(::truncate(QFile::encodeName(current).constData(), before + (after - before) / 2), 0);
        } else {
            // The first records of the changes: the delete, the rename and
            // small writes, whose framing the damage breaks.
            QFile damaged(current);
            ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
            ASSERT_TRUE(damaged.seek(before));
            ASSERT_EQ(damaged.write(QByteArray(4096, '\x5a')), 4096);
        }
    }

    mtOutput.clear();
    ASSERT_NO_FATAL_FAILURE(startSuite());

    // The store is told that it needs a resynchronisation. With the files
    // gone the distributor finds the loss twice: its place in the journal is
    // gone, and the journal file it reads next does not follow on from it.
    // The two reach its controller from two threads, either first, and the
    // store logs the reason that reaches it first: a resynchronisation
    // already required takes no second one. A file cut or damaged ends where
    // its records stop being whole.
    QDeadlineTimer asked(STORE_WAIT_MS);
    QList<QStringList> const required{{QStringLiteral("is required"), QStringLiteral("filter log state lost")},
                                      {QStringLiteral("is required"), QStringLiteral("Filter log discontinuity")},
                                      {QStringLiteral("is required"), QStringLiteral("ilter log")}};
    int requests = 0;
    while ((requests = loggedRecords(required)) <= 0 && !asked.hasExpired())
        QThread::msleep(500);
    ASSERT_GT(requests, 0) << "the store did not ask for a resynchronisation";

    // The store's first synchronisation was a run of its own; the one it now
    // needs runs without anybody asking, and is a whole one.
    QStringList const succeeded{QStringLiteral("Resynchronization of "), QStringLiteral(" succeeded")};
    QDeadlineTimer ran(STORE_WAIT_MS * 2);
    int runs = 0;
    while ((runs = loggedRecords({succeeded})) <= 0 && !ran.hasExpired())
        QThread::msleep(500);
    ASSERT_GT(runs, 0) << "no resynchronisation succeeded";
    EXPECT_EQ(loggedRecords({{QStringLiteral("Partial resynchronization of "), QStringLiteral(" requested")}}), 0);
    EXPECT_EQ(waitForStore(namesInDemo()), store);
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
    QString failure;
    QString const check = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYCHECK), {}, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(check.contains(QStringLiteral("; 0 problems, "))) << check.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Loss, LostJournalTest, ::testing::Values(eJournalRemoved, eJournalCut, eJournalDamaged),
                         journalLossName);

namespace {

// The service stopped in the middle of a copy, and the signal that stops it.
struct StoppedServiceS {
    char const* mpcService;
    int miSignal;
};

// The cases that stop a service of the suite in the middle of a write.
class StoppedServiceTest : public ProtectedDemoTest {
protected:
    // Starts the suite with its policy applied and a first file stored; the
    // process id of the service named.
    void startWithFirstFile(QString const& service, pid_t& pid)
    {
        ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
        ASSERT_NO_FATAL_FAILURE(startSuite());
        QString const up = mtOutput.filter(QStringLiteral("Quarn is up")).value(0);
        QRegularExpressionMatch const found =
            QRegularExpression(service + QStringLiteral(" \\(pid (\\d+)\\)")).match(up);
        ASSERT_TRUE(found.hasMatch()) << up.toStdString();
        pid = static_cast<pid_t>(found.captured(1).toLongLong());
        QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
        ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
        ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());
    }
};

class KilledServiceTest : public StoppedServiceTest, public ::testing::WithParamInterface<StoppedServiceS> {
protected:
    KilledServiceTest() { mbCatalogue = false; }
};

// The cases of what the repository keeps over time, a suite of their own so
// that a share of the test program runs them beside the others.
class ProtectedDemoStoreTest : public ProtectedDemoTest {
};

// The case of a repository killed round after round, which waits out the
// hub's pause between restarts each round: a suite of its own, so that no
// share runs it beside the other cases of the store.
class ProtectedDemoRestartedStoreTest : public ProtectedDemoTest {
protected:
    ProtectedDemoRestartedStoreTest() { mbCatalogue = false; }
};

std::string stoppedServiceName(::testing::TestParamInfo<StoppedServiceS> const& info)
{
    return std::string(info.param.mpcService) + (info.param.miSignal == SIGKILL ? "Killed" : "Terminated");
}

} // namespace

// A service killed with SIGKILL, or stopped with SIGTERM, at a random moment
// while 2,000 files are being copied into the demo tree loses nothing: the
// capture daemon keeps the journal, the hub starts a killed service again on
// its own within seconds (at most once a minute), while the files are still
// being written, and what it had not acknowledged is sent to it again; the
// next start of the suite delivers the rest. The store then equals the tree,
// and the repository check finds neither a fault nor a leak: the blocks a
// killed repository had taken and not yet linked are given back when it
// starts again.
TEST_P(KilledServiceTest, NextStartDeliversEverythingTheKilledServiceMissed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    QString const service = QString::fromLatin1(GetParam().mpcService);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(startWithFirstFile(service, pid));

    // The moment is drawn anew for each run and told, so that a failing run
    // can be told apart.
    std::random_device device;
    int const moment = std::uniform_int_distribution<int>(100, 1900)(device);
    ::testing::Test::RecordProperty("StoppedAfterFile", moment);
    std::cout << service.toStdString() << " stopped with signal " << GetParam().miSignal << " after file " << moment
              << std::endl;
    ASSERT_TRUE(QDir().mkpath(tree()));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/copy%1.txt").arg(i),
                                          QByteArray("copied ") + QByteArray::number(i) + '\n'));
        if (i == moment)
            ASSERT_EQ(::kill(pid, GetParam().miSignal), 0);
    }
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());
    // A store the kill left needing a resynchronisation has run it.
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
    QString failure;
    QString const check = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYCHECK), {}, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(check.contains(QStringLiteral("; 0 problems, 0 leaks\n"))) << check.toStdString();
    EXPECT_FALSE(check.contains(QRegularExpression(QStringLiteral("[1-9]\\d* (problems|leaks)")))) << check.toStdString();
}

// One suite for each, so that the shares of the test program run them side
// by side.
INSTANTIATE_TEST_SUITE_P(Distributor, KilledServiceTest, ::testing::Values(StoppedServiceS{"Distributor", SIGKILL}),
                         stoppedServiceName);
INSTANTIATE_TEST_SUITE_P(RepositoryKilled, KilledServiceTest, ::testing::Values(StoppedServiceS{"Repository", SIGKILL}),
                         stoppedServiceName);
INSTANTIATE_TEST_SUITE_P(RepositoryTerminated, KilledServiceTest,
                         ::testing::Values(StoppedServiceS{"Repository", SIGTERM}), stoppedServiceName);

namespace {

// A whole number from the environment, or the default when it is not set.
int environmentNumber(char const* name, int fallback)
{
    bool ok = false;
    int const value = qEnvironmentVariable(name).toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

namespace {

// The cases of a service killed while one large file is on its way, a suite
// of their own so that the shares of the test program run them beside the
// others.
class KilledLargeFileTest : public StoppedServiceTest, public ::testing::WithParamInterface<char const*> {
};

std::string killedServiceName(::testing::TestParamInfo<char const*> const& info)
{
    return std::string(info.param) + "Killed";
}

} // namespace

// A service killed with SIGKILL while a file of QUARN_LARGE_FILE_MB MiB
// (2048 unless set) of random bytes is written with `dd bs=1M`, at a moment
// drawn between a fifth and four fifths of its writes, while most of it is
// still on its way through the journal, the distributor's queue and the
// repository: nothing the repository acknowledged is lost, and what it had
// not is sent again. After the hub has started the service again and the
// next start of the suite has delivered the rest, the store holds the file
// as it was written, and the repository check finds neither a fault nor a
// leak.
TEST_P(KilledLargeFileTest, TheStoreHoldsTheWholeFileAfterwards)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    QString const service = QString::fromLatin1(GetParam());
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(startWithFirstFile(service, pid));

    qint64 const megabytes = environmentNumber("QUARN_LARGE_FILE_MB", 2048);
    std::random_device device;
    qint64 const moment = std::uniform_int_distribution<qint64>(megabytes / 5, megabytes * 4 / 5)(device);
    ::testing::Test::RecordProperty("StoppedAfterMiB", static_cast<int>(moment));
    std::cout << service.toStdString() << " killed after " << moment << " of " << megabytes << " MiB" << std::endl;
    ASSERT_TRUE(QDir().mkpath(tree()));
    QString const file = tree() + QStringLiteral("/large.bin");
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/urandom"), QStringLiteral("of=") + file,
                                        QStringLiteral("bs=1M"), QStringLiteral("count=%1").arg(megabytes),
                                        QStringLiteral("status=none")});
    ASSERT_TRUE(writer.waitForStarted(30000));
    bool killed = false;
    while (!writer.waitForFinished(20)) {
        if (!killed && QFileInfo(file).size() >= moment << 20) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            killed = true;
        }
    }
    ASSERT_EQ(writer.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(writer.exitCode(), 0);
    ASSERT_TRUE(killed) << "the file was written before it reached " << moment << " MiB";
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/last"), "written last\n"));
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
    QString failure;
    QString const check = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYCHECK), {}, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(check.contains(QStringLiteral("; 0 problems, 0 leaks\n"))) << check.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Distributor, KilledLargeFileTest, ::testing::Values("Distributor"), killedServiceName);
INSTANTIATE_TEST_SUITE_P(Repository, KilledLargeFileTest, ::testing::Values("Repository"), killedServiceName);

// A file written under a temporary name, given an old time and renamed into
// place (as rsync leaves it), with the repository killed at once, before or
// after the store's next durable point (every other round, once the store
// holds the temporary name): once the hub has started the
// repository again, the resynchronisation the store asks for after its
// unclean stop brings it back in step, time included. Repeated for
// QUARN_RENAME_ROUNDS rounds (3 unless set); the hub starts a service killed
// again at most once a minute, so each round waits that long.
TEST_F(ProtectedDemoRestartedStoreTest, ARenameIntoPlaceKilledBeforeItsDurablePointKeepsItsTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    int const rounds = environmentNumber("QUARN_RENAME_ROUNDS", 3);
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    ASSERT_TRUE(QDir().mkpath(tree()));

    // The repository the hub runs now.
    auto const repository = [this] {
        for (qint64 pid : processtree::sessionMembers(miGroup)) {
            if (QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName() ==
                QLatin1String("repository"))
                return pid;
        }
        return qint64(0);
    };
    std::mt19937 random(156);
    QStringList const succeeded{QStringLiteral("Resynchronization of "), QStringLiteral(" succeeded")};
    QString store;
    for (int round = 0; round < rounds; ++round) {
        qint64 const killed = repository();
        ASSERT_GT(killed, 0) << "no repository runs in round " << round;
        int const before = loggedRecords({succeeded});
        ASSERT_GE(before, 0) << "round " << round << ": the log could not be read";
        QString const name = QStringLiteral("/f%1.bin").arg(round);
        QString const temporary = tree() + QStringLiteral("/.f%1.bin.Xq3z").arg(round);
        QByteArray content(64 * 1024 + round, Qt::Uninitialized);
        for (char& byte : content)
            byte = static_cast<char>(random());
        ASSERT_NO_FATAL_FAILURE(writeFile(temporary, content));
        // A time of a month ago, as the copy of an old file keeps it.
        qint64 const old = QDateTime::currentSecsSinceEpoch() - 30 * 86400 + round;
        timespec const times[2] = {{static_cast<time_t>(old), 0}, {static_cast<time_t>(old), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(temporary).constData(), times, 0), 0);
        // Every other round the store holds the temporary name before the
        // rename: after the kill it has as many names as the tree, but not
        // the one renamed into place.
        if (round % 2 == 1)
            ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty()) << "round " << round;
        ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(tree() + name).constData()),
                  0);
        ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
        std::cout << "round " << round << ": repository " << killed << " killed after the rename" << std::endl;
        QDeadlineTimer restarted(STORE_WAIT_MS * 2);
        while ((repository() == 0 || repository() == killed) && !restarted.hasExpired())
            QThread::msleep(500);
        ASSERT_NE(repository(), killed) << "the hub did not start the repository again";
        // The node's badges say nothing of the store until the distributor
        // has found the repository again, up to its longest pause between
        // tries (16 s) after the start, and the store may already hold as
        // many names as the tree (the file under its temporary name): only
        // the resynchronisation that the unclean stop asks for, once it has
        // succeeded, says the store is in step.
        QDeadlineTimer resynchronised(STORE_WAIT_MS * 2);
        while (loggedRecords({succeeded}) <= before && !resynchronised.hasExpired())
            QThread::msleep(500);
        ASSERT_GT(loggedRecords({succeeded}), before) << "round " << round << ": no resynchronisation succeeded";
        store = waitForStore(namesInDemo());
        ASSERT_FALSE(store.isEmpty()) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(waitUntilInStep()) << "round " << round;
    }
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
}

// The demo policy gains a backup on a schedule: the scheduler of the suite
// fires it, and the repository takes the policy snapshot of the store.
TEST_F(ProtectedDemoStoreTest, AScheduledBackupIsTakenByTheRepository)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    mbCatalogue = false;
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());

    // A backup after the continuous copy, due a little later today and open
    // for ten minutes, so that a slow apply still finds its window open.
    QDateTime const now = QDateTime::currentDateTime();
    QDateTime const due = now.addSecs(20);
    if (due.date() != now.date() || now.time() > QTime(23, 45))
        GTEST_SKIP() << "too close to midnight";
    QByteArray operations = readAll(saves() + QStringLiteral("/demo.opr"));
    int const end = operations.indexOf("</DataOperations>");
    ASSERT_GT(end, 0);
    // The backup follows the shipped policy's two operations.
    ASSERT_EQ(operations.count("<Id value=\"2\"/>"), 1);
    operations.replace("<Id value=\"2\"/>", "<Id value=\"2\"/>\n    <Connection direction=\"from\" type=\"AND\" id=\"3\"/>");
    operations.insert(operations.indexOf("</DataOperations>"),
                      "  <Node type=\"DataOperation\" defaultname=\"Backup\" name=\"Backup\">\n"
                      "    <Id value=\"3\"/>\n"
                      "    <Connection direction=\"to\" type=\"AND\" id=\"2\"/>\n"
                      "    <DetailsScreen>\n      <UiValues>\n        <Attributes>\n"
                      "          <titleLineEdit type=\"QLineEdit\" value=\"Soon\"/>\n"
                      "          <journaledRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                      "          <scheduleComboBox type=\"QComboBox\" value=\"Soon\"/>\n"
                      "          <retVersionsRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                      "          <retSpinBox type=\"QSpinBox\" value=\"3\"/>\n"
                      "          <RPODaysRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                      "          <RPOSpinBox type=\"QSpinBox\" value=\"1\"/>\n"
                      "          <RTODiskRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                      "        </Attributes>\n      </UiValues>\n    </DetailsScreen>\n  </Node>\n");
    ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/demo.opr"), operations));
    // The store takes the backup's operation too.
    QByteArray flow = readAll(saves() + QStringLiteral("/dataflow.dfl"));
    QByteArray const second = "operationnodeid=\"2\"/>";
    int const box = flow.indexOf(second);
    ASSERT_GT(box, 0);
    flow.insert(box + second.size(), "\n            <OperationCheckBoxdemo3 type=\"QCheckBox\" value=\"Checked\" "
                                     "policyname=\"demo\" operationnodeid=\"3\"/>");
    ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/dataflow.dfl"), flow));
    Quarn::XmlList element = HubNode::emptyList(), weekDays = HubNode::emptyList(), days = HubNode::emptyList(),
                   weeks = HubNode::emptyList(), schedule = HubNode::emptyList();
    element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), Quarn::XmlList::eSetCreate);
    days.set(QStringLiteral("All"), true, Quarn::XmlList::eSetCreate);
    weeks.set(QStringLiteral("All"), true, Quarn::XmlList::eSetCreate);
    weekDays.set(QStringLiteral("Days"), days, Quarn::XmlList::eSetCreate);
    weekDays.set(QStringLiteral("WeekNumbers"), weeks, Quarn::XmlList::eSetCreate);
    element.set(QStringLiteral("WeekDays"), weekDays, Quarn::XmlList::eSetCreate);
    element.set(QStringLiteral("Time"), due.time().toString(QStringLiteral("hh:mm:ss")), Quarn::XmlList::eSetCreate);
    element.set(QStringLiteral("Duration"), 600u, Quarn::XmlList::eSetCreate);
    schedule.set(QStringLiteral("ScheduleElement"), element, Quarn::XmlList::eSetCreate);
    ASSERT_NO_FATAL_FAILURE(writeFile(saves() + QStringLiteral("/Soon.sch"), schedule.toBinary()));

    QString failure;
    run(home() + QStringLiteral("/bin/adminsystem"), {QStringLiteral("-d")}, failure);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    QDeadlineTimer const deadline(STORE_WAIT_MS);
    QString listing;
    do {
        listing = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("-d")}, failure));
        if (listing.contains(QStringLiteral("Policy Snapshot ")))
            break;
        QThread::msleep(TOOL_POLL_MS);
    } while (!deadline.hasExpired());
    EXPECT_TRUE(listing.contains(QStringLiteral("Policy Snapshot "))) << listing.toStdString();
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}


// An unchanged tree copied over itself again and again through the mount
// takes no more room in the repository once the clean-up has given back what
// each rewrite replaced: the repository's folder stays within a tenth of its
// size after the first copy, and the check finds no leak. The tree's size in
// MiB and the number of rewrites come from QUARN_REWRITE_MIB and
// QUARN_REWRITE_TIMES; the defaults keep the run short.
TEST_F(ProtectedDemoStoreTest, RewritingATreeOverItselfKeepsTheRepositoryWithinATenthOfItsFirstSize)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    int const mib = environmentNumber("QUARN_REWRITE_MIB", 40);
    int const rewrites = environmentNumber("QUARN_REWRITE_TIMES", 3);
    // Files of 4 KiB to about 200 KiB, ten to a MiB, none alike.
    QString const source = mDir.filePath(QStringLiteral("source"));
    {
        std::mt19937 random(70);
        qint64 left = qint64(mib) * 1024 * 1024;
        for (int i = 0; left > 0; ++i) {
            QString const folder = source + QStringLiteral("/d%1").arg(i / 100);
            ASSERT_TRUE(QDir().mkpath(folder));
            qint64 const size = std::min<qint64>(left, 4096 + qint64(random() % (200 * 1024)));
            QByteArray bytes(size, Qt::Uninitialized);
            for (char& byte : bytes)
                byte = static_cast<char>(random());
            QFile file(folder + QStringLiteral("/f%1.bin").arg(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(bytes), size);
            left -= size;
        }
    }
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());

    QString const repository = home() + QStringLiteral("/repository");
    ASSERT_TRUE(QDir().mkpath(tree()));
    qint64 firstSize = 0;
    qint64 firstUsed = 0;
    // The clean-up gives a replaced copy's blocks back: the data in use
    // comes down to the first copy's again. The wait follows it: each fall
    // gives it STORE_WAIT_MS more.
    auto const waitForCleanUp = [&](qint64 target) {
        QDeadlineTimer deadline(STORE_WAIT_MS);
        qint64 used = repositoryFigure(QStringLiteral("Used Stream Data"));
        qint64 lowest = used;
        while (used > target && !deadline.hasExpired()) {
            QThread::msleep(TOOL_POLL_MS);
            used = repositoryFigure(QStringLiteral("Used Stream Data"));
            if (used < lowest) {
                lowest = used;
                deadline.setRemainingTime(STORE_WAIT_MS);
            }
        }
        return used;
    };
    // The services' traces at the default level, apart from those of the
    // command-line tools the test runs and of the hub they reach it through:
    // file name to size.
    auto const serviceTraces = [&] {
        QMap<QString, qint64> sizes;
        QDir const traces(home() + QStringLiteral("/runtime/trace"));
        for (QFileInfo const& file : traces.entryInfoList({QStringLiteral("*.tra")}, QDir::Files)) {
            if (!file.fileName().startsWith(QLatin1String("cli-")) && !file.fileName().startsWith(QLatin1String("hub")))
                sizes.insert(file.fileName(), file.size());
        }
        return sizes;
    };
    // Taken once the first copy is in the store, when the services it
    // starts (the catalogue's version and snapshot services) have started.
    QMap<QString, qint64> tracesBefore;
    QStringList const folders = QDir(source).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (int round = 0; round <= rewrites; ++round) {
        // A rewrite goes a folder at a time, each given back before the
        // next: a store holds the new copy of what it replaces until its
        // clean-up has run, and the blocks file grows by a whole step of
        // reserved space whenever its free blocks run out meanwhile, which
        // a clean-up that lags behind a whole tree's copy (a loaded
        // machine) would make it do.
        for (QString const& folder : round == 0 ? QStringList{QString()} : folders) {
            QString failure;
            if (folder.isEmpty()) {
                run(QStringLiteral("cp"), {QStringLiteral("-a"), source + QStringLiteral("/."), tree()}, failure);
            } else {
                run(QStringLiteral("cp"), {QStringLiteral("-a"), source + QLatin1Char('/') + folder, tree()}, failure);
            }
            ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
            // A new name after the copy: once the store holds it, it holds
            // the copy too.
            ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/round%1%2").arg(round).arg(folder), "done\n"));
            ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty()) << "round " << round << " " << folder.toStdString();
            if (round == 0)
                continue;
            qint64 const used = waitForCleanUp(firstUsed + firstUsed / 100);
            EXPECT_LE(used, firstUsed + firstUsed / 100)
                << "the clean-up did not give back the replaced copy of " << folder.toStdString();
        }
        if (round == 1) {
            // What an administrator reads, not a line per file: the rewrite
            // of some four hundred files (new versions, their deduplication
            // and clean-up, the catalogue's look-up of each one's family)
            // adds a few lines at most to the traces of the services that
            // ran before it; a line per file would add tens of kilobytes.
            QMap<QString, qint64> const tracesAfter = serviceTraces();
            qint64 grown = 0;
            std::string grew;
            for (auto it = tracesAfter.cbegin(); it != tracesAfter.cend(); ++it) {
                if (!tracesBefore.contains(it.key()))
                    continue;
                qint64 const by = it.value() - tracesBefore.value(it.key());
                grown += by;
                if (by > 0)
                    grew += " " + it.key().toStdString() + " " + std::to_string(by);
            }
            EXPECT_LE(grown, 8192) << "the traces grew by" << grew;
        }
        if (round == 0) {
            tracesBefore = serviceTraces();
            firstUsed = repositoryFigure(QStringLiteral("Used Stream Data"));
            firstSize = allocatedBytes(repository);
            std::cout << "After the first copy of " << mib << " MiB: " << firstSize << " bytes in the repository, "
                      << firstUsed << " bytes of stream data used" << std::endl;
            continue;
        }
        std::cout << "After rewrite " << round << ": " << allocatedBytes(repository) << " bytes in the repository, "
                  << repositoryFigure(QStringLiteral("Used Stream Data")) << " bytes of stream data used" << std::endl;
    }
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    qint64 const lastSize = allocatedBytes(repository);
    std::cout << "After " << rewrites << " rewrites and a stop: " << lastSize << " bytes in the repository ("
              << (lastSize - firstSize) * 100.0 / firstSize << "% more than after the first copy)" << std::endl;
    EXPECT_LE(lastSize, firstSize + firstSize / 10) << largestFiles(repository, 20).toStdString();
    QString failure;
    QString const check = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYCHECK), {}, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(check.contains(QStringLiteral("; 0 problems, 0 leaks\n"))) << check.toStdString();
}

namespace {

// A small file system mounted over a folder for one test, and taken away
// when the test ends, whatever still uses it.
class SmallVolume {
public:
    SmallVolume(QString const& folder, char const* options) : msFolder(QFile::encodeName(folder))
    {
        mbMounted = QDir().mkpath(folder) && ::mount("tmpfs", msFolder.constData(), "tmpfs", 0, options) == 0;
    }
    ~SmallVolume()
    {
        if (mbMounted && ::umount2(msFolder.constData(), 0) != 0)
            ::umount2(msFolder.constData(), MNT_DETACH);
    }
    SmallVolume(SmallVolume const&) = delete;
    SmallVolume& operator=(SmallVolume const&) = delete;

    explicit operator bool() const { return mbMounted; }

    // Writes a file until the volume holds no more; its path.
    QString fill() const
    {
        QString const path = QFile::decodeName(msFolder) + QStringLiteral("/filler");
        int const fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return QString();
        for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)}) {
            std::vector<char> const bytes(chunk, 'f');
            while (::write(fd, bytes.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        }
        ::close(fd);
        return path;
    }

private:
    QByteArray msFolder;
    bool mbMounted = false;
};

} // namespace

// The repository's folder fills up while files are written into the demo
// tree: the repository stops acknowledging what it cannot make durable and
// logs it; once space is back and the suite starts again, every file of the
// tree reaches the store, nothing acknowledged before is lost, and the check
// finds no fault. The files written while the folder was full come again
// after the restart and keep their own times. QUARN_TEST_KEEP keeps a copy of
// the repository's folder with the home.
TEST_F(ProtectedDemoStoreTest, AFullRepositoryFolderStopsTheAcknowledgementsAndLosesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    mbCatalogue = false;
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    SmallVolume const volume(home() + QStringLiteral("/repository"), "size=320m,mode=0755");
    if (!volume)
        GTEST_SKIP() << "no small file system could be mounted for the repository";
    // The small file system goes with the test: a kept home keeps a copy of
    // the repository's folder.
    struct RepositoryCopyS {
        QString msFrom, msTo;
        ~RepositoryCopyS()
        {
            if (qEnvironmentVariableIsSet("QUARN_TEST_KEEP"))
                QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), msFrom, msTo});
        }
    } const keep{home() + QStringLiteral("/repository"), mDir.filePath(QStringLiteral("repository-kept"))};
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_TRUE(QDir().mkpath(tree()));
    for (int i = 0; i < 50; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/before%1").arg(i), QByteArray(3000 + i, 'b')));
    ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());

    // The data file takes room ahead in steps of 80 MiB: more than that is
    // written, so that it has to grow on a volume that has nothing left.
    QString const filler = volume.fill();
    ASSERT_FALSE(filler.isEmpty());
    for (int i = 0; i < 100; ++i) {
        QByteArray content(1024 * 1024 + i, static_cast<char>('a' + i % 26));
        content.replace(0, 4, QByteArray::number(1000 + i));
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/full%1").arg(i), content));
    }
    // The repository says it cannot keep what it was sent.
    QDeadlineTimer const logged(STORE_WAIT_MS);
    QList<IndexRecord> records;
    do {
        records = LogKeeperNode::holding(logRecords(muiLogPort), QStringLiteral("could not write its changes to disk"));
        if (records.isEmpty())
            QThread::msleep(500);
    } while (records.isEmpty() && !logged.hasExpired());
    EXPECT_FALSE(records.isEmpty()) << "the repository logged no full disk";
    EXPECT_LT(repositoryFigure(QStringLiteral("File Count")), namesInDemo()) << "the store took what it could not keep";

    // Space comes back; the next start of the suite brings the store in step.
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/after"), "written once space was back\n"));
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());
    // The resynchronisation the full disk made the store need runs without
    // anybody asking.
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    EXPECT_FALSE(LogKeeperNode::holding(LogKeeperNode::holding(logRecords(muiLogPort),
                                                               QStringLiteral("Resynchronization of ")),
                                        QStringLiteral(" succeeded"))
                     .isEmpty())
        << "no resynchronisation ran";
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
    QString failure;
    QString const check = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYCHECK), {}, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_TRUE(check.contains(QStringLiteral("; 0 problems, 0 leaks\n"))) << check.toStdString();
}
