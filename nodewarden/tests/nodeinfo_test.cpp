// Node information on the master: what NodeInfoRequest lists for each
// filter, and what each machine's item holds.

#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include "baselibrary/msgroute.h"
#include "baselibrary/systeminfo.h"

#include <QHostAddress>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::XmlList;
using Quarn::XmlListIterator;
using QuarnTest::TestHub;

namespace {

QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");
QString const TEMP = QStringLiteral("temp@0004");
QString const CLOUD = QStringLiteral("cloudstore");

XmlList statePost(QString const& machine, QString const& state)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Route"), Quarn::MsgRoute(MachineName(machine)).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return body;
}

XmlList boolList(QList<QPair<QString, bool>> const& items)
{
    XmlList list = emptyList();
    for (auto const& item : items)
        list.set(item.first, item.second, XmlList::eSetCreate);
    return list;
}

XmlList filterOf(QString const& part, XmlList const& values)
{
    XmlList filter = emptyList();
    filter.set(part, values, XmlList::eSetModify);
    return filter;
}

QStringList namesOf(XmlList const& info)
{
    QStringList names;
    for (XmlListIterator it = info.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine")))
        names.append(it.getString(QStringLiteral("Name")));
    names.sort();
    return names;
}

XmlList itemOf(XmlList const& info, QString const& name)
{
    for (XmlListIterator it = info.first(QStringLiteral("Machine")); !it.isNull(); it.next(QStringLiteral("Machine"))) {
        if (it.getString(QStringLiteral("Name")) == name)
            return it.getXmlList();
    }
    return emptyList();
}

class NodeInfoTest : public WardenHubTest {
protected:
    void SetUp() override
    {
        WardenHubTest::SetUp();
        writeProfile(LOCAL, true);
        QDir().mkpath(Quarn::FixedPath::masterProfiles());
        XmlList os = emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), ALPHA, XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        XmlList copy = emptyList();
        copy.set(QStringLiteral("Version"), QStringLiteral("4.2"), XmlList::eSetModify);
        copy.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        QFile file(Quarn::FixedPath::masterProfile(ALPHA));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(copy.toBinary());
        file.close();
        attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.1"))}; });
        mWarden->setupOsDetails();
        NodeList& list = mWarden->nodeList();
        list.start();
        list.addMachine(MachineName(LOCAL), emptyList(), 0, false, Msg());
        list.setAuthorized(MachineName(LOCAL), true);
        list.addMachine(MachineName(ALPHA), addressList({QStringLiteral("10.0.0.2")}), 0, false, Msg());
        list.setAuthorized(MachineName(ALPHA), true);
        list.addMachine(MachineName(BETA), addressList({QStringLiteral("10.0.0.3")}), 0, false, Msg());
        list.addMachine(MachineName(TEMP), addressList({QStringLiteral("10.0.0.4")}), 0, true, Msg());
        XmlList cloud = emptyList();
        cloud.set(QStringLiteral("Name"), CLOUD, XmlList::eSetModify);
        cloud.set(QStringLiteral("Type"), QStringLiteral("AmazonS3"), XmlList::eSetModify);
        list.addAgentlessNode(MachineName(CLOUD), cloud);
        play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(ALPHA, QStringLiteral("Connected")));
        atHub();
    }

    void TearDown() override
    {
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

TEST_F(NodeInfoTest, FiltersSelectTheMachines)
{
    struct Case {
        char const* what;
        XmlList filter;
        QStringList expected;
    } const cases[] = {
        {"no filter: all but temporary entries", emptyList(), {ALPHA, BETA, CLOUD, LOCAL}},
        {"included and excluded", filterOf(QStringLiteral("Machines"), boolList({{ALPHA, true}, {BETA, false}})),
         {ALPHA}},
        {"only excluded", filterOf(QStringLiteral("Machines"), boolList({{BETA, false}})), {ALPHA, CLOUD, LOCAL}},
        {"authorized", filterOf(QStringLiteral("States"), boolList({{QStringLiteral("Authorized"), true}})),
         {ALPHA, LOCAL}},
        {"agentless", filterOf(QStringLiteral("States"), boolList({{QStringLiteral("Agentless"), true}})), {CLOUD}},
        {"up to date (no rules anywhere)",
         filterOf(QStringLiteral("States"), boolList({{QStringLiteral("UpToDate"), true}})),
         {ALPHA, BETA, CLOUD, LOCAL}},
        {"repository capable", filterOf(QStringLiteral("Capabilities"), boolList({{QStringLiteral("Repository"), true}})),
         {CLOUD}},
        {"filtering now", filterOf(QStringLiteral("Actualities"), boolList({{QStringLiteral("Filter"), true}})), {}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(namesOf(mWarden->nodeList().getNodeInfo(c.filter, QString())), c.expected) << c.what;
    XmlList connected = emptyList();
    connected.set(QStringLiteral("HubState"), QStringLiteral("Connected"), XmlList::eSetModify);
    EXPECT_EQ(namesOf(mWarden->nodeList().getNodeInfo(filterOf(QStringLiteral("States"), connected), QString())),
              (QStringList{ALPHA, LOCAL}));
}

TEST_F(NodeInfoTest, ItemsHoldTheMachinesDetails)
{
    XmlList const info = mWarden->nodeList().getNodeInfo(emptyList(), QString());
    XmlList const own = itemOf(info, LOCAL);
    XmlList os = emptyList();
    ASSERT_TRUE(own.get(os, QStringLiteral("OsDetails")));
    unsigned type = 0;
    EXPECT_TRUE(os.get(type, QStringLiteral("Type")));
    EXPECT_EQ(type, 3u);
    QString name;
    EXPECT_TRUE(os.get(name, QStringLiteral("OsName")));
    EXPECT_EQ(name, Quarn::SystemInfo::osName(3, 0));
    XmlList states = emptyList();
    own.get(states, QStringLiteral("States"));
    EXPECT_FALSE(states.first(QStringLiteral("NetworkRules")).isNull());

    XmlList const alpha = itemOf(info, ALPHA);
    XmlList alphaOs = emptyList();
    alpha.get(alphaOs, QStringLiteral("OsDetails"));
    QString alphaName;
    alphaOs.get(alphaName, QStringLiteral("OsName"));
    EXPECT_EQ(alphaName, QStringLiteral("Linux"));
    QString version;
    EXPECT_TRUE(alpha.get(version, QStringLiteral("Version")));
    EXPECT_EQ(version, QStringLiteral("4.2"));
    XmlList alphaStates = emptyList();
    alpha.get(alphaStates, QStringLiteral("States"));
    EXPECT_TRUE(alphaStates.first(QStringLiteral("NetworkRules")).isNull());
    QString hub;
    alphaStates.get(hub, QStringLiteral("HubState"));
    EXPECT_EQ(hub, QStringLiteral("Connected"));

    XmlList const cloud = itemOf(info, CLOUD);
    EXPECT_FALSE(cloud.first(QStringLiteral("AgentlessDetails")).isNull());
    EXPECT_TRUE(cloud.first(QStringLiteral("Details")).isNull());
    EXPECT_TRUE(cloud.first(QStringLiteral("Version")).isNull());
    XmlList cloudStates = emptyList();
    cloud.get(cloudStates, QStringLiteral("States"));
    EXPECT_EQ(cloudStates.size(), 1u);
}

TEST_F(NodeInfoTest, RequestFromAnotherMachineGetsAnEmptyAnswer)
{
    play(remoteContext(), QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("c1"));
    TestHub::Received reply;
    ASSERT_TRUE(nextAtHub(QStringLiteral("NodeInfoReply"), reply));
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_EQ(reply.cookie, QStringLiteral("c1"));
    play(localContext(), QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("c2"));
    ASSERT_TRUE(nextAtHub(QStringLiteral("NodeInfoReply"), reply));
    EXPECT_EQ(namesOf(reply.body), (QStringList{ALPHA, BETA, CLOUD, LOCAL}));
}
