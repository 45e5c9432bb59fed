// The snapshot-policy program as the job scheduler and an administrator run
// it: its usage and option errors, and, as root, a persistent snapshot of a
// btrfs tree on a loop device, taken for a policy the real rules compiler
// compiled.

#include "cli/common/tests/toolrun.h"
#include "rulesbuildertest.h"
#include "shadowcopytesthome.h"

#include "shadowcopylibrary/shadowcopy.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using namespace shadowcopytest;
using Quarn::Platform::VolumeTable;

namespace {

QString const PROGRAM = QStringLiteral(QUARN_SNAPRULES);
// The node of the compiler's fixture whose rules the tests take: its policy
// "oslimited" protects /var/www and has a local-snapshot operation.
QString const NODE = QStringLiteral("sales1@host-s1");

QByteArray const USAGE_HEAD = "usage: snaprules [options]\n"
                              "snaprules: Create a snapshot of a policy on the local file system\n\n"
                              "snaprules [-r <rules>] -p <policy> [-i <id>] [-o <op> [-s <opid>]]\n\n"
                              "snaprules options:\n";

VolumeTable::VolumeS tree(QString const& letter, QString const& mountPoint, QString const& backing,
                          VolumeTable::SnapshotBackendE backend)
{
    VolumeTable::VolumeS one = volume(letter, mountPoint, backend);
    one.msBackingDirectory = backing;
    return one;
}

// Runs the program as the user "nobody" in the root group, as a member of
// the suite's admin group runs it.
void asNobody()
{
    gid_t const group = 0;
    if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(99);
}

unsigned closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

class SnapRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msRulesBase = moHome.home() + QStringLiteral("/db/rules/");
        // Rule sets 3 and 015 hold nothing: only 15 answers.
        for (char const* name : {"3", "015", "15", "notanumber"})
            ASSERT_TRUE(QDir().mkpath(msRulesBase + QString::fromUtf8(name)));
    }

    // The fixture home compiled by the rules compiler program; the node's
    // rules become rule set 15.
    void compileRules()
    {
        QTemporaryDir compiled;
        ASSERT_TRUE(compiled.isValid());
        QString const home = compiled.filePath(QStringLiteral("home"));
        RulesBuilderTest::copyHome(home);
        QString const registry = compiled.filePath(QStringLiteral("registry.cfg"));
        ASSERT_TRUE(RulesBuilderTest::writeText(registry, QByteArray()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home);
        environment.insert(QStringLiteral("QUARN_REGISTRY"), registry);
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(closedPort()));
        ToolRunS const result = runTool(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), {}, environment);
        ASSERT_EQ(result.miCode, 0) << result.mqError.constData();
        QString const output = home + QStringLiteral("/runtime/tmp/rules/new/") + NODE + QLatin1Char('/');
        for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("filterrules.cfg")})
            ASSERT_TRUE(QFile::copy(output + name, msRulesBase + QStringLiteral("15/") + name)) << name.toStdString();
    }

    ToolRunS snaprules(QStringList const& arguments, std::function<void()> const& childSetUp = {})
    {
        return runTool(PROGRAM, arguments, QProcessEnvironment::systemEnvironment(), childSetUp);
    }

    TestHome moHome;
    QString msRulesBase;
};

} // namespace

TEST_F(SnapRulesTest, UsageAndOptionErrors)
{
    // No argument at all: the usage on standard output.
    QStringList const helpAndPolicy = {QStringLiteral("-?"), QStringLiteral("-p"), QStringLiteral("x")};
    for (QStringList const& arguments : {QStringList{}, QStringList{QStringLiteral("--help")},
                                         QStringList{QStringLiteral("-h")}, QStringList{QStringLiteral("-?")},
                                         helpAndPolicy}) {
        ToolRunS const result = snaprules(arguments);
        EXPECT_EQ(result.miCode, 0) << arguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqOut.startsWith(USAGE_HEAD)) << result.mqOut.constData();
        EXPECT_TRUE(result.mqOut.contains("List Policy's Volumes:\n")) << result.mqOut.constData();
        EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
    }
    // Arguments without a policy, or a rule set that is no number: the usage
    // on standard error.
    QStringList const badRuleSet = {QStringLiteral("-r"), QStringLiteral("abc"), QStringLiteral("-p"),
                                    QStringLiteral("oslimited")};
    for (QStringList const& arguments : {QStringList{QStringLiteral("-r"), QStringLiteral("15")},
                                         QStringList{QStringLiteral("-o"), QStringLiteral("op")}, badRuleSet}) {
        ToolRunS const result = snaprules(arguments);
        EXPECT_EQ(result.miCode, 1) << arguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqError.startsWith(USAGE_HEAD)) << result.mqError.constData();
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
    // A first rule that is no number counts as 0 (any).
    ToolRunS const anyRule = snaprules({QStringLiteral("-r"), QStringLiteral("7"), QStringLiteral("-p"),
                                        QStringLiteral("oslimited"), QStringLiteral("-i"), QStringLiteral("abc")});
    EXPECT_EQ(anyRule.miCode, 1);
    EXPECT_EQ(anyRule.mqError,
              QByteArray("Failed to set up local policy snapshot\nThe policy rules file does not exist or is empty\n"));
    // An unknown option, and an option without its value.
    ToolRunS const unknown = snaprules({QStringLiteral("--bogus")});
    EXPECT_EQ(unknown.miCode, 1);
    EXPECT_TRUE(unknown.mqError.startsWith("error: unrecognised option '--bogus'\nusage: snaprules [options]\n"))
        << unknown.mqError.constData();
    ToolRunS const noValue = snaprules({QStringLiteral("-p")});
    EXPECT_EQ(noValue.miCode, 1);
    EXPECT_TRUE(noValue.mqError.startsWith("error: the required argument for option '--policy' is missing\n"))
        << noValue.mqError.constData();

    // No numbered rule set at all: the usage on standard error.
    for (char const* name : {"3", "015", "15"})
        QDir(msRulesBase + QString::fromUtf8(name)).removeRecursively();
    ToolRunS const noSet = snaprules({QStringLiteral("-p"), QStringLiteral("oslimited")});
    EXPECT_EQ(noSet.miCode, 1);
    EXPECT_TRUE(noSet.mqError.startsWith(USAGE_HEAD)) << noSet.mqError.constData();
}

TEST_F(SnapRulesTest, PersistentSnapshotOfACompiledPolicyOnBtrfs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices and snapshots";
    LoopFileSystem fileSystem(moHome.path(QStringLiteral("btrfs")));
    QString why;
    if (!fileSystem.makeBtrfs(why))
        GTEST_SKIP() << "No btrfs on a loop device here: " << why.toStdString();
    QString const data = fileSystem.mountPoint() + QStringLiteral("/www");
    ASSERT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("create"), data}), 0);
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/site/images")));
    writeFile(data + QStringLiteral("/index.html"), "<html>before</html>\n");
    writeFile(data + QStringLiteral("/site/images/logo.png"), QByteArray(70000, 'x'));
    QString const plain = moHome.path(QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(plain));
    // The protected trees the compiled rules name: /var/www is the btrfs
    // tree, /srv/projects one without a snapshot backend.
    moHome.writeVolumes({tree(QStringLiteral("D"), QStringLiteral("/var/www"), data, VolumeTable::eSnapshotBtrfs),
                         tree(QStringLiteral("E"), QStringLiteral("/srv/projects"), plain,
                              VolumeTable::eSnapshotNone)});
    ASSERT_NO_FATAL_FAILURE(compileRules());
    QString const before = moHome.path(QStringLiteral("before"));
    ASSERT_EQ(run(QStringLiteral("cp"), {QStringLiteral("-a"), data, before}), 0);

    // The newest rule set is taken.
    ToolRunS const taken = snaprules({QStringLiteral("-p"), QStringLiteral("oslimited")});
    EXPECT_EQ(taken.miCode, 0) << taken.mqError.constData();
    EXPECT_EQ(taken.mqOut, QByteArray("Snapshot created for volumes: /var/www\n"));
    EXPECT_TRUE(taken.mqError.isEmpty()) << taken.mqError.constData();
    ASSERT_EQ(moHome.sets().size(), 1);
    QString const set = moHome.sets().first();
    QString const snapshot = moHome.snapshots() + QLatin1Char('/') + set + QStringLiteral("/D");

    // The program has ended; the snapshot holds the tree as it was, also
    // after the tree changed and after the sweep of a hub start.
    writeFile(data + QStringLiteral("/index.html"), "<html>after</html>\n");
    writeFile(data + QStringLiteral("/new.html"), "new");
    EXPECT_EQ(Quarn::ShadowCopy::sweepAbandonedSnapshots(), 0u);
    EXPECT_EQ(run(QStringLiteral("diff"), {QStringLiteral("-r"), before, snapshot}), 0);
    EXPECT_NE(run(QStringLiteral("diff"), {QStringLiteral("-r"), data, snapshot}), 0);
    EXPECT_EQ(::access(QFile::encodeName(snapshot + QStringLiteral("/new.html")).constData(), F_OK), -1);

    // By the scheduler's options: the same policy by its rule, operation
    // name in another case and operation id.
    ToolRunS const scheduled =
        snaprules({QStringLiteral("-r"), QStringLiteral("15"), QStringLiteral("-p"), QStringLiteral("OSLIMITED"),
                   QStringLiteral("-i"), QStringLiteral("30"), QStringLiteral("-o"), QStringLiteral("hourly SNAPSHOT"),
                   QStringLiteral("-s"), QStringLiteral("1")});
    EXPECT_EQ(scheduled.miCode, 0) << scheduled.mqError.constData();
    EXPECT_EQ(scheduled.mqOut, QByteArray("Snapshot created for volumes: /var/www\n"));
    EXPECT_EQ(moHome.sets().size(), 2);

    // Removed by hand, as the README says: the read-only mount, the
    // snapshot, the set's folder.
    for (QString const& each : moHome.sets()) {
        unmountBelow(moHome.snapshots() + QLatin1Char('/') + each);
        EXPECT_EQ(run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("delete"),
                                                 fileSystem.mountPoint() + QStringLiteral("/.quarnsnapshots/") + each +
                                                     QStringLiteral("-D")}),
                  0);
        EXPECT_TRUE(QDir(moHome.snapshots() + QLatin1Char('/') + each).removeRecursively());
    }

    // A policy the rules lack.
    ToolRunS const unknown = snaprules({QStringLiteral("-p"), QStringLiteral("nosuch")});
    EXPECT_EQ(unknown.miCode, 1);
    EXPECT_EQ(unknown.mqError,
              QByteArray("Failed to set up local policy snapshot\nThe policy rules do not contain the given policy\n"));
    EXPECT_TRUE(unknown.mqOut.isEmpty());

    // Run by a user other than root: the helper's reason. The user may pass
    // through the test's folder to the home and read the rules, as the
    // suite's group may.
    QString const folder = QFileInfo(moHome.home()).path();
    QFile::setPermissions(folder, QFile::permissions(folder) | QFileDevice::ExeGroup);
    for (QString const& name : {QStringLiteral("policyrules.cfg"), QStringLiteral("filterrules.cfg")}) {
        QString const file = msRulesBase + QStringLiteral("15/") + name;
        QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ReadGroup);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), moHome.home());
    ToolRunS const user = runTool(PROGRAM, {QStringLiteral("-p"), QStringLiteral("oslimited")}, environment, asNobody);
    EXPECT_EQ(user.miCode, 1) << user.mqOut.constData() << user.mqError.constData();
    EXPECT_TRUE(user.mqError.startsWith("Failed to create local policy snapshot\n")) << user.mqError.constData();
    EXPECT_GT(user.mqError.count('\n'), 1) << user.mqError.constData();
    EXPECT_TRUE(moHome.sets().isEmpty());

    // The policy's tree without a snapshot backend.
    moHome.writeVolumes({tree(QStringLiteral("D"), QStringLiteral("/var/www"), plain, VolumeTable::eSnapshotNone),
                         tree(QStringLiteral("E"), QStringLiteral("/srv/projects"), data,
                              VolumeTable::eSnapshotBtrfs)});
    ToolRunS const none = snaprules({QStringLiteral("-p"), QStringLiteral("oslimited")});
    EXPECT_EQ(none.miCode, 1);
    EXPECT_EQ(none.mqError, QByteArray("Failed to set up local policy snapshot\n"
                                       "Policy contains no volume(s) that can be snapshotted\n"));
    EXPECT_TRUE(moHome.sets().isEmpty());
}
