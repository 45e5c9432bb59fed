/*
 * Authorizes nodes or takes the authorization back, and sorts authorized nodes into groups. The
 * buttons mostly just send requests to the node manager; the handlers for its replies and posts
 * then move, rebuild or drop the list entries. handleMachine turns each reported machine into a
 * record under its full name and a list item, and the attribute panel reads the records. A group
 * lives in the tree and in a file of its own: methods change the tree, call saveGroup, and undo
 * the change when the file cannot be written.
 */
#include "ui/nodeauthorization.h"

#include "ui/consolebox.h"
#include "ui/createnodedialog.h"
#include "ui/definitionfiles.h"
#include "ui/deletabletree.h"
#include "ui/displaycheckbox.h"
#include "ui/keldramgui.h"
#include "ui/nodegroupfile.h"
#include "ui/nodelist.h"
#include "ui/titledframe.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"
#include "platform/atomicfile.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyleOption>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <boost/bind/bind.hpp>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

// Goes out with both kinds of node request in requestNodes; handleNodeInfo passes over a reply
// that does not bring it back, so an answer to some other request cannot empty the lists.
QString const NodeAuthorization::COOKIE = QStringLiteral("NodeRequestCookie");

namespace {

// In milliseconds, and shared by the whole process. setDiscoverWait changes it for searches
// started later; a timer already running keeps its old interval.
int giDiscoverWaitMs = 30000;

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
// The mark stored under FOREIGNER_ROLE on agentless items. Ordinary node items leave that role
// unset, so comparing with this text tells the two apart.
QString const FOREIGNER = QStringLiteral("foreigner");
// Names of the context menus set up in the constructor. addForeignerItem also stores
// UNAUTH_FOREIGNER_LIST on an item to give it the menu that has the edit entry.
QString const UNAUTH_LIST = QStringLiteral("unauth_list");
QString const UNAUTH_FOREIGNER_LIST = QStringLiteral("unauth_foreigner_list");
QString const GROUP_LIST = QStringLiteral("group_list");
int const ICON_SIZE = 48;

// Set while this process has not yet registered for node-information posts.
bool gbFirstRequest = true;

// These names are also the keys of mtIcons. nodeKind puts its file names together from a stem and
// an ending, such as "server-vm-node" and "-up.png", so a new stem needs both of its files in this
// list.
QStringList const NODE_ICONS{
    QStringLiteral("laptop-node-up.png"),       QStringLiteral("laptop-node-down.png"),
    QStringLiteral("workstation-node-up.png"),  QStringLiteral("workstation-node-down.png"),
    QStringLiteral("workstation-vm-node-up.png"), QStringLiteral("workstation-vm-node-down.png"),
    QStringLiteral("server-node-up.png"),       QStringLiteral("server-node-down.png"),
    QStringLiteral("server-vm-node-up.png"),    QStringLiteral("server-vm-node-down.png"),
    QStringLiteral("node-master.png"),          QStringLiteral("node-unknown.png"),
    QStringLiteral("dr-node-up.png"),           QStringLiteral("dr-node-down.png")};

// What the page needs of a selected list entry. Entries are copied before
// the page acts on a selection: sending a message or showing a dialog may
// serve incoming node information, which rebuilds the lists.
struct Entry {
    // The text shown in the list: the short name for a node, the full name for an agentless one.
    QString msText;
    QString msFullName;
    QVariant moTypeText;
    bool mbForeigner = false;
};

// Returns plain values, so the caller's loop goes on even when the items it came from have been
// deleted in the meantime.
QList<Entry> selectedEntries(QListWidget const* list)
{
    QList<Entry> entries;
    for (QListWidgetItem const* const item : list->selectedItems())
        entries.append({item->text(), item->data(NodeAuthorization::FULL_NAME_ROLE).toString(),
                        item->data(NodeAuthorization::TYPE_TEXT_ROLE),
                        item->data(NodeAuthorization::FOREIGNER_ROLE).toString() == FOREIGNER});
    return entries;
}

// The handler holds a bare pointer to the page. That is why the destructor takes the handlers out
// of moHandlers before anything else.
Quarn::MsgHandlerPointer handler(NodeAuthorization* page, MsgResult (NodeAuthorization::*member)(Msg const&))
{
    return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(boost::bind(member, page, boost::placeholders::_1)));
}

// A missing entry, or one that is not a list, comes back as an empty list, so callers can read on
// without a test of their own.
XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = Quarn::emptyXmlList();
    Quarn::XmlListIterator const it = list.first(name);
    if (!it.isNull() && it.type() == XmlList::eTypeList)
        list.get(out, name);
    return out;
}

// A flag that is absent counts as false here, unlike in Node::fromXml, where it keeps its old
// value.
bool flagOf(XmlList const& list, char const* name)
{
    bool value = false;
    return list.get(value, QLatin1String(name)) && value;
}

QString textOf(XmlList const& list, char const* name)
{
    QString value;
    list.get(value, QLatin1String(name));
    return value;
}

// Cuts at the first "@": "web1@abc" gives "web1", and a name without "@" comes back whole.
QString shortNameOf(QString const& name)
{
    int const at = name.indexOf(QLatin1Char('@'));
    return at < 0 ? name : name.left(at);
}

// Starts disabled; the selection slots enable it once there is something to move.
QPushButton* arrowButton(QString const& text)
{
    auto* const button = new QPushButton(text);
    button->setFixedSize(30, 20);
    button->setEnabled(false);
    return button;
}

// The label's place in the list is the order of creation, and the show methods address the labels
// by that index. Creating them in another order would put values beside the wrong headings.
QLabel* valueLabel(QList<QLabel*>& values)
{
    auto* const label = new QLabel;
    values << label;
    return label;
}

// Row 2 of the node and agentless pages: capabilities used and available.
// The capabilities used and available, a row each below the node's values,
// so that the page fits the width of a 1024-pixel screen.
void addCapabilityRow(QGridLayout* grid, QList<DisplayCheckBox*>& checks)
{
    int row = 2;
    for (char const* heading : {QT_TRANSLATE_NOOP("NodeAuthorization", "Capabilities Used"),
                                QT_TRANSLATE_NOOP("NodeAuthorization", "Capabilities Available")}) {
        int column = 0;
        grid->addWidget(new QLabel(NodeAuthorization::tr(heading)), row, column++);
        for (char const* text : {QT_TRANSLATE_NOOP("NodeAuthorization", "Data Source"),
                                 QT_TRANSLATE_NOOP("NodeAuthorization", "Replication"),
                                 QT_TRANSLATE_NOOP("NodeAuthorization", "Repository")}) {
            auto* const check = new DisplayCheckBox(NodeAuthorization::tr(text));
            // Each call appends six boxes: source, replication and repository as used, then the
            // same three as available. With the Authorized box added before the call they take
            // indexes 1 to 6, the order in which the callers of setChecks list their states.
            checks << check;
            grid->addWidget(check, row, column++);
        }
        ++row;
    }
}

// One group change to the system log; nothing when the process has no log.
void logGroupNode(QString const& action, QString const& text, QString const& node, QString const& group)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (!log)
        return;
    Quarn::Log::Attributes tags;
    Quarn::Log::addTagToList(tags, QStringLiteral("GroupNode"), node);
    Quarn::Log::addTagToList(tags, QStringLiteral("GroupName"), group);
    Quarn::Log::addTagToList(tags, QStringLiteral("GroupAction"), action);
    // The values fill the numbered places of the text in the order they are streamed: %1 is the
    // node, %2 the group.
    log->initialiseMessage(QStringLiteral("Monitor"), eLogLevelNotice, tags) << text << node << group;
    log->sendMessage();
}

void logGroupSummary(QString const& text, int count, QString const& group, QString const& details)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (!log)
        return;
    // The texts passed in expect the count at %1i, the group at %2s and the details at %3p, so the
    // streaming order has to stay as it is.
    log->initialiseMessage(QStringLiteral("Monitor"), eLogLevelInformation, Quarn::Log::Attributes())
        << text << count << group << Quarn::PlainText(details);
    log->sendMessage();
}

// The tree has two levels. A member gives its group, a group gives itself and null gives null.
QTreeWidgetItem* groupOf(QTreeWidgetItem* item)
{
    return item && item->parent() ? item->parent() : item;
}

// Reads the members in tree order, which is the order saveGroup hands on for the file.
QList<NodeGroupFile::Member> membersOf(QTreeWidgetItem const* group)
{
    QList<NodeGroupFile::Member> members;
    for (int child = 0; child < group->childCount(); ++child)
        members.append({group->child(child)->data(0, NodeAuthorization::FULL_NAME_ROLE).toString(),
                        group->child(child)->data(0, NodeAuthorization::TYPE_TEXT_ROLE).toString()});
    return members;
}

// The states go to the boxes by position. There must not be more states than boxes, since at()
// does not accept an index past the end.
void setChecks(QList<DisplayCheckBox*> const& checks, std::initializer_list<bool> states)
{
    int index = 0;
    for (bool const state : states)
        checks.at(index++)->setChecked(state);
}

} // namespace

// The order of the steps matters. Actions and menus come first because the lists take them; the
// attribute panel must stand before requestNodes, which clears it; the signals are connected
// before the groups are loaded; and the message handlers are registered before the first request
// goes out, so that a quick reply finds its handler.
NodeAuthorization::NodeAuthorization(QWidget* parent) : QWidget(parent)
{
    mpoRemoveAction = new QAction(tr("Remove Item"), this);
    mpoEditAction = new QAction(tr("Edit Item"), this);
    mpoDeleteAction = new QAction(tr("Delete"), this);
    connect(mpoRemoveAction, &QAction::triggered, this, &NodeAuthorization::removeNode);
    connect(mpoEditAction, &QAction::triggered, this, &NodeAuthorization::editNode);
    // The menus hold plain pointers to the actions. The page is the parent of the actions and owns
    // them, so one action can appear in two menus, as Remove Item does.
    auto const menu = [](QString const& name, QList<QAction*> const& actions) {
        auto entry = boost::shared_ptr<MenuActions>(new MenuActions);
        entry->msMenuName = name;
        entry->mtActions = actions;
        return entry;
    };
    // The positions count: the unauthorized list takes entries 0 and 1 further down, the group
    // tree takes entry 2.
    mtMenus << menu(UNAUTH_LIST, {mpoRemoveAction}) << menu(UNAUTH_FOREIGNER_LIST, {mpoEditAction, mpoRemoveAction})
            << menu(GROUP_LIST, {mpoDeleteAction});

    loadIcons();

    auto* const enclosure = new QFrame;
    enclosure->setObjectName(QStringLiteral("EnclosureFrame"));
    auto* const enclosureLayout = new QVBoxLayout(enclosure);
    enclosureLayout->setContentsMargins(0, 0, 0, 0);
    auto* const pane = new TitledFrame(tr("Node Manager"), QString());
    pane->setObjectName(QStringLiteral("NodeAuthPane"));
    enclosureLayout->addWidget(pane);
    auto* const grid = new QGridLayout(pane->workingArea());

    mpoUnauthList = new NodeList(MenuActionsList{mtMenus.at(0), mtMenus.at(1)}, UNAUTH_LIST);
    mpoUnauthList->setObjectName(QStringLiteral("AuthList"));
    mpoUnauthList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mpoAuthList = new QListWidget;
    mpoAuthList->setObjectName(QStringLiteral("AuthList"));
    mpoAuthList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mpoAuthorizeButton = arrowButton(QStringLiteral(">>"));
    mpoDeauthorizeButton = arrowButton(QStringLiteral("<<"));
    mpoAddToGroupButton = arrowButton(QStringLiteral(">>"));
    mpoRemoveFromGroupButton = arrowButton(QStringLiteral("<<"));
    mpoGroupTree = new DeletableTree(MenuActionsList{mtMenus.at(2)});
    mpoGroupTree->setObjectName(QStringLiteral("GroupTree"));
    mpoGroupTree->setHeaderHidden(true);
    mpoGroupTree->setSelectionMode(QAbstractItemView::ExtendedSelection);

    auto* const authButtons = new QVBoxLayout;
    authButtons->addStretch();
    authButtons->addWidget(mpoAuthorizeButton);
    authButtons->addWidget(mpoDeauthorizeButton);
    authButtons->addStretch();
    auto* const groupButtons = new QVBoxLayout;
    groupButtons->addStretch();
    groupButtons->addWidget(mpoAddToGroupButton);
    groupButtons->addWidget(mpoRemoveFromGroupButton);
    groupButtons->addStretch();

    grid->addWidget(new QLabel(tr("Unauthorized Nodes")), 0, 0);
    grid->addWidget(new QLabel(tr("Authorized Nodes")), 0, 2);
    grid->addWidget(new QLabel(tr("Group Assignment")), 0, 4);
    // The lists and arrow columns span rows 1 to 10; the boxes below start at row 11, so a row
    // inserted above means moving both.
    grid->addWidget(mpoUnauthList, 1, 0, 10, 1);
    grid->addLayout(authButtons, 1, 1, 10, 1);
    grid->addWidget(mpoAuthList, 1, 2, 10, 1);
    grid->addLayout(groupButtons, 1, 3, 10, 1);
    grid->addWidget(mpoGroupTree, 1, 4, 10, 1);

    auto* const discovery = new QGroupBox(tr("Discover Node (DNS  resolvable name or IP address)"));
    auto* const discoveryRow = new QHBoxLayout(discovery);
    mpoDiscoverEdit = new QLineEdit;
    mpoDiscoverEdit->setToolTip(tr("Use DNS resolvable name or IP address"));
    mpoDiscoverButton = new QPushButton(tr("Discover"));
    auto* const discoveryLine = new QHBoxLayout;
    discoveryLine->addWidget(new QLabel(tr("Node")));
    discoveryLine->addWidget(mpoDiscoverEdit, 1);
    discoveryLine->addWidget(mpoDiscoverButton);
    auto* const discoveryColumn = new QVBoxLayout;
    discoveryColumn->addLayout(discoveryLine);
    mpoDiscoverStatus = new QLabel;
    mpoDiscoverStatus->setWordWrap(true);
    mpoDiscoverStatus->hide();
    discoveryColumn->addWidget(mpoDiscoverStatus);
    discoveryRow->addLayout(discoveryColumn);
    // discover starts this timer. It is stopped by checkDiscovery when a new node turns up;
    // otherwise it fires once and discoveryUnanswered reports the failure.
    mpoDiscoverTimer = new QTimer(this);
    mpoDiscoverTimer->setSingleShot(true);
    connect(mpoDiscoverTimer, &QTimer::timeout, this, &NodeAuthorization::discoveryUnanswered);
    grid->addWidget(discovery, 11, 0, 2, 1);

    auto* const agentless = new QGroupBox(tr("Agentless/Hardware Node"));
    auto* const agentlessRow = new QHBoxLayout(agentless);
    mpoForeignTypes = new QComboBox;
    mpoCreateForeignButton = new QPushButton(tr("Create"));
    agentlessRow->addWidget(mpoForeignTypes, 1);
    agentlessRow->addWidget(mpoCreateForeignButton);
    grid->addWidget(agentless, 13, 0, 2, 1);

    auto* const newGroup = new QGroupBox(tr("New Group"));
    auto* const newGroupGrid = new QGridLayout(newGroup);
    mpoGroupNameEdit = new QLineEdit;
    mpoGroupDescriptionEdit = new QLineEdit;
    mpoCreateGroupButton = new QPushButton(tr("Create Group"));
    mpoCreateGroupButton->setEnabled(false);
    newGroupGrid->addWidget(new QLabel(tr("Group Name")), 0, 0);
    newGroupGrid->addWidget(mpoGroupNameEdit, 0, 1);
    newGroupGrid->addWidget(new QLabel(tr("Description")), 1, 0);
    newGroupGrid->addWidget(mpoGroupDescriptionEdit, 1, 1);
    newGroupGrid->addWidget(mpoCreateGroupButton, 2, 1, Qt::AlignRight);
    grid->addWidget(newGroup, 11, 2, 4, 3);

    buildAttributePanel();
    grid->addWidget(mpoAttributes, 15, 0, 1, 5);
    // Row 2 lies inside the span of the lists, so extra height goes to them and not to the boxes
    // underneath.
    grid->setRowStretch(2, 1);

    // The foreign-node types of the palette, in palette order.
    // The foreign-node types of the palette, in palette order; a type the
    // registry refused has no key and cannot be created.
    for (QString const& name : loadForeignNodeTypes()) {
        // The registry key is the palette name without its blanks: "Type One" is looked up as
        // "TypeOne".
        QString const key = QString(name).remove(QLatin1Char(' '));
        mpoForeignTypes->addItem(name, foreignNodeTypes().contains(key) ? QVariant(key) : QVariant());
    }
    // Called by hand because the combo box is connected only afterwards; filling it has therefore
    // not set the button yet.
    if (mpoForeignTypes->count() > 0) {
        mpoForeignTypes->setCurrentIndex(0);
        setForeignNodeCreateState();
    } else {
        mpoCreateForeignButton->setEnabled(false);
    }
    connect(mpoForeignTypes, &QComboBox::currentIndexChanged, this, &NodeAuthorization::setForeignNodeCreateState);
    connect(mpoCreateForeignButton, &QPushButton::clicked, this, &NodeAuthorization::createForeignNode);

    connect(mpoAuthorizeButton, &QPushButton::clicked, this, &NodeAuthorization::moveNodesToAuth);
    connect(mpoDeauthorizeButton, &QPushButton::clicked, this, &NodeAuthorization::moveNodesToUnauth);
    connect(mpoDiscoverEdit, &QLineEdit::textChanged, this, &NodeAuthorization::setDiscoverButtonState);
    connect(mpoDiscoverButton, &QPushButton::clicked, this, &NodeAuthorization::discover);
    // This signal comes on Return and when the field loses focus, so typing a name and clicking
    // Discover can call discover twice. discover copes by leaving a running wait for the same text
    // alone.
    connect(mpoDiscoverEdit, &QLineEdit::editingFinished, this, &NodeAuthorization::discover);
    connect(mpoAuthList, &QListWidget::itemSelectionChanged, this, &NodeAuthorization::authorizedNodeSelectionChanged);
    connect(mpoUnauthList, &QListWidget::itemSelectionChanged, this,
            &NodeAuthorization::unauthorizedNodeSelectionChanged);
    // The signal covers the focus of the whole application; checkFocusChanged picks out the three
    // lists of this page.
    connect(qApp, &QApplication::focusChanged, this, &NodeAuthorization::checkFocusChanged);
    connect(mpoGroupNameEdit, &QLineEdit::textChanged, this, &NodeAuthorization::setNewGroupButtonState);
    connect(mpoCreateGroupButton, &QPushButton::clicked, this, &NodeAuthorization::addGroup);
    // Return gets past the disabled Create Group button, which is why addGroup tests the name
    // itself.
    connect(mpoGroupNameEdit, &QLineEdit::returnPressed, this, &NodeAuthorization::addGroup);
    connect(mpoGroupDescriptionEdit, &QLineEdit::returnPressed, this, &NodeAuthorization::addGroup);
    connect(mpoAddToGroupButton, &QPushButton::clicked, this, &NodeAuthorization::addNodesToGroup);
    connect(mpoRemoveFromGroupButton, &QPushButton::clicked, this, &NodeAuthorization::removeSelectedNodeFromGroup);
    // A second slot on the same signal. Qt calls the slots in the order of connection, so the
    // panel is updated before this button.
    connect(mpoAuthList, &QListWidget::itemSelectionChanged, this, &NodeAuthorization::setAddToGroupButtonState);
    connect(mpoDeleteAction, &QAction::triggered, this, &NodeAuthorization::deleteSelectedGroups);
    connect(mpoGroupTree, &DeletableTree::deleteSelectedItems, this, &NodeAuthorization::deleteSelectedGroups);
    connect(mpoGroupTree, &QTreeWidget::itemSelectionChanged, this, &NodeAuthorization::groupSelectionChanged);
    connect(mpoGroupTree, &QTreeWidget::currentItemChanged, this, &NodeAuthorization::currentGroupChanged);
    connect(mpoSaveDescriptionButton, &QPushButton::clicked, this, &NodeAuthorization::saveSelectedGroupDescription);

    moHandlers.add(QStringLiteral("NodeInfoReply"), handler(this, &NodeAuthorization::handleNodeInfo));
    moHandlers.add(QStringLiteral("NodeMgrNotifyNodeInfoPost"), handler(this, &NodeAuthorization::handleNodeInfoChanged));
    moHandlers.add(QStringLiteral("NodeAuthorizeReply"), handler(this, &NodeAuthorization::handleAuthorizeReply));
    moHandlers.add(QStringLiteral("NodeMgrNodeRemoveReply"), handler(this, &NodeAuthorization::handleNodeRemoveReply));
    moHandlers.add(QStringLiteral("NodeMgrMasterReply"), handler(this, &NodeAuthorization::handleMasterName));
    moHandlers.add(QStringLiteral("NodeMgrAddAgentlessNodeReply"),
                   handler(this, &NodeAuthorization::handleAddAgentlessNodeReply));

    // Asked for before the nodes: nodeKind compares with the master's name at the moment an item
    // is made, and handleMasterName does not redraw items that already exist.
    send(QStringLiteral("NodeMgrMasterRequest"), Quarn::emptyXmlList());
    requestNodes();
    // Descriptions go into the records first, then the groups into the tree, so a group shown from
    // the tree finds its description.
    loadGroupAttributes();
    loadGroups();

    setDiscoverButtonState();
    setNewGroupButtonState();
    // Each call places its second widget right after its first, so the calls form a chain and must
    // run from front to back. A new widget needs a link on both sides.
    setTabOrder(mpoUnauthList, mpoAuthorizeButton);
    setTabOrder(mpoAuthorizeButton, mpoAuthList);
    setTabOrder(mpoAuthList, mpoDeauthorizeButton);
    setTabOrder(mpoDeauthorizeButton, mpoAddToGroupButton);
    setTabOrder(mpoAddToGroupButton, mpoGroupTree);
    setTabOrder(mpoGroupTree, mpoRemoveFromGroupButton);
    setTabOrder(mpoRemoveFromGroupButton, mpoDiscoverEdit);
    setTabOrder(mpoDiscoverEdit, mpoDiscoverButton);
    setTabOrder(mpoDiscoverButton, mpoForeignTypes);
    setTabOrder(mpoForeignTypes, mpoCreateForeignButton);
    setTabOrder(mpoCreateForeignButton, mpoGroupNameEdit);
    setTabOrder(mpoGroupNameEdit, mpoGroupDescriptionEdit);
    setTabOrder(mpoGroupDescriptionEdit, mpoCreateGroupButton);

    // The page needs more room than a small screen gives the window; it
    // scrolls there rather than widen the window.
    auto* const scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    // The scroll area takes ownership of the enclosure and, through it, of the widgets laid out
    // inside.
    scroller->setWidget(enclosure);
    auto* const layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroller);
    setLayout(layout);
}

NodeAuthorization::~NodeAuthorization()
{
    // First of all, because the handlers call members of this object through a bare pointer; a
    // message served later would reach a page that is half gone.
    moHandlers.removeAll();
    // The children go after this part of the page: what they and the
    // application signal while they go must not reach it.
    disconnect(qApp, nullptr, this, nullptr);
    for (QObject* const child : std::initializer_list<QObject*>{mpoGroupTree, mpoAuthList, mpoUnauthList,
                                                                mpoGroupDescription, mpoForeignTypes,
                                                                mpoDiscoverEdit, mpoGroupNameEdit})
        disconnect(child, nullptr, this, nullptr);
}

// Makes the next requestNodes register for posts again. The flag belongs to the process and not to
// a page, so without this call a second page sends only the plain request.
void NodeAuthorization::resetRegistration()
{
    gbFirstRequest = true;
}

void NodeAuthorization::loadIcons()
{
    for (QString const& file : NODE_ICONS) {
        QPixmap const pixmap(imagesPath() + QStringLiteral("/nodes/") + file);
        // A picture that cannot be read still gets an entry, with an empty icon, so the node is
        // listed without a picture. Scaling ignores the aspect ratio, and a picture that is not
        // square is stretched to 48 by 48.
        mtIcons.insert(file, pixmap.isNull() ? QIcon()
                                             : QIcon(pixmap.scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio,
                                                                   Qt::SmoothTransformation)));
    }
}

// Builds the four pages of the panel and keeps the index of each as addWidget returns it; the show
// methods switch by these indexes, so pages can be reordered here without touching them. The
// labels and boxes for values are collected in lists and later filled by position.
void NodeAuthorization::buildAttributePanel()
{
    mpoAttributes = new QStackedWidget;
    mpoAttributes->setMaximumHeight(130);

    auto* const nodePage = new QGroupBox(tr("Node Attributes"));
    auto* const nodeGrid = new QGridLayout(nodePage);
    nodeGrid->setHorizontalSpacing(20);
    nodeGrid->setVerticalSpacing(1);
    mpoAddressBox = new QComboBox;
    nodeGrid->addWidget(new QLabel(tr("Name:")), 0, 0);
    nodeGrid->addWidget(valueLabel(mtNodeValues), 0, 1);
    nodeGrid->addWidget(new QLabel(tr("Address(es):")), 0, 2);
    nodeGrid->addWidget(mpoAddressBox, 0, 3);
    auto* const authorized = new DisplayCheckBox(tr("Authorized"));
    mtNodeChecks << authorized;
    nodeGrid->addWidget(authorized, 0, 4);
    // Four pairs of heading and value fill columns 0 to 7. Their value labels become entries 1 to
    // 4 of mtNodeValues, after the name at 0: chassis, OS level, OS description, version.
    // showNodeAttributes writes them in that order.
    int column = 0;
    for (char const* text : {QT_TR_NOOP("Machine Type:"), QT_TR_NOOP("Machine Role:"), QT_TR_NOOP("OS Type:"),
                             QT_TR_NOOP("Software Version:")}) {
        nodeGrid->addWidget(new QLabel(tr(text)), 1, column++);
        nodeGrid->addWidget(valueLabel(mtNodeValues), 1, column++);
    }
    addCapabilityRow(nodeGrid, mtNodeChecks);
    miNodeAttIndex = mpoAttributes->addWidget(nodePage);

    auto* const groupPage = new QGroupBox(tr("Group Attributes"));
    auto* const groupGrid = new QGridLayout(groupPage);
    mpoGroupName = new QLabel;
    mpoGroupDescription = new QTextEdit;
    groupGrid->addWidget(new QLabel(tr("Name:")), 0, 0);
    groupGrid->addWidget(mpoGroupName, 0, 1);
    groupGrid->addWidget(new QLabel(tr("Description:")), 1, 0);
    // Tab leaves the editor instead of typing a tab character, so the keyboard can reach the Save
    // button.
    mpoGroupDescription->setTabChangesFocus(true);
    groupGrid->addWidget(mpoGroupDescription, 1, 1);
    mpoSaveDescriptionButton = new QPushButton(tr("Save"));
    mpoSaveDescriptionButton->setEnabled(false);
    groupGrid->addWidget(mpoSaveDescriptionButton, 2, 1, Qt::AlignRight);
    miGroupAttIndex = mpoAttributes->addWidget(groupPage);

    // Shown while no one node or group is selected: it says what the panel
    // is for rather than stand as an empty box.
    auto* const nothingPage = new QGroupBox(tr("Attributes"));
    auto* const nothingLayout = new QVBoxLayout(nothingPage);
    auto* const nothing = new QLabel(tr("Select one node or one group to see its attributes here."));
    nothing->setAlignment(Qt::AlignCenter);
    nothingLayout->addWidget(nothing);
    miMultiSelectIndex = mpoAttributes->addWidget(nothingPage);

    auto* const foreignerPage = new QGroupBox(tr("Agentless/Hardware Node Attributes"));
    auto* const foreignerGrid = new QGridLayout(foreignerPage);
    foreignerGrid->setHorizontalSpacing(20);
    foreignerGrid->setVerticalSpacing(1);
    foreignerGrid->addWidget(new QLabel(tr("Name:")), 0, 0);
    foreignerGrid->addWidget(valueLabel(mtForeignerValues), 0, 1);
    auto* const foreignerAuthorized = new DisplayCheckBox(tr("Authorized"));
    mtForeignerChecks << foreignerAuthorized;
    foreignerGrid->addWidget(foreignerAuthorized, 0, 2);
    foreignerGrid->addWidget(new QLabel(tr("Machine Type:")), 1, 0);
    // The machine type is a fixed text here and takes no place in mtForeignerValues, which holds
    // the name at 0 and the type at 1.
    foreignerGrid->addWidget(new QLabel(tr("Agentless/Hardware Node")), 1, 1);
    foreignerGrid->addWidget(new QLabel(tr("Type:")), 1, 2);
    foreignerGrid->addWidget(valueLabel(mtForeignerValues), 1, 3);
    addCapabilityRow(foreignerGrid, mtForeignerChecks);
    miForeignerAttIndex = mpoAttributes->addWidget(foreignerPage);
    mpoAttributes->setCurrentIndex(miMultiSelectIndex);
}

// A field number outside the list gives a null pointer.
QLabel* NodeAuthorization::nodeValue(int field) const
{
    return mtNodeValues.value(field);
}

// A QWidget subclass does not draw the background and border of its style sheet by itself;
// painting the PE_Widget primitive does that.
void NodeAuthorization::paintEvent(QPaintEvent*)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

// The single way out for the page's requests. Each goes to the node manager; a cookie is attached
// only when one is given, as requestNodes does.
void NodeAuthorization::send(QString const& name, XmlList const& body, QString const& cookie) const
{
    Msg message(Quarn::MsgAddress(NODE_WARDEN, NODE_WARDEN), name, body);
    if (!cookie.isEmpty())
        message.setCookie(cookie);
    message.send(false);
}

// The handlers call this before they act on a message. One that does not come from the local node
// manager changes nothing and is traced, with the given words saying which kind it was.
bool NodeAuthorization::fromNodeManager(Msg const& message, char const* what) const
{
    if (KeldramGUI::fromLocalNodeWarden(message.source()))
        return true;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "NodeAuthorization:" << what << "refused from"
                                                  << message.source());
    return false;
}

// ------------------------------------------------------------ requests

void NodeAuthorization::requestNodes()
{
    // The lists are emptied at once and stay so until handleNodeInfo fills them again. The records
    // in mtNodeAtts and mtForeignerAtts are kept, so a lookup by name still works in between.
    mpoAuthList->clear();
    mpoUnauthList->clear();
    mpoDiscoverEdit->clear();
    mpoAuthorizeButton->setEnabled(false);
    mpoDeauthorizeButton->setEnabled(false);
    mpoGroupTree->clearSelection();
    clearAttributes();
    // The first request of the process registers for later posts; the following ones just ask for
    // the nodes. Both carry COOKIE, which handleNodeInfo insists on.
    if (gbFirstRequest) {
        send(QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), Quarn::emptyXmlList(), COOKIE);
        gbFirstRequest = false;
    } else {
        send(QStringLiteral("NodeInfoRequest"), Quarn::emptyXmlList(), COOKIE);
    }
}

// From this call on, the requests sent by moveNodesToAuth carry AwaitValidation as true.
void NodeAuthorization::setAwaitValidation()
{
    mbAwaitValidation = true;
}

void NodeAuthorization::refresh()
{
    requestNodes();
    mpoAuthList->sortItems(Qt::AscendingOrder);
    mpoUnauthList->sortItems(Qt::AscendingOrder);
}

void NodeAuthorization::activateAddButton()
{
    mpoAuthorizeButton->setEnabled(!mpoUnauthList->selectedItems().isEmpty());
}

void NodeAuthorization::activateRemoveButton()
{
    mpoDeauthorizeButton->setEnabled(!mpoAuthList->selectedItems().isEmpty());
}

void NodeAuthorization::moveNodesToAuth()
{
    // No item moves here: handleAuthorizeReply moves it once the node manager agrees, and puts the
    // arrow cursor back. With several nodes selected the first reply already does so.
    setCursor(Qt::WaitCursor);
    for (Entry const& entry : selectedEntries(mpoUnauthList)) {
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("Name"), entry.msFullName, XmlList::eSetModify);
        body.set(QStringLiteral("State"), true, XmlList::eSetModify);
        body.set(QStringLiteral("AwaitValidation"), mbAwaitValidation, XmlList::eSetModify);
        send(QStringLiteral("NodeAuthorizeRequest"), body);
    }
}

// Sends a request for each selected node that nothing refers to. The others are left out and named
// together in one box at the end: of three nodes with one in use, two requests go out and the box
// lists one name.
void NodeAuthorization::moveNodesToUnauth()
{
    QString inUse;
    for (Entry const& entry : selectedEntries(mpoAuthList)) {
        QString const& name = entry.msFullName;
        QStringList users;
        // Looks in the saved definitions as well as in the files currently open, since a node may
        // be referred to in work that is not saved yet. The name compared is the full one.
        if (findDefinitionUsers(name, users, false, false) || isReferencedByCurrentFiles(name)) {
            inUse += entry.msText + QLatin1Char('\n');
            continue;
        }
        setCursor(Qt::WaitCursor);
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        body.set(QStringLiteral("State"), false, XmlList::eSetModify);
        send(QStringLiteral("NodeAuthorizeRequest"), body);
    }
    if (!inUse.isEmpty())
        criticalBox(this, tr("Deauthorize Node"), tr("The following node(s) are in use:\n%1").arg(inUse));
}

void NodeAuthorization::setDiscoverButtonState()
{
    mpoDiscoverButton->setEnabled(!mpoDiscoverEdit->text().isEmpty());
}

void NodeAuthorization::discover()
{
    // The editing signal also comes when an empty field loses focus, and the button state does not
    // cover that path.
    if (mpoDiscoverEdit->text().isEmpty())
        return;
    QString const text = mpoDiscoverEdit->text();
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Discover"), text, XmlList::eSetModify);
    // A full IPv4 address, with the port of a hub that does not use the
    // usual one where several share a machine, is also the address to
    // probe: the node manager need not resolve it as a name.
    static QRegularExpression const address(QStringLiteral("^\\s*(\\d{1,3}\\.){3}\\d{1,3}( \\d{1,5})?\\s*$"));
    // Matches four numbers of one to three digits with dots between them, then at most one blank
    // and a port of up to five digits. Such text goes out twice, under Discover as typed and as
    // Address without the outer blanks; a host name goes out under Discover only.
    if (address.match(text).hasMatch()) {
        XmlList data = Quarn::emptyXmlList();
        data.set(QStringLiteral("Address"), text.trimmed(), XmlList::eSetCreate);
        body.set(QStringLiteral("Data"), data, XmlList::eSetModify);
    }
    send(QStringLiteral("DiscoverNodePost"), body);
    // The same text during a running wait only repeats the post. Going on would restart the timer
    // and take a new snapshot, and a node that had just appeared would then count as known.
    if (msDiscovering == text && mpoDiscoverTimer->isActive())
        return;
    msDiscovering = text;
    // The snapshot of names listed before the search. checkDiscovery takes a name that is not in
    // it as the answer.
    mtKnownAtDiscovery = knownNodes();
    mpoDiscoverStatus->setText(tr("Discovering %1...").arg(text));
    mpoDiscoverStatus->setToolTip(QString());
    mpoDiscoverStatus->show();
    mpoDiscoverTimer->start(giDiscoverWaitMs);
}

void NodeAuthorization::setDiscoverWait(int milliseconds)
{
    giDiscoverWaitMs = milliseconds;
}

// Reads the items of both lists, not the record maps: a removed node leaves its list while its
// record stays, and it must count as new when it is found again.
QSet<QString> NodeAuthorization::knownNodes() const
{
    QSet<QString> names;
    QListWidget const* const lists[] = {mpoUnauthList, mpoAuthList};
    for (QListWidget const* list : lists) {
        for (int row = 0; row < list->count(); ++row)
            names.insert(list->item(row)->data(FULL_NAME_ROLE).toString());
    }
    return names;
}

// Runs after each batch of node information. A name missing from the snapshot ends the search. It
// is not compared with the text typed, which may be an address while the node reports a name. When
// two new nodes arrive together, the set's order decides which one is named.
void NodeAuthorization::checkDiscovery()
{
    if (msDiscovering.isEmpty())
        return;
    for (QString const& name : knownNodes()) {
        if (mtKnownAtDiscovery.contains(name))
            continue;
        mpoDiscoverTimer->stop();
        // An empty text means that no search is running; it keeps later batches from reporting the
        // same search again.
        msDiscovering.clear();
        NodeAttPointer const node = findNodeAtt(name);
        bool const authorized = node && node->mbAuthorized;
        mpoDiscoverStatus->setText(authorized ? tr("%1 answered and is authorized.").arg(shortNameOf(name))
                                              : tr("%1 answered: select it under Unauthorized Nodes and "
                                                   "authorize it to admit it.")
                                                    .arg(shortNameOf(name)));
        return;
    }
}

void NodeAuthorization::discoveryUnanswered()
{
    QString const text = msDiscovering;
    // Copied and cleared before the box opens. The box can let node information in, and
    // checkDiscovery must by then see the search as over.
    msDiscovering.clear();
    // Rounds up to whole seconds: 30000 gives 30, 1500 gives 2, and 200 gives 1 rather than 0.
    int const seconds = (giDiscoverWaitMs + 999) / 1000;
    QString const advice = tr("No new node answered %1 within %2.\n\nCheck that its suite runs, that this machine "
                              "reaches it on its link port (30304 unless set) and that it has this suite's key (a node "
                              "with another key logs \"proof does not match\" on its own side).")
                               .arg(text, seconds == 1 ? tr("1 second") : tr("%1 seconds").arg(seconds));
    // The line on the page stays short; its tool tip repeats the full advice after the box has
    // been closed.
    mpoDiscoverStatus->setText(tr("No new node answered %1.").arg(text));
    mpoDiscoverStatus->setToolTip(advice);
    criticalBox(this, tr("Discover Node"), advice);
}

// Only asks for the removal. The item stays in the list until handleNodeRemoveReply hears that it
// worked.
void NodeAuthorization::removeNode()
{
    for (Entry const& entry : selectedEntries(mpoUnauthList)) {
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("Name"), entry.msFullName, XmlList::eSetModify);
        send(QStringLiteral("NodeMgrNodeRemoveRequest"), body);
    }
}

// ------------------------------------------------------------ replies

MsgResult NodeAuthorization::handleAuthorizeReply(Msg const& message)
{
    if (!fromNodeManager(message, "authorize reply"))
        return Quarn::eMsgResultNotHandled;
    QString const name = message.get(QStringLiteral("Name"), QString());
    bool const state = message.get(QStringLiteral("State"), false);
    bool const result = message.get(QStringLiteral("Result"), false);
    if (result) {
        // The direction follows from the state in the reply: true moves the item from unauthorized
        // to authorized, false moves it back. The casts are there because the two lists have
        // different types.
        QListWidget* const from = state ? static_cast<QListWidget*>(mpoUnauthList) : mpoAuthList;
        QListWidget* const to = state ? mpoAuthList : static_cast<QListWidget*>(mpoUnauthList);
        // Runs from the last row up, since taking a row out shifts the rows below it; counting up
        // would skip the one that follows.
        for (int row = from->count() - 1; row >= 0; --row) {
            if (from->item(row)->data(FULL_NAME_ROLE).toString() != name)
                continue;
            // takeItem hands the item over to this code and addItem gives it to the other list, so
            // nothing is deleted and the item keeps its data.
            QListWidgetItem* const item = from->takeItem(row);
            item->setData(AUTHORIZED_ROLE, state ? 1u : 0u);
            to->addItem(item);
        }
        // A node that is no longer authorized may not stay in a group, so it is taken out of the
        // tree and out of the group files.
        if (!state)
            removeMembers(shortNameOf(name), name);
    } else {
        criticalBox(this, tr("Authorization Failure"),
                    tr("Failed to authorize / deauthorize node %1\n(%2)")
                        .arg(shortNameOf(name), message.get(QStringLiteral("String"), QString())));
        // After a refusal the lists are asked for afresh, so the page goes back to what the node
        // manager reports.
        requestNodes();
    }
    setCursor(Qt::ArrowCursor);
    return Quarn::eMsgResultHandled;
}

// Removes one definition file from the saves folder, and only by a bare name ending in ".for":
// "printer.for" qualifies, while "sub/printer.for", "printer.res" and ".for" alone do not.
// Anything else is kept and traced, and the result is false.
bool NodeAuthorization::deleteDefinitionFile(QString const& fileName)
{
    bool const bare = !fileName.isEmpty() && !fileName.contains(QLatin1Char('/')) &&
                      !fileName.contains(QLatin1Char('\\')) && fileName != QLatin1String(".") &&
                      fileName != QLatin1String("..") && fileName.endsWith(QLatin1String(".for")) &&
                      fileName != QLatin1String(".for");
    QString const path = QDir(uiSavesPath()).filePath(fileName);
    QFileInfo const info(path);
    // isFile follows a link to its target, so links need the separate test.
    if (!bare || !info.isFile() || info.isSymLink()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "NodeAuthorization: definition file kept" << fileName);
        return false;
    }
    return QFile::remove(path);
}

// Takes the item out of the unauthorized list once the node manager confirms the removal, deletes
// the definition file of an agentless node and then tells the listeners. The result is
// eMsgResultNotHandled on success too.
MsgResult NodeAuthorization::handleNodeRemoveReply(Msg const& message)
{
    if (!message.isValid() || !fromNodeManager(message, "remove reply"))
        return Quarn::eMsgResultNotHandled;
    QString const name = message.get(QStringLiteral("Name"), QString());
    if (!message.get(QStringLiteral("Result"), false)) {
        criticalBox(this, tr("Cannot remove node"),
                    tr("Failed to remove node\n%1").arg(message.get(QStringLiteral("String"), QString())));
        return Quarn::eMsgResultNotHandled;
    }
    // The row is looked up now and not remembered from the request, because the lists may have
    // been rebuilt while the reply was on its way.
    int const row = mpoUnauthList->findRow(name);
    if (row < 0) {
        criticalBox(this, tr("Cannot remove node"), tr("Node requested for removal not found"));
        return Quarn::eMsgResultNotHandled;
    }
    QListWidgetItem* const item = mpoUnauthList->takeItem(row);
    // The record outlives the list item, so the file name is still at hand. Without a record the
    // name is empty, and deleteDefinitionFile turns an empty name down.
    if (item->data(FOREIGNER_ROLE).toString() == FOREIGNER)
        deleteDefinitionFile(findForeignerAtt(name)->msDefinitionFile);
    delete item;
    // Sent after the item is gone, so a listener that reads the lists no longer finds the node.
    Q_EMIT nodeRemoved(name);
    return Quarn::eMsgResultNotHandled;
}

MsgResult NodeAuthorization::handleMasterName(Msg const& message)
{
    if (!message.isValid() || !fromNodeManager(message, "master reply"))
        return Quarn::eMsgResultNotHandled;
    msMasterName = message.get(QStringLiteral("Name"), QString());
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------ node information

MsgResult NodeAuthorization::handleNodeInfo(Msg const& message)
{
    // The cookie is compared first, so a reply meant for another request is passed over without a
    // trace line.
    if (message.getCookie() != COOKIE || !fromNodeManager(message, "node information"))
        return Quarn::eMsgResultNotHandled;
    // This is the full picture: nodes that the reply does not mention disappear from the lists. A
    // post, handled below, touches only the machines it names.
    mpoAuthList->clear();
    mpoUnauthList->clear();
    for (Quarn::XmlListIterator it = message.body().first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeList)
            handleMachine(it.getXmlList());
    }
    mpoAuthList->sortItems(Qt::AscendingOrder);
    mpoUnauthList->sortItems(Qt::AscendingOrder);
    checkDiscovery();
    return Quarn::eMsgResultNotHandled;
}

MsgResult NodeAuthorization::handleNodeInfoChanged(Msg const& message)
{
    // No cookie is expected, as a post answers no request. The lists are not emptied either; each
    // machine in the body replaces its own item.
    if (!fromNodeManager(message, "node information post"))
        return Quarn::eMsgResultNotHandled;
    for (Quarn::XmlListIterator it = message.body().first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeList)
            handleMachine(it.getXmlList());
    }
    mpoAuthList->sortItems(Qt::AscendingOrder);
    mpoUnauthList->sortItems(Qt::AscendingOrder);
    checkDiscovery();
    return Quarn::eMsgResultNotHandled;
}

// Turns one reported machine into a record and a list item. Filled AgentlessDetails make it an
// agentless node; otherwise it is an ordinary one. Both paths end alike: store the record, remove
// the old item, add the new one. A flag missing from the report reads as false, because the record
// is built anew and not merged with the previous one.
void NodeAuthorization::handleMachine(XmlList const& machine)
{
    QString const name = textOf(machine, "Name");
    XmlList const states = listOf(machine, QStringLiteral("States"));
    XmlList const actualities = listOf(machine, QStringLiteral("Actualities"));
    XmlList const capabilities = listOf(machine, QStringLiteral("Capabilities"));
    XmlList const agentless = listOf(machine, QStringLiteral("AgentlessDetails"));
    if (agentless.first().isNull()) {
        auto const record = boost::shared_ptr<NodeAtt>(new NodeAtt);
        record->msName = name;
        record->msShortName = shortNameOf(name);
        XmlList const details = listOf(machine, QStringLiteral("Details"));
        // Each string under Details is taken as an address, whatever its key; other kinds of entry
        // are skipped.
        for (Quarn::XmlListIterator it = details.first(); !it.isNull(); it.next()) {
            if (it.type() == XmlList::eTypeString)
                record->mtAddresses << it.getString();
        }
        XmlList const os = listOf(machine, QStringLiteral("OsDetails"));
        unsigned bits = 0;
        // Stays 0 when not reported, and only 64 adds the mark: name "Windows" and edition "Pro"
        // give "Windows x64 Pro" at 64 bits and "Windows Pro" otherwise.
        os.get(bits, QStringLiteral("Bits"));
        record->msOsDescription = textOf(os, "OsName") + (bits == 64 ? QStringLiteral(" x64") : QString()) +
                                  QLatin1Char(' ') + textOf(os, "EditionName");
        record->mbAuthorized = flagOf(states, "Authorized");
        record->mbUsedFilter = flagOf(actualities, "Filter");
        record->mbUsedMirror = flagOf(actualities, "Mirror");
        record->mbUsedRepository = flagOf(actualities, "Repository");
        record->mbUsedBackup = flagOf(actualities, "Backup");
        record->mbCanFilter = flagOf(capabilities, "Filter");
        record->mbCanMirror = flagOf(capabilities, "Mirror");
        record->mbCanRepository = flagOf(capabilities, "Repository");
        record->mbCanBackup = flagOf(capabilities, "Backup");
        record->mbCanDisasterRecovery = flagOf(capabilities, "DisasterRecovery");
        record->msVersion = textOf(machine, "Version");
        record->msChassis = textOf(os, "ChassisName");
        record->msOsLevel = textOf(os, "OsLevel");
        record->msHubState = textOf(states, "HubState");
        // Stored before the items change: removing a selected item can change the selection, and
        // the panel then looks up records by name.
        recordNodeAtt(record);
        // Searches both lists, so a node whose authorization changed does not stay behind in the
        // old one.
        removeNodeItem(name);
        addNodeItem(record);
        return;
    }
    QString const typeKey = textOf(agentless, "Type");
    ForeignerPointer const type = foreignNodeTypes().value(typeKey);
    // The icon and the type name come from the registry, so a machine of an unregistered type is
    // traced and left out; an item already shown under its name stays.
    if (!type) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to find details for foreign node type" << typeKey
                                                      << "for foreign node" << name);
        return;
    }
    auto const record = boost::shared_ptr<ForeignerAtt>(new ForeignerAtt);
    record->msName = name;
    record->msType = typeKey;
    record->msDefinitionFile = textOf(agentless, "filename");
    record->mbAuthorized = flagOf(states, "Authorized");
    record->mbUsedFilter = flagOf(actualities, "Filter");
    record->mbUsedMirror = flagOf(actualities, "Mirror");
    record->mbUsedRepository = flagOf(actualities, "Repository");
    record->mbUsedBackup = flagOf(actualities, "Backup");
    record->mbCanFilter = flagOf(capabilities, "Filter");
    record->mbCanMirror = flagOf(capabilities, "Mirror");
    record->mbCanRepository = flagOf(capabilities, "Repository");
    record->mbCanBackup = flagOf(capabilities, "Backup");
    recordForeignerAtt(record);
    removeNodeItem(name);
    addForeignerItem(record, type);
}

void NodeAuthorization::recordNodeAtt(NodeAttPointer const& record)
{
    // One record per full name: the latest report replaces the one before.
    mtNodeAtts.remove(record->msName);
    mtNodeAtts.insert(record->msName, record);
}

void NodeAuthorization::recordForeignerAtt(ForeignerAttPointer const& record)
{
    mtForeignerAtts.remove(record->msName);
    mtForeignerAtts.insert(record->msName, record);
}

// Does not return null: an unknown name gives a blank record that is not stored, so callers read
// its fields without a test. Code that must tell an unknown node from a blank one asks mtNodeAtts
// directly, as addNodesToGroup does.
NodeAuthorization::NodeAttPointer NodeAuthorization::findNodeAtt(QString const& name) const
{
    NodeAttPointer const found = mtNodeAtts.value(name);
    return found ? found : NodeAttPointer(new NodeAtt);
}

// Like findNodeAtt, with a blank record for an unknown name; its empty type then finds nothing to
// name in the panel.
NodeAuthorization::ForeignerAttPointer NodeAuthorization::findForeignerAtt(QString const& name) const
{
    ForeignerAttPointer const found = mtForeignerAtts.value(name);
    return found ? found : ForeignerAttPointer(new ForeignerAtt);
}

// Stops at the first match. handleMachine removes the old item before it adds a new one, so one is
// enough.
void NodeAuthorization::removeNodeItem(QString const& name)
{
    for (QListWidget* const list : {mpoAuthList, static_cast<QListWidget*>(mpoUnauthList)}) {
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->data(FULL_NAME_ROLE).toString() == name) {
                // takeItem only detaches the item; the delete is what frees it.
                delete list->takeItem(row);
                return;
            }
        }
    }
}

// Chooses the icon file and the type text in steps where later ones override earlier ones: first
// level and chassis, then the hub state, then the master, then disaster recovery. A virtual server
// that is up and is the master starts with "server-vm-node-up.png" and ends with
// "node-master.png", while its type text stays "ServerVirtual".
void NodeAuthorization::nodeKind(NodeAtt const& node, QString const& masterName, QString& iconFile, QString& typeText)
{
    QString const& state = node.msHubState;
    // The same four states as in Node::isUp; a new state that counts as up belongs in both places.
    bool const up = state == QLatin1String("Authorized") || state == QLatin1String("Unauthorized") ||
                    state == QLatin1String("Connecting") || state == QLatin1String("Connected");
    bool const down = state == QLatin1String("Unavailable") || state == QLatin1String("Disconnecting");
    QString stem;
    typeText = QStringLiteral("Unknown");
    if (node.msOsLevel == QLatin1String("Server")) {
        bool const virtualMachine = node.msChassis == QLatin1String("Virtual");
        stem = virtualMachine ? QStringLiteral("server-vm-node") : QStringLiteral("server-node");
        typeText = virtualMachine ? QStringLiteral("ServerVirtual") : QStringLiteral("Server");
    } else if (node.msOsLevel == QLatin1String("Workstation")) {
        if (node.msChassis == QLatin1String("Virtual")) {
            stem = QStringLiteral("workstation-vm-node");
            typeText = QStringLiteral("WorkstationVirtual");
        } else if (node.msChassis == QLatin1String("Laptop")) {
            stem = QStringLiteral("laptop-node");
            typeText = QStringLiteral("Laptop");
        } else {
            // Takes any other chassis name as a desktop, including "Server/Workstation".
            // Node::getIcon is stricter and shows the unknown icon for names it does not list.
            stem = QStringLiteral("workstation-node");
            typeText = QStringLiteral("Workstation");
        }
    }
    // A hub state that is neither up nor down, an empty one included, makes the type unknown even
    // though level and chassis are known.
    if (!up && !down)
        typeText = QStringLiteral("Unknown");
    if (stem.isEmpty() || (!up && !down))
        iconFile = QStringLiteral("node-unknown.png");
    else
        iconFile = stem + (up ? QStringLiteral("-up.png") : QStringLiteral("-down.png"));
    // Only a master that is up gets its own icon; one that is down keeps the icon of its kind.
    if (up && !masterName.isEmpty() && node.msName == masterName)
        iconFile = QStringLiteral("node-master.png");
    // Comes last, so it replaces the master icon too. There is no unknown variant: a state that is
    // not up shows the down icon.
    if (node.mbCanDisasterRecovery)
        iconFile = up ? QStringLiteral("dr-node-up.png") : QStringLiteral("dr-node-down.png");
}

// The type text stored here travels on: selectedEntries copies it, addNodesToGroup puts it on the
// group member, and membersOf hands it on for the group file. A changed text from nodeKind
// therefore reaches saved groups.
void NodeAuthorization::addNodeItem(NodeAttPointer const& record)
{
    QListWidget* const list = record->mbAuthorized ? mpoAuthList : static_cast<QListWidget*>(mpoUnauthList);
    QString iconFile;
    QString typeText;
    nodeKind(*record, msMasterName, iconFile, typeText);
    auto* const item = new QListWidgetItem(icon(iconFile), record->msShortName);
    item->setData(AUTHORIZED_ROLE, record->mbAuthorized ? 1u : 0u);
    item->setData(FULL_NAME_ROLE, record->msName);
    item->setData(TYPE_TEXT_ROLE, typeText);
    item->setData(ICON_FILE_ROLE, iconFile);
    list->addItem(item);
}

// Unlike a node item, this one shows the full name as its text, which the selection slots rely on
// when they pass text() to showForeignerAttributes. It carries no type text.
void NodeAuthorization::addForeignerItem(ForeignerAttPointer const& record, ForeignerPointer const& type)
{
    QListWidget* const list = record->mbAuthorized ? mpoAuthList : static_cast<QListWidget*>(mpoUnauthList);
    auto* const item = new QListWidgetItem(type ? type->moIcon : QIcon(), record->msName);
    item->setData(AUTHORIZED_ROLE, record->mbAuthorized ? 1u : 0u);
    item->setData(FULL_NAME_ROLE, record->msName);
    item->setData(FOREIGNER_ROLE, FOREIGNER);
    // Only unauthorized agentless nodes can be edited, so only they are given the menu with Edit
    // Item.
    if (!record->mbAuthorized)
        item->setData(MENU_ROLE, UNAUTH_FOREIGNER_LIST);
    list->addItem(item);
}

// ------------------------------------------------------------ attribute panel

void NodeAuthorization::clearAttributes()
{
    // Disconnected before the editor is cleared, as the clearing would otherwise reach
    // groupDescriptionChanged and count as an edit by the user. showGroupAttributes connects it
    // again once the editor is filled.
    disconnect(mpoGroupDescription, nullptr, this, nullptr);
    for (QLabel* const label : mtNodeValues + mtForeignerValues)
        label->clear();
    mpoAddressBox->clear();
    mpoGroupName->clear();
    mpoGroupDescription->clear();
    for (DisplayCheckBox* const check : mtNodeChecks + mtForeignerChecks)
        check->setChecked(false);
    mpoAttributes->setCurrentIndex(miMultiSelectIndex);
}

// Clears first, because clearAttributes also switches to the hint page, and only then turns to the
// node page. An unknown name shows the page with empty values.
void NodeAuthorization::showNodeAttributes(QString const& name)
{
    clearAttributes();
    mpoAttributes->setCurrentIndex(miNodeAttIndex);
    NodeAttPointer const node = findNodeAtt(name);
    mtNodeValues.at(0)->setText(node->msName);
    mpoAddressBox->addItems(node->mtAddresses);
    // Reported words are passed through tr, so they appear translated when the catalogue has them
    // and as they came when it does not.
    mtNodeValues.at(1)->setText(tr(node->msChassis.toUtf8().constData()));
    mtNodeValues.at(2)->setText(tr(node->msOsLevel.toUtf8().constData()));
    mtNodeValues.at(3)->setText(tr(node->msOsDescription.toUtf8().constData()));
    mtNodeValues.at(4)->setText(tr(node->msVersion.toUtf8().constData()));
    // In the order the boxes were built: authorized, the three used, the three available. Data
    // Source stands for the filter flag and Replication for the mirror flag. The backup flags of
    // the record have no box.
    setChecks(mtNodeChecks, {node->mbAuthorized, node->mbUsedFilter, node->mbUsedMirror, node->mbUsedRepository,
                             node->mbCanFilter, node->mbCanMirror, node->mbCanRepository});
}

void NodeAuthorization::showForeignerAttributes(QString const& name)
{
    clearAttributes();
    mpoAttributes->setCurrentIndex(miForeignerAttIndex);
    ForeignerAttPointer const node = findForeignerAtt(name);
    mtForeignerValues.at(0)->setText(node->msName);
    ForeignerPointer const type = foreignNodeTypes().value(node->msType);
    // The type label is left blank, as clearAttributes made it, when the registry does not know
    // the type.
    if (type)
        mtForeignerValues.at(1)->setText(type->msName);
    setChecks(mtForeignerChecks, {node->mbAuthorized, node->mbUsedFilter, node->mbUsedMirror, node->mbUsedRepository,
                                  node->mbCanFilter, node->mbCanMirror, node->mbCanRepository});
}

// ------------------------------------------------------------ selection

void NodeAuthorization::unauthorizedNodeSelectionChanged()
{
    QList<QListWidgetItem*> const selected = mpoUnauthList->selectedItems();
    if (selected.size() == 1) {
        // Clearing the other list runs its own selection slot, which empties the panel. So this
        // has to happen before the attributes are shown; afterwards it would wipe them.
        mpoAuthList->clearSelection();
        QListWidgetItem const* const item = selected.first();
        if (item->data(FOREIGNER_ROLE).toString() == FOREIGNER)
            showForeignerAttributes(item->text());
        else
            showNodeAttributes(item->data(FULL_NAME_ROLE).toString());
    } else if (selected.size() > 1) {
        mpoAuthList->clearSelection();
        clearAttributes();
    } else {
        // The other list is left alone here. This branch also runs when that list has just cleared
        // this one, and clearing back would undo the selection the user made there.
        clearAttributes();
    }
    activateAddButton();
}

void NodeAuthorization::authorizedNodeSelectionChanged()
{
    // The mirror image of the slot above, with the same order: clear the other list first, then
    // fill the panel, then set the button.
    QList<QListWidgetItem*> const selected = mpoAuthList->selectedItems();
    if (selected.size() == 1) {
        mpoUnauthList->clearSelection();
        QListWidgetItem const* const item = selected.first();
        if (item->data(FOREIGNER_ROLE).toString() == FOREIGNER)
            showForeignerAttributes(item->text());
        else
            showNodeAttributes(item->data(FULL_NAME_ROLE).toString());
    } else if (selected.size() > 1) {
        mpoUnauthList->clearSelection();
        clearAttributes();
    } else {
        clearAttributes();
    }
    activateRemoveButton();
}

// Going back to a list with a selection shows that selection again without a new click. Focus
// moving to another widget, such as the description editor, leaves the panel as it is.
void NodeAuthorization::checkFocusChanged(QWidget*, QWidget* now)
{
    if (now == mpoGroupTree)
        groupSelectionChanged();
    else if (now == mpoAuthList)
        authorizedNodeSelectionChanged();
    else if (now == mpoUnauthList)
        unauthorizedNodeSelectionChanged();
}

// ------------------------------------------------------------ groups

void NodeAuthorization::setGroupAtt(QString const& name, QString const& description)
{
    // Descriptions are held twice: in this record, which the panel shows, and under
    // DESCRIPTION_ROLE on the tree item, which saveGroup writes. A change has to reach both, as in
    // addGroup and saveGroupDescription.
    GroupAttPointer record = mtGroupAtts.value(name);
    if (!record) {
        record.reset(new GroupAtt);
        mtGroupAtts.insert(name, record);
    }
    record->msName = name;
    record->msDescription = description;
}

// An unknown group and a group with an empty description both give an empty string; the optional
// found flag tells them apart.
QString NodeAuthorization::groupDescription(QString const& name, bool* found) const
{
    GroupAttPointer const record = mtGroupAtts.value(name);
    if (found)
        *found = static_cast<bool>(record);
    return record ? record->msDescription : QString();
}

namespace {

// Group files are the regular files ending in .res in the saves folder, sorted by name without
// regard to case. That gives the groups their first order in the tree. A missing folder gives no
// files.
QStringList groupFiles()
{
    QDir const saves(uiSavesPath());
    QStringList paths;
    for (QString const& file :
         saves.entryList({QStringLiteral("*.res")}, QDir::Files, QDir::Name | QDir::IgnoreCase))
        paths << saves.filePath(file);
    return paths;
}

// False when the file cannot be opened or is not well-formed XML; the two loaders then go on with
// the next file.
bool readGroupFile(QString const& path, QDomDocument& document)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && static_cast<bool>(document.setContent(&file));
}

} // namespace

void NodeAuthorization::loadGroupAttributes()
{
    for (QString const& path : groupFiles()) {
        QDomDocument document;
        if (!readGroupFile(path, document))
            continue;
        QDomElement const root = document.documentElement();
        // The key is the name inside the file, not the file's own name.
        setGroupAtt(root.firstChildElement(QStringLiteral("Group")).attribute(QStringLiteral("name")),
                    root.firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value")));
    }
}

void NodeAuthorization::loadGroups()
{
    for (QString const& path : groupFiles()) {
        QDomDocument document;
        if (!readGroupFile(path, document))
            continue;
        QDomElement const root = document.documentElement();
        QDomElement const group = root.firstChildElement(QStringLiteral("Group"));
        QString const name = group.attribute(QStringLiteral("name"));
        // A file without a group name is left out of the tree.
        if (name.isEmpty())
            continue;
        // Passing the tree as parent adds the item at the end, so no separate insert is needed.
        auto* const item = new QTreeWidgetItem(mpoGroupTree, QStringList{name});
        item->setData(0, DESCRIPTION_ROLE,
                      root.firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value")));
        // The file the group came from. saveGroup takes folder and base name from this path, so a
        // group whose name differs from its file name keeps its file.
        item->setData(0, GROUP_PATH_ROLE, path);
        for (QDomElement node = group.firstChildElement(QStringLiteral("Node")); !node.isNull();
             node = node.nextSiblingElement(QStringLiteral("Node"))) {
            QString const member = node.attribute(QStringLiteral("name"));
            if (member.isEmpty())
                continue;
            // The short name is for display; the full name under its role is what record lookups
            // and removeMembers compare.
            auto* const child = new QTreeWidgetItem(item, QStringList{shortNameOf(member)});
            child->setData(0, FULL_NAME_ROLE, member);
            child->setData(0, TYPE_TEXT_ROLE, node.attribute(QStringLiteral("type")));
        }
        item->setExpanded(true);
    }
}

// Writes the group as the tree shows it now. Callers therefore change the tree first and put it
// back when the result is false. A failed write is reported to the user here, so callers show no
// box of their own for it. Null gives false without a message.
bool NodeAuthorization::saveGroup(QTreeWidgetItem* group)
{
    if (!group)
        return false;
    QString const path = group->data(0, GROUP_PATH_ROLE).toString();
    // completeBaseName drops just the last suffix: "team.a.res" gives "team.a", where baseName
    // would give "team".
    QFileInfo const file(path);
    if (!NodeGroupFile::write(file.completeBaseName(), membersOf(group), group->data(0, DESCRIPTION_ROLE).toString(),
                              file.absolutePath())) {
        criticalBox(this, tr("Error"), tr("Failed to save group %1").arg(group->text(0)));
        return false;
    }
    Q_EMIT groupsSaved();
    return true;
}

void NodeAuthorization::setNewGroupButtonState()
{
    mpoCreateGroupButton->setEnabled(!mpoGroupNameEdit->text().isEmpty());
}

// Creates a group from the two fields, and is reached by the button and by Return in either field.
// The name must hold more than blanks, have only permitted characters and be new to the tree.
void NodeAuthorization::addGroup()
{
    QString const name = mpoGroupNameEdit->text();
    if (name.trimmed().isEmpty())
        return;
    if (containsSpecialCharacters(name)) {
        criticalBox(this, tr("Error"),
                    tr("Group name is invalid. Group name cannot be empty and should only contain the following "
                       "characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space"));
        return;
    }
    // Compared without regard to case, because the file takes the group's name: on a file system
    // that ignores case, "Sales" and "sales" would be one file.
    for (int top = 0; top < mpoGroupTree->topLevelItemCount(); ++top) {
        if (mpoGroupTree->topLevelItem(top)->text(0).compare(name, Qt::CaseInsensitive) == 0) {
            QMessageBox box(QMessageBox::Information, tr("Duplicate Group Name"),
                            tr("Group with matching name already exits. Check name and try again"), QMessageBox::Close);
            box.exec();
            return;
        }
    }
    QString const description = mpoGroupDescriptionEdit->text();
    // Made without a parent, so the group is not on show until its file exists.
    auto* const item = new QTreeWidgetItem(QStringList{name});
    item->setData(0, DESCRIPTION_ROLE, description);
    item->setToolTip(0, description);
    item->setData(0, GROUP_PATH_ROLE, uiSavesPath() + QLatin1Char('/') + name + QStringLiteral(".res"));
    // The file first: a group that cannot be written is not made.
    if (!saveGroup(item)) {
        delete item;
        return;
    }
    // From here the tree owns the item.
    mpoGroupTree->addTopLevelItem(item);
    // Recorded before the item becomes current, since selecting it can fill the panel, which reads
    // the description from this record.
    setGroupAtt(name, description);
    mpoGroupTree->setCurrentItem(item);
    showGroupAttributes(name);
    mpoGroupNameEdit->clear();
    mpoGroupDescriptionEdit->clear();
    mpoGroupTree->sortItems(0, Qt::AscendingOrder);
}

// One line of a log summary: node "web1" with addresses a1 and a2 gives "- web1: a1 a2 " and a
// line break. A node without a record has no addresses in its line.
QString NodeAuthorization::nodeLine(QString const& text, QString const& fullName) const
{
    QString line = QStringLiteral("- ") + text + QStringLiteral(": ");
    for (QString const& address : findNodeAtt(fullName)->mtAddresses)
        line += address + QLatin1Char(' ');
    return line + QLatin1Char('\n');
}

// Adds the selected authorized nodes to the group of each selected tree row. A node that is
// already a member, cannot be a source, or whose group cannot be saved is passed over, and the
// loop goes on with the next. Each success is logged by itself, and each group that gained members
// gets one summary.
void NodeAuthorization::addNodesToGroup()
{
    QList<Entry> const nodes = selectedEntries(mpoAuthList);
    if (nodes.isEmpty())
        return;
    for (QTreeWidgetItem* const selected : mpoGroupTree->selectedItems()) {
        // A selected member stands for the group it is in.
        QTreeWidgetItem* const group = groupOf(selected);
        QString added = tr("Added node(s):\n\n");
        QString already = tr("The following node(s) were already in the group:\n\n");
        QString incapable = tr("The following node(s) are not capable of being a source:\n\n");
        bool anyAlready = false;
        bool anyIncapable = false;
        int count = 0;
        for (Entry const& entry : nodes) {
            QString const& fullName = entry.msFullName;
            QString const line = nodeLine(entry.msText, fullName);
            if (mpoGroupTree->hasMatchingChild(entry.msText, group, fullName, FULL_NAME_ROLE, 0, false)) {
                already += line;
                anyAlready = true;
                // A box appears only when a single node was chosen; with more, the refused ones
                // are named in the summary alone.
                if (nodes.size() == 1)
                    criticalBox(this, tr("Error"),
                                tr("The selected node is already in the target group\n\nEach node should appear "
                                   "in any group only once"));
                continue;
            }
            NodeAttPointer const record = mtNodeAtts.value(fullName);
            // A source needs the filter capability and must not be a disaster recovery node.
            // Agentless nodes are recorded in mtForeignerAtts and not in this map, so they too end
            // up among the incapable ones.
            if (!record || !record->mbCanFilter || record->mbCanDisasterRecovery) {
                incapable += line;
                anyIncapable = true;
                if (nodes.size() == 1)
                    criticalBox(this, tr("Error"), tr("The selected node is not capable of being a source node"));
                continue;
            }
            // The member is placed in the group before saving, because saveGroup reads the members
            // from the tree.
            auto* const member = new QTreeWidgetItem(group, QStringList{entry.msText});
            member->setData(0, FULL_NAME_ROLE, fullName);
            member->setData(0, TYPE_TEXT_ROLE, entry.moTypeText);
            // The file first: when it cannot be written the member goes again
            // and nothing is reported.
            if (!saveGroup(group)) {
                // Deleting a tree item also takes it out of its parent, so the group is back as it
                // was.
                delete member;
                continue;
            }
            ++count;
            added += line;
            logGroupNode(QStringLiteral("Add"), QStringLiteral("Node %1s was added to group %2s"), entry.msText,
                         group->text(0));
        }
        group->setExpanded(true);
        // Without a new member there is no summary, even when nodes were refused.
        if (count == 0)
            continue;
        QString details = added;
        if (anyIncapable)
            details += QStringLiteral("\n\n") + incapable;
        if (anyAlready)
            details += QStringLiteral("\n\n") + already;
        logGroupSummary(count == 1 ? tr("%1i node was added to group %2s %3p") : tr("%1i nodes were added to group %2s %3p"),
                        count, group->text(0), details);
    }
}

void NodeAuthorization::setAddToGroupButtonState()
{
    // Both sides need a selection: a target in the tree and a node in the authorized list. The
    // selection slots of both call this.
    mpoAddToGroupButton->setEnabled(!mpoGroupTree->selectedItems().isEmpty() &&
                                    !mpoAuthList->selectedItems().isEmpty());
}

void NodeAuthorization::setRemoveFromGroupButtonState()
{
    QList<QTreeWidgetItem*> const selected = mpoGroupTree->selectedItems();
    // Looks only at the last selected row, so the button can be on while groups are selected too;
    // removeSelectedNodeFromGroup skips those.
    mpoRemoveFromGroupButton->setEnabled(!selected.isEmpty() && selected.last()->parent() != nullptr);
}

// Takes the selected members out of their groups, saving after each one. A member whose group
// cannot be saved goes back to its place and is not logged.
void NodeAuthorization::removeSelectedNodeFromGroup()
{
    // Kept per group, because the selection may span several: two members from one group and one
    // from another give two summaries, with counts 2 and 1.
    QHash<QTreeWidgetItem*, QString> lines;
    QHash<QTreeWidgetItem*, int> counts;
    for (QTreeWidgetItem* const member : mpoGroupTree->selectedItems()) {
        QTreeWidgetItem* const group = member->parent();
        if (!group)
            continue;
        int const index = group->indexOfChild(member);
        // Detached before the save, so that the file is written without the member, but not
        // deleted yet, so that it can be put back.
        group->takeChild(index);
        if (!saveGroup(group)) {
            // Put back at its old index, so the order in the tree again matches the file.
            group->insertChild(index, member);
            continue;
        }
        QString line = QStringLiteral("- ") + member->text(0) + QStringLiteral(": ");
        for (QString const& address : findNodeAtt(member->data(0, FULL_NAME_ROLE).toString())->mtAddresses)
            line += address + QLatin1Char(' ');
        lines[group] += line + QLatin1Char('\n');
        ++counts[group];
        logGroupNode(QStringLiteral("Remove"), QStringLiteral("Node %1s was removed from group %2s"), member->text(0),
                     group->text(0));
        // Deleted last, as the summary line and the log entry still read its text.
        delete member;
    }
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        logGroupSummary(it.value() == 1 ? tr("%1i node was removed from group %2s %3p")
                                        : tr("%1i nodes were removed from group %2s %3p"),
                        it.value(), it.key()->text(0), tr("Removed node(s):\n\n") + lines.value(it.key()));
}

// Takes a node out of each group it belongs to, after it lost its authorization. Short and full
// name must both match, so a node with the same short name but another full name stays.
void NodeAuthorization::removeMembers(QString const& shortName, QString const& fullName)
{
    for (int top = 0; top < mpoGroupTree->topLevelItemCount(); ++top) {
        QTreeWidgetItem* const group = mpoGroupTree->topLevelItem(top);
        QList<std::pair<int, QTreeWidgetItem*>> taken;
        // Runs backwards because taking a child out shifts those behind it.
        for (int child = group->childCount() - 1; child >= 0; --child) {
            QTreeWidgetItem* const member = group->child(child);
            // Prepending turns the backward walk into ascending order. With children 1 and 3
            // taken, 3 comes first and then 1, and the list reads 1, 3. Putting them back in that
            // order makes each index right again; the other way round, 3 could lie past the end.
            if (member->text(0) == shortName && member->data(0, FULL_NAME_ROLE).toString() == fullName)
                taken.prepend({child, group->takeChild(child)});
        }
        if (!saveGroup(group)) {
            for (auto const& [index, member] : taken)
                group->insertChild(index, member);
            continue;
        }
        // Freed only after the file is written; until then they may have to go back into the
        // group.
        for (auto const& entry : taken)
            delete entry.second;
    }
}

// Handles selected groups and selected members alike. A group in use is refused, and one with
// members needs a confirmation; an empty group and a single member go without a question. The file
// is dealt with before the tree item is deleted.
void NodeAuthorization::deleteSelectedGroups()
{
    for (QTreeWidgetItem* const item : mpoGroupTree->selectedItems()) {
        if (!item->parent()) {
            // Saved work names a group by its name, never by its file.
            QString const name = item->text(0);
            QStringList users;
            if (findDefinitionUsers(name, users, false, false) || isReferencedByCurrentFiles(name)) {
                criticalBox(this, tr("Delete"), tr("Unable to delete. This group is in use"));
                continue;
            }
        }
        if (item->childCount() > 0) {
            QMessageBox box(QMessageBox::Question, tr("Delete"), tr("Are you sure you want to delete this item?"),
                            QMessageBox::Yes | QMessageBox::No, this);
            // No is the default, so pressing Return at once keeps the group.
            box.setDefaultButton(QMessageBox::No);
            if (box.exec() != QMessageBox::Yes)
                continue;
        }
        if (!item->parent()) {
            QString const path = item->data(0, GROUP_PATH_ROLE).toString();
            // A file that is already gone is no obstacle; only a file that exists and cannot be
            // removed keeps the group in the tree.
            if (QFileInfo::exists(path) && !QFile::remove(path)) {
                criticalBox(this, tr("Error"), tr("Failed to save group %1").arg(item->text(0)));
                continue;
            }
            // Deletes the members along with the group, as a tree item owns its children.
            delete item;
            Q_EMIT groupsSaved();
        } else {
            QTreeWidgetItem* const group = item->parent();
            int const index = group->indexOfChild(item);
            group->takeChild(index);
            if (!saveGroup(group)) {
                // The member returns to its old place, as in removeSelectedNodeFromGroup.
                group->insertChild(index, item);
                continue;
            }
            delete item;
        }
    }
    clearAttributes();
}

// One selected row fills the panel: a member with its node's attributes, a group with its own.
// None or several rows show the hint page. The buttons depend on the selection too and are set in
// either case.
void NodeAuthorization::groupSelectionChanged()
{
    QList<QTreeWidgetItem*> const selected = mpoGroupTree->selectedItems();
    if (selected.size() == 1) {
        QTreeWidgetItem const* const item = selected.first();
        if (item->parent())
            showNodeAttributes(item->data(0, FULL_NAME_ROLE).toString());
        else
            showGroupAttributes(item->text(0));
    } else {
        clearAttributes();
    }
    setAddToGroupButtonState();
    setRemoveFromGroupButtonState();
}

// The same choice as in groupSelectionChanged, but for a given item, and only while exactly one
// row is selected.
void NodeAuthorization::displayAttributes(QTreeWidgetItem* poItem)
{
    if (mpoGroupTree->selectedItems().size() != 1) {
        clearAttributes();
        return;
    }
    if (!poItem)
        return;
    if (poItem->parent())
        showNodeAttributes(poItem->data(0, FULL_NAME_ROLE).toString());
    else
        showGroupAttributes(poItem->text(0));
}

void NodeAuthorization::showGroupAttributes(QString const& name)
{
    // Focus coming back to the tree shows the selected group again; an
    // unsaved edit of that group's description stays in the editor.
    if (mbDescriptionChanged && mpoAttributes->currentIndex() == miGroupAttIndex && mpoGroupName->text() == name)
        return;
    // Also drops the editor's connection, so filling in the description below does not count as an
    // edit.
    clearAttributes();
    mpoAttributes->setCurrentIndex(miGroupAttIndex);
    QString description = groupDescription(name);
    // The text stands in for an empty description on screen only; the record stays empty.
    if (description.isEmpty())
        description = tr("No description available");
    mpoGroupName->setText(name);
    mpoGroupDescription->setPlainText(description);
    mbDescriptionChanged = false;
    mpoSaveDescriptionButton->setEnabled(false);
    // Connected after the text is set. As clearAttributes has removed the earlier connection,
    // there is just one, and one edit gives one call.
    connect(mpoGroupDescription, &QTextEdit::textChanged, this, &NodeAuthorization::groupDescriptionChanged);
}

void NodeAuthorization::groupDescriptionChanged()
{
    mbDescriptionChanged = true;
    mpoSaveDescriptionButton->setEnabled(true);
}

// Does nothing unless exactly one row is selected, and saveGroupDescription turns a member down.
void NodeAuthorization::saveSelectedGroupDescription()
{
    QList<QTreeWidgetItem*> const selected = mpoGroupTree->selectedItems();
    if (selected.size() == 1)
        saveGroupDescription(selected.first());
}

// Saves the editor's text as the description of the given group. It reads the editor as it stands,
// so the panel must still hold that group's text when this is called.
void NodeAuthorization::saveGroupDescription(QTreeWidgetItem* group)
{
    if (!group || group->parent())
        return;
    // Kept so that a failed save can restore the item; the edit itself stays in the editor with
    // its flag set.
    QString const before = group->data(0, DESCRIPTION_ROLE).toString();
    QString const description = mpoGroupDescription->toPlainText();
    group->setData(0, DESCRIPTION_ROLE, description);
    if (!saveGroup(group)) {
        group->setData(0, DESCRIPTION_ROLE, before);
        return;
    }
    setGroupAtt(group->text(0), description);
    // Reset before the panel is shown again: with the flag still set, showGroupAttributes would
    // return early for the same group and leave the Save button enabled.
    mbDescriptionChanged = false;
    showGroupAttributes(group->text(0));
}

// Asks about an unsaved description when the current row moves away from a group. Nothing is asked
// when there was no row before, when the old one was a member, or when nothing was edited.
void NodeAuthorization::currentGroupChanged(QTreeWidgetItem* poNew, QTreeWidgetItem* poOld)
{
    if (!poOld || poOld->parent() || !mbDescriptionChanged)
        return;
    QMessageBox box(QMessageBox::Question, tr("Save description?"),
                    tr("Do you want to save the changes to group%1's description?").arg(poOld->text(0)),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Yes is the default, so pressing Return keeps the edit.
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() == QMessageBox::Yes)
        saveGroupDescription(poOld);
    // The question is answered once per edit.
    mbDescriptionChanged = false;
    // Must come after the saving, which takes its text from the editor and then shows the old
    // group again. This brings the new group into the panel.
    if (poNew && !poNew->parent())
        displayAttributes(poNew);
}

// ------------------------------------------------------------ agentless nodes

void NodeAuthorization::setForeignNodeCreateState()
{
    mpoCreateForeignButton->setEnabled(!mpoForeignTypes->currentData().toString().isEmpty());
}

bool NodeAuthorization::runDefinitionDialog(ForeignerPointer const& type, QString& name, QString& fileName,
                                            QString const& title, QString const& existingFile)
{
    // The palette names its forms relative to the console's resources, the
    // console's working folder.
    QString const form = QDir(Quarn::FixedPath::guiHome()).filePath(type->msDetailsScreen);
    // name and fileName go in as pointers, so the dialog can hand back what was entered. For an
    // edit, name arrives filled and existingFile says which definition to open; for a new node
    // both are empty.
    CreateNodeDialog dialog(this, QDir::cleanPath(form), QStringLiteral(".for"), type->msKey, &name, &fileName, title,
                            existingFile);
    return dialog.exec() == QDialog::Accepted;
}

// Creating and updating send the same request. handleAddAgentlessNodeReply tells them apart by
// whether a copy of the old definition was kept.
void NodeAuthorization::sendAgentlessNode(QString const& name, QString const& fileName)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), foreignNodeDetails(fileName), XmlList::eSetModify);
    send(QStringLiteral("NodeMgrAddAgentlessNodeRequest"), body);
}

void NodeAuthorization::createForeignNode()
{
    // An entry without a key finds no type here, so nothing is created for a type the registry
    // refused.
    ForeignerPointer const type = foreignNodeTypes().value(mpoForeignTypes->currentData().toString());
    if (!type)
        return;
    QString name;
    QString fileName;
    if (runDefinitionDialog(type, name, fileName, tr("Create Node"), QString()))
        sendAgentlessNode(name, fileName);
}

// Opens the dialog for each selected agentless node in turn and skips ordinary nodes. Before each
// dialog the present definition file is read into memory, so a refused update can be undone.
void NodeAuthorization::editNode()
{
    for (Entry const& entry : selectedEntries(mpoUnauthList)) {
        if (!entry.mbForeigner)
            continue;
        ForeignerAttPointer const record = findForeignerAtt(entry.msFullName);
        ForeignerPointer const type = foreignNodeTypes().value(record->msType);
        if (!type)
            continue;
        QString name = record->msName;
        QString fileName;
        // The definition as it stands, put back should the update be refused.
        keepDefinitionCopy(record->msDefinitionFile);
        // Cancelling drops the copy. Left in the map, it would make a later refused request for
        // the same file look like an update.
        if (runDefinitionDialog(type, name, fileName, tr("Edit Node"), record->msDefinitionFile))
            sendAgentlessNode(name, fileName);
        else
            mtDefinitionCopies.remove(record->msDefinitionFile);
    }
}

void NodeAuthorization::keepDefinitionCopy(QString const& fileName)
{
    QFile file(QDir(uiSavesPath()).filePath(fileName));
    // Only a bare file name is read, and a file that cannot be opened leaves no copy. A second
    // edit of the same file replaces the copy from the first.
    if (!fileName.contains(QLatin1Char('/')) && file.open(QIODevice::ReadOnly))
        mtDefinitionCopies.insert(fileName, file.readAll());
}

MsgResult NodeAuthorization::handleAddAgentlessNodeReply(Msg const& message)
{
    if (!fromNodeManager(message, "agentless node reply"))
        return Quarn::eMsgResultNotHandled;
    QString const name = message.get(QStringLiteral("Name"), QString());
    XmlList const details = message.get(QStringLiteral("NodeDetails"), Quarn::emptyXmlList());
    QString fileName;
    details.get(fileName, QStringLiteral("filename"));
    // Asked before the take, which returns the same empty bytes for a missing copy as for the copy
    // of an empty file.
    bool const hadCopy = mtDefinitionCopies.contains(fileName);
    QByteArray const copy = mtDefinitionCopies.take(fileName);
    // The copy has been taken out by now, so success discards it and the new definition stands.
    if (message.get(QStringLiteral("Result"), false))
        return Quarn::eMsgResultHandled;
    criticalBox(this, tr("Add/Update Failure"),
                tr("Failed to add/update agentless node %1\n(%2)")
                    .arg(shortNameOf(name), message.get(QStringLiteral("String"), QString())));
    // Without a file name in the reply there is nothing to restore or delete.
    if (fileName.isEmpty())
        return Quarn::eMsgResultHandled;
    if (hadCopy) {
        // A refused update: the node keeps its previous definition.
        QString const path = QDir(uiSavesPath()).filePath(fileName);
        // Held until the end of this block, so it covers the replacement below.
        Quarn::Platform::FileLock lock(path);
        unsigned error = 0;
        // The restored file is readable and writable by its owner only, which is what 0600 means.
        // A failure is traced with its error number.
        if (!Quarn::Platform::replaceFile(path, copy, 0600, error))
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "NodeAuthorization: cannot restore" << fileName << error);
        return Quarn::eMsgResultHandled;
    }
    // No copy means that the refused request was for a new node, so the definition file named in
    // the reply is deleted.
    deleteDefinitionFile(fileName);
    return Quarn::eMsgResultHandled;
}
