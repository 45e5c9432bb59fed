#ifndef QUARN_UI_MAINWINDOW_H
#define QUARN_UI_MAINWINDOW_H

#include "baselibrary/managemsghandlers.h"

#include <QDateTime>
#include <QMainWindow>
#include <QMap>
#include <QSocketDescriptor>
#include <QSocketNotifier>

class GlowList;
class LogMsgViewer;
class MonitorDataFlow;
class ReportViewer;
class NodeAuthorization;
class QAction;
class QLabel;
class QListWidgetItem;
class QMenu;
class QStackedWidget;
class QToolBar;
class DataFlow;
class PolicyDef;
class StatsViewer;
class AdminRestore;
class TitledFrame;
class Wizard;

// The console's window on the master: a navigation list of eight pages on
// the left, the current page on the right, the File, View, Tools and Help
// menus, the main and warning toolbars and a status bar. Pages are found by
// their page number (1 to 8), never by stack index; changePage is the only
// place where pages are entered and left, with the list's signal off while
// it runs. A page whose screen is not built yet is an empty titled frame,
// and the actions that need such a screen stay disabled.
//
// The window owns the read notifier on the hub messaging socket: what
// arrives is handled there, and a failed link or an exit result from a
// handler ends the console.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(bool demo);
    ~MainWindow() override;

    // The state file: the raw bytes of saveGeometry.
    static QString stateFilePath();
    // The page of a page number (the policy page for an unknown number).
    QWidget* page(int pageNumber) const;
    StatsViewer* statsViewer() const { return mpoStatsViewer; }
    PolicyDef* policyDef() const { return mpoPolicyDef; }
    AdminRestore* adminRestore() const { return mpoAdminRestore; }
    DataFlow* dataFlow() const { return mpoDataFlow; }
    NodeAuthorization* nodeAuthorization() const { return mpoNodeAuthorization; }
    MonitorDataFlow* monitorPage() const { return mpoMonitorPage; }
    int currentPageNumber() const;
    GlowList* navigation() const { return mpoNavigation; }
    TitledFrame* definitionPane() const { return mpoDefinitionPane; }
    QAction* newAction() const { return mpoNewAction; }
    QAction* openAction() const { return mpoOpenAction; }
    QAction* saveAction() const { return mpoSaveAction; }
    QAction* saveAsAction() const { return mpoSaveAsAction; }
    QAction* previewAction() const { return mpoPreviewAction; }
    QAction* activateAction() const { return mpoActivateAction; }
    QAction* distributionRequiredAction() const { return mpoDistributionRequiredAction; }
    QAction* revertDistributedAction() const { return mpoRevertDistributedAction; }
    QAction* revertSavedAction() const { return mpoRevertSavedAction; }
    QAction* showWorkingAction() const { return mpoShowWorkingAction; }
    QAction* showDistributedAction() const { return mpoShowDistributedAction; }
    QAction* clearPolicyAction() const { return mpoClearPolicyAction; }
    // The time of the network's last rules distribution, invalid when the
    // node manager has reported none.
    QDateTime const& lastDistributed() const { return moLastDistributed; }
    QToolBar* mainToolBar() const { return mpoMainToolBar; }
    QToolBar* warningToolBar() const { return mpoWarningToolBar; }
    QLabel* noPasswordLabel() const { return mpoNoPasswordLabel; }
    QAction* logAdminAction() const { return mpoLogAdminAction; }
    QAction* scheduleManagerAction() const { return mpoScheduleManagerAction; }
    QAction* blockWizardAction() const { return mpoBlockWizardAction; }
    QAction* trackWizardAction() const { return mpoTrackWizardAction; }
    QAction* mirrorWizardAction() const { return mpoMirrorWizardAction; }
    QAction* versionWizardAction() const { return mpoVersionWizardAction; }
    QAction* backupWizardAction() const { return mpoBackupWizardAction; }
    LogMsgViewer* logViewer() const { return mpoLogViewer; }
    ReportViewer* reportViewer() const { return mpoReportViewer; }

    // The title of a page number on the definition pane.
    static QString pageTitle(int pageNumber);

    // Puts back the working data flow and assignments that a Clear Policy
    // cut off (a crash, a kill) left as ".bak" in `folder`: a backup goes
    // back only over a missing file or the empty set Clear Policy wrote, so
    // newer work is never overwritten. False when a backup stays behind;
    // `kept` then names the backups left.
    static bool restoreClearedWork(QString const& folder, QStringList& kept);

    // The node manager's post of the network's rules id; heard only from
    // this machine's node manager.
    Quarn::MsgResult handleNetworkRulesIdPost(Quarn::Msg const& msg);

Q_SIGNALS:
    void zoom(int iPercent);
    void changedScheduleList();
    void selectSchedule(QString rsScheduleName);

public Q_SLOTS:
    void about();
    void reload();
    void settings();
    void zoom200();
    void zoom100();
    void zoom75();
    void zoom50();
    void changePage(QListWidgetItem* pqNavigationItem, QListWidgetItem* poCurrentPage);
    void animateButtonPressed();
    void startAnimation();
    void stopAnimation();
    void receiveMessages(QSocketDescriptor oSocket, QSocketNotifier::Type eType);
    void hubExited();
    void showNotificationManagement();
    void loadLogAdmin();
    // Opens a Schedule Manager on the schedule of that name (a new schedule
    // when empty); the window lives on its own and deletes itself when closed.
    void loadScheduleManager(QString const& name);
    void loadScheduleManager() { loadScheduleManager(QString()); }
    void writtenSchedule();
    // Save and Activate: saves the policy and data-flow pages and compiles
    // and distributes the saved work.
    void compile();
    void compileAndDistribute() { compile(); }
    // Compiles and distributes an empty policy set, then puts the saved work
    // back as it was. Blocks while the compiler and the distribution run.
    void clearPolicyDeployment();
    void revertDataflow();
    void revertLastSaveDataflow();
    void loadWorkingFlow();
    void loadDistributedFlow();
    // Shows Distribution Required exactly when a work file the distributed
    // flow uses, or the data flow itself, is newer than the last
    // distribution.
    void checkCompileAndDistributeState();
    void registerDistributedTimeUpdate();
    // The policy wizards: the data-flow page's work is saved first; a
    // finished wizard reloads it and compiles.
    void blockWizard();
    void trackWizard();
    void mirrorWizard();
    void versionWizard();
    void backupWizard();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createActions();
    void createPanes();
    void createNavigation();
    void createPages();
    void createMenus();
    void createToolBars();
    void createStatusBar();
    // Shows the status bar's notice while a password is asked for and none
    // is set.
    void updatePasswordNotice();
    void setFileActionsState(bool newOpenSaveAs, bool save, bool preview);
    void disconnectFileActions();
    bool prepareWizard();
    void runWizard(Wizard* wizard);
    // Compiles and distributes the empty set Clear Policy has put in place
    // of the work; false with `failure` saying why when a step failed.
    bool deployEmptyPolicy(QString& failure);

    QMenu* mpoFileMenu = nullptr;
    QLabel* mpoNoPasswordLabel = nullptr;
    QMenu* mpoViewMenu = nullptr;
    QMenu* mpoToolsMenu = nullptr;
    QMenu* mpoHelpMenu = nullptr;
    QToolBar* mpoMainToolBar = nullptr;
    QToolBar* mpoWarningToolBar = nullptr;
    QAction* mpoNewAction = nullptr;
    QAction* mpoOpenAction = nullptr;
    QAction* mpoSaveAction = nullptr;
    QAction* mpoSaveAsAction = nullptr;
    QAction* mpoExitAction = nullptr;
    QAction* mpoAboutAction = nullptr;
    QAction* mpoSettingsAction = nullptr;
    QAction* mpoActivateAction = nullptr;
    QAction* mpoRevertDistributedAction = nullptr;
    QAction* mpoRevertSavedAction = nullptr;
    QAction* mpoShowWorkingAction = nullptr;
    QAction* mpoShowDistributedAction = nullptr;
    QAction* mpoPreviewAction = nullptr;
    QAction* mpoScheduleManagerAction = nullptr;
    QAction* mpoLogAdminAction = nullptr;
    QAction* mpoDistributionRequiredAction = nullptr;
    QAction* mpoClearPolicyAction = nullptr;
    QAction* mpoNotificationAction = nullptr;
    QAction* mpoBlockWizardAction = nullptr;
    QAction* mpoTrackWizardAction = nullptr;
    QAction* mpoMirrorWizardAction = nullptr;
    QAction* mpoVersionWizardAction = nullptr;
    QAction* mpoBackupWizardAction = nullptr;
    TitledFrame* mpoNavigationPane = nullptr;
    GlowList* mpoNavigation = nullptr;
    TitledFrame* mpoDefinitionPane = nullptr;
    QStackedWidget* mpoPages = nullptr;
    // The pages by page number; each is owned by the page stack.
    QMap<int, QWidget*> mtPages;
    StatsViewer* mpoStatsViewer = nullptr;
    PolicyDef* mpoPolicyDef = nullptr;
    AdminRestore* mpoAdminRestore = nullptr;
    DataFlow* mpoDataFlow = nullptr;
    LogMsgViewer* mpoLogViewer = nullptr;
    ReportViewer* mpoReportViewer = nullptr;
    NodeAuthorization* mpoNodeAuthorization = nullptr;
    MonitorDataFlow* mpoMonitorPage = nullptr;
    QSocketNotifier* mpoSocketNotifier = nullptr;
    bool mbDemo;
    bool mbEnded = false;
    QDateTime moLastDistributed;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
