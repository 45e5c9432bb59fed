// The console's node list, node-group list and node filter: against the
// suite's real node manager, forged node-information posts and catalogue
// replies, and fixture group files.

#include "ui/guisettings.h"
#include "ui/iconcache.h"
#include "ui/node.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/nodeproxymodel.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/querybuilder_fixture.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// The defaults describe an authorized, connected Linux server, which gets serverNodeUpIcon. A test
// names the node and changes just the fields it is about; NodeInfo{name} leaves the other members
// at these values.
struct NodeInfo {
    QString name;
    QString hubState = QStringLiteral("Connected");
    QString osName = QStringLiteral("Linux");
    QString osLevel = QStringLiteral("Server");
    QString chassis = QStringLiteral("Server/Workstation");
    bool authorized = true;
    bool filter = true;
    bool disasterRecovery = false;
};

// Builds the nested list that Node::fromXml reads: Name at the top, and the other fields in the
// sublists States, OsDetails and Capabilities. A field under another sublist or key would leave
// the node at its own default, which differs from the defaults of NodeInfo, for example Windows
// against Linux.
XmlList infoList(NodeInfo const& info)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Name"), info.name, XmlList::eSetModify);
    XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), info.authorized, XmlList::eSetModify);
    states.set(QStringLiteral("HubState"), info.hubState, XmlList::eSetModify);
    item.set(QStringLiteral("States"), states, XmlList::eSetModify);
    XmlList os = Quarn::emptyXmlList();
    os.set(QStringLiteral("OsName"), info.osName, XmlList::eSetModify);
    os.set(QStringLiteral("OsLevel"), info.osLevel, XmlList::eSetModify);
    os.set(QStringLiteral("ChassisName"), info.chassis, XmlList::eSetModify);
    item.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
    XmlList capabilities = Quarn::emptyXmlList();
    capabilities.set(QStringLiteral("Filter"), info.filter, XmlList::eSetModify);
    capabilities.set(QStringLiteral("DisasterRecovery"), info.disasterRecovery, XmlList::eSetModify);
    item.set(QStringLiteral("Capabilities"), capabilities, XmlList::eSetModify);
    return item;
}

// This is the one sender whose posts the model accepts. Machine and both names must match, as
// PostsOfOtherSendersOrCookiesChangeNothing checks by changing one of them at a time.
MsgAddress localNodeWarden()
{
    return MsgAddress(Quarn::Context::address().machine(), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

// A node-information post as if `source` had sent it.
Msg post(QList<NodeInfo> const& nodes, MsgAddress const& source = localNodeWarden(),
         QString const& cookie = NodeModel::COOKIE)
{
    XmlList body = Quarn::emptyXmlList();
    // The nodes all go in under the same key, so each needs an entry of its own: eSetCreate is
    // used here, where the single fields are set with eSetModify. The order of the list is the
    // order in which the model sees the nodes.
    for (NodeInfo const& info : nodes)
        body.set(QStringLiteral("Node"), infoList(info), XmlList::eSetCreate);
    Msg message(Quarn::Authorization(), source, Quarn::Context::address(),
                QStringLiteral("NodeMgrNotifyNodeInfoPost"), body);
    message.setCookie(cookie);
    return message;
}

// A catalogue reply with "status" (none when negative) and the machines as
// packed results.
Msg catalogueReply(QStringList const& machines, int status, QString const& cookie = NodeModel::COOKIE)
{
    XmlList body = Quarn::emptyXmlList();
    // A status of 0 is a real value and is sent; a negative one leaves the key out, which is how a
    // test asks for a reply without status.
    if (status >= 0)
        body.set(QStringLiteral("status"), status, XmlList::eSetModify);
    Msg message(Quarn::Authorization(), GuiSettings::catalogProxyAddress(), Quarn::Context::address(),
                QStringLiteral("MetadataSearchReply"), body);
    message.setCookie(cookie);
    Quarn::Results results;
    for (QString const& machine : machines) {
        // An empty machine name makes a row that has a field, but not Machine. This is the row the
        // model has to skip, as opposed to one with an empty Machine value.
        Quarn::Results::Result result;
        if (!machine.isEmpty())
            result.add(QStringLiteral("Machine"), machine);
        else
            result.add(QStringLiteral("Other"), QStringLiteral("x"));
        results.add(result);
    }
    message.rawData(results.pack());
    return message;
}

// UserRole gives the full name in a node model, such as beta@0002, and DisplayRole the part before
// the @. For a group model UserRole is the member list, so its tests pass DisplayRole.
QStringList names(QAbstractItemModel const& model, int role = Qt::UserRole)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, 0).data(role).toString();
    return out;
}

// Icons that come back through a QVariant are copies, so they are compared by cache key, which
// copies of a QIcon share, and not by pointer. A null pointer gives -1.
qint64 key(boost::shared_ptr<QIcon> const& icon)
{
    return icon ? icon->cacheKey() : -1;
}

} // namespace

TEST(Node, IconByCapabilityLevelChassisAndHubState)
{
    struct Case {
        bool dr;
        char const* level;
        char const* chassis;
        char const* hub;
        boost::shared_ptr<QIcon> (*icon)();
    };
    // The rows show the order of the decision. Disaster recovery beats level and chassis. A Server
    // then differs only by Virtual, so a Server on a Laptop chassis still gets the plain server
    // icon. A Workstation distinguishes Virtual, Laptop and the desktop kinds, and an unlisted
    // chassis such as Tower gives the unknown icon. Level names are case sensitive: "server" is
    // unknown. Connected, Authorized, Unauthorized and Connecting count as up; Unavailable, Lost,
    // Disconnected and an empty state count as down.
    Case const cases[] = {
        {true, "Server", "Virtual", "Connected", drNodeUpIcon},
        {true, "Server", "Virtual", "Unavailable", drNodeDownIcon},
        {false, "Server", "Virtual", "Authorized", serverVmNodeUpIcon},
        {false, "Server", "Virtual", "Lost", serverVmNodeDownIcon},
        {false, "Server", "Laptop", "Unauthorized", serverNodeUpIcon},
        {false, "Server", "Server/Workstation", "Disconnected", serverNodeDownIcon},
        {false, "Workstation", "Virtual", "Connecting", workstationVmNodeUpIcon},
        {false, "Workstation", "Virtual", "", workstationVmNodeDownIcon},
        {false, "Workstation", "Desktop", "Connected", workstationNodeUpIcon},
        {false, "Workstation", "Server/Workstation", "Connected", workstationNodeUpIcon},
        {false, "Workstation", "Server/Workstation", "Unavailable", workstationNodeDownIcon},
        {false, "Workstation", "Laptop", "Connected", laptopNodeUpIcon},
        {false, "Workstation", "Laptop", "Unavailable", laptopNodeDownIcon},
        {false, "Workstation", "Tower", "Connected", unknownNodeIcon},
        {false, "server", "Virtual", "Connected", unknownNodeIcon},
    };
    for (Case const& c : cases) {
        Node node(QStringLiteral("n@1"));
        NodeInfo info;
        info.disasterRecovery = c.dr;
        info.osLevel = QString::fromLatin1(c.level);
        info.chassis = QString::fromLatin1(c.chassis);
        info.hubState = QString::fromLatin1(c.hub);
        EXPECT_TRUE(node.fromXml(infoList(info)));
        // This compares the shared pointers themselves, so each icon function has to return the
        // same object on every call.
        EXPECT_EQ(node.getIcon(), c.icon()) << c.level << " " << c.chassis << " " << c.hub;
        // Extinct overrides everything else: even the disaster recovery rows must now give the
        // unknown icon.
        node.setExtinct(true);
        EXPECT_EQ(node.getIcon(), unknownNodeIcon());
    }
    // The comparisons above would also hold for icons without a picture, so one of them is checked
    // for content.
    EXPECT_FALSE(unknownNodeIcon()->isNull());
}

TEST(Node, DefaultsAndPartialInformation)
{
    Node node(QStringLiteral("plain"));
    EXPECT_EQ(node.getName().fullName(), QStringLiteral("plain"));
    // A new node is not authorized, yet its hub state starts as Authorized. The two are separate
    // fields, and the icon follows the hub state, which is why the default icon below is an up
    // icon.
    EXPECT_FALSE(node.isAuthorized());
    EXPECT_FALSE(node.isExtinct());
    EXPECT_FALSE(node.hasFilter());
    EXPECT_EQ(node.getOsName(), QStringLiteral("Windows"));
    EXPECT_TRUE(node.isWindows());
    EXPECT_EQ(node.getIcon(), workstationNodeUpIcon());
    // Only what the list holds changes.
    XmlList info = Quarn::emptyXmlList();
    XmlList os = Quarn::emptyXmlList();
    os.set(QStringLiteral("OsName"), QStringLiteral("Debian Linux"), XmlList::eSetModify);
    info.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
    // The list has OsDetails with OsName alone. OsLevel in the same sublist and HubState in the
    // absent States sublist must keep their defaults, so a short post cannot blank what is already
    // known.
    node.fromXml(info);
    EXPECT_EQ(node.getOsName(), QStringLiteral("Debian Linux"));
    EXPECT_FALSE(node.isWindows());
    EXPECT_EQ(node.getOsLevel(), QStringLiteral("Workstation"));
    EXPECT_EQ(node.getHubState(), QStringLiteral("Authorized"));
}

TEST(NodeModel, OnTheMasterListsWhatTheNodeManagerReports)
{
    // True makes the model act as on the master, where it takes node information from the node
    // manager; with false it lists the local machine alone.
    NodeModel model(true);
    // The tester follows the model's signals during the whole test and aborts at the first
    // inconsistency, such as a row added without the matching begin and end calls.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.refresh();
    QString const local = QueryBuilderTest::localMachine();
    // The answer to refresh() comes as a message, so the row is not there when the call returns.
    // The test must stop here on failure, as the lines below use the result of getNode() without a
    // check.
    ASSERT_TRUE(serveUntil([&] { return model.getNode(local) != nullptr; }, 30)) << local.toStdString();
    ASSERT_EQ(model.rowCount(), 1);
    QModelIndex const index = model.index(0);
    EXPECT_EQ(index.data(Qt::UserRole).toString(), local);
    EXPECT_EQ(index.data(Qt::DisplayRole).toString(), local.section(QLatin1Char('@'), 0, 0));
    // The index carries the Node itself, so a view can get from an index to the node without a
    // lookup by name.
    EXPECT_EQ(index.internalPointer(), model.getNode(local));
    EXPECT_EQ(QueryBuilderTest::iconKey(index.data(Qt::DecorationRole)), key(model.getNode(local)->getIcon()));
    // The node manager names the desktop chassis "Server/Workstation".
    EXPECT_EQ(model.getNode(local)->getChassisName(), QStringLiteral("Server/Workstation"));
    EXPECT_EQ(model.getNode(local)->getHubState(), QStringLiteral("Connected"));
    EXPECT_TRUE(model.getNode(local)->isAuthorized());
}

TEST(NodeModel, PostsAddInFirstSeenOrderAndUpdateTheIcon)
{
    NodeModel model(true);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    NodeInfo b{QStringLiteral("beta@0002")};
    NodeInfo a{QStringLiteral("alpha@0003")};
    a.osLevel = QStringLiteral("Workstation");
    a.chassis = QStringLiteral("Laptop");
    NodeInfo plain{QStringLiteral("plain")};
    // The handler returns eMsgResultNotHandled even when it has used the post. The return value
    // thus says nothing about acceptance, and the tests look at the rows.
    EXPECT_EQ(model.handleNodeInfo(post({b, a})), Quarn::eMsgResultNotHandled);
    EXPECT_EQ(model.handleNodeInfo(post({plain, b})), Quarn::eMsgResultNotHandled);
    // The second post names plain before beta, but beta keeps row 0 and plain goes to the end: a
    // known node is updated in place and a new one is appended.
    EXPECT_EQ(names(model), (QStringList{"beta@0002", "alpha@0003", "plain"}));
    EXPECT_EQ(names(model, Qt::DisplayRole), (QStringList{"beta", "alpha", "plain"}));
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(0).data(Qt::DecorationRole)), key(serverNodeUpIcon()));
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(1).data(Qt::DecorationRole)), key(laptopNodeUpIcon()));

    // The hub of beta stops: the next post says so.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    b.hubState = QStringLiteral("Unavailable");
    model.handleNodeInfo(post({b}));
    // The spy was made after the first two posts, so the one signal it holds belongs to the change
    // of hub state. It must name row 0, the row of beta, for a view to repaint the right icon.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(0).data(Qt::DecorationRole)), key(serverNodeDownIcon()));
    // The model has one column and three rows here, so column 1 and row 3 are both just past the
    // end.
    EXPECT_FALSE(model.index(0, 1).isValid());
    EXPECT_FALSE(model.index(3).isValid());
    EXPECT_FALSE(model.index(0).data(Qt::ToolTipRole).isValid());
}

TEST(NodeModel, PostsOfOtherSendersOrCookiesChangeNothing)
{
    NodeModel model(true);
    NodeInfo const info{QStringLiteral("forged@0009")};
    MsgAddress const impostor(Quarn::Context::address().machine(), QStringLiteral("Impostor"),
                              QStringLiteral("NodeWarden"));
    MsgAddress const otherGroup(Quarn::Context::address().machine(), QStringLiteral("NodeWarden"),
                                QStringLiteral("Other"));
    MsgAddress const remote(Quarn::MachineName(QStringLiteral("remote@0042")), QStringLiteral("NodeWarden"),
                            QStringLiteral("NodeWarden"));
    // Each message has exactly one thing wrong: the first name, the second name, the machine, or
    // the cookie. A check that is dropped from the handler therefore shows up in one of the four
    // rounds.
    for (Msg const& message : {post({info}, impostor), post({info}, otherGroup), post({info}, remote),
                               post({info}, localNodeWarden(), QStringLiteral("OtherCookie"))}) {
        EXPECT_EQ(model.handleNodeInfo(message), Quarn::eMsgResultNotHandled);
        EXPECT_EQ(model.rowCount(), 0);
    }
    // The same node sent by the right sender with the right cookie is added, which proves that the
    // body was not the reason for the refusals above.
    model.handleNodeInfo(post({info}));
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(NodeModel, ExtinctRemovedAndRevivedNodes)
{
    NodeModel model(true);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<NodeInfo> nodes;
    for (char const* name : {"n1@1", "n2@2", "n3@3", "n4@4"})
        nodes << NodeInfo{QString::fromLatin1(name)};
    model.handleNodeInfo(post(nodes));

    // The call goes by name through the meta-object system, so extinctNode must stay invokable
    // with a QString. Renaming it or changing its parameter would still compile, and invokeMethod
    // would return false here.
    EXPECT_TRUE(QMetaObject::invokeMethod(&model, "extinctNode", Q_ARG(QString, QStringLiteral("n2@2"))));
    EXPECT_TRUE(model.getNode(QStringLiteral("n2@2"))->isExtinct());
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(1).data(Qt::DecorationRole)), key(unknownNodeIcon()));
    // A name never seen becomes an extinct row.
    EXPECT_TRUE(model.extinctNode(QStringLiteral("never@5")));
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_TRUE(model.getNode(QStringLiteral("never@5"))->isExtinct());
    // A later post revives it.
    model.handleNodeInfo(post({nodes.at(1)}));
    EXPECT_FALSE(model.getNode(QStringLiteral("n2@2"))->isExtinct());
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(1).data(Qt::DecorationRole)), key(serverNodeUpIcon()));

    // Removing a middle row keeps every other name's row.
    EXPECT_TRUE(model.removeNode(QStringLiteral("n2@2")));
    // The name is gone after the first call, so a second removal reports false and leaves the rows
    // alone.
    EXPECT_FALSE(model.removeNode(QStringLiteral("n2@2")));
    EXPECT_EQ(names(model), (QStringList{"n1@1", "n3@3", "n4@4", "never@5"}));
    // With n2@2 gone, n3@3 moves from row 2 to row 1 and the later rows follow. Lookup by name and
    // lookup by row must still reach the same node, or a later post would update the wrong one.
    for (int row = 0; row < model.rowCount(); ++row) {
        QString const name = model.index(row).data(Qt::UserRole).toString();
        EXPECT_EQ(model.getNode(name), model.index(row).internalPointer()) << name.toStdString();
        // Inserting a known name returns the existing node; the row count after the loop confirms
        // that no second row was made.
        EXPECT_EQ(model.insertNode(name), model.getNode(name));
    }
    EXPECT_EQ(model.rowCount(), 4);
    // Rows 3 and 4 are asked for, but row 3 is the last of four. The range is refused as a whole
    // and not cut to fit; a negative start is refused too, while a count of zero succeeds and
    // removes nothing.
    EXPECT_FALSE(model.removeRows(3, 2));
    EXPECT_FALSE(model.removeRows(-1, 1));
    EXPECT_TRUE(model.removeRows(1, 0));
    // This drops n1@1 and n3@3, so never@5 moves from row 3 to row 1, where the lookup by name
    // must find it.
    EXPECT_TRUE(model.removeRows(0, 2));
    EXPECT_EQ(names(model), (QStringList{"n4@4", "never@5"}));
    EXPECT_EQ(model.getNode(QStringLiteral("never@5")), model.index(1).internalPointer());
}

TEST(NodeModel, CatalogueMachinesJoinAsExtinct)
{
    NodeModel model(true);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.handleNodeInfo(post({NodeInfo{QStringLiteral("known@1")}}));
    // A reply with an error bit adds nothing; so does one without status or
    // with another cookie.
    EXPECT_EQ(model.handleReposNodeInfo(catalogueReply({"old@7"}, 5)), Quarn::eMsgResultNotHandled);
    EXPECT_EQ(model.handleReposNodeInfo(catalogueReply({"old@7"}, -1)), Quarn::eMsgResultNotHandled);
    EXPECT_EQ(model.handleReposNodeInfo(catalogueReply({"old@7"}, 0, QStringLiteral("X"))),
              Quarn::eMsgResultNotHandled);
    EXPECT_EQ(model.rowCount(), 1);
    // Known machines stay current; a row without the field is skipped.
    EXPECT_EQ(model.handleReposNodeInfo(catalogueReply({"known@1", "old@7", QString()}, 4)), Quarn::eMsgResultHandled);
    // Of the three result rows one is new. The catalogue only knows that old@7 existed at some
    // time, so it joins as extinct, whereas known@1 was reported by a post and must not be turned
    // extinct.
    EXPECT_EQ(names(model), (QStringList{"known@1", "old@7"}));
    EXPECT_FALSE(model.getNode(QStringLiteral("known@1"))->isExtinct());
    EXPECT_TRUE(model.getNode(QStringLiteral("old@7"))->isExtinct());
    EXPECT_EQ(QueryBuilderTest::iconKey(model.index(1).data(Qt::DecorationRole)), key(unknownNodeIcon()));
    // Unpackable raw data is refused.
    Msg broken = catalogueReply({}, 0);
    EXPECT_EQ(model.handleReposNodeInfo(broken), Quarn::eMsgResultNotHandled);
}

TEST(NodeModel, ElsewhereOnlyTheLocalMachine)
{
    NodeModel model(false);
    model.refresh();
    QString const local = QueryBuilderTest::localMachine();
    // The list is complete as soon as refresh() returns, with no messages served in between.
    ASSERT_EQ(names(model), QStringList{local});
    Node* const node = model.getNode(local);
    // A node made by name alone is neither authorized nor has a filter, so the model has to set
    // both for the local machine.
    EXPECT_TRUE(node->isAuthorized());
    EXPECT_TRUE(node->hasFilter());
    EXPECT_EQ(node->getIcon(), workstationNodeUpIcon());
    // Without node information the machine is still of this platform.
    EXPECT_EQ(node->getOsName(), QStringLiteral("Linux"));
    EXPECT_FALSE(node->isWindows());
    // Posts are not asked for; a refresh starts again.
    model.refresh();
    // The second refresh must not add the local machine a second time.
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(NodeProxyModel, FlagAndPatternTable)
{
    NodeModel model(true);
    NodeInfo linux{QStringLiteral("linux@1")};
    NodeInfo unadmitted{QStringLiteral("Unadmitted@2")};
    unadmitted.authorized = false;
    NodeInfo nofilter{QStringLiteral("nofilter@3")};
    nofilter.filter = false;
    NodeInfo aix{QStringLiteral("aix@4")};
    aix.osName = QStringLiteral("AIX");
    NodeInfo empty{QStringLiteral("empty@5")};
    empty.osName = QString();
    NodeInfo own{QueryBuilderTest::localMachine()};
    // The own machine is posted without a filter on purpose: it still has to pass the filter flag
    // in the table below, where nofilter@3 does not.
    own.filter = false;
    model.handleNodeInfo(post({linux, unadmitted, nofilter, aix, empty, own}));
    // These two get no post and so keep the defaults of a new node: Windows, not authorized, no
    // filter. That is why both match the Windows pattern and drop out as soon as a flag is set.
    model.insertNode(QStringLiteral("windows@6"));
    model.extinctNode(QStringLiteral("Extinct@7"));

    NodeProxyModel proxy;
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    proxy.setSourceModel(&model);
    proxy.sort(0);
    QString const ownName = QueryBuilderTest::localMachine();
    struct Case {
        bool authorised;
        bool filter;
        char const* pattern;
        QStringList shown;
    };
    // The place of the local machine's name depends on the host, so the expected lists are sorted
    // at run time, ignoring case like the proxy: Extinct@7 stands between empty@5 and linux@1.
    QStringList all{"aix@4", "empty@5", "Extinct@7", "linux@1", "nofilter@3", "Unadmitted@2", "windows@6", ownName};
    all.sort(Qt::CaseInsensitive);
    // The pattern has to match the whole OS name and is case sensitive, so "Lin" and "linux" show
    // nothing for Linux. ".*" also matches an empty name and keeps empty@5. The flags and the
    // pattern must all hold: with both flags set, Unadmitted@2 fails on the first and nofilter@3
    // on the second.
    QList<Case> const cases{
        {false, false, ".*", all},
        {false, false, ".*Windows.*", {"Extinct@7", "windows@6"}},
        {false, false, "(.*Linux.*)|(.*AIX.*)", {"aix@4", "linux@1", "nofilter@3", "Unadmitted@2", ownName}},
        {false, false, "Lin", {}},
        {false, false, "linux", {}},
        {true, false, "(.*Linux.*)|(.*AIX.*)", {"aix@4", "linux@1", "nofilter@3", ownName}},
        {false, true, "(.*Linux.*)|(.*AIX.*)", {"aix@4", "linux@1", "Unadmitted@2", ownName}},
        {true, true, ".*", {"aix@4", "empty@5", "linux@1", ownName}},
    };
    for (Case const& c : cases) {
        // The settings stay in the proxy from one case to the next, so all three are set each
        // time.
        proxy.setAuthorisedOnly(c.authorised);
        proxy.setFilterOnly(c.filter);
        proxy.setOsFilter(QString::fromLatin1(c.pattern));
        QStringList expected = c.shown;
        expected.sort(Qt::CaseInsensitive);
        EXPECT_EQ(names(proxy), expected) << c.pattern << " " << c.authorised << c.filter;
    }
    // The view follows the list while posts arrive.
    proxy.setAuthorisedOnly(false);
    proxy.setFilterOnly(false);
    proxy.setOsFilter(QStringLiteral(".*Linux.*"));
    int const before = proxy.rowCount();
    aix.osName = QStringLiteral("Linux");
    model.handleNodeInfo(post({aix, NodeInfo{QStringLiteral("late@8")}}));
    // Two rows join without any call on the proxy: aix@4, whose OS name now matches, and late@8,
    // which is Linux by the defaults of NodeInfo. The first needs the proxy to filter again when a
    // row's data changes, not only when rows are added.
    EXPECT_EQ(proxy.rowCount(), before + 2);
}

namespace {

// A failed assertion here ends this helper only; the calling test carries on.
void writeGroup(QString const& file, QByteArray const& text)
{
    // The tests delete this folder, so it is made anew before each file.
    QDir().mkpath(Quarn::FixedPath::uiSaves());
    QFile out(Quarn::FixedPath::uiSaves() + QLatin1Char('/') + file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text);
}

// The members text goes in as it is and has to bring its own markup and line ends. The first
// literal is wrapped in a QByteArray so that + joins text and does not add to a pointer.
QByteArray group(char const* name, char const* type, char const* members)
{
    return QByteArray("<!DOCTYPE quarngroup>\n<root>\n <Group name=\"") + name + "\" type=\"" + type + "\">\n" +
           members + " </Group>\n <Description value=\"About " + name + "\"/>\n</root>\n";
}

} // namespace

TEST(NodeGroupModel, ReadsGroupFilesInNameOrderIgnoringCase)
{
    // The folder is a fixed path and not a temporary one, so group files left there would add rows
    // and shift the expected ones.
    QDir(Quarn::FixedPath::uiSaves()).removeRecursively();
    writeGroup(QStringLiteral("bravo.res"), group("bravo", "ServerVirtual", "  <Node name=\"b@1\"/>\n"));
    // The second node lies two elements deeper than the first, and both must be listed: members
    // count at any depth below Group.
    writeGroup(QStringLiteral("Alpha.res"),
               group("Alpha", "Laptop", "  <Node name=\"a@1\"/>\n  <Sub><Deeper><Node name=\"a@2\"/></Deeper></Sub>\n"));
    writeGroup(QStringLiteral("charlie.res"), group("charlie", "Mixed", ""));
    writeGroup(QStringLiteral("delta.res"), group("delta", "", ""));
    writeGroup(QStringLiteral("echo.res"), group("echo", "WorkstationVirtual", ""));
    // A file that does not parse gets no row, but a well-formed one without a Group element does,
    // with an empty name. The .txt file is passed over for its extension, although its content is
    // valid.
    writeGroup(QStringLiteral("broken.res"), "<root><Group name=\"broken\"");
    writeGroup(QStringLiteral("nogroup.res"), "<root/>");
    writeGroup(QStringLiteral("notagroup.txt"), group("txt", "Server", ""));

    NodeGroupModel model(true);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.refresh();
    // The unnamed row comes last, in the place of nogroup.res after echo.res. Rows thus follow the
    // file names; by group name the empty one would come first.
    EXPECT_EQ(names(model, Qt::DisplayRole), (QStringList{"Alpha", "bravo", "charlie", "delta", "echo", ""}));
    EXPECT_EQ(model.index(0).data(Qt::UserRole).toStringList(), (QStringList{"a@1", "a@2"}));
    EXPECT_EQ(model.index(0).data(Qt::ToolTipRole).toString(), QStringLiteral("About Alpha"));
    EXPECT_TRUE(model.index(2).data(Qt::UserRole).toStringList().isEmpty());
    // One icon for each row in the order above. The virtual types share the icon of their plain
    // kind, and an empty or missing type falls back to the mixed icon.
    boost::shared_ptr<QIcon> (*const icons[])() = {laptopGroupIcon, serverGroupIcon,      mixedGroupIcon,
                                                   mixedGroupIcon,  workstationGroupIcon, mixedGroupIcon};
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(QueryBuilderTest::iconKey(model.index(row).data(Qt::DecorationRole)), key(icons[row]())) << row;
    EXPECT_FALSE(model.index(0).data(Qt::EditRole).isValid());

    NodeGroup record;
    EXPECT_FALSE(model.readGroup(QStringLiteral("broken.res"), record));
    // The path is filled in even though reading failed, while the name stays empty. A caller must
    // go by the return value and not by whether the record has a path.
    EXPECT_EQ(record.msPath, Quarn::FixedPath::uiSaves() + QStringLiteral("/broken.res"));
    EXPECT_TRUE(record.msName.isEmpty());

    // A deleted file is gone after the next refresh.
    QFile::remove(Quarn::FixedPath::uiSaves() + QStringLiteral("/bravo.res"));
    model.refresh();
    EXPECT_EQ(names(model, Qt::DisplayRole), (QStringList{"Alpha", "charlie", "delta", "echo", ""}));

    NodeGroupModel elsewhere(false);
    elsewhere.refresh();
    // Group files still lie in the folder at this point, so the empty list comes from the false
    // argument and not from a lack of files.
    EXPECT_EQ(elsewhere.rowCount(), 0);
    QDir(Quarn::FixedPath::uiSaves()).removeRecursively();
}

TEST(GuiSettings, OneSharedModelOfEachPerProcess)
{
    // The shared models belong to the process, so an earlier test may have left some behind.
    // Releasing them first makes the refresh happen within this test.
    GuiSettings::releaseSharedModels();
    QSharedPointer<NodeModel> const nodes = GuiSettings::sharedNodeModel();
    EXPECT_EQ(GuiSettings::sharedNodeModel(), nodes);
    EXPECT_EQ(GuiSettings::sharedNodeProxyModel()->sourceModel(), nodes.data());
    EXPECT_EQ(GuiSettings::sharedNodeProxyModel(), GuiSettings::sharedNodeProxyModel());
    EXPECT_EQ(GuiSettings::sharedNodeGroupModel(), GuiSettings::sharedNodeGroupModel());
    // Refreshed once: on the master the node manager's answer arrives.
    QString const local = QueryBuilderTest::localMachine();
    EXPECT_TRUE(serveUntil([&] { return nodes->getNode(local) != nullptr; }, 30));
    // A new proxy must hide nothing, so it shows as many rows as the model has.
    EXPECT_EQ(GuiSettings::sharedNodeProxyModel()->rowCount(), nodes->rowCount());
    GuiSettings::releaseSharedModels();
    // The test still holds the old model through its own pointer. It therefore stays alive after
    // the release, and the new model cannot get the same address by chance.
    EXPECT_NE(GuiSettings::sharedNodeModel(), nodes);
    GuiSettings::releaseSharedModels();
}
