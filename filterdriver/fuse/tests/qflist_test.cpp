/*
 * Checks a linked list whose nodes carry a payload, a key and flags, through insertion at each
 * position, removal, and a final teardown that passes payloads to a callback.
 */
#include "filterdriver/fuse/qflist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(QfList, KeepsOrderCountsAndHighestCount)
{
    QfList<int> list;
    EXPECT_TRUE(list.isEmpty());
    // The returned node serves as the anchor for insertAfter and later as the handle for remove,
    // so it must not be used once removed.
    auto* two = list.append(2, 20, eQfNodeKeyed);
    list.insertHead(1);
    list.append(4);
    list.insertAfter(two, 3);
    list.insertBefore(list.first(), 0);
    EXPECT_EQ(list.count(), 5u);
    std::vector<int> order;
    for (auto* node = list.first(); node != nullptr; node = node->mpoNext)
        order.push_back(node->moPayload);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(two->muiKey, 20u);
    EXPECT_EQ(two->mpoOwner, &list);

    EXPECT_EQ(list.remove(two), 2);
    int first = -1;
    // Starting at 99 proves that removeFirst writes zeros for a node inserted without key or
    // flags.
    std::uint64_t key = 99;
    unsigned flags = 99;
    ASSERT_TRUE(list.removeFirst(first, &key, &flags));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(list.count(), 3u);
    // Two removals bring the count from 5 to 3, but the highest count stays at its peak.
    EXPECT_EQ(list.highestCount(), 5u);
    EXPECT_EQ(list.last()->moPayload, 4);
}

TEST(QfList, DestroyHandsEveryPayloadWithItsFlags)
{
    QfList<std::string> list;
    list.append("a", 0, eQfNodeKeyed);
    list.append("b", 0, eQfNodeNoWaiter);
    list.append("c");
    std::vector<std::pair<std::string, unsigned>> seen;
    list.destroy([&seen](std::string& payload, unsigned flags) { seen.emplace_back(payload, flags); });
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.count(), 0u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("a"), unsigned(eQfNodeKeyed)));
    EXPECT_EQ(seen[1], std::make_pair(std::string("b"), unsigned(eQfNodeNoWaiter)));
    EXPECT_EQ(seen[2], std::make_pair(std::string("c"), 0u));
    std::string nothing;
    // A destroyed list behaves as an empty one: removal reports false.
    EXPECT_FALSE(list.removeFirst(nothing));
}
