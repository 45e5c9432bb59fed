/*
 * Checks that a RepMetadata record keeps its values through both of its serial forms, the aligned
 * one and the packed one. Small builders make a snapshot record and a backup record with distinct
 * values, helpers write and read either form, and same() compares the outcome field by field. One
 * test pins the aligned layout byte by byte, another cuts the bytes at every length to see that
 * decoding fails cleanly, and the last one walks the streams of a backup record as stream headers.
 */
#include "replication/common/repmetadata.h"

#include "baselibrary/packbuffer.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

// The bytes count up from the seed, so digest(2) and digest(3) differ at every position and a
// digest taken from the wrong stream is noticed.
RepMetadata::Digest digest(unsigned char seed)
{
    RepMetadata::Digest made{};
    for (unsigned i = 0; i < RepMetadata::DIGEST_SIZE; ++i)
        made[i] = static_cast<unsigned char>(seed + i);
    return made;
}

RepMetadata::Stream stream(QString const& name, std::uint64_t size, unsigned char seed)
{
    RepMetadata::Stream made;
    made.msName = name;
    // Id, flag and digest all follow from the seed. Seed 3 gives id 1003 and a deduplicated
    // stream, seed 2 gives id 1002 and one that is not.
    made.mulId = 1000 + seed;
    made.mulSize = size;
    made.mbDeduped = seed % 2 == 1;
    made.matDigest = digest(seed);
    return made;
}

RepMetadata snapshot()
{
    RepMetadata record;
    record.setObjectType(1);
    record.setPlaceHolder(true);
    record.setAttributes(0x20);
    // The four times have different values, so two that were swapped in reading or writing would
    // not compare equal.
    record.setCreateTimeRepos(11);
    record.setModTimeRepos(12);
    record.setCreateTime(13);
    record.setModTime(14);
    record.setOwner(QStringLiteral("\\\\hosta\\alice"));
    record.setSourceMachine(QStringLiteral("hosta"));
    record.setStreamCount(1);
    // Copies size, flag and digest of the stream into the record but adds no entry to its stream
    // list, which stays empty for a snapshot record.
    record.setFromStream(stream(QStringLiteral("Data"), 100, 3));
    return record;
}

RepMetadata backup()
{
    RepMetadata record = snapshot();
    // Setting streams turns the snapshot record into a backup one and takes the data values anew
    // from the stream named "Data".
    record.setStreams({stream(QStringLiteral("Security"), 40, 1), stream(QStringLiteral("Data"), 100, 2),
                       stream(QStringLiteral("notes"), 7, 5)});
    return record;
}

QByteArray aligned(RepMetadata const& record)
{
    AlignedPackBuffer buffer;
    EXPECT_TRUE(record.serialize(buffer));
    Quarn::Extent const extent = buffer.extent();
    return QByteArray(extent.data(), extent.size());
}

QByteArray packed(RepMetadata const& record)
{
    Quarn::PackBuffer buffer;
    EXPECT_TRUE(record.serialize(buffer));
    // The bytes begin with the record's type word, so a cleared record comes out as exactly four
    // bytes here too.
    Quarn::Extent const extent = buffer.extentWithoutSize();
    return QByteArray(extent.data(), extent.size());
}

bool readAligned(RepMetadata& record, QByteArray const& bytes)
{
    AlignedUnpackBuffer buffer;
    buffer.fromRawData(bytes);
    return record.deserialize(buffer);
}

bool readPacked(RepMetadata& record, QByteArray const& bytes)
{
    Quarn::UnpackBuffer buffer;
    buffer.fromRawData(bytes);
    return record.deserialize(buffer);
}

bool same(RepMetadata const& a, RepMetadata const& b)
{
    // The stream counts are compared here as well, which lets the loop below index both lists with
    // one counter.
    if (a.type() != b.type() || a.objectType() != b.objectType() || a.placeHolder() != b.placeHolder() ||
        a.attributes() != b.attributes() || a.createTimeRepos() != b.createTimeRepos() ||
        a.modTimeRepos() != b.modTimeRepos() || a.createTime() != b.createTime() || a.modTime() != b.modTime() ||
        a.owner() != b.owner() || a.sourceMachine() != b.sourceMachine() || a.streamCount() != b.streamCount() ||
        a.dataSize() != b.dataSize() || a.dataDeduped() != b.dataDeduped() || a.dataDigest() != b.dataDigest() ||
        a.streams().size() != b.streams().size())
        return false;
    for (qsizetype i = 0; i < a.streams().size(); ++i) {
        RepMetadata::Stream const& x = a.streams()[i];
        RepMetadata::Stream const& y = b.streams()[i];
        if (x.msName != y.msName || x.mulId != y.mulId || x.mulSize != y.mulSize || x.mbDeduped != y.mbDeduped ||
            x.matDigest != y.matDigest)
            return false;
    }
    return true;
}

} // namespace

TEST(RepMetadata, AClearedRecordIsFourZeroBytes)
{
    RepMetadata record = backup();
    record.clear();
    EXPECT_EQ(record.type(), RepMetadata::eInvalid);
    EXPECT_EQ(aligned(record).toHex(' '), QByteArray("00 00 00 00"));
    EXPECT_EQ(packed(record).toHex(' '), QByteArray("00 00 00 00"));
    // Starts out filled, so the invalid type afterwards comes from the decoding and not from a
    // fresh record.
    RepMetadata read = snapshot();
    EXPECT_TRUE(readAligned(read, aligned(record)));
    EXPECT_EQ(read.type(), RepMetadata::eInvalid);
}

TEST(RepMetadata, ASnapshotRecordSitsAtItsAlignedOffsets)
{
    RepMetadata record = snapshot();
    // Short strings keep the offsets easy to follow: in UTF-16 "ab" takes 4 bytes and "h" takes 2.
    record.setOwner(QStringLiteral("ab"));
    record.setSourceMachine(QStringLiteral("h"));
    QByteArray const bytes = aligned(record);
    auto word = [&bytes](int at) {
        unsigned value;
        std::memcpy(&value, bytes.constData() + at, 4);
        return value;
    };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(4), 1u);
    // The flag is one byte followed by three of padding, because the attributes after it must
    // start at a multiple of 4.
    EXPECT_EQ(bytes.mid(8, 4).toHex(' '), QByteArray("01 00 00 00"));
    EXPECT_EQ(word(12), 0x20u);
    EXPECT_EQ(word(16), 11u);
    EXPECT_EQ(word(28), 14u);
    // The length word counts bytes and not characters, hence 4 for "ab".
    EXPECT_EQ(word(32), 4u);
    EXPECT_EQ(bytes.mid(36, 4), QByteArray("a\0b\0", 4));
    EXPECT_EQ(word(40), 2u);
    EXPECT_EQ(bytes.mid(44, 2), QByteArray("h\0", 2));
    // "h" ends at 46, so two bytes of padding bring the stream count to 48.
    EXPECT_EQ(word(48), 1u);
    // Data size at the next multiple of 8, the flag right behind it, the
    // digest at the next multiple of 8.
    std::uint64_t size;
    std::memcpy(&size, bytes.constData() + 56, 8);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(bytes[64], 1);
    EXPECT_EQ(bytes.mid(72, 36), QByteArray(reinterpret_cast<char const*>(digest(3).data()), 36));
    // The digest starts at 72 and is 36 bytes long; nothing is padded after it.
    EXPECT_EQ(bytes.size(), 108);

    RepMetadata read;
    ASSERT_TRUE(readAligned(read, bytes));
    EXPECT_TRUE(same(read, record));
    ASSERT_TRUE(readPacked(read, packed(record)));
    EXPECT_TRUE(same(read, record));
    // The packed form carries the digest's length word.
    EXPECT_EQ(packed(record).right(40).left(4).toHex(' '), QByteArray("24 00 00 00"));
}

TEST(RepMetadata, ABackupRecordTakesItsDataValuesFromTheDataStream)
{
    RepMetadata const record = backup();
    EXPECT_EQ(record.type(), RepMetadata::eBackup);
    EXPECT_EQ(record.dataSize(), 100u);
    // digest(2) belongs to the "Data" stream. The snapshot that backup() starts from had
    // digest(3), so this shows that the old value was replaced.
    EXPECT_EQ(record.dataDigest(), digest(2));
    for (QByteArray const& bytes : {aligned(record), packed(record)}) {
        RepMetadata read;
        // The form is recognised by comparing bytes, which works only as long as the two forms
        // differ; if they were equal, both rounds would go through readAligned.
        bool const ok = bytes == aligned(record) ? readAligned(read, bytes) : readPacked(read, bytes);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(same(read, record));
        EXPECT_EQ(read.dataSize(), 100u);
    }
    RepMetadata none;
    // An empty list still makes a backup record, with a size of 0 and a zero digest, and that type
    // survives the round trip. It is not the same as a cleared record.
    none.setStreams({});
    EXPECT_EQ(none.type(), RepMetadata::eBackup);
    EXPECT_EQ(none.dataSize(), 0u);
    EXPECT_EQ(none.dataDigest(), RepMetadata::Digest{});
    RepMetadata read;
    ASSERT_TRUE(readAligned(read, aligned(none)));
    EXPECT_EQ(read.type(), RepMetadata::eBackup);
    EXPECT_EQ(read.streamCount(), 0u);
}

TEST(RepMetadata, EveryEarlyEndFailsAndLeavesTheRecordCleared)
{
    for (RepMetadata const& record : {snapshot(), backup()}) {
        QByteArray const alignedBytes = aligned(record);
        // The loop stops one short of the full length, which would decode.
        for (qsizetype cut = 0; cut < alignedBytes.size(); ++cut) {
            RepMetadata read = backup();
            bool const ok = readAligned(read, alignedBytes.left(cut));
            // Only padding may be missing at the very end (none here).
            EXPECT_FALSE(ok) << cut;
            // On failure deserialize clears its target, so a caller that wants to keep its old
            // values has to decode into another record.
            EXPECT_EQ(read.type(), RepMetadata::eInvalid) << cut;
            EXPECT_TRUE(read.streams().isEmpty());
        }
        QByteArray const packedBytes = packed(record);
        for (qsizetype cut = 0; cut < packedBytes.size(); ++cut) {
            RepMetadata read = backup();
            EXPECT_FALSE(readPacked(read, packedBytes.left(cut))) << cut;
            EXPECT_EQ(read.type(), RepMetadata::eInvalid) << cut;
        }
    }
    // A stream count far past the bytes: the entries run out, nothing is
    // reserved for them.
    RepMetadata many = backup();
    many.setOwner(QStringLiteral("ab"));
    many.setSourceMachine(QStringLiteral("h"));
    QByteArray bytes = aligned(many);
    unsigned const huge = 0x7FFFFFFF;
    // With the owner "ab" and the source "h" the stream count sits at offset 48, as in the
    // snapshot layout above.
    std::memcpy(bytes.data() + 48, &huge, 4);
    RepMetadata read;
    EXPECT_FALSE(readAligned(read, bytes));
    // An unknown type fails in both forms.
    QByteArray unknown(4, 0);
    unknown[0] = 3;
    EXPECT_FALSE(readAligned(read, unknown));
    EXPECT_FALSE(readPacked(read, unknown));
}

TEST(RepMetadata, StreamsBecomeBackupStreamHeaders)
{
    RepMetadata record = backup();
    ASSERT_TRUE(record.firstStream());
    RepMetadata::StreamHeader header;
    ASSERT_TRUE(record.nextStream(header));
    EXPECT_EQ(header.msName, QStringLiteral("Security"));
    // The id depends on the stream's name: "Security" gives 3, "Data" gives 1 and the other name
    // here, "notes", gives 4.
    EXPECT_EQ(header.muiId, 3u);
    EXPECT_EQ(header.muiAttributes, 2u);
    EXPECT_EQ(header.mulSize, 40u);
    ASSERT_TRUE(record.nextStream(header));
    EXPECT_EQ(header.muiId, 1u);
    EXPECT_EQ(header.muiAttributes, 0u);
    ASSERT_TRUE(record.nextStream(header));
    EXPECT_EQ(header.muiId, 4u);
    EXPECT_EQ(header.muiNameSize, 0u);
    // Three streams, so the fourth call reports the end.
    EXPECT_FALSE(record.nextStream(header));
    // The search goes by name and works although the walk above has already reached its end.
    ASSERT_TRUE(record.findStream(QStringLiteral("Data"), header));
    EXPECT_EQ(header.mulSize, 100u);
    EXPECT_FALSE(record.findStream(QStringLiteral("Reparse"), header));
    EXPECT_FALSE(snapshot().streams().size() > 0);
    RepMetadata empty;
    EXPECT_FALSE(empty.firstStream());
}
