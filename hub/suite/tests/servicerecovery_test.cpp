// A one-node suite mends what dies under it by itself: a service killed twice
// within a minute is started again once the minute has passed, a hub killed
// with SIGKILL leaves none of the suite's processes behind, a rule set
// without its filter rules file leaves the last rules in force, and says so,
// and a capture daemon killed is started again with nothing lost.

#include "nodewarden/tests/protecteddemo.h"

#include "test/support/processtree.h"

#include "baselibrary/xmllist.h"
#include "logkeeper/logfields.h"
#include "logkeeper/tests/logkeepernode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace {

// The start-of-day services of the shipped program table, by logical name,
// each with whether it may fail.
QMap<QString, bool> startOfDayServices()
{
    QMap<QString, bool> services;
    Quarn::XmlList table;
    if (!table.fromBinary(readAll(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg"))))
        return services;
    for (Quarn::XmlListIterator it = table.first(); !it.isNull(); it.next()) {
        Quarn::XmlList entry;
        unsigned order = 0;
        if (!table.get(entry, it) || !entry.get(order, QStringLiteral("ServiceStartOrder")) || order == 0)
            continue;
        bool optional = false;
        entry.get(optional, QStringLiteral("ServiceOptional"));
        services.insert(it.name(), optional);
    }
    return services;
}

// The processes below `root` (its children, theirs, ...), as /proc shows them.
QList<qint64> descendantsOf(qint64 root)
{
    QMap<qint64, QList<qint64>> children;
    for (QString const& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        qint64 const pid = entry.toLongLong(&number);
        qint64 parent = 0;
        if (number && processtree::stateOf(pid, &parent) != '\0')
            children[parent].append(pid);
    }
    QList<qint64> found;
    QList<qint64> next{root};
    while (!next.isEmpty()) {
        qint64 const pid = next.takeFirst();
        for (qint64 const child : children.value(pid)) {
            found.append(child);
            next.append(child);
        }
    }
    return found;
}

QString commandOf(qint64 pid)
{
    return QString::fromUtf8(readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' ')).trimmed();
}

class SuiteRecoveryTest : public ProtectedDemoTest {
protected:
    // The process id the script's up line gives for `name`; 0 when it names
    // none.
    qint64 upPid(QString const& name) const
    {
        QString const up = mtOutput.filter(QStringLiteral("Quarn is up")).value(0);
        QRegularExpressionMatch const match =
            QRegularExpression(QRegularExpression::escape(name) + QStringLiteral(" \\(pid (\\d+)\\)")).match(up);
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    }

    qint64 hubPid() const { return upPid(QStringLiteral("the hub")); }

    // Starts the suite on a fresh home and waits until its default policy
    // protects the demo tree: a first file has reached the store.
    void startProtecting()
    {
        ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
        ASSERT_NO_FATAL_FAILURE(startSuite());
        QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
        ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
        ASSERT_FALSE(waitForStore(namesInDemo()).isEmpty());
    }

    // The hub's child running that program other than `other`; 0 when
    // none does before the deadline.
    qint64 waitForService(QString const& program, QSet<qint64> const& others, QDeadlineTimer const& deadline)
    {
        do {
            for (qint64 const pid : processtree::childrenOf(hubPid(), program)) {
                if (!others.contains(pid) && !processtree::ended(pid))
                    return pid;
            }
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        return 0;
    }

    // The log keeper's records of that level (any when 0) holding every one
    // of `texts`; -1 when the index could not be read.
    int logged(QStringList const& texts, unsigned level = 0)
    {
        unsigned port = 0;
        Quarn::XmlList config;
        if (!config.fromBinary(readAll(home() + QStringLiteral("/db/config/log.cfg"))) ||
            !config.get(port, QStringLiteral("Port")))
            return -1;
        for (int attempt = 0; attempt < 20; ++attempt) {
            QList<IndexRecord> found = logRecords(port);
            if (found.isEmpty()) {
                QThread::msleep(250);
                continue;
            }
            for (QString const& text : texts)
                found = LogKeeperNode::holding(found, text);
            int count = 0;
            for (IndexRecord const& record : found)
                count += level == 0 || record.value(LogFields::LEVEL).toUInt() == level ? 1 : 0;
            return count;
        }
        return -1;
    }
};

// One suite of tests for each fault, so that the shares of the test program
// run them side by side. Only the hub's loss, which must take every process
// of the suite with it, runs the real catalogue store; the others search
// nothing.
class ServiceRestartTest : public SuiteRecoveryTest {
protected:
    ServiceRestartTest() { mbCatalogue = false; }
};
class HubLossTest : public SuiteRecoveryTest {
};
class LostRulesTest : public SuiteRecoveryTest {
protected:
    LostRulesTest() { mbCatalogue = false; }
};
class CaptureRestartTest : public SuiteRecoveryTest {
protected:
    CaptureRestartTest() { mbCatalogue = false; }
};

// The id of the rule set in force on this node, as the node manager keeps it;
// 0 when none is.
unsigned activeRules(QString const& home)
{
    QRegularExpressionMatch const match =
        QRegularExpression(QStringLiteral("name=\"ActiveRules\"[^>]*>\\s*<value type=\"uint32\">(\\d+)<"))
            .match(QString::fromUtf8(readAll(home + QStringLiteral("/db/config/nodewarden.cfg"))));
    return match.hasMatch() ? match.captured(1).toUInt() : 0;
}

} // namespace

// The repository killed, started again by the hub at once, and killed again
// 40 s later: it is not left ended, but started again once a minute has
// passed since its restart, within 70 s of the second kill, and the system
// log says at level 4 that its restart waits.
TEST_F(ServiceRestartTest, ARepositoryKilledTwiceWithinAMinuteRunsAgainOnceTheMinuteHasPassed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const program = QStringLiteral("repository");
    qint64 const first = upPid(QStringLiteral("Repository"));
    ASSERT_NE(first, 0);

    auto const killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    qint64 const second = waitForService(program, {first}, QDeadlineTimer(30000));
    ASSERT_NE(second, 0) << "the repository was not started again after its first kill";
    std::this_thread::sleep_until(killed + std::chrono::seconds(40));
    auto const again = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);

    qint64 const third = waitForService(program, {first, second}, QDeadlineTimer(70000));
    auto const back = std::chrono::steady_clock::now();
    ASSERT_NE(third, 0) << "the repository did not run again within 70 s of its second kill";
    std::cout << "The repository ran again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(back - again).count() / 1000.0
              << " s after its second kill" << std::endl;
    // Its restart came after the first kill: the next start waited a minute.
    EXPECT_GE(back - killed, std::chrono::seconds(60));
    QDeadlineTimer const record(STORE_WAIT_MS);
    int found = 0;
    while ((found = logged({QStringLiteral("Persistent service 'Repository' ended again soon after its restart")}, 4)) <= 0 &&
           !record.hasExpired())
        QThread::msleep(500);
    EXPECT_GT(found, 0) << "no record of the deferred restart";
    // The record says how long the restart waits.
    EXPECT_EQ(logged({QStringLiteral("Persistent service 'Repository'"), QStringLiteral("%2i")}), 0)
        << "the record of the deferred restart does not name its seconds";
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}

// The hub killed with SIGKILL under a running suite: every process it
// started, every start-of-day service of the program table and what they
// started, is gone within 10 s.
TEST_F(HubLossTest, AHubKilledLeavesNoProcessOfTheSuiteWithinTenSeconds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(startSuite());
    qint64 const hub = hubPid();
    ASSERT_NE(hub, 0);
    QMap<QString, bool> const table = startOfDayServices();
    ASSERT_FALSE(table.isEmpty()) << "no start-of-day service in the program table";
    QMap<qint64, QString> watched;
    for (auto it = table.begin(); it != table.end(); ++it) {
        qint64 const pid = upPid(it.key());
        if (pid == 0) {
            EXPECT_TRUE(it.value()) << it.key().toStdString() << " is not optional and did not run";
            continue;
        }
        watched.insert(pid, it.key());
    }
    // The processes the services started (search servers, helpers).
    for (qint64 const pid : descendantsOf(hub)) {
        if (!watched.contains(pid))
            watched.insert(pid, commandOf(pid));
    }

    ASSERT_EQ(::kill(static_cast<pid_t>(hub), SIGKILL), 0);
    QDeadlineTimer const deadline(10000);
    QList<qint64> left;
    do {
        left.clear();
        for (auto it = watched.begin(); it != watched.end(); ++it) {
            if (!processtree::ended(it.key()))
                left.append(it.key());
        }
        if (!left.isEmpty())
            QThread::msleep(100);
    } while (!left.isEmpty() && !deadline.hasExpired());
    for (qint64 const pid : left)
        ADD_FAILURE() << watched.value(pid).toStdString() << " (pid " << pid << ", " << commandOf(pid).toStdString()
                      << ") still runs 10 s after the hub was killed";
    if (!left.isEmpty())
        std::cout << stillRunning().toStdString() << std::endl;
    // The script sees its hub end and ends too.
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'\n').toStdString();
    mtPids.clear();
}

// The active rule set's filter rules file is lost while the suite is
// stopped: at the next start the run script says the suite does not run as
// its rules say, the system log says at level 4 that the set cannot be put in
// force, and capture goes on under the filter rules the capture daemon had,
// so that new files reach the store.
TEST_F(LostRulesTest, AMissingFilterRulesFileKeepsTheLastRulesInForce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(startProtecting());
    ASSERT_NO_FATAL_FAILURE(stopSuite());

    unsigned const active = activeRules(home());
    ASSERT_NE(active, 0u);
    QString const lost = home() + QStringLiteral("/db/rules/%1/filterrules.cfg").arg(active);
    ASSERT_TRUE(QFile::remove(lost)) << lost.toStdString();
    mtOutput.clear();
    ASSERT_NO_FATAL_FAILURE(
        startScript({{QStringLiteral("QUARN_RUN_WAIT"), QString::number(SUITE_WAIT_SECONDS)}}));
    QString const said = waitForUp();
    EXPECT_TRUE(said.startsWith(QStringLiteral("Quarn is running, but not as its rules say: Rule set %1 cannot be put "
                                               "in force")
                                    .arg(active)))
        << mtOutput.join(u'\n').toStdString();
    EXPECT_FALSE(said.startsWith(QStringLiteral("Quarn is up")));

    ASSERT_TRUE(QDir().mkpath(tree()));
    for (int i = 0; i < 20; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/kept%1").arg(i), QByteArray(100 + i, 'k')));
    EXPECT_FALSE(waitForStore(namesInDemo()).isEmpty()) << "capture stopped with the lost rules file";
    QDeadlineTimer const record(STORE_WAIT_MS);
    int found = 0;
    while ((found = logged({QStringLiteral("Rule set %1 cannot be put in force").arg(active)}, 4)) <= 0 &&
           !record.hasExpired())
        QThread::msleep(500);
    EXPECT_GT(found, 0) << "no level-4 record of the rule set that cannot be put in force";
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}

// The capture daemon killed with SIGKILL while files are written into the
// demo tree: the run script starts it again, writes through the mount work
// again within 30 s, the store asks for the resynchronisation the lost
// journal needs, and once the suite has taken the rest the store equals the
// tree.
TEST_F(CaptureRestartTest, AKilledCaptureDaemonIsStartedAgainAndTheStoreEqualsTheTree)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty())
        GTEST_SKIP() << "no rsync to compare the trees";
    ASSERT_NO_FATAL_FAILURE(startProtecting());

    QString const pidFile = home() + QStringLiteral("/runtime/quarncapture.pid");
    qint64 const daemon = readAll(pidFile).trimmed().toLongLong();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(QDir().mkpath(tree()));
    for (int i = 0; i < 50; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/before%1").arg(i), QByteArray(200 + i, 'b')));
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
    auto const killed = std::chrono::steady_clock::now();

    // Writes fail while no daemon serves the mount, and work again once the
    // script has started a new one.
    QString const after = tree() + QStringLiteral("/after-restart");
    bool written = false;
    while (!written && std::chrono::steady_clock::now() - killed < std::chrono::seconds(60)) {
        QFile file(after);
        written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write("back\n") == 5 && file.flush();
        if (!written)
            QThread::msleep(200);
    }
    auto const back = std::chrono::steady_clock::now();
    ASSERT_TRUE(written) << "no write through the mount worked within a minute of the kill";
    std::cout << "Writes through the mount worked again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(back - killed).count() / 1000.0
              << " s after the capture daemon was killed" << std::endl;
    EXPECT_LE(back - killed, std::chrono::seconds(30));
    EXPECT_NE(readAll(pidFile).trimmed().toLongLong(), daemon);
    EXPECT_TRUE(waitForLine(QStringLiteral("The capture daemon (pid %1) had ended: started again").arg(daemon))
                    .size() > 0)
        << mtOutput.join(u'\n').toStdString();
    for (int i = 0; i < 50; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/later%1").arg(i), QByteArray(300 + i, 'l')));
    QString const store = waitForStore(namesInDemo());
    ASSERT_FALSE(store.isEmpty());
    // What the dead daemon had not written to its journal is lost to the
    // journal: the distributor finds its new journal does not follow on and
    // the store asks for a resynchronisation.
    QDeadlineTimer const asked(STORE_WAIT_MS);
    int required = 0;
    while ((required = logged({QStringLiteral("is required"), QStringLiteral("Filter log discontinuity")})) <= 0 &&
           !asked.hasExpired())
        QThread::msleep(500);
    EXPECT_GT(required, 0) << "no resynchronisation was asked for after the restart";
    // The store equals the tree once that resynchronisation has run, which a
    // loaded machine makes take a while after it was asked for.
    ASSERT_NO_FATAL_FAILURE(waitUntilInStep());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    ASSERT_NO_FATAL_FAILURE(expectStoreEqualsTree(store));
}
