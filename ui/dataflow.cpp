/*
 * Runs the page on which source, mover and destination nodes are placed on a canvas, divided into
 * tabbed sections, and given policies, stores and schedules. The constructor builds the palettes,
 * canvas and attribute area and joins them by signals; refresh then sends node requests whose
 * replies, told apart by cookie, fill the source and destination palettes. The graph and the
 * policy assignments are two files that belong together, so save stages both and commits them
 * through a marker file, which settlePendingSave looks for at construction and before a save.
 * Store and schedule deletions are queued during editing and carried out after a successful save.
 * The distributed flow is shown read-only on the same canvas.
 */
#include "ui/dataflow.h"

#include "ui/dataflowattributearea.h"
#include "ui/dataflowtab.h"
#include "ui/definearea.h"
#include "ui/definitionfiles.h"
#include "ui/dynamicpalette.h"
#include "ui/horizontalscheduler.h"
#include "ui/inputdialog.h"
#include "ui/keldramgui.h"
#include "ui/titledframe.h"
#include "ui/uitrace.h"

#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllistnested.h"
#include "platform/fileapi.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <cstdio>

namespace {

QString const DATAFLOW_FILE = QStringLiteral("dataflow.dfl");
QString const ASSIGNMENT_FILE = QStringLiteral("policy-assignments.pla");
// A save's copies wait under the working name plus this until the pair is
// committed.
QString const STAGED_SUFFIX = QStringLiteral(".next");
// Present (and synced) only while both staged copies are whole: its
// presence is the point at which the save is committed.
QString const COMMIT_MARKER = QStringLiteral("dataflow.commit");

boost::shared_ptr<MenuActions> menuOf(QString const& name, QList<QAction*> const& actions)
{
    auto menu = boost::shared_ptr<MenuActions>(new MenuActions);
    menu->msMenuName = name;
    menu->mtActions = actions;
    return menu;
}

// The layout makes the inner widget a child of the frame, and the splitter that receives the frame
// takes that over in turn, so nothing here needs deleting by hand.
QFrame* enclosure(QWidget* inner)
{
    auto* const frame = new QFrame;
    frame->setObjectName(QStringLiteral("EnclosureFrame"));
    auto* const layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return frame;
}

void fill(QWidget* host, QList<QWidget*> const& inner)
{
    auto* const layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget* widget : inner)
        layout->addWidget(widget);
}

// readAll has no failure result of its own, so the file's error state is asked afterwards. When
// this returns false, bytes may hold part of the file and must not be used.
bool readBytes(QString const& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

bool parses(QByteArray const& bytes)
{
    QDomDocument document;
    return document.setContent(bytes) && !document.documentElement().isNull();
}

// A backup of `bytes` under base + stamp, with "-N" added while the name is
// taken: two reverts in one second keep both backups. True only when the
// file written reads back as `bytes`.
bool writeBackup(QString const& base, QString const& stamp, QByteArray const& bytes, QString& written)
{
    QString name = base + stamp;
    for (int n = 1; QFileInfo::exists(name); ++n)
        name = base + stamp + QStringLiteral("-%1").arg(n);
    if (!writeWorkFile(name, bytes))
        return false;
    written = name;
    QByteArray back;
    return readBytes(name, back) && back == bytes;
}

// The text also identifies the marker: settlePendingSave acts on it only when the whole content
// matches. Changing a file name or the order here makes a marker already on disk unrecognisable,
// and the staged copies beside it are then dropped.
QByteArray commitMarkerText()
{
    return (DATAFLOW_FILE + QLatin1Char('\n') + ASSIGNMENT_FILE + QLatin1Char('\n')).toUtf8();
}

// A rename or removal is durable only once the folder's own entries are flushed, hence a sync
// after the moves and again after the marker is gone. The data flow path merely names the folder,
// and a failure is not reported to the caller.
void syncSavesFolder(QString const& saves)
{
    unsigned error = 0;
    Quarn::Platform::syncDirectoryOf(saves + DATAFLOW_FILE, error);
}

// Moves each staged copy of the pair over its working file; true when no
// staged copy is left.
bool moveStagedPair(QString const& saves)
{
    bool moved = true;
    for (QString const& name : {DATAFLOW_FILE, ASSIGNMENT_FILE}) {
        QString const staged = saves + name + STAGED_SUFFIX;
        // A copy that an interrupted run has already moved is passed over, so the function can be
        // repeated until both files are in place.
        if (!QFileInfo::exists(staged))
            continue;
        // std::rename replaces an existing target in one step on POSIX systems, whereas
        // QFile::rename refuses when the target exists. If one move fails, the other is still
        // tried.
        if (std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(saves + name).constData()) != 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to move the saved" << name << "into place");
            moved = false;
        }
    }
    syncSavesFolder(saves);
    return moved;
}

void dropStagedPair(QString const& saves)
{
    for (QString const& name : {DATAFLOW_FILE, ASSIGNMENT_FILE})
        QFile::remove(saves + name + STAGED_SUFFIX);
}

// Commits the staged pair: the marker first, then the moves, then the
// marker goes. A failure after the marker leaves it for the next start.
bool commitStagedPair(QString const& saves)
{
    // Up to here the working files are untouched. If the marker cannot be written there is no
    // commit: the staged copies go and the old pair stays as it was.
    if (!writeWorkFile(saves + COMMIT_MARKER, commitMarkerText())) {
        dropStagedPair(saves);
        return false;
    }
    if (!moveStagedPair(saves))
        return false;
    // Only now, after moveStagedPair has moved both files and synced the folder, may the marker
    // go. Removed earlier, a crash could leave one new and one old file with nothing on disk to
    // show it.
    QFile::remove(saves + COMMIT_MARKER);
    syncSavesFolder(saves);
    return true;
}

// A machine with an agent shows its node name up to the first at sign.
QString displayName(QString const& machine)
{
    // For example "web1@42" is shown as "web1". Callers keep the full name as the entry's
    // identity, because two machines can share the short form.
    int const at = machine.indexOf(QLatin1Char('@'));
    return at < 0 ? machine : machine.left(at);
}

// One machine of a node reply, reduced to what the palettes use. msKind is filled only when
// mbAgentless is set; the level and chassis choose the template file.
struct NodeItem {
    QString msName;
    QString msLevel;
    QString msChassis;
    bool mbAgentless = false;
    QString msKind;
};

QList<NodeItem> nodeItems(Quarn::XmlList const& body)
{
    QList<NodeItem> items;
    // Values in the body that are not lists, and entries without a name, are skipped, so every
    // returned item has a non-empty msName.
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList entry;
        body.get(entry, it);
        NodeItem item;
        entry.get(item.msName, QStringLiteral("Name"));
        if (item.msName.isEmpty())
            continue;
        Quarn::XmlList os;
        entry.get(os, QStringLiteral("OsDetails"));
        os.get(item.msLevel, QStringLiteral("OsLevel"));
        os.get(item.msChassis, QStringLiteral("ChassisName"));
        Quarn::XmlList agentless;
        // An AgentlessDetails list that is present but empty counts as a machine with an agent.
        if (entry.get(agentless, QStringLiteral("AgentlessDetails")) && !agentless.isEmpty()) {
            item.mbAgentless = true;
            agentless.get(item.msKind, QStringLiteral("Type"));
        }
        items.append(item);
    }
    return items;
}

// Builds the request body: Authorized true, the given capability true, DisasterRecovery false. The
// three requests sent by refresh differ only in the capability and the cookie.
Quarn::XmlList nodeRequest(QString const& capability)
{
    Quarn::XmlList body = Quarn::emptyXmlList();
    Quarn::XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
    Quarn::XmlList capabilities = Quarn::emptyXmlList();
    capabilities.set(capability, true, Quarn::XmlList::eSetModify);
    capabilities.set(QStringLiteral("DisasterRecovery"), false, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("States"), states, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Capabilities"), capabilities, Quarn::XmlList::eSetModify);
    return body;
}

// Writes the default definition made from `templatePath` to `target` with
// its two shown texts translated; only a template that parses is written.
void writeDefaultDefinition(QString const& templatePath, QString const& target, QString const& element)
{
    // An existing target is never overwritten, so a default definition the user has edited
    // survives the next start. A missing template is passed over without a trace entry.
    if (QFileInfo::exists(target) || !QFileInfo::exists(templatePath))
        return;
    QByteArray bytes;
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!readBytes(templatePath, bytes) || !document.setContent(bytes, &message, &line, &column)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot load default definition template" << templatePath
                                                      << message << line << column);
        return;
    }
    QDomElement definition = document.documentElement().firstChildElement(element);
    QDomElement path = definition.firstChildElement(QStringLiteral("destinationPathLineEdit"));
    // The attribute's own text is the translation key. It has to match the catalogue's source text
    // exactly; otherwise translate returns it unchanged.
    if (!definition.isNull())
        definition.setAttribute(QStringLiteral("name"),
                                QCoreApplication::translate("DataFlow", definition.attribute(QStringLiteral("name")).toUtf8()));
    if (!path.isNull())
        path.setAttribute(QStringLiteral("value"),
                          QCoreApplication::translate("DataFlow", path.attribute(QStringLiteral("value")).toUtf8()));
    if (!writeWorkFile(target, document.toByteArray(4)))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write the default definition" << target);
}

} // namespace

// All three replies carry the same message name, NodeInfoReply, so the cookie is what tells
// handleDestinationNodes which request is being answered.
QString const DataFlow::MIRROR_COOKIE = QStringLiteral("DataflowMirrorNodesRequest");
QString const DataFlow::REPOSITORY_COOKIE = QStringLiteral("DataflowRepositoryNodesRequest");
QString const DataFlow::FILTER_COOKIE = QStringLiteral("DataflowFilterNodesRequest");

QString DataFlow::workingFile()
{
    return uiSavesPath() + QLatin1Char('/') + DATAFLOW_FILE;
}

QString DataFlow::assignmentFile()
{
    return uiSavesPath() + QLatin1Char('/') + ASSIGNMENT_FILE;
}

bool DataFlow::settlePendingSave()
{
    QString const saves = uiSavesPath() + QLatin1Char('/');
    QString const marker = saves + COMMIT_MARKER;
    // With a matching marker the moves of an interrupted commit are finished. If one of them
    // fails, the function returns before anything is removed, so the marker and the remaining
    // staged copy are still there for another attempt.
    if (QFileInfo::exists(marker)) {
        QByteArray names;
        // The marker is written whole or not at all; another text is not
        // one of this page's commits.
        if (readBytes(marker, names) && names == commitMarkerText() && !moveStagedPair(saves))
            return false;
        QFile::remove(marker);
        syncSavesFolder(saves);
    }
    // Staged copies without a marker never reached their commit.
    dropStagedPair(saves);
    return true;
}

// While save has the flag set, the graph is directed to the staged name and the working file is
// left alone. savePolicyAssignment makes the same switch for the second file, and the two must
// agree.
QString DataFlow::savedGraphPath(QString const& file) const
{
    return mbStagingSave ? file + STAGED_SUFFIX : file;
}

// The comma expression makes settlePendingSave run before moPolicyAssignment is given its file.
// Without that order, the assignments of a save interrupted during its commit could be read from
// the old file and then paired with the new graph.
DataFlow::DataFlow(QWidget* parent)
    : LoadAndSave(tr("Data Flow"), QStringLiteral(".dfl"), parent, QStringLiteral("Data Flow"), true),
      moPolicyAssignment((settlePendingSave(), assignmentFile()))
{
    // Comes before the attribute area lists the stores further down, so that a first start already
    // finds the default ones.
    createDefaultStoreFiles();
    auto* const moveAction = new QAction(tr("Move"), this);
    auto* const connectAction = new QAction(tr("Connect"), this);
    auto* const separator1 = new QAction(this);
    separator1->setSeparator(true);
    auto* const separator2 = new QAction(this);
    separator2->setSeparator(true);
    mpoDeleteNodeAction = new QAction(tr("Delete"), this);
    auto* const selectAllAction = new QAction(tr("Select All"), this);
    auto* const copyAction = new QAction(tr("Copy"), this);
    auto* const cutAction = new QAction(tr("Cut"), this);
    auto* const pasteAction = new QAction(tr("Paste"), this);
    auto* const deleteConnectionAction = new QAction(tr("Delete Connection"), this);
    mpoShowDistributedAction = new QAction(tr("Show Distributed Data Flow"), this);
    mpoShowWorkingAction = new QAction(tr("Show Working Data Flow"), this);
    auto* const addDestinationPathAction = new QAction(tr("Add Destination Path"), this);
    auto* const addRepositoryStoreAction = new QAction(tr("Add Repository Store"), this);
    mpoAddTabAction = new QAction(tr("Add Tab"), this);
    mpoDeleteTabAction = new QAction(tr("Delete Tab"), this);
    mpoRenameTabAction = new QAction(tr("Rename Tab"), this);
    mpoDeleteStoreAction = new QAction(tr("Delete"), this);
    mpoEditStoreAction = new QAction(tr("Edit"), this);
    // setReadOnly switches this whole list on and off. The two Show actions are left out, so the
    // way back from the read-only view stays open.
    mtEditActions = {moveAction,       connectAction,         copyAction,          cutAction,
                     pasteAction,      selectAllAction,       deleteConnectionAction, addDestinationPathAction,
                     addRepositoryStoreAction, mpoEditStoreAction, mpoDeleteStoreAction, mpoAddTabAction,
                     mpoDeleteTabAction, mpoRenameTabAction};

    // Actions and separators are shared between menus. A QAction can sit in several menus at once,
    // so disabling one takes effect in each of them.
    QList<QAction*> const nodeActions{connectAction, moveAction, separator1, copyAction, cutAction,
                                      mpoDeleteNodeAction};
    QList<QAction*> const workspaceActions{selectAllAction,    pasteAction,       separator1,
                                           mpoAddTabAction,    mpoDeleteTabAction, mpoRenameTabAction,
                                           separator2,         mpoShowWorkingAction, mpoShowDistributedAction};
    MenuActionsList const canvasMenus{
        menuOf(QStringLiteral("node_menu"), nodeActions),
        menuOf(QStringLiteral("mirror_node_menu"),
               nodeActions + QList<QAction*>{separator2, addDestinationPathAction}),
        menuOf(QStringLiteral("repository_node_menu"),
               nodeActions + QList<QAction*>{separator2, addRepositoryStoreAction}),
        menuOf(QStringLiteral("foreign_src_node_menu"), nodeActions),
        menuOf(QStringLiteral("foreign_dest_node_menu"), nodeActions),
        menuOf(QStringLiteral("connection_menu"), {deleteConnectionAction}),
        menuOf(QStringLiteral("workspace_menu"), workspaceActions)};
    MenuActionsList const tabMenus{menuOf(QStringLiteral("tabbar_menu"), workspaceActions),
                                   menuOf(QStringLiteral("tabbar_space_menu"), {mpoAddTabAction})};
    MenuActionsList const attributeMenus{
        menuOf(QStringLiteral("mirror_tab_att_menu"), {mpoDeleteStoreAction, mpoEditStoreAction, addDestinationPathAction}),
        menuOf(QStringLiteral("mirror_space_att_menu"), {addDestinationPathAction}),
        menuOf(QStringLiteral("repo_tab_att_menu"), {mpoDeleteStoreAction, mpoEditStoreAction, addRepositoryStoreAction}),
        menuOf(QStringLiteral("repo_space_att_menu"), {addRepositoryStoreAction})};

    // The palettes: movers from their template folder; sources and
    // destinations are entries added from the node lists.
    mpoSourcePalette =
        new DynamicPalette(imagesPath() + QStringLiteral("/datasource-palette"), QString(), nullptr, true);
    mpoMoverPalette = new DynamicPalette(imagesPath() + QStringLiteral("/datamover-palette"), nullptr, false);
    mpoDestinationPalette =
        new DynamicPalette(imagesPath() + QStringLiteral("/datadestination-palette"), QString(), nullptr, true);
    mpoSourceFrame = new TitledFrame(tr("Source"), QString(), nullptr, QFrame::NoFrame);
    mpoMoverFrame = new TitledFrame(tr("Mover"), QString(), nullptr, QFrame::NoFrame);
    mpoDestinationFrame = new TitledFrame(tr("Destination"), QString(), nullptr, QFrame::NoFrame);
    QList<QPair<TitledFrame*, DynamicPalette*>> const panes{{mpoSourceFrame, mpoSourcePalette},
                                                            {mpoMoverFrame, mpoMoverPalette},
                                                            {mpoDestinationFrame, mpoDestinationPalette}};
    auto* const paletteSplitter = new QSplitter(Qt::Vertical);
    for (auto const& pane : panes) {
        pane.first->setObjectName(QStringLiteral("DataflowPalettePane"));
        pane.second->setObjectName(QStringLiteral("DataflowSource"));
        pane.second->setIconSize(QSize(16, 16));
        fill(pane.first->workingArea(), {pane.second});
        paletteSplitter->addWidget(pane.first);
    }

    mpoTitleFrame = new TitledFrame(tr("Define - untitled"), QString(), nullptr, QFrame::NoFrame);
    mpoTitleFrame->setObjectName(QStringLiteral("DefinePane"));
    mpoSectionTabs = new DataFlowTab(nullptr, tabMenus, false);
    int const area = addDefineArea(QStringLiteral("DataflowSource"), QStringLiteral(".dfl"), QStringLiteral("Dataflow"),
                                   tr("Data Flow Workspace"), nullptr, canvasMenus, QStringLiteral("Attributes"), false,
                                   true, true, true, true, true, false, false, true, true, true);
    mpoCanvas = defineArea(area);
    mpoScroll = new QScrollArea;
    mpoScroll->setWidget(mpoCanvas);
    // Scrolling normally shifts the pixels already painted and repaints only the strip that comes
    // into view; these two connections request a repaint of the whole canvas. qOverload<>()
    // selects the update without arguments, and the scroll value is dropped.
    connect(mpoScroll->horizontalScrollBar(), &QScrollBar::valueChanged, mpoCanvas, qOverload<>(&QWidget::update));
    connect(mpoScroll->verticalScrollBar(), &QScrollBar::valueChanged, mpoCanvas, qOverload<>(&QWidget::update));
    fill(mpoTitleFrame->workingArea(), {mpoSectionTabs, mpoScroll});

    mpoAttributeArea = new DataFlowAttributeArea(attributeMenus);
    mpoAttributeArea->setObjectName(QStringLiteral("AttributePane"));

    auto* const main = new QSplitter(Qt::Vertical);
    main->addWidget(mpoTitleFrame);
    main->addWidget(mpoAttributeArea);
    main->setSizes({350, 350});
    auto* const outer = new QSplitter(Qt::Horizontal);
    outer->addWidget(enclosure(paletteSplitter));
    outer->addWidget(enclosure(main));
    // The right-hand side, index 1, takes the extra width when the window grows; the palettes keep
    // theirs.
    outer->setStretchFactor(1, 1);
    fill(this, {outer});

    connect(moveAction, &QAction::triggered, mpoCanvas, &DefineArea::moveNode);
    connect(connectAction, &QAction::triggered, mpoCanvas, &DefineArea::connectNode);
    connect(mpoDeleteNodeAction, &QAction::triggered, mpoCanvas, &DefineArea::deleteNode);
    connect(selectAllAction, &QAction::triggered, mpoCanvas, &DefineArea::selectAllNodes);
    connect(copyAction, &QAction::triggered, mpoCanvas, &DefineArea::copyNodes);
    connect(cutAction, &QAction::triggered, mpoCanvas, &DefineArea::cutNodes);
    connect(pasteAction, &QAction::triggered, mpoCanvas, &DefineArea::pasteNodes);
    connect(deleteConnectionAction, &QAction::triggered, mpoCanvas, &DefineArea::disconnect);
    connect(mpoShowDistributedAction, &QAction::triggered, this, &DataFlow::loadDistributedFlow);
    // The form without arguments is chosen explicitly, so the checked flag that triggered carries
    // is not taken for bDiscardChanges.
    connect(mpoShowWorkingAction, &QAction::triggered, this, qOverload<>(&DataFlow::loadWorkingFlow));
    connect(addDestinationPathAction, &QAction::triggered, mpoCanvas, qOverload<>(&DefineArea::modifyDestination));
    connect(addRepositoryStoreAction, &QAction::triggered, mpoCanvas, qOverload<>(&DefineArea::modifyDestination));
    connect(mpoAddTabAction, &QAction::triggered, this, qOverload<>(&DataFlow::addSection));
    connect(mpoDeleteTabAction, &QAction::triggered, this, qOverload<>(&DataFlow::deleteSection));
    connect(mpoRenameTabAction, &QAction::triggered, this, qOverload<>(&DataFlow::renameSection));
    connect(mpoDeleteStoreAction, &QAction::triggered, this, &DataFlow::deleteCurrentStore);
    connect(mpoEditStoreAction, &QAction::triggered, mpoAttributeArea, &DataFlowAttributeArea::editCurrentTab);

    connect(mpoSectionTabs, &DataFlowTab::clickedAddTab, this, qOverload<>(&DataFlow::addSection));
    connect(mpoSectionTabs, &DataFlowTab::currentChanged, this, &DataFlow::switchSection);
    connect(mpoSectionTabs, &DataFlowTab::doubleClickedTab, this, qOverload<>(&DataFlow::renameSection));
    connect(mpoCanvas, &DefineArea::detailsScreen, this, &DataFlow::detailsScreen);
    connect(mpoCanvas, &DefineArea::savedAttributes, this, &DataFlow::saveAssignment);
    connect(mpoCanvas, &DefineArea::changed, this, &LoadAndSave::defineAreaChanged);
    connect(mpoCanvas, &DefineArea::loadSchedules, this, &DataFlow::loadAllSchedules);
    connect(mpoCanvas, &DefineArea::deletedNode, this, &DataFlow::deleteNodeFromPolicyAssignment);
    connect(mpoCanvas, &DefineArea::addedDestination, this, &DataFlow::addedStore);
    connect(mpoCanvas, &DefineArea::deleteScheduleFile, this, &DataFlow::deleteSchedule);
    connect(mpoCanvas, &DefineArea::addedNode, this, &DataFlow::addSchedule);
    connect(mpoCanvas, &DefineArea::hideAttributeArea, this, &DataFlow::hideAttributeArea);
    connect(mpoCanvas, &DefineArea::showAttributeArea, this, &DataFlow::showAttributeArea);
    // Connections made with SIGNAL and SLOT are matched by text at run time. Renaming one of these
    // methods or changing its arguments still compiles, and the connection then fails with only a
    // warning.
    connect(mpoCanvas, SIGNAL(getAttributes(QString, bool)), mpoAttributeArea, SLOT(getAttributes(QString, bool)));
    connect(mpoCanvas, SIGNAL(savedAttributes(QDomElement)), mpoAttributeArea, SLOT(savedChanges()));
    connect(this, &DataFlow::detailsScreenWithPolicies, mpoAttributeArea,
            qOverload<QDomElement, PolicyOperationTable, PolicyOperationTable, QStringList, QStringList, QString,
                      QString>(&DataFlowAttributeArea::load));
    connect(this, &DataFlow::displayWidget, mpoAttributeArea, &AttributeArea::displayWidget);
    // savePolicyAssignment has to run while save still has mbStagingSave set. A queued connection
    // would deliver it after the flag is cleared, and the assignments would go straight over the
    // working file, outside the commit.
    connect(this, &LoadAndSave::saveFinished, this, &DataFlow::saveAllSchedules);
    connect(this, &LoadAndSave::saveFinished, this, &DataFlow::savePolicyAssignment);
    // Slots run in the order they were connected. The attribute area first ends a label edit in
    // progress, and only then does the canvas record the attributes to be saved.
    connect(this, SIGNAL(saveStarted()), mpoAttributeArea, SLOT(finishedEditingLabel()));
    connect(this, &LoadAndSave::saveStarted, mpoCanvas, qOverload<>(&DefineArea::recordAttributes));
    connect(mpoAttributeArea, &AttributeArea::attributes, mpoCanvas, &DefineArea::saveAttributes);
    connect(mpoAttributeArea, &AttributeArea::attributesChanged, mpoCanvas, &DefineArea::attributesChanged);
    connect(mpoAttributeArea, &AttributeArea::attributesUpdated, mpoCanvas, qOverload<>(&DefineArea::recordAttributes));
    connect(mpoAttributeArea, &AttributeArea::loadedPreview, mpoCanvas, &DefineArea::otherPreviewLoaded);
    connect(mpoAttributeArea, &AttributeArea::titleChanged, mpoCanvas, &DefineArea::changeTitle);
    connect(mpoAttributeArea, &DataFlowAttributeArea::editAttributeTab, mpoCanvas,
            qOverload<QString>(&DefineArea::modifyDestination));
    connect(mpoAttributeArea, &DataFlowAttributeArea::policyAssignmentChanged, mpoCanvas,
            &DefineArea::policyAssignmentChanged);
    for (DynamicPalette* palette : {mpoSourcePalette, mpoMoverPalette, mpoDestinationPalette}) {
        connect(palette, &DynamicPalette::paletteChangedItem, mpoCanvas, qOverload<>(&DefineArea::recordAttributes));
        connect(palette, &DynamicPalette::getDetailsScreen, mpoAttributeArea,
                [this](QString const& file, QString const& tab) { mpoAttributeArea->loadPreview(file, tab); });
    }

    mpoCanvas->setActive(true);
    // The name goes without ".dfl", which the base class was given separately. It is set again
    // after openFile, so that it has this form whatever the load did to it.
    msFileName = uiSavesPath() + QStringLiteral("/dataflow");
    // Without a working file the page stays built but idle: no section tabs, no reply handler and
    // no node requests.
    if (!ensureDataFlowFile()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "dataflow.dfl not found can not created");
        return;
    }
    if (!openFile(workingFile()))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to load the data flow" << workingFile());
    msFileName = uiSavesPath() + QStringLiteral("/dataflow");
    loadSize();
    rebuildSectionTabs();
    mpoAttributeArea->loadStoreList(mtPendingStoreDeletes, mtPendingStoreSaves);
    // Registered before refresh sends the requests, so that no reply can arrive ahead of its
    // handler.
    moMsgHandlers.add(QStringLiteral("NodeInfoReply"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Quarn::Msg const& msg) { return handleDestinationNodes(msg); })));
    refresh();
    setTabOrder(mpoSourcePalette, mpoMoverPalette);
    setTabOrder(mpoMoverPalette, mpoDestinationPalette);
    setTabOrder(mpoDestinationPalette, mpoSectionTabs);
}

DataFlow::~DataFlow()
{
    // The reply handler captures this page. Removing it before the members go keeps a late reply
    // from reaching a half-destroyed object.
    moMsgHandlers.removeAll();
}

void DataFlow::createDefaultStoreFiles()
{
    QString const palette = imagesPath() + QStringLiteral("/datadestination-palette/");
    QString const saves = uiSavesPath() + QStringLiteral("/000000000-");
    writeDefaultDefinition(palette + QStringLiteral("mirror-config-win"),
                           saves + QStringLiteral("Default Mirror Destination.des"), QStringLiteral("Destination"));
    writeDefaultDefinition(palette + QStringLiteral("repository-config"),
                           saves + QStringLiteral("Default Repository Store.sto"), QStringLiteral("Store"));
}

void DataFlow::loadGroupPaletteEntries()
{
    QString const saves = uiSavesPath();
    // A group file that cannot be read or parsed, or whose Group element has no name, is skipped
    // without stopping the others.
    for (QString const& name : groupFiles(saves)) {
        QByteArray bytes;
        QDomDocument document;
        if (!readBytes(saves + QLatin1Char('/') + name, bytes) || !document.setContent(bytes))
            continue;
        QDomElement const group = document.documentElement().firstChildElement(QStringLiteral("Group"));
        QString const groupName = group.attribute(QStringLiteral("name"));
        if (groupName.isEmpty())
            continue;
        // The group's name serves as both shown text and identity. The last argument is the order
        // value: groups pass -2 where fillSources passes 0 for machines.
        mpoSourcePalette->readPaletteEntry(groupName, groupName, groupTemplateFile(group.attribute(QStringLiteral("type"))),
                                           QString(), saves + QLatin1Char('/') + name, -2);
    }
}

void DataFlow::refresh()
{
    loadSize();
    mpoCanvas->clearSelectionInSection();
    // The item-change signals are off while the palettes are being rebuilt, so that a changing
    // current entry is not taken for a choice made by the user.
    for (DynamicPalette* palette : {mpoSourcePalette, mpoMoverPalette, mpoDestinationPalette})
        palette->disconnectItemChanged();
    mpoMoverPalette->reload();
    // The source and destination palettes are only marked stale here. The first reply for each one
    // clears it, so the old entries stay visible until the node manager answers and do not vanish
    // if it never does.
    mbDestinationPaletteStale = true;
    mbSourcePaletteStale = true;
    Quarn::MsgAddress const nodeManager(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    QList<QPair<QString, QString>> const requests{{MIRROR_COOKIE, QStringLiteral("Mirror")},
                                                  {REPOSITORY_COOKIE, QStringLiteral("Repository")},
                                                  {FILTER_COOKIE, QStringLiteral("Filter")}};
    // Mirror and Repository both feed the destination palette, Filter feeds the sources. The
    // replies may come in any order, which is why a flag, and not a particular cookie, decides
    // when a palette is cleared.
    for (auto const& request : requests) {
        Quarn::Msg msg(nodeManager, QStringLiteral("NodeInfoRequest"), nodeRequest(request.second));
        msg.setCookie(request.first);
        msg.send(false);
    }
    for (DynamicPalette* palette : {mpoSourcePalette, mpoMoverPalette, mpoDestinationPalette})
        palette->connectItemChanged();
    // Groups and policies come from the saves folder and not from the node manager, so they are
    // brought up to date here without waiting for a reply.
    mpoCanvas->loadGroupFiles(uiSavesPath());
    loadPolicyOperations(uiSavesPath());
    mpoCanvas->update();
}

void DataFlow::refreshPalette()
{
    mpoMoverPalette->applyItemStates();
}

void DataFlow::fillDestinations(Quarn::XmlList const& body, QString const& type, int order)
{
    mpoDestinationPalette->disconnectItemChanged();
    // Of the two replies after a refresh, the first to arrive clears the palette and the second
    // adds to it. Clearing on both would lose the first reply's machines.
    if (mbDestinationPaletteStale) {
        mpoDestinationPalette->clear();
        mpoDestinationPalette->reload();
        mbDestinationPaletteStale = false;
    }
    for (NodeItem const& item : nodeItems(body)) {
        if (item.mbAgentless) {
            // Agentless kinds come with the node authorization page's table.
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Agentless node left out" << item.msName << item.msKind);
            continue;
        }
        QString const entry = nodeTemplateFile(type, item.msLevel, item.msChassis);
        // The check covers the name together with the template file, and the template is chosen by
        // type. A machine that serves as both mirror and repository can therefore appear once for
        // each, while a repeated reply adds nothing.
        if (!mpoDestinationPalette->hasEntry(item.msName, entry))
            mpoDestinationPalette->readPaletteEntry(displayName(item.msName), item.msName, entry, QString(), QString(),
                                                    order);
    }
    mpoDestinationPalette->sortEntries();
    mpoDestinationPalette->connectItemChanged();
}

void DataFlow::fillSources(Quarn::XmlList const& body)
{
    mpoSourcePalette->disconnectItemChanged();
    // Only the Filter reply fills this palette, but a second one without a refresh in between must
    // add to what is there, hence the flag. The groups are read again here because clear has just
    // removed them.
    if (mbSourcePaletteStale) {
        mpoSourcePalette->clear();
        mpoSourcePalette->reload();
        loadGroupPaletteEntries();
        mbSourcePaletteStale = false;
    }
    for (NodeItem const& item : nodeItems(body)) {
        bool listed = false;
        // Compares the full name, not the shortened one on display, with each entry present, so a
        // machine already listed is not added again.
        for (int row = 0; row < mpoSourcePalette->count() && !listed; ++row)
            listed = mpoSourcePalette->item(row)->data(DynamicPalette::uiNameRole).toString() == item.msName;
        if (listed)
            continue;
        if (item.mbAgentless) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Agentless node left out" << item.msName << item.msKind);
            continue;
        }
        mpoSourcePalette->readPaletteEntry(displayName(item.msName), item.msName,
                                           nodeTemplateFile(QStringLiteral("ResourceNode"), item.msLevel, item.msChassis),
                                           QString(), QString(), 0);
    }
    mpoSourcePalette->sortEntries();
    mpoSourcePalette->connectItemChanged();
}

Quarn::MsgResult DataFlow::handleDestinationNodes(Quarn::Msg const& msg)
{
    QString const cookie = msg.getCookie();
    // Other receivers may be waiting for the same message name, so a foreign cookie is reported as
    // not handled. The sender is checked afterwards, which limits the refusal trace to replies
    // that carry one of this page's cookies.
    if (cookie != MIRROR_COOKIE && cookie != REPOSITORY_COOKIE && cookie != FILTER_COOKIE)
        return Quarn::eMsgResultNotHandled;
    if (!KeldramGUI::fromLocalNodeWarden(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "DataFlow: node list refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    applyNodeReply(cookie, msg.body());
    return Quarn::eMsgResultHandled;
}

// Expects a body whose sender handleDestinationNodes has already checked. The order passed along
// is 1 for mirrors and 0 for repositories. An unknown cookie changes nothing and gives false.
bool DataFlow::applyNodeReply(QString const& cookie, Quarn::XmlList const& body)
{
    if (cookie == MIRROR_COOKIE)
        fillDestinations(body, QStringLiteral("MirrorDestination"), 1);
    else if (cookie == REPOSITORY_COOKIE)
        fillDestinations(body, QStringLiteral("RepositoryDestination"), 0);
    else if (cookie == FILTER_COOKIE)
        fillSources(body);
    else
        return false;
    return true;
}

bool DataFlow::ensureDataFlowFile()
{
    if (QFileInfo::exists(workingFile()))
        return true;
    // The first section gets the translated form of "Data Flow 1". The name is escaped because it
    // stands inside an attribute, where a quote or ampersand in a translation would break the XML;
    // UTF-8 is the default for XML without a declaration.
    QByteArray const bytes = "<root><Section id = \"" + tr("Data Flow %1").arg(1).toHtmlEscaped().toUtf8() +
                             "\"/></root>";
    if (!writeWorkFile(workingFile(), bytes)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create the data flow file");
        return false;
    }
    return true;
}

// Writes a snapshot of both parts next to the working files, under ".current", and leaves the
// working files alone. The assignments are not written when the graph could not be.
bool DataFlow::saveCurrentCopies()
{
    if (!mpoCanvas->writeGraph(workingFile() + QStringLiteral(".current")))
        return false;
    return moPolicyAssignment.save(assignmentFile() + QStringLiteral(".current"));
}

void DataFlow::loadPolicyAssignment()
{
    moPolicyAssignment.load(assignmentFile());
}

// As a slot this cannot return a failure. save finds out by looking for the staged file before it
// commits.
void DataFlow::savePolicyAssignment()
{
    moPolicyAssignment.save(mbStagingSave ? assignmentFile() + STAGED_SUFFIX : assignmentFile());
}

// Passes assignNode the node together with all canvas nodes of its type, gathered under a
// temporary element that is not attached to the graph here.
void DataFlow::saveAssignment(QDomElement oSelectedNode)
{
    QDomElement occurrences = mpoCanvas->createElement(QStringLiteral("tmp"));
    mpoCanvas->copyNodesOfType(oSelectedNode.attribute(QStringLiteral("type")), occurrences, true);
    moPolicyAssignment.assignNode(oSelectedNode, occurrences);
}

// The node is removed first; the assignment is then worked out again from a fresh collection of
// the nodes of that type.
void DataFlow::deleteNodeFromPolicyAssignment(QDomElement oDeletedNode, bool bDeletedLastNode)
{
    moPolicyAssignment.removeNode(oDeletedNode, bDeletedLastNode);
    saveAssignment(oDeletedNode);
}

void DataFlow::detailsScreen(QDomElement oDetailsScreen, QString rsDefaultTab, bool bHasSchedule)
{
    Q_UNUSED(rsDefaultTab);
    QDomElement const node = mpoCanvas->enclosingNodeOf(oDetailsScreen);
    QString type = node.attribute(QStringLiteral("type"));
    QStringList const compatible = mpoCanvas->compatibleOperations(node);
    PolicyOperationTable policies;
    PolicyOperationTable all;
    QStringList remote;
    // A deep copy is taken because QDomDocument objects share their content when copied. The
    // searches below can then not alter the stored assignments.
    QDomDocument const assignments = moPolicyAssignment.document().cloneNode(true).toDocument();
    if (isSourceNodeType(type)) {
        remote = mpoCanvas->policiesOnSameSource(node);
        all = mpoCanvas->findPolicies(node, assignments);
    }
    QString title = QStringLiteral("Policies to assign locally");
    // A ResourceNode linked to a mirror-to-mirror mover is shown under the type MirrorToMirror:
    // policies comes from that mover, while all still lists the node's own. A node that matches
    // none of these branches keeps the title for local assignment and an empty policies table.
    if (type == QLatin1String("ResourceNode") && mpoCanvas->isLinkedToMirror2Mirror(node)) {
        policies = mpoCanvas->findPolicies(mpoCanvas->linkedMirror2Mirror(node), assignments);
        all = mpoCanvas->findPolicies(node, assignments);
        title = QStringLiteral("Policies to apply");
        type = QStringLiteral("MirrorToMirror");
    } else if (type == QLatin1String("DataMover")) {
        policies = mpoCanvas->findPolicies(node, assignments);
        title = QStringLiteral("Policies to route");
    } else if (type == QLatin1String("MirrorDestination") || type == QLatin1String("RepositoryDestination") ||
               type == QLatin1String("ForeignDestination")) {
        policies = mpoCanvas->findPolicies(node, assignments);
        title = QStringLiteral("Policies to apply");
    }
    Q_EMIT detailsScreenWithPolicies(node, policies, all, compatible, remote, type, title);

    if (bHasSchedule) {
        // The page goes with the panel's pages: the next load deletes it.
        mpoScheduler = new HorizontalScheduler(QString(), nullptr);
        mpoScheduler->setInitialLayout();
        QString const file = scheduleFileOf(node);
        // A node without a schedule file, or whose file does not exist yet, shows the initial
        // layout.
        if (!file.isEmpty() && QFileInfo::exists(file))
            mpoScheduler->loadSchedule(file);
        Q_EMIT displayWidget(mpoScheduler, QStringLiteral("Bandwidth"), oDetailsScreen);
        // Connected only after the stored schedule is loaded, so that filling the page does not
        // count as an edit and write the file back.
        connect(mpoScheduler, &HorizontalScheduler::scheduleChanged, mpoCanvas, &DefineArea::scheduleChanged);
        connect(mpoScheduler, &HorizontalScheduler::scheduleChanged, this, &DataFlow::scheduleChanged);
    }
}

// A missing ScheduleFile or Details element gives a null element, whose attribute is empty. A node
// without a schedule therefore yields an empty string and needs no test at each step.
QString DataFlow::scheduleFileOf(QDomElement const& node) const
{
    return node.firstChildElement(QStringLiteral("ScheduleFile"))
        .firstChildElement(QStringLiteral("Details"))
        .attribute(QStringLiteral("filename"));
}

// Each edit goes straight to the node's schedule file, not through the staged save. Exactly one
// node must be selected, because the scheduler page shows the schedule of a single node and the
// selection is what names the file.
void DataFlow::scheduleChanged()
{
    if (mpoScheduler == nullptr)
        return;
    QList<QDomElement> const selected = mpoCanvas->selectedNodes();
    if (selected.size() != 1)
        return;
    QString const file = scheduleFileOf(selected.first());
    if (file.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "DataFlow: no schedule file for the selected mover");
        return;
    }
    if (!mpoScheduler->saveSchedule(file))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "DataFlow: failed to save the schedule" << file);
}

// Writes the schedule held by the current scheduler page to the new mover's file. Nothing happens
// when no such page exists or the canvas gives the mover no file name.
void DataFlow::addSchedule(int iMoverId)
{
    if (mpoScheduler == nullptr)
        return;
    QString const file = mpoCanvas->scheduleFileForNode(iMoverId);
    if (!file.isEmpty() && !mpoScheduler->saveSchedule(file))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "DataFlow: failed to save the schedule" << file);
}

void DataFlow::showAttributeArea()
{
    mpoAttributeArea->setVisible(true);
}

void DataFlow::hideAttributeArea()
{
    mpoAttributeArea->setVisible(false);
}

// Follows two levels of files: a policy file lists Operation elements, and the Details of each
// name a further file with the operation's nodes. Every Node there is one insert under the
// policy's name, so two operation files with three nodes each make six. A file that is missing or
// does not parse is skipped by itself, and the rest are still read.
void DataFlow::loadPolicyOperations(QString const& directory)
{
    PolicyOperationTable table;
    QHash<QString, QString> descriptions;
    for (QString const& name : policyFiles(directory)) {
        QByteArray bytes;
        QDomDocument policy;
        if (!readBytes(directory + QLatin1Char('/') + name, bytes) || !policy.setContent(bytes))
            continue;
        QDomElement const root = policy.documentElement();
        QDomElement const element = root.firstChildElement(QStringLiteral("Policy"));
        QString policyName = element.attribute(QStringLiteral("name"));
        // Without a name attribute the policy is called by its file name up to the first dot:
        // "nightly.v2.x" gives "nightly".
        if (policyName.isEmpty())
            policyName = name.section(QLatin1Char('.'), 0, 0);
        descriptions.insert(policyName,
                            root.firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value")));
        for (QDomElement operation = element.firstChildElement(QStringLiteral("Operation")); !operation.isNull();
             operation = operation.nextSiblingElement(QStringLiteral("Operation"))) {
            // Used as it stands, as a full path; unlike the policy names, it is not joined to the
            // directory.
            QString const file =
                operation.firstChildElement(QStringLiteral("Details")).attribute(QStringLiteral("filename"));
            QByteArray operationBytes;
            QDomDocument operations;
            if (file.isEmpty() || !readBytes(file, operationBytes) || !operations.setContent(operationBytes))
                continue;
            for (QDomElement node = operations.documentElement().firstChildElement(QStringLiteral("Node"));
                 !node.isNull(); node = node.nextSiblingElement(QStringLiteral("Node"))) {
                auto details = OperationDetailsPtr(new OperationDetails);
                // The kind of the box names the operation ("Mirror", "Cdp", ...).
                details->msName = node.attribute(QStringLiteral("defaultname"), node.attribute(QStringLiteral("name")));
                details->msLabel = node.firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value"));
                // A node without a label is shown under its own name, so the label is empty only
                // when both are.
                if (details->msLabel.isEmpty())
                    details->msLabel = node.attribute(QStringLiteral("name"));
                details->msOperationNodeId =
                    node.firstChildElement(QStringLiteral("Id")).attribute(QStringLiteral("value"));
                // A missing Routable element reads as an empty string and so counts as not
                // routable.
                details->mbRoutable = node.firstChildElement(QStringLiteral("Routable"))
                                          .attribute(QStringLiteral("value"))
                                          .compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
                table.insert(policyName, details);
            }
        }
    }
    // Both tables are built from nothing on each call and handed over only after the whole folder
    // has been read, so a policy whose file is gone is no longer in them.
    mpoAttributeArea->setPolicyDescriptions(descriptions);
    mpoCanvas->setPolicyOperations(table);
}

void DataFlow::saveSchedule(QDomElement) {}

void DataFlow::saveAllSchedules() {}

void DataFlow::loadAllSchedules() {}

// Only queues the file. commitPendingStores removes it after a successful save, so giving up the
// changes leaves the schedule the saved graph still refers to.
void DataFlow::deleteSchedule(QString rsFileName)
{
    if (!rsFileName.isEmpty() && !mtPendingScheduleDeletes.contains(rsFileName))
        mtPendingScheduleDeletes.append(rsFileName);
}

void DataFlow::loadSize()
{
    QSize const size = mpoCanvas->canvasSize();
    // isValid accepts a size of 0 by 0, hence the two further tests. Without a usable size the
    // canvas is given 5000 by 2000, both as its stored size and as the widget's fixed size.
    if (size.isValid() && size.width() > 0 && size.height() > 0)
        mpoCanvas->setFixedSize(size);
    else {
        mpoCanvas->setCanvasSize(5000, 2000);
        mpoCanvas->setFixedSize(5000, 2000);
    }
}

// The tab's data holds the section id and its text is only what is shown. With no tab selected the
// index is -1 and the id comes out empty.
QString DataFlow::currentSectionId() const
{
    return mpoSectionTabs->tabData(mpoSectionTabs->currentIndex()).toString();
}

QStringList DataFlow::sectionIds() const
{
    return mpoCanvas->sectionIds();
}

void DataFlow::rebuildSectionTabs()
{
    mpoSectionTabs->clear();
    QStringList const ids = sectionIds();
    addSectionTabs(ids);
    if (!ids.isEmpty()) {
        // The section is shown explicitly, because setCurrentIndex(0) emits no change when tab 0
        // is already the current one.
        mpoCanvas->showSection(mpoSectionTabs->tabData(0).toString());
        mpoSectionTabs->setCurrentIndex(0);
    }
}

void DataFlow::addSectionTabs(QStringList const& ids)
{
    for (QString const& id : ids)
        addSection(id);
    // Each addSection call has already renewed the suggested name, so only an empty list still
    // needs it done here.
    if (ids.isEmpty())
        setDefaultTabName();
}

void DataFlow::setDefaultTabName()
{
    QStringList const ids = sectionIds();
    // Takes the lowest free number: with "Data Flow 1" and "Data Flow 3" present it suggests "Data
    // Flow 2". The loop ends because the list of ids is finite.
    for (int n = 1;; ++n) {
        QString const name = tr("Data Flow %1").arg(n);
        if (!ids.contains(name)) {
            mpoSectionTabs->setDefaultName(name);
            return;
        }
    }
}

void DataFlow::addSection(QString rsSectionId)
{
    // An id means the section already exists in the graph and only needs its tab. An empty id asks
    // for a new section under the suggested name, which is added to the canvas as well.
    if (!rsSectionId.isEmpty()) {
        int const i = mpoSectionTabs->addTab(rsSectionId);
        mpoSectionTabs->setTabData(i, rsSectionId);
        setDefaultTabName();
        return;
    }
    QString const name = mpoSectionTabs->defaultName();
    if (name.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Please specify a name for the data flow section"));
    } else {
        int const i = mpoSectionTabs->addTab(name);
        // The tab data and the canvas section have to exist before setCurrentIndex: the change
        // reaches switchSection, which reads the id from the data and ignores an empty one.
        mpoSectionTabs->setTabData(i, name);
        mpoCanvas->addSection(name);
        mpoSectionTabs->setCurrentIndex(i);
    }
    setDefaultTabName();
}

void DataFlow::deleteSection(int iIndex)
{
    // A negative index stands for the current tab, and that is itself -1 when there are no tabs,
    // so the range is tested after the substitution.
    int const i = iIndex < 0 ? mpoSectionTabs->currentIndex() : iIndex;
    if (i < 0 || i >= mpoSectionTabs->count())
        return;
    // The canvas decides first. If it does not remove the section, the tab stays, and tabs and
    // graph keep matching.
    if (!mpoCanvas->removeSection(mpoSectionTabs->tabData(i).toString()))
        return;
    mpoSectionTabs->removeTab(i);
    if (mpoSectionTabs->count() == 0) {
        mpoCanvas->showSection(QString());
    } else {
        // The left neighbour is shown next: after deleting tab 2 it is tab 1. After deleting tab 0
        // it is the tab that has moved into position 0.
        int const shown = i == 0 ? 0 : i - 1;
        mpoCanvas->showSection(mpoSectionTabs->tabData(shown).toString());
        mpoSectionTabs->setCurrentIndex(shown);
    }
    setDefaultTabName();
}

bool DataFlow::askSectionName(QString const& initial, QString& answer)
{
    InputDialog dialog(this, tr("Enter a unique name:"), answer, initial);
    return dialog.exec() == QDialog::Accepted;
}

void DataFlow::renameSection(int iIndex)
{
    // Disabling the rename action is not enough, because a double click on a tab reaches this slot
    // directly.
    if (mbEditorReadOnly)
        return;
    int const i = iIndex < 0 ? mpoSectionTabs->currentIndex() : iIndex;
    if (i < 0 || i >= mpoSectionTabs->count())
        return;
    QString name;
    if (!askSectionName(mpoSectionTabs->tabText(i), name) || name.isEmpty())
        return;
    // The canvas renames first, since it can refuse a name. On refusal the tab keeps its old text
    // and id.
    if (!mpoCanvas->renameSection(mpoSectionTabs->tabData(i).toString(), name)) {
        QMessageBox::critical(this, tr("Error"), tr("Failed to rename tab. Please make sure the entered name is unique"));
        return;
    }
    // Text and data change together. If the data kept the old id, the next switch to this tab
    // would ask the canvas for a section that no longer exists.
    mpoSectionTabs->setTabText(i, name);
    mpoSectionTabs->setTabData(i, name);
    mpoCanvas->showSection(name);
    setDefaultTabName();
}

void DataFlow::switchSection(int iIndex)
{
    // The tab bar can report its first tab as current before addSection has set the data, and
    // reports -1 once the last tab is gone. Both give an empty id and must not change the canvas.
    QString const id = mpoSectionTabs->tabData(iIndex).toString();
    if (id.isEmpty())
        return;
    mpoCanvas->showSection(id);
    mpoCanvas->clearSelection();
}

void DataFlow::clearSelection()
{
    mpoCanvas->clearSelection();
}

void DataFlow::storeSelectedAttributes()
{
    mpoCanvas->recordAttributes();
}

void DataFlow::setReadOnly(bool bReadOnly)
{
    // Kept for routes that do not pass through an action, such as the double click handled by
    // renameSection. The palettes, attribute area, canvas and edit actions are switched together
    // below, so that no way of editing is left half open.
    mbEditorReadOnly = bReadOnly;
    for (DynamicPalette* palette : {mpoSourcePalette, mpoMoverPalette, mpoDestinationPalette})
        palette->setEnabled(!bReadOnly);
    mpoAttributeArea->setReadOnly(bReadOnly);
    mpoCanvas->setPreviewMode(bReadOnly);
    for (QAction* action : mtEditActions)
        action->setEnabled(!bReadOnly);
}

void DataFlow::startPolicyFlowPreview()
{
    // The page is locked before the animation starts, so the graph cannot be edited while it is
    // being animated.
    setReadOnly(true);
    mpoCanvas->startAnimation();
}

void DataFlow::stopPolicyFlowPreview()
{
    setReadOnly(false);
    mpoCanvas->stopAnimation();
}

bool DataFlow::loadDistributedFlow()
{
    Q_EMIT stopAnimating();
    QString const distributed = distributedPath() + QLatin1Char('/') + DATAFLOW_FILE;
    // Both tests come before setReadOnly, so a missing or unreadable distributed flow does not
    // lock the page. The tabs are rebuilt afterwards because the distributed file brings its own
    // sections.
    if (!QFileInfo::exists(distributed))
        return false;
    if (!openReadOnly(distributed))
        return false;
    setReadOnly(true);
    rebuildSectionTabs();
    setTitle(tr("Distributed Data Flow - Read Only"));
    return true;
}

bool DataFlow::loadWorkingFlow(bool bDiscardChanges)
{
    Q_EMIT stopAnimating();
    // If the read-only view cannot be closed, the page stays locked and nothing else is changed.
    if (!closeReadOnly())
        return false;
    setReadOnly(false);
    // With bDiscardChanges the working file is read again from disk; otherwise whatever the canvas
    // holds after closeReadOnly is kept, unsaved edits included.
    if (bDiscardChanges && !openFile(workingFile())) {
        // The canvas keeps what it held.
        rebuildSectionTabs();
        return false;
    }
    msFileName = uiSavesPath() + QStringLiteral("/dataflow");
    rebuildSectionTabs();
    refresh();
    return true;
}

void DataFlow::addedStore(QString rsName, QString rsFileName, QDomElement oUiValues)
{
    if (rsFileName.isEmpty())
        return;
    // Queues the name once. The definition waits in the saves folder as name + ".tmp", and
    // commitPendingStores renames it into place after a save.
    if (!mtPendingStoreSaves.contains(rsFileName))
        mtPendingStoreSaves.append(rsFileName);
    mpoAttributeArea->addedStore(rsName, rsFileName, oUiValues);
}

void DataFlow::deleteCurrentStore()
{
    QString const file = mpoAttributeArea->currentTabFileName();
    if (file.isEmpty())
        return;
    QString user;
    // Only the text filled into user matters here. The attribute area receives it and decides
    // whether the deletion goes ahead; false ends the call with nothing queued.
    mpoCanvas->isStoreInUse(file, user);
    if (!mpoAttributeArea->deleteCurrentStore(user))
        return;
    defineAreaChanged();
    if (!mtPendingStoreDeletes.contains(file))
        mtPendingStoreDeletes.append(file);
    // A store leaves the save queue when it enters the delete queue, so one that is added and
    // deleted before a save is not put in place after all.
    mtPendingStoreSaves.removeOne(file);
    mpoCanvas->refreshDetailsScreen();
}

bool DataFlow::deleteStore(QString rsFileName)
{
    QString user;
    // Unlike deleteCurrentStore, this refuses a store in use outright and does not consult the
    // attribute area about it.
    if (rsFileName.isEmpty() || mpoCanvas->isStoreInUse(rsFileName, user))
        return false;
    // A store the distributed flow names is still in force on the nodes.
    QString const distributed = distributedPath() + QLatin1Char('/') + DATAFLOW_FILE;
    // Any mention of the file name in the distributed flow's text is enough to keep the store.
    if (QFileInfo::exists(distributed) && fileContainsText(distributed, rsFileName))
        return false;
    defineAreaChanged();
    if (!mtPendingStoreDeletes.contains(rsFileName))
        mtPendingStoreDeletes.append(rsFileName);
    mtPendingStoreSaves.removeOne(rsFileName);
    mpoAttributeArea->deleteStore(rsFileName);
    return true;
}

void DataFlow::commitPendingStores()
{
    // save calls this only after the graph is committed, or had nothing staged. A file that the
    // old graph still names is therefore not deleted before the new graph has replaced it.
    for (QString const& path : std::as_const(mtPendingScheduleDeletes)) {
        if (QFileInfo::exists(path))
            QFile::remove(path);
    }
    mtPendingScheduleDeletes.clear();
    QString const saves = uiSavesPath() + QLatin1Char('/');
    for (QString const& name : std::as_const(mtPendingStoreDeletes)) {
        QString user;
        // Asked again at this point, because a store queued for deletion may have been put to use
        // since.
        if (!mpoCanvas->isStoreInUse(name, user) && QFileInfo::exists(saves + name))
            QFile::remove(saves + name);
    }
    mtPendingStoreDeletes.clear();
    QStringList failed;
    for (QString const& name : std::as_const(mtPendingStoreSaves)) {
        QString const pending = saves + name + QStringLiteral(".tmp");
        // Without a ".tmp" copy there is nothing to move, and the name simply drops out of the
        // queue.
        if (!QFileInfo::exists(pending))
            continue;
        // One rename replaces the old definition: there is no moment
        // without either copy.
        if (std::rename(QFile::encodeName(pending).constData(), QFile::encodeName(saves + name).constData()) != 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to commit the store definition" << name);
            failed.append(name);
        }
    }
    // Names whose rename failed stay queued, so the next save tries them again; the others are
    // done.
    mtPendingStoreSaves = failed;
    mpoAttributeArea->loadStoreList(mtPendingStoreDeletes, mtPendingStoreSaves);
    if (!failed.isEmpty())
        QMessageBox::critical(this, tr("Error saving"),
                              tr("Failed to save definition %1").arg(failed.join(QStringLiteral(", "))));
}

bool DataFlow::save(bool bDontSaveAs, bool bForcedSave)
{
    msFileName = uiSavesPath() + QStringLiteral("/dataflow");
    QString const saves = uiSavesPath() + QLatin1Char('/');
    // Leftovers of an earlier save are dealt with first. The existence test further down would
    // otherwise take old staged copies for those of this save.
    settlePendingSave();
    // The flag spans just the base-class save. savedGraphPath and savePolicyAssignment consult it,
    // so it has to be cleared before the first return below; left set, later writes would miss the
    // working files.
    mbStagingSave = true;
    bool const saved = LoadAndSave::save(bDontSaveAs, bForcedSave);
    mbStagingSave = false;
    if (!saved) {
        dropStagedPair(saves);
        return false;
    }
    // Nothing is staged when there was nothing to save.
    if (QFileInfo::exists(saves + DATAFLOW_FILE + STAGED_SUFFIX)) {
        // A staged graph is committed only together with staged assignments. If the second file is
        // missing, the graph is not moved either, because a new graph with old assignments would
        // not belong together.
        if (!QFileInfo::exists(saves + ASSIGNMENT_FILE + STAGED_SUFFIX) || !commitStagedPair(saves)) {
            dropStagedPair(saves);
            QMessageBox::critical(this, tr("Error saving"), tr("Failed to save definition %1").arg(workingFile()));
            // The base class has already reported success, so the page is marked as changed again
            // and the edits still count as unsaved.
            mbChanged = true;
            return false;
        }
    }
    commitPendingStores();
    return true;
}

bool DataFlow::revertToDistributed()
{
    // Saves the edits, keeps the working pair in memory and as backups under dflbkp, writes the
    // distributed pair over it and loads the result. From the first overwrite on, every failure
    // goes through putBack before returning false.
    QString const distributed = distributedPath() + QLatin1Char('/');
    if (!QFileInfo::exists(distributed + DATAFLOW_FILE)) {
        QMessageBox::critical(this, tr("Cannot revert"), tr("No last compiled and distributed data flow state can be found"));
        return false;
    }
    if (!QFileInfo::exists(workingFile()))
        return false;
    QString const backups = uiSavesPath() + QStringLiteral("/dflbkp");
    if (!QDir().mkpath(backups))
        return false;
    save(false, true);

    // The working files as they stand, kept until the distributed copies
    // are in place.
    QString const stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    QByteArray flow;
    QByteArray assignments;
    // Remembered because having no assignments file is also a state to return to: putBack then
    // deletes the copy brought in from the distributed folder.
    bool const hadAssignments = QFileInfo::exists(assignmentFile());
    if (!readBytes(workingFile(), flow) || (hadAssignments && !readBytes(assignmentFile(), assignments)))
        return false;
    QString flowBackup;
    QString assignmentBackup;
    // Both backups must be on disk and read back correctly before anything is overwritten. putBack
    // works from the bytes in memory, while these files remain for the user after a successful
    // revert.
    if (!writeBackup(backups + QStringLiteral("/dataflow"), stamp, flow, flowBackup) ||
        (hadAssignments &&
         !writeBackup(backups + QStringLiteral("/policy-assignments"), stamp, assignments, assignmentBackup))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to back up the data flow before reverting");
        return false;
    }

    auto putBack = [&]() {
        // Both files are attempted even when the first fails, because the second write stands to
        // the left of "&& restored" and is not short-circuited.
        bool restored = writeWorkFile(workingFile(), flow);
        if (hadAssignments)
            restored = writeWorkFile(assignmentFile(), assignments) && restored;
        else
            QFile::remove(assignmentFile());
        if (!restored)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to put the working data flow back");
    };
    QByteArray distributedFlow;
    QByteArray distributedAssignments;
    // The tests run from left to right, so a distributed flow that does not parse is rejected
    // before it can replace the working file.
    if (!readBytes(distributed + DATAFLOW_FILE, distributedFlow) || !parses(distributedFlow) ||
        !writeWorkFile(workingFile(), distributedFlow)) {
        putBack();
        return false;
    }
    // The distributed assignments are required as well. If they cannot be read, the flow just
    // written is taken back, so the working pair never mixes the two states.
    if (!readBytes(distributed + ASSIGNMENT_FILE, distributedAssignments) ||
        !writeWorkFile(assignmentFile(), distributedAssignments)) {
        putBack();
        return false;
    }
    // Loading is the last test. If the page cannot open the new file, the old pair returns to
    // disk.
    if (!openFile(workingFile())) {
        putBack();
        return false;
    }
    msFileName = uiSavesPath() + QStringLiteral("/dataflow");
    // Brings the assignments in memory in line with the file just replaced, so that a later save
    // does not write the old ones back.
    loadPolicyAssignment();
    // The distributed flow may have other sections, so the tabs are made again before refresh
    // brings the palettes and policies up to date.
    rebuildSectionTabs();
    refresh();
    return true;
}
