#ifndef QUARN_UI_NOTIFICATIONCRITERIAOBJECT_H
#define QUARN_UI_NOTIFICATIONCRITERIAOBJECT_H

#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>

// One criterion as the condition table shows it: the value text and the
// comparator (a QueryComparatorE value; 0 when there is none).
struct NotificationCriterion {
    QString msValue;
    int miComparator = 0;
};

typedef QList<QPair<QString, QString>> NotificationHandlerList;

// The display form of one notification condition: its flags, its methods as
// (handler name, handler file name) pairs in file order, and at most one
// criterion per field id (-1 for a name the field file does not know; a later
// criterion on a field replaces the earlier one). The management dialog owns
// the file form; this object only feeds the table. The dialog and the table
// model share it; one thread uses it.
class NotificationCriteriaObject {
public:
    NotificationCriteriaObject(QMap<int, NotificationCriterion> const& criteria, bool bNotify, bool bIgnoreFurther);

    void addElement(int iFieldId, NotificationCriterion const& criterion);
    NotificationCriterion element(int iFieldId) const;
    NotificationHandlerList handlers() const { return mtHandlers; }
    void setHandlers(NotificationHandlerList const& handlers) { mtHandlers = handlers; }
    void clearElements() { mtCriteria.clear(); }

    bool mbNotify;
    bool mbIgnoreFurther;

private:
    NotificationHandlerList mtHandlers;
    QMap<int, NotificationCriterion> mtCriteria;
};

typedef QSharedPointer<NotificationCriteriaObject> NotificationCriteriaObjectPtr;

#endif
