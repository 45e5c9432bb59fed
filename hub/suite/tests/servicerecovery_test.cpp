// A one-node suite mends what dies under it by itself: a service killed twice
// within a minute is started again once the minute has passed, a hub killed
// with SIGKILL leaves none of the suite's processes behind, a rule set
// without its filter rules file leaves the last rules in force, and says so,
// and a capture daemon killed is started again with nothing lost. Every
// service it expects running (each start-of-day service and each program
// they start), killed in turn, runs again within the restart rules; a stop
// at the terminal is no fault; a capture daemon left without rules is given
// the last good ones, or capture is said to be off; the services that keep
// the data and the log are not optional, and a suite that lacks them is not
// up.

#include "nodewarden/tests/protecteddemo.h"

#include "test/support/processtree.h"

#include "baselibrary/xmllist.h"
#include "logkeeper/logfields.h"
#include "logkeeper/tests/logkeepernode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QFileInfo>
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

// The restart interval of the suite in these tests: a service killed once
// after it ran that long is started again at once.
unsigned const RESTART_SECONDS = 5;
// How long a service killed is given to run again: its restart, and a start
// that waits for search servers, on a loaded machine.
int const BACK_WAIT_MS = 180000;

// One program the suite keeps running: the file under <home>/bin it runs
// (the Java runtime for a search server), and for a search server the port
// on its command line.
struct KeptS {
    QString msProgram;
    unsigned muiPort = 0;
    QString name() const
    {
        return muiPort == 0 ? msProgram : QStringLiteral("search server %1").arg(muiPort);
    }
};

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
    // protects the demo tree: a first file has reached the store. With
    // restartSeconds, services killed are started again within that many
    // seconds of their last start, the catalogue store's services too.
    void startProtecting(unsigned restartSeconds = 0)
    {
        Quarn::XmlList hub = HubNode::emptyList();
        hub.set(QStringLiteral("Port Id"), HubNode::freePort(), Quarn::XmlList::eSetModify);
        if (restartSeconds != 0) {
            hub.set(QStringLiteral("Service Restart Seconds"), restartSeconds, Quarn::XmlList::eSetModify);
            ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
            Quarn::XmlList store;
            ASSERT_TRUE(store.fromBinary(readAll(home() + QStringLiteral("/db/config/catalogstore.cfg"))));
            store.set(QStringLiteral("ServiceRestartSeconds"), restartSeconds, Quarn::XmlList::eSetModify);
            ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("catalogstore.cfg"), store.toBinary()));
        }
        ASSERT_NO_FATAL_FAILURE(writeConfig(QStringLiteral("hub.cfg"), hub.toBinary()));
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

    // The processes of the suite that run `kept`, as /proc shows them.
    QList<qint64> running(KeptS const& kept) const
    {
        QList<qint64> found;
        QString const bin = home() + QStringLiteral("/bin/");
        for (qint64 const pid : processtree::sessionMembers(miGroup)) {
            QString const exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
            QString const command =
                QString::fromUtf8(readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' '));
            bool const match =
                kept.muiPort == 0
                    ? command.startsWith(bin + kept.msProgram + QLatin1Char(' ')) ||
                          QFileInfo(exe).fileName() == kept.msProgram
                    : command.contains(QStringLiteral("indexsock.SocketServer -p %1 ").arg(kept.muiPort));
            if (match && !processtree::ended(pid))
                found.append(pid);
        }
        return found;
    }

    // The programs that must run now: the start-of-day services of the
    // program table, what they start, and the search servers.
    QList<KeptS> keptPrograms() const
    {
        QList<KeptS> kept;
        for (char const* program : {"nodewarden", "logkeeper", "repository", "catalogstore", "nodemetrics",
                                    "distributor", "centraldirector", "scheduler", "catalogproxy", "localdirector",
                                    "catrestore", "catsearch", "catversionsvc", "catsnapshotsvc", "catcloudsvc"})
            kept.append(KeptS{QString::fromLatin1(program), 0});
        Quarn::XmlList log;
        Quarn::XmlList store;
        unsigned port = 0;
        if (log.fromBinary(readAll(home() + QStringLiteral("/db/config/log.cfg"))) && log.get(port, QStringLiteral("Port")))
            kept.append(KeptS{QString(), port});
        if (store.fromBinary(readAll(home() + QStringLiteral("/db/config/catalogstore.cfg")))) {
            for (char const* key : {"MultiPort", "SnapshotPort", "VersionPort", "FastRetentionPort", "SlowRetentionPort"}) {
                if (store.get(port, QString::fromLatin1(key)))
                    kept.append(KeptS{QString(), port});
            }
        }
        return kept;
    }

    // The kept programs that do not run now.
    QStringList absent(QList<KeptS> const& kept) const
    {
        QStringList missing;
        for (KeptS const& program : kept) {
            if (running(program).isEmpty())
                missing.append(program.name());
        }
        return missing;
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
class ServiceTableTest : public SuiteRecoveryTest {
};
class TerminalStopTest : public SuiteRecoveryTest {
};
class CaptureRulesTest : public SuiteRecoveryTest {
};
class KeepersDownTest : public SuiteRecoveryTest {
};
class SuiteWatchTest : public SuiteRecoveryTest {
protected:
    SuiteWatchTest() { mbCatalogue = false; }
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

// Each service the suite expects running is killed in turn (the start-of-day
// services, the local director, the catalogue's programs and the search
// servers): it runs again, and so does every other, within the restart rules;
// then the suite still protects the tree and the node's badges are there.
TEST_F(ServiceTableTest, EveryServiceKilledRunsAgainWithinTheRestartRules)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(startProtecting(RESTART_SECONDS));
    QList<KeptS> const kept = keptPrograms();
    {
        // Everything the suite starts comes up, some of it after the policy.
        QDeadlineTimer const deadline(BACK_WAIT_MS);
        while (!absent(kept).isEmpty() && !deadline.hasExpired())
            QThread::msleep(500);
        ASSERT_TRUE(absent(kept).isEmpty()) << absent(kept).join(QStringLiteral(", ")).toStdString();
    }
    for (KeptS const& program : kept) {
        // Each has run for longer than the interval by the time it is killed,
        // so its restart comes at once.
        QThread::sleep(RESTART_SECONDS + 1);
        QList<qint64> const before = running(program);
        ASSERT_FALSE(before.isEmpty()) << program.name().toStdString() << " does not run";
        ASSERT_EQ(::kill(static_cast<pid_t>(before.first()), SIGKILL), 0);
        auto const killed = std::chrono::steady_clock::now();
        QDeadlineTimer const deadline(BACK_WAIT_MS);
        QStringList missing;
        bool replaced = false;
        do {
            QThread::msleep(250);
            QList<qint64> const now = running(program);
            replaced = !now.isEmpty() && !now.contains(before.first());
            missing = absent(kept);
        } while ((!replaced || !missing.isEmpty()) && !deadline.hasExpired());
        EXPECT_TRUE(replaced) << program.name().toStdString() << " did not run again";
        EXPECT_TRUE(missing.isEmpty()) << "after " << program.name().toStdString()
                                       << " was killed, not running: " << missing.join(QStringLiteral(", ")).toStdString();
        std::cout << program.name().toStdString() << " killed: everything runs again after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                             .count() / 1000.0
                  << " s" << std::endl;
    }
    // The suite goes on: a new file reaches the store, the node's badges are
    // there, and the hub names no service that does not run.
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/after-the-kills"), "after\n"));
    EXPECT_FALSE(waitForStore(namesInDemo()).isEmpty()) << "the store did not take a file after the kills";
    QString failure;
    QString const badges = QString::fromUtf8(
        run(home() + QStringLiteral("/bin/adminnode"), {QStringLiteral("-q"), nodeName()}, failure));
    EXPECT_TRUE(badges.contains(QStringLiteral("Node State: 1"))) << badges.toStdString() << failure.toStdString();
    EXPECT_FALSE(badges.contains(QStringLiteral("Service not running"))) << badges.toStdString();
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}

// An interrupt at the terminal reaches the script's process group: the hub
// stops its services in order, and the system log has no fault of it.
TEST_F(TerminalStopTest, AnInterruptOfTheScriptLeavesNoLevelFourRecord)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(startProtecting());
    int const before = logged({QStringLiteral("Persistent process")}, 4);
    ASSERT_GE(before, 0);
    // What a terminal sends its foreground group on Ctrl-C.
    ASSERT_EQ(::kill(-static_cast<pid_t>(miGroup), SIGINT), 0);
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'\n').toStdString() << "\n" << stillRunning().toStdString();
    EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'\n').toStdString();
    mtPids.clear();
    // The records of the stop are in the log once the suite runs again.
    mtOutput.clear();
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const shutting = QStringLiteral("is shutting down");
    QDeadlineTimer const deadline(STORE_WAIT_MS);
    while (logged({shutting}) <= 0 && !deadline.hasExpired())
        QThread::msleep(500);
    EXPECT_GT(logged({shutting}), 0) << "no record of the stop";
    EXPECT_EQ(logged({QStringLiteral("Persistent process")}, 4), before)
        << "the stop was logged as services that exited unexpectedly";
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}

// The rule set in force loses its filter rules file and the capture daemon's
// own rules file is damaged while the suite is stopped: at the next start
// the distributor finds the daemon holding no rules and gives it the last
// good ones the node manager keeps, so that new files reach the store, and
// the run script says what captures. Without the last good rules too,
// capture is off, and the run script and the system log say so.
TEST_F(CaptureRulesTest, ADaemonLeftWithoutRulesIsGivenTheLastGoodOnesOrCaptureIsSaidToBeOff)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(startProtecting());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    unsigned const active = activeRules(home());
    ASSERT_NE(active, 0u);
    QString const lastGood = home() + QStringLiteral("/db/rules/lastgood-filterrules.cfg");
    ASSERT_TRUE(QFileInfo::exists(lastGood)) << "the node manager keeps no last good filter rules";

    // The capture daemon starts again with a rules file it refuses.
    auto const loseRules = [this, active] {
        stopCaptureDaemon();
        QString const lost = home() + QStringLiteral("/db/rules/%1/filterrules.cfg").arg(active);
        QFile::remove(lost);
        QFile daemonRules(home() + QStringLiteral("/filter/rules"));
        ASSERT_TRUE(daemonRules.open(QIODevice::WriteOnly | QIODevice::Truncate));
        daemonRules.write("$1\n[x1]\naction=log_changed\n");
    };
    // What the run script says of the rules in force, when the suite is up
    // or soon after.
    auto const rulesSaid = [this] {
        mtOutput.clear();
        startScript({{QStringLiteral("QUARN_RUN_WAIT"), QString::number(SUITE_WAIT_SECONDS)}});
        QString const up = waitForUp();
        return up.contains(QStringLiteral("not as its rules say"))
                   ? up
                   : waitForLine(QRegularExpression(QStringLiteral("not as its rules say")));
    };
    ASSERT_NO_FATAL_FAILURE(loseRules());
    QString const kept = rulesSaid();
    EXPECT_TRUE(kept.contains(QStringLiteral("Rule set %1 cannot be put in force: its filter rules file is missing; "
                                             "capture goes on under the last good filter rules the node manager keeps")
                                  .arg(active)))
        << mtOutput.join(u'\n').toStdString();
    ASSERT_TRUE(QDir().mkpath(tree()));
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/kept%1").arg(i), QByteArray(100 + i, 'k')));
    EXPECT_FALSE(waitForStore(namesInDemo()).isEmpty()) << "capture stopped with the lost rules";
    ASSERT_NO_FATAL_FAILURE(stopSuite());

    // No last good rules either: capture is off, and said to be.
    ASSERT_NO_FATAL_FAILURE(loseRules());
    ASSERT_TRUE(QFile::remove(lastGood));
    QString const off = rulesSaid();
    EXPECT_TRUE(off.contains(QStringLiteral("Rule set %1 cannot be put in force: its filter rules file is missing; the "
                                            "capture daemon holds no filter rules: capture is off")
                                 .arg(active)))
        << mtOutput.join(u'\n').toStdString();
    QDeadlineTimer const record(STORE_WAIT_MS);
    int found = 0;
    while ((found = logged({QStringLiteral("capture is off")}, 4)) <= 0 && !record.hasExpired())
        QThread::msleep(500);
    EXPECT_GT(found, 0) << "no level-4 record that capture is off";
    ASSERT_NO_FATAL_FAILURE(stopSuite());
}

// The log keeper, the repository and the catalogue store cannot start (no
// Java runtime for the search servers, the repository's folder a file): the
// run script does not say the suite is up, names each of them and why, and
// adminnode -q shows them among the services that do not run.
TEST_F(KeepersDownTest, TheSuiteWithoutTheServicesThatKeepTheDataIsNotUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    for (char const* file : {"log.cfg", "catalogstore.cfg"}) {
        Quarn::XmlList config;
        QString const path = home() + QStringLiteral("/db/config/") + QString::fromLatin1(file);
        ASSERT_TRUE(config.fromBinary(readAll(path)));
        config.set(QStringLiteral("JavaExecutable"), QStringLiteral("/bin/false"), Quarn::XmlList::eSetModify);
        ASSERT_NO_FATAL_FAILURE(writeConfig(QString::fromLatin1(file), config.toBinary()));
    }
    for (char const* folder : {"/repository", "/catalogstore"}) {
        QFile blocker(home() + QLatin1String(folder));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    ASSERT_NO_FATAL_FAILURE(startScript({{QStringLiteral("QUARN_RUN_WAIT"), QStringLiteral("90")}}));
    // The script's wait begins with the hub's start, which a loaded machine
    // may reach only after much of the test's own wait for a line.
    ASSERT_FALSE(waitForLine(QStringLiteral("Quarn home: ")).isEmpty()) << mtOutput.join(u'\n').toStdString();
    QString const said = waitForLine(QRegularExpression(QStringLiteral("^Quarn is")));
    EXPECT_TRUE(said.startsWith(QStringLiteral("Quarn is not up after 90 seconds; not running: ")))
        << mtOutput.join(u'\n').toStdString();
    for (char const* service : {"LogKeeper", "Repository", "CatalogStore"}) {
        EXPECT_TRUE(said.contains(QLatin1String(service))) << service << ": " << said.toStdString();
        QString const why = waitForLine(QStringLiteral("%1 is down: ").arg(QLatin1String(service)));
        EXPECT_FALSE(why.isEmpty()) << service << ": " << mtOutput.join(u'\n').toStdString();
    }
    QString failure;
    QString const badges = QString::fromUtf8(
        run(home() + QStringLiteral("/bin/adminnode"), {QStringLiteral("-q"), nodeName()}, failure));
    for (char const* service : {"LogKeeper", "Repository", "CatalogStore"})
        EXPECT_TRUE(badges.contains(QStringLiteral("Service not running: %1 (").arg(QLatin1String(service))))
            << service << ": " << badges.toStdString() << failure.toStdString();
    ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'\n').toStdString();
    mtPids.clear();
}

// The run script looks at the hub's children twice a second until it can
// say whether the suite is up, and then keeps the capture daemon running. A
// child that ends between the script's look at the process table and its
// look at that child's program must not end that watch. The second look is
// made to find every child gone (a readlink ahead of the system's on the
// script's path fails for the program of every process): the script says in
// the end that the suite is not up, naming the services it could not find.
TEST_F(SuiteWatchTest, ChildrenOfTheHubGoneUnderTheScriptsLookLeaveItsVerdictToCome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    QString const tools = mDir.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(tools));
    QString const system = QStandardPaths::findExecutable(QStringLiteral("readlink"));
    ASSERT_FALSE(system.isEmpty());
    QFile readlink(tools + QStringLiteral("/readlink"));
    ASSERT_TRUE(readlink.open(QIODevice::WriteOnly));
    readlink.write("#!/bin/sh\n"
                   "for argument; do case \"$argument\" in /proc/*/exe) exit 1 ;; esac; done\n"
                   "exec " + QFile::encodeName(system) + " \"$@\"\n");
    readlink.close();
    ASSERT_TRUE(readlink.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QMap<QString, QString> const extra{
        {QStringLiteral("QUARN_RUN_WAIT"), QStringLiteral("20")},
        {QStringLiteral("QUARN_RUN_STANDINS"), QStringLiteral("catalogstore=" QUARN_CATALOGSTORE_HELPER)},
        {QStringLiteral("PATH"), tools + QLatin1Char(':') + qEnvironmentVariable("PATH")}};
    ASSERT_NO_FATAL_FAILURE(startScript(extra));
    ASSERT_FALSE(waitForLine(QStringLiteral("Quarn home: ")).isEmpty()) << mtOutput.join(u'\n').toStdString();
    QString const said = waitForLine(QRegularExpression(QStringLiteral("^Quarn is")));
    EXPECT_TRUE(said.startsWith(QStringLiteral("Quarn is not up after 20 seconds; not running: ")))
        << "the script gave no verdict:\n" << mtOutput.join(u'\n').toStdString();
    for (char const* service : {"NodeWarden", "Repository", "Distributor"})
        EXPECT_TRUE(said.contains(QLatin1String(service))) << service << ": " << said.toStdString();
    ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
    ASSERT_TRUE(waitForEnd()) << mtOutput.join(u'\n').toStdString();
    mtPids.clear();
}
