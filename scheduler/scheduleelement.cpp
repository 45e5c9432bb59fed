#include "scheduler/scheduleelement.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#define ELEMENT_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)


ScheduleElement::ScheduleElement(Quarn::XmlList const& element, unsigned int ruleSetId)
    : muiRuleSetId(ruleSetId), meRole(eRoleNone), meType(eTypeNone)
{
    if (element.isEmpty())
        return;
    QString type;
    if (element.get(type, QStringLiteral("Type"))) {
        if (type == QLatin1String("Exclude")) {
            meRole = eExclude;
            ELEMENT_TRACE(TraceVerbose, << "Reading Exclusion" << element);
        } else if (type == QLatin1String("Trigger")) {
            meRole = eTrigger;
            ELEMENT_TRACE(TraceVerbose, << "Reading Trigger" << element);
            element.get(mtData, QStringLiteral("TriggerData"));
        } else if (type == QLatin1String("Fallback") || type == QLatin1String("TriggerFallback")) {
            meRole = eFallback;
            ELEMENT_TRACE(TraceVerbose, << "Reading Fallback" << element);
            element.get(mtData, QStringLiteral("FallbackData"));
        } else {
            ELEMENT_TRACE(TraceVerbose, << "Unknown schedule element type:" << type);
        }
    }

    if (element.first(QStringLiteral("Calendar")).type() == Quarn::XmlList::eTypeString) {
        Calendar rule(element, ruleSetId);
        if (rule.isValid()) {
            moRule = rule;
            meType = eCalendar;
        } else {
            ELEMENT_TRACE(TraceVerbose, << "Invalid Calendar for schedule element");
        }
    } else if (element.first(QStringLiteral("MonthlyDays")).type() == Quarn::XmlList::eTypeList) {
        DaysOfMonth rule(element);
        if (rule.isValid()) {
            moRule = rule;
            meType = eDaysOfMonth;
        } else {
            ELEMENT_TRACE(TraceVerbose, << "Invalid DaysOfMonth for schedule element");
        }
    } else if (element.first(QStringLiteral("WeekDays")).type() == Quarn::XmlList::eTypeList) {
        DaysOfWeek rule(element);
        if (rule.isValid()) {
            moRule = rule;
            meType = eDaysOfWeek;
        } else {
            ELEMENT_TRACE(TraceVerbose, << "Invalid DaysOfWeek for schedule element");
        }
    } else if (element.first(QStringLiteral("ManualTrigger")).type() == Quarn::XmlList::eTypeList) {
        ManualTrigger rule(element);
        if (rule.isValid()) {
            moRule = rule;
            meType = eManualTrigger;
        } else {
            ELEMENT_TRACE(TraceVerbose, << "Invalid ManualTrigger for schedule element");
        }
    } else {
        ELEMENT_TRACE(TraceVerbose, << "Schedule element contains no known date/time data");
    }
}

ScheduleElement::ScheduleElement(RepeatUnitE unit, unsigned int count, unsigned int ruleSetId)
    : muiRuleSetId(ruleSetId), meRole(eTrigger), meType(eTypeNone)
{
    RepeatPeriod rule(unit, count);
    if (rule.isValid()) {
        moRule = rule;
        meType = eRepeatPeriod;
    } else {
        ELEMENT_TRACE(TraceVerbose, << "Invalid RepeatPeriod for schedule element");
    }
}

ScheduleElement::ScheduleElement(ScheduleElement const& other)
    : muiRuleSetId(other.muiRuleSetId), meRole(other.meRole), meType(other.meType), moRule(other.moRule),
      mtData(other.mtData.clone())
{
}

ScheduleElement& ScheduleElement::operator=(ScheduleElement const& other)
{
    if (this != &other) {
        muiRuleSetId = other.muiRuleSetId;
        meRole = other.meRole;
        meType = other.meType;
        moRule = other.moRule;
        mtData = other.mtData.clone();
    }
    return *this;
}

QDateTime ScheduleElement::nextRunTime(QDateTime const& from, bool inclusive) const
{
    if (!isValid()) {
        ELEMENT_TRACE(TraceVerbose, << "Cannot get next run time for invalid element");
        return QDateTime();
    }
    if (!from.isValid()) {
        ELEMENT_TRACE(TraceVerbose, << "Cannot get next run time for invalid time");
        return QDateTime();
    }
    return std::visit(
        [&](auto const& rule) -> QDateTime {
            if constexpr (std::is_same_v<std::decay_t<decltype(rule)>, std::monostate>)
                return QDateTime();
            else
                return rule.nextRunTime(from, inclusive);
        },
        moRule);
}

bool ScheduleElement::contains(QDateTime const& t) const
{
    return std::visit(
        [&](auto const& rule) -> bool {
            if constexpr (std::is_same_v<std::decay_t<decltype(rule)>, std::monostate>)
                return false;
            else
                return rule.contains(t);
        },
        moRule);
}

QDateTime ScheduleElement::moveOutside(QDateTime const& t) const
{
    return std::visit(
        [&](auto const& rule) -> QDateTime {
            if constexpr (std::is_same_v<std::decay_t<decltype(rule)>, std::monostate>)
                return QDateTime();
            else
                return rule.moveOutside(t);
        },
        moRule);
}

QString ScheduleElement::activationName() const
{
    ManualTrigger const* trigger = std::get_if<ManualTrigger>(&moRule);
    return trigger ? trigger->activationName() : QString();
}

bool ScheduleElement::matches(QString const& name) const
{
    ManualTrigger const* trigger = std::get_if<ManualTrigger>(&moRule);
    return trigger && trigger->matches(name);
}
