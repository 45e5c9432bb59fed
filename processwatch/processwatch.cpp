#include "processwatch/processwatch.h"

#include "processwatch/filtertraceviewer.h"
#include "processwatch/settracedialog.h"
#include "processwatch/traceviewer.h"

#include "replication/common/filterport.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSocketNotifier>
#include <QTableWidget>

namespace Quarn {

namespace {

unsigned const APPLICATION_MODULE = 1024;

QString const MONITOR_REPLY = QStringLiteral("HubMgrMonitorReply");
QString const NEW_POST = QStringLiteral("HubMgrMonitorProcessNewPost");
QString const CHANGE_POST = QStringLiteral("HubMgrMonitorProcessChangePost");
QString const END_POST = QStringLiteral("HubMgrMonitorProcessEndPost");

// Turns the table's sorting off for as long as a handler changes rows.
class SortingPause {
public:
    explicit SortingPause(QTableWidget* table) : mpoTable(table) { mpoTable->setSortingEnabled(false); }
    ~SortingPause() { mpoTable->setSortingEnabled(true); }
    SortingPause(SortingPause const&) = delete;
    SortingPause& operator=(SortingPause const&) = delete;

private:
    QTableWidget* mpoTable;
};

QString text(XmlList const& list, char const* key)
{
    QString value;
    list.get(value, QString::fromLatin1(key));
    return value;
}

unsigned number(XmlList const& list, char const* key)
{
    unsigned value = 0;
    list.get(value, QString::fromLatin1(key));
    return value;
}

int appTraceLevel(SharedMemoryId const& buffer)
{
    SharedMemoryUser const user(buffer);
    return static_cast<int>(Trace::getLevel(user.address(), APPLICATION_MODULE));
}

} // namespace

ProcessWatch::ProcessWatch(QWidget* parent) : QWidget(parent)
{
    mpoTable = new QTableWidget(0, eColumnCount, this);
    mpoQuit = new QPushButton(tr("Quit"), this);
    mpoSetTrace = new QPushButton(tr("Set Trace Level"), this);
    mpoViewTrace = new QPushButton(tr("View Trace"), this);
    mpoViewTrace->setEnabled(false);
    QGroupBox* const details = new QGroupBox(tr("Process Details"), this);
    QLabel* const nameCaption = new QLabel(tr("Name"), details);
    QLabel* const idCaption = new QLabel(tr("Id"), details);
    QLabel* const osPidCaption = new QLabel(tr("OS Pid"), details);
    mpoNameValue = new QLabel(details);
    mpoIdValue = new QLabel(details);
    mpoOsPidValue = new QLabel(details);
    mpoSetTrace->setParent(details);
    mpoViewTrace->setParent(details);
    QGroupBox* const driver = new QGroupBox(tr("Filter"), this);
    QLabel* const levelCaption = new QLabel(tr("Trace Level"), driver);
    mpoFilterLevel = new QComboBox(driver);
    for (char const* level : {"NORMAL", "INFORM", "VERBOSE", "NONE"})
        mpoFilterLevel->addItem(QString::fromLatin1(level));
    mpoSetFilterTrace = new QPushButton(tr("Set Filter Trace"), driver);
    mpoViewFilterTrace = new QPushButton(tr("View Filter Trace"), driver);
    msFilterPorts = filterPortDirectory();

    mpoTable->setHorizontalHeaderLabels({tr("Id"), tr("OS Pid"), tr("State"), tr("Name"), tr("Group"),
                                         tr("App Trace"), tr("Title")});
    mpoTable->setShowGrid(false);
    mpoTable->setAlternatingRowColors(true);
    mpoTable->verticalHeader()->hide();
    mpoTable->horizontalHeader()->setStretchLastSection(true);
    mpoTable->verticalHeader()->setDefaultSectionSize(mpoTable->font().pointSize() + 4);
    mpoTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mpoTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mpoTable->setSortingEnabled(true);

    QGridLayout* const detailsLayout = new QGridLayout(details);
    detailsLayout->addWidget(nameCaption, 0, 0);
    detailsLayout->addWidget(mpoNameValue, 0, 1);
    detailsLayout->addWidget(idCaption, 1, 0);
    detailsLayout->addWidget(mpoIdValue, 1, 1);
    detailsLayout->addWidget(osPidCaption, 2, 0);
    detailsLayout->addWidget(mpoOsPidValue, 2, 1);
    detailsLayout->addWidget(mpoViewTrace, 3, 1);
    detailsLayout->addWidget(mpoSetTrace, 4, 1);
    QGridLayout* const driverLayout = new QGridLayout(driver);
    driverLayout->addWidget(levelCaption, 0, 0);
    driverLayout->addWidget(mpoFilterLevel, 0, 1);
    driverLayout->addWidget(mpoSetFilterTrace, 1, 1);
    driverLayout->addWidget(mpoViewFilterTrace, 2, 1);
    QGridLayout* const layout = new QGridLayout(this);
    layout->addWidget(mpoTable, 1, 0, 10, 10);
    layout->addWidget(details, 1, 11, 3, 2);
    layout->addWidget(driver, 4, 11, 2, 2);
    layout->addWidget(mpoQuit, 10, 12);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(9, 1);

    mpoNotifier = new QSocketNotifier(static_cast<qintptr>(Msg::socket()), QSocketNotifier::Read, this);
    connect(mpoNotifier, &QSocketNotifier::activated, this,
            [this](QSocketDescriptor socket, QSocketNotifier::Type) { receiveMessages(static_cast<int>(socket)); });
    connect(mpoTable, &QTableWidget::itemSelectionChanged, this, &ProcessWatch::selectedRowChanged);
    connect(mpoViewTrace, &QPushButton::clicked, this, &ProcessWatch::viewTraceClicked);
    connect(mpoTable, &QTableWidget::cellDoubleClicked, this, &ProcessWatch::cellDoubleClicked);
    connect(mpoSetTrace, &QPushButton::clicked, this, &ProcessWatch::setTraceClicked);
    connect(mpoSetFilterTrace, &QPushButton::clicked, this, &ProcessWatch::setFilterTraceLevel);
    connect(mpoViewFilterTrace, &QPushButton::clicked, this, &ProcessWatch::viewFilterTrace);
    connect(mpoQuit, &QPushButton::clicked, qApp, &QApplication::quit);
    setWindowTitle(tr("Process Viewer"));

    auto handler = [this](QString const& name, MsgResult (ProcessWatch::*method)(Msg const&)) {
        MsgHandlerPointer const pointer(new MsgHandlerFunction([this, method](Msg const& msg) { return (this->*method)(msg); }));
        Msg::addHandler(name, pointer);
        mtHandlers.append(qMakePair(name, pointer));
    };
    handler(END_POST, &ProcessWatch::handleProcessEndPost);
    handler(CHANGE_POST, &ProcessWatch::handleProcessChangePost);
    handler(NEW_POST, &ProcessWatch::handleProcessNewPost);
    handler(MONITOR_REPLY, &ProcessWatch::handleMonitorReply);

    XmlList empty;
    empty.clear();
    if (!Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrMonitorRequest"), empty).send(true)) {
        QTRACE(eTraceHubViewer, TraceAlways, << "ProcessWatch: failed to send monitor request");
        QMessageBox::critical(this, tr("Error"), tr("Failed to send monitor request to hub"), QMessageBox::Ok);
    }
}

ProcessWatch::~ProcessWatch()
{
    for (QPair<QString, MsgHandlerPointer> const& handler : std::as_const(mtHandlers))
        Msg::removeHandler(handler.first, handler.second);
}

QString ProcessWatch::levelText(int level)
{
    static char const* const NAMES[] = {"Always", "Testing", "Normal", "Verbose", "Debug"};
    return level >= 0 && level <= 4 ? tr(NAMES[level]) : tr("Unknown");
}

void ProcessWatch::receiveMessages(int)
{
    QTRACE(eTraceHubViewer, TraceNormal, << "ProcessWatch: checking for messages");
    Msg::wait(0);
}

bool ProcessWatch::fromManager(Msg const& msg) const
{
    return msg.isValid() && msg.source().id() == MsgAddress::Manager &&
           (msg.source().machine().fullName().isEmpty() || msg.source().machine() == Context::machineName());
}

int ProcessWatch::rowOf(QString const& processId) const
{
    for (int row = 0; row < mpoTable->rowCount(); ++row) {
        QTableWidgetItem const* const item = mpoTable->item(row, eColumnId);
        if (item != nullptr && item->text() == processId)
            return row;
    }
    return -1;
}

void ProcessWatch::setCell(int row, int column, QString const& text)
{
    QTableWidgetItem* item = mpoTable->item(row, column);
    if (item == nullptr) {
        item = new QTableWidgetItem();
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        mpoTable->setItem(row, column, item);
    }
    // The process id and the system's pid sort as numbers.
    bool number = false;
    qulonglong const value = text.toULongLong(&number);
    if (number && (column == eColumnId || column == eColumnOsPid))
        item->setData(Qt::DisplayRole, value);
    else
        item->setText(text);
}

void ProcessWatch::addProcess(XmlList const& entry)
{
    SharedMemoryId const buffer(entry, QStringLiteral("TraceId"));
    unsigned const processId = number(entry, "ProcessId");
    QString const id = QString::number(processId);
    int row = rowOf(id);
    if (row < 0) {
        row = mpoTable->rowCount();
        mpoTable->insertRow(row);
    }
    setCell(row, eColumnId, id);
    setCell(row, eColumnOsPid, QString::number(number(entry, "OSPid")));
    setCell(row, eColumnState, text(entry, "State"));
    setCell(row, eColumnName, text(entry, "Name"));
    setCell(row, eColumnGroup, text(entry, "Group"));
    setCell(row, eColumnAppTrace, levelText(appTraceLevel(buffer)));
    setCell(row, eColumnTitle, text(entry, "Title"));
    mtTraceBuffers.insert(processId, buffer);
}

MsgResult ProcessWatch::handleMonitorReply(Msg const& msg)
{
    if (!fromManager(msg)) {
        QTRACE(eTraceHubViewer, TraceAlways, << "ProcessWatch: invalid monitor reply message");
        return eMsgResultHandled;
    }
    SortingPause const pause(mpoTable);
    QTRACE(eTraceHubViewer, TraceNormal, << "ProcessWatch: processing monitor reply message");
    unsigned const count = msg.get(QStringLiteral("EntryCount"), 0u);
    for (unsigned i = 1; i <= count; ++i) {
        addProcess(msg.get(QString::number(i), XmlList()));
    }
    for (int column = eColumnId; column <= eColumnAppTrace; ++column)
        mpoTable->resizeColumnToContents(column);
    return eMsgResultHandled;
}

MsgResult ProcessWatch::handleProcessNewPost(Msg const& msg)
{
    if (!fromManager(msg)) {
        QTRACE(eTraceHubViewer, TraceAlways, << "ProcessWatch: invalid new process message");
        return eMsgResultHandled;
    }
    SortingPause const pause(mpoTable);
    QTRACE(eTraceHubViewer, TraceNormal, << "ProcessWatch: handling new process");
    addProcess(msg.body());
    for (int column = eColumnId; column <= eColumnAppTrace; ++column)
        mpoTable->resizeColumnToContents(column);
    return eMsgResultHandled;
}

MsgResult ProcessWatch::handleProcessEndPost(Msg const& msg)
{
    if (!fromManager(msg)) {
        QTRACE(eTraceHubViewer, TraceAlways, << "ProcessWatch: invalid end process message");
        return eMsgResultHandled;
    }
    SortingPause const pause(mpoTable);
    QTRACE(eTraceHubViewer, TraceNormal, << "ProcessWatch: processing end process message");
    unsigned const processId = msg.get(QStringLiteral("ProcessId"), 0u);
    int const row = rowOf(QString::number(processId));
    if (row >= 0)
        mpoTable->removeRow(row);
    mtTraceBuffers.remove(processId);
    return eMsgResultHandled;
}

MsgResult ProcessWatch::handleProcessChangePost(Msg const& msg)
{
    if (!fromManager(msg)) {
        QTRACE(eTraceHubViewer, TraceAlways, << "ProcessWatch: invalid change process message");
        return eMsgResultHandled;
    }
    SortingPause const pause(mpoTable);
    unsigned const processId = msg.get(QStringLiteral("ProcessId"), 0u);
    QTRACE(eTraceHubViewer, TraceNormal, << "ProcessWatch:: processing change process" << processId
                                         << msg.get(QStringLiteral("State"), QString()));
    int const row = rowOf(QString::number(processId));
    if (row < 0)
        return eMsgResultHandled;
    // A post changes only the fields it carries.
    struct FieldS {
        char const* mpcKey;
        int miColumn;
    };
    for (FieldS const& field : {FieldS{"State", eColumnState}, FieldS{"Name", eColumnName},
                                FieldS{"Group", eColumnGroup}, FieldS{"Title", eColumnTitle}}) {
        bool found = true;
        QString const value = msg.getString(&found, QString::fromLatin1(field.mpcKey));
        if (found)
            setCell(row, field.miColumn, value);
    }
    return eMsgResultHandled;
}

void ProcessWatch::selectedRowChanged()
{
    QList<QTableWidgetItem*> const items = mpoTable->selectedItems();
    if (items.isEmpty())
        return;
    QSet<int> rows;
    for (QTableWidgetItem const* item : items)
        rows.insert(item->row());
    if (rows.size() > 1) {
        mpoNameValue->setText(tr("Multi select"));
        mpoIdValue->clear();
        mpoOsPidValue->clear();
        mpoViewTrace->setEnabled(false);
        return;
    }
    int const row = *rows.cbegin();
    auto cell = [this, row](int column) {
        QTableWidgetItem const* const item = mpoTable->item(row, column);
        return item != nullptr ? item->text() : QString();
    };
    mpoNameValue->setText(cell(eColumnTitle));
    mpoIdValue->setText(cell(eColumnId));
    mpoOsPidValue->setText(cell(eColumnOsPid));
    mpoViewTrace->setEnabled(true);
}

void ProcessWatch::viewTraceClicked()
{
    viewTrace(mpoNameValue->text(), mpoIdValue->text());
}

void ProcessWatch::cellDoubleClicked(int iRow, int)
{
    QTableWidgetItem const* const title = mpoTable->item(iRow, eColumnTitle);
    QTableWidgetItem const* const id = mpoTable->item(iRow, eColumnId);
    viewTrace(title != nullptr ? title->text() : QString(), id != nullptr ? id->text() : QString());
}

void ProcessWatch::viewTrace(QString const& title, QString const& id)
{
    bool ok = false;
    unsigned const processId = id.toUInt(&ok, 10);
    if (!ok || !mtTraceBuffers.contains(processId))
        return;
    TraceViewer* const viewer = new TraceViewer(this, mtTraceBuffers.value(processId), title, id);
    connect(viewer, &TraceViewer::timeInView, this, &ProcessWatch::setTimeInView);
    connect(viewer, &TraceViewer::killed, this, &ProcessWatch::traceViewerExited);
}

void ProcessWatch::setTimeInView(QString rsTime, QString rsId)
{
    if (rsTime.isEmpty())
        return;
    msTimeInView = rsTime;
    Q_EMIT scrollToTime(msTimeInView, rsId);
}

void ProcessWatch::traceViewerExited(TraceViewer* poViewer)
{
    poViewer->deleteLater();
}

void ProcessWatch::setTraceClicked()
{
    QList<int> rows;
    for (QTableWidgetItem const* item : mpoTable->selectedItems()) {
        if (!rows.contains(item->row()))
            rows.append(item->row());
    }
    if (rows.isEmpty())
        return;
    QList<QPair<QString, QString>> processes;
    for (int row : std::as_const(rows)) {
        QTableWidgetItem const* const title = mpoTable->item(row, eColumnTitle);
        QTableWidgetItem const* const id = mpoTable->item(row, eColumnId);
        processes.append(qMakePair(title != nullptr ? title->text() : QString(), id != nullptr ? id->text() : QString()));
    }
    openSetTraceDialog(processes);
}

void ProcessWatch::openSetTraceDialog(QList<QPair<QString, QString>> const& processes)
{
    // Ids, not rows, cross the dialog: handlers may change rows meanwhile.
    QList<QPair<QString, QString>> kept;
    QList<SharedMemoryId> buffers;
    for (QPair<QString, QString> const& process : processes) {
        bool ok = false;
        unsigned const id = process.second.toUInt(&ok, 10);
        if (!ok || !mtTraceBuffers.contains(id))
            continue;
        kept.append(process);
        buffers.append(mtTraceBuffers.value(id));
    }
    SetTraceDialog* const dialog = new SetTraceDialog(buffers, kept, this);
    dialog->exec();
    for (int i = 0; i < kept.size(); ++i)
        refreshAppTrace(kept[i].second, buffers[i]);
}

void ProcessWatch::refreshAppTrace(QString const& processId, SharedMemoryId const& buffer)
{
    int const row = rowOf(processId);
    if (row >= 0)
        setCell(row, eColumnAppTrace, levelText(appTraceLevel(buffer)));
}

} // namespace Quarn

namespace Quarn {

void ProcessWatch::setFilterTraceLevel()
{
    QString const level = mpoFilterLevel->currentText();
    if (level.isEmpty())
        return;
    FilterPort port;
    if (port.connect(msFilterPorts, QStringLiteral("QFilterUserCommand")) != FILTER_S_OK) {
        QMessageBox::critical(this, tr("Error"), tr("Could not connect to filter"), QMessageBox::Ok);
        return;
    }
    std::uint32_t const replySize = 4096;
    QByteArray reply;
    std::uint32_t const result =
        port.send(FilterMessageS::request(12, 0, level.toLatin1(), replySize), &reply, replySize, 10000);
    port.close();
    FilterMessageS header;
    if (result != FILTER_S_OK) {
        QMessageBox::critical(this, tr("Error"),
                              result == FILTER_E_HANDLE ? tr("Filter has been unloaded")
                                                        : tr("Could not communicate with filter"),
                              QMessageBox::Ok);
    } else if (FilterMessageS::read(reply, header) && header.muiStatus == FilterMessageS::eSuccess) {
        QMessageBox::information(this, tr("Set filter trace level"), tr("The filter trace level is now %1").arg(level),
                                 QMessageBox::Ok);
    } else {
        QMessageBox::critical(this, tr("Error"), tr("Command failed ") + QString::number(header.muiStatus),
                              QMessageBox::Ok);
    }
}

void ProcessWatch::viewFilterTrace()
{
    WindowsFilterTraceViewer* const viewer = new WindowsFilterTraceViewer(this, msFilterPorts);
    viewer->show();
}

} // namespace Quarn
