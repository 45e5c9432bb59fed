/*
 * Takes packets from the Logger queue and gets log records to the master's log keeper, at once or
 * by way of a queue on disk. A chain of notices decides which: the node manager's ready notice
 * leads to a request for master states, a reachable master to a registration for its log keeper,
 * and that log keeper's ready notice to a replay. Until then records gather in a batch in memory,
 * flushed on time, on size, before another kind of message is handled and at exit. Handlers run
 * inside the loop and share the batch, queue and ready flag without locks.
 */
#include "hub/hublogger.h"

#include "hub/hubmain.h"
#include "hub/hubsender.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::PagedQueue;
using Quarn::XmlList;

namespace {

// The size arguments of the record queue.
constexpr std::uint64_t BUFFER_PAGE_SIZE = 10485760;
constexpr std::uint64_t BUFFER_POLL_INTERVAL = 0;

// Used until setReadyRetryDelay replaces it. The delay starts when the router answers that the log
// keeper will not become ready, not when the registration was sent.
constexpr std::chrono::milliseconds DEFAULT_READY_RETRY_DELAY(30000);

// Records gathered into one batch record of the queue, at most, and how long
// the first of them waits for others.
constexpr unsigned BATCH_RECORDS = 512;
// Counted from the first record of a batch; later records do not push the flush back.
constexpr std::chrono::milliseconds BATCH_DELAY(100);
// How long the logger goes on keeping records after its exit request: the
// hub stops within its promised time whatever the backlog.
constexpr std::chrono::milliseconds EXIT_BUDGET(3000);

// The type has to be tested first: the cast to MsgPacket is valid only for a packet of that type,
// and the && keeps it from being reached for others.
bool isLogRecord(Quarn::IpcPacket const& packet)
{
    return packet.type() == Quarn::IpcPacket::eIpcTypeMsg &&
           static_cast<Quarn::MsgPacket const&>(packet).name() == QLatin1String("LogKeeperLocalWriteLog");
}
// The bytes the buffer on disk may hold: a flood of records while no log
// keeper listens must not fill the disk.
constexpr std::uint64_t DEFAULT_BUFFER_LIMIT = 64ull << 20;

// The key that marks a queue record as a batch of "buffer" items; a record
// without it is a single log record (as earlier runs wrote them).
QString const BATCH_KEY = QStringLiteral("HubLoggerBatch");

// A queue set aside is named after the queue's own file name, a dash and a
// number of this many digits, counting up from 1.
constexpr int ASIDE_DIGITS = 8;

// Carries its dot, so it can be appended to a base path as it is; queueFiles strips the dot again
// because its prefix already ends in one.
QString const STATE_SUFFIX = QStringLiteral(".state");

// Whether the sender is the one the message belongs to; a refusal is traced.
bool fromOwner(bool owner, Msg const& message)
{
    // The handlers that call this answer eHubResultOk on a refusal, so a message from the wrong
    // sender is dropped without stopping the loop.
    if (!owner)
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore" << message.name() << "from invalid source" << message.source());
    return owner;
}

unsigned localDate()
{
    // A system time of 1700000000123 becomes 1700000000, which still fits a 32-bit unsigned.
    return static_cast<unsigned>(Quarn::Context::systemTime() / 1000);
}

// A record of the hub's own at level 1.
XmlList hubRecord(QString const& text)
{
    XmlList body;
    body.set(QStringLiteral("Category"), QStringLiteral("Log"), XmlList::eSetModify);
    body.set(QStringLiteral("Level"), 1, XmlList::eSetModify);
    body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    // Source and LocalDate are the fields localWriteLog stamps on records from others. The hub's
    // own records go straight to keepRecord or the log keeper, so they have to be given both here.
    body.set(QStringLiteral("Source"), hubMachineName().fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("LocalDate"), localDate(), XmlList::eSetModify);
    return body;
}

bool isPageSuffix(QString const& suffix)
{
    // Page files end in exactly 16 lowercase hexadecimal digits: "000000000000000a" is accepted,
    // while "A" for the last digit or a shorter suffix is not, so an unrelated file in the
    // directory is left alone.
    if (suffix.size() != 16)
        return false;
    return std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

bool isDigits(QString const& text)
{
    // Accepts ASCII digits only, and refuses an empty text, for which all_of alone would answer
    // true.
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// The names of the files of the queue called `stem` in `directory`: its state
// file and its page files.
QStringList queueFiles(QDir const& directory, QString const& stem)
{
    QStringList files;
    // The dot belongs to the prefix so that the files of queues set aside do not match: for
    // "logbuffer" this finds "logbuffer.state" but not "logbuffer-00000001.state".
    QString const prefix = stem + QLatin1Char('.');
    for (QString const& name : directory.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
        QString const suffix = name.mid(prefix.size());
        if (suffix == STATE_SUFFIX.mid(1) || isPageSuffix(suffix))
            files.append(name);
    }
    return files;
}

// The names of the queues set aside from the queue called `stem`, oldest
// first, whether or not their state file is still there.
QStringList asideStems(QDir const& directory, QString const& stem)
{
    QStringList stems;
    QString const prefix = stem + QLatin1Char('-');
    for (QString const& name : directory.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
        // Takes what lies between the dash and the first dot: "logbuffer-00000002.state" gives
        // "00000002". The page files of that queue give the same number, hence the test for
        // duplicates below.
        QString const number = name.mid(prefix.size()).section(QLatin1Char('.'), 0, 0);
        if (number.size() == ASIDE_DIGITS && isDigits(number) && !stems.contains(prefix + number))
            stems.append(prefix + number);
    }
    // Sorting as text also sorts by number, because the numbers are padded with zeros to one
    // width. Replay relies on this for oldest first, and setAside for finding the highest number
    // last.
    stems.sort();
    return stems;
}

// Renames every file of the queue at `base` to the next free aside name in
// the same directory, so that a new queue can start there while the old
// records stay on disk. False when a file could not be renamed.
bool setAside(QString const& base)
{
    QFileInfo const info(base);
    QDir directory = info.absoluteDir();
    QString const stem = info.fileName();
    QStringList const files = queueFiles(directory, stem);
    if (files.isEmpty())
        return true;
    QStringList const earlier = asideStems(directory, stem);
    // Counts on from the highest number in use and does not fill gaps, so a newer queue sorts
    // behind the older ones. With "logbuffer" and a last stem of "logbuffer-00000007", the text
    // after the dash converts to 7 and the new stem is "logbuffer-00000008".
    unsigned const number = earlier.isEmpty() ? 1 : earlier.last().mid(stem.size() + 1).toUInt() + 1;
    QString const aside = stem + QStringLiteral("-%1").arg(number, ASIDE_DIGITS, 10, QLatin1Char('0'));
    bool renamed = true;
    for (QString const& file : files) {
        // Swaps the stem and keeps the suffix, so the files still form one queue under the new
        // base: "logbuffer.state" becomes "logbuffer-00000001.state".
        QString const target = aside + file.mid(stem.size());
        if (!directory.rename(file, target)) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to move log buffer file" << directory.filePath(file)
                                                    << "to" << target);
            renamed = false;
        }
    }
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Log buffer" << base << "set aside as" << directory.filePath(aside));
    return renamed;
}

} // namespace

// Starts with no log keeper known, so records are buffered until the notices say otherwise. The
// constructor only sees to the directory; the queue itself is opened in loop().
HubLogger::HubLogger(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name), msBufferPath(bufferPath()), muiBatched(0),
      muiBufferLimit(DEFAULT_BUFFER_LIMIT), muiBuffered(0), muiBufferDropped(0), mbMasterReachable(false),
      msMasterState(QStringLiteral("Unknown")), mbLogKeeperReady(false), mbReadyRetryDue(false),
      mtReadyRetryDelay(DEFAULT_READY_RETRY_DELAY)
{
    QString const directory = QFileInfo(msBufferPath).path();
    if (!QFileInfo(directory).isDir()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "HubLogger: creating log buffer directory");
        QDir().mkpath(directory);
    }
}

HubLogger::~HubLogger() = default;

QString HubLogger::bufferPath()
{
    // A base path rather than a file: the files on disk add the state or a page suffix to it, and
    // queues set aside add a dash and a number first.
    return Quarn::FixedPath::runtime() + QStringLiteral("/hublogger") + QStringLiteral("/logbuffer");
}

void HubLogger::registerHandlers()
{
    // The table is keyed by message name, and the handlers capture this, which is sound because
    // the table is a member and goes away with the logger.
    mtHandlers.insert(QStringLiteral("HubExitPost"), [this](Msg const& m, unsigned c) { return exitPost(m, c); });
    mtHandlers.insert(QStringLiteral("LogKeeperLocalWriteLog"),
                      [this](Msg const& m, unsigned c) { return localWriteLog(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrProcessReadyPost"),
                      [this](Msg const& m, unsigned c) { return handleProcessReady(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrProcessExitedPost"),
                      [this](Msg const& m, unsigned c) { return handleProcessExited(m, c); });
    mtHandlers.insert(QStringLiteral("NodeMgrMasterStatePost"),
                      [this](Msg const& m, unsigned c) { return masterState(m, c); });
}

void HubLogger::loop()
{
    process()->setState(HubManagerProcess::eStateRunning);
    // Records of an earlier run stay in the queue until they are replayed.
    openBuffer();
    // Counted after the queue is open, so that what earlier runs left on disk, queues set aside
    // included, counts against the limit from the start.
    muiBuffered = bufferedBytes();
    registerHandlers();
    // First link of the chain that leads to a log keeper. The answer arrives in
    // handleProcessReady, so the handlers have to be in the table by the time the loop runs.
    registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), nodeWardenAddress());
    for (;;) {
        // Has to come before batchDue is read: its report may begin a batch, and a wait without a
        // deadline would then leave that batch in memory until some other packet arrived.
        reportDropped();
        HubMsgQueue::PacketPointer packet;
        bool const batchDue = muiBatched != 0;
        if (mbReadyRetryDue || batchDue) {
            // The wait ends at whichever comes first. With a flush due in 100 ms and a retry in 30
            // s it ends after 100 ms, and the next turn waits for the retry alone.
            HubMsgQueue::Clock::time_point deadline = batchDue ? mtFlushAt : mtReadyRetryAt;
            if (batchDue && mbReadyRetryDue)
                deadline = std::min(mtFlushAt, mtReadyRetryAt);
            packet = dequeueForLogger(&deadline);
            // After a wait with a deadline, no packet means that something may be due, and the
            // loop goes on. After the wait without a deadline below, it means the end of the loop.
            if (!packet) {
                HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
                // Both deadlines are tested against one reading of the clock, and independently,
                // since both may have passed by now. If neither has, the next turn simply waits
                // again.
                if (batchDue && now >= mtFlushAt)
                    flushBatch();
                if (mbReadyRetryDue && now >= mtReadyRetryAt) {
                    // Cleared whether or not a registration follows. Only another refusal from the
                    // router, handled in handleProcessReady, sets it again, so there is one
                    // request per refusal.
                    mbReadyRetryDue = false;
                    if (moLogKeeper.isValid() && !mbLogKeeperReady) {
                        QTRACE(Quarn::eTraceHub, TraceNormal, << "Ask again to be told when" << moLogKeeper
                                                                << "is ready");
                        registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), moLogKeeper);
                    }
                }
                continue;
            }
        } else {
            packet = dequeueForLogger();
            if (!packet)
                break;
        }
        // Packets addressed to anything but the logger are skipped before they can flush the batch
        // or reach a handler.
        if (!(packet->destination() == hubLoggerAddress().binary()))
            continue;
        // Everything but a record may read the queue or change where records
        // go.
        if (!isLogRecord(*packet))
            flushBatch();
        HubResultE const result = HubMsgHandler(mtHandlers, packet);
        // Checked after the handler has added its record, so a flood is written in batches of 512
        // without waiting for the flush time.
        if (muiBatched >= BATCH_RECORDS)
            flushBatch();
        // The results differ only in what is traced, except for eHubResultExit, which ends the
        // loop below. A failed or unknown message does not stop the logger.
        switch (result) {
        case eHubResultOk:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Handler returned Ok");
            break;
        case eHubResultExit:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Have been asked to exit");
            break;
        case eHubResultFailed:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Handler failed");
            break;
        case eHubResultDeferred:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "packet defered");
            break;
        case eHubResultReady:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "ready packet received");
            break;
        case eHubResultNotHandled:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Unknown message received");
            break;
        }
        if (result == eHubResultExit)
            break;
    }
    // Reached from both ways out of the loop, the exit request and a wait that returned no packet,
    // so records still gathered in memory are written in either case.
    drainAtExit();
}

void HubLogger::drainAtExit()
{
    // Fixed once, before the first packet is taken, so a long backlog cannot extend it.
    HubMsgQueue::Clock::time_point const end = HubMsgQueue::Clock::now() + EXIT_BUDGET;
    std::size_t left = 0;
    for (;;) {
        // The current time serves twice: as a deadline that has already come, so that the queue is
        // emptied without waiting for more, and as the measure of the time spent so far.
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        HubMsgQueue::PacketPointer const packet = dequeueForLogger(&now);
        if (!packet)
            break;
        // Notices and master states still waiting are discarded: acting on one now could start a
        // replay or a registration while the thread is stopping.
        if (!isLogRecord(*packet) || !(packet->destination() == hubLoggerAddress().binary()))
            continue;
        // Past the limit the queue is still emptied, but records are only counted. If 5000 records
        // wait and 4000 are handled in time, the other 1000 appear as the number in the record
        // below.
        if (now >= end) {
            ++left;
            continue;
        }
        HubMsgHandler(mtHandlers, packet);
        if (muiBatched >= BATCH_RECORDS)
            flushBatch();
    }
    if (left != 0) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Stopping: dropped" << left << "log records that were still waiting");
        XmlList body = hubRecord(
            QCoreApplication::translate("HubLogger", "The hub stopped: %1 waiting log records were dropped").arg(left));
        keepRecord(body);
    }
    // Comes before the last flush, because this report and the one above may themselves have been
    // added to the batch.
    reportDropped();
    flushBatch();
}

HubResultE HubLogger::exitPost(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a exit message");
    // A request from anyone but the manager is answered with Ok, so the loop carries on as if it
    // had not come.
    if (message.source() == hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to exit by the manager");
        return eHubResultExit;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
    return eHubResultOk;
}

HubResultE HubLogger::localWriteLog(Msg const& message, unsigned)
{
    // Records come from the contexts and threads of this machine; other
    // machines write to their own hubs.
    if (!fromOwner(HubSender::isThisMachine(message.source()), message))
        return eHubResultOk;
    // The fields below are set on a clone, not on the body of the message. A message without a
    // valid body still yields a record, holding just those fields.
    XmlList body = message.body().clone();
    if (!body.isValid())
        body = XmlList();
    // Overwrites a Source given in the body with the machine from the message's address. LocalDate
    // likewise becomes the time at which the logger handled the record, which under a backlog is
    // later than when it was sent.
    body.set(QStringLiteral("Source"), message.source().machine().fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("LocalDate"), localDate(), XmlList::eSetModify);
    keepRecord(body);
    return eHubResultOk;
}

void HubLogger::keepRecord(XmlList& body)
{
    // A direct send cannot overtake gathered records: the ready flag is set while a notice is
    // handled, and the loop flushes the batch before it handles one.
    if (mbLogKeeperReady) {
        sendToLogKeeper(QStringLiteral("LogKeeperWriteLog"), body);
        return;
    }
    // Marks a record that will reach the log keeper late, through a replay. It is set on the
    // caller's list, which is why the parameter is not const.
    body.set(QStringLiteral("Historical"), true, XmlList::eSetModify);
    // The first record of a batch fixes the flush time. If it comes at 0 ms and others at 40 and
    // 90 ms, all three are written at about 100 ms, so a steady trickle cannot delay the write for
    // ever.
    if (muiBatched == 0) {
        moBatch = XmlList();
        mtFlushAt = std::chrono::steady_clock::now() + BATCH_DELAY;
    }
    // eSetCreate adds one more item under the same name, where eSetModify would replace the record
    // before it.
    moBatch.set(QStringLiteral("buffer"), body, XmlList::eSetCreate);
    ++muiBatched;
}

void HubLogger::flushBatch()
{
    if (muiBatched == 0)
        return;
    // Without this key drain would take the whole batch for a single log record.
    moBatch.set(BATCH_KEY, true, XmlList::eSetModify);
    QByteArray const bytes = moBatch.toBinary();
    // The count is kept aside because the batch is reset before the write. Whatever the outcome,
    // the next record begins a new batch, and a batch that could not be written is not tried again
    // here.
    unsigned const records = muiBatched;
    moBatch = XmlList();
    muiBatched = 0;
    // A batch is kept or dropped whole. With the default limit of 67108864 bytes and 67108000 on
    // disk, a batch of 1000 bytes would make 67109000 and is dropped, while one of 864 just fits.
    if (muiBuffered + static_cast<std::uint64_t>(bytes.size()) > muiBufferLimit) {
        if (muiBufferDropped == 0)
            QTRACE(Quarn::eTraceHub, TraceAlways, << "The log buffer" << msBufferPath << "is full: dropping records");
        // Counts records, not batches, because the number ends up in the text of reportDropped.
        // Only the first drop since the last report is traced.
        muiBufferDropped += records;
        return;
    }
    if (appendRecord(bytes))
        muiBuffered += static_cast<std::uint64_t>(bytes.size());
}

std::uint64_t HubLogger::bufferedBytes() const
{
    QFileInfo const info(msBufferPath);
    std::uint64_t bytes = 0;
    // The pattern has no dot after the name, unlike the one in queueFiles, so it takes in
    // "logbuffer-00000001.state" as well as "logbuffer.state": queues set aside use up the same
    // limit.
    for (QFileInfo const& file : info.absoluteDir().entryInfoList({info.fileName() + QLatin1Char('*')},
                                                                 QDir::Files | QDir::Hidden))
        bytes += static_cast<std::uint64_t>(file.size());
    return bytes;
}

void HubLogger::reportDropped()
{
    // Waiting until the buffer is below half its limit leaves room for the report and avoids a
    // report after every small drop. With a limit of 64 MiB it is written below 32 MiB, or as soon
    // as the log keeper is ready and the disk is not needed.
    if (muiBufferDropped != 0 && (mbLogKeeperReady || muiBuffered < muiBufferLimit / 2)) {
        std::uint64_t const lost = muiBufferDropped;
        // Reset before the report is kept, so drops from here on, even of the report itself, count
        // towards the next one.
        muiBufferDropped = 0;
        QTRACE(Quarn::eTraceHub, TraceAlways, << "The log buffer was full: dropped" << lost << "log records");
        XmlList body = hubRecord(
            QCoreApplication::translate("HubLogger", "The hub's log buffer was full: %1 log records were dropped")
                .arg(lost));
        keepRecord(body);
    }
    // These records were lost in the Logger queue before the loop saw them, so they are reported
    // apart from those the disk buffer refused.
    std::size_t const dropped = hubQueue(Quarn::MsgAddress::Logger)->takeDropped();
    if (dropped == 0)
        return;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "The log queue was full: dropped" << dropped << "log records");
    XmlList body = hubRecord(
        QCoreApplication::translate("HubLogger", "The hub's log queue was full: %1 log records were dropped")
            .arg(dropped));
    keepRecord(body);
}

HubResultE HubLogger::masterState(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isNodeWarden(message.source()), message))
        return eHubResultOk;
    // These traces come before the update and show the state that is about to be replaced.
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Reachable" << mbMasterReachable);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Master   " << moMasterName.fullName());
    QTRACE(Quarn::eTraceHub, TraceDebug, << "State    " << msMasterState);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got master state message" << message.body());
    msMasterState = message.getString(nullptr, QStringLiteral("State"));
    QTRACE(Quarn::eTraceHub, TraceNormal, << "master machine state is: " << msMasterState);
    if (msMasterState == QLatin1String("Authorized") || msMasterState == QLatin1String("Connected")) {
        QString const master = message.getString(nullptr, QStringLiteral("Master"));
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Master" << master);
        // Without a name no address for the log keeper can be built, so the reachable flag and the
        // current log keeper stay as they are until a state arrives that has one.
        if (master.isEmpty()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "master has no name yet");
            return eHubResultOk;
        }
        moMasterName = Quarn::MachineName(master);
        QTRACE(Quarn::eTraceHub, TraceNormal, << "master" << master << "is reachable");
        // Only the change from not reachable to reachable registers for the log keeper, so going
        // from "Connected" to "Authorized" does not send a second registration.
        if (!mbMasterReachable) {
            mbMasterReachable = true;
            QTRACE(Quarn::eTraceHub, TraceNormal, << "HubLogger: master log daemon is reachable");
            moLogKeeper = MsgAddress(moMasterName, QStringLiteral("LogKeeper"), QString());
            // A reachable master says nothing about its log keeper, so records are still buffered
            // until the router reports that one ready.
            mbLogKeeperReady = false;
            mbReadyRetryDue = false;
            registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), moLogKeeper);
        }
    } else if (msMasterState == QLatin1String("Unavailable") || msMasterState == QLatin1String("Unauthorized") ||
               msMasterState == QLatin1String("Unknown")) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "master not reachable");
        // Records are buffered from here on. The pending retry is cancelled too, so that the loop
        // does not wake for a log keeper it no longer waits for.
        if (mbMasterReachable) {
            moMasterName = Quarn::MachineName();
            mbMasterReachable = false;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Master log daemon not reachable");
            moLogKeeper.clear();
            mbLogKeeperReady = false;
            mbReadyRetryDue = false;
        }
    }
    // A state in neither group is remembered and traced but changes nothing else.
    return eHubResultOk;
}

HubResultE HubLogger::handleProcessReady(Msg const& message, unsigned)
{
    if (!fromOwner(message.source() == hubRouterAddress(), message))
        return eHubResultOk;
    MsgAddress const address(message.getXmlList(nullptr, QStringLiteral("Address")));
    bool const success = message.getBool(nullptr, QStringLiteral("Success"));
    // The same notice serves both registrations, so the address inside it, not the sender, tells
    // which process it is about. A notice about another process is ignored.
    if (address == nodeWardenAddress()) {
        if (success) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Node manager is ready. Query master status");
            // The answers to this request come to masterState, which takes over the search for the
            // log keeper.
            hubDeliver(Msg(Quarn::Authorization(), hubLoggerAddress(), nodeWardenAddress(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), XmlList()));
        } else {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Node manager is not ready");
        }
    } else if (moLogKeeper.isValid() && address == moLogKeeper) {
        if (success) {
            registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), moLogKeeper);
            mbLogKeeperReady = true;
            mbReadyRetryDue = false;
            // Runs inside the handler, before the loop takes another packet, so the backlog is
            // sent ahead of records that arrive from now on.
            replay();
        } else if (!mbLogKeeperReady) {
            // Told that it will not become ready (it is gone for now): ask
            // again later rather than buffer until the master changes.
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Master log daemon is not ready");
            // Only noted here; loop() watches the time and sends the new registration. The delay
            // starts afresh with each refusal.
            mbReadyRetryDue = true;
            mtReadyRetryAt = std::chrono::steady_clock::now() + mtReadyRetryDelay;
        }
    }
    return eHubResultOk;
}

HubResultE HubLogger::handleProcessExited(Msg const& message, unsigned)
{
    if (!fromOwner(message.source() == hubRouterAddress(), message))
        return eHubResultOk;
    MsgAddress const address(message.getXmlList(nullptr, QStringLiteral("Address")));
    // The address is kept, so the new registration waits for the same log keeper, and its ready
    // notice passes the same comparison in handleProcessReady.
    if (moLogKeeper.isValid() && address == moLogKeeper) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Master Log Daemon has exited. Wait for restart");
        // Records are buffered from now on; the log keeper stays the one to
        // wait for, and its next ready notice replays them.
        mbLogKeeperReady = false;
        registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), moLogKeeper);
    }
    return eHubResultOk;
}

bool HubLogger::openBuffer()
{
    // Lets go of the queue in use before its files are looked at, renamed or opened again.
    moBuffer = PagedQueue();
    QFileInfo const info(msBufferPath);
    QDir().mkpath(info.path());
    // Opening creates a fresh state file when there is none, and with it an
    // empty first page: page files left without their state go aside first.
    if (!QFileInfo::exists(msBufferPath + STATE_SUFFIX) && !queueFiles(info.absoluteDir(), info.fileName()).isEmpty())
        setAside(msBufferPath);
    moBuffer = PagedQueue(msBufferPath, BUFFER_PAGE_SIZE, BUFFER_POLL_INTERVAL);
    if (!moBuffer) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to open log buffer" << msBufferPath);
        // Second stage: files that cannot be opened are set aside with their records, and an empty
        // queue takes their place.
        return replaceBuffer();
    }
    moBuffer.receiver();
    return true;
}

bool HubLogger::replaceBuffer()
{
    // The order matters: the old queue is released, then its files are renamed, then a new one is
    // opened at the path this frees. Replay finds the old files later by their aside name.
    moBuffer = PagedQueue();
    setAside(msBufferPath);
    moBuffer = PagedQueue(msBufferPath, BUFFER_PAGE_SIZE, BUFFER_POLL_INTERVAL);
    if (!moBuffer) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to start a new log buffer" << msBufferPath);
        return false;
    }
    moBuffer.receiver();
    return true;
}

bool HubLogger::appendRecord(QByteArray const& record)
{
    PagedQueue::Result result = moBuffer.send(record.constData(), static_cast<unsigned>(record.size()));
    if (result == PagedQueue::eOk)
        return true;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to buffer log record" << result << "reopening" << msBufferPath);
    // Tries the same files first, so that the record lands behind the older ones; they are set
    // aside only if they cannot be opened.
    openBuffer();
    result = moBuffer.send(record.constData(), static_cast<unsigned>(record.size()));
    if (result == PagedQueue::eOk)
        return true;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Lost a log record: buffer still failing" << result);
    // Two attempts are the limit, so a failing disk cannot hold the logger in this call. On false,
    // flushBatch leaves its byte count unchanged.
    return false;
}

PagedQueue::Result HubLogger::drain(PagedQueue& queue, XmlList& items, unsigned& taken)
{
    // Leaves only on a result other than eOk, so the caller always learns why reading stopped;
    // eEndOfData is the one that means the queue was read to its end.
    for (;;) {
        Quarn::Extent record;
        PagedQueue::Result result = queue.receive(record);
        if (result != PagedQueue::eOk)
            return result;
        XmlList entry;
        bool batch = false;
        if (!entry.fromBinary(QByteArray(record.data(), static_cast<int>(record.size())))) {
            // Counted although it adds no item, and released below like the others, so one damaged
            // record does not block those behind it.
            ++taken;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Skipped a buffered log record that does not decode");
        } else if (entry.get(batch, BATCH_KEY) && batch) {
            // The batch key is an item of the same list and is passed over by the name test. A
            // batch of three records followed by a single record adds 4 to taken and four "buffer"
            // items.
            for (Quarn::XmlListIterator it = entry.first(); !it.isNull(); it.next()) {
                if (it.name() == QLatin1String("buffer")) {
                    items.set(QStringLiteral("buffer"), it.getXmlList(), XmlList::eSetCreate);
                    ++taken;
                }
            }
        } else {
            ++taken;
            items.set(QStringLiteral("buffer"), entry, XmlList::eSetCreate);
        }
        // Comes after the record's contents have been added to items, so a record is not given up
        // before it has been taken over.
        result = queue.release();
        if (result != PagedQueue::eOk)
            return result;
    }
}

void HubLogger::replay()
{
    // One list collects the records of all the queues, so they go out in a single message in the
    // order read. The loop has flushed the batch before the ready notice, so nothing gathered in
    // memory is left out.
    XmlList items;
    unsigned taken = 0;
    QFileInfo const info(msBufferPath);
    QDir const directory = info.absoluteDir();
    // Queues set aside hold the older records.
    for (QString const& stem : asideStems(directory, info.fileName())) {
        QString const base = directory.filePath(stem);
        // Opening would create a fresh state file and make the queue look empty, and its page
        // files would then be discarded unread. It is left where it is instead.
        if (!QFileInfo::exists(base + STATE_SUFFIX)) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Kept log buffer without a state file" << base);
            continue;
        }
        PagedQueue aside(base, BUFFER_PAGE_SIZE, BUFFER_POLL_INTERVAL);
        if (!aside) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Kept log buffer that cannot be opened" << base);
            continue;
        }
        PagedQueue::Result const result = drain(aside, items, taken);
        // Closes the queue before its files are discarded. Discarding happens only after
        // eEndOfData; after another result the files stay for the next replay.
        aside = PagedQueue();
        if (result == PagedQueue::eEndOfData)
            PagedQueue::discard(base);
        else
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Kept unread records of log buffer" << base << result);
    }
    if (!moBuffer)
        openBuffer();
    std::uint64_t count = 0;
    if (moBuffer.available(count) == PagedQueue::eOk) {
        PagedQueue::Result const result = drain(moBuffer, items, taken);
        if (result != PagedQueue::eEndOfData) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to read log buffer" << result
                                                    << "setting its unread records aside");
            // What was read so far is still sent below. The rest moves aside, to be tried again at
            // the next replay, while new records get a working queue.
            replaceBuffer();
        }
    }
    // Counted anew from the files, because the queues read may have been removed or replaced. This
    // is also what lets flushBatch accept records again after the buffer was full.
    muiBuffered = bufferedBytes();
    // An empty backlog sends no markers, so a log keeper that merely restarts does not cause an
    // empty pair.
    if (taken == 0)
        return;
    sendMarker(QCoreApplication::translate("HubLogger", "Start sending buffered log from %1m"));
    sendToLogKeeper(QStringLiteral("LogKeeperBufferedWriteLog"), items);
    sendMarker(QCoreApplication::translate("HubLogger", "Finished sending buffered log from %1m"));
}

void HubLogger::sendToLogKeeper(QString const& name, XmlList const& body) const
{
    // Does not look at the ready flag; the callers send only once the log keeper is ready.
    hubDeliver(Msg(Quarn::Authorization(), hubLoggerAddress(), moLogKeeper, name, body));
}

void HubLogger::sendMarker(QString const& text) const
{
    XmlList body = hubRecord(text);
    // The "%1m" in the text is not filled in here: the node name travels beside it in a field of
    // that same name.
    body.set(QStringLiteral("%1m"), hubMachineName().nodeName(), XmlList::eSetModify);
    sendToLogKeeper(QStringLiteral("LogKeeperWriteLog"), body);
}

void HubLogger::registerWithRouter(QString const& name, MsgAddress const& watched) const
{
    XmlList body;
    body.set(QStringLiteral("Address"), watched.toXml(), XmlList::eSetModify);
    // The sender is the logger's own address, and the router's notices come back through the
    // Logger queue to handleProcessReady or handleProcessExited, with the watched address in
    // "Address".
    queueToRouter(Msg(Quarn::Authorization(), hubLoggerAddress(), hubRouterAddress(), name, body), 0);
}
