/*
 * Runs the metadata store: it starts the Lucene database servers, opens their indexes, starts
 * helper programs and threads, then handles messages until the store is told to stop. run() drives
 * this in a fixed order, and a failure before the message wait breaks out to one shared clean-up.
 * While run() waits, a watch timer looks for servers that have ended and restarts them, and
 * helpers too, after growing pauses; a second timer passes trace level changes to the servers.
 * maoServers, maoWatch and SERVER_STARTS share one index, while maoConnections has its own and is
 * matched to a server by port. mbRunning separates start-up, where a failed server ends the store,
 * from later, where it is retried. Waits handle messages meanwhile, so state() is tested again
 * after them.
 */
#include "replication/catalogstore/store/catalogstore.h"
#include "replication/catalogstore/store/eventmanager.h"
#include "replication/catalogstore/store/mdbrowser.h"
#include "replication/catalogstore/store/terminator.h"

#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/timer.h"
#include "platform/localsocketapi.h"
#include "platform/processapi.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <limits>

QString const CatalogStore::NAME = QStringLiteral("CatalogStore");
QString const CatalogStore::TITLE = QStringLiteral("Metadata Store");
unsigned const CatalogStore::CONTEXT_FLAGS = Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                                             Quarn::Context::eWaitForDisconnect | Quarn::Context::ePersistent;

namespace {

// The operands argument starts with its own <<, so a call passes a whole stream tail such as <<
// "port" << port.
#define STORE_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
QString const TRACE_TIMER = QStringLiteral("TraceTimer");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const ALIVE_MONITOR = QStringLiteral("/AliveMonitor");
QString const DEFAULT_JAVA_ARGUMENTS = QStringLiteral("-Xmx1024m");
// Handed to the fast servers as the value of -c unless IndexCommitTime is configured; slow servers
// get no such argument.
std::uint32_t const DEFAULT_COMMIT_TIME = 10;
// In seconds; startTraceTimer replaces it when LuceneTraceCheckInterval is configured.
std::uint32_t const DEFAULT_TRACE_CHECK_INTERVAL = 60;
QString const PROBE_TIMER = QStringLiteral("LuceneProbeTimer");
// How long one connection attempt may wait for the server's answer: a
// listener on the port that is not our server (it took the port) never
// answers. The attempt looks at the server this often meanwhile, and ends
// as soon as the server has.
unsigned int const PROBE_LIMIT_MS = 10000;
// The limit is counted in these ticks, so an attempt expires on tick 20 (20 * 500 = 10000 ms).
unsigned int const PROBE_TICK_MS = 500;
// Pauses between connection attempts within one start grow by a second each time: 2, 3, 4 and so
// on up to 10, then stay there.
int const FIRST_PAUSE_SECONDS = 2;
int const LONGEST_PAUSE_SECONDS = 10;
// A server is started this many times before start-up gives up: one whose
// Java runtime dies or never answers on a loaded machine, or whose port a
// program held for a while, is started again after a pause that doubles
// each time.
unsigned int const DEFAULT_START_ATTEMPTS = 4;
// With the default four starts the pauses are 2, 4 and 8 seconds, as nothing is waited for after
// the last failure; 16 is reached only when five or more starts are configured.
int const FIRST_RETRY_PAUSE_SECONDS = 2;
int const LONGEST_RETRY_PAUSE_SECONDS = 16;
// How long one start may take before its server is ended and started again.
// A Java runtime answers within a second on an idle machine; this bounds a
// start on a machine many times busier.
std::uint32_t const DEFAULT_START_SECONDS = 120;
// How long an ended server may take to go before the next start.
int const SERVER_END_MS = 30000;
// The watch of the running servers looks at them this often.
QString const WATCH_TIMER = QStringLiteral("ServerWatchTimer");
// Also the granularity of restarts: a server or helper that falls due is started on the next tick,
// not at the exact moment.
unsigned int const WATCH_MS = 1000;
// The pauses before a dead server is started again: the first, the longest,
// and how long a server must have run for its next end to start at the
// first pause again.
int const FIRST_RESTART_PAUSE_SECONDS = 1;
// Servers that keep ending wait 1, 2, 4, 8, 16, 32 and then 60 seconds.
int const LONGEST_RESTART_PAUSE_SECONDS = 60;
// Five minutes. A shorter run counts as a failed one and doubles the pause.
qint64 const STEADY_RUN_MS = 300000;

// What start-up says when a server of a kind cannot be started.
struct ServerStartS {
    // Gives the port through the index configuration, and tells startDatabase whether the server
    // is a slow or a fast one.
    DatabaseKindE kind;
    char const* trace;
    char const* log;
};

// The position in this table is the server's number: startServers, serverEnded and restartServer
// use the same index for maoServers and maoWatch. Reordering changes the start order, and the
// table needs an entry for each index below eServerCount.
ServerStartS const SERVER_STARTS[] = {
    {eMultiDb, "Failed to start catalogstore main database", "Failed to start main database engine, exiting"},
    {eSnapshotDb, "Failed to start catalogstore snapshot database", "Failed to start snapshot database, exiting"},
    {eVersionDb, "Failed to start version database", "Failed to start catalogstore version database, exiting"},
    {eFastRetentionDb, "Failed to start catalogstore fast retention database",
     "Failed to start fast retention database, exiting"},
    {eSlowRetentionDb, "Failed to start catalogstore slow retention database",
     "Failed to start slow retention database, exiting"},
};

// Met when the store stops, the attempt's time is up or the server has
// ended.
class ProbeWait : public Quarn::MsgCondition {
public:
    // Keeps references, not copies, so the manager, the server and the flag must outlive the
    // condition. In awaitServer they do, because the condition is a local of a single loop pass.
    ProbeWait(Quarn::ChildManager const& manager, Quarn::SpawnLucene const& server, bool const& expired)
        : moManager(manager), moServer(server), mbExpired(expired)
    {
    }
    // Latches: once met, the condition stays met even if what it looks at changes back, so a
    // connection attempt that was told to end isn't revived.
    bool done() override
    {
        // The server's process is looked at again on each call, so the timer ticks of awaitServer
        // matter even before the limit: they give the wait a reason to ask again.
        if (!mbDone && (mbExpired || moManager.state() == Quarn::ChildManager::CMStopping || !moServer.alive()))
            mbDone = true;
        return mbDone;
    }

private:
    Quarn::ChildManager const& moManager;
    Quarn::SpawnLucene const& moServer;
    // Must stay a reference: the probe timer's handler sets the flag while the connection attempt
    // is already waiting on this condition.
    bool const& mbExpired;
};

// The connections in the order the indexes are opened, with their kinds.
struct IndexOpenS {
    // Index into maoConnections, which is unrelated to the server index of SERVER_STARTS.
    unsigned connection;
    DatabaseKindE kind;
};

} // namespace

// The trace level given here is a placeholder; startDatabase overwrites it with the level actually
// passed to the server before the trace timer is ever set.
CatalogStore::CatalogStore()
    : moConfig(MdDbIndexConfig::CONFIG_FILE),
      muiTraceCheckInterval(DEFAULT_TRACE_CHECK_INTERVAL),
      meLastServerTraceLevel(TraceAlways)
{
}

CatalogStore::~CatalogStore() = default;

// Turns seconds into the milliseconds a timer takes. The product is formed in 64 bits and capped,
// so a huge configured value gives the longest delay rather than wrapping to a short one: 60 gives
// 60000, while 4294968 would give 4294968000 and is cut to 4294967295 where unsigned int has 32
// bits.
unsigned int CatalogStore::timerDelay(std::uint32_t seconds)
{
    std::uint64_t const milliseconds = static_cast<std::uint64_t>(seconds) * 1000u;
    return static_cast<unsigned int>(
        std::min<std::uint64_t>(milliseconds, std::numeric_limits<unsigned int>::max()));
}

// Maps several store levels onto one server number, with lower numbers for the more detailed
// levels. Anything not listed, TraceAlways included, gives 8.
int CatalogStore::serverTraceLevel(TraceLevelE level)
{
    switch (level) {
    case TraceNormal:
    case TraceVerbose:
        return 6;
    case TraceTesting:
    case TraceDebug:
        return 4;
    default:
        return 8;
    }
}

// hasValue, not an empty value, decides whether a value is streamed, so a text with a %1s
// placeholder can be given an empty string and still get its argument. Without a log the message
// is dropped.
void CatalogStore::logMessage(unsigned int level, QString const& text, QString const& value, bool hasValue)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(LOG_SOURCE, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    if (hasValue)
        *log << value;
    log->sendMessage();
}

// The text must carry one integer placeholder, %1i, for the value streamed after it.
void CatalogStore::logNumber(unsigned int level, QString const& text, unsigned int value)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(LOG_SOURCE, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text << value;
    log->sendMessage();
}

// Tells both the trace and the log who holds the port. Called by startDatabase when a start is
// hopeless because the port is taken.
void CatalogStore::reportHeldPort(unsigned int port, QString const& holder)
{
    STORE_TRACE(TraceAlways, << "The database port" << port << "is held by" << holder
                             << "; the metadata store does not start");
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    // Placeholders are numbered by the order of streaming, not by their place in the text: the
    // holder goes first as %1s and the port second as %2i. Swapping the two operands would
    // mismatch the types.
    log->initialiseMessage(LOG_SOURCE, eLogLevelFailure, Quarn::Log::Attributes())
        << QStringLiteral("The database port %2i is held by another program, %1s; the metadata store does not start")
        << holder << port;
    log->sendMessage();
}

void CatalogStore::logState(unsigned int state, QString const& text)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log != nullptr)
        log->initialiseStateLogging(LOG_SOURCE, text, static_cast<LogProcessStateE>(state)).sendMessage();
}

// Returns true if the store got as far as waiting for messages, whatever ended that wait, and
// false if start-up failed. Either way the clean-up after the loop runs.
bool CatalogStore::run()
{
    initialize(CMStarting, eHonorHubShutdown);
    // Must exist before the servers start, since their connection attempts and pauses wait on it.
    // It is a boost pointer; the cloud log-in gets it as a std::shared_ptr whose deleter frees
    // nothing but holds a copy of the boost pointer, which keeps the condition alive for as long
    // as the log-in needs it.
    mpoDone = boost::make_shared<ConditionDone>(*this);
    STORE_TRACE(TraceVerbose, << "Start CatalogStore");
    logState(eLogProcessStarting, QStringLiteral("Metadata store"));

    bool started = false;
    // A single pass: the loop exists so that break can leave start-up at any step and still reach
    // the clean-up.
    do {
        // Done before the servers start because their alive monitor paths lie in this directory. A
        // failure to create it is traced but doesn't stop the start.
        QString const saves = Quarn::FixedPath::catalogStoreSaves();
        if (!QFileInfo(saves).isDir()) {
            STORE_TRACE(TraceVerbose, << "Create metadata saves directory" << saves);
            if (saves.isEmpty() || !QDir().mkpath(saves))
                STORE_TRACE(TraceAlways, << "Failed to create metadata saves directory" << saves);
        }
        // Servers first: opening an index needs a server that answers on its port.
        if (!startServers() || !openIndexes())
            break;
        if (!waitForNodeManager())
            break;
        // Registered here but silent until startTraceTimer sets the timer further down.
        addMsgHandler(TRACE_TIMER, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                       [this](Quarn::Msg const& msg) { return handleLuceneTraceTimer(msg); })));
        mpoRepositoryMessages = std::make_unique<RepositoryMessages>(
            mpoDone, [this](unsigned level, QString const& text) { logMessage(level, text); });
        addMsgHandler(QStringLiteral("CatalogStoreRequestChannelReq"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
                          return mpoRepositoryMessages->handleRequestChannelReq(msg);
                      })));
        addMsgHandler(QStringLiteral("CatalogStoreRequestChannelComplete"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
                          return mpoRepositoryMessages->handleRequestChannelComplete(msg);
                      })));
        // The handler is told whether the store is stopping at the moment the message arrives, so
        // state() is read inside the lambda, not when it is registered.
        addMsgHandler(QStringLiteral("MdsReposMsgMsg"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
                          return mpoRepositoryMessages->handleReposMsg(msg, state() == CMStopping);
                      })));
        // The cloud log-in waits on the store's done condition.
        mpoCloudLogin = std::make_unique<CloudLogin>(
            std::shared_ptr<Quarn::MsgCondition>(mpoDone.get(), [done = mpoDone](Quarn::MsgCondition*) {}));
        addMsgHandler(QStringLiteral("MdsCloudAuthMsg"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Quarn::Msg const& msg) { return mpoCloudLogin->handleCloudAuth(msg); })));
        addMsgHandler(QStringLiteral("CatalogStoreChannelReq"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Quarn::Msg const& msg) { return handleEventChannelReq(msg); })));
        // Comes after the request handlers are in place, so a peer that reacts to the ready notice
        // finds its messages handled.
        contextReady();
        // A helper that isn't installed counts as started; any other failure to create one of the
        // two ends start-up.
        if (!startHelper(QStringLiteral("catrestore"), "Failed to start restore process ",
                         QStringLiteral("Failed to start restore manager, exiting"),
                         QStringLiteral("Metadata restore manager started")) ||
            !startHelper(QStringLiteral("catsearch"), "Failed to start search process ",
                         QStringLiteral("Failed to start search manager, exiting"),
                         QStringLiteral("Metadata search manager started")))
            break;
        if (!startTraceTimer()) {
            STORE_TRACE(TraceAlways, << "Failed to start lucene trace timer");
            logMessage(eLogLevelFailure, QStringLiteral("Failed to start lucene trace timer, exiting"));
            STORE_TRACE(TraceAlways, << "Catalogstore exiting");
            break;
        }
        startBrowser();
        startRetirement();
        // Starts the run-time clocks that serverEnded reads. They begin here for all servers
        // together, so the time spent in start-up isn't counted as steady running.
        for (ServerWatchS& watch : maoWatch)
            watch.mtStarted.start();
        addMsgHandler(WATCH_TIMER, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                       [this](Quarn::Msg const& msg) { return handleServerWatch(msg); })));
        // Set once here; handleServerWatch sets it again at the end of each tick.
        Quarn::Timer::set(WATCH_TIMER, WATCH_MS, QString());
        // From here on a failed server or helper start no longer logs that the store exits, and
        // helper ends are passed on to helperEnded.
        mbRunning = true;
        started = true;
        STORE_TRACE(TraceDebug, << "Catalogstore, waiting for messages");
        logState(eLogProcessStarted, QStringLiteral("Metadata store"));
        // The store's working life is spent in this call: the handlers registered above run from
        // within it until the done condition is met.
        Quarn::Msg::wait(*mpoDone, -1);
    } while (false);

    // Cancelled before the connections go, because disconnectAll makes the servers end and a later
    // watch tick would take that for a failure. After an early break the timers may not have been
    // set at all.
    Quarn::Timer::cancel(TRACE_TIMER);
    Quarn::Timer::cancel(WATCH_TIMER);
    disconnectAll();
    mpoDone.reset();
    release();
    mpoRepositoryMessages.reset();
    logState(eLogProcessShutdown, QStringLiteral("Metadata Store"));
    return started;
}

// Starts the servers one after the other, as startDatabase returns only when its server has
// answered or failed. The first failure ends the sequence and later servers aren't tried.
bool CatalogStore::startServers()
{
    for (unsigned i = 0; i < eServerCount; ++i) {
        if (!startDatabase(maoServers[i], SERVER_STARTS[i].kind)) {
            STORE_TRACE(TraceAlways, << SERVER_STARTS[i].trace);
            logMessage(eLogLevelFailure, QLatin1String(SERVER_STARTS[i].log));
            return false;
        }
    }
    return true;
}

// Connects and opens one index per connection, stopping at the first failure. The connections stay
// in maoConnections for trace commands and for the stop in disconnectAll.
bool CatalogStore::openIndexes()
{
    IndexOpenS const order[] = {{eMultiVersionConn, eMultiVersionDb}, {eMultiSnapshotConn, eMultiSnapshotDb},
                                {eSlowRetentionConn, eSlowRetentionDb}, {eSnapshotConn, eSnapshotDb},
                                {eVersionConn, eVersionDb}, {eFastRetentionConn, eFastRetentionDb}};
    for (IndexOpenS const& open : order) {
        if (!openCreateIndex(maoConnections[open.connection], open.kind)) {
            QString const index = moIndexConfig.firstIndex(open.kind);
            STORE_TRACE(TraceAlways, << "Failed to open index" << index);
            logMessage(eLogLevelFailure, QStringLiteral("Failed to open database,") + index + QStringLiteral(", exiting"));
            return false;
        }
    }
    return true;
}

// Restores the connections that belonged to a restarted server. They are chosen by port, not by
// kind, because a server can serve several kinds: the main one is listed as eMultiDb, a kind none
// of these connections carries.
bool CatalogStore::reopenIndexes(unsigned int port)
{
    IndexOpenS const order[] = {{eMultiVersionConn, eMultiVersionDb}, {eMultiSnapshotConn, eMultiSnapshotDb},
                                {eSlowRetentionConn, eSlowRetentionDb}, {eSnapshotConn, eSnapshotDb},
                                {eVersionConn, eVersionDb}, {eFastRetentionConn, eFastRetentionDb}};
    for (IndexOpenS const& open : order) {
        if (moIndexConfig.port(open.kind) != port)
            continue;
        // Clears what is left of the connection to the ended process before connecting anew; false
        // means that no server is told to stop.
        maoConnections[open.connection].disconnect(false);
        // A slow server's clients open the indexes they use themselves (and
        // the fast servers hold the writers): a connection is all it takes.
        // A fast server serves its clients' adds on the selection made here.
        if (moIndexConfig.isSlow(open.kind)) {
            // Waits on the done condition, so stopping the store also ends this attempt.
            if (maoConnections[open.connection].connect(*mpoDone, MdDbFields().fieldOptions(open.kind), port, false))
                continue;
            STORE_TRACE(TraceAlways, << "Failed to connect again to" << moIndexConfig.firstIndex(open.kind));
            return false;
        }
        if (!openCreateIndex(maoConnections[open.connection], open.kind)) {
            STORE_TRACE(TraceAlways, << "Failed to open index again" << moIndexConfig.firstIndex(open.kind));
            return false;
        }
    }
    return true;
}

// One tick of the watch. Noticing an end and restarting are separate steps: serverEnded sets a due
// time at least a second ahead, and a later tick finds it expired. The loop tests for a stop on
// each pass because restartServer handles messages and may return into a stopping store.
Quarn::MsgResult CatalogStore::handleServerWatch(Quarn::Msg const&)
{
    for (unsigned server = 0; server < eServerCount && state() != CMStopping; ++server) {
        ServerWatchS& watch = maoWatch[server];
        // mbRestarting keeps an ended server from being reported again on each tick, which would
        // double its pause every second.
        if (!watch.mbRestarting && !maoServers[server].alive())
            serverEnded(server);
        if (watch.mbRestarting && watch.mtDue.hasExpired() && state() == CMRunning)
            restartServer(server);
    }
    // Helpers share this timer, so a long server restart also delays theirs.
    if (state() == CMRunning)
        restartDueHelpers();
    // The timer fires once per setting, and restartServer cancels it, so this line keeps the watch
    // going. A stopping store lets it lapse.
    if (state() != CMStopping)
        Quarn::Timer::set(WATCH_TIMER, WATCH_MS, QString());
    return Quarn::eMsgResultHandled;
}

// Records the end of a server and when to start it again, but starts nothing itself. For example,
// a server that ends after ten seconds with a pause of 4 now waits 8; had it run for six minutes,
// it would wait 1.
void CatalogStore::serverEnded(unsigned server)
{
    ServerWatchS& watch = maoWatch[server];
    unsigned int const port = moIndexConfig.port(SERVER_STARTS[server].kind);
    unsigned code = 0;
    boost::shared_ptr<Quarn::Handle> const process = maoServers[server].getOSHandle();
    // The code is used only if a handle exists, the system gives a code and that code isn't the
    // still-active marker; otherwise the trace shows a dash.
    bool const ended = process && process->exitCode(code) && code != Quarn::Handle::STILL_ACTIVE;
    // A server that ran steadily starts again at once; one that keeps
    // ending waits longer each time.
    if (watch.miPause == 0 || watch.mtStarted.elapsed() >= STEADY_RUN_MS)
        watch.miPause = FIRST_RESTART_PAUSE_SECONDS;
    else
        watch.miPause = std::min(watch.miPause * 2, LONGEST_RESTART_PAUSE_SECONDS);
    // Stays set until restartServer succeeds, including through its failed tries.
    watch.mbRestarting = true;
    watch.mtDue.setRemainingTime(static_cast<qint64>(watch.miPause) * 1000);
    STORE_TRACE(TraceAlways, << "The database server on port" << port << "ended, exit code"
                             << (ended ? QString::number(code) : QStringLiteral("-")) << "; starting it again in"
                             << watch.miPause << "seconds");
    logNumber(eLogLevelWarning, QStringLiteral("The database server on port %1i ended; starting it again"), port);
}

// Called from the watch when the pause is over. On success the server returns to normal watching;
// on failure it stays marked and gets a new, longer due time. A single call can be long, since
// startDatabase makes several starts of its own.
void CatalogStore::restartServer(unsigned server)
{
    ServerWatchS& watch = maoWatch[server];
    DatabaseKindE const kind = SERVER_STARTS[server].kind;
    unsigned int const port = moIndexConfig.port(kind);
    STORE_TRACE(TraceAlways, << "Starting the database server on port" << port << "again");
    // The start waits for the server and handles the store's messages
    // meanwhile; the watch's timer stays off until it is done.
    Quarn::Timer::cancel(WATCH_TIMER);
    // Indexes are reopened only if the server answered. Both must succeed before the server counts
    // as running again.
    bool const started = startDatabase(maoServers[server], kind) && reopenIndexes(port);
    // Restarted after the attempt, so the steady-run time is measured from when the server was
    // ready and not from when it was spawned.
    watch.mtStarted.start();
    // A stop during the start is no failure of the server, so nothing is logged or scheduled for
    // it.
    if (state() == CMStopping)
        return;
    if (started) {
        watch.mbRestarting = false;
        STORE_TRACE(TraceAlways, << "The database server on port" << port << "runs again");
        logNumber(eLogLevelInformation, QStringLiteral("The database server on port %1i runs again"), port);
        return;
    }
    // Doubles from the pause just waited: a restart that fails after the first pause of 1 second
    // is tried again after 2, then 4, up to 60.
    watch.miPause = std::min(watch.miPause * 2, LONGEST_RESTART_PAUSE_SECONDS);
    watch.mtDue.setRemainingTime(static_cast<qint64>(watch.miPause) * 1000);
    STORE_TRACE(TraceAlways, << "The database server on port" << port << "did not start; trying again in"
                             << watch.miPause << "seconds");
    logNumber(eLogLevelFailure, QStringLiteral("The database server on port %1i did not start again; retrying"),
              port);
}

// Spawns a server and waits until it answers, retrying after a server that ended or stayed silent.
// It gives up at once if spawn itself fails or another program has the port, as a new try would
// meet the same obstacle. Used both at start-up and by restartServer; true means the server
// answered a probe, not that an index is open.
bool CatalogStore::startDatabase(Quarn::SpawnLucene& server, DatabaseKindE kind)
{
    MdDbIndexConfig const config;
    unsigned int const port = config.port(kind);
    // The port makes the path distinct for servers on different ports.
    QString const aliveMonitor = Quarn::FixedPath::catalogStoreSaves() + ALIVE_MONITOR + QString::number(port);
    QStringList serverArguments;
    // Only fast servers get arguments of their own; a slow one is spawned with an empty list.
    if (!config.isSlow(kind)) {
        std::uint32_t commitTime = DEFAULT_COMMIT_TIME;
        unsigned int value = 0;
        if (moConfig.get(value, QStringLiteral("IndexCommitTime")))
            commitTime = value;
        serverArguments << QStringLiteral("-m") << QStringLiteral("-c") << QString::number(commitTime);
    }
    QString javaArguments = DEFAULT_JAVA_ARGUMENTS;
    moConfig.get(javaArguments, QStringLiteral("JavaArguments"));
    unsigned int attempts = DEFAULT_START_ATTEMPTS;
    // The loop makes one start in any case; raising a configured 0 to 1 keeps the trace
    // consistent, "Start 1 of 1".
    if (moConfig.get(attempts, QStringLiteral("DatabaseStartAttempts")) && attempts == 0)
        attempts = 1;
    std::uint32_t startSeconds = DEFAULT_START_SECONDS;
    unsigned int value = 0;
    // A configured 0 is ignored and leaves the default, because a deadline of zero would have
    // expired before the first connection attempt.
    if (moConfig.get(value, QStringLiteral("DatabaseStartSeconds")) && value != 0)
        startSeconds = value;
    STORE_TRACE(TraceAlways, << "Java args are" << javaArguments);
    Quarn::LuceneComm::FieldOptions const options = MdDbFields().fieldOptions(kind);
    int retryPause = FIRST_RETRY_PAUSE_SECONDS;
    // Has no condition of its own: it ends on an answer, a hopeless failure, the last attempt or a
    // stop.
    for (unsigned int attempt = 1;; ++attempt) {
        // Remembers the level given to the server, so that handleLuceneTraceTimer sends a command
        // only once the level differs from it. Read anew for each attempt, as it may change during
        // the pauses.
        meLastServerTraceLevel = Quarn::Trace::getLevel(Quarn::eTraceApplication);
        if (!server.spawn(MdDbIndexConfig::CONFIG_FILE, port, meLastServerTraceLevel, aliveMonitor, serverArguments,
                          QStringList{javaArguments})) {
            // A known holder is named in the log; without one, the failure lies with the start
            // itself.
            if (!server.portHolder().isEmpty()) {
                reportHeldPort(port, server.portHolder());
                return false;
            }
            // The runtime or the configuration is missing: starting again
            // would not mend it.
            logNumber(eLogLevelFailure, QStringLiteral("Failed to start database on port %1i, exiting"), port);
            return false;
        }
        ServerStartE const outcome = awaitServer(server, port, options, startSeconds);
        if (outcome == eServerAnswered)
            return true;
        // The spawned process may still be running beside the holder, so it is ended before giving
        // up.
        if (outcome == eServerImpostor) {
            // The server could not listen, or another program answers on its
            // port: starting it again would meet the same holder.
            Quarn::Platform::LoopbackListenerS holder;
            // The holder is looked up afresh for the message. It may have gone or be unreadable by
            // now, hence the fallback text.
            reportHeldPort(port, Quarn::Platform::loopbackListener(port, holder)
                                     ? holder.describe()
                                     : QStringLiteral("a process the system does not name"));
            endServer(server);
            return false;
        }
        // This server still runs and may hold its port, so it has to go before the next spawn. One
        // that ended by itself needs no such step.
        if (outcome == eServerSilent) {
            STORE_TRACE(TraceAlways, << "The database server on port" << port << "did not answer within"
                                     << startSeconds << "seconds; ending it");
            endServer(server);
        }
        // awaitServer also reports eServerEnded when a stop cut it short, so the state is tested
        // before the outcome is counted as a failed start.
        if (state() == CMStopping)
            break;
        unsigned code = 0;
        boost::shared_ptr<Quarn::Handle> const process = server.getOSHandle();
        bool const ended = process && process->exitCode(code) && code != Quarn::Handle::STILL_ACTIVE;
        STORE_TRACE(TraceAlways, << "Start" << attempt << "of" << attempts << "of the database server on port"
                                 << port << "failed, exit code" << (ended ? QString::number(code) : QStringLiteral("-")));
        if (attempt >= attempts)
            break;
        STORE_TRACE(TraceAlways, << "Trying the database server on port" << port << "again in" << retryPause
                                 << "seconds");
        logNumber(eLogLevelWarning, QStringLiteral("Database on port %1i did not start, trying again"), port);
        // Ends early when the store stops, which is why the state is tested right after it.
        Quarn::Msg::wait(*mpoDone, retryPause);
        if (state() == CMStopping)
            break;
        retryPause = std::min(retryPause * 2, LONGEST_RETRY_PAUSE_SECONDS);
    }
    STORE_TRACE(TraceAlways, << "Failed to connect to lucene");
    // During a restart the store goes on running and restartServer logs the failure, so the
    // message about exiting is kept for start-up.
    if (!mbRunning)
        logMessage(eLogLevelFailure, QStringLiteral("Failed to start database, exiting"));
    return false;
}

// Probes the port until the server answers, ends, proves to be someone else's, or the time is up.
// The deadline is tested between attempts only, so a wait can overrun it by one attempt and one
// pause, up to about 20 seconds at the longest pause.
CatalogStore::ServerStartE CatalogStore::awaitServer(Quarn::SpawnLucene& server, unsigned int port,
                                                     Quarn::LuceneComm::FieldOptions const& options,
                                                     std::uint32_t startSeconds)
{
    STORE_TRACE(TraceDebug, << "Wait up to" << startSeconds << "seconds for a connection to lucene on" << port);
    // The cast makes the multiplication 64 bits wide; a large configured number of seconds would
    // overflow 32 bits.
    QDeadlineTimer const deadline(static_cast<qint64>(startSeconds) * 1000);
    int pause = FIRST_PAUSE_SECONDS;
    bool expired = false;
    // Ticks of the attempt under way; none is counted between attempts.
    bool armed = false;
    unsigned int ticks = 0;
    // The result if the loop condition itself ends the loop, be it through a dead server or a
    // stop; the other outcomes are set explicitly.
    ServerStartE outcome = eServerEnded;
    // The handler holds references to locals of this method, so it must be removed before the
    // method returns. That is why the loop is left by break and not by return.
    addMsgHandler(PROBE_TIMER, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                   [&expired, &armed, &ticks](Quarn::Msg const&) {
                                       // A tick sent before the timer was cancelled can still
                                       // arrive in the pause that follows; it must neither count
                                       // nor set the timer again.
                                       if (!armed)
                                           return Quarn::eMsgResultHandled;
                                       // Tick 19 makes 9500 ms and sets the timer once more; tick
                                       // 20 makes 10000 and expires the attempt.
                                       if (++ticks * PROBE_TICK_MS >= PROBE_LIMIT_MS) {
                                           expired = true;
                                           armed = false;
                                       } else {
                                           Quarn::Timer::set(PROBE_TIMER, PROBE_TICK_MS, QString());
                                       }
                                       return Quarn::eMsgResultHandled;
                                   })));
    while (server.alive() && state() != CMStopping) {
        if (deadline.hasExpired()) {
            outcome = eServerSilent;
            break;
        }
        // Each attempt uses a fresh connection object, so nothing of a failed attempt carries over
        // into the next.
        Quarn::LuceneComm probe;
        // The flags are reset before the timer is set; a leftover expired flag would end the new
        // attempt at once.
        expired = false;
        ticks = 0;
        armed = true;
        Quarn::Timer::set(PROBE_TIMER, PROBE_TICK_MS, QString());
        ProbeWait wait(*this, server, expired);
        bool const answered = probe.connect(wait, options, port, false);
        // Disarmed before the cancel, so a tick that is already under way finds nothing to count.
        armed = false;
        Quarn::Timer::cancel(PROBE_TIMER);
        if (answered) {
            outcome = eServerAnswered;
            // Only the connection goes; the server keeps running.
            probe.disconnect(false);
            break;
        }
        if (probe.lastConnect() == Quarn::LuceneComm::eConnectUnproven) {
            // The server this start made, slow to prove its token on a
            // loaded machine, is waited for as one that does not answer yet;
            // any other listener is an impostor.
            Quarn::Platform::LoopbackListenerS holder;
            // The listener's process id decides. If the spawned server is process 4120 and 4120
            // listens, the loop goes on waiting; if 5008 listens, or no listener or id can be
            // found, the port counts as taken by another.
            if (!Quarn::Platform::loopbackListener(port, holder) || holder.muiPid == 0 ||
                holder.muiPid != server.getOSPid()) {
                outcome = eServerImpostor;
                break;
            }
            STORE_TRACE(TraceAlways, << "The database server on port" << port
                                     << "did not prove its token in time; waiting for it");
        }
        STORE_TRACE(TraceVerbose, << "cannot connect to lucene. Wait" << pause << "seconds and try again");
        // Handles messages while pausing and ends early on a stop; the loop condition then sees
        // the state.
        Quarn::Msg::wait(*mpoDone, pause);
        if (pause < LONGEST_PAUSE_SECONDS)
            ++pause;
    }
    removeMsgHandler(PROBE_TIMER);
    return outcome;
}

// Ends a server by killing its process, without the orderly stop that disconnectAll asks for. It
// waits for the exit because the next spawn needs the port. Failures are only traced, and the
// caller continues.
void CatalogStore::endServer(Quarn::SpawnLucene& server)
{
    boost::shared_ptr<Quarn::Handle> const process = server.getOSHandle();
    // Nothing to end if no process was started or its handle is no longer usable.
    if (!process || !process->isValid())
        return;
    unsigned error = 0;
    if (!Quarn::Platform::killProcess(process->descriptor(), error))
        STORE_TRACE(TraceAlways, << "Failed to end the database server" << server.getOSPid() << error);
    // Waited for even if the kill failed, since the process may have been ending on its own.
    if (!process->waitForExit(SERVER_END_MS))
        STORE_TRACE(TraceAlways, << "The database server" << server.getOSPid() << "did not end");
}

// Connects, then selects and closes the first index of the kind once, which creates it if need be
// and proves that it can be opened. The index is closed again but the connection stays up for the
// caller.
bool CatalogStore::openCreateIndex(Quarn::LuceneComm& connection, DatabaseKindE kind)
{
    MdDbIndexConfig const config;
    Quarn::LuceneComm::FieldOptions const options = MdDbFields().fieldOptions(kind);
    if (!connection.connect(*mpoDone, options, config.port(kind), false)) {
        STORE_TRACE(TraceAlways, << "Failed to connect to lucene in openCreateIndex");
        logMessage(eLogLevelFailure,
                   QStringLiteral("Failed to connect to database when opening or creating database index"));
        return false;
    }
    Quarn::LuceneComm::Command command(options);
    QString const index = config.firstIndex(kind);
    QDir const directory(index);
    // A missing directory and an empty one both lead to creation. Hidden and system entries count
    // as content, so a directory holding any file is opened as an existing index instead of being
    // created over.
    bool const empty = !QFileInfo(index).isDir() ||
                       directory.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                           .isEmpty();
    QString const mode = empty ? Quarn::LuceneComm::OPEN_CREATE
                               : Quarn::LuceneComm::OPEN_WRITE + Quarn::LuceneComm::OPEN_UNLOCK;
    command.addIndexList(mode, {index});
    STORE_TRACE(TraceNormal, << (empty ? "Open index with C" : "Open index with WU") << static_cast<unsigned>(kind));
    // The order matters: lastStatus() belongs to the call just before it, so each status is read
    // before the next command replaces it. A call must both succeed and report success, and the
    // index is closed only after a good selection.
    bool const opened = connection.indexSelect(*mpoDone, command, true) &&
                        connection.lastStatus() == Quarn::LuceneComm::eStatusSuccess &&
                        connection.indexClose(*mpoDone, true) &&
                        connection.lastStatus() == Quarn::LuceneComm::eStatusSuccess;
    if (!opened) {
        STORE_TRACE(TraceVerbose, << "Failed to open or create index " << static_cast<unsigned>(kind));
        logMessage(eLogLevelFailure, QStringLiteral("Failed to create database index"));
    }
    return opened;
}

// Adds the node manager as a peer just for this wait and removes it whatever the result. The flags
// ask for no part in exit or freeze, as this process isn't the store's own. False ends start-up.
bool CatalogStore::waitForNodeManager()
{
    STORE_TRACE(TraceVerbose, << "Wait for the node manager to become ready");
    ChildPointer const peer = boost::make_shared<Child>(NODE_WARDEN, Quarn::MsgAddress(NODE_WARDEN, NODE_WARDEN),
                                                        Child::eDoNotWaitForExit, Child::eDoNotFreeze,
                                                        Child::eDoNotShutdownOnExit);
    addPeer(peer, false);
    bool const ready = waitForReady(peer);
    removePeer(peer);
    return ready;
}

// A helper program as a child of the store: its end is the store's to
// handle while the store runs.
class CatalogStore::HelperChild : public Quarn::ChildManager::Child {
public:
    // Unlike the peer in waitForNodeManager, a helper is waited for on exit. Its end doesn't shut
    // the store down, because helperEnded decides what follows.
    HelperChild(CatalogStore& store, QString const& program, Quarn::MsgAddress const& address)
        : Child(program, address, eWaitForExit, eDoNotFreeze, eDoNotShutdownOnExit), moStore(store)
    {
    }
    // Hooks into the state change of the child to notice its end.
    void state(Quarn::ChildManager::State state) override
    {
        // Compared before the base class stores the new state, so only the change to stopped
        // counts and a repeated notice doesn't schedule a second restart.
        bool const ended = state == CMStopped && Child::state() != CMStopped;
        Child::state(state);
        // Ends during start-up, a freeze or a stop of the store are not passed on.
        if (ended && moStore.mbRunning && moStore.state() == CMRunning)
            moStore.helperEnded(name());
    }

private:
    CatalogStore& moStore;
};

// Updates the restart schedule of a helper that ended or couldn't be started again. The start
// itself is left to restartDueHelpers on a later watch tick, so even eStartNow may take up to a
// tick.
void CatalogStore::helperEnded(QString const& program)
{
    auto const known = mtHelpers.find(program);
    // A helper that was given up has no entry any more and is left alone.
    if (known == mtHelpers.end())
        return;
    Quarn::RestartSchedule& schedule = known->second;
    auto const now = Quarn::RestartSchedule::Clock::now();
    switch (schedule.ended(now)) {
    case Quarn::RestartSchedule::eStartNow:
    case Quarn::RestartSchedule::eStartLater:
        STORE_TRACE(TraceAlways, << program << "has ended: started again in" << schedule.secondsUntilDue(now)
                                 << "seconds");
        logMessage(eLogLevelWarning, QStringLiteral("%1s has ended; it is started again"), program, true);
        break;
    case Quarn::RestartSchedule::eAlreadyDue:
        break;
    case Quarn::RestartSchedule::eGiveUp:
        STORE_TRACE(TraceAlways, << program << "ended too often soon after its start: given up");
        logMessage(eLogLevelFailure,
                   QStringLiteral("%1s ended five times in a row soon after its start; it is not started again"),
                   program, true);
        // Erasing destroys the schedule that the local reference names, so nothing may use it
        // after this line. Without an entry, restartDueHelpers no longer considers the program.
        mtHelpers.erase(known);
        break;
    }
}

// Names are collected first and started afterwards, because startHelper and helperEnded can add to
// or erase from mtHelpers and would disturb a loop running over it.
void CatalogStore::restartDueHelpers()
{
    auto const now = Quarn::RestartSchedule::Clock::now();
    QStringList due;
    for (auto const& [program, schedule] : mtHelpers) {
        // A schedule without a due time has no restart pending. While the old child is still
        // listed the start waits for a later tick, so two children never share the program's name
        // here.
        if (schedule.due() && *schedule.due() <= now && !child(program))
            due.append(program);
    }
    for (QString const& program : due) {
        if (state() != CMRunning)
            return;
        STORE_TRACE(TraceAlways, << "Starting" << program << "again");
        // A failed start is counted like an end, so it moves the due time or leads to giving up,
        // rather than being repeated on each tick.
        if (!startHelper(program, "Failed to start again ", QString(), QStringLiteral("Started again")))
            helperEnded(program);
    }
}

// Starts a helper program and adds it as a child, for start-up as well as for restarts. True
// doesn't prove that it runs: a program that isn't installed also gives true, and then no child is
// added.
bool CatalogStore::startHelper(QString const& program, char const* failureTrace, QString const& failureLog,
                               QString const& started)
{
    STORE_TRACE(TraceVerbose, << (QStringLiteral("start") + program));
    // try_emplace keeps an existing schedule, so the count of short runs survives a restart; a new
    // entry is made only at the first start.
    Quarn::RestartSchedule& schedule =
        mtHelpers.try_emplace(program, Quarn::RestartSchedule::configuredInterval()).first->second;
    // Recorded before the process is created, so that a creation that fails is judged as an end
    // right after the start.
    schedule.started(Quarn::RestartSchedule::Clock::now());
    Quarn::ProcessCreate const create(Quarn::Context::machineName(), program);
    if (create.error() == Quarn::ProcessCreate::eResultDoesNotExist) {
        // The suite does not ship this program on the node: the store works
        // without it.
        STORE_TRACE(TraceAlways, << program << "is not installed");
        logMessage(eLogLevelWarning, QStringLiteral("%1s is not installed, continuing without it"), program, true);
        return true;
    }
    if (!create) {
        STORE_TRACE(TraceAlways, << failureTrace << static_cast<unsigned>(create.error()));
        // On a restart nothing is logged here, and the caller passes an empty text; helperEnded
        // does the reporting.
        if (!mbRunning) {
            logMessage(eLogLevelFailure, failureLog);
            STORE_TRACE(TraceAlways, << "Catalogstore exiting");
        }
        return false;
    }
    STORE_TRACE(TraceVerbose, << started);
    addChild(boost::make_shared<HelperChild>(*this, program, create.address()));
    return true;
}

// A configured 0 is taken over as it is: the handler then finds the interval 0 at its first call
// and doesn't set the timer again.
bool CatalogStore::startTraceTimer()
{
    unsigned int interval = 0;
    if (moConfig.get(interval, QStringLiteral("LuceneTraceCheckInterval"))) {
        muiTraceCheckInterval = interval;
        STORE_TRACE(TraceAlways, << "Lucene trace check interval set to" << interval);
    }
    return Quarn::Timer::set(TRACE_TIMER, timerDelay(muiTraceCheckInterval), QString());
}

void CatalogStore::startBrowser()
{
    STORE_TRACE(TraceVerbose, << "Starting metadata snapshot browser");
    // The lambda holds its own copy of this pointer, so the object lives as long as the thread's
    // function, even after startBrowser has returned.
    auto const body = boost::make_shared<Browse>(Browse::NAME);
    auto const thread = boost::make_shared<boost::thread>([body] { body->thread(); });
    addChild(boost::make_shared<Child>(thread, Browse::NAME, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit));
}

void CatalogStore::startRetirement()
{
    STORE_TRACE(TraceVerbose, << "Starting retirement thread");
    auto const body = boost::make_shared<Terminator>(Terminator::NAME);
    auto const thread = boost::make_shared<boost::thread>([body] { body->thread(); });
    // Added with eFreeze, unlike the browser, so this thread takes part when the store freezes.
    addChild(boost::make_shared<Child>(thread, Terminator::NAME, Child::eFreeze, Child::eDoNotShutdownOnExit));
}

// Starts an event manager thread for the repository that sent the message, after ending the one
// that served the same sender before.
Quarn::MsgResult CatalogStore::handleEventChannelReq(Quarn::Msg const& msg)
{
    // Requests from other machines are dropped; the result is still "handled", as the message
    // needs nothing further.
    if (!RepositoryMessages::fromThisMachine(msg.source())) {
        STORE_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    STORE_TRACE(TraceVerbose, << "Got data channel details from repository, start event manager");
    // One event manager per repository: the services of two would write the
    // same indexes. The old one ends after its current event. A repository's
    // sender thread has no name, so it is known by its machine.
    QString const key = msg.source().machine().fullName() + QLatin1Char('/') + msg.source().group() +
                        QLatin1Char('/') + msg.source().name();
    auto const running = mtEventManagers.find(key);
    if (running != mtEventManagers.end()) {
        // A copy of the pointer, since the map entry is erased next while the old manager is still
        // needed for the shutdown and the wait.
        Quarn::ChildManager::ChildPointer const old = running->second;
        mtEventManagers.erase(running);
        // A manager that has already ended is no longer listed as a child, and there is nothing to
        // wait for.
        if (child(old->name())) {
            STORE_TRACE(TraceVerbose, << "Stopping the event manager of" << key << "before a new one");
            old->shutdown();
            // The new manager is created only after this returns, which keeps the two from writing
            // at the same time.
            waitForExit(old);
        }
    }
    STORE_TRACE(TraceDebug, << "Starting event manager thread");
    // The added id makes each thread's name its own, so the lookup by name above can't mistake a
    // new manager for an old one.
    QString const name = EventManager::NAME + Quarn::ChildManager::nextId();
    auto const body = boost::make_shared<EventManager>(name, msg);
    auto const thread = boost::make_shared<boost::thread>([body] { body->thread(); });
    auto const manager = boost::make_shared<Child>(thread, name, Child::eFreeze, Child::eDoNotShutdownOnExit);
    // Remembered only if the store accepted it as a child.
    if (addChild(manager))
        mtEventManagers[key] = manager;
    return Quarn::eMsgResultHandled;
}

// Passes a changed trace level on to the servers, then sets the timer again. With an interval of 0
// it returns without doing so, which ends the checks for good.
Quarn::MsgResult CatalogStore::handleLuceneTraceTimer(Quarn::Msg const&)
{
    STORE_TRACE(TraceDebug, << "IN:" << "CatalogStore::handleLuceneTraceTimer" << muiTraceCheckInterval);
    if (muiTraceCheckInterval == 0) {
        STORE_TRACE(TraceAlways, << "Db trace timer disabled, db trace level can not be altered");
        return Quarn::eMsgResultHandled;
    }
    TraceLevelE const level = Quarn::Trace::getLevel(Quarn::eTraceApplication);
    // Compares store levels, not server numbers: going from TraceNormal to TraceVerbose sends 6
    // again, and going on to TraceDebug sends 4.
    if (level != meLastServerTraceLevel) {
        meLastServerTraceLevel = level;
        int const number = serverTraceLevel(level);
        Quarn::LuceneComm::Command command;
        command.addField(QStringLiteral("TraceLevel"), QString::number(number), QString());
        STORE_TRACE(TraceAlways, << "Setting lucene trace level to" << static_cast<int>(level) << "Lucene equivalent"
                                 << number);
        Quarn::MsgCondition fresh;
        for (unsigned connection : {eVersionConn, eMultiVersionConn, eSnapshotConn, eMultiSnapshotConn,
                                    eSlowRetentionConn, eFastRetentionConn})
            maoConnections[connection].indexTraceLevel(fresh, command);
    }
    Quarn::Timer::set(TRACE_TIMER, timerDelay(muiTraceCheckInterval), QString());
    return Quarn::eMsgResultHandled;
}

// Also reached when start-up failed, with connections that may never have been opened.
void CatalogStore::disconnectAll()
{
    // Every server is told to stop first and waited for after: each commits
    // and closes its indexes before it ends, and one after the other they
    // took longer than the store may take to end on a loaded machine.
    unsigned const connections[] = {eVersionConn,       eMultiVersionConn,  eSnapshotConn,
                                    eMultiSnapshotConn, eSlowRetentionConn, eFastRetentionConn};
    // With true the server is asked to stop too, unlike the disconnect(false) calls elsewhere,
    // which leave it running.
    for (unsigned const connection : connections)
        maoConnections[connection].sendDisconnect(true);
    // Kept as a second loop so that the servers close side by side; the total is then near the
    // time of the slowest one and not the sum.
    for (unsigned const connection : connections)
        maoConnections[connection].awaitDisconnect();
}

// Extends the base class's handling of state messages with the store's own freeze and thaw.
void CatalogStore::checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg)
{
    STORE_TRACE(TraceDebug, << "IN:checkState" << changed << result << msg.name() << state() << childCount());
    // Called first because the tests below depend on the state and the changed flag it leaves
    // behind.
    ChildManager::checkState(changed, result, msg);
    // changed limits the notice to the message that began the freeze; later answers from children
    // arrive in the same state.
    if (state() == CMFreezing && changed)
        logMessage(eLogLevelNotice, QStringLiteral("Preparing to freeze metadata store"));
    // A store without children that take part is frozen at once; otherwise
    // the last child's answer completes the freeze.
    if (state() == CMFreezing && childrenFrozen()) {
        // Reports the store as frozen before it starts to wait. waitForThaw then holds this call
        // until the thaw or a stop, so the lines after it belong to the end of the freeze.
        frozen();
        logMessage(eLogLevelInformation, QStringLiteral("Metadata store is frozen"));
        waitForThaw();
        logMessage(eLogLevelInformation, QStringLiteral("Metadata store is thawed"));
        // A stop that came during the freeze ends the wait for messages.
        if (state() != CMRunning)
            result = Quarn::eMsgResultExit;
    }
    if (state() == CMThawing && changed)
        logMessage(eLogLevelNotice, QStringLiteral("Preparing to thaw metadata store"));
    STORE_TRACE(TraceDebug, << "OUT:checkState" << changed << result << msg.name() << state() << childCount());
}
