/*
 * Checks the exact bytes that Event hands to its channel, and the saved form of Event::Version.
 * Each fixture test raises events on an Event wired to a recording channel, then compares the
 * newest record with one assembled from the little-endian helpers below. Sequence numbers run on
 * within a test, so the order in which events are raised is part of what is expected. The last
 * test needs no store or channel: it packs a Version, restores it, and feeds restore older,
 * unknown and truncated input.
 */
#include "storetest.h"

#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"

namespace {

// Keeps what it is handed instead of sending it.
class RecordingChannel : public EventChannel {
public:
    // The bytes are copied, so a record stays readable after the sender's buffer is gone. The copy
    // is taken before the answer is given, so a refused record is kept in the list too.
    bool send(Quarn::Extent const& record) override
    {
        mtRecords.append(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
        return mbAccept;
    }
    QList<QByteArray> mtRecords;
    bool mbAccept = true;
};

// Writes the low byte first whatever the host's byte order, so the expected records do not depend
// on the machine: 7 becomes 07 00 00 00.
QByteArray le32(std::uint32_t value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(value, bytes.data());
    return bytes;
}

QByteArray le64(std::uint64_t value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian<quint64>(value, bytes.data());
    return bytes;
}

// Builds the 32-byte handle form: two 8-byte words, then four 4-byte words, the last one zero. The
// link word is 0 for links 0 and 1 in the records below; link 3 is written as 3.
QByteArray id(std::uint64_t value, std::uint64_t store, std::uint32_t kind, std::uint32_t instance,
              std::uint32_t link)
{
    return le64(value) + le64(store) + le32(kind) + le32(instance) + le32(link) + le32(0);
}

// Comes to 96 bytes: 16 up to the end of the sequence number, 32 for each of the two handles, and
// 16 for the four closing words. A wrong handle length here would shift each field after it.
QByteArray header(std::uint32_t type, std::uint32_t replay, std::uint64_t sequence, QByteArray const& object,
                  QByteArray const& previous, std::uint32_t ruleSet, std::uint32_t count, std::uint32_t objectType)
{
    return le32(type) + le32(replay) + le64(sequence) + object + previous + le32(ruleSet) + le32(count) +
           le32(objectType) + le32(0);
}

// The length prefix counts bytes, not characters, and no terminator is written. "a/b" gives 6,
// then 61 00 2f 00 62 00. Widening with a zero byte holds for plain ASCII, which is what the tests
// pass.
QByteArray text(char const* latin)
{
    QByteArray bytes;
    for (char const* c = latin; *c != 0; ++c) {
        bytes.append(*c);
        bytes.append('\0');
    }
    return le32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

constexpr std::uint64_t STORE = 0x1234;
// The last constructor argument, 5, fills the upper half of the sequence number and the lower half
// counts from 1, so the first event carries 0x0000000500000001.
constexpr std::uint64_t FIRST = (std::uint64_t(5) << 32) + 1;
QByteArray const NONE(32, '\0');

class EventTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first. Both members are then made afresh, so each test
        // starts with no records and with FIRST as its next number.
        StoreTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        mpoEvent = std::make_unique<Event>(mpoChannel, STORE, 7, 1, 5);
    }
    QByteArray last() const { return mpoChannel->mtRecords.isEmpty() ? QByteArray() : mpoChannel->mtRecords.last(); }

    boost::shared_ptr<RecordingChannel> mpoChannel;
    std::unique_ptr<Event> mpoEvent;
};

TEST_F(EventTest, SnapshotDedupedByteForByte)
{
    ASSERT_TRUE(mpoEvent->snapshotDeduped(3));
    // Spelled out in hex rather than built with header(), so that a mistake in the helpers cannot
    // hide the same mistake in Event. The two 03000000 words are the handle's kind and then the
    // instance passed in.
    EXPECT_EQ(last().toHex(), QByteArray("40000000" "07000000" "0100000005000000"
                                         "0000000000000000" "3412000000000000" "03000000" "03000000"
                                         "00000000" "00000000")
                                  .append(QByteArray(32 * 2, '0'))
                                  .append("00000000" "00000000" "00000000" "00000000"));
    EXPECT_EQ(last().size(), 96);
}

TEST_F(EventTest, OneEventOfEveryOtherType)
{
    // Each case expects its own offset from this number, so adding, removing or moving a case
    // means renumbering those after it.
    std::uint64_t seq = FIRST;
    struct Case {
        char const* name;
        std::function<bool()> raise;
        QByteArray expected;
    };
    QByteArray const snapshotObject = id(0, STORE, 3, 2, 0);
    // The lambdas run later, in the loop, so building the table raises nothing. The two CopyFile
    // cases differ in the last argument: 0x82 appends a length of 32, a zero word and a handle,
    // while 0 ends the record after its header.
    Case const cases[] = {
        {"Snapshot", [&] { return mpoEvent->snapshot(0x100, 2, true, 9, 10, 0x20, {1, 2}); },
         header(2, 7, seq, snapshotObject, NONE, 0x20, 2, 0) + le32(1) + le32(2) + le32(9) + le32(10) +
             QByteArray::fromHex("01000000") + le32(0x100) + le32(2)},
        {"SnapshotUser", [&] { return mpoEvent->userSnapshot(0x100, 2, false, 0x20, QStringLiteral("ab")); },
         header(2048, 7, seq + 1, snapshotObject, NONE, 0x20, 0, 0) + QByteArray::fromHex("00000000") +
             le32(0x100) + le32(2) + text("ab")},
        {"SnapshotResync", [&] { return mpoEvent->resyncSnapshot(0x100, 2, 0x20); },
         header(8192, 7, seq + 2, snapshotObject, NONE, 0x20, 0, 0) + le32(0x100) + le32(2)},
        {"NewFile", [&] { return mpoEvent->newFile(0x81, 1, 0x99, {QStringLiteral("a"), QStringLiteral("b")}, 1); },
         header(4, 7, seq + 3, id(0x99, STORE, 1, 0, 0), id(0x81, STORE, 4, 0, 0), 0, 0, 1) + text("a/b")},
        {"RenameFile", [&] { return mpoEvent->renameFile(0x81, 3, 0x99, {QStringLiteral("c")}, 2); },
         header(32, 7, seq + 4, id(0x99, STORE, 1, 0, 3), id(0x81, STORE, 4, 0, 3), 0, 0, 2) + text("c")},
        {"DeleteFile", [&] { return mpoEvent->deleteFile(0x81, 1, 0x99, 1); },
         header(16, 7, seq + 5, id(0x99, STORE, 1, 0, 0), id(0x81, STORE, 4, 0, 0), 0, 0, 1)},
        {"CopyFile", [&] { return mpoEvent->copyFile(0x81, 0, 0x9a, 0x99, 1, 0x82); },
         header(8, 7, seq + 6, id(0x9a, STORE, 1, 0, 0), id(0x81, STORE, 4, 0, 0), 0, 0, 1) + le32(32) +
             le32(0) + id(0x82, STORE, 4, 0, 0)},
        {"CopyFile without parent", [&] { return mpoEvent->copyFile(0x81, 0, 0x9a, 0x99, 1, 0); },
         header(8, 7, seq + 7, id(0x9a, STORE, 1, 0, 0), id(0x81, STORE, 4, 0, 0), 0, 0, 1)},
        {"DeleteSnapshot", [&] { return mpoEvent->deleteSnapshot(4); },
         header(16384, 7, seq + 8, id(0, STORE, 3, 4, 0), NONE, 0, 0, 0)},
        {"DeleteStore", [&] { return mpoEvent->deleteStore(9, 0x5555); },
         header(4096, 9, seq + 9, id(0, 0x5555, 1, 0, 0), NONE, 0, 0, 0)},
    };
    for (Case const& c : cases) {
        EXPECT_TRUE(c.raise()) << c.name;
        EXPECT_EQ(last().toHex(), c.expected.toHex()) << c.name;
    }
    // Succeeds without sending: the count stays at the ten records of the table. It takes no
    // number either, or the final check would find seq + 11.
    EXPECT_TRUE(mpoEvent->versionDeduped(0x99, 1));
    EXPECT_EQ(mpoChannel->mtRecords.size(), 10);
    // A refused record still uses its number up.
    mpoChannel->mbAccept = false;
    // The ten cases used seq to seq + 9, so this refused event takes seq + 10, which sequence()
    // then reports as the last number used.
    EXPECT_FALSE(mpoEvent->snapshotDeduped(1));
    EXPECT_EQ(mpoEvent->sequence(), seq + 10);
}

TEST_F(EventTest, VersionEventsCarryTheNodesMetadata)
{
    std::uint64_t const file = newFile();
    FileNode::Pointer node = live(file);
    FileNode::Pointer copy;
    auto handle = node->createActiveStream(copy, NodeInfo::DATA, true);
    // Five bytes of data and the attribute 0x20 give the metadata values that can be recognised
    // when the record is read back below.
    ASSERT_TRUE(node->write(copy, handle, 0, 0, "12345", 5, false));
    ASSERT_TRUE(node->attributes(copy, 0x20));

    Event::Version version;
    version.mulFileNode = node->nodeNumber();
    version.mtPath = {QStringLiteral("x"), QStringLiteral("y")};
    version.msUser = QStringLiteral("u");
    version.msProcess = QStringLiteral("p");
    version.muiRuleSet = 3;
    version.mtRules = {7};
    version.muiObjectType = 1;
    ASSERT_TRUE(mpoEvent->version(version, *node, false));
    QByteArray const record = last();
    // Strings start on 4-byte boundaries, hence the two zero bytes. The header and one rule take
    // 100 bytes, "x/y" with its length takes 10 and ends at 110, and padding brings "u" to 112.
    // The whole prefix is 126 bytes.
    QByteArray const expected = header(1, 7, FIRST, id(node->nodeNumber(), STORE, 1, 0, 0), NONE, 3, 1, 1) +
                                le32(7) + text("x/y") + QByteArray(2, '\0') + text("u") + QByteArray(2, '\0') +
                                text("p");
    ASSERT_GE(record.size(), expected.size());
    EXPECT_EQ(record.left(expected.size()).toHex(), expected.toHex());
    AlignedUnpackBuffer buffer;
    buffer.fromRawData(record);
    // Skips the type, the replay word and both halves of the sequence number, 16 bytes, to reach
    // the two handles.
    for (unsigned i = 0; i < 4; ++i)
        buffer.takeUint32();
    ASSERT_NE(buffer.takeData(32), nullptr);
    ASSERT_NE(buffer.takeData(32), nullptr);
    // Four words close the header and the fifth is the single rule. A second entry in mtRules
    // would need one more read here.
    for (unsigned i = 0; i < 5; ++i)
        buffer.takeUint32();
    buffer.takeQString();
    buffer.takeQString();
    buffer.takeQString();
    // Shows that the reads above stopped exactly where the expected prefix ends, so the metadata
    // is parsed from its first byte.
    EXPECT_EQ(buffer.available(), static_cast<unsigned>(record.size() - expected.size()));
    RepMetadata metadata;
    ASSERT_TRUE(metadata.deserialize(buffer));
    EXPECT_EQ(metadata.type(), RepMetadata::eSnapshot);
    EXPECT_EQ(metadata.attributes(), 0x20u);
    EXPECT_EQ(metadata.dataSize(), 5u);

    // Link 3 and a previous version; the kinds by flag and request.
    version.muiLink = 3;
    version.mulPrevFileNode = 0x77;
    version.muiPreviousLink = 1;
    ASSERT_TRUE(mpoEvent->version(version, *node, true));
    EXPECT_EQ(last().mid(0, 4), le32(128));
    EXPECT_EQ(last().mid(16, 32), id(node->nodeNumber(), STORE, 1, 0, 3));
    // The previous link was set to 1, yet the handle's link word is 0.
    EXPECT_EQ(last().mid(48, 32), id(0x77, STORE, 1, 0, 0));
    ASSERT_TRUE(mpoEvent->version(version, *node, false));
    EXPECT_EQ(last().mid(0, 4), le32(1));
    // The same request without the flag gave type 1 just above; the weak flag alone turns it into
    // 1024.
    version.mbWeak = true;
    ASSERT_TRUE(mpoEvent->version(version, *node, false));
    EXPECT_EQ(last().mid(0, 4), le32(1024));
}

TEST(EventVersion, SavedAndRestoredByStateVersion)
{
    Event::Version version;
    // The fields hold different values, and the two flags are opposites, so that most swapped
    // fields would show up in the checks.
    version.mulFileNode = 0x11;
    version.mulPrevFileNode = 0x22;
    version.mulDirectory = 0x33;
    version.mtPath = {QStringLiteral("dir"), QStringLiteral("file")};
    version.msUser = QStringLiteral("user");
    version.msProcess = QStringLiteral("proc");
    version.mbResync = false;
    version.mbWeak = true;
    version.muiObjectType = 1;
    version.muiRuleSet = 4;
    version.mtRules = {5, 6};
    version.muiLink = 3;
    version.muiPreviousLink = 2;
    AlignedPackBuffer packed;
    ASSERT_TRUE(version.save(packed));
    QByteArray const bytes(packed.extent().data(), static_cast<qsizetype>(packed.extent().size()));
    // node, link, previous node, previous link, directory, then the path
    // joined by NUL.
    EXPECT_EQ(bytes.left(40).toHex(), QByteArray("1100000000000000" "03000000" "00000000" "2200000000000000"
                                                 "02000000" "00000000" "3300000000000000"));
    // "dir", one NUL and "file" are 8 UTF-16 units, hence 16 bytes. The length sits at 40 because
    // four bytes of padding follow each link word to keep the 8-byte values aligned.
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 40), 16u);

    Event::Version back;
    AlignedUnpackBuffer in;
    in.fromRawData(bytes);
    ASSERT_TRUE(back.restore(3, in));
    EXPECT_EQ(back.mtPath, version.mtPath);
    EXPECT_EQ(back.mtRules, version.mtRules);
    EXPECT_EQ(back.muiLink, 3u);
    EXPECT_EQ(back.muiPreviousLink, 2u);
    EXPECT_TRUE(back.mbWeak);
    EXPECT_FALSE(back.mbResync);

    // Form 2 has no link words: link 1, previous link 0.
    AlignedPackBuffer old;
    // The literal suffixes matter: they select the packed width, eight bytes for ull and four for
    // u. Without them the layout would no longer be the one restore reads.
    old.append(0x11ull);
    old.append(0x22ull);
    old.append(0x33ull);
    old.append(QStringLiteral("a"));
    old.append(QString());
    old.append(QString());
    old.append(true);
    old.append(false);
    old.append(1u);
    old.append(4u);
    old.append(0u);
    Event::Version two;
    AlignedUnpackBuffer oldIn;
    QByteArray const oldBytes(old.extent().data(), static_cast<qsizetype>(old.extent().size()));
    oldIn.fromRawData(oldBytes);
    ASSERT_TRUE(two.restore(2, oldIn));
    EXPECT_EQ(two.muiLink, 1u);
    EXPECT_EQ(two.muiPreviousLink, 0u);
    EXPECT_EQ(two.mtPath, QStringList{QStringLiteral("a")});

    AlignedUnpackBuffer again;
    again.fromRawData(bytes);
    // The bytes are the ones form 3 accepted above, so the form number is the only reason for the
    // refusal.
    EXPECT_FALSE(Event::Version().restore(4, again));
    // A rule count beyond the data is refused, never believed.
    QByteArray cut = bytes;
    // Takes away the last of the two rules while the stored count still says 2.
    cut.chop(4);
    AlignedUnpackBuffer shortIn;
    shortIn.fromRawData(cut);
    EXPECT_FALSE(Event::Version().restore(3, shortIn));
}

} // namespace
