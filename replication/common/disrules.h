#ifndef REPLICATION_COMMON_DISRULES_H
#define REPLICATION_COMMON_DISRULES_H

#include "replication/common/dispolicyinfo.h"
#include "replication/common/disstream.h"
#include "replication/common/distypes.h"

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

// One rule set's distribution plan as a replication process sees it: the
// policies, which rule ids belong to which policy, and the streams indexed
// by machine and by replay id, read from the rule set's four rules files.
// The rule set is valid only when every file was read without a defect;
// after a failed reading its policy, rule and stream tables are empty.
// Built on one thread inside the constructor and only read afterwards, so
// threads share it through a shared pointer without locks.
class DisRules {
public:
    static inline QString const POLICY_RULES = QStringLiteral("policyrules.cfg");
    static inline QString const DISPATCHER_RULES = QStringLiteral("dispatcherrules.cfg");
    static inline QString const FORWARD_RULES = QStringLiteral("forwardrules.cfg");
    static inline QString const REPLAY_RULES = QStringLiteral("replayrules.cfg");

    // A rule set that holds nothing: id 0, not valid.
    DisRules();
    explicit DisRules(unsigned ruleSetId);

    bool reload(unsigned ruleSetId);

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }
    unsigned ruleSetId() const { return muiRuleSetId; }

    QList<DisStreamPtr> streamList(Quarn::MachineName const& machine) const;
    QList<Quarn::MachineName> machineList() const;
    ReplayStreamPtr replayStream(unsigned replayId) const;
    ReplayStreamPtr findReplayStream(ReplayStream const& stream) const;
    DisPolicyInfoPtr policy(QString const& name) const;
    DisPolicyInfoPtr policyById(unsigned policyId) const;
    unsigned lookupPolicy(unsigned ruleId) const;
    CommsModeE policyCommsMode(unsigned policyId) const;
    QList<unsigned> localPolicyList(CommsModeE mode, FilterTypeE filter) const;
    QList<unsigned> policyList(CommsModeE mode) const;
    unsigned osType(Quarn::MachineName const& machine) const;
    bool hasFilesystemStreams() const { return mbFilesystemStreams; }
    bool hasExchangeStreams() const { return mbExchangeStreams; }
    bool hasLoggingStreams() const { return mbLoggingStreams; }

private:
    // A machine named in a node list, with its operating-system type.
    struct Node {
        Quarn::MachineName moMachine;
        unsigned muiOsType;
    };

    void loadFile(QString const& fileName);
    void loadPolicyStream(Quarn::XmlList const& stanza);
    void addPolicy(DisPolicy const& policy);
    bool getNodes(QString const& key, Quarn::XmlList const& stanza, QList<Node>& nodes);
    void loadReplicationStream(Quarn::XmlList const& stanza);
    void loadLoggingStream(Quarn::XmlList const& stanza);
    void loadForwardStream(Quarn::XmlList const& stanza);
    void loadReplayStream(Quarn::XmlList const& stanza);
    void loadMirrorStream(Quarn::XmlList const& stanza);
    void loadRepositoryStream(Quarn::XmlList const& stanza);
    void registerStream(DisStreamPtr const& stream);
    bool validateReplayStream(ReplayStreamPtr const& stream);
    void addRules();

    unsigned muiRuleSetId;
    bool mbValid;
    QHash<QString, DisPolicyInfoPtr> mtPolicies;
    QHash<unsigned, unsigned> mtRulePolicies;
    QHash<Quarn::MachineName, QList<DisStreamPtr>> mtMachineStreams;
    QStringList mtFiles;
    QStringList mtItemNames;
    QHash<Quarn::MachineName, unsigned> mtMachineOsTypes;
    bool mbFilesystemStreams;
    bool mbExchangeStreams;
    bool mbLoggingStreams;
    QHash<unsigned, ReplayStreamPtr> mtReplayStreams;
};

using DisRulesPtr = boost::shared_ptr<DisRules>;

#endif
