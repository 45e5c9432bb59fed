// The main window's document side against a live suite: the master's hub
// and node manager with the rules compiler (the real one, or a stand-in
// that answers as a test tells it), and a second node with its own hub,
// node manager and stand-in distributor. The test process attaches to the
// master's hub as the console does and drives the window's actions; a child
// console is killed in the middle of Clear Policy.

#include "ui/compiledialog.h"
#include "ui/dataflow.h"
#include "ui/glowlist.h"
#include "ui/mainwindow.h"
#include "ui/mimicarea.h"
#include "ui/monitordf.h"
#include "ui/tests/consolesuite.h"
#include "ui/tests/distributedrules.h"
#include "ui/tests/palettedrag.h"
#include "ui/tests/policypagetest.h"
#include "ui/attributedialog.h"
#include "ui/dataflowattributearea.h"
#include "ui/policycheckbox.h"
#include "ui/saveasdialog.h"
#include "ui/versionpage.h"
#include "ui/wizardpages.h"
#include "ui/workspacegraph.h"

#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

using namespace DistributedRules;
using namespace PolicyPage;
using Quarn::XmlList;

namespace {

QString const MASTER = ConsoleSuite::MASTER;
QString const FINANCE = ConsoleSuite::SECOND;
// An upper bound for waits, not a delay: a wait ends as soon as its condition holds. serveUntil
// takes it in seconds, while QTimer needs milliseconds, so the guards below multiply it by 1000
// and get 120000.
int const WAIT_SECONDS = 120;
// Kept as bytes because the distributed copy is compared with it byte for byte. Its one section
// id, "Finance", is also what the monitor's mimic has to list after the distribution.
QByteArray const FLOW = QByteArrayLiteral("<root><Section id=\"Finance\"/></root>");
// What Clear Policy puts in both work files while it runs and leaves in both distributed copies.
// The tests compare whole files with it, so any change to the bytes Clear Policy writes has to be
// made here too.
QByteArray const EMPTY_SET = QByteArrayLiteral("<root/>");

// A file that cannot be opened reads as empty, which lets the polling conditions below ask for
// logs and pid files before another process has written them. An empty file and a missing one look
// alike here, so tests that need the difference ask QFileInfo.
QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the compile dialog as an administrator would: "Distribute Rules" once
// the compilation succeeded, Close once `done` holds for its lines.
class CompileDriver : public QObject {
public:
    // Create the driver before the action that opens the dialog. The dialog blocks its caller in a
    // nested event loop, and the timer started here is what gets to run inside that loop.
    explicit CompileDriver(std::function<bool(QStringList const&)> done) : mfDone(std::move(done))
    {
        moTimer.setInterval(10);
        connect(&moTimer, &QTimer::timeout, this, [this] {
            // Another modal widget, such as a message box or a wizard, fails the cast and the tick
            // does nothing. The driver can therefore be started long before the compile dialog
            // exists.
            auto* const dialog = qobject_cast<CompileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            // Copied on each tick because the dialog may be gone when the test looks. After a
            // failed run this still holds the last lines seen, which the assertions print.
            mtLines = dialog->outputLines();
            // Two phases, kept apart by mbClicked. The enabled button is the sign that the
            // compilation succeeded, and it is clicked once. If it stays disabled neither flag is
            // set, the dialog stays open until a guard timer closes it, and the test fails on
            // mbClosed.
            if (!mbClicked && dialog->distributeButton()->isEnabled()) {
                mbClicked = true;
                dialog->distributeButton()->click();
            } else if (mbClicked && mfDone(mtLines)) {
                mbClosed = true;
                dialog->closeButton()->click();
            }
        });
        moTimer.start();
    }

    QStringList mtLines;
    bool mbClicked = false;
    bool mbClosed = false;

private:
    std::function<bool(QStringList const&)> mfDone;
    QTimer moTimer;
};

class MainWindowSuiteTest : public ConsoleSuite::SuiteTest {
protected:
    // The name under which this process is known on the hub. ScriptedCompilerTest also writes it
    // into the scripted report, so that the report is addressed to this console.
    QString consoleName() const override { return QStringLiteral("MainWindowSuite"); }
    HubNode& finance() { return second(); }

    // Messaging as in the console: every send also handles what arrived.
    void SetUp() override
    {
        // A fatal failure inside the base SetUp returns from that function but not from this one,
        // so it has to be asked for before going on.
        ConsoleSuite::SuiteTest::SetUp();
        if (!HasFatalFailure())
            Quarn::Msg::setUI();
    }

    // Backup1 saved from the policy page, and the data flow and policy
    // assignments that give it to `node`.
    void writeWork(QString const& node = FINANCE)
    {
        // The policy is saved before the assignments are written because they name its file,
        // Backup1.plc. The ASSERTs here return from this helper alone, so a caller has to check
        // HasFatalFailure before it goes on.
        Boxes boxes;
        Page page;
        drawFinance(page, QStringLiteral("Log"));
        // Saving a new policy opens the save-as dialog; this stands in for it and answers with the
        // name and the description.
        page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QStringLiteral("Finance copies"));
        ASSERT_TRUE(page.save());
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), FLOW));
        // Kept in a member so that a test can compare the distributed copy with the exact bytes.
        // Both arguments go to one arg() call, which fills the two places in a single pass; with
        // two calls, a "%2" inside the node's name would be replaced as well.
        msAssignments = QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"%1\">"
                                       "<Policy><Details filename=\"%2/Backup1.plc\"/></Policy>"
                                       "</Node></PolicyAssignments>")
                            .arg(node, saves())
                            .toUtf8();
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("policy-assignments.pla")), msAssignments));
    }

    void waitForFinance()
    {
        // A console of its own, attached to the master for the length of this call and gone before
        // the test builds its window. The state is asserted on the returned list, so a wait that
        // ended without "Connected" fails here and shows the state it found.
        suite::Console watcher;
        ASSERT_TRUE(watcher.start(master()));
        XmlList const info = watcher.nodeInfoUntil([](XmlList const& got) {
            return suite::stateOf(got, FINANCE, QStringLiteral("HubState")) == QLatin1String("Connected");
        });
        ASSERT_EQ(suite::stateOf(info, FINANCE, QStringLiteral("HubState")), QStringLiteral("Connected"));
        ASSERT_TRUE(watcher.waitForRulesManager());
    }

    // The log from which lastRuleSet and ruleSets read the ids of the rule sets handed to this
    // node. It belongs to another process, so it may lag behind what the console's dialog shows.
    QString financeLogPath() { return finance().home() + QStringLiteral("/distributor_helper.log"); }

    // Save and Activate through its action, the dialog run by a
    // CompileDriver.
    // The dialog runs modally; what arrives meanwhile is handled from the
    // window's socket notifier, as in the console.
    static void activate(MainWindow& window)
    {
        // Without the guard a dialog that nobody closes would block trigger() for good. After 120
        // seconds the active modal widget is closed, activate returns, and the caller's check of
        // mbClosed fails with the lines collected so far. The timer lives on the stack, so it
        // cannot fire into a later dialog.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            if (QWidget* const modal = QApplication::activeModalWidget())
                modal->close();
        });
        guard.start(WAIT_SECONDS * 1000);
        // Returns when the dialog has been closed, so whatever the driver recorded is complete on
        // the next line of the test.
        window.activateAction()->trigger();
    }

    // The working pair as it stands.
    std::pair<QByteArray, QByteArray> workPair() const
    {
        // The data flow comes first and the assignments second. The backup checks rely on this
        // order: before.first is compared with dataflow.bak and before.second with
        // policy-assignments.bak. A missing file gives empty bytes.
        return {readBytes(saves(QStringLiteral("dataflow.dfl"))), readBytes(saves(QStringLiteral("policy-assignments.pla")))};
    }

    QByteArray msAssignments;
};

// The rules compiler replaced by a script: before it becomes a message
// helper it runs what the test wrote to "compiler.pre", and it feeds the helper what the test wrote to
// "compiler.say"; its input then stays open, so it answers nothing more.
// With "compiler.quits" there it attaches and ends at once, without a word.
class ScriptedCompilerTest : public MainWindowSuiteTest {
protected:
    // With the master alone there is no finance node to assign a policy to, which is why the tests
    // on this fixture call writeWork(MASTER).
    bool withSecondNode() const override { return false; }
    // Writes the script on the first call and returns the same path on later ones. The script
    // looks for its control files when it runs, not when it is written, so a test can change the
    // compiler's behaviour between two starts without touching the script.
    QString compiler() const override
    {
        QString const script = moDirectory.filePath(QStringLiteral("scripted-compiler"));
        QString const input = moDirectory.filePath(QStringLiteral("compiler.in"));
        QFile file(script);
        // The named pipe has to exist before the script can open it. mkfifo fails if something
        // already has that name, and then no script is written, though its path is still returned.
        if (!file.exists() && ::mkfifo(QFile::encodeName(input).constData(), 0600) == 0 &&
            file.open(QIODevice::WriteOnly)) {
            // The shell writes its own pid and then becomes the helper through exec, so the number
            // in the pid file is the helper's. Opening the pipe with 0<> does not block for lack
            // of a writer, and as the helper holds a writing end itself it meets no end of input.
            // The cat runs in the background because its open waits for a reader, which is there
            // only after the exec. The quits branch reads /dev/null instead and so ends at once.
            file.write(QStringLiteral("#!/bin/sh\n"
                                      "echo $$ > '%1'\n"
                                      "[ -f '%2' ] && sh '%2'\n"
                                      "[ -f '%6' ] && exec '%5' < /dev/null\n"
                                      "[ -f '%3' ] && cat '%3' > '%4' &\n"
                                      "exec '%5' 0<> '%4'\n")
                           .arg(pidFile(), preFile(), sayFile(), input,
                                QStringLiteral(QUARN_MSG_HELPER), quitsFile())
                           .toUtf8());
            file.close();
            // The script is started as a program, so it needs the execute bit, which a newly
            // written file does not have.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return script;
    }
    // Present once the script has been started. A number in it tells a test that Clear Policy has
    // got as far as the compiler, and its absence that no compiler was run.
    QString pidFile() const { return moDirectory.filePath(QStringLiteral("compiler.pid")); }
    QString preFile() const { return moDirectory.filePath(QStringLiteral("compiler.pre")); }
    QString sayFile() const { return moDirectory.filePath(QStringLiteral("compiler.say")); }
    QString quitsFile() const { return moDirectory.filePath(QStringLiteral("compiler.quits")); }
    // The compiler ends its compilation with this status, sent to the
    // console's context.
    void compilerFinishesWith(bool status)
    {
        // The report's body is binary but the helper reads lines of text, so it goes into the line
        // as hex digits. The line has to be on disk before Clear Policy starts the compiler, since
        // the script tests for the file once.
        XmlList body;
        body.set(QStringLiteral("RCFinishedStatus"), status, XmlList::eSetModify);
        QFile say(sayFile());
        ASSERT_TRUE(say.open(QIODevice::WriteOnly));
        say.write(QStringLiteral("send - %1 %1 RCFinished - %2\n")
                      .arg(consoleName(), QString::fromLatin1(body.toBinary().toHex()))
                      .toUtf8());
    }

    void TearDown() override
    {
        // A missing or empty file converts to 0. That must not reach kill(), where pid 0 means the
        // caller's whole process group and would end the test itself. The helper has to be killed
        // because its pipe gives it no end of input to stop on.
        qint64 const pid = readBytes(pidFile()).trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        MainWindowSuiteTest::TearDown();
    }
};

} // namespace

// This suite has nothing to prepare. The function stands outside the unnamed namespace so that it
// keeps external linkage and can be called from another translation unit.
void prepareConsoleTests() {}

// One distribution followed from the dialog to the node's rule files, and then used as the fixed
// point for the warning. The order matters: the checks before activate need a console that has
// seen no rules id, and those at the end need the time of the id that activate brought about.
TEST_F(MainWindowSuiteTest, SaveAndActivateDistributesAndTheRulesIdFollowsTheWorkFiles)
{
    writeWork();
    if (HasFatalFailure())
        return;
    waitForFinance();
    if (HasFatalFailure())
        return;

    Boxes boxes;
    MainWindow window(true);
    // Before any distribution there is no rules id: no warning, however new
    // the work files are.
    serveUntil([] { return false; }, 1);
    EXPECT_FALSE(window.lastDistributed().isValid());
    window.checkCompileAndDistributeState();
    EXPECT_FALSE(window.distributionRequiredAction()->isVisible());
    EXPECT_TRUE(window.monitorPage()->mimic()->sectionIds().isEmpty());

    // Declared before the driver because the driver's condition holds a reference to it and is
    // evaluated from timer ticks for as long as the driver lives.
    QString const financeLog = financeLogPath();
    // Both halves are needed. The dialog's line and the node's log are written by different
    // processes, and closing on the line alone could leave the log without the id that is read
    // below.
    CompileDriver driver([&](QStringList const& lines) {
        return lines.contains(QStringLiteral("Activated new rules on 'fin'")) &&
               lastRuleSet(QString::fromUtf8(readBytes(financeLog))) != 0;
    });
    activate(window);
    ASSERT_TRUE(driver.mbClosed) << driver.mbClicked << "\n" << driver.mtLines.join(QLatin1Char('\n')).toStdString()
                                 << "\n" << readBytes(financeLog).constData()
                                 << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(driver.mtLines.contains(QStringLiteral("Compilation completed successfully")))
        << driver.mtLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

    // The node holds the set, the distributed copies are the work, and the
    // monitor shows them.
    unsigned const id = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    QByteArray const rules = readBytes(finance().home() + QStringLiteral("/db/rules/") + QString::number(id) +
                                       QStringLiteral("/filterrules.cfg"));
    EXPECT_TRUE(rules.contains("# Policy 'Backup1'")) << rules.constData();
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))), FLOW);
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/policy-assignments.pla"))), msAssignments);
    EXPECT_EQ(window.monitorPage()->mimic()->sectionIds(), QStringList{QStringLiteral("Finance")});

    // The node manager's new rules id: the saved work is not newer.
    ASSERT_TRUE(serveUntil([&] { return window.lastDistributed().isValid(); }, WAIT_SECONDS));
    QDateTime const distributed = window.lastDistributed();
    EXPECT_FALSE(window.distributionRequiredAction()->isVisible());

    // A post from another context than the node manager changes nothing.
    XmlList zero;
    zero.set(QStringLiteral("RulesId"), 0u, XmlList::eSetModify);
    ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), QStringLiteral("NodeMgrNotifyNetworkRulesIdPost"), zero).send(false));
    // Nothing is expected to change, so there is no condition to wait for. The two seconds give
    // the message sent to this process time to arrive and be handled before the time is compared.
    serveUntil([] { return false; }, 2);
    EXPECT_EQ(window.lastDistributed(), distributed);

    // The data flow's time against the distribution's, to the second.
    struct CaseS {
        char const* mpcWhat;
        qint64 miOffsetMs;
        bool mbWarns;
    };
    // The file's time and the distribution's are compared as whole seconds. With a distribution at
    // 12:00:05.000, a file from 12:00:05.900 is still in second 5 and gives no warning, while
    // 12:00:06.000 does. The second row needs lastDistributed to carry less than 100 ms, or the
    // added 900 would reach the next second.
    CaseS const cases[] = {
        {"modified at the distribution", 0, false},
        {"modified in the same second", 900, false},
        {"modified a second later", 1000, true},
        {"modified before it", -5000, false},
    };
    for (CaseS const& entry : cases) {
        QFile flow(saves(QStringLiteral("dataflow.dfl")));
        // setFileTime needs an open file. ReadWrite keeps the contents, whereas WriteOnly alone
        // would truncate the data flow.
        ASSERT_TRUE(flow.open(QIODevice::ReadWrite));
        ASSERT_TRUE(flow.setFileTime(distributed.addMSecs(entry.miOffsetMs), QFileDevice::FileModificationTime));
        flow.close();
        window.checkCompileAndDistributeState();
        EXPECT_EQ(window.distributionRequiredAction()->isVisible(), entry.mbWarns) << entry.mpcWhat;
    }
}

TEST_F(MainWindowSuiteTest, ClearPolicyDistributesAnEmptySetAndPutsTheWorkBack)
{
    writeWork();
    if (HasFatalFailure())
        return;
    waitForFinance();
    if (HasFatalFailure())
        return;
    // Taken before the window exists, so it is the state that Clear Policy has to bring back byte
    // for byte.
    auto const before = workPair();
    Boxes boxes;
    MainWindow window(true);
    // Backup1 is on the node first.
    QString const financeLog = financeLogPath();
    CompileDriver driver([&](QStringList const& lines) {
        return lines.contains(QStringLiteral("Activated new rules on 'fin'")) &&
               lastRuleSet(QString::fromUtf8(readBytes(financeLog))) != 0;
    });
    activate(window);
    ASSERT_TRUE(driver.mbClosed) << driver.mtLines.join(QLatin1Char('\n')).toStdString();
    // Read before clearing: afterwards the last entry in the log is the 0 sent by Clear Policy,
    // and the id of the real set could no longer be had from lastRuleSet.
    unsigned const active = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    // At once: a set compiled in the second of the active one still gets
    // an id of its own.
    window.clearPolicyDeployment();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    // clearPolicyDeployment returns after the work has been put back, so the files are compared at
    // once without waiting. The work is the full policy again while the distributed copies below
    // hold the empty set; the two are meant to differ after a clear.
    EXPECT_EQ(workPair(), before);
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.bak"))));
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("policy-assignments.bak"))));
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))), EMPTY_SET);
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/policy-assignments.pla"))), EMPTY_SET);
    // The node is told to run no rule set: it has no filter rule left.
    ASSERT_TRUE(serveUntil([&] { return ruleSets(QString::fromUtf8(readBytes(financeLog))).size() == 2; },
                           WAIT_SECONDS))
        << readBytes(financeLog).constData();
    EXPECT_EQ(ruleSets(QString::fromUtf8(readBytes(financeLog))), (QList<unsigned>{active, 0u}));
}

TEST_F(ScriptedCompilerTest, ClearPolicyFailuresSayWhyAndLeaveTheWorkAsItWas)
{
    writeWork(MASTER);
    if (HasFatalFailure())
        return;
    auto const before = workPair();
    QString const flowBackup = saves(QStringLiteral("dataflow.bak"));
    QString const assignmentBackup = saves(QStringLiteral("policy-assignments.bak"));
    // One way for Clear Policy to fail: how to bring it about, the single box it must show, and
    // what may be left on disk. The rows run in order on the same folders, so a row depends on the
    // loop having removed what the one before it arranged.
    struct CaseS {
        char const* mpcWhat;
        std::function<void()> mfArrange;
        QString msBox;
        // The backup the case leaves, with the work's bytes, if any.
        QString msKept;
    };
    CaseS const cases[] = {
        {"the compiler refuses the empty set", [&] { compilerFinishesWith(false); },
         QStringLiteral("Clear Policy: The rules compiler failed to compile the empty policy set. Nothing was distributed"),
         QString()},
        {"the compiler ends without its report",
         [&] { ASSERT_TRUE(RulesBuilderTest::writeText(quitsFile(), QByteArray())); },
         QStringLiteral("Clear Policy: Fatal error, compiler exited abnormally. Nothing was distributed"), QString()},
        {"the assignments cannot be set aside",
         [&] { ASSERT_TRUE(QDir().mkpath(assignmentBackup + QStringLiteral("/blocked"))); },
         QStringLiteral("Clear Policy: Failed to set %1 aside. Nothing was changed")
             .arg(saves(QStringLiteral("policy-assignments.pla"))),
         QString()},
        {"the data flow cannot be put back",
         [&] {
             compilerFinishesWith(false);
             QString const flow = saves(QStringLiteral("dataflow.dfl"));
             ASSERT_TRUE(RulesBuilderTest::writeText(
                 preFile(), QStringLiteral("rm -f '%1'\nmkdir -p '%1/x'\n").arg(flow).toUtf8()));
         },
         QStringLiteral("Clear Policy: The rules compiler failed to compile the empty policy set. Nothing was "
                        "distributed\nThe working data flow could not be put back; it is kept in %1")
             .arg(flowBackup),
         flowBackup},
    };
    for (CaseS const& entry : cases) {
        SCOPED_TRACE(entry.mpcWhat);
        // The script acts on whichever control files exist, so leftovers would mix two cases: a
        // remaining quits file, for example, would end the compiler before it could send the next
        // case's report.
        QFile::remove(sayFile());
        QFile::remove(preFile());
        QFile::remove(pidFile());
        QFile::remove(quitsFile());
        entry.mfArrange();
        // An ASSERT inside one of the lambdas leaves the lambda alone, so the failure has to be
        // picked up here.
        if (HasFatalFailure())
            return;
        // A success report from a context other than the compiler counts
        // for nothing.
        XmlList success;
        success.set(QStringLiteral("RCFinishedStatus"), true, XmlList::eSetModify);
        // Sent from this process before the window exists, so it is under way ahead of any report
        // by the compiler. Were it taken for the compiler's, the first case would distribute the
        // empty set instead of showing its box.
        ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), QStringLiteral("RCFinished"), success).send(false));
        Boxes boxes;
        QElapsedTimer clearing;
        {
            MainWindow window(true);
            clearing.start();
            window.clearPolicyDeployment();
        }
        EXPECT_EQ(boxes.mtTexts, QStringList{entry.msBox});
        // Each ends as soon as its cause is known, well before the wait for
        // a silent compiler runs out.
        EXPECT_LT(clearing.elapsed(), 30000);
        EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("distributed/dataflow.dfl"))));
        if (entry.msKept.isEmpty()) {
            EXPECT_EQ(workPair(), before);
            // Asked with isFile and not exists, because in the blocked case a directory made by
            // the test still stands under the assignments' backup name.
            EXPECT_FALSE(QFileInfo(flowBackup).isFile());
            EXPECT_FALSE(QFileInfo(assignmentBackup).isFile());
        } else {
            // In this case the data flow's name belongs to a directory, so the pair cannot be
            // compared as a whole. The old flow is looked for in its backup and the assignments in
            // their usual place.
            EXPECT_EQ(readBytes(entry.msKept), before.first);
            EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.pla"))), before.second);
        }
        // Put the case's obstacle away.
        QDir(assignmentBackup).removeRecursively();
        // The helper would outlive its case, since its pipe gives no end of input. The pipe is
        // shared by all cases, so a survivor could read the report meant for the next compiler.
        qint64 const pid = readBytes(pidFile()).trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        QFile::remove(pidFile());
    }

    // The backup left beside newer work: the next start keeps both and
    // says so, and Clear Policy refuses to run over it.
    QDir(saves(QStringLiteral("dataflow.dfl"))).removeRecursively();
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), "<DataFlow><Newer/></DataFlow>"));
    Boxes boxes;
    MainWindow window(true);
    window.clearPolicyDeployment();
    // The first text comes from building the window, which finds the old backup, and the second
    // from the call to clear. Neither step may touch the backup or the newer flow, as the bytes
    // below show.
    EXPECT_EQ(boxes.mtTexts,
              (QStringList{QStringLiteral("Clear Policy: The work set aside by an earlier Clear Policy could not be put "
                                          "back. It is kept in %1")
                               .arg(flowBackup),
                           QStringLiteral("Clear Policy: The work set aside by an earlier Clear Policy is still in %1. "
                                          "Move it back before clearing the policy")
                               .arg(flowBackup)}));
    EXPECT_EQ(readBytes(flowBackup), before.first);
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.dfl"))), QByteArray("<DataFlow><Newer/></DataFlow>"));
    // The loop removed the pid file after its last case, so its absence means that the refusal
    // came before a compiler was started.
    EXPECT_FALSE(QFileInfo::exists(pidFile()));
}

TEST_F(ScriptedCompilerTest, AConsoleKilledWhileClearingHasItsWorkPutBackAtTheNextStart)
{
    writeWork(MASTER);
    if (HasFatalFailure())
        return;
    auto const before = workPair();
    // The compiler never answers: the child waits in Clear Policy.
    QProcess child;
    // The child gets the master's environment so that it works on the same suite and the same
    // saved files as this test. The offscreen platform lets it run without a display.
    QProcessEnvironment environment = master().environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(QUARN_CLEARPOLICY_HELPER));
    ASSERT_TRUE(child.waitForStarted(30000));
    // The pid file appears when the compiler starts, and by then the work has been set aside.
    // Killing the child sooner might find the work files untouched and test nothing. There is no
    // compiler.say in this test, so the child stays in its wait.
    ASSERT_TRUE(pollUntil([&] { return readBytes(pidFile()).trimmed().toLongLong() > 0; }, HubNode::WAIT_MS * 2))
        << child.readAllStandardError().constData();
    // SIGKILL cannot be caught, so no destructor or cleanup of the child runs and the files stay
    // as they were at that moment: the work in the backups and the empty set in its place.
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.bak"))), before.first);
    EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.bak"))), before.second);
    EXPECT_EQ(workPair(), std::make_pair(EMPTY_SET, EMPTY_SET));

    Boxes boxes;
    // Building the window is what restores the work. As it succeeds no box is shown, unlike the
    // start that finds newer work beside the backup.
    MainWindow window(true);
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(workPair(), before);
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.bak"))));
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("policy-assignments.bak"))));
}

namespace {

class ViewsTest : public MainWindowSuiteTest {
protected:
    // The tests on this fixture work on saved files and on the window's pages and end before any
    // distribution, so the master is enough.
    bool withSecondNode() const override { return false; }
    QString compiler() const override { return QString(); }
};

} // namespace

TEST_F(ViewsTest, RevertsAndViewsAskFirstAndSayOnceWhatFailed)
{
    QByteArray const working = "<root><Section id=\"Mine\"/></root>";
    QByteArray const workingAssignments = "<root><Node type=\"ResourceNode\" name=\"n1\"/></root>";
    QByteArray const shipped = "<root><Section id=\"Shipped\"/></root>";
    QByteArray const shippedAssignments = "<root><Node type=\"ResourceNode\" name=\"n9\"/></root>";
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), working));
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("policy-assignments.pla")), workingAssignments));
    Boxes boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // The lambda holds a reference to `answer`, so assigning to that variable changes the reply to
    // the questions that follow without setting up the boxes again.
    boxes.mfAnswer = [&](QString const&) { return answer; };
    MainWindow window(true);
    DataFlow* const page = window.dataFlow();
    ASSERT_NE(page, nullptr);
    QString const revertQuestion =
        QStringLiteral("Revert Data Flow: This process is irreversible. Are you sure you want to continue?");
    QString const lastSavedQuestion = QStringLiteral("Revert Data Flow: Are you sure you want to revert to the last saved "
                                                     "state of the working data flow? All changes will be lost");

    // Nothing distributed yet: one box says so, whoever found it out.
    window.revertDistributedAction()->trigger();
    EXPECT_EQ(boxes.mtTexts, (QStringList{revertQuestion,
                                          QStringLiteral("Revert Data Flow: Cannot revert data flow to last distributed "
                                                         "state. No last distributed definition has been found")}));
    boxes.mtTexts.clear();
    window.showDistributedAction()->trigger();
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Load distributed data flow: Failed to load distributed data "
                                                        "flow.\nA data flow might never have been distributed")});
    EXPECT_EQ(window.currentPageNumber(), 2);
    EXPECT_FALSE(page->isReadOnly());
    boxes.mtTexts.clear();

    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("distributed"))));
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("distributed/dataflow.dfl")), shipped));
    ASSERT_TRUE(
        RulesBuilderTest::writeText(saves(QStringLiteral("distributed/policy-assignments.pla")), shippedAssignments));

    // The distributed copy shown read-only, then the working flow again.
    window.showDistributedAction()->trigger();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(page->isReadOnly());
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Shipped")});
    window.showWorkingAction()->trigger();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(page->isReadOnly());
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Mine")});

    // Answered No, the revert does nothing.
    answer = QMessageBox::No;
    window.revertDistributedAction()->trigger();
    EXPECT_EQ(boxes.mtTexts, QStringList{revertQuestion});
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.dfl"))), working);
    boxes.mtTexts.clear();

    // Answered Yes, the distributed copies become the working files.
    answer = QMessageBox::Yes;
    // Row 3 is selected first so that the check for page 2 after the revert shows that the revert
    // itself moved to the data flow. Without it the page would already be the current one.
    window.navigation()->setCurrentItem(window.navigation()->item(3));
    window.revertDistributedAction()->trigger();
    EXPECT_EQ(boxes.mtTexts, QStringList{revertQuestion});
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.dfl"))), shipped);
    EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.pla"))), shippedAssignments);
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Shipped")});
    EXPECT_EQ(window.currentPageNumber(), 2);
    boxes.mtTexts.clear();

    // Revert to Last Saved reads the saved flow again over what the page
    // holds.
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), working));
    answer = QMessageBox::No;
    window.revertSavedAction()->trigger();
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Shipped")});
    answer = QMessageBox::Yes;
    window.revertSavedAction()->trigger();
    // Two equal texts, one for the trigger answered No and one for the trigger answered Yes.
    EXPECT_EQ(boxes.mtTexts, (QStringList{lastSavedQuestion, lastSavedQuestion}));
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Mine")});
}

namespace {

// Serves as the base name of the saved files, Finance.plc, Finance.cls and Finance.opr, and as the
// end of the check box's object name, PolicyCheckBoxFinance. Changing it moves all of these
// together.
QString const POLICY = QStringLiteral("Finance");
QString const STORE = QStringLiteral("Daily");

// Both nodes may capture and keep a repository.
class EndToEndTest : public MainWindowSuiteTest {
protected:
    QString consoleName() const override { return QStringLiteral("EndToEnd"); }
    QStringList rolesOf(HubNode const& node) const override
    {
        Q_UNUSED(node);
        return {QStringLiteral("Filter"), QStringLiteral("Repository")};
    }
};

// Answers the dialogs a drawing meets as an administrator would, by
// keyboard and mouse: the save-as dialog with the policy's name, the store
// dialog with a new store's name and folder.
class DialogAnswers {
public:
    // Records the dialogs in the order they were answered, so the store dialog is at index 1 after
    // the save-as at index 0. It is declared before the answerer so that it exists before the
    // answerer's callback can run and is destroyed after it.
    QStringList mtSeen;

private:
    // Returns true for a dialog it has dealt with and false for others, message boxes among them,
    // which are left to the test's Boxes.
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        if (auto* const saveAs = qobject_cast<SaveAsDialog*>(modal)) {
            mtSeen << QStringLiteral("save as");
            QTest::keyClicks(saveAs->descriptionEdit(), QStringLiteral("Finance versions"));
            // Key clicks insert into what the field already holds, so a proposed name has to be
            // cleared first or it would end up in the policy's name.
            saveAs->nameEdit()->clear();
            QTest::keyClicks(saveAs->nameEdit(), POLICY);
            QTest::mouseClick(saveAs->saveButton(), Qt::LeftButton);
            return true;
        }
        if (auto* const store = qobject_cast<AttributeDialog*>(modal)) {
            mtSeen << store->windowTitle();
            QTest::keyClicks(store->nameEdit(), STORE);
            if (auto* const folder = store->findChild<QLineEdit*>(QStringLiteral("destinationPathLineEdit")))
                QTest::keyClicks(folder, QStringLiteral("daily"));
            for (QPushButton* button : store->findChildren<QPushButton*>()) {
                if (button->text() == QLatin1String("Save")) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    // The click may close the dialog, so the loop over its buttons stops there.
                    break;
                }
            }
            return true;
        }
        return false;
    }};
};

// A click on a check box's indicator.
void tick(QCheckBox* box)
{
    // A QCheckBox reacts to clicks on its indicator and text, not on the blank space to their
    // right. The middle of a box stretched across the panel could be such a space, so the click
    // goes 6 pixels from the left edge at half the height.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
}

// A click on a row of the navigation list.
void clickRow(GlowList* list, int row)
{
    // An item view receives its mouse events through the viewport, and visualItemRect is given in
    // the viewport's coordinates, so no conversion is needed.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(row)).center());
}

// A click on the canvas node drawn at `at` (its top left corner).
void clickNode(DefineArea* canvas, QPoint const& at)
{
    // The corner itself lies on the node's edge, so the click goes a little inside: a node at
    // (100, 100) is clicked at (106, 106).
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, at + QPoint(6, 6));
}

// The policy's check box on the panel's current page.
PolicyCheckBox* policyBox(DataFlowAttributeArea* panel)
{
    // The search is confined to the current page because the source and the store each have a box
    // for the same policy under the same object name. Select the node or tab first, then call
    // this; the result is null if the page has no such box.
    QWidget* const area = panel->tabWorkingArea(panel->currentIndex());
    return area ? area->findChild<PolicyCheckBox*>(QStringLiteral("PolicyCheckBox") + POLICY) : nullptr;
}

// The panel's pages, its current page, whether it shows, and its policy
// boxes with whether each shows: for a failure's message.
std::string panelState(DataFlowAttributeArea* panel)
{
    QStringList out;
    for (int page = 0; page < panel->count(); ++page)
        out << panel->tabText(page);
    out << QString::number(panel->currentIndex()) << QString::number(panel->isVisible());
    for (PolicyCheckBox* box : panel->findChildren<PolicyCheckBox*>())
        out << box->objectName() + QLatin1Char(':') + QString::number(box->isVisible());
    return out.join(QLatin1Char('|')).toStdString();
}

} // namespace

// The whole path by mouse and keyboard: draw and save a policy, build a data flow that uses it,
// activate, then read the rules on both nodes. The steps depend on each other, as the policy must
// be saved before its check box can be ticked and the store must exist before its tab can.
TEST_F(EndToEndTest, APolicyAndDataFlowDrawnInTheConsoleBecomeTheNodesActiveRules)
{
    waitForFinance();
    if (HasFatalFailure())
        return;
    Boxes boxes;
    DialogAnswers answers;
    MainWindow window(true);
    // Mouse clicks and the visibility checks further down need a window that is really shown, so
    // the test waits until it is exposed.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The policy page: a folder classification and a Version operation.
    clickRow(window.navigation(), 1);
    ASSERT_EQ(window.currentPageNumber(), 1);
    PolicyDef* const policy = window.policyDef();
    ASSERT_NE(policy, nullptr);
    QPoint const drawnAt(60, 60);
    {
        int const row = rowOf(policy->classificationPalette(), QStringLiteral("Folders and files"));
        ASSERT_GE(row, 0);
        PaletteDrag drag(policy->classificationArea(), policy->classificationPalette(), row);
        ASSERT_TRUE(drag.enter(drawnAt));
        ASSERT_TRUE(drag.drop(drawnAt));
    }
    ASSERT_EQ(policy->classificationArea()->nodeCount(), 1);
    // The position is read back from the graph and not assumed to be the drop point, so the click
    // still hits if the canvas has placed the node elsewhere.
    clickNode(policy->classificationArea(), nodeCoords(policy->classificationArea()->graph().nodeAt(0, QString())));
    auto* const include =
        policy->classificationAttributes()->findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit"));
    ASSERT_NE(include, nullptr);
    QTest::mouseClick(include->viewport(), Qt::LeftButton);
    QTest::keyClicks(include, QStringLiteral("/data/finance"));
    {
        int const row = rowOf(policy->operationPalette(), QStringLiteral("Version"));
        ASSERT_GE(row, 0);
        PaletteDrag drag(policy->operationArea(), policy->operationPalette(), row);
        ASSERT_TRUE(drag.enter(drawnAt));
        ASSERT_TRUE(drag.drop(drawnAt));
    }
    ASSERT_EQ(policy->operationArea()->nodeCount(), 1);
    // Kept for the end of the test, where the same node is clicked again after two changes of
    // page.
    QPoint const operationAt = nodeCoords(policy->operationArea()->graph().nodeAt(0, QString()));
    clickNode(policy->operationArea(), operationAt);
    auto* const title = policy->operationAttributes()->findChild<QLineEdit*>(QStringLiteral("titleLineEdit"));
    ASSERT_NE(title, nullptr);
    QTest::mouseClick(title, Qt::LeftButton);
    // The title may start with a default; selecting it all makes the typed text replace it.
    title->selectAll();
    QTest::keyClicks(title, QStringLiteral("Finance versions"));
    // The first save of a new policy opens the save-as dialog inside this call, and DialogAnswers
    // fills it in. When trigger() returns the files must already be there.
    window.saveAction()->trigger();
    ASSERT_TRUE(QFileInfo::exists(saves(POLICY + QStringLiteral(".plc"))))
        << answers.mtSeen.join(QLatin1Char('|')).toStdString() << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(readBytes(saves(POLICY + QStringLiteral(".cls"))).contains("/data/finance"));

    // The data-flow page: the node, a continuous mover and the master's
    // repository with a new store, the policy ticked on the node and the
    // store.
    clickRow(window.navigation(), 2);
    ASSERT_EQ(window.currentPageNumber(), 2);
    DataFlow* const flow = window.dataFlow();
    ASSERT_NE(flow, nullptr);
    // The palettes are filled from what the node manager sends, so messages have to be served
    // until both nodes are listed.
    ASSERT_TRUE(serveUntil(
        [&] {
            return rowOf(flow->sourcePalette(), FINANCE) >= 0 && rowOf(flow->destinationPalette(), MASTER) >= 0;
        },
        WAIT_SECONDS));
    DefineArea* const canvas = flow->canvas();
    QPoint const sourceAt(100, 100);
    QPoint const moverAt(250, 100);
    QPoint const repositoryAt(400, 100);
    {
        int const row = rowOf(flow->sourcePalette(), FINANCE);
        ASSERT_GE(row, 0);
        PaletteDrag drag(canvas, flow->sourcePalette(), row);
        ASSERT_TRUE(drag.enter(sourceAt));
        ASSERT_TRUE(drag.drop(sourceAt));
    }
    {
        int const row = rowOf(flow->moverPalette(), QStringLiteral("Continuous"));
        ASSERT_GE(row, 0);
        PaletteDrag drag(canvas, flow->moverPalette(), row);
        ASSERT_TRUE(drag.enter(moverAt));
        ASSERT_TRUE(drag.restOn(sourceAt));
        ASSERT_TRUE(drag.drop(moverAt));
    }
    {
        // The palettes of nodes and repositories are filled again whenever
        // the node list changes, which it may while the drags above were
        // delivered: the master's entry is waited for afresh.
        ASSERT_TRUE(serveUntil([&] { return rowOf(flow->destinationPalette(), MASTER) >= 0; }, WAIT_SECONDS));
        int const row = rowOf(flow->destinationPalette(), MASTER);
        ASSERT_GE(row, 0);
        PaletteDrag drag(canvas, flow->destinationPalette(), row);
        ASSERT_TRUE(drag.enter(repositoryAt));
        ASSERT_TRUE(drag.restOn(moverAt));
        ASSERT_TRUE(drag.drop(repositoryAt));
    }
    // The nodes are numbered in the order they were dropped: the source is 0, the mover 1 and the
    // repository 2. The two lookups below depend on it, and the type check confirms that 2 is the
    // repository.
    ASSERT_EQ(canvas->nodeCount(), 3);
    QString const section = canvas->currentSection();
    QPoint const source = nodeCoords(canvas->graph().nodeAt(0, section));
    QPoint const repository = nodeCoords(canvas->graph().nodeAt(2, section));
    EXPECT_EQ(canvas->graph().nodeAt(2, section).attribute(QStringLiteral("type")),
              QStringLiteral("RepositoryDestination"));

    DataFlowAttributeArea* const panel = flow->attributeArea();
    clickNode(canvas, source);
    PolicyCheckBox* const sourceBox = policyBox(panel);
    ASSERT_NE(sourceBox, nullptr) << panelState(panel);
    // A click on a hidden box would not tick it, so the box has to be shown first. Events are
    // processed for up to five seconds to let the panel change its page.
    ASSERT_TRUE(processUntil([&] { return sourceBox->isVisible(); }, 5000)) << panelState(panel);
    tick(sourceBox);
    ASSERT_TRUE(sourceBox->isChecked()) << panelState(panel);

    clickNode(canvas, repository);
    QAction* addStore = nullptr;
    for (QAction* action : flow->findChildren<QAction*>()) {
        if (action->text() == QLatin1String("Add Repository Store"))
            addStore = action;
    }
    ASSERT_NE(addStore, nullptr);
    // The store dialog runs inside this call and is answered by DialogAnswers, so the store exists
    // when it returns. The repository is then clicked again to have the panel show it, and the new
    // tab is looked up by the store's name.
    addStore->trigger();
    EXPECT_EQ(answers.mtSeen.value(1), QStringLiteral("New Repository Store"));
    clickNode(canvas, repository);
    int storePage = -1;
    for (int page = 0; page < panel->count(); ++page) {
        if (panel->tabText(page) == STORE)
            storePage = page;
    }
    ASSERT_GE(storePage, 0) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    QTest::mouseClick(panel->tabBar(), Qt::LeftButton, Qt::NoModifier, panel->tabBar()->tabRect(storePage).center());
    // Looked up after the change of tab, since policyBox searches the current page. This is
    // another box than sourceBox: one applies the policy to the node's data, the other to the
    // store.
    PolicyCheckBox* const storeBox = policyBox(panel);
    ASSERT_NE(storeBox, nullptr);
    ASSERT_TRUE(processUntil([&] { return storeBox->isVisible(); }, 5000)) << panelState(panel);
    tick(storeBox);
    ASSERT_TRUE(storeBox->isChecked());
    clickNode(canvas, source);

    // Save and Activate: the compiler's lines, then the distribution.
    QString const financeLog = financeLogPath();
    CompileDriver driver([&](QStringList const& lines) {
        return lines.contains(QStringLiteral("Activated new rules on 'fin'")) &&
               lastRuleSet(QString::fromUtf8(readBytes(financeLog))) != 0;
    });
    activate(window);
    ASSERT_TRUE(driver.mbClosed) << driver.mtLines.join(QLatin1Char('\n')).toStdString() << "\n"
                                 << readBytes(financeLog).constData()
                                 << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    for (QString const& line : {QStringLiteral("'fin' implements:"),
                                QStringLiteral("    '") + POLICY + QLatin1Char('\''),
                                QStringLiteral("Compilation completed successfully")})
        EXPECT_TRUE(driver.mtLines.contains(line)) << line.toStdString() << "\n"
                                                   << driver.mtLines.join(QLatin1Char('\n')).toStdString();

    // The node's set: its filter rules take a write under the folder into
    // the policy's rules, and its policy rules name the policy.
    unsigned const id = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    QString const rulesFolder = finance().home() + QStringLiteral("/db/rules/") + QString::number(id);
    QByteArray const rules = readBytes(rulesFolder + QStringLiteral("/filterrules.cfg"));
    // A first value of 0 or less means that no rules of the policy were found, and the range must
    // not be used then. With a real range, writeMatches tests a write of /data/finance/a.txt
    // against those rules.
    std::pair<int, int> const range = policyRules(rules, POLICY);
    ASSERT_GT(range.first, 0) << rules.constData();
    EXPECT_TRUE(writeMatches(rulesFolder + QStringLiteral("/filterrules.cfg"), range, QStringLiteral("/data/finance/"),
                             QStringLiteral("a.txt")))
        << rules.constData();
    EXPECT_TRUE(readBytes(rulesFolder + QStringLiteral("/policyrules.cfg")).contains(POLICY.toUtf8()))
        << readBytes(rulesFolder + QStringLiteral("/policyrules.cfg")).constData();
    // The master keeps the versions in the new store: its replay rules of
    // the same set name it and its folder.
    QString const replay =
        master().home() + QStringLiteral("/db/rules/") + QString::number(id) + QStringLiteral("/replayrules.cfg");
    // The value is matched together with its StoreName item, so "Daily" elsewhere in the file does
    // not count. The line break and the 16 spaces are part of the match: a change in how the rules
    // file is laid out breaks this check.
    QByteArray const storeName = "<item name=\"StoreName\" argtype=\"single\">\n"
                                 "                <value type=\"string\">" + STORE.toUtf8() + "</value>";
    // The driver waited for the finance node alone, so the master may not have its own part of the
    // set yet.
    EXPECT_TRUE(serveUntil([&] { return readBytes(replay).contains(storeName); }, WAIT_SECONDS))
        << readBytes(replay).constData();

    // The node manager's rules-id post hides the warning; the policy saved
    // again a second later shows it.
    ASSERT_TRUE(serveUntil([&] { return window.lastDistributed().isValid(); }, WAIT_SECONDS));
    EXPECT_FALSE(window.distributionRequiredAction()->isVisible());
    qint64 const distributed = window.lastDistributed().toSecsSinceEpoch();
    // The warning compares whole seconds, so a save within the second of the distribution would
    // not raise it. With a distribution in second 5, the test goes on when the clock reads 6.
    ASSERT_TRUE(pollUntil([&] { return QDateTime::currentSecsSinceEpoch() > distributed; }, 5000));
    clickRow(window.navigation(), 1);
    ASSERT_EQ(window.currentPageNumber(), 1);
    clickNode(policy->operationArea(), operationAt);
    auto* const retitle = policy->operationAttributes()->findChild<QLineEdit*>(QStringLiteral("titleLineEdit"));
    ASSERT_NE(retitle, nullptr);
    QTest::mouseClick(retitle, Qt::LeftButton);
    // The cursor goes to the end first, so the typed text is added to the old title and gives
    // "Finance versions kept".
    QTest::keyClick(retitle, Qt::Key_End);
    QTest::keyClicks(retitle, QStringLiteral(" kept"));
    window.saveAction()->trigger();
    EXPECT_TRUE(readBytes(saves(POLICY + QStringLiteral(".opr"))).contains("Finance versions kept"));
    // Checked right after the save without calling checkCompileAndDistributeState, so it also
    // covers that saving a policy refreshes the warning by itself.
    EXPECT_TRUE(window.distributionRequiredAction()->isVisible());
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
}

namespace {

// The row of a wizard list whose entry names `machine`; -1 for none.
int machineRow(QComboBox const* list, QString const& machine)
{
    for (int row = 0; row < list->count(); ++row) {
        // The two kinds of list keep the machine's name under different item roles, so both are
        // tried and one function serves the source list and the repository list alike.
        if (list->itemData(row, SOURCE_NAME_ROLE).toString() == machine ||
            list->itemData(row, eWizardNodeNameRole).toString() == machine)
            return row;
    }
    return -1;
}

// Answers the Version wizard once its lists hold what the node manager
// named: the node's folder kept in a new store on the master, then Finish.
class VersionWizardDriver : public QObject {
public:
    // Like CompileDriver it has to be created before the wizard is opened, because it works from
    // timer ticks inside the wizard's own event loop.
    VersionWizardDriver()
    {
        moTimer.setInterval(10);
        connect(&moTimer, &QTimer::timeout, this, [this] {
            auto* const wizard = qobject_cast<VersionWizard*>(QApplication::activeModalWidget());
            auto* const page = wizard ? wizard->findChild<VersionPage*>() : nullptr;
            if (mbFinished || !page || !wizard->isVisible())
                return;
            int const source = machineRow(page->sourceList(), FINANCE);
            int const repository = machineRow(page->destinationMachineList(), MASTER);
            // The lists fill after the wizard has opened. Nothing is typed before both machines
            // are listed, because key clicks add to a field and an early tick would leave its text
            // there for the next one.
            if (source < 0 || repository < 0)
                return;
            page->sourceList()->setCurrentIndex(source);
            page->destinationMachineList()->setCurrentIndex(repository);
            page->storeList()->setCurrentIndex(page->storeList()->findText(QStringLiteral("Make new store")));
            QTest::keyClicks(page->sourceDirEdit(), QStringLiteral("/data/finance"));
            QTest::keyClicks(page->storeDirEdit(), QStringLiteral("daily"));
            QTest::keyClicks(page->newStoreEdit(), STORE);
            // The name proposed by the wizard is kept, because the page is gone when the test
            // looks for that policy in the node's rules.
            msPolicy = page->policyEdit()->text();
            QAbstractButton* const finish = wizard->button(QWizard::FinishButton);
            if (finish->isEnabled()) {
                // Set before the click, since the click can lead into the compile dialog and its
                // nested event loop, where this timer goes on ticking. The flag makes those ticks
                // return at once.
                mbFinished = true;
                QTest::mouseClick(finish, Qt::LeftButton);
            }
        });
        moTimer.start();
    }

    bool mbFinished = false;
    QString msPolicy;

private:
    QTimer moTimer;
};

} // namespace

TEST_F(EndToEndTest, TheVersionWizardsPolicyIsCompiledAndDistributedToTheNode)
{
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), FLOW));
    waitForFinance();
    if (HasFatalFailure())
        return;
    Boxes boxes;
    MainWindow window(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    VersionWizardDriver wizard;
    QString const financeLog = financeLogPath();
    // Both drivers run side by side from here. Each looks for its own type of dialog, so this one
    // idles while the wizard is open and takes over when the compile dialog follows it.
    CompileDriver driver([&](QStringList const& lines) {
        return lines.contains(QStringLiteral("Activated new rules on 'fin'")) &&
               lastRuleSet(QString::fromUtf8(readBytes(financeLog))) != 0;
    });
    // The same guard as in activate(), repeated because another action is triggered. Its 120
    // seconds cover the wizard and the compile dialog together.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget* const modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(WAIT_SECONDS * 1000);
    window.versionWizardAction()->trigger();
    ASSERT_TRUE(wizard.mbFinished) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(driver.mbClosed) << driver.mtLines.join(QLatin1Char('\n')).toStdString() << "\n"
                                 << readBytes(financeLog).constData()
                                 << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(driver.mtLines.contains(QStringLiteral("Compilation completed successfully")))
        << driver.mtLines.join(QLatin1Char('\n')).toStdString();

    // The node runs the wizard's policy on the folder; the master keeps its
    // versions in the new store.
    unsigned const id = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    QString const rulesFile =
        finance().home() + QStringLiteral("/db/rules/") + QString::number(id) + QStringLiteral("/filterrules.cfg");
    QByteArray const rules = readBytes(rulesFile);
    std::pair<int, int> const range = policyRules(rules, wizard.msPolicy);
    ASSERT_GT(range.first, 0) << wizard.msPolicy.toStdString() << "\n" << rules.constData();
    EXPECT_TRUE(writeMatches(rulesFile, range, QStringLiteral("/data/finance/"), QStringLiteral("a.txt")))
        << rules.constData();
    QString const replay =
        master().home() + QStringLiteral("/db/rules/") + QString::number(id) + QStringLiteral("/replayrules.cfg");
    EXPECT_TRUE(serveUntil([&] { return readBytes(replay).contains(STORE.toUtf8()); }, WAIT_SECONDS))
        << readBytes(replay).constData();
    // Compared with the work file and not with FLOW, because the wizard has added its own nodes to
    // the data flow.
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))),
              readBytes(saves(QStringLiteral("dataflow.dfl"))));
    EXPECT_EQ(window.currentPageNumber(), 3);
}

TEST_F(ViewsTest, SaveAndActivateSaysWhatBothPagesFailedAndCompilesNothing)
{
    QByteArray const working = "<root><Section id=\"Mine\"/></root>";
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), working));
    Boxes boxes;
    QStringList dialogs;
    // Message boxes are left to Boxes. Any other dialog is noted by its class name and closed, so
    // a compile dialog that should not have opened makes the test fail instead of blocking
    // trigger().
    ModalAnswerer others([&dialogs](QWidget* modal) {
        if (qobject_cast<QMessageBox*>(modal))
            return false;
        dialogs << QString::fromLatin1(modal->metaObject()->className());
        modal->close();
        return true;
    });
    MainWindow window(true);
    // A classification without an operation, and a flow changed to nothing.
    drop(window.policyDef()->classificationArea(), window.policyDef()->classificationPalette(),
         QStringLiteral("Folders and files"));
    if (HasFatalFailure())
        return;
    // A changed flow whose file cannot be replaced.
    window.dataFlow()->defineAreaChanged();
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("dataflow.dfl"))));
    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("dataflow.dfl/kept"))));
    window.activateAction()->trigger();
    QStringList const compiling{
        QStringLiteral("Error compiling: Policy definition has error. Compilation cannot continue"),
        QStringLiteral("Error compiling: Data Flow definition has error. Compilation cannot continue")};
    // The failed saves may bring up boxes of their own. The test picks out the texts about
    // compiling and compares their order: the policy first, then the data flow.
    QStringList said;
    for (QString const& text : std::as_const(boxes.mtTexts)) {
        if (text.startsWith(QStringLiteral("Error compiling: ")))
            said << text;
    }
    EXPECT_EQ(said, compiling) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(QFileInfo(saves(QStringLiteral("dataflow.dfl/kept"))).isDir());
    // The folder is made when copies are distributed, so its absence shows that activation stopped
    // before that.
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("distributed"))));
}

// The work file is removed while a window already shows it. A window per case keeps the cases
// apart, and the folders are set up again at the start of each round.
TEST_F(ViewsTest, ShowWorkingOffersTheDistributedCopyWhenTheWorkIsGone)
{
    QByteArray const shipped = "<root><Section id=\"Shipped\"/></root>";
    QByteArray const shippedAssignments = "<root><Node type=\"ResourceNode\" name=\"n9\"/></root>";
    QString const question = QStringLiteral(
        "Load working progress data flow: The working progress data flow file cannot be found.\nKeldram can attempt "
        "to restore the last distributed data flow as the working progress data flow.\n Would you like to continue?");
    struct CaseS {
        char const* mpcWhat;
        bool mbCopies;
        QMessageBox::StandardButton meAnswer;
        QString msOutcome;
        bool mbRestored;
    };
    CaseS const cases[] = {
        {"answered No", true, QMessageBox::No, QString(), false},
        {"no distributed copy", false, QMessageBox::Yes,
         QStringLiteral("Load working progress data flow: Restore process have failed"), false},
        {"the copies put back", true, QMessageBox::Yes,
         QStringLiteral("Load working progress data flow: Restored to last distributed data flow"), true},
    };
    for (CaseS const& entry : cases) {
        SCOPED_TRACE(entry.mpcWhat);
        QDir(saves(QStringLiteral("distributed"))).removeRecursively();
        if (entry.mbCopies) {
            ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("distributed"))));
            ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("distributed/dataflow.dfl")), shipped));
            ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("distributed/policy-assignments.pla")),
                                                    shippedAssignments));
        }
        // The file has to exist while the window is built, so that the page holds "Mine". It is
        // removed afterwards, and the action alone then meets the missing file.
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")),
                                                "<root><Section id=\"Mine\"/></root>"));
        // Without working assignments at the start, a file found later can only have come from the
        // distributed copy.
        QFile::remove(saves(QStringLiteral("policy-assignments.pla")));
        Boxes boxes;
        boxes.mfAnswer = [&entry](QString const&) { return entry.meAnswer; };
        MainWindow window(true);
        ASSERT_TRUE(QFile::remove(saves(QStringLiteral("dataflow.dfl"))));
        window.showWorkingAction()->trigger();
        QStringList expected{question};
        if (!entry.msOutcome.isEmpty())
            expected << entry.msOutcome;
        EXPECT_EQ(boxes.mtTexts, expected);
        EXPECT_EQ(window.currentPageNumber(), 2);
        if (entry.mbRestored) {
            EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.dfl"))), shipped);
            EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.pla"))), shippedAssignments);
            EXPECT_EQ(window.dataFlow()->sectionIds(), QStringList{QStringLiteral("Shipped")});
            EXPECT_FALSE(window.dataFlow()->isReadOnly());
        } else {
            EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.dfl"))));
            EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("policy-assignments.pla"))));
            // The page keeps the flow it read when the window was built although its file is gone,
            // so a refused or failed restore does not cost the user what is on screen.
            EXPECT_EQ(window.dataFlow()->sectionIds(), QStringList{QStringLiteral("Mine")});
        }
    }
}
