#include "ui/notificationmanagement.h"

#include "ui/consolebox.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NOTIFICATION = QStringLiteral("Notification");
QString const TITLE = QStringLiteral("Notification Management");

} // namespace

NotificationManagement::NotificationManagement(QString const& fieldsFile, QWidget* parent)
    : QDialog(parent), mpoConditionsBox(new QGroupBox(tr("Notification Conditions"))),
      mpoCriteriaTable(new QTableView), mpoRemoveButton(new QPushButton(tr("Remove"))),
      mpoAddButton(new QPushButton(tr("Add"))), mpoEditButton(new QPushButton(tr("Edit"))),
      mpoCancelButton(new QPushButton(tr("Cancel"))), mpoOkButton(new QPushButton(tr("OK"))),
      mpoMoveUpButton(new QPushButton(tr("Move Up"))), mpoMoveDownButton(new QPushButton(tr("Move Down"))),
      mpoModel(nullptr), msFieldsFile(fieldsFile), mbChanged(false)
{
    if (!QDir(notificationSavesPath()).exists())
        QDir().mkpath(notificationSavesPath());
    setWindowTitle(tr("Notification Management"));

    mpoFieldData = LogFieldDataPtr(new LogFieldData(fieldsFile));
    mpoModel = new NotificationCriteriaModel(mpoFieldData);
    mpoModel->setParent(this);
    mpoCriteriaTable->setModel(mpoModel);

    mpoCriteriaTable->setAlternatingRowColors(true);
    mpoCriteriaTable->setShowGrid(false);
    mpoCriteriaTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mpoCriteriaTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mpoCriteriaTable->verticalHeader()->hide();
    mpoCriteriaTable->resizeColumnsToContents();
    int const rowHeight = mpoCriteriaTable->font().pointSize() + 14;
    mpoCriteriaTable->verticalHeader()->setDefaultSectionSize(rowHeight);
    mpoCriteriaTable->verticalHeader()->setMinimumSectionSize(rowHeight);
    mpoCriteriaTable->horizontalHeader()->setStretchLastSection(true);
    mpoCriteriaTable->horizontalHeader()->setHighlightSections(false);
    mpoCriteriaTable->horizontalHeader()->setSectionsMovable(true);

    loadConditions();

    connect(mpoCancelButton, &QPushButton::clicked, this, &NotificationManagement::close);
    connect(mpoOkButton, &QPushButton::clicked, this, &NotificationManagement::okClicked);
    connect(mpoAddButton, &QPushButton::clicked, this, &NotificationManagement::addCriteria);
    connect(mpoEditButton, &QPushButton::clicked, this, &NotificationManagement::editCriteria);
    connect(mpoMoveUpButton, &QPushButton::clicked, this, &NotificationManagement::moveUp);
    connect(mpoMoveDownButton, &QPushButton::clicked, this, &NotificationManagement::moveDown);
    connect(mpoRemoveButton, &QPushButton::clicked, this, &NotificationManagement::remove);
    connect(mpoCriteriaTable, &QTableView::doubleClicked, this, &NotificationManagement::editCriteria);
    connect(mpoCriteriaTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &NotificationManagement::selectionUpdated);

    auto* const boxLayout = new QGridLayout(mpoConditionsBox);
    boxLayout->addWidget(mpoCriteriaTable, 0, 0, 1, 6);
    boxLayout->addWidget(mpoMoveUpButton, 1, 1);
    boxLayout->addWidget(mpoMoveDownButton, 1, 2);
    boxLayout->addWidget(mpoAddButton, 1, 3);
    boxLayout->addWidget(mpoEditButton, 1, 4);
    boxLayout->addWidget(mpoRemoveButton, 1, 5);
    boxLayout->setColumnStretch(0, 1);
    boxLayout->setRowStretch(0, 1);
    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoConditionsBox, 0, 0, 1, 3);
    layout->addWidget(mpoOkButton, 1, 1);
    layout->addWidget(mpoCancelButton, 1, 2);
    layout->setColumnStretch(0, 1);
    resize(700, 300);

    selectionUpdated();
    mpoCriteriaTable->resizeColumnsToContents();
}

NotificationManagement::~NotificationManagement() = default;

QPushButton* NotificationManagement::button(QString const& text) const
{
    for (QPushButton* candidate : {mpoRemoveButton, mpoAddButton, mpoEditButton, mpoCancelButton, mpoOkButton,
                                   mpoMoveUpButton, mpoMoveDownButton}) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

void NotificationManagement::fillObject(NotificationCriteriaObject& object, XmlList const& condition) const
{
    XmlList criteria;
    if (condition.get(criteria, QStringLiteral("CriteriaList"))) {
        for (XmlListIterator it = criteria.first(); !it.isNull(); it.next()) {
            XmlList const criterion = it.getXmlList();
            QString name;
            NotificationCriterion element;
            unsigned int comparator = 0;
            criterion.get(name, QStringLiteral("CriteriaName"));
            criterion.get(element.msValue, QStringLiteral("CriteriaValue"));
            criterion.get(comparator, QStringLiteral("CriteriaComparator"));
            element.miComparator = static_cast<int>(comparator);
            object.addElement(mpoFieldData->fieldId(name), element);
        }
    }
    XmlList action;
    bool bNotify = false;
    bool bIgnoreFurther = false;
    if (condition.get(action, QStringLiteral("Action"))) {
        action.get(bNotify, QStringLiteral("Notigy"));
        action.get(bIgnoreFurther, QStringLiteral("IgnoreFurther"));
    }
    object.mbNotify = bNotify;
    object.mbIgnoreFurther = bIgnoreFurther;
    NotificationHandlerList handlers;
    XmlList handlerList;
    if (condition.get(handlerList, QStringLiteral("HandlerList"))) {
        for (XmlListIterator it = handlerList.first(); !it.isNull(); it.next()) {
            XmlList const handler = it.getXmlList();
            QString name;
            QString file;
            handler.get(name, QStringLiteral("HandlerName"));
            handler.get(file, QStringLiteral("HandlerFileName"));
            handlers.append(qMakePair(name, file));
        }
    }
    object.setHandlers(handlers);
}

void NotificationManagement::loadConditions()
{
    Quarn::Config const file(NotificationFile::path(), QString());
    QList<NotificationCriteriaObjectPtr> objects;
    for (XmlListIterator it = file.first(); !it.isNull(); it.next()) {
        XmlList const condition = it.getXmlList();
        NotificationCriteriaObjectPtr const object(
            new NotificationCriteriaObject(QMap<int, NotificationCriterion>(), true, false));
        fillObject(*object, condition);
        objects.append(object);
        mtRawConditions.append(condition);
    }
    mpoModel->addItems(objects);
}

bool NotificationManagement::saveConditions()
{
    Quarn::Config file(NotificationFile::path(), QString());
    file.clear();
    for (XmlList const& condition : mtRawConditions)
        file.set(NOTIFICATION, condition, XmlList::eSetCreate);
    if (!file.save()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to save notification conditions"
                                                      << NotificationFile::path());
        setChanged(true);
        return false;
    }
    setChanged(false);
    return true;
}

void NotificationManagement::setChanged(bool bChanged)
{
    mbChanged = bChanged;
    if (bChanged) {
        setWindowTitle(tr("Notification Management (Changed)"));
    } else {
        setWindowTitle(tr("Notification Management"));
        NotificationFile::sendReload();
    }
}

void NotificationManagement::addCriteria()
{
    auto* const dialog = new AddNotification(msFieldsFile, this, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &AddNotification::editedCriteriaXml, this, &NotificationManagement::saveEditedCriteria);
    mpoLastEditor = dialog;
    dialog->show();
}

void NotificationManagement::editCriteria()
{
    QItemSelectionModel* const selection = mpoCriteriaTable->selectionModel();
    if (!selection) {
        QUARN_UI_CHECK(false, "mpoCriteriaTable->selectionModel()");
        return;
    }
    QModelIndexList const rows = selection->selectedRows();
    if (rows.isEmpty()) {
        QUARN_UI_CHECK(false, "!oAllSelectedRows.empty()");
        return;
    }
    NotificationCriteriaObjectPtr const object = mpoModel->criteriaAt(rows.first().row());
    QList<QueryTerm> terms;
    for (int field : mpoFieldData->displayableFields()) {
        NotificationCriterion const element = object->element(field);
        if (element.msValue.isEmpty())
            continue;
        QueryTerm term;
        term.luceneName = mpoFieldData->fieldData(field).luceneName;
        term.displayName = mpoFieldData->displayName(field);
        term.dataType = mpoFieldData->dataType(field);
        term.comparator = static_cast<QueryComparatorE>(element.miComparator);
        if (term.dataType == eDataTypeDate)
            term.value = QDateTime::fromSecsSinceEpoch(element.msValue.toLongLong());
        else
            term.value = element.msValue;
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Editing condition display name:" << term.displayName
                                                      << term.value.toString());
        terms.append(term);
    }
    auto* const dialog = new AddNotification(msFieldsFile, this, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setTerms(terms);
    dialog->setMatchBehaviour(object->mbNotify, object->mbIgnoreFurther);
    dialog->setMethods(object->handlers());
    dialog->setEditMode(true);
    mtEditTargets.insert(dialog, object.toWeakRef());
    // finished() comes before the dialog goes, while this dialog still stands.
    connect(dialog, &QDialog::finished, this, [this, dialog] { mtEditTargets.remove(dialog); });
    connect(dialog, &AddNotification::editedCriteriaXml, this, &NotificationManagement::saveEditedCriteria);
    mpoLastEditor = dialog;
    dialog->show();
}

void NotificationManagement::appendCondition(XmlList const& condition)
{
    mtRawConditions.append(condition);
    NotificationCriteriaObjectPtr const object(
        new NotificationCriteriaObject(QMap<int, NotificationCriterion>(), true, false));
    fillObject(*object, condition);
    mpoModel->addItems({object});
}

void NotificationManagement::saveEditedCriteria(XmlListO const& roCriteriaList, bool bAdd)
{
    if (bAdd) {
        appendCondition(roCriteriaList);
        setChanged(true);
        return;
    }
    // An edit replaces the condition its dialog was opened on, wherever that
    // now stands; one removed meanwhile comes back as a new condition.
    int row = -1;
    auto* const dialog = qobject_cast<AddNotification*>(sender());
    if (dialog && mtEditTargets.contains(dialog))
        row = rowOf(mtEditTargets.value(dialog).toStrongRef());
    else
        row = currentRow();
    if (row < 0) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Edited condition no longer listed, added as new");
        appendCondition(roCriteriaList);
        setChanged(true);
        return;
    }
    mtRawConditions[row] = roCriteriaList;
    NotificationCriteriaObjectPtr const object = mpoModel->criteriaAt(row);
    object->clearElements();
    fillObject(*object, roCriteriaList);
    Q_EMIT mpoModel->dataChanged(mpoModel->index(row, 0), mpoModel->index(row, mpoModel->columnCount() - 1));
    setChanged(true);
}

int NotificationManagement::currentRow() const
{
    int const row = mpoCriteriaTable->currentIndex().isValid() ? mpoCriteriaTable->currentIndex().row() : -1;
    return row < mpoModel->rowCount() ? row : -1;
}

int NotificationManagement::rowOf(NotificationCriteriaObjectPtr const& object) const
{
    if (!object)
        return -1;
    for (int row = 0; row < mpoModel->rowCount(); ++row) {
        if (mpoModel->criteriaAt(row) == object)
            return row;
    }
    return -1;
}

void NotificationManagement::selectRow(int row)
{
    mpoCriteriaTable->selectRow(row);
    mpoCriteriaTable->setCurrentIndex(mpoModel->index(row, 0));
}

void NotificationManagement::moveUp()
{
    int const row = currentRow();
    if (row <= 0)
        return;
    mtRawConditions.swapItemsAt(row, row - 1);
    mpoModel->swapCriteria(row, row - 1);
    selectRow(row - 1);
    setChanged(true);
}

void NotificationManagement::moveDown()
{
    int const row = currentRow();
    if (row < 0 || row >= mpoModel->rowCount() - 1)
        return;
    mtRawConditions.swapItemsAt(row, row + 1);
    mpoModel->swapCriteria(row, row + 1);
    selectRow(row + 1);
    setChanged(true);
}

void NotificationManagement::okClicked()
{
    if (!saveConditions()) {
        criticalBox(this, tr("Error"), tr("Failed to save notification conditions"));
        return;
    }
    accept();
}

void NotificationManagement::remove()
{
    int const row = currentRow();
    if (row < 0)
        return;
    mtRawConditions.removeAt(row);
    mpoModel->removeCriteria(row);
    setChanged(true);
}

void NotificationManagement::selectionUpdated()
{
    bool const selected =
        mpoCriteriaTable->selectionModel() && mpoCriteriaTable->selectionModel()->hasSelection();
    for (QPushButton* button : {mpoMoveUpButton, mpoMoveDownButton, mpoRemoveButton, mpoEditButton})
        button->setEnabled(selected);
    mpoAddButton->setEnabled(true);
}

void NotificationManagement::closeEvent(QCloseEvent* event)
{
    event->accept();
}
