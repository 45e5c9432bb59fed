// The compile and distribute dialog against a live suite: the master's hub
// and node manager with the real rules compiler, and a second node with its
// own hub, node manager and stand-in distributor, admitted by the master.
// The test process attaches to the master's hub as the console does; the
// policy it compiles is drawn on the policy page.

#include "ui/compiledialog.h"
#include "ui/guisettings.h"
#include "ui/tests/consolesuite.h"
#include "ui/tests/distributedrules.h"
#include "ui/tests/policypagetest.h"

#include "nodewarden/tests/suiteconsole.h"
#include "rulesbuilder/tests/rulesbuildertest.h"
#include "test/support/msgwait.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QDateTimeEdit>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include <signal.h>
#include <sys/stat.h>

using namespace DistributedRules;
using namespace PolicyPage;
using Quarn::XmlList;

namespace {

QString const MASTER = ConsoleSuite::MASTER;
QString const FINANCE = ConsoleSuite::SECOND;
// Upper limit for a wait, not a fixed delay: the waits that use it pass a condition and go on once
// it holds.
int const WAIT_SECONDS = 120;

// A file that is missing or can't be opened reads as empty, the same as an empty file. The polls
// below rely on this: no pid file yet gives no bytes, which convert to 0 and mean "try again".
QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The live suite with this process as the console that compiles.
class CompileSuiteTest : public ConsoleSuite::SuiteTest {
protected:
    // HastyCompilerTest also writes this name into the commands for its helper, so its replies
    // find this console only while both use the same name.
    QString consoleName() const override { return QStringLiteral("CompileSuite"); }
    HubNode& finance() { return second(); }

    // Backup1 drawn on the policy page and saved, and the data flow and
    // policy assignments that give it to the finance node. Its operation
    // tracks changes on the node itself, so it needs no store.
    void writeWork(QString const& node = FINANCE)
    {
        // The assertions below end only this function, not the test that called it. Each caller
        // therefore checks HasFatalFailure() before it goes on.
        Boxes boxes;
        Page page;
        drawFinance(page, QStringLiteral("Log"));
        // The answer to the save dialog has to be in place before save() runs. The name Backup1
        // given here is the one the assignments below refer to as Backup1.plc.
        page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QStringLiteral("Finance copies"));
        ASSERT_TRUE(page.save());
        ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")), "<DataFlow/>"));
        // Both values go in through one arg() call, so a percent sign in the folder path is not
        // taken for another placeholder. With the default node, the entry assigns Backup1.plc in
        // the saves folder to the finance node.
        ASSERT_TRUE(RulesBuilderTest::writeText(
            saves(QStringLiteral("policy-assignments.pla")),
            QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"%1\">"
                           "<Policy><Details filename=\"%2/Backup1.plc\"/></Policy>"
                           "</Node></PolicyAssignments>")
                .arg(node, saves())
                .toUtf8()));
    }

    // One string for the whole output, so that a test can look for part of a line and a failed
    // assertion can print everything the dialog showed.
    static QString shown(CompileDialog const& dialog) { return dialog.outputLines().join(QLatin1Char('\n')); }
};

// Sends a message of a compiler's or a node manager's name from this
// console's own context to itself: not from the context the dialog trusts.
void sendFromHere(QString const& name, XmlList const& body)
{
    // The message has the right name and a well-formed body; only its origin differs from a real
    // one. A dialog that went by name alone would accept it.
    Quarn::Msg forged(Quarn::Context::address(), name, body);
    ASSERT_TRUE(forged.send(false));
}

class NoCompilerTest : public CompileSuiteTest {
protected:
    QString compiler() const override { return QString(); }
    bool withSecondNode() const override { return false; }
};

// A "compiler" that attaches and ends without its end report.
class SilentCompilerTest : public CompileSuiteTest {
protected:
    // The helper runs directly here, without a script around it that prepares its input or notes
    // its process id.
    QString compiler() const override { return QStringLiteral(QUARN_MSG_HELPER); }
    bool withSecondNode() const override { return false; }
};

// A node that is not the master: its node manager refuses to distribute.
class NotMasterTest : public CompileSuiteTest {
protected:
    bool withSecondNode() const override { return false; }
    bool ownMaster() const override { return false; }
};

// A compiler that attaches and keeps running until it is killed: the
// program the hub starts notes its process id and becomes a msg_helper
// whose input never ends.
class KilledCompilerTest : public CompileSuiteTest {
protected:
    QString compiler() const override
    {
        QString const script = moDirectory.filePath(QStringLiteral("running-compiler"));
        QString const input = moDirectory.filePath(QStringLiteral("compiler.in"));
        QFile file(script);
        // The script's existence is tested first, so a second call returns the same path without
        // making the FIFO again, which would fail because it is already there. The script is
        // opened only once the FIFO exists.
        if (!file.exists() && ::mkfifo(QFile::encodeName(input).constData(), 0600) == 0 &&
            file.open(QIODevice::WriteOnly)) {
            // The shell writes its own process id, and exec keeps that id, so the pid file names
            // the helper itself. Opening the FIFO with 0<> gives the helper a write end as well:
            // the open does not wait for a writer, and the input never reaches its end.
            file.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec '%2' 0<> '%3'\n")
                           .arg(pidFile(), QStringLiteral(QUARN_MSG_HELPER), input)
                           .toUtf8());
            // Closing writes out the buffered text before anything can run the script, and the
            // owner's execute bit is what lets it be started as a program.
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return script;
    }
    bool withSecondNode() const override { return false; }
    QString pidFile() const { return moDirectory.filePath(QStringLiteral("compiler.pid")); }
};

// A compiler that answers as soon as it is attached: its output line and
// its end report reach the console while the console may still be starting
// it. Messaging runs as in the console, where every send also handles what
// arrived. Its input then stays open, so it answers nothing more.
class HastyCompilerTest : public CompileSuiteTest {
protected:
    bool withSecondNode() const override { return false; }
    void SetUp() override
    {
        // A fatal failure in the base set-up returns only from that function, so it is checked
        // here before anything builds on a suite that did not come up.
        CompileSuiteTest::SetUp();
        if (HasFatalFailure())
            return;
        Quarn::Msg::setUI();
        XmlList text;
        text.set(QStringLiteral("RulesBuilderText"), QStringLiteral("hasty line"), XmlList::eSetModify);
        XmlList finished;
        finished.set(QStringLiteral("RCFinishedStatus"), true, XmlList::eSetModify);
        // There is no explicit close: the file is flushed and closed when this object goes out of
        // scope at the end of SetUp(), before a test body can start the compiler that reads it.
        QFile say(sayFile());
        ASSERT_TRUE(say.open(QIODevice::WriteOnly));
        // The order matters: the output line goes first and the end report second, as a compiler
        // would send them. Each pass writes one command line, such as "send - CompileSuite
        // CompileSuite RCFinished - " followed by the body in hex, which keeps binary data free of
        // line breaks and spaces.
        for (auto const& [name, body] : {std::pair{QStringLiteral("RulesBuilderInformation"), text},
                                         std::pair{QStringLiteral("RCFinished"), finished}})
            say.write(QStringLiteral("send - %1 %1 %2 - %3\n")
                          .arg(consoleName(), name, QString::fromLatin1(body.toBinary().toHex()))
                          .toUtf8());
    }
    void TearDown() override
    {
        // The helper's input never ends, so it has to be killed here. The id is read before the
        // base class takes the suite down. The test for a positive id matters: a missing pid file
        // gives 0, and kill() with 0 would signal this test's own process group.
        qint64 const pid = readBytes(pidFile()).trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        CompileSuiteTest::TearDown();
    }
    QString compiler() const override
    {
        QString const script = moDirectory.filePath(QStringLiteral("hasty-compiler"));
        QString const input = moDirectory.filePath(QStringLiteral("compiler.in"));
        QFile file(script);
        // As in KilledCompilerTest, the first call makes the FIFO and the script, and later calls
        // only return the path.
        if (!file.exists() && ::mkfifo(QFile::encodeName(input).constData(), 0600) == 0 &&
            file.open(QIODevice::WriteOnly)) {
            // The cat must run in the background, because opening a FIFO for writing waits for a
            // reader, and the reader appears only when the exec line opens it. Once cat has passed
            // on the commands and ended, the helper's own write end from 0<> keeps its input open.
            file.write(QStringLiteral("#!/bin/sh\n"
                                      "echo $$ > '%1'\n"
                                      "cat '%2' > '%3' &\n"
                                      "exec '%4' 0<> '%3'\n")
                           .arg(pidFile(), sayFile(), input, QStringLiteral(QUARN_MSG_HELPER))
                           .toUtf8());
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return script;
    }
    QString pidFile() const { return moDirectory.filePath(QStringLiteral("compiler.pid")); }
    QString sayFile() const { return moDirectory.filePath(QStringLiteral("compiler.say")); }
};

// A compiler that attaches and ends at once, without a word.
class GoneCompilerTest : public CompileSuiteTest {
protected:
    QString compiler() const override
    {
        QString const script = moDirectory.filePath(QStringLiteral("gone-compiler"));
        QFile file(script);
        if (!file.exists() && file.open(QIODevice::WriteOnly)) {
            // Input from /dev/null is at its end on the first read, so the helper has no command
            // to carry out. The process id is written before the exec, so the test can still find
            // out which process to look for.
            file.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec '%2' < /dev/null\n")
                           .arg(pidFile(), QStringLiteral(QUARN_MSG_HELPER))
                           .toUtf8());
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        return script;
    }
    bool withSecondNode() const override { return false; }
    QString pidFile() const { return moDirectory.filePath(QStringLiteral("compiler.pid")); }
};

// The dialog with a step run before it asks to hear of the compiler's exit.
class LateWatchDialog : public CompileDialog {
public:
    // The base constructor is told not to start the compiler, and the start is made from this body
    // instead. During base construction a virtual call would not reach the override below, and
    // mfBefore would not exist yet.
    explicit LateWatchDialog(std::function<void()> before)
        : CompileDialog(nullptr, DeferStartS{}), mfBefore(std::move(before))
    {
        startCompiler();
    }

protected:
    void watchCompilerExit() override
    {
        // The step runs to its end before the base class begins to watch, so whatever it waits for
        // has already happened by then. It must hold a callable, as calling an empty std::function
        // throws.
        mfBefore();
        CompileDialog::watchCompilerExit();
    }

private:
    std::function<void()> mfBefore;
};

// Whether the process is gone: no longer there, or ended and not yet reaped.
bool processGone(qint64 pid)
{
    // Reads the state letter from the kernel's status line. No such file means that the process
    // has ended and been reaped.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    QByteArray const line = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. In "42 (sh) Z 1" it is at index 6, and the
    // state is two further on, at index 8: "Z".
    int const end = line.lastIndexOf(')');
    // An empty read, as when the process goes away after the open, has no parenthesis and counts
    // as gone. Z is a process that has ended but is still waiting for its parent to collect it; X
    // is a dead one.
    return end < 0 || line.mid(end + 2, 1) == "Z" || line.mid(end + 2, 1) == "X";
}

// Keeps the compiler of the base fixture and leaves out only the second node, since nothing gets
// as far as being distributed.
class RefusedWorkTest : public CompileSuiteTest {
protected:
    bool withSecondNode() const override { return false; }
};

} // namespace

// Defined outside the unnamed namespace so that it can be linked from elsewhere. These tests need
// no preparation beyond what their fixtures do.
void prepareConsoleTests() {}

TEST_F(CompileSuiteTest, ADrawnPolicyIsCompiledAndDistributedToItsNode)
{
    writeWork();
    if (HasFatalFailure())
        return;
    // The master's node manager reaches the finance node first.
    suite::Console watcher;
    ASSERT_TRUE(watcher.start(master()));
    XmlList const info = watcher.nodeInfoUntil([](XmlList const& got) {
        return suite::stateOf(got, FINANCE, QStringLiteral("HubState")) == QLatin1String("Connected");
    });
    // The condition above only ends the wait, so the state is asserted on the information that
    // came back. Without a connected finance node, a later failure to distribute would say nothing
    // about the dialog.
    ASSERT_EQ(suite::stateOf(info, FINANCE, QStringLiteral("HubState")), QStringLiteral("Connected"));
    ASSERT_TRUE(watcher.waitForRulesManager());

    // Declared before the dialog and so destroyed after it, which keeps it in place for any box
    // raised while the dialog exists. The test ends by requiring that none was.
    Boxes boxes;
    CompileDialog dialog;
    QSignalSpy distributed(&dialog, &CompileDialog::distributed);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Compiler Results"));
    EXPECT_TRUE(dialog.distributeNow()->isChecked());
    EXPECT_FALSE(dialog.distributeAt()->isEnabled());
    EXPECT_FALSE(dialog.distributeTime()->isEnabled());
    // The constructor has already started the compiler, so the address and the first output line
    // can be checked before any message is served.
    ASSERT_TRUE(dialog.compilerAddress().isValid()) << shown(dialog).toStdString();
    EXPECT_EQ(dialog.outputLines().value(0), QStringLiteral("Rules compiler started"));
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());

    // A forged end report changes nothing.
    XmlList success;
    // This has the same content as a real success report. If it were accepted, the dialog would
    // count as finished too early and the output lines checked below could be missing.
    success.set(QStringLiteral("RCFinishedStatus"), true, XmlList::eSetModify);
    sendFromHere(QStringLiteral("RCFinished"), success);
    XmlList text;
    text.set(QStringLiteral("RulesBuilderText"), QStringLiteral("forged"), XmlList::eSetModify);
    sendFromHere(QStringLiteral("RulesBuilderInformation"), text);

    ASSERT_TRUE(serveUntil([&] { return dialog.compilerFinished(); }, WAIT_SECONDS)) << shown(dialog).toStdString();
    EXPECT_FALSE(dialog.outputLines().contains(QStringLiteral("forged"))) << shown(dialog).toStdString();
    ASSERT_TRUE(dialog.distributeButton()->isEnabled()) << shown(dialog).toStdString();
    EXPECT_TRUE(dialog.outputLines().contains(QStringLiteral("'fin' implements:"))) << shown(dialog).toStdString();
    EXPECT_TRUE(dialog.outputLines().contains(QStringLiteral("    'Backup1'"))) << shown(dialog).toStdString();
    EXPECT_TRUE(dialog.outputLines().contains(QStringLiteral("Compilation completed successfully")))
        << shown(dialog).toStdString();
    // Compiling alone must leave no distributed copy; this shows that the copy found later comes
    // from the distribution.
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("distributed/policy-assignments.pla"))));

    // Taken before the click, so the distributed copy is later compared with the assignments as
    // they were when distribution began.
    QByteArray const assignments = readBytes(saves(QStringLiteral("policy-assignments.pla")));
    dialog.distributeButton()->click();
    // Checked right after the click, with no messages served in between: the button goes off at
    // once and not only when a reply arrives.
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    QString const financeLog = finance().home() + QStringLiteral("/distributor_helper.log");
    // Both sides have to be done: the dialog has signalled the distribution, and the finance
    // node's distributor has logged a rule set. A set number of 0 stands for none yet, which is
    // also what a log that does not exist must give.
    ASSERT_TRUE(serveUntil(
        [&] { return distributed.count() == 1 && lastRuleSet(QString::fromUtf8(readBytes(financeLog))) != 0; },
        WAIT_SECONDS))
        << shown(dialog).toStdString() << "\n"
        << readBytes(financeLog).constData() << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    // Waited for separately, because the node's activation message may reach the dialog after the
    // distribution has been signalled.
    ASSERT_TRUE(serveUntil([&] { return shown(dialog).contains(QStringLiteral("Activated new rules on 'fin'")); },
                           WAIT_SECONDS))
        << shown(dialog).toStdString();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/policy-assignments.pla"))), assignments);
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))), QByteArray("<DataFlow/>"));

    // The node holds the set, and the user side's reader of its filter
    // rules puts a file under the finance folder into Backup1's rules.
    unsigned const id = lastRuleSet(QString::fromUtf8(readBytes(financeLog)));
    // The number from the distributor's log names the folder of the set: set 7 would be read from
    // db/rules/7/filterrules.cfg under the finance node's home.
    QString const rulesFile =
        finance().home() + QStringLiteral("/db/rules/") + QString::number(id) + QStringLiteral("/filterrules.cfg");
    QByteArray const rules = readBytes(rulesFile);
    ASSERT_FALSE(rules.isEmpty()) << rulesFile.toStdString();
    // Limits the two checks below to the rules of Backup1, so a match in another policy's rules
    // can't make them pass. The sales path is the counter-check: rules that matched every file
    // would fail there.
    std::pair<int, int> const range = policyRules(rules, QStringLiteral("Backup1"));
    ASSERT_GT(range.first, 0) << rules.constData();
    EXPECT_TRUE(writeMatches(rulesFile, range, QStringLiteral("/data/finance/"), QStringLiteral("a.txt")))
        << rules.constData();
    EXPECT_FALSE(writeMatches(rulesFile, range, QStringLiteral("/data/sales/"), QStringLiteral("a.txt")))
        << rules.constData();
}

TEST_F(NoCompilerTest, ACompilerThatCannotStartLeavesOneLine)
{
    CompileDialog dialog;
    EXPECT_FALSE(dialog.compilerAddress().isValid());
    // The whole list is compared, so this also shows that no "Rules compiler started" line came
    // before the failure.
    EXPECT_EQ(dialog.outputLines(), QStringList{QStringLiteral("Failed to start the rules compiler")});
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
}

TEST_F(SilentCompilerTest, ACompilerThatEndsWithoutItsReportIsAFatalError)
{
    Boxes boxes;
    CompileDialog dialog;
    QSignalSpy distributed(&dialog, &CompileDialog::distributed);
    ASSERT_TRUE(dialog.compilerAddress().isValid());
    // The wait is for the output line, because compilerFinished() stays false when no end report
    // comes, as is checked below.
    ASSERT_TRUE(serveUntil(
        [&] { return dialog.outputLines().contains(QStringLiteral("Fatal error, compiler exited abnormally")); },
        WAIT_SECONDS))
        << shown(dialog).toStdString();
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    // A forged success report from another context after it changes nothing.
    XmlList success;
    success.set(QStringLiteral("RCFinishedStatus"), true, XmlList::eSetModify);
    sendFromHere(QStringLiteral("RCFinished"), success);
    XmlList reply;
    reply.set(QStringLiteral("Result"), true, XmlList::eSetModify);
    sendFromHere(QStringLiteral("DistributeRulesReply"), reply);
    // The condition never holds, so this serves messages for the full two seconds and its result
    // is of no interest. It gives the forged messages time to arrive; without it the checks below
    // would pass before they had been handled.
    serveUntil([] { return false; }, 2);
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    EXPECT_FALSE(dialog.compilerFinished());
    EXPECT_EQ(distributed.count(), 0);
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("distributed"))));
}

TEST_F(RefusedWorkTest, WorkTheCompilerRefusesShowsItsErrorsAndNoDistribution)
{
    writeWork();
    if (HasFatalFailure())
        return;
    // The policy names an operation file that is not a graph.
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("Backup1.opr")), "<root><Node"));
    // Built only after the broken file is in place, since the constructor starts the compiler.
    CompileDialog dialog;
    ASSERT_TRUE(dialog.compilerAddress().isValid());
    // A compiler that reports failure has still finished. That sets this case apart from one that
    // exits without a report, where compilerFinished() stays false.
    ASSERT_TRUE(serveUntil([&] { return dialog.compilerFinished(); }, WAIT_SECONDS)) << shown(dialog).toStdString();
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    EXPECT_TRUE(shown(dialog).contains(QStringLiteral("Backup1.opr"))) << shown(dialog).toStdString();
    EXPECT_EQ(dialog.outputLines().last(), QStringLiteral("Error 10000: Compilation failed"))
        << shown(dialog).toStdString();
}

TEST_F(NotMasterTest, ARefusedDistributionSaysWhyAndMakesNoDistributedCopies)
{
    // This suite has no finance node, so the policy is assigned to the suite's own node.
    writeWork(MASTER);
    if (HasFatalFailure())
        return;
    Boxes boxes;
    CompileDialog dialog;
    QSignalSpy distributed(&dialog, &CompileDialog::distributed);
    ASSERT_TRUE(serveUntil([&] { return dialog.compilerFinished(); }, WAIT_SECONDS)) << shown(dialog).toStdString();
    // Compiling succeeds on a node that is not the master; the refusal comes only when
    // distribution is asked for.
    ASSERT_TRUE(dialog.distributeButton()->isEnabled()) << shown(dialog).toStdString();
    dialog.distributeButton()->click();
    QString const refusal =
        QStringLiteral("Distribution status: Distribution failed to start\nCannot initiate rules manager; node is not "
                       "the master");
    ASSERT_TRUE(serveUntil(
        [&] {
            // Each check also runs Qt's pending events, so that a box raised from a queued event
            // can appear while the test waits.
            QCoreApplication::processEvents();
            return boxes.mtTexts.contains(refusal);
        },
        WAIT_SECONDS))
        << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(distributed.count(), 0);
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("distributed/policy-assignments.pla"))));
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("distributed/dataflow.dfl"))));
}

TEST_F(KilledCompilerTest, ACompilerKilledMidRunIsAFatalErrorAndNothingIsDistributed)
{
    writeWork(MASTER);
    if (HasFatalFailure())
        return;
    CompileDialog dialog;
    QSignalSpy distributed(&dialog, &CompileDialog::distributed);
    ASSERT_TRUE(dialog.compilerAddress().isValid()) << shown(dialog).toStdString();
    qint64 pid = 0;
    // The script writes the pid file on its own time. A file not yet there, or created but still
    // empty, gives 0 and the poll goes on. The id is kept in the outer variable for the kill
    // below.
    ASSERT_TRUE(pollUntil(
        [&] {
            pid = readBytes(pidFile()).trimmed().toLongLong();
            return pid > 0;
        },
        HubNode::WAIT_MS * 2));
    // SIGKILL can't be caught, so the helper has no chance to send anything before it ends.
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(serveUntil(
        [&] { return dialog.outputLines().contains(QStringLiteral("Fatal error, compiler exited abnormally")); },
        WAIT_SECONDS))
        << shown(dialog).toStdString();
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    EXPECT_FALSE(dialog.compilerFinished());
    EXPECT_EQ(distributed.count(), 0);
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("distributed"))));
}

TEST_F(HastyCompilerTest, RepliesThatArriveWhileTheCompilerIsStartingAreKept)
{
    // No policy is written first: this compiler only sends its prepared replies and reads no saved
    // work.
    CompileDialog dialog;
    ASSERT_TRUE(dialog.compilerAddress().isValid()) << shown(dialog).toStdString();
    ASSERT_TRUE(serveUntil([&] { return dialog.compilerFinished(); }, WAIT_SECONDS)) << shown(dialog).toStdString();
    EXPECT_TRUE(dialog.distributeButton()->isEnabled());
    // Exactly one: a reply that arrives during the start must be neither lost nor shown a second
    // time when the start completes.
    EXPECT_EQ(dialog.outputLines().count(QStringLiteral("hasty line")), 1) << shown(dialog).toStdString();
    // A forged report after it changes nothing either.
    XmlList text;
    text.set(QStringLiteral("RulesBuilderText"), QStringLiteral("forged"), XmlList::eSetModify);
    sendFromHere(QStringLiteral("RulesBuilderInformation"), text);
    serveUntil([] { return false; }, 1);
    EXPECT_FALSE(dialog.outputLines().contains(QStringLiteral("forged"))) << shown(dialog).toStdString();
}

TEST_F(GoneCompilerTest, ACompilerGoneBeforeItsExitIsWatchedIsStillAFatalError)
{
    // Declared before the dialog because the step below runs inside the dialog's constructor and
    // sets it by reference.
    bool gone = false;
    LateWatchDialog dialog([&] {
        gone = pollUntil(
            [&] {
                qint64 const pid = readBytes(pidFile()).trimmed().toLongLong();
                return pid > 0 && processGone(pid);
            },
            HubNode::WAIT_MS * 2);
    });
    // The start itself counts as successful, although the process has ended by now; the loss is
    // reported only afterwards, as an output line.
    ASSERT_TRUE(dialog.compilerAddress().isValid()) << shown(dialog).toStdString();
    // Shows that the step really saw the process end and did not just run out of time. Otherwise
    // the test could pass without covering an exit that comes before the watch.
    ASSERT_TRUE(gone);
    ASSERT_TRUE(serveUntil(
        [&] { return dialog.outputLines().contains(QStringLiteral("Fatal error, compiler exited abnormally")); },
        WAIT_SECONDS))
        << shown(dialog).toStdString();
    EXPECT_FALSE(dialog.distributeButton()->isEnabled());
    EXPECT_FALSE(dialog.compilerFinished());
}
