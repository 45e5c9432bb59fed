#include "filterdriver/fuse/qfkerneldevice.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A pipe stands in for the device: a byte in it is a request waiting.
struct Pipe {
    int mtEnds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(mtEnds), 0); }
    ~Pipe()
    {
        close(mtEnds[0]);
        close(mtEnds[1]);
    }
};

} // namespace

TEST(QfKernelDeviceTest, AWatchEndsWhenARequestWaitsLeavesItToTheReadAndGivesUpAfterItsLongest)
{
    QfKernelDevice device;
    device.setMayWatch(true);
    Pipe pipe;
    using Clock = std::chrono::steady_clock;

    auto start = Clock::now();
    device.awaitRequest(pipe.mtEnds[0]);
    EXPECT_GE(Clock::now() - start, QfKernelDevice::SPIN_LONGEST) << "nothing waited, so the watch runs its course";

    ASSERT_EQ(write(pipe.mtEnds[1], "r", 1), 1);
    device.awaitRequest(pipe.mtEnds[0]);
    char request = 0;
    ASSERT_EQ(read(pipe.mtEnds[0], &request, 1), 1) << "the watch must not take the request";
    EXPECT_EQ(request, 'r');

    // A request that comes while a thread watches ends its watch, and the
    // next thread to watch may start at once.
    std::thread watcher([&] { device.awaitRequest(pipe.mtEnds[0]); });
    ASSERT_EQ(write(pipe.mtEnds[1], "s", 1), 1);
    watcher.join();
    start = Clock::now();
    device.awaitRequest(pipe.mtEnds[0]);
    ASSERT_EQ(read(pipe.mtEnds[0], &request, 1), 1);
    EXPECT_EQ(request, 's');
    device.awaitRequest(pipe.mtEnds[0]);
    EXPECT_GE(Clock::now() - start, QfKernelDevice::SPIN_LONGEST) << "the watch was left taken";
}
