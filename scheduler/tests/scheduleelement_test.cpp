/*
 * Checks a single ScheduleElement: how an XML list becomes a role and a rule, and which moments
 * that rule then gives. Three questions recur: nextRunTime() finds the next moment to fire,
 * contains() tells whether a moment lies in a window, and moveOutside() finds the way out of an
 * exclusion. They are asked of week days, days of the month, calendars, repeat periods and manual
 * triggers. A global test environment is registered before the tests run, and GoogleTest owns it
 * from then on. Several expectations depend on the changes to and from summer time on 29 March and
 * 25 October 2026.
 */
#include "scheduler/scheduleelement.h"
#include "schedulefixture.h"

namespace {

::testing::Environment* const zone = ::testing::AddGlobalTestEnvironment(new PinnedZone);

// One question to nextRunTime(). With `inclusive` the moment `from` may itself be the answer if it
// lies in a window; without it the answer is a later start, even when `from` is in the middle of a
// window.
struct RunCase {
    char const* label;
    char const* from;
    bool inclusive;
    char const* expected; // nullptr: invalid
};

// Each case starts from its own `from`, so the cases of a list do not build on each other.
void expectRuns(ScheduleElement const& rule, std::initializer_list<RunCase> cases)
{
    for (RunCase const& c : cases) {
        QDateTime const got = rule.nextRunTime(at(c.from), c.inclusive);
        // Times are compared as text so that a failure shows both readably; shown() gives
        // "invalid" for an invalid time.
        EXPECT_EQ(shown(got), c.expected ? shown(at(c.expected)) : QStringLiteral("invalid"))
            << c.label << " from " << c.from << (c.inclusive ? " inclusive" : " exclusive");
    }
}

class ScheduleElementTest : public ScheduleHome {};

TEST_F(ScheduleElementTest, ReadsRolesAndDropsWhatItCannotRead)
{
    Quarn::XmlList const week = weekDays({"All"}, {"All"});
    // Role and type are expected for invalid elements too, because they are read independently: a
    // lower-case "trigger" loses the role but keeps its week-day rule, while a trigger without a
    // usable rule keeps its role and has eTypeNone. An element is valid only with both.
    struct {
        char const* label;
        Quarn::XmlList list;
        bool valid;
        ScheduleElement::ElementRoleE role;
        ScheduleElement::ElementTypeE type;
    } const cases[] = {
        {"trigger", with(element("Trigger"), "WeekDays", week), true, ScheduleElement::eTrigger,
         ScheduleElement::eDaysOfWeek},
        {"exclusion", with(element("Exclude"), "MonthlyDays", flags({"3"})), true, ScheduleElement::eExclude,
         ScheduleElement::eDaysOfMonth},
        {"fallback", with(element("Fallback"), "WeekDays", week), true, ScheduleElement::eFallback,
         ScheduleElement::eDaysOfWeek},
        {"console fallback", with(element("TriggerFallback"), "WeekDays", week), true, ScheduleElement::eFallback,
         ScheduleElement::eDaysOfWeek},
        {"lower-case type", with(element("trigger"), "WeekDays", week), false, ScheduleElement::eRoleNone,
         ScheduleElement::eDaysOfWeek},
        {"no type", with(element(nullptr), "WeekDays", week), false, ScheduleElement::eRoleNone,
         ScheduleElement::eDaysOfWeek},
        {"no rule", element("Trigger", "10:00"), false, ScheduleElement::eTrigger, ScheduleElement::eTypeNone},
        {"days without weeks", with(element("Trigger"), "WeekDays", weekDays({"All"}, {})), false,
         ScheduleElement::eTrigger, ScheduleElement::eTypeNone},
        {"false days only", with(element("Trigger"), "MonthlyDays", Quarn::XmlList()), false,
         ScheduleElement::eTrigger, ScheduleElement::eTypeNone},
        {"missing calendar file wins over week days",
         with(with(element("Trigger"), "Calendar", "absent.cal"), "WeekDays", week), false, ScheduleElement::eTrigger,
         ScheduleElement::eTypeNone},
        {"manual trigger", with(element("Trigger"), "ManualTrigger", with(Quarn::XmlList(), "ActivationName", "Go")),
         true, ScheduleElement::eTrigger, ScheduleElement::eManualTrigger},
        {"manual trigger without a name", with(element("Trigger"), "ManualTrigger", flags({"Other"})), false,
         ScheduleElement::eTrigger, ScheduleElement::eTypeNone},
        {"empty list", Quarn::XmlList(), false, ScheduleElement::eRoleNone, ScheduleElement::eTypeNone},
    };
    for (auto const& c : cases) {
        ScheduleElement const read(c.list, RULE_SET);
        EXPECT_EQ(read.isValid(), c.valid) << c.label;
        EXPECT_EQ(read.role(), c.role) << c.label;
        EXPECT_EQ(read.type(), c.type) << c.label;
    }
}

TEST_F(ScheduleElementTest, TimeOfDayAndWindowLength)
{
    Quarn::XmlList const week = weekDays({"All"}, {"All"});
    // "Time" 09:30 alone: one-second windows.
    ScheduleElement const brief(with(element("Trigger", "09:30"), "WeekDays", week), RULE_SET);
    // The window is 09:30:00 up to but not including 09:30:01. A caller arriving one second late
    // has therefore missed it and gets the next day.
    expectRuns(brief, {{"before", "2026-05-04T08:00:00", true, "2026-05-04T09:30:00"},
                       {"at start", "2026-05-04T09:30:00", true, "2026-05-04T09:30:00"},
                       {"one second on", "2026-05-04T09:30:01", true, "2026-05-05T09:30:00"},
                       {"exclusive at start", "2026-05-04T09:30:00", false, "2026-05-05T09:30:00"}});
    // Seconds are read too.
    ScheduleElement const seconds(with(element("Trigger", "09:30:15", 60), "WeekDays", week), RULE_SET);
    // The window of 60 seconds runs from 09:30:15 to 09:31:15, so 09:31:00 is inside and is
    // returned unchanged.
    expectRuns(seconds, {{"hh:mm:ss", "2026-05-04T09:00:00", true, "2026-05-04T09:30:15"},
                         {"inside", "2026-05-04T09:31:00", true, "2026-05-04T09:31:00"}});
    // Neither form: midnight, window of one second.
    ScheduleElement const garbled(with(element("Trigger", "9h30"), "WeekDays", week), RULE_SET);
    expectRuns(garbled, {{"unparsable time", "2026-05-04T00:00:01", true, "2026-05-05T00:00:00"}});
    // No "Time": whole days; a moment of a qualifying day is itself the run time.
    ScheduleElement const days(with(element("Trigger"), "WeekDays", weekDays({"Monday"}, {"All"})), RULE_SET);
    // 4 May 2026 is a Monday. The exclusive question leaves the current window altogether and
    // gives the start of the next Monday, not the next second.
    expectRuns(days, {{"inside a day", "2026-05-04T13:14:15", true, "2026-05-04T13:14:15"},
                      {"next Monday", "2026-05-05T13:14:15", true, "2026-05-11T00:00:00"},
                      {"exclusive", "2026-05-04T13:14:15", false, "2026-05-11T00:00:00"}});
    // A window contains its start but not its end: the last second of Monday is in, Tuesday's
    // midnight is out.
    EXPECT_TRUE(days.contains(at("2026-05-04T23:59:59")));
    EXPECT_FALSE(days.contains(at("2026-05-05T00:00:00")));
}

TEST_F(ScheduleElementTest, WeekDaysOfTheMonth)
{
    ScheduleElement const lastMonday(
        with(element("Trigger", "09:30"), "WeekDays", weekDays({"Monday"}, {"Last"})), RULE_SET);
    // "Last" depends on the month: the Mondays of March 2026 are 2, 9, 16, 23 and 30, so the fifth
    // is taken there, while January, February and April end with their fourth.
    expectRuns(lastMonday, {{"January", "2026-01-01T00:00:00", true, "2026-01-26T09:30:00"},
                            {"February (28 days)", "2026-01-26T09:30:00", false, "2026-02-23T09:30:00"},
                            {"March: the fifth Monday", "2026-02-23T09:30:00", false, "2026-03-30T09:30:00"},
                            {"April", "2026-03-30T09:30:00", false, "2026-04-27T09:30:00"}});
    ScheduleElement const fifthMonday(
        with(element("Trigger", "09:30"), "WeekDays", weekDays({"Monday"}, {"Fifth"})), RULE_SET);
    // A month with four Mondays has no fifth, and the search goes on to a later month instead of
    // settling for the fourth. After 30 March the next is 29 June, as April and May have four
    // each.
    expectRuns(fifthMonday, {{"skips January and February", "2026-01-01T00:00:00", true, "2026-03-30T09:30:00"},
                             {"skips April and May", "2026-03-30T09:30:00", false, "2026-06-29T09:30:00"},
                             {"August", "2026-06-29T09:30:00", false, "2026-08-31T09:30:00"}});
    ScheduleElement const secondAndLastFriday(
        with(element("Trigger", "18:00"), "WeekDays", weekDays({"Friday"}, {"Second", "Last"})), RULE_SET);
    // Several weeks may be chosen together. The Fridays of May 2026 are 1, 8, 15, 22 and 29; the
    // second is the 8th, the last the 29th, and those between are passed over.
    expectRuns(secondAndLastFriday, {{"second", "2026-05-01T18:00:00", false, "2026-05-08T18:00:00"},
                                     {"last", "2026-05-08T18:00:00", false, "2026-05-29T18:00:00"}});
}

TEST_F(ScheduleElementTest, DaysOfTheMonth)
{
    ScheduleElement const thirtyFirst(with(element("Trigger", "10:00"), "MonthlyDays", flags({"31"})), RULE_SET);
    // A day that the month lacks is skipped, not moved to the month's end: after 31 January comes
    // 31 March. Repeat periods of months behave differently and shorten the date to 28 February.
    expectRuns(thirtyFirst, {{"never end of February", "2026-01-31T10:00:00", false, "2026-03-31T10:00:00"},
                             {"never 30 April", "2026-04-01T00:00:00", true, "2026-05-31T10:00:00"},
                             {"never 30 June", "2026-06-01T00:00:00", true, "2026-07-31T10:00:00"}});
    ScheduleElement const last(with(element("Trigger", "10:00"), "MonthlyDays", flags({"Last"})), RULE_SET);
    // "Last" is worked out from the length of each month, so it gives a day in every month, 29
    // February 2028 included.
    expectRuns(last, {{"28 February", "2026-02-01T00:00:00", true, "2026-02-28T10:00:00"},
                      {"29 February of a leap year", "2028-02-01T00:00:00", true, "2028-02-29T10:00:00"},
                      {"30 April", "2026-04-01T00:00:00", true, "2026-04-30T10:00:00"},
                      {"31 May", "2026-04-30T10:00:00", false, "2026-05-31T10:00:00"}});
    ScheduleElement const leap(with(element("Trigger", "10:00"), "MonthlyDays", flags({"29"})), RULE_SET);
    // The same rule meets both kinds of February: 2027 has no 29th and gives 29 March, 2028 is a
    // leap year and gives 29 February.
    expectRuns(leap, {{"no 29 February in 2027", "2027-02-01T00:00:00", true, "2027-03-29T10:00:00"},
                      {"29 February 2028", "2028-02-01T00:00:00", true, "2028-02-29T10:00:00"}});
    ScheduleElement const fifteenth(with(element("Trigger", "10:00"), "MonthlyDays", flags({"15"})), RULE_SET);
    // At the exact start of a window only the inclusive question returns the moment itself; the
    // exclusive one goes on a whole month.
    expectRuns(fifteenth, {{"exclusive", "2026-03-15T10:00:00", false, "2026-04-15T10:00:00"},
                           {"inclusive", "2026-03-15T10:00:00", true, "2026-03-15T10:00:00"}});
}

TEST_F(ScheduleElementTest, CalendarWindows)
{
    // The dates are out of order, one is given twice, 29 February 2027 does not exist and
    // "2026085" is a digit short. What remains is 5 and 6 August 2026, and the bad entries do not
    // make the element invalid.
    writeCalendar(QStringLiteral("august.cal"), {"20260806", "20260805", "20270229", "2026085", "20260805"});
    ScheduleElement const calendar(
        with(element("Exclude", "22:00", 7200), "Calendar", "august.cal"), RULE_SET);
    ASSERT_TRUE(calendar.isValid());
    struct {
        char const* when;
        // The windows run from 22:00 for 7200 seconds, so midnight is the first moment outside.
        bool inside;
    } const contained[] = {{"2026-08-05T21:59:59", false}, {"2026-08-05T22:00:00", true},
                           {"2026-08-05T23:59:59", true},  {"2026-08-06T00:00:00", false},
                           {"2026-08-06T22:00:00", true},  {"2026-08-07T00:00:00", false}};
    for (auto const& c : contained)
        EXPECT_EQ(calendar.contains(at(c.when)), c.inside) << c.when;
    struct {
        char const* when;
        // A moment in a window is moved to one second past its end, 00:00:01, although contains()
        // already counts 00:00:00 as outside. A moment in no window comes back unchanged.
        char const* outside;
    } const moved[] = {{"2026-08-05T23:00:00", "2026-08-06T00:00:01"},
                       {"2026-08-06T23:30:00", "2026-08-07T00:00:01"},
                       {"2026-08-05T12:00:00", "2026-08-05T12:00:00"}};
    for (auto const& c : moved)
        EXPECT_EQ(shown(calendar.moveOutside(at(c.when))), shown(at(c.outside))) << c.when;
    // A calendar is finite: once its last start has passed there is no run time, and the result is
    // invalid.
    expectRuns(calendar, {{"first date", "2026-08-01T00:00:00", true, "2026-08-05T22:00:00"},
                          {"inside", "2026-08-05T23:00:00", true, "2026-08-05T23:00:00"},
                          {"exclusive", "2026-08-05T22:00:00", false, "2026-08-06T22:00:00"},
                          {"after the last date", "2026-08-06T22:00:00", false, nullptr}});

    // Duration 0: no moment inside; a start's inclusive run time is the next start.
    ScheduleElement const instant(with(element("Trigger", "22:00", 0), "Calendar", "august.cal"), RULE_SET);
    // A calendar window of length zero does not contain even its own start.
    EXPECT_FALSE(instant.contains(at("2026-08-05T22:00:00")));
    expectRuns(instant, {{"zero-length start", "2026-08-05T22:00:00", true, "2026-08-06T22:00:00"}});
    EXPECT_EQ(shown(instant.moveOutside(at("2026-08-05T22:00:00"))), shown(at("2026-08-05T22:00:01")));

    // A file without a "Calendar" list, and one without a valid date.
    Quarn::XmlList other;
    // The file can be read but lacks the "Calendar" list, which makes the element invalid.
    other.set(QStringLiteral("Dates"), QStringLiteral("x"), Quarn::XmlList::eSetCreate);
    writeRulesFile(QStringLiteral("other.cal"), other);
    EXPECT_FALSE(ScheduleElement(with(element("Trigger"), "Calendar", "other.cal"), RULE_SET).isValid());
    writeCalendar(QStringLiteral("never.cal"), {"20270229"});
    ScheduleElement const never(with(element("Trigger"), "Calendar", "never.cal"), RULE_SET);
    // A calendar list whose dates are all unusable still makes a valid element; it just never
    // gives a run time. Callers therefore have to check the time as well as isValid().
    EXPECT_TRUE(never.isValid());
    EXPECT_FALSE(never.nextRunTime(at("2026-01-01T00:00:00"), true).isValid());
}

TEST_F(ScheduleElementTest, DayRulesMoveOutsideTheirWindows)
{
    // Windows run from 20:00 to 21:00. moveOutside() takes the end itself as still inside, so
    // 21:00:00 becomes 21:00:01, while 19:59:59 and 21:00:01 are left alone.
    ScheduleElement const evenings(
        with(element("Exclude", "20:00", 3600), "WeekDays", weekDays({"All"}, {"All"})), RULE_SET);
    struct {
        char const* when;
        char const* outside;
    } const moved[] = {{"2026-05-04T19:59:59", "2026-05-04T19:59:59"},
                       {"2026-05-04T20:00:00", "2026-05-04T21:00:01"},
                       {"2026-05-04T20:30:00", "2026-05-04T21:00:01"},
                       {"2026-05-04T21:00:00", "2026-05-04T21:00:01"},
                       {"2026-05-04T21:00:01", "2026-05-04T21:00:01"}};
    for (auto const& c : moved)
        EXPECT_EQ(shown(evenings.moveOutside(at(c.when))), shown(at(c.outside))) << c.when;
    // Windows of 86400 elapsed seconds on every day: the only way out is the
    // hour that the 25-hour day of the change back to winter time leaves over.
    ScheduleElement const always(with(element("Exclude"), "WeekDays", weekDays({"All"}, {"All"})), RULE_SET);
    // Each window ends where the next begins, so the search moves on day by day from May. On 25
    // October, 86400 seconds after midnight it is 23:00 winter time, and one second later is the
    // first moment outside.
    EXPECT_EQ(shown(always.moveOutside(at("2026-05-04T12:00:00"))), shown(at("2026-10-25T23:00:01")));
    // From just after it, the next such hour is more than 364 moves away.
    EXPECT_FALSE(always.moveOutside(at("2026-10-26T12:00:00")).isValid());
    // Duration 0: contains exactly its starts; moveOutside is one second on.
    ScheduleElement const instant(
        with(element("Exclude", "20:00", 0), "WeekDays", weekDays({"All"}, {"All"})), RULE_SET);
    // Here a window of length zero does contain its start, unlike a calendar window of the same
    // length.
    EXPECT_TRUE(instant.contains(at("2026-05-04T20:00:00")));
    EXPECT_FALSE(instant.contains(at("2026-05-04T20:00:01")));
    EXPECT_EQ(shown(instant.moveOutside(at("2026-05-04T08:00:00"))), shown(at("2026-05-04T08:00:01")));
}

TEST_F(ScheduleElementTest, RepeatPeriods)
{
    // Months and years shorten a date that does not exist: 31 January plus one month is 28
    // February, or the 29th in 2028, and 29 February 2028 plus one year is 28 February 2029. In
    // October 02:30 occurs twice, and the offset in the expected text picks the second.
    struct {
        RepeatUnitE unit;
        unsigned count;
        char const* from;
        char const* expected;
    } const cases[] = {
        {eSeconds, 90, "2026-05-04T10:00:00", "2026-05-04T10:01:30"},
        {eMinutes, 15, "2026-05-04T23:50:00", "2026-05-05T00:05:00"},
        {eMonths, 1, "2026-01-31T10:00:00", "2026-02-28T10:00:00"},
        {eMonths, 1, "2028-01-31T10:00:00", "2028-02-29T10:00:00"},
        {eYears, 1, "2028-02-29T10:00:00", "2029-02-28T10:00:00"},
        {eWeeks, 2, "2026-05-04T10:00:00", "2026-05-18T10:00:00"},
        // Across the change to summer time: hours are elapsed time, days keep
        // the time of day.
        {eHours, 2, "2026-03-29T01:30:00", "2026-03-29T04:30:00"},
        {eHours, 2, "2026-10-25T01:30:00", "2026-10-25T02:30:00+01:00"},
        {eDays, 1, "2026-03-28T10:00:00", "2026-03-29T10:00:00"},
    };
    for (auto const& c : cases) {
        ScheduleElement const period(c.unit, c.count, RULE_SET);
        ASSERT_TRUE(period.isValid());
        QDateTime const from = at(c.from);
        // Compared as points in time and not as text, so the offset of the repeated hour counts.
        EXPECT_EQ(period.nextRunTime(from, false), at(c.expected)) << c.from << " +" << c.count << " unit " << c.unit;
        EXPECT_EQ(period.nextRunTime(from, true), from);
        // A repeat period has no windows and contains every moment, which is why an exclusion by
        // one has no way out and moveOutside() gives an invalid time.
        EXPECT_TRUE(period.contains(from));
        EXPECT_FALSE(period.moveOutside(from).isValid());
    }
    // The clock shows three hours between 01:30 and 04:30, but just 7200 seconds pass.
    EXPECT_EQ(at("2026-03-29T01:30:00").secsTo(ScheduleElement(eHours, 2, RULE_SET)
                                                    .nextRunTime(at("2026-03-29T01:30:00"), false)),
              7200);
    // Both a count above zero and a unit are needed for a period to advance.
    EXPECT_FALSE(ScheduleElement(eHours, 0, RULE_SET).isValid());
    EXPECT_FALSE(ScheduleElement(eRepeatNone, 4, RULE_SET).isValid());
    // Unit names are matched with their letter case, so "hours" is no unit. An unknown name gives
    // eRepeatNone, with which no valid period can be built.
    struct {
        char const* name;
        RepeatUnitE unit;
    } const names[] = {{"Seconds", eSeconds}, {"Minutes", eMinutes}, {"Hours", eHours}, {"Days", eDays},
                       {"Weeks", eWeeks},     {"Months", eMonths},   {"Years", eYears}, {"hours", eRepeatNone},
                       {"", eRepeatNone}};
    for (auto const& n : names)
        EXPECT_EQ(repeatUnitFromName(QString::fromLatin1(n.name)), n.unit) << n.name;
}

TEST_F(ScheduleElementTest, DailyTimesAcrossSummerTime)
{
    // 02:30 does not exist on 29 March 2026; the element keeps its time of day
    // on the other days, and its one-hour windows are an hour of elapsed time.
    ScheduleElement const daily(
        with(element("Trigger", "01:30", 3600), "WeekDays", weekDays({"All"}, {"All"})), RULE_SET);
    expectRuns(daily, {{"day of the change", "2026-03-28T01:30:00", false, "2026-03-29T01:30:00"},
                       {"after it", "2026-03-29T01:30:00", false, "2026-03-30T01:30:00"},
                       {"autumn", "2026-10-24T01:30:00", false, "2026-10-25T01:30:00"}});
    // The window opens at 01:30, the clock jumps from 02:00 to 03:00 after half an hour, and the
    // remaining half hour ends at 03:30.
    EXPECT_TRUE(daily.contains(at("2026-03-29T03:29:59")));
    EXPECT_FALSE(daily.contains(at("2026-03-29T03:30:00")));
}

TEST_F(ScheduleElementTest, ManualTriggersMatchWithoutLetterCase)
{
    ScheduleElement const manual(
        with(element("Trigger"), "ManualTrigger", with(Quarn::XmlList(), "ActivationName", "Nightly")), RULE_SET);
    // Letter case is ignored, but the whole name has to agree; a longer name with the same
    // beginning does not match. activationName() keeps the spelling of the element.
    EXPECT_TRUE(manual.matches(QStringLiteral("NIGHTLY")));
    EXPECT_FALSE(manual.matches(QStringLiteral("Nightly2")));
    EXPECT_EQ(manual.activationName(), QStringLiteral("Nightly"));
    // A manual trigger fires just on request, so it has neither a run time nor a window.
    EXPECT_FALSE(manual.nextRunTime(at("2026-05-04T10:00:00"), true).isValid());
    EXPECT_FALSE(manual.contains(at("2026-05-04T10:00:00")));
}

TEST_F(ScheduleElementTest, CopiesAreIndependent)
{
    ScheduleElement original(
        with(with(element("Trigger"), "TriggerData", with(Quarn::XmlList(), "Level", "full")), "WeekDays",
             weekDays({"All"}, {"All"})),
        RULE_SET);
    ScheduleElement copy(original);
    // The change is made in the copy's data and the original is read back after it, so a list
    // shared between the two would show up as "changed".
    copy.data().set(QStringLiteral("Level"), QStringLiteral("changed"), Quarn::XmlList::eSetModify);
    QString level;
    ASSERT_TRUE(original.data().get(level, QStringLiteral("Level")));
    EXPECT_EQ(level, QStringLiteral("full"));
}

} // namespace
