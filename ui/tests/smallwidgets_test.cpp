// The tabbed frame and the small widgets every screen shares.

#include "filtertools/capturebrowse/columncontextmenu.h"
#include "ui/aboutbox.h"
#include "ui/deletabletree.h"
#include "ui/displaycheckbox.h"
#include "ui/inputdialog.h"
#include "ui/policycheckbox.h"
#include "ui/stablesortproxymodel.h"
#include "ui/tabbedframe.h"
#include "ui/tests/consoletest.h"
#include "ui/titledframe.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTableView>
#include <QTest>

#include <memory>
#include <vector>

// Tabs are addressed by index here, in the order in which they were added, and setTabsEnabled is
// the one call that goes by the page name given last to addTab. An index without a page must be
// harmless for getters and setters alike.
TEST(TabbedFrame, PagesByIndexAndOutOfRange)
{
    TabbedFrame frame;
    for (int i = 0; i < 3; ++i) {
        // addTab returns the index of the new tab, so the expected value is i. Each of the three
        // flags is true for just one tab: the first for tab 0, the second for tab 1, the third for
        // tab 2. A frame that mixed them up would fail one of the three flag checks after the
        // loop.
        EXPECT_EQ(frame.addTab(QStringLiteral("tab%1").arg(i), QStringLiteral("title%1").arg(i), QString(), i == 0,
                               i == 1, i == 2, i == 2 ? QStringLiteral("shared") : QStringLiteral("page%1").arg(i)),
                  i);
        frame.setTabData(i, i * 10, Qt::UserRole + 3);
    }
    // The fourth tab repeats the page name of tab 2, which setTabsEnabled needs below. It also
    // makes 4 the first index past the end.
    frame.addTab(QStringLiteral("tab3"), QStringLiteral("title3"), QString(), false, false, false, QStringLiteral("shared"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frame.tabData(i, Qt::UserRole + 3).toInt(), i * 10);
        EXPECT_EQ(frame.tabTitle(i), QStringLiteral("title%1").arg(i));
        EXPECT_EQ(frame.tabText(i), QStringLiteral("tab%1").arg(i));
        EXPECT_NE(frame.tabWorkingArea(i), nullptr);
    }
    EXPECT_TRUE(frame.tabKeepsWidget(0));
    EXPECT_TRUE(frame.tabHasNoValues(1));
    EXPECT_TRUE(frame.tabValuesRequired(2));

    // An index without a page.
    for (int index : {-1, 4, 99}) {
        // -1 lies below the range, 4 equals count() and is the nearest miss above it, and 99 is
        // far outside. Getters answer with null, an empty string, false or an invalid QVariant.
        EXPECT_EQ(frame.tabWorkingArea(index), nullptr);
        EXPECT_EQ(frame.tabTitle(index), QString());
        EXPECT_FALSE(frame.tabKeepsWidget(index));
        EXPECT_FALSE(frame.tabHasNoValues(index));
        EXPECT_FALSE(frame.tabValuesRequired(index));
        EXPECT_FALSE(frame.tabData(index, Qt::UserRole + 3).isValid());
        // The setters return nothing to compare: the test passes here if they come back without
        // touching a page that is not there.
        frame.setTabTitle(index, QStringLiteral("x"));
        frame.setTabData(index, 1, Qt::UserRole);
    }

    // The spy is made after the tabs were added, so the count covers the setCurrentTab calls
    // alone.
    QSignalSpy changed(&frame, &TabbedFrame::currentChanged);
    frame.setCurrentTab(2);
    EXPECT_EQ(frame.currentIndex(), 2);
    EXPECT_EQ(changed.count(), 1);
    // Both bounds are tried, -1 and count(), which is 4. The current tab stays 2 and no second
    // signal is sent.
    frame.setCurrentTab(-1);
    frame.setCurrentTab(frame.count());
    EXPECT_EQ(frame.currentIndex(), 2);
    EXPECT_EQ(changed.count(), 1);

    // A name that no tab carries gives false and switches nothing. "shared" gives true and
    // switches tabs 2 and 3 together, while tab 1 with its own page name stays enabled.
    EXPECT_FALSE(frame.setTabsEnabled(QStringLiteral("nobody"), false));
    EXPECT_TRUE(frame.tabBar()->isTabEnabled(0));
    EXPECT_TRUE(frame.setTabsEnabled(QStringLiteral("shared"), false));
    EXPECT_FALSE(frame.tabBar()->isTabEnabled(2));
    EXPECT_FALSE(frame.tabBar()->isTabEnabled(3));
    EXPECT_TRUE(frame.tabBar()->isTabEnabled(1));

    // A QPointer turns null when its object is destroyed. That it is still set at the end shows
    // that removeAllTabs takes the tabs away without destroying their working areas on the spot.
    QPointer<QFrame> const area = frame.tabWorkingArea(1);
    frame.removeAllTabs();
    EXPECT_EQ(frame.count(), 0);
    EXPECT_FALSE(area.isNull());
}

TEST(DeletableTree, KeysMenusAndMatchingChildren)
{
    DeletableTree bare;
    EXPECT_EQ(bare.contextMenu(), nullptr);
    QAction action(QStringLiteral("Remove"), nullptr);
    // The menu group holds a plain pointer to the action on the stack. The action is declared
    // before the tree and so outlives it.
    DeletableTree tree(MenuActionsList{boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("group_list"), {&action}})});
    ASSERT_NE(tree.contextMenu(), nullptr);
    EXPECT_EQ(tree.contextMenu()->actions().size(), 1);

    QSignalSpy deleted(&tree, &DeletableTree::deleteSelectedItems);
    // The tree has no items yet, so both keys send the signal whether or not anything is selected.
    QTest::keyClick(&tree, Qt::Key_Delete);
    QTest::keyClick(&tree, Qt::Key_Backspace);
    EXPECT_EQ(deleted.count(), 2);

    auto* const root = new QTreeWidgetItem(&tree, {QStringLiteral("root")});
    // Removed items are not deleted: the test keeps them to delete them.
    std::vector<std::unique_ptr<QTreeWidgetItem>> removed;
    // The children of root are a, x, x, b, all with the value 5 under UserRole. The two x stand
    // side by side so that a removal loop which steps on after taking one out would miss the
    // second.
    for (char const* text : {"a", "x", "x", "b"}) {
        auto* const child = new QTreeWidgetItem(root, {QString::fromLatin1(text)});
        child->setData(0, Qt::UserRole, 5);
        // From here the vector owns both x items although root still lists them. They must have
        // left root before root is deleted at the end, or they would be deleted twice.
        if (text[0] == 'x')
            removed.emplace_back(child);
    }
    // This x sits one level lower, under b, to tell a search of the direct children from one of
    // the whole subtree.
    auto* const deep = new QTreeWidgetItem(root->child(3), {QStringLiteral("x")});
    deep->setData(0, Qt::UserRole, 5);
    EXPECT_TRUE(tree.isTopLevelItem(root));
    EXPECT_FALSE(tree.isTopLevelItem(root->child(0)));
    // The text matches but the value 6 does not: both must agree for a match.
    EXPECT_FALSE(tree.hasMatchingChild(QStringLiteral("x"), root, 6, Qt::UserRole, 0, true));
    // The last argument false limits the removal to direct children: four become two, a and b. The
    // deep x is left, so the recursive search still finds it and the flat one does not.
    tree.removeMatchingChildren(QStringLiteral("x"), root, 5, Qt::UserRole, 0, false);
    EXPECT_EQ(root->childCount(), 2);
    EXPECT_TRUE(tree.hasMatchingChild(QStringLiteral("x"), root, 5, Qt::UserRole, 0, true));
    EXPECT_FALSE(tree.hasMatchingChild(QStringLiteral("x"), root, 5, Qt::UserRole, 0, false));
    tree.removeMatchingChildren(QStringLiteral("x"), root, 5, Qt::UserRole, 0, true);
    EXPECT_FALSE(tree.hasMatchingChild(QStringLiteral("x"), root, 5, Qt::UserRole, 0, true));
    // Removal only detached the item, so the test deletes it. The same holds for a and root below;
    // b goes with root as its child.
    delete deep;

    EXPECT_FALSE(tree.removeItem(nullptr));
    QTreeWidgetItem* const a = root->child(0);
    EXPECT_TRUE(tree.removeItem(a));
    EXPECT_EQ(root->childCount(), 1);
    delete a;
    EXPECT_TRUE(tree.removeItem(root));
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    delete root;
}

TEST(DisplayCheckBox, TheMouseDoesNotChangeIt)
{
    DisplayCheckBox box(QStringLiteral("shown"));
    box.show();
    // The click is tried from both states, since a box that could only be cleared, or only be
    // ticked, by the mouse would pass one of them. setChecked from code still works.
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_FALSE(box.isChecked());
    box.setChecked(true);
    QTest::mouseClick(&box, Qt::LeftButton);
    EXPECT_TRUE(box.isChecked());
    EXPECT_EQ(box.palette().color(QPalette::Base), QColor(240, 240, 240));
}

TEST(PolicyCheckBox, LinkedBoxesAndParentState)
{
    PolicyCheckBox parent(QStringLiteral("All"), QStringLiteral("Everything"), QStringLiteral("ops"));
    PolicyCheckBox first(QStringLiteral("One"), QStringLiteral("One"), QString(), &parent);
    PolicyCheckBox second(QStringLiteral("Two"), QStringLiteral("Two"), QString(), &parent);
    // Needed for the PartiallyChecked state used further down.
    second.setTristate(true);
    parent.addLinkedButton(&first);
    parent.addLinkedButton(&second);
    // A null button is ignored, so the list stays at two.
    parent.addLinkedButton(nullptr);
    EXPECT_EQ(parent.linkedButtons().size(), 2);

    QSignalSpy named(&parent, &PolicyCheckBox::stateChanged);
    QSignalSpy tabs(&parent, &PolicyCheckBox::setOperationTabState);
    // The second box is disabled before the state is handed down, and propagateStateToChildren
    // passes over it: only the first box follows the parent.
    second.setEnabled(false);
    parent.setChecked(true);
    ASSERT_EQ(named.count(), 1);
    EXPECT_EQ(named.at(0).at(1).toString(), QStringLiteral("Everything"));
    ASSERT_EQ(tabs.count(), 1);
    EXPECT_EQ(tabs.at(0).at(0).toString(), QStringLiteral("ops"));
    EXPECT_TRUE(tabs.at(0).at(1).toBool());
    parent.propagateStateToChildren();
    EXPECT_TRUE(first.isChecked());
    EXPECT_FALSE(second.isChecked());

    first.setChecked(false);
    // A QCheckBox reports isChecked() for a partly checked state too, yet the parent ends up
    // unchecked: setParentState counts full ticks only. Once the second box is fully checked, that
    // one tick is enough, though the first is clear and the second is disabled.
    second.setCheckState(Qt::PartiallyChecked);
    first.setParentState();
    EXPECT_FALSE(parent.isChecked());
    second.setCheckState(Qt::Checked);
    first.setParentState();
    EXPECT_TRUE(parent.isChecked());

    // A null string does not replace the name or the keywords set at construction.
    parent.setPolicyName(QString());
    parent.setKeywords(QString());
    parent.setParentCheckBox(nullptr);
    EXPECT_EQ(parent.policyName(), QStringLiteral("Everything"));
    EXPECT_EQ(parent.keywords(), QStringLiteral("ops"));
}

TEST(InputDialog, OkFollowsTheTextAndTheResultFollowsEveryEdit)
{
    QString result = QStringLiteral("unchanged");
    // The dialog keeps a reference to the caller's string and writes the start text into it while
    // being built, so "unchanged" is gone before anything is typed. The string must outlive the
    // dialog.
    InputDialog dialog(nullptr, QStringLiteral("Name:"), result, QString());
    EXPECT_EQ(result, QString());
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    dialog.lineEdit()->setText(QStringLiteral("abc"));
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_EQ(result, QStringLiteral("abc"));
    dialog.lineEdit()->clear();
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Input text"));

    QString initial;
    InputDialog filled(nullptr, QStringLiteral("Name:"), initial, QStringLiteral("start"));
    EXPECT_EQ(initial, QStringLiteral("start"));
    EXPECT_TRUE(filled.okButton()->isEnabled());
    // The start text comes up selected, so the first key typed replaces it.
    EXPECT_EQ(filled.lineEdit()->selectedText(), QStringLiteral("start"));
    filled.lineEdit()->setText(QStringLiteral("typed"));
    // Cancel does not restore the string. A caller that needs the old value after a cancel must
    // have kept a copy.
    filled.cancelButton()->click();
    EXPECT_EQ(initial, QStringLiteral("typed"));
}

TEST(ColumnContextMenu, ListsColumnsInScreenOrderAndTogglesThem)
{
    QStandardItemModel model(1, 3);
    model.setHorizontalHeaderLabels({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    QTableView view;
    view.setModel(&model);
    ColumnContextMenu menu;
    menu.setHeader(view.horizontalHeader());
    auto texts = [&menu] {
        QStringList out;
        for (QAction* action : menu.actions())
            out << action->text();
        return out;
    };
    EXPECT_EQ(texts(), QStringList({"A", "B", "C"}));
    // moveSection takes visual positions: the third column moves to the front, giving C, A, B. The
    // menu follows without a call to refresh.
    view.horizontalHeader()->moveSection(2, 0);
    EXPECT_EQ(texts(), QStringList({"C", "A", "B"}));
    // B is third in the menu but keeps logical index 1, and isSectionHidden takes the logical
    // index. The action's check mark is set first because showOrHideColumn reads the wanted state
    // from it.
    QAction* const b = menu.actions().at(2);
    b->setChecked(false);
    menu.showOrHideColumn(b);
    EXPECT_TRUE(view.horizontalHeader()->isSectionHidden(1));
    menu.refresh();
    // The action is fetched again by its position, so that the test does not depend on the old
    // pointer surviving refresh.
    QAction* const again = menu.actions().at(2);
    EXPECT_FALSE(again->isChecked());
    again->setChecked(true);
    menu.showOrHideColumn(again);
    EXPECT_FALSE(view.horizontalHeader()->isSectionHidden(1));
    EXPECT_EQ(view.horizontalHeader()->contextMenuPolicy(), Qt::CustomContextMenu);
}

TEST(AboutBox, FixedSizeTextShownWholeAndOkAccepts)
{
    QPixmap picture(48, 48);
    picture.fill(Qt::darkGreen);
    QString const text = QStringLiteral("Quarn Keldram Ver 2.2.11698 RC0610\n2010-08-05 09:11:08");
    AboutBox box(picture, QStringLiteral("About Keldram"), text);
    box.show();
    EXPECT_EQ(box.size(), QSize(300, 150));
    EXPECT_EQ(box.minimumSize(), box.maximumSize());
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About Keldram"));
    QLabel* shown = nullptr;
    // The label is looked up by its text, as the box may hold other labels, such as one for the
    // picture.
    for (QLabel* label : box.findChildren<QLabel*>())
        if (label->text() == text)
            shown = label;
    ASSERT_NE(shown, nullptr);
    // Every line of the text fits the label: nothing is cut off.
    EXPECT_LE(shown->minimumSizeHint().width(), shown->width());
    EXPECT_LE(shown->heightForWidth(shown->width()), shown->height());
    QPushButton* const ok = box.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_EQ(ok->size(), QSize(100, 30));
    ok->click();
    EXPECT_EQ(box.result(), QDialog::Accepted);
}

// Rows whose keys tie keep the source's order, both ways and while one of
// them is ticked again and again; rows of different keys still sort.
TEST(StableSortProxyModel, RowsOfEqualKeysKeepTheirOrderWhileTheyChange)
{
    QStandardItemModel source;
    for (char const* name : {"b", "a", "b", "b", "c", "a"}) {
        auto* const item = new QStandardItem(QString::fromLatin1(name));
        item->setCheckable(true);
        // rowCount() is read before the row is appended, so each item carries its own source row,
        // 0 to 5, by which rows of the same name can be told apart.
        item->setData(source.rowCount(), Qt::UserRole);
        source.appendRow(item);
    }
    StableSortProxyModel proxy;
    proxy.setSourceModel(&source);
    auto const order = [&proxy] {
        QList<int> rows;
        for (int row = 0; row < proxy.rowCount(); ++row)
            rows << proxy.index(row, 0).data(Qt::UserRole).toInt();
        return rows;
    };
    proxy.sort(0, Qt::AscendingOrder);
    // The a rows are 1 and 5, the b rows 0, 2 and 3, and c is 4.
    EXPECT_EQ(order(), (QList<int>{1, 5, 0, 2, 3, 4}));
    for (int tick = 0; tick < 4; ++tick) {
        // Three rows of the b group and one of the a group are toggled in turn. Each change makes
        // the source report changed data, on which a sorting proxy may place the row anew, so the
        // order is checked after every single one.
        for (int row : {0, 2, 3, 1}) {
            QStandardItem* const item = source.item(row);
            item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            EXPECT_EQ(order(), (QList<int>{1, 5, 0, 2, 3, 4})) << "tick " << tick << " of row " << row;
        }
    }
    proxy.sort(0, Qt::DescendingOrder);
    // Descending order turns the groups round, c before b before a, but not the rows within a
    // group: b stays 0, 2, 3.
    EXPECT_EQ(order(), (QList<int>{4, 0, 2, 3, 1, 5}));
    source.item(2)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(order(), (QList<int>{4, 0, 2, 3, 1, 5}));
}
