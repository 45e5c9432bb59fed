/*
 * Runs a catalogue search and a restore from one widget, each as an exchange of messages. A search
 * goes from the criteria widgets through the query writer to the catalogue proxy; result batches
 * come back into a flat model and a grouped model that the tree shows. A restore takes the checked
 * items from the tree, starts a controller process, sends it the settings and waits for its final
 * status or its exit. Both exchanges report through setStatus, whose flags and signals enable and
 * disable the buttons. Replies are matched by cookie and then by sender, and initialise must run
 * before the tab can be used.
 */
#include "ui/basesearchtab.h"

#include "ui/consolebox.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/nodegroupmodel.h"
#include "ui/nodeproxymodel.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restorefielddata.h"
#include "ui/restoresettingsdialog.h"
#include "ui/restoreprogresswidget.h"
#include "ui/timelinedelegate.h"
#include "ui/uipaths.h"

#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/context.h"
#include "baselibrary/convertabledatasize.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllistnested.h"
#include "baselibrary/trace.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QTimer>
#include <QIcon>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QSplitter>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

#include <boost/bind/bind.hpp>

#include <algorithm>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

// The catalogue's index table kind whose field options the query writer takes.
unsigned const CATALOGUE_FIELD_KIND = 5;
int const SORT_ROLE = 32;

// One row of the state table: its text and how it sets the three flags
// (-1 leaves a flag as it is).
struct StateRow {
    char const* mpcText;
    int miSearching;
    int miRestoring;
    int miCancelling;
};

// setStatus uses the State value as the index into this table, so the rows must stay in the order
// of the enumerators: a row added or moved here needs the same change in State. A row sets only
// the flags it owns, which lets a restore text appear without touching a search, and the reverse.
StateRow const STATES[] = {
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Could not initialise."), -1, -1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Ready"), -1, -1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Searching..."), 1, -1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Could not start search"), 0, -1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "An error occurred while searching"), 0, -1, 0},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "A wildcard search was too general. Try narrowing its scope."), 0, -1, 0},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Search could not be completed as an item was retired."), 0, -1, 0},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Search cancelled because the result cap was reached"), 0, -1, 0},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Cancelling search..."), 0, -1, 1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "The search was cancelled"), 0, -1, 0},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Search complete!"), 0, -1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Restore in progress..."), -1, 1, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Could not start restore"), -1, 0, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "An error occurred while restoring"), -1, 0, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "The restore was cancelled by the user"), -1, 0, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Restore finished"), -1, 0, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "Restore finished with errors (see logs for details)"), -1, 0, -1},
    {QT_TRANSLATE_NOOP("BaseSearchTab", "The catalogue is restarting; search again in a minute"), 0, -1, 0},
};

void applyFlag(bool& flag, int how)
{
    if (how >= 0)
        flag = how != 0;
}

// The query widgets share field data by their own pointer kind; the shared
// pointer of the tab keeps the object alive as long as they hold it.
FieldDataPtr sharedFieldData(boost::shared_ptr<RestoreFieldData> const& data)
{
    // A null pointer must stay null on the way through; the custom deleter would otherwise give
    // the result something to manage although there is no field data.
    if (!data)
        return FieldDataPtr();
    // The deleter frees nothing itself: it holds a copy of the boost pointer and lets go of it
    // when the last query widget lets go of the result. The object is therefore deleted by the
    // boost count alone, and not twice.
    return FieldDataPtr(data.get(), [keep = data](QueryBuilderFieldData*) mutable { keep.reset(); });
}

// The bound function holds the bare tab pointer and does not keep the tab alive, so the destructor
// has to remove the handlers before the tab is gone.
Quarn::MsgHandlerPointer handler(BaseSearchTab* tab, MsgResult (BaseSearchTab::*member)(Msg const&))
{
    return Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(boost::bind(member, tab, boost::placeholders::_1)));
}

// Asks the local router to report (or stop reporting) a context's exit.
bool sendToLocalRouter(QString const& name, MsgAddress const& address)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    return Msg(MsgAddress(MsgAddress::Router), name, body).send(true);
}

// The acceptor takes the trimmed prefix and the destination as plain
// absolute paths: no empty component, so no trailing "/", and "/" for none
// (the original locations: nothing trimmed, nothing put in front).
QString acceptorPath(QString path)
{
    // The loop stops at one character, so "/data/in//" becomes "/data/in" while "///" becomes "/"
    // and not an empty string.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// Values of a controller's final status.
int const STATUS_CANCELLED = 2;
// This value is tested as a bit, while the other statuses are compared whole. A status of 132 (128
// + 4) therefore counts as failed and not as completed.
int const STATUS_FAILED_BIT = 0x4;
int const STATUS_COMPLETED = 128;
int const STATUS_COMPLETED_WITH_ERRORS = 256;
// How long a controller's final status may come after the router reported
// its exit.
int const CONTROLLER_GRACE_MS = 5000;

QToolButton* toolButton(QString const& image, QString const& tip, bool repeat)
{
    auto* const button = new QToolButton;
    button->setIcon(QIcon(imagesPath() + image));
    button->setToolTip(tip);
    button->setAutoRaise(true);
    button->setFixedWidth(20);
    button->setAutoRepeat(repeat);
    return button;
}

} // namespace

// Builds the widgets and registers the message handlers, but leaves the tab disabled. Field data,
// models and signal connections come in initialise, which also enables the tab.
BaseSearchTab::BaseSearchTab(bool autoStart)
    : mpoMainLayout(new QVBoxLayout(this)), msStatusText(tr("Contacting node manager...")),
      mpoTreeView(new RecoveryObjectTreeView), mpoCriteriaBox(new QGroupBox(tr("Criteria"))),
      mpoInfoBox(new QGroupBox(tr("Information"))), mpoResultsBox(new QGroupBox(tr("Results (%1)").arg(0))),
      mpoActionsBox(new QGroupBox(tr("Actions"))), mpoTimelineRow(new QHBoxLayout),
      mpoSplitter(new QSplitter(Qt::Vertical)), mbAutoStart(autoStart), mpoTermWidget(new QueryTermWidget(true)),
      mpoQueryBuilder(new QueryBuilderWidget(4, QString())), mpoSearchButton(new QPushButton(tr("Search"))),
      mpoCancelButton(new QPushButton(tr("Cancel"))), mpoResetButton(new QPushButton(tr("Reset"))),
      mpoExpandButton(new QPushButton(tr("Expand"))), mpoInfoArea(new QScrollArea), mpoInfoWidget(new QWidget),
      mpoInfoGrid(new QGridLayout), mpoCancelRestoreButton(new QPushButton(tr("Cancel restore"))),
      mpoRestoreButton(new QPushButton(tr("Restore checked items"))),
      mpoShowProgressButton(new QPushButton(tr("Show progress"))), mpoProgressWidget(new RestoreProgressWidget),
      mpoShowGrouped(new QCheckBox(tr("Show grouped"))), mpoEnableTimeline(new QCheckBox(tr("Enable timeline"))),
      mpoZoomIn(toolButton(QStringLiteral("/navigate_plus.png"), tr("Zoom In"), true)),
      mpoZoomOut(toolButton(QStringLiteral("/navigate_minus.png"), tr("Zoom Out"), true)),
      mpoScrollLeft(toolButton(QStringLiteral("/navigate_left.png"), tr("Scroll Left"), true)),
      mpoScrollRight(toolButton(QStringLiteral("/navigate_right.png"), tr("Scroll Right"), true)),
      mpoResetView(toolButton(QStringLiteral("/navigate_reset.png"), tr("Reset View"), false))
{
    // Handlers are in place before any request can be sent. They see messages meant for other
    // receivers too, so they answer "not handled" for what does not belong to this tab.
    moHandlers.add(QStringLiteral("MetadataSearchReply"), handler(this, &BaseSearchTab::handleSearchResults));
    moHandlers.add(QStringLiteral("RequestorSearchFinished"), handler(this, &BaseSearchTab::handleSearchFinished));
    moHandlers.add(QStringLiteral("HubRtrUndeliverableMessagePost"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       [this](Msg const& msg) { return handleUndeliverableMsg(msg); })));
    moHandlers.add(QStringLiteral("rrStatusUpdate"), handler(this, &BaseSearchTab::handleRestoreManagerStatusUpdate));
    moHandlers.add(QStringLiteral("HubRtrProcessExitedPost"), handler(this, &BaseSearchTab::handleControllerExit));
    mpoProgressWidget->addHandlers();
    setEnabled(false);

    mpoMainLayout->addWidget(mpoCriteriaBox);
    mpoMainLayout->addWidget(mpoSplitter, 5);
    createCriteriaBox();
    createResultsBox();
    createInfoBox();
    createRestoreBox();
    mpoSplitter->addWidget(mpoResultsBox);
    auto* const lower = new QWidget;
    auto* const lowerLayout = new QHBoxLayout(lower);
    lowerLayout->setContentsMargins(0, 0, 0, 0);
    lowerLayout->addWidget(mpoInfoBox);
    lowerLayout->addWidget(mpoActionsBox);
    mpoSplitter->addWidget(lower);
    int const height = mpoSplitter->height();
    // The lower pane with information and actions starts at 120 pixels and the results get the
    // rest: a splitter height of 480 gives 360 and 120.
    mpoSplitter->setSizes({height - 120, 120});

    updateInformationTable(nullptr);
    mpoEnableTimeline->setEnabled(false);
    updateTimelineControls();

    // The field options are fixed for the writer's whole life; triggerSearch resets the writer for
    // each search but does not set them again.
    moQueryWriter.setFieldOptions(MdDbFields().fieldOptions(CATALOGUE_FIELD_KIND));

    setTabOrder(mpoTermWidget, mpoSearchButton);
    setTabOrder(mpoSearchButton, mpoCancelButton);
    setTabOrder(mpoCancelButton, mpoResetButton);
    setTabOrder(mpoResetButton, mpoExpandButton);
    setTabOrder(mpoExpandButton, mpoQueryBuilder);
    setTabOrder(mpoQueryBuilder, mpoTreeView);
    setTabOrder(mpoTreeView, mpoRestoreButton);
    setTabOrder(mpoRestoreButton, mpoCancelRestoreButton);
    setTabOrder(mpoCancelRestoreButton, mpoShowProgressButton);
}

// Ends what the tab has running elsewhere before it takes its own parts down: the search at the
// proxy, the exit watch at the router, then the handlers, the model contents and the tree.
BaseSearchTab::~BaseSearchTab()
{
    // Without a selection the tree has no current object left to refer to when the models are
    // emptied further down.
    if (mpoTreeView->selectionModel() != nullptr)
        mpoTreeView->selectionModel()->clear();
    mpoTreeView->setTimelineEnabled(false);
    // Needs the tree, so it has to come before the tree is deleted at the end.
    GuiSettings::saveTreeHeaderState(mpoTreeView);
    // A search nobody waits for any more would go on at the catalogue proxy, so it is told to stop
    // while the cookie is still known.
    if (mbSearching)
        stopSearch();
    if (mbWatchingController)
        sendToLocalRouter(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), moControllerAddress);
    // The handlers call through a bare pointer to this tab, so a message that arrived after this
    // point would otherwise reach a half destroyed object.
    moHandlers.removeAll();
    if (mpoDataModel && mpoGroupedDataModel)
        resetModel();
    // The tree goes before the models it shows.
    delete mpoTreeView;
    mpoTreeView = nullptr;
}

void BaseSearchTab::createCriteriaBox()
{
    auto* const layout = new QVBoxLayout(mpoCriteriaBox);
    auto* const row = new QHBoxLayout;
    row->addWidget(mpoTermWidget);
    row->addWidget(mpoSearchButton);
    // Cancel starts disabled and then follows searchStatusChanged, as Search and Reset do in the
    // opposite sense.
    mpoCancelButton->setEnabled(false);
    row->addWidget(mpoCancelButton);
    row->addWidget(mpoResetButton);
    row->addWidget(mpoExpandButton);
    layout->addLayout(row);
    layout->addWidget(mpoQueryBuilder);
    mpoQueryBuilder->hide();
}

void BaseSearchTab::createResultsBox()
{
    auto* const layout = new QVBoxLayout(mpoResultsBox);
    layout->addWidget(mpoTreeView);
    // Stays hidden until a search ends without errors and without hits and nothingFoundText has
    // something to say; startSearch hides it again.
    mpoNothingFoundLabel = new QLabel(mpoResultsBox);
    mpoNothingFoundLabel->setObjectName(QStringLiteral("nothingFoundLabel"));
    mpoNothingFoundLabel->setWordWrap(true);
    mpoNothingFoundLabel->hide();
    layout->addWidget(mpoNothingFoundLabel);
    mpoTimelineRow->addWidget(mpoShowGrouped);
    mpoTimelineRow->addStretch();
    mpoTimelineRow->addWidget(mpoEnableTimeline);
    mpoTimelineRow->addWidget(mpoScrollLeft);
    mpoTimelineRow->addWidget(mpoZoomOut);
    mpoTimelineRow->addWidget(mpoResetView);
    mpoTimelineRow->addWidget(mpoZoomIn);
    mpoTimelineRow->addWidget(mpoScrollRight);
    layout->addLayout(mpoTimelineRow);
}

void BaseSearchTab::createInfoBox()
{
    auto* const layout = new QVBoxLayout(mpoInfoBox);
    layout->setContentsMargins(0, 0, 0, 0);
    mpoInfoArea->setFrameShape(QFrame::NoFrame);
    mpoInfoArea->setAutoFillBackground(false);
    mpoInfoArea->viewport()->setAutoFillBackground(false);
    mpoInfoArea->setWidgetResizable(true);
    layout->addWidget(mpoInfoArea);
}

void BaseSearchTab::createRestoreBox()
{
    auto* const layout = new QVBoxLayout(mpoActionsBox);
    // All three start disabled. Restore waits for a checked item, while the other two follow
    // restoreStatusChanged and so are usable only during a restore.
    for (QPushButton* const button : {mpoRestoreButton, mpoCancelRestoreButton, mpoShowProgressButton}) {
        button->setEnabled(false);
        layout->addWidget(button);
    }
    layout->addStretch();
    mpoActionsBox->setMaximumWidth(200);
    // The progress widget lives in a window of its own, not in the tab. The window is a member, so
    // it can be hidden at the end of a restore and shown again for the next.
    auto* const window = new QHBoxLayout(&moProgressWindow);
    window->addWidget(mpoProgressWidget);
    // Ties the window to the size its content asks for; the user cannot resize it.
    window->setSizeConstraint(QLayout::SetFixedSize);
    moProgressWindow.setWindowTitle(tr("Restore progress"));
}

// Repeats the last status text, for a listener that shows the status of whichever tab is in front.
// setStatus and cancelRestore keep the text current.
void BaseSearchTab::activate() { Q_EMIT statusChanged(msStatusText); }

// Second stage of construction, to be run once. It creates the field data first, since the query
// widgets, the models and the information table are all built on it, then connects the signals,
// fills the tree and enables the tab.
void BaseSearchTab::initialise()
{
    mpoFieldData = createFieldData();
    if (!mpoFieldData)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "mpoFieldData is null");
    // The term widget and the query builder get the same shared node models, so both offer the
    // same nodes and groups; outside a master neither gets any.
    if (GuiSettings::isMaster()) {
        mpoTermWidget->setNodeModel(GuiSettings::sharedNodeProxyModel());
        mpoTermWidget->setNodeGroupModel(GuiSettings::sharedNodeGroupModel());
        mpoQueryBuilder->setNodeModel(GuiSettings::sharedNodeProxyModel());
        mpoQueryBuilder->setNodeGroupModel(GuiSettings::sharedNodeGroupModel());
    }
    FieldDataPtr const shared = sharedFieldData(mpoFieldData);
    mpoQueryBuilder->setFieldData(shared);
    mpoTermWidget->setFieldData(shared);
    mpoDataModel = createModel();
    mpoGroupedDataModel = createGroupedModel();
    mpoProxyModel = createProxyModel();
    if (!mpoDataModel)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "mpoDataModel is null");
    if (!mpoGroupedDataModel)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "mpoGroupedDataModel is null");
    if (!mpoProxyModel)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "mpoProxyModel is null");
    // Connected before the first setStatus and resetControls below, so the buttons follow the
    // state from the start.
    connectSignalsAndSlots();
    // A model that already has columns has its field data from its creation and is left as it is.
    if (mpoDataModel->columnCount() == 0) {
        mpoDataModel->setFieldData(mpoFieldData);
        mpoGroupedDataModel->setFieldData(mpoFieldData);
    }
    mpoProxyModel->setSourceModel(mpoDataModel.get());
    GuiSettings::restoreTreeHeaderState(mpoTreeView);
    mpoProxyModel->setSortRole(SORT_ROLE);
    // The tree gets both models and the proxy, as it switches between flat and grouped view by
    // itself when the check box is toggled.
    mpoTreeView->initialise(mpoDataModel, mpoGroupedDataModel, mpoProxyModel);
    resetControls();
    resetModel();
    setStatus(eStateReady);
    setEnabled(true);
    if (mbAutoStart)
        triggerSearch();
    buildInformationTable();
    updateInformationTable(nullptr);
}

// Creates one name and value pair of labels per field, grouped under bold category headings. It
// runs once; later selections only change the texts, through moInfoLabels.
void BaseSearchTab::buildInformationTable()
{
    mpoInfoWidget->setAutoFillBackground(false);
    mpoInfoGrid->setSizeConstraint(QLayout::SetMinAndMaxSize);
    // The layout has to be on the widget before the scroll area takes it: a layout added
    // afterwards would leave the content invisible.
    mpoInfoWidget->setLayout(mpoInfoGrid);
    mpoInfoArea->setWidget(mpoInfoWidget);
    mpoInfoGrid->setVerticalSpacing(0);
    mpoInfoGrid->setHorizontalSpacing(mpoInfoGrid->horizontalSpacing() + 20);
    mpoInfoGrid->setContentsMargins(11, 0, 0, 0);
    mpoInfoGrid->setColumnStretch(1, 100);
    if (!mpoFieldData)
        return;
    // In debug mode fields that are not meant for display get a row as well.
    bool const all = GuiSettings::debugMode();
    QStringList categories;
    QHash<QString, QList<int>> byCategory;
    for (int const id : mpoFieldData->fieldList()) {
        FieldDefinition const& field = mpoFieldData->fieldData(id);
        if (!field.isDisplayable && !all)
            continue;
        // The list keeps the categories in the order they are first met, which the hash would
        // lose. Fields A (category X), B (Y) and C (X) give the rows X, A, C, Y, B.
        if (!byCategory.contains(field.category))
            categories << field.category;
        byCategory[field.category].append(id);
    }
    int row = 0;
    for (QString const& category : std::as_const(categories)) {
        // Fields without a category are shown without a heading, and no row is spent on one.
        if (!category.isEmpty())
            mpoInfoGrid->addWidget(new QLabel(QStringLiteral("<b>") + tr(category.toUtf8().constData()) +
                                              QStringLiteral("</b>")),
                                   row++, 0, 1, 2);
        for (int const id : byCategory.value(category)) {
            mpoInfoGrid->addWidget(new QLabel(mpoFieldData->fieldData(id).displayName + QStringLiteral(":")), row, 0);
            // The value label stays empty here and is found again by field id in
            // updateInformationTable.
            auto* const value = new QLabel;
            mpoInfoGrid->addWidget(value, row++, 1);
            moInfoLabels.insert(static_cast<unsigned>(id), value);
        }
    }
}

void BaseSearchTab::updateInformationTable(RecoveryObject* poObj)
{
    // No object, or one without field data, hides the whole table, so the values of the last item
    // do not stay on screen.
    if (poObj == nullptr || !poObj->fieldData()) {
        mpoInfoWidget->hide();
        return;
    }
    mpoInfoWidget->show();
    for (int const id : poObj->fieldData()->fieldList()) {
        // A field left out when the table was built has no entry; the hash then yields a null
        // pointer and the field is skipped.
        QLabel* const label = moInfoLabels.value(static_cast<unsigned>(id));
        if (label == nullptr)
            continue;
        QVariant const value = poObj->displayDatum(id);
        // An invalid value still writes an empty text, otherwise the label would go on showing the
        // value of the previous item.
        label->setText(value.isValid() ? value.toString() : QString());
    }
}

void BaseSearchTab::updateInformationTable() { updateInformationTable(nullptr); }

// Wires the buttons to the two state signals and the view controls to the tree. Most enabling and
// disabling hangs on these connections, so a new state needs only its row in the state table.
void BaseSearchTab::connectSignalsAndSlots()
{
    connect(mpoRestoreButton, &QPushButton::clicked, this, &BaseSearchTab::startNewRestore);
    connect(mpoCancelRestoreButton, &QPushButton::clicked, this, &BaseSearchTab::cancelRestore);
    // The slot takes no argument and reads mbRestoring itself; this works because setStatus
    // changes the flags before it emits.
    connect(this, &BaseSearchTab::restoreStatusChanged, this, &BaseSearchTab::enableOrDisableRestoreButton);
    connect(this, &BaseSearchTab::restoreStatusChanged, mpoCancelRestoreButton, &QWidget::setEnabled);
    connect(this, &BaseSearchTab::restoreStatusChanged, mpoShowProgressButton, &QWidget::setEnabled);
    connect(this, &BaseSearchTab::restoreStatusChanged, mpoSearchButton, &QWidget::setDisabled);
    // The progress window opens when a restore starts and goes away when it ends, without any call
    // in the restore code.
    connect(this, &BaseSearchTab::restoreStatusChanged, &moProgressWindow, &QWidget::setVisible);
    connect(mpoShowProgressButton, &QPushButton::clicked, this, &BaseSearchTab::showProgressWindow);
    connect(mpoTreeView, &RecoveryObjectTreeView::currentItemChanged, this,
            qOverload<RecoveryObject*>(&BaseSearchTab::updateInformationTable));
    connect(mpoTreeView, &RecoveryObjectTreeView::itemsSelectedForRestore, this,
            &BaseSearchTab::enableOrDisableRestoreButton);
    connect(mpoCancelButton, &QPushButton::clicked, this, &BaseSearchTab::stopSearch);
    connect(mpoSearchButton, &QPushButton::clicked, this, &BaseSearchTab::triggerSearch);
    connect(mpoExpandButton, &QPushButton::clicked, this, &BaseSearchTab::toggleAdvanced);
    // Reset runs these three slots in the order they are connected: criteria back to their
    // defaults, results emptied, information hidden.
    connect(mpoResetButton, &QPushButton::clicked, this, &BaseSearchTab::resetControls);
    connect(mpoResetButton, &QPushButton::clicked, this, &BaseSearchTab::resetModel);
    connect(mpoResetButton, &QPushButton::clicked, this, qOverload<>(&BaseSearchTab::updateInformationTable));
    connect(this, &BaseSearchTab::searchStatusChanged, mpoSearchButton, &QWidget::setDisabled);
    connect(this, &BaseSearchTab::searchStatusChanged, mpoResetButton, &QWidget::setDisabled);
    connect(this, &BaseSearchTab::searchStatusChanged, mpoCancelButton, &QWidget::setEnabled);
    // Return goes through the button rather than to triggerSearch directly: click does nothing on
    // a disabled button, so Return starts no second search while one runs.
    connect(mpoQueryBuilder, &QueryBuilderWidget::returnPressed, mpoSearchButton, &QPushButton::click);
    connect(mpoTermWidget, &QueryTermWidget::returnPressed, mpoSearchButton, &QPushButton::click);
    connect(mpoShowGrouped, &QCheckBox::toggled, mpoTreeView, &RecoveryObjectTreeView::setGroupingEnabled);
    connect(mpoShowGrouped, &QCheckBox::toggled, mpoTreeView, [this] { mpoTreeView->setFocus(); });
    // The count label shows the rows of the model on view, and that model changes with the
    // grouping.
    connect(mpoShowGrouped, &QCheckBox::toggled, this, &BaseSearchTab::updateResultCountLabel);
    // The timeline can be switched on only in the grouped view, so its box is enabled and disabled
    // together with the grouping.
    connect(mpoShowGrouped, &QCheckBox::toggled, mpoEnableTimeline, &QWidget::setEnabled);
    connect(mpoEnableTimeline, &QCheckBox::toggled, mpoTreeView, &RecoveryObjectTreeView::setTimelineEnabled);
    connect(mpoEnableTimeline, &QCheckBox::toggled, mpoTreeView, [this] { mpoTreeView->setFocus(); });
    // The box and the tree each follow the other. This does not go round in circles, because
    // setChecked emits toggled only when the value really changes.
    connect(mpoTreeView, &RecoveryObjectTreeView::timelineEnabled, mpoEnableTimeline, &QCheckBox::setChecked);
    connect(mpoTreeView, &RecoveryObjectTreeView::timelineEnabled, this, &BaseSearchTab::updateTimelineControls);
    TimelineDelegate* const delegate = mpoTreeView->timelineDelegate();
    connect(delegate, &TimelineDelegate::axisUpdated, this, &BaseSearchTab::updateTimelineControls);
    connect(mpoZoomIn, &QToolButton::clicked, delegate, qOverload<>(&TimelineDelegate::zoomIn));
    connect(mpoZoomOut, &QToolButton::clicked, delegate, qOverload<>(&TimelineDelegate::zoomOut));
    connect(mpoScrollLeft, &QToolButton::clicked, delegate, qOverload<>(&TimelineDelegate::shiftLeft));
    connect(mpoScrollRight, &QToolButton::clicked, delegate, qOverload<>(&TimelineDelegate::shiftRight));
    connect(mpoResetView, &QToolButton::clicked, delegate, &TimelineDelegate::resetView);
}

// The one place where a State takes effect: it looks up the row, sets text and flags, then emits.
// statusChanged goes out on each call, the two flag signals only when their flag has changed.
void BaseSearchTab::setStatus(BaseSearchTab::State iSearchState)
{
    // The old values are needed afterwards to tell a change from a repeat. Going from searching to
    // complete emits searchStatusChanged(false); a second "complete" emits only the text.
    bool const searching = mbSearching;
    bool const restoring = mbRestoring;
    int const value = static_cast<int>(iSearchState);
    // A value outside the table is ignored, with neither flags nor text changed.
    if (value < 0 || value >= static_cast<int>(std::size(STATES)))
        return;
    StateRow const& row = STATES[value];
    msStatusText = tr(row.mpcText);
    applyFlag(mbSearching, row.miSearching);
    applyFlag(mbRestoring, row.miRestoring);
    applyFlag(mbCancelling, row.miCancelling);
    // All three flags are set by now, so a slot that reads them sees the new state as a whole and
    // not a mixture.
    Q_EMIT statusChanged(msStatusText);
    if (searching != mbSearching)
        Q_EMIT searchStatusChanged(mbSearching);
    if (restoring != mbRestoring)
        Q_EMIT restoreStatusChanged(mbRestoring);
}

// Puts the simple term back to the defaults of the tab and leaves the query builder with a single
// blank term, so that there is a row to type into.
void BaseSearchTab::resetControls()
{
    mpoTermWidget->setField(defaultSearchField());
    mpoTermWidget->setComparator(static_cast<QueryComparatorE>(defaultComparator()));
    mpoTermWidget->setInputData(defaultSearchValue());
    mpoQueryBuilder->clear();
    mpoQueryBuilder->addBlankTerm();
}

// Only shows or hides the builder. Its terms are kept, and triggerSearch reads the builder in
// either case.
void BaseSearchTab::toggleAdvanced()
{
    if (mpoQueryBuilder->isVisible()) {
        mpoQueryBuilder->hide();
        mpoExpandButton->setText(tr("Expand"));
    } else {
        mpoExpandButton->setText(tr("Collapse"));
        mpoQueryBuilder->show();
    }
}

void BaseSearchTab::resetModel()
{
    // Emptying the models while populateModelWithResults is adding to them would delete objects
    // the loop still uses, so the call is put off until the batch is in.
    if (deferWhileTakingIn([this] { resetModel(); }))
        return;
    muiTotalHits = 0;
    // The hit total and the list of stores counted into it belong together: clearing one alone
    // would count a store twice or not at all.
    mtCountedStores.clear();
    if (mpoDataModel)
        mpoDataModel->clear();
    if (mpoGroupedDataModel)
        mpoGroupedDataModel->clear();
    updateResultCountLabel();
}

// Shows the top level rows of the model on view against the hits the stores announced, for
// instance "3 of 120" when 120 hits fall into three groups.
void BaseSearchTab::updateResultCountLabel()
{
    QAbstractItemModel const* const model = mpoTreeView->model();
    int const rows = model != nullptr ? model->rowCount() : 0;
    mpoResultsBox->setTitle(tr("Results (%1 of %2)").arg(rows).arg(muiTotalHits));
}

void BaseSearchTab::updateTimelineControls()
{
    // With the timeline off the delegate is not asked and all five buttons are disabled. With it
    // on, each button is enabled only while its step is still possible.
    bool const on = mpoTreeView->isTimelineEnabled();
    TimelineDelegate const* const delegate = mpoTreeView->timelineDelegate();
    mpoScrollLeft->setEnabled(on && delegate->canShiftLeft(0.05));
    mpoZoomOut->setEnabled(on && delegate->canZoomOut(0.1));
    mpoResetView->setEnabled(on && delegate->isViewChanged());
    mpoZoomIn->setEnabled(on && delegate->canZoomIn(0.1));
    mpoScrollRight->setEnabled(on && delegate->canShiftRight(0.05));
}

void BaseSearchTab::enableOrDisableRestoreButton()
{
    // Asks the model on view, so the button follows the items checked in the current view, flat or
    // grouped. During a restore it stays disabled whatever is checked.
    boost::shared_ptr<RecoveryObjectModel> const model = mpoTreeView->currentModel();
    mpoRestoreButton->setEnabled(!mbRestoring && model && model->hasItemsSelected());
}

void BaseSearchTab::showProgressWindow()
{
    moProgressWindow.showNormal();
    moProgressWindow.activateWindow();
}

// The restore exchange.

void BaseSearchTab::startNewRestore()
{
    boost::shared_ptr<RecoveryObjectModel> const model = mpoTreeView->currentModel();
    QList<RecoveryObject*> const items = model ? model->restoreList() : QList<RecoveryObject*>();
    if (items.isEmpty())
        return;
    int const firstPlatform = items.first()->sourcePlatform();
    bool mixed = false;
    // A platform of 0 after the first item does not count as a difference: platforms 1, 0, 1 are
    // not mixed, while 1, 0, 2 are. The loop ends at the first difference.
    for (int i = 1; i < items.size() && !mixed; ++i) {
        int const platform = items.at(i)->sourcePlatform();
        mixed = platform != 0 && platform != firstPlatform;
    }
    if (!mixed)
        prepareRestore(items);
    RestoreSettingsDialog dialog;
    dialog.initialise(items);
    if (mixed) {
        QMessageBox::information(this, tr("Cannot restore"),
                                 tr("Cannot restore items stored across a mixture of source machine types. All items "
                                    "must be from Windows machine or all items must be from Linux machines."),
                                 QMessageBox::Ok);
        return;
    }
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Item count, destination and machine are kept because showRestoreSummary needs them when the
    // dialog is long gone.
    miRestoreItems = static_cast<int>(items.size());
    msRestoreDestination = dialog.destination();
    msRestoreMachine = Quarn::MachineName(dialog.destinationMachine()).nodeName();
    // A new restore: the last one's controller is no longer watched.
    if (mbWatchingController) {
        sendToLocalRouter(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), moControllerAddress);
        mbWatchingController = false;
    }
    mbCancellingRestore = false;
    // Set before the controller is started, so each failure below passes through a state that
    // turns the restoring flag off again and emits the change.
    setStatus(eStateRestoring);
    // Lets the grace timer in handleControllerExit tell this restore from a later one.
    ++muiRestoreNumber;
    msRestoreCookie = makeCookie();
    // The progress widget must not go on with the address of the last controller; it gets the new
    // one once the process is up.
    mpoProgressWidget->setController(MsgAddress());
    mpoProgressWidget->setCookie(msRestoreCookie);
    QString const destinationMachine = dialog.destinationMachine();
    Quarn::ProcessCreate const controller(Quarn::Context::address().machine(), QStringLiteral("restoredirector"),
                                          QString(), QString(), QString());
    // No controller means no exit watch to take back and no summary to show, so setting the state
    // is enough here and endRestore is not needed.
    if (!controller.address().isValid()) {
        setStatus(eStateRestoreError);
        logRestore(QStringLiteral("Could not restore data to %1m as a controller process could not be launched"),
                   destinationMachine);
        return;
    }
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("rrMachine"), destinationMachine, XmlList::eSetModify);
    body.set(QStringLiteral("rrMaster"), GuiSettings::masterName().fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("rrSourceMap"), acceptorPath(dialog.sourceMap()), XmlList::eSetModify);
    body.set(QStringLiteral("rrDestination"), acceptorPath(dialog.destination()), XmlList::eSetModify);
    body.set(QStringLiteral("rrCollisionMode"), static_cast<int>(dialog.collisionMode()), XmlList::eSetModify);
    bool snapshotMode = false;
    unsigned long long total = 0;
    XmlList list = Quarn::emptyXmlList();
    for (RecoveryObject const* object : items) {
        // An item is restored as a snapshot if it is one or lies within one. It is then sent as
        // type 2 with rrItemSnapshotId, otherwise as type 1 with rrItemId.
        bool const snapshot = object->effectiveType() == eSnapshot || object->isInSnapshot();
        snapshotMode = snapshotMode || snapshot;
        XmlList item = Quarn::emptyXmlList();
        item.set(QStringLiteral("rrItemType"), snapshot ? 2u : 1u, XmlList::eSetModify);
        if (snapshot) {
            item.set(QStringLiteral("rrItemSnapshotId"), object->rootRecordId(), XmlList::eSetModify);
        } else {
            item.set(QStringLiteral("rrItemId"), object->rootRecordId(), XmlList::eSetModify);
            if (!snapshotMode) {
                total += object->size();
                item.set(QStringLiteral("rrSequence"), object->seqNum(), XmlList::eSetModify);
                item.set(QStringLiteral("rrFilter"), object->filterType().toUInt(), XmlList::eSetModify);
            }
        }
        // Sent for both item types, so the controller knows the original path and the store that
        // holds the data.
        item.set(QStringLiteral("rrItemOrigPath"), object->fullPath(), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemDiff"), object->differentiator(), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), object->repositoryMachine().fullName(), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), object->storeLocationId(), XmlList::eSetModify);
        // The items all go under the one name rrItem, so this call uses eSetCreate where the
        // single fields use eSetModify.
        list.set(QStringLiteral("rrItem"), item, XmlList::eSetCreate);
    }
    // With snapshots the sizes of the items do not add up to the whole, so 0 is kept and the
    // summary falls back on the bytes the progress widget has seen.
    mulRestoreTotal = snapshotMode ? 0 : total;
    body.set(QStringLiteral("rrTotalSize"), total, XmlList::eSetModify);
    body.set(QStringLiteral("rrSnapMode"), snapshotMode, XmlList::eSetModify);
    body.set(QStringLiteral("rrItemList"), list, XmlList::eSetModify);
    // Must be recorded before the settings go out: fromController compares with this address, and
    // a status that came back at once would otherwise be refused.
    moControllerAddress = controller.address();
    mpoProgressWidget->setController(moControllerAddress);
    // A controller that dies without a final status must not leave the tab
    // restoring for good: the router reports its exit.
    mbWatchingController =
        sendToLocalRouter(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), moControllerAddress);
    Msg settings(moControllerAddress, QStringLiteral("rrSettings"), body);
    settings.setCookie(msRestoreCookie);
    // If the settings cannot be sent the controller has nothing to do and will report nothing, so
    // the restore is ended here and the exit watch is taken back with it.
    if (settings.send(true)) {
        mpoProgressWidget->setSnapshotMode(snapshotMode);
        mpoProgressWidget->setTotalSize(total);
    } else {
        endRestore(eStateRestoreError);
        logRestore(QStringLiteral("Could not communicate with controller process"));
    }
}

// Does nothing here. startNewRestore calls it with the chosen items before the settings dialog
// reads them, and leaves it out for a mixed selection.
void BaseSearchTab::prepareRestore(QList<RecoveryObject*> const&) {}

bool BaseSearchTab::fromController(MsgAddress const& source) const
{
    // The validity test comes first so that, before any controller was started, a message with an
    // invalid source does not match the equally invalid stored address.
    return moControllerAddress.isValid() && source == moControllerAddress;
}

// Common end of a restore whose controller was started or asked to cancel. It drops the exit
// watch, clears the cancel mark, sets the state and, for the two finished states only, shows the
// summary.
void BaseSearchTab::endRestore(State state)
{
    // Taken back before the state changes, so an exit notice for a controller that has already
    // given its result is no longer of interest to this tab.
    if (mbWatchingController) {
        sendToLocalRouter(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), moControllerAddress);
        mbWatchingController = false;
    }
    mbCancellingRestore = false;
    setStatus(state);
    if (state == eStateRestoreFinished || state == eStateRestoreFinishedWithErrors)
        showRestoreSummary(state == eStateRestoreFinishedWithErrors);
}

QMessageBox* BaseSearchTab::restoreSummary() const
{
    // Null when no summary is open. The box deletes itself when it is closed, so a caller should
    // not keep the pointer.
    return mpoRestoreSummary.data();
}

void BaseSearchTab::showRestoreSummary(bool withErrors)
{
    // Takes the larger of what was reported and what was planned: 4800 bytes reported of 5000
    // gives 5000. After a snapshot restore the plan is 0 and the reported bytes stand.
    unsigned long long const bytes = std::max(mpoProgressWidget->restoredBytes(), mulRestoreTotal);
    QString const items = miRestoreItems == 1 ? tr("1 item") : tr("%1 items").arg(miRestoreItems);
    // An empty destination means the original locations, in line with acceptorPath, which sends
    // "/" for it.
    QString const where = msRestoreDestination.isEmpty()
                              ? tr("their original locations on %1").arg(msRestoreMachine)
                              : tr("%1 on %2").arg(msRestoreDestination, msRestoreMachine);
    QString const text = withErrors ? tr("The restore of %1 (%2) to %3 finished with errors: the system log names "
                                         "what could not be restored.")
                                          .arg(items, Quarn::ConvertableDataSize::normalised(bytes), where)
                                    : tr("Restored %1 (%2) to %3.")
                                          .arg(items, Quarn::ConvertableDataSize::normalised(bytes), where);
    // The box does not hold the console up: the administrator reads it
    // when back at the screen.
    if (mpoRestoreSummary)
        mpoRestoreSummary->close();
    mpoRestoreSummary = new QMessageBox(withErrors ? QMessageBox::Warning : QMessageBox::Information,
                                        tr("Restore finished"), text, QMessageBox::Ok, this);
    // The code keeps no modal loop for the box, so it has to free itself once the user closes it.
    mpoRestoreSummary->setAttribute(Qt::WA_DeleteOnClose);
    mpoRestoreSummary->setModal(false);
    mpoRestoreSummary->show();
}

// Writes a failure to the system log, tagged with this machine as the one that started the
// restore. Without a logging object the entry is dropped silently.
void BaseSearchTab::logRestore(QString const& text, QString const& machine)
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (!logging)
        return;
    Quarn::Log::Attributes attributes;
    Quarn::Log::addTagToList(attributes, QStringLiteral("RestoreInstigator"),
                             Quarn::Context::address().machine().fullName());
    Quarn::Log& entry = logging->initialiseMessage(QStringLiteral("Restore"), eLogLevelFailure, attributes) << text;
    if (!machine.isEmpty())
        entry << Quarn::MachineName(machine);
    entry.sendMessage();
}

MsgResult BaseSearchTab::handleRestoreManagerStatusUpdate(Msg const& msg)
{
    // The cookie is tested before the sender, so status messages for other tabs pass on quietly
    // and only a sender that uses this tab's cookie is written to the trace.
    if (msRestoreCookie.isEmpty() || msg.getCookie() != msRestoreCookie)
        return Quarn::eMsgResultNotHandled;
    // The cookie travels in the clear: only the controller this tab started
    // may end its restore.
    if (!fromController(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: restore status refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    bool found = true;
    int const status = msg.getInt32(&found, QStringLiteral("rrStatus"));
    // The order of the tests matters: cancelled is compared whole first, then the failure bit,
    // then the two completed values. A status of 6 (4 + 2) is thus an error and not a cancel. A
    // value that fits none of them, such as 1, leaves the restore running.
    if (!found)
        endRestore(eStateRestoreFinished);
    else if (status == STATUS_CANCELLED)
        endRestore(eStateRestoreCancelled);
    else if ((status & STATUS_FAILED_BIT) != 0)
        endRestore(eStateRestoreError);
    else if (status == STATUS_COMPLETED)
        endRestore(eStateRestoreFinished);
    else if (status == STATUS_COMPLETED_WITH_ERRORS)
        endRestore(eStateRestoreFinishedWithErrors);
    return Quarn::eMsgResultHandled;
}

MsgResult BaseSearchTab::handleControllerExit(Msg const& msg)
{
    // Only the local router may report an exit, and only while a watch is set; otherwise another
    // sender could end the restore by naming the controller.
    if (!mbWatchingController || !KeldramGUI::fromLocalRouter(msg.source()))
        return Quarn::eMsgResultNotHandled;
    // The process that ended is named in the body; the source of the message is the router.
    MsgAddress const address(msg.getXmlList(nullptr, QStringLiteral("Address")));
    if (!address.isValid() || address != moControllerAddress)
        return Quarn::eMsgResultNotHandled;
    // The notice has come, so there is nothing left to unregister when endRestore runs later.
    mbWatchingController = false;
    if (mbRestoring) {
        // The router's notice can overtake the controller's last status,
        // which travels on the controller's own link: the restore has ended
        // without a status only when none follows within a grace period.
        unsigned const restore = muiRestoreNumber;
        // The timer is bound to the tab and does not fire once the tab is gone. If restore 3 gets
        // its status after one second and restore 4 starts at the third, the timer finds 4 instead
        // of 3 and leaves the new restore alone.
        QTimer::singleShot(CONTROLLER_GRACE_MS, this, [this, restore] {
            if (!mbRestoring || restore != muiRestoreNumber)
                return;
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: the restore controller ended without a status");
            endRestore(eStateRestoreError);
            logRestore(QStringLiteral("The restore controller ended without reporting a final status"));
        });
    }
    // Other tabs may watch controllers of their own.
    return Quarn::eMsgResultNotHandled;
}

// Asks the controller to stop but does not end the restore itself, unless the request could not be
// sent. The end then comes as a final status or as the exit of the controller.
void BaseSearchTab::cancelRestore()
{
    if (!mbRestoring)
        return;
    bool sent = false;
    if (moControllerAddress.isValid())
        sent = Msg(moControllerAddress, QStringLiteral("rrCancel"), Quarn::emptyXmlList()).send(true);
    if (!sent) {
        // Nobody to confirm: the restore is over from here.
        endRestore(eStateRestoreCancelled);
        return;
    }
    // The controller may still be writing: the restore runs until it says
    // it stopped or ends.
    mbCancellingRestore = true;
    // No State stands for this text, because the restore is still running: mbRestoring stays set,
    // and the final state later replaces the text.
    msStatusText = tr("Cancelling restore...");
    // One request is enough. The button is enabled again by restoreStatusChanged when the next
    // restore starts.
    mpoCancelRestoreButton->setEnabled(false);
    Q_EMIT statusChanged(msStatusText);
}
// The search exchange.

QString BaseSearchTab::makeCookie()
{
    QRandomGenerator generator(static_cast<quint32>(QTime::currentTime().msec()));
    int const number = static_cast<int>(generator.bounded(32768u));
    QString const text = QStringLiteral("RC_") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")) +
                         QString::number(number);
    return QString::fromLatin1(text.toUtf8().toBase64());
}

void BaseSearchTab::addDefaultTerm(QueryTerm term)
{
    // The term is a copy, so the mark does not reach the caller's own term. Default terms go into
    // each search ahead of what the user enters.
    term.isDefault = true;
    moDefaultTerms.append(term);
}

bool BaseSearchTab::fromCatalogProxy(MsgAddress const& source)
{
    return GuiSettings::fromCatalogProxy(source);
}

// Builds the query from default terms, the simple term and the builder, asks for confirmation when
// the user has set no criteria, and hands the finished command to startSearch.
void BaseSearchTab::triggerSearch()
{
    if (moDefaultTerms.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: no default terms");
    // The writer is a member and still holds the terms of the last search.
    moQueryWriter.reset();
    for (QueryTerm const& term : std::as_const(moDefaultTerms))
        moQueryWriter.addTerm(term);
    addWidgetTerm(moQueryWriter, mpoTermWidget);
    addBuilderQuery(moQueryWriter, mpoQueryBuilder);
    moQueryWriter.maximumResults(GuiSettings::restoreResultCap());
    if (mpoFieldData)
        moQueryWriter.setReturnFields(mpoFieldData->returnFieldNames());
    // The terms have to be written before the command is created and before termsWritten is asked.
    // A failure stops here, with the old results untouched.
    if (!moQueryWriter.writeTerms(sharedFieldData(mpoFieldData))) {
        QMessageBox::critical(this, tr("Problem with search"), tr("There was a problem with the search criteria."),
                              QMessageBox::Ok);
        return;
    }
    moQueryWriter.createCommand();
    // Only terms beyond the default ones count as criteria: with two default terms, two written
    // terms bring up the question and three do not. Rapid fire mode skips the question, as nobody
    // may be there to answer it.
    bool goAhead = moQueryWriter.termsWritten() > moDefaultTerms.size() || GuiSettings::rapidFireMode();
    if (!goAhead)
        goAhead = QMessageBox::warning(this, tr("Confirm search"),
                                       tr("No search criteria have been set. Are you sure you want to initiate a "
                                          "search for everything?"),
                                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    if (!goAhead)
        return;
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("command"), moQueryWriter.toXml(), XmlList::eSetModify);
    startSearch(body);
}

// Takes a ready made body, gives the search a new cookie, empties the old results and sends the
// request.
void BaseSearchTab::startSearch(XmlList& body)
{
    // From here on replies to an earlier search no longer match and are passed over, even if they
    // arrive after this one has started.
    msSearchCookie = makeCookie();
    Msg request(GuiSettings::catalogProxyAddress(), QStringLiteral("MetadataSearchReq"), body);
    request.setCookie(msSearchCookie);
    // The search is under way before the request goes: the send's flush
    // hands in the messages that wait, and the answer of a proxy that
    // replies at once, met by no search, would leave the tab searching.
    mbCapWarningShown = false;
    resetModel();
    updateInformationTable(nullptr);
    mpoNothingFoundLabel->hide();
    setStatus(eStateSearching);
    // The state is already "searching", so a failed send has to take it back; the row for "not
    // started" clears the flag and enables the Search button again.
    if (!request.send(true))
        setStatus(eStateSearchNotStarted);
}

// Takes in one batch of results. Cookie, sender and a running search are all required, so batches
// that are still on their way after a stop are left alone.
MsgResult BaseSearchTab::handleSearchResults(Msg const& msg)
{
    if (msg.getCookie() != msSearchCookie || msSearchCookie.isEmpty())
        return Quarn::eMsgResultNotHandled;
    if (!fromCatalogProxy(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: search results refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    if (!mbSearching)
        return Quarn::eMsgResultNotHandled;
    unsigned const cap = GuiSettings::restoreResultCap();
    // A cap of 0 means no cap. The test stands before the batch, so a batch that starts below the
    // cap is taken in whole and the next one is the first to be refused.
    if (cap > 0 && RecoveryObject::objectCount() >= cap) {
        // The stop request goes out before the warning, which waits for the user. The order also
        // settles the state: the warning's "cap reached" replaces "cancelling" and clears its
        // flag, so the finish message that follows does not change the text.
        stopSearch();
        displayResultsCapWarning();
        return Quarn::eMsgResultHandled;
    }
    State const code = populateModelWithResults(msg, mpoFieldData);
    // A result of eStateSearching means carry on; setting it again would only repeat the status
    // text for each batch.
    if (code != eStateSearching)
        setStatus(code);
    return Quarn::eMsgResultHandled;
}

// Turns one message into objects in both models and returns the state the search should move to. A
// message without a status, a store address or readable results is skipped and leaves the search
// running.
BaseSearchTab::State BaseSearchTab::populateModelWithResults(Msg const& msg,
                                                             boost::shared_ptr<RestoreFieldData> fieldData)
{
    bool found = false;
    // The flag is set to true again inside each call, so that a field missing earlier does not
    // make a later one look missing too.
    int const status = msg.getInt32(&(found = true), QStringLiteral("status"));
    if (!found)
        return eStateSearching;
    if ((status & 0x01) != 0) {
        int const dbStatus = msg.getInt32(&(found = true), QStringLiteral("dbstatus"));
        if (found && dbStatus == 2)
            return eStateSearchTooGeneral;
        // The catalogue store is starting a search server again (the search
        // manager's DB_STATUS_RESTARTING).
        if (found && dbStatus == 100)
            return eStateCatalogueRestarting;
        return eStateSearchError;
    }
    if ((status & 0x80) != 0)
        return eStateSearchItemRetired;
    XmlList const storeList = msg.getXmlList(&(found = true), QStringLiteral("StoreAddr"));
    if (!found)
        return eStateSearching;
    Quarn::Results results;
    if (!msg.rawData() || !results.unpack(msg.rawData()))
        return eStateSearching;
    MsgAddress const store(storeList);
    // A store repeats its total in each batch, so it is added once per store: two batches from a
    // store with 40 hits add 40 and not 80.
    if (!mtCountedStores.contains(store)) {
        muiTotalHits += msg.getUint32(&(found = true), QStringLiteral("MetadataSearchHits"));
        mtCountedStores.append(store);
    }
    // A rate of 0 would divide by zero: every object then counts as a step.
    unsigned const rate = std::max(1u, GuiSettings::searchResultsUpdateRate());
    QString const storeMachine = store.machine().fullName();
    // Painting is held back while rows are added and let through at each step below, which keeps a
    // large batch from redrawing the view for each object.
    setUpdatesEnabled(false);
    // From here until the loop is done, deferWhileTakingIn holds back what would empty the models.
    mbTakingIn = true;
    unsigned added = 0;
    Quarn::Results::ResultList const& list = results.resultList();
    for (int i = 0; i < list.size(); ++i) {
        auto* const object = new RecoveryObject(mpoDataModel.get(), fieldData);
        object->fromResult(list.at(i), storeMachine);
        // The model takes over the object only when it accepts it; a refused one still belongs to
        // this function and is deleted.
        if (!mpoDataModel->addItem(object)) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "BaseSearchTab: result refused by the model");
            delete object;
        } else {
            // The grouped model does not get a second copy of the data but an object that points
            // to the first one, so both views show the same item. If the grouped model refuses it,
            // the flat entry stays.
            auto* const redirect = new RecoveryObject(mpoGroupedDataModel.get(), fieldData);
            redirect->setRedirectTarget(object);
            if (!mpoGroupedDataModel->addItem(redirect))
                delete redirect;
            ++added;
        }
        bool const last = i == list.size() - 1;
        // With a rate of 50, a batch of 120 accepted results refreshes after 50, after 100 and at
        // the last one. The last item refreshes even if it was refused, so the view ends up
        // complete.
        if ((added != 0 && added % rate == 0) || last) {
            setUpdatesEnabled(true);
            if (fieldData == mpoFieldData)
                updateResultCountLabel();
            // Lets the view repaint without taking in new messages or clicks, so no second batch
            // starts inside this one. Timers still run, and what they set off can reach
            // resetModel.
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
            setUpdatesEnabled(false);
        }
    }
    setUpdatesEnabled(true);
    mbTakingIn = false;
    // The list is emptied before its actions run, and mbTakingIn is already false, so an action
    // such as resetModel now does its work instead of being put off again.
    QList<std::function<void()>> const deferred = std::exchange(mtDeferred, {});
    for (std::function<void()> const& action : deferred)
        action();
    return eStateSearching;
}

// Returns true when the action has been stored for later; the caller must then return at once
// without touching the models. On false nothing was stored and the caller goes on.
bool BaseSearchTab::deferWhileTakingIn(std::function<void()> const& action)
{
    if (!mbTakingIn)
        return false;
    mtDeferred.append(action);
    return true;
}

namespace {

// Looks through the tree depth first, the start node included. The object is only compared by
// address and not read, so a pointer to something already deleted can be asked about.
bool treeHolds(RecoveryObject const* node, RecoveryObject const* object)
{
    if (node == object)
        return true;
    for (int i = 0; i < node->childCount(); ++i)
        if (treeHolds(node->child(i), object))
            return true;
    return false;
}

} // namespace

// Tells whether an object still belongs to this tab, in either model. Null belongs to none.
bool BaseSearchTab::holds(RecoveryObject const* object) const
{
    if (!object)
        return false;
    return (mpoDataModel && treeHolds(&mpoDataModel->root(), object)) ||
           (mpoGroupedDataModel && treeHolds(&mpoGroupedDataModel->root(), object));
}

// Returns true only when the user chose to clear the results. The state is set on each call, but
// the box appears once per search; startSearch clears the mark.
bool BaseSearchTab::displayResultsCapWarning()
{
    setStatus(eStateSearchCapReached);
    if (mbCapWarningShown)
        return false;
    mbCapWarningShown = true;
    unsigned const cap = GuiSettings::restoreResultCap();
    QMessageBox box(QMessageBox::Warning, tr("Too many results"),
                    tr("The search was cancelled as the maximum number of results (%1) has been reached. Consider "
                       "making your query more specific, clearing any current results sets, or increasing the "
                       "result cap before restarting the search.")
                        .arg(cap),
                    QMessageBox::NoButton, this);
    QPushButton* const increase = box.addButton(tr("Increase cap"), QMessageBox::ActionRole);
    QPushButton* const clear = box.addButton(tr("Clear results"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == increase) {
        // Asks until the input is a whole number above 0 or the user cancels: "0", "abc" and "-5"
        // bring the question up again, " 250 " is accepted as 250. The new cap counts from the
        // next search, as this one has been stopped.
        for (;;) {
            bool ok = false;
            QString const text = QInputDialog::getText(
                this, tr("Select a new result cap"), tr("Please enter the maximum number of results to be displayed."),
                QLineEdit::Normal, QString::number(cap), &ok);
            if (!ok)
                break;
            bool number = false;
            unsigned const value = text.trimmed().toUInt(&number);
            if (number && value > 0) {
                GuiSettings::setRestoreResultCap(value);
                break;
            }
        }
        return false;
    }
    if (box.clickedButton() == clear) {
        // Left to whoever listens to the signal, since it concerns all results and not only those
        // of this tab.
        Q_EMIT clearAllResults();
        return true;
    }
    return false;
}

MsgResult BaseSearchTab::handleSearchFinished(Msg const& msg)
{
    bool found = true;
    unsigned const errors = msg.getUint32(&found, QStringLiteral("searchErrors"));
    if (!found)
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "BaseSearchTab: no searchErrors in the finish");
    if (msg.getCookie() != msSearchCookie || msSearchCookie.isEmpty())
        return Quarn::eMsgResultNotHandled;
    if (!fromCatalogProxy(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: search finish refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    // After a stop the finish confirms the cancel, whatever the error count says. If neither flag
    // is set, as after the cap was reached, the state and its text stay as they are.
    if (mbCancelling) {
        setStatus(eStateSearchCancelled);
    } else if (mbSearching) {
        setStatus(errors != 0 ? eStateSearchError : eStateSearchComplete);
        // The hint needs both no errors and no hits, since a failed search says nothing about what
        // the catalogue holds. An empty hint hides the label.
        QString const hint = errors == 0 && muiTotalHits == 0 ? nothingFoundText() : QString();
        mpoNothingFoundLabel->setText(hint);
        mpoNothingFoundLabel->setVisible(!hint.isEmpty());
    }
    // In rapid fire mode the end of one search starts the next. The button is checked first, as it
    // is disabled while a restore runs.
    if (GuiSettings::rapidFireMode() && mpoSearchButton->isEnabled())
        mpoSearchButton->click();
    return Quarn::eMsgResultHandled;
}

QString BaseSearchTab::nothingFoundText() const
{
    // Empty here, which keeps the hint label hidden after a search without hits.
    return QString();
}

void BaseSearchTab::stopSearch()
{
    // Clears the searching flag at once, so later batches are dropped and Search is enabled again.
    // The cookie is kept, because the finish message has to match it to turn "cancelling" into
    // "cancelled".
    setStatus(eStateCancellingSearch);
    Msg stop(GuiSettings::catalogProxyAddress(), QStringLiteral("MetadataStopSearchReq"), Quarn::emptyXmlList());
    stop.setCookie(msSearchCookie);
    if (!stop.send(true))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "BaseSearchTab: the stop request was not sent");
}

// The router returns the name and cookie of a message it could not deliver. Both must fit a search
// or stop request of this tab, so that undelivered messages of others are left to their own
// handlers.
MsgResult BaseSearchTab::handleUndeliverableMsg(Msg const& msg)
{
    if (!KeldramGUI::fromLocalRouter(msg.source()))
        return Quarn::eMsgResultNotHandled;
    QString const name = msg.get(QStringLiteral("Name"), QString());
    QString const cookie = msg.get(QStringLiteral("Cookie"), QString());
    if (msSearchCookie.isEmpty() || cookie != msSearchCookie ||
        (name != QLatin1String("MetadataSearchReq") && name != QLatin1String("MetadataStopSearchReq")))
        return Quarn::eMsgResultNotHandled;
    criticalBox(this, tr("Destination not contactable"), tr("The request could not be delivered to the destination."));
    // Only an undelivered search request means that no search has begun.
    if (name == QLatin1String("MetadataSearchReq"))
        setStatus(eStateSearchNotStarted);
    return Quarn::eMsgResultHandled;
}
