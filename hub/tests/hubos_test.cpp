/*
 * Runs the hub's OS thread against real child processes and checks how their ends are reported to
 * the manager, collected and, at the end of the hub, forced. A case registers children through the
 * hub's free functions, ends them by closing their input, and reads the resulting posts on the
 * test thread, where no manager competes for them. The child table, service status and manager
 * queue live outside the fixture, so set-up and tear-down clear up around a case, and the thread
 * is joined before the manager context goes. The last case runs hubMain itself with the stop event
 * already set.
 */
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubos.h"
#include "hub/hubservice.h"

#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/spawn.h"
#include "platform/processapi.h"

#include <QSet>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

Quarn::MachineName const MACHINE(QStringLiteral("alpha@0001"));
int const WAIT_MS = 20000;

// A child that runs until the test closes its standard input.
class Child {
public:
    Child()
    {
        mbStarted = moSpawn.setProgram(QStringLiteral("/bin/cat"));
        moSpawn.setPipeInput();
        // The && keeps spawn() from running when the program was refused; the pipe has to be asked
        // for before the spawn, as its handle is fetched right after.
        mbStarted = mbStarted && moSpawn.spawn();
        mpoInput = mbStarted ? moSpawn.getPipeInputHandle() : nullptr;
    }
    // Closing the pipe lets cat see end of input and exit, but the destructor does not wait for
    // that.
    ~Child() { end(); }

    bool started() const { return mbStarted && mpoInput != nullptr; }
    unsigned pid() const { return moSpawn.getOSPid(); }
    Quarn::Spawn const& spawn() const { return moSpawn; }
    // The child's exit code once it has ended and been collected.
    unsigned exitCode() const
    {
        unsigned code = 0;
        // The all-ones value marks a child with no code yet, so a test expecting 0 cannot pass by
        // mistake on one that was not collected.
        return moSpawn.exitCode(code) ? code : 0xFFFFFFFFu;
    }
    // May be called repeatedly: the handle is cleared after the first close, so the destructor
    // does not close the same FILE twice.
    void end()
    {
        if (mpoInput != nullptr)
            std::fclose(mpoInput);
        mpoInput = nullptr;
    }
    // Waits for the end without collecting the child.
    bool waitForEnd()
    {
        // Waits on the handle of a copy and leaves moSpawn alone.
        // ProcessRunningIsFalseOnceAProcessHasEnded depends on the child still being uncollected
        // when this returns.
        Quarn::Spawn copy(moSpawn);
        return copy.getOSHandle()->waitForExit(WAIT_MS);
    }

private:
    Quarn::Spawn moSpawn;
    FILE* mpoInput = nullptr;
    bool mbStarted = false;
};

// The OS thread of a hub that is not otherwise running: its posts to the
// manager are taken straight off the manager queue.
class HubOSTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(MACHINE);
        resetServiceStatus(QString());
        // A post left by an earlier case would otherwise be taken by nextPost() as the first one
        // of this case.
        drainManagerQueue();
        setHubManagerContext(new HubManagerContext());
        ASSERT_TRUE(static_cast<bool>(*hubManagerContext()));
        // Fills slots 1 to 8 under the test's own process id; the lookup below must find the row
        // of the OS thread among them, since HubOS is built on that row.
        for (unsigned slot = 1; slot <= 8; ++slot)
            hubManagerContext()->createHubProcess(slot, Quarn::Context::OSPid(), slot);
        mpoEntry = hubManagerContext()->process(hubOSAddress().binary());
        ASSERT_TRUE(mpoEntry);
    }

    // The order matters: the thread stops first because it works on the entry and the context,
    // endHubOS(0) then gets rid of children the case left behind, and the queue is drained after
    // both, when neither can add posts. The entry is released before its context is replaced.
    void TearDown() override
    {
        stopThread();
        endHubOS(0);
        drainManagerQueue();
        mpoEntry.reset();
        setHubManagerContext(nullptr);
        resetServiceStatus(QString());
        HubHomeTest::TearDown();
    }

    void startThread()
    {
        // The lambda holds its own shared pointer to the row, but reaches mbRan through this, so
        // the fixture must outlive the thread; stopThread() in TearDown sees to it.
        boost::shared_ptr<HubManagerProcess> const entry = mpoEntry;
        moThread = std::thread([this, entry] { mbRan = HubOS(entry, QStringLiteral("hubos")).run(); });
    }

    void stopThread()
    {
        // Not joinable means the thread was never started or the case joined it itself. The stop
        // event is then left unset, as no thread is there to take it.
        if (!moThread.joinable())
            return;
        setHubStopEvent();
        moThread.join();
    }

    static void drainManagerQueue()
    {
        // A deadline of now turns the dequeue into a poll: it takes what is waiting and returns
        // nothing once the queue is empty.
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (dequeueForManager(&now)) {
        }
    }

    // The next post to the manager; invalid when none came within waitMs.
    static Msg nextPost(int waitMs = WAIT_MS)
    {
        // With waitMs 0 the deadline has passed at once, which is how the cases check that no
        // further post is waiting.
        HubMsgQueue::Clock::time_point const deadline =
            HubMsgQueue::Clock::now() + std::chrono::milliseconds(waitMs);
        HubMsgQueue::PacketPointer const packet = dequeueForManager(&deadline);
        return packet ? Msg(packet) : Msg();
    }

    // The pid an exit post carries; 0 for any other message.
    static unsigned exitedPid(Msg const& post)
    {
        // Name, source and destination are all checked, so comparing the result with a pid
        // verifies the whole post. A time-out, a foreign message and a missing pid field alike
        // give 0, which no child has.
        if (!post.isValid() || post.name() != QStringLiteral("HubChildExitPost") || post.source() != hubOSAddress() ||
            post.destination() != hubManagerAddress())
            return 0;
        return post.get(QStringLiteral("HubChildExitOSPid"), 0u);
    }

    boost::shared_ptr<HubManagerProcess> mpoEntry;
    std::thread moThread;
    // Written by the hub thread when run() returns and read by the test, hence atomic.
    std::atomic<bool> mbRan{false};
};

} // namespace

// The child is registered while it still runs and never attaches. Once its post has arrived the
// process must already be gone, so collecting has to come before posting.
TEST_F(HubOSTest, ChildThatEndsBeforeAttachingIsReportedOnceAndCollected)
{
    startThread();
    Child first;
    ASSERT_TRUE(first.started());
    registerChild(first.spawn());
    first.end();
    EXPECT_EQ(exitedPid(nextPost()), first.pid());
    EXPECT_FALSE(Quarn::Platform::processExists(first.pid()));
    EXPECT_EQ(first.exitCode(), 0u);

    // The next post is the next child's: the first was reported only once.
    Child second;
    ASSERT_TRUE(second.started());
    registerChild(second.spawn());
    second.end();
    EXPECT_EQ(exitedPid(nextPost()), second.pid());
    EXPECT_EQ(hubChildCount(), 0u);
    // Checked last: two children have been handled by now, so the thread is past its start-up and
    // these states do not depend on timing.
    EXPECT_EQ(mpoEntry->state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    EXPECT_EQ(serviceStatus().muiState, static_cast<unsigned>(eServiceRunning));
}

TEST_F(HubOSTest, UnregisteredChildIsCollectedWithoutAPost)
{
    startThread();
    Child attached;
    ASSERT_TRUE(attached.started());
    registerChild(attached.spawn());
    // Unregistering comes before the end of the child; the other way round the thread could report
    // the exit first.
    unregisterChild(attached.pid());
    attached.end();
    ASSERT_TRUE(attached.waitForEnd());

    // The sentinel ends after the unregistered child is known to have ended. A wrong post for that
    // child would be expected ahead of it, and one arriving later is caught by the final
    // nextPost(0).
    Child sentinel;
    ASSERT_TRUE(sentinel.started());
    registerChild(sentinel.spawn());
    sentinel.end();
    EXPECT_EQ(exitedPid(nextPost()), sentinel.pid());
    EXPECT_FALSE(Quarn::Platform::processExists(attached.pid()));
    EXPECT_EQ(hubChildCount(), 0u);
    EXPECT_FALSE(nextPost(0).isValid());
}

TEST_F(HubOSTest, ChildrenBeyondOneWaitAreFoundByPolling)
{
    startThread();
    unsigned const count = 70;
    // Held by pointer because Child closes its pipe in its destructor: a vector of plain objects
    // would copy them as it grows, and destroying the old ones would end the children.
    std::vector<std::unique_ptr<Child>> children;
    for (unsigned i = 0; i < count; ++i) {
        children.push_back(std::make_unique<Child>());
        ASSERT_TRUE(children.back()->started()) << i;
        registerChild(children.back()->spawn());
    }
    // The last ones registered are left out of the wait: only the poll
    // after its shorter time-out finds them.
    QSet<unsigned> expected;
    // Indexes 62 to 69, eight children, end while the first 62 still run, so no exit among the
    // earlier ones can wake the thread for them.
    for (unsigned i = 62; i < count; ++i) {
        children[i]->end();
        expected.insert(children[i]->pid());
    }
    QSet<unsigned> reported;
    while (reported.size() < expected.size()) {
        unsigned const pid = exitedPid(nextPost());
        // A time-out gives pid 0 and ends the case here; without this the loop would go on for as
        // long as a report is missing. Reports may come in any order, hence the sets.
        ASSERT_NE(pid, 0u);
        reported.insert(pid);
    }
    EXPECT_EQ(reported, expected);

    // Both sets carry over: expected grows from 8 to 70 and reported starts at 8, so this loop
    // gathers 62 more, and a second report of an earlier child fails the contains check.
    for (unsigned i = 0; i < 62; ++i) {
        children[i]->end();
        expected.insert(children[i]->pid());
    }
    while (reported.size() < expected.size()) {
        unsigned const pid = exitedPid(nextPost());
        ASSERT_NE(pid, 0u);
        EXPECT_FALSE(reported.contains(pid)) << pid;
        reported.insert(pid);
    }
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(hubChildCount(), 0u);
}

TEST_F(HubOSTest, StopEventTellsTheManagerOnceAndEndsTheThread)
{
    startThread();
    Child running;
    ASSERT_TRUE(running.started());
    registerChild(running.spawn());
    setHubStopEvent();
    // Setting the event again must not produce a second shutdown post.
    setHubStopEvent();
    moThread.join();
    EXPECT_TRUE(mbRan.load());

    // The thread has been joined, so all its posts are already queued and the later nextPost(0) is
    // conclusive.
    Msg const post = nextPost();
    ASSERT_TRUE(post.isValid());
    EXPECT_EQ(post.name(), QStringLiteral("HubMgrShutdownPost"));
    EXPECT_EQ(post.source(), hubOSAddress());
    EXPECT_FALSE(nextPost(0).isValid());
    EXPECT_EQ(serviceStatus().muiState, static_cast<unsigned>(eServiceStopPending));
    // Stopping the thread neither ends nor forgets a running child; that is left to endHubOS().
    EXPECT_TRUE(Quarn::Platform::processExists(running.pid()));
    EXPECT_EQ(hubChildCount(), 1u);
}

TEST_F(HubOSTest, EndOfTheHubWaitsForItsChildrenThenKillsTheRest)
{
    Child ending;
    Child hanging;
    ASSERT_TRUE(ending.started());
    ASSERT_TRUE(hanging.started());
    registerChild(ending.spawn());
    registerChild(hanging.spawn());
    // Its input stays open, so this child would run on. Unregistering it shows that endHubOS()
    // also ends children whose exit nobody is to be told about.
    unregisterChild(hanging.pid());
    ending.end();
    endHubOS(200);
    EXPECT_EQ(hubChildCount(), 0u);
    EXPECT_EQ(ending.exitCode(), 0u);
    // 128 plus signal number 9, the kill signal, gives 137; the child that ended by itself keeps
    // its code 0.
    EXPECT_EQ(hanging.exitCode(), 128u + 9u);
    EXPECT_FALSE(Quarn::Platform::processExists(ending.pid()));
    EXPECT_FALSE(Quarn::Platform::processExists(hanging.pid()));
    EXPECT_FALSE(nextPost(0).isValid());
}

TEST_F(HubOSTest, ProcessRunningIsFalseOnceAProcessHasEnded)
{
    EXPECT_TRUE(processRunning(Quarn::Context::OSPid()));
    EXPECT_FALSE(processRunning(0));
    Child child;
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(processRunning(child.pid()));
    child.end();
    ASSERT_TRUE(child.waitForEnd());
    // Ended but not yet collected.
    EXPECT_TRUE(Quarn::Platform::processExists(child.pid()));
    // An ended child keeps its process entry until it is collected, so mere existence is no proof
    // of running; processRunning() has to tell the two apart.
    EXPECT_FALSE(processRunning(child.pid()));
    EXPECT_EQ(child.exitCode(), 0u);
    EXPECT_FALSE(processRunning(child.pid()));
}

namespace {

class HubStopTest : public HubHomeTest {};

} // namespace

// hubMain() must honour an event set before it was called. It runs on the test thread, so a
// forgotten stop shows up as a hang rather than as a failed check.
TEST_F(HubStopTest, StopAskedForBeforeTheHubIsUpStillStopsIt)
{
    XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), MACHINE.fullName(), XmlList::eSetModify);
    XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    writeConfig(QStringLiteral("profile.cfg"), profile);
    setHubRouterPort(0);
    setHubStopEvent();
    EXPECT_EQ(hubMain(), 0);
    EXPECT_EQ(hubListenerPort(), 0u);
}
