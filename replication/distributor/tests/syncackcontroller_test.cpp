#include "replication/distributor/syncackcontroller.h"

#include "replication/distributor/channelcollector.h"
#include "replication/distributor/memoryloglist.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/tests/testhub.h"
#include "replication/distributor/tests/dispatchtesthub.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::uint32_t const DELAY = 200;

// A controller over a clock the test moves and recorders for everything it
// sends out; tick() delivers the heartbeat the controller last armed.
class SyncAckControllerTest : public ::testing::Test {
protected:
    SyncAckControllerTest() : moController(hooks()) { moController.setup(nullptr, DELAY); }

    SyncAckController::Hooks hooks()
    {
        SyncAckController::Hooks hooks;
        hooks.now = [this] { return mulNow; };
        hooks.armTimer = [this](unsigned int period) { mtArmed.push_back(period); };
        hooks.sendAck = [this](std::uint64_t sequence) { mtAcks.push_back(sequence); };
        hooks.systemLog = [this](QString const& text) { mtLog.append(text); };
        hooks.reportGoneAsync = [this](bool value) { mtReports.push_back(value); };
        return hooks;
    }

    void advance(std::uint64_t milliseconds) { mulNow += milliseconds; }

    // One timer period passes and its tick arrives, when one is armed.
    void tick()
    {
        advance(static_cast<std::uint64_t>(moController.timerPeriod()));
        if (moController.timerRunning())
            moController.heartbeat();
    }

    // count records from first on, each acknowledged by its destinations at once.
    void addAcked(std::uint64_t first, int count)
    {
        for (int i = 0; i < count; ++i) {
            moController.add(first + static_cast<std::uint64_t>(i));
            moController.ack(first + static_cast<std::uint64_t>(i));
        }
    }

    // count records from first on that time out, and their late acknowledgements.
    void addTimedOut(std::uint64_t first, int count)
    {
        for (int i = 0; i < count; ++i)
            moController.add(first + static_cast<std::uint64_t>(i));
        for (int i = 0; i < 3; ++i)
            tick();
        for (int i = 0; i < count; ++i)
            moController.ack(first + static_cast<std::uint64_t>(i));
    }

    std::uint64_t mulNow = 1000;
    std::vector<unsigned int> mtArmed;
    std::vector<std::uint64_t> mtAcks;
    QStringList mtLog;
    std::vector<bool> mtReports;
    SyncAckController moController;
};

} // namespace

TEST_F(SyncAckControllerTest, TimerPeriodIsHalfTheDelayAndNeverZero)
{
    struct Case {
        std::uint32_t delay;
        int period;
    };
    for (Case const c : {Case{200, 100}, Case{201, 100}, Case{3, 1}, Case{2, 1}, Case{1, 1}, Case{0, 1}}) {
        moController.setup(nullptr, c.delay);
        EXPECT_EQ(moController.timerPeriod(), c.period) << c.delay;
        EXPECT_EQ(moController.maxDelay(), c.delay);
    }
}

TEST_F(SyncAckControllerTest, DestinationAckWithinTheDelayReachesTheDriverOnceAtThatMoment)
{
    moController.add(7);
    EXPECT_TRUE(mtAcks.empty());
    EXPECT_EQ(mtArmed, std::vector<unsigned int>{100});
    EXPECT_EQ(moController.expectedAcks(), 1);

    tick();
    advance(90);
    EXPECT_TRUE(mtAcks.empty());
    moController.ack(7);
    EXPECT_EQ(mtAcks, std::vector<std::uint64_t>{7});
    EXPECT_EQ(moController.expectedAcks(), 0);

    // A repeated acknowledgement and later ticks send nothing more, and the
    // timer stops with nothing expected.
    moController.ack(7);
    tick();
    tick();
    EXPECT_EQ(mtAcks, std::vector<std::uint64_t>{7});
    EXPECT_EQ(moController.sampleTimeouts(), 0u);
    EXPECT_FALSE(moController.timerRunning());

    // The next record arms it again.
    std::size_t const armed = mtArmed.size();
    moController.add(8);
    EXPECT_TRUE(moController.timerRunning());
    EXPECT_EQ(mtArmed.size(), armed + 1);
}

TEST_F(SyncAckControllerTest, SlowDestinationIsReleasedByTheFirstTickPastTheDelay)
{
    moController.add(0x10);
    tick(); // age 100
    tick(); // age 200: not older than the delay yet
    EXPECT_TRUE(mtAcks.empty());
    EXPECT_EQ(moController.sampleTimeouts(), 0u);
    tick(); // age 300
    EXPECT_EQ(mtAcks, std::vector<std::uint64_t>{0x10});
    EXPECT_EQ(moController.sampleTimeouts(), 1u);
    EXPECT_EQ(moController.expectedAcks(), 1);

    // Further ticks neither send again nor count again; the late destination
    // acknowledgement only settles the count.
    tick();
    EXPECT_EQ(mtAcks.size(), 1u);
    EXPECT_EQ(moController.sampleTimeouts(), 1u);
    moController.ack(0x10);
    EXPECT_EQ(mtAcks.size(), 1u);
    EXPECT_EQ(moController.expectedAcks(), 0);
    EXPECT_FALSE(moController.goneAsync());
}

TEST_F(SyncAckControllerTest, TickLooksOnlyAtTheRecordsStillExpected)
{
    moController.add(1);
    advance(150);
    moController.add(2);
    addAcked(3, 5);
    advance(60); // 1 is 210 ms old, 2 only 60 ms
    moController.heartbeat();
    EXPECT_EQ(mtAcks, (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 1}));
    EXPECT_EQ(moController.sampleTimeouts(), 1u);
    advance(150);
    moController.heartbeat();
    EXPECT_EQ(mtAcks.back(), 2u);
    EXPECT_EQ(moController.sampleTimeouts(), 2u);
}

TEST_F(SyncAckControllerTest, UnexpectedAckChangesNothing)
{
    moController.add(1);
    moController.ack(99);
    EXPECT_TRUE(mtAcks.empty());
    EXPECT_EQ(moController.expectedAcks(), 1);
    EXPECT_EQ(moController.sampleSize(), 1);
}

TEST_F(SyncAckControllerTest, FiftyFirstTimeoutFallsBackAndFewerThanTwentyFiveReturns)
{
    // Fifty time-outs keep the controller waiting.
    addTimedOut(1, 50);
    ASSERT_EQ(moController.sampleTimeouts(), 50u);
    mtAcks.clear();
    moController.add(100);
    EXPECT_FALSE(moController.goneAsync());
    EXPECT_TRUE(mtAcks.empty());
    moController.ack(100);
    mtAcks.clear();

    // The 51st makes the next record fall back, with one report.
    addTimedOut(200, 1);
    ASSERT_EQ(moController.sampleTimeouts(), 51u);
    mtAcks.clear();
    moController.add(300);
    EXPECT_TRUE(moController.goneAsync());
    EXPECT_EQ(mtAcks, std::vector<std::uint64_t>{300});
    EXPECT_EQ(mtLog, QStringList{SyncAckController::FALL_BACK_TEXT});
    EXPECT_EQ(mtReports, std::vector<bool>{true});

    // Every following record goes to the driver at once, and its own
    // destination acknowledgement sends nothing more.
    moController.add(301);
    moController.ack(300);
    moController.ack(301);
    EXPECT_EQ(mtAcks, (std::vector<std::uint64_t>{300, 301}));
    EXPECT_EQ(mtLog.size(), 1);
    EXPECT_EQ(mtReports.size(), 1u);

    // A record already released still counts when its destinations are slow.
    moController.add(302);
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(moController.sampleTimeouts(), 52u);
    EXPECT_EQ(mtAcks.size(), 3u);
    moController.ack(302);

    // Fast destinations push the time-outs out of the sample; between 25
    // and 50 the controller stays fallen back.
    std::uint64_t next = 1000;
    while (moController.sampleTimeouts() >= 25) {
        addAcked(next++, 1);
        ASSERT_TRUE(moController.goneAsync());
        ASSERT_LT(next, 5000u);
    }
    EXPECT_EQ(moController.sampleTimeouts(), 24u);
    EXPECT_EQ(mtReports.size(), 1u);

    // The next record returns to waiting, once.
    mtAcks.clear();
    moController.add(next);
    EXPECT_FALSE(moController.goneAsync());
    EXPECT_TRUE(mtAcks.empty());
    EXPECT_EQ(mtLog, (QStringList{SyncAckController::FALL_BACK_TEXT, SyncAckController::RETURN_TEXT}));
    EXPECT_EQ(mtReports, (std::vector<bool>{true, false}));
    moController.ack(next);
    addAcked(next + 1, 10);
    EXPECT_EQ(mtReports.size(), 2u);
}

TEST_F(SyncAckControllerTest, SampleIsPrunedToItsSizeOverAcknowledgedRecords)
{
    addTimedOut(1, 10);
    addAcked(100, SyncAckController::SAMPLE_SIZE);
    EXPECT_EQ(moController.sampleSize(), SyncAckController::SAMPLE_SIZE);
    EXPECT_EQ(moController.sampleTimeouts(), 0u);
    EXPECT_EQ(moController.expectedAcks(), 0);
}

TEST_F(SyncAckControllerTest, RecordNeverAcknowledgedLeavesTheSampleOnceTimedOut)
{
    // A record waiting within its delay holds the sample open.
    moController.add(1);
    addAcked(2, SyncAckController::SAMPLE_SIZE);
    EXPECT_EQ(moController.sampleSize(), SyncAckController::SAMPLE_SIZE + 1);

    // Once timed out it reaches the driver and leaves with the next record,
    // its time-out and expected acknowledgement with it.
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(mtAcks.back(), 1u);
    EXPECT_EQ(moController.sampleTimeouts(), 1u);
    addAcked(5000, 1);
    EXPECT_EQ(moController.sampleSize(), SyncAckController::SAMPLE_SIZE);
    EXPECT_EQ(moController.sampleTimeouts(), 0u);
    EXPECT_EQ(moController.expectedAcks(), 0);

    // Its destinations' acknowledgement comes too late to change anything.
    std::size_t const sent = mtAcks.size();
    moController.ack(1);
    EXPECT_EQ(mtAcks.size(), sent);
    EXPECT_EQ(moController.expectedAcks(), 0);
    tick();
    EXPECT_FALSE(moController.timerRunning());
}

TEST_F(SyncAckControllerTest, RepeatedSequenceReplacesItsRecordWithExactCounts)
{
    moController.add(5);
    for (int i = 0; i < 3; ++i)
        tick();
    ASSERT_EQ(moController.sampleTimeouts(), 1u);
    moController.add(5);
    EXPECT_EQ(moController.sampleSize(), 1);
    EXPECT_EQ(moController.sampleTimeouts(), 0u);
    EXPECT_EQ(moController.expectedAcks(), 1);
    moController.ack(5);
    EXPECT_EQ(moController.expectedAcks(), 0);
}

// Without its own sendAck the controller acknowledges through the collector
// it was set up with. A collector whose port is not open fails the
// acknowledgement, which changes nothing in the controller's counts.
TEST(SyncAckControllerCollectorTest, AcknowledgementFailedByTheCollectorCountsAsSent)
{
    ChannelCollector collector(QStringLiteral("Distributor Collector Sync"), false, std::make_shared<MemoryLogList>());
    std::uint64_t now = 1000;
    SyncAckController::Hooks hooks;
    hooks.now = [&now] { return now; };
    hooks.armTimer = [](unsigned int) {};
    SyncAckController controller(hooks);
    controller.setup(&collector, DELAY);
    controller.add(1);
    now += 2 * DELAY;
    controller.heartbeat();
    EXPECT_EQ(controller.sampleTimeouts(), 1u);
    controller.heartbeat();
    controller.ack(1);
    EXPECT_EQ(controller.expectedAcks(), 0);
    EXPECT_EQ(controller.sampleTimeouts(), 1u);
}

// The heartbeat as the controller's context receives it: the process's timer
// sends "SyncHaertbeat" to the handler the controller registered. The timer
// thread ends with the process's first context, so this runs in a process of
// its own.
TEST(SyncAckControllerTimerTest, HeartbeatMessagesReleaseASlowRecord)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("SyncAckTest"));
                if (!context) {
                    ADD_FAILURE() << "no context";
                } else {
                    std::vector<std::uint64_t> acks;
                    SyncAckController::Hooks hooks;
                    hooks.sendAck = [&acks](std::uint64_t sequence) { acks.push_back(sequence); };
                    hooks.systemLog = [](QString const&) {};
                    hooks.reportGoneAsync = [](bool) {};
                    SyncAckController controller(hooks);
                    controller.setup(nullptr, 20);

                    // Acknowledged in time: the ticks then find nothing more
                    // to do and the timer stops.
                    controller.add(1);
                    controller.ack(1);
                    class Stopped : public Quarn::MsgCondition {
                    public:
                        explicit Stopped(std::function<bool()> test) : mtTest(std::move(test)) {}
                        bool done() override
                        {
                            meResult = Quarn::eMsgResultOk;
                            return mtTest();
                        }

                    private:
                        std::function<bool()> mtTest;
                    };
                    Stopped stopped([&controller] { return !controller.timerRunning(); });
                    EXPECT_EQ(Quarn::Msg::wait(stopped, 10), Quarn::eMsgResultOk);
                    EXPECT_EQ(acks, std::vector<std::uint64_t>{1});

                    // Never acknowledged: a tick releases it after the delay.
                    std::uint64_t const added = Quarn::Context::systemTime();
                    controller.add(2);
                    Stopped released([&acks] { return acks.size() == 2; });
                    EXPECT_EQ(Quarn::Msg::wait(released, 10), Quarn::eMsgResultOk);
                    EXPECT_GT(Quarn::Context::systemTime() - added, 20u);
                    EXPECT_EQ(acks.back(), 2u);
                    EXPECT_EQ(controller.sampleTimeouts(), 1u);
                    EXPECT_TRUE(controller.timerRunning());
                    controller.ack(2);
                    EXPECT_EQ(Quarn::Msg::wait(stopped, 10), Quarn::eMsgResultOk);
                }
            }
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The fall-back and the return reach the node statistics through a real hub:
// a context of this process attached as "NodeMetrics" in group "Stats"
// receives the two "SyncGoneAsync" messages. Also in a process of its own, so
// that the hub's contexts end with it.
TEST(SyncAckControllerStatisticsTest, ModeChangesReachTheNodeStatistics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                DispatchTestHub hub;
                if (!hub.start()) {
                    ADD_FAILURE() << "no hub";
                } else {
                    std::promise<bool> attached;
                    std::vector<bool> received;
                    std::thread statistics([&attached, &received] {
                        Quarn::Context context(Quarn::Context::eContextAttached, 0, QStringLiteral("Stats Test"),
                                               SyncAckController::STATISTICS_CONTEXT,
                                               SyncAckController::STATISTICS_GROUP);
                        attached.set_value(static_cast<bool>(context));
                        if (!context)
                            return;
                        for (int i = 0; i < 2; ++i) {
                            Quarn::Msg const message = Quarn::Msg::wait(SyncAckController::GONE_ASYNC, 20);
                            if (!message)
                                return;
                            received.push_back(message.get(SyncAckController::GONE_ASYNC_VALUE, !received.empty()));
                        }
                    });
                    if (attached.get_future().get()) {
                        std::uint64_t now = 1000;
                        SyncAckController::Hooks hooks;
                        hooks.now = [&now] { return now; };
                        hooks.armTimer = [](unsigned int) {};
                        hooks.sendAck = [](std::uint64_t) {};
                        SyncAckController controller(hooks);
                        controller.setup(nullptr, DELAY);
                        for (std::uint64_t sequence = 1; sequence <= 51; ++sequence)
                            controller.add(sequence);
                        now += 2 * DELAY;
                        controller.heartbeat();
                        std::uint64_t sequence = 100;
                        controller.add(sequence);
                        EXPECT_TRUE(controller.goneAsync());
                        while (controller.goneAsync() && sequence < 5000) {
                            controller.ack(sequence);
                            controller.add(++sequence);
                        }
                        EXPECT_FALSE(controller.goneAsync());
                    } else {
                        ADD_FAILURE() << "no statistics context";
                    }
                    statistics.join();
                    EXPECT_EQ(received, (std::vector<bool>{true, false}));
                }
            }
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
