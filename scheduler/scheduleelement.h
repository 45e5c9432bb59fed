#ifndef SCHEDULER_SCHEDULEELEMENT_H
#define SCHEDULER_SCHEDULEELEMENT_H

#include "baselibrary/xmllist.h"
#include "scheduler/manualtrigger.h"
#include "scheduler/repeatperiod.h"
#include "scheduler/windowrule.h"

#include <QDateTime>
#include <QString>

#include <variant>

// One element of a job schedule: a role (trigger, exclusion, fallback), one
// date rule and the data list that travels with its event. Valid exactly when
// it has a role and a rule (moRule holds a rule exactly when meType is not
// eTypeNone). An element is a value: a copy holds its own rule and its own
// copy of the data list.
class ScheduleElement {
public:
    enum ElementRoleE { eRoleNone = 0, eExclude = 1, eTrigger = 2, eFallback = 3 };
    enum ElementTypeE {
        eTypeNone = 0,
        eDaysOfWeek = 1,
        eDaysOfMonth = 2,
        eCalendar = 3,
        eRepeatPeriod = 4,
        eManualTrigger = 5
    };

    ScheduleElement(Quarn::XmlList const& element, unsigned int ruleSetId);
    ScheduleElement(RepeatUnitE unit, unsigned int count, unsigned int ruleSetId);
    ScheduleElement(ScheduleElement const& other);
    ScheduleElement& operator=(ScheduleElement const& other);

    bool isValid() const { return meRole != eRoleNone && meType != eTypeNone; }
    ElementRoleE role() const { return meRole; }
    ElementTypeE type() const { return meType; }
    Quarn::XmlList const& data() const { return mtData; }
    Quarn::XmlList& data() { return mtData; }

    QDateTime nextRunTime(QDateTime const& from, bool inclusive) const;
    bool contains(QDateTime const& t) const;
    QDateTime moveOutside(QDateTime const& t) const;
    QString activationName() const;
    bool matches(QString const& name) const;

private:
    using Rule = std::variant<std::monostate, DaysOfWeek, DaysOfMonth, Calendar, RepeatPeriod, ManualTrigger>;

    unsigned int muiRuleSetId;
    ElementRoleE meRole;
    ElementTypeE meType;
    Rule moRule;
    Quarn::XmlList mtData;
};

#endif
