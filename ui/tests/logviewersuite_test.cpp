// The log viewers against a one-node suite with the real log keeper and its
// search server: records written through Quarn::Log are searched page by
// page, followed live, acknowledged, exported and purged from the viewers.

#include "ui/exportlog.h"
#include "ui/filebox.h"
#include "ui/guisettings.h"
#include "ui/logadminfunc.h"
#include "ui/logmsgviewer.h"
#include "ui/monitorlogmsgviewer.h"
#include "ui/reportviewer.h"
#include "ui/restorelogmsgviewer.h"
#include "ui/tests/consoletest.h"
#include "ui/uipaths.h"

#include "logkeeper/tests/logkeepernode.h"

#include "baselibrary/formattedtext.h"
#include "baselibrary/results.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QDomElement>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTextEdit>
#include <QDateTimeEdit>
#include <QMessageBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTextBrowser>

#include <gtest/gtest.h>

// Starts a log keeper node for each test, points the console settings at it and drives the log
// viewers as a user would, checking both the rows in a viewer's model and the records the keeper
// holds. Writing and searching are asynchronous, so a test logs its entries, waits with
// waitForRecords() until the keeper has them, starts a search and calls pump() until mbSearching
// falls before it reads rows. Viewers are told apart by msCookie, which also marks their messages.
// Dialogs that block are answered by a ModalAnswerer set up beforehand.
void prepareConsoleTests() {}

namespace {

QString const SOURCE_DIR = QStringLiteral(QUARN_SOURCE_DIR);
// The tests log under a category of their own, so that entries from other sources on the node
// don't disturb exact row counts such as 42.
QString const CATEGORY = QStringLiteral("ViewerTest");
// Field ids of the shipped field files.
enum { eSeq = 1, eSource = 4, eLevel = 6, eLog = 7, eErrorClear = 8 };

bool copyConfig(char const* name)
{
    QFile source(SOURCE_DIR + QStringLiteral("/config/") + QLatin1String(name));
    QString const target = Quarn::FixedPath::config() + QLatin1Char('/') + QLatin1String(name);
    QDir().mkpath(Quarn::FixedPath::config());
    // QFile::copy() refuses to overwrite, so a file left at the target has to go first. A failed
    // remove is ignored, as there may be nothing to remove.
    QFile::remove(target);
    return source.copy(target);
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    // open() creates a file but not its directory, so the directory is made first. The result is
    // true only if the whole of bytes was accepted.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Runs the event loop and the message handlers until done holds.
bool pump(std::function<bool()> const& done, int milliseconds = LogKeeperNode::WAIT_MS)
{
    return processUntil(
        [&] {
            // The zero wait handles what has arrived without holding up the event loop. done() is
            // asked afterwards, so a reply handled in this turn counts at once. A done that stays
            // false turns pump() into a plain delay during which messages are still handled.
            Quarn::Msg::wait(0);
            return done();
        },
        milliseconds);
}

QueryTerm categoryTerm()
{
    QueryTerm term;
    term.luceneName = QStringLiteral("Category");
    term.displayName = QStringLiteral("Category");
    term.dataType = eDataTypeString;
    term.comparator = eComparatorEqual;
    term.value = CATEGORY;
    return term;
}

// A viewer of the log page's fields restricted to the test's category.
std::unique_ptr<LogMsgViewer> makeViewer(QString const& cookie)
{
    auto viewer = std::make_unique<LogMsgViewer>(Quarn::FixedPath::config() + QStringLiteral("/logfields.cfg"),
                                                 QString(), 4, nullptr);
    // The cookie and the term must be in place before the caller runs initialise(), because that
    // starts the first search.
    viewer->msCookie = cookie;
    viewer->addFixedTerm(categoryTerm());
    return viewer;
}

// A minimal Qt Designer form with one line edit. Its name, "Name", has to match the element under
// Values in logWithAttachments(), or the edit would stay empty.
QByteArray const FORM = "<ui version=\"4.0\"><class>Form</class><widget class=\"QWidget\" name=\"Form\">"
                        "<layout class=\"QVBoxLayout\" name=\"l\"><item><widget class=\"QLineEdit\" name=\"Name\"/>"
                        "</item></layout></widget></ui>";

// One entry with an HTML page, a text, a picture and a form with its values.
void logWithAttachments()
{
    // Quarn::Log prepares the page and the text; the picture and the form are then set by hand on
    // the list that entry() returns, and that list is sent as the message body.
    Quarn::Log entry;
    entry.initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes());
    // The two streamed values fill the first two places. %3g and %4u stay open until body.set()
    // supplies them under those names. The script would write a telltale text if the page's viewer
    // ran it.
    entry << QStringLiteral("attached %1h %2p %3g %4u")
          << Quarn::Html(QStringLiteral("<p>page</p><script>document.write('SCRIPT RAN')</script>"))
          << Quarn::PlainText(QStringLiteral("some text"));
    Quarn::XmlList body = entry.entry();
    QImage picture(6, 4, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    // The picture is encoded in memory. Its uneven size of 6 by 4 lets the viewer test tell width
    // from height later on.
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    body.set(QStringLiteral("%3g"), png, Quarn::XmlList::eSetModify);
    // Definition and values travel together in one text: the form itself, then the value "filled"
    // for its line edit.
    body.set(QStringLiteral("%4u"),
             QString::fromUtf8("<LogKeeperUiScreen><LogKeeperUiScreenDefinition>" + FORM +
                               "</LogKeeperUiScreenDefinition><LogKeeperUiScreenAttributes><Values>"
                               "<Name value=\"filled\" type=\"QLineEdit\"/></Values></LogKeeperUiScreenAttributes></LogKeeperUiScreen>"),
             Quarn::XmlList::eSetModify);
    // Straight to the log keeper, as a hub's logger hands entries over: with
    // the source machine it adds.
    body.set(QStringLiteral("Source"), Quarn::Context::address().machine().fullName(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(QStringLiteral("LogKeeper"), QString()), QStringLiteral("LogKeeperWriteLog"), body)
        .send(true);
}

// The flag is also false before the first search, so waiting on this means something only after
// initialise() or searchLogs(), which raise it before they return.
bool searchDone(LogMsgViewer const& viewer) { return !viewer.mbSearching; }

// Values come in the order of the model, which is the order of arrival, not the sorted order the
// proxy shows.
QStringList column(LogMsgViewer const& viewer, int fieldId)
{
    QStringList values;
    for (int row = 0; row < viewer.model()->rowCount(); ++row)
        values << viewer.model()->logAt(row)->mtValues.value(fieldId);
    return values;
}

// The row whose text is `text` (or holds it, with `part`); -1 for none.
int rowOf(LogMsgViewer const& viewer, QString const& text, bool part = false)
{
    // The row returned belongs to the model, so it must be mapped through the proxy before it is
    // used with the view. Whole texts are compared by default, as "entry 3" is also part of "entry
    // 30" to "entry 39".
    for (int row = 0; row < viewer.model()->rowCount(); ++row) {
        QString const log = viewer.model()->logAt(row)->mtValues.value(eLog);
        if (part ? log.contains(text) : log == text)
            return row;
    }
    return -1;
}

struct Suite : ::testing::Test {
    LogKeeperNode moNode;
    void SetUp() override
    {
        // An ASSERT that fails in SetUp() keeps the test body from running, so no test goes on
        // without a keeper or its field files.
        ASSERT_TRUE(moNode.start());
        // Viewers look for the log keeper on the master, so this machine is made the master.
        GuiSettings::setMaster(Quarn::Context::address().machine());
        GuiSettings::reloadConfig();
        for (char const* name : {"logfields.cfg", "monitorlogfields.cfg", "restorelogfields.cfg"})
            ASSERT_TRUE(copyConfig(name));
    }
    // Runs after the viewers, which are locals of the test body, are gone and before moNode is
    // destroyed with the fixture.
    void TearDown() override { GuiSettings::releaseSharedModels(); }

    // Returns void because ASSERT_TRUE leaves the function it stands in with a plain return.
    void logForty()
    {
        // The levels go round 1, 2, 3, 4, which gives ten entries of each. Entry 3 gets 1 + 3 % 4
        // = 4, the level that the clearing and monitor tests work with.
        for (int i = 0; i < 40; ++i)
            moNode.log(CATEGORY, static_cast<LogLevelE>(1 + i % 4), QStringLiteral("entry %1").arg(i));
        // Without this wait a search could run before the keeper has stored all forty and find
        // fewer. Only the test's category is counted.
        ASSERT_TRUE(moNode.waitForRecords([](QList<IndexRecord> const& all) {
            int found = 0;
            for (IndexRecord const& record : all)
                found += record.value(LogFields::CATEGORY) == CATEGORY;
            return found >= 40;
        }));
    }
};

// The same suite for the tests that take longer, so that they run beside
// the others.
struct SuiteLong : Suite {
};

} // namespace

TEST_F(SuiteLong, SearchFollowAcknowledgeAndExport)
{
    // Forty entries, one more failure and the one with attachments make the 42 rows expected
    // below.
    logForty();
    moNode.log(CATEGORY, eLogLevelFailure, QStringLiteral("with files"),
               {});
    logWithAttachments();
    ASSERT_TRUE(moNode.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("attached")).isEmpty();
    }));

    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("MainLogViewer"));
    // A second viewer with its own cookie, there to show later that a change made in one viewer
    // reaches another.
    std::unique_ptr<LogMsgViewer> other = makeViewer(QStringLiteral("ReportViewer"));
    QSignalSpy started(viewer.get(), &LogMsgViewer::startedRetrieving);
    QSignalSpy finished(viewer.get(), &LogMsgViewer::finishedRetrieving);
    viewer->initialise();
    other->initialise();
    // The button is disabled as long as the search runs and comes back when it ends.
    EXPECT_FALSE(viewer->searchButton()->isEnabled());
    // A second search while the first runs does nothing.
    viewer->searchLogs();
    EXPECT_EQ(started.count(), 1);
    ASSERT_TRUE(pump([&] { return searchDone(*viewer) && searchDone(*other); }));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(viewer->searchButton()->isEnabled());
    EXPECT_TRUE(viewer->readerAddress().isValid());
    ASSERT_EQ(viewer->model()->rowCount(), 42);
    EXPECT_EQ(viewer->resultsBox()->title(), QStringLiteral("Results (42)"));
    // Each record went in once; the sort proxy shows them by number.
    QStringList numbers = column(*viewer, eSeq);
    numbers.removeDuplicates();
    EXPECT_EQ(numbers.size(), 42);
    QModelIndex const first = viewer->proxy()->index(0, 0);
    QModelIndex const last = viewer->proxy()->index(41, 0);
    // The sort role is compared as a number; as texts, "10" would come before "9".
    EXPECT_LT(viewer->proxy()->data(first, LogMsgModel::SORT_ROLE).toUInt(),
              viewer->proxy()->data(last, LogMsgModel::SORT_ROLE).toUInt());

    // Forged pages and ends from this process (not the reader) are refused.
    {
        Quarn::Results forged;
        Quarn::Results::Result row;
        row.add(QStringLiteral("SequenceNumber"), QStringLiteral("999"));
        forged.add(row);
        // The page is addressed to this process and carries the viewer's own cookie, so the sender
        // is what sets it apart from a real one.
        Quarn::Msg page(Quarn::Context::address(), QStringLiteral("LogKeeperLiveLog"), Quarn::XmlList());
        page.setCookie(QStringLiteral("MainLogViewer"));
        page.rawData(forged.pack());
        page.send(true);
        Quarn::Msg end(Quarn::Context::address(), QStringLiteral("LogKeeperFinishedSendingMessages"),
                       Quarn::XmlList());
        end.setCookie(QStringLiteral("MainLogViewer"));
        end.send(true);
        // The flag is raised by hand because an accepted end message would lower it; with the flag
        // already down nothing could be seen. The pump that follows has a condition that never
        // holds, so both messages get 500 ms to be handled. The flag is then put back for the
        // steps below.
        viewer->mbSearching = true;
        pump([] { return false; }, 500);
        EXPECT_TRUE(viewer->mbSearching);
        viewer->mbSearching = false;
        EXPECT_EQ(viewer->model()->rowCount(), 42);
        EXPECT_FALSE(column(*viewer, eSeq).contains(QStringLiteral("999")));
    }

    // An entry logged now shows up live.
    moNode.log(CATEGORY, eLogLevelWarning, QStringLiteral("live one"));
    ASSERT_TRUE(pump([&] { return rowOf(*viewer, QStringLiteral("live one")) >= 0; }));

    // Clearing an error: the row turns green, the keeper stores the text,
    // the other viewer searches again and this one does not.
    int const errorRow = rowOf(*viewer, QStringLiteral("entry 3"));
    ASSERT_GE(errorRow, 0);
    // The row must be of level 4, since the red and green backgrounds checked below mark uncleared
    // and cleared errors.
    ASSERT_EQ(viewer->model()->logAt(errorRow)->mtValues.value(eLevel).toInt(), 4);
    QString const errorSeq = viewer->model()->logAt(errorRow)->mtValues.value(eSeq);
    // Both counts are taken before the edit: the new spy on the other viewer starts from zero,
    // while started already holds the first search and needs a value to compare with.
    QSignalSpy otherStarted(other.get(), &LogMsgViewer::startedRetrieving);
    int const startedBefore = started.count();
    // A column is the position of a field among the displayable ones, not the field's id, so it is
    // looked up rather than written as a number.
    int const clearColumn = static_cast<int>(viewer->fieldData()->displayableFields().indexOf(eErrorClear));
    QModelIndex const cell = viewer->model()->index(errorRow, clearColumn);
    EXPECT_EQ(viewer->model()->data(cell, Qt::BackgroundRole).value<QColor>(), QColor(255, 220, 220));
    ASSERT_TRUE(viewer->model()->setData(cell, QStringLiteral("handled by test")));
    EXPECT_EQ(viewer->model()->data(cell, Qt::BackgroundRole).value<QColor>(), QColor(220, 255, 220));
    // The viewer's own row changes at once, but the keeper stores the text later. The record is
    // therefore found by its sequence number and asked for until the text is there.
    ASSERT_TRUE(moNode.waitForRecords([&](QList<IndexRecord> const& all) {
        for (IndexRecord const& record : all) {
            if (record.value(LogFields::SEQUENCE_NUMBER) == errorSeq)
                return record.value(LogFields::ERROR_CLEAR) == QStringLiteral("handled by test");
        }
        return false;
    }));
    // Waiting for the other viewer first gives this one time to react as well, which makes the
    // unchanged count after it meaningful.
    ASSERT_TRUE(pump([&] { return otherStarted.count() >= 1 && searchDone(*other); }));
    EXPECT_EQ(started.count(), startedBefore);

    // Attachments: the double-clicked row lists its files with their kinds,
    // and each shows on its page.
    int const attachedRow = rowOf(*viewer, QStringLiteral("attached"), true);
    ASSERT_GE(attachedRow, 0);
    QString index;
    QString text;
    QString page;
    QSize pictureSize;
    QString formValue;
    // Starts as true so that the later check for a disabled form fails if no form was shown at
    // all.
    bool formEnabled = true;
    // The form is filled by the attribute panel, as in the console.
    {
        // The double click opens a dialog that blocks until it is closed, so the answerer must
        // exist before it. Returning false leaves a window that is not the FileBox unanswered.
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* const box = qobject_cast<FileBox*>(modal);
            if (!box)
                return false;
            index = box->indexHtml();
            // Takes the address out of each file link in the index, so the test opens just the
            // files the box itself offers.
            QRegularExpression const link(QStringLiteral("href=\"(file:///[^\"]+)\""));
            for (QRegularExpressionMatchIterator it = link.globalMatch(index); it.hasNext();) {
                QUrl const url(it.next().captured(1));
                // Each file is shown before its view is read, and the suffix of the path decides
                // which view holds the content.
                box->showFile(url);
                if (url.path().endsWith(QLatin1String(".txt")))
                    text = box->textView()->toPlainText();
                else if (url.path().endsWith(QLatin1String(".html")))
                    page = box->webView()->toPlainText();
                else if (url.path().endsWith(QLatin1String(".png")))
                    pictureSize = box->pictureView()->pixmap().size();
                else if (url.path().endsWith(QLatin1String(".ui")) && box->shownForm()) {
                    formEnabled = box->shownForm()->isEnabled();
                    // The edit is found by the name given in FORM; its text proves that the values
                    // sent with the definition were filled in.
                    if (auto* const edit = box->shownForm()->findChild<QLineEdit*>(QStringLiteral("Name")))
                        formValue = edit->text();
                }
            }
            box->close();
            return true;
        });
        int const logColumn = static_cast<int>(viewer->fieldData()->displayableFields().indexOf(eLog));
        // The slot expects an index of the proxy, as a click in the table gives, while attachedRow
        // is a row of the model.
        viewer->itemDoubleClicked(viewer->proxy()->mapFromSource(viewer->model()->index(attachedRow, logColumn)));
    }
    for (char const* kind : {"Html", "Text", "Graphics", "UI screen definition"})
        EXPECT_TRUE(index.contains(QStringLiteral("with contents type ") + QLatin1String(kind) +
                                   QStringLiteral("<br/>")))
            << kind << " " << index.toStdString() << " source "
            << viewer->model()->logAt(attachedRow)->mtValues.value(eSource).toStdString() << " files "
            << viewer->model()->fieldValue(viewer->model()->logAt(attachedRow), QStringLiteral("ContextFileList")).toStdString();
    EXPECT_EQ(text, QStringLiteral("some text"));
    EXPECT_TRUE(page.contains(QStringLiteral("page")));
    // The page's own text is there but not the text the script would have written, so the page was
    // shown without running it.
    EXPECT_FALSE(page.contains(QStringLiteral("SCRIPT RAN")));
    EXPECT_EQ(pictureSize, QSize(6, 4));
    // The form is there for reading: it shows the logged value but takes no input.
    EXPECT_FALSE(formEnabled);
    EXPECT_EQ(formValue, QStringLiteral("filled"));

    // Export: aligned, then to a device that takes nothing.
    QString const path = moNode.node().home() + QStringLiteral("/export.txt");
    QStringList boxes;
    // Runs one export from start to end. The chosen file stands in for the file dialog and is
    // passed by pointer, so it is set back to null before the argument goes out of scope.
    auto exportTo = [&](QString const& file) {
        ExportLog::setChosenFile(&file);
        ModalAnswerer answerer([&](QWidget* modal) {
            // Two windows may come up one after the other: the export dialog, whose button is
            // clicked, and a message box if the export fails. The box's title and text are kept
            // for the checks below.
            if (auto* const dialog = qobject_cast<ExportLog*>(modal)) {
                dialog->exportButton()->click();
                return true;
            }
            if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
                box->accept();
                return true;
            }
            return false;
        });
        viewer->exportLogs();
        ExportLog::setChosenFile(nullptr);
    };
    exportTo(path);
    // A successful export reports nothing; an entry in boxes would mean that a message came up.
    EXPECT_TRUE(boxes.isEmpty());
    QFile exported(path);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    QList<QByteArray> const lines = exported.readAll().split('\n');
    // The header, the dashes and 43 rows, which are the 42 found plus the live one, make 45 lines.
    // The piece after the last line end may add an empty one.
    ASSERT_GE(lines.size(), 45);
    EXPECT_TRUE(lines.at(0).startsWith("Sequence Number |Date"));
    // The text was split at the line feed alone, so the carriage return of each CRLF is still at
    // the end of the line.
    EXPECT_TRUE(lines.at(0).endsWith(" |\r"));
    EXPECT_TRUE(lines.at(1).startsWith("-----"));
    // This Linux device opens for writing but fails each write as if the disk were full, which
    // exercises the failure message without filling a disk.
    exportTo(QStringLiteral("/dev/full"));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Export Logs: Failed to save log messages to /dev/full")});
}

TEST_F(Suite, LogCapKeepsTheTableNearItsBound)
{
    logForty();
    // The cap and the decrement must be set before the viewer loads: forty entries then meet a
    // table limited to 30 that drops 10 rows when it goes over.
    GuiSettings::setLogCap(30);
    GuiSettings::uiConfig().set(QStringLiteral("LogDecrement"), 10u, Quarn::XmlList::eSetModify);
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("CapViewer"));
    viewer->initialise();
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }));
    // How many rows remain after loading is left open between 1 and 30; the count is kept as the
    // base for the exact check below.
    int const after = viewer->model()->rowCount();
    EXPECT_GT(after, 0);
    EXPECT_LE(after, 30);
    moNode.log(CATEGORY, eLogLevelWarning, QStringLiteral("one more"));
    ASSERT_TRUE(pump([&] { return rowOf(*viewer, QStringLiteral("one more")) >= 0; }));
    // One more row either fits or triggers a cut. With 25 rows the table grows to 26; with 30 it
    // would reach 31, passes the cap and falls to 31 - 10 = 21.
    EXPECT_EQ(viewer->model()->rowCount(), after + 1 > 30 ? after + 1 - 10 : after + 1);
    // The settings belong to the process, not to the viewer, so the larger values are put back for
    // tests that run after this one.
    GuiSettings::setLogCap(25000);
    GuiSettings::uiConfig().set(QStringLiteral("LogDecrement"), 100u, Quarn::XmlList::eSetModify);
}

TEST_F(Suite, MonitorViewerShowsOneNodesErrorsAndClearsOnlyTheUncleared)
{
    logForty();
    MonitorLogMsgViewer viewer(Quarn::FixedPath::config() + QStringLiteral("/monitorlogfields.cfg"), QString(), 2,
                               nullptr);
    viewer.msCookie = QStringLiteral("MonitorLogViewer");
    viewer.initialise();
    EXPECT_TRUE(viewer.criteriaBox()->isHidden());
    // Starts the search for the given machines at level 4. The machines become a single fixed term
    // whose value is a list, even for one machine.
    viewer.showLogsForNodes({moNode.machine()}, 4);
    ASSERT_EQ(viewer.fixedTerms().size(), 1);
    EXPECT_EQ(viewer.fixedTerms().at(0).value.toStringList(), QStringList{moNode.machine()});
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }));
    QStringList const levels = column(viewer, eLevel);
    // A quarter of the forty entries have level 4, so at least ten must be found. The node may
    // have logged errors of its own, hence no exact number.
    ASSERT_GE(levels.size(), 10);
    for (QString const& level : levels)
        EXPECT_EQ(level.toInt(), 4);
    for (QString const& source : column(viewer, eSource))
        EXPECT_EQ(source, moNode.machine());

    // One is cleared already; clearErrors leaves its text alone.
    QString const firstSeq = viewer.model()->logAt(0)->mtValues.value(eSeq);
    Quarn::XmlList item;
    // The update names the record by its sequence number and nests the item inside the body under
    // LogKeeperClearItem.
    item.set(QStringLiteral("SequenceNumber"), firstSeq, Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("ErrorClear"), QStringLiteral("earlier"), Quarn::XmlList::eSetModify);
    Quarn::XmlList body;
    body.set(QStringLiteral("LogKeeperClearItem"), item, Quarn::XmlList::eSetModify);
    // Sent to the keeper directly, past the viewer, so the record is cleared by someone other than
    // the viewer under test.
    Quarn::Msg(moNode.keeperAddress(), QStringLiteral("LogKeeperUpdate"), body).send(true);
    ASSERT_TRUE(moNode.waitForRecords([&](QList<IndexRecord> const& all) {
        for (IndexRecord const& record : all) {
            if (record.value(LogFields::SEQUENCE_NUMBER) == firstSeq)
                return !record.value(LogFields::ERROR_CLEAR).isEmpty();
        }
        return false;
    }));
    // The viewer's rows need the text "earlier" before clearErrors() runs, because this test
    // expects it to pass over errors that are already cleared.
    viewer.searchLogs();
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }));
    viewer.clearErrors(QStringLiteral("bulk"));
    ASSERT_TRUE(moNode.waitForRecords([&](QList<IndexRecord> const& all) {
        int bulk = 0;
        for (IndexRecord const& record : all)
            bulk += record.value(LogFields::ERROR_CLEAR) == QStringLiteral("bulk");
        // All the errors found but the first must carry the new text: for ten errors that is nine.
        // Had the first been overwritten as well, the count would be one too high.
        return bulk == levels.size() - 1;
    }));
    for (IndexRecord const& record : moNode.records()) {
        if (record.value(LogFields::SEQUENCE_NUMBER) == firstSeq)
            EXPECT_EQ(record.value(LogFields::ERROR_CLEAR), QStringLiteral("earlier"));
    }
}

TEST_F(Suite, ReportViewerOffersNamedReportsAndRunsTheFirst)
{
    logForty();
    QByteArray fields;
    {
        QFile source(SOURCE_DIR + QStringLiteral("/config/logfields.cfg"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        fields = source.readAll();
    }
    // Makes a report from the shipped log fields by putting a ReportName item right behind the
    // opening tag. A null name returns the fields unchanged, which gives a field file that is not
    // a named report.
    auto report = [&](char const* name) {
        QByteArray bytes = fields;
        if (name)
            bytes.replace("<quarnxmllist>", QByteArray("<quarnxmllist>\n <item name=\"ReportName\" argtype=\"single\">"
                                                       "\n  <value type=\"string\">") +
                                                name + "</value>\n </item>");
        return bytes;
    };
    // Written with b before a, so the order in the selector can't be the order of creation.
    ASSERT_TRUE(writeFile(reportsPath() + QStringLiteral("/b.cfg"), report("Errors")));
    ASSERT_TRUE(writeFile(reportsPath() + QStringLiteral("/a.cfg"), report("Audit")));
    ASSERT_TRUE(writeFile(reportsPath() + QStringLiteral("/c.cfg"), report(nullptr)));
    ReportViewer viewer(QString(), QString(), 4, nullptr);
    viewer.msCookie = QStringLiteral("ReportViewer");
    // Three files are there but two are offered: the one without a ReportName is left out.
    ASSERT_EQ(viewer.selector()->count(), 2);
    EXPECT_EQ(viewer.selector()->itemText(0), QStringLiteral("Audit"));
    EXPECT_EQ(viewer.selector()->itemText(1), QStringLiteral("Errors"));
    // No report yet: Search and Reset leave the viewer alone.
    viewer.searchLogs();
    // With no report loaded there is no model either, so both calls must cope with its absence and
    // must not start a search.
    viewer.reset();
    EXPECT_FALSE(viewer.mbSearching);
    EXPECT_EQ(viewer.model(), nullptr);
    viewer.initialise();
    // The cookie set above is replaced by the path of the report's file, so each report has a
    // cookie of its own and the first in the selector is the one that runs.
    EXPECT_EQ(viewer.msCookie, reportsPath() + QStringLiteral("/a.cfg"));
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }));
    // No fixed category term is set here, so entries of other categories may be found beside the
    // forty.
    EXPECT_GE(viewer.model()->rowCount(), 40);
    // Choosing another report switches the viewer to it without a further call, and the cookie
    // follows to the second file.
    viewer.selector()->setCurrentIndex(1);
    EXPECT_EQ(viewer.msCookie, reportsPath() + QStringLiteral("/b.cfg"));
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }));
}

TEST_F(Suite, PurgeRemovesWhatIsNotImmutableAndViewersRefresh)
{
    logForty();
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("PurgeViewer"));
    viewer->initialise();
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }));
    ASSERT_EQ(viewer->model()->rowCount(), 40);
    // Created after the first search has ended, so a count of one already means that the viewer
    // refreshed by itself.
    QSignalSpy started(viewer.get(), &LogMsgViewer::startedRetrieving);
    LogAdmin dialog(nullptr);
    dialog.actionSelector()->setCurrentIndex(1);
    // A date two seconds ahead puts the forty entries just logged before the limit, whatever the
    // rounding of their times.
    dialog.dateEditor()->setDateTime(QDateTime::currentDateTime().addSecs(2));
    {
        // The confirm button opens a question that blocks, so the answerer has to be ready before
        // the click below. Other windows are left alone.
        ModalAnswerer answerer([](QWidget* modal) {
            auto* const box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return false;
            // The button is found by its text because the box may have others, and only OK lets
            // the purge go ahead.
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("OK"))
                    button->click();
            }
            return true;
        });
        dialog.confirmButton()->click();
    }
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Both conditions are needed: the old search is already over, so searchDone() alone would hold
    // before the refresh had begun.
    ASSERT_TRUE(pump([&] { return started.count() >= 1 && searchDone(*viewer); }));
    EXPECT_EQ(viewer->model()->rowCount(), 0);
}

TEST_F(Suite, AnUnansweredReaderRequestEndsAfterTheBound)
{
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("LonelyViewer"));
    // Nothing answers under this name, so the request for a reader stays open. The address and the
    // short wait must be set before initialise() sends that request.
    viewer->setLogKeeperAddress(Quarn::MsgAddress(QStringLiteral("NoLogKeeperHere"), QString()));
    viewer->setReaderWait(300);
    QSignalSpy finished(viewer.get(), &LogMsgViewer::finishedRetrieving);
    viewer->initialise();
    EXPECT_TRUE(viewer->mbSearching);
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }, 10000));
    // The end of the search is signalled once even when no reader came, so whoever waits for
    // finishedRetrieving() is not left hanging.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(viewer->resultsBox()->title(), QStringLiteral("Log keeper not answering"));
    EXPECT_TRUE(viewer->searchButton()->isEnabled());
    // The failed attempt must not block the next one: a new search starts and ends at the bound
    // again.
    viewer->searchLogs();
    EXPECT_TRUE(viewer->mbSearching);
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }, 10000));
    // Pointed at the real log keeper again, the next search gets its reader.
    viewer->setLogKeeperAddress(moNode.keeperAddress());
    viewer->searchLogs();
    // The end of the search alone would also hold after a timeout; a valid reader address shows
    // that the keeper did answer this time.
    ASSERT_TRUE(pump([&] { return searchDone(*viewer) && viewer->readerAddress().isValid(); }));
}

TEST_F(Suite, RestoreViewerShowsOnlyThisMachinesRestores)
{
    Quarn::Log::Attributes mine;
    // The tag names the machine that began the restore; the two entries differ in it and in their
    // text.
    Quarn::Log::addTagToList(mine, QStringLiteral("RestoreInstigator"), moNode.machine());
    Quarn::Log::Attributes theirs;
    Quarn::Log::addTagToList(theirs, QStringLiteral("RestoreInstigator"), QStringLiteral("elsewhere@0009"));
    for (auto const& [tags, text] : {std::pair{mine, "restore mine"}, std::pair{theirs, "restore theirs"}}) {
        Quarn::Log entry;
        entry.initialiseMessage(QStringLiteral("Restore"), eLogLevelInformation, tags);
        entry << QString::fromLatin1(text);
        entry.sendMessage();
    }
    // Waits for both entries, the foreign one included. Otherwise its absence from the viewer
    // could just mean that it had not been stored yet.
    ASSERT_TRUE(moNode.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("restore theirs")).isEmpty() &&
               !LogKeeperNode::holding(all, QStringLiteral("restore mine")).isEmpty();
    }));
    RestoreLogMsgViewer viewer(Quarn::FixedPath::config() + QStringLiteral("/restorelogfields.cfg"), QString(), 4,
                               nullptr);
    viewer.initialise();
    // This viewer was given no cookie and uses the path of its field file instead.
    EXPECT_EQ(viewer.msCookie, Quarn::FixedPath::config() + QStringLiteral("/restorelogfields.cfg"));
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }));
    QStringList const logs = column(viewer, eLog);
    // One row out of two stored entries: the viewer's own term on the instigator removes the
    // other, without a term added by the test.
    ASSERT_EQ(logs.size(), 1) << logs.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(logs.at(0).contains(QStringLiteral("restore mine")));
}

TEST_F(Suite, FirstSearchAsksForAReaderThenItsFieldsThenTheFilter)
{
    // This process stands in for the log keeper and becomes the reader.
    Inbox inbox({QStringLiteral("LogKeeperStartReaderRequest"), QStringLiteral("LogKeeperRequestReturnFields"),
                 QStringLiteral("LogKeeperChangeFilterPost")});
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("MainLogViewer"));
    // Set before initialise(), so that the first request already comes here and not to the real
    // keeper.
    viewer->setLogKeeperAddress(Quarn::Context::address());
    viewer->initialise();
    Quarn::Msg const request = inbox.take(QStringLiteral("LogKeeperStartReaderRequest"), 30);
    ASSERT_TRUE(request.isValid());
    EXPECT_EQ(request.getCookie(), QStringLiteral("MainLogViewer"));
    // The viewer takes the sender of this reply as its reader, which is why the next two messages
    // arrive in the same inbox.
    ASSERT_TRUE(request.reply(QStringLiteral("LogKeeperStartReaderReply"), Quarn::XmlList(), Quarn::eMsgDoNotCompress,
                              true));
    QStringList const both{QStringLiteral("LogKeeperRequestReturnFields"), QStringLiteral("LogKeeperChangeFilterPost")};
    // Each take accepts both names, so the messages come out in the order they arrived. Taking
    // them one by one by name would hide a swapped order.
    Quarn::Msg const fields = inbox.take(both, 30);
    Quarn::Msg const filter = inbox.take(both, 30);
    ASSERT_TRUE(fields.isValid());
    ASSERT_TRUE(filter.isValid());
    EXPECT_EQ(fields.name(), QStringLiteral("LogKeeperRequestReturnFields"));
    EXPECT_EQ(filter.name(), QStringLiteral("LogKeeperChangeFilterPost"));
    EXPECT_EQ(filter.getCookie(), QStringLiteral("MainLogViewer"));
    // The filter must not be empty: the viewer has at least its fixed category term to send.
    EXPECT_FALSE(filter.get(QStringLiteral("LogFilter"), Quarn::XmlList()).isEmpty());
}

TEST_F(SuiteLong, AnEntryLoggedWhileTheKeeperIsDownExportsWithItsMark)
{
    // Stored while the keeper is up, this entry is the counterpart that must export without a
    // mark.
    moNode.log(CATEGORY, eLogLevelInformation, QStringLiteral("before"));
    ASSERT_TRUE(moNode.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("before")).isEmpty();
    }));
    moNode.killKeeper();
    // Logged with no keeper running. The entry has to be held until the keeper starts again, and
    // the wait below shows that it arrives.
    moNode.log(CATEGORY, eLogLevelWarning, QStringLiteral("while down"));
    ASSERT_TRUE(moNode.startKeeper());
    ASSERT_TRUE(moNode.waitForRecords([](QList<IndexRecord> const& all) {
        return !LogKeeperNode::holding(all, QStringLiteral("while down")).isEmpty();
    }));
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("ExportViewer"));
    viewer->initialise();
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }));
    ASSERT_EQ(viewer->model()->rowCount(), 2);
    // The model keeps the order pages came in; the file follows the model.
    QByteArray rows;
    // The expected rows are built from the model itself, since either entry may come first.
    for (int row = 0; row < 2; ++row) {
        LogMsgObjectPtr const log = viewer->model()->logAt(row);
        bool const down = log->mtValues.value(eLog) == QStringLiteral("while down");
        // The number is padded with zeros to nine digits, gets a "C" if the entry was written
        // while the keeper was down, and is then filled up to 15, the length of "Sequence Number".
        // Number 42 would give "000000042C" and five spaces.
        QByteArray sequence = log->mtValues.value(eSeq).rightJustified(9, QLatin1Char('0')).toUtf8();
        if (down)
            sequence += "C";
        rows += sequence.leftJustified(15) + " |" + (down ? "while down |" : "before     |") + "\r\n";
    }
    QString const path = moNode.node().home() + QStringLiteral("/historical.txt");
    ASSERT_TRUE(viewer->model()->saveToFile(path, {eSeq, eLog}, true));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const written = file.readAll();
    // The dashes span the whole line: 15 for the first column, 10 for "while down" as the longest
    // message, and a space and a bar after each, so 15 + 2 + 10 + 2 = 29.
    EXPECT_EQ(written, QByteArray("Sequence Number |Message    |\r\n") + QByteArray(29, '-') + "\r\n" + rows)
        << written.toStdString();
}

TEST_F(Suite, RestoreViewerOffTheMasterAddressesTheMastersLogKeeper)
{
    QString const master = QStringLiteral("elsewhere@0009");
    // The master must be changed before the viewer is made and initialised, as the viewer derives
    // the keeper's address from it.
    GuiSettings::setMaster(Quarn::MachineName(master));
    RestoreLogMsgViewer viewer(Quarn::FixedPath::config() + QStringLiteral("/restorelogfields.cfg"), QString(), 4,
                               nullptr);
    viewer.setReaderWait(300);
    viewer.initialise();
    EXPECT_EQ(viewer.logKeeperAddress().machine().fullName(), master);
    EXPECT_EQ(viewer.logKeeperAddress().name(), QStringLiteral("LogKeeper"));
    // Only the address follows the master. The term still names this machine, because the restores
    // wanted are those started here.
    ASSERT_EQ(viewer.fixedTerms().size(), 1);
    EXPECT_EQ(viewer.fixedTerms().at(0).luceneName, RestoreLogMsgViewer::instigatorField());
    EXPECT_EQ(viewer.fixedTerms().at(0).value.toString(), moNode.machine());
    // A start reply from this machine, not the master's, is not taken.
    Quarn::Msg forged(Quarn::Context::address(), QStringLiteral("LogKeeperStartReaderReply"), Quarn::XmlList());
    // The cookie is the right one, so the reply differs from a real one just in the machine it
    // comes from.
    forged.setCookie(viewer.msCookie);
    ASSERT_TRUE(forged.send(true));
    // Nobody answers for that machine here: the search ends at the bound.
    ASSERT_TRUE(pump([&] { return searchDone(viewer); }, 30000));
    // Had the reply been taken, its sender would now be a valid reader address and the title would
    // not report a missing answer.
    EXPECT_FALSE(viewer.readerAddress().isValid());
    EXPECT_EQ(viewer.resultsBox()->title(), QStringLiteral("Log keeper not answering"));
    GuiSettings::setMaster(Quarn::Context::address().machine());
}

// A search that finds nothing says so where the entries would stand; one
// that finds entries shows them alone.
TEST_F(Suite, ASearchThatFindsNothingSaysSo)
{
    std::unique_ptr<LogMsgViewer> viewer = makeViewer(QStringLiteral("MainLogViewer"));
    viewer->initialise();
    ASSERT_TRUE(pump([&] { return searchDone(*viewer); }));
    ASSERT_EQ(viewer->model()->rowCount(), 0);
    // Looks the label up afresh on each call among the children of the table's viewport and gives
    // null if there is none. It is found by its text, so it is still found while hidden.
    auto const noEntries = [&viewer]() -> QLabel* {
        for (QLabel* label : viewer->table()->viewport()->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("No entries match the search"))
                return label;
        return nullptr;
    };
    ASSERT_NE(noEntries(), nullptr);
    // isHidden() asks whether the label itself was hidden, so it gives a useful answer even if the
    // viewer is not on screen; isVisible() would depend on the parents too.
    EXPECT_FALSE(noEntries()->isHidden());
    logForty();
    viewer->searchLogs();
    // The row count is part of the condition so that the label is checked only once the forty
    // entries are in the table.
    ASSERT_TRUE(pump([&] { return searchDone(*viewer) && viewer->model()->rowCount() >= 40; }));
    EXPECT_TRUE(noEntries()->isHidden());
}
