/*
 * Exercises directory checks, private file creation, the creation mask and the random source
 * against the real file system. The fixture gives its tests a temporary directory, and small
 * helpers build files, links and directories in it with a chosen mode and owner. A test then calls
 * the checked function and compares the result, the problem text and what the file system holds
 * afterwards. Cases that hand entries to another user run only as root. The two tests outside the
 * fixture change state of the whole process, the umask and the random source, and put it back
 * before they end.
 */
#include "platform/protectionapi.h"

#include "platform/crashhandler.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// A user that is neither root nor this process.
constexpr uid_t OTHER_USER = 65534;

// Uses the encoding Qt uses for file names, so that the system calls name the same file as QFile
// and QDir. The bytes live in the returned temporary, so constData() on it is good only within the
// full expression that makes the call.
QByteArray local(QString const& path)
{
    return QFile::encodeName(path);
}

// lstat reports a link itself and not its target, which the S_ISLNK check on a dangling link
// depends on. The result carries the file type bits too, hence the mask 07777 where tests compare
// permissions. If lstat fails, the zeroed struct gives 0, which matches no file type.
mode_t modeOf(QString const& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(local(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode;
}

// A file that cannot be opened gives a marker text, so it can't be taken for an empty one.
QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// A failed ASSERT_TRUE returns from this helper only; the calling test goes on. The data is
// flushed when the local QFile is destroyed.
void writeFile(QString const& path, QByteArray const& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Every test works inside a fresh directory that only root can change, so
// that the way to what it makes is trusted unless a test spoils it.
class ProtectionTest : public ::testing::Test {
protected:
    // chmod sets the mode outright, whatever the umask is, and leaves no write bit for group or
    // others, which the checks would refuse. A failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mBase = mDir.path();
        ASSERT_EQ(::chmod(local(mBase).constData(), 0755), 0);
    }

    // Joins plain text and resolves nothing, so names with dot parts reach the checked function as
    // written.
    QString path(QString const& name) const { return mBase + QLatin1Char('/') + name; }

    // mkpath accepts a directory that exists, and chmod then gives the exact mode, sticky bit
    // included, which the umask would otherwise cut. The owner changes last, and the group id -1
    // leaves the group alone.
    void makeDirectory(QString const& name, mode_t mode, uid_t owner = ::geteuid())
    {
        ASSERT_TRUE(QDir().mkpath(path(name)));
        ASSERT_EQ(::chmod(local(path(name)).constData(), mode), 0);
        ASSERT_EQ(::lchown(local(path(name)).constData(), owner, static_cast<gid_t>(-1)), 0);
    }

    // lchown changes the link, where chown would go to its target, which a dangling link does not
    // have. A relative target is resolved from the directory that holds the link.
    void makeLink(QString const& name, QString const& target, uid_t owner = ::geteuid())
    {
        ASSERT_EQ(::symlink(local(target).constData(), local(path(name)).constData()), 0);
        ASSERT_EQ(::lchown(local(path(name)).constData(), owner, static_cast<gid_t>(-1)), 0);
    }

    static bool isRoot() { return ::geteuid() == 0; }

    QTemporaryDir mDir;
    QString mBase;
};

} // namespace

TEST_F(ProtectionTest, MissingDirectoriesAreMadePrivate)
{
    QString problem;
    // With false as second argument the call only reports: not even the first missing part may be
    // made.
    EXPECT_EQ(checkPrivateDirectory(path("a/b/c"), false, problem), eDirectoryMissing);
    EXPECT_TRUE(problem.contains(path("a"))) << problem.toStdString();
    EXPECT_FALSE(QFile::exists(path("a")));

    EXPECT_EQ(checkPrivateDirectory(path("a/b/c"), true, problem), eDirectoryTrusted) << problem.toStdString();
    // The text of the failed call is still in problem at this point, so this shows that success
    // clears it.
    EXPECT_TRUE(problem.isEmpty());
    for (QString const name : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(S_ISDIR(modeOf(path(name)))) << name.toStdString();
        // Each level that was made gets 0750, not just the last one.
        EXPECT_EQ(modeOf(path(name)) & 07777, 0750u) << name.toStdString();
    }
    // A second look finds it as it is.
    EXPECT_EQ(checkPrivateDirectory(path("a/b/c"), false, problem), eDirectoryTrusted);
    EXPECT_EQ(checkPrivateDirectory(path("a/./b/../b/c/"), false, problem), eDirectoryTrusted);
}

TEST_F(ProtectionTest, DirectoriesOthersMayChangeAreRefused)
{
    if (!isRoot())
        GTEST_SKIP() << "giving files to another user needs root";
    // mpcName is the entry that gets the mode and owner, mpcChecked the path that is asked about.
    // Where they differ, the entry under test is the parent.
    struct Case {
        char const* mpcName;
        char const* mpcChecked;
        mode_t miMode;
        uid_t miOwner;
        DirectoryTrustE meExpected;
        char const* mpcProblem;
    };
    Case const cases[] = {
        {"plain", "plain", 0755, ::geteuid(), eDirectoryTrusted, ""},
        {"private", "private", 0700, ::geteuid(), eDirectoryTrusted, ""},
        {"groupwrite", "groupwrite", 0775, ::geteuid(), eDirectoryRefused, "may be written by other users (mode 0775)"},
        {"worldwrite", "worldwrite", 0757, ::geteuid(), eDirectoryRefused, "may be written by other users (mode 0757)"},
        // Sticky is enough for a directory on the way, not for the directory itself.
        {"sticky", "sticky", 01777, ::geteuid(), eDirectoryRefused, "may be written by other users (mode 01777)"},
        {"sticky2", "sticky2/own", 01777, ::geteuid(), eDirectoryTrusted, ""},
        {"open", "open/own", 0777, ::geteuid(), eDirectoryRefused, "may be written by other users (mode 0777)"},
        {"foreign", "foreign", 0750, OTHER_USER, eDirectoryRefused, "belongs to user 65534"},
        {"foreignparent", "foreignparent/own", 0755, OTHER_USER, eDirectoryRefused, "belongs to user 65534"},
    };
    for (Case const& entry : cases) {
        SCOPED_TRACE(entry.mpcName);
        makeDirectory(QLatin1String(entry.mpcName), entry.miMode, entry.miOwner);
        QString const checked = path(QLatin1String(entry.mpcChecked));
        if (checked != path(QLatin1String(entry.mpcName))) {
            // The child belongs to this process and has no write bit for others, so a refusal of
            // open/own or foreignparent/own can come only from its parent.
            ASSERT_EQ(::mkdir(local(checked).constData(), 0750), 0);
        }
        QString problem;
        EXPECT_EQ(checkPrivateDirectory(checked, true, problem), entry.meExpected);
        // Rows that expect eDirectoryTrusted carry an empty text, which every string contains, so
        // for them this check always holds.
        EXPECT_TRUE(problem.contains(QLatin1String(entry.mpcProblem))) << problem.toStdString();
        if (entry.meExpected != eDirectoryTrusted) {
            EXPECT_TRUE(problem.contains(path(QLatin1String(entry.mpcName)))) << problem.toStdString();
        }
    }
    // A directory that belongs to root is trusted by every process.
    makeDirectory(QStringLiteral("rootowned"), 0755, 0);
    QString problem;
    EXPECT_EQ(checkPrivateDirectory(path("rootowned"), false, problem), eDirectoryTrusted);
}

TEST_F(ProtectionTest, OtherUsersCannotPlantTheDirectoryNorTheWayToIt)
{
    if (!isRoot())
        GTEST_SKIP() << "giving files to another user needs root";
    // A world-writable sticky parent, like /tmp, where another user made the
    // directory first, or a link in its place.
    makeDirectory(QStringLiteral("tmp"), 01777);
    // tmp exists already, so mkpath leaves its mode 01777 as it is and adds only trace.
    makeDirectory(QStringLiteral("tmp/trace"), 0755, OTHER_USER);
    makeDirectory(QStringLiteral("safe"), 0750);
    // Both links lead into safe, which has the right owner and mode, so a refusal must come from
    // who owns the link.
    makeLink(QStringLiteral("tmp/linked"), path("safe"), OTHER_USER);
    makeLink(QStringLiteral("tmp/dangling"), path("safe/new"), OTHER_USER);
    QString problem;
    EXPECT_EQ(checkPrivateDirectory(path("tmp/trace"), true, problem), eDirectoryRefused);
    EXPECT_TRUE(problem.contains(QStringLiteral("belongs to user 65534"))) << problem.toStdString();
    // A refused directory is not repaired, even when creation is allowed: it keeps 0755 and does
    // not become 0750.
    EXPECT_EQ(modeOf(path("tmp/trace")) & 07777, 0755u);
    // The three names cover a foreign link as the last part, as a part on the way, and with a
    // target that does not exist.
    for (QString const name : {"tmp/linked", "tmp/linked/sub", "tmp/dangling"}) {
        EXPECT_EQ(checkPrivateDirectory(path(name), true, problem), eDirectoryRefused) << name.toStdString();
        EXPECT_TRUE(problem.contains(QStringLiteral("is a link that belongs to user 65534"))) << problem.toStdString();
    }
    // Nothing was made through the links, and the links are still there.
    EXPECT_FALSE(QFile::exists(path("safe/sub")));
    EXPECT_FALSE(QFile::exists(path("safe/new")));
    // QFile::exists() answers false for a dangling link, so the link is looked at through lstat.
    EXPECT_TRUE(S_ISLNK(modeOf(path("tmp/dangling"))));

    // The suite's own links are followed, and what they lead to is checked.
    makeLink(QStringLiteral("own"), QStringLiteral("safe"));
    EXPECT_EQ(checkPrivateDirectory(path("own/sub"), true, problem), eDirectoryTrusted) << problem.toStdString();
    EXPECT_TRUE(QFileInfo(path("safe/sub")).isDir());
    // This link belongs to the current user but its target to user 65534, so here the target
    // decides.
    makeLink(QStringLiteral("toforeign"), path("tmp/trace"));
    EXPECT_EQ(checkPrivateDirectory(path("toforeign"), true, problem), eDirectoryRefused);
    // A link to itself leads nowhere; the walk must end, and the result is eDirectoryMissing
    // rather than a refusal.
    makeLink(QStringLiteral("loop"), path("loop"));
    EXPECT_EQ(checkPrivateDirectory(path("loop"), false, problem), eDirectoryMissing);
}

TEST_F(ProtectionTest, AFileOrADeadLinkWhereTheDirectoryBelongsGivesWay)
{
    writeFile(path("file"), "x");
    makeLink(QStringLiteral("dead"), path("nowhere"));
    makeDirectory(QStringLiteral("keep"), 0750);
    // The target is a witness: the link tofile must be replaced, while the file it leads to keeps
    // its content.
    writeFile(path("keep/target"), "keep");
    makeLink(QStringLiteral("tofile"), path("keep/target"));
    QString problem;
    EXPECT_EQ(checkPrivateDirectory(path("file"), false, problem), eDirectoryMissing);
    EXPECT_TRUE(problem.contains(QStringLiteral("is not a directory"))) << problem.toStdString();
    for (QString const name : {"file", "dead", "tofile"}) {
        EXPECT_EQ(checkPrivateDirectory(path(name), true, problem), eDirectoryTrusted) << name.toStdString();
        EXPECT_TRUE(S_ISDIR(modeOf(path(name)))) << name.toStdString();
    }
    // A directory made through the dead link would have shown up under this name.
    EXPECT_FALSE(QFile::exists(path("nowhere")));
    EXPECT_EQ(contentOf(path("keep/target")), QByteArray("keep"));
    // Only the last entry gives way.
    writeFile(path("middle"), "x");
    // The file stands on the way and not at the end, so it is kept and the call fails even though
    // creation is allowed.
    EXPECT_EQ(checkPrivateDirectory(path("middle/sub"), true, problem), eDirectoryMissing);
    EXPECT_EQ(contentOf(path("middle")), QByteArray("x"));
    EXPECT_EQ(checkPrivateDirectory(QStringLiteral("relative/path"), true, problem), eDirectoryRefused);
}

TEST_F(ProtectionTest, PrivateFilesAreNewAndNeverWrittenThroughALink)
{
    writeFile(path("victim"), "precious");
    QString const name = path("trace.tra");
    unsigned error = 0;
    for (int round = 0; round < 3; ++round) {
        // A link, a hard link and a stale file of the name each give way.
        if (round == 0)
            makeLink(QStringLiteral("trace.tra"), path("victim"));
        else if (round == 1)
            ASSERT_EQ(::link(local(path("victim")).constData(), local(name).constData()), 0);
        else
            writeFile(name, "stale");
        int const descriptor = createPrivateFile(name, error);
        ASSERT_GE(descriptor, 0) << round << " " << error;
        ASSERT_EQ(::write(descriptor, "new", 3), 3);
        ::close(descriptor);
        EXPECT_EQ(contentOf(name), QByteArray("new")) << round;
        EXPECT_TRUE(S_ISREG(modeOf(name))) << round;
        EXPECT_EQ(modeOf(name) & 07777, 0640u) << round;
        EXPECT_EQ(contentOf(path("victim")), QByteArray("precious")) << round;
        // Frees the name for the next round; in round 1 link() would fail on a name that is still
        // there.
        ASSERT_TRUE(QFile::remove(name));
    }
    // Unlike a file or a link, a directory of that name does not give way: the result is -1 and
    // error is set.
    ASSERT_TRUE(QDir().mkpath(name));
    EXPECT_EQ(createPrivateFile(name, error), -1);
    EXPECT_NE(error, 0u);
}

// The crash handler creates files through functions of its own, so the rule for createPrivateFile
// is checked again for them.
TEST_F(ProtectionTest, CrashFilesAreNewAndNeverWrittenThroughALink)
{
    writeFile(path("victim"), "precious");
    makeLink(QStringLiteral("dump.bt"), path("victim"));
    int const descriptor = crashCreateFile(local(path("dump.bt")).constData());
    ASSERT_GE(descriptor, 0);
    crashWrite(descriptor, "dump", 4);
    crashClose(descriptor);
    EXPECT_EQ(contentOf(path("dump.bt")), QByteArray("dump"));
    EXPECT_EQ(modeOf(path("dump.bt")) & 07777, 0640u);
    EXPECT_EQ(contentOf(path("victim")), QByteArray("precious"));
}

TEST(ProtectionProcessTest, FileCreationMaskKeepsOthersOut)
{
    mode_t const saved = ::umask(022);
    restrictFileCreation();
    // The mask can be read only by setting it, so restoring the saved one also returns the value
    // to check. With 027 a file asked for as 0666 becomes 0640 and a directory asked for as 0777
    // becomes 0750.
    EXPECT_EQ(::umask(saved), static_cast<mode_t>(027));
}

TEST(ProtectionProcessTest, RandomNamePartsDifferAndCanBeReplayed)
{
    QSet<QString> seen;
    // Sixteen hexadecimal digits hold 64 bits, so a repeat among 64 draws is unlikely enough to
    // count as an error.
    for (int i = 0; i < 64; ++i) {
        QString const part = randomNamePart();
        EXPECT_EQ(part.size(), 16) << part.toStdString();
        bool hex = false;
        part.toULongLong(&hex, 16);
        EXPECT_TRUE(hex) << part.toStdString();
        seen.insert(part);
    }
    EXPECT_EQ(seen.size(), 64);
    // A fixed source makes the result predictable: 0xab is padded with zeros to the full 16
    // digits.
    setRandomSource([]() -> std::uint64_t { return 0xab; });
    EXPECT_EQ(randomNamePart(), QStringLiteral("00000000000000ab"));
    // A drawn 0 comes out of randomNumber() as 1, so callers do not receive 0 from such a source.
    setRandomSource([]() -> std::uint64_t { return 0; });
    EXPECT_EQ(randomNumber(), 1u);
    // nullptr ends the replay. A source left in place would also feed later tests in this process.
    setRandomSource(nullptr);
    EXPECT_NE(randomNamePart(), QStringLiteral("00000000000000ab"));
}
