#ifndef REPLICATION_DISTRIBUTOR_NETCONNECTIONLOGLIST_H
#define REPLICATION_DISTRIBUTOR_NETCONNECTIONLOGLIST_H

#include "replication/distributor/loglistitem.h"
#include "replication/distributor/memoryacklist.h"

#include <boost/thread/mutex.hpp>

#include <QList>

#include <cstdint>

// The queue of one incoming connection from another node's dispatcher: the
// entries received and not yet taken by the controller (oldest first, with
// their byte total), and every entry received and not yet acknowledged by
// all local destinations, from which the acknowledgements to send back are
// collected. moLock guards everything; it is taken before an entry's lock.
class NetConnectionLogList {
public:
    NetConnectionLogList();
    NetConnectionLogList(NetConnectionLogList const&) = delete;
    NetConnectionLogList& operator=(NetConnectionLogList const&) = delete;

    // True when the unsent queue now holds exactly one item.
    bool add(DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    bool nextSend(LogListItem& item);
    void requeueSend(LogListItem const& item);
    bool prune(QList<MemoryAckList::AckRecord>& records);
    // The bytes awaiting acknowledgement.
    std::uint64_t totalBytes() const;
    std::uint64_t unsentBytes() const;
    void display() const;

private:
    mutable boost::mutex moLock;
    MemoryAckList moAckList;
    QList<LogListItem> mtUnsent;
    std::uint64_t mulUnsentBytes;
};

#endif
