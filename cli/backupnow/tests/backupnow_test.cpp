// backupnow against the real scheduler on a real hub, between message helpers
// standing in for the node manager and the distributor, on rules written here.

#include "cli/common/tests/toolrun.h"
#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

using Quarn::XmlList;

namespace {

constexpr unsigned RULE_SET = 7;
// A rule set whose schedules carry no manual trigger.
constexpr unsigned PLAIN_RULE_SET = 8;
QByteArray const SUITE_KEY(64, 'a');

QString hex(XmlList const& body) { return QString::fromLatin1(body.toBinary().toHex()); }

// The body of a "got <name> <machine> <cookie> <hex>" line.
XmlList bodyOfLine(QString const& line)
{
    QStringList const words = line.split(QLatin1Char(' '));
    XmlList body;
    if (words.size() >= 5 && words[4] != QStringLiteral("-"))
        body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
    return body;
}

bool save(QString const& path, XmlList const& content)
{
    QFile::remove(path);
    Quarn::Config file(path, QString());
    for (Quarn::XmlListIterator item = content.first(); !item.isNull(); item.next())
        file.set(item.name(), item.getXmlList(), XmlList::eSetCreate);
    return file.save();
}

XmlList operation(char const* name, unsigned id, char const* file)
{
    XmlList op;
    op.set(QStringLiteral("Name"), QString::fromLatin1(name), XmlList::eSetCreate);
    op.set(QStringLiteral("OperationId"), id, XmlList::eSetCreate);
    op.set(QStringLiteral("ScheduleFile"), QString::fromLatin1(file), XmlList::eSetCreate);
    return op;
}

XmlList manualSchedule(char const* name)
{
    XmlList element, trigger, schedule;
    element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), XmlList::eSetCreate);
    trigger.set(QStringLiteral("ActivationName"), QString::fromLatin1(name), XmlList::eSetCreate);
    element.set(QStringLiteral("ManualTrigger"), trigger, XmlList::eSetCreate);
    schedule.set(QStringLiteral("ScheduleElement"), element, XmlList::eSetCreate);
    return schedule;
}

// The listing's lines in sorted order (the scheduler's order is its own).
QByteArray sortedLines(QByteArray const& text)
{
    QList<QByteArray> lines = text.split('\n');
    lines.removeAll(QByteArray());
    std::sort(lines.begin(), lines.end());
    return lines.join('\n') + (lines.isEmpty() ? "" : "\n");
}

class BackupNowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        mpoNode.reset(new HubNode(QStringLiteral("hosts@0001"), moDir.path(), SUITE_KEY));
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        moEnvironment = mpoNode->environment();
        ASSERT_TRUE(attach(moNodeManager, "NodeWarden"));
        ASSERT_TRUE(attach(moDistributor, "Distributor"));
        // Two backups of one policy carry the trigger "Now", a third another.
        writeRules(RULE_SET, {operation("Nightly", 1, "first.sch"), operation("Weekly", 2, "second.sch"),
                              operation("Other", 3, "other.sch")},
                   {{"first.sch", "Now"}, {"second.sch", "Now"}, {"other.sch", "Later"}});
        writeRules(PLAIN_RULE_SET, {}, {});
    }

    bool attach(HubLineProgram& program, char const* name)
    {
        QStringList const arguments{QStringLiteral("--name"), QString::fromLatin1(name), QStringLiteral("--group"),
                                    QString::fromLatin1(name), QStringLiteral("--ready")};
        return program.start(QStringLiteral(QUARN_MSG_HELPER), arguments, moEnvironment, 30000) &&
               program.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("attached ")); }) >= 0;
    }

    void writeRules(unsigned ruleSet, std::vector<XmlList> const& backups,
                    std::vector<std::pair<char const*, char const*>> const& schedules)
    {
        QString const rules = mpoNode->home() + QStringLiteral("/db/rules/") + QString::number(ruleSet);
        ASSERT_TRUE(QDir().mkpath(rules));
        XmlList stream, policies, dispatcher;
        policies.set(QStringLiteral("Policy"), QStringLiteral("Pol"), XmlList::eSetCreate);
        stream.set(QStringLiteral("Policies"), policies, XmlList::eSetCreate);
        dispatcher.set(QStringLiteral("ReplicationStream"), stream, XmlList::eSetCreate);
        ASSERT_TRUE(save(rules + QStringLiteral("/dispatcherrules.cfg"), dispatcher));
        XmlList policy, policyRules;
        policy.set(QStringLiteral("Policy"), QStringLiteral("Pol"), XmlList::eSetCreate);
        policy.set(QStringLiteral("FirstRule"), 3u, XmlList::eSetCreate);
        policy.set(QStringLiteral("Mode"), QStringLiteral("Async"), XmlList::eSetCreate);
        for (XmlList const& backup : backups)
            policy.set(QStringLiteral("Backup"), backup, XmlList::eSetCreate);
        policyRules.set(QStringLiteral("Policy"), policy, XmlList::eSetCreate);
        ASSERT_TRUE(save(rules + QStringLiteral("/policyrules.cfg"), policyRules));
        for (auto const& schedule : schedules)
            ASSERT_TRUE(save(rules + QLatin1Char('/') + QString::fromLatin1(schedule.first),
                             manualSchedule(schedule.second)));
    }

    // Starts the scheduler and answers its rule-set registration.
    void startScheduler(unsigned ruleSet)
    {
        ASSERT_TRUE(moScheduler.start(QStringLiteral(QUARN_SCHEDULER_PROGRAM), QStringList(), moEnvironment, 30000));
        int const at = moNodeManager.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got NodeMgrRegisterNotifyRulesIdPost ")); },
            30000, miRegistrations);
        ASSERT_GE(at, 0);
        miRegistrations = at + 1;
        notify(ruleSet);
    }

    void notify(unsigned ruleSet)
    {
        XmlList body;
        body.set(QStringLiteral("RulesId"), ruleSet, XmlList::eSetModify);
        moNodeManager.command(QStringLiteral("send - Scheduler Scheduler NodeMgrNotifyRulesIdPost - ") + hex(body));
    }

    ToolRunS backupnow(QStringList const& arguments) const
    {
        return runTool(QStringLiteral(QUARN_BACKUPNOW), arguments, moEnvironment);
    }

    // Lists until the listing is `expected` (the scheduler reads a notified
    // rule set on its own time).
    ToolRunS listUntil(QByteArray const& expected) const
    {
        QDeadlineTimer const deadline(30000);
        ToolRunS run;
        do {
            run = backupnow({QStringLiteral("-l")});
            if (sortedLines(run.mqOut) == expected)
                break;
        } while (!deadline.hasExpired());
        return run;
    }

    // The next event the distributor stand-in got from `from` on.
    int nextEvent(int from, int timeoutMs = 30000)
    {
        return moDistributor.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerEventPost ")); }, timeoutMs, from);
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    QProcessEnvironment moEnvironment;
    HubLineProgram moNodeManager, moDistributor, moScheduler;
    int miRegistrations = 0;
};

QByteArray const LISTING = "Later:  Policy 'Pol'  Operation 'Other'\n"
                           "Now:  Policy 'Pol'  Operation 'Nightly'\n"
                           "Now:  Policy 'Pol'  Operation 'Weekly'\n";

} // namespace

TEST_F(BackupNowTest, FiresBothSchedulesOfATriggerAndListsThemOnStandardOutput)
{
    startScheduler(RULE_SET);
    QDeadlineTimer const deadline(30000);
    ToolRunS listed;
    do
        listed = backupnow({QStringLiteral("-l")});
    while (sortedLines(listed.mqOut) != LISTING && !deadline.hasExpired());
    EXPECT_EQ(listed.miCode, 0);
    EXPECT_EQ(sortedLines(listed.mqOut), LISTING) << listed.mqOut.constData();
    EXPECT_EQ(listed.mqOut.count('\n'), 3);
    EXPECT_TRUE(listed.mqError.isEmpty()) << listed.mqError.constData();

    int const before = static_cast<int>(moDistributor.lines().size());
    ToolRunS const fired = backupnow({QStringLiteral("-t"), QStringLiteral("Now")});
    EXPECT_EQ(fired.miCode, 0);
    EXPECT_EQ(fired.mqOut, "Activated 2 manual backups with activation name Now\n");
    EXPECT_TRUE(fired.mqError.isEmpty()) << fired.mqError.constData();
    int const first = nextEvent(before);
    ASSERT_GE(first, 0);
    int const second = nextEvent(first + 1);
    ASSERT_GE(second, 0);
    QStringList operations;
    for (int at : {first, second}) {
        XmlList const event = bodyOfLine(moDistributor.lines()[at]);
        EXPECT_EQ(event.first(QStringLiteral("Policy")).getString(), QStringLiteral("Pol"));
        operations << event.first(QStringLiteral("Operation")).getString();
        XmlList triggerData;
        ASSERT_TRUE(event.get(triggerData, QStringLiteral("TriggerData")));
        // No user tag is offered: the request carries an empty one.
        EXPECT_EQ(triggerData.first(QStringLiteral("UserTag")).getString(), QString());
    }
    operations.sort();
    EXPECT_EQ(operations, (QStringList{QStringLiteral("Nightly"), QStringLiteral("Weekly")}));

    // One schedule: the singular line; the long name as an unambiguous prefix.
    ToolRunS const one = backupnow({QStringLiteral("--trig=Later")});
    EXPECT_EQ(one.miCode, 0);
    EXPECT_EQ(one.mqOut, "Activated 1 manual backup with activation name Later\n");
    int const later = nextEvent(second + 1);
    ASSERT_GE(later, 0);
    EXPECT_EQ(bodyOfLine(moDistributor.lines()[later]).first(QStringLiteral("Operation")).getString(),
              QStringLiteral("Other"));

    struct CaseS {
        char const* mpcWhat;
        QStringList mtArguments;
        QByteArray mqError;
    } const failures[] = {
        {"an unknown name", {QStringLiteral("-t"), QStringLiteral("Never")},
         "No manual backups found with activation name Never\n"},
        {"an empty name", {QStringLiteral("-t"), QString()}, "The activation name must not be empty\n"},
    };
    for (CaseS const& c : failures) {
        ToolRunS const result = backupnow(c.mtArguments);
        EXPECT_EQ(result.miCode, 1) << c.mpcWhat;
        EXPECT_EQ(result.mqError, c.mqError) << c.mpcWhat;
        EXPECT_TRUE(result.mqOut.isEmpty()) << c.mpcWhat << ": " << result.mqOut.constData();
    }

    // Help together with an action does only the help.
    ToolRunS const help = backupnow({QStringLiteral("-h"), QStringLiteral("-t"), QStringLiteral("Now")});
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: backupnow [options]\nbackup options:\n")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqOut.contains("Activate backup trigger:")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqOut.contains("List backup trigger activation names:")) << help.mqOut.constData();

    // Neither the failures nor the help fired anything: the next event is
    // that of the next trigger pulled.
    ASSERT_EQ(backupnow({QStringLiteral("-t"), QStringLiteral("Later")}).miCode, 0);
    int const next = nextEvent(later + 1);
    ASSERT_GE(next, 0);
    EXPECT_EQ(bodyOfLine(moDistributor.lines()[next]).first(QStringLiteral("Operation")).getString(),
              QStringLiteral("Other"));

    // A rule set without manual triggers.
    notify(PLAIN_RULE_SET);
    ToolRunS const none = listUntil("No manual triggers defined\n");
    EXPECT_EQ(none.miCode, 0);
    EXPECT_EQ(none.mqOut, "No manual triggers defined\n");
    EXPECT_TRUE(none.mqError.isEmpty()) << none.mqError.constData();
}

TEST_F(BackupNowTest, AStoppedSchedulerIsAFailure)
{
    // Never started, and then started and killed.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            startScheduler(RULE_SET);
            ASSERT_EQ(listUntil(LISTING).miCode, 0);
            moScheduler.kill();
        }
        for (QStringList const& arguments : {QStringList{QStringLiteral("-t"), QStringLiteral("Now")},
                                             QStringList{QStringLiteral("-l")}}) {
            ToolRunS const result = backupnow(arguments);
            EXPECT_EQ(result.miCode, 1) << round << " " << arguments.join(' ').toStdString();
            EXPECT_EQ(result.mqError, "No reply received from scheduler\n");
            EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
        }
    }
}
