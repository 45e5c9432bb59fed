// The node authorization page against a live suite: real hubs and node
// managers for a master and two machines it lists but has not admitted. The
// test process attaches to the master's hub as the console does, and the
// page's requests and the node manager's answers travel between them.

#include "ui/createnodedialog.h"
#include "ui/guisettings.h"
#include "ui/nodeauthorization.h"
#include "ui/node.h"
#include "ui/nodelist.h"
#include "ui/nodemodel.h"
#include "ui/uipaths.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

using Quarn::XmlList;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'f');
int const WAIT_MS = 60000;
QString const MASTER = QStringLiteral("master@0001");
QString const ALPHA = QStringLiteral("alpha@0002");
QString const BETA = QStringLiteral("beta@0003");
QString const GAMMA = QStringLiteral("gamma@0004");
QString const CONSOLE = QStringLiteral("NodeAuthSuite");

struct Suite {
    QTemporaryDir moDirectory;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    std::unique_ptr<Quarn::Context> mpoContext;

    HubNode& add(QString const& machine)
    {
        mtNodes.emplace_back(new HubNode(machine, moDirectory.filePath(machine), SUITE_KEY));
        HubNode& node = *mtNodes.back();
        node.reservePorts();
        node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        node.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        return node;
    }

    // A master and three machines that run the suite but have no master
    // yet: the master learns them as a real one does, by discovering them
    // at their addresses.
    bool start()
    {
        HubNode& master = add(MASTER);
        XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        master.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        // No node list: the node manager starts one (an empty file would be
        // one it cannot parse, and it would write none).
        describe(master, 2, 1);
        // Three machines; each node manager describes its own machine anew
        // when it starts, and the master copies that description when it
        // discovers the machine.
        for (auto const& [name, level, chassis] : {std::tuple{ALPHA, 2u, 1u}, std::tuple{BETA, 1u, 3u},
                                                   std::tuple{GAMMA, 2u, 1u}}) {
            HubNode& node = add(name);
            XmlList own = HubNode::emptyList();
            own.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
            node.profile().set(QStringLiteral("Quarn"), own, XmlList::eSetModify);
            describe(node, level, chassis);
        }
        // The console's node icons in the master's home.
        QDir const icons(QStringLiteral(QUARN_GUI_RESOURCES) + QStringLiteral("/images/nodes"));
        QString const target = master.home() + QStringLiteral("/resources/gui/images/nodes");
        QDir().mkpath(target);
        for (QString const& file : icons.entryList(QDir::Files)) {
            if (!QFile::copy(icons.filePath(file), target + QLatin1Char('/') + file))
                return false;
        }
        // The foreign-node palette, and the saved-work folder.
        if (!copyTree(QStringLiteral(QUARN_GUI_RESOURCES) + QStringLiteral("/images/foreignnodes-palette"),
                      master.home() + QStringLiteral("/resources/gui/images/foreignnodes-palette")))
            return false;
        for (auto const& node : mtNodes) {
            if (!node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !node->waitForLinkListener(WAIT_MS))
                return false;
        }
        QProcessEnvironment const own = master.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, own.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(master.routerPort());
        if (!Quarn::FixedPath::initialize() || !QDir().mkpath(uiSavesPath()))
            return false;
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0, CONSOLE, CONSOLE, CONSOLE);
        if (!*mpoContext) {
            ADD_FAILURE() << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
            return false;
        }
        GuiSettings::setMaster(Quarn::MachineName(MASTER));
        return true;
    }

    HubNode& node(QString const& name)
    {
        for (auto const& node : mtNodes) {
            if (node->machine() == name)
                return *node;
        }
        return *mtNodes.front();
    }

    static bool copyTree(QString const& from, QString const& to)
    {
        QDir const source(from);
        if (!QDir().mkpath(to))
            return false;
        for (QString const& file : source.entryList(QDir::Files)) {
            if (!QFile::copy(source.filePath(file), to + QLatin1Char('/') + file))
                return false;
        }
        return true;
    }

    static void describe(HubNode& node, unsigned level, unsigned chassis)
    {
        XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        os.set(QStringLiteral("Level"), level, XmlList::eSetModify);
        os.set(QStringLiteral("Chassis"), chassis, XmlList::eSetModify);
        XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), node.machine(), XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        node.profile().set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    }
};

Suite* gpoSuite = nullptr;

// The suite, started by the first test that needs it.
bool suiteUp()
{
    if (!gpoSuite) {
        gpoSuite = new Suite;
        if (!gpoSuite->start())
            return false;
    }
    return true;
}

class SuiteEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete gpoSuite;
        gpoSuite = nullptr;
    }
};

// The page of the running test, for its records in diagnostics.
NodeAuthorization const* gpoPage = nullptr;

QListWidgetItem* entry(QListWidget const* list, QString const& name)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(NodeAuthorization::FULL_NAME_ROLE).toString() == name)
            return list->item(row);
    }
    return nullptr;
}

QString namesOf(QListWidget const* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->item(row)->data(NodeAuthorization::FULL_NAME_ROLE).toString() + QLatin1Char('/') +
                   list->item(row)->data(NodeAuthorization::TYPE_TEXT_ROLE).toString() + QLatin1Char('/') +
                   list->item(row)->data(NodeAuthorization::ICON_FILE_ROLE).toString();
    if (gpoPage) {
        for (int row = 0; row < list->count(); ++row)
            out << gpoPage->findNodeAtt(list->item(row)->data(NodeAuthorization::FULL_NAME_ROLE).toString())->msHubState;
    }
    return out.join(QLatin1Char(' '));
}

} // namespace

void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

TEST(NodeAuthSuite, DiscoveredMachinesAreListedAdmittedReleasedAndRemovedByTheRealNodeManager)
{
    ASSERT_TRUE(suiteUp());
    BoxRecorder boxes;
    NodeAuthorization page;
    page.setAwaitValidation();
    page.resize(1200, 800);
    page.show();
    gpoPage = &page;
    QSignalSpy removed(&page, &NodeAuthorization::nodeRemoved);
    // The node model follows removals as the main window wires it.
    QObject::connect(&page, &NodeAuthorization::nodeRemoved,
                     [](QString const& name) { GuiSettings::sharedNodeModel()->extinctNode(name); });

    auto const discover = [&](QString const& name) {
        page.discoverEdit()->setText(gpoSuite->node(name).address());
        ASSERT_TRUE(page.discoverButton()->isEnabled());
        QTest::mouseClick(page.discoverButton(), Qt::LeftButton);
    };
    // Both machines are listed as unauthorized once discovered and up, with
    // the icon and type text of the node manager's description of them.
    auto const listed = [&](QString const& name) {
        return entry(page.unauthorizedList(), name) &&
               page.findNodeAtt(name)->msHubState == QLatin1String("Unauthorized");
    };
    discover(ALPHA);
    discover(BETA);
    ASSERT_TRUE(serveUntil([&] { return listed(ALPHA) && listed(BETA); }, 120))
        << namesOf(page.unauthorizedList()).toStdString() << " | " << namesOf(page.authorizedList()).toStdString();
    for (QString const& name : {ALPHA, BETA}) {
        QListWidgetItem const* const item = entry(page.unauthorizedList(), name);
        QString iconFile;
        QString typeText;
        NodeAuthorization::nodeKind(*page.findNodeAtt(name), page.masterName(), iconFile, typeText);
        EXPECT_EQ(item->data(NodeAuthorization::ICON_FILE_ROLE).toString(), iconFile);
        EXPECT_EQ(item->data(NodeAuthorization::TYPE_TEXT_ROLE).toString(), typeText);
        EXPECT_EQ(item->text(), name.section(QLatin1Char('@'), 0, 0));
        EXPECT_FALSE(item->icon().isNull());
    }
    EXPECT_TRUE(serveUntil([&] { return page.masterName() == MASTER; }, 30));
    ASSERT_NE(entry(page.authorizedList(), MASTER), nullptr) << namesOf(page.authorizedList()).toStdString();

    // ">>" on both: the node manager admits them, and the entries move on
    // its replies; the cursor waits until then.
    page.unauthorizedList()->selectAll();
    ASSERT_TRUE(page.authorizeButton()->isEnabled());
    QTest::mouseClick(page.authorizeButton(), Qt::LeftButton);
    EXPECT_EQ(page.cursor().shape(), Qt::WaitCursor);
    ASSERT_TRUE(serveUntil([&] { return entry(page.authorizedList(), ALPHA) && entry(page.authorizedList(), BETA); },
                           120))
        << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(entry(page.unauthorizedList(), ALPHA), nullptr);

    // A third machine, discovered by its address, is listed as unauthorized
    // and admitted too.
    discover(GAMMA);
    ASSERT_TRUE(serveUntil([&] { return listed(GAMMA); }, 120)) << namesOf(page.unauthorizedList()).toStdString();
    page.unauthorizedList()->clearSelection();
    entry(page.unauthorizedList(), GAMMA)->setSelected(true);
    QTest::mouseClick(page.authorizeButton(), Qt::LeftButton);
    ASSERT_TRUE(serveUntil([&] { return entry(page.authorizedList(), GAMMA) != nullptr; }, 120))
        << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

    // "<<" on three, the second named by a saved data flow: two requests,
    // one box naming the second, and the other two released.
    QFile flow(QDir(uiSavesPath()).filePath(QStringLiteral("inuse.dfl")));
    ASSERT_TRUE(flow.open(QIODevice::WriteOnly));
    flow.write("<DataFlow><Node name=\"beta@0003\"/></DataFlow>");
    flow.close();
    page.authorizedList()->clearSelection();
    for (QString const& name : {ALPHA, BETA, GAMMA})
        entry(page.authorizedList(), name)->setSelected(true);
    QTest::mouseClick(page.deauthorizeButton(), Qt::LeftButton);
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Deauthorize Node: The following node(s) are in use:\nbeta\n")});
    ASSERT_TRUE(serveUntil(
        [&] { return entry(page.unauthorizedList(), ALPHA) && entry(page.unauthorizedList(), GAMMA); }, 120))
        << namesOf(page.unauthorizedList()).toStdString() << " | " << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_NE(entry(page.authorizedList(), BETA), nullptr);
    EXPECT_EQ(boxes.mtTexts.size(), 1) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
    flow.remove();
    boxes.mtTexts.clear();

    // Removing it drops it, and the node model shows it as extinct.
    page.unauthorizedList()->clearSelection();
    entry(page.unauthorizedList(), GAMMA)->setSelected(true);
    QList<QAction*> const* const actions = page.unauthorizedList()->menuActionsFor(entry(page.unauthorizedList(), GAMMA));
    ASSERT_NE(actions, nullptr);
    ASSERT_EQ(actions->size(), 1);
    EXPECT_EQ(actions->first()->text(), QStringLiteral("Remove Item"));
    actions->first()->trigger();
    ASSERT_TRUE(serveUntil([&] { return !removed.isEmpty(); }, 120));
    EXPECT_EQ(removed.first().first().toString(), GAMMA);
    EXPECT_EQ(entry(page.unauthorizedList(), GAMMA), nullptr);
    Node const* const node = GuiSettings::sharedNodeModel()->getNode(GAMMA);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->isExtinct());
}

TEST(NodeAuthSuite, AnAgentlessFileShareIsDefinedAddedAndRemoved)
{
    ASSERT_TRUE(suiteUp());
    BoxRecorder boxes;
    NodeAuthorization page;
    page.show();
    int const kind = page.foreignTypeBox()->findData(QStringLiteral("RemoteFileSystem"));
    ASSERT_GE(kind, 0);
    page.foreignTypeBox()->setCurrentIndex(kind);
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* const dialog = qobject_cast<CreateNodeDialog*>(modal);
        if (!dialog)
            return false;
        dialog->nameEdit()->setText(QStringLiteral("share"));
        for (auto const& [field, value] :
             {std::pair{"serverLineEdit", "files.example"}, std::pair{"proxyNameLineEdit", "alpha"},
              std::pair{"authUsernameLineEdit", "backup"}, std::pair{"authPasswordLineEdit", "pw"},
              std::pair{"authConfirmPasswordLineEdit", "pw"}})
            dialog->findChild<QLineEdit*>(QLatin1String(field))->setText(QLatin1String(value));
        dialog->findChild<QListWidget*>(QStringLiteral("pathList"))->addItem(QStringLiteral("//files.example/data"));
        dialog->okClicked();
        return true;
    });
    QTest::mouseClick(page.createForeignButton(), Qt::LeftButton);
    QString const file = QDir(uiSavesPath()).filePath(QStringLiteral("share.for"));
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(QFileInfo(file).permissions() & 0x0777u, QFileDevice::ReadUser | QFileDevice::WriteUser);

    // The node manager adds it; its entry offers editing and removal.
    auto const share = [&]() -> QListWidgetItem* {
        for (int row = 0; row < page.unauthorizedList()->count(); ++row) {
            if (page.unauthorizedList()->item(row)->text() == QLatin1String("share"))
                return page.unauthorizedList()->item(row);
        }
        return nullptr;
    };
    ASSERT_TRUE(serveUntil([&] { return share() != nullptr; }, 120))
        << namesOf(page.unauthorizedList()).toStdString() << " | " << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    QList<QAction*> const* const actions = page.unauthorizedList()->menuActionsFor(share());
    ASSERT_NE(actions, nullptr);
    QStringList texts;
    for (QAction const* action : *actions)
        texts << action->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Edit Item"), QStringLiteral("Remove Item")}));
    EXPECT_EQ(page.findForeignerAtt(share()->data(NodeAuthorization::FULL_NAME_ROLE).toString())->msDefinitionFile,
              QStringLiteral("share.for"));

    // Removal deletes the definition.
    page.unauthorizedList()->clearSelection();
    share()->setSelected(true);
    actions->last()->trigger();
    ASSERT_TRUE(serveUntil([&] { return share() == nullptr; }, 120)) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
}

// A machine whose hub has stopped: the page asks the node manager to await
// its validation, so the node manager refuses it; the page shows its reason,
// refreshes its lists and puts the arrow back. A page that does not ask for
// validation sends the flag unset, and the same node manager then admits
// the machine unseen. (It leaves that machine admitted with its hub down.)
TEST(NodeAuthSuite, AMachineWhoseHubStoppedIsRefusedOnlyWhileValidationIsAwaited)
{
    ASSERT_TRUE(suiteUp());
    BoxRecorder boxes;
    auto const listedAs = [](NodeAuthorization const& page, QStringList const& states) {
        auto const att = page.findNodeAtt(ALPHA);
        return entry(page.unauthorizedList(), ALPHA) && att && states.contains(att->msHubState);
    };
    {
        NodeAuthorization page;
        page.setAwaitValidation();
        page.show();
        gpoPage = &page;
        page.discoverEdit()->setText(gpoSuite->node(ALPHA).address());
        QTest::mouseClick(page.discoverButton(), Qt::LeftButton);
        ASSERT_TRUE(serveUntil([&] { return listedAs(page, {QStringLiteral("Unauthorized")}); }, 120))
            << namesOf(page.unauthorizedList()).toStdString();
        ASSERT_TRUE(gpoSuite->node(ALPHA).stop());
        // The node manager posts the machine's new state once the master's
        // hub has given up its link, which takes the hub a minute or two.
        ASSERT_TRUE(serveUntil(
            [&] {
                auto const att = page.findNodeAtt(ALPHA);
                return entry(page.unauthorizedList(), ALPHA) && att &&
                       !QStringList({QStringLiteral("Unauthorized"), QStringLiteral("Connected"),
                                     QStringLiteral("Authorized")})
                            .contains(att->msHubState);
            },
            400))
            << namesOf(page.unauthorizedList()).toStdString();
        page.unauthorizedList()->clearSelection();
        entry(page.unauthorizedList(), ALPHA)->setSelected(true);
        QTest::mouseClick(page.authorizeButton(), Qt::LeftButton);
        EXPECT_EQ(page.cursor().shape(), Qt::WaitCursor);
        ASSERT_TRUE(serveUntil([&] { return !boxes.mtTexts.isEmpty(); }, 120));
        EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Authorization Failure: Failed to authorize / deauthorize "
                                                            "node alpha\n(Attempt to authorize unavailable node)")});
        EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
        // The lists are asked for anew and list the machine where it was.
        EXPECT_TRUE(serveUntil([&] { return entry(page.unauthorizedList(), ALPHA) != nullptr; }, 120))
            << namesOf(page.unauthorizedList()).toStdString();
        EXPECT_EQ(entry(page.authorizedList(), ALPHA), nullptr);
        gpoPage = nullptr;
    }
    boxes.mtTexts.clear();

    NodeAuthorization page;
    page.show();
    gpoPage = &page;
    ASSERT_FALSE(page.awaitValidation());
    ASSERT_TRUE(serveUntil([&] { return entry(page.unauthorizedList(), ALPHA) != nullptr; }, 120))
        << namesOf(page.unauthorizedList()).toStdString();
    entry(page.unauthorizedList(), ALPHA)->setSelected(true);
    QTest::mouseClick(page.authorizeButton(), Qt::LeftButton);
    EXPECT_TRUE(serveUntil([&] { return entry(page.authorizedList(), ALPHA) != nullptr; }, 120))
        << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    gpoPage = nullptr;
}
