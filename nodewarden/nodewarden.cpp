/*
 * Brings one node manager up, serves its messages and takes it down again, all from run. Start-up
 * prepares the node's own details and starts the node list; a master then also needs its rules
 * thread ready before it registers the master handlers. Every node goes on to register the common
 * handlers, and the authorized ones if it is admitted, before it asks the multiplexer to start the
 * network. The loop in serve then waits for messages and checks the local addresses between waits.
 * finish undoes the start-up, with a shorter path when the rules thread failed.
 */
#include "nodewarden/nodewarden.h"

#include "nodewarden/diskspacemonitor.h"
#include "nodewarden/listtext.h"
#include "nodewarden/rulesmanager.h"
#include "nodewarden/wardenlog.h"
#include "nodewarden/wardenthread.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkInterface>

using Quarn::ChildManager;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const HEARTBEAT = QStringLiteral("NodeMgrHeartbeat");
// Milliseconds, while the address check interval below is in seconds. Waiting requests are looked
// at once per beat, so a timeout is noticed up to about a second late.
unsigned const HEARTBEAT_MS = 1000;
// Only the starting value of miAddressCheckSeconds, which setAddressCheckSeconds can replace. It
// serves as the time limit of each wait in serve.
int const ADDRESS_CHECK_SECONDS = 30;

// Met once the node manager stops or, for a node manager attached to its
// hub, once the hub link has gone.
class ServeCondition : public ChildManager::ConditionDone {
public:
    ServeCondition(ChildManager& manager, bool attached) : ConditionDone(manager), mbAttached(attached) {}

    // Either cause ends the wait, so the caller has to ask hubGone separately to tell a lost hub
    // from an ordinary stop.
    bool done() override { return ConditionDone::done() || hubGone(); }
    // Without attachment the hub condition is not even asked, and this stays false.
    bool hubGone() { return mbAttached && moHub.done(); }

private:
    bool const mbAttached;
    Msg::HubDisconnected moHub;
};

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

} // namespace

QString const NodeWarden::NAME = QStringLiteral("NodeWarden");
QString const NodeWarden::TITLE = QStringLiteral("Node Manager");

// Members are initialized in the order the class declares them, not the order written here.
// moProfile has to stay declared ahead of the values copied from it and of moNodeList, and
// moNodeList ahead of moLocalName, because each is built from the earlier one.
NodeWarden::NodeWarden()
    : moProfile(), mbAdvertiseAddresses(false), mbIsMaster(moProfile.isMaster()),
      moMasterName(moProfile.masterName()), mbAuthorized(moProfile.authorized()), mbAddressesChanged(false),
      moNodeList(moProfile), moLocalName(moNodeList.localName()), mbMasterAddressPending(false), mbAuthorizedHandlersOn(false),
      moInterfaces([] { return QNetworkInterface::allAddresses(); }), miAddressCheckSeconds(ADDRESS_CHECK_SECONDS),
      moProofs(PostProof::Clock(), PostProof::seenFilePath())
{
    // Made once and kept, so that enableAuthorizedHandlers removes the very handler object it
    // added. A fresh handler() call at removal would yield a different pointer.
    mpoContactUpdateHandler = handler(&NodeWarden::handleContactUpdatePost);
}

NodeWarden::~NodeWarden() = default;

MsgAddress NodeWarden::distributorAddress()
{
    return MsgAddress(QStringLiteral("Distributor"), QStringLiteral("Distributor"));
}

bool NodeWarden::isPlainName(QString const& name)
{
    // The name must work as a single path component. "node1" and "..a" pass; "", "..", "a/b" and a
    // name with an embedded NUL fail.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

Quarn::MsgHandlerPointer NodeWarden::handler(Handler member)
{
    // The function object holds a bare pointer to this node manager, so a registered handler must
    // come off before the object dies; finish does that for the groups registered here.
    return Quarn::MsgHandlerPointer(
        new Quarn::MsgHandlerFunction([this, member](Msg const& message) { return (this->*member)(message); }));
}

bool NodeWarden::fromThisMachine(Msg const& message) const
{
    MachineName const& machine = message.source().machine();
    // A source without a machine name counts as local, as does one that carries this node's own
    // name.
    return machine.fullName().isEmpty() || machine == moLocalName;
}

bool NodeWarden::fromMasterMachine(Msg const& message) const
{
    // The master is its own master machine, so here a source without a machine name is accepted
    // too.
    if (mbIsMaster)
        return fromThisMachine(message);
    // On other nodes the source must match the master's name. While no master is named nothing
    // matches, which keeps an unset name from equalling some sender's.
    return !Profile::isUnnamedMaster(moMasterName) && message.source().machine() == moMasterName;
}

// ------------------------------------------------------------------ start-up

bool NodeWarden::run()
{
    wardenStateLog(eLogProcessStarting);
    initialize(CMStarting, eHonorHubShutdown);

    setupOsDetails();
    setupNodeDetails();
    moNodeList.start();

    if (mbIsMaster) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Master Node Setup");
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Start Rules Manager thread");
        boost::shared_ptr<RulesManager> const manager(new RulesManager(RulesManager::THREAD_NAME, moNodeList));
        // The rules thread works on this object's moNodeList, and the ready wait below keeps
        // master messages from being handled before that thread can take part.
        mpoRulesManager = WardenThread::start(*this, manager, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
        if (!mpoRulesManager || !waitForReady(mpoRulesManager)) {
            wardenLog(eLogLevelFailure,
                      QCoreApplication::translate("NodeWarden", "Node manager process failed to start the rules manager thread"));
            // finish stops the node list only after a full start, so it is stopped here by hand.
            // No handler is registered and no timer set by run at this point, hence finish(false)
            // has just the release and the log entry left to do.
            moNodeList.stop();
            finish(false);
            return false;
        }
        registerMasterHandlers();
        if (!moNodeList.contains(moLocalName)) {
            moNodeList.addMachine(moLocalName, emptyList(), 0, false, Msg());
            // Adding a machine and admitting it are separate steps. Both branches leave the master
            // authorized in its own list, whether its entry is new or was kept without admission.
            moNodeList.setAuthorized(moLocalName, true);
        } else if (!moNodeList.isAuthorized(moLocalName)) {
            moNodeList.setAuthorized(moLocalName, true);
        }
        // Read only after the entry is sure to exist, since its rules ids go into the check post.
        // With active set 7 and latest set 9, the post carries the node's name, 7 and 9.
        MachineState const local = moNodeList.entry(moLocalName);
        Msg check(mpoRulesManager->address(), QStringLiteral("NodeMgrRulesCheckPost"), emptyList());
        check.set(QStringLiteral("Name"), moLocalName.fullName(), XmlList::eSetModify);
        check.set(QStringLiteral("ActiveRulesId"), local.activeRules(), XmlList::eSetModify);
        check.set(QStringLiteral("LatestRulesId"), local.latestRules(), XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Check" << local.activeRules() << "is correct rules");
        moNodeList.sendMsgWhenNodeConnected(moLocalName, check);
        // Set after registerMasterHandlers, so the first beat already finds its handler.
        Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Completed master startup");
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Regular Node Setup");
        // A regular node enters itself in the list but, unlike the master, does not authorize
        // itself.
        if (!moNodeList.contains(moLocalName))
            moNodeList.addMachine(moLocalName, emptyList(), 0, false, Msg());
    }

    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "All node startup");
    registerNodeHandlers();
    if (mbAuthorized)
        enableAuthorizedHandlers(true);

    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Start Disk space monitor");
    boost::shared_ptr<DiskSpaceMonitor> const monitor(new DiskSpaceMonitor(DiskSpaceMonitor::THREAD_NAME));
    ChildPointer const monitorChild =
        WardenThread::start(*this, monitor, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
    // Unlike the rules thread, the disk monitor is not essential: a failure is traced and start-up
    // goes on.
    if (!monitorChild || !waitForReady(monitorChild))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start the disk monitor thread");

    moRepositoryManager.setup(*this);
    wardenStateLog(eLogProcessStarted);

    // Comes after the handlers are registered, so that posts arriving once the network starts find
    // them in place.
    Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxStartNetworkPost"), emptyList()).send(true);
    contextReady();

    serve();
    finish(true);
    return true;
}

void NodeWarden::registerMasterHandlers()
{
    moMasterHandlers.add(QStringLiteral("HubMpxInstallPost"), handler(&NodeWarden::handleInstallPost));
    moMasterHandlers.add(QStringLiteral("NodeAuthorizeRequest"), handler(&NodeWarden::handleAuthorizeRequest));
    moMasterHandlers.add(QStringLiteral("NodeMgrNodeRemoveRequest"), handler(&NodeWarden::handleNodeRemoveRequest));
    moMasterHandlers.add(QStringLiteral("DiscoverNodePost"), handler(&NodeWarden::handleDiscoverNodePost));
    moMasterHandlers.add(QStringLiteral("NodeAddressForProbePost"), handler(&NodeWarden::handleAddressForProbePost));
    moMasterHandlers.add(QStringLiteral("NodeMgrVerifyNodeReply"), handler(&NodeWarden::handleVerifyNodeReply));
    moMasterHandlers.add(QStringLiteral("MdsCloudAuthReply"), handler(&NodeWarden::handleCloudAuthReply));
    moMasterHandlers.add(QStringLiteral("NodeMgrAddAgentlessNodeRequest"),
                         handler(&NodeWarden::handleAddAgentlessNodeRequest));
    moMasterHandlers.add(QStringLiteral("NodeMgrEnableTempConnectionRequest"),
                         handler(&NodeWarden::handleEnableTempConnection));
    // Enabling and disabling share one handler, so a change to it affects both requests.
    moMasterHandlers.add(QStringLiteral("NodeMgrDisableTempConnectionRequest"),
                         handler(&NodeWarden::handleEnableTempConnection));
    moMasterHandlers.add(QStringLiteral("NodeMgrFilterStatePost"), handler(&NodeWarden::handleFilterStatePost));
    moMasterHandlers.add(HEARTBEAT, handler(&NodeWarden::handleHeartbeat));
}

void NodeWarden::registerNodeHandlers()
{
    // Anyone who can reach the hub may send these as often as they like; the
    // handlers trace what they make of them.
    Quarn::Messaging::traceArrivalsQuietly({QStringLiteral("HubMpxProbePost"), QStringLiteral("HubMpxInstallPost")});
    moNodeHandlers.add(QStringLiteral("DistribFilterStatePost"), handler(&NodeWarden::handleDistribFilterStatePost));
    moNodeHandlers.add(QStringLiteral("HubMpxProbePost"), handler(&NodeWarden::handleProbePost));
    moNodeHandlers.add(QStringLiteral("NodeMgrRefusalCount"), handler(&NodeWarden::handleRefusalCount));
    moNodeHandlers.add(QStringLiteral("NodeMgrMasterRequest"), handler(&NodeWarden::handleMasterRequest));
    moNodeHandlers.add(QStringLiteral("NodeMgrSetMasterRequest"), handler(&NodeWarden::handleSetMasterRequest));
    moNodeHandlers.add(QStringLiteral("NodeMgrConfigSetRequest"), handler(&NodeWarden::handleConfigSetRequest));
    registerRulesHandlers();
    // A proxy node verifies agentless nodes for its master.
    moNodeHandlers.add(QStringLiteral("NodeMgrVerifyNodeRequest"), handler(&NodeWarden::handleVerifyNodeRequest));
    moNodeHandlers.add(QStringLiteral("NodeMgrTempContactRequest"), handler(&NodeWarden::handleTempContactRequest));
    moNodeHandlers.add(QStringLiteral("NodeMgrTempContactReply"), handler(&NodeWarden::handleTempContactReply));
}

void NodeWarden::enableAuthorizedHandlers(bool enable)
{
    // Makes repeated calls harmless: a second enable does not register the handlers twice, and
    // finish can disable them on a node that was never admitted.
    if (enable == mbAuthorizedHandlersOn)
        return;
    mbAuthorizedHandlersOn = enable;
    if (enable)
        Msg::addHandler(QStringLiteral("NodeMgrContactUpdatePost"), mpoContactUpdateHandler);
    else
        Msg::removeHandler(QStringLiteral("NodeMgrContactUpdatePost"), mpoContactUpdateHandler);
    enableRulesHandlers(enable);
}

// -------------------------------------------------------------- the loop

void NodeWarden::serve()
{
    // The suite traces at TraceNormal by default: only a level raised past
    // it (verbose or debug traces, which slow every operation down) is
    // worth a warning.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) > TraceNormal &&
        Quarn::Trace::getLevel(Quarn::eTraceApplication) <= TraceDebug)
        wardenLog(eLogLevelWarning, QCoreApplication::translate("NodeWarden", "Trace is turned on"));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "NodeWarden waiting for messages");
    bool const attached = Quarn::Context::type() == Quarn::Context::eContextAttached;
    while (state() != CMStopping) {
        ServeCondition done(*this, attached);
        MsgResult const result = Msg::wait(done, miAddressCheckSeconds);
        // Tested before the hub, so that an ordinary stop is not traced as a lost hub.
        if (state() == CMStopping)
            break;
        // The error result matters even when the node manager is not attached, where hubGone stays
        // false.
        if (result == Quarn::eMsgResultIpcError || done.hubGone()) {
            // The hub link has gone: nothing more can arrive.
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Stop waiting for messages, the hub has gone");
            shutdownNow();
            break;
        }
        // Reached when the wait ended with neither a stop nor a lost hub, for example after 30
        // quiet seconds with the default interval.
        localAddressCheck(false);
    }
}

void NodeWarden::finish(bool started)
{
    // The handlers come off before the node list stops, so none of them stays registered against a
    // stopped list.
    if (started) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "NodeWarden finished waiting for messages");
        moRepositoryManager.stop();
        moNodeHandlers.removeAll();
        moRulesHandlers.removeAll();
        enableAuthorizedHandlers(false);
        moMasterHandlers.removeAll();
        if (mbIsMaster)
            Quarn::Timer::cancel(HEARTBEAT);
        if (mbRefusalCountDue)
            Quarn::Timer::cancel(QStringLiteral("NodeMgrRefusalCount"));
        moNodeList.stop();
    }
    release();
    wardenStateLog(eLogProcessShutdown);
}

// -------------------------------------------------------- shared operations

void NodeWarden::stopDataMovers()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "stopDataMovers()");
    // Set id 0 stands for no rules, which lets the ordinary restart request double as the stop
    // order.
    sendRestartRequest(0);
}

void NodeWarden::sendRestartRequest(unsigned rulesSetId)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("RulesSetId"), rulesSetId, XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send restart request:\n" << listText(body));
    Msg(distributorAddress(), QStringLiteral("DistribNewRulesRequest"), body).send(false);
}

MsgResult NodeWarden::handleHeartbeat(Msg const& message)
{
    // Returns before the timer is set again, so a beat sent from another machine can neither
    // expire requests nor start a second chain of beats.
    if (!fromThisMachine(message))
        return Quarn::eMsgResultHandled;
    // The requests that wait for another machine's answer time out on this
    // beat.
    expireAuthorizations(static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()));
    expireTempConnections(static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()));
    // Each beat sets the next one, after its work is done. Leaving this out on any local path
    // would end the expiry of waiting requests.
    Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
    return Quarn::eMsgResultHandled;
}
