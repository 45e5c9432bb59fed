#ifndef QUARN_UI_FOCUSCHAIN_H
#define QUARN_UI_FOCUSCHAIN_H

class QWidget;

// Keyboard order of the composite input widgets (a widget that takes Tab
// focus itself and hands it to its children). Each composite keeps itself
// and its descendants as one unbroken run of the window's focus chain, so
// that Tab can leave it past its last child.
namespace FocusChain {

// The last widget of the unbroken run that starts at `widget` and holds only
// it and its descendants.
QWidget* lastInRun(QWidget* widget);

// Moves `second` and its descendants, in their order, right behind the run
// of `first`.
void placeAfter(QWidget* first, QWidget* second);

// Gives the focus to the nearest widget behind (next) or before the run of
// `widget` that takes Tab focus, is shown and enabled, and is neither inside
// `widget` nor one of its ancestors. False when there is none.
bool stepPast(QWidget* widget, bool next);

} // namespace FocusChain

#endif
