#ifndef REPLICATION_DISTRIBUTOR_MEMORYLOGLIST_H
#define REPLICATION_DISTRIBUTOR_MEMORYLOGLIST_H

#include "replication/distributor/disloglist.h"

#include <QList>

// The in-memory queue between a collector and its consumer: entries in
// arrival order, a read position for the consumer, and the highest sequence
// number removed so far (the last ack, which the controller passes back to
// the driver). Entries leave only from the head: by take, whatever their
// acknowledgements, or by the prunes once fully acknowledged. The read
// position (the index of the next entry next() gives) drops with each removal
// and never below 0, so a reader keeps its place.
//
// All fields are guarded by the list mutex; an entry's own mutex is taken
// only while the list mutex is held.
class MemoryLogList : public DisLogList {
public:
    MemoryLogList(std::uint64_t highWatermark = 0, std::uint64_t lowWatermark = 0);

    // Appends; may wait for the consumer (see DisLogList). True when exactly
    // one unread entry is then in the list. An element without an entry is
    // reported and refused.
    bool add(LogListEntry const& entry);
    bool next(LogListEntry& entry);
    bool take(LogListEntry& entry);
    // Removes the leading run of fully acknowledged entries.
    bool prune(bool& stalled);
    // Removes the head alone when it is fully acknowledged.
    bool pruneOneItem(bool& stalled);
    std::uint64_t lastAck() const;
    int count() const;
    void display() const;

private:
    void removeHead();

    QList<LogListEntry> mtEntries;
    int miReadPosition;
    std::uint64_t mulLastAck;
};

#endif
