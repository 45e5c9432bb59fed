// Activating a new rule set while capture goes on: the new rules are loaded,
// the dispatchers brought in line (kept ones told, new ones started, old ones
// retired), the routes rebuilt and the driver given the new filter rules;
// rule set 0 switches replication off. Entries, rule-set queries and snapshot
// requests that arrive meanwhile are held and served once the new routes
// are in place.

#include "replication/distributor/controller.h"
#include "replication/distributor/dispatcher.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QFile>
#include <QFileInfo>

#include <boost/make_shared.hpp>

// A switch runs under mbSwitchingRules from start to end: load and check the rules, start
// dispatchers, build routes, publish through setRules, retire old dispatchers, install the filter
// rules, then clear the flag and serve what was held. The order matters, because later steps read
// what earlier ones set, and the held requests are run through their normal handlers. mpRules
// serves the controller's own handlers, while netRules hands out a second pointer guarded by a
// mutex. Rules that fail to load leave the set in force untouched and are reported in the reply.
#define NEWRULES_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const NEW_RULES_REPLY = QStringLiteral("DistribNewRulesReply");
QString const RULES_SET_ID = QStringLiteral("RulesSetId");

} // namespace

// The third argument limits who may send a message. The handlers registered without one get
// registerHandler's default. DistribResyncRequired and ResyncRequired are separate messages
// despite their names: the second one feeds the node statistics badge.
void Controller::registerSwitchingHandlers()
{
    registerHandler(QStringLiteral("DistribNewRulesRequest"), &Controller::handleNewRules, eSenderNodeManager);
    registerHandler(QStringLiteral("ResyncSnapshotBeginRequest"), &Controller::handleSnapshotBegin, eSenderThisNode);
    registerHandler(QStringLiteral("ResyncSnapshotEndPost"), &Controller::handleSnapshotEnd, eSenderThisNode);
    registerHandler(QStringLiteral("ResyncSnapshotEndFoundPost"), &Controller::handleEndSnapshotFound,
                    eSenderThisNode);
    registerHandler(QStringLiteral("DistribAbortResync"), &Controller::handleAbortResync, eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistribListStores"), &Controller::handleListStores);
    registerHandler(QStringLiteral("DistribValidate"), &Controller::handleValidate, eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistribResync"), &Controller::handleResync, eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistribResyncRequired"), &Controller::handleResyncRequired);
    registerHandler(QStringLiteral("ResyncRequired"), &Controller::handleNodeMetricsResyncRequired);
}

Quarn::MsgResult Controller::handleNewRules(Quarn::Msg const& message)
{
    if (!mbStarted) {
        NEWRULES_TRACE(TraceNormal, << "Deal with new rules once we have started");
        // A clone is queued, as the message is only a reference that belongs to the caller and the
        // queue outlives this call.
        mqPendingStartupMessages.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    if (mbSwitchingRules) {
        // A switch waits for its new dispatchers with other handlers running:
        // the next request is taken once this one has ended.
        NEWRULES_TRACE(TraceNormal, << "Already switching rules, hold the request");
        mqPendingNewRulesRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    bool result = true;
    NEWRULES_TRACE(TraceNormal, << "Handle new rules");
    mbSwitchingRules = true;
    // Taken before setRules replaces the rules, since spoofRulesLoaded at the end needs the id
    // that was in force until now.
    int const previousId = static_cast<int>(currentRuleSetId());
    // A request without an id reads as 0 and so takes the path that deactivates replication.
    unsigned const newId = message.get(RULES_SET_ID, 0u);
    NEWRULES_TRACE(TraceNormal, << "Got new rules, ruleset" << newId);

    if (newId != 0) {
        systemLog(eLogLevelInformation, QStringLiteral("Load new rule set %1i"), QString::number(newId));
        // Logging is off while the rules change. Both outcomes of the load set it again, from the
        // new rules or from the ones that stay, so a new exit from this block must do so too.
        mbLoggingEnabled = false;
        RulesPtr const rules = boost::make_shared<Rules>(static_cast<int>(newId));
        // Two kinds of failure end here: rules that could not be loaded, and rules that loaded but
        // lack their filter rules. Only the second is reported through rulesNotInForce. Nothing
        // has been changed yet, so there is nothing to undo.
        if (!rules->isValid() || rules->filterRulesMissing()) {
            NEWRULES_TRACE(TraceAlways, << "Failed to load new rules" << newId);
            if (rules->isValid())
                rulesNotInForce(newId, false);
            else
                systemLog(eLogLevelFailure, QStringLiteral("Failed to load new rules"));
            result = false;
            // The rule set in force goes on as it was.
            mbLoggingEnabled = mpRules && mpRules->hasLoggingStreams();
        } else {
            int const id = static_cast<int>(newId);
            clearRulesNotice();
            startAdditionalRemoteDispatchers(rules->destinations(), id);
            startAdditionalLocalDispatchers(Dispatcher::eKindMirror, rules->replaySources(), id);
            startAdditionalLocalDispatchers(Dispatcher::eKindRepository, rules->replaySources(), id);
            // The new dispatchers must be in mqDispatchers by now, because the routes are built
            // from that list. The rules are published only afterwards, so no reader gets a rule
            // set without routes.
            rules->createRoutes(mqDispatchers);
            setRules(rules);
            if (mpRules->hasExchangeStreams() && !mpExchangeLogList)
                startExchangeLogCollector();
            mbLoggingEnabled = mpRules->hasLoggingStreams();
            // Comes after setRules, so that the dispatchers are judged against the new rules and
            // not the ones just replaced.
            retireOldDispatchers();
            dispatcherSummary();
            if (mpSyncCollector != nullptr) {
                bool const hasFilterRules =
                    QFileInfo::exists(Quarn::FixedPath::rules(newId) + QStringLiteral("/filterrules.cfg"));
                // A rule set without a filter file also counts as installed, because
                // installFilterRulesFrom then removes the driver's file. The reload below is
                // therefore still sent, and the driver drops its former rules.
                bool const installed = installFilterRules(id);
                if (!installed && hasFilterRules) {
                    // The driver goes on with the filter rules it had: the
                    // requester must not believe the new set captures.
                    controlLog(eLogLevelFailure,
                               QStringLiteral("Failed to install the filter rules of rule set %1").arg(newId));
                    result = false;
                } else if (installed && !mpSyncCollector->sendReloadRules()) {
                    // The daemon keeps the rules it had; should it start
                    // again, it finds the last good ones in its file.
                    controlLog(eLogLevelFailure,
                               QStringLiteral("The capture daemon refused the filter rules of rule set %1").arg(newId));
                    if (!msLastGoodFilterRules.isEmpty())
                        installFilterRulesFrom(msLastGoodFilterRules);
                    result = false;
                } else if (installed) {
                    NEWRULES_TRACE(TraceNormal, << "The capture daemon took the filter rules of" << newId);
                } else {
                    // Reached only when the install failed but the rule set has no filter file,
                    // for instance because the driver gave no path. The request is not counted as
                    // failed for that.
                    NEWRULES_TRACE(TraceNormal, << "No filter rules to install for" << newId);
                }
            }
            if (mpExchangeLogList)
                exchangeFilterNewRules(id);
        }
    } else {
        clearRulesNotice();
        clearRules();
    }

    // Reads the current rule set, so it has to follow setRules. After a failed load it compares
    // against the set that stayed in force.
    purgeNodeResyncHash();
    // Must be cleared before the held requests are served: handleNewRules would otherwise put each
    // of them straight back into its queue.
    mbSwitchingRules = false;

    QList<Quarn::Msg> pending;
    // Swapped into a local list, so that a request queued during the loop goes to the member list
    // and does not disturb the iteration.
    pending.swap(mqPendingRuleSetRequests);
    for (Quarn::Msg const& request : pending)
        handleGetRuleSet(request);

    processLogs(Quarn::Msg());
    processQueuedSnapshotRequests();

    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("DistribNewRulesResult"), result, Quarn::XmlList::eSetModify);
    body.set(RULES_SET_ID, newId, Quarn::XmlList::eSetModify);
    // The reply goes out before the next held switch starts, so each requester gets the result and
    // the id of its own request.
    message.reply(NEW_RULES_REPLY, body);

    if (mpSyncCollector == nullptr && !mpExchangeLogList)
        spoofRulesLoaded(previousId);

    QList<Quarn::Msg> next;
    next.swap(mqPendingNewRulesRequests);
    for (Quarn::Msg const& request : next)
        handleNewRules(request);
    return Quarn::eMsgResultHandled;
}

void Controller::clearRules()
{
    NEWRULES_TRACE(TraceNormal, << "Asked to load rule set 0 so clear everything down");
    if (mpSyncCollector != nullptr) {
        QString const path = mpSyncCollector->rulesPath();
        if (!path.isEmpty()) {
            // A file that is already absent counts as removed. If the removal fails, no reload is
            // sent, since the driver would only read the same rules again.
            if (!QFile::exists(path) || QFile::remove(path))
                mpSyncCollector->sendReloadRules();
            else
                NEWRULES_TRACE(TraceAlways, << "failed to remove filter rules file" << path);
        }
    }
    if (mpExchangeLogList)
        exchangeFilterNewRules(0);
    // An empty rule set stands in for none, so mpRules stays usable, and retireOldDispatchers
    // below finds no rules that keep a dispatcher.
    setRules(boost::make_shared<Rules>());
    if (mbPerformingSnapshot) {
        Quarn::XmlList empty;
        empty.clear();
        // The shutdown is sent before endResync, while moResyncProcessAddress still names the
        // process that is performing the run.
        Quarn::Msg(moResyncProcessAddress, QStringLiteral("ChildMgrShutdownPost"), empty).send();
        endResync();
    }
    mbLoggingEnabled = false;
    retireOldDispatchers();
    processLogs(Quarn::Msg());
    systemLog(eLogLevelInformation, QStringLiteral("Replication deactivated"));
}

// Both pointers must change together, so rules are replaced through this method only. The lock
// covers mpNetRules, the copy that netRules reads; mpRules is used without it by the controller's
// handlers.
void Controller::setRules(RulesPtr const& rules)
{
    mpRules = rules;
    boost::lock_guard<boost::mutex> lock(moNetRulesMutex);
    mpNetRules = rules;
}

// Returns a shared pointer by value: the caller's rules stay alive after the lock is released,
// even if a switch replaces them meanwhile. Before any rules are set it returns an empty set,
// never null.
RulesPtr Controller::netRules()
{
    boost::lock_guard<boost::mutex> lock(moNetRulesMutex);
    return mpNetRules ? mpNetRules : boost::make_shared<Rules>();
}

// A sender is accepted as long as the rules now in force name at least one dispatcher for its
// machine, so the answer can change with each switch.
bool Controller::acceptsNetSender(Quarn::MachineName const& node)
{
    return !netRules()->dispatcherHash(node).isEmpty();
}
