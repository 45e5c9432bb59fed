/*
 * Edits one calendar as a list widget of dates and writes it to a file in the saves folder. The
 * rows' text is the data itself: loading turns file dates into text and saving parses the text
 * back, so both sides must use the same text form. Each way of closing the window passes through
 * closeEvent, which asks about unsaved changes as long as mbChanged is set.
 */
#include "ui/calendarwriter.h"

#include "ui/inputdialog.h"
#include "ui/uipaths.h"

#include "baselibrary/config.h"

#include <QCalendarWidget>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString const CALENDAR_EXTENSION = QStringLiteral(".cal");
QString const FILE_DATE_FORMAT = QStringLiteral("yyyyMMdd");

// Adds the extension unless it is there already. "Work" and "Work.cal" give the same path, but the
// test minds case, so "Work.CAL" becomes "Work.CAL.cal".
QString calendarPath(QString const& name)
{
    QString path = uiSavesPath() + QLatin1Char('/') + name;
    if (!name.endsWith(CALENDAR_EXTENSION, Qt::CaseSensitive))
        path += CALENDAR_EXTENSION;
    return path;
}

// The entered name comes back through the reference; false means the dialog was cancelled and the
// name should not be used.
bool askName(QWidget* parent, QString& name)
{
    InputDialog dialog(parent, QObject::tr("Enter a name for this calendar"), name, QString());
    return dialog.exec() == QDialog::Accepted;
}

} // namespace

// The child widgets are deleted later by the QWidget base class, when the members declared here
// are already gone. Without the disconnects, a signal sent at that point would call addDateToList
// on a half-destroyed object.
CalendarWriter::~CalendarWriter()
{
    // Losing the focus while the window goes ends the date field's edit.
    mpoDate->disconnect(this);
    mpoDate->calendarWidget()->disconnect(this);
}

CalendarWriter::CalendarWriter(QString name, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DynamicWidget"));
    setWindowModality(Qt::ApplicationModal);
    // An accepted close deletes the window, so nobody may use a pointer to it afterwards.
    setAttribute(Qt::WA_DeleteOnClose);

    mpoName = new QLineEdit(this);
    mpoDate = new DateSpinBox(this);
    mpoDate->setCalendarPopup(true);
    // Keeps days before today from being entered. Dates loaded from a file go straight into the
    // list and are not held to this limit.
    mpoDate->setMinimumDate(QDate::currentDate());
    mpoDates = new QListWidget(this);
    mpoDates->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mpoRemove = new QPushButton(tr("Remove Date"), this);
    mpoSave = new QPushButton(tr("Save"), this);
    mpoCancel = new QPushButton(tr("Cancel"), this);

    auto* const nameRow = new QHBoxLayout;
    nameRow->addWidget(new QLabel(tr("Name"), this));
    nameRow->addWidget(mpoName);
    auto* const frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* const grid = new QGridLayout(frame);
    grid->addWidget(new QLabel(tr("Date"), frame), 0, 0);
    grid->addWidget(mpoDate, 0, 1);
    grid->addWidget(new QLabel(tr("Current Dates"), frame), 1, 0, Qt::AlignTop);
    grid->addWidget(mpoDates, 1, 1);
    grid->addWidget(mpoRemove, 1, 2, Qt::AlignTop);
    auto* const buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(mpoSave);
    buttons->addWidget(mpoCancel);
    auto* const layout = new QVBoxLayout(this);
    layout->addLayout(nameRow);
    layout->addWidget(frame);
    layout->addLayout(buttons);

    // Cancel closes the window like any other way of closing it, so unsaved changes are still
    // asked about.
    connect(mpoCancel, &QPushButton::clicked, this, &QWidget::close);
    connect(mpoDate, &QDateEdit::editingFinished, this, &CalendarWriter::addDateToList);
    connect(mpoDate->calendarWidget(), &QCalendarWidget::clicked, this, &CalendarWriter::addDateToList);
    connect(mpoRemove, &QPushButton::clicked, this, &CalendarWriter::removeDates);
    connect(mpoSave, &QPushButton::clicked, this, &CalendarWriter::saveClicked);

    if (name.isEmpty()) {
        setWindowTitle(tr("Add Calendar"));
    } else {
        // Takes the name with or without its extension, and shows it without. Chopping first keeps
        // loadFile below from being given the extension twice.
        if (name.endsWith(CALENDAR_EXTENSION, Qt::CaseSensitive))
            name.chop(CALENDAR_EXTENSION.size());
        mpoName->setText(name);
        loadFile(name + CALENDAR_EXTENSION);
        setWindowTitle(tr("Edit Calendar"));
        mbEditMode = true;
        msOpenedPath = calendarPath(name);
    }
    mbChanged = false;
}

// Expects a file name with its extension, relative to the saves folder. A file that cannot be read
// or has no "Calendar" list adds no rows.
void CalendarWriter::loadFile(QString const& rsFilename)
{
    if (rsFilename.isEmpty())
        return;
    Quarn::Config config;
    config.load(uiSavesPath() + QLatin1Char('/') + rsFilename, QString());
    Quarn::XmlList dates;
    if (config.isValid() && config.get(dates, QStringLiteral("Calendar"))) {
        for (Quarn::XmlListIterator item = dates.first(); !item.isNull(); item.next()) {
            QDate const date = QDate::fromString(item.getString(), FILE_DATE_FORMAT);
            mpoDates->addItem(date.toString(Qt::TextDate));
        }
    }
    mbChanged = false;
}

void CalendarWriter::addDateToList()
{
    // editingFinished comes on Enter and also when the field loses the focus. The focus test lets
    // Enter through, the visibility test lets a click in the popup calendar through, and merely
    // leaving the field adds nothing.
    if (!mpoDate->hasFocus() && !mpoDate->calendarWidget()->isVisible())
        return;
    QDate const date = mpoDate->date();
    if (!date.isValid())
        return;
    QString const text = date.toString(Qt::TextDate);
    // The text form is the same for the same day, so an exact text match is enough to keep a date
    // from being listed twice.
    if (mpoDates->findItems(text, Qt::MatchExactly).isEmpty())
        mpoDates->addItem(text);
    mbChanged = true;
}

void CalendarWriter::removeDates()
{
    // Deleting a QListWidgetItem also takes it out of its list. selectedItems returns a list of
    // its own, so the deletions do not disturb the loop.
    qDeleteAll(mpoDates->selectedItems());
    mbChanged = true;
}

void CalendarWriter::saveClicked()
{
    QString name = mpoName->text();
    if (name.isEmpty() && !askName(this, name))
        return;
    // The window stays open if saving fails or is declined. After a good save mbChanged is false,
    // so close does not ask again.
    if (saveCalendar(name))
        close();
}

// Returns true only once the file is written; callers use that to decide whether the window may
// close. The checks run from the name to the path to the file, and nothing is written until all
// have passed.
bool CalendarWriter::saveCalendar(QString const& name)
{
    if (name.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Calendar name is empty"));
        return false;
    }
    if (containsSpecialCharacters(name)) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Failed to save calendar %1\nCalendar name can only contain the following "
                                 "characters: A-Z a-z 0-9 ( ) - _ + = ~ @ , and space")
                                  .arg(name));
        return false;
    }
    QString const path = calendarPath(name);
    // Only the file this window was opened on is replaced without a word: a
    // rename onto another calendar's name must not replace it unseen.
    if (QFile::exists(path) && path != msOpenedPath &&
        QMessageBox::question(this, tr("Overwrite"), tr("Calendar already exists. Overwrite?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return false;
    Quarn::Config config(path, QString());
    if (!config.isValid())
        return false;
    Quarn::XmlList dates;
    for (int row = 0; row < mpoDates->count(); ++row) {
        // Turns the row's text back into a date for the file. The file form pads month and day to
        // two digits, so 5 March ends in 0305.
        QDate const date = QDate::fromString(mpoDates->item(row)->text(), Qt::TextDate);
        dates.set(QStringLiteral("Date"), date.toString(FILE_DATE_FORMAT), Quarn::XmlList::eSetCreate);
    }
    // The old list is removed first, so that the file ends up with just the one now built.
    config.remove(QStringLiteral("Calendar"));
    config.set(QStringLiteral("Calendar"), dates, Quarn::XmlList::eSetCreate);
    if (!config.save())
        return false;
    Q_EMIT savedCalendarFile(QFileInfo(path).completeBaseName());
    mbChanged = false;
    return true;
}

// Answers whether the window may go: true if nothing changed, if the user says No, or if the save
// asked for succeeds. Cancel, a cancelled name prompt and a failed save all give false, so no edit
// is lost by accident.
bool CalendarWriter::askSaveChanges()
{
    if (!mbChanged)
        return true;
    QString const name = mpoName->text();
    QString const text = name.isEmpty() ? tr("Do you want to save the current calendar?")
                                        : tr("Do you want to save the changes to %1").arg(name);
    QMessageBox::StandardButton const answer =
        QMessageBox::question(this, tr("Save Changes?"), text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                              QMessageBox::Yes);
    if (answer == QMessageBox::No)
        return true;
    if (answer != QMessageBox::Yes)
        return false;
    if (name.isEmpty()) {
        QString entered;
        if (!askName(this, entered))
            return false;
        return saveCalendar(entered);
    }
    return saveCalendar(name);
}

void CalendarWriter::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open and, with it, the object alive.
    if (askSaveChanges())
        event->accept();
    else
        event->ignore();
}
