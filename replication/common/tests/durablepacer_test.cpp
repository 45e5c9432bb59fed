#include "replication/common/durablepacer.h"

#include <gtest/gtest.h>

namespace {

using Clock = DurablePacer::Clock;
using std::chrono::milliseconds;

TEST(DurablePacerTest, APointIsDueSpacedByItsCostUpToTheLongestDelay)
{
    Clock::time_point const start = Clock::now();
    DurablePacer pacer(8, milliseconds(20));
    EXPECT_EQ(pacer.wait(start), Clock::duration::zero()) << "before the first point";

    struct CaseS {
        int miCostMs;
        int miAfterMs;
        int miWaitMs;
    };
    CaseS const cases[] = {
        {1, 0, 8},    // spaced by eight times the cost
        {1, 3, 5},
        {1, 8, 0},    // due once the spacing has passed
        {1, 50, 0},   // a quiet spell
        {5, 0, 20},   // no longer apart than the longest delay
        {5, 19, 1},
        {5, 20, 0},
        {0, 0, 0},    // a point that cost nothing lets the next come at once
    };
    for (CaseS const& test : cases) {
        Clock::time_point const end = start + milliseconds(100);
        pacer.made(end - milliseconds(test.miCostMs), end);
        EXPECT_EQ(pacer.wait(end + milliseconds(test.miAfterMs)), milliseconds(test.miWaitMs))
            << "cost " << test.miCostMs << " ms, " << test.miAfterMs << " ms after";
    }
}

} // namespace
