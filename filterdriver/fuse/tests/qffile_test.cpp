#include "filterdriver/fuse/qffile.h"

#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileHelpersTest : public ::testing::Test {
protected:
    std::string path(char const* relative) const { return moDirectory.filePath(relative).toStdString(); }

    QTemporaryDir moDirectory;
};

} // namespace

TEST_F(FileHelpersTest, MakePathCreatesEachMissingDirectory)
{
    ASSERT_EQ(mkdir(path("a").c_str(), 0700), 0);
    TraceCapture trace(QF_INFORM);
    EXPECT_EQ(QFilterFileMakePath(path("a/b/c"), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(trace.saw("Created dir " + path("a/b")));
    EXPECT_TRUE(trace.saw("Created dir " + path("a/b/c")));
    struct stat status {};
    ASSERT_EQ(stat(path("a/b/c").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    trace.clear();
    EXPECT_EQ(QFilterFileMakePath(path("a/b/c"), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(trace.saw("Dir " + path("a/b/c") + " exists"));
    EXPECT_EQ(QFilterFileMakePath("/", nullptr), STATUS_SUCCESS);
    // A file in the way is reported as it is.
    QfFile file;
    ASSERT_EQ(QFilterFileOpen(path("plain"), eQfOpenWrite, 0, file), STATUS_SUCCESS);
    QFilterFileClose(file);
    EXPECT_EQ(QFilterFileMakePath(path("plain/x"), nullptr), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(FileHelpersTest, DeletingWhatIsNotThereTracesNothing)
{
    TraceCapture trace(QF_INFORM);
    EXPECT_EQ(QFilterFileDeleteEx(path("absent"), nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(trace.texts().empty());
    QfFile file;
    ASSERT_EQ(QFilterFileOpen(path("there"), eQfOpenWrite, 0, file), STATUS_SUCCESS);
    QFilterFileClose(file);
    EXPECT_EQ(QFilterFileDeleteEx(path("there"), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(trace.saw("Deleted " + path("there")));
}

TEST_F(FileHelpersTest, WriteReplacesAppendAddsReadReads)
{
    QfFile file;
    ASSERT_EQ(QFilterFileOpen(path("f"), eQfOpenWrite, 0, file), STATUS_SUCCESS);
    EXPECT_EQ(QFilterFileWrite(file, "hello", 5), STATUS_SUCCESS);
    EXPECT_EQ(QFilterFileWrite(file, "x", 0), STATUS_INVALID_PARAMETER);
    QFilterFileClose(file);
    struct stat status {};
    ASSERT_EQ(stat(path("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, QF_FILE_MODE);

    ASSERT_EQ(QFilterFileOpen(path("f"), eQfOpenAppend, 0, file), STATUS_SUCCESS);
    EXPECT_EQ(QFilterFileWrite(file, " world", 6), STATUS_SUCCESS);
    QFilterFileClose(file);

    ASSERT_EQ(QFilterFileOpen(path("f"), eQfOpenRead, 0, file), STATUS_SUCCESS);
    std::uint64_t size = 0;
    EXPECT_EQ(QFilterFileQuerySize(file, size), STATUS_SUCCESS);
    EXPECT_EQ(size, 11u);
    char buffer[16] = {};
    std::size_t read = 0;
    EXPECT_EQ(QFilterFileRead(file, buffer, 6, sizeof buffer, read), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, read), "world");
    QFilterFileClose(file);

    // Writing a new file replaces the old one whole.
    ASSERT_EQ(QFilterFileOpen(path("f"), eQfOpenWrite, 0, file), STATUS_SUCCESS);
    QFilterFileClose(file);
    ASSERT_EQ(stat(path("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    // A symbolic link in the file's place is not followed.
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(QFilterFileOpen(path("link"), eQfOpenAppend, 0, file), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(QFilterFileOpenEx(path("f"), 9, 0, nullptr, file), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(file.miHandle, -1);
}

TEST_F(FileHelpersTest, TimesAndOwner)
{
    QfFile file;
    ASSERT_EQ(QFilterFileOpen(path("t"), eQfOpenWrite, 0, file), STATUS_SUCCESS);
    QFilterFileClose(file);
    // A last-write time after the change time: the change time counts
    // unless only the last-write time is to be used.
    struct timespec const times[2] = {{0, UTIME_OMIT}, {4102444800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("t").c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(stat(path("t").c_str(), &status), 0);
    ASSERT_EQ(QFilterFileOpen(path("t"), eQfOpenAttributes, 0, file), STATUS_SUCCESS);
    std::uint32_t creation = 0;
    std::uint32_t modification = 0;
    gQfDriverGlobals.mbFileTimeFromModifyOnly = false;
    EXPECT_EQ(QFilterFileQueryTimes(file, &creation, &modification), STATUS_SUCCESS);
    EXPECT_EQ(modification, static_cast<std::uint32_t>(status.st_ctim.tv_sec));
    gQfDriverGlobals.mbFileTimeFromModifyOnly = true;
    EXPECT_EQ(QFilterFileQueryTimes(file, nullptr, &modification), STATUS_SUCCESS);
    EXPECT_EQ(modification, 4102444800u);
    gQfDriverGlobals.mbFileTimeFromModifyOnly = false;
    std::vector<std::uint8_t> owner;
    EXPECT_EQ(QFilterFileQueryOwner(file, owner), STATUS_SUCCESS);
    std::uint32_t const uid = getuid();
    EXPECT_EQ(owner, (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, std::uint8_t(uid),
                                                std::uint8_t(uid >> 8), std::uint8_t(uid >> 16), std::uint8_t(uid >> 24)}));
    QFilterFileClose(file);
}
