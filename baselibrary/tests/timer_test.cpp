/*
 * Checks that timers arrive as messages with the right name, cookie and order, and that replacing,
 * cancelling and shutting down behave as promised. Each test body runs in a child process started
 * by an exit test, since the timer thread cannot be started again once it has been shut down.
 * Inside the child a standalone context receives the timers, and the exit status carries the
 * verdict back to the parent. Delays are in milliseconds, the limits for waiting in seconds.
 */
#include "baselibrary/timer.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace Quarn;

namespace {

// Far above the delays the tests wait out, so a loaded machine does not fail them.
int const LIMIT_SECONDS = 10;

// The timer thread lives once per process and its shutdown is final, so each
// test runs in a process of its own, inside that process's first context.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mEnvironment.isValid()); }

    // Runs the body in a child process and passes when that child exits with 0. Failed checks in
    // the child are not seen by the parent, so they are turned into exit code 1. The context is
    // closed before the exit, so its own clean-up is part of what is run.
    static void inOwnProcess(std::function<void()> const& body)
    {
        // This style starts the test program afresh for the child instead of only forking it, so
        // no thread or context of the parent is carried over. The fixture is set up again there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                {
                    Context context(Context::eContextStandalone, 0, QStringLiteral("TimerTest"));
                    if (context && Context::id() == 1)
                        body();
                    else
                        ADD_FAILURE() << "no first context";
                }
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Returns whichever of the names comes first, which lets a test check the order of arrival.
    static Msg next(QStringList const& names) { return Msg::wait(names, LIMIT_SECONDS); }

    QuarnTest::HubEnvironment mEnvironment;
};

} // namespace

TEST_F(TimerTest, TimersArriveInDueOrderWithTheirNamesAndCookies)
{
    inOwnProcess([] {
        QStringList const names{QStringLiteral("Slow"), QStringLiteral("Fast")};
        // The slower timer is set first: if timers came in the order of setting, "Slow" would
        // arrive first. Due at 300 and 100, they must come the other way round.
        ASSERT_TRUE(Timer::set(QStringLiteral("Slow"), 300, QStringLiteral("slow cookie")));
        ASSERT_TRUE(Timer::set(QStringLiteral("Fast"), 100, QStringLiteral("fast cookie")));
        Msg const first = next(names);
        EXPECT_EQ(first.name(), QStringLiteral("Fast"));
        EXPECT_EQ(first.getCookie(), QStringLiteral("fast cookie"));
        EXPECT_TRUE(first.body().isEmpty());
        Msg const second = next(names);
        EXPECT_EQ(second.name(), QStringLiteral("Slow"));
        EXPECT_EQ(second.getCookie(), QStringLiteral("slow cookie"));

        // Equal due times keep the order of setting.
        QStringList const zero{QStringLiteral("A"), QStringLiteral("B")};
        ASSERT_TRUE(Timer::set(QStringLiteral("A"), 0, QStringLiteral("a")));
        ASSERT_TRUE(Timer::set(QStringLiteral("B"), 0, QStringLiteral("b")));
        // Both wait for either name, so a swapped pair would be noticed.
        EXPECT_EQ(next(zero).name(), QStringLiteral("A"));
        EXPECT_EQ(next(zero).name(), QStringLiteral("B"));
    });
}

TEST_F(TimerTest, ReplacedTimerFiresOnceAndCancelledTimerNever)
{
    inOwnProcess([] {
        QStringList const names{QStringLiteral("Again"), QStringLiteral("Gone"), QStringLiteral("Marker")};
        // The first times leave room for a loaded machine to make the
        // replacement and the cancel before they are due; the marker is due
        // well after both, so either would have arrived before it.
        ASSERT_TRUE(Timer::set(QStringLiteral("Again"), 400, QStringLiteral("old")));
        // Same name, same context: this takes the place of the timer due at 400, cookie included.
        ASSERT_TRUE(Timer::set(QStringLiteral("Again"), 800, QStringLiteral("new")));
        ASSERT_TRUE(Timer::set(QStringLiteral("Gone"), 400, QStringLiteral("gone")));
        EXPECT_TRUE(Timer::cancel(QStringLiteral("Gone")));
        // No such timer: the post is still sent.
        EXPECT_TRUE(Timer::cancel(QStringLiteral("Never set")));
        // Waits for all three names, so the cancelled timer or the old "Again", both due at 400,
        // would show up here ahead of the one due at 800.
        Msg const replaced = next(names);
        EXPECT_EQ(replaced.name(), QStringLiteral("Again"));
        EXPECT_EQ(replaced.getCookie(), QStringLiteral("new"));
        // Set after the timer due at 800 has arrived, so it comes at about 1000, long after the
        // time of the cancelled one.
        ASSERT_TRUE(Timer::set(QStringLiteral("Marker"), 200, QStringLiteral("m")));
        EXPECT_EQ(next(names).name(), QStringLiteral("Marker"));
        EXPECT_FALSE(Msg::receive(0).isValid());
    });
}

TEST_F(TimerTest, EmptyNameIsRefused)
{
    inOwnProcess([] {
        // Refused before the timer thread is started, which is why the cancel below fails; with
        // the thread running, cancelling an unknown name succeeds.
        EXPECT_FALSE(Timer::set(QString(), 10, QStringLiteral("c")));
        // Nothing has started the thread yet.
        EXPECT_FALSE(Timer::cancel(QStringLiteral("X")));
        // The first accepted timer starts the thread, and the earlier refusal has no lasting
        // effect.
        EXPECT_TRUE(Timer::set(QStringLiteral("X"), 10, QStringLiteral("c")));
        EXPECT_EQ(next(QStringList{QStringLiteral("X")}).getCookie(), QStringLiteral("c"));
    });
}

// A timer is identified by its name together with the context that set it. Two contexts set
// "Tick", and each must get its own back with its own cookie.
TEST_F(TimerTest, TheSameNameFromTwoContextsGivesTwoTimers)
{
    inOwnProcess([] {
        std::promise<void> set;
        std::promise<QString> cookie;
        std::thread worker([&] {
            Context context(Context::eContextStandalone, 0, QStringLiteral("Worker"));
            bool const ok = Timer::set(QStringLiteral("Tick"), 100, QStringLiteral("worker"));
            // Signalled even when setting failed, so the main thread is not left waiting; the
            // empty message below then gives a wrong cookie and fails the check.
            set.set_value();
            Msg const tick = ok ? Msg::wait(QStringLiteral("Tick"), LIMIT_SECONDS) : Msg();
            cookie.set_value(tick.getCookie());
        });
        // Makes sure the worker's timer exists first. If the name alone were the key, the next
        // call would replace it and the worker would wait in vain.
        set.get_future().wait();
        ASSERT_TRUE(Timer::set(QStringLiteral("Tick"), 50, QStringLiteral("main")));
        EXPECT_EQ(Msg::wait(QStringLiteral("Tick"), LIMIT_SECONDS).getCookie(), QStringLiteral("main"));
        // Blocks until the worker has its message, so the comparison is made on the main thread.
        EXPECT_EQ(cookie.get_future().get(), QStringLiteral("worker"));
        worker.join();
    });
}

TEST_F(TimerTest, ShutdownDeliversPendingTimersAndEndsTheThread)
{
    inOwnProcess([] {
        // Twenty minutes, or 1200000 milliseconds: it cannot fall due during the test, so its
        // arrival must come from the shutdown.
        ASSERT_TRUE(Timer::set(QStringLiteral("Far"), 20 * 60 * 1000, QStringLiteral("far")));
        Timer::shutdown();
        // A wait of 0 finds the message only if it was queued before shutdown() returned.
        Msg const far = Msg::wait(QStringLiteral("Far"), 0);
        EXPECT_EQ(far.name(), QStringLiteral("Far"));
        EXPECT_EQ(far.getCookie(), QStringLiteral("far"));
        // After the shutdown both calls are refused, and the thread is not started again.
        EXPECT_FALSE(Timer::set(QStringLiteral("Late"), 10, QStringLiteral("late")));
        EXPECT_FALSE(Timer::cancel(QStringLiteral("Late")));
    });
}

TEST_F(TimerTest, TheFirstContextStopsTheTimerThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Written out here because the context has to end in the middle of the test, while
    // inOwnProcess() keeps one open around its body. The exit codes tell the failures apart: 2
    // when the first timer could not be set, 3 when one could still be set after the first context
    // ended. Only 0 passes.
    EXPECT_EXIT(
        {
            {
                Context context(Context::eContextStandalone, 0, QStringLiteral("TimerTest"));
                if (!Timer::set(QStringLiteral("Pending"), 60000, QStringLiteral("p")))
                    std::_Exit(2);
            }
            // The context has joined the thread: no timer can be set now.
            Context context(Context::eContextStandalone, 0, QStringLiteral("After"));
            std::_Exit(Timer::set(QStringLiteral("Late"), 10, QStringLiteral("late")) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
