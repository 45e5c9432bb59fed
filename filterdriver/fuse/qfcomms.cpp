#include "filterdriver/fuse/qfcomms.h"

#include "filterdriver/fuse/qfchannel.h"
#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfport.h"
#include "filterdriver/fuse/qfquiesce.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfsynthetic.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t MAXIMUM_LEVEL_TEXT = 15;
constexpr std::size_t POLICY_HEADER_SIZE = 40;
constexpr unsigned WAIT_SLICE_MILLISECONDS = 250;
// The send buffer of a logging port's reader: a reply holds one whole
// record, whose data may be as large as the largest write.
constexpr std::size_t MAXIMUM_RECORD_REPLY = 8u << 20;

// Whether a logging thread runs (or is starting) to take items: without
// one, nothing is queued that would never be delivered.
bool loggingThreadAlive()
{
    unsigned const state = QfLogThreadState();
    return state == eQfLogThreadStarting || state == eQfLogThreadRunning;
}

std::uint32_t readU32(std::uint8_t const* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Whether [offset, offset + length) lies within size bytes.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return offset <= size && length <= size - offset;
}

// A message record from a command (kind 1): numbered now, with the rule id
// (when not 0) and a copy of the text, queued, and waited for until the
// logging thread has delivered it.
QfStatus QfBuildAndLogshipItemMsg(std::uint32_t type, std::uint32_t ruleId, char const* text, std::size_t length)
{
    if (text == nullptr || length == 0)
        return STATUS_INVALID_PARAMETER;
    if (!loggingThreadAlive())
        return STATUS_UNSUCCESSFUL;
    std::vector<std::uint32_t> rules;
    if (ruleId != 0)
        rules.push_back(ruleId);
    QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, &rules);
    if (item == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    try {
        item->msText.assign(text, length);
    } catch (std::bad_alloc const&) {
        QfAllocationFailed();
        // The number is spent: the item still goes, with no text.
    }
    item->muiAction = type;
    QfFillMessageRecord(*item, type);
    return QfQueueLogItem(std::move(item), true);
}

// Commands 7 and 8: u32 rule id, u32 text length, text, all within data.
QfStatus snapshotMessage(std::uint32_t type, std::span<std::uint8_t const> data)
{
    if (data.size() < 8)
        return STATUS_INVALID_PARAMETER;
    std::uint32_t const rule = readU32(data.data());
    std::uint32_t const length = readU32(data.data() + 4);
    if (!within(8, length, data.size()))
        return STATUS_INVALID_PARAMETER;
    return QfBuildAndLogshipItemMsg(type, rule, reinterpret_cast<char const*>(data.data() + 8), length);
}

// Command 25: a policy event becomes a POLICYEVENT record of its own comms
// mode, queued without waiting.
QfStatus injectPolicy(std::span<std::uint8_t const> data)
{
    if (data.size() < POLICY_HEADER_SIZE) {
        QF_TRACE(QF_NORMAL, "Error: Ill-formed Policy inject command");
        return STATUS_INVALID_PARAMETER;
    }
    std::uint8_t const* p = data.data();
    std::uint64_t const room = data.size() - POLICY_HEADER_SIZE;
    struct Text {
        std::uint32_t muiOffset;
        std::uint32_t muiLength;
    } const texts[4] = {{0, readU32(p + 12)}, {readU32(p + 16), readU32(p + 20)}, {readU32(p + 24), readU32(p + 28)},
                        {readU32(p + 32), readU32(p + 36)}};
    for (Text const& text : texts) {
        if (!within(text.muiOffset, text.muiLength, room)) {
            QF_TRACE(QF_NORMAL, "Error: Ill-formed Policy inject command");
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (!loggingThreadAlive())
        return STATUS_UNSUCCESSFUL;
    std::vector<std::uint32_t> rules{readU32(p)};
    QfLogItemPtr item = QfAllocateLogItem(eQfItemPolicy, nullptr, &rules);
    if (item == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::uint32_t const mode = readU32(p + 8);
    item->muiMode = mode == eQfSync || mode == eQfAsync ? mode : eQfJournaled;
    // The four texts, each with a NUL, side by side in the item's data.
    std::size_t starts[4] = {};
    std::vector<std::uint8_t>& bytes = item->mtData;
    try {
        for (int i = 0; i < 4; ++i) {
            starts[i] = bytes.size();
            std::uint8_t const* from = p + POLICY_HEADER_SIZE + texts[i].muiOffset;
            bytes.insert(bytes.end(), from, from + texts[i].muiLength);
            bytes.push_back(0);
        }
    } catch (std::bad_alloc const&) {
        QfAllocationFailed();
        bytes.assign(4, 0);
        for (int i = 0; i < 4; ++i)
            starts[i] = static_cast<std::size_t>(i);
    }
    item->muiDataHolding = QF_DATA_COPIED;
    LogRecord& record = item->moRecord;
    record.packetType = ePacketPolicyEvent;
    record.item.policyEvent.rule = readU32(p);
    record.item.policyEvent.operationId = readU32(p + 4);
    char* const base = reinterpret_cast<char*>(bytes.data());
    record.item.policyEvent.policy = base + starts[0];
    record.item.policyEvent.operation = base + starts[1];
    record.item.policyEvent.trigger = texts[2].muiLength != 0 ? base + starts[2] : nullptr;
    record.item.policyEvent.tag = texts[3].muiLength != 0 ? base + starts[3] : nullptr;
    return QfQueueLogItem(std::move(item), false);
}

// Command 5: a new journal file, the open files re-logged into it, and the
// caller held until the logging thread has switched files.
QfStatus startNewJournal()
{
    if (!loggingThreadAlive())
        return STATUS_UNSUCCESSFUL;
    QfLogItemPtr item = QfAllocateLogItem(eQfItemNextJournal, nullptr, nullptr);
    if (item == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    QfEvent switched;
    bool const wait = loggingThreadAlive() && gQfDriverGlobals.muiDriverState.load() != eQfDriverClosing;
    if (wait)
        item->mpoWaiter = &switched;
    QfStatus const status = QfQueueLogItem(std::move(item), false);
    QfRelogOpenFiles(false);
    // A logging thread that fails to start never takes the item; the wait
    // then ends with it.
    while (wait && QfSuccess(status) && switched.wait(WAIT_SLICE_MILLISECONDS) == QfEvent::eTimedOut &&
           loggingThreadAlive()) {
    }
    return status;
}

QfPortTexts const COMMAND_TEXTS = {"QfCommsMessage", "User command: Invalid command length received",
                                   "User command: Failed to access command", "QFilterCommandFailed: Command %d. Status 0x%x",
                                   "User command: Insufficient reply length"};

QfClientPort*& clientOf(unsigned portType)
{
    switch (portType) {
    case eQfPortCommand:
        return gQfDriverGlobals.mpoCommandClient;
    case eQfPortSyncLogging:
        return gQfDriverGlobals.mpoSyncClient;
    default:
        return gQfDriverGlobals.mpoAsyncClient;
    }
}

char const* channelName(unsigned portType)
{
    switch (portType) {
    case eQfPortCommand:
        return "Command";
    case eQfPortSyncLogging:
        return "SyncLog";
    default:
        return "AsyncLog";
    }
}

// A path as reply data: its UTF-8 bytes and a NUL.
QfStatus QfReplyPath(std::string const& path, std::size_t capacity, QfReply& reply, char const* tooShortText)
{
    if (path.empty())
        return STATUS_INVALID_PARAMETER;
    reply.muiLength = static_cast<std::uint32_t>(path.size() + 1);
    if (capacity < reply.muiLength) {
        QF_TRACE(QF_NORMAL, "%s", tooShortText);
        return STATUS_SUCCESS;
    }
    reply.mtData.assign(path.begin(), path.end());
    reply.mtData.push_back(0);
    return STATUS_SUCCESS;
}

QfStatus QfUserCommand(QfMessageHeader const& header, std::span<std::uint8_t const> data, std::size_t capacity,
                     QfReply& reply)
{
    switch (header.muiCommand) {
    case 1:
        QF_TRACE(QF_NORMAL, "User command: Reload rules file");
        return QFilterRulesSetup(QfRulesFile(), true);
    case 2:
        reply.muiSequence = gQfDriverGlobals.muiFirstLogId;
        return STATUS_SUCCESS;
    case 3: {
        QF_TRACE(QF_NORMAL, "User command: Request Log Name");
        std::string path;
        {
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
            path = gQfDriverGlobals.msCurrentLogFilePath;
        }
        return QfReplyPath(path, capacity, reply, "Request Log name: Insufficient reply length");
    }
    case 4:
        QF_TRACE(QF_NORMAL, "User command: Request rules path");
        return QfReplyPath(QfRulesFile(), capacity, reply, "Request rules path: Insufficient reply length");
    case 5:
        QF_TRACE(QF_NORMAL, "User command: Start new log file");
        return startNewJournal();
    case 6:
        QF_TRACE(QF_NORMAL, "User command: re-log open files");
        QfRelogOpenFiles(false);
        return STATUS_SUCCESS;
    case 7: {
        QF_TRACE(QF_NORMAL, "User command: Log start snapshot (& open files)");
        // A snapshot starts capture afresh after a memory failure.
        QfStatus const recovered = QfLogRecoverMemoryFailure();
        if (!QfSuccess(recovered))
            return recovered;
        QfStatus const status = snapshotMessage(BINARY_LOG_TYPE_SNAPSHOT_START, data);
        if (!QfSuccess(status)) {
            QF_TRACE(QF_NORMAL, "Failed to send start snapshot LogItem: 0x%x", status);
            return status;
        }
        QfRelogOpenFiles(true);
        return STATUS_SUCCESS;
    }
    case 8:
        QF_TRACE(QF_NORMAL, "User command: Log end snapshot");
        return snapshotMessage(BINARY_LOG_TYPE_SNAPSHOT_END, data);
    case 9:
        QF_TRACE(QF_NORMAL, "User command: Add log entry");
        return QfBuildAndLogshipItemMsg(3, 0, reinterpret_cast<char const*>(data.data()), data.size());
    case 10:
        QF_TRACE(QF_NORMAL, "User command: reload config file");
        return QfReloadConfig();
    case 12: {
        std::size_t const length = std::min(data.size(), MAXIMUM_LEVEL_TEXT);
        std::string name(reinterpret_cast<char const*>(data.data()), length);
        name.resize(std::strlen(name.c_str()));
        unsigned level = 0;
        if (!QfParseDebugLevel(name, level))
            return STATUS_INVALID_PARAMETER;
        gQfTraceThreshold = level;
        QF_TRACE(QF_NORMAL, "Set debug level '%s' (%ld)", name.c_str(), static_cast<long>(level));
        return STATUS_SUCCESS;
    }
    case 13:
        QF_TRACE(QF_NORMAL, "User command: Debug to file");
        QfDebugToFileOn();
        return STATUS_SUCCESS;
    case 14:
        QF_TRACE(QF_NORMAL, "User command: Stop debugging to file");
        QfDebugToFileOff();
        return STATUS_SUCCESS;
    case 25:
        QF_TRACE(QF_NORMAL, "User command: inject policy event");
        return injectPolicy(data);
    case 29: {
        // The rules in force: u32 1 while a set is installed (else 0), then
        // u32 the set's version, both little-endian.
        QF_TRACE(QF_NORMAL, "User command: Request rules in force");
        reply.muiLength = 8;
        if (capacity < reply.muiLength) {
            QF_TRACE(QF_NORMAL, "Request rules in force: Insufficient reply length");
            return STATUS_SUCCESS;
        }
        std::uint32_t loaded = 0;
        std::uint32_t version = 0;
        if (std::shared_ptr<QfRuleSet const> const set = QfRulesSetAcquire()) {
            loaded = 1;
            version = set->muiVersion;
        }
        reply.mtData.clear();
        for (std::uint32_t const value : {loaded, version}) {
            for (int shift = 0; shift < 32; shift += 8)
                reply.mtData.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        return STATUS_SUCCESS;
    }
    case 26: {
        QF_TRACE(QF_NORMAL, "User command: Send ping test");
        static char const PING[] = "PING TEST";
        return QfBuildAndLogshipItemMsg(BINARY_LOG_TYPE_PING_TEST, 0, PING, sizeof PING - 1);
    }
    case 27: {
        // u32 longest hold in milliseconds, then the volume's letter.
        if (data.size() < 5)
            return STATUS_INVALID_PARAMETER;
        QF_TRACE(QF_NORMAL, "User command: Quiesce volume %c", static_cast<char>(data[4]));
        return QfQuiesceVolume(static_cast<char>(data[4]), readU32(data.data()));
    }
    case 28:
        if (data.empty())
            return STATUS_INVALID_PARAMETER;
        QF_TRACE(QF_NORMAL, "User command: Release volume %c", static_cast<char>(data[0]));
        return QfReleaseVolume(static_cast<char>(data[0]));
    default:
        QF_TRACE(QF_NORMAL, "Unrecognised user command: %d", static_cast<int>(header.muiCommand));
        return STATUS_INVALID_PARAMETER;
    }
}

// Commands 17 and 22: the next record of a channel, one per reply.
QfStatus readRecord(unsigned channel, QfMessageHeader const& header, std::size_t capacity, QfReply& reply)
{
    // Without room for a header the record stays where it is.
    if (header.muiReplyLength < QF_HEADER_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    std::uint64_t sequence = header.muiSequence;
    QfStatus const status =
        QfLogCopyToUser(channel, capacity, reply.mtData, sequence, reply.muiLength, header.muiWaitTime);
    if (QfSuccess(status) && status != STATUS_TIMEOUT)
        reply.muiSequence = sequence;
    return status;
}

QfStatus QfSyncLogCommand(QfMessageHeader const& header, std::size_t capacity, QfReply& reply)
{
    switch (header.muiCommand) {
    case 15: {
        QfStatus const status = QfQueueChannelMarker(eQfChannelSync, true, true);
        QF_TRACE(QF_NORMAL, "SyncLog command: Start sync logging %d", static_cast<int>(QfChannelActive(eQfChannelSync)));
        return status;
    }
    case 16: {
        QfStatus const status = QfQueueChannelMarker(eQfChannelSync, false, true);
        QF_TRACE(QF_NORMAL, "SyncLog command: Stop sync logging %d", static_cast<int>(QfChannelActive(eQfChannelSync)));
        return status;
    }
    case 17:
        return readRecord(eQfChannelSync, header, capacity, reply);
    case 18:
        return QfLogAckSyncMsg(header.muiSequence, true);
    case 19:
        return QfLogAckSyncMsg(header.muiSequence, false);
    default:
        QF_TRACE(QF_NORMAL, "Unrecognised SyncLog command: %d", static_cast<int>(header.muiCommand));
        return STATUS_INVALID_PARAMETER;
    }
}

QfStatus QfAsyncLogCommand(QfMessageHeader const& header, std::size_t capacity, QfReply& reply)
{
    switch (header.muiCommand) {
    case 20: {
        QfStatus const status = QfQueueChannelMarker(eQfChannelAsync, true, true);
        QF_TRACE(QF_NORMAL, "AsyncLog command: Start async logging %d",
                 static_cast<int>(QfChannelActive(eQfChannelAsync)));
        return status;
    }
    case 21: {
        QfStatus const status = QfQueueChannelMarker(eQfChannelAsync, false, true);
        QF_TRACE(QF_NORMAL, "AsyncLog command: Start/Stop async logging %d",
                 static_cast<int>(QfChannelActive(eQfChannelAsync)));
        return status;
    }
    case 22:
        return readRecord(eQfChannelAsync, header, capacity, reply);
    default:
        QF_TRACE(QF_NORMAL, "Unrecognised AsyncLog command: %d", static_cast<int>(header.muiCommand));
        return STATUS_INVALID_PARAMETER;
    }
}

QfStatus createPort(char const* name, unsigned portType, QfServerPort*& port)
{
    QfPortCallbacks callbacks;
    callbacks.moConnect = [portType](QfClientPort* client, void** cookie) {
        return QfCommsPortConnect(portType, client, cookie);
    };
    callbacks.moDisconnect = [](void* cookie) { QfCommsPortDisconnect(cookie); };
    callbacks.moMessage = [portType](void*, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output) {
        return QfCommsMessage(portType, input, output);
    };
    callbacks.mszCopyFailure = "User command: Failed to copy response";
    if (portType != eQfPortCommand) {
        // A read waits beside the client's thread, so that acknowledgements
        // go on meanwhile; a reader that hangs up ends it.
        callbacks.moRunsApart = [](std::vector<std::uint8_t> const& input) {
            QfMessageHeader header;
            return QfReadMessageHeader(input, header) && (header.muiCommand == 17 || header.muiCommand == 22);
        };
        callbacks.moCancel = [portType](void*) {
            QfWakeChannel(portType == eQfPortSyncLogging ? eQfChannelSync : eQfChannelAsync);
        };
        callbacks.muiMaximumReply = MAXIMUM_RECORD_REPLY;
    }
    return QfCreateUserCommsPort(name, 1, callbacks, port);
}

} // namespace

QfStatus QfCreateCommsPorts()
{
    QfStatus status = createPort("\\QFilterUserCommand", eQfPortCommand, gQfDriverGlobals.mpoCommandPort);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to create control comms port");
        return status;
    }
    status = createPort("\\QFilterSyncLogging", eQfPortSyncLogging, gQfDriverGlobals.mpoSyncPort);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to create sync comms port");
        return status;
    }
    status = createPort("\\QFilterAsyncLogging", eQfPortAsyncLogging, gQfDriverGlobals.mpoAsyncPort);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed to create async comms port");
    return status;
}

QfStatus QfCommsPortConnect(unsigned portType, QfClientPort* client, void** connectionCookie)
{
    if (portType < eQfPortCommand || portType > eQfPortAsyncLogging) {
        QF_TRACE(QF_NORMAL, "Attempt to connect to unknown port type: %d", static_cast<int>(portType));
        return STATUS_INVALID_PARAMETER;
    }
    if (client == nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moClientLock);
        QfClientPort*& known = clientOf(portType);
        if (known != nullptr)
            return STATUS_DEVICE_BUSY;
        known = client;
    }
    *connectionCookie = reinterpret_cast<void*>(static_cast<std::uintptr_t>(portType));
    QF_TRACE(QF_NORMAL, "%s channel connected", channelName(portType));
    return STATUS_SUCCESS;
}

void QfCommsPortDisconnect(void* connectionCookie)
{
    unsigned const portType = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(connectionCookie));
    if (portType < eQfPortCommand || portType > eQfPortAsyncLogging) {
        QF_TRACE(QF_NORMAL, "Attempt to disconnect from unknown port type: %d", static_cast<int>(portType));
        return;
    }
    QF_TRACE(QF_NORMAL, "%s channel disconnected", channelName(portType));
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moClientLock);
        clientOf(portType) = nullptr;
    }
    // Whatever the reader left pending goes to the journal.
    if (portType == eQfPortSyncLogging)
        QfQueueChannelMarker(eQfChannelSync, false, false);
    else if (portType == eQfPortAsyncLogging)
        QfQueueChannelMarker(eQfChannelAsync, false, false);
}

QfStatus QfCommsMessage(unsigned portType, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output)
{
    return QfHandlePortMessage(
        COMMAND_TEXTS, input,
        [portType](QfMessageHeader const& header, std::span<std::uint8_t const> data, std::size_t capacity,
                   QfReply& reply) -> QfStatus {
            switch (portType) {
            case eQfPortCommand:
                return QfUserCommand(header, data, capacity, reply);
            case eQfPortSyncLogging:
                return QfSyncLogCommand(header, capacity, reply);
            case eQfPortAsyncLogging:
                return QfAsyncLogCommand(header, capacity, reply);
            default:
                QF_TRACE(QF_NORMAL, "Command received on unknown port type: %d", static_cast<int>(portType));
                return STATUS_UNSUCCESSFUL;
            }
        },
        output);
}
