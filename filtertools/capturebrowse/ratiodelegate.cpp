/*
 * Draws a cell in layers: the selection background, then a bar for the number under miRole as a
 * share of the maximum, then the text delegate's output on top. Sizes come from the model's hint
 * or else from the text delegate, which may be null and is not deleted here.
 */
#include "filtertools/capturebrowse/ratiodelegate.h"

#include <QPainter>
#include <QRectF>

RatioDelegate::RatioDelegate(QAbstractItemDelegate* textDelegate, QObject* parent)
    : QAbstractItemDelegate(parent), mpoTextDelegate(textDelegate)
{
}

void RatioDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    bool const selected = (option.state & QStyle::State_Selected) != 0;
    QPalette::ColorGroup const group = (option.state & QStyle::State_Enabled) == 0 ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) != 0 ? QPalette::Active
                                                                                    : QPalette::Inactive;
    if (selected)
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
    if (mdMaximum > 0) {
        // Saving and restoring keeps the bar's pen and brush from reaching the text delegate.
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? option.palette.brush(group, QPalette::HighlightedText)
                                   : QBrush(Qt::red, Qt::Dense3Pattern));
        double const ratio = index.data(miRole).toDouble() / mdMaximum;
        QRect const cell = option.rect;
        // QRect::right() is left + width - 1, so the 1 restores the full width: a 100 pixel cell
        // at 50 of 100 gets a bar 50 wide.
        painter->drawRect(QRectF(cell.left(), cell.top(), (cell.right() - cell.left() + 1) * ratio,
                                 cell.bottom() - cell.top() + 1));
        painter->restore();
    }
    if (mpoTextDelegate != nullptr)
        mpoTextDelegate->paint(painter, option, index);
}

QSize RatioDelegate::sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    QVariant const hint = index.data(Qt::SizeHintRole);
    // Without a text delegate, an invalid hint converts to an invalid QSize.
    if (hint.isValid() || mpoTextDelegate == nullptr)
        return hint.toSize();
    return mpoTextDelegate->sizeHint(option, index);
}
