#ifndef REPLICATION_DISTRIBUTOR_DISLOGENTRY_H
#define REPLICATION_DISTRIBUTOR_DISLOGENTRY_H

#include "replication/common/logentry.h"

#include "baselibrary/machinename.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>

// One captured change inside the distributor: the log entry with its record,
// a process-wide id (1 for the first entry made), the node that captured it,
// the node it was received from and the acknowledgements still outstanding.
//
// Made once and shared through boost::shared_ptr, never copied. moLock guards
// the source, received-from and outstanding-ack fields; the log entry is
// filled before the entry is shared and only read afterwards. A list's mutex
// is always taken before an entry's. The id counter and the count of live
// entries are process-wide atomics.
class DisLogEntry {
public:
    explicit DisLogEntry(Quarn::MachineName const& source);
    ~DisLogEntry();
    DisLogEntry(DisLogEntry const&) = delete;
    DisLogEntry& operator=(DisLogEntry const&) = delete;

    LogEntry& logEntry() { return moLogEntry; }
    LogEntry const& logEntry() const { return moLogEntry; }
    std::uint64_t id() const { return mulId; }
    std::uint64_t sequence() const { return moLogEntry.sequence(); }
    unsigned packetType() const { return moLogEntry.packetType(); }
    // The size the byte counts of every queue use.
    std::uint64_t size() const { return moLogEntry.bodySize(); }

    std::uint32_t ackCount() const;
    bool isAcked() const;
    void setAckCount(std::uint32_t count);
    // One acknowledgement; false (count left at 0) when none was outstanding.
    bool ack();
    // n acknowledgements; false, with the count set to 0, when fewer were
    // outstanding.
    bool ack(std::uint32_t n);

    Quarn::MachineName source() const;
    Quarn::MachineName receivedFrom() const;
    void setReceivedFrom(Quarn::MachineName const& machine);

    static std::uint64_t nextId();
    static int liveCount();

private:
    LogEntry moLogEntry;
    std::uint64_t const mulId;
    mutable boost::mutex moLock;
    Quarn::MachineName moSource;
    Quarn::MachineName moReceivedFrom;
    std::uint32_t muiAcks;
};

using DisLogEntryPtr = boost::shared_ptr<DisLogEntry>;

#endif
