// Generated records through a real capture daemon's mirror port: the edge
// cases of the appliers, paths that would leave the mirror point, a create
// whose parent is missing, renames within and out of the mirror point, and
// a daemon that is killed and comes back. Nothing the mirror does is
// captured again.

#include "replication/mirror/tests/testmirror.h"

#include "baselibrary/tests/testhub.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"
#include "filterdriver/fuse/tests/qfmirrorclient.h"
#include "test/support/msgwait.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

int const LIMIT_MS = 30000;

// Every create, write and close on the volume is journaled: the mirror's
// own operations must not be.
std::string const RULES = [] {
    std::string text = "$3\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close", "rename", "unlink"})
        text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();

std::string readAll(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream out;
    out << file.rdbuf();
    return out.str();
}

class MirrorPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        ASSERT_TRUE(moEnvironment.isValid());
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        ASSERT_TRUE(QDir().mkpath(moDirectory.path() + QStringLiteral("/root")));
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString() + "/root");
        std::ofstream(mpoDaemon->home() + "/filter/rules") << RULES;
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        msMirror = mpoDaemon->tree() + "/mirror";
        ASSERT_EQ(mkdir(msMirror.c_str(), 0755), 0);
        startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        Mirror::setVolumeTablePath(QString::fromStdString(mpoDaemon->home() + "/db/config/volumes.cfg"));
        moPort.setDirectory(QString::fromStdString(mpoDaemon->home() + "/runtime/capturefilter"));
        mpoMirror = std::make_unique<TestMirror>(QStringLiteral("mirror-a-1"), &moPort, QStringLiteral("/src"),
                                                 QString::fromStdString(msMirror));
        ASSERT_TRUE(mpoMirror->sinkValid());
    }

    void TearDown() override
    {
        mpoMirror.reset();
        moPort.close();
        Mirror::setVolumeTablePath(QString());
        if (mpoDaemon != nullptr && mpoDaemon->running())
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    void startDaemon()
    {
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    }

    bool apply(LogRecord record)
    {
        LogEntry entry;
        if (!entry.repack(record)) {
            ADD_FAILURE() << "record " << record.packetType << " does not pack";
            return false;
        }
        return mpoMirror->processLog(entry);
    }

    bool create(std::uint32_t fileId, char const* path, std::uint32_t exists = 0, bool directory = false)
    {
        // An open of what existed keeps its data.
        LogRecord record = mirrorCreate(1, fileId, path, exists,
                                        directory || exists != 0 ? MIRROR_OPEN_IF : MIRROR_OVERWRITE_IF,
                                        directory ? MIRROR_DIRECTORY : 0);
        if (directory)
            record.flags |= LOG_FLAG_DIRECTORY;
        return apply(record);
    }
    bool write(std::uint32_t fileId, std::uint64_t offset, std::string const& data)
    {
        return apply(mirrorWrite(1, fileId, offset, data));
    }
    bool close(std::uint32_t fileId) { return apply(mirrorRecord(ePacketClose, 1, fileId)); }
    bool rename(std::uint32_t fileId, char const* to, std::uint32_t targetRules)
    {
        LogRecord record = mirrorRecord(ePacketRenameWin, 1, fileId);
        record.item.renameWin.path = testPath(to);
        record.item.renameWin.targetRules = targetRules;
        return apply(record);
    }

    // What the mount shows once the daemon's caches have let go.
    bool showsContent(std::string const& relative, std::string const& content)
    {
        return pollUntil([&] { return readAll(msMirror + relative) == content; }, LIMIT_MS);
    }
    bool exists(std::string const& path) { return QFileInfo::exists(QString::fromStdString(path)); }
    QStringList recycled() const
    {
        return QDir(QString::fromStdString(mpoDaemon->tree() + "/" + Mirror::RECYCLE_BIN.toStdString()))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // The journaled records whose path names the mirror point.
    int capturedInMirror()
    {
        int count = 0;
        std::string const directory = mpoDaemon->home() + "/filter/log";
        for (QString const& name : QDir(QString::fromStdString(directory)).entryList({QStringLiteral("*.log")})) {
            for (JournalRecord const& record : readJournal(directory + "/" + name.toStdString()).mtRecords)
                count += record.msPath.find("/mirror") != std::string::npos ||
                                 record.msPath.find(Mirror::RECYCLE_BIN.toStdString()) != std::string::npos
                             ? 1
                             : 0;
        }
        return count;
    }

    QuarnTest::HubEnvironment moEnvironment;
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::string msMirror;
    MirrorPort moPort;
    std::unique_ptr<TestMirror> mpoMirror;
};

} // namespace

TEST_F(MirrorPortTest, FilesAreCreatedWrittenRenamedAndLinkedWithoutBeingCapturedAgain)
{
    EXPECT_NE(mpoMirror->filterInstance(), 0u);
    ASSERT_TRUE(create(1, "/src/a"));
    ASSERT_TRUE(write(1, 0, "hello mirror"));
    ASSERT_TRUE(write(1, 6, "MIRROR"));
    ASSERT_TRUE(close(1));
    EXPECT_TRUE(showsContent("/a", "hello MIRROR"));

    // A directory, a file in it, a rename within the mirror point, a link.
    ASSERT_TRUE(create(2, "/src/dir", 0, true));
    ASSERT_TRUE(close(2));
    ASSERT_TRUE(create(3, "/src/dir/b"));
    ASSERT_TRUE(write(3, 0, "bee"));
    ASSERT_TRUE(rename(3, "/src/dir/c", 1));
    LogRecord link = mirrorRecord(ePacketLinkWin, 1, 3);
    link.item.linkWin.path = testPath("/src/d");
    ASSERT_TRUE(apply(link));
    ASSERT_TRUE(close(3));
    EXPECT_TRUE(showsContent("/dir/c", "bee"));
    EXPECT_TRUE(showsContent("/d", "bee"));
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(stat((msMirror + "/dir/c").c_str(), &first), 0);
    ASSERT_EQ(stat((msMirror + "/d").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_FALSE(exists(msMirror + "/dir/b"));

    // A truncate and a delete of an open file.
    ASSERT_TRUE(create(4, "/src/a", 1));
    LogRecord truncate = mirrorRecord(ePacketTruncateWin, 1, 4);
    truncate.item.truncateWin.size = 5;
    ASSERT_TRUE(apply(truncate));
    ASSERT_TRUE(close(4));
    EXPECT_TRUE(showsContent("/a", "hello"));
    ASSERT_TRUE(create(5, "/src/d", 1));
    ASSERT_TRUE(apply(mirrorRecord(ePacketUnlinkWin, 1, 5)));
    ASSERT_TRUE(close(5));
    EXPECT_TRUE(pollUntil([&] { return !exists(msMirror + "/d"); }, LIMIT_MS));

    EXPECT_TRUE(mpoMirror->handles().isEmpty());
    EXPECT_EQ(capturedInMirror(), 0);
}

TEST_F(MirrorPortTest, TheEdgeCasesOfTheAppliers)
{
    // A write to an id never opened fails and leaves a placeholder, which
    // its close removes.
    EXPECT_FALSE(write(7, 0, "x"));
    ASSERT_TRUE(mpoMirror->handles().contains(7));
    EXPECT_EQ(mpoMirror->handles().value(7)->kind(), unsigned(Mirror::eHandlePlaceholder));
    EXPECT_TRUE(close(7));
    EXPECT_FALSE(mpoMirror->handles().contains(7));

    // A truncate by path of a file that is not there is no error.
    LogRecord truncate = mirrorRecord(ePacketTruncateWin, 1, Mirror::NO_FILE);
    truncate.item.truncateWin.path = testPath("/src/missing");
    truncate.item.truncateWin.size = 3;
    EXPECT_TRUE(apply(truncate));
    EXPECT_FALSE(exists(msMirror + "/missing"));

    // The source's resynchronisation request and a POSIX kind fail.
    LogRecord resync = mirrorRecord(ePacketResyncReqdWin, 1, Mirror::NO_FILE);
    resync.item.resyncReqdWin.path = testPath("/src/lost");
    resync.item.resyncReqdWin.status = 0xC0000001;
    EXPECT_FALSE(apply(resync));
    EXPECT_TRUE(mpoMirror->partialPaths().join(QLatin1Char(',')).contains(QStringLiteral("lost")))
        << mpoMirror->partialPaths().join(QLatin1Char(',')).toStdString();
    LogRecord posix = mirrorRecord(ePacketCreatePosix, 1, 8);
    posix.item.createPosix.file = const_cast<char*>("/src/posix");
    EXPECT_FALSE(apply(posix));

    // Paths that would leave the mirror point map to nothing.
    ASSERT_EQ(mkdir((mpoDaemon->tree() + "/srcdb").c_str(), 0755), 0);
    for (char const* path : {"/src/../escaped", "/src/./x", "/srcdb/x", "/src//x"}) {
        EXPECT_TRUE(create(9, path)) << path;
        EXPECT_EQ(mpoMirror->handles().value(9)->kind(), unsigned(Mirror::eHandlePlaceholder)) << path;
        EXPECT_TRUE(close(9)) << path;
    }
    EXPECT_FALSE(exists(mpoDaemon->tree() + "/escaped"));
    EXPECT_FALSE(exists(mpoDaemon->tree() + "/x"));
    EXPECT_FALSE(exists(mpoDaemon->tree() + "/srcdb/x"));

    // A file create whose parents are missing makes the parents, not a
    // directory of the file's name.
    ASSERT_TRUE(create(10, "/src/p1/p2/file"));
    ASSERT_TRUE(write(10, 0, "deep"));
    ASSERT_TRUE(close(10));
    EXPECT_TRUE(showsContent("/p1/p2/file", "deep"));
    EXPECT_TRUE(QFileInfo(QString::fromStdString(msMirror + "/p1/p2/file")).isFile());

    // A create of an id already open fails.
    ASSERT_TRUE(create(11, "/src/open"));
    EXPECT_FALSE(create(11, "/src/open"));
    EXPECT_TRUE(close(11));
    EXPECT_EQ(capturedInMirror(), 0);
}

TEST_F(MirrorPortTest, ASetSecurityUnderAnOverrideIsNotSent)
{
    mpoMirror->setOverride(ReplicationSecurity(QStringLiteral("root"), QStringLiteral("root"), 022));
    ASSERT_FALSE(mpoMirror->securityOverride().securityDescriptor().isEmpty());
    ASSERT_TRUE(create(1, "/src/secured"));
    // A descriptor the daemon would refuse: were it sent, the call fails.
    std::string const garbage(20, '\x01');
    LogRecord security = mirrorRecord(ePacketSetSecurityWin, 1, 1);
    security.item.setSecurityWin.information = 4;
    security.item.setSecurityWin.security =
        LogBuffer{static_cast<std::uint32_t>(garbage.size()), 0, const_cast<char*>(garbage.data())};
    EXPECT_TRUE(apply(security));
    ASSERT_TRUE(close(1));

    // Without the override the same record goes to the daemon, which
    // refuses it.
    mpoMirror->setOverride(ReplicationSecurity(Quarn::XmlList()));
    ASSERT_TRUE(create(2, "/src/plain"));
    security.item.setSecurityWin.fileId = 2;
    EXPECT_FALSE(apply(security));
    ASSERT_TRUE(close(2));
}

TEST_F(MirrorPortTest, RenamesOutGoToTheRecycleBinUnderNamesOfTheirOwn)
{
    ASSERT_TRUE(create(1, "/src/out1"));
    ASSERT_TRUE(write(1, 0, "one"));
    ASSERT_TRUE(create(2, "/src/out2"));
    ASSERT_TRUE(write(2, 0, "two"));
    // Two renames out of the protected space in a row, well within a tick.
    ASSERT_TRUE(rename(1, "/elsewhere/out1", 0));
    ASSERT_TRUE(rename(2, "/elsewhere/out2", 0));
    EXPECT_FALSE(mpoMirror->handles().contains(1));
    EXPECT_FALSE(mpoMirror->handles().contains(2));
    EXPECT_TRUE(pollUntil([&] { return recycled().size() == 2; }, LIMIT_MS)) << recycled().join(' ').toStdString();
    EXPECT_TRUE(pollUntil([&] { return !exists(msMirror + "/out1") && !exists(msMirror + "/out2"); }, LIMIT_MS));
    QStringList contents;
    for (QString const& name : recycled())
        contents.append(QString::fromStdString(readAll(mpoDaemon->tree() + "/" + Mirror::RECYCLE_BIN.toStdString() +
                                                       "/" + name.toStdString())));
    contents.sort();
    EXPECT_EQ(contents, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));

    // A rename of an unopened file into the space asks for a partial
    // resynchronisation of the new name.
    EXPECT_TRUE(rename(Mirror::NO_FILE, "/src/came-in", 1));
    EXPECT_TRUE(mpoMirror->partialPaths().join(QLatin1Char(',')).contains(QStringLiteral("came-in")));
    EXPECT_EQ(capturedInMirror(), 0);
}

TEST_F(MirrorPortTest, ALinkMadeBeforeItsFilesOpenWasAppliedIsMadeAsALinkOnceItIs)
{
    ASSERT_TRUE(create(1, "/src/linked"));
    ASSERT_TRUE(write(1, 0, "one file"));
    ASSERT_TRUE(close(1));
    EXPECT_TRUE(showsContent("/linked", "one file"));

    // The link comes first: it waits for the file's open, and the open
    // makes it, a second name of the same file rather than a copy.
    LogRecord link = mirrorRecord(ePacketLinkWin, 1, 2);
    link.item.linkWin.path = testPath("/src/again");
    EXPECT_TRUE(apply(link));
    EXPECT_FALSE(exists(msMirror + "/again"));
    ASSERT_TRUE(create(2, "/src/linked", 1));
    ASSERT_TRUE(close(2));
    EXPECT_TRUE(showsContent("/again", "one file"));
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(stat((msMirror + "/linked").c_str(), &first), 0);
    ASSERT_EQ(stat((msMirror + "/again").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(second.st_nlink, 2u);
    EXPECT_TRUE(mpoMirror->partialPaths().isEmpty()) << mpoMirror->partialPaths().join(',').toStdString();

    // A file closed before any open of it was applied leaves its links to
    // a partial resynchronisation.
    link.item.linkWin.fileId = 3;
    link.item.linkWin.path = testPath("/src/never");
    EXPECT_TRUE(apply(link));
    EXPECT_TRUE(close(3));
    EXPECT_FALSE(exists(msMirror + "/never"));
    EXPECT_TRUE(mpoMirror->partialPaths().join(',').contains(QStringLiteral("never")))
        << mpoMirror->partialPaths().join(',').toStdString();
    EXPECT_TRUE(mpoMirror->handles().isEmpty());
    EXPECT_EQ(capturedInMirror(), 0);
}

TEST_F(MirrorPortTest, AnOpenAppliedAfterARecordOfItsFileTakesTheFileIdOver)
{
    ASSERT_TRUE(create(1, "/src/leaving"));
    ASSERT_TRUE(write(1, 0, "kept in the bin"));
    ASSERT_TRUE(close(1));
    EXPECT_TRUE(showsContent("/leaving", "kept in the bin"));

    // The record that came first finds no open file and leaves a
    // placeholder; the open then opens the file under that id, and the
    // rename out of the protected space puts it in the recycle bin.
    EXPECT_FALSE(write(2, 0, "k"));
    ASSERT_TRUE(create(2, "/src/leaving", 1));
    EXPECT_EQ(mpoMirror->handles().value(2)->kind(), unsigned(Mirror::eHandleMirrored));
    ASSERT_TRUE(rename(2, "/elsewhere/leaving", 0));
    EXPECT_FALSE(mpoMirror->handles().contains(2));
    EXPECT_TRUE(pollUntil([&] { return recycled().size() == 1; }, LIMIT_MS)) << recycled().join(' ').toStdString();
    EXPECT_TRUE(pollUntil([&] { return !exists(msMirror + "/leaving"); }, LIMIT_MS));
    EXPECT_EQ(capturedInMirror(), 0);
}

TEST_F(MirrorPortTest, AfterTheDaemonIsKilledThePortConnectsAgain)
{
    ASSERT_TRUE(create(1, "/src/before"));
    ASSERT_TRUE(close(1));
    ASSERT_EQ(mpoDaemon->stop(SIGKILL), 128 + SIGKILL);
    // The operation that finds the daemon gone fails.
    EXPECT_FALSE(create(2, "/src/during"));
    EXPECT_TRUE(close(2));
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    // The next one connects again, with the new instance.
    ASSERT_TRUE(create(3, "/src/after"));
    ASSERT_TRUE(write(3, 0, "back"));
    ASSERT_TRUE(close(3));
    EXPECT_TRUE(showsContent("/after", "back"));
    EXPECT_EQ(moPort.instance() != 0, true);
}

TEST_F(MirrorPortTest, TheMountShowsAChangeOfThePortAtOnce)
{
    ASSERT_TRUE(create(1, "/src/seen"));
    ASSERT_TRUE(write(1, 0, "first"));
    ASSERT_TRUE(close(1));
    // Read through the mount, so that the kernel holds its pages, its
    // attributes and its name.
    ASSERT_TRUE(showsContent("/seen", "first"));
    ASSERT_TRUE(exists(msMirror + "/seen"));
    ASSERT_FALSE(exists(msMirror + "/moved"));

    ASSERT_TRUE(create(2, "/src/seen", 1));
    ASSERT_TRUE(write(2, 0, "FIRST and more"));
    ASSERT_TRUE(close(2));
    EXPECT_EQ(readAll(msMirror + "/seen"), "FIRST and more");

    ASSERT_TRUE(create(3, "/src/seen", 1));
    ASSERT_TRUE(rename(3, "/src/moved", 1));
    ASSERT_TRUE(close(3));
    // The directory's listing and the name looked up before show the
    // rename at once.
    EXPECT_EQ(QDir(QString::fromStdString(msMirror)).entryList({QStringLiteral("seen"), QStringLiteral("moved")}),
              QStringList{QStringLiteral("moved")});
    EXPECT_FALSE(exists(msMirror + "/seen"));
    EXPECT_EQ(readAll(msMirror + "/moved"), "FIRST and more");

    // So does a delete of a name looked up before.
    ASSERT_TRUE(exists(msMirror + "/moved"));
    ASSERT_TRUE(create(4, "/src/moved", 1));
    ASSERT_TRUE(apply(mirrorRecord(ePacketUnlinkWin, 1, 4)));
    ASSERT_TRUE(close(4));
    EXPECT_FALSE(exists(msMirror + "/moved"));
}

TEST_F(MirrorPortTest, AWriteOfEverySizeThePortTakesArrivesWhole)
{
    // Past the system's default send buffer (212,992 bytes), a capture
    // record's largest write, and the longest message the port takes;
    // then the same through a connection that carries less than a
    // megabyte in one message, whose writes go in pieces.
    std::size_t const largest = MirrorPort::LARGEST_MESSAGE - 248;
    std::vector<std::size_t> const sizes{1, 64 * 1024, 212992, 213000, 1 << 20, largest};
    for (std::size_t const limit : {std::size_t(0), std::size_t(100000)}) {
        if (limit != 0) {
            moPort.close();
            moPort.setLargestMessage(limit);
            std::uint64_t instance = 0;
            ASSERT_EQ(moPort.open(instance), FILTER_S_OK);
            ASSERT_LE(moPort.messageLimit(), limit);
        } else {
            ASSERT_GE(moPort.messageLimit(), MirrorPort::LARGEST_MESSAGE);
        }
        std::uint32_t fileId = limit == 0 ? 1 : 100;
        for (std::size_t const size : sizes) {
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
            std::string const name = "/big-" + std::to_string(limit) + "-" + std::to_string(size);
            std::string const source = "/src" + name;
            ASSERT_TRUE(create(fileId, source.c_str())) << size;
            EXPECT_TRUE(write(fileId, 0, data)) << size << " bytes, limit " << limit;
            ASSERT_TRUE(close(fileId)) << size;
            EXPECT_TRUE(readAll(msMirror + name) == data) << size << " bytes, limit " << limit << ": "
                                                          << readAll(msMirror + name).size() << " arrived";
            ++fileId;
        }
    }
    EXPECT_EQ(capturedInMirror(), 0);
}
