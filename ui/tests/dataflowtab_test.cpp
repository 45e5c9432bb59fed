// The section tab bar: current tab, scrolling, the "+" button and menus.

#include "ui/dataflowtab.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

// Points the home and the registry at a temporary directory. Both variables have to be set before
// FixedPath::initialize() reads them.
void prepareConsoleTests()
{
    // Static, because the directory is deleted with this object and the tests need it long after
    // this function has returned.
    static QTemporaryDir home;
    qputenv("QUARN_HOME", home.path().toUtf8());
    qputenv("QUARN_REGISTRY", (home.path() + QStringLiteral("/registry.cfg")).toUtf8());
    // The console's installed images, as the build made them.
    QDir().mkpath(home.path() + QStringLiteral("/resources"));
    // The first argument is the existing directory, the second the link to create. The link can
    // only be made once its parent directory exists, hence the mkpath before it.
    QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), home.path() + QStringLiteral("/resources/gui"));
    Quarn::FixedPath::initialize();
}

namespace {

// Records the menus it is asked to run instead of running them.
class RecordingTab : public DataFlowTab {
public:
    using DataFlowTab::DataFlowTab;
    // Menus in the order in which they were requested, so a test can compare the whole sequence at
    // once.
    QList<QMenu*> mtRun;

protected:
    void runMenu(QMenu* menu, QPoint const&) override { mtRun << menu; }
};

// grab() renders the widget immediately, without showing it. Tests paint like this before they
// read the last visible tab, the arrows or the add button.
void paintNow(QWidget& widget)
{
    widget.grab();
}

// A tab that starts at x 2 and is 60 wide is clicked at x 32. The fixed y of 10 lies inside the
// bar's height of 22. The index must be valid, since tabX() gives -1 otherwise.
QPoint centreOfTab(DataFlowTab const& bar, int i)
{
    return QPoint(bar.tabX(i) + bar.tabWidth(i) / 2, 10);
}

} // namespace

TEST(DataFlowTab, FirstTabBecomesCurrentWithoutSignal)
{
    DataFlowTab bar(nullptr, MenuActionsList(), false);
    QSignalSpy changed(&bar, &DataFlowTab::currentChanged);
    // An index of -1 stands for no current tab, here and after a removal.
    EXPECT_EQ(bar.currentIndex(), -1);
    EXPECT_EQ(bar.addTab(QStringLiteral("One")), 0);
    EXPECT_EQ(bar.addTab(QStringLiteral("Two")), 1);
    EXPECT_EQ(bar.currentIndex(), 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(bar.height(), 22);
    EXPECT_TRUE(bar.hasMouseTracking());

    bar.setTabData(1, 42);
    bar.setTabText(1, QStringLiteral("Second"));
    EXPECT_EQ(bar.tabData(1).toInt(), 42);
    EXPECT_EQ(bar.tabText(1), QStringLiteral("Second"));
    // With two tabs, 2 is the first index past the end. Setters ignore such an index, and getters
    // answer with an empty text, invalid data or -1.
    for (int bad : {-1, 2, 7}) {
        bar.setTabText(bad, QStringLiteral("x"));
        bar.setTabData(bad, 1);
        bar.setTabIcons(bad, {});
        EXPECT_EQ(bar.tabText(bad), QString());
        EXPECT_FALSE(bar.tabData(bad).isValid());
        EXPECT_EQ(bar.tabX(bad), -1);
    }
    bar.setDefaultName(QStringLiteral("Section"));
    EXPECT_EQ(bar.defaultName(), QStringLiteral("Section"));
}

// Removing the current tab does not hand the role to a neighbour. "Two" moves down to index 0, yet
// the current index becomes -1. An index past the end removes nothing.
TEST(DataFlowTab, RemovalLeavesNoCurrentTab)
{
    DataFlowTab bar(nullptr, MenuActionsList(), false);
    bar.addTab(QStringLiteral("One"));
    bar.addTab(QStringLiteral("Two"));
    bar.removeTab(5);
    EXPECT_EQ(bar.count(), 2);
    EXPECT_EQ(bar.currentIndex(), 0);
    bar.removeTab(0);
    EXPECT_EQ(bar.count(), 1);
    EXPECT_EQ(bar.currentIndex(), -1);
    EXPECT_EQ(bar.tabText(0), QStringLiteral("Two"));
    bar.clear();
    EXPECT_EQ(bar.count(), 0);
    EXPECT_EQ(bar.currentIndex(), -1);
}

TEST(DataFlowTab, ClicksSelectAndAdd)
{
    DataFlowTab bar(nullptr, MenuActionsList(), false);
    // At 600 pixels both tabs and the add button fit, so no arrows appear and free space remains
    // on the right.
    bar.resize(600, 22);
    bar.addTab(QStringLiteral("One"));
    bar.addTab(QStringLiteral("Two"));
    paintNow(bar);
    QSignalSpy changed(&bar, &DataFlowTab::currentChanged);
    QSignalSpy added(&bar, &DataFlowTab::clickedAddTab);
    QSignalSpy doubled(&bar, &DataFlowTab::doubleClickedTab);

    EXPECT_EQ(bar.tabWidth(0), bar.fontMetrics().boundingRect(QStringLiteral("One")).width() + 35);
    // Tabs start 2 pixels from the left edge and follow each other without a gap. A text 25 wide
    // makes a tab of 60, so the next one starts at 62.
    EXPECT_EQ(bar.tabX(1), 2 + bar.tabWidth(0));
    EXPECT_EQ(bar.lastVisible(), 1);
    EXPECT_TRUE(bar.leftArrow().isEmpty());
    EXPECT_EQ(bar.addButton(), QRect(bar.tabX(1) + bar.tabWidth(1), 1, 20, 20));

    // The current tab: nothing.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, centreOfTab(bar, 0));
    EXPECT_EQ(changed.count(), 0);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, centreOfTab(bar, 1));
    ASSERT_EQ(changed.count(), 1);
    // The first recorded signal and its first argument, the index of the new tab.
    EXPECT_EQ(changed.at(0).at(0).toInt(), 1);
    // setCurrentIndex signals even for the current index.
    bar.setCurrentIndex(1);
    EXPECT_EQ(changed.count(), 2);

    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.addButton().center());
    EXPECT_EQ(added.count(), 1);
    QTest::mouseDClick(&bar, Qt::LeftButton, {}, centreOfTab(bar, 0));
    EXPECT_EQ(doubled.count(), 1);
    // x 590 lies beyond the last tab and the add button, so a double click there is not reported
    // as one on a tab.
    QTest::mouseDClick(&bar, Qt::LeftButton, {}, QPoint(590, 10));
    EXPECT_EQ(doubled.count(), 1);
}

// Read-only takes away the add button only; tabs can still be selected and the change is still
// signalled.
TEST(DataFlowTab, ReadOnlyBarHasNoAddButton)
{
    DataFlowTab bar(nullptr, MenuActionsList(), true);
    bar.resize(600, 22);
    bar.addTab(QStringLiteral("One"));
    bar.addTab(QStringLiteral("Two"));
    paintNow(bar);
    EXPECT_TRUE(bar.addButton().isEmpty());
    QSignalSpy added(&bar, &DataFlowTab::clickedAddTab);
    QSignalSpy changed(&bar, &DataFlowTab::currentChanged);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, centreOfTab(bar, 1));
    EXPECT_EQ(added.count(), 0);
    EXPECT_EQ(changed.count(), 1);
}

TEST(DataFlowTab, ArrowsScrollWithinTheTabs)
{
    DataFlowTab bar(nullptr, MenuActionsList(), false);
    for (int i = 0; i < 12; ++i)
        bar.addTab(QStringLiteral("Section %1").arg(i));
    // Room for about three tabs besides the 80 pixels the buttons keep.
    bar.resize(80 + 2 + bar.tabWidth(0) * 3 + bar.tabWidth(0) / 2, 22);
    paintNow(bar);
    // With tabs 100 wide the bar measures 80 + 2 + 300 + 50 = 432 pixels, leaving 352 for tabs.
    // Tab 2 ends at 302 and fits; tab 3 would end at 402 and does not.
    EXPECT_EQ(bar.firstVisible(), 0);
    EXPECT_EQ(bar.lastVisible(), 2);
    EXPECT_EQ(bar.leftArrow(), QRect(bar.width() - 40, 0, 20, 20));
    EXPECT_EQ(bar.rightArrow(), QRect(bar.width() - 20, 0, 20, 20));
    // The add button follows the last visible tab, not the last tab of the bar.
    EXPECT_EQ(bar.addButton().x(), bar.tabX(2) + bar.tabWidth(2));

    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.leftArrow().center());
    EXPECT_EQ(bar.firstVisible(), 0);
    // Twenty clicks are more than twelve tabs need, so the surplus ones test the stop at the end.
    // Scrolling halts with tabs 9 to 11 in view and does not go on until 11 stands alone. The bar
    // is repainted after each click, since the next click asks for the arrow's position again.
    for (int i = 0; i < 20; ++i) {
        QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.rightArrow().center());
        paintNow(bar);
    }
    EXPECT_EQ(bar.lastVisible(), 11);
    EXPECT_EQ(bar.firstVisible(), 9);
    for (int i = 0; i < 20; ++i) {
        QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.leftArrow().center());
        paintNow(bar);
    }
    EXPECT_EQ(bar.firstVisible(), 0);

    // Selecting a tab out of view brings it in over two paints.
    bar.setCurrentIndex(10);
    paintNow(bar);
    paintNow(bar);
    // Only the range is checked: tab 10 must be in view, at whichever position.
    EXPECT_LE(bar.firstVisible(), 10);
    EXPECT_GE(bar.lastVisible(), 10);
    bar.setCurrentIndex(0);
    paintNow(bar);
    paintNow(bar);
    EXPECT_EQ(bar.firstVisible(), 0);
}

// The second tab can never fit into 200 pixels. It must still become the first visible one, and
// the search for room must come to an end. The limit of five seconds is far above normal painting
// time.
TEST(DataFlowTab, TabWiderThanTheBarKeepsItResponsive)
{
    DataFlowTab bar(nullptr, MenuActionsList(), false);
    bar.addTab(QStringLiteral("a"));
    bar.addTab(QString(200, QLatin1Char('W')));
    bar.resize(200, 22);
    QElapsedTimer timer;
    timer.start();
    bar.setCurrentIndex(1);
    paintNow(bar);
    paintNow(bar);
    EXPECT_EQ(bar.firstVisible(), 1);
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(DataFlowTab, MenusOnTabsAndSpace)
{
    // The actions are declared before the bar and so outlive it, as locals are destroyed in
    // reverse order.
    QAction rename(QStringLiteral("Rename"));
    QAction add(QStringLiteral("Add"));
    // The bar tells its menus apart by name: tabbar_menu belongs to the tabs, tabbar_space_menu to
    // the free space beside them.
    auto tabMenu = boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("tabbar_menu"), {&rename}});
    auto spaceMenu = boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("tabbar_space_menu"), {&add}});
    RecordingTab bar(nullptr, MenuActionsList{tabMenu, spaceMenu}, false);
    bar.resize(600, 22);
    bar.addTab(QStringLiteral("One"));
    bar.addTab(QStringLiteral("Two"));
    paintNow(bar);
    ASSERT_NE(bar.tabMenu(), nullptr);
    ASSERT_NE(bar.spaceMenu(), nullptr);
    EXPECT_EQ(bar.tabMenu()->actions(), QList<QAction*>{&rename});

    QSignalSpy changed(&bar, &DataFlowTab::currentChanged);
    // A right click on a tab that is not current selects it first, with one signal, and then asks
    // for the tab menu.
    QTest::mouseClick(&bar, Qt::RightButton, {}, centreOfTab(bar, 1));
    EXPECT_EQ(bar.currentIndex(), 1);
    EXPECT_EQ(changed.count(), 1);
    QTest::mouseClick(&bar, Qt::RightButton, {}, QPoint(590, 10));
    // One menu for each click, the tab's first, then that of the free space.
    EXPECT_EQ(bar.mtRun, (QList<QMenu*>{bar.tabMenu(), bar.spaceMenu()}));

    // A bar built without menus accepts the same right click and runs nothing.
    RecordingTab plain(nullptr, MenuActionsList(), false);
    plain.resize(600, 22);
    plain.addTab(QStringLiteral("One"));
    paintNow(plain);
    QTest::mouseClick(&plain, Qt::RightButton, {}, centreOfTab(plain, 0));
    EXPECT_TRUE(plain.mtRun.isEmpty());
}
