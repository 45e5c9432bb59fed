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
#include "ui/tests/policypagetest.h"

#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

using namespace PolicyPage;
using Quarn::XmlList;

namespace {

QString const MASTER = ConsoleSuite::MASTER;
QString const FINANCE = ConsoleSuite::SECOND;
int const WAIT_SECONDS = 120;
QByteArray const FLOW = QByteArrayLiteral("<root><Section id=\"Finance\"/></root>");
QByteArray const EMPTY_SET = QByteArrayLiteral("<root/>");

QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ids of the rule sets a node's distributor was told to run, in order
// (0: none).
QList<unsigned> ruleSets(QString const& log)
{
    QList<unsigned> ids;
    for (QString const& line : log.split(QLatin1Char('\n'))) {
        int const at = line.indexOf(QStringLiteral("RulesSetId="));
        if (line.startsWith(QStringLiteral("got DistribNewRulesRequest ")) && at >= 0)
            ids.append(line.mid(at + 11).section(QLatin1Char(' '), 0, 0).toUInt());
    }
    return ids;
}

unsigned lastRuleSet(QString const& log)
{
    QList<unsigned> const ids = ruleSets(log);
    return ids.isEmpty() ? 0 : ids.last();
}

// Runs the compile dialog as an administrator would: "Distribute Rules" once
// the compilation succeeded, Close once `done` holds for its lines.
class CompileDriver : public QObject {
public:
    explicit CompileDriver(std::function<bool(QStringList const&)> done) : mfDone(std::move(done))
    {
        moTimer.setInterval(10);
        connect(&moTimer, &QTimer::timeout, this, [this] {
            auto* const dialog = qobject_cast<CompileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            mtLines = dialog->outputLines();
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
    QString consoleName() const override { return QStringLiteral("MainWindowSuite"); }
    HubNode& finance() { return second(); }

    // Messaging as in the console: every send also handles what arrived.
    void SetUp() override
    {
        ConsoleSuite::SuiteTest::SetUp();
        if (!HasFatalFailure())
            Quarn::Msg::setUI();
    }

    // Backup1 saved from the policy page, and the data flow and policy
    // assignments that give it to `node`.
    void writeWork(QString const& node = FINANCE)
    {
        Boxes boxes;
        Page page;
        drawFinance(page, QStringLiteral("Log"));
        page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QStringLiteral("Finance copies"));
        ASSERT_TRUE(page.save());
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), FLOW));
        msAssignments = QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"%1\">"
                                       "<Policy><Details filename=\"%2/Backup1.plc\"/></Policy>"
                                       "</Node></PolicyAssignments>")
                            .arg(node, saves())
                            .toUtf8();
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("policy-assignments.pla")), msAssignments));
    }

    void waitForFinance()
    {
        suite::Console watcher;
        ASSERT_TRUE(watcher.start(master()));
        XmlList const info = watcher.nodeInfoUntil([](XmlList const& got) {
            return suite::stateOf(got, FINANCE, QStringLiteral("HubState")) == QLatin1String("Connected");
        });
        ASSERT_EQ(suite::stateOf(info, FINANCE, QStringLiteral("HubState")), QStringLiteral("Connected"));
        ASSERT_TRUE(watcher.waitForRulesManager());
    }

    QString financeLogPath() { return finance().home() + QStringLiteral("/distributor_helper.log"); }

    // Save and Activate through its action, the dialog run by a
    // CompileDriver.
    // The dialog runs modally; what arrives meanwhile is handled from the
    // window's socket notifier, as in the console.
    static void activate(MainWindow& window)
    {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            if (QWidget* const modal = QApplication::activeModalWidget())
                modal->close();
        });
        guard.start(WAIT_SECONDS * 1000);
        window.activateAction()->trigger();
    }

    // The working pair as it stands.
    std::pair<QByteArray, QByteArray> workPair() const
    {
        return {readBytes(saves(QStringLiteral("dataflow.dfl"))), readBytes(saves(QStringLiteral("policy-assignments.pla")))};
    }

    QByteArray msAssignments;
};

// The rules compiler replaced by a script: before it becomes a message
// helper it runs what the test wrote to "compiler.pre", and it feeds the helper what the test wrote to
// "compiler.say"; its input then stays open, so it answers nothing more.
class ScriptedCompilerTest : public MainWindowSuiteTest {
protected:
    bool withSecondNode() const override { return false; }
    QString compiler() const override
    {
        QString const script = moDirectory.filePath(QStringLiteral("scripted-compiler"));
        QString const input = moDirectory.filePath(QStringLiteral("compiler.in"));
        QFile file(script);
        if (!file.exists() && ::mkfifo(QFile::encodeName(input).constData(), 0600) == 0 &&
            file.open(QIODevice::WriteOnly)) {
            file.write(QStringLiteral("#!/bin/sh\n"
                                      "echo $$ > '%1'\n"
                                      "[ -f '%2' ] && sh '%2'\n"
                                      "[ -f '%3' ] && cat '%3' > '%4' &\n"
                                      "exec '%5' 0<> '%4'\n")
                           .arg(pidFile(), preFile(), sayFile(), input,
                                QStringLiteral(QUARN_MSG_HELPER))
                           .toUtf8());
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return script;
    }
    QString pidFile() const { return moDirectory.filePath(QStringLiteral("compiler.pid")); }
    QString preFile() const { return moDirectory.filePath(QStringLiteral("compiler.pre")); }
    QString sayFile() const { return moDirectory.filePath(QStringLiteral("compiler.say")); }
    // The compiler ends its compilation with this status, sent to the
    // console's context.
    void compilerFinishesWith(bool status)
    {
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
        qint64 const pid = readBytes(pidFile()).trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        MainWindowSuiteTest::TearDown();
    }
};

} // namespace

void prepareConsoleTests() {}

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

    QString const financeLog = financeLogPath();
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
    serveUntil([] { return false; }, 2);
    EXPECT_EQ(window.lastDistributed(), distributed);

    // The data flow's time against the distribution's, to the second.
    struct CaseS {
        char const* mpcWhat;
        qint64 miOffsetMs;
        bool mbWarns;
    };
    CaseS const cases[] = {
        {"modified at the distribution", 0, false},
        {"modified in the same second", 900, false},
        {"modified a second later", 1000, true},
        {"modified before it", -5000, false},
    };
    for (CaseS const& entry : cases) {
        QFile flow(saves(QStringLiteral("dataflow.dfl")));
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
    unsigned const active = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    // A rule set's id is its compile time in seconds: a set compiled in
    // the same second would count as the one the node runs.
    ASSERT_TRUE(pollUntil([&] { return QDateTime::currentSecsSinceEpoch() > qint64(active); }, 5000));
    window.clearPolicyDeployment();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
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
        QFile::remove(sayFile());
        QFile::remove(preFile());
        QFile::remove(pidFile());
        entry.mfArrange();
        if (HasFatalFailure())
            return;
        // A success report from a context other than the compiler counts
        // for nothing.
        XmlList success;
        success.set(QStringLiteral("RCFinishedStatus"), true, XmlList::eSetModify);
        ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), QStringLiteral("RCFinished"), success).send(false));
        Boxes boxes;
        {
            MainWindow window(true);
            window.clearPolicyDeployment();
        }
        EXPECT_EQ(boxes.mtTexts, QStringList{entry.msBox});
        EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("distributed/dataflow.dfl"))));
        if (entry.msKept.isEmpty()) {
            EXPECT_EQ(workPair(), before);
            EXPECT_FALSE(QFileInfo(flowBackup).isFile());
            EXPECT_FALSE(QFileInfo(assignmentBackup).isFile());
        } else {
            EXPECT_EQ(readBytes(entry.msKept), before.first);
            EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.pla"))), before.second);
        }
        // Put the case's obstacle away.
        QDir(assignmentBackup).removeRecursively();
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
    EXPECT_EQ(boxes.mtTexts,
              (QStringList{QStringLiteral("Clear Policy: The work set aside by an earlier Clear Policy could not be put "
                                          "back. It is kept in %1")
                               .arg(flowBackup),
                           QStringLiteral("Clear Policy: The work set aside by an earlier Clear Policy is still in %1. "
                                          "Move it back before clearing the policy")
                               .arg(flowBackup)}));
    EXPECT_EQ(readBytes(flowBackup), before.first);
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.dfl"))), QByteArray("<DataFlow><Newer/></DataFlow>"));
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
    QProcessEnvironment environment = master().environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(QUARN_CLEARPOLICY_HELPER));
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(pollUntil([&] { return readBytes(pidFile()).trimmed().toLongLong() > 0; }, HubNode::WAIT_MS * 2))
        << child.readAllStandardError().constData();
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(readBytes(saves(QStringLiteral("dataflow.bak"))), before.first);
    EXPECT_EQ(readBytes(saves(QStringLiteral("policy-assignments.bak"))), before.second);
    EXPECT_EQ(workPair(), std::make_pair(EMPTY_SET, EMPTY_SET));

    Boxes boxes;
    MainWindow window(true);
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(workPair(), before);
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("dataflow.bak"))));
    EXPECT_FALSE(QFileInfo::exists(saves(QStringLiteral("policy-assignments.bak"))));
}

namespace {

class ViewsTest : public MainWindowSuiteTest {
protected:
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
    EXPECT_EQ(boxes.mtTexts, (QStringList{lastSavedQuestion, lastSavedQuestion}));
    EXPECT_EQ(page->sectionIds(), QStringList{QStringLiteral("Mine")});
}
