#include "processwatch/processwatch.h"
#include "processwatch/settracedialog.h"
#include "processwatch/traceviewer.h"
#include "processwatch/tests/attachedhub.h"
#include "processwatch/tests/testapplication.h"

#include "cli/common/tests/toolrun.h"
#include "test/support/hubnode.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/trace.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using Quarn::ProcessWatch;
using Quarn::SetTraceDialog;
using Quarn::SharedMemoryProvider;
using Quarn::TraceViewer;
using Quarn::SharedMemoryUser;
using Quarn::Trace;

namespace {

int const WAIT_MS = 30000;
QString const HELPER = QStringLiteral(QUARN_MSG_HELPER);

// A hub program of the test's own, message helpers attached to it as the
// processes to watch, and this test process attached to it as the window's
// context.
class ProcessWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(moDir.isValid());
        std::string failure;
        ASSERT_TRUE(moHub.attach(moDir.filePath(QStringLiteral("alpha")), failure)) << failure;
    }

    void TearDown() override
    {
        mpoWindow.reset();
        mtHelpers.clear();
    }

    // A helper named `name` in the group "Watch"; its process id.
    qint64 startHelper(QString const& name)
    {
        mtHelpers.emplace_back(new HubLineProgram());
        HubLineProgram& helper = *mtHelpers.back();
        if (!moHub.node().attach(helper, HELPER,
                             {QStringLiteral("--name"), name, QStringLiteral("--group"), QStringLiteral("Watch"),
                              QStringLiteral("--ready")}) ||
            helper.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }) < 0)
            return 0;
        return helper.pid();
    }

    QString cell(int row, int column) const
    {
        QTableWidgetItem const* const item = mpoWindow->table()->item(row, column);
        return item != nullptr ? item->text() : QString();
    }

    // The rows of the process with that OS pid.
    QList<int> rowsOf(qint64 pid) const
    {
        QList<int> rows;
        for (int row = 0; row < mpoWindow->table()->rowCount(); ++row) {
            if (cell(row, ProcessWatch::eColumnOsPid) == QString::number(pid))
                rows.append(row);
        }
        return rows;
    }

    bool waitForRunning(qint64 pid)
    {
        return QTest::qWaitFor(
            [this, pid] {
                QList<int> const rows = rowsOf(pid);
                return rows.size() == 1 && cell(rows.first(), ProcessWatch::eColumnState) == QStringLiteral("Running");
            },
            WAIT_MS);
    }

    QString dump() const
    {
        QString out;
        for (int row = 0; row < mpoWindow->table()->rowCount(); ++row) {
            for (int column = 0; column < ProcessWatch::eColumnCount; ++column)
                out += cell(row, column) + QLatin1Char('|');
            out += QLatin1Char('\n');
        }
        return out;
    }

    void select(QList<int> const& rows)
    {
        QTableWidget* const table = mpoWindow->table();
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    QTemporaryDir moDir;
    AttachedHub moHub;
    std::vector<std::unique_ptr<HubLineProgram>> mtHelpers;
    std::unique_ptr<ProcessWatch> mpoWindow;
};

} // namespace

TEST_F(ProcessWatchTest, ShowsTheHubsProcessesLiveOneRowEach)
{
    qint64 const one = startHelper(QStringLiteral("One"));
    qint64 const two = startHelper(QStringLiteral("Two"));
    ASSERT_NE(one, 0);
    ASSERT_NE(two, 0);
    mpoWindow.reset(new ProcessWatch());
    EXPECT_EQ(mpoWindow->windowTitle(), QStringLiteral("Process Viewer"));
    ASSERT_TRUE(waitForRunning(one));
    ASSERT_TRUE(waitForRunning(two));
    int const row = rowsOf(one).first();
    EXPECT_EQ(cell(row, ProcessWatch::eColumnName), QStringLiteral("One"));
    EXPECT_EQ(cell(row, ProcessWatch::eColumnGroup), QStringLiteral("Watch"));
    EXPECT_EQ(cell(row, ProcessWatch::eColumnTitle), QStringLiteral("Message Helper"));
    EXPECT_NE(cell(row, ProcessWatch::eColumnAppTrace), QStringLiteral("Unknown"));
    unsigned const id = cell(row, ProcessWatch::eColumnId).toUInt();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(Trace::getLevel(SharedMemoryUser(mpoWindow->traceBuffer(id)).address(), 1024),
              TraceNormal);
    EXPECT_EQ(cell(row, ProcessWatch::eColumnAppTrace), ProcessWatch::levelText(TraceNormal));
    // The window's own context is listed too.
    EXPECT_EQ(rowsOf(QCoreApplication::applicationPid()).size(), 1);
    EXPECT_EQ(mpoWindow->table()->item(row, 0)->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);

    // A process that starts shows; one that is killed goes.
    qint64 const three = startHelper(QStringLiteral("Three"));
    ASSERT_TRUE(waitForRunning(three)) << dump().toStdString();
    EXPECT_EQ(cell(rowsOf(three).first(), ProcessWatch::eColumnName), QStringLiteral("Three"));
    ASSERT_EQ(::kill(static_cast<pid_t>(three), SIGKILL), 0);
    EXPECT_TRUE(QTest::qWaitFor([this, three] { return rowsOf(three).isEmpty(); }, WAIT_MS));
    EXPECT_EQ(rowsOf(one).size(), 1);
    EXPECT_EQ(rowsOf(two).size(), 1);
    // One row per process.
    QSet<QString> ids;
    for (int row = 0; row < mpoWindow->table()->rowCount(); ++row)
        ids.insert(cell(row, ProcessWatch::eColumnId));
    EXPECT_EQ(ids.size(), mpoWindow->table()->rowCount()) << dump().toStdString();
    // The ids sort as numbers, not as texts ("9" before "10").
    QTableWidget* const table = mpoWindow->table();
    table->sortItems(ProcessWatch::eColumnId, Qt::AscendingOrder);
    for (int row = 1; row < table->rowCount(); ++row)
        EXPECT_LT(cell(row - 1, ProcessWatch::eColumnId).toUInt(), cell(row, ProcessWatch::eColumnId).toUInt())
            << dump().toStdString();
}

TEST_F(ProcessWatchTest, TheDetailsShowOneProcessOrSaySeveralAreSelected)
{
    qint64 const one = startHelper(QStringLiteral("One"));
    qint64 const two = startHelper(QStringLiteral("Two"));
    mpoWindow.reset(new ProcessWatch());
    ASSERT_TRUE(waitForRunning(one));
    ASSERT_TRUE(waitForRunning(two));
    int const row = rowsOf(one).first();
    select({row});
    EXPECT_EQ(mpoWindow->nameValue()->text(), QStringLiteral("Message Helper"));
    EXPECT_EQ(mpoWindow->idValue()->text(), cell(row, ProcessWatch::eColumnId));
    EXPECT_EQ(mpoWindow->osPidValue()->text(), QString::number(one));
    EXPECT_TRUE(mpoWindow->viewTraceButton()->isEnabled());
    select({row, rowsOf(two).first()});
    EXPECT_EQ(mpoWindow->nameValue()->text(), QStringLiteral("Multi select"));
    EXPECT_FALSE(mpoWindow->viewTraceButton()->isEnabled());
    EXPECT_TRUE(mpoWindow->idValue()->text().isEmpty());
    EXPECT_TRUE(mpoWindow->osPidValue()->text().isEmpty());
    // Nothing selected leaves the details as they were.
    mpoWindow->table()->clearSelection();
    EXPECT_EQ(mpoWindow->nameValue()->text(), QStringLiteral("Multi select"));
}

TEST_F(ProcessWatchTest, SetTraceLevelWritesTheChosenProcessesBuffersAndShowsTheNewLevel)
{
    qint64 const one = startHelper(QStringLiteral("One"));
    qint64 const two = startHelper(QStringLiteral("Two"));
    mpoWindow.reset(new ProcessWatch());
    ASSERT_TRUE(waitForRunning(one));
    ASSERT_TRUE(waitForRunning(two));
    select({rowsOf(one).first(), rowsOf(two).first()});
    int processes = -1;
    QTimer::singleShot(0, [&processes] {
        SetTraceDialog* const dialog = qobject_cast<SetTraceDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        processes = dialog->processCombo()->count();
        dialog->moduleCombo()->setCurrentIndex(0);
        dialog->levelButton(4)->setChecked(true);
        dialog->setButton()->click();
        dialog->closeButton()->click();
    });
    mpoWindow->setTraceButton()->click();
    EXPECT_EQ(processes, 2);
    for (qint64 pid : {one, two}) {
        int const row = rowsOf(pid).first();
        EXPECT_EQ(cell(row, ProcessWatch::eColumnAppTrace), QStringLiteral("Debug"));
        SharedMemoryUser const buffer(mpoWindow->traceBuffer(cell(row, ProcessWatch::eColumnId).toUInt()));
        for (unsigned module = 1; module <= 1024; ++module)
            ASSERT_EQ(Trace::getLevel(buffer.address(), module), TraceDebug) << module;
    }

    // One process and its application module: the dialog shows its level.
    select({rowsOf(one).first()});
    int shown = -1;
    QTimer::singleShot(0, [&shown] {
        SetTraceDialog* const dialog = qobject_cast<SetTraceDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        dialog->moduleCombo()->setCurrentIndex(dialog->moduleCombo()->findText(QStringLiteral("APPLICATION")));
        for (int level = 0; level < 5; ++level) {
            if (dialog->levelButton(level)->isChecked())
                shown = level;
        }
        dialog->closeButton()->click();
    });
    mpoWindow->setTraceButton()->click();
    EXPECT_EQ(shown, 4);

    // Nothing selected: no dialog.
    mpoWindow->table()->clearSelection();
    mpoWindow->setTraceButton()->click();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

namespace {

// The window with its handlers open to the test.
class OpenProcessWatch : public ProcessWatch {
public:
    using ProcessWatch::handleMonitorReply;
    using ProcessWatch::handleProcessChangePost;
    using ProcessWatch::handleProcessEndPost;
    using ProcessWatch::handleProcessNewPost;
};

Quarn::Msg post(Quarn::MsgAddress const& from, char const* name, Quarn::XmlList const& body)
{
    return Quarn::Msg(Quarn::Authorization(), from, Quarn::Context::address(), QString::fromLatin1(name), body);
}

Quarn::XmlList describe(unsigned id, char const* state, char const* name)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("ProcessId"), id, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("OSPid"), 4000 + id, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("State"), QString::fromLatin1(state), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Title"), QStringLiteral("Stand-in"), Quarn::XmlList::eSetModify);
    if (name != nullptr) {
        body.set(QStringLiteral("Name"), QString::fromLatin1(name), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("Group"), QStringLiteral("Watch"), Quarn::XmlList::eSetModify);
    }
    return body;
}

} // namespace

TEST_F(ProcessWatchTest, ReportsOfOneProcessKeepOneRowAndOnlyTheManagerIsBelieved)
{
    OpenProcessWatch* const window = new OpenProcessWatch();
    mpoWindow.reset(window);
    Quarn::MsgAddress const manager(Quarn::MsgAddress::Manager);
    // The process comes in the reply and again in a new post.
    Quarn::XmlList reply;
    reply.set(QStringLiteral("EntryCount"), 1u, Quarn::XmlList::eSetModify);
    reply.set(QStringLiteral("1"), describe(900, "Connecting", "Stand"), Quarn::XmlList::eSetModify);
    window->handleMonitorReply(post(manager, "HubMgrMonitorReply", reply));
    window->handleProcessNewPost(post(manager, "HubMgrMonitorProcessNewPost", describe(900, "Running", "Stand")));
    ASSERT_EQ(rowsOf(4900).size(), 1);
    EXPECT_EQ(cell(rowsOf(4900).first(), ProcessWatch::eColumnState), QStringLiteral("Running"));
    // A change post changes only what it carries.
    window->handleProcessChangePost(
        post(manager, "HubMgrMonitorProcessChangePost", describe(900, "Zombie", nullptr)));
    int const row = rowsOf(4900).first();
    EXPECT_EQ(cell(row, ProcessWatch::eColumnState), QStringLiteral("Zombie"));
    EXPECT_EQ(cell(row, ProcessWatch::eColumnName), QStringLiteral("Stand"));
    EXPECT_EQ(cell(row, ProcessWatch::eColumnGroup), QStringLiteral("Watch"));
    // A reply with no entries adds nothing.
    Quarn::XmlList none;
    none.set(QStringLiteral("EntryCount"), 0u, Quarn::XmlList::eSetModify);
    int const rows = window->table()->rowCount();
    window->handleMonitorReply(post(manager, "HubMgrMonitorReply", none));
    EXPECT_EQ(window->table()->rowCount(), rows);
    // Posts that are not the hub manager's change nothing.
    Quarn::MsgAddress const other(Quarn::MsgAddress::Router);
    window->handleProcessNewPost(post(other, "HubMgrMonitorProcessNewPost", describe(901, "Running", "Fake")));
    window->handleProcessEndPost(post(other, "HubMgrMonitorProcessEndPost", describe(900, "Running", nullptr)));
    EXPECT_TRUE(rowsOf(4901).isEmpty());
    EXPECT_EQ(rowsOf(4900).size(), 1);
    // The end post removes the row and the trace buffer.
    window->handleProcessEndPost(post(manager, "HubMgrMonitorProcessEndPost", describe(900, "Running", nullptr)));
    EXPECT_TRUE(rowsOf(4900).isEmpty());
    EXPECT_FALSE(static_cast<bool>(window->traceBuffer(900)));
}

TEST_F(ProcessWatchTest, QuitEndsTheEventLoopWithZero)
{
    mpoWindow.reset(new ProcessWatch());
    QTimer::singleShot(0, mpoWindow.get(), [this] { mpoWindow->quitButton()->click(); });
    EXPECT_EQ(QApplication::exec(), 0);
}

namespace {

// The helper's trace lines "<text> 1" .. "<text> <count>" at that level.
void traceLines(HubLineProgram& helper, int level, int count, QString const& text)
{
    int const from = static_cast<int>(helper.lines().size());
    helper.command(QStringLiteral("trace %1 %2 %3").arg(level).arg(count).arg(text));
    ASSERT_GE(helper.waitFor(QStringLiteral("traced %1").arg(count), WAIT_MS, from), 0);
}

// The row of the viewer whose message is `message`; -1 when none.
int messageRow(TraceViewer const& viewer, QString const& message)
{
    for (int row = 0; row < viewer.table()->rowCount(); ++row) {
        QTableWidgetItem const* const item = viewer.table()->item(row, 5);
        if (item != nullptr && item->text() == message)
            return row;
    }
    return -1;
}

} // namespace

TEST_F(ProcessWatchTest, AViewerShowsTheRecordsFollowsTheBufferAndFilters)
{
    qint64 const one = startHelper(QStringLiteral("One"));
    mpoWindow.reset(new ProcessWatch());
    ASSERT_TRUE(waitForRunning(one));
    HubLineProgram& helper = *mtHelpers.front();
    traceLines(helper, 2, 3, QStringLiteral("early"));
    int const row = rowsOf(one).first();
    select({row});
    ASSERT_TRUE(mpoWindow->viewTraceButton()->isEnabled());
    mpoWindow->viewTraceButton()->click();
    QList<TraceViewer*> viewers = mpoWindow->findChildren<TraceViewer*>();
    ASSERT_EQ(viewers.size(), 1);
    TraceViewer& viewer = *viewers.first();
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_TRUE(viewer.polling());
    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("Trace viewer for Message Helper Id ") + cell(row, 0));
    int const early = messageRow(viewer, QStringLiteral("early 3"));
    ASSERT_GE(early, 0);
    EXPECT_EQ(viewer.table()->item(early, 1)->text(), QStringLiteral("2"));
    EXPECT_EQ(viewer.table()->item(early, 2)->text(), QStringLiteral("APPLICATION"));
    EXPECT_GT(TraceViewer::timeValue(viewer.table()->item(early, 0)->text()), 0) << viewer.table()->item(early, 0)->text().toStdString();

    // A line written later comes with a poll.
    traceLines(helper, 2, 1, QStringLiteral("later"));
    EXPECT_TRUE(QTest::qWaitFor([&viewer] { return messageRow(viewer, QStringLiteral("later 1")) >= 0; }, WAIT_MS));

    // The display filter shows only Normal records, and all of them again.
    int const all = viewer.table()->rowCount();
    viewer.filterLevelCombo()->setCurrentIndex(viewer.filterLevelCombo()->findData(2));
    for (int each = 0; each < viewer.table()->rowCount(); ++each)
        ASSERT_EQ(viewer.table()->item(each, 1)->text(), QStringLiteral("2"));
    viewer.filterLevelCombo()->setCurrentIndex(0);
    EXPECT_EQ(viewer.table()->rowCount(), all);

    // The read level: Verbose for all modules takes level 3, not level 4.
    SharedMemoryUser const buffer(mpoWindow->traceBuffer(cell(row, 0).toUInt()));
    Trace::setLevel(buffer.address(), TraceDebug, 0);
    viewer.readLevelButton(TraceVerbose)->click();
    traceLines(helper, 4, 1, QStringLiteral("deep"));
    traceLines(helper, 3, 1, QStringLiteral("wordy"));
    EXPECT_TRUE(QTest::qWaitFor([&viewer] { return messageRow(viewer, QStringLiteral("wordy 1")) >= 0; }, WAIT_MS));
    EXPECT_LT(messageRow(viewer, QStringLiteral("deep 1")), 0);

    // Paused, nothing is read; resumed, what was written meanwhile comes.
    viewer.pauseButton()->click();
    EXPECT_EQ(viewer.pauseButton()->text(), QStringLiteral("Resume"));
    EXPECT_FALSE(viewer.polling());
    traceLines(helper, 2, 1, QStringLiteral("meanwhile"));
    int const entries = viewer.entryCount();
    QCoreApplication::processEvents();
    EXPECT_EQ(viewer.entryCount(), entries);
    viewer.pauseButton()->click();
    EXPECT_EQ(viewer.pauseButton()->text(), QStringLiteral("Pause"));
    EXPECT_TRUE(QTest::qWaitFor([&viewer] { return messageRow(viewer, QStringLiteral("meanwhile 1")) >= 0; }, WAIT_MS));

    // Closed, it goes.
    viewer.close();
    EXPECT_TRUE(QTest::qWaitFor([this] { return mpoWindow->findChildren<TraceViewer*>().isEmpty(); }, WAIT_MS));
}

TEST_F(ProcessWatchTest, ViewersThatAlignScrollTogetherToTheNearestTime)
{
    qint64 const one = startHelper(QStringLiteral("One"));
    qint64 const two = startHelper(QStringLiteral("Two"));
    mpoWindow.reset(new ProcessWatch());
    ASSERT_TRUE(waitForRunning(one));
    ASSERT_TRUE(waitForRunning(two));
    for (int round = 0; round < 4; ++round) {
        traceLines(*mtHelpers[0], 2, 40, QStringLiteral("one%1").arg(round));
        traceLines(*mtHelpers[1], 2, 40, QStringLiteral("two%1").arg(round));
    }
    mpoWindow->cellDoubleClicked(rowsOf(one).first(), ProcessWatch::eColumnState);
    mpoWindow->cellDoubleClicked(rowsOf(two).first(), ProcessWatch::eColumnName);
    QList<TraceViewer*> const viewers = mpoWindow->findChildren<TraceViewer*>();
    ASSERT_EQ(viewers.size(), 2);
    TraceViewer& first = *viewers[0];
    TraceViewer& second = *viewers[1];
    for (TraceViewer* viewer : viewers)
        viewer->alignBox()->click();

    // Scrolling the first moves the second to the row nearest in time (a
    // tie to the later row).
    int const top = messageRow(first, QStringLiteral("one2 20"));
    ASSERT_GE(top, 0);
    first.table()->verticalScrollBar()->setValue(top);
    ASSERT_EQ(first.table()->verticalScrollBar()->value(), top);
    qint64 const target = TraceViewer::timeValue(first.table()->item(top, 0)->text());
    ASSERT_GT(target, 0);
    ASSERT_GT(second.table()->verticalScrollBar()->maximum(), 0);
    int expected = second.table()->rowCount() - 2;
    for (int i = 0; i + 1 < second.table()->rowCount(); ++i) {
        qint64 const here = TraceViewer::timeValue(second.table()->item(i, 0)->text());
        qint64 const next = TraceViewer::timeValue(second.table()->item(i + 1, 0)->text());
        if (next >= target) {
            expected = next - target <= target - here ? i + 1 : i;
            break;
        }
    }
    expected = std::min(expected, second.table()->verticalScrollBar()->maximum());
    EXPECT_EQ(second.table()->verticalScrollBar()->value(), expected);
    // The first did not move back.
    EXPECT_EQ(first.table()->verticalScrollBar()->value(), top);

    // Unchecked, a viewer follows no more.
    second.alignBox()->click();
    int const before = second.table()->verticalScrollBar()->value();
    first.table()->verticalScrollBar()->setValue(0);
    EXPECT_EQ(second.table()->verticalScrollBar()->value(), before);
}

TEST_F(ProcessWatchTest, ABufferWithoutARecordOpensNoViewer)
{
    mpoWindow.reset(new ProcessWatch());
    SharedMemoryProvider empty(Quarn::TRACE_BUFFER_MINIMUM_SIZE);
    TraceViewer* const viewer = new TraceViewer(mpoWindow.get(), empty.id(), QStringLiteral("Empty"), QStringLiteral("7"));
    EXPECT_FALSE(viewer->isVisible());
    EXPECT_FALSE(viewer->polling());
    EXPECT_EQ(viewer->entryCount(), 0);
    // A process the window does not list opens nothing.
    mpoWindow->cellDoubleClicked(-1, 0);
    EXPECT_EQ(mpoWindow->findChildren<TraceViewer*>().size(), 1);
}

TEST(TraceViewerTimeTest, TimesParseInTheStoredForm)
{
    EXPECT_EQ(TraceViewer::timeValue(QStringLiteral("18110321.247")),
              qint64(18) * 86400000 + ((11 * 60 + 3) * 60 + 21) * 1000 + 247);
    EXPECT_LT(TraceViewer::timeValue(QStringLiteral("18110321.247")), TraceViewer::timeValue(QStringLiteral("19000000.000")));
    EXPECT_EQ(TraceViewer::timeValue(QStringLiteral("18110321.2")), TraceViewer::timeValue(QStringLiteral("18110321.200")));
    EXPECT_EQ(TraceViewer::timeValue(QStringLiteral("18110321.25")), TraceViewer::timeValue(QStringLiteral("18110321.250")));
    for (char const* bad : {"", "110321.247", "18256021.247", "xx110321.247", "18110321,247", "18110321.", "00110321.2",
                            "18110321.2470"})
        EXPECT_EQ(TraceViewer::timeValue(QString::fromLatin1(bad)), -1) << bad;
}

TEST(ProcessWatchProgramTest, HelpUnknownArgumentsAndNoHub)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment environment = HubNode::environmentWithoutHub(directory.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QString const program = QStringLiteral(QUARN_PROCESSWATCH);

    ToolRunS const help = runTool(program, {QStringLiteral("--help")}, environment);
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: processwatch [Qt options]\n")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqError.isEmpty());

    ToolRunS const unknown = runTool(program, {QStringLiteral("--list")}, environment);
    EXPECT_EQ(unknown.miCode, 2);
    EXPECT_TRUE(unknown.mqError.startsWith("error: unrecognised option '--list'\nusage: processwatch")) << unknown.mqError.constData();

    // Qt's options pass; without a hub the cause is said.
    ToolRunS const noHub =
        runTool(program, {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-reverse")},
                environment);
    EXPECT_EQ(noHub.miCode, 1);
    EXPECT_TRUE(noHub.mqError.startsWith("Unable to attach to the hub\nNothing is listening on the hub's port"))
        << noHub.mqError.constData();
}
