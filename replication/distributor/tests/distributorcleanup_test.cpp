// The recycle-bin clean-up: what one pass removes and keeps on a temporary
// directory standing for a drive, and the thread's start and shut-down.

#include "replication/distributor/distributorcleanup.h"

#include "baselibrary/context.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

#include <sys/mount.h>
#include <unistd.h>

using namespace Quarn;

namespace {

// Checks what a clean-up pass removes from a drive's recycle folder and what it must leave. Each
// test gets a fresh temporary tree holding a drive, its Cleanup::FOLDER and a directory outside
// the drive with keep.txt. Most tests fill that tree, run cleanDrives() directly on the test's own
// thread and compare directory listings afterwards. Tests that mount something need root and
// record the mount so that TearDown can detach it. The last two differ: one reads drives from a
// table file, the other runs the clean-up as a thread, with this limit on each wait for its
// messages.
int const LIMIT_SECONDS = 20;

// True only when the whole content was accepted. WriteOnly truncates, so a second call on the same
// path replaces the file, and leaving the function closes it, so the next step sees all of it.
bool writeFile(QString const& path, QByteArray const& bytes = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Hidden brings in dot files and System brings in dangling links, so leftovers of either kind
// can't pass for an empty folder. A missing directory also gives an empty list.
QStringList entries(QString const& directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        msDrive = moDirectory.filePath(QStringLiteral("drive"));
        // FOLDER is appended without a separator, here and in the tests, so the constant has to
        // bring its own.
        msBin = msDrive + Cleanup::FOLDER;
        msOutside = moDirectory.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(msBin) && QDir().mkpath(msOutside));
        ASSERT_TRUE(writeFile(msOutside + QStringLiteral("/keep.txt")));
    }

    // Runs before the fixture's members are destroyed, so the mounts are gone when moDirectory
    // deletes its tree. Otherwise that deletion would meet them, and could reach through a bind
    // mount. MNT_DETACH works even on a busy mount.
    void TearDown() override
    {
        for (QString const& mount : mtMounts)
            ::umount2(QFile::encodeName(mount).constData(), MNT_DETACH);
    }

    // A tmpfs mounted at path for the test (root only).
    bool mountAt(QString const& path)
    {
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=1m") != 0)
            return false;
        // Newest first, so a mount nested in an earlier one is detached before it. Recorded only
        // once the mount has succeeded.
        mtMounts.prepend(path);
        return true;
    }

    // The callback holds its own copy of the list, because it is called after this function has
    // returned and the caller's temporary list may be gone.
    Cleanup cleanupOf(QStringList const& drives)
    {
        Cleanup cleanup(QStringLiteral("Distributor Cleanup"));
        cleanup.setDrives([drives] { return drives; });
        return cleanup;
    }

    QTemporaryDir moDirectory;
    QString msDrive;
    QString msBin;
    QString msOutside;
    QStringList mtMounts;
};

TEST_F(CleanupTest, APassEmptiesTheFolderAndKeepsIt)
{
    ASSERT_TRUE(QDir().mkpath(msBin + QStringLiteral("/a/b/c")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/a/b/c/deep.txt")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/a/.hidden")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/top.txt")));
    ASSERT_TRUE(QDir().mkpath(msBin + QStringLiteral("/empty")));
    // Unlinking depends on the directory's permissions, not the file's, so a read-only file must
    // go too.
    ASSERT_TRUE(QFile(msBin + QStringLiteral("/top.txt")).setPermissions(QFileDevice::ReadOwner));
    cleanupOf({msDrive}).cleanDrives();
    // Checked separately because entries() would also be empty if the folder itself had been
    // removed.
    EXPECT_TRUE(QFileInfo(msBin).isDir());
    EXPECT_EQ(entries(msBin), QStringList());
    EXPECT_TRUE(QFileInfo::exists(msDrive));
}

TEST_F(CleanupTest, LinksAreRemovedAndWhatTheyNameIsKept)
{
    // QFile::link takes the target first and the link's own path second.
    ASSERT_TRUE(QFile::link(msOutside, msBin + QStringLiteral("/to-directory")));
    ASSERT_TRUE(QFile::link(msOutside + QStringLiteral("/keep.txt"), msBin + QStringLiteral("/to-file")));
    // An existence check follows the link and reports false here, so removal must not depend on
    // one.
    ASSERT_TRUE(QFile::link(msBin + QStringLiteral("/nothing"), msBin + QStringLiteral("/dangling")));
    ASSERT_TRUE(QDir().mkpath(msBin + QStringLiteral("/sub")));
    // The same rule one level down, where the link is met while a subdirectory is being emptied.
    ASSERT_TRUE(QFile::link(msOutside, msBin + QStringLiteral("/sub/deeper-link")));
    cleanupOf({msDrive}).cleanDrives();
    EXPECT_EQ(entries(msBin), QStringList());
    EXPECT_EQ(entries(msOutside), QStringList{QStringLiteral("keep.txt")});
}

TEST_F(CleanupTest, ARecycleBinThatIsALinkIsNotEntered)
{
    QString const other = moDirectory.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::link(msOutside, other + Cleanup::FOLDER));
    cleanupOf({other}).cleanDrives();
    EXPECT_EQ(entries(msOutside), QStringList{QStringLiteral("keep.txt")});
    // Asked directly, too.
    Cleanup::removeContents(other + Cleanup::FOLDER);
    // removeContents() has to refuse the link itself, not rely on cleanDrives() having checked it.
    EXPECT_EQ(entries(msOutside), QStringList{QStringLiteral("keep.txt")});
}

TEST_F(CleanupTest, DrivesWithoutTheFolderAndMissingDrivesAreLeftAlone)
{
    QString const plain = moDirectory.filePath(QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(plain));
    ASSERT_TRUE(writeFile(plain + QStringLiteral("/file.txt")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/gone.txt")));
    // The missing and the plain drive come first, so the emptied msBin shows that the pass goes on
    // after them.
    cleanupOf({moDirectory.filePath(QStringLiteral("missing")), plain, msDrive}).cleanDrives();
    EXPECT_EQ(entries(plain), QStringList{QStringLiteral("file.txt")});
    EXPECT_EQ(entries(msBin), QStringList());
}

TEST_F(CleanupTest, OtherMountsInsideAndReadOnlyDrivesAreLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    // A file system mounted inside the folder stays as it is.
    QString const inner = msBin + QStringLiteral("/mounted");
    ASSERT_TRUE(QDir().mkpath(inner));
    ASSERT_TRUE(mountAt(inner));
    // Written after the mount, so the file lies on the tmpfs and not in the directory beneath it.
    ASSERT_TRUE(writeFile(inner + QStringLiteral("/other-mount.txt")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/mine.txt")));
    // A drive mounted read-only is skipped.
    QString const readOnly = moDirectory.filePath(QStringLiteral("readonly"));
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ASSERT_TRUE(mountAt(readOnly));
    ASSERT_TRUE(QDir().mkpath(readOnly + Cleanup::FOLDER));
    ASSERT_TRUE(writeFile(readOnly + Cleanup::FOLDER + QStringLiteral("/kept.txt")));
    // The folder and its file had to be made before this. A remount changes the existing mount, so
    // source and type can be null.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(readOnly).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    cleanupOf({readOnly, msDrive}).cleanDrives();
    // mine.txt is gone, while the mount point stays along with its content.
    EXPECT_EQ(entries(msBin), QStringList{QStringLiteral("mounted")});
    EXPECT_EQ(entries(inner), QStringList{QStringLiteral("other-mount.txt")});
    EXPECT_EQ(entries(readOnly + Cleanup::FOLDER), QStringList{QStringLiteral("kept.txt")});
}

TEST_F(CleanupTest, ABinHoldingEverythingAtOnceIsEmptiedAndWhatLiesOutsideIsKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    // Nested and hidden entries, a link out, and a directory from outside
    // bound inside.
    ASSERT_TRUE(QDir().mkpath(msBin + QStringLiteral("/x/.y/z")));
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/x/.y/z/.deep")));
    ASSERT_TRUE(QFile::link(msOutside, msBin + QStringLiteral("/x/out")));
    QString const bound = msBin + QStringLiteral("/bound");
    ASSERT_TRUE(QDir().mkpath(bound));
    // A bind mount within one file system keeps the same device number, so comparing device
    // numbers alone would not reveal this boundary, unlike the tmpfs in the test before.
    ASSERT_EQ(::mount(QFile::encodeName(msOutside).constData(), QFile::encodeName(bound).constData(), nullptr,
                      MS_BIND, nullptr),
              0);
    // Recorded by hand, since mountAt() makes only tmpfs mounts.
    mtMounts.prepend(bound);
    cleanupOf({msDrive}).cleanDrives();
    EXPECT_EQ(entries(msBin), QStringList{QStringLiteral("bound")});
    EXPECT_EQ(entries(bound), QStringList{QStringLiteral("keep.txt")});
    EXPECT_EQ(entries(msOutside), QStringList{QStringLiteral("keep.txt")});
}

TEST_F(CleanupTest, TheDrivesAreTheMountPointsOfTheVolumeTable)
{
    QString const path = moDirectory.filePath(QStringLiteral("volumes.cfg"));
    // The second volume's mount point and backing directory differ, so reading the wrong field
    // would give /b/x instead of /home/x.
    QByteArray const text =
        "<quarnxmllist>\n"
        " <item name=\"Volume\" argtype=\"list\">\n"
        "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
        "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">/srv/data</value></item>\n"
        "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">/srv/data</value></item>\n"
        "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
        " </item>\n"
        " <item name=\"Volume\" argtype=\"list\">\n"
        "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">E</value></item>\n"
        "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">/home/x</value></item>\n"
        "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">/b/x</value></item>\n"
        "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n"
        " </item>\n"
        "</quarnxmllist>\n";
    ASSERT_TRUE(writeFile(path, text));
    EXPECT_EQ(Cleanup::volumeDrives(path), (QStringList{QStringLiteral("/srv/data"), QStringLiteral("/home/x")}));
    EXPECT_EQ(Cleanup::volumeDrives(moDirectory.filePath(QStringLiteral("none.cfg"))), QStringList());
    // Replaces the valid table: unreadable content yields no drives, just as a missing file does.
    ASSERT_TRUE(writeFile(path, "not a table"));
    EXPECT_EQ(Cleanup::volumeDrives(path), QStringList());
}

TEST_F(CleanupTest, TheThreadLinksToItsCreatorAndEndsOnShutdown)
{
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    // The thread attaches to the hub as a monitored context.
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    ASSERT_TRUE(hub.isValid());
    // The port is known only once the hub exists, and must be set before the contexts below
    // attach.
    environment.usePort(hub.port());
    Context controller(Context::eContextStandalone, 0, QStringLiteral("Controller"));
    ASSERT_TRUE(controller);
    ASSERT_TRUE(writeFile(msBin + QStringLiteral("/waits.txt")));
    Cleanup cleanup = cleanupOf({msDrive});
    // std::thread runs a copy of the object, so the drive callback has to be copied along with it.
    std::thread thread(cleanup);
    Msg const connected = Msg::wait(QStringLiteral("MsgConnectedPost"), LIMIT_SECONDS);
    if (!connected.isValid()) {
        // FAIL() returns from the test, and destroying a thread that is still joinable would
        // terminate the program.
        thread.join();
        FAIL() << "the thread did not connect";
    }
    // The first pass comes only after the period.
    EXPECT_EQ(entries(msBin), QStringList{QStringLiteral("waits.txt")});
    // The connect message's source is the thread's address, which is where the shutdown goes.
    Msg(connected.source(), Cleanup::SHUTDOWN, XmlList()).send();
    // EXPECT rather than ASSERT, so that join() is reached even when the message doesn't come.
    EXPECT_TRUE(Msg::wait(QStringLiteral("MsgDisconnectedPost"), LIMIT_SECONDS).isValid());
    thread.join();
}

} // namespace
