/*
 * Collects capture log entries on one thread and sends commands to the capture daemon. A
 * ChannelReader on its own thread fills a shared queue with buffers; this thread turns their bytes
 * into entries, puts each on the list given at construction and notifies its own address when the
 * list asks for it. Commands take a separate path: a request goes out through the command port and
 * its reply lands in one buffer, both under a single lock. The reader must exist before entries or
 * acknowledgements can flow, and collectorsStopping is what ends the loops in an orderly way.
 */
#include "replication/distributor/channelcollector.h"

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/filtercommand.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

// Call sites pass the whole stream expression as args, the leading << included.
#define COLLECTOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const CATEGORY = QStringLiteral("Distributor");
QString const GOT_LOGS = QStringLiteral("CollectorGotLogs");
// readFromQueue sleeps on this message when the queue is empty, so the name has to match what the
// reader sends.
QString const READER_GOT_DATA = QStringLiteral("ReaderGotData");
QString const SHUTDOWN = QStringLiteral("ControllerShutdown");
QString const COMMAND_PORT = QStringLiteral("QFilterUserCommand");

// No padding to a fixed width: 26 gives "0x1a". This function hides any stream manipulator of the
// same name here, which is why entryLoop spells out Quarn::hex.
QString hex(std::uint32_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// request bodies below are built from this, and rulesInForce reads its reply in the same order.
void putU32(QByteArray& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The text up to its NUL, or all of it when there is none.
QString textOf(char const* data, int length)
{
    // memchr must not be given a null pointer, and a negative length would turn into a huge size_t
    // in the cast below.
    if (data == nullptr || length <= 0)
        return QString();
    char const* const end = static_cast<char const*>(std::memchr(data, '\0', static_cast<std::size_t>(length)));
    return QString::fromUtf8(data, end != nullptr ? static_cast<qsizetype>(end - data) : length);
}

} // namespace

// The queue is made here, ahead of the reader that will share it, and the reply buffer starts at
// its full REQUEST_SIZE. The machine name is read from the constructing thread's context, since
// threadMain sets up its own only later.
ChannelCollector::ChannelCollector(QString const& threadName, bool async, std::shared_ptr<MemoryLogList> list)
    : moComms(threadName), mpoList(std::move(list)), moMachineName(Quarn::Context::address().machine()),
      mbAsync(async), mqReply(static_cast<qsizetype>(REQUEST_SIZE), '\0'),
      mpoQueue(std::make_shared<FilterDataQueue>()), msPortDirectory(filterPortDirectory())
{
    COLLECTOR_TRACE(TraceVerbose, << "in ChannelCollector constructor");
}

ChannelCollector::~ChannelCollector()
{
    // The reader leaves within one read's wait once collection stops, or at
    // once when its port failed.
    if (moReaderThread.joinable())
        moReaderThread.join();
}

// Traces the text and also logs it at failure level. A thread whose context has no log still gets
// the trace, so this can be called without checking first.
void ChannelCollector::report(QString const& text)
{
    COLLECTOR_TRACE(TraceNormal, << text);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

// ---- Thread -----------------------------------------------------------------

void ChannelCollector::threadMain()
{
    // The context lives on this stack frame, so everything run() does with messages and logging
    // stays within its lifetime. If it cannot be set up, failed() is the only thing that tells the
    // other side.
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    run();
}

// Starts the reader, waits for its first word, connects, then reads entries until a stop or a
// failure. The shutdown handler is in place before the reader starts and is removed on every way
// out. A command port that cannot be opened is reported but does not stop the collection of
// entries.
void ChannelCollector::run()
{
    Quarn::MsgHandlerPointer const shutdown(new Quarn::MsgHandlerFunction([](Quarn::Msg const&) {
        COLLECTOR_TRACE(TraceNormal, << "Got shutdown message");
        return Quarn::eMsgResultExit;
    }));
    Quarn::Msg::addHandler(SHUTDOWN, shutdown);

    mpoReader = std::make_unique<ChannelReader>(mbAsync, mpoQueue);
    mpoReader->setPortDirectory(msPortDirectory);
    // The thread gets a plain pointer, so mpoReader must stay alive until that thread is joined.
    ChannelReader* const reader = mpoReader.get();
    moReaderThread = std::thread([reader] { reader->threadMain(); });

    // Waits without a time limit; the reader has to announce itself as connected or disconnected.
    // An invalid message, or any name but MsgConnectedPost, counts as a failed start.
    Quarn::Msg const started =
        Quarn::Msg::wait(QStringList{QStringLiteral("MsgConnectedPost"), QStringLiteral("MsgDisconnectedPost")}, -1);
    if (started.isValid() && started.name() == QStringLiteral("MsgConnectedPost")) {
        COLLECTOR_TRACE(TraceNormal, << "Started reader thread");
        moReaderAddress = started.source();
        if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
            // Built once and sent again for each notification. It is addressed to this collector
            // itself, so it can only be made after connect().
            moNotify = Quarn::Msg(moComms.address(), GOT_LOGS, Quarn::XmlList());
            if (!mbAsync && !connectCommandPort())
                report(QStringLiteral("Failed to initialize the command channel"));
            COLLECTOR_TRACE(TraceNormal, << "channel reader is up");
            entryLoop();
            moComms.disconnect();
        }
    } else {
        report(QStringLiteral("Failed to start reader thread"));
        moComms.failed();
    }
    Quarn::Msg::removeHandler(SHUTDOWN, shutdown);
    // Joined here only when stopping, because otherwise the reader may still be running and the
    // join would hold this thread. In that case the destructor joins it.
    if (collectorsStopping.load() && moReaderThread.joinable())
        moReaderThread.join();
}

// Runs until a read fails, an entry cannot be processed or collection stops. The stop is looked at
// after processEntry, so an entry that was read in full is still handed on before the loop ends.
void ChannelCollector::entryLoop()
{
    for (;;) {
        // A fresh entry each time round, because the list keeps the pointer to the one before.
        DisLogEntryPtr const entry = boost::make_shared<DisLogEntry>(moMachineName);
        LogIoRead const reader{&ChannelCollector::LogIoReadCharDev, this};
        // receive() pulls its bytes through the callback, which blocks until data arrives. A false
        // result is a normal end when stopping, since the callback then returns -1, and a failure
        // otherwise.
        if (!entry->logEntry().receive(reader, nullptr, nullptr)) {
            if (collectorsStopping.load())
                COLLECTOR_TRACE(TraceNormal, << "Channel reader in shutdown mode");
            else
                report(QStringLiteral("Failed to read log message from sync channel"));
            return;
        }
        COLLECTOR_TRACE(TraceVerbose, << "Read log entry" << Quarn::hex << entry->sequence() << "type"
                                      << entry->packetType());
        if (!processEntry(entry)) {
            report(QStringLiteral("Failed to process log message - stop sync reader"));
            return;
        }
        if (collectorsStopping.load()) {
            COLLECTOR_TRACE(TraceNormal, << "Channel reader in shutdown mode");
            return;
        }
    }
}

// Returns false only for a log message packet without a record; that entry is not listed and
// entryLoop ends. Other packet types go to the list unexamined, and so does a ping test after it
// has been reported.
bool ChannelCollector::processEntry(DisLogEntryPtr const& entry)
{
    if (entry->packetType() == ePacketLogMsg) {
        LogRecord const* const record = entry->logEntry().record();
        if (record == nullptr) {
            report(QStringLiteral("Failed to deserialize a log message"));
            return false;
        }
        COLLECTOR_TRACE(TraceVerbose, << "Deserialize log" << record->item.msg.type);
        if (record->item.msg.type == BINARY_LOG_TYPE_PING_TEST)
            report(QStringLiteral("Got BINARY_LOG_TYPE_PING_TEST"));
    }
    if (mpoList->add(LogListEntry{entry, 0}))
        moNotify.send();
    return true;
}

// Plain function pointer form for LogIoRead; the first argument carries the collector back in.
int ChannelCollector::LogIoReadCharDev(void* collector, void* destination, unsigned int count)
{
    if (collector == nullptr)
        return -1;
    return static_cast<ChannelCollector*>(collector)->readFromQueue(destination, count);
}

// Copies at most count bytes and returns how many, or -1 when stopping. It never joins two buffers
// in one call: with 10 bytes left and reads of 4, the results are 4, 4 and 2, and the next call
// moves on to the next buffer. The position kept in mpoCurrent is what lets an entry be read in
// pieces.
int ChannelCollector::readFromQueue(void* destination, unsigned int count)
{
    // Bytes not yet handed out in the current buffer, 0 when there is none. The comparison before
    // the subtraction keeps the unsigned result from wrapping.
    auto const left = [this]() -> std::uint32_t {
        if (mpoCurrent == nullptr)
            return 0;
        // The length never exceeds the bytes the buffer holds.
        std::uint32_t const length =
            std::min<std::uint32_t>(mpoCurrent->muiLength, static_cast<std::uint32_t>(mpoCurrent->mqData.size()));
        return mpoCurrent->muiPosition < length ? length - mpoCurrent->muiPosition : 0;
    };
    if (left() > 0) {
        COLLECTOR_TRACE(TraceDebug, << "Got existing buffer" << left());
    } else {
        for (;;) {
            std::shared_ptr<FilterData> next;
            if (mpoQueue->takeFirst(next)) {
                mpoCurrent = std::move(next);
                COLLECTOR_TRACE(TraceDebug, << "Got new buffer from list - size" << mpoCurrent->muiLength);
                if (left() > 0)
                    break;
                // An empty buffer is dropped and the next one tried, so 0 is returned only to a
                // caller that asked for 0 bytes.
                continue;
            }
            if (collectorsStopping.load())
                return -1;
            COLLECTOR_TRACE(TraceDebug, << "Wait for new buffer");
            // The queue was tried just before and is tried again after every wake-up, so a message
            // with no data behind it merely leads to another wait.
            Quarn::Msg::wait(READER_GOT_DATA, -1);
            if (mpoQueue->count() == 0 && !collectorsStopping.load())
                COLLECTOR_TRACE(TraceDebug, << "Nothing on queue, wait some more");
        }
    }
    // Bytes still held are abandoned once stopping is set, even in the middle of an entry.
    if (collectorsStopping.load())
        return -1;
    std::uint32_t const take = std::min<std::uint32_t>(count, left());
    std::memcpy(destination, mpoCurrent->mqData.constData() + mpoCurrent->muiPosition, take);
    mpoCurrent->muiPosition += take;
    COLLECTOR_TRACE(TraceDebug, << "Copy" << take << "into pstrBuffer" << "Remaining bytes" << left());
    COLLECTOR_TRACE(TraceDebug, << "Read" << take << "bytes from channel");
    return static_cast<int>(take);
}

// ---- Commands ---------------------------------------------------------------

bool ChannelCollector::connectCommandPort()
{
    QString const name = COMMAND_PORT;
    // Starts as success, so a port that is already open counts as connected.
    std::uint32_t result = FILTER_S_OK;
    {
        // A command sent before this connected the port itself; that
        // connection is the daemon's one client and stays.
        std::lock_guard<std::mutex> lock(moCommandLock);
        if (!moCommandPort.isOpen())
            result = moCommandPort.connect(msPortDirectory, name);
    }
    bool const connected = result == FILTER_S_OK;
    if (!connected)
        report(QStringLiteral("Failed to open command port ") + name + QStringLiteral(": ") + hex(result));
    // The state is posted for success and failure alike; FilterConnected in the body tells which.
    // It is sent after the lock is released.
    if (!mbAsync) {
        Quarn::XmlList body;
        body.set(QStringLiteral("FilterConnected"), connected, Quarn::XmlList::eSetModify);
        Quarn::Msg(moComms.address(), QStringLiteral("DistribFilterStatePost"), body).send();
    }
    return connected;
}

// Holds the lock for one request and its reply. The reply pointer leads into the shared mqReply,
// so methods that read reply data take the lock themselves and call sendCommandLocked; calling
// this one with the lock held would block on the same mutex.
bool ChannelCollector::sendCommand(int command, char const* data, int length, char const** replyData,
                                   int* replyLength)
{
    std::lock_guard<std::mutex> lock(moCommandLock);
    return sendCommandLocked(command, data, length, replyData, replyLength);
}

// The caller must hold moCommandLock until it has finished with the reply data, which stays in
// mqReply and is overwritten by the next command. On failure the output arguments are left
// untouched, and replyData is filled only if replyLength is given too.
bool ChannelCollector::sendCommandLocked(int command, char const* data, int length, char const** replyData,
                                         int* replyLength)
{
    // The sign is tested first, so the cast to unsigned cannot turn a negative length into a large
    // one. A null pointer is accepted with length 0, as the commands without data send it.
    if (length < 0 || static_cast<unsigned>(length) > MAXIMUM_COMMAND_DATA || (length > 0 && data == nullptr)) {
        report(QStringLiteral("Failed to send command: %1 data bytes do not fit a request of %2 bytes")
                   .arg(length)
                   .arg(REQUEST_SIZE));
        return false;
    }
    FilterCommand header;
    header.muiCommand = static_cast<std::uint32_t>(command);
    header.muiReplySize = REQUEST_SIZE;
    QByteArray const request = header.request(QByteArray(data, length));
    std::uint32_t result = moCommandPort.send(request, &mqReply, REQUEST_SIZE, COMMAND_REPLY_MILLISECONDS);
    // A capture daemon started again serves its command port anew under the
    // same name: the command goes to it once the port is connected again.
    if (result == FILTER_E_HANDLE && !mbAsync &&
        moCommandPort.connect(msPortDirectory, COMMAND_PORT) == FILTER_S_OK) {
        COLLECTOR_TRACE(TraceAlways, << "Connected again to the capture daemon's command port");
        result = moCommandPort.send(request, &mqReply, REQUEST_SIZE, COMMAND_REPLY_MILLISECONDS);
    }
    // Reached with the second result if the command was sent again. There is one retry at most,
    // and only for a lost handle; other errors fail at once.
    if (result != FILTER_S_OK) {
        if (result == FILTER_E_HANDLE)
            report(QStringLiteral("Failed to send command: The Quarn filter has been unloaded"));
        else
            report(QStringLiteral("Could not communicate with QFilter: ") + hex(result));
        return false;
    }
    FilterCommand reply;
    std::size_t const received = static_cast<std::size_t>(mqReply.size());
    // The order matters: the fields of reply mean something only after readHeader accepted the
    // bytes. The last test keeps the data inside what arrived: a reply claiming 9 bytes with 8
    // behind its header is refused.
    if (!FilterCommand::readHeader(mqReply.constData(), received, reply) ||
        reply.muiCommand != static_cast<std::uint32_t>(command) || reply.muiStatus != FilterCommand::eSuccess ||
        reply.muiLength > received - FilterCommand::HEADER_SIZE) {
        report(QStringLiteral("Command failed: Failure returned by filter"));
        return false;
    }
    if (replyLength != nullptr) {
        *replyLength = static_cast<int>(reply.muiLength);
        if (replyData != nullptr)
            *replyData = mqReply.constData() + FilterCommand::HEADER_SIZE;
    }
    return true;
}

bool ChannelCollector::sendReloadRules()
{
    COLLECTOR_TRACE(TraceNormal, << "send reload rules to filter");
    return sendCommand(FilterCommand::eReloadRules, nullptr, 0);
}

// The reply holds two little-endian 32-bit values: 01 00 00 00 07 00 00 00 means rules are loaded,
// version 7. Fewer than 8 bytes count as a failure, further bytes are ignored, and on failure
// loaded and version keep their old values.
bool ChannelCollector::rulesInForce(bool& loaded, std::uint32_t& version)
{
    std::lock_guard<std::mutex> lock(moCommandLock);
    char const* data = nullptr;
    int length = 0;
    if (!sendCommandLocked(FilterCommand::eRulesInForce, nullptr, 0, &data, &length) || length < 8) {
        COLLECTOR_TRACE(TraceAlways, << "The capture daemon did not say which rules it holds");
        return false;
    }
    loaded = qFromLittleEndian<quint32>(data) != 0;
    version = qFromLittleEndian<quint32>(data + 4);
    COLLECTOR_TRACE(TraceNormal, << "The capture daemon holds" << (loaded ? "rules version" : "no rules") << version);
    return true;
}

// An empty result can mean that the command failed or that the reply held no text; only the trace
// tells them apart.
QString ChannelCollector::pathQuery(int command, char const* success, char const* failure)
{
    // The reply's text is copied before another command may reuse the buffer.
    std::lock_guard<std::mutex> lock(moCommandLock);
    char const* data = nullptr;
    int length = 0;
    if (!sendCommandLocked(command, nullptr, 0, &data, &length)) {
        COLLECTOR_TRACE(TraceAlways, << failure);
        return QString();
    }
    QString const path = textOf(data, length);
    COLLECTOR_TRACE(TraceNormal, << success << path);
    return path;
}

QString ChannelCollector::currentLogPath()
{
    return pathQuery(FilterCommand::eJournalName, "Current log path is", "Failed to get current log path");
}

QString ChannelCollector::rulesPath()
{
    return pathQuery(FilterCommand::eRulesPath, "Rules path is", "Failed to get rules path");
}

bool ChannelCollector::sendStartNewLogFile()
{
    COLLECTOR_TRACE(TraceNormal, << "send start new log file to filter");
    return sendCommand(FilterCommand::eNewJournal, nullptr, 0);
}

bool ChannelCollector::sendRelogOpenFiles()
{
    COLLECTOR_TRACE(TraceNormal, << "send relog open files to filter");
    return sendCommand(FilterCommand::eRelogOpenFiles, nullptr, 0);
}

// Layout: policy id, byte length of the cookie, the cookie as UTF-8 without a NUL, then a zero
// word. The cookie "abc" gives 4 + 4 + 3 + 4 = 15 bytes. The length counts UTF-8 bytes, not
// characters.
QByteArray ChannelCollector::snapshotEvent(std::uint32_t policyId, QString const& cookie)
{
    QByteArray const text = cookie.toUtf8();
    QByteArray data;
    putU32(data, policyId);
    putU32(data, static_cast<std::uint32_t>(text.size()));
    data.append(text);
    putU32(data, 0);
    return data;
}

// A cookie that pushes the event past MAXIMUM_COMMAND_DATA is refused in sendCommandLocked, and
// false comes back without anything being sent.
bool ChannelCollector::sendStartSnapshot(std::uint32_t policyId, QString const& cookie)
{
    QByteArray const data = snapshotEvent(policyId, cookie);
    if (!sendCommand(FilterCommand::eStartSnapshot, data.constData(), static_cast<int>(data.size()))) {
        COLLECTOR_TRACE(TraceAlways, << "Failed to send start snapshot to filter" << cookie);
        return false;
    }
    COLLECTOR_TRACE(TraceNormal, << "Sent start snapshot" << cookie << "to filter");
    return true;
}

bool ChannelCollector::sendEndSnapshot(std::uint32_t policyId, QString const& cookie)
{
    QByteArray const data = snapshotEvent(policyId, cookie);
    if (!sendCommand(FilterCommand::eEndSnapshot, data.constData(), static_cast<int>(data.size()))) {
        COLLECTOR_TRACE(TraceAlways, << "Failed to send end snapshot to filter" << cookie);
        return false;
    }
    COLLECTOR_TRACE(TraceNormal, << "Sent end snapshot" << cookie << "to filter");
    return true;
}

// The text goes out as bare UTF-8 with no terminator; the length in the request is its only bound.
bool ChannelCollector::logShipEntry(QString const& text)
{
    QByteArray const data = text.toUtf8();
    if (!sendCommand(FilterCommand::eAddLogEntry, data.constData(), static_cast<int>(data.size()))) {
        COLLECTOR_TRACE(TraceAlways, << "Failed to send log entry to filter" << text);
        return false;
    }
    COLLECTOR_TRACE(TraceNormal, << "Sent Log" << text << "to filter");
    return true;
}

bool ChannelCollector::sendReloadConfig()
{
    COLLECTOR_TRACE(TraceNormal, << "send reload config to filter");
    return sendCommand(FilterCommand::eReloadConfig, nullptr, 0);
}

// The match is exact, case included. Unknown text yields 0, the same value as "journaled", so
// known is the only way to tell the two apart.
std::uint32_t ChannelCollector::captureMode(QString const& text, bool& known)
{
    known = true;
    if (text == QStringLiteral("journaled"))
        return 0;
    if (text == QStringLiteral("sync"))
        return 1;
    if (text == QStringLiteral("async"))
        return 2;
    known = false;
    return 0;
}

// A fixed part of 40 bytes, then the four texts back to back without NULs. Offsets count from the
// start of the texts, not of the event. With texts of 2, 5, 0 and 2 bytes the offsets written are
// 2, 7 and 7, and the event is 49 bytes long. An empty text still has its offset and length.
QByteArray ChannelCollector::policyEvent(QString const& policy, QString const& operation, std::uint32_t ruleId,
                                         std::uint32_t operationId, std::uint32_t captureMode,
                                         QString const& manualTrigger, QString const& userTag)
{
    QByteArray const texts[] = {policy.toUtf8(), operation.toUtf8(), manualTrigger.toUtf8(), userTag.toUtf8()};
    QByteArray data;
    putU32(data, ruleId);
    putU32(data, operationId);
    putU32(data, captureMode);
    std::uint32_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t const length = static_cast<std::uint32_t>(texts[i].size());
        // The policy name's offset is always 0 and has no field.
        if (i > 0)
            putU32(data, offset);
        putU32(data, length);
        // Raised after the offset is written, so each text's offset is the sum of the lengths
        // before it.
        offset += length;
    }
    // Must follow the order of the lengths above, since the offsets are worked out from it.
    for (QByteArray const& text : texts)
        data.append(text);
    return data;
}

bool ChannelCollector::sendInjectPolicyEvent(QString const& policy, QString const& operation, std::uint32_t ruleId,
                                             std::uint32_t operationId, QString const& captureModeText,
                                             QString const& manualTrigger, QString const& userTag)
{
    bool known = false;
    std::uint32_t const mode = captureMode(captureModeText, known);
    // Unknown mode text is reported, but the event is still sent, with mode 0.
    if (!known)
        report(QStringLiteral("Injection policy %1 %2 Has unknown comms mode %3").arg(policy).arg(ruleId).arg(captureModeText));
    QByteArray const data = policyEvent(policy, operation, ruleId, operationId, mode, manualTrigger, userTag);
    if (!sendCommand(FilterCommand::eInjectPolicy, data.constData(), static_cast<int>(data.size()))) {
        COLLECTOR_TRACE(TraceAlways, << "Failed to send inject policy event to filter" << policy << ruleId << operation
                                     << operationId);
        return false;
    }
    COLLECTOR_TRACE(TraceNormal, << "Sent inject policy event to filter" << policy << ruleId << operation
                                 << operationId);
    return true;
}

// False until run() has made the reader. Acknowledgements go through the reader, not the command
// port, so they do not wait for moCommandLock.
bool ChannelCollector::sendAck(std::uint64_t sequence)
{
    return mpoReader != nullptr && mpoReader->sendAck(sequence);
}
