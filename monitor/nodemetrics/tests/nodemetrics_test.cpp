/*
 * Checks the node statistics service by calling its handlers directly with hand-built messages,
 * with no message loop, timer or comms thread running. A fixture records what the service sends,
 * the timer periods it asks for and the texts it puts in its feed queue. Small builders make the
 * posts, requests, cancels and feeds that a console, the distributor or another process would
 * send. Most tests follow one pattern: build a fixture, post messages, empty the recorded output
 * of earlier steps, then compare what the next step produced. The feed queue and the buffer size
 * check are also tested on their own.
 */
#include "monitor/nodemetrics/feedqueue.h"
#include "monitor/nodemetrics/nodemetrics.h"
#include "monitor/nodemetrics/nodemetricscomms.h"

#include "monitor/common/statreply.h"

#include <gtest/gtest.h>

#include <QStringList>

using Quarn::Authorization;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// Serves as the service's machine, as the machine in the sender addresses and as the name in the
// expected records, where it shows up as "%M%".
QString const MACHINE = QStringLiteral("M");

// A service whose sends, timers and feed are recorded.
class Service {
public:
    // The hooks keep a pointer to this fixture, so it must stay where it was built. The send hook
    // reports success each time, so the paths for a failed send are not exercised here.
    Service()
    {
        NodeMetrics::Hooks hooks;
        hooks.send = [this](Msg const& msg) {
            mtSent.append(msg);
            return true;
        };
        hooks.setTimer = [this](unsigned ms) { mtTimers.append(ms); };
        hooks.cancelTimer = [this] { ++miCancels; };
        mpoMetrics.reset(new NodeMetrics(MACHINE, hooks));
    }

    NodeMetrics& operator*() { return *mpoMetrics; }
    NodeMetrics* operator->() { return mpoMetrics.get(); }

    // Stands in for the comms thread by emptying the queue. Because the texts are removed, a call
    // whose result is ignored clears the output of earlier steps, and the next call shows just
    // what came after it.
    QStringList takeFeed()
    {
        QStringList texts;
        QString text;
        while (mpoMetrics->queue()->take(text))
            texts.append(text);
        return texts;
    }

    // Gives one "name id" string per sent message, in sending order, such as "MonitorStatRequest
    // 4". A message without a request id ends in "-".
    QStringList sentNames() const
    {
        QStringList names;
        for (Msg const& msg : mtSent)
            names.append(msg.name() + QLatin1Char(' ') +
                         msg.get(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("-")));
        return names;
    }

    // Tests clear this list between steps, so an index such as mtSent[2] counts from the last
    // clear.
    QList<Msg> mtSent;
    QList<unsigned> mtTimers;
    int miCancels = 0;

private:
    // Declared last so that it is destroyed first: the lists the hooks write to still exist if the
    // service's destructor sends something or cancels the timer.
    std::unique_ptr<NodeMetrics> mpoMetrics;
};

// A context on the service's own machine, which is what state posts must come from. It is also the
// first registrant in the updates test, as the default sender of message().
MsgAddress local() { return MsgAddress(MachineName(MACHINE), 7u); }

Msg message(QString const& name, XmlList const& body, MsgAddress const& from = local())
{
    return Msg(Authorization(), from, MsgAddress(MachineName(MACHINE), 9u), name, body);
}

// Node 0 leaves "NodeID" out, which makes the post count for the whole node set. A post that names
// node 0 explicitly cannot be built with this helper.
Msg statePost(char const* name, char const* valueItem, bool value, unsigned node)
{
    XmlList body;
    body.set(QLatin1String(valueItem), value, XmlList::eSetModify);
    if (node != 0)
        body.set(QStringLiteral("NodeID"), node, XmlList::eSetModify);
    return message(QLatin1String(name), body);
}

// Follows the same rule for node 0 as statePost, but carries a number instead of a flag.
Msg resyncronizing(int value, unsigned node)
{
    XmlList body;
    body.set(QStringLiteral("ResyncronizingValue"), value, XmlList::eSetModify);
    if (node != 0)
        body.set(QStringLiteral("NodeID"), node, XmlList::eSetModify);
    return message(QStringLiteral("Resyncronizing"), body);
}

// An empty node list leaves the list item out of the body altogether.
Msg request(QString const& id, QString const& kind, QList<unsigned> const& nodes = {})
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), MACHINE, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), kind, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    if (!nodes.isEmpty()) {
        XmlList list;
        // eSetCreate adds a further "Id" for each node, where eSetModify would overwrite the one
        // before. The list {3, 4, 3} therefore reaches the service with its duplicate.
        for (unsigned const node : nodes)
            list.set(QStringLiteral("Id"), node, XmlList::eSetCreate);
        body.set(QLatin1String(StatReply::REQUEST_NODE_ID_LIST), list, XmlList::eSetModify);
    }
    return message(QLatin1String(StatReply::MONITOR_STAT_REQUEST), body);
}

Msg cancel(QString const& id)
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    return message(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body);
}

Msg statFeed(QString const& text, MsgAddress const& from = local())
{
    XmlList body;
    body.set(QLatin1String(StatReply::STAT_FEED_VALUE), text, XmlList::eSetModify);
    return message(QLatin1String(StatReply::STAT_FEED), body, from);
}

// Uses the service's own formatter, so tests that compare against it check which records are
// queued and with what values, not how they are spelled. The spelling is pinned by the literals in
// the first test. The arguments start with the resync value and then follow the order of the
// record's fields, which differs from the order of BadgeT's members.
QString record(QString const& id, int resync, bool resyncReq, bool async, bool stopped, bool paused, bool restore,
               unsigned node)
{
    NodeMetrics::BadgeT badge;
    badge.miResync = resync;
    badge.mbResyncReq = resyncReq;
    badge.mbAsync = async;
    badge.mbStopped = stopped;
    badge.mbPaused = paused;
    badge.mbRestore = restore;
    return NodeMetrics::iconicRecord(id, MACHINE, badge, node);
}

}

TEST(NodeMetricsTest, IconicRecordsAreByteExact)
{
    QByteArray const bytes = record(QStringLiteral("R12"), 2, true, false, true, false, false, 7).toUtf8();
    // The length adds up as 6 for "R12%M%", then 9, 12, 8, 10, 9 and 10 for the six state fields
    // with their bars, and 5 for "Id:7;", which makes 69.
    EXPECT_EQ(bytes, QByteArrayLiteral("R12%M%Resync:2|ResyncReq:1|Async:0|Stopped:1|Paused:0|Restore:0|Id:7;"));
    EXPECT_EQ(bytes.size(), 69);
    // A semicolon closes a record, so one inside the request id is replaced: "a;b" becomes "a%b".
    // A negative resync value keeps its sign.
    EXPECT_EQ(record(QStringLiteral("a;b"), -1, false, true, false, true, true, 0),
              QStringLiteral("a%b%M%Resync:-1|ResyncReq:0|Async:1|Stopped:0|Paused:1|Restore:1|Id:0;"));
    // Without a request id there is no record at all, not one with an empty first field.
    EXPECT_TRUE(record(QString(), 0, false, false, false, false, false, 1).isEmpty());
}

TEST(NodeMetricsTest, IconicRequestsQueueOneRecordPerNodeNamed)
{
    Service service;
    // Node 3 is named twice and gets two records, in the order of the request. The answer comes
    // from the badge table, so nothing is sent to the distributor.
    service->handleStatRequest(request(QStringLiteral("5"), QStringLiteral("Iconic"), {3, 4, 3}));
    QString const three = record(QStringLiteral("5"), 0, false, false, false, false, false, 3);
    QString const four = record(QStringLiteral("5"), 0, false, false, false, false, false, 4);
    EXPECT_EQ(service.takeFeed(), (QStringList{three, four, three}));
    EXPECT_TRUE(service.mtSent.isEmpty());

    // A second "Iconic" request: every change now goes out under both ids.
    service->handleStatRequest(request(QStringLiteral("6"), QStringLiteral("Iconic"), {4}));
    // Drops the direct answer to request 6, so that the next take holds just the records caused by
    // the change.
    service.takeFeed();
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", true, 3));
    QStringList const feed = service.takeFeed();
    // Request 6 named node 4 alone, yet the change of node 3 goes out under its id as well. The
    // requests sit in a QHash, whose order is not defined, so the two records are looked up rather
    // than compared as a list.
    ASSERT_EQ(feed.size(), 2);
    EXPECT_TRUE(feed.contains(record(QStringLiteral("5"), 0, false, false, false, true, false, 3)));
    EXPECT_TRUE(feed.contains(record(QStringLiteral("6"), 0, false, false, false, true, false, 3)));
    // The same value again changes nothing.
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", true, 3));
    EXPECT_TRUE(service.takeFeed().isEmpty());
}

TEST(NodeMetricsTest, StatePostsSetTheBadgeTable)
{
    Service service;
    // Nobody asked yet: the table takes node 9, nothing is fed.
    service->handleSyncGoneAsync(statePost("SyncGoneAsync", "SyncGoneAsyncValue", true, 9));
    // value() returns a default badge for a missing key and adds no entry, so these reads do not
    // disturb the size check below.
    EXPECT_TRUE(service->badges().value(9).mbAsync);
    EXPECT_TRUE(service.takeFeed().isEmpty());
    // A restore with no node touches every entry, and none is added.
    service->handleRestoreInProgress(statePost("RestoreInProgress", "RestoreInProgressValue", true, 0));
    EXPECT_TRUE(service->badges().value(9).mbRestore);
    EXPECT_EQ(service->badges().size(), 1);

    service->handleStatRequest(request(QStringLiteral("1"), QStringLiteral("Iconic"), {5}));
    service.takeFeed();
    // Resynchronising everywhere: both entries change, and later ones start so.
    service->handleResyncronizing(resyncronizing(2, 0));
    // One request is open and the table holds nodes 9 and 5, which gives two records.
    EXPECT_EQ(service.takeFeed().size(), 2);
    service->handleStatRequest(request(QStringLiteral("2"), QStringLiteral("Iconic"), {11}));
    // Node 11 got its entry after the post for every node and still starts at 2 instead of the
    // default 0.
    EXPECT_EQ(service->badges().value(11).miResync, 2);
    service.takeFeed();
    // For node 5 only: the others keep theirs.
    service->handleResyncronizing(resyncronizing(1, 5));
    EXPECT_EQ(service->badges().value(5).miResync, 1);
    EXPECT_EQ(service->badges().value(9).miResync, 2);
    // The entries now hold 1 for node 5 and 2 for nodes 9 and 11. The aggregate is neither the
    // largest value nor the most frequent one.
    EXPECT_EQ(service->aggregateBadges().miResync, 1);

    service->handleReplicationStopped(statePost("ReplicationStopped", "ReplicationStoppedValue", true, 5));
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", true, 11));
    // The flags were posted for different nodes: async for 9, stopped for 5, paused for 11. One
    // entry with a flag set is enough to set it in the aggregate. No post set mbResyncReq, so it
    // stays false.
    NodeMetrics::BadgeT const all = service->aggregateBadges();
    EXPECT_TRUE(all.mbStopped && all.mbPaused && all.mbAsync && all.mbRestore);
    EXPECT_FALSE(all.mbResyncReq);
}

// The distributor says "paused" for the whole node. A console whose request
// comes after that (one that opens the Monitor page once distribution is
// stopped, or whose request took the longer way) sees the badge.
TEST(NodeMetricsTest, ANodeWidePostHoldsForTheEntriesMadeAfterIt)
{
    Service service;
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", true, 0));
    service->handleReplicationStopped(statePost("ReplicationStopped", "ReplicationStoppedValue", true, 0));
    // The posts make no entries of their own, so their flags have to be remembered outside the
    // table for nodes 12 and 14 to start with them.
    EXPECT_TRUE(service->badges().isEmpty());
    EXPECT_TRUE(service.takeFeed().isEmpty());
    service->handleStatRequest(request(QStringLiteral("1"), QStringLiteral("Iconic"), {12, 14}));
    EXPECT_EQ(service.takeFeed(), (QStringList{record(QStringLiteral("1"), 0, false, false, true, true, false, 12),
                                               record(QStringLiteral("1"), 0, false, false, true, true, false, 14)}));
    // A post for one node leaves the node-wide flags as they were.
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", false, 12));
    // Clears the remembered paused flag and leaves the stopped flag alone, so node 20 below starts
    // with Stopped:1 and Paused:0.
    service->handleReplicationPaused(statePost("ReplicationPaused", "ReplicationPausedValue", false, 0));
    service.takeFeed();
    service->handleStatRequest(request(QStringLiteral("2"), QStringLiteral("Iconic"), {20}));
    EXPECT_TRUE(service.takeFeed().contains(record(QStringLiteral("2"), 0, false, false, true, false, false, 20)));
}

TEST(NodeMetricsTest, RestoreWithAnEmptyTableChangesNothing)
{
    Service service;
    // Registers a request that names no node. Somebody is now listening, so the empty feed at the
    // end shows that there was no entry to report, not that nobody had asked.
    service->handleStatRequest(request(QStringLiteral("1"), QStringLiteral("Iconic")));
    service->handleRestoreInProgress(statePost("RestoreInProgress", "RestoreInProgressValue", true, 0));
    EXPECT_TRUE(service->badges().isEmpty());
    EXPECT_TRUE(service.takeFeed().isEmpty());
}

TEST(NodeMetricsTest, StatePostsAreTakenOnlyFromThisMachine)
{
    Service service;
    service->handleStatRequest(request(QStringLiteral("1"), QStringLiteral("Iconic"), {3}));
    service.takeFeed();
    // Three senders that must be refused: a context on another machine with the same number 7 as
    // the accepted one, an address that was never filled in, and a process-local address, which
    // belongs to no context.
    for (MsgAddress const& from : {MsgAddress(MachineName(QStringLiteral("other")), 7u), MsgAddress(),
                                   MsgAddress(Quarn::eAddressLocal, 3u)}) {
        XmlList body;
        body.set(QStringLiteral("ReplicationPausedValue"), true, XmlList::eSetModify);
        body.set(QStringLiteral("NodeID"), 3u, XmlList::eSetModify);
        service->handleReplicationPaused(message(QStringLiteral("ReplicationPaused"), body, from));
        // This post and the next carry no node, so if accepted they would reach the entry of node
        // 3 as well. Together the three posts cover a flag for one node, a flag for every entry
        // and the numeric state.
        XmlList restore;
        restore.set(QStringLiteral("RestoreInProgressValue"), true, XmlList::eSetModify);
        service->handleRestoreInProgress(message(QStringLiteral("RestoreInProgress"), restore, from));
        XmlList resync;
        resync.set(QStringLiteral("ResyncronizingValue"), 2, XmlList::eSetModify);
        service->handleResyncronizing(message(QStringLiteral("Resyncronizing"), resync, from));
    }
    NodeMetrics::BadgeT const badge = service->badges().value(3);
    EXPECT_FALSE(badge.mbPaused || badge.mbRestore);
    EXPECT_EQ(badge.miResync, 0);
    EXPECT_TRUE(service.takeFeed().isEmpty());
}

TEST(NodeMetricsTest, OtherKindsGoToTheDistributor)
{
    Service service;
    service->handleStatRequest(request(QStringLiteral("4"), QStringLiteral("CacheL")));
    service->handleStatRequest(request(QStringLiteral("5"), QStringLiteral("Log")));
    // Both requests are remembered, but just "CacheL" is passed on; "Log" leaves no message. The
    // body that goes out is byte for byte the one that came in.
    ASSERT_EQ(service.mtSent.size(), 1);
    EXPECT_EQ(service.mtSent[0].body().toBinary(), request(QStringLiteral("4"), QStringLiteral("CacheL")).body().toBinary());
    EXPECT_EQ(service->requests().size(), 2);

    // The cancel for 5 is passed on even though its request was not. The second cancel for 4 finds
    // no remembered request and sends nothing, which leaves three names in the list.
    service->handleStatCancel(cancel(QStringLiteral("5")));
    service->handleStatCancel(cancel(QStringLiteral("4")));
    service->handleStatCancel(cancel(QStringLiteral("4")));
    EXPECT_EQ(service.sentNames(), (QStringList{QStringLiteral("MonitorStatRequest 4"),
                                                QStringLiteral("MonitorStatCancelRequest 5"),
                                                QStringLiteral("MonitorStatCancelRequest 4")}));
    EXPECT_TRUE(service->requests().isEmpty());
}

TEST(NodeMetricsTest, FeedsAreRelayedOrKept)
{
    Service service;
    // Ids such as IR_3 belong to the service's own requests. Their values are kept for the summary
    // and are not relayed, so the feed stays empty.
    service->handleStatFeed(statFeed(QStringLiteral("IR_3%M%Min:0|Max:9|Val:1024;")));
    service->handleStatFeed(statFeed(QStringLiteral("IR_1%M%Min:0|Max:9|Val:x|State:Ok;")));
    EXPECT_EQ(service->networkIn(), 1024u);
    // "Val:x" is not a number, so the counter keeps its starting value of 0.
    EXPECT_EQ(service->cacheLocal(), 0u);
    EXPECT_TRUE(service.takeFeed().isEmpty());
    // An id that is not one of the service's own is relayed unchanged, while the empty text after
    // it is dropped.
    service->handleStatFeed(statFeed(QStringLiteral("8%M%Min:0|Max:9|Val:1024;")));
    service->handleStatFeed(statFeed(QString()));
    EXPECT_EQ(service.takeFeed(), QStringList{QStringLiteral("8%M%Min:0|Max:9|Val:1024;")});
}

TEST(NodeMetricsTest, AFeedLongerThanABufferIsRefusedAndTheNextGoesOn)
{
    Service service;
    // 8 bytes of prefix, 3000 digits and the semicolon make 3009 bytes, more than the 2048 that
    // fits() accepts below.
    QString const longText = QStringLiteral("8%M%Val:") + QString(3000, QLatin1Char('9')) + QLatin1Char(';');
    service->handleStatFeed(statFeed(longText));
    // Multi-byte characters count as their UTF-8 bytes.
    QString const wide = QStringLiteral("8%M%Val:") + QString(1100, QChar(0x00e9)) + QLatin1Char(';');
    // This text has 1109 characters but 2209 bytes in UTF-8, as each accented letter takes two. A
    // check that counted characters would let it through.
    service->handleStatFeed(statFeed(wide));
    service->handleStatFeed(statFeed(QStringLiteral("8%M%Val:1;")));
    EXPECT_EQ(service.takeFeed(), QStringList{QStringLiteral("8%M%Val:1;")});

    // 2048 bytes is the largest record that passes. 2049 bytes fail even with a 4096-byte buffer,
    // because of the record limit, and 100 bytes fail because the channel's buffer holds 64.
    EXPECT_TRUE(NodeMetricsComms::fits(QByteArray(2048, 'x'), 2048));
    EXPECT_FALSE(NodeMetricsComms::fits(QByteArray(2049, 'x'), 4096));
    EXPECT_FALSE(NodeMetricsComms::fits(QByteArray(100, 'x'), 64));
    EXPECT_TRUE(NodeMetricsComms::fits(QByteArray(), 2048));
}

TEST(NodeMetricsTest, UpdatesRunWhileAnybodyIsRegistered)
{
    Service service;
    XmlList zero;
    zero.set(QStringLiteral("Frequency"), 0u, XmlList::eSetModify);
    service->handleRegisterUpdates(message(QStringLiteral("RegisterUpdates"), zero));
    // A period of 0 reads as 1 second.
    EXPECT_EQ(service->frequency(), 1u);
    // The timer takes milliseconds, so a period of 1 second is armed as 1000.
    EXPECT_EQ(service.mtTimers, QList<unsigned>{1000});
    // The first registration makes the service ask for four statistics of its own. The third,
    // IR_3, is "NetIn", which ties it to networkIn() in the feed test.
    EXPECT_EQ(service.sentNames(),
              (QStringList{QStringLiteral("MonitorStatRequest IR_1"), QStringLiteral("MonitorStatRequest IR_2"),
                           QStringLiteral("MonitorStatRequest IR_3"), QStringLiteral("MonitorStatRequest IR_4")}));
    EXPECT_EQ(service.mtSent[2].get(QLatin1String(StatReply::REQUEST_STRING_ITEM), QString()), QStringLiteral("NetIn"));
    service.mtSent.clear();

    XmlList five;
    five.set(QStringLiteral("Frequency"), 5u, XmlList::eSetModify);
    // Another context number makes this a second registrant, not a repeat of the first.
    MsgAddress const second(MachineName(MACHINE), 12u);
    service->handleRegisterUpdates(message(QStringLiteral("RegisterUpdates"), five, second));
    EXPECT_EQ(service->frequency(), 5u);
    // The new period replaces the old one, but the four requests are already running and are not
    // sent again.
    EXPECT_TRUE(service.mtSent.isEmpty());

    // The timer's tick comes from the process itself; from a context it is refused.
    service->handleHeatbeat(message(NodeMetrics::HEATBEAT, XmlList()));
    EXPECT_TRUE(service.mtSent.isEmpty());
    // IR_4 fills the outgoing network counter, which the next summary has to carry as 77.
    service->handleStatFeed(statFeed(QStringLiteral("IR_4%M%Min:0|Max:9|Val:77;")));
    service->handleHeatbeat(Msg(Authorization(), MsgAddress(Quarn::eAddressLocal, 2u), MsgAddress(Quarn::eAddressLocal, 1u),
                                NodeMetrics::HEATBEAT, XmlList()));
    // A summary to each registrant, then the hub is asked which services
    // it has given up, for the next.
    ASSERT_EQ(service.mtSent.size(), 3);
    EXPECT_EQ(service.mtSent[0].name(), NodeMetrics::NODE_METRICS_UPDATES);
    EXPECT_EQ(service.mtSent[0].get(QStringLiteral("NetworkOut"), 0ull), 77ull);
    // The fallback of 9 tells an item that says 0 from a missing one, which would read as 9.
    EXPECT_EQ(service.mtSent[0].get(QStringLiteral("ServicesGivenUp"), 9u), 0u);
    EXPECT_EQ(service.mtSent[2].name(), QStringLiteral("HubMgrPersistentProcessListRequest"));
    EXPECT_EQ(service.mtSent[2].destination(), MsgAddress(MsgAddress::Manager));
    // The tick arms the timer again with the current period: 5 seconds, so 5000.
    EXPECT_EQ(service.mtTimers.last(), 5000u);
    service.mtSent.clear();

    // The hub's answer counts the services it gave up; an answer from
    // anyone else changes nothing.
    XmlList services;
    // Two of the four statuses begin with "given up", so the count must be 2. The third also
    // speaks of a service that ended, but it is being started again and does not count.
    for (char const* status : {"running", "given up: it ended 5 times in a row soon after its start",
                               "ended; started again in 40 seconds", "given up: it ended 5 times"}) {
        XmlList entry;
        entry.set(QStringLiteral("Status"), QString::fromLatin1(status), XmlList::eSetModify);
        services.set(QStringLiteral("Service"), entry, XmlList::eSetCreate);
    }
    service->handleServiceList(message(QStringLiteral("HubMgrPersistentProcessListReply"), services));
    // This reply comes from an ordinary context on the same machine, which is not enough here; the
    // reply below comes over the hub link from the manager and is taken.
    EXPECT_EQ(service->servicesGivenUp(), 0u);
    service->handleServiceList(
        message(QStringLiteral("HubMgrPersistentProcessListReply"), services,
                MsgAddress(Quarn::eAddressHubLink, MsgAddress::Manager)));
    EXPECT_EQ(service->servicesGivenUp(), 2u);
    unsigned summarised = 0;
    EXPECT_TRUE(service->updatesBody().get(summarised, QStringLiteral("ServicesGivenUp")));
    EXPECT_EQ(summarised, 2u);

    // Removes the first registrant. The second is still there, so the four requests go on and
    // nothing is sent.
    service->handleCancelUpdates(message(QStringLiteral("CancelUpdates"), XmlList()));
    EXPECT_TRUE(service.mtSent.isEmpty());
    service->handleCancelUpdates(message(QStringLiteral("CancelUpdates"), XmlList(), second));
    // With the last registrant gone, the four requests are cancelled in the order they were made
    // and the timer is stopped once.
    EXPECT_EQ(service.sentNames(), (QStringList{QStringLiteral("MonitorStatCancelRequest IR_1"),
                                                QStringLiteral("MonitorStatCancelRequest IR_2"),
                                                QStringLiteral("MonitorStatCancelRequest IR_3"),
                                                QStringLiteral("MonitorStatCancelRequest IR_4")}));
    EXPECT_EQ(service.miCancels, 1);
    // With nobody registered a cancel still cancels the four and the timer.
    service.mtSent.clear();
    service->handleCancelUpdates(message(QStringLiteral("CancelUpdates"), XmlList()));
    EXPECT_EQ(service.mtSent.size(), 4);
    EXPECT_EQ(service.miCancels, 2);
}

TEST(NodeMetricsTest, TheFeedQueueSaysWhenItWasEmpty)
{
    FeedQueue queue;
    // append() returns the length after adding, so 1 tells the caller that the queue had been
    // empty. Texts come out in the order they went in.
    EXPECT_EQ(queue.append(QStringLiteral("a")), 1u);
    EXPECT_EQ(queue.append(QStringLiteral("b")), 2u);
    QString text;
    ASSERT_TRUE(queue.take(text));
    EXPECT_EQ(text, QStringLiteral("a"));
    ASSERT_TRUE(queue.take(text));
    EXPECT_EQ(text, QStringLiteral("b"));
    EXPECT_FALSE(queue.take(text));
    // The count follows the current contents, not the number of appends so far: after the queue
    // has been emptied, the next text gives 1 again.
    EXPECT_EQ(queue.append(QStringLiteral("c")), 1u);
}
