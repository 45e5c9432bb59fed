#include "scheduler/schedulelist.h"
#include "schedulefixture.h"

namespace {

Quarn::XmlList policyNames(std::initializer_list<char const*> names)
{
    Quarn::XmlList list;
    for (char const* name : names)
        list.set(QStringLiteral("Policy"), QString::fromLatin1(name), Quarn::XmlList::eSetCreate);
    return list;
}

Quarn::XmlList op(char const* name, unsigned id, char const* file, char const* objective)
{
    Quarn::XmlList o;
    o.set(QStringLiteral("Name"), QString::fromLatin1(name), Quarn::XmlList::eSetCreate);
    o.set(QStringLiteral("OperationId"), id, Quarn::XmlList::eSetCreate);
    if (file)
        o.set(QStringLiteral("ScheduleFile"), QString::fromLatin1(file), Quarn::XmlList::eSetCreate);
    if (objective)
        o.set(QStringLiteral("RecoveryPointObjective"), QString::fromLatin1(objective), Quarn::XmlList::eSetCreate);
    return o;
}

class ScheduleListLoading : public ScheduleHome {
protected:
    void writeRules()
    {
        // "Pol" is named by the stream and again by a remote node; "Lonely"
        // only in the policy rules.
        Quarn::XmlList stream, remote, node;
        stream.set(QStringLiteral("Policies"), policyNames({"Pol", "", "Pol"}), Quarn::XmlList::eSetCreate);
        node.set(QStringLiteral("Policies"), policyNames({"Pol", "NoMode"}), Quarn::XmlList::eSetCreate);
        remote.set(QStringLiteral("node1"), node, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("RemotePolicies"), remote, Quarn::XmlList::eSetCreate);
        Quarn::XmlList dispatcher;
        dispatcher.set(QStringLiteral("SnapshotStream"), stream, Quarn::XmlList::eSetCreate);
        writeRulesFile(QStringLiteral("dispatcherrules.cfg"), dispatcher);

        Quarn::XmlList pol;
        pol.set(QStringLiteral("Policy"), QStringLiteral("Pol"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("FirstRule"), 3u, Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Mode"), QStringLiteral("Sync"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Backup"), op("Both", 1, "daily.sch", "4 Hours"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Backup"), op("Glued", 2, nullptr, "4Hours"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Backup"), op("Case", 3, nullptr, "4 hours"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Backup"), op("Three", 4, nullptr, "4 Hours now"), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("LocalSnapshot"), op("Snap", 5, nullptr, " 1  Days "), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Replicate"), op("Repl", 6, "daily.sch", nullptr), Quarn::XmlList::eSetCreate);
        pol.set(QStringLiteral("Cdp"), op("BadFile", 7, "absent.sch", "2 Days"), Quarn::XmlList::eSetCreate);
        Quarn::XmlList noMode;
        noMode.set(QStringLiteral("Policy"), QStringLiteral("NoMode"), Quarn::XmlList::eSetCreate);
        noMode.set(QStringLiteral("FirstRule"), 9u, Quarn::XmlList::eSetCreate);
        noMode.set(QStringLiteral("Backup"), op("Plain", 1, "daily.sch", nullptr), Quarn::XmlList::eSetCreate);
        Quarn::XmlList lonely;
        lonely.set(QStringLiteral("Policy"), QStringLiteral("Lonely"), Quarn::XmlList::eSetCreate);
        lonely.set(QStringLiteral("FirstRule"), 1u, Quarn::XmlList::eSetCreate);
        lonely.set(QStringLiteral("Backup"), op("Never", 1, "daily.sch", nullptr), Quarn::XmlList::eSetCreate);
        Quarn::XmlList rules;
        rules.set(QStringLiteral("Policy"), pol, Quarn::XmlList::eSetCreate);
        rules.set(QStringLiteral("Policy"), noMode, Quarn::XmlList::eSetCreate);
        rules.set(QStringLiteral("Policy"), lonely, Quarn::XmlList::eSetCreate);
        writeRulesFile(QStringLiteral("policyrules.cfg"), rules);

        Quarn::XmlList daily, element, weekDays, days, weeks;
        element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), Quarn::XmlList::eSetCreate);
        element.set(QStringLiteral("Time"), QStringLiteral("10:00"), Quarn::XmlList::eSetCreate);
        days.set(QStringLiteral("All"), true, Quarn::XmlList::eSetCreate);
        weeks.set(QStringLiteral("All"), true, Quarn::XmlList::eSetCreate);
        weekDays.set(QStringLiteral("Days"), days, Quarn::XmlList::eSetCreate);
        weekDays.set(QStringLiteral("WeekNumbers"), weeks, Quarn::XmlList::eSetCreate);
        element.set(QStringLiteral("WeekDays"), weekDays, Quarn::XmlList::eSetCreate);
        daily.set(QStringLiteral("ScheduleElement"), element, Quarn::XmlList::eSetCreate);
        writeRulesFile(QStringLiteral("daily.sch"), daily);
    }
};

TEST_F(ScheduleListLoading, BuildsOneScheduleForEachUsableOperation)
{
    writeRules();
    ScheduleClock::pin(at("2026-05-04T09:00:00"));
    ScheduleList list;
    list.reload(RULE_SET);
    struct {
        char const* name;
        char const* next;
        char const* process;
        bool hasMode;
    } const expected[] = {
        // Sorted by next occurrence, then name; the file's trigger at 10:00
        // and the 4-hour objective (due at once) in one schedule.
        {"Pol-3-BadFile-7", "2026-05-04T09:00:00", "Distributor", true},
        {"Pol-3-Both-1", "2026-05-04T09:00:00", "Distributor", true},
        {"Pol-3-Snap-5", "2026-05-04T09:00:00", "snaprules.exe", true},
        {"NoMode-9-Plain-1", "2026-05-04T10:00:00", "Distributor", false},
    };
    ASSERT_EQ(list.schedules().size(), std::size(expected));
    std::vector<QString> names;
    for (Schedule const& s : list.schedules())
        names.push_back(s.name());
    for (size_t i = 0; i < std::size(expected); ++i) {
        Schedule const& s = list.schedules()[i];
        EXPECT_EQ(s.name(), QString::fromLatin1(expected[i].name)) << i;
        EXPECT_EQ(shown(s.nextOccurrence()), shown(at(expected[i].next))) << expected[i].name;
        EXPECT_EQ(s.triggerTarget().first(QStringLiteral("SchedulerTriggerProcess")).getString(),
                  QString::fromLatin1(expected[i].process))
            << expected[i].name;
        EXPECT_EQ(!s.scheduleData().first(QStringLiteral("CommsMode")).isNull(), expected[i].hasMode)
            << expected[i].name;
    }
    Schedule const& snapshot = list.schedules()[2];
    EXPECT_FALSE(snapshot.triggerTarget().first(QStringLiteral("SchedulerTriggerService")).getBool());
    EXPECT_EQ(snapshot.triggerTarget().first(QStringLiteral("SchedulerTriggerType")).getString(),
              QStringLiteral("Snapshot event"));

    // A new rule set replaces everything; an unreadable one leaves nothing.
    list.reload(RULE_SET + 1);
    EXPECT_TRUE(list.schedules().empty());
}

TEST(ScheduleListSenders, ManualTriggersOnlyFromThisNodeOrItsMaster)
{
    Quarn::MachineName const self(QStringLiteral("hosta@0001")), master(QStringLiteral("hostm@0002")),
        other(QStringLiteral("hostx@0003"));
    struct {
        char const* label;
        Quarn::MsgAddress source;
        Quarn::MachineName master;
        bool manual;
        bool nodeManager;
    } const cases[] = {
        {"a tool of this node", Quarn::MsgAddress(self, QStringLiteral("Tool"), QStringLiteral("Tool")), master, true,
         false},
        {"the master's console", Quarn::MsgAddress(master, QStringLiteral("Console"), QStringLiteral("Console")),
         master, true, false},
        {"another node", Quarn::MsgAddress(other, QStringLiteral("Tool"), QStringLiteral("Tool")), master, false,
         false},
        {"another node, master unknown", Quarn::MsgAddress(other, QStringLiteral("Tool"), QStringLiteral("Tool")),
         Quarn::MachineName(), false, false},
        {"this node's node manager", Quarn::MsgAddress(self, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
         master, true, true},
        {"the master's node manager",
         Quarn::MsgAddress(master, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), master, true, false},
        {"a thread of this process", Quarn::MsgAddress(Quarn::eAddressLocal, 5), master, true, false},
        {"the hub at the other end of the link", Quarn::MsgAddress(Quarn::eAddressHubLink, 5), master, false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ScheduleList::isThisNodeOrMaster(c.source, self, c.master), c.manual) << c.label;
        EXPECT_EQ(ScheduleList::isLocalNodeManager(c.source, self), c.nodeManager) << c.label;
    }
}

TEST(ScheduleListWait, MaxWaitDaysRoundUp)
{
    struct {
        unsigned seconds;
        unsigned days;
    } const cases[] = {{900, 1}, {86400, 1}, {86401, 2}, {1, 1}, {172800, 2}};
    for (auto const& c : cases)
        EXPECT_EQ(ScheduleList::maxWaitDays(c.seconds), c.days) << c.seconds;
}

} // namespace
