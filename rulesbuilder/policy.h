#ifndef RULESBUILDER_POLICY_H
#define RULESBUILDER_POLICY_H

#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>
#include <vector>

class DataClassification;

// One filter rule of a policy: an operation name of one data set with its
// merged access level, comms mode and, once allocated, its rule tag.
struct FilterOp {
    QString msOperation;
    QString msAction;
    CommsMode meMode;
    int miTag;
    int miElement;
};

// What a policy applies: its classification, its operations (indexes into
// the compiler's lists) and the filter operations made from them, grouped by
// operation name in order of first mention and within a name by data set.
struct PolicySet {
    int miClassificationIndex = -1;
    QList<int> mtOperationIndexes;
    std::vector<std::unique_ptr<FilterOp>> mtFilterOps;
};

// The reader of a policy work file (".plc"): joins one data classification
// with its data operations, reading both into the compiler's shared lists,
// checks that they fit together and builds the policy's filter operations.
//
// A classification or operation file serves one policy only (files are
// recognised by their name without folder). The shared lists are the
// compiler's and outlive the policy. Tags are -1 until allocateTags.
class Policy : public UiWorkFile {
public:
    Policy(QString const& path, QList<DataClassification*>& classifications, QList<DataOperation*>& operations,
           Compiler* compiler);
    ~Policy() override;

    // Reads the policy; the number of sets (0 when nothing usable was read).
    int read();

    QString name() const { return baseName(); }
    int setCount() const { return static_cast<int>(mtSets.size()); }
    PolicySet const& set(int index) const { return *mtSets.at(static_cast<std::size_t>(index)); }
    CommsMode commsMode() const { return meCommsMode; }
    int filterType() const { return miFilterType; }
    bool newTags() const { return mbNewTags; }
    int firstTag() const { return miFirstTag; }
    int tagCount() const { return miTagCount; }
    QList<quint32> const& classificationCrcs() const { return mtClassificationCrcs; }
    QList<quint32> const& operationCrcs() const { return mtOperationCrcs; }

    // Gives the filter operations their tags from firstTag on; the number of
    // tags reserved (27 per data set, times its "sets" count).
    int allocateTags(int firstTag, bool newTags);
    int lastTag() const;

    bool checkOperation(DataOperation const& operation) const;
    bool loggingFlags(bool& logBlocked, bool& create, bool& write, bool& append, bool& read, bool& del,
                      bool& move) const;
    bool logBlocked(bool* out) const;
    bool hasLogChanged() const;
    bool hasBlock() const;
    bool hasLocalSnapshot() const;
    OperationEntry operationById(int id) const;
    // An operation of the policy's files that no chain reaches; false when
    // there is none with that id.
    bool unlinkedOperationById(int id, OperationEntry& out) const;
    QString operationTitle(int id) const;
    int includePaths(QStringList& paths) const;
    void toXmlList(Quarn::XmlList& out) const;
    bool implementableOn(Quarn::MachineName const& node, int osType, int osVersion) const;
    bool checkBatchFlow(Quarn::MachineName const& node, int osType, int osVersion) const;
    // The policy's sections of a node's filter rules file.
    bool writeFilterRules(QTextStream& out, int osType, int osVersion) const;
    void trace() const;

private:
    void combineFilterOps(PolicySet& set, int operationIndex);
    QString quotedName() const;

    QList<DataClassification*>& mtClassifications;
    QList<DataOperation*>& mtOperations;
    std::vector<std::unique_ptr<PolicySet>> mtSets;
    QList<quint32> mtClassificationCrcs;
    QList<quint32> mtOperationCrcs;
    CommsMode meCommsMode;
    bool mbNewTags;
    int miFilterType;
    int miFirstTag;
    int miLastTag;
    int miTagCount;
};

#endif
