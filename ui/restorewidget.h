#ifndef QUARN_UI_RESTOREWIDGET_H
#define QUARN_UI_RESTOREWIDGET_H

#include <QString>
#include <QWidget>

class BrowseTab;
class LogTab;
class QStatusBar;
class QTabWidget;
class SearchTab;

// The restore page: the Search tab, the "Browse Backups and Snapshots" tab
// and, on a node that is not the master, the Logs tab. It forwards the
// current tab's status text to the window's status bar (dropped when there
// is none) and keeps a search or restore of one tab from running beside one
// of the other: while either runs, the other tab is disabled.
//
// Only the current tab's statusChanged is connected to the status bar.
// GUI thread only.
class RestoreWidget : public QWidget {
    Q_OBJECT

public:
    RestoreWidget(QStatusBar* poStatusBar, QString const& sSearchName, bool autoStart);
    ~RestoreWidget() override;

    void initialise();
    void activateCurrentTab();

    QTabWidget* tabWidget() const { return mpoTabWidget; }
    SearchTab* searchTab() const { return mpoSearchTab; }
    BrowseTab* browseTab() const { return mpoBrowseTab; }
    LogTab* logTab() const { return mpoLogTab; }

private Q_SLOTS:
    void prepareNewTab(int iIndex);
    void setStatusText(QString sText);
    void setTabStatus(bool busy);

private:
    void disconnectCurrentTab();

    int miCurrentTab = -99;
    QTabWidget* mpoTabWidget;
    SearchTab* mpoSearchTab;
    BrowseTab* mpoBrowseTab;
    LogTab* mpoLogTab = nullptr;
    QStatusBar* mpoStatusBar;
};

#endif
