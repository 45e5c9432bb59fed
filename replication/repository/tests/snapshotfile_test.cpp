/*
 * Drives SnapshotFile and DedupFile on files in temporary directories and compares the result with
 * raw bytes, which the small helpers read back or plant beforehand. The snapshot tests go from the
 * header bytes and the old header form to the entries behind the header, then to changes of type,
 * damaged files and the listings. The dedup tests cover file names and the life of an id list:
 * append, seal under an instance number, read, reset and remove. Numbers in both formats are
 * little-endian, so expected bytes appear in reverse order. A writer is normally closed or
 * destroyed before its file is read back or reopened.
 */
#include "replication/repository/dedupfile.h"
#include "replication/repository/snapshotfile.h"

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

namespace {

QByteArray fromHex(char const* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// A file that cannot be opened gives an empty array, just as an empty file does.
QByteArray contents(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Old contents are cut off first, and a short write counts as a failure. The file closes on
// return, so an object opened afterwards finds all the bytes.
bool writeContents(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Each test gets a directory of its own, removed with the fixture, so tests can use the same
// instance numbers without meeting each other's files.
class SnapshotFileTest : public ::testing::Test {
protected:
    // The name comes from SnapshotFile itself, so the raw checks look at the file the object uses;
    // the first test pins the name's literal form.
    QString path(std::uint32_t instance) const { return moDirectory.filePath(SnapshotFile::fileName(instance)); }

    QTemporaryDir moDirectory;
};

} // namespace

TEST_F(SnapshotFileTest, NewFileIsFourKilobytesWithItsHeader)
{
    SnapshotFile snapshot(moDirectory.path(), 12);
    ASSERT_TRUE(snapshot.isValid());
    EXPECT_TRUE(path(12).endsWith(QStringLiteral("/snapshot0000000012")));
    QByteArray const bytes = contents(path(12));
    ASSERT_EQ(bytes.size(), 4096);
    QByteArray expected(4096, '\0');
    expected[8] = 1;          // version
    expected[124] = 1;        // generation
    // The entry offset is a 64-bit number at 168. Byte 169 is its second lowest, so 0x10 there
    // means 0x1000, which is 4096, the end of the header.
    expected[168 + 1] = 0x10; // entries from 4096
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(snapshot.type(), SnapshotFile::eOld);
    EXPECT_EQ(snapshot.deleteOffset(), 4096u);

    ASSERT_TRUE(snapshot.openForDelete());
    // The file ends where its entries would begin, so the first read already finds nothing.
    EXPECT_FALSE(snapshot.readEntry());
    EXPECT_TRUE(snapshot.close());
}

TEST_F(SnapshotFileTest, HeaderWithALongLabelIsByteExact)
{
    QString label;
    // 200 rounds of ten characters give 2000, well past the 1023 that a label keeps.
    while (label.size() < 2000)
        label += QStringLiteral("0123456789");
    label.truncate(2000);
    {
        SnapshotFile snapshot(moDirectory.path(), 7);
        ASSERT_TRUE(snapshot.isValid());
        char statistics[SnapshotFile::STATISTICS_SIZE] = {};
        statistics[0] = 3;
        statistics[8] = 0x10;
        statistics[16] = 5;
        snapshot.setStatistics(statistics);
        DedupStatisticsS totals;
        // This total is not stored: the expected header holds 1, 2, 3 and 4 from offset 88 on but
        // no 9, and the reopened object reports 0 streams.
        totals.mulStreams = 9;
        totals.mulIndexedStreams = 1;
        totals.mulUniqueStreams = 2;
        totals.mulIndexedData = 3;
        totals.mulUniqueData = 4;
        snapshot.setDedupTotals(totals);
        snapshot.setType(SnapshotFile::eUser, true);
        snapshot.setPreviousInstance(6);
        snapshot.setDedupState(SnapshotFile::eDedupPending);
        snapshot.setDedupOffset(0x88);
        // The counts 3 and 0x10 equal the first two statistics set above, so the expected bytes 16
        // to 31 are the same whichever of the two calls supplies them.
        snapshot.setAnalysis(0x1234, 3, 0x10);
        snapshot.markForDeletion();
        snapshot.setIndexed(true);
        snapshot.setLabel(label);
        // The label is cut when it is set, before anything is written.
        EXPECT_EQ(snapshot.label(), label.left(1023));
        // Marks just past the header that must not be written.
        QFile file(path(7));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The label area starts at 320 and 1023 characters of two bytes fill 2046 bytes, so the
        // marks sit at 2366, the first byte after the label. They must be on disk before
        // writeHeader runs, or they could not show that it stops there.
        ASSERT_TRUE(file.seek(320 + 2046));
        ASSERT_EQ(file.write("\xff\xff", 2), 2);
        file.close();
        ASSERT_TRUE(snapshot.writeHeader());
    }
    QByteArray const bytes = contents(path(7));
    ASSERT_EQ(bytes.size(), 4096);
    // Some offsets for orientation: version at 8, statistics from 16, type at 120, generation at
    // 124, previous instance at 128, dedup offset at 160, start of the entries at 168, logical
    // size at 176. The label size at 184 counts characters, not bytes: ff03 is 1023.
    QByteArray const header = fromHex("0000000000000000" "01000000" "00000000"
                                      "0300000000000000" "1000000000000000"
                                      "0500000000000000" "0000000000000000" "0000000000000000"
                                      "0000000000000000" "0000000000000000" "0000000000000000"
                                      "0000000000000000" "0100000000000000"
                                      "0200000000000000" "0300000000000000"
                                      "0400000000000000" "03000000" "01000000"
                                      "06000000" "00000000" "00000000" "00000000"
                                      "00000000" "00000000" "01000000" "00" "00" "01" "00"
                                      "8800000000000000" "0010000000000000"
                                      "3412000000000000" "ff030000" "01" "01" "01");
    ASSERT_EQ(header.size(), 191);
    EXPECT_EQ(bytes.left(191).toHex(), header.toHex());
    // The bytes from the end of the fields at 191 up to the label at 320 stay zero.
    EXPECT_EQ(bytes.mid(191, 129), QByteArray(129, '\0'));
    QByteArray expectedLabel;
    // Labels are stored as UTF-16 with the low byte first, so the digit 0 becomes 30 00.
    for (QChar c : label.left(1023)) {
        expectedLabel.append(static_cast<char>(c.unicode() & 0xff));
        expectedLabel.append(static_cast<char>(c.unicode() >> 8));
    }
    EXPECT_EQ(bytes.mid(320, 2046), expectedLabel);
    EXPECT_EQ(bytes.mid(320 + 2046, 2), QByteArray("\xff\xff", 2));

    SnapshotFile reopened(moDirectory.path(), 7);
    ASSERT_TRUE(reopened.isValid());
    EXPECT_EQ(reopened.label(), label.left(1023));
    EXPECT_EQ(reopened.type(), SnapshotFile::eUser);
    EXPECT_TRUE(reopened.needResync());
    EXPECT_TRUE(reopened.isMarkedForDeletion());
    EXPECT_EQ(reopened.dedupTotals().mulUniqueData, 4u);
    EXPECT_EQ(reopened.dedupTotals().mulStreams, 0u);
}

TEST_F(SnapshotFileTest, OldHeaderFormIsConvertedOnOpening)
{
    // The old form has a header of 512 bytes; the 16 after it are one entry, with the instance at
    // 4 and the file id at 8 within it.
    QByteArray old(512 + 16, '\0');
    old[120] = 3; // a user snapshot of the old form
    qToLittleEndian<quint32>(5, old.data() + 512 + 4);
    qToLittleEndian<quint64>(0x77, old.data() + 512 + 8);
    ASSERT_TRUE(writeContents(path(3), old));
    QDateTime const modified = QDateTime::fromSecsSinceEpoch(1500000000);
    {
        QFile file(path(3));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The expected source and repository times both equal this modification time. It is set
        // after the contents are written, since writing would change it.
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    SnapshotFile snapshot(moDirectory.path(), 3);
    ASSERT_TRUE(snapshot.isValid());
    EXPECT_EQ(snapshot.version(), 0u);
    EXPECT_EQ(snapshot.deleteOffset(), 512u);
    EXPECT_EQ(snapshot.sourceTime(), 1500000000u);
    EXPECT_EQ(snapshot.repositoryTime(), 1500000000u);
    ASSERT_TRUE(snapshot.openForDelete());
    ASSERT_TRUE(snapshot.readEntry());
    EXPECT_EQ(snapshot.entryInstance(), 5u);
    EXPECT_EQ(snapshot.entryFileId(), 0x77u);
    EXPECT_FALSE(snapshot.readEntry());
    snapshot.close();
    // The planted file had zero at 168. The offset 512 now stands there, so the entries stay where
    // they were and are not moved to 4096. Reading the entry has not advanced it.
    EXPECT_EQ(qFromLittleEndian<quint64>(contents(path(3)).constData() + 168), 512u);
}

TEST_F(SnapshotFileTest, EntriesAreAppendedAndReadBackFromTheDeleteOffset)
{
    SnapshotFile snapshot(moDirectory.path(), 2);
    ASSERT_TRUE(snapshot.openForAppend());
    // A file open for appending refuses to be opened for deletion; after seal and close the same
    // call succeeds below.
    EXPECT_FALSE(snapshot.openForDelete());
    EXPECT_TRUE(snapshot.writeEntry(0x1122334455667788ull, 1));
    EXPECT_TRUE(snapshot.writeEntry(0x42, 2));
    char statistics[SnapshotFile::STATISTICS_SIZE] = {};
    statistics[0] = 1;
    // The last argument decides the dedup state: true leaves the snapshot pending, while the
    // listing test further down passes false and sees "No Deduplication".
    ASSERT_TRUE(snapshot.seal(statistics, 1000, 1, true));
    ASSERT_TRUE(snapshot.close());
    QByteArray const bytes = contents(path(2));
    ASSERT_EQ(bytes.size(), 4096 + 32);
    // An entry is four zero bytes, the instance and the file id, 16 bytes in all. The blank in the
    // literal is taken out before comparing.
    EXPECT_EQ(bytes.mid(4096, 16).toHex(), QByteArray("000000000100000088776655443322 11").replace(" ", ""));
    EXPECT_EQ(snapshot.dedupState(), SnapshotFile::eDedupPending);
    EXPECT_EQ(snapshot.sourceTime(), 1000u);
    // This time is not passed in, so the test can only ask that it was set.
    EXPECT_NE(snapshot.repositoryTime(), 0u);
    EXPECT_EQ(snapshot.directoryCount(), 1u);

    ASSERT_TRUE(snapshot.openForDelete());
    ASSERT_TRUE(snapshot.readEntry());
    EXPECT_EQ(snapshot.entryFileId(), 0x1122334455667788ull);
    ASSERT_TRUE(snapshot.readEntry());
    EXPECT_EQ(snapshot.entryInstance(), 2u);
    EXPECT_FALSE(snapshot.readEntry());
    ASSERT_TRUE(snapshot.rewindEntries());
    ASSERT_TRUE(snapshot.readEntry());
    EXPECT_EQ(snapshot.entryInstance(), 1u);
    // Removal works while the file is still open for deletion.
    EXPECT_TRUE(snapshot.remove());
    EXPECT_FALSE(QFile::exists(path(2)));
}

TEST_F(SnapshotFileTest, OnlyASynchronizationSnapshotTurnsIntoAPolicySnapshot)
{
    SnapshotFile user(moDirectory.path(), 1);
    user.setType(SnapshotFile::eUser, false);
    // A refused conversion must leave no trace: type, policy and label are checked to be as
    // before.
    EXPECT_FALSE(user.convertToPolicy(4, 5, 6, true, QStringLiteral("nightly")));
    EXPECT_EQ(user.type(), SnapshotFile::eUser);
    EXPECT_EQ(user.policy(), 0u);
    EXPECT_TRUE(user.label().isEmpty());

    SnapshotFile sync(moDirectory.path(), 2);
    sync.setType(SnapshotFile::eSynchronization, false);
    EXPECT_TRUE(sync.convertToPolicy(4, 5, 6, true, QStringLiteral("nightly")));
    EXPECT_EQ(sync.type(), SnapshotFile::ePolicy);
    EXPECT_EQ(sync.opId(), 5u);
    EXPECT_EQ(sync.ruleSet(), 6u);
    EXPECT_TRUE(sync.isIndexed());
    EXPECT_EQ(sync.label(), QStringLiteral("nightly"));

    // The arguments are logical size, directory count and file count. Retiring clears the first
    // two, while the file count of 3 stays.
    sync.setAnalysis(100, 2, 3);
    sync.retire();
    // Retirement has two steps: retire() marks the snapshot as retiring, and isRetired() turns
    // true after retired() is called.
    EXPECT_TRUE(sync.isRetire());
    EXPECT_FALSE(sync.isRetired());
    EXPECT_EQ(sync.logicalSize(), 0u);
    EXPECT_EQ(sync.directoryCount(), 0u);
    EXPECT_EQ(sync.fileCount(), 3u);
    sync.retired();
    EXPECT_TRUE(sync.isRetired());
}

TEST_F(SnapshotFileTest, BadFilesGiveAnInvalidObject)
{
    // Instance 0 is not a valid snapshot number.
    EXPECT_FALSE(SnapshotFile(moDirectory.path(), 0).isValid());
    // 100 bytes are too few even for the old header of 512.
    ASSERT_TRUE(writeContents(path(4), QByteArray(100, '\0')));
    EXPECT_FALSE(SnapshotFile(moDirectory.path(), 4).isValid());
    // A missing directory is not created for the snapshot.
    EXPECT_FALSE(SnapshotFile(moDirectory.filePath(QStringLiteral("missing")), 5).isValid());

    // A label size beyond the label area is not believed.
    QByteArray bytes(4096, '\0');
    bytes[120] = 3;
    bytes[169] = 0x10;
    // 5000 characters from offset 320 would end at 10320, far past the 4096 bytes of the file.
    // Just the label is dropped; the snapshot stays usable.
    qToLittleEndian<quint32>(5000, bytes.data() + 184);
    ASSERT_TRUE(writeContents(path(6), bytes));
    SnapshotFile snapshot(moDirectory.path(), 6);
    EXPECT_TRUE(snapshot.isValid());
    EXPECT_TRUE(snapshot.label().isEmpty());
    // Writing the header back must not let the bad size grow the file.
    EXPECT_TRUE(snapshot.writeHeader());
    EXPECT_EQ(contents(path(6)).size(), 4096);
}

TEST_F(SnapshotFileTest, ListingsLeaveOutInitialValidationAndRetiringSnapshots)
{
    struct Case {
        SnapshotFile::TypeE type;
        bool retire;
        bool listed;
    };
    // The user type appears twice, listed and unlisted, which shows that retiring hides a snapshot
    // whatever its type would allow.
    Case const cases[] = {{SnapshotFile::eOld, false, true},           {SnapshotFile::eInitial, false, false},
                          {SnapshotFile::ePolicy, false, true},        {SnapshotFile::eUser, false, true},
                          {SnapshotFile::eSynchronization, false, true}, {SnapshotFile::eValidate, false, false},
                          {SnapshotFile::eUser, true, false}};
    QByteArray const handle = fromHex("1100000000000000" "2200000000000000" "03000000" "00000000"
                                      "00000000" "00000000");
    std::uint32_t instance = 1;
    for (Case const& c : cases) {
        SnapshotFile snapshot(moDirectory.path(), instance);
        snapshot.setType(c.type, false);
        if (c.retire)
            snapshot.retire();
        Quarn::XmlList list;
        list.clear();
        EXPECT_EQ(snapshot.statistics(list, handle), c.listed) << c.type;
        EXPECT_EQ(snapshot.repStats(list, Quarn::MachineName(QStringLiteral("source")), QStringLiteral("store"),
                                    QStringLiteral("Filesystem"), 9, handle, 0, 0),
                  c.listed)
            << c.type;
        // Both calls add to the same list, one SnapShotEntry and one Snapshot, so the size is 2,
        // or 0 when both decline.
        EXPECT_EQ(list.size(), c.listed ? 2u : 0u);
        if (c.listed) {
            Quarn::XmlList entry;
            ASSERT_TRUE(list.get(entry, QStringLiteral("SnapShotEntry")));
            QByteArray id;
            ASSERT_TRUE(entry.get(id, QStringLiteral("Id")));
            // The Id is the 32-byte handle with the snapshot's instance put in at byte 20: 20
            // bytes of the handle, the instance's low byte, then 11 zero bytes. Two hex digits are
            // enough because the instances here run from 1 to 7.
            EXPECT_EQ(id.toHex(), handle.left(20).toHex() + QByteArray::number(instance, 16).rightJustified(2, '0') +
                                      QByteArray(22, '0'));
            QString type;
            Quarn::XmlList repository;
            ASSERT_TRUE(list.get(repository, QStringLiteral("Snapshot")));
            ASSERT_TRUE(repository.get(type, QStringLiteral("Type")));
            // The listing's text for this type is compared as a literal, with its own spelling,
            // instead of through typeName.
            EXPECT_EQ(type, c.type == SnapshotFile::eSynchronization ? QStringLiteral("Syncronization")
                                                                      : SnapshotFile::typeName(c.type));
        }
        ++instance;
    }
}

TEST_F(SnapshotFileTest, RepositoryListingKeepsToTheTimeRangeBoundsIncluded)
{
    SnapshotFile snapshot(moDirectory.path(), 1);
    snapshot.setType(SnapshotFile::ePolicy, false);
    char statistics[SnapshotFile::STATISTICS_SIZE] = {};
    // The 500 is the source time, which the ranges below are compared with.
    ASSERT_TRUE(snapshot.seal(statistics, 500, 0, false));
    snapshot.setLabel(QStringLiteral("weekly"));
    struct Case {
        std::uint32_t from;
        std::uint32_t to;
        bool listed;
    };
    // Two zeros mean no limits. 500 to 500 proves both bounds belong to the range, and 499 as the
    // end or 501 as the start misses by one second.
    for (Case const& c : {Case{0, 0, true}, Case{500, 500, true}, Case{100, 499, false}, Case{501, 900, false},
                          Case{1, 1000, true}}) {
        Quarn::XmlList list;
        list.clear();
        EXPECT_EQ(snapshot.repStats(list, Quarn::MachineName(QStringLiteral("source")), QStringLiteral("store"),
                                    QStringLiteral("Filesystem"), 9, QByteArray(32, '\0'), c.from, c.to),
                  c.listed)
            << c.from << ".." << c.to;
        if (!c.listed)
            continue;
        Quarn::XmlList entry;
        ASSERT_TRUE(list.get(entry, QStringLiteral("Snapshot")));
        QString text;
        ASSERT_TRUE(entry.get(text, QStringLiteral("DedupState")));
        EXPECT_EQ(text, QStringLiteral("No Deduplication"));
        ASSERT_TRUE(entry.get(text, QStringLiteral("Label")));
        EXPECT_EQ(text, QStringLiteral("weekly"));
        unsigned replay = 0;
        ASSERT_TRUE(entry.get(replay, QStringLiteral("ReplayId")));
        EXPECT_EQ(replay, 9u);
    }
}

TEST(DedupFileTest, NamesOfSealedFilesCarryTenDigits)
{
    // Zero stands for "not a sealed file". The refused names have too few digits, none, a letter,
    // a sign in place of a digit, a number above the 32-bit limit of 4294967295, or another
    // prefix.
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup0000000012")), 12u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup12")), 0u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup")), 0u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup00000000a2")), 0u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup+000000012")), 0u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("dedup9999999999")), 0u);
    EXPECT_EQ(DedupFile::instanceOf(QStringLiteral("snapshot0000000012")), 0u);
    EXPECT_TRUE(DedupFile::isCurrent(QStringLiteral("dedup")));
    EXPECT_FALSE(DedupFile::isCurrent(QStringLiteral("dedup0000000001")));
    EXPECT_EQ(DedupFile::fileName(12), QStringLiteral("dedup0000000012"));
}

TEST(DedupFileTest, SealRenamesTheCurrentFileAndStartsAnEmptyOne)
{
    QTemporaryDir directory;
    DedupFile current;
    ASSERT_TRUE(current.openForAppend(directory.path()));
    EXPECT_TRUE(current.append(0x1122334455667788ull));
    EXPECT_TRUE(current.append(7));
    // After sealing, the object goes on with a new current file, so the 9 appended next lands in
    // "dedup" and not in the sealed file.
    ASSERT_TRUE(current.seal(3));
    EXPECT_TRUE(current.append(9));
    current.close();
    EXPECT_EQ(contents(directory.filePath(QStringLiteral("dedup0000000003"))).toHex(),
              QByteArray("88776655443322110700000000000000"));
    EXPECT_EQ(contents(directory.filePath(QStringLiteral("dedup"))).toHex(), QByteArray("0900000000000000"));

    DedupFile sealed;
    // Sealing needs a file open for appending: it is refused here with none open, and below on a
    // file opened for reading.
    EXPECT_FALSE(sealed.seal(4));
    EXPECT_FALSE(sealed.openForRead(directory.path(), 0));
    ASSERT_TRUE(sealed.openForRead(directory.path(), 3));
    std::uint64_t id = 0;
    ASSERT_TRUE(sealed.read(id));
    EXPECT_EQ(id, 0x1122334455667788ull);
    // The position is where the last id read begins, not where the next one does: 0 after the
    // first id, 8 after the second. Seeking to 8 therefore reads the second id again.
    EXPECT_EQ(sealed.lastReadPosition(), 0u);
    ASSERT_TRUE(sealed.read(id));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(sealed.lastReadPosition(), 8u);
    EXPECT_FALSE(sealed.read(id));
    ASSERT_TRUE(sealed.seek(8));
    ASSERT_TRUE(sealed.read(id));
    EXPECT_EQ(id, 7u);
    EXPECT_FALSE(sealed.seal(4));
    // On a file opened for reading, reset goes back to the first id and keeps the contents; on the
    // current file below it empties them.
    ASSERT_TRUE(sealed.reset());
    ASSERT_TRUE(sealed.read(id));
    EXPECT_EQ(id, 0x1122334455667788ull);
    EXPECT_TRUE(sealed.remove());
    EXPECT_FALSE(QFile::exists(directory.filePath(QStringLiteral("dedup0000000003"))));

    // Reset empties the current file; a torn id at its end is dropped.
    DedupFile again;
    ASSERT_TRUE(again.openForAppend(directory.path()));
    ASSERT_TRUE(again.reset());
    again.close();
    EXPECT_TRUE(contents(directory.filePath(QStringLiteral("dedup"))).isEmpty());
    // Twelve bytes are one whole id and four bytes of a torn one. With those four dropped, the
    // appended id ends at 16; left in place they would make it 20 and put the new id out of step.
    ASSERT_TRUE(writeContents(directory.filePath(QStringLiteral("dedup")), QByteArray(12, '\1')));
    ASSERT_TRUE(again.openForAppend(directory.path()));
    ASSERT_TRUE(again.append(2));
    again.close();
    EXPECT_EQ(contents(directory.filePath(QStringLiteral("dedup"))).size(), 16);
}
