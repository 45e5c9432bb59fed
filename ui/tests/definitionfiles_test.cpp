/*
 * Exercises the functions that read, write, list and search definition files, and those that turn
 * schedule elements into display text and XML lists. Most of the tests put small files into a
 * QTemporaryDir and hand its path to the function. Those for users and distributed copies create a
 * HomeEnvironment first and then work under Quarn::FixedPath::uiSaves(). Results are mostly
 * compared with literal text, so spacing, order and letter case count. The schedule tests build
 * their input with element() and compare XML lists through xmlText().
 */
#include "ui/definitionfiles.h"

#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

using RulesBuilderTest::HomeEnvironment;
using RulesBuilderTest::readText;
using RulesBuilderTest::writeText;

namespace {

// Weeks default to an empty list, the start to a null QTime and the duration to 0, so a case that
// omits them also covers output without those parts. Kind and recurrence are plain ints, which
// lets a case pass a value such as 7 or 9 to reach the "Unknown" texts.
ScheduleElementPtr element(int kind, int recurrence, QStringList values, QStringList weeks = {},
                           QTime start = QTime(), unsigned duration = 0)
{
    ScheduleElementPtr result(new ScheduleElement);
    result->miKind = kind;
    result->miRecurrence = recurrence;
    result->mtValues = std::move(values);
    result->mtWeeks = std::move(weeks);
    result->moStartTime = start;
    result->muDuration = duration;
    return result;
}

// Two lists are compared by their written form, so an entry with the wrong name, value or nesting
// shows up as a text difference.
QString xmlText(Quarn::XmlList const& list)
{
    return QString::fromUtf8(list.toBinary());
}

} // namespace

TEST(DefinitionFiles, DefinitionFileIsWrittenInItsLiteralForm)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("finance.plc"));
    // The arguments are the element tag, its name, the description, the target path and a list of
    // pairs. Each pair becomes a child element: the first half is its tag, the second goes into
    // the filename attribute of its Details element.
    ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), QStringLiteral("finance"), QStringLiteral("Books"), path,
                                    {{QStringLiteral("Classification"), QStringLiteral("/s/finance.cls")},
                                     {QStringLiteral("Operation"), QStringLiteral("/s/finance.opr")}}));
    // The whole file is compared, which fixes the indentation of four spaces, Description ahead of
    // Policy, the pairs in the order given and the newline at the end.
    EXPECT_EQ(readText(path).toStdString(),
              "<root>\n"
              "    <Description value=\"Books\"/>\n"
              "    <Policy name=\"finance\">\n"
              "        <Classification>\n"
              "            <Details filename=\"/s/finance.cls\"/>\n"
              "        </Classification>\n"
              "        <Operation>\n"
              "            <Details filename=\"/s/finance.opr\"/>\n"
              "        </Operation>\n"
              "    </Policy>\n"
              "</root>\n");
    EXPECT_EQ(readDescription(path), QStringLiteral("Books"));
    // The ampersand must be escaped on writing and restored on reading. Written raw it would make
    // the file malformed, and the next read could not return the same text.
    ASSERT_TRUE(writeDescription(path, QStringLiteral("Ledgers & more")));
    EXPECT_EQ(readDescription(path), QStringLiteral("Ledgers & more"));
    // The map goes from the bare file name to the name attribute of the Policy element. Asking
    // after writeDescription() also shows that changing the description kept that element.
    EXPECT_EQ(policyNamesByFile(dir.path()).value(QStringLiteral("finance.plc")), QStringLiteral("finance"));
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("finance.plc")});
}

TEST(DefinitionFiles, UnreadableFilesAreLeftAlone)
{
    QTemporaryDir dir;
    QString const broken = dir.filePath(QStringLiteral("broken.plc"));
    // Description is opened but not closed, so the end tag of root does not match and the document
    // cannot be parsed, although the value x is plain to see in the text.
    ASSERT_TRUE(writeText(broken, "<root><Description value=\"x\"></root>"));
    EXPECT_EQ(readDescription(broken), QString());
    EXPECT_FALSE(writeDescription(broken, QStringLiteral("y")));
    EXPECT_EQ(readText(broken), QStringLiteral("<root><Description value=\"x\"></root>"));
    // Changing a description needs an existing file: a missing one gives false and is not created
    // as a side effect.
    EXPECT_FALSE(writeDescription(dir.filePath(QStringLiteral("missing.plc")), QStringLiteral("y")));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("missing.plc"))));
    // One without a Description is rewritten unchanged.
    QString const plain = dir.filePath(QStringLiteral("plain.plc"));
    ASSERT_TRUE(writeText(plain, "<root><Policy name=\"p\"/></root>"));
    // True here means that the file was parsed and written back, not that y was stored. Only the
    // layout changes: the single input line comes back as three indented lines.
    EXPECT_TRUE(writeDescription(plain, QStringLiteral("y")));
    EXPECT_EQ(readText(plain), QStringLiteral("<root>\n    <Policy name=\"p\"/>\n</root>\n"));
    // A full disk keeps the old file and leaves nothing beside it.
    QString const kept = dir.filePath(QStringLiteral("kept.plc"));
    ASSERT_TRUE(writeDefinitionFile(QStringLiteral("Policy"), QStringLiteral("kept"), QStringLiteral("old"), kept, {}));
    // Taken before the failing writes, so that the check after the block compares with what was
    // really on disk.
    QByteArray const before = readText(kept).toUtf8();
    QString const longText(4096, QLatin1Char('x'));
    {
        // The inner block ends the life of this object before the checks below. The description of
        // 4096 characters is well above the 1024 given here, while kept.plc was written in full
        // beforehand.
        GraphTest::FullDisk const full(1024);
        EXPECT_FALSE(writeDefinitionFile(QStringLiteral("Policy"), QStringLiteral("kept"), longText, kept, {}));
        EXPECT_FALSE(writeDescription(kept, longText));
    }
    EXPECT_EQ(readText(kept).toUtf8(), before);
    // The pattern leaves out broken.plc and plain.plc from the steps above, yet still catches a
    // leftover whose name starts with that of the target.
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("kept*")}, QDir::Files), QStringList{QStringLiteral("kept.plc")});
}

TEST(DefinitionFiles, HasElementWithAttributeLooksAtChildrenOnly)
{
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArrayLiteral(
        "<root><Node name=\"a\"/><Node name=\"b\"/><Group><Node name=\"c\"/></Group><Other name=\"d\"/></root>")));
    QDomElement const root = document.documentElement();
    // Tag and value must match on the same direct child of root. The value c sits one level
    // deeper, inside Group, and is not found; d is found under Other but not under Node; A fails
    // because values are compared with case.
    struct Case {
        char const* mpcValue;
        char const* mpcTag;
        bool mbFound;
    } const cases[] = {{"a", "Node", true}, {"b", "Node", true}, {"c", "Node", false},
                       {"d", "Node", false}, {"d", "Other", true}, {"A", "Node", false}};
    for (Case const& c : cases)
        EXPECT_EQ(hasElementWithAttribute(QStringLiteral("name"), QLatin1String(c.mpcValue), QLatin1String(c.mpcTag),
                                          root),
                  c.mbFound)
            << c.mpcValue << ' ' << c.mpcTag;
}

TEST(DefinitionFiles, ListingsByKindAndOrder)
{
    QTemporaryDir dir;
    for (char const* name : {"b.plc", "a.plc", "C.plc", "Bnight.sch", "aday.sch", "c.sch", "x.sto", "y.des", "w.for",
                             "g1.res", "G0.res", "notes.txt"})
        ASSERT_TRUE(writeText(dir.filePath(QLatin1String(name)), "<root/>"));
    // A directory with a matching extension: it must appear neither in the policy listing nor as
    // an existing file.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("z.plc")));
    // Policies are sorted without regard to case, so C.plc comes after b.plc.
    EXPECT_EQ(policyFiles(dir.path()), (QStringList{"a.plc", "b.plc", "C.plc"}));
    // Schedules are sorted with case: the capital B orders before the small a, which puts
    // Bnight.sch first. Sharing one sort between the two listings would break one of these checks.
    EXPECT_EQ(scheduleFiles(dir.path()), (QStringList{"Bnight.sch", "aday.sch", "c.sch"}));
    // G0 comes before g1 with or without case, so this line fixes the extension filter and not the
    // kind of sorting.
    EXPECT_EQ(groupFiles(dir.path()), (QStringList{"G0.res", "g1.res"}));
    // Three extensions make up the destinations, merged into one list by name. The forwarders are
    // the part of it ending in .for, so w.for is in both listings.
    EXPECT_EQ(destinationFiles(dir.path()), (QStringList{"w.for", "x.sto", "y.des"}));
    EXPECT_EQ(forwarderFiles(dir.path()), (QStringList{"w.for"}));
    EXPECT_TRUE(fileExistsInDirectory(QStringLiteral("C.plc"), dir.path()));
    // The name has to match exactly: C.plc exists, c.plc does not.
    EXPECT_FALSE(fileExistsInDirectory(QStringLiteral("c.plc"), dir.path()));
    EXPECT_FALSE(fileExistsInDirectory(QStringLiteral("z.plc"), dir.path()));
}

TEST(DefinitionFiles, PaletteTemplates)
{
    QTemporaryDir dir;
    // ASSERT_TRUE needs a function returning void, which this lambda is. When it fails it leaves
    // only the lambda, and the test body carries on.
    auto const entry = [&](QString const& file, QString const& templateFile) {
        Quarn::XmlList list;
        list.set(QStringLiteral("Name"), QStringLiteral("Mirror"), Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("Icon"), QStringLiteral("mirror.png"), Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("GlowIcon"), QStringLiteral("mirrorglow.png"), Quarn::XmlList::eSetModify);
        // Without a file name the Template key is left out altogether, rather than stored empty.
        // The short.cfg entry depends on this.
        if (!templateFile.isEmpty())
            list.set(QStringLiteral("Template"), templateFile, Quarn::XmlList::eSetModify);
        ASSERT_TRUE(writeText(dir.filePath(file), list.toBinary()));
    };
    // The entries differ only in their template: one that parses, one that does not exist, one
    // that is malformed and one that is not named at all.
    entry(QStringLiteral("good.cfg"), QStringLiteral("good.xml"));
    entry(QStringLiteral("missing.cfg"), QStringLiteral("nosuch.xml"));
    entry(QStringLiteral("bad.cfg"), QStringLiteral("bad.xml"));
    entry(QStringLiteral("short.cfg"), QString());
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("good.xml")), "<Node type=\"MirrorDestination\"/>"));
    ASSERT_TRUE(writeText(dir.filePath(QStringLiteral("bad.xml")), "<Node>\n<x></Node>"));

    QString name, icon, glow, message;
    // Neither number is expected to be -1 later, so the zeros checked for the missing template
    // must have been stored by a call.
    int line = -1, column = -1;
    QDomDocument document;
    EXPECT_TRUE(loadPaletteTemplate(name, icon, glow, document, message, line, column, dir.path(),
                                    QStringLiteral("good.cfg")));
    EXPECT_EQ(name, QStringLiteral("Mirror"));
    EXPECT_EQ(glow, QStringLiteral("mirrorglow.png"));
    EXPECT_EQ(document.documentElement().attribute(QStringLiteral("type")), QStringLiteral("MirrorDestination"));

    // The output variables still hold the values of the successful load. Finding them empty
    // afterwards proves that a failing call clears them instead of leaving the previous entry
    // behind.
    EXPECT_FALSE(loadPaletteTemplate(name, icon, glow, document, message, line, column, dir.path(),
                                     QStringLiteral("missing.cfg")));
    EXPECT_EQ(message, QStringLiteral("File does not exist"));
    EXPECT_EQ(line, 0);
    EXPECT_EQ(column, 0);
    EXPECT_TRUE(name.isEmpty() && icon.isEmpty() && glow.isEmpty() && document.isNull());

    EXPECT_FALSE(loadPaletteTemplate(name, icon, glow, document, message, line, column, dir.path(),
                                     QStringLiteral("bad.cfg")));
    EXPECT_FALSE(message.isEmpty());
    // In bad.xml the x element opens on the second line and is still open when the end tag of Node
    // arrives there, so the parser's own line number is passed on.
    EXPECT_EQ(line, 2);
    // The entry file itself is readable and names Mirror, but a template that does not parse
    // withholds the name as well.
    EXPECT_TRUE(name.isEmpty());

    name = QStringLiteral("kept");
    // Loading also fails when the entry has no Template key, and when the entry's file name is
    // empty.
    EXPECT_FALSE(loadPaletteTemplate(name, icon, glow, document, message, line, column, dir.path(),
                                     QStringLiteral("short.cfg")));
    EXPECT_FALSE(loadPaletteTemplate(name, icon, glow, document, message, line, column, dir.path(), QString()));
}

TEST(DefinitionFiles, FileContainsTextOnlyWholeQuotedOrElementText)
{
    QTemporaryDir dir;
    // A hit counts when the text stands between two double quotes, or between > and <. The
    // neighbouring characters decide, not the XML structure: an opening tag after the text is
    // enough, while a space before < is not. At either end of a line one neighbour is absent, so
    // there is no hit. In the row with finance-x first, the first occurrence is followed by a
    // hyphen and the quoted one behind it is not looked at.
    struct Case {
        char const* mpcLine;
        bool mbFound;
    } const cases[] = {
        {"<Policy name=\"finance\"/>", true},
        {"<Name>finance</Name>", true},
        {"<Policy name=\"finance2\"/>", false},
        {"<Policy name=\"myfinance\"/>", false},
        {"finance\" at the start", false},
        {"at the end \"finance", false},
        {"finance", false},
        // Only the first occurrence of a line counts.
        {"<a name=\"finance-x\"/><b name=\"finance\"/>", false},
        {"<b name=\"finance\"/><a name=\"finance-x\"/>", true},
        {"<Name>finance<Name>", true},
        {"<Name>finance </Name>", false},
    };
    for (Case const& c : cases) {
        QString const path = dir.filePath(QStringLiteral("t.dfl"));
        // The case gets a line of its own between the root tags, so the start and end of the line
        // are real boundaries for the search.
        ASSERT_TRUE(writeText(path, QByteArray("<root>\n") + c.mpcLine + "\n</root>\n"));
        EXPECT_EQ(fileContainsText(path, QStringLiteral("finance")), c.mbFound) << c.mpcLine;
    }
    // A file that does not exist counts as not containing the text.
    EXPECT_FALSE(fileContainsText(dir.filePath(QStringLiteral("nosuch")), QStringLiteral("finance")));
}

TEST(DefinitionFiles, DefinitionUsersAndCurrentFiles)
{
    HomeEnvironment home;
    QString const saves = Quarn::FixedPath::uiSaves();
    // mkpath() creates missing parents too, so this one call provides both the save directory and
    // the one for the copies.
    ASSERT_TRUE(QDir().mkpath(saves + QStringLiteral("/distributed")));
    QByteArray const user = "<root>\n<Policy name=\"finance\"/>\n</root>\n";
    QByteArray const other = "<root>\n<Policy name=\"recent\"/>\n</root>\n";
    // The files all get the same reference to finance, so whether one is reported depends on its
    // name alone. c.plc is not reported although it contains the text.
    for (char const* name : {"a.opr", "b.cls", "c.plc", "policy-assignments.pla", "dataflow.dfl",
                             "distributed/dataflow.dfl", "distributed/policy-assignments.pla", "Nightly.sch"})
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + QLatin1String(name), user));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/z.opr"), other));

    QStringList users;
    EXPECT_TRUE(findDefinitionUsers(QStringLiteral("finance"), users, true, true));
    // b.cls matches as well but is not listed next to a.opr: the definitions add a single entry
    // here. The copies are told apart from the working files by the "(distributed)" suffix.
    EXPECT_EQ(users, (QStringList{"Policy Definition: a", "policy-assignments", "dataflow", "dataflow (distributed)",
                                  "policy-assignments (distributed)", "Schedule: Nightly"}));
    users.clear();
    // With both flags false the policy definition and the schedule drop out, while the assignments
    // and data flows are still reported.
    EXPECT_TRUE(findDefinitionUsers(QStringLiteral("finance"), users, false, false));
    EXPECT_EQ(users, (QStringList{"policy-assignments", "dataflow", "dataflow (distributed)",
                                  "policy-assignments (distributed)"}));
    users.clear();
    // With a.opr gone, b.cls becomes the definition that is reported, which shows that the .cls
    // files are searched too. z.opr holds another name and does not match.
    ASSERT_TRUE(QFile::remove(saves + QStringLiteral("/a.opr")));
    EXPECT_TRUE(findDefinitionUsers(QStringLiteral("finance"), users, true, false));
    EXPECT_EQ(users.first(), QStringLiteral("Policy Definition: b"));
    users.clear();
    EXPECT_FALSE(findDefinitionUsers(QStringLiteral("nosuch"), users, true, true));
    EXPECT_TRUE(users.isEmpty());

    // Plenty of files mention finance by now, but none of them is a .current file.
    EXPECT_FALSE(isReferencedByCurrentFiles(QStringLiteral("finance")));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/policy.current"), user));
    EXPECT_TRUE(isReferencedByCurrentFiles(QStringLiteral("finance")));
    // The name recent occurs in z.opr only, so it is not found in policy.current.
    EXPECT_FALSE(isReferencedByCurrentFiles(QStringLiteral("recent")));
}

TEST(DefinitionFiles, DistributedCopiesFollowTheWorkingGroups)
{
    HomeEnvironment home;
    QString const saves = Quarn::FixedPath::uiSaves();
    ASSERT_TRUE(QDir().mkpath(saves + QStringLiteral("/distributed")));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/dataflow.dfl"), "<root/>"));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/policy-assignments.pla"), "<PolicyAssignments/>"));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/Sales.res"), "<root/>"));
    // This group exists among the copies but not in the working directory, so saving has to remove
    // it.
    ASSERT_TRUE(writeText(saves + QStringLiteral("/distributed/Gone.res"), "<root/>"));
    ASSERT_TRUE(saveDistributedCopies());
    // QDir::Name sorts with case, which is why Sales.res comes before the names in small letters.
    EXPECT_EQ(QDir(saves + QStringLiteral("/distributed")).entryList(QDir::Files, QDir::Name),
              (QStringList{"Sales.res", "dataflow.dfl", "policy-assignments.pla"}));
    EXPECT_EQ(readText(saves + QStringLiteral("/distributed/dataflow.dfl")), QStringLiteral("<root/>"));
}

TEST(DefinitionFiles, ScheduleTexts)
{
    using S = ScheduleElement;
    // Each row pairs an element with the four texts expected for it. The odd spacing in them is
    // part of the expected output, since the comparison is exact.
    struct Case {
        ScheduleElementPtr mpoElement;
        char const* mpcKind;
        // An element with a null start time has an empty start text, not 00:00:00.
        char const* mpcStart;
        // The duration is split into hours, minutes and seconds, and parts that are zero are
        // dropped: 3725 is 3600 + 120 + 5 and gives all three. Hours and minutes carry a trailing
        // space, so 3600 gives "1 hours " with the space kept; 0 gives an empty text. The units
        // stay plural for 1.
        char const* mpcDuration;
        // Weekdays run from 1 for Monday to 7 for Sunday, and week or month day 0 means the last
        // one. No weeks means all weeks. Day 9 has no name, so only its separator shows. Weekly
        // and monthly elements without values read "Empty", whereas a manual trigger without a key
        // reads "Unknown". Only the lower-case .cal ending is cut from a calendar name.
        char const* mpcRecurrence;
    } const cases[] = {
        {element(S::eKindTrigger, S::eWeekly, {"1", "3"}, {"1", "3"}, QTime(9, 5, 0), 3725), "Trigger", "09:05:00",
         "1 hours 2 minutes 5 seconds",
         "Weekly:  Monday, Wednesday of  the first week and the third week of the month"},
        {element(S::eKindExclude, S::eWeekly, {"7"}, {}, QTime(), 3600), "Exclude", "", "1 hours ",
         "Weekly:  Sunday of all weeks of the month"},
        {element(S::eKindBackupWindow, S::eWeekly, {"2", "9"}, {"0"}, QTime(), 120), "Backup Window", "", "2 minutes ",
         "Weekly:  Tuesday,  of  the last week of the month"},
        {element(S::eKindTrigger, S::eWeekly, {"5"}, {"1", "2", "0"}, QTime(), 59), "Trigger", "", "59 seconds",
         "Weekly:  Friday of  the first week, the second week and the last week of the month"},
        {element(7, S::eWeekly, {}, {}, QTime(), 60), "Unknown", "", "1 minutes ", "Empty"},
        {element(S::eKindTrigger, S::eMonthly, {"1", "15", "0"}, {}, QTime(), 61), "Trigger", "", "1 minutes 1 seconds",
         "Monthly: day 1, 15, last day of the month"},
        {element(S::eKindTrigger, S::eMonthly, {}), "Trigger", "", "", "Empty"},
        {element(S::eKindExclude, S::eCalendarDates, {"holidays.cal"}), "Exclude", "", "",
         "Dates defined in holidays"},
        {element(S::eKindExclude, S::eCalendarDates, {"holidays.CAL"}), "Exclude", "", "",
         "Dates defined in holidays.CAL"},
        {element(S::eKindTrigger, S::eManualTrigger, {"go"}), "Trigger", "", "", "Manual trigger with key go"},
        {element(S::eKindTrigger, S::eManualTrigger, {}), "Trigger", "", "", "Unknown"},
        {element(S::eKindTrigger, 9, {"1"}), "Trigger", "", "", "Unknown"},
    };
    for (Case const& c : cases) {
        // The checks below do not name their row, so the trace adds its recurrence text to a
        // failure message.
        SCOPED_TRACE(c.mpcRecurrence);
        EXPECT_EQ(scheduleKindText(c.mpoElement).toStdString(), c.mpcKind);
        EXPECT_EQ(scheduleStartText(c.mpoElement).toStdString(), c.mpcStart);
        EXPECT_EQ(durationText(c.mpoElement).toStdString(), c.mpcDuration);
        EXPECT_EQ(recurrenceText(c.mpoElement).toStdString(), c.mpcRecurrence);
    }
}

TEST(DefinitionFiles, ScheduleElementLists)
{
    using Quarn::XmlList;
    using S = ScheduleElement;
    // The expected list goes through the same serialiser as the actual one, so these checks depend
    // on keys and values and not on how XmlList lays out its XML.
    auto const expected = [](std::function<void(XmlList&)> const& fill) {
        XmlList list;
        fill(list);
        return xmlText(list);
    };
    // Weekly without weeks: WeekNumbers holds All alone; other days skipped.
    EXPECT_EQ(xmlText(scheduleElementToXml(element(S::eKindTrigger, S::eWeekly, {"1", "8", "7"}, {}, QTime(22, 0), 90))),
              expected([](XmlList& list) {
                  list.set("Type", "Trigger", XmlList::eSetCreate);
                  XmlList days;
                  days.set("Monday", true, XmlList::eSetCreate);
                  days.set("Sunday", true, XmlList::eSetCreate);
                  XmlList weeks;
                  weeks.set("All", true, XmlList::eSetCreate);
                  XmlList weekDays;
                  weekDays.set("Days", days, XmlList::eSetCreate);
                  weekDays.set("WeekNumbers", weeks, XmlList::eSetCreate);
                  list.set("WeekDays", weekDays, XmlList::eSetCreate);
                  // Time and Duration are written only when set; the weekly backup window below
                  // has neither and expects neither. The duration stays a plain count of seconds.
                  list.set("Time", "22:00:00", XmlList::eSetCreate);
                  list.set("Duration", 90u, XmlList::eSetCreate);
              }));
    EXPECT_EQ(xmlText(scheduleElementToXml(element(S::eKindBackupWindow, S::eWeekly, {"3"}, {"5", "0", "6"}))),
              expected([](XmlList& list) {
                  // The stored type differs from the display text, which is "Backup Window" for
                  // the same kind.
                  list.set("Type", "TriggerFallback", XmlList::eSetCreate);
                  XmlList days;
                  days.set("Wednesday", true, XmlList::eSetCreate);
                  XmlList weeks;
                  // Week 5 becomes Fifth and 0 becomes Last, while 6 stands for no week and is
                  // skipped. As named weeks remain, All is not added.
                  weeks.set("Fifth", true, XmlList::eSetCreate);
                  weeks.set("Last", true, XmlList::eSetCreate);
                  XmlList weekDays;
                  weekDays.set("Days", days, XmlList::eSetCreate);
                  weekDays.set("WeekNumbers", weeks, XmlList::eSetCreate);
                  list.set("WeekDays", weekDays, XmlList::eSetCreate);
              }));
    EXPECT_EQ(xmlText(scheduleElementToXml(element(S::eKindExclude, S::eMonthly, {"0", "12"}))),
              expected([](XmlList& list) {
                  list.set("Type", "Exclude", XmlList::eSetCreate);
                  XmlList days;
                  // For month days 0 turns into Last, and other days use their number as the key.
                  days.set("Last", true, XmlList::eSetCreate);
                  days.set("12", true, XmlList::eSetCreate);
                  list.set("MonthlyDays", days, XmlList::eSetCreate);
              }));
    EXPECT_EQ(xmlText(scheduleElementToXml(element(S::eKindExclude, S::eCalendarDates, {"holidays.cal"}))),
              expected([](XmlList& list) {
                  list.set("Type", "Exclude", XmlList::eSetCreate);
                  // The calendar keeps its full file name here, although recurrenceText() shows it
                  // without the ending.
                  list.set("Calendar", "holidays.cal", XmlList::eSetCreate);
              }));
    // Kind 5 has no type name, so the Type entry is missing while the trigger itself is still
    // written.
    EXPECT_EQ(xmlText(scheduleElementToXml(element(5, S::eManualTrigger, {"go"}))), expected([](XmlList& list) {
                  XmlList trigger;
                  trigger.set("ActivationName", "go", XmlList::eSetCreate);
                  list.set("ManualTrigger", trigger, XmlList::eSetCreate);
              }));
    // A weekly element without days writes no WeekDays at all, not even the All entry for the
    // weeks.
    EXPECT_EQ(xmlText(scheduleElementToXml(element(S::eKindTrigger, S::eWeekly, {}))), expected([](XmlList& list) {
                  list.set("Type", "Trigger", XmlList::eSetCreate);
              }));
}
