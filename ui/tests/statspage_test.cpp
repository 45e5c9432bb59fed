// The Statistics page's tree, details dialog and tab in-process: replies
// forged as the repository's statistics thread writes them, and the tab's
// messages seen by a stand-in for that thread on a scratch suite.

#include "ui/iconcache.h"
#include "ui/repodetails.h"
#include "ui/repositorymetricstab.h"
#include "ui/repotreemodel.h"
#include "ui/statsviewer.h"
#include "ui/tests/consoletest.h"

#include "ui/guisettings.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/consolesuite.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTemporaryDir>
#include <QThread>

#include <boost/make_shared.hpp>

#include <memory>

using Quarn::XmlList;

namespace {

// The program and resource paths are macros that must expand to string literals, because
// QStringLiteral accepts nothing else.
QString const HUB = QStringLiteral(QUARN_HUB_PROGRAM);
QString const NODEWARDEN = QStringLiteral(QUARN_NODEWARDEN_PROGRAM);
QString const RESOURCES = QStringLiteral(QUARN_GUI_RESOURCES);
QString const MSG_HELPER = QStringLiteral(QUARN_MSG_HELPER);
// The tab's context, by which the stand-ins address it.
QString const TAB_NAME = QStringLiteral("StatsPageTest");
QString const TAB_GROUP = QStringLiteral("Test");

// These three depend on each other: the suite lives in the directory and the context attaches to
// the suite. They are made in this order and released in the reverse one.
std::unique_ptr<QTemporaryDir> gpoDirectory;
std::unique_ptr<ConsoleSuite> gpoSuite;
std::unique_ptr<Quarn::Context> gpoContext;

// A scratch suite whose one node may keep a repository, so that its node
// manager lists it to the tab; the tests' context is named for the
// stand-ins to answer.
class SuiteEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gpoDirectory = std::make_unique<QTemporaryDir>();
        gpoSuite = std::make_unique<ConsoleSuite>(gpoDirectory->path() + QStringLiteral("/suite"), RESOURCES);
        XmlList quarn;
        // The profile entry is read, extended and written back as a whole, so that its other
        // values are kept. This happens before the suite is started.
        ASSERT_TRUE(gpoSuite->node().profile().get(quarn, QStringLiteral("Quarn")));
        XmlList allowed = Quarn::emptyXmlList();
        allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
        quarn.set(QStringLiteral("Repository"), allowed, XmlList::eSetModify);
        gpoSuite->node().profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        gpoSuite->enterEnvironment();
        ASSERT_TRUE(gpoSuite->start(HUB, NODEWARDEN));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        gpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                      QStringLiteral("statspage_tests"), TAB_NAME, TAB_GROUP);
        ASSERT_TRUE(static_cast<bool>(*gpoContext))
            << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
        GuiSettings::setMaster(Quarn::Context::address().machine());
    }

    void TearDown() override
    {
        // The shared models are let go while the context still exists. Then the context goes
        // before the suite, and the suite before the directory that holds its files.
        GuiSettings::releaseSharedModels();
        gpoContext.reset();
        gpoSuite.reset();
        gpoDirectory.reset();
    }
};

// The tree shows a machine by the part before the "@", so these two appear as "repo" and "source".
QString const R = QStringLiteral("repo@0001");
QString const S = QStringLiteral("source@0002");

// The item that opens a repository in the tree. The sizes are chosen for the two columns that add
// data and indirect data: 1024 + 512 = 1536 bytes is shown as 1.50 KB, and 10 MB + 0 as 10.0 MB.
XmlList streams(QString const& machine, unsigned long long used = 1024)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    item.set(QStringLiteral("UsedData"), used, XmlList::eSetModify);
    item.set(QStringLiteral("UsedIndirectData"), 512ull, XmlList::eSetModify);
    item.set(QStringLiteral("TotalData"), 10ull * 1024 * 1024, XmlList::eSetModify);
    item.set(QStringLiteral("TotalIndirectData"), 0ull, XmlList::eSetModify);
    return item;
}

// One store of source S on a repository. Destination ties it to the streams item of the same
// machine, and ReplayId ties snapshots to it. Id is 7 for every store, so stores here differ by
// ReplayId, not by Id.
XmlList instance(QString const& store, unsigned replayId, bool active = true, bool marked = false,
                 QString const& destination = R)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Destination"), destination, XmlList::eSetModify);
    item.set(QStringLiteral("Machine"), S, XmlList::eSetModify);
    item.set(QStringLiteral("Store"), store, XmlList::eSetModify);
    item.set(QStringLiteral("InstanceType"), QStringLiteral("Filesystem"), XmlList::eSetModify);
    item.set(QStringLiteral("Id"), 7ull, XmlList::eSetModify);
    item.set(QStringLiteral("ReplayId"), replayId, XmlList::eSetModify);
    item.set(QStringLiteral("Active"), active, XmlList::eSetModify);
    item.set(QStringLiteral("MarkedForDeletion"), marked, XmlList::eSetModify);
    item.set(QStringLiteral("FileCount"), 12ull, XmlList::eSetModify);
    item.set(QStringLiteral("DirectoryCount"), 3ull, XmlList::eSetModify);
    return item;
}

// The cases below fill this by position, as in {"resync", 1, "Policy", true}, so the order of the
// fields matters. Whatever a case leaves out describes a plain policy snapshot of store 1.
struct SnapS {
    char const* mpcLabel;
    // Must equal the ReplayId of a store already loaded for the snapshot to appear in the tree.
    unsigned muiReplayId = 1;
    char const* mpcType = "Policy";
    bool mbResync = false;
    bool mbMarked = false;
    bool mbAnalyzed = false;
    unsigned long long mulLogical = 0;
};

// Label and Id are both made from mpcLabel, so two snapshots in one test need different labels to
// be different snapshots.
XmlList snapshot(SnapS const& s)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Id"), QByteArray(s.mpcLabel), XmlList::eSetModify);
    item.set(QStringLiteral("Destination"), R, XmlList::eSetModify);
    item.set(QStringLiteral("Machine"), S, XmlList::eSetModify);
    item.set(QStringLiteral("ReplayId"), s.muiReplayId, XmlList::eSetModify);
    item.set(QStringLiteral("Type"), QString::fromLatin1(s.mpcType), XmlList::eSetModify);
    item.set(QStringLiteral("Label"), QString::fromLatin1(s.mpcLabel), XmlList::eSetModify);
    item.set(QStringLiteral("NeedResync"), s.mbResync, XmlList::eSetModify);
    item.set(QStringLiteral("MarkedForDeletion"), s.mbMarked, XmlList::eSetModify);
    item.set(QStringLiteral("Analyzed"), s.mbAnalyzed, XmlList::eSetModify);
    item.set(QStringLiteral("LogicalSize"), s.mulLogical, XmlList::eSetModify);
    // One fixed time for all snapshots makes the text of column 0 predictable, but leaves it
    // useless for telling snapshots apart.
    item.set(QStringLiteral("SourceTime"), 1700000000u, XmlList::eSetModify);
    item.set(QStringLiteral("FileCount"), 5ull, XmlList::eSetModify);
    item.set(QStringLiteral("DirectoryCount"), 2ull, XmlList::eSetModify);
    return item;
}

// Available is given the same value as Free, so a test cannot tell from the text which of the two
// was shown.
XmlList volume(QString const& name, unsigned long long free, unsigned long long capacity)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    item.set(QStringLiteral("Free"), free, XmlList::eSetModify);
    item.set(QStringLiteral("Capacity"), capacity, XmlList::eSetModify);
    item.set(QStringLiteral("Available"), free, XmlList::eSetModify);
    return item;
}

// eSetCreate adds a further entry under a name already in the list, which is how several volumes
// can follow each other. The item builders above use eSetModify because each of their names occurs
// once.
XmlList volumes(QList<XmlList> const& items)
{
    XmlList list = Quarn::emptyXmlList();
    for (XmlList const& item : items)
        list.set(QStringLiteral("Volume"), item, XmlList::eSetCreate);
    return list;
}

// Items of a body in order; "More" last when given.
XmlList body(QList<QPair<QString, XmlList>> const& items, int more = -1)
{
    XmlList list = Quarn::emptyXmlList();
    for (auto const& item : items)
        list.set(item.first, item.second, XmlList::eSetCreate);
    // The default -1 leaves "More" out, 0 writes false and 1 writes true. The first two both mark
    // the last portion but are different bodies.
    if (more >= 0)
        list.set(QStringLiteral("More"), more == 1, XmlList::eSetCreate);
    return list;
}

// Flattens the tree from the top down, each row followed by its children, with one ">" for each
// level. A snapshot of the first store thus reads ">>>t2", and one string list checks texts, order
// and nesting together.
QStringList rows(RepoTreeModel const& model, QModelIndex const& parent = QModelIndex(), int depth = 0)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        QModelIndex const index = model.index(row, 0, parent);
        RepoTreeItem const* const item = RepoTreeModel::item(index);
        // Snapshots are listed by their label in column 4, since column 0 shows their time, which
        // is the same for all of them here.
        int const column = item->type() == RepoTreeItem::eSnapshotItem ? 4 : 0;
        out << QString(depth, QLatin1Char('>')) + model.index(row, column, parent).data().toString();
        out << rows(model, index, depth + 1);
    }
    return out;
}

qint64 iconKey(QModelIndex const& index)
{
    // QIcon has no comparison operator. Copies of one icon share the cache key, so equal keys mean
    // that the model handed out that very icon.
    return qvariant_cast<QIcon>(index.data(Qt::DecorationRole)).cacheKey();
}

} // namespace

void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

// load adds to what earlier portions brought and returns whether more are to come. The tree must
// come out right although it is fed in three portions, with items that are too early, repeated or
// unknown among them.
TEST(RepoTreeModelTest, LoadsRepositoriesSourcesStoresAndSnapshots)
{
    RepoTreeModel model;
    // The volume list comes before the streams item in the body and ends up with the repository
    // that this item creates.
    XmlList const vols = volumes({volume(QStringLiteral("/srv/quarn"), 1536, 10737418240ull)});
    // An instance before its repository's streams item, and a snapshot of a
    // store not in the tree, are dropped.
    EXPECT_TRUE(model.load(body({{QStringLiteral("Instance"), instance(QStringLiteral("early"), 9)},
                                  {QStringLiteral("VolumeList"), vols},
                                  {QStringLiteral("Streams"), streams(R)},
                                  {QStringLiteral("Instance"), instance(QStringLiteral("store 1"), 1)},
                                  {QStringLiteral("Snapshot"), snapshot({"lost", 4})}},
                                1)));
    // The second portion refers to store 1 from the first one: t1 and t2 carry ReplayId 1 by
    // default and are hung below it. The repeated store keeps its first name.
    EXPECT_TRUE(model.load(body({{QStringLiteral("Instance"), instance(QStringLiteral("store 2"), 2, false)},
                                 {QStringLiteral("Snapshot"), snapshot({"t1"})},
                                 {QStringLiteral("Snapshot"), snapshot({"t2"})},
                                 // The same store again and a second streams item change nothing.
                                 {QStringLiteral("Instance"), instance(QStringLiteral("store 1 again"), 1)},
                                 {QStringLiteral("Streams"), streams(R, 99)}},
                                1)));
    // No "More": the last portion.
    EXPECT_FALSE(model.load(body({{QStringLiteral("Other"), Quarn::emptyXmlList()}})));
    // Neither "early" nor "lost" is here. Stores stand in the order of arrival, while a snapshot
    // that arrives later stands above the earlier one, so t2 comes before t1.
    EXPECT_EQ(rows(model), (QStringList{QStringLiteral("repo"), QStringLiteral(">source"), QStringLiteral(">>store 1"),
                                        QStringLiteral(">>>t2"), QStringLiteral(">>>t1"), QStringLiteral(">>store 2")}));

    QModelIndex const node = model.index(0, 0);
    auto const* const destination = dynamic_cast<DestinationTreeItem const*>(RepoTreeModel::item(node));
    ASSERT_NE(destination, nullptr);
    // Still the value of the first streams item, not the 99 of the second.
    EXPECT_EQ(destination->record()->UsedData, 1024u);
    // The lists are compared by their binary form, which covers every entry and its order at once.
    EXPECT_EQ(destination->volumeList().toBinary(), vols.toBinary());
    // Used and total sizes of data and indirect data.
    EXPECT_EQ(model.index(0, 5).data().toString(), QStringLiteral("1.50 KB"));
    EXPECT_EQ(model.index(0, 6).data().toString(), QStringLiteral("10.0 MB"));
    EXPECT_EQ(model.index(0, 1).data().toString(), QStringLiteral("Repository"));
    EXPECT_EQ(model.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Logical Size"));
    EXPECT_FALSE(model.headerData(5, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_EQ(model.columnCount(), 7);
    // Only column 0 has children, as Qt's tree models usually have it. Code that walks the tree
    // must start from column 0.
    EXPECT_EQ(model.rowCount(model.index(0, 1)), 0);
    QModelIndex const source = model.index(0, 0, node);
    QModelIndex const store = model.index(0, 0, source);
    // Each index found on the way down must lead back up to the same one, and the top row to an
    // invalid index. A view relies on this to place rows.
    EXPECT_EQ(model.parent(store), source);
    EXPECT_EQ(model.parent(source), node);
    EXPECT_FALSE(model.parent(node).isValid());
    EXPECT_EQ(store.siblingAtColumn(2).data().toString(), QStringLiteral("12"));
    EXPECT_EQ(store.siblingAtColumn(4).data().toString(), QStringLiteral("(Live)"));
    EXPECT_EQ(iconKey(node), repositoryTreeIcon()->cacheKey());
    EXPECT_EQ(iconKey(source), workstationNodeUpIcon()->cacheKey());
    EXPECT_EQ(iconKey(store), storeTreeIcon()->cacheKey());
    EXPECT_FALSE(store.siblingAtColumn(1).data(Qt::DecorationRole).isValid());
    for (int column = 0; column < 7; ++column) {
        // Columns 2, 3 and 5 hold counts and sizes and are aligned right, the rest left. The mask
        // drops the vertical part of the alignment, which the test leaves open.
        bool const right = column == 2 || column == 3 || column == 5;
        EXPECT_EQ(store.siblingAtColumn(column).data(Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask,
                  right ? Qt::AlignRight : Qt::AlignLeft)
            << column;
    }
    EXPECT_EQ(model.flags(store), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // An invalid index, such as the empty area of a view, must not be selectable.
    EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags);

    model.clearData();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(RepoTreeModelTest, StateTextsIconsAndCapabilities)
{
    // The two flags work separately: the mark for deletion decides the text and overrides
    // "(Inactive)", while the active flag alone decides the commands. An active store can be
    // snapshotted but not deleted, an inactive one the other way round, marked or not.
    struct StoreCaseS {
        bool mbActive, mbMarked;
        char const* mpcState;
        bool mbDelete, mbSnapshot;
    } const stores[] = {
        {true, false, "Filesystem Store", false, true},
        {false, false, "Filesystem Store (Inactive)", true, false},
        {false, true, "Filesystem Store (Deleting)", true, false},
        {true, true, "Filesystem Store (Deleting)", false, true},
    };
    for (StoreCaseS const& c : stores) {
        RepoTreeModel model;
        model.load(body({{QStringLiteral("Streams"), streams(R)},
                         {QStringLiteral("Instance"), instance(QStringLiteral("s"), 1, c.mbActive, c.mbMarked)}}));
        // Read from the inside out: first repository, its first source, that source's first store.
        QModelIndex const store = model.index(0, 0, model.index(0, 0, model.index(0, 0)));
        RepoTreeItem const* const item = RepoTreeModel::item(store);
        EXPECT_EQ(store.siblingAtColumn(1).data().toString(), QString::fromLatin1(c.mpcState));
        EXPECT_EQ(item->canDelete(), c.mbDelete) << c.mpcState;
        EXPECT_EQ(item->canSnapshot(), c.mbSnapshot) << c.mpcState;
        EXPECT_FALSE(item->canAnalyze() || item->hasDetails());
    }

    // For the icon, a needed resynchronisation comes first and gives yellow for any type;
    // otherwise a user snapshot is blue and a policy one green. For the text, deletion comes
    // before "(Out of Sync)", so the "both" case says "(Deleting)" with a yellow icon.
    struct SnapCaseS {
        SnapS moSnap;
        char const* mpcState;
        // The function is stored rather than its icon, so the shared icon is fetched at the
        // comparison, next to the one that the model returns.
        boost::shared_ptr<QIcon> (*mpfIcon)();
        char const* mpcLogical;
        bool mbAnalyze, mbDelete;
    } const snapshots[] = {
        {{"plain"}, "Snapshot", formGreenIcon, "Analyze for size", true, true},
        {{"resync", 1, "Policy", true}, "Snapshot (Out of Sync)", formYellowIcon, "Analyze for size", true, true},
        {{"user", 1, "User", true}, "Snapshot (Out of Sync)", formYellowIcon, "Analyze for size", true, true},
        {{"user in step", 1, "User"}, "Snapshot", formBlueIcon, "Analyze for size", true, true},
        {{"both", 1, "Policy", true, true}, "Snapshot (Deleting)", formYellowIcon, "Analyze for size", true, false},
        {{"sized", 1, "Policy", false, false, true, 3ull * 1024 * 1024}, "Snapshot", formGreenIcon, "3.00 MB", false,
         true},
    };
    for (SnapCaseS const& c : snapshots) {
        RepoTreeModel model;
        model.load(body({{QStringLiteral("Streams"), streams(R)},
                         {QStringLiteral("Instance"), instance(QStringLiteral("s"), 1)},
                         {QStringLiteral("Snapshot"), snapshot(c.moSnap)}}));
        QModelIndex const index = model.index(0, 0, model.index(0, 0, model.index(0, 0, model.index(0, 0))));
        RepoTreeItem const* const item = RepoTreeModel::item(index);
        // Stops here if the snapshot did not get into the tree, since the lines below use the
        // pointer.
        ASSERT_NE(item, nullptr) << c.moSnap.mpcLabel;
        EXPECT_EQ(index.siblingAtColumn(1).data().toString(), QString::fromLatin1(c.mpcState)) << c.moSnap.mpcLabel;
        EXPECT_EQ(iconKey(index), c.mpfIcon()->cacheKey()) << c.moSnap.mpcLabel;
        // A snapshot of a store that needed a resynchronisation says, on
        // every column, that it may lack changes.
        for (int column = 0; column < 7; ++column)
            EXPECT_EQ(index.siblingAtColumn(column).data(Qt::ToolTipRole).toString(),
                      c.moSnap.mbResync ? QStringLiteral("Taken while the store needed a resynchronization: changes "
                                                         "made on the source may be missing from this snapshot")
                                        : QString())
                << c.moSnap.mpcLabel << " column " << column;
        // The size shows only after an analysis: 3 * 1024 * 1024 bytes reads 3.00 MB, and the
        // snapshot can then no longer be analysed. Before that the column offers the analysis
        // instead.
        EXPECT_EQ(index.siblingAtColumn(5).data().toString(), QString::fromLatin1(c.mpcLogical));
        EXPECT_EQ(item->canAnalyze(), c.mbAnalyze) << c.moSnap.mpcLabel;
        EXPECT_EQ(item->canDelete(), c.mbDelete) << c.moSnap.mpcLabel;
        // Taking a snapshot belongs to stores and details to repositories; a snapshot row has
        // neither, whatever its state.
        EXPECT_FALSE(item->canSnapshot() || item->hasDetails());
        // The expected text is built with the same locale and time zone as the program's, so the
        // test does not depend on the machine's settings.
        EXPECT_EQ(index.siblingAtColumn(0).data().toString(),
                  QLocale().toString(QDateTime::fromSecsSinceEpoch(1700000000), QLocale::ShortFormat));
    }
}

TEST(RepoDetailsDialogTest, OneLinePerVolumeBelowTheHeading)
{
    XmlList list = Quarn::emptyXmlList();
    // Entries that are not volumes stand before and between the two volumes. They must neither be
    // shown nor leave an empty row in the grid.
    list.set(QStringLiteral("Other"), QStringLiteral("x"), XmlList::eSetCreate);
    list.set(QStringLiteral("Volume"), volume(QStringLiteral("/srv/quarn"), 1536, 10737418240ull), XmlList::eSetCreate);
    list.set(QStringLiteral("Unknown"), Quarn::emptyXmlList(), XmlList::eSetCreate);
    list.set(QStringLiteral("Volume"), volume(QStringLiteral("/"), 0, 1024), XmlList::eSetCreate);
    auto const streamsRecord = boost::make_shared<ReplayStreams>();
    RepoDetailsDialog dialog(nullptr, streamsRecord, list);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Repository Details"));
    // Gives an empty string for an empty cell and for one that holds something other than a label,
    // so a wrong layout fails the comparison instead of crashing the test.
    auto const text = [&dialog](int row, int column) {
        QLayoutItem* const item = dialog.grid()->itemAtPosition(row, column);
        auto* const label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        return label ? label->text() : QString();
    };
    EXPECT_EQ(text(0, 0), QStringLiteral("Repository Disk Utilitation"));
    EXPECT_EQ(dialog.grid()->itemAtPosition(1, 0), nullptr);
    // The heading is in row 0 and row 1 stays free, so volumes start in row 2. The sizes are in
    // steps of 1024: 1536 bytes is 1.50 KB, and 10737418240 bytes is 10 * 1024^3, or 10.0 GB.
    EXPECT_EQ(text(2, 0), QStringLiteral("Repository Volume '/srv/quarn' has 1.50 KB free of 10.0 GB"));
    EXPECT_EQ(text(3, 0), QStringLiteral("Repository Volume '/' has 0 B free of 1.00 KB"));
    // The button takes the row after the last volume: 2 + 2 volumes = row 4.
    QLayoutItem* const ok = dialog.grid()->itemAtPosition(4, 1);
    ASSERT_NE(ok, nullptr);
    auto* const button = qobject_cast<QPushButton*>(ok->widget());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("OK"));
    // The row below the button and the column to its right take up the spare space, which keeps
    // the lines together at the top left when the dialog is enlarged.
    EXPECT_EQ(dialog.grid()->rowStretch(5), 10);
    EXPECT_EQ(dialog.grid()->columnStretch(2), 10);
    dialog.show();
    button->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // Without volumes the button moves up to row 2, and the dialog can still be closed.
    RepoDetailsDialog empty(nullptr, streamsRecord, Quarn::emptyXmlList());
    ASSERT_NE(empty.grid()->itemAtPosition(2, 1), nullptr);
    EXPECT_NE(qobject_cast<QPushButton*>(empty.grid()->itemAtPosition(2, 1)->widget()), nullptr);
}

TEST(StatsViewerTest, OneRepositoriesTabWithItsFilter)
{
    StatsViewer viewer;
    ASSERT_EQ(viewer.tabs()->count(), 1);
    EXPECT_EQ(viewer.tabs()->tabText(0), QStringLiteral("Repositories"));
    RepositoryMetricsTab* const tab = viewer.repositoryTab();
    EXPECT_EQ(viewer.tabs()->widget(0), tab);
    // The starting state is all nodes within a date range, so the node list is disabled and the
    // date editors are enabled.
    EXPECT_TRUE(tab->allNodes()->isChecked());
    EXPECT_FALSE(tab->nodeList()->isEnabled());
    EXPECT_TRUE(tab->selectRange()->isChecked());
    EXPECT_TRUE(tab->fromDate()->isEnabled());
    // The range runs from two weeks ago to tomorrow. The dates are sent as the start of their day,
    // so an end date of today would leave out whatever was taken today.
    EXPECT_EQ(tab->fromDate()->date(), QDate::currentDate().addDays(-14));
    EXPECT_EQ(tab->toDate()->date(), QDate::currentDate().addDays(1));
    tab->allSnapshots()->setChecked(true);
    EXPECT_FALSE(tab->fromDate()->isEnabled() || tab->toDate()->isEnabled());
    tab->selectNode()->setChecked(true);
    EXPECT_TRUE(tab->nodeList()->isEnabled());
    // "Select" with no node chosen sends nothing: Search comes back at once.
    tab->searchButton()->click();
    EXPECT_TRUE(tab->searchButton()->isEnabled());
    // No reply is awaited, so nothing could ever bring the button back if the click had disabled
    // it.
    EXPECT_EQ(tab->pendingReplies(), 0u);
}

// No column of the results starts narrower than its title, before a search
// ("Directory Coun") and after one whose rows are wider than the view
// ("Physica"): the view scrolls instead.
TEST(RepositoryMetricsTabTest, NoColumnIsNarrowerThanItsTitle)
{
    RepositoryMetricsTab tab;
    // Kept small on purpose, so that the loaded rows cannot fit and the view has to choose between
    // scrolling and squeezing its columns.
    tab.resize(600, 400);
    tab.show();
    QHeaderView const* const header = tab.treeView()->header();
    // Each column is held against two measures: the header's own size hint, which includes
    // margins, and the bare width of the title in the header's font. The second still catches a
    // cut title if the hint itself were too small.
    auto const expectTitlesWhole = [&](char const* when) {
        QFontMetrics const metrics(header->font());
        for (int column = 0; column < tab.treeModel()->columnCount(); ++column) {
            QString const title = tab.treeModel()->headerData(column, Qt::Horizontal).toString();
            EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column)) << when << " " << title.toStdString();
            EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(title)) << when << " " << title.toStdString();
        }
    };
    // Lets the pending show and layout events run, since section sizes read before them need not
    // be the final ones.
    QCoreApplication::processEvents();
    expectTitlesWhole("before a search");
    // The model is filled directly, without a search. The long store name widens column 0 and the
    // long snapshot label column 4.
    tab.treeModel()->load(body({{QStringLiteral("Streams"), streams(R)},
                                {QStringLiteral("Instance"), instance(QStringLiteral("a store whose name is longer than the view is wide, by far"), 1, false)},
                                {QStringLiteral("Snapshot"), snapshot({"a label longer than any title of the view"})}}));
    // Each row opened as a person would: every expansion fits the columns.
    QModelIndex const node = tab.treeModel()->index(0, 0);
    // The rows are opened from the outside in, one level at a time, so that each expansion has its
    // own effect on the column widths.
    QModelIndex const source = tab.treeModel()->index(0, 0, node);
    tab.treeView()->expand(node);
    tab.treeView()->expand(source);
    tab.treeView()->expand(tab.treeModel()->index(0, 0, source));
    QCoreApplication::processEvents();
    int total = 0;
    for (int column = 0; column < tab.treeModel()->columnCount(); ++column)
        total += header->sectionSize(column);
    // Confirms that the rows really are wider than the view, as otherwise the second check of the
    // titles would prove nothing new. The scroll bar must have room to move for the same reason.
    EXPECT_GT(total, tab.treeView()->viewport()->width());
    EXPECT_GT(tab.treeView()->horizontalScrollBar()->maximum(), 0);
    expectTitlesWhole("after a search");
}

TEST(RepositoryMetricsTabTest, ContextMenuOffersWhatTheRowAllowsAndDetailsOpenTheDialog)
{
    RepositoryMetricsTab tab;
    tab.resize(900, 500);
    tab.show();
    XmlList const vols = volumes({volume(QStringLiteral("/srv/quarn"), 1536, 10737418240ull)});
    // One row of each kind that differs in what it allows: a repository, a source, an active and
    // an inactive store, a snapshot yet to be analysed and one already analysed.
    tab.treeModel()->load(body({{QStringLiteral("VolumeList"), vols},
                                {QStringLiteral("Streams"), streams(R)},
                                {QStringLiteral("Instance"), instance(QStringLiteral("live"), 1, true)},
                                {QStringLiteral("Instance"), instance(QStringLiteral("old"), 2, false)},
                                {QStringLiteral("Snapshot"), snapshot({"fresh"})},
                                {QStringLiteral("Snapshot"), snapshot({"sized", 1, "Policy", false, false, true, 10})}}));
    // Rows below a collapsed parent have no rectangle in the view, and the presses below are aimed
    // by visualRect.
    tab.treeView()->expandAll();
    RepoTreeModel const& model = *tab.treeModel();
    QModelIndex const node = model.index(0, 0);
    QModelIndex const source = model.index(0, 0, node);
    QModelIndex const live = model.index(0, 0, source);
    QModelIndex const old = model.index(1, 0, source);
    // The snapshot loaded last stands first, so "sized" is row 0 and "fresh" row 1.
    QModelIndex const sized = model.index(0, 0, live);
    QModelIndex const fresh = model.index(1, 0, live);
    struct CaseS {
        QModelIndex moRow;
        char const* mpcName;
        bool mbAnalyze, mbDelete, mbDetails, mbSnapshot;
    } const cases[] = {
        {node, "repository", false, false, true, false},  {source, "source", false, false, false, false},
        {live, "active store", false, false, false, true}, {old, "inactive store", false, true, false, false},
        {fresh, "snapshot", true, true, false, false},     {sized, "analysed snapshot", false, true, false, false},
    };
    for (CaseS const& c : cases) {
        QPoint const at = tab.treeView()->visualRect(c.moRow).center();
        // The menu comes up on the press, not on the release, and the press also makes the row
        // current. That matters because the menu's actions work on the current row.
        QTest::mousePress(tab.treeView()->viewport(), Qt::RightButton, Qt::NoModifier, at);
        // Row and parent together identify the item, and leave open which of its columns became
        // current.
        EXPECT_EQ(tab.treeView()->currentIndex().row(), c.moRow.row()) << c.mpcName;
        EXPECT_EQ(tab.treeView()->currentIndex().parent(), c.moRow.parent()) << c.mpcName;
        EXPECT_TRUE(tab.treeView()->menu()->isVisible()) << c.mpcName;
        EXPECT_EQ(tab.analyzeAction()->isVisible(), c.mbAnalyze) << c.mpcName;
        EXPECT_EQ(tab.deleteAction()->isVisible(), c.mbDelete) << c.mpcName;
        EXPECT_EQ(tab.detailsAction()->isVisible(), c.mbDetails) << c.mpcName;
        EXPECT_EQ(tab.snapshotAction()->isVisible(), c.mbSnapshot) << c.mpcName;
        // The menu is closed before the release is sent, so that the release reaches the view with
        // no popup open and the next case starts afresh.
        tab.treeView()->menu()->close();
        QTest::mouseRelease(tab.treeView()->viewport(), Qt::RightButton, Qt::NoModifier, at);
    }
    // A press below the rows opens nothing.
    QTest::mousePress(tab.treeView()->viewport(), Qt::RightButton, Qt::NoModifier,
                      QPoint(5, tab.treeView()->viewport()->height() - 3));
    EXPECT_FALSE(tab.treeView()->menu()->isVisible());

    // Details on a store, and a user snapshot of a repository row, do
    // nothing; Details on the repository row opens its volumes.
    QStringList seen;
    // The handler must be in place before the dialog opens, because a modal dialog blocks the
    // trigger call until it is closed. It notes the first volume line, accepts the dialog and
    // returns true; for any other modal widget it returns false.
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* const dialog = qobject_cast<RepoDetailsDialog*>(modal);
        if (!dialog)
            return false;
        QLayoutItem* const line = dialog->grid()->itemAtPosition(2, 0);
        auto* const label = line ? qobject_cast<QLabel*>(line->widget()) : nullptr;
        seen << (label ? label->text() : QString());
        dialog->accept();
        return true;
    });
    // The actions are triggered directly, even where the menu would hide them. Each must check the
    // current row itself and not rely on being invisible.
    tab.treeView()->setCurrentIndex(live);
    tab.detailsAction()->trigger();
    tab.treeView()->setCurrentIndex(node);
    tab.snapshotAction()->trigger();
    tab.analyzeAction()->trigger();
    tab.deleteAction()->trigger();
    EXPECT_TRUE(seen.isEmpty());
    tab.detailsAction()->trigger();
    // Exactly one entry: the dialog opened once, for the repository row, with the volumes that
    // came in the VolumeList item.
    EXPECT_EQ(seen, QStringList{QStringLiteral("Repository Volume '/srv/quarn' has 1.50 KB free of 10.0 GB")});
}

namespace {

// A msg_helper standing in for a context of this node (the statistics
// thread or the repository service); it speaks in lines.
class StandIn {
public:
    // True only once the helper has printed "attached". A message sent to its context before that
    // could find nobody there.
    bool start(QString const& name, QString const& group)
    {
        moProcess.setProcessEnvironment(gpoSuite->environment());
        moProcess.start(MSG_HELPER, {QStringLiteral("--name"), name, QStringLiteral("--group"), group});
        return moProcess.waitForStarted() && waitForLine(QStringLiteral("attached"));
    }
    // Stops the helper also when an ASSERT leaves the test early, so that its context does not
    // linger into the next test, which uses the same name.
    ~StandIn() { stop(); }

    // Ends the stand-in: its context is gone from the hub once it exited.
    bool stop()
    {
        // A helper that has already ended counts as stopped, so the destructor may call this again
        // after a test did.
        if (moProcess.state() == QProcess::NotRunning)
            return true;
        // End of input tells the helper to finish by itself. If it has not done so within ten
        // seconds it is killed, and false tells the test that the end was not an orderly one.
        moProcess.closeWriteChannel();
        if (moProcess.waitForFinished(10000))
            return true;
        moProcess.kill();
        moProcess.waitForFinished();
        return false;
    }

    // Sends a message to the tab's context.
    void send(QString const& message, QString const& cookie, XmlList const& body)
    {
        // The body is sent as hex so that it stays one word on one line whatever it contains. An
        // empty cookie or body becomes "-", which keeps the number of words the same.
        QString const hex = QString::fromLatin1(body.toBinary().toHex());
        moProcess.write(QStringLiteral("send - %1 %2 %3 %4 %5\n")
                            .arg(TAB_NAME, TAB_GROUP, message, cookie.isEmpty() ? QStringLiteral("-") : cookie,
                                 hex.isEmpty() ? QStringLiteral("-") : hex)
                            .toUtf8());
        // No event loop may be running between a test's steps, so the line is pushed out here
        // instead of waiting for one.
        moProcess.waitForBytesWritten();
    }

    // Waits until the stand-in has carried out every command written before:
    // it sends itself a marker and reports it. The tab's messages wait.
    bool sync(QString const& name, QString const& group)
    {
        // The helper reads its commands in order, so once the marker is back, every send written
        // before it has been carried out.
        moProcess.write(QStringLiteral("send - %1 %2 Marker - -\n").arg(name, group).toUtf8());
        moProcess.waitForBytesWritten();
        return waitForLine(QStringLiteral("got Marker"), 15000, false);
    }

    // Pumps the tab's messages and events (unless dispatch is false) until the
    // stand-in printed a line that starts with prefix (from the line after
    // the last one matched).
    bool waitForLine(QString const& prefix, int milliseconds = 15000, bool dispatch = true)
    {
        QDeadlineTimer const deadline(milliseconds);
        while (!deadline.hasExpired()) {
            // Only whole lines are taken, so a line that has arrived in part waits for the next
            // round. Lines that do not match are passed over for good: a test must wait for lines
            // in the order in which they are printed.
            while (moProcess.canReadLine()) {
                QString const line = QString::fromUtf8(moProcess.readLine()).trimmed();
                // Noted before the comparison, so that lines() also holds the lines which no wait
                // asked for.
                mtLines << line;
                if (line.startsWith(prefix)) {
                    msLast = line;
                    return true;
                }
            }
            if (dispatch) {
                // The tab lives in this same thread, so its handlers run only when they are pumped
                // here. Without this the tab would never answer, and the wait for its answer would
                // run out.
                Quarn::Msg::wait(0);
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
            // Waits up to 10 ms for output, which keeps the loop from spinning while nothing
            // happens.
            moProcess.waitForReadyRead(10);
        }
        return false;
    }

    // The last matched line's words: got <message> <machine> <cookie> <hex>.
    QString cookie() const { return msLast.section(QLatin1Char(' '), 3, 3); }
    // Decodes the fifth word of the matched line, index 4 counted from 0. Like cookie(), it speaks
    // of the last match only, so both must be read before the next wait.
    XmlList body() const
    {
        XmlList list;
        list.fromBinary(QByteArray::fromHex(msLast.section(QLatin1Char(' '), 4, 4).toLatin1()));
        return list;
    }
    QStringList const& lines() const { return mtLines; }

private:
    QProcess moProcess;
    QStringList mtLines;
    QString msLast;
};

// Unlike body's default, this always writes "More", so a last portion says false outright.
XmlList reply(QList<QPair<QString, XmlList>> const& items, bool more)
{
    return body(items, more ? 1 : 0);
}

// The value starts as true, so an acknowledgement without "Continue" counts as true. A test that
// expects false therefore passes only if the tab wrote false.
bool continueOf(XmlList const& ack)
{
    bool value = true;
    ack.get(value, QStringLiteral("Continue"));
    return value;
}

// Dispatches the tab's messages and Qt events until `met` holds.
bool pumpUntil(std::function<bool()> const& met, int milliseconds = 15000)
{
    QDeadlineTimer const deadline(milliseconds);
    // The condition is tried before the deadline, so one that already holds succeeds at once, and
    // one met in the last round still counts.
    while (!met()) {
        if (deadline.hasExpired())
            return false;
        Quarn::Msg::wait(0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A short rest between rounds, as both calls above may return at once when nothing is
        // waiting.
        QThread::msleep(5);
    }
    return true;
}

} // namespace

TEST(RepositoryMetricsTabTest, MatchesEachReplyToItsSearchAndTheNodeThatSentIt)
{
    QString const self = Quarn::Context::machineName().fullName();
    StandIn stats;
    ASSERT_TRUE(stats.start(QStringLiteral("RepStats"), QStringLiteral("Stats")));
    StandIn repository;
    ASSERT_TRUE(repository.start(QStringLiteral("Repository"), QStringLiteral("Repository")));
    // Collects the texts of message boxes as "title: text". It is declared before the tab, so it
    // is still there for as long as the tab exists.
    BoxRecorder boxes;
    RepositoryMetricsTab tab;
    tab.show();

    // The node list: the node, shown up to its "@", registered for notices.
    tab.activate();
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRegisterNotificationPost")));
    ASSERT_EQ(tab.nodeList()->count(), 1);
    EXPECT_EQ(tab.nodeList()->itemText(0), self.left(self.indexOf(QLatin1Char('@'))));
    EXPECT_EQ(tab.nodeList()->itemData(0).toString(), self);

    // A search for the range: both limits, the editors' dates at 00:00.
    tab.searchButton()->click();
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRequest")));
    // The cookie names the search. Every reply must carry it back, and every acknowledgement
    // repeats it, which is how the test tells the exchanges apart.
    QString const first = tab.cookie();
    EXPECT_EQ(stats.cookie(), first);
    EXPECT_TRUE(first.startsWith(QStringLiteral("RepoStatsCookie")));
    unsigned from = 0;
    unsigned to = 0;
    EXPECT_TRUE(stats.body().get(from, QStringLiteral("ssFrom")));
    EXPECT_TRUE(stats.body().get(to, QStringLiteral("ssTo")));
    // The limits travel as seconds since the epoch, taken at the start of the day in local time.
    EXPECT_EQ(from, tab.fromDate()->date().startOfDay().toSecsSinceEpoch());
    EXPECT_EQ(to, tab.toDate()->date().startOfDay().toSecsSinceEpoch());
    EXPECT_FALSE(tab.searchButton()->isEnabled());

    // A portion with more to come is acknowledged with Continue true and
    // leaves Search disabled and the tree unexpanded.
    stats.send(QStringLiteral("RepStatsReply"), first, reply({{QStringLiteral("Streams"), streams(self)}}, true));
    // This wait does two things: it lets the tab handle the portion just sent, and then reads the
    // acknowledgement that the tab sends back.
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsAckPost")));
    EXPECT_EQ(stats.cookie(), first);
    EXPECT_TRUE(continueOf(stats.body()));
    // The portion is in the tree already, before the rest has come.
    EXPECT_EQ(tab.treeModel()->rowCount(), 1);
    EXPECT_FALSE(tab.treeView()->isExpanded(tab.treeModel()->index(0, 0)));
    EXPECT_FALSE(tab.searchButton()->isEnabled());

    // An earlier search's portion is stopped and not loaded; a reply with a
    // cookie of no search of this tab, and one from another context of the
    // node, are not answered at all.
    stats.send(QStringLiteral("RepStatsReply"), QStringLiteral("RepoStatsCookie-0"),
               reply({{QStringLiteral("Streams"), streams(QStringLiteral("other@0003"))}}, true));
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsAckPost")));
    // The cookie has the prefix of this tab's searches but is not the current one. It is answered
    // under its own cookie with Continue false, so that its sender stops sending.
    EXPECT_EQ(stats.cookie(), QStringLiteral("RepoStatsCookie-0"));
    EXPECT_FALSE(continueOf(stats.body()));
    stats.send(QStringLiteral("RepStatsReply"), QStringLiteral("SomeoneElse"),
               reply({{QStringLiteral("Streams"), streams(QStringLiteral("other@0003"))}}, true));
    repository.send(QStringLiteral("RepStatsReply"), first,
                    reply({{QStringLiteral("Streams"), streams(QStringLiteral("other@0004"))}}, false));
    // The last portion: Continue false, the tree expanded, Search back.
    stats.send(QStringLiteral("RepStatsReply"), first,
               reply({{QStringLiteral("Instance"), instance(QStringLiteral("Docs"), 3, true, false, self)}}, false));
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsAckPost")));
    EXPECT_EQ(stats.cookie(), first);
    // "More" was false, so there is nothing to continue with, and the exchange with the node is
    // over.
    EXPECT_FALSE(continueOf(stats.body()));
    EXPECT_TRUE(tab.searchButton()->isEnabled());
    EXPECT_EQ(tab.pendingReplies(), 0u);
    // Still one repository: none of the three foreign portions got into the tree.
    EXPECT_EQ(tab.treeModel()->rowCount(), 1);
    EXPECT_TRUE(tab.treeView()->isExpanded(tab.treeModel()->index(0, 0)));
    // Checked only now that the last acknowledgement has been read, so that lines() holds what was
    // printed up to it.
    EXPECT_EQ(stats.lines().filter(QStringLiteral("SomeoneElse")).size(), 0);
    EXPECT_EQ(repository.lines().filter(QStringLiteral("RepStatsAckPost")).size(), 0);

    // All snapshots: an empty request. A notice from the statistics thread
    // starts a new search; one from another context does not.
    tab.allSnapshots()->setChecked(true);
    tab.searchButton()->click();
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRequest")));
    // Without limits the body has neither ssFrom nor ssTo, rather than limits of zero.
    EXPECT_TRUE(stats.body().isEmpty());
    QString const second = tab.cookie();
    EXPECT_NE(second, first);
    repository.send(QStringLiteral("RepStatsNotificationPost"), QString(), Quarn::emptyXmlList());
    stats.send(QStringLiteral("RepStatsNotificationPost"), QString(), Quarn::emptyXmlList());
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRequest")));
    // A new search always takes a new cookie, so a changed cookie is the sign that the notice
    // started one. Replies to the second search, which was never answered, are from now on those
    // of an earlier search.
    QString const third = tab.cookie();
    EXPECT_NE(third, second);
    EXPECT_EQ(stats.cookie(), third);
    stats.send(QStringLiteral("RepStatsReply"), third, reply({{QStringLiteral("Streams"), streams(self)}}, false));
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsAckPost")));
    EXPECT_TRUE(tab.searchButton()->isEnabled());
    // The cookie stays that of the finished search. Later steps compare with it to see whether
    // another search has begun.
    EXPECT_EQ(tab.cookie(), third);

    // Failed commands, as the repository service answers them.
    XmlList failed = Quarn::emptyXmlList();
    failed.set(QStringLiteral("Success"), false, XmlList::eSetModify);
    // The same failure with a reason text. Only reasons that the tab knows are shown to the user.
    auto const reason = [](char const* text) {
        XmlList list = Quarn::emptyXmlList();
        list.set(QStringLiteral("Success"), false, XmlList::eSetModify);
        list.set(QStringLiteral("Reason"), QString::fromLatin1(text), XmlList::eSetModify);
        return list;
    };
    // For a deleted store the reply's cookie carries the store's name, which the box repeats; the
    // snapshot replies leave it empty.
    struct CaseS {
        char const* mpcReply;
        char const* mpcCookie;
        XmlList moBody;
        // The box text expected, title first. An unknown reason such as "Something new" is not
        // shown, though the store message then still ends in a line break. Known reasons appear in
        // the tab's own wording: closed with a full stop, and with "Note;" at the start of its
        // line where the reply has " Note,".
        char const* mpcShown;
    } const cases[] = {
        {"RepositoryDeleteStoreReply", "Docs", failed, "Delete Store Result: Failed to delete store Docs"},
        {"RepositoryDeleteStoreReply", "Docs", reason("Something new"), "Delete Store Result: Failed to delete store Docs\n"},
        {"RepositoryDeleteStoreReply", "Docs", reason("The store is currently in use"),
         "Delete Store Result: Failed to delete store Docs\nThe store is currently in use."},
        {"RepositoryDeleteSnapshotReply", "", reason("Something new"), "Delete Snapshot Result: Failed to delete snapshot"},
        {"RepositoryDeleteSnapshotReply", "",
         reason("The snapshot is in use.\n Note, it is not possible to delete the latest snapshot"),
         "Delete Snapshot Result: Failed to delete snapshot\nThe snapshot is in use.\nNote; it is not possible to "
         "delete the latest snapshot."},
        {"RepositoryUserSnapshotReply", "", reason("The store is unavailable"),
         "Create User Snapshot Result: Failed to create a user snapshot\nThe store is unavailable."},
        {"RepositoryUserSnapshotReply", "", failed, "Create User Snapshot Result: Failed to create a user snapshot"},
    };
    // The statistics thread's copy of a command reply is not taken.
    stats.send(QStringLiteral("RepositoryDeleteStoreReply"), QStringLiteral("Forged"), failed);
    for (CaseS const& c : cases) {
        // Boxes pile up over the cases, so each case waits for the number to grow. Looking for any
        // box at all would be satisfied by the one of the case before.
        int const before = static_cast<int>(boxes.mtTexts.size());
        repository.send(QString::fromLatin1(c.mpcReply), QString::fromLatin1(c.mpcCookie), c.moBody);
        ASSERT_TRUE(pumpUntil([&] { return boxes.mtTexts.size() > before; })) << c.mpcShown;
        EXPECT_EQ(boxes.mtTexts.last().toStdString(), std::string(c.mpcShown));
    }
    EXPECT_EQ(boxes.mtTexts.filter(QStringLiteral("Forged")).size(), 0);
    // A command that succeeded searches again.
    XmlList done = Quarn::emptyXmlList();
    done.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    repository.send(QStringLiteral("RepositoryDeleteSnapshotReply"), QString(), done);
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRequest")));
    EXPECT_NE(tab.cookie(), third);
    // Success shows no box of its own: the count is still one for each failed case, 7 in all.
    EXPECT_EQ(boxes.mtTexts.size(), static_cast<qsizetype>(std::size(cases)));
    // A user snapshot of a store that needs a resynchronisation is there,
    // and the box says that it may lack changes.
    QString const fourth = tab.cookie();
    // The list from the step before is used again, so this reply says both Success true and
    // NeedResync true. It takes both to get a box as well as a new search.
    done.set(QStringLiteral("NeedResync"), true, XmlList::eSetModify);
    repository.send(QStringLiteral("RepositoryUserSnapshotReply"), QString(), done);
    ASSERT_TRUE(pumpUntil([&] { return boxes.mtTexts.size() > static_cast<qsizetype>(std::size(cases)); }));
    EXPECT_EQ(boxes.mtTexts.last(),
              QStringLiteral("Create User Snapshot Result: The user snapshot was taken, but the store needs a "
                             "resynchronization: changes made on the source may be missing from it."));
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsRequest")));
    EXPECT_NE(tab.cookie(), fourth);

    // Leaving the tab takes back the registration that activate made, so the statistics thread
    // stops sending it notices.
    tab.deactivate();
    ASSERT_TRUE(stats.waitForLine(QStringLiteral("got RepStatsUnregisterNotificationPost")));
}

// The tab must not wait for ever on a node that went away in the middle of a search. What had
// arrived stays in the tree, and the user is told which node failed.
TEST(RepositoryMetricsTabTest, AnAnswerWhoseSenderIsGoneEndsThatNodesExchange)
{
    QString const self = Quarn::Context::machineName().fullName();
    auto stats = std::make_unique<StandIn>();
    ASSERT_TRUE(stats->start(QStringLiteral("RepStats"), QStringLiteral("Stats")));
    BoxRecorder boxes;
    RepositoryMetricsTab tab;
    tab.activate();
    ASSERT_TRUE(stats->waitForLine(QStringLiteral("got RepStatsRegisterNotificationPost")));
    tab.searchButton()->click();
    ASSERT_TRUE(stats->waitForLine(QStringLiteral("got RepStatsRequest")));
    // A first portion, and the thread ends before the tab acknowledges it:
    // the acknowledgement comes back undelivered, no further portion can
    // come, and Search is available again.
    stats->send(QStringLiteral("RepStatsReply"), tab.cookie(), reply({{QStringLiteral("Streams"), streams(self)}}, true));
    ASSERT_TRUE(stats->sync(QStringLiteral("RepStats"), QStringLiteral("Stats")));
    ASSERT_TRUE(stats->stop());
    // Only now does the tab see the portion and send its acknowledgement, to a context that is
    // gone. The wait is twice the usual one, as the failed delivery has to find its way back
    // first.
    ASSERT_TRUE(pumpUntil([&] { return tab.searchButton()->isEnabled(); }, 30000));
    EXPECT_EQ(tab.pendingReplies(), 0u);
    // The portion that did arrive is kept.
    EXPECT_EQ(tab.treeModel()->rowCount(), 1);
    // Waited for separately, so the test does not depend on whether the box or the button comes
    // first.
    ASSERT_TRUE(pumpUntil([&] { return !boxes.mtTexts.isEmpty(); }));
    EXPECT_EQ(boxes.mtTexts.first().toStdString(),
              "Communition Error: Failed to request information from repository on node " +
                  self.left(self.indexOf(QLatin1Char('@'))).toStdString());
}
