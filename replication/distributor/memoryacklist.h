#ifndef REPLICATION_DISTRIBUTOR_MEMORYACKLIST_H
#define REPLICATION_DISTRIBUTOR_MEMORYACKLIST_H

#include "replication/distributor/dislogentry.h"

#include "baselibrary/machinename.h"

#include <QHash>
#include <QList>
#include <QMap>

#include <cstdint>

// Entries passed on and awaiting acknowledgement, per rule and source node.
// An acknowledgement (rule, source, N) applies every entry of that rule and
// source up to sequence N. Each (rule, source) record keeps its entries in the
// order added and the last sequence acknowledged; an entry not above that is
// acknowledged at once instead of being held. mulTotalBytes is the size of
// every entry held (64-bit: it must not wrap past 4 GiB).
//
// No lock: the owning queue calls it under its own mutex. Entries' own locks
// are taken (after the owner's) to read and change their ack counts.
class MemoryAckList {
public:
    struct AckRecord {
        DisLogEntryPtr mpoEntry;
        unsigned muiRule = 0;
    };
    // One entry with every rule it still awaited, keyed by entry id.
    struct TakenEntry {
        DisLogEntryPtr mpoEntry;
        QList<unsigned> mtRules;
    };

    MemoryAckList();

    // What an acknowledgement did: nothing an input waits for, the last
    // acknowledgement of some entries (their input list may let them go), or
    // that of an entry captured synchronously (its operation waits in the
    // driver for it) among them.
    enum AckE { eAckNone = 0, eAckReleased = 1, eAckSynchronous = 2 };

    bool add(DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    bool allAcked(DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    // Acknowledges the rule's entries from source up to sequence.
    AckE ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule);
    // Removes the leading fully acknowledged run of every record and reports,
    // per record, the last entry removed.
    bool prune(QList<AckRecord>& records);
    // Hands over every entry, once each, in the order entries were made.
    void takeAll(QMap<std::uint64_t, TakenEntry>& entries, bool ackEach);
    void ackAll();
    void clear();
    void display() const;

    std::uint64_t totalBytes() const { return mulTotalBytes; }

private:
    struct SourceRecord {
        QList<DisLogEntryPtr> mtEntries;
        std::uint64_t mulLastAck = 0;
    };
    using SourceHash = QHash<Quarn::MachineName, SourceRecord>;

    SourceRecord& record(unsigned rule, Quarn::MachineName const& source, char const* policyText,
                         char const* sourceText);
    void subtract(std::uint64_t bytes);

    QHash<unsigned, SourceHash> mqAcks;
    std::uint64_t mulTotalBytes;
};

#endif
