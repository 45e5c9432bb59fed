// The scheduler program on a real hub, between stand-ins for the node manager
// and the distributor (test-support message helpers), on rules written here.

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

using Quarn::XmlList;

namespace {

constexpr unsigned RULE_SET = 7;
// Hubs link only under a well-formed suite key (hex digits), the same on both.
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
    for (Quarn::XmlListIterator item = content.first(); !item.isNull(); item.next()) {
        if (item.type() == XmlList::eTypeList)
            file.set(item.name(), item.getXmlList(), XmlList::eSetCreate);
        else if (item.type() == XmlList::eTypeString)
            file.set(item.name(), item.getString(), XmlList::eSetCreate);
        else if (item.type() == XmlList::eTypeUint32)
            file.set(item.name(), item.getUint32(), XmlList::eSetCreate);
    }
    return file.save();
}

XmlList operation(char const* name, unsigned id, char const* file, char const* objective)
{
    XmlList op;
    op.set(QStringLiteral("Name"), QString::fromLatin1(name), XmlList::eSetCreate);
    op.set(QStringLiteral("OperationId"), id, XmlList::eSetCreate);
    if (file)
        op.set(QStringLiteral("ScheduleFile"), QString::fromLatin1(file), XmlList::eSetCreate);
    if (objective)
        op.set(QStringLiteral("RecoveryPointObjective"), QString::fromLatin1(objective), XmlList::eSetCreate);
    return op;
}

XmlList manualElement(char const* name)
{
    XmlList element, trigger;
    element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), XmlList::eSetCreate);
    trigger.set(QStringLiteral("ActivationName"), QString::fromLatin1(name), XmlList::eSetCreate);
    element.set(QStringLiteral("ManualTrigger"), trigger, XmlList::eSetCreate);
    return element;
}

XmlList weekDaysElement(QTime const& time, unsigned duration)
{
    XmlList element, weekDays, days, weeks;
    element.set(QStringLiteral("Type"), QStringLiteral("Trigger"), XmlList::eSetCreate);
    days.set(QStringLiteral("All"), true, XmlList::eSetCreate);
    weeks.set(QStringLiteral("All"), true, XmlList::eSetCreate);
    weekDays.set(QStringLiteral("Days"), days, XmlList::eSetCreate);
    weekDays.set(QStringLiteral("WeekNumbers"), weeks, XmlList::eSetCreate);
    element.set(QStringLiteral("WeekDays"), weekDays, XmlList::eSetCreate);
    element.set(QStringLiteral("Time"), time.toString(QStringLiteral("hh:mm:ss")), XmlList::eSetCreate);
    element.set(QStringLiteral("Duration"), duration, XmlList::eSetCreate);
    return element;
}

bool pollUntilFile(QString const& path)
{
    for (int i = 0; i < 300; ++i) {
        if (QFileInfo(path).size() > 0)
            return true;
        QThread::msleep(50);
    }
    return false;
}

class SchedulerService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        mpoNode.reset(new HubNode(QStringLiteral("hosts@0001"), moDir.path(), SUITE_KEY));
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        moEnvironment = mpoNode->environment();
        moEnvironment.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        qputenv("TZ", "Europe/Berlin");
        tzset();
        ASSERT_TRUE(attach(moNodeManager, "NodeWarden"));
        ASSERT_TRUE(attach(moDistributor, "Distributor"));
        ASSERT_TRUE(attach(moTool, "BackupTrigger"));
        msRules = mpoNode->home() + QStringLiteral("/db/rules/") + QString::number(RULE_SET);
        ASSERT_TRUE(QDir().mkpath(msRules));
        ASSERT_TRUE(QDir().mkpath(mpoNode->home() + QStringLiteral("/bin")));
    }

    bool attach(HubLineProgram& program, char const* name)
    {
        QStringList const arguments{QStringLiteral("--name"), QString::fromLatin1(name), QStringLiteral("--group"),
                                    QString::fromLatin1(name), QStringLiteral("--ready")};
        return program.start(QStringLiteral(QUARN_MSG_HELPER), arguments, moEnvironment, 30000) &&
               program.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("attached ")); }) >= 0;
    }

    // Starts the scheduler and answers its rule-set registration with `ruleSet`.
    // Under libfaketime on a loaded machine the start takes far longer.
    void startScheduler(unsigned ruleSet, QProcessEnvironment const* environment = nullptr)
    {
        ASSERT_TRUE(moScheduler.start(QStringLiteral(QUARN_SCHEDULER_PROGRAM), QStringList(),
                                      environment ? *environment : moEnvironment, 30000));
        int const at = moNodeManager.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got NodeMgrRegisterNotifyRulesIdPost ")); },
            90000, miRegistrations);
        ASSERT_GE(at, 0);
        miRegistrations = at + 1;
        notify(moNodeManager, ruleSet);
    }

    static void notify(HubLineProgram& from, unsigned ruleSet)
    {
        XmlList body;
        body.set(QStringLiteral("RulesId"), ruleSet, XmlList::eSetModify);
        from.command(QStringLiteral("send - Scheduler Scheduler NodeMgrNotifyRulesIdPost - ") + hex(body));
    }

    // Fires manual triggers from the tool; the reply's count, -1 when none came.
    int fire(char const* name)
    {
        XmlList body;
        body.set(QStringLiteral("ActivationName"), QString::fromLatin1(name), XmlList::eSetModify);
        body.set(QStringLiteral("UserTag"), QStringLiteral("by hand"), XmlList::eSetModify);
        int const from = static_cast<int>(moTool.lines().size());
        moTool.command(QStringLiteral("send - Scheduler Scheduler SchedulerManualTriggerRequest - ") + hex(body));
        int const at = moTool.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerManualTriggerReply ")); }, 30000,
            from);
        if (at < 0)
            return -1;
        return static_cast<int>(bodyOfLine(moTool.lines()[at]).first(QStringLiteral("ActivationCount")).getUint32());
    }

    // The next event the distributor stand-in got from `from` on.
    int nextEvent(int from, int timeoutMs = 30000)
    {
        return moDistributor.waitFor(
            [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerEventPost ")); }, timeoutMs, from);
    }

    void writeRules(QTime const& weekdayTime, unsigned duration = 60)
    {
        XmlList stream, policies;
        policies.set(QStringLiteral("Policy"), QStringLiteral("Pol"), XmlList::eSetCreate);
        stream.set(QStringLiteral("Policies"), policies, XmlList::eSetCreate);
        XmlList dispatcher;
        dispatcher.set(QStringLiteral("ReplicationStream"), stream, XmlList::eSetCreate);
        ASSERT_TRUE(save(msRules + QStringLiteral("/dispatcherrules.cfg"), dispatcher));

        XmlList policy;
        policy.set(QStringLiteral("Policy"), QStringLiteral("Pol"), XmlList::eSetCreate);
        policy.set(QStringLiteral("FirstRule"), 3u, XmlList::eSetCreate);
        policy.set(QStringLiteral("Mode"), QStringLiteral("Async"), XmlList::eSetCreate);
        policy.set(QStringLiteral("Backup"), operation("Nightly", 1, "weekdays.sch", nullptr), XmlList::eSetCreate);
        policy.set(QStringLiteral("Cdp"), operation("ByHand", 2, "go.sch", nullptr), XmlList::eSetCreate);
        policy.set(QStringLiteral("Backup"), operation("Other", 4, "GO.sch", nullptr), XmlList::eSetCreate);
        policy.set(QStringLiteral("LocalSnapshot"), operation("Snap", 5, nullptr, "1 Days"), XmlList::eSetCreate);
        XmlList policyRules;
        policyRules.set(QStringLiteral("Policy"), policy, XmlList::eSetCreate);
        ASSERT_TRUE(save(msRules + QStringLiteral("/policyrules.cfg"), policyRules));

        XmlList weekdays, go, goUpper;
        weekdays.set(QStringLiteral("ScheduleElement"), weekDaysElement(weekdayTime, duration), XmlList::eSetCreate);
        go.set(QStringLiteral("ScheduleElement"), manualElement("go"), XmlList::eSetCreate);
        goUpper.set(QStringLiteral("ScheduleElement"), manualElement("GO"), XmlList::eSetCreate);
        ASSERT_TRUE(save(msRules + QStringLiteral("/weekdays.sch"), weekdays));
        ASSERT_TRUE(save(msRules + QStringLiteral("/go.sch"), go));
        ASSERT_TRUE(save(msRules + QStringLiteral("/GO.sch"), goUpper));
    }

    XmlList storedTimes(char const* schedule) const
    {
        Quarn::Config const config(mpoNode->configPath(QStringLiteral("scheduler.cfg")), QString());
        XmlList times;
        config.get(times, QString::fromLatin1(schedule));
        return times;
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    QProcessEnvironment moEnvironment;
    HubLineProgram moNodeManager, moDistributor, moTool, moScheduler;
    QString msRules;
    int miRegistrations = 0;
};

TEST_F(SchedulerService, FiresOnTimeByHandAndOnceAcrossAKill)
{
    // The snapshot-policy program: records its arguments.
    QString const record = moDir.filePath(QStringLiteral("snaprules.args"));
    QString const program = mpoNode->home() + QStringLiteral("/bin/snaprules");
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record).toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QDateTime const due = QDateTime::currentDateTime().addSecs(6);
    QDateTime const dueSecond = due.addMSecs(-due.time().msec());
    writeRules(dueSecond.time());
    startScheduler(RULE_SET);

    // The recovery point objective fires at once: the installed program with
    // the five options.
    ASSERT_TRUE(pollUntilFile(record));
    QFile args(record);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()), QStringLiteral("-r\n7\n-p\nPol\n-i\n3\n-o\nSnap\n-s\n5\n"));

    // The week-day trigger reaches the distributor within a second of its time.
    int const fired = nextEvent(0, 20000);
    ASSERT_GE(fired, 0);
    QDateTime const arrived = QDateTime::currentDateTime();
    EXPECT_GE(dueSecond.msecsTo(arrived), -200);
    EXPECT_LT(dueSecond.msecsTo(arrived), 1000 + 500);
    XmlList const event = bodyOfLine(moDistributor.lines()[fired]);
    EXPECT_EQ(event.first(QStringLiteral("Policy")).getString(), QStringLiteral("Pol"));
    EXPECT_EQ(event.first(QStringLiteral("Operation")).getString(), QStringLiteral("Nightly"));
    EXPECT_EQ(event.first(QStringLiteral("RuleId")).getUint32(), 3u);
    EXPECT_EQ(event.first(QStringLiteral("OperationId")).getUint32(), 1u);
    EXPECT_EQ(event.first(QStringLiteral("CommsMode")).getString(), QStringLiteral("Async"));
    // The times are saved right after the event is sent.
    for (int i = 0; i < 200 && storedTimes("Pol-3-Nightly-1").first(QStringLiteral("LastOccurance")).isNull(); ++i)
        QThread::msleep(50);
    XmlList const times = storedTimes("Pol-3-Nightly-1");
    EXPECT_EQ(times.first(QStringLiteral("LastOccurance")).getString(),
              dueSecond.toString(QStringLiteral("yyyyMMddhhmmss")));
    EXPECT_EQ(times.first(QStringLiteral("NextOccurance")).getString(),
              dueSecond.addDays(1).toString(QStringLiteral("yyyyMMddhhmmss")));

    // Manual triggers: one name in two letter cases fires both in one pass.
    int const before = static_cast<int>(moDistributor.lines().size());
    EXPECT_EQ(fire("Go"), 2);
    int const first = nextEvent(before);
    ASSERT_GE(first, 0);
    int const second = nextEvent(first + 1);
    ASSERT_GE(second, 0);
    for (int at : {first, second}) {
        XmlList triggerData;
        ASSERT_TRUE(bodyOfLine(moDistributor.lines()[at]).get(triggerData, QStringLiteral("TriggerData")));
        EXPECT_EQ(triggerData.first(QStringLiteral("UserTag")).getString(), QStringLiteral("by hand"));
        EXPECT_FALSE(triggerData.first(QStringLiteral("ManualTrigger")).isNull());
    }
    int const listFrom = static_cast<int>(moTool.lines().size());
    moTool.command(QStringLiteral("send - Scheduler Scheduler SchedulerListManualTriggersRequest - -"));
    int const listed = moTool.waitFor(
        [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerListManualTriggersReply ")); }, 30000,
        listFrom);
    ASSERT_GE(listed, 0);
    XmlList const names = bodyOfLine(moTool.lines()[listed]);
    EXPECT_FALSE(names.first(QStringLiteral("go")).isNull());
    EXPECT_FALSE(names.first(QStringLiteral("GO")).isNull());

    // A rule-set notice from anyone but the node manager changes nothing.
    notify(moTool, 0);
    int const again = static_cast<int>(moDistributor.lines().size());
    EXPECT_EQ(fire("GO"), 2);
    ASSERT_GE(nextEvent(nextEvent(again) + 1), 0);

    // kill -9 and a restart: the stored times are whole, no start fires again.
    moScheduler.kill();
    moDistributor.drain();
    XmlList const kept = storedTimes("Pol-3-Nightly-1");
    EXPECT_EQ(kept.first(QStringLiteral("LastOccurance")).getString(),
              dueSecond.toString(QStringLiteral("yyyyMMddhhmmss")));
    int const afterKill = static_cast<int>(moDistributor.lines().size());
    startScheduler(RULE_SET);
    EXPECT_EQ(fire("nothing"), 0) << "the restarted scheduler answers";
    moDistributor.drain();
    for (int i = afterKill; i < moDistributor.lines().size(); ++i)
        EXPECT_FALSE(moDistributor.lines()[i].startsWith(QStringLiteral("got SchedulerEventPost ")))
            << qPrintable(moDistributor.lines()[i]);

    // "RulesId" 0 empties the list. The notice and the trigger come from two
    // contexts, so the trigger may be served first: it is asked again until
    // the notice has been taken.
    notify(moNodeManager, 0);
    int emptied = fire("go");
    for (int i = 0; i < 100 && emptied != 0; ++i) {
        QThread::msleep(100);
        emptied = fire("go");
    }
    EXPECT_EQ(emptied, 0);
}

// The scheduler under a wall clock that libfaketime moves (the monotonic
// clock stays real), looking at its list at least every 2 seconds.
TEST_F(SchedulerService, FollowsAChangedClock)
{
    QString const library = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
    if (!QFileInfo::exists(library))
        GTEST_SKIP() << "libfaketime is not installed (scripts/setup installs it)";
    QString const stamp = moDir.filePath(QStringLiteral("faketime"));
    auto moveClock = [&stamp](qint64 seconds) {
        QFile file(stamp + QStringLiteral(".new"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((seconds < 0 ? QByteArray() : QByteArray("+")) + QByteArray::number(seconds) + "\n");
        file.close();
        ASSERT_TRUE(std::rename(QFile::encodeName(stamp + QStringLiteral(".new")).constData(),
                                QFile::encodeName(stamp).constData()) == 0);
    };
    moveClock(0);
    QProcessEnvironment faked = moEnvironment;
    faked.insert(QStringLiteral("LD_PRELOAD"), library);
    faked.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), stamp);
    faked.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
    faked.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    // The sanitizer's allocator reads the time when it first maps a size
    // class, under that class's lock. Read through libfaketime before its
    // set-up has ended, the clock sets it up again, and that set-up
    // allocates from the same class and waits on the lock for ever. Without
    // returning memory to the system the allocator never reads the time.
    faked.insert(QStringLiteral("ASAN_OPTIONS"),
                 faked.value(QStringLiteral("ASAN_OPTIONS")) +
                     QStringLiteral(":verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1"));
    XmlList settings;
    settings.set(QStringLiteral("MaxWaitSeconds"), 2u, XmlList::eSetCreate);
    ASSERT_TRUE(save(mpoNode->configPath(QStringLiteral("scheduler.cfg")), settings));

    // Due in an hour, with a ten-minute window.
    QDateTime const start = QDateTime::currentDateTime();
    QDateTime const due = start.addSecs(3600).addMSecs(-start.time().msec());
    if (due.date() != start.date())
        GTEST_SKIP() << "too close to midnight for a same-day window";
    writeRules(due.time(), 600);
    startScheduler(RULE_SET, &faked);
    EXPECT_EQ(fire("nothing"), 0) << "the scheduler has its rules";
    EXPECT_LT(nextEvent(0, 1000), 0);
    // No snapshot-policy program is installed here: the local snapshot's
    // start is traced as failed and its schedule advances all the same.
    EXPECT_FALSE(QFileInfo::exists(mpoNode->home() + QStringLiteral("/bin/snaprules")));
    // The scheduler stores the advanced times after its failed start, on its
    // own time: under load after the look above.
    QDeadlineTimer const stored(30000);
    while (storedTimes("Pol-3-Snap-5").first(QStringLiteral("LastOccurance")).isNull() && !stored.hasExpired())
        QThread::msleep(50);
    XmlList const snapshot = storedTimes("Pol-3-Snap-5");
    EXPECT_FALSE(snapshot.first(QStringLiteral("LastOccurance")).isNull());
    EXPECT_FALSE(snapshot.first(QStringLiteral("NextOccurance")).isNull());

    // Forward past the due time: it fires within the 2-second look.
    moveClock(3605);
    QDateTime const moved = QDateTime::currentDateTime();
    int const fired = nextEvent(0, 10000);
    ASSERT_GE(fired, 0);
    EXPECT_LT(moved.msecsTo(QDateTime::currentDateTime()), 2000 + 700);
    for (int i = 0; i < 100 && storedTimes("Pol-3-Nightly-1").first(QStringLiteral("LastOccurance")).isNull(); ++i)
        QThread::msleep(50);
    EXPECT_EQ(storedTimes("Pol-3-Nightly-1").first(QStringLiteral("LastOccurance")).getString(),
              due.toString(QStringLiteral("yyyyMMddhhmmss")));

    // Back again: the start that fired does not fire twice.
    moveClock(0);
    EXPECT_LT(nextEvent(fired + 1, 4500), 0);
    // The timer counts real time: after the clock went back it still looks
    // every 2 seconds, so tomorrow's start is caught as soon as it is due.
    moveClock(3600 + 86400 + 5);
    QDateTime const tomorrow = QDateTime::currentDateTime();
    ASSERT_GE(nextEvent(fired + 1, 10000), 0);
    EXPECT_LT(tomorrow.msecsTo(QDateTime::currentDateTime()), 2000 + 700);
    moScheduler.kill();

    // Started after a missed occurrence (yesterday's was the last): at once
    // while today's window is open, not at all once it has closed.
    struct {
        char const* label;
        qint64 offset;
        bool fires;
    } const restarts[] = {{"window open", 3600 + 300, true}, {"window closed", 3600 + 700, false}};
    for (auto const& r : restarts) {
        SCOPED_TRACE(r.label);
        XmlList times;
        times.set(QStringLiteral("LastOccurance"), due.addDays(-1).toString(QStringLiteral("yyyyMMddhhmmss")),
                  XmlList::eSetCreate);
        Quarn::Config config(mpoNode->configPath(QStringLiteral("scheduler.cfg")), QString());
        config.set(QStringLiteral("Pol-3-Nightly-1"), times, XmlList::eSetModify);
        ASSERT_TRUE(config.save());
        moveClock(r.offset);
        moDistributor.drain();
        int const from = static_cast<int>(moDistributor.lines().size());
        startScheduler(RULE_SET, &faked);
        EXPECT_EQ(fire("nothing"), 0);
        int const event = nextEvent(from, 3000);
        EXPECT_EQ(event >= 0, r.fires);
        moScheduler.kill();
    }
}

// The installed snapshot-policy program itself runs for a local snapshot.
TEST_F(SchedulerService, RunsTheInstalledSnapshotPolicyProgram)
{
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_SNAPRULES_PROGRAM), mpoNode->home() + QStringLiteral("/bin/snaprules")));
    writeRules(QTime::currentTime().addSecs(-7200));
    startScheduler(RULE_SET);
    QDir const traces(mpoNode->home() + QStringLiteral("/runtime/trace"));
    bool ran = false;
    for (int i = 0; i < 200 && !ran; ++i) {
        ran = !traces.entryList({QStringLiteral("cli-snaprules-*")}, QDir::Files).isEmpty();
        if (!ran)
            QThread::msleep(50);
    }
    EXPECT_TRUE(ran) << "no trace of snaprules in " << qPrintable(traces.path());
}

// The user tag of a manual trigger's event line.
QString tagOf(QString const& line)
{
    return bodyOfLine(line).first(QStringLiteral("TriggerData")).getXmlList().first(QStringLiteral("UserTag")).getString();
}

// Links this test's hub with another one: `nodeManager` is the node manager
// stand-in of one side, told of the other machine; then that side's network
// starts.
bool addPeer(HubLineProgram& nodeManager, QString const& machine, QString const& address)
{
    XmlList details;
    details.clear();
    details.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    details.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
    XmlList body;
    body.clear();
    body.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
    body.set(QStringLiteral("Data"), details, XmlList::eSetModify);
    int const from = static_cast<int>(nodeManager.lines().size());
    nodeManager.command(QStringLiteral("post 3 HubMpxAddNodeRequest ") + hex(body));
    int const at = nodeManager.waitFor(
        [](QString const& l) { return l.startsWith(QStringLiteral("got HubMpxAddNodeReply ")); }, 30000, from);
    if (at < 0 || !bodyOfLine(nodeManager.lines()[at]).first(QStringLiteral("Success")).getBool())
        return false;
    nodeManager.command(QStringLiteral("post 3 HubMpxStartNetworkPost -"));
    return nodeManager.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("unknown ")) ||
                                                             l.startsWith(QStringLiteral("failed ")); },
                               200, from) < 0;
}

// A manual trigger from another node is refused, without an answer or a
// firing, unless that node is this node's master.
TEST_F(SchedulerService, ManualTriggersFromAnotherNodeOnlyWhenItIsTheMaster)
{
    writeRules(QTime::currentTime().addSecs(7200));
    startScheduler(RULE_SET);

    QTemporaryDir otherDir;
    ASSERT_TRUE(otherDir.isValid());
    HubNode other(QStringLiteral("hostr@0002"), otherDir.path(), SUITE_KEY);
    ASSERT_TRUE(other.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    HubLineProgram otherNodeManager, otherTool;
    QStringList const warden{QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                             QStringLiteral("NodeWarden"), QStringLiteral("--ready")};
    for (HubLineProgram* program : {&otherNodeManager, &otherTool}) {
        QStringList const arguments = program == &otherNodeManager
                                          ? warden
                                          : QStringList{QStringLiteral("--name"), QStringLiteral("RemoteTrigger"),
                                                        QStringLiteral("--group"), QStringLiteral("RemoteTrigger")};
        ASSERT_TRUE(other.attach(*program, QStringLiteral(QUARN_MSG_HELPER), arguments));
        ASSERT_GE(program->waitFor([](QString const& l) { return l.startsWith(QStringLiteral("attached ")); }), 0);
    }
    ASSERT_TRUE(addPeer(moNodeManager, other.machine(), other.address()));
    ASSERT_TRUE(addPeer(otherNodeManager, mpoNode->machine(), mpoNode->address()));
    ASSERT_TRUE(mpoNode->waitForLinkListener());
    ASSERT_TRUE(other.waitForLinkListener());

    // The link carries the other node's messages here.
    QString const here = mpoNode->machine();
    bool linked = false;
    for (int attempt = 0; attempt < 30 && !linked; ++attempt) {
        int const from = static_cast<int>(moTool.lines().size());
        otherTool.command(QStringLiteral("send %1 BackupTrigger BackupTrigger TestPing - -").arg(here));
        linked = moTool.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("got TestPing hostr@0002 ")); },
                                1000, from) >= 0;
    }
    ASSERT_TRUE(linked);

    XmlList body;
    body.set(QStringLiteral("ActivationName"), QStringLiteral("go"), XmlList::eSetModify);
    body.set(QStringLiteral("UserTag"), QStringLiteral("from afar"), XmlList::eSetModify);
    QString const request =
        QStringLiteral("send %1 Scheduler Scheduler SchedulerManualTriggerRequest - ").arg(here) + hex(body);
    auto const answered = [](QString const& l) { return l.startsWith(QStringLiteral("got SchedulerManualTriggerReply ")); };
    QDir const traces(mpoNode->home() + QStringLiteral("/runtime/trace"));
    auto const refusals = [&traces] {
        int count = 0;
        for (QString const& name : traces.entryList({QStringLiteral("*scheduler*.tra")}, QDir::Files)) {
            QFile file(traces.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (QByteArray const& line : file.readAll().split('\n'))
                count += line.contains("SchedulerManualTriggerRequest") && line.contains("hostr@0002") &&
                                 line.contains("neither this node nor its master")
                             ? 1
                             : 0;
        }
        return count;
    };

    // Not the master: refused, no answer and no event.
    int const events = static_cast<int>(moDistributor.lines().size());
    otherTool.command(request);
    bool refused = false;
    for (int i = 0; i < 600 && !refused; ++i) {
        refused = refusals() >= 1;
        if (!refused)
            QThread::msleep(50);
    }
    ASSERT_TRUE(refused) << "no refusal traced in " << qPrintable(traces.path());
    // This node's own trigger fires both schedules of the name ("go", "GO"),
    // and nothing else came.
    EXPECT_EQ(fire("go"), 2);
    int at = events;
    for (int i = 0; i < 2; ++i) {
        at = nextEvent(at);
        ASSERT_GE(at, 0);
        EXPECT_EQ(tagOf(moDistributor.lines()[at++]), QStringLiteral("by hand"));
    }
    EXPECT_LT(nextEvent(at, 1000), 0);
    EXPECT_LT(otherTool.waitFor(answered, 500), 0);

    // Once the node manager names that node the master, its trigger fires.
    XmlList state;
    state.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
    state.set(QStringLiteral("Master"), other.machine(), XmlList::eSetModify);
    state.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    moNodeManager.command(QStringLiteral("send - Scheduler Scheduler NodeMgrMasterStatePost - ") + hex(state));
    int reply = -1;
    for (int attempt = 0; attempt < 20 && reply < 0; ++attempt) {
        otherTool.command(request);
        reply = otherTool.waitFor(answered, 1000);
    }
    ASSERT_GE(reply, 0);
    EXPECT_EQ(bodyOfLine(otherTool.lines()[reply]).first(QStringLiteral("ActivationCount")).getUint32(), 2u);
    for (int i = 0; i < 2; ++i) {
        at = nextEvent(at);
        ASSERT_GE(at, 0);
        EXPECT_EQ(tagOf(moDistributor.lines()[at++]), QStringLiteral("from afar"));
    }

    otherTool.kill();
    otherNodeManager.kill();
    other.kill();
}

} // namespace
