/*
 * Exercises opening, creating and inspecting files by path where a symbolic link stands as the
 * last component. Every test starts from the fixture's directory with a file, a link to it and a
 * link to nothing, and reads results back through helpers that go round the functions under test.
 * The refusals are checked by error number as well as by their effect: the file behind the link
 * keeps its content, and nothing appears where the dangling link points.
 */
#include "platform/nofollowfile.h"

#include "platform/directorylisting.h"
#include "platform/fileapi.h"
#include "platform/processapi.h"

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

// A group that is not root's own, for the ownership checks.
constexpr unsigned OTHER_GROUP = 65534;

QByteArray local(QString const& path)
{
    return QFile::encodeName(path);
}

// Describes a link itself, since lstat does not follow it. If the call fails, the test is marked
// failed and a zeroed status comes back.
struct stat statusOf(QString const& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(local(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// The marker text keeps a file that can't be opened from passing as an empty one.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void put(QString const& path, QByteArray const& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

void writeAll(int descriptor, QByteArray const& data)
{
    unsigned error = 0;
    EXPECT_EQ(writeFile(descriptor, data.constData(), unsigned(data.size()), error), data.size()) << error;
}

// Each test gets a fresh directory: "target" holds the six bytes of "secret", "link" points to it,
// and "dangling" points to "absent", which is never created here.
class NoFollowFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        put(path("target"), "secret");
        ASSERT_EQ(::symlink(local(path("target")).constData(), local(path("link")).constData()), 0);
        ASSERT_EQ(::symlink(local(path("absent")).constData(), local(path("dangling")).constData()), 0);
    }

    QString path(QString const& name) const { return mDir.path() + QLatin1Char('/') + name; }

    QTemporaryDir mDir;
};

} // namespace

TEST_F(NoFollowFileTest, ReadingOpensAFileAndNeverALinkOrABlockingFifo)
{
    unsigned error = 0;
    int const file = openForReadingNoFollow(path("target"), error);
    ASSERT_GE(file, 0) << error;
    char buffer[16];
    // The buffer is larger than the file, so the count is the file's length: 6.
    EXPECT_EQ(readFile(file, buffer, sizeof buffer, error), 6);
    closeDescriptor(file);

    // The target could be read, so the refusal is about the link alone.
    EXPECT_LT(openForReadingNoFollow(path("link"), error), 0);
    EXPECT_EQ(error, unsigned(ELOOP));
    EXPECT_LT(openForReadingNoFollow(path("absent"), error), 0);
    EXPECT_EQ(error, unsigned(ENOENT));

    // A FIFO with no writer would hold a blocking open for ever.
    ASSERT_EQ(::mkfifo(local(path("fifo")).constData(), 0600), 0);
    // The open succeeds on a FIFO, so a caller who wants only regular files has to look at the
    // status of the descriptor it got.
    int const fifo = openForReadingNoFollow(path("fifo"), error);
    ASSERT_GE(fifo, 0) << error;
    DirectoryEntryS status;
    ASSERT_TRUE(openFileStatus(fifo, status, error));
    EXPECT_FALSE(isRegularFileEntry(status));
    closeDescriptor(fifo);
}

TEST_F(NoFollowFileTest, NoWritingFormWritesThroughALink)
{
    // Exclusive creation fails because the name is taken, even by a dangling link, hence EEXIST;
    // the other forms find the link when they open it, hence ELOOP.
    for (NoFollowWriteE const how : {eWriteAppend, eWriteTruncate, eWriteKeep, eWriteExclusive}) {
        for (QString const& name : {QStringLiteral("link"), QStringLiteral("dangling")}) {
            SCOPED_TRACE(QString(QString::number(how) + QLatin1Char(' ') + name).toStdString());
            unsigned error = 0;
            EXPECT_LT(openForWritingNoFollow(path(name), how, 0600, error), 0);
            EXPECT_EQ(error, how == eWriteExclusive ? unsigned(EEXIST) : unsigned(ELOOP));
        }
    }
    EXPECT_EQ(contentOf(path("target")), "secret");
    // QFile::exists follows links, but "absent" is a plain name, so this shows that no form
    // created a file through "dangling".
    EXPECT_FALSE(QFile::exists(path("absent")));
}

TEST_F(NoFollowFileTest, WritingFormsAppendTruncateKeepOrCreateNew)
{
    struct CaseS {
        NoFollowWriteE meHow;
        QByteArray mqAfter;
    };
    // All three write "new" into a file holding "old text". Appending gives "old textnew",
    // truncating leaves "new", and keeping writes from offset 0, so "new" replaces "old" and "
    // text" remains.
    for (CaseS const& item : {CaseS{eWriteAppend, "old textnew"}, CaseS{eWriteTruncate, "new"},
                              CaseS{eWriteKeep, "new text"}}) {
        SCOPED_TRACE(int(item.meHow));
        // Puts the old content back, as the round before has changed it.
        put(path("file"), "old text");
        unsigned error = 0;
        int const file = openForWritingNoFollow(path("file"), item.meHow, 0600, error);
        ASSERT_GE(file, 0) << error;
        writeAll(file, "new");
        closeDescriptor(file);
        EXPECT_EQ(contentOf(path("file")), item.mqAfter);
    }

    unsigned error = 0;
    EXPECT_LT(openForWritingNoFollow(path("file"), eWriteExclusive, 0600, error), 0);
    EXPECT_EQ(error, unsigned(EEXIST));
    int const fresh = openForWritingNoFollow(path("fresh"), eWriteExclusive, 0600, error);
    ASSERT_GE(fresh, 0) << error;
    writeAll(fresh, "abc");
    // An exclusive creation is open for reading back too.
    char buffer[4] = {};
    // Writing left the file position at 3, so the read names offset 0 itself. It fills three of
    // four zeroed bytes, and the last ends the string for the comparison.
    EXPECT_EQ(readFileAt(fresh, buffer, 3, 0, error), 3);
    EXPECT_STREQ(buffer, "abc");
    closeDescriptor(fresh);
}

TEST_F(NoFollowFileTest, CreationModeAndGroupAreSetExactly)
{
    // With mask 077 the asked 0640 becomes 0640 & ~077 = 0600. The mask belongs to the whole
    // process, so it is put back before any assertion can leave the test.
    mode_t const previous = ::umask(077);
    unsigned error = 0;
    int const file = openForWritingNoFollow(path("made"), eWriteAppend, 0640, error);
    ::umask(previous);
    ASSERT_GE(file, 0) << error;
    // The creation mask narrowed the mode; setting it gives exactly what is asked.
    EXPECT_EQ(statusOf(path("made")).st_mode & 07777, 0600u);
    ASSERT_TRUE(setOpenFileMode(file, 0640, error)) << error;
    EXPECT_EQ(statusOf(path("made")).st_mode & 07777, 0640u);

    // Noted before the group changes, to show that the owner stays as it was.
    uid_t const owner = statusOf(path("made")).st_uid;
    ASSERT_TRUE(setOpenFileGroup(file, OTHER_GROUP, error)) << error;
    EXPECT_EQ(statusOf(path("made")).st_gid, OTHER_GROUP);
    EXPECT_EQ(statusOf(path("made")).st_uid, owner);
    closeDescriptor(file);

    // An existing file keeps its mode when opened.
    ASSERT_EQ(::chmod(local(path("made")).constData(), 0604), 0);
    // The file now has 0604 and the call names 0600, so a mode applied to an existing file would
    // be seen.
    int const again = openForWritingNoFollow(path("made"), eWriteKeep, 0600, error);
    ASSERT_GE(again, 0) << error;
    closeDescriptor(again);
    EXPECT_EQ(statusOf(path("made")).st_mode & 07777, 0604u);

    EXPECT_FALSE(setOpenFileMode(-1, 0600, error));
    EXPECT_EQ(error, unsigned(EBADF));
}

TEST_F(NoFollowFileTest, PathStatusFollowsALinkOnlyWhenAsked)
{
    unsigned error = 0;
    DirectoryEntryS entry;
    // Unfollowed, the entry is the link; followed, it is the regular file of six bytes.
    ASSERT_TRUE(pathStatus(path("link"), false, entry, error)) << error;
    EXPECT_TRUE(isSymbolicLinkEntry(entry));
    EXPECT_EQ(entry.mqName, "link");
    ASSERT_TRUE(pathStatus(path("link"), true, entry, error)) << error;
    EXPECT_TRUE(isRegularFileEntry(entry));
    EXPECT_EQ(entry.muiSize, 6u);
    EXPECT_EQ(entry.muiOwner, unsigned(::geteuid()));

    // The first time is the access time and the second the modification time. They differ in both
    // seconds and nanoseconds, so a mix-up can't pass.
    struct timespec const times[2] = {{1000, 123456789}, {2000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, local(path("target")).constData(), times, 0), 0);
    ASSERT_TRUE(pathStatus(path("target"), false, entry, error)) << error;
    EXPECT_EQ(entry.miModified, 2000);
    EXPECT_EQ(entry.muiModifiedNanoseconds, 987654321u);

    // Following has to reach the target and fails with ENOENT; the link itself can still be
    // described.
    EXPECT_FALSE(pathStatus(path("dangling"), true, entry, error));
    EXPECT_EQ(error, unsigned(ENOENT));
    ASSERT_TRUE(pathStatus(path("dangling"), false, entry, error));
    EXPECT_TRUE(isSymbolicLinkEntry(entry));

    ASSERT_TRUE(createDirectory(path("folder"), 0700, error)) << error;
    ASSERT_TRUE(pathStatus(path("folder"), false, entry, error));
    EXPECT_TRUE(isDirectoryEntry(entry));
    EXPECT_EQ(entry.muiMode & 07777, 0700u);
    EXPECT_FALSE(createDirectory(path("folder"), 0700, error));
    EXPECT_EQ(error, unsigned(EEXIST));
    // A link takes up the name just as a directory does, whatever it points to.
    EXPECT_FALSE(createDirectory(path("link"), 0700, error));
    EXPECT_EQ(error, unsigned(EEXIST));
}
