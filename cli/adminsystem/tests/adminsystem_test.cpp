// adminsystem on a node whose node manager is its own master, with the rules
// compiler program and saved work from the compiler's fixtures: a verbose
// distribution shown while it happens, a clear that leaves the work files as
// they were (also after a kill), a data flow the compiler refuses, and the
// policy listing.

#include "cli/common/tests/toolrun.h"
#include "rulesbuilder/tests/rulesbuildertest.h"
#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDomDocument>

#include <signal.h>

using namespace RulesBuilderTest;

namespace {

QString const ADMINSYSTEM = QStringLiteral(QUARN_ADMINSYSTEM);
// The machine the quiet work is made for.
QString const MACHINE = QStringLiteral("solo@host-1");

QByteArray readBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

class AdminSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        mpoNode.reset(new HubNode(MACHINE, moDir.path(), QByteArray(64, 'a')));
        Quarn::XmlList quarn = HubNode::emptyList();
        if (master())
            quarn.set(QStringLiteral("Master"), MACHINE, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        // The node manager keeps the master's copy of this profile: the node
        // may capture, as the saved work has it.
        Quarn::XmlList allowed = HubNode::emptyList();
        allowed.set(QStringLiteral("Allowed"), true, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Filter"), allowed, Quarn::XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        // A Linux node, as its node manager records it.
        Quarn::XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, Quarn::XmlList::eSetModify);
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), MACHINE, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        mpoNode->profile().set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        if (nodeWarden())
            mpoNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        mpoNode->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        // Started on request only.
        if (!compiler().isEmpty())
            mpoNode->addService(QStringLiteral("rulesbuilder"), compiler(), 0);
        writeQuietWork(mpoNode->home());
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    }

    void TearDown() override
    {
        if (mpoNode)
            mpoNode->stop();
    }

    // The program the hub starts as the rules compiler; none when empty.
    virtual QString compiler() const { return QStringLiteral(QUARN_RULESBUILDER_PROGRAM); }
    // Whether the node is its own master, and whether it runs a node manager.
    virtual bool master() const { return true; }
    virtual bool nodeWarden() const { return true; }

    ToolRunS adminsystem(QStringList const& arguments) { return runTool(ADMINSYSTEM, arguments, mpoNode->environment()); }

    QString saves(QString const& name = QString()) const
    {
        return name.isEmpty() ? savesOf(mpoNode->home()) : savesOf(mpoNode->home()) + QLatin1Char('/') + name;
    }

    // The work files and what a clear sets them aside as.
    QByteArray flow() const { return readBytes(saves(QStringLiteral("dataflow.dfl"))); }
    QByteArray assignments() const { return readBytes(saves(QStringLiteral("policy-assignments.pla"))); }
    bool setAside() const
    {
        return QFile::exists(saves(QStringLiteral("dataflow.bak"))) ||
               QFile::exists(saves(QStringLiteral("policy-assignments.bak")));
    }

    QString distributorLog() const
    {
        return QString::fromUtf8(readBytes(mpoNode->home() + QStringLiteral("/distributor_helper.log")));
    }

    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
};

// The id of the last rule set the distributor was told to run; 0 when none.
unsigned lastRuleSet(QString const& log)
{
    unsigned id = 0;
    for (QString const& line : log.split(QLatin1Char('\n'))) {
        int const at = line.indexOf(QStringLiteral("RulesSetId="));
        if (line.startsWith(QStringLiteral("got DistribNewRulesRequest ")) && at >= 0)
            id = line.mid(at + 11).section(QLatin1Char(' '), 0, 0).toUInt();
    }
    return id;
}

} // namespace

TEST_F(AdminSystemTest, DistributesShowingProgressAndClearsLeavingTheWorkFiles)
{
    QByteArray const flowBefore = flow();
    QByteArray const assignmentsBefore = assignments();

    // The progress shows while the run goes on, also through a pipe.
    QProcess process;
    process.setProcessEnvironment(mpoNode->environment());
    process.start(ADMINSYSTEM, {QStringLiteral("-d"), QStringLiteral("-v")});
    ASSERT_TRUE(process.waitForStarted(HubNode::WAIT_MS));
    QStringList lines;
    bool shownWhileRunning = false;
    QDeadlineTimer const deadline(4 * HubNode::WAIT_MS);
    while (!deadline.hasExpired()) {
        if (!process.canReadLine() && !process.waitForReadyRead(1000)) {
            if (process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        while (process.canReadLine()) {
            lines.append(QString::fromUtf8(process.readLine()).chopped(1));
            if (lines.size() == 1 && process.state() == QProcess::Running)
                shownWhileRunning = true;
        }
    }
    ASSERT_TRUE(process.state() == QProcess::NotRunning || process.waitForFinished(HubNode::WAIT_MS));
    while (process.canReadLine())
        lines.append(QString::fromUtf8(process.readLine()).chopped(1));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    EXPECT_TRUE(shownWhileRunning);
    ASSERT_GE(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.first(), QStringLiteral("Started rules compiler"));
    // The compiler's lines, then the node manager's, then the end.
    QStringList const compiled = QUIET_LINES + QStringList{QStringLiteral("Compilation completed successfully")};
    EXPECT_EQ(lines.mid(1, compiled.size()), compiled) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Successfully sent new rules files to 'solo'")))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("Distribution has completed"));

    // The node runs the new set; the copies of what was distributed are kept.
    unsigned const distributed = lastRuleSet(distributorLog());
    ASSERT_NE(distributed, 0u) << distributorLog().toStdString();
    QString const rules = mpoNode->home() + QStringLiteral("/db/rules/") + QString::number(distributed);
    EXPECT_TRUE(readBytes(rules + QStringLiteral("/filterrules.cfg")).startsWith("$" + QByteArray::number(distributed)));
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))), flowBefore);
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/policy-assignments.pla"))), assignmentsBefore);

    // A rule set is named by the second of its compile: the clear's is the next.
    ASSERT_TRUE(pollUntil([&] { return QDateTime::currentSecsSinceEpoch() > distributed; }, 5000));
    ToolRunS const clear = adminsystem({QStringLiteral("--clear")});
    EXPECT_EQ(clear.miCode, 0) << clear.mqError.constData();
    EXPECT_EQ(clear.mqOut, "Distribution has completed\n");
    EXPECT_TRUE(clear.mqError.isEmpty()) << clear.mqError.constData();
    // The node was told to run no rules.
    EXPECT_TRUE(distributorLog().endsWith(QStringLiteral("got DistribNewRulesRequest %1 RulesSetId=0\n").arg(MACHINE)))
        << distributorLog().toStdString();
    EXPECT_EQ(flow(), flowBefore);
    EXPECT_EQ(assignments(), assignmentsBefore);
    EXPECT_FALSE(setAside());
    // What was distributed is the empty flow.
    EXPECT_EQ(readBytes(saves(QStringLiteral("distributed/dataflow.dfl"))), "<root/>");
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(AdminSystemTest, WorkFilesSetAsideByAnInterruptedClearComeBack)
{
    QByteArray const flowBefore = flow();
    QByteArray const assignmentsBefore = assignments();

    // Killed at the moment its set-aside shows (or later, if it was quicker).
    QProcess process;
    process.setProcessEnvironment(mpoNode->environment());
    process.start(ADMINSYSTEM, {QStringLiteral("-c")});
    ASSERT_TRUE(process.waitForStarted(HubNode::WAIT_MS));
    pollUntil([&] { return setAside() || process.state() == QProcess::NotRunning; }, HubNode::WAIT_MS);
    ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
    process.waitForFinished(HubNode::WAIT_MS);
    // The next clear (whose compile may meet the killed run's) leaves the
    // work files as they were.
    ToolRunS const again = adminsystem({QStringLiteral("-c")});
    EXPECT_NE(again.miCode, -1);
    EXPECT_EQ(flow(), flowBefore);
    EXPECT_EQ(assignments(), assignmentsBefore);
    EXPECT_FALSE(setAside());

    // What a kill between the set-aside and the put-back leaves: the empty
    // work files live, the real ones set aside. Any run puts them back first
    // and says so.
    ASSERT_TRUE(QFile::rename(saves(QStringLiteral("dataflow.dfl")), saves(QStringLiteral("dataflow.bak"))));
    ASSERT_TRUE(QFile::rename(saves(QStringLiteral("policy-assignments.pla")),
                              saves(QStringLiteral("policy-assignments.bak"))));
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<root/>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("policy-assignments.pla")), "<root/>"));
    ToolRunS const listing = adminsystem({QStringLiteral("-l")});
    EXPECT_EQ(listing.miCode, 0) << listing.mqError.constData();
    EXPECT_EQ(listing.mqError.toStdString(),
              QStringLiteral("Restored %1 from %2, left by an interrupted clear\n"
                             "Restored %3 from %4, left by an interrupted clear\n")
                  .arg(saves(QStringLiteral("dataflow.dfl")), saves(QStringLiteral("dataflow.bak")),
                       saves(QStringLiteral("policy-assignments.pla")), saves(QStringLiteral("policy-assignments.bak")))
                  .toStdString());
    EXPECT_EQ(listing.mqOut, "lockdown.plc\tNo description available\n");
    EXPECT_EQ(flow(), flowBefore);
    EXPECT_EQ(assignments(), assignmentsBefore);
    EXPECT_FALSE(setAside());

    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(AdminSystemTest, ACompileThatFailsGivesTheCompilersErrorsAndExitsWithOne)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")), "<DataFlow><Node"));
    ToolRunS const run = adminsystem({QStringLiteral("--distribute")});
    EXPECT_EQ(run.miCode, 1);
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    QStringList const errors = QString::fromUtf8(run.mqError).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(errors.isEmpty());
    for (QString const& error : errors)
        EXPECT_TRUE(error.startsWith(QStringLiteral("Error "))) << error.toStdString();
    EXPECT_EQ(errors.last(), QStringLiteral("Error 10000: Compilation failed"));
    EXPECT_FALSE(distributorLog().contains(QStringLiteral("DistribNewRulesRequest")));
    EXPECT_EQ(flow(), "<DataFlow><Node");

    // Distribute and clear together do nothing.
    ToolRunS const both = adminsystem({QStringLiteral("-dc")});
    EXPECT_EQ(both.miCode, 1);
    EXPECT_EQ(both.mqError, "Options not allowed to be used together\n");
    EXPECT_TRUE(both.mqOut.isEmpty()) << both.mqOut.constData();
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(AdminSystemTest, ListsThePoliciesEachOnItsLine)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("Audit.plc")),
                          "<root><Description value=\"Quarterly audit copies\"/><Policy name=\"Audit\"/></root>"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("empty.plc")), "<root><Description value=\"\"/></root>"));
    QByteArray const broken = readBytes(FIXTURES + QStringLiteral("/badxml.plc"));
    ASSERT_TRUE(writeText(saves(QStringLiteral("badxml.plc")), broken));
    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("folder.plc"))));
    ASSERT_TRUE(writeText(saves(QStringLiteral("notes.txt")), "not a policy"));
    QString message;
    int line = 0;
    int column = 0;
    ASSERT_FALSE(QDomDocument().setContent(broken, &message, &line, &column));

    ToolRunS const run = adminsystem({QStringLiteral("--list-policies")});
    // A file that could not be read is a failure of the listing.
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqOut, "Audit.plc\tQuarterly audit copies\n"
                         "empty.plc\tNo description available\n"
                         "lockdown.plc\tNo description available\n");
    EXPECT_EQ(run.mqError.toStdString(),
              QStringLiteral("badxml.plc %1 on line %2 and column  %3\nfolder.plc Unable to open file for reading\n")
                  .arg(message)
                  .arg(line)
                  .arg(column)
                  .toStdString());
    EXPECT_TRUE(mpoNode->stop());
}

namespace {

// A "compiler" that attaches and ends at once, saying nothing.
class SilentCompilerTest : public AdminSystemTest {
protected:
    QString compiler() const override { return QStringLiteral(QUARN_MSG_HELPER); }
};

// No compiler the hub could start.
class NoCompilerTest : public AdminSystemTest {
protected:
    QString compiler() const override { return QString(); }
};

// A node that is not the master.
class NotMasterTest : public AdminSystemTest {
protected:
    bool master() const override { return false; }
};

// A node whose node manager does not run.
class NoNodeWardenTest : public AdminSystemTest {
protected:
    bool nodeWarden() const override { return false; }
};

} // namespace

TEST_F(NotMasterTest, ARefusedDistributionGivesTheNodeManagersReason)
{
    ToolRunS const run = adminsystem({QStringLiteral("-d")});
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqError.toStdString(), "Cannot initiate rules manager; node is not the master\n");
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(NoNodeWardenTest, ADistributionNoNodeManagerTakesFails)
{
    ToolRunS const run = adminsystem({QStringLiteral("-d")});
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqError.toStdString(), "The node manager is not running\n");
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(SilentCompilerTest, ACompilerThatEndsUnexpectedlyFailsAndAClearPutsTheWorkFilesBack)
{
    QByteArray const flowBefore = flow();
    QByteArray const assignmentsBefore = assignments();
    ToolRunS const run = adminsystem({QStringLiteral("-c")});
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqError, "Rules compiler exited unexpectedly\n");
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    EXPECT_EQ(flow(), flowBefore);
    EXPECT_EQ(assignments(), assignmentsBefore);
    EXPECT_FALSE(setAside());
    EXPECT_TRUE(mpoNode->stop());
}

TEST_F(NoCompilerTest, ACompilerThatCannotStartFailsAndAClearPutsTheWorkFilesBack)
{
    QByteArray const flowBefore = flow();
    ToolRunS const run = adminsystem({QStringLiteral("--clear"), QStringLiteral("--Verbose")});
    EXPECT_EQ(run.miCode, 1);
    EXPECT_EQ(run.mqError, "Unable to start rules compiler\n");
    EXPECT_TRUE(run.mqOut.isEmpty()) << run.mqOut.constData();
    EXPECT_EQ(flow(), flowBefore);
    EXPECT_FALSE(setAside());
    EXPECT_TRUE(mpoNode->stop());
}
