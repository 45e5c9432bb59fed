/*
 * Runs one query condition as a row of field selector, comparator list and a value editor that
 * fits the field. Choosing a field runs updateComparatorCombo, which refills the comparators and
 * records the preselected one in miComparator, and then updateContextWidget, which swaps the
 * editor; changing the comparator runs only the latter. buildValueWidget, inputData and
 * setInputData switch on the same data type, so a new kind of editor has to be known to all three.
 * addWidgetTerm turns a complete row into a term. Selector index 0 means that no field is chosen.
 */
#include "ui/querytermwidget.h"

#include "ui/focuschain.h"
#include "ui/groupcombobox.h"
#include "ui/memorysizewidget.h"
#include "ui/uitrace.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStandardItemModel>

#include <algorithm>

namespace {

// Fits a 32-bit int, the type QSpinBox works in; a larger value given to setInputData is cut to
// this maximum.
int const NUMBER_MAXIMUM = 999999999;

// The text of a value as a line edit shows it: a list of texts joined by ";",
// the way inputData splits it again.
QString lineText(QVariant const& value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(';'));
    return value.toString();
}

QVariant lineValue(QLineEdit const* edit)
{
    // Empty text gives an invalid variant, not a list with one empty text, so that isComplete()
    // rejects the row.
    if (!edit || edit->text().isEmpty())
        return QVariant();
    return edit->text().split(QLatin1Char(';'), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

} // namespace

// The row starts with a disabled line edit in the value place, which updateContextWidget replaces
// when a field is first chosen. Without a delete button the pointer stays null, and the methods
// that use it test for that.
QueryTermWidget::QueryTermWidget(bool withoutDeleteButton)
    : QWidget(nullptr), mpoLayout(new QHBoxLayout), mpoFieldSelector(new GroupComboBox), mpoComparator(new QComboBox),
      mbValueWidget(true), mpoValueWidget(new QLineEdit),
      mpoDeleteButton(withoutDeleteButton ? nullptr : new QPushButton(QStringLiteral("X"))), mbSpacer(false),
      mpoSpacer(nullptr), miComparator(0)
{
    mpoLayout->setContentsMargins(0, 0, 0, 0);
    setLayout(mpoLayout);
    // The row paints its own background: in a query builder, which paints
    // none, the gaps between its fields showed whatever was drawn there
    // before.
    setAutoFillBackground(true);
    mpoFieldSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    mpoComparator->setFixedWidth(100);
    mpoLayout->addWidget(mpoFieldSelector);
    mpoLayout->addWidget(mpoComparator);
    mpoLayout->addWidget(mpoValueWidget);
    if (mpoDeleteButton) {
        mpoDeleteButton->setFixedSize(20, 20);
        mpoLayout->addWidget(mpoDeleteButton);
        connect(mpoDeleteButton, &QPushButton::released, this, &QueryTermWidget::deleteRequested);
    }
    mpoLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    mpoComparator->setEnabled(false);
    mpoValueWidget->setEnabled(false);
    setFocusPolicy(Qt::TabFocus);
    setTabOrder();
}

QueryTermWidget::~QueryTermWidget() = default;

void QueryTermWidget::setNodeModel(ItemModelPtr const& model)
{
    mpoNodeModel = model;
    if (model)
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "QueryTermWidget: got node model");
    else
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "QueryTermWidget: got null node model");
}

void QueryTermWidget::setNodeGroupModel(ItemModelPtr const& model)
{
    mpoNodeGroupModel = model;
    if (model)
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "QueryTermWidget: got group model");
    else
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "QueryTermWidget: got null group model");
}

void QueryTermWidget::setGroupLayoutFile(QString const& path)
{
    msGroupLayoutFile = path;
}

// Fills the selector with the searchable fields that can be offered. The node model and the layout
// file have to be set beforehand, since both are read here and neither setter refills the list.
void QueryTermWidget::setFieldData(FieldDataPtr const& fieldData)
{
    mpoFieldData = fieldData;
    mpoFieldSelector->clear();
    if (mpoFieldData) {
        for (int iId : mpoFieldData->searchableFields()) {
            FieldDefinition const& definition = mpoFieldData->fieldData(iId);
            if (definition.dataType == eDataTypeUndefined) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Will not display unknown field:" << iId);
                continue;
            }
            if (definition.dataType == eDataTypeMachine && !mpoNodeModel) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Will not display machine field:" << iId);
                continue;
            }
            mpoFieldSelector->addItem(definition.displayName, iId);
        }
    }
    mpoFieldSelector->applyLayoutFile(msGroupLayoutFile);
    mpoFieldSelector->model()->sort(0, Qt::AscendingOrder);
    // Goes in after the sorting, so that the prompt keeps index 0, which the other methods read as
    // no field chosen.
    mpoFieldSelector->insertItem(0, tr("<Select a field>"), QVariant());
    mpoFieldSelector->setCurrentIndex(0);
    // Connected after the first fill, so that this fill runs neither slot. The order of the two
    // matters: Qt calls slots in connection order, and updateContextWidget needs the miComparator
    // that updateComparatorCombo has just set. The unique flag keeps a second call from doubling
    // them.
    connect(mpoFieldSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &QueryTermWidget::updateComparatorCombo, Qt::UniqueConnection);
    connect(mpoFieldSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &QueryTermWidget::updateContextWidget, Qt::UniqueConnection);
}

// An id that is not offered falls back to index 0, which leaves the row incomplete. Choosing the
// field already shown changes no index, so no slot runs and the editor keeps its value.
void QueryTermWidget::setField(int iId)
{
    int index = 0;
    for (int i = 1; i < mpoFieldSelector->count(); ++i) {
        QVariant const data = mpoFieldSelector->itemData(i);
        if (data.isValid() && data.toInt() == iId) {
            index = i;
            break;
        }
    }
    mpoFieldSelector->setCurrentIndex(index);
}

void QueryTermWidget::setComparator(QueryComparatorE eComparator)
{
    int index = -1;
    for (int i = 0; i < mpoComparator->count(); ++i) {
        if (mpoComparator->itemData(i).toInt() == static_cast<int>(eComparator)) {
            index = i;
            break;
        }
    }
    mpoComparator->setCurrentIndex(index);
}

void QueryTermWidget::setDeleteButtonStatus(bool bEnabled)
{
    if (mpoDeleteButton)
        mpoDeleteButton->setEnabled(bEnabled);
}

void QueryTermWidget::triggerDelete()
{
    if (!mpoDeleteButton)
        return;
    // click() does nothing on a disabled button, and the last row of a builder has its button
    // disabled. The click emits released, which is wired to deleteRequested.
    mpoDeleteButton->setEnabled(true);
    mpoDeleteButton->click();
}

// Links the parts in layout order for the keyboard. It has to run again after each swap, because a
// new editor is not yet linked between the comparator and the delete button.
void QueryTermWidget::setTabOrder()
{
    FocusChain::placeAfter(mpoFieldSelector, mpoComparator);
    QWidget* previous = mpoComparator;
    if (mbValueWidget && mpoValueWidget) {
        FocusChain::placeAfter(previous, mpoValueWidget);
        previous = mpoValueWidget;
    }
    if (mpoDeleteButton)
        FocusChain::placeAfter(previous, mpoDeleteButton);
}

void QueryTermWidget::updateComparatorCombo(int index)
{
    // Clearing and refilling moves the combo's index several times; while disconnected,
    // updateContextWidget does not act on those steps. The connection is made again at the end on
    // both paths.
    disconnect(mpoComparator, qOverload<int>(&QComboBox::currentIndexChanged), this,
               &QueryTermWidget::updateContextWidget);
    if (index > 0 && mpoFieldData) {
        int const iId = fieldId();
        mpoComparator->clear();
        for (int comparatorValue : mpoFieldData->comparators(iId))
            mpoComparator->addItem(mpoFieldData->comparatorText(iId, comparatorValue), comparatorValue);
        setComparator(static_cast<QueryComparatorE>(mpoFieldData->defaultComparator(iId)));
        mpoComparator->setEnabled(true);
        // Recorded here because updateContextWidget, which otherwise tracks the comparator, was
        // disconnected during the fill.
        miComparator = comparator();
        // Goes out before the editor is swapped, so a listener finds the new field and comparator
        // but still the old editor.
        Q_EMIT fieldSelected(luceneName());
    } else {
        mpoComparator->setEnabled(false);
    }
    connect(mpoComparator, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &QueryTermWidget::updateContextWidget, Qt::UniqueConnection);
}

// Replaces the value editor when the new field or comparator needs a different one. sender() tells
// the two combo boxes apart, so a direct call outside a signal only disables the editor.
void QueryTermWidget::updateContextWidget(int index)
{
    QObject* const source = sender();
    bool const fromField = source == mpoFieldSelector;
    bool const fromComparator = source == mpoComparator;
    if (!((fromField && index > 0) || (fromComparator && index >= 0))) {
        if (mbValueWidget && mpoValueWidget)
            mpoValueWidget->setEnabled(false);
        return;
    }
    int const type = dataType();
    if (fromComparator) {
        int const newComparator = comparator();
        int const oldComparator = miComparator;
        miComparator = newComparator;
        auto const timed = [](int c) { return c == eComparatorGreater || c == eComparatorLess; };
        auto const special = [](int c) { return c == eComparatorStartsWith || c == eComparatorInGroup; };
        // A date swaps between a day and a day with time: "is" to "is after" rebuilds, "is after"
        // to "is before" does not. A machine swaps between node list, group list and free text, so
        // only a change between "is" and "is not" keeps its editor. The other types keep theirs
        // whatever the comparator.
        bool rebuild = false;
        if (type == eDataTypeDate)
            rebuild = timed(newComparator) != timed(oldComparator);
        else if (type == eDataTypeMachine)
            rebuild = special(newComparator) || special(oldComparator);
        if (!rebuild)
            return;
    }
    QVariant kept;
    QVariant defaultValue;
    if (mbValueWidget && mpoValueWidget) {
        // Has to be read while the old editor is still in place. A day picked without a time is
        // carried over as midnight; the other way round, a time of 15:30 is dropped and the row
        // reads 0:00.
        if (fromComparator && type == eDataTypeDate)
            kept = inputData();
        // Out of the layout and the keyboard order now; deleted by the event loop.
        mpoLayout->removeWidget(mpoValueWidget);
        mpoValueWidget->hide();
        mpoValueWidget->deleteLater();
        mpoValueWidget = nullptr;
        mbValueWidget = false;
    }
    // Here the flag tells of a spacer from the previous build; buildValueWidget then sets it anew
    // as a request for the next one. A layout gives up a removed item without deleting it, hence
    // the delete.
    if (mbSpacer) {
        mpoLayout->removeItem(mpoSpacer);
        delete mpoSpacer;
        mpoSpacer = nullptr;
        mbSpacer = false;
    }
    mpoValueWidget = buildValueWidget(type, defaultValue);
    mbValueWidget = mpoValueWidget != nullptr;
    if (mbValueWidget) {
        mpoLayout->insertWidget(2, mpoValueWidget);
        mpoValueWidget->setEnabled(true);
        if (kept.isValid())
            setInputData(kept);
        else if (defaultValue.isValid())
            setInputData(defaultValue);
    }
    if (mbSpacer) {
        mpoSpacer = new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
        // Behind the value editor; ahead of the delete button when there is none.
        mpoLayout->insertItem(mbValueWidget ? 3 : 2, mpoSpacer);
    }
    setTabOrder();
}

// Chooses the editor by data type and, for dates and machines, also by miComparator, which must be
// current. It sets mbSpacer on each path and defaultValue only where the type has one, and returns
// null when there is nothing to enter. The new widget has no parent until the caller puts it in
// the layout.
QWidget* QueryTermWidget::buildValueWidget(int type, QVariant& defaultValue)
{
    auto const lineEdit = [this] {
        auto* const edit = new QLineEdit;
        connect(edit, &QLineEdit::returnPressed, this, &QueryTermWidget::returnPressed);
        return edit;
    };
    switch (type) {
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeText:
        mbSpacer = false;
        return lineEdit();
    case eDataTypeDate: {
        QDateTimeEdit* editor = nullptr;
        if (miComparator == eComparatorEqual || miComparator == eComparatorNotEqual) {
            editor = new QDateEdit;
        } else {
            QUARN_UI_CHECK(miComparator == eComparatorGreater || miComparator == eComparatorLess, "false");
            editor = new QDateTimeEdit;
        }
        editor->setCalendarPopup(true);
        mbSpacer = true;
        defaultValue = QDateTime(QDate::currentDate().addDays(-14), QTime(0, 0));
        return editor;
    }
    case eDataTypeMachine: {
        if (miComparator == eComparatorStartsWith) {
            mbSpacer = false;
            return lineEdit();
        }
        auto* const combo = new QComboBox;
        if (miComparator == eComparatorEqual || miComparator == eComparatorNotEqual) {
            if (mpoNodeModel)
                combo->setModel(mpoNodeModel.data());
            // Matched by setInputData against the items' UserRole; when this machine is not in the
            // model, the selection is cleared and the row stays incomplete.
            defaultValue = Quarn::Context::address().machine().fullName();
        } else if (miComparator == eComparatorInGroup) {
            if (mpoNodeGroupModel)
                combo->setModel(mpoNodeGroupModel.data());
        } else {
            QUARN_UI_CHECK(false, "false");
        }
        // Sorts the model itself, not a view of it, so other combo boxes on the same model show
        // the new order too.
        combo->model()->sort(0, Qt::AscendingOrder);
        if (miComparator == eComparatorInGroup)
            combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
        mbSpacer = true;
        return combo;
    }
    case eDataTypeSize:
        mbSpacer = true;
        return new MemorySizeWidget;
    case eDataTypeNumber: {
        auto* const spin = new QSpinBox;
        spin->setRange(0, NUMBER_MAXIMUM);
        spin->setAccelerated(true);
        mbSpacer = true;
        return spin;
    }
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        auto* const combo = new QComboBox;
        if (mpoFieldData) {
            FieldDefinition const& definition = mpoFieldData->fieldData(fieldId());
            QStringList shown;
            // One item for each distinct name, in file order; unlike the machine lists, this one
            // is not sorted.
            for (QString const& name : definition.valueNames) {
                if (shown.contains(name))
                    continue;
                shown << name;
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "QueryTermWidget: inserting" << name);
                // All data of the name travel in one item. values() gives the latest insertion
                // first, so data added as "doc", "xls" come back as "xls", "doc" and are reversed
                // into file order.
                QStringList data = definition.valueDataByName.values(name);
                std::reverse(data.begin(), data.end());
                QByteArray const key = name.toUtf8();
                combo->addItem(QCoreApplication::translate("QueryTermWidget", key.constData()), data);
            }
        }
        combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
        mbSpacer = true;
        return combo;
    }
    // Without an editor inputData() stays invalid, so such a row never yields a term. This case
    // and the next differ only in the spacer.
    case eDataTypeUnqueryable:
        mbSpacer = false;
        return nullptr;
    default:
        mbSpacer = true;
        return nullptr;
    }
}

int QueryTermWidget::fieldId() const
{
    int const index = mpoFieldSelector->currentIndex();
    if (index <= 0)
        return 0;
    return mpoFieldSelector->itemData(index).toInt();
}

QString QueryTermWidget::displayName() const
{
    int const index = mpoFieldSelector->currentIndex();
    return index <= 0 ? QString() : mpoFieldSelector->itemText(index);
}

QString QueryTermWidget::luceneName() const
{
    int const iId = fieldId();
    // hasField() is asked first because fieldData() would enter an empty definition for an unknown
    // id.
    if (iId == 0 || !mpoFieldData || !mpoFieldData->hasField(iId))
        return QString();
    return mpoFieldData->fieldData(iId).luceneName;
}

int QueryTermWidget::dataType() const
{
    int const iId = fieldId();
    if (iId == 0 || !mpoFieldData || !mpoFieldData->hasField(iId))
        return eDataTypeUndefined;
    return mpoFieldData->dataType(iId);
}

int QueryTermWidget::comparator() const
{
    int const index = mpoComparator->currentIndex();
    return index < 0 ? 0 : mpoComparator->itemData(index).toInt();
}

// Reads the editor in the form that setInputData accepts. An invalid variant means that nothing
// usable is entered, and isComplete() depends on that.
QVariant QueryTermWidget::inputData() const
{
    if (!mbValueWidget || !mpoValueWidget)
        return QVariant();
    switch (dataType()) {
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeText:
        return lineValue(qobject_cast<QLineEdit*>(mpoValueWidget));
    case eDataTypeDate:
        // A date editor means the day from its start, whatever time it was given.
        if (auto* const dateEditor = qobject_cast<QDateEdit*>(mpoValueWidget))
            return QDateTime(dateEditor->date(), QTime(0, 0));
        if (auto* const editor = qobject_cast<QDateTimeEdit*>(mpoValueWidget))
            return editor->dateTime();
        return QVariant();
    case eDataTypeMachine: {
        if (auto* const edit = qobject_cast<QLineEdit*>(mpoValueWidget))
            return lineValue(edit);
        auto* const combo = qobject_cast<QComboBox*>(mpoValueWidget);
        if (!combo || combo->currentIndex() < 0)
            return QVariant();
        // A group is identified by its shown name, a node by its UserRole data; setInputData
        // searches by the same roles.
        if (comparator() == eComparatorInGroup) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Group list:"
                                                          << combo->currentData(Qt::UserRole).toStringList().join(QLatin1Char(','))
                                                          << combo->currentIndex());
            return combo->currentData(Qt::DisplayRole);
        }
        return combo->currentData(Qt::UserRole).toString();
    }
    case eDataTypeSize:
        if (auto* const size = qobject_cast<MemorySizeWidget*>(mpoValueWidget))
            return static_cast<quint64>(size->getSize());
        return QVariant();
    case eDataTypeNumber:
        if (auto* const spin = qobject_cast<QSpinBox*>(mpoValueWidget))
            return spin->value();
        return QVariant();
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        auto* const combo = qobject_cast<QComboBox*>(mpoValueWidget);
        if (!combo || combo->currentIndex() < 0)
            return QVariant();
        return combo->currentData(Qt::UserRole).toStringList();
    }
    default:
        return QVariant();
    }
}

// Field and comparator have to be set first, since they decide which editor stands here and how
// the value is converted. Without an editor the value is dropped.
void QueryTermWidget::setInputData(QVariant const& value)
{
    if (!mbValueWidget || !mpoValueWidget)
        return;
    switch (dataType()) {
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeText:
        if (auto* const edit = qobject_cast<QLineEdit*>(mpoValueWidget))
            edit->setText(lineText(value));
        break;
    case eDataTypeDate:
        if (auto* const editor = qobject_cast<QDateTimeEdit*>(mpoValueWidget))
            editor->setDateTime(value.toDateTime());
        break;
    case eDataTypeMachine:
        if (auto* const edit = qobject_cast<QLineEdit*>(mpoValueWidget)) {
            edit->setText(lineText(value));
        } else if (auto* const combo = qobject_cast<QComboBox*>(mpoValueWidget)) {
            int const role = comparator() == eComparatorInGroup ? Qt::DisplayRole : Qt::UserRole;
            QString const wanted = value.toString();
            int found = -1;
            for (int i = 0; i < combo->count(); ++i) {
                if (combo->itemData(i, role).toString() == wanted) {
                    found = i;
                    break;
                }
            }
            combo->setCurrentIndex(found);
        }
        break;
    case eDataTypeSize:
        if (auto* const size = qobject_cast<MemorySizeWidget*>(mpoValueWidget))
            size->setSize(value.toULongLong());
        break;
    case eDataTypeNumber:
        if (auto* const spin = qobject_cast<QSpinBox*>(mpoValueWidget))
            spin->setValue(value.toInt());
        break;
    case eDataTypeValueList:
    case eDataTypeOrderedValueList:
        if (auto* const combo = qobject_cast<QComboBox*>(mpoValueWidget)) {
            QStringList const wanted = value.toStringList();
            int found = -1;
            for (int i = 0; i < combo->count(); ++i) {
                // Compares the whole list, order included: with an item holding "doc", "xls", the
                // value "xls", "doc" finds nothing and the selection is cleared.
                if (combo->itemData(i, Qt::UserRole).toStringList() == wanted) {
                    found = i;
                    break;
                }
            }
            combo->setCurrentIndex(found);
        }
        break;
    default:
        break;
    }
}

// A number of 0 counts as entered, since a variant holding 0 is not null.
bool QueryTermWidget::isComplete() const
{
    return mpoFieldSelector->currentIndex() > 0 && mpoComparator->currentIndex() >= 0 && !inputData().isNull();
}

QWidget* QueryTermWidget::lastElement() const
{
    if (mpoDeleteButton)
        return mpoDeleteButton;
    if (mbValueWidget && mpoValueWidget)
        return mpoValueWidget;
    return mpoComparator;
}

// Keyboard focus on the row itself is passed on to one of its parts: forward to the selector,
// backward to the last enabled part. Focus set for another reason stays on the row, which
// focusNextPrevChild uses to step out without being sent back in.
void QueryTermWidget::focusInEvent(QFocusEvent* event)
{
    if (event->reason() == Qt::TabFocusReason)
        focusNextPrevChild(true);
    else if (event->reason() == Qt::BacktabFocusReason)
        focusNextPrevChild(false);
    else
        QWidget::focusInEvent(event);
}

bool QueryTermWidget::focusNextPrevChild(bool next)
{
    if (next) {
        // On a row with no field the comparator and the editor are disabled, so the selector is
        // the last stop and Tab leaves the row from there.
        if (lastElement()->hasFocus() || (mpoFieldSelector->hasFocus() && !mpoComparator->isEnabled())) {
            setFocus(Qt::OtherFocusReason);
            return FocusChain::stepPast(this, true);
        }
        if (hasFocus()) {
            mpoFieldSelector->setFocus(Qt::TabFocusReason);
            return true;
        }
        return QWidget::focusNextPrevChild(true);
    }
    if (mpoFieldSelector->hasFocus()) {
        setFocus(Qt::OtherFocusReason);
        return FocusChain::stepPast(this, false);
    }
    if (hasFocus()) {
        // The last part that can take the focus: a disabled one cannot.
        for (QWidget* part : {static_cast<QWidget*>(mpoDeleteButton), valueWidget(),
                              static_cast<QWidget*>(mpoComparator), static_cast<QWidget*>(mpoFieldSelector)}) {
            if (part && part->isEnabled()) {
                part->setFocus(Qt::BacktabFocusReason);
                return true;
            }
        }
        return true;
    }
    return QWidget::focusNextPrevChild(false);
}

// A row without a field, a comparator or a value adds nothing, so a caller can pass its rows
// unchecked, null included.
void addWidgetTerm(QueryWriter& writer, QueryTermWidget const* row)
{
    if (!row || !row->isComplete())
        return;
    QueryTerm term;
    term.luceneName = row->luceneName();
    term.displayName = row->displayName();
    term.dataType = row->dataType();
    term.comparator = static_cast<QueryComparatorE>(row->comparator());
    term.isDefault = false;
    term.value = row->inputData();
    writer.addTerm(term);
}
