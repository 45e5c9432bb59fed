/*
 * Checks events, wait sets and process descriptors together, since one wait set takes both kinds
 * of descriptor. An event is made, added to a wait set under a key chosen by the caller, and a
 * wait then answers with the key of a ready descriptor. Waiting does not reset an event, so it
 * stays ready until resetEvent() or until it is taken out of the set.
 */
#include "platform/eventapi.h"
#include "platform/processapi.h"

#include <gtest/gtest.h>

using namespace Quarn::Platform;

namespace {

// Closes what a test made, whatever its end.
struct Descriptors {
    // Runs also when a fatal assertion leaves the test early.
    ~Descriptors()
    {
        for (int descriptor : mtOpen)
            closeEventDescriptor(descriptor);
    }
    // Hands the descriptor back, so that a create call can be wrapped in place.
    int keep(int descriptor)
    {
        mtOpen.push_back(descriptor);
        return descriptor;
    }
    std::vector<int> mtOpen;
};

} // namespace

TEST(EventApi, EventStaysSetUntilReset)
{
    Descriptors open;
    unsigned error = 0;
    int const event = open.keep(createEvent(error));
    ASSERT_GE(event, 0) << error;
    EXPECT_FALSE(isEventSet(event));
    EXPECT_TRUE(setEvent(event));
    EXPECT_TRUE(setEvent(event));
    EXPECT_TRUE(isEventSet(event));
    EXPECT_TRUE(isEventSet(event));
    // One reset undoes both sets above: an event is set or not, and does not count.
    resetEvent(event);
    EXPECT_FALSE(isEventSet(event));
    resetEvent(event);
    EXPECT_FALSE(isEventSet(event));
    EXPECT_FALSE(setEvent(-1));
}

TEST(EventApi, WaitAnswersTheSmallestReadyKey)
{
    Descriptors open;
    unsigned error = 0;
    int const waitSet = open.keep(createWaitSet(error));
    int const first = open.keep(createEvent(error));
    int const second = open.keep(createEvent(error));
    int const third = open.keep(createEvent(error));
    ASSERT_GE(waitSet, 0);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(addToWaitSet(waitSet, first, 0, error));
    ASSERT_TRUE(addToWaitSet(waitSet, second, 7, error));
    ASSERT_TRUE(addToWaitSet(waitSet, third, 9, error));
    // A descriptor is in a set once; the refused key 10 does not replace key 9, as the last ready
    // wait shows.
    EXPECT_FALSE(addToWaitSet(waitSet, third, 10, error));
    EXPECT_EQ(error, static_cast<unsigned>(EEXIST));

    unsigned key = 99;
    EXPECT_EQ(waitForAny(waitSet, 0, key, error), eWaitTimeout);
    // Set in the reverse order of their keys, so an answer by time of setting would give 9 instead
    // of 7.
    setEvent(third);
    setEvent(second);
    EXPECT_EQ(waitForAny(waitSet, -1, key, error), eWaitReady);
    EXPECT_EQ(key, 7u);
    setEvent(first);
    EXPECT_EQ(waitForAny(waitSet, -1, key, error), eWaitReady);
    EXPECT_EQ(key, 0u);
    resetEvent(first);
    resetEvent(second);
    EXPECT_EQ(waitForAny(waitSet, -1, key, error), eWaitReady);
    EXPECT_EQ(key, 9u);
    // The event is still set, so the timeout below comes from its removal alone. Removing it again
    // does no harm.
    removeFromWaitSet(waitSet, third);
    removeFromWaitSet(waitSet, third);
    EXPECT_EQ(waitForAny(waitSet, 0, key, error), eWaitTimeout);
}

TEST(EventApi, EndedProcessMakesItsDescriptorReady)
{
    Descriptors open;
    unsigned error = 0;
    int const waitSet = open.keep(createWaitSet(error));
    ProcessStartS start;
    start.msProgram = QStringLiteral("/bin/true");
    unsigned pid = 0;
    int process = -1;
    ASSERT_EQ(startProcess(start, pid, process, error), eStartOk) << error;
    open.keep(process);
    ASSERT_TRUE(addToWaitSet(waitSet, process, 3, error));
    unsigned key = 0;
    EXPECT_EQ(waitForAny(waitSet, 30000, key, error), eWaitReady);
    EXPECT_EQ(key, 3u);
    // Starts at 1 so that the 0 must come from the call.
    unsigned code = 1;
    EXPECT_EQ(processState(process, code, error), eProcessExited);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(processExists(pid));
}
