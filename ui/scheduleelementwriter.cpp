/*
 * Edits one schedule element through a form and turns the form back into an element. Loading goes
 * from showElement() through loadScheduleElement() into the controls. In the other direction, a
 * change in a control emits edited(), which between startEditing() and stopEditing() makes
 * makeScheduleElement() read the whole form and send a new element out with addScheduleElement().
 * Load an element before startEditing(), because while editing is on, the controls that loading
 * changes would send out half-filled elements. The form also lists, previews and deletes the
 * calendar files kept in the saves directory.
 */
#include "ui/scheduleelementwriter.h"

#include "ui/calendarwriter.h"
#include "ui/displaycalendar.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"

#include "baselibrary/config.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

// The order is part of the stored format: a weekday is saved as its index plus one, so Monday is 1
// and Sunday 7.
char const* const WEEKDAYS[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// The first five are saved as 1 to 5, but the last entry, index 5, is saved as 0.
char const* const WEEKS[6] = {"First Week", "Second Week", "Third Week", "Fourth Week", "Fifth Week", "Last Week"};
QString const CALENDAR_DATE_FORMAT = QStringLiteral("yyyyMMdd");

// The values are indexes into mpoPages and must follow the order in which the constructor adds the
// pages.
enum PageE : int { ePageWeekly = 0, ePageMonthly = 1, ePageCalendar = 2, ePageManual = 3 };

} // namespace

// Tells whether an element lacks the value its rule needs. A weekly element with weeks but no
// weekday counts as empty, as does a null pointer or an element with an unknown rule.
bool isEmptyScheduleElement(ScheduleElementPtr const& element)
{
    if (!element)
        return true;
    switch (element->miRecurrence) {
    case ScheduleElement::eWeekly:
    case ScheduleElement::eMonthly:
    case ScheduleElement::eCalendarDates:
        return element->mtValues.isEmpty();
    case ScheduleElement::eManualTrigger:
        // makeScheduleElement() adds the keyword even when it is blank, so a list holding one
        // empty string must count as empty too.
        return element->mtValues.isEmpty() || element->mtValues.first().isEmpty();
    default:
        return true;
    }
}

// Builds the form with its default choices first and connects the slots afterwards, so setting the
// defaults runs none of them. The widget ends up disabled until startEditing() is called.
ScheduleElementWriter::ScheduleElementWriter(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DynamicWidget"));
    auto* const operations = new QGroupBox(tr("Operations"), this);

    mpoBackupWindow = new QRadioButton(tr("Backup Window"), operations);
    mpoTrigger = new QRadioButton(tr("Trigger"), operations);
    mpoExclude = new QRadioButton(tr("Exclude"), operations);
    // Kept as a member because its buttonClicked signal later decides whether the Manual rule is
    // offered.
    mpoTypeGroup = new QButtonGroup(this);
    mpoTypeGroup->addButton(mpoBackupWindow);
    mpoTypeGroup->addButton(mpoTrigger);
    mpoTypeGroup->addButton(mpoExclude);
    mpoTrigger->setChecked(true);
    auto* const typeRow = new QHBoxLayout;
    typeRow->addWidget(mpoBackupWindow);
    typeRow->addWidget(mpoTrigger);
    typeRow->addWidget(mpoExclude);

    auto* const attributes = new QGroupBox(tr("Attributes"), operations);
    mpoWeekly = new QRadioButton(tr("Weekly"), attributes);
    mpoMonthly = new QRadioButton(tr("Monthly"), attributes);
    mpoCustom = new QRadioButton(tr("Custom"), attributes);
    mpoManual = new QRadioButton(tr("Manual"), attributes);
    auto* const ruleGroup = new QButtonGroup(this);
    for (QRadioButton* button : {mpoWeekly, mpoMonthly, mpoCustom, mpoManual})
        ruleGroup->addButton(button);
    mpoWeekly->setChecked(true);
    auto* const ruleRow = new QHBoxLayout;
    for (QRadioButton* button : {mpoWeekly, mpoMonthly, mpoCustom, mpoManual})
        ruleRow->addWidget(button);

    mpoPages = new QStackedWidget(attributes);
    auto* const weeklyPage = new QWidget(mpoPages);
    auto* const weeklyGrid = new QGridLayout(weeklyPage);
    for (int day = 0; day < 7; ++day) {
        mpoWeekdays[day] = new QCheckBox(tr(WEEKDAYS[day]), weeklyPage);
        weeklyGrid->addWidget(mpoWeekdays[day], day, 0);
    }
    for (int week = 0; week < 6; ++week) {
        mpoWeeks[week] = new QCheckBox(tr(WEEKS[week]), weeklyPage);
        weeklyGrid->addWidget(mpoWeeks[week], week, 1);
    }
    auto* const monthlyPage = new QWidget(mpoPages);
    auto* const monthlyGrid = new QGridLayout(monthlyPage);
    // Makes boxes for days 1 to 31 plus a 32nd for the last day of the month. The object name
    // holds the value to be saved, "0" for Last, and both saving and loading depend on it. The
    // grid is seven wide: day 15 lands in row 2, column 0, and Last in row 4, column 3.
    for (int day = 1; day <= 32; ++day) {
        bool const last = day == 32;
        auto* const box = new QCheckBox(last ? tr("Last") : QString::number(day), monthlyPage);
        box->setObjectName(last ? QStringLiteral("0") : QString::number(day));
        mpoMonthDays[day - 1] = box;
        monthlyGrid->addWidget(box, (day - 1) / 7, (day - 1) % 7);
    }
    auto* const calendarPage = new QWidget(mpoPages);
    auto* const calendarGrid = new QGridLayout(calendarPage);
    mpoCalendars = new QComboBox(calendarPage);
    mpoNewCalendar = new QPushButton(tr("New"), calendarPage);
    mpoEditCalendar = new QPushButton(tr("Edit"), calendarPage);
    mpoDeleteCalendar = new QPushButton(tr("Delete"), calendarPage);
    mpoPreview = new DisplayCalendar({}, calendarPage);
    calendarGrid->addWidget(new QLabel(tr("Calendar"), calendarPage), 0, 0);
    calendarGrid->addWidget(mpoCalendars, 0, 1);
    auto* const calendarButtons = new QVBoxLayout;
    calendarButtons->addWidget(mpoNewCalendar);
    calendarButtons->addWidget(mpoEditCalendar);
    calendarButtons->addWidget(mpoDeleteCalendar);
    calendarButtons->addStretch();
    calendarGrid->addLayout(calendarButtons, 0, 2, 2, 1);
    calendarGrid->addWidget(mpoPreview, 1, 0, 1, 2);
    auto* const manualPage = new QWidget(mpoPages);
    auto* const manualRow = new QHBoxLayout(manualPage);
    mpoKeyword = new QLineEdit(manualPage);
    manualRow->addWidget(new QLabel(tr("Trigger Keyword"), manualPage));
    manualRow->addWidget(mpoKeyword);
    // Keep this order in step with PageE, whose values are used to select the pages.
    mpoPages->addWidget(weeklyPage);
    mpoPages->addWidget(monthlyPage);
    mpoPages->addWidget(calendarPage);
    mpoPages->addWidget(manualPage);
    auto* const attributesLayout = new QVBoxLayout(attributes);
    attributesLayout->addLayout(ruleRow);
    attributesLayout->addWidget(mpoPages);

    auto* const timeBox = new QGroupBox(tr("Time"), operations);
    mpoAnytime = new QRadioButton(tr("Anytime"), timeBox);
    mpoScheduled = new QRadioButton(tr("Scheduled time"), timeBox);
    auto* const timeGroup = new QButtonGroup(this);
    timeGroup->addButton(mpoAnytime);
    timeGroup->addButton(mpoScheduled);
    mpoScheduled->setChecked(true);
    mpoStartLabel = new QLabel(tr("Start time"), timeBox);
    mpoTime = new QTimeEdit(timeBox);
    mpoDurationLabel = new QLabel(tr("Duration"), timeBox);
    // No range is set for hours or minutes, so Qt's default of 0 to 99 applies to both.
    mpoHours = new QSpinBox(timeBox);
    mpoHours->setSuffix(tr(" hours"));
    mpoMinutes = new QSpinBox(timeBox);
    mpoMinutes->setSuffix(tr(" minutes"));
    auto* const timeLayout = new QGridLayout(timeBox);
    timeLayout->addWidget(mpoAnytime, 0, 0);
    timeLayout->addWidget(mpoScheduled, 0, 1);
    timeLayout->addWidget(mpoStartLabel, 1, 0);
    timeLayout->addWidget(mpoTime, 1, 1);
    timeLayout->addWidget(mpoDurationLabel, 1, 2);
    timeLayout->addWidget(mpoHours, 1, 3);
    timeLayout->addWidget(mpoMinutes, 1, 4);

    auto* const operationsLayout = new QVBoxLayout(operations);
    operationsLayout->addLayout(typeRow);
    operationsLayout->addWidget(attributes);
    operationsLayout->addWidget(timeBox);
    auto* const layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(operations);

    // toggled also fires for the button being switched off, and these slots take no state. Going
    // from Weekly to Monthly runs weeklyChecked() and then monthlyChecked(); the right page stays
    // because Qt signals the newly checked button last.
    connect(mpoWeekly, &QRadioButton::toggled, this, &ScheduleElementWriter::weeklyChecked);
    connect(mpoMonthly, &QRadioButton::toggled, this, &ScheduleElementWriter::monthlyChecked);
    connect(mpoCustom, &QRadioButton::toggled, this, &ScheduleElementWriter::customChecked);
    connect(mpoManual, &QRadioButton::toggled, this, &ScheduleElementWriter::manualChecked);
    connect(mpoAnytime, &QRadioButton::toggled, this, &ScheduleElementWriter::anytimeChecked);
    connect(mpoScheduled, &QRadioButton::toggled, this, &ScheduleElementWriter::scheduledTimeChecked);
    connect(mpoNewCalendar, &QPushButton::clicked, this, &ScheduleElementWriter::loadCalendarWriter);
    connect(mpoEditCalendar, &QPushButton::clicked, this, &ScheduleElementWriter::editCalendar);
    connect(mpoDeleteCalendar, &QPushButton::clicked, this, &ScheduleElementWriter::deleteCalendar);
    connect(mpoCalendars, &QComboBox::currentIndexChanged, this, &ScheduleElementWriter::loadCalendarPreview);
    // buttonClicked reports clicks but not setChecked(), so loading an element does not run
    // updateManualTrigger().
    connect(mpoTypeGroup, &QButtonGroup::buttonClicked, this, &ScheduleElementWriter::updateManualTrigger);

    setEnabled(false);
    loadCalendarFileList();
    // Has to come last, because it finds the controls by searching the finished widget tree. It
    // also keeps the first filling of the calendar list from emitting edited().
    connectEditSignals();
}

// Gives null for a kind without a button, which callers must check.
QRadioButton* ScheduleElementWriter::typeButton(int kind) const
{
    switch (kind) {
    case ScheduleElement::eKindTrigger:
        return mpoTrigger;
    case ScheduleElement::eKindExclude:
        return mpoExclude;
    case ScheduleElement::eKindBackupWindow:
        return mpoBackupWindow;
    default:
        return nullptr;
    }
}

// The Custom button stands for the calendar rule. An unknown rule gives null.
QRadioButton* ScheduleElementWriter::ruleButton(int rule) const
{
    switch (rule) {
    case ScheduleElement::eWeekly:
        return mpoWeekly;
    case ScheduleElement::eMonthly:
        return mpoMonthly;
    case ScheduleElement::eCalendarDates:
        return mpoCustom;
    case ScheduleElement::eManualTrigger:
        return mpoManual;
    default:
        return nullptr;
    }
}

// Hooks up the controls that exist at the time of the call, at any depth. A control added later
// would not emit edited(), and a second call would make each change emit it twice.
void ScheduleElementWriter::connectEditSignals()
{
    for (QCheckBox* box : findChildren<QCheckBox*>())
        connect(box, &QCheckBox::stateChanged, this, &ScheduleElementWriter::edited);
    for (QRadioButton* button : findChildren<QRadioButton*>())
        connect(button, &QRadioButton::toggled, this, &ScheduleElementWriter::edited);
    for (QSpinBox* box : findChildren<QSpinBox*>())
        connect(box, &QSpinBox::textChanged, this, &ScheduleElementWriter::edited);
    // QTimeEdit is not a QSpinBox, so the loop above does not find it.
    for (QTimeEdit* edit : findChildren<QTimeEdit*>())
        connect(edit, &QTimeEdit::timeChanged, this, &ScheduleElementWriter::edited);
    // editingFinished reports a keyword once it is entered or the field loses focus, rather than
    // at each key press.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        // The spin boxes' own line edits are reached through their boxes.
        if (!qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) && !qobject_cast<QComboBox*>(edit->parentWidget()))
            connect(edit, &QLineEdit::editingFinished, this, &ScheduleElementWriter::edited);
    }
    for (QComboBox* combo : findChildren<QComboBox*>())
        connect(combo, &QComboBox::currentIndexChanged, this, &ScheduleElementWriter::edited);
}

void ScheduleElementWriter::startEditing()
{
    if (!isEnabled()) {
        setEnabled(true);
        // Enabling the form leaves the time fields to be set by the time choice: with Anytime
        // checked they stay disabled.
        setTimeFieldsEnabled(mpoScheduled->isChecked());
    }
    // mbEditing keeps repeated calls from connecting twice, which would send each element twice.
    if (!mbEditing) {
        connect(this, &ScheduleElementWriter::edited, this, &ScheduleElementWriter::makeScheduleElement);
        mbEditing = true;
    }
}

void ScheduleElementWriter::stopEditing()
{
    if (isEnabled())
        setEnabled(false);
    // Removes just this one connection; other receivers of edited() keep theirs. Calling it when
    // editing is already off does no harm.
    disconnect(this, &ScheduleElementWriter::edited, this, &ScheduleElementWriter::makeScheduleElement);
    mbEditing = false;
}

// Ignores a null element or one without a kind or rule; the form then keeps showing what it had.
void ScheduleElementWriter::showElement(ScheduleElementPtr const& element)
{
    if (element && element->miKind != ScheduleElement::eKindNone &&
        element->miRecurrence != ScheduleElement::eRecurrenceNone)
        loadScheduleElement(element);
}

// Reads the whole form into a new element each time instead of changing an earlier one. The
// element is sent even when no day or calendar is chosen; isEmptyScheduleElement() recognises that
// case.
void ScheduleElementWriter::makeScheduleElement()
{
    ScheduleElementPtr element(new ScheduleElement);
    if (mpoTrigger->isChecked())
        element->miKind = ScheduleElement::eKindTrigger;
    else if (mpoExclude->isChecked())
        element->miKind = ScheduleElement::eKindExclude;
    else
        element->miKind = ScheduleElement::eKindBackupWindow;
    // With Anytime the start time is left unset, and loadScheduleElement() takes an invalid start
    // time to mean Anytime. The duration is in seconds: 2 hours and 30 minutes give 2 * 3600 + 30
    // * 60 = 9000.
    if (mpoScheduled->isChecked()) {
        element->moStartTime = mpoTime->time();
        if (mpoHours->value() != 0 || mpoMinutes->value() != 0)
            element->muDuration = unsigned(mpoHours->value()) * 3600u + unsigned(mpoMinutes->value()) * 60u;
    }
    if (mpoWeekly->isChecked()) {
        element->miRecurrence = ScheduleElement::eWeekly;
        for (int day = 0; day < 7; ++day) {
            if (mpoWeekdays[day]->isChecked())
                element->mtValues << QString::number(day + 1);
        }
        // The Second Week box, index 1, is saved as "2"; the Last Week box, index 5, as "0".
        for (int week = 0; week < 6; ++week) {
            if (mpoWeeks[week]->isChecked())
                element->mtWeeks << QString::number(week == 5 ? 0 : week + 1);
        }
    } else if (mpoMonthly->isChecked()) {
        element->miRecurrence = ScheduleElement::eMonthly;
        for (QCheckBox* box : mpoMonthDays) {
            if (box->isChecked())
                element->mtValues << box->objectName();
        }
    } else if (mpoCustom->isChecked()) {
        element->miRecurrence = ScheduleElement::eCalendarDates;
        // Index 0 is "No Calendar" and -1 means no selection; both leave the values empty.
        // Otherwise the saved value is the file name with its extension, not the text shown in the
        // list.
        if (mpoCalendars->currentIndex() > 0)
            element->mtValues << mpoCalendars->currentData().toString();
    } else {
        element->miRecurrence = ScheduleElement::eManualTrigger;
        element->mtValues << mpoKeyword->text();
    }
    Q_EMIT addScheduleElement(element);
}

// Resets the check boxes, type, calendar and keyword, and selects Anytime. The rule, the start
// time and the duration are left alone; loadScheduleElement() sets those itself.
void ScheduleElementWriter::clearFields()
{
    for (QCheckBox* box : findChildren<QCheckBox*>())
        box->setChecked(false);
    mpoBackupWindow->setChecked(true);
    mpoAnytime->setChecked(true);
    mpoCalendars->setCurrentIndex(0);
    mpoKeyword->clear();
}

void ScheduleElementWriter::loadScheduleElement(ScheduleElementPtr poElement)
{
    if (!poElement)
        return;
    // Needed first, because the code below only checks boxes and would otherwise add to the days
    // and weeks of the previous element.
    clearFields();
    QStringList const& values = poElement->mtValues;
    switch (poElement->miRecurrence) {
    case ScheduleElement::eWeekly:
        mpoWeekly->setChecked(true);
        // Set here as well as in weeklyChecked(), because setChecked() emits nothing when the
        // button is already checked. The other rules do the same for their pages.
        mpoPages->setCurrentIndex(ePageWeekly);
        setTimeOptionsEnabled(true);
        for (QString const& value : values) {
            bool ok = false;
            int const day = value.toInt(&ok);
            // Text that is not a number, or a day outside 1 to 7, is skipped; the test also keeps
            // the array index within 0 to 6.
            if (ok && day >= 1 && day <= 7)
                mpoWeekdays[day - 1]->setChecked(true);
        }
        for (QString const& value : poElement->mtWeeks) {
            bool ok = false;
            int const week = value.toInt(&ok);
            // Here 0 is valid, since it stands for the last week.
            if (ok && week >= 0 && week <= 5)
                weekBox(week)->setChecked(true);
        }
        break;
    case ScheduleElement::eMonthly:
        mpoMonthly->setChecked(true);
        mpoPages->setCurrentIndex(ePageMonthly);
        setTimeOptionsEnabled(true);
        // Values are compared as text with the object names, so "0" checks the Last box and a
        // value that matches no box is ignored.
        for (QString const& value : values) {
            for (QCheckBox* box : mpoMonthDays) {
                if (box->objectName() == value)
                    box->setChecked(true);
            }
        }
        break;
    case ScheduleElement::eCalendarDates:
        mpoCustom->setChecked(true);
        mpoPages->setCurrentIndex(ePageCalendar);
        setTimeOptionsEnabled(true);
        // The match is on the exact file name, including case. A file that is not in the list
        // gives -1, which leaves the combo box without a selection and the preview without dates.
        if (!values.isEmpty())
            mpoCalendars->setCurrentIndex(mpoCalendars->findData(values.first(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
        else
            mpoCalendars->setCurrentIndex(0);
        break;
    case ScheduleElement::eManualTrigger:
        mpoManual->setChecked(true);
        mpoPages->setCurrentIndex(ePageManual);
        setTimeOptionsEnabled(false);
        if (!values.isEmpty())
            mpoKeyword->setText(values.first());
        break;
    // After the message the kind and time are still loaded; only the rule and its page stay as
    // they were.
    default:
        QMessageBox::critical(this, tr("Error"), tr("Error loading element. Unknown date rule"));
        break;
    }
    // For a kind without a button, the Backup Window choice made by clearFields() stands.
    if (QRadioButton* const type = typeButton(poElement->miKind))
        type->setChecked(true);
    // clearFields() does not touch these three, so an element without a duration would otherwise
    // show the previous one's.
    mpoTime->setTime(QTime(0, 0, 0));
    mpoHours->setValue(0);
    mpoMinutes->setValue(0);
    if (poElement->moStartTime.isValid()) {
        mpoScheduled->setChecked(true);
        mpoTime->setTime(poElement->moStartTime);
        // The form has no field for seconds, so that part of the duration is not shown.
        unsigned hours = 0, minutes = 0, seconds = 0;
        if (splitSeconds(poElement->muDuration, hours, minutes, seconds)) {
            if (hours != 0)
                mpoHours->setValue(int(hours));
            if (minutes != 0)
                mpoMinutes->setValue(int(minutes));
        }
    } else {
        mpoAnytime->setChecked(true);
    }
}

void ScheduleElementWriter::weeklyChecked()
{
    mpoPages->setCurrentIndex(ePageWeekly);
    setTimeOptionsEnabled(true);
}

void ScheduleElementWriter::monthlyChecked()
{
    mpoPages->setCurrentIndex(ePageMonthly);
    setTimeOptionsEnabled(true);
}

void ScheduleElementWriter::customChecked()
{
    mpoPages->setCurrentIndex(ePageCalendar);
    setTimeOptionsEnabled(true);
}

void ScheduleElementWriter::manualChecked()
{
    mpoPages->setCurrentIndex(ePageManual);
    setTimeOptionsEnabled(false);
}

// The final call matters when the options are switched on: with Anytime checked it turns the time
// and duration fields off again.
void ScheduleElementWriter::setTimeOptionsEnabled(bool enabled)
{
    for (QWidget* widget : std::initializer_list<QWidget*>{mpoAnytime, mpoScheduled, mpoTime, mpoHours, mpoMinutes,
                                                           mpoStartLabel, mpoDurationLabel})
        widget->setEnabled(enabled);
    setTimeFieldsEnabled(mpoScheduled->isChecked());
}

void ScheduleElementWriter::setTimeFieldsEnabled(bool enabled)
{
    mpoTime->setEnabled(enabled);
    mpoHours->setEnabled(enabled);
    mpoMinutes->setEnabled(enabled);
}

// Like the rule slots, this also runs when its button is switched off; scheduledTimeChecked() then
// follows and enables the fields.
void ScheduleElementWriter::anytimeChecked() { setTimeFieldsEnabled(false); }

void ScheduleElementWriter::scheduledTimeChecked() { setTimeFieldsEnabled(true); }

// Only the Trigger type offers the Manual rule, so choosing Backup Window or Exclude withdraws it.
void ScheduleElementWriter::updateManualTrigger(QAbstractButton* poTrigger)
{
    if (poTrigger == mpoTrigger)
        enableManual();
    else
        disableManual();
}

void ScheduleElementWriter::enableManual()
{
    QTRACE(::Quarn::eTraceApplication, TraceDebug, << "Enabling manual trigger option");
    mpoManual->setEnabled(true);
}

void ScheduleElementWriter::disableManual()
{
    QTRACE(::Quarn::eTraceApplication, TraceDebug, << "Disabling manual trigger option");
    mpoManual->setEnabled(false);
    // A disabled button can still be checked, and makeScheduleElement() would go on using the
    // manual rule. Checking Weekly also switches the page and emits edited(), so an element with
    // the weekly rule follows while editing is on.
    if (mpoManual->isChecked())
        mpoWeekly->setChecked(true);
}

// Rebuilds the list from the .cal files, sorted by name, and selects the one whose name without
// extension equals the argument; without a match "No Calendar" is selected. Refilling moves the
// current index, so it also emits edited() once the edit signals are connected.
void ScheduleElementWriter::loadCalendarFileList(QString const& rsSelectFileName)
{
    mpoCalendars->clear();
    // Stays at index 0 and carries no file name; the save, preview and delete code depend on both.
    mpoCalendars->addItem(tr("No Calendar"));
    QDir const saves(uiSavesPath());
    int selected = 0;
    for (QString const& file : saves.entryList({QStringLiteral("*.cal")}, QDir::Files, QDir::Name)) {
        QString const base = QFileInfo(file).completeBaseName();
        // The text is the name without its last extension, the item data the full file name:
        // "a.b.cal" is shown as "a.b".
        mpoCalendars->addItem(base, file);
        // The item just added is the last one. For the second calendar count() is 3, so its index
        // is 2.
        if (base == rsSelectFileName)
            selected = mpoCalendars->count() - 1;
    }
    mpoCalendars->setCurrentIndex(selected);
    loadCalendarPreview();
}

// Starts from an empty list, so "No Calendar", an invalid file or one without a Calendar entry
// clears the preview instead of leaving old dates in it.
void ScheduleElementWriter::loadCalendarPreview()
{
    QList<QDate> dates;
    QString const file = mpoCalendars->currentData().toString();
    if (mpoCalendars->currentIndex() >= 0 && !file.isEmpty()) {
        Quarn::Config config;
        config.load(uiSavesPath() + QLatin1Char('/') + file, QString());
        Quarn::XmlList list;
        if (config.isValid() && config.get(list, QStringLiteral("Calendar"))) {
            for (Quarn::XmlListIterator item = list.first(); !item.isNull(); item.next())
                dates << QDate::fromString(item.getString(), CALENDAR_DATE_FORMAT);
        }
    }
    mpoPreview->setDates(dates);
}

// The writer gets no parent and so opens as a window of its own. Naming this object as the
// receiver ends the connection if the form is destroyed while the writer is still open. An empty
// name is what New passes.
void ScheduleElementWriter::openCalendarWriter(QString const& name)
{
    auto* const writer = new CalendarWriter(name, nullptr);
    // loadCalendarFileList() is overloaded, so the version taking a name has to be picked; it
    // selects the saved calendar after the refill.
    connect(writer, &CalendarWriter::savedCalendarFile, this,
            qOverload<QString const&>(&ScheduleElementWriter::loadCalendarFileList));
    writer->show();
}

void ScheduleElementWriter::loadCalendarWriter() { openCalendarWriter(QString()); }

// With "No Calendar" selected the item data is empty, so this opens the writer just as New does.
void ScheduleElementWriter::editCalendar()
{
    if (mpoCalendars->currentIndex() >= 0)
        openCalendarWriter(mpoCalendars->currentData().toString());
}

// Refuses when no calendar is selected or when definitions still use it, and asks for confirmation
// only after both checks. A file that has already gone from the disk ends the call without a
// message.
void ScheduleElementWriter::deleteCalendar()
{
    if (mpoCalendars->currentIndex() <= 0) {
        QMessageBox::critical(this, tr("Error"), tr("No calendar currently available or selected"));
        return;
    }
    QString const file = mpoCalendars->currentData().toString();
    QStringList users;
    if (findDefinitionUsers(file, users, true, true)) {
        QString text = tr("The calendar is in use by\n");
        for (QString const& user : users)
            text += user + QLatin1Char('\n');
        QMessageBox::critical(this, tr("Cannot delete calendar"), text);
        return;
    }
    QString const path = uiSavesPath() + QLatin1Char('/') + file;
    if (!QFile::exists(path))
        return;
    // No is the default button, so pressing Enter by habit deletes nothing.
    if (QMessageBox::question(this, tr("Confirm delete"),
                              tr("Are you sure you want to delete %1?").arg(mpoCalendars->currentText()),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes) {
        QFile::remove(path);
        // Called without a name, so the selection falls back to "No Calendar" once the file is
        // gone.
        loadCalendarFileList();
    }
}
