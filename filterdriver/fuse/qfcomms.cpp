#include "filterdriver/fuse/qfcomms.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfport.h"
#include "filterdriver/fuse/qfrules.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t MAXIMUM_LEVEL_TEXT = 15;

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
    default:
        QF_TRACE(QF_NORMAL, "Unrecognised user command: %d", static_cast<int>(header.muiCommand));
        return STATUS_INVALID_PARAMETER;
    }
}

QfStatus QfSyncLogCommand(QfMessageHeader const& header)
{
    QF_TRACE(QF_NORMAL, "Unrecognised SyncLog command: %d", static_cast<int>(header.muiCommand));
    return STATUS_INVALID_PARAMETER;
}

QfStatus QfAsyncLogCommand(QfMessageHeader const& header)
{
    QF_TRACE(QF_NORMAL, "Unrecognised AsyncLog command: %d", static_cast<int>(header.muiCommand));
    return STATUS_INVALID_PARAMETER;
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
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moClientLock);
    clientOf(portType) = nullptr;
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
                return QfSyncLogCommand(header);
            case eQfPortAsyncLogging:
                return QfAsyncLogCommand(header);
            default:
                QF_TRACE(QF_NORMAL, "Command received on unknown port type: %d", static_cast<int>(portType));
                return STATUS_UNSUCCESSFUL;
            }
        },
        output);
}
