#include "monitor/centraldirector/centraldirector.h"

#include "monitor/common/statreply.h"

#include "baselibrary/authorization.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>

using Quarn::Authorization;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("A"));
MsgAddress const LD(HERE, 3u);
MsgAddress const UI1(HERE, 20u);
MsgAddress const UI2(MachineName(QStringLiteral("C")), 21u);
QString const NODE = QStringLiteral("B");

class Director {
public:
    Director()
        : moDirector([this](Msg const& msg) {
              mtSent.append(msg);
              return true;
          })
    {
        moDirector.localDirector(LD);
    }

    CentralDirector* operator->() { return &moDirector; }

    // What went to one address: "name feed-or-id" per message.
    QStringList to(MsgAddress const& address) const
    {
        QStringList list;
        for (Msg const& msg : mtSent) {
            if (msg.destination() != address)
                continue;
            QString const feed = msg.get(QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM), QString());
            list.append(msg.name() + QLatin1Char(' ') +
                        (feed.isEmpty() ? msg.get(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("-"))
                                        : feed));
        }
        return list;
    }

    QStringList names() const
    {
        QStringList list;
        for (Msg const& msg : mtSent)
            list.append(msg.name());
        return list;
    }

    CentralDirector moDirector;
    QList<Msg> mtSent;
};

Msg message(QString const& name, XmlList const& body, MsgAddress const& from)
{
    return Msg(Authorization(), from, MsgAddress(HERE, 2u), name, body);
}

Msg request(MsgAddress const& ui, QString const& node, QString const& kind, QList<unsigned> const& icons = {})
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), node, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), kind, XmlList::eSetModify);
    if (!icons.isEmpty()) {
        XmlList list;
        for (unsigned const icon : icons)
            list.set(QStringLiteral("Id"), icon, XmlList::eSetCreate);
        body.set(QLatin1String(StatReply::REQUEST_NODE_ID_LIST), list, XmlList::eSetModify);
    }
    return message(QLatin1String(StatReply::MONITOR_STAT_REQUEST), body, ui);
}

Msg cancel(MsgAddress const& ui, QString const& id)
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    return message(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), body, ui);
}

Msg fromRouter(QString const& name, XmlList const& body)
{
    return Msg(Authorization(), MsgAddress(Quarn::eAddressHubLink, MsgAddress::Router), MsgAddress(HERE, 2u), name,
               body);
}

Msg exited(MsgAddress const& address)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    return fromRouter(QStringLiteral("HubRtrProcessExitedPost"), body);
}

Msg nodeInfo(QString const& node, QString const& hubState, bool upToDate)
{
    XmlList states;
    states.set(QStringLiteral("HubState"), hubState, XmlList::eSetModify);
    states.set(QStringLiteral("UpToDate"), upToDate, XmlList::eSetModify);
    XmlList entry;
    entry.set(QStringLiteral("Name"), node, XmlList::eSetModify);
    entry.set(QStringLiteral("States"), states, XmlList::eSetModify);
    XmlList body;
    body.set(QStringLiteral("Node"), entry, XmlList::eSetCreate);
    return message(QStringLiteral("NodeMgrNotifyNodeInfoPost"), body, MsgAddress(HERE, 1u));
}

Msg logStatus(QString const& node, unsigned count)
{
    XmlList body;
    body.set(QStringLiteral("LogKeeperNodeName"), node, XmlList::eSetModify);
    body.set(QStringLiteral("LogKeeperUnclearedErrorCount"), count, XmlList::eSetModify);
    return message(QStringLiteral("LogKeeperErrorLogUpdateReply"), body, MsgAddress(HERE, 6u));
}

QString badges(QString const& id, bool up, int resync, bool resyncReq, bool stopped, bool paused, bool restore,
               bool async, bool rules, bool log, unsigned icon)
{
    auto flag = [](bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); };
    return QStringLiteral("%1%%2%State:%3|Resync:%4|ResyncReq:%5|Stopped:%6|Paused:%7|Restore:%8|Async:%9|"
                          "Rules:%10|Log:%11|Id:%12;")
        .arg(id, NODE, flag(up), QString::number(resync), flag(resyncReq), flag(stopped), flag(paused),
             flag(restore), flag(async))
        .arg(flag(rules), flag(log), QString::number(icon));
}

QString plain(QString const& id, bool up, unsigned icon)
{
    return badges(id, up, 0, false, false, false, false, false, false, false, icon);
}

}

TEST(NodeStatusTest, RecordsAreByteExactAndSettersSayWhatChanged)
{
    NodeStatus status;
    EXPECT_TRUE(status.down());
    EXPECT_TRUE(status.setDown(false));
    EXPECT_FALSE(status.setDown(false));
    EXPECT_TRUE(status.setResyncReq(12, true));
    EXPECT_EQ(status.record(QStringLiteral("3"), QStringLiteral("alpha"), 12),
              QStringLiteral("3%alpha%State:1|Resync:0|ResyncReq:1|Stopped:0|Paused:0|Restore:0|Async:0|Rules:0|Log:0|Id:12;"));
    // An icon never registered reads as zeros.
    EXPECT_FALSE(status.restore(99));
    EXPECT_EQ(status.resync(99), 0);
    EXPECT_EQ(status.ids(), QList<unsigned>{12});
}

TEST(CentralDirectorTest, RequestsAreNumberedConfirmedAndPassedOn)
{
    Director director;
    director->handleStatRequest(request(UI1, QString(), QStringLiteral("CacheL")));
    director->handleStatRequest(request(UI1, NODE, QString()));
    EXPECT_TRUE(director.mtSent.isEmpty());
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("CacheL")));
    director->handleStatRequest(request(UI2, NODE, QStringLiteral("NetOut")));
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("NetIn")));
    EXPECT_EQ(director.names(),
              (QStringList{QStringLiteral("HubRtrRegisterNotifyOnExitPost"), QStringLiteral("MonitorStatRequestConfirm"),
                           QStringLiteral("MonitorStatRequest"), QStringLiteral("HubRtrRegisterNotifyOnExitPost"),
                           QStringLiteral("MonitorStatRequestConfirm"), QStringLiteral("MonitorStatRequest"),
                           QStringLiteral("MonitorStatRequestConfirm"), QStringLiteral("MonitorStatRequest")}));
    EXPECT_EQ(director.to(UI1), (QStringList{QStringLiteral("MonitorStatRequestConfirm 1"),
                                             QStringLiteral("MonitorStatRequestConfirm 3")}));
    EXPECT_EQ(director.to(UI2), QStringList{QStringLiteral("MonitorStatRequestConfirm 2")});
    // The confirm carries what the console sent, and the id.
    Msg const& confirm = director.mtSent[1];
    EXPECT_EQ(confirm.get(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), QString()), NODE);
    EXPECT_EQ(confirm.get(QLatin1String(StatReply::REQUEST_STRING_ITEM), QString()), QStringLiteral("CacheL"));
    EXPECT_EQ(director.mtSent[2].destination(), LD);
    EXPECT_EQ(director.mtSent[2].body().toBinary(), confirm.body().toBinary());

    // A record for a non-Iconic request reaches its console unchanged, with the id.
    director.mtSent.clear();
    QString const record = QStringLiteral("2%B%Min:0|Max:10|Val:5;");
    director->processStatUpdate(record);
    director->processStatUpdate(QStringLiteral("77%B%Val:1;"));
    ASSERT_EQ(director.mtSent.size(), 1);
    EXPECT_EQ(director.mtSent[0].destination(), UI2);
    EXPECT_EQ(director.mtSent[0].get(QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM), QString()), record);
    EXPECT_EQ(director.mtSent[0].get(QLatin1String(StatReply::REQUEST_ID_ITEM), QString()), QStringLiteral("2"));
}

TEST(CentralDirectorTest, CancelsAndExits)
{
    Director director;
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("CacheL")));
    director->handleStatRequest(request(UI2, NODE, QStringLiteral("CacheL")));
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("NetIn")));
    director.mtSent.clear();
    director->handleStatCancel(cancel(UI1, QStringLiteral("9")));
    // Another console's request is not this console's to cancel.
    director->handleStatCancel(cancel(UI1, QStringLiteral("2")));
    EXPECT_TRUE(director.mtSent.isEmpty());
    director->handleStatCancel(cancel(UI2, QStringLiteral("2")));
    EXPECT_EQ(director.to(LD), QStringList{QStringLiteral("MonitorStatCancelRequest 2")});
    EXPECT_EQ(director->requestsByNode().count(NODE), 2);

    director.mtSent.clear();
    director->handleProcessExited(exited(UI1));
    EXPECT_EQ(director.to(LD), (QStringList{QStringLiteral("MonitorStatCancelRequest 1"),
                                            QStringLiteral("MonitorStatCancelRequest 3")}));
    EXPECT_EQ(director.mtSent[0].body().toBinary(), cancel(UI1, QStringLiteral("1")).body().toBinary());
    EXPECT_TRUE(director->requests().isEmpty());
    EXPECT_TRUE(director->requestsByNode().isEmpty());
    // A second report, or one that does not come from the hub, changes nothing.
    director.mtSent.clear();
    director->handleProcessExited(exited(UI1));
    XmlList body;
    body.set(QStringLiteral("Address"), LD.toXml(), XmlList::eSetModify);
    director->handleProcessExited(message(QStringLiteral("HubRtrProcessExitedPost"), body, UI2));
    EXPECT_FALSE(director->exiting());
    EXPECT_TRUE(director.mtSent.isEmpty());

    // The local director's end does not end the director: a new one is due
    // at once, as this one ran for its whole interval.
    QList<unsigned> armed;
    director->armLocalRestartWith([&armed](unsigned milliseconds) { armed.append(milliseconds); });
    EXPECT_EQ(director->handleProcessExited(exited(LD)), Quarn::eMsgResultHandled);
    EXPECT_FALSE(director->exiting());
    EXPECT_EQ(director->localDirectorState(), CentralDirector::eLocalAway);
    EXPECT_EQ(armed, QList<unsigned>{0u});
    // A request meanwhile is kept and confirmed; nothing goes to the old one.
    director.mtSent.clear();
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("CacheL")));
    EXPECT_EQ(director.names(), (QStringList{QStringLiteral("HubRtrRegisterNotifyOnExitPost"),
                                             QStringLiteral("MonitorStatRequestConfirm")}));
    EXPECT_TRUE(director.to(LD).isEmpty());
}

// A local director that keeps ending soon after each start is started again
// after pauses that double from the restart interval, and its fifth such end
// in a row gives it up; the director goes on.
TEST(CentralDirectorTest, ALocalDirectorThatKeepsEndingIsGivenUpAndTheDirectorGoesOn)
{
    Director director;
    QList<unsigned> armed;
    director->armLocalRestartWith([&armed](unsigned milliseconds) { armed.append(milliseconds); });
    director->localSchedule().interval(std::chrono::seconds(10));
    for (int end = 1; end <= 5; ++end) {
        director->localDirector(LD);
        director->localSchedule().started(Quarn::RestartSchedule::Clock::now());
        EXPECT_EQ(director->handleProcessExited(exited(LD)), Quarn::eMsgResultHandled) << end;
    }
    ASSERT_EQ(armed.size(), 4);
    for (int i = 0; i < 4; ++i) {
        unsigned const pause = 10000u << i;
        EXPECT_LE(armed[i], pause) << i;
        EXPECT_GE(armed[i], pause - 1000) << i;
    }
    EXPECT_EQ(director->localDirectorState(), CentralDirector::eLocalGivenUp);
    EXPECT_FALSE(director->exiting());
}

TEST(CentralDirectorTest, IconicRequestsMergeTheNodesBadges)
{
    Director director;
    // The first news of the node is a log reply: it stays down.
    director->handleLogStatus(logStatus(NODE, 2));
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("Iconic"), {12, 14}));
    EXPECT_EQ(director.to(UI1), (QStringList{QStringLiteral("MonitorStatRequestConfirm 1"),
                                             QStringLiteral("MonitorStatValueFeed ") +
                                                 badges(QStringLiteral("1"), false, 0, false, false, false, false,
                                                        false, false, true, 12),
                                             QStringLiteral("MonitorStatValueFeed ") +
                                                 badges(QStringLiteral("1"), false, 0, false, false, false, false,
                                                        false, false, true, 14)}));
    director.mtSent.clear();
    director->handleLogStatus(logStatus(NODE, 0));
    // "Connecting" counts as up; link and rules change together: one set.
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connecting"), true));
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connecting"), true));
    EXPECT_EQ(director.to(UI1).size(), 4);
    EXPECT_EQ(director.to(UI1).last(), QStringLiteral("MonitorStatValueFeed ") + plain(QStringLiteral("1"), true, 14));
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Unavailable"), false));
    EXPECT_EQ(director.to(UI1).last(), QStringLiteral("MonitorStatValueFeed ") +
                                           badges(QStringLiteral("1"), false, 0, false, false, false, false, false,
                                                  true, false, 14));
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connected"), true));

    // A second console: both get records, each under its own id.
    director->handleStatRequest(request(UI2, NODE, QStringLiteral("Iconic"), {14}));
    director.mtSent.clear();
    director->processStatUpdate(QStringLiteral("1%B%Resync:0|ResyncReq:0|Async:0|Stopped:0|Paused:1|Restore:0|Id:14;"));
    EXPECT_EQ(director.to(UI1), QStringList{QStringLiteral("MonitorStatValueFeed ") +
                                            badges(QStringLiteral("1"), true, 0, false, false, true, false, false,
                                                   false, false, 14)});
    EXPECT_EQ(director.to(UI2), QStringList{QStringLiteral("MonitorStatValueFeed ") +
                                            badges(QStringLiteral("2"), true, 0, false, false, true, false, false,
                                                   false, false, 14)});
    // The same values again, or no "Id": nothing.
    director.mtSent.clear();
    director->processStatUpdate(QStringLiteral("2%B%Resync:0|ResyncReq:0|Async:0|Stopped:0|Paused:1|Restore:0|Id:14;"));
    director->processStatUpdate(QStringLiteral("2%B%Resync:0|Paused:0;"));
    EXPECT_TRUE(director.mtSent.isEmpty());
    // An icon never registered gets its entry and its records only.
    director->processStatUpdate(QStringLiteral("2%B%Resync:2|ResyncReq:0|Async:0|Stopped:0|Paused:0|Restore:1|Id:30;"));
    EXPECT_EQ(director.to(UI1), QStringList{QStringLiteral("MonitorStatValueFeed ") +
                                            badges(QStringLiteral("1"), true, 2, false, false, false, true, false,
                                                   false, false, 30)});

    // A recount clears every log badge at once.
    director->handleLogStatus(logStatus(NODE, 5));
    director->handleLogStatus(logStatus(QStringLiteral("D"), 1));
    director.mtSent.clear();
    director->handleLogReset(message(QStringLiteral("LogKeeperRecountErrors"), XmlList(), MsgAddress(HERE, 6u)));
    EXPECT_EQ(director.to(UI1).size(), 3);
    EXPECT_FALSE(director->status(QStringLiteral("D"))->log());
}

TEST(CentralDirectorTest, TheOneOffAskIsAnsweredFromWhatIsHeld)
{
    Director director;
    MsgAddress const tool(HERE, 40u);
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), NODE, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("FakeId"), XmlList::eSetModify);
    Msg ask = message(QLatin1String(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), body, tool);
    ask.setCookie(QStringLiteral("c1"));
    director->handleIconicOneOff(ask);
    ASSERT_EQ(director.mtSent.size(), 1);
    EXPECT_EQ(director.mtSent[0].name(), QStringLiteral("MonitorStatNodeNotFound"));
    EXPECT_EQ(director.mtSent[0].getCookie(), QStringLiteral("c1"));

    // Known without icons: zeros and "Id" 0.
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connected"), true));
    director.mtSent.clear();
    director->handleIconicOneOff(ask);
    EXPECT_EQ(director.to(tool), QStringList{QStringLiteral("MonitorStatValueFeed ") + plain(QStringLiteral("FakeId"), true, 0)});

    // With icons: the first icon's values.
    director->handleStatRequest(request(UI1, NODE, QStringLiteral("Iconic"), {12, 14}));
    director->processStatUpdate(QStringLiteral("1%B%Resync:0|ResyncReq:0|Async:0|Stopped:0|Paused:1|Restore:0|Id:12;"));
    director.mtSent.clear();
    director->handleIconicOneOff(ask);
    EXPECT_EQ(director.to(tool), QStringList{QStringLiteral("MonitorStatValueFeed ") +
                                             badges(QStringLiteral("FakeId"), true, 0, false, false, true, false,
                                                    false, false, false, 12)});
}

Msg ready(MsgAddress const& address, bool success)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("Success"), success, XmlList::eSetModify);
    return fromRouter(QStringLiteral("HubRtrProcessReadyPost"), body);
}

TEST(CentralDirectorTest, EachReadyLogKeeperIsRegisteredWithAndFollowed)
{
    Director director;
    MsgAddress const keeper(HERE, QStringLiteral("LogKeeper"), QString());
    int armed = 0;
    director->logKeeper(keeper);
    director->armRetryWith([&armed] { ++armed; });
    // "name watched-address" of each message sent.
    auto const sent = [&director] {
        QStringList list;
        for (Msg const& msg : director.mtSent) {
            MsgAddress const watched(msg.get(QStringLiteral("Address"), XmlList()));
            bool const toKeeper = msg.destination() == MsgAddress(QStringLiteral("LogKeeper"), QString());
            list.append(msg.name() + QLatin1Char(' ') +
                        (watched.isValid() ? watched.name() : toKeeper ? QStringLiteral("LogKeeper") : QString()));
        }
        director.mtSent.clear();
        return list.join(QLatin1Char(',')).toStdString();
    };

    // Ready: it is followed to its end and registered with.
    director->handleProcessReady(ready(keeper, true));
    EXPECT_EQ(sent(), "HubRtrRegisterNotifyOnExitPost LogKeeper,LogKeeperErrorLogUpdateRegister LogKeeper");
    // Its end: waiting for the next one, the director goes on.
    EXPECT_EQ(director->handleProcessExited(exited(keeper)), Quarn::eMsgResultHandled);
    EXPECT_FALSE(director->exiting());
    EXPECT_EQ(sent(), "HubRtrRegisterNotifyOnReadyPost LogKeeper");
    // Not there: one retry is armed, however often the hub says so.
    director->handleProcessReady(ready(keeper, false));
    director->handleProcessReady(ready(keeper, false));
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(sent(), "");
    // The retry comes from the process itself only.
    director->handleLogKeeperRetry(message(QStringLiteral("CentralDirectorLogKeeperRetry"), XmlList(), UI1));
    EXPECT_EQ(sent(), "");
    // Other contexts' readiness, or a notice not from the hub: nothing.
    director->handleProcessReady(ready(MsgAddress(HERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                                       true));
    XmlList body;
    body.set(QStringLiteral("Address"), keeper.toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    director->handleProcessReady(message(QStringLiteral("HubRtrProcessReadyPost"), body, UI1));
    EXPECT_EQ(sent(), "");
    // The next log keeper ready: registered with again.
    director->handleProcessReady(ready(keeper, true));
    EXPECT_EQ(sent(), "HubRtrRegisterNotifyOnExitPost LogKeeper,LogKeeperErrorLogUpdateRegister LogKeeper");
}

// Every node the node manager lists is asked for its node statistics'
// summaries, which the one-off ask answers from. A node whose summaries stop
// for longer than the watch allows is shown down and asked again each
// period; once they come back it is shown up.
TEST(CentralDirectorTest, ANodeIsShownByItsSummariesAndDownOnceTheyStop)
{
    Director director;
    CentralDirector::Clock::time_point now{};
    int armed = 0;
    director->watchClock([&now] { return now; });
    director->armWatchWith([&armed] { ++armed; });
    QStringList logged;
    director->logWatchWith(
        [&logged](unsigned level, QString const& text, QString const&) { logged.append(QString::number(level) + QLatin1Char(' ') + text); });
    QString const unreachable = QStringLiteral("3 Node %1m cannot be reached");
    QString const back = QStringLiteral("2 Node %1m can be reached again");
    MsgAddress const metrics{MachineName(NODE), QLatin1String(StatReply::NODE_METRICS_NAME),
                             QLatin1String(StatReply::STATS_GROUP)};
    auto const registrations = [&director, &metrics] {
        return static_cast<int>(director.to(metrics).filter(QStringLiteral("RegisterUpdates")).size());
    };
    MsgAddress const tool(HERE, 40u);
    auto const oneOff = [&] {
        XmlList body;
        body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), NODE, XmlList::eSetModify);
        director.mtSent.clear();
        director->handleIconicOneOff(message(QLatin1String(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), body, tool));
        QStringList const answer = director.to(tool);
        return answer.isEmpty() ? QString() : answer.first();
    };
    auto const summary = [&](bool needResync, int running) {
        XmlList body;
        body.set(QStringLiteral("NeedResync"), needResync, XmlList::eSetCreate);
        body.set(QStringLiteral("Resyncronizing"), running, XmlList::eSetCreate);
        body.set(QStringLiteral("Stopped"), false, XmlList::eSetCreate);
        director->handleNodeSummary(message(QStringLiteral("NodeMetricsUpdates"), body, metrics));
    };
    QString const feed = QStringLiteral("MonitorStatValueFeed ");
    QString const id = QLatin1String(StatReply::ONE_OFF_REQUEST_ID);

    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connected"), true));
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(armed, 1);
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connected"), true));
    EXPECT_EQ(registrations(), 1) << "one watch a node";

    // Needed, running, done: the node's own summary.
    summary(true, 0);
    EXPECT_EQ(oneOff(), feed + badges(id, true, 0, true, false, false, false, false, false, false, 0));
    summary(true, 1);
    EXPECT_EQ(oneOff(), feed + badges(id, true, 1, true, false, false, false, false, false, false, 0));
    summary(false, 0);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));

    // A service its hub has given up shows the node as not up, until the
    // hub runs it again.
    auto const givenUp = [&](unsigned count) {
        XmlList body;
        body.set(QStringLiteral("NeedResync"), false, XmlList::eSetCreate);
        body.set(QStringLiteral("ServicesGivenUp"), count, XmlList::eSetCreate);
        director->handleNodeSummary(message(QStringLiteral("NodeMetricsUpdates"), body, metrics));
    };
    givenUp(1);
    EXPECT_EQ(oneOff(), feed + plain(id, false, 0));
    givenUp(0);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));

    // Silent for more than a period: asked again each period, shown up
    // until the silence passes three periods, then down.
    auto const tick = [&](unsigned seconds) {
        now += std::chrono::seconds(seconds);
        director.mtSent.clear();
        director->handleNodeWatch(
            message(QStringLiteral("CentralDirectorNodeWatch"), XmlList(), MsgAddress(HERE, 2u)));
    };
    unsigned const period = CentralDirector::WATCH_SECONDS;
    tick(period + 1);
    EXPECT_EQ(registrations(), 1) << "asked again";
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    tick(period);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    tick(period);
    EXPECT_EQ(registrations(), 1) << "asked again";
    EXPECT_EQ(oneOff(), feed + plain(id, false, 0));
    EXPECT_EQ(armed, 4) << "the watch goes on";
    // Logged once still silent a period later.
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'|').toStdString();
    tick(period);
    tick(period);
    EXPECT_EQ(logged, QStringList{unreachable});

    // Back: shown up again, and logged.
    summary(false, 0);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    EXPECT_EQ(logged, (QStringList{unreachable, back}));
    logged.clear();

    // A watch that comes late (the director held up) takes nobody down,
    // however long the silence looks.
    tick(period);
    tick(4 * period);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    tick(period);
    EXPECT_EQ(oneOff(), feed + plain(id, false, 0));
    summary(false, 0);
    logged.clear();

    // A node that restarts: its link goes, and comes back before its
    // silence reaches three periods. Its node statistics are asked at once
    // and have their time to start: the silence since the link came back is
    // what counts, and no alarm is raised for a node that is there.
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Unavailable"), true));
    tick(period);
    tick(period);
    director.mtSent.clear();
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Authorized"), true));
    EXPECT_EQ(registrations(), 1) << "asked once the link is back";
    tick(period - 1);
    tick(period - 1);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    summary(false, 0);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    // A restart whose link came back just after the silence passed three
    // periods: shown down for that moment, but no alarm in the log.
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Unavailable"), true));
    tick(period);
    tick(period);
    tick(period + 1);
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Authorized"), true));
    tick(period - 1);
    summary(false, 0);
    EXPECT_EQ(oneOff(), feed + plain(id, true, 0));
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'|').toStdString();
    // A link that is back and a node that stays silent: down after all.
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Unavailable"), true));
    director->handleNodeInfo(nodeInfo(NODE, QStringLiteral("Connected"), true));
    tick(period);
    tick(period);
    tick(period);
    tick(period);
    EXPECT_EQ(oneOff(), feed + plain(id, false, 0));
    tick(period);
    EXPECT_EQ(logged, QStringList{unreachable});
}
