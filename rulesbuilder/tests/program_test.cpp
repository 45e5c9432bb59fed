/*
 * Exercises the rules compiler as a separate process without a hub, as a program started by a hub
 * process, and as objects inside the test process. Standalone runs are judged by exit code, output
 * streams and the files left in a temporary home; hub runs by the messages that reach an attached
 * context. Homes are handed to the processes through environment variables, so a home must be
 * filled before its process starts. The hub fixture also changes this process's own environment,
 * paths and hub port, and puts them back afterwards. Two tests read configuration from the source
 * tree instead of building their own.
 */
#include "rulesbuilder/compiler.h"

#include "rulesbuildertest.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"
#include "test/support/freeport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace RulesBuilderTest;
using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// The build supplies this path. Standalone runs start it directly and the hub fixture writes it
// into the hub's program list, so both routes run the same executable.
QString const PROGRAM = QStringLiteral(QUARN_RULESBUILDER_PROGRAM);
// An upper limit, not a delay: each wait ends as soon as its event comes. Msg::wait gets WAIT_MS /
// 1000, that is 60.
int const WAIT_MS = 60000;

// Zero stands for failure, so callers check for it before using the port.
unsigned freePort()
{
    return freeListenPort();
}

// A final newline would otherwise give an empty last entry: "a\nb\n" becomes two lines, not three.
// Blank lines in the middle vanish too, so comparisons made with this list cannot see them.
QStringList outputLines(QByteArray const& bytes)
{
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A home directory with an empty registry file of its own.
struct Home {
    // The checks are EXPECT because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    Home()
    {
        EXPECT_TRUE(mDir.isValid());
        mPath = mDir.filePath(QStringLiteral("home"));
        EXPECT_TRUE(QDir().mkpath(mPath));
        mRegistry = mDir.filePath(QStringLiteral("registry.cfg"));
        EXPECT_TRUE(writeText(mRegistry, QByteArray()));
    }

    // Home never creates this folder itself, so a test can take its absence after a run as proof
    // that no compile got as far as preparing it.
    QString newRules() const { return mPath + QStringLiteral("/runtime/tmp/rules/new"); }

    // Puts a file where the parent of the new-rules folder belongs.
    void blockRulesFolder() const
    {
        // A regular file takes the name "rules", so no "new" directory can be made below it. An
        // earlier compile may have left a real folder there, which has to go first; removing one
        // that does not exist also counts as success.
        QString const rules = mPath + QStringLiteral("/runtime/tmp/rules");
        EXPECT_TRUE(QDir(rules).removeRecursively());
        EXPECT_TRUE(QDir().mkpath(mPath + QStringLiteral("/runtime/tmp")));
        EXPECT_TRUE(writeText(rules, "in the way"));
    }

    // Deletes the whole tree when destroyed, so a Home must outlive every process that uses it.
    // The registry file lies beside the home folder, not in it.
    QTemporaryDir mDir;
    QString mPath;
    QString mRegistry;
};

// The program run on its own (no hub listens on its hub port).
struct StandaloneRun {
    // Only prepares the run. Starting is a separate step so that the test can fill the home first
    // and then let several processes run at the same time.
    StandaloneRun(QStringList const& arguments, unsigned closedPort)
    {
        // setProcessEnvironment replaces the entire environment, so the inherited one is the base
        // and only these three variables are overridden.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), mHome.mPath);
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mHome.mRegistry);
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(closedPort));
        mProcess.setProcessEnvironment(environment);
        mArguments = arguments;
    }

    // Returns without waiting. A program that could not be started shows up in finish(), where
    // waitForFinished then gives false.
    void start() { mProcess.start(PROGRAM, mArguments); }

    // Call once after start(). The ASSERT leaves only this method, so after a timeout the caller
    // goes on with mOut and mErr still empty.
    void finish()
    {
        ASSERT_TRUE(mProcess.waitForFinished(WAIT_MS));
        // An exit code means something only after a normal exit, so a crash is reported here and
        // not mistaken for a code.
        EXPECT_EQ(mProcess.exitStatus(), QProcess::NormalExit);
        mOut = outputLines(mProcess.readAllStandardOutput());
        mErr = outputLines(mProcess.readAllStandardError());
    }

    // Declared before mProcess and therefore destroyed after it: the process is gone before its
    // home folder is deleted.
    Home mHome;
    QStringList mArguments;
    QProcess mProcess;
    QStringList mOut;
    QStringList mErr;
};

} // namespace

// Each run pays one attempt to reach a hub, so the runs go together.
TEST(RulesBuilderProgram, StandaloneRunsReportOnTheConsoleStreams)
{
    // One port is enough for all six runs, since none of them listens on it.
    unsigned const port = freePort();
    ASSERT_NE(port, 0u);
    StandaloneRun success({}, port);
    // Takes the short spelling with a valid value, while badValue takes the long spelling with a
    // value that is not a number.
    StandaloneRun shortPhase({QStringLiteral("-p"), QStringLiteral("7")}, port);
    StandaloneRun blocked({}, port);
    StandaloneRun badValue({QStringLiteral("--phase"), QStringLiteral("seven")}, port);
    StandaloneRun unknown({QStringLiteral("--frobnicate")}, port);
    StandaloneRun help({QStringLiteral("--help")}, port);

    // Only the two runs expected to compile get inputs. The other four must end before any route
    // line is printed.
    writeQuietWork(success.mHome.mPath);
    writeQuietWork(shortPhase.mHome.mPath);
    // A leftover new-rules folder: node folders, and a link to a folder
    // outside whose files must survive.
    QString const outside = success.mHome.mDir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(writeText(outside + QStringLiteral("/precious"), "keep"));
    QString const leftover = success.mHome.newRules();
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/alpha@0001")));
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/beta@0002/deeper")));
    ASSERT_TRUE(writeText(leftover + QStringLiteral("/alpha@0001/filterrules.cfg"), "old"));
    ASSERT_TRUE(writeText(leftover + QStringLiteral("/beta@0002/deeper/policyrules.cfg"), "old"));
    // The link sits inside a node folder, one level below the leftover folder, so a recursive
    // delete that followed links would reach "precious".
    ASSERT_TRUE(QFile::link(outside, leftover + QStringLiteral("/beta@0002/outside")));
    blocked.mHome.blockRulesFolder();

    std::vector<StandaloneRun*> const runs = {&success, &shortPhase, &blocked, &badValue, &unknown, &help};
    // All processes are started before the first is waited for, so their attempts to reach a hub
    // overlap instead of adding up.
    for (StandaloneRun* run : runs)
        run->start();
    for (StandaloneRun* run : runs)
        run->finish();

    QStringList const successLines = QUIET_LINES + QStringList({"Compilation completed successfully"});
    EXPECT_EQ(success.mProcess.exitCode(), 0);
    EXPECT_EQ(success.mOut, successLines);
    EXPECT_EQ(success.mErr, QStringList());
    // The exact listing shows that alpha@0001 and beta@0002 are gone. Hidden and System are
    // included so that hidden files and broken links would show up as well.
    EXPECT_EQ(QDir(leftover).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList({"compileinfo.txt", "filtertags.frt", "solo@host-1"}));
    // The file repeats the console output of the run, closing line included, and ends in a
    // newline.
    EXPECT_EQ(readText(leftover + QStringLiteral("/compileinfo.txt")), lines(successLines) + QLatin1Char('\n'));
    EXPECT_EQ(readText(outside + QStringLiteral("/precious")), QStringLiteral("keep"));

    EXPECT_EQ(shortPhase.mProcess.exitCode(), 0);
    EXPECT_EQ(shortPhase.mOut, successLines);

    // A folder that cannot be prepared ends the run with code 1, the specific cause first and the
    // general failure after it, both on the error stream.
    EXPECT_EQ(blocked.mProcess.exitCode(), 1);
    EXPECT_EQ(blocked.mOut, QStringList());
    EXPECT_EQ(blocked.mErr,
              QStringList({QStringLiteral("Error 10003: Failed to create new rules directory ") + blocked.mHome.newRules(),
                           "Error 10002: Compilation failed, unable to prepare rules directory"}));

    // Bad arguments are refused before any compile: the error line comes first, the usage text
    // follows somewhere after it, and no rules folder appears.
    for (StandaloneRun const* bad : {&badValue, &unknown}) {
        SCOPED_TRACE(qPrintable(bad->mArguments.join(' ')));
        EXPECT_EQ(bad->mProcess.exitCode(), 1);
        ASSERT_FALSE(bad->mErr.isEmpty());
        EXPECT_TRUE(bad->mErr.first().startsWith(QStringLiteral("error: ")));
        EXPECT_TRUE(bad->mErr.contains(QStringLiteral("usage: rulesbuilder [--phase <n>]")));
        EXPECT_TRUE(bad->mOut.isEmpty());
        EXPECT_FALSE(QFile::exists(bad->mHome.newRules()));
    }

    EXPECT_EQ(help.mProcess.exitCode(), 0);
    // first() must not be called on an empty list, so this check is fatal.
    ASSERT_FALSE(help.mOut.isEmpty());
    EXPECT_EQ(help.mOut.first(), QStringLiteral("usage: rulesbuilder [--phase <n>]"));
    // One paragraph names the inputs (the saves folder, the phase) and the
    // output (the rules folder) with this home's folders.
    QString const paragraph = help.mOut.value(1);
    // value(1) gives an empty string when there is no second line, so a missing paragraph fails
    // these checks instead of reading out of range. A blank line after the usage line would not
    // shift the index, as outputLines drops it.
    for (QString const& part : {help.mHome.mPath + QStringLiteral("/db/saves/ui"), QStringLiteral("--phase"),
                                help.mHome.newRules(), QStringLiteral("adminsystem -d")})
        EXPECT_TRUE(paragraph.contains(part)) << part.toStdString() << " not in: " << paragraph.toStdString();
    EXPECT_TRUE(help.mErr.isEmpty());
    EXPECT_FALSE(QFile::exists(help.mHome.newRules()));
}

namespace {

// These four names are what Hearing registers handlers for; the first three also prefix its
// recorded lines, so expected texts are built from the same constants.
QString const INFORMATION = QStringLiteral("RulesBuilderInformation");
QString const WARNING = QStringLiteral("RulesBuilderWarning");
QString const ERROR = QStringLiteral("RulesBuilderError");
QString const FINISHED = QStringLiteral("RCFinished");
// The group every context of these tests attaches under. An address meant to reach such a context
// must carry it too.
QString const GROUP = QStringLiteral("RulesTest");

// What a parent hears of the compilers it waits for: each line as
// "<message name>: <text>", and the finishing messages. Met once the
// expected number of "RCFinished" has come.
class Hearing : public Quarn::MsgCondition {
public:
    // Create it before the compiler can send anything, or early lines are missed. The handlers
    // capture this, so the object has to stay where it was built while messages may come in.
    explicit Hearing(int runs) : miRuns(runs)
    {
        for (QString const& name : {INFORMATION, WARNING, ERROR, FINISHED})
            moHandlers.add(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                     [this](Msg const& msg) { return take(msg); })));
    }

    // The result is set once, when the condition is first met, and mbDone keeps it met afterwards.
    // The comparison is "at least", so a surplus finishing message does not undo it.
    bool done() override
    {
        if (!mbDone && static_cast<int>(mtFinished.size()) >= miRuns) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

    // Kept in order of arrival over all runs. Finishing messages are not entered here, so the
    // lines of several runs follow each other without a separator.
    QStringList mtLines;
    std::vector<Msg> mtFinished;
    // One entry for every message taken, finishing messages included.
    std::vector<MsgAddress> mtSources;

private:
    // Every registered name ends up here, and anything other than the finishing message counts as
    // a line. A message without the text field is still recorded, as its name followed by ": ".
    Quarn::MsgResult take(Msg const& msg)
    {
        mtSources.push_back(msg.source());
        if (msg.name() == FINISHED)
            mtFinished.push_back(msg);
        else
            mtLines.append(msg.name() + QStringLiteral(": ") + msg.get(QStringLiteral("RulesBuilderText"), QString()));
        return Quarn::eMsgResultHandled;
    }

    int miRuns;
    // Declared last and so destroyed first: the handlers go before the lists that take() writes
    // to.
    Quarn::ManageMsgHandlers moHandlers;
};

// The fallbacks are chosen to fail: a missing status reads as the opposite of the expected one,
// and a missing count as 99. With true, 2, 0 expected, an empty message would give false, 99, 99.
void expectFinished(Msg const& finished, bool status, unsigned errors, unsigned warnings)
{
    EXPECT_EQ(finished.get(QStringLiteral("RCFinishedStatus"), !status), status);
    EXPECT_EQ(finished.get(QStringLiteral("RCFinishedErrorCount"), 99u), errors);
    EXPECT_EQ(finished.get(QStringLiteral("RCFinishedWarningCount"), 99u), warnings);
}

// The hub program on a free loopback port, in a home of its own that lists
// the rules compiler as a program it may start; the test's threads attach to
// it as contexts.
class RulesBuilderHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the first ASSERT, because TearDown also runs after a failed SetUp and
        // restores from these values.
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_HOME", QFile::encodeName(mHome.mPath));
        qputenv("QUARN_REGISTRY", QFile::encodeName(mHome.mRegistry));
        // The variables are already set at this point, so initialize() works with the new home.
        // The hub gets them too, through the system environment copied further down.
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));

        // The configuration files have to be in place before the hub starts, as it runs on this
        // home.
        XmlList machine;
        machine.set(QStringLiteral("Name"), QStringLiteral("rules@0009"), XmlList::eSetModify);
        XmlList profile;
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        ASSERT_TRUE(writeText(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"), profile.toBinary()));
        // The link port is one the system picks: a hub on the default one
        // exits when another hub of the machine holds it.
        XmlList hubConfig;
        hubConfig.set(QStringLiteral("Port Id"), 0u, XmlList::eSetModify);
        ASSERT_TRUE(writeText(Quarn::FixedPath::config() + QStringLiteral("/hub.cfg"), hubConfig.toBinary()));
        XmlList entry;
        entry.set(QStringLiteral("WindowsProcessName"), PROGRAM, XmlList::eSetModify);
        XmlList programs;
        // The key is the name that the tests later hand to ProcessCreate.
        programs.set(QStringLiteral("rulesbuilder"), entry, XmlList::eSetModify);
        ASSERT_TRUE(writeText(Quarn::FixedPath::config() + QStringLiteral("/programinformation.cfg"),
                              programs.toBinary()));
        writeQuietWork(mHome.mPath);

        mPort = freePort();
        ASSERT_NE(mPort, 0u);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // This is the port contexts attach to, separate from the "Port Id" in hub.cfg. The test
        // has to know it in advance, so it is picked here and not left to the system.
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(mPort));
        mHub.setProcessEnvironment(environment);
        // The hub's error output appears in the test's own, where it helps to explain a failure.
        mHub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mHub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
        ASSERT_TRUE(mHub.waitForStarted(WAIT_MS));
        // Points contexts of this process at the test's hub, so it must come before any of them
        // attaches.
        Quarn::MsgHandlerAttached::setHubPort(mPort);
        // waitForStarted only says that the process exists; attaching has to wait until it accepts
        // connections.
        ASSERT_TRUE(hubListens());
    }

    // Asks the hub to end and kills it only if it has not done so in time. The state check covers
    // a SetUp that failed before the hub was started.
    void TearDown() override
    {
        if (mHub.state() != QProcess::NotRunning) {
            mHub.terminate();
            if (!mHub.waitForFinished(WAIT_MS)) {
                mHub.kill();
                mHub.waitForFinished(WAIT_MS);
            }
        }
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
    }

    // isNull tells a variable that was not set from one set to an empty value, so each goes back
    // to exactly what it was.
    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Polls until a connection succeeds and the secret file exists; either one alone is not
    // enough. Each round uses a new socket, waits up to 200 ms for it and pauses 20 ms, until
    // WAIT_MS has passed on a clock that time changes do not affect.
    bool hubListens() const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mPort));
            if (probe.waitForConnected(200) && QFile::exists(Quarn::MsgHandlerAttached::secretPath()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs body as an attached context of the test; true when it ran.
    static bool asContext(QString const& name, std::function<void()> const& body)
    {
        // The context gets a thread of its own, and the join keeps the captured references valid
        // until it ends. An ASSERT inside body leaves only body, so its failure is recorded with
        // the test and not in the return value.
        std::atomic<bool> ran{false};
        std::thread thread([&] {
            ran = Context::run(body, Context::eContextAttached, Context::eAttachOnce,
                               QStringLiteral("Rules test ") + name, name, GROUP);
        });
        thread.join();
        return ran.load();
    }

    // Declared before mHub, so the folder is deleted after the process object is gone.
    Home mHome;
    QProcess mHub;
    unsigned mPort = 0;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
};

// A compiler that reports to a given context as its parent.
class ChildCompiler : public Compiler {
public:
    explicit ChildCompiler(MsgAddress const& parent) : Compiler(1), moParentAddress(parent) {}

protected:
    // Gives compile() a parent to report to although no other program started this compiler.
    MsgAddress parentOfRun() const override { return moParentAddress; }

private:
    MsgAddress moParentAddress;
};

} // namespace

TEST_F(RulesBuilderHubTest, AParentStartsTheCompilerAndHearsItsLinesAndTheEnd)
{
    bool const ran = asContext(QStringLiteral("Parent"), [this] {
        // Listening starts before the compiler is created, so its first line cannot be missed.
        Hearing hearing(1);
        Quarn::ProcessCreate const create(Context::machineName(), QStringLiteral("rulesbuilder"));
        ASSERT_TRUE(create) << create.error();
        EXPECT_EQ(Msg::wait(hearing, WAIT_MS / 1000), Quarn::eMsgResultOk);
        ASSERT_EQ(hearing.mtFinished.size(), 1u);
        QStringList const successLines = QUIET_LINES + QStringList({"Compilation completed successfully"});
        QStringList heard;
        // The parent hears the same lines, in the same order, that a standalone run prints.
        for (QString const& line : successLines)
            heard.append(INFORMATION + QStringLiteral(": ") + line);
        EXPECT_EQ(hearing.mtLines, heard);
        expectFinished(hearing.mtFinished[0], true, 0, 0);
        // Covers the finishing message as well: everything heard came from the process this test
        // created.
        for (MsgAddress const& source : hearing.mtSources)
            EXPECT_EQ(source, create.address());
        EXPECT_EQ(readText(mHome.newRules() + QStringLiteral("/compileinfo.txt")),
                  lines(successLines) + QLatin1Char('\n'));

        // Removes the result of the first run, so compileinfo.txt has to be read before this.
        mHome.blockRulesFolder();
        // A new object with empty lists, so the finish of the first run does not count towards
        // this wait.
        Hearing failure(1);
        Quarn::ProcessCreate const again(Context::machineName(), QStringLiteral("rulesbuilder"));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(Msg::wait(failure, WAIT_MS / 1000), Quarn::eMsgResultOk);
        ASSERT_EQ(failure.mtFinished.size(), 1u);
        EXPECT_EQ(failure.mtLines,
                  QStringList({ERROR + QStringLiteral(": Error 10003: Failed to create new rules directory ") +
                                   mHome.newRules(),
                               ERROR + QStringLiteral(": Error 10002: Compilation failed, unable to prepare rules "
                                                      "directory")}));
        // Both error lines count, the cause and the general failure.
        expectFinished(failure.mtFinished[0], false, 2, 0);
    });
    EXPECT_TRUE(ran);
}

// The reporters of a compiler in this process, with a context of the test
// standing in for its parent: each error and warning text reaches the parent
// once and counts once; the count line counts the distinct warnings. A run
// takes its parent when it starts, so each compiler runs once to learn it,
// reports, and runs again for its outcome.
TEST_F(RulesBuilderHubTest, RepeatedTextsReachTheParentOnce)
{
    // Holds the compiler back until the parent has its handlers in place; otherwise the first
    // lines could be sent with no one listening.
    std::promise<void> listening;
    std::shared_future<void> parentReady = listening.get_future().share();
    std::thread parent([&] {
        bool const ran = Context::run(
            [&] {
                // Two compilers with two runs each give four finishing messages.
                Hearing hearing(4);
                listening.set_value();
                EXPECT_EQ(Msg::wait(hearing, WAIT_MS / 1000), Quarn::eMsgResultOk);
                ASSERT_EQ(hearing.mtFinished.size(), 4u);
                QStringList routes;
                for (QString const& line : QUIET_LINES)
                    routes.append(INFORMATION + QStringLiteral(": ") + line);
                QString const success = INFORMATION + QStringLiteral(": Compilation completed successfully");
                // Texts reported between two runs appear between the success line of the first and
                // the route lines of the second. Repeated information is passed on both times,
                // unlike errors and warnings.
                EXPECT_EQ(hearing.mtLines,
                          routes + QStringList({success, ERROR + QStringLiteral(": Error 19995: the same error"),
                                                INFORMATION + QStringLiteral(": said twice"),
                                                INFORMATION + QStringLiteral(": said twice")}) +
                              routes + QStringList({ERROR + QStringLiteral(": Error 10000: Compilation failed")}) +
                              routes + QStringList({success, WARNING + QStringLiteral(": Warning 19996: one"),
                                                    WARNING + QStringLiteral(": Warning 19997: two"),
                                                    WARNING + QStringLiteral(": Warning 19998: three")}) +
                              routes +
                              QStringList({WARNING + QStringLiteral(": Warning 10001: Compilation completed with 3 "
                                                                    "warnings")}));
                expectFinished(hearing.mtFinished[0], true, 0, 0);
                // Two errors: the repeated 19995 counts once, and the closing "Error 10000" counts
                // as well.
                expectFinished(hearing.mtFinished[1], true, 2, 0);
                expectFinished(hearing.mtFinished[2], true, 0, 0);
                // Three distinct warnings plus the closing "Warning 10001" make 4. The text of
                // that line says 3, the number before it was added itself.
                expectFinished(hearing.mtFinished[3], true, 0, 4);
            },
            Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Rules test parent"),
            QStringLiteral("Parent"), GROUP);
        EXPECT_TRUE(ran);
    });
    parentReady.wait();
    EXPECT_TRUE(asContext(QStringLiteral("Compiler"), [] {
        // Machine, name and group must match those the parent thread attached with.
        MsgAddress const parent(Context::machineName(), QStringLiteral("Parent"), GROUP);
        ChildCompiler errors(parent);
        EXPECT_TRUE(errors.compile());
        EXPECT_EQ(errors.parent(), parent);
        errors.error(QStringLiteral("Error 19995: the same error"));
        errors.error(QStringLiteral("Error 19995: the same error"));
        errors.info(QStringLiteral("said twice"));
        errors.info(QStringLiteral("said twice"));
        // Fails because of the error reported since the first run: starting a run does not clear
        // the counts.
        EXPECT_FALSE(errors.compile());
        EXPECT_EQ(errors.errorCount(), 2u);

        ChildCompiler warnings(parent);
        EXPECT_TRUE(warnings.compile());
        // "one" comes back after "two", so a repeat is recognised against all earlier texts, not
        // just the last.
        for (char const* text : {"Warning 19996: one", "Warning 19997: two", "Warning 19996: one", "Warning 19998: three"})
            warnings.warning(QString::fromLatin1(text));
        // Warnings alone do not make a compile fail.
        EXPECT_TRUE(warnings.compile());
        EXPECT_EQ(warnings.warningCount(), 4u);
    }));
    // The thread uses locals of this test by reference and must end before they do.
    parent.join();
}

// The shipped program list lets the hub start the compiler by its name.
TEST(RulesBuilderProgram, TheShippedProgramListNamesTheCompiler)
{
    QFile file(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    XmlList programs;
    ASSERT_TRUE(programs.fromBinary(file.readAll()));
    XmlList entry;
    // The key must equal the name a parent gives to ProcessCreate.
    ASSERT_TRUE(programs.get(entry, QStringLiteral("rulesbuilder")));
    QString executable;
    EXPECT_TRUE(entry.get(executable, QStringLiteral("WindowsProcessName")));
    EXPECT_EQ(executable, QStringLiteral("bin/rulesbuilder"));
    unsigned order = 0;
    // The entry must not carry this key at all; get() gives false when it is absent.
    EXPECT_FALSE(entry.get(order, QStringLiteral("ServiceStartOrder")));
}

// The default policy the run script gives a fresh home, filled in as the
// script fills it: the node continuously sends its demo tree, journaled with
// the data, to its own repository store, which also keeps the last ten
// versions of each file (the policy's two operations) and indexes its
// snapshots, so that the catalogue holds what each backup of the demo saw.
TEST(RulesBuilderProgram, ShippedDefaultPolicyCompilesForTheOneNodeSuite)
{
    unsigned const port = freePort();
    ASSERT_NE(port, 0u);
    StandaloneRun run({}, port);
    QString const saves = savesOf(run.mHome.mPath);
    ASSERT_TRUE(QDir().mkpath(saves));
    QDir const shipped(QStringLiteral(QUARN_SOURCE_DIR "/config/saves"));
    QStringList const files = shipped.entryList(QDir::Files, QDir::Name);
    // An exact list, so adding or renaming a shipped file fails here until the list is brought up
    // to date. A new placeholder in such a file also needs a replacement in the loop below.
    EXPECT_EQ(files, QStringList({"dataflow.dfl", "demo.cls", "demo.opr", "demo.plc", "demo.sto",
                                  "policy-assignments.pla"}));
    for (QString const& name : files) {
        QString text = readText(shipped.filePath(name));
        text.replace(SAVES_MARK, saves)
            .replace(QStringLiteral("@NODE@"), QStringLiteral("solo@host-1"))
            .replace(QStringLiteral("@LABEL@"), QStringLiteral("solo"))
            .replace(QStringLiteral("@DEMO@"), QStringLiteral("/srv/demo"));
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + name, text.toUtf8()));
    }
    QString const config = run.mHome.mPath + QStringLiteral("/db/config");
    ASSERT_TRUE(QDir().mkpath(config));
    // The node name is the one put in for @NODE@, and the rules for it are later read from the
    // folder of the same name.
    ASSERT_TRUE(writeText(config + QStringLiteral("/profile.cfg"),
                          nodeProfile(QStringLiteral("solo@host-1"), 3, true,
                                      {QStringLiteral("Filter"), QStringLiteral("Repository")})
                              .toBinary()));
    run.start();
    run.finish();
    EXPECT_EQ(run.mProcess.exitCode(), 0) << run.mErr.join(u'\n').toStdString();
    EXPECT_EQ(run.mErr, QStringList());
    // The only node is both sender and receiver, so 'solo' appears on both sides.
    EXPECT_EQ(run.mOut, QStringList({"'solo' implements:", "    'demo'", "'solo' sends:",
                                     "    'demo' from the local filesystem to 'solo'", "'solo' receives:",
                                     "    'demo' from 'solo' for repository stores",
                                     "Compilation completed successfully"}));
    QString const filter = readText(run.mHome.newRules() + QStringLiteral("/solo@host-1/filterrules.cfg"));
    // Matched as one block, so the order of the lines counts too. The path gains a closing slash:
    // /srv/demo becomes /srv/demo/.
    EXPECT_TRUE(filter.contains(QStringLiteral("+path=/srv/demo/\noperation=write\naction=log_changed_and_data\n"
                                               "mode=journaled\n")))
        << filter.toStdString();
    QString const replay = run.mHome.newRules() + QStringLiteral("/solo@host-1/replayrules.cfg");
    ASSERT_TRUE(QFileInfo::exists(replay));
    Quarn::Config rules;
    ASSERT_TRUE(rules.load(replay, QString()));
    Quarn::XmlListIterator const stream = rules.first(QStringLiteral("ReplayStream"));
    // Fatal, because the next step reads from the iterator.
    ASSERT_FALSE(stream.isNull());
    Quarn::XmlList repository;
    ASSERT_TRUE(stream.getXmlList().get(repository, QStringLiteral("Repository")));
    // Starts as false, so only a value read from the file can satisfy the last check.
    bool indexed = false;
    EXPECT_TRUE(repository.get(indexed, QStringLiteral("IndexSnapshots")));
    EXPECT_TRUE(indexed);
}
