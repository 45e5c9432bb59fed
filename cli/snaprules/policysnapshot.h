#ifndef QUARN_CLI_SNAPRULES_POLICYSNAPSHOT_H
#define QUARN_CLI_SNAPRULES_POLICYSNAPSHOT_H

#include "baselibrary/xmllist.h"
#include "filterdriver/common/filterrules.h"
#include "platform/drivetype.h"
#include "platform/volumetable.h"

#include <QString>
#include <QStringList>

// The volumes a persistent snapshot of one policy has to cover, and that
// snapshot. The constructor finds the policy and its local-snapshot operation
// in a rule set's "policyrules.cfg", loads the policy's write rules from its
// "filterrules.cfg" and picks the volumes of the volume table that the rules'
// paths lie on; snapshot() then takes one persistent snapshot set of them.
//
// A volume is named by its mount point as the volume table writes it. The
// object is built once and only read afterwards, apart from snapshot(); it is
// valid exactly when the constructor found a policy, its operation, its rules
// and at least one volume. One thread uses an object.
class PolicySnapshot : public FilterRules {
public:
    // types tells which volumes are fixed local disks (this machine's
    // answer unless given).
    PolicySnapshot(unsigned ruleSet, QString const& policy, unsigned firstRule, QString const& operation,
                   unsigned operationId,
                   Quarn::Platform::DriveType const& types = Quarn::Platform::DriveType());

    bool isValid() const { return mbValid; }
    QString error() const { return msError; }
    QStringList volumes() const { return mtVolumes; }

    // Takes one persistent snapshot set of volumes(), kept when this process
    // ends; false with error() saying why.
    bool snapshot();

private:
    bool findPolicy();
    bool findDataOp(Quarn::XmlList const& policy);
    bool loadFilterRules();
    bool selectVolumes();
    // The volume path lies on: the mount point of the table entry holding it
    // (the deepest one), or an empty text when none does.
    QString volumeOf(QString const& path) const;
    // Whether path names the mount point of volume itself.
    bool isMountPoint(QString const& path, QString const& volume) const;

    // The half that asks the system: which volumes are fixed local disks,
    // and the snapshot itself.
    void keepFixedVolumes();
    bool isDiskExternalBus(QString const& volume) const;
    bool createSnapshot();

    bool mbValid;
    QString msPolicy;
    unsigned muiFirstRule;
    unsigned muiRuleCount;
    QString msOperation;
    unsigned muiOperationId;
    unsigned muiRuleSet;
    QString msRulesPath;
    QStringList mtVolumes;
    QString msError;
    Quarn::Platform::VolumeTable moTable;
    Quarn::Platform::DriveType moTypes;
};

#endif
