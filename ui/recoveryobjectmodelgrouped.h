#ifndef QUARN_UI_RECOVERYOBJECTMODELGROUPED_H
#define QUARN_UI_RECOVERYOBJECTMODELGROUPED_H

#include "ui/recoveryobjectmodel.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QMultiHash>

// The grouped view of a tab's results: each new object of the leaf kind is
// filed under a chain of group rows, one per grouping level, made from the
// object's values; all fields of a level must match (values compared as
// texts, an absent value differing from an empty one). The deepest groups are
// the timeline hosts while the timeline is on. The groups hash points at
// groups the tree owns; it is emptied whenever the tree is. GUI thread only.
class RecoveryObjectModelGrouped : public RecoveryObjectModel {
    Q_OBJECT

public:
    RecoveryObjectModelGrouped(int leafKind, int groupKind, QList<QList<int>> const& groupingLevels);
    ~RecoveryObjectModelGrouped() override;

    int groupKind() const { return miGroupKind; }
    int leafKind() const { return miLeafKind; }

    bool addItem(RecoveryObject* item) override;
    RecoveryObject* parentFor(RecoveryObject* item) override;

public Q_SLOTS:
    void clear() override;
    void setTimelineEnabled(bool enabled) override;

private:
    // The key of an object's values of levels 0 .. depth - 1.
    QString prefixKey(RecoveryObject const* item, int depth) const;

    int miGroupKind;
    int miLeafKind;
    QList<QList<int>> moGroupedFields;
    QMultiHash<unsigned, RecoveryObject*> moGroups;
    // Each group by the key of the values that lead to it, so that finding
    // an object's deepest matching group takes one look-up per level.
    QHash<QString, RecoveryObject*> moGroupsByPrefix;
};

#endif
