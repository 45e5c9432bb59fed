#include "ui/notificationcriteriaobject.h"

#include "baselibrary/trace.h"

NotificationCriteriaObject::NotificationCriteriaObject(QMap<int, NotificationCriterion> const& criteria, bool bNotify,
                                                       bool bIgnoreFurther)
    : mbNotify(bNotify), mbIgnoreFurther(bIgnoreFurther), mtCriteria(criteria)
{
}

void NotificationCriteriaObject::addElement(int iFieldId, NotificationCriterion const& criterion)
{
    mtCriteria.insert(iFieldId, criterion);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Added element to condition" << iFieldId << "with value"
                                                  << criterion.msValue);
}

NotificationCriterion NotificationCriteriaObject::element(int iFieldId) const
{
    NotificationCriterion const criterion = mtCriteria.value(iFieldId);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Retriving element @" << iFieldId << ", value ="
                                                  << criterion.msValue);
    return criterion;
}
