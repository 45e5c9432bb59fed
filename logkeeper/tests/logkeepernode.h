#ifndef QUARN_LOGKEEPER_TESTS_LOGKEEPERNODE_H
#define QUARN_LOGKEEPER_TESTS_LOGKEEPERNODE_H

// A one-node suite for the log keeper's tests: a real hub with its real node
// manager (the node is its own master, so the hub's logger hands the system
// log to the log keeper), the real log keeper program with its own search
// server, and this process attached to the hub as a test console that writes
// records, talks to the log keeper and reads its index straight from the
// server.

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/xmllist.h"
#include "logkeeper/logfields.h"
#include "test/support/hubnode.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

#include <boost/make_shared.hpp>
#include <thread>

#include <sys/types.h>

// One record as the index holds it: field name to value.
using IndexRecord = QMap<QString, QString>;

// Keeps the messages of the names it was made with, which reach the calling
// thread while it waits for anything (also inside a search-server call), until
// the test takes them. Used by the thread that made it.
class Inbox {
public:
    explicit Inbox(QStringList const& names) : mtNames(names)
    {
        mpoHandler = boost::make_shared<Quarn::MsgHandlerFunction>([this](Quarn::Msg const& msg) {
            mtKept.append(msg);
            return Quarn::eMsgResultHandled;
        });
        for (QString const& name : mtNames)
            Quarn::Msg::addHandler(name, mpoHandler);
    }

    ~Inbox()
    {
        for (QString const& name : mtNames)
            Quarn::Msg::removeHandler(name, mpoHandler);
    }

    // The first kept message of one of the names, waiting up to seconds for
    // one; the invalid message when none came.
    Quarn::Msg take(QStringList const& names, int seconds, Quarn::MsgAddress const& source = Quarn::MsgAddress())
    {
        Holds holds(*this, names, source);
        if (!holds.done())
            Quarn::Msg::wait(holds, seconds);
        for (qsizetype i = 0; i < mtKept.size(); ++i) {
            if (holds.wanted(mtKept[i]))
                return mtKept.takeAt(i);
        }
        return Quarn::Msg();
    }

    Quarn::Msg take(QString const& name, int seconds) { return take(QStringList{name}, seconds); }

    // The same, of one sender only.
    Quarn::Msg take(QString const& name, Quarn::MsgAddress const& source, int seconds)
    {
        return take(QStringList{name}, seconds, source);
    }

private:
    class Holds : public Quarn::MsgCondition {
    public:
        Holds(Inbox& inbox, QStringList const& names, Quarn::MsgAddress const& source)
            : moInbox(inbox), mtNames(names), moSource(source)
        {
        }
        bool wanted(Quarn::Msg const& msg) const
        {
            return mtNames.contains(msg.name()) && (!moSource.isValid() || msg.source() == moSource);
        }
        bool done() override
        {
            for (Quarn::Msg const& msg : moInbox.mtKept) {
                if (wanted(msg))
                    mbDone = true;
            }
            return mbDone;
        }

    private:
        Inbox& moInbox;
        QStringList mtNames;
        Quarn::MsgAddress moSource;
    };

    QStringList mtNames;
    Quarn::MsgHandlerPointer mpoHandler;
    QList<Quarn::Msg> mtKept;
};

class LogKeeperNode {
public:
    static constexpr int WAIT_MS = 120000;

    explicit LogKeeperNode(QString const& machine = QStringLiteral("hostlk@0001"))
        : msMachine(machine), moNode(machine, moDir.path(), QByteArray(64, 'c'))
    {
        // LOGKEEPER_TEST_KEEP keeps the node's directory for a look at its traces.
        if (qEnvironmentVariableIsSet("LOGKEEPER_TEST_KEEP"))
            moDir.setAutoRemove(false);
        Quarn::XmlList quarn = HubNode::emptyList();
        quarn.set(QStringLiteral("Master"), msMachine, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
    }

    ~LogKeeperNode() { stop(); }

    QString const& machine() const { return msMachine; }
    // A number of "log.cfg" beside the server's settings, given before start.
    void logSetting(QString const& name, unsigned int value) { mtLogSettings.append(qMakePair(name, value)); }
    HubNode& node() { return moNode; }
    unsigned int lucenePort() const { return muiLucenePort; }
    QString saves() const { return moNode.home() + QStringLiteral("/db/saves/logkeeper"); }
    QString runtime() const { return moNode.home() + QStringLiteral("/runtime"); }
    Quarn::MsgAddress keeperAddress() const { return Quarn::MsgAddress(QStringLiteral("LogKeeper"), QString()); }

    // Starts the hub with its node manager, attaches this process and starts
    // the log keeper: as a program of the test, or, with asService, as the
    // hub's start-of-day service right after the node manager; without
    // keeper, not at all (the test starts it).
    bool start(bool asService = false, bool keeper = true)
    {
        if (!moDir.isValid())
            return false;
        moNode.reservePorts();
        muiLucenePort = HubNode::freePort();
        while (muiLucenePort == moNode.routerPort() || muiLucenePort == moNode.linkPort())
            muiLucenePort = HubNode::freePort();
        Quarn::XmlList log = HubNode::emptyList();
        log.set(QStringLiteral("Port"), muiLucenePort, Quarn::XmlList::eSetModify);
        log.set(QStringLiteral("JavaExecutable"), QStringLiteral(QUARN_JAVA_EXECUTABLE), Quarn::XmlList::eSetModify);
        log.set(QStringLiteral("Classpath"), QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH), Quarn::XmlList::eSetModify);
        for (auto const& setting : mtLogSettings)
            log.set(setting.first, setting.second, Quarn::XmlList::eSetModify);
        moNode.addConfig(QStringLiteral("log.cfg"), log);
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"}) {
            mtSaved.append(qMakePair(QByteArray(name), qgetenv(name)));
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        }
        mbEnvironmentSet = true;
        QDir().mkpath(moNode.home() + QStringLiteral("/db/config"));
        Quarn::FixedPath::reset();
        if (!Quarn::FixedPath::initialize())
            return false;
        moNode.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        if (asService)
            moNode.addService(QStringLiteral("LogKeeper"), QStringLiteral(QUARN_LOGKEEPER_PROGRAM), 2, true);
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
            return false;
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
        for (int attempt = 0; attempt < 100 && !mpoContext; ++attempt) {
            mpoContext.reset(new Quarn::Context(Quarn::Context::eContextAttached,
                                                Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Log Test"),
                                                QStringLiteral("LogKeeperTest"), QStringLiteral("LogKeeperTest")));
            if (!*mpoContext) {
                mpoContext.reset();
                QThread::msleep(100);
            }
        }
        if (asService || !keeper)
            return static_cast<bool>(mpoContext);
        return mpoContext && startKeeper();
    }

    // Starts the log keeper program without waiting for it.
    bool launchKeeper()
    {
        mpoKeeper.reset(new QProcess());
        mpoKeeper->setProcessEnvironment(moNode.environment());
        mpoKeeper->setProcessChannelMode(QProcess::ForwardedChannels);
        mpoKeeper->start(QStringLiteral(QUARN_LOGKEEPER_PROGRAM), QStringList());
        return mpoKeeper->waitForStarted(WAIT_MS);
    }

    // Waits for the log keeper program to end by itself; its exit code, or
    // -1 when it still runs.
    int keeperEnd(int milliseconds)
    {
        if (!mpoKeeper || !mpoKeeper->waitForFinished(milliseconds))
            return -1;
        int const code = mpoKeeper->exitCode();
        mpoKeeper.reset();
        return code;
    }

    // Starts the log keeper program and waits until the hub reports it ready.
    bool startKeeper() { return launchKeeper() && waitForReady(); }

    bool keeperRunning() const { return mpoKeeper && mpoKeeper->state() == QProcess::Running; }
    qint64 keeperPid() const { return mpoKeeper ? mpoKeeper->processId() : 0; }

    // kill -9 of the log keeper; waits until the hub has seen it go.
    void killKeeper()
    {
        if (!keeperRunning())
            return;
        Quarn::XmlList body;
        body.set(QStringLiteral("Address"), keeperAddress().toXml(), Quarn::XmlList::eSetModify);
        Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), body)
            .send(true);
        ::kill(static_cast<pid_t>(mpoKeeper->processId()), SIGKILL);
        mpoKeeper->waitForFinished(WAIT_MS);
        Quarn::Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), WAIT_MS / 1000);
        mpoKeeper.reset();
    }

    // The search server the log keeper started (its child running java); 0
    // when there is none.
    qint64 serverPid() const
    {
        if (!keeperRunning())
            return 0;
        QDir const tasks(QStringLiteral("/proc/%1/task").arg(mpoKeeper->processId()));
        for (QString const& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task) + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (QByteArray const& pid : children.readAll().split(' ')) {
                if (!pid.trimmed().isEmpty())
                    return pid.trimmed().toLongLong();
            }
        }
        return 0;
    }

    // Writes one record through this process's hub logger.
    void log(QString const& category, LogLevelE level, QString const& text, QStringList const& values = {})
    {
        Quarn::Log entry;
        entry.initialiseMessage(category, level, Quarn::Log::Attributes());
        entry << text;
        for (QString const& value : values)
            entry << value;
        entry.sendMessage();
    }

    // Every record of the index, by sequence number. Messages that come
    // meanwhile are handled; those the test awaits go to its inbox.
    QList<IndexRecord> records(QStringList const& fields = {})
    {
        return readIndex(muiLucenePort, saves(), fields);
    }

    // Every record of the log index under saves, served on port, by
    // sequence number; from a thread attached to the node's hub.
    static QList<IndexRecord> readIndex(unsigned int port, QString const& saves, QStringList const& fields = {})
    {
        QList<IndexRecord> found;
        Never never;
        Quarn::LuceneComm index;
        if (!index.connect(never, LogFields::options(), port, false))
            return found;
        QString const path = saves + QStringLiteral("/LogMessageIndex");
        Quarn::LuceneComm::Command select(LogFields::options());
        select.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{path});
        if (!index.indexSelect(never, select, true) || index.lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
            index.disconnect(false);
            return found;
        }
        Quarn::LuceneComm::Command search(LogFields::options());
        search.addRange(LogFields::SEQUENCE_NUMBER, 1ull, 1000000000ull, QString());
        search.addSort(LogFields::SEQUENCE_NUMBER, QString());
        search.resultsPerPage(1000);
        search.maximumResults(1000000);
        QStringList returned{LogFields::SEQUENCE_NUMBER, LogFields::LOG,     LogFields::HISTORICAL,
                             LogFields::SOURCE,          LogFields::CATEGORY, LogFields::LEVEL,
                             LogFields::ACKED,           LogFields::ERROR_CLEAR, LogFields::CONTEXT_FILE_LIST,
                             LogFields::ATTACHMENTS};
        returned << fields;
        search.addReturn(returned);
        Quarn::LuceneComm::Reply reply;
        if (index.indexSearch(never, search) && index.commandReply(never, reply) &&
            reply.status() == Quarn::LuceneComm::eStatusSuccess) {
            while (index.searchResultsLeft(never, reply) > 0) {
                QList<Quarn::LuceneComm::Reply> page;
                if (!index.searchResultList(never, page, reply, false) || page.isEmpty())
                    break;
                for (Quarn::LuceneComm::Reply const& result : page) {
                    IndexRecord record;
                    for (bool more = result.firstField(); more; more = result.nextField())
                        record.insert(result.clauseValue(0u), result.clauseValue(1u));
                    found.append(record);
                }
            }
        }
        index.indexClose(never, true);
        index.disconnect(false);
        return found;
    }

    // The count of the index's records of a category, without reading
    // them; -1 when the index cannot be searched.
    qsizetype countOf(QString const& category)
    {
        Never never;
        Quarn::LuceneComm index;
        if (!index.connect(never, LogFields::options(), muiLucenePort, false))
            return -1;
        Quarn::LuceneComm::Command select(LogFields::options());
        select.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{saves() + QStringLiteral("/LogMessageIndex")});
        qsizetype count = -1;
        if (index.indexSelect(never, select, true) && index.lastStatus() == Quarn::LuceneComm::eStatusSuccess) {
            Quarn::LuceneComm::Command search(LogFields::options());
            search.addField(LogFields::CATEGORY, category, QString());
            search.resultsPerPage(1);
            search.maximumResults(1);
            search.addReturn(LogFields::SEQUENCE_NUMBER);
            Quarn::LuceneComm::Reply reply;
            if (index.indexSearch(never, search) && index.commandReply(never, reply) &&
                reply.status() == Quarn::LuceneComm::eStatusSuccess) {
                count = static_cast<qsizetype>(reply.matches());
                if (count > 0) {
                    QList<Quarn::LuceneComm::Reply> page;
                    index.searchResultList(never, page, reply, false);
                }
            }
            index.indexClose(never, true);
        }
        index.disconnect(false);
        return count;
    }

    // Polls the index until the test accepts what it holds. The wait gives
    // up only once timeoutMs passed without a new record: a keeper that a
    // loaded machine slows down but that still writes is waited for. Each
    // look reads the whole index through the keeper's own server, so the
    // looks grow rarer, up to two a second.
    bool waitForRecords(std::function<bool(QList<IndexRecord> const&)> const& accept, int timeoutMs = WAIT_MS)
    {
        return waitWhileGrowing(
            [&](qsizetype& size) {
                QList<IndexRecord> const all = records();
                size = all.size();
                return accept(all);
            },
            timeoutMs);
    }

    // As waitForRecords, until the index holds count records of the
    // category; each look only counts them.
    bool waitForCount(QString const& category, qsizetype count, int timeoutMs = WAIT_MS)
    {
        return waitWhileGrowing(
            [&](qsizetype& size) {
                size = countOf(category);
                return size == count;
            },
            timeoutMs);
    }

    // Records whose text holds `text`.
    static QList<IndexRecord> holding(QList<IndexRecord> const& all, QString const& text)
    {
        QList<IndexRecord> found;
        for (IndexRecord const& record : all) {
            if (record.value(LogFields::LOG).contains(text))
                found.append(record);
        }
        return found;
    }

    // Lines of the log keeper's trace files that hold `text`.
    QStringList traceLines(QString const& text) const
    {
        QStringList found;
        QDir const directory(runtime() + QStringLiteral("/trace"));
        for (QString const& name : directory.entryList({QStringLiteral("log-daemon*")}, QDir::Files)) {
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

    // Waits until the log keeper's traces hold a line with `text`, for at
    // most timeoutMs; whether one came.
    bool waitForTraceLine(QString const& text, int timeoutMs = WAIT_MS) const
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (traceLines(text).isEmpty()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(100);
        }
        return true;
    }

    void stop()
    {
        mpoContext.reset();
        if (mpoKeeper && mpoKeeper->state() != QProcess::NotRunning) {
            mpoKeeper->kill();
            mpoKeeper->waitForFinished(WAIT_MS);
        }
        mpoKeeper.reset();
        // An orderly stop also ends the node manager.
        moNode.stop();
        moNode.kill();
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
    }

private:
    class Never : public Quarn::MsgCondition {
    };

    // Looks until look accepts, giving up once timeoutMs passed without the
    // size it reports growing; the looks grow rarer, up to two a second.
    static bool waitWhileGrowing(std::function<bool(qsizetype&)> const& look, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        qsizetype seen = 0;
        unsigned long pause = 50;
        for (;;) {
            qsizetype size = 0;
            if (look(size))
                return true;
            if (size > seen) {
                seen = size;
                deadline.setRemainingTime(timeoutMs);
            }
            if (deadline.hasExpired())
                return false;
            QThread::msleep(pause);
            pause = pause < 500 ? pause * 2 : 500;
        }
    }

    // Asks the router to say when a context named LogKeeper is ready.
    void registerReady()
    {
        Quarn::XmlList body;
        body.set(QStringLiteral("Address"), keeperAddress().toXml(), Quarn::XmlList::eSetModify);
        Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"),
                   body)
            .send(true);
    }

    // The router answers at once, and with a failure while no context of the
    // name has attached yet: then it is asked again.
    bool waitForReady()
    {
        QDeadlineTimer const deadline(WAIT_MS);
        registerReady();
        while (!deadline.hasExpired()) {
            Quarn::Msg const ready = Quarn::Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), 1);
            if (ready.isValid()) {
                if (ready.get(QStringLiteral("Success"), false))
                    return true;
                QThread::msleep(100);
                registerReady();
            }
            if (!keeperRunning())
                return false;
        }
        return false;
    }

    QTemporaryDir moDir;
    QString msMachine;
    HubNode moNode;
    unsigned int muiLucenePort = 0;
    std::unique_ptr<QProcess> mpoKeeper;
    std::unique_ptr<Quarn::Context> mpoContext;
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    QList<QPair<QString, unsigned int>> mtLogSettings;
    bool mbEnvironmentSet = false;
};

#endif
