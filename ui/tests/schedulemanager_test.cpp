// The Schedule Manager, its element and calendar editors and the bandwidth
// page, offscreen over a scratch home; what they write is read back by the
// job scheduler's schedule classes.

#include "ui/calendarwriter.h"
#include "ui/displaycalendar.h"
#include "ui/horizontalscheduler.h"
#include "ui/inputdialog.h"
#include "ui/scheduleelementwriter.h"
#include "ui/schedulewriter.h"
#include "ui/deletabletree.h"
#include "ui/uipaths.h"
#include "ui/tests/consoletest.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>

// Stands outside the unnamed namespace, so it has external linkage and can be called from another
// source file. The body is empty because the fixtures below do their own set-up.
void prepareConsoleTests() {}

namespace {

using RulesBuilderTest::HomeEnvironment;

// A file that is absent and one that is empty give the same result, so the tests that care about
// presence ask QFile::exists() as well.
QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The file with the save time of its version line masked: that time is the
// clock's, every other byte is the writer's.
QByteArray savedBytes(QString const& path)
{
    // Each search starts where the one before ended and passes -1 on, so bytes without a version
    // line or a time come back unchanged. The 7 is the length of the text from the blank before
    // "time" up to its opening quote. Golden files are not passed through here, so they must hold
    // the mask themselves to compare equal.
    QByteArray bytes = fileBytes(path);
    qsizetype const version = bytes.indexOf("<version number=");
    qsizetype const at = version < 0 ? -1 : bytes.indexOf(" time=\"", version);
    qsizetype const end = at < 0 ? -1 : bytes.indexOf('"', at + 7);
    if (end > at)
        bytes.replace(at + 7, end - at - 7, "@TIME@");
    return bytes;
}

QByteArray golden(char const* name)
{
    return fileBytes(QStringLiteral(QUARN_SCHEDULE_GOLDEN "/") + QLatin1String(name));
}

void writeFile(QString const& path, QByteArray const& bytes)
{
    // Replaces a file of the same name. The ASSERT returns from this function only, so the test
    // that called it carries on.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Answers modal dialogs: an InputDialog gets mtNames' next name (or is
// cancelled when none is left), a message box the button mfAnswer names for
// its text, else its default. Every box is recorded as "title: text".
struct Dialogs {
    // Used up from the front, one name for each prompt. Once it is empty, a further prompt is
    // cancelled, and some tests rely on that to try the cancelled case.
    QStringList mtNames;
    QStringList mtBoxes;
    // Receives the text of the box, not its title. It may be left unset, and a button the box does
    // not have counts as no answer, so the default is clicked then too.
    std::function<QMessageBox::StandardButton(QString const&)> mfAnswer;
    // Declared last, so it is built after the members its function uses and destroyed before them.
    // The function holds the address of this object, which therefore has to stay where it was
    // made. It returns false for a modal widget that is neither kind of dialog.
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        if (auto* const input = qobject_cast<InputDialog*>(modal)) {
            if (mtNames.isEmpty()) {
                input->cancelButton()->click();
            } else {
                input->lineEdit()->setText(mtNames.takeFirst());
                input->okButton()->click();
            }
            return true;
        }
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        // Title and text are read before the click, while the box is sure to exist, and boxes are
        // recorded in the order they appear.
        mtBoxes << box->windowTitle() + QStringLiteral(": ") + box->text();
        QMessageBox::StandardButton const choice = mfAnswer ? mfAnswer(box->text()) : QMessageBox::NoButton;
        QAbstractButton* button = choice != QMessageBox::NoButton ? box->button(choice) : nullptr;
        // Reached when no answer was given or the box lacks that button. A box without a default
        // gets its first button clicked.
        if (!button)
            button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton()) : box->buttons().value(0);
        button->click();
        return true;
    }};
};

// The texts of a list: each element's top line and its child lines.
QStringList listTexts(DeletableTree* list)
{
    // The row for adding an element is a top-level item too, so it appears as the last entry of an
    // unsaved or a loaded schedule. Only one level of children is read, which is as deep as the
    // list's lines go here.
    QStringList texts;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* const item = list->topLevelItem(row);
        QString line = item->text(0);
        for (int child = 0; child < item->childCount(); ++child)
            line += QStringLiteral(" | ") + item->child(child)->text(0);
        texts << line;
    }
    return texts;
}

CalendarWriter* openCalendarWriter()
{
    // The button that opens the editor hands back no pointer, so the window is searched for among
    // the top-level ones. Hidden editors are passed over, and null means that none is open.
    for (QWidget* const widget : QApplication::topLevelWidgets()) {
        if (auto* const writer = qobject_cast<CalendarWriter*>(widget); writer && writer->isVisible())
            return writer;
    }
    return nullptr;
}

// Enters a date in the calendar editor's date field as a person does: the
// field has the focus, the date is typed and Return ends the edit.
void enterDate(CalendarWriter* writer, QDate date)
{
    // A widget gets the keyboard focus only in an active window, so the window is activated first
    // and the focus waited for. Without it the Return key would reach the field in a state no
    // person could produce. A timeout fails the test but leaves only this function.
    writer->activateWindow();
    QApplication::setActiveWindow(writer);
    writer->dateEdit()->setFocus();
    ASSERT_TRUE(processUntil([writer] { return writer->dateEdit()->hasFocus(); }, 60000));
    writer->dateEdit()->setDate(date);
    QTest::keyClick(writer->dateEdit(), Qt::Key_Return);
}

class ScheduleManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scratch home has to exist before uiSavesPath() is asked, so that the directory made
        // here lies inside it.
        moHome = std::make_unique<HomeEnvironment>();
        ASSERT_TRUE(QDir().mkpath(uiSavesPath()));
    }
    void TearDown() override
    {
        // The tests create their windows without a parent and leave them to this function. They
        // are gathered first and held by QPointer, because deleting one window may delete another
        // that belongs to it, and that pointer is then null. The home goes last, after the windows
        // that use its files.
        QList<QPointer<QWidget>> windows;
        for (QWidget* const widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<ScheduleWriter*>(widget) || qobject_cast<CalendarWriter*>(widget))
                windows << widget;
        }
        for (QPointer<QWidget> const& window : windows)
            delete window.data();
        moHome.reset();
    }

    QString saves() const { return uiSavesPath(); }

    // Builds the five elements of the nightly schedule from the placeholder
    // row, the calendar "Holidays" through the editor's "New".
    void buildNightly(ScheduleWriter* window)
    {
        ScheduleElementWriter* const editor = window->elementEditor();
        // A double click on the last row adds an element and opens it in the editor, so the clicks
        // that follow apply to that new element. The row is asked for each time.
        auto const addElement = [window] { window->itemDoubleClicked(window->placeholder(), 0); };

        // Trigger, weekly Monday to Friday at 07:30 for 1 hour 30.
        addElement();
        // No weekday is clicked for this element: a new one starts as weekly with Monday to Friday
        // ticked, as the expected list shows.
        editor->typeButton(ScheduleElement::eKindTrigger)->click();
        editor->scheduledButton()->click();
        editor->timeEdit()->setTime(QTime(7, 30));
        editor->hoursBox()->setValue(1);
        editor->minutesBox()->setValue(30);

        // Exclude, monthly on the 1st, the 15th and the last day.
        addElement();
        editor->typeButton(ScheduleElement::eKindExclude)->click();
        editor->ruleButton(ScheduleElement::eMonthly)->click();
        // Day 0 is the box for the last day of the month; the list shows it in words after 1 and
        // 15.
        for (int day : {1, 15, 0})
            editor->monthDayBox(day)->click();

        // Backup Window on a new calendar "Holidays".
        addElement();
        editor->ruleButton(ScheduleElement::eCalendarDates)->click();
        editor->newCalendarButton()->click();
        // The editor deletes itself after saving. QPointer turns null when that happens, which the
        // wait below depends on, while a plain pointer would dangle.
        QPointer<CalendarWriter> writer = openCalendarWriter();
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->windowTitle(), QStringLiteral("Add Calendar"));
        writer->nameEdit()->setText(QStringLiteral("Holidays"));
        enterDate(writer, QDate(2099, 12, 25));
        enterDate(writer, QDate(2099, 12, 24));
        // The 25th is entered a second time on purpose: the list must still hold two dates.
        enterDate(writer, QDate(2099, 12, 25));
        ASSERT_EQ(writer->dateList()->count(), 2);
        writer->saveButton()->click();
        ASSERT_TRUE(processUntil([&writer] { return writer.isNull(); }, 60000));
        // The saved calendar becomes the selected one in the element editor, shown without its
        // file extension.
        EXPECT_EQ(editor->calendarCombo()->currentText(), QStringLiteral("Holidays"));

        // A manual trigger "nightly".
        addElement();
        editor->typeButton(ScheduleElement::eKindTrigger)->click();
        editor->ruleButton(ScheduleElement::eManualTrigger)->click();
        editor->keywordEdit()->setText(QStringLiteral("nightly"));
        // QLineEdit sends neither textEdited nor editingFinished for setText(), so the Return key
        // is what ends the entry as a person would.
        QTest::keyClick(editor->keywordEdit(), Qt::Key_Return);

        // An empty weekly element.
        addElement();
        // Monday to Friday start out ticked, so these clicks clear them and leave an element
        // without a day. No type is clicked either, which is why it is listed as a Backup Window.
        for (int day = 1; day <= 5; ++day)
            editor->weekdayBox(day)->click();
    }

    // Held by pointer so that TearDown() can end the home at a chosen moment, after the windows
    // are gone.
    std::unique_ptr<HomeEnvironment> moHome;
};

// The exact texts, including the two blanks after "Weekly:" and the one that ends the duration.
// The same list is expected before saving and after reopening, so a change of wording has to be
// made once, here.
QStringList const NIGHTLY_LIST{
    QStringLiteral("Trigger | Weekly:  Monday, Tuesday, Wednesday, Thursday, Friday of all weeks of the month | "
                   "Start time: 07:30:00 | Duration: 1 hours 30 minutes "),
    QStringLiteral("Exclude | Monthly: day 1, 15, last day of the month"),
    QStringLiteral("Backup Window | Dates defined in Holidays"),
    QStringLiteral("Trigger | Manual trigger with key nightly"),
};

TEST_F(ScheduleManagerTest, BuildsSavesAndReopensTheNightlySchedule)
{
    auto* const window = new ScheduleWriter(QString(), nullptr);
    window->show();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Schedule Manager - Untitled"));
    EXPECT_EQ(listTexts(window->elementList()), QStringList{QStringLiteral("Add Schedule Element")});
    EXPECT_FALSE(window->elementEditor()->isEnabled());

    buildNightly(window);
    // An ASSERT inside buildNightly() ends only that function, so the test has to stop by itself
    // when the schedule was not built.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(listTexts(window->elementList()),
              NIGHTLY_LIST + (QStringList{QStringLiteral("Backup Window | Empty"), QStringLiteral("Add Schedule Element")}));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Schedule Manager - Untitled (Changed)"));

    // saveAs() runs modal dialogs and returns after they are answered, so the answering object has
    // to exist before the call.
    Dialogs dialogs;
    dialogs.mtNames << QStringLiteral("Nightly");
    ASSERT_TRUE(window->saveAs());
    EXPECT_EQ(dialogs.mtBoxes,
              QStringList{QStringLiteral("Warning: This schedule has empty schedule elements which have not been saved")});
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Schedule Manager - Nightly"));
    // Four filled elements, the empty one and the row for adding: saving leaves the empty element
    // out of the file but keeps it in the window.
    EXPECT_EQ(window->elementList()->topLevelItemCount(), 6);
    EXPECT_EQ(savedBytes(saves() + QStringLiteral("/Nightly.sch")).toStdString(), golden("Nightly.sch").toStdString());
    EXPECT_EQ(savedBytes(saves() + QStringLiteral("/Holidays.cal")).toStdString(), golden("Holidays.cal").toStdString());

    auto* const reopened = new ScheduleWriter(QStringLiteral("Nightly"), nullptr);
    // Reopening shows only what was written, so the empty element is gone from this list.
    EXPECT_EQ(listTexts(reopened->elementList()), NIGHTLY_LIST + QStringList{QStringLiteral("Add Schedule Element")});
    EXPECT_EQ(reopened->windowTitle(), QStringLiteral("Schedule Manager - Nightly"));
    EXPECT_FALSE(reopened->isChanged());
    EXPECT_EQ(reopened->currentPath(), saves() + QStringLiteral("/Nightly.sch"));
}

TEST_F(ScheduleManagerTest, NamesOverwriteAndDeletion)
{
    writeFile(saves() + QStringLiteral("/Nightly.sch"), golden("Nightly.sch"));
    writeFile(saves() + QStringLiteral("/Holidays.cal"), golden("Holidays.cal"));
    auto* const window = new ScheduleWriter(QString(), nullptr);
    // Adds one element with its default weekdays, which makes the window changed and gives
    // saveAs() something to write.
    window->itemDoubleClicked(window->placeholder(), 0);

    Dialogs dialogs;
    // A comma breaks the name rule; nothing is written.
    dialogs.mtNames << QStringLiteral("Night,ly");
    // The refused name was the only one supplied, and exactly one box is expected, so the refusal
    // ends the save with a message and no second one.
    EXPECT_FALSE(window->saveAs());
    ASSERT_EQ(dialogs.mtBoxes.size(), 1);
    EXPECT_TRUE(dialogs.mtBoxes.first().startsWith(QStringLiteral("Error: Failed to save schedule Night,ly\nSchedule "
                                                                  "name can only contain")));
    EXPECT_FALSE(QFile::exists(saves() + QStringLiteral("/Night,ly.sch")));
    // An existing name asks; No leaves the file alone.
    dialogs.mtBoxes.clear();
    dialogs.mtNames << QStringLiteral("Nightly");
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::No; };
    EXPECT_FALSE(window->saveAs());
    EXPECT_EQ(dialogs.mtBoxes, QStringList{QStringLiteral("Overwrite: Schedule already exists. Overwrite?")});
    EXPECT_EQ(fileBytes(saves() + QStringLiteral("/Nightly.sch")), golden("Nightly.sch"));
    // A cancelled prompt writes nothing.
    dialogs.mtBoxes.clear();
    // The name list is used up by now, so the prompt is cancelled. The window stays changed
    // because nothing was saved.
    EXPECT_FALSE(window->saveAs());
    EXPECT_TRUE(dialogs.mtBoxes.isEmpty());
    EXPECT_TRUE(window->isChanged());

    // In use by a policy definition: refused with the user named.
    writeFile(saves() + QStringLiteral("/finance.opr"),
              "<root>\n    <Operation type=\"Backup\" schedule=\"Nightly.sch\"/>\n</root>\n");
    // deleteFile() works on the selected name, not on the schedule shown in the window, which is
    // still untitled here.
    window->setSelectedName(QStringLiteral("Nightly"));
    window->deleteFile();
    EXPECT_EQ(dialogs.mtBoxes.last(), QStringLiteral("Delete: The schedule is in use by\nPolicy Definition: finance\n"));
    EXPECT_TRUE(QFile::exists(saves() + QStringLiteral("/Nightly.sch")));

    // The calendar is in use by the schedule.
    ScheduleElementWriter* const editor = window->elementEditor();
    // The window itself holds only a weekly element without a calendar, so the user reported below
    // can only have been found in the saved Nightly.sch.
    editor->loadCalendarFileList(QStringLiteral("Holidays"));
    editor->deleteCalendar();
    EXPECT_EQ(dialogs.mtBoxes.last(), QStringLiteral("Cannot delete calendar: The calendar is in use by\nSchedule: Nightly\n"));
    EXPECT_TRUE(QFile::exists(saves() + QStringLiteral("/Holidays.cal")));

    // Unused: confirmed and removed; the window starts a new schedule.
    QFile::remove(saves() + QStringLiteral("/finance.opr"));
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    window->deleteFile();
    EXPECT_EQ(dialogs.mtBoxes.last(), QStringLiteral("Confirm delete: Are you sure you want to delete this schedule?"));
    EXPECT_FALSE(QFile::exists(saves() + QStringLiteral("/Nightly.sch")));
    EXPECT_FALSE(window->isChanged());
    // One row is left, the one for adding an element, which is the state of a new window.
    EXPECT_EQ(window->elementList()->topLevelItemCount(), 1);
}

// The rules compiler compiles the fixture home, whose backup operation
// names "Nightly", with the schedule and calendar the console wrote: every
// rule set that holds the schedule holds both files unchanged.
TEST(ScheduleRules, TheCompilerCopiesTheScheduleAndItsCalendarUnchanged)
{
    HomeEnvironment home;
    // The fixture is copied first, so that the golden files written after it replace files of the
    // same name and are what the compiler reads.
    RulesBuilderTest::copyHome(home.home());
    writeFile(home.saves() + QStringLiteral("/Nightly.sch"), golden("Nightly.sch"));
    writeFile(home.saves() + QStringLiteral("/Holidays.cal"), golden("Holidays.cal"));
    Compiler compiler(1);
    bool ok = false;
    // The compiler's own output is taken and dropped to keep the test log short. Googletest allows
    // one capture at a time, so it has to be ended by the matching call below before another can
    // begin.
    testing::internal::CaptureStdout();
    QStringList const messages = RulesBuilderTest::reported([&] { ok = compiler.compile(); });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << messages.join(QLatin1Char('\n')).toStdString();
    // Counts the schedules found, since a loop over no files would pass without having compared
    // anything. At least one is asked for, because the number of rule sets depends on the fixture.
    int copies = 0;
    QDirIterator it(home.newRules(), {QStringLiteral("Nightly.sch")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const schedule = it.next();
        ++copies;
        EXPECT_EQ(fileBytes(schedule), golden("Nightly.sch")) << schedule.toStdString();
        // The calendar is looked for beside the schedule, in the same directory, because the
        // schedule refers to it by file name alone.
        EXPECT_EQ(fileBytes(QFileInfo(schedule).path() + QStringLiteral("/Holidays.cal")), golden("Holidays.cal"))
            << schedule.toStdString();
    }
    EXPECT_GE(copies, 1);
}

// The console's reader: what it refuses, and what survives a read and a
// write unedited.
TEST_F(ScheduleManagerTest, ReadingScheduleFiles)
{
    auto const file = [](QByteArray const& elements) {
        return "<quarnxmllist>\n" + elements + "</quarnxmllist>\n";
    };
    auto const element = [](char const* type, QByteArray const& rule) {
        return QByteArray("<item name=\"ScheduleElement\" argtype=\"list\"><item name=\"Type\" argtype=\"single\">"
                          "<value type=\"string\">") +
               type + "</value></item>" + rule + "</item>\n";
    };
    // Day 3 of the month, a rule that is valid by itself, so a case that uses it is refused for
    // its type and not for its rule.
    QByteArray const monthly =
        "<item name=\"MonthlyDays\" argtype=\"list\"><item name=\"3\" argtype=\"single\"><value type=\"bool\">True"
        "</value></item></item>";
    QByteArray const emptyManual = "<item name=\"ManualTrigger\" argtype=\"list\"><item name=\"ActivationName\" "
                                   "argtype=\"single\"><value type=\"string\"></value></item></item>";
    // 5405 seconds are 1 hour, 30 minutes and 5 seconds. The editor has boxes for hours and
    // minutes only, so the last 5 are what a careless rewrite would lose.
    QByteArray const odd = "<item name=\"Time\" argtype=\"single\"><value type=\"string\">23:00:00</value></item>"
                           "<item name=\"Duration\" argtype=\"single\"><value type=\"uint32\">5405</value></item>";
    // mbClean is the expected return value and miElements the number of elements still read. The
    // two are independent: "fallback type" reports a problem and yet gives the one Exclude element
    // after the refused one.
    struct Case {
        char const* mpcName;
        QByteArray mqBytes;
        bool mbClean;
        int miElements;
    } const cases[] = {
        {"empty", file(QByteArray()), true, 0},
        {"missing", QByteArray(), true, 0},
        {"fallback type", file(element("Fallback", monthly) + element("Exclude", monthly)), false, 1},
        {"empty keyword", file(element("Trigger", emptyManual)), false, 0},
        {"no rule", file(element("Trigger", QByteArray())), false, 0},
        {"odd duration", file(element("Trigger", monthly + odd)), true, 1},
    };
    // The order of the cases matters at the end: the last one leaves its file in place, and the
    // odd duration in it is what the window opens after the loop.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcName);
        QString const path = saves() + QStringLiteral("/Read.sch");
        // Removes the file of the case before. For "missing", which has no bytes, nothing is
        // written afterwards, so the reader meets a path without a file and must report that as
        // clean and empty.
        QFile::remove(path);
        if (!c.mqBytes.isEmpty())
            writeFile(path, c.mqBytes);
        QList<ScheduleElementPtr> elements;
        EXPECT_EQ(readScheduleFile(path, elements), c.mbClean);
        EXPECT_EQ(elements.size(), c.miElements);
    }
    // The odd duration (not whole minutes) survives an unedited save.
    auto* const window = new ScheduleWriter(QStringLiteral("Read"), nullptr);
    EXPECT_FALSE(window->isChanged());
    // Adds a second element, so that there is a change to save while the one with the odd duration
    // is never opened in the editor.
    window->itemDoubleClicked(window->placeholder(), 0);
    ASSERT_TRUE(window->writeSchedule());
    QList<ScheduleElementPtr> elements;
    ASSERT_TRUE(readScheduleFile(saves() + QStringLiteral("/Read.sch"), elements));
    ASSERT_EQ(elements.size(), 2);
    EXPECT_EQ(elements.first()->muDuration, 5405u);
    EXPECT_EQ(elements.first()->moStartTime, QTime(23, 0));
    // A file with a refused element opens changed, with what it could read.
    writeFile(saves() + QStringLiteral("/Read.sch"), file(element("Fallback", monthly) + element("Exclude", monthly)));
    auto* const failed = new ScheduleWriter(QStringLiteral("Read"), nullptr);
    // What the window holds differs from the file as soon as an element was refused, so it has to
    // count as changed. The two rows are the Exclude element and the one for adding.
    EXPECT_TRUE(failed->isChanged());
    EXPECT_EQ(failed->elementList()->topLevelItemCount(), 2);
}

// Names from the open dialog's free text never reach a path.
TEST_F(ScheduleManagerTest, NamesFromTheOpenDialogAreCheckedBeforeAnyFileIsTouched)
{
    // One directory above the saves, which is exactly where the name "../victim" with the
    // extension added would lead.
    QString const outside = QDir(saves()).absoluteFilePath(QStringLiteral("../victim.sch"));
    writeFile(outside, golden("Nightly.sch"));
    auto* const window = new ScheduleWriter(QString(), nullptr);
    Dialogs dialogs;
    // Every question would be answered with Yes, so a deletion that got as far as asking would go
    // through. The file surviving shows that the name was refused earlier.
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    bool failed = false;
    QObject::connect(window, &LoadAndSave::openFailed, [&failed] { failed = true; });
    window->setSelectedName(QStringLiteral("../victim"));
    window->openDefinition();
    EXPECT_TRUE(failed);
    EXPECT_EQ(window->elementList()->topLevelItemCount(), 1);
    window->deleteFile();
    EXPECT_TRUE(QFile::exists(outside));
    // One box from opening and one from deleting.
    ASSERT_EQ(dialogs.mtBoxes.size(), 2);
    for (QString const& box : dialogs.mtBoxes)
        EXPECT_TRUE(box.startsWith(QStringLiteral("Error: "))) << box.toStdString();
}

// A save that fails says so; the window stays open and changed.
TEST_F(ScheduleManagerTest, AFailedSaveIsReported)
{
    // A directory takes the place of the file: the name exists, so the question about overwriting
    // comes, but a directory cannot be opened for writing. This works for a user with full rights
    // too, where removing write permission would not.
    ASSERT_TRUE(QDir().mkpath(saves() + QStringLiteral("/Broken.sch")));
    auto* const window = new ScheduleWriter(QString(), nullptr);
    // Tells whether the window was deleted without touching it.
    QPointer<ScheduleWriter> alive(window);
    window->show();
    window->itemDoubleClicked(window->placeholder(), 0);
    Dialogs dialogs;
    dialogs.mtNames << QStringLiteral("Broken");
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    window->saveAsAction()->trigger();
    EXPECT_EQ(dialogs.mtBoxes, (QStringList{QStringLiteral("Overwrite: Schedule already exists. Overwrite?"),
                                            QStringLiteral("Error: Failed to save schedule Broken")}));
    EXPECT_TRUE(window->isChanged());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Schedule Manager - Untitled (Changed)"));
    // Apply on an untitled schedule asks for a name; cancelled, the window stays.
    window->applyButton()->click();
    // The one name was used up by the first save, so the prompt that Apply opens was cancelled.
    EXPECT_TRUE(alive);
    EXPECT_TRUE(alive->isVisible());
}

TEST_F(ScheduleManagerTest, ClosingAChangedWindowAsks)
{
    auto* const window = new ScheduleWriter(QString(), nullptr);
    QPointer<ScheduleWriter> alive(window);
    window->show();
    window->itemDoubleClicked(window->placeholder(), 0);
    window->itemDoubleClicked(window->placeholder(), 0);
    EXPECT_EQ(window->elementList()->topLevelItemCount(), 3);
    Dialogs dialogs;
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::Cancel; };
    window->close();
    EXPECT_TRUE(alive);
    EXPECT_EQ(dialogs.mtBoxes, QStringList{QStringLiteral("Save Changes?: Do you want to save the current schedule?")});
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::No; };
    window->close();
    // No lets the window close without saving. Its deletion may come only with later events, so it
    // is waited for.
    EXPECT_TRUE(processUntil([&alive] { return alive.isNull(); }, 60000));
}

TEST_F(ScheduleManagerTest, ClickingAChildLineOpensItsElement)
{
    auto* const window = new ScheduleWriter(QString(), nullptr);
    window->itemDoubleClicked(window->placeholder(), 0);
    ScheduleElementWriter* const editor = window->elementEditor();
    editor->scheduledButton()->click();
    editor->timeEdit()->setTime(QTime(22, 0));
    window->itemDoubleClicked(window->placeholder(), 0);
    // Rows count from 0: the first element has been left with its time set, and the new second one
    // is being edited.
    EXPECT_EQ(window->editIndex(), 1);
    QTreeWidgetItem* const first = window->elementList()->topLevelItem(0);
    // The two lines are the weekly rule and the start time. No duration was entered, so there is
    // no third line as in the nightly schedule.
    ASSERT_EQ(first->childCount(), 2);
    EXPECT_EQ(first->child(1)->text(0), QStringLiteral("Start time: 22:00:00"));
    window->elementList()->clearSelection();
    // itemClicked() is called directly, so the selection a real click would make first is set by
    // hand.
    first->child(1)->setSelected(true);
    window->itemClicked(first->child(1), 0);
    EXPECT_EQ(window->editIndex(), 0);
    EXPECT_TRUE(editor->isEditing());
    EXPECT_EQ(editor->timeEdit()->time(), QTime(22, 0));
}

// Tests the element editor alone, without a schedule window. Changing a control sends a new
// element through a signal, and the fixture keeps the latest one. Tests change a control and then
// look at mpoLast.
class ElementEditorTest : public ScheduleManagerTest {
protected:
    void SetUp() override
    {
        // The base makes the scratch home first, since the editor looks for calendars there.
        ScheduleManagerTest::SetUp();
        mpoEditor = std::make_unique<ScheduleElementWriter>(nullptr);
        QObject::connect(mpoEditor.get(), &ScheduleElementWriter::addScheduleElement,
                         [this](ScheduleElementPtr element) { mpoLast = element; });
        // The editor sends no elements until editing is started, so without this call mpoLast
        // would stay null.
        mpoEditor->startEditing();
    }
    void TearDown() override
    {
        // Goes before the base ends the home, in the reverse order of SetUp().
        mpoEditor.reset();
        ScheduleManagerTest::TearDown();
    }

    std::unique_ptr<ScheduleElementWriter> mpoEditor;
    ScheduleElementPtr mpoLast;
};

TEST_F(ElementEditorTest, ManualIsOnlyForTriggers)
{
    ScheduleElementWriter* const e = mpoEditor.get();
    // The two start buttons and both labels are greyed, while the time field and the hours box
    // stay enabled. The test holds the editor to exactly this mix.
    e->ruleButton(ScheduleElement::eManualTrigger)->click();
    EXPECT_TRUE(e->timeEdit()->isEnabled());
    EXPECT_FALSE(e->anytimeButton()->isEnabled());
    EXPECT_FALSE(e->scheduledButton()->isEnabled());
    EXPECT_FALSE(e->startLabel()->isEnabled());
    EXPECT_FALSE(e->durationLabel()->isEnabled());
    EXPECT_TRUE(e->hoursBox()->isEnabled());
    for (int kind : {ScheduleElement::eKindExclude, ScheduleElement::eKindBackupWindow}) {
        // The round before leaves this button disabled, and click() does nothing on a disabled
        // button, so it is enabled again for each kind.
        e->ruleButton(ScheduleElement::eManualTrigger)->setEnabled(true);
        e->typeButton(ScheduleElement::eKindTrigger)->click();
        e->ruleButton(ScheduleElement::eManualTrigger)->click();
        e->typeButton(kind)->click();
        // Leaving Trigger while the manual rule is chosen has to pick another rule, as the other
        // kinds do not allow it; the editor falls back to weekly.
        EXPECT_TRUE(e->ruleButton(ScheduleElement::eWeekly)->isChecked()) << kind;
        EXPECT_FALSE(e->ruleButton(ScheduleElement::eManualTrigger)->isEnabled()) << kind;
    }
    e->typeButton(ScheduleElement::eKindTrigger)->click();
    EXPECT_TRUE(e->ruleButton(ScheduleElement::eManualTrigger)->isEnabled());
}

TEST_F(ElementEditorTest, ElementsMadeFromTheControls)
{
    ScheduleElementWriter* const e = mpoEditor.get();
    // Nothing was loaded into this editor, so no weekday is ticked and one click gives Tuesday
    // alone. An element added in the schedule window starts with Monday to Friday instead.
    e->weekdayBox(2)->click();
    ASSERT_TRUE(mpoLast);
    EXPECT_EQ(mpoLast->mtValues, QStringList{QStringLiteral("2")});
    EXPECT_TRUE(mpoLast->mtWeeks.isEmpty());
    e->weekBox(0)->click();
    EXPECT_EQ(mpoLast->mtWeeks, QStringList{QStringLiteral("0")});
    // No calendar: no value, described as empty and never written.
    e->ruleButton(ScheduleElement::eCalendarDates)->click();
    EXPECT_EQ(mpoLast->miRecurrence, ScheduleElement::eCalendarDates);
    // The scratch home has no calendar, so there is nothing to select and the list of values stays
    // empty.
    EXPECT_TRUE(mpoLast->mtValues.isEmpty());
    EXPECT_EQ(recurrenceText(mpoLast), QStringLiteral("Empty"));
    EXPECT_TRUE(isEmptyScheduleElement(mpoLast));
    // A manual trigger left without a keyword is empty too.
    e->ruleButton(ScheduleElement::eManualTrigger)->click();
    // One empty string, not an empty list as with the calendar above. isEmptyScheduleElement() has
    // to accept both forms, or a trigger without a keyword would be written.
    EXPECT_EQ(mpoLast->mtValues, QStringList{QString()});
    EXPECT_TRUE(isEmptyScheduleElement(mpoLast));
    // Loading produces nothing while editing is off.
    e->stopEditing();
    // Cleared so that any element sent while showing the next one would be noticed.
    mpoLast.reset();
    ScheduleElementPtr weekly(new ScheduleElement);
    weekly->mtValues = QStringList{QStringLiteral("1")};
    e->showElement(weekly);
    EXPECT_FALSE(mpoLast);
}

TEST_F(ElementEditorTest, DurationsAreShownInHoursAndMinutes)
{
    // Seconds beyond whole minutes are dropped, not rounded: 90 seconds show as 0 hours and 1
    // minute, and 45 seconds as nothing at all.
    struct Case {
        unsigned muSeconds;
        int miHours;
        int miMinutes;
    } const cases[] = {{5400, 1, 30}, {90, 0, 1}, {45, 0, 0}, {7200, 2, 0}};
    for (Case const& c : cases) {
        ScheduleElementPtr element(new ScheduleElement);
        element->mtValues = QStringList{QStringLiteral("1")};
        element->moStartTime = QTime(1, 2, 3);
        element->muDuration = c.muSeconds;
        mpoEditor->loadScheduleElement(element);
        EXPECT_EQ(mpoEditor->hoursBox()->value(), c.miHours) << c.muSeconds;
        EXPECT_EQ(mpoEditor->minutesBox()->value(), c.miMinutes) << c.muSeconds;
        // An element with a start time must select the scheduled button, not the one for any time.
        EXPECT_TRUE(mpoEditor->scheduledButton()->isChecked());
    }
}

TEST_F(ElementEditorTest, DeletingWithoutACalendarIsRefused)
{
    Dialogs dialogs;
    mpoEditor->ruleButton(ScheduleElement::eCalendarDates)->click();
    mpoEditor->deleteCalendarButton()->click();
    EXPECT_EQ(dialogs.mtBoxes, QStringList{QStringLiteral("Error: No calendar currently available or selected")});
}

TEST_F(ElementEditorTest, ThePreviewShowsTheCalendarsFirstDate)
{
    writeFile(saves() + QStringLiteral("/Holidays.cal"), golden("Holidays.cal"));
    mpoEditor->loadCalendarFileList(QStringLiteral("Holidays"));
    DisplayCalendar* const preview = mpoEditor->calendarPreview();
    // The dates keep the order of the file, so the 25th comes before the 24th, and the first one
    // listed is selected although it is the later day.
    EXPECT_EQ(preview->dates(), (QList<QDate>{QDate(2099, 12, 25), QDate(2099, 12, 24)}));
    EXPECT_EQ(preview->selectedDate(), QDate(2099, 12, 25));
    EXPECT_EQ(preview->monthShown(), 12);
    // Three colours are told apart: a day of the calendar, an ordinary day of the month shown, and
    // 1 January, which belongs to the next month but can be asked for in the December grid.
    EXPECT_EQ(preview->cellBrush(QDate(2099, 12, 24)).color(), QColor(70, 135, 200));
    EXPECT_EQ(preview->cellBrush(QDate(2099, 12, 23)).color(), QColor(255, 255, 255));
    EXPECT_EQ(preview->cellBrush(QDate(2100, 1, 1)).color(), QColor(242, 242, 242));
}

// The calendar editor opened on "Holidays" and renamed to another calendar's
// name asks before it overwrites; No leaves both files as they were.
TEST_F(ScheduleManagerTest, ARenamedCalendarAsksBeforeOverwriting)
{
    QString const holidays = saves() + QStringLiteral("/Holidays.cal");
    QString const other = saves() + QStringLiteral("/Other.cal");
    writeFile(holidays, golden("Holidays.cal"));
    // One date differs from Holidays.cal, so an overwrite would change the bytes and be noticed.
    QByteArray const otherBytes = golden("Holidays.cal").replace("20991224", "20991231");
    writeFile(other, otherBytes);
    auto* const writer = new CalendarWriter(QStringLiteral("Holidays.cal"), nullptr);
    EXPECT_TRUE(writer->isEditMode());
    EXPECT_EQ(writer->windowTitle(), QStringLiteral("Edit Calendar"));
    EXPECT_EQ(writer->dateList()->count(), 2);
    Dialogs dialogs;
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::No; };
    EXPECT_FALSE(writer->saveCalendar(QStringLiteral("Other")));
    EXPECT_EQ(dialogs.mtBoxes, QStringList{QStringLiteral("Overwrite: Calendar already exists. Overwrite?")});
    EXPECT_EQ(fileBytes(holidays), golden("Holidays.cal"));
    EXPECT_EQ(fileBytes(other), otherBytes);
    // Its own file is saved again without a question.
    dialogs.mtBoxes.clear();
    // The answer is still set to No, so a question would make this save fail as well as leave a
    // box behind.
    EXPECT_TRUE(writer->saveCalendar(QStringLiteral("Holidays")));
    EXPECT_TRUE(dialogs.mtBoxes.isEmpty());
    // A name ending in ".cal" breaks the name rule.
    EXPECT_FALSE(writer->saveCalendar(QStringLiteral("Other.cal")));
    ASSERT_EQ(dialogs.mtBoxes.size(), 1);
    EXPECT_TRUE(dialogs.mtBoxes.first().startsWith(QStringLiteral("Error: Failed to save calendar Other.cal\n")));
    delete writer;
}

TEST_F(ScheduleManagerTest, ADuplicateDateStillMarksTheCalendarChanged)
{
    writeFile(saves() + QStringLiteral("/Holidays.cal"), golden("Holidays.cal"));
    auto* const writer = new CalendarWriter(QStringLiteral("Holidays"), nullptr);
    writer->show();
    EXPECT_FALSE(writer->isChanged());
    enterDate(writer, QDate(2099, 12, 24));
    EXPECT_EQ(writer->dateList()->count(), 2);
    // The count stays at two, yet the entry counts as a change: what marks the calendar changed is
    // the edit, not a difference in the list.
    EXPECT_TRUE(writer->isChanged());
    Dialogs dialogs;
    dialogs.mfAnswer = [](QString const&) { return QMessageBox::Cancel; };
    // Cancel gives false, which tells the caller not to go on with what it was about to do.
    EXPECT_FALSE(writer->askSaveChanges());
    EXPECT_EQ(dialogs.mtBoxes, QStringList{QStringLiteral("Save Changes?: Do you want to save the changes to Holidays")});
    delete writer;
}

// Adds nothing to the fixture; it gives the bandwidth page's tests a suite name of their own on
// the same scratch home.
class BandwidthPageTest : public ScheduleManagerTest {};

TEST_F(BandwidthPageTest, NewPageDefaultsAndSignals)
{
    // A leftover temporary schedule in the home's tmp directory, which creating and laying out the
    // page has to clear away.
    QString const stale = Quarn::FixedPath::tmp() + QStringLiteral("/old.schtmp");
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::tmp()));
    writeFile(stale, "x");
    // Taken before the page is created, so that the default start can be measured from a moment
    // that is not later than the page's own.
    QTime const before = QTime::currentTime();
    HorizontalScheduler page(QString(), nullptr);
    page.setInitialLayout();
    EXPECT_FALSE(QFile::exists(stale));
    int changes = 0;
    // Connected after the initial layout, so the values set while building the page are not
    // counted.
    QObject::connect(&page, &HorizontalScheduler::scheduleChanged, [&changes] { ++changes; });

    auto* const defaultValue = page.findChild<QSpinBox*>(QStringLiteral("ScheduleDefaultBandwidth"));
    auto* const defaultUnit = page.findChild<QComboBox*>(QStringLiteral("ScheduleDefaultBandwidthUnit"));
    auto* const throttle = page.findChild<QCheckBox*>(QStringLiteral("ScheduleFullBandwidth"));
    auto* const custom = page.findChild<QSpinBox*>(QStringLiteral("ScheduleBandwidth"));
    auto* const start = page.findChild<QTimeEdit*>(QStringLiteral("ScheduleStartTime"));
    auto* const hours = page.findChild<QSpinBox*>(QStringLiteral("ScheduleDurationHour"));
    auto* const minutes = page.findChild<QSpinBox*>(QStringLiteral("ScheduleDurationMinute"));
    // findChild() returns null for an unknown object name, so all the controls are checked before
    // the first one is used.
    ASSERT_TRUE(defaultValue && defaultUnit && throttle && custom && start && hours && minutes);
    EXPECT_TRUE(page.findChild<QListWidget*>(QStringLiteral("GeneralList")));
    EXPECT_EQ(defaultValue->value(), 1000);
    EXPECT_EQ(defaultUnit->currentText(), QStringLiteral("Kb/s"));
    EXPECT_FALSE(defaultValue->isEnabled());
    EXPECT_FALSE(defaultUnit->isEnabled());
    EXPECT_EQ(custom->value(), 40);
    // The default start is a time of day: half an hour ahead of 23:40 is
    // 00:10 on the next day.
    int ahead = before.secsTo(start->time());
    // Across midnight the difference is negative: from 23:40 to 00:10 it is 600 minus 85200, or
    // -84600, and adding a day's 86400 seconds gives the expected 1800.
    if (ahead < 0)
        ahead += 24 * 3600;
    // One second less than half an hour is accepted, and up to a minute more for a slow start of
    // the page.
    EXPECT_TRUE(ahead >= 1799 && ahead <= 1800 + 60) << ahead;
    EXPECT_EQ(hours->value(), 0);
    EXPECT_EQ(minutes->value(), 30);
    EXPECT_EQ(minutes->suffix(), QStringLiteral("  minutes"));

    start->setTime(start->time().addSecs(60));
    // The start time describes a row that is yet to be added, so changing it alone leaves the
    // schedule as it was.
    EXPECT_EQ(changes, 0);
    throttle->click();
    EXPECT_TRUE(defaultValue->isEnabled());
    EXPECT_EQ(changes, 1);
    // QSpinBox signals only a real change of value, so the new number has to differ from the
    // default of 1000.
    defaultValue->setValue(500);
    EXPECT_EQ(changes, 2);
    defaultUnit->setCurrentIndex(1);
    EXPECT_EQ(changes, 3);
}

// A schedule written through the page reads back into the same rows.
TEST_F(BandwidthPageTest, WrittenScheduleReadsBackIntoTheSameRows)
{
    ASSERT_TRUE(QDir().mkpath(saves() + QStringLiteral("/schedules")));
    QString const path = HorizontalScheduler::scheduleFilePath(QStringLiteral("{node-7}"));
    EXPECT_EQ(path, saves() + QStringLiteral("/schedules/schedule{node-7}.sch"));
    // Kept outside the block, so that the first page is gone before the second one reads. Only the
    // file can then carry the rows over.
    QStringList rows;
    {
        HorizontalScheduler page(QString(), nullptr);
        page.setInitialLayout();
        int changes = 0;
        QObject::connect(&page, &HorizontalScheduler::scheduleChanged, [&changes] { ++changes; });
        page.findChild<QCheckBox*>(QStringLiteral("ScheduleFullBandwidth"))->click();
        page.findChild<QSpinBox*>(QStringLiteral("ScheduleDefaultBandwidth"))->setValue(200);
        page.findChild<QCheckBox*>(QStringLiteral("ScheduleMon"))->setChecked(true);
        page.findChild<QCheckBox*>(QStringLiteral("ScheduleWed"))->setChecked(true);
        page.findChild<QTimeEdit*>(QStringLiteral("ScheduleStartTime"))->setTime(QTime(9, 0));
        QPushButton* add = nullptr;
        // The button is found by its text, and the pointer stays null if none matches.
        for (QPushButton* const button : page.findChildren<QPushButton*>()) {
            if (button->text() == QLatin1String("Add"))
                add = button;
        }
        ASSERT_TRUE(add);
        // The clicks and values above have already been counted. Starting from 0 shows that one
        // Add sends one signal, even with two days ticked.
        changes = 0;
        add->click();
        EXPECT_EQ(changes, 1);
        page.findChild<QCheckBox*>(QStringLiteral("ScheduleFri"))->setChecked(true);
        page.findChild<QTimeEdit*>(QStringLiteral("ScheduleStartTime"))->setTime(QTime(18, 30));
        page.findChild<QComboBox*>(QStringLiteral("ScheduleBandwidthUnit"))->setCurrentIndex(1);
        add->click();
        auto* const list = page.findChild<QListWidget*>(QStringLiteral("GeneralList"));
        // At least two rows, because the test does not depend on how the page splits several days
        // into rows or whether earlier days stay ticked.
        ASSERT_GE(list->count(), 2);
        ASSERT_TRUE(page.saveSchedule(path));
        for (int row = 0; row < list->count(); ++row)
            rows << list->item(row)->text();
    }
    HorizontalScheduler reread(QString(), nullptr);
    reread.setInitialLayout();
    ASSERT_TRUE(reread.loadSchedule(path));
    auto* const list = reread.findChild<QListWidget*>(QStringLiteral("GeneralList"));
    QStringList back;
    for (int row = 0; row < list->count(); ++row)
        back << list->item(row)->text();
    // Compares text and order, so a row that comes back in another place fails as well.
    EXPECT_EQ(back, rows);
    // The limit and its default value are not part of the rows, so they are checked on their own.
    EXPECT_TRUE(reread.findChild<QCheckBox*>(QStringLiteral("ScheduleFullBandwidth"))->isChecked());
    EXPECT_EQ(reread.findChild<QSpinBox*>(QStringLiteral("ScheduleDefaultBandwidth"))->value(), 200);
}

} // namespace
