/*
 * Checks that a file is replaced as a whole by writing a temporary file and renaming it over the
 * target, that reads keep to a size limit, and that a lock file beside the target shuts out other
 * writers. A hook called just before the rename lets a test stop the replacement there, as an
 * interruption would. Each test works in its own temporary directory.
 */
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// A file that cannot be opened gives a marker text, so that it never compares equal to an empty
// file.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeRaw(QString const& path, QByteArray const& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// The mask keeps the set-id and sticky bits along with the permissions. A failed stat gives ~0u,
// which no masked mode can equal.
unsigned modeOf(QString const& path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & 07777) : ~0u;
}

// Returning false from the hook makes replaceFile give up before its rename.
bool refuseRename(QString const&)
{
    return false;
}

// Tries the lock of path without waiting, as another writer would.
bool lockIsFree(QString const& path)
{
    // Opened without O_CREAT, so that probing never makes the lock file itself; a missing one
    // counts as free.
    int descriptor = ::open(QFile::encodeName(path + ".lock").constData(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return true;
    // An flock belongs to the open file description, so this second open conflicts with a FileLock
    // even within the same process. Closing the descriptor gives up the lock if it was won.
    bool free = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    ::close(descriptor);
    return free;
}

} // namespace

TEST(AtomicFile, CreatesWithTheGivenModeAndKeepsTheModeOfAReplacedFile)
{
    QTemporaryDir dir;
    QString path = dir.filePath("a.cfg");
    unsigned error = 0;
    ASSERT_TRUE(replaceFile(path, "first", 0644, error));
    EXPECT_EQ(contentOf(path), QByteArray("first"));
    EXPECT_EQ(modeOf(path), 0644u);

    // The mode now differs from the 0644 passed again below, which shows that the argument counts
    // only for a file that does not exist yet.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    ASSERT_TRUE(replaceFile(path, "second", 0644, error));
    EXPECT_EQ(contentOf(path), QByteArray("second"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(QFileInfo::exists(replaceFileTemporaryPath(path)));
}

TEST(AtomicFile, InterruptedBeforeTheRenameLeavesTheOldFileWhole)
{
    QTemporaryDir dir;
    QString path = dir.filePath("a.cfg");
    unsigned error = 0;
    ASSERT_TRUE(replaceFile(path, "old content", 0644, error));

    setBeforeRenameHook(&refuseRename);
    EXPECT_FALSE(replaceFile(path, "new content", 0644, error));
    // The hook stays set until it is cleared, and would stop the later replacement in this test as
    // well.
    setBeforeRenameHook(nullptr);
    EXPECT_EQ(error, unsigned(EINTR));
    EXPECT_EQ(contentOf(path), QByteArray("old content"));
    EXPECT_EQ(contentOf(replaceFileTemporaryPath(path)), QByteArray("new content"));

    // The next writer overwrites the stale temporary file.
    ASSERT_TRUE(replaceFile(path, "newest", 0644, error));
    EXPECT_EQ(contentOf(path), QByteArray("newest"));
    EXPECT_FALSE(QFileInfo::exists(replaceFileTemporaryPath(path)));
}

TEST(AtomicFile, FailureToWriteLeavesNoTemporaryFile)
{
    QTemporaryDir dir;
    unsigned error = 0;
    EXPECT_FALSE(replaceFile(dir.filePath("missing/a.cfg"), "x", 0644, error));
    EXPECT_EQ(error, unsigned(ENOENT));

    // The target is a directory: the rename fails, the temporary file goes.
    QString path = dir.filePath("sub");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    EXPECT_FALSE(replaceFile(path, "x", 0644, error));
    EXPECT_NE(error, 0u);
    EXPECT_FALSE(QFileInfo::exists(replaceFileTemporaryPath(path)));
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST(AtomicFile, ReadsWholeFilesUpToALimit)
{
    QTemporaryDir dir;
    QString path = dir.filePath("a");
    QByteArray data;
    unsigned error = 0;
    EXPECT_EQ(readFile(path, 100, data, error), eReadFileMissing);
    EXPECT_EQ(error, unsigned(ENOENT));

    // The size equals the first limit exactly and exceeds the second by one byte. The leading NUL
    // shows that the content is not handled as a C string.
    QByteArray content(100000, 'x');
    content[0] = '\0';
    writeRaw(path, content);
    EXPECT_EQ(readFile(path, 100000, data, error), eReadFileOk);
    EXPECT_EQ(data, content);
    EXPECT_EQ(readFile(path, 99999, data, error), eReadFileTooLarge);
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(readFile(dir.path(), 100, data, error), eReadFileFailed);
}

TEST(AtomicFile, LockIsHeldForTheLifeOfTheObject)
{
    QTemporaryDir dir;
    QString path = dir.filePath("a.cfg");
    {
        FileLock lock(path);
        ASSERT_TRUE(lock.isLocked());
        EXPECT_TRUE(QFileInfo::exists(path + ".lock"));
        EXPECT_FALSE(lockIsFree(path));
        // Locking makes only "a.cfg.lock" and must not create the target.
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    EXPECT_TRUE(lockIsFree(path));

    // The lock file cannot be made in a missing directory. The object is still constructed, so a
    // caller has to ask isLocked() before relying on it.
    FileLock nowhere(dir.filePath("missing/a.cfg"));
    EXPECT_FALSE(nowhere.isLocked());
    EXPECT_EQ(nowhere.error(), unsigned(ENOENT));
}
