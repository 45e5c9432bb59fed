// Directories judged and made for another user, and the file-system
// identity of one thread: what the kernel lets that user do, and what it
// makes, while the process's other threads stay as they are.

#include "platform/filesystemidentity.h"
#include "platform/userdirectory.h"

#include "test/support/localuser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

using localuser::NOBODY;
using localuser::statusOf;

// Creates a file; the error number, 0 on success.
int create(QString const& path)
{
    int const file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return errno;
    ::close(file);
    return 0;
}

class UserDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another user's identity needs root";
        ASSERT_TRUE(moDir.isValid());
        // The way in is open to the user.
        ASSERT_EQ(::chmod(QFile::encodeName(moDir.path()).constData(), 0711), 0);
        msTheirs = moDir.filePath(QStringLiteral("theirs"));
        msRoots = moDir.filePath(QStringLiteral("roots"));
        ASSERT_TRUE(QDir().mkpath(msTheirs));
        ASSERT_TRUE(QDir().mkpath(msRoots));
        ASSERT_EQ(::chown(QFile::encodeName(msTheirs).constData(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(msRoots).constData(), 0755), 0);
    }

    QTemporaryDir moDir;
    QString msTheirs;
    QString msRoots;
};

// Under the user's identity the thread makes what the user may, as the
// user, and nothing where the user may not; afterwards it is root again,
// and another thread was root all the while.
TEST_F(UserDirectoryTest, AThreadActsAsTheUserWhileTheIdentityLives)
{
    int otherThread = -1;
    std::promise<void> go;
    // Made before the identity is taken: a thread starts with its maker's.
    std::thread other([&] {
        go.get_future().wait();
        otherThread = create(msRoots + QStringLiteral("/by another thread"));
    });
    {
        FileSystemIdentity const identity(NOBODY, NOBODY, {});
        ASSERT_TRUE(identity.isTaken());
        EXPECT_EQ(create(msTheirs + QStringLiteral("/made")), 0);
        EXPECT_EQ(create(msRoots + QStringLiteral("/refused")), EACCES);
        {
            // Nested: the same identity, and still that one after.
            FileSystemIdentity const again(NOBODY, NOBODY, {});
            EXPECT_TRUE(again.isTaken());
        }
        EXPECT_EQ(create(msRoots + QStringLiteral("/refused")), EACCES);
        go.set_value();
        other.join();
    }
    EXPECT_EQ(otherThread, 0);
    EXPECT_EQ(statusOf(msTheirs + QStringLiteral("/made")).muiOwner, NOBODY);
    EXPECT_EQ(statusOf(msRoots + QStringLiteral("/by another thread")).muiOwner, 0u);
    EXPECT_FALSE(QFile::exists(msRoots + QStringLiteral("/refused")));
    EXPECT_EQ(create(msRoots + QStringLiteral("/root again")), 0);
}

// The missing levels of a destination are made only where the user could
// make them, each as the user; a link on the way leads nowhere.
TEST_F(UserDirectoryTest, ADirectoryIsOpenedForAUserWhereItMayWrite)
{
    unsigned error = 0;
    int handle = openDirectoryFor(msTheirs + QStringLiteral("/a/b"), 0777, NOBODY, NOBODY, {}, error);
    ASSERT_GE(handle, 0) << error;
    ::close(handle);
    for (QString const& level : {msTheirs + QStringLiteral("/a"), msTheirs + QStringLiteral("/a/b")})
        EXPECT_EQ(statusOf(level).muiOwner, NOBODY) << level.toStdString();

    handle = openDirectoryFor(msRoots + QStringLiteral("/a/b"), 0777, NOBODY, NOBODY, {}, error);
    EXPECT_LT(handle, 0);
    EXPECT_EQ(error, unsigned(EACCES));
    EXPECT_FALSE(QFile::exists(msRoots + QStringLiteral("/a")));
    EXPECT_LT(openDirectoryFor(msRoots, 0777, NOBODY, NOBODY, {}, error), 0);
    EXPECT_EQ(error, unsigned(EACCES));

    // The user's own link to root's folder, last on the way or within it.
    ASSERT_TRUE(QFile::link(msRoots, msTheirs + QStringLiteral("/link")));
    for (QString const& path : {msTheirs + QStringLiteral("/link"), msTheirs + QStringLiteral("/link/new")}) {
        EXPECT_LT(openDirectoryFor(path, 0777, NOBODY, NOBODY, {}, error), 0) << path.toStdString();
        EXPECT_EQ(error, unsigned(ENOTDIR)) << path.toStdString();
    }
    EXPECT_FALSE(QFile::exists(msRoots + QStringLiteral("/new")));

    // The administrators (root) may write anywhere.
    handle = openDirectoryFor(msRoots + QStringLiteral("/made/by root"), 0777, 0, 0, {}, error);
    ASSERT_GE(handle, 0) << error;
    ::close(handle);
    EXPECT_EQ(statusOf(msRoots + QStringLiteral("/made/by root")).muiOwner, 0u);
}

} // namespace
