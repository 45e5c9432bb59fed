#ifndef QUARN_LOGKEEPER_NOTIFICATIONCRITERIA_H
#define QUARN_LOGKEEPER_NOTIFICATIONCRITERIA_H

#include "baselibrary/results.h"

#include <QList>
#include <QMultiMap>
#include <QPair>
#include <QString>
#include <QVariant>

#include <boost/shared_ptr.hpp>

// Node groups as the console saves them: group name to member node name, one
// entry per member (a member listed twice gives two entries).
using NodeGroups = QMultiMap<QString, QString>;

// One condition of a notification definition: a test of one field of a log
// record against a value. The data type and comparator codes are those of the
// log viewers' filters; a pair of codes with no meaning never holds.
struct FieldData {
    enum DataTypeE : unsigned int {
        eDataText = 1,
        eDataDate = 2,
        eDataPath = 3,
        eDataNode = 4,
        eDataNumber = 7,
        eDataUnsigned = 8,
        eDataWords = 9,
        eDataCount = 10
    };
    enum ComparatorE : unsigned int {
        eCompareEqual = 1,
        eCompareNotEqual = 2,
        eCompareAtLeast = 3,
        eCompareAtMost = 4,
        eCompareStartsWith = 5,
        eCompareInGroup = 6
    };

    QString msFieldName;
    QVariant moValue;
    unsigned int muiDataType = 0;
    unsigned int muiComparator = 0;

    // Whether the record's first field of this name passes the test; false
    // when the record has no such field.
    bool holds(Quarn::Results::Result const& record, NodeGroups const& groups) const;
};

// One notification definition: every condition must hold for a record to
// match; then, when mbNotify is set, each handler (name, handler file name)
// runs for it, and mbIgnoreFurther keeps later definitions from testing it.
struct NotificationCriteria {
    QList<boost::shared_ptr<FieldData>> mtCriteria;
    bool mbNotify = false;
    bool mbIgnoreFurther = false;
    QList<QPair<QString, QString>> mtHandlers;

    // True when every condition holds (a definition without conditions
    // matches every record).
    bool matches(Quarn::Results::Result const& record, NodeGroups const& groups) const;
};

using NotificationCriteriaList = QList<boost::shared_ptr<NotificationCriteria>>;

#endif
