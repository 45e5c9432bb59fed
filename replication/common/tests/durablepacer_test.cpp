#include "replication/common/durablepacer.h"

#include <gtest/gtest.h>

namespace {

using Clock = DurablePacer::Clock;
using std::chrono::milliseconds;

TEST(DurablePacerTest, APointIsDueSpacedByItsCostOrOnceTheEntriesStop)
{
    Clock::time_point const start = Clock::now();
    DurablePacer first(8, milliseconds(20), milliseconds(1000), 1 << 20);
    EXPECT_EQ(first.wait(start), Clock::duration::zero()) << "before the first point";

    struct CaseS {
        int miCostMs;
        // When the last entry was taken after the point ended, and its bytes.
        int miEntryMs;
        unsigned muiBytes;
        int miAfterMs;
        int miWaitMs;
    };
    CaseS const cases[] = {
        {1, 0, 100, 0, 8},        // spaced by eight times the cost
        {1, 2, 100, 3, 5},
        {1, 2, 100, 8, 0},        // due once the spacing has passed
        {1, 0, 100, 50, 0},       // a quiet spell
        {5, 0, 100, 0, 20},       // the entries stopped: the quiet delay after the last
        {5, 15, 100, 15, 20},
        {5, 15, 100, 34, 1},
        {5, 30, 100, 30, 10},     // they keep coming: the spacing
        {5, 30, 100, 40, 0},
        {200, 990, 100, 995, 5},  // a steady flow is made durable once a second
        {200, 990, 100, 1000, 0},
        {5, 0, 2 << 20, 0, 0},    // or once enough of it waits
        {0, 0, 100, 0, 0},        // a point that cost nothing lets the next come at once
    };
    for (CaseS const& test : cases) {
        DurablePacer pacer(8, milliseconds(20), milliseconds(1000), 1 << 20);
        Clock::time_point const end = start + milliseconds(100);
        pacer.made(end - milliseconds(test.miCostMs), end);
        pacer.taken(end + milliseconds(test.miEntryMs), test.muiBytes);
        EXPECT_EQ(pacer.wait(end + milliseconds(test.miAfterMs)), milliseconds(test.miWaitMs))
            << "cost " << test.miCostMs << " ms, entry " << test.miEntryMs << " ms and now " << test.miAfterMs
            << " ms after";
    }
}

TEST(DurablePacerTest, APointForgetsTheBytesBeforeIt)
{
    Clock::time_point const start = Clock::now();
    DurablePacer pacer(8, milliseconds(20), milliseconds(1000), 1000);
    pacer.made(start, start + milliseconds(5));
    pacer.taken(start + milliseconds(6), 999);
    EXPECT_EQ(pacer.wait(start + milliseconds(6)), milliseconds(20));
    pacer.taken(start + milliseconds(6), 1);
    EXPECT_EQ(pacer.wait(start + milliseconds(6)), Clock::duration::zero());
    pacer.made(start + milliseconds(6), start + milliseconds(11));
    pacer.taken(start + milliseconds(12), 500);
    EXPECT_EQ(pacer.wait(start + milliseconds(12)), milliseconds(20));
}

} // namespace
