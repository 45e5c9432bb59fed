/*
 * Keeps a column of query rows and reads them out into a query. A row announces a chosen field,
 * and handleFieldSelected answers by appending the next blank row; a delete request runs
 * removeDeletedEmitter, which takes the row out of the list and the layout while Qt deletes it
 * later. The list and the fixed height are adjusted together on both paths.
 */
#include "ui/querybuilderwidget.h"

#include "ui/focuschain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFocusEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

QueryBuilderWidget::QueryBuilderWidget(int callerNumber, QString const& groupLayoutFile)
    : QScrollArea(nullptr), mpoInner(new QWidget), mpoLayout(new QVBoxLayout), miCallerNumber(callerNumber),
      msGroupLayoutFile(groupLayoutFile)
{
    mpoLayout->setContentsMargins(0, 0, 0, 0);
    mpoLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    mpoInner->setLayout(mpoLayout);
    setAttribute(Qt::WA_NoSystemBackground);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    mpoInner->setAttribute(Qt::WA_NoSystemBackground);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    mpoInner->setAutoFillBackground(false);
    setWidget(mpoInner);
    setWidgetResizable(true);
    setFixedHeight(0);
    setFocusPolicy(Qt::TabFocus);
}

QueryBuilderWidget::~QueryBuilderWidget() = default;

void QueryBuilderWidget::setFieldData(FieldDataPtr const& fieldData)
{
    mpoFieldData = fieldData;
}

void QueryBuilderWidget::setNodeModel(ItemModelPtr const& model)
{
    mpoNodeModel = model;
}

void QueryBuilderWidget::setNodeGroupModel(ItemModelPtr const& model)
{
    mpoNodeGroupModel = model;
}

QueryTermWidget* QueryBuilderWidget::term(int index) const
{
    if (index < 0 || index >= termCount())
        return nullptr;
    return mtRows.at(index);
}

void QueryBuilderWidget::addBlankTerm()
{
    if (!mtRows.isEmpty() && mtRows.last()->fieldId() == 0)
        return;
    auto* const row = new QueryTermWidget(false);
    // The node model and the layout file go in before setFieldData, which reads them while filling
    // the selector: without a node model it leaves out the machine fields.
    row->setNodeModel(mpoNodeModel);
    row->setGroupLayoutFile(msGroupLayoutFile);
    row->setNodeGroupModel(mpoNodeGroupModel);
    row->setFieldData(mpoFieldData);
    mpoLayout->addWidget(row);
    if (!mtRows.isEmpty()) {
        mtRows.last()->setDeleteButtonStatus(true);
        FocusChain::placeAfter(mtRows.last(), row);
    }
    row->setDeleteButtonStatus(false);
    mtRows.append(row);
    if (mtRows.size() > SCROLL_AFTER) {
        // Lets the layout take in the new row first; otherwise maximum() could still be the old
        // range and the new row would stay out of view.
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else {
        row->adjustSize();
        // At a height of 90, a row 24 high with a spacing of 6 gives 120.
        setFixedHeight(height() + row->contentsRect().height() + mpoLayout->spacing());
    }
    connect(row, &QueryTermWidget::fieldSelected, this, &QueryBuilderWidget::handleFieldSelected);
    connect(row, &QueryTermWidget::returnPressed, this, &QueryBuilderWidget::returnPressed);
    // deleteLater only posts the deletion, so the row still exists when removeDeletedEmitter
    // reaches it through sender().
    connect(row, &QueryTermWidget::deleteRequested, row, &QObject::deleteLater);
    connect(row, &QueryTermWidget::deleteRequested, this, &QueryBuilderWidget::removeDeletedEmitter);
}

void QueryBuilderWidget::removeDeletedEmitter()
{
    auto* const row = qobject_cast<QueryTermWidget*>(sender());
    if (!row)
        return;
    // The count still includes the leaving row: with five rows the height is that of four and
    // stays, with four it shrinks by one row.
    if (mtRows.size() <= SCROLL_AFTER)
        setFixedHeight(std::max(0, height() - mpoLayout->spacing() - row->contentsRect().height()));
    mtRows.removeAll(row);
    // Gone from the layout now, so that the remaining rows close up at once.
    mpoLayout->removeWidget(row);
    row->hide();
}

void QueryBuilderWidget::handleFieldSelected()
{
    if (!mtRows.isEmpty() && sender() == mtRows.last())
        addBlankTerm();
}

void QueryBuilderWidget::addTerm(int iId, QueryComparatorE eComparator, QVariant oData)
{
    addBlankTerm();
    if (mtRows.isEmpty())
        return;
    // Held in a pointer because setField makes the row announce its field, after which a new blank
    // row is the last one. The field goes first, as it fills the comparators and builds the
    // editor; the comparator may then replace that editor, so the value goes in last.
    QueryTermWidget* const row = mtRows.last();
    row->setField(iId);
    row->setComparator(eComparator);
    row->setInputData(oData);
}

void QueryBuilderWidget::clear()
{
    // Rows leave the list before their delete signal, so the loop ends whatever the slot does. No
    // blank row is left; addBlankTerm or addTerm starts the list again.
    while (!mtRows.isEmpty()) {
        QueryTermWidget* const row = mtRows.takeFirst();
        // Its deleteRequested() schedules its deletion and runs removeDeletedEmitter.
        row->triggerDelete();
    }
    setFixedHeight(0);
}

void QueryBuilderWidget::focusInEvent(QFocusEvent* event)
{
    if (event->reason() == Qt::TabFocusReason)
        focusNextPrevChild(true);
    else if (event->reason() == Qt::BacktabFocusReason)
        focusNextPrevChild(false);
    else
        QScrollArea::focusInEvent(event);
}

bool QueryBuilderWidget::focusNextPrevChild(bool next)
{
    if (next) {
        if (mtRows.isEmpty() || mtRows.last()->hasFocus()) {
            // The reason must not be Tab or Backtab, since focusInEvent would send those straight
            // back to a row.
            setFocus(Qt::OtherFocusReason);
            return FocusChain::stepPast(this, true);
        }
        if (hasFocus()) {
            mtRows.first()->setFocus(Qt::TabFocusReason);
            return true;
        }
        return QScrollArea::focusNextPrevChild(true);
    }
    if (mtRows.isEmpty() || mtRows.first()->hasFocus()) {
        setFocus(Qt::OtherFocusReason);
        return FocusChain::stepPast(this, false);
    }
    if (hasFocus()) {
        mtRows.last()->setFocus(Qt::TabFocusReason);
        return true;
    }
    return QScrollArea::focusNextPrevChild(false);
}

void addBuilderQuery(QueryWriter& writer, QueryBuilderWidget const* builder)
{
    if (!builder)
        return;
    // A blank row at the bottom is visited too; addWidgetTerm passes over it as incomplete.
    for (int i = 0; i < builder->termCount(); ++i)
        addWidgetTerm(writer, builder->term(i));
}
