// Test-only stand-in of the dispatcher's queue front end over the memory path
// (see replication/distributor/diskcache.h in this folder).

#include "replication/distributor/diskcache.h"
#include "replication/distributor/diskcachereader.h"
#include "replication/distributor/diskcachewriter.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/trace.h"

#include <atomic>

#define STANDIN_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

std::atomic<int> gNextId{1};

// Links a cache thread to the dispatcher and waits for the shut-down.
void cacheThread(Quarn::ThreadComms& comms, boost::shared_ptr<DispatcherInfo> const& info, bool reader)
{
    // Both cache threads run through here. A context that fails to attach is reported with
    // failed() before any connect, and a refused connect returns without the disconnect at the
    // end.
    Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, comms.name());
    if (!context) {
        comms.failed();
        return;
    }
    if (!comms.connect(Quarn::Log::eProxyThroughParent))
        return;
    // Either call blocks until shutdown() has set mbShutdown, so the disconnect below comes only
    // after the shut-down.
    if (reader)
        info->runReader();
    else
        info->runWriter();
    comms.disconnect();
}

} // namespace

// The object starts paused, so sendEntries() sends nothing until setPaused(false). The second list
// argument is three quarters of the memory limit, divided before multiplying: 1003 gives 3 * 250 =
// 750, and a limit below 4 gives 0. The last parameter is ignored.
DispatcherInfo::DispatcherInfo(Quarn::MachineName const& node, Quarn::MachineName const& source,
                               QList<unsigned> const& policies, int streamType, std::uint64_t maxMemoryCache,
                               std::uint64_t maxDiskCache, int ruleSet, QString const& schedule, int filterType,
                               QString const&)
    : miId(gNextId++), moNode(node), moSource(source), miStreamType(streamType), miFilterType(filterType),
      mulMaxDiskCache(maxDiskCache), msSchedule(schedule), mtPolicies(policies),
      moList(maxMemoryCache, 3 * (maxMemoryCache / 4), 20), miRuleSet(ruleSet), mbPaused(true), mbShutdown(false),
      mbInSendLoop(false), mulSendExpected(0)
{
    moSendHeader.setType(LogHeader::eLogTypeEntry);
}

void DispatcherInfo::runWriter()
{
    Lock lock(moMutex);
    // The flag is tested before the first wait, so a shut-down that came earlier is not missed,
    // and again after each wake-up, which may be spurious. The wait releases moMutex, leaving the
    // other methods free to run.
    while (!mbShutdown)
        moCondition.wait(lock);
}

void DispatcherInfo::runReader()
{
    runWriter();
}

void DispatcherInfo::shutdown()
{
    Lock lock(moMutex);
    mbShutdown = true;
    // Reader and writer may both be waiting on this one condition, so waking a single thread would
    // leave the other blocked.
    moCondition.notify_all();
}

void DispatcherInfo::setDispatcherAddress()
{
    Lock lock(moMutex);
    moDispatcherAddress = Quarn::Context::address();
}

void DispatcherInfo::prepareWakeMessage()
{
    Lock lock(moMutex);
    // The address is taken as it stands now, so setDispatcherAddress() has to run first.
    moWakeMessage = Quarn::Msg(moDispatcherAddress, QStringLiteral("ControllerGotLogs"), Quarn::XmlList());
}

void DispatcherInfo::add(DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    bool tooBig = false;
    bool const first = moList.add(tooBig, entry, rules);
    // The wake message is sent only when the list returns true and leaves tooBig clear.
    if (tooBig || !first)
        return;
    Lock lock(moMutex);
    moWakeMessage.sendOnce();
}

// Returns false after a shut-down or a failed send. A pause, an empty list or a loop already
// running gives true, so true does not mean that anything was sent.
bool DispatcherInfo::sendEntries(Quarn::Datachannel& channel)
{
    {
        Lock lock(moMutex);
        if (mbShutdown)
            return false;
        // moMutex is released while an entry is sent, so a second call can arrive mid-loop. It
        // leaves the work to the running loop, which keeps moSendHeader and mulSendExpected to one
        // user.
        if (mbInSendLoop)
            return true;
        mbInSendLoop = true;
    }
    bool failed = false;
    boost::condition_variable readerCondition;
    for (;;) {
        LogListItem item;
        DispatcherLogList::NextE next = DispatcherLogList::eNextNone;
        {
            Lock lock(moMutex);
            if (mbShutdown || mbPaused)
                break;
            next = moList.nextSend(item, readerCondition);
            if (next == DispatcherLogList::eNextNone) {
                // The flush runs unlocked so that it does not hold up other threads. Entries may
                // arrive meanwhile, hence the second look; only a second eNextNone ends the loop.
                lock.unlock();
                channel.flushPolled();
                lock.lock();
                next = moList.nextSend(item, readerCondition);
            }
        }
        if (next == DispatcherLogList::eNextNone)
            break;
        if (next == DispatcherLogList::eNextSkip)
            continue;
        std::uint64_t const sequence = item.mpoEntry->sequence();
        // A gap is traced but the entry is still sent. With 5 expected and 8 received, the next
        // expected value is 9. The count starts at 0, so a first entry with another sequence is
        // traced too.
        if (sequence != mulSendExpected)
            STANDIN_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << sequence << "expected"
                                       << mulSendExpected);
        mulSendExpected = sequence + 1;
        moSendHeader.setPolicyIds(item.mtRules);
        if (!item.mpoEntry->logEntry().send(channel, moSendHeader)) {
            STANDIN_TRACE(TraceAlways, << "Failed to send log entry");
            // Leaving here skips moList.sent(), so the list is not told that this entry went out.
            failed = true;
            break;
        }
        Lock lock(moMutex);
        moList.sent();
    }
    // The locks in the loop are scoped to end before this point; boost::mutex is not recursive, so
    // one still held would deadlock here.
    Lock lock(moMutex);
    mbInSendLoop = false;
    return !failed && !mbShutdown;
}

void DispatcherInfo::setPaused(bool paused)
{
    Lock lock(moMutex);
    mbPaused = paused;
}

bool DispatcherInfo::isPaused()
{
    Lock lock(moMutex);
    return mbPaused;
}

void DispatcherInfo::forceDiskCache()
{
    Lock lock(moMutex);
    // With no disk path to switch to, this has the same effect as setPaused(true).
    mbPaused = true;
}

void DispatcherInfo::ack(unsigned policy, Quarn::MachineName const& source, std::uint64_t sequence)
{
    Lock lock(moMutex);
    moList.ack(sequence, source, policy);
}

void DispatcherInfo::ackAll()
{
    Lock lock(moMutex);
    moList.ackAll();
}

int DispatcherInfo::ruleSet()
{
    Lock lock(moMutex);
    return miRuleSet;
}

int DispatcherInfo::compression()
{
    return 1;
}

DiskCacheReader::DiskCacheReader(QString const& name, boost::shared_ptr<DispatcherInfo> const& info)
    : moComms(name), mpInfo(info)
{
}

void DiskCacheReader::operator()()
{
    cacheThread(moComms, mpInfo, true);
}

// The first argument is ignored; moComms is built from the name alone, as in the reader.
DiskCacheWriter::DiskCacheWriter(Quarn::ThreadComms const&, QString const& name,
                                 boost::shared_ptr<DispatcherInfo> const& info)
    : moComms(name), mpInfo(info)
{
}

void DiskCacheWriter::operator()()
{
    cacheThread(moComms, mpInfo, false);
}
