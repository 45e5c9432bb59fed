/*
 * Takes the local time between two readings of Qt's clock and expects it to lie within them.
 */
#include "platform/localclock.h"

#include <QDateTime>

#include <gtest/gtest.h>

using Quarn::Platform::LocalTimeS;

namespace {

// 23:59:59.999 gives 86399 seconds and so 86399999, the same scale as
// QTime::msecsSinceStartOfDay().
qint64 millisecondsOfDay(int hour, int minute, int second, int millisecond)
{
    return ((hour * 60 + minute) * 60 + second) * 1000LL + millisecond;
}

} // namespace

TEST(LocalClock, AgreesWithQtsLocalTime)
{
    QDateTime const before = QDateTime::currentDateTime();
    LocalTimeS const now = Quarn::Platform::localTimeNow();
    QDateTime const after = QDateTime::currentDateTime();
    if (before.date() != after.date())
        GTEST_SKIP() << "midnight passed during the test";
    EXPECT_EQ(now.miDay, before.date().day());
    qint64 const ours = millisecondsOfDay(now.miHour, now.miMinute, now.miSecond, now.miMillisecond);
    EXPECT_GE(ours, before.time().msecsSinceStartOfDay());
    EXPECT_LE(ours, after.time().msecsSinceStartOfDay());
}
