// The console against a scratch suite (real hub, real node manager): the
// handshake that names the master, the window and its pages, the password
// gate, the checks on who sent what, the hub going away, and the program's
// command line and exit codes as a child process.

#include "ui/glowlist.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/mainwindow.h"
#include "ui/passworddialog.h"
#include "ui/schedulewriter.h"
#include "ui/tests/consoletest.h"
#include "ui/titledframe.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/consolesuite.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolBar>

#include <memory>

#include <signal.h>
#include <unistd.h>

using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

// Drives the console in two ways. In-process tests hand runConsole a polled callback that finds
// the window or dialog, acts on it and records what it saw for checks after the run; other tests
// start a real child process through runProgram or startWatchedConsole and judge its exit code,
// its output and the files it leaves. KeldramTest cases share one scratch suite through gpoSuite,
// and the fixture restarts its hub when an earlier test stopped it and clears settings around
// every test. Several KeldramProgram cases build a suite of their own because they need a
// different node or master.
QString const HUB = QStringLiteral(QUARN_HUB_PROGRAM);
QString const NODEWARDEN = QStringLiteral(QUARN_NODEWARDEN_PROGRAM);
QString const KELDRAM = QStringLiteral(QUARN_KELDRAM_PROGRAM);
QString const HELPER = QStringLiteral(QUARN_KELDRAM_HELPER);
QString const RESOURCES = QStringLiteral(QUARN_GUI_RESOURCES);

// Both pointers are set by SuiteEnvironment::SetUp and null outside its lifetime, so nothing may
// use them from a static initializer or before the tests start.
QTemporaryDir* gpoDirectory = nullptr;
ConsoleSuite* gpoSuite = nullptr;

// Finds the console's window among the application's top-level widgets. Null means that no visible
// one exists yet; the polled callbacks then answer false and are called again at the next tick.
MainWindow* openMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* const window = qobject_cast<MainWindow*>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

// Runs a console in this process against the suite; `whileOpen` is called
// from the event loop, over and over, until it answers true.
struct ConsoleRun {
    // Stays -1 when the context could not be entered, so a check for 0 or 1 also fails in that
    // case.
    int miCode = -1;
    bool mbRan = false;
};

// Blocks until the console ends by itself. Nothing here quits it, so the callback has to bring the
// end about: close the window, cancel the prompt or take the hub away. The callback runs from a
// timer, which also ticks inside a modal dialog's own event loop; that is how the password prompt
// can be answered while run() is still waiting on it.
ConsoleRun runConsole(std::function<bool()> const& whileOpen, bool demo = true)
{
    ConsoleRun run;
    QTimer poll;
    // Once the callback has answered true it is not called again, though the timer goes on ticking
    // while the console shuts down. Callbacks may therefore close a window without guarding
    // against a second call.
    bool done = false;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!done)
            done = whileOpen();
    });
    // Started before the console runs because run() does not return until the console has ended.
    // No tick arrives until an event loop is turning.
    poll.start();
    KeldramGUI console;
    console.setOptions(QString(), false, demo);
    run.mbRan = Quarn::Context::run([&] { run.miCode = console.run(); }, Quarn::Context::eContextAttached, 0,
                                    QStringLiteral("keldram"));
    // A missing context is recorded as a failure but does not end the test, so callers that depend
    // on the run check mbRan or miCode themselves.
    if (!run.mbRan)
        ADD_FAILURE() << "no context: " << Quarn::ContextFailure::cause() << " "
                      << Quarn::ContextFailure::detail().toStdString();
    return run;
}

struct ProgramRun {
    // Three kinds of result can be told apart: -100 means the program never started, -1 that it
    // crashed or was killed, and any other value is its own exit code.
    int miCode = -100;
    QByteArray mqOut;
    QByteArray mqError;
};

// Runs the console program to its end and collects both output streams. `meanwhile` is called
// once, after the start and before the wait, and may block; it is the place to act on the suite
// while the child is up.
ProgramRun runProgram(QStringList const& arguments, QProcessEnvironment const& environment,
                      std::function<void(QProcess&)> const& meanwhile = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(KELDRAM, arguments);
    ProgramRun out;
    if (!process.waitForStarted(30000))
        return out;
    if (meanwhile)
        meanwhile(process);
    // Without a hub the console tries to attach for two minutes.
    if (!process.waitForFinished(240000)) {
        // The limit is twice the two-minute attach, so reaching it means a hang. The kill makes
        // the exit status a crash, which is reported as -1 below.
        process.kill();
        process.waitForFinished();
    }
    // exitCode() means something only after a normal exit, so the status is looked at first.
    out.miCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.mqOut += process.readAllStandardOutput();
    out.mqError += process.readAllStandardError();
    return out;
}

// Starts the watched console (keldram_helper) with `environment` and waits
// for its main window: the size it reports ("<width>x<height>"), empty when
// no window opened.
QByteArray startWatchedConsole(QProcess& process, QProcessEnvironment const& environment,
                               QStringList const& arguments = {})
{
    process.setProcessEnvironment(environment);
    process.start(HELPER, arguments);
    QByteArray output;
    QDeadlineTimer const deadline(60000);
    // Output may arrive in pieces, so it is gathered until a whole line is there. The loop also
    // ends after 60 seconds or when the child dies, which leaves no line and gives an empty
    // result.
    while (!output.contains('\n') && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    int const line = output.indexOf('\n');
    // For "open 1024x768\n" the line break is at 13, and mid(5, 8) cuts out "1024x768". A first
    // line that does not begin with "open " counts as no window. The child is still running on
    // success: the caller has to kill it or wait for its end.
    return output.startsWith("open ") && line > 0 ? output.mid(5, line - 5) : QByteArray();
}

// Kills the watched console at once: nothing it left for its end is done.
void killWatchedConsole(QProcess& process)
{
    // The state check matters: processId() is 0 once the child has ended, and kill(0, SIGKILL)
    // would hit the whole process group of the test program, itself included.
    if (process.state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    process.waitForFinished(30000);
}

// Leaves the suite without a settings file on disk. It needs gpoSuite, so it can be called only
// between the environment's SetUp and TearDown.
void clearSettings()
{
    GuiSettings::reloadConfig();
    QFile::remove(gpoSuite->uiConfig());
}

class KeldramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hub is shared between tests, and some of them stop or kill it on purpose. It is
        // started here only when it is down, so tests can run in any order or alone. A failed
        // assertion in SetUp keeps the test body from running.
        if (!gpoSuite->hubRunning())
            ASSERT_TRUE(gpoSuite->start(HUB, NODEWARDEN));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        clearSettings();
        // A state file from an earlier test would decide the window's size, and a left-over
        // uninstall marker would silence the message about a closed socket. Both are removed so
        // that each test starts from the defaults.
        QFile::remove(MainWindow::stateFilePath());
        QFile::remove(gpoSuite->home() + QStringLiteral("/bin/uninstall.tmp"));
    }
    void TearDown() override { clearSettings(); }
};

} // namespace

// The scratch suite of the program's tests: made before the first test,
// its hub stopped after the last.
class SuiteEnvironment : public ::testing::Environment {
public:
    // Runs when the tests start, not when the environment is registered, so building the suite
    // costs nothing before that. The suite lives in a subfolder of the temporary directory.
    void SetUp() override
    {
        gpoDirectory = new QTemporaryDir();
        gpoSuite = new ConsoleSuite(gpoDirectory->path() + QStringLiteral("/suite"), RESOURCES);
        gpoSuite->node().reservePorts();
        gpoSuite->enterEnvironment();
    }

    // The suite goes first because its home is inside the temporary directory, which is removed
    // from disk when its object is deleted.
    void TearDown() override
    {
        delete gpoSuite;
        gpoSuite = nullptr;
        delete gpoDirectory;
        gpoDirectory = nullptr;
    }
};

// Has to be called before RUN_ALL_TESTS; googletest takes ownership of the environment object and
// deletes it.
void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

TEST_F(KeldramTest, OpensThePolicyPageAndClosingKeepsTheGeometry)
{
    // One folder and three files are planted in the saves folder. After a run the files ending in
    // .current and .tmp must be gone, while keep.dfl must remain; the folder sub.current is there
    // to show that a matching name on a folder is tolerated.
    QDir().mkpath(gpoSuite->uiSaves() + QStringLiteral("/sub.current"));
    for (char const* name : {"dataflow.dfl.current", "policy-assignments.pla.tmp", "keep.dfl"}) {
        QFile file(gpoSuite->uiSaves() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The callback only records; the checks follow after the run. ASSERT macros return without a
    // value and so cannot be used in a lambda that answers bool.
    QStringList titles;
    bool policyCurrent = false, fileActions = false, previewHidden = false, scheduleManagerOpened = false;
    ConsoleRun const first = runConsole([&] {
        MainWindow* const window = openMainWindow();
        if (!window)
            return false;
        policyCurrent = window->currentPageNumber() == 1 &&
                        window->definitionPane()->caption() == QStringLiteral("Policy Definition");
        fileActions = window->newAction()->isEnabled() && window->openAction()->isEnabled() &&
                      window->saveAction()->isEnabled() && window->saveAsAction()->isEnabled();
        previewHidden = !window->previewAction()->isVisible();
        // The manager is looked for straight after the trigger, so the action must open it and
        // return at once. An action that blocked until the manager closed would leave nothing
        // visible to find.
        if (window->scheduleManagerAction()->isEnabled()) {
            window->scheduleManagerAction()->trigger();
            for (QWidget* const widget : QApplication::topLevelWidgets()) {
                if (auto* const manager = qobject_cast<ScheduleWriter*>(widget); manager && manager->isVisible()) {
                    scheduleManagerOpened = true;
                    manager->close();
                }
            }
        }
        // Selecting a row changes the definition pane's caption at once, so the titles are
        // collected in row order without going back to the event loop.
        for (int row = 0; row < window->navigation()->count(); ++row) {
            window->navigation()->setCurrentRow(row);
            titles << window->definitionPane()->caption();
        }
        // Back to the policy row, then a size that is neither the 1024 by 768 maximum nor a common
        // screen size, so that the second run can recognise it as restored.
        window->navigation()->setCurrentRow(1);
        window->resize(700, 500);
        window->close();
        return true;
    });
    ASSERT_TRUE(first.mbRan);
    EXPECT_EQ(first.miCode, 0);
    EXPECT_TRUE(policyCurrent);
    EXPECT_TRUE(fileActions);
    EXPECT_TRUE(previewHidden);
    EXPECT_TRUE(scheduleManagerOpened);
    EXPECT_EQ(titles, QStringList({"Node Manager", "Policy Definition", "Data Flow", "Monitor", "Log Manager",
                                   "Report Viewer", "Statistics", "Restore"}));
    EXPECT_TRUE(QFile::exists(MainWindow::stateFilePath()));
    QStringList const left = QDir(gpoSuite->uiSaves()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.contains(QStringLiteral("keep.dfl"))) << left.join(QLatin1Char(' ')).toStdString();
    // Passes when no name with .current is left or when the folder sub.current is the only one. A
    // surviving dataflow.dfl.current makes the list differ and fails.
    EXPECT_TRUE(left.filter(QStringLiteral(".current")).isEmpty() || left.filter(QStringLiteral(".current")) == QStringList{"sub.current"})
        << left.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(left.filter(QStringLiteral(".tmp")).isEmpty());
    EXPECT_GT(QFile(MainWindow::stateFilePath()).size(), 0);

    // No fixture step runs between the two consoles, so the state file from the first is still
    // there for the second, which has to open at 700 by 500 without being resized.
    QSize restored;
    ConsoleRun const second = runConsole([&] {
        MainWindow* const window = openMainWindow();
        if (!window)
            return false;
        restored = window->size();
        window->close();
        return true;
    });
    EXPECT_EQ(second.miCode, 0);
    EXPECT_EQ(restored, QSize(700, 500));
}

// Walks through the rows and compares each page's number, actions and title with a table. Row and
// page number are different things: row 0 shows page 4 and the last row, 7, shows page 6.
TEST_F(KeldramTest, PageStatesAndTheStackFollowTheNavigation)
{
    struct Seen {
        int page;
        bool newOn, saveOn, preview;
    };
    QList<Seen> seen;
    QStringList stackTitles;
    ConsoleRun const run = runConsole([&] {
        MainWindow* const window = openMainWindow();
        if (!window)
            return false;
        for (int row = 0; row < window->navigation()->count(); ++row) {
            window->navigation()->setCurrentRow(row);
            int const number = window->currentPageNumber();
            seen.append({number, window->newAction()->isEnabled(), window->saveAction()->isEnabled(),
                         window->previewAction()->isVisible()});
            // A placeholder carries its title; a built screen shows under
            // the definition pane's caption.
            auto* const frame = qobject_cast<TitledFrame*>(window->page(number));
            // A page that is neither a titled frame nor visible adds an empty string. It keeps the
            // list in step with `seen` and fails the title comparison for that row.
            stackTitles << (frame ? frame->caption()
                                  : window->page(number)->isVisible() ? window->definitionPane()->caption()
                                                                       : QString());
        }
        window->close();
        return true;
    });
    EXPECT_EQ(run.miCode, 0);
    // Fatal on purpose: the loop below indexes both lists up to 7, and they grow together, one
    // entry each per row.
    ASSERT_EQ(seen.size(), 8);
    // The four tables are indexed by row. Row 2, for example, is page 2, where saving and the
    // preview are on but New is off; New is on only in row 1, the policy page.
    int const numbers[] = {4, 1, 2, 3, 5, 7, 8, 6};
    bool const newOn[] = {false, true, false, false, false, false, false, false};
    bool const saveOn[] = {false, true, true, false, true, true, false, false};
    bool const preview[] = {false, false, true, false, false, false, false, false};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i].page, numbers[i]) << i;
        EXPECT_EQ(seen[i].newOn, newOn[i]) << i;
        EXPECT_EQ(seen[i].saveOn, saveOn[i]) << i;
        EXPECT_EQ(seen[i].preview, preview[i]) << i;
        EXPECT_EQ(stackTitles[i], MainWindow::pageTitle(numbers[i])) << i;
    }
}

// The prompt is answered first wrongly and then rightly in one run, and cancelled in a second. The
// second run relies on the password set here, which is not cleared in between.
TEST_F(KeldramTest, PasswordGate)
{
    GuiSettings::setAccessPassword(QStringLiteral("letmein"));
    GuiSettings::setRequirePassword(true);
    GuiSettings::reloadConfig();

    bool clearedAfterWrong = false;
    bool focused = false;
    // Counts the answers given: 0 before the wrong one, 1 before the right one, 2 once only the
    // main window is awaited. Each answer gets its own tick, so the dialog can finish handling a
    // click before the next.
    int step = 0;
    ConsoleRun const right = runConsole([&] {
        if (step < 2) {
            auto* const prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
            if (!prompt)
                return false;
            if (step == 0) {
                prompt->passwordEdit()->setText(QStringLiteral("wrong"));
                prompt->okButton()->click();
                // Read right after the click, which is handled synchronously: a refusal must leave
                // the same dialog open with an empty field.
                clearedAfterWrong = prompt->passwordEdit()->text().isEmpty() && prompt->isVisible();
                // focusWidget() tells which child of the dialog has its focus even when the window
                // system has not made the dialog active, as can happen on a headless platform.
                focused = prompt->focusWidget() == prompt->passwordEdit();
                step = 1;
                return false;
            }
            prompt->passwordEdit()->setText(QStringLiteral("letmein"));
            prompt->okButton()->click();
            step = 2;
            return false;
        }
        MainWindow* const window = openMainWindow();
        if (!window)
            return false;
        window->close();
        return true;
    });
    EXPECT_EQ(right.miCode, 0);
    EXPECT_TRUE(clearedAfterWrong);
    EXPECT_TRUE(focused);

    bool sawWindow = false;
    ConsoleRun const cancelled = runConsole([&] {
        // Looked at on every tick until the prompt is cancelled, so a main window that showed up
        // before or beside the prompt is remembered even if it went away again.
        sawWindow = sawWindow || openMainWindow();
        auto* const prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
        if (!prompt)
            return false;
        prompt->cancelButton()->click();
        return true;
    });
    EXPECT_EQ(cancelled.miCode, 1);
    EXPECT_FALSE(sawWindow);
}

// A console that asks for a password but has none says so on its status
// bar; once a password is set the notice goes.
TEST_F(KeldramTest, AConsoleWithoutAPasswordSaysSo)
{
    // The pass without a password comes first because the second pass sets one. Whether a password
    // is required is not set here, so both passes use the default.
    for (bool const withPassword : {false, true}) {
        if (withPassword)
            GuiSettings::setAccessPassword(QStringLiteral("letmein"));
        GuiSettings::reloadConfig();
        bool notice = !withPassword;
        ConsoleRun const run = runConsole([&] {
            // Answers the prompt if one appears. The pass without a password normally goes
            // straight on to the window.
            if (auto* const prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget())) {
                prompt->passwordEdit()->setText(QStringLiteral("letmein"));
                prompt->okButton()->click();
                return false;
            }
            MainWindow* const window = openMainWindow();
            if (!window)
                return false;
            // A label that was never made counts as no notice. isVisibleTo() asks whether the
            // label would show with its window, so the answer does not depend on the window being
            // exposed.
            notice = window->noPasswordLabel() != nullptr && window->noPasswordLabel()->isVisibleTo(window);
            window->close();
            return true;
        });
        EXPECT_EQ(run.miCode, 0) << withPassword;
        EXPECT_EQ(notice, !withPassword) << withPassword;
    }
}

// Calls the console's message handlers directly, with no event loop. The console remembers whether
// it has asked the node manager, so the order of the calls is part of the test: everything up to
// the valid ready post must leave it in the state of not having asked.
TEST_F(KeldramTest, SendersAreChecked)
{
    QStringList boxes;
    bool checked = false;
    ASSERT_TRUE(Quarn::Context::run(
        [&] {
            BoxRecorder recorder;
            KeldramGUI console;
            MsgAddress const self = Quarn::Context::address();
            MsgAddress const warden(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
            MsgAddress const impostor(QStringLiteral("Impostor"), QStringLiteral("Impostor"));
            // Builds a message to this context from whichever sender is given, which lets one test
            // speak as the router, the node manager and a stranger.
            auto post = [&](MsgAddress const& from, QString const& name, Quarn::XmlList const& body) {
                return Msg(Quarn::Authorization(), from, self, name, body);
            };
            // A complete answer naming the suite's machine. Because its content is in order, a
            // refusal below can come only from the sender or from the moment it arrives.
            Quarn::XmlList named = Quarn::emptyXmlList();
            named.set(QStringLiteral("Name"), QString::fromLatin1(ConsoleSuite::MACHINE), Quarn::XmlList::eSetModify);
            Quarn::XmlList ready = Quarn::emptyXmlList();
            ready.set(QStringLiteral("Success"), true, Quarn::XmlList::eSetModify);
            ready.set(QStringLiteral("Address"), warden.toXml(), Quarn::XmlList::eSetModify);

            // Not asked yet: even the node manager's answer is left alone.
            EXPECT_EQ(console.handleMasterReply(post(warden, QStringLiteral("NodeMgrMasterReply"), named)),
                      Quarn::eMsgResultNotHandled);
            // A ready post from a context that is not the router.
            EXPECT_EQ(console.handleProcessReadyPost(post(impostor, QStringLiteral("HubRtrProcessReadyPost"), ready)),
                      Quarn::eMsgResultNotHandled);
            EXPECT_EQ(console.handleMasterReply(post(warden, QStringLiteral("NodeMgrMasterReply"), named)),
                      Quarn::eMsgResultNotHandled);
            // From the router, but about another context or with Success false:
            // the console does not ask, so even the node manager's answer is left.
            MsgAddress const router(MsgAddress::Router);
            Quarn::XmlList other = Quarn::emptyXmlList();
            other.set(QStringLiteral("Success"), true, Quarn::XmlList::eSetModify);
            other.set(QStringLiteral("Address"), impostor.toXml(), Quarn::XmlList::eSetModify);
            Quarn::XmlList failed = Quarn::emptyXmlList();
            failed.set(QStringLiteral("Success"), false, Quarn::XmlList::eSetModify);
            failed.set(QStringLiteral("Address"), warden.toXml(), Quarn::XmlList::eSetModify);
            // The router is the right sender, so both posts count as handled. What matters is the
            // call after each: the node manager's answer is still not accepted, which shows that
            // the console did not ask.
            for (Quarn::XmlList const& body : {other, failed}) {
                EXPECT_EQ(console.handleProcessReadyPost(post(router, QStringLiteral("HubRtrProcessReadyPost"), body)),
                          Quarn::eMsgResultHandled);
                EXPECT_EQ(console.handleMasterReply(post(warden, QStringLiteral("NodeMgrMasterReply"), named)),
                          Quarn::eMsgResultNotHandled);
            }
            // From the router: the console asks; an answer from another context changes nothing.
            EXPECT_EQ(console.handleProcessReadyPost(
                          post(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrProcessReadyPost"), ready)),
                      Quarn::eMsgResultHandled);
            EXPECT_EQ(console.handleMasterReply(post(impostor, QStringLiteral("NodeMgrMasterReply"), named)),
                      Quarn::eMsgResultNotHandled);
            EXPECT_EQ(console.window(), nullptr);
            // A shut-down post from another context is not the hub's.
            EXPECT_EQ(console.handleShutdownPost(post(impostor, QStringLiteral("HubRtrShutdownPost"), Quarn::emptyXmlList())),
                      Quarn::eMsgResultNotHandled);
            EXPECT_FALSE(KeldramGUI::shutdownReceived());
            // The node manager's empty name: this node is not admitted.
            EXPECT_EQ(console.handleMasterReply(post(warden, QStringLiteral("NodeMgrMasterReply"), Quarn::emptyXmlList())),
                      Quarn::eMsgResultExit);
            EXPECT_EQ(console.window(), nullptr);
            // Copied out because the recorder ends with this lambda. The single text expected
            // below also shows that none of the ignored messages raised a box.
            boxes = recorder.mtTexts;
            // The master state: this machine or another one.
            GuiSettings::setMaster(Quarn::Context::machineName());
            EXPECT_TRUE(GuiSettings::isMaster());
            EXPECT_EQ(GuiSettings::catalogProxyAddress(),
                      MsgAddress(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")));
            GuiSettings::setMaster(Quarn::MachineName(QStringLiteral("other@0002")));
            EXPECT_FALSE(GuiSettings::isMaster());
            EXPECT_EQ(GuiSettings::masterName(), Quarn::MachineName(QStringLiteral("other@0002")));
            // Set last, so the check after the run proves that the whole body was executed.
            checked = true;
        },
        Quarn::Context::eContextAttached, 0, QStringLiteral("keldram")));
    EXPECT_TRUE(checked);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Keldram: Cannot start GUI for unauthorized node.")});
}

// The hub's end is reported in different ways: an orderly stop gives the shutdown notice, a kill
// only a closed socket, and a kill with the uninstall marker in place no box at all. The exit code
// is 1 in all three cases.
TEST_F(KeldramTest, HubGoingAwayEndsTheConsole)
{
    struct Case {
        char const* what;
        bool kill;
        bool uninstalling;
        QStringList boxes;
    };
    Case const cases[] = {
        {"stopped in order", false, false,
         {QStringLiteral("Hub Shutdown Started: The hub has sent notification that it has started shutdown")}},
        {"killed", true, false,
         {QStringLiteral("Socket Closed: The UI messaging socket has closed. This could be caused by the hub shutting down.")}},
        {"killed while uninstalling", true, true, {}},
    };
    for (Case const& c : cases) {
        // The case before has taken the hub away, so it is started again here; the fixture does
        // this only once per test.
        if (!gpoSuite->hubRunning())
            ASSERT_TRUE(gpoSuite->start(HUB, NODEWARDEN)) << c.what;
        QString const marker = gpoSuite->home() + QStringLiteral("/bin/uninstall.tmp");
        QFile::remove(marker);
        if (c.uninstalling) {
            QFile file(marker);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // A new recorder for each case, made before the console runs, so the texts compared below
        // belong to this case alone.
        BoxRecorder recorder;
        ConsoleRun const run = runConsole([&] {
            if (!openMainWindow())
                return false;
            // The window is left open on purpose. The run can end only if the console notices by
            // itself that the hub is gone.
            if (c.kill)
                gpoSuite->kill();
            else
                gpoSuite->stop();
            return true;
        });
        EXPECT_TRUE(run.mbRan) << c.what;
        EXPECT_EQ(run.miCode, 1) << c.what;
        EXPECT_EQ(recorder.mtTexts, c.boxes) << c.what;
        // Removed at once, so that the marker cannot silence the message in a later run.
        QFile::remove(marker);
    }
}

// Help goes to standard output with code 0. A refused option gives code 2, with the error and the
// usage on standard error and nothing on standard output; code 1 is what the tests below expect
// when the console itself fails.
TEST(KeldramProgram, HelpAndRefusedOptions)
{
    ProgramRun const help = runProgram({QStringLiteral("--help")}, QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(help.miCode, 0);
    EXPECT_TRUE(help.mqOut.startsWith("usage: keldram [options]\n")) << help.mqOut.constData();
    for (char const* option : {"--name", "--autostart", "--demo", "Search with the given name"})
        EXPECT_TRUE(help.mqOut.contains(option)) << option;
    EXPECT_TRUE(help.mqError.isEmpty());

    ProgramRun const bad = runProgram({QStringLiteral("--colour")}, QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(bad.miCode, 2);
    EXPECT_TRUE(bad.mqOut.isEmpty());
    EXPECT_TRUE(bad.mqError.startsWith("error: ")) << bad.mqError.constData();
    EXPECT_TRUE(bad.mqError.contains("usage: keldram [options]"));
}

TEST(KeldramProgram, NoHubIsAFailure)
{
    // An empty home and a registry path inside it keep the child away from the shared suite,
    // whatever this process has in its own environment.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), home.path());
    environment.insert(QStringLiteral("QUARN_REGISTRY"), home.path() + QStringLiteral("/registry.cfg"));
    // A port bound here and never listened on: every attach is refused at
    // once, and no hub of another test can take the port meanwhile.
    QTcpSocket refusing;
    // Port 0 lets the system choose a free port, which can be read back only after the bind. The
    // socket has to outlive the child's run, or the port would be free for others again.
    ASSERT_TRUE(refusing.bind(QHostAddress::LocalHost, 0));
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    // The console tries to attach for two minutes of real time: libfaketime
    // under the sanitizers hung now and then in its own start.
    ProgramRun const run = runProgram({}, environment);
    EXPECT_EQ(run.miCode, 1);
    EXPECT_TRUE(run.mqError.contains(
        "keldram: Keldram: Failed to run Keldram Interface. Make sure your Keldram service is running"))
        << run.mqError.constData();
}

// Uses a suite of its own, built with false as its third argument, and expects the same text that
// an empty name from the node manager gives in SendersAreChecked.
TEST(KeldramProgram, UnadmittedNodeIsRefused)
{
    QTemporaryDir directory;
    ConsoleSuite suite(directory.path(), RESOURCES, false);
    ASSERT_TRUE(suite.start(HUB, NODEWARDEN));
    QProcessEnvironment environment = suite.environment();
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    ProgramRun const run = runProgram({}, environment);
    suite.stop();
    EXPECT_EQ(run.miCode, 1);
    EXPECT_TRUE(run.mqError.contains("keldram: Keldram: Cannot start GUI for unauthorized node."))
        << run.mqError.constData();
}

TEST(KeldramProgram, OffTheMasterNoPasswordIsAsked)
{
    QTemporaryDir directory;
    // The master is given a name other than this machine's, which is what makes the console skip
    // the prompt.
    ConsoleSuite suite(directory.path(), RESOURCES, true, QStringLiteral("other@0002"));
    // A password is required: a prompt would wait here for ever.
    Quarn::XmlList passwords = Quarn::emptyXmlList();
    // Written in the earlier form, the password as plain Base64. The check at the end of the test
    // depends on it: a console that verified this password would replace the entry with a hash.
    passwords.set(QStringLiteral("AccessPassword"), QByteArray("secret").toBase64(), Quarn::XmlList::eSetModify);
    passwords.set(QStringLiteral("RequirePassword"), QByteArray("TqUiLoBe").toBase64(), Quarn::XmlList::eSetModify);
    Quarn::XmlList list = Quarn::emptyXmlList();
    list.set(QStringLiteral("PasswordSettings"), passwords, Quarn::XmlList::eSetModify);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(suite.uiConfig()).path()));
    {
        // The inner scope closes the file, so its content is on disk before anything of the suite
        // or the console reads it.
        QFile file(suite.uiConfig());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(list.toBinary());
    }
    ASSERT_TRUE(suite.start(HUB, NODEWARDEN));
    QProcessEnvironment environment = suite.environment();
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    // The restore window opens at once, at its first size; when the hub
    // stops, it ends the console.
    QProcess console;
    EXPECT_EQ(startWatchedConsole(console, environment), QByteArray("1024x768"));
    suite.stop();
    EXPECT_TRUE(console.waitForFinished(60000));
    EXPECT_EQ(console.exitCode(), 1);
    QByteArray const error = console.readAllStandardError();
    // Either text is accepted, since the console may learn of the stop from the hub's notice or
    // from the closed socket.
    EXPECT_TRUE(error.contains("The hub has sent notification that it has started shutdown Exiting...") ||
                error.contains("This could be caused by the hub shutting down. Exiting..."))
        << error.constData();
    // Does nothing when the console has already ended; after a timed-out wait it keeps the child
    // from outliving the test.
    killWatchedConsole(console);
    // The password was never checked: its earlier form is still there.
    Quarn::Config const onDisk(suite.uiConfig(), QString());
    QByteArray clear;
    EXPECT_TRUE(Quarn::nestedXmlList(onDisk, QStringLiteral("PasswordSettings"))
                    .get(clear, QStringLiteral("AccessPassword")));
    EXPECT_EQ(QByteArray::fromBase64(clear), QByteArray("secret"));
}

TEST(KeldramProgram, AUserOutsideTheAdminGroupIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the console as another user";
    QTemporaryDir directory;
    ConsoleSuite suite(directory.path(), RESOURCES);
    ASSERT_TRUE(suite.start(HUB, NODEWARDEN));
    // The way to the hub and its secret is open to this user: only the
    // administrator check stands between it and the console.
    for (QString folder = suite.home() + QStringLiteral("/runtime"); folder.startsWith(directory.path());
         folder = QFileInfo(folder).path())
        QFile::setPermissions(folder, QFile::permissions(folder) | QFileDevice::ExeOther | QFileDevice::ReadOther);
    QString const secret = suite.home() + QStringLiteral("/runtime/hubsecret");
    ASSERT_TRUE(QFile::setPermissions(secret, QFile::permissions(secret) | QFileDevice::ReadOther));
    QProcessEnvironment environment = suite.environment();
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    QProcess process;
    process.setProcessEnvironment(environment);
    // The supplementary groups are cleared too; otherwise the child would keep root's groups and
    // might still pass for an administrator.
    process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                             QStringLiteral("--clear-groups"), KELDRAM});
    ASSERT_TRUE(process.waitForFinished(240000));
    QByteArray const errors = process.readAllStandardError();
    // Stopped before the skip below, because GTEST_SKIP returns from the test at once.
    suite.stop();
    // setpriv begins its own errors with its name. Such a line means that the change of user was
    // refused, as in a restricted container, so the console was never run and there is nothing to
    // judge.
    if (errors.startsWith("setpriv"))
        GTEST_SKIP() << "Cannot become another user here: " << errors.toStdString();
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(errors.contains("Current user does not have administrator privilege.")) << errors.toStdString();
}

TEST_F(KeldramTest, ProgramEndsWhenTheHubStops)
{
    QProcessEnvironment environment = gpoSuite->environment();
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    QString const schedules = gpoSuite->uiSaves() + QStringLiteral("/schedules");
    // The folder serves as the sign that the window has been built, so an old one must be gone
    // first. removeRecursively() also answers true when there was no folder.
    ASSERT_TRUE(QDir(schedules).removeRecursively());
    ProgramRun const run = runProgram({QStringLiteral("-d")}, environment, [](QProcess& process) {
        // The main window makes the schedules folder when it is built.
        processUntil([] { return QDir(gpoSuite->uiSaves() + QStringLiteral("/schedules")).exists(); });
        Q_UNUSED(process);
        // Leaves the shared hub down; the next KeldramTest starts it again in SetUp.
        gpoSuite->stop();
    });
    EXPECT_EQ(run.miCode, 1);
    EXPECT_TRUE(run.mqError.contains("keldram: Hub Shutdown Started: The hub has sent notification that it has started shutdown"))
        << run.mqError.constData();
}

// Plants a password in the earlier form, lets a console accept it once and kills that console,
// then reads the settings file both as parsed values and as raw bytes.
TEST_F(KeldramTest, AnEarlierFormPasswordIsHashedOnDiskAtItsFirstUse)
{
    Quarn::XmlList passwords = Quarn::emptyXmlList();
    passwords.set(QStringLiteral("AccessPassword"), QByteArray("old secret").toBase64(), Quarn::XmlList::eSetModify);
    passwords.set(QStringLiteral("RequirePassword"), QByteArray("TqUiLoBe").toBase64(), Quarn::XmlList::eSetModify);
    Quarn::XmlList list = Quarn::emptyXmlList();
    list.set(QStringLiteral("PasswordSettings"), passwords, Quarn::XmlList::eSetModify);
    {
        QFile file(gpoSuite->uiConfig());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(list.toBinary());
    }
    QByteArray const earlier = QByteArray("old secret").toBase64().toBase64();
    {
        QFile file(gpoSuite->uiConfig());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Makes sure that the doubly encoded text really is in the file. Without this, its absence
        // at the end of the test would prove nothing.
        ASSERT_TRUE(file.readAll().contains(earlier));
    }
    QProcessEnvironment environment = gpoSuite->environment();
    environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
    QProcess console;
    // The password is handed to the helper as its argument. Any reported size will do: it shows
    // that the window opened and so that the password was accepted.
    EXPECT_FALSE(startWatchedConsole(console, environment, {QStringLiteral("old secret")}).isEmpty());
    // Killed right after the check: no save at exit.
    killWatchedConsole(console);

    Quarn::Config const onDisk(gpoSuite->uiConfig(), QString());
    Quarn::XmlList const stored = Quarn::nestedXmlList(onDisk, QStringLiteral("PasswordSettings"));
    QByteArray value;
    // The old entry must be gone, not just joined by the hash, while the RequirePassword entry has
    // to come through the rewrite unchanged.
    EXPECT_FALSE(stored.get(value, QStringLiteral("AccessPassword")));
    EXPECT_TRUE(stored.get(value, QStringLiteral("AccessPasswordHash")));
    EXPECT_FALSE(value.isEmpty());
    ASSERT_TRUE(stored.get(value, QStringLiteral("RequirePassword")));
    EXPECT_EQ(QByteArray::fromBase64(value), QByteArray("TqUiLoBe"));
    QFile file(gpoSuite->uiConfig());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw bytes are searched as well, since a parsed list would not show text left elsewhere
    // in the file.
    QByteArray const bytes = file.readAll();
    // Neither the text nor its earlier form (Base64, itself kept as Base64 in the file).
    EXPECT_FALSE(bytes.contains("old secret"));
    EXPECT_FALSE(bytes.contains(QByteArray("old secret").toBase64()));
    EXPECT_FALSE(bytes.contains(earlier));
}

// Width and height are limited separately: a 1280 by 1024 screen gives 1024x768, an 800 by 600 one
// is used in full, and 1024 by 600 keeps its width and takes the lower height.
TEST_F(KeldramTest, TheWindowOpensAtTheScreenSizeUpTo1024By768)
{
    struct Case {
        int width, height;
        QByteArray opened;
    };
    Case const cases[] = {{1280, 1024, "1024x768"}, {800, 600, "800x600"}, {1024, 600, "1024x600"}};
    QTemporaryDir screens;
    for (Case const& c : cases) {
        // No state file: the default size.
        QFile::remove(MainWindow::stateFilePath());
        QString const config = screens.filePath(QStringLiteral("%1x%2.json").arg(c.width).arg(c.height));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Describes a single screen to Qt's offscreen platform. A pixel ratio of 1 and equal DPI
        // values keep the window's logical size the same as the pixels compared here.
        file.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": %1, "
                                  "\"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                       .arg(c.width)
                       .arg(c.height)
                       .toUtf8());
        // Closed explicitly because the child reads the file while this object is still in scope;
        // buffered content might otherwise not be on disk yet.
        file.close();
        QProcessEnvironment environment = gpoSuite->environment();
        environment.insert(QStringLiteral("QUARN_CONSOLE_BOXES"), QStringLiteral("off"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
        QProcess console;
        EXPECT_EQ(startWatchedConsole(console, environment), c.opened) << c.width << "x" << c.height;
        killWatchedConsole(console);
    }
}
