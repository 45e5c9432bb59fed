#include "scheduler/repeatperiod.h"

#include "baselibrary/trace.h"

#define RULE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

RepeatUnitE repeatUnitFromName(QString const& name)
{
    static QString const names[] = {QStringLiteral("Seconds"), QStringLiteral("Minutes"), QStringLiteral("Hours"),
                                    QStringLiteral("Days"),    QStringLiteral("Weeks"),   QStringLiteral("Months"),
                                    QStringLiteral("Years")};
    for (int unit = 0; unit < 7; ++unit)
        if (name == names[unit])
            return static_cast<RepeatUnitE>(unit + 1);
    return eRepeatNone;
}

RepeatPeriod::RepeatPeriod(RepeatUnitE unit, unsigned int count)
    : mbValid(unit != eRepeatNone && count != 0), muiCount(count), meUnit(unit)
{
}

QDateTime RepeatPeriod::nextRunTime(QDateTime const& from, bool inclusive) const
{
    if (!mbValid) {
        RULE_TRACE(TraceVerbose, << "Cannot get next run time for invalid RepeatPeriod");
        return QDateTime();
    }
    if (!from.isValid()) {
        RULE_TRACE(TraceVerbose, << "Cannot get next run time for invalid time");
        return QDateTime();
    }
    if (inclusive)
        return from;
    qint64 const count = muiCount;
    switch (meUnit) {
    case eSeconds:
        return from.addSecs(count);
    case eMinutes:
        return from.addSecs(count * 60);
    case eHours:
        return from.addSecs(count * 3600);
    case eDays:
        return from.addDays(count);
    case eWeeks:
        return from.addDays(count * 7);
    case eMonths:
        return from.addMonths(static_cast<int>(muiCount));
    case eYears:
        return from.addYears(static_cast<int>(muiCount));
    default:
        return QDateTime();
    }
}
