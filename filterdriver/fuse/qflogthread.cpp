#include "filterdriver/fuse/qflogthread.h"

#include "filterdriver/fuse/qfchannel.h"
#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfvolume.h"

#include "platform/registry.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Flag bits of a log queue node.
constexpr unsigned NODE_KEYED = 1;    // numbered: taken in sequence order
constexpr unsigned NODE_NO_WAIT = 2;  // its producer does not wait

constexpr std::uint32_t FLAG_ALLOCATED = LOG_FLAG_ALLOCATED;

// After a pass that delivered records the logging thread waits this long
// before it looks again: records that nobody waits for, queued meanwhile,
// wake no thread, and the next pass delivers them all, writing those for
// the journal with one system call.
constexpr unsigned LINGER_MILLISECONDS = 1;
// A queue this long wakes the thread at once.
constexpr std::size_t WAKE_QUEUED = 256;
// The most records and bytes one batched write of the journal holds.
constexpr std::size_t BATCH_RECORDS = 128;
constexpr std::uint64_t BATCH_BYTES = 8ull << 20;
constexpr std::size_t BATCH_VECTORS = IOV_MAX;

// What the logging thread does, as producers see it: asleep until woken
// (idle), pausing between passes (lingering: only a record that someone
// waits for, or a long queue, wakes it), or delivering.
enum LoggerStateE : unsigned { eLoggerIdle = 0, eLoggerLingering = 1, eLoggerBusy = 2 };

struct LogNode {
    std::uint64_t muiKey = 0;
    unsigned muiFlags = 0;
    QfLogItemPtr mpoItem;
};

// The log queue and the logging thread's journal. moLock guards the queue
// and muiLoggerState only; the journal fields and the batch are the logging
// thread's alone (or the starter's before the thread runs).
//
// Records of operations are written in batches: each is packed into its
// own working area and its item kept, and the batch goes to the journal
// with one gathered write at the end of each pass (or when it is full, and
// before anything else is written), after which the items are freed.
// muiBytesWritten counts the batch as written; muiWrittenEnd is where the
// file really ends. A batch that cannot be written whole is cut back to its
// last whole record and the rest written one record at a time, as every
// record is written outside a batch.
struct LogState {
    std::mutex moLock;
    std::list<LogNode> mtQueue;
    QfEvent moListEvent;
    unsigned muiLoggerState = eLoggerIdle;
    std::atomic<bool> mbShutdown{false};
    std::atomic<unsigned> muiState{eQfLogThreadNotStarted};
    std::thread moThread;

    int miJournal = -1;
    std::string msJournalName;
    std::uint64_t muiBytesWritten = 0;
    std::uint64_t muiWrittenEnd = 0;
    std::vector<LogSegments> mtBatchSegments = std::vector<LogSegments>(BATCH_RECORDS);
    std::vector<QfLogItemPtr> mtBatchItems;
    std::vector<std::uint64_t> mtBatchLengths;
    std::vector<iovec> mtBatchVectors;
    std::uint64_t muiBatchBytes = 0;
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
// Writes the iovecs whole at offset start of the journal; the bytes written
// go to done. 0 or the failure's errno.
int writeVectors(iovec* vectors, std::size_t count, std::uint64_t total, std::uint64_t start, std::uint64_t& done)
{
    done = 0;
    std::size_t first = 0;
    while (done < total) {
        std::size_t const batch = std::min<std::size_t>(count - first, IOV_MAX);
        ssize_t const written =
            pwritev(gLog.miJournal, vectors + first, static_cast<int>(batch), static_cast<off_t>(start + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        done += static_cast<std::uint64_t>(written);
        std::size_t left = static_cast<std::size_t>(written);
        while (first < count && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
        while (first < count && vectors[first].iov_len == 0)
            ++first;
    }
    return 0;
}

// Cuts the journal back to end after a write that failed past it.
void cutBack(std::uint64_t end)
{
    if (ftruncate(gLog.miJournal, static_cast<off_t>(end)) != 0)
        QF_TRACE(QF_NORMAL, "Failed to cut journal back to %llu: %d", static_cast<unsigned long long>(end), errno);
}

// Writes the whole of the iovecs at the journal's end; on any failure the
// journal is cut back to where the record began, so that it still reads
// record by record. Nothing may be waiting in the batch.
QfStatus writeRecord(LogSegments const& segments)
{
    iovec vectors[LOG_SEGMENTS_MAX];
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        vectors[i].iov_base = segments.segment[i].data;
        vectors[i].iov_len = segments.segment[i].length;
        total += segments.segment[i].length;
    }
    std::uint64_t const start = gLog.muiWrittenEnd;
    std::uint64_t done = 0;
    int const error = writeVectors(vectors, segments.count, total, start, done);
    if (error == 0) {
        gLog.muiWrittenEnd += total;
        gLog.muiBytesWritten = gLog.muiWrittenEnd;
        return STATUS_SUCCESS;
    }
    if (done > 0)
        cutBack(start);
    QF_TRACE(QF_NORMAL, "Failure writing log message to journal file");
    return QfStatusFromErrno(error);
}

// Writes the batch to the journal and frees its items. When it cannot be
// written whole, the journal is cut back to the end of its last whole
// record and the records after it are written one at a time, each file
// whose record fails marked for resynchronisation.
void flushBatch()
{
    std::size_t const count = gLog.mtBatchItems.size();
    if (count == 0)
        return;
    std::uint64_t const start = gLog.muiWrittenEnd;
    std::uint64_t done = 0;
    int const error = writeVectors(gLog.mtBatchVectors.data(), gLog.mtBatchVectors.size(), gLog.muiBatchBytes, start,
                                   done);
    std::size_t whole = count;
    if (error == 0) {
        gLog.muiWrittenEnd = start + gLog.muiBatchBytes;
    } else {
        std::uint64_t end = start;
        whole = 0;
        while (whole < count && end + gLog.mtBatchLengths[whole] <= start + done)
            end += gLog.mtBatchLengths[whole++];
        if (start + done > end)
            cutBack(end);
        gLog.muiWrittenEnd = end;
    }
    gLog.muiBytesWritten = gLog.muiWrittenEnd;
    gLog.mtBatchVectors.clear();
    gLog.muiBatchBytes = 0;
    // Moved out first: a failure below queues records of its own.
    std::vector<QfLogItemPtr> items;
    items.swap(gLog.mtBatchItems);
    gLog.mtBatchLengths.clear();
    for (std::size_t i = whole; i < count; ++i) {
        QfStatus const status = writeRecord(gLog.mtBatchSegments[i]);
        if (!QfSuccess(status))
            QfLogFileOpFailure(*items[i], status);
    }
    for (QfLogItemPtr& item : items)
        QfFreeLogItem(item);
    items.clear();
    if (gLog.mtBatchItems.empty())
        gLog.mtBatchItems.swap(items);
}

bool exemptFromLimit(LogRecord const& record)
{
    if (record.packetType != ePacketLogMsg)
        return false;
    std::uint32_t const type = record.item.msg.type;
    return type == BINARY_LOG_TYPE_LOG_FILE_FULL || type == BINARY_LOG_TYPE_NEXT_JOURNAL ||
           type == BINARY_LOG_TYPE_SHUTDOWN;
}

// Whether record is dropped because the journal is full: the one after the
// record that crossed the limit is replaced by one LogFileFull message,
// the later ones are dropped silently. What the batch holds is written
// first, so that the limit is judged by what the file holds.
bool droppedWhenFull(LogRecord const& record)
{
    std::uint64_t const limit = gQfMaximumLogSize.load();
    if (limit == 0 || gLog.muiBytesWritten <= limit || exemptFromLimit(record))
        return false;
    flushBatch();
    if (gLog.muiBytesWritten <= limit)
        return false;
    if (!gLog.mbLogFull) {
        gLog.mbLogFull = true;
        QF_TRACE(QF_NORMAL, "Journal file full: %s", gLog.msJournalName.c_str());
        QfLogFileWriteMessage(BINARY_LOG_TYPE_LOG_FILE_FULL, 1, "LogFileFull", 0, nextExpected());
    }
    return true;
}

// Writes one record to the journal now, after what the batch holds. item,
// when given, is the record's item: the file it is about is marked for
// resynchronisation when the record cannot be written whole.
QfStatus logFileWrite(LogRecord& record, QfLogItem* item)
{
    if (gLog.miJournal < 0)
        return STATUS_SUCCESS;
    flushBatch();
    if (droppedWhenFull(record))
        return STATUS_SUCCESS;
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

// Adds the record of an owned item to the batch, which takes the item; a
// record that cannot be packed fails as it would written alone.
void journalAppend(QfLogItemPtr& owned)
{
    if (gLog.miJournal < 0)
        return;
    LogRecord& record = owned->moRecord;
    if (droppedWhenFull(record))
        return;
    if (gLog.mtBatchItems.size() == BATCH_RECORDS || gLog.muiBatchBytes >= BATCH_BYTES ||
        gLog.mtBatchVectors.size() + LOG_SEGMENTS_MAX > BATCH_VECTORS)
        flushBatch();
    LogSegments& segments = gLog.mtBatchSegments[gLog.mtBatchItems.size()];
    int const packed = logRecordConvert(eLogConvertPack, &record, &segments);
    if (packed != eLogRecordOk) {
        QF_TRACE(QF_NORMAL, "Record %llu of type %u cannot be packed: %d",
                 static_cast<unsigned long long>(record.sequence), record.packetType, packed);
        QfLogFileOpFailure(*owned, STATUS_INVALID_PARAMETER);
        return;
    }
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        LogBuffer const& part = segments.segment[i];
        if (part.length > 0)
            gLog.mtBatchVectors.push_back(iovec{part.data, part.length});
        total += part.length;
    }
    gLog.mtBatchItems.push_back(std::move(owned));
    gLog.mtBatchLengths.push_back(total);
    gLog.muiBatchBytes += total;
    gLog.muiBytesWritten += total;
}

void closeJournal()
{
    flushBatch();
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
    gLog.muiWrittenEnd = 0;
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
    journalAppend(owned);
}

// Delivers an item; a channel or the batch that takes it leaves item null.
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
    bool lingering = false;
    while (!shutdown) {
        if (lingering)
            gLog.moListEvent.wait(LINGER_MILLISECONDS);
        else
            gLog.moListEvent.wait();
        gLog.moListEvent.clear();
        {
            std::lock_guard<std::mutex> lock(gLog.moLock);
            gLog.muiLoggerState = eLoggerBusy;
        }
        std::size_t delivered = 0;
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
            ++delivered;
        }
        flushBatch();
        // A pass that found work, or a queue still waiting for a number,
        // is looked at again after the pause without anyone waking it.
        std::lock_guard<std::mutex> lock(gLog.moLock);
        lingering = delivered > 0 || !gLog.mtQueue.empty();
        gLog.muiLoggerState = lingering ? eLoggerLingering : eLoggerIdle;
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
    // Only what someone waits for (a producer, a command, the reader of
    // the sync port) wakes the logging thread at once; a record for the
    // journal or the async port wakes it only from its sleep, or when the
    // queue has grown long.
    bool const deferred = (item->muiKind == eQfItemOperation || item->muiKind == eQfItemPolicy) &&
                          item->muiMode != eQfSync && item->mpoWaiter == nullptr;
    bool wake = true;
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
        wake = !deferred || wait || gLog.muiLoggerState == eLoggerIdle || gLog.mtQueue.size() >= WAKE_QUEUED;
        if (wake && gLog.muiLoggerState == eLoggerIdle)
            gLog.muiLoggerState = eLoggerBusy;
    }
    if (wake)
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
    gLog.muiLoggerState = eLoggerIdle;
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
