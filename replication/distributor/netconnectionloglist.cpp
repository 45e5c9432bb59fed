/*
 * Files each received entry twice under one mutex: in a queue for the controller and in the list
 * that tracks acknowledgements. Taking an entry from the queue leaves the second record in place,
 * so totalBytes can stay high while unsentBytes is zero.
 */
#include "replication/distributor/netconnectionloglist.h"

#include "baselibrary/trace.h"

#define LIST_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

NetConnectionLogList::NetConnectionLogList() : mulUnsentBytes(0) {}

bool NetConnectionLogList::add(DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    boost::mutex::scoped_lock lock(moLock);
    mtUnsent.append(LogListItem{entry, rules});
    mulUnsentBytes += entry->size();
    moAckList.add(entry, rules);
    return mtUnsent.size() == 1;
}

bool NetConnectionLogList::nextSend(LogListItem& item)
{
    boost::mutex::scoped_lock lock(moLock);
    if (mtUnsent.isEmpty())
        return false;
    item = mtUnsent.takeFirst();
    std::uint64_t const size = item.mpoEntry->size();
    // Stops at zero because the count is unsigned: taking 300 bytes from 200 would otherwise wrap
    // to a huge number.
    mulUnsentBytes = size > mulUnsentBytes ? 0 : mulUnsentBytes - size;
    return true;
}

void NetConnectionLogList::requeueSend(LogListItem const& item)
{
    boost::mutex::scoped_lock lock(moLock);
    // Goes to the front to keep the oldest first. Nothing is signalled, so whoever puts an entry
    // back must return for it unprompted.
    mtUnsent.prepend(item);
    mulUnsentBytes += item.mpoEntry->size();
}

bool NetConnectionLogList::prune(QList<MemoryAckList::AckRecord>& records)
{
    boost::mutex::scoped_lock lock(moLock);
    return moAckList.prune(records);
}

std::uint64_t NetConnectionLogList::totalBytes() const
{
    boost::mutex::scoped_lock lock(moLock);
    return moAckList.totalBytes();
}

std::uint64_t NetConnectionLogList::unsentBytes() const
{
    boost::mutex::scoped_lock lock(moLock);
    return mulUnsentBytes;
}

void NetConnectionLogList::display() const
{
    boost::mutex::scoped_lock lock(moLock);
    LIST_TRACE(TraceAlways, << "Total Unsent logs" << static_cast<int>(mtUnsent.size()) << "using"
                            << static_cast<unsigned long long>(mulUnsentBytes) << "bytes");
    moAckList.display();
}
