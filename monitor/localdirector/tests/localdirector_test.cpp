/*
 * Drives a LocalDirector by handing messages straight to its handlers, without run(), and checks
 * the messages it sends and the state it keeps. A fixture replaces the sender with one that
 * records each message, while small builders make the posts of the parent, the hub and a node's
 * metrics process. Handlers depend on what came before, so a test first brings the node to the
 * wanted state: request, then link up, then ready. Clearing the recorded list between steps lets
 * the next check see only what the last step sent.
 */
#include "monitor/localdirector/localdirector.h"

#include "monitor/common/statreply.h"

#include "baselibrary/authorization.h"
#include "baselibrary/extent.h"
#include "baselibrary/msgroute.h"

#include <gtest/gtest.h>

#include <QStringList>

using Quarn::Authorization;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("A"));
MachineName const NODE(QStringLiteral("B"));
MsgAddress const PARENT(HERE, 4u);

// Holds the director under test together with the messages it tried to send. The arrow operator
// reaches the director's handlers, while the dot reaches the recorded list.
class Director {
public:
    Director()
        : moDirector(PARENT, [this](Msg const& msg) {
              // Returning true tells the director that the send succeeded, so these tests cover
              // only the path where messages get out.
              mtSent.append(msg);
              return true;
          })
    {
    }

    LocalDirector* operator->() { return &moDirector; }

    // Message names in sending order, so one comparison checks the count, the order and the kind
    // of what was sent.
    QStringList names() const
    {
        QStringList list;
        for (Msg const& msg : mtSent)
            list.append(msg.name());
        return list;
    }

    LocalDirector moDirector;
    QList<Msg> mtSent;
};

// The sender is a parameter because the director judges a message by where it came from; a test
// passes another address to see it refused.
Msg fromParent(QString const& name, XmlList const& body, MsgAddress const& from = PARENT)
{
    return Msg(Authorization(), from, MsgAddress(HERE, 5u), name, body);
}

// All three items are set even when a value is empty, so an incomplete request here has an empty
// item, not an absent one.
Msg request(QString const& node, QString const& kind, QString const& id, MsgAddress const& from = PARENT)
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), node, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), kind, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    return fromParent(QLatin1String(StatReply::MONITOR_STAT_REQUEST), body, from);
}

// Hub posts carry a hub link address as sender, and the thread tells which part of the hub speaks:
// Multiplexer for link states, Router for process reports.
Msg fromHub(unsigned thread, QString const& name, XmlList const& body)
{
    return Msg(Authorization(), MsgAddress(Quarn::eAddressHubLink, thread), MsgAddress(HERE, 5u), name, body);
}

Msg machineState(QString const& state)
{
    XmlList body;
    body.set(QStringLiteral("Route"), Quarn::MsgRoute(NODE).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return fromHub(MsgAddress::Multiplexer, QStringLiteral("HubMpxMachineStatePost"), body);
}

// The address that ready() and exited() report for the node's metrics process; both must name the
// same one for an exit to match the process that was ready.
MsgAddress metricsOnNode() { return MsgAddress(NODE, 9u); }

// With success false the post stands for a wait that ended without the process being there, which
// leads to a retry instead of a connect request.
Msg ready(bool success = true)
{
    XmlList body;
    body.set(QStringLiteral("Address"), metricsOnNode().toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("Success"), success, XmlList::eSetModify);
    return fromHub(MsgAddress::Router, QStringLiteral("HubRtrProcessReadyPost"), body);
}

Msg exited(MsgAddress const& address)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    return fromHub(MsgAddress::Router, QStringLiteral("HubRtrProcessExitedPost"), body);
}

}

TEST(LocalDirectorTest, IncompleteRequestsAreDropped)
{
    Director director;
    // Each of the first three requests lacks exactly one item: node, request string, then id. The
    // fourth is complete and differs from a good one only in its sender, so each reason for
    // dropping is tested alone.
    director->handleStatRequest(request(QString(), QStringLiteral("Iconic"), QStringLiteral("1")));
    director->handleStatRequest(request(NODE.fullName(), QString(), QStringLiteral("1")));
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("Iconic"), QString()));
    // Only the parent passes requests on.
    director->handleStatRequest(
        request(NODE.fullName(), QStringLiteral("Iconic"), QStringLiteral("1"), MsgAddress(HERE, 77u)));
    EXPECT_TRUE(director.mtSent.isEmpty());
    EXPECT_FALSE(director->connection(NODE));
    EXPECT_TRUE(director->requests().isEmpty());
}

TEST(LocalDirectorTest, ANodeIsFollowedFromItsLinkToItsNodeMetrics)
{
    Director director;
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("Iconic"), QStringLiteral("1")));
    // The second request names the same node, so it joins the existing connection: two requests in
    // its list, but still one registration.
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("CacheL"), QStringLiteral("2")));
    // One registration for the node's link; nothing sent before it connects.
    EXPECT_EQ(director.names(), QStringList{QStringLiteral("HubMpxRegisterNotifyMachineStatePost")});
    auto const connection = director->connection(NODE);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->mtRequests.size(), 2);
    EXPECT_EQ(connection->meState, LocalDirector::eNodeDown);

    // A ready report while down registers the exit only.
    director.mtSent.clear();
    // The link has not been reported up, so even a successful ready post must not move the state
    // or cause a connect request.
    director->handleProcessReady(ready());
    EXPECT_EQ(director.names(), QStringList{QStringLiteral("HubRtrRegisterNotifyOnExitPost")});
    EXPECT_EQ(connection->meState, LocalDirector::eNodeDown);

    director.mtSent.clear();
    // Connecting is not enough to count as up; Connected is, and it makes the director wait for
    // the node metrics.
    director->handleMachineState(machineState(QStringLiteral("Connecting")));
    EXPECT_EQ(connection->meState, LocalDirector::eNodeDown);
    director->handleMachineState(machineState(QStringLiteral("Connected")));
    EXPECT_EQ(connection->meState, LocalDirector::eNodeUp);
    EXPECT_EQ(director.names(), QStringList{QStringLiteral("HubRtrRegisterNotifyOnReadyPost")});
    director->handleMachineState(machineState(QStringLiteral("Authorized")));
    EXPECT_EQ(director.mtSent.size(), 1);  // ignored: already up
    director->handleMachineState(machineState(QStringLiteral("Unavailable")));
    EXPECT_EQ(connection->meState, LocalDirector::eNodeDown);
    // The link has to come up again here, since Unavailable took the state back to down and a
    // ready post would then not lead to a connect request.
    director->handleMachineState(machineState(QStringLiteral("Connected")));

    director.mtSent.clear();
    director->handleProcessReady(ready());
    EXPECT_EQ(connection->meState, LocalDirector::eNodeMetricsUp);
    EXPECT_EQ(director.names(),
              (QStringList{QStringLiteral("HubRtrRegisterNotifyOnExitPost"), QStringLiteral("LCConnectRequest")}));
    // Index 1 is the connect request, after the exit registration; it goes to the exact address
    // that the ready post reported.
    EXPECT_EQ(director.mtSent[1].destination(), metricsOnNode());
}

TEST(LocalDirectorTest, ANodeMetricsRestartedWhileTheLinkStaysUpIsWaitedForAgain)
{
    Director director;
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("Iconic"), QStringLiteral("1")));
    director->handleMachineState(machineState(QStringLiteral("Connected")));
    director->handleProcessReady(ready());
    auto const connection = director->connection(NODE);
    ASSERT_EQ(connection->meState, LocalDirector::eNodeMetricsUp);

    director.mtSent.clear();
    // The link stays up, so the state falls back by one step, from eNodeMetricsUp to eNodeUp, and
    // not to eNodeDown.
    director->handleProcessExited(exited(metricsOnNode()));
    EXPECT_EQ(connection->meState, LocalDirector::eNodeUp);
    ASSERT_EQ(director.names(), QStringList{QStringLiteral("HubRtrRegisterNotifyOnReadyPost")});
    // The new wait asks for the process by name on that node, not by the address that has just
    // exited.
    MsgAddress const watched(director.mtSent[0].get(QStringLiteral("Address"), XmlList()));
    EXPECT_EQ(watched.name(), QStringLiteral("NodeMetrics"));
    EXPECT_EQ(watched.machine(), NODE);
    // Not there yet: asked again on the retry timer's tick, once armed.
    int armed = 0;
    // Counting calls instead of starting a timer shows that two failed waits in a row arm it once,
    // so pending retries do not pile up.
    director->retryArmer([&armed] { ++armed; });
    director->handleProcessReady(ready(false));
    director->handleProcessReady(ready(false));
    EXPECT_EQ(armed, 1);
    director.mtSent.clear();
    director->handleRetry(Msg(Authorization(), MsgAddress(HERE, 30u), MsgAddress(HERE, 5u),
                              QStringLiteral("NodeMetricsRetry"), XmlList()));
    EXPECT_TRUE(director.mtSent.isEmpty());  // a context is not the timer
    // The same message name with a local sender address is accepted as the tick, and the wait for
    // the node metrics is registered again.
    director->handleRetry(Msg(Authorization(), MsgAddress(Quarn::eAddressLocal, 2u), MsgAddress(Quarn::eAddressLocal, 1u),
                              QStringLiteral("NodeMetricsRetry"), XmlList()));
    EXPECT_EQ(director.names(), QStringList{QStringLiteral("HubRtrRegisterNotifyOnReadyPost")});
    director.mtSent.clear();
    director->handleProcessReady(ready());
    EXPECT_TRUE(director.names().contains(QStringLiteral("LCConnectRequest")));

    // With the link down it waits for the link instead.
    director->handleMachineState(machineState(QStringLiteral("Unavailable")));
    // The order matters: the link goes down first, so the exit that follows leaves the node down.
    // An exit of a node's process also does not end the director, unlike the parent's.
    director->handleProcessExited(exited(metricsOnNode()));
    EXPECT_EQ(connection->meState, LocalDirector::eNodeDown);
    EXPECT_FALSE(director->exiting());
}

// Cancelling works by id alone, and the cancel is passed on although the node's link was never
// reported up in this test.
TEST(LocalDirectorTest, CancelsGoToTheNodeAndLeaveItsList)
{
    Director director;
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("Iconic"), QStringLiteral("1")));
    director->handleStatRequest(request(NODE.fullName(), QStringLiteral("NetOut"), QStringLiteral("2")));
    director.mtSent.clear();
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("1"), XmlList::eSetModify);
    director->handleStatCancel(fromParent(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body));
    // The repeated cancel finds no request with id 1 any more, so it sends nothing and the count
    // stays at one.
    director->handleStatCancel(fromParent(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body));
    ASSERT_EQ(director.mtSent.size(), 1);
    EXPECT_EQ(director.mtSent[0].destination().name(), QStringLiteral("NodeMetrics"));
    EXPECT_EQ(director.mtSent[0].destination().machine(), NODE);
    ASSERT_EQ(director->connection(NODE)->mtRequests.size(), 1);
    EXPECT_EQ(director->connection(NODE)->mtRequests[0]->msId, QStringLiteral("2"));
}

// The result value and exiting() are checked together: a refused post gives eMsgResultHandled and
// changes nothing, while the real exit gives eMsgResultExit and sets the flag.
TEST(LocalDirectorTest, TheParentsExitAndHubPostsFromElsewhere)
{
    Director director;
    // A post that claims to be the hub's but came from a context is refused.
    Msg forged(Authorization(), MsgAddress(HERE, 33u), MsgAddress(HERE, 5u), QStringLiteral("HubRtrShutdownPost"),
               XmlList());
    EXPECT_EQ(director->handleShutdown(forged), Quarn::eMsgResultHandled);
    XmlList body;
    body.set(QStringLiteral("Address"), PARENT.toXml(), XmlList::eSetModify);
    // The body names the real parent, so only the sender address distinguishes this post from the
    // accepted one below.
    Msg forgedExit(Authorization(), MsgAddress(HERE, 33u), MsgAddress(HERE, 5u),
                   QStringLiteral("HubRtrProcessExitedPost"), body);
    EXPECT_EQ(director->handleProcessExited(forgedExit), Quarn::eMsgResultHandled);
    EXPECT_FALSE(director->exiting());
    EXPECT_EQ(director->handleProcessExited(exited(PARENT)), Quarn::eMsgResultExit);
    EXPECT_TRUE(director->exiting());
}

TEST(LocalDirectorTest, ARecordLargerThanTheCentralBufferIsNotCopied)
{
    QByteArray const small(2048, 'a');
    QByteArray const large(4096, 'b');
    QByteArray target(2048, '\0');
    // A record of exactly the buffer size still fits: 2048 bytes into 2048.
    EXPECT_TRUE(LocalDirector::copyRecord(Quarn::Extent(small), target.data(), 2048));
    EXPECT_EQ(target, small);
    // The buffer has 16 bytes more than the size passed in. All 2064 staying 'g' shows that a
    // 4096-byte record is neither cut to fit nor written past the end.
    QByteArray guard(2048 + 16, 'g');
    EXPECT_FALSE(LocalDirector::copyRecord(Quarn::Extent(large), guard.data(), 2048));
    EXPECT_EQ(guard, QByteArray(2048 + 16, 'g'));
    // An empty record counts as copied, so false is kept for records that do not fit.
    EXPECT_TRUE(LocalDirector::copyRecord(Quarn::Extent(), target.data(), 2048));
}
