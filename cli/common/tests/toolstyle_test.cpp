// Every program a home's bin folder gets answers its command line in one
// style: "--help" gives the usage on standard output and exit code 0; a
// word it does not take is named on standard error ("error: unrecognised
// option '--bogus-option'", or the prefix its page gives) with the usage,
// and the exit code its page gives; a tool run without arguments, with an
// option missing its value and, for the tools that take a node, with a node
// no one knows says what was wrong in its page's words. The programs are the
// ones scripts/installed-programs lists for this build, so a new program
// needs its row here.

#include "cli/common/tests/toolrun.h"
#include "test/support/consolesuite.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <optional>

namespace {

// A run and what it must give: its exit code and the first line of the
// stream that speaks (standard output when `mbOut`, else standard error),
// which must begin with `mpcFirst`; the other stream stays empty.
struct ExpectS {
    QStringList mtArguments;
    int miCode = 0;
    bool mbOut = true;
    char const* mpcFirst = "";
};

struct ProgramS {
    // The first line of the help; the usage the refusals end with begins so.
    char const* mpcUsage;
    // The exit code of a word the program does not take, and its first
    // line's prefix ("error: " unless the page gives another).
    int miRefusalCode = 2;
    char const* mpcPrefix = "error: ";
    // The run without arguments, for the tools (a service would start).
    std::optional<ExpectS> moBare;
    // An option without its value.
    std::optional<ExpectS> moMissing;
};

// The tools of docs/tools.md keep the frame's exit code 1 for a usage error;
// the services and the helper programs exit 2.
std::map<QString, ProgramS> const& table()
{
    static std::map<QString, ProgramS> const TABLE{
        {"adminnode",
         {"usage: adminnode [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: adminnode [options]"},
          ExpectS{{"-a"}, 1, false, "error: the required argument for option '--authorize' is missing"}}},
        {"adminstores",
         {"usage: adminstores [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: adminstores [options]"},
          ExpectS{{"-s"}, 1, false, "error: the required argument for option '--snapshot' is missing"}}},
        {"adminsystem",
         {"usage: adminsystem [options]", 1, "Error ", ExpectS{{}, 0, true, "usage: adminsystem [options]"}, {}}},
        {"backupnow",
         {"usage: backupnow [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: backupnow [options]"},
          ExpectS{{"-t"}, 1, false, "error: the required argument for option '--trigger' is missing"}}},
        {"capturebrowse", {"usage: capturebrowse [Qt options]"}},
        {"capturefilter", {"usage: capturefilter [install | uninstall | start | stop]"}},
        {"captureread",
         {"usage: captureread [options]", 1, "error: ",
          ExpectS{{}, 1, true, "Log file must be specified.  Use --help for command line options."},
          ExpectS{{"-f"}, 1, false, "error: the required argument for option '--logfile' is missing"}}},
        {"capturestats", {"Usage: ", 2, "error: ", ExpectS{{}, 1, false, "Usage: "}, {}}},
        {"catalogproxy", {"usage: catalogproxy [--help]"}},
        {"catalogstore", {"usage: catalogstore [--help]"}},
        {"catcloudsvc", {"usage: catcloudsvc [--help]"}},
        {"catrestore", {"usage: catrestore [--help]"}},
        {"catsearch", {"usage: catsearch [--help]"}},
        {"catsnapshotsvc", {"usage: catsnapshotsvc [--help]"}},
        {"catversionsvc", {"usage: catversionsvc [--help]"}},
        {"centraldirector", {"usage: centraldirector [--help]"}},
        {"channelping",
         {"usage: channelping ", 2, "error: ",
          ExpectS{{}, 1, false, "Invalid arguments, try ping <machinename> <number of megabytes> <Best|IPC|Memory|File>"},
          {}}},
        {"channelpong", {"usage: channelpong"}},
        {"configset",
         {"usage: configset [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: configset [options]"},
          ExpectS{{"-m"}, 1, false, "error: the required argument for option '--master' is missing"}}},
        {"datamaker", {"usage: datamaker [configuration file]"}},
        {"diagbundle",
         {"usage: diagbundle [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: diagbundle [options]"},
          ExpectS{{"-o"}, 1, false, "error: the required argument for option '--output_dir' is missing"}}},
        {"distributor", {"usage: distributor [--help]"}},
        {"hub", {"usage: hub [install | uninstall | start | stop]", 1}},
        {"keldram",
         {"usage: keldram [options]", 2, "error: ", {},
          ExpectS{{"-n"}, 2, false, "error: the required argument for option '--name' is missing"}}},
        {"localdirector", {"usage: localdirector [--help]"}},
        {"logkeeper", {"usage: logkeeper [--help]"}},
        {"logship",
         {"usage: logship [options]", 1, "Error ", ExpectS{{}, 0, true, "usage: logship [options]"},
          ExpectS{{"-m"}, 1, false, "Error the required argument for option '--message' is missing"}}},
        // The first line of its usage is its page's.
        {"mailnotifier",
         {"Usage: source address", 2, "error: ", ExpectS{{}, 2, false, "error: no event file and no addresses given"},
          ExpectS{{"event.cfg"}, 2, false, "error: no addresses given"}}},
        {"microscheduler", {"usage: microscheduler [--help] [Qt options]"}},
        {"mirror", {"usage: mirror [--help]"}},
        {"mirrorverify",
         {"usage: mirrorverify [options]", 1, "error: ", {},
          ExpectS{{"-v", "-p"}, 1, false, "error: the required argument for option '--path' is missing"}}},
        {"nodemetrics", {"usage: nodemetrics [--help]"}},
        {"nodewarden", {"usage: nodewarden [--help]"}},
        {"processwatch", {"usage: processwatch [Qt options]"}},
        {"quarncloud",
         {"usage: quarncloud ", 2, "error: ", ExpectS{{}, 2, false, "error: the option '--root' is required but missing"},
          ExpectS{{"--root"}, 2, false, "error: the required argument for option '--root' is missing"}}},
        {"replcontrol",
         {"usage: replcontrol [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: replcontrol [options]"}, {}}},
        {"repository", {"usage: repository [--help]"}},
        {"repositorycheck",
         {"usage: repositorycheck ", 2, "error: ", {},
          ExpectS{{"--streams"}, 2, false, "error: the required argument for option '--streams' is missing"}}},
        {"repositorymetrics",
         {"usage: repositorymetrics [options]", 1, "error: ",
          ExpectS{{}, 0, true, "usage: repositorymetrics [options]"}, {}}},
        {"restoreacceptor", {"usage: restoreacceptor [--help]"}},
        {"restoredirector", {"usage: restoredirector [--help]"}},
        {"resyncacceptor", {"usage: resyncacceptor [--help]"}},
        {"resyncemitter", {"usage: resyncemitter [--help]"}},
        {"rulesbuilder",
         {"usage: rulesbuilder [--phase <n>]", 1, "error: ", {},
          ExpectS{{"--phase"}, 1, false, "error: the required argument for option '--phase' is missing"}}},
        {"sampleclient",
         {"usage: sampleclient [options]", 1, "error: ", ExpectS{{}, 1, false, "usage: sampleclient [options]"},
          ExpectS{{"-n"}, 1, false, "error: the required argument for option '--name' is missing"}}},
        {"scheduler", {"usage: scheduler [--help]"}},
        {"shadowsnapshot", {"usage: shadowsnapshot"}},
        {"shadowwriter",
         {"usage: shadowwriter ", 2, "error: ", {},
          ExpectS{{"freeze", "--timeout"}, 2, false, "error: "}}},
        // The first line of its usage is its page's.
        {"shadowwriters",
         {"Usage:", 2, "error: ", {},
          ExpectS{{"--pipe"}, 2, false, "error: the required argument for option '--pipe' is missing"}}},
        {"snaprules",
         {"usage: snaprules [options]", 1, "error: ", ExpectS{{}, 0, true, "usage: snaprules [options]"},
          ExpectS{{"-p"}, 1, false, "error: the required argument for option '--policy' is missing"}}},
        {"systemlogview",
         {"usage: systemlogview [options]", 1, "Error ", ExpectS{{}, 0, true, "usage: systemlogview [options]"},
          ExpectS{{"-C"}, 1, false, "Error the required argument for option '--Columns' is missing"}}},
        {"thinfile",
         {"usage: thinfile --file <output file>", 1, "error: ", ExpectS{{}, 1, false, "Output file must be specified"},
          ExpectS{{"--file"}, 1, false, "error: the required argument for option '--file' is missing"}}},
        {"volsnapshot", {"usage: volsnapshot "}},
    };
    return TABLE;
}

// The programs of this build, by name.
QMap<QString, QString> installedPrograms()
{
    QProcess list;
    list.start(QStringLiteral(QUARN_SOURCE_DIR "/scripts/installed-programs"), {QStringLiteral(QUARN_BUILD_DIR)});
    QMap<QString, QString> programs;
    if (!list.waitForFinished(60000) || list.exitCode() != 0)
        return programs;
    for (QByteArray const& line : list.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            programs.insert(QFileInfo(QString::fromLocal8Bit(line)).fileName(), QString::fromLocal8Bit(line));
    }
    return programs;
}

QByteArray firstLine(QByteArray const& text)
{
    qsizetype const end = text.indexOf('\n');
    return end < 0 ? text : text.left(end);
}

class ToolStyleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        QString const home = moDirectory.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        moEnvironment = QProcessEnvironment::systemEnvironment();
        moEnvironment.insert(QStringLiteral("QUARN_HOME"), home);
        moEnvironment.insert(QStringLiteral("QUARN_REGISTRY"), moDirectory.filePath(QStringLiteral("registry.cfg")));
        // No hub listens there: a run that got past its command line would
        // fail to attach instead.
        moEnvironment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(HubNode::freePort()));
        moEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        moEnvironment.remove(QStringLiteral("QUARN_SERVICE_MODE"));
    }

    // Runs the program in the scratch folder, so that nothing it might
    // write lands elsewhere.
    ToolRunS run(QString const& program, QStringList const& arguments) const
    {
        return runTool(program, arguments, moEnvironment, std::function<void()>(), 60000, moDirectory.path());
    }

    void check(QString const& name, QString const& program, ExpectS const& expect) const
    {
        std::string const what = name.toStdString() + " " + expect.mtArguments.join(QLatin1Char(' ')).toStdString();
        ToolRunS const result = run(program, expect.mtArguments);
        EXPECT_EQ(result.miCode, expect.miCode) << what << ": " << result.mqError.constData();
        QByteArray const& spoken = expect.mbOut ? result.mqOut : result.mqError;
        QByteArray const& quiet = expect.mbOut ? result.mqError : result.mqOut;
        EXPECT_TRUE(firstLine(spoken).startsWith(expect.mpcFirst))
            << what << " says \"" << firstLine(spoken).constData() << "\", not \"" << expect.mpcFirst << "\"";
        EXPECT_TRUE(quiet.isEmpty()) << what << " also says: " << quiet.constData();
    }

    QTemporaryDir moDirectory;
    QProcessEnvironment moEnvironment;
};

} // namespace

TEST_F(ToolStyleTest, EveryInstalledProgramAnswersItsCommandLineInOneStyle)
{
    QMap<QString, QString> const programs = installedPrograms();
    ASSERT_FALSE(programs.isEmpty());
    for (auto const& row : table())
        EXPECT_TRUE(programs.contains(row.first)) << row.first.toStdString() << " is not installed by this build";
    for (auto program = programs.cbegin(); program != programs.cend(); ++program) {
        QString const& name = program.key();
        auto const row = table().find(name);
        if (row == table().end()) {
            ADD_FAILURE() << name.toStdString() << " is installed but has no row in the table";
            continue;
        }
        ProgramS const& expected = row->second;
        check(name, program.value(), ExpectS{{QStringLiteral("--help")}, 0, true, expected.mpcUsage});
        QByteArray const refusal = QByteArray(expected.mpcPrefix) + "unrecognised option '--bogus-option'\n";
        ToolRunS const bogus = run(program.value(), {QStringLiteral("--bogus-option")});
        EXPECT_EQ(bogus.miCode, expected.miRefusalCode) << name.toStdString();
        EXPECT_TRUE(bogus.mqError.startsWith(refusal + expected.mpcUsage))
            << name.toStdString() << " refuses with: " << bogus.mqError.constData();
        EXPECT_TRUE(bogus.mqOut.isEmpty()) << name.toStdString() << ": " << bogus.mqOut.constData();
        if (expected.moBare)
            check(name, program.value(), *expected.moBare);
        if (expected.moMissing)
            check(name, program.value(), *expected.moMissing);
    }
}

// A node named by a name no node has is said at once, before anything is
// asked of it, in the words of the tool's page; a one-node suite answers.
TEST(ToolStyleNodeTest, AToolGivenANodeNoOneKnowsSaysSo)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    ConsoleSuite suite(directory.filePath(QStringLiteral("suite")), directory.path());
    ASSERT_TRUE(suite.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_NODEWARDEN_PROGRAM)));
    QString const adminnode = QStringLiteral(QUARN_ADMINNODE);
    // The node manager answers once it has started.
    ToolRunS listed;
    for (int attempt = 0; attempt < 120 && listed.miCode != 0; ++attempt)
        listed = runTool(adminnode, {QStringLiteral("-l")}, suite.environment());
    ASSERT_EQ(listed.miCode, 0) << listed.mqError.constData();
    for (char const* option : {"-a", "-u", "-D", "-v"}) {
        ToolRunS const unknown = runTool(adminnode, {QString::fromLatin1(option), QStringLiteral("ghost")},
                                         suite.environment());
        EXPECT_EQ(unknown.miCode, 1) << option;
        EXPECT_EQ(unknown.mqError, QByteArray("Unknown node ghost: adminnode -l lists the nodes\n")) << option;
        EXPECT_TRUE(unknown.mqOut.isEmpty()) << option << ": " << unknown.mqOut.constData();
    }
    EXPECT_TRUE(suite.stop());
}
