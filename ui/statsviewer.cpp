#include "ui/statsviewer.h"

#include "ui/repositorymetricstab.h"

#include <QTabWidget>
#include <QVBoxLayout>

StatsViewer::StatsViewer(QWidget* parent)
    : QWidget(parent), mpoTabs(new QTabWidget(this)), mpoRepositoryTab(new RepositoryMetricsTab(mpoTabs))
{
    setObjectName(QStringLiteral("StatsViewer"));
    // The filter row is wide: on a small screen the page is cut rather than
    // the main window made larger than the screen.
    setMinimumSize(1, 1);
    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(mpoTabs);
    mpoTabs->addTab(mpoRepositoryTab, tr("Repositories"));
}

void StatsViewer::activate()
{
    mpoRepositoryTab->activate();
}

void StatsViewer::deactivate()
{
    mpoRepositoryTab->deactivate();
}
