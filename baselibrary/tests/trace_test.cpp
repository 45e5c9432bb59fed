// The trace stream: statement protocol, live text lines, operands, levels,
// modules, trace files and error texts.

#include "baselibrary/trace.h"
#include "baselibrary/tracedump.h"
#include "baselibrary/tracefilter.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Quarn;
using TraceTestHelpers::readLines;

namespace {

// The message column of a live line whose location fits its 20 columns and
// whose indent string is one space.
constexpr int kMessageColumn = 12 + 1 + 1 + 1 + 12 + 1 + 20 + 1;

// A trace object with a text trace file in a fresh directory.
class TraceWithFile : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can use mpoTrace
    // without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        msBase = moDir.filePath(QStringLiteral("trace"));
        mpoTrace = std::make_unique<Trace>();
        // Zero lines per file means no rotation: a single file named msBase plus ".tra".
        ASSERT_TRUE(mpoTrace->file(msBase, 0, 0, Trace::eTraceFileText));
    }

    // Reads the file anew on each call while the trace is still open, so it relies on a flushed
    // statement being in the file already.
    QStringList lines() const { return readLines(msBase + QStringLiteral(".tra")); }
    // last() needs a line to exist; the version line written when the file is opened provides one.
    QString lastMessage() const { return lines().last().mid(kMessageColumn); }

    QTemporaryDir moDir;
    QString msBase;
    // Declared after moDir and so destroyed before it: the trace is gone when the directory is
    // removed.
    std::unique_ptr<Trace> mpoTrace;
};

} // namespace

TEST(Trace, ModulesOutsideOneTo1024NeverPass)
{
    Trace trace;
    // Module 0 stands for all modules here. Even with each of them at the highest level, the
    // numbers 0 and 1025 get no statement.
    Trace::setLevel(TraceDebug, 0u);
    EXPECT_EQ(Trace::trace(0, TraceAlways), nullptr);
    EXPECT_EQ(Trace::trace(1025, TraceAlways), nullptr);
    Trace::setLevel(TraceDebug, QStringLiteral("INVALID"));
    EXPECT_EQ(Trace::trace(0, TraceAlways), nullptr);
    // An unchanged sequence number shows that the macros recorded nothing, beyond trace()
    // returning null.
    unsigned const sequence = trace.getSequence();
    QTRACE(0u, TraceAlways, << "never");
    QTRACE(1025u, TraceAlways, << "never");
    EXPECT_EQ(trace.getSequence(), sequence);
}

TEST(Trace, StatementPassesUpToItsModulesLevel)
{
    Trace trace;
    ASSERT_EQ(Trace::getLevel(eTraceContext), TraceNormal);
    for (TraceLevelE level : {TraceAlways, TraceTesting, TraceNormal, TraceVerbose, TraceDebug}) {
        Trace* statement = Trace::trace(eTraceContext, level);
        EXPECT_EQ(statement != nullptr, level <= TraceNormal) << level;
        // A statement that passed has to be flushed, or the next trace() call would return null
        // whatever its level.
        if (statement != nullptr)
            statement->entry(0, __FILE__, __LINE__).flush();
    }
}

TEST(Trace, NoStatementPassesWhileAnotherIsBuilt)
{
    Trace trace;
    Trace* first = Trace::trace(eTraceConfig, TraceAlways);
    ASSERT_EQ(first, &trace);
    first->entry(0, __FILE__, __LINE__) << "outer";
    // The refusal does not depend on the module: one open statement blocks its own and others
    // alike until flush().
    EXPECT_EQ(Trace::trace(eTraceConfig, TraceAlways), nullptr);
    EXPECT_EQ(Trace::trace(eTraceMsg, TraceAlways), nullptr);
    first->flush();
    Trace* second = Trace::trace(eTraceConfig, TraceAlways);
    ASSERT_EQ(second, &trace);
    second->entry(0, __FILE__, __LINE__).flush();
    // The two flushed statements take the number from 1 to 3; the refused ones use up none.
    EXPECT_EQ(trace.getSequence(), 3u);
}

TEST(Trace, WithoutTraceObjectEverythingIsSkipped)
{
    // Checks that no earlier test left a trace object bound to this thread, as the rest would then
    // prove nothing.
    ASSERT_EQ(Trace::current(), nullptr);
    EXPECT_EQ(Trace::trace(eTraceConfig, TraceAlways), nullptr);
    QTRACE(eTraceConfig, TraceAlways, << "nobody listens");
    // 5 is one above TraceDebug (4), a value that no set level reaches.
    EXPECT_EQ(Trace::getLevel(1u), 5);
    EXPECT_TRUE(Trace::getModuleIdName(1).isEmpty());
    EXPECT_TRUE(Trace::moduleList().isEmpty());
    Trace::setProcessId(42);
    // The process id lives in the trace object, so setting it without one has no effect.
    EXPECT_EQ(Trace::getProcessId(), 0u);
    EXPECT_FALSE(TracePosition().getInstance());
}

TEST(Trace, BindsToItsThreadUntilDestroyed)
{
    {
        Trace first;
        EXPECT_EQ(Trace::current(), &first);
        Trace::setProcessId(42);
        EXPECT_EQ(Trace::getProcessId(), 42u);
        {
            // The newer object takes over the thread. Destroying it leaves the thread without a
            // trace object: `first` is still alive but is not bound again.
            Trace second;
            EXPECT_EQ(Trace::current(), &second);
        }
        EXPECT_EQ(Trace::current(), nullptr);
    }
    EXPECT_EQ(Trace::current(), nullptr);
}

TEST_F(TraceWithFile, LiveLineHasTheDocumentedColumns)
{
    Trace* statement = Trace::trace(eTraceSharedMemory, TraceAlways);
    ASSERT_NE(statement, nullptr);
    statement->entry(0, ".\\sharedmemory.cpp", 184) << "Failed to open" << 4096 << "byte mapped file";
    statement->flush();
    // A pattern because the time differs on each run. The location takes 16 of its 20 columns, so
    // five spaces follow it: four of padding and one of indent.
    QRegularExpression const expected(
        QStringLiteral("^\\d{8}\\.\\d{3} 0 SHAREDMEMORY sharedmemory:184     Failed to open 4096 byte mapped file$"));
    EXPECT_TRUE(expected.match(lines().last()).hasMatch()) << lines().last().toStdString();
}

TEST_F(TraceWithFile, LineShowsUnnamedModuleByNumberAndCutsLongNames)
{
    Trace::setLevel(TraceAlways, 0u);
    // The module column has 12 places, so the 19 letters are cut to AVERYLONGMOD.
    Trace::setModuleIdName(300, QStringLiteral("AVERYLONGMODULENAME"));
    // The source name is cut to 14 characters, which leaves room in the 20 columns for the colon
    // and a line number of five digits.
    Trace::trace(300, TraceAlways)->entry(0, "/src/averyveryverylongsourcename.cpp", 7) << "a";
    mpoTrace->flush();
    Trace::trace(301, TraceAlways)->entry(0, "plain", 12345) << "b";
    mpoTrace->flush();
    QStringList const all = lines();
    // Skips the 12 columns of the time, which differ on each run.
    EXPECT_EQ(all[all.size() - 2].mid(12), QStringLiteral(" 0 AVERYLONGMOD averyveryveryl:7     a"));
    EXPECT_EQ(all.last().mid(12), QStringLiteral(" 0 301          plain:12345          b"));
}

TEST_F(TraceWithFile, SourceBaseNameStopsAtTheFirstPoint)
{
    // Both kinds of slash separate directories, and the name starts after the last of either. The
    // point in "dir.d" therefore does not count, while "name.part.cpp" ends at its first point.
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "dir.d/sub\\name.part.cpp", 1) << "x";
    mpoTrace->flush();
    // A path that ends in a slash has an empty name, and just the colon and line number are left.
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "/dir/", 2) << "y";
    mpoTrace->flush();
    QStringList const all = lines();
    // The location starts at column 28: 12 for the time, 1 + 1 + 1 up to the module, 12 for the
    // module and 1 space.
    EXPECT_EQ(all[all.size() - 2].mid(28, 20), QStringLiteral("name:1              "));
    EXPECT_EQ(all.last().mid(28, 20), QStringLiteral(":2                  "));
}

TEST_F(TraceWithFile, IndentFollowsPositiveAndNegativeSteps)
{
    // A positive step takes effect after its own line, a negative one before it. "opens" and
    // "closes" thus stand at the same depth, with "inside" two spaces further in.
    QTRACE_INDENT(eTraceConfig, TraceAlways, 2, << "opens");
    QTRACE(eTraceConfig, TraceAlways, << "inside");
    QTRACE_INDENT(eTraceConfig, TraceAlways, -2, << "closes");
    QTRACE(eTraceConfig, TraceAlways, << "after");
    QStringList const all = lines();
    qsizetype const n = all.size();
    // Starts one column early to include the indent string, which is a single space at first.
    EXPECT_EQ(all[n - 4].mid(kMessageColumn - 1), QStringLiteral(" opens"));
    EXPECT_EQ(all[n - 3].mid(kMessageColumn - 1), QStringLiteral("   inside"));
    EXPECT_EQ(all[n - 2].mid(kMessageColumn - 1), QStringLiteral(" closes"));
    EXPECT_EQ(all[n - 1].mid(kMessageColumn - 1), QStringLiteral(" after"));
}

TEST_F(TraceWithFile, OutdentNeverRemovesTheWholeIndent)
{
    QTRACE_INDENT(eTraceConfig, TraceAlways, 1, << "in");
    // The indent string is now two spaces: -2 must not empty it.
    QTRACE_INDENT(eTraceConfig, TraceAlways, -2, << "out");
    // The step that would empty the indent is dropped entirely, not shortened: two spaces remain,
    // not one.
    EXPECT_EQ(lines().last().mid(kMessageColumn - 1), QStringLiteral("  out"));
}

TEST_F(TraceWithFile, OperandsRenderByTheirRules)
{
    // Just printed, never dereferenced, so the address need not exist.
    int const* const fakePointer = reinterpret_cast<int const*>(static_cast<quintptr>(0x1234));
    // UTF-16 units with a closing zero; 0xE9 comes out as the two UTF-8 bytes C3 A9 in the
    // expected text.
    unsigned short const wide[] = {'h', 0xE9, 0};
    char const* const nullText = nullptr;
    QString const* const nullString = nullptr;
    char const bytes[] = "abc";
    // One statement per row. Operands are separated by a space unless `pack` precedes them, and a
    // width holds for the next operand alone. In hex the width counts the prefix: 255 at width 10
    // gives 0x000000ff. A width that is too small cuts nothing: the pointer at width 4 still shows
    // 0x1234. With a QString, the width pads both quotes and the text separately, so width 3 gives
    // nine characters.
    struct Case {
        char const* name;
        std::function<void(Trace&)> operands;
        char const* live;
        char const* dumped; // null: same as live
    } const cases[] = {
        {"first operand has no space", [](Trace& t) { t << "first"; }, "first", nullptr},
        {"pack", [](Trace& t) { t << "a" << pack << "b" << "c"; }, "ab c", nullptr},
        {"width for next only", [](Trace& t) { t << "a" << width(8) << "b" << "c"; }, "a        b c", nullptr},
        {"left width", [](Trace& t) { t << "a" << left << width(4) << "b" << "c"; }, "a b    c", nullptr},
        {"hex width 10", [](Trace& t) { t << "x" << hex << width(10) << 255; }, "x 0x000000ff", nullptr},
        {"hex", [](Trace& t) { t << hex << 255u; }, "0xff", nullptr},
        {"hex negative", [](Trace& t) { t << hex << -1; }, "0xffffffff", nullptr},
        {"hex negative 64", [](Trace& t) { t << hex << -1LL; }, "0xffffffffffffffff", nullptr},
        {"oct", [](Trace& t) { t << "x" << oct << 8; }, "x 010", nullptr},
        {"oct width", [](Trace& t) { t << oct << width(5) << 8u; }, "00010", nullptr},
        {"left on int", [](Trace& t) { t << "x" << left << -1; }, "x 4294967295", nullptr},
        {"left after hex", [](Trace& t) { t << hex << left << width(9) << 255; }, "255", nullptr},
        {"signed", [](Trace& t) { t << -1 << -5LL << width(6) << 42; }, "-1 -5     42", nullptr},
        {"unsigned 64", [](Trace& t) { t << 18446744073709551615ULL; }, "18446744073709551615", nullptr},
        {"bool", [](Trace& t) { t << true << false; }, "true false", nullptr},
        {"null text", [nullText](Trace& t) { t << nullText; }, "(null)", nullptr},
        {"null QString", [](Trace& t) { t << QString(); }, "'(null)'", nullptr},
        {"empty QString", [](Trace& t) { t << QString(QLatin1String("")); }, "''", nullptr},
        {"QString", [](Trace& t) { t << "s" << QStringLiteral("ab"); }, "s 'ab'", nullptr},
        {"QString quotes each padded", [](Trace& t) { t << width(3) << QStringLiteral("ab"); }, "  ' ab  '", nullptr},
        {"null QString pointer", [nullString](Trace& t) { t << nullString; }, "'(null)'", nullptr},
        {"UTF-16 text", [&wide](Trace& t) { t << wide; }, "'h\xC3\xA9'", nullptr},
        {"QByteArray", [](Trace& t) { t << QByteArray("h\xC3\xA9"); }, "'h\xC3\xA9'", nullptr},
        {"null extent", [](Trace& t) { t << Extent(); }, "'(null)'", nullptr},
        {"extent", [&bytes](Trace& t) { t << Extent(bytes, 3); }, "'abc'", nullptr},
        {"error code", [](Trace& t) { t << "e" << TraceErrorCode(2); }, "e : (2) No such file or directory",
         "e ': (2) No such file or directory'"},
        {"pointer", [fakePointer](Trace& t) { t << fakePointer; }, "0x00001234", nullptr},
        {"pointer width", [fakePointer](Trace& t) { t << width(12) << fakePointer << width(4) << fakePointer; },
         "0x0000001234 0x1234", nullptr},
        {"null pointer", [](Trace& t) { t << static_cast<void const*>(nullptr); }, "0x00000000", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Trace* statement = Trace::trace(eTraceConfig, TraceAlways);
        ASSERT_NE(statement, nullptr);
        statement->entry(0, __FILE__, __LINE__);
        c.operands(*statement);
        statement->flush();
        EXPECT_EQ(lastMessage(), QString::fromUtf8(c.live));

        TracePosition from;
        // The position of a new TracePosition lies behind the newest record. One step back makes
        // the dump start with the statement just flushed, so exactly one entry is expected.
        from.setSequence(from.getSequence() - 1);
        TraceDump dump(nullptr, &from, nullptr);
        ASSERT_EQ(dump.entryCount(), 1u);
        // The dump builds the message again from the record, so this checks that recording loses
        // nothing the live line shows. The error code is the row where the two differ: the dump
        // puts it in quotes.
        EXPECT_EQ(dump.popEntry()->getMessage(), QString::fromUtf8(c.dumped != nullptr ? c.dumped : c.live));
    }
}

TEST(Trace, StreamFormatRulesApplyToAnyStream)
{
    // The format holds a width combined with flags. TRACE_FORMAT_SPACE adds a separator outside
    // the width, so width 5 gives six characters for 42. The octal and hex flags together yield a
    // plain, unpadded decimal. A pointer with format 0 gets width 10.
    struct Case {
        TraceFormatE rule;
        unsigned format;
        unsigned long long value;
        char const* expected;
    } const cases[] = {
        {eTraceFormatInteger, 0, 42, "42"},
        {eTraceFormatInteger, TRACE_FORMAT_SPACE | 5, 42, "    42"},
        {eTraceFormatInteger, TRACE_FORMAT_HEX | 10, 255, "0x000000ff"},
        {eTraceFormatInteger, TRACE_FORMAT_HEX | 2, 255, "0xff"},
        {eTraceFormatInteger, TRACE_FORMAT_OCT | 1, 8, "010"},
        {eTraceFormatInteger, TRACE_FORMAT_OCT | TRACE_FORMAT_HEX | 9, 255, "255"},
        {eTraceFormatPointer, 0, 0xAB, "0x000000ab"},
        {eTraceFormatPointer, 2, 0xAB, "0xab"},
        {eTraceFormatPointer, TRACE_FORMAT_SPACE | 6, 0xAB, " 0x00ab"},
    };
    for (Case const& c : cases) {
        QString text;
        QTextStream stream(&text);
        Trace::setStreamFormat(stream, c.rule, c.format);
        stream << c.value;
        stream.flush();
        EXPECT_EQ(text, QString::fromLatin1(c.expected)) << c.format;
    }
    QString text;
    QTextStream stream(&text);
    Trace::setStreamFormat(stream, eTraceFormatText, TRACE_FORMAT_SPACE | TRACE_FORMAT_LEFT | 4);
    // The separator is written once, but the width stays set on the stream: one space, then "ab"
    // and "c" each filled up to four characters.
    stream << "ab" << "c";
    stream.flush();
    EXPECT_EQ(text, QStringLiteral(" ab  c   "));
}

TEST(Trace, LevelsByNameAndNumber)
{
    Trace trace;
    Trace::setLevel(TraceDebug, QStringLiteral("CONFIG"));
    EXPECT_EQ(Trace::getLevel(1u), TraceDebug);
    EXPECT_EQ(Trace::getLevel(2u), TraceNormal);

    // A string of digits is taken as a module number.
    Trace::setLevel(TraceVerbose, QStringLiteral("2"));
    EXPECT_EQ(Trace::getLevel(2u), TraceVerbose);

    // None of these three changes a level: as a string "0" does not mean all modules, names are
    // case-sensitive, and an unknown name is ignored.
    Trace::setLevel(TraceDebug, QStringLiteral("0"));
    Trace::setLevel(TraceDebug, QStringLiteral("config"));
    Trace::setLevel(TraceDebug, QStringLiteral("NOSUCHMODULE"));
    EXPECT_EQ(Trace::getLevel(3u), TraceNormal);
    EXPECT_EQ(Trace::getLevel(1024u), TraceNormal);

    // Two modules now share the name, and setting a level by name reaches both.
    Trace::setModuleIdName(600, QStringLiteral("CONFIG"));
    Trace::setLevel(TraceAlways, QStringLiteral("CONFIG"));
    EXPECT_EQ(Trace::getLevel(1u), TraceAlways);
    EXPECT_EQ(Trace::getLevel(600u), TraceAlways);

    // INVALID is the name of module 0, so it sets each module's level just as the number 0u does.
    Trace::setLevel(TraceDebug, QStringLiteral("INVALID"));
    for (unsigned module : {1u, 2u, 500u, 1024u})
        EXPECT_EQ(Trace::getLevel(module), TraceDebug) << module;
}

TEST(Trace, QuietScopeLowersOneModuleUnlessMoreDetailWasAskedFor)
{
    struct CaseS {
        TraceLevelE meSet;
        TraceLevelE meQuiet;
        // A module already at this level or above keeps it: with TraceVerbose here, a module at
        // TraceDebug stays there, while one at TraceNormal goes down to meQuiet.
        TraceLevelE meKeepFrom;
        TraceLevelE meInside;
    };
    // Above TraceDebug (4), so no level reaches it and detail is never a reason to keep the old
    // level.
    TraceLevelE const never = static_cast<TraceLevelE>(5);
    CaseS const cases[] = {
        {TraceNormal, TraceAlways, TraceVerbose, TraceAlways},
        {TraceTesting, TraceAlways, TraceVerbose, TraceAlways},
        {TraceAlways, TraceAlways, TraceVerbose, TraceAlways},
        {TraceVerbose, TraceAlways, TraceVerbose, TraceVerbose},
        {TraceDebug, TraceAlways, TraceVerbose, TraceDebug},
        {TraceDebug, TraceTesting, never, TraceTesting},
        {TraceAlways, TraceTesting, never, TraceAlways},
    };
    Trace trace;
    for (CaseS const& c : cases) {
        Trace::setLevel(c.meSet, eTraceXmlList);
        {
            // The inner block ends the scope before the last check, which then sees the old level
            // restored. In the last row the module is already below meQuiet, and the scope must
            // not raise it.
            TraceQuiet const quiet(eTraceXmlList, c.meQuiet, c.meKeepFrom);
            EXPECT_EQ(Trace::getLevel(eTraceXmlList), c.meInside) << c.meSet << " " << c.meQuiet;
            // Other modules keep their level.
            EXPECT_EQ(Trace::getLevel(eTraceTcpSocket), TraceNormal);
        }
        EXPECT_EQ(Trace::getLevel(eTraceXmlList), c.meSet) << c.meSet << " " << c.meQuiet;
    }
}

TEST_F(TraceWithFile, LowerLevelNeverRaises)
{
    Trace::setLevel(TraceDebug, unsigned(eTraceContext));
    Trace::lowerLevel(TraceNormal, eTraceContext);
    EXPECT_EQ(Trace::getLevel(unsigned(eTraceContext)), TraceNormal);
    // lowerLevel() traces what it did, including when it does nothing, as the next two calls show
    // for an equal and for a higher level.
    EXPECT_EQ(lastMessage(), QStringLiteral("Lower trace level from 4 to 2 for 'CONTEXT'"));

    Trace::lowerLevel(TraceNormal, eTraceContext);
    EXPECT_EQ(lastMessage(), QStringLiteral("Do not change trace level from 2 to 2 for 'CONTEXT'"));
    Trace::lowerLevel(TraceDebug, eTraceContext);
    EXPECT_EQ(lastMessage(), QStringLiteral("Do not change trace level from 2 to 4 for 'CONTEXT'"));
    EXPECT_EQ(Trace::getLevel(unsigned(eTraceContext)), TraceNormal);
}

TEST_F(TraceWithFile, LowerLevelOfModuleZeroTracesEveryModule)
{
    Trace::setLevel(TraceVerbose, 0u);
    // Has to follow the call for module 0, which would overwrite it. It leaves one module already
    // below the requested level.
    Trace::setLevel(TraceTesting, 5u);
    qsizetype const before = lines().size();
    Trace::lowerLevel(TraceNormal, 0u);
    QStringList const all = lines();
    // One line for each of the modules 1 to 1024, counted from `before` because the file already
    // holds earlier lines.
    ASSERT_EQ(all.size() - before, 1024);
    EXPECT_EQ(all[before].mid(kMessageColumn), QStringLiteral("Lower trace level from 3 to 2 for 'CONFIG'"));
    // The line of module n is at before + n - 1, so this is module 5, which keeps its lower level.
    EXPECT_EQ(all[before + 4].mid(kMessageColumn), QStringLiteral("Do not change trace level from 1 to 2 for 'NETADDRESS'"));
    EXPECT_EQ(all.last().mid(kMessageColumn), QStringLiteral("Lower trace level from 3 to 2 for 'APPLICATION'"));
    EXPECT_EQ(Trace::getLevel(5u), TraceTesting);
    // A module without a name is lowered too.
    EXPECT_EQ(Trace::getLevel(900u), TraceNormal);
}

TEST(Trace, ModuleNamesAndList)
{
    Trace trace;
    EXPECT_EQ(Trace::getModuleIdName(0), QStringLiteral("INVALID"));
    EXPECT_EQ(Trace::getModuleIdName(2), QStringLiteral("SHAREDMEMORY"));
    // A valid number without a name gives an empty string, not the number.
    EXPECT_TRUE(Trace::getModuleIdName(21).isEmpty());
    EXPECT_EQ(Trace::getModuleIdName(1024), QStringLiteral("APPLICATION"));

    QList<QPair<QString, unsigned>> list = Trace::moduleList();
    // Holds just the modules that have a name, and leaves out module 0, although it is named
    // INVALID.
    ASSERT_EQ(list.size(), 34);
    EXPECT_EQ(list[0], qMakePair(QStringLiteral("APPLICATION"), 1024u));
    EXPECT_EQ(list[1], qMakePair(QStringLiteral("BACKUP"), 29u));
    EXPECT_EQ(list[2], qMakePair(QStringLiteral("BLOCKCACHE"), 15u));
    EXPECT_EQ(list.last(), qMakePair(QStringLiteral("XMLLIST"), 3u));
    for (auto const& entry : list)
        EXPECT_NE(entry.second, 0u);

    Trace::setModuleIdName(21, QStringLiteral("BACKUP"));
    Trace::setModuleIdName(29, QStringLiteral("BACKUP"));
    Trace::setModuleIdName(2, QStringLiteral("MEMORY"));
    list = Trace::moduleList();
    // The list is sorted by name, and by number among equal names, so 21 comes before 29.
    EXPECT_EQ(list[1], qMakePair(QStringLiteral("BACKUP"), 21u));
    EXPECT_EQ(list[2], qMakePair(QStringLiteral("BACKUP"), 29u));
    EXPECT_EQ(Trace::getModuleIdName(2), QStringLiteral("MEMORY"));
}

TEST(Trace, FilterCopiesAllLevels)
{
    Trace trace;
    TraceFilter filter(TraceAlways);
    filter.setLevel(TraceDebug, 7);
    filter.setLevel(TraceTesting, 1024);
    // Replaces the levels of all modules, not just the two set in the filter: module 1 goes to
    // TraceAlways, the value the filter was built with.
    Trace::setFilter(filter);
    EXPECT_EQ(Trace::getLevel(7u), TraceDebug);
    EXPECT_EQ(Trace::getLevel(1024u), TraceTesting);
    EXPECT_EQ(Trace::getLevel(1u), TraceAlways);

    // Starts at TraceDebug so that a level that was not copied stands out: module 1 must read as
    // TraceAlways.
    TraceFilter read(TraceDebug);
    Trace::setLevel(TraceVerbose, 3u);
    Trace::getFilter(read);
    EXPECT_EQ(read.getLevel(3), TraceVerbose);
    EXPECT_EQ(read.getLevel(7), TraceDebug);
    EXPECT_EQ(read.getLevel(1), TraceAlways);
}

TEST(Trace, ErrorCodeText)
{
    EXPECT_EQ(TraceErrorCode(0).getErrorText(), QStringLiteral(": (0) Success"));
    EXPECT_EQ(TraceErrorCode(2).getErrorText(), QStringLiteral(": (2) No such file or directory"));
    // An unknown number appears once, in the parentheses, and is not repeated in the text.
    EXPECT_EQ(TraceErrorCode(123456).getErrorText(), QStringLiteral(": (123456) Unknown error"));
    TraceErrorCode code(1);
    code = TraceErrorCode(13);
    EXPECT_EQ(code.getErrorNumber(), 13u);
    code.setErrorNumber(5);
    EXPECT_EQ(code.getErrorNumber(), 5u);
    QString const text = code.getErrorText();
    EXPECT_TRUE(text.startsWith(QStringLiteral(": (5) ")));
    // simplified() changes nothing, so the text has no line break, no double space and no blank at
    // either end.
    EXPECT_EQ(text, text.simplified());
}

// ---------------------------------------------------------------------------
// Trace files

TEST(TraceFile, SingleFileWithoutLinesPerFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("one"));
    Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Trace::eTraceFileText));
    for (int i = 0; i < 10; ++i)
        QTRACE(eTraceConfig, TraceAlways, << "line" << i);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("one.tra")});
    QStringList const all = readLines(base + QStringLiteral(".tra"));
    ASSERT_EQ(all.size(), 11);
    QRegularExpression const version(QStringLiteral(
        "^\\d{8}\\.\\d{3} 0 CONTEXT      trace:\\d+ +Major Version: 2 Minor version: 2 Build number 11698 Mainline$"));
    EXPECT_TRUE(version.match(all[0]).hasMatch()) << all[0].toStdString();
    EXPECT_EQ(all[10].mid(kMessageColumn), QStringLiteral("line 9"));
}

TEST(TraceFile, RotatesByLinesAndKeepsTheNewestFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("rot"));
    // The file number has six digits with leading zeros: 2 gives "rot-000002.tra".
    auto numbered = [&](int n) { return base + QStringLiteral("-%1.tra").arg(n, 6, 10, QLatin1Char('0')); };
    Trace trace;
    // Three lines per file, at most two files kept. The version line counts, so each file takes
    // two statements.
    ASSERT_TRUE(trace.file(base, 3, 2, Trace::eTraceFileText));
    EXPECT_TRUE(QFile::exists(numbered(1)));
    QTRACE(eTraceConfig, TraceAlways, << "a");
    QTRACE(eTraceConfig, TraceAlways, << "b");
    // "b" was the third line, and the next file is opened as soon as one is full, not when the
    // next statement comes.
    EXPECT_TRUE(QFile::exists(numbered(2)));
    QTRACE(eTraceConfig, TraceAlways, << "c");
    EXPECT_TRUE(QFile::exists(numbered(1)));
    // Fills the second file with its version line, "c" and "d".
    QTRACE(eTraceConfig, TraceAlways, << "d");
    // Opening 000003 deleted 000001.
    EXPECT_FALSE(QFile::exists(numbered(1)));
    EXPECT_TRUE(QFile::exists(numbered(3)));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    QStringList const second = readLines(numbered(2));
    ASSERT_EQ(second.size(), 3);
    EXPECT_TRUE(second[0].contains(QStringLiteral("Major Version:")));
    EXPECT_EQ(second[1].mid(kMessageColumn), QStringLiteral("c"));
    EXPECT_EQ(second[2].mid(kMessageColumn), QStringLiteral("d"));
    // The third file holds its version line alone, as no statement has followed yet.
    EXPECT_EQ(readLines(numbered(3)).size(), 1);
}

TEST(TraceFile, OneLinePerFileHoldsVersionAndOneLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("single"));
    Trace trace;
    // With a limit of 1 the version line alone must not fill a file, or rotation would go on
    // without room for a statement. Each file therefore takes one statement after it.
    ASSERT_TRUE(trace.file(base, 1, 0, Trace::eTraceFileText));
    QTRACE(eTraceConfig, TraceAlways, << "a");
    QTRACE(eTraceConfig, TraceAlways, << "b");
    for (int n : {1, 2}) {
        QStringList const all = readLines(base + QStringLiteral("-%1.tra").arg(n, 6, 10, QLatin1Char('0')));
        ASSERT_EQ(all.size(), 2) << n;
        EXPECT_TRUE(all[0].contains(QStringLiteral("Major Version:")));
        EXPECT_EQ(all[1].mid(kMessageColumn), n == 1 ? QStringLiteral("a") : QStringLiteral("b"));
    }
    // Opened when "b" filled the second file.
    EXPECT_EQ(readLines(base + QStringLiteral("-000003.tra")).size(), 1);
}

TEST(TraceFile, StatementsBelowTheirLevelAreNotCounted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("lvl"));
    Trace trace;
    ASSERT_TRUE(trace.file(base, 2, 0, Trace::eTraceFileText));
    // TraceDebug lies above the module's initial level. If these statements were counted, the
    // first would fill the file, whose two lines are the version and one statement.
    for (int i = 0; i < 5; ++i)
        QTRACE(eTraceConfig, TraceDebug, << "hidden");
    EXPECT_FALSE(QFile::exists(base + QStringLiteral("-000002.tra")));
    QTRACE(eTraceConfig, TraceAlways, << "shown");
    EXPECT_TRUE(QFile::exists(base + QStringLiteral("-000002.tra")));
}

TEST(TraceFile, UnopenableFileStillRecordsIntoTheBuffer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Trace trace;
    // The directory does not exist and is not created, so file() reports failure.
    EXPECT_FALSE(trace.file(dir.filePath(QStringLiteral("missing/dir/t")), 0, 0, Trace::eTraceFileText));
    unsigned const sequence = trace.getSequence();
    QTRACE(eTraceConfig, TraceAlways, << "kept");
    // The trace object goes on recording without a file.
    EXPECT_EQ(trace.getSequence(), sequence + 1);
}

TEST(TraceFile, BinaryFileHoldsRecordsWithoutStartFrames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("bin"));
    Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Trace::eTraceFileBinary));
    // Bytes 8 and 9 of the buffer hold the write position, low byte first. Read before and after
    // the statement, they give the place and size of its record.
    unsigned const start = trace.getBufferAddress()[8] | (trace.getBufferAddress()[9] << 8);
    QTRACE(eTraceConfig, TraceAlways, << "binary" << 7);
    unsigned const end = trace.getBufferAddress()[8] | (trace.getBufferAddress()[9] << 8);

    QFile file(base + QStringLiteral(".tra"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const content = file.readAll();
    // The version line's record, then ours.
    unsigned const versionLength = TraceTestHelpers::readU32(reinterpret_cast<unsigned char const*>(content.constData()));
    // Each record in the file follows a length of 4 bytes, so ours starts behind the first length
    // and the version record.
    qsizetype const ours = 4 + static_cast<qsizetype>(versionLength);
    // Stops the test before a second length would be read past the end of a short file.
    ASSERT_GE(content.size(), ours + 4);
    unsigned const length = TraceTestHelpers::readU32(reinterpret_cast<unsigned char const*>(content.constData() + ours));
    // The length leaves out the start frame, which the record has in the buffer but not in the
    // file.
    EXPECT_EQ(length, end - start - TRACE_FRAME_SIZE);
    EXPECT_EQ(content.mid(ours + 4),
              TraceTestHelpers::ringBytes(trace.getBufferAddress(), trace.getBufferSize(), start + TRACE_FRAME_SIZE, length));
    // The cast matters where char is signed: content.back() is then negative and would not equal
    // the integer 0xFE.
    EXPECT_EQ(content.back(), char(0xFE));
}

TEST(TraceFile, FilesAreNewPrivateAndNeverWrittenThroughALink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const victim = dir.filePath(QStringLiteral("victim"));
    {
        // The block closes the file, so its content is written before the links to it are made.
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    QString const base = dir.filePath(QStringLiteral("planted"));
    // Links wait at each name used below: the plain one for the unrotated file and two numbered
    // ones for the rotated files.
    for (QString const& name : {base + QStringLiteral(".tra"), base + QStringLiteral("-000001.tra"),
                                base + QStringLiteral("-000002.tra")})
        ASSERT_TRUE(QFile::link(victim, name));
    Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Trace::eTraceFileText));
    QTRACE(eTraceConfig, TraceAlways, << "single");
    // The same trace object changes to numbered files. With two lines per file, "first" fills the
    // first one, and "second" goes into the file after it.
    ASSERT_TRUE(trace.file(base, 2, 0, Trace::eTraceFileText));
    QTRACE(eTraceConfig, TraceAlways, << "first");
    QTRACE(eTraceConfig, TraceAlways, << "second");
    for (QString const& name : {base + QStringLiteral(".tra"), base + QStringLiteral("-000001.tra"),
                                base + QStringLiteral("-000002.tra")}) {
        QFileInfo const info(name);
        // The link must have been replaced by a regular file; writing through it would have
        // changed the target.
        EXPECT_FALSE(info.isSymLink()) << name.toStdString();
        // The owner may read and write, the group may read, others get nothing. Qt reports the
        // rights of the current user as well, hence the User flags beside the Owner ones.
        EXPECT_EQ(info.permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                                   QFileDevice::WriteUser | QFileDevice::ReadGroup)
            << name.toStdString();
    }
    // The change to numbered files left the earlier file as it was.
    EXPECT_EQ(readLines(base + QStringLiteral(".tra")).last().mid(kMessageColumn), QStringLiteral("single"));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("precious"));
}
