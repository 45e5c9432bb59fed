/*
 * Drives the request watch and the thread-growth count of one device object without a mounted file
 * system. The first test hands the watch a pipe's read end and measures time from outside: an
 * empty pipe must cost at least the longest spin, while a waiting byte must still be there for the
 * read that follows. The second replays tables of request kinds and waiting flags through the
 * backlog decision. That decision depends on earlier calls to the same device, so the order of
 * reads within a table is part of the test.
 */
#include "filterdriver/fuse/qfkerneldevice.h"

#include <chrono>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <unistd.h>

namespace {

// A pipe stands in for the device: a byte in it is a request waiting.
struct Pipe {
    // With -1 in both ends, a failed pipe() leaves the destructor closing invalid descriptors,
    // which only fails with EBADF and cannot hit a descriptor owned by someone else.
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
    // The write may land before or after the watcher starts. Both orders end its watch, since the
    // byte stays in the pipe until it is read below.
    ASSERT_EQ(write(pipe.mtEnds[1], "s", 1), 1);
    watcher.join();
    start = Clock::now();
    device.awaitRequest(pipe.mtEnds[0]);
    // The pipe has to be drained here, or the last watch would end at once on the old byte and the
    // time check would fail.
    ASSERT_EQ(read(pipe.mtEnds[0], &request, 1), 1);
    EXPECT_EQ(request, 's');
    device.awaitRequest(pipe.mtEnds[0]);
    // Had the joined watcher left its mark on the device, this watch would return early and the
    // time would fall short.
    EXPECT_GE(Clock::now() - start, QfKernelDevice::SPIN_LONGEST) << "the watch was left taken";
}

// Each case is the requests read one after another: their kind, whether
// another request waited as each was read, and whether that asks for one
// more serving thread.
TEST(QfKernelDeviceTest, OnlyABacklogOfRequestsCallersWaitForWantsAnotherThread)
{
    struct Read {
        unsigned muiOpcode;
        bool mbWaiting;
        bool mbWantsThread;
    };
    struct Case {
        char const* mszName;
        std::vector<Read> mtReads;
    };
    // The expected values fit a run of three: reads with another request waiting count 1, 2, 3,
    // the third asks for a thread and the count starts over. A release or forget breaks the run
    // instead of merely being passed over: lookup 1, create 2, release 0, getxattr 1, write 2
    // never gets to three.
    std::vector<Case> const cases = {
        {"one copying caller: its close's release waits beside its next lookup",
         {{FUSE_LOOKUP, true, false}, {FUSE_CREATE, false, false}, {FUSE_GETXATTR, false, false},
          {FUSE_WRITE, false, false}, {FUSE_RELEASE, true, false}, {FUSE_LOOKUP, true, false},
          {FUSE_RELEASE, false, false}, {FUSE_CREATE, true, false}, {FUSE_WRITE, true, false},
          {FUSE_SETATTR, false, false}}},
        {"closes in a row, then the next creations among their releases",
         {{FUSE_RELEASE, true, false}, {FUSE_RELEASE, true, false}, {FUSE_RELEASE, true, false},
          {FUSE_RELEASE, true, false}, {FUSE_LOOKUP, true, false}, {FUSE_CREATE, true, false},
          {FUSE_RELEASE, true, false}, {FUSE_GETXATTR, true, false}, {FUSE_WRITE, true, false},
          {FUSE_RELEASE, true, false}, {FUSE_LOOKUP, true, false}}},
        {"forgets the kernel sends on its own",
         {{FUSE_GETATTR, true, false}, {FUSE_FORGET, true, false}, {FUSE_LOOKUP, true, false},
          {FUSE_BATCH_FORGET, true, false}, {FUSE_OPEN, true, false}, {FUSE_READ, true, false},
          {FUSE_RELEASEDIR, true, false}, {FUSE_GETATTR, true, false}}},
        {"two callers at once: every request read with the other's waiting",
         {{FUSE_LOOKUP, true, false}, {FUSE_LOOKUP, true, false}, {FUSE_CREATE, true, true},
          {FUSE_CREATE, true, false}, {FUSE_WRITE, true, false}, {FUSE_WRITE, true, true}}},
        {"a request read with none waiting starts the count again",
         {{FUSE_WRITE, true, false}, {FUSE_WRITE, true, false}, {FUSE_WRITE, false, false},
          {FUSE_WRITE, true, false}, {FUSE_WRITE, true, false}, {FUSE_WRITE, true, true}}},
    };
    for (Case const& test : cases) {
        // The count lives in the device, so a fresh one per case keeps a half-finished run from
        // leaking into the next table.
        QfKernelDevice device;
        for (std::size_t i = 0; i < test.mtReads.size(); ++i) {
            Read const& read = test.mtReads[i];
            EXPECT_EQ(device.backlogWantsThread(read.muiOpcode, read.mbWaiting), read.mbWantsThread)
                << test.mszName << ", read " << i;
        }
    }
}
