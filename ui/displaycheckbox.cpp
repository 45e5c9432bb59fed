/*
 * Greys the box and ignores its mouse events without passing them to QCheckBox, so a click never
 * reaches the toggling code.
 */
#include "ui/displaycheckbox.h"

#include "ui/uipaths.h"

#include <QMouseEvent>

DisplayCheckBox::DisplayCheckBox(QString const& text, QWidget* parent) : QCheckBox(text, parent)
{
    // Works on a copy of the palette, so only the Base brush changes and the other colours stay as
    // they were.
    QPalette palette = this->palette();
    palette.setBrush(QPalette::Base, QBrush(panelGreyColor(), Qt::SolidPattern));
    setPalette(palette);
}

void DisplayCheckBox::mousePressEvent(QMouseEvent* event)
{
    event->ignore();
}

// The release would complete a click begun elsewhere; it is ignored too.
void DisplayCheckBox::mouseReleaseEvent(QMouseEvent* event)
{
    event->ignore();
}

void DisplayCheckBox::mouseMoveEvent(QMouseEvent* event)
{
    event->ignore();
}

void DisplayCheckBox::enterEvent(QEnterEvent* event)
{
    event->ignore();
}

void DisplayCheckBox::leaveEvent(QEvent* event)
{
    event->ignore();
}
