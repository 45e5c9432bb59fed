// The console's node list against a live suite: real hubs and node managers
// for a master and two nodes it admitted, a stand-in catalogue proxy on the
// master, and a context that forges the node manager's posts. The test
// process attaches to the master's hub as the console does.

#include "ui/guisettings.h"
#include "ui/iconcache.h"
#include "ui/nodemodel.h"
#include "ui/nodeproxymodel.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QTemporaryDir>

#include <boost/bind/bind.hpp>

#include <memory>
#include <vector>

using Quarn::Msg;
using Quarn::XmlList;

namespace {

// add() passes this one key to each node, so all three hubs are built with the same 64 bytes.
QByteArray const SUITE_KEY = QByteArray(64, 'c');
// Bounds one wait, not the whole start: start() passes it afresh for each listener, proxy and
// forger wait.
int const WAIT_MS = 60000;
QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");
QString const EXTINCT = QStringLiteral("gone@0009");
// Names the context this process attaches with, and the forger's send line addresses the same
// name. The two must agree or the forged post would not arrive here.
QString const CONSOLE = QStringLiteral("NodeModelSuite");

XmlList details(QString const& address)
{
    XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("Address"), address, XmlList::eSetCreate);
    return list;
}

// Members are destroyed in reverse order: the context detaches first, then the forger and proxy
// go, then the nodes, and last the directory holding their files. Keep that order when adding a
// member.
struct Suite {
    QTemporaryDir moDirectory;
    // Held by pointer because start() keeps references from add() while adding further nodes; a
    // growing vector moves the pointers but not the nodes themselves.
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    HubLineProgram moProxy;
    HubLineProgram moForger;
    std::unique_ptr<Quarn::Context> mpoContext;

    HubNode& add(QString const& machine)
    {
        mtNodes.emplace_back(new HubNode(machine, moDirectory.filePath(machine), SUITE_KEY));
        HubNode& node = *mtNodes.back();
        // Done while the node is added, since start() writes the addresses of all three into
        // profiles and configuration before any hub runs.
        node.reservePorts();
        node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        node.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        return node;
    }

    // Gives false at the first step that fails and leaves what was already started in place;
    // SuiteEnvironment::TearDown cleans that up as well.
    bool start()
    {
        HubNode& master = add(MASTER);
        HubNode& alpha = add(ALPHA);
        HubNode& beta = add(BETA);
        XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        XmlList list = HubNode::emptyList();
        // Admission is written on both sides: the master lists each node with its name, address
        // and authorization, and each node's own profile names the master and where to reach it.
        for (HubNode* node : {&alpha, &beta}) {
            XmlList entry = HubNode::emptyList();
            entry.set(QStringLiteral("Name"), node->machine(), XmlList::eSetModify);
            entry.set(QStringLiteral("NetDetails"), details(node->address()), XmlList::eSetModify);
            entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
            // Both nodes go in under the same item name, so this one creates an item where the
            // single-valued settings use eSetModify.
            list.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
            XmlList own = HubNode::emptyList();
            own.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
            own.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
            own.set(QStringLiteral("MasterNetDetails"), details(master.address()), XmlList::eSetModify);
            node->profile().set(QStringLiteral("Quarn"), own, XmlList::eSetModify);
        }
        master.addConfig(QStringLiteral("nodewarden.cfg"), list);
        // The master comes first, and each hub's listener is awaited before the next hub starts,
        // so alpha and beta find the master already listening.
        for (HubNode* node : {&master, &alpha, &beta}) {
            if (!node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !node->waitForLinkListener(WAIT_MS))
                return false;
        }
        // The catalogue holds data of the master and of a machine it no longer has.
        QProcessEnvironment environment = master.environment();
        // The value becomes "master@0001,gone@0009". Alpha and beta are left out, so their rows
        // have to come from the node manager.
        environment.insert(QStringLiteral("CATALOGPROXY_HELPER_MACHINES"), MASTER + QLatin1Char(',') + EXTINCT);
        if (!moProxy.start(QStringLiteral(QUARN_CATALOGPROXY_HELPER), {}, environment, WAIT_MS) ||
            moProxy.waitFor(QStringLiteral("ready"), WAIT_MS) < 0)
            return false;
        if (!master.attach(moForger, QStringLiteral(QUARN_MSG_HELPER)) ||
            moForger.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                             WAIT_MS) < 0)
            return false;
        // This process is the master's console.
        QProcessEnvironment const own = master.environment();
        // The environment, hub port and paths of the master are put in place before the context
        // below is made, as it is these that tie this process to the master's hub.
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, own.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(master.routerPort());
        if (!Quarn::FixedPath::initialize())
            return false;
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0, CONSOLE, CONSOLE, CONSOLE);
        if (!*mpoContext) {
            ADD_FAILURE() << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
            return false;
        }
        GuiSettings::setMaster(Quarn::MachineName(MASTER));
        return true;
    }

    // Indexes follow the order of the add() calls in start(): 0 is the master, 1 alpha, 2 beta. An
    // index beyond that throws.
    HubNode& node(int index) { return *mtNodes.at(index); }
};

Suite* gpoSuite = nullptr;

class SuiteEnvironment : public ::testing::Environment {
public:
    // The shared models are released while the suite's context still exists, then the suite goes.
    // GoogleTest runs this after the last test even if an assertion left the test early, and
    // deleting a null suite does nothing.
    void TearDown() override
    {
        GuiSettings::releaseSharedModels();
        delete gpoSuite;
        gpoSuite = nullptr;
    }
};

// The default role gives the full machine name, the display role just the part before the "@".
// Rows come out in model order, so two calls can be compared to show that nothing moved.
QStringList names(QAbstractItemModel const& model, int role = Qt::UserRole)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, 0).data(role).toString();
    return out;
}

// Every node-information post that reaches this process, as the names it lists.
struct PostWatch {
    // Grows for the life of the watch and is not cleared, so a test looks for a name in it rather
    // than comparing the whole list.
    QStringList mtNames;
    Quarn::ManageMsgHandlers moHandlers;

    PostWatch()
    {
        moHandlers.add(QStringLiteral("NodeMgrNotifyNodeInfoPost"),
                       Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& message) {
                           for (Quarn::XmlListIterator it = message.body().first(); !it.isNull(); it.next()) {
                               QString name;
                               it.getXmlList().get(name, QStringLiteral("Name"));
                               mtNames << name;
                           }
                           // The watch just listens. The model needs the same posts, so they are
                           // not claimed as handled here.
                           return Quarn::eMsgResultNotHandled;
                       })));
    }
};

} // namespace

// Has to run before RUN_ALL_TESTS. GoogleTest takes ownership of the environment, so nothing here
// deletes it.
void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

TEST(NodeModelSuite, TheMastersListFollowsItsNodeManagerAndCatalogue)
{
    // Stored before start() so that a suite which fails halfway is still deleted in TearDown.
    gpoSuite = new Suite;
    ASSERT_TRUE(gpoSuite->start());
    PostWatch watch;
    QSharedPointer<NodeModel> const model = GuiSettings::sharedNodeModel();
    // In Fatal mode a broken model signal or index ends the process on the spot, so the whole test
    // also checks the model's row bookkeeping.
    QAbstractItemModelTester tester(model.data(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSharedPointer<NodeProxyModel> const proxy = GuiSettings::sharedNodeProxyModel();
    QAbstractItemModelTester proxyTester(proxy.data(), QAbstractItemModelTester::FailureReportingMode::Fatal);

    // The three machines in the order first seen, and the catalogue's other one as extinct.
    auto const connected = [&](QString const& name) {
        // getNode() gives null until the machine is known, hence the check before the state is
        // read.
        Node const* const node = model->getNode(name);
        return node && node->getHubState() == QLatin1String("Connected");
    };
    // Node manager and catalogue answer independently, so the wait covers both: two connected
    // nodes and the catalogue's extra machine.
    ASSERT_TRUE(serveUntil([&] { return connected(ALPHA) && connected(BETA) && model->getNode(EXTINCT); }, 60))
        << names(*model).join(QLatin1Char(' ')).toStdString();
    // The size is checked beside the set because a set would hide a machine listed twice. The
    // order kept here is the baseline for the later comparisons.
    QStringList const seen = names(*model);
    EXPECT_EQ(seen.size(), 4);
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()), (QSet<QString>{MASTER, ALPHA, BETA, EXTINCT}));
    EXPECT_GE(gpoSuite->moProxy.waitFor(QStringLiteral("got MetadataSearchReq NodeModelPostCookie distinct=1 "
                                                       "return=Machine"),
                                        WAIT_MS),
              0);
    for (int row = 0; row < model->rowCount(); ++row) {
        QModelIndex const index = model->index(row);
        QString const name = index.data(Qt::UserRole).toString();
        Node const* const node = model->getNode(name);
        EXPECT_EQ(index.data(Qt::DisplayRole).toString(), name.section(QLatin1Char('@'), 0, 0));
        // QIcon has no equality operator; equal cache keys show that both are the same icon.
        EXPECT_EQ(qvariant_cast<QIcon>(index.data(Qt::DecorationRole)).cacheKey(), node->getIcon()->cacheKey());
        EXPECT_EQ(node->isExtinct(), name == EXTINCT) << name.toStdString();
        EXPECT_EQ(node->isAuthorized(), name != EXTINCT) << name.toStdString();
    }
    EXPECT_EQ(model->getNode(EXTINCT)->getIcon(), unknownNodeIcon());
    EXPECT_EQ(proxy->rowCount(), 4);

    // A post under the model's cookie from another local context changes nothing.
    XmlList forged = Quarn::emptyXmlList();
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Name"), QStringLiteral("forged@0666"), XmlList::eSetModify);
    forged.set(QStringLiteral("Node"), item, XmlList::eSetCreate);
    // The list is sent as hex so that its bytes stay one word of the helper's line command.
    gpoSuite->moForger.command(QStringLiteral("send - %1 %1 NodeMgrNotifyNodeInfoPost %2 %3")
                                   .arg(CONSOLE, NodeModel::COOKIE, QString::fromLatin1(forged.toBinary().toHex())));
    // Waiting for the watch proves the forged post reached this process. Without that, a missing
    // row could just mean it had not arrived yet.
    ASSERT_TRUE(serveUntil([&] { return watch.mtNames.contains(QStringLiteral("forged@0666")); }, 30));
    EXPECT_EQ(model->getNode(QStringLiteral("forged@0666")), nullptr);
    EXPECT_EQ(model->rowCount(), 4);

    // A removed node keeps its row, extinct; the node manager's next post
    // (a fresh registration has it send every machine) revives it.
    model->extinctNode(ALPHA);
    EXPECT_EQ(model->getNode(ALPHA)->getIcon(), unknownNodeIcon());
    Msg again(Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
              QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), Quarn::emptyXmlList());
    again.setCookie(NodeModel::COOKIE);
    ASSERT_TRUE(again.send(true));
    ASSERT_TRUE(serveUntil([&] { return !model->getNode(ALPHA)->isExtinct(); }, 30));
    // The revived node is back in its old row, not appended as a new one.
    EXPECT_EQ(names(*model), seen);

    // Beta's hub stops: its row turns to its down state with the next post.
    ASSERT_TRUE(gpoSuite->node(2).stop());
    ASSERT_TRUE(serveUntil([&] { return !model->getNode(BETA)->isUp(); }, 60))
        << model->getNode(BETA)->getHubState().toStdString();
    Node const* const beta = model->getNode(BETA);
    EXPECT_FALSE(beta->isExtinct());
    // The old position still finds beta's row because a node that goes down keeps its place, as
    // the last check confirms.
    EXPECT_EQ(qvariant_cast<QIcon>(model->index(seen.indexOf(BETA)).data(Qt::DecorationRole)).cacheKey(),
              beta->getIcon()->cacheKey());
    EXPECT_EQ(names(*model), seen);
}
