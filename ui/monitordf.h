#ifndef QUARN_UI_MONITORDF_H
#define QUARN_UI_MONITORDF_H

#include "ui/mimicarea.h"
#include "ui/uipaths.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

class DataFlowTab;
class MonitorAttributeArea;
class MonitorLogMsgViewer;
class QAction;
class QFileSystemWatcher;
class QScrollArea;
class TitledFrame;

// The Monitor page: the distributed data flow, section by section, on the
// live mimic under a read-only section tab bar with badges, and below it the
// statistics screens of the selected node beside the page's error-log
// viewer. Statistics flow only between startMonitoring and stopMonitoring,
// which the main window calls as the page becomes and stops being current.
// msCurrentScreen names the screen on show (empty once monitoring stopped,
// so that the next feed rebuilds it); the log viewer belongs to the page and
// survives every rebuild of the statistics area. A new distribution (the
// distributed data flow written again, by this console or any other) is
// drawn when the page is next shown, or at once while it is. GUI thread only.
class MonitorDataFlow : public QWidget {
    Q_OBJECT
public:
    explicit MonitorDataFlow(QWidget* parent);
    ~MonitorDataFlow() override;

    void startMonitoring();
    void stopMonitoring();
    QStringList usedFiles() const;

    MimicArea* mimic() const { return mpoMimic; }
    DataFlowTab* sectionTabs() const { return mpoSectionTabs; }
    MonitorAttributeArea* statsArea() const { return mpoStatsArea; }
    MonitorLogMsgViewer* logViewer() const { return mpoLogViewer; }
    QScrollArea* scrollArea() const { return mpoScroll; }
    QString const& currentScreen() const { return msCurrentScreen; }
    int progressTabIndex() const { return miProgressTabIndex; }
    int logTabIndex() const { return miLogTabIndex; }
    IconInfoPtr tabBadges(int index) const { return moTabBadges.value(index); }
    QString dataFlowPath() const { return msDataFlowPath; }
    MenuActionsList const& menus() const { return mtMenus; }

public Q_SLOTS:
    bool loadDataFlow();
    void getLogForNode(QStringList roMachines);
    void toggleLogFilter(bool bShow);
    void clearAllErrors(QString rsAck);
    void switchSection(int iIndex);
    void displayTabIcon();
    void detailsScreen(QString rsNodeName, QString rsNodeType, QString rsStatFeed);
    void showLogTab();
    void clearSelection();

private:
    void addLogScreen();
    void requestAll();
    // Loads the distributed data flow again when it changed since it was
    // loaded; true when it did.
    bool reloadIfDistributed();

    TitledFrame* mpoMimicFrame = nullptr;
    MimicArea* mpoMimic = nullptr;
    MonitorLogMsgViewer* mpoLogViewer = nullptr;
    MonitorAttributeArea* mpoStatsArea = nullptr;
    QScrollArea* mpoScroll = nullptr;
    DataFlowTab* mpoSectionTabs = nullptr;
    QString msDataFlowPath;
    QPixmap moNeedsResyncBadge, moRulesBadge, moLogBadge, moAsyncBadge, moStoppedReplicationBadge,
        moStoppedFilterBadge;
    QHash<int, IconInfoPtr> moTabBadges;
    QString msCurrentScreen;
    int miProgressTabIndex = -1;
    int miLogTabIndex = -1;
    MenuActionsList mtMenus;
    // The distributed folder and data flow, watched for a new distribution;
    // the data flow's time and size as last loaded; set between
    // startMonitoring and stopMonitoring.
    QFileSystemWatcher* mpoDistributionWatcher = nullptr;
    QDateTime moLoadedTime;
    qint64 miLoadedSize = -1;
    bool mbMonitoring = false;
};

#endif
