#ifndef REPLICATION_COMMON_DISSTREAM_H
#define REPLICATION_COMMON_DISSTREAM_H

#include "replication/common/dispolicyinfo.h"
#include "replication/common/distypes.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {
class Trace;
}

// The policies of a rule set by name, as streams look them up while they
// parse.
using DisPolicyTable = QHash<QString, DisPolicyInfoPtr>;

// One line of a rule set's distribution plan: which policies' operations go
// where, and how. Each concrete class parses its stanza in its constructor,
// traces every defect and keeps the outcome in its validity flag; it never
// throws for bad content. A stream never changes once built, so any thread
// may read it through a shared pointer.
class DisStream {
public:
    enum TypeE {
        eInvalid = 0,
        eReplication = 1,
        eForward = 2,
        eMirror = 3,
        eRepository = 4,
        eBackup = 5,
        eLogging = 6,
        eCloudStorage = 7
    };

    using RuleRange = QPair<unsigned, unsigned>;

    explicit DisStream(unsigned ruleSetId);
    virtual ~DisStream();

    virtual TypeE type() const = 0;
    virtual QString name() const;
    virtual QString const& target() const;
    virtual QString const& sourceKey() const;
    virtual QString const& storeName() const;

    bool isValid() const { return mbValid; }
    QList<unsigned> const& policyIds() const { return mtPolicyIds; }
    QList<RuleRange> const& ruleRanges() const { return mtRuleRanges; }
    CommsModeE commsMode() const { return meCommsMode; }
    unsigned ruleSetId() const { return muiRuleSetId; }
    unsigned nodeId() const { return muiNodeId; }
    DispatchKindE dispatchKind() const { return meDispatchKind; }
    FilterTypeE filterType() const { return meFilterType; }

protected:
    // Adds the policy of that name; a name not in the table adds nothing and
    // succeeds. `exempt` lifts the comms-mode rules.
    bool addPolicy(DisPolicyTable const& policies, QString const& name, bool exempt);
    // The "Policies" list of "Policy" names; false when an item stopped it.
    bool loadPolicyNames(DisPolicyTable const& policies, Quarn::XmlList const& list, bool exempt);
    // Route hops ("Name" items) appended to `route`; false on a bad hop.
    static bool loadRoute(Quarn::XmlList const& list, Quarn::MsgRoute& route);

    bool mbValid;
    QList<unsigned> mtPolicyIds;
    QList<RuleRange> mtRuleRanges;
    CommsModeE meCommsMode;
    unsigned muiRuleSetId;
    unsigned muiNodeId;
    DispatchKindE meDispatchKind;
    FilterTypeE meFilterType;
};

using DisStreamPtr = boost::shared_ptr<DisStream>;

Quarn::Trace& operator<<(Quarn::Trace& trace, DisStream::TypeE type);

// A stream to another node's distributor.
class ReplicationStream : public DisStream {
public:
    ReplicationStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::XmlList const& stanza);
    TypeE type() const override { return eReplication; }

    bool networkCompression() const { return mbNetworkCompression; }
    QString const& scheduleFile() const { return msScheduleFile; }
    Quarn::MsgRoute const& batchRoute() const { return moBatchRoute; }

private:
    bool loadBatchTarget(Quarn::XmlList const& targets);

    bool mbNetworkCompression;
    QString msScheduleFile;
    Quarn::MsgRoute moBatchRoute;
};

// A stream that passes a source node's operations on to one target node.
class ForwardStream : public DisStream {
public:
    ForwardStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::MachineName const& target,
                  Quarn::XmlList const& stanza);
    TypeE type() const override { return eForward; }

    Quarn::MachineName const& targetNode() const { return moTarget; }
    bool networkCompression() const { return mbNetworkCompression; }
    QString const& scheduleFile() const { return msScheduleFile; }

private:
    Quarn::MachineName moTarget;
    bool mbNetworkCompression;
    QString msScheduleFile;
};

// A stream of audit records: the operation kinds to log and the rule ids of
// its policies.
class LoggingStream : public DisStream {
public:
    LoggingStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::XmlList const& stanza);
    TypeE type() const override { return eLogging; }

    QSet<unsigned> const& loggedRules() const { return mtLoggedRules; }
    QSet<unsigned> const& loggedOperations() const { return mtLoggedOperations; }

private:
    QSet<unsigned> mtLoggedRules;
    QSet<unsigned> mtLoggedOperations;
};

// A policy chosen by a replay stream, with the data operations selected.
struct PolicySelection {
    QString msPolicy;
    QList<unsigned> mtDataOps;
};

// A cloud destination of a replay stream.
struct CloudDestination {
    QString msCloudStore;
    QString msProvider;
    QList<PolicySelection> mtPolicies;
    Quarn::XmlList moDetails;
};

// A stream replayed into one destination store on this machine: the common
// part of mirror and repository streams.
class ReplayStream : public DisStream {
public:
    ReplayStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::XmlList const& stanza);

    QString const& target() const override { return msTarget; }
    QString const& sourceKey() const override { return msSourceKey; }
    QString const& storeName() const override { return msStoreName; }
    virtual QString const& source() const { return msSource; }

    unsigned replayId() const { return muiReplayId; }
    Quarn::MachineName const& sourceMachine() const { return moSourceMachine; }
    unsigned sourceOsType() const { return muiSourceOsType; }
    Quarn::MsgRoute const& route() const { return moRoute; }
    QList<PolicySelection> const& policies() const { return mtPolicies; }
    Quarn::MsgAddress const& sourceDistributor() const { return moSourceDistributor; }
    bool resyncRequired() const { return mbResyncRequired; }
    bool batchMode() const { return mbBatchMode; }
    bool optimizeNetXfer() const { return mbOptimizeNetXfer; }
    bool fastResync() const { return mbFastResync; }
    QList<PolicySelection> const& mdsPolicies() const { return mtMdsPolicies; }
    QList<CloudDestination> const& clouds() const { return mtClouds; }

protected:
    // "mirror-" or "repository-", the source node's name and the replay id.
    QString streamName(char const* prefix) const;
    // The destination's own settings common to both kinds.
    void loadDestinationFlags(Quarn::XmlList const& destination);

    unsigned muiReplayId;
    Quarn::MachineName moSourceMachine;
    unsigned muiSourceOsType;
    Quarn::MsgRoute moRoute;
    QList<PolicySelection> mtPolicies;
    QString msSource;
    QString msSourceKey;
    QString msTarget;
    QString msStoreName;
    Quarn::MsgAddress moSourceDistributor;
    bool mbResyncRequired;
    bool mbBatchMode;
    bool mbOptimizeNetXfer;
    bool mbFastResync;
    QList<PolicySelection> mtMdsPolicies;
    QList<CloudDestination> mtClouds;

private:
    bool loadSourceMachine(Quarn::XmlList const& stanza);
    bool loadReplayRoute(Quarn::XmlList const& stanza);
    bool loadPolicies(DisPolicyTable const& policies, Quarn::XmlList const& list, QList<PolicySelection>& out);
    bool addDataOp(DisPolicyTable const& policies, PolicySelection& selection, unsigned operationId);
    bool loadClouds(DisPolicyTable const& policies, Quarn::XmlList const& stanza);
};

using ReplayStreamPtr = boost::shared_ptr<ReplayStream>;

// A replay stream into a live mirror of the source's files.
class MirrorStream : public ReplayStream {
public:
    MirrorStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::XmlList const& stanza);
    TypeE type() const override { return eMirror; }
    QString name() const override;

    bool appendSourceMachine() const { return mbAppendSourceMachine; }
    bool syncKeepDestFiles() const { return mbSyncKeepDestFiles; }
    bool syncToLatest() const { return mbSyncToLatest; }
    bool securityOverride() const { return mbSecurityOverride; }
    QString const& securityUser() const { return msSecurityUser; }
    QString const& securityGroup() const { return msSecurityGroup; }
    unsigned securityUMask() const { return muiSecurityUMask; }

private:
    bool mbAppendSourceMachine;
    bool mbSyncKeepDestFiles;
    bool mbSyncToLatest;
    bool mbSecurityOverride;
    QString msSecurityUser;
    QString msSecurityGroup;
    unsigned muiSecurityUMask;
};

// A replay stream into a repository store.
class RepositoryStream : public ReplayStream {
public:
    RepositoryStream(unsigned ruleSetId, DisPolicyTable const& policies, Quarn::XmlList const& stanza);
    TypeE type() const override { return eRepository; }
    QString name() const override;

    bool indexSnapshots() const { return mbIndexSnapshots; }
    bool dedupSnapshots() const { return mbDedupSnapshots; }
    bool dedupVersions() const { return mbDedupVersions; }
    QStringList const& dedupExcludeFiles() const { return mtDedupExcludeFiles; }

private:
    bool mbIndexSnapshots;
    bool mbDedupSnapshots;
    bool mbDedupVersions;
    QStringList mtDedupExcludeFiles;
};

#endif
