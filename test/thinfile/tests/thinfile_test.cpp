/*
 * Runs the thinfile program as a child process and judges it by its exit code, its two output
 * streams and the file it leaves behind. The success tests share one checker for size, allocation,
 * holes and content; they differ in the file system, in what was at the path before and in how the
 * option is spelled. The btrfs test formats and mounts its own image and skips itself where that
 * is not possible. The remaining tests pin the messages for bad calls and the help text.
 */
#include "cli/common/tests/toolrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QStringLiteral works on a literal at compile time, so QUARN_THINFILE has to expand to a quoted
// string.
QString const PROGRAM = QStringLiteral(QUARN_THINFILE);
// The expected size in bytes. The bound 99990000 used further down is this less the 10,000 bytes
// of the tail, so the two change together.
off_t const LENGTH = 100000000;

// Runs the program, in `directory` when one is given.
ToolRunS thinfile(QStringList const& arguments, QString const& directory = QString())
{
    // Encoded before the run and captured by value, which leaves the callback nothing but chdir
    // and _exit, calls that are allowed between fork and exec. An empty directory skips the chdir;
    // a failed one ends the process with status 98, so it cannot pass for one of the codes 0 and 1
    // that the tests expect.
    QByteArray const folder = QFile::encodeName(directory);
    return runTool(PROGRAM, arguments, QProcessEnvironment::systemEnvironment(), [folder] {
        if (!folder.isEmpty() && ::chdir(folder.constData()) != 0)
            ::_exit(98);
    });
}

// Checks the finished file: its length, a hole from the start past the zero
// range, little allocated, and zeros throughout.
void expectThinFile(QString const& path)
{
    // Kept in a named variable because constData() points into it, both for open and for the
    // failure message.
    QByteArray const name = QFile::encodeName(path);
    int const fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    // A fatal assertion returns from this helper alone; the test that called it carries on with
    // its next statement.
    ASSERT_GE(fd, 0) << name.constData();
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    // st_size counts holes as well, so it is the logical length. st_blocks counts units of 512
    // bytes whatever the block size, so the allocation bound below allows 128 of them.
    EXPECT_EQ(status.st_size, LENGTH);
    // At most the 10,000 bytes after the zero range (and a block of
    // rounding) may be allocated.
    EXPECT_LE(status.st_blocks * 512, 64 * 1024) << status.st_blocks;
    // The answer is 0 just when the very first byte lies in a hole.
    EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 0);
    // The result is -1 when no data follows, which means a file that is one single hole. Otherwise
    // data may begin up to a block early: a write at 99990000 rounded down to a multiple of 4096
    // begins at 99987456, above the limit of 99985904.
    off_t const data = ::lseek(fd, 0, SEEK_DATA);
    EXPECT_TRUE(data == -1 || data >= 99990000 - 4096) << data;
    std::vector<char> buffer(1 << 20);
    off_t total = 0;
    bool zeros = true;
    for (;;) {
        ssize_t const got = ::read(fd, buffer.data(), buffer.size());
        ASSERT_GE(got, 0);
        if (got == 0)
            break;
        // The scan stops at the first byte that is not zero, and later rounds then skip it while
        // the reading and counting go on.
        for (ssize_t i = 0; i < got && zeros; ++i)
            zeros = buffer[static_cast<size_t>(i)] == 0;
        total += got;
    }
    ::close(fd);
    EXPECT_EQ(total, LENGTH);
    EXPECT_TRUE(zeros);
}

void makeAndCheck(QString const& directory)
{
    QString const path = directory + QStringLiteral("/x");
    // The path is given in full, so the working directory does not matter here.
    ToolRunS const result = thinfile({QStringLiteral("-f"), path});
    EXPECT_EQ(result.miCode, 0) << result.mqError.constData();
    EXPECT_EQ(result.mqOut, "Try to create/open " + QFile::encodeName(path) + "\n");
    EXPECT_TRUE(result.mqError.isEmpty()) << result.mqError.constData();
    expectThinFile(path);
}

// A btrfs file system in an image file, mounted through a loop device at
// "mnt" in the folder; unmounted (and the device let go) when the object goes.
class BtrfsImage {
public:
    explicit BtrfsImage(QString const& folder) : msFolder(folder) {}
    ~BtrfsImage()
    {
        // MNT_DETACH takes the mount out of the tree at once even if something still holds it
        // open. A failed or unattempted mount leaves the flag false and nothing is unmounted.
        if (mbMounted)
            ::umount2(QFile::encodeName(mountPoint()).constData(), MNT_DETACH);
    }

    QString mountPoint() const { return msFolder + QStringLiteral("/mnt"); }

    // False with the reason when it cannot be made here.
    bool make(QString& why)
    {
        QString const image = msFolder + QStringLiteral("/image");
        QFile file(image);
        // Checked from left to right, so resize runs only on an open file. The size is 256 << 20 =
        // 268435456 bytes, set without writing any data.
        if (!QDir().mkpath(mountPoint()) || !file.open(QIODevice::WriteOnly) || !file.resize(qint64(256) << 20)) {
            why = QStringLiteral("cannot make the image file");
            return false;
        }
        file.close();
        // The mount is tried only after mkfs.btrfs succeeds, and mbMounted becomes true only if
        // the mount does. Whichever command fails has already filled in the reason.
        return command(QStringLiteral("mkfs.btrfs"), {QStringLiteral("-q"), image}, why) &&
               (mbMounted = command(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image,
                                                              mountPoint()},
                                    why));
    }

private:
    // Leaves the reason alone on success. On failure it holds the program's name and its output,
    // which includes standard error because the channels are merged.
    static bool command(QString const& program, QStringList const& arguments, QString& why)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        // waitForFinished is also false when the program cannot be started or runs past 120
        // seconds. The exit code means something only after a normal exit, hence the order of the
        // tests.
        if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        why = program + QStringLiteral(": ") + QString::fromUtf8(process.readAll());
        return false;
    }

    QString msFolder;
    bool mbMounted = false;
};

} // namespace

TEST(ThinFileTest, MakesAHoleyFileOnTmpfs)
{
    QTemporaryDir directory(QStringLiteral("/dev/shm/thinfile-XXXXXX"));
    ASSERT_TRUE(directory.isValid());
    makeAndCheck(directory.path());
}

TEST(ThinFileTest, MakesAHoleyFileOnBtrfs)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // Declared after the temporary folder, so it is destroyed first: the mount is gone before the
    // folder is removed. This holds for the skip below too, which returns from the test.
    BtrfsImage btrfs(directory.path());
    QString why;
    if (!btrfs.make(why))
        GTEST_SKIP() << "no btrfs on a loop device here: " << why.toStdString();
    makeAndCheck(btrfs.mountPoint());
}

TEST(ThinFileTest, ReplacesAnExistingFile)
{
    QTemporaryDir directory(QStringLiteral("/dev/shm/thinfile-XXXXXX"));
    ASSERT_TRUE(directory.isValid());
    QString const path = directory.filePath(QStringLiteral("x"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // 300,000 bytes of 'q' take at least 586 units of 512 bytes, so old content left in place
    // breaks the allocation limit of 128 as well as the check for a hole at the start.
    old.write(QByteArray(300000, 'q'));
    old.close();
    ToolRunS const result = thinfile({QStringLiteral("--file"), path});
    EXPECT_EQ(result.miCode, 0) << result.mqError.constData();
    expectThinFile(path);
}

TEST(ThinFileTest, OptionFormsNameTheFile)
{
    QTemporaryDir directory(QStringLiteral("/dev/shm/thinfile-XXXXXX"));
    ASSERT_TRUE(directory.isValid());
    struct FormS {
        QStringList mtArguments;
        char const* mpcName;
    };
    // The names are relative and land in the folder passed as working directory. The last form
    // checks that a shortened option name is accepted.
    FormS const forms[] = {
        {{QStringLiteral("-f"), QStringLiteral("a.dat")}, "a.dat"},
        {{QStringLiteral("--file"), QStringLiteral("b.dat")}, "b.dat"},
        {{QStringLiteral("--file=c.dat")}, "c.dat"},
        {{QStringLiteral("--fi"), QStringLiteral("d.dat")}, "d.dat"},
    };
    for (FormS const& form : forms) {
        ToolRunS const result = thinfile(form.mtArguments, directory.path());
        EXPECT_EQ(result.miCode, 0) << form.mpcName << result.mqError.constData();
        EXPECT_EQ(result.mqOut, QByteArray("Try to create/open ") + form.mpcName + "\n");
        expectThinFile(directory.filePath(QString::fromLatin1(form.mpcName)));
    }
}

TEST(ThinFileTest, FailuresSayWhatFailedOnStandardErrorAndExitOne)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());

    ToolRunS const none = thinfile({});
    EXPECT_EQ(none.miCode, 1);
    EXPECT_TRUE(none.mqOut.isEmpty()) << none.mqOut.constData();
    EXPECT_TRUE(none.mqError.startsWith("Output file must be specified\nusage: thinfile")) << none.mqError.constData();
    EXPECT_TRUE(none.mqError.contains("Allowed options")) << none.mqError.constData();

    // The parent folders do not exist. The announcement still goes to standard output before the
    // failure, and the system's reason after the last colon is left unchecked.
    QString const missing = directory.filePath(QStringLiteral("no/such/folder/x"));
    ToolRunS const failed = thinfile({QStringLiteral("-f"), missing});
    EXPECT_EQ(failed.miCode, 1);
    EXPECT_EQ(failed.mqOut, "Try to create/open " + QFile::encodeName(missing) + "\n");
    EXPECT_TRUE(failed.mqError.startsWith("Failed to create " + QFile::encodeName(missing) + ": "))
        << failed.mqError.constData();
    EXPECT_FALSE(QFile::exists(missing));

    ToolRunS const unknown = thinfile({QStringLiteral("--size"), QStringLiteral("3")});
    EXPECT_EQ(unknown.miCode, 1);
    EXPECT_TRUE(unknown.mqError.startsWith("error: ")) << unknown.mqError.constData();
    EXPECT_TRUE(unknown.mqError.contains("usage: thinfile")) << unknown.mqError.constData();

    ToolRunS const noValue = thinfile({QStringLiteral("-f")});
    EXPECT_EQ(noValue.miCode, 1);
    EXPECT_TRUE(noValue.mqError.startsWith("error: ")) << noValue.mqError.constData();
}

TEST(ThinFileTest, HelpPrintsTheUsage)
{
    for (QString const& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        ToolRunS const result = thinfile({option});
        EXPECT_EQ(result.miCode, 0);
        EXPECT_TRUE(result.mqOut.startsWith("usage: thinfile --file <output file>\nAllowed options:\n"))
            << result.mqOut.constData();
        EXPECT_TRUE(result.mqOut.contains("output file"));
        EXPECT_TRUE(result.mqError.isEmpty());
    }
}
