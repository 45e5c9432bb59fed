// One query row: the fields it offers, the comparators and value editor of
// each data type, reading and putting back values, and its keyboard order.

#include "ui/groupcombobox.h"
#include "ui/memorysizewidget.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/querytermwidget.h"
#include "ui/tests/focustest.h"
#include "ui/tests/querybuilder_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>

namespace {

// The tests that use this model expect the local machine to be preselected and "other@0007" to be
// selectable, so both must be in it.
QSharedPointer<NodeModel> localNodes()
{
    // False here and the two inserts around refresh() fix what the machine field offers;
    // MachineValuesByComparator depends on the result.
    QSharedPointer<NodeModel> nodes(new NodeModel(false));
    nodes->insertNode(QStringLiteral("other@0007"));
    nodes->refresh();
    nodes->insertNode(QStringLiteral("other@0007"));
    return nodes;
}

// The names go in as Servers, then Laptops, deliberately out of alphabetical order:
// MachineValuesByComparator expects the group box to list Laptops first, which shows that the row
// sorts them.
ItemModelPtr groups()
{
    QSharedPointer<QStandardItemModel> model(new QStandardItemModel);
    for (char const* name : {"Servers", "Laptops"}) {
        auto* const item = new QStandardItem(QString::fromLatin1(name));
        // Each group carries its member list under Qt::UserRole, while the display text holds the
        // name that the row returns as its value.
        item->setData(QStringList{QStringLiteral("m@1")}, Qt::UserRole);
        // appendRow() passes ownership of the item to the model, so the raw pointer needs no
        // delete.
        model->appendRow(item);
    }
    return model;
}

// A row wired as the builder wires it.
std::unique_ptr<QueryTermWidget> makeRow(bool withNodes = true, bool withoutDelete = false)
{
    // Both models are set before the field data. A null node model takes the machine field, t4,
    // out of the selector, and the first test relies on that.
    auto row = std::make_unique<QueryTermWidget>(withoutDelete);
    row->setNodeModel(withNodes ? ItemModelPtr(localNodes()) : ItemModelPtr());
    row->setNodeGroupModel(groups());
    row->setFieldData(QueryBuilderTest::allTypesFieldData());
    return row;
}

// Looks only at the row's own layout items, not into nested layouts. spacerItem() returns null for
// an item that holds a widget, so a non-null result means a real spacer.
bool hasSpacer(QueryTermWidget const& row)
{
    for (int i = 0; i < row.layout()->count(); ++i) {
        if (row.layout()->itemAt(i)->spacerItem())
            return true;
    }
    return false;
}

// Returns the display texts in index order, the placeholder included, so one comparison checks
// content, order and count together.
QStringList items(QComboBox const* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

} // namespace

// Without a layout the fields keep the order of the field table's
// searchable list.
TEST(QueryTermWidget, OffersTheSearchableFieldsBehindThePlaceholder)
{
    // Without nodes the list jumps from t3 to t5, because t4 is the machine field.
    auto const row = makeRow(false);
    EXPECT_EQ(items(row->fieldSelector()),
              (QStringList{"<Select a field>", "Field t1", "Field t2", "Field t3", "Field t5", "Field t6",
                           "Field t7", "Field t8", "Field t9", "Field t10", "Field t11"}));
    // Field id 0 stands for the placeholder. In this state the value widget exists but is
    // disabled, unlike types 5 and 11 in the next test, where valueWidget() is null.
    EXPECT_EQ(row->fieldId(), 0);
    EXPECT_FALSE(row->comparatorSelector()->isEnabled());
    EXPECT_FALSE(row->valueWidget()->isEnabled());
    EXPECT_FALSE(row->isComplete());
    EXPECT_EQ(row->deleteButton()->text(), QStringLiteral("X"));
    EXPECT_EQ(row->deleteButton()->size(), QSize(20, 20));
    EXPECT_EQ(row->comparatorSelector()->width(), 100);
    // With a node model the machine field is offered too.
    EXPECT_TRUE(items(makeRow()->fieldSelector()).contains(QStringLiteral("Field t4")));
}

TEST(QueryTermWidget, EachTypeAndComparatorGetsItsValueEditor)
{
    // One expectation: for this data type and comparator, the exact class of the editor, or null
    // where the row must have none, and whether the layout holds a spacer.
    struct Case {
        int type;
        QueryComparatorE comparator;
        char const* editor;
        bool spacer;
    };
    // Type 2 changes editor with the comparator, and type 4 uses a combo box or a line edit. In
    // this table the line edits go without a spacer and the other editors have one; the two types
    // without an editor differ, 5 having no spacer and 11 having one.
    Case const cases[] = {
        {1, eComparatorEqual, "QLineEdit", false},          {3, eComparatorStartsWith, "QLineEdit", false},
        {9, eComparatorNotEqual, "QLineEdit", false},       {2, eComparatorGreater, "QDateTimeEdit", true},
        {2, eComparatorLess, "QDateTimeEdit", true},        {2, eComparatorEqual, "QDateEdit", true},
        {2, eComparatorNotEqual, "QDateEdit", true},        {4, eComparatorEqual, "QComboBox", true},
        {4, eComparatorNotEqual, "QComboBox", true},        {4, eComparatorStartsWith, "QLineEdit", false},
        {4, eComparatorInGroup, "QComboBox", true},         {6, eComparatorGreater, "MemorySizeWidget", true},
        {7, eComparatorLess, "QSpinBox", true},             {8, eComparatorEqual, "QComboBox", true},
        {10, eComparatorGreater, "QComboBox", true},        {5, eComparatorNone, nullptr, false},
        {11, eComparatorNone, nullptr, true},
    };
    for (Case const& c : cases) {
        auto const row = makeRow();
        // The fixture numbers its fields 100 plus the type, so type 6 is field 106. The dataType()
        // check below stops the test if that mapping no longer holds.
        row->setField(100 + c.type);
        row->setComparator(c.comparator);
        ASSERT_EQ(row->dataType(), c.type);
        EXPECT_EQ(row->comparator(), int(c.comparator)) << c.type;
        // Fetched only after setComparator(), since a change of comparator can replace the editor.
        QWidget* const editor = row->valueWidget();
        if (c.editor) {
            ASSERT_NE(editor, nullptr) << c.type;
            // The class name is compared rather than cast, because QDateEdit derives from
            // QDateTimeEdit and a qobject_cast would accept either.
            EXPECT_STREQ(editor->metaObject()->className(), c.editor) << c.type << " " << c.comparator;
            EXPECT_TRUE(editor->isEnabled());
            // The editor is the third item of the layout, so a replacement has to go back into the
            // same slot and not to the end.
            EXPECT_EQ(row->layout()->indexOf(editor), 2);
        } else {
            EXPECT_EQ(editor, nullptr) << c.type;
            // A row without a value editor does not count as complete, even with its field chosen.
            EXPECT_FALSE(row->isComplete());
        }
        EXPECT_EQ(hasSpacer(*row), c.spacer) << c.type << " " << c.comparator;
    }
}

TEST(QueryTermWidget, ComparatorsAndDefaultsFollowTheField)
{
    auto const row = makeRow();
    QSignalSpy selected(row.get(), &QueryTermWidget::fieldSelected);
    row->setField(102);
    ASSERT_EQ(selected.count(), 1);
    // The signal carries the Lucene name, "t2", not the display name "Field t2".
    EXPECT_EQ(selected.at(0).at(0).toString(), QStringLiteral("t2"));
    EXPECT_EQ(items(row->comparatorSelector()), (QStringList{"is", "is not", "is after", "is before"}));
    // The default is "is after", the third entry of the list, so it is not simply the first
    // comparator offered.
    EXPECT_EQ(row->comparator(), int(eComparatorGreater));
    EXPECT_EQ(row->displayName(), QStringLiteral("Field t2"));
    EXPECT_EQ(row->luceneName(), QStringLiteral("t2"));
    // A new date value starts two weeks back at midnight; on 20 May it would be 6 May, 00:00.
    EXPECT_EQ(row->inputData().toDateTime(), QDateTime(QDate::currentDate().addDays(-14), QTime(0, 0)));
    EXPECT_TRUE(row->isComplete());
    row->setField(106);
    EXPECT_EQ(items(row->comparatorSelector()),
              (QStringList{"equals", "does not equal", "is bigger than", "is smaller than"}));

    // A field the selector does not hold: the placeholder, and nothing emitted.
    selected.clear();
    // This valid change emits once. The count must still be 1 after the unknown id 555, which
    // proves that falling back to the placeholder is silent.
    row->setField(104);
    EXPECT_EQ(selected.count(), 1);
    row->setField(555);
    EXPECT_EQ(row->fieldId(), 0);
    EXPECT_EQ(selected.count(), 1);
    EXPECT_FALSE(row->comparatorSelector()->isEnabled());
    EXPECT_FALSE(row->isComplete());
    EXPECT_EQ(row->displayName(), QString());
    EXPECT_EQ(row->luceneName(), QString());
    // A comparator the field does not offer leaves none chosen.
    row->setField(101);
    // Field 101 holds text and does not offer "greater". The earlier choice is not kept: the
    // comparator reads 0 and the row becomes incomplete.
    row->setComparator(eComparatorGreater);
    EXPECT_EQ(row->comparator(), 0);
    EXPECT_FALSE(row->isComplete());
}

TEST(QueryTermWidget, ADateSurvivesTheChangeOfEditor)
{
    auto const row = makeRow();
    row->setField(102);
    // A time other than midnight is needed to see whether it gets lost on the way through the
    // date-only editor.
    QDateTime const when(QDate(2021, 3, 4), QTime(15, 16));
    row->setInputData(when);
    // A QPointer turns null when its widget is destroyed, so the end of the test can tell whether
    // the replaced editor is really gone.
    QPointer<QWidget> const first = row->valueWidget();
    // "is" and "is not" show the date alone.
    row->setComparator(eComparatorEqual);
    ASSERT_STREQ(row->valueWidget()->metaObject()->className(), "QDateEdit");
    // Only the date is compared, as this editor does not show the time.
    EXPECT_EQ(row->inputData().toDateTime().date(), when.date());
    QWidget* const dateEditor = row->valueWidget();
    row->setComparator(eComparatorNotEqual);
    // "is" and "is not" share one editor, so switching between them must keep the same widget and
    // not build a new one.
    EXPECT_EQ(row->valueWidget(), dateEditor);
    row->setComparator(eComparatorLess);
    ASSERT_STREQ(row->valueWidget()->metaObject()->className(), "QDateTimeEdit");
    // The date is carried over but the time is not restored: 4 March 2021 15:16 went into the date
    // editor and comes back as 4 March 2021 00:00.
    EXPECT_EQ(row->inputData().toDateTime(), QDateTime(when.date(), QTime(0, 0)));
    QWidget* const timed = row->valueWidget();
    row->setComparator(eComparatorGreater);
    EXPECT_EQ(row->valueWidget(), timed);
    // The replaced editors leave with the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The test runs no event loop, so the deferred deletions were dispatched by hand just before
    // this check.
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(qobject_cast<QDateTimeEdit*>(timed)->calendarPopup());
}

TEST(QueryTermWidget, MachineValuesByComparator)
{
    auto const row = makeRow();
    row->setField(104);
    auto* const nodes = qobject_cast<QComboBox*>(row->valueWidget());
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(row->comparator(), int(eComparatorEqual));
    // The local machine is the starting value, so a new machine row is complete without any input.
    EXPECT_EQ(row->inputData(), QVariant(QueryBuilderTest::localMachine()));
    EXPECT_TRUE(row->isComplete());
    row->setInputData(QStringLiteral("other@0007"));
    EXPECT_EQ(row->inputData().toString(), QStringLiteral("other@0007"));
    row->setInputData(QStringLiteral("missing@1"));
    // An unknown machine clears the choice instead of leaving "other@0007" selected, and the row
    // becomes incomplete.
    EXPECT_FALSE(row->inputData().isValid());
    EXPECT_FALSE(row->isComplete());
    row->setComparator(eComparatorNotEqual);
    // "Equal" and "not equal" use the same combo box, so the pointer must not change.
    EXPECT_EQ(row->valueWidget(), nodes);
    row->setComparator(eComparatorStartsWith);
    auto* const line = qobject_cast<QLineEdit*>(row->valueWidget());
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->text().isEmpty());
    EXPECT_FALSE(row->isComplete());
    row->setComparator(eComparatorInGroup);
    auto* const groupBox = qobject_cast<QComboBox*>(row->valueWidget());
    ASSERT_NE(groupBox, nullptr);
    EXPECT_EQ(items(groupBox), (QStringList{"Laptops", "Servers"}));
    // The first group in sorted order is preselected.
    EXPECT_EQ(row->inputData(), QVariant(QStringLiteral("Laptops")));
    row->setInputData(QStringLiteral("Servers"));
    EXPECT_EQ(row->inputData(), QVariant(QStringLiteral("Servers")));
}

TEST(QueryTermWidget, TextsNumbersSizesAndValueLists)
{
    auto const row = makeRow();
    row->setField(101);
    auto* const line = qobject_cast<QLineEdit*>(row->valueWidget());
    ASSERT_NE(line, nullptr);
    // Empty text reads back as a null value, not as a list with one empty string, and this leaves
    // the row incomplete.
    EXPECT_TRUE(row->inputData().isNull());
    EXPECT_FALSE(row->isComplete());
    line->setText(QStringLiteral("one;;two"));
    // Text is split at each semicolon and empty parts are kept, so "one;;two" gives three entries
    // with an empty one in the middle. Putting a list back joins it with the same separator.
    EXPECT_EQ(row->inputData().toStringList(), (QStringList{"one", "", "two"}));
    EXPECT_TRUE(row->isComplete());
    row->setInputData(QStringList{"a", "b"});
    EXPECT_EQ(line->text(), QStringLiteral("a;b"));
    QSignalSpy returned(row.get(), &QueryTermWidget::returnPressed);
    // Return pressed in the line edit must come out as the row's own returnPressed signal.
    QTest::keyClick(line, Qt::Key_Return);
    EXPECT_EQ(returned.count(), 1);

    row->setField(107);
    auto* const spin = qobject_cast<QSpinBox*>(row->valueWidget());
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->minimum(), 0);
    EXPECT_EQ(spin->maximum(), 999999999);
    row->setInputData(1000000000);
    // The spin box clamps to its maximum, so 1000000000 is stored as 999999999.
    EXPECT_EQ(row->inputData().toInt(), 999999999);

    row->setField(106);
    row->setInputData(quint64(5) << 30);
    // 5 << 30 is 5368709120, more than 32 bits can hold, which is why the value is widened before
    // the shift and read back as a 64-bit number.
    EXPECT_EQ(row->inputData().toULongLong(), quint64(5368709120));

    // Types 8 and 10 share the same value list, so one set of checks covers both. The box is
    // fetched anew in each pass because the field has changed.
    for (int type : {8, 10}) {
        row->setField(100 + type);
        auto* const values = qobject_cast<QComboBox*>(row->valueWidget());
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(items(values), (QStringList{"Low", "High"}));
        // The value is the list of stored codes behind the label, not the label itself; the first
        // entry, Low, stands for "1".
        EXPECT_EQ(row->inputData().toStringList(), QStringList{"1"});
        row->setInputData(QStringList{"3", "4"});
        EXPECT_EQ(row->inputData().toStringList(), (QStringList{"3", "4"}));
        // The whole list has to match an entry. "3" is only part of the entry for "3" and "4", so
        // nothing is selected and the index drops to -1.
        row->setInputData(QStringList{"3"});
        EXPECT_EQ(values->currentIndex(), -1);
        EXPECT_FALSE(row->isComplete());
    }
}

TEST(QueryTermWidget, TriggerDeleteEmitsEvenWithTheButtonDisabled)
{
    auto const row = makeRow();
    QSignalSpy deleted(row.get(), &QueryTermWidget::deleteRequested);
    row->setDeleteButtonStatus(false);
    // triggerDelete() emits the signal without depending on the button being enabled.
    row->triggerDelete();
    EXPECT_EQ(deleted.count(), 1);
    auto const alone = makeRow(true, true);
    // A row built without a delete button returns null here, and both calls below must cope with
    // that and emit nothing.
    EXPECT_EQ(alone->deleteButton(), nullptr);
    QSignalSpy none(alone.get(), &QueryTermWidget::deleteRequested);
    alone->triggerDelete();
    alone->setDeleteButtonStatus(true);
    EXPECT_EQ(none.count(), 0);
}

TEST(QueryTermWidget, TabAndBacktabThroughTheParts)
{
    // Built without a delete button, so Tab leaves the row straight from its last editor.
    auto* const row = makeRow(true, true).release();
    FocusWindow window(row);
    // Start from the widget before the row. press(true) sends Tab and press(false) Backtab, and
    // each result is compared with the widget expected to have the focus.
    window.mpoBefore->setFocus(Qt::OtherFocusReason);
    // A blank row: only its field selector takes the focus.
    EXPECT_EQ(FocusWindow::press(true), row->fieldSelector());
    // The disabled comparator and value widgets are skipped, so the second Tab already leaves the
    // row.
    EXPECT_EQ(FocusWindow::press(true), window.mpoAfter);
    EXPECT_EQ(FocusWindow::press(false), row->fieldSelector());
    EXPECT_EQ(FocusWindow::press(false), window.mpoBefore);

    // The focus is back on mpoBefore here, and choosing a field enables the other two parts, so
    // the row now has three stops in each direction.
    row->setField(101);
    EXPECT_EQ(FocusWindow::press(true), row->fieldSelector());
    EXPECT_EQ(FocusWindow::press(true), row->comparatorSelector());
    EXPECT_EQ(FocusWindow::press(true), row->valueWidget());
    EXPECT_EQ(FocusWindow::press(true), window.mpoAfter);
    EXPECT_EQ(FocusWindow::press(false), row->valueWidget());
    EXPECT_EQ(FocusWindow::press(false), row->comparatorSelector());
    EXPECT_EQ(FocusWindow::press(false), row->fieldSelector());
    EXPECT_EQ(FocusWindow::press(false), window.mpoBefore);
    // Holding the focus itself, the row hands Backtab to its value editor.
    row->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(FocusWindow::press(false), row->valueWidget());

    // The size editor inside the row.
    row->setField(106);
    auto* const size = qobject_cast<MemorySizeWidget*>(row->valueWidget());
    ASSERT_NE(size, nullptr);
    // Starting at the comparator makes the next Tab enter the size editor, whose number and unit
    // boxes are separate stops.
    row->comparatorSelector()->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(FocusWindow::press(true), size->numberBox());
    EXPECT_EQ(FocusWindow::press(true), size->unitBox());
    EXPECT_EQ(FocusWindow::press(true), window.mpoAfter);
    EXPECT_EQ(FocusWindow::press(false), size->unitBox());
    EXPECT_EQ(FocusWindow::press(false), size->numberBox());
    EXPECT_EQ(FocusWindow::press(false), row->comparatorSelector());
}

// A row paints its own background, gaps between its fields included: the
// query builder it sits in paints none, and the gaps showed stale pixels.
TEST(QueryTermWidget, PaintsItsOwnBackgroundBetweenItsFields)
{
    QueryTermWidget row(false);
    row.resize(400, 24);
    QApplication::sendPostedEvents();
    // The row is never shown, so its layout is activated by hand; otherwise the field geometry
    // used below might not be set yet.
    row.layout()->activate();
    QPixmap target(row.size());
    // Magenta marks pixels that nobody painted: whatever the row leaves out keeps this colour.
    target.fill(Qt::magenta);
    // Only what the row itself paints; no window background is asked for.
    row.render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    QImage const image = target.toImage();
    QWidget const* const field = row.findChild<GroupComboBox*>();
    ASSERT_NE(field, nullptr);
    // QRect::right() is the last column inside the field, so adding 2 lands on the second column
    // beyond it. A field covering x 0 to 99 gives x = 101.
    QPoint const gap(field->geometry().right() + 2, row.height() / 2);
    // The point must lie inside the row, or pixelColor() would have no valid pixel to read.
    ASSERT_LT(gap.x(), row.width());
    EXPECT_NE(image.pixelColor(gap), QColor(Qt::magenta));
    // Not being magenta is not enough: the gap must have exactly the row's own window colour.
    EXPECT_EQ(image.pixelColor(gap), row.palette().color(QPalette::Window));
}
