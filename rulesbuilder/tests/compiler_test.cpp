/*
 * Runs the compiler end to end on a small piece of saved work in a temporary home and checks its
 * return value, its counters, both output streams, the log and what is left on disk. The fixture
 * redirects the environment and initializes the paths before a test body starts, then undoes both
 * afterwards. Tests that need a troublesome starting point build it at the new rules path first,
 * then run the compiler through the fixture's capturing helper. Others call the reporting or
 * deleting methods directly, since counts gathered before a run carry over into its result.
 */
#include "rulesbuilder/compiler.h"

#include "rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <QFileInfo>

using namespace RulesBuilderTest;

namespace {

// A compiler without a parent, in a home directory of its own with the
// smallest saved work that compiles without a word.
class CompilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        mHome = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(mHome));
        ASSERT_TRUE(writeText(mDir.filePath(QStringLiteral("registry.cfg")), QByteArray()));
        // Both variables are set before the paths are reset and initialized, so that no path from
        // the real environment or an earlier test is carried into this one.
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mNewRules = Quarn::FixedPath::masterRulesNew();
        writeQuietWork(mHome);
    }

    void TearDown() override
    {
        // Drops the paths into the temporary directory, which is deleted soon after, when the
        // fixture is destroyed.
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
    }

    static void restore(char const* name, QByteArray const& value)
    {
        // qgetenv gives a null array for an unset variable but an empty, non-null one for a
        // variable set to nothing, so isNull rather than isEmpty brings back the exact earlier
        // state.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Runs compile, giving what went to the standard output and error streams.
    bool compile(Compiler& compiler, QStringList& out, QStringList& err)
    {
        bool result = false;
        testing::internal::CaptureStdout();
        // The lambda hands the result out by reference because reported itself returns the error
        // lines. Standard output is captured around the whole call, and blank lines are dropped
        // from it, so a separator line shows only in the log.
        err = reported([&] { result = compiler.compile(); });
        out = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n', Qt::SkipEmptyParts);
        return result;
    }

    QString log() const { return readText(mNewRules + QStringLiteral("/compileinfo.txt")); }

    QTemporaryDir mDir;
    QString mHome;
    // SetUp must leave this path and its parent uncreated: one test puts a link here and another a
    // plain file in place of the parent.
    QString mNewRules;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
};

} // namespace

TEST_F(CompilerTest, RunWithoutParentPrintsSuccessAndWritesTheLog)
{
    Compiler compiler(1);
    EXPECT_EQ(compiler.phase(), 1u);
    EXPECT_TRUE(compiler.generateRules());
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    EXPECT_EQ(out, QUIET_LINES + QStringList({"Compilation completed successfully"}));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(compiler.errorCount(), 0u);
    EXPECT_EQ(compiler.warningCount(), 0u);
    EXPECT_FALSE(compiler.parent().isValid());
    EXPECT_EQ(compiler.rulesDir(), QDir(mNewRules).absolutePath());
    EXPECT_EQ(compiler.uiSavesDir(), QDir(Quarn::FixedPath::uiSaves()).absolutePath());
    EXPECT_FALSE(compiler.logOpen());
    EXPECT_EQ(log(), lines(QUIET_LINES) + QStringLiteral("\nCompilation completed successfully\n"));
    // The mask keeps the owner, user, group and other bits, so equality also demands that group
    // and others have no access. The folder must give 0x7700 and the files below 0x6600; the user
    // bits appear because the test runs as the owner.
    EXPECT_EQ(QFileInfo(mNewRules).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(QFileInfo(mNewRules + QStringLiteral("/compileinfo.txt")).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(mNewRules + QStringLiteral("/filtertags.frt")).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

TEST_F(CompilerTest, ErrorsAndWarningsAreReportedAndCountedOncePerText)
{
    Compiler compiler(1);
    // Duplicates are tracked separately for errors and warnings. The second error is swallowed,
    // but the same text as a warning is printed again and counted, so five calls give three lines,
    // one error and two warnings.
    QStringList const err = reported([&] {
        compiler.error(QStringLiteral("Error 19990: first"));
        compiler.error(QStringLiteral("Error 19990: first"));
        compiler.warning(QStringLiteral("Error 19990: first"));
        compiler.warning(QStringLiteral("Warning 19991: second"));
        compiler.warning(QStringLiteral("Warning 19991: second"));
    });
    EXPECT_EQ(err, QStringList({"Error 19990: first", "Error 19990: first", "Warning 19991: second"}));
    EXPECT_EQ(compiler.errorCount(), 1u);
    EXPECT_EQ(compiler.warningCount(), 2u);

    testing::internal::CaptureStdout();
    // Plain information is not checked for duplicates and touches no counter.
    compiler.info(QStringLiteral("same"));
    compiler.info(QStringLiteral("same"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "same\nsame\n");
    EXPECT_EQ(compiler.errorCount(), 1u);

    QStringList out, rest;
    // The error counted beforehand is enough to fail a run that otherwise goes through all its
    // steps. The closing line is an error itself, which takes the count from 1 to 2.
    EXPECT_FALSE(compile(compiler, out, rest));
    EXPECT_EQ(rest, QStringList({"Error 10000: Compilation failed"}));
    EXPECT_EQ(out, QUIET_LINES);
    EXPECT_EQ(compiler.errorCount(), 2u);
    // Only lines reported while the log was open are in it.
    EXPECT_EQ(log(), lines(QUIET_LINES) + QStringLiteral("\nError 10000: Compilation failed\n"));
}

TEST_F(CompilerTest, OnlyWarningsEndInTheWarningCountLine)
{
    Compiler compiler(1);
    reported([&] {
        // The repeated text is not adjacent to its first use, so remembering just the last message
        // would not be enough. Three distinct texts remain; the closing line states 3 and then
        // counts as the fourth warning.
        for (char const* text : {"Warning 19992: a", "Warning 19993: b", "Warning 19992: a", "Warning 19994: c"})
            compiler.warning(QString::fromLatin1(text));
    });
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    EXPECT_EQ(err, QStringList({"Warning 10001: Compilation completed with 3 warnings"}));
    EXPECT_EQ(compiler.warningCount(), 4u);
    EXPECT_EQ(compiler.errorCount(), 0u);
}

TEST_F(CompilerTest, LeftoverRulesAreEmptiedWithoutFollowingLinks)
{
    QString const outside = mDir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/deeper")));
    ASSERT_TRUE(writeText(outside + QStringLiteral("/keep.txt"), "keep"));
    ASSERT_TRUE(writeText(outside + QStringLiteral("/deeper/keep.txt"), "keep"));

    ASSERT_TRUE(QDir().mkpath(mNewRules + QStringLiteral("/alpha@0001/sub")));
    ASSERT_TRUE(QDir().mkpath(mNewRules + QStringLiteral("/beta@0002")));
    ASSERT_TRUE(writeText(mNewRules + QStringLiteral("/alpha@0001/filterrules.cfg"), "old"));
    ASSERT_TRUE(writeText(mNewRules + QStringLiteral("/alpha@0001/sub/x"), "old"));
    ASSERT_TRUE(writeText(mNewRules + QStringLiteral("/filtertags.frt"), "old"));
    ASSERT_TRUE(QFile::link(outside, mNewRules + QStringLiteral("/beta@0002/linked")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.txt"), mNewRules + QStringLiteral("/file-link")));
    // A link without a target does not exist as far as QFile::exists can tell, yet it must be
    // removed too.
    ASSERT_TRUE(QFile::link(mDir.filePath(QStringLiteral("nowhere")), mNewRules + QStringLiteral("/dangling")));

    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    // The System filter makes QDir list broken links as well, so a dangling link left behind would
    // show up here.
    EXPECT_EQ(QDir(mNewRules).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList({"compileinfo.txt", "filtertags.frt", "solo@host-1"}));
    EXPECT_EQ(readText(outside + QStringLiteral("/keep.txt")), QStringLiteral("keep"));
    EXPECT_EQ(readText(outside + QStringLiteral("/deeper/keep.txt")), QStringLiteral("keep"));
}

TEST_F(CompilerTest, ALinkInPlaceOfTheRulesFolderIsReplacedByAFolder)
{
    QString const outside = mDir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(writeText(outside + QStringLiteral("/keep.txt"), "keep"));
    // Only the parent is created, since QFile::link fails if something is already at the link's
    // path.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(mNewRules).path()));
    ASSERT_TRUE(QFile::link(outside, mNewRules));

    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    QFileInfo const folder(mNewRules);
    EXPECT_TRUE(folder.isDir());
    // isDir follows links and would be true for the old link too, so this check is what proves the
    // replacement.
    EXPECT_FALSE(folder.isSymLink());
    EXPECT_EQ(readText(outside + QStringLiteral("/keep.txt")), QStringLiteral("keep"));
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/compileinfo.txt")));
}

TEST_F(CompilerTest, AHiddenEntryKeepsTheFolderWhichIsReused)
{
    ASSERT_TRUE(QDir().mkpath(mNewRules + QStringLiteral("/node@0001")));
    ASSERT_TRUE(writeText(mNewRules + QStringLiteral("/.hidden"), "stays"));
    // Opens the folder to others, so that the last check shows a reused folder is closed again and
    // does not keep its earlier permissions.
    ASSERT_TRUE(QFile::setPermissions(mNewRules, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                     QFileDevice::ExeOther));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    EXPECT_EQ(readText(mNewRules + QStringLiteral("/.hidden")), QStringLiteral("stays"));
    EXPECT_FALSE(QFile::exists(mNewRules + QStringLiteral("/node@0001")));
    EXPECT_EQ(log(), lines(QUIET_LINES) + QStringLiteral("\nCompilation completed successfully\n"));
    EXPECT_EQ(QFileInfo(mNewRules).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther), 0);
}

TEST_F(CompilerTest, AnUncreatableRulesFolderFailsTheRunBeforeAnythingIsRead)
{
    QString const rulesParent = QFileInfo(mNewRules).path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(rulesParent).path()));
    // A plain file in the parent's place makes creating the folder fail whatever rights the test
    // runs with.
    ASSERT_TRUE(writeText(rulesParent, "a file where a folder should be"));

    Compiler compiler(1);
    QStringList out, err;
    EXPECT_FALSE(compile(compiler, out, err));
    // The specific cause comes first, then a closing error that differs from the one for ordinary
    // failures. Each counts, giving 2, and the empty output shows that the run stopped before its
    // usual lines.
    EXPECT_EQ(err, QStringList({QStringLiteral("Error 10003: Failed to create new rules directory ") +
                                    QDir(mNewRules).absolutePath(),
                                "Error 10002: Compilation failed, unable to prepare rules directory"}));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(compiler.errorCount(), 2u);
    EXPECT_TRUE(compiler.rulesDir().isEmpty());
    EXPECT_FALSE(QFile::exists(mNewRules));
}

TEST_F(CompilerTest, DeleteDirEmptiesAFolderAndReportsNothing)
{
    QString const folder = mDir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/a/b/c")));
    ASSERT_TRUE(writeText(folder + QStringLiteral("/a/b/c/file"), "x"));
    ASSERT_TRUE(writeText(folder + QStringLiteral("/top"), "x"));
    Compiler compiler(1);
    EXPECT_TRUE(compiler.deleteDir(folder));
    // QDir finds no entries in a folder that is gone either, so this holds whether the folder
    // itself stays or not.
    EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    // A folder that does not exist counts as already emptied: success, with no error.
    EXPECT_TRUE(compiler.deleteDir(mDir.filePath(QStringLiteral("missing"))));
    EXPECT_EQ(compiler.errorCount(), 0u);
}

// A leftover folder in place of the log that a hidden entry keeps: the run
// goes on without a log.
TEST_F(CompilerTest, ALogThatCannotBeOpenedIsAWarning)
{
    ASSERT_TRUE(QDir().mkpath(mNewRules + QStringLiteral("/compileinfo.txt")));
    // Without this entry the folder would be empty and could be cleared away, leaving the name
    // free for the log.
    ASSERT_TRUE(writeText(mNewRules + QStringLiteral("/compileinfo.txt/.kept"), "x"));
    Compiler compiler(1);
    QStringList out, err;
    EXPECT_TRUE(compile(compiler, out, err));
    // The closing line counts just the warning about the log, 1, and then raises the total to 2.
    // The run still succeeds, as no error was counted.
    EXPECT_EQ(err, QStringList({QStringLiteral("Warning 10010: Failed to open log file:") + QDir(mNewRules).absolutePath() +
                                    QStringLiteral("/compileinfo.txt"),
                                "Warning 10001: Compilation completed with 1 warnings"}));
    EXPECT_EQ(compiler.warningCount(), 2u);
    EXPECT_EQ(compiler.errorCount(), 0u);
}
