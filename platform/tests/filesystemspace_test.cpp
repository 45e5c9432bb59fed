// The space a file system has left, as the repository reads it to know when
// a full disk has room again.

#include "platform/fileapi.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using Quarn::Platform::fileSystemSpace;

// The first half runs for every user; the second needs a file system nobody else writes to, or the
// difference could not be checked to the byte.
TEST(FileSystemSpaceTest, AFileThatFillsPartOfASmallFileSystemTakesItsBytesFromWhatIsLeft)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    std::uint64_t available = 0;
    std::uint64_t total = 0;
    unsigned error = 0;
    ASSERT_TRUE(fileSystemSpace(directory.path(), available, total, error));
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_FALSE(fileSystemSpace(directory.filePath(QStringLiteral("missing/below")), available, total, error));
    EXPECT_EQ(error, unsigned(ENOENT));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    QString const point = directory.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(point));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", 0, "size=4m,mode=0700"), 0);
    std::uint64_t before = 0;
    ASSERT_TRUE(fileSystemSpace(point, before, total, error));
    // size=4m is 4 * 1048576 = 4194304 bytes.
    EXPECT_EQ(total, 4u << 20);
    QFile file(point + QStringLiteral("/filler"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 1 MiB is a whole number of memory pages, so tmpfs takes exactly that much.
    ASSERT_EQ(file.write(QByteArray(1 << 20, 'x')), 1 << 20);
    // Writes out what QFile still buffers before the space is read again, and lets the unmount
    // below succeed, which an open file would prevent.
    file.close();
    std::uint64_t after = 0;
    ASSERT_TRUE(fileSystemSpace(point + QStringLiteral("/filler"), after, total, error)) << "a file names its file system";
    EXPECT_EQ(before - after, 1u << 20);
    // Before directory is destroyed, because a mount point cannot be removed.
    EXPECT_EQ(::umount2(QFile::encodeName(point).constData(), 0), 0);
}

} // namespace
