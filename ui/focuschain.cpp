/*
 * Walks Qt's circular focus chain to keep a widget and its descendants together and to move the
 * focus past them; both placeAfter and stepPast rely on lastInRun to find where a run ends.
 */
#include "ui/focuschain.h"

#include <QList>
#include <QWidget>

namespace FocusChain {

QWidget* lastInRun(QWidget* widget)
{
    QWidget* last = widget;
    for (QWidget* w = widget->nextInFocusChain(); w && w != widget && widget->isAncestorOf(w);
         w = w->nextInFocusChain())
        last = w;
    return last;
}

void placeAfter(QWidget* first, QWidget* second)
{
    if (!first || !second || first == second || first->window() != second->window())
        return;
    // Collected in full before the first setTabOrder call, because those calls relink the chain
    // being walked.
    QList<QWidget*> run{second};
    for (QWidget* w = second->nextInFocusChain(); w && w != second; w = w->nextInFocusChain()) {
        if (second->isAncestorOf(w))
            run.append(w);
    }
    QWidget* previous = lastInRun(first);
    for (QWidget* w : run) {
        // True when second already ends the run of first, so it stays where it is.
        if (w == previous)
            continue;
        QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

bool stepPast(QWidget* widget, bool next)
{
    QWidget* const window = widget->window();
    QWidget* w = next ? lastInRun(widget) : widget;
    for (;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        // The chain is a ring: arriving back at widget means that nothing else qualified.
        if (!w || w == widget)
            return false;
        if (widget->isAncestorOf(w) || w->isAncestorOf(widget) || w->window() != window)
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w->isEnabled() && !w->focusProxy()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

} // namespace FocusChain
