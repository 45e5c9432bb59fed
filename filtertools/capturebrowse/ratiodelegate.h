#ifndef FILTERTOOLS_CAPTUREBROWSE_RATIODELEGATE_H
#define FILTERTOOLS_CAPTUREBROWSE_RATIODELEGATE_H

#include <QAbstractItemDelegate>

// Paints a cell's value as a bar whose width is its share of a maximum, and
// the cell's text over it through the view's own delegate. A maximum of 0
// draws no bar.
class RatioDelegate : public QAbstractItemDelegate {
    Q_OBJECT

public:
    RatioDelegate(QAbstractItemDelegate* textDelegate, QObject* parent = nullptr);

    void setMaximum(double maximum) { mdMaximum = maximum; }
    double maximum() const { return mdMaximum; }

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;

private:
    double mdMaximum = 1.0;
    int miRole = Qt::UserRole;
    QAbstractItemDelegate* mpoTextDelegate;
};

#endif
