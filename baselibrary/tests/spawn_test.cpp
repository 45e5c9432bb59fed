/*
 * Starts real child processes through Spawn and compares what they print with what was configured.
 * Most cases run the program at ECHOARGS, which reports its arguments and, when QUARN_ECHO_
 * variables ask for it, its input, environment, descriptors, directory or user. A Spawn is set up
 * first, then started, and only then are its pipe streams fetched; the test owns each stream it
 * gets and closes it. The account cases at the end share a fixture that keeps trace and PAM rules
 * in a temporary directory, and what they expect depends on whether the tests run as root.
 */
#include "baselibrary/spawn.h"

#include "baselibrary/trace.h"
#include "platform/processapi.h"
#include "tracetesthelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Quarn::Handle;
using Quarn::Spawn;

namespace {

QString const ECHOARGS = QStringLiteral(QUARN_ECHOARGS);
// Upper limit for a wait on a child, in milliseconds; a wait returns as soon as the child ends, so
// only a hanging child costs the full time.
constexpr int WAIT_MS = 20000;

// Everything the stream gives until its end; the stream is closed.
QStringList readAll(FILE* stream)
{
    // The bytes are collected first and decoded once at the end: a multibyte character may be
    // split between two reads of 4096 bytes and would be damaged if each read were decoded alone.
    QByteArray bytes;
    char buffer[4096];
    size_t got;
    // The end comes only when the last holder of the pipe's write end has closed it, so this loop
    // also waits for the child to finish its output.
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        bytes.append(buffer, static_cast<qsizetype>(got));
    std::fclose(stream);
    QStringList lines = QString::fromLocal8Bit(bytes).split(QLatin1Char('\n'));
    // Output that ends in a newline splits into one empty string too many: "a\nb\n" gives a, b and
    // an empty one. No output at all gives a single empty string, so a silent child yields an
    // empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Starts echoargs with pipe output and returns what it printed.
QStringList runAndRead(Spawn& spawn)
{
    // The pipe has to be asked for before spawn(), which connects the child's output.
    spawn.setPipeOutput();
    // The ASSERT macros need a function that returns void, so failures come back as marker lines.
    // No expected list contains them, and the comparison in the caller then fails and shows the
    // cause.
    if (!spawn.spawn())
        return {QStringLiteral("<spawn failed>")};
    FILE* const output = spawn.getPipeOutputHandle();
    if (output == nullptr)
        return {QStringLiteral("<no output stream>")};
    // Reading comes before waiting: a child that fills the pipe blocks until somebody reads, and
    // would never end if it were waited for first.
    QStringList const lines = readAll(output);
    spawn.getOSHandle()->waitForExit(WAIT_MS);
    return lines;
}

// A failed ASSERT leaves only this helper, not the test that called it. The file is closed, and so
// flushed, when the function returns; callers can use it at once.
void writeFile(QString const& path, QByteArray const& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// The values of an object that was never started. Tests of failed starts look for the same ones,
// pid 0, a null handle and null streams, to show that nothing half made stays behind.
TEST(Spawn, NewObjectIsEmpty)
{
    Spawn spawn;
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOk);
    EXPECT_EQ(spawn.getOSPid(), 0u);
    EXPECT_FALSE(spawn.getOSHandle());
    EXPECT_FALSE(spawn.alive());
    EXPECT_FALSE(spawn);
    EXPECT_EQ(spawn.getPipeInputHandle(), nullptr);
    EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
}

// A missing program is noticed by spawn() and gets the same code as a path that setProgram()
// refuses.
TEST(Spawn, SpawnWithoutProgramFailsWithBadPath)
{
    Spawn spawn;
    spawn.addArgument(QStringLiteral("x"));
    EXPECT_FALSE(spawn.spawn());
    EXPECT_EQ(spawn.error(), Spawn::eSpawnBadPath);
    EXPECT_EQ(spawn.getOSPid(), 0u);
    EXPECT_FALSE(spawn.getOSHandle());
}

// A refused path must leave the object usable. Each case sets a good program, then offers a bad
// path, and runs the object: the echo program prints nothing when it has no arguments, so an empty
// list proves that it ran, while a failed start would give a marker line.
TEST(Spawn, SetProgramRefusals)
{
    QTemporaryDir dir;
    QString const plain = dir.filePath(QStringLiteral("plain.txt"));
    writeFile(plain, "not a program");
    struct Case {
        QString path;
        Spawn::ErrorE error;
    };
    // Null and empty strings share one code. A relative path, a directory, a missing file and a
    // file without execute permission share the other.
    Case const cases[] = {
        {QString(), Spawn::eSpawnEmptyString},
        {QStringLiteral(""), Spawn::eSpawnEmptyString},
        {QStringLiteral("bin/true"), Spawn::eSpawnBadPath},
        {dir.path(), Spawn::eSpawnBadPath},
        {dir.filePath(QStringLiteral("missing")), Spawn::eSpawnBadPath},
        {plain, Spawn::eSpawnBadPath},
    };
    for (Case const& c : cases) {
        // A new object for each case, because the error code is kept and would otherwise carry
        // over from the case before.
        Spawn spawn;
        ASSERT_TRUE(spawn.setProgram(ECHOARGS));
        EXPECT_FALSE(spawn.setProgram(c.path)) << c.path.toStdString();
        EXPECT_EQ(spawn.error(), c.error) << c.path.toStdString();
        // The earlier program stays.
        EXPECT_EQ(runAndRead(spawn), QStringList()) << c.path.toStdString();
    }
}

// Every setter gets an object of its own, since the first error stays in place and would hide
// whether the next setter reported anything.
TEST(Spawn, EmptyStringsAreRefused)
{
    Spawn spawn;
    EXPECT_FALSE(spawn.setAccount(QString()));
    EXPECT_EQ(spawn.error(), Spawn::eSpawnEmptyString);
    Spawn second;
    EXPECT_FALSE(second.setQualifier(QStringLiteral("")));
    EXPECT_EQ(second.error(), Spawn::eSpawnEmptyString);
    Spawn third;
    EXPECT_FALSE(third.setWorkingDirectory(QString()));
    EXPECT_EQ(third.error(), Spawn::eSpawnEmptyString);
    Spawn fourth;
    EXPECT_FALSE(fourth.setStdin(QString()));
    EXPECT_EQ(fourth.error(), Spawn::eSpawnEmptyString);
    Spawn fifth;
    EXPECT_FALSE(fifth.addEnvironment(QString(), QStringLiteral("v")));
    EXPECT_EQ(fifth.error(), Spawn::eSpawnEmptyString);
    EXPECT_EQ(fifth.environmentCount(), 0u);
    // Only the name of a variable must not be empty. A null value is accepted and counts as an
    // entry, while the refused call before left the count at 0.
    EXPECT_TRUE(fifth.addEnvironment(QStringLiteral("NAME"), QString()));
    EXPECT_EQ(fifth.environmentCount(), 1u);
    // A later success does not reset the code.
    EXPECT_EQ(fifth.error(), Spawn::eSpawnEmptyString);
}

// These checks are made by the setter, before any start. That the file can still disappear
// afterwards is covered by StdinFileGoneBeforeSpawnFailsWithOpenStdin.
TEST(Spawn, SetStdinRefusals)
{
    QTemporaryDir dir;
    Spawn spawn;
    EXPECT_FALSE(spawn.setStdin(QStringLiteral("relative.txt")));
    EXPECT_EQ(spawn.error(), Spawn::eSpawnBadPath);
    Spawn second;
    EXPECT_FALSE(second.setStdin(dir.path()));
    EXPECT_EQ(second.error(), Spawn::eSpawnBadPath);
    Spawn third;
    EXPECT_FALSE(third.setStdin(dir.filePath(QStringLiteral("missing"))));
    EXPECT_EQ(third.error(), Spawn::eSpawnBadPath);
    if (::geteuid() != 0) {
        // Root reads every file, so only another user can meet this refusal.
        QString const locked = dir.filePath(QStringLiteral("locked"));
        writeFile(locked, "x");
        // The file exists and is a regular one, but its owner may only write it; that separates
        // the code for an unreadable file from the one for a bad path.
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        Spawn fourth;
        EXPECT_FALSE(fourth.setStdin(locked));
        EXPECT_EQ(fourth.error(), Spawn::eSpawnNotReadable);
    }
}

// Each argument must reach the child as exactly one entry, with no splitting, unquoting or
// expansion: "$HOME" and "*" arrive as typed, and an empty string arrives as an argument of its
// own.
TEST(Spawn, ArgumentsArriveUnchanged)
{
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("-p")));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("")));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("with  two blanks")));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("\"quoted\" and 'single")));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("'open quote")));
    EXPECT_TRUE(spawn.addArgument(QStringLiteral("back\\slash $HOME *")));
    // As an argument a bool is written in lower case; addEnvironment() writes it in upper case, as
    // the FALSE in EnvironmentReachesChildOnly shows.
    EXPECT_TRUE(spawn.addArgument(true));
    EXPECT_TRUE(spawn.addArgument(false));
    EXPECT_TRUE(spawn.addArgument(30305u));
    EXPECT_TRUE(spawn.addArgument(-42));
    // The largest unsigned 64-bit value; a detour through a signed type would turn it into -1.
    EXPECT_TRUE(spawn.addArgument(18446744073709551615ull));
    // The smallest signed 64-bit value, written as a subtraction because the literal
    // 9223372036854775808 does not fit into long long, and the minus sign is applied only after
    // the literal is read.
    EXPECT_TRUE(spawn.addArgument(-9223372036854775807ll - 1));
    // Null is refused although the empty string above was accepted. Thirteen calls were made,
    // twelve succeeded, and so the count is 12.
    EXPECT_FALSE(spawn.addArgument(QString()));
    EXPECT_EQ(spawn.error(), Spawn::eSpawnNullString);
    EXPECT_EQ(spawn.argumentCount(), 12u);

    QStringList const expected = {
        QStringLiteral("arg:-p"),
        QStringLiteral("arg:"),
        QStringLiteral("arg:with  two blanks"),
        QStringLiteral("arg:\"quoted\" and 'single"),
        QStringLiteral("arg:'open quote"),
        QStringLiteral("arg:back\\slash $HOME *"),
        QStringLiteral("arg:true"),
        QStringLiteral("arg:false"),
        QStringLiteral("arg:30305"),
        QStringLiteral("arg:-42"),
        QStringLiteral("arg:18446744073709551615"),
        QStringLiteral("arg:-9223372036854775808"),
    };
    // The error code left by the refused null argument does not keep the object from starting.
    EXPECT_EQ(runAndRead(spawn), expected);
    // The child has ended by now, yet the object still converts to true and keeps its pid: the
    // conversion tells that a start succeeded, not that the child lives.
    EXPECT_TRUE(spawn);
    EXPECT_NE(spawn.getOSPid(), 0u);
}

// The input pipe holds the child in place: it cannot end before the test closes the stream, so the
// checks on a living child do not depend on timing.
TEST(Spawn, ExitCodeAndAliveness)
{
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_STDIN"), true);
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_EXIT"), 7);
    spawn.setPipeInput();
    ASSERT_TRUE(spawn.spawn());
    // The child reads its input until the end, so it lives until we close it.
    EXPECT_TRUE(spawn.alive());
    unsigned code = 0;
    // For a running child the call succeeds and delivers STILL_ACTIVE, so a caller must look at
    // the code and not only at the return value.
    EXPECT_TRUE(spawn.exitCode(code));
    EXPECT_EQ(code, Handle::STILL_ACTIVE);
    // A timeout of 0 only asks for the state and returns false at once while the child runs.
    EXPECT_FALSE(spawn.getOSHandle()->waitForExit(0));

    // The first call hands the stream over and the next one returns null; whoever fetched it must
    // close it, exactly once.
    FILE* const input = spawn.getPipeInputHandle();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(spawn.getPipeInputHandle(), nullptr);
    // Closing the only write end gives the child its end of input, upon which it ends with the 7
    // set above.
    std::fclose(input);
    ASSERT_TRUE(spawn.getOSHandle()->waitForExit(WAIT_MS));
    EXPECT_TRUE(spawn.exitCode(code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(spawn.alive());
    // The code stays readable once the child has been collected.
    EXPECT_TRUE(spawn.getOSHandle()->exitCode(code));
    EXPECT_EQ(code, 7u);
}

// Standard error shares the pipe of standard output, so the "err:" line arrives in the same
// stream, after the echoed input.
TEST(Spawn, PipesCarryInputAndMergedOutput)
{
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addArgument(QStringLiteral("a"));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_STDIN"), 1);
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_STDERR"), QStringLiteral("oops"));
    spawn.setPipeInput();
    spawn.setPipeOutput();
    ASSERT_TRUE(spawn.spawn());
    FILE* const input = spawn.getPipeInputHandle();
    FILE* const output = spawn.getPipeOutputHandle();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
    // Writing everything before reading anything works only because the text is short. With more
    // than the pipes can hold, the child would block on its output while the test blocks on its
    // input.
    std::fputs("first line\nsecond line\n", input);
    // fclose() flushes the buffered text and ends the child's input; without it readAll() would
    // wait for a child that is itself still waiting.
    std::fclose(input);
    QStringList const expected = {QStringLiteral("arg:a"), QStringLiteral("in:first line"),
                                  QStringLiteral("in:second line"), QStringLiteral("err:oops")};
    EXPECT_EQ(readAll(output), expected);
}

TEST(Spawn, EnvironmentReachesChildOnly)
{
    // A null array means that the variable was not set, which is different from set and empty; the
    // restoring code at the end relies on this.
    QByteArray const saved = qgetenv("QUARN_SPAWN_TEST_OLD");
    qputenv("QUARN_SPAWN_TEST_OLD", "before");
    // Removed here so that the check after the run can tell whether the child's entry got into the
    // test's own environment.
    qunsetenv("QUARN_SPAWN_TEST_NEW");

    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    // The child reports the names in this order, which is why the expected list starts with
    // QUARN_SPAWN_TEST_OLD and not with the entry added first.
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_NAMES"),
                         QStringLiteral("QUARN_SPAWN_TEST_OLD,QUARN_SPAWN_TEST_NEW,QUARN_SPAWN_TEST_EMPTY,"
                                        "QUARN_SPAWN_TEST_FLAG,QUARN_SPAWN_TEST_ABSENT"));
    spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_OLD"), QStringLiteral("first"));
    spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_NEW"), QStringLiteral("a value with = and blanks"));
    spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_OLD"), QStringLiteral("second"));
    // A null value sets the variable to nothing but does not unset it: the child prints "env:"
    // with an empty value here, and "unset:" for the name that was never added.
    spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_EMPTY"), QString());
    spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_FLAG"), false);
    // Entries are counted as added: QUARN_SPAWN_TEST_OLD was given twice and counts twice, though
    // the child sees only the last value, "second".
    EXPECT_EQ(spawn.environmentCount(), 6u);

    QStringList const expected = {
        QStringLiteral("env:QUARN_SPAWN_TEST_OLD=second"),
        QStringLiteral("env:QUARN_SPAWN_TEST_NEW=a value with = and blanks"),
        QStringLiteral("env:QUARN_SPAWN_TEST_EMPTY="),
        QStringLiteral("env:QUARN_SPAWN_TEST_FLAG=FALSE"),
        QStringLiteral("unset:QUARN_SPAWN_TEST_ABSENT"),
    };
    EXPECT_EQ(runAndRead(spawn), expected);
    EXPECT_EQ(qgetenv("QUARN_SPAWN_TEST_OLD"), QByteArray("before"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("QUARN_SPAWN_TEST_NEW"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("QUARN_SPAWN_TEST_EMPTY"));

    if (saved.isNull())
        qunsetenv("QUARN_SPAWN_TEST_OLD");
    else
        qputenv("QUARN_SPAWN_TEST_OLD", saved);
}

// All threads set the same variable, each to its own number. If the entries passed through the
// environment of the whole process, a child could pick up the number of another thread.
TEST(Spawn, SpawnsOnSeveralThreadsSeeOnlyTheirOwnEntries)
{
    constexpr int THREADS = 4;
    // Sized in advance: each thread writes only its own element and the vector never grows, so no
    // lock is needed.
    std::vector<QStringList> results(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([i, &results] {
            Spawn spawn;
            spawn.setProgram(ECHOARGS);
            spawn.addEnvironment(QStringLiteral("QUARN_ECHO_NAMES"), QStringLiteral("QUARN_SPAWN_TEST_THREAD"));
            spawn.addEnvironment(QStringLiteral("QUARN_SPAWN_TEST_THREAD"), i);
            results[static_cast<size_t>(i)] = runAndRead(spawn);
        });
    }
    // Joining makes the results visible to this thread, and it must precede the end of the vector,
    // since destroying a joinable std::thread terminates the program.
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(results[static_cast<size_t>(i)], QStringList{QStringLiteral("env:QUARN_SPAWN_TEST_THREAD=%1").arg(i)});
}

// The later of the two calls wins, in both orders.
TEST(Spawn, StdinFileAndPipeInputReplaceEachOther)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("input.txt"));
    writeFile(path, "from the file\n");

    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_STDIN"), 1);
    spawn.setPipeInput();
    // Replaces the pipe asked for before: the child reads the file, and after the start there is
    // no input stream to fetch.
    ASSERT_TRUE(spawn.setStdin(path));
    EXPECT_EQ(runAndRead(spawn), QStringList{QStringLiteral("in:from the file")});
    EXPECT_EQ(spawn.getPipeInputHandle(), nullptr);

    Spawn other;
    ASSERT_TRUE(other.setProgram(ECHOARGS));
    other.addEnvironment(QStringLiteral("QUARN_ECHO_STDIN"), 1);
    ASSERT_TRUE(other.setStdin(path));
    // Replaces the file. Nothing is read back here; that a stream exists and that the child ends
    // once it is closed show that the pipe was used.
    other.setPipeInput();
    ASSERT_TRUE(other.spawn());
    FILE* const input = other.getPipeInputHandle();
    ASSERT_NE(input, nullptr);
    std::fclose(input);
    EXPECT_TRUE(other.getOSHandle()->waitForExit(WAIT_MS));
}

// With neither file nor pipe given, the child meets the end of input at once, instead of waiting
// on the input of the test program. The "done" argument proves that it ran.
TEST(Spawn, WithoutInputTheChildReadsNothing)
{
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_STDIN"), 1);
    spawn.addArgument(QStringLiteral("done"));
    EXPECT_EQ(runAndRead(spawn), QStringList{QStringLiteral("arg:done")});
}

TEST(Spawn, StdinFileGoneBeforeSpawnFailsWithOpenStdin)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("input.txt"));
    writeFile(path, "x\n");
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    ASSERT_TRUE(spawn.setStdin(path));
    // Output is asked for as well, so that the failed start can be checked for leaving no stream
    // behind.
    spawn.setPipeOutput();
    // Removed after setStdin() accepted it: the file is opened again at spawn(), and a failure
    // there has a code of its own.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(spawn.spawn());
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOpenStdin);
    EXPECT_EQ(spawn.getOSPid(), 0u);
    EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
}

TEST(Spawn, WorkingDirectory)
{
    QTemporaryDir dir;
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_CWD"), 1);
    ASSERT_TRUE(spawn.setWorkingDirectory(dir.path()));
    // The child reports its directory with symbolic links resolved, while the temporary path may
    // contain some; canonicalPath() makes the two comparable.
    EXPECT_EQ(runAndRead(spawn), QStringList{QStringLiteral("cwd:") + QDir(dir.path()).canonicalPath()});
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOk);
}

// setWorkingDirectory() accepts a directory that does not exist, and the start fails later with
// the code still eSpawnOk. Callers must therefore go by the result of spawn() and not by error()
// alone.
TEST(Spawn, MissingWorkingDirectoryFailsTheStartWithoutCode)
{
    QTemporaryDir dir;
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    ASSERT_TRUE(spawn.setWorkingDirectory(dir.filePath(QStringLiteral("missing"))));
    spawn.setPipeOutput();
    EXPECT_FALSE(spawn.spawn());
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOk);
    EXPECT_EQ(spawn.getOSPid(), 0u);
    EXPECT_FALSE(spawn.getOSHandle());
    EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
}

TEST(Spawn, ProgramThatCannotRunFailsTheStart)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("garbage"));
    // The literal is in two parts because a hexadecimal escape takes in every hex digit that
    // follows, and E is one. The length is 1 + 11 = 12 bytes.
    writeFile(path, QByteArray("\x7f" "ELF garbage", 12));
    // The execute permission gets the file past setProgram(), so that the failure happens only
    // when the system tries to run it.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(path));
    EXPECT_FALSE(spawn.spawn());
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOk);
    EXPECT_FALSE(spawn);
}

// The leaked descriptor must stay open until the child has reported, and the test's own pipe ends
// must not show up in the child either.
TEST(Spawn, ChildGetsOnlyItsStandardDescriptors)
{
    // A descriptor that is not closed on exec, as another library might leave.
    int const leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_FDS"), 1);
    spawn.setPipeInput();
    QStringList lines = runAndRead(spawn);
    ::close(leaked);
    // The order in which descriptors are listed is not part of the check.
    lines.sort();
    EXPECT_EQ(lines, (QStringList{QStringLiteral("fd:0"), QStringLiteral("fd:1"), QStringLiteral("fd:2")}));
}

TEST(Spawn, CopiesShareHandleAndPipes)
{
    Spawn spawn;
    ASSERT_TRUE(spawn.setProgram(ECHOARGS));
    spawn.addArgument(QStringLiteral("shared"));
    spawn.setPipeOutput();
    ASSERT_TRUE(spawn.spawn());
    // Copied after the start: both objects refer to one child, and the stream can be fetched once,
    // through whichever asks first.
    Spawn copy(spawn);
    EXPECT_EQ(copy.getOSHandle(), spawn.getOSHandle());
    EXPECT_EQ(copy.getOSPid(), spawn.getOSPid());
    FILE* const output = copy.getPipeOutputHandle();
    ASSERT_NE(output, nullptr);
    // The stream went to the copy; the original holds no second stream on it.
    EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
    EXPECT_EQ(readAll(output), QStringList{QStringLiteral("arg:shared")});
}

namespace {

// Distinctive enough that finding it in a trace can only mean that the password was written there.
QString const PASSWORD = QStringLiteral("Secret-Qualifier-42");

// Spawns under an account with a trace file of its own; the PAM rules come
// from a directory of the test's own when rules are given.
class SpawnAccount : public ::testing::Test {
protected:
    // The spawn traces are written at debug level, so that the reason for a refusal can be read
    // back and the search for the password covers detailed output too.
    void SetUp() override
    {
        msBase = moDir.filePath(QStringLiteral("trace"));
        ASSERT_TRUE(moTrace.file(msBase, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, unsigned(Quarn::eTraceSpawn));
    }
    // The setting outlives the fixture, while the directory it names is deleted with moDir; later
    // tests must not go on using it.
    void TearDown() override { Quarn::Platform::setLogonConfigDirectory(QString()); }

    // The file in the rules directory carries the name of the PAM service. This has to run before
    // spawn(), which does the logon.
    void useRules(QByteArray const& rules)
    {
        QString const directory = moDir.filePath(QStringLiteral("pam.d"));
        ASSERT_TRUE(QDir().mkpath(directory));
        writeFile(directory + QStringLiteral("/quarn"), rules);
        Quarn::Platform::setLogonConfigDirectory(directory);
    }

    QString traceText() const
    {
        return TraceTestHelpers::readLines(msBase + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    }

    // Every refused logon gives the same code, eSpawnAccount, and only the trace tells the reason,
    // hence the text to look for. The password must not appear there even on failure.
    void expectRefused(Spawn& spawn, QString const& reason)
    {
        EXPECT_FALSE(spawn.spawn());
        EXPECT_EQ(spawn.error(), Spawn::eSpawnAccount);
        EXPECT_EQ(spawn.getOSPid(), 0u);
        EXPECT_FALSE(spawn.getOSHandle());
        EXPECT_EQ(spawn.getPipeOutputHandle(), nullptr);
        QString const text = traceText();
        EXPECT_TRUE(text.contains(QStringLiteral("Failed to logon user"))) << text.toStdString();
        EXPECT_TRUE(text.contains(reason)) << text.toStdString();
        EXPECT_FALSE(text.contains(PASSWORD));
    }

    // Declared first and so destroyed last: the trace goes before the directory that holds its
    // file is removed.
    QTemporaryDir moDir;
    QString msBase;
    Quarn::Trace moTrace;
};

// Only sets the object up; the caller may add more and then starts it. The user id is echoed to
// show under whom the child ran.
Spawn accountSpawn(QString const& account)
{
    Spawn spawn;
    spawn.setProgram(ECHOARGS);
    spawn.setAccount(account);
    spawn.setQualifier(PASSWORD);
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_UID"), 1);
    spawn.setPipeOutput();
    return spawn;
}

} // namespace

TEST_F(SpawnAccount, UnknownUserIsRefused)
{
    Spawn spawn = accountSpawn(QStringLiteral("quarn-no-such-user"));
    // Without root the start is refused before the user name matters, so the trace gives a
    // different reason.
    expectRefused(spawn, ::geteuid() == 0 ? QStringLiteral("no such user") : QStringLiteral("only root"));
}

// The rules deny every password. The branches follow the order of the checks: first root, then
// whether PAM can be used at all, and only then the answer of the rules.
TEST_F(SpawnAccount, RefusedByTheAuthenticationService)
{
    useRules("auth required pam_deny.so\naccount required pam_permit.so\n");
    Spawn spawn = accountSpawn(QStringLiteral("nobody"));
    if (::geteuid() != 0)
        expectRefused(spawn, QStringLiteral("only root"));
    else if (!Quarn::Platform::logonAvailable())
        expectRefused(spawn, QStringLiteral("passwords cannot be checked"));
    else
        expectRefused(spawn, QStringLiteral("authentication refused"));
}

// The password is accepted and the account phase denies, so a good password alone must not be
// enough. The trace gives the same reason as for a refused password.
TEST_F(SpawnAccount, AccountRefusedByAccountRules)
{
    useRules("auth required pam_permit.so\naccount required pam_deny.so\n");
    Spawn spawn = accountSpawn(QStringLiteral("nobody"));
    if (::geteuid() != 0 || !Quarn::Platform::logonAvailable())
        GTEST_SKIP() << "needs root and PAM";
    expectRefused(spawn, QStringLiteral("authentication refused"));
}

TEST_F(SpawnAccount, AcceptedAccountRunsTheChildAsThatUser)
{
    if (::geteuid() != 0 || !Quarn::Platform::logonAvailable())
        GTEST_SKIP() << "needs root and PAM";
    passwd const* const nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    // Copied at once, since getpwnam() returns static storage that a later lookup may overwrite.
    unsigned const uid = nobody->pw_uid;
    // These rules accept any password, so the test needs no real one.
    useRules("auth required pam_permit.so\naccount required pam_permit.so\n");
    Spawn spawn = accountSpawn(QStringLiteral("nobody"));
    spawn.addArgument(QStringLiteral("as another user"));
    spawn.addEnvironment(QStringLiteral("QUARN_ECHO_FDS"), 1);
    ASSERT_TRUE(spawn.spawn()) << traceText().toStdString();
    FILE* const output = spawn.getPipeOutputHandle();
    ASSERT_NE(output, nullptr);
    QStringList const lines = readAll(output);
    ASSERT_TRUE(spawn.getOSHandle()->waitForExit(WAIT_MS));
    // Starts at 1, so the 0 expected below must really come from exitCode().
    unsigned code = 1;
    EXPECT_TRUE(spawn.exitCode(code));
    EXPECT_EQ(code, 0u);
    QStringList const expected = {QStringLiteral("arg:as another user"), QStringLiteral("fd:0"),
                                  QStringLiteral("fd:1"), QStringLiteral("fd:2"),
                                  QStringLiteral("uid:%1").arg(uid)};
    QStringList sorted = lines;
    // Both lists are sorted: what matters is which lines came, not the order in which the child
    // reports them.
    sorted.sort();
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    EXPECT_EQ(sorted, sortedExpected);
    EXPECT_FALSE(traceText().contains(PASSWORD));
}

// The logon succeeds and the start fails afterwards on the missing directory. The code stays
// eSpawnOk, as without an account, and not eSpawnAccount; the trace names the failed process
// creation.
TEST_F(SpawnAccount, ExecFailureUnderAnAccountFailsTheStart)
{
    if (::geteuid() != 0 || !Quarn::Platform::logonAvailable())
        GTEST_SKIP() << "needs root and PAM";
    useRules("auth required pam_permit.so\naccount required pam_permit.so\n");
    Spawn spawn = accountSpawn(QStringLiteral("nobody"));
    spawn.setWorkingDirectory(moDir.filePath(QStringLiteral("missing")));
    EXPECT_FALSE(spawn.spawn());
    EXPECT_EQ(spawn.error(), Spawn::eSpawnOk);
    EXPECT_EQ(spawn.getOSPid(), 0u);
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to create process")));
}
