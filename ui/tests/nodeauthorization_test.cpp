// The node authorization page in-process: its list widget, the registry of
// foreign-node types, the entries built from forged node-information posts,
// the replies of the node manager and who may send them. The process is
// attached to a scratch one-node suite, so that it has a machine name and a
// saved-work folder; a stand-in log keeper on that suite takes the system-log
// entries of group editing.

#include "ui/createnodedialog.h"
#include "ui/deletabletree.h"
#include "ui/foreigner.h"
#include "ui/nodeauthorization.h"
#include "ui/nodelist.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/rulescompilehome.h"
#include "ui/uipaths.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/consolesuite.h"
#include "test/support/logkeeperstandin.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTextEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidgetItem>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/mount.h>
#include <unistd.h>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// These four objects are shared by all the tests of the process and live from
// SuiteEnvironment::SetUp to its TearDown. They are built in the order folder, suite, context, log
// keeper, because each later one needs those before it: the suite lives in the folder, the context
// attaches to the running suite, and the log keeper is started on the suite's node.
std::unique_ptr<QTemporaryDir> gpoDirectory;
std::unique_ptr<ConsoleSuite> gpoSuite;
std::unique_ptr<Quarn::Context> gpoContext;
std::unique_ptr<LogKeeperStandIn> gpoLogKeeper;

// Starts one suite for the whole run instead of one per test. Files in the saved-work folder and
// types in the foreign-node registry therefore outlast a single test, so the tests clean up after
// themselves or use names of their own.
class SuiteEnvironment : public ::testing::Environment {
public:
    // Each ASSERT returns from SetUp at once when it fails, so the later globals may still be null
    // when TearDown runs.
    void SetUp() override
    {
        gpoDirectory = std::make_unique<QTemporaryDir>();
        gpoSuite = std::make_unique<ConsoleSuite>(gpoDirectory->path() + QStringLiteral("/suite"),
                                                  QStringLiteral(QUARN_GUI_RESOURCES));
        // The environment is entered before the suite starts and before FixedPath and Context are
        // set up, so that those run with the scratch suite's settings in place.
        gpoSuite->enterEnvironment();
        ASSERT_TRUE(gpoSuite->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_NODEWARDEN_PROGRAM)));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        gpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                      QStringLiteral("nodeauthorization_tests"));
        ASSERT_TRUE(static_cast<bool>(*gpoContext))
            << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
        // The hub's logger hands entries on once the node manager has named
        // the master and the log keeper is ready.
        gpoLogKeeper = std::make_unique<LogKeeperStandIn>();
        ASSERT_TRUE(gpoLogKeeper->start(gpoSuite->node(), QStringLiteral(QUARN_MSG_HELPER)));
        // Without this wait a test could log group entries before the log keeper is linked. The
        // transcript is printed on failure, as it is the only trace of the link that the test run
        // has.
        ASSERT_TRUE(gpoLogKeeper->waitUntilLinked()) << gpoLogKeeper->transcript();
    }

    // Takes things down in the reverse order of SetUp. GoogleTest runs this also after a failed
    // SetUp, which is why the log keeper is tested for null before it is stopped; reset on an
    // empty unique_ptr does nothing.
    void TearDown() override
    {
        if (gpoLogKeeper)
            gpoLogKeeper->stop();
        // Resetting by hand fixes the moment of destruction. Left to the end of the process, these
        // globals would be destroyed after main has returned, when Qt objects can no longer count
        // on an application.
        gpoLogKeeper.reset();
        gpoContext.reset();
        gpoSuite.reset();
        gpoDirectory.reset();
    }
};

// ------------------------------------------------------------ forged messages

struct Machine {
    explicit Machine(QString const& fullName = QString()) : name(fullName) {}

    QString name;
    QString hubState = QStringLiteral("Connected");
    QString osLevel = QStringLiteral("Server");
    QString chassis = QStringLiteral("Server/Workstation");
    bool authorized = false;
    bool disasterRecovery = false;
    // Any value but 64 is free to change the OS text: the selection test gets "Linux x64 Debian"
    // with 64 and "Linux Debian" with 32.
    unsigned bits = 64;
    // Left empty for a node with an agent. When it is set, it has to be the registry key, that is
    // the palette name without blanks ("TestShare" for "Test Share"), or the page lists no entry
    // for the node.
    QString agentlessType;
    // Goes into the message only together with agentlessType; on its own it is ignored by
    // machineList.
    QString definitionFile;
};

// Builds the "Machine" element of a node-information message in the nested form that the page
// reads. Fields that no test varies, such as the addresses, the OS name and the number "4.2", are
// fixed here, and the tests compare against these very strings.
XmlList machineList(Machine const& machine)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Name"), machine.name, XmlList::eSetModify);
    XmlList details = Quarn::emptyXmlList();
    // eSetCreate adds a further element under the same key, where eSetModify would set the
    // existing one. Both addresses must arrive, since the address box is expected to count 2 and
    // the group log lists both of them.
    details.set(QStringLiteral("Address"), QStringLiteral("10.0.0.1"), XmlList::eSetCreate);
    details.set(QStringLiteral("Address"), QStringLiteral("host.example"), XmlList::eSetCreate);
    item.set(QStringLiteral("Details"), details, XmlList::eSetModify);
    XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), machine.authorized, XmlList::eSetModify);
    states.set(QStringLiteral("HubState"), machine.hubState, XmlList::eSetModify);
    item.set(QStringLiteral("States"), states, XmlList::eSetModify);
    XmlList actualities = Quarn::emptyXmlList();
    actualities.set(QStringLiteral("Filter"), true, XmlList::eSetModify);
    actualities.set(QStringLiteral("Mirror"), false, XmlList::eSetModify);
    item.set(QStringLiteral("Actualities"), actualities, XmlList::eSetModify);
    XmlList capabilities = Quarn::emptyXmlList();
    capabilities.set(QStringLiteral("Filter"), true, XmlList::eSetModify);
    capabilities.set(QStringLiteral("Repository"), true, XmlList::eSetModify);
    // A node with this flag gets the "dr-" icons, and the page refuses it as a group member
    // because it cannot be a source.
    capabilities.set(QStringLiteral("DisasterRecovery"), machine.disasterRecovery, XmlList::eSetModify);
    item.set(QStringLiteral("Capabilities"), capabilities, XmlList::eSetModify);
    XmlList os = Quarn::emptyXmlList();
    os.set(QStringLiteral("OsName"), QStringLiteral("Linux"), XmlList::eSetModify);
    os.set(QStringLiteral("EditionName"), QStringLiteral("Debian"), XmlList::eSetModify);
    os.set(QStringLiteral("OsLevel"), machine.osLevel, XmlList::eSetModify);
    os.set(QStringLiteral("ChassisName"), machine.chassis, XmlList::eSetModify);
    os.set(QStringLiteral("Bits"), machine.bits, XmlList::eSetModify);
    item.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
    item.set(QStringLiteral("Version"), QStringLiteral("4.2"), XmlList::eSetModify);
    // The list is put into the message even when it stays empty, so a node with an agent has
    // "AgentlessDetails" without a "Type".
    XmlList agentless = Quarn::emptyXmlList();
    if (!machine.agentlessType.isEmpty()) {
        agentless.set(QStringLiteral("Type"), machine.agentlessType, XmlList::eSetModify);
        agentless.set(QStringLiteral("filename"), machine.definitionFile, XmlList::eSetModify);
    }
    item.set(QStringLiteral("AgentlessDetails"), agentless, XmlList::eSetModify);
    return item;
}

// The one sender that the page listens to: this machine's name with the node manager's context.
// The forged messages use it unless a test names another source.
MsgAddress localNodeWarden()
{
    return MsgAddress(Quarn::Context::address().machine(), QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

// Has the right context name but another machine. It differs from localNodeWarden in the machine
// alone, so a refusal shows that the machine is compared too.
MsgAddress remoteNodeWarden()
{
    return MsgAddress(Quarn::MachineName(QStringLiteral("other@0042")), QStringLiteral("NodeWarden"),
                      QStringLiteral("NodeWarden"));
}

// Makes a message that looks as if it had come in over the suite: from the given source, addressed
// to this process's context. The tests pass it straight to a handler, so nothing is sent and the
// handler has finished when the call returns.
Msg forged(QString const& name, XmlList const& body, MsgAddress const& source = localNodeWarden(),
           QString const& cookie = NodeAuthorization::COOKIE)
{
    Msg message(Quarn::Authorization(), source, Quarn::Context::address(), name, body);
    message.setCookie(cookie);
    return message;
}

// One body serves both the change post and the "NodeInfoReply"; the caller picks with the name.
// The page treats them differently: a post updates just the nodes it names, while a reply with the
// page's cookie replaces the whole content of both lists.
Msg nodeInfo(QList<Machine> const& machines, QString const& name = QStringLiteral("NodeMgrNotifyNodeInfoPost"),
             MsgAddress const& source = localNodeWarden(), QString const& cookie = NodeAuthorization::COOKIE)
{
    XmlList body = Quarn::emptyXmlList();
    // eSetCreate keeps one "Machine" element per node. With eSetModify a second node would
    // overwrite the first under the shared key.
    for (Machine const& machine : machines)
        body.set(QStringLiteral("Machine"), machineList(machine), XmlList::eSetCreate);
    return forged(name, body, source, cookie);
}

// Builds a flat reply from key and value pairs, for the answers to authorize, remove and master
// requests. These carry no node list, and the handlers tested with them accept them by sender,
// without the page's cookie.
Msg reply(QString const& name, QList<std::pair<char const*, QVariant>> const& fields,
          MsgAddress const& source = localNodeWarden())
{
    XmlList body = Quarn::emptyXmlList();
    for (auto const& [key, value] : fields) {
        // Booleans such as "State" and "Result" must stay booleans in the list, and QVariant
        // remembers which type went in. Whatever is not a bool is written as a string.
        if (value.typeId() == QMetaType::Bool)
            body.set(QLatin1String(key), value.toBool(), XmlList::eSetModify);
        else
            body.set(QLatin1String(key), value.toString(), XmlList::eSetModify);
    }
    return forged(name, body, source, QString());
}

// Gives the names in row order, so comparing with a QStringList checks the sorting of the list as
// well as its content.
QStringList fullNames(QListWidget const* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->item(row)->data(NodeAuthorization::FULL_NAME_ROLE).toString();
    return out;
}

// Looks by full name, as two nodes can show the same text: entries display just the part before
// the "@". Gives the first match, or nullptr when the node is not in this list.
QListWidgetItem* entry(QListWidget const* list, QString const& name)
{
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->data(NodeAuthorization::FULL_NAME_ROLE).toString() == name)
            return list->item(row);
    }
    return nullptr;
}

// A null pointer, which menuActionsFor gives for an entry without a known menu, comes out as an
// empty list. Tests that must tell "no menu" from "empty menu" compare the pointer itself.
QStringList actionTexts(QList<QAction*> const* actions)
{
    QStringList out;
    if (actions) {
        for (QAction const* action : *actions)
            out << action->text();
    }
    return out;
}

// A foreign-node palette folder of the test's own.
class Palette {
public:
    Palette()
    {
        // Deliberately neither square nor of the size the registry keeps, so that the test on the
        // registered icon can see the scaling: 20 by 30 goes in and 48 by 48 is expected out.
        QPixmap pixmap(20, 30);
        pixmap.fill(Qt::blue);
        EXPECT_TRUE(pixmap.save(path("share.png")));
    }

    QString path(QString const& name) const { return moDir.filePath(name); }
    QString folder() const { return moDir.path(); }

    // The ASSERT leaves just this method when the file cannot be opened; the test itself goes on.
    // The data reach the disk when the QFile is destroyed at the end of the call.
    void write(QString const& name, QByteArray const& bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Writes "<name>.def", which points to "<name>.tpl" and to the picture made by the
    // constructor. The flags leave out one of the two entries, to get a definition that is
    // incomplete in exactly one way.
    void definition(QString const& name, bool withTemplate = true, bool withIcon = true) const
    {
        XmlList list;
        if (withTemplate)
            list.set(QStringLiteral("Template"), name + QStringLiteral(".tpl"), XmlList::eSetModify);
        if (withIcon)
            list.set(QStringLiteral("Icon"), QStringLiteral("share.png"), XmlList::eSetModify);
        write(name + QStringLiteral(".def"), list.toBinary());
    }

    // Without a text it writes a sound template whose details screen is "share.ui". An empty
    // QByteArray also selects that default, so this method cannot produce an empty template file.
    void nodeTemplate(QString const& name, QByteArray const& text = QByteArray()) const
    {
        write(name + QStringLiteral(".tpl"),
              text.isEmpty() ? QByteArray("<Node><DetailsScreen><ExtendedScreen filename=\"share.ui\"/>"
                                          "</DetailsScreen></Node>")
                             : text);
    }

    // The palette list: each name with its definition file, or none when empty.
    void list(QList<std::pair<QString, QString>> const& items) const
    {
        XmlList palette;
        for (auto const& [name, definition] : items) {
            // A palette item without a "Definition" is a case of its own: the name still appears
            // in the list that loadForeignNodeTypes returns, but no type is registered for it.
            XmlList item = Quarn::emptyXmlList();
            if (!definition.isEmpty())
                item.set(QStringLiteral("Definition"), definition, XmlList::eSetModify);
            palette.set(name, item, XmlList::eSetCreate);
        }
        write(QStringLiteral("foreignnodes.xml"), palette.toBinary());
    }

private:
    QTemporaryDir moDir;
};

// The page's menus as NodeList takes them.
struct Menus {
    QAction remove{QStringLiteral("Remove Item")};
    QAction edit{QStringLiteral("Edit Item")};
    MenuActionsList list;

    Menus()
    {
        auto unauth = boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("unauth_list"), {&remove}});
        auto foreign =
            boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("unauth_foreigner_list"), {&edit, &remove}});
        // The names are what ties entries to menus: a NodeList is given "unauth_list" as its
        // default, and an entry may name "unauth_foreigner_list" in its MENU_ROLE.
        list << unauth << foreign;
    }
};

QListWidgetItem* addEntry(NodeList& list, QString const& text, QString const& fullName, QString const& menu = {})
{
    // Passing the list as parent inserts the item at once and gives the list its ownership, so the
    // returned pointer must not be deleted by the test.
    auto* const item = new QListWidgetItem(text, &list);
    item->setData(NodeList::FULL_NAME_ROLE, fullName);
    // An entry without the role falls back to the default menu of its list. A role with an unknown
    // name does not, so it must stay unset here rather than be set to an empty text.
    if (!menu.isEmpty())
        item->setData(NodeList::MENU_ROLE, menu);
    return item;
}

} // namespace

// GoogleTest takes over the environment object and deletes it, hence the bare new. The call has to
// come before RUN_ALL_TESTS, or SetUp is never run.
void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

// ------------------------------------------------------------ NodeList

TEST(NodeList, FindRowGivesTheUpperOfEqualNamesAndMinusOneOnEmpty)
{
    Menus menus;
    NodeList list(menus.list, QStringLiteral("unauth_list"));
    EXPECT_EQ(list.findRow(QStringLiteral("a@1")), -1);
    addEntry(list, QStringLiteral("a"), QStringLiteral("a@1"));
    addEntry(list, QStringLiteral("b"), QStringLiteral("b@2"));
    addEntry(list, QStringLiteral("b again"), QStringLiteral("b@2"));
    EXPECT_EQ(list.findRow(QStringLiteral("b@2")), 1);
    EXPECT_EQ(list.findRow(QStringLiteral("a@1")), 0);
    EXPECT_EQ(list.findRow(QStringLiteral("A@1")), -1);
    EXPECT_EQ(list.findRow(QStringLiteral("a")), -1);
}

TEST(NodeList, MenuOfAnEntryIsItsOwnOrTheDefault)
{
    Menus menus;
    NodeList list(menus.list, QStringLiteral("unauth_list"));
    QListWidgetItem* const agent = addEntry(list, QStringLiteral("a"), QStringLiteral("a@1"));
    QListWidgetItem* const foreign =
        addEntry(list, QStringLiteral("share"), QStringLiteral("share"), QStringLiteral("unauth_foreigner_list"));
    QListWidgetItem* const unknown =
        addEntry(list, QStringLiteral("odd"), QStringLiteral("odd"), QStringLiteral("no_such_menu"));
    EXPECT_EQ(actionTexts(list.menuActionsFor(agent)), QStringList{QStringLiteral("Remove Item")});
    EXPECT_EQ(actionTexts(list.menuActionsFor(foreign)),
              (QStringList{QStringLiteral("Edit Item"), QStringLiteral("Remove Item")}));
    // A menu name that is not in the list gives no menu at all instead of the default one.
    EXPECT_EQ(list.menuActionsFor(unknown), nullptr);
    EXPECT_EQ(list.menuActionsFor(nullptr), nullptr);
    NodeList bare(MenuActionsList(), QStringLiteral("unauth_list"));
    // With no menus given, even the default name leads nowhere, so the result is null for an
    // ordinary entry too.
    EXPECT_EQ(bare.menuActionsFor(addEntry(bare, QStringLiteral("a"), QStringLiteral("a@1"))), nullptr);
}

TEST(NodeList, RightPressOnAnEntryPopsItsMenuAndElsewhereNone)
{
    Menus menus;
    NodeList list(menus.list, QStringLiteral("unauth_list"));
    // Two entries fill a small part of the 300 pixels of height, so the point (100, 280) used
    // further down is surely below both of them.
    list.resize(200, 300);
    addEntry(list, QStringLiteral("a"), QStringLiteral("a@1"));
    addEntry(list, QStringLiteral("share"), QStringLiteral("share"), QStringLiteral("unauth_foreigner_list"));
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

    QStringList shown;
    QTimer closer;
    closer.setInterval(10);
    // An open popup waits for the user, and the test gets no other turn meanwhile. The timer looks
    // for it every 10 ms, notes its action texts as one comma-separated string and closes it,
    // which lets the blocked click go on.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* const menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        QStringList texts;
        for (QAction const* action : menu->actions())
            texts << action->text();
        shown << texts.join(QLatin1Char(','));
        menu->close();
    });
    closer.start();
    QPoint const second = list.visualItemRect(list.item(1)).center();
    QTest::mouseClick(list.viewport(), Qt::RightButton, {}, second);
    QTest::mouseClick(list.viewport(), Qt::RightButton, {}, list.visualItemRect(list.item(0)).center());
    QTest::mouseClick(list.viewport(), Qt::RightButton, {}, QPoint(100, 280));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, second);
    // Four clicks give two menus, in click order: the second entry's own, then the first entry's
    // default. The right click on the empty area and the left click must add nothing.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Edit Item,Remove Item"), QStringLiteral("Remove Item")}));
    // The last click was the left one on the second entry, so ordinary selection still works after
    // the right-button handling.
    EXPECT_EQ(list.currentRow(), 1);
    EXPECT_TRUE(list.item(1)->isSelected());
}

// ------------------------------------------------------------ foreign-node types

TEST(ForeignNodeTypes, SoundPaletteItemsAreRegisteredByTheirNameWithoutBlanks)
{
    Palette palette;
    palette.definition(QStringLiteral("share"));
    palette.nodeTemplate(QStringLiteral("share"));
    palette.definition(QStringLiteral("noicon"), true, false);
    palette.nodeTemplate(QStringLiteral("noicon"));
    palette.definition(QStringLiteral("broken"));
    // Elements left open, so the XML cannot be parsed and "Broken" must not be registered.
    palette.nodeTemplate(QStringLiteral("broken"), "<Node><DetailsScreen>");
    palette.definition(QStringLiteral("plain"));
    // Well-formed, but without a details screen. That is allowed: "PlainStore" is registered with
    // an empty msDetailsScreen.
    palette.nodeTemplate(QStringLiteral("plain"), "<Node/>");
    palette.list({{QStringLiteral("Remote File System"), QStringLiteral("share.def")},
                  {QStringLiteral("No Definition"), QString()},
                  {QStringLiteral("Missing"), QStringLiteral("missing.def")},
                  {QStringLiteral("No Icon"), QStringLiteral("noicon.def")},
                  {QStringLiteral("Broken"), QStringLiteral("broken.def")},
                  {QStringLiteral("Plain Store"), QStringLiteral("plain.def")}});
    // The returned list has each palette name in palette order, the refused ones included. Whether
    // a name is usable can be seen only in the registry.
    QStringList const names = loadForeignNodeTypes(palette.folder());
    EXPECT_EQ(names, (QStringList{QStringLiteral("Remote File System"), QStringLiteral("No Definition"),
                                  QStringLiteral("Missing"), QStringLiteral("No Icon"), QStringLiteral("Broken"),
                                  QStringLiteral("Plain Store")}));
    auto const& registry = foreignNodeTypes();
    // The key is the display name with its blanks taken out, which is the form that the node
    // manager uses as "Type"; msName keeps the blanks for display.
    ASSERT_TRUE(registry.contains(QStringLiteral("RemoteFileSystem")));
    ForeignerPointer const share = registry.value(QStringLiteral("RemoteFileSystem"));
    EXPECT_EQ(share->msName, QStringLiteral("Remote File System"));
    // The definition, icon and template become full paths in the palette's folder, while the
    // details screen stays the bare name from the template, since it is looked up in the GUI's own
    // folder.
    EXPECT_EQ(share->msDefinition, palette.folder() + QStringLiteral("/share.def"));
    EXPECT_EQ(share->msIconFile, palette.folder() + QStringLiteral("/share.png"));
    EXPECT_EQ(share->msTemplate, palette.folder() + QStringLiteral("/share.tpl"));
    EXPECT_EQ(share->msDetailsScreen, QStringLiteral("share.ui"));
    EXPECT_EQ(share->moIcon.availableSizes(), QList<QSize>{QSize(48, 48)});
    ASSERT_TRUE(registry.contains(QStringLiteral("PlainStore")));
    EXPECT_TRUE(registry.value(QStringLiteral("PlainStore"))->msDetailsScreen.isEmpty());
    for (char const* key : {"NoDefinition", "Missing", "NoIcon", "Broken"})
        EXPECT_FALSE(registry.contains(QLatin1String(key))) << key;
}

// ------------------------------------------------------------ entries

TEST(NodeAuthorizationEntries, IconAndTypeTextFollowHubStateLevelAndChassis)
{
    struct Case {
        char const* state;
        char const* level;
        char const* chassis;
        bool master;
        bool dr;
        char const* icon;
        char const* type;
    };
    Case const cases[] = {
        {"Connected", "Server", "Virtual", false, false, "server-vm-node-up.png", "ServerVirtual"},
        {"Authorized", "Server", "Server/Workstation", false, false, "server-node-up.png", "Server"},
        {"Unauthorized", "Workstation", "Virtual", false, false, "workstation-vm-node-up.png", "WorkstationVirtual"},
        {"Connecting", "Workstation", "Laptop", false, false, "laptop-node-up.png", "Laptop"},
        {"Connected", "Workstation", "Server/Workstation", false, false, "workstation-node-up.png", "Workstation"},
        {"Unavailable", "Server", "Virtual", false, false, "server-vm-node-down.png", "ServerVirtual"},
        {"Disconnecting", "Server", "Desktop", false, false, "server-node-down.png", "Server"},
        {"Unavailable", "Workstation", "Virtual", false, false, "workstation-vm-node-down.png", "WorkstationVirtual"},
        {"Unavailable", "Workstation", "Laptop", false, false, "laptop-node-down.png", "Laptop"},
        {"Disconnecting", "Workstation", "Tower", false, false, "workstation-node-down.png", "Workstation"},
        {"Connected", "", "Laptop", false, false, "node-unknown.png", "Unknown"},
        {"Unavailable", "Domain Controller", "Laptop", false, false, "node-unknown.png", "Unknown"},
        {"Unknown", "Server", "Virtual", false, false, "node-unknown.png", "Unknown"},
        {"Strange", "Workstation", "Laptop", false, false, "node-unknown.png", "Unknown"},
        {"Connected", "Server", "Virtual", true, false, "node-master.png", "ServerVirtual"},
        {"Disconnecting", "Server", "Virtual", true, false, "server-vm-node-down.png", "ServerVirtual"},
        {"Connected", "", "", true, false, "node-master.png", "Unknown"},
        {"Connected", "Server", "Virtual", true, true, "dr-node-up.png", "ServerVirtual"},
        {"Unavailable", "Workstation", "Laptop", false, true, "dr-node-down.png", "Laptop"},
        {"Unknown", "Workstation", "Laptop", false, true, "dr-node-down.png", "Unknown"},
    };
    NodeAuthorization::resetRegistration();
    NodeAuthorization page;
    // The page must know the master before the first node arrives, because the icon of an entry is
    // chosen when the entry is made.
    ASSERT_EQ(page.handleMasterName(reply(QStringLiteral("NodeMgrMasterReply"), {{"Name", QStringLiteral("m@1")}})),
              Quarn::eMsgResultHandled);
    ASSERT_EQ(page.masterName(), QStringLiteral("m@1"));
    int index = 0;
    for (Case const& c : cases) {
        Machine machine;
        // The arg call fills both places, so case 3 is named "n3@3" and shown as "n3". The master
        // keeps the name "m@1" through its cases and so is the same node changing, not a new one
        // each time.
        machine.name = c.master ? QStringLiteral("m@1") : QStringLiteral("n%1@%1").arg(index);
        machine.hubState = QLatin1String(c.state);
        machine.osLevel = QLatin1String(c.level);
        machine.chassis = QLatin1String(c.chassis);
        machine.disasterRecovery = c.dr;
        // Alternates the lists: case 14 puts the master among the authorized nodes, and case 15
        // moves it to the unauthorized ones. Both lists thus go through the same icon rule.
        machine.authorized = index % 2 == 0;
        // "Not handled" is the answer to a post even when the page has used it, so the return
        // value cannot tell whether the post was heard. The entry that is looked up next shows
        // that.
        EXPECT_EQ(page.handleNodeInfoChanged(nodeInfo({machine})), Quarn::eMsgResultNotHandled);
        QListWidget const* const list = machine.authorized ? page.authorizedList() : page.unauthorizedList();
        QListWidgetItem const* const item = entry(list, machine.name);
        ASSERT_NE(item, nullptr) << index;
        EXPECT_EQ(item->data(NodeAuthorization::ICON_FILE_ROLE).toString(), QLatin1String(c.icon)) << index;
        EXPECT_EQ(item->data(NodeAuthorization::TYPE_TEXT_ROLE).toString(), QLatin1String(c.type)) << index;
        EXPECT_EQ(item->data(NodeAuthorization::AUTHORIZED_ROLE).toUInt(), machine.authorized ? 1u : 0u);
        EXPECT_EQ(item->text(), machine.name.section(QLatin1Char('@'), 0, 0));
        EXPECT_FALSE(item->icon().isNull()) << index;
        // The static rule gives the same as the entry.
        QString iconFile;
        QString typeText;
        // Calls the rule directly with the stored attributes, so a difference between this and the
        // entry would point at the code that fills the entry.
        NodeAuthorization::nodeKind(*page.findNodeAtt(machine.name), page.masterName(), iconFile, typeText);
        EXPECT_EQ(iconFile, QLatin1String(c.icon)) << index;
        ++index;
    }
}

// With no one node or group selected, the attribute panel says what it is
// for rather than stand as an empty box.
TEST(NodeAuthorizationEntries, TheAttributePanelWithNothingSelectedSaysWhatItShows)
{
    NodeAuthorization page;
    auto* const panel = page.findChild<QStackedWidget*>();
    ASSERT_NE(panel, nullptr);
    QWidget* const shown = panel->currentWidget();
    ASSERT_NE(shown, nullptr);
    QStringList texts;
    // The text is searched for among all the labels of the visible page, so the test does not
    // depend on how the page is laid out.
    for (QLabel* label : shown->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Select one node or one group to see its attributes here.")))
        << texts.join(QLatin1Char('|')).toStdString();
}

TEST(NodeAuthorizationEntries, PostsReplaceEntriesAndRepliesNeedTheCookie)
{
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine beta(QStringLiteral("beta@0003"));
    // Sent as beta then alpha and expected as alpha then beta: the list sorts its entries and does
    // not keep the order of the message.
    page.handleNodeInfoChanged(nodeInfo({beta, alpha}));
    EXPECT_EQ(fullNames(page.unauthorizedList()), (QStringList{alpha.name, beta.name}));
    // A changed node moves to the other list, without a duplicate.
    alpha.authorized = true;
    alpha.hubState = QStringLiteral("Unavailable");
    // This post names alpha alone, and beta stays where it is. Alpha must leave one list and enter
    // the other with the icon for its new state, so the old entry has to be found by full name in
    // either list.
    page.handleNodeInfoChanged(nodeInfo({alpha}));
    EXPECT_EQ(fullNames(page.unauthorizedList()), QStringList{beta.name});
    EXPECT_EQ(fullNames(page.authorizedList()), QStringList{alpha.name});
    EXPECT_EQ(entry(page.authorizedList(), alpha.name)->data(NodeAuthorization::ICON_FILE_ROLE).toString(),
              QStringLiteral("server-node-down.png"));
    // Another screen's reply changes nothing; the page's own rebuilds both lists.
    Machine gamma(QStringLiteral("gamma@0004"));
    // Several screens may ask the node manager for node information, and the cookie tells a page
    // which replies are its own. This one comes from the right sender with a foreign cookie, so
    // the cookie alone is the reason for the refusal.
    page.handleNodeInfo(nodeInfo({gamma}, QStringLiteral("NodeInfoReply"), localNodeWarden(),
                                 QStringLiteral("OtherCookie")));
    EXPECT_EQ(fullNames(page.unauthorizedList()), QStringList{beta.name});
    EXPECT_EQ(fullNames(page.authorizedList()), QStringList{alpha.name});
    // The page's own reply is the complete truth, unlike a post: alpha and beta are not named in
    // it and must disappear.
    page.handleNodeInfo(nodeInfo({gamma}, QStringLiteral("NodeInfoReply")));
    EXPECT_EQ(fullNames(page.unauthorizedList()), QStringList{gamma.name});
    EXPECT_TRUE(fullNames(page.authorizedList()).isEmpty());
}

TEST(NodeAuthorizationEntries, OnlyThisMachinesNodeManagerIsHeard)
{
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    // The right machine with another context name, the counterpart of remoteNodeWarden. Together
    // the two show that machine and context must both match.
    MsgAddress const otherContext(Quarn::Context::address().machine(), QStringLiteral("Impostor"),
                                  QStringLiteral("Impostor"));
    for (MsgAddress const& source : {remoteNodeWarden(), otherContext}) {
        EXPECT_EQ(page.handleNodeInfoChanged(nodeInfo({alpha}, QStringLiteral("NodeMgrNotifyNodeInfoPost"), source)),
                  Quarn::eMsgResultNotHandled);
        page.handleNodeInfo(nodeInfo({alpha}, QStringLiteral("NodeInfoReply"), source));
        // The count has to be checked, since a post is answered with "not handled" in either case.
        EXPECT_EQ(page.unauthorizedList()->count(), 0);
        EXPECT_EQ(page.handleMasterName(reply(QStringLiteral("NodeMgrMasterReply"), {{"Name", alpha.name}}, source)),
                  Quarn::eMsgResultNotHandled);
        EXPECT_TRUE(page.masterName().isEmpty());
    }
    // The same post from the proper sender is heard, which shows that the sender was the reason
    // for the refusals above. It also gives the replies below an entry that they could wrongly
    // move or remove.
    page.handleNodeInfoChanged(nodeInfo({alpha}));
    ASSERT_EQ(page.unauthorizedList()->count(), 1);
    BoxRecorder boxes;
    for (MsgAddress const& source : {remoteNodeWarden(), otherContext}) {
        EXPECT_EQ(page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                                  {{"Name", alpha.name}, {"State", true}, {"Result", true}}, source)),
                  Quarn::eMsgResultNotHandled);
        EXPECT_EQ(page.handleNodeRemoveReply(reply(QStringLiteral("NodeMgrNodeRemoveReply"),
                                                   {{"Name", alpha.name}, {"Result", true}}, source)),
                  Quarn::eMsgResultNotHandled);
    }
    EXPECT_EQ(fullNames(page.unauthorizedList()), QStringList{alpha.name});
    // A refused reply must also stay silent, because a box would let any sender put text in front
    // of the user.
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

TEST(NodeAuthorizationEntries, AgentlessNodesNeedARegisteredType)
{
    Palette palette;
    palette.definition(QStringLiteral("share"));
    palette.nodeTemplate(QStringLiteral("share"));
    palette.list({{QStringLiteral("Test Share"), QStringLiteral("share.def")}});
    // Loaded before the node information arrives: a node whose type is unknown at that moment gets
    // no entry at all.
    loadForeignNodeTypes(palette.folder());
    NodeAuthorization page;
    Machine share(QStringLiteral("files"));
    share.hubState = QStringLiteral("Unknown");
    // A node without an agent reports no level or chassis. Its icon and text come from the
    // registered type instead of the state and chassis rule.
    share.osLevel.clear();
    share.chassis.clear();
    share.agentlessType = QStringLiteral("TestShare");
    share.definitionFile = QStringLiteral("files.for");
    Machine odd = share;
    odd.name = QStringLiteral("odd");
    // One letter short of the registered key, so "odd" must be left out of both lists; the type
    // has to match in full.
    odd.agentlessType = QStringLiteral("TestShar");
    Machine known = share;
    known.name = QStringLiteral("known");
    known.authorized = true;
    Machine agent(QStringLiteral("alpha@0002"));
    page.handleNodeInfoChanged(nodeInfo({share, odd, known, agent}));
    EXPECT_EQ(fullNames(page.unauthorizedList()), (QStringList{agent.name, share.name}));
    EXPECT_EQ(fullNames(page.authorizedList()), QStringList{known.name});
    QListWidgetItem const* const item = entry(page.unauthorizedList(), share.name);
    EXPECT_EQ(item->text(), share.name);
    EXPECT_EQ(item->data(NodeAuthorization::FOREIGNER_ROLE).toString(), QStringLiteral("foreigner"));
    // Equal cache keys mean the same icon data, so the entry shows the type's own icon and not one
    // that merely looks like it.
    EXPECT_EQ(item->icon().cacheKey(), foreignNodeTypes().value(QStringLiteral("TestShare"))->moIcon.cacheKey());
    // The authorized entry names no menu, although it is of the same type: editing and removing
    // are offered for unauthorized nodes.
    EXPECT_FALSE(entry(page.authorizedList(), known.name)->data(NodeAuthorization::MENU_ROLE).isValid());
    // Right-click menus: "Edit Item" and "Remove Item" on the agentless node,
    // "Remove Item" only on the agent.
    EXPECT_EQ(actionTexts(page.unauthorizedList()->menuActionsFor(item)),
              (QStringList{QStringLiteral("Edit Item"), QStringLiteral("Remove Item")}));
    EXPECT_EQ(actionTexts(page.unauthorizedList()->menuActionsFor(entry(page.unauthorizedList(), agent.name))),
              QStringList{QStringLiteral("Remove Item")});
    // Its attribute page shows the type's display name.
    page.unauthorizedList()->setCurrentItem(entry(page.unauthorizedList(), share.name));
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.foreignerAttIndex());
    auto const labels = page.attributePanel()->currentWidget()->findChildren<QLabel*>();
    QStringList texts;
    for (QLabel const* label : labels)
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Test Share"))) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Agentless/Hardware Node")));
}

// The panel has three uses here: its multi-select page when none or several entries are selected,
// the node page for one entry, and the group page elsewhere. The two lists share one selection, so
// choosing in one must clear the other.
TEST(NodeAuthorizationEntries, AttributePanelFollowsTheSelection)
{
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    alpha.osLevel = QStringLiteral("Workstation");
    alpha.chassis = QStringLiteral("Laptop");
    Machine beta(QStringLiteral("beta@0003"));
    beta.bits = 32;
    Machine gamma(QStringLiteral("gamma@0004"));
    gamma.authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha, beta, gamma}));
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.multiSelectIndex());
    EXPECT_FALSE(page.authorizeButton()->isEnabled());

    page.unauthorizedList()->setCurrentItem(entry(page.unauthorizedList(), alpha.name));
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.nodeAttIndex());
    // The value fields are in a fixed order: 0 full name, 1 chassis, 2 level, 3 operating system,
    // 4 the "Version" text. The later checks use the same numbers.
    EXPECT_EQ(page.nodeValue(0)->text(), alpha.name);
    EXPECT_EQ(page.nodeValue(1)->text(), QStringLiteral("Laptop"));
    EXPECT_EQ(page.nodeValue(2)->text(), QStringLiteral("Workstation"));
    // Put together from "Linux", the bits and "Debian". Only the 64-bit node gets the "x64" in the
    // middle; beta, with 32, shows "Linux Debian".
    EXPECT_EQ(page.nodeValue(3)->text(), QStringLiteral("Linux x64 Debian"));
    EXPECT_EQ(page.nodeValue(4)->text(), QStringLiteral("4.2"));
    ASSERT_EQ(page.addressBox()->count(), 2);
    EXPECT_EQ(page.addressBox()->itemText(1), QStringLiteral("host.example"));
    EXPECT_TRUE(page.authorizeButton()->isEnabled());
    page.unauthorizedList()->setCurrentItem(entry(page.unauthorizedList(), beta.name));
    EXPECT_EQ(page.nodeValue(3)->text(), QStringLiteral("Linux Debian"));

    // One entry in each list in turn leaves only the last selected.
    page.authorizedList()->setCurrentItem(entry(page.authorizedList(), gamma.name));
    EXPECT_TRUE(page.unauthorizedList()->selectedItems().isEmpty());
    EXPECT_EQ(page.nodeValue(0)->text(), gamma.name);
    EXPECT_TRUE(page.deauthorizeButton()->isEnabled());
    EXPECT_FALSE(page.authorizeButton()->isEnabled());
    // Two unauthorized entries empty the panel.
    page.unauthorizedList()->selectAll();
    EXPECT_TRUE(page.authorizedList()->selectedItems().isEmpty());
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.multiSelectIndex());
    // The fields of the hidden node page are emptied too, so that old values cannot be seen when
    // the page comes back.
    EXPECT_TRUE(page.nodeValue(0)->text().isEmpty());
    // A node never described shows the node page with empty values.
    page.showNodeAttributes(QStringLiteral("never@0009"));
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.nodeAttIndex());
    EXPECT_TRUE(page.nodeValue(0)->text().isEmpty());
    EXPECT_EQ(page.addressBox()->count(), 0);
}

// ------------------------------------------------------------ replies

TEST(NodeAuthorizationReplies, AuthorizeRepliesMoveEntriesAndAFailureRefreshes)
{
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine beta(QStringLiteral("beta@0003"));
    page.handleNodeInfoChanged(nodeInfo({alpha, beta}));
    page.unauthorizedList()->selectAll();
    // Asks for both nodes, but just beta is answered below. The first reply already ends the wait
    // cursor, and alpha stays where it was until its own reply.
    page.moveNodesToAuth();
    EXPECT_EQ(page.cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                              {{"Name", beta.name}, {"State", true}, {"Result", true}})),
              Quarn::eMsgResultHandled);
    EXPECT_EQ(fullNames(page.authorizedList()), QStringList{beta.name});
    EXPECT_EQ(fullNames(page.unauthorizedList()), QStringList{alpha.name});
    EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
    // "State" false with "Result" true is a successful deauthorization, so beta goes back and is
    // sorted in after alpha.
    page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                    {{"Name", beta.name}, {"State", false}, {"Result", true}}));
    EXPECT_EQ(fullNames(page.unauthorizedList()), (QStringList{alpha.name, beta.name}));

    BoxRecorder boxes;
    // The replies above have already restored the cursor, so it is set again by hand to show that
    // a failure restores it as well.
    page.setCursor(Qt::WaitCursor);
    page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                    {{"Name", alpha.name},
                                     {"State", true},
                                     {"Result", false},
                                     {"String", QStringLiteral("Attempt to authorize unavailable node")}}));
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Authorization Failure: Failed to authorize / deauthorize "
                                                        "node alpha\n(Attempt to authorize unavailable node)")});
    // After a failure the page no longer relies on what it shows: it empties the lists, to be
    // filled by fresh node information. Nothing has filled them yet when the count is read here.
    EXPECT_EQ(page.unauthorizedList()->count(), 0);
    EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);
}

// The file name in "AgentlessDetails" comes from a message, so it must not reach outside the
// saved-work folder. The entry itself goes in each case; the name decides just about the file.
TEST(NodeAuthorizationReplies, RemovalDeletesOnlyABareDefinitionFileInTheSavedWork)
{
    Palette palette;
    palette.definition(QStringLiteral("share"));
    palette.nodeTemplate(QStringLiteral("share"));
    palette.list({{QStringLiteral("Removal Share"), QStringLiteral("share.def")}});
    loadForeignNodeTypes(palette.folder());
    QDir const saves(uiSavesPath());
    ASSERT_TRUE(saves.exists());
    auto const touch = [](QString const& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write("x");
    };
    touch(saves.filePath(QStringLiteral("files.for")));
    // Lies one level above the saved work, exactly where "../x.for" leads from there. If the name
    // were simply appended to the folder, this file would be deleted.
    touch(QFileInfo(saves.path()).dir().filePath(QStringLiteral("x.for")));

    NodeAuthorization page;
    QSignalSpy removed(&page, &NodeAuthorization::nodeRemoved);
    Machine files(QStringLiteral("files"));
    files.agentlessType = QStringLiteral("RemovalShare");
    files.definitionFile = QStringLiteral("files.for");
    Machine sneaky = files;
    sneaky.name = QStringLiteral("sneaky");
    sneaky.definitionFile = QStringLiteral("../x.for");
    Machine alpha(QStringLiteral("alpha@0002"));
    page.handleNodeInfoChanged(nodeInfo({files, sneaky, alpha}));
    ASSERT_EQ(page.unauthorizedList()->count(), 3);

    // The last of the three is a node with an agent, which has no definition file: its removal
    // must work without one.
    for (QString const& name : {files.name, sneaky.name, alpha.name})
        page.handleNodeRemoveReply(
            reply(QStringLiteral("NodeMgrNodeRemoveReply"), {{"Name", name}, {"Result", true}, {"String", QString()}}));
    EXPECT_EQ(page.unauthorizedList()->count(), 0);
    EXPECT_FALSE(saves.exists(QStringLiteral("files.for")));
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(saves.path()).dir().filePath(QStringLiteral("x.for"))));
    ASSERT_EQ(removed.size(), 3);
    EXPECT_EQ(removed.at(0).at(0).toString(), files.name);

    BoxRecorder boxes;
    // Alpha was removed by the loop above, so a second success reply finds no entry and says so,
    // without another nodeRemoved signal.
    page.handleNodeRemoveReply(reply(QStringLiteral("NodeMgrNodeRemoveReply"),
                                     {{"Name", alpha.name}, {"Result", true}, {"String", QString()}}));
    // Alpha is still unlisted here, yet the box gives the node manager's reason and not "not
    // found": a failed result is looked at first.
    page.handleNodeRemoveReply(
        reply(QStringLiteral("NodeMgrNodeRemoveReply"),
              {{"Name", alpha.name}, {"Result", false}, {"String", QStringLiteral("Attempt to remove authorized node")}}));
    EXPECT_EQ(boxes.mtTexts, (QStringList{QStringLiteral("Cannot remove node: Node requested for removal not found"),
                                          QStringLiteral("Cannot remove node: Failed to remove node\nAttempt to "
                                                         "remove authorized node")}));
    EXPECT_EQ(removed.size(), 3);
}

// A name is deleted only if it is a bare name ending in ".for" with something before the dot, and
// leads to a regular file directly in the saved work. Each case breaks one of these conditions,
// apart from "good.for"; "absent.for" shows that a file that is not there counts as not deleted.
TEST(NodeAuthorizationReplies, DefinitionFileNamesAreCheckedBeforeDeletion)
{
    QDir const saves(uiSavesPath());
    ASSERT_TRUE(saves.mkpath(QStringLiteral("dir.for")));
    ASSERT_TRUE(saves.mkpath(QStringLiteral("sub")));
    for (char const* name : {"good.for", "sub/inner.for", "notes.txt", ".for"}) {
        QFile file(saves.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFile outside(QFileInfo(saves.path()).dir().filePath(QStringLiteral("outside.for")));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    // The link itself lies in the folder and has a proper name, but it leads outside. Neither the
    // link nor its target may go.
    ASSERT_TRUE(QFile::link(outside.fileName(), saves.filePath(QStringLiteral("link.for"))));
    struct Case {
        char const* name;
        bool deleted;
        // The path that must still be there afterwards, relative to the saved work; null when
        // there is nothing to look at.
        char const* kept;
    };
    Case const cases[] = {{"good.for", true, nullptr},
                          {"../outside.for", false, "../outside.for"},
                          {"sub/inner.for", false, "sub/inner.for"},
                          {"notes.txt", false, "notes.txt"},
                          {"dir.for", false, "dir.for"},
                          {".", false, nullptr},
                          {"..", false, nullptr},
                          {"", false, nullptr},
                          {".for", false, ".for"},
                          {"link.for", false, "link.for"},
                          {"absent.for", false, nullptr}};
    for (Case const& c : cases) {
        EXPECT_EQ(NodeAuthorization::deleteDefinitionFile(QLatin1String(c.name)), c.deleted) << c.name;
        // For "link.for", exists follows the link to its target, so isSymLink is asked as well in
        // order to see the link itself.
        if (c.kept)
            EXPECT_TRUE(QFileInfo(saves.filePath(QLatin1String(c.kept))).exists() ||
                        QFileInfo(saves.filePath(QLatin1String(c.kept))).isSymLink())
                << c.name;
    }
    EXPECT_TRUE(outside.exists());
    EXPECT_FALSE(saves.exists(QStringLiteral("good.for")));
}

TEST(NodeAuthorizationRequests, NodesInUseAreNotDeauthorized)
{
    NodeAuthorization page;
    QDir const saves(uiSavesPath());
    QFile flow(saves.filePath(QStringLiteral("inuse.dfl")));
    ASSERT_TRUE(flow.open(QIODevice::WriteOnly));
    // The saved data flow names beta alone. A node counts as in use when saved work mentions it by
    // full name.
    flow.write("<DataFlow><Node name=\"beta@0003\"/></DataFlow>");
    flow.close();
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine beta(QStringLiteral("beta@0003"));
    Machine gamma(QStringLiteral("gamma@0004"));
    for (Machine* machine : {&alpha, &beta, &gamma})
        machine->authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha, beta, gamma}));
    page.authorizedList()->selectAll();
    BoxRecorder boxes;
    page.moveNodesToUnauth();
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Deauthorize Node: The following node(s) are in use:\nbeta\n")});
    // The box does not stop the whole action: the wait cursor shows that requests were sent for
    // the remaining nodes, alpha and gamma.
    EXPECT_EQ(page.cursor().shape(), Qt::WaitCursor);
    // The folder is shared with the other tests, where this file would still mark beta as in use.
    QFile::remove(flow.fileName());
}

// The button follows the field in both directions, so a discovery cannot be started without an
// address.
TEST(NodeAuthorizationRequests, DiscoverFollowsTheLineEdit)
{
    NodeAuthorization page;
    EXPECT_FALSE(page.discoverButton()->isEnabled());
    page.discoverEdit()->setText(QStringLiteral("host.example"));
    EXPECT_TRUE(page.discoverButton()->isEnabled());
    page.discoverEdit()->clear();
    EXPECT_FALSE(page.discoverButton()->isEnabled());
}

// A discovery says what came of it: the node that answered, or that none
// did within the wait, in a box and under the field.
TEST(NodeAuthorizationRequests, DiscoverySaysWhichNodeAnsweredOrThatNoneDid)
{
    // The wait is a static setting in milliseconds and so holds for the pages of all later tests;
    // it is put back to 30000 at the end. With 1000 the failure text reads "within 1 second".
    NodeAuthorization::setDiscoverWait(1000);
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    // Alpha is listed before the discovery starts, which is what makes a later post about it no
    // answer.
    page.handleNodeInfoChanged(nodeInfo({alpha}));
    EXPECT_TRUE(page.discoverStatus()->isHidden());
    BoxRecorder boxes;

    page.discoverEdit()->setText(QStringLiteral("192.0.2.7"));
    page.discoverButton()->click();
    EXPECT_FALSE(page.discoverStatus()->isHidden());
    EXPECT_EQ(page.discoverStatus()->text(), QStringLiteral("Discovering 192.0.2.7..."));
    // A post about a node listed before is no answer; a node new to the list is.
    page.handleNodeInfoChanged(nodeInfo({alpha}));
    EXPECT_EQ(page.discoverStatus()->text(), QStringLiteral("Discovering 192.0.2.7..."));
    Machine beta(QStringLiteral("beta@0003"));
    page.handleNodeInfoChanged(nodeInfo({beta}));
    EXPECT_EQ(page.discoverStatus()->text(),
              QStringLiteral("beta answered: select it under Unauthorized Nodes and authorize it to admit it."));
    // The answered discovery says nothing more once its wait would have ended.
    QTest::qWait(1500);
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

    page.discoverEdit()->setText(QStringLiteral("192.0.2.8"));
    page.discoverButton()->click();
    // Both nodes are known by now, so neither post answers the second discovery and its wait has
    // to run out.
    page.handleNodeInfoChanged(nodeInfo({alpha, beta}));
    // Runs the event loop until the box has been recorded. The limit of 10 seconds is far above
    // the wait of one second, to leave room on a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&boxes] { return !boxes.mtTexts.isEmpty(); }, 10000));
    EXPECT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_EQ(boxes.mtTexts.first(),
              QStringLiteral("Discover Node: No new node answered 192.0.2.8 within 1 second.\n\nCheck that its suite "
                             "runs, that this machine reaches it on its link port (30304 unless set) and that it has "
                             "this suite's key (a node with another key logs \"proof does not match\" on its own "
                             "side)."));
    EXPECT_EQ(page.discoverStatus()->text(), QStringLiteral("No new node answered 192.0.2.8."));
    // A node that comes after the wait ended is listed, without a word.
    Machine gamma(QStringLiteral("gamma@0004"));
    page.handleNodeInfoChanged(nodeInfo({gamma}));
    EXPECT_EQ(page.discoverStatus()->text(), QStringLiteral("No new node answered 192.0.2.8."));
    NodeAuthorization::setDiscoverWait(30000);
}

// ------------------------------------------------------------ groups

namespace {

// Gives empty bytes for a file that cannot be opened, so no test has to check the opening itself.
QByteArray fileText(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Finds a group by its displayed name among the top-level items; the children of those are the
// member nodes. Gives nullptr when there is no such group, which the tests use to show that one
// was not made or was deleted.
QTreeWidgetItem* groupItem(NodeAuthorization const& page, QString const& name)
{
    for (int top = 0; top < page.groupTree()->topLevelItemCount(); ++top) {
        if (page.groupTree()->topLevelItem(top)->text(0) == name)
            return page.groupTree()->topLevelItem(top);
    }
    return nullptr;
}

// Accepts a null group and gives an empty list for it, so the result of groupItem can be passed on
// directly.
QStringList memberNames(QTreeWidgetItem const* group)
{
    QStringList out;
    for (int child = 0; group && child < group->childCount(); ++child)
        out << group->child(child)->data(0, NodeAuthorization::FULL_NAME_ROLE).toString();
    return out;
}

// Removes the group files a test made.
struct GroupFiles {
    ~GroupFiles()
    {
        QDir saves(uiSavesPath());
        // The pattern "*.res*" also takes "Servers.res.tmp", which some tests make as a folder to
        // block a write. That is why folders and files are removed in different ways.
        for (QString const& file : saves.entryList({QStringLiteral("*.res*"), QStringLiteral("*.dfl")}))
            QFileInfo(saves.filePath(file)).isDir() ? QDir(saves.filePath(file)).removeRecursively()
                                                    : QFile::remove(saves.filePath(file));
    }
};

// The "Monitor" entries that came in since the last call, one line each:
// level, text, values and tags. A marker logged after the change comes in
// after them.
QStringList monitorEntries()
{
    // Static, so that each marker text is new across all tests and a marker from an earlier call
    // cannot end the wait too soon.
    static int marker = 0;
    QString const text = QStringLiteral("groups %1").arg(++marker);
    EXPECT_TRUE(LogKeeperStandIn::logMarker(text));
    EXPECT_TRUE(gpoLogKeeper->waitForMarker(text)) << text.toStdString();
    QStringList out;
    for (LogEntryS const& entry : gpoLogKeeper->entries(QStringLiteral("Monitor"))) {
        QString line = QString::number(entry.muiLevel) + QStringLiteral(" | ") + entry.msText;
        for (auto it = entry.mtValues.constBegin(); it != entry.mtValues.constEnd(); ++it)
            line += QStringLiteral(" | ") + it.key() + QLatin1Char('=') + it.value();
        for (auto it = entry.mtTags.constBegin(); it != entry.mtTags.constEnd(); ++it)
            line += QStringLiteral(" | ") + it.key() + QLatin1Char('=') + it.value();
        out << line;
    }
    // Starts the next call from nothing. Some tests call this function just for this effect, to
    // drop the entries of their preparation.
    gpoLogKeeper->clear();
    return out;
}

std::string joined(QStringList const& lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// The saved-work folder bound read-only onto itself while it lives: no
// file can be made, written, renamed or removed in it, root or not.
class ReadOnlySaves {
public:
    ReadOnlySaves() : mqPath(QFile::encodeName(uiSavesPath()))
    {
        mbMounted = ::mount(mqPath.constData(), mqPath.constData(), nullptr, MS_BIND, nullptr) == 0;
        // Two calls are needed: Linux ignores the read-only flag when the bind mount is first
        // made, and applies it on a remount of that bind.
        if (mbMounted)
            mbReadOnly = ::mount(nullptr, mqPath.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlySaves()
    {
        // Depends on mbMounted and not on mbReadOnly: if just the remount failed, the bind is
        // still there and has to go. MNT_DETACH takes the mount away even if something in it is
        // still open.
        if (mbMounted)
            ::umount2(mqPath.constData(), MNT_DETACH);
    }
    bool isReadOnly() const { return mbReadOnly; }

private:
    QByteArray const mqPath;
    bool mbMounted = false;
    bool mbReadOnly = false;
};

} // namespace

// Takes one group through its whole life: made, refused twice under bad names, filled, read back
// by a second page, thinned by a deauthorization and emptied through the tree. The signal count,
// the file and the log are compared along the way.
TEST(NodeAuthorizationGroups, GroupsAreMadeFilledAndEmptiedThroughTheirFiles)
{
    GroupFiles cleanup;
    NodeAuthorization page;
    QSignalSpy saved(&page, &NodeAuthorization::groupsSaved);
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine beta(QStringLiteral("beta@0003"));
    // Makes beta unfit to be a source, so adding it must leave it out and name it in the summary.
    beta.disasterRecovery = true;
    Machine gamma(QStringLiteral("gamma@0004"));
    gamma.osLevel = QStringLiteral("Workstation");
    for (Machine* machine : {&alpha, &beta, &gamma})
        machine->authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha, beta, gamma}));

    BoxRecorder boxes;
    EXPECT_FALSE(page.createGroupButton()->isEnabled());
    page.groupNameEdit()->setText(QStringLiteral("Servers"));
    page.groupDescriptionEdit()->setText(QStringLiteral("Rack A"));
    QTest::mouseClick(page.createGroupButton(), Qt::LeftButton);
    QTreeWidgetItem* const group = groupItem(page, QStringLiteral("Servers"));
    ASSERT_NE(group, nullptr);
    // The file is named after the group, which is why a name containing "/" is refused, and also
    // one that differs from an existing name in letter case only.
    QString const path = QDir(uiSavesPath()).filePath(QStringLiteral("Servers.res"));
    EXPECT_EQ(group->data(0, NodeAuthorization::GROUP_PATH_ROLE).toString(), path);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(saved.size(), 1);
    EXPECT_EQ(page.attributePanel()->currentIndex(), page.groupAttIndex());
    // Making a group is no change of its members.
    EXPECT_EQ(monitorEntries(), QStringList());
    // A name that differs in letter case only, and one with a "/" in it.
    page.groupNameEdit()->setText(QStringLiteral("servers"));
    page.addGroup();
    page.groupNameEdit()->setText(QStringLiteral("a/b"));
    page.addGroup();
    EXPECT_EQ(page.groupTree()->topLevelItemCount(), 1);
    ASSERT_EQ(boxes.mtTexts.size(), 2);
    EXPECT_TRUE(boxes.mtTexts.at(0).startsWith(QStringLiteral("Duplicate Group Name: ")));
    EXPECT_TRUE(boxes.mtTexts.at(1).startsWith(QStringLiteral("Error: Group name is invalid.")));
    boxes.mtTexts.clear();

    // alpha first, then all three: alpha is a member, beta does disaster
    // recovery, gamma joins; no box for a selection of several.
    page.groupTree()->setCurrentItem(group);
    page.authorizedList()->setCurrentItem(entry(page.authorizedList(), alpha.name));
    ASSERT_TRUE(page.addToGroupButton()->isEnabled());
    page.addNodesToGroup();
    // Each address from machineList is followed by a blank, and the line ends there, so this is
    // the tail of each node's line in the summaries.
    QString const addresses = QStringLiteral(": 10.0.0.1 host.example \n");
    QStringList const first = monitorEntries();
    // One entry of level 1 for the node, with tags that name the action, and one of level 2 that
    // sums up the whole action. The texts keep their placeholders; the values travel beside them.
    EXPECT_EQ(first,
              (QStringList{QStringLiteral("1 | Node %1s was added to group %2s | %1s=alpha | %2s=Servers | "
                                          "GroupAction=Add | GroupName=Servers | GroupNode=alpha"),
                           QStringLiteral("2 | %1i node was added to group %2s %3p | %1i=1 | %2s=Servers | "
                                          "%3p=Added node(s):\n\n- alpha") +
                               addresses}))
        << joined(first);
    page.authorizedList()->selectAll();
    // The target group is the one selected in the tree, while the nodes come from the list, so
    // both selections have to stand at the same time.
    page.groupTree()->setCurrentItem(group);
    page.addNodesToGroup();
    // Three nodes were selected, one joined: alpha must not appear twice and beta must not appear
    // at all. The count in the summary is accordingly 1 and not 3.
    EXPECT_EQ(memberNames(group), (QStringList{alpha.name, gamma.name}));
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    // One entry for the node that joined, and one summary with all three
    // sections: added, not capable, already in.
    QStringList const entries = monitorEntries();
    EXPECT_EQ(entries,
              (QStringList{QStringLiteral("1 | Node %1s was added to group %2s | %1s=gamma | %2s=Servers | "
                                          "GroupAction=Add | GroupName=Servers | GroupNode=gamma"),
                           QStringLiteral("2 | %1i node was added to group %2s %3p | %1i=1 | %2s=Servers | "
                                          "%3p=Added node(s):\n\n- gamma") +
                               addresses +
                               QStringLiteral("\n\nThe following node(s) are not capable of being a source:\n\n"
                                              "- beta") +
                               addresses +
                               QStringLiteral("\n\nThe following node(s) were already in the group:\n\n- alpha") +
                               addresses}))
        << joined(entries);
    EXPECT_EQ(fileText(path).toStdString(), "<root>\n    <Group name=\"Servers\" type=\"Mixed\">\n"
                                            "        <Node name=\"alpha@0002\" type=\"Server\"/>\n"
                                            "        <Node name=\"gamma@0004\" type=\"Workstation\"/>\n"
                                            "    </Group>\n    <Description value=\"Rack A\"/>\n</root>\n");
    // Three saves: the group made, alpha added and gamma added. The two refused names have given
    // no signal.
    EXPECT_EQ(saved.size(), 3);

    // A page made later reads the group back.
    {
        // This page gets no node information, so members, display names and the description can
        // come from nothing but the file. "gamma" is cut from the stored "gamma@0004".
        NodeAuthorization again;
        QTreeWidgetItem const* const loaded = groupItem(again, QStringLiteral("Servers"));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(memberNames(loaded), (QStringList{alpha.name, gamma.name}));
        EXPECT_EQ(loaded->child(1)->text(0), QStringLiteral("gamma"));
        EXPECT_EQ(again.groupDescription(QStringLiteral("Servers")), QStringLiteral("Rack A"));
    }

    // Deauthorizing a member rewrites every group file.
    page.groupNameEdit()->setText(QStringLiteral("Empty"));
    page.addGroup();
    QString const emptyPath = QDir(uiSavesPath()).filePath(QStringLiteral("Empty.res"));
    // Gamma was never in this group, so if the file is back after the reply, the page has
    // rewritten all group files and not just those that had the node.
    QFile::remove(emptyPath);
    page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                    {{"Name", gamma.name}, {"State", false}, {"Result", true}}));
    EXPECT_EQ(memberNames(groupItem(page, QStringLiteral("Servers"))), QStringList{alpha.name});
    EXPECT_TRUE(fileText(path).contains("type=\"Server\""));
    EXPECT_FALSE(fileText(path).contains("gamma"));
    EXPECT_TRUE(QFileInfo::exists(emptyPath));

    // The last member leaves through the tree: one entry and its summary.
    EXPECT_EQ(monitorEntries(), QStringList());
    QTreeWidgetItem* const servers = groupItem(page, QStringLiteral("Servers"));
    ASSERT_EQ(servers->childCount(), 1);
    page.groupTree()->clearSelection();
    // Selects the member itself, not its group: the button for removing a node from its group is
    // expected to be enabled by that.
    servers->child(0)->setSelected(true);
    ASSERT_TRUE(page.removeFromGroupButton()->isEnabled());
    page.removeSelectedNodeFromGroup();
    EXPECT_EQ(servers->childCount(), 0);
    EXPECT_FALSE(fileText(path).contains("alpha"));
    QStringList const removed = monitorEntries();
    EXPECT_EQ(removed,
              (QStringList{QStringLiteral("1 | Node %1s was removed from group %2s | %1s=alpha | %2s=Servers | "
                                          "GroupAction=Remove | GroupName=Servers | GroupNode=alpha"),
                           QStringLiteral("2 | %1i node was removed from group %2s %3p | %1i=1 | %2s=Servers | "
                                          "%3p=Removed node(s):\n\n- alpha") +
                               addresses}))
        << joined(removed);
}

// The group file the page writes is one the rules compiler reads: a policy
// assigned to the group gives rules to each of its members.
TEST(NodeAuthorizationGroups, TheRulesCompilerGivesAGroupsPolicyToItsMembers)
{
    GroupFiles cleanup;
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine gamma(QStringLiteral("gamma@0004"));
    gamma.osLevel = QStringLiteral("Workstation");
    // Authorized like the others but never put into the group. It shows that the rules come from
    // the membership and not from being known.
    Machine delta(QStringLiteral("delta@0005"));
    for (Machine* machine : {&alpha, &gamma, &delta})
        machine->authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha, gamma, delta}));
    BoxRecorder boxes;
    page.groupNameEdit()->setText(QStringLiteral("Servers"));
    QTest::mouseClick(page.createGroupButton(), Qt::LeftButton);
    QTreeWidgetItem* const group = groupItem(page, QStringLiteral("Servers"));
    ASSERT_NE(group, nullptr);
    for (Machine const* machine : {&alpha, &gamma}) {
        // The group is selected anew for each node, as addNodesToGroup works on what is selected
        // at that moment.
        page.groupTree()->setCurrentItem(group);
        page.authorizedList()->setCurrentItem(entry(page.authorizedList(), machine->name));
        page.addNodesToGroup();
    }
    ASSERT_EQ(memberNames(group), (QStringList{alpha.name, gamma.name}));
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

    RulesCompileHome home;
    // The compiler gets the very file that the page has written, so a change in the format on
    // either side shows up here.
    ASSERT_TRUE(home.copyIn(QDir(uiSavesPath()).filePath(QStringLiteral("Servers.res"))));
    for (Machine const* machine : {&alpha, &gamma, &delta})
        ASSERT_TRUE(home.addMachine(machine->name));
    ASSERT_TRUE(home.assign(QStringLiteral("lockdown"), QStringLiteral("ResourceGroup"), QStringLiteral("Servers")));
    QString errors;
    EXPECT_EQ(home.compile(errors), 0) << errors.toStdString();
    // The exit status and the messages are checked separately, so a compile that ends with 0 but
    // reports an error does not pass.
    EXPECT_FALSE(errors.contains(QStringLiteral("Error"))) << errors.toStdString();
    for (Machine const* machine : {&alpha, &gamma})
        EXPECT_TRUE(QFileInfo(home.rules(machine->name)).isDir()) << machine->name.toStdString();
    // A machine outside the group gets nothing.
    EXPECT_FALSE(QFileInfo::exists(home.rules(delta.name)));
}

TEST(NodeAuthorizationGroups, AGroupThatCannotBeWrittenIsLeftAsItWas)
{
    GroupFiles cleanup;
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    alpha.authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha}));
    page.groupNameEdit()->setText(QStringLiteral("Servers"));
    page.addGroup();
    QTreeWidgetItem* const group = groupItem(page, QStringLiteral("Servers"));
    ASSERT_NE(group, nullptr);
    QString const path = QDir(uiSavesPath()).filePath(QStringLiteral("Servers.res"));
    // The content with no members; the failed change has to leave exactly these bytes.
    QByteArray const before = fileText(path);
    // The temporary file's name is taken by a folder: no write can succeed.
    ASSERT_TRUE(QDir(uiSavesPath()).mkdir(QStringLiteral("Servers.res.tmp")));
    // Made after the group was created, so that creation is not counted and 0 means that the
    // failed change gave no signal.
    QSignalSpy saved(&page, &NodeAuthorization::groupsSaved);
    BoxRecorder boxes;
    page.groupTree()->setCurrentItem(group);
    page.authorizedList()->setCurrentItem(entry(page.authorizedList(), alpha.name));
    page.addNodesToGroup();
    // The tree must not run ahead of the file: a member that could not be saved is not shown.
    EXPECT_EQ(group->childCount(), 0);
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error: Failed to save group Servers")});
    EXPECT_EQ(saved.size(), 0);
    EXPECT_EQ(fileText(path), before);
    // Nor is a new group made whose file cannot be written.
    ASSERT_TRUE(QDir(uiSavesPath()).mkdir(QStringLiteral("Other.res.tmp")));
    page.groupNameEdit()->setText(QStringLiteral("Other"));
    page.addGroup();
    EXPECT_EQ(groupItem(page, QStringLiteral("Other")), nullptr);
    EXPECT_EQ(saved.size(), 0);
}

// The saved-work folder itself read-only: every change of a group is refused
// with its box, the tree stays as it was, and nothing is logged or saved.
TEST(NodeAuthorizationGroups, EveryGroupChangeIsRefusedWhileTheSavedWorkFolderIsReadOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding a folder read-only needs root";
    GroupFiles cleanup;
    NodeAuthorization page;
    Machine alpha(QStringLiteral("alpha@0002"));
    Machine beta(QStringLiteral("beta@0003"));
    for (Machine* machine : {&alpha, &beta})
        machine->authorized = true;
    page.handleNodeInfoChanged(nodeInfo({alpha, beta}));
    BoxRecorder boxes;
    // Both groups have to be made while the folder can still be written. "Empty" serves for the
    // deletion and "Servers", with alpha in it, for the changes of members.
    for (char const* name : {"Empty", "Servers"}) {
        page.groupNameEdit()->setText(QLatin1String(name));
        page.addGroup();
    }
    QTreeWidgetItem* const group = groupItem(page, QStringLiteral("Servers"));
    ASSERT_NE(group, nullptr);
    page.groupTree()->setCurrentItem(group);
    page.authorizedList()->setCurrentItem(entry(page.authorizedList(), alpha.name));
    page.addNodesToGroup();
    ASSERT_EQ(memberNames(group), QStringList{alpha.name});
    ASSERT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    // Drops the entry and the summary that adding alpha has logged, so that the checks below start
    // from an empty log.
    monitorEntries();
    QString const path = QDir(uiSavesPath()).filePath(QStringLiteral("Servers.res"));
    QString const emptyPath = QDir(uiSavesPath()).filePath(QStringLiteral("Empty.res"));
    QByteArray const before = fileText(path);

    // Declared after the page and the cleanup object, so the folder becomes writable again before
    // GroupFiles removes its files.
    ReadOnlySaves readOnly;
    ASSERT_TRUE(readOnly.isReadOnly()) << std::strerror(errno);
    {
        // Proves that the folder really refuses writes. If it did not, the refusals below would
        // come from something else, or not at all.
        QFile probe(QDir(uiSavesPath()).filePath(QStringLiteral("probe")));
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly));
    }
    QSignalSpy saved(&page, &NodeAuthorization::groupsSaved);
    QString const refused = QStringLiteral("Error: Failed to save group %1");
    // One attempted change with the boxes it must bring up. The same checks follow each of them,
    // and since each attempt must leave all as it was, the next can start from the same state.
    struct Change {
        char const* what;
        std::function<void()> act;
        QStringList boxes;
    } const changes[] = {
        {"a node joins",
         [&] {
             page.groupTree()->setCurrentItem(group);
             page.authorizedList()->setCurrentItem(entry(page.authorizedList(), beta.name));
             page.addNodesToGroup();
         },
         {refused.arg(QStringLiteral("Servers"))}},
        {"a member leaves",
         [&] {
             page.groupTree()->clearSelection();
             // Alpha is still the first child here: the refused joining of beta before this has
             // changed nothing in the tree.
             group->child(0)->setSelected(true);
             page.removeSelectedNodeFromGroup();
         },
         {refused.arg(QStringLiteral("Servers"))}},
        {"a group is made",
         [&] {
             page.groupNameEdit()->setText(QStringLiteral("Other"));
             page.addGroup();
         },
         {refused.arg(QStringLiteral("Other"))}},
        {"an empty group is deleted",
         [&] {
             page.groupTree()->clearSelection();
             groupItem(page, QStringLiteral("Empty"))->setSelected(true);
             page.deleteSelectedGroups();
         },
         {refused.arg(QStringLiteral("Empty"))}},
        {"a member is deauthorized",
         [&] {
             page.handleAuthorizeReply(reply(QStringLiteral("NodeAuthorizeReply"),
                                             {{"Name", alpha.name}, {"State", false}, {"Result", true}}));
         },
         // Every group file is written again.
         {refused.arg(QStringLiteral("Empty")), refused.arg(QStringLiteral("Servers"))}},
    };
    for (Change const& change : changes) {
        SCOPED_TRACE(change.what);
        boxes.mtTexts.clear();
        change.act();
        EXPECT_EQ(boxes.mtTexts, change.boxes);
        EXPECT_EQ(memberNames(groupItem(page, QStringLiteral("Servers"))), QStringList{alpha.name});
        EXPECT_NE(groupItem(page, QStringLiteral("Empty")), nullptr);
        EXPECT_EQ(groupItem(page, QStringLiteral("Other")), nullptr);
        EXPECT_EQ(saved.size(), 0);
        EXPECT_EQ(fileText(path), before);
        EXPECT_TRUE(QFileInfo::exists(emptyPath));
        QStringList const entries = monitorEntries();
        EXPECT_TRUE(entries.isEmpty()) << joined(entries);
    }
}

TEST(NodeAuthorizationGroups, AGroupNamedBySavedWorkIsNotDeleted)
{
    GroupFiles cleanup;
    NodeAuthorization page;
    for (char const* name : {"Servers", "Unused"}) {
        page.groupNameEdit()->setText(QLatin1String(name));
        page.addGroup();
    }
    QFile flow(QDir(uiSavesPath()).filePath(QStringLiteral("inuse.dfl")));
    ASSERT_TRUE(flow.open(QIODevice::WriteOnly));
    // Saved work refers to a group by its name, in the same way as it refers to nodes. "Unused"
    // appears in no such file.
    flow.write("<DataFlow>\n<Group name=\"Servers\"/>\n</DataFlow>\n");
    flow.close();
    QSignalSpy saved(&page, &NodeAuthorization::groupsSaved);
    BoxRecorder boxes;
    page.groupTree()->clearSelection();
    groupItem(page, QStringLiteral("Servers"))->setSelected(true);
    groupItem(page, QStringLiteral("Unused"))->setSelected(true);
    // Both groups are selected for one deletion. The one in use is refused with a box and the
    // other still goes, so each group is judged on its own.
    page.deleteSelectedGroups();
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Delete: Unable to delete. This group is in use")});
    EXPECT_NE(groupItem(page, QStringLiteral("Servers")), nullptr);
    EXPECT_EQ(groupItem(page, QStringLiteral("Unused")), nullptr);
    EXPECT_TRUE(QFileInfo::exists(QDir(uiSavesPath()).filePath(QStringLiteral("Servers.res"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(uiSavesPath()).filePath(QStringLiteral("Unused.res"))));
    // The spy was set after both groups were made, so the single signal belongs to the deletion of
    // "Unused".
    EXPECT_EQ(saved.size(), 1);
}

// ------------------------------------------------------------ agentless replies

namespace {

// The answer to adding or updating a node without an agent. The file name is nested in
// "NodeDetails", unlike in node information, where it is in "AgentlessDetails".
Msg agentlessReply(QString const& name, bool result, QString const& fileName, MsgAddress const& source = localNodeWarden())
{
    XmlList details = Quarn::emptyXmlList();
    details.set(QStringLiteral("Type"), QStringLiteral("RemoteFileSystem"), XmlList::eSetModify);
    details.set(QStringLiteral("filename"), fileName, XmlList::eSetModify);
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    // The refusal text ends up in brackets in the box, so the tests expect this wording there.
    body.set(QStringLiteral("String"), result ? QString() : QStringLiteral("Failed to add agentless node"),
             XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
    return forged(QStringLiteral("NodeMgrAddAgentlessNodeReply"), body, source, QString());
}

// Opening with WriteOnly empties an existing file, so a second call replaces the content. The name
// may contain "../", which a test uses to put a file beside the folder.
void writeSaved(QString const& name, QByteArray const& bytes)
{
    QFile file(QDir(uiSavesPath()).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// The page does not know from the reply whether a creation or an update was refused. What decides
// is whether a copy was kept: with one the previous content comes back, without one the file is
// deleted.
TEST(NodeAuthorizationAgentless, RefusedCreationDeletesItsFileAndARefusedUpdateRestoresThePrevious)
{
    NodeAuthorization page;
    QDir const saves(uiSavesPath());
    BoxRecorder boxes;
    // A refused creation: the file made for it goes.
    writeSaved(QStringLiteral("new.for"), "made for the request");
    EXPECT_EQ(page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("new"), false, QStringLiteral("new.for"))),
              Quarn::eMsgResultHandled);
    EXPECT_FALSE(saves.exists(QStringLiteral("new.for")));
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Add/Update Failure: Failed to add/update agentless node "
                                                        "new\n(Failed to add agentless node)")});
    // An accepted creation keeps it.
    writeSaved(QStringLiteral("kept.for"), "accepted");
    page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("kept"), true, QStringLiteral("kept.for")));
    EXPECT_TRUE(saves.exists(QStringLiteral("kept.for")));
    // A refused update puts the previous definition back, byte for byte.
    writeSaved(QStringLiteral("share.for"), "previous definition\n");
    // The copy must be taken before the file is overwritten; taken afterwards it would hold the
    // edited text, and the refusal would restore nothing.
    page.keepDefinitionCopy(QStringLiteral("share.for"));
    writeSaved(QStringLiteral("share.for"), "edited definition\n");
    page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("share"), false, QStringLiteral("share.for")));
    QFile share(saves.filePath(QStringLiteral("share.for")));
    ASSERT_TRUE(share.open(QIODevice::ReadOnly));
    EXPECT_EQ(share.readAll(), QByteArray("previous definition\n"));
    // A reply naming a file outside the saved work deletes nothing; nor
    // does one from another sender.
    QString const outside = QFileInfo(saves.path()).dir().filePath(QStringLiteral("x.for"));
    writeSaved(QStringLiteral("../x.for"), "outside");
    page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("x"), false, QStringLiteral("../x.for")));
    EXPECT_TRUE(QFileInfo::exists(outside));
    writeSaved(QStringLiteral("other.for"), "other");
    // From another machine the reply is not even looked at: it names a proper file in the saved
    // work, and that file stays.
    EXPECT_EQ(page.handleAddAgentlessNodeReply(
                  agentlessReply(QStringLiteral("other"), false, QStringLiteral("other.for"), remoteNodeWarden())),
              Quarn::eMsgResultNotHandled);
    EXPECT_TRUE(saves.exists(QStringLiteral("other.for")));
    for (char const* name : {"kept.for", "share.for", "other.for"})
        QFile::remove(saves.filePath(QLatin1String(name)));
    QFile::remove(outside);
}

TEST(NodeAuthorizationAgentless, CreateNeedsARegisteredTypeAndAnEmptyPaletteDisablesIt)
{
    {
        // The installed palette: the kinds that the node manager verifies,
        // each with its icon and its form.
        NodeAuthorization page;
        QStringList texts;
        QStringList keys;
        for (int index = 0; index < page.foreignTypeBox()->count(); ++index) {
            // The box shows the display name and carries the registry key as its data, for example
            // "Amazon S3" with "AmazonS3". The key is what finds the type.
            texts << page.foreignTypeBox()->itemText(index);
            keys << page.foreignTypeBox()->itemData(index).toString();
        }
        EXPECT_EQ(texts, (QStringList{QStringLiteral("Remote File System"), QStringLiteral("Amazon S3"),
                                      QStringLiteral("Nirvanix")}));
        EXPECT_EQ(keys, (QStringList{QStringLiteral("RemoteFileSystem"), QStringLiteral("AmazonS3"),
                                     QStringLiteral("Nirvanix")}));
        EXPECT_TRUE(page.createForeignButton()->isEnabled());
        for (QString const& key : keys) {
            ForeignerPointer const type = foreignNodeTypes().value(key);
            ASSERT_TRUE(type) << key.toStdString();
            EXPECT_FALSE(type->moIcon.isNull()) << key.toStdString();
            EXPECT_TRUE(QFileInfo::exists(QDir(Quarn::FixedPath::guiHome()).filePath(type->msDetailsScreen)))
                << type->msDetailsScreen.toStdString();
        }
    }
    // Without a palette list the box is empty and Create disabled.
    QString const list = foreignNodePaletteFolder() + QStringLiteral("foreignnodes.xml");
    // The page reads the palette when it is built, so the list has to be away just for the next
    // line. It is put back before anything is checked, so that a failed check cannot leave the
    // installed palette without it.
    ASSERT_TRUE(QFile::rename(list, list + QStringLiteral(".away")));
    NodeAuthorization page;
    EXPECT_TRUE(QFile::rename(list + QStringLiteral(".away"), list));
    EXPECT_EQ(page.foreignTypeBox()->count(), 0);
    EXPECT_FALSE(page.createForeignButton()->isEnabled());
    // Stands for a palette name whose type was refused: it has a text but no key. The button
    // follows the current item's key, so it is off for this one and on for the next.
    page.foreignTypeBox()->addItem(QStringLiteral("Refused"));
    page.foreignTypeBox()->addItem(QStringLiteral("Share"), QStringLiteral("Share"));
    // Qt makes the first item of an empty box current by itself, so the choice is moved to 1 and
    // then back to 0 to get a real change each time.
    page.foreignTypeBox()->setCurrentIndex(1);
    EXPECT_TRUE(page.createForeignButton()->isEnabled());
    page.foreignTypeBox()->setCurrentIndex(0);
    EXPECT_FALSE(page.createForeignButton()->isEnabled());
}

namespace {

// A saved definition for the installed file-system form. The element names are the names of the
// form's input fields, as the test finds "serverLineEdit" in the dialog. The "%1" is replaced in a
// copy for each node.
QByteArray const SHARE_DEFINITION = "<root>\n    <RemoteFileSystem name=\"%1\">\n"
                                    "        <serverLineEdit value=\"files.example\" type=\"QLineEdit\"/>\n"
                                    "        <authPasswordLineEdit value=\"pw\" type=\"QLineEdit\"/>\n"
                                    "    </RemoteFileSystem>\n</root>\n";

} // namespace

TEST(NodeAuthorizationAgentless, EditItemOpensTheDialogPerNodeAndARefusedUpdateKeepsThePrevious)
{
    NodeAuthorization page;
    QDir const saves(uiSavesPath());
    QList<Machine> machines;
    for (char const* name : {"share1", "share2"}) {
        writeSaved(QLatin1String(name) + QStringLiteral(".for"), QByteArray(SHARE_DEFINITION).replace("%1", name));
        Machine machine{QLatin1String(name)};
        machine.agentlessType = QStringLiteral("RemoteFileSystem");
        machine.definitionFile = QLatin1String(name) + QStringLiteral(".for");
        machines << machine;
    }
    page.handleNodeInfoChanged(nodeInfo(machines));
    ASSERT_EQ(page.unauthorizedList()->count(), 2);
    // Two selected nodes mean two dialogs, one after the other, in list order.
    page.unauthorizedList()->selectAll();
    QStringList opened;
    // The dialogs are modal, so editNode does not return until they are answered. This function is
    // given each modal window, and false tells that the window is not one it knows.
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* const dialog = qobject_cast<CreateNodeDialog*>(modal);
        if (!dialog)
            return false;
        opened << dialog->windowTitle() + QLatin1Char(' ') + dialog->nameEdit()->text() +
                      (dialog->editing() ? QStringLiteral(" editing") : QString());
        // Node information arriving while the dialog is open rebuilds the
        // lists; the next selected node is still edited.
        if (opened.size() == 1)
            page.handleNodeInfo(nodeInfo(machines, QStringLiteral("NodeInfoReply")));
        dialog->findChild<QLineEdit*>(QStringLiteral("serverLineEdit"))->setText(QStringLiteral("changed.example"));
        // Accepted without touching the confirmation field, which works since that field was
        // already filled from the stored credential.
        dialog->okClicked();
        return true;
    });
    page.editNode();
    EXPECT_EQ(opened, (QStringList{QStringLiteral("Edit Node share1 editing"), QStringLiteral("Edit Node share2 editing")}));
    QByteArray const edited = fileText(saves.filePath(QStringLiteral("share1.for")));
    EXPECT_TRUE(edited.contains("changed.example")) << edited.toStdString();
    // The confirmation was filled from the credential, and is not written.
    EXPECT_TRUE(edited.contains("authPasswordLineEdit value=\"pw\""));
    EXPECT_FALSE(edited.contains("authConfirm"));

    // The node manager refuses the first update and takes the second.
    BoxRecorder boxes;
    page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("share1"), false, QStringLiteral("share1.for")));
    page.handleAddAgentlessNodeReply(agentlessReply(QStringLiteral("share2"), true, QStringLiteral("share2.for")));
    // editNode kept a copy of each file before the dialog wrote it, so refusing share1 brings back
    // its old bytes while share2 keeps the edit.
    EXPECT_EQ(fileText(saves.filePath(QStringLiteral("share1.for"))), QByteArray(SHARE_DEFINITION).replace("%1", "share1"));
    EXPECT_TRUE(fileText(saves.filePath(QStringLiteral("share2.for"))).contains("changed.example"));
    EXPECT_EQ(boxes.mtTexts.size(), 1);
    for (char const* name : {"share1.for", "share2.for"})
        QFile::remove(saves.filePath(QLatin1String(name)));
}

TEST(NodeAuthorizationAgentless, CreateRunsTheDialogOfTheSelectedKindAndCancelWritesNothing)
{
    NodeAuthorization page;
    // Chosen by its key and not by its position, so the order of the palette does not matter here.
    page.foreignTypeBox()->setCurrentIndex(page.foreignTypeBox()->findData(QStringLiteral("Nirvanix")));
    QStringList opened;
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* const dialog = qobject_cast<CreateNodeDialog*>(modal);
        if (!dialog)
            return false;
        opened << dialog->windowTitle() + QLatin1Char(' ') + dialog->typeBox()->currentText();
        dialog->nameEdit()->setText(QStringLiteral("never"));
        // This field belongs to the form of the chosen kind, so finding it shows that the dialog
        // loaded that form and not another one.
        EXPECT_NE(dialog->findChild<QLineEdit*>(QStringLiteral("authAppKeyLineEdit")), nullptr);
        // A name has been typed by now, so if the file were written before the dialog is accepted,
        // "never.for" would exist afterwards.
        dialog->reject();
        return true;
    });
    page.createForeignNode();
    EXPECT_EQ(opened, QStringList{QStringLiteral("Create Node Nirvanix")});
    EXPECT_FALSE(QFileInfo::exists(QDir(uiSavesPath()).filePath(QStringLiteral("never.for"))));
}

TEST(NodeAuthorizationGroups, AnUnsavedDescriptionIsAskedForWhenAnotherGroupIsChosen)
{
    GroupFiles cleanup;
    NodeAuthorization page;
    for (char const* name : {"First", "Second"}) {
        page.groupNameEdit()->setText(QLatin1String(name));
        page.groupDescriptionEdit()->setText(QStringLiteral("as made"));
        page.addGroup();
    }
    QTreeWidgetItem* const first = groupItem(page, QStringLiteral("First"));
    QTreeWidgetItem* const second = groupItem(page, QStringLiteral("Second"));
    QString const path = QDir(uiSavesPath()).filePath(QStringLiteral("First.res"));
    QByteArray const before = fileText(path);
    // "No" comes first, because its check needs the file as it was made; "Yes" then writes the new
    // description.
    for (QMessageBox::StandardButton const answer : {QMessageBox::No, QMessageBox::Yes}) {
        // Going to the other group and back loads the stored description again, so the second
        // round too starts with an unedited text and a disabled Save button.
        page.groupTree()->setCurrentItem(second);
        page.groupTree()->setCurrentItem(first);
        EXPECT_FALSE(page.saveDescriptionButton()->isEnabled());
        page.groupDescriptionEditor()->setPlainText(QStringLiteral("edited"));
        EXPECT_TRUE(page.descriptionChanged());
        EXPECT_TRUE(page.saveDescriptionButton()->isEnabled());
        // Focus coming back to the tree keeps the edit.
        page.groupSelectionChanged();
        EXPECT_EQ(page.groupDescriptionEditor()->toPlainText(), QStringLiteral("edited"));
        QStringList asked;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* const box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return false;
            // Adds a mark when "Yes" is the default button, so a single text comparison covers the
            // title, the question and the default.
            asked << box->windowTitle() + QStringLiteral(": ") + box->text() +
                         (box->defaultButton() == box->button(QMessageBox::Yes) ? QStringLiteral(" [Yes]")
                                                                                 : QString());
            box->done(answer);
            return true;
        });
        // Called directly with the new group first and the one being left second. The question
        // must name the group being left, as that is the one with the edited description.
        page.currentGroupChanged(second, first);
        EXPECT_EQ(asked, QStringList{QStringLiteral("Save description?: Do you want to save the changes to "
                                                    "groupFirst's description? [Yes]")});
        // Either answer ends the edit; after "No" the text is given up and must not be asked about
        // again.
        EXPECT_FALSE(page.descriptionChanged());
        if (answer == QMessageBox::No) {
            EXPECT_EQ(fileText(path), before);
        } else {
            EXPECT_TRUE(fileText(path).contains("<Description value=\"edited\"/>")) << fileText(path).toStdString();
            // The page's own record has to follow the file, or the old description would show when
            // the group is chosen again.
            EXPECT_EQ(page.groupDescription(QStringLiteral("First")), QStringLiteral("edited"));
        }
        EXPECT_EQ(page.attributePanel()->currentIndex(), page.groupAttIndex());
    }
    // Without an edit nothing is asked.
    BoxRecorder boxes;
    page.currentGroupChanged(first, second);
    EXPECT_TRUE(boxes.mtTexts.isEmpty());
}
