#ifndef QUARN_UI_TESTS_PALETTEDRAG_H
#define QUARN_UI_TESTS_PALETTEDRAG_H

// Palette entries dragged onto a page's canvas as the window system would
// deliver the drag.

#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/tests/consoletest.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QListWidgetItem>
#include <QMimeData>

#include <memory>

// The row of the palette entry whose node name or text is `name`.
inline int rowOf(DynamicPalette const* palette, QString const& name, int from = 0)
{
    for (int row = from; row < palette->count(); ++row) {
        QListWidgetItem const* const item = palette->item(row);
        if (item->data(DynamicPalette::uiNameRole).toString() == name || item->text() == name)
            return row;
    }
    return -1;
}

// A drag of a palette entry onto the page's canvas, delivered as the
// window system would: it enters, may rest on a node to connect from it,
// and drops. The canvas is told which palette the drag comes from, as no
// drag of the program is under way.
class PaletteDrag {
public:
    PaletteDrag(DefineArea* canvas, DynamicPalette* palette, int row)
        : mpoCanvas(canvas), mpoData(palette->dragPayload(palette->item(row)))
    {
        canvas->setUnattendedDragSource(palette);
    }
    ~PaletteDrag() { mpoCanvas->setUnattendedDragSource(nullptr); }

    // False, and nothing delivered, when the entry was not in the palette.
    bool enter(QPoint const& at)
    {
        if (!mpoData)
            return false;
        QDragEnterEvent event(at, Qt::CopyAction, mpoData.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(mpoCanvas, &event);
        return event.isAccepted();
    }
    void move(QPoint const& at)
    {
        if (!mpoData)
            return;
        QDragMoveEvent event(at, Qt::CopyAction, mpoData.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(mpoCanvas, &event);
    }
    // Rests on the node at `node` until the canvas picks it to connect from.
    bool restOn(QPoint const& node)
    {
        move(node);
        return processUntil([&] { return !mpoCanvas->connectNodePos().isNull(); }, 60000);
    }
    bool drop(QPoint const& at)
    {
        if (!mpoData)
            return false;
        move(at);
        QDropEvent event(QPointF(at), Qt::CopyAction, mpoData.get(), Qt::LeftButton, Qt::NoModifier);
        event.setAccepted(false);
        QCoreApplication::sendEvent(mpoCanvas, &event);
        return event.isAccepted();
    }

private:
    DefineArea* mpoCanvas;
    std::unique_ptr<QMimeData> mpoData;
};

#endif
