#ifndef SCHEDULER_SCHEDULECLOCK_H
#define SCHEDULER_SCHEDULECLOCK_H

#include <QDateTime>

// The schedulers' "now": the local wall-clock time in whole seconds. Schedules
// store their times to the second, so a moment with milliseconds would never
// equal the stored one. Tests may pin the clock; a pinned clock is process-wide
// and set only while no schedule is being evaluated on another thread.
class ScheduleClock {
public:
    static QDateTime now();
    // An invalid time returns to the real clock.
    static void pin(QDateTime const& when);

private:
    static QDateTime moPinned;
};

#endif
