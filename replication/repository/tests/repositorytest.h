#ifndef REPLICATION_REPOSITORY_TESTS_REPOSITORYTEST_H
#define REPLICATION_REPOSITORY_TESTS_REPOSITORYTEST_H

// What the repository tests run against: a hub program with a home of the
// test's own, the stand-in catalogue store, a stand-in log keeper that
// collects the system-log entries of the node, and the test thread itself
// attached as the node manager ("NodeWarden"), which tells the rules in force
// and relays repository freeze and thaw requests as the node manager does.
// The repository runs either as its program (started by the hub at start of
// day, or by the test) or in-process on a thread of the test.

#include "replication/repository/manager.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"
#include "test/support/childtest.h"
#include "test/support/freeport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/prctl.h>

namespace RepositoryTest {

using ::dieWithTest;
using ::runTestInChild;

int const WAIT_MS = 30000;
int const WAIT_SECONDS = 30;

QString const REPOSITORY = QStringLiteral("Repository");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");

inline Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

inline bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Met once `met` holds.
class Until : public Quarn::MsgCondition {
public:
    explicit Until(std::function<bool()> met) : mMet(std::move(met)) {}
    bool done() override
    {
        if (!mbDone && mMet()) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

private:
    std::function<bool()> mMet;
};

// Handles messages until `met` holds; false when it did not in time. The
// condition is looked at after each message and at least once a second, as
// it may rest on what no message announces (a file another process writes,
// a trace line, another thread's count).
inline bool pumpUntil(std::function<bool()> const& met, int seconds = WAIT_SECONDS)
{
    Until condition(met);
    for (int round = 0; round < seconds; ++round) {
        Quarn::MsgResult const result = Quarn::Msg::wait(condition, 1);
        if (condition.done())
            return true;
        if (result != Quarn::eMsgResultTimeout)
            return false;
    }
    return condition.done();
}

// A start-of-day service of the hub.
struct ServiceS {
    QString msName;
    QString msProgram;
    unsigned muiOrder;
};

// The hub program with a home, a registry and a loopback port of the test's
// own; the test process takes the same environment, so that its contexts and
// the programs it starts attach to this hub. With repository paths the home
// has a repository and a catalogue store directory.
class Hub {
public:
    Hub() = default;
    Hub(Hub const&) = delete;
    Hub& operator=(Hub const&) = delete;
    ~Hub() { stop(); }

    bool start(bool repositoryPaths, std::vector<ServiceS> const& services = {})
    {
        if (!mDir.isValid())
            return false;
        // Kept for a look after the test when asked.
        if (qEnvironmentVariableIsSet("QUARN_TEST_KEEP")) {
            mDir.setAutoRemove(false);
            std::fprintf(stderr, "test home kept in %s\n", qPrintable(mDir.path()));
        }
        for (char const* name : ENVIRONMENT)
            mtSaved.append(qgetenv(name));
        mHome = mDir.filePath(QStringLiteral("home"));
        QString const registry = mDir.filePath(QStringLiteral("registry.cfg"));
        if (!QDir().mkpath(mHome) || !writeFile(registry, QByteArray()))
            return false;
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        if (repositoryPaths) {
            qputenv("QUARN_REPOSITORY", QFile::encodeName(mHome + QStringLiteral("/repository")));
            qputenv("QUARN_CATALOG_STORE", QFile::encodeName(mHome + QStringLiteral("/catalog")));
        } else {
            qunsetenv("QUARN_REPOSITORY");
            qunsetenv("QUARN_CATALOG_STORE");
        }
        qunsetenv("QUARN_REPOSITORY_STORES");
        qunsetenv("QUARN_REPOSITORY_STREAMS");
        qunsetenv("QUARN_REPOSITORY_STREAM_DATA");
        Quarn::FixedPath::reset();
        if (!Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::config()))
            return false;

        Quarn::XmlList name = emptyList();
        name.set(QStringLiteral("Name"), QStringLiteral("repotest@1"), Quarn::XmlList::eSetModify);
        Quarn::XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), name, Quarn::XmlList::eSetModify);
        profile.set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceNormal"), Quarn::XmlList::eSetModify);
        // A node of its own network, as a one-node suite is, for a node
        // manager that runs.
        Quarn::XmlList quarn = emptyList();
        quarn.set(QStringLiteral("Master"), QStringLiteral("repotest@1"), Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        profile.set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        if (!writeFile(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"), profile.toBinary()))
            return false;
        Quarn::XmlList programs = emptyList();
        for (ServiceS const& service : services) {
            Quarn::XmlList entry = emptyList();
            entry.set(QStringLiteral("WindowsProcessName"), service.msProgram, Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("ServiceStartOrder"), service.muiOrder, Quarn::XmlList::eSetModify);
            programs.set(service.msName, entry, Quarn::XmlList::eSetModify);
        }
        if (!writeFile(Quarn::FixedPath::config() + QStringLiteral("/programinformation.cfg"), programs.toBinary()))
            return false;
        // The link port is one the system picks: a hub on the default one
        // exits when another hub of the machine holds it.
        Quarn::XmlList hubConfig = emptyList();
        hubConfig.set(QStringLiteral("Port Id"), 0u, Quarn::XmlList::eSetModify);
        if (!writeFile(Quarn::FixedPath::config() + QStringLiteral("/hub.cfg"), hubConfig.toBinary()))
            return false;

        unsigned const port = freeListenPort();
        if (port == 0)
            return false;
        qputenv("QUARN_HUB_PORT", QByteArray::number(port));
        mHub.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        mHub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dieWithTest(mHub);
        mHub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
        if (!mHub.waitForStarted(WAIT_MS))
            return false;
        Quarn::MsgHandlerAttached::setHubPort(port);
        mStarted = true;
        // Contexts attach at once, without waiting to retry.
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Quarn::TCPSocketData probe(QStringLiteral("RepositoryTestProbe"),
                                       Quarn::NetAddress(QHostAddress::LocalHost, port));
            if (probe.complete(1000))
                return true;
            if (mHub.waitForFinished(20))
                return false;
        }
        return false;
    }

    // Stops the hub as the system does; true when it ended cleanly.
    bool stop()
    {
        if (!mStarted)
            return true;
        mStarted = false;
        bool clean = true;
        if (mHub.state() != QProcess::NotRunning) {
            mHub.terminate();
            clean = mHub.waitForFinished(WAIT_MS) && mHub.exitCode() == 0;
            if (!clean) {
                mHub.kill();
                mHub.waitForFinished(WAIT_MS);
            }
        }
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        Quarn::FixedPath::reset();
        for (int i = 0; i < mtSaved.size(); ++i) {
            if (mtSaved[i].isNull())
                qunsetenv(ENVIRONMENT[i]);
            else
                qputenv(ENVIRONMENT[i], mtSaved[i]);
        }
        mtSaved.clear();
        return clean;
    }

    QString const& home() const { return mHome; }
    // The hub program's process id; 0 when it does not run.
    qint64 pid() const { return mHub.state() == QProcess::NotRunning ? 0 : mHub.processId(); }

    // The lines of the trace files whose names start with `stem` that
    // contain `text`.
    QStringList traceLines(QString const& stem, QString const& text) const
    {
        QStringList found;
        QDir const directory(mHome + QStringLiteral("/runtime/trace"));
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

    // Waits until the trace files of `stem` hold `count` lines with `text`.
    bool waitForTrace(QString const& stem, QString const& text, int count = 1, int timeoutMs = WAIT_MS) const
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (traceLines(stem, text).size() < count) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    static constexpr char const* ENVIRONMENT[] = {"QUARN_HOME",
                                                  "QUARN_REGISTRY",
                                                  "QUARN_HUB_PORT",
                                                  "QUARN_REPOSITORY",
                                                  "QUARN_CATALOG_STORE",
                                                  "QUARN_REPOSITORY_STORES",
                                                  "QUARN_REPOSITORY_STREAMS",
                                                  "QUARN_REPOSITORY_STREAM_DATA"};

    QTemporaryDir mDir;
    QString mHome;
    QProcess mHub;
    bool mStarted = false;
    QList<QByteArray> mtSaved;
};

// A program of the test attached to the hub (the stand-in catalogue store,
// or the repository program itself), whose output lines the test reads.
class Program {
public:
    ~Program() { kill(); }

    bool start(QString const& program)
    {
        mProcess.reset(new QProcess());
        mProcess->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        mProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dieWithTest(*mProcess);
        mProcess->start(program, QStringList());
        return mProcess->waitForStarted(WAIT_MS);
    }

    // Waits for an output line that equals `line`.
    bool waitForLine(QString const& line, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            while (mProcess && mProcess->canReadLine()) {
                if (QString::fromUtf8(mProcess->readLine()).trimmed() == line)
                    return true;
            }
            if (!mProcess || deadline.hasExpired())
                return false;
            if (!mProcess->waitForReadyRead(static_cast<int>(deadline.remainingTime())) && !mProcess->canReadLine())
                return false;
        }
    }

    // Waits for the end; the exit code, or -1 when it did not end in time.
    int waitForExit(int timeoutMs = WAIT_MS)
    {
        if (!mProcess || !mProcess->waitForFinished(timeoutMs))
            return -1;
        return mProcess->exitStatus() == QProcess::NormalExit ? mProcess->exitCode() : -1;
    }

    // Asks the program to stop, as the system does at shutdown (SIGTERM).
    void terminate()
    {
        if (mProcess && mProcess->state() != QProcess::NotRunning)
            mProcess->terminate();
    }

    void kill()
    {
        if (mProcess && mProcess->state() != QProcess::NotRunning) {
            mProcess->kill();
            mProcess->waitForFinished(WAIT_MS);
        }
    }

private:
    std::unique_ptr<QProcess> mProcess;
};

// One system-log entry as the log keeper received it.
struct EntryS {
    QString msCategory;
    unsigned muiLevel = 0;
    QString msText;
    QString msFirstValue;
    // The entry's path list (its "%1p" or "%2p" value), when it has one.
    QString msPathList;
    QString msProcessState;
};

// A stand-in log keeper: a context of the test on a thread of its own,
// attached as "LogKeeper", that keeps every entry the hub hands it. It ends
// when the hub shuts down or its link closes.
class LogKeeper {
public:
    ~LogKeeper() { join(); }

    // Returns once the log keeper's context is attached; after a failure,
    // failure() names why the context could not be made.
    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        Quarn::ContextFailure::CauseE cause = Quarn::ContextFailure::eCauseNone;
        QString detail;
        mThread = std::thread([this, &attached, &cause, &detail] {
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
                        } else {
                            continue;
                        }
                        // Wakes the node manager's context, which may be
                        // waiting for an entry while it serves messages.
                        Quarn::Msg(Quarn::MsgAddress(NODE_WARDEN, NODE_WARDEN), QStringLiteral("RepositoryTestLogPost"),
                                   Quarn::XmlList())
                            .send(true);
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Log Keeper"), QStringLiteral("LogKeeper"), QString());
            if (!ran) {
                cause = Quarn::ContextFailure::cause();
                detail = Quarn::ContextFailure::detail();
                attached.set_value(false);
            }
        });
        if (done.get())
            return true;
        msFailure = QStringLiteral("the log keeper's context was not attached (cause %1 %2)")
                        .arg(static_cast<int>(cause))
                        .arg(detail);
        return false;
    }

    std::string failure() const { return msFailure.toStdString(); }

    void join()
    {
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

    std::vector<EntryS> entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mtEntries;
    }

    // Waits until an entry of the category has that text (and, when given,
    // that first value); false when none came in time.
    // On a thread with a context, that context's messages are served
    // meanwhile.
    bool waitFor(QString const& text, QString const& value = QString(), int timeoutMs = WAIT_MS)
    {
        if (Quarn::Context::current() != nullptr)
            return pumpUntil([&] { return count(text, value) > 0; }, timeoutMs / 1000);
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return countLocked(text, value) > 0; });
    }

    int count(QString const& text, QString const& value = QString())
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(text, value);
    }

    // The position of the first entry with that text and value; -1 if none.
    int indexOf(QString const& text, QString const& value = QString())
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::size_t i = 0; i < mtEntries.size(); ++i)
            if (matches(mtEntries[i], text, value))
                return static_cast<int>(i);
        return -1;
    }

private:
    static bool matches(EntryS const& entry, QString const& text, QString const& value)
    {
        return entry.msCategory == REPOSITORY && entry.msText == text &&
               (value.isEmpty() || entry.msFirstValue == value);
    }

    int countLocked(QString const& text, QString const& value) const
    {
        int n = 0;
        for (EntryS const& entry : mtEntries)
            n += matches(entry, text, value) ? 1 : 0;
        return n;
    }

    void keep(Quarn::XmlList const& body)
    {
        EntryS entry;
        body.get(entry.msCategory, QStringLiteral("Category"));
        body.get(entry.muiLevel, QStringLiteral("Level"));
        body.get(entry.msText, QStringLiteral("Arg"));
        body.get(entry.msFirstValue, QStringLiteral("%1s"));
        if (!body.get(entry.msPathList, QStringLiteral("%1p")))
            body.get(entry.msPathList, QStringLiteral("%2p"));
        body.get(entry.msProcessState, QStringLiteral("LogTagProcessState"));
        std::lock_guard<std::mutex> lock(mMutex);
        mtEntries.push_back(entry);
        mChanged.notify_all();
    }

    std::thread mThread;
    QString msFailure;
    std::atomic<bool> mbStop{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<EntryS> mtEntries;
};

// The repository's address on this machine.
// The events the stand-in catalogue store has read from the store event
// channel, in the order read ("event <sequence> <type> ..." lines of its log
// under QUARN_HOME).
struct CatalogEvent {
    quint64 muiSequence;
    quint32 muiType;
};

inline QList<CatalogEvent> catalogEvents()
{
    QList<CatalogEvent> events;
    QFile log(QString::fromLocal8Bit(qgetenv("QUARN_HOME")) + QStringLiteral("/catalogstore_helper.log"));
    if (!log.open(QIODevice::ReadOnly))
        return events;
    for (QByteArray const& line : log.readAll().split('\n')) {
        QList<QByteArray> const words = line.split(' ');
        if (words.size() == 4 && words[0] == "event")
            events.append(CatalogEvent{words[1].toULongLong(), words[2].toUInt()});
    }
    return events;
}

inline bool waitForCatalogEvents(int count)
{
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        if (catalogEvents().size() >= count)
            return true;
        QThread::msleep(50);
    }
    return false;
}

inline Quarn::MsgAddress repositoryAddress()
{
    return Quarn::MsgAddress(REPOSITORY, REPOSITORY);
}

// The node manager's part, on the test thread's context (attached as
// "NodeWarden"): it answers the rules-id registration with `rulesId`, counts
// registrations, relays "NodeMgrRepositoryFreezeRequest" and
// "NodeMgrRepositoryThawRequest" to the repository as the base library's
// freeze and thaw requests, and tells the hub's logger that the master's log
// keeper is on this machine.
class NodeManager {
public:
    explicit NodeManager(unsigned rulesId = 0) : muiRulesId(rulesId) {}

    void install()
    {
        add(QStringLiteral("NodeMgrRegisterNotifyRulesIdPost"), [this](Quarn::Msg const& msg) {
            ++miRegistrations;
            Quarn::XmlList body;
            body.set(QStringLiteral("RulesId"), muiRulesId, Quarn::XmlList::eSetModify);
            msg.reply(QStringLiteral("NodeMgrNotifyRulesIdPost"), body);
            return Quarn::eMsgResultHandled;
        });
        relay(QStringLiteral("NodeMgrRepositoryFreezeRequest"), QStringLiteral("ChildMgrFreezeRequest"),
              QStringLiteral("ChildMgrFreezeReply"), QStringLiteral("NodeMgrRepositoryFreezeReply"));
        relay(QStringLiteral("NodeMgrRepositoryThawRequest"), QStringLiteral("ChildMgrThawRequest"),
              QStringLiteral("ChildMgrThawReply"), QStringLiteral("NodeMgrRepositoryThawReply"));
        Quarn::XmlList state;
        state.set(QStringLiteral("State"), QStringLiteral("Authorized"), Quarn::XmlList::eSetModify);
        state.set(QStringLiteral("Master"), Quarn::Context::machineName().fullName(), Quarn::XmlList::eSetModify);
        Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Logger), QStringLiteral("NodeMgrMasterStatePost"), state)
            .send(true);
    }

    int registrations() const { return miRegistrations; }

private:
    void add(QString const& name, std::function<Quarn::MsgResult(Quarn::Msg const&)> const& handler)
    {
        Quarn::Msg::addHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(handler)));
    }

    void relay(QString const& request, QString const& childRequest, QString const& childReply,
               QString const& reply)
    {
        add(request, [this, childRequest](Quarn::Msg const& msg) {
            mtPending.append(msg);
            Quarn::Msg(repositoryAddress(), childRequest, Quarn::XmlList()).send(true);
            return Quarn::eMsgResultHandled;
        });
        // The repository's answers stay visible to the test's own waits.
        add(childReply, [this, reply](Quarn::Msg const& msg) {
            Quarn::XmlList body;
            body.set(QStringLiteral("Success"), msg.get(QStringLiteral("Success"), false),
                     Quarn::XmlList::eSetModify);
            if (!mtPending.isEmpty())
                mtPending.takeFirst().reply(reply, body);
            return Quarn::eMsgResultNotHandled;
        });
    }

    unsigned const muiRulesId;
    int miRegistrations = 0;
    QList<Quarn::Msg> mtPending;
};

// A new store's first synchronisation needs the source's sender, which a hub
// without one cannot start: the sink's receiver fails at once. Until it has,
// the sink takes the source's changes as that synchronisation's own and does
// not apply them, so a test that feeds changes without a sender waits for
// the `count`th failure first. The failure goes through the hub and the
// sink's receiver thread, which a loaded machine starts slowly: the wait is
// twice the usual one.
inline bool waitResyncFailed(LogKeeper& logKeeper, int count = 1)
{
    return pumpUntil([&] { return logKeeper.count(QStringLiteral("%1s of %2m to %3s failed")) >= count; },
                     2 * WAIT_SECONDS);
}

// Runs `body` on the calling thread as an attached context named `name` of
// `group`. The hub refuses a name it still holds, and under load it may not
// yet have taken the leave of a context of that name that has just ended (a
// program the test killed, or a context a test attached just before): the
// attach is made again while it is refused.
inline bool runAttached(QString const& title, QString const& name, QString const& group,
                        std::function<void()> const& body)
{
    QDeadlineTimer const deadline(WAIT_MS);
    for (;;) {
        bool entered = false;
        bool const ran = Quarn::Context::run(
            [&] {
                entered = true;
                body();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, title, name, group);
        if (ran || entered || deadline.hasExpired())
            return ran;
        QThread::msleep(100);
    }
}

// Runs `body` on the calling thread as the node manager's context.
inline bool asNodeManager(std::function<void()> const& body)
{
    return runAttached(QStringLiteral("Test Node Manager"), NODE_WARDEN, NODE_WARDEN, body);
}

// Sends a request to the repository and waits for its answer; an invalid
// message when none came.
inline Quarn::Msg ask(QString const& name, Quarn::XmlList const& body, QString const& replyName,
                      int seconds = WAIT_SECONDS)
{
    if (!Quarn::Msg(repositoryAddress(), name, body).send(true))
        return Quarn::Msg();
    return Quarn::Msg::wait(replyName, repositoryAddress(), seconds);
}

// Waits until the context at `address` has reported ready (true) or cannot
// (false).
inline bool waitReady(Quarn::MsgAddress const& address, int seconds = WAIT_SECONDS)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body)
        .send(true);
    for (;;) {
        Quarn::Msg const ready = Quarn::Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), seconds);
        if (!ready.isValid())
            return false;
        if (Quarn::MsgAddress(ready.getXmlList(nullptr, QStringLiteral("Address"))) == address)
            return ready.get(QStringLiteral("Success"), false);
    }
}

// The repository in-process: a thread of the test attached as the context
// "Repository", running a Manager until it ends. A test hook on the
// manager's thread, "RepositoryTestSendPost", sends a message named by
// "Name" to the address in "Destination", so that the test can have the
// repository send what it would send itself.
class InProcess {
public:
    ~InProcess() { join(); }

    void start(Manager::StreamsFactory const& factory = Manager::StreamsFactory())
    {
        mThread = std::thread([factory] {
            Quarn::Context::run(
                [factory] {
                    Quarn::Msg::addHandler(
                        QStringLiteral("RepositoryTestSendPost"),
                        Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([](Quarn::Msg const& msg) {
                            Quarn::MsgAddress const to(msg.getXmlList(nullptr, QStringLiteral("Destination")));
                            Quarn::Msg(to, msg.getString(nullptr, QStringLiteral("Name")), Quarn::XmlList())
                                .send(true);
                            return Quarn::eMsgResultHandled;
                        })));
                    boost::shared_ptr<Manager> manager = boost::make_shared<Manager>(factory);
                    manager->run(manager);
                    manager.reset();
                },
                Quarn::Context::eContextAttached, Manager::CONTEXT_FLAGS, REPOSITORY, REPOSITORY, REPOSITORY);
        });
    }

    void join()
    {
        if (mThread.joinable())
            mThread.join();
    }

    // Starts the repository and handles messages until the log keeper has
    // one more "has started" entry from it; false when none came in time.
    bool startAndWait(LogKeeper& logKeeper)
    {
        int const before = logKeeper.count(QStringLiteral("%1s has started"), REPOSITORY);
        start();
        return pumpUntil([&] { return logKeeper.count(QStringLiteral("%1s has started"), REPOSITORY) > before; });
    }

    // Asks the running repository to shut down and waits for its thread.
    void shutdown()
    {
        Quarn::Msg(repositoryAddress(), QStringLiteral("ChildMgrShutdownPost"), Quarn::XmlList()).send(true);
        join();
    }

private:
    std::thread mThread;
};

} // namespace RepositoryTest

#endif
