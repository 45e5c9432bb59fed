#include "filterdriver/fuse/qflogthread.h"

#include "filterdriver/fuse/qfchannel.h"
#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfvolume.h"

#include "platform/registry.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Flag bits of a log queue node.
constexpr unsigned NODE_KEYED = 1;    // numbered: taken in sequence order
constexpr unsigned NODE_NO_WAIT = 2;  // its producer does not wait

constexpr std::uint32_t FLAG_ALLOCATED = LOG_FLAG_ALLOCATED;

struct LogNode {
    std::uint64_t muiKey = 0;
    unsigned muiFlags = 0;
    QfLogItemPtr mpoItem;
};

// The log queue and the logging thread's journal. moLock guards the queue
// only; the journal fields are the logging thread's alone (or the
// starter's before the thread runs).
struct LogState {
    std::mutex moLock;
    std::list<LogNode> mtQueue;
    QfEvent moListEvent;
    std::atomic<bool> mbShutdown{false};
    std::atomic<unsigned> muiState{eQfLogThreadNotStarted};
    std::thread moThread;

    int miJournal = -1;
    std::string msJournalName;
    std::uint64_t muiBytesWritten = 0;
    bool mbLogFull = false;
    std::atomic<bool> mbMemoryReported{false};
    std::uint64_t muiLastStats = 0;

    std::mutex moFileIdLock;
    std::uint32_t muiLastFileId = 0;
};

LogState gLog;

std::uint32_t nowSeconds()
{
    return static_cast<std::uint32_t>(std::time(nullptr));
}

std::uint64_t nextExpected()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSequenceLock);
    return gQfDriverGlobals.muiNextExpectedSequence;
}

// Writes the whole of the iovecs at the journal's end; on any failure the
// journal is cut back to where the record began, so that it still reads
// record by record.
QfStatus writeRecord(LogSegments const& segments)
{
    iovec vectors[LOG_SEGMENTS_MAX];
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        vectors[i].iov_base = segments.segment[i].data;
        vectors[i].iov_len = segments.segment[i].length;
        total += segments.segment[i].length;
    }
    std::uint64_t const start = gLog.muiBytesWritten;
    std::uint64_t done = 0;
    unsigned first = 0;
    int error = 0;
    while (done < total) {
        ssize_t const written = pwritev(gLog.miJournal, vectors + first, static_cast<int>(segments.count - first),
                                        static_cast<off_t>(start + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::uint64_t>(written);
        std::size_t left = static_cast<std::size_t>(written);
        while (first < segments.count && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
        while (first < segments.count && vectors[first].iov_len == 0)
            ++first;
    }
    if (error == 0) {
        gLog.muiBytesWritten += total;
        return STATUS_SUCCESS;
    }
    if (done > 0 && ftruncate(gLog.miJournal, static_cast<off_t>(start)) != 0)
        QF_TRACE(QF_NORMAL, "Failed to cut journal back to %llu: %d", static_cast<unsigned long long>(start), errno);
    QF_TRACE(QF_NORMAL, "Failure writing log message to journal file");
    return QfStatusFromErrno(error);
}

bool exemptFromLimit(LogRecord const& record)
{
    if (record.packetType != ePacketLogMsg)
        return false;
    std::uint32_t const type = record.item.msg.type;
    return type == BINARY_LOG_TYPE_LOG_FILE_FULL || type == BINARY_LOG_TYPE_NEXT_JOURNAL ||
           type == BINARY_LOG_TYPE_SHUTDOWN;
}

// Writes one record to the journal. item, when given, is the record's
// item: the file it is about is marked for resynchronisation when the
// record cannot be written whole.
QfStatus logFileWrite(LogRecord& record, QfLogItem* item)
{
    if (gLog.miJournal < 0)
        return STATUS_SUCCESS;
    std::uint64_t const limit = gQfMaximumLogSize.load();
    if (limit != 0 && gLog.muiBytesWritten > limit && !exemptFromLimit(record)) {
        if (!gLog.mbLogFull) {
            gLog.mbLogFull = true;
            QF_TRACE(QF_NORMAL, "Journal file full: %s", gLog.msJournalName.c_str());
            QfLogFileWriteMessage(BINARY_LOG_TYPE_LOG_FILE_FULL, 1, "LogFileFull", 0, nextExpected());
        }
        return STATUS_SUCCESS;
    }
    LogSegments segments;
    int const packed = logRecordConvert(eLogConvertPack, &record, &segments);
    QfStatus status = STATUS_SUCCESS;
    if (packed != eLogRecordOk) {
        QF_TRACE(QF_NORMAL, "Record %llu of type %u cannot be packed: %d",
                 static_cast<unsigned long long>(record.sequence), record.packetType, packed);
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = writeRecord(segments);
    }
    if (!QfSuccess(status) && item != nullptr)
        QfLogFileOpFailure(*item, status);
    return status;
}

void closeJournal()
{
    if (gLog.miJournal >= 0) {
        fsync(gLog.miJournal);
        close(gLog.miJournal);
    }
    gLog.miJournal = -1;
    gLog.msJournalName.clear();
}

bool makeDirectories(std::string const& path)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string const part = path.substr(0, at);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    }
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Opens the journal of id (replacing a file of that name); -1 on failure.
int openJournal(std::uint32_t id, std::string& name)
{
    std::string const directory = QfLogDirectory();
    if (directory.empty())
        return -1;
    name = directory + "/" + std::to_string(id) + ".log";
    int const fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        QF_TRACE(QF_NORMAL, "Failed to open file '%s': 0x%x", name.c_str(), QfStatusFromErrno(errno));
    return fd;
}

// Makes fd, just opened for id, the current journal and writes its header.
QfStatus startJournal(int fd, std::string const& name, std::uint32_t id)
{
    gLog.miJournal = fd;
    gLog.msJournalName = name;
    gLog.muiBytesWritten = 0;
    gLog.mbLogFull = false;
    gQfDriverGlobals.muiCurrentLogId = id;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msCurrentLogFilePath = name;
    }
    LogRecord header{};
    header.packetType = ePacketLogHeader;
    header.flags = FLAG_ALLOCATED;
    header.time = nowSeconds();
    header.ruleSet = gQfDriverGlobals.muiRulesVersion.load();
    header.item.header.major = 1;
    header.item.header.minor = 0;
    header.item.header.title = const_cast<char*>("Replication Log");
    QfStatus const status = logFileWrite(header, nullptr);
    QfgSetLastLogFileId(id);
    return status;
}

QfStatus logFileStart()
{
    std::string const directory = QfLogDirectory();
    if (directory.empty() || !makeDirectories(directory)) {
        QF_TRACE(QF_NORMAL, "Invalid filter log path: %s", directory.c_str());
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::uint32_t const id = gQfDriverGlobals.muiFirstLogId;
    std::string name;
    int const fd = openJournal(id, name);
    if (fd < 0)
        return STATUS_UNSUCCESSFUL;
    startJournal(fd, name, id);
    std::string const text = std::to_string(static_cast<long>(nowSeconds()));
    return QfLogFileWriteMessage(BINARY_LOG_TYPE_STARTUP, 1, text.c_str(), 0, std::uint64_t(id) << 32);
}

QfStatus logFileNext(std::uint32_t time, std::uint64_t sequence)
{
    std::uint32_t const now = nowSeconds();
    std::uint32_t const current = gQfDriverGlobals.muiCurrentLogId;
    std::uint32_t const id = now > current ? now : current + 1;
    std::string name;
    int const fd = openJournal(id, name);
    std::string const text = std::to_string(static_cast<long>(id));
    QfLogFileWriteMessage(BINARY_LOG_TYPE_NEXT_JOURNAL, 1, text.c_str(), time, sequence);
    closeJournal();
    if (fd < 0)
        return STATUS_UNSUCCESSFUL;
    startJournal(fd, name, id);
    return QfLogFileWriteMessage(BINARY_LOG_TYPE_JOURNAL_STARTED, 1, text.c_str(), 0, 0);
}

void traceStats()
{
    gLog.muiLastStats = QfSystemTime();
    std::uint64_t last = 0;
    std::uint64_t first = 0;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSequenceLock);
        last = gQfDriverGlobals.muiLastSequence;
        first = gQfDriverGlobals.muiFirstSequence;
    }
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(gLog.moLock);
        queued = gLog.mtQueue.size();
    }
    QF_TRACE(QF_NORMAL, "Logging thread contains %ld ops", static_cast<long>(queued));
    QF_TRACE(QF_NORMAL, "Total ops logged: %lld", static_cast<long long>(last + 1 - first));
    QF_TRACE(QF_NORMAL, "Last op seq no: %lld", static_cast<long long>(last));
}

void deliver(QfLogItemPtr& owned)
{
    QfLogItem& item = *owned;
    LogRecord& record = item.moRecord;
    record.rules.length = static_cast<std::uint32_t>(item.mtRules.size() * 4);
    record.rules.position = 0;
    record.rules.data = item.mtRules.empty() ? nullptr : reinterpret_cast<char*>(item.mtRules.data());
    if (item.muiAction == eQfBlockOperation)
        record.flags |= LOG_FLAG_BLOCKED;
    if (item.mbDirectory)
        record.flags |= LOG_FLAG_DIRECTORY;
    record.flags = (record.flags & ~LOG_FLAG_COMMS_MODE_MASK) | (item.muiMode & LOG_FLAG_COMMS_MODE_MASK);
    // A sync or async record goes to its logging port while a reader takes
    // them; everything else, and every record no reader takes, to the
    // journal.
    if (item.muiMode == eQfSync && QfLogToChannel(eQfChannelSync, owned))
        return;
    if (item.muiMode == eQfAsync && QfLogToChannel(eQfChannelAsync, owned))
        return;
    logFileWrite(record, &item);
}

// Delivers an item; a channel that takes it leaves item null.
void deliverItem(QfLogItemPtr& owned)
{
    QfLogItem& item = *owned;
    switch (item.muiKind) {
    case eQfItemOperation:
    case eQfItemPolicy:
        if ((gQfBypassMask.load() & 0x1) == 0)
            deliver(owned);
        break;
    case eQfItemMessage:
    case eQfItemRulesChanged:
    case eQfItemRequeued:
    case eQfItemPolicyRequeued:
        item.moRecord.rules.length = static_cast<std::uint32_t>(item.mtRules.size() * 4);
        item.moRecord.rules.data = item.mtRules.empty() ? nullptr : reinterpret_cast<char*>(item.mtRules.data());
        logFileWrite(item.moRecord, &item);
        // Rule changes and snapshot markers reach the readers as well.
        if (item.muiKind == eQfItemRulesChanged ||
            (item.muiKind == eQfItemMessage && item.moRecord.sequence != 0 &&
             (item.muiAction == BINARY_LOG_TYPE_RULES_LOADED || item.muiAction == BINARY_LOG_TYPE_SNAPSHOT_START ||
              item.muiAction == BINARY_LOG_TYPE_SNAPSHOT_END)))
            QfLogToOpenChannels(owned);
        break;
    case eQfItemNextJournal:
        logFileNext(item.moRecord.time, item.moRecord.sequence);
        traceStats();
        break;
    case eQfItemSyncStart:
    case eQfItemSyncStop:
        QfSetChannelLogging(eQfChannelSync, item.muiKind == eQfItemSyncStart);
        break;
    case eQfItemAsyncStart:
    case eQfItemAsyncStop:
        QfSetChannelLogging(eQfChannelAsync, item.muiKind == eQfItemAsyncStart);
        break;
    default:
        break;
    }
}

void loggingThread()
{
    gLog.muiState = eQfLogThreadStarting;
    if (!QfSuccess(logFileStart())) {
        gLog.muiState = eQfLogThreadFailed;
        QF_TRACE(QF_NORMAL, "Failed to create logging file");
        closeJournal();
        return;
    }
    gLog.muiState = eQfLogThreadRunning;
    gLog.muiLastStats = QfSystemTime();
    bool shutdown = false;
    while (!shutdown) {
        gLog.moListEvent.wait();
        gLog.moListEvent.clear();
        for (;;) {
            if (gQfMemoryFailure.load() && !gLog.mbMemoryReported) {
                QfLogFileWriteMessage(BINARY_LOG_TYPE_MEMORY_FAILURE, 1, "MemFailure", 0, 0);
                gLog.mbMemoryReported = true;
            }
            LogNode node;
            {
                std::lock_guard<std::mutex> lock(gLog.moLock);
                shutdown = gLog.mbShutdown.load();
                if (gLog.mtQueue.empty())
                    break;
                LogNode& front = gLog.mtQueue.front();
                if ((front.muiFlags & NODE_KEYED) != 0 && front.muiKey != nextExpected() && !gQfMemoryFailure.load() &&
                    !shutdown)
                    break;
                node = std::move(front);
                gLog.mtQueue.pop_front();
            }
            if (!gLog.mbMemoryReported)
                deliverItem(node.mpoItem);
            if ((node.muiFlags & NODE_KEYED) != 0) {
                std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSequenceLock);
                gQfDriverGlobals.muiNextExpectedSequence = node.muiKey + 1;
            }
            std::uint64_t const interval = gQfDriverGlobals.muiStatsLoggingInterval.load();
            if (interval != 0 && QfSystemTime() - gLog.muiLastStats > interval)
                traceStats();
            QfFreeLogItem(node.mpoItem);
        }
    }
    gLog.muiState = eQfLogThreadEnded;
    QF_TRACE(QF_NORMAL, "Logging thread terminating");
    std::string const text = std::to_string(static_cast<unsigned long>(nowSeconds()));
    QfLogFileWriteMessage(BINARY_LOG_TYPE_SHUTDOWN, 1, text.c_str(), 0, 0);
    closeJournal();
    traceStats();
}

} // namespace

unsigned QfLogThreadState()
{
    return gLog.muiState.load();
}

void QfAssignSequence(LogRecord& record, std::uint32_t seconds)
{
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSequenceLock);
        record.sequence = ++gQfDriverGlobals.muiLastSequence;
    }
    record.time = seconds != 0 ? seconds : nowSeconds();
}

QfStatus QfQueueLogItem(QfLogItemPtr item, bool wait)
{
    if (item == nullptr)
        return STATUS_INVALID_PARAMETER;
    LogNode node;
    node.muiKey = item->moRecord.sequence;
    bool const numbered = item->muiKind != eQfItemSyncStart && item->muiKind != eQfItemSyncStop &&
                          item->muiKind != eQfItemAsyncStart && item->muiKind != eQfItemAsyncStop &&
                          item->muiKind != eQfItemRequeued && item->muiKind != eQfItemPolicyRequeued;
    if (numbered && node.muiKey != 0)
        node.muiFlags |= NODE_KEYED;
    QfEvent done;
    {
        std::lock_guard<std::mutex> lock(gLog.moLock);
        if (wait && (gQfDriverGlobals.muiDriverState.load() == eQfDriverClosing ||
                     gLog.muiState.load() != eQfLogThreadRunning || gLog.mbShutdown.load()))
            wait = false;
        if (!wait) {
            node.muiFlags |= NODE_NO_WAIT;
            // The producer goes on: data it lent the record become the
            // record's own.
            if (!QfTakeLogData(*item))
                QfAllocationFailed();
        } else {
            item->mpoWaiter = &done;
        }
        node.mpoItem = std::move(item);
        auto at = gLog.mtQueue.end();
        if ((node.muiFlags & NODE_KEYED) != 0) {
            while (at != gLog.mtQueue.begin()) {
                auto const before = std::prev(at);
                if ((before->muiFlags & NODE_KEYED) != 0 && before->muiKey <= node.muiKey)
                    break;
                at = before;
            }
        }
        gLog.mtQueue.insert(at, std::move(node));
    }
    gLog.moListEvent.set();
    if (wait) {
        QfServingThreadBlocks();
        done.wait();
    }
    return STATUS_SUCCESS;
}

bool QfLoggingStart()
{
    gLog.mbShutdown = false;
    gLog.mbMemoryReported = false;
    gLog.moListEvent.clear();
    gLog.muiState = eQfLogThreadStarting;
    try {
        gLog.moThread = std::thread(loggingThread);
    } catch (...) {
        gLog.muiState = eQfLogThreadFailed;
        return false;
    }
    return true;
}

void QfLoggingShutdown()
{
    if (!gLog.moThread.joinable()) {
        QF_TRACE(QF_NORMAL, "Log thread already closed down.");
        return;
    }
    QF_TRACE(QF_NORMAL, "Set bLogThreadShutdown");
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(gLog.moLock);
        gLog.mbShutdown = true;
        count = gLog.mtQueue.size();
    }
    QF_TRACE(QF_NORMAL, "Set tLogListEvent to awaken log thread.");
    gLog.moListEvent.set();
    QF_TRACE(QF_NORMAL, "Logging thread contained %ld items", static_cast<long>(count));
    gLog.moThread.join();
    // Whatever arrived after the last pass is dropped with its waiters
    // released.
    std::list<LogNode> left;
    {
        std::lock_guard<std::mutex> lock(gLog.moLock);
        left.swap(gLog.mtQueue);
    }
    for (LogNode& node : left)
        QfFreeLogItem(node.mpoItem);
    gLog.muiState = eQfLogThreadNotStarted;
    QF_TRACE(QF_NORMAL, "Log thread closed down.");
}

QfStatus QfLogRecoverMemoryFailure()
{
    if (!gQfMemoryFailure.load())
        return STATUS_SUCCESS;
    std::lock_guard<std::mutex> lock(gLog.moLock);
    if (!gLog.mbMemoryReported.load())
        return STATUS_INVALID_PARAMETER;
    if (!gLog.mtQueue.empty())
        return STATUS_INSUFFICIENT_RESOURCES;
    {
        std::lock_guard<std::mutex> sequence(gQfDriverGlobals.moSequenceLock);
        gQfDriverGlobals.muiNextExpectedSequence = gQfDriverGlobals.muiLastSequence + 1;
    }
    gQfMemoryFailure = false;
    gQfMemoryFailureTime = 0;
    gLog.mbMemoryReported = false;
    unsigned expected = eQfDriverMemoryFailed;
    gQfDriverGlobals.muiDriverState.compare_exchange_strong(expected, eQfDriverRunning);
    return STATUS_SUCCESS;
}

QfStatus QfLogNewJournal()
{
    QfLogItemPtr item = QfAllocateLogItem(eQfItemNextJournal, nullptr, nullptr);
    if (item == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    return QfQueueLogItem(std::move(item), false);
}

QfStatus QfLogFileWriteMessage(std::uint32_t type, std::uint32_t level, char const* text, std::uint32_t time,
                               std::uint64_t sequence)
{
    if (gLog.miJournal < 0)
        return STATUS_UNSUCCESSFUL;
    LogRecord record{};
    record.sequence = sequence;
    record.packetType = ePacketLogMsg;
    record.flags = FLAG_ALLOCATED;
    record.time = time != 0 ? time : nowSeconds();
    record.ruleSet = gQfDriverGlobals.muiRulesVersion.load();
    record.item.msg.type = type;
    record.item.msg.level = level;
    record.item.msg.text = const_cast<char*>(text != nullptr ? text : "");
    return logFileWrite(record, nullptr);
}

bool QfIsInLogDirectory(std::string_view path)
{
    std::string const directory = QfLogDirectory();
    return !directory.empty() && path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
           path[directory.size()] == '/';
}

std::uint32_t QfNextFileId()
{
    std::lock_guard<std::mutex> lock(gLog.moFileIdLock);
    ++gLog.muiLastFileId;
    if (gLog.muiLastFileId == QF_NO_FILE_ID)
        gLog.muiLastFileId = 0;
    return gLog.muiLastFileId;
}

void QfgSetLastLogFileId(std::uint32_t id)
{
    Quarn::Platform::Registry registry;
    if (!registry.isValid()) {
        QF_TRACE(QF_NORMAL, "Failed to open registry to set log file id - 0x%x", STATUS_OBJECT_NAME_NOT_FOUND);
        return;
    }
    if (registry.writeNumber(QString::fromLatin1(QF_SERVICE_KEY), QStringLiteral("LogFile"), id) !=
        Quarn::Platform::Registry::eRegistryOk)
        QF_TRACE(QF_NORMAL, "Failed to write log file id to registry, 0x%x", STATUS_UNSUCCESSFUL);
}
