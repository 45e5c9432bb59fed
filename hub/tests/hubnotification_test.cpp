/*
 * Checks how the router context keeps exit and ready registrations, forwards them to other
 * machines and answers them. Most tests build a message with post(), pass it to the context
 * through deliver(), and then read the effect from the Router and Multiplexer queues with sent().
 * Since sent() empties those queues, each call shows what happened since the one before, and a
 * test has to take out the traffic of its setup before it checks a step. The last test sends its
 * messages through a running HubRouter thread instead, to cover the checks made ahead of the
 * context.
 */
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubnotification.h"
#include "hub/hubrouter.h"
#include "hub/hubrouterconnection.h"
#include "hub/hubroutercontext.h"

#include "hubtesthome.h"

#include "baselibrary/authorization.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/tcpsocketdata.h"

#include <QStringList>

#include <thread>
#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

// HERE is installed as the hub's own machine by the fixture. The other names stand for remote
// machines and need no hub behind them, as the tests look at what is queued for them.
MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const THERE(QStringLiteral("beta@0002"));
MachineName const FAR(QStringLiteral("gamma@0003"));
MachineName const BEYOND(QStringLiteral("delta@0004"));
MachineName const ASIDE(QStringLiteral("epsilon@0005"));

QString const REGISTER_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const UNREGISTER_EXIT = QStringLiteral("HubRtrUnregisterNotifyOnExitPost");
QString const REGISTER_READY = QStringLiteral("HubRtrRegisterNotifyOnReadyPost");
QString const UNREGISTER_READY = QStringLiteral("HubRtrUnregisterNotifyOnReadyPost");
QString const EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const READY = QStringLiteral("HubRtrProcessReadyPost");

// Address of a context reached over the given machines, nearest first. The list must not be empty,
// because its first entry starts the route and the loop appends the rest from index 1.
MsgAddress routed(QList<MachineName> const& hops, unsigned id)
{
    MsgRoute route(hops.first());
    for (int i = 1; i < hops.size(); ++i)
        route.append(hops.at(i));
    return MsgAddress(route, id);
}

MsgAddress routed(QList<MachineName> const& hops, QString const& name, QString const& group)
{
    MsgRoute route(hops.first());
    for (int i = 1; i < hops.size(); ++i)
        route.append(hops.at(i));
    return MsgAddress(route, name, group);
}

// The encoded form as plain bytes, which lets a test compare the exact form of two addresses,
// route included, and lets a failure print them.
QByteArray bytesOf(MsgAddress const& address)
{
    return address.binary().binary().toQByteArray();
}

// A message without the field gives an address built from an empty list instead of an error.
MsgAddress addressOf(Msg const& message)
{
    return MsgAddress(message.get(QStringLiteral("Address"), XmlList()));
}

// A post for the router from `source` naming `watched`.
Msg post(QString const& name, MsgAddress const& source, MsgAddress const& watched,
         QString const& cookie = QString())
{
    XmlList body;
    body.set(QStringLiteral("Address"), watched.toXml(), XmlList::eSetModify);
    Msg message(Quarn::Authorization(), source, hubRouterAddress(), name, body);
    // The cookie is set even when it is a null string; the tests expect it back in an immediate
    // answer but not in a later notice.
    message.setCookie(cookie);
    return message;
}

// A sorted list as one line, so that a failure shows readable text.
std::string lines(QStringList list)
{
    // Sorting the by-value copy makes a comparison independent of the order in which the notices
    // were sent; duplicates still count.
    list.sort();
    return list.join(QStringLiteral(" | ")).toStdString();
}

// A message without the field reads as "true". Exit notices and forwarded cancels therefore appear
// as "true" in the expected lines, and "false" has to come from the message itself.
QString successOf(Msg const& message)
{
    return message.get(QStringLiteral("Success"), true) ? QStringLiteral("true") : QStringLiteral("false");
}

QList<Msg> drain(HubMsgQueue::PacketPointer (*dequeue)(HubMsgQueue::Clock::time_point const*))
{
    QList<Msg> messages;
    // The deadline has passed by the time it is used, so the loop takes what is queued and stops
    // at the first null packet without waiting.
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    while (HubMsgQueue::PacketPointer packet = dequeue(&now))
        messages.append(Msg(packet));
    return messages;
}

// A watched address is kept without this machine at the front of its route: HERE, THERE, FAR
// becomes THERE, FAR. An address that does not start with a route from here stays as it is.
TEST(HubNotificationAddressTest, StoredFormStartsAtTheNextMachine)
{
    struct Case {
        char const* what;
        MsgAddress watched;
        MsgAddress stored;
    };
    Case const cases[] = {
        {"attached, another machine", MsgAddress(THERE, 200u), MsgAddress(THERE, 200u)},
        {"attached, this machine", MsgAddress(HERE, 200u), MsgAddress(HERE, 200u)},
        {"routed from here, two machines", routed({HERE, THERE}, 200u), MsgAddress(THERE, 200u)},
        {"routed from here, named", routed({HERE, THERE, FAR}, QStringLiteral("Svc"), QStringLiteral("Grp")),
         routed({THERE, FAR}, QStringLiteral("Svc"), QStringLiteral("Grp"))},
        {"routed from a neighbour", routed({THERE, FAR}, 200u), routed({THERE, FAR}, 200u)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        MsgAddress const stored = HubNotification::nextNotificationAddress(c.watched, HERE);
        // The type is compared as well because a route can shrink to one machine: HERE, THERE with
        // id 200 must become the plain attached address THERE 200, not a route with a single hop.
        EXPECT_EQ(stored.type(), c.stored.type());
        EXPECT_EQ(bytesOf(stored), bytesOf(c.stored));
        EXPECT_TRUE(HubNotification::addressMatches(stored, c.stored));
    }
}

// The reverse of the stored form. This machine is put in front only if both the requestor and the
// watched context are elsewhere, since such a requestor reaches the context through here.
TEST(HubNotificationAddressTest, ReportedFormIsTheFormTheRequestorRegistered)
{
    struct Case {
        char const* what;
        MsgAddress stored;
        MsgAddress requestor;
        MsgAddress reported;
    };
    MsgAddress const local(HERE, 100u);
    MsgAddress const neighbour(THERE, MsgAddress::Router);
    // For example, FAR 200 is reported to the router of THERE as HERE, FAR with id 200, while a
    // local requestor gets the stored form unchanged.
    Case const cases[] = {
        {"local requestor", routed({THERE, FAR}, 200u), local, routed({THERE, FAR}, 200u)},
        {"local watched", MsgAddress(HERE, 200u), neighbour, MsgAddress(HERE, 200u)},
        {"both elsewhere, by id", MsgAddress(FAR, 200u), neighbour, routed({HERE, FAR}, 200u)},
        {"both elsewhere, named", routed({FAR, BEYOND}, QStringLiteral("Svc"), QStringLiteral("Grp")), neighbour,
         routed({HERE, FAR, BEYOND}, QStringLiteral("Svc"), QStringLiteral("Grp"))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        MsgAddress const reported = HubNotification::reportedAddress(c.stored, c.requestor, HERE);
        EXPECT_EQ(reported.type(), c.reported.type());
        EXPECT_EQ(bytesOf(reported), bytesOf(c.reported));
    }
    // A neighbour's registration comes back in the form it was sent in.
    MsgAddress const registered = routed({HERE, FAR, BEYOND}, 300u);
    // The round trip HERE, FAR, BEYOND to FAR, BEYOND and back matters because the neighbour has
    // to recognise the address it registered.
    EXPECT_EQ(bytesOf(HubNotification::reportedAddress(HubNotification::nextNotificationAddress(registered, HERE),
                                                       neighbour, HERE)),
              bytesOf(registered));
}

// The router context with a manager context holding the hub's threads, both
// installed as the hub's own; the queues are drained around each case.
// Notices to local requestors wait on the Router queue, everything for other
// machines on the Multiplexer queue.
class HubNotificationTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(HERE);
        // The queues outlive a test, so packets left by an earlier one are dropped before they can
        // be counted here.
        drainAll();
        mpoManager = new HubManagerContext();
        ASSERT_TRUE(static_cast<bool>(*mpoManager));
        // Slots 1 to 8 get their rows here. The router's row is needed later, when a test builds a
        // HubRouter from it.
        for (unsigned slot = 1; slot <= 8; ++slot)
            mpoManager->createHubProcess(slot, 4000, slot);
        setHubManagerContext(mpoManager);
        mpoRouter = new HubRouterContext();
        setHubRouterContext(mpoRouter);
    }

    void TearDown() override
    {
        // The contexts are withdrawn in the reverse order of their installation, and the queues
        // are drained afterwards so that anything sent meanwhile does not reach the next test.
        setHubRouterContext(nullptr);
        setHubManagerContext(nullptr);
        drainAll();
        HubHomeTest::TearDown();
    }

    static void drainAll()
    {
        // Slots without a queue are harmless here, as sent() returns an empty list for them.
        for (unsigned slot = 1; slot <= 8; ++slot)
            sent(slot);
    }

    static QList<Msg> sent(unsigned slot)
    {
        switch (slot) {
        case MsgAddress::Manager:
            return drain(dequeueForManager);
        case MsgAddress::Router:
            return drain(dequeueForRouter);
        case MsgAddress::Multiplexer:
            return drain(dequeueForMultiplexer);
        case MsgAddress::Datachannel:
            return drain(dequeueForDatachannel);
        case MsgAddress::Logger:
            return drain(dequeueForLogger);
        default:
            return QList<Msg>();
        }
    }

    // Everything the router context sent since the last call.
    static QList<Msg> sent() { return sent(MsgAddress::Router) + sent(MsgAddress::Multiplexer); }

    // An attached local context with an enabled link in the router context.
    MsgAddress attach(unsigned connection, QString const& name = QString())
    {
        // Creates the manager's row first, since the link is enabled with it. A context gets the
        // group "Grp" only together with a name, so a named one has the address HERE, name, "Grp".
        boost::shared_ptr<HubManagerProcess> const entry =
            mpoManager->createProcess(HubManagerProcess::eTypeAttached, connection, 5000 + connection, 1,
                                      QStringLiteral("title"), name,
                                      name.isEmpty() ? QString() : QStringLiteral("Grp"), 0);
        // The assertions that leave a function at once need a void return type, hence the
        // expectation followed by an explicit return.
        EXPECT_TRUE(entry);
        if (!entry)
            return MsgAddress();
        boost::shared_ptr<HubRouterConnection> const link(new HubRouterConnection(
            boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown"))), connection));
        // The link is tied to its row before the router context sees it, so both add() and
        // processAdd() work on an enabled link.
        link->enable(entry);
        EXPECT_TRUE(mpoRouter->add(link));
        EXPECT_TRUE(mpoRouter->processAdd(link));
        // For a named context this is the address by name, with id 0; the address by id comes from
        // the link's physicalAddress().
        return entry->address();
    }

    // Both pointers are usable from SetUp() until TearDown() withdraws the contexts.
    HubManagerContext* mpoManager = nullptr;
    HubRouterContext* mpoRouter = nullptr;
};

// Lets one scenario run for exit and for ready registrations. Both runs share the same router
// context, so a scenario has to end with its registrations cancelled.
struct Kind {
    char const* what;
    QString registerName;
    QString unregisterName;
};

Kind const KINDS[] = {{"exit", REGISTER_EXIT, UNREGISTER_EXIT}, {"ready", REGISTER_READY, UNREGISTER_READY}};

// Registers or cancels through the router context as the router's handlers do.
void deliver(HubRouterContext& router, Msg const& message)
{
    // The address is handed over just as the message holds it. Nothing here checks the source, so
    // refusals by source can be tested only through the router thread; other message names are
    // ignored.
    MsgAddress const watched = addressOf(message);
    if (message.name() == REGISTER_EXIT)
        router.registerNotifyOnExit(message, watched);
    else if (message.name() == UNREGISTER_EXIT)
        router.unregisterNotifyOnExit(message, watched);
    else if (message.name() == REGISTER_READY)
        router.registerNotifyOnReady(message, watched);
    else if (message.name() == UNREGISTER_READY)
        router.unregisterNotifyOnReady(message, watched);
}

} // namespace

// Registrations are counted per requestor. Registering twice takes two cancels, but the next
// machine hears of the first registration and the last cancel only.
TEST_F(HubNotificationTest, SecondCancelRemovesTheRegistrationAndCancelsUpstreamOnce)
{
    MsgAddress const requestor(HERE, 100u);
    MsgAddress const watched = routed({THERE, FAR}, 200u);
    for (Kind const& kind : KINDS) {
        SCOPED_TRACE(kind.what);
        deliver(*mpoRouter, post(kind.registerName, requestor, watched));
        deliver(*mpoRouter, post(kind.registerName, requestor, watched));
        QList<Msg> out = sent();
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].name(), kind.registerName);
        // The forward goes to the router of the first machine on the route, THERE, and still names
        // the whole route THERE, FAR, so that this router can pass it on.
        EXPECT_TRUE(out[0].destination() == MsgAddress(THERE, MsgAddress::Router));
        EXPECT_TRUE(out[0].source() == hubRouterAddress());
        EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(watched));

        // The count falls from two to one, so the next machine must not be told yet.
        deliver(*mpoRouter, post(kind.unregisterName, requestor, watched));
        EXPECT_TRUE(sent().isEmpty()) << "one registration is left";

        deliver(*mpoRouter, post(kind.unregisterName, requestor, watched));
        out = sent();
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].name(), kind.unregisterName);
        EXPECT_TRUE(out[0].destination() == MsgAddress(THERE, MsgAddress::Router));
        EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(watched));

        deliver(*mpoRouter, post(kind.unregisterName, requestor, watched));
        EXPECT_TRUE(sent().isEmpty()) << "a cancel that matches nothing is ignored";
    }
    // The counts are unsigned, so a sum of zero means that both are zero, after the exit run as
    // well as the ready run.
    EXPECT_EQ(mpoRouter->exitRegistrationCount() + mpoRouter->readyRegistrationCount(), 0u);
    EXPECT_EQ(mpoRouter->remoteExitCount() + mpoRouter->remoteReadyCount(), 0u);
}

// Requestors of one context share a single registration at the next machine. Cancelling it when
// the first of them leaves would cost the second its notice.
TEST_F(HubNotificationTest, TwoRequestorsShareOneForwardedRegistration)
{
    MsgAddress const first(HERE, 100u);
    MsgAddress const second(HERE, 101u);
    // Registered in its routed form from here: forwarded and kept without
    // this machine in its route.
    MsgAddress const watched = routed({HERE, THERE}, 200u);
    for (Kind const& kind : KINDS) {
        SCOPED_TRACE(kind.what);
        deliver(*mpoRouter, post(kind.registerName, first, watched));
        deliver(*mpoRouter, post(kind.registerName, second, watched));
        QList<Msg> out = sent();
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].name(), kind.registerName);
        // The route HERE, THERE has lost its first machine and is forwarded as the attached
        // address THERE 200.
        EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(MsgAddress(THERE, 200u)));

        deliver(*mpoRouter, post(kind.unregisterName, first, watched));
        EXPECT_TRUE(sent().isEmpty());
        deliver(*mpoRouter, post(kind.unregisterName, second, watched));
        out = sent();
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].name(), kind.unregisterName);
        EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(MsgAddress(THERE, 200u)));
    }
}

// One outcome settles both kinds of registration: exit requestors get the exit notice, and ready
// requestors learn that the context will not become ready.
TEST_F(HubNotificationTest, ExitReachesEachRequestorOnceAndTellsReadyRequestorsNo)
{
    MsgAddress const first(HERE, 100u);
    MsgAddress const second(HERE, 101u);
    MsgAddress const waiter(HERE, 102u);
    MsgAddress const watched(THERE, 200u);
    // The same requestor registers twice with different cookies. It still gets one notice, and
    // that notice carries neither cookie.
    deliver(*mpoRouter, post(REGISTER_EXIT, first, watched, QStringLiteral("a")));
    deliver(*mpoRouter, post(REGISTER_EXIT, first, watched, QStringLiteral("b")));
    deliver(*mpoRouter, post(REGISTER_EXIT, second, watched));
    deliver(*mpoRouter, post(REGISTER_READY, waiter, watched));
    EXPECT_EQ(sent().size(), 2) << "one forwarded registration of each kind";

    // As the neighbouring router reports it.
    mpoRouter->processExited(watched);
    QList<Msg> const out = sent();
    // Three notices for four registrations: one each for 100, 101 and 102.
    ASSERT_EQ(out.size(), 3) << "no upstream cancel for an outcome that came from upstream";
    QStringList seen;
    for (Msg const& notice : out) {
        EXPECT_TRUE(notice.getCookie().isEmpty());
        EXPECT_TRUE(notice.source() == hubRouterAddress());
        EXPECT_EQ(bytesOf(addressOf(notice)), bytesOf(watched));
        seen.append(QStringLiteral("%1 %2 %3")
                        .arg(notice.name())
                        .arg(notice.destination().id())
                        .arg(successOf(notice)));
    }
    EXPECT_EQ(lines(seen), lines({"HubRtrProcessExitedPost 100 true", "HubRtrProcessExitedPost 101 true",
                                  "HubRtrProcessReadyPost 102 false"}));
    // Both the requestors' entries and the record of what was forwarded must go. A leftover record
    // would keep the registration further below from being forwarded again.
    EXPECT_EQ(mpoRouter->exitRegistrationCount() + mpoRouter->remoteExitCount(), 0u);
    EXPECT_EQ(mpoRouter->readyRegistrationCount() + mpoRouter->remoteReadyCount(), 0u);

    mpoRouter->processExited(watched);
    EXPECT_TRUE(sent().isEmpty()) << "each requestor is told once";

    deliver(*mpoRouter, post(REGISTER_EXIT, first, watched));
    QList<Msg> const again = sent();
    ASSERT_EQ(again.size(), 1) << "a new registration starts afresh";
    EXPECT_EQ(again[0].name(), REGISTER_EXIT);
}

// Here the requestor itself ends, not a context it watches. Its registrations are dropped, and the
// other machines are told where nobody else waits.
TEST_F(HubNotificationTest, ContextThatEndsCancelsWhatItRegisteredUpstream)
{
    MsgAddress const requestor(HERE, 100u);
    MsgAddress const other(HERE, 101u);
    deliver(*mpoRouter, post(REGISTER_EXIT, requestor, MsgAddress(THERE, 200u)));
    deliver(*mpoRouter, post(REGISTER_READY, requestor, MsgAddress(THERE, 200u)));
    deliver(*mpoRouter, post(REGISTER_EXIT, requestor, MsgAddress(FAR, 300u)));
    deliver(*mpoRouter, post(REGISTER_EXIT, other, MsgAddress(FAR, 300u)));
    // Four registrations give three forwards, because both requestors share the one for FAR 300.
    EXPECT_EQ(sent().size(), 3);

    mpoRouter->processExited(requestor);
    QStringList seen;
    for (Msg const& message : sent())
        seen.append(QStringLiteral("%1 %2").arg(message.name(), message.destination().machine().fullName()));
    // Nothing goes to gamma@0003, since the requestor with id 101 still waits for FAR 300.
    EXPECT_EQ(lines(seen),
              lines({"HubRtrUnregisterNotifyOnExitPost beta@0002", "HubRtrUnregisterNotifyOnReadyPost beta@0002"}));
    EXPECT_EQ(mpoRouter->exitRegistrationCount(), 1u) << "the other requestor still waits";
    EXPECT_EQ(mpoRouter->remoteExitCount(), 1u);
}

// For contexts of this machine the router context can often decide itself. It answers an exit
// registration for a context that is not there and a ready registration for one that is running;
// otherwise it waits or stays silent.
TEST_F(HubNotificationTest, LocalRegistrationsAreAnsweredAtOnceWhenTheAnswerIsKnown)
{
    MsgAddress const requestor(HERE, 100u);
    MsgAddress const running = attach(20, QStringLiteral("Running"));
    MsgAddress const starting = attach(21);
    // Only the contexts on connections 20 and 22 are set to running; the one on 21 keeps the state
    // it was created with and counts as not ready.
    mpoManager->process(20)->setState(HubManagerProcess::eStateRunning);
    MsgAddress const unattached(HERE, QStringLiteral("Nobody"), QStringLiteral("Grp"));
    // Its link has closed here; the manager has not yet removed its row.
    MsgAddress const closing = attach(22, QStringLiteral("Closing"));
    mpoManager->process(22)->setState(HubManagerProcess::eStateRunning);
    // Takes the link away but leaves the manager's row in the running state. A ready registration
    // must then wait, which shows that the row alone is not enough for a "yes".
    mpoRouter->remove(22);
    // Drops whatever the setup queued, so that the first case sees its own answer only.
    sent();

    struct Case {
        char const* what;
        QString name;
        MsgAddress watched;
        // The answer sent at once: its name, empty for none.
        QString answer;
        bool success;
    };
    // The success value is checked only for READY answers; in the other rows it is a filler.
    Case const cases[] = {
        {"exit of an unattached name", REGISTER_EXIT, unattached, EXITED, false},
        {"exit of an unknown id", REGISTER_EXIT, MsgAddress(HERE, 150u), EXITED, false},
        {"exit of the router", REGISTER_EXIT, hubRouterAddress(), QString(), false},
        {"exit of id 10", REGISTER_EXIT, MsgAddress(HERE, 10u), QString(), false},
        {"exit of an attached context", REGISTER_EXIT, running, QString(), false},
        {"ready of a running context", REGISTER_READY, running, READY, true},
        {"ready of a starting context", REGISTER_READY, starting, QString(), false},
        {"ready of an unknown context", REGISTER_READY, unattached, QString(), false},
        {"ready of a context whose link has closed", REGISTER_READY, closing, QString(), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        deliver(*mpoRouter, post(c.name, requestor, c.watched, QStringLiteral("cookie")));
        QList<Msg> const out = sent();
        if (c.answer.isEmpty()) {
            EXPECT_TRUE(out.isEmpty());
            continue;
        }
        ASSERT_EQ(out.size(), 1);
        EXPECT_EQ(out[0].name(), c.answer);
        // An immediate answer returns the cookie of the registration, so the requestor can match
        // the two.
        EXPECT_EQ(out[0].getCookie(), QStringLiteral("cookie"));
        EXPECT_TRUE(out[0].destination() == requestor);
        EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(c.watched));
        if (c.answer == READY) {
            // The default is the opposite of the expected value, so a missing field fails instead
            // of passing by accident.
            EXPECT_EQ(out[0].get(QStringLiteral("Success"), !c.success), c.success);
        }
    }
    // Only the exit of the running context is kept. The registrations for the router and for id 10
    // got no answer and leave no entry either, and the two unattached addresses were settled at
    // once.
    EXPECT_EQ(mpoRouter->exitRegistrationCount(), 1u);
    // Those for the starting context, the unknown name and the closing context; the running one
    // was answered and not kept.
    EXPECT_EQ(mpoRouter->readyRegistrationCount(), 3u);
    // Contexts of this machine are watched here, so nothing is recorded as forwarded.
    EXPECT_EQ(mpoRouter->remoteExitCount() + mpoRouter->remoteReadyCount(), 0u);

    // Later notices carry no cookie.
    mpoRouter->readyNotification(starting, true);
    QList<Msg> out = sent();
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].name(), READY);
    EXPECT_TRUE(out[0].getCookie().isEmpty());
    EXPECT_TRUE(out[0].get(QStringLiteral("Success"), false));

    mpoRouter->processExited(running);
    out = sent();
    // Just the exit notice: the ready registration for this context was answered at once and left
    // nothing to settle.
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].name(), EXITED);
    EXPECT_TRUE(out[0].getCookie().isEmpty());
    EXPECT_EQ(bytesOf(addressOf(out[0])), bytesOf(running));
}

// A named context has two addresses. A registration under either must be settled when its
// connection ends, and each requestor gets the address in the form it used.
TEST_F(HubNotificationTest, NamedContextIsWatchedUnderItsNameAndUnderItsId)
{
    MsgAddress const byName = attach(20, QStringLiteral("Named"));
    boost::shared_ptr<HubRouterConnection> const link = mpoRouter->connection(20);
    ASSERT_TRUE(link);
    MsgAddress const byId = link->physicalAddress();
    // The summary below tells the two forms apart by a zero id, so the id form must have a real
    // one.
    ASSERT_NE(byId.id(), 0u);
    MsgAddress const first(HERE, 100u);
    MsgAddress const second(HERE, 101u);
    deliver(*mpoRouter, post(REGISTER_EXIT, first, byName));
    deliver(*mpoRouter, post(REGISTER_EXIT, second, byId));
    deliver(*mpoRouter, post(REGISTER_READY, second, byId));
    // The context itself waits for another one, under its id.
    deliver(*mpoRouter, post(REGISTER_EXIT, byId, MsgAddress(THERE, 200u)));
    // Of the four registrations only the one for the context on THERE leaves this machine.
    ASSERT_EQ(sent().size(), 1);

    // The link is taken out of the router context before its exit is reported. The shared pointer
    // held here keeps it alive, so its addresses can still be read.
    mpoRouter->remove(20);
    mpoRouter->connectionExited(link);
    QStringList seen;
    // The id is written as a fixed word because the test does not choose its number.
    for (Msg const& message : sent())
        seen.append(QStringLiteral("%1 %2 %3")
                        .arg(message.name())
                        .arg(message.destination().id())
                        .arg(addressOf(message).id() == 0 ? addressOf(message).name() : QStringLiteral("id")));
    // The last line is the context's own registration being cancelled at the router of THERE,
    // which has id 2. It was made under the id, so the exit has to cover that form too.
    EXPECT_EQ(lines(seen), lines({"HubRtrProcessExitedPost 100 Named", "HubRtrProcessExitedPost 101 id",
                                  "HubRtrProcessReadyPost 101 id",
                                  "HubRtrUnregisterNotifyOnExitPost 2 id"}));
    EXPECT_EQ(mpoRouter->exitRegistrationCount() + mpoRouter->readyRegistrationCount(), 0u);
}

// A lost neighbour matters in two ways: contexts on it or behind it can no longer be watched, and
// what its router asked for has no receiver any more.
TEST_F(HubNotificationTest, MachineDownAnswersWhatIsBehindItAndForgetsItsRequests)
{
    MsgAddress const local(HERE, 100u);
    MsgAddress const neighbour(THERE, MsgAddress::Router);
    deliver(*mpoRouter, post(REGISTER_EXIT, local, MsgAddress(THERE, 200u)));
    deliver(*mpoRouter, post(REGISTER_READY, local, routed({THERE, FAR}, 201u)));
    // Shared by a local requestor and the neighbour, and the neighbour's alone.
    deliver(*mpoRouter, post(REGISTER_EXIT, local, MsgAddress(FAR, 300u)));
    deliver(*mpoRouter, post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 300u)));
    deliver(*mpoRouter, post(REGISTER_READY, neighbour, MsgAddress(FAR, 301u)));
    // Five registrations give four forwards, as the local requestor and the neighbour share FAR
    // 300.
    EXPECT_EQ(sent().size(), 4);

    mpoRouter->machineDown(THERE);
    QStringList seen;
    for (Msg const& message : sent())
        seen.append(QStringLiteral("%1 %2 %3 %4")
                        .arg(message.name(), message.destination().machine().fullName())
                        .arg(addressOf(message).id())
                        .arg(successOf(message)));
    // 201 is answered although it is on FAR, because its route leads through THERE. 301 was wanted
    // by the lost neighbour alone and is cancelled; the "true" in that line is just the default
    // for a missing field. 300 does not appear, since the local requestor keeps it.
    EXPECT_EQ(lines(seen), lines({"HubRtrProcessExitedPost alpha@0001 200 true",
                                  "HubRtrProcessReadyPost alpha@0001 201 false",
                                  "HubRtrUnregisterNotifyOnReadyPost gamma@0003 301 true"}));
    EXPECT_EQ(mpoRouter->exitRegistrationCount(), 1u);
    EXPECT_EQ(mpoRouter->remoteExitCount(), 1u);
    EXPECT_EQ(mpoRouter->readyRegistrationCount() + mpoRouter->remoteReadyCount(), 0u);

    // This cancel goes out at once, which shows that the neighbour's share in FAR 300 was removed
    // with its machine.
    deliver(*mpoRouter, post(UNREGISTER_EXIT, local, MsgAddress(FAR, 300u)));
    QList<Msg> const out = sent();
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].name(), UNREGISTER_EXIT);
}

TEST_F(HubNotificationTest, ShutdownAnswersEveryReadyRegistrationWithNo)
{
    MsgAddress const requestor(HERE, 100u);
    MsgAddress const starting = attach(21);
    deliver(*mpoRouter, post(REGISTER_READY, requestor, starting));
    deliver(*mpoRouter, post(REGISTER_READY, requestor, MsgAddress(THERE, 200u)));
    deliver(*mpoRouter, post(REGISTER_EXIT, requestor, MsgAddress(THERE, 200u)));
    // The registration for the starting context stays on this machine; only the two for THERE are
    // forwarded.
    EXPECT_EQ(sent().size(), 2);

    mpoRouter->shutdown();
    QList<Msg> const out = sent();
    // Two notices and nothing else: the ready registration for THERE is answered here without a
    // cancel being sent there.
    ASSERT_EQ(out.size(), 2);
    for (Msg const& notice : out) {
        EXPECT_EQ(notice.name(), READY);
        EXPECT_FALSE(notice.get(QStringLiteral("Success"), true));
        EXPECT_TRUE(notice.destination() == requestor);
    }
    EXPECT_EQ(mpoRouter->readyRegistrationCount(), 0u);
    EXPECT_EQ(mpoRouter->exitRegistrationCount(), 1u) << "exit registrations are kept";
}

// The router thread's handlers: what each accepts, and what it refuses
// without any effect. Each case is followed by a registration from another
// machine's router whose forward marks the end of what the case sent.
TEST_F(HubNotificationTest, RouterHandlersCheckSourcesAndAddresses)
{
    MsgAddress const local(HERE, 100u);
    MsgAddress const neighbour(THERE, MsgAddress::Router);
    MsgAddress const farRouter(FAR, MsgAddress::Router);
    MsgAddress const asideRouter(ASIDE, MsgAddress::Router);
    // The markers come from a machine that no case reports as down, so their registrations survive
    // until the final count.
    MsgAddress const markerRouter(BEYOND, MsgAddress::Router);
    auto machineDown = [](MsgAddress const& source, QString const& name) {
        XmlList body;
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        return Msg(Quarn::Authorization(), source, hubRouterAddress(), QStringLiteral("HubMachineDownPost"), body);
    };
    // Imitates the router's own report of a message it could not deliver. The lost message is
    // nested, its name under "Name" and its fields under "Body", so the watched address is one
    // level deeper than in a post.
    auto lost = [](QString const& name, MsgAddress const& watched) {
        XmlList inner;
        inner.set(QStringLiteral("Address"), watched.toXml(), XmlList::eSetModify);
        XmlList body;
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        body.set(QStringLiteral("Body"), inner, XmlList::eSetModify);
        return Msg(Quarn::Authorization(), hubRouterAddress(), hubRouterAddress(),
                   QStringLiteral("HubRtrUndeliverableMessagePost"), body);
    };
    auto ready = [](MsgAddress const& source, MsgAddress const& watched) {
        Msg message = post(READY, source, watched);
        message.set(QStringLiteral("Success"), true, XmlList::eSetModify);
        return message;
    };
    // Has an empty body, unlike the messages from post(), which carry an address.
    Msg noAddress(Quarn::Authorization(), local, hubRouterAddress(), REGISTER_EXIT, XmlList());
    MsgAddress const named = attach(30, QStringLiteral("Named"));
    // Read before the router thread starts, as that thread works on the same context afterwards.
    MsgAddress const namedId = mpoRouter->connection(30)->physicalAddress();

    struct Case {
        char const* what;
        // The messages are queued in this order, and the expected names must leave on the
        // Multiplexer queue in theirs.
        std::vector<Msg> messages;
        QStringList expected;
    };
    // Mostly the requestor is another machine's router, because its answers leave on the
    // Multiplexer queue, the one read below. Each case watches its own id, since registrations
    // stay from case to case and a repeated one would not be forwarded. A notice counts only from
    // the hub's own manager or from the router of the first machine on the way to the context: FAR
    // 212 is settled by the router of FAR, while the router of ASIDE has no effect on 213.
    std::vector<Case> const cases = {
        {"registration from a local context", {post(REGISTER_EXIT, local, MsgAddress(THERE, 200u))}, {REGISTER_EXIT}},
        {"registration from a context of another machine",
         {post(REGISTER_EXIT, MsgAddress(THERE, 100u), MsgAddress(FAR, 201u))},
         {}},
        {"registration without an address", {noAddress}, {}},
        {"registration for an id-only address",
         {post(REGISTER_READY, local, MsgAddress(Quarn::eAddressLocal, 5u))},
         {}},
        {"exited notice from a router",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 202u)), post(EXITED, farRouter, MsgAddress(FAR, 202u))},
         {REGISTER_EXIT, EXITED}},
        {"exited notice from a context",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 203u)),
          post(EXITED, MsgAddress(FAR, 100u), MsgAddress(FAR, 203u))},
         {REGISTER_EXIT}},
        {"ready notice from another hub's manager",
         {post(REGISTER_READY, neighbour, MsgAddress(FAR, 204u)),
          ready(MsgAddress(FAR, MsgAddress::Manager), MsgAddress(FAR, 204u))},
         {REGISTER_READY}},
        {"ready notice from the router behind which the context is",
         {post(REGISTER_READY, neighbour, MsgAddress(FAR, 212u)), ready(farRouter, MsgAddress(FAR, 212u))},
         {REGISTER_READY, READY}},
        {"ready notice from a router about a context it is not in front of",
         {post(REGISTER_READY, neighbour, MsgAddress(FAR, 213u)), ready(asideRouter, MsgAddress(FAR, 213u))},
         {REGISTER_READY}},
        {"exited notice from a router about a context it is not in front of",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 214u)), post(EXITED, asideRouter, MsgAddress(FAR, 214u))},
         {REGISTER_EXIT}},
        {"ready notice by name for a registration by id",
         {post(REGISTER_READY, neighbour, namedId), ready(hubManagerAddress(), named)},
         {READY}},
        {"ready notice from a context",
         {post(REGISTER_READY, neighbour, MsgAddress(FAR, 205u)), ready(local, MsgAddress(FAR, 205u))},
         {REGISTER_READY}},
        {"machine down from the multiplexer",
         {post(REGISTER_EXIT, asideRouter, MsgAddress(FAR, 206u)),
          machineDown(hubMultiplexerAddress(), ASIDE.fullName())},
         {REGISTER_EXIT, UNREGISTER_EXIT}},
        {"machine down naming this machine",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 207u)), machineDown(hubMultiplexerAddress(), HERE.fullName())},
         {REGISTER_EXIT}},
        {"machine down from a context",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 208u)), machineDown(local, THERE.fullName())},
         {REGISTER_EXIT}},
        {"lost exit registration",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 209u)), lost(REGISTER_EXIT, MsgAddress(FAR, 209u))},
         {REGISTER_EXIT, EXITED}},
        {"lost ready registration",
         {post(REGISTER_READY, neighbour, MsgAddress(FAR, 210u)), lost(REGISTER_READY, MsgAddress(FAR, 210u))},
         {REGISTER_READY, READY}},
        {"lost other message",
         {post(REGISTER_EXIT, neighbour, MsgAddress(FAR, 211u)),
          lost(QStringLiteral("HubTestPost"), MsgAddress(FAR, 211u))},
         {REGISTER_EXIT}},
    };

    HubRouter thread(mpoManager->process(hubRouterAddress().binary()), QStringLiteral("hubrouter"));
    // From here until the join, the test talks to the router through the queues alone and leaves
    // the router context to this thread.
    std::thread runner([&thread] { thread.run(); });
    unsigned marker = 1000;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        for (Msg const& message : c.messages)
            queueToRouter(message, 0);
        // The first marker is 1001, above the ids of the cases (200 to 214), so an address id is
        // enough to recognise it.
        ++marker;
        queueToRouter(post(REGISTER_EXIT, markerRouter, MsgAddress(FAR, marker)), 0);
        QStringList seen;
        // One deadline covers all packets of a case, so the loop cannot wait without end for a
        // marker.
        HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::seconds(20);
        for (;;) {
            HubMsgQueue::PacketPointer const packet = dequeueForMultiplexer(&deadline);
            ASSERT_TRUE(packet) << "the marker did not come";
            Msg const message(packet);
            // The router takes its queue in order, so once the marker's forward is seen,
            // everything the case caused has been read. A refused message shows up as nothing
            // before the marker.
            if (addressOf(message).id() == marker)
                break;
            seen.append(message.name());
        }
        EXPECT_EQ(seen.join(QStringLiteral(" | ")).toStdString(), c.expected.join(QStringLiteral(" | ")).toStdString());
    }
    // Queued behind the last marker, this message from the manager ends run() and lets the join
    // return.
    queueToRouter(Msg(Quarn::Authorization(), hubManagerAddress(), hubRouterAddress(), QStringLiteral("HubExitPost"),
                      XmlList()),
                  0);
    runner.join();
    // Left: 200, 203, 207, 208, 211, 214 and the markers.
    EXPECT_EQ(mpoRouter->remoteExitCount(), 6u + (marker - 1000));
}
