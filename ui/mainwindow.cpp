#include "ui/mainwindow.h"

#include "ui/aboutbox.h"
#include "ui/blockpage.h"
#include "ui/compiledialog.h"
#include "ui/consolebox.h"
#include "ui/glowlist.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/logadminfunc.h"
#include "ui/logmsgviewer.h"
#include "ui/monitordf.h"
#include "ui/reportviewer.h"
#include "ui/nodeauthorization.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/notificationmanagement.h"
#include "ui/dataflow.h"
#include "ui/policydef.h"
#include "ui/settings.h"
#include "ui/statsviewer.h"
#include "ui/maindialog.h"
#include "ui/backuppage.h"
#include "ui/mirrorpage.h"
#include "ui/versionpage.h"
#include "ui/schedulewriter.h"
#include "ui/titledframe.h"
#include "ui/trackpage.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int PAGE_ROLE = Qt::UserRole + 7;

struct NavigationItemS {
    char const* mpcText;
    char const* mpcBase;
    char const* mpcTip;
    int miPage;
};

// The navigation list, top to bottom.
NavigationItemS const NAVIGATION[] = {
    {QT_TRANSLATE_NOOP("MainWindow", "    Node Manager    "), "nodeauth", QT_TRANSLATE_NOOP("MainWindow", "Node authorization and group management"), 4},
    {QT_TRANSLATE_NOOP("MainWindow", "   Policy Definition   "), "policy", QT_TRANSLATE_NOOP("MainWindow", "Define policy"), 1},
    {QT_TRANSLATE_NOOP("MainWindow", "       Data Flow       "), "dataflow", QT_TRANSLATE_NOOP("MainWindow", "Create topology and assign policies"), 2},
    {QT_TRANSLATE_NOOP("MainWindow", "         Monitor         "), "monitor", QT_TRANSLATE_NOOP("MainWindow", "Monitor and manage topology"), 3},
    {QT_TRANSLATE_NOOP("MainWindow", "     Log Manager     "), "logs", QT_TRANSLATE_NOOP("MainWindow", "View system logs"), 5},
    {QT_TRANSLATE_NOOP("MainWindow", "         Reports          "), "report", QT_TRANSLATE_NOOP("MainWindow", "View system generated reports"), 7},
    {QT_TRANSLATE_NOOP("MainWindow", "         Statistics         "), "stats", QT_TRANSLATE_NOOP("MainWindow", "View system statistics"), 8},
    {QT_TRANSLATE_NOOP("MainWindow", "         Restore         "), "restore", QT_TRANSLATE_NOOP("MainWindow", "Search and restore versions and backups"), 6},
};

// The page numbers in the order of the page stack.
int const STACK_ORDER[] = {4, 1, 2, 3, 5, 7, 8, 6};

QIcon scaledIcon(QString const& path)
{
    QPixmap const pixmap(path);
    if (pixmap.isNull())
        return QIcon();
    return QIcon(pixmap.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

QAction* makeAction(QObject* parent, QString const& text, QString const& icon, QString const& shortcut,
                    QString const& tip)
{
    auto* const action = new QAction(text, parent);
    if (!icon.isEmpty())
        action->setIcon(QIcon(imagesPath() + icon));
    if (!shortcut.isEmpty())
        action->setShortcut(QKeySequence(shortcut));
    if (!tip.isEmpty())
        action->setStatusTip(tip);
    return action;
}

} // namespace

MainWindow::MainWindow(bool demo) : QMainWindow(nullptr), mbDemo(demo)
{
    // A context without a hub link (a standalone one) has no socket to watch.
    unsigned const socket = Quarn::Msg::socket();
    if (socket != ~0u)
        mpoSocketNotifier = new QSocketNotifier(static_cast<qintptr>(socket), QSocketNotifier::Read, nullptr);
    QDir().mkpath(uiSavesPath() + QStringLiteral("/schedules"));
    setWindowIcon(QIcon(imagesPath() + QStringLiteral("/Keldram.png")));
    setWindowTitle(tr("Keldram"));
    setObjectName(QStringLiteral("MainWindow"));

    createActions();
    createPanes();
    createMenus();
    createToolBars();
    createStatusBar();
    setTabOrder(mpoMainToolBar, mpoNavigation);
    setTabOrder(mpoNavigation, mpoPages);

    QScreen const* const screen = QGuiApplication::primaryScreen();
    QSize const desktop = screen ? screen->size() : QSize(1024, 768);
    resize(std::min(desktop.width(), 1024), std::min(desktop.height(), 768));
    QFile state(stateFilePath());
    if (state.open(QIODevice::ReadOnly))
        restoreGeometry(state.readAll());

    if (mpoSocketNotifier)
        connect(mpoSocketNotifier, &QSocketNotifier::activated, this, &MainWindow::receiveMessages);
    activateWindow();
    raise();
    changePage(mpoNavigation->item(1), mpoNavigation->item(0));
}

MainWindow::~MainWindow()
{
    for (QWidget* page : std::as_const(mtPages))
        delete page;
    mtPages.clear();
    delete mpoSocketNotifier;
}

QString MainWindow::stateFilePath()
{
    return uiSavesPath() + QStringLiteral("/ui_state_file");
}

QString MainWindow::pageTitle(int pageNumber)
{
    switch (pageNumber) {
    case 1: return tr("Policy Definition");
    case 2: return tr("Data Flow");
    case 3: return tr("Monitor");
    case 4: return tr("Node Manager");
    case 5: return tr("Log Manager");
    case 6: return tr("Restore");
    case 7: return tr("Report Viewer");
    case 8: return tr("Statistics");
    default: return tr("Error");
    }
}

QWidget* MainWindow::page(int pageNumber) const
{
    QWidget* const found = mtPages.value(pageNumber);
    return found ? found : mtPages.value(1);
}

int MainWindow::currentPageNumber() const
{
    QListWidgetItem const* const item = mpoNavigation->currentItem();
    return item ? item->data(PAGE_ROLE).toInt() : 0;
}

void MainWindow::createActions()
{
    mpoNewAction = makeAction(this, tr("&New"), QStringLiteral("/new.png"), tr("Ctrl+N"), tr("Create a new policy"));
    mpoOpenAction = makeAction(this, tr("&Open..."), QStringLiteral("/open.png"), tr("Ctrl+O"),
                               tr("Open/Manage an existing policy"));
    mpoSaveAction = makeAction(this, tr("&Save"), QStringLiteral("/save.png"), tr("Ctrl+S"), QString());
    mpoSaveAsAction = makeAction(this, tr("Save &As..."), QString(), QString(), tr("Save the policy under a new name"));
    mpoPreviewAction = makeAction(this, tr("Start Policy Flow Preview"), QStringLiteral("/startpolicyanimation.png"),
                                  QString(), tr("Start policy flow preview"));
    mpoPreviewAction->setData(0);
    mpoExitAction = makeAction(this, tr("E&xit"), QString(), tr("Ctrl+Q"), tr("Exit the application"));
    connect(mpoExitAction, &QAction::triggered, this, &QWidget::close);
    mpoAboutAction = makeAction(this, tr("&About"), QString(), QString(),
                                tr("Display program information, version number and copyright"));
    connect(mpoAboutAction, &QAction::triggered, this, &MainWindow::about);
    mpoSettingsAction = makeAction(this, tr("&Settings..."), QString(), QString(),
                                   tr("Set the access password of the console"));
    connect(mpoSettingsAction, &QAction::triggered, this, &MainWindow::settings);
    mpoActivateAction = makeAction(this, tr("Save and &Activate"), QStringLiteral("/savecompile.png"), tr("Ctrl+M"),
                                   tr("Save policy and data flow and activate rules"));
    mpoRevertDistributedAction =
        makeAction(this, tr("&Revert to Distributed Data Flow"), QString(), QString(),
                   tr("Revert data flow to last compiled and distributed state. Note: all changes will be lost!"));
    mpoRevertSavedAction = makeAction(this, tr("Revert to &Last Saved Data Flow"), QString(), QString(),
                                      tr("Revert data flow to last saved state. Note: all changes will be lost!"));
    mpoShowWorkingAction = makeAction(this, tr("Show &Working Data Flow"), QString(), QString(),
                                      tr("Show the work in progress data flow"));
    mpoShowDistributedAction = makeAction(this, tr("Show &Distributed Data Flow"), QString(), QString(),
                                          tr("Show the distributed data flow in read only mode"));
    mpoScheduleManagerAction = makeAction(this, tr("Schedule Manager"), QStringLiteral("/schedulemanager.png"),
                                          QString(), tr("Create/Manage schedules for backup operations"));
    mpoLogAdminAction = makeAction(this, tr("Log Administration"), QString(), QString(), tr("Log management"));
    mpoDistributionRequiredAction = makeAction(
        this, tr("Distribution Required"), QStringLiteral("/distributionwarning.png"), QString(),
        tr("The system detected files in use by the activated rules that are newer than the activated versions. "
           "Perform a rules distribution to update the system."));
    mpoNotificationAction = makeAction(this, tr("Notification Management"), QString(), QString(), QString());
    connect(mpoNotificationAction, &QAction::triggered, this, &MainWindow::showNotificationManagement);
    connect(mpoLogAdminAction, &QAction::triggered, this, &MainWindow::loadLogAdmin);
    connect(mpoScheduleManagerAction, &QAction::triggered, this, [this] { loadScheduleManager(); });
    mpoBlockWizardAction = makeAction(this, tr("Block Wizard"), QString(), QString(),
                                      tr("Set up a block operation on a source node or group"));
    mpoTrackWizardAction = makeAction(this, tr("Track Wizard"), QString(), QString(),
                                      tr("Set up a track operation on a source node or group"));
    connect(mpoBlockWizardAction, &QAction::triggered, this, &MainWindow::blockWizard);
    connect(mpoTrackWizardAction, &QAction::triggered, this, &MainWindow::trackWizard);
    mpoMirrorWizardAction = makeAction(this, tr("Replication Wizard"), QString(), QString(),
                                       tr("Set up a replication operation between two nodes"));
    mpoVersionWizardAction = makeAction(this, tr("Version Wizard"), QString(), QString(),
                                        tr("Set up a version operation between two nodes"));
    mpoBackupWizardAction = makeAction(this, tr("Backup Wizard"), QString(), QString(),
                                       tr("Set up a backup operation between two nodes"));
    connect(mpoMirrorWizardAction, &QAction::triggered, this, &MainWindow::mirrorWizard);
    connect(mpoVersionWizardAction, &QAction::triggered, this, &MainWindow::versionWizard);
    connect(mpoBackupWizardAction, &QAction::triggered, this, &MainWindow::backupWizard);
    // The screens these act on come with their own work; until then the
    // actions are shown but do nothing.
    connect(mpoActivateAction, &QAction::triggered, this, &MainWindow::compileAndDistribute);
    for (QAction* action : {mpoRevertDistributedAction, mpoRevertSavedAction, mpoShowWorkingAction,
                            mpoShowDistributedAction, mpoPreviewAction, mpoDistributionRequiredAction})
        action->setEnabled(false);
}

void MainWindow::showNotificationManagement()
{
    NotificationManagement dialog(Quarn::FixedPath::config() + QStringLiteral("/notificationfields.cfg"), this);
    dialog.exec();
}

void MainWindow::loadLogAdmin()
{
    LogAdmin dialog(this);
    dialog.setObjectName(QStringLiteral("DynamicWidget"));
    dialog.exec();
}

void MainWindow::loadScheduleManager(QString const& name)
{
    auto* const manager = new ScheduleWriter(name, nullptr);
    connect(manager, &ScheduleWriter::writtenSchedule, this, &MainWindow::writtenSchedule);
    connect(manager, &ScheduleWriter::selectSchedule, this, &MainWindow::selectSchedule);
    connect(manager, &ScheduleWriter::deletedSchedule, this, &MainWindow::changedScheduleList);
    manager->show();
}

// A saved schedule may be one the active rules use: the list of schedules
// the pages offer is refreshed.
void MainWindow::writtenSchedule() { Q_EMIT changedScheduleList(); }

void MainWindow::createPanes()
{
    auto* const central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralWidget"));
    auto* const layout = new QHBoxLayout(central);
    layout->setSpacing(2);
    layout->setContentsMargins(2, 2, 2, 2);
    mpoNavigationPane = new TitledFrame(tr("Navigation"), imagesPath() + QStringLiteral("/navigation.png"), nullptr,
                                        QFrame::NoFrame);
    mpoNavigationPane->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    mpoNavigationPane->setObjectName(QStringLiteral("NavigationPane"));
    mpoDefinitionPane = new TitledFrame(QString(), QString(), this, QFrame::NoFrame);
    mpoDefinitionPane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    mpoDefinitionPane->setObjectName(QStringLiteral("DefinitionPane"));
    layout->addWidget(mpoNavigationPane);
    layout->addWidget(mpoDefinitionPane);
    setCentralWidget(central);
    createNavigation();
    createPages();
}

void MainWindow::createNavigation()
{
    mpoNavigation = new GlowList(this, Qt::AlignCenter);
    mpoNavigation->setObjectName(QStringLiteral("NavigationList"));
    mpoNavigation->setIconSize(QSize(48, 48));
    mpoNavigation->setFixedWidth(110);
    mpoNavigation->setWrapping(false);
    mpoNavigation->setContentsMargins(4, 2, 4, 2);
    mpoNavigation->setTextElideMode(Qt::ElideNone);
    mpoNavigation->setSelectionMode(QAbstractItemView::NoSelection);
    mpoNavigation->setMouseTracking(true);
    QString const folder = imagesPath() + QStringLiteral("/navigation/");
    for (NavigationItemS const& entry : NAVIGATION) {
        QString const base = QString::fromLatin1(entry.mpcBase);
        QListWidgetItem* const item = mpoNavigation->addGlowItem(
            tr(entry.mpcText).trimmed(), scaledIcon(folder + base + QStringLiteral(".png")),
            scaledIcon(folder + base + QStringLiteral("-glow.png")), tr(entry.mpcTip));
        item->setData(PAGE_ROLE, entry.miPage);
        item->setSizeHint(QSize(110, 68));
    }
    auto* const layout = new QVBoxLayout(mpoNavigationPane->workingArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoNavigation);
    mpoNavigation->setCurrentItem(mpoNavigation->item(1));
    connect(mpoNavigation, &QListWidget::currentItemChanged, this, &MainWindow::changePage);
    connect(mpoNavigation, &GlowList::mouseLeaveGlowList, statusBar(), &QStatusBar::clearMessage);
}

void MainWindow::createPages()
{
    mpoPages = new QStackedWidget(mpoDefinitionPane->workingArea());
    mpoPages->setObjectName(QStringLiteral("Pages"));
    auto* const layout = new QVBoxLayout(mpoDefinitionPane->workingArea());
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoPages);
    QString const config = Quarn::FixedPath::config();
    mpoLogViewer = new LogMsgViewer(config + QStringLiteral("/logfields.cfg"),
                                    config + QStringLiteral("/notificationfields.cfg"), 4, this);
    mpoLogViewer->setObjectName(QStringLiteral("LogViewer"));
    mpoLogViewer->msCookie = QStringLiteral("MainLogViewer");
    mpoLogViewer->initialise();
    mpoReportViewer = new ReportViewer(QString(), config + QStringLiteral("/notificationfields.cfg"), 4, this);
    mpoReportViewer->setObjectName(QStringLiteral("ReportViewer"));
    mpoReportViewer->msCookie = QStringLiteral("ReportViewer");
    mpoReportViewer->initialise();
    for (int const number : STACK_ORDER) {
        if (number == 4) {
            mpoNodeAuthorization = new NodeAuthorization(nullptr);
            mpoNodeAuthorization->setObjectName(QStringLiteral("Page%1").arg(number));
            mpoNodeAuthorization->setAwaitValidation();
            // The shared models are made when first used, not with the window.
            connect(mpoNodeAuthorization, &NodeAuthorization::groupsSaved, this,
                    [] { GuiSettings::sharedNodeGroupModel()->refresh(); });
            connect(mpoNodeAuthorization, &NodeAuthorization::nodeRemoved, this,
                    [](QString const& name) { GuiSettings::sharedNodeModel()->extinctNode(name); });
            mtPages.insert(number, mpoNodeAuthorization);
            mpoPages->addWidget(mpoNodeAuthorization);
            continue;
        }
        if (number == 1) {
            mpoPolicyDef = new PolicyDef(nullptr);
            mpoPolicyDef->setObjectName(QStringLiteral("Page%1").arg(number));
            // Its panes may be cut in a small window rather than widen it.
            mpoPolicyDef->setMinimumSize(1, 1);
            mtPages.insert(number, mpoPolicyDef);
            mpoPages->addWidget(mpoPolicyDef);
            continue;
        }
        if (number == 3) {
            mpoMonitorPage = new MonitorDataFlow(nullptr);
            mpoMonitorPage->setObjectName(QStringLiteral("Page%1").arg(number));
            connect(mpoNavigation, &QListWidget::currentItemChanged, mpoMonitorPage, &MonitorDataFlow::clearSelection);
            mtPages.insert(number, mpoMonitorPage);
            mpoPages->addWidget(mpoMonitorPage);
            continue;
        }
        if (number == 6) {
            mpoAdminRestore = new AdminRestore(nullptr, statusBar());
            mpoAdminRestore->setObjectName(QStringLiteral("Page%1").arg(number));
            // Its criteria rows and tree may be cut in a small window rather
            // than widen the window.
            mpoAdminRestore->setMinimumSize(1, 1);
            mtPages.insert(number, mpoAdminRestore);
            mpoPages->addWidget(mpoAdminRestore);
            continue;
        }
        if (number == 2) {
            mpoDataFlow = new DataFlow(nullptr);
            mpoDataFlow->setObjectName(QStringLiteral("Page%1").arg(number));
            mpoDataFlow->setMinimumSize(1, 1);
            mtPages.insert(number, mpoDataFlow);
            mpoPages->addWidget(mpoDataFlow);
            continue;
        }
        if (number == 8) {
            mpoStatsViewer = new StatsViewer(nullptr);
            mpoStatsViewer->setObjectName(QStringLiteral("Page%1").arg(number));
            mtPages.insert(number, mpoStatsViewer);
            mpoPages->addWidget(mpoStatsViewer);
            continue;
        }
        // An empty titled frame holds the place of a screen not built yet;
        // its title row stays hidden, the definition pane shows the title.
        auto* const placeholder = new TitledFrame(pageTitle(number), QString(), nullptr, QFrame::NoFrame, false, false,
                                                  false, QString(), false, MenuActionsList(), false);
        placeholder->setObjectName(QStringLiteral("Page%1").arg(number));
        mtPages.insert(number, placeholder);
        mpoPages->addWidget(placeholder);
        // The log and report pages hold their viewers.
        if (number == 5 || number == 7) {
            auto* const area = new QHBoxLayout(placeholder->workingArea());
            area->setContentsMargins(0, 0, 0, 0);
            QWidget* const viewer = number == 5 ? static_cast<QWidget*>(mpoLogViewer) : mpoReportViewer;
            // The criteria row may be cut in a small window rather than
            // widen the window.
            viewer->setMinimumWidth(1);
            area->addWidget(viewer);
        }
    }
}

void MainWindow::createMenus()
{
    mpoFileMenu = menuBar()->addMenu(tr("&File"));
    mpoFileMenu->addAction(mpoNewAction);
    mpoFileMenu->addAction(mpoOpenAction);
    mpoFileMenu->addAction(mpoSaveAction);
    mpoFileMenu->addAction(mpoSaveAsAction);
    mpoFileMenu->addSeparator();
    mpoFileMenu->addAction(mpoExitAction);
    mpoViewMenu = menuBar()->addMenu(tr("&View"));
    mpoViewMenu->addAction(mpoShowWorkingAction);
    mpoViewMenu->addAction(mpoShowDistributedAction);
    mpoToolsMenu = menuBar()->addMenu(tr("&Tools"));
    mpoToolsMenu->addAction(mpoPreviewAction);
    mpoToolsMenu->addAction(mpoActivateAction);
    mpoToolsMenu->addAction(mpoScheduleManagerAction);
    mpoToolsMenu->addSeparator();
    mpoToolsMenu->addAction(mpoBlockWizardAction);
    mpoToolsMenu->addAction(mpoTrackWizardAction);
    mpoToolsMenu->addAction(mpoMirrorWizardAction);
    mpoToolsMenu->addAction(mpoVersionWizardAction);
    mpoToolsMenu->addAction(mpoBackupWizardAction);
    mpoToolsMenu->addSeparator();
    mpoToolsMenu->addAction(mpoRevertDistributedAction);
    mpoToolsMenu->addAction(mpoRevertSavedAction);
    mpoToolsMenu->addSeparator();
    mpoToolsMenu->addAction(mpoLogAdminAction);
    mpoToolsMenu->addAction(mpoNotificationAction);
    mpoToolsMenu->addSeparator();
    mpoToolsMenu->addAction(mpoSettingsAction);
    menuBar()->addSeparator();
    mpoHelpMenu = menuBar()->addMenu(tr("&Help"));
    mpoHelpMenu->addAction(mpoAboutAction);
}

void MainWindow::createToolBars()
{
    mpoMainToolBar = new QToolBar(tr("Main Toolbar"), this);
    mpoMainToolBar->setObjectName(QStringLiteral("MainToolBar"));
    mpoMainToolBar->addAction(mpoNewAction);
    mpoMainToolBar->addAction(mpoOpenAction);
    mpoMainToolBar->addAction(mpoSaveAction);
    mpoMainToolBar->addAction(mpoActivateAction);
    mpoMainToolBar->addSeparator();
    mpoMainToolBar->addAction(mpoPreviewAction);
    mpoMainToolBar->setMovable(false);
    mpoMainToolBar->setFloatable(false);
    mpoWarningToolBar = new QToolBar(tr("Warning Toolbar"), this);
    mpoWarningToolBar->setObjectName(QStringLiteral("WarningToolBar"));
    mpoWarningToolBar->setLayoutDirection(Qt::RightToLeft);
    mpoWarningToolBar->setMovable(false);
    mpoWarningToolBar->setFloatable(false);
    mpoWarningToolBar->addAction(mpoDistributionRequiredAction);
    mpoDistributionRequiredAction->setVisible(false);
    addToolBar(Qt::TopToolBarArea, mpoMainToolBar);
    addToolBar(Qt::TopToolBarArea, mpoWarningToolBar);
}

void MainWindow::createStatusBar()
{
    statusBar()->showMessage(tr("Ready"));
}

void MainWindow::setFileActionsState(bool newOpenSaveAs, bool save, bool preview)
{
    mpoNewAction->setEnabled(newOpenSaveAs);
    mpoOpenAction->setEnabled(newOpenSaveAs);
    mpoSaveAsAction->setEnabled(newOpenSaveAs);
    mpoSaveAction->setEnabled(save);
    mpoPreviewAction->setVisible(preview);
}

void MainWindow::disconnectFileActions()
{
    for (QAction* action : {mpoNewAction, mpoOpenAction, mpoSaveAction, mpoSaveAsAction, mpoPreviewAction})
        disconnect(action, &QAction::triggered, nullptr, nullptr);
}

void MainWindow::changePage(QListWidgetItem* pqNavigationItem, QListWidgetItem* poCurrentPage)
{
    disconnect(mpoNavigation, &QListWidget::currentItemChanged, this, &MainWindow::changePage);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Disconnect signals");
    disconnectFileActions();
    mpoSaveAction->setStatusTip(tr("Save policy, data flow or system logs"));
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Done");

    if (poCurrentPage && poCurrentPage->data(PAGE_ROLE).toInt() == 2)
        stopAnimation();
    // Leaving the data-flow page keeps its unsaved state in the current copies.
    if (poCurrentPage && poCurrentPage != pqNavigationItem && poCurrentPage->data(PAGE_ROLE).toInt() == 2 &&
        mpoDataFlow) {
        mpoDataFlow->storeSelectedAttributes();
        mpoDataFlow->saveCurrentCopies();
    }
    // Leaving the policy page with unsaved edits asks first; Cancel (or a
    // save that failed) stays on it.
    if (poCurrentPage && pqNavigationItem && poCurrentPage != pqNavigationItem &&
        poCurrentPage->data(PAGE_ROLE).toInt() == 1 && mpoPolicyDef &&
        !mpoPolicyDef->confirmSaveChanges(false, false, true, false)) {
        mpoNavigation->setCurrentItem(poCurrentPage);
        pqNavigationItem = poCurrentPage;
    }
    // Monitoring runs only while the Monitor page is current.
    if (mpoMonitorPage && poCurrentPage && poCurrentPage->data(PAGE_ROLE).toInt() == 3)
        mpoMonitorPage->stopMonitoring();

    int const number = pqNavigationItem ? pqNavigationItem->data(PAGE_ROLE).toInt() : 0;
    mpoDefinitionPane->setCaption(pageTitle(number));
    mpoPages->setCurrentWidget(page(number));
    if (mpoStatsViewer) {
        if (number == 8)
            mpoStatsViewer->activate();
        else
            mpoStatsViewer->deactivate();
    }
    if (number == 4 && mpoNodeAuthorization)
        mpoNodeAuthorization->requestNodes();
    if (number == 3 && mpoMonitorPage)
        mpoMonitorPage->startMonitoring();
    switch (number) {
    case 1:
        setFileActionsState(true, true, false);
        mpoSaveAction->setStatusTip(tr("Save policy"));
        if (mpoPolicyDef) {
            connect(mpoNewAction, &QAction::triggered, mpoPolicyDef, qOverload<>(&LoadAndSave::newFile));
            connect(mpoOpenAction, &QAction::triggered, mpoPolicyDef, &LoadAndSave::open);
            connect(mpoSaveAction, &QAction::triggered, mpoPolicyDef, qOverload<>(&LoadAndSave::save));
            connect(mpoSaveAsAction, &QAction::triggered, mpoPolicyDef, &LoadAndSave::saveAs);
        }
        break;
    case 2:
        setFileActionsState(false, true, true);
        mpoSaveAction->setStatusTip(tr("Save data flow"));
        if (mpoDataFlow) {
            connect(mpoSaveAction, &QAction::triggered, mpoDataFlow, qOverload<>(&DataFlow::save));
            mpoDataFlow->refresh();
        }
        connect(mpoPreviewAction, &QAction::triggered, this, &MainWindow::animateButtonPressed, Qt::UniqueConnection);
        break;
    case 5:
        setFileActionsState(false, true, false);
        mpoSaveAction->setStatusTip(tr("Save system logs"));
        connect(mpoSaveAction, &QAction::triggered, mpoLogViewer, &LogMsgViewer::exportLogs);
        break;
    case 7:
        setFileActionsState(false, true, false);
        mpoSaveAction->setStatusTip(tr("Save current report"));
        connect(mpoSaveAction, &QAction::triggered, mpoReportViewer, &LogMsgViewer::exportLogs);
        break;
    case 3:
    case 4:
    case 6:
    case 8:
        setFileActionsState(false, false, false);
        break;
    default:
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Unknown page");
        setFileActionsState(false, false, false);
        break;
    }
    if (pqNavigationItem)
        mpoDefinitionPane->setIcon(pqNavigationItem->data(Qt::UserRole).value<QIcon>());
    connect(mpoNavigation, &QListWidget::currentItemChanged, this, &MainWindow::changePage);
}

void MainWindow::animateButtonPressed()
{
    if (mpoPreviewAction->data().toInt() != 0)
        stopAnimation();
    else
        startAnimation();
}

void MainWindow::startAnimation()
{
    mpoPreviewAction->setText(tr("Stop Policy Flow Preview"));
    mpoPreviewAction->setIcon(QIcon(imagesPath() + QStringLiteral("/stoppolicyanimation.png")));
    mpoPreviewAction->setStatusTip(tr("Stop policy flow preview"));
    mpoPreviewAction->setData(1);
}

void MainWindow::stopAnimation()
{
    mpoPreviewAction->setText(tr("Start Policy Flow Preview"));
    mpoPreviewAction->setIcon(QIcon(imagesPath() + QStringLiteral("/startpolicyanimation.png")));
    mpoPreviewAction->setStatusTip(tr("Start policy flow preview"));
    mpoPreviewAction->setData(0);
}

void MainWindow::zoom200() { Q_EMIT zoom(200); }
void MainWindow::zoom100() { Q_EMIT zoom(100); }
void MainWindow::zoom75() { Q_EMIT zoom(75); }
void MainWindow::zoom50() { Q_EMIT zoom(50); }

void MainWindow::about()
{
    QString const version = QStringLiteral("%1.%2.%3 %4").arg(2).arg(2).arg(11698).arg(QStringLiteral("RC0610"));
    AboutBox box(QPixmap(imagesPath() + QStringLiteral("/about.png")), tr("About Keldram"),
                 tr("Quarn Keldram Ver %1\n%2").arg(version, QStringLiteral("2010-08-05 09:11:08")), this);
    box.exec();
}

void MainWindow::reload()
{
    QFile sheet(Quarn::FixedPath::guiHome() + QStringLiteral("/ui.qss"));
    if (sheet.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromLatin1(sheet.readAll()));
}

void MainWindow::settings()
{
    Settings dialog(this);
    dialog.exec();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (mpoPolicyDef && !mbEnded && !mpoPolicyDef->confirmSaveChanges(true, false, true, true)) {
        event->ignore();
        return;
    }
    mpoLogViewer->saveHeaderState();
    QByteArray const geometry = saveGeometry();
    QString const path = stateFilePath();
    QFile::remove(path);
    QFile state(path);
    if (state.open(QIODevice::WriteOnly))
        state.write(geometry);
    state.close();
    QDir const saves(uiSavesPath());
    for (QString const& name :
         saves.entryList({QStringLiteral("*.tmp"), QStringLiteral("*.current")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        QFile::remove(saves.filePath(name));
    event->accept();
    QCoreApplication::quit();
}

void MainWindow::receiveMessages(QSocketDescriptor oSocket, QSocketNotifier::Type eType)
{
    Q_UNUSED(oSocket);
    Q_UNUSED(eType);
    if (mbEnded)
        return;
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Check for messages");
    Quarn::MsgResult const result = Quarn::Msg::wait(0);
    if (result == Quarn::eMsgResultOk || result == Quarn::eMsgResultTimeout)
        return;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "MainWindow: result is not OK or Timeout. Close UI now" << result);
    hubExited();
}

void MainWindow::hubExited()
{
    mbEnded = true;
    if (mpoSocketNotifier)
        mpoSocketNotifier->setEnabled(false);
    KeldramGUI::noteHubGone();
    // No Cancel now: the edits are saved or the administrator is told.
    if (mpoPolicyDef)
        mpoPolicyDef->confirmSaveChanges(true, false, false, true);
    if (!QFileInfo::exists(Quarn::FixedPath::home() + QStringLiteral("/bin/uninstall.tmp"))) {
        if (KeldramGUI::shutdownReceived())
            criticalBox(this, tr("Hub Shutdown Started"), tr("The hub has sent notification that it has started shutdown"));
        else
            criticalBox(this, tr("Socket Closed"),
                        tr("The UI messaging socket has closed. This could be caused by the hub shutting down."));
    }
    QCoreApplication::quit();
}

void MainWindow::compileAndDistribute()
{
    if (mpoPolicyDef && !mpoPolicyDef->save(true)) {
        criticalBox(this, tr("Error compiling"), tr("Policy definition has error. Compilation cannot continue"));
        return;
    }
    CompileDialog dialog(this);
    dialog.exec();
}

bool MainWindow::prepareWizard()
{
    if (mpoDataFlow == nullptr)
        return false;
    mpoDataFlow->savePolicyAssignment();
    mpoDataFlow->saveAllSchedules();
    mpoDataFlow->save(false, true);
    return true;
}

void MainWindow::runWizard(Wizard* wizard)
{
    connect(wizard, qOverload<QString>(&Wizard::finishedWizard), mpoDataFlow, &LoadAndSave::loadFile);
    connect(wizard, qOverload<QString>(&Wizard::finishedWizard), mpoDataFlow, &DataFlow::saveAllSchedules);
    bool const accepted = wizard->exec() == QDialog::Accepted;
    // Nothing refers to the wizard or its page once it has ended.
    wizard->deleteLater();
    if (!accepted)
        return;
    mpoDataFlow->loadPolicyAssignment();
    mpoDataFlow->refresh();
    mpoDataFlow->loadWorkingFlow(false);
    mpoNavigation->setCurrentRow(3);
    compileAndDistribute();
}

void MainWindow::blockWizard()
{
    if (!prepareWizard())
        return;
    auto* const wizard = new BlockWizard(this);
    wizard->addPage(new BlockPage(mpoDataFlow->currentSectionId(), mpoDataFlow->sectionIds(), nullptr));
    runWizard(wizard);
}

void MainWindow::trackWizard()
{
    if (!prepareWizard())
        return;
    auto* const wizard = new TrackWizard(this);
    wizard->addPage(new TrackPage(mpoDataFlow->currentSectionId(), mpoDataFlow->sectionIds(), nullptr));
    runWizard(wizard);
}

void MainWindow::mirrorWizard()
{
    if (!prepareWizard())
        return;
    auto* const wizard = new MirrorWizard(this);
    wizard->addPage(new MirrorPage(mpoDataFlow->currentSectionId(), mpoDataFlow->sectionIds(), nullptr));
    runWizard(wizard);
}

void MainWindow::versionWizard()
{
    if (!prepareWizard())
        return;
    auto* const wizard = new VersionWizard(this);
    wizard->addPage(new VersionPage(mpoDataFlow->currentSectionId(), mpoDataFlow->sectionIds(), nullptr));
    runWizard(wizard);
}

void MainWindow::backupWizard()
{
    if (!prepareWizard())
        return;
    auto* const wizard = new BackupWizard(this);
    wizard->addPage(new BackupPage(mpoDataFlow->currentSectionId(), mpoDataFlow->sectionIds(), nullptr));
    runWizard(wizard);
}
