#ifndef RULESBUILDER_POLICYASSIGNMENTS_H
#define RULESBUILDER_POLICYASSIGNMENTS_H

#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"

#include <QList>
#include <QStringList>

// One assignee of the assignments file with the policies given to it:
// a node, a foreign source or a resource group.
struct PolicyAssignmentEntry {
    Quarn::MachineName moName;
    bool mbIsGroup = false;
    // For a group: index of its file in the resource-file list; -1 when the
    // group is unknown (users skip such a record).
    int miGroupIndex = -1;
    // Indexes into the policy-file list, in document order; a policy listed
    // twice is kept twice.
    QList<int> mtPolicies;
};

// The reader of the console's policy assignments ("policy-assignments.pla"):
// which policies are given to which nodes, resource groups and foreign
// sources. The file is read in three passes, each by a fresh reader: the
// policy files assigned at all, the resource-group files named, and then the
// assignment records, which refer to policies and groups by their position in
// the lists the first two passes produced.
//
// The two lists are the caller's and must outlive the reader; the first two
// passes do not use them. Only head nodes of type "ResourceNode",
// "ResourceGroup" or "ForeignSource" are considered.
class PolicyAssignments : public UiWorkFile {
public:
    PolicyAssignments(QString const& fileName, QStringList const* resourceFiles, QStringList const* policyFiles,
                      Compiler* compiler);
    ~PolicyAssignments() override;

    // Pass 1: appends each assigned policy file's path once.
    void policyFileNames(QStringList& out);
    // Pass 2: appends each named resource group's file path (beside the
    // assignments file) once.
    void resourceFileNames(QStringList& out);
    // Pass 3: builds the records; their number (0 when the file cannot be
    // parsed).
    int read();
    void dump() const;

    QList<PolicyAssignmentEntry> const& entries() const { return mtEntries; }

private:
    QList<QDomElement> consideredNodes() const;

    QList<PolicyAssignmentEntry> mtEntries;
    QStringList const* mpoResourceFiles;
    QStringList const* mpoPolicyFiles;
};

#endif
