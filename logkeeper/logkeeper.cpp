/*
 * Runs the log daemon: it starts the search server, learns the highest sequence number from the
 * index, writes what the durable queue still holds and then starts the writer and notifier
 * threads. Requests that come before this is done are kept in mtEarly and replayed in order.
 * Afterwards each log record is numbered by moComposer, gathered in mtGathered and delivered in
 * groups, to the durable queue first, then live to the notifier and live readers, and last to the
 * writer. Other requests first flush the gathered records, so that the order of arrival is kept. A
 * timer watches the search server and starts it again with growing pauses.
 */
#include "logkeeper/logkeeper.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/timer.h"
#include "logkeeper/internalsender.h"
#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"
#include "logkeeper/memberhandler.h"
#include "logkeeper/notificationhandler.h"
#include "logkeeper/reader.h"
#include "logkeeper/readhandler.h"
#include "logkeeper/writehandler.h"
#include "platform/filelockprobe.h"
#include "platform/localsocketapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

namespace {

QString const KEY_PORT = QStringLiteral("Port");
QString const KEY_TRACE_CHECK_INTERVAL = QStringLiteral("LuceneTraceCheckInterval");
QString const ALIVE_MONITOR = QStringLiteral("/AliveMonitor");
QString const WRITE_LOCK = QStringLiteral("/write.lock");
QString const WRITER_NAME = QStringLiteral("Log Daemon Write Handler");
QString const READER_NAME = QStringLiteral("Log Daemon Read Handler");
// In seconds, like the configured value that may replace it; it is multiplied by 1000 where the
// timer is set.
unsigned int const DEFAULT_TRACE_CHECK_INTERVAL = 60;
// How long a server of an earlier run may take to stop once it finds its
// starter gone (it looks twice a second).
int const EARLIER_SERVER_WAIT_MS = 60000;
// With a limit of 60000 ms this gives about 300 looks before the wait is given up.
int const EARLIER_SERVER_POLL_MS = 200;
// Counts the failures met while the connection was valid and a reason was given; failures from a
// lost connection do not use up these tries.
int const QUEUED_RECORD_FAILURES = 5;
// Records of the last run written under one commit at start-up.
qsizetype const QUEUED_RECORD_BATCH = 200;
// Records gathered into one group of the durable queue at most.
qsizetype const RECORD_GROUP = 200;
// The watch of the search server: how often it looks, the pauses before a
// dead server is started again (the first and the longest), how long a
// server must have run for its next end to start at the first pause again,
// and how long a new server may take to take a connection.
QString const SERVER_WATCH_TIMER = QStringLiteral("LogKeeperServerWatch");
unsigned int const SERVER_WATCH_MS = 1000;
int const FIRST_RESTART_PAUSE_SECONDS = 1;
int const LONGEST_RESTART_PAUSE_SECONDS = 60;
// Five minutes. A server that ends sooner doubles the last pause: 1, 2, 4, 8, 16, 32 and then 60
// seconds.
qint64 const STEADY_RUN_MS = 300000;
int const RESTART_CONNECT_SECONDS = 60;

// Whether something listens on the loopback port: the holder is named when
// the system's tables tell it.
bool portTaken(unsigned int port, QString& holder)
{
    // The system's table is asked first because it can name the process; the probe below can tell
    // no more than that the port cannot be had.
    Quarn::Platform::LoopbackListenerS listener;
    if (Quarn::Platform::loopbackListener(port, listener)) {
        holder = listener.describe();
        return true;
    }
    Quarn::TCPSocketListen probe(QStringLiteral("LogKeeperPortProbe"),
                                 Quarn::NetAddress(QHostAddress::LocalHost, static_cast<quint16>(port)), 1);
    // A taken port needs a holder text that is not empty, because run() and restartServer() read
    // an empty text as a free port.
    holder = probe.isValid() ? QString() : QStringLiteral("a process the system does not name");
    return !probe.isValid();
}

} // namespace

// msSaves is used to build moComposer and mpoQueue, so it must be declared ahead of them in the
// class: members are initialised in the order of their declaration, not in the order of this list.
LogKeeper::LogKeeper()
    : moConfiguration(LogKeeper::CONFIG_FILE), msSaves(Quarn::FixedPath::logKeeperSaves()), moComposer(msSaves),
      mpoQueue(std::make_shared<RecordQueue>(msSaves)), muiPort(DEFAULT_PORT),
      mpoIndex(boost::make_shared<Quarn::LuceneComm>()), moSelect(LogFields::options()),
      muiTraceCheckInterval(DEFAULT_TRACE_CHECK_INTERVAL), meLastServerTraceLevel(TraceAlways), mbStarted(false)
{
    moConfiguration.get(muiPort, KEY_PORT);
    QDir().mkpath(msSaves);
    QDir().mkpath(moComposer.attachmentDirectory());
}

LogKeeper::~LogKeeper() = default;

bool LogKeeper::run()
{
    initialize(CMRunning, eHonorHubShutdown);
    // Records may come during every wait of the start-up: they are kept until
    // the numbering is known and the writer runs.
    registerHandlers();
    TraceLevelE const serverLevel = Quarn::Trace::getLevel(Quarn::eTraceLog);
    bool started = false;
    // The body runs once. A break at a failed step goes straight to release() with started still
    // false, and that is what the caller gets back.
    do {
        QString const holder = waitForEarlierServer();
        if (!holder.isEmpty()) {
            // Another program holds the port: it would be given every record.
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: the search server's port" << muiPort << "is held by" << holder
                   << "; the log keeper does not start");
            break;
        }
        QString const aliveMonitor = msSaves + ALIVE_MONITOR;
        // A file that exists is left as it is, since it may carry the process id recorded by an
        // earlier run. waitForEarlierServer() has read that id by now, so it must stay ahead of
        // spawn().
        if (!QFileInfo::exists(aliveMonitor)) {
            QFile file(aliveMonitor);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        }
        if (!moServer.spawn(CONFIG_FILE, muiPort, serverLevel, aliveMonitor, QStringList(), QStringList())) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot start SocketServer" << moServer.portHolder());
            break;
        }
        // Must exist before connectToIndex(), which dereferences it, as do the queue writing, the
        // trace timer and the server restart later on.
        mpoStop = std::make_unique<ConditionDone>(*this);
        // This sets the numbering from the index and writeQueuedRecords() then raises it to cover
        // the queue. New records can be numbered after both steps, not before.
        if (!connectToIndex()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: failed to get sequence number");
            break;
        }
        if (!writeQueuedRecords()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: queued records of the last run not written");
            break;
        }
        setTraceTimer();
        mtServerStarted.start();
        // Up to here a server that ends makes the start-up fail; from here on the watch starts it
        // again instead.
        addMsgHandler(SERVER_WATCH_TIMER, memberHandler(this, &LogKeeper::handleServerWatch));
        Quarn::Timer::set(SERVER_WATCH_TIMER, SERVER_WATCH_MS, QString());
        if (!startWriteHandler() || !startNotificationHandler()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: error starting write handler");
            break;
        }
        // Set before the kept messages are replayed: with the flag still false, early() would put
        // each of them back into mtEarly and none would be handled.
        mbStarted = true;
        QList<QPair<Quarn::Msg, Handler>> const waiting = mtEarly;
        mtEarly.clear();
        if (!waiting.isEmpty())
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogKeeper: messages of the start-up handled"
                                                          << waiting.size());
        for (auto const& kept : waiting)
            (this->*kept.second)(kept.first);
        // Sends out what the replayed messages gathered, without waiting for the posted notice.
        deliverGathered();
        contextReady();
        // A failure here is traced and does not stop the daemon.
        if (!moComposer.loadCategories())
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "cannot read log categories");
        started = true;
        ConditionDone done(*this);
        Quarn::Msg::wait(done, -1);
        // Numbered records still gathered stay in the durable queue for the
        // next start.
        deliverGathered();
        // Without the timer the end of the server during the shutdown is not answered with a new
        // start.
        Quarn::Timer::cancel(SERVER_WATCH_TIMER);
        mpoIndex->disconnect(false);
    } while (false);
    release();
    return started;
}

// Returns an empty text when the port is free, otherwise a description of its holder. A lock file
// that is still held does not count as a failure here; it is traced and left in place. Used for
// the first start and for each restart.
QString LogKeeper::waitForEarlierServer()
{
    // A server started by an earlier run that was killed still holds the
    // index and the port; it stops soon after it finds the alive-monitor
    // file free, which it is until this run takes it. Any other holder of
    // the port is not waited for.
    QString const lockFile = msSaves + QLatin1Char('/') + LogKeeperMessages::INDEX_NAME + WRITE_LOCK;
    // The earlier server is the process the alive-monitor file names: one
    // that is ending names no program any more, and its port names it, or
    // names no process while it still runs.
    unsigned const earlier = Quarn::SpawnLucene::recordedPid(msSaves + ALIVE_MONITOR);
    // One limit for the whole wait, however often the state of the lock and the port changes in
    // between.
    quint64 const deadline = Quarn::Context::systemTime() + EARLIER_SERVER_WAIT_MS;
    bool traced = false;
    bool held = false;
    bool taken = false;
    bool earlierHolds = false;
    QString holder;
    // One look at the port names its holder: a holder that lets the port go
    // between two looks is not taken for another.
    auto const look = [&]() {
        held = Quarn::Platform::fileLockHeld(lockFile);
        Quarn::Platform::LoopbackListenerS listener;
        if (Quarn::Platform::loopbackListener(muiPort, listener)) {
            taken = true;
            holder = listener.describe();
            earlierHolds = Quarn::SpawnLucene::isRecordedListener(earlier, listener);
            return;
        }
        // A holder that the table does not show cannot be matched with the recorded process, so it
        // counts as another program and the loop below does not wait for it.
        earlierHolds = false;
        taken = portTaken(muiPort, holder);
    };
    look();
    // Waits while the lock is held with the port free, or while the earlier server has the port.
    // If another program has the port the loop ends at once, even with the lock held, because
    // waiting would not free it.
    while ((held || taken) && (!taken || earlierHolds) && Quarn::Context::systemTime() < deadline) {
        if (!traced) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: waiting for the search server of an earlier run to stop" << held << taken);
            traced = true;
        }
        Quarn::Context::sleep(EARLIER_SERVER_POLL_MS);
        look();
    }
    // A killed server leaves its lock file behind. It is removed when the last look found nobody
    // holding it, so that a running server never loses its lock.
    if (QFileInfo::exists(lockFile)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: lucene lock file found" << lockFile);
        if (held) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: lucene lock file still held; kept");
        } else if (!QFile::remove(lockFile)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: failed to delete lucene lock file");
        }
    }
    // An earlier server that still has the port after the limit is reported like any other holder,
    // and the caller gives up.
    return taken ? holder : QString();
}

// Connects to the new server and leaves moComposer with the highest number in the index and
// moSelect ready to open that index. A false result ends the start-up.
bool LogKeeper::connectToIndex()
{
    // The pauses grow by a second each time, 2, 3, 4 and so on up to 10, and then stay at 10.
    // There is no limit on the number of tries: the loop ends with a connection, a shutdown, a
    // foreign program on the port or the end of the server.
    int wait = 2;
    for (;;) {
        if (state() == CMStopping)
            return false;
        if (mpoIndex->connect(*mpoStop, LogFields::options(), muiPort, false))
            break;
        if (mpoIndex->lastConnect() == Quarn::LuceneComm::eConnectUnproven) {
            // A program that took the port before the server could.
            QString holder;
            portTaken(muiPort, holder);
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: the search server's port" << muiPort << "is held by" << holder
                   << "; the log keeper does not start");
            return false;
        }
        // The process is gone, so further tries could not succeed.
        if (!moServer.alive())
            return false;
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Failed to connect to lucene. Retrying in" << wait << "seconds");
        Quarn::Msg::wait(*mpoStop, wait);
        // A shutdown may have begun during the pause, so the state is looked at again before the
        // next try.
        if (state() == CMStopping)
            return false;
        wait = std::min(wait + 1, 10);
    }
    QString const path = msSaves + QLatin1Char('/') + LogKeeperMessages::INDEX_NAME;
    moSelect.fieldOptions(LogFields::options());
    QDir const directory(path);
    // Hidden and system entries count too: the index is created below when the directory is
    // missing or holds nothing whatever.
    QDir::Filters const entries = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    if (directory.exists() && !directory.isEmpty(entries)) {
        moSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{path});
        if (!mpoIndex->indexSelect(*mpoStop, moSelect, true)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot open index to get sequence");
            return false;
        }
        Quarn::LuceneComm::Command latest(LogFields::options());
        // Sorting by number in reverse and asking for a single result gives the highest number
        // without reading the rest of the index.
        latest.addSort(LogFields::SEQUENCE_NUMBER, Quarn::LuceneComm::SORT_REVERSE);
        latest.resultsPerPage(1);
        latest.maximumResults(1);
        latest.addReturn(LogFields::SEQUENCE_NUMBER);
        Quarn::LuceneComm::Reply reply;
        if (!mpoIndex->indexSearch(*mpoStop, latest) || !mpoIndex->commandReply(*mpoStop, reply) ||
            reply.status() != Quarn::LuceneComm::eStatusSuccess) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error searching for latest sequence");
            // The index was selected above, so it is closed on this way out as well.
            mpoIndex->indexClose(*mpoStop, true);
            return false;
        }
        unsigned long long sequence = 0;
        if (reply.matches() == 0) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "No logs found, leave seq = 0");
        } else {
            QList<Quarn::LuceneComm::Reply> results;
            if (mpoIndex->searchResultList(*mpoStop, results, reply, false) && !results.isEmpty())
                sequence = results.first().field(nullptr, LogFields::SEQUENCE_NUMBER).toULongLong();
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Latest sequence number" << sequence);
        }
        // The highest number in use, not the next free one. With records up to 500 in the index
        // this passes 500.
        moComposer.sequence(sequence);
        mpoIndex->indexClose(*mpoStop, true);
        return true;
    }
    // First start with this directory: the index is created and closed again so that later
    // searches have something to open.
    Quarn::LuceneComm::Command create(LogFields::options());
    create.addIndexList(Quarn::LuceneComm::OPEN_CREATE, QStringList{path});
    if (!mpoIndex->indexSelect(*mpoStop, create, true) ||
        mpoIndex->lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot create index");
        return false;
    }
    // The path is added to moSelect once the index exists, because moSelect opens it for searching
    // and the trace timer uses it later.
    moSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{path});
    mpoIndex->indexClose(*mpoStop, true);
    moComposer.sequence(0);
    return true;
}

// Moves the records left in the durable queue into the index before new ones are accepted. A false
// result ends the start-up; records not released or set aside by then are still the queue's.
bool LogKeeper::writeQueuedRecords()
{
    if (!mpoQueue->open())
        return false;
    QString const path = msSaves + QLatin1Char('/') + LogKeeperMessages::INDEX_NAME + QLatin1Char('/');
    Quarn::LuceneComm::Command writeSelect(LogFields::options());
    writeSelect.addIndexList(Quarn::LuceneComm::OPEN_CREATE, QStringList{path});
    Quarn::LuceneComm::Command searchSelect(LogFields::options());
    searchSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{path});
    // Starts at the index's highest number and rises with each queued record read. With the index
    // at 500 and records 498 to 503 in the queue it ends at 503.
    unsigned long long highest = moComposer.sequence();
    unsigned int count = 0;

    // One record on its own, tried again after a pause while the server
    // cannot take it, and set aside after repeated refusals.
    auto const writeOne = [&](RecordQueue::Entry const& entry) {
        bool selected = false;
        int failures = 0;
        for (;;) {
            QString reason;
            RecordQueue::WriteE const written =
                RecordQueue::write(*mpoIndex, *mpoStop, writeSelect, searchSelect, entry, true, reason, selected);
            if (written == RecordQueue::eWritten) {
                // Counted before the release, as the record is in the index whether or not the
                // queue lets it go.
                ++count;
                return mpoQueue->release();
            }
            // An outright refusal sets the record aside at once. For other failures the counter
            // stands last in the condition, so it moves only with a valid connection and a reason;
            // the fifth such failure sets the record aside, and one bad record cannot block the
            // queue for ever.
            if (written == RecordQueue::eRejected ||
                (mpoIndex->validConnection() && !reason.isEmpty() && ++failures >= QUEUED_RECORD_FAILURES))
                return mpoQueue->reject(entry, reason);
            // Leaves without releasing or rejecting the record, so it is not lost when the server
            // or the daemon stops.
            if (!moServer.alive() || state() == CMStopping)
                return false;
            Quarn::Msg::wait(*mpoStop, WriteHandler::RETRY_SECONDS);
            if (state() == CMStopping)
                return false;
            // The failure may have come from a lost connection. The result is not needed here,
            // because the next write shows whether it works.
            if (!mpoIndex->validConnection())
                mpoIndex->connect(*mpoStop, LogFields::options(), muiPort, false);
        }
    };

    // The records of the last run go in batches under one commit each: a
    // commit per record would keep a restart after a flood from serving for
    // minutes. A batch leaves the queue only once it is committed; the
    // index is asked which of its numbers it holds already, so a batch
    // committed before a kill let it go is not written twice.
    for (;;) {
        QList<RecordQueue::Entry> batch;
        RecordQueue::Entry entry;
        RecordQueue::TakeE taken = mpoQueue->take(entry);
        if (taken == RecordQueue::eEmpty)
            break;
        if (taken == RecordQueue::eUnreadable)
            continue;
        if (taken != RecordQueue::eTaken)
            return false;
        batch.append(entry);
        // Unreadable entries are skipped and do not count towards the 200, so a batch is short
        // only when the queue runs out.
        while (batch.size() < QUEUED_RECORD_BATCH) {
            RecordQueue::Entry further;
            taken = mpoQueue->takeFurther(further);
            if (taken == RecordQueue::eTaken)
                batch.append(further);
            else if (taken == RecordQueue::eEmpty)
                break;
            else if (taken != RecordQueue::eUnreadable)
                return false;
        }
        // Done before the write, so that the numbers of records which are then refused are not
        // given out again either.
        for (RecordQueue::Entry const& queued : batch)
            highest = std::max(highest, queued.sequence);
        QStringList reasons;
        if (RecordQueue::writeBatch(*mpoIndex, *mpoStop, writeSelect, searchSelect, batch, true, reasons)) {
            // reasons runs parallel to batch: an empty text means the record is in the index, any
            // other text says why it was refused.
            for (qsizetype i = 0; i < batch.size(); ++i) {
                if (reasons[i].isEmpty())
                    ++count;
                else if (!mpoQueue->setAside(batch[i], reasons[i]))
                    return false;
            }
            // Must follow the loop above, because it lets go of the whole batch and refused
            // records have to be set aside before that.
            if (!mpoQueue->release())
                return false;
            continue;
        }
        // A batch that failed is given back; its first record goes on its
        // own, with the pauses and the refusals of a single write, and the
        // batches go on after it.
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: a batch of queued records not written; one at a time" << batch.size());
        if (!mpoQueue->relinquish())
            return false;
        if (state() == CMStopping)
            return false;
        taken = mpoQueue->take(entry);
        if (taken == RecordQueue::eEmpty)
            break;
        if (taken == RecordQueue::eUnreadable)
            continue;
        if (taken != RecordQueue::eTaken || !writeOne(entry))
            return false;
    }
    if (count > 0)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: records of the last run written" << count);
    // The composer learns of the queued numbers here, so that a new record does not get the number
    // of one written just now.
    moComposer.sequence(highest);
    return true;
}

// The timer is set again at the end and not at the start, so a restart that waits for a long time
// is not interrupted by the next look.
Quarn::MsgResult LogKeeper::handleServerWatch(Quarn::Msg const&)
{
    if (state() == CMStopping)
        return Quarn::eMsgResultHandled;
    // The flag keeps one end of the server from being counted at every look; it stays set until a
    // restart succeeds.
    if (!mbServerRestarting && !moServer.alive()) {
        unsigned code = 0;
        boost::shared_ptr<Quarn::Handle> const process = moServer.getOSHandle();
        // Without a process handle or a final exit code the trace shows a dash instead of a
        // number.
        bool const ended = process && process->exitCode(code) && code != Quarn::Handle::STILL_ACTIVE;
        // A server that ends 10 seconds after a start with a pause of 4 gets a pause of 8; one
        // that ran for 300000 ms or longer begins at 1 again.
        if (miRestartPause == 0 || mtServerStarted.elapsed() >= STEADY_RUN_MS)
            miRestartPause = FIRST_RESTART_PAUSE_SECONDS;
        else
            miRestartPause = std::min(miRestartPause * 2, LONGEST_RESTART_PAUSE_SECONDS);
        mbServerRestarting = true;
        mtRestartDue.setRemainingTime(static_cast<qint64>(miRestartPause) * 1000);
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: the search server ended, exit code" << (ended ? QString::number(code) : QStringLiteral("-"))
               << "; records wait in the queue; starting it again in" << miRestartPause << "seconds");
    }
    // The pause is not slept through: each look checks whether it has passed, so messages are
    // handled and records queued in the meantime.
    if (mbServerRestarting && mtRestartDue.hasExpired()) {
        if (restartServer()) {
            mbServerRestarting = false;
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: the search server runs again");
        } else if (state() != CMStopping) {
            // A failed restart lengthens the pause in the same way as a server that ends early.
            // The flag stays set, so a later look tries again.
            miRestartPause = std::min(miRestartPause * 2, LONGEST_RESTART_PAUSE_SECONDS);
            mtRestartDue.setRemainingTime(static_cast<qint64>(miRestartPause) * 1000);
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: the search server did not start again; trying again in" << miRestartPause
                   << "seconds");
        }
    }
    if (state() != CMStopping)
        Quarn::Timer::set(SERVER_WATCH_TIMER, SERVER_WATCH_MS, QString());
    return Quarn::eMsgResultHandled;
}

// One attempt to bring the server back, with success meaning that this context is connected to it.
// The caller handles pauses and repeated tries.
bool LogKeeper::restartServer()
{
    // handleServerWatch() measures the length of the run from here, so the waits below count
    // towards it.
    mtServerStarted.start();
    // The ended server may leave a lock file or a port that is not free yet, so the same wait and
    // clean-up as at the first start come before the spawn.
    QString const holder = waitForEarlierServer();
    if (!holder.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: the search server's port" << muiPort << "is held by" << holder);
        return false;
    }
    if (!moServer.spawn(CONFIG_FILE, muiPort, Quarn::Trace::getLevel(Quarn::eTraceLog), msSaves + ALIVE_MONITOR,
                        QStringList(), QStringList())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot start SocketServer" << moServer.portHolder());
        return false;
    }
    // The handlers reconnect by themselves; this connection serves the
    // trace level.
    for (int second = 0; second < RESTART_CONNECT_SECONDS && state() != CMStopping && moServer.alive(); ++second) {
        if (mpoIndex->connect(*mpoStop, LogFields::options(), muiPort, false))
            return true;
        // Another program answers on the port, and trying again would reach the same one.
        if (mpoIndex->lastConnect() == Quarn::LuceneComm::eConnectUnproven)
            return false;
        Quarn::Msg::wait(*mpoStop, 1);
    }
    return false;
}

void LogKeeper::setTraceTimer()
{
    // When the key is missing the interval keeps its default, so 60 seconds become a timer of
    // 60000 ms.
    Quarn::ConfigLocal const configuration(CONFIG_FILE);
    unsigned int interval = 0;
    if (configuration.get(interval, KEY_TRACE_CHECK_INTERVAL)) {
        muiTraceCheckInterval = interval;
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Lucene trace check interval" << interval);
    }
    Quarn::Timer::set(LogKeeperMessages::TRACE_TIMER, muiTraceCheckInterval * 1000u, QString());
}

// Called before the first wait of run(). The handler of the server watch is not added here but in
// run(), once the queued records are written.
void LogKeeper::registerHandlers()
{
    addMsgHandler(LogKeeperMessages::TRACE_TIMER, memberHandler(this, &LogKeeper::handleLuceneTraceTimer));
    addMsgHandler(LogKeeperMessages::WRITE_LOG, memberHandler(this, &LogKeeper::handleWriteLog));
    addMsgHandler(LogKeeperMessages::BUFFERED_WRITE_LOG, memberHandler(this, &LogKeeper::handleBufferedWriteLog));
    addMsgHandler(LogKeeperMessages::UPDATE, memberHandler(this, &LogKeeper::handleWriterRequest));
    addMsgHandler(LogKeeperMessages::PURGE, memberHandler(this, &LogKeeper::handleWriterRequest));
    addMsgHandler(LogKeeperMessages::ERROR_LOG_UPDATE_REGISTER,
                  memberHandler(this, &LogKeeper::handleErrorLogUpdateRegister));
    addMsgHandler(LogKeeperMessages::ERROR_LOG_UPDATE_UNREGISTER,
                  memberHandler(this, &LogKeeper::handleErrorLogUpdateUnregister));
    addMsgHandler(LogKeeperMessages::CHANGE_NOTIFICATION_CRITERIA,
                  memberHandler(this, &LogKeeper::handleChangeNotificationCriteria));
    addMsgHandler(LogKeeperMessages::START_READER_REQUEST, memberHandler(this, &LogKeeper::handleStartReaderRequest));
    addMsgHandler(LogKeeperMessages::INTERNAL_FINISHED_UPDATE, memberHandler(this, &LogKeeper::handleFinishedUpdate));
    addMsgHandler(LogKeeperMessages::INTERNAL_DELIVER_RECORDS, memberHandler(this, &LogKeeper::handleDeliverRecords));
}

bool LogKeeper::startWriteHandler()
{
    Quarn::ThreadComms const comms(WRITER_NAME);
    // Made without a thread at first: the handler body needs the writer, and the thread needs the
    // body, so the thread is put in last.
    mpoWriter = boost::make_shared<Writer>(boost::shared_ptr<boost::thread>(), WRITER_NAME);
    auto const body = boost::make_shared<WriteHandler>(comms, mpoWriter, muiPort, Quarn::Context::address(), msSaves,
                                                       mpoQueue);
    // The lambda holds its own shared pointer to the body, which keeps the handler alive as long
    // as the thread runs it.
    mpoWriter->thread(boost::make_shared<boost::thread>([body] { body->run(); }));
    // run() sets mbStarted after this returns, so requests reach the writer when it has reported
    // ready.
    if (!addChild(mpoWriter) || !waitForReady(mpoWriter)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start write handler");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Started write handler");
    return true;
}

bool LogKeeper::startNotificationHandler()
{
    mpoNotifier = NotificationHandler::start(*this, boost::make_shared<NotificationHandler>());
    if (!mpoNotifier) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start notification handler");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Started notification handler");
    return true;
}

// Collects records so that many of them share one write to the durable queue. A group leaves when
// it is full or when the notice posted here comes back to this context.
void LogKeeper::gather(LogComposer::Record const& record)
{
    mtGathered.append(record);
    // The 200th record sends the group at once. A notice posted earlier is still on its way; it
    // then delivers what has been gathered since, or finds nothing to do.
    if (mtGathered.size() >= RECORD_GROUP) {
        deliverGathered();
        return;
    }
    // The notice comes behind the messages already received, whose records
    // join the group.
    if (!mbDeliveryPosted)
        mbDeliveryPosted = Quarn::Msg(Quarn::Context::address(), LogKeeperMessages::INTERNAL_DELIVER_RECORDS,
                                      Quarn::XmlList(), Quarn::eMsgDoNotCompress)
                               .sendOnce();
    // The notice could not be sent, so nothing would come back to deliver the group; it goes now.
    if (!mbDeliveryPosted)
        deliverGathered();
}

void LogKeeper::deliverGathered()
{
    if (mtGathered.isEmpty())
        return;
    // The list is copied and emptied first, so a record gathered while this group is being sent
    // starts a new group and is not delivered twice.
    QList<LogComposer::Record> const records = mtGathered;
    mtGathered.clear();
    QList<Writer::RequestPointer> requests;
    for (LogComposer::Record const& record : records) {
        Writer::RequestPointer const request = boost::make_shared<Writer::Request>(record.request);
        request->sequence(record.row.value(nullptr, LogFields::SEQUENCE_NUMBER).toULongLong());
        requests.append(request);
    }
    // Records the group did not take in go one by one; one that does not go
    // in either is kept in memory only.
    qsizetype const queued = mpoQueue->put(requests);
    for (qsizetype i = 0; i < requests.size(); ++i) {
        Writer::Request& request = *requests[i];
        // put() for the group returns how many records from the front it took. With 200 records
        // and 150 taken, numbers 0 to 149 are durable by the first test and the remaining 50 are
        // each tried alone by the second.
        request.durable(i < queued || mpoQueue->put(request.sequence(), request));
        if (!request.durable())
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: record kept in memory only" << request.sequence());
    }
    for (LogComposer::Record const& record : records) {
        Quarn::Results live;
        live.add(record.row);
        // Each record is packed once and the same buffer is used for every receiver.
        boost::shared_ptr<Quarn::Buffer> const packed = live.pack();
        auto const sendLive = [&packed](Quarn::MsgAddress const& to) {
            Quarn::Msg message(to, LogKeeperMessages::INTERNAL_LIVE_LOG, Quarn::XmlList(), Quarn::eMsgDoNotCompress);
            message.rawData(packed);
            message.send();
        };
        if (mpoNotifier && mpoNotifier->address().isValid())
            sendLive(mpoNotifier->address());
        for (Quarn::ChildManager::ChildPointer const& child : childList()) {
            // The children include the writer too; the cast leaves out whatever is not a reader. A
            // reader whose address is not valid yet is passed over.
            auto const reader = boost::dynamic_pointer_cast<Reader>(child);
            if (reader && reader->isLive() && reader->address().isValid())
                sendLive(reader->address());
        }
    }
    // Comes last because the writer works in its own thread: the sequence and the durable mark of
    // each request must be set before it can see them.
    mpoWriter->addRequests(requests);
}

// Keeps a message with the handler it was meant for while the start-up runs. A handler that gets
// true must return without doing anything, since run() calls it again later with the same message.
bool LogKeeper::early(Quarn::Msg const& msg, Handler handler)
{
    if (mbStarted)
        return false;
    mtEarly.append(qMakePair(msg, handler));
    return true;
}

Quarn::MsgResult LogKeeper::handleLuceneTraceTimer(Quarn::Msg const& msg)
{
    if (!InternalSender::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    // Returning without setting the timer again ends the checks for the rest of the run.
    if (muiTraceCheckInterval == 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Db trace timer disabled, db trace level can not be altered");
        return Quarn::eMsgResultHandled;
    }
    TraceLevelE const level = Quarn::Trace::getLevel(Quarn::eTraceApplication);
    // The server is told about changes only. The stored level starts as TraceAlways, so the first
    // check sends something if the level is a different one.
    if (level != meLastServerTraceLevel) {
        meLastServerTraceLevel = level;
        // Higher numbers here go with less tracing: TraceVerbose gives 6, TraceDebug gives 4, and
        // levels not named below keep 8.
        unsigned int serverLevel = 8;
        if (level == TraceNormal || level == TraceVerbose)
            serverLevel = 6;
        else if (level == TraceTesting || level == TraceDebug)
            serverLevel = 4;
        Quarn::LuceneComm::Command command(LogFields::options());
        command.addField(QStringLiteral("TraceLevel"), QString::number(serverLevel), QString());
        // The index is selected just for this command and closed afterwards, with the selection
        // prepared in connectToIndex().
        if (mpoIndex->indexSelect(*mpoStop, moSelect, true)) {
            mpoIndex->indexTraceLevel(*mpoStop, command);
            mpoIndex->indexClose(*mpoStop, true);
        }
    }
    Quarn::Timer::set(LogKeeperMessages::TRACE_TIMER, muiTraceCheckInterval * 1000u, QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleWriteLog(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleWriteLog))
        return Quarn::eMsgResultHandled;
    gather(moComposer.writeLog(msg.body(), msg.source()));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleBufferedWriteLog(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleBufferedWriteLog))
        return Quarn::eMsgResultHandled;
    QList<LogComposer::Record> const records = moComposer.writeBufferedLog(msg.body(), msg.source());
    // A large message can fill groups on the way: 450 records with nothing gathered before give
    // two groups of 200, and 50 wait for the notice.
    for (LogComposer::Record const& record : records)
        gather(record);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleWriterRequest(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleWriterRequest))
        return Quarn::eMsgResultHandled;
    // Records that came before go first.
    deliverGathered();
    // An update or purge may concern a record that was still gathered a moment ago, so the writer
    // must have that record first.
    mpoWriter->addRequest(boost::make_shared<Writer::Request>(msg));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleErrorLogUpdateRegister(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleErrorLogUpdateRegister))
        return Quarn::eMsgResultHandled;
    // Records logged before the registration reach the writer ahead of it.
    deliverGathered();
    Quarn::XmlList body;
    // The writer gets a new message and not the original, so the requester's address travels in
    // the body.
    body.set(LogKeeperMessages::ITEM_REQUESTOR_ADDRESS, msg.source().toXml(), Quarn::XmlList::eSetCreate);
    mpoWriter->send(LogKeeperMessages::REGISTER_ERROR_LOG_UPDATE, body, QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleErrorLogUpdateUnregister(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleErrorLogUpdateUnregister))
        return Quarn::eMsgResultHandled;
    // As with the registration, earlier records go first and are handled while the requester is
    // still registered.
    deliverGathered();
    Quarn::XmlList body;
    body.set(LogKeeperMessages::ITEM_REQUESTOR_ADDRESS, msg.source().toXml(), Quarn::XmlList::eSetCreate);
    mpoWriter->send(LogKeeperMessages::UNREGISTER_ERROR_LOG_UPDATE, body, QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleChangeNotificationCriteria(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleChangeNotificationCriteria))
        return Quarn::eMsgResultHandled;
    deliverGathered();
    // The message carries no content; it serves as a signal that the criteria have changed.
    if (mpoNotifier)
        mpoNotifier->send(LogKeeperMessages::INTERNAL_CHANGE_NOTIFICATION_CRITERIA, Quarn::XmlList(), QString());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleStartReaderRequest(Quarn::Msg const& msg)
{
    if (early(msg, &LogKeeper::handleStartReaderRequest))
        return Quarn::eMsgResultHandled;
    // Records gathered so far go out before the new reader becomes a child, so they are not sent
    // to it as live records.
    deliverGathered();
    // The id makes each name different, as several readers can run at the same time.
    QString const name = READER_NAME + Quarn::ChildManager::nextId();
    auto const reader = boost::make_shared<Reader>(name, msg);
    auto const body = boost::make_shared<ReadHandler>(Quarn::ThreadComms(name), reader, muiPort,
                                                      Quarn::Context::address(), msSaves);
    // As with the writer, the thread's lambda keeps the handler body alive. This method does not
    // wait for the reader to be ready, so other messages are not held up.
    reader->thread(boost::make_shared<boost::thread>([body] { body->run(); }));
    addChild(reader);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleFinishedUpdate(Quarn::Msg const& msg)
{
    // Accepted from the writer alone, and ignored while there is no writer.
    if (!mpoWriter || !InternalSender::from(msg, mpoWriter->address()))
        return Quarn::eMsgResultHandled;
    for (Quarn::ChildManager::ChildPointer const& child : childList()) {
        auto const reader = boost::dynamic_pointer_cast<Reader>(child);
        // Goes to every reader, live or not, with the cookie of the writer's message passed on
        // unchanged.
        if (reader)
            reader->send(LogKeeperMessages::FINISHED_UPDATE, Quarn::XmlList(), msg.getCookie());
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LogKeeper::handleDeliverRecords(Quarn::Msg const& msg)
{
    if (!InternalSender::from(msg, Quarn::Context::address()))
        return Quarn::eMsgResultHandled;
    // Cleared before the delivery, so that a record gathered from now on posts a notice of its
    // own.
    mbDeliveryPosted = false;
    deliverGathered();
    return Quarn::eMsgResultHandled;
}
