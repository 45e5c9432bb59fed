/*
 * Tests the tree model, the dialog with its column menu and information table, the bar delegate
 * and the built program. Model tests mostly compose small XML documents with path and analysis,
 * load them through loadText and look at nodes or, through cell, at what a view would show. Dialog
 * tests load files, some of them written to a directory made for the test. Both fixtures create
 * the shared application object in SetUp, because the widgets cannot exist without it; the last
 * test runs the program as a separate process instead.
 */
#include "filtertools/capturebrowse/columncontextmenu.h"
#include "filtertools/capturebrowse/explorerdialog.h"
#include "filtertools/capturebrowse/fileopsmodel.h"
#include "filtertools/capturebrowse/ratiodelegate.h"
#include "filtertools/tests/capturelogsamples.h"
#include "filtertools/tests/toolprocess.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTreeView>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// Fontconfig keeps its configuration for the life of the process.
extern "C" char const* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

std::string const ANALYSIS = std::string(QUARN_SOURCE_DIR) + "/filtertools/capturestats/tests/data/statistics.xml";

// One application object for the whole test program, on the offscreen
// platform unless the caller chose another. It lives until the process ends:
// destroying it after the tests' own statics have gone is not safe.
QApplication* application()
{
    static QApplication* instance = nullptr;
    if (instance == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication takes argc by reference and both argc and argv must stay valid as long as
        // it lives, hence the statics. The name is a writable array because argv holds char
        // pointers that are not const.
        static int argc = 1;
        static char name[] = "capturebrowse_tests";
        static char* argv[] = {name, nullptr};
        QApplication::setStyle(QStringLiteral("Fusion"));
        instance = new QApplication(argc, argv);
    }
    return instance;
}

QString analysis(QString const& paths) { return QStringLiteral("<LOG_ANALYSIS>\n") + paths + "</LOG_ANALYSIS>\n"; }

// Builds one PATH element; ops holds pairs of code and value, kept as text so that a test can pass
// something that is no number. The texts go in unescaped, so a name with '&' or '<' would break
// the document. STRING is the same "x" for each operation, which shows that the column titles
// expected further down do not come from it.
QString path(QString const& name, QString const& writes, QList<QPair<QString, QString>> const& ops)
{
    // The two-argument form of arg replaces both markers in one pass, so a '%' in the name is not
    // taken for a marker.
    QString text = QStringLiteral("\t<PATH>\n\t\t<NAME>%1</NAME>\n\t\t<TOTAL_WRITES>%2</TOTAL_WRITES>\n\t\t<OPERATIONS>\n")
                       .arg(name, writes);
    for (auto const& op : ops)
        text += QStringLiteral("\t\t\t<OP>\n\t\t\t\t<CODE>%1</CODE>\n\t\t\t\t<STRING>x</STRING>\n"
                               "\t\t\t\t<VALUE>%2</VALUE>\n\t\t\t</OP>\n")
                    .arg(op.first, op.second);
    return text + QStringLiteral("\t\t</OPERATIONS>\n\t</PATH>\n");
}

bool loadText(FileOpsModel& model, QString const& text)
{
    // The buffer works on this array without copying it, so the array is declared first and
    // outlives it. A QBuffer is not sequential, and LogXmlHandler::parse does not wait on such a
    // device: a document cut short fails at once.
    QByteArray bytes = text.toUtf8();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return model.load(&buffer);
}

// Finds the node by path, then reads the cell through model indexes as a view would, so index and
// miRow are tested along with the data. An unknown path gives the text "<no node>", which makes a
// failed comparison readable.
QString cell(FileOpsModel const& model, QString const& nodePath, int column, int role = Qt::DisplayRole)
{
    FileOpsNode const* node = model.node(nodePath);
    if (node == nullptr)
        return QStringLiteral("<no node>");
    // Walk down from the root to the node's index.
    QList<FileOpsNode const*> chain;
    for (FileOpsNode const* at = node; at != nullptr && at->miKind != FileOpsNode::eKindRoot; at = at->mpoParent)
        chain.prepend(at);
    QModelIndex parent;
    // Children hang under the index of column 0, so the steps above the last one use that column
    // and the last one takes the column asked for. For "/data/docs" and column 3 the steps are
    // (row of /data, 0), then (row of docs, 3).
    for (int i = 0; i < chain.size(); ++i)
        parent = model.index(chain[i]->miRow, i + 1 == chain.size() ? column : 0, parent);
    return model.data(parent, role).toString();
}

class FileOpsModelTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
};

TEST_F(FileOpsModelTest, AnAnalysisBecomesATreeWithDirectoriesAndTotals)
{
    FileOpsModel model;
    QFile file(QString::fromStdString(ANALYSIS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(model.load(&file));

    // One top directory, "/data", holding "R&D", "docs" and "logs".
    ASSERT_EQ(model.rowCount(), 1);
    QModelIndex const data = model.index(0, 0);
    EXPECT_EQ(model.data(data).toString(), "/data");
    ASSERT_EQ(model.rowCount(data), 3);
    EXPECT_EQ(model.node("/data")->miKind, FileOpsNode::eKindDirectory);
    EXPECT_EQ(model.node("/data/docs")->msName, "docs");
    EXPECT_EQ(model.node("/data/docs/report.txt")->miKind, FileOpsNode::eKindFile);
    EXPECT_EQ(model.node("/data/docs/report.txt")->muiTotalWrites, 4024u);

    EXPECT_EQ(model.grandTotalWrites(), 4096u + 4024u + 2048u);
    EXPECT_EQ(model.grandTotalOps(), 14u);
    // Kinds 100, 102, 300, 311, 317, 318, 321: two columns each.
    EXPECT_EQ(model.columnCount(), 7 + 2 * 7);
    // A kind at position k, counted from 0 by ascending code, has its own count in column 7 + 2k
    // and its cumulative count in 8 + 2k. Code 100 has k = 0 and columns 7 and 8; code 321 has k =
    // 6 and columns 19 and 20. The titles are padded with spaces, which belong to the expected
    // text.
    EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), "Close           ");
    EXPECT_EQ(model.headerData(8, Qt::Horizontal).toString(), "Cum. Close           ");
    EXPECT_EQ(model.headerData(20, Qt::Horizontal).toString(), "Cum. SetValidLengthWin");
    EXPECT_FALSE(model.headerData(1, Qt::Vertical).isValid());

    QLocale const locale;
    EXPECT_EQ(cell(model, "/data/docs", 3), locale.toString(qulonglong(4024)) + " B");
    // A directory that is not itself listed has no writes of its own; the 4024 bytes in column 3
    // come from report.txt below it.
    EXPECT_EQ(cell(model, "/data/docs", 1), "0 B");
    EXPECT_EQ(cell(model, "/data/docs", 6), "9");
    EXPECT_EQ(cell(model, "/data/docs/report.txt", 5), "5");
    EXPECT_EQ(cell(model, "/data", 3, Qt::ToolTipRole), "100%");
    // 2048 of the 10168 bytes written in all is 20.14 percent, shown with one decimal; a whole
    // number such as 100% has none.
    EXPECT_EQ(cell(model, "/data/logs", 3, Qt::ToolTipRole), "20.1%");
    EXPECT_EQ(cell(model, "/data/docs/report.txt", 4, Qt::UserRole), "4024");
    // Write (102) is the second kind: columns 9 and 10.
    EXPECT_EQ(cell(model, "/data/docs", 10), "3");
    EXPECT_EQ(cell(model, "/data/docs", 10, Qt::ToolTipRole), "75%");
    EXPECT_EQ(model.data(model.index(0, 2), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
}

TEST_F(FileOpsModelTest, MergingTheSameAnalysisDoublesEveryNumber)
{
    FileOpsModel model;
    QString const text = analysis(path("/a/b/c.txt", "100", {{"102", "2"}}) + path("/a/d.txt", "50", {{"300", "1"}}));
    ASSERT_TRUE(loadText(model, text));
    // The second load adds to the first: 100 becomes 200 for c.txt, the total goes from 150 to 300
    // and the operations from 3 to 6. The row counts below check that the existing nodes were
    // found again and not added twice.
    ASSERT_TRUE(loadText(model, text));
    EXPECT_EQ(model.node("/a/b/c.txt")->muiTotalWrites, 200u);
    EXPECT_EQ(model.node("/a/b/c.txt")->mtOpCounts.value(102), 4u);
    EXPECT_EQ(model.grandTotalWrites(), 300u);
    EXPECT_EQ(model.grandTotalOps(), 6u);
    EXPECT_EQ(model.grandKindCounts().value(300), 2u);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 2);
}

TEST_F(FileOpsModelTest, ADirectoryListedAsAPathBecomesAFileAndKeepsItsChildren)
{
    FileOpsModel model;
    ASSERT_TRUE(loadText(model, analysis(path("/a/b/c.txt", "10", {{"102", "1"}}))));
    // Nothing has listed /a/b yet; it exists as the parent of c.txt and is therefore a directory.
    ASSERT_EQ(model.node("/a/b")->miKind, FileOpsNode::eKindDirectory);
    ASSERT_TRUE(loadText(model, analysis(path("/a/b", "5", {{"300", "1"}}))));
    FileOpsNode const* b = model.node("/a/b");
    EXPECT_EQ(b->miKind, FileOpsNode::eKindFile);
    EXPECT_EQ(b->mtChildren.size(), 1);
    EXPECT_EQ(b->muiTotalWrites, 5u);
    // Its own 5 bytes plus the 10 of c.txt, which is still its child after the change of kind.
    EXPECT_EQ(b->subtreeWrites(), 15u);
}

TEST_F(FileOpsModelTest, KindColumnsFollowTheKindsCounted)
{
    FileOpsModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::columnsInserted);
    ASSERT_TRUE(loadText(model, analysis(path("/x/y", "1", {{"102", "3"}, {"300", "1"}, {"317", "0"}}))));
    // An OP with VALUE 0 adds no column.
    ASSERT_EQ(model.columnCount(), 11);
    // One insertion for each of the two kinds counted, each bringing a pair of columns: 7 + 2 * 2
    // = 11.
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), "Write           ");
    EXPECT_EQ(model.headerData(8, Qt::Horizontal).toString(), "Cum. Write           ");
    EXPECT_EQ(model.headerData(9, Qt::Horizontal).toString(), "CreateWin        ");
    EXPECT_EQ(model.headerData(10, Qt::Horizontal).toString(), "Cum. CreateWin        ");

    QSignalSpy removed(&model, &QAbstractItemModel::columnsRemoved);
    model.clear();
    EXPECT_EQ(model.columnCount(), 7);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(model.grandKindCounts().isEmpty());
    EXPECT_EQ(model.grandTotalWrites(), 0u);
    // clear takes the four kind columns away in a single removal; the seven fixed ones stay.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(model.node("/x"), nullptr);
}

TEST_F(FileOpsModelTest, NumbersThatAreNotUnsigned32BitCountZero)
{
    FileOpsModel model;
    // 4294967296 is 2^32, one more than 32 bits hold, and counts as 0, while 4294967295 is the
    // largest value accepted. "many" is read as 0 too, so kind 102 gets no column and column 7
    // falls to kind 0.
    ASSERT_TRUE(loadText(model, analysis(path("/big", "4294967296", {{"102", "many"}}) +
                                         path("/max", "4294967295", {{"-1", "2"}}))));
    EXPECT_EQ(model.node("/big")->muiTotalWrites, 0u);
    EXPECT_EQ(model.node("/big")->muiTotalOps, 0u);
    EXPECT_EQ(model.node("/max")->muiTotalWrites, 4294967295u);
    // A code that is no number counts as kind 0, which no table names.
    EXPECT_EQ(model.node("/max")->mtOpCounts.value(0), 2u);
    EXPECT_EQ(model.headerData(7, Qt::Horizontal).toString(), "NOT FOUND       ");
}

TEST_F(FileOpsModelTest, ADocumentThatDoesNotParseKeepsThePathsBeforeTheError)
{
    FileOpsModel model;
    // The wrong end tag arrives while the second PATH is still open, so that element never ends
    // and is not handed over. The first one had ended before the error and stays in the model.
    QString const text = QStringLiteral("<LOG_ANALYSIS>\n") + path("/ok/one", "7", {{"102", "1"}}) +
                         QStringLiteral("\t<PATH><NAME>/bad</NAME></OOPS>");
    EXPECT_FALSE(loadText(model, text));
    EXPECT_NE(model.node("/ok/one"), nullptr);
    EXPECT_EQ(model.node("/bad"), nullptr);
    EXPECT_EQ(model.grandTotalWrites(), 7u);
}

TEST_F(FileOpsModelTest, DataSizesUseABinaryScale)
{
    QLocale const locale = QLocale::system();
    struct Case {
        quint64 bytes;
        QString text;
    } const cases[] = {
        {0, "0 B"},
        {1023, locale.toString(1023.0, 'f', 0) + " B"},
        {1024, locale.toString(1.0, 'f', 2) + " KB"},
        {1536, locale.toString(1.5, 'f', 2) + " KB"},
        {50 * 1024, locale.toString(50.0, 'f', 1) + " KB"},
        {300ull << 20, locale.toString(300.0, 'f', 0) + " MB"},
        {3ull << 30, locale.toString(3.0, 'f', 2) + " GB"},
        {5ull << 40, locale.toString(5.0, 'f', 2) + " TB"},
        {2048ull << 40, locale.toString(2048.0, 'f', 0) + " TB"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(FileOpsModel::dataSizeText(c.bytes), c.text) << c.bytes;
}

class ExplorerDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array, and
        // it holds the real name afterwards.
        char pattern[] = "/tmp/capturebrowse-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        msDirectory = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(msDirectory); }

    std::string msDirectory;
};

TEST_F(ExplorerDialogTest, ALogIsAnalysedShownWithTheFixedColumnsAndAColumnHidesThroughTheMenu)
{
    std::string const log = msDirectory + "/statistics.log";
    ASSERT_TRUE(CaptureLogSamples::writeFile(log, CaptureLogSamples::join(CaptureLogSamples::statisticsRecords())));
    ExplorerDialog window;
    EXPECT_EQ(window.windowTitle(), "Capture Browse");
    window.show();
    ASSERT_TRUE(window.loadFile(QString::fromStdString(log)));

    QHeaderView* header = window.tree()->header();
    ASSERT_EQ(window.model()->columnCount(), 21);
    // The seven fixed columns start visible and the 14 columns of the seven kinds start hidden.
    for (int column = 0; column < 21; ++column)
        EXPECT_EQ(header->isSectionHidden(column), column >= 7) << column;
    EXPECT_EQ(header->sectionSize(0), 200);
    EXPECT_EQ(window.ratioDelegate()->maximum(), 4096.0 + 4024.0 + 2048.0);
    EXPECT_EQ(window.informationTable()->rowCount(), 21);
    EXPECT_FALSE(window.informationTable()->isVisible());

    // The menu, popped up on the header, lists every column, the kind columns
    // unchecked.
    window.columnMenu()->display(QPoint(10, 5));
    QApplication::processEvents();
    QList<QAction*> const entries = window.columnMenu()->actions();
    ASSERT_EQ(entries.size(), 21);
    EXPECT_EQ(entries[5]->text(), "Total ops");
    EXPECT_TRUE(entries[5]->isChecked());
    EXPECT_FALSE(entries[7]->isChecked());

    window.tree()->expandAll();
    QApplication::processEvents();
    // The picture is taken while the column is still visible. After the menu entry is triggered, a
    // second one of the same size must differ from it.
    QImage const before = window.tree()->grab().toImage();
    // The middle of column 5 is worked out before the column is hidden, since a hidden section has
    // no width to measure. The same x is then looked at in both pictures.
    int const x = header->sectionViewportPosition(5) + header->sectionSize(5) / 2;
    entries[5]->trigger();
    window.columnMenu()->close();
    QApplication::processEvents();
    EXPECT_TRUE(header->isSectionHidden(5));
    QImage const after = window.tree()->grab().toImage();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_NE(before, after);
    // The header text "Total ops" stood there; the pixels of that column's
    // header changed.
    bool changed = false;
    int const headerMiddle = header->height() / 2;
    // A single pixel could lie between two letters and be background in both pictures, so 21
    // neighbouring ones are compared until one differs.
    for (int dx = -10; dx <= 10 && !changed; ++dx)
        changed = before.pixel(x + dx, headerMiddle) != after.pixel(x + dx, headerMiddle);
    EXPECT_TRUE(changed);

    // The menu follows: the entry is there, now unchecked, and shows it again.
    window.columnMenu()->display(QPoint(10, 5));
    // The actions are fetched again after the second display, so the check does not rely on
    // pointers from the first one staying valid.
    QList<QAction*> const again = window.columnMenu()->actions();
    ASSERT_EQ(again.size(), 21);
    EXPECT_FALSE(again[5]->isChecked());
    again[5]->trigger();
    EXPECT_FALSE(header->isSectionHidden(5));
}

TEST_F(ExplorerDialogTest, AnalysisFilesLoadByTheirExactEnding)
{
    std::string const upper = msDirectory + "/analysis.XML";
    std::filesystem::copy_file(ANALYSIS, upper);
    ExplorerDialog window;
    // The upper-case ending is refused although the content is a copy of a file that loads. The
    // maximum is then 0 and not the 1 a RatioDelegate starts with, so the dialog has set it.
    EXPECT_FALSE(window.loadFile(QString::fromStdString(upper)));
    EXPECT_EQ(window.model()->rowCount(), 0);
    EXPECT_EQ(window.ratioDelegate()->maximum(), 0.0);

    EXPECT_TRUE(window.loadFile(QString::fromStdString(ANALYSIS)));
    EXPECT_EQ(window.ratioDelegate()->maximum(), 10168.0);
    // Merging again doubles the maximum.
    EXPECT_TRUE(window.loadFile(QString::fromStdString(ANALYSIS)));
    EXPECT_EQ(window.ratioDelegate()->maximum(), 2 * 10168.0);
    EXPECT_EQ(window.model()->node("/data/logs/app.log")->muiTotalWrites, 4096u);
}

TEST_F(ExplorerDialogTest, AMergeThatBringsNewKindsShowsThemInExpandedRows)
{
    std::string const first = msDirectory + "/first.xml";
    std::string const second = msDirectory + "/second.xml";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before it is loaded.
    std::ofstream(first) << analysis(path("/a/b/c.txt", "100", {{"102", "2"}})).toStdString();
    std::ofstream(second) << analysis(path("/a/b/c.txt", "300", {{"300", "1"}})).toStdString();
    ExplorerDialog window;
    window.show();
    ASSERT_TRUE(window.loadFile(QString::fromStdString(first)));
    window.tree()->expandAll();
    QApplication::processEvents();
    ASSERT_TRUE(window.loadFile(QString::fromStdString(second)));
    window.tree()->expandAll();
    QApplication::processEvents();
    // The checks go through the model the view holds, so they see what the rows are drawn from.
    QAbstractItemModel* shown = window.tree()->model();
    ASSERT_EQ(shown->columnCount(), 11);
    QModelIndex const b = shown->index(0, 0, shown->index(0, 0));
    // Kind 102 from the first file keeps columns 7 and 8, and the new kind 300 gets 9 and 10. The
    // index is row 0 below /a/b, which is c.txt, in the column with the new kind's own count.
    QModelIndex const c = shown->index(0, 9, b);
    ASSERT_TRUE(c.isValid());
    EXPECT_EQ(shown->data(shown->index(0, 0, b)).toString(), "c.txt");
    EXPECT_EQ(shown->data(c).toString(), "1");
    EXPECT_EQ(shown->data(shown->index(0, 7, b)).toString(), "2");
    // The file's writes of 100 and 300 add up, and the maximum follows the merged total.
    EXPECT_EQ(window.ratioDelegate()->maximum(), 400.0);
}

TEST_F(ExplorerDialogTest, TheCurrentRowFillsTheInformationTable)
{
    ExplorerDialog window;
    ASSERT_TRUE(window.loadFile(QString::fromStdString(ANALYSIS)));
    QTableWidget* table = window.informationTable();
    ASSERT_EQ(table->rowCount(), 21);
    EXPECT_EQ(table->verticalHeaderItem(5)->text(), "Total ops");
    // Selecting a row fills the table, which has one row for each column of the model: row 0 is
    // the name and row 6 the cumulative operations, 14 for /data.
    window.tree()->setCurrentIndex(window.tree()->model()->index(0, 0));
    ASSERT_NE(table->item(0, 0), nullptr);
    EXPECT_EQ(table->item(0, 0)->text(), "/data");
    EXPECT_EQ(table->item(6, 0)->text(), "14");
}

// Paints one cell of `value` against a maximum of 100 and tells whether the
// bar reaches the cell's right end.
bool barReachesTheEnd(double maximum, qulonglong value)
{
    QStandardItemModel model(1, 1);
    // The value is stored under UserRole, the role the delegate reads for the bar. The display
    // text stays empty, so no text is drawn over the pixels examined.
    model.setData(model.index(0, 0), value, Qt::UserRole);
    QStyledItemDelegate text;
    RatioDelegate delegate(&text);
    delegate.setMaximum(maximum);
    QImage image(100, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 100, 20);
    option.state = QStyle::State_Enabled;
    delegate.paint(&painter, option, model.index(0, 0));
    painter.end();
    // The bar is filled with a dotted pattern that leaves gaps, so the whole pixel column at x =
    // 98 is searched for one red pixel. In a cell 100 wide, 100 of 100 covers that column, while
    // 50 of 100 ends at x = 49.
    for (int y = 0; y < 20; ++y) {
        if (image.pixelColor(98, y) == QColor(Qt::red))
            return true;
    }
    return false;
}

TEST_F(ExplorerDialogTest, TheBarIsTheValuesShareOfTheMaximum)
{
    EXPECT_TRUE(barReachesTheEnd(100, 100));
    EXPECT_FALSE(barReachesTheEnd(100, 50));
    // Without a maximum there is no bar.
    EXPECT_FALSE(barReachesTheEnd(0, 100));
}

TEST(CaptureBrowseProgram, AnswersHelpAndRefusesUnknownArguments)
{
    using ToolProcessSupport::runTool;
    // main looks at its arguments before it makes the application object, so both runs end without
    // opening a window: help with exit code 0, the unknown option with 2 and the usage text after
    // the error.
    auto const help = runTool(QUARN_CAPTUREBROWSE_PROGRAM, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output, "usage: capturebrowse [Qt options]\n");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto const bad = runTool(QUARN_CAPTUREBROWSE_PROGRAM, {"--bogus"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.errors.find("error: unrecognised option '--bogus'\nusage: capturebrowse"), std::string::npos) << bad.errors;
}

} // namespace
