#ifndef REPLICATION_DISTRIBUTOR_TESTS_DISTRIBUTORTESTNODE_H
#define REPLICATION_DISTRIBUTOR_TESTS_DISTRIBUTORTESTNODE_H

// One protected node for the tests of the whole distributor process: a real
// hub with the real node manager (a rule set of the test's making active) and
// the stand-in node statistics as start-of-day services, the stand-in
// repository attached as the destination of local repository streams, a
// log keeper that keeps every system-log entry, and the distributor program
// itself, started, stopped and killed by the test. The test process has a
// context of its own on the hub (the "test console") from which it sends
// messages to the distributor.
//
// The environment of the test process points at the hub while the node is
// up and is restored when it goes down; rule sets and files under the home
// are made through Quarn::FixedPath.

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One system-log entry as the log keeper received it.
struct DistributorLogEntry {
    QString msCategory;
    unsigned muiLevel = 0;
    QString msText;
    QString msFirstValue;
};

// A stand-in log keeper on a thread of its own, attached as "LogKeeper".
class DistributorTestLogKeeper {
public:
    ~DistributorTestLogKeeper() { stop(); }

    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        // A start that failed to attach (the hub takes attaches only once its
        // manager runs) leaves its ended thread to be joined before the next.
        if (moThread.joinable())
            moThread.join();
        mbStop = false;
        moThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    for (;;) {
                        Quarn::Msg const message = Quarn::Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout && !mbStop)
                                continue;
                            return;
                        }
                        if (message.name() == QStringLiteral("HubRtrShutdownPost") ||
                            message.name() == QStringLiteral("MsgIpcClosedPost"))
                            return;
                        if (message.name() == QStringLiteral("LogKeeperWriteLog")) {
                            keep(message.body());
                        } else if (message.name() == QStringLiteral("LogKeeperBufferedWriteLog")) {
                            for (Quarn::XmlListIterator item = message.body().first(QStringLiteral("buffer"));
                                 !item.isNull(); item.next(QStringLiteral("buffer")))
                                keep(item.getXmlList());
                        }
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Log Keeper"), QStringLiteral("LogKeeper"), QString());
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void stop()
    {
        mbStop = true;
        if (moThread.joinable())
            moThread.join();
    }

    std::vector<DistributorLogEntry> entries()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        return mtEntries;
    }

    // Entries whose text holds `text`.
    std::vector<DistributorLogEntry> matching(QString const& text)
    {
        std::vector<DistributorLogEntry> found;
        for (DistributorLogEntry const& entry : entries()) {
            if (entry.msText.contains(text))
                found.push_back(entry);
        }
        return found;
    }

    bool waitFor(QString const& text, int timeoutMs = HubNode::WAIT_MS)
    {
        std::unique_lock<std::mutex> lock(moMutex);
        return moChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (DistributorLogEntry const& entry : mtEntries) {
                if (entry.msText.contains(text))
                    return true;
            }
            return false;
        });
    }

private:
    void keep(Quarn::XmlList const& entry)
    {
        DistributorLogEntry kept;
        entry.get(kept.msCategory, QStringLiteral("Category"));
        entry.get(kept.muiLevel, QStringLiteral("Level"));
        entry.get(kept.msText, QStringLiteral("Arg"));
        if (!entry.get(kept.msFirstValue, QStringLiteral("%1m")))
            entry.get(kept.msFirstValue, QStringLiteral("%1s"));
        {
            std::lock_guard<std::mutex> lock(moMutex);
            mtEntries.push_back(kept);
        }
        moChanged.notify_all();
    }

    std::thread moThread;
    std::mutex moMutex;
    std::condition_variable moChanged;
    std::vector<DistributorLogEntry> mtEntries;
    std::atomic<bool> mbStop{false};
};

class DistributorTestNode {
public:
    static inline QString const MACHINE = QStringLiteral("hostp@0007");
    static constexpr int WAIT_MS = HubNode::WAIT_MS;

    DistributorTestNode() : DistributorTestNode(MACHINE) {}
    // A node under another machine name (several nodes in one test; nodes
    // that link need one well-formed suite key, 64 lower-case hex digits).
    explicit DistributorTestNode(QString const& machine, QByteArray const& suiteKey = QByteArray(64, 'p'))
        : msMachine(machine), moNode(machine, moDir.path(), suiteKey)
    {
        // DISTRIBUTOR_TEST_KEEP keeps the node's directory for a look at its traces.
        if (qEnvironmentVariableIsSet("DISTRIBUTOR_TEST_KEEP"))
            moDir.setAutoRemove(false);
    }

    // Makes the node one of its own network, as a one-node suite is (before
    // the first start): its node manager reports itself the reachable
    // master, and only then does the hub's logger hand the system log to the
    // master's log keeper, here the test's; until then the hub keeps the
    // entries in its buffer.
    void beOwnMaster()
    {
        Quarn::XmlList quarn = HubNode::emptyList();
        quarn.set(QStringLiteral("Master"), msMachine, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
    }
    ~DistributorTestNode() { stop(); }

    // Points this process at the node's home (before the hub starts, so
    // that rule sets and configuration can be written first).
    bool prepare()
    {
        if (!moDir.isValid())
            return false;
        moNode.reservePorts();
        QDir().mkpath(home() + QStringLiteral("/db/config"));
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"}) {
            mtSaved.append(qMakePair(QByteArray(name), qgetenv(name)));
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        }
        mbEnvironmentSet = true;
        Quarn::FixedPath::reset();
        return Quarn::FixedPath::initialize();
    }

    // The node's list with this machine's active rule set; written before
    // the first start.
    void setActiveRules(unsigned ruleSetId)
    {
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), msMachine, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("ActiveRules"), ruleSetId, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("LatestRules"), ruleSetId, Quarn::XmlList::eSetModify);
        Quarn::XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        writeFile(Quarn::FixedPath::config() + QStringLiteral("/nodewarden.cfg"), list.toBinary());
    }

    // Starts the hub with the node manager and the node statistics, the log
    // keeper and the test console; `metricsEnvironment` goes to the
    // statistics stand-in.
    bool start(bool withNodeManager = true, bool withNodeMetrics = true)
    {
        if (!mbEnvironmentSet && !prepare())
            return false;
        if (withNodeManager)
            moNode.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        if (withNodeMetrics)
            moNode.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 2);
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
            return false;
        mbHubStarted = true;
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
        for (int attempt = 0; attempt < 100 && !moLogKeeper.start(); ++attempt)
            QThread::msleep(100);
        // The hub takes attaches once its manager runs: retry for a while.
        for (int attempt = 0; attempt < 100; ++attempt) {
            mpoContext.reset(new Quarn::Context(Quarn::Context::eContextAttached,
                                                Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Test Console"),
                                                QStringLiteral("DistributorTest"), QStringLiteral("DistributorTest")));
            if (*mpoContext)
                return true;
            mpoContext.reset();
            QThread::msleep(100);
        }
        return false;
    }

    // The stand-in repository, attached as "Repository".
    bool startRepository()
    {
        if (!moRepository.start(QStringLiteral(QUARN_REPOSITORY_HELPER), QStringList(), moNode.environment(), WAIT_MS))
            return false;
        return moRepository.waitFor(QStringLiteral("ready")) >= 0;
    }

    bool startDistributor(QStringList const& arguments = QStringList())
    {
        mpoDistributor.reset(new QProcess());
        mpoDistributor->setProcessEnvironment(moNode.environment());
        mpoDistributor->setProcessChannelMode(QProcess::ForwardedChannels);
        mpoDistributor->start(QStringLiteral(QUARN_DISTRIBUTOR_PROGRAM), arguments);
        return mpoDistributor->waitForStarted(WAIT_MS);
    }

    // Waits for the distributor to end; its exit code, -1 when it did not end
    // in time or crashed.
    int waitForDistributorExit(int timeoutMs = WAIT_MS)
    {
        if (!mpoDistributor)
            return -1;
        if (!mpoDistributor->waitForFinished(timeoutMs))
            return -1;
        return mpoDistributor->exitStatus() == QProcess::NormalExit ? mpoDistributor->exitCode() : -1;
    }

    bool distributorRunning() const { return mpoDistributor && mpoDistributor->state() == QProcess::Running; }

    // kill -9, then waits until the hub has seen the process go, so that a
    // new one can attach under the same name.
    void killDistributor()
    {
        if (mpoDistributor && mpoDistributor->state() != QProcess::NotRunning) {
            Quarn::XmlList body;
            body.clear();
            body.set(QStringLiteral("Address"), distributorAddress().toXml(), Quarn::XmlList::eSetModify);
            Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"),
                       body)
                .send(true);
            ::kill(static_cast<pid_t>(mpoDistributor->processId()), SIGKILL);
            mpoDistributor->waitForFinished(WAIT_MS);
            Quarn::Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), WAIT_MS / 1000);
        }
        mpoDistributor.reset();
    }

    // Stops the hub (the distributor with it) and restores the environment.
    bool stop()
    {
        mpoContext.reset();
        bool clean = true;
        if (mbHubStarted) {
            mbHubStarted = false;
            clean = moNode.stop();
            moLogKeeper.stop();
        }
        if (mpoDistributor) {
            if (!mpoDistributor->waitForFinished(WAIT_MS))
                killDistributor();
            mpoDistributor.reset();
        }
        moRepository.kill();
        if (mbEnvironmentSet) {
            mbEnvironmentSet = false;
            Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
            Quarn::FixedPath::reset();
            for (auto const& saved : mtSaved) {
                if (saved.second.isNull())
                    qunsetenv(saved.first.constData());
                else
                    qputenv(saved.first.constData(), saved.second);
            }
            mtSaved.clear();
        }
        return clean;
    }

    HubNode& node() { return moNode; }
    QString const& machine() const { return msMachine; }
    DistributorTestLogKeeper& logKeeper() { return moLogKeeper; }
    QString home() const { return moNode.home(); }
    QString path(QString const& name) const { return moDir.filePath(name); }
    QString runtime() const { return home() + QStringLiteral("/runtime"); }
    Quarn::MsgAddress distributorAddress() const
    {
        return Quarn::MsgAddress(QStringLiteral("Distributor"), QStringLiteral("Distributor"));
    }

    // Lines of the trace files whose name starts with `stem` that hold `text`.
    QStringList traceLines(QString const& stem, QString const& text) const
    {
        QStringList found;
        QDir const directory(runtime() + QStringLiteral("/trace"));
        for (QString const& name : directory.entryList({stem + QStringLiteral("*.tra")}, QDir::Files)) {
            QFile file(directory.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QTextStream in(&file);
            while (!in.atEnd()) {
                QString const line = in.readLine();
                if (line.contains(text))
                    found.append(line);
            }
        }
        return found;
    }

    // Polls the trace files (written by another process) until `count` lines
    // hold the text.
    bool waitForTrace(QString const& text, int count = 1, int timeoutMs = WAIT_MS,
                      QString const& stem = QStringLiteral("distributor-")) const
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (traceLines(stem, text).size() < count) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The level of the distributor's system-log entry holding `text` (its
    // trace of the entry); 0 when there is none.
    unsigned systemLogLevel(QString const& text) const
    {
        for (QString const& line : traceLines(QStringLiteral("distributor-"), QStringLiteral("System log "))) {
            int const at = line.indexOf(QStringLiteral("System log "));
            QString const rest = line.mid(at + 11).remove(QLatin1Char('\''));
            if (rest.contains(text))
                return rest.section(QLatin1Char(' '), 0, 0).toUInt();
        }
        return 0;
    }

    // The lines the node statistics stand-in recorded.
    QStringList metricsLines() const { return readLines(home() + QStringLiteral("/nodemetrics_helper.log")); }

    bool waitForMetrics(QString const& text, int timeoutMs = WAIT_MS) const
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            for (QString const& line : metricsLines()) {
                if (line.contains(text))
                    return true;
            }
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Waits until the hub reports the distributor ready. A "not ready" answer
    // (about a process that has just gone) asks again while the distributor
    // runs; false once it has ended or the time is up. A distributor opens
    // its stores and collectors before it is ready: on a loaded machine that
    // takes well over the usual bound.
    bool waitDistributorReady(int timeoutMs = 4 * WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            Quarn::XmlList body;
            body.clear();
            body.set(QStringLiteral("Address"), distributorAddress().toXml(), Quarn::XmlList::eSetModify);
            Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"),
                       body)
                .send(true);
            int const seconds = std::max<int>(1, static_cast<int>(deadline.remainingTime() / 1000));
            Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), seconds);
            if (reply.isValid() && reply.get(QStringLiteral("Success"), false))
                return true;
            if (!distributorRunning())
                return false;
            QThread::msleep(50);
        }
        return false;
    }

    // Sends a message to the distributor and waits for the named answer.
    Quarn::Msg ask(QString const& name, Quarn::XmlList const& body, QString const& answer, int seconds = 30)
    {
        Quarn::Msg(distributorAddress(), name, body).send(true);
        return Quarn::Msg::wait(answer, seconds);
    }

    // Waits for one message of each name, in whatever order they come: a
    // wait for one of them alone would drop another that came first, since
    // nothing waited for it. The messages by name; a name that did not come
    // within `seconds` of the last arrival has none.
    static QHash<QString, Quarn::Msg> waitForEach(QStringList const& names, int seconds = 60)
    {
        QHash<QString, Quarn::Msg> got;
        for (;;) {
            QStringList left;
            for (QString const& name : names) {
                if (!got.contains(name))
                    left.append(name);
            }
            if (left.isEmpty())
                return got;
            Quarn::Msg const message = Quarn::Msg::wait(left, seconds);
            if (!message.isValid())
                return got;
            got.insert(message.name(), message);
        }
    }

    // Asks the node manager of the hub this process is attached to to
    // activate a rule set; whether it answers that it did.
    static bool activateRules(unsigned id, int seconds = 60)
    {
        Quarn::XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("RulesId"), id, Quarn::XmlList::eSetModify);
        Quarn::Msg(Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                   QStringLiteral("ActivateRulesRequest"), body)
            .send(true);
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("ActivateRulesReply"), seconds);
        return reply.isValid() && reply.get(QStringLiteral("Status"), false);
    }

    void post(QString const& name, Quarn::XmlList const& body = Quarn::XmlList())
    {
        Quarn::Msg(distributorAddress(), name, body).send(true);
    }

    static bool writeFile(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    static QStringList readLines(QString const& path)
    {
        QStringList lines;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        while (!file.atEnd()) {
            QString const line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.isEmpty())
                lines.append(line);
        }
        return lines;
    }

    // A rule set of the fixture policies ("Documents" journaled, rules 1 to
    // 10, policy 1; "Projects" synchronous, rules 11 to 20, policy 11) with
    // one repository stream that stores this machine's entries of
    // `policy` (rule `firstRule`, data operation `dataOp`: 1 replicate for
    // "Documents", 4 for "Projects"), and the filter rules given (none when
    // null).
    static bool writeLocalRepositoryRuleSet(unsigned id, QString const& policy, unsigned firstRule, unsigned dataOp,
                                            QByteArray const& filterRules = QByteArray())
    {
        QString const directory = Quarn::FixedPath::rules(id);
        if (!QDir().mkpath(directory))
            return false;
        QString const policies =
            QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/policyrules.cfg");
        QFile::remove(directory + QStringLiteral("/policyrules.cfg"));
        if (!QFile::copy(policies, directory + QStringLiteral("/policyrules.cfg")))
            return false;
        QByteArray const empty("<quarnxmllist>\n</quarnxmllist>\n");
        if (!writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), empty) ||
            !writeFile(directory + QStringLiteral("/forwardrules.cfg"), empty))
            return false;
        Quarn::XmlList made = HubNode::emptyList();
        made.set(QStringLiteral("ReplayId"), 41u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("NodeId"), 2u, Quarn::XmlList::eSetCreate);
        Quarn::XmlList source = HubNode::emptyList();
        source.set(QStringLiteral("Name"), MACHINE, Quarn::XmlList::eSetCreate);
        source.set(QStringLiteral("OsType"), 3u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("SourceMachine"), source, Quarn::XmlList::eSetCreate);
        Quarn::XmlList route = HubNode::emptyList();
        route.set(QStringLiteral("Name"), MACHINE, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Route"), route, Quarn::XmlList::eSetCreate);
        Quarn::XmlList rule = HubNode::emptyList();
        rule.set(QStringLiteral("FirstRule"), firstRule, Quarn::XmlList::eSetCreate);
        rule.set(QStringLiteral("DataOp"), dataOp, Quarn::XmlList::eSetCreate);
        Quarn::XmlList policyList = HubNode::emptyList();
        policyList.set(policy, rule, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Policies"), policyList, Quarn::XmlList::eSetCreate);
        Quarn::XmlList store = HubNode::emptyList();
        store.set(QStringLiteral("StoreName"), QStringLiteral("Test store"), Quarn::XmlList::eSetCreate);
        store.set(QStringLiteral("Target"), QStringLiteral("/store/41"), Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Repository"), store, Quarn::XmlList::eSetCreate);
        Quarn::XmlList replays = HubNode::emptyList();
        replays.set(QStringLiteral("ReplayStream"), made, Quarn::XmlList::eSetCreate);
        if (!writeFile(directory + QStringLiteral("/replayrules.cfg"), replays.toBinary()))
            return false;
        if (!filterRules.isNull() && !writeFile(directory + QStringLiteral("/filterrules.cfg"), filterRules))
            return false;
        return true;
    }

private:
    QString const msMachine;
    QTemporaryDir moDir;
    HubNode moNode;
    DistributorTestLogKeeper moLogKeeper;
    HubLineProgram moRepository;
    std::unique_ptr<Quarn::Context> mpoContext;
    std::unique_ptr<QProcess> mpoDistributor;
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    bool mbEnvironmentSet = false;
    bool mbHubStarted = false;
};

#endif
