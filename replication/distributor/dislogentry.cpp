#include "replication/distributor/dislogentry.h"

#include "baselibrary/trace.h"

#define ENTRY_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

boost::mutex& globalLock()
{
    static boost::mutex lock;
    return lock;
}

std::uint64_t gulLastId = 0;
int giLiveCount = 0;

} // namespace

DisLogEntry::DisLogEntry(Quarn::MachineName const& source) : mulId(nextId()), moSource(source), muiAcks(1)
{
    boost::mutex::scoped_lock lock(globalLock());
    ++giLiveCount;
}

DisLogEntry::~DisLogEntry()
{
    boost::mutex::scoped_lock lock(globalLock());
    --giLiveCount;
}

std::uint64_t DisLogEntry::nextId()
{
    boost::mutex::scoped_lock lock(globalLock());
    return ++gulLastId;
}

int DisLogEntry::liveCount()
{
    boost::mutex::scoped_lock lock(globalLock());
    return giLiveCount;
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
