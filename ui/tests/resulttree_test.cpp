// The result tree, its timeline delegate and header, and the restore progress
// panel, over the recovery-object models and the shipped field files.
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restorefielddata.h"
#include "ui/restoreprogresswidget.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/resulttree_fixture.h"
#include "ui/timelinedelegate.h"
#include "ui/timelineheaderview.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimeZone>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <ctime>

using Quarn::Results;
using Quarn::XmlList;
using namespace ResultTreeTest;

namespace {

std::uint32_t const T0 = 1700000000; // 14 Nov 2023 22:13:20 UTC

// Pins the process's zone for the lifetime of the object.
class ZoneScope {
public:
    explicit ZoneScope(QByteArray const& zone) : mqOld(qgetenv("TZ"))
    {
        // The old value was saved by the initialiser, before this line overwrites it. tzset makes
        // the C library read TZ again, since changing the variable alone need not reach local time
        // conversions.
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ZoneScope()
    {
        qputenv("TZ", mqOld);
        ::tzset();
    }

private:
    QByteArray mqOld;
};

// Builds the time in UTC, so the instants given to the delegate do not depend on the zone that
// ZoneScope has set.
QDateTime at(std::int64_t seconds) { return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()); }

// An expected axis scale. For unit 1 the step counts seconds, so {1, 21600} means a tick every six
// hours.
struct LevelScale {
    int unit;
    int step;
};

// Compares the list with the delegate's levels by position, beginning at level 0. Levels past the
// end of the list are not looked at.
void expectScales(TimelineDelegate const& d, std::initializer_list<LevelScale> scales)
{
    int i = 0;
    for (LevelScale const& s : scales) {
        EXPECT_EQ(d.level(i).miUnit, s.unit) << "level " << i;
        EXPECT_EQ(d.level(i).miStep, s.step) << "level " << i;
        ++i;
    }
}

// Every level's ticks: ascending, the first at or before the window, the
// last (and only the last) at or after its end, seconds-ticks on local
// multiples of their step.
void expectTicks(TimelineDelegate const& d)
{
    for (int i = 0; i < 3; ++i) {
        TimelineDelegate::AxisLevel const& level = d.level(i);
        // Fatal, because the checks below read the first, last and last but one tick and need two
        // to exist.
        ASSERT_GE(level.mtTicks.size(), 2) << "level " << i;
        EXPECT_LE(level.mtTicks.first(), d.viewStart());
        EXPECT_GE(level.mtTicks.last(), d.viewEnd());
        // The last but one tick must lie before the end of the window, which proves that just one
        // tick closes the axis.
        EXPECT_LT(level.mtTicks.at(level.mtTicks.size() - 2), d.viewEnd());
        for (std::uint32_t const tick : level.mtTicks) {
            // The offset turns the tick into local seconds before the remainder is taken. In
            // Kolkata the tick 1699986600 is a midnight: adding 19800 gives 1700006400, which is
            // 19676 times 86400. The other branch converts with the process's zone, so the
            // ZoneScope under which the delegate was made must still be alive.
            if (level.miUnit == 1)
                EXPECT_EQ((static_cast<std::int64_t>(tick) + d.timeZoneOffset()) % level.miStep, 0) << tick;
            else
                EXPECT_EQ(QDateTime::fromSecsSinceEpoch(tick).time(), QTime(0, 0)) << tick;
        }
    }
}

// The parameter is the name of the time zone that each test sets before it makes its delegate.
class Timeline : public ::testing::TestWithParam<char const*> {};

TEST_P(Timeline, OneDotGivesAnHourAndTwelveMinutes)
{
    ZoneScope const zone(GetParam());
    TimelineDelegate d(nullptr);
    d.setDataBounds(at(T0), at(T0));
    // A single dot has no extent, so an hour is laid around it and a tenth of that is added on
    // each side: 3600 + 2 * 360 = 4320.
    EXPECT_EQ(d.viewSpan(), 4320u);
    EXPECT_EQ(d.viewStart(), T0 - 1800 - 360);
    EXPECT_EQ(d.viewEnd(), T0 + 1800 + 360);
    expectScales(d, {{1, 3600}, {1, 1800}, {1, 900}});
    expectTicks(d);
    EXPECT_FALSE(d.isViewChanged());
}

TEST_P(Timeline, DaysApartGiveTheTableScalesAndOneLabelPerDay)
{
    ZoneScope const zone(GetParam());
    {
        TimelineDelegate d(nullptr);
        d.setDataBounds(at(T0), at(T0 + 86400));
        // The day between the dots gains a tenth on each side: 86400 + 2 * 8640 = 103680.
        EXPECT_EQ(d.viewSpan(), 103680u);
        expectScales(d, {{1, 86400}, {1, 21600}, {1, 3600}});
        expectTicks(d);
        // Level 0 labels days, each once, centred in the visible part of it.
        QRect const r(10, 0, 1000, 40);
        QList<TimelineDelegate::HeaderLabel> days;
        for (auto const& label : d.headerLabels(r)) {
            if (label.miRow == 0)
                days << label;
        }
        TimelineDelegate::AxisLevel const& level = d.level(0);
        // Ticks bound the days, so n ticks enclose n - 1 labels. Fatal, because the loop reads
        // both lists by the same index.
        ASSERT_EQ(days.size(), level.mtTicks.size() - 1);
        for (int j = 0; j < days.size(); ++j) {
            QDateTime const midnight = QDateTime::fromSecsSinceEpoch(level.mtTicks.at(j));
            EXPECT_EQ(days.at(j).msText, midnight.toString(QStringLiteral("dd MMM yyyy")));
            // The first tick may lie left of the window and the last one right of it. Clamping to
            // the rectangle leaves the visible part of the day, whose middle is where the label
            // belongs.
            int const left = std::max(d.xOf(level.mtTicks.at(j), r), r.left());
            int const right = std::min(d.xOf(level.mtTicks.at(j + 1), r), r.right());
            EXPECT_EQ(days.at(j).moRect.left(), (left + right) / 2) << j;
            EXPECT_EQ(days.at(j).moRect.top(), 0);
            // The header rectangle is 40 high and holds two rows of labels, so each gets 20: row 0
            // at the top, row 1 from 20 down.
            EXPECT_EQ(days.at(j).moRect.height(), 20);
        }
        // The hour labels of level 1 stand on their ticks.
        for (auto const& label : d.headerLabels(r)) {
            if (label.miRow == 1)
                EXPECT_EQ(label.moRect.top(), 20);
        }
    }
    {
        TimelineDelegate d(nullptr);
        d.setDataBounds(at(T0), at(T0 + 5 * 86400));
        EXPECT_EQ(d.viewSpan(), 518400u);
        // Five days with their margins make 432000 * 1.2 = 518400 seconds. At this width days move
        // down to level 1 and level 0 names months instead.
        expectScales(d, {{2, 1}, {1, 86400}, {1, 21600}});
        expectTicks(d);
        EXPECT_EQ(d.level(0).mtLabels.first(),
                  QDateTime::fromSecsSinceEpoch(d.viewStart()).toString(QStringLiteral("MMM yyyy")));
        // Days keep their labels off the ticks on level 1 too, since the text names the stretch
        // between two midnights and not an instant.
        EXPECT_FALSE(d.level(1).mbLabelOnTick);
    }
}

TEST_P(Timeline, ZoomAndScrollStopAtTheirLimits)
{
    ZoneScope const zone(GetParam());
    TimelineDelegate d(nullptr);
    d.setDataBounds(at(T0), at(T0 + 86400));
    // One counter runs through all four loops under a rising cap, so a limit that never takes hold
    // ends the loop instead of hanging the test.
    int steps = 0;
    while (d.canZoomIn(0.1) && ++steps < 1000)
        d.zoomIn();
    EXPECT_TRUE(d.isViewChanged());
    // Zooming stops when one more step of a tenth would bring the span to an hour or less. The
    // span therefore ends between 3601 and 4000 seconds: 4000 - 400 is 3600, which is no longer
    // allowed.
    EXPECT_LE(d.viewSpan() - static_cast<std::uint32_t>(d.viewSpan() * 0.1), 3600u);
    EXPECT_GT(d.viewSpan(), 3600u);
    std::uint32_t const narrow = d.viewSpan();
    // The call itself must keep to the limit, even when the caller has not asked canZoomIn first.
    // The same is tried at the other three limits.
    d.zoomIn();
    EXPECT_EQ(d.viewSpan(), narrow);
    while (d.canZoomOut(0.1) && ++steps < 2000)
        d.zoomOut();
    // The outer limit is twice the extent of the data, here 172800 seconds. The span stays below
    // it, but another tenth would reach it, so it ends at 157091 or more.
    EXPECT_GE(d.viewSpan() + static_cast<std::uint32_t>(d.viewSpan() * 0.1), 2u * 86400);
    EXPECT_LT(d.viewSpan(), 2u * 86400);
    std::uint32_t const wide = d.viewSpan();
    d.zoomOut();
    EXPECT_EQ(d.viewSpan(), wide);
    while (d.canShiftRight(0.025) && ++steps < 3000)
        d.shiftRight();
    // Shifting right ends when one more step of a fortieth of the span would put the window's
    // start at or past the last dot. Some of the data thus stays in view.
    EXPECT_GE(d.viewStart() + static_cast<std::uint32_t>(d.viewSpan() * 0.025), T0 + 86400);
    std::uint32_t const right = d.viewStart();
    d.shiftRight();
    EXPECT_EQ(d.viewStart(), right);
    while (d.canShiftLeft(0.025) && ++steps < 4000)
        d.shiftLeft();
    // The mirror case: one more step to the left would bring the window's end to the first dot or
    // before it.
    EXPECT_LE(d.viewEnd() - static_cast<std::uint32_t>(d.viewSpan() * 0.025), T0);
    std::uint32_t const left = d.viewStart();
    d.shiftLeft();
    EXPECT_EQ(d.viewStart(), left);
    EXPECT_LT(steps, 4000);
    d.resetView();
    EXPECT_FALSE(d.isViewChanged());
    EXPECT_EQ(d.viewSpan(), 103680u);
}

// Kolkata is 5 hours 30 minutes ahead of UTC. Its local hours fall on half hours of UTC, so ticks
// set without regard to the offset would fail there though they pass in UTC.
INSTANTIATE_TEST_SUITE_P(Zones, Timeline, ::testing::Values("UTC", "Asia/Kolkata"));

// A plain TEST does not use the parameterised class of the same name, so this one has no zone
// parameter and sets its zone itself.
TEST(Timeline, ZoneOffsetIsMeasuredOnceAtConstruction)
{
    std::unique_ptr<TimelineDelegate> east;
    {
        ZoneScope const zone("Asia/Kolkata");
        east = std::make_unique<TimelineDelegate>(nullptr);
    }
    // 5.5 hours times 3600 is 19800 seconds. The second delegate is made after the scope has ended
    // and expects 0, so the test program has to run with UTC as its own zone.
    EXPECT_EQ(east->timeZoneOffset(), 19800);
    TimelineDelegate utc(nullptr);
    EXPECT_EQ(utc.timeZoneOffset(), 0);
    east->setDataBounds(at(T0), at(T0 + 86400));
    // Ticks stay on Kolkata midnights though the process is back in UTC.
    EXPECT_EQ((static_cast<std::int64_t>(east->level(0).mtTicks.first()) + 19800) % 86400, 0);
}

// A narrow column shows fewer header texts, never two that run into each
// other or one wider than the part of the axis it names; a wide one shows
// each day's.
TEST(Timeline, ANarrowHeaderLeavesOutTheTextsThatWouldRunTogether)
{
    TimelineDelegate d(nullptr);
    d.setDataBounds(at(T0), at(T0 + 5 * 86400));
    QRect const narrow(0, 0, 100, 40);
    QList<TimelineDelegate::HeaderLabel> const all = d.headerLabels(narrow);
    QList<TimelineDelegate::HeaderLabel> const drawn = d.drawnHeaderLabels(narrow);
    EXPECT_LT(drawn.size(), all.size());
    EXPECT_FALSE(drawn.isEmpty());
    // The right edge of the last text seen in each of the two rows. The smallest int lets the
    // first text of a row pass wherever it begins.
    int right[2] = {std::numeric_limits<int>::min(), std::numeric_limits<int>::min()};
    for (TimelineDelegate::HeaderLabel const& label : drawn) {
        int const width = QFontMetrics(d.level(label.miRow).moFont).horizontalAdvance(label.msText);
        // The label's rectangle gives the middle of the text as its left coordinate, so half the
        // width is taken off to find where the text begins. The width comes from the font of the
        // level that the row shows.
        int const left = label.moRect.left() - width / 2;
        EXPECT_GT(left, right[label.miRow]) << label.msText.toStdString();
        // A label with no span of its own is not held to a width, only to keeping clear of its
        // neighbour.
        if (label.miSpan > 0)
            EXPECT_LE(width, label.miSpan) << label.msText.toStdString();
        right[label.miRow] = left + width;
    }
    // Wide enough, every day whose part of the axis holds its text shows.
    TimelineDelegate wide(nullptr);
    wide.setDataBounds(at(T0), at(T0 + 86400));
    QRect const r(10, 0, 1000, 40);
    QStringList fitting;
    for (TimelineDelegate::HeaderLabel const& label : wide.headerLabels(r))
        if (label.miRow == 0 &&
            QFontMetrics(wide.level(0).moFont).horizontalAdvance(label.msText) <= label.miSpan)
            fitting << label.msText;
    QStringList shown;
    for (TimelineDelegate::HeaderLabel const& label : wide.drawnHeaderLabels(r))
        if (label.miRow == 0)
            shown << label.msText;
    // Keeps the comparison below from passing on two empty or nearly empty lists.
    EXPECT_GE(fitting.size(), 2);
    EXPECT_EQ(shown, fitting);
}

TEST(Timeline, NoDataAndDotsUnderThePoint)
{
    TimelineDelegate d(nullptr);
    QRect const r(0, 0, 400, 20);
    QList<TimelineDelegate::HeaderLabel> const labels = d.headerLabels(r);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first().msText, QStringLiteral("No Timeline Data"));
    // Without data one text stands in the middle of the 400 by 20 rectangle.
    EXPECT_EQ(labels.first().moRect.topLeft(), QPoint(200, 10));
    EXPECT_FALSE(d.canZoomOut(0.1));

    // Two dots 4 pixels apart: a click between them takes the left one.
    QStandardItemModel model(1, 1);
    d.setDataBounds(at(T0), at(T0 + 3600));
    QRect const cell(0, 0, 4320, 20);
    // One pixel is one second in this window.
    ASSERT_EQ(d.viewSpan(), 4320u);
    // The dots lie at x = 1000 and x = 1004, because x in the cell equals seconds since the start
    // of the view.
    std::uint32_t const first = d.viewStart() + 1000;
    model.setData(model.index(0, 0), QVariantList{at(first), at(first + 4)}, Qt::DisplayRole);
    QModelIndex const index = model.index(0, 0);
    // A dot is hit up to 3 pixels from its middle. The points 1002 and 1003 are within reach of
    // both dots and go to the first; 1004 is 4 away from the first and goes to the second; 1008 is
    // beyond both. The height counts as well: y = 14 is 4 below the middle and misses.
    EXPECT_EQ(d.timelineIndexAt(QPoint(1002, 10), cell, index), 0);
    EXPECT_EQ(d.timelineIndexAt(QPoint(1003, 10), cell, index), 0);
    EXPECT_EQ(d.timelineIndexAt(QPoint(1004, 10), cell, index), 1);
    EXPECT_EQ(d.timelineIndexAt(QPoint(1007, 10), cell, index), 1);
    EXPECT_EQ(d.timelineIndexAt(QPoint(1008, 10), cell, index), -1);
    EXPECT_EQ(d.timelineIndexAt(QPoint(1002, 14), cell, index), -1);
    EXPECT_EQ(d.timelineIndexAt(QPoint(990, 10), cell, index), -1);
}

// The browse tab's models under a tree view.
struct BrowseTree {
    boost::shared_ptr<RestoreFieldData> data = shipped("snapshotsearchfields.cfg");
    boost::shared_ptr<RestoreFieldData> entries = shipped("snapshotbrowsefields.cfg");
    boost::shared_ptr<RecoveryObjectModel> plain = boost::make_shared<RecoveryObjectModel>();
    // Groups first by policy and then by source machine, so a snapshot stands two levels below the
    // top of the grouped model.
    boost::shared_ptr<RecoveryObjectModelGrouped> grouped = boost::make_shared<RecoveryObjectModelGrouped>(
        eSnapshot, eGrouper, QList<QList<int>>{{data->policyNameField()}, {data->sourceNameField()}});
    boost::shared_ptr<QSortFilterProxyModel> proxy = boost::make_shared<QSortFilterProxyModel>();
    std::unique_ptr<RecoveryObjectTreeView> view = std::make_unique<RecoveryObjectTreeView>();

    BrowseTree()
    {
        plain->setFieldData(data);
        grouped->setFieldData(data);
        plain->clear();
        grouped->clear();
        proxy->setSourceModel(plain.get());
        proxy->setSortRole(Qt::UserRole);
        view->initialise(plain, grouped, proxy);
        view->resize(900, 400);
        view->show();
    }

    ~BrowseTree()
    {
        // The view goes before the models are emptied, so it takes no part in their clearing and
        // drops its signal connections first.
        view.reset();
        plain->clear();
        grouped->clear();
    }

    // Adds the snapshot to both models: the object itself to the plain one and a redirect to it in
    // the grouped one. The plain object is returned, and its redirectTarget then leads to the
    // grouped twin.
    RecoveryObject* add(Results::Result const& result)
    {
        auto* const object = new RecoveryObject(plain.get(), data);
        object->fromResult(result, QStringLiteral("store@0009"));
        EXPECT_TRUE(plain->addItem(object));
        auto* const redirect = new RecoveryObject(grouped.get(), data);
        redirect->setRedirectTarget(object);
        EXPECT_TRUE(grouped->addItem(redirect));
        return object;
    }

    // Plays the arrival of a browse answer. While the parent is the prospective parent, addItem
    // puts the entries beneath it. They use the browse field file, not the snapshot one, and go
    // into the plain model only.
    QList<RecoveryObject*> browse(RecoveryObject* parent, QList<Record> const& records)
    {
        parent->setBrowseStatus(eBrowseReceiving);
        plain->setProspectiveParent(parent);
        QList<RecoveryObject*> added;
        for (Results::Result const& result : packed(records)) {
            auto* const object = new RecoveryObject(plain.get(), entries);
            object->fromResult(result, QStringLiteral("store@0009"));
            EXPECT_TRUE(plain->addItem(object));
            added << object;
        }
        parent->setBrowseStatus(eBrowseComplete);
        // Back to the root, or the next snapshot added would land beneath this parent.
        plain->setProspectiveParent(&plain->root());
        return added;
    }

    // The index has to come from the proxy, since that is the model the view shows. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    void makeCurrent(RecoveryObject* object)
    {
        QModelIndex const index = view->proxyIndexOf(object);
        ASSERT_TRUE(index.isValid());
        view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    }
};

TEST(RecoveryObjectTreeView, ExpandedAndCurrentRowsSurviveSwitchingViews)
{
    BrowseTree tree;
    RecoveryObject* const a = tree.add(packed({snapshot("Daily", "m1@0001", "1700000000", "s-a")}).first());
    RecoveryObject* const b = tree.add(packed({snapshot("Daily", "m1@0001", "1700090000", "s-b")}).first());
    tree.add(packed({snapshot("Weekly", "m2@0001", "1700000000", "s-c")}).first());
    tree.browse(a, {entry(2, "docs"), entry(1, "a.txt")});
    QList<RecoveryObject*> const children = tree.browse(b, {entry(1, "b.txt")});
    ASSERT_EQ(a->childCount(), 2);

    // One snapshot is expanded and another is made current, so that the checks below can tell the
    // two states apart.
    tree.view->expand(tree.view->proxyIndexOf(a));
    EXPECT_TRUE(tree.view->expandedObjects().contains(a));
    tree.makeCurrent(b);
    EXPECT_EQ(tree.view->currentObject(), b);

    // The second round starts from what the first left behind, so state lost or doubled on the way
    // back would show.
    for (int round = 0; round < 2; ++round) {
        tree.view->setGroupingEnabled(true);
        EXPECT_EQ(tree.view->currentModel().get(), tree.grouped.get());
        RecoveryObject* const groupedA = a->redirectTarget();
        RecoveryObject* const groupedB = b->redirectTarget();
        ASSERT_NE(groupedA, nullptr);
        EXPECT_EQ(groupedA->model(), tree.grouped.get());
        EXPECT_TRUE(tree.view->isExpanded(tree.view->proxyIndexOf(groupedA)));
        EXPECT_FALSE(tree.view->isExpanded(tree.view->proxyIndexOf(groupedB)));
        EXPECT_EQ(tree.view->currentObject(), groupedB);
        EXPECT_EQ(tree.view->objectAt(tree.view->currentIndex()), groupedB);

        tree.view->setGroupingEnabled(false);
        EXPECT_TRUE(tree.view->isExpanded(tree.view->proxyIndexOf(a)));
        EXPECT_EQ(tree.view->currentObject(), b);
        EXPECT_EQ(tree.view->objectAt(tree.view->currentIndex()), b);
    }

    // Collapsing in one view collapses it for both.
    tree.view->collapseItem(*a);
    EXPECT_FALSE(tree.view->expandedObjects().contains(a));
    EXPECT_FALSE(tree.view->expandedObjects().contains(a->redirectTarget()));

    // The current row among the children of a browsed snapshot: deleting
    // them never leaves a dying object current; the view makes their
    // parent's row current, and switching views keeps to live rows.
    tree.view->expand(tree.view->proxyIndexOf(b));
    tree.makeCurrent(children.first());
    EXPECT_EQ(tree.view->currentObject(), children.first());
    RecoveryObject* seen = children.first();
    // The lambda runs during the deletion and notes which object is current at that moment. With
    // the view as context the connection ends when the view does, which BrowseTree's destructor
    // arranges before it clears the models; the captured local is gone by then.
    QObject::connect(tree.plain.get(), &RecoveryObjectModel::itemsAboutToBeDeleted, tree.view.get(),
                     [&] { seen = tree.view->currentObject(); });
    ASSERT_TRUE(tree.plain->deleteChildren(b));
    // The selection model has already moved the current row to the parent
    // when the model announces the deletion; either way no dying object
    // stays current.
    EXPECT_TRUE(seen == nullptr || seen == b);
    // The deleted child's pointer serves only as a value to look up here and must not be
    // dereferenced any more.
    EXPECT_FALSE(tree.view->expandedObjects().contains(children.first()));
    EXPECT_EQ(tree.view->currentObject(), tree.view->objectAt(tree.view->currentIndex()));
    EXPECT_TRUE(tree.view->currentObject() == nullptr || tree.view->currentObject() == b);
    tree.view->setGroupingEnabled(true);
    EXPECT_TRUE(tree.view->currentObject() == nullptr || tree.view->currentObject() == b->redirectTarget());
    tree.view->setGroupingEnabled(false);
    EXPECT_TRUE(tree.view->currentObject() == nullptr || tree.view->currentObject() == b);
}

// Results that arrive size the columns to what they show, snapshot names
// with their dates whole, until the user sizes a column himself.
TEST(RecoveryObjectTreeView, ArrivingResultsSizeTheColumnsUntilTheUserDoes)
{
    BrowseTree tree;
    tree.view->resize(900, 400);
    tree.view->show();
    RecoveryObject* const a = tree.add(packed({snapshot("Daily", "m1@0001", "1700000000", "s-a")}).first());
    tree.add(packed({snapshot("Weekly", "m2@0001", "1700090000", "s-b")}).first());
    // Lets pending events run, so that sizing put off until the event loop is done before the
    // width is read.
    QCoreApplication::processEvents();
    QFontMetrics const metrics(tree.view->font());
    QModelIndex const first = tree.view->proxyIndexOf(a);
    ASSERT_TRUE(first.isValid());
    QString const name = first.data().toString();
    ASSERT_FALSE(name.isEmpty());
    EXPECT_GE(tree.view->columnWidth(0), metrics.horizontalAdvance(name)) << name.toStdString();
    // A width the user chose stays.
    QTest::mousePress(tree.view->header()->viewport(), Qt::LeftButton);
    tree.view->header()->resizeSection(0, 41);
    QTest::mouseRelease(tree.view->header()->viewport(), Qt::LeftButton);
    tree.add(packed({snapshot("Monthly", "m3@0001", "1700190000", "s-c")}).first());
    QCoreApplication::processEvents();
    EXPECT_EQ(tree.view->columnWidth(0), 41);
}

TEST(RecoveryObjectTreeView, TimelineModeHeaderHoverAndClick)
{
    BrowseTree tree;
    QList<RecoveryObject*> snaps;
    // Three snapshots an hour apart in one policy and machine group, so they share one timeline
    // row. The middle one, 1700003600, is the dot aimed at below.
    for (char const* time : {"1700000000", "1700003600", "1700007200"})
        snaps << tree.add(packed({snapshot("Daily", "m1@0001", time, QStringLiteral("s-%1").arg(time))}).first());
    tree.view->setGroupingEnabled(true);
    TimelineHeaderView* const header = tree.view->timelineHeader();
    int const columns = tree.grouped->columnCount();
    ASSERT_GE(columns, 3);
    // A layout of the user's own: widths and a moved column.
    header->resizeSection(1, 77);
    header->resizeSection(2, 55);
    // moveSection takes visual positions: the column at place 2 goes to place 1. Its logical index
    // stays 2, which is why visualIndex(2) is expected to be 1 at the end.
    header->moveSection(2, 1);
    // The saved state is compared byte for byte after the timeline has come and gone, so the
    // temporary section must leave no trace in the layout.
    QByteArray const before = header->saveState();
    int const normalHeight = header->sizeHint().height();

    tree.view->setTimelineEnabled(true);
    ASSERT_TRUE(tree.view->isTimelineEnabled());
    EXPECT_TRUE(header->isTimelineMode());
    int const timeline = header->timelineSection();
    // The timeline section is appended after the model's own columns, so its index equals their
    // former count. Of the others only column 0, with the tree, stays visible.
    EXPECT_EQ(timeline, columns);
    for (int i = 0; i < header->count(); ++i)
        EXPECT_EQ(header->isSectionHidden(i), i != 0 && i != timeline) << i;
    EXPECT_EQ(header->sizeHint().height(), 2 * normalHeight);
    EXPECT_FALSE(header->isSortIndicatorShown());
    EXPECT_TRUE(tree.view->hasMouseTracking());

    // The host row of the three snapshots: policy group, then machine group.
    QModelIndex const policy = tree.view->model()->index(0, 0);
    tree.view->expand(policy);
    QModelIndex const host = tree.view->model()->index(0, timeline, policy);
    ASSERT_TRUE(host.isValid());
    // A row outside the viewport would give an empty rectangle or a point that cannot be clicked.
    tree.view->scrollTo(host);
    QRect const cell = tree.view->visualRect(host);
    ASSERT_FALSE(cell.isEmpty());
    TimelineDelegate* const delegate = tree.view->timelineDelegate();
    ASSERT_TRUE(delegate->hasData());
    // The cells and the two label rows paint; the dots are drawn in black.
    QImage const shot = tree.view->grab().toImage();
    EXPECT_FALSE(shot.isNull());
    // The picture covers the whole view with its header, so the viewport point is mapped into the
    // view first. It lies 3 pixels right of the dot's middle, still inside the dot, and is scaled
    // by the pixel ratio because the image counts device pixels.
    QPoint const inShot = tree.view->viewport()->mapTo(tree.view.get(), QPoint(delegate->xOf(1700003600, cell) + 3,
                                                                                 cell.top() + cell.height() / 2));
    EXPECT_EQ(shot.pixelColor(inShot * shot.devicePixelRatio()), QColor(Qt::black));
    QPoint const dot(delegate->xOf(1700003600, cell), cell.top() + cell.height() / 2);
    QMouseEvent move(QEvent::MouseMove, dot, tree.view->viewport()->mapToGlobal(dot), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent delivers at once, so the cursor can be read on the next line. The second move
    // keeps the same x but goes to the cell's upper edge, off the dot, and the arrow must return.
    QApplication::sendEvent(tree.view->viewport(), &move);
    EXPECT_EQ(tree.view->cursor().shape(), Qt::PointingHandCursor);
    QPoint const off(dot.x(), cell.top());
    QMouseEvent away(QEvent::MouseMove, off, tree.view->viewport()->mapToGlobal(off), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(tree.view->viewport(), &away);
    EXPECT_EQ(tree.view->cursor().shape(), Qt::ArrowCursor);

    // Made after the timeline was switched on, so the one signal it counts is the switch off
    // caused by the click.
    QSignalSpy modes(tree.view.get(), &RecoveryObjectTreeView::timelineEnabled);
    QTest::mouseClick(tree.view->viewport(), Qt::LeftButton, Qt::NoModifier, dot);
    EXPECT_FALSE(tree.view->isTimelineEnabled());
    ASSERT_EQ(modes.count(), 1);
    EXPECT_FALSE(modes.first().first().toBool());
    // Grouping is still on after the click, so the current object is the grouped twin of the
    // middle snapshot and not the plain object.
    EXPECT_EQ(tree.view->currentObject(), snaps.at(1)->redirectTarget());

    // Out of timeline mode the columns are back as the user had them.
    EXPECT_FALSE(header->isTimelineMode());
    EXPECT_EQ(header->count(), columns);
    EXPECT_EQ(header->saveState(), before);
    EXPECT_EQ(header->sectionSize(1), 77);
    EXPECT_EQ(header->sectionSize(2), 55);
    EXPECT_EQ(header->visualIndex(2), 1);
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_FALSE(tree.view->hasMouseTracking());

    // Turning grouping off while the timeline shows removes it.
    tree.view->setTimelineEnabled(true);
    tree.view->setGroupingEnabled(false);
    EXPECT_FALSE(tree.grouped->isTimelineEnabled());
    EXPECT_FALSE(header->isTimelineMode());
    EXPECT_EQ(header->count(), tree.plain->columnCount());
}

// rrProgress posts as the restore director forwards them, sent through the
// hub to this process and dispatched to the widget's handler. A handler of
// the test, beside the widget's, notes each post's sequence number, so that
// the test knows when the widget has seen it.
class ProgressWidget : public ::testing::Test {
protected:
    void SetUp() override
    {
        widget.addHandlers();
        moHandlers.add(QStringLiteral("rrProgress"),
                       Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) {
                           // A post without the number reads as 0, which no awaited post has,
                           // because send counts up before it writes the number.
                           muiSeen = msg.get(QStringLiteral("testSequence"), 0u);
                           // The handler only watches, so it reports the post as not handled and
                           // leaves the work to the widget.
                           return Quarn::eMsgResultNotHandled;
                       })));
        widget.resize(600, 200);
        widget.show();
        widget.setCookie(QStringLiteral("job-1"));
        // The posts come from the test's own context, the controller here.
        widget.setController(Quarn::Context::address());
    }

    // The handler captures this, so it is removed while the fixture still exists.
    void TearDown() override { moHandlers.removeAll(); }

    // Sends one post and returns when it has come back through the hub. A failed assertion or the
    // limit of 10000 leaves this helper but not the test that called it.
    void send(QString const& cookie, std::function<void(XmlList&)> const& fill)
    {
        XmlList body = HubNode::emptyList();
        fill(body);
        // Set after fill has run, so the caller's fields cannot replace it. A number of its own
        // for each post keeps an earlier one from ending the wait.
        body.set(QStringLiteral("testSequence"), ++muiSequence, XmlList::eSetModify);
        Quarn::Msg message(Quarn::Context::address(), QStringLiteral("rrProgress"), body);
        message.setCookie(cookie);
        ASSERT_TRUE(message.send(true));
        // The wait has to serve both loops: processUntil drives Qt, and Msg::wait(0) takes in the
        // hub's posts without blocking.
        ASSERT_TRUE(processUntil([&] {
            Quarn::Msg::wait(0);
            return muiSeen == muiSequence;
        }, 10000));
    }

    RestoreProgressWidget widget;
    Quarn::ManageMsgHandlers moHandlers;
    unsigned muiSequence = 0;
    unsigned muiSeen = 0;
};

unsigned long long const GIB = 1024ULL * 1024 * 1024;

TEST_F(ProgressWidget, LargeTotalsAreScaledIntoTheBar)
{
    EXPECT_EQ(widget.currentNameLabel()->text(), QStringLiteral("<b>Preparing...</b>"));
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which suits the
    // time before a total is known.
    EXPECT_EQ(widget.totalBar()->maximum(), 0);
    send(QStringLiteral("job-1"), [](XmlList& b) { b.set(QStringLiteral("rrProgressTotalSize"), 5 * GIB, XmlList::eSetModify); });
    // 5 GB is 5368709120 bytes, more than the int of a QProgressBar can hold, so the largest int,
    // 2147483647, stands for the whole.
    EXPECT_EQ(widget.totalBar()->maximum(), 2147483647);
    send(QStringLiteral("job-1"), [](XmlList& b) { b.set(QStringLiteral("rrProgressTotalDone"), 5 * GIB / 2, XmlList::eSetModify); });
    // Half of 2147483647 is 1073741823.5, cut to 1073741823. The post carries only the amount
    // done, so the widget must have kept the total from the one before.
    EXPECT_EQ(widget.totalBar()->value(), 1073741823);
    EXPECT_EQ(widget.totalLabel()->text(), QStringLiteral("2.50 GB of 5.00 GB"));
}

TEST_F(ProgressWidget, DoneShowsInTheUnitOfTheSize)
{
    send(QStringLiteral("job-1"), [](XmlList& b) {
        b.set(QStringLiteral("rrProgressTotalSize"), 3145728ULL, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressTotalDone"), 524288ULL, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressCurSize"), 3145728ULL, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressCurDone"), 524288ULL, XmlList::eSetModify);
    });
    // 524288 bytes alone would read as 512 KB. The label takes the unit of the size, 3 MB, so that
    // both numbers can be compared at a glance.
    EXPECT_EQ(widget.totalLabel()->text(), QStringLiteral("0.50 MB of 3.00 MB"));
    EXPECT_EQ(widget.currentLabel()->text(), QStringLiteral("0.50 MB of 3.00 MB"));
    // A total that fits into an int is used as it is, so the bar counts bytes here.
    EXPECT_EQ(widget.totalBar()->maximum(), 3145728);
    EXPECT_EQ(widget.totalBar()->value(), 524288);
    EXPECT_EQ(widget.currentBar()->value(), 524288);
}

TEST_F(ProgressWidget, SnapshotModeAndCurrentNames)
{
    send(QStringLiteral("job-1"), [](XmlList& b) {
        b.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressTotalDone"), 3 * GIB / 2, XmlList::eSetModify);
    });
    EXPECT_TRUE(widget.isSnapshotMode());
    // isHidden asks whether the bar itself was hidden, whatever the state of the windows around
    // it.
    EXPECT_TRUE(widget.totalBar()->isHidden());
    EXPECT_EQ(widget.totalLabel()->text(), QStringLiteral("1.50 GB restored"));
    struct Case {
        char const* name;
        char const* shown;
    };
    // A name ending in a slash is a directory, an empty one is unknown, and otherwise the part
    // after the last slash is shown. A name without a slash stays whole.
    for (Case const& c : {Case{"/data/reports/", "Creating directory..."}, Case{"", "Unknown file"},
                          Case{"/data/q.txt", "q.txt"}, Case{"q.txt", "q.txt"}}) {
        send(QStringLiteral("job-1"), [&](XmlList& b) {
            b.set(QStringLiteral("rrProgressCurName"), QString::fromUtf8(c.name), XmlList::eSetModify);
        });
        EXPECT_EQ(widget.currentNameLabel()->toolTip(), QString::fromUtf8(c.shown)) << c.name;
        EXPECT_EQ(widget.currentNameLabel()->text(), QStringLiteral("<B>%1</B>").arg(QString::fromUtf8(c.shown)))
            << c.name;
    }
    send(QStringLiteral("job-1"), [](XmlList& b) { b.set(QStringLiteral("rrSnapMode"), false, XmlList::eSetModify); });
    EXPECT_FALSE(widget.totalBar()->isHidden());
}

TEST_F(ProgressWidget, PostsOfAnEarlierJobChangeNothing)
{
    send(QStringLiteral("job-1"), [](XmlList& b) {
        b.set(QStringLiteral("rrProgressTotalSize"), 3145728ULL, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressTotalDone"), 524288ULL, XmlList::eSetModify);
    });
    // The new cookie also clears what the first job left: the label is empty and the name reads as
    // preparing again, as the checks below show.
    widget.setCookie(QStringLiteral("job-2"));
    widget.setTotalSize(1000);
    // The late post carries a value for each thing checked afterwards, so heeding any of them
    // would show. The wait in send still ends, because the test's own handler does not look at the
    // cookie.
    send(QStringLiteral("job-1"), [](XmlList& b) {
        b.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressTotalSize"), 5 * GIB, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressTotalDone"), 500ULL, XmlList::eSetModify);
        b.set(QStringLiteral("rrProgressCurName"), QStringLiteral("/data/old.txt"), XmlList::eSetModify);
    });
    EXPECT_FALSE(widget.isSnapshotMode());
    EXPECT_EQ(widget.totalBar()->maximum(), 1000);
    EXPECT_TRUE(widget.totalLabel()->text().isEmpty());
    EXPECT_EQ(widget.currentNameLabel()->text(), QStringLiteral("<b>Preparing...</b>"));
    // A post with the current cookie still gets through, which proves that the widget ignored the
    // old job and did not just stop listening. The total of 1000 fits the bar unscaled, so 500
    // stays 500.
    send(QStringLiteral("job-2"), [](XmlList& b) { b.set(QStringLiteral("rrProgressTotalDone"), 500ULL, XmlList::eSetModify); });
    EXPECT_EQ(widget.totalBar()->value(), 500);
}

} // namespace
