// The dispatcher's bandwidth schedule thread, the throttle the schedule sets
// on the data channel, the bandwidth stop, and the compression switch.

#include "replication/distributor/dispatcher.h"
#include "microscheduler/schedulerengine.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <cmath>
#include <limits>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

#define DISPATCHER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const REPLICATION = QStringLiteral("Replication");

// A "Replication" system-log entry with its parameters in order.
template <typename... Parameters>
void replicationLog(LogLevelE level, QString const& text, Parameters const&... parameters)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPLICATION, level, Quarn::Log::Attributes()) << text;
    ((*log << parameters), ...);
    log->sendMessage();
}

} // namespace

std::uint32_t Dispatcher::bandwidthThrottle(int bandwidth, int index)
{
    // Ten to the power of the unit, as an unsigned 32-bit product.
    std::uint32_t scale = 1;
    for (int factor = 0; factor < index; ++factor)
        scale *= 10u;
    long double const bytes = static_cast<long double>(bandwidth) * 0.125L * static_cast<long double>(scale);
    if (bytes >= static_cast<long double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::trunc(bytes));
}

void Dispatcher::startScheduler()
{
    DISPATCHER_TRACE(TraceNormal, << "Create the mini scheduler thread");
    if (mpoScheduler)
        return;
    QString const scheduleFile =
        Quarn::FixedPath::rules(static_cast<unsigned>(mpoInfo->ruleSet())) + QLatin1Char('/') + mpoInfo->schedule();
    QString const threadName = name() + QStringLiteral("-sched");
    mpoScheduler.reset(new Child(boost::shared_ptr<boost::thread>(new boost::thread(SchedulerEngine(scheduleFile, threadName))),
                                 threadName, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit));
    addChild(mpoScheduler);
    DISPATCHER_TRACE(TraceNormal, << "Wait for scheduler to become ready");
    if (waitForReady(mpoScheduler)) {
        DISPATCHER_TRACE(TraceNormal, << "scheduler is ready");
    } else {
        DISPATCHER_TRACE(TraceNormal, << "Invalid MsgConnectedPost");
        mpoScheduler.reset();
    }
}

void Dispatcher::applyCompression()
{
    bool const on = mpoInfo->compression() == Quarn::Datachannel::eCompressionOnSend;
    replicationLog(eLogLevelInformation,
                   on ? QStringLiteral("Set compression on for connection to node %1m")
                      : QStringLiteral("Set compression off for connection to node %1m"),
                   mpoInfo->node());
    moChannel.compression(on ? Quarn::Datachannel::eCompressionOnSend : Quarn::Datachannel::eCompressionNone);
}

void Dispatcher::applyChannelSettings()
{
    startScheduler();
    applyCompression();
    DISPATCHER_TRACE(TraceNormal, << "Set bandwidth throttle to" << muiThrottle);
    moChannel.throttle(muiThrottle);
}

MsgResult Dispatcher::handleChangeBandwidth(Msg const& msg)
{
    int const bandwidth = msg.get(QStringLiteral("SchedulerBandwidth"), -2);
    int const index = msg.get(QStringLiteral("SchedulerBandwidthIndex"), 3);
    // The "%nm" parameters take the machine name.
    Quarn::MachineName const node = mpoInfo->node();
    bool stopped = false;
    muiThrottle = 0;
    if (bandwidth == -1) {
        DISPATCHER_TRACE(TraceNormal, << "Set data channel to unlimited");
        replicationLog(eLogLevelInformation,
                       QStringLiteral("Set bandwidth throttle to unlimited for connection to node %1m"), node);
    } else if (bandwidth == 0) {
        DISPATCHER_TRACE(TraceNormal, << "Bandwidth set to 0!!");
        replicationLog(eLogLevelInformation, QStringLiteral("Stop data transfer for connection to %1m"), node);
        stopped = true;
    } else if (bandwidth < 0) {
        DISPATCHER_TRACE(TraceAlways, << "Failed to get a value for bandwidth");
        replicationLog(eLogLevelFailure,
                       QStringLiteral("Invalid bandwidth trottle for connection to node %1m, default to unlimitted"),
                       node);
    } else {
        muiThrottle = bandwidthThrottle(bandwidth, index);
        if (index == 3)
            replicationLog(eLogLevelInformation,
                           QStringLiteral("Set bandwidth throttle to %1i Kb/s for connection to node %2m"), bandwidth,
                           node);
        else if (index == 6)
            replicationLog(eLogLevelInformation,
                           QStringLiteral("Set bandwidth throttle to %1i Mb/s for connection to node %2m"), bandwidth,
                           node);
        else
            replicationLog(eLogLevelInformation,
                           QStringLiteral("Set bandwidth throttle to %1i bytes per second for connection to node %2m"),
                           muiThrottle, node);
    }
    if (mpoConnection)
        mpoConnection->mbStoppedByBandwidth = stopped;
    if (stopped) {
        // The channel keeps its throttle; nothing is sent until the stop is
        // lifted.
        mpoInfo->setPaused(true);
    } else {
        DISPATCHER_TRACE(TraceNormal, << "Set data channel bandwidth to" << muiThrottle);
        moChannel.throttle(muiThrottle);
        if (mpoConnection && mpoConnection->canSend()) {
            mpoInfo->setPaused(false);
            postGotLogs();
        }
    }
    mpoInfo->setBandwidth(static_cast<int>(std::min<std::uint32_t>(muiThrottle, std::numeric_limits<int>::max())));
    return Quarn::eMsgResultHandled;
}

MsgResult Dispatcher::handleNewRules(Msg const& msg)
{
    DISPATCHER_TRACE(TraceNormal, << "Got a handle new rules message" << msg.body());
    unsigned const ruleSet = msg.get(QStringLiteral("Id"), 0u);
    if (mpoInfo->streamType() != eKindRemote || !mpoScheduler)
        return Quarn::eMsgResultHandled;
    XmlList body;
    body.set(QStringLiteral("ScheduleFileName"),
             Quarn::FixedPath::rules(ruleSet) + QLatin1Char('/') + mpoInfo->schedule(), XmlList::eSetModify);
    mpoScheduler->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    if (moChannel.isValid())
        applyCompression();
    return Quarn::eMsgResultHandled;
}
