// The catalogue store's own arithmetic: the trace timer's delay and the
// servers' trace levels.
#include "replication/catalogstore/store/catalogstore.h"

#include <gtest/gtest.h>

#include <limits>

TEST(CatalogStoreUnit, TraceTimerDelayDoesNotWrap)
{
    EXPECT_EQ(CatalogStore::timerDelay(0), 0u);
    EXPECT_EQ(CatalogStore::timerDelay(60), 60000u);
    // 49 days and a bit no longer wrap to a few seconds.
    EXPECT_EQ(CatalogStore::timerDelay(4294968), std::numeric_limits<unsigned int>::max());
    EXPECT_EQ(CatalogStore::timerDelay(4294967), 4294967000u);
    EXPECT_EQ(CatalogStore::timerDelay(std::numeric_limits<std::uint32_t>::max()),
              std::numeric_limits<unsigned int>::max());
}

TEST(CatalogStoreUnit, ServerTraceLevels)
{
    EXPECT_EQ(CatalogStore::serverTraceLevel(TraceNormal), 6);
    EXPECT_EQ(CatalogStore::serverTraceLevel(TraceVerbose), 6);
    EXPECT_EQ(CatalogStore::serverTraceLevel(TraceTesting), 4);
    EXPECT_EQ(CatalogStore::serverTraceLevel(TraceDebug), 4);
    EXPECT_EQ(CatalogStore::serverTraceLevel(TraceAlways), 8);
}
