/*
 * Lets local hooks freeze and thaw the repository through one shared link to the hub. The thread
 * in run() reads the hub's answers, a control thread accepts hooks and expires held sets, and each
 * accepted hook gets a thread of its own. A set moves from waiting, or from pending while a freeze
 * is in force, to granted, and may then be handed over to the held list. moPipeMutex guards the
 * lists, flags and counters and also orders the messages sent to the hub. The hub is told to thaw
 * only when the last granted set has let go.
 */
#include "shadowcopylibrary/keldramwriter.h"

#include "shadowcopylibrary/tracefile.h"
#include "shadowcopylibrary/writerhook.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/netaddress.h"
#include "platform/accounts.h"
#include "platform/errortext.h"
#include "platform/eventapi.h"
#include "platform/localsocketapi.h"
#include "platform/registry.h"
#include "platform/socketapi.h"

#include <QtEndian>

#include <algorithm>

namespace Platform = Quarn::Platform;

namespace {

long long const CONNECT_MS = 10000;
long long const SEND_MS = 10000;
// A hook that says nothing this long after connecting is dropped.
int const FIRST_LINE_MS = 30000;
// Keys of a hook thread's wait.
unsigned const EXIT_KEY = 0;
// Belongs to the set's event, which is in the wait set only until the hub's answer has been
// received.
unsigned const SET_KEY = 1;
unsigned const HOOK_KEY = 2;

QString const FREEZE = QStringLiteral("Freeze");
QString const THAW = QStringLiteral("Thaw");

// Sends one line to a hook; a hook that does not take it is not waited for
// long (the line is lost, the hook finds the connection closed).
void answerHook(int socket, QString const& line)
{
    // The newline ends the answer for the reader, just as takeLine() relies on it for requests.
    QByteArray const bytes = line.toUtf8() + '\n';
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        unsigned error = 0;
        long long const done =
            Platform::sendSocket(socket, bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent), error);
        if (done > 0) {
            sent += done;
            continue;
        }
        unsigned signalled = 0;
        // Only a full socket buffer is worth a wait, of at most one second each time; any other
        // error, or a wait that runs out, drops the rest of the line.
        if (done < 0 && Platform::sendError(error) == Quarn::eTCPErrorWouldBlock &&
            Platform::waitSocket(socket, Platform::eSocketWritable, 1000, signalled, error) ==
                Platform::eSocketWaitReady)
            continue;
        return;
    }
}

// eHookData means that the connection is still open, even if no bytes were added; the other two
// values make the callers give up on the hook.
enum HookReadE { eHookData, eHookEnded, eHookTooLong };

// Reads what the hook sent into buffer, up to what the socket holds.
HookReadE readHook(int socket, QByteArray& buffer)
{
    for (;;) {
        char chunk[WriterHook::MAXIMUM_LINE];
        unsigned error = 0;
        long long const got = Platform::recvSocket(socket, chunk, sizeof chunk, error);
        if (got > 0) {
            buffer.append(chunk, static_cast<qsizetype>(got));
            // Bounds what a hook can make the writer store when it keeps sending. The test follows
            // the append, so the buffer may exceed the limit by up to one chunk before reading
            // stops.
            if (buffer.size() > 4 * WriterHook::MAXIMUM_LINE)
                return eHookTooLong;
            continue;
        }
        // The end wins even if bytes were read earlier in the same call, so a hook has to keep its
        // connection open until it has its answer.
        if (got == 0)
            return eHookEnded;
        Quarn::TCPError const mapped = Platform::recvError(error);
        if (mapped == Quarn::eTCPErrorWouldBlock)
            return eHookData;
        if (mapped != Quarn::eTCPErrorInterrupted)
            return eHookEnded;
    }
}

// Takes the first whole line out of buffer.
bool takeLine(QByteArray& buffer, QString& line)
{
    qsizetype const end = buffer.indexOf('\n');
    if (end < 0)
        return false;
    // Trimming also removes a carriage return: "freeze 60\r\n" becomes "freeze 60". Bytes after
    // the newline stay in buffer for the next call, so a request sent early is not lost.
    line = QString::fromUtf8(buffer.left(end)).trimmed();
    buffer.remove(0, end + 1);
    return true;
}

// The group whose members may use the hooks besides root ("AdminGroup"); -1
// when none is set or it is unknown.
long long adminGroup()
{
    QString name;
    Platform::Registry const registry;
    if (registry.readString(QStringLiteral("SOFTWARE\\Quarn Software"), QStringLiteral("AdminGroup"), name) !=
            Platform::Registry::eRegistryOk ||
        name.trimmed().isEmpty())
        return -1;
    unsigned gid = 0;
    unsigned error = 0;
    if (!Platform::groupIdByName(name.trimmed(), gid, error)) {
        TRACEFILE(0) << "Unknown admin group" << name << Platform::errorText(error);
        return -1;
    }
    return gid;
}

// Milliseconds until the deadline, for use as a wait's time-out. A passed deadline gives 0 and
// never a negative number, because -1 means waiting without end. The upper cap of 1073741824 keeps
// the value within an int.
int remainingMs(std::chrono::steady_clock::time_point const& deadline)
{
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1LL << 30));
}

} // namespace

// One hook's snapshot set. Its event is set when the hub's answer came for
// it; the flags are guarded by the writer's lock.
struct KeldramWriter::SnapshotSet {
    // The deadline starts when the set is created, so a single time-out covers the wait for the
    // hub, the freeze and any hold. With 60 seconds, a hub that answers after 10 leaves 50 for the
    // rest.
    explicit SnapshotSet(QString const& id, int seconds)
        : msId(id), miSeconds(seconds), moDeadline(Clock::now() + std::chrono::seconds(seconds))
    {
        unsigned error = 0;
        miEvent = Platform::createEvent(error);
    }
    // Sets are shared by pointer between the lists and the hook threads, so the event is closed
    // only when the last of them lets go of the set.
    ~SnapshotSet() { Platform::closeEventDescriptor(miEvent); }

    QString const msId;
    int const miSeconds;
    Clock::time_point const moDeadline;
    int miEvent = -1;
    // Tells an answered set from one still waiting: signalled without granted means refused or
    // stopped.
    bool mbSignalled = false;
    bool mbGranted = false;
    // True from the moment the hook's thread accepts the grant until the set is thawed or the link
    // ends. thawSet() counts a set down only while this is true, so thawing twice does no harm.
    bool mbHolding = false;
};

QString const KeldramWriter::NAME = QStringLiteral("KeldramWriter");

KeldramWriter::KeldramWriter()
    : miListener(-1), miExitEvent(-1), miWakeEvent(-1), miAdminGroup(-1), muiSessionCount(0), mbExiting(false),
      mbFrozen(false), mbFreezeOutstanding(false), muiFreezeCount(0), muiUndecided(0), muiNextSet(1)
{
}

KeldramWriter::~KeldramWriter()
{
    // The control thread and the hook threads wait on the exit event and the listener, so they are
    // joined before any of these descriptors is closed.
    if (moControl.joinable()) {
        Platform::setEvent(miExitEvent);
        moControl.join();
    }
    reapSessions(true);
    if (miListener >= 0) {
        Platform::closeSocket(miListener);
        Platform::removeLocalSocket(msControlPath);
    }
    Platform::closeEventDescriptor(miExitEvent);
    Platform::closeEventDescriptor(miWakeEvent);
}

// Falls back to DEFAULT_PORT when the variable is unset, is not a number or is out of range:
// "70000" and "0" both give the default.
unsigned KeldramWriter::hubPort()
{
    bool ok = false;
    unsigned const port = qgetenv("QUARN_WRITER_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : DEFAULT_PORT;
}

// Returns 1 only if the events or the link to the hub cannot be made. A missing configuration or
// control socket is logged and still returns 0.
int KeldramWriter::run()
{
    TRACEFILE(4) << "IN:run";
    {
        std::lock_guard<std::mutex> lock(moPipeMutex);
        mbExiting = false;
        mbFrozen = false;
        mbFreezeOutstanding = false;
        muiFreezeCount = 0;
        muiUndecided = 0;
    }
    unsigned error = 0;
    miExitEvent = Platform::createEvent(error);
    // Left at -1 when the first event failed, so that the one test below covers both.
    miWakeEvent = miExitEvent >= 0 ? Platform::createEvent(error) : -1;
    if (miWakeEvent < 0) {
        TRACEFILE(0) << "Exception:"
                     << "Internal Error: could not create event";
        return 1;
    }
    if (!connectToHub()) {
        TRACEFILE(0) << "Exception:"
                     << "Failed to connect socket pipe";
        return 1;
    }
    using Quarn::FixedPath;
    if (!FixedPath::initialize()) {
        TRACEFILE(0) << "No registry entry for 'Quarn Software'";
    } else if (FixedPath::repository().isEmpty() || FixedPath::catalogStoreSaves().isEmpty()) {
        TRACEFILE(0) << "Do not have registry entries for Repository and CatalogStore";
    } else {
        TRACEFILE(2) << "Repository" << FixedPath::repository() << "RepositoryStores" << FixedPath::repositoryStores()
                     << "RepositoryStreams" << FixedPath::repositoryStreams() << "CatalogStore"
                     << FixedPath::catalogStoreSaves();
        // Read before the control socket is opened, because the listener is created with this
        // group and the check of each peer uses it again.
        miAdminGroup = adminGroup();
        if (!openControlSocket()) {
            TRACEFILE(0) << "Failed to initialize writer";
        } else {
            // Started first, because messageLoop() keeps this thread until the link to the hub
            // ends.
            moControl = std::thread([this] { controlLoop(); });
            messageLoop();
            shutdownSequence();
        }
    }
    mpoLink.reset();
    TRACEFILE(4) << "OUT:run";
    return 0;
}

// ------------------------------------------------------------------ the link

bool KeldramWriter::connectToHub()
{
    Quarn::NetAddress const hub(QHostAddress::LocalHost, hubPort());
    mpoLink.reset(new Quarn::TCPSocketData(QStringLiteral("VazPipe"), hub));
    if (!mpoLink->complete(CONNECT_MS)) {
        TRACEFILE(0) << "Failed to connect to" << hub.getAddressString();
        mpoLink.reset();
        return false;
    }
    unsigned error = 0;
    if (!Platform::setAbortiveClose(mpoLink->socket(), error))
        TRACEFILE(0) << "Failed to set no linger for socket" << Platform::errorText(error);
    return true;
}

// Fills exactly size bytes or returns false. The stream may deliver a message in pieces, so the
// count goes on from got. The wait has no time limit, as the hub may stay silent for long; the end
// of the link is what breaks it off.
bool KeldramWriter::readFromHub(char* data, qsizetype size, char const* what)
{
    qsizetype got = 0;
    while (got < size) {
        TRACEFILE(4) << "Wait for" << static_cast<long long>(size - got) << "bytes of" << what;
        unsigned const received = mpoLink->recv(data + got, static_cast<unsigned>(size - got));
        if (received > 0) {
            got += received;
            TRACEFILE(4) << "Got" << received << "bytes of" << what;
            continue;
        }
        Quarn::TCPError const error = mpoLink->lastError();
        unsigned signalled = 0;
        unsigned waitError = 0;
        if (mpoLink->isValid() && (error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted) &&
            Platform::waitSocket(mpoLink->socket(), Platform::eSocketReadable, -1, signalled, waitError) !=
                Platform::eSocketWaitFailed)
            continue;
        TRACEFILE(4) << "Failed to read" << static_cast<long long>(size - got) << "bytes of" << what;
        return false;
    }
    return true;
}

// A message is a 4-byte little-endian count of UTF-16 units followed by two bytes for each unit.
// "Hello" arrives as the count 5 and 10 bytes of text. The loop ends when the link does, or on a
// count above the limit.
void KeldramWriter::messageLoop()
{
    for (;;) {
        char count[4];
        if (!readFromHub(count, 4, "message size")) {
            TRACEFILE(2) << "Failed to read message size from pipe";
            return;
        }
        quint32 const units = qFromLittleEndian<quint32>(count);
        // Checked before the buffer is allocated, so a wrong count cannot ask for a huge amount of
        // memory.
        if (units > MAXIMUM_TEXT_UNITS) {
            TRACEFILE(0) << "The hub sent a message of" << units << "characters, more than the writer reads";
            return;
        }
        QByteArray body(2 * static_cast<qsizetype>(units), Qt::Uninitialized);
        if (units > 0 && !readFromHub(body.data(), body.size(), "message body")) {
            TRACEFILE(2) << "Failed to read message from pipe";
            return;
        }
        QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(qFromLittleEndian<quint16>(body.constData() + 2 * i));
        TRACEFILE(4) << "Got" << text;
        std::unique_lock<std::mutex> lock(moPipeMutex);
        bool wait = false;
        handleText(text, wait);
        if (wait) {
            TRACEFILE(4) << "Wait for frozen event";
            // The next message is not handled until each granted set has taken its hold. The wait
            // gives up the mutex meanwhile, which the hook threads need in order to lower
            // muiUndecided.
            moFrozenEvent.wait(lock, [this] { return muiUndecided == 0 || mbExiting; });
        }
    }
}

// Called with moPipeMutex held. Sets wait only when a freeze was granted to at least one set.
void KeldramWriter::handleText(QString const& text, bool& wait)
{
    if (text == QStringLiteral("Hello")) {
        TRACEFILE(2) << "Start of day";
        return;
    }
    mbFreezeOutstanding = false;
    if (text == QStringLiteral("Success")) {
        // The sets that asked may all have given up before the answer came. Nobody would ever thaw
        // this freeze, so it is returned at once and mbFrozen stays false.
        if (mtWaitingList.empty()) {
            TRACEFILE(2) << "Frozen but no threads waiting";
            sendToHub(THAW);
            return;
        }
        mbFrozen = true;
        // Sets are counted at the grant, not when their threads wake. With two sets granted, one
        // that thaws early lowers the count from 2 to 1 and the freeze stays in force for the
        // other.
        muiFreezeCount += static_cast<unsigned>(mtWaitingList.size());
        muiUndecided += static_cast<unsigned>(mtWaitingList.size());
        TRACEFILE(4) << "reset frozen event";
        wait = true;
        signalWaiters(true);
        return;
    }
    // Any other answer refuses the freeze.
    signalWaiters(false);
}

// Gives all waiting sets the same answer. The flags are written before the event is set, and a
// woken thread reads them under the mutex that the caller holds here.
void KeldramWriter::signalWaiters(bool granted)
{
    for (SetPointer const& set : mtWaitingList) {
        TRACEFILE(4) << "Set event" << set->msId;
        set->mbSignalled = true;
        set->mbGranted = granted;
        Platform::setEvent(set->miEvent);
    }
    mtWaitingList.clear();
}

// Callers hold moPipeMutex, so two messages cannot mix on the link. "Freeze" has 6 characters and
// goes out as 4 + 12 = 16 bytes. After the shutdown has dropped the link this does nothing, so
// late thaws need no check of their own.
void KeldramWriter::sendToHub(QString const& text)
{
    if (!mpoLink)
        return;
    TRACEFILE(4) << "Send" << static_cast<int>(text.size()) << "character message" << text << "to hub";
    QByteArray bytes(4 + 2 * text.size(), Qt::Uninitialized);
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), bytes.data());
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text[i].unicode(), bytes.data() + 4 + 2 * i);
    qsizetype sent = 0;
    // One deadline for the whole message: partial sends do not extend it, which limits how long
    // the mutex is kept.
    auto const deadline = Clock::now() + std::chrono::milliseconds(SEND_MS);
    while (sent < bytes.size()) {
        unsigned const done = mpoLink->send(bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent));
        if (done > 0) {
            sent += done;
            continue;
        }
        unsigned signalled = 0;
        unsigned error = 0;
        Quarn::TCPError const failure = mpoLink->lastError();
        if (mpoLink->isValid() && (failure == Quarn::eTCPErrorWouldBlock || failure == Quarn::eTCPErrorInterrupted) &&
            remainingMs(deadline) > 0 &&
            Platform::waitSocket(mpoLink->socket(), Platform::eSocketWritable, remainingMs(deadline), signalled,
                                 error) == Platform::eSocketWaitReady)
            continue;
        TRACEFILE(0) << (sent < 4 ? "Failed to write message size" : "Failed to write message body");
        return;
    }
    TRACEFILE(4) << "Wrote" << static_cast<long long>(sent) << "bytes";
}

// Runs once the message loop has ended. Under the lock it refuses the waiting and pending sets,
// lets go of the held ones and drops the link; only then does it stop the threads.
void KeldramWriter::shutdownSequence()
{
    {
        std::lock_guard<std::mutex> lock(moPipeMutex);
        mbExiting = true;
        TRACEFILE(2) << "Exiting";
        if (!mtWaitingList.empty())
            TRACEFILE(2) << "Release" << static_cast<unsigned>(mtWaitingList.size()) << "freeze threads";
        signalWaiters(false);
        if (!mtPendingList.empty())
            TRACEFILE(2) << "Release" << static_cast<unsigned>(mtPendingList.size()) << "pending freeze threads";
        for (SetPointer const& set : mtPendingList) {
            // mbGranted is still false, so the hook's thread reports a failure.
            set->mbSignalled = true;
            Platform::setEvent(set->miEvent);
        }
        mtPendingList.clear();
        // Held sets end with the link: the hub thaws what the writer held.
        for (SetPointer const& set : mtHeldList)
            set->mbHolding = false;
        mtHeldList.clear();
        mpoLink.reset();
        moFrozenEvent.notify_all();
    }
    // Every hook thread and the control thread end now.
    Platform::setEvent(miExitEvent);
    if (moControl.joinable())
        moControl.join();
    reapSessions(true);
}

// ------------------------------------------------------------- the snapshot sets

void KeldramWriter::enqueue(SetPointer const& set)
{
    // A set that arrives during a freeze does not join it but waits for the next one. Otherwise a
    // steady flow of new sets could keep the repository frozen without end.
    if (mbFrozen) {
        TRACEFILE(4) << "Waiting for" << muiFreezeCount << "sessions to thaw";
        mtPendingList.push_back(set);
        return;
    }
    mtWaitingList.push_back(set);
    TRACEFILE(4) << static_cast<unsigned>(mtWaitingList.size()) << "sessions waiting to freeze";
    // A set that joins shares the request already on its way.
    if (!mbFreezeOutstanding) {
        mbFreezeOutstanding = true;
        sendToHub(FREEZE);
    }
}

void KeldramWriter::releaseSet(SetPointer const& set)
{
    // A set is in one of these lists at most; removing it from the other changes nothing.
    // mbFreezeOutstanding stays as it is, so a set that comes before the answer still shares the
    // request.
    mtWaitingList.remove(set);
    mtPendingList.remove(set);
    // A freeze granted once nobody waits is thawed when its answer comes.
}

// Called with moPipeMutex held. The caller may pass a set that is not in the held list or has
// already been thawed; only a set that still holds lowers the count.
void KeldramWriter::thawSet(SetPointer const& set)
{
    mtHeldList.remove(set);
    if (!set->mbHolding)
        return;
    set->mbHolding = false;
    if (muiFreezeCount > 0)
        --muiFreezeCount;
    if (muiFreezeCount > 0 || !mbFrozen)
        return;
    // The last set that held the freeze let it go.
    sendToHub(THAW);
    mbFrozen = false;
    if (!mtPendingList.empty()) {
        // The waiting list is empty here: the grant cleared it, and enqueue() uses the pending
        // list while frozen. The swap therefore moves all pending sets into one new request, sent
        // after the thaw.
        mtWaitingList.swap(mtPendingList);
        mbFreezeOutstanding = true;
        sendToHub(FREEZE);
    }
}

// ----------------------------------------------------------------- the hooks

bool KeldramWriter::openControlSocket()
{
    msControlPath = WriterHook::socketPath();
    unsigned error = 0;
    miListener = msControlPath.isEmpty() ? -1 : Platform::listenLocalSocket(msControlPath, miAdminGroup, error);
    if (miListener < 0) {
        TRACEFILE(0) << "Failed to create the control socket" << msControlPath << Platform::errorText(error);
        return false;
    }
    TRACEFILE(2) << "Hooks connect to" << msControlPath;
    return true;
}

void KeldramWriter::controlLoop()
{
    unsigned error = 0;
    int const waitSet = Platform::createWaitSet(error);
    if (waitSet < 0 || !Platform::addToWaitSet(waitSet, miExitEvent, 0, error) ||
        !Platform::addToWaitSet(waitSet, miWakeEvent, 1, error) ||
        !Platform::addToWaitSet(waitSet, miListener, 2, error)) {
        TRACEFILE(0) << "Failed to wait for hooks" << Platform::errorText(error);
        Platform::closeEventDescriptor(waitSet);
        return;
    }
    for (;;) {
        // Sleeps until the nearest deadline of a held set, or without limit when none is held.
        // With 40 and 15 seconds left, the time-out is 15000 ms.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(moPipeMutex);
            for (SetPointer const& set : mtHeldList) {
                int const left = remainingMs(set->moDeadline);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        unsigned key = 0;
        Platform::WaitResultE const result = Platform::waitForAny(waitSet, timeout, key, error);
        if (result == Platform::eWaitReady && key == 0)
            break;
        // Waking is all this event is for: the next turn works out the time-out again with the
        // newly held set.
        if (result == Platform::eWaitReady && key == 1)
            Platform::resetEvent(miWakeEvent);
        expireHeldSets();
        reapSessions(false);
        if (result != Platform::eWaitReady || key != 2)
            continue;
        // Takes all connections that are ready, until accepting fails, before going back to the
        // wait.
        for (;;) {
            int const hook = Platform::acceptLocalSocket(miListener, error);
            if (hook < 0)
                break;
            Platform::LocalPeerS peer;
            if (!Platform::localSocketPeer(hook, peer, error) ||
                !Platform::localPeerIsAdministrator(peer, miAdminGroup)) {
                TRACEFILE(0) << "Refused a hook of user" << peer.muiUid << "process" << peer.muiPid;
                answerHook(hook,
                           WriterHook::FAILED + QStringLiteral(" only root and the suite's admin group may freeze"));
                Platform::closeSocket(hook);
                continue;
            }
            if (muiSessionCount.load() >= MAXIMUM_HOOKS) {
                TRACEFILE(0) << "Refused a hook: too many at once";
                answerHook(hook, WriterHook::FAILED + QStringLiteral(" too many hooks at once"));
                Platform::closeSocket(hook);
                continue;
            }
            TRACEFILE(4) << "Hook of user" << peer.muiUid << "process" << peer.muiPid;
            // Raised here rather than in the new thread, so that the test above already counts a
            // hook whose thread has not yet run.
            ++muiSessionCount;
            Session session;
            session.mpoDone = std::make_shared<std::atomic<bool>>(false);
            std::shared_ptr<std::atomic<bool>> const done = session.mpoDone;
            session.moThread = std::thread([this, hook, done] {
                serveHook(hook);
                Platform::closeSocket(hook);
                --muiSessionCount;
                // The last step of the thread, so joining a session marked as done hardly waits.
                done->store(true);
            });
            mtSessions.push_back(std::move(session));
        }
    }
    Platform::closeEventDescriptor(waitSet);
}

void KeldramWriter::expireHeldSets()
{
    std::lock_guard<std::mutex> lock(moPipeMutex);
    // Goes through a copy, because thawSet() removes the set from mtHeldList and would invalidate
    // the iterator. The copied pointers also keep each set alive during its turn.
    for (SetPointer const& set : std::list<SetPointer>(mtHeldList)) {
        if (remainingMs(set->moDeadline) > 0)
            continue;
        TRACEFILE(2) << "Held set" << set->msId << "was not thawed within" << set->miSeconds << "seconds, give it up";
        thawSet(set);
    }
}

// Needs no lock: the control thread calls this while it runs, and the other callers only after
// joining it. With all set it waits for threads still at work, so the exit event must have been
// set before.
void KeldramWriter::reapSessions(bool all)
{
    for (auto it = mtSessions.begin(); it != mtSessions.end();) {
        if (!all && !it->mpoDone->load()) {
            ++it;
            continue;
        }
        it->moThread.join();
        it = mtSessions.erase(it);
    }
}

// Handles one request per connection, "freeze <seconds>" or "thaw". The caller closes the socket
// afterwards.
void KeldramWriter::serveHook(int socket)
{
    unsigned error = 0;
    int const waitSet = Platform::createWaitSet(error);
    if (waitSet < 0 || !Platform::addToWaitSet(waitSet, miExitEvent, EXIT_KEY, error) ||
        !Platform::addToWaitSet(waitSet, socket, HOOK_KEY, error)) {
        answerHook(socket, WriterHook::FAILED + QStringLiteral(" internal error"));
        Platform::closeEventDescriptor(waitSet);
        return;
    }
    QByteArray buffer;
    QString line;
    // One deadline for the whole first line, so a hook that sends it byte by byte gains no extra
    // time.
    auto const deadline = Clock::now() + std::chrono::milliseconds(FIRST_LINE_MS);
    while (!takeLine(buffer, line)) {
        unsigned key = 0;
        if (Platform::waitForAny(waitSet, remainingMs(deadline), key, error) != Platform::eWaitReady ||
            key == EXIT_KEY || readHook(socket, buffer) != eHookData) {
            Platform::closeEventDescriptor(waitSet);
            return;
        }
    }
    QStringList const words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    // "freeze 60" is accepted, while "freeze", "freeze 0" and "freeze 60 now" are answered as
    // unknown requests.
    int const seconds = words.size() == 2 ? words[1].toInt(&ok) : 0;
    if (words.size() == 2 && words[0] == QStringLiteral("freeze") && ok && seconds > 0 &&
        seconds <= WriterHook::MAXIMUM_TIMEOUT_SECONDS)
        serveFreeze(socket, waitSet, buffer, seconds);
    else if (line == QStringLiteral("thaw"))
        thawHeldSets(socket);
    else
        answerHook(socket, WriterHook::FAILED + QStringLiteral(" unknown request"));
    Platform::closeEventDescriptor(waitSet);
}

// First waits for the hub's answer, then keeps the freeze until the hook ends it, hands it over,
// goes away or runs out of time. buffer may already hold lines that followed the first one; they
// are acted on only after the grant.
void KeldramWriter::serveFreeze(int socket, int waitSet, QByteArray& buffer, int seconds)
{
    SetPointer set;
    {
        std::lock_guard<std::mutex> lock(moPipeMutex);
        set = std::make_shared<SnapshotSet>(QStringLiteral("{set-%1}").arg(muiNextSet++), seconds);
        TRACEFILE(4) << "IN:OnPrepareSnapshot" << set->msId << "time-out" << seconds;
        if (mbExiting) {
            answerHook(socket, WriterHook::FAILED + QStringLiteral(" the writer is stopping"));
            return;
        }
        enqueue(set);
    }
    unsigned error = 0;
    Platform::addToWaitSet(waitSet, set->miEvent, SET_KEY, error);
    // Until the hub's answer: the hook may go (an abort), the time-out may pass.
    QString abort;
    for (;;) {
        unsigned key = 0;
        Platform::WaitResultE const result = Platform::waitForAny(waitSet, remainingMs(set->moDeadline), key, error);
        std::unique_lock<std::mutex> lock(moPipeMutex);
        // Tested before the result of the wait, so an answer that came at the same time as a
        // time-out or a hang-up wins. A granted set is already counted in muiUndecided, and the
        // message loop waits until this thread has lowered it.
        if (set->mbSignalled)
            break;
        if (result == Platform::eWaitReady && key == HOOK_KEY && readHook(socket, buffer) == eHookData)
            continue;
        if (result == Platform::eWaitTimeout)
            abort = QStringLiteral(" no answer from the hub within %1 seconds").arg(seconds);
        else if (result == Platform::eWaitReady && key == EXIT_KEY)
            abort = QStringLiteral(" the writer is stopping");
        TRACEFILE(2) << "Set" << set->msId << "given up before the freeze";
        releaseSet(set);
        // Released before answering, since a slow hook could otherwise hold up all the others.
        lock.unlock();
        if (!abort.isEmpty())
            answerHook(socket, WriterHook::FAILED + abort);
        return;
    }
    // The event is not reset after it was set, so leaving it in the wait set could end the later
    // waits at once.
    Platform::removeFromWaitSet(waitSet, set->miEvent);
    bool exiting = false;
    {
        std::lock_guard<std::mutex> lock(moPipeMutex);
        exiting = mbExiting;
        if (set->mbGranted) {
            // Taken even when the writer is already stopping, which keeps muiUndecided in balance;
            // the exit event then ends the set below.
            set->mbHolding = true;
            --muiUndecided;
            moFrozenEvent.notify_all();
            TRACEFILE(4) << "Set frozen event" << set->msId;
        } else if (mbExiting) {
            TRACEFILE(2) << "Exiting, non-retryable failure";
        } else {
            TRACEFILE(2) << "Freeze failed, retryable failure";
        }
    }
    if (!set->mbGranted) {
        answerHook(socket, WriterHook::FAILED + (exiting ? QStringLiteral(" the writer's link to the hub has ended")
                                                         : QStringLiteral(" the repository could not be frozen")));
        return;
    }
    answerHook(socket, WriterHook::FROZEN);
    TRACEFILE(4) << "OUT:OnPrepareSnapshot" << set->msId;

    // Frozen: until the hook's thaw or hand-over, its end (an abort) or the
    // time-out.
    QString reply;
    // Looks in the buffer before waiting: a line that came along with earlier data causes no new
    // event on the socket.
    for (;;) {
        QString line;
        if (takeLine(buffer, line)) {
            if (line == QStringLiteral("hold")) {
                std::lock_guard<std::mutex> lock(moPipeMutex);
                if (set->mbHolding) {
                    TRACEFILE(4) << "Hold" << set->msId;
                    // From here the set outlives its connection. It ends by a "thaw" on another
                    // connection, at its original deadline or with the link.
                    mtHeldList.push_back(set);
                    // The control thread may be asleep with a time-out worked out before this set
                    // was held.
                    Platform::setEvent(miWakeEvent);
                    reply = WriterHook::HELD;
                } else {
                    reply = WriterHook::ABORTED + QStringLiteral(" the writer's link to the hub has ended");
                }
                break;
            }
            std::lock_guard<std::mutex> lock(moPipeMutex);
            TRACEFILE(4) << "IN:OnThaw" << set->msId;
            bool const holding = set->mbHolding;
            // Any line other than "hold" gives up the freeze, an unknown one included; only the
            // reply differs.
            thawSet(set);
            if (line != QStringLiteral("thaw"))
                reply = WriterHook::FAILED + QStringLiteral(" unknown request");
            else if (holding)
                reply = WriterHook::THAWED;
            else
                reply = WriterHook::ABORTED + QStringLiteral(" the writer's link to the hub has ended");
            break;
        }
        unsigned key = 0;
        Platform::WaitResultE const result = Platform::waitForAny(waitSet, remainingMs(set->moDeadline), key, error);
        if (result == Platform::eWaitReady && key == HOOK_KEY) {
            HookReadE const read = readHook(socket, buffer);
            if (read == eHookData)
                continue;
            if (read == eHookTooLong)
                reply = WriterHook::FAILED + QStringLiteral(" request too long");
            // A hook that went away gets no reply, so reply stays empty unless the request was too
            // long.
            TRACEFILE(2) << "IN:OnAbort" << set->msId;
        } else if (result == Platform::eWaitReady && key == EXIT_KEY) {
            reply = WriterHook::ABORTED + QStringLiteral(" the writer is stopping");
        } else {
            TRACEFILE(2) << "Set" << set->msId << "was not thawed within" << seconds << "seconds, give it up";
            reply = WriterHook::ABORTED + QStringLiteral(" the freeze lasted longer than %1 seconds").arg(seconds);
        }
        std::lock_guard<std::mutex> lock(moPipeMutex);
        thawSet(set);
        break;
    }
    if (!reply.isEmpty())
        answerHook(socket, reply);
}

// Thaws every held set, whichever hook made it, and answers with their number, such as 2 for two.
// Sets whose hooks are still connected without a hold are not touched, so the repository may stay
// frozen for them.
void KeldramWriter::thawHeldSets(int socket)
{
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(moPipeMutex);
        for (SetPointer const& set : std::list<SetPointer>(mtHeldList)) {
            TRACEFILE(4) << "IN:OnThaw" << set->msId;
            thawSet(set);
            ++count;
        }
    }
    // Answered after the lock is released, as sending to a slow hook may take a while.
    if (count == 0)
        answerHook(socket,
                   WriterHook::FAILED + QStringLiteral(" nothing is frozen (a freeze ends after its time-out)"));
    else
        answerHook(socket, WriterHook::THAWED + QStringLiteral(" %1").arg(count));
}
