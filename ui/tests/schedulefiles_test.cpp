// The schedule and calendar files the Schedule Manager writes (the golden
// files its own tests compare byte for byte), as the job scheduler's
// schedule classes read them from a rule set.

#include "scheduler/schedule.h"
#include "schedulefixture.h"

#include <QFile>

#include <ctime>

namespace {

// A file that cannot be opened gives empty bytes and no failure here, so a lost golden file shows
// up later, as a failed parse or comparison in the test that asked for it.
QByteArray golden(char const* name)
{
    QFile file(QStringLiteral(QUARN_SCHEDULE_GOLDEN "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ScheduleFilesTest : public ScheduleHome {
protected:
    void SetUp() override
    {
        // The expected times in these tests are plain clock times, so the zone is fixed before the
        // base fixture or a schedule reads the clock. tzset() makes the C library take up the new
        // TZ value.
        qputenv("TZ", "UTC");
        tzset();
        ScheduleHome::SetUp();
        // Both files go in, since an element of Nightly.sch refers to Holidays.cal by its name.
        for (char const* name : {"Nightly.sch", "Holidays.cal"})
            put(QLatin1String(name), golden(name));
    }

    static void put(QString const& name, QByteArray const& bytes)
    {
        // The rule set's directory has to exist already, because opening the file does not create
        // it. The ASSERT leaves only this function, so a caller goes on after a failure. The bytes
        // are on disk once the file object closes at the end.
        QFile file(Quarn::FixedPath::rules(RULE_SET) + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // The golden schedule's elements of the given types, in order.
    static QByteArray only(std::initializer_list<char const*> types)
    {
        // The elements are copied in the order of the file, whatever the order of the types asked
        // for. EXPECT is used because ASSERT cannot leave a function that returns a value.
        Quarn::XmlList nightly;
        EXPECT_TRUE(nightly.fromBinary(golden("Nightly.sch")));
        Quarn::XmlList kept;
        for (Quarn::XmlListIterator item = nightly.first(); !item.isNull(); item.next()) {
            if (item.name() != QLatin1String("ScheduleElement"))
                continue;
            Quarn::XmlList const element = item.getXmlList();
            QString type;
            element.get(type, QStringLiteral("Type"));
            for (char const* wanted : types) {
                if (type == QLatin1String(wanted))
                    kept.set(QStringLiteral("ScheduleElement"), element, Quarn::XmlList::eSetCreate);
            }
        }
        return kept.toBinary();
    }

    static void expectNext(Schedule& schedule, char const* from, bool inclusive, char const* next)
    {
        // The start text is added to the failure message, as several calls in one test differ only
        // in their dates.
        EXPECT_EQ(shown(schedule.getNextOccurrence(at(from), inclusive)).toStdString(), next) << from;
    }
};

// The weekday trigger fires at 07:30; the manual trigger is listed by its
// keyword.
TEST_F(ScheduleFilesTest, TheNightlyScheduleFiresOnWeekdays)
{
    Schedule schedule(QStringLiteral("Pol-1-Backup-2"), QStringLiteral("Nightly.sch"), RULE_SET, nullptr, false);
    ASSERT_TRUE(schedule.isValid());
    // 3 February 2027 is a Wednesday and 07:00 lies before the start, so the same day is expected.
    // On Thursday the 11th 08:00 is past it, which leads to Friday the 12th. None of the three
    // dates is one the exclusion names.
    expectNext(schedule, "2027-02-03T07:00:00", true, "2027-02-03T07:30:00");
    expectNext(schedule, "2027-02-11T08:00:00", false, "2027-02-12T07:30:00");
    expectNext(schedule, "2027-02-02T00:00:00", true, "2027-02-02T07:30:00");
    EXPECT_EQ(schedule.manualTriggerNames(), QStringList{QStringLiteral("nightly")});
}

// The monthly exclusion (the 1st, the 15th, the last day) pushes the start
// to the next weekday it leaves free.
TEST_F(ScheduleFilesTest, TheExclusionSkipsItsDays)
{
    // The backup window element is left out, so the exclusion alone decides which weekday remains.
    put(QStringLiteral("Excluded.sch"), only({"Trigger", "Exclude"}));
    Schedule schedule(QStringLiteral("Pol-1-Backup-2"), QStringLiteral("Excluded.sch"), RULE_SET, nullptr, false);
    ASSERT_TRUE(schedule.isValid());
    expectNext(schedule, "2027-02-01T00:00:00", true, "2027-02-02T07:30:00");  // Monday the 1st
    // Friday the 12th at 08:00 is past that day's start, the 13th and 14th are a weekend and the
    // 15th is excluded, which leaves Tuesday the 16th.
    expectNext(schedule, "2027-02-12T08:00:00", false, "2027-02-16T07:30:00"); // Monday the 15th
    expectNext(schedule, "2027-02-26T08:00:00", false, "2027-03-02T07:30:00"); // the 28th a Sunday, then 1 March
}

// Without its trigger elements the same file never fires.
TEST_F(ScheduleFilesTest, ExclusionsAndBackupWindowsAloneNeverFire)
{
    QByteArray const windows = only({"Exclude", "TriggerFallback"});
    // One Exclude and one TriggerFallback have to be there. Without this count a mistyped type
    // would leave an empty file, which would not fire either and would prove nothing.
    EXPECT_EQ(windows.count("name=\"ScheduleElement\""), 2);
    put(QStringLiteral("Windows.sch"), windows);
    Schedule schedule(QStringLiteral("Pol-1-Backup-3"), QStringLiteral("Windows.sch"), RULE_SET, nullptr, false);
    EXPECT_FALSE(schedule.isValid());
    EXPECT_FALSE(schedule.getNextOccurrence(at("2027-02-01T00:00:00"), true).isValid());
}

} // namespace

#include "test/support/hubnode.h"

#include <QTemporaryDir>
#include <QThread>

namespace {

QByteArray const SUITE_KEY(64, 'a');

// Hex contains no blanks, so a whole message body stays one word of the helper's blank-separated
// command line.
QString hexOf(Quarn::XmlList const& body) { return QString::fromLatin1(body.toBinary().toHex()); }

// Takes the fifth word of a helper's line as the hex body, the reverse of hexOf(). A shorter line,
// or "-" in that place, gives an empty list, so looking up a name in the result finds nothing.
Quarn::XmlList bodyOf(QString const& line)
{
    QStringList const words = line.split(QLatin1Char(' '));
    Quarn::XmlList body;
    if (words.size() >= 5 && words[4] != QStringLiteral("-"))
        body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
    return body;
}

bool saveList(QString const& path, Quarn::XmlList const& content)
{
    // Copies the top-level items one by one into the file's own list. Each is read as a list, so
    // content may hold only lists at its top level, as both callers arrange.
    Quarn::Config file(path, QString());
    for (Quarn::XmlListIterator item = content.first(); !item.isNull(); item.next())
        file.set(item.name(), item.getXmlList(), Quarn::XmlList::eSetCreate);
    return file.save();
}

// The name and the id come back in the key of the stored plan: policy Pol with first rule 3 and
// the backup Weekdays with id 2 is looked up below as Pol-3-Weekdays-2.
Quarn::XmlList backup(char const* name, unsigned id, char const* file)
{
    Quarn::XmlList op;
    op.set(QStringLiteral("Name"), QString::fromLatin1(name), Quarn::XmlList::eSetCreate);
    op.set(QStringLiteral("OperationId"), id, Quarn::XmlList::eSetCreate);
    op.set(QStringLiteral("ScheduleFile"), QString::fromLatin1(file), Quarn::XmlList::eSetCreate);
    return op;
}

// The next weekday 07:30 after now that the monthly exclusion leaves free.
QDateTime nextFreeWeekday(QDateTime const& now)
{
    // The search begins with today, which counts if 07:30 is still ahead, and needs no upper bound
    // because a free weekday comes within days. From Thursday 29 April 2027 at 08:00, Friday the
    // 30th is the last of its month, then comes a weekend, so the result is Monday 3 May at 07:30.
    for (QDate day = now.date();; day = day.addDays(1)) {
        QDateTime const start(day, QTime(7, 30));
        bool const excluded = day.day() == 1 || day.day() == 15 || day.day() == day.daysInMonth();
        if (start > now && day.dayOfWeek() <= 5 && !excluded)
            return start;
    }
}

// The real job scheduler on a hub, between message helpers standing in for
// the node manager and the distributor, on a rule set holding the console's
// files: it plans the weekday trigger, lists and fires the manual trigger.
TEST(ScheduleFilesLive, TheSchedulerRunsOnTheConsolesFiles)
{
    // This process works out the expected start in local time and the scheduler plans in its own,
    // so both get UTC: here, and in the environment passed to the programs.
    qputenv("TZ", "UTC");
    tzset();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    HubNode node(QStringLiteral("hosts@0001"), directory.path(), SUITE_KEY);
    ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    QProcessEnvironment environment = node.environment();
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // Declared after the node and its directory, so the programs are destroyed first, while the
    // hub and the files they use are still there.
    HubLineProgram nodeManager, distributor, tool, scheduler;
    auto const attach = [&environment](HubLineProgram& program, char const* name) {
        QStringList const arguments{QStringLiteral("--name"), QString::fromLatin1(name), QStringLiteral("--group"),
                                    QString::fromLatin1(name), QStringLiteral("--ready")};
        return program.start(QStringLiteral(QUARN_MSG_HELPER), arguments, environment, 60000) &&
               program.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("attached ")); }, 60000) >= 0;
    };
    // The three helpers are attached before the scheduler starts, since its registration with the
    // node manager is the first message this test waits for.
    ASSERT_TRUE(attach(nodeManager, "NodeWarden"));
    ASSERT_TRUE(attach(distributor, "Distributor"));
    ASSERT_TRUE(attach(tool, "BackupTrigger"));

    // The number names the directory of the rules and is sent again in the notice, which is how
    // the scheduler learns which directory to load.
    unsigned const ruleSet = 7;
    QString const rules = node.home() + QStringLiteral("/db/rules/") + QString::number(ruleSet);
    ASSERT_TRUE(QDir().mkpath(rules));
    auto const put = [&rules](QString const& name, QByteArray const& bytes) {
        QFile file(rules + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(put(QStringLiteral("Nightly.sch"), golden("Nightly.sch")));
    ASSERT_TRUE(put(QStringLiteral("Holidays.cal"), golden("Holidays.cal")));
    // The same schedule without its backup window (its calendar missing, the
    // scheduler drops it), so an excluded start is never moved into it, and
    // with a keyword of its own.
    ASSERT_TRUE(put(QStringLiteral("Weekdays.sch"), golden("Nightly.sch")
                                                        .replace("<value type=\"string\">Holidays.cal</value>",
                                                                 "<value type=\"string\">Missing.cal</value>")
                                                        .replace("<value type=\"string\">nightly</value>",
                                                                 "<value type=\"string\">weekdays</value>")));
    Quarn::XmlList stream, policies, dispatcher;
    policies.set(QStringLiteral("Policy"), QStringLiteral("Pol"), Quarn::XmlList::eSetCreate);
    stream.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetCreate);
    dispatcher.set(QStringLiteral("ReplicationStream"), stream, Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(saveList(rules + QStringLiteral("/dispatcherrules.cfg"), dispatcher));
    Quarn::XmlList policy, policyRules;
    policy.set(QStringLiteral("Policy"), QStringLiteral("Pol"), Quarn::XmlList::eSetCreate);
    policy.set(QStringLiteral("FirstRule"), 3u, Quarn::XmlList::eSetCreate);
    policy.set(QStringLiteral("Mode"), QStringLiteral("Async"), Quarn::XmlList::eSetCreate);
    // eSetCreate adds a second item under the same name, so both backups stay in the policy. Each
    // gets a plan of its own, and both are checked below.
    policy.set(QStringLiteral("Backup"), backup("Nightly", 1, "Nightly.sch"), Quarn::XmlList::eSetCreate);
    policy.set(QStringLiteral("Backup"), backup("Weekdays", 2, "Weekdays.sch"), Quarn::XmlList::eSetCreate);
    policyRules.set(QStringLiteral("Policy"), policy, Quarn::XmlList::eSetCreate);
    ASSERT_TRUE(saveList(rules + QStringLiteral("/policyrules.cfg"), policyRules));

    QDateTime const started = QDateTime::currentDateTime();
    ASSERT_TRUE(scheduler.start(QStringLiteral(QUARN_SCHEDULER_PROGRAM), QStringList(), environment, 60000));
    ASSERT_GE(nodeManager.waitFor(
                  [](QString const& l) { return l.startsWith(QStringLiteral("got NodeMgrRegisterNotifyRulesIdPost ")); },
                  90000),
              0);
    Quarn::XmlList notice;
    notice.set(QStringLiteral("RulesId"), ruleSet, Quarn::XmlList::eSetModify);
    nodeManager.command(QStringLiteral("send - Scheduler Scheduler NodeMgrNotifyRulesIdPost - ") + hexOf(notice));

    // The manual trigger is listed (which also tells the rule set is loaded).
    int listed = -1;
    // A reply without the keyword means the rules are not loaded yet, so the question is asked
    // again, up to 60 times. Each wait begins at the line count taken just before its question, or
    // an earlier reply would be found again.
    for (int attempt = 0; attempt < 60 && listed < 0; ++attempt) {
        int const from = static_cast<int>(tool.lines().size());
        tool.command(QStringLiteral("send - Scheduler Scheduler SchedulerListManualTriggersRequest - -"));
        int const at = tool.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerListManualTriggersReply ")); },
            60000, from);
        ASSERT_GE(at, 0);
        if (!bodyOf(tool.lines()[at]).first(QStringLiteral("nightly")).isNull())
            listed = at;
        else
            QThread::msleep(100);
    }
    ASSERT_GE(listed, 0);

    // The stored plan: the next free weekday at 07:30.
    auto const next = [&node](char const* schedule) {
        // The file is opened anew on each call because another process writes it. An entry not
        // stored yet gives an empty string, which the loop below waits on for up to 1200 times 50
        // ms, one minute. The key is spelled as the scheduler stores it.
        Quarn::Config const config(node.configPath(QStringLiteral("scheduler.cfg")), QString());
        Quarn::XmlList times;
        config.get(times, QString::fromLatin1(schedule));
        return times.first(QStringLiteral("NextOccurance")).getString();
    };
    for (int i = 0; i < 1200 && next("Pol-3-Weekdays-2").isEmpty(); ++i)
        QThread::msleep(50);
    EXPECT_EQ(next("Pol-3-Weekdays-2"), nextFreeWeekday(started).toString(QStringLiteral("yyyyMMddhhmmss")));
    // Only the presence of this plan is checked, since its backup window may move an excluded
    // start to another time.
    EXPECT_FALSE(next("Pol-3-Nightly-1").isEmpty());

    // Fired by hand: once, to the distributor.
    int const before = static_cast<int>(distributor.lines().size());
    // The distributor's line count was taken before the request goes out, because its event may
    // arrive before the tool has its reply.
    Quarn::XmlList request;
    request.set(QStringLiteral("ActivationName"), QStringLiteral("nightly"), Quarn::XmlList::eSetModify);
    request.set(QStringLiteral("UserTag"), QStringLiteral("console"), Quarn::XmlList::eSetModify);
    int const asked = static_cast<int>(tool.lines().size());
    tool.command(QStringLiteral("send - Scheduler Scheduler SchedulerManualTriggerRequest - ") + hexOf(request));
    int const replied = tool.waitFor(
        [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerManualTriggerReply ")); }, 60000, asked);
    ASSERT_GE(replied, 0);
    // One activation, because only the backup Nightly still has the keyword "nightly"; the copy in
    // Weekdays.sch was given "weekdays".
    EXPECT_EQ(bodyOf(tool.lines()[replied]).first(QStringLiteral("ActivationCount")).getUint32(), 1u);
    int const event = distributor.waitFor(
        [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerEventPost ")); }, 60000, before);
    ASSERT_GE(event, 0);
    EXPECT_EQ(bodyOf(distributor.lines()[event]).first(QStringLiteral("Operation")).getString(), QStringLiteral("Nightly"));
}

} // namespace
