// The Statistics page against the repository program: a hub of the test's
// own, the repository with an active store of one source fed by the test and
// stores made as the repository's own tests make them, and the test's thread
// as the node manager that lists this machine as the one repository node.

#include "cli/common/tests/repositorynode.h"

#include "ui/iconcache.h"
#include "ui/repositorymetricstab.h"
#include "ui/repotreemodel.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/xmllistnested.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

using namespace CliRepository;
using Quarn::Msg;
using Quarn::XmlList;

void prepareConsoleTests() {}

namespace {

QString const OTHER_SOURCE = QStringLiteral("oldhost@0002");
// Stores of the other source: with the stream store, the volumes and the
// source's own items the answer takes more than one portion of 100 items.
int const MANY_STORES = 110;

// Stores that no rule set names, made in one attach while the repository
// does not run: replay id `replayId` of `source` named `name`, and `extra`
// more of OTHER_SOURCE from replay id 100 on.
bool makeStores(std::uint32_t replayId, QString const& source, QString const& name, int extra)
{
    bool made = false;
    auto const attach = [&] {
        return Quarn::Context::run(
            [&] {
                Quarn::ChildManager owner;
                QString const base = QString::fromLocal8Bit(qgetenv("QUARN_HOME"));
                auto const channel = boost::make_shared<EventChannel>(
                    owner, base + QStringLiteral("/repository/") + EventChannel::NAME,
                    Quarn::MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")),
                    base + QStringLiteral("/repository/streams/") + EventChannel::QUEUE);
                if (!channel->isValid())
                    return;
                auto const streams = boost::make_shared<Streams>(Quarn::FixedPath::repositoryStreams(),
                                                                 Quarn::FixedPath::repositoryStreamData());
                streams->beginThread();
                Store::initialize(Quarn::XmlList(), streams, channel);
                made = true;
                auto const one = [&](std::uint32_t id, QString const& machine, QString const& storeName) {
                    Store::StreamS stream;
                    stream.muiReplayId = id;
                    stream.moSourceMachine = Quarn::MachineName(machine);
                    stream.msName = storeName;
                    Store::Pointer const store = Store::create(id, stream, true);
                    made = made && store;
                    if (store)
                        store->setActive(false);
                };
                one(replayId, source, name);
                for (int i = 0; i < extra; ++i)
                    one(100 + static_cast<std::uint32_t>(i), OTHER_SOURCE, QStringLiteral("Old %1").arg(i));
                Store::shutdown();
                streams->endThread();
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Store Maker"),
            REPOSITORY, REPOSITORY);
    };
    QDeadlineTimer const deadline(30000);
    bool ran = attach();
    while (!ran && !deadline.hasExpired()) {
        QThread::msleep(100);
        ran = attach();
    }
    return ran && made;
}

// Dispatches messages and Qt events until `met` holds.
bool pump(std::function<bool()> const& met, int milliseconds = WAIT_MS)
{
    QDeadlineTimer const deadline(milliseconds);
    while (!met()) {
        if (deadline.hasExpired())
            return false;
        Msg::wait(0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// The node manager's answer to the tab: the machines given, as nodes with
// the repository capability.
class NodeLister {
public:
    explicit NodeLister(QStringList machines) : mtMachines(std::move(machines))
    {
        mpoHandler.reset(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
            XmlList body = Quarn::emptyXmlList();
            for (QString const& machine : std::as_const(mtMachines)) {
                XmlList entry = Quarn::emptyXmlList();
                entry.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
                XmlList os = Quarn::emptyXmlList();
                os.set(QStringLiteral("OsLevel"), QStringLiteral("Server"), XmlList::eSetModify);
                entry.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
                body.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
            }
            mtRequests << msg.body();
            msg.reply(QStringLiteral("NodeInfoReply"), body);
            return Quarn::eMsgResultHandled;
        }));
        Msg::addHandler(QStringLiteral("NodeInfoRequest"), mpoHandler);
    }
    ~NodeLister() { Msg::removeHandler(QStringLiteral("NodeInfoRequest"), mpoHandler); }
    void setMachines(QStringList machines) { mtMachines = std::move(machines); }
    QList<XmlList> const& requests() const { return mtRequests; }

private:
    QStringList mtMachines;
    QList<XmlList> mtRequests;
    Quarn::MsgHandlerPointer mpoHandler;
};

// Sees every message of the names given before the tab does.
class Watcher {
public:
    explicit Watcher(QStringList names) : mtNames(std::move(names))
    {
        mpoHandler.reset(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
            mtSeen << msg;
            if (mbHold && mtHeld.isEmpty()) {
                mbHold = false;
                mtHeld << msg;
                return Quarn::eMsgResultHandled;
            }
            return Quarn::eMsgResultNotHandled;
        }));
        for (QString const& name : std::as_const(mtNames))
            Msg::addHandler(name, mpoHandler);
    }
    ~Watcher()
    {
        for (QString const& name : std::as_const(mtNames))
            Msg::removeHandler(name, mpoHandler);
    }
    QList<Msg> seen(QString const& name) const
    {
        QList<Msg> out;
        for (Msg const& msg : mtSeen)
            if (msg.name() == name)
                out << msg;
        return out;
    }

    // Keeps the next message from the tab until release().
    void holdNext() { mbHold = true; }
    bool holding() const { return !mtHeld.isEmpty(); }
    Msg held() const { return mtHeld.value(0); }
    // Queues the held message again, for the tab.
    bool release()
    {
        bool const queued = Msg::requeue(mtHeld);
        mtHeld.clear();
        return queued;
    }

private:
    QStringList mtNames;
    QList<Msg> mtSeen;
    QList<Msg> mtHeld;
    bool mbHold = false;
    Quarn::MsgHandlerPointer mpoHandler;
};

// The tree as lines: "R <name>", "S <name>", "store <name>", "snap <label>",
// each indented by two blanks per level.
QStringList treeLines(RepoTreeModel const& model, QModelIndex const& parent = QModelIndex(), int depth = 0)
{
    QStringList lines;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        QModelIndex const index = model.index(row, 0, parent);
        RepoTreeItem const* const item = RepoTreeModel::item(index);
        QString text;
        switch (item->type()) {
        case RepoTreeItem::eDestinationItem: text = QStringLiteral("R ") + item->data(0).toString(); break;
        case RepoTreeItem::eSourceItem: text = QStringLiteral("S ") + item->data(0).toString(); break;
        case RepoTreeItem::eStoreItem: text = QStringLiteral("store ") + item->data(0).toString(); break;
        default: text = QStringLiteral("snap ") + item->data(4).toString(); break;
        }
        lines << QString(depth * 2, QLatin1Char(' ')) + text;
        lines << treeLines(model, index, depth + 1);
    }
    return lines;
}

// The first row whose column `column` reads `text`, anywhere in the tree.
QModelIndex findRow(RepoTreeModel const& model, int column, QString const& text, QModelIndex const& parent = QModelIndex())
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        QModelIndex const index = model.index(row, 0, parent);
        if (model.index(row, column, parent).data().toString() == text)
            return index;
        QModelIndex const found = findRow(model, column, text, index);
        if (found.isValid())
            return found;
    }
    return QModelIndex();
}

qint64 iconKey(QModelIndex const& index)
{
    return qvariant_cast<QIcon>(index.data(Qt::DecorationRole)).cacheKey();
}

// Answers message boxes: questions with Yes, the others with their default;
// records "title: text" of each.
struct Boxes {
    QStringList mtTexts;
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        mtTexts << box->windowTitle() + QStringLiteral(": ") + box->text();
        if (QAbstractButton* const yes = box->button(QMessageBox::Yes))
            yes->click();
        else
            box->accept();
        return true;
    }};
};

} // namespace

TEST(StatsPageSuiteTest, SearchesCommandsAndNoticesAgainstTheRepository)
{
    Feed feed;
    ASSERT_TRUE(feed.startHub());
    ASSERT_TRUE(makeStores(9000, SOURCE, QStringLiteral("stale files"), MANY_STORES));
    ASSERT_TRUE(asNodeManager([&] {
        Numbered number;
        ASSERT_TRUE(startFedRepository(feed, number));
        ASSERT_TRUE(feed.userSnapshot(QStringLiteral("t1")));
        ASSERT_TRUE(feed.userSnapshot(QStringLiteral("t2")));

        QString const self = Quarn::Context::machineName().fullName();
        QString const selfName = self.left(self.indexOf(QLatin1Char('@')) < 0 ? self.size() : self.indexOf(QLatin1Char('@')));
        NodeLister nodes({self});
        Boxes boxes;
        RepositoryMetricsTab tab;
        // Added after the tab's handlers, so it sees each reply first.
        Watcher watcher({QStringLiteral("RepStatsReply")});
        tab.show();
        tab.activate();
        ASSERT_TRUE(pump([&] { return tab.nodeList()->count() == 1; }));
        ASSERT_EQ(nodes.requests().size(), 1);
        XmlList const filter = nodes.requests().first();
        XmlList states;
        XmlList capabilities;
        ASSERT_TRUE(filter.get(states, QStringLiteral("States")));
        ASSERT_TRUE(filter.get(capabilities, QStringLiteral("Capabilities")));
        bool authorized = false;
        bool repository = false;
        bool recovery = true;
        EXPECT_TRUE(states.get(authorized, QStringLiteral("Authorized")) && authorized);
        EXPECT_TRUE(capabilities.get(repository, QStringLiteral("Repository")) && repository);
        EXPECT_TRUE(capabilities.get(recovery, QStringLiteral("DisasterRecovery")) && !recovery);
        EXPECT_EQ(tab.nodeList()->itemText(0), selfName);

        // All snapshots: the whole tree, in several acknowledged portions.
        tab.allSnapshots()->setChecked(true);
        tab.searchButton()->click();
        EXPECT_FALSE(tab.searchButton()->isEnabled());
        ASSERT_TRUE(pump([&] { return tab.searchButton()->isEnabled(); }));
        QList<Msg> const portions = watcher.seen(QStringLiteral("RepStatsReply"));
        ASSERT_GE(portions.size(), 2);
        for (int i = 0; i < portions.size(); ++i) {
            EXPECT_EQ(portions[i].getCookie(), tab.cookie());
            EXPECT_EQ(portions[i].get(QStringLiteral("More"), false), i + 1 < portions.size()) << i;
        }
        QStringList const lines = treeLines(*tab.treeModel());
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines[0], QStringLiteral("R ") + selfName);
        int const hosta = static_cast<int>(lines.indexOf(QStringLiteral("  S hosta")));
        ASSERT_GT(hosta, 0) << lines.join(QLatin1Char('\n')).toStdString();
        int end = hosta + 1;
        while (end < lines.size() && !lines[end].startsWith(QStringLiteral("  S ")))
            ++end;
        QStringList const own = lines.mid(hosta, end - hosta);
        EXPECT_TRUE(lines.contains(QStringLiteral("  S oldhost")));
        // Snapshots newest first, before those the first feed made.
        ASSERT_GE(own.size(), 5) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(own.mid(0, 4).join(QLatin1Char('|')).toStdString(),
                  "  S hosta|    store repository-hosta-0000000005|      snap t2|      snap t1");
        EXPECT_EQ(own.last().toStdString(), "    store stale files");
        EXPECT_EQ(own.filter(QStringLiteral("store")).size(), 2);
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^    store Old \\d+$"))).size(), MANY_STORES);
        // Each row once.
        EXPECT_EQ(lines.filter(QStringLiteral("store stale files")).size(), 1);

        RepoTreeModel const& model = *tab.treeModel();
        QModelIndex const node = model.index(0, 0);
        QModelIndex const active = findRow(model, 0, QStringLiteral("repository-hosta-0000000005"));
        QModelIndex const inactive = findRow(model, 0, QStringLiteral("stale files"));
        QModelIndex const t1 = findRow(model, 4, QStringLiteral("t1"));
        ASSERT_TRUE(active.isValid() && inactive.isValid() && t1.isValid());
        EXPECT_EQ(model.index(0, 1).data().toString(), QStringLiteral("Repository"));
        EXPECT_EQ(model.index(0, 1, node).data().toString(), QStringLiteral("Data Source"));
        EXPECT_EQ(active.siblingAtColumn(1).data().toString(), QStringLiteral("Filesystem Store"));
        EXPECT_EQ(inactive.siblingAtColumn(1).data().toString(), QStringLiteral("Filesystem Store (Inactive)"));
        EXPECT_EQ(active.siblingAtColumn(4).data().toString(), QStringLiteral("(Live)"));
        auto const* const t1Record = dynamic_cast<SnapshotTreeItem const*>(RepoTreeModel::item(t1));
        ASSERT_NE(t1Record, nullptr);
        EXPECT_EQ(t1.siblingAtColumn(1).data().toString(),
                  t1Record->record()->NeedResync ? QStringLiteral("Snapshot (Out of Sync)") : QStringLiteral("Snapshot"));
        EXPECT_EQ(t1.siblingAtColumn(5).data().toString(), QStringLiteral("Analyze for size"));
        EXPECT_EQ(iconKey(node), repositoryTreeIcon()->cacheKey());
        EXPECT_EQ(iconKey(model.index(0, 0, node)), workstationNodeUpIcon()->cacheKey());
        EXPECT_EQ(iconKey(active), storeTreeIcon()->cacheKey());
        EXPECT_EQ(iconKey(t1), formBlueIcon()->cacheKey());
        RepoTreeItem const* const activeItem = RepoTreeModel::item(active);
        RepoTreeItem const* const inactiveItem = RepoTreeModel::item(inactive);
        RepoTreeItem const* const t1Item = RepoTreeModel::item(t1);
        EXPECT_TRUE(RepoTreeModel::item(node)->hasDetails());
        EXPECT_TRUE(activeItem->canSnapshot() && !activeItem->canDelete());
        EXPECT_TRUE(!inactiveItem->canSnapshot() && inactiveItem->canDelete());
        EXPECT_TRUE(t1Item->canAnalyze() && t1Item->canDelete());

        // A notice during a search starts a new one. The first portion of
        // the earlier search is held back until the new search has been
        // asked for, then handed to the tab: it is stopped, neither loaded
        // nor counted, and the repository's new answer goes on.
        auto const* const t2Item =
            dynamic_cast<SnapshotTreeItem const*>(RepoTreeModel::item(findRow(model, 4, QStringLiteral("t2"))));
        ASSERT_NE(t2Item, nullptr);
        QByteArray const t2Id = t2Item->record()->Id;
        EXPECT_FALSE(t2Id.isEmpty());
        QString const before = tab.cookie();
        watcher.holdNext();
        tab.searchButton()->click();
        ASSERT_TRUE(pump([&] { return watcher.holding(); }));
        QString const older = tab.cookie();
        EXPECT_NE(older, before);
        EXPECT_EQ(watcher.held().getCookie(), older);
        XmlList analyse = Quarn::emptyXmlList();
        analyse.set(QStringLiteral("Id"), t2Id, XmlList::eSetModify);
        Msg(Quarn::MsgAddress(QStringLiteral("RepStats"), QStringLiteral("Stats")),
            QStringLiteral("RepStatsAnalyzeSnapshotPost"), analyse)
            .send(true);
        ASSERT_TRUE(pump([&] { return tab.cookie() != older; }));
        ASSERT_TRUE(watcher.release());
        ASSERT_TRUE(pump([&] { return tab.searchButton()->isEnabled(); }));
        EXPECT_EQ(treeLines(*tab.treeModel()), lines);
        EXPECT_EQ(tab.pendingReplies(), 0u);
        // The held portion, seen again on its way to the tab; the stopped
        // answer sent nothing more.
        int olderPortions = 0;
        for (Msg const& portion : watcher.seen(QStringLiteral("RepStatsReply"))) {
            if (portion.getCookie() == older) {
                ++olderPortions;
                EXPECT_TRUE(portion.get(QStringLiteral("More"), false));
            }
        }
        EXPECT_EQ(olderPortions, 2);

        // Delete store with a replay id the repository does not know.
        XmlList phantom = Quarn::emptyXmlList();
        XmlList instance = Quarn::emptyXmlList();
        instance.set(QStringLiteral("Destination"), self, XmlList::eSetModify);
        instance.set(QStringLiteral("Machine"), SOURCE, XmlList::eSetModify);
        instance.set(QStringLiteral("Store"), QStringLiteral("Phantom"), XmlList::eSetModify);
        instance.set(QStringLiteral("InstanceType"), QStringLiteral("Filesystem"), XmlList::eSetModify);
        instance.set(QStringLiteral("ReplayId"), 0u, XmlList::eSetModify);
        phantom.set(QStringLiteral("Instance"), instance, XmlList::eSetCreate);
        tab.treeModel()->load(phantom);
        tab.treeView()->setCurrentIndex(findRow(*tab.treeModel(), 0, QStringLiteral("Phantom")));
        tab.deleteAction()->trigger();
        ASSERT_TRUE(pump([&] { return boxes.mtTexts.size() == 2; }));
        EXPECT_EQ(boxes.mtTexts[0], QStringLiteral("Delete: Are you sure you want to delete this store?"));
        EXPECT_EQ(boxes.mtTexts[1], QStringLiteral("Delete Store Result: Failed to delete store Phantom\nThe ID is invalid."));

        // A user snapshot of the active store shows after the repository's
        // answer and the new search. The store never had its first
        // synchronisation: a box says that the snapshot may lack changes.
        tab.treeView()->setCurrentIndex(findRow(*tab.treeModel(), 0, QStringLiteral("repository-hosta-0000000005")));
        tab.snapshotAction()->trigger();
        ASSERT_TRUE(pump([&] {
            return tab.searchButton()->isEnabled() &&
                   findRow(*tab.treeModel(), 4, QStringLiteral("User snapshot")).isValid();
        }));
        ASSERT_EQ(boxes.mtTexts.size(), 3);
        EXPECT_EQ(boxes.mtTexts[2], QStringLiteral("Create User Snapshot Result: The user snapshot was taken, but the "
                                                   "store needs a resynchronization: changes made on the source may be "
                                                   "missing from it."));

        // Analysing a snapshot: its size replaces "Analyze for size" after the
        // repository's notice and the search it starts.
        tab.treeView()->setCurrentIndex(findRow(*tab.treeModel(), 4, QStringLiteral("t1")));
        tab.analyzeAction()->trigger();
        ASSERT_TRUE(pump([&] {
            QModelIndex const analysed = findRow(*tab.treeModel(), 4, QStringLiteral("t1"));
            return tab.searchButton()->isEnabled() && analysed.isValid() &&
                   analysed.siblingAtColumn(5).data().toString() != QStringLiteral("Analyze for size");
        }));
        QModelIndex const analysed = findRow(*tab.treeModel(), 4, QStringLiteral("t1"));
        EXPECT_TRUE(analysed.siblingAtColumn(5).data().toString().contains(QRegularExpression(QStringLiteral("\\d"))));
        EXPECT_FALSE(RepoTreeModel::item(analysed)->canAnalyze());
        EXPECT_EQ(boxes.mtTexts.size(), 4);
        EXPECT_TRUE(boxes.mtTexts.last().startsWith(QStringLiteral("Analyze: Analyze will calculate")));

        // A listed node without a reachable hub: the communication error,
        // and Search comes back.
        nodes.setMachines({self, QStringLiteral("ghost@0999")});
        tab.activate();
        ASSERT_TRUE(pump([&] { return tab.nodeList()->count() == 2; }));
        tab.searchButton()->click();
        ASSERT_TRUE(pump([&] { return tab.searchButton()->isEnabled(); }));
        EXPECT_TRUE(boxes.mtTexts.contains(
            QStringLiteral("Communition Error: Failed to request information from repository on node ghost")))
            << boxes.mtTexts.join(QLatin1Char('\n')).toStdString();

        // No repository node: Search comes back at once.
        nodes.setMachines({});
        tab.activate();
        ASSERT_TRUE(pump([&] { return tab.nodeList()->count() == 0; }));
        tab.searchButton()->click();
        EXPECT_TRUE(tab.searchButton()->isEnabled());
        EXPECT_EQ(tab.treeModel()->rowCount(), 0);
        tab.deactivate();
    }));
}
