/*
 * Builds the tabbed restore page and routes signals between its tabs and the status bar. The
 * constructor only lays out the widgets; initialise() makes the lasting connections and prepares
 * the tabs, and activateCurrentTab() then starts the current one. From there a tab change goes
 * through prepareNewTab(), which relies on miCurrentTab to unhook the old tab before it hooks up
 * the new one. Call initialise() once, since a second call would double its connections.
 */
#include "ui/restorewidget.h"

#include "ui/browsetab.h"
#include "ui/guisettings.h"
#include "ui/logtab.h"
#include "ui/searchtab.h"

#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

RestoreWidget::RestoreWidget(QStatusBar* poStatusBar, QString const& sSearchName, bool autoStart)
    : mpoTabWidget(new QTabWidget), mpoSearchTab(new SearchTab(sSearchName, autoStart)), mpoBrowseTab(new BrowseTab),
      mpoStatusBar(poStatusBar)
{
    setStatusText(tr("Preparing..."));
    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(mpoTabWidget);
    mpoTabWidget->addTab(mpoSearchTab, tr("Search"));
    mpoTabWidget->addTab(mpoBrowseTab, tr("Browse Backups and Snapshots"));
}

RestoreWidget::~RestoreWidget()
{
    disconnectCurrentTab();
    // The tabs go while this object is whole: nothing of theirs may reach
    // the slots of a half-destroyed widget.
    mpoTabWidget->disconnect(this);
    // On the master mpoLogTab is still null here, hence the check in the loop.
    for (QObject* tab : {static_cast<QObject*>(mpoSearchTab), static_cast<QObject*>(mpoBrowseTab),
                         static_cast<QObject*>(mpoLogTab)})
        if (tab)
            tab->disconnect(this);
    // addTab() placed the tabs under the tab widget, so they are deleted with it. The deletion
    // also takes it off this object's child list, so the base destructor does not delete it again.
    delete mpoTabWidget;
}

void RestoreWidget::initialise()
{
    // Connected only now, because the constructor's first addTab() makes a tab current and would
    // otherwise activate it before it is initialised.
    connect(mpoTabWidget, &QTabWidget::currentChanged, this, &RestoreWidget::prepareNewTab);
    for (BaseSearchTab* tab : {static_cast<BaseSearchTab*>(mpoSearchTab), static_cast<BaseSearchTab*>(mpoBrowseTab)}) {
        connect(tab, &BaseSearchTab::searchStatusChanged, this, &RestoreWidget::setTabStatus);
        connect(tab, &BaseSearchTab::restoreStatusChanged, this, &RestoreWidget::setTabStatus);
        connect(tab, &BaseSearchTab::clearAllResults, mpoSearchTab, &BaseSearchTab::resetModel);
        connect(tab, &BaseSearchTab::clearAllResults, mpoBrowseTab, &BaseSearchTab::resetModel);
    }
    mpoSearchTab->initialise();
    mpoBrowseTab->initialise();
    if (!GuiSettings::isMaster()) {
        mpoLogTab = new LogTab;
        mpoTabWidget->addTab(mpoLogTab, tr("Logs"));
        mpoLogTab->initialise();
    }
    miCurrentTab = mpoTabWidget->currentIndex();
}

void RestoreWidget::activateCurrentTab() { prepareNewTab(miCurrentTab); }

void RestoreWidget::prepareNewTab(int iIndex)
{
    // Must run while miCurrentTab still names the old tab. It also keeps a repeated
    // activateCurrentTab() from connecting the same tab twice.
    disconnectCurrentTab();
    if (mpoTabWidget->indexOf(mpoBrowseTab) == iIndex) {
        connect(mpoBrowseTab, &BaseSearchTab::statusChanged, this, &RestoreWidget::setStatusText);
        mpoBrowseTab->activate();
    } else if (mpoTabWidget->indexOf(mpoSearchTab) == iIndex) {
        connect(mpoSearchTab, &BaseSearchTab::statusChanged, this, &RestoreWidget::setStatusText);
        mpoSearchTab->activate();
    } else if (mpoLogTab && mpoTabWidget->indexOf(mpoLogTab) == iIndex) {
        connect(mpoLogTab, &LogTab::statusChanged, this, &RestoreWidget::setStatusText);
        mpoLogTab->activate();
    }
    miCurrentTab = iIndex;
}

// Before initialise() miCurrentTab is -99, which matches no tab, nor the -1 that indexOf() returns
// for an absent widget.
void RestoreWidget::disconnectCurrentTab()
{
    if (mpoTabWidget->indexOf(mpoBrowseTab) == miCurrentTab)
        disconnect(mpoBrowseTab, &BaseSearchTab::statusChanged, this, &RestoreWidget::setStatusText);
    else if (mpoTabWidget->indexOf(mpoSearchTab) == miCurrentTab)
        disconnect(mpoSearchTab, &BaseSearchTab::statusChanged, this, &RestoreWidget::setStatusText);
    else if (mpoLogTab && mpoTabWidget->indexOf(mpoLogTab) == miCurrentTab)
        disconnect(mpoLogTab, &LogTab::statusChanged, this, &RestoreWidget::setStatusText);
}

void RestoreWidget::setStatusText(QString sText)
{
    if (mpoStatusBar)
        mpoStatusBar->showMessage(sText);
}

void RestoreWidget::setTabStatus(bool busy)
{
    // sender() is null outside a signal call, so calling this slot directly changes nothing. The
    // Logs tab is left enabled in either case.
    QObject* const from = sender();
    if (from == mpoSearchTab)
        mpoTabWidget->setTabEnabled(mpoTabWidget->indexOf(mpoBrowseTab), !busy);
    else if (from == mpoBrowseTab)
        mpoTabWidget->setTabEnabled(mpoTabWidget->indexOf(mpoSearchTab), !busy);
}
