/*
 * Tests Messaging, the endpoint behind the static Msg calls, with and without a hub. AttachedTest
 * links an endpoint to a scripted hub and checks the attach, message order, loss of the link and
 * links to other threads; the standalone tests use local addresses only. TracedTest writes a text
 * trace and searches it for what must or must not appear. Msg calls work on the endpoint that
 * ThreadEndpoint has bound to the calling thread, so binding comes before use, and an endpoint is
 * released while its thread is still bound. Private operations are reached through Peer.
 */
#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/tests/messagingtestpeer.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/tests/tracetesthelpers.h"
#include "baselibrary/trace.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace Quarn;
using QuarnTest::BoundThread;
using QuarnTest::HubEnvironment;
using QuarnTest::StandaloneThread;
using QuarnTest::TestHub;
using Peer = Quarn::MessagingTestPeer;

namespace {

unsigned int const MAIN_ID = 1;
// Upper limit for waits that should end much sooner. Msg::receive() and Msg::wait() count in
// seconds, hence LIMIT_MS / 1000 = 10 there, while the hub's waits take milliseconds.
long long const LIMIT_MS = 10000;

// Callers keep the returned pointer, because removeHandler() is given the same pointer as
// addHandler().
MsgHandlerPointer handlerOf(std::function<MsgResult(Msg const&)> function)
{
    return MsgHandlerPointer(new MsgHandlerFunction(function));
}

// An attached context on the test's thread, talking to a scripted hub on a
// port of its own.
class AttachedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub->isValid());
        mEnvironment.usePort(mHub->port());
    }

    // Runs after a failed ASSERT too, so no binding is left on the thread, which the next test
    // uses as well.
    void TearDown() override { ThreadEndpoint::clear(); }

    // Swaps the hub for one with other options. The new hub has its own port, so the environment
    // is pointed at it again; call this before construct() or attach(), which connect to the port
    // set at that time.
    void useHub(TestHub::Options const& options)
    {
        mHub.reset(new TestHub(HubEnvironment::SECRET, options));
        ASSERT_TRUE(mHub->isValid());
        mEnvironment.usePort(mHub->port());
    }

    // Construction, as the process context makes it: the attach only.
    boost::shared_ptr<Messaging> construct(QString const& name = QString())
    {
        // Two binds: the first gives the thread its context id while the constructor runs and no
        // endpoint exists yet, the second makes the finished endpoint the one that Msg calls on
        // this thread use.
        ThreadEndpoint::bind(MAIN_ID, boost::shared_ptr<Messaging>());
        boost::shared_ptr<Messaging> endpoint(new Messaging(mMachine, MAIN_ID, Context::eContextAttached,
                                                            Context::eAttachOnce | Context::eNotifyReady,
                                                            QStringLiteral("Test title"), name, QStringLiteral("G")));
        ThreadEndpoint::bind(MAIN_ID, endpoint);
        return endpoint;
    }

    // The whole attach: construction, trace window and enable exchanges.
    boost::shared_ptr<Messaging> attach()
    {
        boost::shared_ptr<Messaging> endpoint = construct();
        // A refused attach is handed back as it is, so callers check valid() before going on.
        if (!endpoint->valid())
            return endpoint;
        // The reply is taken off the queue here; left there, it would be the first message a test
        // receives. For the same reason, tests that want messages to arrive around the attach use
        // construct() instead.
        Msg const request(MsgAddress(eAddressHubLink, 1), QStringLiteral("HubMgrTraceBufferRequest"), XmlList());
        EXPECT_TRUE(request.send());
        Msg const reply = Msg::receive(LIMIT_MS / 1000);
        EXPECT_EQ(reply.name(), QStringLiteral("HubMgrTraceBufferReply"));
        EXPECT_TRUE(Peer::enableConnection(*endpoint));
        return endpoint;
    }

    HubEnvironment mEnvironment;
    // Held by pointer so that useHub() can replace it.
    std::unique_ptr<TestHub> mHub{new TestHub(HubEnvironment::SECRET)};
    // Passed to the Messaging constructor, which fills it in during the attach: afterwards it
    // holds the machine name the hub reported.
    MachineName mMachine;
};

} // namespace

TEST_F(AttachedTest, RequestFromHubIsAnsweredWithItsCookie)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    EXPECT_EQ(mMachine, MachineName(QStringLiteral("testmachine")));
    // The physical address is the one the hub assigned, and the logging address is made from the
    // machine name learned during the attach.
    EXPECT_EQ(Peer::physicalAddress(*endpoint), mHub->contextAddress());
    EXPECT_EQ(Peer::loggingAddress(*endpoint), MsgAddress(mMachine, MsgAddress::Logger));

    XmlList const body = mHub->lastAttachBody();
    QString text;
    EXPECT_TRUE(body.get(text, QStringLiteral("Title")));
    EXPECT_EQ(text, QStringLiteral("Test title"));
    EXPECT_TRUE(body.get(text, QStringLiteral("Type")));
    EXPECT_EQ(text, QStringLiteral("Attached"));
    unsigned int id = 0;
    EXPECT_TRUE(body.get(id, QStringLiteral("ContextId")));
    EXPECT_EQ(id, MAIN_ID);
    bool flag = false;
    // get() tells whether the entry exists. NotifyReady was among the options given to the
    // constructor; Persistent was not, and it is left out of the body rather than sent as false.
    EXPECT_TRUE(body.get(flag, QStringLiteral("NotifyReady")));
    EXPECT_FALSE(body.get(flag, QStringLiteral("Persistent")));
    // An empty name discards the group.
    EXPECT_FALSE(body.get(text, QStringLiteral("Group")));

    // Echoes the value plus one, so 41 comes back as 42. If Value got lost on the way, the default
    // 0 would give 1 and the test would notice.
    MsgHandlerPointer const handler = handlerOf([](Msg const& request) {
        XmlList answer;
        answer.set(QStringLiteral("Echo"), request.get(QStringLiteral("Value"), 0u) + 1, XmlList::eSetModify);
        request.reply(QStringLiteral("TestReply"), answer, eMsgDoNotCompress, true);
        return eMsgResultOk;
    });
    Msg::addHandler(QStringLiteral("TestRequest"), handler);
    XmlList request;
    request.set(QStringLiteral("Value"), 41u, XmlList::eSetModify);
    mHub->post(QStringLiteral("TestRequest"), request, QStringLiteral("cookie-42"));
    // Handles the queued request on this thread by calling the handler, and returns the handler's
    // own result.
    EXPECT_EQ(Msg::wait(LIMIT_MS / 1000), eMsgResultOk);

    TestHub::Received reply;
    ASSERT_TRUE(mHub->next(reply, LIMIT_MS));
    EXPECT_EQ(reply.name, QStringLiteral("TestReply"));
    // The handler never touches the cookie: reply() takes it over from the request and also swaps
    // source and destination.
    EXPECT_EQ(reply.cookie, QStringLiteral("cookie-42"));
    EXPECT_EQ(reply.destination, mHub->peerAddress());
    EXPECT_EQ(reply.source, mHub->contextAddress());
    unsigned int echo = 0;
    EXPECT_TRUE(reply.body.get(echo, QStringLiteral("Echo")));
    EXPECT_EQ(echo, 42u);
    Msg::removeHandler(QStringLiteral("TestRequest"), handler);

    // Release sends the detach post; the hub then closes the link.
    endpoint.reset();
    ThreadEndpoint::clear();
    EXPECT_TRUE(mHub->waitForDetaches(1, LIMIT_MS));
}

TEST_F(AttachedTest, NamedContextGetsItsNameAsAddress)
{
    boost::shared_ptr<Messaging> endpoint = construct(QStringLiteral("Named"));
    ASSERT_TRUE(endpoint->valid());
    // With a name the group is kept, in the address and in the attach body alike; the unnamed
    // endpoint of the test above sent no group.
    EXPECT_EQ(Peer::address(*endpoint), MsgAddress(mMachine, QStringLiteral("Named"), QStringLiteral("G")));
    QString group;
    EXPECT_TRUE(mHub->lastAttachBody().get(group, QStringLiteral("Group")));
    EXPECT_EQ(group, QStringLiteral("G"));
}

TEST_F(AttachedTest, WrongSecretIsRefused)
{
    // Has to come before construct(), since the secret is used during the attach. The hub keeps
    // the real one, so the two sides disagree.
    ASSERT_TRUE(mEnvironment.writeSecret("not the secret"));
    boost::shared_ptr<Messaging> endpoint = construct();
    EXPECT_FALSE(endpoint->valid());
    EXPECT_TRUE(mHub->waitForRefusals(1, LIMIT_MS));
    // A limit of 0 is enough: the refusal has been seen by now, so the attach is already decided.
    EXPECT_FALSE(mHub->waitForAttaches(1, 0));
}

TEST_F(AttachedTest, ReplyContradictingItsSourceIsRefused)
{
    TestHub::Options options;
    // Makes the attach reply name a machine that does not fit the address the reply comes from.
    options.replyMachine = QStringLiteral("elsewhere");
    useHub(options);
    boost::shared_ptr<Messaging> endpoint = construct();
    EXPECT_FALSE(endpoint->valid());
    // ~0u stands for no socket: an endpoint that rejects the reply does not keep the link either.
    EXPECT_EQ(Peer::socket(*endpoint), ~0u);
}

TEST_F(AttachedTest, FlushAndSelectSets)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    // Starts with a value other than the expected one, so eIpcResultOk can only come from flush().
    IpcResult result = eIpcResultClosed;
    EXPECT_TRUE(Peer::flush(*endpoint, result));
    EXPECT_EQ(result, eIpcResultOk);
    TCPSocketSelect set;
    MsgHandler& handler = Peer::handler(*endpoint);
    EXPECT_TRUE(handler.select(set));
    EXPECT_NE(handler.socket(), ~0u);

    mHub->closeLink();
    // The receive is what notices the lost link, so it comes before the checks below. After it,
    // select() fails and a wait on the set ends with eTCPErrorInternal instead of a timeout.
    EXPECT_EQ(Msg::receive(LIMIT_MS / 1000).lastError(), eMsgResultIpcError);
    EXPECT_FALSE(handler.select(set));
    EXPECT_EQ(set.wait(0), eTCPErrorInternal);
    EXPECT_FALSE(Msg(mHub->peerAddress(), QStringLiteral("Lost"), XmlList()).send());
}

TEST_F(AttachedTest, HubClosingTheLinkIsNoticed)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    // One condition is made while the link is up and one after its loss. The first turns done when
    // the loss is noticed; a wait on the second ends with eMsgResultExit as well, not with a
    // timeout after its 5 seconds.
    Msg::HubDisconnected before;
    EXPECT_FALSE(before.done());
    mHub->closeLink();
    // There is no time limit, so only the loss of the link can end this wait.
    EXPECT_EQ(Msg::wait(-1), eMsgResultIpcError);
    EXPECT_FALSE(endpoint->valid());
    EXPECT_EQ(Msg::socket(), ~0u);
    EXPECT_TRUE(before.done());
    EXPECT_EQ(before.result(), eMsgResultExit);
    Msg::HubDisconnected after;
    EXPECT_EQ(Msg::wait(after, 5), eMsgResultExit);
    // Release skips the detach post on a lost link.
    endpoint.reset();
    ThreadEndpoint::clear();
    EXPECT_FALSE(mHub->waitForDetaches(1, 0));
}

TEST_F(AttachedTest, ClosedLinkPostsWhenAsked)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    // Must be set before the link closes. The loss is then announced once as a message from the
    // endpoint's own address, and only the next receive reports the error.
    Peer::handler(*endpoint).notifyIpcClosed();
    mHub->closeLink();
    Msg const post = Msg::receive(LIMIT_MS / 1000);
    EXPECT_EQ(post.name(), QStringLiteral("MsgIpcClosedPost"));
    EXPECT_EQ(post.source(), Peer::address(*endpoint));
    EXPECT_EQ(Msg::receive(0).lastError(), eMsgResultIpcError);
}

TEST_F(AttachedTest, MessagesBeforeTheAttachReplyComeFirstInOrder)
{
    TestHub::Options options;
    // The hub sends these ahead of its attach reply, so the constructor meets them while waiting
    // for that reply and has to keep them. The zero limits below show that they are queued when
    // construction returns, and the final timeout that the attach reply itself is not.
    options.earlyPosts = QStringList{QStringLiteral("Early1"), QStringLiteral("Early2")};
    useHub(options);
    boost::shared_ptr<Messaging> endpoint = construct();
    ASSERT_TRUE(endpoint->valid());
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("Early1"));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("Early2"));
    EXPECT_EQ(Msg::receive(0).lastError(), eMsgResultTimeout);
}

TEST_F(AttachedTest, MessagesDuringTheEnableExchangeAreRequeuedInReverse)
{
    boost::shared_ptr<Messaging> endpoint = construct();
    ASSERT_TRUE(endpoint->valid());
    // Both posts arrive while enableConnection() waits for its own reply, so it sets them aside
    // and requeues them. Each goes to the front in turn, M1 and then M2, which leaves M2 first.
    mHub->post(QStringLiteral("M1"), XmlList(), QString());
    mHub->post(QStringLiteral("M2"), XmlList(), QString());
    ASSERT_TRUE(Peer::enableConnection(*endpoint));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("M2"));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("M1"));
}

TEST_F(AttachedTest, SendOnceToTheHubSideFails)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    EXPECT_FALSE(Msg(mHub->peerAddress(), QStringLiteral("Once"), XmlList()).sendOnce());
    // The hub's next message is Plain, which shows that the failed sendOnce() put nothing on the
    // link.
    EXPECT_TRUE(Msg(mHub->peerAddress(), QStringLiteral("Plain"), XmlList()).send(true));
    TestHub::Received received;
    ASSERT_TRUE(mHub->next(received, LIMIT_MS));
    EXPECT_EQ(received.name, QStringLiteral("Plain"));
}

TEST_F(AttachedTest, LinkedThreadWakesTheBlockedAttachedThread)
{
    boost::shared_ptr<Messaging> endpoint = attach();
    ASSERT_TRUE(endpoint->valid());
    MsgAddress const mainAddress = Peer::address(*endpoint);

    // Hands the worker's endpoint to the main thread, which needs it for connect(). get() below
    // blocks until the worker has bound itself.
    std::promise<boost::shared_ptr<Messaging>> workerEndpoint;
    std::thread worker([&] {
        StandaloneThread context(2);
        workerEndpoint.set_value(context.pointer());
        // The linked side learns of the link through this post, whose cookie carries the name
        // given to connect().
        Msg const connected = Msg::receive(LIMIT_MS / 1000);
        EXPECT_EQ(connected.name(), QStringLiteral("MsgConnectedPost"));
        EXPECT_EQ(connected.getCookie(), QStringLiteral("worker"));
        EXPECT_TRUE(Msg(mainAddress, QStringLiteral("Ping"), XmlList()).send());
        // Stay until the main thread has answered.
        EXPECT_EQ(Msg::receive(LIMIT_MS / 1000).name(), QStringLiteral("Pong"));
    });
    boost::shared_ptr<Messaging> const other = workerEndpoint.get_future().get();
    // The returned address comes from the other side's context id, here 2.
    MsgAddress const workerAddress = Peer::connect(*endpoint, other, QStringLiteral("worker"), Messaging::eLogProxy);
    EXPECT_EQ(workerAddress, MsgAddress(eAddressLocal, 2));

    // The attached thread may be blocked on its hub link here, without a limit. The Ping arrives
    // through the worker's queue link, so that has to wake it too.
    Msg const ping = Msg::receive(-1);
    EXPECT_EQ(ping.name(), QStringLiteral("Ping"));
    EXPECT_EQ(ping.source(), workerAddress);
    EXPECT_TRUE(ping.reply(QStringLiteral("Pong"), XmlList()));
    worker.join();
    // The worker has ended, but the link is still known under its address, so disconnect()
    // succeeds.
    EXPECT_TRUE(Peer::disconnect(*endpoint, workerAddress, QString()));
}

// ---- Standalone endpoints -----------------------------------------------

TEST(StandaloneMessagingTest, LoopbackAndPolling)
{
    StandaloneThread context(MAIN_ID);
    Messaging& endpoint = context.endpoint();
    EXPECT_TRUE(endpoint.valid());
    EXPECT_EQ(Peer::address(endpoint), MsgAddress(eAddressLocal, MAIN_ID));

    IpcResult result = eIpcResultOk;
    // A limit of 0 polls. An empty queue gives an invalid message that carries the timeout, and
    // result reports it as well.
    Msg const none = Peer::receive(endpoint, result, 0);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.lastError(), eMsgResultTimeout);
    EXPECT_EQ(result, eIpcResultTimeout);

    EXPECT_TRUE(Msg(Peer::address(endpoint), QStringLiteral("Self"), XmlList()).send());
    // Also true, although an equal message is already waiting: sendOnce() counts that as done and
    // adds no second one. The receives below find one Self and then a timeout.
    EXPECT_TRUE(Msg(Peer::address(endpoint), QStringLiteral("Self"), XmlList()).sendOnce());
    EXPECT_FALSE(Msg(MsgAddress(eAddressLocal, 99), QStringLiteral("Nobody"), XmlList()).send());
    EXPECT_FALSE(Msg(MsgAddress(eAddressLocal, 99), QStringLiteral("Nobody"), XmlList()).sendOnce());
    EXPECT_TRUE(Peer::flush(endpoint, result));

    Msg const self = Msg::receive(0);
    EXPECT_EQ(self.name(), QStringLiteral("Self"));
    EXPECT_EQ(self.source(), Peer::address(endpoint));
    EXPECT_EQ(Msg::receive(0).lastError(), eMsgResultTimeout);
}

TEST(StandaloneMessagingTest, RequeuePutsTheLastFirst)
{
    StandaloneThread context(MAIN_ID);
    MsgAddress const self = Peer::address(context.endpoint());
    EXPECT_TRUE(Msg(self, QStringLiteral("Old"), XmlList()).send());
    // Starting from Old, requeueing A gives A, Old, and then B gives B, A, Old.
    EXPECT_TRUE(Msg::requeue(QList<Msg>{Msg(self, QStringLiteral("A"), XmlList()), Msg(self, QStringLiteral("B"), XmlList())}));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("B"));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("A"));
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("Old"));
}

TEST(StandaloneMessagingTest, ProxyLogMessageIsDroppedWithoutLoggingAddress)
{
    StandaloneThread context(MAIN_ID);
    MsgAddress const self = Peer::address(context.endpoint());
    // send() returns true although the message is never delivered, so its result says nothing
    // about arrival. The receive below gets After first.
    EXPECT_TRUE(Msg(self, QStringLiteral("LogKeeperLocalWriteLog"), XmlList()).send());
    EXPECT_TRUE(Msg(self, QStringLiteral("After"), XmlList()).send());
    EXPECT_EQ(Msg::receive(0).name(), QStringLiteral("After"));
}

TEST(StandaloneMessagingTest, LinkedThreadWakesTheBlockedStandaloneThread)
{
    std::promise<boost::shared_ptr<Messaging>> waiterEndpoint;
    std::promise<void> done;
    std::thread waiter([&] {
        StandaloneThread context(2);
        waiterEndpoint.set_value(context.pointer());
        EXPECT_EQ(Msg::receive(-1).name(), QStringLiteral("MsgConnectedPost"));
        Msg const ping = Msg::receive(-1);
        EXPECT_EQ(ping.name(), QStringLiteral("Ping"));
        EXPECT_EQ(ping.source(), MsgAddress(eAddressLocal, MAIN_ID));
        // Keeps the waiter's endpoint alive until the main thread has sent its Ping and dropped
        // its own pointer.
        done.get_future().wait();
    });
    StandaloneThread context(MAIN_ID);
    boost::shared_ptr<Messaging> other = waiterEndpoint.get_future().get();
    MsgAddress const address = Peer::connect(context.endpoint(), other, QStringLiteral("link"), 0);
    ASSERT_EQ(address, MsgAddress(eAddressLocal, 2));
    EXPECT_TRUE(Msg(address, QStringLiteral("Ping"), XmlList()).send());
    // The main thread gives up its pointer before it lets the waiter go, so the endpoint ends on
    // the waiter's thread. A release by another thread would be refused.
    other.reset();
    done.set_value();
    waiter.join();
    // The other side has released its queue: the link drops.
    EXPECT_FALSE(Msg(address, QStringLiteral("Late"), XmlList()).send());
    // The first try meets the released queue, the second an address that is no longer linked; both
    // have to fail.
    EXPECT_FALSE(Msg(address, QStringLiteral("Late"), XmlList()).send());
}

TEST(StandaloneMessagingTest, ConnectToAnEndpointWithoutQueue)
{
    StandaloneThread context(MAIN_ID);
    // An endpoint without a queue and a null pointer are different cases for connect(); both give
    // an invalid address.
    boost::shared_ptr<Messaging> const null(new Messaging());
    EXPECT_FALSE(null->valid());
    EXPECT_FALSE(Peer::connect(context.endpoint(), null, QStringLiteral("link"), 0).isValid());
    EXPECT_FALSE(Peer::connect(context.endpoint(), boost::shared_ptr<Messaging>(), QStringLiteral("link"), 0).isValid());
}

TEST(StandaloneMessagingTest, ReleaseByAnotherThreadIsRefused)
{
    StandaloneThread context(MAIN_ID);
    // This thread is bound under id 2 and the endpoint belongs to id 1, so the release has no
    // effect. The same call on the owner's thread works, and receives then report an IPC error
    // instead of a timeout.
    std::thread other([&] {
        BoundThread bound(2, boost::shared_ptr<Messaging>());
        Peer::release(context.endpoint());
    });
    other.join();
    EXPECT_TRUE(context.endpoint().valid());
    Peer::release(context.endpoint());
    EXPECT_FALSE(context.endpoint().valid());
    EXPECT_EQ(Msg::receive(0).lastError(), eMsgResultIpcError);
}

TEST(StandaloneMessagingTest, NullEndpointCarriesNothing)
{
    Messaging null;
    EXPECT_FALSE(null.valid());
    IpcResult result = eIpcResultOk;
    EXPECT_FALSE(Peer::send(null, Msg(MsgAddress(eAddressLocal, 3), QStringLiteral("X"), XmlList())));
    // Without a queue the receive reports an IPC error even with a limit of 0; a timeout would
    // wrongly suggest that a message could still come.
    EXPECT_EQ(Peer::receive(null, result, 0).lastError(), eMsgResultIpcError);
    EXPECT_EQ(Peer::socket(null), ~0u);
    // A thread without an endpoint sends nothing.
    EXPECT_FALSE(Msg(MsgAddress(eAddressLocal, 3), QStringLiteral("X"), XmlList()).send());
}

TEST(StandaloneMessagingTest, DataPacketsToTheOwnAddress)
{
    StandaloneThread context(MAIN_ID);
    Messaging& endpoint = context.endpoint();
    // The channel must be added before data is sent to it. A packet for a channel the queue does
    // not know is dropped, as UnwantedTrafficGoesToTheBitBucket shows with channel 9.
    Peer::addDatachannel(endpoint, 5);
    MsgAddress const self = Peer::physicalAddress(endpoint);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Peer::sendPacket(
            endpoint, boost::shared_ptr<IpcPacket>(new DataPacket(self.binary(), self.binary(), QByteArray(), 16, 5, 0))));
    IpcResult result = eIpcResultOk;
    EXPECT_TRUE(Peer::receiveData(endpoint, result, 5, 0));
    EXPECT_EQ(result, eIpcResultOk);
    unsigned int count = 0;
    EXPECT_TRUE(Peer::availableAcks(endpoint, count, 5));
    EXPECT_EQ(count, 1u);
    // Nothing more to hand out: the returned pointer is null, and result tells that this was a
    // timeout and not a closed queue.
    EXPECT_FALSE(Peer::receiveData(endpoint, result, 5, 0));
    EXPECT_EQ(result, eIpcResultTimeout);
}

// ---- What the traces say ------------------------------------------------

namespace {

// A text trace file for the test's thread with every module at TraceDebug.
class TracedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mBase = mDir.filePath(QStringLiteral("trace"));
        mTrace.reset(new Trace());
        ASSERT_TRUE(mTrace->file(mBase, 0, 0, Trace::eTraceFileText));
        Trace::setLevel(TraceDebug, 0u);
    }
    void TearDown() override
    {
        // The level is static and would stay at TraceDebug for later tests.
        Trace::setLevel(TraceNormal, 0u);
        mTrace.reset();
    }
    QString text() const { return TraceTestHelpers::readLines(mBase + QStringLiteral(".tra")).join(QLatin1Char('\n')); }

    QTemporaryDir mDir;
    QString mBase;
    std::unique_ptr<Trace> mTrace;
};

} // namespace

TEST_F(TracedTest, UnwantedTrafficGoesToTheBitBucket)
{
    MsgReceiveQueue queue;
    // The key makes Guarded a protected message name. The message below comes with an empty
    // Authorization, so it is dropped on its way in and never reaches a receiver.
    queue.addAuthorization(QStringLiteral("Guarded"), QByteArrayLiteral("key"));
    queue.enqueue(Msg(Authorization(), MsgAddress(eAddressLocal, 3), MsgAddress(eAddressLocal, 4),
                      QStringLiteral("Guarded"), XmlList()));
    MsgAddress const self(eAddressLocal, 4);
    queue.enqueue(boost::shared_ptr<IpcPacket>(new DataPacket(self.binary(), self.binary(), QByteArray(), 16, 9, 0)));
    // A null packet is treated like one of unknown type: it is traced and dropped.
    queue.enqueue(boost::shared_ptr<IpcPacket>());
    QString const all = text();
    EXPECT_TRUE(all.contains(QStringLiteral("Not authorized, give it to the bit bucket")));
    EXPECT_TRUE(all.contains(QStringLiteral("give data to the bit bucket")));
    EXPECT_TRUE(all.contains(QStringLiteral("Got unknown IPC packet, give it to the bit bucket")));
    EXPECT_TRUE(queue.isEmpty());
}

TEST_F(TracedTest, TheHubSecretIsNeverTraced)
{
    HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    TestHub hub(HubEnvironment::SECRET);
    environment.usePort(hub.port());
    {
        // Declared before the endpoint and so destroyed after it: the endpoint detaches while the
        // thread is still bound. It binds no endpoint, because this one lives on the stack.
        BoundThread bound(MAIN_ID, boost::shared_ptr<Messaging>());
        MachineName machine;
        Messaging endpoint(machine, MAIN_ID, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("T"),
                           QString(), QString());
        EXPECT_TRUE(endpoint.valid());
    }
    // Wait for the detach before reading, so that the searched text covers the link from attach to
    // end.
    EXPECT_TRUE(hub.waitForDetaches(1, LIMIT_MS));
    QString const all = text();
    // Shows that the attach really was traced; with an empty trace the two checks below would pass
    // without meaning anything. They look for the secret both as plain text and in hex.
    EXPECT_TRUE(all.contains(QStringLiteral("Hub manager has accepted attach request")));
    EXPECT_FALSE(all.contains(QString::fromLatin1(HubEnvironment::SECRET)));
    EXPECT_FALSE(all.contains(QString::fromLatin1(HubEnvironment::SECRET.toHex())));
}

TEST(StandaloneMessagingTest, AContextUnderTheAddressOfOneThatEndedIsLinkedInItsPlace)
{
    StandaloneThread context(MAIN_ID);
    boost::shared_ptr<Messaging> const main = context.pointer();
    // Each context links itself to the main one under the same address and
    // ends; the main one never sends to the first, so the first's released
    // queue is still in its table when the second comes.
    auto linkAndWait = [&main](bool expectPing) {
        std::promise<void> linked;
        std::promise<void> done;
        std::thread worker([&] {
            StandaloneThread own(3);
            // Here the worker links itself to the main context, so the address returned is the
            // main one's. The main side learns of address 3 from the MsgConnectedPost it receives
            // below.
            EXPECT_EQ(Peer::connect(own.endpoint(), main, QStringLiteral("worker"), 0), MsgAddress(eAddressLocal, MAIN_ID));
            linked.set_value();
            if (expectPing)
                EXPECT_EQ(Msg::receive(LIMIT_MS / 1000).name(), QStringLiteral("Ping"));
            done.get_future().wait();
        });
        linked.get_future().wait();
        EXPECT_EQ(Msg::receive(LIMIT_MS / 1000).name(), QStringLiteral("MsgConnectedPost"));
        if (expectPing)
            EXPECT_TRUE(Msg(MsgAddress(eAddressLocal, 3), QStringLiteral("Ping"), XmlList()).send());
        // Set only after the Ping has been sent, so the worker's queue still exists at that time.
        done.set_value();
        worker.join();
    };
    // The first round leaves a released queue under address 3. The second sends to the same
    // address, and the Ping must reach the new worker, not the old entry.
    linkAndWait(false);
    linkAndWait(true);
}
