#include "processwatch/processwatch.h"
#include "processwatch/settracedialog.h"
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
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using Quarn::ProcessWatch;
using Quarn::SetTraceDialog;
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
        mpoNode.reset(new HubNode(QStringLiteral("alpha@0001"), moDir.filePath(QStringLiteral("alpha")),
                                  QByteArray(64, 'a')));
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        QProcessEnvironment const environment = mpoNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(mpoNode->routerPort());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mpoContext.reset(new Quarn::Context(Quarn::Context::eContextAttached,
                                            Quarn::Context::eAttachOnce | Quarn::Context::eDoNotWaitAtStartOfDay,
                                            QStringLiteral("processwatch test")));
        ASSERT_TRUE(static_cast<bool>(*mpoContext))
            << static_cast<int>(Quarn::ContextFailure::cause()) << Quarn::ContextFailure::detail().toStdString();
        Quarn::Msg::setUI();
    }

    void TearDown() override
    {
        mpoWindow.reset();
        mtHelpers.clear();
        mpoContext.reset();
        mpoNode.reset();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qunsetenv(name);
        Quarn::FixedPath::reset();
    }

    // A helper named `name` in the group "Watch"; its process id.
    qint64 startHelper(QString const& name)
    {
        mtHelpers.emplace_back(new HubLineProgram());
        HubLineProgram& helper = *mtHelpers.back();
        if (!mpoNode->attach(helper, HELPER,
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
    std::unique_ptr<HubNode> mpoNode;
    std::unique_ptr<Quarn::Context> mpoContext;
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
    select({row, rowsOf(two).first()});
    EXPECT_EQ(mpoWindow->nameValue()->text(), QStringLiteral("Multi select"));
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

TEST(ProcessWatchProgramTest, HelpUnknownArgumentsAndNoHub)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), directory.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("QUARN_REGISTRY"), directory.filePath(QStringLiteral("registry.cfg")));
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(HubNode::freePort()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    ASSERT_TRUE(QDir().mkpath(directory.filePath(QStringLiteral("home"))));
    QString const program = QStringLiteral(QUARN_PROCESSWATCH);

    ToolRunS const help = runTool(program, {QStringLiteral("--help")}, environment);
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: processwatch [Qt options]\n")) << help.mqOut.constData();
    EXPECT_TRUE(help.mqError.isEmpty());

    ToolRunS const unknown = runTool(program, {QStringLiteral("--list")}, environment);
    EXPECT_EQ(unknown.miCode, 2);
    EXPECT_TRUE(unknown.mqError.startsWith("Unknown argument: --list\nusage: processwatch")) << unknown.mqError.constData();

    // Qt's options pass; without a hub the cause is said.
    ToolRunS const noHub =
        runTool(program, {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-reverse")},
                environment);
    EXPECT_EQ(noHub.miCode, 1);
    EXPECT_TRUE(noHub.mqError.startsWith("Unable to attach to the hub\nNothing is listening on the hub's port"))
        << noHub.mqError.constData();
}
