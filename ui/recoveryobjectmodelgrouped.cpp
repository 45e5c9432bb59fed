/*
 * Files leaf objects under chains of group rows that are made on demand from the objects' values.
 * The inherited addItem calls parentFor, which looks for the deepest group that fits, inserts the
 * missing ones below it through addToModel and returns the last. Objects of other kinds go to the
 * prospective parent. The hashes hold plain pointers to groups in the tree, so they are emptied
 * before it is.
 */
#include "ui/recoveryobjectmodelgrouped.h"

RecoveryObjectModelGrouped::RecoveryObjectModelGrouped(int leafKind, int groupKind,
                                                       QList<QList<int>> const& groupingLevels)
    : miGroupKind(groupKind), miLeafKind(leafKind), moGroupedFields(groupingLevels)
{
}

RecoveryObjectModelGrouped::~RecoveryObjectModelGrouped() = default;

bool RecoveryObjectModelGrouped::addItem(RecoveryObject* item)
{
    if (item->effectiveType() == miLeafKind)
        item->setTimelineMode(2);
    return RecoveryObjectModel::addItem(item);
}

// Each field ends with 0x1f and each level with 0x1e, so "ab" and "c" cannot pass for "a" and
// "bc". A present value starts with "+", an absent one is "-", which keeps an empty text ("+")
// apart from no value.
QString RecoveryObjectModelGrouped::prefixKey(RecoveryObject const* item, int depth) const
{
    QString key;
    for (int level = 0; level < depth; ++level) {
        for (int field : moGroupedFields.at(level)) {
            QVariant const value = item->getDatum(field);
            key += value.isValid() ? QLatin1Char('+') + value.toString() : QStringLiteral("-");
            key += QChar(0x1f);
        }
        key += QChar(0x1e);
    }
    return key;
}

RecoveryObject* RecoveryObjectModelGrouped::parentFor(RecoveryObject* item)
{
    if (item->effectiveType() != miLeafKind)
        return mpoProspectiveParent;
    int const levels = static_cast<int>(moGroupedFields.size());
    RecoveryObject* best = &moRoot;
    int bestDepth = 0;
    QList<QString> keys;
    for (int depth = 1; depth <= levels; ++depth)
        keys.append(prefixKey(item, depth));
    // Searches from the deepest level up. With two levels, if only the first matches, depth 2
    // misses, depth 1 hits, and the loop below creates just the second group.
    for (int depth = levels; depth > 0; --depth) {
        RecoveryObject* const group = moGroupsByPrefix.value(keys.at(depth - 1));
        if (group) {
            best = group;
            bestDepth = depth;
            break;
        }
    }
    if (bestDepth == levels)
        return best;
    for (int i = bestDepth; i < levels; ++i) {
        auto* const group = new RecoveryObject(this, mpoFieldData);
        QString label;
        if (moGroupedFields.at(i).isEmpty()) {
            restoreAssertTrace("moGroupedFields[uiCurrentDepth].size() > 0");
        } else if (miGroupKind == eGrouper && mpoFieldData) {
            // Only the level's first field is shown, though all its fields are in the key, so two
            // sibling groups may carry the same label.
            int const field = moGroupedFields.at(i).first();
            FieldDefinition const& definition = mpoFieldData->fieldData(field);
            QVariant const value = item->getDatum(field);
            label = definition.displayName + QStringLiteral(": ")
                    + (definition.dataType == eDataTypeMachine ? Quarn::MachineName(value.toString()).nodeName()
                                                               : value.toString());
        }
        group->initialiseGroup(label);
        // setTimelineEnabled reaches only the groups that exist when it runs; later ones get their
        // mode here.
        if (mbTimelineEnabled && i == levels - 1)
            group->setTimelineMode(1);
        // A refused group has no owner yet. It enters the hashes only after insertion, so they
        // list groups of the tree alone.
        if (!addToModel(best, group)) {
            delete group;
            return nullptr;
        }
        moGroups.insert(static_cast<unsigned>(i), group);
        moGroupsByPrefix.insert(keys.at(i), group);
        best = group;
    }
    return best;
}

void RecoveryObjectModelGrouped::clear()
{
    moGroups.clear();
    moGroupsByPrefix.clear();
    RecoveryObjectModel::clear();
    // The base class has just set the root here; null makes addItem refuse non-leaf objects until
    // a new parent is set.
    mpoProspectiveParent = nullptr;
}

void RecoveryObjectModelGrouped::setTimelineEnabled(bool enabled)
{
    RecoveryObjectModel::setTimelineEnabled(enabled);
    int const levels = static_cast<int>(moGroupedFields.size());
    for (RecoveryObject* group : std::as_const(moGroups)) {
        if (group->depth() == levels)
            group->setTimelineMode(enabled ? 1 : 0);
    }
}
