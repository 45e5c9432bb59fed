#include "ui/repositorymetricstab.h"

#include "ui/keldramgui.h"
#include "ui/repotreemodel.h"
#include "ui/uipaths.h"

#include "baselibrary/context.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <functional>

#include <boost/bind/bind.hpp>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const NODES_COOKIE = QStringLiteral("RepositoryMetricsTab");
// Every search's cookie starts with this text.
QString const STATS_COOKIE = QStringLiteral("RepoStatsCookie");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const REP_STATS = QStringLiteral("RepStats");
QString const STATS = QStringLiteral("Stats");
QString const REPOSITORY = QStringLiteral("Repository");
QString const REQUEST = QStringLiteral("RepStatsRequest");
QString const ACK = QStringLiteral("RepStatsAckPost");

MsgAddress statsAddress(MachineName const& machine)
{
    return MsgAddress(machine, REP_STATS, STATS);
}

MsgAddress repositoryAddress(MachineName const& machine)
{
    return MsgAddress(machine, REPOSITORY, REPOSITORY);
}

void post(MsgAddress const& to, QString const& name, XmlList const& body, QString const& cookie = QString())
{
    Msg msg(to, name, body);
    if (!cookie.isEmpty())
        msg.setCookie(cookie);
    msg.send(true);
}

QString displayName(QString const& machine)
{
    int const at = machine.indexOf(QLatin1Char('@'));
    return at < 0 ? machine : machine.left(at);
}

// The machine of a sender's address; a local address names this machine.
MachineName machineOf(MsgAddress const& source)
{
    if (source.type() == Quarn::eAddressLocal || source.machine().fullName().isEmpty())
        return Quarn::Context::machineName();
    return source.machine();
}

bool askYesNo(QWidget* parent, QString const& title, QString const& text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

struct ReasonS {
    char const* mpcReceived;
    char const* mpcShown;
};

ReasonS const DELETE_STORE_REASONS[] = {
    {"The store is unavailable", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is unavailable.")},
    {"The store is in the wrong state to be deleted",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is in the wrong state to be deleted.")},
    {"The repository is shutting down",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The repository is shutting down and can't accept requests.")},
    {"The store is currently in use", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is currently in use.")},
    {"Invalid ReplayId", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The ID is invalid.")},
};

ReasonS const DELETE_SNAPSHOT_REASONS[] = {
    {"The snapshot is unavailable, it may have already been retied",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The snapshot is unavailable, it may have already been retired.")},
    {"The store is in the wrong state to delete the snapshot",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is in the wrong state to delete the snapshot.")},
    {"The repository is shutting down",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The repository is shutting down and can't accept requests.")},
    {"The snapshot is in use.\n Note, it is not possible to delete the latest snapshot",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab",
                       "The snapshot is in use.\nNote; it is not possible to delete the latest snapshot.")},
    {"Invalid Id", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The ID is invalid.")},
};

ReasonS const USER_SNAPSHOT_REASONS[] = {
    {"The store is unavailable", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is unavailable.")},
    {"The store is in the wrong state to create a user snapshot",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The store is in the wrong state to create a user snapshot.")},
    {"The repository is shutting down",
     QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The repository is shutting down and can't accept requests.")},
    {"Invalid ReplayId", QT_TRANSLATE_NOOP("RepositoryMetricsTab", "The ID is invalid.")},
};

template <std::size_t N>
QString shownReason(ReasonS const (&table)[N], QString const& received)
{
    for (ReasonS const& entry : table) {
        if (received == QLatin1String(entry.mpcReceived))
            return QCoreApplication::translate("RepositoryMetricsTab", entry.mpcShown);
    }
    return QString();
}

} // namespace

RepositoryMetricsTab::RepositoryMetricsTab(QWidget* parent)
    : QWidget(parent), mpoNodeList(new QComboBox(this)), mpoFromDate(new QDateTimeEdit(this)),
      mpoToDate(new QDateTimeEdit(this)), mpoTreeView(nullptr), mpoTreeModel(new RepoTreeModel(this)),
      mpoAllNodes(new QRadioButton(tr("All"), this)), mpoSelectNode(new QRadioButton(tr("Select"), this)),
      mpoAllSnapshots(new QRadioButton(tr("All"), this)), mpoSelectRange(new QRadioButton(tr("Select"), this)),
      mpoSearchButton(new QPushButton(tr("Search"), this)), msCookie(STATS_COOKIE),
      mpoAnalyze(new QAction(tr("Analyze"), this)), mpoDelete(new QAction(tr("Delete"), this)),
      mpoDetails(new QAction(tr("Details"), this)), mpoSnapshot(new QAction(tr("User Snapshot"), this))
{
    setObjectName(QStringLiteral("RepositoryMetricsTab"));
    mpoNodeList->setObjectName(QStringLiteral("NodeList"));
    mpoSearchButton->setObjectName(QStringLiteral("SearchButton"));
    mpoFromDate->setCalendarPopup(true);
    mpoToDate->setCalendarPopup(true);
    resetRange();

    auto* const nodeGroup = new QButtonGroup(this);
    nodeGroup->addButton(mpoAllNodes);
    nodeGroup->addButton(mpoSelectNode);
    auto* const rangeGroup = new QButtonGroup(this);
    rangeGroup->addButton(mpoAllSnapshots);
    rangeGroup->addButton(mpoSelectRange);

    auto* const filter = new QGroupBox(tr("Filter"), this);
    auto* const filterGrid = new QGridLayout(filter);
    filterGrid->addWidget(new QLabel(tr("Repository node"), filter), 0, 0);
    filterGrid->addWidget(mpoAllNodes, 0, 1);
    filterGrid->addWidget(mpoSelectNode, 0, 2);
    filterGrid->addWidget(mpoNodeList, 0, 3);
    filterGrid->addWidget(mpoSearchButton, 0, 7);
    filterGrid->addWidget(new QLabel(tr("Snapshot range"), filter), 1, 0);
    filterGrid->addWidget(mpoAllSnapshots, 1, 1);
    filterGrid->addWidget(mpoSelectRange, 1, 2);
    filterGrid->addWidget(mpoFromDate, 1, 3);
    filterGrid->addWidget(new QLabel(tr("to"), filter), 1, 4);
    filterGrid->addWidget(mpoToDate, 1, 5);
    filterGrid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 6);

    auto* const results = new QGroupBox(tr("Repository Results"), this);
    auto* const resultsGrid = new QGridLayout(results);
    mpoTreeView = new RepoTreeView(mpoAnalyze, mpoDelete, mpoDetails, mpoSnapshot, results);
    mpoTreeView->setObjectName(QStringLiteral("RepoTreeView"));
    mpoTreeView->setModel(mpoTreeModel);
    mpoTreeView->setAlternatingRowColors(true);
    // A stretched last column gets what the others leave, which can be less
    // than its title.
    mpoTreeView->header()->setStretchLastSection(false);
    resizeColumns();
    resultsGrid->addWidget(mpoTreeView, 0, 0);

    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(filter);
    layout->addWidget(results);

    connect(mpoAllNodes, &QRadioButton::toggled, this, &RepositoryMetricsTab::allNodesToggled);
    connect(mpoAllSnapshots, &QRadioButton::toggled, this, &RepositoryMetricsTab::allSSToggled);
    connect(mpoSearchButton, &QPushButton::clicked, this, &RepositoryMetricsTab::search);
    connect(mpoAnalyze, &QAction::triggered, this, &RepositoryMetricsTab::analizeItem);
    connect(mpoDelete, &QAction::triggered, this, &RepositoryMetricsTab::deleteItem);
    connect(mpoDetails, &QAction::triggered, this, &RepositoryMetricsTab::detailsItem);
    connect(mpoSnapshot, &QAction::triggered, this, &RepositoryMetricsTab::manualSnapshot);
    connect(mpoTreeView, &QTreeView::expanded, this, &RepositoryMetricsTab::resizeColumns);

    mpoAllNodes->setChecked(true);
    mpoSelectRange->setChecked(true);

    auto const handler = [this](MsgResult (RepositoryMetricsTab::*member)(Msg const&)) {
        return Quarn::MsgHandlerPointer(
            new Quarn::MsgHandlerFunction(boost::bind(member, this, boost::placeholders::_1)));
    };
    moHandlers.add(QStringLiteral("NodeInfoReply"), handler(&RepositoryMetricsTab::handleNodes));
    moHandlers.add(QStringLiteral("RepStatsReply"), handler(&RepositoryMetricsTab::handleRepStats));
    moHandlers.add(QStringLiteral("RepStatsNotificationPost"), handler(&RepositoryMetricsTab::handleNotification));
    moHandlers.add(QStringLiteral("RepositoryDeleteStoreReply"), handler(&RepositoryMetricsTab::handleRepoDeleteStore));
    moHandlers.add(QStringLiteral("RepositoryDeleteSnapshotReply"),
                   handler(&RepositoryMetricsTab::handleRepoDeleteSnapshot));
    moHandlers.add(QStringLiteral("RepositoryUserSnapshotReply"),
                   handler(&RepositoryMetricsTab::handleRepoUserSnapshot));
    moHandlers.add(QStringLiteral("HubRtrUndeliverableMessagePost"),
                   handler(&RepositoryMetricsTab::handleUndeliverable));
}

RepositoryMetricsTab::~RepositoryMetricsTab()
{
    moHandlers.removeAll();
}

void RepositoryMetricsTab::resetRange()
{
    QDate const today = QDate::currentDate();
    mpoFromDate->setDateTime(today.addDays(-14).startOfDay());
    mpoToDate->setDateTime(today.addDays(1).startOfDay());
}

void RepositoryMetricsTab::activate()
{
    XmlList body = Quarn::emptyXmlList();
    XmlList states = Quarn::emptyXmlList();
    states.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    XmlList capabilities = Quarn::emptyXmlList();
    capabilities.set(QStringLiteral("Repository"), true, XmlList::eSetModify);
    capabilities.set(QStringLiteral("DisasterRecovery"), false, XmlList::eSetModify);
    body.set(QStringLiteral("States"), states, XmlList::eSetModify);
    body.set(QStringLiteral("Capabilities"), capabilities, XmlList::eSetModify);
    post(MsgAddress(NODE_WARDEN, NODE_WARDEN), QStringLiteral("NodeInfoRequest"), body, NODES_COOKIE);
    resetRange();
}

void RepositoryMetricsTab::deactivate()
{
    for (int i = 0; i < mpoNodeList->count(); ++i)
        post(statsAddress(MachineName(mpoNodeList->itemData(i).toString())),
             QStringLiteral("RepStatsUnregisterNotificationPost"), Quarn::emptyXmlList());
}

bool RepositoryMetricsTab::listed(MachineName const& machine) const
{
    return mpoNodeList->findData(machine.fullName()) >= 0;
}

bool RepositoryMetricsTab::fromListedNode(MsgAddress const& source, QString const& name, QString const& group,
                                          MachineName& machine) const
{
    if (!source.isValid() || source.name() != name || source.group() != group)
        return false;
    machine = machineOf(source);
    return listed(machine);
}

MsgResult RepositoryMetricsTab::handleNodes(Msg const& msg)
{
    if (msg.getCookie() != NODES_COOKIE)
        return Quarn::eMsgResultNotHandled;
    if (!KeldramGUI::fromLocalNodeWarden(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "RepositoryMetricsTab: node list refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    mpoNodeList->clear();
    QString const palette = imagesPath() + QStringLiteral("/datasource-palette/");
    XmlList const& body = msg.body();
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        body.get(entry, it);
        QString name;
        entry.get(name, QStringLiteral("Name"));
        XmlList agentless;
        if (entry.get(agentless, QStringLiteral("AgentlessDetails")) && !agentless.isEmpty())
            continue;
        if (name.isEmpty())
            continue;
        XmlList os;
        entry.get(os, QStringLiteral("OsDetails"));
        QString level;
        QString chassis;
        os.get(level, QStringLiteral("OsLevel"));
        os.get(chassis, QStringLiteral("ChassisName"));
        QString const icon =
            readTemplateIcon(palette + nodeTemplateFile(QStringLiteral("ResourceNode"), level, chassis));
        QPixmap const picture(palette + icon);
        QIcon const scaled = picture.isNull() || icon.isEmpty()
                                 ? QIcon()
                                 : QIcon(picture.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        mpoNodeList->addItem(scaled, displayName(name), name);
        post(statsAddress(MachineName(name)), QStringLiteral("RepStatsRegisterNotificationPost"),
             Quarn::emptyXmlList());
    }
    return Quarn::eMsgResultHandled;
}

void RepositoryMetricsTab::search()
{
    mpoSearchButton->setEnabled(false);
    muiPendingReplies = 0;
    mtPending.clear();
    mpoTreeModel->clearData();
    msCookie = QStringLiteral("%1-%2").arg(STATS_COOKIE).arg(++muiSearches);

    QStringList machines;
    if (mpoAllNodes->isChecked()) {
        for (int i = 0; i < mpoNodeList->count(); ++i)
            machines << mpoNodeList->itemData(i).toString();
    } else if (mpoNodeList->currentIndex() >= 0) {
        machines << mpoNodeList->currentData().toString();
    }
    XmlList body = Quarn::emptyXmlList();
    if (mpoSelectRange->isChecked()) {
        body.set(QStringLiteral("ssFrom"),
                 static_cast<unsigned>(mpoFromDate->date().startOfDay().toSecsSinceEpoch()), XmlList::eSetModify);
        body.set(QStringLiteral("ssTo"), static_cast<unsigned>(mpoToDate->date().startOfDay().toSecsSinceEpoch()),
                 XmlList::eSetModify);
    }
    for (QString const& machine : std::as_const(machines)) {
        if (machine.isEmpty() || mtPending.contains(machine))
            continue;
        post(statsAddress(MachineName(machine)), REQUEST, body, msCookie);
        mtPending.insert(machine);
        ++muiPendingReplies;
    }
    // A search that asked no one has nothing to wait for.
    if (mtPending.isEmpty())
        mpoSearchButton->setEnabled(true);
}

void RepositoryMetricsTab::finished(MachineName const& machine)
{
    if (!mtPending.remove(machine.fullName()))
        return;
    if (muiPendingReplies > 0)
        --muiPendingReplies;
    if (mtPending.isEmpty())
        mpoSearchButton->setEnabled(true);
}

MsgResult RepositoryMetricsTab::handleRepStats(Msg const& msg)
{
    MachineName machine;
    if (!fromListedNode(msg.source(), REP_STATS, STATS, machine)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "RepositoryMetricsTab: statistics refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    QString const& cookie = msg.getCookie();
    if (cookie != msCookie || !mtPending.contains(machine.fullName())) {
        if (!cookie.startsWith(STATS_COOKIE))
            return Quarn::eMsgResultNotHandled;
        // A portion of an earlier search: that exchange ends here.
        XmlList stop = Quarn::emptyXmlList();
        stop.set(QStringLiteral("Continue"), false, XmlList::eSetModify);
        msg.reply(ACK, stop, Quarn::eMsgDoNotCompress, true);
        return Quarn::eMsgResultHandled;
    }
    bool const more = mpoTreeModel->load(msg.body());
    XmlList ack = Quarn::emptyXmlList();
    ack.set(QStringLiteral("Continue"), more, XmlList::eSetModify);
    msg.reply(ACK, ack, Quarn::eMsgDoNotCompress, true);
    if (!more) {
        expandTree();
        finished(machine);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryMetricsTab::handleNotification(Msg const& msg)
{
    MachineName machine;
    if (!fromListedNode(msg.source(), REP_STATS, STATS, machine)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "RepositoryMetricsTab: notice refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    search();
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryMetricsTab::handleRepoDeleteStore(Msg const& msg)
{
    MachineName machine;
    if (!fromListedNode(msg.source(), REPOSITORY, REPOSITORY, machine))
        return Quarn::eMsgResultNotHandled;
    if (msg.get(QStringLiteral("Success"), false)) {
        search();
        return Quarn::eMsgResultHandled;
    }
    QString const reason = msg.get(QStringLiteral("Reason"), QString());
    QString text = tr("Failed to delete store") + QLatin1Char(' ') + msg.getCookie();
    if (!reason.isEmpty())
        text += QLatin1Char('\n') + shownReason(DELETE_STORE_REASONS, reason);
    QMessageBox::warning(this, tr("Delete Store Result"), text);
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryMetricsTab::handleRepoDeleteSnapshot(Msg const& msg)
{
    MachineName machine;
    if (!fromListedNode(msg.source(), REPOSITORY, REPOSITORY, machine))
        return Quarn::eMsgResultNotHandled;
    if (msg.get(QStringLiteral("Success"), false)) {
        search();
        return Quarn::eMsgResultHandled;
    }
    QString const shown = shownReason(DELETE_SNAPSHOT_REASONS, msg.get(QStringLiteral("Reason"), QString()));
    QString text = tr("Failed to delete snapshot");
    if (!shown.isEmpty())
        text += QLatin1Char('\n') + shown;
    QMessageBox::warning(this, tr("Delete Snapshot Result"), text);
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryMetricsTab::handleRepoUserSnapshot(Msg const& msg)
{
    MachineName machine;
    if (!fromListedNode(msg.source(), REPOSITORY, REPOSITORY, machine))
        return Quarn::eMsgResultNotHandled;
    if (msg.get(QStringLiteral("Success"), false)) {
        if (msg.get(QStringLiteral("NeedResync"), false))
            QMessageBox::information(this, tr("Create User Snapshot Result"),
                                     tr("The user snapshot was taken, but the store needs a resynchronization: "
                                        "changes made on the source may be missing from it."));
        search();
        return Quarn::eMsgResultHandled;
    }
    QString const shown = shownReason(USER_SNAPSHOT_REASONS, msg.get(QStringLiteral("Reason"), QString()));
    QString text = tr("Failed to create a user snapshot");
    if (!shown.isEmpty())
        text += QLatin1Char('\n') + shown;
    QMessageBox::warning(this, tr("Create User Snapshot Result"), text);
    return Quarn::eMsgResultHandled;
}

MsgResult RepositoryMetricsTab::handleUndeliverable(Msg const& msg)
{
    if (!KeldramGUI::fromLocalRouter(msg.source()))
        return Quarn::eMsgResultNotHandled;
    QString const cookie = msg.get(QStringLiteral("Cookie"), QString());
    MsgAddress const destination(msg.get(QStringLiteral("Destination"), Quarn::emptyXmlList()));
    if (!cookie.startsWith(STATS_COOKIE) || destination.name() != REP_STATS)
        return Quarn::eMsgResultNotHandled;
    // What an earlier search sent is answered by the current one.
    if (cookie != msCookie)
        return Quarn::eMsgResultHandled;
    QString const name = msg.get(QStringLiteral("Name"), QString());
    MachineName const machine = machineOf(destination);
    bool const pending = mtPending.contains(machine.fullName());
    // An undelivered acknowledgement also ends that node's answer: no
    // further portion can come.
    if (name == REQUEST || name == ACK)
        finished(machine);
    if (name == REQUEST || pending)
        QMessageBox::warning(this, tr("Communition Error"),
                             tr("Failed to request information from repository on node") + QLatin1Char(' ') +
                                 displayName(machine.fullName()));
    return Quarn::eMsgResultHandled;
}

void RepositoryMetricsTab::analizeItem()
{
    auto const* const item = dynamic_cast<SnapshotTreeItem const*>(RepoTreeModel::item(mpoTreeView->currentIndex()));
    if (!item)
        return;
    if (!askYesNo(this, tr("Analyze"),
                  tr("Analyze will calculate the logical size of the snapshot. This can take a long time. There is "
                     "no immediate feedback\n\nWould you like to continue?")))
        return;
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Id"), item->record()->Id, XmlList::eSetModify);
    post(statsAddress(item->record()->Destination), QStringLiteral("RepStatsAnalyzeSnapshotPost"), body);
}

void RepositoryMetricsTab::deleteItem()
{
    RepoTreeItem const* const item = RepoTreeModel::item(mpoTreeView->currentIndex());
    if (auto const* const store = dynamic_cast<StoreTreeItem const*>(item)) {
        if (!askYesNo(this, tr("Delete"), tr("Are you sure you want to delete this store?")))
            return;
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("ReplayId"), static_cast<unsigned>(store->record()->ReplayId), XmlList::eSetModify);
        post(repositoryAddress(store->record()->Destination), QStringLiteral("RepositoryDeleteStoreRequest"), body,
             store->record()->Store);
    } else if (auto const* const snapshot = dynamic_cast<SnapshotTreeItem const*>(item)) {
        if (!askYesNo(this, tr("Delete"), tr("Are you sure you want to delete this snapshot?")))
            return;
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("Id"), snapshot->record()->Id, XmlList::eSetModify);
        post(repositoryAddress(snapshot->record()->Destination), QStringLiteral("RepositoryDeleteSnapshotRequest"),
             body);
    }
}

void RepositoryMetricsTab::detailsItem()
{
    auto const* const item =
        dynamic_cast<DestinationTreeItem const*>(RepoTreeModel::item(mpoTreeView->currentIndex()));
    if (item)
        item->showDetails(this);
}

void RepositoryMetricsTab::manualSnapshot()
{
    auto const* const store = dynamic_cast<StoreTreeItem const*>(RepoTreeModel::item(mpoTreeView->currentIndex()));
    if (!store)
        return;
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Label"), tr("User snapshot"), XmlList::eSetModify);
    body.set(QStringLiteral("ReplayId"), static_cast<unsigned>(store->record()->ReplayId), XmlList::eSetModify);
    post(repositoryAddress(store->record()->Destination), QStringLiteral("RepositoryUserSnapshotRequest"), body);
}

void RepositoryMetricsTab::allNodesToggled(bool bChecked)
{
    mpoNodeList->setEnabled(!bChecked);
}

void RepositoryMetricsTab::allSSToggled(bool bChecked)
{
    mpoFromDate->setEnabled(!bChecked);
    mpoToDate->setEnabled(!bChecked);
}

void RepositoryMetricsTab::expandTree()
{
    // Row by row, as the other trees of the console open theirs: expandAll()
    // left the rows it opened drawn with a closed box ("+").
    {
        QSignalBlocker const quiet(mpoTreeView);
        std::function<void(QModelIndex const&)> open = [&](QModelIndex const& parent) {
            for (int row = 0; row < mpoTreeModel->rowCount(parent); ++row) {
                QModelIndex const child = mpoTreeModel->index(row, 0, parent);
                if (mpoTreeModel->rowCount(child) == 0)
                    continue;
                mpoTreeView->setExpanded(child, true);
                open(child);
            }
        };
        open(QModelIndex());
    }
    resizeColumns();
}

void RepositoryMetricsTab::resizeColumns()
{
    // Each column as wide as its widest cell and never narrower than its
    // title ("Physical Size"); the view scrolls when they do not fit.
    for (int column = 0; column < mpoTreeModel->columnCount(); ++column)
        mpoTreeView->resizeColumnToContents(column);
}
