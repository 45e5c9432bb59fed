#ifndef QUARN_UI_STATSVIEWER_H
#define QUARN_UI_STATSVIEWER_H

#include <QWidget>

class QTabWidget;
class RepositoryMetricsTab;

// The console's Statistics page: a tab widget whose one tab,
// "Repositories", shows the repository nodes' statistics. The main window
// activates it whenever the page is shown and deactivates it whenever
// another page is.
class StatsViewer : public QWidget {
    Q_OBJECT
public:
    explicit StatsViewer(QWidget* parent = nullptr);

    void activate();
    void deactivate();

    QTabWidget* tabs() const { return mpoTabs; }
    RepositoryMetricsTab* repositoryTab() const { return mpoRepositoryTab; }

private:
    QTabWidget* mpoTabs;
    RepositoryMetricsTab* mpoRepositoryTab;
};

#endif
