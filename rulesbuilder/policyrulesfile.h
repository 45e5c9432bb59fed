#ifndef RULESBUILDER_POLICYRULESFILE_H
#define RULESBUILDER_POLICYRULESFILE_H

#include "rulesbuilder/xmlrulesfile.h"

#include <QList>

class Policy;
struct OperationEntry;
struct ReplicationParamsT;

// The writer of a node's "policyrules.cfg": every policy the node
// implements, sends, forwards or receives, each once, with its comms mode,
// filter type, rule range, data sets and every data operation's settings.
// Policies are written when the writer is destroyed, lowest first rule
// first (equal first rules keep the order they were added in). The
// schedules that backups and local snapshots follow, and the calendars those
// schedules name, are copied beside the file.
class PolicyRulesFile : public XmlRulesFile {
public:
    static inline QString const FILE_NAME = QStringLiteral("policyrules.cfg");

    PolicyRulesFile(Quarn::MachineName const& node, Compiler* compiler);
    ~PolicyRulesFile() override;

    void addPolicy(Policy const* policy);

private:
    void writePolicy(Policy const& policy);
    void addOperation(Quarn::XmlList& list, Policy const& policy, OperationEntry const& entry);
    void addReplicationItems(Quarn::XmlList& list, ReplicationParamsT const& params) const;
    void copySchedule(QString const& schedule, Policy const& policy);

    QList<Policy const*> mtPolicies;
};

#endif
