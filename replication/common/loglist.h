#ifndef REPLICATION_COMMON_LOGLIST_H
#define REPLICATION_COMMON_LOGLIST_H

#include "replication/common/logentry.h"

#include <boost/thread/mutex.hpp>

#include <list>

// The queue of log entries between a collector, which appends the entries
// meant for one data sink, and that sink, which takes them off oldest first.
// It also carries the flow control: a list found holding STALL_HIGH or more
// entries is stalled until it is found holding STALL_LOW or fewer, so each
// stall is set once by isStalled() and cleared once by checkUnstalled().
//
// Shared by the two threads through shared pointers; moLock guards the
// entries and the stalled flag for the whole of every operation.
class LogList {
public:
    static constexpr int STALL_HIGH = 100;
    static constexpr int STALL_LOW = 50;

    LogList();

    // The number of entries after the append; a null entry appends nothing
    // and gives 0.
    int add(LogEntryPtr const& entry);
    LogEntryPtr takeFirst();
    LogEntryPtr first() const;
    int size() const;
    // Becomes stalled when holding STALL_HIGH or more; the flag.
    bool isStalled();
    // True once, when a stalled list holds STALL_LOW or fewer.
    bool checkUnstalled();

private:
    mutable boost::mutex moLock;
    std::list<LogEntryPtr> mtEntries;
    int miCount;
    bool mbStalled;
};

using LogListPtr = boost::shared_ptr<LogList>;

#endif
