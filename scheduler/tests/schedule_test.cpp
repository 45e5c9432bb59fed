/*
 * Checks how a Schedule finds its next occurrence and what data it hands over with it. Tests write
 * schedule and calendar files for RULE_SET, load them through load(), and then either search
 * directly with getNextOccurrence() or go through initiateSchedule() and occurred(), which save
 * their times through moTimes. initiateSchedule() takes the present from ScheduleClock, so the
 * clock has to be pinned before that call, and a pin holds until the next one. The record in
 * moTimes carries state from one Schedule object to another, which is how a restart is played
 * through.
 */
#include "scheduler/schedule.h"
#include "schedulefixture.h"

#include <QFile>

namespace {

class ScheduleTest : public ScheduleHome {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, so that the configuration is created with that setup
        // in place.
        ScheduleHome::SetUp();
        moTimes.reset(new Quarn::ConfigLocal(QStringLiteral("scheduler.cfg")));
    }

    // A job schedule file of the given elements.
    void writeSchedule(QString const& name, std::initializer_list<Quarn::XmlList> elements)
    {
        Quarn::XmlList content;
        // eSetCreate adds another entry under the same name, so several elements stand side by
        // side in the order given. The case of equal trigger times depends on that order.
        for (Quarn::XmlList const& e : elements)
            content.set(QStringLiteral("ScheduleElement"), e, Quarn::XmlList::eSetCreate);
        writeRulesFile(name, content);
    }

    // The fixed name is also the key of the time record in moTimes: what a test stores under
    // "Pol-1-Backup-2" is what initiateSchedule() goes by.
    Schedule load(QString const& file, bool save = false)
    {
        return Schedule(QStringLiteral("Pol-1-Backup-2"), file, RULE_SET, moTimes.get(), save);
    }

    // "All" for both the days and the weeks makes every day qualify, so these elements differ just
    // in type, time of day and window length in seconds.
    static Quarn::XmlList daily(char const* type, char const* time, long long duration)
    {
        return with(element(type, time, duration), "WeekDays", weekDays({"All"}, {"All"}));
    }

    // Holds one record per schedule name. load() passes on the bare pointer and occurred() saves
    // later without being given it again, so this object must outlive the schedules. As a fixture
    // member it does: a test's locals are destroyed first.
    std::unique_ptr<Quarn::ConfigLocal> moTimes;
};

// A schedule needs a trigger that could be read. Exclusions and fallbacks alone are not enough,
// and an unreadable trigger element does not count.
TEST_F(ScheduleTest, WhatMakesAScheduleValid)
{
    // The type is matched with its letter case, so this element gets no role and leaves the file
    // without a trigger.
    writeSchedule(QStringLiteral("lower.sch"), {with(element("trigger", "10:00"), "MonthlyDays", flags({"1"}))});
    writeSchedule(QStringLiteral("nofallback.sch"),
                  {daily("Exclude", "10:00", 60), daily("Fallback", "12:00", 60)});
    // daily() supplies week days as well, yet the calendar takes precedence: its file is missing,
    // and the element does not fall back on the week days.
    writeSchedule(QStringLiteral("calendarfirst.sch"),
                  {with(daily("Trigger", "10:00", 60), "Calendar", "missing.cal")});
    writeSchedule(QStringLiteral("good.sch"), {daily("Trigger", "10:00", 60)});
    EXPECT_FALSE(load(QStringLiteral("lower.sch")).isValid());
    EXPECT_FALSE(load(QStringLiteral("nofallback.sch")).isValid());
    EXPECT_FALSE(load(QStringLiteral("calendarfirst.sch")).isValid());
    EXPECT_FALSE(load(QStringLiteral("absent.sch")).isValid());
    EXPECT_TRUE(load(QStringLiteral("good.sch")).isValid());
    // The file exists in RULE_SET; rule set 0 still gives no valid schedule.
    EXPECT_FALSE(Schedule(QStringLiteral("x"), QStringLiteral("good.sch"), 0, nullptr, false).isValid());
    // Written by hand because writeRulesFile() takes a complete list, while this text has to break
    // off inside a tag.
    QFile broken(Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/broken.sch"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<quarnxmllist><item");
    broken.close();
    EXPECT_FALSE(load(QStringLiteral("broken.sch")).isValid());
    // Built without a file, a schedule has no elements and becomes valid with its first accepted
    // repeat period. A count of 0 is turned down, and a later call with a proper count still
    // succeeds.
    Schedule empty(QStringLiteral("rpo"), RULE_SET, nullptr, false);
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(empty.addRepeatPeriod(eHours, 0, RULE_SET));
    EXPECT_TRUE(empty.addRepeatPeriod(eHours, 4, RULE_SET));
    EXPECT_TRUE(empty.isValid());
}

// The cases follow one search: take the earliest trigger time, check it against the exclusions,
// and if it is excluded go to a fallback window or, where there are no fallbacks, to a later
// trigger time.
TEST_F(ScheduleTest, TriggersExclusionsAndFallbacks)
{
    writeCalendar(QStringLiteral("holiday.cal"), {"20260506"});
    Quarn::XmlList const weekly = with(with(element("Trigger", "10:00", 3600), "WeekDays", weekDays({"Wednesday"}, {"All"})),
                                       "TriggerData", with(Quarn::XmlList(), "Level", "full"));
    // Without a time the exclusion covers the whole of 6 May, both the 10:00 trigger and the 20:00
    // fallback window.
    Quarn::XmlList const holiday = with(element("Exclude"), "Calendar", "holiday.cal");
    Quarn::XmlList const evening = with(daily("Fallback", "20:00", 7200), "FallbackData", with(Quarn::XmlList(), "Why", "late"));
    writeSchedule(QStringLiteral("fallback.sch"), {weekly, holiday, evening});
    writeSchedule(QStringLiteral("retry.sch"), {weekly, holiday});
    writeSchedule(QStringLiteral("twins.sch"),
                  {with(daily("Trigger", "10:00", 60), "TriggerData", with(Quarn::XmlList(), "Which", "first")),
                   with(daily("Trigger", "10:00", 60), "TriggerData", with(Quarn::XmlList(), "Which", "second"))});
    // 90000 seconds are 25 hours, so each window reaches into the next day's and leaves no gap.
    // From 4 May 12:00 the start at 5 May 10:00 is excluded, and the search ends with the start
    // after it, 6 May 10:00, instead of going on without end.
    writeSchedule(QStringLiteral("forever.sch"),
                  {daily("Trigger", "10:00", 60), daily("Exclude", "00:00", 90000)});
    // The manual trigger takes trigger index 0 but has no time of its own. The repeat period added
    // in the loop becomes trigger 1, the index that the last two cases expect.
    writeSchedule(QStringLiteral("rpo.sch"), {with(element("Trigger"), "ManualTrigger", with(Quarn::XmlList(), "ActivationName", "a")),
                                             daily("Fallback", "20:00", 7200)});

    struct {
        char const* label;
        char const* file;
        char const* from;
        bool inclusive;
        RepeatUnitE rpoUnit;
        char const* expected;
        // Indexes count within a role, not within the file: the fallback is the third element of
        // fallback.sch and still has index 0. A fallback index of -1 means that the trigger's own
        // time was taken.
        int trigger;
        int fallback;
    } const cases[] = {
        // Wednesday 6 May is a holiday: the fallback window of that evening
        // lies inside the holiday too, so the next day's evening is taken.
        {"fallback after holiday", "fallback.sch", "2026-05-06T00:00:00", true, eRepeatNone, "2026-05-07T20:00:00", 0, 0},
        {"no exclusion this week", "fallback.sch", "2026-04-29T00:00:00", true, eRepeatNone, "2026-04-29T10:00:00", 0, -1},
        {"retried on the following Wednesday", "retry.sch", "2026-05-06T00:00:00", true, eRepeatNone,
         "2026-05-13T10:00:00", 0, -1},
        {"equal times: the first trigger", "twins.sch", "2026-05-06T00:00:00", true, eRepeatNone, "2026-05-06T10:00:00",
         0, -1},
        {"excluded for eternity: next trigger time unchecked", "forever.sch", "2026-05-04T12:00:00", true, eRepeatNone,
         "2026-05-06T10:00:00", 0, -1},
        // A recovery point objective with fallback windows fires inside one.
        {"period end inside a window", "rpo.sch", "2026-05-04T20:30:00", true, eHours, "2026-05-04T20:30:00", 1, 0},
        {"period end before the window", "rpo.sch", "2026-05-04T12:00:00", true, eHours, "2026-05-04T20:00:00", 1, 0},
    };
    for (auto const& c : cases) {
        Schedule schedule = load(QString::fromLatin1(c.file));
        if (c.rpoUnit != eRepeatNone)
            ASSERT_TRUE(schedule.addRepeatPeriod(c.rpoUnit, 4, RULE_SET));
        ASSERT_TRUE(schedule.isValid()) << c.label;
        // The search has to run before the indexes are read, because they tell which elements gave
        // its result.
        EXPECT_EQ(shown(schedule.getNextOccurrence(at(c.from), c.inclusive)), shown(at(c.expected))) << c.label;
        EXPECT_EQ(schedule.triggerIndex(), c.trigger) << c.label;
        EXPECT_EQ(schedule.fallbackIndex(), c.fallback) << c.label;
    }

    Schedule fallback = load(QStringLiteral("fallback.sch"));
    fallback.getNextOccurrence(at("2026-05-06T00:00:00"), true);
    // An occurrence in a fallback window still reports its trigger. The trigger's data come as
    // "TriggerData", and the fallback's data are nested inside that list, not placed beside it.
    Quarn::XmlList const event = fallback.eventData();
    Quarn::XmlList triggerData, fallbackData;
    ASSERT_TRUE(event.get(triggerData, QStringLiteral("TriggerData")));
    EXPECT_EQ(triggerData.first(QStringLiteral("Level")).getString(), QStringLiteral("full"));
    ASSERT_TRUE(triggerData.get(fallbackData, QStringLiteral("FallbackData")));
    EXPECT_EQ(fallbackData.first(QStringLiteral("Why")).getString(), QStringLiteral("late"));

    Schedule twins = load(QStringLiteral("twins.sch"));
    twins.getNextOccurrence(at("2026-05-06T00:00:00"), true);
    Quarn::XmlList which;
    // Both twins give the same time, so only the data show which of them was chosen.
    ASSERT_TRUE(twins.eventData().get(which, QStringLiteral("TriggerData")));
    EXPECT_EQ(which.first(QStringLiteral("Which")).getString(), QStringLiteral("first"));
}

// A stored start makes initiateSchedule() look at the start that follows it. With windows from
// 10:00 to 11:00 and 3 May stored, 4 May 10:30 is still inside and fires at once, while at 11:30
// that window is lost and 5 May 10:00 is next.
TEST_F(ScheduleTest, MissedOccurrencesAtStart)
{
    writeSchedule(QStringLiteral("daily.sch"), {daily("Trigger", "10:00", 3600)});
    // A stored time that lies after the present, or is not in the form yyyyMMddhhmmss, is
    // disregarded as if nothing had fired. A start stored for today uses up the rest of its
    // window, so 10:30 then waits for 5 May.
    struct {
        char const* label;
        char const* stored; // LastOccurance
        char const* now;
        char const* expected;
    } const cases[] = {
        {"window still open: at once", "20260503100000", "2026-05-04T10:30:00", "2026-05-04T10:30:00"},
        {"window closed: tomorrow", "20260503100000", "2026-05-04T11:30:00", "2026-05-05T10:00:00"},
        {"stored in the future: from now", "20260601100000", "2026-05-04T09:00:00", "2026-05-04T10:00:00"},
        {"unparsable: from now", "2026-05-03", "2026-05-04T10:59:59", "2026-05-04T10:59:59"},
        {"fired today already", "20260504100000", "2026-05-04T10:30:00", "2026-05-05T10:00:00"},
    };
    for (auto const& c : cases) {
        Quarn::XmlList times;
        times.set(QStringLiteral("LastOccurance"), QString::fromLatin1(c.stored), Quarn::XmlList::eSetCreate);
        // The whole record is replaced, so the "NextOccurance" saved in the previous round does
        // not reach this case.
        moTimes->set(QStringLiteral("Pol-1-Backup-2"), times, Quarn::XmlList::eSetModify);
        ScheduleClock::pin(at(c.now));
        Schedule schedule = load(QStringLiteral("daily.sch"), true);
        schedule.initiateSchedule();
        EXPECT_EQ(shown(schedule.nextOccurrence()), shown(at(c.expected))) << c.label;
    }
}

TEST_F(ScheduleTest, OccurredStoresWholeTimesAndNeverFiresAStartTwice)
{
    writeSchedule(QStringLiteral("daily.sch"), {daily("Trigger", "10:00", 3600)});
    ScheduleClock::pin(at("2026-05-04T10:00:00"));
    Schedule schedule = load(QStringLiteral("daily.sch"), true);
    schedule.initiateSchedule();
    ASSERT_EQ(shown(schedule.nextOccurrence()), shown(at("2026-05-04T10:00:00")));
    // The clock moves on by a second between planning and firing. 10:00:01 still lies in the
    // window that runs to 11:00, so the search must leave the fired start behind rather than take
    // the rest of its window.
    ScheduleClock::pin(at("2026-05-04T10:00:01"));
    schedule.occurred(schedule.nextOccurrence());
    EXPECT_EQ(shown(schedule.nextOccurrence()), shown(at("2026-05-05T10:00:00")));

    // A separate Config on the same file shows that occurred() has saved the times and not merely
    // changed moTimes in memory.
    Quarn::Config const stored(moTimes->fileName(), QString());
    Quarn::XmlList times;
    ASSERT_TRUE(stored.get(times, QStringLiteral("Pol-1-Backup-2")));
    // The planned start is stored, not the later moment 10:00:01 at which it was reported.
    EXPECT_EQ(times.first(QStringLiteral("LastOccurance")).getString(), QStringLiteral("20260504100000"));
    EXPECT_EQ(times.first(QStringLiteral("NextOccurance")).getString(), QStringLiteral("20260505100000"));
    EXPECT_EQ(times.size(), 2u);

    // A restart within the window finds the start fired and waits for the next.
    Quarn::ConfigLocal reread(QStringLiteral("scheduler.cfg"));
    Schedule restarted(QStringLiteral("Pol-1-Backup-2"), QStringLiteral("daily.sch"), RULE_SET, &reread, true);
    // The clock still stands at 10:00:01, inside the window; without the stored start this would
    // fire at once.
    restarted.initiateSchedule();
    EXPECT_EQ(shown(restarted.nextOccurrence()), shown(at("2026-05-05T10:00:00")));
}

TEST_F(ScheduleTest, SavesOnlyValidTimes)
{
    Schedule manualOnly(QStringLiteral("none"), RULE_SET, moTimes.get(), true);
    writeSchedule(QStringLiteral("manual.sch"),
                  {with(element("Trigger"), "ManualTrigger", with(Quarn::XmlList(), "ActivationName", "Now"))});
    Schedule manual(QStringLiteral("manual"), QStringLiteral("manual.sch"), RULE_SET, moTimes.get(), true);
    ASSERT_TRUE(manual.isValid());
    // A manual trigger has no time, so the schedule is valid and yet has no next occurrence.
    manual.initiateSchedule();
    EXPECT_FALSE(manual.nextOccurrence().isValid());
    EXPECT_TRUE(moTimes->first(QStringLiteral("manual")).isNull()) << "both times invalid: nothing written";

    Schedule rpo(QStringLiteral("rpo"), RULE_SET, moTimes.get(), true);
    ASSERT_TRUE(rpo.addRepeatPeriod(eHours, 1, RULE_SET));
    ScheduleClock::pin(at("2026-05-04T10:00:00"));
    rpo.initiateSchedule();
    Quarn::XmlList times;
    ASSERT_TRUE(Quarn::Config(moTimes->fileName(), QString()).get(times, QStringLiteral("rpo")));
    // Nothing has fired yet, so just the next time is written. It equals the pinned present,
    // because a first repeat period may start at the moment itself.
    EXPECT_TRUE(times.first(QStringLiteral("LastOccurance")).isNull());
    EXPECT_EQ(times.first(QStringLiteral("NextOccurance")).getString(), QStringLiteral("20260504100000"));
}

TEST_F(ScheduleTest, ManualTriggersAndEventData)
{
    Quarn::XmlList const manual =
        with(with(element("Trigger"), "ManualTrigger", with(Quarn::XmlList(), "ActivationName", "Nightly")),
             "TriggerData", with(Quarn::XmlList(), "Level", "full"));
    writeSchedule(QStringLiteral("manual.sch"), {manual, daily("Trigger", "10:00", 60)});
    writeSchedule(QStringLiteral("plain.sch"), {daily("Trigger", "10:00", 60)});
    ScheduleClock::pin(at("2026-05-04T12:00:00"));
    Schedule schedule = load(QStringLiteral("manual.sch"));
    Quarn::XmlList data;
    data.set(QStringLiteral("Policy"), QStringLiteral("Pol"), Quarn::XmlList::eSetCreate);
    schedule.setScheduleData(data);
    schedule.initiateSchedule();
    // At the pinned 12:00 today's 10:00 window is over, so the daily trigger gives the next day.
    EXPECT_EQ(shown(schedule.nextOccurrence()), shown(at("2026-05-05T10:00:00")));
    EXPECT_EQ(schedule.manualTriggerNames(), QStringList{QStringLiteral("Nightly")});
    EXPECT_FALSE(schedule.hasManualTrigger(QStringLiteral("Weekly")));
    ASSERT_TRUE(schedule.hasManualTrigger(QStringLiteral("NIGHTLY")));
    // Makes the present the next occurrence, 4 May 12:00 instead of 5 May 10:00, and eventData()
    // describes the manual element from then on.
    ASSERT_TRUE(schedule.manualTrigger(QStringLiteral("NIGHTLY"), QStringLiteral("tag 7")));
    EXPECT_EQ(shown(schedule.nextOccurrence()), shown(at("2026-05-04T12:00:00")));
    Quarn::XmlList triggerData;
    ASSERT_TRUE(schedule.eventData().get(triggerData, QStringLiteral("TriggerData")));
    // The name is reported as the element spells it, not as the caller typed it.
    EXPECT_EQ(triggerData.first(QStringLiteral("ManualTrigger")).getString(), QStringLiteral("Nightly"));
    EXPECT_EQ(triggerData.first(QStringLiteral("UserTag")).getString(), QStringLiteral("tag 7"));
    EXPECT_EQ(triggerData.first(QStringLiteral("Level")).getString(), QStringLiteral("full"));
    EXPECT_EQ(schedule.eventData().first(QStringLiteral("Policy")).getString(), QStringLiteral("Pol"));

    // Copies share nothing; an empty trigger data list gives no "TriggerData".
    Schedule copy(schedule);
    copy.manualTrigger(QStringLiteral("nightly"), QStringLiteral("other"));
    Quarn::XmlList again;
    ASSERT_TRUE(schedule.eventData().get(again, QStringLiteral("TriggerData")));
    EXPECT_EQ(again.first(QStringLiteral("UserTag")).getString(), QStringLiteral("tag 7"));
    Schedule plain = load(QStringLiteral("plain.sch"));
    plain.setScheduleData(data);
    plain.initiateSchedule();
    EXPECT_TRUE(plain.eventData().first(QStringLiteral("TriggerData")).isNull());
    EXPECT_EQ(plain.eventData().size(), plain.eventData().size());
    // Just "Policy" is left: the schedule's own data stand at the top level, beside "TriggerData"
    // where there is one.
    EXPECT_EQ(plain.eventData().size(), 1u);
}

TEST_F(ScheduleTest, OrderFiresEarliestFirstAndNeverLast)
{
    // By name this one would come first and "z-early" last, so the expectations hold only if time
    // decides before the name. Without a repeat period it has no next occurrence.
    Schedule never(QStringLiteral("a-never"), RULE_SET, nullptr, false);
    Schedule early(QStringLiteral("z-early"), RULE_SET, nullptr, false);
    Schedule tieA(QStringLiteral("b"), RULE_SET, nullptr, false);
    Schedule tieB(QStringLiteral("c"), RULE_SET, nullptr, false);
    ScheduleClock::pin(at("2026-05-04T10:00:00"));
    for (Schedule* s : {&early, &tieA, &tieB})
        ASSERT_TRUE(s->addRepeatPeriod(eHours, 1, RULE_SET));
    early.initiateSchedule();
    ScheduleClock::pin(at("2026-05-04T11:00:00"));
    tieA.initiateSchedule();
    tieB.initiateSchedule();
    EXPECT_TRUE(early < tieA);
    // Equal times are ordered by name, which keeps the order definite.
    EXPECT_TRUE(tieA < tieB);
    EXPECT_FALSE(tieB < tieA);
    EXPECT_TRUE(tieB < never);
    EXPECT_FALSE(never < early);
    // Sorting needs a strict order in which nothing is less than itself, also where the time is
    // invalid.
    EXPECT_FALSE(never < never);
}

TEST_F(ScheduleTest, RepeatPeriodAcrossSummerTime)
{
    Schedule rpo(QStringLiteral("rpo"), RULE_SET, moTimes.get(), true);
    ASSERT_TRUE(rpo.addRepeatPeriod(eHours, 2, RULE_SET));
    ScheduleClock::pin(at("2026-03-29T01:30:00"));
    rpo.initiateSchedule();
    ScheduleClock::pin(at("2026-03-29T01:30:01"));
    // Clocks jump from 02:00 to 03:00 that night, so two elapsed hours after 01:30 it is 04:30.
    // The period counts from the planned 01:30:00 and not from the clock's 01:30:01, otherwise the
    // times would drift.
    rpo.occurred(rpo.nextOccurrence());
    EXPECT_EQ(shown(rpo.nextOccurrence()), shown(at("2026-03-29T04:30:00")));
    Quarn::XmlList times;
    ASSERT_TRUE(Quarn::Config(moTimes->fileName(), QString()).get(times, QStringLiteral("rpo")));
    EXPECT_EQ(times.first(QStringLiteral("NextOccurance")).getString(), QStringLiteral("20260329043000"));
}

} // namespace
