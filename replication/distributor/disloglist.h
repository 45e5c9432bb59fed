#ifndef REPLICATION_DISTRIBUTOR_DISLOGLIST_H
#define REPLICATION_DISTRIBUTOR_DISLOGLIST_H

#include "replication/distributor/dislogentry.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>

// The element of the memory and journal lists: the shared entry and, for a
// journal list, the record's byte offset in its journal file (kept unchanged
// by the memory list).
struct LogListEntry {
    DisLogEntryPtr mpoDisLogEntry;
    std::uint64_t mulPosition = 0;
};

// The base of the input lists: the byte total of the entries held and the
// flow control over it. A producer adds, then waits while the total exceeds
// the high watermark (0: never); removals release every waiting producer once
// the total is at or below the low watermark. Byte counts and watermarks are
// 64-bit, so caches of 4 GiB and more neither wrap nor stall early.
//
// moLock guards every field here and in the derived list; the derived lists
// call the protected helpers with it held. A stalled producer holds nothing
// while it waits.
class DisLogList {
public:
    DisLogList(std::uint64_t highWatermark, std::uint64_t lowWatermark);
    DisLogList(DisLogList const&) = delete;
    DisLogList& operator=(DisLogList const&) = delete;

    // Takes the list mutex itself.
    std::uint64_t totalBytes() const;
    // Sets the total to 0 and releases stalled producers; the stalled flag.
    bool resetTotal();

protected:
    using Lock = boost::unique_lock<boost::mutex>;

    void waitBelowHighWatermark(Lock& lock);
    bool checkUnstall();
    std::uint64_t totalBytesLocked() const { return mulTotalBytes; }
    void addBytes(std::uint64_t bytes) { mulTotalBytes += bytes; }
    void removeBytes(std::uint64_t bytes) { mulTotalBytes = bytes > mulTotalBytes ? 0 : mulTotalBytes - bytes; }
    // Reports an element without an entry; true when it has one.
    static bool checkEntry(LogListEntry const& entry);

    mutable boost::mutex moLock;

private:
    std::uint64_t const mulHighWatermark;
    std::uint64_t const mulLowWatermark;
    boost::condition_variable moCondition;
    std::uint64_t mulTotalBytes;
    bool mbStalled;
};

#endif
