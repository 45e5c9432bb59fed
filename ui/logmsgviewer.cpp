/*
 * Searches a log keeper by asynchronous messages and shows the records it returns in a sortable
 * table. changeConfig() builds the field data, model and proxy; initialise() lays out the page and
 * starts the first search. searchLogs() asks the keeper for a reader if none is known yet, then
 * changeFilter() sends that reader the query. Its posts come back through the message handlers
 * into populate(), and a finish message ends the search. mbSearching spans this round trip and
 * holds off a second search, while msCookie and moReaderAddress decide which record posts belong
 * to this viewer.
 */
#include "ui/logmsgviewer.h"

#include "ui/addnotification.h"
#include "ui/contextmenutable.h"
#include "ui/exportlog.h"
#include "ui/filebox.h"
#include "ui/guisettings.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/sizedcolumns.h"

#include "filtertools/capturebrowse/columncontextmenu.h"

#include "baselibrary/context.h"
#include "baselibrary/results.h"
#include "baselibrary/trace.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgResult;

namespace {

QString const LOG_KEEPER = QStringLiteral("LogKeeper");

// Wraps a member function as a message handler. The bound viewer is a raw pointer, so a handler
// must not stay registered longer than the viewer lives; the destructor sees to that.
Quarn::MsgHandlerPointer handler(LogMsgViewer* viewer, MsgResult (LogMsgViewer::*member)(Msg const&))
{
    return Quarn::MsgHandlerPointer(
        new Quarn::MsgHandlerFunction(boost::bind(member, viewer, boost::placeholders::_1)));
}

} // namespace

// Creates and connects the widgets but lays nothing out and sends no search; initialise() does
// both. Between the two calls the owner can adjust the fixed and default terms. An empty
// notificationFieldConfig gives a plain table without the context menu, and the notification
// action stays unconnected.
LogMsgViewer::LogMsgViewer(QString const& fieldConfig, QString const& notificationFieldConfig, int callerNumber,
                           QWidget* parent)
    : QWidget(parent), mbSearching(false), moLogKeeperAddress(LOG_KEEPER, QString()),
      msNotificationFieldConfig(notificationFieldConfig)
{
    mpoSearchButton = new QPushButton(tr("Search"), this);
    mpoCancelButton = new QPushButton(tr("Cancel"), this);
    mpoResetButton = new QPushButton(tr("Reset"), this);
    mpoExpandButton = new QPushButton(tr("Expand"), this);
    mpoCriteriaBox = new QGroupBox(tr("Criteria"), this);
    mpoResultsBox = new QGroupBox(this);
    // The criteria box owns the term row and the builder from the start,
    // though each page lays them out in its initialise(): a viewer deleted
    // before that deletes them, and a reset that shows the builder opens no
    // window of its own.
    mpoQueryBuilder = new QueryBuilderWidget(callerNumber, QString());
    mpoQueryBuilder->setParent(mpoCriteriaBox);
    mpoTermRow = new QueryTermWidget(true);
    mpoTermRow->setParent(mpoCriteriaBox);

    mpoColumnMenu = new ColumnContextMenu();
    // The Popup flag has to go with the call: setParent() with a parent alone clears the window
    // flags, and the menu would become an ordinary child drawn inside the viewer.
    mpoColumnMenu->setParent(this, Qt::Popup);
    mpoCreateNotificationAction = new QAction(tr("Create Notification Condition"), this);
    auto menu = boost::make_shared<MenuActions>();
    menu->msMenuName = QStringLiteral("table_item");
    menu->mtActions << mpoCreateNotificationAction;
    if (msNotificationFieldConfig.isEmpty())
        mpoTable = new QTableView(this);
    else
        mpoTable = new ContextMenuTable(MenuActionsList{menu}, this);

    mpoReaderWait = new QTimer(this);
    mpoReaderWait->setSingleShot(true);
    connect(mpoReaderWait, &QTimer::timeout, this, &LogMsgViewer::readerWaitExpired);

    // changeConfig() runs reset(), which uses the term row, builder, buttons, results box and
    // table, so all of them must exist by now. mpoSizedColumns does not exist yet; only
    // fitColumns() needs it, and that runs when rows are inserted, which cannot happen before
    // messages arrive.
    if (!fieldConfig.isEmpty())
        changeConfig(fieldConfig);

    mpoTable->setObjectName(QStringLiteral("LogTable"));
    mpoTable->setAlternatingRowColors(true);
    mpoTable->setShowGrid(false);
    mpoTable->setEditTriggers(QAbstractItemView::DoubleClicked);
    mpoTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mpoTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mpoTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mpoTable->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    mpoTable->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    mpoTable->verticalHeader()->hide();
    // Row height follows the font: a 9 point font gives rows of 23 pixels. The same figure serves
    // as the minimum, so a row cannot be made lower than its text needs.
    int const rowHeight = mpoTable->font().pointSize() + 14;
    mpoTable->verticalHeader()->setDefaultSectionSize(rowHeight);
    mpoTable->verticalHeader()->setMinimumSectionSize(rowHeight);
    mpoTable->horizontalHeader()->setHighlightSections(false);
    mpoTable->horizontalHeader()->setSectionsMovable(true);
    mpoColumnMenu->setHeader(mpoTable->horizontalHeader());
    mpoSizedColumns = new SizedColumns(mpoTable->horizontalHeader());

    connect(mpoSearchButton, &QPushButton::clicked, this, &LogMsgViewer::searchLogs);
    connect(mpoTermRow, &QueryTermWidget::returnPressed, this, &LogMsgViewer::searchLogs);
    connect(mpoQueryBuilder, &QueryBuilderWidget::returnPressed, this, &LogMsgViewer::searchLogs);
    connect(mpoCancelButton, &QPushButton::clicked, this, &LogMsgViewer::cancelRequest);
    connect(mpoResetButton, &QPushButton::clicked, this, &LogMsgViewer::reset);
    connect(mpoExpandButton, &QPushButton::clicked, this, &LogMsgViewer::toggleAdvancedQueryBuilder);
    connect(mpoTable, &QTableView::doubleClicked, this, &LogMsgViewer::itemDoubleClicked);
    if (!msNotificationFieldConfig.isEmpty())
        connect(mpoCreateNotificationAction, &QAction::triggered, this, &LogMsgViewer::createNotificationCriteria);
    QTRACE(Quarn::eTraceApplication, TraceNormal,
           << "Have field config" << fieldConfig << notificationFieldConfig);

    // Registered last, because the handlers use the table, the buttons and the timer made above.
    moHandlers.add(QStringLiteral("LogKeeperStartReaderReply"), handler(this, &LogMsgViewer::handleStartReaderReply));
    moHandlers.add(QStringLiteral("LogKeeperLogPost"), handler(this, &LogMsgViewer::handleLogPost));
    moHandlers.add(QStringLiteral("LogKeeperLiveLog"), handler(this, &LogMsgViewer::handleLiveLog));
    moHandlers.add(QStringLiteral("LogKeeperFinishedSendingMessages"),
                   handler(this, &LogMsgViewer::handleFinishedSendingMessages));
    moHandlers.add(QStringLiteral("LogKeeperPurgedLogs"), handler(this, &LogMsgViewer::handlePurgedLogs));
    moHandlers.add(QStringLiteral("LogKeeperFinishedUpdate"), handler(this, &LogMsgViewer::handleFinishedUpdate));
}

LogMsgViewer::~LogMsgViewer()
{
    // The handlers hold a raw pointer to this viewer, so they go first, before anything they use
    // is destroyed. The model is deleted by hand because it was created without a parent; the
    // proxy is a child of the viewer and goes with it.
    moHandlers.removeAll();
    delete mpoModel;
}

// Makes a term with the field's names, type and default comparator but no value; callers fill in
// the value and may replace the comparator. Needs mpoFieldData to be set, which it does not check.
QueryTerm LogMsgViewer::fieldTerm(int fieldId) const
{
    FieldDefinition& field = mpoFieldData->fieldData(fieldId);
    QueryTerm term;
    term.luceneName = field.luceneName;
    term.displayName = field.displayName;
    term.dataType = field.dataType;
    term.comparator = static_cast<QueryComparatorE>(field.defaultComparator);
    return term;
}

// Collects the fields that carry both a default value and a default comparator. changeConfig()
// calls it twice: fields that are not searchable become fixed terms, sent with each query without
// appearing in the criteria, and searchable ones become the default terms that reset() puts into
// the widgets. Without field data the list is empty.
QList<QueryTerm> LogMsgViewer::termsFromDefinitions(bool searchable) const
{
    QList<QueryTerm> terms;
    if (!mpoFieldData)
        return terms;
    for (int id : mpoFieldData->fieldList()) {
        FieldDefinition& field = mpoFieldData->fieldData(id);
        if (field.isSearchable != searchable || field.defaultValue.isEmpty() || field.defaultComparator == 0)
            continue;
        QueryTerm term = fieldTerm(id);
        term.value = field.defaultValue;
        terms << term;
    }
    return terms;
}

// Replaces field data, model, proxy and both term lists, then resets the criteria. Terms added
// earlier by hand are lost, so callers must add theirs afterwards. An empty path changes nothing
// and returns false. No search is started here.
bool LogMsgViewer::changeConfig(QString const& path)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: changing config to" << path << msCookie);
    if (path.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: failed to change config");
        return false;
    }
    mpoFieldData = LogFieldDataPtr(new LogFieldData(path));
    // The old model and proxy stay alive until the table has been given the new proxy, so the view
    // does not refer to a deleted model in between. The proxy is then deleted before the model it
    // reads from.
    LogMsgModel* const old = mpoModel;
    mpoModel = new LogMsgModel(mpoFieldData);
    mpoTermRow->setNodeModel(GuiSettings::sharedNodeModel());
    mpoTermRow->setNodeGroupModel(GuiSettings::sharedNodeGroupModel());
    mpoTermRow->setFieldData(mpoFieldData);
    mpoQueryBuilder->setNodeModel(GuiSettings::sharedNodeModel());
    mpoQueryBuilder->setNodeGroupModel(GuiSettings::sharedNodeGroupModel());
    mpoQueryBuilder->setFieldData(mpoFieldData);
    QSortFilterProxyModel* const oldProxy = mpoProxy;
    mpoProxy = new QSortFilterProxyModel(this);
    mpoProxy->setSortRole(LogMsgModel::SORT_ROLE);
    mpoProxy->setSourceModel(mpoModel);
    mpoTable->setModel(mpoProxy);
    mpoTable->reset();
    // Called directly because the new model's signals are connected only below, after the table
    // has already taken the model. The connections have to be made again for each new model; the
    // old ones end with the old model.
    stretchMessageColumn();
    connect(mpoModel, &QAbstractItemModel::modelReset, this, &LogMsgViewer::stretchMessageColumn);
    connect(mpoModel, &QAbstractItemModel::columnsInserted, this, &LogMsgViewer::stretchMessageColumn);
    connect(mpoModel, &QAbstractItemModel::rowsInserted, this, &LogMsgViewer::fitColumns);
    delete oldProxy;
    delete old;
    mtFixedTerms = termsFromDefinitions(false);
    mtDefaultTerms = termsFromDefinitions(true);
    connect(mpoModel, &LogMsgModel::changedErrorClearItem, this, &LogMsgViewer::errorClear);
    // The configuration path doubles as the cookie of this viewer's messages. From here on, record
    // posts that still carry the previous path are refused by the handlers.
    msCookie = path;
    // Must come after the term lists are filled, since reset() copies the default terms into the
    // widgets.
    reset();
    if (moReaderAddress.isValid())
        requestReturnFields();
    return true;
}

// Runs on each model reset or column insertion, as the columns may be different ones afterwards.
// The first loop only widens: a column of 100 pixels whose title needs 130 grows to 130, while one
// of 200 stays. The second loop then sets the modes, with Stretch for the field whose luceneName
// is "Log" and Interactive for the others, including a column without a field (-1).
void LogMsgViewer::stretchMessageColumn()
{
    // The message takes the width the other columns leave; the last column
    // (the error acknowledgement) keeps its own.
    QHeaderView* const header = mpoTable->horizontalHeader();
    header->setStretchLastSection(false);
    if (!mpoModel || !mpoFieldData)
        return;
    // A column starts no narrower than its title ("Sequence Number").
    for (int column = 0; column < mpoModel->columnCount(); ++column) {
        if (header->sectionResizeMode(column) == QHeaderView::Interactive)
            header->resizeSection(column, std::max(header->sectionSize(column), header->sectionSizeHint(column)));
    }
    for (int column = 0; column < mpoModel->columnCount(); ++column) {
        int const field = mpoModel->columnField(column);
        bool const message = field >= 0 && mpoFieldData->fieldData(field).luceneName == QLatin1String("Log");
        header->setSectionResizeMode(column, message ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
}

// Runs after each insertion of rows. When userSized() reports true, the fitting stops for the
// whole table, not just for one column.
void LogMsgViewer::fitColumns()
{
    // The entries' dates, sources and categories show whole; the message
    // takes what is left. A column the user sized with the mouse keeps its
    // width.
    QHeaderView* const header = mpoTable->horizontalHeader();
    if (!mpoModel || !mpoFieldData || mpoSizedColumns->userSized())
        return;
    // No fitted column takes more than a quarter of the viewport, though the limit does not fall
    // below 120 pixels: a viewport of 1000 allows 250, one of 400 allows 120. With the limit at
    // 250, contents of 300 are cut to 250, and contents of 40 under a title needing 90 get 90.
    int const widest = std::max(120, mpoTable->viewport()->width() / 4);
    for (int column = 0; column < mpoModel->columnCount(); ++column) {
        if (header->sectionResizeMode(column) != QHeaderView::Interactive || mpoTable->isColumnHidden(column))
            continue;
        mpoTable->resizeColumnToContents(column);
        int const wanted = std::max(header->sectionSize(column), header->sectionSizeHint(column));
        header->resizeSection(column, std::min(widest, wanted));
    }
}

void LogMsgViewer::saveHeaderState()
{
    GuiSettings::saveTableHeaderState(mpoTable);
}

// Changes to the fixed terms take effect with the next query, as changeFilter() reads them each
// time. Changes to the default terms show only after the next reset(), which copies them into the
// criteria widgets.
void LogMsgViewer::clearFixedTerms() { mtFixedTerms.clear(); }
void LogMsgViewer::addFixedTerm(QueryTerm const& term) { mtFixedTerms.append(term); }
void LogMsgViewer::addFixedTerms(QList<QueryTerm> const& terms) { mtFixedTerms.append(terms); }
void LogMsgViewer::clearDefaultTerms() { mtDefaultTerms.clear(); }
void LogMsgViewer::addDefaultTerm(QueryTerm const& term) { mtDefaultTerms.append(term); }
void LogMsgViewer::addDefaultTerms(QList<QueryTerm> const& terms) { mtDefaultTerms.append(terms); }

// To be called once, after the terms have been set up, since it creates the layouts of the viewer
// and its boxes. It ends by starting the first search.
void LogMsgViewer::initialise()
{
    if (mpoFieldData) {
        int const date = mpoFieldData->fieldId(QStringLiteral("MasterDate"));
        if (date >= 0 && mpoFieldData->hasField(date)) {
            QueryTerm term = fieldTerm(date);
            term.comparator = eComparatorGreater;
            // Limits the first search to recent entries, counted from midnight: opened on the 10th
            // at 15:00, the viewer asks for dates after the 8th at 00:00. The term is appended
            // last, so it lands in the term row only when there is no other default term, and
            // otherwise in the query builder.
            term.value = QDateTime(QDate::currentDate().addDays(-2), QTime(0, 0));
            mtDefaultTerms.append(term);
        }
    }
    reset();
    // Restored after reset(), because clearing the model can disturb the header and would undo the
    // saved column layout.
    GuiSettings::restoreTableHeaderState(mpoTable);

    auto* const criteria = new QGridLayout(mpoCriteriaBox);
    criteria->addWidget(mpoTermRow, 0, 0);
    criteria->addWidget(mpoSearchButton, 0, 1);
    criteria->addWidget(mpoCancelButton, 0, 2);
    criteria->addWidget(mpoResetButton, 0, 3);
    criteria->addWidget(mpoExpandButton, 0, 4);
    criteria->addWidget(mpoQueryBuilder, 1, 0, 1, 5);
    criteria->setColumnStretch(0, 1);
    auto* const results = new QGridLayout(mpoResultsBox);
    results->addWidget(mpoTable);
    auto* const frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("EnclosureFrame"));
    auto* const outer = new QGridLayout(frame);
    outer->addWidget(mpoCriteriaBox, 0, 0);
    outer->addWidget(mpoResultsBox, 1, 0);
    outer->setColumnStretch(0, 1);
    outer->setRowStretch(1, 1);
    auto* const layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    searchLogs();
}

// Empties the results and puts the criteria back to the default terms. It does not search;
// initialise() calls searchLogs() itself afterwards.
void LogMsgViewer::reset()
{
    if (mbSearching) {
        cancelRequest();
        mpoSearchButton->setEnabled(true);
    }
    // Without field data there is no model: nothing to reset.
    if (!mpoModel)
        return;
    mpoModel->clearLogs();
    mpoQueryBuilder->clear();
    // With no default terms the row is blanked and the builder hidden. Otherwise the first term
    // goes to the term row and the rest to the builder, which is shown only if it received any:
    // with terms A, B and C, A fills the row and B and C the expanded builder. A hidden builder
    // still gets one blank term, so expanding it offers a line to fill in.
    if (mtDefaultTerms.isEmpty()) {
        mpoTermRow->setField(0);
        mpoTermRow->setComparator(eComparatorNone);
        mpoTermRow->setInputData(QString());
        mpoQueryBuilder->hide();
        mpoExpandButton->setText(tr("Expand"));
        mpoQueryBuilder->addBlankTerm();
    } else {
        QueryTerm const& first = mtDefaultTerms.first();
        mpoTermRow->setField(mpoFieldData->fieldId(first.luceneName));
        mpoTermRow->setComparator(first.comparator);
        mpoTermRow->setInputData(first.value);
        if (mtDefaultTerms.size() == 1) {
            mpoQueryBuilder->hide();
            mpoExpandButton->setText(tr("Expand"));
            mpoQueryBuilder->addBlankTerm();
        } else {
            for (qsizetype i = 1; i < mtDefaultTerms.size(); ++i) {
                QueryTerm const& term = mtDefaultTerms.at(i);
                mpoQueryBuilder->addTerm(mpoFieldData->fieldId(term.luceneName), term.comparator, term.value);
            }
            mpoQueryBuilder->show();
            mpoExpandButton->setText(tr("Collapse"));
        }
    }
    updateResultsTitle();
}

// Starts a search, from the user or from a keeper notice, using whatever the criteria widgets hold
// at that moment. A call during a running search is dropped, not queued.
void LogMsgViewer::searchLogs()
{
    if (mbSearching) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: search in progress. Don't request again");
        return;
    }
    // Without field data there is nothing to search with.
    if (!mpoModel)
        return;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: searching for logs");
    // Set before showNoEntries(), which hides its label while a search runs; otherwise the emptied
    // table would claim that nothing matched.
    mbSearching = true;
    mbSearched = true;
    showNoEntries();
    // Paired with finishedRetrieving, which is emitted by handleFinishedSendingMessages() or, if
    // no reader is granted in time, by readerWaitExpired().
    Q_EMIT startedRetrieving();
    mpoSearchButton->setEnabled(false);
    // A model reset runs stretchMessageColumn() and makes the header lay out its sections anew.
    // Saving and restoring the state around the clearing keeps the user's column widths and order
    // from one search to the next.
    QByteArray const header = mpoTable->horizontalHeader()->saveState();
    mpoModel->clearLogs();
    mpoTable->horizontalHeader()->restoreState(header);
    if (!moReaderAddress.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: unknown handler. send request for handler");
        // The query cannot go out yet, as it is addressed to the reader. handleStartReaderReply()
        // sends it when the keeper answers while mbWaitingForReader is set; the timer bounds that
        // wait.
        Msg request(moLogKeeperAddress, QStringLiteral("LogKeeperStartReaderRequest"), Quarn::XmlList());
        request.setCookie(msCookie);
        request.send();
        mbWaitingForReader = true;
        mpoReaderWait->start(miReaderWaitMs);
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: known handler. send change filter request");
    changeFilter();
}

// Gives up on the reader request and lets the user search again. The label is hidden because an
// empty table here does not mean that nothing matched. A reply that comes later is still accepted:
// its reader is kept and the next search uses it directly.
void LogMsgViewer::readerWaitExpired()
{
    if (!mbWaitingForReader)
        return;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: log keeper did not answer the reader request");
    mbWaitingForReader = false;
    mbSearching = false;
    mpoSearchButton->setEnabled(true);
    mpoResultsBox->setTitle(tr("Log keeper not answering"));
    if (mpoNoEntries)
        mpoNoEntries->hide();
    Q_EMIT finishedRetrieving();
}

// Builds the query from the fixed terms, the term row and the query builder, and posts it to the
// reader. The builder is consulted even when it is collapsed. Needs a valid moReaderAddress and
// field data.
void LogMsgViewer::changeFilter()
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: changing log filter");
    // The writer is a member reused for each search, so the terms of the previous query must be
    // dropped first.
    moQueryWriter.reset();
    for (QueryTerm const& term : std::as_const(mtFixedTerms))
        moQueryWriter.addTerm(term);
    // A term row with its field, type or comparator unset adds nothing to the query; reset()
    // leaves it in that state when there are no default terms.
    if (!mpoTermRow->luceneName().isEmpty() && mpoTermRow->fieldId() != 0 && mpoTermRow->dataType() != 0 &&
        mpoTermRow->comparator() != 0)
        addWidgetTerm(moQueryWriter, mpoTermRow);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: adding query builder's terms");
    addBuilderQuery(moQueryWriter, mpoQueryBuilder);
    // The same cap that populate() applies to the table.
    moQueryWriter.setMaximumResults(GuiSettings::logCap());
    moQueryWriter.writeTerms(mpoFieldData);
    moQueryWriter.createCommand();
    Quarn::XmlList body;
    body.set(QStringLiteral("LogFilter"), moQueryWriter.toXml(), Quarn::XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "LogViewer: criteria");
    Msg post(moReaderAddress, QStringLiteral("LogKeeperChangeFilterPost"), body);
    post.setCookie(msCookie);
    post.send();
    updateResultsTitle();
}

// Tells the reader which fields to send, by luceneName; populate() turns the names back into field
// ids. Sent when a reader is first known and again after a change of configuration, since the
// reader is kept across it. Needs field data and a valid reader address.
void LogMsgViewer::requestReturnFields()
{
    Quarn::XmlList body;
    for (int id : mpoFieldData->receivedFields())
        body.set(QStringLiteral("ReturnField"), mpoFieldData->fieldData(id).luceneName, Quarn::XmlList::eSetCreate);
    Msg(moReaderAddress, QStringLiteral("LogKeeperRequestReturnFields"), body).send();
}

// Compares machines only, because the reader's own address is not known before its first reply. An
// empty machine name means the local machine on either side: with an unnamed keeper on machine A,
// a source without a name or named A passes, and one named B does not.
bool LogMsgViewer::fromLogKeeperMachine(Quarn::MsgAddress const& source) const
{
    if (!source.isValid())
        return false;
    Quarn::MachineName const keeper =
        moLogKeeperAddress.machine().fullName().isEmpty() ? Quarn::Context::machineName() : moLogKeeperAddress.machine();
    if (source.machine().fullName().isEmpty())
        return keeper == Quarn::Context::machineName();
    return source.machine() == keeper;
}

// Exact match with the stored reader. The cookie alone cannot tell viewers apart, as two viewers
// of the same configuration share it.
bool LogMsgViewer::fromReader(Quarn::MsgAddress const& source) const
{
    return moReaderAddress.isValid() && source == moReaderAddress;
}

MsgResult LogMsgViewer::handleStartReaderReply(Msg const& msg)
{
    if (!msg.isValid() || msg.getCookie() != msCookie)
        return Quarn::eMsgResultNotHandled;
    if (!fromLogKeeperMachine(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: reader reply refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: got matching cookie");
    if (moReaderAddress.isValid()) {
        // A second reader for a request repeated after the wait bound: the
        // first one serves this viewer.
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: already have a reader");
        return Quarn::eMsgResultHandled;
    }
    moReaderAddress = msg.source();
    // Remembered before the flag is cleared: only a search that is still waiting gets its query
    // sent now. After the timer has expired the reader is merely stored.
    bool const waiting = mbWaitingForReader;
    mbWaitingForReader = false;
    mpoReaderWait->stop();
    // The fields are requested before the filter, so the reader has the field list by the time it
    // gets the query.
    requestReturnFields();
    if (waiting)
        changeFilter();
    return Quarn::eMsgResultHandled;
}

// Takes one batch of search results and puts it above the rows already there. Sorting by header
// stays off between batches until handleFinishedSendingMessages() turns it on. The reader is
// acknowledged only for a batch that could be unpacked; a bad one cancels the request.
MsgResult LogMsgViewer::handleLogPost(Msg const& msg)
{
    if (msg.getCookie() != msCookie || !fromReader(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogViewer: message post for somebody else");
        return Quarn::eMsgResultNotHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogViewer: matching cookie");
    mpoTable->setSortingEnabled(false);
    if (!populate(msg.rawData(), false)) {
        cancelRequest();
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: message do not fit current table");
        return Quarn::eMsgResultNotHandled;
    }
    Msg(moReaderAddress, QStringLiteral("LogKeeperAcked"), Quarn::XmlList()).send();
    return Quarn::eMsgResultHandled;
}

// Takes entries logged after the search and appends them. Unlike with search batches, sorting is
// turned on again at once, which makes the view sort by the header's current column, and the
// message counts as handled even if it could not be unpacked.
MsgResult LogMsgViewer::handleLiveLog(Msg const& msg)
{
    if (msg.getCookie() != msCookie || !fromReader(msg.source()))
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "LogViewer: matching cookie for live log");
    mpoTable->setSortingEnabled(false);
    if (populate(msg.rawData(), true)) {
        Msg(moReaderAddress, QStringLiteral("LogKeeperAcked"), Quarn::XmlList()).send();
    } else {
        cancelRequest();
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: message do not fit current table");
    }
    mpoTable->setSortingEnabled(true);
    return Quarn::eMsgResultHandled;
}

MsgResult LogMsgViewer::handleFinishedSendingMessages(Msg const& msg)
{
    if (!msg.isValid() || msg.getCookie() != msCookie || !fromReader(msg.source()))
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: got matching cookie");
    (void)msg.get(QStringLiteral("Reason"), QString());
    mpoSearchButton->setEnabled(true);
    mpoTable->setSortingEnabled(true);
    // Each search ends sorted by the first column, ascending, whatever column the user had chosen
    // before.
    mpoTable->sortByColumn(0, Qt::AscendingOrder);
    // Cleared before showNoEntries(), which would otherwise keep its label hidden after a search
    // without results.
    mbSearching = false;
    showNoEntries();
    Q_EMIT finishedRetrieving();
    return Quarn::eMsgResultHandled;
}

// An update with this viewer's cookie is one errorClear() sent; the edit already changed the
// record shown, so no new search is needed. Any other cookie means records may have changed
// elsewhere, and the search is repeated. Either way the message is reported as not handled.
MsgResult LogMsgViewer::handleFinishedUpdate(Msg const& msg)
{
    if (!msg.isValid())
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: got valid finished update log message");
    if (msg.getCookie() == msCookie)
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: mismatched cookie, update my results");
    searchLogs();
    return Quarn::eMsgResultNotHandled;
}

// A purge may remove records shown by any viewer, so the cookie is not compared. If a search is
// already running, searchLogs() drops the refresh.
MsgResult LogMsgViewer::handlePurgedLogs(Msg const& msg)
{
    if (!msg.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogViewer: got invalid purged log message. Ignore");
        return Quarn::eMsgResultNotHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: got valid purged log message. Refresh");
    searchLogs();
    return Quarn::eMsgResultHandled;
}

// Unpacks a batch and adds its records to the model, live ones at the end and search results at
// the front. Returns false, with no rows added, when the data is null or cannot be unpacked; a
// batch without records is a success.
bool LogMsgViewer::populate(boost::shared_ptr<Quarn::Buffer> const& data, bool live)
{
    QScrollBar* const bar = mpoTable->verticalScrollBar();
    // Must be read before rows are added, since they raise the maximum. The table scrolls on only
    // if the user was at the bottom, so someone reading further up is not moved away.
    bool const following = bar->value() == bar->maximum();
    Quarn::Results results;
    if (!data || !results.unpack(data)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "got bad messages. discard");
        updateResultsTitle();
        return false;
    }
    QList<LogMsgObjectPtr> logs;
    for (Quarn::Results::Result const& result : results) {
        LogMsgObjectPtr log = LogMsgObjectPtr::create();
        for (Quarn::Results::Field const& field : result) {
            // Fields the configuration does not know are skipped. If a record names a field twice,
            // the later value replaces the earlier one.
            int const id = mpoFieldData->fieldId(field.name());
            if (id >= 0)
                log->mtValues.insert(id, field.value());
        }
        logs << log;
    }
    if (live)
        mpoModel->appendLogs(logs);
    else
        mpoModel->prependLogs(logs);
    // Over the cap, a whole block of rows goes from the top of the model, so that trimming is not
    // needed for each new entry. With a cap of 5000 and a decrement of 500, 5200 rows become 4700.
    // The minimum keeps the count within the rows there are.
    unsigned const cap = GuiSettings::logCap();
    if (static_cast<unsigned>(mpoModel->rowCount()) > cap)
        mpoModel->removeRows(0, static_cast<int>(qMin<unsigned>(GuiSettings::logDecrement(),
                                                                 static_cast<unsigned>(mpoModel->rowCount()))));
    if (following)
        mpoTable->scrollToBottom();
    updateResultsTitle();
    return true;
}

// Only asks the reader to stop and does not touch mbSearching, which is cleared by the finish
// message or the expired wait. Without a reader it does nothing.
void LogMsgViewer::cancelRequest()
{
    if (moReaderAddress.isValid())
        Msg(moReaderAddress, QStringLiteral("LogKeeperCancelGetLog"), Quarn::XmlList()).send();
}

// Reports an edited acknowledgement, identified by the record's sequence number. It goes to the
// log keeper itself, not to the reader, and carries msCookie so that handleFinishedUpdate() can
// recognise it as this viewer's own.
void LogMsgViewer::errorClear(LogMsgObjectPtr poLog)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogViewer: clearing error for log" << msCookie);
    if (!poLog)
        return;
    Quarn::XmlList item;
    item.set(QStringLiteral("SequenceNumber"), mpoModel->fieldValue(poLog, QStringLiteral("SequenceNumber")),
             Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("ErrorClear"), mpoModel->fieldValue(poLog, QStringLiteral("ErrorClear")),
             Quarn::XmlList::eSetModify);
    Quarn::XmlList body;
    body.set(QStringLiteral("LogKeeperClearItem"), item, Quarn::XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "LogViewer: seq field id" << mpoFieldData->fieldId(QStringLiteral("SequenceNumber")) << "ack field id"
           << mpoFieldData->fieldId(QStringLiteral("ErrorClear")) << "error clear msg body");
    Msg update(moLogKeeperAddress, QStringLiteral("LogKeeperUpdate"), body);
    update.setCookie(msCookie);
    update.send();
}

// An editable cell opens its editor; any other cell opens the record's context files, if it has
// some. The index belongs to the proxy: the model needs the mapped one, while the view must be
// given the original.
void LogMsgViewer::itemDoubleClicked(QModelIndex const& index)
{
    if (!mpoModel || !mpoProxy)
        return;
    QModelIndex const source = mpoProxy->mapToSource(index);
    if (mpoModel->flags(source) & Qt::ItemIsEditable) {
        mpoTable->setCurrentIndex(index);
        mpoTable->edit(index);
        return;
    }
    LogMsgObjectPtr const log = mpoModel->logObject(source);
    // Empty parts are dropped, so "a.log;;b.log;" gives two files, and an empty value gives none.
    QStringList const files =
        mpoModel->fieldValue(log, QStringLiteral("ContextFileList")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (files.isEmpty())
        return;
    FileBox box(nullptr, files, mpoModel->fieldValue(log, QStringLiteral("Source")),
                mpoModel->fieldValue(log, QStringLiteral("SequenceNumber")));
    box.exec();
}

// Offers the current row as the start of a notification condition, with one term for each
// displayable field that has a value. The comparators are left at none instead of the fields'
// defaults.
void LogMsgViewer::createNotificationCriteria()
{
    if (!mpoModel || !mpoProxy)
        return;
    QModelIndex const current = mpoTable->currentIndex();
    if (!current.isValid())
        return;
    LogMsgObjectPtr const log = mpoModel->logObject(mpoProxy->mapToSource(current));
    QList<QueryTerm> terms;
    for (int id : mpoFieldData->displayableFields()) {
        QString value = log->mtValues.value(id);
        if (value.isEmpty())
            continue;
        QueryTerm term = fieldTerm(id);
        term.comparator = eComparatorNone;
        // Normalises the level to a plain decimal number: "03" becomes "3", and text that is not a
        // number becomes "0".
        if (term.luceneName == QLatin1String("Level"))
            value = QString::number(value.toUInt());
        term.value = value;
        terms << term;
    }
    // Shown without blocking, so the dialog outlives this method and deletes itself when closed.
    auto* const dialog = new AddNotification(msNotificationFieldConfig, this, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setTerms(terms);
    dialog->show();
}

void LogMsgViewer::toggleAdvancedQueryBuilder()
{
    // isHidden() reflects the builder's own state. isVisible() would also be false whenever a
    // parent is not shown, and the button text could then disagree with the builder.
    if (!mpoQueryBuilder->isHidden()) {
        mpoQueryBuilder->hide();
        mpoExpandButton->setText(tr("Expand"));
    } else {
        mpoQueryBuilder->show();
        mpoExpandButton->setText(tr("Collapse"));
    }
}

void LogMsgViewer::updateResultsTitle()
{
    mpoResultsBox->setTitle(tr("Results (%1)").arg(mpoModel ? mpoModel->rowCount() : 0));
    showNoEntries();
}

void LogMsgViewer::showNoEntries()
{
    // A search that found nothing says so in the table's place, rather than
    // leave an empty table to guess at.
    if (!mpoNoEntries) {
        // Created on first use and laid out inside the table's viewport, which becomes its owner.
        // It ignores the mouse so that clicks still reach the table.
        mpoNoEntries = new QLabel(tr("No entries match the search"));
        mpoNoEntries->setAlignment(Qt::AlignCenter);
        mpoNoEntries->setAttribute(Qt::WA_TransparentForMouseEvents);
        mpoNoEntries->hide();
        auto* const layout = new QVBoxLayout(mpoTable->viewport());
        layout->addWidget(mpoNoEntries);
    }
    // Before the first search the table is empty too, but mbSearched keeps the label hidden then.
    mpoNoEntries->setVisible(!mbSearching && mbSearched && (!mpoModel || mpoModel->rowCount() == 0));
}

void LogMsgViewer::exportLogs()
{
    if (!mpoModel)
        return;
    // The dialog gets pointers to these three variables, so they are declared before it and
    // outlive it. They are used only if the dialog was accepted.
    QList<int> fields;
    QString fileName;
    bool align = true;
    ExportLog dialog(mpoFieldData, &fields, &fileName, &align, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    setCursor(Qt::BusyCursor);
    if (!mpoModel->saveToFile(fileName, fields, align))
        QMessageBox::critical(this, tr("Export Logs"), tr("Failed to save log messages to %1").arg(fileName),
                              QMessageBox::Ok);
    setCursor(Qt::ArrowCursor);
}
