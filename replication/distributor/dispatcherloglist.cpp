#include "replication/distributor/dispatcherloglist.h"

#include "baselibrary/hashedstring.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"

#define LIST_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

std::uint64_t less(std::uint64_t value, std::uint64_t bytes)
{
    return bytes > value ? 0 : value - bytes;
}

} // namespace

DispatcherLogList::DispatcherLogList(std::uint64_t memoryLimit, std::uint64_t leaveMark, unsigned readerSlots)
    : mulMemoryLimit(memoryLimit), mulLeaveMark(leaveMark), muiReaderSlots(readerSlots), mbInDiskCache(false),
      mbWritePending(false), mbSendInFlight(false), mulUnreadBytes(0), mulDiskCacheSize(0), mulUnsentBytes(0),
      mbMemoryMode(true)
{
}

void DispatcherLogList::subtractUnsent(std::uint64_t bytes)
{
    mulUnsentBytes = less(mulUnsentBytes, bytes);
}

bool DispatcherLogList::add(bool& tooBig, DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    Lock lockB(moLockB);
    mtUnsent.append(LogListItem{entry, rules});
    mulUnsentBytes += entry->size();
    if (mbMemoryMode && mulUnsentBytes > mulMemoryLimit)
        tooBig = true;
    return mtUnsent.size() == 1;
}

void DispatcherLogList::add(LogHeader const& header)
{
    Lock lockA(moLockA);
    moDiskCacheAcks.add(header.sequence(), Quarn::MachineName(header.sourceMachine().string()), header.policyIds());
    mulUnreadBytes += header.totalSize();
    mulDiskCacheSize += header.totalSize();
}

DispatcherLogList::NextE DispatcherLogList::nextSend(LogListItem& item, boost::condition_variable& readerCondition)
{
    Lock lockA(moLockA);
    if (mbInDiskCache) {
        if (mtReaderQueue.isEmpty())
            return eNextNone;
        if (static_cast<unsigned>(mtReaderQueue.size()) == muiReaderSlots)
            readerCondition.notify_all();
        item = mtReaderQueue.takeFirst();
        if (moMemoryAcks.allAcked(item.mpoEntry, item.mtRules))
            return eNextSkip;
        mbSendInFlight = true;
        return eNextSend;
    }
    {
        Lock lockB(moLockB);
        if (mtUnsent.isEmpty())
            return eNextNone;
        item = mtUnsent.takeFirst();
        subtractUnsent(item.mpoEntry->size());
    }
    bool const idle = moMemoryAcks.totalBytes() == 0;
    if (!moMemoryAcks.add(item.mpoEntry, item.mtRules))
        return eNextSkip;
    if (idle)
        mtMemoryAcksMoved = Clock::now();
    return eNextSend;
}

void DispatcherLogList::sent()
{
    if (!mbInDiskCache)
        return;
    if (!mbSendInFlight)
        LIST_TRACE(TraceNormal, << "Transitioned to disk cache while sending log");
    mbSendInFlight = false;
}

DispatcherLogList::NextE DispatcherLogList::nextFile(LogListItem& item)
{
    if (!mbInDiskCache)
        return eNextNone;
    Lock lockA(moLockA);
    {
        Lock lockB(moLockB);
        if (mtUnsent.isEmpty())
            return eNextNone;
        item = mtUnsent.takeFirst();
        subtractUnsent(item.mpoEntry->size());
    }
    if (!moDiskCacheAcks.add(item.mpoEntry->sequence(), item.mpoEntry->source(), item.mtRules)) {
        item.mpoEntry->ack(static_cast<std::uint32_t>(item.mtRules.size()));
        return eNextSkip;
    }
    mbWritePending = true;
    return eNextSend;
}

void DispatcherLogList::sentToFile(std::uint64_t bytes, boost::condition_variable& readerCondition)
{
    if (!mbInDiskCache)
        return;
    mbWritePending = false;
    Lock lockA(moLockA);
    if (mulUnreadBytes == 0)
        readerCondition.notify_all();
    mulUnreadBytes += bytes;
    mulDiskCacheSize += bytes;
}

MemoryAckList::AckE DispatcherLogList::ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule)
{
    Lock lockA(moLockA);
    std::uint64_t const before = moMemoryAcks.totalBytes();
    MemoryAckList::AckE const done = moMemoryAcks.ack(sequence, source, rule);
    if (moMemoryAcks.totalBytes() < before)
        mtMemoryAcksMoved = Clock::now();
    if (mbInDiskCache)
        moDiskCacheAcks.ack(sequence, source, rule);
    return done;
}

void DispatcherLogList::ackAll()
{
    Lock lockA(moLockA);
    moMemoryAcks.ackAll();
    if (mbInDiskCache)
        moDiskCacheAcks.ackAndRemoveAll();
    // What was never sent goes too: its input must not wait for it.
    Lock lockB(moLockB);
    for (LogListItem const& item : std::as_const(mtUnsent))
        item.mpoEntry->ack(static_cast<std::uint32_t>(item.mtRules.size()));
    mtUnsent.clear();
    mulUnsentBytes = 0;
}

std::uint64_t DispatcherLogList::totalBytes(bool& inDiskCache)
{
    Lock lockA(moLockA);
    Lock lockB(moLockB);
    if (mbMemoryMode)
        return moMemoryAcks.totalBytes() + mulUnsentBytes;
    inDiskCache = true;
    return mulDiskCacheSize + mulUnsentBytes;
}

bool DispatcherLogList::startDiskCache()
{
    Lock lockA(moLockA);
    Lock lockB(moLockB);
    return mbMemoryMode && moMemoryAcks.totalBytes() + mulUnsentBytes > mulMemoryLimit;
}

bool DispatcherLogList::keepsPace(Clock::time_point now, Clock::duration pace)
{
    if (mbInDiskCache)
        return false;
    Lock lockA(moLockA);
    return moMemoryAcks.totalBytes() == 0 || now - mtMemoryAcksMoved < pace;
}

bool DispatcherLogList::atMemoryLimit()
{
    Lock lockA(moLockA);
    Lock lockB(moLockB);
    return mbMemoryMode && moMemoryAcks.totalBytes() + mulUnsentBytes >= mulMemoryLimit;
}

void DispatcherLogList::startMoveToFile()
{
    if (mbInDiskCache)
        return;
    mbInDiskCache = true;
    mbWritePending = false;
    mbSendInFlight = false;
    Lock lockA(moLockA);
    mulUnreadBytes = 0;
    mulDiskCacheSize = 0;
    moDiskCacheAcks.clear();
    mtReaderQueue.clear();
    msReaderFile.clear();
    Lock lockB(moLockB);
    mbMemoryMode = false;
}

void DispatcherLogList::leave(bool clearMemoryAcks)
{
    mbInDiskCache = false;
    mbWritePending = false;
    Lock lockA(moLockA);
    mulUnreadBytes = 0;
    mulDiskCacheSize = 0;
    moDiskCacheAcks.clear();
    mtReaderQueue.clear();
    msReaderFile.clear();
    if (clearMemoryAcks)
        moMemoryAcks.clear();
    Lock lockB(moLockB);
    mbMemoryMode = true;
}

void DispatcherLogList::leaveDiskCache()
{
    leave(false);
}

void DispatcherLogList::abandonDiskCache()
{
    leave(true);
}

void DispatcherLogList::checkSequence(std::uint64_t sequence, std::uint64_t& expected)
{
    if (sequence != expected)
        LIST_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << sequence << "expected" << Quarn::hex
                                << expected);
    expected = sequence + 1;
}

bool DispatcherLogList::writeEntry(LogListItem const& item, Quarn::RawFile& file)
{
    moCacheHeader.setType(LogHeader::eLogTypeEntry);
    moCacheHeader.setPolicyIds(item.mtRules);
    moCacheHeader.setSourceMachine(Quarn::HashedString(item.mpoEntry->source().fullName()));
    if (!item.mpoEntry->logEntry().writeToFile(file, moCacheHeader)) {
        LIST_TRACE(TraceAlways, << "Failed to write log entry to file" << file.path());
        return false;
    }
    mulDiskCacheSize += moCacheHeader.totalSize();
    return true;
}

bool DispatcherLogList::moveAckPendingToFile(std::uint64_t& expected, Quarn::RawFile& file,
                                             QList<LogListItem>& written)
{
    Lock lockA(moLockA);
    QMap<std::uint64_t, MemoryAckList::TakenEntry> entries;
    moMemoryAcks.takeAll(entries, false);
    for (MemoryAckList::TakenEntry const& taken : entries) {
        checkSequence(taken.mpoEntry->sequence(), expected);
        moDiskCacheAcks.add(taken.mpoEntry->sequence(), taken.mpoEntry->source(), taken.mtRules);
        written.append(LogListItem{taken.mpoEntry, taken.mtRules});
        if (!writeEntry(written.last(), file))
            return false;
    }
    return true;
}

bool DispatcherLogList::moveUnsentToFile(std::uint64_t& expected, Quarn::RawFile& file, QList<LogListItem>& written)
{
    std::uint64_t const start = file.size();
    for (;;) {
        LogListItem item;
        {
            Lock lockB(moLockB);
            if (mtUnsent.isEmpty())
                break;
            item = mtUnsent.takeFirst();
            subtractUnsent(item.mpoEntry->size());
        }
        checkSequence(item.mpoEntry->sequence(), expected);
        Lock lockA(moLockA);
        if (!moDiskCacheAcks.add(item.mpoEntry->sequence(), item.mpoEntry->source(), item.mtRules)) {
            item.mpoEntry->ack(static_cast<std::uint32_t>(item.mtRules.size()));
            continue;
        }
        written.append(item);
        if (!writeEntry(item, file))
            return false;
    }
    Lock lockA(moLockA);
    mulUnreadBytes = less(file.size(), start);
    return true;
}

void DispatcherLogList::releaseWritten(QList<LogListItem>& written)
{
    for (LogListItem const& item : std::as_const(written))
        item.mpoEntry->ack(static_cast<std::uint32_t>(item.mtRules.size()));
    written.clear();
}

void DispatcherLogList::writerFileName(QString const& path)
{
    if (!mbInDiskCache)
        return;
    Lock lockA(moLockA);
    moDiskCacheAcks.addFile(path);
}

void DispatcherLogList::writerFileSize(std::uint64_t size)
{
    if (!mbInDiskCache)
        return;
    Lock lockA(moLockA);
    moDiskCacheAcks.setLastFileSize(size);
}

void DispatcherLogList::readerFileName(QString const& path)
{
    if (!mbInDiskCache)
        return;
    Lock lockA(moLockA);
    msReaderFile = path;
}

unsigned DispatcherLogList::fileCount()
{
    if (!mbInDiskCache)
        return 0;
    Lock lockA(moLockA);
    return static_cast<unsigned>(moDiskCacheAcks.fileCount());
}

bool DispatcherLogList::fileAllAcked(QString& path)
{
    if (!mbInDiskCache)
        return false;
    Lock lockA(moLockA);
    std::uint64_t size = 0;
    if (!moDiskCacheAcks.takeRemovableFile(path, size, msReaderFile))
        return false;
    if (size > mulDiskCacheSize) {
        // The file is gone either way; the count cannot go below nothing.
        LIST_TRACE(TraceAlways, << "Assertion failed: ulSize <= mulDiskCacheSize");
        mulDiskCacheSize = 0;
    } else {
        mulDiskCacheSize -= size;
    }
    return true;
}

QString DispatcherLogList::firstFile()
{
    Lock lockA(moLockA);
    std::uint64_t before = 0;
    msReaderFile = moDiskCacheAcks.firstFile(before);
    mulUnreadBytes = less(mulDiskCacheSize, before);
    mtReaderQueue.clear();
    return msReaderFile;
}

bool DispatcherLogList::addToReaderQueue(DisLogEntryPtr const& entry, LogHeader const& header)
{
    Lock lockA(moLockA);
    mtReaderQueue.append(LogListItem{entry, header.policyIds()});
    mulUnreadBytes = less(mulUnreadBytes, header.totalSize());
    return mtReaderQueue.size() == 1;
}

bool DispatcherLogList::readerDataAvailable()
{
    Lock lockA(moLockA);
    return mulUnreadBytes != 0 && static_cast<unsigned>(mtReaderQueue.size()) < muiReaderSlots;
}

DispatcherLogList::LeaveE DispatcherLogList::canLeaveDiskCache()
{
    Lock lockA(moLockA);
    if (mbWritePending || mulUnreadBytes != 0 || !mtReaderQueue.isEmpty())
        return eLeaveNo;
    Lock lockB(moLockB);
    if (mulUnsentBytes > mulLeaveMark)
        return eLeaveNo;
    if (moDiskCacheAcks.pendingAcks() > 0 || mbSendInFlight)
        return eLeaveAfterAcks;
    return eLeaveNow;
}

Quarn::XmlList DispatcherLogList::errorBody()
{
    if (!mbInDiskCache)
        return Quarn::XmlList();
    Lock lockA(moLockA);
    return moDiskCacheAcks.pendingSources();
}

void DispatcherLogList::display()
{
    Lock lockA(moLockA);
    if (mbInDiskCache) {
        moDiskCacheAcks.display();
        Lock lockB(moLockB);
        LIST_TRACE(TraceAlways, << "Total Bytes" << static_cast<unsigned long long>(mulUnsentBytes));
    } else {
        moMemoryAcks.display();
        LIST_TRACE(TraceAlways, << "Total Bytes" << static_cast<unsigned long long>(moMemoryAcks.totalBytes()));
    }
}

std::uint64_t DispatcherLogList::unreadBytes()
{
    Lock lockA(moLockA);
    return mulUnreadBytes;
}

std::uint64_t DispatcherLogList::diskCacheSize()
{
    Lock lockA(moLockA);
    return mulDiskCacheSize;
}

std::uint64_t DispatcherLogList::unsentBytes()
{
    Lock lockB(moLockB);
    return mulUnsentBytes;
}
