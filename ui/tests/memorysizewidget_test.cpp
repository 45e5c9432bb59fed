// The size entry: amount and unit against byte counts, and its keyboard order.

#include "ui/memorysizewidget.h"
#include "ui/tests/focustest.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QSpinBox>

// Checks the conversion between a byte count and the amount and unit shown, in both directions,
// and how focus moves through the two boxes. Each unit is 1024 times the one before, so unit index
// i stands for 1024^i bytes. A size goes in through setSize or the boxes and is read back with
// getSize.
TEST(MemorySizeWidget, ANewWidgetMeansOneMegabyte)
{
    MemorySizeWidget widget;
    EXPECT_EQ(widget.numberBox()->value(), 1);
    EXPECT_EQ(widget.unitBox()->currentText(), QStringLiteral("megabytes"));
    EXPECT_EQ(widget.getSize(), 1048576);
    EXPECT_EQ(widget.numberBox()->maximum(), 1048576);
    EXPECT_TRUE(widget.numberBox()->isAccelerated());
    QStringList units;
    for (int i = 0; i < widget.unitBox()->count(); ++i)
        units << widget.unitBox()->itemText(i);
    EXPECT_EQ(units, (QStringList{"bytes", "kilobytes", "megabytes", "gigabytes", "terabytes"}));
    EXPECT_EQ(widget.focusPolicy(), Qt::TabFocus);
}

TEST(MemorySizeWidget, SetSizeShowsTheLargestFittingUnitAndTruncates)
{
    struct Case {
        quint64 bytes;
        int amount;
        char const* unit;
        qint64 readBack;
    };
    quint64 const tera = quint64(1) << 40;
    // The last column differs from the first where the amount is cut to a whole number: 1536 bytes
    // is 1.5 kilobytes, shows as 1 and reads back as 1024. The last row exceeds the box's maximum,
    // so 2000000 terabytes becomes 1048576, which is 2^60 bytes.
    Case const cases[] = {
        {0, 0, "bytes", 0},
        {1, 1, "bytes", 1},
        {1023, 1023, "bytes", 1023},
        {1024, 1, "kilobytes", 1024},
        {1536, 1, "kilobytes", 1024},
        {quint64(5) << 30, 5, "gigabytes", qint64(5368709120)},
        {(quint64(1) << 40) - 1, 1023, "gigabytes", qint64(1023) << 30},
        {quint64(1) << 50, 1024, "terabytes", qint64(1) << 50},
        {tera * 1048576, 1048576, "terabytes", qint64(1) << 60},
        {tera * 2000000, 1048576, "terabytes", qint64(1) << 60},
    };
    for (Case const& c : cases) {
        MemorySizeWidget widget;
        widget.setSize(c.bytes);
        EXPECT_EQ(widget.numberBox()->value(), c.amount) << c.bytes;
        EXPECT_EQ(widget.unitBox()->currentText(), QString::fromLatin1(c.unit)) << c.bytes;
        EXPECT_EQ(widget.getSize(), c.readBack) << c.bytes;
    }
}

TEST(MemorySizeWidget, AmountAndUnitGiveBytes)
{
    MemorySizeWidget widget;
    widget.numberBox()->setValue(3);
    // Index 4 is terabytes: 3 * 1024^4 = 3298534883328.
    widget.unitBox()->setCurrentIndex(4);
    EXPECT_EQ(widget.getSize(), qint64(3298534883328));
    // With no unit selected the amount counts as plain bytes.
    widget.unitBox()->setCurrentIndex(-1);
    EXPECT_EQ(widget.getSize(), 3);
    widget.numberBox()->setValue(2000000);
    EXPECT_EQ(widget.numberBox()->value(), 1048576);
}

TEST(MemorySizeWidget, TabEntersAtTheAmountAndBacktabAtTheUnit)
{
    auto* const widget = new MemorySizeWidget;
    FocusWindow window(widget);
    window.mpoBefore->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(FocusWindow::press(true), widget->numberBox());
    EXPECT_EQ(FocusWindow::press(true), widget->unitBox());
    EXPECT_EQ(FocusWindow::press(true), window.mpoAfter);
    // Going back starts from the widget after the entry, so it must land on the unit first.
    EXPECT_EQ(FocusWindow::press(false), widget->unitBox());
    EXPECT_EQ(FocusWindow::press(false), widget->numberBox());
    EXPECT_EQ(FocusWindow::press(false), window.mpoBefore);
}
