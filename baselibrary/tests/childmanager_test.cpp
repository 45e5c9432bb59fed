/*
 * Runs component managers through starting, freezing, thawing and stopping, with real worker
 * threads and with process children that exist as addresses alone. Tests in a standalone context
 * send the manager its messages from the same thread or a linked one; those in an attached context
 * go through a test hub, whose posts and received messages play the router's part. A manager does
 * its work while its thread waits for messages, so scripts that must act meanwhile run on threads
 * of their own and are joined before the locals they refer to go away. Most time limits just keep
 * a failure from hanging.
 */
#include "baselibrary/childmanager.h"
#include "baselibrary/lucenechildmanager.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/returningpeer.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/tests/testhub.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace Quarn;
using Child = ChildManager::Child;

namespace {

// The longest a test waits for one thing. Some tests demand an end within half of it, which tells
// a prompt end from a wait that ran out.
int const LIMIT_SECONDS = 20;

MsgHandlerPointer handlerOf(std::function<MsgResult(Msg const&)> function)
{
    return MsgHandlerPointer(new MsgHandlerFunction(function));
}

// What the worker components report to the test thread.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    int frozen = 0;
    int thawed = 0;
    int ended = 0;

    // The pointer to member picks the counter, so one mutex and one condition serve the three of
    // them.
    void count(int Events::*counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++(this->*counter);
        changed.notify_all();
    }
    // Tests the counter before sleeping, so a count made earlier is not missed. Answers false when
    // the time runs out.
    bool waitFor(int Events::*counter, int value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(LIMIT_SECONDS), [&] { return this->*counter >= value; });
    }
    int get(int Events::*counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*counter;
    }
};

// A component with nothing of its own to quiesce.
class Component : public ChildManager {
public:
    explicit Component(Events* events = nullptr) : mpoEvents(events) {}

    void checkState(bool& changed, MsgResult& result, Msg const& msg) override
    {
        ChildManager::checkState(changed, result, msg);
        // Taken before simpleFreezeCheckState, which can change the state. A thaw is counted when
        // a call begins in CMFreezing with the children frozen and ends in CMRunning.
        bool const freezing = state() == CMFreezing && childrenFrozen();
        // Counted ahead of simpleFreezeCheckState because a test reads this counter without
        // waiting as soon as the freeze reply arrives.
        if (freezing && mpoEvents != nullptr)
            mpoEvents->count(&Events::frozen);
        simpleFreezeCheckState(changed, result, msg);
        if (freezing && state() == CMRunning && mpoEvents != nullptr)
            mpoEvents->count(&Events::thawed);
    }

private:
    // Not owned and may be null; where set, it must outlive the component.
    Events* mpoEvents;
};

// A worker thread: its own context and component, linked to its manager's
// messaging under its name, running until it is told to stop.
void worker(ThreadComms comms, Events* events)
{
    // Declared before the component, so the component is destroyed while the context still exists.
    Context context(Context::eContextStandalone, 0, QStringLiteral("Worker ") + comms.name());
    ASSERT_TRUE(static_cast<bool>(context));
    Component component(events);
    component.initialize(ChildManager::CMStarting, ChildManager::eDoNotHonorHubShutdown);
    // The link to the manager is made before the component is declared ready.
    EXPECT_TRUE(comms.connect(Log::eProxyUnchanged));
    component.contextReady();
    MsgCondition never;
    // Nothing fulfils this condition, so the wait serves messages until the component is told to
    // stop. A wait that ran out would give another result and fail here.
    EXPECT_EQ(Msg::wait(never, LIMIT_SECONDS), eMsgResultExit);
    component.release();
    EXPECT_TRUE(comms.disconnect());
    // Comes last, after the link is cut, so a test that sees the count knows the worker has
    // finished with its component and its link.
    events->count(&Events::ended);
}

// A context of its own on another thread, linked to the calling thread's
// context, that runs the test's script with the creator's address.
template <typename Script>
std::thread contextThread(QString const& name, std::promise<MsgAddress>* address, Script script)
{
    // Made on the calling thread, because that is the context the new thread links to.
    ThreadComms const comms(name);
    // The script is copied into the thread, but what it captured by reference is not: callers must
    // join before those locals end.
    return std::thread([=]() mutable {
        Context context(Context::eContextStandalone, 0, name);
        // The captured comms stays const even in a mutable lambda, so connecting needs this copy.
        ThreadComms link(comms);
        EXPECT_TRUE(link.connect(Log::eProxyUnchanged));
        // Published after connecting, so the creator gets the address of a thread that has already
        // tried its link.
        if (address != nullptr)
            address->set_value(Context::address());
        script(link.address());
        link.disconnect();
    });
}

Msg request(MsgAddress const& to, QString const& name)
{
    return Msg(to, name, XmlList(), eMsgDoNotCompress);
}

// When nothing comes in time the name does not match and the test fails here, yet the message is
// still returned. Callers therefore read its fields with a default that is the wrong answer.
Msg receive(QString const& name)
{
    Msg const msg = Msg::wait(name, LIMIT_SECONDS);
    EXPECT_EQ(msg.name(), name);
    return msg;
}

class ChildManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        // Must come before a context attaches, since the port tells it which hub to link to.
        mEnvironment.usePort(mHub.port());
    }

    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
};

} // namespace

TEST_F(ChildManagerTest, FreezeThawAndShutDownTwoWorkers)
{
    bool const ran = Context::run(
        [this] {
            // Declared before the manager, as the manager and the workers hold its address.
            Events events;
            Component manager(&events);
            manager.initialize(ChildManager::CMStarting, ChildManager::eDoNotHonorHubShutdown);

            QList<ChildManager::ChildPointer> workers;
            for (QString const& name : {QStringLiteral("worker-a"), QStringLiteral("worker-b")}) {
                boost::shared_ptr<boost::thread> thread(new boost::thread(worker, ThreadComms(name), &events));
                // The child shares the thread with this test, which looks at it again after the
                // stop.
                workers << boost::make_shared<Child>(thread, name, Child::eFreeze, Child::eDoNotShutdownOnExit);
                ASSERT_TRUE(manager.addChild(workers.last()));
            }
            EXPECT_TRUE(manager.contextReady());
            for (ChildManager::ChildPointer const& child : workers) {
                // Waiting also serves messages, which is how the worker's report of being ready
                // gets to the manager.
                EXPECT_TRUE(manager.waitForReady(child));
                EXPECT_EQ(child->state(), ChildManager::CMRunning);
            }

            std::thread script = contextThread(QStringLiteral("requester"), nullptr, [&](MsgAddress to) {
                // Another process that is neither parent, hub nor node manager is refused.
                mHub.post(QStringLiteral("ChildMgrShutdownPost"), XmlList(), QString());
                // The shutdown post before this one gets no answer; that the manager still freezes
                // and thaws later shows it was ignored. The cookie ties the refusal to this
                // request.
                mHub.post(QStringLiteral("ChildMgrFreezeRequest"), XmlList(), QStringLiteral("s-1"));
                QuarnTest::TestHub::Received refused;
                // The hub also receives messages that do not matter here, so others are skipped
                // until the reply turns up.
                while (mHub.next(refused, LIMIT_SECONDS * 1000) && refused.name != QStringLiteral("ChildMgrFreezeReply")) {
                }
                EXPECT_EQ(refused.name, QStringLiteral("ChildMgrFreezeReply"));
                EXPECT_EQ(refused.cookie, QStringLiteral("s-1"));
                // Starts as the wrong answer, so a field that cannot be read does not pass for a
                // refusal.
                bool success = true;
                EXPECT_TRUE(refused.body.get(success, QStringLiteral("Success")));
                EXPECT_FALSE(success);
                QString reason;
                EXPECT_TRUE(refused.body.get(reason, QStringLiteral("Reason")));
                EXPECT_EQ(reason, QStringLiteral("NotAllowed"));

                // A thread linked to the manager may freeze and thaw it.
                EXPECT_TRUE(request(to, QStringLiteral("ChildMgrFreezeRequest")).send());
                Msg const frozen = receive(QStringLiteral("ChildMgrFreezeReply"));
                EXPECT_TRUE(frozen.get(QStringLiteral("Success"), false));
                // Exactly three: had a component entered its frozen step twice, or replied before
                // its children froze, the number would differ.
                EXPECT_EQ(events.get(&Events::frozen), 3); // both workers and the manager

                EXPECT_TRUE(request(to, QStringLiteral("ChildMgrThawRequest")).send());
                Msg const thawed = receive(QStringLiteral("ChildMgrThawReply"));
                EXPECT_TRUE(thawed.get(QStringLiteral("Success"), false));
                // Waited for, unlike the frozen count, because a component counts its thaw after
                // simpleFreezeCheckState returns, which may be later than the reply.
                EXPECT_TRUE(events.waitFor(&Events::thawed, 3));

                EXPECT_TRUE(request(to, QStringLiteral("ChildMgrShutdownPost")).send());
                // Stay linked until the post has been taken.
                EXPECT_TRUE(events.waitFor(&Events::ended, 2));
            });

            MsgCondition never;
            // The manager does its part of the script inside this wait; the shutdown post ends it
            // once both workers are gone.
            EXPECT_EQ(Msg::wait(never, LIMIT_SECONDS), eMsgResultExit);
            // Joined before the checks, since the script works on the locals of this function.
            script.join();
            EXPECT_EQ(manager.state(), ChildManager::CMStopping);
            EXPECT_EQ(manager.childCount(), 0u);
            EXPECT_EQ(events.get(&Events::ended), 2);
            for (ChildManager::ChildPointer const& child : workers) {
                EXPECT_EQ(child->state(), ChildManager::CMStopped);
                // The manager has joined the threads itself, so nothing is left to join.
                EXPECT_FALSE(child->thread()->joinable());
            }
            manager.release();
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

TEST_F(ChildManagerTest, FreezeEndsByItselfAfterTheLimit)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    Component manager;
    // Initialized as running, it takes requests without a call of contextReady.
    manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    manager.freezeLimit(1);

    // Two signals set the order: the requester's address comes here and is made the manager's
    // parent, then go lets the requester send. Otherwise the freeze could arrive before the
    // manager knows its parent.
    std::promise<MsgAddress> requesterAddress;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread script = contextThread(QStringLiteral("requester"), &requesterAddress, [&](MsgAddress to) {
        started.wait();
        EXPECT_TRUE(request(to, QStringLiteral("ChildMgrFreezeRequest")).send());
        EXPECT_TRUE(receive(QStringLiteral("ChildMgrFreezeReply")).get(QStringLiteral("Success"), false));
        // Never thawed by us: the manager thaws when the limit runs out.
        EXPECT_TRUE(receive(QStringLiteral("ChildMgrThawReply")).get(QStringLiteral("Success"), false));
        EXPECT_TRUE(request(to, QStringLiteral("ChildMgrShutdownPost")).send());
    });
    // Blocks until the requester has published its address. The thaw reply awaited later answers
    // no request from that thread, so the manager has to know where to send it.
    manager.parent(requesterAddress.get_future().get());
    go.set_value();
    MsgCondition never;
    EXPECT_EQ(Msg::wait(never, LIMIT_SECONDS), eMsgResultExit);
    script.join();
    manager.release();
}

namespace {

// A search-index component whose commit succeeds or fails as the test says.
class IndexComponent : public LuceneChildManager {
public:
    explicit IndexComponent(bool commitSucceeds) : mbCommitSucceeds(commitSucceeds) {}
    // Counts the call whatever the answer, so a test can tell one attempt from a repeated one.
    bool commitAll() override
    {
        ++miCommits;
        return mbCommitSucceeds;
    }
    int commits() const { return miCommits; }

private:
    bool mbCommitSucceeds;
    int miCommits = 0;
};

// Runs one freeze request against a search-index component and answers what
// the requester was told: whether the freeze succeeded, and the commits made.
void freezeIndexComponent(IndexComponent& manager, bool expectFrozen)
{
    manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    manager.freezeLimit(1);
    std::promise<MsgAddress> requesterAddress;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread script = contextThread(QStringLiteral("requester"), &requesterAddress, [&](MsgAddress to) {
        started.wait();
        EXPECT_TRUE(request(to, QStringLiteral("ChildMgrFreezeRequest")).send());
        // The default is the opposite of what is expected, so a reply without the field fails in
        // both cases: expecting a refusal, it would read as true.
        bool const frozen = receive(QStringLiteral("ChildMgrFreezeReply")).get(QStringLiteral("Success"), !expectFrozen);
        EXPECT_EQ(frozen, expectFrozen);
        // After a refused freeze there is nothing to thaw, so no reply is awaited.
        if (expectFrozen) {
            EXPECT_TRUE(request(to, QStringLiteral("ChildMgrThawRequest")).send());
            EXPECT_TRUE(receive(QStringLiteral("ChildMgrThawReply")).get(QStringLiteral("Success"), false));
        }
        // Sent in both cases, since it is what ends the manager's wait below.
        EXPECT_TRUE(request(to, QStringLiteral("ChildMgrShutdownPost")).send());
    });
    manager.parent(requesterAddress.get_future().get());
    go.set_value();
    MsgCondition never;
    EXPECT_EQ(Msg::wait(never, LIMIT_SECONDS), eMsgResultExit);
    script.join();
    manager.release();
}

} // namespace

TEST_F(ChildManagerTest, SearchIndexComponentCommitsBeforeItReportsFrozen)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    IndexComponent manager(true);
    freezeIndexComponent(manager, true);
    // One commit for the whole freeze and thaw.
    EXPECT_EQ(manager.commits(), 1);
}

TEST_F(ChildManagerTest, SearchIndexComponentThawsWhenItsCommitFails)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    IndexComponent manager(false);
    freezeIndexComponent(manager, false);
    // The failed commit was tried once and not repeated; the requester heard that the freeze did
    // not succeed.
    EXPECT_EQ(manager.commits(), 1);
}

TEST_F(ChildManagerTest, SearchIndexComponentBusyWithTheServerDoesNotFreeze)
{
    // Needs neither a context nor initialize: the test sets the busy flag and looks at what
    // checkForFreeze answers.
    IndexComponent manager(true);
    manager.processingLucene(true);
    EXPECT_TRUE(manager.processingLucene());
    EXPECT_TRUE(manager.checkForFreeze());
    manager.processingLucene(false);
    EXPECT_FALSE(manager.processingLucene());
}

TEST_F(ChildManagerTest, ReservedHandlerNames)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    MsgHandlerPointer const handler = handlerOf([](Msg const&) { return eMsgResultHandled; });
    {
        // A manager that does not honour the hub's shutdown leaves that message name free for
        // others to handle.
        ChildManager manager;
        manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        EXPECT_TRUE(manager.addMsgHandler(QStringLiteral("HubRtrShutdownPost"), handler));
        EXPECT_TRUE(manager.addMsgHandler(QStringLiteral("Mine"), handler));
        manager.release();
    }
    ChildManager manager;
    manager.initialize(ChildManager::CMRunning, ChildManager::eHonorHubShutdown);
    // The hub's shutdown name is in this list because this manager honours it and so keeps the
    // name for itself.
    for (char const* name : {"HubRtrShutdownPost", "ChildMgrShutdownPost", "MsgConnectedPost", "MsgDisconnectedPost",
                             "HubRtrProcessReadyPost", "HubRtrProcessExitedPost", "MsgIpcClosedPost",
                             "ChildMgrFreezeRequest", "ChildMgrFreezeReply", "ChildMgrThawRequest",
                             "ChildMgrThawReply"})
        EXPECT_FALSE(manager.addMsgHandler(QString::fromLatin1(name), handler)) << name;
    // The built-in shut-down handler is still in place.
    manager.removeMsgHandler(QStringLiteral("ChildMgrShutdownPost"));
    EXPECT_TRUE(manager.shutdown());
    // Stopping with no children: the handler ends the loop itself.
    ChildManager::ConditionDone done(manager);
    // The result is the exit, not an ordinary return for a fulfilled condition, although the
    // condition is done as well.
    EXPECT_EQ(Msg::wait(done, LIMIT_SECONDS), eMsgResultExit);
    EXPECT_TRUE(done.done());
    EXPECT_EQ(manager.state(), ChildManager::CMStopping);
    // A manager that is already stopping answers both forms of the call with false; a caller can
    // see from this who started the stop.
    EXPECT_FALSE(manager.shutdown());
    EXPECT_FALSE(manager.shutdownNow());
    manager.release();
}

TEST_F(ChildManagerTest, DeferredMessagesRunAfterContextReady)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    ChildManager manager;
    // Before initialize no child is taken.
    EXPECT_FALSE(manager.addChild(boost::make_shared<Child>()));
    manager.initialize(ChildManager::CMStarting, ChildManager::eDoNotHonorHubShutdown);
    int handled = 0;
    // The handler runs twice for one message. While the manager is starting, deferred keeps the
    // message and answers true, so the handler leaves without counting; after contextReady it is
    // called again and deferred answers false.
    EXPECT_TRUE(manager.addMsgHandler(QStringLiteral("Work"), handlerOf([&](Msg const& msg) {
                                          if (manager.deferred(msg))
                                              return eMsgResultHandled;
                                          ++handled;
                                          return eMsgResultHandled;
                                      })));
    EXPECT_TRUE(request(Context::address(), QStringLiteral("Work")).send());
    // Handles what is queued without waiting for more, so the message has been seen and put off
    // when handled is checked.
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    EXPECT_EQ(handled, 0);
    manager.contextReady();
    // contextReady does not replace this second round: the message put off is expected once the
    // queue has been served again.
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    EXPECT_EQ(handled, 1);
    manager.release();
}

TEST_F(ChildManagerTest, OwnFreezeRequestsAndRefusals)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    Component manager;
    manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    // Catches the reply to a request the component sends to itself, which is answered on its
    // merits and not refused as coming from a stranger.
    ChildManager::ConditionMsg reply(manager, QStringLiteral("ChildMgrThawReply"));
    EXPECT_TRUE(request(Context::address(), QStringLiteral("ChildMgrThawRequest")).send());
    EXPECT_EQ(Msg::wait(reply, LIMIT_SECONDS), eMsgResultOk);
    EXPECT_EQ(reply.message().get(QStringLiteral("Reason"), ""), QStringLiteral("NotFrozen"));

    // A child that is still starting keeps the component from freezing.
    ChildManager::ChildPointer const process = boost::make_shared<Child>(
        QStringLiteral("process"), MsgAddress(eAddressLocal, 999), Child::eWaitForExit, Child::eFreeze,
        Child::eDoNotShutdownOnExit);
    EXPECT_TRUE(manager.addChild(process));
    // Naming the condition again clears what it had caught, so one object serves for both replies.
    reply.name(QStringLiteral("ChildMgrFreezeReply"));
    EXPECT_TRUE(request(Context::address(), QStringLiteral("ChildMgrFreezeRequest")).send());
    EXPECT_EQ(Msg::wait(reply, LIMIT_SECONDS), eMsgResultOk);
    EXPECT_EQ(reply.message().get(QStringLiteral("Reason"), ""), QStringLiteral("Failed"));
    // The failed attempt leaves the component running, not half frozen.
    EXPECT_EQ(manager.state(), ChildManager::CMRunning);
    // This child would be waited for on release and no exit notice ever comes, so it is taken off
    // first. Removing it again answers false.
    EXPECT_TRUE(manager.removeChild(process));
    EXPECT_EQ(process->state(), ChildManager::CMStopped);
    EXPECT_FALSE(manager.removeChild(process));
    manager.release();
}

TEST_F(ChildManagerTest, ConditionsCaptureTheirMessages)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    ChildManager manager;
    manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    int others = 0;
    EXPECT_TRUE(manager.addMsgHandler(QStringLiteral("Answer"), handlerOf([&](Msg const&) {
                                          ++others;
                                          return eMsgResultHandled;
                                      })));
    // Both conditions listen for one name; this one takes just the message with its cookie, the
    // other takes whichever comes.
    ChildManager::ConditionMsgWithCookie withCookie(manager, QStringLiteral("Answer"), QStringLiteral("c-2"));
    ChildManager::ConditionMsg plain(manager, QStringLiteral("Answer"));
    for (char const* cookie : {"c-1", "", "c-2", "c-3"}) {
        Msg msg = request(Context::address(), QStringLiteral("Answer"));
        msg.setCookie(QString::fromLatin1(cookie));
        EXPECT_TRUE(msg.send());
    }
    EXPECT_EQ(Msg::wait(0), eMsgResultOk);
    // Conditions look on without taking the message away: the ordinary handler still gets the four
    // of them.
    EXPECT_EQ(others, 4);
    EXPECT_TRUE(withCookie.done());
    EXPECT_EQ(withCookie.message().getCookie(), QStringLiteral("c-2"));
    EXPECT_TRUE(plain.done());
    // A condition without a cookie keeps the latest match, here the fourth message, not the first.
    EXPECT_EQ(plain.message().getCookie(), QStringLiteral("c-3"));
    // Giving the name again, even the same one, empties the condition and makes it wait anew.
    plain.name(QStringLiteral("Answer"));
    EXPECT_FALSE(plain.done());
    EXPECT_FALSE(plain.message().isValid());

    ChildManager::ConditionDone done(manager);
    EXPECT_FALSE(done.done());
    EXPECT_TRUE(manager.shutdownNow());
    EXPECT_TRUE(done.done());
    // Stopping the manager also ends conditions that caught nothing, so a waiting caller is let
    // go. After a wait, isValid() tells a real reply from a stop.
    EXPECT_TRUE(plain.done());
    EXPECT_FALSE(plain.message().isValid());
    manager.release();
}

TEST_F(ChildManagerTest, AStopWhileStartingOutlastsContextReady)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    ChildManager manager;
    manager.initialize(ChildManager::CMStarting, ChildManager::eHonorHubShutdown);
    EXPECT_TRUE(manager.shutdownNow());
    // Answers false, and the state stays at stopping instead of going on to running.
    EXPECT_FALSE(manager.contextReady());
    EXPECT_EQ(manager.state(), ChildManager::CMStopping);
    // With no children its serving loop is over.
    EXPECT_TRUE(ChildManager::ConditionDone(manager).done());
    manager.release();
}

TEST(ChildManagerIdTest, IdsCountUp)
{
    // Other tests in the process may have taken ids already, so the first is not assumed to be 1.
    unsigned int const first = ChildManager::nextId().toUInt();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(ChildManager::nextId(), QString::number(first + 1));
}

TEST_F(ChildManagerTest, ProcessChildrenFollowTheHubPosts)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Manager"));
    ChildManager manager;
    manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    // Children with an address but no process behind them; the test supplies the notices for them.
    auto const process = [](unsigned int id, Child::WaitForExit wait) {
        return boost::make_shared<Child>(QStringLiteral("p%1").arg(id), MsgAddress(eAddressLocal, id), wait,
                                         Child::eFreeze, Child::eDoNotShutdownOnExit);
    };
    // Plays the hub by sending its posts to this context's own queue, where the manager's next
    // wait finds them.
    auto const post = [](QString const& name, ChildManager::ChildPointer const& child, bool success) {
        Msg msg(Context::address(), name, XmlList());
        msg.set(QStringLiteral("Address"), child->address().toXml(), XmlList::eSetModify);
        msg.set(QStringLiteral("Success"), success, XmlList::eSetModify);
        EXPECT_TRUE(msg.send());
    };
    ChildManager::ChildPointer const failing = process(901, Child::eWaitForExit);
    ChildManager::ChildPointer const starting = process(902, Child::eWaitForExit);
    ChildManager::ChildPointer const dropped = process(903, Child::eDoNotWaitForExit);
    for (ChildManager::ChildPointer const& child : {failing, starting, dropped})
        ASSERT_TRUE(manager.addChild(child));

    // A child that fails to start is dropped, and its wait answers false.
    post(QStringLiteral("HubRtrProcessReadyPost"), failing, false);
    // The wait serves the queue, meets the notice of failure and ends with false instead of
    // running on.
    EXPECT_FALSE(manager.waitForReady(failing));
    EXPECT_EQ(failing->state(), ChildManager::CMStopped);
    // A child that has already been dropped counts as gone, so there is nothing to wait for.
    EXPECT_TRUE(manager.waitForExit(failing));

    // An exit notice for a child still starting leaves it in the list.
    post(QStringLiteral("HubRtrProcessExitedPost"), starting, true);
    post(QStringLiteral("HubRtrProcessReadyPost"), dropped, true);
    EXPECT_TRUE(manager.waitForReady(dropped));
    // Of three children the failed one is gone; the one with the early exit notice is still there
    // along with the ready one.
    EXPECT_EQ(manager.childCount(), 2u);
    EXPECT_EQ(manager.child(QStringLiteral("p902")), starting);

    // Stopping drops the child nobody waits for at once.
    EXPECT_TRUE(manager.shutdownNow());
    EXPECT_EQ(dropped->state(), ChildManager::CMStopped);
    EXPECT_EQ(manager.childCount(), 1u);
    // While the manager is stopping, a wait for a child to get ready is given up.
    EXPECT_FALSE(manager.waitForReady(starting));
    // release waits until the last child has exited.
    post(QStringLiteral("HubRtrProcessExitedPost"), starting, true);
    // The notice was queued before this call because nothing else runs in this test: without it
    // release would wait with nobody to wake it. What was passed over while the child was starting
    // now ends it.
    manager.release();
    EXPECT_EQ(starting->state(), ChildManager::CMStopped);
    EXPECT_EQ(manager.childCount(), 0u);
}

TEST_F(ChildManagerTest, AProcessStoppedWhileStartingIsWatchedUntilItExits)
{
    bool const ran = Context::run(
        [this] {
            ChildManager manager;
            manager.initialize(ChildManager::CMRunning, ChildManager::eHonorHubShutdown);
            // Registered as a child without ever being reported ready, so the stop finds it still
            // starting.
            ChildManager::ChildPointer const helper =
                boost::make_shared<Child>(QStringLiteral("helper"), MsgAddress(eAddressLocal, 905),
                                          Child::eWaitForExit, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
            ASSERT_TRUE(manager.addChild(helper));
            EXPECT_TRUE(manager.shutdownNow());
            EXPECT_EQ(helper->state(), ChildManager::CMStopping);

            // The hub reports the helper ready only after the stop: the
            // manager must still ask for its exit and tell it to stop again.
            std::thread hub([this, helper] {
                XmlList body;
                body.set(QStringLiteral("Address"), helper->address().toXml(), XmlList::eSetModify);
                // A copy with the success field, so that body itself serves unchanged for the exit
                // notice.
                XmlList ready = body;
                ready.set(QStringLiteral("Success"), true, XmlList::eSetModify);
                mHub.post(QStringLiteral("HubRtrProcessReadyPost"), ready, QString());
                bool watched = false;
                int stops = 0;
                QuarnTest::TestHub::Received received;
                // Two stops are looked for: one from shutdownNow and one more after the late ready
                // notice. The limit on next ends the loop if either is missing.
                while (!(watched && stops >= 2) && mHub.next(received, LIMIT_SECONDS * 1000)) {
                    XmlList address;
                    if (received.name == QStringLiteral("HubRtrRegisterNotifyOnExitPost"))
                        watched = received.body.get(address, QStringLiteral("Address")) &&
                                  MsgAddress(address) == helper->address();
                    else if (received.name == QStringLiteral("ChildMgrShutdownPost"))
                        ++stops;
                }
                EXPECT_TRUE(watched);
                // Exactly two; the loop stops at the second, so this fails when fewer came.
                EXPECT_EQ(stops, 2);
                mHub.post(QStringLiteral("HubRtrProcessExitedPost"), body, QString());
            });
            // release waits for the helper's exit notice.
            manager.release();
            // The hub's part runs on its own thread because release blocks this one until the exit
            // notice is posted.
            hub.join();
            EXPECT_EQ(helper->state(), ChildManager::CMStopped);
            EXPECT_EQ(manager.childCount(), 0u);
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

// A stop that finds a process still starting asks for its exit as well: the
// process may end before the router takes its ready registration, which then
// stays unanswered, and the release would wait for it for ever.
TEST_F(ChildManagerTest, AProcessStillStartingWhenTheStopComesIsWatchedForItsExit)
{
    bool const ran = Context::run(
        [this] {
            ChildManager manager;
            manager.initialize(ChildManager::CMRunning, ChildManager::eHonorHubShutdown);
            ChildManager::ChildPointer const service =
                boost::make_shared<Child>(QStringLiteral("service"), MsgAddress(eAddressLocal, 908),
                                          Child::eWaitForExit, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
            ASSERT_TRUE(manager.addChild(service));
            EXPECT_TRUE(manager.shutdownNow());
            std::thread hub([this, service] {
                bool watched = false;
                QuarnTest::TestHub::Received received;
                // The test posts no ready notice at all, so the exit registration has to come from
                // the stop itself.
                while (!watched && mHub.next(received, 5000)) {
                    XmlList address;
                    watched = received.name == QStringLiteral("HubRtrRegisterNotifyOnExitPost") &&
                              received.body.get(address, QStringLiteral("Address")) &&
                              MsgAddress(address) == service->address();
                }
                EXPECT_TRUE(watched) << "the starting child's exit was not asked for";
                // The router's answer for a process that has already gone.
                XmlList body;
                body.set(QStringLiteral("Address"), service->address().toXml(), XmlList::eSetModify);
                // Posted even when the registration was not seen, so a failing test still lets
                // release end.
                mHub.post(QStringLiteral("HubRtrProcessExitedPost"), body, QString());
            });
            manager.release();
            hub.join();
            EXPECT_EQ(service->state(), ChildManager::CMStopped);
            EXPECT_EQ(manager.childCount(), 0u);
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

// The catalogue store starts its helpers one after the other: a stop that
// comes while one is being created finds it not yet a child. Added after the
// stop, it is told to stop at once and watched for its exit as well as its
// ready: the stop may end it before the router hears of the ready
// registration, which then stays unanswered, while the exit registration is
// answered at once. Either answer ends the manager's release.
TEST_F(ChildManagerTest, AProcessAddedAfterTheStopIsToldToStop)
{
    // One round for each answer the router can give: an exit notice, or a ready notice that
    // reports failure.
    for (bool const byExit : {false, true}) {
        SCOPED_TRACE(byExit ? "ended before its ready registration" : "ended before it was ready");
        bool const ran = Context::run(
            [this, byExit] {
                ChildManager manager;
                manager.initialize(ChildManager::CMRunning, ChildManager::eHonorHubShutdown);
                // The stop comes while there are no children, so the one added below cannot have
                // been told by it.
                EXPECT_TRUE(manager.shutdownNow());
                ChildManager::ChildPointer const late = boost::make_shared<Child>(
                    QStringLiteral("late"), MsgAddress(eAddressLocal, byExit ? 907 : 906), Child::eWaitForExit,
                    Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
                ASSERT_TRUE(manager.addChild(late));
                // The child goes straight to stopping when it is added, without having run.
                EXPECT_EQ(late->state(), ChildManager::CMStopping);
                std::thread hub([this, late, byExit] {
                    int stops = 0;
                    bool ready = false;
                    bool watched = false;
                    QuarnTest::TestHub::Received received;
                    // The three messages may come in any order, so they are gathered until each
                    // has been seen or nothing more arrives for five seconds.
                    while (!(stops > 0 && ready && watched) && mHub.next(received, 5000)) {
                        XmlList address;
                        // Tells the registrations meant for this child from others. The stop post
                        // is counted without it, as there is no other child.
                        bool const forLate = received.body.get(address, QStringLiteral("Address")) &&
                                             MsgAddress(address) == late->address();
                        if (received.name == QStringLiteral("ChildMgrShutdownPost"))
                            ++stops;
                        else if (received.name == QStringLiteral("HubRtrRegisterNotifyOnReadyPost"))
                            ready = ready || forLate;
                        else if (received.name == QStringLiteral("HubRtrRegisterNotifyOnExitPost"))
                            watched = watched || forLate;
                    }
                    EXPECT_EQ(stops, 1) << "the late child was never told to stop";
                    EXPECT_TRUE(ready);
                    EXPECT_TRUE(watched) << "the late child's exit was not asked for";
                    XmlList body;
                    body.set(QStringLiteral("Address"), late->address().toXml(), XmlList::eSetModify);
                    if (byExit) {
                        mHub.post(QStringLiteral("HubRtrProcessExitedPost"), body, QString());
                    } else {
                        // A ready notice without success says the process never came up, which
                        // ends the wait as an exit notice does.
                        body.set(QStringLiteral("Success"), false, XmlList::eSetModify);
                        mHub.post(QStringLiteral("HubRtrProcessReadyPost"), body, QString());
                    }
                });
                manager.release();
                hub.join();
                EXPECT_EQ(manager.childCount(), 0u);
            },
            Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
        EXPECT_TRUE(ran);
    }
}

// A manager whose hub has gone tells its threads to stop and waits a while
// for their ends: a thread still running uses what its manager owns.
// (Process children can no longer be heard, and are not waited for.)
TEST_F(ChildManagerTest, AManagerWhoseHubHasGoneWaitsForItsThreads)
{
    bool const ran = Context::run(
        [this] {
            Events events;
            Component manager(&events);
            manager.initialize(ChildManager::CMStarting, ChildManager::eHonorHubShutdown);
            boost::shared_ptr<boost::thread> thread(new boost::thread(worker, ThreadComms(QStringLiteral("w")), &events));
            ChildManager::ChildPointer const child =
                boost::make_shared<Child>(thread, QStringLiteral("w"), Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
            ASSERT_TRUE(manager.addChild(child));
            // Would be waited for in a normal stop, but with the hub gone no exit notice can
            // arrive; release must return in spite of it.
            ASSERT_TRUE(manager.addChild(boost::make_shared<Child>(QStringLiteral("process"), MsgAddress(eAddressLocal, 907),
                                                                   Child::eWaitForExit, Child::eDoNotFreeze,
                                                                   Child::eDoNotShutdownOnExit)));
            EXPECT_TRUE(manager.contextReady());
            // The worker has to be running before the link is closed, so that release really meets
            // a live thread.
            EXPECT_TRUE(manager.waitForReady(child));
            mHub.closeLink();
            // The manager has seen the hub go before it releases.
            Msg::HubDisconnected gone;
            Msg::wait(gone, LIMIT_SECONDS);
            ASSERT_TRUE(gone.done());
            // The clock starts after the loss has been noticed, so it measures the release alone.
            auto const start = std::chrono::steady_clock::now();
            manager.release();
            // Read without waiting: the worker must have finished by the time release returned.
            EXPECT_EQ(events.get(&Events::ended), 1) << "release left the thread running";
            // The worker's own wait ends by itself after LIMIT_SECONDS, so ending within half of
            // that shows it was told to stop.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(LIMIT_SECONDS / 2))
                << "the thread was not told to stop";
            thread->join();
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

// A manager that stops once its hub has gone, in a wait that only its hub
// could have ended (as a process creation's), leaves the wait once its last
// thread has ended: the thread's end reaches it through its own queue, though
// the hub link of each has closed.
TEST_F(ChildManagerTest, AStoppedManagerWhoseHubHasGoneLeavesItsWaitOnceItsThreadHasEnded)
{
    // A second hub lets the worker's link close at another moment than the manager's.
    QuarnTest::TestHub::Options options;
    options.processId = 4712;
    QuarnTest::TestHub workersHub(QuarnTest::HubEnvironment::SECRET, options);
    ASSERT_TRUE(workersHub.isValid());
    bool const ran = Context::run(
        [this, &workersHub] {
            Component manager;
            manager.initialize(ChildManager::CMStarting, ChildManager::eHonorHubShutdown);
            EXPECT_TRUE(manager.contextReady());
            // Changed after the manager's context has attached and before the worker's does, so
            // the two end up on different hubs.
            mEnvironment.usePort(workersHub.port());
            std::promise<bool> linked;
            boost::shared_ptr<boost::thread> const thread(
                new boost::thread([comms = ThreadComms(QStringLiteral("cut off")), &linked]() mutable {
                    Context context(Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Cut off worker"));
                    bool const connected = static_cast<bool>(context) && comms.connect(Log::eProxyUnchanged);
                    // Set whether or not the link was made, so the test thread waiting for it
                    // cannot hang on a failed attach.
                    linked.set_value(connected);
                    if (!connected)
                        return;
                    // Waits without a limit, so the loss of its hub is what ends this thread.
                    EXPECT_EQ(Msg::wait(-1), eMsgResultIpcError);
                    comms.disconnect();
                }));
            ASSERT_TRUE(manager.addChild(boost::make_shared<Child>(thread, QStringLiteral("cut off"),
                                                                   Child::eDoNotFreeze, Child::eDoNotShutdownOnExit)));
            // The hubs may close only after the worker is linked, otherwise the thread would end
            // before the situation under test exists.
            ASSERT_TRUE(linked.get_future().get());
            mHub.closeLink();
            Msg::HubDisconnected gone;
            Msg::wait(gone, LIMIT_SECONDS);
            ASSERT_TRUE(gone.done());
            // Stopped, as a process's main component is on its hub's loss.
            manager.shutdownNow();
            // Closed after the manager has stopped, so the thread's end comes last and is the one
            // event left that can end the wait below.
            workersHub.closeLink();
            auto const start = std::chrono::steady_clock::now();
            MsgCondition never;
            // The exit has to arrive inside this wait, with no hub on either side to carry the
            // news.
            EXPECT_EQ(Msg::wait(never, LIMIT_SECONDS), eMsgResultExit) << "the thread's end was not heard";
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(LIMIT_SECONDS / 2));
            EXPECT_EQ(manager.childCount(), 0u);
            manager.release();
            // The manager may have joined the thread already, and a thread can be joined once.
            if (thread->joinable())
                thread->join();
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

// A thread whose context could not attach (the hub refuses new links while
// it stops) ends without a word to its manager: the manager's release does
// not wait for it. Without the look for ended threads only the hub's going,
// which the test brings after a while, would end the release.
TEST_F(ChildManagerTest, AThreadThatEndedBeforeItConnectedIsNotWaitedFor)
{
    bool const ran = Context::run(
        [this] {
            Component manager;
            manager.initialize(ChildManager::CMStarting, ChildManager::eHonorHubShutdown);
            EXPECT_TRUE(manager.contextReady());
            std::promise<void> ended;
            // Ends at once and never connects, so no message about it ever reaches the manager.
            boost::shared_ptr<boost::thread> const thread(new boost::thread([&ended] { ended.set_value(); }));
            // Makes sure the thread has done its work before it is added as a child.
            ended.get_future().wait();
            ASSERT_TRUE(manager.addChild(boost::make_shared<Child>(thread, QStringLiteral("refused"), Child::eDoNotFreeze,
                                                                   Child::eDoNotShutdownOnExit)));
            EXPECT_TRUE(manager.shutdownNow());
            std::promise<void> released;
            // A way out for a failing test: the link is closed if release has not returned within
            // LIMIT_SECONDS, and left alone otherwise.
            std::thread hubGoes([this, done = released.get_future()] {
                if (done.wait_for(std::chrono::seconds(LIMIT_SECONDS)) == std::future_status::timeout)
                    mHub.closeLink();
            });
            auto const start = std::chrono::steady_clock::now();
            manager.release();
            // Has to come before the join, which would otherwise last until the helper's wait runs
            // out.
            released.set_value();
            hubGoes.join();
            // Half the limit lies well before the moment the helper closes the link, so passing
            // means release ended without that help.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(LIMIT_SECONDS / 2))
                << "the release waited for a thread that had ended";
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}

// A returning peer that the hub says is not there, or that ends, is waited
// for again: the manager goes on, asks for the peer again about once a
// second, and takes it as running once the hub says it is ready.
TEST_F(ChildManagerTest, AReturningPeerIsWaitedForAgainAfterEachEnd)
{
    bool const ran = Context::run(
        [this] {
            ChildManager manager;
            manager.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
            auto const peer = boost::make_shared<ReturningPeer>(manager, QStringLiteral("reader"),
                                                                MsgAddress(eAddressLocal, 907));
            std::thread hub([this, peer] {
                XmlList address;
                address.set(QStringLiteral("Address"), peer->address().toXml(), XmlList::eSetModify);
                // Each answer copies the bare address, which stays free of the success field for
                // the exit notice.
                auto const ready = [&](bool success) {
                    XmlList body = address;
                    body.set(QStringLiteral("Success"), success, XmlList::eSetModify);
                    mHub.post(QStringLiteral("HubRtrProcessReadyPost"), body, QString());
                };
                // The first ask finds the peer gone (the hub says so at
                // once), the retry finds it ready; it ends, and the next
                // ask finds it ready again.
                QStringList const answers{QStringLiteral("not there"), QStringLiteral("ready"),
                                          QStringLiteral("ready")};
                // Counts the ready registrations answered so far and is also the index of the next
                // answer.
                int asks = 0;
                QuarnTest::TestHub::Received received;
                while (asks < answers.size() && mHub.next(received, LIMIT_SECONDS * 1000)) {
                    // Two asks answered means one refusal and one success, so the peer is running
                    // now. The exit registration that follows is answered by ending it, which
                    // leads to the third ask.
                    if (received.name == QStringLiteral("HubRtrRegisterNotifyOnExitPost") && asks == 2) {
                        mHub.post(QStringLiteral("HubRtrProcessExitedPost"), address, QString());
                        continue;
                    }
                    if (received.name != QStringLiteral("HubRtrRegisterNotifyOnReadyPost"))
                        continue;
                    // The first ask gets false, the second and third get true.
                    ready(answers[asks++] == QStringLiteral("ready"));
                }
                EXPECT_EQ(asks, answers.size());
            });
            ASSERT_TRUE(ReturningPeer::watch(peer));
            // Taken after watch, so the refusal may come shortly before the clock starts; the 100
            // milliseconds taken off the expected delay allow for that.
            auto const asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(peer->waitUntilRunning());
            // The retry came about a second after the hub said no.
            EXPECT_GE(std::chrono::steady_clock::now() - asked,
                      std::chrono::milliseconds(ReturningPeer::RETRY_MILLISECONDS - 100));
            // Its end does not end the manager; it is waited for again.
            struct Ended : MsgCondition {
                explicit Ended(ReturningPeer const& peer) : moPeer(peer) {}
                // Remembers having seen the peer down, because a retry may bring it back about a
                // second later and the condition would turn false again.
                bool done() override { return mbDone = mbDone || !moPeer.running(); }
                ReturningPeer const& moPeer;
            } ended(*peer);
            Msg::wait(ended, LIMIT_SECONDS);
            EXPECT_FALSE(peer->running());
            EXPECT_EQ(manager.state(), ChildManager::CMRunning);
            // Runs again after the third ask, with no new call of watch: the peer renews its
            // registration itself.
            EXPECT_TRUE(peer->waitUntilRunning());
            hub.join();
            // Takes the running peer off the manager, so that release has no child left to wait
            // for.
            peer->forget();
            EXPECT_EQ(manager.childCount(), 0u);
            manager.release();
        },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Manager"));
    EXPECT_TRUE(ran);
}
