/*
 * Keeps the byte total behind the input lists and holds producers back by it:
 * waitBelowHighWatermark blocks them, and checkUnstall wakes them once enough has gone.
 */
#include "replication/distributor/disloglist.h"

#include "baselibrary/trace.h"

#define LIST_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

DisLogList::DisLogList(std::uint64_t highWatermark, std::uint64_t lowWatermark)
    : mulHighWatermark(highWatermark), mulLowWatermark(lowWatermark), mulTotalBytes(0), mbStalled(false)
{
}

std::uint64_t DisLogList::totalBytes() const
{
    boost::mutex::scoped_lock lock(moLock);
    return mulTotalBytes;
}

bool DisLogList::resetTotal()
{
    boost::mutex::scoped_lock lock(moLock);
    mulTotalBytes = 0;
    return checkUnstall();
}

void DisLogList::waitBelowHighWatermark(Lock& lock)
{
    if (mulHighWatermark == 0)
        return;
    // With a high mark of 100 and a low mark of 40, a total of 100 passes and 101 waits. The total
    // is tested again after waking, since it may have risen meanwhile.
    while (mulTotalBytes > mulHighWatermark) {
        LIST_TRACE(TraceNormal, << "At high watermark" << static_cast<unsigned long long>(mulHighWatermark)
                                << "Total bytes" << static_cast<unsigned long long>(mulTotalBytes) << "stall list");
        mbStalled = true;
        moCondition.wait(lock);
        mbStalled = false;
    }
}

bool DisLogList::checkUnstall()
{
    // With the same marks a fall to 60 wakes nobody and a fall to 40 wakes them all, so producers
    // do not stop and start with every entry.
    if (mbStalled && mulTotalBytes <= mulLowWatermark) {
        LIST_TRACE(TraceNormal, << "Stalled" << static_cast<unsigned long long>(mulTotalBytes) << "low watermark"
                                << static_cast<unsigned long long>(mulLowWatermark) << "unstall list");
        mbStalled = false;
        moCondition.notify_all();
    }
    return mbStalled;
}

bool DisLogList::checkEntry(LogListEntry const& entry)
{
    if (entry.mpoDisLogEntry)
        return true;
    LIST_TRACE(TraceAlways, << "Assertion failed: mpoDisLogEntry");
    return false;
}
