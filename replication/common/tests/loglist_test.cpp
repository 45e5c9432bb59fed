#include "replication/common/loglist.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace {

LogEntryPtr entry() { return boost::make_shared<LogEntry>(); }

} // namespace

TEST(LogListTest, AddTakeAndFirstKeepOrder)
{
    LogList list;
    EXPECT_FALSE(list.takeFirst());
    EXPECT_FALSE(list.first());
    EXPECT_EQ(list.add(LogEntryPtr()), 0);
    LogEntryPtr const a = entry();
    LogEntryPtr const b = entry();
    EXPECT_EQ(list.add(a), 1);
    EXPECT_EQ(list.add(b), 2);
    EXPECT_EQ(list.first(), a);
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(list.takeFirst(), a);
    EXPECT_EQ(list.takeFirst(), b);
    EXPECT_FALSE(list.takeFirst());
}

TEST(LogListTest, StallsAtOneHundredAndUnstallsAtFifty)
{
    LogList list;
    for (int i = 0; i < 99; ++i)
        list.add(entry());
    EXPECT_FALSE(list.isStalled());
    EXPECT_FALSE(list.checkUnstalled());
    list.add(entry());
    EXPECT_TRUE(list.isStalled());
    // Between the thresholds the flag keeps its value.
    while (list.size() > 51) {
        list.takeFirst();
        EXPECT_FALSE(list.checkUnstalled());
    }
    EXPECT_TRUE(list.isStalled());
    list.takeFirst();
    EXPECT_TRUE(list.checkUnstalled());
    EXPECT_FALSE(list.checkUnstalled());
    EXPECT_FALSE(list.isStalled());
    // 51 to 99 entries do not stall a list that is not stalled.
    while (list.size() < 99)
        list.add(entry());
    EXPECT_FALSE(list.isStalled());
}
