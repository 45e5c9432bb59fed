#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include "baselibrary/systeminfo.h"
#include "baselibrary/threadcomms.h"

#include <QHostAddress>

#include <future>
#include <thread>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");

Msg message(MsgAddress const& from, QString const& name, XmlList const& body)
{
    return Msg(Quarn::Authorization(), from, Quarn::Context::address(), name, body);
}

class NodeWardenTest : public WardenHubTest {
protected:
    void TearDown() override
    {
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    void make(QStringList const& interfaces = {QStringLiteral("10.1.2.3")})
    {
        attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([interfaces] {
            QList<QHostAddress> list;
            for (QString const& text : interfaces)
                list.append(QHostAddress(text));
            return list;
        });
    }

    // Runs the node manager on the test's thread until it has told its hub
    // it is ready; then a thread linked to it stops it. The names of what
    // reached the hub until then.
    QStringList runUntilReady()
    {
        Quarn::ThreadComms comms(QStringLiteral("NodeWardenTestStopper"));
        QStringList names;
        std::promise<void> done;
        std::shared_future<void> const finished = done.get_future().share();
        std::thread stopper([this, comms, &names, finished]() mutable {
            Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Stopper"));
            if (!comms.connect(Quarn::Log::eProxyUnchanged))
                return;
            TestHub::Received received;
            while (mHub.next(received, 30000)) {
                names.append(received.name);
                if (received.name == QStringLiteral("HubMgrContextReadyPost"))
                    break;
            }
            comms.send(QStringLiteral("ChildMgrShutdownPost"), emptyList());
            Msg::flush();
            // The request counts only from a linked thread: stay linked
            // until it has been taken.
            finished.wait();
            comms.disconnect();
        });
        EXPECT_TRUE(mWarden->run());
        done.set_value();
        stopper.join();
        return names;
    }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

TEST_F(NodeWardenTest, RegularNodeAdvertisesItsMasterBeforeItStartsTheNetwork)
{
    writeProfile(MASTER, true, {QStringLiteral("127.0.0.1 40001")});
    make();
    QStringList const names = runUntilReady();
    qsizetype const add = names.indexOf(QStringLiteral("HubMpxAddNodeRequest"));
    qsizetype const network = names.indexOf(QStringLiteral("HubMpxStartNetworkPost"));
    qsizetype const ready = names.indexOf(QStringLiteral("HubMgrContextReadyPost"));
    ASSERT_GE(add, 0) << names.join(u',').toStdString();
    EXPECT_LT(add, network);
    EXPECT_LT(network, ready);
    EXPECT_FALSE(mWarden->isMaster());
    EXPECT_FALSE(mWarden->rulesManager());
    EXPECT_EQ(mWarden->masterName(), MachineName(MASTER));
    // The master, with its address as the look-up found it, and this node.
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(MASTER)), QStringLiteral("Address")),
              QStringList{QStringLiteral("127.0.0.1 40001")});
    EXPECT_TRUE(mWarden->nodeList().contains(MachineName(LOCAL)));
    QByteArray const saved = contentOf(configPath(QStringLiteral("nodewarden.cfg")));
    EXPECT_TRUE(saved.contains("master@0001"));
    EXPECT_TRUE(saved.contains("testmachine"));
}

TEST_F(NodeWardenTest, MasterRunsItsRulesThreadAndAdmitsItself)
{
    writeProfile(LOCAL, false);
    make();
    QStringList const names = runUntilReady();
    EXPECT_TRUE(names.contains(QStringLiteral("HubMpxStartNetworkPost"))) << names.join(u',').toStdString();
    EXPECT_FALSE(names.contains(QStringLiteral("HubMpxAddNodeRequest")));
    EXPECT_TRUE(mWarden->isMaster());
    ASSERT_TRUE(mWarden->rulesManager());
    EXPECT_TRUE(mWarden->nodeList().isAuthorized(MachineName(LOCAL)));
    Quarn::Config const saved(configPath(QStringLiteral("nodewarden.cfg")), QString());
    XmlList entry = emptyList();
    ASSERT_TRUE(saved.get(entry, QStringLiteral("Machine")));
    bool authorized = false;
    EXPECT_TRUE(entry.get(authorized, QStringLiteral("Authorized")));
    EXPECT_TRUE(authorized);
    unsigned network = 1;
    EXPECT_TRUE(entry.get(network, QStringLiteral("NetworkRules")));
    EXPECT_EQ(network, 0u);
}

TEST_F(NodeWardenTest, OperatingSystemDetailsAreWrittenOnlyWhenTheyChange)
{
    writeProfile(MASTER, true);
    make();
    mWarden->setupOsDetails();
    XmlList const details = mWarden->profile().osDetails();
    unsigned type = 0;
    EXPECT_TRUE(details.get(type, QStringLiteral("Type")));
    EXPECT_EQ(type, 3u);
    unsigned bits = 0;
    EXPECT_TRUE(details.get(bits, QStringLiteral("Bits")));
    EXPECT_EQ(bits, Quarn::SystemInfo::is64bitPlatform() ? 64u : 32u);
    EXPECT_EQ(stringsOf(mWarden->profile().netDetails(), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.1.2.3")});
    QByteArray const before = readFile(configPath(QStringLiteral("profile.cfg")));
    mWarden->setupOsDetails();
    EXPECT_EQ(readFile(configPath(QStringLiteral("profile.cfg"))), before);
}

TEST_F(NodeWardenTest, AddressCheckRewritesOnlyChangedAddresses)
{
    writeProfile(MASTER, true, {}, {QStringLiteral("10.1.2.3")});
    make({QStringLiteral("10.1.2.3"), QStringLiteral("127.0.0.1")});
    QByteArray const before = readFile(configPath(QStringLiteral("profile.cfg")));
    mWarden->localAddressCheck(false);
    EXPECT_EQ(readFile(configPath(QStringLiteral("profile.cfg"))), before);
    mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.9.9.9"))}; });
    mWarden->localAddressCheck(false);
    EXPECT_EQ(stringsOf(Profile().netDetails(), QStringLiteral("Address")), QStringList{QStringLiteral("10.9.9.9")});
}

TEST_F(NodeWardenTest, MasterNotFoundInTimeIsLookedForAtTheNextAddressCheck)
{
    writeProfile(MASTER, true, {QStringLiteral("127.0.0.1 40001")});
    make();
    mWarden->profile().setAddressWait(0);
    mWarden->setupNodeDetails();
    EXPECT_FALSE(mWarden->nodeList().contains(MachineName(MASTER)));
    mWarden->profile().setAddressWait(10);
    mWarden->localAddressCheck(false);
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(MASTER)), QStringLiteral("Address")),
              QStringList{QStringLiteral("127.0.0.1 40001")});
}

TEST_F(NodeWardenTest, FilterStateComesFromTheLocalDistributorOnly)
{
    writeProfile(MASTER, true);
    make();
    mWarden->nodeList().addMachine(MachineName(LOCAL), emptyList(), 0, false, Msg());
    EXPECT_FALSE(mWarden->nodeList().filterState(MachineName(LOCAL)));
    XmlList connected = emptyList();
    connected.set(QStringLiteral("FilterConnected"), true, XmlList::eSetModify);
    mWarden->handleDistribFilterStatePost(message(remoteContext(), QStringLiteral("DistribFilterStatePost"), connected));
    EXPECT_FALSE(mWarden->nodeList().filterState(MachineName(LOCAL)));
    mWarden->handleDistribFilterStatePost(message(localContext(), QStringLiteral("DistribFilterStatePost"), connected));
    EXPECT_TRUE(mWarden->nodeList().filterState(MachineName(LOCAL)));
    // An authorized node tells its master.
    TestHub::Received told;
    ASSERT_TRUE(nextAtHub(QStringLiteral("NodeMgrFilterStatePost"), told));
    EXPECT_EQ(told.destination.machine(), MachineName(MASTER));
    // Without the key: not connected.
    mWarden->handleDistribFilterStatePost(message(localContext(), QStringLiteral("DistribFilterStatePost"), emptyList()));
    EXPECT_FALSE(mWarden->nodeList().filterState(MachineName(LOCAL)));
    // Only a master takes the nodes' filter states.
    mWarden->nodeList().addMachine(MachineName(ALPHA), addressList({QStringLiteral("10.0.0.2")}), 0, false, Msg());
    XmlList available = emptyList();
    available.set(QStringLiteral("FilterAvailable"), false, XmlList::eSetModify);
    mWarden->handleFilterStatePost(message(remoteContext(ALPHA), QStringLiteral("NodeMgrFilterStatePost"), available));
    EXPECT_TRUE(mWarden->nodeList().filterState(MachineName(ALPHA)));
}

TEST_F(NodeWardenTest, ContactUpdatesFromTheMasterMoveContacts)
{
    writeProfile(MASTER, true);
    make();
    mWarden->nodeList().addMachine(MachineName(ALPHA), addressList({QStringLiteral("10.0.0.2")}), 0, false, Msg());
    auto const update = [](QString const& machine, QString const& address) {
        XmlList entry = emptyList();
        entry.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
        entry.set(QStringLiteral("Details"), addressList({address}), XmlList::eSetModify);
        return entry;
    };
    XmlList body = emptyList();
    body.set(QStringLiteral("Machine"), update(ALPHA, QStringLiteral("10.0.0.20")), XmlList::eSetCreate);
    body.set(QStringLiteral("Machine"), QStringLiteral("not a list"), XmlList::eSetCreate);
    body.set(QStringLiteral("Machine"), update(QStringLiteral("gamma@0004"), QStringLiteral("10.0.0.4")),
             XmlList::eSetCreate);
    // Anybody but the master is refused.
    mWarden->handleContactUpdatePost(message(remoteContext(), QStringLiteral("NodeMgrContactUpdatePost"), body));
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(ALPHA)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.2")});
    mWarden->handleContactUpdatePost(message(remoteContext(MASTER), QStringLiteral("NodeMgrContactUpdatePost"), body));
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(ALPHA)), QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.20")});
    EXPECT_EQ(stringsOf(mWarden->nodeList().netDetails(MachineName(QStringLiteral("gamma@0004"))),
                        QStringLiteral("Address")),
              QStringList{QStringLiteral("10.0.0.4")});
}

TEST_F(NodeWardenTest, StoppingDataMoversAsksTheDistributorForNoRules)
{
    writeProfile(MASTER, true);
    make();
    mWarden->stopDataMovers();
    TestHub::Received request;
    ASSERT_TRUE(nextAtHub(QStringLiteral("DistribNewRulesRequest"), request));
    EXPECT_EQ(request.destination.name(), QStringLiteral("Distributor"));
    EXPECT_EQ(request.destination.group(), QStringLiteral("Distributor"));
    unsigned id = 7;
    EXPECT_TRUE(request.body.get(id, QStringLiteral("RulesSetId")));
    EXPECT_EQ(id, 0u);
}

TEST_F(NodeWardenTest, NodeManagerEndsWhenItsHubGoes)
{
    writeProfile(LOCAL, true);
    make();
    std::thread hubGoes([this] {
        TestHub::Received received;
        while (mHub.next(received, 30000)) {
            if (received.name == QStringLiteral("HubMgrContextReadyPost"))
                break;
        }
        mHub.closeLink();
    });
    // Without a hub nothing more can come: the loop ends, the workers stop.
    EXPECT_TRUE(mWarden->run());
    hubGoes.join();
    EXPECT_EQ(mWarden->state(), Quarn::ChildManager::CMStopping);
    EXPECT_EQ(mWarden->childCount(), 0u);
}
