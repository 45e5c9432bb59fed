#ifndef REPLICATION_DISTRIBUTOR_RULES_H
#define REPLICATION_DISTRIBUTOR_RULES_H

#include "replication/common/disrules.h"
#include "replication/common/disstream.h"

#include "filterdriver/common/filterrules.h"

#include "baselibrary/machinename.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

// The distributor's view of one rule set: the distribution rules, the
// remote destinations and local replay sources the controller starts
// dispatchers for, the route table that names, per source node and policy,
// the dispatchers an entry goes to, and the rule set's filter rules reduced
// to the rules that log changes with their data. A set that captures on this
// node without its filter rules file says so (filterRulesMissing).
//
// Built once per activated rule set on the controller's thread and only read
// there afterwards; no lock. The destination and replay-source lists hold
// each destination (node, schedule, filter type) and each source (node,
// filter type) once, and their policy lists hold each policy once, in the
// order the streams named them.
class Rules : public DisRules {
public:
    // One remote dispatcher to start.
    struct Destination {
        Quarn::MachineName moNode;
        int miFilterType = 0;
        bool mbCompression = false;
        QString msSchedule;
        QList<int> mtPolicies;
    };

    // One source node whose entries are replayed into local stores.
    struct ReplaySource {
        Quarn::MachineName moSource;
        int miFilterType = 0;
        QList<int> mtMirrorPolicies;
        QList<int> mtRepositoryPolicies;
    };

    // What the routes need of a started dispatcher.
    struct DispatcherRecord {
        int miId = 0;
        int miKind = 0;
        int miFilterType = 0;
        Quarn::MachineName moDestination;
        Quarn::MachineName moSource;
        QString msSchedule;
    };
    using DispatcherRecords = QList<DispatcherRecord>;

    using PolicyHash = QHash<int, QSet<int>>;
    using RouteTable = QHash<Quarn::MachineName, PolicyHash>;

    Rules();
    explicit Rules(int ruleSetId);

    QList<Destination>& destinations() { return mtDestinations; }
    QList<ReplaySource>& replaySources() { return mtReplaySources; }
    FilterRules const& filterRules() const { return moFilterRules; }
    // The rule set captures file-system changes on this node, but its filter
    // rules file is not there: it cannot be put in force.
    bool filterRulesMissing() const { return mbFilterRulesMissing; }
    RouteTable const& routes() const { return mtRoutes; }

    // The controller's dispatcher table (id -> shared dispatcher record with
    // id(), streamType(), filterType(), node(), source() and schedule()).
    template <typename Table> bool createRoutes(Table const& dispatchers) { return createRoutes(records(dispatchers)); }
    template <typename Table>
    int findDispatcher(int kind, int filterType, Quarn::MachineName const& node, QString const& schedule,
                       Table const& dispatchers) const
    {
        return findDispatcher(kind, filterType, node, schedule, records(dispatchers));
    }

    bool createRoutes(DispatcherRecords const& dispatchers);
    int findDispatcher(int kind, int filterType, Quarn::MachineName const& node, QString const& schedule,
                       DispatcherRecords const& dispatchers) const;

    PolicyHash dispatcherHash(Quarn::MachineName const& source) const;
    QList<int> getNodeIds(int policyId, Quarn::MachineName const& node) const;

    bool hasReplicationPolicy(int dispatchMode, int policyId) const;
    bool hasReplayPolicy(int dispatchMode, Quarn::MachineName const& source, int policyId) const;
    QList<DisStreamPtr> replicationStreams(int dispatchMode, int policyId) const;
    QList<DisStreamPtr> replayStreams(int dispatchMode, Quarn::MachineName const& source, int policyId) const;

    template <typename Table> static DispatcherRecords records(Table const& dispatchers)
    {
        DispatcherRecords out;
        for (auto it = dispatchers.cbegin(); it != dispatchers.cend(); ++it) {
            auto& info = *it.value();
            out.append(DispatcherRecord{static_cast<int>(info.id()), static_cast<int>(info.streamType()),
                                        static_cast<int>(info.filterType()), info.node(), info.source(),
                                        info.schedule()});
        }
        return out;
    }

private:
    void findSourcesAndTargets();
    void loadFilterRules(int ruleSetId);
    void addDestination(Quarn::MachineName const& node, DisStreamPtr const& stream, bool compression,
                        QString const& schedule);
    void addReplayPolicies(Quarn::MachineName const& source, DisStreamPtr const& stream, bool mirror);
    void addRoute(Quarn::MachineName const& node, QList<unsigned> const& policies, int id);
    void traceRoutes(DispatcherRecords const& dispatchers) const;
    // Walks every replication (replay = false) or mirror and repository
    // (replay = true) stream of the dispatch mode that lists the policy;
    // stops when visit returns false.
    template <typename Visit>
    void walkStreams(bool replay, int dispatchMode, Quarn::MachineName const* source, int policyId,
                     Visit const& visit) const;

    RouteTable mtRoutes;
    QList<Destination> mtDestinations;
    QList<ReplaySource> mtReplaySources;
    FilterRules moFilterRules;
    bool mbFilterRulesMissing = false;
};

using RulesPtr = boost::shared_ptr<Rules>;

#endif
