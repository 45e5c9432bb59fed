#ifndef REPLICATION_CATALOGSTORE_MDRULES_H
#define REPLICATION_CATALOGSTORE_MDRULES_H

#include "replication/catalogstore/webservice/cloudlocation.h"

#include "replication/common/disrules.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <utility>

using DisDataOpList = QList<DisDataOpPtr>;
// Rule id -> the data operations it stands for (several per rule).
using MdRuleTable = QMultiHash<unsigned, DisDataOpPtr>;
// Policy id -> operation id -> continuous-protection or backup operation.
using MdSnapshotTable = QHash<unsigned, QHash<unsigned, DisDataOpPtr>>;

// A replay id with a cloud target; equal when the replay ids are equal and
// the locations equal (names ignoring case).
struct MdCloudKey {
    unsigned muiReplayId = 0;
    CloudLocation moLocation;

    bool operator==(MdCloudKey const& other) const
    {
        return muiReplayId == other.muiReplayId && moLocation == other.moLocation;
    }
};

std::size_t qHash(MdCloudKey const& key, std::size_t seed = 0);

// The catalogue's cache of the distribution rules: one DisRules per rule set
// seen since the last reset, and the tables derived for the replay ids that
// events named (rule ids to data operations, snapshot operations, source
// machines, cloud targets). A failed lookup marks the object for a reset:
// the next loadRules forgets everything and reads the files again.
//
// No lock: one thread (an event manager) owns an object; a copy shares the
// rule sets and data operations, which never change.
class MdRules {
public:
    // One cloud target of a replay stream, built from its cloud entry.
    class CloudInfo {
    public:
        CloudInfo(CloudDestination const& entry, DisRulesPtr const& rules);

        CloudLocation location() const { return CloudLocation(msCloud, msApplication); }
        bool isValid() const { return mbValid; }
        MdRuleTable const& ruleTable() const { return mtRules; }
        MdSnapshotTable const& snapshotTable() const { return mtSnapshots; }
        QString const& cloud() const { return msCloud; }
        QString const& application() const { return msApplication; }
        QString const& storeName() const { return msStoreName; }

    private:
        MdRuleTable mtRules;
        MdSnapshotTable mtSnapshots;
        QString msCloud;
        QString msApplication;
        QString msStoreName;
        bool mbValid;
    };

    MdRules();
    explicit MdRules(unsigned ruleSetId);
    MdRules(MdRules const& other) = default;
    MdRules& operator=(MdRules const& other) = default;
    virtual ~MdRules();

    // The stream's catalogue policy list.
    virtual QList<PolicySelection> const& mdsPolicies(ReplayStreamPtr const& stream) const;

    bool loadRules(unsigned ruleSetId, bool& newRules);
    bool loadMachine(unsigned replayId, bool forceReload);
    void reset(unsigned ruleSetId);
    static void loadDataOps(QList<PolicySelection> const& policies, MdRuleTable& ruleTable,
                            MdSnapshotTable& snapshotTable, DisRulesPtr const& rules);

    bool ruleToDataOps(DisDataOpList& out, unsigned ruleId) const;
    bool policyNameForRule(QString& name, unsigned ruleId);
    bool policyName(QString& name, unsigned policyId) const;
    bool snapshotDataOp(DisDataOpPtr& out, int& kind, unsigned policyId, unsigned operationId);
    int snapshotDataOpType(unsigned policyId, unsigned operationId);
    QString sourceMachine(unsigned replayId) const;
    QString storeName(unsigned replayId) const;
    unsigned osType(unsigned replayId) const;
    unsigned filterType(unsigned replayId) const;
    void replayToPolicies(QList<unsigned>& out, unsigned replayId) const;
    QList<CloudLocation> cloudLocations(unsigned replayId) const;
    QList<CloudInfo> clouds(unsigned replayId) const;
    bool cloudRuleToDataOps(DisDataOpList& out, unsigned ruleId, unsigned replayId, CloudLocation const& location);

    unsigned currentRuleSet() const { return muiRuleSetId; }
    bool isLoaded() const { return mbLoaded; }
    // Policy id -> operation id -> Cdp or Backup operation, of every replay
    // loaded.
    MdSnapshotTable const& snapshotTable() const { return mtSnapshotTable; }
    bool resetNeeded() const { return mbResetNeeded; }

private:
    bool loadClouds(ReplayStreamPtr const& stream, unsigned replayId);
    // The current rules' repository stream of a replay id, or none.
    ReplayStreamPtr repositoryStream(unsigned replayId) const;

    unsigned muiRuleSetId;
    DisRulesPtr mpoRules;
    QHash<unsigned, DisRulesPtr> mtRuleSets;
    MdRuleTable mtRuleTable;
    bool mbLoaded;
    QHash<unsigned, QString> mtLoadedReplays;
    QMultiHash<unsigned, unsigned> mtLoadedReplayRulesets;
    MdSnapshotTable mtSnapshotTable;
    QMultiHash<unsigned, CloudInfo> mtCloudTable;
    // Every cloud location of a replay id, in the order of its entries.
    QHash<unsigned, QList<CloudLocation>> mtLocations;
    QHash<MdCloudKey, MdRuleTable> mtCloudRules;
    bool mbResetNeeded;
};

#endif
