/*
 * Ties the mimic of the distributed data flow to its section tabs, the statistics area and the log
 * viewer. loadDataFlow fills the mimic and makes a tab for each section; requestAll asks the mimic
 * for statistics, and its signals lead to displayTabIcon for the tab badges and to detailsScreen
 * for the lower pane. A file watcher reloads a newly distributed data flow while monitoring is on,
 * and startMonitoring catches up on one that came earlier. The current screen name and two tab
 * indexes record what the lower pane holds, so that repeated feeds can update it in place.
 */
#include "ui/monitordf.h"

#include "ui/dataflowtab.h"
#include "ui/monitorattributearea.h"
#include "ui/monitorlogmsgviewer.h"
#include "ui/titledframe.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QAction>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <boost/make_shared.hpp>

namespace {

QPixmap badge(QString const& file)
{
    // A missing image stays a null pixmap and is not scaled, which would just log a warning. A
    // loaded one becomes exactly 16 by 16, whatever its proportions.
    QPixmap const image(imagesPath() + file);
    return image.isNull() ? image : image.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The types for which detailsScreen builds a progress tab and a log tab even without a feed; other
// types then get no tabs at all.
bool statisticsNodeType(QString const& type)
{
    return type == QLatin1String("ResourceNode") || type == QLatin1String("ResourceGroup") ||
           type == QLatin1String("MirrorDestination") || type == QLatin1String("RepositoryDestination");
}

} // namespace

MonitorDataFlow::MonitorDataFlow(QWidget* parent) : QWidget(parent)
{
    QString const config = Quarn::FixedPath::config();
    // Created without a parent because addLogScreen places it in a tab later; until then the
    // destructor has to delete it.
    mpoLogViewer = new MonitorLogMsgViewer(config + QStringLiteral("/monitorlogfields.cfg"),
                                           config + QStringLiteral("/notificationfields.cfg"), 2, nullptr);
    msDataFlowPath = distributedPath() + QStringLiteral("/dataflow.dfl");
    moNeedsResyncBadge = badge(QStringLiteral("/needsresyncbadge.png"));
    moRulesBadge = badge(QStringLiteral("/rulesbadge.png"));
    moLogBadge = badge(QStringLiteral("/logbadge.png"));
    moAsyncBadge = badge(QStringLiteral("/asyncbadge.png"));
    moStoppedReplicationBadge = badge(QStringLiteral("/stoppedreplicationbadge.png"));
    moStoppedFilterBadge = badge(QStringLiteral("/stoppedfilterbadge.png"));

    auto* const enclosure = new QFrame(this);
    enclosure->setObjectName(QStringLiteral("EnclosureFrame"));

    // QT_TR_NOOP marks the literals for the translation tools, which can't follow the variable
    // that is passed to tr here.
    auto action = [this](char const* source) { return new QAction(tr(source), this); };
    QAction* const requestResync = action(QT_TR_NOOP("Request Resynchronization"));
    QAction* const viewErrors = action(QT_TR_NOOP("View Error Logs"));
    QAction* const showFilter = action(QT_TR_NOOP("Show Log Filter"));
    QAction* const clearErrors = action(QT_TR_NOOP("Clear All Error Logs"));
    QAction* const requestValidation = action(QT_TR_NOOP("Request Validation"));
    QAction* const stopDistribution = action(QT_TR_NOOP("Stop Distribution"));
    QAction* const startDistribution = action(QT_TR_NOOP("Start Distribution"));
    QAction* const stopCapture = action(QT_TR_NOOP("Stop Data Capture"));
    QAction* const startCapture = action(QT_TR_NOOP("Start Data Capture"));
    QAction* const monitorMembers = action(QT_TR_NOOP("Monitor Members"));
    QAction* const cancelResync = action(QT_TR_NOOP("Cancel Resynchronization"));
    QAction* const cancelValidation = action(QT_TR_NOOP("Cancel Validation"));
    auto* const first = new QAction(this);
    first->setSeparator(true);
    auto* const second = new QAction(this);
    second->setSeparator(true);
    auto menu = [](char const* name, QList<QAction*> const& actions) {
        auto entry = boost::make_shared<MenuActions>();
        entry->msMenuName = QLatin1String(name);
        entry->mtActions = actions;
        return entry;
    };
    // An action may sit in several menus, as viewErrors does in all three, so one connection per
    // action below serves every menu that shows it.
    mtMenus << menu("source_node_menu", {viewErrors, clearErrors, showFilter, first, stopDistribution,
                                         startDistribution, stopCapture, startCapture, second, cancelResync,
                                         cancelValidation})
            << menu("source_group_menu", {viewErrors, clearErrors, showFilter, first, monitorMembers})
            << menu("destination_node_menu", {viewErrors, clearErrors, showFilter, first, requestResync,
                                              requestValidation, second, stopDistribution, startDistribution});

    auto* const enclosureLayout = new QVBoxLayout(enclosure);
    auto* const splitter = new QSplitter(Qt::Vertical, enclosure);
    mpoScroll = new QScrollArea;
    mpoLogViewer->msCookie = QStringLiteral("MonitorLogViewer");
    mpoLogViewer->setObjectName(QStringLiteral("DynamicWidget"));
    mpoLogViewer->initialise();

    mpoMimicFrame = new TitledFrame(tr("Monitor Data Flow"), QString(), splitter);
    mpoMimicFrame->setObjectName(QStringLiteral("MimicPane"));
    mpoStatsArea = new MonitorAttributeArea(MenuActionsList(), splitter);
    splitter->addWidget(mpoMimicFrame);
    splitter->addWidget(mpoStatsArea);
    splitter->setSizes({350, 350});
    enclosureLayout->setSpacing(0);
    enclosureLayout->setContentsMargins(0, 0, 0, 0);
    enclosureLayout->addWidget(splitter);

    mpoMimic = new MimicArea(mtMenus, nullptr);
    // The scroll area takes ownership of the mimic, which was created without a parent.
    mpoScroll->setWidget(mpoMimic);
    mpoSectionTabs = new DataFlowTab(this, MenuActionsList(), true);
    auto* const frameLayout = new QVBoxLayout(mpoMimicFrame->workingArea());
    frameLayout->setSpacing(0);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->addWidget(mpoSectionTabs);
    frameLayout->addWidget(mpoScroll);

    connect(mpoSectionTabs, &DataFlowTab::currentChanged, this, &MonitorDataFlow::switchSection);
    connect(mpoMimic, &MimicArea::getLogForSource, this, &MonitorDataFlow::getLogForNode);
    connect(mpoMimic, &MimicArea::viewLogs, this, &MonitorDataFlow::showLogTab);
    connect(mpoMimic, &MimicArea::toggleLogFilter, this, &MonitorDataFlow::toggleLogFilter);
    connect(mpoMimic, qOverload<QString>(&MimicArea::clearAllErrors), this, &MonitorDataFlow::clearAllErrors);
    // The viewer's retrieval brackets a time in which the mimic's command to clear all errors is
    // disabled.
    connect(mpoLogViewer, &LogMsgViewer::startedRetrieving, mpoMimic, &MimicArea::disableClearAllErrors);
    connect(mpoLogViewer, &LogMsgViewer::finishedRetrieving, mpoMimic, &MimicArea::enableClearAllErrors);
    connect(requestResync, &QAction::triggered, mpoMimic, &MimicArea::requestResync);
    connect(viewErrors, &QAction::triggered, mpoMimic, &MimicArea::viewErrorLogs);
    connect(showFilter, &QAction::triggered, mpoMimic, &MimicArea::toggleLogFilterSlot);
    connect(clearErrors, &QAction::triggered, mpoMimic, qOverload<>(&MimicArea::clearAllErrors));
    connect(requestValidation, &QAction::triggered, mpoMimic, &MimicArea::requestValidation);
    connect(stopDistribution, &QAction::triggered, mpoMimic, &MimicArea::pauseReplication);
    connect(startDistribution, &QAction::triggered, mpoMimic, &MimicArea::resumeReplication);
    connect(stopCapture, &QAction::triggered, mpoMimic, &MimicArea::stopReplication);
    connect(startCapture, &QAction::triggered, mpoMimic, &MimicArea::startReplication);
    connect(monitorMembers, &QAction::triggered, mpoMimic, &MimicArea::expandGroup);
    connect(cancelResync, &QAction::triggered, mpoMimic, &MimicArea::cancelResyncValidate);
    connect(cancelValidation, &QAction::triggered, mpoMimic, &MimicArea::cancelResyncValidate);
    // Slots run in the order of their connection: displayTabIcon sets the tabs' icons before
    // updateDisplay runs.
    connect(mpoMimic, &MimicArea::handledIconicStat, this, &MonitorDataFlow::displayTabIcon);
    connect(mpoMimic, &MimicArea::handledIconicStat, mpoSectionTabs, &DataFlowTab::updateDisplay);
    connect(mpoScroll->verticalScrollBar(), &QScrollBar::valueChanged, mpoMimic, qOverload<>(&QWidget::update));
    connect(mpoScroll->horizontalScrollBar(), &QScrollBar::valueChanged, mpoMimic, qOverload<>(&QWidget::update));
    connect(mpoMimic, &MimicArea::detailsScreen, this, &MonitorDataFlow::detailsScreen);
    loadDataFlow();
    // The distribution replaces the data flow by a rename in its folder,
    // which the first distribution makes in the saves folder: the folders
    // are watched, and the file too once it is there.
    mpoDistributionWatcher = new QFileSystemWatcher(this);
    // Skips paths that don't exist yet or are already watched, so it can run again at each change
    // and pick up a folder or file once it appears.
    auto const watch = [this] {
        for (QString const& path : {uiSavesPath(), distributedPath()}) {
            if (QFileInfo::exists(path) && !mpoDistributionWatcher->directories().contains(path))
                mpoDistributionWatcher->addPath(path);
        }
        if (QFileInfo::exists(msDataFlowPath) && !mpoDistributionWatcher->files().contains(msDataFlowPath))
            mpoDistributionWatcher->addPath(msDataFlowPath);
    };
    watch();
    auto const changed = [this, watch] {
        // QFileSystemWatcher stops watching a file that is renamed over or removed, so the paths
        // are added again first; otherwise the direct watch on the file would end with its first
        // replacement.
        watch();
        // One distribution can raise both signals; the second call then finds the time and size
        // unchanged and requests nothing. With monitoring off, the reload waits for
        // startMonitoring.
        if (mbMonitoring && reloadIfDistributed())
            requestAll();
    };
    connect(mpoDistributionWatcher, &QFileSystemWatcher::directoryChanged, this, changed);
    connect(mpoDistributionWatcher, &QFileSystemWatcher::fileChanged, this, changed);

    auto* const layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(enclosure);
}

// Once addLogScreen has put the viewer into a tab, it has a parent that deletes it; without one,
// nothing else would.
MonitorDataFlow::~MonitorDataFlow()
{
    // The viewer may sit in no tab at the time.
    if (!mpoLogViewer->parent())
        delete mpoLogViewer;
}

// Reloads when the file's time or size differs from what loadDataFlow recorded, so a new size with
// the same time is enough. A missing file returns false and keeps the data flow on display. The
// outstanding requests are cancelled before the graph they belong to is replaced.
bool MonitorDataFlow::reloadIfDistributed()
{
    QFileInfo const file(msDataFlowPath);
    if (!file.exists() || (file.lastModified() == moLoadedTime && file.size() == miLoadedSize))
        return false;
    mpoMimic->cancelStatRequests();
    msCurrentScreen.clear();
    return loadDataFlow();
}

bool MonitorDataFlow::loadDataFlow()
{
    QFileInfo const file(msDataFlowPath);
    // Recorded before the graph is read: a file replaced during the load still differs at the next
    // check. A file that fails to load is recorded too, so it isn't tried again until it changes.
    // The size -1 stands for no file and matches no real one.
    moLoadedTime = file.lastModified();
    miLoadedSize = file.exists() ? file.size() : -1;
    // Clearing and adding tabs changes the current tab, which would make switchSection request
    // statistics while the tabs are half built. The connection is restored at the end whether or
    // not the load succeeded.
    disconnect(mpoSectionTabs, &DataFlowTab::currentChanged, this, &MonitorDataFlow::switchSection);
    bool loaded = mpoMimic->loadGraph(msDataFlowPath);
    if (!loaded) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Mimic area failed to opened file");
    } else {
        mpoSectionTabs->clear();
        for (QString const& section : mpoMimic->sectionIds()) {
            int const tab = mpoSectionTabs->addTab(section);
            // The section id kept as tab data is what switchSection and displayTabIcon use to get
            // from a tab index to its section.
            mpoSectionTabs->setTabData(tab, section);
            mpoMimic->addSection(section);
        }
        mpoSectionTabs->setCurrentIndex(0);
        mpoMimic->showSection(mpoSectionTabs->tabData(0).toString());
        mpoMimic->loadGroups(distributedPath());
        // The height added by spreading the rows goes on top of the graph's own: a height of 800
        // with 120 added gives 920. A graph without a usable size gets 5000 by 2000 plus the same
        // addition.
        int const grown = mpoMimic->spreadRows();
        int const width = mpoMimic->graph().canvasWidth();
        int const height = mpoMimic->graph().canvasHeight();
        if (width > 0 && height > 0)
            mpoMimic->setFixedSize(width, height + grown);
        else
            mpoMimic->setCanvasSize(5000, 2000 + grown);
    }
    connect(mpoSectionTabs, &DataFlowTab::currentChanged, this, &MonitorDataFlow::switchSection);
    return loaded;
}

// Lists the non-empty FileName values found at any depth inside the Node elements, without
// duplicates and in the order they are first met.
QStringList MonitorDataFlow::usedFiles() const
{
    QStringList files;
    QDomNodeList const nodes = mpoMimic->graph().document().elementsByTagName(QStringLiteral("Node"));
    for (int i = 0; i < nodes.count(); ++i) {
        QDomNodeList const named = nodes.at(i).toElement().elementsByTagName(QStringLiteral("FileName"));
        for (int j = 0; j < named.count(); ++j) {
            QString const file = named.at(j).toElement().attribute(QStringLiteral("value"));
            if (!file.isEmpty() && !files.contains(file))
                files.append(file);
        }
    }
    return files;
}

// The two calls carry opposite flags, so between them each of the four is set exactly once.
void MonitorDataFlow::requestAll()
{
    mpoMimic->requestStats(true, false, false, true);
    mpoMimic->requestStats(false, true, true, false);
}

// Checks the file first because changes seen while monitoring was off were not loaded. The
// statistics are requested whether or not a reload took place.
void MonitorDataFlow::startMonitoring()
{
    mbMonitoring = true;
    reloadIfDistributed();
    requestAll();
}

// The flag goes off first, so a later change of the file no longer reloads. Forgetting the screen
// name makes the next feed that names a screen build it anew.
void MonitorDataFlow::stopMonitoring()
{
    mbMonitoring = false;
    mpoMimic->cancelStatRequests();
    msCurrentScreen.clear();
}

void MonitorDataFlow::getLogForNode(QStringList roMachines)
{
    // A request that comes during a search is dropped, not queued.
    if (mpoLogViewer->mbSearching)
        return;
    mpoLogViewer->showLogsForNodes(roMachines, 4);
}

void MonitorDataFlow::toggleLogFilter(bool bShow)
{
    mpoLogViewer->criteriaBox()->setVisible(bShow);
}

void MonitorDataFlow::clearAllErrors(QString rsAck)
{
    if (!rsAck.isEmpty())
        mpoLogViewer->clearErrors(rsAck);
}

void MonitorDataFlow::switchSection(int iIndex)
{
    // Without a current tab the index is -1, which has no data and gives an empty id, so nothing
    // is switched.
    QString const section = mpoSectionTabs->tabData(iIndex).toString();
    if (section.isEmpty())
        return;
    // Requests made for the section being left are cancelled before the new one is shown; the new
    // requests come last, when the mimic has changed over.
    mpoMimic->cancelStatRequests();
    msCurrentScreen.clear();
    mpoMimic->showSection(section);
    mpoMimic->clearSelection();
    requestAll();
}

// Reads the state of every tab again, not just that of the section whose statistic arrived. The
// order of the tests fixes the order of the icons on a tab.
void MonitorDataFlow::displayTabIcon()
{
    for (int i = 0; i < mpoSectionTabs->count(); ++i)
        moTabBadges.insert(i, mpoMimic->iconInfo(mpoSectionTabs->tabData(i).toString()));
    for (auto it = moTabBadges.cbegin(); it != moTabBadges.cend(); ++it) {
        IconInfo const& info = **it;
        QList<QPixmap> icons;
        if (info.mbLogBadge)
            icons << moLogBadge;
        if (info.mbRulesBadge)
            icons << moRulesBadge;
        if (info.mbNeedsResyncBadge)
            icons << moNeedsResyncBadge;
        if (info.mbAsyncBadge)
            icons << moAsyncBadge;
        // The names cross here: the paused flag shows the stopped-replication image, and the
        // stopped flag below shows the stopped-filter image.
        if (info.mbPausedBadge)
            icons << moStoppedReplicationBadge;
        if (info.mbStoppedBadge)
            icons << moStoppedFilterBadge;
        // Called for an empty list too, so a tab whose last badge went off is not passed over.
        mpoSectionTabs->setTabIcons(it.key(), icons);
    }
}

// Adds the log tab after the progress tab and moves the one shared viewer into it, since adding it
// to the layout gives it the tab's area as parent. Callers run it after the old tabs have been
// removed, so that the stored index fits the new set.
void MonitorDataFlow::addLogScreen()
{
    miLogTabIndex = mpoStatsArea->addTab(tr("Error Logs"), QString(), QString(), true, false, false, QString());
    QFrame* const area = mpoStatsArea->tabWorkingArea(miLogTabIndex);
    if (!area)
        return;
    auto* const layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoLogViewer);
}

void MonitorDataFlow::detailsScreen(QString rsNodeName, QString rsNodeType, QString rsStatFeed)
{
    Q_UNUSED(rsNodeName);
    // Just a ResourceNode with a feed gets a screen of its own. A group or destination gets the
    // default screen even if it has a feed.
    if (rsStatFeed.isEmpty() || rsNodeType != QLatin1String("ResourceNode")) {
        // Remembered before the tabs go, so that the rebuilt pane can return to the same position,
        // for example the log tab.
        int const current = mpoStatsArea->currentIndex();
        mpoStatsArea->deleteOldWidgets();
        msCurrentScreen.clear();
        // Makes the next feed rebuild the tabs even if its screen name equals the cleared one, as
        // it does when the feed names no screen.
        miProgressTabIndex = -1;
        miLogTabIndex = -1;
        if (statisticsNodeType(rsNodeType)) {
            miProgressTabIndex =
                mpoStatsArea->addStatScreen(MonitorAttributeArea::screenFile(QStringLiteral("noprogress.ui")),
                                            tr("Progress"));
            addLogScreen();
            mpoStatsArea->setCurrentTab(current);
        }
        return;
    }
    QStringList fields = rsStatFeed.split(QLatin1Char('|'));
    QString screen;
    for (int i = 0; i < fields.size(); ++i) {
        // The screen field is taken out so that it isn't treated as a statistic, and the loop ends
        // at once because the removal shifts the indexes. Everything after the first colon is the
        // name.
        if (fields[i].startsWith(QLatin1String(StatReply::KEY_SCREEN))) {
            screen = fields[i].section(QLatin1Char(':'), 1);
            fields.removeAt(i);
            break;
        }
    }
    // A feed for the screen already shown skips the rebuild and just refreshes the values. A
    // negative index, left by a reset or by a form that couldn't be opened, makes the next feed
    // try again.
    if (screen != msCurrentScreen || miProgressTabIndex < 0) {
        int const current = mpoStatsArea->currentIndex();
        // Keeps the name as the feed gave it, not the default that screenFile may put in its
        // place; otherwise a refused name would rebuild the tabs at each feed.
        msCurrentScreen = screen;
        miProgressTabIndex = mpoStatsArea->addStatScreen(MonitorAttributeArea::screenFile(screen), tr("Progress"));
        addLogScreen();
        mpoStatsArea->setCurrentTab(current);
    }
    mpoStatsArea->updateStatValues(miProgressTabIndex, fields);
}

void MonitorDataFlow::showLogTab()
{
    // The index is -1 while the pane has no log tab, and the request then does nothing.
    if (miLogTabIndex != -1)
        mpoStatsArea->setCurrentTab(miLogTabIndex);
}

void MonitorDataFlow::clearSelection()
{
    mpoMimic->clearSelection();
}
