#include "replication/distributor/fileloglist.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QFile>

#define LIST_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

FileLogList::FileLogList(FileLogState const& state, std::uint64_t highWatermark, std::uint64_t lowWatermark,
                         bool keepFilterLogs)
    : DisLogList(highWatermark, lowWatermark), moState(state), miReadFile(0), miReadIndex(0),
      mulLastAddedPosition(0), mbKeepFilterLogs(keepFilterLogs), mbHoldRemovals(false)
{
}

void FileLogList::nextFile(QString const& path, std::uint64_t startPosition)
{
    Lock lock(moLock);
    if (mqFileList.isEmpty()) {
        moState.mulCurrentPosition = startPosition;
        moState.msCurrentFile = path;
    }
    if (mqFileList.size() == 1 && miReadIndex == mqFileList.first().mtEntries.size()) {
        LIST_TRACE(TraceNormal, << "On last record, change to new file");
        miReadFile = 1;
        miReadIndex = 0;
    }
    mulLastAddedPosition = startPosition;
    mqFileList.append(LogFile{path, startPosition, {}});
}

bool FileLogList::add(LogListEntry const& entry)
{
    if (!checkEntry(entry))
        return false;
    Lock lock(moLock);
    if (mqFileList.isEmpty()) {
        LIST_TRACE(TraceAlways, << "Assertion failed: mqFileList");
        return false;
    }
    mqFileList.last().mtEntries.append(entry);
    mulLastAddedPosition = entry.mulPosition;
    addBytes(entry.mpoDisLogEntry->size());
    waitBelowHighWatermark(lock);
    return miReadFile == mqFileList.size() - 1 && mqFileList.last().mtEntries.size() == miReadIndex + 1;
}

bool FileLogList::add(QList<LogListEntry> const& entries)
{
    if (entries.isEmpty())
        return false;
    std::uint64_t bytes = 0;
    for (LogListEntry const& entry : entries) {
        if (!checkEntry(entry))
            return false;
        bytes += entry.mpoDisLogEntry->size();
    }
    Lock lock(moLock);
    if (mqFileList.isEmpty()) {
        LIST_TRACE(TraceAlways, << "Assertion failed: mqFileList");
        return false;
    }
    QList<LogListEntry>& listed = mqFileList.last().mtEntries;
    // Told before any wait: a reader that moves on while the collector is
    // held back must still have been woken for these.
    bool const caughtUp = miReadFile == mqFileList.size() - 1 && listed.size() == miReadIndex;
    listed.append(entries);
    mulLastAddedPosition = entries.last().mulPosition;
    addBytes(bytes);
    waitBelowHighWatermark(lock);
    return caughtUp;
}

bool FileLogList::next(LogListEntry& entry)
{
    Lock lock(moLock);
    if (mqFileList.isEmpty() || miReadFile >= mqFileList.size())
        return false;
    LogFile& file = mqFileList[miReadFile];
    if (miReadIndex >= file.mtEntries.size())
        return false;
    entry = file.mtEntries.at(miReadIndex++);
    file.mulPosition = entry.mulPosition;
    if (miReadIndex == file.mtEntries.size() && miReadFile + 1 < mqFileList.size()) {
        ++miReadFile;
        miReadIndex = 0;
    }
    return true;
}

void FileLogList::removeFile(QString const& path)
{
    if (QFile::remove(path))
        return;
    LIST_TRACE(TraceAlways, << "Failed to remove old filter log file" << path);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(QStringLiteral("Replication"), eLogLevelFailure, Quarn::Log::Attributes())
        << QStringLiteral("Failed to delete old filter log file %1s") << path;
    log->sendMessage();
}

bool FileLogList::prune(bool& stalled, bool forceAcks)
{
    Lock lock(moLock);
    bool removed = false;
    bool stop = false;
    while (!stop && !mqFileList.isEmpty()) {
        LogFile& file = mqFileList.first();
        int walked = 0;
        while (walked < file.mtEntries.size()) {
            DisLogEntry const& entry = *file.mtEntries.at(walked).mpoDisLogEntry;
            std::uint32_t const acks = forceAcks ? 0 : entry.ackCount();
            if (acks != 0) {
                stop = true;
                if (entry.sequence() == 0)
                    LIST_TRACE(TraceAlways, << "Prune waiting for zero sequence number in" << file.msPath << "at"
                                            << moState.mulCurrentPosition);
                else
                    LIST_TRACE(TraceVerbose, << "Prune waiting for" << Quarn::hex << entry.sequence()
                                             << "to be acked" << acks << "times");
                break;
            }
            if (entry.sequence() > moState.mulCurrentAck)
                moState.mulCurrentAck = entry.sequence();
            moState.mulCurrentPosition = file.mtEntries.at(walked).mulPosition;
            removeBytes(entry.size());
            if (miReadFile == 0 && miReadIndex > 0)
                --miReadIndex;
            ++walked;
        }
        if (walked > 0) {
            file.mtEntries.remove(0, walked);
            removed = true;
            LIST_TRACE(TraceVerbose, << walked << "Log Entries up to" << Quarn::hex << moState.mulCurrentAck
                                     << "removed, at read position" << miReadFile << miReadIndex);
        }
        if (stop || mqFileList.size() == 1)
            break;
        // Every entry of a file that is not the last is gone: it is finished.
        QString const path = file.msPath;
        if (mbKeepFilterLogs) {
            LIST_TRACE(TraceNormal, << "Don't Remove filter log file" << path);
        } else if (mbHoldRemovals) {
            mqPendingRemovals.append(path);
        } else {
            LIST_TRACE(TraceNormal, << "Remove filter log file" << path);
            removeFile(path);
        }
        mqFileList.removeFirst();
        removed = true;
        if (miReadFile > 0)
            --miReadFile;
        moState.mulCurrentPosition = 0;
        moState.msCurrentFile = mqFileList.first().msPath;
        LIST_TRACE(TraceNormal, << "All Log Entries up to" << Quarn::hex << moState.mulCurrentAck
                                << "removed, at read position" << miReadFile << miReadIndex);
    }
    stalled = checkUnstall();
    return removed;
}

void FileLogList::setKeepFilterLogs(bool keep)
{
    Lock lock(moLock);
    mbHoldRemovals = keep;
    if (keep)
        return;
    for (QString const& path : mqPendingRemovals) {
        LIST_TRACE(TraceNormal, << "Remove filter log file" << path);
        removeFile(path);
    }
    mqPendingRemovals.clear();
}

bool FileLogList::keepFilterLogs() const
{
    Lock lock(moLock);
    return mbKeepFilterLogs;
}

QString FileLogList::readFileName() const
{
    Lock lock(moLock);
    return miReadFile < mqFileList.size() ? mqFileList.at(miReadFile).msPath : QString();
}

std::uint64_t FileLogList::readFilePosition() const
{
    Lock lock(moLock);
    return miReadFile < mqFileList.size() ? mqFileList.at(miReadFile).mulPosition : 0;
}

std::uint64_t FileLogList::lastAddedPosition() const
{
    Lock lock(moLock);
    return mulLastAddedPosition;
}

QString FileLogList::lastFileName() const
{
    Lock lock(moLock);
    return mqFileList.isEmpty() ? QString() : mqFileList.last().msPath;
}

FileLogState FileLogList::state() const
{
    Lock lock(moLock);
    return moState;
}

int FileLogList::fileCount() const
{
    Lock lock(moLock);
    return static_cast<int>(mqFileList.size());
}

void FileLogList::display() const
{
    Lock lock(moLock);
    if (mqFileList.isEmpty() || mqFileList.first().mtEntries.isEmpty()) {
        LIST_TRACE(TraceAlways, << "Empty");
        return;
    }
    DisLogEntry const& head = *mqFileList.first().mtEntries.first().mpoDisLogEntry;
    LIST_TRACE(TraceAlways, << "Total bytes" << static_cast<unsigned long long>(totalBytesLocked()) << "First log"
                            << Quarn::hex << head.sequence() << "Ack count" << head.ackCount());
}
