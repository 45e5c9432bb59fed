/*
 * Tells resizing by hand from resizing by code by following the mouse button.
 */
#include "ui/sizedcolumns.h"

#include <QEvent>
#include <QHeaderView>

SizedColumns::SizedColumns(QHeaderView* header) : QObject(header)
{
    // A header's mouse events arrive at its viewport, not at the header object.
    header->viewport()->installEventFilter(this);
    connect(header, &QHeaderView::sectionResized, this, [this] {
        if (mbPressed)
            mbUserSized = true;
    });
}

bool SizedColumns::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress)
        mbPressed = true;
    else if (event->type() == QEvent::MouseButtonRelease)
        mbPressed = false;
    // Events are observed, not consumed.
    return QObject::eventFilter(watched, event);
}
