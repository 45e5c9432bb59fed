#include "replication/distributor/dislogentry.h"

#include "replication/distributor/recordbufferpool.h"

#include "baselibrary/trace.h"

#include <atomic>

#define ENTRY_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// Atomic, so that the thread making entries and the threads dropping them
// never wait on each other for the counts; the live count is the entries
// made less those gone, each count on a cache line of its own so that the
// two sides do not pass one line back and forth for every entry.
struct alignas(64) Counter {
    std::atomic<std::int64_t> mlValue{0};
};
alignas(64) std::atomic<std::uint64_t> gulLastId{0};
Counter goMade;
Counter goGone;

} // namespace

DisLogEntry::DisLogEntry(Quarn::MachineName const& source) : mulId(nextId()), moSource(source), muiAcks(1)
{
    goMade.mlValue.fetch_add(1, std::memory_order_relaxed);
}

DisLogEntry::~DisLogEntry()
{
    Quarn::Buffer storage;
    moLogEntry.swapStorage(storage);
    RecordBufferPool::instance().give(storage);
    goGone.mlValue.fetch_add(1, std::memory_order_release);
}

std::uint64_t DisLogEntry::nextId() { return gulLastId.fetch_add(1, std::memory_order_relaxed) + 1; }

int DisLogEntry::liveCount()
{
    // Gone first: an entry counted gone was counted made before it.
    std::int64_t const gone = goGone.mlValue.load(std::memory_order_acquire);
    return static_cast<int>(goMade.mlValue.load(std::memory_order_acquire) - gone);
}

std::uint32_t DisLogEntry::ackCount() const
{
    boost::mutex::scoped_lock lock(moLock);
    return muiAcks;
}

bool DisLogEntry::isAcked() const
{
    boost::mutex::scoped_lock lock(moLock);
    return muiAcks == 0;
}

void DisLogEntry::setAckCount(std::uint32_t count)
{
    boost::mutex::scoped_lock lock(moLock);
    if (count == 0 && muiAcks != 0)
        ENTRY_TRACE(TraceNormal, << "Set log type" << packetType() << "sequence number" << Quarn::hex << sequence()
                                 << "to zero acks");
    muiAcks = count;
}

bool DisLogEntry::ack()
{
    boost::mutex::scoped_lock lock(moLock);
    if (muiAcks == 0) {
        ENTRY_TRACE(TraceAlways, << "Tried to ack log entry with no more ack's");
        return false;
    }
    --muiAcks;
    return true;
}

bool DisLogEntry::ack(std::uint32_t n)
{
    boost::mutex::scoped_lock lock(moLock);
    if (muiAcks < n) {
        ENTRY_TRACE(TraceAlways, << "Tried to ack too many times" << muiAcks << "acks outstanding" << n << "requested");
        muiAcks = 0;
        return false;
    }
    muiAcks -= n;
    return true;
}

Quarn::MachineName DisLogEntry::source() const
{
    boost::mutex::scoped_lock lock(moLock);
    return moSource;
}

Quarn::MachineName DisLogEntry::receivedFrom() const
{
    boost::mutex::scoped_lock lock(moLock);
    return moReceivedFrom;
}

void DisLogEntry::setReceivedFrom(Quarn::MachineName const& machine)
{
    boost::mutex::scoped_lock lock(moLock);
    moReceivedFrom = machine;
}
