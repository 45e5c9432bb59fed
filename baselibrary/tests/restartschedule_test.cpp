#include "baselibrary/restartschedule.h"

#include <gtest/gtest.h>

using Quarn::RestartSchedule;
using std::chrono::seconds;

namespace {

RestartSchedule::Clock::time_point at(int second)
{
    return RestartSchedule::Clock::time_point() + std::chrono::hours(1) + seconds(second);
}

} // namespace

// The service's ends and starts, second by second, against what the rules
// say: at once after a long run (or the first end), else the interval from
// the last start, doubled for each further quick end; the fifth quick end in
// a row gives up; an end while a start is due changes nothing.
TEST(RestartScheduleTest, EndsAreStartedAgainByTheRules)
{
    struct Step {
        int second;
        bool start;  // a start at that second (else an end)
        RestartSchedule::DecisionE decision;
        int due;     // the second the start is due; -1: none
    };
    Step const steps[] = {
        {0, false, RestartSchedule::eStartNow, 0},   // never started again: at once
        {0, true, RestartSchedule::eStartNow, -1},
        {10, false, RestartSchedule::eStartLater, 60}, // within the minute of its start
        {20, false, RestartSchedule::eAlreadyDue, 60},
        {60, true, RestartSchedule::eStartNow, -1},
        {61, false, RestartSchedule::eStartLater, 180}, // second quick end: twice the interval
        {180, true, RestartSchedule::eStartNow, -1},
        {181, false, RestartSchedule::eStartLater, 420},
        {420, true, RestartSchedule::eStartNow, -1},
        {421, false, RestartSchedule::eStartLater, 900},
        {900, true, RestartSchedule::eStartNow, -1},
        {901, false, RestartSchedule::eGiveUp, -1},    // the fifth quick end in a row
        {2000, false, RestartSchedule::eStartNow, 2000}, // afresh after the give-up
        {2000, true, RestartSchedule::eStartNow, -1},
        {2100, false, RestartSchedule::eStartNow, 2100}, // up for longer than the interval
    };
    RestartSchedule schedule(seconds(60));
    for (Step const& step : steps) {
        SCOPED_TRACE(step.second);
        if (step.start)
            schedule.started(at(step.second));
        else
            EXPECT_EQ(schedule.ended(at(step.second)), step.decision);
        if (step.due < 0) {
            EXPECT_FALSE(schedule.due());
        } else {
            ASSERT_TRUE(schedule.due());
            EXPECT_EQ(*schedule.due(), at(step.due));
            EXPECT_EQ(schedule.secondsUntilDue(at(step.second)), static_cast<unsigned>(step.due - step.second));
        }
    }
}

TEST(RestartScheduleTest, AnIntervalOfNothingIsTheDefault)
{
    EXPECT_EQ(RestartSchedule(seconds(0)).interval(), seconds(RestartSchedule::DEFAULT_SECONDS));
    RestartSchedule schedule(seconds(5));
    schedule.interval(seconds(-1));
    EXPECT_EQ(schedule.interval(), seconds(RestartSchedule::DEFAULT_SECONDS));
}
