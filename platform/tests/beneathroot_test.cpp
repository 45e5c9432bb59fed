/*
 * Checks that files and directories are opened strictly beneath a given root, with no "..",
 * absolute path or symbolic link leading elsewhere. The root is given as a path or as a directory
 * descriptor opened earlier, and the calls return a descriptor, or a negative value with an errno
 * in the last argument. The tests plant links in temporary directories and look at what was
 * opened, created or left alone.
 */
#include "platform/beneathroot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// Creates the file if it is missing and leaves it empty; the QFile closes it on return.
bool touch(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

TEST(BeneathRoot, OnlyPlainNamesMakeAPath)
{
    struct Case {
        char const* path;
        bool plain;
    };
    // The empty path counts as plain, since it stands for the root itself. "..." and ".hidden" are
    // ordinary names: only the components "." and ".." are refused. Empty components, as in "a//b"
    // or "a/", are refused too.
    Case const cases[] = {
        {"", true},         {"a", true},     {"a/b c/d", true}, {"..", false},   {"a/../b", false},
        {"./a", false},     {"/etc", false}, {"a//b", false},   {"a/", false},   {"a/.", false},
        {"...", true},      {".hidden", true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(isPlainRelativePath(QString::fromLatin1(c.path)), c.plain) << c.path;
    EXPECT_TRUE(isPlainName(QStringLiteral("x")));
    EXPECT_FALSE(isPlainName(QStringLiteral("a/b")));
    // Unlike a path, a single name may not be empty.
    EXPECT_FALSE(isPlainName(QString()));
    EXPECT_FALSE(isPlainName(QStringLiteral("..")));
}

TEST(BeneathRoot, NothingLeadsOutOfTheRoot)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const root = directory.filePath(QStringLiteral("root"));
    QString const outside = directory.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/dir")));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(touch(root + QStringLiteral("/dir/file")));
    ASSERT_TRUE(touch(outside + QStringLiteral("/secret")));
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/planted")));
    ASSERT_TRUE(QFile::link(QStringLiteral("file"), root + QStringLiteral("/dir/near")));
    // From root/dir, "../.." reaches the directory that holds both root and outside. If the link
    // were followed, "dir/up/outside/secret" would find the file there.
    ASSERT_TRUE(QFile::link(QStringLiteral("../.."), root + QStringLiteral("/dir/up")));

    struct Case {
        char const* path;
        int flags;
    };
    // "dir/near" points to a file inside the root and is refused all the same: no link is
    // followed, wherever it leads. The other entries try to leave by "..", by an absolute link and
    // by a relative one.
    Case const refused[] = {
        {"../outside/secret", O_RDONLY},
        {"dir/../../outside/secret", O_RDONLY},
        {"planted/secret", O_RDONLY},
        {"planted/new", O_WRONLY | O_CREAT},
        {"dir/up/outside/secret", O_RDONLY},
        {"dir/near", O_RDONLY},
        {"planted", O_RDONLY | O_DIRECTORY},
    };
    for (Case const& c : refused) {
        unsigned error = 0;
        int const handle = openBeneath(root, QString::fromLatin1(c.path), c.flags, 0600, error);
        EXPECT_LT(handle, 0) << c.path;
        EXPECT_NE(error, 0u) << c.path;
        if (handle >= 0)
            ::close(handle);
    }
    // The O_CREAT case must fail before anything is made, not merely return an error.
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/new")));

    unsigned error = 0;
    int handle = openBeneath(root, QStringLiteral("dir/file"), O_RDONLY, 0, error);
    EXPECT_GE(handle, 0);
    ::close(handle);
    handle = openBeneath(root, QStringLiteral("dir/created"), O_WRONLY | O_CREAT | O_EXCL, 0640, error);
    EXPECT_GE(handle, 0);
    ::close(handle);
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/dir/created")));
    // An empty path opens the root directory itself.
    handle = openBeneath(root, QString(), O_RDONLY | O_DIRECTORY, 0, error);
    EXPECT_GE(handle, 0);
    ::close(handle);
    // The link itself can be looked at, never through.
    handle = openBeneath(root, QStringLiteral("dir/near"), O_PATH | O_NOFOLLOW, 0, error);
    ASSERT_GE(handle, 0);
    struct stat data {};
    // An O_PATH descriptor cannot be read from, but with AT_EMPTY_PATH and an empty name fstatat
    // reports on the very object it refers to, here the link.
    EXPECT_EQ(::fstatat(handle, "", &data, AT_EMPTY_PATH), 0);
    EXPECT_TRUE(S_ISLNK(data.st_mode));
    ::close(handle);
}

TEST(BeneathRoot, TheParentIsOpenedForTheLastName)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const root = directory.filePath(QStringLiteral("root"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
    ASSERT_TRUE(QFile::link(directory.path(), root + QStringLiteral("/a/link")));
    QByteArray name;
    unsigned error = 0;
    // Returns a descriptor for a/b and puts "new" into name; the last name need not exist yet.
    int handle = openParentBeneath(root, QStringLiteral("a/b/new"), name, error);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(name, QByteArray("new"));
    // The directory is made relative to the descriptor, so the path is not resolved a second time
    // and cannot lead elsewhere in between.
    ASSERT_EQ(::mkdirat(handle, name.constData(), 0700), 0);
    ::close(handle);
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/a/b/new")).isDir());
    // With a single name the parent is the root.
    handle = openParentBeneath(root, QStringLiteral("top"), name, error);
    EXPECT_GE(handle, 0);
    EXPECT_EQ(name, QByteArray("top"));
    ::close(handle);
    // The last name may be a link (to be removed as one); the way to it not.
    handle = openParentBeneath(root, QStringLiteral("a/link"), name, error);
    EXPECT_GE(handle, 0);
    ::close(handle);
    // Here the link is on the way and no longer the last name, so it would have to be followed and
    // the call fails.
    EXPECT_LT(openParentBeneath(root, QStringLiteral("a/link/x"), name, error), 0);
    // An empty path has no last name to hand back, hence EINVAL.
    EXPECT_LT(openParentBeneath(root, QString(), name, error), 0);
    EXPECT_EQ(error, unsigned(EINVAL));
    EXPECT_LT(openParentBeneath(root, QStringLiteral("a/.."), name, error), 0);
}

// A root opened once is the one every later call reaches beneath: the path
// that named it may name something else by then.
TEST(BeneathRoot, AnOpenRootStaysTheOneOpened)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const root = directory.filePath(QStringLiteral("root"));
    QString const other = directory.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a")));
    ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/a")));
    QStringList missing;
    unsigned error = 0;
    // The whole path must be free of links, including the part above the temporary directory. With
    // a temporary location reached through a link this test would fail here.
    int const opened = openDirectoryPath(root, missing, error);
    ASSERT_GE(opened, 0) << error;
    EXPECT_TRUE(missing.isEmpty());
    ASSERT_TRUE(QDir().rename(root, root + QStringLiteral(".aside")));
    // The old path now leads to other, which has an "a" of its own. A call that resolved the path
    // again would succeed and put its files there.
    ASSERT_TRUE(QFile::link(other, root));
    int const file = openBeneath(opened, QStringLiteral("a/new"), O_WRONLY | O_CREAT | O_EXCL, 0600, error);
    ASSERT_GE(file, 0) << error;
    ::close(file);
    QByteArray name;
    int const parent = openParentBeneath(opened, QStringLiteral("a/made"), name, error);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(::mkdirat(parent, name.constData(), 0700), 0);
    ::close(parent);
    ::close(opened);
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral(".aside/a/new")));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral(".aside/a/made")).isDir());
    // Nothing may have arrived in the directory that the path names now.
    EXPECT_EQ(QDir(other + QStringLiteral("/a")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_LT(openBeneath(-1, QStringLiteral("a"), O_RDONLY, 0, error), 0);
    EXPECT_EQ(error, unsigned(EBADF));
}

// A directory path is walked from "/" with no link followed anywhere: the
// deepest existing directory and the names missing below it, or a failure
// for a link or a file on the way.
TEST(BeneathRoot, ADirectoryPathIsOpenedWithNoLinkOnTheWay)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const base = directory.path();
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/a/b")));
    ASSERT_TRUE(touch(base + QStringLiteral("/file")));
    ASSERT_TRUE(QFile::link(base + QStringLiteral("/a"), base + QStringLiteral("/link")));
    struct Case {
        QString path;
        bool opened;
        QStringList missing;
        unsigned error;
    };
    // A path that exists only in part still succeeds: for a/b/c/d the descriptor is that of a/b,
    // missing holds "c" and "d" in order, and the error stays 0. A link is refused as the last
    // component as well as on the way. The last two paths are refused for their form, even though
    // a/../a would name an existing directory.
    Case const cases[] = {
        {base + QStringLiteral("/a/b"), true, {}, 0},
        {base + QStringLiteral("/a/b/c/d"), true, {QStringLiteral("c"), QStringLiteral("d")}, 0},
        {QStringLiteral("/"), true, {}, 0},
        {base + QStringLiteral("/link"), false, {}, ENOTDIR},
        {base + QStringLiteral("/link/b"), false, {}, ENOTDIR},
        {base + QStringLiteral("/file/x"), false, {}, ENOTDIR},
        {QStringLiteral("relative/a"), false, {}, EINVAL},
        {base + QStringLiteral("/a/../a"), false, {}, EINVAL},
    };
    for (Case const& c : cases) {
        // Adds the path to the message of each check that fails in this round of the loop.
        SCOPED_TRACE(c.path.toStdString());
        QStringList missing;
        unsigned error = 0;
        int const handle = openDirectoryPath(c.path, missing, error);
        EXPECT_EQ(handle >= 0, c.opened);
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(error, c.error);
        if (handle >= 0)
            ::close(handle);
    }
}

} // namespace
