/*
 * Starts SpawnLucene with the echo program in the place of Java and checks the command line,
 * environment, files and trace messages that result. The fixture builds a home in a temporary
 * directory and points the QUARN_ variables at it; a test then saves a configuration, calls
 * spawn(), and reads the child's report once the child has ended. Further cases occupy the alive
 * monitor or the port to see a start refused, or made to wait for a server that is ending. The
 * last one runs the real server if the build provides it.
 */
#include "baselibrary/spawnlucene.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "tracetesthelpers.h"
#include "test/support/freeport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using Quarn::ConfigLocal;
using Quarn::FixedPath;
using Quarn::SpawnLucene;
using Quarn::XmlList;

namespace {

QString const ECHOARGS = QStringLiteral(QUARN_ECHOARGS);
constexpr int WAIT_MS = 30000;

// qgetenv() returns a null array for a variable that was not set and an empty one for a variable
// set to nothing; the two are restored differently.
void restoreVariable(char const* name, QByteArray const& value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

// A home directory with its configuration directory, a trace directory, and
// the stand-in "java" (the echo program under <tmp>/jdk/bin), whose report
// goes to a file of the temporary directory.
class SpawnLuceneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        // All values are saved before the first one is overwritten, so that TearDown() can bring
        // back the state the test found.
        mqSavedHome = qgetenv("QUARN_HOME");
        mqSavedRegistry = qgetenv("QUARN_REGISTRY");
        mqSavedTrace = qgetenv("QUARN_TRACE");
        mqSavedEchoFile = qgetenv("QUARN_ECHO_FILE");
        mqSavedEchoNames = qgetenv("QUARN_ECHO_NAMES");

        msHome = moDir.filePath(QStringLiteral("home"));
        // The blank in the name shows that the path after "-t" stays a single argument.
        msTrace = moDir.filePath(QStringLiteral("trace dir"));
        ASSERT_TRUE(QDir().mkpath(msHome));
        ASSERT_TRUE(QDir().mkpath(msTrace));
        QFile registry(moDir.filePath(QStringLiteral("registry.cfg")));
        ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
        // Closed while still empty: the registry file only has to exist at the path that
        // QUARN_REGISTRY names.
        registry.close();
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
        qputenv("QUARN_HOME", QFile::encodeName(msHome));
        qputenv("QUARN_TRACE", QFile::encodeName(msTrace));
        // The paths are worked out anew after the variables are set; initializing earlier would
        // leave the tests with the paths of the real home.
        FixedPath::reset();
        ASSERT_TRUE(FixedPath::initialize());

        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("jdk/bin"))));
        msJava = moDir.filePath(QStringLiteral("jdk/bin/java"));
        // A symbolic link to the echo program. JAVA_HOME is expected to be the "jdk" directory
        // here, so the configured path has to be used as given and not resolved to the link's
        // target.
        ASSERT_TRUE(QFile::link(ECHOARGS, msJava));
        msReport = moDir.filePath(QStringLiteral("report.txt"));
        // The child inherits these two variables from the test program. The report goes to a file
        // because the tests do not read the child's output through a pipe.
        qputenv("QUARN_ECHO_FILE", QFile::encodeName(msReport));
        qputenv("QUARN_ECHO_NAMES", "JAVA_HOME,PATH,CLASSPATH");
        // Only the path is set; the file must not exist yet, since some tests check that a start
        // did not create it.
        msMonitor = moDir.filePath(QStringLiteral("alive.monitor"));
    }

    void TearDown() override
    {
        FixedPath::reset();
        restoreVariable("QUARN_HOME", mqSavedHome);
        restoreVariable("QUARN_REGISTRY", mqSavedRegistry);
        restoreVariable("QUARN_TRACE", mqSavedTrace);
        restoreVariable("QUARN_ECHO_FILE", mqSavedEchoFile);
        restoreVariable("QUARN_ECHO_NAMES", mqSavedEchoNames);
    }

    // A null argument leaves its entry out of the configuration, which is how the tests get a file
    // without Java or without a class path. save() must come last, because spawn() is given only
    // the file name and reads the file itself.
    void writeConfig(QString const& name, QString const& java, QString const& classpath)
    {
        ConfigLocal config(name);
        ASSERT_TRUE(config.isValid());
        if (!java.isNull()) {
            ASSERT_TRUE(config.set(QStringLiteral("JavaExecutable"), java, XmlList::eSetModify));
        }
        if (!classpath.isNull()) {
            ASSERT_TRUE(config.set(QStringLiteral("Classpath"), classpath, XmlList::eSetModify));
        }
        ASSERT_TRUE(config.save());
    }

    // The stand-in's report once it has ended.
    QStringList report(SpawnLucene& lucene)
    {
        // The file is complete only when the child has ended, so it is not opened before. As the
        // function returns a value it cannot use ASSERT; a marker line makes the caller's
        // comparison fail instead.
        if (!lucene.getOSHandle() || !lucene.getOSHandle()->waitForExit(WAIT_MS))
            return {QStringLiteral("<not ended>")};
        QFile file(msReport);
        if (!file.open(QIODevice::ReadOnly))
            return {QStringLiteral("<no report>")};
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
        // The newline at the end of the report would otherwise add an empty line that no expected
        // list has.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QTemporaryDir moDir;
    QString msHome;
    QString msTrace;
    QString msJava;
    QString msReport;
    QString msMonitor;
    QByteArray mqSavedHome;
    QByteArray mqSavedRegistry;
    QByteArray mqSavedTrace;
    QByteArray mqSavedEchoFile;
    QByteArray mqSavedEchoNames;
};

// Starts a program that listens on the port and ends once its standard
// input closes; returns once it listens.
void holdPort(QProcess& holder, unsigned port)
{
    // The script prints "up" only after listen(), so output from it means that the port is taken.
    // The flush is needed because Python buffers what it writes to a pipe, and the text would
    // otherwise not come before the script ends.
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import socket,sys\ns=socket.socket();s.bind(('127.0.0.1',%1));s.listen(1)\n"
                                 "print('up',flush=True);sys.stdin.read()")
                      .arg(port)});
    // A failed ASSERT ends only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(holder.waitForStarted(WAIT_MS));
    ASSERT_TRUE(holder.waitForReadyRead(WAIT_MS));
}

// Turns a plain command line into the lines the echo program prints; an empty argument becomes
// just "arg:".
QStringList args(QStringList const& values)
{
    QStringList lines;
    for (QString const& value : values)
        lines.append(QStringLiteral("arg:") + value);
    return lines;
}

} // namespace

// Several levels share a word: the two quietest cases give NONE, and debug gives VERBOSE just as
// verbose does. The cast value 5 at the end gives NORMAL.
TEST(SpawnLuceneWords, TraceLevelWords)
{
    EXPECT_EQ(SpawnLucene::traceLevelWord(TraceAlways), QStringLiteral("NONE"));
    EXPECT_EQ(SpawnLucene::traceLevelWord(TraceTesting), QStringLiteral("NONE"));
    EXPECT_EQ(SpawnLucene::traceLevelWord(TraceNormal), QStringLiteral("NORMAL"));
    EXPECT_EQ(SpawnLucene::traceLevelWord(TraceVerbose), QStringLiteral("VERBOSE"));
    EXPECT_EQ(SpawnLucene::traceLevelWord(TraceDebug), QStringLiteral("VERBOSE"));
    EXPECT_EQ(SpawnLucene::traceLevelWord(static_cast<TraceLevelE>(5)), QStringLiteral("NORMAL"));
}

TEST_F(SpawnLuceneTest, CommandLineAndEnvironment)
{
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QStringLiteral("/opt/a.jar:/opt/b.jar"));
    // The starter binds the port: a free one.
    unsigned const port = freeListenPort();
    SpawnLucene lucene;
    // The lists at the end differ in where they go: the first follows the server's own options,
    // the second goes to Java before the class name. Blanks, quotes and an empty argument are
    // included to show that each stays one argument.
    ASSERT_TRUE(lucene.spawn(QStringLiteral("lucene.cfg"), port, TraceNormal, msMonitor,
                             {QStringLiteral("server one"), QStringLiteral("")},
                             {QStringLiteral("-Xmx64m"), QStringLiteral("-Dx=\"y z\"")}));
    EXPECT_TRUE(lucene);
    // The index root is the directory of the alive monitor; the token file is the port's.
    QString const token = SpawnLucene::tokenPath(port);
    // The port is part of the file name, so servers on different ports have separate tokens.
    EXPECT_EQ(token, msHome + QStringLiteral("/runtime/searchserver-%1.token").arg(port));
    // The order matters to Java: what comes before the class name is an option for Java itself,
    // what comes after is passed to the program. The caller's arguments therefore stand at the end
    // of their own group.
    QStringList expected = args({QStringLiteral("-Dfile.encoding=UTF-8"), QStringLiteral("-Xrs"),
                                 QStringLiteral("-Xmx64m"), QStringLiteral("-Dx=\"y z\""),
                                 QStringLiteral("indexsock.SocketServer"), QStringLiteral("-p"),
                                 QString::number(port), QStringLiteral("-t"), msTrace, QStringLiteral("-l"),
                                 QStringLiteral("NORMAL"), QStringLiteral("-a"), msMonitor, QStringLiteral("-k"),
                                 token, QStringLiteral("-r"), moDir.path(), QStringLiteral("server one"),
                                 QStringLiteral("")});
    // Both are derived from the path of the executable: for jdk/bin/java, PATH becomes jdk/bin and
    // JAVA_HOME its parent, jdk. The class path travels in the environment and not on the command
    // line.
    expected << QStringLiteral("env:JAVA_HOME=") + moDir.filePath(QStringLiteral("jdk"))
             << QStringLiteral("env:PATH=") + moDir.filePath(QStringLiteral("jdk/bin"))
             << QStringLiteral("env:CLASSPATH=/opt/a.jar:/opt/b.jar");
    EXPECT_EQ(report(lucene), expected);
    EXPECT_EQ(lucene.error(), Quarn::Spawn::eSpawnOk);
    // The monitor file and the token file are private to their owner; the token is new at each start.
    EXPECT_EQ(QFileInfo(msMonitor).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(token).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile first(token);
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    QByteArray const firstToken = first.readAll();
    // Two hex digits for each byte, so 64 characters stand for 32 bytes.
    EXPECT_EQ(firstToken.size(), 64);
    // fromHex() skips characters that are not hex digits and toHex() writes lower case, so the
    // round trip reproduces the text only if it consists of lower case hex digits throughout.
    EXPECT_EQ(QByteArray::fromHex(firstToken).toHex(), firstToken);
    SpawnLucene again;
    // A different monitor is needed because the first object still exists and holds its own. The
    // port can be used again, since the echo program never listens on it.
    ASSERT_TRUE(again.spawn(QStringLiteral("lucene.cfg"), port, TraceNormal, moDir.filePath(QStringLiteral("m2")), {},
                            {}));
    // Called for the wait alone: the second child has ended before the files are looked at.
    report(again);
    QFile second(token);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_NE(second.readAll(), firstToken);
    // Making the token must not leave a lock file next to it.
    EXPECT_FALSE(QFileInfo::exists(token + QStringLiteral(".lock")));
}

TEST_F(SpawnLuceneTest, WithoutMonitorNoFileAndNoOption)
{
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    unsigned const port = freeListenPort();
    SpawnLucene lucene;
    // Without a monitor the roots must be given.
    EXPECT_FALSE(lucene.spawn(QStringLiteral("lucene.cfg"), port, TraceTesting, QString(), {}, {}));
    // The same object is used again after its failed start. The full comparison below shows that
    // nothing of that attempt remains on the command line.
    lucene.indexRoots({QStringLiteral("/srv/index one"), QStringLiteral("/srv/two")});
    ASSERT_TRUE(lucene.spawn(QStringLiteral("lucene.cfg"), port, TraceTesting, QString(), {}, {}));
    // There is no "-a" without a monitor, and each root gets an "-r" of its own.
    QStringList expected = args({QStringLiteral("-Dfile.encoding=UTF-8"), QStringLiteral("-Xrs"),
                                 QStringLiteral("indexsock.SocketServer"), QStringLiteral("-p"), QString::number(port),
                                 QStringLiteral("-t"), msTrace, QStringLiteral("-l"), QStringLiteral("NONE"),
                                 QStringLiteral("-k"), SpawnLucene::tokenPath(port), QStringLiteral("-r"),
                                 QStringLiteral("/srv/index one"), QStringLiteral("-r"), QStringLiteral("/srv/two")});
    // Without a configured class path the variable is handed over empty and not left out, so the
    // child does not see a CLASSPATH from the test's environment.
    expected << QStringLiteral("env:JAVA_HOME=") + moDir.filePath(QStringLiteral("jdk"))
             << QStringLiteral("env:PATH=") + moDir.filePath(QStringLiteral("jdk/bin"))
             << QStringLiteral("env:CLASSPATH=");
    EXPECT_EQ(report(lucene), expected);
    EXPECT_FALSE(QFileInfo::exists(msMonitor));
}

TEST_F(SpawnLuceneTest, DebugLevelGivesVerbose)
{
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    SpawnLucene lucene;
    lucene.indexRoots({msHome});
    ASSERT_TRUE(lucene.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceDebug, QString(), {}, {}));
    QStringList const lines = report(lucene);
    // Guards the two lookups below. Counted from 0, the lines are two Java options, the class
    // name, "-p" with the port, "-t" with the directory, and then "-l" at 7 with its word at 8.
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines[7], QStringLiteral("arg:-l"));
    EXPECT_EQ(lines[8], QStringLiteral("arg:VERBOSE"));
}

// For a program directly under "/" the directory is the root, which has no parent to serve as
// JAVA_HOME. That is only traced; the start goes on and fails because the program does not exist,
// hence the error as the last line.
TEST_F(SpawnLuceneTest, JavaDirectlyUnderTheRootHasNoHome)
{
    writeConfig(QStringLiteral("lucene.cfg"), QStringLiteral("/quarn-no-such-java"), QString());
    QString const base = moDir.filePath(QStringLiteral("trace"));
    Quarn::Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
    // The normal level lets the messages about the paths through. It is set for the trace of the
    // test and is separate from the level passed to spawn(), which is meant for the server.
    Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceSpawn));
    SpawnLucene lucene;
    lucene.indexRoots({msHome});
    EXPECT_FALSE(lucene.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceDebug, QString(), {}, {}));
    QStringList const lines = TraceTestHelpers::readLines(base + QStringLiteral(".tra"));
    QString const text = lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(text.contains(QStringLiteral("Java bin directory has no parent"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Java path:  '/'"))) << text.toStdString();
    EXPECT_TRUE(lines.last().contains(QStringLiteral("Error starting Lucene SocketServer. Java not found")));
}

TEST_F(SpawnLuceneTest, Failures)
{
    QString const base = moDir.filePath(QStringLiteral("trace"));
    Quarn::Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
    Quarn::Trace::setLevel(TraceAlways, unsigned(Quarn::eTraceSpawn));
    // Reads the file anew on each call, so every check sees the message of the start that failed
    // last. All the failures in this test write to the one trace file.
    auto lastLine = [&base] { return TraceTestHelpers::readLines(base + QStringLiteral(".tra")).last(); };

    // A configuration file that cannot be parsed.
    QString const broken = FixedPath::config() + QStringLiteral("/broken.cfg");
    // No configuration has been saved yet in this test, so the directory may not exist.
    ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    {
        // The block closes the file, and so writes it out, before spawn() tries to parse it.
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<not xml");
    }
    SpawnLucene first;
    EXPECT_FALSE(first.spawn(QStringLiteral("broken.cfg"), freeListenPort(), TraceNormal, msMonitor, {}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Invalid config file"))) << lastLine().toStdString();
    // The configuration is read before the monitor is touched, so a broken one leaves no monitor
    // file behind.
    EXPECT_FALSE(QFileInfo::exists(msMonitor));

    // No Java executable configured.
    writeConfig(QStringLiteral("nojava.cfg"), QString(), QString());
    SpawnLucene second;
    // The starts without a monitor are given a root, so that they get as far as the error they are
    // meant to show and do not stop at the missing root.
    second.indexRoots({msHome});
    EXPECT_FALSE(second.spawn(QStringLiteral("nojava.cfg"), freeListenPort(), TraceNormal, QString(), {}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Error starting Lucene SocketServer. Java not found")));
    EXPECT_FALSE(second);

    // A null server argument.
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    SpawnLucene third;
    third.indexRoots({msHome});
    // The braces hold a list with one null string, not an empty list. The code from addArgument()
    // stays readable through error(), so a caller can tell this from a start that the system
    // refused.
    EXPECT_FALSE(third.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, QString(), {QString()}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Cannot add application argument")));
    EXPECT_EQ(third.error(), Quarn::Spawn::eSpawnNullString);
    SpawnLucene fourth;
    fourth.indexRoots({msHome});
    EXPECT_FALSE(fourth.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, QString(), {}, {QString()}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Cannot add Java argument")));

    // No index root: neither given nor an alive monitor to take it from.
    SpawnLucene rootless;
    EXPECT_FALSE(rootless.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, QString(), {}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Error starting SocketServer. No index root")));
    SpawnLucene nullRoot;
    // A null root in the list is an error of its own and is not treated like a list without roots.
    nullRoot.indexRoots({QString()});
    EXPECT_FALSE(nullRoot.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, QString(), {}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Cannot add index root")));

    // A monitor path that is a symbolic link is not followed.
    QString const target = moDir.filePath(QStringLiteral("target"));
    // The link points to a file that does not exist. Opening it in the usual way with creation
    // would make that file, and its absence at the end shows that the link was not followed.
    ASSERT_TRUE(QFile::link(target, msMonitor));
    SpawnLucene fifth;
    EXPECT_FALSE(fifth.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, msMonitor, {}, {}));
    EXPECT_TRUE(lastLine().contains(QStringLiteral("Failed to open alive monitor")));
    EXPECT_FALSE(QFileInfo::exists(target));
}

// The monitor belongs to the SpawnLucene objects and not to the child: the echo program may long
// have ended, and a second start is still refused while the first object exists.
TEST_F(SpawnLuceneTest, SecondStarterWithTheSameMonitorFailsWhileTheFirstLives)
{
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    auto first = std::make_unique<SpawnLucene>();
    ASSERT_TRUE(first->spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, msMonitor, {}, {}));
    {
        // A copy shares the lock: it does not release it when it goes.
        SpawnLucene copy(*first);
    }
    // The echo program does not listen, so the port cannot be the reason for this refusal; it
    // comes from the monitor.
    SpawnLucene second;
    EXPECT_FALSE(second.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, msMonitor, {}, {}));
    EXPECT_FALSE(second);
    // The last object sharing the lock goes here, and the same monitor is free for the next start.
    first.reset();
    SpawnLucene third;
    EXPECT_TRUE(third.spawn(QStringLiteral("lucene.cfg"), freeListenPort(), TraceNormal, msMonitor, {}, {}));
}

TEST_F(SpawnLuceneTest, PortHeldByAnotherProgramGetsNoServer)
{
    QString const base = moDir.filePath(QStringLiteral("trace"));
    Quarn::Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
    Quarn::Trace::setLevel(TraceAlways, unsigned(Quarn::eTraceSpawn));
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    // Nothing listens on this port at first; holdPort() takes it before the start under test is
    // made.
    unsigned const port = freeListenPort();
    QProcess holder;
    ASSERT_NO_FATAL_FAILURE(holdPort(holder, port));

    SpawnLucene held;
    EXPECT_FALSE(held.spawn(QStringLiteral("lucene.cfg"), port, TraceNormal, msMonitor, {}, {}));
    EXPECT_FALSE(held);
    // The description contains the pid of the listener, so it must be the script started above and
    // not just some program.
    EXPECT_TRUE(held.portHolder().contains(QStringLiteral("(pid %1, uid").arg(holder.processId())))
        << held.portHolder().toStdString();
    // The refusal is also the last line of the trace, where whoever runs the starter can read who
    // has the port.
    QStringList const lines = TraceTestHelpers::readLines(base + QStringLiteral(".tra"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains(QStringLiteral("is held by"))) << lines.last().toStdString();
    // No token was made for the port, and no server started.
    EXPECT_FALSE(QFileInfo::exists(SpawnLucene::tokenPath(port)));
    EXPECT_FALSE(QFileInfo::exists(msReport));

    // The script ends when its input closes, which frees the port for the second attempt.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(WAIT_MS));
    // The failed start keeps the alive monitor, as any failed start does; its
    // next start lets it go first.
    EXPECT_TRUE(held.spawn(QStringLiteral("lucene.cfg"), port, TraceNormal, msMonitor, {}, {}));
    // A successful start clears the description that the failed one left in the same object.
    EXPECT_TRUE(held.portHolder().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(SpawnLucene::tokenPath(port)));
}

// The listener of a port is the recorded process when it names it, or when
// it names none while that process runs.
TEST(SpawnLuceneRecorded, AListenerIsTheRecordedProcessWhenItNamesItOrNoneWhileItRuns)
{
    unsigned const self = static_cast<unsigned>(QCoreApplication::applicationPid());
    // Above any process id the system gives.
    unsigned const gone = 0x7ffffff0u;
    // Pid 0 means unknown on either side. An unnamed listener counts as the recorded process only
    // while that process runs: self with 0 is true, gone with 0 is false. If both name the same
    // pid, that is enough, even for a process that is gone; 0 with 0 is no record at all.
    struct Case {
        unsigned recorded;
        unsigned holder;
        bool expected;
    } const cases[] = {{self, self, true}, {self, 0, true}, {self, self + 1, false},
                       {gone, 0, false},   {gone, gone, true}, {0, 0, false}};
    for (Case const& each : cases) {
        Quarn::Platform::LoopbackListenerS listener;
        listener.muiPid = each.holder;
        EXPECT_EQ(SpawnLucene::isRecordedListener(each.recorded, listener), each.expected)
            << each.recorded << " " << each.holder;
    }
}

// A server of an earlier start that is ending names no program any more
// while it still holds its port: the port names it, and the next start waits
// for its end instead of taking it for another program. A holder that the
// file does not name is still refused (above).
TEST_F(SpawnLuceneTest, AnEndingServerTheMonitorNamesIsWaitedForOnItsPort)
{
    writeConfig(QStringLiteral("lucene.cfg"), msJava, QString());
    unsigned const port = freeListenPort();
    QProcess holder;
    ASSERT_NO_FATAL_FAILURE(holdPort(holder, port));
    {
        // Writes the script's pid the way a start leaves its child's pid in the file; the check at
        // the end of this test reads such a number back. The block closes the file before it is
        // used.
        QFile monitor(msMonitor);
        ASSERT_TRUE(monitor.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_GT(monitor.write(QByteArray::number(holder.processId())), 0);
    }
    unsigned const pid = static_cast<unsigned>(holder.processId());
    // recordedPid() only reads the number. recordedServer() wants proof: the pid belongs to a
    // Python script, which gives 0 without a port, but the script is accepted for the port it
    // listens on. For the port after it, the answer is 0 again.
    EXPECT_EQ(SpawnLucene::recordedPid(msMonitor), pid);
    EXPECT_EQ(SpawnLucene::recordedServer(msMonitor), 0u);
    EXPECT_EQ(SpawnLucene::recordedServer(msMonitor, port), pid);
    EXPECT_EQ(SpawnLucene::recordedServer(msMonitor, port + 1), 0u);

    // The holder ends once the start waits for it, as the trace of the
    // starting thread says.
    QString const base = moDir.filePath(QStringLiteral("starter"));
    SpawnLucene next;
    // Written by the starting thread and read by this one, hence atomic. The result is stored
    // before done is set, so it is already valid for whoever sees done.
    std::atomic<bool> started = false;
    std::atomic<bool> done = false;
    // The start blocks while it waits for the holder, and the holder is ended by this thread, so
    // the two cannot run one after the other in a single thread.
    std::thread starter([&]() {
        Quarn::Trace trace;
        trace.file(base, 0, 0, Quarn::Trace::eTraceFileText);
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceSpawn));
        started = next.spawn(QStringLiteral("lucene.cfg"), port, TraceNormal, msMonitor, {}, {});
        done = true;
    });
    auto const waits = [&base]() {
        for (QString const& line : TraceTestHelpers::readLines(base + QStringLiteral(".tra"))) {
            if (line.contains(QStringLiteral("Wait for the server of an earlier start to end")))
                return true;
        }
        return false;
    };
    QDeadlineTimer const deadline(WAIT_MS);
    // Ends when the message appears, when the start returns without having waited, or when the
    // time is up; the check that follows tells the first from the other two.
    while (!done && !waits() && !deadline.hasExpired())
        QThread::msleep(20);
    // Only EXPECT may be used until join(): an ASSERT would return and destroy a joinable thread,
    // which terminates the program.
    EXPECT_TRUE(waits());
    // Only now, after the start was seen waiting, may the holder end; closing its input earlier
    // could free the port before the start looked at it.
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(WAIT_MS));
    starter.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(next.portHolder().isEmpty()) << next.portHolder().toStdString();
    QFile monitor(msMonitor);
    ASSERT_TRUE(monitor.open(QIODevice::ReadOnly));
    // The file holds the pid of the new child and nothing else, so the number of the earlier
    // server was replaced and not added to.
    EXPECT_EQ(monitor.readAll(), QByteArray::number(next.getOSPid()));
}

// The real server: it answers on its port, and stops once the alive-monitor
// file is let go.
TEST_F(SpawnLuceneTest, SearchServerAnswersAndStopsWithItsStarter)
{
#if !defined(QUARN_JAVA_EXECUTABLE) || !defined(QUARN_SEARCHSERVER_CLASSPATH)
    GTEST_SKIP() << "the search server is not built";
#else
    writeConfig(QStringLiteral("lucene.cfg"), QStringLiteral(QUARN_JAVA_EXECUTABLE),
                QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH));
    // A port that is free now; the server binds it itself.
    unsigned const port = freeListenPort();
    ASSERT_NE(port, 0u);
    // Held by pointer because the object has to go in the middle of the test, while its process is
    // still being watched.
    auto lucene = std::make_unique<SpawnLucene>();
    ASSERT_TRUE(lucene->spawn(QStringLiteral("lucene.cfg"), port, TraceAlways, msMonitor, {}, {}));
    // A share of the process handle of its own, so that the server's end can be waited for after
    // the SpawnLucene object is gone.
    boost::shared_ptr<Quarn::Handle> const process = lucene->getOSHandle();

    SpawnLucene second;
    // The next port is used, so that the running server's port cannot be what stops this start;
    // the shared monitor is.
    EXPECT_FALSE(second.spawn(QStringLiteral("lucene.cfg"), port + 1, TraceAlways, msMonitor, {}, {}));

    bool connected = false;
    QDeadlineTimer const deadline(WAIT_MS);
    // Java needs time before it listens, so connecting is tried again until the deadline. The
    // check on alive() ends the loop early if the server has stopped, instead of using up the
    // whole time.
    while (!connected && !deadline.hasExpired() && lucene->alive()) {
        // A new socket for each attempt, so that nothing of a failed connection remains.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        connected = socket.waitForConnected(1000);
        if (!connected)
            QThread::msleep(100);
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(lucene->alive());

    // Lets go of the monitor and with it the lock. The test sends no signal and closes no stream;
    // the server has to notice by itself and end within the time limit.
    lucene.reset();
    EXPECT_TRUE(process->waitForExit(WAIT_MS));
#endif
}
