#include "test/support/childtest.h"
#include "test/support/hubnode.h"
#include "hubmpxrelay.h"

#include "hub/hubmpxauth.h"

#include "baselibrary/authorization.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'a');
QByteArray const OTHER_KEY = QByteArray(64, 'b');
int const WAIT_MS = 30000;

// Two or three hub programs on this machine, each with its own home, ports
// and machine name, and a stand-in node manager attached to each.
class HubMpxLinkTest : public ::testing::Test {
protected:
    HubNode& node(QString const& machine, QByteArray const& key = SUITE_KEY)
    {
        mtNodes.emplace_back(new HubNode(machine, mDir.filePath(machine), key));
        return *mtNodes.back();
    }

    static void start(HubNode& node)
    {
        ASSERT_TRUE(node.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
            << node.machine().toStdString() << ": " << node.failure().toStdString();
    }

    // Adds the other machine to the node's hub under the given address and
    // checks the answer.
    static void add(HubNode& node, QString const& machine, QString const& address)
    {
        node.command(QStringLiteral("add %1 %2 1").arg(machine, address));
        EXPECT_GE(node.waitFor(QStringLiteral("added %1 1").arg(machine), WAIT_MS), 0);
    }

    static void startNetwork(HubNode& node)
    {
        node.command(QStringLiteral("start"));
        EXPECT_GE(node.waitFor(QStringLiteral("started"), WAIT_MS), 0);
        EXPECT_TRUE(node.waitForLinkListener());
    }

    static bool startsWith(QString const& line, QString const& prefix) { return line.startsWith(prefix); }

    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
};

} // namespace

TEST_F(HubMpxLinkTest, ContextsOnTwoHubsTalkAndWatchersFollowTheLink)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    start(a);
    start(b);

    // A watcher registered before the machine is known hears "Unknown".
    a.command(QStringLiteral("watch beta@0002"));
    ASSERT_GE(a.waitFor(QStringLiteral("state beta@0002 Unknown"), WAIT_MS), 0);
    add(a, b.machine(), b.address());
    add(b, a.machine(), a.address());
    startNetwork(a);
    startNetwork(b);

    a.command(QStringLiteral("echo beta@0002 42"));
    int const replied = a.waitFor(QStringLiteral("reply beta@0002 42"), WAIT_MS);
    ASSERT_GE(replied, 0);
    int const connected = a.waitFor(QStringLiteral("state beta@0002 Connected"), WAIT_MS);
    ASSERT_GE(connected, 0);
    b.command(QStringLiteral("echo alpha@0001 7"));
    EXPECT_GE(b.waitFor(QStringLiteral("reply alpha@0001 7"), WAIT_MS), 0);

    // Adding a machine twice is refused.
    a.command(QStringLiteral("add beta@0002 127.0.0.1 1"));
    EXPECT_GE(a.waitFor(QStringLiteral("added beta@0002 0"), WAIT_MS), 0);

    EXPECT_TRUE(b.stop());
    EXPECT_GE(a.waitFor(QStringLiteral("state beta@0002 Unavailable"), WAIT_MS, connected + 1), 0);

    // A message for the stopped machine comes back to its sender.
    a.command(QStringLiteral("echo beta@0002 43"));
    EXPECT_GE(a.waitFor(QStringLiteral("undeliverable HubTestEcho"), WAIT_MS), 0);
    EXPECT_TRUE(a.stop());
}

TEST_F(HubMpxLinkTest, PeerWithAnotherSuiteKeyIsRefusedAndNothingItSentIsDelivered)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& c = node(QStringLiteral("gamma@0003"), OTHER_KEY);
    start(a);
    start(c);
    add(a, c.machine(), c.address());
    add(c, a.machine(), a.address());
    startNetwork(a);
    startNetwork(c);

    c.command(QStringLiteral("echo alpha@0001 1"));
    EXPECT_GE(c.waitFor(QStringLiteral("undeliverable HubTestEcho"), WAIT_MS), 0);
    a.command(QStringLiteral("echo gamma@0003 2"));
    EXPECT_GE(a.waitFor(QStringLiteral("undeliverable HubTestEcho"), WAIT_MS), 0);

    a.drain();
    c.drain();
    // The hub's own logger registers with each stand-in node manager; nothing
    // may come from the other machine.
    auto fromPeer = [](QString const& line, QString const& peer) {
        return (line.startsWith(QStringLiteral("got")) || line.startsWith(QStringLiteral("reply"))) &&
               line.endsWith(QLatin1Char(' ') + peer);
    };
    for (QString const& line : a.lines())
        EXPECT_FALSE(fromPeer(line, c.machine())) << line.toStdString();
    for (QString const& line : c.lines())
        EXPECT_FALSE(fromPeer(line, a.machine())) << line.toStdString();
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(c.stop());
}

TEST_F(HubMpxLinkTest, SimultaneousConnectsLeaveOneLinkOwnedByTheHigherName)
{
    HubNode& low = node(QStringLiteral("alpha@0001"));
    HubNode& high = node(QStringLiteral("beta@0002"));
    start(low);
    start(high);
    // Each hub reaches the other through a relay that holds the first bytes
    // until both hubs have their connections open.
    HubMpxRelay toLow(low.linkPort());
    HubMpxRelay toHigh(high.linkPort());
    add(low, high.machine(), QStringLiteral("127.0.0.1 %1").arg(toHigh.port()));
    add(high, low.machine(), QStringLiteral("127.0.0.1 %1").arg(toLow.port()));
    startNetwork(low);
    startNetwork(high);

    low.command(QStringLiteral("echo beta@0002 1"));
    high.command(QStringLiteral("echo alpha@0001 2"));
    ASSERT_TRUE(toLow.waitForAccepted(1, std::chrono::milliseconds(WAIT_MS)));
    ASSERT_TRUE(toHigh.waitForAccepted(1, std::chrono::milliseconds(WAIT_MS)));
    toLow.release();
    toHigh.release();

    EXPECT_GE(low.waitFor(QStringLiteral("reply beta@0002 1"), WAIT_MS), 0) << low.lines().join(QLatin1Char('|')).toStdString();
    EXPECT_GE(high.waitFor(QStringLiteral("reply alpha@0001 2"), WAIT_MS), 0);
    // The link that stays is the one the higher-named hub opened.
    EXPECT_TRUE(toHigh.waitForOpen(0, std::chrono::milliseconds(WAIT_MS)));
    EXPECT_EQ(toLow.open(), 1u);

    // And it carries traffic both ways.
    low.command(QStringLiteral("echo beta@0002 3"));
    EXPECT_GE(low.waitFor(QStringLiteral("reply beta@0002 3"), WAIT_MS), 0);
    high.command(QStringLiteral("echo alpha@0001 4"));
    EXPECT_GE(high.waitFor(QStringLiteral("reply alpha@0001 4"), WAIT_MS), 0);
    EXPECT_EQ(toLow.open(), 1u);
    EXPECT_EQ(toHigh.open(), 0u);
    EXPECT_TRUE(low.stop());
    EXPECT_TRUE(high.stop());
}

// Once two hubs have linked, a relay that holds the suite key (nothing else
// could speak inside the encrypted link) slips in packets of its own:
// one that claims to come from the far hub's own machine, one from a machine
// behind neither hub, and posts that only the far hub's own threads may send
// to its manager. The far hub drops them and keeps running; a packet that
// truly comes from the peer, slipped in the same way, still gets through.
TEST_F(HubMpxLinkTest, ForgedPacketsSlippedIntoALinkAreDropped)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    start(a);
    start(b);
    // The relay holds the suite key: it ends both encrypted connections.
    HubMpxRelay toB(b.linkPort(), HubMpxAuth::linkKey(QByteArray::fromHex(SUITE_KEY)));
    toB.release();
    add(a, b.machine(), QStringLiteral("127.0.0.1 %1").arg(toB.port()));
    add(b, a.machine(), a.address());
    startNetwork(a);
    startNetwork(b);
    a.command(QStringLiteral("echo beta@0002 1"));
    ASSERT_GE(a.waitFor(QStringLiteral("reply beta@0002 1"), WAIT_MS), 0);
    ASSERT_EQ(toB.open(), 1u);

    Quarn::MachineName const alpha(a.machine());
    Quarn::MachineName const beta(b.machine());
    Quarn::MsgAddress const wardenB(beta, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    auto packet = [](Quarn::MsgAddress const& source, Quarn::MsgAddress const& destination, char const* name) {
        Quarn::Msg const message(Quarn::Authorization(), source, destination, QString::fromLatin1(name),
                                 Quarn::XmlList());
        Quarn::MsgPacket const bytes(message, 0);
        return QByteArray(bytes.buffer().data(), static_cast<qsizetype>(bytes.buffer().size()));
    };
    Quarn::MsgAddress const managerB(beta, Quarn::MsgAddress::Manager);
    toB.inject(packet(Quarn::MsgAddress(beta, 150u), wardenB, "HubTestForgedHere"));
    toB.inject(packet(Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("gamma@0003")), 150u), wardenB,
                      "HubTestForgedFar"));
    toB.inject(packet(Quarn::MsgAddress(alpha, Quarn::MsgAddress::Router), managerB, "HubRouterDonePost"));
    toB.inject(packet(Quarn::MsgAddress(beta, Quarn::MsgAddress::OS), managerB, "HubMgrShutdownPost"));
    toB.inject(packet(Quarn::MsgAddress(beta, Quarn::MsgAddress::Router), managerB, "HubRouterDonePost"));
    toB.inject(packet(Quarn::MsgAddress(alpha, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), wardenB,
                      "HubTestFromPeer"));
    EXPECT_GE(b.waitFor(QStringLiteral("got HubTestFromPeer alpha@0001"), WAIT_MS), 0);

    // The link and both hubs still work.
    a.command(QStringLiteral("echo beta@0002 2"));
    EXPECT_GE(a.waitFor(QStringLiteral("reply beta@0002 2"), WAIT_MS), 0);
    b.command(QStringLiteral("echo alpha@0001 3"));
    EXPECT_GE(b.waitFor(QStringLiteral("reply alpha@0001 3"), WAIT_MS), 0);
    EXPECT_TRUE(b.hubRunning());
    b.drain();
    for (QString const& line : b.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("got HubTestForged"))) << line.toStdString();
    EXPECT_TRUE(b.stop());
    EXPECT_TRUE(a.stop());
}

TEST_F(HubMpxLinkTest, NodeRequestsChangeTheTableAndWatchersHearIt)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    start(a);
    start(b);
    add(a, b.machine(), b.address());
    add(b, a.machine(), a.address());
    // Before the network has started nothing leaves for another machine.
    a.command(QStringLiteral("echo beta@0002 4"));
    EXPECT_GE(a.waitFor(QStringLiteral("undeliverable HubTestEcho"), WAIT_MS), 0);
    startNetwork(a);
    startNetwork(b);

    // The own machine is always connected; nothing is kept for it.
    a.command(QStringLiteral("watch alpha@0001"));
    EXPECT_GE(a.waitFor(QStringLiteral("state alpha@0001 Connected"), WAIT_MS), 0);
    a.command(QStringLiteral("remove alpha@0001"));
    EXPECT_GE(a.waitFor(QStringLiteral("removed alpha@0001 0"), WAIT_MS), 0);
    a.command(QStringLiteral("update gamma@0003 127.0.0.1 1"));
    EXPECT_GE(a.waitFor(QStringLiteral("updated gamma@0003 0"), WAIT_MS), 0);

    b.command(QStringLiteral("watch alpha@0001"));
    a.command(QStringLiteral("watch beta@0002"));
    a.command(QStringLiteral("echo beta@0002 5"));
    ASSERT_GE(a.waitFor(QStringLiteral("reply beta@0002 5"), WAIT_MS), 0);
    int const linked = a.waitFor(QStringLiteral("state beta@0002 Connected"), WAIT_MS);
    ASSERT_GE(linked, 0);
    int const seen = b.waitFor(QStringLiteral("state alpha@0001 Connected"), WAIT_MS);
    ASSERT_GE(seen, 0);

    // Barred, the link closes on both sides; the answer is still a success.
    a.command(QStringLiteral("update beta@0002 %1 0").arg(b.address()));
    EXPECT_GE(a.waitFor(QStringLiteral("updated beta@0002 1"), WAIT_MS), 0);
    EXPECT_GE(b.waitFor(QStringLiteral("state alpha@0001 Unavailable"), WAIT_MS, seen + 1), 0);
    int const before = static_cast<int>(a.lines().size());
    a.command(QStringLiteral("echo beta@0002 6"));
    EXPECT_GE(a.waitFor(QStringLiteral("undeliverable HubTestEcho"), WAIT_MS, before), 0);

    // Removed, the machine is unknown to its watcher again.
    a.command(QStringLiteral("remove beta@0002"));
    EXPECT_GE(a.waitFor(QStringLiteral("removed beta@0002 1"), WAIT_MS), 0);
    EXPECT_GE(a.waitFor(QStringLiteral("state beta@0002 Unknown"), WAIT_MS, linked + 1), 0);
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

TEST_F(HubMpxLinkTest, WatcherOfARouteHearsTheFarLinkThroughTheFirstHop)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    HubNode& c = node(QStringLiteral("gamma@0003"));
    start(a);
    start(b);
    start(c);
    add(a, b.machine(), b.address());
    add(b, a.machine(), a.address());
    add(b, c.machine(), c.address());
    add(c, b.machine(), b.address());
    startNetwork(a);
    startNetwork(b);
    startNetwork(c);

    // The registration travels to beta, which watches gamma for alpha.
    a.command(QStringLiteral("watch beta@0002,gamma@0003"));
    b.command(QStringLiteral("echo gamma@0003 8"));
    ASSERT_GE(b.waitFor(QStringLiteral("reply gamma@0003 8"), WAIT_MS), 0);
    int const connected = a.waitFor(QStringLiteral("state beta@0002,gamma@0003 Connected"), WAIT_MS);
    ASSERT_GE(connected, 0);

    EXPECT_TRUE(c.stop());
    EXPECT_GE(a.waitFor(QStringLiteral("state beta@0002,gamma@0003 Unavailable"), WAIT_MS, connected + 1), 0);
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

// What crosses the wire between two linked hubs, as a capture of the loopback
// traffic would show it: the handshake, then records that hold no message
// name, machine name, body text or data in the clear.
TEST_F(HubMpxLinkTest, NothingCrossesTheWireInTheClear)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    start(a);
    start(b);
    HubMpxRelay wire(b.linkPort());
    wire.release();
    add(a, b.machine(), QStringLiteral("127.0.0.1 %1").arg(wire.port()));
    add(b, a.machine(), a.address());
    startNetwork(a);
    startNetwork(b);

    a.command(QStringLiteral("watch beta@0002"));
    a.command(QStringLiteral("echo beta@0002 TextOfTheBody4711"));
    ASSERT_GE(a.waitFor(QStringLiteral("reply beta@0002 TextOfTheBody4711"), WAIT_MS), 0);
    a.command(QStringLiteral("load beta@0002 20 4096"));
    int const loaded = a.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("loaded ")); }, WAIT_MS);
    ASSERT_GE(loaded, 0);
    EXPECT_TRUE(a.lines().at(loaded).startsWith(QStringLiteral("loaded 20 ")));
    EXPECT_EQ(wire.open(), 1u);

    QByteArray const seen = wire.captured();
    // All of it went through the relay...
    ASSERT_GT(seen.size(), 20 * 4096);
    // ...beginning with a TLS handshake record...
    EXPECT_EQ(static_cast<unsigned char>(seen.at(0)), 0x16u);
    // ...and nothing of it in the clear.
    char const* const secrets[] = {"HubMpx", "HubTestEcho", "HubTestLoad", "TextOfTheBody4711", "alpha@0001",
                                   "beta@0002", "NodeWarden", "Challenge"};
    for (char const* secret : secrets) {
        EXPECT_FALSE(seen.contains(QByteArray(secret))) << secret;
        EXPECT_FALSE(seen.contains(QString::fromLatin1(secret).toUtf8().toHex())) << secret;
    }
    EXPECT_FALSE(seen.contains(QByteArray(64, 'q')));
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

// A peer that speaks plain TCP to the link port: asking for a link it is
// dropped at once, saying too little it is dropped within the accept limit.
TEST_F(HubMpxLinkTest, PlainPeerIsClosedWithinTheAcceptLimit)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    start(a);
    startNetwork(a);
    Quarn::NetAddress const port(QHostAddress::LocalHost, a.linkPort());
    Quarn::TCPSocketData asking(QStringLiteral("Asking"), port);
    Quarn::TCPSocketData stalling(QStringLiteral("Stalling"), port);
    ASSERT_TRUE(asking.complete(WAIT_MS) && stalling.complete(WAIT_MS));
    QElapsedTimer timer;
    timer.start();
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("Challenge"), HubMpxAuth::newChallenge(), Quarn::XmlList::eSetModify);
    Quarn::Msg const request(Quarn::Authorization(),
                             Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("beta@0002")),
                                               Quarn::MsgAddress::MultiplexerSelect),
                             Quarn::MsgAddress(Quarn::MachineName(a.machine()), Quarn::MsgAddress::Multiplexer),
                             QStringLiteral("HubMpxAuthRequest"), body);
    Quarn::MsgPacket const packet(request, 0);
    ASSERT_EQ(asking.send(packet.buffer().data(), packet.buffer().size()), packet.buffer().size());
    // Half a packet prefix, then nothing.
    ASSERT_EQ(stalling.send(packet.buffer().data(), 4), 4u);

    auto const closedAfter = [&timer](Quarn::TCPSocketData& socket) -> qint64 {
        char byte = 0;
        while (timer.elapsed() < 3 * WAIT_MS) {
            Quarn::TCPSocketSelect select;
            select.set(socket, Quarn::TCPSocketSelect::eSelectRead);
            select.wait(1000);
            if (socket.recv(&byte, 1) != 0)
                return -1;
            if (socket.lastError() != Quarn::eTCPErrorWouldBlock)
                return timer.elapsed();
        }
        return -1;
    };
    qint64 const asked = closedAfter(asking);
    EXPECT_GE(asked, 0);
    EXPECT_LT(asked, 5000);
    qint64 const stalled = closedAfter(stalling);
    EXPECT_GE(stalled, 0);
    EXPECT_LE(stalled, 11000);
    EXPECT_TRUE(a.stop());
}

// Three hubs, each linked with the two others, carry messages and data on
// every link.
TEST_F(HubMpxLinkTest, ThreeHubsCarryMessagesAndDataOnEveryLink)
{
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    HubNode& c = node(QStringLiteral("gamma@0003"));
    std::vector<HubNode*> const all = {&a, &b, &c};
    for (HubNode* one : all)
        start(*one);
    for (HubNode* one : all) {
        for (HubNode* other : all) {
            if (one != other)
                add(*one, other->machine(), other->address());
        }
    }
    for (HubNode* one : all)
        startNetwork(*one);
    for (HubNode* one : all) {
        for (HubNode* other : all) {
            if (one == other)
                continue;
            one->command(QStringLiteral("echo %1 from%2").arg(other->machine(), one->machine()));
            EXPECT_GE(one->waitFor(QStringLiteral("reply %1 from%2").arg(other->machine(), one->machine()), WAIT_MS), 0);
            int const from = static_cast<int>(one->lines().size());
            one->command(QStringLiteral("load %1 10 70000").arg(other->machine()));
            int const loaded = one->waitFor([](QString const& line) { return line.startsWith(QStringLiteral("loaded ")); },
                                            WAIT_MS, from);
            ASSERT_GE(loaded, 0);
            EXPECT_TRUE(one->lines().at(loaded).startsWith(QStringLiteral("loaded 10 ")));
        }
    }
    for (HubNode* one : all)
        EXPECT_TRUE(one->stop());
}

namespace {

char const CUT_CHILD[] = "QUARN_HUBLINKCUT_CHILD";

// Runs a network tool of the system; its error output, empty when it
// succeeded.
QString network(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return program + QStringLiteral(" did not end");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
               QString::fromLocal8Bit(process.readAllStandardError());
    return QString();
}

// Drops (cut) or lets through again every packet to or from the two link
// ports.
QString cut(bool dropped, QList<unsigned> const& ports)
{
    if (!dropped)
        return network(QStringLiteral("iptables"), {QStringLiteral("-F"), QStringLiteral("OUTPUT")});
    for (unsigned const port : ports) {
        for (char const* side : {"--dport", "--sport"}) {
            QString const failed =
                network(QStringLiteral("iptables"),
                        {QStringLiteral("-A"), QStringLiteral("OUTPUT"), QStringLiteral("-o"), QStringLiteral("lo"),
                         QStringLiteral("-p"), QStringLiteral("tcp"), QString::fromLatin1(side), QString::number(port),
                         QStringLiteral("-j"), QStringLiteral("DROP")});
            if (!failed.isEmpty())
                return failed;
        }
    }
    return QString();
}

// The watcher's command that asks its hub's router for notice `name` about
// `watched`.
QString noticeCommand(QString const& name, Quarn::MsgAddress const& watched)
{
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Address"), watched.toXml(), Quarn::XmlList::eSetModify);
    return QStringLiteral("post %1 %2 %3")
        .arg(static_cast<unsigned>(Quarn::MsgAddress::Router))
        .arg(name, QString::fromLatin1(body.toBinary().toHex()));
}

// The body of the first notice `name` about `watched` that the watcher got
// from line `from` on; an empty list when none came in time.
Quarn::XmlList notice(HubLineProgram& watcher, QString const& name, Quarn::MsgAddress const& watched, int from)
{
    Quarn::XmlList found;
    auto const about = [&](QString const& line) {
        QStringList const words = line.split(QLatin1Char(' '));
        Quarn::XmlList body;
        if (words.size() != 5 || words[0] != QStringLiteral("got") || words[1] != name ||
            !body.fromBinary(QByteArray::fromHex(words[4].toLatin1())))
            return false;
        Quarn::XmlList address;
        if (!body.get(address, QStringLiteral("Address")) || Quarn::MsgAddress(address) != watched)
            return false;
        found = body;
        return true;
    };
    watcher.waitFor(about, WAIT_MS, from);
    return found;
}

} // namespace

// The network between two linked hubs is cut for half a minute while one
// sends: once it heals, what was sent arrives within the link's longest
// pause between retransmissions (six seconds), not after the pause TCP's
// doubling back-off has reached by then (some twenty seconds more). Run in a
// network namespace of its own.
TEST_F(HubMpxLinkTest, DISABLED_AfterACutHealsTheLinkMovesItsDataAtOnce)
{
    if (qgetenv(CUT_CHILD).isEmpty())
        GTEST_SKIP() << "runs in a child of its own";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own needs root";
    ASSERT_EQ(network(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                                            QStringLiteral("up")}),
              QString());
    HubNode& a = node(QStringLiteral("alpha@0001"));
    HubNode& b = node(QStringLiteral("beta@0002"));
    start(a);
    start(b);
    add(a, b.machine(), b.address());
    add(b, a.machine(), a.address());
    startNetwork(a);
    startNetwork(b);
    a.command(QStringLiteral("echo beta@0002 1"));
    ASSERT_GE(a.waitFor(QStringLiteral("reply beta@0002 1"), WAIT_MS), 0);

    QList<unsigned> const ports{a.linkPort(), b.linkPort()};
    ASSERT_EQ(cut(true, ports), QString());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    a.command(QStringLiteral("echo beta@0002 2"));
    // The length of the cut is what makes TCP's pause long: it is waited out
    // whole.
    std::this_thread::sleep_for(std::chrono::seconds(28));
    EXPECT_EQ(a.waitFor(QStringLiteral("reply beta@0002 2"), 100), -1) << "nothing crosses a cut network";
    ASSERT_EQ(cut(false, ports), QString());
    QElapsedTimer healed;
    healed.start();
    EXPECT_GE(a.waitFor(QStringLiteral("reply beta@0002 2"), WAIT_MS), 0);
    EXPECT_LT(healed.elapsed(), 8000) << "the reply came " << healed.elapsed() << " ms after the heal";
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

TEST(HubMpxLinkCut, AfterACutHealsTheLinkMovesItsDataAtOnce)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("iptables")).isEmpty())
        GTEST_SKIP() << "cutting a link needs root and iptables";
    EXPECT_TRUE(runTestInChild(CUT_CHILD, "HubMpxLinkTest", "AfterACutHealsTheLinkMovesItsDataAtOnce", 180000));
}

// A context asks its hub to be told when a context of another hub is ready,
// and when it ends, while the link to that hub cannot be made yet: this hub's
// network has not started, the other machine is not known to it yet, or the
// other hub does not listen yet. Each request is answered at once, the
// context not going to be ready and as good as gone, instead of being kept
// for ever; asked again once the link can be made, the requests are carried
// to the other hub and take effect there.
TEST_F(HubMpxLinkTest, NoticesAskedBeforeTheLinkIsUpAreAnsweredAndTakeEffectOnceItIs)
{
    enum class BlockE { eNetworkNotStarted, eMachineUnknown, ePeerNotListening };
    struct CaseS {
        char const* name;
        BlockE block;
    };
    CaseS const cases[] = {{"this hub's network not started", BlockE::eNetworkNotStarted},
                           {"other machine not known yet", BlockE::eMachineUnknown},
                           {"other hub not listening yet", BlockE::ePeerNotListening}};
    QString const ready = QStringLiteral("HubRtrProcessReadyPost");
    QString const exited = QStringLiteral("HubRtrProcessExitedPost");
    // One case; a failed assertion ends that case only.
    auto const run = [&](CaseS const& one) {
        QTemporaryDir dir;
        HubNode a(QStringLiteral("alpha@0001"), dir.filePath(QStringLiteral("alpha")), SUITE_KEY);
        HubNode b(QStringLiteral("beta@0002"), dir.filePath(QStringLiteral("beta")), SUITE_KEY);
        start(a);
        start(b);
        HubLineProgram watcher;
        ASSERT_TRUE(a.attach(watcher, QStringLiteral(QUARN_MSG_HELPER)));
        ASSERT_GE(watcher.waitFor([](QString const& line) { return startsWith(line, QStringLiteral("attached ")); },
                                  WAIT_MS),
                  0);
        if (one.block != BlockE::eMachineUnknown)
            add(a, b.machine(), b.address());
        add(b, a.machine(), a.address());
        if (one.block != BlockE::eNetworkNotStarted)
            startNetwork(a);
        if (one.block != BlockE::ePeerNotListening)
            startNetwork(b);
        Quarn::MsgAddress const warden(Quarn::MachineName(b.machine()), QStringLiteral("NodeWarden"),
                                       QStringLiteral("NodeWarden"));

        int from = static_cast<int>(watcher.lines().size());
        watcher.command(noticeCommand(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), warden));
        Quarn::XmlList answer = notice(watcher, ready, warden, from);
        bool success = true;
        ASSERT_TRUE(answer.get(success, QStringLiteral("Success")));
        EXPECT_FALSE(success);
        watcher.command(noticeCommand(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), warden));
        EXPECT_FALSE(notice(watcher, exited, warden, from).isEmpty());

        if (one.block == BlockE::eNetworkNotStarted)
            startNetwork(a);
        else if (one.block == BlockE::eMachineUnknown)
            add(a, b.machine(), b.address());
        else
            startNetwork(b);
        from = static_cast<int>(watcher.lines().size());
        watcher.command(noticeCommand(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), warden));
        answer = notice(watcher, ready, warden, from);
        ASSERT_TRUE(answer.get(success, QStringLiteral("Success")));
        EXPECT_TRUE(success);
        // The other hub's node manager ends: it is told whether the exit
        // request reaches the other hub before the end or after it.
        watcher.command(noticeCommand(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), warden));
        b.command(QStringLiteral("quit"));
        EXPECT_FALSE(notice(watcher, exited, warden, from).isEmpty());
        watcher.finish(WAIT_MS);
        EXPECT_TRUE(a.stop());
        b.stop();
    };
    for (CaseS const& one : cases) {
        SCOPED_TRACE(one.name);
        run(one);
    }
}
