// The controller's one-second heartbeat and the supervision of a running
// resynchronisation: its bandwidth, its network rates and its end.

#include "replication/distributor/controller.h"

#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

// Each heartbeat does its housekeeping first, then feeds the open monitor requests, wakes the
// dispatchers and sets the timer for the next one. In the other direction, the resync process
// posts its network figures, which are kept as samples and averaged when a later heartbeat asks
// for the rate. moResyncProcessAddress ties the supervision together: it is where bandwidth
// changes are sent, and only a completion or an exit that comes from it ends the run.
#define HEARTBEAT_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const HEARTBEAT = QStringLiteral("ControllerHeartbeat");
QString const RESYNC_BANDWIDTH = QStringLiteral("ResyncBandwidthPost");
QString const RESYNC_BANDWIDTH_VALUE = QStringLiteral("ResyncBandwidthValue");
QString const RESYNC_NETWORK_VALUE = QStringLiteral("ResncNwValue");
QString const EXITED_ADDRESS = QStringLiteral("Address");
std::uint64_t const NETWORK_MAXIMUM = 1000000000ull;

// A null collector counts as a rate of 0, so callers can add up averages without checking which
// collectors exist.
std::uint64_t average(boost::shared_ptr<Quarn::SampleCollector> const& samples)
{
    if (!samples)
        return 0;
    qint64 const value = samples->averageSamples();
    // The average is signed and the result is not. Without this test an average of -1 would turn
    // into 18446744073709551615 and swamp the sum in networkInRate.
    return value > 0 ? static_cast<std::uint64_t>(value) : 0u;
}

} // namespace

// The timer is set again only in the last step, so a return added further up would end the chain
// of heartbeats.
Quarn::MsgResult Controller::handleHeartbeat(Quarn::Msg const&)
{
    HEARTBEAT_TRACE(TraceVerbose, << "Handle stats timer");
    // Both conditions are needed: after a switch to rule set 0, dispatchers may still be in the
    // list, and the log list is pruned here only once the last of them has left it.
    if (currentRuleSetId() == 0 && mqDispatchers.isEmpty()) {
        HEARTBEAT_TRACE(TraceVerbose, << "Running no rules so make sure log list is empty");
        if (mpLogList) {
            bool stalled = false;
            mpLogList->prune(stalled, true);
        }
    }
    forceDiskCacheIfStalled();
    processLogs(Quarn::Msg());
    sendResyncBandwidth();
    HEARTBEAT_TRACE(TraceVerbose, << "There are" << DisLogEntry::liveCount() << "DisLogEntry objects");

    // These three are shared by all the feeds below. Each feed is sent straight after its own rate
    // or usage call, before the next call reuses them.
    quint64 minimum = 0;
    quint64 maximum = 0;
    quint64 value = 0;
    if (moMonitorRequests.hasNetworkInRequests()) {
        networkInRate(minimum, maximum, value);
        moMonitorRequests.sendNetworkInFeed(minimum, maximum, value);
    }
    if (moMonitorRequests.hasNetworkOutRequests()) {
        networkOutRate(minimum, maximum, value);
        moMonitorRequests.sendNetworkOutFeed(minimum, maximum, value);
    }
    QString state;
    if (moMonitorRequests.hasCacheLocalRequests()) {
        cacheUsage(minimum, maximum, value, state, true);
        moMonitorRequests.sendCacheLocalFeed(minimum, maximum, value, state);
    }
    if (moMonitorRequests.hasCacheRemoteRequests()) {
        cacheUsage(minimum, maximum, value, state, false);
        moMonitorRequests.sendCacheRemoteFeed(minimum, maximum, value, state);
    }

    for (DispatcherInfoPtr const& dispatcher : qAsConst(mqDispatchers)) {
        if (dispatcher)
            dispatcher->wakeup();
    }
    // A chain of one-shot timers: a long heartbeat delays the next one.
    Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MILLISECONDS, QString());
    return Quarn::eMsgResultHandled;
}

// Called on every heartbeat, but sends only when the bandwidth or the pause state differs from
// what was last sent, so a steady resync causes no traffic.
void Controller::sendResyncBandwidth()
{
    if (!moResyncProcessAddress.isValid() || !mpResyncDispatcher)
        return;
    int const bandwidth = mpResyncDispatcher->bandwidth();
    bool const paused = mpResyncDispatcher->isPaused();
    // The pause state is compared as well because the bandwidth alone can hide a change: going
    // from 500 to paused and back to 500 leaves the number equal, yet two messages have to go out.
    if (bandwidth == miLastResyncBandwidth && paused == mbLastResyncPaused)
        return;
    miLastResyncBandwidth = bandwidth;
    mbLastResyncPaused = paused;
    Quarn::XmlList body;
    body.clear();
    // A pause is told by leaving the value out of the body, so a paused resync is not confused
    // with one that has a bandwidth of 0.
    if (!paused)
        body.set(RESYNC_BANDWIDTH_VALUE, static_cast<unsigned int>(bandwidth), Quarn::XmlList::eSetCreate);
    HEARTBEAT_TRACE(TraceNormal, << "Send resync bandwidth" << bandwidth << "paused" << paused);
    Quarn::Msg(moResyncProcessAddress, RESYNC_BANDWIDTH, body).send();
}

// Adds the controller's own incoming traffic to that reported by the resync process and caps the
// sum at the maximum: 700000000 and 400000000 give 1000000000, not 1100000000.
void Controller::networkInRate(quint64& minimum, quint64& maximum, quint64& current)
{
    minimum = 0;
    maximum = NETWORK_MAXIMUM;
    std::uint64_t const sum = average(mpNetInSamples) + average(mpResyncNetInSamples);
    current = sum > NETWORK_MAXIMUM ? NETWORK_MAXIMUM : sum;
}

Quarn::MsgResult Controller::handleResyncNetworkIn(Quarn::Msg const& message)
{
    unsigned long long const value = message.get(RESYNC_NETWORK_VALUE, 0ull);
    HEARTBEAT_TRACE(TraceVerbose, << "IN:handleResyncNetworkIn" << value);
    // The posted figure is multiplied by eight to match the scale of NETWORK_MAXIMUM: 125000000 is
    // stored as 1000000000. A message without the value adds a sample of 0, which pulls the
    // average down.
    if (mpResyncNetInSamples)
        mpResyncNetInSamples->addSample(static_cast<qint64>(value * 8u));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResyncNetworkOut(Quarn::Msg const& message)
{
    unsigned long long const value = message.get(RESYNC_NETWORK_VALUE, 0ull);
    HEARTBEAT_TRACE(TraceVerbose, << "IN:handleResyncNetworkOut" << value);
    if (mpResyncNetOutSamples)
        mpResyncNetOutSamples->addSample(static_cast<qint64>(value * 8u));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResyncComplete(Quarn::Msg const& message)
{
    // A process from an earlier run may report late, so the sender must be the one running now.
    // Otherwise its message would end a resync that is still going on.
    if (moResyncProcessAddress.isValid() && message.source() == moResyncProcessAddress) {
        HEARTBEAT_TRACE(TraceNormal, << "The process performing the resync has completed");
        endResync();
        // Snapshot requests queued behind the run are served only after endResync, when the run no
        // longer stands in their way.
        processQueuedSnapshotRequests();
    } else {
        HEARTBEAT_TRACE(TraceNormal, << "A process that was not performing the resync has completed, ignore it");
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleProcessExited(Quarn::Msg const& message)
{
    Quarn::MsgAddress const exited(message.get(EXITED_ADDRESS, Quarn::XmlList()));
    HEARTBEAT_TRACE(TraceNormal, << "Handle process exited" << exited.machine().fullName() << exited.name() << exited.group());
    // Exits of other processes arrive here too and are ignored. The validity test comes first, so
    // that with no resync under way no exit is taken for the end of one.
    if (!moResyncProcessAddress.isValid() || exited != moResyncProcessAddress)
        return Quarn::eMsgResultHandled;
    HEARTBEAT_TRACE(TraceAlways, << "Resync process exited abnormally");
    endResync();
    controlLog(eLogLevelFailure, QStringLiteral("Resynchronization / Validate aborted"));
    processQueuedSnapshotRequests();
    return Quarn::eMsgResultHandled;
}
