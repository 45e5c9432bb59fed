/*
 * Tests the B+ tree through its public calls and through the bytes it leaves on disk. Most cases
 * create a tree in a temporary directory, insert Record objects, close the tree and then compare
 * raw blocks or a parsed TreeImage with the expected structure. Insert writes the assigned
 * sequence back into the Record, and later exact lookups, updates and removals depend on it. Small
 * 256-byte blocks make splits, merges and root changes happen after a few records. Several cases
 * overwrite bytes in the closed files to check that damaged links are refused, and a randomized
 * case compares the tree with an in-memory map.
 */
#include "baselibrary/blocks.h"
#include "baselibrary/bplustree.h"
#include "baselibrary/tests/bplustreetesthelpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

using Quarn::BPlusTree;
using KeyHash = Quarn::BPlusTree::KeyHash;
using KeyData = Quarn::BPlusTree::KeyData;

namespace {

using QuarnTest::findExact;
using QuarnTest::le32;
using QuarnTest::le64;
using QuarnTest::Record;
using QuarnTest::TreeImage;

// Google Test builds a new fixture for each test, so every test gets its own directory and file
// names need to be unique only within one test. Trees declared inside a test body are destroyed
// before the fixture, so their files are released before the directory is removed.
class BPlusTreeTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    // Reads the first n bytes straight from disk, bypassing the tree. A file that cannot be opened
    // gives an empty array and a short file gives fewer bytes, so byte comparisons then fail on
    // content. Callers close the tree first so that its blocks have reached the file.
    static QByteArray head(QString const& path, qint64 n)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.read(n) : QByteArray();
    }

    // Opens the block file without the tree on top and asks for its own count of blocks in use.
    // Zero stands for a failed open; it cannot be mistaken for a real result here, since even an
    // empty tree uses three blocks: control, header and root leaf.
    static std::uint64_t usedBlocks(QString const& path)
    {
        Quarn::Blocks blocks;
        return blocks.open(path, 0, Quarn::RawFile::eReadWrite) ? blocks.usedBlockCount() : 0;
    }

    QTemporaryDir moDir{QuarnTest::scratchTemplate("bplustree")};
};

} // namespace

TEST_F(BPlusTreeTest, FileHeaderAndLeafLayout)
{
    QString const path = file("layout");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 4096));
    // A 4096-byte leaf has 4064 bytes left after its first 32. Half of that is 2032, and 16 bytes
    // of it go to the record's entry, which leaves 2016.
    EXPECT_EQ(tree.maximumKeySize(), 2016u);
    // The stored record is 15 bytes: 4 for the hash, 4 for the sequence, 4 for the id and 3 for
    // "xyz".
    Record record(0x11, 0xABCD, "xyz");
    ASSERT_TRUE(tree.insert(record));
    EXPECT_EQ(record.hash().sequence, 1u);
    ASSERT_TRUE(tree.close());

    QByteArray const bytes = head(path, 3 * 4096);
    // Block 0: the block file's control record (10240 blocks of 4096, no id bits).
    EXPECT_EQ(bytes.left(24), QByteArray::fromHex("0028000000000000"
                                                  "00100000"
                                                  "00000000"
                                                  "ffffffffffffffff"));
    // Block 1: the header names the root, block 2.
    EXPECT_EQ(bytes.mid(4096, 8), QByteArray::fromHex("0200000000000000"));
    // The rest of the header block must be zero, so the root number is the only thing stored
    // there.
    EXPECT_EQ(bytes.mid(4096 + 8, 4096 - 8), QByteArray(4096 - 8, '\0'));
    // Block 2: a root leaf with one record of 15 bytes, packed at the end of the block.
    QByteArray const leaf = bytes.mid(2 * 4096);
    // Offsets in the entries count from byte 32 of the block, not from its start. The sentinel's
    // 4064 is therefore the block end, 4064 + 32 = 4096. The 15-byte record takes 16 bytes, so its
    // offset is 4064 - 16 = 4048, which is byte 4080 of the block.
    EXPECT_EQ(leaf.left(48), QByteArray::fromHex("03000000"                            // flags: root, leaf
                                                 "01000000"                            // count
                                                 "0000000000000000"                    // next
                                                 "0000000000000000" "e00f000000000000" // sentinel: offset 4064
                                                 "cdab000001000000" "d00f00000f000000" // entry 1: offset 4048, size 15
                                                 ));
    // The gap between the last entry and the first record is free space and must stay zeroed.
    EXPECT_EQ(leaf.mid(48, 4080 - 48), QByteArray(4080 - 48, '\0'));
    // In little-endian order: hash 0xABCD, sequence 1, id 0x11, the three payload bytes and one
    // byte of zero padding that the entry's size of 15 does not count.
    EXPECT_EQ(leaf.mid(4080), QByteArray::fromHex("cdab0000010000001100000078797a00"));
}

// Two records use 176 of the 224 bytes, and a third would need 264. The leaf splits, and since it
// was the root, a new root is made above both halves.
TEST_F(BPlusTreeTest, ARootSplitMakesTheTreeOneLevelHigher)
{
    QString const path = file("split");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    // Records of 72 bytes take 88 bytes of a 224-byte leaf: the third one splits.
    for (std::uint32_t id = 1; id <= 3; ++id) {
        Record record(id, id * 10, QByteArray(60, static_cast<char>(id)));
        ASSERT_TRUE(tree.insert(record));
    }
    ASSERT_TRUE(tree.close());

    QByteArray const bytes = head(path, 5 * 256);
    QByteArray const header = bytes.mid(256, 256);
    QByteArray const left = bytes.mid(2 * 256, 256);
    QByteArray const right = bytes.mid(3 * 256, 256);
    QByteArray const root = bytes.mid(4 * 256, 256);
    // The old root keeps block 2, the new leaf takes block 3 and the new root block 4, so the
    // header must now name block 4. A header still naming block 2 would hide the right leaf from
    // every descent.
    EXPECT_EQ(header.left(8), QByteArray::fromHex("0400000000000000"));
    // The new root: internal, one key; child 0 is the old root, child 1 the new leaf.
    EXPECT_EQ(root.left(40), QByteArray::fromHex("01000000"
                                                 "01000000"
                                                 "0000000000000000" "0200000000000000"
                                                 "1e00000001000000" "0300000000000000"));
    EXPECT_EQ(root.mid(40), QByteArray(256 - 40, '\0'));
    // Two records of 88 bytes reach the split size: the new record goes right alone.
    EXPECT_EQ(left.left(16), QByteArray::fromHex("02000000" "02000000" "0300000000000000"));
    EXPECT_EQ(right.left(16), QByteArray::fromHex("02000000" "01000000" "0000000000000000"));
    // The entry holds key (30, 1), offset 0x98 = 152 and size 0x48 = 72. The offset is 224 - 72,
    // so the record sits at the very end of the new leaf.
    EXPECT_EQ(right.mid(32, 16), QByteArray::fromHex("1e00000001000000" "9800000048000000"));

    // Reopening proves that the lookups work from what was written to the file. The probes carry
    // only id and hash, and a successful find fills in the payload.
    ASSERT_TRUE(tree.open(path));
    for (std::uint32_t id = 1; id <= 3; ++id) {
        Record record(id, id * 10);
        ASSERT_TRUE(tree.find(record)) << id;
        EXPECT_EQ(record.value(), QByteArray(60, static_cast<char>(id)));
    }
}

TEST_F(BPlusTreeTest, ANewTreeIsOneEmptyLeaf)
{
    BPlusTree tree;
    // The probe carries sequence 1 because sequence 0 is never found. With 0, the exact lookups
    // below would fail for that reason and prove nothing about a closed or empty tree.
    Record probe(1, 1, {}, 1);
    EXPECT_FALSE(tree);
    EXPECT_FALSE(findExact(tree, probe));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNotOpen);
    EXPECT_FALSE(tree.insert(probe));
    EXPECT_FALSE(tree.remove(probe));
    EXPECT_FALSE(tree.update(probe));

    ASSERT_TRUE(tree.create(file("empty"), 4096));
    EXPECT_TRUE(tree);
    EXPECT_FALSE(findExact(tree, probe));
    EXPECT_FALSE(tree.find(probe));
    // For a tree without records the listing must not report a single key, and the plain display
    // below must also cope with a leaf that has no entries.
    tree.displayKeys(probe);
    EXPECT_TRUE(probe.mtShown.empty());
    tree.display();
}

TEST_F(BPlusTreeTest, RecordsWithOneHashGetTheSmallestFreeSequence)
{
    BPlusTree tree;
    ASSERT_TRUE(tree.create(file("sequences"), 4096));
    Record first(1, 42, "a");
    Record second(2, 42, "b");
    Record other(3, 41, "c");
    ASSERT_TRUE(tree.insert(first));
    ASSERT_TRUE(tree.insert(second));
    ASSERT_TRUE(tree.insert(other));
    EXPECT_EQ(first.hash().sequence, 1u);
    EXPECT_EQ(second.hash().sequence, 2u);
    EXPECT_EQ(other.hash().sequence, 1u);

    // Same id and hash as the first record but a different payload. The refusal shows that id and
    // hash decide what counts as a duplicate, and that the payload plays no part.
    Record again(1, 42, "other payload");
    EXPECT_FALSE(tree.insert(again));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultDuplicate);
    EXPECT_EQ(again.hash().sequence, 0u) << "a refused key keeps its KeyHash";

    // Removing (42, 1) leaves a hole below (42, 2). The next insert with hash 42 fills that hole
    // instead of taking 3, so a sequence may be reused after a removal and must not be treated as
    // a permanent id.
    ASSERT_TRUE(tree.remove(first));
    Record third(4, 42, "d");
    ASSERT_TRUE(tree.insert(third));
    EXPECT_EQ(third.hash().sequence, 1u);
    ASSERT_TRUE(findExact(tree, second)) << "removal leaves other sequences alone";

    EXPECT_TRUE((KeyHash{1, 7} < KeyHash{2, 1}));
    EXPECT_FALSE((KeyHash{2, 1} < KeyHash{1, 7}));
    EXPECT_FALSE(tree.remove(Record(2, 42)));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNotFound) << "a key without its sequence is never found";

    // Hash first, sequence second: (41, 1) < (42, 1) < (42, 2).
    Record lister(0, 0);
    tree.displayKeys(lister);
    // The list shows ids, not hashes: id 3 is (41, 1), id 4 is (42, 1) after reusing the sequence,
    // and id 2 is (42, 2).
    EXPECT_EQ(lister.mtShown, (std::vector<std::uint32_t>{3, 4, 2}));
}

// Five records share hash 7 and get sequences 1 to 5. An exact lookup needs hash and sequence,
// while find needs hash and id: it picks the right record out of the run and writes the sequence
// back, after which the same object also works for exact lookups and updates.
TEST_F(BPlusTreeTest, LookupsByKeyHashAndByIdentity)
{
    BPlusTree tree;
    ASSERT_TRUE(tree.create(file("lookups"), 4096));
    for (std::uint32_t id = 1; id <= 5; ++id) {
        Record record(id, 7, QByteArray(4, static_cast<char>('0' + id)));
        ASSERT_TRUE(tree.insert(record));
    }
    Record unsequenced(3, 7);
    EXPECT_FALSE(findExact(tree, unsequenced)) << "sequence 0 is never found";

    Record byIdentity(4, 7);
    ASSERT_TRUE(tree.find(byIdentity));
    EXPECT_EQ(byIdentity.value(), QByteArray("4444"));
    EXPECT_EQ(byIdentity.hash().sequence, 4u);
    EXPECT_TRUE(findExact(tree, byIdentity));

    // An update overwrites in place, so the new value must have the stored length. "WXYZ" replaces
    // four bytes with four and is accepted; "longer" has six and is refused.
    byIdentity.setValue("WXYZ");
    ASSERT_TRUE(tree.update(byIdentity));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultOk);
    byIdentity.setValue("longer");
    EXPECT_FALSE(tree.update(byIdentity));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultSizeMismatch);

    Record check(4, 7);
    // Reads the record again through a fresh object, to show that the refused update left the
    // earlier value "WXYZ" untouched.
    ASSERT_TRUE(tree.find(check));
    EXPECT_EQ(check.value(), QByteArray("WXYZ"));

    Record absent(9, 7);
    EXPECT_FALSE(tree.find(absent));
    // Only sequences 1 to 5 exist for hash 7, so the key (7, 9) matches nothing and both update
    // and remove must report it as not found.
    Record missing(9, 7, "zzzz", 9);
    EXPECT_FALSE(tree.update(missing));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNotFound);
    EXPECT_FALSE(tree.remove(missing));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNotFound);
}

TEST_F(BPlusTreeTest, ALeafHoldsTwoKeysOfTheMaximumSizeExactly)
{
    QString const path = file("maximum");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 4096));
    // The maximum counts the whole stored record, including 12 bytes of hash, sequence and id, so
    // the payload may be 2016 - 12 = 2004 bytes.
    unsigned const payload = tree.maximumKeySize() - 12;
    Record a(1, 1, QByteArray(static_cast<qsizetype>(payload), 'a'));
    Record b(2, 2, QByteArray(static_cast<qsizetype>(payload), 'b'));
    ASSERT_TRUE(tree.insert(a));
    ASSERT_TRUE(tree.insert(b));
    ASSERT_TRUE(tree.close());
    QByteArray const leaf = head(path, 3 * 4096).mid(2 * 4096);
    EXPECT_EQ(le32(leaf, 4), 2u);
    // Records grow down from 4064, and two of 2016 bytes bring the lowest offset to 4064 - 4032 =
    // 32. The two 16-byte entries end at the same 32, so the leaf is full to the last byte without
    // a split.
    EXPECT_EQ(le32(leaf, 48 + 8), 32u) << "offset(2) = 32, so freeSpace(2) = 32 - 32 = 0";
}

// An over-long record would not fit beside another one in a split: refused.
TEST_F(BPlusTreeTest, AKeyLongerThanTheMaximumIsRefused)
{
    QString const path = file("toolong");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    // The same rule as for larger blocks: (256 - 32) / 2 - 16 = 96. With the 12 leading bytes, a
    // payload of 84 fits exactly and one of 85 makes 97 and is refused.
    EXPECT_EQ(tree.maximumKeySize(), 96u);
    Record fits(1, 5, QByteArray(84, 'f'));
    ASSERT_TRUE(tree.insert(fits));
    Record tooLong(2, 5, QByteArray(85, 'x'));
    EXPECT_FALSE(tree.insert(tooLong));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultKeyTooLong);
    EXPECT_EQ(tooLong.hash().sequence, 0u);
    EXPECT_FALSE(tree.find(tooLong));
    // Payloads of 203 to 239 bytes with changing hashes must all be refused as well. The image
    // read afterwards still has one leaf with one key, so no refused insert left a partial change
    // or a split behind.
    for (std::uint32_t id = 3; id < 40; ++id) {
        Record huge(id, id, QByteArray(200 + static_cast<qsizetype>(id), 'h'));
        EXPECT_FALSE(tree.insert(huge));
    }
    ASSERT_TRUE(tree.close());
    TreeImage const image = TreeImage::read(path);
    ASSERT_EQ(image.leavesInTreeOrder.size(), 1u);
    EXPECT_EQ(image.leavesInTreeOrder[0].keys.size(), 1u);
}

// The tree refuses an operation whose blocks cannot be had, before changing
// anything, rather than following a null block.
TEST_F(BPlusTreeTest, ABlockThatCannotBeHadIsRefused)
{
    QString const path = file("noblock");
    std::uint64_t rootNumber = 0;
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 256));
        Record one(1, 10, QByteArray(60, '1'));
        Record two(2, 20, QByteArray(60, '2'));
        ASSERT_TRUE(tree.insert(one));
        ASSERT_TRUE(tree.insert(two));
        ASSERT_TRUE(tree.close());
        // Block 1 starts at byte 256 and its first eight bytes are the root's block number.
        rootNumber = le64(head(path, 512), 256);
    }
    // The next free block is made the root's own number: the block file cannot
    // hand it out while the root holds it.
    {
        QFile list(path + ".free");
        ASSERT_TRUE(list.open(QIODevice::ReadWrite));
        QByteArray const bytes = list.readAll();
        std::uint64_t count = le64(bytes, 0);
        std::uint64_t top = count - 1;
        // The list file starts with the count of free blocks, and the numbers follow from byte
        // 4096 on, 512 of eight bytes to each 4096-byte page. The last entry is the next one
        // handed out. If top were 600, its position would be 4096 * (1 + 1) + 8 * 88 = 8896.
        list.seek(static_cast<qint64>(4096 * (top / 512 + 1) + 8 * (top % 512)));
        QByteArray entry(8, '\0');
        qToLittleEndian<quint64>(rootNumber, entry.data());
        list.write(entry);
    }
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.open(path));
        Record three(3, 30, QByteArray(60, '3'));
        // The root leaf is full, so the third record needs one block for the new leaf and one for
        // the new root. The sequence stays 0 after the refusal, which lets the same object be
        // inserted again below.
        EXPECT_FALSE(tree.insert(three)) << "the split needs two new blocks";
        EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
        EXPECT_EQ(three.hash().sequence, 0u);
        Record found(2, 20);
        EXPECT_TRUE(tree.find(found));
        ASSERT_TRUE(tree.insert(three)) << "the bad number left the free list";
        ASSERT_TRUE(tree.close());
    }
    TreeImage image = TreeImage::read(path);
    ASSERT_EQ(image.leavesInTreeOrder.size(), 2u);

    // A child that points outside the file cannot be read: every operation
    // that needs it fails with eResultNoBlock.
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // In an internal node, slot i starts at byte 8 + 16 * i with its key, and the child number
        // follows eight bytes later. Slot 1 thus has its child at 8 + 16 + 8 = 32, and this write
        // redirects the right child.
        f.seek(static_cast<qint64>(image.root * 256 + 8 + 16 + 8));
        QByteArray far(8, '\0');
        qToLittleEndian<quint64>(1u << 30, far.data());
        f.write(far);
    }
    BPlusTree tree;
    ASSERT_TRUE(tree.open(path));
    Record three(3, 30, QByteArray(60, '3'), 1);
    EXPECT_FALSE(findExact(tree, three));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    // Without a sequence the search starts at (30, 0), which sorts before the separator (30, 1)
    // and so goes to the intact left leaf. That leaf's next link still names the right one. The
    // exact search for (30, 1) above goes through the broken child instead.
    Record byIdentity(3, 30);
    EXPECT_TRUE(tree.find(byIdentity)) << "the walk from the left leaf reaches it along the chain";
    EXPECT_FALSE(tree.remove(three));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    Record four(4, 40, QByteArray(60, '4'));
    EXPECT_FALSE(tree.insert(four));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    Record one(1, 10);
    EXPECT_TRUE(tree.find(one)) << "the other child is still there";
    ASSERT_TRUE(tree.close());

    // A node whose count runs past its block is not used either.
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Byte 4 of a node holds its count. A count of 255 would need far more 16-byte entries
        // than a 256-byte block has room for, so the node must be rejected before any entry is
        // read.
        f.seek(static_cast<qint64>(image.leavesInTreeOrder[0].number * 256 + 4));
        f.write(QByteArray::fromHex("ff000000"));
    }
    ASSERT_TRUE(tree.open(path));
    Record damaged(1, 10);
    EXPECT_FALSE(tree.find(damaged));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
}

TEST_F(BPlusTreeTest, AChildPointerThatLoopsIsRefused)
{
    QString const path = file("loop");
    {
        // The tree is not closed explicitly; leaving the scope ends its lifetime, and the raw read
        // and write below rely on the file being complete by then.
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 256));
        for (std::uint32_t id = 1; id <= 3; ++id) {
            Record record(id, id * 10, QByteArray(60, 'l'));
            ASSERT_TRUE(tree.insert(record));
        }
    }
    std::uint64_t const root = le64(head(path, 512), 256);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Slot 0 has its child at byte 8 + 8 = 16. Writing the root's own number there makes each
        // descent to the left arrive at the root again, so a descent without a limit would never
        // end.
        f.seek(static_cast<qint64>(root * 256 + 8 + 8));
        QByteArray self(8, '\0');
        qToLittleEndian<quint64>(root, self.data());
        f.write(self);
    }
    BPlusTree tree;
    ASSERT_TRUE(tree.open(path));
    Record first(1, 10, {}, 1);
    EXPECT_FALSE(findExact(tree, first));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    EXPECT_FALSE(tree.remove(first));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    // Hash 5 sorts before the separator (30, 1), so this insert takes the looping child just as
    // the lookup and removal of hash 10 do.
    Record fresh(4, 5, QByteArray(60, 'f'));
    EXPECT_FALSE(tree.insert(fresh));
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNoBlock);
    // There is no result to compare; the check is that printing the tree returns at all in spite
    // of the loop.
    tree.display();
    Record third(3, 30, {}, 1);
    EXPECT_TRUE(findExact(tree, third)) << "the other child is still reached";
}

TEST_F(BPlusTreeTest, OpenFailsWithoutARoot)
{
    QString const path = file("noroot");
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 4096));
    }
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Byte 4096 is the start of block 1, where the root's number is stored. Zero there means
        // that there is no root, and open must fail and leave the tree closed.
        f.seek(4096);
        f.write(QByteArray(8, '\0'));
    }
    BPlusTree tree;
    EXPECT_FALSE(tree.open(path));
    EXPECT_FALSE(tree);
    EXPECT_FALSE(tree.open(file("missing")));
}

TEST_F(BPlusTreeTest, ARunOfOneHashIntoTheNextLeafNeedsARetry)
{
    QString const path = file("retry");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    // Eight records of hash 5 fill several leaves; removing sequence 7 leaves a
    // hole in a later leaf than the one the search for (5, 0) lands in.
    std::vector<Record> records;
    for (std::uint32_t id = 0; id < 8; ++id)
        records.emplace_back(id, 5, QByteArray(40, static_cast<char>('a' + id)));
    // The loop must use references, because insert stores each sequence in the Record and the
    // removal of records[6] needs its value of 7. Each record takes at least 52 + 16 = 68 bytes,
    // so a leaf holds three at most and eight records need at least three leaves.
    for (Record& record : records)
        ASSERT_TRUE(tree.insert(record));
    Record low(100, 4, QByteArray(40, 'L'));
    ASSERT_TRUE(tree.insert(low));
    ASSERT_TRUE(tree.remove(records[6]));
    Record late(8, 5, QByteArray(40, 'z'));
    ASSERT_TRUE(tree.insert(late));
    EXPECT_EQ(late.hash().sequence, 7u);
    // Id 7 is stored under sequence 8, at the end of the run. The insert must therefore check the
    // whole run across leaves for the same id; stopping at the first leaf or at a free sequence
    // would let a duplicate in.
    Record duplicate(7, 5, QByteArray(40, 'y'));
    EXPECT_FALSE(tree.insert(duplicate)) << "the walk sees the record in the last leaf";
    EXPECT_EQ(tree.lastError(), BPlusTree::eResultDuplicate);
    ASSERT_TRUE(tree.close());

    TreeImage const image = TreeImage::read(path);
    std::vector<std::uint32_t> sequences;
    for (auto const& leaf : image.leavesInTreeOrder)
        for (KeyHash const& key : leaf.keys)
            if (key.hash == 5)
                sequences.push_back(key.sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_GT(image.leavesInTreeOrder.size(), 2u);
}

TEST_F(BPlusTreeTest, AscendingInsertsLeaveFullLeavesBehind)
{
    QString const path = file("ascending");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    for (std::uint32_t id = 1; id <= 200; ++id) {
        // Payloads of 0 to 29 bytes put the split points at varying places, so the check does not
        // depend on one record size.
        Record record(id, id, QByteArray(static_cast<qsizetype>(id % 30), 'v'));
        ASSERT_TRUE(tree.insert(record));
    }
    ASSERT_TRUE(tree.close());
    TreeImage const image = TreeImage::read(path);
    ASSERT_GT(image.depth, 1u);
    // At most 112 of 224 bytes may be free, so each leaf is at least half full. The last leaf is
    // left out because an ascending split may leave a single record in it.
    for (std::size_t i = 0; i + 1 < image.leavesInTreeOrder.size(); ++i)
        EXPECT_LE(image.leavesInTreeOrder[i].freeSpace, 224u - 112u) << "leaf " << i << " keeps the split size";
}

TEST_F(BPlusTreeTest, MergingTheLastTwoLeavesCollapsesTheRoot)
{
    QString const path = file("collapse");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    std::vector<Record> records;
    for (std::uint32_t id = 1; id <= 3; ++id)
        records.emplace_back(id, id * 10, QByteArray(60, static_cast<char>(id)));
    for (Record& record : records)
        ASSERT_TRUE(tree.insert(record));
    ASSERT_TRUE(tree.close());
    EXPECT_EQ(usedBlocks(path), 5u) << "control, header, two leaves, root";

    ASSERT_TRUE(tree.open(path));
    // Leaves hold records 1 and 2 on the left and record 3 alone on the right. Removing record 3
    // empties the right leaf, the merge takes the root's only key away, and the left leaf becomes
    // the root.
    ASSERT_TRUE(tree.remove(records[2]));
    ASSERT_TRUE(tree.close());
    TreeImage const image = TreeImage::read(path);
    EXPECT_EQ(image.depth, 0u) << "the surviving leaf is the root";
    EXPECT_EQ(image.nodes.size(), 1u);
    EXPECT_EQ(le32(image.block(image.root), 0), 3u) << "root and leaf";
    EXPECT_EQ(usedBlocks(path), 3u) << "the old root and the emptied leaf were freed";

    ASSERT_TRUE(tree.open(path));
    // Both remaining records sit in a leaf that is the root. It has no neighbour to merge with, so
    // it may fall below half and even become empty without being freed.
    ASSERT_TRUE(tree.remove(records[0]));
    ASSERT_TRUE(tree.remove(records[1]));
    Record probe(2, 20);
    EXPECT_FALSE(tree.find(probe));
    ASSERT_TRUE(tree.close());
    TreeImage const empty = TreeImage::read(path);
    EXPECT_EQ(empty.nodes.size(), 1u) << "the root leaf stays, empty";
    EXPECT_TRUE(empty.leavesInTreeOrder[0].keys.empty());
}

TEST_F(BPlusTreeTest, WhenBothNeighboursCanGiveTheFullerOneDoes)
{
    // Records of 16 bytes take 32 bytes of a 224-byte leaf. Ascending inserts
    // of 10 .. 120 make three leaves of four under one root; extra records
    // then fill the outer two, and the middle one loses a record.
    struct Case {
        char const* name;
        unsigned leftExtra;
        unsigned rightExtra;
        bool fromLeft;
    } const cases[] = {
        {"left fuller", 3, 2, true},
        {"right fuller", 2, 3, false},
        {"tie goes right", 2, 2, false},
    };
    for (Case const& c : cases) {
        QString const path = file(c.name);
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 256));
        std::vector<std::uint32_t> hashes;
        // A leaf holds seven such records, and a split leaves four on the left, since 4 * 32 = 128
        // reaches 112 and 3 * 32 = 96 does not. The result is 10 to 40, 50 to 80 and 90 to 120.
        for (std::uint32_t hash = 10; hash <= 120; hash += 10)
            hashes.push_back(hash);
        // Hashes from 41 sort below the separator 50 and go to the left leaf; those from 121 go to
        // the right one. With at least two extras a neighbour holds 192 bytes or more, so merging
        // it with the middle's remaining 96 would exceed 224 and records must be shifted instead.
        for (std::uint32_t i = 1; i <= c.leftExtra; ++i)
            hashes.push_back(40 + i);
        for (std::uint32_t i = 1; i <= c.rightExtra; ++i)
            hashes.push_back(120 + i);
        for (std::uint32_t hash : hashes) {
            Record record(hash, hash, "data");
            ASSERT_TRUE(tree.insert(record)) << c.name;
        }
        ASSERT_TRUE(tree.close());
        TreeImage const before = TreeImage::read(path);
        ASSERT_EQ(before.leavesInTreeOrder.size(), 3u) << c.name;
        ASSERT_EQ(before.leavesInTreeOrder[1].keys.size(), 4u) << c.name;

        ASSERT_TRUE(tree.open(path));
        // The middle drops to 60, 70, 80, which is 96 bytes and below the split size. It then
        // receives two records: 42 and 43 from a left leaf of seven, or 90 and 100 from the right.
        ASSERT_TRUE(tree.remove(Record(50, 50, {}, 1))) << c.name;
        ASSERT_TRUE(tree.close());
        TreeImage const after = TreeImage::read(path);
        ASSERT_EQ(after.leavesInTreeOrder.size(), 3u) << c.name;
        auto const& middle = after.leavesInTreeOrder[1].keys;
        ASSERT_EQ(middle.size(), 5u) << c.name;
        if (c.fromLeft) {
            EXPECT_EQ(middle.front().hash, 42u) << c.name;
            EXPECT_EQ(after.leavesInTreeOrder[0].keys.size(), 5u) << c.name;
        } else {
            EXPECT_EQ(middle.back().hash, 100u) << c.name;
            EXPECT_EQ(after.leavesInTreeOrder[2].keys.back().hash, 120u + c.rightExtra) << c.name;
        }
        // The separator of the giving side follows the shift; the other one
        // stays at most the middle's first key.
        QByteArray const root = after.block(after.root);
        // Key 1 of the root is at byte 8 + 16 and key 2 at 8 + 32. When the right leaf gives, key
        // 1 stays 50 although that record is gone and the middle now starts at 60; a separator
        // need not match a stored key.
        EXPECT_EQ(le32(root, 8 + 16), c.fromLeft ? middle.front().hash : 50u) << c.name;
        EXPECT_EQ(le32(root, 8 + 32), after.leavesInTreeOrder[2].keys.front().hash) << c.name;
    }
}

// Random inserts, lookups, updates and removals with many records per hash,
// checked against a map and against the file's own structure after every
// batch; the tree is reopened between batches.
TEST_F(BPlusTreeTest, ModelBasedRandomOperations)
{
    QString const path = file("model");
    struct Stored {
        QByteArray value;
        KeyHash hash;
    };
    std::map<std::uint32_t, Stored> model;
    std::mt19937 random(20240611u);
    // Every fifth id gets hash 7, so more than a hundred ids can share one hash and form runs over
    // many leaves. The others spread over 37 hashes.
    auto hashOf = [](std::uint32_t id) -> std::uint32_t { return id % 5 == 0 ? 7u : id % 37u; };
    // The length depends on the id alone, so a new version always has the stored size and update
    // accepts it. Id 9 gives 63 % 60 = 3 bytes, with values 9, 10, 11 for version 0. The longest
    // payload, 59 bytes, stays under the 96-byte limit.
    auto valueOf = [](std::uint32_t id, std::uint32_t version) {
        QByteArray value(static_cast<qsizetype>((id * 7) % 60), '\0');
        for (qsizetype i = 0; i < value.size(); ++i)
            value[i] = static_cast<char>(id + version + static_cast<std::uint32_t>(i));
        return value;
    };

    {
        BPlusTree tree;
        ASSERT_TRUE(tree.create(path, 256));
    }
    // Both sizes are taken right after creation and must stay the same through all batches, which
    // holds only if blocks freed by merges are used again.
    qint64 const fileSize = QFile(path).size();
    qint64 const listSize = QFile(path + ".free").size();
    std::uint64_t maximumUsed = 0;
    unsigned const batches = 12;
    for (unsigned batch = 0; batch < batches; ++batch) {
        BPlusTree tree;
        ASSERT_TRUE(tree.open(path)) << batch;
        for (unsigned step = 0; step < 400; ++step) {
            std::uint32_t id = random() % 600;
            unsigned action = random() % 100;
            auto found = model.find(id);
            bool present = found != model.end();
            if (action < 40) {
                Record record(id, hashOf(id), valueOf(id, 0));
                ASSERT_EQ(tree.insert(record), !present) << batch << ":" << step << " insert " << id;
                if (present) {
                    EXPECT_EQ(tree.lastError(), BPlusTree::eResultDuplicate);
                } else {
                    EXPECT_EQ(record.hash().hash, hashOf(id));
                    EXPECT_GE(record.hash().sequence, 1u);
                    model[id] = Stored{record.value(), record.hash()};
                }
            } else if (action < 60) {
                Record record(id, hashOf(id));
                ASSERT_EQ(tree.find(record), present) << batch << ":" << step << " find " << id;
                if (present) {
                    EXPECT_EQ(record.value(), found->second.value);
                    EXPECT_TRUE(record.hash() == found->second.hash);
                    EXPECT_TRUE(findExact(tree, record));
                }
            } else if (action < 75) {
                if (!present)
                    continue;
                Record record(id, found->second.hash.hash, valueOf(id, step + 1), found->second.hash.sequence);
                ASSERT_TRUE(tree.update(record)) << batch << ":" << step << " update " << id;
                found->second.value = record.value();
            } else {
                // For an absent id the key uses sequence 1000. There are only 600 ids and the
                // smallest free sequence is always taken, so no record can ever have it and the
                // removal must fail.
                KeyHash hash = present ? found->second.hash : KeyHash{hashOf(id), 1000};
                Record record(id, hash.hash, {}, hash.sequence);
                ASSERT_EQ(tree.remove(record), present) << batch << ":" << step << " remove " << id;
                if (present)
                    model.erase(found);
                else
                    EXPECT_EQ(tree.lastError(), BPlusTree::eResultNotFound);
            }
        }
        std::vector<std::uint32_t> walked;
        ASSERT_TRUE(tree.forEachRecord(
            [&walked](KeyData const& data) { walked.push_back(qFromLittleEndian<quint32>(data.data + 8)); }));
        ASSERT_TRUE(tree.close());

        // The file holds exactly the model, in one ordered leaf chain.
        TreeImage const image = TreeImage::read(path);
        // Ends the test here if any earlier check failed, including the EXPECT checks that let the
        // batch continue, so the comparisons below do not add follow-up errors.
        ASSERT_FALSE(::testing::Test::HasFailure()) << "after batch " << batch;
        std::vector<std::uint32_t> ids;
        KeyHash previous{0, 0};
        bool first = true;
        for (std::size_t i = 0; i < image.leavesInTreeOrder.size(); ++i) {
            auto const& leaf = image.leavesInTreeOrder[i];
            // The next link must name the following leaf in tree order, and the last leaf must
            // hold 0.
            std::uint64_t expectedNext = i + 1 < image.leavesInTreeOrder.size() ? image.leavesInTreeOrder[i + 1].number : 0;
            ASSERT_EQ(leaf.next, expectedNext) << "the leaf chain follows the tree order";
            for (std::size_t e = 0; e < leaf.keys.size(); ++e) {
                if (!first) {
                    ASSERT_TRUE(previous < leaf.keys[e]) << "ordered, sequences distinct per hash";
                }
                first = false;
                previous = leaf.keys[e];
                std::uint32_t id = le32(leaf.records[e], 8);
                ids.push_back(id);
                auto stored = model.find(id);
                ASSERT_NE(stored, model.end()) << id;
                EXPECT_TRUE(stored->second.hash == leaf.keys[e]);
                EXPECT_EQ(leaf.records[e].mid(12), stored->second.value);
            }
        }
        // Each id read from the file was found in the model, and strictly rising keys rule out one
        // record appearing twice. With equal counts as well, file and model hold the same records.
        ASSERT_EQ(ids.size(), model.size());
        EXPECT_EQ(walked, ids) << "the walk gives every record in tree order";
        // Every block is a node of the tree, the header, block 0 or on the free list.
        std::uint64_t used = usedBlocks(path);
        EXPECT_EQ(used, image.nodes.size() + 2) << "freed blocks went back to the free list";
        maximumUsed = std::max(maximumUsed, used);
        EXPECT_EQ(QFile(path).size(), fileSize) << "the file does not grow under a steady mix";
        EXPECT_EQ(QFile(path + ".free").size(), listSize);
    }
    EXPECT_GT(model.size(), 200u);
    EXPECT_LT(maximumUsed, 400u);

    // Removing everything collapses the tree level by level to an empty root leaf.
    std::vector<std::uint32_t> remaining;
    for (auto const& entry : model)
        remaining.push_back(entry.first);
    std::shuffle(remaining.begin(), remaining.end(), random);
    {
        BPlusTree tree;
        ASSERT_TRUE(tree.open(path));
        for (std::uint32_t id : remaining) {
            // Removal needs the exact sequence, which the model kept from the insert. The ids come
            // from the model itself, so this lookup never adds an entry.
            KeyHash const hash = model[id].hash;
            ASSERT_TRUE(tree.remove(Record(id, hash.hash, {}, hash.sequence))) << id;
        }
        unsigned walked = 0;
        EXPECT_TRUE(tree.forEachRecord([&walked](KeyData const&) { ++walked; }));
        EXPECT_EQ(walked, 0u);
    }
    TreeImage const empty = TreeImage::read(path);
    EXPECT_EQ(empty.nodes.size(), 1u);
    EXPECT_TRUE(empty.leavesInTreeOrder.at(0).keys.empty());
    EXPECT_EQ(usedBlocks(path), 3u);
}

TEST_F(BPlusTreeTest, CopiesShareTheOpenTree)
{
    QString const path = file("copies");
    BPlusTree tree;
    ASSERT_TRUE(tree.create(path, 256));
    BPlusTree copy(tree);
    for (std::uint32_t id = 1; id <= 10; ++id) {
        Record record(id, id, QByteArray(60, 'c'));
        // Odd ids go in through one object and even ids through the other. A leaf holds two of
        // these records, so id 3 splits the root through tree and id 4 must already find the new
        // root through copy.
        ASSERT_TRUE((id % 2 ? tree : copy).insert(record));
    }
    Record probe(10, 10);
    EXPECT_TRUE(tree.find(probe)) << "the root moved in the copy and the original sees it";
    // Closing through either object closes the shared tree, so the other one must report closed as
    // well.
    EXPECT_TRUE(copy.close());
    EXPECT_FALSE(tree);
}
