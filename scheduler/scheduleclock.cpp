#include "scheduler/scheduleclock.h"

QDateTime ScheduleClock::moPinned;

QDateTime ScheduleClock::now()
{
    if (moPinned.isValid())
        return moPinned;
    QDateTime const current = QDateTime::currentDateTime();
    return current.addMSecs(-(current.time().msec()));
}

void ScheduleClock::pin(QDateTime const& when) { moPinned = when; }
