/*
 * Builds the master's main window and ties its pages, actions and hub messages together. The
 * navigation list drives everything: each change of its current item runs changePage(), which does
 * the leaving work of the old page, shows the new one and connects the shared file actions to it.
 * A socket notifier lets the hub's messages be dispatched on the GUI thread. A post with the rules
 * id sets the last distribution time, against which the work files are compared to show the
 * distribution warning. Clear Policy swaps the work files for empty ones, compiles and distributes
 * those, and puts the work back.
 */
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
#include "ui/definitionfiles.h"
#include "ui/distributedcopies.h"
#include "ui/mimicarea.h"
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

#include "platform/fileapi.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Kept apart from Qt::UserRole itself, under which the same list item carries the icon that
// changePage() puts on the definition pane.
constexpr int PAGE_ROLE = Qt::UserRole + 7;

// One row of the navigation list. The texts are only marked for translation here;
// createNavigation() translates them with tr(), so the marked context has to stay the name of the
// window class.
struct NavigationItemS {
    // The padding blanks are part of the translation key. They are trimmed after the lookup, so
    // changing them here loses the translation.
    char const* mpcText;
    // Stem of two image names: "policy" leads to policy.png and policy-glow.png in the navigation
    // folder.
    char const* mpcBase;
    char const* mpcTip;
    // The page number, which is not the row: row 0 holds page 4 and row 4 holds page 5. Code that
    // selects a row must count in this table, code that asks for a page uses this number.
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

// A missing or unreadable image gives an empty icon rather than a scaled null pixmap. The aspect
// ratio is ignored, so a 96 by 48 image is squeezed to 48 by 48 and the rows stay equal.
QIcon scaledIcon(QString const& path)
{
    QPixmap const pixmap(path);
    if (pixmap.isNull())
        return QIcon();
    return QIcon(pixmap.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// An empty icon, shortcut or tip leaves that property unset. The icon name is appended directly to
// the images folder and so has to begin with a slash. The parent owns the action.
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

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const FLOW_FILE = QStringLiteral("dataflow.dfl");
QString const ASSIGNMENT_FILE = QStringLiteral("policy-assignments.pla");
QString const FLOW_BACKUP = QStringLiteral("dataflow.bak");
QString const ASSIGNMENT_BACKUP = QStringLiteral("policy-assignments.bak");
// What Clear Policy writes as the working flow and assignments.
QByteArray const EMPTY_SET = QByteArrayLiteral("<root/>");
// Applies to the compilation and to the distribution separately, so a Clear Policy can wait for
// about 120 seconds in the worst case.
int const CLEAR_WAIT_SECONDS = 60;
QString const TRACE_TIME = QStringLiteral("d-M-yy hh:mm:ss:zzz");

// The work files Clear Policy sets aside, each with its backup name.
struct SetAsideS {
    // Both members are references, so an entry may only name strings that outlive it, as the
    // constants above do. A temporary here would dangle.
    QString const& msWork;
    QString const& msBackup;
};
SetAsideS const SET_ASIDE[] = {{FLOW_FILE, FLOW_BACKUP}, {ASSIGNMENT_FILE, ASSIGNMENT_BACKUP}};

// QFile::rename() refuses a target that exists, whereas the POSIX rename replaces it in one step.
// Clear Policy relies on this: the backup goes over the empty work file without a moment in which
// neither is there.
bool renameOver(QString const& from, QString const& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Asks for the renames in the folder to reach the disk. The error is dropped on purpose of the
// flow: the renames are already in effect for this process, and the callers go on either way.
void syncFolderOf(QString const& path)
{
    unsigned error = 0;
    Quarn::Platform::syncDirectoryOf(path, error);
}

QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const ADDRESS = QStringLiteral("Address");

// A post of this machine's router.
bool fromLocalRouter(Quarn::Msg const& msg)
{
    // A router address without a machine name counts as local; one that names a machine must name
    // this one.
    Quarn::MsgAddress const& source = msg.source();
    return source.id() == Quarn::MsgAddress::Router &&
           (source.machine().fullName().isEmpty() || source.machine() == Quarn::Context::machineName());
}

// The result of the send is not looked at. If a registration is lost, the exit of the watched
// process goes unreported and the caller's wait runs to its time limit instead.
void sendToLocalRouter(QString const& name, Quarn::MsgAddress const& address)
{
    Quarn::XmlList body;
    body.set(ADDRESS, address.toXml(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), name, body, Quarn::eMsgDoNotCompress).send(false);
}

// A context of this machine's node manager.
bool fromLocalNodeWarden(Quarn::Msg const& msg)
{
    // The group is compared and not the full address, so different contexts of the node manager on
    // this machine pass, while those of other nodes do not.
    Quarn::MsgAddress const& source = msg.source();
    return source.group() == NODE_WARDEN &&
           (source.machine().fullName().isEmpty() || source.machine() == Quarn::Context::machineName());
}

// The wait for a reply of one of `names` that the acceptance test takes;
// messages of those names it declines go on to their other handlers. Made
// before the request that the reply answers, it keeps what arrives before
// the test is known (a reply may come while the request is still being
// made), and offers that to the test first.
class ReplyWait : public Quarn::MsgCondition {
public:
    // The handlers capture this, so a ReplyWait has to stay where it was made; copying or moving
    // it would leave them pointing at the old object. One handler is added for each name, and they
    // all end in offered().
    explicit ReplyWait(QStringList const& names)
    {
        for (QString const& name : names)
            moHandlers.add(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                     [this](Quarn::Msg const& msg) { return offered(msg); })));
    }

    // Sets the test and replays the early messages through it in order of arrival. The list is
    // copied and emptied first, and as the test is now set, offered() stores nothing again. If two
    // early messages fit, the first is kept and the second is declined because mbDone is then
    // true.
    void accept(std::function<bool(Quarn::Msg const&)> test)
    {
        mfAccept = std::move(test);
        QList<Quarn::Msg> const early = mtEarly;
        mtEarly.clear();
        for (Quarn::Msg const& msg : early)
            offered(msg);
    }

    // The message taken, invalid when the wait ended without one; `lost`
    // says whether it ended because the hub link failed or a handler ended
    // it, rather than by the time limit.
    Quarn::Msg wait(int seconds, bool& lost)
    {
        // The result alone does not decide `lost`: with a message taken it is false whatever the
        // wait returned. Without one, a timeout gives false and any other result gives true, which
        // lets the caller tell a silent partner from a broken link.
        Quarn::MsgResult const result = Quarn::Msg::wait(*this, seconds);
        lost = !mbDone && result != Quarn::eMsgResultTimeout;
        return moMessage;
    }

private:
    // Sees a message in one of three states. Before the test is known it is stored and still
    // passed on; once a message has been taken, or when the test declines, it is passed on; the
    // first one that fits is consumed and ends the wait.
    Quarn::MsgResult offered(Quarn::Msg const& msg)
    {
        if (!mfAccept) {
            // Reported as not handled although it is kept, so that other handlers of the same name
            // still get it now. A later replay cannot give it to them.
            mtEarly.append(msg);
            return Quarn::eMsgResultNotHandled;
        }
        if (mbDone || !mfAccept(msg)) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "UI: ignored" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultNotHandled;
        }
        moMessage = msg;
        // mbDone and meResult are inherited from MsgCondition. They are set after the message is
        // stored, so a condition that is done has its message.
        mbDone = true;
        meResult = Quarn::eMsgResultOk;
        return Quarn::eMsgResultHandled;
    }

    // Empty until accept() runs; offered() takes that emptiness as the sign to store messages.
    std::function<bool(Quarn::Msg const&)> mfAccept;
    QList<Quarn::Msg> mtEarly;
    Quarn::Msg moMessage;
    // Declared last and therefore destroyed first, while the test and the lists that the handlers
    // use still exist.
    Quarn::ManageMsgHandlers moHandlers;
};

// `read` tells an empty file from a failed one, as both give no bytes: a file of length 0 yields
// true, a missing one false. The error is checked again after reading, since readAll() can return
// part of a file and has no failure value of its own.
QByteArray fileBytes(QString const& path, bool& read)
{
    QFile file(path);
    read = file.open(QIODevice::ReadOnly);
    QByteArray const bytes = read ? file.readAll() : QByteArray();
    read = read && file.error() == QFileDevice::NoError;
    return bytes;
}

// The last modification time of a file to the second.
QDateTime modifiedToTheSecond(QString const& path)
{
    // The distribution time comes as whole seconds. A file changed at 10:00:05.700 is taken as
    // 10:00:05, so that a distribution stamped 10:00:05 does not make it look newer. An invalid
    // time, as for a missing file, is returned as it is.
    QDateTime const modified = QFileInfo(path).lastModified();
    return modified.isValid() ? QDateTime::fromSecsSinceEpoch(modified.toSecsSinceEpoch()) : modified;
}

} // namespace

// The order matters throughout: the saves folder first, then the work left aside, then actions,
// panes, menus and bars, and at the end the first page and the hub registration. Each step uses
// what the earlier ones made.
MainWindow::MainWindow(bool demo) : QMainWindow(nullptr), mbDemo(demo)
{
    // A context without a hub link (a standalone one) has no socket to watch.
    unsigned const socket = Quarn::Msg::socket();
    // Made without a parent, so the destructor deletes it. Without a socket it stays null, and the
    // uses below test for that.
    if (socket != ~0u)
        mpoSocketNotifier = new QSocketNotifier(static_cast<qintptr>(socket), QSocketNotifier::Read, nullptr);
    // Creates the saves folder along with its schedules subfolder; the restore step and the state
    // file below work in it.
    QDir().mkpath(uiSavesPath() + QStringLiteral("/schedules"));
    setWindowIcon(QIcon(imagesPath() + QStringLiteral("/Keldram.png")));
    setWindowTitle(tr("Keldram"));
    setObjectName(QStringLiteral("MainWindow"));

    // Work a Clear Policy cut off left aside goes back before any page
    // reads it.
    QStringList keptBackups;
    bool const restored = restoreClearedWork(uiSavesPath(), keptBackups);

    // The actions must exist before the menus and tool bars that show them, and before the first
    // changePage(), which connects them.
    createActions();
    createPanes();
    createMenus();
    createToolBars();
    createStatusBar();
    // Comes after all three widgets are made: the focus goes from tool bar to navigation to pages.
    setTabOrder(mpoMainToolBar, mpoNavigation);
    setTabOrder(mpoNavigation, mpoPages);

    QScreen const* const screen = QGuiApplication::primaryScreen();
    QSize const desktop = screen ? screen->size() : QSize(1024, 768);
    // A 1920 by 1080 screen gives 1024 by 768, an 800 by 600 screen gives 800 by 600. This is the
    // size for a first start; a saved geometry below replaces it.
    resize(std::min(desktop.width(), 1024), std::min(desktop.height(), 768));
    QFile state(stateFilePath());
    if (state.open(QIODevice::ReadOnly))
        restoreGeometry(state.readAll());

    if (mpoSocketNotifier)
        connect(mpoSocketNotifier, &QSocketNotifier::activated, this, &MainWindow::receiveMessages);
    activateWindow();
    raise();
    // Called by hand because the list got its current item before the signal was connected. Row 1
    // is Policy Definition; row 0, Node Manager, is passed as the page being left because leaving
    // page 4 sets off no saving, question or stop.
    changePage(mpoNavigation->item(1), mpoNavigation->item(0));
    // Last of the setup, since the handler it installs reads the monitor page and shows or hides
    // an action.
    registerDistributedTimeUpdate();
    // The outcome is known since before the pages were built, but the box waits until the window
    // can be its parent in a finished state.
    if (!restored)
        criticalBox(this, tr("Clear Policy"),
                    tr("The work set aside by an earlier Clear Policy could not be put back. It is kept in %1")
                        .arg(keptBackups.join(QStringLiteral(", "))));
}

// Deleting a child widget takes it out of its parent, so Qt does not delete the pages a second
// time with the window. They go here, while the window's own members are still alive. The map is
// cleared so that page() cannot return a deleted widget.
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

// The number is the page number of the navigation table. Any other value, such as the 0 used when
// there is no current item, gives "Error".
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

// An unknown number falls back to the policy page, so the stack has something to show. The result
// is null only when page 1 is missing as well.
QWidget* MainWindow::page(int pageNumber) const
{
    QWidget* const found = mtPages.value(pageNumber);
    return found ? found : mtPages.value(1);
}

// Returns 0 when no item is current; page numbers start at 1, so the two cannot be confused.
int MainWindow::currentPageNumber() const
{
    QListWidgetItem const* const item = mpoNavigation->currentItem();
    return item ? item->data(PAGE_ROLE).toInt() : 0;
}

// Connects the actions whose meaning is the same on every page. New, Open, Save, Save As and the
// preview are only made here: their target depends on the page, and changePage() connects them
// anew each time. A connection added to them here would be dropped at the first page change.
void MainWindow::createActions()
{
    mpoNewAction = makeAction(this, tr("&New"), QStringLiteral("/new.png"), tr("Ctrl+N"), tr("Create a new policy"));
    mpoOpenAction = makeAction(this, tr("&Open..."), QStringLiteral("/open.png"), tr("Ctrl+O"),
                               tr("Open/Manage an existing policy"));
    mpoSaveAction = makeAction(this, tr("&Save"), QStringLiteral("/save.png"), tr("Ctrl+S"), QString());
    mpoSaveAsAction = makeAction(this, tr("Save &As..."), QString(), QString(), tr("Save the policy under a new name"));
    mpoPreviewAction = makeAction(this, tr("Start Policy Flow Preview"), QStringLiteral("/startpolicyanimation.png"),
                                  QString(), tr("Start policy flow preview"));
    // The action's data is the preview state, 0 for stopped and 1 for running, which
    // animateButtonPressed() reads to choose its direction.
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
    // The lambda swallows the `checked` flag of triggered() and lets the schedule name take its
    // default.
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
    mpoClearPolicyAction = makeAction(this, tr("&Clear Policy"), QString(), QString(),
                                      tr("Distribute an empty policy set to all nodes; the saved work is kept"));
    // Qt calls directly connected slots in the order of connection. compile() stays in its dialog
    // until that is closed, so the check that follows sees the files as the compilation left them.
    // The warning action below keeps the same order.
    connect(mpoActivateAction, &QAction::triggered, this, &MainWindow::compile);
    connect(mpoActivateAction, &QAction::triggered, this, &MainWindow::checkCompileAndDistributeState);
    connect(mpoDistributionRequiredAction, &QAction::triggered, this, &MainWindow::compile);
    connect(mpoDistributionRequiredAction, &QAction::triggered, this, &MainWindow::checkCompileAndDistributeState);
    connect(mpoRevertDistributedAction, &QAction::triggered, this, &MainWindow::revertDataflow);
    connect(mpoRevertSavedAction, &QAction::triggered, this, &MainWindow::revertLastSaveDataflow);
    connect(mpoShowWorkingAction, &QAction::triggered, this, &MainWindow::loadWorkingFlow);
    connect(mpoShowDistributedAction, &QAction::triggered, this, &MainWindow::loadDistributedFlow);
    // The whole network loses its rules: asked first.
    connect(mpoClearPolicyAction, &QAction::triggered, this, [this] {
        if (QMessageBox::question(this, tr("Clear Policy"),
                                  tr("Every node will run an empty policy set until the next distribution. The saved "
                                     "work is kept. Are you sure you want to continue?"),
                                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
            clearPolicyDeployment();
    });
    // The preview comes with the data-flow page's own work.
    mpoPreviewAction->setEnabled(false);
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

// The window is shown without blocking and without a parent, so the main window stays usable
// beside it. A written schedule goes through writtenSchedule(), which also compares file times; a
// deleted one is passed straight on as a change of the list.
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
void MainWindow::writtenSchedule()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: got written schedule signal");
    // The check reads the modification times of the files in use, and the schedule just written
    // may be among them.
    checkCompileAndDistributeState();
    Q_EMIT changedScheduleList();
}

// The two panes are made and laid out first, then filled. createNavigation() needs the navigation
// pane, and createPages() needs the definition pane as well as the list, to which it connects the
// monitor page.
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

// Fills the list from the table and gives every item its page number, on which changePage() and
// currentPageNumber() depend.
void MainWindow::createNavigation()
{
    mpoNavigation = new GlowList(this, Qt::AlignCenter);
    mpoNavigation->setObjectName(QStringLiteral("NavigationList"));
    mpoNavigation->setIconSize(QSize(48, 48));
    mpoNavigation->setFixedWidth(110);
    mpoNavigation->setWrapping(false);
    mpoNavigation->setContentsMargins(4, 2, 4, 2);
    mpoNavigation->setTextElideMode(Qt::ElideNone);
    // Without a selection mode the list still has a current item, and that is what moves the
    // pages.
    mpoNavigation->setSelectionMode(QAbstractItemView::NoSelection);
    mpoNavigation->setMouseTracking(true);
    QString const folder = imagesPath() + QStringLiteral("/navigation/");
    for (NavigationItemS const& entry : NAVIGATION) {
        QString const base = QString::fromLatin1(entry.mpcBase);
        // The text is translated with its padding and trimmed afterwards; the tip needs no
        // trimming.
        QListWidgetItem* const item = mpoNavigation->addGlowItem(
            tr(entry.mpcText).trimmed(), scaledIcon(folder + base + QStringLiteral(".png")),
            scaledIcon(folder + base + QStringLiteral("-glow.png")), tr(entry.mpcTip));
        item->setData(PAGE_ROLE, entry.miPage);
        item->setSizeHint(QSize(110, 68));
    }
    auto* const layout = new QVBoxLayout(mpoNavigationPane->workingArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoNavigation);
    // Done before the signal below is connected: the pages do not exist yet, and changePage()
    // would work on null pointers. The constructor makes the first call itself.
    mpoNavigation->setCurrentItem(mpoNavigation->item(1));
    connect(mpoNavigation, &QListWidget::currentItemChanged, this, &MainWindow::changePage);
    connect(mpoNavigation, &GlowList::mouseLeaveGlowList, statusBar(), &QStatusBar::clearMessage);
}

// Makes one widget for each number in STACK_ORDER and enters it twice: in the stack, which shows
// it, and in mtPages, through which it is found by number and later deleted. A new page needs both
// entries and a row in the navigation table.
void MainWindow::createPages()
{
    mpoPages = new QStackedWidget(mpoDefinitionPane->workingArea());
    mpoPages->setObjectName(QStringLiteral("Pages"));
    auto* const layout = new QVBoxLayout(mpoDefinitionPane->workingArea());
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoPages);
    QString const config = Quarn::FixedPath::config();
    // Both viewers are made ahead of the loop, because the frames of pages 5 and 7 take them in.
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
            // Connected after the refresh of the shared group model, so the model is up to date
            // before the check runs.
            connect(mpoNodeAuthorization, &NodeAuthorization::groupsSaved, this,
                    &MainWindow::checkCompileAndDistributeState);
            // The lambda captures nothing; `this` is passed as the context, which ends the
            // connection when the window goes.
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
            // The page shows the saved policy, the shipped one on a new home.
            mpoPolicyDef->openFirstSaved();
            mtPages.insert(number, mpoPolicyDef);
            mpoPages->addWidget(mpoPolicyDef);
            continue;
        }
        if (number == 3) {
            mpoMonitorPage = new MonitorDataFlow(nullptr);
            mpoMonitorPage->setObjectName(QStringLiteral("Page%1").arg(number));
            // A second receiver of the same signal, independent of changePage(). It stays
            // connected while changePage() takes itself off, so it also runs when a cancelled
            // change moves the list back.
            connect(mpoNavigation, &QListWidget::currentItemChanged, mpoMonitorPage, &MonitorDataFlow::clearSelection);
            mtPages.insert(number, mpoMonitorPage);
            mpoPages->addWidget(mpoMonitorPage);
            continue;
        }
        if (number == 6) {
            // The page writes to the window's own status bar, which statusBar() creates on first
            // use, before createStatusBar() runs.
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
            // Adding the viewer to the layout moves it from the window into the frame. From then
            // on it is deleted with that page in the destructor.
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

// The menus show the same action objects as the tool bars, so enabling, hiding or renaming one in
// changePage() or startAnimation() takes effect in both places.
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
    mpoToolsMenu->addAction(mpoClearPolicyAction);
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
    // Right to left makes the bar's first action start at its right end, away from the main tool
    // bar's buttons.
    mpoWarningToolBar->setLayoutDirection(Qt::RightToLeft);
    mpoWarningToolBar->setMovable(false);
    mpoWarningToolBar->setFloatable(false);
    mpoWarningToolBar->addAction(mpoDistributionRequiredAction);
    // Hidden until checkCompileAndDistributeState() finds a file newer than the last distribution.
    // Before the node manager has reported a time, nothing can be judged out of date.
    mpoDistributionRequiredAction->setVisible(false);
    addToolBar(Qt::TopToolBarArea, mpoMainToolBar);
    addToolBar(Qt::TopToolBarArea, mpoWarningToolBar);
}

void MainWindow::createStatusBar()
{
    statusBar()->showMessage(tr("Ready"));
    // A console that asks for a password but has none opens for anyone who
    // may start it: the status bar says so for as long as it lasts.
    mpoNoPasswordLabel = new QLabel(tr("No console password is set: set one in Tools / Settings"), this);
    mpoNoPasswordLabel->setObjectName(QStringLiteral("noPasswordLabel"));
    // A permanent widget, as a plain one would be covered whenever a page shows a status message.
    statusBar()->addPermanentWidget(mpoNoPasswordLabel);
    updatePasswordNotice();
}

// Shown when a password is demanded but none is stored; a console that demands none, or has one,
// hides it. It runs when the status bar is built and again after the settings dialog, where either
// condition may change.
void MainWindow::updatePasswordNotice()
{
    if (mpoNoPasswordLabel)
        mpoNoPasswordLabel->setVisible(GuiSettings::requirePassword() && !GuiSettings::hasAccessPassword());
}

// Save has its own flag because some pages support nothing else: the log page passes (false, true,
// false). The preview flag sets whether the action is visible, not whether it is enabled.
void MainWindow::setFileActionsState(bool newOpenSaveAs, bool save, bool preview)
{
    mpoNewAction->setEnabled(newOpenSaveAs);
    mpoOpenAction->setEnabled(newOpenSaveAs);
    mpoSaveAsAction->setEnabled(newOpenSaveAs);
    mpoSaveAction->setEnabled(save);
    mpoPreviewAction->setVisible(preview);
}

// With a null receiver and slot, every connection of triggered() on these five actions goes,
// whoever made it. Without this a second visit to a page would connect Save again and save twice,
// and the previous page would go on answering.
void MainWindow::disconnectFileActions()
{
    for (QAction* action : {mpoNewAction, mpoOpenAction, mpoSaveAction, mpoSaveAsAction, mpoPreviewAction})
        disconnect(action, &QAction::triggered, nullptr, nullptr);
}

// Takes the item now current and the one being left, either of which may be null. First comes the
// work of leaving, then the display, then the actions of the new page. The function takes itself
// off the signal at the start and puts itself back at the end, because it may move the current
// item itself; a return in between would leave the navigation dead.
void MainWindow::changePage(QListWidgetItem* pqNavigationItem, QListWidgetItem* poCurrentPage)
{
    disconnect(mpoNavigation, &QListWidget::currentItemChanged, this, &MainWindow::changePage);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Disconnect signals");
    disconnectFileActions();
    mpoSaveAction->setStatusTip(tr("Save policy, data flow or system logs"));
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Done");

    // Puts the preview action back to its "Start" state, so it does not come up as running on the
    // next visit.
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
        // The move back would start a nested change if the signal were still connected. With both
        // items now equal, the steps below that look for a real change are skipped, while the
        // switch connects the policy page's actions again, which were dropped at the top.
        mpoNavigation->setCurrentItem(poCurrentPage);
        pqNavigationItem = poCurrentPage;
    }
    // Work saved on the policy or data-flow page may be newer than the rules.
    if (poCurrentPage && poCurrentPage != pqNavigationItem &&
        (poCurrentPage->data(PAGE_ROLE).toInt() == 1 || poCurrentPage->data(PAGE_ROLE).toInt() == 2))
        checkCompileAndDistributeState();
    // Monitoring runs only while the Monitor page is current.
    if (mpoMonitorPage && poCurrentPage && poCurrentPage->data(PAGE_ROLE).toInt() == 3)
        mpoMonitorPage->stopMonitoring();

    // Without an item the number is 0: the caption reads "Error", page() falls back to the policy
    // page, and the default branch below switches the file actions off.
    int const number = pqNavigationItem ? pqNavigationItem->data(PAGE_ROLE).toInt() : 0;
    mpoDefinitionPane->setCaption(pageTitle(number));
    mpoPages->setCurrentWidget(page(number));
    // The viewer is told on every change, so leaving page 8 in any direction deactivates it
    // without a test of the page being left.
    if (mpoStatsViewer) {
        if (number == 8)
            mpoStatsViewer->activate();
        else
            mpoStatsViewer->deactivate();
    }
    // The nodes are asked for at each visit, not once at the start.
    if (number == 4 && mpoNodeAuthorization)
        mpoNodeAuthorization->requestNodes();
    // Pairs with the stop above. If a change is from page 3 to page 3, monitoring stops and starts
    // again.
    if (number == 3 && mpoMonitorPage)
        mpoMonitorPage->startMonitoring();
    switch (number) {
    case 1:
        setFileActionsState(true, true, false);
        mpoSaveAction->setStatusTip(tr("Save policy"));
        if (mpoPolicyDef) {
            // qOverload picks the variant without arguments, so the `checked` flag of the action
            // is not taken for a parameter.
            connect(mpoNewAction, &QAction::triggered, mpoPolicyDef, qOverload<>(&LoadAndSave::newFile));
            connect(mpoOpenAction, &QAction::triggered, mpoPolicyDef, &LoadAndSave::open);
            connect(mpoSaveAction, &QAction::triggered, mpoPolicyDef, qOverload<>(&LoadAndSave::save));
            connect(mpoSaveAsAction, &QAction::triggered, mpoPolicyDef, &LoadAndSave::saveAs);
            // Connected after save(), and so run after it: the check has to see the new
            // modification time. Save on the data-flow page below relies on the same order.
            connect(mpoSaveAction, &QAction::triggered, this, &MainWindow::checkCompileAndDistributeState);
        }
        break;
    case 2:
        setFileActionsState(false, true, true);
        mpoSaveAction->setStatusTip(tr("Save data flow"));
        if (mpoDataFlow) {
            connect(mpoSaveAction, &QAction::triggered, mpoDataFlow, qOverload<>(&DataFlow::save));
            connect(mpoSaveAction, &QAction::triggered, this, &MainWindow::checkCompileAndDistributeState);
            mpoDataFlow->refresh();
        }
        // disconnectFileActions() has already dropped the earlier connection; the unique type
        // makes sure that a toggle is never connected twice, which would start and stop the
        // preview in one click.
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
        // The slot is the log viewer's, which the report viewer inherits; the receiver decides
        // whether logs or the report are written.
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
    // Balances the disconnect at the top. There is no return in between, so a cancelled change
    // gets here too.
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

// Sets fixed values and asks for no earlier state. changePage() can therefore call it whenever the
// data-flow page is left, whether the preview was on or not.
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

// Replaces the style sheet of the whole application. A sheet that cannot be opened leaves the
// present one in force.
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
    // Runs however the dialog was closed; the notice is worked out from the stored settings and
    // not from the dialog's result.
    updatePasswordNotice();
}

// The question comes first, so that Cancel leaves the window and its files untouched. After the
// hub has gone it is skipped, because hubExited() has asked already and offers no Cancel. The
// geometry written here is what the constructor reads at the next start.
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
    // These copies last for one session only. The patterns do not match the .bak names of Clear
    // Policy, so work still set aside survives the close and can be put back at the next start.
    // QFile::remove() leaves any folder of a matching name alone.
    QDir const saves(uiSavesPath());
    for (QString const& name :
         saves.entryList({QStringLiteral("*.tmp"), QStringLiteral("*.current")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        QFile::remove(saves.filePath(name));
    event->accept();
    // Asks the application to end even if a schedule manager, which has no parent window, is still
    // open.
    QCoreApplication::quit();
}

// Runs when the hub socket has data. Waiting for 0 seconds dispatches what has arrived to the
// registered handlers and returns, so the GUI does not block. Success and timeout are both normal
// here; any other result is taken as the end of the link.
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

// mbEnded goes first, because the boxes below keep the event loop running: receiveMessages() then
// returns at once and closeEvent() does not ask again. The notifier is switched off since a closed
// socket stays readable and would fire without end.
void MainWindow::hubExited()
{
    mbEnded = true;
    if (mpoSocketNotifier)
        mpoSocketNotifier->setEnabled(false);
    KeldramGUI::noteHubGone();
    // No Cancel now: the edits are saved or the administrator is told.
    if (mpoPolicyDef)
        mpoPolicyDef->confirmSaveChanges(true, false, false, true);
    // While this file exists the hub's end is expected, so the window quits without a box.
    if (!QFileInfo::exists(Quarn::FixedPath::home() + QStringLiteral("/bin/uninstall.tmp"))) {
        if (KeldramGUI::shutdownReceived())
            criticalBox(this, tr("Hub Shutdown Started"), tr("The hub has sent notification that it has started shutdown"));
        else
            criticalBox(this, tr("Socket Closed"),
                        tr("The UI messaging socket has closed. This could be caused by the hub shutting down."));
    }
    QCoreApplication::quit();
}

// Saves both pages, then runs the compile dialog; nothing is compiled if either save fails. A page
// that does not exist counts as saved.
void MainWindow::compile()
{
    // Both pages are asked, so that both errors can be seen at once.
    bool const policySaved = !mpoPolicyDef || mpoPolicyDef->save(true, false);
    if (!policySaved)
        criticalBox(this, tr("Error compiling"), tr("Policy definition has error. Compilation cannot continue"));
    bool const flowSaved = !mpoDataFlow || mpoDataFlow->save(true, false);
    if (!flowSaved)
        criticalBox(this, tr("Error compiling"), tr("Data Flow definition has error. Compilation cannot continue"));
    if (!policySaved || !flowSaved)
        return;
    CompileDialog dialog(this);
    // Lets the monitor page load the new flow as soon as the dialog reports the distribution, not
    // only when it is closed.
    if (mpoMonitorPage)
        connect(&dialog, &CompileDialog::distributed, mpoMonitorPage, &MonitorDataFlow::loadDataFlow);
    dialog.exec();
    // Monitoring in progress still belongs to the flow from before the dialog, so it is started
    // afresh. On other pages nothing runs, and changePage() starts it at the next visit.
    if (mpoMonitorPage && currentPageNumber() == 3) {
        mpoMonitorPage->stopMonitoring();
        mpoMonitorPage->startMonitoring();
    }
}

// Puts back the work files that a Clear Policy left under their backup names. It runs at startup
// before a page reads them and again before each new Clear Policy. True means that no backup is
// left over, which includes the usual case of there being none; otherwise `kept` names those still
// there. The entries are handled one by one, so one can go back while the other is kept.
bool MainWindow::restoreClearedWork(QString const& folder, QStringList& kept)
{
    kept.clear();
    QString const base = folder + QLatin1Char('/');
    for (SetAsideS const& entry : SET_ASIDE) {
        QString const backup = base + entry.msBackup;
        QString const work = base + entry.msWork;
        // Clear Policy sets aside plain files only; anything else under a
        // backup's name is not its work.
        if (!QFileInfo(backup).isFile())
            continue;
        // What stands in the work file's place is the empty set or nothing;
        // anything else is work saved since, which the backup must not
        // replace.
        bool read = false;
        // Three cases: no work file counts as the empty set and the backup goes back; a file
        // holding exactly "<root/>" is replaced; any other content keeps the backup. A file that
        // cannot be read is treated like newer work, since its content is unknown.
        QByteArray const current = QFileInfo::exists(work) ? fileBytes(work, read) : EMPTY_SET;
        if (QFileInfo::exists(work) && (!read || current != EMPTY_SET)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: kept" << backup << "beside newer" << work);
            kept.append(backup);
            continue;
        }
        if (!renameOver(backup, work)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: failed to put back" << backup);
            kept.append(backup);
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: put back" << work << "set aside by Clear Policy");
    }
    // One call covers both files, as they lie in the same folder.
    syncFolderOf(base + FLOW_FILE);
    return kept.isEmpty();
}

// Compiles the work files as they stand and has the result distributed, so the caller must have
// written the empty set to them first. Both stages wait for messages with a time limit. Each
// return of false has set `failure`, which the caller relies on; on success it is left as it was.
bool MainWindow::deployEmptyPolicy(QString& failure)
{
    // Only the compiler started here says when the compilation ended, and
    // only the local router that it has gone without saying so.
    ReplyWait compilation({QStringLiteral("RCFinished"), EXITED_POST});
    // Started only after the wait above exists, so an early message from the compiler is stored
    // and not missed.
    Quarn::ProcessCreate const compiler(Quarn::Context::machineName(), QStringLiteral("rulesbuilder"), QString(),
                                        QString(), QString());
    if (!compiler) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "MainWindows: unable to create compiler process");
        failure = tr("Unable to start the rules compiler");
        return false;
    }
    Quarn::MsgAddress const compilerAddress = compiler.address();
    // The exit post comes from the router and names the process in its body, so its sender and its
    // address are both checked. RCFinished must come from the compiler itself; the result of a
    // compilation started elsewhere on the network is declined.
    compilation.accept([compilerAddress](Quarn::Msg const& msg) {
        if (msg.name() == EXITED_POST)
            return fromLocalRouter(msg) && Quarn::MsgAddress(msg.get(ADDRESS, Quarn::XmlList())) == compilerAddress;
        return msg.source() == compilerAddress;
    });
    // A compiler already gone is reported at once.
    sendToLocalRouter(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), compilerAddress);
    bool lost = false;
    Quarn::Msg const compiled = compilation.wait(CLEAR_WAIT_SECONDS, lost);
    // Once the exit post has come there is nothing more to be told about. After a timeout, a lost
    // link or a normal finish the registration still stands and is withdrawn.
    if (!compiled.isValid() || compiled.name() != EXITED_POST)
        sendToLocalRouter(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), compilerAddress);
    // Validity is tested before the name and the status, which mean something only in a message
    // that was received.
    if (!compiled.isValid()) {
        failure = lost ? tr("The connection to the hub ended during compilation")
                       : tr("Timed out waiting for rules compiler during compilation");
        return false;
    }
    if (compiled.name() == EXITED_POST) {
        failure = tr("Fatal error, compiler exited abnormally. Nothing was distributed");
        return false;
    }
    // The default of false makes a reply without a status count as a failed compilation.
    if (!compiled.get(QStringLiteral("RCFinishedStatus"), false)) {
        failure = tr("The rules compiler failed to compile the empty policy set. Nothing was distributed");
        return false;
    }

    Quarn::MsgAddress const nodeWarden(Quarn::Context::machineName(), NODE_WARDEN, NODE_WARDEN);
    // A refused request ends the wait at once; the end of the distribution
    // counts only from this machine's node manager.
    ReplyWait distribution({QStringLiteral("RDFinished"), QStringLiteral("DistributeRulesReply")});
    // A reply with Result true means only that the distribution has begun: it is declined and the
    // wait goes on for RDFinished. A reply with Result false, or with none, is taken and ends the
    // wait without using up the 60 seconds.
    distribution.accept([](Quarn::Msg const& msg) {
        if (!fromLocalNodeWarden(msg))
            return false;
        return msg.name() == QLatin1String("RDFinished") || !msg.get(QStringLiteral("Result"), false);
    });
    Quarn::Msg const request(nodeWarden, QStringLiteral("DistributeRulesRequest"), Quarn::XmlList(),
                             Quarn::eMsgDoNotCompress);
    // Without a request sent there is no answer to wait for, so this returns before the time limit
    // comes into play.
    if (!request.send(false)) {
        failure = tr("Failed to send request to Node Manager");
        return false;
    }
    // Sets `lost` anew; the value from the compilation does not carry over.
    Quarn::Msg const finished = distribution.wait(CLEAR_WAIT_SECONDS, lost);
    if (!finished.isValid()) {
        failure = lost ? tr("The connection to the hub ended during distribution")
                       : tr("Timed out waiting for rules compiler during distribution");
        return false;
    }
    if (finished.name() == QLatin1String("DistributeRulesReply")) {
        failure = tr("Distribution failed to start\n%1")
                      .arg(finished.get(QStringLiteral("String"), QStringLiteral("Unknown")));
        return false;
    }
    if (!finished.get(QStringLiteral("RDStatus"), false)) {
        failure = tr("The distribution of the empty policy set failed");
        return false;
    }
    // Has to happen now, while the work files still hold the empty set that the nodes have
    // received; the caller puts the real work back right afterwards. A failed copy is only traced,
    // because the distribution itself has succeeded.
    if (!saveDistributedCopies(uiSavesPath()))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: failed to copy the cleared work to" << distributedPath());
    // Loaded after the copies are made, so the monitor page can follow what was just distributed.
    if (mpoMonitorPage)
        mpoMonitorPage->loadDataFlow();
    return true;
}

// Runs in fixed stages: put back older backups, rename the work, write the empty set, deploy it,
// and put the work back. The last stage runs after success and failure alike. `failure` links the
// stages: each begins only while it is empty, and it is the text shown at the end.
void MainWindow::clearPolicyDeployment()
{
    QString const base = uiSavesPath() + QLatin1Char('/');
    QStringList kept;
    // Backups an earlier run left are the work itself: they go back first,
    // and are never removed or overwritten.
    if (!restoreClearedWork(uiSavesPath(), kept)) {
        QMessageBox::warning(this, tr("Clear Policy"),
                             tr("The work set aside by an earlier Clear Policy is still in %1. "
                                "Move it back before clearing the policy")
                                 .arg(kept.join(QStringLiteral(", "))));
        return;
    }

    // Set the work aside; the files that existed are renamed, a failure
    // puts back what was renamed and stops. A file written here where no
    // work stood goes again at the end.
    bool renamed[2] = {false, false};
    bool written[2] = {false, false};
    // If only the flow file existed, renamed is {true, false} and written is {false, true}: the
    // flow's backup goes back over its empty set, and the assignments file made here is removed.
    // The result lists the backups that could not be moved; they stay on disk, where
    // restoreClearedWork() finds them next time.
    auto putBack = [&]() {
        QStringList left;
        for (int i = 0; i < 2; ++i) {
            QString const work = base + SET_ASIDE[i].msWork;
            QString const backup = base + SET_ASIDE[i].msBackup;
            if (renamed[i]) {
                // The flag is cleared only after a rename that worked, so it goes on saying truly
                // where the work lies.
                if (renameOver(backup, work))
                    renamed[i] = false;
                else
                    left.append(backup);
            } else if (written[i]) {
                QFile::remove(work);
            }
        }
        syncFolderOf(base + FLOW_FILE);
        return left;
    };
    QString failure;
    // Noted before anything is moved, because after the rename the work file is missing in either
    // case.
    bool existed[2] = {false, false};
    for (int i = 0; i < 2 && failure.isEmpty(); ++i) {
        QString const work = base + SET_ASIDE[i].msWork;
        existed[i] = QFileInfo::exists(work);
        if (!existed[i])
            continue;
        // A failure at the second file leaves the first already renamed. The loop stops, the later
        // stages are skipped, and putBack() returns the first file to its place.
        if (!renameOver(work, base + SET_ASIDE[i].msBackup))
            failure = tr("Failed to set %1 aside. Nothing was changed").arg(work);
        else
            renamed[i] = true;
    }
    if (failure.isEmpty()) {
        // The renames are synced before the empty files are written, so that after an interruption
        // the backups can be found under their names.
        syncFolderOf(base + FLOW_FILE);
        for (int i = 0; i < 2 && failure.isEmpty(); ++i) {
            QString const work = base + SET_ASIDE[i].msWork;
            // A file that existed is restored from its backup and needs no mark; only a newly made
            // one has to be removed later.
            if (writeWorkFile(work, EMPTY_SET))
                written[i] = !existed[i];
            else
                failure = tr("Failed to write the empty policy set to %1").arg(work);
        }
    }
    // The return value is not needed, as the function sets the text whenever it returns false.
    if (failure.isEmpty())
        deployEmptyPolicy(failure);

    QStringList const left = putBack();
    if (!left.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: Clear Policy could not put back" << left.join(QStringLiteral(", ")));
        // Added on a new line to an earlier message, so a failed deployment and a failed putting
        // back are both reported.
        failure += (failure.isEmpty() ? QString() : QStringLiteral("\n")) +
                   tr("The working data flow could not be put back; it is kept in %1")
                       .arg(left.join(QStringLiteral(", ")));
    }
    if (!failure.isEmpty())
        QMessageBox::warning(this, tr("Clear Policy"), failure);
}

// Goes on only after Yes. The box at the end serves both a missing copy and a page that could not
// load it.
void MainWindow::revertDataflow()
{
    if (QMessageBox::question(this, tr("Revert Data Flow"),
                              tr("This process is irreversible. Are you sure you want to continue?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The page has its own box for a missing copy; this one is said once.
    bool const hasCopy = QFileInfo::exists(distributedPath() + QLatin1Char('/') + FLOW_FILE);
    // The file is tested first, and && keeps the page from being asked when there is none.
    if (hasCopy && mpoDataFlow && mpoDataFlow->revertToDistributed()) {
        // Row 2 is Data Flow in the navigation table. The rows are counted from 0 and agree with
        // the page number here only by the order of that table.
        mpoNavigation->setCurrentItem(mpoNavigation->item(2));
        return;
    }
    criticalBox(this, tr("Revert Data Flow"),
                tr("Cannot revert data flow to last distributed state. No last distributed definition has been found"));
}

void MainWindow::revertLastSaveDataflow()
{
    if (QMessageBox::question(this, tr("Revert Data Flow"),
                              tr("Are you sure you want to revert to the last saved state of the working data flow? "
                                 "All changes will be lost"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The argument true drops the page's unsaved state, whereas loadWorkingFlow() passes false to
    // return to what the page holds.
    if (mpoDataFlow)
        mpoDataFlow->loadWorkingFlow(true);
}

// Shows the working flow, and offers the distributed copies in its place when the page cannot load
// it or its file is gone. The Data Flow row is chosen at the end whatever the answer was.
void MainWindow::loadWorkingFlow()
{
    // The page goes back to the flow it holds; the file it came from may be
    // gone all the same.
    if (mpoDataFlow &&
        (!mpoDataFlow->loadWorkingFlow(false) || !QFileInfo::exists(uiSavesPath() + QLatin1Char('/') + FLOW_FILE))) {
        QString const title = tr("Load working progress data flow");
        if (QMessageBox::critical(this, title,
                                  tr("The working progress data flow file cannot be found.\nKeldram can attempt to "
                                     "restore the last distributed data flow as the working progress data flow.\n "
                                     "Would you like to continue?"),
                                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            // The distributed copies replace the working files whole, and
            // only once both are read.
            QString const base = uiSavesPath() + QLatin1Char('/');
            QString const distributed = distributedPath() + QLatin1Char('/');
            bool flowRead = false;
            bool assignmentsRead = false;
            QByteArray const flow = fileBytes(distributed + FLOW_FILE, flowRead);
            QByteArray const assignments = fileBytes(distributed + ASSIGNMENT_FILE, assignmentsRead);
            // The chain stops at the first step that fails: nothing is written unless both copies
            // were read, and the page loads only after both files are written. It needs true, as
            // the files have changed under it.
            bool const restored = flowRead && assignmentsRead && writeWorkFile(base + FLOW_FILE, flow) &&
                                  writeWorkFile(base + ASSIGNMENT_FILE, assignments) &&
                                  mpoDataFlow->loadWorkingFlow(true);
            if (restored)
                QMessageBox::information(this, title, tr("Restored to last distributed data flow"));
            else
                QMessageBox::critical(this, title, tr("Restore process have failed"));
        }
    }
    mpoNavigation->setCurrentItem(mpoNavigation->item(2));
}

// The row is changed first because changePage() refreshes the data-flow page on entry. Loading the
// distributed flow before that would let the refresh act on it.
void MainWindow::loadDistributedFlow()
{
    mpoNavigation->setCurrentItem(mpoNavigation->item(2));
    if (!mpoDataFlow || !mpoDataFlow->loadDistributedFlow())
        QMessageBox::information(this, tr("Load distributed data flow"),
                                 tr("Failed to load distributed data flow.\nA data flow might never have been "
                                    "distributed"));
}

// Shows the warning when a file behind the active rules is newer than the last distribution. It is
// called after saves, page changes, compilations and rules id posts, and works out the state from
// scratch each time. Without a known distribution time there is nothing to compare with, and the
// warning is hidden.
void MainWindow::checkCompileAndDistributeState()
{
    if (!moLastDistributed.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: invalid last distributed time. do not warn");
        mpoDistributionRequiredAction->setVisible(false);
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: last distributed time is valid");
    // The names are relative to the saves folder. The flow file is added by hand, so it is checked
    // even without a monitor page.
    QStringList files = mpoMonitorPage ? mpoMonitorPage->mimic()->graph().filesInUse() : QStringList();
    files.append(FLOW_FILE);
    QStringList outOfDate;
    for (QString const& name : std::as_const(files)) {
        QDateTime const modified = modifiedToTheSecond(uiSavesPath() + QLatin1Char('/') + name);
        // Equal times count as up to date. With a distribution at 10:00:05, a file of 10:00:05.900
        // is cut to 10:00:05 and passes, while one of 10:00:06 raises the warning.
        if (modified <= moLastDistributed) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "UI:" << name << "has modified time less than the distributed time");
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose,
               << "UI: last modified time for" << name << modified.toString(TRACE_TIME));
        outOfDate.append(name);
    }
    if (!outOfDate.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: there are out of date files. display warning");
    mpoDistributionRequiredAction->setVisible(!outOfDate.isEmpty());
}

// The handler is added before the request goes out, so an answer that comes at once finds it in
// place. The result of the send is not checked; without an answer the time stays invalid and no
// warning appears.
void MainWindow::registerDistributedTimeUpdate()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: adding handler for rules UI update post");
    moHandlers.add(QStringLiteral("NodeMgrNotifyNetworkRulesIdPost"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Quarn::Msg const& msg) { return handleNetworkRulesIdPost(msg); })));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: requesting updates when rules ID changes");
    Quarn::Msg const request(Quarn::MsgAddress(Quarn::Context::machineName(), NODE_WARDEN, NODE_WARDEN),
                             QStringLiteral("NodeMgrRegisterNotifyNetworkRulesIdPost"), Quarn::XmlList(),
                             Quarn::eMsgDoNotCompress);
    request.send(false);
}

// The rules id doubles as the distribution time in seconds since 1970, so 86400 stands for the
// start of 2 January 1970 UTC. Id 0, also the default when the field is missing, clears the time
// and with it the warning. Posts from other machines are declined, since only this machine's node
// manager speaks for the distribution.
Quarn::MsgResult MainWindow::handleNetworkRulesIdPost(Quarn::Msg const& msg)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: handling rule ID changed post from" << msg.source());
    if (!msg.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: received invalid rules ID changed update");
        return Quarn::eMsgResultNotHandled;
    }
    if (!fromLocalNodeWarden(msg)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: ignored a rules ID post from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: received valid rules ID changed update");
    unsigned const id = msg.get(QStringLiteral("RulesId"), 0u);
    if (id != 0) {
        QDateTime const time = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(id));
        if (time.isValid()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: got Valid time" << time.toString(TRACE_TIME));
            // An id that gives no valid time leaves the previous one in force, in contrast to id
            // 0.
            moLastDistributed = time;
        } else {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: got invalid time");
        }
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "UI: received rule ID 0");
        moLastDistributed = QDateTime();
    }
    checkCompileAndDistributeState();
    return Quarn::eMsgResultHandled;
}

// Writes the page's assignments, schedules and flow to file before a wizard starts, so that its
// changes build on the present state. False means there is no data-flow page, and the callers then
// make no wizard.
bool MainWindow::prepareWizard()
{
    if (mpoDataFlow == nullptr)
        return false;
    mpoDataFlow->savePolicyAssignment();
    mpoDataFlow->saveAllSchedules();
    mpoDataFlow->save(false, true);
    return true;
}

// The shared second half of the wizard actions. It uses the data-flow page without a test, so
// prepareWizard() must have returned true before. It takes charge of the wizard and deletes it on
// both outcomes.
void MainWindow::runWizard(Wizard* wizard)
{
    // The slots run in the order of connection: the page loads the file that the wizard names, and
    // the schedules are saved after that.
    connect(wizard, qOverload<QString>(&Wizard::finishedWizard), mpoDataFlow, &LoadAndSave::loadFile);
    connect(wizard, qOverload<QString>(&Wizard::finishedWizard), mpoDataFlow, &DataFlow::saveAllSchedules);
    bool const accepted = wizard->exec() == QDialog::Accepted;
    // Nothing refers to the wizard or its page once it has ended.
    wizard->deleteLater();
    if (!accepted)
        return;
    // The page takes up the wizard's result before the navigation moves, and the compilation comes
    // last, when the new flow is in place.
    mpoDataFlow->loadPolicyAssignment();
    mpoDataFlow->refresh();
    mpoDataFlow->loadWorkingFlow(false);
    // Row 3 is Monitor, so changePage() starts monitoring there before the rules are built.
    mpoNavigation->setCurrentRow(3);
    compileAndDistribute();
}

// The five wizard actions follow one pattern and differ only in the wizard and page classes. The
// section ids are read after prepareWizard() has saved, and the page is given the current section
// along with the whole list.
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
