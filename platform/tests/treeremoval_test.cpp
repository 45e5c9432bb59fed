#include "platform/treeremoval.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

using namespace Quarn::Platform;

namespace {

bool touch(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

TEST(TreeRemoval, EmptiesATreeAndCountsWhatItRemoved)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const top = directory.filePath(QStringLiteral("top"));
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/a/b")));
    ASSERT_TRUE(touch(top + QStringLiteral("/a/b/file")));
    ASSERT_TRUE(touch(top + QStringLiteral("/.hidden")));
    ASSERT_TRUE(QFile::link(directory.path(), top + QStringLiteral("/up")));
    TreeRemovalS removal;
    unsigned error = 0;
    ASSERT_TRUE(emptyDirectory(top, removal, error));
    EXPECT_EQ(removal.muiRemoved, 5u);
    EXPECT_EQ(removal.muiLeft, 0u);
    EXPECT_TRUE(QDir(top).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(directory.path()).exists(QStringLiteral("top")));
}

TEST(TreeRemoval, RefusesAMissingDirectoryAndALinkToOne)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const real = directory.filePath(QStringLiteral("real"));
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(touch(real + QStringLiteral("/kept")));
    QString const link = directory.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(real, link));
    TreeRemovalS removal;
    unsigned error = 0;
    EXPECT_FALSE(emptyDirectory(directory.filePath(QStringLiteral("missing")), removal, error));
    EXPECT_EQ(error, unsigned(ENOENT));
    EXPECT_FALSE(emptyDirectory(link, removal, error));
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(QFile::exists(real + QStringLiteral("/kept")));
}

TEST(TreeRemoval, AMissingPlaceIsNotReadOnly)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    EXPECT_FALSE(isReadOnlyPlace(directory.path()));
    EXPECT_FALSE(isReadOnlyPlace(directory.filePath(QStringLiteral("missing"))));
}

} // namespace
