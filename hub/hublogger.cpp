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

constexpr std::chrono::milliseconds DEFAULT_READY_RETRY_DELAY(30000);

// A queue set aside is named after the queue's own file name, a dash and a
// number of this many digits, counting up from 1.
constexpr int ASIDE_DIGITS = 8;

QString const STATE_SUFFIX = QStringLiteral(".state");

// Whether the sender is the one the message belongs to; a refusal is traced.
bool fromOwner(bool owner, Msg const& message)
{
    if (!owner)
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore" << message.name() << "from invalid source" << message.source());
    return owner;
}

unsigned localDate()
{
    return static_cast<unsigned>(Quarn::Context::systemTime() / 1000);
}

bool isPageSuffix(QString const& suffix)
{
    if (suffix.size() != 16)
        return false;
    return std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

bool isDigits(QString const& text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// The names of the files of the queue called `stem` in `directory`: its state
// file and its page files.
QStringList queueFiles(QDir const& directory, QString const& stem)
{
    QStringList files;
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
        QString const number = name.mid(prefix.size()).section(QLatin1Char('.'), 0, 0);
        if (number.size() == ASIDE_DIGITS && isDigits(number) && !stems.contains(prefix + number))
            stems.append(prefix + number);
    }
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
    unsigned const number = earlier.isEmpty() ? 1 : earlier.last().mid(stem.size() + 1).toUInt() + 1;
    QString const aside = stem + QStringLiteral("-%1").arg(number, ASIDE_DIGITS, 10, QLatin1Char('0'));
    bool renamed = true;
    for (QString const& file : files) {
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

HubLogger::HubLogger(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name), msBufferPath(bufferPath()), mbMasterReachable(false),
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
    return Quarn::FixedPath::runtime() + QStringLiteral("/hublogger") + QStringLiteral("/logbuffer");
}

void HubLogger::registerHandlers()
{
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
    registerHandlers();
    registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), nodeWardenAddress());
    for (;;) {
        HubMsgQueue::PacketPointer packet;
        if (mbReadyRetryDue) {
            packet = dequeueForLogger(&mtReadyRetryAt);
            if (!packet) {
                mbReadyRetryDue = false;
                if (moLogKeeper.isValid() && !mbLogKeeperReady) {
                    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ask again to be told when" << moLogKeeper
                                                            << "is ready");
                    registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), moLogKeeper);
                }
                continue;
            }
        } else {
            packet = dequeueForLogger();
            if (!packet)
                break;
        }
        if (!(packet->destination() == hubLoggerAddress().binary()))
            continue;
        HubResultE const result = HubMsgHandler(mtHandlers, packet);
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
}

HubResultE HubLogger::exitPost(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a exit message");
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
    XmlList body = message.body().clone();
    if (!body.isValid())
        body = XmlList();
    body.set(QStringLiteral("Source"), message.source().machine().fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("LocalDate"), localDate(), XmlList::eSetModify);
    if (mbLogKeeperReady) {
        sendToLogKeeper(QStringLiteral("LogKeeperWriteLog"), body);
        return eHubResultOk;
    }
    body.set(QStringLiteral("Historical"), true, XmlList::eSetModify);
    appendRecord(body.toBinary());
    return eHubResultOk;
}

HubResultE HubLogger::masterState(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isNodeWarden(message.source()), message))
        return eHubResultOk;
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Reachable" << mbMasterReachable);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Master   " << moMasterName.fullName());
    QTRACE(Quarn::eTraceHub, TraceDebug, << "State    " << msMasterState);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got master state message" << message.body());
    msMasterState = message.getString(nullptr, QStringLiteral("State"));
    QTRACE(Quarn::eTraceHub, TraceNormal, << "master machine state is: " << msMasterState);
    if (msMasterState == QLatin1String("Authorized") || msMasterState == QLatin1String("Connected")) {
        QString const master = message.getString(nullptr, QStringLiteral("Master"));
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Master" << master);
        if (master.isEmpty()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "master has no name yet");
            return eHubResultOk;
        }
        moMasterName = Quarn::MachineName(master);
        QTRACE(Quarn::eTraceHub, TraceNormal, << "master" << master << "is reachable");
        if (!mbMasterReachable) {
            mbMasterReachable = true;
            QTRACE(Quarn::eTraceHub, TraceNormal, << "HubLogger: master log daemon is reachable");
            moLogKeeper = MsgAddress(moMasterName, QStringLiteral("LogKeeper"), QString());
            mbLogKeeperReady = false;
            mbReadyRetryDue = false;
            registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), moLogKeeper);
        }
    } else if (msMasterState == QLatin1String("Unavailable") || msMasterState == QLatin1String("Unauthorized") ||
               msMasterState == QLatin1String("Unknown")) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "master not reachable");
        if (mbMasterReachable) {
            moMasterName = Quarn::MachineName();
            mbMasterReachable = false;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Master log daemon not reachable");
            moLogKeeper.clear();
            mbLogKeeperReady = false;
            mbReadyRetryDue = false;
        }
    }
    return eHubResultOk;
}

HubResultE HubLogger::handleProcessReady(Msg const& message, unsigned)
{
    if (!fromOwner(message.source() == hubRouterAddress(), message))
        return eHubResultOk;
    MsgAddress const address(message.getXmlList(nullptr, QStringLiteral("Address")));
    bool const success = message.getBool(nullptr, QStringLiteral("Success"));
    if (address == nodeWardenAddress()) {
        if (success) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Node manager is ready. Query master status");
            hubDeliver(Msg(Quarn::Authorization(), hubLoggerAddress(), nodeWardenAddress(), QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"), XmlList()));
        } else {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Node manager is not ready");
        }
    } else if (moLogKeeper.isValid() && address == moLogKeeper) {
        if (success) {
            registerWithRouter(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), moLogKeeper);
            mbLogKeeperReady = true;
            mbReadyRetryDue = false;
            replay();
        } else if (!mbLogKeeperReady) {
            // Told that it will not become ready (it is gone for now): ask
            // again later rather than buffer until the master changes.
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Master log daemon is not ready");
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
        return replaceBuffer();
    }
    moBuffer.receiver();
    return true;
}

bool HubLogger::replaceBuffer()
{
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
    openBuffer();
    result = moBuffer.send(record.constData(), static_cast<unsigned>(record.size()));
    if (result == PagedQueue::eOk)
        return true;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Lost a log record: buffer still failing" << result);
    return false;
}

PagedQueue::Result HubLogger::drain(PagedQueue& queue, XmlList& items, unsigned& taken)
{
    for (;;) {
        Quarn::Extent record;
        PagedQueue::Result result = queue.receive(record);
        if (result != PagedQueue::eOk)
            return result;
        ++taken;
        XmlList entry;
        if (entry.fromBinary(QByteArray(record.data(), static_cast<int>(record.size()))))
            items.set(QStringLiteral("buffer"), entry, XmlList::eSetCreate);
        else
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Skipped a buffered log record that does not decode");
        result = queue.release();
        if (result != PagedQueue::eOk)
            return result;
    }
}

void HubLogger::replay()
{
    XmlList items;
    unsigned taken = 0;
    QFileInfo const info(msBufferPath);
    QDir const directory = info.absoluteDir();
    // Queues set aside hold the older records.
    for (QString const& stem : asideStems(directory, info.fileName())) {
        QString const base = directory.filePath(stem);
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
            replaceBuffer();
        }
    }
    if (taken == 0)
        return;
    sendMarker(QCoreApplication::translate("HubLogger", "Start sending buffered log from %1m"));
    sendToLogKeeper(QStringLiteral("LogKeeperBufferedWriteLog"), items);
    sendMarker(QCoreApplication::translate("HubLogger", "Finished sending buffered log from %1m"));
}

void HubLogger::sendToLogKeeper(QString const& name, XmlList const& body) const
{
    hubDeliver(Msg(Quarn::Authorization(), hubLoggerAddress(), moLogKeeper, name, body));
}

void HubLogger::sendMarker(QString const& text) const
{
    XmlList body;
    body.set(QStringLiteral("Category"), QStringLiteral("Log"), XmlList::eSetModify);
    body.set(QStringLiteral("Level"), 1, XmlList::eSetModify);
    body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    body.set(QStringLiteral("%1m"), hubMachineName().nodeName(), XmlList::eSetModify);
    body.set(QStringLiteral("Source"), hubMachineName().fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("LocalDate"), localDate(), XmlList::eSetModify);
    sendToLogKeeper(QStringLiteral("LogKeeperWriteLog"), body);
}

void HubLogger::registerWithRouter(QString const& name, MsgAddress const& watched) const
{
    XmlList body;
    body.set(QStringLiteral("Address"), watched.toXml(), XmlList::eSetModify);
    queueToRouter(Msg(Quarn::Authorization(), hubLoggerAddress(), hubRouterAddress(), name, body), 0);
}
