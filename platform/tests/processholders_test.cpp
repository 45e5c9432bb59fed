/*
 * Forks children that hold a working directory, an open file or both, and checks which holds are
 * reported for a directory tree. Each child signals over a pipe once its holds are in place, and
 * only then is the tree searched. The search covers the whole system, so its results are narrowed
 * to the child's pid before they are compared with what the case expects.
 */
#include "platform/processholders.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using Quarn::Platform::ProcessHolders;

namespace {

// A child process that moves into a working directory, opens a file, tells
// its parent it is ready and waits to be killed.
class HoldingChild {
public:
    // The names are encoded before the fork, so the child only makes plain system calls. It writes
    // its byte after both chdir and open have succeeded; on a failure it exits without writing.
    HoldingChild(QString const& directory, QString const& file)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        QByteArray const directoryName = QFile::encodeName(directory);
        QByteArray const fileName = QFile::encodeName(file);
        miPid = fork();
        if (miPid == 0) {
            close(ready[0]);
            if (chdir(directoryName.constData()) != 0)
                _exit(1);
            // The descriptor is kept by no variable, yet it stays open until the process ends, and
            // that is the hold to be found. An empty name means no file.
            if (!fileName.isEmpty() && open(fileName.constData(), O_RDONLY) < 0)
                _exit(1);
            char const byte = 'r';
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            // pause returns after a handled signal, so it is called again.
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that exits early makes the read return 0
        // instead of blocking, and mbReady stays false.
        close(ready[1]);
        char byte = 0;
        mbReady = miPid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~HoldingChild()
    {
        // Guards against -1, which kill would take as every process the caller may signal. waitpid
        // then removes the ended child from the process table.
        if (miPid > 0) {
            kill(miPid, SIGKILL);
            waitpid(miPid, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same pid a second time.
    HoldingChild(HoldingChild const&) = delete;
    HoldingChild& operator=(HoldingChild const&) = delete;

    bool ready() const { return mbReady; }
    long long pid() const { return miPid; }

private:
    pid_t miPid = -1;
    bool mbReady = false;
};

QList<ProcessHolders::HolderS> holdsOf(long long pid, QString const& tree)
{
    QList<ProcessHolders::HolderS> mine;
    for (ProcessHolders::HolderS const& holder : ProcessHolders::inside(tree)) {
        if (holder.miPid == pid)
            mine.push_back(holder);
    }
    return mine;
}

// One combination of holds. The child always has a working directory and an open file; the flags
// choose whether each lies inside the tree or outside it.
struct HoldCase {
    char const* mpName;
    bool mbWorkInside;
    bool mbOpenInside;
    // Expected holds: working directory, then the open file.
    bool mbExpectWork;
    bool mbExpectOpen;
};

class ProcessHoldersTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(ProcessHoldersTest, ReportsWhatAChildHoldsInsideTheTree)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // The temporary directory may be reached through a link, while holds are compared by their
    // resolved paths.
    QString const root = QFileInfo(base.path()).canonicalFilePath();
    QString const tree = root + QStringLiteral("/tree");
    QString const outside = root + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/sub")));
    ASSERT_TRUE(QDir().mkpath(outside));
    QString const inner = tree + QStringLiteral("/sub/held.txt");
    QString const outer = outside + QStringLiteral("/other.txt");
    // The child opens its file for reading only, so both must exist. Each is closed at the end of
    // its round, before the fork, so the child inherits no extra open file.
    for (QString const& name : {inner, outer}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    HoldCase const& hold = GetParam();
    QString const workDirectory = hold.mbWorkInside ? tree + QStringLiteral("/sub") : outside;
    HoldingChild child(workDirectory, hold.mbOpenInside ? inner : outer);
    ASSERT_TRUE(child.ready());

    QList<ProcessHolders::HolderS> const holds = holdsOf(child.pid(), tree);
    // Listed in the order the search must report them. The program stays empty here and is checked
    // separately below.
    QList<ProcessHolders::HolderS> expected;
    if (hold.mbExpectWork)
        expected.push_back({child.pid(), QString(), tree + QStringLiteral("/sub"),
                            ProcessHolders::eHoldWorkingDirectory});
    if (hold.mbExpectOpen)
        expected.push_back({child.pid(), QString(), inner, ProcessHolders::eHoldOpenFile});
    // The sizes must agree first, as the loop uses one index for both lists. For "Outside" both
    // are empty and the loop does nothing.
    ASSERT_EQ(holds.size(), expected.size());
    for (qsizetype i = 0; i < holds.size(); ++i) {
        EXPECT_EQ(holds.at(i).msPath, expected.at(i).msPath);
        EXPECT_EQ(holds.at(i).meHold, expected.at(i).meHold);
        // The child is a fork of this program and keeps its command name.
        EXPECT_EQ(holds.at(i).msProgram, QStringLiteral("platform_tests"));
    }
    // The root stays "/", which is not inside the tree.
    for (ProcessHolders::HolderS const& each : holds)
        EXPECT_NE(each.meHold, ProcessHolders::eHoldRoot);
    // The whole file system holds the child's root.
    bool rootSeen = false;
    for (ProcessHolders::HolderS const& each : holdsOf(child.pid(), QStringLiteral("/")))
        rootSeen = rootSeen || (each.meHold == ProcessHolders::eHoldRoot && each.msPath == QStringLiteral("/"));
    EXPECT_TRUE(rootSeen);
}

// The case name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Holds, ProcessHoldersTest,
                         ::testing::Values(HoldCase{"WorkingDirectory", true, false, true, false},
                                           HoldCase{"OpenFile", false, true, false, true},
                                           HoldCase{"Both", true, true, true, true},
                                           HoldCase{"Outside", false, false, false, false}),
                         [](::testing::TestParamInfo<HoldCase> const& info) { return info.param.mpName; });

// This process has its working directory in the searched tree, so it would be listed if the caller
// were not left out.
TEST(ProcessHoldersNames, LeavesOutTheCallerAndNamesHolds)
{
    QString const here = QFileInfo(QDir::currentPath()).canonicalFilePath();
    for (ProcessHolders::HolderS const& holder : ProcessHolders::inside(here))
        EXPECT_NE(holder.miPid, static_cast<long long>(getpid()));
    EXPECT_EQ(ProcessHolders::holdName(ProcessHolders::eHoldWorkingDirectory), QStringLiteral("working directory"));
    EXPECT_EQ(ProcessHolders::holdName(ProcessHolders::eHoldRoot), QStringLiteral("root"));
    EXPECT_EQ(ProcessHolders::holdName(ProcessHolders::eHoldOpenFile), QStringLiteral("open file"));
}

} // namespace
