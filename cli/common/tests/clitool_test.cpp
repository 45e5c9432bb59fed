// The frame as the tool programs show it, with no hub running: help, option
// errors and the failed attach with its cause; and against a hub program,
// a tool run by a user who cannot read the hub's secret.

#include "cli/common/tests/toolrun.h"
#include "test/support/hubnode.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <grp.h>
#include <unistd.h>

namespace {

// Runs the program as the user "nobody".
void asNobody()
{
    gid_t const group = 65534;
    // The groups have to change before the user id, because a process that has given up root may
    // no longer change them. Replacing the supplementary groups also takes away any group of the
    // caller that could read the hub's secret. If a step fails the process ends at once with 99, a
    // code no test here expects, so the tool is not run with root's rights by mistake.
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(65534) != 0)
        ::_exit(99);
}

// One row for each tool: how to start it and what it should print. This is not the frame's ToolS;
// the texts are written out again here, so that a change in a tool's own texts fails a test.
struct ToolS {
    // The name as the usage line prints it, which need not be the path the program is started by.
    char const* mpcName;
    QString msProgram;
    // The first line of the description, with the colon Boost adds after a caption.
    char const* mpcCaption;
    char const* mpcPrefix;
    // The tool's msFailureLine, without its line end; the tests add that.
    char const* mpcFailure;
    // Arguments that pass the parser, the action test and the value check, so that the run gets as
    // far as asking for a context.
    QStringList mtAction;
    // Runs on its own, the hub counted as stopped, when nothing listens on
    // the hub's port.
    bool mbStandalone = false;
};

std::vector<ToolS> tools()
{
    // A row added here is taken up by the help test, the test without a hub and the secret test.
    // diagbundle has a test of its own, and snaprules appears only among the option errors.
    return {
        {"adminstores", QStringLiteral(QUARN_ADMINSTORES), "Manage Stores:", "error: ", "Unable to create context",
         {QStringLiteral("-l")}},
        {"repositorymetrics", QStringLiteral(QUARN_REPOSITORYMETRICS), "options:", "error: ",
         "QuarnHub is not currently active", {QStringLiteral("-d")}},
        {"replcontrol", QStringLiteral(QUARN_REPLCONTROL), "Control replication:", "error: ",
         "Failed to communicate with hub service", {QStringLiteral("--stop")}},
        {"adminsystem", QStringLiteral(QUARN_ADMINSYSTEM), "Manage System:", "Error ", "Unable to create context",
         {QStringLiteral("-d")}},
        {"configset", QStringLiteral(QUARN_CONFIGSET), "configset options:", "error: ", "Unable to create context",
         {QStringLiteral("-l")}, true},
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), "Nodes Authorization/Unauthorization:", "error: ",
         "Unable to create context", {QStringLiteral("-l")}},
        {"sampleclient", QStringLiteral(QUARN_SAMPLECLIENT), "Add a demo client:", "error: ",
         "Failed to communicate with hub service", {QStringLiteral("-n"), QStringLiteral("Demo1"), QStringLiteral("-m")},
         true},
        {"systemlogview", QStringLiteral(QUARN_SYSTEMLOGVIEW), "Log Reader:", "Error ",
         "Unable to communicate with read handler", {QStringLiteral("-c"), QStringLiteral("Test")}},
        {"logship", QStringLiteral(QUARN_LOGSHIP), "Send log:", "Error ", "Unable to create context",
         {QStringLiteral("-m"), QStringLiteral("hello")}},
        {"backupnow", QStringLiteral(QUARN_BACKUPNOW), "backup options:", "error: ", "QuarnHub is not currently active",
         {QStringLiteral("-t"), QStringLiteral("Now")}},
        {"mirrorverify", QStringLiteral(QUARN_MIRRORVERIFY), "Validate options:", "error: ",
         "Failed to connect to the quarn hub", {QStringLiteral("-l")}},
    };
}

// Gives each test an empty home, a registry path and a hub port of its own, handed to the tools
// through the environment alone. Googletest makes a new fixture object for each test, so a profile
// written by one test's tools is not there for the next.
class CliToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp() keeps the test body from running, so no tool is started with
        // an unusable home.
        ASSERT_TRUE(moHome.isValid());
        // The home is a directory below the temporary one, which leaves room for the registry file
        // beside it, outside the home.
        ASSERT_TRUE(QDir().mkpath(moHome.filePath(QStringLiteral("home"))));
        // The tools inherit the caller's environment, and only the three variables below are
        // replaced.
        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HOME"), moHome.filePath(QStringLiteral("home")));
        moEnvironment.insert(QStringLiteral("QUARN_REGISTRY"), moHome.filePath(QStringLiteral("registry.cfg")));
        // The number is kept in a member because the line that gives the cause of a failed attach
        // names the port, and the expected text is built from it.
        muiPort = HubNode::freePort();
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiPort));
    }

    // Removes the directory and all that the tools left in it when the fixture goes.
    QTemporaryDir moHome;
    QProcessEnvironment moEnvironment;
    unsigned muiPort = 0;
};

} // namespace

// Help must come out alike for both spellings, for no arguments and for help together with an
// action. The last case shows the order in run(): had the action been taken first, the run would
// end with code 1 and the attach failure, as no hub is there.
TEST_F(CliToolTest, HelpPrintsTheUsageAndTheDescriptionAndDoesNothingElse)
{
    for (ToolS const& tool : tools()) {
        // For adminstores this is the line `usage: adminstores [options]` and then `Manage
        // Stores:`. Only the start of the output is compared, since the list of options after it
        // differs from tool to tool.
        QByteArray const usage = QByteArray("usage: ") + tool.mpcName + " [options]\n" + tool.mpcCaption + "\n";
        // No action at all prints the help too; sampleclient, which needs a
        // name and a role, fails then (its own test has that case).
        for (QStringList const& arguments : {QStringList{QStringLiteral("--help")}, QStringList{QStringLiteral("-h")},
                                             QStringList{}, QStringList{QStringLiteral("--help")} + tool.mtAction}) {
            if (arguments.isEmpty() && QByteArray(tool.mpcName) == "sampleclient")
                continue;
            ToolRunS const result = runTool(tool.msProgram, arguments, moEnvironment);
            EXPECT_EQ(result.miCode, 0) << tool.mpcName << " " << arguments.join(' ').toStdString();
            EXPECT_TRUE(result.mqOut.startsWith(usage)) << result.mqOut.constData();
            EXPECT_TRUE(result.mqOut.contains("Display help")) << result.mqOut.constData();
            // An attempt to attach would leave its failure line here, so an empty error output
            // also shows that none was reported.
            EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
        }
    }
    // The tool's other help letter.
    ToolRunS const question = runTool(QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-?")}, moEnvironment);
    // The question mark is an option name of configset, passed to the program directly and so not
    // expanded by a shell.
    EXPECT_EQ(question.miCode, 0);
    EXPECT_TRUE(question.mqOut.startsWith("usage: configset [options]\nconfigset options:\n")) << question.mqOut.constData();
    // Nothing was attempted: no context made its directories.
    EXPECT_FALSE(QFileInfo::exists(moHome.filePath(QStringLiteral("home/runtime"))));
}

// Each row fails inside parse(), before the value check and before any context, so the results do
// not depend on a hub. The rows cover unknown names, missing values, values where none is taken,
// stray words and the two parser styles.
TEST_F(CliToolTest, OptionErrorsGiveThePrefixTheParserTextAndTheUsage)
{
    // The rows name the tool twice: the name goes into the expected usage line, the program is
    // what gets started.
    struct CaseS {
        char const* mpcName;
        QString msProgram;
        QStringList mtArguments;
        // The whole first line with the tool's prefix and its line end. Most of the wording is
        // Boost's, and the ambiguous `--f` lists every option that matches, so a new configset
        // option beginning with f would change that row.
        char const* mpcError;
    } const cases[] = {
        {"adminstores", QStringLiteral(QUARN_ADMINSTORES), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"adminstores", QStringLiteral(QUARN_ADMINSTORES), {QStringLiteral("-s")},
         "error: the required argument for option '--snapshot' is missing\n"},
        // No prefix matching in this tool's style.
        {"adminstores", QStringLiteral(QUARN_ADMINSTORES), {QStringLiteral("--dele"), QStringLiteral("5")},
         "error: unrecognised option '--dele'\n"},
        {"repositorymetrics", QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        // A word that is no option's value is refused, not dropped.
        {"repositorymetrics", QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("now")},
         "error: unexpected argument 'now'\n"},
        {"repositorymetrics", QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("-d"), QStringLiteral("now")},
         "error: unexpected argument 'now'\n"},
        {"adminstores", QStringLiteral(QUARN_ADMINSTORES), {QStringLiteral("-l"), QStringLiteral("Demo")},
         "error: unexpected argument 'Demo'\n"},
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-l"), QStringLiteral("vm")},
         "error: unexpected argument 'vm'\n"},
        {"configset", QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-l"), QStringLiteral("all")},
         "error: unexpected argument 'all'\n"},
        {"systemlogview", QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-l"), QStringLiteral("1"),
                                                                QStringLiteral("yesterday")},
         "Error unexpected argument 'yesterday'\n"},
        // An option that takes no value given one.
        {"repositorymetrics", QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("--display=now")},
         "error: option '--display' does not take any arguments\n"},
        {"replcontrol", QStringLiteral(QUARN_REPLCONTROL), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"replcontrol", QStringLiteral(QUARN_REPLCONTROL), {QStringLiteral("--freeze=now")},
         "error: option '--freeze' does not take any arguments\n"},
        {"adminsystem", QStringLiteral(QUARN_ADMINSYSTEM), {QStringLiteral("--bogus")},
         "Error unrecognised option '--bogus'\n"},
        // No prefix matching in this tool's style.
        {"adminsystem", QStringLiteral(QUARN_ADMINSYSTEM), {QStringLiteral("--dist")},
         "Error unrecognised option '--dist'\n"},
        {"adminsystem", QStringLiteral(QUARN_ADMINSYSTEM), {QStringLiteral("--clear=now")},
         "Error option '--clear' does not take any arguments\n"},
        {"snaprules", QStringLiteral(QUARN_SNAPRULES), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"snaprules", QStringLiteral(QUARN_SNAPRULES), {QStringLiteral("-p")},
         "error: the required argument for option '--policy' is missing\n"},
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        // No prefix matching in this tool's style.
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("--list")},
         "error: unrecognised option '--list'\n"},
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-a")},
         "error: the required argument for option '--authorize' is missing\n"},
        // A path is one word.
        {"adminnode", QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-p"), QStringLiteral("a%b"), QStringLiteral("c")},
         "error: option '--validate-path' only takes a single argument\n"},
        {"sampleclient", QStringLiteral(QUARN_SAMPLECLIENT), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"sampleclient", QStringLiteral(QUARN_SAMPLECLIENT), {QStringLiteral("-n")},
         "error: the required argument for option '--name' is missing\n"},
        {"configset", QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"configset", QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-m")},
         "error: the required argument for option '--master' is missing\n"},
        // Prefixes are taken in this tool's style, but not an ambiguous one.
        {"configset", QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("--f")},
         "error: option '--f' is ambiguous and matches '--fixed', '--force', and '--full'\n"},
        {"systemlogview", QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("--bogus")},
         "Error unrecognised option '--bogus'\n"},
        {"systemlogview", QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-C")},
         "Error the required argument for option '--Columns' is missing\n"},
        {"systemlogview", QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("--Print=yes")},
         "Error option '--Print' does not take any arguments\n"},
        {"logship", QStringLiteral(QUARN_LOGSHIP), {QStringLiteral("--bogus")},
         "Error unrecognised option '--bogus'\n"},
        {"logship", QStringLiteral(QUARN_LOGSHIP), {QStringLiteral("--level=high")},
         "Error the argument ('high') for option '--level' is invalid\n"},
        {"logship", QStringLiteral(QUARN_LOGSHIP), {QStringLiteral("-m")},
         "Error the required argument for option '--message' is missing\n"},
        {"backupnow", QStringLiteral(QUARN_BACKUPNOW), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"backupnow", QStringLiteral(QUARN_BACKUPNOW), {QStringLiteral("-t")},
         "error: the required argument for option '--trigger' is missing\n"},
        {"backupnow", QStringLiteral(QUARN_BACKUPNOW), {QStringLiteral("--list=now")},
         "error: option '--list' does not take any arguments\n"},
        {"mirrorverify", QStringLiteral(QUARN_MIRRORVERIFY), {QStringLiteral("--bogus")},
         "error: unrecognised option '--bogus'\n"},
        {"mirrorverify", QStringLiteral(QUARN_MIRRORVERIFY), {QStringLiteral("-v"), QStringLiteral("-p")},
         "error: the required argument for option '--path' is missing\n"},
        {"mirrorverify", QStringLiteral(QUARN_MIRRORVERIFY), {QStringLiteral("--validate=now")},
         "error: option '--validate' does not take any arguments\n"},
    };
    for (CaseS const& c : cases) {
        ToolRunS const result = runTool(c.msProgram, c.mtArguments, moEnvironment);
        // The exit code alone would not tell an option error from a failed attach, as both give 1;
        // the exact text below does that.
        EXPECT_EQ(result.miCode, 1) << c.mpcName << " " << c.mtArguments.join(' ').toStdString();
        // Equality asks for one error line and one usage line with nothing before, between or
        // after. parse() writes the second one after its handlers, whichever of them ran.
        EXPECT_EQ(result.mqError, QByteArray(c.mpcError) + "usage: " + c.mpcName + " [options]\n");
        // The usage line after an error belongs to standard error, unlike help, so nothing may
        // show up here.
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
}

// Values a tool cannot use are refused before anything is attempted, with
// a line that names the value and exit code 1: no hub runs, so a value that
// got past the check would end in the attach failure instead.
TEST_F(CliToolTest, BadValuesAreRefusedWithALineThatNamesThem)
{
    // No tool name is needed in these rows, because a refused value, unlike an option error, is
    // not followed by the usage line.
    struct CaseS {
        QString msProgram;
        // The values fail in different ways: plain text for a date, month 13, the 30th of February
        // written as `20270230120000`, a negative number, a level above 4, and a small `m` where
        // only the capital letter counts.
        QStringList mtArguments;
        // The complete line as the tool's check returns it. It carries no `error: ` or `Error `
        // prefix, since run() prints a refusal as it stands.
        char const* mpcError;
    } const cases[] = {
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-d"), QStringLiteral("yesterday")},
         "Invalid date 'yesterday' for --from-date: give yyyy-MM-dd, yyyy-MM-ddThh:mm:ss or yyyyMMddhhmmss\n"},
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-d"), QStringLiteral("2027-13-45")},
         "Invalid date '2027-13-45' for --from-date: give yyyy-MM-dd, yyyy-MM-ddThh:mm:ss or yyyyMMddhhmmss\n"},
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-D"), QStringLiteral("20270230120000")},
         "Invalid date '20270230120000' for --to-date: give yyyy-MM-dd, yyyy-MM-ddThh:mm:ss or yyyyMMddhhmmss\n"},
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-n"), QStringLiteral("abc")},
         "Invalid sequence number 'abc' for --from-number: give a whole number\n"},
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-N"), QStringLiteral("-4")},
         "Invalid sequence number '-4' for --to-number: give a whole number\n"},
        {QStringLiteral(QUARN_SYSTEMLOGVIEW), {QStringLiteral("-l"), QStringLiteral("9")},
         "Invalid level '9' for --level: give 1, 2, 3 or 4\n"},
        {QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-a"), QStringLiteral("X")},
         "Invalid capabilities 'X' for --add_capabilities: give one or more of T (TAP), M (Mirror) and R "
         "(Repository)\n"},
        {QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-d"), QStringLiteral("m")},
         "Invalid capabilities 'm' for --delete_capabilities: give one or more of T (TAP), M (Mirror) and R "
         "(Repository)\n"},
        {QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-p"), QStringLiteral("vm%nonsense")},
         "Invalid path 'vm%nonsense' for --validate-path: give machine%SourceNode%SourceName%StoreName%StoreType, "
         "as adminnode -v lists them\n"},
        {QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-r"), QStringLiteral("vm%vm%%%Repository")},
         "Invalid path 'vm%vm%%%Repository' for --resync: give machine%SourceNode%SourceName%StoreName%StoreType, "
         "as adminnode -v lists them\n"},
    };
    for (CaseS const& c : cases) {
        ToolRunS const result = runTool(c.msProgram, c.mtArguments, moEnvironment);
        EXPECT_EQ(result.miCode, 1) << c.mtArguments.join(' ').toStdString();
        // Compared as std::string, so that googletest shows both texts readably when they differ.
        EXPECT_EQ(result.mqError.toStdString(), std::string(c.mpcError)) << c.mtArguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
    // Good values pass the check and reach the attach, which fails here.
    for (QStringList const& good : {QStringList{QStringLiteral("-d"), QStringLiteral("2027-01-02")},
                                    QStringList{QStringLiteral("-D"), QStringLiteral("2027-01-02T10:11:12")},
                                    QStringList{QStringLiteral("-d"), QStringLiteral("20270102101112")},
                                    QStringList{QStringLiteral("-n"), QStringLiteral("42"), QStringLiteral("-l"),
                                                QStringLiteral("1")}}) {
        ToolRunS const result = runTool(QStringLiteral(QUARN_SYSTEMLOGVIEW), good, moEnvironment);
        // This is 1 for a refused value too, so the code only shows that the run failed; that the
        // check let the value through is seen from the missing `Invalid` on the next line.
        EXPECT_EQ(result.miCode, 1) << good.join(' ').toStdString();
        EXPECT_FALSE(result.mqError.contains("Invalid")) << result.mqError.constData();
    }
    ToolRunS const path = runTool(QStringLiteral(QUARN_ADMINNODE),
                                  {QStringLiteral("-p"), QStringLiteral("vm%vm%%Demo%Repository")}, moEnvironment);
    // The path `vm%vm%%Demo%Repository` splits into machine vm, source node vm, an empty source
    // name, store Demo and type Repository. The refused `vm%vm%%%Repository` above differs in its
    // empty store name, so the two runs together show that the source name may be empty and the
    // store name may not.
    EXPECT_EQ(path.miCode, 1);
    EXPECT_FALSE(path.mqError.contains("Invalid path")) << path.mqError.constData();
}

// Covers the three ways a run can go when there is no hub: a tool that must attach fails with two
// lines, a tool that can work alone gets as far as its own error, and a tool without a home fails
// whatever the hub does.
TEST_F(CliToolTest, WithoutAHubEachToolEndsAfterOneAttemptWithItsLineAndTheCause)
{
    // Repeats the text of contextFailureCause() for a missing hub with the fixture's port filled
    // in, as the tool should have put it there from the failure's detail.
    QByteArray const cause =
        QStringLiteral("Nothing is listening on the hub's port %1: is the hub running?\n").arg(muiPort).toUtf8();
    for (ToolS const& tool : tools()) {
        // These tools would run their body in a standalone context here, so the attach failure is
        // not what they print.
        if (tool.mbStandalone)
            continue;
        ToolRunS const result = runTool(tool.msProgram, tool.mtAction, moEnvironment);
        EXPECT_EQ(result.miCode, 1) << tool.mpcName;
        // The failure line comes first and the cause second, and equality leaves no room for a
        // usage line or a second report.
        EXPECT_EQ(result.mqError, QByteArray(tool.mpcFailure) + "\n" + cause);
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
    // The default style takes an unambiguous prefix: the action runs (and
    // fails to attach).
    ToolRunS const prefix = runTool(QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("--disp")}, moEnvironment);
    // An unknown option would give 1 as well. The text compared next shows that `--disp` was taken
    // for `--display` and that the run went on to the attach.
    EXPECT_EQ(prefix.miCode, 1);
    EXPECT_EQ(prefix.mqError, QByteArray("QuarnHub is not currently active\n") + cause);

    // A tool that runs on its own without a hub works on the home's profile,
    // which here is empty.
    struct StandaloneS {
        QString msProgram;
        QStringList mtArguments;
        // Only how the output begins, because the copy error goes on with a path that differs in
        // every run.
        char const* mpcError;
    } const standalone[] = {
        // No profile of this machine to copy (before the next runs make one).
        {QStringLiteral(QUARN_SAMPLECLIENT), {QStringLiteral("-n"), QStringLiteral("Demo1"), QStringLiteral("-s")},
         "Failed to copy profile.cfg to "},
        {QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-c"), QStringLiteral("-f")},
         "profile.cfg does not contain a 'Quarn' stanza\n"},
        {QStringLiteral(QUARN_CONFIGSET), {QStringLiteral("-n"), QStringLiteral("x"), QStringLiteral("--full")},
         "profile.cfg does not contain a 'Machine' stanza\n"},
    };
    // All the rows work on the same home, one after the other, so a row sees what the earlier ones
    // left there; a new row has to be placed with that in mind.
    for (StandaloneS const& run : standalone) {
        ToolRunS const result = runTool(run.msProgram, run.mtArguments, moEnvironment);
        EXPECT_EQ(result.miCode, 1) << run.mtArguments.join(' ').toStdString();
        // These lines come from the tool's own work and not from the attach: neither the failure
        // line nor the cause may stand before them.
        EXPECT_TRUE(result.mqError.startsWith(run.mpcError)) << result.mqError.constData();
        // Since only the beginning is compared, the line end is asked for separately.
        EXPECT_TRUE(result.mqError.endsWith("\n")) << result.mqError.constData();
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }

    // A copy, so that the fixture's environment keeps its home.
    QProcessEnvironment homeless = moEnvironment;
    homeless.remove(QStringLiteral("QUARN_HOME"));
    homeless.remove(QStringLiteral("QUARN_REGISTRY"));
    // The variable stays set, but it names a file this test does not make.
    homeless.insert(QStringLiteral("QUARN_REGISTRY"), moHome.filePath(QStringLiteral("none.cfg")));
    ToolRunS const noHome = runTool(QStringLiteral(QUARN_ADMINSTORES), {QStringLiteral("-l")}, homeless);
    EXPECT_EQ(noHome.miCode, 1);
    // Only the failure line is fixed here; the cause that may follow it is left open.
    EXPECT_TRUE(noHome.mqError.startsWith("Unable to create context\n")) << noHome.mqError.constData();
}

// diagbundle offers several kinds of operation that exclude one another, and this test checks its
// help, the mixtures it refuses and the values it refuses. No row gets as far as an operation.
TEST_F(CliToolTest, DiagbundleSortsItsOptionsIntoOneKindOfOperation)
{
    QString const program = QStringLiteral(QUARN_DIAGBUNDLE);
    // Both lines are expected at the start of the output, the usage line and then the caption.
    QByteArray const usage = "usage: diagbundle [options]\ndiagbundle options:\n";
    for (QStringList const& arguments : {QStringList{}, QStringList{QStringLiteral("-?")}, QStringList{QStringLiteral("-h")},
                                         QStringList{QStringLiteral("--help"), QStringLiteral("--full")}}) {
        // `--help --full` is among the arguments, so a dump asked for together with help must not
        // be made.
        ToolRunS const result = runTool(program, arguments, moEnvironment);
        EXPECT_EQ(result.miCode, 0) << arguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqOut.startsWith(usage)) << result.mqOut.constData();
        // One help option answers all three spellings.
        EXPECT_EQ(result.mqOut.count("Display help"), 1) << result.mqOut.constData();
        EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
    }
    QString const config = moHome.filePath(QStringLiteral("open.cfg"));
    {
        // The inner block closes the file, which also writes out its buffered text, before the
        // permissions are changed and the tool is started.
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<quarnxmllist/>\n");
    }
    // Adds the right to write for others to whatever the file was created with, so that the
    // refusal does not depend on the caller's umask.
    ASSERT_TRUE(QFile::setPermissions(config, QFile::permissions(config) | QFileDevice::WriteOther));
    struct CaseS {
        QStringList mtArguments;
        // A QByteArray and not a plain literal, because the row for the config file builds its
        // text from the temporary path at run time.
        QByteArray mqError;
    } const cases[] = {
        {{QStringLiteral("--mini"), QStringLiteral("--trace"), QStringLiteral("x")}, "Cannot mix multiple option types\n"},
        {{QStringLiteral("--split"), QStringLiteral("abc")},
         "error: the argument ('abc') for option '--split' is invalid\nusage: diagbundle [options]\n"},
        {{QStringLiteral("--output_dir"), QStringLiteral("/tmp")},
         "A dump option (--full or --mini) is needed with --output_dir\n"},
        // An unambiguous prefix is taken.
        {{QStringLiteral("--outp"), QStringLiteral("/tmp")}, "A dump option (--full or --mini) is needed with --output_dir\n"},
        {{QStringLiteral("--start"), QStringLiteral("hub"), QStringLiteral("--stop"), QStringLiteral("hub")},
         "Cannot start and stop services at the same time\n"},
        {{QStringLiteral("--stop"), QStringLiteral("filters")}, "Unknown service: filters\n"},
        {{QStringLiteral("-f"), QStringLiteral("-c"), config},
         "Config file '" + config.toUtf8() + "' may be written by others than its owner: refused\n"},
        {{QStringLiteral("--trace_dir"), QStringLiteral("/")},
         "The trace directory must be an absolute path other than /: /\n"},
        {{QStringLiteral("--trace_dir"), QStringLiteral("trace")},
         "The trace directory must be an absolute path other than /: trace\n"},
    };
    for (CaseS const& c : cases) {
        ToolRunS const result = runTool(program, c.mtArguments, moEnvironment);
        EXPECT_EQ(result.miCode, 1) << c.mtArguments.join(' ').toStdString();
        // Only the row with `--split abc` fails in the parser and therefore has a prefix and the
        // usage line. The others are single lines that name the mixture, the service, the file or
        // the directory.
        EXPECT_EQ(result.mqError, c.mqError) << c.mtArguments.join(' ').toStdString();
        EXPECT_TRUE(result.mqOut.isEmpty()) << result.mqOut.constData();
    }
}

// Stands outside the fixture, because this case needs a running hub with a home and an environment
// of its own.
TEST(CliToolHubTest, AUserWhoCannotReadTheHubSecretIsToldWhichFile)
{
    // Only root may change to another user's ids, so without it the test is skipped and not
    // counted as failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // The other user may pass through the test's directories, as through an
    // installed suite's home.
    QFile::setPermissions(directory.path(), QFile::permissions(directory.path()) | QFileDevice::ExeOther);
    HubNode node(QStringLiteral("clitest@1"), directory.path(), QByteArray(32, 'k'));
    // Without a running hub the tools would report that nothing listens on the port and never come
    // to the secret, so the test stops here if the start fails.
    ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    // The right to pass through a directory does not include listing it or reading its files. The
    // tool can therefore reach the secret's path, and what stops it is the file itself.
    QFile::setPermissions(node.home(), QFile::permissions(node.home()) | QFileDevice::ExeOther);
    // The tools that can work without a hub are not left out this time. Their standalone run is
    // allowed only for eCauseNoHub, and an unreadable secret is another cause, so they have to
    // fail like the rest.
    for (ToolS const& tool : tools()) {
        // asNobody is handed over so that the tool, and not the test or the hub, runs as the other
        // user.
        ToolRunS const result = runTool(tool.msProgram, tool.mtAction, node.environment(), asNobody);
        EXPECT_EQ(result.miCode, 1) << tool.mpcName;
        // The line is checked in two parts, because the path in the middle lies in a temporary
        // directory. For adminstores it begins with `Unable to create context` and then, on the
        // next line, `The hub's local secret file `.
        EXPECT_TRUE(result.mqError.startsWith(QByteArray(tool.mpcFailure) + "\nThe hub's local secret file "))
            << result.mqError.constData();
        // The end of the path is fixed even though its beginning is not, so the message must name
        // the very file and not just its directory.
        EXPECT_TRUE(result.mqError.contains("/runtime/hubsecret cannot be read: run the tool as root or as a member "
                                            "of the suite's admin group\n"))
            << result.mqError.constData();
    }
    // The hub has to have survived all the refused tools and still end in good order.
    EXPECT_TRUE(node.stop());
}
