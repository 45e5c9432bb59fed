/*
 * Checks that, with no filter component present, each operation of the wrapper answers false, and
 * that a failed request for the log location leaves the caller's string as it was.
 */
#include "filterdriver/exchange/interfaces/exchangefilterinterfaces.h"

#include <gtest/gtest.h>

namespace {

TEST(ExchangeFilterInterfaces, NoComponentAnswersFalse)
{
    ExchangeFilterInterfaces filter;
    EXPECT_FALSE(filter.created());
    EXPECT_FALSE(filter.notifyNewRuleID(12));
    QString location = QStringLiteral("unchanged");
    EXPECT_FALSE(filter.requestLogLocation(location));
    EXPECT_EQ(location, "unchanged");
    EXPECT_FALSE(filter.handleInjectPolicyEvent("a", "b", 1, 2, "c", "d"));
    EXPECT_FALSE(filter.startSnapshot("set", 1, 2, 3));
    EXPECT_FALSE(filter.stopSnapshot("set", 1, 2, 3));
    EXPECT_FALSE(filter.setTraceLevel(4));
}

} // namespace
