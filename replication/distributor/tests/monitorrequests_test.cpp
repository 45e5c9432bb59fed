/*
 * Checks how feed requests are filed by kind, fed and cancelled, and how the text of a feed is put
 * together. Requests are built as messages by one helper and handed straight to MonitorRequests,
 * whose sender is a lambda that collects the feeds in a vector or refuses them, so no process has
 * to run.
 */
#include "replication/distributor/monitorrequests.h"

#include <gtest/gtest.h>

namespace {

Quarn::Msg request(QString const& name, QString const& kind, QString const& id)
{
    Quarn::Msg message(Quarn::MsgAddress(QStringLiteral("Distributor"), QStringLiteral("Replication")), name,
                       Quarn::XmlList());
    // An empty kind leaves the item out altogether; the cancels and the request with id 4 are
    // built that way.
    if (!kind.isEmpty())
        message.set(QStringLiteral("MonitorRequestStringItem"), kind, Quarn::XmlList::eSetCreate);
    message.set(QStringLiteral("MonitorStatRequestNodeNameItem"), QStringLiteral("alpha"), Quarn::XmlList::eSetCreate);
    message.set(QStringLiteral("MonitorStatRequestIdItem"), id, Quarn::XmlList::eSetCreate);
    return message;
}

}

TEST(MonitorRequestsTest, FeedTextsCarryTheFiguresAndTheCacheState)
{
    // The value is 2^64 - 1, the largest an unsigned 64-bit number can hold, so it must not pass
    // through a signed or narrower type. An empty state drops the State part.
    EXPECT_EQ(MonitorRequests::feedText(QStringLiteral("7"), QStringLiteral("alpha@0001"), 0, 1000000000,
                                        18446744073709551615ull, QString()),
              QStringLiteral("7%alpha@0001%Min:0|Max:1000000000|Val:18446744073709551615;"));
    EXPECT_EQ(MonitorRequests::feedText(QStringLiteral("12"), QStringLiteral("beta"), 1, 100, 42, QStringLiteral("2")),
              QStringLiteral("12%beta%Min:1|Max:100|Val:42|State:2;"));
    // Without an id or a node there is no text at all, even when a state is given.
    EXPECT_TRUE(MonitorRequests::feedText(QString(), QStringLiteral("beta"), 1, 2, 3, QString()).isEmpty());
    EXPECT_TRUE(MonitorRequests::feedText(QStringLiteral("1"), QString(), 1, 2, 3, QStringLiteral("0")).isEmpty());
}

TEST(MonitorRequestsTest, RequestsAreKeptPerKindUntilCancelled)
{
    std::vector<Quarn::Msg> sent;
    MonitorRequests requests([&sent](Quarn::Msg const& feed) {
        sent.push_back(feed);
        return true;
    });
    QString const add = QStringLiteral("MonitorStatRequest");
    requests.addRequest(request(add, QStringLiteral("NetOut"), QStringLiteral("1")));
    requests.addRequest(request(add, QStringLiteral("NetOut"), QStringLiteral("2")));
    requests.addRequest(request(add, QStringLiteral("CacheL"), QStringLiteral("2")));
    requests.addRequest(request(add, QStringLiteral("ResyncProgress"), QStringLiteral("3")));
    requests.addRequest(request(add, QString(), QStringLiteral("4")));
    EXPECT_TRUE(requests.hasNetworkOutRequests());
    EXPECT_TRUE(requests.hasCacheLocalRequests());
    EXPECT_FALSE(requests.hasNetworkInRequests());
    EXPECT_FALSE(requests.hasCacheRemoteRequests());

    // Ids 1 and 2 asked for NetOut, so one call sends two messages; id 4 named no kind and gets
    // none.
    EXPECT_TRUE(requests.sendNetworkOutFeed(0, 10, 5));
    EXPECT_EQ(sent.size(), 2u);
    // With no request of the kind the answer is false and the sender is not called.
    EXPECT_FALSE(requests.sendNetworkInFeed(0, 10, 5));
    EXPECT_FALSE(requests.sendCacheRemoteFeed(0, 10, 5, QStringLiteral("1")));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.front().name(), QStringLiteral("StatFeed"));

    // A cancel takes the id out of every table it is in.
    requests.removeRequest(request(QStringLiteral("MonitorStatCancelRequest"), QString(), QStringLiteral("2")));
    // Id 2 was the only CacheL request. The next NetOut feed goes to id 1 alone, which makes 2 + 1
    // = 3 messages.
    EXPECT_FALSE(requests.hasCacheLocalRequests());
    EXPECT_TRUE(requests.sendNetworkOutFeed(0, 10, 5));
    EXPECT_EQ(sent.size(), 3u);
    requests.removeRequest(request(QStringLiteral("MonitorStatCancelRequest"), QString(), QStringLiteral("1")));
    EXPECT_FALSE(requests.hasNetworkOutRequests());
}

TEST(MonitorRequestsTest, AFailedSendIsTheAnswer)
{
    MonitorRequests requests([](Quarn::Msg const&) { return false; });
    // The request is on file, so the sender is asked and its refusal becomes the result.
    requests.addRequest(request(QStringLiteral("MonitorStatRequest"), QStringLiteral("NetIn"), QStringLiteral("9")));
    EXPECT_FALSE(requests.sendNetworkInFeed(1, 2, 3));
}
