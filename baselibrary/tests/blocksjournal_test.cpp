/*
 * Checks that changes to block files pass through a journal as batches that take effect whole or
 * not at all. Returned blocks collect in a Batch; its end writes them to the journal, then in
 * place, then empties the journal, and opening a journal replays a whole batch left in it. Helper
 * functions build the expected journal bytes on their own, to compare with a real journal or to
 * damage on purpose. Crashes are played by a write hook that cuts writes short. The hook is one
 * setting shared by all journals, so each test must clear it before the reopening that is to
 * recover the files.
 */
#include "baselibrary/blockcache.h"
#include "baselibrary/blocks.h"
#include "baselibrary/blocksjournal.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/referencecount.h"
#include "baselibrary/tests/bplustreetesthelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

using Quarn::BlockCache;
using Quarn::Blocks;
using Quarn::BlocksJournal;
using Quarn::BPlusTree;
using Quarn::RawFile;
using Quarn::ReferenceCount;
using QuarnTest::Record;

namespace {

constexpr unsigned SMALL = 64;

// Lowest byte first on any host: 1 gives 01 00 00 00.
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

std::uint32_t crc(QByteArray const& bytes)
{
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.constData()), static_cast<uInt>(bytes.size())));
}

// Appends zero bytes up to the next multiple of 8: 12 bytes become 16, while 16 or none stay as
// they are.
QByteArray padded(QByteArray bytes)
{
    while (bytes.size() % 8 != 0)
        bytes.append('\0');
    return bytes;
}

// One record as the journal holds it: its 24-byte head and its padded bytes,
// which go at offset in the block.
QByteArray recordOf(std::uint32_t file, std::uint64_t block, QByteArray const& data, std::uint32_t offset = 0)
{
    // The length is that of the data before padding. The checksum covers the first 16 bytes of the
    // head and the data, but neither the offset after it nor the padding.
    QByteArray head = le32(file) + le32(static_cast<std::uint32_t>(data.size())) + le64(block);
    head += le32(crc(head + data)) + le32(offset);
    return padded(head + data);
}

// A whole batch of one member file named name, from its records (each made
// by recordOf).
QByteArray batchOf(QString const& name, unsigned blockSize, QList<QByteArray> const& records,
                   std::uint32_t version = 1)
{
    QByteArray const utf8 = name.toUtf8();
    // The name length leaves out the padding: for "data" the entry is 4 + 4 + 4 = 12 bytes, padded
    // to 16.
    QByteArray const table = padded(le32(blockSize) + le32(static_cast<std::uint32_t>(utf8.size())) + utf8);
    // Header 32 and trailer 16. With the 8 control bytes and one 64-byte block that is 32 + 16 +
    // 32 + 88 + 16 = 184.
    qsizetype size = 32 + table.size() + 16;
    for (QByteArray const& record : records)
        size += record.size();
    QByteArray const header = le32(0x4C4E524A) + le32(version) + le64(static_cast<std::uint64_t>(size)) + le32(1) +
                              le32(static_cast<std::uint32_t>(records.size())) + le64(0);
    // The trailer's checksum runs over header, table and the record heads only. The data is
    // covered through the checksum in its own head, and the offset, which that one leaves out, is
    // covered here.
    QByteArray covered = header + table;
    QByteArray body = header + table;
    for (QByteArray const& record : records) {
        covered += record.left(24);
        body += record;
    }
    return body + le32(0x5443494D) + le32(crc(covered)) + le64(static_cast<std::uint64_t>(size));
}

// A write hook that makes every write in place fail, so that a commit stops
// once the journal holds its batch.
unsigned failInPlace(BlocksJournal::WriteE kind, unsigned bytes, bool written)
{
    // The hook is asked with written false before a write and answers how many of the bytes may go
    // out; with written true it hears of a completed one. An answer of 0 stops the write, and
    // bytes lets it through.
    return !written && kind == BlocksJournal::eWriteInPlace ? 0 : bytes;
}

// Only half of what is meant for the journal gets there, so the next opening finds no whole batch.
unsigned failJournal(BlocksJournal::WriteE kind, unsigned bytes, bool written)
{
    return !written && kind == BlocksJournal::eWriteJournal ? bytes / 2 : bytes;
}

// Tears every write in place after half its bytes.
unsigned tearInPlace(BlocksJournal::WriteE kind, unsigned bytes, bool written)
{
    // Unlike failInPlace this can leave a block half new and half old: a write of 256 bytes stops
    // after 128, one of a single byte after 0.
    return !written && kind == BlocksJournal::eWriteInPlace ? bytes / 2 : bytes;
}

// The bytes of the writes in place that completed since the count was reset.
unsigned gInPlaceBytes = 0;

// Lets every write through and adds up only the completed ones. Whoever measures sets
// gInPlaceBytes to 0 first.
unsigned countInPlace(BlocksJournal::WriteE kind, unsigned bytes, bool written)
{
    if (written && kind == BlocksJournal::eWriteInPlace)
        gInPlaceBytes += bytes;
    return bytes;
}

// Sets a write hook for a scope.
class HookScope {
public:
    explicit HookScope(BlocksJournal::WriteHookT hook) { BlocksJournal::setWriteHook(hook); }
    // Clears the hook instead of restoring an earlier one, so an inner scope would also end the
    // hook of an outer one. The tests therefore use these scopes one after another.
    ~HookScope() { BlocksJournal::setWriteHook(nullptr); }
};

class BlocksJournalTest : public ::testing::Test {
protected:
    BlocksJournalTest() : moDir(QuarnTest::scratchTemplate("journal")) {}

    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        // The marker tells a missing file from an empty one: a comparison with QByteArray() holds
        // only when the file exists.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // A failed ASSERT leaves only this function, not the test that called it. The file is closed,
    // and so flushed, on return, before a journal is opened on it.
    static void put(QString const& path, QByteArray const& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // A member file "data" of 64-byte blocks whose batch (control bytes and
    // block 3) stays in the journal: the writes in place fail.
    void leaveBatchInJournal()
    {
        auto journal = std::make_shared<BlocksJournal>();
        ASSERT_TRUE(journal->open(file("journal")));
        BlockCache cache(16, true);
        ASSERT_TRUE(cache.create(file("data"), SMALL, ~std::uint64_t(0), RawFile::eReadWrite, journal));
        // Set only after create, so that making the file is not disturbed, and ahead of the batch,
        // so that it outlives it.
        HookScope hook(failInPlace);
        BlocksJournal::Batch batch(journal);
        // Control bytes are written without a block, yet travel in the batch as a record of block
        // 0 with 8 bytes.
        ASSERT_TRUE(cache.write("HEAD1234", 8));
        // The caller picks the number here. Blocks 1 and 2 are never written, so the replay has to
        // leave a gap before block 3.
        char* block = static_cast<char*>(cache.newBlock(3));
        ASSERT_NE(block, nullptr);
        for (unsigned i = 0; i < SMALL; ++i)
            block[i] = static_cast<char>('a' + i % 26);
        // Inside a batch this only collects the change, so it succeeds although the hook is set.
        // The failure shows at batch.end().
        ASSERT_TRUE(cache.returnBlock(block, true));
        EXPECT_EQ(contents(file("data")), QByteArray()) << "nothing in place before the batch ends";
        EXPECT_FALSE(batch.end());
        EXPECT_TRUE(journal->failed());
        EXPECT_FALSE(*journal);
    }

    // The same bytes leaveBatchInJournal puts in block 3: the alphabet over and over, ending with
    // 'l' at byte 63, as 63 % 26 is 11.
    static QByteArray blockThree()
    {
        QByteArray bytes(SMALL, '\0');
        for (unsigned i = 0; i < SMALL; ++i)
            bytes[i] = static_cast<char>('a' + i % 26);
        return bytes;
    }

    QTemporaryDir moDir;
};

} // namespace

TEST_F(BlocksJournalTest, ABatchIsKeptInTheJournalInItsLayoutAndReplayedOnOpening)
{
    leaveBatchInJournal();
    QByteArray const expected =
        batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 0, "HEAD1234"), recordOf(0, 3, blockThree())});
    // Compared as hex text so that a failure prints something readable.
    EXPECT_EQ(contents(file("journal")).toHex().toStdString(), expected.toHex().toStdString());
    EXPECT_EQ(contents(file("data")), QByteArray()) << "the failed commit wrote nothing in place";

    // No cache is open at this point. The journal finds the member by the name in the batch's
    // table, looked up in its own directory, and places the blocks by the block size stored there.
    BlocksJournal journal;
    ASSERT_TRUE(journal.open(file("journal")));
    QByteArray const data = contents(file("data"));
    // Block 3 starts at 3 * 64 = 192 and ends at 256, which sets the size of the file.
    ASSERT_EQ(data.size(), 4 * qsizetype(SMALL));
    EXPECT_EQ(data.left(8), QByteArray("HEAD1234"));
    EXPECT_EQ(data.mid(3 * SMALL), blockThree());
    // Clearing the header is enough to leave no batch to replay; what follows it is not checked.
    EXPECT_EQ(contents(file("journal")).left(32), QByteArray(32, '\0')) << "emptied";
    journal.close();

    // Replaying again changes nothing; an emptied journal replays nothing.
    put(file("journal"), expected);
    ASSERT_TRUE(journal.open(file("journal")));
    EXPECT_EQ(contents(file("data")), data);
    journal.close();
    // If the replay before had not emptied the journal, this opening would write the batch over
    // these ten bytes.
    put(file("data"), QByteArray(10, 'z'));
    ASSERT_TRUE(journal.open(file("journal")));
    EXPECT_EQ(contents(file("data")), QByteArray(10, 'z'));
}

TEST_F(BlocksJournalTest, ATornBatchIsDroppedAndNeverHappened)
{
    // Header at 0, table at 32, the first record at 48 and the second at 80. The offsets below
    // follow from this: 32 + 16 + 32 + 24 + 5 = 109 is byte 5 of block 3's data, 88 is its block
    // number, and 64 is the first record's checksum.
    QByteArray const whole =
        batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 0, "HEAD1234"), recordOf(0, 3, blockThree())});
    // Each damage gets the whole batch and returns what the journal file will hold. Flipping a bit
    // in byte 8 turns the length 184 into 176, and setting byte 20 lowers the record count from 2
    // to 1.
    struct Case {
        char const* name;
        std::function<QByteArray(QByteArray)> damage;
    } const cases[] = {
        {"cut short", [](QByteArray b) { return b.left(b.size() - 1); }},
        {"only the header", [](QByteArray b) { return b.left(32); }},
        {"an image byte", [](QByteArray b) { b[32 + 16 + 32 + 24 + 5] ^= 1; return b; }},
        {"a block number", [](QByteArray b) { b[32 + 16 + 32 + 8] ^= 1; return b; }},
        {"a record checksum", [](QByteArray b) { b[32 + 16 + 16] ^= 1; return b; }},
        {"the trailer's checksum", [](QByteArray b) { b[b.size() - 12] ^= 1; return b; }},
        {"the length", [](QByteArray b) { b[8] ^= 8; return b; }},
        {"the record count", [](QByteArray b) { b[20] = 1; return b; }},
        {"a name leaving the directory",
         [](QByteArray) {
             // This batch and the built ones after it carry matching checksums, so only their
             // name, length, offset or version can rule them out.
             return batchOf(QStringLiteral("../data"), SMALL, {recordOf(0, 3, QByteArray(SMALL, 'x'))});
         }},
        {"a byte count beyond the block", [](QByteArray) {
             // 72 bytes for a block of 64. The piece further down starts at 62, and its 3 bytes
             // end at 65, one past the block.
             return batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 3, QByteArray(SMALL + 8, 'x'))});
         }},
        {"an offset in a batch of whole blocks",
         [](QByteArray) { return batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 3, "xy", 8)}); }},
        {"a piece that ends past its block",
         [](QByteArray) { return batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 3, "xyz", SMALL - 2)}, 2); }},
        {"an unknown version",
         [](QByteArray) { return batchOf(QStringLiteral("data"), SMALL, {recordOf(0, 3, "xy", 8)}, 3); }},
        {"garbage", [](QByteArray) { return QByteArray(300, '\x5a'); }},
    };
    for (Case const& c : cases) {
        put(file("data"), QByteArray("original"));
        put(file("journal"), c.damage(whole));
        BlocksJournal journal;
        // A torn batch is no error: the opening succeeds and the member keeps its old bytes.
        ASSERT_TRUE(journal.open(file("journal"))) << c.name;
        EXPECT_EQ(contents(file("data")), QByteArray("original")) << c.name;
        QByteArray const left = contents(file("journal"));
        // The remains must not be taken for a batch at a later opening, so the file is either
        // empty or starts with zeros.
        EXPECT_TRUE(left.isEmpty() || left.left(4) == QByteArray(4, '\0')) << c.name;
    }
}

TEST_F(BlocksJournalTest, MembersLieInTheJournalsDirectory)
{
    ASSERT_TRUE(QDir(moDir.path()).mkpath(QStringLiteral("store/sub")));
    auto journal = std::make_shared<BlocksJournal>();
    ASSERT_TRUE(journal->open(moDir.filePath(QStringLiteral("store/journal"))));
    Blocks outside;
    // The file lies one level above the journal's directory and is refused, while one in a
    // subdirectory of it is accepted.
    EXPECT_FALSE(outside.create(file("outside"), 256, 0, 0, RawFile::eReadWrite, journal));
    Blocks below;
    EXPECT_TRUE(below.create(moDir.filePath(QStringLiteral("store/sub/below")), 256, 0, 0, RawFile::eReadWrite,
                             journal));
    // The refused close leaves the journal open. Once the member has closed, the same call
    // succeeds.
    EXPECT_FALSE(journal->close()) << "a member is still attached";
    EXPECT_TRUE(below.close());
    EXPECT_TRUE(journal->close());
    Blocks closed;
    EXPECT_FALSE(closed.open(moDir.filePath(QStringLiteral("store/sub/below")), 0, RawFile::eReadWrite, journal))
        << "the journal is closed";
}

TEST_F(BlocksJournalTest, ABatchHeldOverManyOperationsCommitsOnceAtItsEnd)
{
    QString const path = file("tree");
    BPlusTree tree;
    // Given no journal, the tree makes its own beside the file, named with .journal at the end.
    ASSERT_TRUE(tree.create(path, 256));
    std::shared_ptr<BlocksJournal> const journal = tree.journal();
    ASSERT_TRUE(journal);
    QByteArray const before = contents(path);
    std::uint64_t const commits = journal->commits();
    {
        // Each insert would otherwise commit by itself. Under this batch they join it, so the
        // commit count stands still until batch.end(). The values alone are 40 * 30 = 1200 bytes,
        // more than four blocks of 256, so the one commit spans several blocks.
        BlocksJournal::Batch batch(journal);
        for (std::uint32_t id = 1; id <= 40; ++id) {
            Record record(id, id, QByteArray(30, static_cast<char>(id)));
            ASSERT_TRUE(tree.insert(record));
        }
        Record probe(17, 17);
        EXPECT_TRUE(tree.find(probe)) << "the batch's blocks are read back before they reach the file";
        EXPECT_EQ(probe.value(), QByteArray(30, 17));
        EXPECT_EQ(contents(path), before);
        EXPECT_EQ(journal->commits(), commits);
        EXPECT_TRUE(batch.end());
    }
    EXPECT_EQ(journal->commits(), commits + 1);
    EXPECT_NE(contents(path), before);
    ASSERT_TRUE(tree.close());
    EXPECT_EQ(contents(path + QStringLiteral(".journal")).left(32), QByteArray(32, '\0'));

    // Without a caller's batch each insert is one.
    ASSERT_TRUE(tree.open(path));
    // Asked of the tree again, since it was closed and opened after the first journal was fetched.
    std::uint64_t const next = tree.journal()->commits();
    Record one(100, 100, "one");
    Record two(101, 101, "two");
    ASSERT_TRUE(tree.insert(one));
    ASSERT_TRUE(tree.insert(two));
    EXPECT_EQ(tree.journal()->commits(), next + 2);
    ASSERT_TRUE(tree.remove(one));
    EXPECT_EQ(tree.journal()->commits(), next + 3);
}

TEST_F(BlocksJournalTest, AFailedCommitStopsTheTreeUntilItIsReopened)
{
    QString const path = file("tree");
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 256));
        for (std::uint32_t id = 1; id <= 10; ++id) {
            Record record(id, id, "kept");
            ASSERT_TRUE(tree.insert(record));
        }
        for (auto hook : {failJournal, failInPlace}) {
            // Different ids keep the rounds apart, because the record of the second round does
            // land in the tree.
            std::uint32_t const id = hook == failJournal ? 50 : 60;
            HookScope scope(hook);
            Record record(id, id, "lost?");
            EXPECT_FALSE(tree.insert(record));
            EXPECT_EQ(tree.lastError(), BPlusTree::eResultWriteFailed);
            // The first failure has stopped the tree, so this insert is turned away. With
            // failInPlace an insert that got as far as the journal could be replayed, which is why
            // the tree is searched for it after the reopening.
            Record other(id + 1, id + 1, "refused");
            EXPECT_FALSE(tree.insert(other));
            EXPECT_EQ(tree.lastError(), BPlusTree::eResultWriteFailed);
            Record kept(3, 3, {}, 1);
            EXPECT_FALSE(tree.remove(kept));
            EXPECT_EQ(tree.lastError(), BPlusTree::eResultWriteFailed);
            // Cleared ahead of the reopening, whose replay has to write in place. The scope clears
            // it once more at its end, which changes nothing.
            BlocksJournal::setWriteHook(nullptr);
            tree.close();
            ASSERT_TRUE(tree.open(path));
            Record torn(id, id);
            // A torn journal write never happened; a batch whose writes in
            // place failed is in the journal and replayed on opening.
            EXPECT_EQ(tree.find(torn), hook == failInPlace) << id;
            EXPECT_FALSE(tree.find(other));
        }
        Record found(3, 3);
        EXPECT_TRUE(tree.find(found));
        EXPECT_EQ(found.value(), QByteArray("kept"));
    }
    // Read once the tree has been destroyed, so nothing holds the file. HasFailure takes in every
    // failure of the test up to here, those during this reading included.
    QuarnTest::TreeImage const image = QuarnTest::TreeImage::read(path);
    EXPECT_FALSE(::testing::Test::HasFailure());
}

// One journal for the files a store changes together: a tree and a
// reference-count table. A batch over both lands in both or in neither.
TEST_F(BlocksJournalTest, OneBatchOverATreeAndACountTable)
{
    for (auto hook : {failJournal, failInPlace}) {
        // The fixture makes its directory once per test, so the second round has to empty and
        // remake it under the same path.
        QDir(moDir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(moDir.path()));
        {
            auto journal = std::make_shared<BlocksJournal>();
            ASSERT_TRUE(journal->open(file("store.journal")));
            BPlusTree tree;
            ASSERT_TRUE(tree.create(file("names"), 256, journal));
            ReferenceCount counts;
            ASSERT_TRUE(counts.create(file("counts"), ~std::uint64_t(0), 0, journal));
            Record first(1, 1, "first");
            // Committed before the hook is set, so record 1 and a count of 1 must be there after
            // either kind of failure.
            ASSERT_TRUE(tree.insert(first));
            ASSERT_TRUE(counts.newId(1));

            HookScope scope(hook);
            BlocksJournal::Batch batch(journal);
            // Three changes in two files, each reported as done, since only the end of the batch
            // writes them.
            Record second(2, 2, "second");
            ASSERT_TRUE(tree.insert(second));
            ASSERT_TRUE(counts.newId(2));
            unsigned count = 0;
            ASSERT_TRUE(counts.increment(count, 1));
            EXPECT_FALSE(batch.end());
        }
        auto journal = std::make_shared<BlocksJournal>();
        // Opened before the tree and the table, so that both files are already replayed when their
        // owners read them.
        ASSERT_TRUE(journal->open(file("store.journal")));
        BPlusTree tree;
        ASSERT_TRUE(tree.open(file("names"), journal));
        ReferenceCount counts;
        ASSERT_TRUE(counts.open(file("counts"), ~std::uint64_t(0), 0, journal));
        // A half-written journal holds no whole batch and drops it; when the writes in place
        // failed the journal holds it all. The tree and the counts must agree on this.
        bool const landed = hook == failInPlace;
        Record first(1, 1);
        EXPECT_TRUE(tree.find(first));
        Record second(2, 2);
        EXPECT_EQ(tree.find(second), landed);
        unsigned count = 0;
        // An id that was never made has no count, so the call itself fails when the batch was
        // dropped.
        EXPECT_EQ(counts.count(count, 2), landed);
        ASSERT_TRUE(counts.count(count, 1));
        // newId gave id 1 a count of 1, and the increment in the batch makes it 2 if it landed.
        EXPECT_EQ(count, landed ? 2u : 1u);
    }
}

// A tree made before journals (no journal file) opens and gets one; a block
// file opened without a journal writes straight through as ever.
TEST_F(BlocksJournalTest, FilesWithoutAJournal)
{
    QString const path = file("old");
    {
        BPlusTree tree;
        // An explicit nullptr means no journal at all, whereas leaving the argument out makes one.
        ASSERT_TRUE(tree.create(path, 256, nullptr));
        EXPECT_FALSE(tree.journal());
        Record record(1, 1, "old");
        ASSERT_TRUE(tree.insert(record));
    }
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".journal")));
    BPlusTree tree;
    ASSERT_TRUE(tree.open(path));
    EXPECT_TRUE(QFile::exists(path + QStringLiteral(".journal")));
    Record record(1, 1);
    ASSERT_TRUE(tree.find(record));
    EXPECT_EQ(record.value(), QByteArray("old"));
    Record fresh(2, 2, "new");
    EXPECT_TRUE(tree.insert(fresh));
    EXPECT_FALSE(tree.open(file("missing")));
    // The failed opening must not leave a journal behind for a tree that does not exist.
    EXPECT_FALSE(QFile::exists(file("missing.journal")));

    Blocks blocks;
    ASSERT_TRUE(blocks.create(file("plain"), 64, 0, 0, RawFile::eReadWrite));
    std::uint64_t number = 0;
    char* block = static_cast<char*>(blocks.newBlock(number));
    ASSERT_NE(block, nullptr);
    block[0] = 'p';
    ASSERT_TRUE(blocks.returnBlock(block, true));
    // A block used for the first time has no reuse count in its number, so number * 64 is its
    // place in the file: block 1 starts at 64.
    EXPECT_EQ(contents(file("plain")).at(static_cast<qsizetype>(number * 64)), 'p');
}

// A block the file already holds travels as the stretches that changed, in
// the journal and in place; one the file does not hold yet goes whole. A
// crash anywhere in the writes in place leaves the file as the batch made it
// once the journal is opened again.
TEST_F(BlocksJournalTest, ABlockTheFileHoldsTravelsAsItsChangedPieces)
{
    constexpr unsigned SIZE = 256;
    QByteArray original(SIZE, '\0');
    // As 7 is odd, the 256 values are all different, so a piece written at the wrong place shows
    // up.
    for (unsigned i = 0; i < SIZE; ++i)
        original[i] = static_cast<char>(i * 7 + 1);
    struct Edit {
        unsigned offset;
        QByteArray bytes;
    };
    // Changes at 50 and 80 are joined into bytes 50 to 81, 32 in all with the 28 unchanged ones
    // between. As one record that takes 24 + 32 = 56 bytes, as two it would take 2 * 32 = 64. In
    // "everything" byte 16 already is 'q' (16 * 7 + 1 = 113), and that gap of one byte does not
    // split the piece either.
    struct Case {
        char const* name;
        QList<Edit> edits;
        // The records the batch holds: offset and length in the block.
        QList<QPair<unsigned, unsigned>> pieces;
    } const cases[] = {
        {"one stretch", {{10, "abc"}}, {{10, 3}}},
        {"two stretches far apart", {{10, "abc"}, {200, "wxyz"}}, {{10, 3}, {200, 4}}},
        {"stretches a short gap apart are one", {{50, "ab"}, {80, "cd"}}, {{50, 32}}},
        {"the first and last bytes", {{0, "s"}, {SIZE - 1, "e"}}, {{0, 1}, {SIZE - 1, 1}}},
        {"everything", {{0, QByteArray(SIZE, 'q')}}, {{0, SIZE}}},
        {"nothing that differs", {{20, original.mid(20, 5)}}, {}},
    };
    for (Case const& c : cases) {
        // The first two hooks stand for a crash before and in the middle of a write in place;
        // countInPlace is the run that goes through.
        for (auto hook : {failInPlace, tearInPlace, countInPlace}) {
            QDir(moDir.path()).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(moDir.path()));
            QByteArray changed = original;
            for (Edit const& edit : c.edits)
                changed.replace(edit.offset, edit.bytes.size(), edit.bytes);
            {
                auto journal = std::make_shared<BlocksJournal>();
                ASSERT_TRUE(journal->open(file("journal")));
                BlockCache cache(16, true);
                ASSERT_TRUE(cache.create(file("data"), SIZE, ~std::uint64_t(0), RawFile::eReadWrite, journal));
                gInPlaceBytes = 0;
                {
                    // This scope ends the batch and its hook before the hook under test is set, so
                    // the original block is safely in the file first.
                    HookScope count(countInPlace);
                    BlocksJournal::Batch batch(journal);
                    char* block = static_cast<char*>(cache.newBlock(2));
                    ASSERT_NE(block, nullptr);
                    std::memcpy(block, original.constData(), SIZE);
                    ASSERT_TRUE(cache.returnBlock(block, true));
                    ASSERT_TRUE(batch.end());
                }
                EXPECT_EQ(gInPlaceBytes, SIZE) << c.name << ": a block new to the file goes whole";
                EXPECT_EQ(contents(file("data")).mid(2 * SIZE), original) << c.name;

                gInPlaceBytes = 0;
                HookScope scope(hook);
                // No batch is open here, so returning the changed block commits at once and the
                // result of the commit is that of returnBlock.
                char* block = static_cast<char*>(cache.getBlock(2));
                ASSERT_NE(block, nullptr);
                std::memcpy(block, changed.constData(), SIZE);
                // When no byte differs there is nothing to write, so even the failing hooks have
                // nothing to stop.
                EXPECT_EQ(cache.returnBlock(block, true), hook == countInPlace || c.pieces.isEmpty()) << c.name;
                if (hook == countInPlace || c.pieces.isEmpty()) {
                    unsigned expected = 0;
                    for (auto const& piece : c.pieces)
                        expected += piece.second;
                    EXPECT_EQ(gInPlaceBytes, expected) << c.name;
                    EXPECT_EQ(contents(file("journal")).left(32), QByteArray(32, '\0')) << c.name;
                } else {
                    QList<QByteArray> records;
                    for (auto const& piece : c.pieces)
                        records.append(recordOf(0, 2, changed.mid(piece.first, piece.second), piece.first));
                    // A single piece as long as the block makes a batch of version 1, with whole
                    // blocks; any other pieces make one of version 2, whose records may have an
                    // offset.
                    bool const whole = c.pieces.size() == 1 && c.pieces.first().second == SIZE;
                    QByteArray const expected = batchOf(QStringLiteral("data"), SIZE, records, whole ? 1 : 2);
                    // Only as many bytes as expected are compared, as the end of the longer first
                    // batch may still follow: it took 32 + 16 + 280 + 16 = 344 bytes, the one for
                    // "one stretch" takes 96.
                    EXPECT_EQ(contents(file("journal")).left(expected.size()).toHex().toStdString(),
                              expected.toHex().toStdString())
                        << c.name;
                }
            }
            // The cache and the first journal are gone by now. The replay writes each piece whole,
            // also over one that was torn halfway.
            BlocksJournal journal;
            ASSERT_TRUE(journal.open(file("journal"))) << c.name;
            QByteArray const data = contents(file("data"));
            ASSERT_EQ(data.size(), 3 * qsizetype(SIZE)) << c.name;
            EXPECT_EQ(data.mid(2 * SIZE).toHex().toStdString(), changed.toHex().toStdString()) << c.name;
            EXPECT_EQ(data.left(2 * SIZE), QByteArray(2 * SIZE, '\0')) << c.name;
        }
    }
}

// The file a batch syncs holds every block it wrote whole: a block in a
// growth since the last sync, or one the journal's member has not synced
// since it was opened, goes whole, for the growth may be lost in a crash
// while the journal holds the batch.
TEST_F(BlocksJournalTest, ABlockBeyondTheLastSyncedSizeGoesWhole)
{
    constexpr unsigned SIZE = 256;
    auto journal = std::make_shared<BlocksJournal>();
    ASSERT_TRUE(journal->open(file("journal")));
    // The bytes one change of a block wrote in place; FAILED when it failed.
    constexpr unsigned FAILED = ~0u;
    // Changes one byte, so the result is 1 when only the piece travels and 256 when the block goes
    // whole. Each call needs a new value, because an equal one would write nothing.
    auto written = [](BlockCache& cache, std::uint64_t number, char value) {
        gInPlaceBytes = 0;
        char* block = static_cast<char*>(cache.getBlock(number));
        if (block == nullptr)
            return FAILED;
        block[5] = value;
        return cache.returnBlock(block, true) ? gInPlaceBytes : FAILED;
    };
    HookScope count(countInPlace);
    {
        BlockCache cache(16, true);
        ASSERT_TRUE(cache.create(file("data"), SIZE, ~std::uint64_t(0), RawFile::eReadWrite, journal));
        // Grows the file to two blocks without a sync, so block 1 exists but may not be relied on
        // yet.
        ASSERT_TRUE(cache.truncate(2 * SIZE));
        EXPECT_EQ(written(cache, 1, 'a'), SIZE) << "not synced since the file was opened";
        // The commit before synced the file at two blocks, so from now on the change alone is
        // enough.
        EXPECT_EQ(written(cache, 1, 'b'), 1u);
        ASSERT_TRUE(cache.truncate(4 * SIZE));
        EXPECT_EQ(written(cache, 3, 'c'), SIZE) << "in the growth";
        // Cutting to 512 bytes also lowers the size known to be synced. After growing again, block
        // 3, which starts at 768, lies beyond it once more although it was synced before.
        ASSERT_TRUE(cache.truncate(2 * SIZE));
        ASSERT_TRUE(cache.truncate(4 * SIZE));
        EXPECT_EQ(written(cache, 3, 'd'), SIZE) << "cut and grown again";
        EXPECT_EQ(written(cache, 3, 'e'), 1u);
    }
    BlockCache cache(16, true);
    // The journal has stayed open, but the member is new to it and starts with nothing known to be
    // synced.
    ASSERT_TRUE(cache.open(file("data"), RawFile::eReadWrite, journal));
    ASSERT_TRUE(cache.setBlockSize(SIZE, ~std::uint64_t(0)));
    EXPECT_EQ(written(cache, 3, 'f'), SIZE) << "opened again";
    // Byte 5 of block 1 is at 261 and that of block 3 at 773. The 'c' went with the cut, and 'd'
    // and 'e' were overwritten by 'f'.
    QByteArray expected(4 * SIZE, '\0');
    expected[SIZE + 5] = 'b';
    expected[3 * SIZE + 5] = 'f';
    EXPECT_EQ(contents(file("data")).toHex().toStdString(), expected.toHex().toStdString());
}
