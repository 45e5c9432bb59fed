#include "filterdriver/fuse/qfdebug.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfport.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<unsigned> gQfTraceThreshold{0};

namespace {

constexpr std::uint64_t FILETIME_UNIX_EPOCH = 11644473600ull;
constexpr std::size_t MAXIMUM_TRACE_TEXT = 255;
constexpr std::size_t MAXIMUM_COMMAND_TEXT = 15;
constexpr unsigned ABANDON_CHECK_MS = 200;
char const MEMORY_FAILURE_TEXT[] = "*****:0  ******* MEMORY ALLOCATION FAILURE *******\r\n";

QfPortTexts const DEBUG_TEXTS = {"QfDebugPortMessage", "Debug command: Invalid command length received",
                                 "Debug command: Failed to access command", nullptr,
                                 "Debug command: Insufficient reply length"};

struct TimeParts {
    int miDay, miHour, miMinute, miSecond, miMillisecond;
};

TimeParts split(std::uint64_t time)
{
    std::time_t const seconds = static_cast<std::time_t>(time / 10000000 - FILETIME_UNIX_EPOCH);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return {parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>((time / 10000) % 1000)};
}

QfDebugGlobals& debug()
{
    return gQfDriverGlobals.moDebug;
}

// The trace file line of an entry.
std::string fileLine(QfDebugEntry const& entry)
{
    return QfTimePrefix(entry.muiTime) + entry.msRoutine + ":" + std::to_string(entry.muiLine) + "  " +
           entry.msText + "\r\n";
}

// Writes one piece to the trace file; a failing write is traced.
void QfDebugFileWrite(QfDebugGlobals& state, std::string const& piece)
{
    QfFile file;
    file.miHandle = state.miTraceFile;
    QfStatus const status = QFilterFileWrite(file, piece.data(), piece.size());
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed writing log message to journal file: 0x%x", status);
}

QfStatus QfDebugFileOpen(QfDebugGlobals& state)
{
    std::string const directory = QfDbgDirectory();
    if (directory.empty())
        return STATUS_UNSUCCESSFUL;
    QfStatus const safe = QfCheckPrivateDirectory(directory);
    if (!QfSuccess(safe))
        return safe;
    char name[32];
    std::snprintf(name, sizeof name, "/qf%ld.tra", static_cast<long>(std::time(nullptr)));
    QfFile file;
    QfStatus const status = QFilterFileOpen(directory + name, eQfOpenWrite, 0, file);
    if (!QfSuccess(status))
        return status;
    state.miTraceFile = file.miHandle;
    state.msTraceFileName = file.msPath;
    return STATUS_SUCCESS;
}

void QfDebugFileClose(QfDebugGlobals& state)
{
    if (state.miTraceFile < 0)
        return;
    QfFile file;
    file.miHandle = state.miTraceFile;
    QFilterFileClose(file);
    state.miTraceFile = -1;
}

void QfDebugThread()
{
    QfDebugGlobals& state = debug();
    bool failureWritten = false;
    auto const writeFailure = [&state, &failureWritten] {
        if (state.miTraceFile >= 0)
            QfDebugFileWrite(state, QfTimePrefix(gQfMemoryFailureTime) + MEMORY_FAILURE_TEXT);
        failureWritten = true;
    };
    // Entries queued while tracing to file was on belong in the file even when
    // tracing was turned off again before this thread woke up.
    auto const fileWanted = [&state] {
        std::lock_guard<std::mutex> lock(state.moLock);
        return state.mbToFile || !state.moFileList.isEmpty();
    };
    if (state.mbToFile && !QfSuccess(QfDebugFileOpen(state)))
        state.mbToFile = false;
    bool end = false;
    while (!end) {
        state.moEvent.wait();
        state.moEvent.clear();
        if (state.miTraceFile < 0 && fileWanted() && !QfSuccess(QfDebugFileOpen(state)))
            state.mbToFile = false;
        bool closeFile = false;
        for (;;) {
            std::unique_ptr<QfDebugEntry> entry;
            {
                std::lock_guard<std::mutex> lock(state.moLock);
                if (!state.moFileList.removeFirst(entry)) {
                    end = state.mbEnd;
                    closeFile = !state.mbToFile;
                    break;
                }
            }
            if (gQfMemoryFailure && !failureWritten && entry->muiTime >= gQfMemoryFailureTime)
                writeFailure();
            if (state.miTraceFile >= 0) {
                QfDebugFileWrite(state, QfTimePrefix(entry->muiTime));
                QfDebugFileWrite(state, entry->msRoutine);
                QfDebugFileWrite(state, ":" + std::to_string(entry->muiLine) + "  ");
                QfDebugFileWrite(state, entry->msText);
                QfDebugFileWrite(state, "\r\n");
            }
            std::lock_guard<std::mutex> lock(state.moLock);
            if (state.mpoPortList != nullptr && state.mpoPortList->append(std::move(entry)) != nullptr)
                state.moPortEvent.set();
        }
        if (gQfMemoryFailure && !failureWritten)
            writeFailure();
        if (closeFile)
            QfDebugFileClose(state);
    }
    QfDebugFileClose(state);
    state.mbThreadEnded = true;
}

// The text of a command's data: at most the first 15 bytes.
std::string commandText(std::span<std::uint8_t const> data)
{
    std::size_t const length = std::min(data.size(), MAXIMUM_COMMAND_TEXT);
    std::string text(reinterpret_cast<char const*>(data.data()), length);
    std::size_t const end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

// Decimal, or hexadecimal after "0x"/"0X"; leading zeros skipped.
bool parseMask(std::string const& text, std::uint32_t& value)
{
    std::size_t position = 0;
    unsigned base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        position = 2;
    }
    while (position < text.size() && text[position] == '0')
        ++position;
    std::uint64_t number = 0;
    for (; position < text.size(); ++position) {
        char const c = text[position];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        number = number * base + digit;
        if (number > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

QfStatus QfDebugCommand(QfClientPort* client, QfMessageHeader const& header, std::span<std::uint8_t const> data,
                      std::size_t capacity, QfReply& reply)
{
    reply.muiSequence = 0;
    switch (header.muiCommand) {
    case 12: {
        std::string const name = commandText(data);
        unsigned level = 0;
        if (!QfParseDebugLevel(name, level))
            return STATUS_INVALID_PARAMETER;
        gQfTraceThreshold = level;
        QF_TRACE(QF_NORMAL, "Set debug level '%s' (%ld)", name.c_str(), static_cast<long>(level));
        return STATUS_SUCCESS;
    }
    case 13:
        QF_TRACE(QF_NORMAL, "Debug command: Debug to file");
        QfDebugToFileOn();
        return STATUS_SUCCESS;
    case 14:
        QF_TRACE(QF_NORMAL, "Debug command: Stop debugging to file");
        QfDebugToFileOff();
        return STATUS_SUCCESS;
    case 23: {
        if (header.muiReplyLength < QF_HEADER_SIZE)
            return STATUS_SUCCESS;
        std::uint32_t length = 0;
        QfStatus const status = QfLogCopyDebugMsg(reply.mtData, capacity, length, header.muiWaitTime,
                                                  [client] { return client != nullptr && client->peerGone(); });
        reply.muiLength = length;
        return status;
    }
    case 24: {
        std::string const text = commandText(data);
        std::uint32_t mask = 0;
        if (parseMask(text, mask)) {
            gQfBypassMask = mask;
            QF_TRACE(QF_NORMAL, "Set bypass mask '%s' (%ld)", text.c_str(), static_cast<long>(mask));
        }
        return STATUS_SUCCESS;
    }
    default:
        QF_TRACE(QF_NORMAL, "Unrecognised Debug command: %d", static_cast<int>(header.muiCommand));
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

std::uint64_t QfSystemTime()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) + FILETIME_UNIX_EPOCH) * 10000000ull +
           static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

std::string QfTimePrefix(std::uint64_t time)
{
    TimeParts const parts = split(time);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "%02d%02d%02d%02d.%03d CAPTUREFILTER:", parts.miDay, parts.miHour,
                  parts.miMinute, parts.miSecond, parts.miMillisecond);
    return prefix;
}

void QfTraceWrite(unsigned level, char const* routine, unsigned line, char const* format, ...)
{
    (void)level;
    if (format == nullptr)
        return;
    char text[MAXIMUM_TRACE_TEXT + 1];
    va_list arguments;
    va_start(arguments, format);
    int const length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<std::size_t>(length) > MAXIMUM_TRACE_TEXT)
        return;
    std::uint64_t const time = QfSystemTime();
    TimeParts const parts = split(time);
    std::fprintf(stderr, "%02d%02d%02d%02d.%03d CAPTUREFILTER:%s:%u: %s\n", parts.miDay, parts.miHour, parts.miMinute,
                 parts.miSecond, parts.miMillisecond, routine == nullptr ? "" : routine, line, text);

    QfDebugGlobals& state = debug();
    if (state.mbThreadEnded || routine == nullptr)
        return;
    std::unique_ptr<QfDebugEntry> entry(new (std::nothrow) QfDebugEntry);
    if (entry == nullptr) {
        QfAllocationFailed();
        return;
    }
    entry->muiTime = time;
    entry->msRoutine = routine;
    entry->msText.assign(text, static_cast<std::size_t>(length));
    entry->muiLine = line;
    std::lock_guard<std::mutex> lock(state.moLock);
    if (state.mbToFile) {
        if (state.moFileList.append(std::move(entry)) != nullptr)
            state.moEvent.set();
    } else if (state.mpoPortList != nullptr) {
        if (state.mpoPortList->append(std::move(entry)) != nullptr)
            state.moPortEvent.set();
    }
}

bool QfParseDebugLevel(std::string const& text, unsigned& level)
{
    static struct {
        char const* name;
        unsigned level;
    } const LEVELS[] = {{"VERBOSE", QF_VERBOSE}, {"INFORM", QF_INFORM}, {"NORMAL", QF_NORMAL},
                        {"DEBUG", QF_DEBUG},     {"NONE", QF_NONE}};
    for (auto const& known : LEVELS) {
        if (text == known.name) {
            level = known.level;
            return true;
        }
    }
    return false;
}

QfStatus QFilterDebugStart()
{
    QfDebugGlobals& state = debug();
    QfPortCallbacks callbacks;
    callbacks.moConnect = [](QfClientPort* client, void** cookie) { return QfDebugPortConnect(client, cookie); };
    callbacks.moDisconnect = [](void* cookie) { QfDebugPortDisconnect(cookie); };
    callbacks.moMessage = [](void* cookie, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output) {
        return QfDebugPortMessage(cookie, input, output);
    };
    callbacks.mszCopyFailure = "Debug command: Failed to copy response";
    QfStatus status = QfCreateUserCommsPort("\\QFilterDebug", 1, callbacks, state.mpoPort);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed to create debug comms port");
    try {
        state.moThread = std::thread(QfDebugThread);
        state.mbThreadStarted = true;
    } catch (std::exception const&) {
        QF_TRACE(QF_NORMAL, "***Failed to start DEBUG thread for debug to file***");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

void QfDebugStop()
{
    QfDebugGlobals& state = debug();
    if (state.moThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            state.mbToFile = false;
        }
        state.mbEnd = true;
        state.moEvent.set();
        state.moThread.join();
    }
    state.mbThreadEnded = true;
    state.moPortEvent.set();
    QfCloseCommsPort(state.mpoPort);
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        state.moFileList.destroy([](std::unique_ptr<QfDebugEntry>&, unsigned) {});
        state.mpoPortList.reset();
    }
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    gQfDriverGlobals.msDbgDirectory.clear();
}

bool QfDebugToFileOn()
{
    QfDebugGlobals& state = debug();
    if (state.mbToFile || state.mbThreadEnded)
        return false;
    state.mbToFile = true;
    state.moEvent.set();
    return true;
}

bool QfDebugToFileOff()
{
    QfDebugGlobals& state = debug();
    {
        // Under the lock: once the debug thread sees tracing to file off with
        // an empty file list, nothing more joins that list.
        std::lock_guard<std::mutex> lock(state.moLock);
        if (!state.mbToFile)
            return false;
        state.mbToFile = false;
        // What was traced before the settings were first read goes to a file
        // only when the settings ask for one.
        if (!state.mbThreadStarted)
            state.moFileList.destroy([](std::unique_ptr<QfDebugEntry>&, unsigned) {});
    }
    state.moEvent.set();
    return true;
}

QfStatus QfDebugPortConnect(QfClientPort* client, void** connectionCookie)
{
    QfDebugGlobals& state = debug();
    if (client == nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        if (state.mpoClient != nullptr || state.mpoPortList != nullptr)
            return STATUS_DEVICE_BUSY;
        state.mpoClient = client;
    }
    QF_TRACE(QF_NORMAL, "Debug channel connected");
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        state.mpoPortList.reset(new (std::nothrow) QfDebugEntryList);
        if (state.mpoPortList == nullptr)
            QfAllocationFailed();
    }
    *connectionCookie = client;
    return STATUS_SUCCESS;
}

void QfDebugPortDisconnect(void* connectionCookie)
{
    (void)connectionCookie;
    QfDebugGlobals& state = debug();
    QF_TRACE(QF_NORMAL, "Debug channel disconnected");
    std::unique_ptr<QfDebugEntryList> list;
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        list = std::move(state.mpoPortList);
        state.mpoClient = nullptr;
    }
    state.moPortEvent.set();
}

QfStatus QfDebugPortMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                            std::vector<std::uint8_t>& output)
{
    QfClientPort* const client = static_cast<QfClientPort*>(connectionCookie);
    return QfHandlePortMessage(
        DEBUG_TEXTS, input,
        [client](QfMessageHeader const& header, std::span<std::uint8_t const> data, std::size_t capacity,
                 QfReply& reply) { return QfDebugCommand(client, header, data, capacity, reply); },
        output);
}

QfStatus QfLogCopyDebugMsg(std::vector<std::uint8_t>& buffer, std::size_t capacity, std::uint32_t& length,
                           std::uint32_t waitMilliseconds, std::function<bool()> const& abandoned)
{
    QfDebugGlobals& state = debug();
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (;;) {
        std::unique_ptr<QfDebugEntry> entry;
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            if (state.mpoPortList == nullptr || QfDriverClosingOrFailed()) {
                length = 0;
                return STATUS_UNSUCCESSFUL;
            }
            if (!state.mpoPortList->removeFirst(entry))
                state.moPortEvent.clear();
        }
        if (entry != nullptr) {
            std::string const prefix = QfTimePrefix(entry->muiTime);
            std::size_t const needed = prefix.size() + entry->msRoutine.size() + entry->msText.size() + 11;
            if (capacity < needed) {
                bool kept = false;
                {
                    std::lock_guard<std::mutex> lock(state.moLock);
                    kept = state.mpoPortList != nullptr && state.mpoPortList->insertHead(std::move(entry)) != nullptr;
                }
                QF_TRACE(QF_NORMAL, "Sync Message request supplied insufficient space");
                length = kept ? static_cast<std::uint32_t>(needed) : 0;
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::string const line = fileLine(*entry);
            buffer.assign(line.begin(), line.end());
            length = static_cast<std::uint32_t>(line.size());
            return STATUS_SUCCESS;
        }
        // Nothing queued: wait for the next entry, a disconnected reader or
        // the time-out.
        for (;;) {
            unsigned slice = ABANDON_CHECK_MS;
            if (waitMilliseconds != 0) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    length = 0;
                    return STATUS_TIMEOUT;
                }
                slice = static_cast<unsigned>(std::min<long long>(left, ABANDON_CHECK_MS));
            }
            if (state.moPortEvent.wait(slice) == QfEvent::eSignalled)
                break;
            if (abandoned && abandoned()) {
                length = 0;
                return STATUS_UNSUCCESSFUL;
            }
        }
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            gone = state.mpoPortList == nullptr;
        }
        if (gone || QfDriverClosingOrFailed()) {
            QF_TRACE(QF_NORMAL, "Abort Debug Message wait. closing down");
            length = 0;
            return STATUS_UNSUCCESSFUL;
        }
    }
}
