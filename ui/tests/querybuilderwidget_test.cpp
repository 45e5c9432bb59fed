// The query builder: its rows as fields are chosen, its height and scrolling,
// deleting and clearing rows, stored conditions, the log filter it gives and
// its keyboard order.

#include "ui/groupcombobox.h"
#include "ui/logquerywriter.h"
#include "ui/memorysizewidget.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/querybuilderwidget.h"
#include "ui/tests/focustest.h"
#include "ui/tests/querybuilder_fixture.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>

namespace {

// The models and the field data are set before the first row is added. The builder is made with 4,
// and the height tests count on it to stop growing at four rows. If no groups are passed, it gets
// a NodeGroupModel that has not been refreshed.
std::unique_ptr<QueryBuilderWidget> makeBuilder(ItemModelPtr const& groups = ItemModelPtr())
{
    auto builder = std::make_unique<QueryBuilderWidget>(4, QString());
    QSharedPointer<NodeModel> nodes(new NodeModel(false));
    nodes->refresh();
    builder->setNodeModel(nodes);
    builder->setNodeGroupModel(groups ? groups : ItemModelPtr(new NodeGroupModel(false)));
    builder->setFieldData(QueryBuilderTest::allTypesFieldData());
    builder->addBlankTerm();
    return builder;
}

// Fills the last row so that a new blank row follows.
void fillLast(QueryBuilderWidget& builder, int iId = 101)
{
    // Needs at least one row: after clear() the index would be -1, for which term() gives null.
    builder.term(builder.termCount() - 1)->setField(iId);
}

// What one more row adds to the builder's height: the inner height of a row and the gap of the
// layout. It measures row 0, so there must be one.
int rowStep(QueryBuilderWidget const& builder)
{
    return builder.term(0)->contentsRect().height() + builder.widget()->layout()->spacing();
}

QList<bool> deleteButtons(QueryBuilderWidget const& builder)
{
    QList<bool> out;
    for (int i = 0; i < builder.termCount(); ++i)
        out << builder.term(i)->deleteButton()->isEnabled();
    return out;
}

// The binary form of a "SearchItem" of a log filter.
QByteArray searchItem(char const* name, unsigned comparator, unsigned dataType, QByteArray const& value)
{
    // Compared byte for byte with the output of toBinary(), so indentation and line ends count.
    // Name and value go in unescaped and must not contain characters that XML escapes.
    return QByteArray(" <item name=\"SearchItem\" argtype=\"list\">\n"
                      "  <item name=\"FieldName\" argtype=\"single\">\n"
                      "   <value type=\"string\">") +
           name +
           "</value>\n"
           "  </item>\n"
           "  <item name=\"Comparator\" argtype=\"single\">\n"
           "   <value type=\"uint32\">" +
           QByteArray::number(comparator) +
           "</value>\n"
           "  </item>\n"
           "  <item name=\"DataType\" argtype=\"single\">\n"
           "   <value type=\"uint32\">" +
           QByteArray::number(dataType) +
           "</value>\n"
           "  </item>\n"
           "  <item name=\"FieldValue\" argtype=\"single\">\n"
           "   <value type=\"string\">" +
           value +
           "</value>\n"
           "  </item>\n"
           " </item>\n";
}

} // namespace

TEST(QueryBuilderWidget, ChoosingAFieldInTheLastRowAddsABlankRow)
{
    auto const builder = makeBuilder();
    ASSERT_EQ(builder->termCount(), 1);
    EXPECT_EQ(deleteButtons(*builder), QList<bool>{false});
    EXPECT_EQ(builder->height(), rowStep(*builder));
    // Indexes outside the rows, one past the end and a negative one, give null.
    EXPECT_EQ(builder->term(1), nullptr);
    EXPECT_EQ(builder->term(-1), nullptr);
    // A blank last row is not doubled.
    builder->addBlankTerm();
    EXPECT_EQ(builder->termCount(), 1);

    fillLast(*builder);
    EXPECT_EQ(builder->termCount(), 2);
    EXPECT_EQ(deleteButtons(*builder), (QList<bool>{true, false}));
    // A row with no field chosen reports the field id 0.
    EXPECT_EQ(builder->term(1)->fieldId(), 0);
    // Another field in the first row adds nothing.
    builder->term(0)->setField(107);
    EXPECT_EQ(builder->termCount(), 2);
    EXPECT_FALSE(builder->frameShape() != QFrame::NoFrame);
    EXPECT_EQ(builder->focusPolicy(), Qt::TabFocus);
}

TEST(QueryBuilderWidget, GrowsForFourRowsThenScrollsAndShrinksFromFour)
{
    auto const builder = makeBuilder();
    builder->show();
    int const step = rowStep(*builder);
    QList<int> heights{builder->height()};
    // One blank row and five fills make six rows: five with a field and the blank one at the end.
    for (int i = 0; i < 5; ++i) {
        fillLast(*builder);
        heights << builder->height();
    }
    ASSERT_EQ(builder->termCount(), 6);
    EXPECT_EQ(heights, (QList<int>{step, 2 * step, 3 * step, 4 * step, 4 * step, 4 * step}));
    // The view has followed the new rows down, so the blank one is in sight. The next check makes
    // sure that this is not merely 0 compared with 0.
    EXPECT_EQ(builder->verticalScrollBar()->value(), builder->verticalScrollBar()->maximum());
    EXPECT_GT(builder->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(deleteButtons(*builder), (QList<bool>{true, true, true, true, true, false}));

    // Six to five and five to four keep the height; below, each row takes it down.
    QueryTermWidget* const second = builder->term(1);
    // The row leaves the layout at once, but the widget is destroyed later, since the click still
    // comes from its own button. That is why the pointer can be used below.
    second->deleteButton()->click();
    EXPECT_EQ(builder->termCount(), 5);
    EXPECT_FALSE(builder->widget()->layout()->indexOf(second) >= 0);
    EXPECT_EQ(builder->height(), 4 * step);
    // Row 0 is a different widget after each deletion, so it is fetched anew each time.
    builder->term(0)->deleteButton()->click();
    EXPECT_EQ(builder->height(), 4 * step);
    builder->term(0)->deleteButton()->click();
    EXPECT_EQ(builder->termCount(), 3);
    EXPECT_EQ(builder->height(), 3 * step);
    // Made while the widget still exists, so that it turns null when the widget is destroyed.
    QPointer<QueryTermWidget> const gone(second);
    // No event loop runs in the test, so the pending deletions are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST(QueryBuilderWidget, StoredConditionsAndClear)
{
    auto const builder = makeBuilder();
    for (int i = 0; i < 5; ++i)
        fillLast(*builder);
    // Takes the blank row as well, which leaves no rows and no height.
    builder->clear();
    EXPECT_EQ(builder->termCount(), 0);
    EXPECT_EQ(builder->height(), 0);

    QDateTime const when(QDate(2010, 9, 1), QTime(0, 0));
    // A list of two values stays in a single row and is read back as a list.
    builder->addTerm(101, eComparatorNotEqual, QStringList{"x", "y"});
    builder->addTerm(102, eComparatorLess, when);
    builder->addTerm(107, eComparatorGreater, 42);
    // A field the rows do not offer adds no row.
    builder->addTerm(999, eComparatorEqual, 1);
    builder->addBlankTerm();
    // Three stored conditions and the blank row. Field 999 is not among the ids 100 to 111 of the
    // field data.
    ASSERT_EQ(builder->termCount(), 4);
    EXPECT_EQ(deleteButtons(*builder), (QList<bool>{true, true, true, false}));
    EXPECT_EQ(builder->term(0)->inputData().toStringList(), (QStringList{"x", "y"}));
    EXPECT_EQ(builder->term(0)->comparator(), int(eComparatorNotEqual));
    EXPECT_EQ(builder->term(1)->inputData().toDateTime(), when);
    EXPECT_EQ(builder->term(2)->inputData().toInt(), 42);
    EXPECT_EQ(builder->term(3)->fieldId(), 0);
    EXPECT_EQ(builder->height(), 4 * rowStep(*builder));
}

TEST(QueryBuilderWidget, ReturnInAnyTextRowIsPassedOn)
{
    auto const builder = makeBuilder();
    // Both fields are given a line edit for their value. After the two fills the rows 0 and 1 hold
    // them and the blank row is number 2, which the loop leaves out.
    fillLast(*builder, 103);
    fillLast(*builder, 109);
    QSignalSpy returned(builder.get(), &QueryBuilderWidget::returnPressed);
    for (int i = 0; i < 2; ++i)
        QTest::keyClick(qobject_cast<QLineEdit*>(builder->term(i)->valueWidget()), Qt::Key_Return);
    EXPECT_EQ(returned.count(), 2);
}

TEST(QueryBuilderWidget, DateAndSizeRowsGiveTheLogFilter)
{
    auto const builder = makeBuilder();
    QDateTime const after(QDate(2010, 9, 1), QTime(12, 30));
    builder->addTerm(102, eComparatorGreater, after);
    // The cast has to come before the shift: 5 << 30 is 5368709120, more than 32 bits can hold.
    builder->addTerm(106, eComparatorGreater, quint64(5) << 30);
    // An incomplete row is left out.
    builder->addTerm(101, eComparatorEqual, QVariant());
    EXPECT_EQ(builder->term(1)->comparatorSelector()->currentText(), QStringLiteral("is bigger than"));
    EXPECT_EQ(builder->term(0)->comparatorSelector()->currentText(), QStringLiteral("is after"));

    // The calls go in this order: reset, add the rows, set the limit, write the terms, create the
    // command. toXml() is read after that.
    LogQueryWriter writer;
    writer.reset();
    addBuilderQuery(writer, builder.get());
    writer.setMaximumResults(500);
    writer.writeTerms(builder->fieldData());
    writer.createCommand();
    // Fields appear by the names of the field file, comparator and data type as numbers. The date
    // is written in seconds since the epoch and the size in bytes. There is no item for "t1",
    // whose row has no value.
    QByteArray const expected = "<quarnxmllist>\n" +
                                searchItem("t2", 3, 2, QByteArray::number(after.toSecsSinceEpoch())) +
                                searchItem("t6", 3, 6, "5368709120") +
                                " <item name=\"MaxResults\" argtype=\"single\">\n"
                                "  <value type=\"uint32\">500</value>\n"
                                " </item>\n"
                                "</quarnxmllist>\n";
    EXPECT_EQ(writer.toXml().toBinary(), expected);
}

TEST(QueryBuilderWidget, AMachineRowInAGroupOffersTheGroups)
{
    // The groups are read from files in this directory, so they have to be written before
    // refresh() below.
    QDir().mkpath(Quarn::FixedPath::uiSaves());
    for (char const* name : {"Web", "Backup"}) {
        QFile file(Quarn::FixedPath::uiSaves() + QStringLiteral("/%1.res").arg(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("<root><Group name=\"") + name + "\" type=\"Server\"><Node name=\"m@1\"/></Group></root>");
    }
    QSharedPointer<NodeGroupModel> const groups(new NodeGroupModel(true));
    groups->refresh();
    auto const builder = makeBuilder(groups);
    fillLast(*builder, 104);
    builder->term(0)->setComparator(eComparatorInGroup);
    // Asked for after the comparator is set, since the comparator decides that this row offers a
    // box of groups.
    auto* const box = qobject_cast<QComboBox*>(builder->term(0)->valueWidget());
    ASSERT_NE(box, nullptr);
    // The box works on the very model that was passed to the builder, not on a copy.
    EXPECT_EQ(box->model(), groups.data());
    EXPECT_EQ(box->count(), 2);
    // Written as Web, then Backup, but listed by name. The first entry is selected from the start,
    // so the row has a value without a choice by the user.
    EXPECT_EQ(box->itemText(0), QStringLiteral("Backup"));
    EXPECT_EQ(builder->term(0)->inputData(), QVariant(QStringLiteral("Backup")));
    // Takes the saved groups away again so that models of later tests do not find them.
    QDir(Quarn::FixedPath::uiSaves()).removeRecursively();
}

TEST(QueryBuilderWidget, TabAndBacktabThroughTheRows)
{
    // Gives up ownership, because the builder is handed to the FocusWindow below.
    auto* const builder = makeBuilder().release();
    fillLast(*builder, 101);
    fillLast(*builder, 106);
    FocusWindow window(builder);
    QueryTermWidget* const first = builder->term(0);
    QueryTermWidget* const second = builder->term(1);
    QueryTermWidget* const blank = builder->term(2);
    window.mpoBefore->setFocus(Qt::OtherFocusReason);
    // A size row has two stops for its value, the number and the unit, so its value widget itself
    // is not in the list.
    auto* const size = static_cast<MemorySizeWidget*>(second->valueWidget());
    // The blank row has one stop, its field selector; its other parts are passed over.
    QList<QWidget*> const forward{static_cast<QWidget*>(first->fieldSelector()),
                                  first->comparatorSelector(),
                                  first->valueWidget(),
                                  first->deleteButton(),
                                  second->fieldSelector(),
                                  second->comparatorSelector(),
                                  size->numberBox(),
                                  size->unitBox(),
                                  second->deleteButton(),
                                  blank->fieldSelector(),
                                  window.mpoAfter};
    for (QWidget* expected : forward)
        EXPECT_EQ(FocusWindow::press(true), expected) << expected->metaObject()->className();
    // The focus is on the last of the eleven entries by now, so the way back starts at index 9,
    // the one before it.
    for (int i = forward.size() - 2; i >= 0; --i)
        EXPECT_EQ(FocusWindow::press(false), forward.at(i)) << i;
    EXPECT_EQ(FocusWindow::press(false), window.mpoBefore);
}
