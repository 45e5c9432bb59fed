// The file I/O base: counters, bounds, object types, never-protect ratings
// and the defaults of the optional operations.

#include "replication/resync/fileio.h"
#include "replication/resync/tests/resynctest.h"

#include <gtest/gtest.h>

TEST(FileIOTest, ConstructionZeroesCountersAndBounds)
{
    StubFileIO fileIO;
    // Adding the nine counters lets one comparison cover them: a single counter left at, say, 1
    // makes the sum 1 and fails the test.
    EXPECT_EQ(fileIO.directoriesCreated() + fileIO.directoriesModified() + fileIO.directoriesDeleted() +
                  fileIO.filesCreated() + fileIO.filesModified() + fileIO.filesDeleted() +
                  fileIO.directoriesDescribed() + fileIO.filesDescribed() + fileIO.bytesDescribed(),
              0u);
    EXPECT_EQ(fileIO.role(), 0u);
    EXPECT_EQ(fileIO.lastResync(), 0u);
    EXPECT_EQ(fileIO.startSnapshotSequence() + fileIO.endSnapshotSequence(), 0u);
    EXPECT_EQ(fileIO.ownerNotToBackup(), nullptr);
    EXPECT_FALSE(fileIO.partialPaths());
    EXPECT_FALSE(fileIO.liveOnlyAsExclude());
    // A fresh object's record holds its fixed part alone, with no name or path behind it, so its
    // length is exactly FIXED_SIZE.
    EXPECT_EQ(fileIO.record().length(), ResyncRecord::FIXED_SIZE);
    fileIO.setRole(FileIO::eRoleReceiver);
    fileIO.setLastResync(1700000000);
    // The four values differ, so a setter that stored into a neighbour's field would show up in
    // the reads below.
    fileIO.setStartSnapshotTime(5);
    fileIO.setStartSnapshotSequence(6);
    fileIO.setEndSnapshotTime(7);
    fileIO.setEndSnapshotSequence(8);
    EXPECT_EQ(fileIO.role(), 2u);
    EXPECT_EQ(fileIO.lastResync(), 1700000000u);
    EXPECT_EQ(fileIO.startSnapshotTime(), 5u);
    EXPECT_EQ(fileIO.startSnapshotSequence(), 6u);
    EXPECT_EQ(fileIO.endSnapshotTime(), 7u);
    EXPECT_EQ(fileIO.endSnapshotSequence(), 8u);
}

TEST(FileIOTest, OptionalOperationsAnswerTheirDefaults)
{
    StubFileIO fileIO;
    LinkInfo info;
    // The base never looks at the scan.
    alignas(16) static char storage[64];
    // The reference is bound to raw bytes in which no Dirscan was ever constructed. That holds
    // only while the base's linkIdentity ignores its scan; once it calls a method on it, this test
    // needs a real scan object.
    Dirscan& scan = *reinterpret_cast<Dirscan*>(storage);
    EXPECT_EQ(fileIO.scanKind(), 0u);
    EXPECT_FALSE(fileIO.linkIdentity(info, QStringLiteral("/a"), scan));
    EXPECT_FALSE(fileIO.sendChunks());
    EXPECT_FALSE(fileIO.checksumSparse());
    fileIO.afterSession();
    // The bit 0x10 decides and the other bits do not count: 0x30 contains it and gives 2, while
    // 0x20 and 0 lack it and give 1.
    EXPECT_EQ(fileIO.objectType(0x10), 2u);
    EXPECT_EQ(fileIO.objectType(0x30), 2u);
    EXPECT_EQ(fileIO.objectType(0x20), 1u);
    EXPECT_EQ(fileIO.objectType(0), 1u);
}

TEST(FileIOTest, LiveOnlyIsReportedAsExcludeWhenAsked)
{
    using OpType = Quarn::NotToBackup::OpType;
    struct Case {
        OpType rated;
        bool asExclude;
        OpType reported;
    };
    // Just one row changes its rating: live-only with the flag set becomes exclude. The other rows
    // pin that the flag leaves exclude, nothing and ignore as they were.
    for (Case const& c : {Case{Quarn::NotToBackup::eLiveOnly, false, Quarn::NotToBackup::eLiveOnly},
                          Case{Quarn::NotToBackup::eLiveOnly, true, Quarn::NotToBackup::eExclude},
                          Case{Quarn::NotToBackup::eExclude, true, Quarn::NotToBackup::eExclude},
                          Case{Quarn::NotToBackup::eNothing, true, Quarn::NotToBackup::eNothing},
                          Case{Quarn::NotToBackup::eIgnore, true, Quarn::NotToBackup::eIgnore},
                          Case{Quarn::NotToBackup::eIgnore, false, Quarn::NotToBackup::eIgnore}}) {
        StubFileIO fileIO;
        fileIO.setLiveOnlyAsExclude(c.asExclude);
        EXPECT_EQ(fileIO.reported(c.rated), c.reported) << c.rated << " " << c.asExclude;
    }

    // Through the never-protect list of the object.
    StubFileIO fileIO;
    // The list is loaded once and the flag is switched later without reloading it, so the
    // conversion has to happen when a rating is asked for, not when the list is read.
    fileIO.notToBackup().details(
        neverProtect({{QStringLiteral("/var/log/*.log"), "LiveOnly"}, {QStringLiteral("/tmp/*.tmp"), "Exclude"}}));
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/var/log/syslog.log")), Quarn::NotToBackup::eLiveOnly);
    // The two-argument form takes the directory with its trailing separator and the bare name, and
    // has to agree with the joined path.
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/var/log/"), QStringLiteral("a.log")), Quarn::NotToBackup::eLiveOnly);
    fileIO.setLiveOnlyAsExclude(true);
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/var/log/syslog.log")), Quarn::NotToBackup::eExclude);
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/var/log/"), QStringLiteral("a.log")), Quarn::NotToBackup::eExclude);
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/tmp/x.tmp")), Quarn::NotToBackup::eExclude);
    EXPECT_EQ(fileIO.fileOpType(QStringLiteral("/data/x.txt")), Quarn::NotToBackup::eNothing);
    EXPECT_EQ(fileIO.directoryOpType(QStringLiteral("/data/")), Quarn::NotToBackup::eNothing);
}

TEST(FileIOTest, StatesAndDecisionsHaveTheirNames)
{
    QStringList names;
    // The loop runs one past the eight decisions: 0 to 7 have names, and 8 gives an empty string
    // instead of reading beyond them.
    for (unsigned d = 0; d < 9; ++d)
        names.append(resyncDecisionName(d));
    EXPECT_EQ(names, (QStringList{"eResyncIgnore", "eResyncChecksum", "eResyncSendAll", "eResyncSendAllAndChecksum",
                                  "eResyncUnavailable", "eResyncInFlux", "eResyncLinked", "eResyncLink", ""}));
    FileIOError const error(QStringLiteral("Failed to delete file"));
    EXPECT_STREQ(error.what(), "Failed to delete file");
    ResyncAbort const abort(QStringLiteral("Invalid check value"));
    EXPECT_EQ(abort.message(), QStringLiteral("Invalid check value"));
}
