#ifndef REPLICATION_DISTRIBUTOR_DISKCACHE_H
#define REPLICATION_DISTRIBUTOR_DISKCACHE_H

// Test-only stand-in, used while the dispatcher's disk cache is not built on
// this branch: DispatcherInfo with the queue front end's interface over the
// memory path of DispatcherLogList alone. Nothing is ever written to disk, a
// lost connection resends nothing, and the cache threads only wait for the
// shut-down. The real class replaces it (and this folder goes) once the disk
// cache is merged.

#include "replication/distributor/dispatcherloglist.h"

#include "replication/common/logheader.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QList>
#include <QString>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>

namespace Quarn {
class Datachannel;
}

class DispatcherInfo {
public:
    using Lock = boost::unique_lock<boost::mutex>;

    DispatcherInfo(Quarn::MachineName const& node, Quarn::MachineName const& source, QList<unsigned> const& policies,
                   int streamType, std::uint64_t maxMemoryCache, std::uint64_t maxDiskCache, int ruleSet,
                   QString const& schedule, int filterType, QString const& diskCachePath);
    DispatcherInfo(DispatcherInfo const&) = delete;
    DispatcherInfo& operator=(DispatcherInfo const&) = delete;

    int id() const { return miId; }
    Quarn::MachineName const& node() const { return moNode; }
    Quarn::MachineName const& source() const { return moSource; }
    int streamType() const { return miStreamType; }
    int filterType() const { return miFilterType; }
    std::uint64_t maxDiskCache() const { return mulMaxDiskCache; }
    QString const& schedule() const { return msSchedule; }
    QList<unsigned> const& policies() const { return mtPolicies; }
    DispatcherLogList& list() { return moList; }

    void runWriter();
    void runReader();
    void deleteCacheFiles() {}
    void shutdown();

    void setDispatcherAddress();
    void prepareWakeMessage();
    void add(DisLogEntryPtr const& entry, QList<unsigned> const& rules);
    bool sendEntries(Quarn::Datachannel& channel);
    void setPaused(bool paused);
    bool isPaused();
    void forceDiskCache();
    void ack(unsigned policy, Quarn::MachineName const& source, std::uint64_t sequence);
    void ackAll();
    void checkLeaveDiskCache() {}
    int ruleSet();
    int compression();

private:
    int const miId;
    Quarn::MachineName const moNode;
    Quarn::MachineName const moSource;
    int const miStreamType;
    int const miFilterType;
    std::uint64_t const mulMaxDiskCache;
    QString const msSchedule;
    QList<unsigned> const mtPolicies;
    DispatcherLogList moList;
    LogHeader moSendHeader;

    boost::mutex moMutex;
    boost::condition_variable moCondition;
    Quarn::MsgAddress moDispatcherAddress;
    Quarn::Msg moWakeMessage;
    int miRuleSet;
    bool mbPaused;
    bool mbShutdown;
    bool mbInSendLoop;
    std::uint64_t mulSendExpected;
};

#endif
