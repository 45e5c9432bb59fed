// The scheduler between the real node manager (with an active rule set of the
// test's making) and the real distributor: a week-day trigger a few seconds
// ahead reaches the distributor, which injects the policy event.

#include "replication/distributor/tests/distributortestnode.h"

#include "baselibrary/config.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QDateTime>
#include <QDeadlineTimer>

namespace {

using Quarn::XmlList;

unsigned const RULE_SET = 5;

// Adds a "Backup" operation with a job schedule file to the policy rules, and
// names the policy in a snapshot stream (which the distributor passes over).
bool addBackupSchedule(QString const& directory, QTime const& time)
{
    QFile rules(directory + QStringLiteral("/policyrules.cfg"));
    if (!rules.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = rules.readAll();
    rules.close();
    QByteArray const backup = "<item name=\"Backup\" argtype=\"list\">"
                              "<item name=\"OperationId\" argtype=\"single\"><value type=\"uint32\">7</value></item>"
                              "<item name=\"Name\" argtype=\"single\"><value type=\"string\">Nightly</value></item>"
                              "<item name=\"ScheduleFile\" argtype=\"single\"><value type=\"string\">weekdays.sch</value></item>"
                              "</item>";
    int const at = text.indexOf("<item name=\"Replicate\" argtype=\"list\">");
    if (at < 0)
        return false;
    text.insert(at, backup);
    if (!DistributorTestNode::writeFile(directory + QStringLiteral("/policyrules.cfg"), text))
        return false;

    XmlList policies = HubNode::emptyList(), stream = HubNode::emptyList(), dispatcher = HubNode::emptyList();
    policies.set(QStringLiteral("Policy"), QStringLiteral("Documents"), XmlList::eSetCreate);
    stream.set(QStringLiteral("Policies"), policies, XmlList::eSetCreate);
    dispatcher.set(QStringLiteral("SnapshotStream"), stream, XmlList::eSetCreate);
    if (!DistributorTestNode::writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), dispatcher.toBinary()))
        return false;

    XmlList element = HubNode::emptyList(), weekDays = HubNode::emptyList(), days = HubNode::emptyList(),
            weeks = HubNode::emptyList(), schedule = HubNode::emptyList();
    element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), XmlList::eSetCreate);
    days.set(QStringLiteral("All"), true, XmlList::eSetCreate);
    weeks.set(QStringLiteral("All"), true, XmlList::eSetCreate);
    weekDays.set(QStringLiteral("Days"), days, XmlList::eSetCreate);
    weekDays.set(QStringLiteral("WeekNumbers"), weeks, XmlList::eSetCreate);
    element.set(QStringLiteral("WeekDays"), weekDays, XmlList::eSetCreate);
    element.set(QStringLiteral("Time"), time.toString(QStringLiteral("hh:mm:ss")), XmlList::eSetCreate);
    element.set(QStringLiteral("Duration"), 60u, XmlList::eSetCreate);
    schedule.set(QStringLiteral("ScheduleElement"), element, XmlList::eSetCreate);
    return DistributorTestNode::writeFile(directory + QStringLiteral("/weekdays.sch"), schedule.toBinary());
}

TEST(SchedulerWithDistributor, AWeekDayTriggerInjectsThePolicyEvent)
{
    DistributorTestNode node;
    ASSERT_TRUE(node.prepare());
    ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1));
    node.setActiveRules(RULE_SET);
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(node.startRepository());
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());

    QDateTime const now = QDateTime::currentDateTime();
    QDateTime const due = now.addSecs(5).addMSecs(-now.time().msec());
    if (due.date() != now.date())
        GTEST_SKIP() << "too close to midnight";
    ASSERT_TRUE(addBackupSchedule(Quarn::FixedPath::rules(RULE_SET), due.time()));
    HubLineProgram scheduler;
    ASSERT_TRUE(scheduler.start(QStringLiteral(QUARN_SCHEDULER_PROGRAM), QStringList(), node.node().environment(),
                                HubNode::WAIT_MS));
    ASSERT_TRUE(node.waitForTrace(QStringLiteral("Inject policy event for"), 1, 30000));
    qint64 const late = due.msecsTo(QDateTime::currentDateTime());
    EXPECT_GE(late, 0);
    // Within a second, and the time the test takes to find it in the trace.
    EXPECT_LT(late, 2500);

    // The scheduler stores the times once it has sent the event; the next
    // occurrence moves on from the one that fired. Each read starts from an
    // empty list: a list read into adds to what it holds.
    XmlList times;
    QDeadlineTimer const stored(60000);
    while (!stored.hasExpired()) {
        Quarn::Config const config(Quarn::FixedPath::config() + QStringLiteral("/scheduler.cfg"), QString());
        times = XmlList();
        if (config.get(times, QStringLiteral("Documents-1-Nightly-7")) &&
            !times.first(QStringLiteral("LastOccurance")).isNull() &&
            times.first(QStringLiteral("NextOccurance")).getString() != due.toString(QStringLiteral("yyyyMMddhhmmss")))
            break;
        QThread::msleep(50);
    }
    EXPECT_EQ(times.first(QStringLiteral("LastOccurance")).getString(),
              due.toString(QStringLiteral("yyyyMMddhhmmss")));
    EXPECT_EQ(times.first(QStringLiteral("NextOccurance")).getString(),
              due.addDays(1).toString(QStringLiteral("yyyyMMddhhmmss")));
    scheduler.kill();
}

} // namespace
