/*
 * Converts between a byte count and the amount and unit shown in two child boxes, and steers Tab
 * focus through them. The unit box's index is the bridge: scaleOfUnit turns it into a scale for
 * reading, and setSize turns a scale back into an index. Focus enters on the widget itself, which
 * passes it to a child, and comes back to the widget before it leaves, so both directions go
 * through focusNextPrevChild.
 */
#include "ui/memorysizewidget.h"

#include "ui/focuschain.h"

#include "baselibrary/convertabledatasize.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QSpinBox>

#include <cmath>

using Quarn::ConvertableDataSize;

namespace {

int const MAXIMUM_AMOUNT = 1048576;

ConvertableDataSize::SizeScaleE scaleOfUnit(int unit)
{
    switch (unit) {
    case 1:
        return ConvertableDataSize::eKiloBytes;
    case 2:
        return ConvertableDataSize::eMegaBytes;
    case 3:
        return ConvertableDataSize::eGigaBytes;
    case 4:
        return ConvertableDataSize::eTeraBytes;
    default:
        return ConvertableDataSize::eBytes;
    }
}

} // namespace

MemorySizeWidget::MemorySizeWidget() : QWidget(nullptr), mpoNumber(new QSpinBox), mpoUnit(new QComboBox)
{
    mpoNumber->setMaximum(MAXIMUM_AMOUNT);
    mpoNumber->setAccelerated(true);
    mpoNumber->setValue(1);
    for (char const* unit : {QT_TR_NOOP("bytes"), QT_TR_NOOP("kilobytes"), QT_TR_NOOP("megabytes"),
                             QT_TR_NOOP("gigabytes"), QT_TR_NOOP("terabytes")})
        mpoUnit->addItem(tr(unit));
    mpoUnit->setCurrentIndex(2);
    auto* const layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoNumber);
    layout->addWidget(mpoUnit);
    setLayout(layout);
    setFocusPolicy(Qt::TabFocus);
    setTabOrder(mpoNumber, mpoUnit);
}

MemorySizeWidget::~MemorySizeWidget() = default;

qint64 MemorySizeWidget::getSize() const
{
    ConvertableDataSize size(static_cast<double>(mpoNumber->value()), scaleOfUnit(mpoUnit->currentIndex()));
    size.convertUnits(ConvertableDataSize::eBytes);
    // Even the largest entry, 1048576 terabytes, is 2^60 bytes and fits a qint64.
    return static_cast<qint64>(std::trunc(size.size()));
}

void MemorySizeWidget::setSize(quint64 bytes)
{
    ConvertableDataSize size(static_cast<double>(bytes), ConvertableDataSize::eBytes);
    size.normalise();
    double const amount = std::trunc(size.size());
    mpoNumber->setValue(amount > MAXIMUM_AMOUNT ? MAXIMUM_AMOUNT : static_cast<int>(amount));
    // Dividing by ten needs scale values ten apart, in the order of the unit list: 1572864 bytes
    // normalise to 1.5 megabytes, shown as amount 1 at index 2.
    mpoUnit->setCurrentIndex(static_cast<int>(size.scale()) / 10);
}

void MemorySizeWidget::focusInEvent(QFocusEvent* event)
{
    if (event->reason() == Qt::TabFocusReason)
        focusNextPrevChild(true);
    else if (event->reason() == Qt::BacktabFocusReason)
        focusNextPrevChild(false);
    else
        QWidget::focusInEvent(event);
}

bool MemorySizeWidget::focusNextPrevChild(bool next)
{
    if (next) {
        if (mpoUnit->hasFocus()) {
            // The reason is neither Tab nor Backtab, so focusInEvent does not send focus back into
            // a child before stepPast moves on from the widget.
            setFocus(Qt::OtherFocusReason);
            return FocusChain::stepPast(this, true);
        }
        if (hasFocus()) {
            mpoNumber->setFocus(Qt::TabFocusReason);
            return true;
        }
        return QWidget::focusNextPrevChild(true);
    }
    if (mpoNumber->hasFocus()) {
        setFocus(Qt::OtherFocusReason);
        return FocusChain::stepPast(this, false);
    }
    if (hasFocus()) {
        mpoUnit->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    return QWidget::focusNextPrevChild(false);
}
