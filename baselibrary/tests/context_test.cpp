/*
 * Runs contexts of the different types and checks their identity, trace files, crash dumps and
 * attachment to a hub. A context belongs to the thread that built it and is reached through static
 * calls, so many checks sit inside the body passed to Context::run, which reports by its result
 * whether the body was called. Cases that crash or need a fresh process run in a child, whose exit
 * status or files the parent then inspects. Attached cases talk to a scripted hub from the test
 * helpers, found through the port set in the environment. Environment variables, fixed paths and
 * the umask are state of the whole process, so they are set before a context is built and restored
 * afterwards.
 */
#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/crashdump.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/tracedump.h"
#include "baselibrary/tests/testhub.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using Quarn::Context;
using Quarn::CrashDump;
using Quarn::FixedPath;

namespace {

// SetUp saves the values in this order and TearDown finds them again by index, so both have to
// walk the same array.
char const* const VARIABLES[] = {"QUARN_HOME",          "QUARN_TRACE",         "QUARN_REGISTRY",
                                 "QUARN_CONTEXT_TITLE", "QUARN_CONTEXT_NAME",  "QUARN_CONTEXT_GROUP"};

// Each test has a home directory of its own, an empty registry and no
// identity in the environment.
class ContextTest : public ::testing::Test {
protected:
    // The variables are cleared before the test's own are set, and the paths are initialised last
    // because they are worked out from those values.
    void SetUp() override
    {
        for (char const* name : VARIABLES) {
            mSaved.append(qgetenv(name));
            qunsetenv(name);
        }
        // Names a file that is not created here, so there are no registry entries to read.
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        mHome = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(mHome));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        FixedPath::reset();
        ASSERT_TRUE(FixedPath::initialize());
    }

    void TearDown() override
    {
        // Runs to the number of saved values, which stays within the array because SetUp appends
        // one for each name.
        for (int i = 0; i < mSaved.size(); ++i) {
            // Null stands for a variable that was not set, so it is removed again and not left
            // behind empty.
            if (mSaved.at(i).isNull())
                qunsetenv(VARIABLES[i]);
            else
                qputenv(VARIABLES[i], mSaved.at(i));
        }
        FixedPath::reset();
    }

    // Has to be called before the context is built, since the profile takes effect during
    // construction. The home starts out empty, so the directory is made first.
    void writeProfile(QStringList const& items)
    {
        ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
        QFile file(FixedPath::config() + QStringLiteral("/profile.cfg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray text = "<quarnxmllist>\n <item name=\"Version\" argtype=\"single\">\n"
                          "  <value type=\"uint32\">1</value>\n </item>\n";
        for (QString const& item : items)
            text += item.toUtf8();
        text += "</quarnxmllist>\n";
        file.write(text);
    }

    // Puts the name and the value on separate lines, the layout in which the profile's keys are
    // looked up. The three texts are filled in by one call, so a percent sign in a value is not
    // taken for another placeholder.
    static QString item(QString const& name, QString const& type, QString const& value)
    {
        return QStringLiteral(" <item name=\"%1\" argtype=\"single\">\n  <value type=\"%2\">%3</value>\n </item>\n")
            .arg(name, type, value);
    }

    // Sorted by name. Links to files are listed too, which the test with planted links relies on
    // for its count.
    static QStringList traceFiles() { return QDir(FixedPath::trace()).entryList(QDir::Files, QDir::Name); }

    // A file that cannot be opened gives an empty text, so a missing file shows up as a failed
    // content check.
    static QString readFile(QString const& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir mDir;
    QString mHome;
    QList<QByteArray> mSaved;
};

// A real invalid write: a volatile store into a page mapped without access.
// No optimiser may drop or move a volatile store, and the page is not null,
// so every build type faults right here with SIGSEGV.
void writeToInaccessiblePage()
{
    void* const page = ::mmap(nullptr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without a page the signal is raised directly, so the child still ends with the SIGSEGV its
    // caller expects.
    if (page == MAP_FAILED)
        std::raise(SIGSEGV);
    *static_cast<int volatile*>(page) = 1;
}

// A crash of the child ends it by the signal or, under the address sanitizer
// that takes the signal after us, by its error exit.
bool crashed(int status)
{
    // For example, death by SIGABRT and exit code 1 both count as a crash, while exit code 0 does
    // not.
    return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

} // namespace

TEST_F(ContextTest, ThreadWithoutContextGetsTheFallbacks)
{
    // A new thread starts without a context even if another thread has one, so the static calls
    // have to answer with fallbacks and not go through a null pointer.
    std::thread([] {
        EXPECT_EQ(Context::current(), nullptr);
        EXPECT_EQ(Context::type(), Context::eContextInvalid);
        EXPECT_EQ(Context::id(), 0u);
        EXPECT_FALSE(Context::isValid());
        EXPECT_EQ(Context::uniqueId(), 0u);
        EXPECT_TRUE(Context::temporaryFileName().isEmpty());
        EXPECT_FALSE(Context::address().isValid());
        EXPECT_FALSE(Context::parentAddress().isValid());
        EXPECT_EQ(Context::security(), nullptr);
        // The process id needs no context and is right even here.
        EXPECT_EQ(Context::OSPid(), static_cast<unsigned>(getpid()));
    }).join();
}

TEST_F(ContextTest, WithoutAHomeDirectoryTheBodyIsNotCalled)
{
    // Both steps are needed: the reset drops the known paths and the unset variable keeps them
    // from being found again.
    FixedPath::reset();
    qunsetenv("QUARN_HOME");
    bool called = false;
    EXPECT_FALSE(Context::run([&called] { called = true; }, Context::eContextStandalone, 0, QStringLiteral("Nohome")));
    EXPECT_FALSE(called);
    EXPECT_EQ(Context::current(), nullptr);
}

TEST_F(ContextTest, WithoutAHomeDirectoryTheCauseIsKept)
{
    FixedPath::reset();
    qunsetenv("QUARN_HOME");
    EXPECT_FALSE(Context::run([] {}, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Nohome")));
    // The cause outlasts the failed run, so it can be asked for after run has returned.
    EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseNoHome);
    // Each thread keeps its own.
    std::thread([] { EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseNone); }).join();
}

TEST_F(ContextTest, HubTypeCannotBeRun)
{
    bool called = false;
    // A hub context is built directly from an address and a window, as further tests do; run turns
    // the type down before it calls the body.
    EXPECT_FALSE(Context::run([&called] { called = true; }, Context::eContextHub, 0, QStringLiteral("Hubtype")));
    EXPECT_FALSE(called);
}

TEST_F(ContextTest, StandaloneRunCallsTheBodyInsideAValidContext)
{
    int result = 0;
    char name[] = "program";
    char* argv[] = {name, nullptr};
    // Arguments between the body and the context type are passed on to the body. The result
    // arrives as a reference, so the value written to out is seen by the caller.
    bool const ran = Context::run(
        [](int& out, int argc, char** args) {
            EXPECT_TRUE(Context::isValid());
            EXPECT_EQ(Context::type(), Context::eContextStandalone);
            EXPECT_NE(Context::id(), 0u);
            EXPECT_EQ(Context::title(), QStringLiteral("Standalone Run"));
            EXPECT_EQ(Context::address().type(), Quarn::eAddressLocal);
            EXPECT_EQ(Context::address().id(), Context::id());
            // The numbers start at 1 for the context and rise by one with each call; a thread
            // without a context gets 0.
            EXPECT_EQ(Context::uniqueId(), 1u);
            EXPECT_EQ(Context::uniqueId(), 2u);
            // The assertion returns from the body only, after which run still ends normally.
            ASSERT_NE(Context::security(), nullptr);
            EXPECT_EQ(Context::security()->muiMode, 0660u);
            out = argc;
            EXPECT_STREQ(args[0], "program");
        },
        result, 1, argv, Context::eContextStandalone, 0, QStringLiteral("Standalone Run"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, 1);
    // The context has gone with the end of run, and the thread is back to having none.
    EXPECT_EQ(Context::current(), nullptr);
}

TEST_F(ContextTest, TemporaryFileNamesAreCreatedNewAndSkipStaleFiles)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Temporary"));
    ASSERT_TRUE(static_cast<bool>(context));
    // Builds the expected path. With process id 4321, context id 2 and count 1 the name is
    // 04321_002_0001. The widths are minimums, so a longer process id is kept whole.
    auto const nameOf = [](unsigned count) {
        return QStringLiteral("%1/%2_%3_%4")
            .arg(FixedPath::tmp())
            .arg(getpid(), 5, 10, QLatin1Char('0'))
            .arg(Context::id(), 3, 10, QLatin1Char('0'))
            .arg(count, 4, 10, QLatin1Char('0'));
    };
    QString const first = Context::temporaryFileName();
    EXPECT_EQ(first, nameOf(1));
    // The call creates the empty file as well as naming it, which reserves the name.
    EXPECT_TRUE(QFile::exists(first));
    EXPECT_EQ(QFileInfo(first).size(), 0);

    // A file left behind under the next name is neither reused nor changed.
    {
        // Takes the name that count 2 would give, so the next call has to move on to 3.
        QFile stale(nameOf(2));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale records");
    }
    QString const next = Context::temporaryFileName();
    EXPECT_EQ(next, nameOf(3));
    // The 13 bytes of "stale records" are still there, so the file was not truncated either.
    EXPECT_EQ(QFileInfo(nameOf(2)).size(), 13);
}

TEST_F(ContextTest, IdentityComesFromTheEnvironmentOnlyForTheFirstContext)
{
    // A fresh process, so that the context built there is the first one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program anew for the child, so context ids begin at 1
    // whatever ran before. Mismatches are added up and become the exit code, so 0 means that each
    // check held; expectation failures inside a child would not reach the parent by themselves.
    EXPECT_EXIT(
        {
            qputenv("QUARN_CONTEXT_TITLE", "Env Title");
            qputenv("QUARN_CONTEXT_NAME", "EnvName");
            // QUARN_CONTEXT_GROUP unset: the group becomes empty.
            int failures = 0;
            Context::run(
                [&failures] {
                    failures += Context::id() != 1;
                    failures += Context::title() != QStringLiteral("Env Title");
                    failures += Context::name() != QStringLiteral("EnvName");
                    // With the option set, an unset group variable overrides the group argument
                    // with an empty text.
                    failures += !Context::group().isEmpty();
                    failures += Context::baseName() != QStringLiteral("Env Title ");
                },
                Context::eContextStandalone, Context::eIdentityFromEnvironment, QStringLiteral("Given"), QString(),
                QStringLiteral("GivenGroup"));
            // Not the first context: the environment is not read.
            Context::run(
                [&failures] {
                    // The counter goes on within the process although the first context has ended.
                    failures += Context::id() != 2;
                    failures += Context::title() != QStringLiteral("Second");
                    failures += Context::name() != QStringLiteral("Name2");
                    // The base name does not follow the second context: it is still the one that
                    // the first context set.
                    failures += Context::baseName() != QStringLiteral("Env Title ");
                },
                Context::eContextStandalone, Context::eIdentityFromEnvironment, QStringLiteral("Second"),
                QStringLiteral("Name2"), QStringLiteral("Group2"));
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    // A second child is needed because the environment counts only for the first context of a
    // process.
    EXPECT_EXIT(
        {
            qputenv("QUARN_CONTEXT_TITLE", "Env Title");
            qputenv("QUARN_CONTEXT_NAME", "EnvName");
            qputenv("QUARN_CONTEXT_GROUP", "EnvGroup");
            int failures = 0;
            // A name argument keeps name and group; only the title may change.
            Context::run(
                [&failures] {
                    failures += Context::title() != QStringLiteral("Env Title");
                    failures += Context::name() != QStringLiteral("Given");
                    // The group variable is set here, yet the name argument shields the group as
                    // well as the name.
                    failures += Context::group() != QStringLiteral("GivenGroup");
                },
                Context::eContextStandalone, Context::eIdentityFromEnvironment, QStringLiteral("T"),
                QStringLiteral("Given"), QStringLiteral("GivenGroup"));
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    // The variables are present but the option is 0, so the title argument stands.
    EXPECT_EXIT(
        {
            qputenv("QUARN_CONTEXT_TITLE", "Env Title");
            qputenv("QUARN_CONTEXT_NAME", "EnvName");
            int failures = 0;
            // Without the option nothing is read.
            Context::run([&failures] { failures += Context::title() != QStringLiteral("Plain"); },
                         Context::eContextStandalone, 0, QStringLiteral("Plain"));
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ContextTest, TraceFileCarriesTitleProcessIdAndVersionLine)
{
    {
        // The colon, the blanks and the slash exercise the steps that turn a title into a file
        // name. The inner scope ends the context before its file is read.
        Context context(Context::eContextStandalone, 0, QStringLiteral("Trace File: a/b"));
        ASSERT_TRUE(static_cast<bool>(context));
        QTRACE(Quarn::eTraceContext, TraceAlways, << "a line of the test");
        // The title is put in lower case with hyphens for blanks, then come the process id, the
        // context id unless it is 1, and the replacement of special characters. With process 4321
        // and context 3 this gives trace-file_3a_-a_2f_b-4321-3.tra.
        QString const expected = Context::crunchName(
            QStringLiteral("trace-file:-a/b-%1%2.tra")
                .arg(getpid())
                .arg(Context::id() == 1 ? QString() : QStringLiteral("-%1").arg(Context::id())));
        EXPECT_TRUE(expected.contains(QStringLiteral("_3a_")));
        EXPECT_TRUE(expected.contains(QStringLiteral("_2f_")));
        ASSERT_TRUE(traceFiles().contains(expected)) << traceFiles().join(QLatin1Char(' ')).toStdString();
    }
    // The home directory is new for this test, so the first trace file is the one just written.
    QString const text = readFile(FixedPath::trace() + QLatin1Char('/') + traceFiles().first());
    EXPECT_TRUE(text.contains(QStringLiteral("Major Version: 2"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("a line of the test")));
}

TEST_F(ContextTest, ProfileSetsLevelsFileAndRotation)
{
    // Written before the context exists, which reads it while being built.
    writeProfile({item(QStringLiteral("DefaultTraceLevel"), QStringLiteral("string"), QStringLiteral("TraceDebug")),
                  item(QStringLiteral("DefaultTraceLinesPerFile"), QStringLiteral("uint32"), QStringLiteral("1000")),
                  item(QStringLiteral("DefaultTraceFilesToKeep"), QStringLiteral("uint32"), QStringLiteral("3"))});
    Context context(Context::eContextStandalone, 0, QStringLiteral("Profiled"));
    ASSERT_TRUE(static_cast<bool>(context));
    // The default level reaches different trace components, not just the one a context uses for
    // itself.
    EXPECT_EQ(Quarn::Trace::getLevel(Quarn::eTraceConfig), TraceDebug);
    EXPECT_EQ(Quarn::Trace::getLevel(Quarn::eTraceApplication), TraceDebug);
    QStringList const files = traceFiles();
    ASSERT_EQ(files.size(), 1);
    // With a number of lines per file in the profile the files are numbered, and the first one
    // ends in -000001.
    EXPECT_TRUE(files.first().endsWith(QStringLiteral("-000001.tra"))) << files.first().toStdString();
}

TEST_F(ContextTest, ProfileWithoutTraceToFileStillSetsTheLevel)
{
    // The profile turns off the file but not the tracing: the level still applies and no trace
    // file appears.
    writeProfile({item(QStringLiteral("BoolTraceToFile"), QStringLiteral("bool"), QStringLiteral("False")),
                  item(QStringLiteral("DefaultTraceLevel"), QStringLiteral("string"), QStringLiteral("TraceVerbose"))});
    Context context(Context::eContextStandalone, 0, QStringLiteral("Nofile"));
    ASSERT_TRUE(static_cast<bool>(context));
    EXPECT_EQ(Quarn::Trace::getLevel(Quarn::eTraceMsg), TraceVerbose);
    EXPECT_TRUE(traceFiles().isEmpty());
}

TEST_F(ContextTest, ProfileLevelTextIsCaseSensitive)
{
    writeProfile({item(QStringLiteral("DefaultTraceLevel"), QStringLiteral("string"), QStringLiteral("tracedebug"))});
    Context context(Context::eContextStandalone, 0, QStringLiteral("Case"));
    ASSERT_TRUE(static_cast<bool>(context));
    // The text differs from the level's name only in case and is not recognised, so the normal
    // level stays and a trace file is still written.
    EXPECT_EQ(Quarn::Trace::getLevel(Quarn::eTraceMsg), TraceNormal);
    EXPECT_EQ(traceFiles().size(), 1);
}

TEST_F(ContextTest, ProfileKeyOrderDecidesALineWithTwoKeys)
{
    // The level key wins over the lines key on one line; the value line is the next.
    ASSERT_TRUE(QDir().mkpath(FixedPath::config()));
    QFile file(FixedPath::config() + QStringLiteral("/profile.cfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // This is not a well-formed list at all: the keys are looked for line by line, and the value
    // is taken from the line after the key.
    file.write("DefaultTraceLinesPerFile DefaultTraceLevel\n<value>TraceTesting</value>\n");
    // Closing writes out the buffered text, which the context about to be built has to find in the
    // file.
    file.close();
    Context context(Context::eContextStandalone, 0, QStringLiteral("Twokeys"));
    EXPECT_EQ(Quarn::Trace::getLevel(Quarn::eTraceMsg), TraceTesting);
    QStringList const files = traceFiles();
    ASSERT_EQ(files.size(), 1);
    // The lines key lost its line to the level key, so no rotation is in force and the name
    // carries no file number.
    EXPECT_FALSE(files.first().endsWith(QStringLiteral("-000001.tra")));
}

TEST(ContextNameTest, CrunchNameReplacesFileNameCharacters)
{
    // A replaced character becomes its two hexadecimal digits between underscores, so '/' (0x2f)
    // gives _2f_, and neighbours are replaced one by one. Underscores pass unchanged, so the
    // result cannot be turned back with certainty.
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"plain name", "plain name"},
        {"a/b", "a_2f_b"},
        {"a\\b", "a_5c_b"},
        {"c:x", "c_3a_x"},
        {"?<>*|^", "_3f__3c__3e__2a__7c__5e_"},
        {"keep_under", "keep_under"},
        {"../../etc/passwd", ".._2f_.._2f_etc_2f_passwd"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Context::crunchName(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(ContextTimeTest, SystemTimeIsMillisecondsSince1970)
{
    // Taken first, so the unsigned difference below cannot wrap while the clock runs forward. The
    // limit of 60000 is one minute in milliseconds.
    quint64 const before = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
    quint64 const now = Context::systemTime();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60000u);
}

TEST_F(ContextTest, HubThreadContextTracesIntoAWindowThatAnotherProcessReads)
{
    // The parent owns the segment, so the window is still there once the child has ended.
    Quarn::SharedMemoryProvider provider(65536);
    ASSERT_TRUE(static_cast<bool>(provider));
    Quarn::SharedMemoryId const id = provider.id();
    // The fast style forks, so the child has the id from the parent's memory. A child that starts
    // the program anew would make a segment of its own and the parent would find nothing in this
    // one.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            Context context(Quarn::MsgAddress(Quarn::eAddressLocal, 77), id, QStringLiteral("router"));
            if (!context || context.traceWindow().address() == nullptr)
                std::_Exit(2);
            QTRACE(Quarn::eTraceContext, TraceAlways, << "written by the child" << 1234);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The child has exited by now, so what is read here was stored in the shared memory itself and
    // needed no orderly end of the context.
    Quarn::SharedMemoryUser const window(id);
    ASSERT_TRUE(static_cast<bool>(window));
    Quarn::TraceDump dump(window.address(), window.size(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(static_cast<bool>(dump));
    bool found = false;
    // Takes out entries until none is left, since the context may trace statements of its own
    // around the one looked for. Streamed values are parted by a blank, hence "child 1234".
    while (auto entry = dump.popEntry())
        found = found || entry->getMessage().contains(QStringLiteral("written by the child 1234"));
    EXPECT_TRUE(found);
}

TEST_F(ContextTest, CrashInsideRunLeavesABacktraceAndATraceDump)
{
    // Kind 0 crashes by an invalid write and kind 1 by abort, so two different signals go through
    // the crash handling.
    struct Case {
        char const* title;
        int kind;
    } const cases[] = {{"Crash: test/1", 0}, {"Abort test", 1}};
    GTEST_FLAG_SET(death_test_style, "fast");
    for (Case const& c : cases) {
        QDir dumps(FixedPath::runtime() + QStringLiteral("/dump"));
        // Empties the directory before each case, so that the two files counted below come from
        // this crash alone.
        dumps.removeRecursively();
        int const kind = c.kind;
        // The crash happens inside run in the child, with no crash guard set up by the test
        // itself.
        EXPECT_EXIT(Context::run(
                        [kind] {
                            // Traced just before the crash, so finding it in the dump shows that
                            // the latest records are included.
                            QTRACE(Quarn::eTraceContext, TraceAlways, << "last words before the crash" << kind);
                            if (kind == 0)
                                writeToInaccessiblePage();
                            // Reached with kind 1 only, since the write above does not return.
                            std::abort();
                        },
                        Context::eContextStandalone, 0, QString::fromLatin1(c.title)),
                    crashed, "");
        QStringList const files = dumps.entryList(QDir::Files, QDir::Name);
        ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
        // For the first title this gives "Crash_3a_ test_2f_1-2.2.11698-", the title in its file
        // name form followed by the version.
        QString const stem = Context::crunchName(QString::fromLatin1(c.title)) + QStringLiteral("-2.2.11698-");
        // The stem is escaped because its dots would otherwise match other characters. After it
        // come eight digits, six digits, two more numbers and the suffix of either file.
        QRegularExpression const pattern(QRegularExpression::escape(stem) +
                                         QStringLiteral("\\d{8}-\\d{6}-\\d+-\\d+\\.(bt|tra)"));
        for (QString const& file : files)
            EXPECT_TRUE(pattern.match(file).hasMatch()) << file.toStdString();
        // The listing is sorted by name, so the backtrace comes first when the two names differ
        // only in their suffix.
        ASSERT_TRUE(files.at(0).endsWith(QStringLiteral(".bt")));
        QString const backtrace = readFile(dumps.filePath(files.at(0)));
        EXPECT_TRUE(backtrace.startsWith(QStringLiteral("Signal %1\n").arg(kind == 0 ? SIGSEGV : SIGABRT)))
            << backtrace.toStdString();
        // Asks for more than the signal line alone, so that there are lines of the backtrace
        // itself.
        EXPECT_GT(backtrace.count(QLatin1Char('\n')), 2);
        QString const trace = readFile(dumps.filePath(files.at(1)));
        EXPECT_TRUE(trace.startsWith(QStringLiteral("Major Version: 2 Minor version: 2 Build number: 11698\n")));
        EXPECT_TRUE(trace.contains(QStringLiteral("last words before the crash %1").arg(kind))) << trace.toStdString();
        EXPECT_TRUE(trace.contains(QStringLiteral("CONTEXT"))) << trace.toStdString();
    }
}

TEST_F(ContextTest, GuardedThreadWithoutContextWritesOnlyTheBacktrace)
{
    // Only a guard is set up here. Without a context there is no title, so the name starts with
    // Unknown, and no trace, so the .tra file is not written.
    QDir dumps(FixedPath::runtime() + QStringLiteral("/dump"));
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            CrashDump::Guard const guard;
            std::abort();
        },
        crashed, "");
    QStringList const files = dumps.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files.first().startsWith(QStringLiteral("Unknown-2.2.11698-")));
    EXPECT_TRUE(files.first().endsWith(QStringLiteral(".bt")));
}

TEST_F(ContextTest, CrashTraceDumpMatchesTheDumpReader)
{
    // The crash writer renders records as the trace dump reader does.
    Context context(Context::eContextStandalone, 0, QStringLiteral("Render"));
    ASSERT_TRUE(static_cast<bool>(context));
    // Streams one value of many kinds, including a field width, number bases and a null pointer,
    // so that a difference between the two ways of rendering shows up in the text.
    QTRACE(Quarn::eTraceContext, TraceAlways,
           << "text" << QStringLiteral("wide \u00e9") << -5 << 7u << -9ll << 11ull << true
           << Quarn::width(8) << 42 << Quarn::hex << 255u << Quarn::oct << 8u << static_cast<void const*>(nullptr));
    QString expected;
    {
        // Rendered as the last step before the crash: a record traced in between would be in the
        // crash dump but not in this text.
        QTextStream stream(&expected);
        Quarn::Trace::current()->dump(stream, nullptr, nullptr, nullptr);
    }
    // The child has to be a fork here, because it must inherit the context and its records. A
    // child started anew would have records with other contents.
    GTEST_FLAG_SET(death_test_style, "fast");
    QDir dumps(FixedPath::runtime() + QStringLiteral("/dump"));
    EXPECT_EXIT(
        {
            CrashDump::Guard const guard;
            std::abort();
        },
        crashed, "");
    // Picks out the trace dump; the crash leaves a .bt file beside it.
    QStringList const files = dumps.entryList({QStringLiteral("*.tra")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QString const written = readFile(dumps.filePath(files.first()));
    QString const header = QStringLiteral("Major Version: 2 Minor version: 2 Build number: 11698\n");
    ASSERT_TRUE(written.startsWith(header));
    // Apart from the version line at the top, the two texts have to agree in every character.
    EXPECT_EQ(written.mid(header.size()), expected);
}

namespace {

// Contexts attached to a scripted hub on a port of their own.
class AttachedContextTest : public ::testing::Test {
protected:
    // The assertions come first because the port is of use only once the hub is listening.
    // Contexts find the hub through the port set in the environment.
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        mEnvironment.usePort(mHub.port());
    }

    // Declared before the hub so that it is built first and destroyed last, and the hub lives
    // entirely within this environment.
    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
};

} // namespace

TEST_F(AttachedContextTest, AttachedRunTakesItsAddressesFromTheHubAndDetaches)
{
    bool called = false;
    bool const ran = Context::run(
        [this, &called] {
            called = true;
            EXPECT_EQ(Context::type(), Context::eContextAttached);
            // The address was assigned by the hub, unlike that of a standalone context, which is
            // made from its own id.
            EXPECT_EQ(Context::address(), mHub.contextAddress());
            EXPECT_EQ(Context::machineName(), Quarn::MachineName(mHub.options().machine));
            // A message to the hub reaches it through the context's endpoint.
            Quarn::Msg const hello(mHub.peerAddress(), QStringLiteral("ContextTestHello"), Quarn::XmlList());
            EXPECT_TRUE(hello.send(true));
            QuarnTest::TestHub::Received received;
            // The message travels through another endpoint, so the check waits for up to ten
            // seconds. If none arrives the body ends here and does not read an unfilled record.
            ASSERT_TRUE(mHub.next(received, 10000));
            EXPECT_EQ(received.name, QStringLiteral("ContextTestHello"));
        },
        Context::eContextAttached, Context::eAttachOnce | Context::eNotifyReady, QStringLiteral("Attached Test"));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(called);
    EXPECT_TRUE(mHub.waitForAttaches(1, 10000));
    // Waits as well, since the hub may take note of the detach only after run has returned.
    EXPECT_TRUE(mHub.waitForDetaches(1, 10000));
    bool notifyReady = false;
    // The option given to run has to turn up in the request that the hub received.
    EXPECT_TRUE(mHub.lastAttachBody().get(notifyReady, QStringLiteral("NotifyReady")));
    EXPECT_TRUE(notifyReady);
}

TEST_F(AttachedContextTest, MonitoredContextRunsStandaloneAfterRegistering)
{
    // The hub sees an attach and a detach, yet inside the body the context has a local address
    // made from its own id and not one from the hub.
    Context::run(
        [this] {
            EXPECT_EQ(Context::type(), Context::eContextMonitored);
            EXPECT_EQ(Context::address().type(), Quarn::eAddressLocal);
            EXPECT_EQ(Context::address().id(), Context::id());
        },
        Context::eContextMonitored, Context::eAttachOnce | Context::eNotifyReady, QStringLiteral("Monitored Test"));
    EXPECT_TRUE(mHub.waitForAttaches(1, 10000));
    EXPECT_TRUE(mHub.waitForDetaches(1, 10000));
}

TEST_F(AttachedContextTest, AttachOnceWithoutAHubFails)
{
    // A hub is started and deleted just to get a port number at which nothing listens any more.
    QuarnTest::TestHub* gone = new QuarnTest::TestHub(QuarnTest::HubEnvironment::SECRET);
    unsigned const port = gone->port();
    delete gone;
    mEnvironment.usePort(port);
    bool called = false;
    // With the attach-once option a single failed attempt ends the run, so the test does not sit
    // through repeated tries.
    EXPECT_FALSE(Context::run([&called] { called = true; }, Context::eContextAttached, Context::eAttachOnce,
                              QStringLiteral("No Hub")));
    EXPECT_FALSE(called);
}

// A process that the hub started and that is still looking for it when the
// hub dies (a service started in the hub's last moment) gives up once it has
// been handed to another parent, instead of trying for two minutes. The
// cases run this program again as such a process, which writes how its run
// ended into a file; runAsOrphan is that process's part.
namespace {

class OrphanContextTest : public AttachedContextTest {
protected:
    // True when this run is the orphan: it has looked for its hub and written
    // what became of it.
    bool runAsOrphan()
    {
        // The variable tells the two roles of this program apart: it is set only for the process
        // that a test starts.
        QByteArray const childPort = qgetenv("QUARN_TEST_ORPHAN_PORT");
        if (childPort.isEmpty())
            return false;
        // SetUp has run in this process too and made a port of its own; the one handed over by the
        // starting test replaces it.
        mEnvironment.usePort(childPort.toUInt());
        // Written before the search for the hub begins. The flush is needed because output to a
        // pipe is buffered, and the test waits for this word before it goes on.
        std::printf("loaded\n");
        std::fflush(stdout);
        // Without the attach-once option the context keeps trying, which is the state the orphan
        // has to get out of.
        bool const ran = Context::run([] {}, Context::eContextAttached, 0, QStringLiteral("Orphan"));
        QFile result(QString::fromLocal8Bit(qgetenv("QUARN_TEST_ORPHAN_RESULT")));
        // The text written below tells the three outcomes apart. An entry for the starter that is
        // still in the environment takes precedence, so it is reported even if the run also gave
        // up.
        EXPECT_TRUE(result.open(QIODevice::WriteOnly));
        // What this process starts must not take its starter for theirs.
        result.write(!qgetenv("QUARN_STARTER_PID").isEmpty() ? "kept its starter's entry"
                     : ran                                   ? "attached"
                                                             : "gave up");
        // The caller returns at once on true, so the orphan does not go on to start an orphan
        // itself.
        return true;
    }

    void SetUp() override
    {
        // The base part comes first because it sets up the environment that the hub below is
        // started in.
        AttachedContextTest::SetUp();
        // Leaves a port without a listener, for the orphan to look at in vain.
        QuarnTest::TestHub* gone = new QuarnTest::TestHub(QuarnTest::HubEnvironment::SECRET);
        muiGonePort = gone->port();
        delete gone;
        ASSERT_TRUE(mDir.isValid());
        msResultFile = mDir.filePath(QStringLiteral("result"));
    }

    // Starts from the environment of this process, so the orphan also gets the settings that the
    // fixture made, and adds the two entries that give it its role.
    QProcessEnvironment orphanEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_TEST_ORPHAN_PORT"), QString::number(muiGonePort));
        environment.insert(QStringLiteral("QUARN_TEST_ORPHAN_RESULT"), msResultFile);
        return environment;
    }

    // The link leads to the program now running, so the test starts itself whatever the working
    // directory is.
    static QString self()
    {
        return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    }

    // Waits for the orphan's result and holds it to giving up well inside the
    // two minutes it would otherwise keep trying.
    void expectGaveUp()
    {
        QElapsedTimer waited;
        waited.start();
        // The wait ends after 90 seconds, before the two minutes are over, so a process that keeps
        // trying is reported as such.
        QDeadlineTimer const deadline(90000);
        // A size of zero covers both a file not yet made and one opened but not yet filled. The
        // file information is built anew in each pass, because an existing object would keep the
        // old size.
        while (!QFileInfo(msResultFile).size() && !deadline.hasExpired())
            QThread::msleep(100);
        QFile result(msResultFile);
        ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << "the orphan still looked for its hub after 90 s";
        EXPECT_EQ(result.readAll(), QByteArray("gave up"));
        // Stricter than the deadline: a result that comes between 60 and 90 seconds is read but
        // still fails.
        EXPECT_LT(waited.elapsed(), 60000);
    }

    unsigned muiGonePort = 0;
    QTemporaryDir mDir;
    QString msResultFile;
};

} // namespace

// A shell starts the process and ends once it has loaded.
TEST_F(OrphanContextTest, AProcessWhoseStarterHasEndedStopsLookingForItsHub)
{
    // Has to be the first step. The filter makes the orphan run this same test, and without the
    // early return it would start another process in turn.
    if (runAsOrphan())
        return;
    QProcess starter;
    starter.setProcessEnvironment(orphanEnvironment());
    // After the script, the first argument becomes $0, the program, and the second becomes $1, the
    // filter. The ampersand puts the program in the background, and read holds the shell open
    // until the test writes to it, so the shell is still the parent while the program loads.
    starter.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("\"$0\" --gtest_filter=$1 & read -r loaded; echo \"$loaded\""),
                   self(), QStringLiteral("OrphanContextTest.AProcessWhoseStarterHasEndedStopsLookingForItsHub")});
    ASSERT_TRUE(starter.waitForStarted(10000));
    // The process's output is the shell's: its first line says it loaded,
    // and the shell, told so on its input, ends.
    QByteArray said;
    QDeadlineTimer const loaded(60000);
    // Collects the output piece by piece, since the word may arrive split or behind other lines.
    // The loop ends on the word, after 60 seconds, or after a second without output.
    while (!said.contains("loaded") && !loaded.hasExpired() && starter.waitForReadyRead(1000))
        said += starter.readAll();
    ASSERT_TRUE(said.contains("loaded")) << said.toStdString();
    // Lets read return, after which the shell has nothing left to do but end.
    starter.write("loaded\n");
    // Once the shell has finished, the program it started has lost its parent, and the wait for
    // its result can begin.
    ASSERT_TRUE(starter.waitForFinished(10000));
    // An assertion in the helper leaves only the helper, so its fatal failures have to be passed
    // on here.
    ASSERT_NO_FATAL_FAILURE(expectGaveUp());
}

// The starter ended before the process was loaded (the hub killed between
// starting a service and the service's first instruction): the process's
// parent at load is already not the starter its environment names.
TEST_F(OrphanContextTest, AProcessWhoseStarterEndedBeforeItLoadedStopsLookingForItsHub)
{
    if (runAsOrphan())
        return;
    QProcess ended;
    ended.start(QStringLiteral("/bin/true"));
    ASSERT_TRUE(ended.waitForStarted(10000));
    // Read while the process object still knows it: after the wait for the end, the id would be
    // given as 0.
    qint64 const starter = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(10000));
    QProcess orphan;
    QProcessEnvironment environment = orphanEnvironment();
    // Names a process that has already ended. The orphan's real parent is this test, so the two
    // differ from the moment it loads.
    environment.insert(QStringLiteral("QUARN_STARTER_PID"), QString::number(starter));
    orphan.setProcessEnvironment(environment);
    orphan.start(self(), {QStringLiteral("--gtest_filter=OrphanContextTest.AProcessWhoseStarterEndedBeforeItLoadedStopsLookingForItsHub")});
    ASSERT_TRUE(orphan.waitForStarted(10000));
    ASSERT_NO_FATAL_FAILURE(expectGaveUp());
    // This orphan is a direct child of the test, so its end can be awaited here, unlike that of
    // the one started by the shell.
    EXPECT_TRUE(orphan.waitForFinished(30000));
}

TEST_F(AttachedContextTest, AFailedAttachKeepsItsCauseAndASuccessfulOneClearsIt)
{
    // The runs in this test share one thread and therefore one stored cause, so each step also
    // shows that the cause before it was replaced.
    QuarnTest::TestHub* gone = new QuarnTest::TestHub(QuarnTest::HubEnvironment::SECRET);
    unsigned const port = gone->port();
    delete gone;
    mEnvironment.usePort(port);
    EXPECT_FALSE(Context::run([] {}, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("No Hub")));
    EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseNoHub);
    // For a hub that cannot be reached, the detail is the port that was tried.
    EXPECT_EQ(Quarn::ContextFailure::detail(), QString::number(port));

    // A hub that listens but takes no attach without its secret.
    mEnvironment.usePort(mHub.port());
    QString const secret = Quarn::MsgHandlerAttached::secretPath();
    // The hub itself is listening now, so the missing file is what makes this attach fail, and its
    // path becomes the detail.
    ASSERT_TRUE(QFile::remove(secret));
    EXPECT_FALSE(Context::run([] {}, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("No Secret")));
    EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseSecret);
    EXPECT_EQ(Quarn::ContextFailure::detail(), secret);

    // A secret the hub does not know is refused.
    ASSERT_TRUE(mEnvironment.writeSecret("not the hub's secret"));
    // Here a secret is present and gets sent, so the refusal comes from the hub, which gives a
    // cause different from the missing file.
    EXPECT_FALSE(Context::run([] {}, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Wrong Secret")));
    EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseRefused);

    // Restoring the right secret comes last, so that the success has an earlier cause to clear.
    ASSERT_TRUE(mEnvironment.writeSecret(QuarnTest::HubEnvironment::SECRET));
    EXPECT_TRUE(Context::run([] {}, Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Attached")));
    EXPECT_EQ(Quarn::ContextFailure::cause(), Quarn::ContextFailure::eCauseNone);
}

TEST_F(AttachedContextTest, MonitoredContextDoesNotPassTheAttachedOnlyFlags)
{
    EXPECT_TRUE(Context::run([] {}, Context::eContextMonitored,
                             Context::eAttachOnce | Context::eNotifyReady | Context::eWaitForDisconnect |
                                 Context::eWaitForEndOfDay | Context::ePersistent,
                             QStringLiteral("Monitored Flags")));
    // Read after run has returned; the scripted hub still has the body of the last attach.
    Quarn::XmlList const body = mHub.lastAttachBody();
    for (char const* name : {"NotifyReady", "WaitForDisconnect", "WaitForEndOfDay"}) {
        bool value = false;
        // The result is ignored on purpose: an item that is absent leaves the value false, which
        // is as good here as an item saying false.
        body.get(value, QString::fromLatin1(name));
        EXPECT_FALSE(value) << name;
    }
    bool persistent = false;
    // This flag is not limited to attached contexts, so it has to be both present and true.
    EXPECT_TRUE(body.get(persistent, QStringLiteral("Persistent")));
    EXPECT_TRUE(persistent);
}

TEST(AttachedContextEarlyTest, AnotherMessageBeforeTheTraceBufferReplyMakesTheContextInvalid)
{
    // Set up by hand without the fixture, because the fixture's hub is built with default options
    // and the script has to be given at construction.
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    QuarnTest::TestHub::Options options;
    // Makes the hub send a different message where the context waits for the reply about its trace
    // buffer.
    options.earlyPosts = QStringList{QStringLiteral("SomethingElsePost")};
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET, options);
    ASSERT_TRUE(hub.isValid());
    environment.usePort(hub.port());
    bool called = false;
    bool const ran = Context::run([&called] { called = true; }, Context::eContextAttached, Context::eAttachOnce,
                                  QStringLiteral("Early"));
    // The attach itself got through, but the unexpected message leaves the context invalid, so the
    // body is not called.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(called);
}

TEST(AttachedContextWindowTest, AttachedRunTracesIntoTheWindowTheHubLends)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    // The test owns the segment and the hub only hands out its id, so the memory outlasts both the
    // run and the context.
    Quarn::SharedMemoryProvider provider(65536);
    ASSERT_TRUE(static_cast<bool>(provider));
    Quarn::SharedMemoryId window = provider.id();
    // Narrows the id to a part of the 65536 bytes. The same narrowed id goes into the hub's reply
    // and to the reader below, so both map the same part.
    window.setWindow(8192, 16384);
    QuarnTest::TestHub::Options options;
    // Has to be set before the hub is built, which is given these options at construction.
    options.traceBufferReply.set(QStringLiteral("Id"), window.toXml(), Quarn::XmlList::eSetModify);
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET, options);
    ASSERT_TRUE(hub.isValid());
    environment.usePort(hub.port());

    bool const ran = Context::run(
        [] { QTRACE(Quarn::eTraceApplication, TraceAlways, << "traced into the lent window" << 99); },
        Context::eContextAttached, Context::eAttachOnce, QStringLiteral("Lent"));
    ASSERT_TRUE(ran);

    // Another reader maps the same window and finds the statement there.
    Quarn::SharedMemoryUser const reader(window);
    ASSERT_TRUE(static_cast<bool>(reader));
    // Reading starts after run has ended, so the statement has to have been stored in the lent
    // memory and not in a private buffer.
    Quarn::TraceDump dump(reader.address(), reader.size(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(static_cast<bool>(dump));
    bool found = false;
    while (auto entry = dump.popEntry())
        found = found || entry->getMessage().contains(QStringLiteral("traced into the lent window 99"));
    EXPECT_TRUE(found);
}

TEST_F(ContextTest, HubThreadContextWithoutAWindowTracesPrivately)
{
    // A default-made id names no segment, so the context falls back to a trace of its own and is
    // still valid.
    Context context(Quarn::MsgAddress(Quarn::eAddressLocal, 5), Quarn::SharedMemoryId(), QStringLiteral("router"));
    ASSERT_TRUE(static_cast<bool>(context));
    EXPECT_EQ(Context::type(), Context::eContextHub);
    // The context takes its id from the address it is given and not from the process counter.
    EXPECT_EQ(Context::id(), 5u);
    EXPECT_FALSE(static_cast<bool>(context.traceWindow()));
    QStringList const files = traceFiles();
    ASSERT_EQ(files.size(), 1);
    // The file name of such a context is its title followed directly by twelve digits, with no
    // hyphen as in a standalone one.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^router\\d{12}\\.tra$")).match(files.first()).hasMatch())
        << files.first().toStdString();
}

TEST_F(ContextTest, ThreadWithoutContextGetsAnUnconnectedEndpoint)
{
    std::thread([] {
        boost::shared_ptr<Quarn::Messaging> const endpoint = Context::messaging();
        // The endpoint is an object even without a context, so callers may use it without a null
        // check; it just reports itself invalid.
        ASSERT_TRUE(endpoint != nullptr);
        EXPECT_FALSE(endpoint->valid());
        Quarn::Msg const message(Quarn::MsgAddress(Quarn::eAddressLocal, 3), QStringLiteral("Nowhere"),
                                 Quarn::XmlList());
        // With nothing connected, the send returns false at once instead of waiting for a hub.
        EXPECT_FALSE(message.send(true));
    }).join();
}

TEST_F(ContextTest, SegmentsOfAContextAreOpenToTheGroup)
{
    // Looks at the segment as a file under /dev/shm and masks out the owner's bits, so only what
    // the group and others may do is compared.
    auto const modeOf = [](Quarn::SharedMemoryProvider const& provider) {
        return QFileInfo(QStringLiteral("/dev/shm/") + provider.id().id()).permissions() &
               (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther);
    };
    // Has to be made before the context exists: the same call gives a segment closed to the group
    // here and an open one further down.
    Quarn::SharedMemoryProvider const outside(4096);
    ASSERT_TRUE(static_cast<bool>(outside));
    EXPECT_EQ(modeOf(outside), QFileDevice::Permissions());
    Context context(Context::eContextStandalone, 0, QStringLiteral("Segments"));
    ASSERT_TRUE(static_cast<bool>(context));
    Quarn::SharedMemoryProvider const inside(4096);
    ASSERT_TRUE(static_cast<bool>(inside));
    // Fits the mode 0660 that a context reports through security(): the group may read and write,
    // others have no access.
    EXPECT_EQ(modeOf(inside), QFileDevice::ReadGroup | QFileDevice::WriteGroup);
}

TEST_F(ContextTest, ContextKeepsItsFilesFromOtherUsers)
{
    // The links lead to this file, so writing through one of them would change its text.
    QString const victim = mDir.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // Links named like the coming trace file, planted in the trace directory
    // before the context is built.
    mode_t const saved = ::umask(022);
    // Made under the umask 022 set just before, so that the directory exists ahead of the context.
    ASSERT_TRUE(QDir().mkpath(FixedPath::trace()));
    QString const title = QStringLiteral("Planted Links");
    // The id of the coming context depends on how many this process has built already, so a link
    // is planted for each id from 1 to 3999. Id 1 has no suffix: for process 4321 the names run
    // planted-links-4321.tra, planted-links-4321-2.tra and so on.
    for (unsigned id = 1; id < 4000; ++id) {
        QString const name = QStringLiteral("%1/planted-links-%2%3.tra")
                                 .arg(FixedPath::trace())
                                 .arg(getpid())
                                 .arg(id == 1 ? QString() : QStringLiteral("-%1").arg(id));
        ASSERT_TRUE(QFile::link(victim, name));
    }
    bool ran = false;
    EXPECT_TRUE(Context::run(
        [&ran] {
            ran = true;
            QTRACE(Quarn::eTraceContext, TraceAlways, << "written to a file of its own");
        },
        Context::eContextStandalone, 0, title));
    EXPECT_TRUE(ran);
    // The call that restores the old umask also returns the current one, which shows that the
    // context had set 027 for the process.
    EXPECT_EQ(::umask(saved), static_cast<mode_t>(027));
    EXPECT_EQ(readFile(victim), QStringLiteral("precious"));
    // One link gave way to the trace file; the others are as they were.
    QStringList files;
    for (QString const& name : traceFiles()) {
        // Skips the planted links, so what remains is the regular file that the context made.
        if (!QFileInfo(FixedPath::trace() + QLatin1Char('/') + name).isSymLink())
            files << name;
    }
    ASSERT_EQ(files.size(), 1);
    QFileInfo const trace(FixedPath::trace() + QLatin1Char('/') + files.first());
    // The total is still 3999, so the trace file took the place of a link and was not added under
    // another name.
    EXPECT_EQ(traceFiles().size(), 3999);
    EXPECT_TRUE(readFile(trace.filePath()).contains(QStringLiteral("written to a file of its own")));
    // Qt holds permissions as four hexadecimal digits for owner, current user, group and others.
    // The mask keeps them all, so the file has to be exactly readable and writable for its owner
    // and readable for the group.
    EXPECT_EQ(trace.permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                                QFileDevice::WriteUser | QFileDevice::ReadGroup);
    // What the context made itself is closed to others.
    EXPECT_EQ(QFileInfo(FixedPath::config()).permissions() & 0x0027, QFileDevice::Permissions());
}

TEST_F(ContextTest, ContextIsRefusedATraceDirectoryOfAnotherUser)
{
    // Changing the owner of a directory takes root rights, so without them the situation cannot be
    // built.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    // A world-writable sticky directory, where another user made the trace
    // directory first and put a link to a file of ours into it.
    QString const shared = mDir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    // A temporary directory starts out open to its owner alone; it is opened here so that another
    // user could really reach the shared directory.
    ASSERT_EQ(::chmod(QFile::encodeName(mDir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QString const trace = shared + QStringLiteral("/trace");
    ASSERT_TRUE(QDir().mkpath(trace));
    QString const victim = mDir.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // A single link is enough here, because the directory is to be refused before a file in it is
    // touched.
    ASSERT_TRUE(QFile::link(victim, trace + QStringLiteral("/refused-%1.tra").arg(getpid())));
    // The same number appears in the expected message as the owner of the directory.
    ASSERT_EQ(::chown(QFile::encodeName(trace).constData(), 65534, 65534), 0);
    // Sends the trace output to the prepared directory. The paths have to be reset and initialised
    // again, since they were worked out in SetUp without this variable.
    qputenv("QUARN_TRACE", QFile::encodeName(trace));
    FixedPath::reset();
    ASSERT_TRUE(FixedPath::initialize());

    bool called = false;
    // Captures only what the refused run writes, so that the whole text can be compared and an
    // extra line would fail the test.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Context::run([&called] { called = true; }, Context::eContextStandalone, 0, QStringLiteral("Refused")));
    std::string const said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(called);
    EXPECT_EQ(said, QStringLiteral("Refusing the trace directory %1: %1 belongs to user 65534\n").arg(trace).toStdString());
    // The old text shows that the link was not followed before the refusal.
    EXPECT_EQ(readFile(victim), QStringLiteral("precious"));

    // A thread context of the hub is refused the same way.
    Context const hubThread(Quarn::MsgAddress(Quarn::eAddressLocal, 7), Quarn::SharedMemoryId(), QStringLiteral("refused"));
    // No run stands in between here, so the refusal shows in the object itself, which converts to
    // false.
    EXPECT_FALSE(static_cast<bool>(hubThread));
    EXPECT_EQ(readFile(victim), QStringLiteral("precious"));
}
