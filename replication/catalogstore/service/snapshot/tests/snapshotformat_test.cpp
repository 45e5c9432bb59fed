// The snapshot service's own formats, byte for byte: the snapshot queue
// item, the rewritten resync snapshot, the repository's resync update and
// the order of a snapshot event file.
#include "replication/catalogstore/service/snapshot/posfile.h"
#include "replication/catalogstore/service/snapshot/snapshot.h"
#include "replication/catalogstore/service/snapshot/storerecord.h"

#include "catalogtest.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds expected bytes by hand in a fixed byte order, so the checks hold on a host of either
// endianness and don't lean on the packer under test.
QByteArray word32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

QByteArray word64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian<quint64>(value, bytes.data());
    return bytes;
}

// A resync snapshot of store 3 at instance 9, client time 4321.
QByteArray resyncRecord()
{
    // The header's third argument is the sequence. Client time and instance follow the header in
    // this order, which the rewritten snapshot has to preserve.
    QByteArray const header = CatalogTest::eventHeader(MdEvent::eSnapshotResync, 3, 77,
                                                       CatalogTest::handleBytes(0x55, 3, 9), QByteArray(32, '\0'), 7, {});
    AlignedPackBuffer buffer;
    buffer.append(header.constData(), static_cast<unsigned>(header.size()));
    buffer.append(4321u);
    buffer.append(9u);
    return CatalogTest::packed(buffer);
}

} // namespace

TEST(SnapshotFormat, TheResyncUpdateIs52BytesAndTheLabel)
{
    QByteArray const handle = CatalogTest::handleBytes(0x55, 3, 9);
    struct CaseS {
        QString label;
        bool notCdp;
    } const cases[] = {{QString(), true}, {QStringLiteral("nightly"), true}, {QStringLiteral("récent"), false}};
    for (CaseS const& one : cases) {
        QByteArray const text = one.label.toUtf8();
        QByteArray const got = Snapshot::resyncUpdate(handle, 136, 2, 7, one.notCdp, one.label);
        // The fixed part is 4 + 32 + 4 + 4 + 4 = 48 bytes; the flag then sits at offset 48 and the
        // label starts at 49.
        QByteArray want = word32(4) + handle + word32(136) + word32(2) + word32(7);
        want.append(one.notCdp ? '\1' : '\0');
        want.append(text);
        want.append('\0');
        // The label counts in UTF-8 bytes, not characters: "récent" has 6 characters but 7 bytes,
        // giving 59. Asserting the size first also ensures the comparison below has all its bytes.
        ASSERT_EQ(got.size(), 52 + text.size()) << qPrintable(one.label);
        // The two bytes of padding are not part of the format.
        EXPECT_EQ(got.left(50 + text.size()), want) << qPrintable(one.label);
    }
    // With a null label the terminator moves up to offset 49, directly behind the flag.
    EXPECT_EQ(Snapshot::resyncUpdate(handle, 1, 1, 7, true, QString()).at(49), '\0');
}

TEST(SnapshotFormat, AKeptResyncSnapshotBecomesASnapshotOfThePolicyChosen)
{
    QByteArray const record = resyncRecord();
    SnapshotEvent const resync(record.constData(), static_cast<unsigned>(record.size()));
    ASSERT_TRUE(resync.isValid());
    QByteArray const got = Snapshot::rewrittenResync(resync, 136, 1);
    QByteArray header = record.left(96);
    // Only the type word at the front changes; the other 92 header bytes, sequence and object
    // handle included, must come through untouched.
    header.replace(0, 4, word32(MdEvent::eSnapshot));
    // Policy, operation, resync-required false (a 4-byte bool word), client
    // time, instance.
    QByteArray const want = header + word32(136) + word32(1) + word32(0) + word32(4321) + word32(9);
    EXPECT_EQ(got.toHex(), want.toHex());
    // Parsing the result back shows that SnapshotEvent finds each value where the rewrite put it,
    // which a byte comparison alone would not.
    SnapshotEvent const back(got.constData(), static_cast<unsigned>(got.size()));
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.eventType(), MdEvent::eSnapshot);
    EXPECT_EQ(back.policyId(), 136u);
    EXPECT_EQ(back.opId(), 1u);
    EXPECT_FALSE(back.resyncRequired());
    EXPECT_EQ(back.clientTime(), 4321u);
    EXPECT_EQ(back.instance(), 9u);
    EXPECT_EQ(back.objectHandle(), CatalogTest::handleBytes(0x55, 3, 9));
}

TEST(SnapshotFormat, TheQueueItemIsTheEventBlockAndTheEventFileName)
{
    QByteArray const event = CatalogTest::snapshotRecord(3, 12, 136, 1, 2);
    QString const name = QStringLiteral("snaptmp_3_12.19122026_160000");
    AlignedPackBuffer expected;
    expected.append(event);
    expected.append(name);
    // The name goes in by pointer because its absence is a format of its own: a null pointer
    // leaves out the whole string, its length word included.
    QByteArray const got = Snapshot::queueItem(event, &name);
    EXPECT_EQ(got.toHex(), CatalogTest::packed(expected).toHex());
    // Spelled out: a counted block (uint32 length, the bytes from the next
    // multiple of 8), then the name as a counted UTF-16 string (uint32 byte
    // count at a multiple of 4, the code units little-endian).
    QByteArray const block = word32(static_cast<quint32>(event.size())) + word32(0) + event;
    QByteArray text;
    // Each UTF-16 code unit gives two bytes, low byte first, so the 28-character name is stored
    // with a byte count of 56.
    for (QChar const c : name) {
        text.append(static_cast<char>(c.unicode() & 0xff));
        text.append(static_cast<char>(c.unicode() >> 8));
    }
    // The expected bytes put the name's length word straight after the block, which is right only
    // if the block already ends on a multiple of 4.
    ASSERT_EQ(block.size() % 4, 0);
    EXPECT_EQ(got.toHex(), (block + word32(static_cast<quint32>(text.size())) + text).toHex());
    // A Cdp snapshot or a deletion has no file name.
    EXPECT_EQ(Snapshot::queueItem(event, nullptr).toHex(), block.toHex());
    // The queue's reader takes the sequence from the block.
    AlignedPackBuffer unpack;
    unpack.fromRawData(got);
    bool ok = false;
    // Items must be taken in the order they were packed: the event block, then the name.
    Quarn::Extent const taken = unpack.takeExtent(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(QByteArray(taken.data(), static_cast<qsizetype>(taken.size())), event);
    EXPECT_EQ(unpack.takeQString(&ok), name);
    EXPECT_TRUE(ok);
}

TEST(SnapshotFormat, EventFilesSortByObjectThenNewestFirst)
{
    // Only the first identity byte and the sequence vary; the object handle is the same in each
    // record, so it can't influence the order.
    auto const record = [](unsigned char first, quint64 sequence) {
        QByteArray handle(32, '\0');
        handle[0] = static_cast<char>(first);
        return CatalogTest::eventHeader(MdEvent::eDeleteFile, 1, sequence, CatalogTest::handleBytes(1, 1), handle, 7,
                                        {});
    };
    struct CaseS {
        QByteArray a;
        QByteArray b;
        int order;
        bool equal;
    } const cases[] = {
        {record(1, 5), record(2, 5), -1, false},  {record(2, 5), record(1, 5), 1, false},
        {record(0x80, 5), record(0x7f, 5), 1, false}, // unsigned bytes
        {record(1, 5), record(1, 6), 1, false},   {record(1, 6), record(1, 5), -1, false},
        {record(1, 5), record(1, 5), 0, true},
    };
    for (CaseS const& one : cases) {
        // The cast ties the enum to -1, 0 and 1. The 0x80 against 0x7f case would come out
        // reversed if bytes were compared as signed, since 0x80 would then be -128.
        EXPECT_EQ(static_cast<int>(compareEventRecords(Quarn::Extent(one.a), Quarn::Extent(one.b))), one.order);
        EXPECT_EQ(equalEventRecords(Quarn::Extent(one.a), Quarn::Extent(one.b)), one.equal);
    }
    // The writer's list sorts that way on disk.
    QTemporaryDir dir;
    // Page size and memory limit equal SnapshotWriter's LIST_PAGE_SIZE and LIST_MEMORY.
    Quarn::PagedList list(compareEventRecords, equalEventRecords, 32768, 16777216, dir.filePath(QStringLiteral("ev")),
                          false);
    // Written with objects and sequences mixed, so the expected order can't come from insertion
    // order.
    for (QByteArray const& one : {record(2, 3), record(1, 4), record(2, 9), record(1, 7)})
        ASSERT_TRUE(list.write(one));
    ASSERT_TRUE(list.setPositionStart());
    ASSERT_TRUE(list.sort());
    // Goes back to the start so that the loop below reads from the first sorted record until read
    // returns false.
    ASSERT_TRUE(list.setPositionStart());
    QList<QByteArray> order;
    QByteArray one;
    while (list.read(one))
        order.append(one);
    EXPECT_EQ(order, (QList<QByteArray>{record(1, 7), record(1, 4), record(2, 9), record(2, 3)}));
}

TEST(SnapshotFormat, APositionFileHoldsPositionAndMarker)
{
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("snaptmp_1_2.x.pos"));
    {
        // The inner scopes destroy each PosFile before the file is read or opened again.
        PosFile fresh(path);
        ASSERT_TRUE(fresh.isValid());
        EXPECT_FALSE(fresh.hadPosition());
        EXPECT_EQ(fresh.position(), 0u);
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Merely opening a new path leaves 16 bytes behind: position 0, then a marker of 1, each a
    // 64-bit little-endian word.
    EXPECT_EQ(file.readAll().toHex(), (word64(0) + word64(1)).toHex());
    file.close();
    {
        PosFile again(path);
        // The stored position is still 0 here, yet it counts as present, so callers must ask
        // hadPosition rather than test for a nonzero position.
        EXPECT_TRUE(again.hadPosition());
        // This value needs 33 bits, so a position cut to 32 bits would fail the checks below.
        ASSERT_TRUE(again.set(0x123456789));
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toHex(), (word64(0x123456789) + word64(1)).toHex());
    file.close();
    {
        PosFile last(path);
        EXPECT_EQ(last.position(), 0x123456789u);
        // Removal takes effect when the object goes out of scope, which is why the file's absence
        // is checked after the block.
        last.deleteOnClose();
    }
    EXPECT_FALSE(QFile::exists(path));
}
