/*
 * Runs the directory helpers of RulesDir on real files in a temporary directory and looks at what
 * is left on disk afterwards. The trees are built with writeText, changed by one or more RulesDir
 * calls, and read back with readText or QFileInfo. The cases fix how deep deletion and copying go,
 * what happens to links and hidden entries, and which missing or incomplete paths count as
 * failure.
 */
#include "nodewarden/rulesdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

void writeText(QString const& path, QByteArray const& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed assertion leaves only this helper; the test itself goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray readText(QString const& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so callers compare with non-empty text.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RulesDirTest : public ::testing::Test {
protected:
    QString path(QString const& relative) const { return mDir.filePath(relative); }
    // Fresh for each test and deleted with it.
    QTemporaryDir mDir;
};

} // namespace

TEST_F(RulesDirTest, DeleteDirEmptiesTwoLevelsAndKeepsTheDirectory)
{
    writeText(path(QStringLiteral("set/a.cfg")), "a");
    writeText(path(QStringLiteral("set/node/b.cfg")), "b");
    EXPECT_TRUE(RulesDir::deleteDir(path(QStringLiteral("set"))));
    EXPECT_TRUE(QDir(path(QStringLiteral("set"))).exists());
    // Hidden entries are listed as well, so a leftover dot file would be noticed.
    EXPECT_TRUE(QDir(path(QStringLiteral("set"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    // A directory that is not there has nothing left in it.
    EXPECT_TRUE(RulesDir::deleteDir(path(QStringLiteral("missing"))));
}

TEST_F(RulesDirTest, DeleteDirRemovesLinksWithoutFollowingThem)
{
    writeText(path(QStringLiteral("outside/keep.cfg")), "keep");
    writeText(path(QStringLiteral("set/a.cfg")), "a");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("set/dirlink"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside/keep.cfg")), path(QStringLiteral("set/filelink"))));
    // The form with two arguments takes the parent and the name apart. Following either link would
    // have deleted keep.cfg, which lies outside the set.
    EXPECT_TRUE(RulesDir::remove(path(QString()), QStringLiteral("set")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("set"))));
    EXPECT_EQ(readText(path(QStringLiteral("outside/keep.cfg"))), QByteArray("keep"));
}

TEST_F(RulesDirTest, HiddenEntriesStopTheRemoval)
{
    writeText(path(QStringLiteral("set/.hidden")), "h");
    EXPECT_FALSE(RulesDir::remove(path(QStringLiteral("set"))));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("set/.hidden"))));
}

TEST_F(RulesDirTest, RemoveByPathNeedsAParentAndALastComponent)
{
    writeText(path(QStringLiteral("set/a.cfg")), "a");
    EXPECT_FALSE(RulesDir::remove(QString()));
    // Behind the trailing slash the last component is empty. The empty name in the next call is
    // refused likewise, as it would stand for the parent itself.
    EXPECT_FALSE(RulesDir::remove(path(QStringLiteral("set/"))));
    EXPECT_FALSE(RulesDir::remove(path(QString()), QString()));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("set/a.cfg"))));
    EXPECT_TRUE(RulesDir::remove(path(QStringLiteral("set"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("set"))));
}

TEST_F(RulesDirTest, CopyFilesReplacesAndCopyDirFillsOneLevel)
{
    writeText(path(QStringLiteral("from/a.cfg")), "new");
    writeText(path(QStringLiteral("to/a.cfg")), "old");
    EXPECT_TRUE(RulesDir::copyFiles(path(QStringLiteral("to")), path(QStringLiteral("from"))));
    EXPECT_EQ(readText(path(QStringLiteral("to/a.cfg"))), QByteArray("new"));

    writeText(path(QStringLiteral("dist/top.cfg")), "top");
    writeText(path(QStringLiteral("dist/alpha/f.cfg")), "alpha");
    writeText(path(QStringLiteral("dist/alpha/deeper/g.cfg")), "deep");
    // Already in the target and absent from the source: copyDir merges into a folder and does not
    // clear it.
    writeText(path(QStringLiteral("copy/alpha/extra.cfg")), "extra");
    EXPECT_TRUE(RulesDir::copyDir(path(QStringLiteral("copy")), path(QStringLiteral("dist"))));
    EXPECT_EQ(readText(path(QStringLiteral("copy/alpha/f.cfg"))), QByteArray("alpha"));
    EXPECT_EQ(readText(path(QStringLiteral("copy/alpha/extra.cfg"))), QByteArray("extra"));
    // Only files exactly one folder down are copied, neither those at the top nor those deeper.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("copy/top.cfg"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("copy/alpha/deeper"))));

    // The source has no subfolders, yet the target is created. A missing source is a failure here,
    // unlike for deleteDir.
    EXPECT_TRUE(RulesDir::copyDir(path(QStringLiteral("fresh")), path(QStringLiteral("from"))));
    EXPECT_TRUE(QDir(path(QStringLiteral("fresh"))).exists());
    EXPECT_FALSE(RulesDir::copyDir(path(QStringLiteral("other")), path(QStringLiteral("nowhere"))));
}

TEST_F(RulesDirTest, HasFilesWantsAPlainFile)
{
    EXPECT_FALSE(RulesDir::hasFiles(path(QStringLiteral("missing"))));
    // A subdirectory alone does not count as a file.
    QDir().mkpath(path(QStringLiteral("empty/sub")));
    EXPECT_FALSE(RulesDir::hasFiles(path(QStringLiteral("empty"))));
    writeText(path(QStringLiteral("empty/f")), "f");
    EXPECT_TRUE(RulesDir::hasFiles(path(QStringLiteral("empty"))));
}
