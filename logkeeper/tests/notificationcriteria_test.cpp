#include "logkeeper/notificationcriteria.h"

#include <gtest/gtest.h>

namespace {

using Quarn::Results;

Results::Result record(std::initializer_list<std::pair<char const*, char const*>> fields)
{
    Results::Result result;
    for (auto const& field : fields)
        result.add(QString::fromUtf8(field.first), QString::fromUtf8(field.second));
    return result;
}

boost::shared_ptr<FieldData> condition(char const* name, char const* value, unsigned int type, unsigned int comparator)
{
    boost::shared_ptr<FieldData> data(new FieldData);
    data->msFieldName = QString::fromUtf8(name);
    data->moValue = QString::fromUtf8(value);
    data->muiDataType = type;
    data->muiComparator = comparator;
    return data;
}

struct Case {
    char const* what;
    char const* field;     // the record's value of "F"; null: the record has no "F"
    char const* value;
    unsigned int type;
    unsigned int comparator;
    bool holds;
};

Case const CASES[] = {
    {"text equal ignores case", "ERROR", "Error", 1, 1, true},
    {"text equal differs", "Warning", "Error", 1, 1, false},
    {"text star matches any value", "anything", "*", 1, 1, true},
    {"text star needs the field", nullptr, "*", 1, 1, false},
    {"text not equal", "Warning", "error", 1, 2, true},
    {"text not equal ignores case", "ERROR", "error", 1, 2, false},
    {"text not equal star matches none", "anything", "*", 1, 2, false},
    {"text starts with ignores case", "DiskFull", "disk", 1, 5, true},
    {"text starts with", "Full disk", "disk", 1, 5, false},
    {"text at least has no meaning", "5", "5", 1, 3, false},
    {"path turns backslashes", "/data/x.txt", "\\data\\X.TXT", 3, 1, true},
    {"path starts with", "/data/x.txt", "\\data", 3, 5, true},
    {"path not equal", "/data/x.txt", "\\data", 3, 2, true},
    {"node name as text", "NODE1", "node1", 4, 1, true},
    {"whole number at least equal", "5", "5", 7, 3, true},
    {"whole number at least below", "4", "5", 7, 3, false},
    {"whole number not a number reads 0", "five", "5", 7, 3, false},
    {"whole number at most", "4", "5", 8, 4, true},
    {"whole number equal", "12", "12", 10, 1, true},
    {"whole number not equal", "12", "13", 10, 2, true},
    {"whole numbers compare unsigned", "4294967295", "1", 7, 3, true},
    {"whole number starts with has no meaning", "12", "1", 7, 5, false},
    {"words contain ignoring case", "The Disk is FULL now", "disk is full", 9, 1, true},
    {"words do not contain", "The Disk is FULL now", "empty", 9, 2, true},
    {"words contain fails", "The Disk is FULL now", "empty", 9, 1, false},
    {"date never", "100", "100", 2, 1, false},
    {"unknown data type never", "x", "x", 5, 1, false},
    {"data type 0 never", "x", "x", 0, 1, false},
};

} // namespace

TEST(NotificationCriteria, ConditionTable)
{
    NodeGroups const groups;
    for (Case const& c : CASES) {
        Results::Result const r =
            c.field != nullptr ? record({{"Other", "x"}, {"F", c.field}}) : record({{"Other", "x"}});
        EXPECT_EQ(condition("F", c.value, c.type, c.comparator)->holds(r, groups), c.holds) << c.what;
    }
}

TEST(NotificationCriteria, FieldNamesMatchExactlyAndTheFirstFieldCounts)
{
    NodeGroups const groups;
    Results::Result const r = record({{"Level", "4"}, {"Level", "1"}});
    EXPECT_TRUE(condition("Level", "4", 7, 1)->holds(r, groups));
    EXPECT_FALSE(condition("Level", "1", 7, 1)->holds(r, groups));
    EXPECT_FALSE(condition("level", "4", 7, 1)->holds(r, groups));
}

TEST(NotificationCriteria, NodeGroups)
{
    NodeGroups groups;
    Results::Result const inGroup = record({{"Source", "NODE1"}});
    Results::Result const outside = record({{"Source", "NODE9"}});
    // With no group at all, "*" matches nothing.
    EXPECT_FALSE(condition("Source", "*", 4, 6)->holds(inGroup, groups));
    groups.insert(QStringLiteral("Servers"), QStringLiteral("NODE1"));
    groups.insert(QStringLiteral("Servers"), QStringLiteral("NODE2"));
    EXPECT_TRUE(condition("Source", "Servers", 4, 6)->holds(inGroup, groups));
    EXPECT_FALSE(condition("Source", "Servers", 4, 6)->holds(outside, groups));
    // Group names compare with letter case.
    EXPECT_FALSE(condition("Source", "servers", 4, 6)->holds(inGroup, groups));
    // "*" holds once any group has a member, even for a node in none.
    EXPECT_TRUE(condition("Source", "*", 4, 6)->holds(outside, groups));
    EXPECT_FALSE(condition("Missing", "*", 4, 6)->holds(outside, groups));
}

TEST(NotificationCriteria, EveryConditionMustHold)
{
    NodeGroups const groups;
    NotificationCriteria criteria;
    Results::Result const r = record({{"Level", "4"}, {"Category", "Disk"}});
    EXPECT_TRUE(criteria.matches(r, groups)) << "no conditions match every record";
    criteria.mtCriteria.append(condition("Level", "4", 7, 3));
    criteria.mtCriteria.append(condition("Category", "disk", 1, 1));
    EXPECT_TRUE(criteria.matches(r, groups));
    criteria.mtCriteria.append(condition("Category", "tape", 1, 1));
    EXPECT_FALSE(criteria.matches(r, groups));
}
