#ifndef QUARN_UI_POLICYOPERATIONTABLE_H
#define QUARN_UI_POLICYOPERATIONTABLE_H

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

// One operation of a policy, as its operation graph describes it.
struct OperationDetails {
    QString msName;
    QString msLabel;
    QString msOperationNodeId;
    bool mbRoutable = false;
};
using OperationDetailsPtr = boost::shared_ptr<OperationDetails>;

// Policy name -> the policy's operations. Names are kept in name order and
// each name's operations in the order they were added, so that a walk over
// the table gives the same answer in every process.
class PolicyOperationTable {
public:
    void insert(QString const& policy, OperationDetailsPtr const& operation);
    // Every entry of other as a further value, duplicates included.
    void merge(PolicyOperationTable const& other);
    QStringList policies() const { return mtEntries.keys(); }
    QList<OperationDetailsPtr> values(QString const& policy) const { return mtEntries.value(policy); }
    QList<OperationDetailsPtr>& valuesOf(QString const& policy) { return mtEntries[policy]; }
    void removePolicy(QString const& policy) { mtEntries.remove(policy); }
    bool contains(QString const& policy) const { return mtEntries.contains(policy); }
    int size() const;
    bool isEmpty() const { return size() == 0; }
    void clear() { mtEntries.clear(); }
    // Drops the names that no longer hold an operation.
    void prune();

private:
    QMap<QString, QList<OperationDetailsPtr>> mtEntries;
};

#endif
