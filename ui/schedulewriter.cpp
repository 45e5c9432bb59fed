#include "ui/schedulewriter.h"

#include "ui/deletabletree.h"
#include "ui/inputdialog.h"
#include "ui/opendialog.h"
#include "ui/scheduleelementwriter.h"
#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

namespace {

QString const SCHEDULE_EXTENSION = QStringLiteral(".sch");

QString const WEEKDAY_ITEMS[7] = {QStringLiteral("Monday"),   QStringLiteral("Tuesday"), QStringLiteral("Wednesday"),
                                  QStringLiteral("Thursday"), QStringLiteral("Friday"),  QStringLiteral("Saturday"),
                                  QStringLiteral("Sunday")};
// Week items and their values in the element.
QPair<QString, QString> const WEEK_ITEMS[6] = {
    {QStringLiteral("First"), QStringLiteral("1")},  {QStringLiteral("Second"), QStringLiteral("2")},
    {QStringLiteral("Third"), QStringLiteral("3")},  {QStringLiteral("Fourth"), QStringLiteral("4")},
    {QStringLiteral("Fifth"), QStringLiteral("5")},  {QStringLiteral("Last"), QStringLiteral("0")}};

bool isTrue(Quarn::XmlList const& list, QString const& name)
{
    bool value = false;
    return list.get(value, name) && value;
}

ScheduleElementPtr readElement(Quarn::XmlList const& item)
{
    ScheduleElementPtr element(new ScheduleElement);
    element->miKind = ScheduleElement::eKindNone;
    element->miRecurrence = ScheduleElement::eRecurrenceNone;
    Quarn::XmlList rule;
    QString text;
    if (item.get(rule, QStringLiteral("WeekDays"))) {
        element->miRecurrence = ScheduleElement::eWeekly;
        Quarn::XmlList days;
        if (rule.get(days, QStringLiteral("Days"))) {
            for (int day = 0; day < 7; ++day) {
                if (isTrue(days, WEEKDAY_ITEMS[day]))
                    element->mtValues << QString::number(day + 1);
            }
        }
        Quarn::XmlList weeks;
        if (rule.get(weeks, QStringLiteral("WeekNumbers"))) {
            for (auto const& week : WEEK_ITEMS) {
                if (isTrue(weeks, week.first))
                    element->mtWeeks << week.second;
            }
        }
    } else if (item.get(rule, QStringLiteral("MonthlyDays"))) {
        element->miRecurrence = ScheduleElement::eMonthly;
        for (int day = 1; day <= 31; ++day) {
            if (isTrue(rule, QString::number(day)))
                element->mtValues << QString::number(day);
        }
        if (isTrue(rule, QStringLiteral("Last")))
            element->mtValues << QStringLiteral("0");
    } else if (item.get(text, QStringLiteral("Calendar"))) {
        element->miRecurrence = ScheduleElement::eCalendarDates;
        element->mtValues << text;
    } else if (item.get(rule, QStringLiteral("ManualTrigger"))) {
        QString name;
        if (rule.get(name, QStringLiteral("ActivationName")) && !name.isEmpty()) {
            element->miRecurrence = ScheduleElement::eManualTrigger;
            element->mtValues << name;
        }
    }
    QString type;
    if (item.get(type, QStringLiteral("Type"))) {
        if (type == QLatin1String("Trigger"))
            element->miKind = ScheduleElement::eKindTrigger;
        else if (type == QLatin1String("Exclude"))
            element->miKind = ScheduleElement::eKindExclude;
        else if (type == QLatin1String("TriggerFallback"))
            element->miKind = ScheduleElement::eKindBackupWindow;
    }
    QString time;
    if (item.get(time, QStringLiteral("Time")))
        element->moStartTime = QTime::fromString(time, QStringLiteral("HH:mm:ss"));
    unsigned int duration = 0;
    if (item.get(duration, QStringLiteral("Duration")))
        element->muDuration = duration;
    return element;
}

QString nameRuleText(QString const& name)
{
    return QObject::tr("Failed to save schedule %1\nSchedule name can only contain the following characters: A-Z "
                       "a-z 0-9 ( ) - _ + = ~ @ , and space")
        .arg(name);
}

} // namespace

bool readScheduleFile(QString const& path, QList<ScheduleElementPtr>& elements)
{
    Quarn::Config config;
    if (!config.load(path, QString()) || !config.isValid())
        return true;
    bool clean = true;
    for (Quarn::XmlListIterator item = config.first(); !item.isNull(); item.next()) {
        Quarn::XmlList list;
        if (item.type() == Quarn::XmlList::eTypeList)
            list = item.getXmlList();
        ScheduleElementPtr const element = readElement(list);
        if (element->miKind == ScheduleElement::eKindNone ||
            element->miRecurrence == ScheduleElement::eRecurrenceNone) {
            clean = false;
            continue;
        }
        elements << element;
    }
    return clean;
}

bool writeScheduleFile(QString const& path, QList<ScheduleElementPtr> const& elements, bool& skippedEmpty)
{
    skippedEmpty = false;
    Quarn::Config config(path, QString());
    config.clear();
    for (ScheduleElementPtr const& element : elements) {
        if (isEmptyScheduleElement(element)) {
            skippedEmpty = true;
            continue;
        }
        config.set(QStringLiteral("ScheduleElement"), scheduleElementToXml(element), Quarn::XmlList::eSetCreate);
    }
    return config.save();
}

ScheduleWriter::ScheduleWriter(QString const& name, QWidget* parent) : LoadAndSave(parent)
{
    setObjectName(QStringLiteral("DynamicWidget"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    msExtension = SCHEDULE_EXTENSION;

    mpoMenuBar = new QMenuBar(this);
    QMenu* const file = mpoMenuBar->addMenu(tr("&File"));
    mpoNewAction = file->addAction(tr("New"));
    mpoOpenAction = file->addAction(tr("Open"));
    mpoSaveAction = file->addAction(tr("Save"));
    mpoSaveAsAction = file->addAction(tr("Save As"));
    mpoExitAction = file->addAction(tr("Exit"));

    auto* const scheduleBox = new QGroupBox(tr("Schedule"), this);
    mpoList = new DeletableTree(MenuActionsList(), scheduleBox);
    mpoList->setSelectionMode(QAbstractItemView::SingleSelection);
    mpoList->setHeaderLabel(tr("Schedule Elements"));
    auto* const boxLayout = new QVBoxLayout(scheduleBox);
    boxLayout->addWidget(mpoList);
    mpoEditor = new ScheduleElementWriter(this);
    mpoApply = new QPushButton(tr("Apply"), this);
    mpoCancel = new QPushButton(tr("Cancel"), this);

    auto* const right = new QVBoxLayout;
    right->addWidget(mpoEditor);
    auto* const buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mpoApply);
    buttons->addWidget(mpoCancel);
    right->addLayout(buttons);
    auto* const body = new QHBoxLayout;
    body->addWidget(scheduleBox);
    body->addLayout(right);
    auto* const layout = new QVBoxLayout(this);
    layout->setMenuBar(mpoMenuBar);
    layout->addLayout(body);

    mpoDefaultElement.reset(new ScheduleElement);
    mpoDefaultElement->miKind = ScheduleElement::eKindBackupWindow;
    mpoDefaultElement->miRecurrence = ScheduleElement::eWeekly;
    mpoDefaultElement->mtValues = QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                              QStringLiteral("4"), QStringLiteral("5")};

    connect(mpoNewAction, &QAction::triggered, this, [this] { newSchedule(); });
    connect(mpoOpenAction, &QAction::triggered, this, &ScheduleWriter::editSchedule);
    connect(mpoSaveAction, &QAction::triggered, this, [this] { writeSchedule(); });
    connect(mpoSaveAsAction, &QAction::triggered, this, &ScheduleWriter::saveAs);
    connect(mpoExitAction, &QAction::triggered, this, &QWidget::close);
    connect(mpoCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(mpoApply, &QPushButton::clicked, this, &ScheduleWriter::apply);
    connect(mpoList, &QTreeWidget::itemDoubleClicked, this, &ScheduleWriter::itemDoubleClicked);
    connect(mpoList, &QTreeWidget::itemClicked, this, &ScheduleWriter::itemClicked);
    connect(mpoList, &QTreeWidget::itemSelectionChanged, this, &ScheduleWriter::elementSelected);
    connect(mpoList->verticalScrollBar(), &QScrollBar::valueChanged, this, &ScheduleWriter::resizeColumnToContents);
    connect(mpoList, &DeletableTree::deleteSelectedItems, this, &ScheduleWriter::deleteSelectedElements);
    connect(mpoEditor, &ScheduleElementWriter::addScheduleElement, this, &ScheduleWriter::addScheduleElement);

    if (name.isEmpty()) {
        newSchedule(true);
    } else {
        msOpenName = name;
        openDefinition();
    }
}

QTreeWidgetItem* ScheduleWriter::placeholder() const
{
    int const count = mpoList->topLevelItemCount();
    return count > 0 ? mpoList->topLevelItem(count - 1) : nullptr;
}

void ScheduleWriter::appendPlaceholder()
{
    auto* const item = new QTreeWidgetItem(QStringList{tr("Add Schedule Element")});
    item->setData(0, PLACEHOLDER_ROLE, 1);
    mpoList->addTopLevelItem(item);
}

void ScheduleWriter::updateScheduleTitle(QString const& path, bool changed)
{
    QString const name = path.isEmpty() ? tr("Untitled") : QFileInfo(path).completeBaseName();
    setWindowTitle(changed ? tr("Schedule Manager - %1 (Changed)").arg(name) : tr("Schedule Manager - %1").arg(name));
}

void ScheduleWriter::markChanged()
{
    if (mbChanged)
        return;
    updateScheduleTitle(msCurrentPath, true);
    mbChanged = true;
}

bool ScheduleWriter::refuseName(QString const& name)
{
    if (!containsSpecialCharacters(name))
        return false;
    QMessageBox::critical(this, tr("Error"), nameRuleText(name));
    return true;
}

bool ScheduleWriter::newSchedule(bool bDontCheckForChanges)
{
    if (!bDontCheckForChanges && !askSaveChanges())
        return false;
    mpoEditor->stopEditing();
    mtElements.clear();
    mpoList->clear();
    msCurrentPath.clear();
    mpoEditor->showElement(mpoDefaultElement);
    miEditIndex = -1;
    mpoEditor->setEnabled(false);
    updateScheduleTitle(QString(), false);
    mbChanged = false;
    appendPlaceholder();
    return true;
}

bool ScheduleWriter::askSaveChanges()
{
    if (!mbChanged)
        return true;
    QString const text = msCurrentPath.isEmpty()
                             ? tr("Do you want to save the current schedule?")
                             : tr("Do you want to save the changes to %1?").arg(QFileInfo(msCurrentPath).completeBaseName());
    QMessageBox::StandardButton const answer =
        QMessageBox::question(this, tr("Save Changes?"), text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                              QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        return writeSchedule(false);
    return answer == QMessageBox::No;
}

bool ScheduleWriter::writeSchedule(bool bSaveAs)
{
    QString path = msCurrentPath;
    if (path.isEmpty() || bSaveAs) {
        QString name;
        InputDialog dialog(this, tr("Enter a name for the schedule"), name, QString());
        if (dialog.exec() != QDialog::Accepted || name.isEmpty())
            return false;
        if (refuseName(name))
            return false;
        path = uiSavesPath() + QLatin1Char('/') + name;
        if (!name.endsWith(SCHEDULE_EXTENSION, Qt::CaseSensitive))
            path += SCHEDULE_EXTENSION;
        if (QFile::exists(path) &&
            QMessageBox::question(this, tr("Overwrite"), tr("Schedule already exists. Overwrite?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return false;
    }
    QList<ScheduleElementPtr> elements;
    bool emptyNoted = false;
    for (int row = 0; row < mpoList->topLevelItemCount(); ++row) {
        QTreeWidgetItem* const item = mpoList->topLevelItem(row);
        if (item->data(0, PLACEHOLDER_ROLE).toInt() == 1)
            continue;
        ScheduleElementPtr const element = mtElements.value(item);
        if (!element || isEmptyScheduleElement(element)) {
            emptyNoted = true;
            continue;
        }
        elements << element;
    }
    bool skipped = false;
    if (!writeScheduleFile(path, elements, skipped)) {
        QMessageBox::critical(this, tr("Error"), tr("Failed to save schedule %1").arg(QFileInfo(path).completeBaseName()));
        return false;
    }
    Q_EMIT writtenSchedule();
    Q_EMIT selectSchedule(QFileInfo(path).completeBaseName());
    msCurrentPath = path;
    updateScheduleTitle(msCurrentPath, false);
    mbChanged = false;
    if (emptyNoted || skipped)
        QMessageBox::warning(this, tr("Warning"), tr("This schedule has empty schedule elements which have not been saved"));
    return true;
}

bool ScheduleWriter::saveAs() { return writeSchedule(true); }

void ScheduleWriter::apply()
{
    if (writeSchedule(false))
        close();
}

void ScheduleWriter::openDefinition()
{
    // The name comes from the open dialog's free text: it must never steer
    // the path out of the saves folder.
    if (refuseName(msOpenName)) {
        Q_EMIT openFailed();
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + msOpenName + SCHEDULE_EXTENSION;
    QTRACE(::Quarn::eTraceApplication, TraceDebug, << "Opening schedule " + path);
    newSchedule(true);
    msCurrentPath = path;
    QList<ScheduleElementPtr> elements;
    bool failed = !readScheduleFile(path, elements);
    for (ScheduleElementPtr const& element : elements) {
        if (addScheduleElement(element) < 0)
            failed = true;
    }
    mpoList->clearSelection();
    if (failed) {
        markChanged();
        Q_EMIT openFailed();
        return;
    }
    if (QTreeWidgetItem* const first = mpoList->topLevelItem(0)) {
        first->setSelected(true);
        mpoList->setCurrentItem(first);
    }
    mpoEditor->stopEditing();
    elementSelected();
    editScheduleElement(-1);
    Q_EMIT openSucceeded();
    updateScheduleTitle(msCurrentPath, false);
    mbChanged = false;
}

int ScheduleWriter::addScheduleElement(ScheduleElementPtr poElement)
{
    if (!poElement || poElement->miKind == ScheduleElement::eKindNone ||
        poElement->miRecurrence == ScheduleElement::eRecurrenceNone)
        return -1;
    auto* const item = new QTreeWidgetItem(QStringList{scheduleKindText(poElement)});
    new QTreeWidgetItem(item, QStringList{recurrenceText(poElement)});
    if (poElement->moStartTime.isValid())
        new QTreeWidgetItem(item, QStringList{tr("Start time: %1").arg(scheduleStartText(poElement))});
    if (poElement->muDuration != 0)
        new QTreeWidgetItem(item, QStringList{tr("Duration: %1").arg(durationText(poElement))});
    int index = 0;
    // Replacing the row must not run the selection slots against a half
    // rebuilt list.
    QSignalBlocker const blocker(mpoList);
    if (miEditIndex == -1) {
        index = mpoList->topLevelItemCount() - 1;
        mpoList->insertTopLevelItem(index, item);
    } else {
        index = miEditIndex;
        QTreeWidgetItem* const old = mpoList->takeTopLevelItem(index);
        mtElements.remove(old);
        delete old;
        mpoList->insertTopLevelItem(index, item);
    }
    mpoList->clearSelection();
    item->setSelected(true);
    mpoList->setCurrentItem(item);
    mtElements.insert(item, poElement);
    item->setExpanded(true);
    mpoList->resizeColumnToContents(0);
    markChanged();
    return index;
}

void ScheduleWriter::editScheduleElement(int iIndex)
{
    int index = iIndex;
    if (index == -1) {
        QList<QTreeWidgetItem*> const selected = mpoList->selectedItems();
        if (selected.size() != 1 || selected.first()->parent())
            return;
        index = mpoList->indexOfTopLevelItem(selected.first());
    }
    miEditIndex = index;
    ScheduleElementPtr const element = mtElements.value(mpoList->topLevelItem(index));
    if (element) {
        mpoEditor->showElement(element);
        mpoEditor->startEditing();
    } else {
        mpoEditor->showElement(mpoDefaultElement);
        mpoEditor->setEnabled(false);
    }
}

void ScheduleWriter::elementSelected()
{
    for (QTreeWidgetItem* const item : mpoList->selectedItems()) {
        if (QTreeWidgetItem* const parentItem = item->parent()) {
            item->setSelected(false);
            parentItem->setSelected(true);
            mpoList->setCurrentItem(parentItem);
        }
    }
}

void ScheduleWriter::itemClicked(QTreeWidgetItem*, int)
{
    mpoEditor->stopEditing();
    elementSelected();
    editScheduleElement(-1);
}

void ScheduleWriter::itemDoubleClicked(QTreeWidgetItem* poItem, int)
{
    if (!poItem || poItem->data(0, PLACEHOLDER_ROLE).toInt() != 1)
        return;
    mpoEditor->stopEditing();
    miEditIndex = -1;
    editScheduleElement(addScheduleElement(mpoDefaultElement));
}

void ScheduleWriter::deleteSelectedElements()
{
    bool removed = false;
    for (QTreeWidgetItem* const item : mpoList->selectedItems()) {
        if (item->data(0, PLACEHOLDER_ROLE).toInt() == 1 || item->parent())
            continue;
        mtElements.remove(item);
        mpoList->removeItem(item);
        delete item;
        removed = true;
    }
    if (removed) {
        mpoEditor->stopEditing();
        miEditIndex = -1;
        editScheduleElement(-1);
        markChanged();
    }
}

void ScheduleWriter::resizeColumnToContents() { mpoList->resizeColumnToContents(0); }

void ScheduleWriter::editSchedule()
{
    if (!askSaveChanges())
        return;
    OpenDialog dialog(this, SCHEDULE_EXTENSION, &msOpenName, false);
    runDialog(dialog);
}

void ScheduleWriter::deleteFile()
{
    if (msOpenName.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("No schedule currently available or selected"));
        return;
    }
    if (refuseName(msOpenName))
        return;
    QStringList users;
    if (findDefinitionUsers(msOpenName + SCHEDULE_EXTENSION, users, true, true)) {
        QString text = tr("The schedule is in use by\n");
        for (QString const& user : users)
            text += user + QLatin1Char('\n');
        QMessageBox::critical(this, tr("Delete"), text);
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + msOpenName + SCHEDULE_EXTENSION;
    if (!QFile::exists(path))
        return;
    if (QMessageBox::question(this, tr("Confirm delete"), tr("Are you sure you want to delete this schedule?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QFile::remove(path);
    Q_EMIT deletedSchedule();
    Q_EMIT deletedFile();
    newSchedule(true);
}

void ScheduleWriter::closeEvent(QCloseEvent* event)
{
    if (askSaveChanges())
        event->accept();
    else
        event->ignore();
}
