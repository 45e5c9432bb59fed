// The log record model, its table, the export and purge dialogs, the
// attachment viewer and the frame accessors, in-process over a scratch home.

#include "ui/contextmenutable.h"
#include "ui/exportlog.h"
#include "ui/filebox.h"
#include "ui/logadminfunc.h"
#include "ui/guisettings.h"
#include "ui/logmsgmodel.h"
#include "ui/logmsgviewer.h"
#include "ui/querybuilderwidget.h"
#include "ui/querytermwidget.h"
#include "ui/reportviewer.h"
#include "ui/tabbedframe.h"
#include "ui/tests/consoletest.h"
#include "ui/titledframe.h"
#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/results.h"

#include <boost/make_shared.hpp>

#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QDomElement>
#include <QFile>
#include <QGroupBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

// Points at the scratch home that prepareConsoleTests keeps in a static. It owns nothing and is
// null until that function has run, so the tests that build output paths from it depend on that
// call.
QTemporaryDir* gpoHome = nullptr;

// The tests read the field file of the source tree, so a change to its fields must be matched by
// the ids below and by the column counts of seven in the tests.
QString fieldsFile()
{
    return QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/logfields.cfg");
}

// Makes the parent folders first, so callers can name a file in a folder that does not exist yet.
// True means that the file opened and write took every byte; the file is closed on return, ready
// for a reader.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, so comparing with non-empty expected bytes also
// catches a missing file.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Field ids of the shipped logfields.cfg.
enum { eSeq = 1, eDate = 2, eSource = 4, eCategory = 5, eLevel = 6, eLog = 7, eErrorClear = 8, eHistorical = 11,
       // These ids are the keys of mtValues. They are not column numbers; ModelFixture::column
       // translates between the two.
       eImmutable = 12, eFiles = 13 };

// Makes a record with four fields filled, all as text. The result is a shared pointer, so a test
// can add further fields before or after handing it to the model and can later compare it by
// identity.
LogMsgObjectPtr record(QString const& seq, QString const& level, QString const& log = QString(),
                       QString const& source = QStringLiteral("nodeA@0001"))
{
    LogMsgObjectPtr entry = LogMsgObjectPtr::create();
    entry->mtValues.insert(eSeq, seq);
    entry->mtValues.insert(eLevel, level);
    entry->mtValues.insert(eLog, log);
    entry->mtValues.insert(eSource, source);
    return entry;
}

// Lists the sequence numbers in the model's own row order, with no sorting proxy between, so a
// test can check where rows were inserted.
QStringList sequences(LogMsgModel const& model)
{
    QStringList found;
    for (int row = 0; row < model.rowCount(); ++row)
        found << model.logAt(row)->mtValues.value(eSeq);
    return found;
}

// QIcon has no equality operator, so icons are compared as 16 by 16 images. A variant that holds
// no icon gives a null image.
QImage iconImage(QVariant const& icon)
{
    return icon.value<QIcon>().pixmap(16, 16).toImage();
}

// The name must begin with a slash, because it is added directly to the images folder.
QImage fileImage(char const* name)
{
    return QIcon(imagesPath() + QLatin1String(name)).pixmap(16, 16).toImage();
}

// Each test gets a new fixture and so starts with an empty model. The field data is declared first
// because members are built in that order and the model takes it.
struct ModelFixture : ::testing::Test {
    LogFieldDataPtr mpoFields = LogFieldDataPtr(new LogFieldData(fieldsFile()));
    LogMsgModel moModel{mpoFields};
    // Gives the place of a field among the displayed ones, or -1 when the field is not displayed.
    // Looking it up keeps the tests free of fixed column numbers.
    int column(int fieldId) const { return static_cast<int>(mpoFields->displayableFields().indexOf(fieldId)); }
};

} // namespace

// Sets up the process before the tests use any path. The environment is set first, then the fixed
// paths are initialised, and only then are the images copied to where imagesPath points. The
// static directory lasts until the program ends, when it removes its folder.
void prepareConsoleTests()
{
    static QTemporaryDir home;
    gpoHome = &home;
    qputenv("QUARN_HOME", home.path().toUtf8());
    qputenv("QUARN_REGISTRY", (home.path() + QStringLiteral("/registry.cfg")).toUtf8());
    Quarn::FixedPath::initialize();
    // The console's images, as the build made them.
    QDir const images(QStringLiteral(QUARN_GUI_RESOURCES) + QStringLiteral("/images"));
    // Copies just the images whose names begin with LV_, which are the ones the icon checks load.
    // writeFile creates the target folder with the first of them.
    for (QString const& name : images.entryList({QStringLiteral("LV_*.png")}, QDir::Files))
        writeFile(imagesPath() + QLatin1Char('/') + name, readFile(images.filePath(name)));
}

// Prepending puts each record at the top in turn, so 11, 12, 13 ends as 13, 12, 11 above the older
// rows. Appending keeps the order given.
TEST_F(ModelFixture, PrependReversesAppendKeepsOrderAndEmptyListsDoNothing)
{
    // The spy shows that an empty list not only returns false but also announces no insertion to
    // the views.
    QSignalSpy inserted(&moModel, &QAbstractItemModel::rowsInserted);
    EXPECT_FALSE(moModel.appendLogs({}));
    EXPECT_FALSE(moModel.prependLogs({}));
    EXPECT_EQ(inserted.count(), 0);
    ASSERT_TRUE(moModel.appendLogs({record("1", "2"), record("2", "2")}));
    ASSERT_TRUE(moModel.prependLogs({record("11", "2"), record("12", "2"), record("13", "2")}));
    EXPECT_EQ(sequences(moModel), (QStringList{"13", "12", "11", "1", "2"}));
    ASSERT_TRUE(moModel.appendLogs({record("21", "2"), record("22", "2")}));
    EXPECT_EQ(sequences(moModel), (QStringList{"13", "12", "11", "1", "2", "21", "22"}));
}

TEST_F(ModelFixture, RemoveRowsChecksItsRange)
{
    moModel.appendLogs({record("1", "2"), record("2", "2"), record("3", "2"), record("4", "2")});
    // Rows 2 to 4 are asked for and the last row is 3, so the whole call is refused instead of
    // being cut to fit. A negative start and a zero count are refused too.
    EXPECT_FALSE(moModel.removeRows(2, 3));
    EXPECT_FALSE(moModel.removeRows(-1, 1));
    EXPECT_FALSE(moModel.removeRows(0, 0));
    EXPECT_EQ(moModel.rowCount(), 4);
    // Start 1 plus count 3 is 4, exactly the row count, so this is the largest range allowed from
    // row 1.
    EXPECT_TRUE(moModel.removeRows(1, 3));
    EXPECT_EQ(sequences(moModel), QStringList{"1"});
}

// Four records cover the cases: a plain error, an immutable record with an unknown level, a
// historical error, and one whose level is not a number.
TEST_F(ModelFixture, CellsIconsColoursAndSortKeys)
{
    ASSERT_EQ(moModel.columnCount(), 7);
    EXPECT_EQ(moModel.headerData(column(eSeq), Qt::Horizontal).toString(), QStringLiteral("Sequence Number"));
    EXPECT_FALSE(moModel.headerData(0, Qt::Vertical).isValid());
    LogMsgObjectPtr error = record("42", "4", "disk full");
    error->mtValues.insert(eDate, QStringLiteral("86400"));
    LogMsgObjectPtr locked = record("1234567890", "7");
    locked->mtValues.insert(eImmutable, QStringLiteral("1"));
    LogMsgObjectPtr historical = record("3", "4");
    historical->mtValues.insert(eHistorical, QStringLiteral("1"));
    LogMsgObjectPtr odd = record("4", "x");
    moModel.appendLogs({error, locked, historical, odd});

    // Addresses a cell by row and field id, so the checks below hold wherever the column stands.
    auto cell = [&](int row, int field, int role = Qt::DisplayRole) {
        return moModel.data(moModel.index(row, column(field)), role);
    };
    // The number is padded with zeros to nine digits, so 42 shows as 000000042, while the ten
    // digits of the next record are left whole.
    EXPECT_EQ(cell(0, eSeq).toString(), QStringLiteral("000000042"));
    EXPECT_EQ(cell(1, eSeq).toString(), QStringLiteral("1234567890"));
    // The cell shows the part before the @ sign. The sort role further down still gives the full
    // nodeA@0001.
    EXPECT_EQ(cell(0, eSource).toString(), QStringLiteral("nodeA"));
    EXPECT_EQ(cell(0, eLevel).toString(), QString());
    // The icon stands for the level; its tip names it.
    EXPECT_EQ(cell(0, eLevel, Qt::ToolTipRole).toString(), QStringLiteral("Error"));
    // A level of x has no name to show, so there is no tip at all, not an empty one.
    EXPECT_FALSE(cell(3, eLevel, Qt::ToolTipRole).isValid());
    EXPECT_EQ(cell(0, eLog, Qt::ToolTipRole).toString(), QStringLiteral("disk full"));
    EXPECT_FALSE(cell(0, eSource, Qt::ToolTipRole).isValid());
    // 86400 seconds is exactly one day after the epoch, which is midnight in UTC. Only the end of
    // the text is compared, so the date format in front of it stays free.
    EXPECT_TRUE(cell(0, eDate).toString().endsWith(QStringLiteral(" 00:00:00"))) << cell(0, eDate).toString().toStdString();
    EXPECT_EQ(cell(0, eSource, LogMsgModel::SORT_ROLE).toString(), QStringLiteral("nodeA@0001"));
    // The sort key is the number and not the padded text. As text, a ten-digit number would sort
    // before 000000042's neighbours such as 999999999.
    EXPECT_EQ(cell(0, eSeq, LogMsgModel::SORT_ROLE).toUInt(), 42u);

    // Level 4 has its own icon. Level 7 and the level x both fall back to the unknown icon, so a
    // strange level still shows something.
    EXPECT_EQ(iconImage(cell(0, eLevel, Qt::DecorationRole)), fileImage("/LV_Error.png"));
    EXPECT_EQ(iconImage(cell(1, eLevel, Qt::DecorationRole)), fileImage("/LV_Unknown.png"));
    EXPECT_EQ(iconImage(cell(3, eLevel, Qt::DecorationRole)), fileImage("/LV_Unknown.png"));
    // The sequence cell tells whether the record is immutable. A record without that field counts
    // as unlocked.
    EXPECT_EQ(iconImage(cell(1, eSeq, Qt::DecorationRole)), fileImage("/LV_loglock.png"));
    EXPECT_EQ(iconImage(cell(0, eSeq, Qt::DecorationRole)), fileImage("/LV_logunlock.png"));
    // Two images that both failed to load would be equal, so this check gives the two lock
    // comparisons above their meaning.
    EXPECT_NE(fileImage("/LV_loglock.png"), fileImage("/LV_logunlock.png"));
    EXPECT_FALSE(cell(0, eSource, Qt::DecorationRole).isValid());

    // Row 2 is an error as well, with level 4, yet it has the historical colour: the historical
    // mark wins over the level. Row 1, whose level is unknown, has no colour of its own.
    EXPECT_EQ(cell(0, eLog, Qt::BackgroundRole).value<QColor>(), QColor(255, 220, 220));
    EXPECT_EQ(cell(2, eLog, Qt::BackgroundRole).value<QColor>(), QColor(200, 130, 60));
    EXPECT_FALSE(cell(1, eLog, Qt::BackgroundRole).isValid());

    // Only the ErrorClear cell edits; the edit turns the row green once.
    EXPECT_FALSE(moModel.flags(moModel.index(0, column(eLog))) & Qt::ItemIsEditable);
    QModelIndex const clear = moModel.index(0, column(eErrorClear));
    EXPECT_TRUE(moModel.flags(clear) & Qt::ItemIsEditable);
    // The signal is how the edit gets out of the model, so the spy must be in place before the
    // first setData. The two refused calls must not raise it.
    QSignalSpy edited(&moModel, &LogMsgModel::changedErrorClearItem);
    EXPECT_FALSE(moModel.setData(moModel.index(0, column(eLog)), QStringLiteral("x")));
    // The cell is right but the role is not: a write with the display role is refused.
    EXPECT_FALSE(moModel.setData(clear, QStringLiteral("x"), Qt::DisplayRole));
    EXPECT_TRUE(moModel.setData(clear, QStringLiteral("seen")));
    ASSERT_EQ(edited.count(), 1);
    // The signal carries the very record that was put in, compared by pointer and not by content.
    EXPECT_EQ(edited.at(0).at(0).value<LogMsgObjectPtr>(), error);
    // The acknowledgement colour now replaces the error colour on the whole row, seen here from
    // the message cell.
    EXPECT_EQ(cell(0, eLog, Qt::BackgroundRole).value<QColor>(), QColor(220, 255, 220));
    // The model offers no text for editing, so an editor opened on this cell gets nothing from it
    // to start with.
    EXPECT_FALSE(moModel.data(clear, Qt::EditRole).isValid());

    // An invalid index gives an empty record and not a null pointer, so the result can go straight
    // to fieldValue, which answers with empty text.
    LogMsgObjectPtr const empty = moModel.logObject(QModelIndex());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(moModel.fieldValue(empty, QStringLiteral("Log")).isEmpty());
    EXPECT_TRUE(moModel.fieldValue(error, QStringLiteral("NoSuchField")).isEmpty());
}

// The message shows without the log keeper's attachment marks: the file
// badge stands for the attachments.
TEST_F(ModelFixture, TheMessageLeavesTheAttachmentMarksToTheBadge)
{
    // In this message a space stands before the mark, in the next one a comma and a space. Both
    // must end cleanly after "main ui".
    LogMsgObjectPtr const search = record(
        "7", "1", QStringLiteral("Search request received from main ui (Attachment 1) *** Attachment count: 1 ***"));
    search->mtValues.insert(eFiles, QStringLiteral("1283250000.txt;"));
    // This record has no file list, yet its mark is removed too: the cleaning goes by the text of
    // the message alone.
    LogMsgObjectPtr const restore = record(
        "8", "2", QStringLiteral("Restore request received from main ui, (Attachment 1) *** Attachment count: 1 ***"));
    moModel.appendLogs({search, restore});
    EXPECT_EQ(moModel.data(moModel.index(0, column(eLog))).toString(),
              QStringLiteral("Search request received from main ui"));
    EXPECT_EQ(moModel.data(moModel.index(1, column(eLog))).toString(),
              QStringLiteral("Restore request received from main ui"));
    // What is kept is the record as the log keeper wrote it.
    EXPECT_EQ(moModel.fieldValue(restore, QStringLiteral("Log")),
              QStringLiteral("Restore request received from main ui, (Attachment 1) *** Attachment count: 1 ***"));
}

// The expected bytes fix the whole layout: column widths, line ends, encoding and the C that
// follows the number of a historical record.
TEST_F(ModelFixture, SavedTableIsAlignedUtf8WithCrlfAndTheHistoricalMark)
{
    LogMsgObjectPtr first = record("42", "4", QStringLiteral("disk full"));
    first->mtValues.insert(eHistorical, QStringLiteral("1"));
    LogMsgObjectPtr second = record("43", "2", QStringLiteral("\u00e9t\u00e9"), QStringLiteral("master@0002"));
    moModel.appendLogs({first, second});
    QString const path = gpoHome->path() + QStringLiteral("/aligned.txt");
    ASSERT_TRUE(moModel.saveToFile(path, {eSeq, eSource, eLevel, eLog}, true));
    // Each column is as wide as its longest text plus one space, then a bar. That gives 16, 7, 12
    // and 10 characters and four bars, 49 in all, the length of the ruler. The accented word is
    // three characters in five bytes and gets seven spaces, so widths are counted in characters.
    QByteArray const expected = QByteArray("Sequence Number |Source |Level       |Message   |\r\n") +
                                QByteArray(49, '-') + "\r\n" +
                                "000000042C      |nodeA  |Error       |disk full |\r\n" +
                                "000000043       |master |Information |\xc3\xa9t\xc3\xa9       |\r\n";
    EXPECT_EQ(readFile(path), expected);

    ASSERT_TRUE(moModel.saveToFile(path, {eSeq, eLevel}, false));
    // Without alignment every cell is just followed by two spaces. The ruler has the length of the
    // title line, 15 + 2 + 5 + 2 = 24, whatever the rows below it need.
    EXPECT_EQ(readFile(path), QByteArray("Sequence Number  Level  \r\n") + QByteArray(24, '-') +
                                  "\r\n000000042C  Error  \r\n000000043  Information  \r\n");

    // With no fields chosen the save still succeeds. The title, the ruler and the two records each
    // leave an empty line.
    ASSERT_TRUE(moModel.saveToFile(path, {}, true));
    EXPECT_EQ(readFile(path), QByteArray("\r\n\r\n\r\n\r\n"));
}

TEST_F(ModelFixture, FailedSavesReportFalseAndLeaveNothing)
{
    moModel.appendLogs({record("1", "2", QStringLiteral("x"))});
    // The save does not create missing folders, and the next check makes sure that it left none
    // behind.
    EXPECT_FALSE(moModel.saveToFile(gpoHome->path() + QStringLiteral("/missing/dir/out.txt"), {eSeq}, true));
    EXPECT_FALSE(QFileInfo::exists(gpoHome->path() + QStringLiteral("/missing")));
    // A device that takes no bytes: the write error is seen.
    EXPECT_FALSE(moModel.saveToFile(QStringLiteral("/dev/full"), {eSeq, eLog}, true));
    // The device must still be there and still be a device: a failed save may neither remove its
    // target nor put a plain file in its place.
    EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/full")).exists());
    EXPECT_FALSE(QFileInfo(QStringLiteral("/dev/full")).isFile());
    // A file that was there stays whole until the new one is complete.
    QString const path = gpoHome->path() + QStringLiteral("/kept.txt");
    ASSERT_TRUE(writeFile(path, "old"));
    ASSERT_TRUE(moModel.saveToFile(path, {eSeq}, false));
    EXPECT_TRUE(readFile(path).startsWith("Sequence Number"));
    // The pattern also finds hidden files and names that only begin with kept.txt, so a temporary
    // file left beside the target would show up in the list.
    QStringList const left = QDir(gpoHome->path()).entryList({QStringLiteral("kept.txt*")}, QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList{QStringLiteral("kept.txt")});
}

// The dialog hands back its results through the three pointers. They are checked after a refused
// export, where the field list must be untouched, and after an accepted one.
TEST_F(ModelFixture, ExportDialogTicksDisplayableFieldsAndTakesTheChosenFile)
{
    QList<int> fields;
    QString file;
    bool align = false;
    ExportLog dialog(mpoFields, &fields, &file, &align, nullptr);
    // There is one box for each displayed field, in the order of the columns, and its object name
    // is the field's name.
    QList<QCheckBox*> const boxes = dialog.fieldsBox()->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 7);
    EXPECT_EQ(boxes.at(0)->objectName(), QStringLiteral("SequenceNumber"));
    EXPECT_TRUE(dialog.alignBox()->isChecked());
    // The preset name replaces the question for a file. With an empty one the click must neither
    // accept the dialog nor fill in the fields.
    QString none;
    ExportLog::setChosenFile(&none);
    dialog.exportButton()->click();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(fields.isEmpty());
    QString const chosen = QStringLiteral("/tmp/x.txt");
    ExportLog::setChosenFile(&chosen);
    // Box 1 belongs to the date, so id 2 is missing from the list that comes back while the others
    // keep their order.
    boxes.at(1)->setChecked(false);
    dialog.exportButton()->click();
    // The preset is static and would reach later dialogs, so it is cleared as soon as the click is
    // done.
    ExportLog::setChosenFile(nullptr);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(file, chosen);
    EXPECT_TRUE(align);
    EXPECT_EQ(fields, (QList<int>{eSeq, eSource, eCategory, eLevel, eLog, eErrorClear}));
}

// One table has an item menu with a single action, the other none. A right click must select the
// row under the mouse before the menu can be of use, and must show no menu away from the rows.
TEST(ContextMenuTable, RightClickSelectsTheRowAndShowsTheItemMenu)
{
    QAction action(QStringLiteral("Create Notification Condition"));
    auto menu = boost::make_shared<MenuActions>();
    menu->msMenuName = QStringLiteral("table_item");
    menu->mtActions << &action;
    ContextMenuTable table(MenuActionsList{menu}, nullptr);
    ContextMenuTable bare(MenuActionsList{}, nullptr);
    EXPECT_EQ(table.contextMenu()->actions().size(), 1);
    EXPECT_TRUE(bare.contextMenu()->actions().isEmpty());
    QStandardItemModel model(3, 2);
    table.setModel(&model);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.resize(300, 300);
    table.show();
    int shown = 0;
    // The menu would hold the test for as long as it stays open. The close is therefore queued
    // just before it shows and runs once events are handled again.
    QObject::connect(table.contextMenu(), &QMenu::aboutToShow, [&] {
        ++shown;
        QTimer::singleShot(0, table.contextMenu(), &QMenu::close);
    });
    // The click falls on column 1, but the table selects by rows, so the check below asks for the
    // whole of row 1.
    QPoint const onRow = table.visualRect(model.index(1, 1)).center();
    QTest::mouseClick(table.viewport(), Qt::RightButton, {}, onRow);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(table.selectionModel()->isRowSelected(1, QModelIndex()));
    // This point lies below the three rows. No item is hit, so the count of menus shown stays at
    // one.
    QTest::mouseClick(table.viewport(), Qt::RightButton, {}, QPoint(5, 290));
    EXPECT_EQ(shown, 1);
    // A left click must still select in the ordinary way after the right clicks.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(model.index(2, 0)).center());
    EXPECT_TRUE(table.selectionModel()->isRowSelected(2, QModelIndex()));
}

TEST(FrameAccessors, CaptionKeywordsAndRemoveTab)
{
    TitledFrame frame(QStringLiteral("First"), QString());
    EXPECT_EQ(frame.caption(), QStringLiteral("First"));
    frame.setCaption(QStringLiteral("Second"));
    EXPECT_EQ(frame.caption(), QStringLiteral("Second"));
    EXPECT_TRUE(frame.keywords().isEmpty());

    TabbedFrame tabs;
    // The last argument holds the keywords. Only this tab has any, which sets it apart when tabs
    // are enabled by keyword below.
    tabs.addTab(QStringLiteral("a"), QStringLiteral("A"), QString(), false, false, false, QStringLiteral("ops"));
    tabs.addTab(QStringLiteral("b"), QStringLiteral("B"), QString(), false, false, false, QString());
    tabs.addTab(QStringLiteral("c"), QStringLiteral("C"), QString(), false, false, false, QString());
    QFrame* const middle = tabs.tabWorkingArea(1);
    ASSERT_NE(middle, nullptr);
    // The page is the parent of the working area. The guarded pointer becomes null if the page is
    // deleted, so it can tell what removeTab does with it.
    QPointer<QWidget> const page = middle->parentWidget();
    // Empty keywords reach the pages added without any.
    EXPECT_TRUE(tabs.setTabsEnabled(QString(), false));
    // The first tab has the keyword ops, so a call with empty keywords leaves it alone.
    EXPECT_TRUE(tabs.tabBar()->isTabEnabled(0));
    EXPECT_FALSE(tabs.tabBar()->isTabEnabled(1));
    tabs.setTabsEnabled(QString(), true);
    tabs.removeTab(1);
    ASSERT_EQ(tabs.count(), 2);
    // The titles must move along with the tabs: after the middle one has gone, index 1 means the
    // third tab, by title and by text.
    EXPECT_EQ(tabs.tabTitle(0), QStringLiteral("A"));
    EXPECT_EQ(tabs.tabTitle(1), QStringLiteral("C"));
    EXPECT_EQ(tabs.tabText(1), QStringLiteral("c"));
    // removeTab takes the page out but does not delete it. The page is then the caller's, which is
    // why the test deletes it at the end.
    EXPECT_FALSE(page.isNull());
    // Indexes outside the range are ignored and leave the count as it was.
    tabs.removeTab(5);
    tabs.removeTab(-1);
    EXPECT_EQ(tabs.count(), 2);
    delete page.data();
}

namespace {

// This name is also the name of the folder that holds the machine's attachments.
QString const MACHINE = QStringLiteral("nodeA@0001");
// A small Qt Designer form with one line edit called Name, the same name that the value file of
// the fixture uses.
QByteArray const FORM = "<?xml version=\"1.0\"?><ui version=\"4.0\"><class>Form</class>"
                        "<widget class=\"QWidget\" name=\"Form\"><layout class=\"QVBoxLayout\" name=\"l\"><item>"
                        "<widget class=\"QLineEdit\" name=\"Name\"/></item></layout></widget></ui>";

// Puts one attachment of each kind into the machine's folder. The files are written again before
// every test, so no test depends on what another left there.
struct Attachments : ::testing::Test {
    QString msFolder = FileBox::attachmentFolder() + QLatin1Char('/') + MACHINE;
    void SetUp() override
    {
        // The size of 8 by 8 is what the picture page is later checked against.
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ASSERT_TRUE(QDir().mkpath(msFolder));
        ASSERT_TRUE(picture.save(msFolder + QStringLiteral("/1283250000_2.png")));
        // The page holds a script and a picture so that the tests can tell that the text is shown,
        // the script does not run and the picture is found beside the page.
        ASSERT_TRUE(writeFile(msFolder + QStringLiteral("/1283250000.html"),
                              "<html><body><p>Hello page</p><script>document.write('SCRIPT RAN')</script>"
                              "<img src=\"1283250000_2.png\"></body></html>"));
        ASSERT_TRUE(writeFile(msFolder + QStringLiteral("/1283250000_1.txt"), "plain \xc3\xa9 text"));
        ASSERT_TRUE(writeFile(msFolder + QStringLiteral("/1283250000_3.ui"), FORM));
        // This file has the same stem as the form, 1283250000_3, and holds the values for its
        // edits. It goes with the form and is no attachment in its own right.
        ASSERT_TRUE(writeFile(msFolder + QStringLiteral("/1283250000_3.att"),
                              "<LogKeeperUiScreenAttributes><Values><Name value=\"filled\"/></Values>"
                              "</LogKeeperUiScreenAttributes>"));
        // The name has the accepted form, but the link leads out of the folder. It can only be
        // refused by looking at where it points. In later tests the link already exists and this
        // call does nothing.
        QFile::link(QStringLiteral("/etc/passwd"), msFolder + QStringLiteral("/1283250000_9.txt"));
    }
};

} // namespace

// Goes through the index and then each kind of file in turn, checking that showFile picks the page
// that fits the kind.
TEST_F(Attachments, IndexListsEachFileWithItsKind)
{
    FileBox box(nullptr, {"1283250000.html", "1283250000_1.txt", "1283250000_2.png", "1283250000_3.ui"}, MACHINE,
                QStringLiteral("42"));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Attachments for log number 42"));
    QString const html = box.indexHtml();
    EXPECT_TRUE(html.startsWith(QStringLiteral("<body><a href=\"file:///") + msFolder.mid(1) +
                                QStringLiteral("/1283250000.html\">Attachment 1</a> with contents type Html<br/>")))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral(">Attachment 2</a> with contents type Text<br/>")));
    EXPECT_TRUE(html.contains(QStringLiteral(">Attachment 3</a> with contents type Graphics<br/>")));
    EXPECT_TRUE(html.contains(QStringLiteral(">Attachment 4</a> with contents type UI screen definition<br/>")));
    EXPECT_TRUE(html.endsWith(QStringLiteral("</html>")));
    EXPECT_EQ(box.pages()->currentIndex(), 0);

    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000_1.txt")));
    EXPECT_EQ(box.pages()->currentWidget(), box.textView());
    // The two bytes of the accented letter must come back as one character, so the text is read as
    // UTF-8.
    EXPECT_EQ(box.textView()->toPlainText(), QStringLiteral("plain \u00e9 text"));
    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000_2.png")));
    EXPECT_EQ(box.pages()->currentWidget(), box.pictureView());
    EXPECT_EQ(box.pictureView()->pixmap().size(), QSize(8, 8));

    QString filledFrom;
    // The filler is static and this one refers to local variables. It must be removed before the
    // test ends, which happens right after the form has been shown.
    FileBox::setFormFiller([&](QWidget* form, QDomElement const& values) {
        filledFrom = values.tagName();
        // The filler receives the loaded form and the Values element, and finds the edit by the
        // name that both share.
        if (auto* const edit = form->findChild<QLineEdit*>(QStringLiteral("Name")))
            edit->setText(values.firstChildElement(QStringLiteral("Name")).attribute(QStringLiteral("value")));
    });
    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000_3.ui")));
    FileBox::setFormFiller(FileBox::FormFiller());
    EXPECT_EQ(box.pages()->currentWidget(), box.screenView());
    ASSERT_NE(box.shownForm(), nullptr);
    // The form is there to be looked at, so it is shown disabled.
    EXPECT_FALSE(box.shownForm()->isEnabled());
    EXPECT_EQ(filledFrom, QStringLiteral("Values"));
    EXPECT_EQ(box.shownForm()->findChild<QLineEdit*>(QStringLiteral("Name"))->text(), QStringLiteral("filled"));

    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000.html")));
    EXPECT_EQ(box.pages()->currentWidget(), box.webView());
    EXPECT_TRUE(box.webView()->toPlainText().contains(QStringLiteral("Hello page")));
    // The words would appear only if the script had run, or if its source were shown as text.
    EXPECT_FALSE(box.webView()->toPlainText().contains(QStringLiteral("SCRIPT RAN")));
    // Pictures only from the attachment's own folder, nothing from elsewhere.
    EXPECT_TRUE(box.webView()->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("1283250000_2.png"))).isValid());
    // Three ways out of the folder are tried: a full file path, a network address and a relative
    // path that climbs. Each must give an invalid variant, in contrast to the picture above.
    EXPECT_FALSE(box.webView()->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/hostname"))).isValid());
    EXPECT_FALSE(box.webView()->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("http://127.0.0.1/x.png"))).isValid());
    EXPECT_FALSE(box.webView()->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("../../x.png"))).isValid());

    // Going back to the list must work from any page, here from the web page.
    box.showFileList();
    EXPECT_EQ(box.pages()->currentIndex(), 0);
}

TEST_F(Attachments, NamesOutsideTheKeepersFormAreNeverOpened)
{
    // An empty kind means that the name is not accepted. The first name lacks the number, the
    // second has its ending in capitals, and the third is a value file and not an attachment.
    EXPECT_TRUE(FileBox::kindOf(QStringLiteral("report.PNG")).isEmpty());
    EXPECT_TRUE(FileBox::kindOf(QStringLiteral("1283250000.PNG")).isEmpty());
    EXPECT_TRUE(FileBox::kindOf(QStringLiteral("1283250000_3.att")).isEmpty());
    // The part after the underscore may have more than one digit.
    EXPECT_EQ(FileBox::kindOf(QStringLiteral("1283250000_12.jpeg")), QStringLiteral("Graphics"));
    // The names are refused for different reasons: two are paths, one is the link that leads
    // outside, and one lacks the number. All give an empty path.
    for (QString const& name : {QStringLiteral("../../etc/passwd"), QStringLiteral("/etc/passwd"),
                                QStringLiteral("1283250000_9.txt"), QStringLiteral("report.PNG")})
        EXPECT_TRUE(FileBox::attachmentPath(MACHINE, name).isEmpty()) << name.toStdString();
    // The machine name becomes a folder name, so it is held to rules as well: the dot names and
    // anything with a slash are refused.
    for (QString const& machine : {QStringLiteral(".."), QStringLiteral("../x"), QStringLiteral(""),
                                   QStringLiteral("a/b"), QStringLiteral(".")})
        EXPECT_TRUE(FileBox::attachmentPath(machine, QStringLiteral("1283250000_1.txt")).isEmpty())
            << machine.toStdString();

    FileBox box(nullptr, {"../../etc/passwd", "/etc/passwd", "1283250000_9.txt"}, MACHINE, QStringLiteral("7"));
    EXPECT_FALSE(box.indexHtml().contains(QStringLiteral("passwd")));
    // A refused name keeps its place in the numbering, but its line has no kind and does not
    // repeat the name.
    EXPECT_TRUE(box.indexHtml().contains(QStringLiteral(">Attachment 1</a> with contents type <br/>")));
    // showFile does its own check on the address and does not rely on the index having left the
    // file out. Both calls must leave the index showing and the text page empty.
    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000_9.txt")));
    box.showFile(QUrl::fromLocalFile(QStringLiteral("/etc/passwd")));
    EXPECT_EQ(box.pages()->currentIndex(), 0);
    EXPECT_TRUE(box.textView()->toPlainText().isEmpty());

    // A single file opens at once, on its page; a bad one stays on the index.
    FileBox single(nullptr, {"1283250000_1.txt"}, MACHINE, QStringLiteral("8"));
    EXPECT_EQ(single.pages()->currentWidget(), single.textView());
    FileBox bad(nullptr, {"../../etc/passwd"}, QStringLiteral(".."), QStringLiteral("9"));
    EXPECT_EQ(bad.pages()->currentIndex(), 0);
}

TEST_F(Attachments, MissingTextGivesABoxAndTheIndexStaysUsable)
{
    // Two files are given because a single one would open at once, before the recorder exists. The
    // first has a proper name but was never written.
    FileBox box(nullptr, {"1283250000_5.txt", "1283250000_1.txt"}, MACHINE, QStringLiteral("5"));
    // The recorder must exist before showFile, which reports the missing file in a message box.
    BoxRecorder boxes;
    box.showFile(QUrl::fromLocalFile(msFolder + QStringLiteral("/1283250000_5.txt")));
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error: Unable to open file ")});
    EXPECT_EQ(box.pages()->currentIndex(), 0);
}

namespace {

// Clicks the button of that text in the next message boxes, recording them.
struct ButtonClicker {
    QString msButton;
    QStringList mtTexts;
    // The callback uses this object through this, so a clicker must stay where it was made.
    // Returning false leaves windows that are not message boxes alone.
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        // Title and text are joined as "title: text", the form that the tests compare with.
        mtTexts << box->windowTitle() + QStringLiteral(": ") + box->text();
        for (QAbstractButton* button : box->buttons()) {
            // A box with one button is answered whatever that button says, so a plain notice
            // cannot stop a test that waits for another button.
            if (button->text() == msButton || box->buttons().size() == 1) {
                button->click();
                return true;
            }
        }
        // With no matching button the box is rejected, so the test goes on and fails in its checks
        // instead of hanging.
        box->reject();
        return true;
    }};
};

} // namespace

TEST(LogAdmin, DefaultsToMidnightFourteenDaysAgoAndAsksForAnAction)
{
    LogAdmin dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Log Admin Function"));
    // Computed as the dialog should do it: the local date fourteen days back, at midnight, in
    // seconds since the epoch. purgeDate gives that number as text.
    qint64 const midnight = QDateTime(QDate::currentDate().addDays(-14), QTime(0, 0)).toSecsSinceEpoch();
    EXPECT_EQ(dialog.purgeDate(), QString::number(midnight));
    EXPECT_TRUE(dialog.action().isEmpty());
    // The clicker must be in place before the click, since the click opens a box that waits for an
    // answer.
    ButtonClicker clicker{QStringLiteral("OK"), {}};
    dialog.confirmButton()->click();
    EXPECT_EQ(clicker.mtTexts, QStringList{QStringLiteral("Purge Logs: No action has been selected.")});
    dialog.actionSelector()->setCurrentIndex(1);
    EXPECT_EQ(dialog.action(), QStringLiteral("Purge"));
    // Entry 0 stands for no action, so going back to it must make the action empty again.
    dialog.actionSelector()->setCurrentIndex(0);
    EXPECT_TRUE(dialog.action().isEmpty());
    dialog.dateEditor()->setDateTime(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
    // The time chosen in the editor is kept to the second and not rounded to midnight.
    EXPECT_EQ(dialog.purgeDate(), QString::number(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)).toSecsSinceEpoch()));
}

TEST(LogAdmin, CancelInTheQuestionKeepsTheDialogWithItsChoices)
{
    LogAdmin dialog(nullptr);
    dialog.actionSelector()->setCurrentIndex(1);
    // Only the question appears. Had the dialog gone on to send, a second box would have been
    // recorded and the size check below would fail.
    ButtonClicker clicker{QStringLiteral("Cancel"), {}};
    dialog.confirmButton()->click();
    ASSERT_EQ(clicker.mtTexts.size(), 1);
    EXPECT_TRUE(clicker.mtTexts.at(0).startsWith(QStringLiteral("Confirm...: This will remove all log messages")));
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.action(), QStringLiteral("Purge"));
}

TEST(LogAdmin, ARequestThatCannotBeSentIsReportedAndTheDialogStaysOpen)
{
    // This program has no hub link: nothing can be sent.
    LogAdmin dialog(nullptr);
    dialog.actionSelector()->setCurrentIndex(1);
    ButtonClicker clicker{QStringLiteral("OK"), {}};
    dialog.confirmButton()->click();
    // First comes the question, answered with OK, then the notice that sending failed. The order
    // of the two texts is part of the check.
    ASSERT_EQ(clicker.mtTexts.size(), 2);
    EXPECT_TRUE(clicker.mtTexts.at(0).startsWith(QStringLiteral("Confirm...: ")));
    EXPECT_EQ(clicker.mtTexts.at(1), QStringLiteral("Purge Logs: The purge request could not be sent."));
    // The dialog must not count as accepted when nothing was sent, so the user can try again.
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

// Each report file is read twice, as plain configuration for its name and as field data for its
// level condition.
TEST(ShippedReports, EachHasANameAndALevelCondition)
{
    struct {
        char const* file;
        char const* name;
        char const* level;
    } const reports[] = {{"errors.cfg", "Errors", "4"}, {"warnings.cfg", "Warnings and errors", "3"}};
    for (auto const& report : reports) {
        QString const path = QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/ui/resources/reports/") +
                             QLatin1String(report.file);
        Quarn::Config config(path, QString());
        QString name;
        config.get(name, QStringLiteral("ReportName"));
        EXPECT_EQ(name, QLatin1String(report.name));
        LogFieldData fields(path);
        // The id is looked up by name in the report's own file and not taken from the ids above.
        // It must be found before it can be used in the checks below.
        int const level = fields.fieldId(QStringLiteral("Level"));
        ASSERT_GE(level, 0) << report.file;
        EXPECT_TRUE(fields.fieldData(level).isSearchable);
        EXPECT_EQ(fields.fieldData(level).defaultComparator, 3);
        EXPECT_EQ(fields.fieldData(level).defaultValue, QLatin1String(report.level));
        // The reports show as many columns as the ordinary log view does.
        EXPECT_EQ(fields.displayableFields().size(), 7);
    }
}

namespace {

// Packs count records numbered upwards from first, as one reply. page(21, 11) holds 21 to 31.
boost::shared_ptr<Quarn::Buffer> page(int first, int count)
{
    Quarn::Results results;
    for (int i = first; i < first + count; ++i) {
        Quarn::Results::Result row;
        row.add(QStringLiteral("SequenceNumber"), QString::number(i));
        row.add(QStringLiteral("Level"), QStringLiteral("2"));
        // The field file has no such field, which lets a test see that unknown fields do not get
        // into the record.
        row.add(QStringLiteral("NotAField"), QStringLiteral("dropped"));
        results.add(row);
    }
    return results.pack();
}

// Makes a complete term on the level. Unlike the tests that only write a query, these need
// displayName as well as luceneName.
QueryTerm levelTerm(QString const& value)
{
    QueryTerm term;
    term.luceneName = QStringLiteral("Level");
    term.displayName = QStringLiteral("Level");
    term.dataType = eDataTypeOrderedValueList;
    term.comparator = eComparatorGreater;
    term.value = value;
    return term;
}

} // namespace

// The second argument of populate chooses the end: false puts a search page at the top, true adds
// a live batch at the bottom. Both must respect the cap.
TEST(LogViewer, PagesAndBatchesKeepToTheRowCap)
{
    // A cap of 30 with steps of 10 makes the trimming visible with few records.
    GuiSettings::setLogCap(30);
    GuiSettings::uiConfig().set(QStringLiteral("LogDecrement"), 10u, Quarn::XmlList::eSetModify);
    LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
    ASSERT_TRUE(viewer.populate(page(1, 20), false));
    EXPECT_EQ(viewer.model()->rowCount(), 20);
    // A search page goes in at the top, each record above the one before.
    EXPECT_EQ(viewer.model()->logAt(0)->mtValues.value(eSeq), QStringLiteral("20"));
    // Two fields remain of the three sent: NotAField was dropped.
    EXPECT_EQ(viewer.model()->logAt(0)->mtValues.size(), 2);
    // 20 and 11 make 31, one above the cap, so ten rows go and 21 stay. Trimming goes by the whole
    // step and not just down to 30.
    ASSERT_TRUE(viewer.populate(page(21, 11), false));
    EXPECT_EQ(viewer.model()->rowCount(), 21);
    // 21 and 9 make exactly 30, which is still allowed, so nothing is removed and the newest
    // record, 40, is in the last row.
    ASSERT_TRUE(viewer.populate(page(32, 9), true));
    EXPECT_EQ(viewer.model()->rowCount(), 30);
    EXPECT_EQ(viewer.model()->logAt(29)->mtValues.value(eSeq), QStringLiteral("40"));
    // One more record makes 31, and the step of ten brings the table to 21 again. The title of the
    // results box must follow the new count.
    ASSERT_TRUE(viewer.populate(page(41, 1), true));
    EXPECT_EQ(viewer.model()->rowCount(), 21);
    EXPECT_EQ(viewer.resultsBox()->title(), QStringLiteral("Results (21)"));
    // A batch that does not unpack is refused and changes nothing.
    auto bad = boost::make_shared<Quarn::Buffer>(QByteArray("\xff\xff\xff\xff\x01\x02\x03"));
    EXPECT_FALSE(viewer.populate(bad, true));
    EXPECT_EQ(viewer.model()->rowCount(), 21);
    // Both settings are shared by the whole process, so they are set back to larger values for the
    // tests that follow.
    GuiSettings::setLogCap(25000);
    GuiSettings::uiConfig().set(QStringLiteral("LogDecrement"), 100u, Quarn::XmlList::eSetModify);
}

// The message takes the table's spare width, wherever its column stands; the
// acknowledgement, last, keeps its own.
TEST(LogViewer, TheMessageColumnTakesTheSpareWidth)
{
    LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
    viewer.resize(1000, 600);
    viewer.show();
    QHeaderView* const header = viewer.table()->horizontalHeader();
    // Qt could stretch the last section by itself, but that would give the spare width to the
    // acknowledgement and not to the message.
    EXPECT_FALSE(header->stretchLastSection());
    int message = -1;
    for (int column = 0; column < viewer.model()->columnCount(); ++column) {
        // The message column is found by its field id. Every other column must stay one that the
        // user can resize.
        if (viewer.model()->columnField(column) == eLog)
            message = column;
        else
            EXPECT_EQ(header->sectionResizeMode(column), QHeaderView::Interactive) << column;
    }
    ASSERT_GE(message, 0);
    EXPECT_EQ(header->sectionResizeMode(message), QHeaderView::Stretch);
    // The table as wide as a page gives it, before the page is laid out.
    viewer.table()->resize(1000, 400);
    // Lets the pending layout and resize events run, so the widths measured below are the final
    // ones.
    QCoreApplication::processEvents();
    int widest = 0;
    for (int column = 0; column < viewer.model()->columnCount(); ++column)
        widest = std::max(widest, header->sectionSize(column));
    EXPECT_EQ(header->sectionSize(message), widest);
    // No column starts narrower than its title.
    QFontMetrics const metrics(header->font());
    for (int column = 0; column < viewer.model()->columnCount(); ++column) {
        QString const title = viewer.model()->headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(title)) << title.toStdString();
        // The size hint also counts the margins around the title, so it can ask for more than the
        // bare text width above.
        EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column)) << title.toStdString();
    }
}

// Entries that arrive size the columns to what they show: the date with its
// time, the category whole; the message takes what is left.
TEST(LogViewer, ArrivingEntriesSizeTheColumnsToTheirText)
{
    LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
    viewer.resize(1000, 600);
    viewer.show();
    viewer.table()->resize(1000, 400);
    QCoreApplication::processEvents();
    LogMsgObjectPtr const entry = record("1041", "3", QStringLiteral("Files/directories in flux"));
    entry->mtValues.insert(eDate, QStringLiteral("1798990000"));
    entry->mtValues.insert(eCategory, QStringLiteral("Resynchronization"));
    // The record goes straight into the model, so the columns must react to the model's own signal
    // and not to populate.
    viewer.model()->appendLogs({entry});
    // Sizing may be waiting in the event queue, so the queue is emptied before anything is
    // measured.
    QCoreApplication::processEvents();
    QHeaderView* const header = viewer.table()->horizontalHeader();
    QFontMetrics const metrics(viewer.table()->font());
    for (int field : {int(eDate), int(eCategory)}) {
        int column = -1;
        for (int c = 0; c < viewer.model()->columnCount(); ++c)
            if (viewer.model()->columnField(c) == field)
                column = c;
        ASSERT_GE(column, 0);
        // The text is the one displayed, for the date the formatted day and time and not the raw
        // seconds, since that is what has to fit.
        QString const text = viewer.model()->data(viewer.model()->index(0, column)).toString();
        EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(text)) << text.toStdString();
    }
}

// The first default term goes into the single term row. Further ones need the builder, so their
// presence decides whether reset opens it.
TEST(LogViewer, OneDefaultTermCollapsesTheBuilderThreeExpandIt)
{
    LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
    viewer.addDefaultTerm(levelTerm(QStringLiteral("3")));
    viewer.reset();
    // isHidden is asked because the viewer itself is never shown here; isVisible would be false in
    // either case.
    EXPECT_TRUE(viewer.queryBuilder()->isHidden());
    EXPECT_EQ(viewer.expandButton()->text(), QStringLiteral("Expand"));
    EXPECT_EQ(viewer.termRow()->fieldId(), eLevel);
    viewer.addDefaultTerm(levelTerm(QStringLiteral("2")));
    viewer.addDefaultTerm(levelTerm(QStringLiteral("1")));
    // Terms are only collected by addDefaultTerm. reset lays them out again from the start, now
    // with three of them.
    viewer.reset();
    EXPECT_FALSE(viewer.queryBuilder()->isHidden());
    // The two further terms, and the builder's own blank row below them.
    ASSERT_EQ(viewer.queryBuilder()->termCount(), 3);
    EXPECT_EQ(viewer.queryBuilder()->term(0)->fieldId(), eLevel);
    EXPECT_EQ(viewer.queryBuilder()->term(1)->fieldId(), eLevel);
    EXPECT_FALSE(viewer.queryBuilder()->term(2)->isComplete());
    EXPECT_EQ(viewer.expandButton()->text(), QStringLiteral("Collapse"));
    // The button's text must follow the state: it names what the next click will do.
    viewer.toggleAdvancedQueryBuilder();
    EXPECT_TRUE(viewer.queryBuilder()->isHidden());
    EXPECT_EQ(viewer.expandButton()->text(), QStringLiteral("Expand"));
    EXPECT_TRUE(viewer.changeConfig(fieldsFile()));
    // An accepted configuration is remembered in msCookie, while the empty path on the next line
    // is refused.
    EXPECT_EQ(viewer.msCookie, fieldsFile());
    EXPECT_FALSE(viewer.changeConfig(QString()));
}

// The term row and the builder are the viewer's before a page lays them out:
// a reset that shows the builder opens no window, and the viewer's end takes
// both with it.
TEST(LogViewer, TheCriteriaAreTheViewersBeforeTheyAreLaidOut)
{
    // The guarded pointers are declared outside the block so that they outlive the viewer and can
    // show whether its widgets went with it.
    QPointer<QWidget> builder;
    QPointer<QWidget> row;
    {
        LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
        for (char const* level : {"3", "2", "1"})
            viewer.addDefaultTerm(levelTerm(QString::fromLatin1(level)));
        viewer.reset();
        builder = viewer.queryBuilder();
        row = viewer.termRow();
        EXPECT_FALSE(builder->isHidden());
        // A widget without a parent would be a window of its own. Being a descendant of the viewer
        // is also what gets it deleted along with the viewer.
        for (QWidget* const widget : {builder.data(), row.data()}) {
            EXPECT_FALSE(widget->isWindow());
            EXPECT_FALSE(widget->isVisible());
            EXPECT_TRUE(viewer.isAncestorOf(widget));
        }
    }
    EXPECT_TRUE(builder.isNull());
    EXPECT_TRUE(row.isNull());
}

TEST(LogViewer, AnEmptyFileListOpensNothing)
{
    LogMsgViewer viewer(fieldsFile(), QString(), 4, nullptr);
    Quarn::Results results;
    Quarn::Results::Result row;
    row.add(QStringLiteral("SequenceNumber"), QStringLiteral("1"));
    // The list holds separators and no name, so a check for empty text alone would not catch it.
    row.add(QStringLiteral("ContextFileList"), QStringLiteral(";;"));
    results.add(row);
    ASSERT_TRUE(viewer.populate(results.pack(), true));
    bool opened = false;
    // Were a dialog to open after all, this would note it and close it, so the test would fail
    // instead of waiting.
    ModalAnswerer answerer([&](QWidget* modal) {
        opened = true;
        modal->close();
        return true;
    });
    // The table works through the sorting proxy, so the double click is given a proxy index and
    // not one of the model.
    viewer.itemDoubleClicked(viewer.proxy()->index(0, 1));
    EXPECT_FALSE(opened);
}

TEST(ReportViewer, WithoutReportsThereIsNoModelAndSearchLeavesItAlone)
{
    // With the folder gone the selector finds no report, which leaves the viewer without a model
    // for the calls below.
    QDir(reportsPath()).removeRecursively();
    ReportViewer viewer(QString(), QString(), 4, nullptr);
    viewer.initialise();
    EXPECT_EQ(viewer.selector()->count(), 0);
    EXPECT_EQ(viewer.model(), nullptr);
    // Both calls must cope with the null model. mbSearching must stay false, as no search was
    // started that could clear it again.
    viewer.searchLogs();
    viewer.reset();
    EXPECT_FALSE(viewer.mbSearching);
    EXPECT_EQ(viewer.model(), nullptr);
}
