/*
 * Runs the scheduler engine on a thread of this process, attached to a real hub, and compares the
 * bandwidth changes it sends with those a schedule file should bring. A test writes a file,
 * start() shifts the engine's clock to a chosen Monday moment and starts the thread, and handlers
 * on mController note what arrives in mtChanges and mtReports. The tests wait until enough has
 * come or a time limit passes. The last two tests drive the editor window through its widgets, and
 * the first of them hands the saved file to the engine. Hub and context serve the whole suite,
 * while controller and notes are new for each test.
 */
#include "microscheduler/scheduler.h"
#include "microscheduler/schedulerengine.h"

#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include "baselibrary/authorization.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/msghandlerattached.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QSpinBox>
#include <QTimeEdit>
#include <QPixmap>
#include <QTimer>
#include <QTemporaryDir>
#include <QThread>

#include <boost/thread.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <memory>
#include <vector>

// Fontconfig keeps its configuration for the life of the process.
extern "C" char const* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using Quarn::ChildManager;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

// The constructor of the constant below runs before main(), so the time zone is fixed before a
// test turns local times into moments. Without it the dates would follow the zone of the machine.
struct Zone {
    Zone()
    {
        qputenv("TZ", "Europe/Berlin");
        // The C library takes up a changed TZ for certain only after this call.
        tzset();
    }
} const zone;

// One row of a schedule: a start as "hh:mm:ss", a duration, the limit while the row is open and
// the days it holds on, as "Mon". The index names the unit as the file stores it, which is not the
// position in the editor's unit box: the editor test picks position 1 and gets index 6.
struct Window {
    char const* start;
    unsigned hours;
    unsigned minutes;
    int value;
    int index;
    std::vector<char const*> days;
};

// A bandwidth schedule file as the editor writes it.
void writeSchedule(QString const& path, int defaultValue, int defaultIndex, std::vector<Window> const& windows)
{
    // The folder lives as long as the suite and names come up again ("later.sch" is written by two
    // tests), so an old file must not lend its entries to the new one.
    QFile::remove(path);
    Quarn::Config file(path, QString());
    XmlList defaults;
    defaults.set(QStringLiteral("BandwidthValue"), defaultValue, XmlList::eSetModify);
    defaults.set(QStringLiteral("BandwidthUnitIndex"), defaultIndex, XmlList::eSetModify);
    file.set(QStringLiteral("DefaultBandwidth"), defaults, XmlList::eSetModify);
    // With no windows the file has no "ScheduleList" entry at all, rather than an empty one.
    if (!windows.empty()) {
        XmlList list;
        // Names that repeat in a list, "ScheduleItem" and "Day", are set with eSetCreate, so that
        // a second one is added beside the first. The entries that occur once use eSetModify.
        for (Window const& w : windows) {
            XmlList item, bandwidth, days;
            item.set(QStringLiteral("StartTime"), QString::fromLatin1(w.start), XmlList::eSetModify);
            item.set(QStringLiteral("DurationHour"), w.hours, XmlList::eSetModify);
            item.set(QStringLiteral("DurationMinute"), w.minutes, XmlList::eSetModify);
            bandwidth.set(QStringLiteral("BandwidthValue"), w.value, XmlList::eSetModify);
            bandwidth.set(QStringLiteral("BandwidthUnitIndex"), w.index, XmlList::eSetModify);
            item.set(QStringLiteral("Bandwidth"), bandwidth, XmlList::eSetModify);
            for (char const* day : w.days)
                days.set(QStringLiteral("Day"), QString::fromLatin1(day), XmlList::eSetCreate);
            item.set(QStringLiteral("DayList"), days, XmlList::eSetModify);
            list.set(QStringLiteral("ScheduleItem"), item, XmlList::eSetCreate);
        }
        file.set(QStringLiteral("ScheduleList"), list, XmlList::eSetModify);
    }
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes
    // on with the next line.
    ASSERT_TRUE(file.save());
}

// One "SchedulerChangeBandwidth" message as the handler in SetUp() noted it. A value of -1 is the
// expected "no limit"; an item missing from the message is noted as -2, so the two cannot be
// confused.
struct Change {
    int value;
    int index;
    QDateTime when; // on the engine's clock
};

// A real hub, this process attached to it as the engine's creator.
class SchedulerEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the node lives in this folder, the hub must run before its variables
        // and port can be taken over, and the context attaches last.
        sDir = new QTemporaryDir();
        sNode = new HubNode(QStringLiteral("hostm@0001"), sDir->path(), QByteArray(64, 'm'));
        ASSERT_TRUE(sNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        QProcessEnvironment const environment = sNode->environment();
        // This process takes over the node's own settings before the paths are initialised below,
        // so that both sides work with the same home, registry and hub.
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        Quarn::MsgHandlerAttached::setHubPort(sNode->routerPort());
        // The hub may not accept an attachment yet, so up to 100 attempts are made with 100 ms
        // between them, about ten seconds of pauses. A context that failed is deleted and set back
        // to null, which is what the loop and the assertion after it test.
        for (int attempt = 0; attempt < 100 && !sContext; ++attempt) {
            sContext = new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Engine Test"),
                                          QStringLiteral("EngineTest"), QStringLiteral("EngineTest"));
            if (!*sContext) {
                delete sContext;
                sContext = nullptr;
                QThread::msleep(100);
            }
        }
        ASSERT_TRUE(sContext);
    }

    static void TearDownTestSuite()
    {
        // Taken down in the reverse order of the start: the context first, while its hub still
        // runs, then the node, and its folder last.
        delete sContext;
        sContext = nullptr;
        delete sNode;
        sNode = nullptr;
        delete sDir;
        sDir = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sContext);
        mController.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        // The handlers are in place before a test starts an engine, so even the change sent at
        // once on its start is noted.
        mController.addMsgHandler(QStringLiteral("SchedulerChangeBandwidth"),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                                      mtChanges.push_back({msg.get(QStringLiteral("SchedulerBandwidth"), -2),
                                                           msg.get(QStringLiteral("SchedulerBandwidthIndex"), -2),
                                                           SchedulerEngine::now()});
                                      return Quarn::eMsgResultHandled;
                                  })));
        // The lambda copies the pointer `report`, which points to a string literal and so stays
        // valid after this loop has ended.
        for (char const* report : {"SchedulerScheduleFileDoesntExist", "SchedulerNoScheduleLoaded",
                                   "SchedulerFailedToLoadSchedule", "SchedulerFailedToLoadEvent"})
            mController.addMsgHandler(QString::fromLatin1(report),
                                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                          [this, report](Msg const&) {
                                              mtReports.push_back(QString::fromLatin1(report));
                                              return Quarn::eMsgResultHandled;
                                          })));
    }

    void TearDown() override
    {
        // mpoChild stays set after its engine has ended, so the child count tells whether one
        // still runs. This is also the way out for a test that an assertion ended early with its
        // engine running.
        if (mpoChild && mController.childCount() > 0) {
            mpoChild->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
            // The engine gets up to 30 seconds to end before the controller is released.
            serveUntil([this] { return mController.childCount() == 0; }, 30);
        }
        mController.release();
        // The offset belongs to the class and not to one engine, so it would otherwise carry over
        // into whatever uses the engine's clock next.
        SchedulerEngine::setClockOffset(0);
    }

    // Puts the engine's clock at `when` (local time) and starts an engine.
    void start(QString const& file, QDateTime const& when)
    {
        // The clock is moved, not stopped: from here it runs on at its normal pace. The offset is
        // in whole seconds, so the engine may start up to a second away from `when`, which is why
        // EdgeSequences accepts a first change noted up to 1000 ms early.
        SchedulerEngine::setClockOffset(QDateTime::currentDateTime().secsTo(when));
        QString const name = QStringLiteral("Engine Test-sched");
        // The engine object is what the thread executes: it is copied into the thread and called
        // there with the file and the name it was built with.
        mpoChild.reset(new ChildManager::Child(
            boost::shared_ptr<boost::thread>(new boost::thread(SchedulerEngine(file, name))), name,
            ChildManager::Child::eDoNotFreeze, ChildManager::Child::eDoNotShutdownOnExit));
        mController.addChild(mpoChild);
        // Once this has succeeded the engine is ready, and a test may send it messages straight
        // after start().
        ASSERT_TRUE(mController.waitForReady(mpoChild));
    }

    // Waits for at least `count` changes since the list was last cleared, and gives false when the
    // time runs out first. More may have come, so a test that must exclude extra changes compares
    // the size itself.
    bool changes(size_t count, int seconds = 10)
    {
        return serveUntil([this, count] { return mtChanges.size() >= count; }, seconds);
    }

    static QString path(char const* name) { return sDir->filePath(QString::fromLatin1(name)); }
    // 4 May 2026 is a Monday, which is what makes the rows marked "Mon" apply.
    static QDateTime monday(int h, int m, int s) { return QDateTime(QDate(2026, 5, 4), QTime(h, m, s)); }

    // The three pointers are made in SetUpTestSuite() and deleted in TearDownTestSuite(); a null
    // sContext makes SetUp() fail the test at once.
    static inline QTemporaryDir* sDir = nullptr;
    static inline HubNode* sNode = nullptr;
    static inline Quarn::Context* sContext = nullptr;
    ChildManager mController;
    ChildManager::ChildPointer mpoChild;
    std::vector<Change> mtChanges;
    std::vector<QString> mtReports;
};

// The sequences of the schedule's edges, each started a few seconds before them.
TEST_F(SchedulerEngineTest, EdgeSequences)
{
    struct Expected {
        int value;
        int index;
        int atSecond; // seconds after the start moment; -1: at once
    };
    // In the first case the row runs from 08:00 for four hours. At 11:59:55 it is open, so 40 is
    // due at once, and it ends at 12:00:00, five seconds on, with the default -1. In the third the
    // second row opens at 10:00:00 and lasts a minute, so its end is due 5 + 60 = 65 seconds after
    // the start.
    struct Case {
        char const* label;
        QDateTime start;
        std::vector<Window> windows;
        std::vector<Expected> expected;
    } const cases[] = {
        {"already open: its value at once, no default first",
         monday(11, 59, 55),
         {{"08:00:00", 4, 0, 40, 3, {"Mon"}}},
         {{40, 3, -1}, {-1, 0, 5}}},
        {"a later window: default at once, then the window",
         monday(13, 59, 55),
         {{"14:00:00", 1, 0, 7, 6, {"Mon"}}},
         {{-1, 0, -1}, {7, 6, 5}}},
        {"back to back: no default between them",
         monday(9, 59, 55),
         {{"08:00:00", 2, 0, 40, 3, {"Mon"}}, {"10:00:00", 0, 1, 0, 3, {"Mon"}}},
         {{40, 3, -1}, {0, 3, 5}, {-1, 0, 65}}},
        {"across midnight: default when it ends on the next day",
         monday(23, 59, 55),
         {{"23:59:00", 0, 1, 5, 6, {"Mon"}}},
         {{5, 6, -1}, {-1, 0, 5}}},
        {"small letters match no day",
         monday(9, 59, 58),
         {{"10:00:00", 1, 0, 5, 6, {"mon", "tue"}}},
         {}},
    };
    int caseNumber = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // One fixture serves the whole table, so the changes of the previous case have to go
        // first.
        mtChanges.clear();
        // A number in the name gives each case a file of its own: edges0.sch, edges1.sch and so
        // on.
        QString const file = path("edges") + QString::number(caseNumber++) + QStringLiteral(".sch");
        writeSchedule(file, -1, 0, c.windows);
        start(file, c.start);
        if (c.expected.empty()) {
            // The start is 09:59:58, so a wait of three seconds passes the 10:00:00 at which the
            // row would open if its days matched. Not even the default may come.
            EXPECT_FALSE(changes(1, 3));
        } else {
            // A 62-second wait is left out: only the edges within seconds are awaited.
            size_t awaited = 0;
            // The comparison below takes the first `awaited` entries, so an expected change of ten
            // seconds or later has to stand at the end of its list.
            for (Expected const& e : c.expected)
                if (e.atSecond < 10)
                    ++awaited;
            ASSERT_TRUE(changes(awaited, 20)) << mtChanges.size() << " changes";
            for (size_t i = 0; i < awaited; ++i) {
                EXPECT_EQ(mtChanges[i].value, c.expected[i].value) << i;
                EXPECT_EQ(mtChanges[i].index, c.expected[i].index) << i;
                // Milliseconds between the moment a change was due and the moment it was noted. A
                // change due at once has atSecond -1, which counts as 0 here. One due at second 5
                // and noted 6200 ms after the start gives 6200 - 5000 = 1200.
                qint64 const late = c.start.msecsTo(mtChanges[i].when) - 1000LL * std::max(0, c.expected[i].atSecond);
                // Each case starts five seconds before its first edge: a change
                // due at once may come late by as much as the engine takes to
                // start on a loaded machine, and is still told from the edge's.
                EXPECT_GE(late, c.expected[i].atSecond < 0 ? -1000 : 0) << i;
                EXPECT_LT(late, 4000) << i;
            }
        }
        // The engine of this case must be gone before the next start() moves the common clock and
        // replaces mpoChild.
        mpoChild->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
        ASSERT_TRUE(serveUntil([this] { return mController.childCount() == 0; }, 30));
        // Compared once the engine has ended, so a change too many is found as well, such as a
        // default sent between two rows that follow each other without a gap.
        EXPECT_EQ(mtChanges.size(), [&] {
            size_t n = 0;
            for (Expected const& e : c.expected)
                n += e.atSecond < 10 ? 1 : 0;
            return n;
        }());
    }
}

// No schedule file: unlimited, as a destination without a schedule always was;
// a file named later then runs its timers.
TEST_F(SchedulerEngineTest, MissingFileMeansNoLimitUntilAFileIsNamed)
{
    // Two seconds before 10:00:00, which is when the 08:00 row of the file named later ends after
    // its two hours. That end is the third change waited for.
    start(path("absent.sch"), monday(9, 59, 58));
    ASSERT_TRUE(changes(1));
    EXPECT_EQ(mtChanges[0].value, -1);
    writeSchedule(path("later.sch"), 30, 3, {{"08:00:00", 2, 0, 9, 6, {"Mon"}}});
    XmlList body;
    body.set(QStringLiteral("ScheduleFileName"), path("later.sch"), XmlList::eSetModify);
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    ASSERT_TRUE(changes(3));
    EXPECT_EQ(mtChanges[1].value, 9) << "the open window of the new file";
    EXPECT_EQ(mtChanges[2].value, 30) << "its end, on the engine's timers";
    EXPECT_EQ(mtChanges[2].index, 3);
    // Only the first report is looked at; it belongs to the start with the absent file.
    EXPECT_EQ(mtReports.front(), QStringLiteral("SchedulerScheduleFileDoesntExist"));
}

// A schedule replaced by none (a destination whose schedule was taken away)
// lifts its limit at once; one replaced by a file whose windows are all
// later starts from that file's default.
TEST_F(SchedulerEngineTest, AScheduleTakenAwayLiftsItsLimit)
{
    // At 10:00 the row from 08:00 to 12:00 is open, so its limit of 2 is expected first and the
    // file's default of 8 is not.
    writeSchedule(path("slow.sch"), 8, 6, {{"08:00:00", 4, 0, 2, 6, {"Mon"}}});
    writeSchedule(path("later.sch"), 30, 3, {{"20:00:00", 1, 0, 9, 6, {"Mon"}}});
    start(path("slow.sch"), monday(10, 0, 0));
    ASSERT_TRUE(changes(1));
    EXPECT_EQ(mtChanges[0].value, 2);
    XmlList body;
    // No test writes gone.sch, so this names a file that does not exist while a limit is in force.
    body.set(QStringLiteral("ScheduleFileName"), path("gone.sch"), XmlList::eSetModify);
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    ASSERT_TRUE(changes(2));
    EXPECT_EQ(mtChanges[1].value, -1) << "no schedule, no limit";
    // The same body is used again: eSetModify replaces the name set before, so the message carries
    // a single file name.
    body.set(QStringLiteral("ScheduleFileName"), path("later.sch"), XmlList::eSetModify);
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    ASSERT_TRUE(changes(3));
    EXPECT_EQ(mtChanges[2].value, 30) << "the new file's default until its window";
    EXPECT_EQ(mtChanges[2].index, 3);
}

// Goes through four files with up to three engines, one after the other. A reload without a name
// brings no change, so the second change is already that of second.sch. A file whose rows cannot
// be loaded ends its engine, and a file of another kind is reported as holding no schedule.
TEST_F(SchedulerEngineTest, ReloadsAndFileFaults)
{
    writeSchedule(path("first.sch"), -1, 0, {{"08:00:00", 4, 0, 100, 3, {"Mon"}}});
    writeSchedule(path("second.sch"), -1, 0, {{"09:00:00", 4, 0, 200, 3, {"Mon"}}});
    start(path("first.sch"), monday(10, 0, 0));
    ASSERT_TRUE(changes(1));
    XmlList body;
    body.set(QStringLiteral("ScheduleFileName"), QString(), XmlList::eSetModify);
    // Sent directly before the reload with a real name. Had it brought a change of its own, that
    // would stand at index 1 in place of 200.
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    body.set(QStringLiteral("ScheduleFileName"), path("second.sch"), XmlList::eSetModify);
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    ASSERT_TRUE(changes(2));
    EXPECT_EQ(mtChanges[0].value, 100);
    EXPECT_EQ(mtChanges[1].value, 200);

    // Interleaved rows fail today's load: reported, and the engine ends.
    mpoChild->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
    ASSERT_TRUE(serveUntil([this] { return mController.childCount() == 0; }, 30));
    mtReports.clear();
    mtChanges.clear();
    // The row of 12:00 stands before the one of 11:00, so the rows are not in the order of their
    // times. Both lie after the start at 10:00.
    writeSchedule(path("interleaved.sch"), -1, 0,
                  {{"12:00:00", 1, 0, 1, 3, {"Mon"}}, {"11:00:00", 1, 0, 2, 3, {"Mon"}}});
    start(path("interleaved.sch"), monday(10, 0, 0));
    // No "SchedulerShutDown" is sent here: the engine has to end by itself.
    ASSERT_TRUE(serveUntil([this] { return mController.childCount() == 0; }, 30));
    // An ASSERT, because the two lines after it index the list. The fault of the single event is
    // expected ahead of the one for the whole schedule.
    ASSERT_GE(mtReports.size(), 2u);
    EXPECT_EQ(mtReports[0], QStringLiteral("SchedulerFailedToLoadEvent"));
    EXPECT_EQ(mtReports[1], QStringLiteral("SchedulerFailedToLoadSchedule"));

    // A job schedule file has no default bandwidth.
    mtReports.clear();
    Quarn::Config job(path("job.sch"), QString());
    // The only entry the file gets, so there is no "DefaultBandwidth" to be found in it.
    job.set(QStringLiteral("ScheduleElement"), XmlList(), XmlList::eSetCreate);
    ASSERT_TRUE(job.save());
    start(path("job.sch"), monday(10, 0, 0));
    ASSERT_TRUE(serveUntil([this] { return !mtReports.empty(); }, 10));
    EXPECT_EQ(mtReports[0], QStringLiteral("SchedulerNoScheduleLoaded"));
}

// A thread's engine is reached only through its creator's link, so a message
// from any other context comes to it passed on by the creator with its own
// source kept. Such a "SchedulerShutDown" or "ChangeScheduleFile" changes
// nothing; the creator's own are obeyed.
TEST_F(SchedulerEngineTest, ObeysOnlyItsCreator)
{
    // The limits differ on purpose, 100, 300 and 200: the value of a change tells whose file the
    // engine took.
    writeSchedule(path("own.sch"), -1, 0, {{"08:00:00", 4, 0, 100, 3, {"Mon"}}});
    writeSchedule(path("theirs.sch"), -1, 0, {{"09:00:00", 4, 0, 300, 3, {"Mon"}}});
    writeSchedule(path("next.sch"), -1, 0, {{"09:00:00", 4, 0, 200, 3, {"Mon"}}});
    start(path("own.sch"), monday(10, 0, 0));
    ASSERT_TRUE(changes(1));
    EXPECT_EQ(mtChanges[0].value, 100);

    // The handlers stay with mController until TearDown(), after this function's local variables
    // are gone, so they share the ownership of the list instead of referring to it.
    auto const relayed = std::make_shared<std::vector<Quarn::MsgAddress>>();
    for (char const* name : {"SchedulerShutDown", "ChangeScheduleFile"})
        mController.addMsgHandler(QString::fromLatin1(name),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this, relayed](Msg const& msg) {
                                      relayed->push_back(msg.source());
                                      // The message is built anew with the first sender as its
                                      // source. mpoChild->send() is kept for what the creator
                                      // itself has to say.
                                      Msg(Quarn::Authorization(), msg.source(), mpoChild->address(), msg.name(),
                                          msg.body())
                                          .send();
                                      return Quarn::eMsgResultHandled;
                                  })));
    HubLineProgram other;
    QStringList const arguments{QStringLiteral("--name"), QStringLiteral("Other"), QStringLiteral("--group"),
                                QStringLiteral("Other")};
    ASSERT_TRUE(other.start(QStringLiteral(QUARN_MSG_HELPER), arguments, sNode->environment(), 30000));
    // The helper is given commands only after it has printed that it is attached.
    ASSERT_GE(other.waitFor([](QString const& l) { return l.startsWith(QStringLiteral("attached ")); }), 0);
    XmlList body;
    body.set(QStringLiteral("ScheduleFileName"), path("theirs.sch"), XmlList::eSetModify);
    // The helper takes the body as hexadecimal text of its binary form; a "-" stands in its place
    // for the shutdown, which has no body.
    other.command(QStringLiteral("send - EngineTest EngineTest ChangeScheduleFile - ") +
                  QString::fromLatin1(body.toBinary().toHex()));
    other.command(QStringLiteral("send - EngineTest EngineTest SchedulerShutDown - -"));
    // Both foreign messages have been passed on before the creator sends its own, so the creator's
    // message can show that the two before it had no effect.
    ASSERT_TRUE(serveUntil([relayed] { return relayed->size() == 2; }, 30));
    EXPECT_TRUE(relayed->at(0).isValid());
    EXPECT_NE(relayed->at(0), mpoChild->address());

    // The creator's change comes after both on the same link: the engine
    // still runs, and only the creator's file took effect.
    body.set(QStringLiteral("ScheduleFileName"), path("next.sch"), XmlList::eSetModify);
    mpoChild->send(QStringLiteral("ChangeScheduleFile"), body, QString());
    ASSERT_TRUE(changes(2));
    EXPECT_EQ(mtChanges[1].value, 200);
    EXPECT_EQ(mController.childCount(), 1u);
    mpoChild->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
    ASSERT_TRUE(serveUntil([this] { return mController.childCount() == 0; }, 30));
    // Counted after the engine has ended, when a late change to 300 would have had its time to
    // arrive.
    EXPECT_EQ(mtChanges.size(), 2u) << "nothing from the other context's file";
    other.kill();
}

// The editor window drives its widgets by their object names.
// The application object, made once before the first widget.
struct Application {
    Application()
    {
        // A second EditorWindow finds the object made by the first and keeps it, as Qt allows one
        // application object at a time.
        if (qApp)
            return;
        // Offscreen unless the caller chose a screen (xvfb-run with xcb).
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Static, because QApplication goes on referring to argc and argv for as long as it lives,
        // which is longer than this constructor runs.
        static int argc = 1;
        static char name[] = "microscheduler_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
};

// The base class is constructed before the member moWindow, and that order is the point of the
// inheritance: a widget may not be made before the application object exists.
class EditorWindow : private Application {
public:
    EditorWindow() { moWindow.setInitialLayout(); }
    // Looks a widget up by object name and type, at any depth below the window. If the name is
    // unknown or the type differs, the test fails with that name in its message and null is
    // returned.
    template <typename T>
    T* get(char const* name)
    {
        T* const widget = moWindow.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Fills in the input widgets as a user would and then adds the row. `unit` is a position in
    // the unit box, not the index written to the file.
    void add(char const* start, int hours, int minutes, int value, int unit, std::vector<char const*> const& days)
    {
        get<QTimeEdit>("ScheduleStartTime")->setTime(QTime::fromString(QString::fromLatin1(start), QStringLiteral("hh:mm:ss")));
        get<QSpinBox>("ScheduleDurationHour")->setValue(hours);
        get<QSpinBox>("ScheduleDurationMinute")->setValue(minutes);
        get<QSpinBox>("ScheduleBandwidth")->setValue(value);
        get<QComboBox>("ScheduleBandwidthUnit")->setCurrentIndex(unit);
        // All seven boxes are set, the unwanted ones to off, so no day is left over from the row
        // added before.
        for (char const* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})
            get<QCheckBox>((std::string("Schedule") + day).c_str())
                ->setChecked(std::find_if(days.begin(), days.end(), [day](char const* d) {
                                 return std::strcmp(d, day) == 0;
                             }) != days.end());
        moWindow.addSchedule();
    }
    // The texts come in the order shown, which is the order of adding until a save sorts them.
    QStringList rows()
    {
        QStringList texts;
        QListWidget* const list = get<QListWidget>("ScheduleOverview");
        for (int i = 0; i < list->count(); ++i)
            texts.append(list->item(i)->text());
        return texts;
    }
    // Saves to `path`; the text of a message box shown meanwhile, if any.
    bool save(QString const& path, QString& box)
    {
        get<QLineEdit>("ScheduleFileName")->setText(path);
        QTimer closer;
        // A message box shown while saving runs its own event loop and would wait for a user. The
        // timer keeps firing inside that loop every 20 ms, copies the text and closes the box.
        // When none appears `box` stays as it was, so a caller that uses it twice clears it in
        // between.
        QObject::connect(&closer, &QTimer::timeout, [&box] {
            if (QWidget* const modal = QApplication::activeModalWidget()) {
                if (auto* message = qobject_cast<QMessageBox*>(modal))
                    box = message->text();
                modal->close();
            }
        });
        closer.start(20);
        return moWindow.saveScheduleXmlFromUi();
    }
    Scheduler moWindow;
};

// Follows one schedule from the widgets to the file, through the engine, and back into a second
// editor. The row of 09:59 is added last so that the sorting on save can be seen: it stands at
// index 1 before and at index 0 after.
TEST_F(SchedulerEngineTest, EditorRowsSaveAndTheEngineRunsThem)
{
    EditorWindow editor;
    editor.add("10:00:00", 1, 0, 5, 0, {});
    EXPECT_TRUE(editor.rows().isEmpty()) << "a row without a day";
    editor.add("11:00:00", 1, 0, 9, 1, {"Mon"});
    editor.add("09:59:00", 0, 1, 7, 1, {"Mon", "Wed"});
    ASSERT_EQ(editor.rows().size(), 2);
    // The text names the unit, lists the days in the order of the week and ends with a blank after
    // the last one.
    EXPECT_EQ(editor.rows()[1],
              QStringLiteral("Start time: 09:59:00; Duration: 0 hours 1 minutes; Bandwidth: 7 Mb/s; Scheduled days: Mon Wed "));
    // QUARN_SCREENSHOTS names a folder for a picture of the window.
    if (qEnvironmentVariableIsSet("QUARN_SCREENSHOTS")) {
        editor.moWindow.resize(760, 420);
        editor.moWindow.show();
        editor.moWindow.grab().save(qEnvironmentVariable("QUARN_SCREENSHOTS") + QStringLiteral("/microscheduler.png"));
    }
    QString box;
    QString const file = path("edited.sch");
    ASSERT_TRUE(editor.save(file, box));
    EXPECT_TRUE(box.isEmpty());
    // The first 20 characters are "Start time: " with 12 and the time with 8.
    EXPECT_EQ(editor.rows()[0].left(20), QStringLiteral("Start time: 09:59:00")) << "rows sorted by their text";

    // The engine reads the same windows: the 09:59 window is open at 09:59:58.
    start(file, monday(9, 59, 58));
    // The row opened at 09:59 and lasts a minute, so its limit is due at once and its end two
    // seconds after the start. The row of 11:00 plays no part.
    ASSERT_TRUE(changes(2));
    EXPECT_EQ(mtChanges[0].value, 7);
    EXPECT_EQ(mtChanges[0].index, 6);
    EXPECT_EQ(mtChanges[1].value, -1) << "the default the editor writes";
    EXPECT_EQ(mtChanges[1].index, 0);

    // Read back into the editor: the same rows.
    EditorWindow reader;
    ASSERT_TRUE(reader.moWindow.loadScheduleXml(file));
    EXPECT_EQ(reader.rows(), editor.rows());
}

// Covers the parts of the editor that need no engine: the warning on save, the state file and the
// completion of file names. The overlap is 08:00 to 10:00 against 09:00 to 09:30 on the same day.
// It is only a warning, as the save still returns true.
TEST_F(SchedulerEngineTest, EditorWarnsOfOverlapsAndKeepsItsState)
{
    EditorWindow editor;
    editor.add("08:00:00", 2, 0, 1, 0, {"Mon"});
    editor.add("09:00:00", 0, 30, 2, 0, {"Mon"});
    QString box;
    ASSERT_TRUE(editor.save(path("overlap.sch"), box));
    EXPECT_EQ(box, QStringLiteral("Row 0 and row 1 have overlapping events"));

    EditorWindow wrapping;
    wrapping.add("22:00:00", 3, 0, 1, 0, {"Mon"});
    wrapping.add("23:30:00", 0, 30, 2, 0, {"Mon"});
    box.clear();
    ASSERT_TRUE(wrapping.save(path("wrapping.sch"), box));
    EXPECT_TRUE(box.isEmpty()) << "the first row's end wraps to 01:00";

    // The screen state round-trips.
    editor.get<QCheckBox>("ScheduleTue")->setChecked(true);
    editor.get<QSpinBox>("ScheduleBandwidth")->setValue(77);
    QString const state = editor.moWindow.captureScreenState();
    EXPECT_TRUE(state.endsWith(QStringLiteral(".schtmp")));
    EditorWindow restored;
    restored.moWindow.restoreScreenState(state);
    EXPECT_EQ(restored.rows(), editor.rows()) << qPrintable(restored.rows().join(QLatin1Char('|'))) << " / "
                                              << qPrintable(editor.rows().join(QLatin1Char('|')));
    EXPECT_TRUE(restored.get<QCheckBox>("ScheduleTue")->isChecked());
    EXPECT_FALSE(restored.get<QCheckBox>("ScheduleWed")->isChecked());
    EXPECT_EQ(restored.get<QSpinBox>("ScheduleBandwidth")->value(), 77);
    // The captured state is a file on disk, and the test that asked for it removes it.
    QFile::remove(state);

    // A typed file name loses its blanks and gains ".sch".
    struct {
        char const* typed;
        // The blanks go from inside the name too, and ".SCH" in capitals does not count as the
        // ending, so ".sch" is added after it.
        char const* name;
    } const names[] = {{" my  week ", "myweek.sch"}, {"night.sch", "night.sch"}, {"night.SCH", "night.SCH.sch"}};
    for (auto const& n : names) {
        editor.get<QLineEdit>("ScheduleFileName")->setText(QString::fromLatin1(n.typed));
        editor.moWindow.addFileExtension();
        EXPECT_EQ(editor.get<QLineEdit>("ScheduleFileName")->text(), QString::fromLatin1(n.name)) << n.typed;
    }
}

} // namespace
