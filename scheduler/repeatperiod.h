#ifndef SCHEDULER_REPEATPERIOD_H
#define SCHEDULER_REPEATPERIOD_H

#include <QDateTime>
#include <QString>

enum RepeatUnitE {
    eRepeatNone = 0,
    eSeconds = 1,
    eMinutes = 2,
    eHours = 3,
    eDays = 4,
    eWeeks = 5,
    eMonths = 6,
    eYears = 7
};

// "Seconds" ... "Years" (exact case) as units 1 to 7; anything else eRepeatNone.
RepeatUnitE repeatUnitFromName(QString const& name);

// A trigger that is always due and repeats every muiCount units: seconds,
// minutes and hours as elapsed time, days and weeks as day steps (keeping the
// time of day), months and years as calendar steps (a day the target month
// lacks becomes its last day). Valid when neither count nor unit is 0.
class RepeatPeriod {
public:
    RepeatPeriod() = default;
    RepeatPeriod(RepeatUnitE unit, unsigned int count);

    bool isValid() const { return mbValid; }
    QDateTime nextRunTime(QDateTime const& from, bool inclusive) const;
    bool contains(QDateTime const&) const { return true; }
    QDateTime moveOutside(QDateTime const&) const { return QDateTime(); }

private:
    bool mbValid = false;
    unsigned int muiCount = 0;
    RepeatUnitE meUnit = eRepeatNone;
};

#endif
