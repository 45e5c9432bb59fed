#include "replication/distributor/memoryloglist.h"

#include "baselibrary/trace.h"

#define LIST_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

MemoryLogList::MemoryLogList(std::uint64_t highWatermark, std::uint64_t lowWatermark)
    : DisLogList(highWatermark, lowWatermark), miReadPosition(0), mulLastAck(0)
{
}

bool MemoryLogList::add(LogListEntry const& entry)
{
    if (!checkEntry(entry))
        return false;
    Lock lock(moLock);
    mtEntries.append(entry);
    addBytes(entry.mpoDisLogEntry->size());
    waitBelowHighWatermark(lock);
    return mtEntries.size() - miReadPosition == 1;
}

bool MemoryLogList::next(LogListEntry& entry)
{
    Lock lock(moLock);
    if (miReadPosition >= mtEntries.size())
        return false;
    entry = mtEntries.at(miReadPosition++);
    return true;
}

void MemoryLogList::removeHead()
{
    LogListEntry const head = mtEntries.takeFirst();
    if (head.mpoDisLogEntry->sequence() > mulLastAck)
        mulLastAck = head.mpoDisLogEntry->sequence();
    removeBytes(head.mpoDisLogEntry->size());
    if (miReadPosition > 0)
        --miReadPosition;
}

bool MemoryLogList::take(LogListEntry& entry)
{
    Lock lock(moLock);
    if (mtEntries.isEmpty())
        return false;
    entry = mtEntries.first();
    removeHead();
    return true;
}

bool MemoryLogList::prune(bool& stalled)
{
    Lock lock(moLock);
    int removable = 0;
    while (removable < mtEntries.size()) {
        DisLogEntry const& entry = *mtEntries.at(removable).mpoDisLogEntry;
        std::uint32_t const acks = entry.ackCount();
        if (acks != 0) {
            LIST_TRACE(TraceVerbose, << "Prune waiting for" << Quarn::hex << entry.sequence() << "to be acked" << acks
                                     << "times");
            break;
        }
        ++removable;
    }
    for (int i = 0; i < removable; ++i)
        removeHead();
    if (removable > 0)
        LIST_TRACE(TraceVerbose, << removable << "Log Entries up to" << Quarn::hex << mulLastAck
                                 << "removed, at read position" << miReadPosition);
    stalled = checkUnstall();
    return removable > 0;
}

bool MemoryLogList::pruneOneItem(bool& stalled)
{
    Lock lock(moLock);
    bool removed = false;
    if (mtEntries.isEmpty()) {
        LIST_TRACE(TraceVerbose, << "Nothing to prune, list empty");
    } else {
        DisLogEntry const& entry = *mtEntries.first().mpoDisLogEntry;
        std::uint32_t const acks = entry.ackCount();
        if (acks == 0) {
            removeHead();
            removed = true;
        } else {
            LIST_TRACE(TraceVerbose, << "Prune waiting for" << Quarn::hex << entry.sequence() << "to be acked" << acks
                                     << "times");
        }
    }
    stalled = checkUnstall();
    return removed;
}

std::uint64_t MemoryLogList::lastAck() const
{
    Lock lock(moLock);
    return mulLastAck;
}

int MemoryLogList::count() const
{
    Lock lock(moLock);
    return static_cast<int>(mtEntries.size());
}

void MemoryLogList::display() const
{
    Lock lock(moLock);
    if (mtEntries.isEmpty()) {
        LIST_TRACE(TraceAlways, << "Empty");
        return;
    }
    DisLogEntry const& head = *mtEntries.first().mpoDisLogEntry;
    LIST_TRACE(TraceAlways, << "Total bytes" << static_cast<unsigned long long>(DisLogList::totalBytesLocked())
                            << "First log" << Quarn::hex << head.sequence() << "Ack count" << head.ackCount());
}
