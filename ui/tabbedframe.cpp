/*
 * Shows one titled page at a time under a row of tabs. The tab bar leads: setCurrentTab and the
 * user's clicks change the bar alone, and its currentChanged signal turns the stack to the same
 * index before listeners hear of it. Adding and removing tabs must therefore change bar and stack
 * together, in an order that suits this signal. Captions, flags, data and working areas are
 * reached through page(), which turns an index into its frame.
 */
#include "ui/tabbedframe.h"

#include "ui/titledframe.h"

#include "baselibrary/trace.h"

#include <QMenu>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

TabbedFrame::TabbedFrame(MenuActionsList const& menus, QWidget* parent) : QFrame(parent)
{
    Q_UNUSED(menus);
    mpoMenu = new QMenu(this);
    mpoTabBar = new QTabBar(this);
    mpoStack = new QStackedWidget(this);
    auto* const layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mpoTabBar);
    layout->addWidget(mpoStack);
    // Qt calls the receivers of a signal in the order they were connected, so the stack already
    // shows the new page when this frame's own signal reaches its listeners.
    connect(mpoTabBar, &QTabBar::currentChanged, mpoStack, &QStackedWidget::setCurrentIndex);
    connect(mpoTabBar, &QTabBar::currentChanged, this, &TabbedFrame::currentChanged);
}

// QStackedWidget::widget gives null for an index out of range and qobject_cast passes null on, so
// callers may hand in any index and need only test the result.
TitledFrame* TabbedFrame::page(int index) const
{
    return qobject_cast<TitledFrame*>(mpoStack->widget(index));
}

int TabbedFrame::addTab(QString const& tabText, QString const& title, QString const& iconPath, bool keepWidget,
                        bool noValues, bool valuesRequired, QString const& pageName, bool titleRow)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Adding tab" << title);
    auto* const frame = new TitledFrame(title, iconPath, this, QFrame::NoFrame, keepWidget, noValues, valuesRequired,
                                        pageName, false, MenuActionsList(), titleRow);
    // The stack first, so that the tab bar's signal finds the page in place.
    int const index = mpoTabBar->count();
    mpoStack->insertWidget(index, frame);
    // The first tab of an empty bar becomes current at once, so currentChanged(0) is sent while
    // insertTab still runs.
    int const tab = mpoTabBar->insertTab(index, tabText);
    // The bar's answer decides: had the tab landed elsewhere, the page would move to that index.
    if (tab != index) {
        mpoStack->removeWidget(frame);
        mpoStack->insertWidget(tab, frame);
    }
    return tab;
}

void TabbedFrame::removeAllTabs()
{
    // Runs from the last tab down, so that a removal shifts no index still to come: 2, 1, 0 for
    // three tabs. The pages leave the stack without being deleted.
    for (int index = mpoTabBar->count() - 1; index >= 0; --index) {
        if (QWidget* const widget = mpoStack->widget(index))
            mpoStack->removeWidget(widget);
        mpoTabBar->removeTab(index);
    }
}

void TabbedFrame::setCurrentTab(int index)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "TabbedFrame: switching to tab" << index);
    if (index < 0 || index >= mpoTabBar->count())
        return;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "TabbedFrame: such a tab exists");
    mpoTabBar->setCurrentIndex(index);
}

void TabbedFrame::setTabTitle(int index, QString const& text)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "TabbedFrame: setting tab" << index << "title to" << text);
    TitledFrame* const frame = page(index);
    if (!frame) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "TabbedFrame: widget not found");
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "TabbedFrame: found widget, setting title");
    // Changes the caption of the page; the text on the tab stays as addTab set it.
    frame->setCaption(text);
}

QString TabbedFrame::tabTitle(int index) const
{
    TitledFrame const* const frame = page(index);
    return frame ? frame->caption() : QString();
}

// Goes to the page's frame, while setTabBarIcon marks the tab itself.
void TabbedFrame::setTabIcon(int index, QIcon const& icon)
{
    if (TitledFrame* const frame = page(index))
        frame->setIcon(icon);
}

void TabbedFrame::setTabBarIcon(int index, QIcon const& icon)
{
    mpoTabBar->setTabIcon(index, icon);
}

QFrame* TabbedFrame::tabWorkingArea(int index) const
{
    TitledFrame const* const frame = page(index);
    return frame ? frame->workingArea() : nullptr;
}

// False stands for a page without the flag and for no page at all; tabHasNoValues and
// tabValuesRequired answer alike.
bool TabbedFrame::tabKeepsWidget(int index) const
{
    TitledFrame const* const frame = page(index);
    return frame && frame->keepWidget();
}

bool TabbedFrame::tabHasNoValues(int index) const
{
    TitledFrame const* const frame = page(index);
    return frame && frame->noValues();
}

bool TabbedFrame::tabValuesRequired(int index) const
{
    TitledFrame const* const frame = page(index);
    return frame && frame->valuesRequired();
}

QVariant TabbedFrame::tabData(int index, int role) const
{
    TitledFrame const* const frame = page(index);
    return frame ? frame->data(role) : QVariant();
}

void TabbedFrame::setTabData(int index, QVariant const& value, int role)
{
    if (TitledFrame* const frame = page(index))
        frame->setData(role, value);
}

// Page names need not be unique: each page of this name is switched, and the result tells whether
// there was one.
bool TabbedFrame::setTabsEnabled(QString const& pageName, bool enabled)
{
    bool matched = false;
    for (int index = 0; index < mpoTabBar->count(); ++index) {
        TitledFrame* const frame = page(index);
        if (!frame || frame->pageName() != pageName)
            continue;
        mpoTabBar->setTabEnabled(index, enabled);
        // Switched along with the tab, so that the widgets on the page follow it.
        frame->setEnabled(enabled);
        matched = true;
    }
    return matched;
}

// With A, B, C and A current, removing 0 makes the bar signal 0 for B while the stack still holds
// A there. Once A is out, the last step sets 0 again and B is shown.
void TabbedFrame::removeTab(int index)
{
    if (index < 0 || index >= mpoTabBar->count())
        return;
    mpoTabBar->removeTab(index);
    if (QWidget* const widget = mpoStack->widget(index))
        mpoStack->removeWidget(widget);
    // The bar moved its current tab before the page left the stack.
    if (mpoTabBar->currentIndex() >= 0)
        mpoStack->setCurrentIndex(mpoTabBar->currentIndex());
}

QString TabbedFrame::tabText(int index) const
{
    return mpoTabBar->tabText(index);
}

int TabbedFrame::currentIndex() const
{
    return mpoTabBar->currentIndex();
}

// The point is in the tab bar's own coordinates; -1 where no tab lies.
int TabbedFrame::tabAt(QPoint const& point) const
{
    return mpoTabBar->tabAt(point);
}

int TabbedFrame::count() const
{
    return mpoTabBar->count();
}
