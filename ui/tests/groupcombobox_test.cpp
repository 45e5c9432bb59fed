// The grouped field selector: positions read from a layout file, titles that
// cannot be chosen, a malformed file and the plain list.

#include "ui/groupcombobox.h"
#include "ui/tests/querybuilder_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

namespace {

// Replaces a file of the same name in the scratch directory. The local QFile closes on return,
// which flushes the text, so a reader opening the returned path finds the whole layout.
QString writeLayout(QString const& name, QByteArray const& text)
{
    QString const path = QueryBuilderTest::scratch().filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
}

// The line breaks and indents between tags are text as well and take up positions, so reformatting
// this layout shifts the numbers the tests expect.
QByteArray const LAYOUT = "<layout>\n"
                          " <group title=\"First\">\n"
                          "  <item>12</item>\n"
                          "  <item>15</item>\n"
                          " </group>\n"
                          " <group title=\"Second\">\n"
                          "  <item>7</item>\n"
                          " </group>\n"
                          "</layout>\n";

// Ids 12, 15 and 7 occur in LAYOUT, 99 and 50 do not. "zeta" is added before "alpha", so the tests
// can tell insertion order from alphabetical order.
void fill(GroupComboBox& box)
{
    box.addItem(QStringLiteral("Field twelve"), 12);
    box.addItem(QStringLiteral("zeta"), 99);
    box.addItem(QStringLiteral("Field fifteen"), 15);
    box.addItem(QStringLiteral("Field seven"), 7);
    box.addItem(QStringLiteral("alpha"), 50);
}

// "text/kind/position" of every entry, in model order.
QStringList entries(GroupComboBox const& box)
{
    QStringList out;
    for (int row = 0; row < box.count(); ++row) {
        QModelIndex const index = box.model()->index(row, 0);
        // Kind 0 is a normal entry, 1 a title and 2 a field under a title; position -1 marks an
        // entry the layout does not place. "Field twelve/2/4" is thus a field under a title at
        // position 4.
        out << QStringLiteral("%1/%2/%3")
                   .arg(index.data().toString())
                   .arg(index.data(eGroupItemKindRole).toInt())
                   .arg(index.data(eGroupItemPositionRole).toInt());
    }
    return out;
}

} // namespace

// The count starts at 1 with the white space after the layout tag; the title "First" takes 2, the
// next white space 3 and the text 12 takes 4. Runs of white space are listed with id 0, while
// titles go to their own list, which is why 2 and 9 are absent from the order. The line break
// after the closing layout tag is not counted.
TEST(GroupComboBox, EveryTitleAttributeAndRunOfTextCountsOnePosition)
{
    GroupOrderList order;
    LayoutReader reader(order);
    EXPECT_TRUE(reader.read(writeLayout(QStringLiteral("positions.cfg"), LAYOUT)));
    GroupTitleList const titles{{QStringLiteral("First"), 2}, {QStringLiteral("Second"), 9}};
    EXPECT_EQ(reader.titles(), titles);
    GroupOrderList const expected{{0, 1}, {0, 3},  {12, 4}, {0, 5},  {15, 6},  {0, 7},
                                  {0, 8}, {0, 10}, {7, 11}, {0, 12}, {0, 13}};
    EXPECT_EQ(order, expected);
}

// The title takes position 1. The character reference gives the digit 2, so the three pieces join
// to 123 at position 2; counting pieces separately would give three entries.
TEST(GroupComboBox, TextBrokenByEntitiesAndCdataIsOneRun)
{
    GroupOrderList order;
    LayoutReader reader(order);
    EXPECT_TRUE(reader.read(writeLayout(QStringLiteral("runs.cfg"),
                                        "<l><group title=\"T\"><item>1&#50;<![CDATA[3]]></item></group></l>")));
    EXPECT_EQ(order, (GroupOrderList{{123, 2}}));
}

// Sorting goes by position: the two unlisted entries share -1 and keep their insertion order, then
// come 2, 4, 6, 9 and 11. Titles are inserted as rows of their own, so five fields become seven
// entries.
TEST(GroupComboBox, FieldsFollowTheirTitlesAfterTheUnlistedOnes)
{
    GroupComboBox box;
    fill(box);
    box.applyLayoutFile(writeLayout(QStringLiteral("layout.cfg"), LAYOUT));
    box.model()->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(entries(box), (QStringList{"zeta/0/-1", "alpha/0/-1", "First/1/2", "Field twelve/2/4",
                                         "Field fifteen/2/6", "Second/1/9", "Field seven/2/11"}));
    // Titles cannot be chosen; fields can.
    for (int row = 0; row < box.count(); ++row) {
        QModelIndex const index = box.model()->index(row, 0);
        bool const title = index.data(eGroupItemKindRole).toInt() == eGroupItemTitle;
        EXPECT_EQ(bool(box.model()->flags(index) & Qt::ItemIsSelectable), !title) << row;
        EXPECT_EQ(bool(box.model()->flags(index) & Qt::ItemIsEnabled), !title) << row;
    }
}

// The wrong closing tag comes after the text 15 was read, so "First" at 1, id 12 at 2 and id 15 at
// 3 stand. The second group is not reached, and "Field seven" stays with the unlisted entries at
// -1.
TEST(GroupComboBox, AMalformedFileKeepsWhatWasReadBeforeTheError)
{
    GroupComboBox box;
    fill(box);
    box.applyLayoutFile(writeLayout(QStringLiteral("broken.cfg"),
                                    "<l><group title=\"First\"><item>12</item><item>15</oops>"
                                    "<group title=\"Second\"><item>7</item></group></l>"));
    box.model()->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(entries(box), (QStringList{"zeta/0/-1", "Field seven/0/-1", "alpha/0/-1", "First/1/1",
                                         "Field twelve/2/2", "Field fifteen/2/3"}));
}

TEST(GroupComboBox, AnEmptyPathOrAMissingFileLeavesThePlainList)
{
    GroupComboBox box;
    fill(box);
    box.applyLayoutFile(writeLayout(QStringLiteral("again.cfg"), LAYOUT));
    // A later empty path makes every entry normal again; the titles stay as entries.
    box.applyLayoutFile(QString());
    for (int row = 0; row < box.count(); ++row) {
        EXPECT_EQ(box.model()->index(row, 0).data(eGroupItemKindRole).toInt(), eGroupItemNormal);
        EXPECT_EQ(box.model()->index(row, 0).data(eGroupItemPositionRole).toInt(), -1);
    }

    GroupComboBox plain;
    fill(plain);
    plain.applyLayoutFile(QString());
    plain.model()->sort(0, Qt::AscendingOrder);
    // With -1 everywhere the sort has nothing to order by, so the entries stay as they were added.
    EXPECT_EQ(entries(plain), (QStringList{"Field twelve/0/-1", "zeta/0/-1", "Field fifteen/0/-1",
                                           "Field seven/0/-1", "alpha/0/-1"}));
    GroupComboBox missing;
    fill(missing);
    missing.applyLayoutFile(QueryBuilderTest::scratch().filePath(QStringLiteral("none.cfg")));
    // Five entries means that a file that cannot be opened adds no titles.
    EXPECT_EQ(missing.count(), 5);
}

// Title A takes 1, the first 7 takes 2, title B takes 3 and the second 7 takes 4, which replaces
// 2. Title A stays although no field is left under it, and id 404, which no entry has, adds
// nothing. The four skipped entries are the unlisted ones.
TEST(GroupComboBox, AnIdListedTwiceTakesTheLaterPosition)
{
    GroupComboBox box;
    fill(box);
    box.applyLayoutFile(writeLayout(QStringLiteral("twice.cfg"),
                                    "<l><group title=\"A\"><item>7</item></group>"
                                    "<group title=\"B\"><item>7</item><item>404</item></group></l>"));
    box.model()->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(entries(box).mid(4), (QStringList{"A/1/1", "B/1/3", "Field seven/2/4"}));
}

namespace {

// The leftmost column the delegate paints for the entry; -1 when it paints nothing.
int leftmostInk(GroupComboBoxItemDelegate const& delegate, QModelIndex const& index)
{
    // The delegate paints on a white image, which is then searched column by column from the left,
    // so the first pixel that is not white gives the x where the text begins.
    QImage image(200, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.font = QApplication::font();
    option.fontMetrics = QFontMetrics(option.font);
    option.palette = QApplication::palette();
    delegate.paint(&painter, option, index);
    painter.end();
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != QColor(Qt::white).rgb())
                return x;
        }
    }
    return -1;
}

} // namespace

// The three rows carry the same text, so their first letter has the same side bearing and the
// difference between the plain and the child row is the indent alone.
TEST(GroupComboBox, TitlesAreDrawnPlainAndTheirFieldsIndented)
{
    GroupComboBoxItemModel model;
    model.addHeaderItem(QStringLiteral("Title"), 1);
    auto* const normal = new QStandardItem(QStringLiteral("Title"));
    model.appendRow(normal);
    auto* const child = new QStandardItem(QStringLiteral("Title"));
    child->setData(eGroupItemChild, eGroupItemKindRole);
    model.appendRow(child);
    GroupComboBoxItemDelegate delegate;
    EXPECT_EQ(leftmostInk(delegate, QModelIndex()), -1);
    int const title = leftmostInk(delegate, model.index(0, 0));
    int const plain = leftmostInk(delegate, model.index(1, 0));
    int const indented = leftmostInk(delegate, model.index(2, 0));
    EXPECT_GE(title, 0);
    ASSERT_GE(plain, 0);
    // If the plain row began at column 3, the child would have to begin at 13.
    EXPECT_EQ(indented, plain + 10);
    EXPECT_EQ(model.index(0, 0).data(eGroupItemKindRole).toInt(), eGroupItemTitle);
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEnabled);
}
