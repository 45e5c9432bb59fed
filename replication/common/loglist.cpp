#include "replication/common/loglist.h"

#include "baselibrary/trace.h"

LogList::LogList() : miCount(0), mbStalled(false) {}

int LogList::add(LogEntryPtr const& entry)
{
    if (!entry)
        return 0;
    int count = 0;
    {
        boost::mutex::scoped_lock lock(moLock);
        mtEntries.push_back(entry);
        count = ++miCount;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "add item number" << count);
    return count;
}

LogEntryPtr LogList::takeFirst()
{
    boost::mutex::scoped_lock lock(moLock);
    if (mtEntries.empty())
        return LogEntryPtr();
    LogEntryPtr entry = mtEntries.front();
    mtEntries.pop_front();
    --miCount;
    return entry;
}

LogEntryPtr LogList::first() const
{
    boost::mutex::scoped_lock lock(moLock);
    return mtEntries.empty() ? LogEntryPtr() : mtEntries.front();
}

int LogList::size() const
{
    boost::mutex::scoped_lock lock(moLock);
    return miCount;
}

bool LogList::isStalled()
{
    boost::mutex::scoped_lock lock(moLock);
    if (!mbStalled && miCount >= STALL_HIGH)
        mbStalled = true;
    return mbStalled;
}

bool LogList::checkUnstalled()
{
    boost::mutex::scoped_lock lock(moLock);
    if (mbStalled && miCount <= STALL_LOW) {
        mbStalled = false;
        return true;
    }
    return false;
}
